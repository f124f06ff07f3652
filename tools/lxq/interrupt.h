// interrupt.h: stopping at a record boundary on SIGINT, SIGTERM and SIGHUP.
//
// While a command has a set open (from interrupt_catch to
// interrupt_release), the three signals only note that the user asked to
// stop. A command that works record by record looks at interrupted() at
// each record boundary, stops there, closes the set (so that it opens
// again without error 14) and reports how far it came; main then ends the
// process by the signal itself (end_if_interrupted), so that a shell sees
// 128 + its number, as for a program the signal ended at once. Outside
// those stretches the signals keep the actions the program found (one
// the program was started to ignore stays ignored throughout).
#pragma once

// From now on SIGINT, SIGTERM and SIGHUP are noted, not acted on.
void interrupt_catch();
// Back to the actions found; a signal noted before stays noted.
void interrupt_release();
// The signal noted since the program started, 0 when none.
int interrupted();
// The signal's name ("SIGINT") for messages.
const char* signal_name(int signal);
// Ends the process by the signal noted, if one was: its default action
// again, and the signal raised. Returns when none was noted.
void end_if_interrupted();

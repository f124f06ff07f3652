// entry.h: loading and unloading the library.
// The shared library runs engine_load from its constructor and engine_unload
// from its destructor; programs and tests that link the engine statically
// call them themselves. Loading registers the message table as the module's
// string table and stores the module handle; until then VIEWQUARNERROR shows
// numbers without texts.
#pragma once

// Initialises the data segment's local heap (16000 bytes) and registers the
// module. Returns 1, or 0 when either fails (the module is then not
// loaded). Loading a loaded library changes nothing and returns 1.
int engine_load(void);
// Unregisters the module; the module handle is 0 afterwards.
void engine_unload(void);

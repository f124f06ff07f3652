// isam_locks.h: transactions and ISAM locks, bookkeeping only. This
// single-user engine keeps no log and undoes nothing: the transaction calls
// (TRANBEG, TRANEND, TRANABT, TRANSAV, TRANRST, TRANCLR in lxdsqarn.h) track
// whether a transaction is open and how many save points it has, and turn
// the ISAM lock mode on and off; LKISAM sets the mode. While a mode is on
// (isam_lock_mode 2, 3, 4, 11, 12 or 13), every record an ISAM call reads
// or adds is entered in the lock table with the mode's lock kind and the
// ISAM mark; LKISAM(0), LKISAM(1) and the end of a transaction release them
// all at once. Nothing else consults the table, so a lock never blocks.
//
// The lock table (isam_state.h) is 16 chains, a record's chain chosen by
// ((file number + low 16 bits of the position) x 11737 + 3731) mod 16,
// each ordered by ascending position. A chain holds at most
// LOCK_CHAIN_MAX entries, so entering a lock walks a bounded chain. A lock
// that finds its chain full, or no memory for its entry, is not refused:
// it is counted in lock_overflow, which stands for ISAM locks held beyond
// the table. It counts as a held ISAM lock when a mode is enabled (112) and
// goes with the release.
//
// Callers: the ISAM record calls (isam_lock_record, through their lock
// step), the exported calls.
#pragma once
#include "engine/core/state.h"
#include "engine/isam/isam_state.h"

#include <cstdint>

// Whether mode `m` makes the lock step enter records (2, 3, 4, 11, 12, 13).
inline bool lock_mode_is_on(int m) { return (m >= 2 && m <= 4) || (m >= 11 && m <= 13); }

// The lock step's entry of record `position` of data file `file` in the
// mode now on (the caller checks that one is): the record's entry gets the
// ISAM mark and the mode's lock kind, made when it has none, or counted in
// lock_overflow when it cannot be made. A record that was not `just_added`
// must lie in a file that is still open: otherwise that lookup's error is
// returned and nothing is entered. 0 otherwise.
int isam_lock_record(global_state* gs, int file, uint32_t position, bool just_added);

// STPUSR's part: the chains emptied (their entries go with the pools), no
// lock mode, no transaction.
void isam_locks_drop(global_state* gs);

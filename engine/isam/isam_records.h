// isam_records.h: ISAM record operations and the current ISAM record:
// adding, rewriting and deleting records with every index kept in step,
// finding records through an index or in physical order, and the undo of
// an update that failed part-way. The exported calls (ADDREC ... GETCURK,
// ADDVREC, DELVREC, RWTVREC, REDVREC, GETVLEN) are in lxdsqarn.h.
//
// Per data file, current_position is the current ISAM record (0 = none);
// per index, current_key holds that record's key (current_key_valid clear
// for a null key). An update builds the new keys into pending_key and,
// once it succeeds, exchanges the pending and current sides (UPDCURI mode
// 2), so a failed update leaves the previous current record and keys.
//
// Key maintenance visits a data file's indexes in key_lists order and the
// undo visits them in reverse. When the undo itself fails the call reports
// E_UNDO_FAILED: the indexes no longer match the data file. A key step that
// fails after the index took the change anyway (a write-through write that
// failed once the key was placed or removed) is undone with the others; a
// rewrite in place whose record write fails puts the old image back (a
// variable-length one reads it into a sized block first, the only allocation
// on these paths); a moving rewrite whose old chunk cannot be freed is undone
// whole; a delete or move whose old record already went free (only the header
// write after it failed) stands, and reports the error.
//
// A record of a variable-length file made current through its fixed part
// has no current keys in the indexes that need the variable part
// (keys_incomplete); the whole record is read for them before a rewrite, a
// delete or a step through such an index.
//
// Before a record found or added is used, the lock step enters it in the
// ISAM lock table when a lock mode is on (isam_locks.h); the table never
// refuses a read or an update.
//
// Callers: the exported calls; sets and batches use the reading step and
// the three steps below.
#pragma once
#include "engine/core/state.h"

#include <cstdint>

// Reads the record at `position` of data file `datno` into `record`, checks
// that it is a live record and, when `keyno` is an index of it, that its key
// in that index equals found_key; then makes it current. Returns isam_error:
// 0, E_NOT_DATA_RECORD, E_INTERFERENCE, or the read's error.
int isam_read_current(global_state* gs, int keyno, int datno, uint32_t position, void* record);

// An index known to the ISAM tables: 0 with *index, or the isam_error
// reported on `keyno` (the lookup's error, or E_WRONG_FILE_TYPE).
int isam_index_of(global_state* gs, int keyno, file_control_block** index);

// RESET_CUR without the lookup (`keyno` an index known to the tables):
// position 0 reports the pending error_code, or E_NO_KEY; otherwise the
// record is read through isam_read_current. Returns isam_error.
int isam_reset_current(global_state* gs, int keyno, uint32_t position, void* record);

// Before a step through index `keyno` from the current record of its data
// file: a variable-length record made current through its fixed part gets
// the current keys that need its variable part (the whole record is read
// once). Returns 0, E_POOL_ALLOC or the read's error (not reported).
int isam_complete_keys(global_state* gs, int keyno);

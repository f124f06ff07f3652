// isam_sets.h: sets: the records whose keys in one index begin with the same
// leading bytes (the set prefix), positioned at either end (FRSSET,
// LSTSET) or around the current record (MIDSET) and stepped through
// (NXTSET, PRVSET); and the saved sets that ALCSET allocates, CHGSET
// switches between and FRESET frees. The exported calls are in lxdsqarn.h.
//
// The active set lives in the ISAM state (isam_state.h): set_key holds the
// prefix followed by the rest of the key of the record last reached, so a
// step continues from that key with a relational search, whatever changed
// in the index in between; set_keyno is the index it was positioned in (-1:
// not positioned). Records are read and made current as the ISAM searches
// do (isam_read_current).
//
// A prefix length above the index's key length is cut to it; a negative one
// is refused (E_BAD_MODE), as is a negative slot count (E_SET_MEMORY).
//
// Callers: the exported calls; STPUSR's release of the ISAM layer.
#pragma once
#include "engine/core/state.h"

// FRESET's work: frees the saved-set slots; no set is positioned or
// current. Cannot fail.
void isam_sets_release(global_state* gs);
// A control block starts or stops holding file `file_number`: the active
// set and every saved set positioned in it are no longer positioned.
void isam_sets_forget_index(global_state* gs, int file_number);

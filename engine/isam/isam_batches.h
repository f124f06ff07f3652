// isam_batches.h: batches: many records fetched or deleted with one call
// (BATSET): every record whose key in an index begins with a prefix, every
// key from a key to the end of the index (one bufferful per call), the
// records at a list of positions, or the records with a list of key values.
// ALCBAT allocates slots for several batches, CHGBAT switches between them,
// FREBAT cancels them all. The exported calls and the mode bits (BAT_*) are
// in lxdsqarn.h.
//
// A batch collects its matches in one pass over the index, writes into the
// caller's buffer the results that fit (records, keys or positions, packed
// one after the other), and keeps the rest for later calls with the next
// operation. It keeps the position of every result it collected, returned
// or not (4 bytes each, in runs of BATCH_RUN), so that deleting the records
// of a retrieval batch reaches all of them; a key copy only for a result
// that waits and may be returned as a key.
//
// Request block (the caller's; offsets BATRQ_* in lxdsqarn.h), little-endian:
//   off size
//    0   4   in: number of list entries (listed positions or keys);
//            out: number of records that matched
//    4   4   out: number of records kept
//    8   4   out: results placed in the buffer by this call (records
//            deleted, for a deletion)
//   12   2   prefix or range: the prefix length (significant key bytes)
//   14   kl  prefix or range: the target key
//   12  n x 4   listed positions;  12  n x kl  listed keys
// Results: 4-byte position; for a record of a variable-length file its
// 4-byte length; then the record (its bytes) or the key (key_length bytes
// turned back into record form).
//
// Nothing is written past `buffer_size` bytes of the buffer, nor into the
// request outside the three counts (and, for a range batch's next
// bufferful, its prefix length and target). Callers: the exported calls;
// STPUSR's release of the ISAM layer.
#pragma once
#include "engine/core/state.h"

#include <cstdint>

// Location of the stop for a batch whose cursor and count of waiting
// results disagree.
enum : int16_t { STOP_BATCH_CURSOR = 9720 };

// FREBAT's work: cancels every batch (each slot's, or the active one) and
// frees the slots. Cannot fail.
void isam_batches_release(global_state* gs);
// A control block starts or stops holding file `file_number`: every batch
// (active or in a slot) that works on it, as its index or its data file,
// is cancelled, so that no kept position is ever read or deleted in
// another file. Cannot fail.
void isam_batches_forget_file(global_state* gs, int file_number);

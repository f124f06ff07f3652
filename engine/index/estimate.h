// estimate.h: answers about an index that need no scan: its entry count,
// the key at a percentage of the way through it, and an estimate of the
// number of keys between two values. IDXENT, FRCKEY and ESTKEY
// (lxdsqarn.h) are shims over these. Nothing here changes the index or its
// traversal position.
//
// The key at a percentage is found down one path from the root: at each
// node the percentage is shared out evenly among its elements, the element
// whose share holds it is taken, and what remains of it inside that share,
// scaled to the whole, goes on to the child. The answer is exact where
// every node on the way is filled alike, and drifts as fill differs.
// Callers: engine/index and the layers above.
#pragma once
#include "engine/core/state.h"

#include <cstdint>

// Locations of the estimation's internal-error stops.
enum : int16_t {
    STOP_ESTIMATE_EMPTY_INTERIOR = 250,  // an interior node without elements, or a zero child, on the way down
    STOP_ESTIMATE_DEPTH = 251,           // more than 10 interior levels on the way down
};

// entry_count of `fcb`: the keys of an index, the free chunks of a
// variable-length file's space index. 0 with E_WRONG_FILE_TYPE for a
// fixed-length data file.
uint32_t index_entries(global_state* gs, file_control_block* fcb);

// The key `percent` (0..100) of the way through `index`, copied to out
// (key_length bytes); returns its record position, or 0: an empty index
// (error_code 0), E_PERCENT_RANGE, E_NULL_TARGET, node_get's errors.
uint32_t index_key_at_percent(global_state* gs, file_control_block* index, uint8_t* out, int percent);

// The estimated number of keys between key1 and key2 (key_length bytes
// each, either order): each located as a percentage by bisection with five
// probes, the entry count apportioned by their distance (0 for equal
// keys). In 0..INT32_MAX;
// 0 on failure (index_entries' and index_key_at_percent's errors,
// E_NULL_TARGET).
int32_t index_estimate_between(global_state* gs, file_control_block* index, const uint8_t* key1,
                               const uint8_t* key2);

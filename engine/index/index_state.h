// index_state.h: the index layer's state in the global state block: the
// work area of searches, tree walks and splits, and the node pool's clock.
// It lies in the bytes the block keeps for this layer (index_layer in
// state.h), at a fixed offset from the block's start, so reaching it costs
// what reaching a field of the block costs; core never looks at it. A
// change here rebuilds the index layer and the layers above, not core.
//
// The block is zero-filled, and zero is every field's empty value, except
// load_keyno, which starting the engine sets to -1 (index_layer_install).
//
// Callers: engine/index and the layers above.
#pragma once
#include "engine/core/state.h"

#include <cstdint>

struct index_state {
    // Outcome of the last node_search (engine/index/node.h).
    int16_t search_index;         // element found or insertion point; 0 = none
    int16_t search_compare;       // comparison of the target with that element
    int16_t search_prev_compare;  // comparison with the element in front of it, 0 = none
    int16_t search_prev_pad;      // trailing pad count of that element
    uint32_t visit_node;          // node being visited by a tree walk
    uint32_t found_leaf;          // leaf of the last key found by tree_search
    node_buffer* found_buffer;    // its buffer then (null = none); delete_found_key checks it before use
    uint32_t new_node_pos;        // node taken by the last node_new
    // Interior nodes passed on the way down, levels 1..10 from the root
    // (entry 0 unused), with what deletion records per level.
    int16_t path_depth;
    uint32_t path_node[11];
    int16_t path_index[11];       // element taken at that level
    int16_t path_key_count[11];   // the node's key_count then
    uint8_t path_nearly_full[11]; // key_length + bytes_used exceeded its fixed slot then
    uint8_t key_work[256];        // key in tree form
    uint8_t split_key[256];       // separator carried up by a split
    uint32_t node_clock;          // counts moves of node buffers to the most recently used end

    // ---- bulk key loading ----
    int16_t load_keyno;           // index being loaded, -1 = none
};
static_assert(sizeof(index_state) <= INDEX_STATE_SIZE, "raise INDEX_STATE_SIZE in engine/core/state.h");
static_assert(alignof(index_state) <= LAYER_STATE_ALIGN);

// The index layer's state of block `gs`.
inline index_state* index_state_of(global_state* gs) { return reinterpret_cast<index_state*>(gs->index_layer); }
inline const index_state* index_state_of(const global_state* gs) {
    return reinterpret_cast<const index_state*>(gs->index_layer);
}

// index_state.h: the index layer's state in the global state block (the
// work area of searches, tree walks and splits, the node pool's clock) and
// in each file control block (the traversal position, the insertion hint).
// They lie in the bytes the block and the control block keep for this layer
// (index_layer and index_part in state.h), at a fixed offset from the
// record's start, so reaching them costs what reaching a field of the record
// costs; core never looks at them. A change here rebuilds the index layer
// and the layers above, not core.
//
// The block is zero-filled, and zero is every field's empty value, except
// load_keyno, which starting the engine sets to -1 (index_layer_install).
// The fields of a bulk load are load.cpp's; every other module reads only
// load_keyno.
//
// Callers: engine/index and the layers above.
#pragma once
#include "engine/core/state.h"

#include <cstdint>

// Interior levels a tree may have (node.h's INDEX_MAX_DEPTH).
enum : int { INDEX_LOAD_LEVELS = 10 };
// Size classes of the slots that hold decoded forms (node_pool.cpp).
enum : int { NODE_FORM_CLASSES = 16 };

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
    // Set by the last add_key when a split below stayed without its level
    // above (a node, link or root that could not be had): the tree is then
    // searchable through the right links but not whole, and taking the key
    // out again does not make it whole.
    uint8_t split_unfinished;

    // ---- bulk key loading (engine/index/load.h) ----
    int16_t load_keyno;           // index being loaded, -1 = none
    uint8_t load_finishing;       // the finish began: the levels above the leaves are being built
    int16_t load_depth;           // append mode: existing interior levels not yet rebuilt
    node_buffer* load_buffer;     // buffer that held level_current when last used (a hint, checked before use)
    uint32_t level_start;         // first node of the level being built
    uint32_t level_current;       // node receiving elements
    uint32_t level_previous;      // node closed last (left neighbour of level_current)
    uint32_t level_nodes;         // nodes on the level being built
    uint32_t reuse_next;          // next leaf of an old leaf chain that may be reused, 0 = none
    uint32_t reuse_left;          // finish: the leaf reuse_next links back to
    uint32_t old_root;            // root of the emptied tree being replaced, 0 = none
    uint32_t load_child;          // finish: next node of the level below to enter, 0 = between levels
    // Append mode: the rightmost node and the node count of each existing
    // interior level 1..10 (root first), as the start of the load found them.
    uint32_t load_path[INDEX_LOAD_LEVELS + 1];
    uint32_t level_counts[INDEX_LOAD_LEVELS + 1];
    uint8_t load_last_key[256];   // last key appended at the level being built

    // ---- decoded forms of compressed nodes (node_pool.cpp) ----
    void* form_free[NODE_FORM_CLASSES];  // free slots of each size class, a list through the slots
    int16_t form_slabs;           // node buffers holding forms instead of nodes
    uint8_t forms_off;            // 1 = no node gets a form (node_forms_enable)
};
static_assert(sizeof(index_state) <= INDEX_STATE_SIZE, "raise INDEX_STATE_SIZE in engine/core/state.h");

// The index layer's state of one file (an index member, or the space index
// of a variable-length file), in its control block's index_part. All zero
// (forgotten) whenever the block starts or stops holding a file.
struct index_file_state {
    // The traversal position: the leaf that held the last key returned and
    // its element number there (0 = no position); traversal_key (state.h)
    // holds that key's value.
    uint32_t current_node;
    int16_t current_index;
    // The buffer that held current_node when the position was last taken
    // (null = none). Only a hint: trusted only while that buffer still holds
    // current_node for this file number; buffers live as long as the block.
    node_buffer* current_buffer;
    // The leaf the last insertion that descended put its key in (0 = none)
    // and the buffer that held it then. Only a hint: the next insertion
    // takes the leaf from that buffer while it still holds it, else looks
    // for it in the node pool, and uses it when it still covers the new key.
    uint32_t append_leaf;
    node_buffer* append_buffer;
};
static_assert(sizeof(index_file_state) <= FCB_INDEX_PART_SIZE, "raise FCB_INDEX_PART_SIZE in engine/core/state.h");
static_assert(alignof(index_file_state) <= 8);
static_assert(alignof(index_state) <= LAYER_STATE_ALIGN);

// The index layer's state of block `gs`.
inline index_state* index_state_of(global_state* gs) { return reinterpret_cast<index_state*>(gs->index_layer); }
inline const index_state* index_state_of(const global_state* gs) {
    return reinterpret_cast<const index_state*>(gs->index_layer);
}

// The index layer's state of the file held by `fcb`.
inline index_file_state* index_file_of(file_control_block* fcb) {
    return reinterpret_cast<index_file_state*>(fcb->index_part);
}
inline const index_file_state* index_file_of(const file_control_block* fcb) {
    return reinterpret_cast<const index_file_state*>(fcb->index_part);
}

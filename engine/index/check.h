// check.h: a walk over one whole index member that finds every structural
// defect instead of stopping at it. It reads nodes as the pool or the disk
// holds them without changing the pool, so it may run at any time between
// calls; it never changes the file. For tests and the engine's
// command-line tool.
//
// What a sound index satisfies:
// - root_node 0 exactly when no key is stored at all (entry_count 0, then).
// - Every node reached is live, of this member, of one kind per level
//   (interior above, leaves at the bottom, at most 10 interior levels), with
//   its elements well formed (node_check_elements) and in strictly
//   ascending key order.
// - The nodes of each level, in right-link order, are exactly the children
//   of the level above in element order; each child's high key (a leaf's
//   slot, an interior node's last key) equals its parent element's key;
//   every key of a node is greater than the left neighbour's high key and
//   not greater than its own; the rightmost node's high key is all 0xFF.
// - Interior nodes have at least one element and left link 0; leaves link
//   back to their left neighbour; the leftmost leaf is first_leaf.
// - entry_count equals the number of leaf elements.
// - The host's deleted-node list is finite and holds only released nodes.
#pragma once
#include "engine/core/state.h"

#include <cstdint>

struct index_check_result {
    uint32_t defects;        // defects found; 0 = sound
    uint32_t keys;           // leaf elements counted
    uint32_t leaves;         // leaf nodes in the tree (empty ones included)
    uint32_t empty_leaves;
    uint32_t interior_nodes;
    uint32_t deleted_nodes;  // nodes on the host's deleted-node list
    int16_t depth;           // levels, the leaf level included; 0 for an empty index
    uint32_t defect_node;    // node of the first defect (0 = the header or the list head)
    char first_defect[128];  // what the first defect was
};

// Walks `index` and fills *out. Returns 0 when the walk completed (the
// verdict is out->defects), else the I/O error that stopped it, or
// E_POOL_ALLOC when no memory for the two node copies could be had.
int index_check(global_state* gs, file_control_block* index, index_check_result* out);

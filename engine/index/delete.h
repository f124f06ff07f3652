// delete.h: removing a key from an index. An emptied leaf with neighbours
// on both sides is unlinked from the leaf chain and released, its element
// is removed from its parent, interior nodes left empty are released in
// turn, and a changed high key is carried up to the ancestors. Released
// nodes go to the deleted-node list for reuse. The leftmost and rightmost
// node of every level stay, so the tree never loses a level. DELCHK and
// DELBLD (lxdsqarn.h) are shims over delete_key.
//
// Promises: entry_count changes only on success; a node never passes its
// fixed slot: with compression, carrying a shorter high key up can lengthen
// an ancestor's elements, so an emptied leaf whose unlinking could do that
// to a nearly full ancestor stays in the tree, empty, instead.
// Callers: engine/index and the layers above.
#pragma once
#include "engine/core/state.h"

#include <cstdint>

// Bit of the internal deletion's mode word.
enum : int { DELETE_INTERNAL = 0x20 };  // skip the write check and the first-change marker

// Locations of the deletion's internal-error stops.
enum : int16_t {
    STOP_DELETE_DESCENT_MISSING = 220,  // an interior node answered "not here"
    STOP_DELETE_ZERO_CHILD = 221,
    STOP_DELETE_NO_PARENT = 241,        // a parent level to remove from is missing
    STOP_DELETE_UNLINK_ROOT = 242,      // unlinking a leaf that is the root
    STOP_DELETE_NO_ANCESTOR = 245,
    STOP_DELETE_OVERFLOW = 246,         // an ancestor passed its fixed slot
    STOP_DELETE_PARENT_CHILD = 9608,    // the parent element does not lead to the released node
};

// Removes `key` (tree form: in a duplicate index its suffix is the record
// position) when it is stored with record position recbyt. Returns 0 and
// takes 1 from entry_count, or: E_KEY_NOT_FOUND_FOR_DELETE (no such key; also
// on an empty index), E_DELETE_POINTER_MISMATCH (the key is stored with
// another position), E_READ_ONLY, E_TRAN_MODE_CONFLICT, the errors of
// node_get, the first-change marker's and write-through writes'.
int delete_key(global_state* gs, file_control_block* index, const uint8_t* key, uint32_t recbyt, int mode);

// delete_key for the key the last tree_search just found (from the leaf
// buffer and element it left in gs), called with nothing done to the pool
// or the index since. The leaf is checked first: it must still be this
// index's live leaf holding `key` with recbyt at that element, and keep a
// key after the removal; otherwise, this is delete_key. Same results,
// errors and bytes as delete_key.
int delete_found_key(global_state* gs, file_control_block* index, const uint8_t* key, uint32_t recbyt, int mode);

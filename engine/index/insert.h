// insert.h: putting a key into an index: descent with the path of interior
// nodes, insertion into the covering leaf, splits carried upward, a new
// root when the root splits. ADDKEY (lxdsqarn.h) is a shim over add_key.
//
// Promises: the tree is searchable after every level of a split (a new
// right node is reachable through its left neighbour's right link until
// the parent has its element); entry_count changes only on success; a
// failure to get a new node undoes the insertion at that level.
// Callers: engine/index and the layers above (the space index of
// variable-length files, rebuilds).
#pragma once
#include "engine/core/state.h"

#include <cstdint>

// Bits of the add mode word `typadd`.
enum : int {
    ADD_REPLACE = 0x40,    // an existing key gets the new record position (unique indexes)
    ADD_INTERNAL = 0x20,   // skip the write check and the first-change marker
    ADD_DIRECTORY = 0x10,  // required for a superfile directory; not part of the split rule
    // What remains is the split rule: 0 middle, 1 ascending keys, other descending.
    SPLIT_MIDDLE = 0,
    SPLIT_ASCENDING = 1,
};

// Location of the insertion's internal-error stops.
enum : int16_t {
    STOP_ADD_DESCENT_MISSING = 218,  // an interior node answered "not here"
    STOP_ADD_ZERO_CHILD = 219,
    STOP_ADD_PARENT_IS_LEAF = 9495,
    STOP_ADD_PARENT_DELETED = 9607,  // a parent of the path was released during the insertion
};

// The caller's key `target` in tree form into `out` (key_length bytes): in
// a duplicate index its last 4 bytes are replaced by recbyt, high byte first.
void index_tree_key(const file_control_block* index, const uint8_t* target, uint32_t recbyt, uint8_t* out);

// Adds target (key_length bytes; in a duplicate index its last 4 bytes are
// replaced by recbyt high byte first) with record position recbyt to `index`.
// Returns 0 and adds 1 to entry_count (not when ADD_REPLACE replaced a
// position; also when the key was placed but a split above its leaf failed,
// which returns that error), or: E_KEY_EXISTS (the key exists and ADD_REPLACE
// is not given, or the index has duplicates), E_ZERO_POSITION_ADDKEY (recbyt
// 0), E_SUPERFILE_ADDKEY (superfile directory without ADD_DIRECTORY),
// E_READ_ONLY, E_TRAN_MODE_CONFLICT, E_NULL_TARGET (null target), the errors
// of node_get and node_new, the first-change marker's and header writes'.
// After a failure with the key placed, index_state's split_unfinished tells
// whether a split stayed without its level above (a tree that taking the
// key out again does not make whole); add_key clears it first.
// Stops catastrophically after more than 100 restarts for deleted nodes.
int add_key(global_state* gs, file_control_block* index, const uint8_t* target, uint32_t recbyt, int typadd);

// Inserts (key, pointer) into the node b at the place the last
// level_search on it left, splitting upward along the path (path_node) as needed.
// *placed tells whether the element stays in the tree: false after a
// failure at b's own level (which is undone), true once b holds it, even
// when a level above fails afterwards (the tree is then searchable through
// the right links, without that level's new element). A failed
// write-through write stops nothing: the split is completed in memory, the
// buffers stay dirty, and the first such error is returned with *placed
// true, so the caller that undoes the key finds a whole tree. Used by
// add_key. Returns 0 or an error.
int insert_and_split(global_state* gs, file_control_block* index, node_buffer* b, const uint8_t* key,
                     uint32_t pointer, int rule, bool* placed);

// Creates a root: a leaf holding (key, pointer) when right is 0, else an
// interior node with (key, pointer) and (all 0xFF, right). Sets root_node
// (and first_leaf for a leaf root) and writes the index header. Once the
// node exists the root is set even when its write or the header's fails
// (the first such error is returned).
int make_root(global_state* gs, file_control_block* index, const uint8_t* key, uint32_t pointer, uint32_t right);

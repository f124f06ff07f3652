// search.h: every read-only access to an index: the exact and relational
// searches, first and last key, next and previous key from the remembered
// position, the current key value. The exported calls (EQLKEY ... GETCURKL)
// are declared in engine/core/lxdsqarn.h and are thin shims over these.
//
// The traversal position of an index (current_node, current_index,
// traversal_key in its control block) survives changes to the tree: it is
// not updated by insertion or deletion; next and previous check it against
// the tree on every call and, when it has gone stale, continue with a
// relational search from traversal_key. So the next key is always the first
// key greater than the last key returned, the previous key the last smaller.
//
// Keys passed in and out are key_length bytes, the 4-byte record-position
// suffix of duplicate indexes included; nothing past key_length is read or
// written. Callers: engine/index and the layers above.
#pragma once
#include "engine/core/state.h"

#include <cstdint>

// Kinds of tree_search.
enum : int {
    FIND_EQUAL = 0,
    FIND_GREATER_EQUAL = 1,
    FIND_GREATER = 2,
    FIND_LESS = 3,
    FIND_LESS_EQUAL = 4,
};

// Locations of the search's internal-error stops.
enum : int16_t {
    STOP_FIRST_CHILD = 212,     // zero first child on the way to the first key
    STOP_LAST_CHILD = 213,      // zero last child on the way to the last key
    STOP_DESCENT_MISSING = 214, // an interior node answered "not here"
    STOP_DESCENT_CHILD = 215,   // zero child, or right move from a rightmost node
    STOP_TREE_DEPTH = 240,      // more than 10 interior levels
    STOP_RESTARTS = 9605,       // more than 100 restarts for deleted nodes met on the way
};
enum : int { INDEX_RESTART_LIMIT = 100 };

// Stop locations a caller of tree_descend uses for an interior node that
// answers "not here" and for a zero child position.
struct descent_stops {
    int16_t missing;
    int16_t zero_child;
};
// Descends from the root to the leaf covering target, recording in gs's
// index state the interior nodes passed (path_depth, path_node, path_index
// and, for deletion, path_key_count and path_nearly_full); *leaf is the leaf, which
// may lie right of the one the path leads to (*moved_right then true, as
// after any right move below the root). Returns 0, 1 (empty index),
// INDEX_RESTART (a deleted node was met), or an error of node_get.
int tree_descend(global_state* gs, file_control_block* index, const uint8_t* target, const descent_stops* stops,
                 node_buffer** leaf, bool* moved_right);

// Where tree_descend and level_search would end for target: the leaf, the
// element node_search(SEARCH_LOCATE) then gives there and the comparison
// with it (the index state's search_index and search_compare). Found among
// the nodes the pool holds (node_pool_find) and searched in copies of their
// buffers, so that nothing is loaded, moved or changed and gs is left as it
// was. For hint checks.
struct tree_place {
    uint32_t leaf;
    int16_t element;
    int16_t compare;
};
// True with *place set, or false when a node on the way is not in the pool
// or is deleted (the descent would load it, or start again).
bool tree_resident_place(global_state* gs, file_control_block* index, const uint8_t* target, tree_place* place);

// Builds with LX_CHECK_HINTS: a hint took element `element` of the leaf at
// `leaf`, comparing `compare` with target, as target's place; stops with
// STOP_HINT_LEAF (node_pool.h) when tree_resident_place finds another.
void tree_check_place_hint(global_state* gs, file_control_block* index, const uint8_t* target, uint32_t leaf,
                           int element, int compare);

// Searches `index` for the key of `kind` relative to target. Returns the
// record position stored with it, or 0 (none, or an error left in
// error_code: node_get's errors). Copies the key found into `out` when out
// is not null. Leaves found_leaf (0 when nothing was found or on error),
// found_buffer (the leaf's buffer when a key was found, else null) and
// search_index (index_state.h) describing the key found; after an exact miss,
// search_index is where the target would be inserted.
uint32_t tree_search(global_state* gs, file_control_block* index, const uint8_t* target, int kind, uint8_t* out);

// The exported calls without the file-number lookup; they leave their
// outcome in error_code as their shims do.
uint32_t index_find(global_state* gs, file_control_block* index, const uint8_t* target, int kind, uint8_t* out);
uint32_t index_first(global_state* gs, file_control_block* index, uint8_t* out);
uint32_t index_last(global_state* gs, file_control_block* index, uint8_t* out);
uint32_t index_next(global_state* gs, file_control_block* index, uint8_t* out);
uint32_t index_previous(global_state* gs, file_control_block* index, uint8_t* out);

// index_next repeated: the next keys from the traversal position, at most
// `max` (at least 1), their bytes into keys (key_length each, one after the
// other; null: not wanted, traversal_key holds the last) and their record
// positions into records; the position moves as
// the calls would move it. With prefix_length > 0 the walk ends at the first
// key whose first prefix_length bytes differ from prefix's: the position
// moves onto it, as index_next would give it, and it is not taken. Returns
// the number of keys taken; *ended is set when the walk ended (that key,
// the end of the index, or an error left in error_code, as index_next
// leaves it). Keys in uncompressed and compressed leaves are taken without
// a search per key while the position stays valid.
int index_next_run(global_state* gs, file_control_block* index, const uint8_t* prefix, int prefix_length, int max,
                   uint8_t* keys, uint32_t* records, bool* ended);

// Copies the index's current_key into traversal_key, then steps: direction
// 1 = next key, any other value = previous key. The ISAM layer continues a
// record scan from the record last read with it.
uint32_t step_from_saved_key(int keyno, uint8_t* idxval, int direction);

// QNDIDX's dump (the ISAM layer opens and closes the files): writes every
// key of index member `index` to `out` from offset 0, per key its first C
// bytes (the key without the suffix of a duplicate index) and the record
// position, little-endian. Returns the count; 0 with error_code on failure.
int32_t index_dump_keys(global_state* gs, file_control_block* index, file_control_block* out);

// load.h: bulk loading of an index from keys given in strictly ascending
// order. Each key is appended to the rightmost leaf; a node that is full is
// closed and chained to a new right neighbour, and the interior levels are
// built once, when the load is finished. Nodes are filled completely and
// never split. An empty index gets a new tree (reusing the chain of leaves
// an emptied index kept); an index that holds keys gets the new ones behind
// its rightmost leaf, and its right edge is rebuilt at the finish. LOADKEY
// (lxdsqarn.h) is a shim over load_key.
//
// One load at a time per state block (the load fields of index_state.h).
// A load is active from its first key until it is finished: by its caller
// (LOAD_FINISH), by the close of the index, which finishes it first, or by
// load_end. While it is active:
// - the index refuses insertion and deletion (E_LOAD_BAD_KEY_NUMBER), which
//   would change the nodes the load builds on; searches work on the tree as
//   it was (new keys of an append are reachable through the right links);
// - after a failed finish only the finish may be tried again.
// Promises: a finished load leaves a sound tree holding every key accepted,
// entry_count counting them; no walk along links runs without bound (a
// damaged chain of right links is E_BAD_DELETED_NODE_LINK); the load never
// outlives its index: a close or a forced close ends it, so a later index
// at the same file number is never written through it.
// Callers: engine/index and the layers above (rebuilds).
#pragma once
#include "engine/core/state.h"
#include "engine/index/index_state.h"

#include <cstdint>

// Modes of load_key.
enum : int {
    LOAD_FIRST = 0,   // start a load with its first key
    LOAD_NEXT = 1,    // a further key
    LOAD_FINISH = 2,  // build the levels above the leaves (no key)
};

// Locations of the loading's internal-error stops.
enum : int16_t {
    STOP_LOAD_DEPTH = 247,      // more than 10 interior levels on the way down the left edge
    STOP_LOAD_EDGE_LINK = 249,  // a node of the right edge gained a right neighbour during the load
};

// One step of a load of `index`: `mode` as above; target is the key
// (key_length bytes; in a duplicate index its last 4 bytes are replaced by
// recbyt, high byte first), not read for LOAD_FINISH. Each key accepted
// adds 1 to entry_count.
// Returns 0, or:
// - E_NEEDS_EXCLUSIVE (62: the index is shared or read-only), E_WRONG_FILE_TYPE
//   (48: not an index file), E_UNKNOWN_FILE_TYPE (13: its geometry is not
//   one the engine writes), E_BAD_MODE (116: another mode), E_NULL_TARGET (80);
// - E_LOAD_BAD_KEY_NUMBER (58): LOAD_FIRST while a load is active, LOAD_NEXT
//   or LOAD_FINISH without one or for another index, LOAD_NEXT after a
//   finish failed: the load cannot continue;
// - E_LOAD_OUT_OF_ORDER (59): the key is not greater than the last key
//   (LOAD_FIRST on an index holding keys: than its last key and than what
//   its empty rightmost leaf's left neighbour covers). The key is skipped;
//   the load, if active, goes on;
// - E_BAD_DELETED_NODE_LINK (25): LOAD_FIRST found the tree's right links
//   damaged (a cycle, a root with a neighbour, a deleted or other-level node
//   in a level); nothing is changed;
// - the errors of node_get and node_new, the first-change marker's and the
//   header writes'. A write error of write-through mode is returned after
//   the key was stored (it counts, and giving it again gives 59); any other
//   such error leaves the key out. After LOAD_FIRST the load is active
//   exactly when its key was stored; after LOAD_NEXT and LOAD_FINISH it
//   stays active, with what was accepted.
int load_key(global_state* gs, file_control_block* index, const uint8_t* target, uint32_t recbyt, int mode);

// Ends the active load of `index`, if it has one: finishes it as
// LOAD_FINISH does; when that fails the load ends all the same (the index
// may then need a rebuild, as the error tells). For callers that give up
// a load on their own error paths. Returns 0 or the finish's error.
int load_end(global_state* gs, file_control_block* index);

// Loads into `index` (no load active) every key `next` gives: it is called
// with `context` until it returns 1 (no more keys) or an error (> 1); 0
// gives a key (key_length bytes into `key`) and its record position. Keys
// refused as out of order (equal to the one before) are counted in
// *skipped and left out. Finishes the load at the end. On every path out
// no load is active. Returns 0, next's error, or load_key's.
int load_keys(global_state* gs, file_control_block* index, int (*next)(void* context, uint8_t* key, uint32_t* recbyt),
              void* context, uint32_t* skipped);

// The close of file numbers first..last (an index file and its members):
// finishes an active load of one of them. Returns 0 or the finish's error
// (the load then stays active). Called through the close_index_nodes entry
// of the operations table before the node buffers are written.
int load_finish_at_close(global_state* gs, int first, int last);

// A control block stops or starts holding file number `file_number`: a load
// of it ends, finished or not (a forced close whose finish failed).
void load_forget(global_state* gs, int file_number);

// Whether a load of `index` is active.
inline bool load_active(const global_state* gs, const file_control_block* index) {
    return index_state_of(gs)->load_keyno == index->file_number;
}

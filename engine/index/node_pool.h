// node_pool.h: the node buffers of the state block: finding a node through
// its hash bucket or loading it into the least recently used buffer, the
// checks a loaded node must pass, changed buffers written back when reused,
// at close or at once in write-through mode, and node allocation from the
// deleted-node list or the end of the file.
//
// Promises:
// - A node of a physical file is in at most one buffer, identified by the
//   file's member 0 (the host) and the node position; which member owns it
//   is checked after the lookup. A node released by one member and taken by
//   another is handed over in its buffer, never read back from disk.
// - A changed buffer is written before its buffer is reused; a failed write
//   leaves it changed and in place.
// - A node handed out has passed node_check_loaded; a node that fails it is
//   the internal-error stop with that location.
// - No walk over links runs without bound: walks that can meet a cycle in
//   a damaged file count their steps against the file's node count.
//
// Buffers stay valid only until the next pool call that may load or
// allocate a node; callers re-get a node they need after such a call.
// Callers: engine/index (and the core modules that stand on the index).
#pragma once
#include "engine/core/errors.h"
#include "engine/core/state.h"
#include "engine/index/node.h"

#include <cstdint>

// node_get intents: all load the node if needed, except NODE_PROBE.
enum : int {
    NODE_FOR_DESCENT = 0,
    NODE_FOR_NEIGHBOUR = 1,  // changing a neighbour or the deleted-node list
    NODE_FOR_PARENT = 2,
    NODE_PROBE = 3,          // only look in the pool
};

// Signal of level_search and the tree walks: a deleted node was met, start
// again from the root.
enum : int { INDEX_RESTART = -3 };

// Locations of the pool's internal-error stops.
enum : int16_t {
    STOP_CLOSE_UNMARKED = 206,  // changed node at close without the first-change marker
    STOP_NODE_WRITE_MEMBER = 230,  // writing a live node of another member
    STOP_NODE_ZERO = 237,       // node position 0
    STOP_NO_RIGHT_NEIGHBOUR = 215, // a walk must move right from a rightmost node
    STOP_NODE_POSITION = 9602,  // node position not on a node boundary of the file
    STOP_FOREIGN_NODE = 9603,   // a link of the tree leads to another member's live node
    STOP_LINK_WALK = 9604,      // a walk along links longer than the file has nodes
    STOP_RELEASE_BUFFER = 9090, // releasing a buffer that does not hold the node
    // Builds with LX_CHECK_HINTS (errors.h) only:
    STOP_HINT_BUFFER = 9610,    // a remembered buffer judged otherwise than the pool's lookup judges it
    STOP_HINT_LEAF = 9611,      // a key's place taken through a hint is not the place a descent finds
};

// Finds the node at `position` of index `index` (any member). Returns the
// buffer, or null with error_code set: E_NODE_NOT_OF_INDEX (the node belongs
// to another member and is not deleted; a buffer loaded for it is freed),
// E_POOL_ALLOC (the engine has no node buffers), the I/O errors E_SEEK,
// E_READ, E_WRITE (a changed buffer could not be written, or the read
// failed), E_REACQUIRE. NODE_PROBE returns null (error_code untouched) when
// the node is not in the pool.
node_buffer* node_get(global_state* gs, int intent, uint32_t position, file_control_block* index);

// node_get that does not take the buffer `keep` (may be null), which the
// caller still works on, for a node it has to load. Same results.
node_buffer* node_get_keeping(global_state* gs, int intent, uint32_t position, file_control_block* index,
                              node_buffer* keep);

// The buffer that holds the node at `position` of `index` for that index,
// found through its hash bucket without loading, moving or handing over
// anything; null when the pool does not hold it, or holds it for another
// member. What node_get would return at once. For hint checks.
node_buffer* node_pool_find(global_state* gs, const file_control_block* index, uint32_t position);

// Builds with LX_CHECK_HINTS: stops with STOP_HINT_BUFFER unless `holds`,
// node_pool_holds's answer for a remembered buffer b (not null), is true
// exactly when node_pool_find gives b.
void node_pool_check_hint(global_state* gs, const node_buffer* b, const file_control_block* index, uint32_t position,
                          bool holds);

// Whether b, a buffer that a speed hint remembered (null = none), still
// holds the node at `position` of `index` for that index: exactly when
// node_pool_find would give b. Every hint that remembers a node buffer
// (the traversal position, the last key found, the leaf of the last
// insertion) takes it only after this check, and otherwise looks the node
// up. Buffers live as long as the state block, so a remembered buffer never
// dangles; it may only hold another node or none (file number -1). The
// file number names the member and, while the file is open, its host (a
// close frees the file's buffers), so the two fields decide; position 0 is
// held by no buffer. Reads only the buffer. (With LX_CHECK_HINTS, every
// answer for a buffer is compared with node_pool_find.)
inline bool node_pool_holds(global_state* gs, const node_buffer* b, const file_control_block* index, uint32_t position) {
    const bool holds = b && b->position == position && b->file_number == index->file_number;
    if constexpr (CHECK_HINTS) {
        if (b) node_pool_check_hint(gs, b, index, position, holds);
    }
    return holds;
}

// Writes the buffer's node (its header encoded into the image) through the
// host; state 'n' on success. Returns 0 or the I/O error.
int node_write(global_state* gs, node_buffer* b);

// Marks b changed, moves it to the most recently used end when `touch`, and
// writes it at once when the index's mode has FM_WRITE_THROUGH. Returns 0 or
// the write error.
int node_put(global_state* gs, node_buffer* b, bool touch);

// node_get for a position read from a link or child pointer of the tree:
// a live node of another member there is damage, the internal-error stop.
node_buffer* node_get_linked(global_state* gs, uint32_t position, file_control_block* index);

// A new empty node for `index` (leaf or interior), zero-filled, with member
// byte and layout set, state changed, its position in new_node_pos
// (index_state.h): taken from the deleted-node list unless node_reuse_off,
// else from the end of the file. The buffer `keep` (may be null), which the
// caller still works on, is not taken for it. Returns the buffer, or null
// with error_code: E_BAD_DELETED_NODE_LINK (the list head is not a deleted
// node), E_NO_MORE_RECORDS, E_SAVE, the I/O errors, E_POOL_ALLOC (no buffer
// but `keep`), E_UNSUPPORTED (nodes stored as records are not allocated
// here).
node_buffer* node_new(global_state* gs, file_control_block* index, bool is_leaf, node_buffer* keep);

// Makes the node in b (a buffer holding a node of b->index) an empty node
// of that index, as node_new hands its nodes out: zero-filled (a record
// header in front of the node stays), links 0, member byte and layout set,
// state changed, moved to the most recently used end.
void node_make_empty(global_state* gs, node_buffer* b, bool is_leaf);

// Turns the node held in b into a deleted node at the head of the host's
// deleted-node list; the buffer now belongs to the host. Returns 0 or the
// write error of write-through mode.
int node_release(global_state* gs, node_buffer* b, uint32_t position);

// From the node in *b, follows right links while node_search(target,
// locate) answers NODE_GO_RIGHT; *b is then the node of that level holding
// the target's place, and the search's outcome is in gs. Returns 0,
// INDEX_RESTART (a deleted node was met), or an error of node_get.
int level_search(global_state* gs, file_control_block* index, const uint8_t* target, node_buffer** b);

// The last byte in use of the file that holds `index`'s nodes: its own
// file, or the superfile host of an index inside one.
uint32_t index_space_end(const file_control_block* index);
// Most nodes a walk along the links of `index`'s file may visit.
uint32_t index_node_limit(const file_control_block* index);
// Counts one step of a walk along links in *steps and stops with
// STOP_LINK_WALK once the walk is longer than index_node_limit, which is
// only computed when the count passes the least limit any file has (2).
inline void count_link_step(uint32_t* steps, const file_control_block* index) {
    if (++*steps > 2 && *steps > index_node_limit(index)) internal_error_stop(STOP_LINK_WALK);
}

// Copies the node at `position` of index's file into `image` (node_size
// bytes, header included) without changing the pool: the buffer's image
// with its header encoded when the node is resident, else the bytes on
// disk. Returns 0 or the read error. For verification.
int node_snapshot(global_state* gs, file_control_block* index, uint32_t position, uint8_t* image);

// ---- decoded forms of compressed nodes -------------------------------------------
// A node of an index with key compression gets its decoded form (node.h)
// when a search is about to use it (the tree walks and level_search call
// node_form_ensure before they search a node, and so does a step that
// moves back into a leaf) and when node_new makes it; whenever a change
// outside the paths that keep a form in step dropped it, the next such
// search builds it again. Nodes fetched only to change their links, to be
// filled by a load or to be read in order get none. A form lies in place,
// in the bytes of the node's own buffer behind the room for the node and
// one element more (node.h), when they hold more entries than the node has
// elements and as many as it holds of its longest ones (nodes of 1,024
// bytes with keys of 16); so a small node's form takes no memory of its
// own, and moves to a slot once insertions fill its room. Other forms lie in slots carved from node buffers
// taken out of the pool for them (state 's'): at most a quarter of the
// buffers, none in an engine with fewer than FORM_MIN_BUFFERS. A buffer is
// taken for forms when a form finds no free slot of its size, from the
// least recently used end, and only one not moved to the other end in the
// last half of the pool's moves (so never one a caller is working on); a
// changed one is written first and stays when its write fails (the form is
// then not made). It goes back to the pool as soon as none of its slots is
// in use. A slot goes with its node: it is given back when the buffer is
// taken for another node, freed, or its node released, and a form that
// outgrows its slot moves to a larger one. So the memory of the node
// buffers stays what INTREEX allocated, and an engine that uses no
// compressed index keeps every buffer for nodes.
enum : int { FORM_MIN_BUFFERS = 32 };

// Gives b, a live node of a compressed index held in the pool, a form in
// step with its bytes when there is room for one. May write and take
// another buffer as above; never fails: without room the node is read
// element by element.
void node_form_attach(global_state* gs, node_buffer* b);
inline void node_form_ensure(global_state* gs, node_buffer* b) {
    if (b->compression != 0 && !node_form_in_step(b) && !node_is_deleted(b)) node_form_attach(gs, b);
}

// Moves the form of b, when it is in step and its slot is full, to a slot
// with room for more elements (the entries copied; a buffer may be taken
// for it as above), so that the next insertion keeps it in step; without
// room it stays (the insertion then drops it).
void node_form_make_room(global_state* gs, node_buffer* b);

// Turns the forms on (the default) or off for block gs; off, every form is
// dropped and every buffer that held forms goes back to the pool. For tests
// and measurements that compare the two.
void node_forms_enable(global_state* gs, bool on);

// What the forms take now: buffers holding forms and their bytes, forms
// (those in place among them, which take no bytes of their own) and the
// bytes of their slots, and the bytes their entries use.
struct node_forms_usage {
    uint32_t buffers;
    uint32_t buffer_bytes;
    uint32_t forms;
    uint32_t in_place;
    uint32_t slot_bytes;
    uint32_t entry_bytes;
};
void node_forms_measure(global_state* gs, node_forms_usage* out);

// Writes every changed buffer of file numbers first..last (the one
// furthest into the file first, so that the file reaches its end at once
// and the others are written inside it) and frees their buffers; the close
// of an index calls it through the operations table (close_index_nodes,
// engine/core/layer_ops.h).
// On success the traversal positions of those file numbers are cleared.
// Returns 0 or the first write error (those buffers keep their changes).
int pool_close_nodes(global_state* gs, int first, int last);

// Frees every buffer of file numbers first..last without writing (a file
// being given up after a failure).
void pool_discard_nodes(global_state* gs, int first, int last);

// load.cpp: LOADKEY: appending keys to the rightmost leaf, closing full
// nodes, building the levels above at the finish.
//
// The state of a load lives in the index state (index_state.h) and names
// nodes by position; the buffer that held the node receiving keys is only
// a hint, taken after node_pool_holds says it still holds that node. The
// load keeps its own copy of the right edge of an existing tree
// (load_path), since the work area's path is any search's.
//
// Each step either completes or leaves the load as it was: a node is
// closed only once its successor has been obtained, and the finish records
// in load_child the next node of the level below to enter, so a finish that
// failed (a node that could not be read or had no space) goes on from
// there when it is tried again. A write error of write-through mode does
// not stop a step: the step is completed in memory (the buffers stay
// changed) and the first such error is returned at its end.
#include "engine/index/load.h"

#include "engine/core/errors.h"
#include "engine/core/files.h"
#include "engine/core/le.h"
#include "engine/core/page_cache.h"
#include "engine/index/index_state.h"
#include "engine/index/insert.h"
#include "engine/index/node.h"
#include "engine/index/node_pool.h"
#include "engine/index/search.h"

#include <cstring>

static_assert(int(INDEX_LOAD_LEVELS) == int(INDEX_MAX_DEPTH));

namespace {

// The first write error of a step (write-through mode), which does not
// stop the step.
struct deferred_error {
    int rc = E_OK;
    void note(int e) {
        if (rc == E_OK) rc = e;
    }
};

// Forgets the load: no load is active.
void load_clear(index_state* ld) {
    ld->load_keyno = -1;
    ld->load_finishing = 0;
    ld->load_depth = 0;
    ld->load_buffer = nullptr;
    ld->reuse_next = 0;
    ld->reuse_left = 0;
    ld->old_root = 0;
    ld->load_child = 0;
}

// The node receiving elements (level_current), not taken in `keep`. Null
// with error_code on failure.
node_buffer* current_node(global_state* gs, file_control_block* index) {
    index_state* ld = index_state_of(gs);
    if (node_pool_holds(gs, ld->load_buffer, index, ld->level_current)) return ld->load_buffer;
    node_buffer* b = node_get(gs, NODE_FOR_DESCENT, ld->level_current, index);
    if (!b) return nullptr;
    ENSURE(!node_is_deleted(b));
    ld->load_buffer = b;
    return b;
}

// Whether `position` may hold a node of index's file: inside the space
// its nodes take and, in a plain index file, on a node boundary.
bool node_position_possible(const file_control_block* index, uint32_t position) {
    const uint32_t size = index->hdr.node_size;
    const file_control_block* host = fcb_host(const_cast<file_control_block*>(index));
    const bool plain = index->hdr.superfile_member_id == 0 && host->hdr.file_type == FILE_TYPE_INDEX;
    if (position == 0 || (plain && position % size != 0)) return false;
    uint32_t end = index_space_end(index);
    return position <= end && end - position >= size - 1;
}

// A node for the level being built, right of the node at `left` (0: the
// first of the level), not taken in `keep`: a leaf of the old chain while
// it links back to `left` (the first that does not ends reuse), else a new
// node. Null with error_code on failure, nothing changed then.
node_buffer* supply(global_state* gs, file_control_block* index, bool is_leaf, uint32_t left, node_buffer* keep) {
    index_state* ld = index_state_of(gs);
    if (is_leaf && ld->reuse_next != 0) {
        uint32_t p = ld->reuse_next;
        node_buffer* b = nullptr;
        if (node_position_possible(index, p)) {
            b = node_get_keeping(gs, NODE_FOR_NEIGHBOUR, p, index, keep);
            if (!b) {
                if (current_error() != E_NODE_NOT_OF_INDEX) return nullptr;
                set_error(E_OK);
            }
        }
        if (b && b != keep && !node_is_deleted(b) && b->is_leaf == 1 && b->left_link == left) {
            ld->reuse_next = b->right_link;
            node_make_empty(gs, b, true);
            return b;
        }
        ld->reuse_next = 0;
    }
    return node_new(gs, index, is_leaf, keep);
}

// The node at `position` of index's file if it is one a walk over the old
// tree of an emptied index may give away: live, of this index, a leaf when
// `leaf`, else an interior node. Null otherwise, also when it cannot be
// read: giving the node back is then left undone (the error is cleared, as
// nothing the load needs failed).
node_buffer* old_node(global_state* gs, file_control_block* index, uint32_t position, bool leaf) {
    if (!node_position_possible(index, position)) return nullptr;
    node_buffer* b = node_get(gs, NODE_FOR_NEIGHBOUR, position, index);
    if (!b) {
        set_error(E_OK);
        return nullptr;
    }
    if (node_is_deleted(b) || (b->is_leaf == 1) != leaf) return nullptr;
    return b;
}

// Gives the interior nodes of the emptied tree at `root`, which the header
// on disk no longer names, to the deleted-node list, level by level from
// the root, left to right; its leaves were the chain the load reused. The
// walk ends at the leaf level, at a node that is not an interior node, and
// after as many steps as the file has nodes; a release's write error
// (write-through mode) is noted in d.
void release_old_interior(global_state* gs, file_control_block* index, uint32_t root, deferred_error* d) {
    const uint32_t limit = index_node_limit(index);
    uint32_t steps = 0;
    for (uint32_t level = root; level != 0;) {
        node_buffer* b = old_node(gs, index, level, false);
        if (!b || b->key_count == 0) return;
        const uint32_t down = node_child(b, 1);
        for (uint32_t p = level; p != 0;) {
            if (++steps > limit) return;
            node_buffer* n = old_node(gs, index, p, false);
            if (!n) return;
            const uint32_t next = n->right_link;
            d->note(node_release(gs, n, p));
            p = next;
        }
        level = down;
    }
}

// Gives the leaves of the old chain that the load did not reuse (from
// reuse_next on, while each links back to the one before, the first to
// reuse_left, the last leaf loaded) to the deleted-node list: the new chain
// ends before them, and the tree that led to them is gone. reuse_next is 0
// after.
void release_old_leaves(global_state* gs, file_control_block* index, deferred_error* d) {
    index_state* ld = index_state_of(gs);
    const uint32_t limit = index_node_limit(index);
    uint32_t left = ld->reuse_left;
    for (uint32_t steps = 0; ld->reuse_next != 0 && ++steps <= limit;) {
        const uint32_t p = ld->reuse_next;
        node_buffer* b = old_node(gs, index, p, true);
        if (!b || b->left_link != left) break;
        ld->reuse_next = b->right_link;
        left = p;
        d->note(node_release(gs, b, p));
    }
    ld->reuse_next = 0;
}

// Sets up b, just supplied, as the leaf right of `left`: the rightmost
// leaf for now (high key all 0xFF), so the tree stays searchable.
void set_up_leaf(node_buffer* b, uint32_t left) {
    b->left_link = left;
    b->right_link = 0;
    std::memset(node_high_key(b), 0xFF, b->key_length);
}

// Appends (key, pointer) at the end of the level being built: to the node
// receiving elements, or, when it is full, to a new node chained to its
// right (a closed leaf gets its last key as high key). Nothing is changed
// when it fails before the element is placed.
int append(global_state* gs, file_control_block* index, const uint8_t* key, uint32_t pointer, deferred_error* d) {
    index_state* ld = index_state_of(gs);
    const int k = index->hdr.key_length;
    node_buffer* b = current_node(gs, index);
    if (!b) return current_error();
    node_append(b, key, pointer, b->key_count > 0);
    if (!node_fits(b)) {
        node_remove(b);  // the element just appended is the current one
        const bool is_leaf = b->is_leaf == 1;
        const uint32_t closed = b->position;
        node_buffer* nb = supply(gs, index, is_leaf, closed, b);
        if (!nb) return current_error();
        if (is_leaf) std::memcpy(node_high_key(b), ld->load_last_key, size_t(k));
        b->right_link = nb->position;
        d->note(node_put(gs, b, false));
        if (is_leaf) set_up_leaf(nb, closed);
        ld->level_previous = closed;
        ld->level_current = nb->position;
        ld->load_buffer = nb;
        ld->level_nodes++;
        b = nb;
        node_append(b, key, pointer, false);
    }
    d->note(node_put(gs, b, true));
    key_move(ld->load_last_key, key, k);
    return E_OK;
}

// In write-through mode the header goes to disk with every count change.
int count_changed(file_control_block* index) {
    if (fcb_host(index)->hdr.file_mode & FM_WRITE_THROUGH) return files_write_header(index);
    return E_OK;
}

// Walks the tree of `index` (which holds keys) level by level from the
// root, left to right, counting each level's nodes: records the rightmost
// node and the count of every interior level in load_path and
// level_counts, their number in load_depth, and gives the rightmost leaf
// and the number of leaves. Every node is visited once; a walk longer than
// the file has nodes, a root with a right neighbour, and a deleted node,
// an empty interior node or a node of another level in a level are
// E_BAD_DELETED_NODE_LINK. Changes nothing in the file.
int walk_right_edge(global_state* gs, file_control_block* index, uint32_t* rightmost_leaf, uint32_t* leaves) {
    index_state* ld = index_state_of(gs);
    const uint32_t limit = index_node_limit(index);
    uint32_t steps = 0;
    uint32_t position = index->hdr.root_node;
    int depth = 0;
    for (;;) {
        node_buffer* b = node_get_linked(gs, position, index);
        if (!b) return current_error();
        if (node_is_deleted(b) || (depth == 0 && b->right_link != 0)) return set_error(E_BAD_DELETED_NODE_LINK);
        const bool is_leaf = b->is_leaf == 1;
        uint32_t down = 0;
        if (!is_leaf) {
            if (b->key_count == 0) return set_error(E_BAD_DELETED_NODE_LINK);
            down = node_child(b, 1);
        }
        uint32_t count = 1;
        uint32_t last = position;
        while (b->right_link != 0) {
            if (++steps > limit) return set_error(E_BAD_DELETED_NODE_LINK);
            last = b->right_link;
            b = node_get_linked(gs, last, index);
            if (!b) return current_error();
            if (node_is_deleted(b) || (b->is_leaf == 1) != is_leaf || (!is_leaf && b->key_count == 0))
                return set_error(E_BAD_DELETED_NODE_LINK);
            ++count;
        }
        if (is_leaf) {
            ld->load_depth = int16_t(depth);
            *rightmost_leaf = last;
            *leaves = count;
            return E_OK;
        }
        if (depth >= INDEX_MAX_DEPTH) internal_error_stop(STOP_LOAD_DEPTH);
        ++depth;
        ld->load_path[depth] = last;
        ld->level_counts[depth] = count;
        if (down == 0 || ++steps > limit) return set_error(E_BAD_DELETED_NODE_LINK);
        position = down;
    }
}

// The checks every mode makes of the index.
int check_index(const file_control_block* index) {
    const file_control_block* host = fcb_host(const_cast<file_control_block*>(index));
    if ((index->hdr.file_mode | host->hdr.file_mode) & (FM_SHARED | FM_READ_ONLY)) return E_NEEDS_EXCLUSIVE;
    if (host->hdr.file_type != FILE_TYPE_INDEX) return E_WRONG_FILE_TYPE;
    if (!index_header_valid(&index->hdr)) return E_UNKNOWN_FILE_TYPE;
    return E_OK;
}

// LOAD_FIRST: finds where the keys go (a new tree, or behind the rightmost
// leaf) and appends the first.
int load_first(global_state* gs, file_control_block* index, const uint8_t* key, uint32_t recbyt) {
    index_state* ld = index_state_of(gs);
    const int k = index->hdr.key_length;
    if (ld->load_keyno != -1) return E_LOAD_BAD_KEY_NUMBER;
    file_control_block* host = fcb_host(index);

    // The index's last key, if it has one (the traversal position tells:
    // a key stored with record position 0 is a key too).
    uint8_t last[KEY_MAX];
    set_error(E_OK);
    index_last(gs, index, last);
    if (current_error() != E_OK) return current_error();
    const bool empty = index_file_of(index)->current_node == 0;

    load_clear(ld);
    uint32_t start = 0;
    uint32_t leaves = 1;
    if (!empty) {
        if (compare_keys(key, last, k) <= 0) return E_LOAD_OUT_OF_ORDER;
        int rc = walk_right_edge(gs, index, &start, &leaves);
        if (rc != E_OK) return rc;
        // An empty rightmost leaf covers only keys above its left
        // neighbour's high key, which deletions can leave above the last key.
        node_buffer* b = node_get_linked(gs, start, index);
        if (!b) return current_error();
        if (b->key_count == 0 && b->left_link != 0) {
            node_buffer* l = node_get_linked(gs, b->left_link, index);
            if (!l) return current_error();
            if (!node_is_deleted(l) && compare_keys(key, node_high_key(l), k) <= 0) return E_LOAD_OUT_OF_ORDER;
        }
        std::memcpy(ld->load_last_key, last, size_t(k));
    }
    int rc = files_first_change(host);
    if (rc != E_OK) return rc;

    const uint32_t old_first_leaf = index->hdr.first_leaf;
    if (empty) {
        ld->load_depth = 0;
        ld->reuse_next = old_first_leaf;
        index->hdr.first_leaf = 0;
        node_buffer* b = supply(gs, index, true, 0, nullptr);
        if (!b) {
            index->hdr.first_leaf = old_first_leaf;
            ld->reuse_next = 0;
            return current_error();
        }
        set_up_leaf(b, 0);
        start = b->position;
        index->hdr.first_leaf = start;
        ld->load_buffer = b;
    }
    ld->level_start = start;
    ld->level_current = start;
    ld->level_previous = 0;
    ld->level_nodes = leaves;
    ld->load_keyno = index->file_number;
    index_file_of(index)->append_leaf = 0;
    index_file_of(index)->append_buffer = nullptr;

    deferred_error d;
    rc = append(gs, index, key, recbyt, &d);
    if (rc != E_OK) {
        // The key is not in: no load begins (only an append behind a full
        // rightmost leaf can fail, before it changed anything).
        load_clear(ld);
        if (empty) index->hdr.first_leaf = old_first_leaf;
        return rc;
    }
    index->hdr.entry_count++;
    if (empty) {
        // An emptied tree (one whose root remains) holds no key: the nodes
        // the load does not reuse go to the deleted-node list once the new
        // root is on disk. An index that never reuses nodes keeps them.
        if (index->hdr.node_reuse_off != 1) ld->old_root = index->hdr.root_node;
        // The new chain's first leaf is on disk before its nodes are.
        d.note(files_write_header(index));
        if (index->hdr.member_number == 0) d.note(files_write_allocation(index));
    } else {
        d.note(count_changed(index));
    }
    return d.rc;
}

int load_next(global_state* gs, file_control_block* index, const uint8_t* key, uint32_t recbyt) {
    index_state* ld = index_state_of(gs);
    if (ld->load_keyno != index->file_number || ld->load_finishing) return E_LOAD_BAD_KEY_NUMBER;
    if (compare_keys(key, ld->load_last_key, index->hdr.key_length) <= 0) return E_LOAD_OUT_OF_ORDER;
    int rc = files_first_change(fcb_host(index));
    if (rc != E_OK) return rc;
    deferred_error d;
    rc = append(gs, index, key, recbyt, &d);
    if (rc != E_OK) return rc;
    index->hdr.entry_count++;
    d.note(count_changed(index));
    return d.rc;
}

// Starts the level above the one just built (level_start .. its
// level_nodes nodes): in append mode the existing level's rightmost node,
// with its last element (the old rightmost child) taken out; otherwise a
// new interior node. load_child then names the first node to enter.
int start_level(global_state* gs, file_control_block* index, deferred_error* d) {
    index_state* ld = index_state_of(gs);
    const uint32_t children = ld->level_start;
    if (ld->load_depth > 0) {
        const uint32_t position = ld->load_path[ld->load_depth];
        node_buffer* b = node_get_linked(gs, position, index);
        if (!b) return current_error();
        if (node_is_deleted(b) || b->is_leaf || b->right_link != 0 || b->key_count == 0)
            internal_error_stop(STOP_LOAD_EDGE_LINK);
        node_key(b, b->key_count);
        node_remove(b);
        if (b->key_count > 0) key_move(ld->load_last_key, node_key(b, b->key_count), index->hdr.key_length);
        d->note(node_put(gs, b, true));
        ld->level_nodes = ld->level_counts[ld->load_depth];
        ld->load_depth = int16_t(ld->load_depth - 1);
        ld->level_start = position;
        ld->load_buffer = b;
    } else {
        node_buffer* b = node_new(gs, index, false, nullptr);
        if (!b) return current_error();
        d->note(node_put(gs, b, true));
        ld->level_nodes = 1;
        ld->level_start = b->position;
        ld->load_buffer = b;
    }
    ld->level_current = ld->level_start;
    ld->level_previous = 0;
    ld->load_child = children;
    return E_OK;
}

int load_finish(global_state* gs, file_control_block* index) {
    index_state* ld = index_state_of(gs);
    const int k = index->hdr.key_length;
    int rc = files_first_change(fcb_host(index));
    if (rc != E_OK) return rc;
    deferred_error d;
    if (!ld->load_finishing) {
        node_buffer* b = current_node(gs, index);
        if (!b) return current_error();
        std::memset(node_high_key(b), 0xFF, size_t(k));
        d.note(node_put(gs, b, true));
        ld->load_finishing = 1;
        ld->load_child = 0;
        // The levels above take no old leaf: reuse_next names the first
        // one left over, given back at the end.
        ld->reuse_left = ld->level_current;
        if (ld->old_root == 0) ld->reuse_next = 0;
    }
    uint32_t steps = 0;
    for (;;) {
        if (ld->load_child == 0) {
            if (ld->level_nodes == 1) break;
            rc = start_level(gs, index, &d);
            if (rc != E_OK) return rc;
        }
        while (ld->load_child != 0) {
            node_buffer* c = node_get_linked(gs, ld->load_child, index);
            if (!c) return current_error();
            ENSURE(!node_is_deleted(c));
            uint8_t high[KEY_MAX];
            key_move(high, c->is_leaf ? node_high_key(c) : node_key(c, c->key_count), k);
            const uint32_t position = c->position;
            const uint32_t next = c->right_link;
            rc = append(gs, index, high, position, &d);
            if (rc != E_OK) return rc;
            ld->load_child = next;
            count_link_step(&steps, index);
        }
    }
    // The load ends once the header names the new root on disk; a retry
    // after a failed write writes it again.
    index->hdr.root_node = ld->level_start;
    rc = files_write_header(index);
    if (rc != E_OK) return rc;
    if (ld->old_root != 0) {
        release_old_interior(gs, index, ld->old_root, &d);
        release_old_leaves(gs, index, &d);
    }
    load_clear(ld);
    index_file_of(index)->append_leaf = 0;
    index_file_of(index)->append_buffer = nullptr;
    return d.rc;
}

}  // namespace

int load_key(global_state* gs, file_control_block* index, const uint8_t* target, uint32_t recbyt, int mode) {
    // A further key of the active load: the index passed the checks when
    // the load began, and an open file keeps its mode and geometry.
    if (mode == LOAD_NEXT && target && load_active(gs, index)) {
        uint8_t key[KEY_MAX];
        index_tree_key(index, target, recbyt, key);
        return set_error(load_next(gs, index, key, recbyt));
    }
    set_error(E_OK);
    int rc = check_index(index);
    if (rc != E_OK) return set_error(rc);
    if (mode == LOAD_FINISH) {
        if (!load_active(gs, index)) return set_error(E_LOAD_BAD_KEY_NUMBER);
        return set_error(load_finish(gs, index));
    }
    if (mode != LOAD_FIRST && mode != LOAD_NEXT) return set_error(E_BAD_MODE);
    if (!target) return set_error(E_NULL_TARGET);
    uint8_t key[KEY_MAX];
    index_tree_key(index, target, recbyt, key);
    return set_error(mode == LOAD_FIRST ? load_first(gs, index, key, recbyt) : load_next(gs, index, key, recbyt));
}

int load_end(global_state* gs, file_control_block* index) {
    if (!load_active(gs, index)) return E_OK;
    int rc = load_finish(gs, index);
    if (rc != E_OK) load_clear(index_state_of(gs));
    return rc;
}

int load_keys(global_state* gs, file_control_block* index, int (*next)(void* context, uint8_t* key, uint32_t* recbyt),
              void* context, uint32_t* skipped) {
    *skipped = 0;
    uint8_t key[KEY_MAX];
    int rc = E_OK;
    for (;;) {
        uint32_t recbyt = 0;
        int got = next(context, key, &recbyt);
        if (got == 1) break;
        if (got != 0) {
            rc = got;
            break;
        }
        rc = load_key(gs, index, key, recbyt, load_active(gs, index) ? LOAD_NEXT : LOAD_FIRST);
        if (rc == E_LOAD_OUT_OF_ORDER) {
            ++*skipped;
            rc = E_OK;
            set_error(E_OK);
        }
        if (rc != E_OK) break;
    }
    if (rc != E_OK) {
        load_end(gs, index);
        return set_error(rc);
    }
    return set_error(load_end(gs, index));
}

int load_finish_at_close(global_state* gs, int first, int last) {
    const int f = index_state_of(gs)->load_keyno;
    if (f < first || f > last || f < 0 || f >= gs->max_files) return E_OK;
    return load_finish(gs, gs->fcb_table[f]);
}

void load_forget(global_state* gs, int file_number) {
    index_state* ld = index_state_of(gs);
    if (ld->load_keyno == file_number && file_number >= 0) load_clear(ld);
}

extern "C" int16_t LOADKEY(int16_t keyno, const void* target, uint32_t recbyt, int16_t mode) {
    file_control_block* fcb = nullptr;
    if (fcb_lookup(keyno, &fcb) != E_OK) return int16_t(current_error());
    return int16_t(load_key(state_current(), fcb, static_cast<const uint8_t*>(target), recbyt, mode));
}

// search.cpp: tree search, first/last, next/previous with the remembered
// position, and the exported key-search calls.
#include "engine/index/search.h"

#include "engine/core/errors.h"
#include "engine/core/files.h"
#include "engine/core/le.h"
#include "engine/core/page_cache.h"
#include "engine/index/index_state.h"
#include "engine/index/node.h"
#include "engine/index/node_pool.h"

#include <cstring>

namespace {

// Counts restarts caused by deleted nodes met on the way: a root that is
// itself a deleted node (a damaged file) must not loop for ever.
inline void count_restart(int* restarts) {
    if (++*restarts > INDEX_RESTART_LIMIT) internal_error_stop(STOP_RESTARTS);
}

// Moves along leaf links: to the right neighbour (`right`) or the left one.
// Returns 0 with *b the neighbour, 1 at the end of the chain, INDEX_RESTART
// on a deleted node, or an error of node_get.
int leaf_step(global_state* gs, file_control_block* index, bool right, node_buffer** b) {
    uint32_t next = right ? (*b)->right_link : (*b)->left_link;
    if (next == 0) return 1;
    node_buffer* nb = node_get_linked(gs, next, index);
    if (!nb) return current_error();
    index_state_of(gs)->visit_node = next;
    if (node_is_deleted(nb)) return INDEX_RESTART;
    *b = nb;
    return E_OK;
}

// A null key buffer from the caller: 80, nothing found.
inline uint32_t null_buffer() {
    set_error(E_NULL_TARGET);
    return 0;
}

// From element *i of leaf *b, moves along the leaf chain while *i lies
// outside the leaf: to the right, to element 1 of the next leaf that has
// elements; to the left, to the last element of the previous one. *i is
// NODE_NOT_HERE when the chain ends. Returns 0, INDEX_RESTART or an error.
int walk_to_element(global_state* gs, file_control_block* index, bool right, node_buffer** b, int* i,
                    uint32_t* moves) {
    while (right ? (*b)->key_count < *i : *i <= 0) {
        int s = leaf_step(gs, index, right, b);
        if (s == 1) {
            *i = NODE_NOT_HERE;
            return E_OK;
        }
        if (s != E_OK) return s;
        count_link_step(moves, index);
        if (!right) node_form_ensure(gs, *b);  // its last element is reached through the form
        *i = right ? 1 : (*b)->key_count;
    }
    return E_OK;
}

inline void copy_key(uint8_t* out, const uint8_t* key, int length) {
    if (out) key_move(out, key, length);
}

// Makes the key just found, element `element` of the leaf at `node` held in
// buffer b (null when not known), the traversal position.
inline void take_position(file_control_block* index, uint32_t node, node_buffer* b, int element, const uint8_t* key) {
    index_file_of(index)->current_node = node;
    index_file_of(index)->current_index = int16_t(element);
    index_file_of(index)->current_buffer = b;
    if (index->traversal_key && key != index->traversal_key) {
        key_move(index->traversal_key, key, index->hdr.key_length);
    }
}

}  // namespace

int tree_descend(global_state* gs, file_control_block* index, const uint8_t* target, const descent_stops* stops,
                 node_buffer** leaf, bool* moved_right) {
    *moved_right = false;
    index_state_of(gs)->path_depth = 0;
    uint32_t position = index->hdr.root_node;
    if (position == 0) return 1;
    uint32_t moves = 0;
    uint32_t expected = 0;
    for (;;) {
        index_state_of(gs)->visit_node = position;
        node_buffer* b = node_get_linked(gs, position, index);
        if (!b) return current_error();
        if (b->is_leaf && !node_is_deleted(b)) {
            *leaf = b;
            if (index_state_of(gs)->path_depth > 0 && position != expected) *moved_right = true;
            return E_OK;
        }
        node_form_ensure(gs, b);
        int r = node_search(gs, b, target, SEARCH_LOCATE);
        if (r == NODE_IS_DELETED) return INDEX_RESTART;
        if (r == NODE_GO_RIGHT) {
            position = b->right_link;
            if (position == 0) internal_error_stop(STOP_DESCENT_CHILD);
            count_link_step(&moves, index);
            if (index_state_of(gs)->path_depth > 0) *moved_right = true;
            continue;
        }
        if (r == NODE_NOT_HERE) internal_error_stop(stops->missing);
        if (index_state_of(gs)->path_depth >= INDEX_MAX_DEPTH) internal_error_stop(STOP_TREE_DEPTH);
        int d = index_state_of(gs)->path_depth + 1;
        index_state_of(gs)->path_depth = int16_t(d);
        index_state_of(gs)->path_node[d] = position;
        index_state_of(gs)->path_index[d] = int16_t(r);
        index_state_of(gs)->path_key_count[d] = int16_t(b->key_count);
        index_state_of(gs)->path_nearly_full[d] = b->key_length + b->bytes_used > b->fixed_slot ? 1 : 0;
        position = node_child(b, r);
        if (position == 0) internal_error_stop(stops->zero_child);
        expected = position;
    }
}

bool tree_resident_place(global_state* gs, file_control_block* index, const uint8_t* target, tree_place* place) {
    index_state* work = index_state_of(gs);
    const int16_t saved[4] = {work->search_index, work->search_compare, work->search_prev_compare,
                              work->search_prev_pad};
    const uint32_t limit = index_node_limit(index);
    uint32_t position = index->hdr.root_node;
    bool found = false;
    for (uint32_t steps = 0; position != 0 && steps <= limit; ++steps) {
        const node_buffer* held = node_pool_find(gs, index, position);
        if (!held || node_is_deleted(held)) break;
        // A copy is searched, so that the buffer keeps its current element.
        node_buffer copy = *held;
        int r = node_search(gs, &copy, target, SEARCH_LOCATE);
        if (r == NODE_GO_RIGHT) {
            position = copy.right_link;
        } else if (copy.is_leaf) {
            *place = tree_place{position, work->search_index, work->search_compare};
            found = true;
            break;
        } else if (r >= 1) {
            position = node_child(&copy, r);
        } else {
            break;
        }
    }
    work->search_index = saved[0];
    work->search_compare = saved[1];
    work->search_prev_compare = saved[2];
    work->search_prev_pad = saved[3];
    return found;
}

void tree_check_place_hint(global_state* gs, file_control_block* index, const uint8_t* target, uint32_t leaf,
                           int element, int compare) {
    tree_place p{};
    if (!tree_resident_place(gs, index, target, &p)) return;
    if (p.leaf != leaf || p.element != element || p.compare != compare) internal_error_stop(STOP_HINT_LEAF);
}

uint32_t tree_search(global_state* gs, file_control_block* index, const uint8_t* target, int kind, uint8_t* out) {
    index_state* work = index_state_of(gs);
    work->visit_node = 0;
    work->found_leaf = 0;
    work->found_buffer = nullptr;
    int k = index->hdr.key_length;
    int restarts = 0;
    for (;; count_restart(&restarts)) {
        node_buffer* b = nullptr;
        static const descent_stops stops = {STOP_DESCENT_MISSING, STOP_DESCENT_CHILD};
        bool moved_right = false;
        int rc = tree_descend(gs, index, target, &stops, &b, &moved_right);
        if (rc == 1) {
            work->search_index = 0;
            return 0;
        }
        if (rc == INDEX_RESTART) continue;
        if (rc != E_OK) return 0;

        int mode = (kind == FIND_GREATER_EQUAL || kind == FIND_GREATER) ? SEARCH_SCAN : SEARCH_EXACT;
        int i = 0;
        uint32_t moves = 0;
        bool restart = false;
        for (;;) {
            node_form_ensure(gs, b);
            i = node_search(gs, b, target, mode);
            if (i == NODE_IS_DELETED) {
                restart = true;
                break;
            }
            if (i != NODE_GO_RIGHT) break;
            if (b->right_link == 0) internal_error_stop(STOP_DESCENT_CHILD);
            count_link_step(&moves, index);
            work->visit_node = b->right_link;
            b = node_get_linked(gs, b->right_link, index);
            if (!b) return 0;
        }
        if (restart) continue;

        bool moved = false;
        bool right = kind == FIND_GREATER;
        if (right && i != NODE_NOT_HERE && work->search_compare == 0) {
            i = i + 1;
            moved = true;
        } else if (kind == FIND_LESS || (kind == FIND_LESS_EQUAL && i == NODE_NOT_HERE)) {
            i = work->search_index - 1;
            moved = true;
        }
        if (moved) {
            rc = walk_to_element(gs, index, right, &b, &i, &moves);
            if (rc == INDEX_RESTART) continue;
            if (rc != E_OK) return 0;
        }

        work->found_leaf = work->visit_node;
        if (moved) work->search_index = int16_t(i);
        if (i == NODE_NOT_HERE) return 0;
        work->found_buffer = b;
        copy_key(out, node_key(b, i), k);
        return node_record(b, i);
    }
}

uint32_t index_find(global_state* gs, file_control_block* index, const uint8_t* target, int kind, uint8_t* out) {
    index_state* work = index_state_of(gs);
    if (!target || (kind != FIND_EQUAL && !out)) {
        set_error(E_NULL_TARGET);
        if (kind == FIND_EQUAL) {
            index_file_of(index)->current_node = 0;
            index_file_of(index)->current_index = 0;
        }
        return 0;
    }
    if (kind == FIND_EQUAL) {
        uint32_t found = tree_search(gs, index, target, FIND_EQUAL, nullptr);
        if (found != 0 && index->traversal_key) {
            std::memmove(index->traversal_key, target, index->hdr.key_length);
        }
        index_file_of(index)->current_index = work->search_index;
        index_file_of(index)->current_node = work->found_leaf;
        index_file_of(index)->current_buffer = work->found_buffer;
        return found;
    }
    uint32_t found = tree_search(gs, index, target, kind, out);
    if (found != 0) take_position(index, work->found_leaf, work->found_buffer, work->search_index, out);
    return found;
}

namespace {

// FRSKEY (last = false) and LSTKEY (last = true): down the first (last)
// children to the leftmost (rightmost) leaf, then along the leaf chain past
// empty leaves. LSTKEY first moves to the rightmost node of every level.
uint32_t edge_key(global_state* gs, file_control_block* index, uint8_t* out, bool last) {
    if (!out) return null_buffer();
    int restarts = 0;
    for (;; count_restart(&restarts)) {
        uint32_t position = index->hdr.root_node;
        node_buffer* b = nullptr;
        int depth = 0;
        uint32_t moves = 0;
        bool restart = false;
        while (position != 0) {
            b = node_get_linked(gs, position, index);
            if (!b) return 0;
            if (node_is_deleted(b)) {
                restart = true;
                break;
            }
            if (last && b->right_link != 0) {
                count_link_step(&moves, index);
                position = b->right_link;
                continue;
            }
            if (b->is_leaf) break;
            if (last) node_form_ensure(gs, b);  // its last element is reached through the form
            position = node_child(b, last ? b->key_count : 1);
            if (position == 0) internal_error_stop(last ? STOP_LAST_CHILD : STOP_FIRST_CHILD);
            if (++depth > INDEX_MAX_DEPTH) internal_error_stop(STOP_TREE_DEPTH);
        }
        while (!restart && position != 0 && b->key_count == 0) {
            position = last ? b->left_link : b->right_link;
            if (position == 0) break;
            count_link_step(&moves, index);
            b = node_get_linked(gs, position, index);
            if (!b) return 0;
            restart = node_is_deleted(b);
        }
        if (restart) continue;
        if (position == 0) {
            index_file_of(index)->current_node = 0;
            index_file_of(index)->current_index = 0;
            return 0;
        }
        int i = last ? b->key_count : 1;
        copy_key(out, node_key(b, i), index->hdr.key_length);
        take_position(index, position, b, i, out);
        return node_record(b, i);
    }
}

}  // namespace

uint32_t index_first(global_state* gs, file_control_block* index, uint8_t* out) {
    return edge_key(gs, index, out, false);
}

uint32_t index_last(global_state* gs, file_control_block* index, uint8_t* out) {
    return edge_key(gs, index, out, true);
}

namespace {

// The buffer that holds the current node, when the buffer the position was
// taken in still holds it for this index (node_pool_holds). Else null.
inline node_buffer* position_buffer(global_state* gs, const file_control_block* index) {
    node_buffer* b = index_file_of(index)->current_buffer;
    return node_pool_holds(gs, b, index, index_file_of(index)->current_node) ? b : nullptr;
}

// Finds the current node (in the buffer the position was taken in, else
// through the pool) and checks that the position still holds
// traversal_key. Returns the node, or null: with *stale set when the
// position no longer describes the tree, else with an error left.
node_buffer* validate_position(global_state* gs, file_control_block* index, bool* stale) {
    *stale = false;
    node_buffer* b = position_buffer(gs, index);
    const bool hinted = b != nullptr;
    if (!b) {
        b = node_get(gs, NODE_FOR_DESCENT, index_file_of(index)->current_node, index);
        if (!b) {
            if (current_error() == E_NODE_NOT_OF_INDEX) {
                set_error(E_OK);
                *stale = true;
            }
            return nullptr;
        }
        index_file_of(index)->current_buffer = b;
    }
    int i = index_file_of(index)->current_index;
    if (node_is_deleted(b) || !b->is_leaf || i < 1 || i > b->key_count ||
        compare_keys(index->traversal_key, node_key(b, i), index->hdr.key_length) != 0) {
        *stale = true;
        return nullptr;
    }
    if constexpr (CHECK_HINTS) {
        if (hinted) tree_check_place_hint(gs, index, index->traversal_key, b->position, i, 0);
    }
    return b;
}

}  // namespace

namespace {

// Bytes ahead of the current element that a scan fetches in advance.
enum : int { SCAN_PREFETCH = 256 };

// Fetches the first (forward) or last SCAN_PREFETCH bytes of a leaf's
// elements that a scan has just moved to.
inline void prefetch_keys(const node_buffer* b, bool forward) {
    int from = forward || b->bytes_used <= SCAN_PREFETCH ? 0 : b->bytes_used - SCAN_PREFETCH;
    for (int at = from; at < b->bytes_used && at <= from + SCAN_PREFETCH; at += 64) __builtin_prefetch(b->keys + at);
}

// A scan reads the key area in order: the bytes SCAN_PREFETCH on from the
// element at `offset`, in the scan's direction, are fetched while the
// current call returns.
inline void prefetch_ahead(const node_buffer* b, int offset, bool forward) {
    int at = offset + (forward ? SCAN_PREFETCH : -SCAN_PREFETCH);
    if (at >= 0 && at < b->bytes_used) __builtin_prefetch(b->keys + at);
}

// The step of NXTKEY (forward) or PRVKEY that stays inside the current
// leaf, taken when the buffer of the position still holds the leaf, the
// position's element still holds traversal_key and the neighbouring element
// lies in the same leaf: the key goes to out and traversal_key, the
// position moves to it, and its record position goes to *record. False,
// with nothing changed, in every other case (step_key decides those).
// Uncompressed elements are read at their fixed offsets in place.
inline bool step_in_leaf(global_state* gs, file_control_block* index, uint8_t* out, bool forward, uint32_t* record) {
    node_buffer* b = position_buffer(gs, index);
    if (!b || node_is_deleted(b) || !b->is_leaf) return false;
    int n = b->key_count;
    int i = index_file_of(index)->current_index;
    int j = forward ? i + 1 : i - 1;
    if (i < 1 || i > n || j < 1 || j > n) return false;
    int k = index->hdr.key_length;
    const uint8_t* key = nullptr;
    const uint8_t* element = nullptr;  // element j, where its pointer word lies
    if (b->compression == 0) {
        int pointer = node_has_pointer(b) ? 4 : 0;
        int len = pointer + k;
        if (n * len > b->bytes_used) return false;
        element = b->keys + (i - 1) * len;
        if (compare_keys(index->traversal_key, element + pointer, k) != 0) return false;
        element += forward ? len : -len;
        key = element + pointer;
    } else {
        if (compare_keys(index->traversal_key, node_key(b, i), k) != 0) return false;
        key = node_key(b, j);
        element = b->keys + b->cur_offset;  // j is now the current element
    }
    if constexpr (CHECK_HINTS) tree_check_place_hint(gs, index, index->traversal_key, b->position, i, 0);
    *record = node_has_pointer(b) ? get_u32(element) : get_be32(key + b->key_part);
    key_move(out, key, k);
    key_move(index->traversal_key, key, k);
    prefetch_ahead(b, int(element - b->keys), forward);
    index_file_of(index)->current_index = int16_t(j);
    return true;
}

// NXTKEY (forward) and PRVKEY: from a valid position, the neighbouring
// element, or the first (last) element of the next non-empty leaf to the
// right (left). Past the end the position stays on the last (first) key. A
// stale position continues with GTKEY (LTKEY) from traversal_key.
uint32_t step_key(global_state* gs, file_control_block* index, uint8_t* out, bool forward) {
    if (!out) return null_buffer();
    if (index_file_of(index)->current_node == 0 || !index->traversal_key) return 0;
    uint32_t record = 0;
    if (step_in_leaf(gs, index, out, forward, &record)) return record;
    int k = index->hdr.key_length;
    uint32_t moves = 0;
    for (;;) {
        bool stale = false;
        node_buffer* b = validate_position(gs, index, &stale);
        if (stale) return index_find(gs, index, index->traversal_key, forward ? FIND_GREATER : FIND_LESS, out);
        if (!b) return 0;
        for (;;) {
            int i = index_file_of(index)->current_index + (forward ? 1 : -1);
            if (i >= 1 && i <= b->key_count) {
                copy_key(out, node_key(b, i), k);
                take_position(index, index_file_of(index)->current_node, b, i, out);
                return node_record(b, i);
            }
            uint32_t here = index_file_of(index)->current_node;
            int here_index = forward ? b->key_count : 1;
            index_file_of(index)->current_node = forward ? b->right_link : b->left_link;
            index_file_of(index)->current_index = 0;
            if (index_file_of(index)->current_node == 0) {
                index_file_of(index)->current_node = here;
                index_file_of(index)->current_index = int16_t(here_index);
                return 0;
            }
            count_link_step(&moves, index);
            b = node_get_linked(gs, index_file_of(index)->current_node, index);
            if (!b) return 0;
            if (node_is_deleted(b)) break;  // validate again: the position is stale
            prefetch_keys(b, forward);
            if (!forward) {
                // Steps back reach each element through the form.
                node_form_ensure(gs, b);
                if (b->right_link != here) {
                    set_error(E_PREDECESSOR_RETRIES);
                    return 0;
                }
                index_file_of(index)->current_index = int16_t(b->key_count + 1);
            }
        }
    }
}

}  // namespace

uint32_t index_next(global_state* gs, file_control_block* index, uint8_t* out) {
    return step_key(gs, index, out, true);
}

uint32_t index_previous(global_state* gs, file_control_block* index, uint8_t* out) {
    return step_key(gs, index, out, false);
}

namespace {

// Whether `key` does not begin with the prefix_length bytes of prefix (the
// first byte decides most).
inline bool outside_prefix(const uint8_t* key, const uint8_t* prefix, int prefix_length) {
    return prefix_length &&
           (key[0] != prefix[0] || (prefix_length > 1 && compare_keys(key + 1, prefix + 1, prefix_length - 1) != 0));
}

// The steps of index_next_run that stay inside the current leaf, taken as
// step_in_leaf takes one: while the buffer of the position holds the leaf and
// the position's element holds traversal_key, elements after it go to keys
// and records, at most `max`, until one is met outside the prefix (*ended).
// Returns the number taken (0 when the position does not allow a step in
// the leaf, with nothing changed).
int run_in_leaf(global_state* gs, file_control_block* index, const uint8_t* prefix, int prefix_length, int max,
                uint8_t* keys, uint32_t* records, bool* ended) {
    if (!index->traversal_key) return 0;
    node_buffer* b = position_buffer(gs, index);
    if (!b || node_is_deleted(b) || !b->is_leaf) return 0;
    const int n = b->key_count;
    const int i = index_file_of(index)->current_index;
    if (i < 1 || i >= n) return 0;
    const int k = index->hdr.key_length;
    const int pointer = node_has_pointer(b) ? 4 : 0;
    const int len = pointer + k;
    const bool fixed = b->compression == 0;
    if (fixed) {
        if (n * len > b->bytes_used || compare_keys(index->traversal_key, b->keys + (i - 1) * len + pointer, k) != 0)
            return 0;
    } else if (compare_keys(index->traversal_key, node_key(b, i), k) != 0) {
        return 0;
    }
    if constexpr (CHECK_HINTS) tree_check_place_hint(gs, index, index->traversal_key, b->position, i, 0);
    const int last = i + max < n ? i + max : n;
    int j = i + 1;
    const uint8_t* element = nullptr;
    const uint8_t* taken_key = nullptr;  // the last key taken
    for (; j <= last; ++j) {
        // Uncompressed elements are read at their fixed offsets in place;
        // a compressed one becomes the node's current element.
        const uint8_t* key = fixed ? b->keys + (j - 1) * len + pointer : node_key(b, j);
        element = fixed ? key - pointer : b->keys + b->cur_offset;
        if (outside_prefix(key, prefix, prefix_length)) {
            key_move(index->traversal_key, key, k);
            index_file_of(index)->current_index = int16_t(j);
            *ended = true;
            return j - i - 1;
        }
        const int t = j - i - 1;
        records[t] = pointer ? get_u32(element) : get_be32(key + b->key_part);
        if (keys) key_move(keys + size_t(t) * size_t(k), key, k);
        taken_key = key;
    }
    const int taken = j - i - 1;
    // (A compressed node's decoded key stays until its next node_key.)
    key_move(index->traversal_key, taken_key, k);
    index_file_of(index)->current_index = int16_t(i + taken);
    prefetch_ahead(b, int(element - b->keys), true);
    return taken;
}

}  // namespace

int index_next_run(global_state* gs, file_control_block* index, const uint8_t* prefix, int prefix_length, int max,
                   uint8_t* keys, uint32_t* records, bool* ended) {
    *ended = false;
    const size_t k = index->hdr.key_length;
    uint8_t own[KEY_MAX + 4];  // where a step puts its key when no keys are wanted
    int taken = 0;
    while (taken < max) {
        taken += run_in_leaf(gs, index, prefix, prefix_length, max - taken, keys ? keys + size_t(taken) * k : nullptr,
                             records + taken, ended);
        if (*ended || taken == max) break;
        // Into the next leaf (or past a position gone stale): one step.
        uint8_t* key = keys ? keys + size_t(taken) * k : own;
        const uint32_t p = step_key(gs, index, key, true);
        if (!p || outside_prefix(key, prefix, prefix_length)) {
            *ended = true;
            break;
        }
        records[taken++] = p;
    }
    return taken;
}

// ---- exported calls -------------------------------------------------------------

namespace {

// The block of a key search: an index, or a variable-length data file,
// whose block also serves its free-space index. A fixed-length data file
// has no keys: 48.
file_control_block* lookup(int keyno) {
    file_control_block* fcb = nullptr;
    if (fcb_lookup(keyno, &fcb)) return nullptr;
    if (fcb->hdr.file_type == FILE_TYPE_FIXED) {
        set_error(E_WRONG_FILE_TYPE);
        return nullptr;
    }
    return fcb;
}

// The search calls: lookup, then the search of `kind`.
uint32_t exported_find(int keyno, const void* target, void* idxval, int kind) {
    file_control_block* fcb = lookup(keyno);
    if (!fcb) return 0;
    return index_find(state_current(), fcb, static_cast<const uint8_t*>(target), kind, static_cast<uint8_t*>(idxval));
}

// The first/last/next/previous calls: lookup, then `walk`.
uint32_t exported_walk(int keyno, void* idxval, uint32_t (*walk)(global_state*, file_control_block*, uint8_t*)) {
    file_control_block* fcb = lookup(keyno);
    if (!fcb) return 0;
    return walk(state_current(), fcb, static_cast<uint8_t*>(idxval));
}

}  // namespace

extern "C" uint32_t EQLKEY(int16_t keyno, const void* target) { return exported_find(keyno, target, nullptr, FIND_EQUAL); }
extern "C" uint32_t GTEKEY(int16_t keyno, const void* target, void* idxval) {
    return exported_find(keyno, target, idxval, FIND_GREATER_EQUAL);
}
extern "C" uint32_t GTKEY(int16_t keyno, const void* target, void* idxval) {
    return exported_find(keyno, target, idxval, FIND_GREATER);
}
extern "C" uint32_t LTKEY(int16_t keyno, const void* target, void* idxval) {
    return exported_find(keyno, target, idxval, FIND_LESS);
}
extern "C" uint32_t LTEKEY(int16_t keyno, const void* target, void* idxval) {
    return exported_find(keyno, target, idxval, FIND_LESS_EQUAL);
}
extern "C" uint32_t FRSKEY(int16_t keyno, void* idxval) { return exported_walk(keyno, idxval, index_first); }
extern "C" uint32_t LSTKEY(int16_t keyno, void* idxval) { return exported_walk(keyno, idxval, index_last); }
extern "C" uint32_t NXTKEY(int16_t keyno, void* idxval) { return exported_walk(keyno, idxval, index_next); }
extern "C" uint32_t PRVKEY(int16_t keyno, void* idxval) { return exported_walk(keyno, idxval, index_previous); }

extern "C" void* GETCURKL(int16_t keyno, void* buffer) {
    file_control_block* fcb = lookup(keyno);
    if (!fcb) return nullptr;
    if (fcb->hdr.file_type != FILE_TYPE_INDEX) {
        set_error(E_WRONG_FILE_TYPE);
        return nullptr;
    }
    if (!buffer) {
        set_error(E_NULL_TARGET);
        return nullptr;
    }
    if (index_file_of(fcb)->current_node != 0 && fcb->traversal_key) {
        std::memmove(buffer, fcb->traversal_key, fcb->hdr.key_length);
    } else {
        std::memset(buffer, 0, fcb->hdr.key_length);
    }
    return buffer;
}

uint32_t step_from_saved_key(int keyno, uint8_t* idxval, int direction) {
    file_control_block* fcb = lookup(keyno);
    if (!fcb) return 0;
    if (fcb->current_key && fcb->traversal_key) {
        std::memmove(fcb->traversal_key, fcb->current_key, fcb->hdr.key_length);
    }
    if (direction == 1) return index_next(state_current(), fcb, idxval);
    return index_previous(state_current(), fcb, idxval);
}

// ---- the flat key dump --------------------------------------------------------------

int32_t index_dump_keys(global_state* gs, file_control_block* index, file_control_block* out) {
    int k = index->hdr.key_length;
    int c = index->hdr.duplicates == 1 ? k - 4 : k;
    uint8_t key[KEY_MAX];
    uint8_t record[KEY_MAX + 4];
    int32_t count = 0;
    uint32_t offset = 0;
    for (uint32_t pos = index_first(gs, index, key); pos != 0; pos = index_next(gs, index, key)) {
        std::memcpy(record, key, size_t(c));
        put_u32(record + c, pos);
        if (io_transfer(IO_DIRECT_WRITE, out, offset, record, uint32_t(c + 4), nullptr) != E_OK) return 0;
        offset += uint32_t(c + 4);
        ++count;
    }
    return current_error() == E_OK ? count : 0;
}

// delete.cpp: DELCHK, DELBLD: leaf removal, unlinking emptied leaves,
// parent maintenance and high-key propagation.
#include "engine/index/delete.h"

#include "engine/core/errors.h"
#include "engine/core/files.h"
#include "engine/core/header.h"
#include "engine/core/page_cache.h"
#include "engine/index/index_state.h"
#include "engine/index/load.h"
#include "engine/index/insert.h"
#include "engine/index/node.h"
#include "engine/index/node_pool.h"
#include "engine/index/search.h"

#include <cstring>

namespace {

// Whether unlinking the emptied leaf could carry a high key into an
// ancestor that has no room left for an element growing by up to a key
// length. Only compression makes elements change length; levels are
// examined from the leaf's parent up to the first one whose element is not
// its node's last (the highest level the new high key reaches).
bool ancestors_too_full(const global_state* gs, const file_control_block* index) {
    const index_state* work = index_state_of(gs);
    if ((index->hdr.key_type & KEYTYPE_COMPRESSION) == 0) return false;
    for (int level = work->path_depth; level >= 1; --level) {
        if (work->path_nearly_full[level]) return true;
        if (work->path_index[level] != work->path_key_count[level]) return false;
    }
    return false;
}

// Sets the right link of the left neighbour of `released`, which was
// element e of the node at path level `level`, to new_link.
int relink_left_neighbour(global_state* gs, file_control_block* index, int level, int e, uint32_t new_link) {
    index_state* work = index_state_of(gs);
    int climbed = 0;
    while (e == 1 && level > 1) {
        --level;
        e = work->path_index[level];
        ++climbed;
    }
    if (e == 1) return E_OK;  // no left neighbour
    node_buffer* a = node_get_linked(gs, work->path_node[level], index);
    if (!a) return current_error();
    uint32_t position = node_child(a, e - 1);
    for (int i = 0; i < climbed; ++i) {
        node_buffer* b = node_get_linked(gs, position, index);
        if (!b) return current_error();
        if (b->is_leaf || node_is_deleted(b) || b->key_count == 0) internal_error_stop(STOP_DELETE_PARENT_CHILD);
        position = node_child(b, b->key_count);
    }
    node_buffer* left = node_get_linked(gs, position, index);
    if (!left) return current_error();
    left->right_link = new_link;
    return node_put(gs, left, false);
}

// Removes the parent element of the node just released (the leaf at
// `released`, whose right link was `released_right`), releasing parents
// that become empty and carrying a changed high key upward.
int remove_from_parents(global_state* gs, file_control_block* index, uint32_t released, uint32_t released_right) {
    index_state* work = index_state_of(gs);
    int k = index->hdr.key_length;
    bool first = true;
    for (;;) {
        int level = work->path_depth;
        if (level < 1 || work->path_node[level] == 0) internal_error_stop(STOP_DELETE_NO_PARENT);
        uint32_t p_pos = work->path_node[level];
        int e = work->path_index[level];
        work->path_depth = int16_t(level - 1);
        if (!first) {
            int rc = relink_left_neighbour(gs, index, level, e, released_right);
            if (rc != E_OK) return rc;
        }
        node_buffer* p = node_get_linked(gs, p_pos, index);
        if (!p) return current_error();
        if (node_is_deleted(p) || p->is_leaf || e < 1 || e > p->key_count || node_child(p, e) != released) {
            internal_error_stop(STOP_DELETE_PARENT_CHILD);
        }
        uint8_t high[KEY_MAX];
        bool was_last = node_remove(p) == 1;
        if (was_last && e > 1) std::memcpy(high, node_key(p, e - 1), size_t(k));
        uint32_t p_right = p->right_link;
        if (p->key_count == 0) {
            int rc = node_release(gs, p, p_pos);
            if (rc != E_OK) return rc;
            released = p_pos;
            released_right = p_right;
            first = false;
            continue;
        }
        int rc = node_put(gs, p, true);
        if (rc != E_OK || !was_last) return rc;

        // p's high key is now `high`: the ancestors' elements that carried
        // the old one get it.
        uint32_t child = p_pos;
        while (work->path_depth > 0) {
            int up = work->path_depth;
            uint32_t g_pos = work->path_node[up];
            if (g_pos == 0) internal_error_stop(STOP_DELETE_NO_ANCESTOR);
            work->path_depth = int16_t(up - 1);
            node_buffer* g = node_get_linked(gs, g_pos, index);
            if (!g) return current_error();
            rc = level_search(gs, index, high, &g);
            if (rc == INDEX_RESTART) internal_error_stop(STOP_DELETE_PARENT_CHILD);
            if (rc != E_OK) return rc;
            int f = work->search_index;
            if (f < 1 || f > g->key_count || work->search_compare >= 0 || node_child(g, f) != child) {
                internal_error_stop(STOP_DELETE_PARENT_CHILD);
            }
            node_key(g, f);
            node_insert(gs, g, high, child);
            node_key(g, f + 1);
            bool removed_last = node_remove(g) == 1;
            if (g->bytes_used > g->fixed_slot) internal_error_stop(STOP_DELETE_OVERFLOW);
            rc = node_put(gs, g, true);
            if (rc != E_OK || !removed_last) return rc;
            child = g->position;
        }
        return E_OK;
    }
}

// The end of a removal whose key has left its leaf (rc: the outcome of the
// tree's writes): the key no longer counts, whatever failed afterwards.
int key_removed(file_control_block* index, int rc) {
    if (index->hdr.entry_count > 0) index->hdr.entry_count--;
    if (rc != E_OK) return set_error(rc);
    if (fcb_host(index)->hdr.file_mode & FM_WRITE_THROUGH) return set_error(files_write_header(index));
    return E_OK;
}

}  // namespace

int delete_key(global_state* gs, file_control_block* index, const uint8_t* key, uint32_t recbyt, int mode) {
    index_state* work = index_state_of(gs);
    file_control_block* host = fcb_host(index);
    if (load_active(gs, index)) return set_error(E_LOAD_BAD_KEY_NUMBER);
    int restarts = 0;
    for (;; ++restarts) {
        if (restarts > INDEX_RESTART_LIMIT) internal_error_stop(STOP_RESTARTS);
        work->path_depth = 0;
        set_error(E_OK);
        if (!(mode & DELETE_INTERNAL)) {
            int rc = files_write_check(index);
            if (rc != E_OK) return rc;
        }
        if (index->hdr.root_node == 0) return set_error(E_KEY_NOT_FOUND_FOR_DELETE);
        if (!index_header_valid(&index->hdr)) return set_error(E_UNKNOWN_FILE_TYPE);

        node_buffer* b = nullptr;
        bool moved_right = false;
        static const descent_stops stops = {STOP_DELETE_DESCENT_MISSING, STOP_DELETE_ZERO_CHILD};
        int rc = tree_descend(gs, index, key, &stops, &b, &moved_right);
        if (rc == INDEX_RESTART) continue;
        if (rc != E_OK) return set_error(rc);
        uint32_t descended_to = b->position;
        rc = level_search(gs, index, key, &b);
        if (rc == INDEX_RESTART) continue;
        if (rc != E_OK) return set_error(rc);
        if (work->search_compare != 0 || work->search_index < 1 || work->search_index > b->key_count) {
            return set_error(E_KEY_NOT_FOUND_FOR_DELETE);
        }
        if (node_record(b, work->search_index) != recbyt) return set_error(E_DELETE_POINTER_MISMATCH);
        if (!(mode & DELETE_INTERNAL)) {
            rc = files_first_change(host);
            if (rc != E_OK) return set_error(rc);
        }
        node_key(b, work->search_index);
        node_remove(b);
        uint32_t leaf_pos = b->position;
        uint32_t left = b->left_link;
        uint32_t right = b->right_link;
        // The leaf stays (empty if need be) unless it can be unlinked and its
        // parent element is the one the path recorded.
        bool keep = b->key_count > 0 || index->hdr.node_reuse_off == 1 || right == 0 || left == 0 ||
                    moved_right || leaf_pos != descended_to ||
                    ancestors_too_full(gs, index);
        if (keep) {
            rc = node_put(gs, b, true);
        } else {
            if (work->path_depth == 0) internal_error_stop(STOP_DELETE_UNLINK_ROOT);
            rc = node_put(gs, b, true);
            node_buffer* r = rc == E_OK ? node_get_linked(gs, right, index) : nullptr;
            if (rc == E_OK && !r) rc = current_error();
            if (rc == E_OK) {
                r->left_link = left;
                rc = node_put(gs, r, false);
            }
            node_buffer* a = rc == E_OK ? node_get_linked(gs, left, index) : nullptr;
            if (rc == E_OK && !a) rc = current_error();
            if (rc == E_OK) {
                a->right_link = right;
                rc = node_put(gs, a, false);
            }
            node_buffer* l = rc == E_OK ? node_get_linked(gs, leaf_pos, index) : nullptr;
            if (rc == E_OK && !l) rc = current_error();
            if (rc == E_OK) rc = node_release(gs, l, leaf_pos);
            if (rc == E_OK) rc = remove_from_parents(gs, index, leaf_pos, right);
        }
        return key_removed(index, rc);
    }
}

int delete_found_key(global_state* gs, file_control_block* index, const uint8_t* key, uint32_t recbyt, int mode) {
    index_state* work = index_state_of(gs);
    // The buffer tree_search left is used only while it still holds this
    // index's live leaf at found_leaf (node_pool_holds) with the key and
    // record at search_index, and the leaf keeps a key after the removal: no
    // link or parent changes then, so this is what delete_key would do,
    // without its descent.
    node_buffer* b = work->found_buffer;
    work->found_buffer = nullptr;
    if (load_active(gs, index)) return set_error(E_LOAD_BAD_KEY_NUMBER);
    const int i = work->search_index;
    if (!node_pool_holds(gs, b, index, work->found_leaf) || node_is_deleted(b) || !b->is_leaf || i < 1 ||
        b->key_count < 2 || i > b->key_count || !index_header_valid(&index->hdr) ||
        compare_keys(node_key(b, i), key, index->hdr.key_length) != 0 || node_record(b, i) != recbyt) {
        return delete_key(gs, index, key, recbyt, mode);
    }
    if constexpr (CHECK_HINTS) tree_check_place_hint(gs, index, key, b->position, i, 0);
    work->path_depth = 0;
    set_error(E_OK);
    if (!(mode & DELETE_INTERNAL)) {
        int rc = files_write_check(index);
        if (rc == E_OK) rc = files_first_change(fcb_host(index));
        if (rc != E_OK) return set_error(rc);
    }
    node_key(b, i);
    node_remove(b);
    return key_removed(index, node_put(gs, b, true));
}

extern "C" int16_t DELCHK(int16_t keyno, const void* target, uint32_t recbyt) {
    file_control_block* fcb = nullptr;
    if (fcb_lookup(keyno, &fcb) != E_OK) return int16_t(current_error());
    if (fcb->hdr.file_type != FILE_TYPE_INDEX) return int16_t(set_error(E_WRONG_FILE_TYPE));
    if (!target) return int16_t(set_error(E_NULL_TARGET));
    if (!index_header_valid(&fcb->hdr)) return int16_t(set_error(E_UNKNOWN_FILE_TYPE));
    global_state* gs = state_current();
    index_tree_key(fcb, static_cast<const uint8_t*>(target), recbyt, index_state_of(gs)->key_work);
    delete_key(gs, fcb, index_state_of(gs)->key_work, recbyt, 1);
    return int16_t(current_error());
}

extern "C" uint32_t DELBLD(int16_t keyno, const void* target) {
    set_error(E_OK);
    file_control_block* fcb = nullptr;
    if (fcb_lookup(keyno, &fcb) != E_OK) return 0;
    if (fcb->hdr.file_type != FILE_TYPE_INDEX) {
        set_error(E_WRONG_FILE_TYPE);
        return 0;
    }
    if (fcb->hdr.duplicates == 1) {
        set_error(E_DELETE_NEEDS_VERIFY);
        return 0;
    }
    if (fcb->hdr.superfile_kind == SUPERFILE_DIRECTORY) {
        set_error(E_SUPERFILE_DELBLD);
        return 0;
    }
    if (!target) {
        set_error(E_NULL_TARGET);
        return 0;
    }
    global_state* gs = state_current();
    uint32_t found = tree_search(gs, fcb, static_cast<const uint8_t*>(target), FIND_EQUAL, nullptr);
    if (found == 0) {
        set_error(E_KEY_NOT_FOUND_FOR_DELETE);
        return 0;
    }
    std::memcpy(index_state_of(gs)->key_work, target, fcb->hdr.key_length);
    if (delete_key(gs, fcb, index_state_of(gs)->key_work, found, 1) != E_OK) return 0;
    return found;
}

// insert.cpp: ADDKEY: descent, leaf insertion, splits and root growth.
#include "engine/index/insert.h"

#include "engine/core/errors.h"
#include "engine/core/files.h"
#include "engine/core/le.h"
#include "engine/core/page_cache.h"
#include "engine/index/index_state.h"
#include "engine/index/load.h"
#include "engine/index/node.h"
#include "engine/index/node_pool.h"
#include "engine/index/search.h"

#include <cstring>

namespace {

// Writes the member's header after entry_count changed, in write-through mode.
int count_changed(file_control_block* index) {
    if (fcb_host(index)->hdr.file_mode & FM_WRITE_THROUGH) return files_write_header(index);
    return E_OK;
}

// The leaf at index_file_of(index)->append_leaf, when the node pool holds it (in
// append_buffer, checked with node_pool_holds, or found by a probe) as a
// live leaf of this index that covers key and takes it without a split;
// gs->search_* then describe key's place as level_search leaves them. Keys
// added in increasing order meet the same leaf one call after another, and
// find it so without a descent; a compressed leaf then compares the key
// with its last element (the one added last, still current) and encodes
// the new one against it. The leaf covers key when key is not above its
// high key and either equals one of its keys or lies above its first key,
// which is above every key of the leaves to its left. A split needs the
// path of interior nodes, which only a descent records. Null otherwise
// (nothing is loaded, and error_code is left 0).
node_buffer* hinted_leaf(global_state* gs, file_control_block* index, const uint8_t* key) {
    index_state* work = index_state_of(gs);
    uint32_t position = index_file_of(index)->append_leaf;
    if (position == 0) return nullptr;
    node_buffer* b = index_file_of(index)->append_buffer;
    if (!node_pool_holds(gs, b, index, position)) {
        b = node_get(gs, NODE_PROBE, position, index);
        if (!b) {
            set_error(E_OK);  // 69: the position now holds another member's node
            return nullptr;
        }
        index_file_of(index)->append_buffer = b;
    }
    if (!b->is_leaf || node_is_deleted(b) || b->key_count == 0) return nullptr;
    node_form_ensure(gs, b);
    int r = node_search(gs, b, key, SEARCH_LOCATE);
    if (r == NODE_GO_RIGHT || r == NODE_IS_DELETED) return nullptr;
    bool equal = work->search_compare == 0 && work->search_index >= 1 && work->search_index <= b->key_count;
    if (!equal && work->search_index < 2) return nullptr;
    // An uncompressed element takes its fixed length. A compressed one
    // takes at most its head and the key; in front of another element it
    // may make that one store up to C bytes more.
    int length = (b->layout == NODE_LAYOUT_DUP_LEAF ? 0 : 4) + b->key_length;
    if (b->compression != 0) {
        length += ((b->compression & KEYTYPE_LEADING) ? 1 : 0) + ((b->compression & KEYTYPE_TRAILING) ? 1 : 0);
        if (work->search_index <= b->key_count) length += b->key_part;
    }
    if (!equal && (b->bytes_used + length > b->fixed_slot || b->key_count + 1 > b->element_limit)) return nullptr;
    if constexpr (CHECK_HINTS)
        tree_check_place_hint(gs, index, key, position, work->search_index, work->search_compare);
    work->visit_node = position;
    return b;
}

}  // namespace

void index_tree_key(const file_control_block* index, const uint8_t* target, uint32_t recbyt, uint8_t* out) {
    int k = index->hdr.key_length;
    if (index->hdr.duplicates == 1) {
        key_move(out, target, k - 4);
        put_be32(out + k - 4, recbyt);
    } else {
        key_move(out, target, k);
    }
}

int make_root(global_state* gs, file_control_block* index, const uint8_t* key, uint32_t pointer, uint32_t right) {
    bool leaf = right == 0;
    node_buffer* b = node_new(gs, index, leaf, nullptr);
    if (!b) return current_error();
    int k = index->hdr.key_length;
    uint8_t high[KEY_MAX];
    std::memset(high, 0xFF, size_t(k));
    node_append(b, key, pointer, false);
    if (leaf) {
        std::memcpy(node_high_key(b), high, size_t(k));
        index->hdr.first_leaf = b->position;
    } else {
        // The rightmost element stores its key in full (leading count 0), so
        // a new root decodes the same way whatever the work area held.
        node_append(b, high, right, false);
    }
    // A failed write leaves the buffer dirty (it reaches the disk with its
    // next write) and the root is set all the same, so that the tree in
    // memory stays whole; the first error is reported.
    uint32_t position = b->position;
    int rc = node_put(gs, b, true);
    index->hdr.root_node = position;
    int header_rc = files_write_header(index);
    return rc != E_OK ? rc : header_rc;
}

int insert_and_split(global_state* gs, file_control_block* index, node_buffer* b, const uint8_t* key,
                     uint32_t pointer, int rule, bool* placed) {
    int k = index->hdr.key_length;
    *placed = false;
    uint8_t carry[KEY_MAX];
    // The first failed write-through write. The split goes on in memory
    // (the buffers stay dirty and reach the disk with their next write), so
    // that a failed write never leaves a split half made; the error is
    // reported at the end.
    int deferred = E_OK;
    auto note = [&deferred](int rc) {
        if (deferred == E_OK) deferred = rc;
    };
    // A failure above a split that was made: that split stays unfinished.
    bool split_made = false;
    auto unfinished = [gs, &split_made](int rc) {
        if (split_made) index_state_of(gs)->split_unfinished = 1;
        return rc;
    };
    for (;;) {
        int n = b->key_count;
        uint8_t saved_high[KEY_MAX];
        if (b->is_leaf) std::memcpy(saved_high, node_high_key(b), size_t(k));
        if (index_state_of(gs)->search_index == 0 || index_state_of(gs)->search_index > n) index_state_of(gs)->search_compare = 0;
        int inserted_at = index_state_of(gs)->search_compare < 0 ? index_state_of(gs)->search_index : n + 1;
        uint32_t child_was = 0;  // interior levels: the child element `inserted_at` + 1 had before
        if (!b->is_leaf) {
            // The element found took the old node; it now leads to the new
            // node and the new element, in front of it, to the old node.
            child_was = node_child(b, index_state_of(gs)->search_index);
            node_set_pointer(b, index_state_of(gs)->search_index, index_state_of(gs)->new_node_pos);
            pointer = child_was;
        }
        if (b->form && b->form_capacity <= b->key_count) node_form_make_room(gs, b);
        node_insert(gs, b, key, pointer);
        if (node_fits(b)) {
            *placed = true;
            note(node_put(gs, b, true));
            return deferred;
        }

        uint32_t new_pos_before = index_state_of(gs)->new_node_pos;
        node_buffer* nb = node_new(gs, index, b->is_leaf == 1, b);
        if (!nb) {
            // Undo this level: the tree stays as it was before it.
            int rc = current_error();
            node_key(b, inserted_at);
            node_remove(b);
            if (!b->is_leaf) node_set_pointer(b, inserted_at, child_was);
            if (b->is_leaf) std::memcpy(node_high_key(b), saved_high, size_t(k));
            node_clear_decoding(b);
            index_state_of(gs)->new_node_pos = new_pos_before;
            return unfinished(deferred != E_OK ? deferred : rc);
        }
        int t = node_split_point(b, rule);
        node_split(b, nb, t, saved_high, carry);
        *placed = true;
        split_made = true;
        uint32_t old_pos = b->position;
        uint32_t new_pos = nb->position;
        uint32_t right = b->right_link;
        nb->right_link = right;
        if (b->is_leaf) nb->left_link = old_pos;
        b->right_link = new_pos;
        bool leaf = b->is_leaf == 1;
        note(node_put(gs, nb, true));
        note(node_put(gs, b, true));
        if (leaf && right != 0) {
            node_buffer* r = node_get_linked(gs, right, index);
            if (!r) return unfinished(current_error());
            r->left_link = new_pos;
            note(node_put(gs, r, false));
        }
        index_state_of(gs)->new_node_pos = new_pos;
        std::memcpy(index_state_of(gs)->split_key, carry, size_t(k));
        if (index_state_of(gs)->path_depth == 0) {
            const uint32_t root_was = index->hdr.root_node;
            note(make_root(gs, index, index_state_of(gs)->split_key, old_pos, new_pos));
            if (index->hdr.root_node == root_was) return unfinished(deferred);
            return deferred;
        }

        uint32_t parent_pos = index_state_of(gs)->path_node[index_state_of(gs)->path_depth];
        index_state_of(gs)->path_depth = int16_t(index_state_of(gs)->path_depth - 1);
        node_buffer* p = node_get_linked(gs, parent_pos, index);
        if (!p) return unfinished(current_error());
        int rc = level_search(gs, index, index_state_of(gs)->split_key, &p);
        if (rc == INDEX_RESTART) internal_error_stop(STOP_ADD_PARENT_DELETED);
        if (rc != E_OK) return unfinished(rc);
        if (p->is_leaf) internal_error_stop(STOP_ADD_PARENT_IS_LEAF);
        b = p;
        key = index_state_of(gs)->split_key;
    }
}

int add_key(global_state* gs, file_control_block* index, const uint8_t* target, uint32_t recbyt, int typadd) {
    index_state* work = index_state_of(gs);
    set_error(E_OK);
    work->split_unfinished = 0;
    if (load_active(gs, index)) return set_error(E_LOAD_BAD_KEY_NUMBER);
    if (!(typadd & ADD_INTERNAL)) {
        int rc = files_write_check(index);
        if (rc != E_OK) return rc;
    }
    if (recbyt == 0) return set_error(E_ZERO_POSITION_ADDKEY);
    if (!target) return set_error(E_NULL_TARGET);
    int rule = typadd & ~(ADD_INTERNAL | ADD_REPLACE);
    if (index->hdr.superfile_kind == SUPERFILE_DIRECTORY) {
        if (!(typadd & ADD_DIRECTORY)) return set_error(E_SUPERFILE_ADDKEY);
        rule &= ~ADD_DIRECTORY;
    }
    if (!index_header_valid(&index->hdr)) return set_error(E_UNKNOWN_FILE_TYPE);
    bool replace = (typadd & ADD_REPLACE) && index->hdr.duplicates != 1;
    file_control_block* host = fcb_host(index);
    index_tree_key(index, target, recbyt, work->key_work);

    int restarts = 0;
    bool try_hint = true;
    for (;;) {
        work->path_depth = 0;
        work->visit_node = 0;
        set_error(E_OK);
        if (index->hdr.root_node == 0) {
            if (!(typadd & ADD_INTERNAL)) {
                int rc = files_first_change(host);
                if (rc != E_OK) return set_error(rc);
            }
            int rc = make_root(gs, index, work->key_work, recbyt, 0);
            // The key is in once the root is set, even when a write failed.
            if (index->hdr.root_node != 0) index->hdr.entry_count++;
            if (rc != E_OK) return set_error(rc);
            return set_error(count_changed(index));
        }
        node_buffer* b = try_hint ? hinted_leaf(gs, index, work->key_work) : nullptr;
        bool hinted = b != nullptr;
        try_hint = false;
        int rc = E_OK;
        if (!hinted) {
            bool moved_right = false;
            static const descent_stops stops = {STOP_ADD_DESCENT_MISSING, STOP_ADD_ZERO_CHILD};
            rc = tree_descend(gs, index, work->key_work, &stops, &b, &moved_right);
            if (rc == INDEX_RESTART) {
                if (++restarts > INDEX_RESTART_LIMIT) catastrophic_stop(0, 57, index->file_number, work->visit_node);
                continue;
            }
            if (rc != E_OK) return set_error(rc);
            rc = level_search(gs, index, work->key_work, &b);
            if (rc == INDEX_RESTART) {
                if (++restarts > INDEX_RESTART_LIMIT) catastrophic_stop(0, 57, index->file_number, work->visit_node);
                continue;
            }
            if (rc != E_OK) return set_error(rc);
            index_file_of(index)->append_leaf = b->position;
            index_file_of(index)->append_buffer = b;
        }
        bool equal = work->search_compare == 0 && work->search_index >= 1 && work->search_index <= b->key_count;
        if (equal && !replace) return set_error(E_KEY_EXISTS);
        if (!(typadd & ADD_INTERNAL)) {
            rc = files_first_change(host);
            if (rc != E_OK) return set_error(rc);
        }
        if (equal) {
            node_set_pointer(b, work->search_index, recbyt);
            node_clear_decoding(b);
            return set_error(node_put(gs, b, true));
        }
        bool placed = false;
        // A hinted leaf takes the key without a split: its empty path is
        // never used.
        rc = insert_and_split(gs, index, b, work->key_work, recbyt, rule, &placed);
        // Once the key is in its leaf it counts, even when a level above
        // failed afterwards (the tree is then still searchable through the
        // right links): entry_count always matches the keys in the tree.
        if (placed) index->hdr.entry_count++;
        if (rc != E_OK) return set_error(rc);
        return set_error(count_changed(index));
    }
}

extern "C" int16_t ADDKEY(int16_t keyno, const void* target, uint32_t recbyt, int16_t typadd) {
    file_control_block* fcb = nullptr;
    if (fcb_lookup(keyno, &fcb) != E_OK) return int16_t(current_error());
    if (fcb->hdr.file_type != FILE_TYPE_INDEX) return int16_t(set_error(E_WRONG_FILE_TYPE));
    return int16_t(add_key(state_current(), fcb, static_cast<const uint8_t*>(target), recbyt, uint16_t(typadd)));
}

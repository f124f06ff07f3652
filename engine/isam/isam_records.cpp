// isam_records.cpp: ISAM record operations. Key work goes through the
// exported index calls (ADDKEY, DELCHK and the searches), which apply the
// write checks and the first-change marker of each index.
#include "engine/isam/isam_records.h"

#include "engine/core/errors.h"
#include "engine/core/files.h"
#include "engine/core/header.h"
#include "engine/core/le.h"
#include "engine/core/memory.h"
#include "engine/core/page_cache.h"
#include "engine/core/records.h"
#include "engine/core/resources.h"
#include "engine/index/index_state.h"
#include "engine/index/insert.h"
#include "engine/index/node.h"
#include "engine/index/search.h"
#include "engine/index/varlen.h"
#include "engine/isam/isam_state.h"
#include "engine/isam/isam_tables.h"
#include "engine/isam/isam_keys.h"
#include "engine/isam/isam_locks.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

enum : int { UPD_SAVE = 0, UPD_RESTORE = 1, UPD_EXCHANGE = 2 };

int fail(int rc, int file) { return _IERR(static_cast<int16_t>(rc), static_cast<int16_t>(file)); }

// The key numbers of data file d, in order.
int keys_of(const global_state* gs, int d, int* keys) {
    const isam_state* isam = isam_state_of(gs);
    int n = 0;
    while (n < ISAM_MAX_KEYS && isam->key_lists[d][n] >= 0 && isam->key_lists[d][n] < gs->max_files) {
        keys[n] = isam->key_lists[d][n];
        ++n;
    }
    return n;
}

file_control_block* block(const global_state* gs, int f) { return gs->fcb_table[f]; }

// Builds index k's key of `record` into its pending_key (or current_key),
// setting the matching valid flag. 0, or the error with *failed.
int build(global_state* gs, int k, void* record, uint32_t length, uint32_t position, bool current, int* failed) {
    file_control_block* x = block(gs, k);
    uint8_t* into = current ? x->current_key : x->pending_key;
    int16_t* valid = current ? &isam_file_of(x)->current_key_valid : &isam_file_of(x)->pending_key_valid;
    int n = 0;
    *valid = 0;
    int rc = key_build(gs, k, static_cast<uint8_t*>(record), into, position, length, &n, failed);
    if (!rc) *valid = n > 0;
    return rc;
}

bool keys_equal(const file_control_block* x) {
    return compare_keys(x->current_key, x->pending_key, x->hdr.key_length) == 0;
}

// Lock step for record p of data file d: a pending error_code stops the
// call; in an ISAM lock mode the record is entered in the lock table (which
// refuses nothing but a file that is no longer open). just_added is
// consumed either way. With no lock mode on this is one test.
int lock_step(global_state* gs, int d, uint32_t p) {
    isam_state* is = isam_state_of(gs);
    const bool added = is->just_added != 0;
    is->just_added = 0;
    int rc = gs->error_code;
    if (rc || !lock_mode_is_on(is->isam_lock_mode)) return rc;
    return isam_lock_record(gs, d, p, added);
}

bool is_fixed(const file_control_block* f) { return f->hdr.file_type == FILE_TYPE_FIXED; }

int complete_current_keys(global_state* gs, file_control_block* data);

// The current-position step of RWTREC, DELREC and their variable-length
// sisters: 0 with *p, or the isam_error reported.
int current_step(global_state* gs, int d, bool variable, file_control_block** data, uint32_t* p) {
    gs->isam_error = 0;
    int rc = isam_data_file(gs, d, data);
    if (rc) return fail(rc, d);
    if ((*data)->hdr.file_type != (variable ? FILE_TYPE_VARIABLE : FILE_TYPE_FIXED)) return fail(E_WRONG_FILE_TYPE, d);
    *p = isam_file_of((*data))->current_position;
    if (!*p) return fail(E_NO_CURRENT_RECORD, d);
    rc = lock_step(gs, d, *p);
    if (!rc && variable) rc = complete_current_keys(gs, *data);
    return rc ? fail(rc, d) : 0;
}

int return_record(file_control_block* data, uint32_t p) {
    const int16_t d = data->file_number;
    return is_fixed(data) ? RETREC(d, p) : RETVREC(d, p);
}

// After return_record failed: whether the record went all the same (only
// the header write after it failed, and the next header write carries it).
bool returned_anyway(file_control_block* data, uint32_t p) {
    if (is_fixed(data)) return data->hdr.delete_chain_head == p;
    vrec_header h{};
    return vrec_read_header(data, p, &h) == 0 && h.mark == VMARK_FREE;
}

// ---- undo ---------------------------------------------------------------------------------

// After an ADDKEY that failed with its key placed: whether it left a split
// without its level above, which taking the key out does not undo.
bool split_unfinished(global_state* gs) { return index_state_of(gs)->split_unfinished != 0; }

// After a failed add: the record goes back, then the keys of the first
// `upto` indexes come out again.
bool undo_add(global_state* gs, file_control_block* data, const int* keys, int upto, uint32_t p) {
    bool ok = return_record(data, p) == 0;
    for (int i = upto - 1; i >= 0; --i) {
        file_control_block* x = block(gs, keys[i]);
        if (isam_file_of(x)->pending_key_valid && DELCHK(static_cast<int16_t>(keys[i]), x->pending_key, p)) ok = false;
    }
    return ok;
}

bool undo_delete(global_state* gs, const int* keys, int upto, uint32_t p) {
    bool ok = true;
    for (int i = upto - 1; i >= 0; --i) {
        file_control_block* x = block(gs, keys[i]);
        if (isam_file_of(x)->current_key_valid && ADDKEY(static_cast<int16_t>(keys[i]), x->current_key, p, 0))
            ok = false;
    }
    return ok;
}

// Whether a rewrite leaves index x alone, and the add mode it uses.
bool rewrite_unchanged(const file_control_block* x, uint32_t e, uint32_t n) {
    const isam_file_state* state = isam_file_of(x);
    bool ov = state->current_key_valid, nv = state->pending_key_valid;
    return e == n && ((!ov && !nv) || (ov && nv && keys_equal(x)));
}
int rewrite_mode(const file_control_block* x, uint32_t e, uint32_t n) {
    const isam_file_state* state = isam_file_of(x);
    bool replace =
        e != n && x->hdr.duplicates != 1 && state->current_key_valid && state->pending_key_valid && keys_equal(x);
    return replace ? ADD_REPLACE : 0;
}

bool undo_rewrite(global_state* gs, file_control_block* data, const int* keys, int upto, uint32_t e, uint32_t n,
                  bool new_space) {
    bool ok = true;
    if (e != n && new_space && return_record(data, n)) ok = false;
    for (int i = upto - 1; i >= 0; --i) {
        file_control_block* x = block(gs, keys[i]);
        const int16_t k = static_cast<int16_t>(keys[i]);
        if (rewrite_unchanged(x, e, n)) continue;
        int mode = rewrite_mode(x, e, n);
        if (isam_file_of(x)->current_key_valid && ADDKEY(k, x->current_key, e, static_cast<int16_t>(mode))) ok = false;
        if (mode != ADD_REPLACE && isam_file_of(x)->pending_key_valid && DELCHK(k, x->pending_key, n)) ok = false;
    }
    return ok;
}

// A file of the set whose indexes no longer match its records: its header
// keeps an update flag that is not clean, so that it is refused at every
// open (14) until the set is rebuilt. The header is written at once when it
// can be (else at the close, which writes a changed file's header).
void keep_unclean(global_state* gs, int file) {
    file_control_block* b = block(gs, file);
    if (b && b->hdr.member_number > 0) b = block(gs, file - b->hdr.member_number);
    if (b) files_keep_unclean(b);
}

// Reports 105 on `file` once the data file and every index of it are kept
// unclean.
int undo_failed(global_state* gs, const file_control_block* data, int file) {
    int keys[ISAM_MAX_KEYS];
    const int n = keys_of(gs, data->file_number, keys);
    keep_unclean(gs, data->file_number);
    for (int i = 0; i < n; ++i) keep_unclean(gs, keys[i]);
    return fail(E_UNDO_FAILED, file);
}

// Reports `rc` on `file`, or 105 when the undo failed.
int after_undo(global_state* gs, const file_control_block* data, bool undone, int rc, int file) {
    return undone ? fail(rc, file) : undo_failed(gs, data, file);
}

// ---- key maintenance ------------------------------------------------------------------------

// Adds the keys of a new record at p: 0, or the isam_error reported after
// the undo.
int add_keys(global_state* gs, file_control_block* data, void* record, uint32_t length, uint32_t p) {
    int keys[ISAM_MAX_KEYS];
    const int n = keys_of(gs, data->file_number, keys);
    for (int i = 0; i < n; ++i) {
        int failed = keys[i];
        int rc = build(gs, keys[i], record, length, p, false, &failed);
        file_control_block* x = block(gs, keys[i]);
        int undo_upto = i;
        bool whole = true;
        if (!rc && isam_file_of(x)->pending_key_valid) {
            const uint32_t count = x->hdr.entry_count;
            rc = ADDKEY(static_cast<int16_t>(keys[i]), x->pending_key, p, 0);
            failed = keys[i];
            // A write that failed after the key was placed: it comes out too.
            if (rc && x->hdr.entry_count != count) undo_upto = i + 1;
            whole = !(rc && split_unfinished(gs));
        }
        if (rc) return after_undo(gs, data, undo_add(gs, data, keys, undo_upto, p) && whole, rc, failed);
    }
    return 0;
}

// Rewrites the keys for the record moving from e to n with the new image:
// 0, or the isam_error reported after the undo of the indexes before the
// failing one.
int rewrite_keys(global_state* gs, file_control_block* data, void* record, uint32_t length, uint32_t e, uint32_t n,
                 bool new_space) {
    int keys[ISAM_MAX_KEYS];
    const int count = keys_of(gs, data->file_number, keys);
    for (int i = 0; i < count; ++i) {
        const int16_t k = static_cast<int16_t>(keys[i]);
        file_control_block* x = block(gs, k);
        int failed = k;
        int rc = build(gs, k, record, length, n, false, &failed);
        if (rc) return after_undo(gs, data, undo_rewrite(gs, data, keys, i, e, n, new_space), rc, failed);
        if (rewrite_unchanged(x, e, n)) continue;
        int mode = rewrite_mode(x, e, n);
        uint32_t count = x->hdr.entry_count;
        if (isam_file_of(x)->pending_key_valid) rc = ADDKEY(k, x->pending_key, n, static_cast<int16_t>(mode));
        // A write that failed after the new key was placed: it comes out
        // again, and a split it left unfinished keeps the set unclean.
        if (rc && x->hdr.entry_count != count) {
            const bool unfinished = split_unfinished(gs);
            if (DELCHK(k, x->pending_key, n) || unfinished) {
                undo_rewrite(gs, data, keys, i, e, n, new_space);
                return undo_failed(gs, data, k);
            }
        }
        if (!rc && mode != ADD_REPLACE && isam_file_of(x)->current_key_valid) {
            count = x->hdr.entry_count;
            rc = DELCHK(k, x->current_key, e);
            // Removed although a write failed: this index is done and the
            // undo treats it like the ones before.
            if (rc && x->hdr.entry_count != count)
                return after_undo(gs, data, undo_rewrite(gs, data, keys, i + 1, e, n, new_space), rc, k);
            if (rc && isam_file_of(x)->pending_key_valid && DELCHK(k, x->pending_key, n)) {
                undo_rewrite(gs, data, keys, i, e, n, new_space);
                return undo_failed(gs, data, k);
            }
        }
        if (rc) return after_undo(gs, data, undo_rewrite(gs, data, keys, i, e, n, new_space), rc, k);
    }
    return 0;
}

// Deletes the current keys of the record at p.
int delete_keys(global_state* gs, file_control_block* data, uint32_t p) {
    int keys[ISAM_MAX_KEYS];
    const int n = keys_of(gs, data->file_number, keys);
    for (int i = 0; i < n; ++i) {
        file_control_block* x = block(gs, keys[i]);
        if (!isam_file_of(x)->current_key_valid) continue;
        const uint32_t count = x->hdr.entry_count;
        int rc = DELCHK(static_cast<int16_t>(keys[i]), x->current_key, p);
        // Removed although a write failed: the undo puts it back as well.
        if (rc) return after_undo(gs, data, undo_delete(gs, keys, x->hdr.entry_count != count ? i + 1 : i, p), rc, keys[i]);
    }
    return 0;
}

// The serial number NEWREC / NEWVREC just handed out goes into the record.
void place_serial(const global_state* gs, const file_control_block* data, void* record, uint32_t length) {
    if (!isam_file_of(data)->serial_segment_offset) return;
    uint32_t at = uint32_t(isam_file_of(data)->serial_segment_offset - 1);
    if (uint64_t(at) + 4 <= length) put_u32(static_cast<uint8_t*>(record) + at, gs->new_serial);
}

int update_current(global_state* gs, file_control_block* data, int mode) {
    int keys[ISAM_MAX_KEYS];
    const int n = keys_of(gs, data->file_number, keys);
    switch (mode) {
    case UPD_SAVE:
        isam_file_of(data)->pending_position = isam_file_of(data)->current_position;
        break;
    case UPD_RESTORE:
        isam_file_of(data)->current_position = isam_file_of(data)->pending_position;
        break;
    case UPD_EXCHANGE:
        std::swap(isam_file_of(data)->current_position, isam_file_of(data)->pending_position);
        break;
    default:
        return E_BAD_MODE;
    }
    for (int i = 0; i < n; ++i) {
        file_control_block* x = block(gs, keys[i]);
        const uint16_t kl = x->hdr.key_length;
        if (mode == UPD_SAVE) {
            std::memcpy(x->pending_key, x->current_key, kl);
            isam_file_of(x)->pending_key_valid = isam_file_of(x)->current_key_valid;
            continue;
        }
        if (mode == UPD_RESTORE) {
            std::memcpy(x->current_key, x->pending_key, kl);
            isam_file_of(x)->current_key_valid = isam_file_of(x)->pending_key_valid;
        } else {
            std::swap(x->current_key, x->pending_key);
            std::swap(isam_file_of(x)->current_key_valid, isam_file_of(x)->pending_key_valid);
        }
        std::memcpy(x->traversal_key, x->current_key, kl);
        // An index without a traversal position gets one, so that the next
        // step validates it and continues from the current key.
        if (isam_file_of(x)->current_key_valid && index_file_of(x)->current_node == 0) {
            index_file_of(x)->current_node = x->hdr.first_leaf;
            index_file_of(x)->current_index = 1;
        }
    }
    return E_OK;
}

int add_record(global_state* gs, int16_t d, void* record, uint32_t varlen, bool variable) {
    gs->isam_error = 0;
    file_control_block* data = nullptr;
    int rc = isam_data_file(gs, d, &data);
    if (rc) return fail(rc, d);
    if (!record) return fail(E_NULL_BUFFER, d);
    uint32_t length = data->hdr.record_length;
    uint32_t p = 0;
    if (variable) {
        rc = varlen_add_check(data, varlen);
        if (rc) return fail(rc, d);
        length = varlen;
        p = NEWVREC(d, varlen);
    } else {
        if (!is_fixed(data)) return fail(E_WRONG_FILE_TYPE, d);
        p = NEWREC(d);
    }
    if (!p) return fail(gs->error_code, d);
    place_serial(gs, data, record, length);
    isam_state_of(gs)->just_added = 1;
    rc = lock_step(gs, d, p);
    if (!rc) rc = variable ? WRTVREC(d, p, record, varlen) : WRTREC(d, p, record);
    if (rc) return after_undo(gs, data, return_record(data, p) == 0, rc, d);
    rc = add_keys(gs, data, record, length, p);
    if (rc) return rc;
    isam_file_of(data)->pending_position = p;
    update_current(gs, data, UPD_EXCHANGE);
    gs->isam_file = 0;
    return 0;
}

// ---- reading ---------------------------------------------------------------------------------

// A key of index k built from the record being made current (length
// without the position suffix), so that it is not built a second time.
struct built_key {
    int k = -1;
    int length = 0;
    uint8_t bytes[KEY_MAX + 1];
};

// The interference check: the key rebuilt from the record equals found_key.
// On success the key is left in *built.
int check_found_key(global_state* gs, int k, void* record, uint32_t length, uint32_t p, built_key* built) {
    int n = 0, failed = k;
    int rc = key_build(gs, k, static_cast<uint8_t*>(record), built->bytes, p, length, &n, &failed);
    if (rc || n == 0) return E_INTERFERENCE;
    if (compare_keys(built->bytes, isam_state_of(gs)->found_key, block(gs, k)->hdr.key_length)) return E_INTERFERENCE;
    built->k = k;
    built->length = n;
    return E_OK;
}

int set_current(global_state* gs, file_control_block* data, uint32_t p, void* record, uint32_t length,
                const built_key* known = nullptr) {
    int remembered = 0;
    if (record) {
        bool incomplete = false;
        int keys[ISAM_MAX_KEYS];
        const int n = keys_of(gs, data->file_number, keys);
        for (int i = 0; i < n; ++i) {
            file_control_block* x = block(gs, keys[i]);
            if (known && known->k == keys[i]) {
                // What build() would write: the key's bytes and its suffix.
                const int suffix = x->hdr.duplicates == 1 ? KEY_SUFFIX_LENGTH : 0;
                std::memcpy(x->current_key, known->bytes, size_t(known->length + suffix));
                isam_file_of(x)->current_key_valid = 1;
            } else {
                int failed = keys[i];
                int rc = build(gs, keys[i], record, length, p, true, &failed);
                if (rc) {
                    if (!remembered) remembered = rc;
                    if (isam_state_of(gs)->isam_table[keys[i]].needs_var_part && !is_fixed(data)) incomplete = true;
                    continue;
                }
            }
            if (!isam_file_of(x)->current_key_valid) continue;
            if (index_file_of(x)->current_node == 0) {
                index_file_of(x)->current_node = x->hdr.first_leaf;
                index_file_of(x)->current_index = 1;
            }
            std::memcpy(x->traversal_key, x->current_key, x->hdr.key_length);
        }
        isam_state_of(gs)->isam_table[data->file_number].keys_incomplete = incomplete;
    }
    isam_file_of(data)->current_position = p;
    return remembered;
}

// A record of a variable-length file made current through its fixed part
// has no current key in the indexes that need the variable part. Before a
// rewrite, a delete or a step through such an index the whole record is
// read once and the current keys built from it, so that no key of the
// record is left behind in an index. 0, 68 (no memory for the copy), or
// the read's error.
int complete_current_keys(global_state* gs, file_control_block* data) {
    const int16_t d = data->file_number;
    const uint32_t p = isam_file_of(data)->current_position;
    if (!isam_state_of(gs)->isam_table[d].keys_incomplete || !p) return 0;
    const uint32_t n = GTVLEN(d, p);
    if (!n) return gs->error_code;
    if (n > SIZED_MAX) return E_POOL_ALLOC;
    void* whole = sized_alloc(gs, n);
    if (!whole) return E_POOL_ALLOC;
    int rc = RDVREC(d, p, whole, n);
    if (!rc) set_current(gs, data, p, whole, n);
    sized_free(gs, whole);
    gs->error_code = 0;
    return rc;
}

// RESET_CUR without the lookup: k is an index with a data file.
int reset_current(global_state* gs, int k, uint32_t p, void* record) {
    if (!p) return fail(gs->error_code ? int(gs->error_code) : int(E_NO_KEY), k);
    int d = isam_state_of(gs)->isam_table[k].data_file_no;
    int rc = lock_step(gs, d, p);
    if (rc) return fail(rc, d);
    return isam_read_current(gs, k, d, p, record);
}

// An index known to the tables: 0 with *x, or the error reported.
int index_of(global_state* gs, int k, file_control_block** x) {
    int rc = fcb_lookup(k, x);
    if (rc) return fail(rc, k);
    isam_entry* e = isam_entry_of(gs, k);
    if ((*x)->hdr.file_type != FILE_TYPE_INDEX || !e || e->data_file_no < 0) return fail(E_WRONG_FILE_TYPE, k);
    return 0;
}

enum search_kind { S_EQL, S_GTE, S_GT, S_LTE, S_LT };

int search_record(int16_t k, void* target, void* record, search_kind kind) {
    global_state* gs = state_current();
    if (!gs) return E_NOT_INITIALIZED;
    gs->isam_error = 0;
    file_control_block* x = nullptr;
    int rc = index_of(gs, k, &x);
    if (rc) return rc;
    if (!target) return fail(E_NULL_TARGET, k);
    uint8_t* t = static_cast<uint8_t*>(target);
    if (!(gs->init_options & 1)) {
        rc = key_transform_target(gs, k, t);
        if (rc) return fail(rc, k);
    }
    uint32_t p = 0;
    switch (kind) {
    case S_EQL:
        std::memcpy(isam_state_of(gs)->found_key, t, x->hdr.key_length);
        p = EQLKEY(k, t);
        break;
    case S_GTE: p = GTEKEY(k, t, isam_state_of(gs)->found_key); break;
    case S_GT: p = GTKEY(k, t, isam_state_of(gs)->found_key); break;
    case S_LTE: p = LTEKEY(k, t, isam_state_of(gs)->found_key); break;
    case S_LT: p = LTKEY(k, t, isam_state_of(gs)->found_key); break;
    }
    return reset_current(gs, k, p, record);
}

// ---- physical order ---------------------------------------------------------------------------

// Fixed-length scan from `p` in direction `step` (+1 / -1) to a live record.
int scan_fixed(file_control_block* data, uint32_t p, int step, uint32_t* out, void* record) {
    const uint32_t rl = data->hdr.record_length;
    const uint32_t first = records_first_slot(data->hdr.record_length);
    const int16_t d = data->file_number;
    uint8_t* b = static_cast<uint8_t*>(record);
    if (step < 0 && p < first) return E_POSITION_BEFORE_DATA;
    for (;;) {
        if (step > 0 && p > data->hdr.logical_end) return E_POSITION_PAST_END;
        int rc = REDREC(d, p, b);
        if (rc) return rc;
        if (b[0] != DELETE_MARK && b[0] != RESOURCE_MARK_BYTE) break;
        uint32_t move = rl;
        if (step > 0 && b[0] == RESOURCE_MARK_BYTE) {
            // The resource record's mark and space word; a slot shorter than
            // both holds their first bytes and the next slot the rest.
            constexpr uint32_t space_end = RR_SPACE + 4;
            uint8_t head[space_end];
            std::memcpy(head, b, std::min<uint32_t>(rl, space_end));
            if (rl < space_end) {
                uint8_t next[8] = {};
                if (REDREC(d, p + rl, next) == 0) std::memcpy(head + rl, next, space_end - rl);
            }
            // Damaged space words move by one slot at least, so the scan ends.
            move = std::max(get_u32(head + RR_SPACE) / rl * rl, rl);
        }
        if (step > 0) {
            if (uint64_t(p) + move > UINT32_MAX) return E_POSITION_PAST_END;
            p += move;
        } else {
            if (p < first + rl) return E_POSITION_BEFORE_DATA;
            p -= rl;
        }
    }
    *out = p;
    return E_OK;
}

// Variable-length scan forwards from p (plain file) or along the member's
// chain (superfile member).
int scan_variable(file_control_block* data, uint32_t p, bool chain, uint32_t* out) {
    // Bounds a walk over a damaged chain: no file holds more records than
    // its length in chunk headers.
    const uint32_t limit = fcb_handle_owner(data)->hdr.logical_end / VH_SHORT_SIZE + 2;
    for (uint32_t i = 0; i < limit; ++i) {
        if (!p) return E_NO_KEY;
        vrec_header h{};
        int rc = vrec_read_header(data, p, &h);
        if (rc) return rc;
        bool skip = h.mark == VMARK_FREE || h.mark == VMARK_NODE || h.mark == VMARK_MEMBER_FREE ||
                    h.mark == VMARK_RESOURCE || (h.mark == VMARK_ACTIVE && h.used == 0);
        if (!skip && h.mark != VMARK_ACTIVE) return E_VREC_NOT_ACTIVE;
        // A fixed-length member's deleted record keeps its chunk, with the
        // delete mark as its first byte.
        if (!skip && is_fixed(data)) {
            uint8_t first = 0;
            rc = io_transfer(IO_READ, data, p + MEMBER_RECORD_OFFSET, &first, 1, nullptr);
            if (rc) return rc;
            skip = first == DELETE_MARK || first == RESOURCE_MARK_BYTE;
        }
        if (!skip) {
            *out = p;
            return E_OK;
        }
        if (chain) {
            p = h.link;
        } else {
            if (uint64_t(p) + h.total > UINT32_MAX) return E_POSITION_PAST_END;
            p += h.total;
        }
    }
    return E_VREC_NOT_ACTIVE;
}

// The start of the first chunk past `from` in a plain variable-length file,
// walking the chunks from the first.
int chunk_after(file_control_block* data, uint32_t from, uint32_t* out) {
    uint32_t p = data->hdr.node_size;
    if (!p) return E_POSITION_BEFORE_DATA;
    while (p <= from) {
        vrec_header h{};
        int rc = vrec_read_header(data, p, &h);
        if (rc) return rc;
        if (!h.total) return E_BAD_VARIABLE_MARK;
        if (uint64_t(p) + h.total > UINT32_MAX) return E_POSITION_PAST_END;
        p += h.total;
    }
    *out = p;
    return E_OK;
}

enum walk { W_FIRST, W_LAST, W_NEXT, W_PREVIOUS };

int physical(global_state* gs, file_control_block* data, walk w, void* record) {
    const int16_t d = data->file_number;
    const bool member = data->hdr.superfile_kind == SUPERFILE_MEMBER;
    if ((w == W_NEXT || w == W_PREVIOUS) && !isam_file_of(data)->current_position) return fail(E_NO_CURRENT_RECORD, d);
    uint32_t p = 0, found = 0;
    int rc = 0;
    if (is_fixed(data) && !member) {
        const uint32_t rl = data->hdr.record_length;
        if ((w == W_PREVIOUS || w == W_LAST) && data->hdr.resource_anchor) return fail(E_WRONG_FILE_TYPE, d);
        const uint32_t current = isam_file_of(data)->current_position;
        switch (w) {
        case W_FIRST: p = records_first_slot(data->hdr.record_length); break;
        case W_NEXT: p = current + rl; break;
        case W_PREVIOUS: p = current >= rl ? current - rl : 0; break;
        case W_LAST: p = data->hdr.logical_end + 1 >= rl ? data->hdr.logical_end - rl + 1 : 0; break;
        }
        rc = scan_fixed(data, p, (w == W_FIRST || w == W_NEXT) ? 1 : -1, &found, record);
    } else {
        if (w == W_PREVIOUS || w == W_LAST) return fail(E_WRONG_FILE_TYPE, d);
        vrec_header h{};
        const uint32_t current = isam_file_of(data)->current_position;
        if (w == W_NEXT && !member && current == isam_file_of(data)->deleted_position) {
            // The current record was deleted: its chunk may since have
            // merged into the one in front, and its header be left over
            // inside that chunk or written over. A chunk the space index
            // still lists there is a real one; else walk from the first.
            uint32_t total = 0;
            if (varlen_listed_free(gs, data, current, &total)) p = current + total;
            else {
                ++isam_state_of(gs)->chunk_walks;
                rc = chunk_after(data, current, &p);
            }
        } else if (w == W_NEXT) {
            rc = vrec_read_header(data, current, &h);
            p = member ? h.link : current + h.total;
        } else {
            p = member ? data->hdr.member_last_record : data->hdr.node_size;
        }
        if (!rc && p == 0 && w == W_FIRST) rc = E_POSITION_BEFORE_DATA;
        if (!rc) rc = scan_variable(data, p, member, &found);
    }
    if (rc == E_POSITION_BEFORE_DATA || rc == E_POSITION_PAST_END || rc == E_READ) rc = E_NO_KEY;
    if (rc) return fail(rc, d);
    rc = lock_step(gs, d, found);
    if (rc) return fail(rc, d);
    return isam_read_current(gs, d, d, found, record);
}

int traverse(int16_t f, void* record, walk w) {
    global_state* gs = state_current();
    if (!gs) return E_NOT_INITIALIZED;
    gs->isam_error = 0;
    file_control_block* x = nullptr;
    int rc = fcb_lookup(f, &x);
    if (rc) return fail(rc, f);
    if (x->hdr.file_type != FILE_TYPE_INDEX) {
        file_control_block* data = nullptr;
        rc = isam_data_file(gs, f, &data);
        if (rc) return fail(rc, f);
        return physical(gs, data, w, record);
    }
    rc = index_of(gs, f, &x);
    if (rc) return rc;
    uint32_t p = 0;
    if (w == W_FIRST) {
        p = FRSKEY(f, isam_state_of(gs)->found_key);
    } else if (w == W_LAST) {
        p = LSTKEY(f, isam_state_of(gs)->found_key);
    } else {
        int d = isam_state_of(gs)->isam_table[f].data_file_no;
        if (!isam_file_of(block(gs, d))->current_position) return fail(E_NO_CURRENT_RECORD, d);
        if (isam_state_of(gs)->isam_table[f].needs_var_part) {
            rc = complete_current_keys(gs, block(gs, d));
            if (rc) return fail(rc, d);
        }
        p = step_from_saved_key(f, isam_state_of(gs)->found_key, w == W_NEXT ? 1 : -1);
    }
    return reset_current(gs, f, p, record);
}

}  // namespace

int isam_read_current(global_state* gs, int k, int d, uint32_t p, void* record) {
    isam_state* isam = isam_state_of(gs);
    isam->deferred_key_check = 0;
    file_control_block* data = block(gs, d);
    const int16_t dn = static_cast<int16_t>(d);
    if (!record) return fail(E_NULL_BUFFER, d);
    // A fixed-length record read by a search or a step is looked at, not
    // changed next: its page is cached only when it is read again soon.
    const bool fixed_file = is_fixed(data) || data->hdr.file_type != FILE_TYPE_VARIABLE;
    int rc = records_read(dn, p, record, fixed_file ? IO_READ_ONCE : IO_READ);
    if (rc) return fail(rc, d);
    const uint8_t* b = static_cast<const uint8_t*>(record);
    built_key built;
    if (fixed_file) {
        if (b[0] == DELETE_MARK || b[0] == RESOURCE_MARK_BYTE) return fail(E_NOT_DATA_RECORD, d);
    } else {
        vrec_header h{};
        if (vrec_read_header(data, p, &h) || h.mark != VMARK_ACTIVE || h.used == 0) return fail(E_NOT_DATA_RECORD, d);
    }
    if (k != d) {
        if (isam->isam_table[k].needs_var_part) {
            isam->deferred_key_check = static_cast<int16_t>(k + 1);
        } else if (check_found_key(gs, k, record, data->hdr.record_length, p, &built)) {
            return fail(E_INTERFERENCE, d);
        }
    }
    set_current(gs, data, p, record, data->hdr.record_length, &built);
    gs->isam_error = 0;
    gs->isam_file = 0;
    return 0;
}

int isam_index_of(global_state* gs, int keyno, file_control_block** index) { return index_of(gs, keyno, index); }

int isam_reset_current(global_state* gs, int keyno, uint32_t position, void* record) {
    return reset_current(gs, keyno, position, record);
}

int isam_complete_keys(global_state* gs, int keyno) {
    const isam_entry& e = isam_state_of(gs)->isam_table[keyno];
    if (!e.needs_var_part) return 0;
    return complete_current_keys(gs, block(gs, e.data_file_no));
}

// ---- exported calls ------------------------------------------------------------------------

extern "C" int16_t ADDREC(int16_t datno, void* record) {
    global_state* gs = state_current();
    return gs ? static_cast<int16_t>(add_record(gs, datno, record, 0, false)) : int16_t(E_NOT_INITIALIZED);
}

extern "C" int16_t RWTREC(int16_t datno, void* record) {
    global_state* gs = state_current();
    if (!gs) return E_NOT_INITIALIZED;
    file_control_block* data = nullptr;
    uint32_t p = 0;
    int rc = current_step(gs, datno, false, &data, &p);
    if (rc) return static_cast<int16_t>(rc);
    if (!record) return static_cast<int16_t>(fail(E_NULL_BUFFER, datno));
    int keys[ISAM_MAX_KEYS];
    const int n = keys_of(gs, datno, keys);
    // The image on file is kept: a write that fails may still have reached
    // the data cache, and the undo puts the old image back with the old keys.
    uint8_t old[UINT16_MAX + 1];
    rc = REDREC(datno, p, old);
    if (rc) return static_cast<int16_t>(fail(rc, datno));
    rc = rewrite_keys(gs, data, record, data->hdr.record_length, p, p, false);
    if (rc) return static_cast<int16_t>(rc);
    rc = WRTREC(datno, p, record);
    if (rc) {
        bool undone = undo_rewrite(gs, data, keys, n, p, p, false);
        if (WRTREC(datno, p, old)) undone = false;
        return static_cast<int16_t>(after_undo(gs, data, undone, rc, datno));
    }
    isam_file_of(data)->pending_position = p;
    update_current(gs, data, UPD_EXCHANGE);
    gs->isam_file = 0;
    return 0;
}

static int16_t delete_record(int16_t datno, bool variable) {
    global_state* gs = state_current();
    if (!gs) return E_NOT_INITIALIZED;
    file_control_block* data = nullptr;
    uint32_t p = 0;
    int rc = current_step(gs, datno, variable, &data, &p);
    if (rc) return static_cast<int16_t>(rc);
    rc = delete_keys(gs, data, p);
    if (rc) return static_cast<int16_t>(rc);
    rc = return_record(data, p);
    if (variable && (!rc || returned_anyway(data, p))) isam_file_of(data)->deleted_position = p;
    // A header write that failed after the slot went on the delete chain:
    // the record is gone all the same, and so are its keys.
    if (rc && returned_anyway(data, p)) return static_cast<int16_t>(fail(rc, datno));
    if (rc) {
        int keys[ISAM_MAX_KEYS];
        return static_cast<int16_t>(after_undo(gs, data, undo_delete(gs, keys, keys_of(gs, datno, keys), p), rc, datno));
    }
    gs->isam_file = 0;
    return 0;
}

extern "C" int16_t DELREC(int16_t datno) { return delete_record(datno, false); }

extern "C" int16_t EQLREC(int16_t keyno, void* target, void* record) {
    return static_cast<int16_t>(search_record(keyno, target, record, S_EQL));
}
extern "C" int16_t GTEREC(int16_t keyno, void* target, void* record) {
    return static_cast<int16_t>(search_record(keyno, target, record, S_GTE));
}
extern "C" int16_t GTREC(int16_t keyno, void* target, void* record) {
    return static_cast<int16_t>(search_record(keyno, target, record, S_GT));
}
extern "C" int16_t LTEREC(int16_t keyno, void* target, void* record) {
    return static_cast<int16_t>(search_record(keyno, target, record, S_LTE));
}
extern "C" int16_t LTREC(int16_t keyno, void* target, void* record) {
    return static_cast<int16_t>(search_record(keyno, target, record, S_LT));
}

extern "C" int16_t FRSREC(int16_t filno, void* record) { return static_cast<int16_t>(traverse(filno, record, W_FIRST)); }
extern "C" int16_t LSTREC(int16_t filno, void* record) { return static_cast<int16_t>(traverse(filno, record, W_LAST)); }
extern "C" int16_t NXTREC(int16_t filno, void* record) { return static_cast<int16_t>(traverse(filno, record, W_NEXT)); }
extern "C" int16_t PRVREC(int16_t filno, void* record) {
    return static_cast<int16_t>(traverse(filno, record, W_PREVIOUS));
}

extern "C" int16_t RRDREC(int16_t datno, void* record) {
    global_state* gs = state_current();
    if (!gs) return E_NOT_INITIALIZED;
    gs->isam_error = 0;
    file_control_block* data = nullptr;
    int rc = isam_data_file(gs, datno, &data);
    if (rc) return static_cast<int16_t>(fail(rc, datno));
    if (!isam_file_of(data)->current_position) return static_cast<int16_t>(fail(E_NO_CURRENT_RECORD, datno));
    rc = lock_step(gs, datno, isam_file_of(data)->current_position);
    if (rc) return static_cast<int16_t>(fail(rc, datno));
    return static_cast<int16_t>(isam_read_current(gs, datno, datno, isam_file_of(data)->current_position, record));
}

extern "C" int16_t RESET_CUR(int16_t keyno, uint32_t position, void* record) {
    global_state* gs = state_current();
    if (!gs) return E_NOT_INITIALIZED;
    file_control_block* x = nullptr;
    int pending = gs->error_code;
    int rc = index_of(gs, keyno, &x);
    if (rc) return static_cast<int16_t>(rc);
    gs->error_code = static_cast<int16_t>(pending);
    return static_cast<int16_t>(reset_current(gs, keyno, position, record));
}

extern "C" int16_t SETCURI(int16_t datno, uint32_t position, void* record, int32_t record_length) {
    global_state* gs = state_current();
    if (!gs) return E_NOT_INITIALIZED;
    file_control_block* data = nullptr;
    int rc = isam_data_file(gs, datno, &data);
    if (rc) return static_cast<int16_t>(fail(rc, datno));
    gs->error_code = 0;
    gs->isam_error = 0;
    uint32_t length = record_length > 0 ? uint32_t(record_length) : data->hdr.record_length;
    rc = set_current(gs, data, position, record, length);
    gs->isam_error = static_cast<int16_t>(rc);
    return static_cast<int16_t>(rc);
}

extern "C" int32_t UPDCURI(int16_t datno, int16_t mode) {
    global_state* gs = state_current();
    if (!gs) return E_NOT_INITIALIZED;
    file_control_block* data = nullptr;
    int rc = isam_data_file(gs, datno, &data);
    if (rc) return fail(rc, datno);
    gs->error_code = 0;
    gs->isam_error = 0;
    rc = update_current(gs, data, mode);
    return rc ? fail(rc, datno) : 0;
}

extern "C" int16_t SETFNDVAL(const void* value, int32_t length) {
    global_state* gs = state_current();
    if (!gs || !value || length <= 0) return 0;
    std::memcpy(isam_state_of(gs)->found_key, value, size_t(std::min<int32_t>(length, KEY_MAX)));
    return 0;
}

extern "C" uint32_t GETCURP(int16_t datno) {
    file_control_block* data = nullptr;
    if (fcb_lookup(datno, &data)) return 0;
    return isam_file_of(data)->current_position;
}

extern "C" void* GETCURK(int16_t keyno, void* buffer, int32_t* length_out) {
    global_state* gs = state_current();
    if (!gs) return nullptr;
    file_control_block* x = nullptr;
    if (fcb_lookup(keyno, &x)) return nullptr;
    if (x->hdr.file_type != FILE_TYPE_INDEX) {
        fail(E_WRONG_FILE_TYPE, keyno);
        return nullptr;
    }
    if (!isam_file_of(x)->current_key_valid) {
        if (length_out) *length_out = 0;
        return nullptr;
    }
    if (length_out) *length_out = x->hdr.key_length;
    if (!buffer) return x->current_key;
    std::memcpy(buffer, x->current_key, x->hdr.key_length);
    return buffer;
}

// ---- variable-length records ----------------------------------------------------------------

extern "C" int16_t ADDVREC(int16_t datno, void* record, uint32_t varlen) {
    global_state* gs = state_current();
    return gs ? static_cast<int16_t>(add_record(gs, datno, record, varlen, true)) : int16_t(E_NOT_INITIALIZED);
}

extern "C" int16_t DELVREC(int16_t datno) { return delete_record(datno, true); }

extern "C" int16_t RWTVREC(int16_t datno, void* record, uint32_t varlen) {
    global_state* gs = state_current();
    if (!gs) return E_NOT_INITIALIZED;
    file_control_block* data = nullptr;
    uint32_t c = 0, place = 0;
    int rc = current_step(gs, datno, true, &data, &c);
    if (rc) return static_cast<int16_t>(rc);
    if (!record) return static_cast<int16_t>(fail(E_NULL_BUFFER, datno));
    if (data->hdr.file_mode & FM_READ_ONLY) return static_cast<int16_t>(fail(E_READ_ONLY, datno));
    rc = varlen_rewrite_place(gs, data, datno, c, varlen, &place);
    if (rc) return static_cast<int16_t>(fail(rc, datno));
    const bool moved = place != c;
    // A rewrite in place keeps the old image: a write that fails may still
    // have reached the data cache, and the undo writes the old image back.
    uint8_t* old = nullptr;
    uint32_t old_length = 0;
    if (!moved) {
        old_length = GTVLEN(datno, c);
        rc = old_length ? 0 : int(gs->error_code);
        if (!rc && old_length > SIZED_MAX) rc = E_POOL_ALLOC;
        if (!rc) old = static_cast<uint8_t*>(sized_alloc(gs, old_length));
        if (!rc && !old) rc = E_POOL_ALLOC;
        if (!rc) rc = RDVREC(datno, c, old, old_length);
        if (rc) {
            sized_free(gs, old);
            return static_cast<int16_t>(fail(rc, datno));
        }
    }
    rc = rewrite_keys(gs, data, record, varlen, c, place, moved);
    if (!rc) {
        rc = WRTVREC(datno, place, record, varlen);
        if (rc) {
            int keys[ISAM_MAX_KEYS];
            const int n = keys_of(gs, datno, keys);
            bool undone = undo_rewrite(gs, data, keys, n, c, place, moved);
            if (old && WRTVREC(datno, c, old, old_length)) undone = false;
            rc = after_undo(gs, data, undone, rc, datno);
        }
    }
    sized_free(gs, old);
    if (rc) return static_cast<int16_t>(rc);
    // The old chunk goes last; when it cannot, the whole rewrite is undone,
    // so that no record is left twice in the file. When it went all the
    // same, the rewrite stands and the error is reported.
    if (moved && RETVREC(datno, c)) {
        rc = gs->error_code;
        if (returned_anyway(data, c)) {
            isam_file_of(data)->pending_position = place;
            update_current(gs, data, UPD_EXCHANGE);
            return static_cast<int16_t>(fail(rc, datno));
        }
        int keys[ISAM_MAX_KEYS];
        const int n = keys_of(gs, datno, keys);
        return static_cast<int16_t>(after_undo(gs, data, undo_rewrite(gs, data, keys, n, c, place, true), rc, datno));
    }
    isam_file_of(data)->pending_position = place;
    update_current(gs, data, UPD_EXCHANGE);
    gs->isam_file = 0;
    return 0;
}

extern "C" int16_t REDVREC(int16_t datno, void* record, uint32_t bufsiz) {
    global_state* gs = state_current();
    if (!gs) return E_NOT_INITIALIZED;
    gs->isam_error = 0;
    file_control_block* data = nullptr;
    int rc = isam_data_file(gs, datno, &data);
    if (rc) return static_cast<int16_t>(fail(rc, datno));
    const uint32_t p = isam_file_of(data)->current_position;
    rc = RDVREC(datno, p, record, bufsiz);
    if (rc == E_ZERO_POSITION_DATA) rc = E_NO_CURRENT_RECORD;
    if (rc) return static_cast<int16_t>(fail(rc, datno));
    rc = lock_step(gs, datno, p);
    if (rc) return static_cast<int16_t>(fail(rc, datno));
    uint32_t length = GTVLEN(datno, p);
    int k = isam_state_of(gs)->deferred_key_check - 1;
    isam_state_of(gs)->deferred_key_check = 0;
    built_key built;
    if (k >= 0 && check_found_key(gs, k, record, length, p, &built))
        return static_cast<int16_t>(fail(E_INTERFERENCE, datno));
    set_current(gs, data, p, record, length, &built);
    gs->isam_error = 0;
    gs->isam_file = 0;
    return 0;
}

extern "C" uint32_t GETVLEN(int16_t datno) {
    global_state* gs = state_current();
    if (!gs) return 0;
    gs->isam_error = 0;
    file_control_block* data = nullptr;
    int rc = isam_data_file(gs, datno, &data);
    if (rc) {
        fail(rc, datno);
        return 0;
    }
    uint32_t n = GTVLEN(datno, isam_file_of(data)->current_position);
    if (!n) fail(gs->error_code == E_ZERO_POSITION_DATA ? int(E_NO_CURRENT_RECORD) : int(gs->error_code), datno);
    return n;
}

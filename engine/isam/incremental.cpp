// incremental.cpp: PRMIIDX, TMPIIDX and TMPIIDXX: indexes added to an open
// set and loaded from its records.
//
// The call runs in steps: the description is checked; the new indexes are
// created at free key numbers and entered in the data file's row after the
// existing ones; a permanent call stores the description with the new
// indexes as definition block 0; every new index is loaded from the records
// (keyload.h). A failure undoes every step in reverse, and the old
// description is put back before any new index file is deleted: a set whose
// description still names the new files keeps them (closed), so that it
// opens whatever went wrong.
#include "engine/core/errors.h"
#include "engine/core/files.h"
#include "engine/core/memory.h"
#include "engine/core/page_cache.h"
#include "engine/core/resources.h"
#include "engine/isam/isam_filesets.h"
#include "engine/isam/isam_files.h"
#include "engine/isam/isam_state.h"
#include "engine/isam/isam_stored.h"
#include "engine/isam/isam_tables.h"
#include "engine/isam/keyload.h"

#include <cstring>

namespace {

int fail(int rc, int file) { return _IERR(static_cast<int16_t>(rc), static_cast<int16_t>(file)); }

struct addition {
    global_state* gs;
    IFIL* ifil;
    int d;
    int existing;            // indexes in d's row before the call
    int first;               // key number of the first new index
    bool done[ISAM_MAX_KEYS];  // index files created
    uint8_t* old_block;      // the description before a permanent call rewrote it
    uint32_t old_length;
    uint16_t old_def_format;
    bool rewritten;          // the store of the new description began changing the file
    int16_t old_serial_segment;
    uint32_t old_serial_number;
    uint8_t* work;
};

// The stored description with the new indexes after the old ones, stored
// as definition block 0; the old block is kept for the undo.
int store_with_new_indexes(addition* a) {
    global_state* gs = a->gs;
    file_control_block* data = gs->fcb_table[a->d];
    a->old_def_format = data->hdr.def_format;
    int rc = description_read(gs, data, &a->old_block, &a->old_length);
    if (rc) return rc;
    const bool old = description_old_form(data->hdr.def_format);
    uint32_t native = 0, stored = 0;
    char dext[SD_EXTENSION_SIZE] = {}, iext[SD_EXTENSION_SIZE] = {};
    uint8_t* form = nullptr;
    IKEY* keys = nullptr;
    rc = description_decode(a->old_block, a->old_length, old, nullptr, 0, &native, &stored, nullptr, nullptr);
    if (!rc && !(form = static_cast<uint8_t*>(sized_alloc(gs, native)))) rc = E_IFIL_MEMORY;
    if (!rc) rc = description_decode(a->old_block, a->old_length, old, form, native, &native, &stored, dext, iext);
    IFIL both{};
    if (!rc) {
        std::memcpy(&both, form, sizeof both);
        const int total = both.index_count + a->ifil->index_count;
        if (total > ISAM_MAX_KEYS) rc = E_PARAM_TOO_MANY_KEYS;
        else if (!(keys = static_cast<IKEY*>(sized_alloc(gs, uint32_t(total) * uint32_t(sizeof(IKEY))))))
            rc = E_IFIL_MEMORY;
        if (!rc) {
            if (both.index_count) std::memcpy(keys, both.indexes, size_t(both.index_count) * sizeof(IKEY));
            std::memcpy(keys + both.index_count, a->ifil->indexes, size_t(a->ifil->index_count) * sizeof(IKEY));
            both.indexes = keys;
            both.index_count = static_cast<int16_t>(total);
        }
    }
    // Once the store begins changing the file the block may be partly
    // replaced; a store that fails before that left the old one in place.
    if (!rc) rc = description_store(gs, data, &both, dext, iext, &a->rewritten);
    sized_free(gs, keys);
    sized_free(gs, form);
    return rc;
}

// Puts the old description back: 0 when it is there again.
int restore_description(addition* a) {
    file_control_block* data = a->gs->fcb_table[a->d];
    defblk_store_request r{a->old_block, a->old_length, a->old_length, DEF_BLOCK_DESCRIPTION, DEF_CLASS_DATA};
    int rc = defblock_put(a->gs, data, &r);
    if (!rc) data->hdr.def_format = a->old_def_format;
    return rc;
}

void clear_new_entry(global_state* gs, int keyno) {
    isam_state* isam = isam_state_of(gs);
    isam_entry* e = &isam->isam_table[keyno];
    sized_free_clear(gs, &e->index_name);
    e->isam_status = ISAM_STATUS_NONE;
    e->data_file_no = -1;
    isam->key_lists[keyno][0] = -1;
}

// Undoes what the call did: the old description back first; the new index
// files deleted when it is (else only closed), their entries cleared.
void undo(addition* a) {
    global_state* gs = a->gs;
    isam_state* isam = isam_state_of(gs);
    const int16_t error = gs->error_code;
    const bool named = a->rewritten && restore_description(a) != 0;
    file_control_block* data = gs->fcb_table[a->d];
    isam_file_of(data)->serial_segment_offset = a->old_serial_segment;
    data->hdr.serial_number = a->old_serial_number;
    for (int i = a->ifil->index_count - 1; i >= 0; --i) {
        const int keyno = a->first + i;
        if (a->done[i]) named ? CLSFIL(static_cast<int16_t>(keyno), 0) : files_discard(static_cast<int16_t>(keyno));
        clear_new_entry(gs, keyno);
    }
    // A new file closed before its members were defined leaves their
    // numbers reserved: the call gives them back with the file's.
    for (int i = 0; i < a->ifil->index_count; ++i)
        if (gs->fcb_table[a->first + i]->status == FCB_RESERVED) gs->fcb_table[a->first + i]->status = FCB_FREE;
    for (int i = a->existing; i < ISAM_MAX_KEYS; ++i) isam->key_lists[a->d][i] = -1;
    gs->error_code = error;
}

int add_indexes(addition* a, bool permanent, int* failed_file) {
    global_state* gs = a->gs;
    IFIL* ifil = a->ifil;
    isam_state* isam = isam_state_of(gs);
    file_control_block* data = gs->fcb_table[a->d];
    set_names sn{};
    plan_indexes(ifil, &sn.plan);  // names are used as given: no extension
    int rc = create_indexes_at(gs, ifil, a->d, a->first, a->existing, &sn, a->done, failed_file);
    const int total = a->existing + ifil->index_count;
    if (total < ISAM_MAX_KEYS) isam->key_lists[a->d][total] = -1;
    if (!rc && permanent) {
        *failed_file = a->d;
        rc = store_with_new_indexes(a);
    }
    // The load reads the slots in large runs: what the cache holds of the
    // file goes to disk first.
    if (!rc) {
        *failed_file = a->d;
        rc = cache_flush_file(data, true);
    }
    char folder[FILE_NAME_SIZE];
    key_load_folder(data->name, folder);
    for (int i = 0; i < ifil->index_count && !rc; ++i) {
        key_load k{};
        k.gs = gs;
        k.data_file = a->d;
        k.keyno = a->first + i;
        k.folder = folder;
        k.work = a->work;
        *failed_file = k.keyno;
        rc = load_index_keys(&k);
        if (!rc && k.refused) rc = E_KEY_EXISTS;
    }
    if (!rc && data->hdr.serial_number != a->old_serial_number) {
        *failed_file = a->d;
        rc = files_first_change(data);
        if (!rc) rc = files_write_header(data);
    }
    return rc;
}

int incremental(IFIL* ifil, bool permanent) {
    global_state* gs = state_current();
    if (!gs || !gs->is_initialized) return E_NOT_INITIALIZED;
    gs->isam_error = 0;
    if (!ifil) return fail(E_BAD_IFIL, -1);
    const int d = ifil->data_file_no;
    if (ifil->index_count < 1) return fail(E_IIDX_COUNT, d);
    isam_prepare_tables(gs);
    isam_state* isam = isam_state_of(gs);
    if (d < 0 || d >= ISAM_MAX_FILES || d >= gs->max_files || gs->fcb_table[d]->status == FCB_FREE ||
        isam->isam_table[d].isam_status == ISAM_STATUS_NONE || isam->isam_table[d].data_file_no >= 0)
        return fail(E_IIDX_NOT_ISAM, d);
    int existing = 0;
    while (existing < ISAM_MAX_KEYS && isam->key_lists[d][existing] >= 0) ++existing;
    if (existing + ifil->index_count > ISAM_MAX_KEYS) return fail(E_PARAM_TOO_MANY_KEYS, d);
    if (!ifil->indexes) return fail(E_BAD_IFIL, d);
    if (!ifil->indexes[0].index_file) return fail(E_IIDX_NULL_NAME, d);
    for (int i = 0; i < ifil->index_count; ++i)
        if (!ifil->indexes[i].segments) return fail(E_BAD_IFIL, d);
    file_control_block* data = gs->fcb_table[d];
    addition a{};
    a.gs = gs;
    a.ifil = ifil;
    a.d = d;
    a.existing = existing;
    a.old_serial_segment = isam_file_of(data)->serial_segment_offset;
    a.old_serial_number = data->hdr.serial_number;
    // Only the scan of a fixed-length file of its own reads into this
    // buffer; the other scans keep their own.
    if (data->hdr.file_type == FILE_TYPE_FIXED && data->hdr.superfile_kind == SUPERFILE_NONE &&
        !(a.work = static_cast<uint8_t*>(sized_alloc(gs, key_load_work_size(data->hdr.record_length)))))
        return fail(E_IFIL_MEMORY, d);
    int rc = isam_choose_numbers(gs, ifil->open_file_no, ifil->index_count - 1, &a.first);
    int failed_file = d;
    if (!rc) {
        ifil->open_file_no = static_cast<int16_t>(a.first);
        rc = add_indexes(&a, permanent, &failed_file);
        if (rc) undo(&a);
    }
    sized_free(gs, a.work);
    sized_free(gs, a.old_block);
    if (rc) {
        ifil->open_file_no = -1;
        return fail(rc, failed_file);
    }
    gs->isam_file = 0;
    return 0;
}

}  // namespace

extern "C" int16_t PRMIIDX(IFIL* ifil) { return static_cast<int16_t>(incremental(ifil, true)); }

extern "C" int16_t TMPIIDXX(IFIL* ifil, int32_t, const char*, const char*) {
    return static_cast<int16_t>(incremental(ifil, false));
}

extern "C" int16_t TMPIIDX(IFIL* ifil) { return TMPIIDXX(ifil, 0, nullptr, nullptr); }

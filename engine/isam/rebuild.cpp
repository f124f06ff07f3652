// rebuild.cpp: RBLIFIL and RBLIFILX.
//
// The call runs in three steps, each finished before the next begins:
//   1. the data file is repaired through its own operating-system handle
//      (the engine's header checks at open would refuse what is to be
//      repaired): its header is read and checked against the description,
//      marked changed, the slots scanned and their chains rewritten, the
//      resource ring relinked, the file committed and the header written
//      clean;
//   2. the data file is opened as an engine file; every existing index file
//      is looked at (one that carries resources of the application's must
//      have the description's member count, and its resources are kept in
//      memory), then every index file is deleted, created and registered as
//      CREIFIL does, and the kept resources are added to it again;
//   3. each index is loaded from the records: a scan builds every record's
//      key, the sort orders (key, position), and the keys go into the index
//      in ascending order; a key equal to the one before in an index
//      without duplicates is refused and counted.
// The set is closed again at the end.
#include "engine/isam/rebuild.h"
#include "engine/isam/rebuild_scan.h"

#include "engine/core/errors.h"
#include "engine/core/files.h"
#include "engine/core/header.h"
#include "engine/core/le.h"
#include "engine/core/memory.h"
#include "engine/core/page_cache.h"
#include "engine/core/records.h"
#include "engine/core/resources.h"
#include "engine/index/insert.h"
#include "engine/isam/isam_filesets.h"
#include "engine/isam/isam_files.h"
#include "engine/isam/isam_keys.h"
#include "engine/isam/isam_state.h"
#include "engine/isam/isam_stored.h"
#include "engine/isam/isam_tables.h"
#include "engine/isam/keyload.h"
#include "engine/isam/sort.h"
#include "platform/kernel/kernel.h"

#include <algorithm>
#include <cstring>

namespace {

// Resource record offsets (resources.h).
enum : uint32_t {
    RR_MARK = 0,
    RR_SPACE = 2,
    RR_LENGTH = 6,
    RR_NEXT = 14,
    RR_PREV = 18,
    RR_TYPE = 22,
    RR_NUMBER = 26,
    RR_HEADER = 22,
    RR_ID_END = 30,
    RECORD_LENGTH_LEAST = 5,
    SCAN_CHUNK = 1u << 20,   // bytes of slots read at once
};

// A resource of the application's in an index file, kept across its
// re-creation.
struct kept_resource {
    int index;        // the index whose file carried it
    uint32_t length;
    uint8_t* data;    // id first
};

struct rebuild_run {
    global_state* gs;
    IFIL* ifil;
    set_names names;
    int d;
    char data_name[FILE_NAME_SIZE];
    char folder[FILE_NAME_SIZE];
    rebuild_counts counts;
    rebuild_progress progress;
    void* context;
    rebuild_ring ring;
    kept_resource* kept;
    int kept_count, kept_capacity;
    uint8_t* work;        // slot buffer of the scans
    int refused_index;    // the last index that refused a duplicate
};

int fail(int rc, int file) { return _IERR(static_cast<int16_t>(rc), static_cast<int16_t>(file)); }

template <typename T>
bool grow(global_state* gs, T** array, uint32_t count, uint32_t* capacity) {
    if (count < *capacity) return true;
    uint32_t cap = *capacity ? *capacity * 2 : 16;
    T* bigger = static_cast<T*>(sized_alloc(gs, cap * uint32_t(sizeof(T))));
    if (!bigger) return false;
    if (*array) std::memcpy(static_cast<void*>(bigger), *array, count * sizeof(T));
    sized_free(gs, *array);
    *array = bigger;
    *capacity = cap;
    return true;
}

// ---- step 1: the data file ------------------------------------------------------------

// The record length the repair goes by: the header's, unless it is
// implausible (below 5, or the file does not divide into its slots while it
// does into the description's), in which case the description's is taken.
// A plausible header length that differs from the description's is refused:
// taking the description's would rewrite bytes inside real records.
int choose_record_length(const file_header* h, uint32_t file_length, int wanted, uint32_t* out) {
    auto divides = [file_length](uint32_t len) {
        uint32_t first = records_first_slot(len);
        return file_length >= first && (file_length - first) % len == 0;
    };
    const uint32_t theirs = h->record_length, ours = uint32_t(wanted);
    if (theirs == ours) {
        *out = ours;
        return 0;
    }
    if (theirs < RECORD_LENGTH_LEAST || (!divides(theirs) && divides(ours))) {
        *out = ours;
        return 0;
    }
    return E_BAD_IFIL;
}

// Scans the slots of a fixed-length file and rewrites the delete chain:
// *chain the newest deleted slot, *live the records, *end the end of the
// last whole slot.
int scan_fixed(rebuild_run* r, rebuild_file* raw, uint32_t record_length, uint32_t* chain, uint32_t* live,
               uint32_t* end) {
    const uint32_t first = records_first_slot(record_length);
    const uint32_t slots = raw->length > first ? (raw->length - first) / record_length : 0;
    const uint32_t stop = first + slots * record_length;
    const uint32_t per = std::max<uint32_t>(1, SCAN_CHUNK / record_length);
    *chain = 0;
    *live = 0;
    *end = stop;
    uint32_t skip_to = first;  // the slot after the last resource record taken
    for (uint32_t base = 0; base < slots; base += per) {
        const uint32_t n = std::min(per, slots - base);
        const uint32_t at = first + base * record_length;
        int rc = rebuild_read(raw, at, r->work, n * record_length);
        if (rc) return rc;
        for (uint32_t j = 0; j < n; ++j) {
            const uint32_t pos = at + j * record_length;
            if (pos < skip_to) continue;
            uint8_t* rec = r->work + j * record_length;
            if (r->progress && (base + j) % 4096 == 0) r->progress(r->context, 0, base + j, slots);
            if (rec[0] == RESOURCE_MARK_BYTE) {
                uint8_t id[RR_ID_END];
                std::memset(id, 0, sizeof id);
                bool whole = pos + RR_ID_END <= stop;
                if (whole) {
                    if (record_length >= RR_ID_END && j + 1 <= n) std::memcpy(id, rec, RR_ID_END);
                    else if ((rc = rebuild_read(raw, pos, id, RR_ID_END))) return rc;
                }
                const uint32_t space = get_u32(id + RR_SPACE), length = get_u32(id + RR_LENGTH);
                // A number of 0xFFFFFFFF is the fill of a record whose
                // header was written and its data not (resources.cpp
                // writes them in that order): no stored resource has it.
                const bool resource = whole && id[1] == RESOURCE_MARK_BYTE && space > 0 && space % record_length == 0 &&
                                      length >= RR_ID_END - RR_HEADER && length <= space - RR_HEADER &&
                                      space <= stop - pos && get_u32(id + RR_NUMBER) != 0xFFFFFFFFu;
                if (resource) {
                    rc = rebuild_note_resource(&r->ring, 0, get_u32(id + RR_TYPE), get_u32(id + RR_NUMBER), length, pos);
                    if (rc) return rc;
                    skip_to = pos + space;
                    continue;
                }
                ++r->counts.records_damaged;  // becomes a deleted slot below
                rec[0] = DELETE_MARK;
                if ((rc = rebuild_write(raw, pos, rec, 1))) return rc;
            }
            if (rec[0] == DELETE_MARK) {
                if (get_u32(rec + 1) != *chain) {
                    uint8_t link[4];
                    put_u32(link, *chain);
                    if ((rc = rebuild_write(raw, pos + 1, link, 4))) return rc;
                }
                *chain = pos;
                continue;
            }
            ++*live;
        }
    }
    return 0;
}

int repair_data_file(rebuild_run* r) {
    global_state* gs = r->gs;
    IFIL* ifil = r->ifil;
    if (gs->fcb_table[r->d]->status != FCB_FREE) return E_FILE_NUMBER_IN_USE;
    // A member's records are chunks of its host, which the host's rebuild
    // repairs; the member is only opened.
    if (files_is_member_name(r->data_name)) return 0;
    rebuild_file raw{HFILE_ERROR, 0};
    raw.f = _lopen(r->data_name, OF_READWRITE | OF_SHARE_EXCLUSIVE);
    if (raw.f == HFILE_ERROR) {
        gs->system_io_code = static_cast<int16_t>(kernel_last_error());
        return E_OPEN_FAILED;
    }
    uint8_t bytes[FH_SIZE];
    file_header h;
    uint32_t record_length = 0, chain = 0, live = 0, end = 0, anchor = 0;
    int rc = kernel_file_length(raw.f, &raw.length) ? E_SEEK : 0;
    if (!rc) rc = raw.length < FH_SIZE ? E_READ : rebuild_read(&raw, 0, bytes, FH_SIZE);
    if (!rc) {
        header_decode(bytes, &h);
        if (h.version != FILE_VERSION) rc = E_VERSION;
        else if (h.superfile_kind == SUPERFILE_HOST) rc = E_WRONG_FILE_TYPE;
        else if ((h.file_mode & FM_VARIABLE) != (ifil->data_mode & FM_VARIABLE)) rc = E_FIXED_VS_VARIABLE;
        else if (h.file_type == FILE_TYPE_INDEX) rc = E_WRONG_FILE_TYPE;
    }
    if (!rc && (h.file_mode & FM_VARIABLE)) {
        rc = rebuild_variable_file(gs, &raw, &h, uint16_t(ifil->data_mode), uint16_t(ifil->record_length),
                                   uint16_t(ifil->data_extent), r->d,
                                   r->data_name, &r->ring, &r->counts, r->progress, r->context);
        if (raw.f != HFILE_ERROR) _lclose(raw.f);
        return rc;
    }
    if (!rc) rc = choose_record_length(&h, raw.length, ifil->record_length, &record_length);
    if (!rc && !(r->work = static_cast<uint8_t*>(
                     sized_alloc(gs, key_load_work_size(record_length)))))
        rc = E_REBUILD_RECORD_TOO_LONG;
    if (!rc) {
        // Marked changed before anything else is written.
        h.version = FILE_VERSION;
        h.update_flag = UPDATE_CHANGED;
        rebuild_plain_header(&h, static_cast<uint16_t>(ifil->data_mode & ~FM_VARIABLE));
        h.file_type = FILE_TYPE_FIXED;
        // A data file keeps no index of its own: no node geometry.
        h.node_size = h.node_area_size = h.leaf_highkey_offset = h.leaf_key_limit = 0;
        h.key_length = 0;
        h.key_type = 0;
        h.root_node = h.first_leaf = 0;
        h.record_length = static_cast<uint16_t>(record_length);
        h.extension_size = static_cast<uint16_t>(ifil->data_extent);
        h.entry_count = 0;
        h.resource_anchor = 0;
        header_encode(&h, bytes);
        rc = rebuild_write(&raw, 0, bytes, FH_SIZE);
    }
    if (!rc && raw.length < records_first_slot(record_length)) {
        // Cut inside the header's area: its filler is made whole again, so
        // that the slots begin where the file ends.
        uint8_t fill[FH_SIZE + 256];
        std::memset(fill, 0xFF, sizeof fill);
        const uint32_t first = records_first_slot(record_length);
        rc = rebuild_write(&raw, raw.length, fill, first - raw.length);
        if (!rc) raw.length = first;
    }
    if (!rc) rc = scan_fixed(r, &raw, record_length, &chain, &live, &end);
    if (!rc) rc = rebuild_relink(&r->ring, &raw, &anchor);
    if (!rc) rc = rebuild_commit(&raw);
    if (!rc) {
        h.delete_chain_head = chain;
        h.entry_count = live;
        h.logical_end = h.physical_end = end - 1;
        h.resource_anchor = anchor;
        h.update_flag = UPDATE_CLEAN;
        header_encode(&h, bytes);
        rc = rebuild_write(&raw, 0, bytes, FH_SIZE);
    }
    if (!rc) rc = rebuild_commit(&raw);
    _lclose(raw.f);
    r->counts.records_kept = live;
    return rc;
}

// ---- step 2: the index files ------------------------------------------------------

// Keeps in memory every resource of the application's (type not 0) of the
// index file `name`, opened at number f; a file that cannot be opened is
// absent and keeps nothing. One that carries such resources must have the
// description's member count.
int look_at_index_file(rebuild_run* r, int index, int f, const char* name) {
    global_state* gs = r->gs;
    if (OPNFIL(static_cast<int16_t>(f), name, FM_READ_ONLY | FM_OPEN_DIRTY) != 0) {
        gs->error_code = 0;
        return 0;
    }
    int rc = 0;
    uint8_t id[12] = {};
    uint32_t pos = GETRES(static_cast<int16_t>(f), id, id, sizeof id, 8 | 0x40);
    for (uint32_t guard = 0; pos && !rc && guard < 65536; ++guard) {
        if (gs->fcb_table[f]->hdr.member_count != r->names.plan.members[index]) {
            rc = E_INDEX_COUNT;
            break;
        }
        const uint32_t length = get_u32(id + 8);
        uint8_t* data = length > 8 && length < SIZED_MAX ? static_cast<uint8_t*>(sized_alloc(gs, length)) : nullptr;
        uint32_t kc = uint32_t(r->kept_capacity);
        if (!data || !grow(gs, &r->kept, uint32_t(r->kept_count), &kc)) {
            sized_free(gs, data);
            if (data) rc = E_IFIL_MEMORY;
            break;
        }
        r->kept_capacity = int(kc);
        if (GETRES(static_cast<int16_t>(f), id, data, length, 2) == 0) {
            sized_free(gs, data);
            break;
        }
        r->kept[r->kept_count++] = kept_resource{index, length, data};
        pos = GETRES(static_cast<int16_t>(f), id, id, sizeof id, 128 | 0x40);
    }
    CLSFIL(static_cast<int16_t>(f), 0);
    gs->error_code = 0;
    return rc;
}

// Whether the index file inside a host opened at f (for index i) is kept as
// it is: closed cleanly, with the description's members and key layout, and
// holding no key, as the host's rebuild leaves it (its nodes on its
// deleted-node list, which the load takes them from again).
bool keeps_empty_member(rebuild_run* r, int i, int f) {
    global_state* gs = r->gs;
    const int members = r->names.plan.members[i];
    if (gs->fcb_table[f]->hdr.update_flag != UPDATE_CLEAN || gs->fcb_table[f]->hdr.member_count != members ||
        i + members >= r->ifil->index_count)
        return false;
    for (int k = 0; k <= members; ++k) {
        const IKEY& key = r->ifil->indexes[i + k];
        const file_header& h = gs->fcb_table[f + k]->hdr;
        if (h.entry_count || h.root_node || h.key_length != key.key_length || h.duplicates != key.duplicates ||
            h.key_type != (key.key_type & ~KEYTYPE_NO_REUSE))
            return false;
    }
    return true;
}

int make_indexes(rebuild_run* r, int* failed_file) {
    global_state* gs = r->gs;
    IFIL* ifil = r->ifil;
    char name[FILE_NAME_SIZE];
    for (int i = 0; i < ifil->index_count; ++i) {
        if (!r->names.plan.starts[i]) continue;
        index_file_name(ifil, i, r->names.iext, name);
        *failed_file = r->d + 1 + i;
        int rc = look_at_index_file(r, i, r->d + 1 + i, name);
        if (rc) return rc;
    }
    bool kept[ISAM_MAX_KEYS] = {};  // index files inside a host kept open as they are
    for (int i = 0; i < ifil->index_count; ++i) {
        if (!r->names.plan.starts[i]) continue;
        index_file_name(ifil, i, r->names.iext, name);
        if (!files_is_member_name(name)) {
            kernel_delete(name);
            continue;
        }
        // A member of a host that holds keys is deleted through its host
        // (its old nodes stay there as a deleted member's); one that cannot
        // be opened is absent.
        const int16_t f = static_cast<int16_t>(r->d + 1 + i);
        *failed_file = f;
        if (OPNFIL(f, name, FM_OPEN_DIRTY) != 0) {
            gs->error_code = 0;
        } else if (keeps_empty_member(r, i, f)) {
            kept[i] = true;
        } else if (int rc = DELFIL(f)) {
            return rc;
        }
    }
    bool done[ISAM_MAX_KEYS] = {};
    int rc = enter_data_file(gs, r->d, ISAM_STATUS_IFIL, ifil);
    if (!rc) rc = create_indexes(gs, ifil, r->d, &r->names, done, failed_file);
    if (!rc && ifil->index_count < ISAM_MAX_KEYS) isam_state_of(gs)->key_lists[r->d][ifil->index_count] = -1;
    for (int k = 0; k < r->kept_count && !rc; ++k) {
        if (kept[r->kept[k].index]) continue;  // still in its file
        *failed_file = r->d + 1 + r->kept[k].index;
        rc = ADDRES(static_cast<int16_t>(*failed_file), r->kept[k].data, r->kept[k].length);
    }
    return rc;
}

// ---- step 3: the keys ----------------------------------------------------------------

int load_index(rebuild_run* r, int i) {
    key_load k{};
    k.gs = r->gs;
    k.data_file = r->d;
    k.keyno = r->d + 1 + i;
    k.folder = r->folder;
    k.work = r->work;
    k.progress = r->progress;
    k.context = r->context;
    k.phase = 1 + i;
    int rc = load_index_keys(&k);
    // A member's records are counted by the first load (the host's rebuild
    // scanned them).
    if (i == 0 && r->gs->fcb_table[r->d]->hdr.superfile_kind == SUPERFILE_MEMBER) r->counts.records_kept = k.records;
    r->counts.keys_refused += k.refused;
    r->counts.sort_runs += k.sorted.runs;
    r->counts.merge_passes += k.sorted.passes;
    r->counts.work_files += k.sorted.work_files;
    if (k.refused) r->refused_index = k.keyno;
    return rc;
}

int run_rebuild(rebuild_run* r, int* failed_file) {
    global_state* gs = r->gs;
    IFIL* ifil = r->ifil;
    *failed_file = r->d;
    int rc = repair_data_file(r);
    if (rc) return rc;
    const int mode = ifil->data_mode & FM_PERMANENT_MASK & ~(FM_SHARED | FM_READ_ONLY);
    rc = OPNFIL(static_cast<int16_t>(r->d), r->data_name, static_cast<int16_t>(mode));
    if (rc) return rc;
    // A file whose anchor was lost gets a new one, its other resources
    // linked behind it.
    if (gs->fcb_table[r->d]->hdr.resource_anchor == 0 && !(ifil->data_mode & FM_NO_RESOURCES)) {
        rc = ENARES(static_cast<int16_t>(r->d));
        if (!rc) rc = rebuild_link_behind_anchor(gs->fcb_table[r->d], &r->ring);
    }
    if (!rc) rc = make_indexes(r, failed_file);
    const uint32_t serial_before = gs->fcb_table[r->d]->hdr.serial_number;
    for (int i = 0; i < ifil->index_count && !rc; ++i) {
        *failed_file = r->d + 1 + i;
        rc = load_index(r, i);
    }
    file_control_block* data = gs->fcb_table[r->d];
    if (!rc && data->hdr.serial_number != serial_before) {
        *failed_file = r->d;
        rc = files_first_change(data);
        if (!rc) rc = files_write_header(data);
    }
    if (!rc && ifil->open_file_no == -99 && !(ifil->data_mode & FM_NO_RESOURCES)) {
        *failed_file = r->d;
        rc = description_store(gs, data, ifil, r->names.dext, r->names.iext);
    }
    return rc;
}

}  // namespace

int rebuild_set(global_state* gs, IFIL* ifil, const char* data_ext, const char* index_ext, rebuild_counts* counts,
                rebuild_progress progress, void* context) {
    if (counts) *counts = rebuild_counts{};
    gs->isam_error = 0;
    if (!ifil || !ifil->file_name || ifil->index_count < 0 || (ifil->index_count > 0 && !ifil->indexes))
        return fail(E_BAD_IFIL, ifil ? ifil->data_file_no : -1);
    if (ifil->data_mode & FM_SUPERFILE) return fail(E_WRONG_FILE_TYPE, ifil->data_file_no);
    if (ifil->index_count > ISAM_MAX_KEYS) return fail(E_PARAM_TOO_MANY_KEYS, ifil->data_file_no);
    for (int i = 0; i < ifil->index_count; ++i)
        if (!ifil->indexes[i].segments) return fail(E_BAD_IFIL, ifil->data_file_no);
    if (ifil->record_length < ((ifil->data_mode & FM_VARIABLE) ? 0 : int(RECORD_LENGTH_LEAST)))
        return fail(E_RECORD_TOO_SHORT, ifil->data_file_no);
    isam_prepare_tables(gs);
    rebuild_run r{};
    r.gs = gs;
    r.ring.gs = gs;
    r.ifil = ifil;
    r.progress = progress;
    r.context = context;
    int rc = isam_choose_numbers(gs, ifil->data_file_no, ifil->index_count, &r.d);
    if (rc) return fail(rc, ifil->data_file_no);
    prepare_names(gs, data_ext ? data_ext : "", index_ext ? index_ext : "", ifil, &r.names);
    make_name(r.data_name, ifil->file_name, r.names.dext);
    key_load_folder(r.data_name, r.folder);
    const bool store = ifil->open_file_no == -99;
    // A host that the opens of members open is closed again at the end.
    bool* open_before = static_cast<bool*>(sized_alloc(gs, uint32_t(gs->max_files)));
    if (!open_before) return fail(E_REBUILD_RECORD_TOO_LONG, ifil->data_file_no);
    for (int n = 0; n < gs->max_files; ++n) open_before[n] = gs->fcb_table[n]->status != FCB_FREE;
    gs->rebuild_flag = 1;
    int failed_file = r.d;
    rc = run_rebuild(&r, &failed_file);
    // Whatever happened: the set is closed, the work memory given back.
    file_control_block* data = gs->fcb_table[r.d];
    if (data->status != FCB_FREE) {
        if (isam_state_of(gs)->isam_table[r.d].isam_status) {
            int closed = close_set(gs, r.d, false);
            if (!rc) rc = closed;
        } else {
            int closed = CLSFIL(static_cast<int16_t>(r.d), 0);
            if (!rc) rc = closed;
        }
    }
    for (int i = 0; i < ifil->index_count; ++i) {
        file_control_block* k = gs->fcb_table[r.d + 1 + i];
        if (k->status != FCB_FREE && k->hdr.member_number == 0) CLSFIL(static_cast<int16_t>(r.d + 1 + i), 0);
    }
    for (int n = 0; n < gs->max_files; ++n)
        if (!open_before[n] && gs->fcb_table[n]->status != FCB_FREE &&
            gs->fcb_table[n]->hdr.superfile_kind == SUPERFILE_HOST)
            CLSFIL(static_cast<int16_t>(n), 0);
    sized_free(gs, open_before);
    // An index file closed before its members were defined leaves their
    // numbers reserved (the numbers were free when the call chose them): the
    // call gives them back, so that a rebuild run again can take them.
    for (int i = 0; i < ifil->index_count; ++i)
        if (gs->fcb_table[r.d + 1 + i]->status == FCB_RESERVED) gs->fcb_table[r.d + 1 + i]->status = FCB_FREE;
    for (int k = 0; k < r.kept_count; ++k) sized_free(gs, r.kept[k].data);
    sized_free(gs, r.kept);
    rebuild_ring_free(&r.ring);
    sized_free(gs, r.work);
    gs->rebuild_flag = 0;
    ifil->open_file_no = static_cast<int16_t>(store ? -99 : -1);
    if (counts) *counts = r.counts;
    if (!rc && r.counts.keys_refused) {
        gs->error_code = E_KEY_EXISTS;
        return fail(E_KEY_EXISTS, r.refused_index);
    }
    if (rc) {
        gs->error_code = static_cast<int16_t>(rc);
        return fail(rc, failed_file);
    }
    gs->error_code = 0;
    gs->isam_file = 0;
    return 0;
}

extern "C" int16_t RBLIFILX(IFIL* ifil, const char* data_ext, const char* index_ext, int32_t, const char*,
                            const char*) {
    global_state* gs = state_current();
    if (!gs || !gs->is_initialized) return E_NOT_INITIALIZED;
    return static_cast<int16_t>(rebuild_set(gs, ifil, data_ext, index_ext, nullptr, nullptr, nullptr));
}

extern "C" int16_t RBLIFIL(IFIL* ifil) { return RBLIFILX(ifil, nullptr, nullptr, 0, nullptr, nullptr); }

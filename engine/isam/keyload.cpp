// keyload.cpp: an index loaded from its data file's records through the
// external sort.
#include "engine/isam/keyload.h"

#include "engine/core/le.h"
#include "engine/core/page_cache.h"
#include "engine/core/records.h"
#include "engine/core/resources.h"
#include "engine/index/load.h"
#include "engine/isam/isam_keys.h"
#include "engine/isam/isam_state.h"
#include "engine/isam/rebuild_scan.h"
#include "engine/isam/sort.h"

#include <algorithm>
#include <cstring>

namespace {

enum : uint32_t {
    RR_SPACE = 2,              // a resource record's space (resources.h)
    RR_HEAD = 6,
    SCAN_CHUNK = 1u << 20,     // bytes of slots read at once
    RESOURCE_ID_END = 30,      // room past the last slot for a resource's id
    PROGRESS_STEP = 4096,
};

uint32_t slots_per_read(uint32_t record_length) { return std::max<uint32_t>(1, SCAN_CHUNK / record_length); }

// Every live record's key (and position) into the sort.
int feed_sort(key_load* k, sort_control* sort) {
    global_state* gs = k->gs;
    file_control_block* data = gs->fcb_table[k->data_file];
    if (data->hdr.superfile_kind == SUPERFILE_MEMBER) return key_load_feed_member(k, sort);
    if (data->hdr.file_type == FILE_TYPE_VARIABLE) return key_load_feed_variable(k, sort);
    const uint32_t record_length = data->hdr.record_length;
    const uint32_t first = records_first_slot(record_length);
    // Space taken at the end (a resource's tail) may not be written yet: the
    // file's own length bounds the scan as well.
    uint32_t stop = data->hdr.logical_end + 1, length = 0;
    if (io_file_length(data, &length) == 0 && length < stop) stop = length;
    const uint32_t slots = stop > first ? (stop - first) / record_length : 0;
    const uint32_t per = slots_per_read(record_length);
    uint32_t skip_to = first;
    int rc = 0;
    for (uint32_t base = 0; base < slots && !rc; base += per) {
        const uint32_t n = std::min(per, slots - base);
        const uint32_t at = first + base * record_length;
        rc = io_transfer(IO_READ, data, at, k->work, n * record_length, nullptr);
        for (uint32_t j = 0; j < n && !rc; ++j) {
            const uint32_t pos = at + j * record_length;
            uint8_t* rec = k->work + j * record_length;
            if (pos < skip_to || rec[0] == DELETE_MARK) continue;
            if (rec[0] == RESOURCE_MARK_BYTE) {
                uint8_t head[RR_HEAD];
                if ((rc = io_transfer(IO_READ, data, pos, head, sizeof head, nullptr))) break;
                skip_to = pos + std::max(get_u32(head + RR_SPACE), record_length);
                continue;
            }
            rc = key_load_add(k, sort, rec, record_length, pos);
        }
    }
    return rc;
}

}  // namespace

int key_load_add(key_load* k, sort_control* sort, uint8_t* rec, uint32_t length, uint32_t position) {
    global_state* gs = k->gs;
    file_control_block* data = gs->fcb_table[k->data_file];
    const file_header& index = gs->fcb_table[k->keyno]->hdr;
    const uint16_t serial_at = isam_file_of(data)->serial_segment_offset;
    ++k->records;
    if (serial_at && uint32_t(serial_at) - 1 + 4 <= length) {
        uint32_t serial = get_u32(rec + serial_at - 1);
        if (serial > data->hdr.serial_number) data->hdr.serial_number = serial;
    }
    uint8_t key[SORT_RECORD_MAX];
    int key_length = 0, failed = k->keyno;
    int rc = key_build(gs, k->keyno, rec, key, position, length, &key_length, &failed);
    if (rc || key_length == 0) return rc;
    if (!index.duplicates) put_be32(key + index.key_length, position);
    return sort_add(sort, key);
}

void key_load_folder(const char* name, char* out) {
    std::memset(out, 0, FILE_NAME_SIZE);
    const char* slash = std::strrchr(name, '/');
    if (slash) std::memcpy(out, name, size_t(slash - name) + (slash == name ? 1 : 0));
}

uint32_t key_load_work_size(uint32_t record_length) {
    return slots_per_read(record_length) * record_length + RESOURCE_ID_END;
}

namespace {

// The sorted keys, one a call, for load_keys; reports the progress of the
// keys it entered (those given, less the ones it refused) as they pass.
struct sorted_keys {
    key_load* k;
    sort_control* sort;
    uint32_t key_length;
    uint32_t record_size;
    uint32_t given;
    uint32_t reported;
};

int next_sorted_key(void* context, uint8_t* key, uint32_t* recbyt) {
    sorted_keys* s = static_cast<sorted_keys*>(context);
    key_load* k = s->k;
    const uint32_t loaded = s->given - k->refused;
    if (k->progress && loaded != s->reported && loaded % PROGRESS_STEP == 0) {
        s->reported = loaded;
        k->progress(k->context, k->phase, loaded, 0);
    }
    const uint8_t* rec = nullptr;
    int got = sort_next(s->sort, &rec);
    if (got) return got;
    std::memcpy(key, rec, s->key_length);
    *recbyt = get_be32(rec + s->record_size - 4);
    ++s->given;
    return 0;
}

}  // namespace

int load_index_keys(key_load* k) {
    global_state* gs = k->gs;
    file_control_block* index = gs->fcb_table[k->keyno];
    const uint32_t key_length = index->hdr.key_length;
    const bool duplicates = index->hdr.duplicates != 0;
    const uint32_t record_size = duplicates ? key_length : key_length + 4;
    k->refused = 0;
    k->records = 0;
    sort_control* sort = nullptr;
    // The area the live records' keys take (the count is the header's, which
    // only sizes the area: more keys than it says go through work files).
    const file_header& dh = gs->fcb_table[k->data_file]->hdr;
    // A variable-length file's entry_count counts its free chunks: its
    // records are at most as many as chunks of the shortest record fit.
    const uint32_t records = dh.file_type == FILE_TYPE_VARIABLE
                                 ? fcb_handle_owner(gs->fcb_table[k->data_file])->hdr.logical_end /
                                       (VH_SHORT_SIZE + std::max<uint32_t>(dh.record_length, 1))
                                 : dh.entry_count;
    const uint32_t area = sort_area_for(gs, record_size, records);
    int rc = sort_start(gs, k->folder, record_size, SORT_FAN_IN_MAX, area, &sort);
    if (rc) return rc;
    rc = feed_sort(k, sort);
    // The keys come in ascending order, each equal one of an index without
    // duplicates right behind the first (the sort orders them by record
    // position): the load refuses it as not above the one before, and
    // counts it. However the load ends, no load of the index stays active.
    if (!rc) {
        sorted_keys s{k, sort, key_length, record_size, 0, 0};
        rc = load_keys(gs, index, next_sorted_key, &s, &k->refused);
    }
    sort_get_figures(sort, &k->sorted);
    sort_end(sort);
    return rc;
}

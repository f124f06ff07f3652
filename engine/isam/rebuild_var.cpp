// rebuild_var.cpp: the repair of a variable-length data file and the loading
// of keys from its records.
//
// The repair runs in two passes. The first, through the file's own system
// handle, walks the chunks from the first one (at node_size) to the end of
// the file and takes each header for what the rule of rebuild_scan.h lets it
// be; a run of free chunks becomes one free chunk, its header written once
// the run ends. Damaged bytes are resynchronised: the positions behind them
// are tried one by one until a header is an active record or a resource,
// and the stretch up to it becomes a free chunk. The first pass ends with
// the header written: logical_end at the end of the last chunk, the space
// index empty, update_flag still 0xFF. The second pass opens the file as an
// engine file and enters every free chunk below that logical_end in the
// space index, whose nodes are taken behind it; closing the file then
// writes it clean.
#include "engine/isam/rebuild_scan.h"

#include "engine/core/chunk.h"
#include "engine/core/files.h"
#include "engine/core/le.h"
#include "engine/core/memory.h"
#include "engine/core/page_cache.h"
#include "engine/core/records.h"
#include "engine/core/resources.h"
#include "engine/index/insert.h"
#include "engine/index/varlen.h"
#include "engine/isam/keyload.h"

#include <algorithm>
#include <cstring>

namespace {

enum : uint32_t {
    WINDOW = 1u << 20,        // bytes of the file read at once
    PROGRESS_STEP = 4096,     // chunks between progress reports
    RESOURCE_LEAST = uint32_t(RR_HEADER_SIZE) + RID_SIZE,  // a resource record's header and id
};

// Bytes [start, start + size) of the file, read at once.
struct window {
    rebuild_file* file;
    uint8_t* bytes;
    uint32_t start, size;
};

// Points *out at the `n` bytes at `p` (p + n within the file).
int window_at(window* w, uint32_t p, uint32_t n, const uint8_t** out) {
    if (p < w->start || p - w->start + uint64_t(n) > w->size) {
        const uint32_t want = std::min<uint32_t>(WINDOW, w->file->length - p);
        w->size = 0;
        int rc = rebuild_read(w->file, p, w->bytes, want);
        if (rc) return rc;
        w->start = p;
        w->size = want;
    }
    *out = w->bytes + (p - w->start);
    return 0;
}

// Writes through to the file and keeps the window's copy in step.
int window_write(window* w, uint32_t p, const uint8_t* data, uint32_t n) {
    int rc = rebuild_write(w->file, p, data, n);
    if (rc) return rc;
    for (uint32_t i = 0; i < n; ++i)
        if (p + i >= w->start && p + i - w->start < w->size) w->bytes[p + i - w->start] = data[i];
    return 0;
}

enum chunk_kind {
    CHUNK_DAMAGED,
    CHUNK_RECORD,    // active, with data
    CHUNK_FREE,      // free space as it stands
    CHUNK_TO_FREE,   // becomes free space: its header is rewritten
    CHUNK_RESOURCE,
};

struct var_scan {
    window w;
    uint32_t hs;          // chunk header size
    uint32_t node_size;
    rebuild_ring* ring;
    rebuild_counts* counts;
    rebuild_progress progress;
    void* context;
    // The run of free chunks that ends at the chunk being looked at.
    uint32_t run_at, run_total;
    bool run_dirty;       // its header on disk is not yet the run's
};

// What the header at p can be; *h gets it decoded.
int classify(var_scan* s, uint32_t p, vrec_header* h, chunk_kind* kind) {
    const uint8_t* b = nullptr;
    int rc = window_at(&s->w, p, s->hs, &b);
    if (rc) return rc;
    vrec_decode(b, s->hs, h);
    *kind = CHUNK_DAMAGED;
    const uint32_t length = s->w.file->length;
    if (h->mark == VMARK_RESOURCE) {
        // The record fills its chunk but for the chunk header's size, so at
        // the end of the file the chunk's last bytes were never written.
        if (vrec_header_fits(h, s->hs, p, uint64_t(length) + s->hs) && h->total >= RESOURCE_LEAST &&
            h->used >= RID_SIZE && h->used <= h->total - RR_HEADER_SIZE &&
            uint64_t(p) + RR_HEADER_SIZE + h->used <= length)
            *kind = CHUNK_RESOURCE;
        return 0;
    }
    if (!vrec_mark_known(h->mark) || !vrec_header_fits(h, s->hs, p, length)) return 0;
    switch (h->mark) {
    case VMARK_ACTIVE: *kind = h->used ? CHUNK_RECORD : CHUNK_TO_FREE; break;
    // An old node of the space index, which is made again.
    case VMARK_NODE: *kind = h->total == s->hs + s->node_size ? CHUNK_TO_FREE : CHUNK_DAMAGED; break;
    // A plain file's free space is listed: a member's mark has no place here.
    case VMARK_FREE:
    case VMARK_MEMBER_FREE: *kind = h->mark == VMARK_FREE && h->used == 0 ? CHUNK_FREE : CHUNK_TO_FREE; break;
    }
    return 0;
}

int write_free(var_scan* s, uint32_t p, uint32_t total) {
    uint8_t b[VH_LONG_SIZE];
    vrec_header f{VMARK_FREE, total, 0, 0, 0};
    vrec_encode(&f, b, s->hs);
    return window_write(&s->w, p, b, s->hs);
}

int end_run(var_scan* s) {
    int rc = s->run_at && s->run_dirty ? write_free(s, s->run_at, s->run_total) : 0;
    s->run_at = 0;
    return rc;
}

// The free chunk at p joins the run in front of it, or starts one.
int add_free(var_scan* s, uint32_t p, uint32_t total, bool dirty) {
    if (s->run_at && s->run_total <= UINT32_MAX - total) {
        s->run_total += total;
        s->run_dirty = true;
        return 0;
    }
    int rc = end_run(s);
    s->run_at = p;
    s->run_total = total;
    s->run_dirty = dirty;
    return rc;
}

// The first position behind damaged bytes at p whose header is an active
// record or a resource; 0 when the file ends first.
int resynchronise(var_scan* s, uint32_t p, uint32_t* next) {
    *next = 0;
    const uint32_t length = s->w.file->length;
    for (uint32_t q = p + s->hs; q <= length - s->hs; ++q) {
        vrec_header h;
        chunk_kind kind;
        int rc = classify(s, q, &h, &kind);
        if (rc) return rc;
        if (kind == CHUNK_RECORD || kind == CHUNK_RESOURCE || (kind == CHUNK_TO_FREE && h.mark == VMARK_ACTIVE)) {
            *next = q;
            return 0;
        }
    }
    return 0;
}

// The first pass: *end gets the end of the last chunk.
int scan_chunks(var_scan* s, uint32_t* end) {
    const uint32_t length = s->w.file->length;
    uint32_t p = s->node_size, chunks = 0;
    int rc = 0;
    while (!rc && p < length && length - p >= s->hs) {
        vrec_header h;
        chunk_kind kind;
        if ((rc = classify(s, p, &h, &kind))) break;
        if (s->progress && ++chunks % PROGRESS_STEP == 0)
            s->progress(s->context, 0, chunks, uint32_t(uint64_t(chunks) * length / p));
        if (kind == CHUNK_DAMAGED) {
            uint32_t next = 0;
            if ((rc = resynchronise(s, p, &next))) break;
            // Nothing sound follows: the file ends here. What lies behind is
            // not counted: files are extended ahead of their records, so a
            // crash leaves such bytes behind the last chunk.
            if (next == 0) break;
            ++s->counts->records_damaged;
            h.total = next - p;
            rc = add_free(s, p, h.total, true);
        } else if (kind == CHUNK_FREE || kind == CHUNK_TO_FREE) {
            rc = add_free(s, p, h.total, kind == CHUNK_TO_FREE);
        } else {
            rc = end_run(s);
            if (!rc && kind == CHUNK_RECORD) ++s->counts->records_kept;
            if (!rc && kind == CHUNK_RESOURCE) {
                const uint8_t* id = nullptr;
                rc = window_at(&s->w, p + RR_DATA, RID_SIZE, &id);
                if (!rc)
                    rc = rebuild_note_resource(s->ring, 0, get_u32(id + RID_TYPE), get_u32(id + RID_NUMBER), h.used, p);
            }
        }
        if (!rc) p += h.total;
    }
    if (!rc) rc = end_run(s);
    if (s->progress) s->progress(s->context, 0, s->counts->records_kept, s->counts->records_kept);
    *end = p;
    return rc;
}

// The node size the chunks begin at: whole sectors, within what the engine
// and a variable-length file allow, and agreeing with the node area (both
// are set together at creation).
bool node_size_plausible(const global_state* gs, const file_header* h) {
    const uint32_t ns = h->node_size;
    const uint32_t most = SECTOR_SIZE * std::min<uint32_t>(uint32_t(gs->node_sectors), VARIABLE_NODE_SECTORS_MAX);
    return ns >= SECTOR_SIZE && ns % SECTOR_SIZE == 0 && ns <= most && h->node_area_size == ns - NODE_HEADER_SIZE;
}

// The second pass: every free chunk below `end` into the space index of the
// file opened at d.
int list_free_chunks(global_state* gs, int d, uint32_t end) {
    file_control_block* fcb = gs->fcb_table[d];
    for (uint32_t p = fcb->hdr.node_size; p < end;) {
        vrec_header h;
        int rc = vrec_read_header(fcb, p, &h);
        if (rc) return rc;
        if (h.mark == VMARK_FREE) {
            uint8_t key[SK_SIZE];
            space_key(fcb, h.total, p, key);
            if ((rc = add_key(gs, fcb, key, p, ADD_INTERNAL))) return rc;
        }
        p += h.total;
    }
    return 0;
}

}  // namespace

int rebuild_variable_file(global_state* gs, rebuild_file* file, file_header* h, uint16_t mode, uint16_t record_length,
                          uint16_t extension, int d, const char* name, rebuild_ring* ring, rebuild_counts* counts,
                          rebuild_progress progress, void* context) {
    if (!node_size_plausible(gs, h)) return E_NODE_SIZE_TOO_LARGE;
    var_scan s{};
    s.w.file = file;
    s.hs = vrec_header_size_of(SUPERFILE_NONE);
    s.node_size = h->node_size;
    s.ring = ring;
    s.counts = counts;
    s.progress = progress;
    s.context = context;
    if (!(s.w.bytes = static_cast<uint8_t*>(sized_alloc(gs, WINDOW)))) return E_REBUILD_RECORD_TOO_LONG;

    // Marked changed before anything else is written; the space index is
    // empty until the second pass.
    h->update_flag = UPDATE_CHANGED;
    rebuild_plain_header(h, static_cast<uint16_t>(mode | FM_VARIABLE));
    h->file_type = FILE_TYPE_VARIABLE;
    h->record_length = record_length;
    h->extension_size = extension;
    h->entry_count = 0;
    h->root_node = 0;
    h->first_leaf = 0;
    h->delete_chain_head = 0;
    h->resource_anchor = 0;
    header_space_index_geometry(h);
    uint8_t bytes[FH_SIZE];
    header_encode(h, bytes);
    int rc = rebuild_write(file, 0, bytes, FH_SIZE);
    if (!rc && file->length < s.node_size) {
        // Cut before its first chunk: the chunks begin where the file ends.
        uint8_t fill[SECTOR_SIZE * VARIABLE_NODE_SECTORS_MAX];
        std::memset(fill, 0, sizeof fill);
        rc = rebuild_write(file, file->length, fill, s.node_size - file->length);
        if (!rc) file->length = s.node_size;
    }
    uint32_t end = 0, anchor = 0;
    if (!rc) rc = scan_chunks(&s, &end);
    sized_free(gs, s.w.bytes);
    if (!rc) rc = rebuild_relink(ring, file, &anchor);
    if (!rc) {
        // The space index's nodes go behind the chunks the scan found.
        h->logical_end = h->physical_end = end - 1;
        h->resource_anchor = anchor;
        header_encode(h, bytes);
        rc = rebuild_write(file, 0, bytes, FH_SIZE);
    }
    if (!rc) rc = rebuild_commit(file);
    if (rc) return rc;

    // The system handle is closed by the caller before this second open.
    _lclose(file->f);
    file->f = HFILE_ERROR;
    rc = OPNFIL(static_cast<int16_t>(d), name, FM_VARIABLE | FM_OPEN_DIRTY);
    if (rc) return rc;
    rc = list_free_chunks(gs, d, end);
    // Complete: the close commits the file and writes it clean.
    if (!rc) gs->fcb_table[d]->hdr.update_flag = UPDATE_CHANGED;
    int closed = CLSFIL(static_cast<int16_t>(d), 0);
    return rc ? rc : closed;
}

// ---- keys -----------------------------------------------------------------------------

int key_load_feed_variable(key_load* k, sort_control* sort) {
    global_state* gs = k->gs;
    file_control_block* data = gs->fcb_table[k->data_file];
    const uint32_t hs = vrec_header_size(data);
    const uint32_t stop = data->hdr.logical_end + 1;
    uint8_t* w = static_cast<uint8_t*>(sized_alloc(gs, WINDOW));
    if (!w) return E_REBUILD_RECORD_TOO_LONG;
    uint8_t* big = nullptr;
    uint32_t start = 0, size = 0;  // the window holds [start, start + size)
    // Reads [p, p + n) into the window, from p, unless it is there already.
    auto bytes_at = [&](uint32_t p, uint32_t n, uint8_t** out) {
        if (p < start || p - start + uint64_t(n) > size) {
            // The last chunk's last bytes may never have been written (a
            // resource record's): the window ends where the file does.
            uint32_t moved = 0;
            start = p;
            int rc = io_transfer(IO_READ, data, p, w, std::min<uint32_t>(WINDOW, stop - p), &moved);
            size = moved;
            if (rc == E_READ && moved >= n) rc = gs->error_code = 0;
            if (rc) return rc;
        }
        *out = w + (p - start);
        return 0;
    };
    int rc = 0;
    for (uint32_t p = data->hdr.node_size; !rc && p < stop && stop - p >= hs;) {
        uint8_t* b = nullptr;
        if ((rc = bytes_at(p, hs, &b))) break;
        vrec_header h;
        vrec_decode(b, hs, &h);
        if (!vrec_mark_known(h.mark) || !vrec_header_fits(&h, hs, p, stop)) {
            rc = E_BAD_VARIABLE_MARK;
            break;
        }
        if (h.mark == VMARK_ACTIVE && h.used > 0) {
            uint8_t* rec = nullptr;
            if (hs + h.used <= WINDOW) {
                rc = bytes_at(p, hs + h.used, &rec);
                rec += hs;
            } else if (h.used > SIZED_MAX || !(big = static_cast<uint8_t*>(sized_alloc(gs, h.used)))) {
                rc = E_REBUILD_RECORD_TOO_LONG;
            } else {
                rc = io_transfer(IO_READ, data, p + hs, big, h.used, nullptr);
                rec = big;
            }
            if (!rc) rc = key_load_add(k, sort, rec, h.used, p);
            sized_free_clear(gs, &big);
        }
        p += h.total;
    }
    sized_free(gs, w);
    return rc;
}

int key_load_feed_member(key_load* k, sort_control* sort) {
    global_state* gs = k->gs;
    file_control_block* data = gs->fcb_table[k->data_file];
    const bool fixed = data->hdr.file_type == FILE_TYPE_FIXED;
    // No host holds more records than its length in chunk headers.
    const uint32_t limit = fcb_handle_owner(data)->hdr.logical_end / VH_LONG_SIZE + 1;
    uint8_t* rec = nullptr;
    uint32_t capacity = 0, steps = 0;
    int rc = 0;
    for (uint32_t p = data->hdr.member_last_record; p && !rc; ++steps) {
        if (steps > limit) {
            rc = E_VREC_NOT_ACTIVE;
            break;
        }
        vrec_header h;
        if ((rc = vrec_read_header(data, p, &h))) break;
        const uint32_t length = fixed ? data->hdr.record_length : h.used;
        if (h.mark == VMARK_ACTIVE && h.used > 0 && length <= h.total - VH_LONG_SIZE) {
            if (length > capacity) {
                sized_free_clear(gs, &rec);
                capacity = 0;
                if (length > SIZED_MAX || !(rec = static_cast<uint8_t*>(sized_alloc(gs, length)))) {
                    rc = E_REBUILD_RECORD_TOO_LONG;
                    break;
                }
                capacity = length;
            }
            rc = io_transfer(IO_READ, data, p + VH_LONG_SIZE, rec, length, nullptr);
            // A fixed-length member's deleted record keeps its chunk, with
            // the delete mark in its first byte.
            if (!rc && !(fixed && (rec[0] == DELETE_MARK || rec[0] == RESOURCE_MARK_BYTE)))
                rc = key_load_add(k, sort, rec, length, p);
        }
        p = h.link;
    }
    sized_free(gs, rec);
    return rc;
}

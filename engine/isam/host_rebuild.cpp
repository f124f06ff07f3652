// host_rebuild.cpp: QNSBLDX.
//
// The call runs in three steps:
//   1. a pass over the host's chunks through its own operating-system
//      handle that only reads: where the chunks end, which damaged bytes
//      become free space, which header areas hold members (their headers
//      checked as an open inside the host checks them) and which is the
//      directory's. Every refusal of the whole call is made here.
//   2. the same pass again, now writing: the host's header is marked
//      changed first; then each chunk gets its new header where it differs
//      (damaged stretches, old space-index nodes, the directory's old
//      nodes, variable-length members' old space-index nodes and chunks
//      allocated but never written become free space; every data member's
//      chunks are chained again, newest last), a fixed-length member's
//      deleted records are chained again, an index member's nodes become
//      deleted nodes; then the resource rings are relinked, every member's
//      header, the directory's and the host's are written, and the host is
//      committed and written clean. Both passes decide from the same bytes
//      in the same order, so the second makes exactly the first's choices.
//   3. the host is opened as an engine file; every member's name goes into
//      the emptied directory, and a walk over the chunks lists the host's
//      free chunks in its space index and each variable-length member's free
//      chunks in the member's own (members opened a group at a time).
#include "engine/isam/host_rebuild.h"

#include "engine/core/chunk.h"
#include "engine/core/errors.h"
#include "engine/core/files.h"
#include "engine/core/header.h"
#include "engine/core/le.h"
#include "engine/core/memory.h"
#include "engine/core/page_cache.h"
#include "engine/core/records.h"
#include "engine/core/resources.h"
#include "engine/index/insert.h"
#include "engine/index/node.h"
#include "engine/index/varlen.h"
#include "engine/isam/rebuild_scan.h"
#include "platform/kernel/kernel.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t HS = VH_LONG_SIZE;   // chunk header size in a host
constexpr int NO_FILE_NUMBERS = 485;    // no free file number for the host or a member
constexpr uint16_t OPEN_MODE = FM_OPEN_DIRTY | 0x1000;
constexpr uint32_t RESYNC_WINDOW = 4096;
constexpr uint32_t PROGRESS_STEP = 1u << 20;
constexpr uint32_t ID_LIMIT = 0x80000000u;  // identifiers above are damage, never handed out
// The second pass met bytes the first took for no chunk at all: the two
// passes disagree, which only our bug can make.
constexpr int16_t STOP_HOST_REBUILD_PASSES = 8782;

enum area_state : uint8_t { AREA_MEMBER, AREA_DIRECTORY, AREA_UNFINISHED, AREA_DAMAGED };

// A header area of the host: the record at `area` whose first header is at
// header_position.
struct host_area {
    uint32_t area;
    uint32_t used;
    uint32_t header_position;
    area_state state;
    file_header h;                // its first header, as read
    uint8_t name[KEY_LENGTH_MAX]; // padded to the host's max_name_length
    // Second pass:
    uint32_t last;                // data member: its newest chunk so far
    uint32_t chain;               // fixed: newest deleted record; index: newest deleted node
    uint32_t live;                // fixed: records not deleted; variable: records
    uint32_t free_chunks;         // variable: free chunks to list in its space index
    uint32_t anchor;              // its resource anchor, 0 when none was found
};

template <typename T>
struct grow_list {
    T* items = nullptr;
    uint32_t count = 0, capacity = 0;
};

template <typename T>
bool list_add(grow_list<T>* l, const T& v) {
    if (l->count == l->capacity) {
        const uint32_t cap = l->capacity ? l->capacity * 2 : 16;
        if (uint64_t(cap) * sizeof(T) >= (1ull << 31)) return false;
        T* bigger = static_cast<T*>(mb_alloc(uint32_t(cap * sizeof(T))));
        if (!bigger) return false;
        if (l->items) std::memcpy(static_cast<void*>(bigger), l->items, l->count * sizeof(T));
        mb_free(l->items);
        l->items = bigger;
        l->capacity = cap;
    }
    l->items[l->count++] = v;
    return true;
}

template <typename T>
void list_free(grow_list<T>* l) {
    mb_free(l->items);
    *l = grow_list<T>{};
}

struct host_run {
    global_state* gs;
    const char* name;
    rebuild_file file;              // the operating-system file and its length
    file_header h;                  // the host's header, reset
    uint32_t node_size;             // the host's (and the engine's)
    uint32_t max_name;
    uint32_t scan_end;              // first byte after the last chunk
    grow_list<host_area> areas;     // in file order
    uint32_t* by_id;                // indexes of areas, by identifier (stable)
    rebuild_ring ring;              // resource records, owner the member's identifier
    host_area* directory;
    host_rebuild_counts counts;
    host_rebuild_progress progress;
    void* context;
    int phase;
    uint32_t visited;               // chunks seen in this phase
};

// ---- the host's file -----------------------------------------------------------------

int read_chunk(host_run* r, uint32_t p, vrec_header* c) {
    uint8_t b[HS];
    int rc = rebuild_read(&r->file, p, b, HS);
    if (!rc) vrec_decode(b, HS, c);
    return rc;
}

int write_chunk(host_run* r, uint32_t p, const vrec_header* c) {
    uint8_t b[HS];
    vrec_encode(c, b, HS);
    return rebuild_write(&r->file, p, b, HS);
}

int write_header(host_run* r, uint32_t position, const file_header* h) {
    uint8_t b[FH_SIZE];
    header_encode(h, b);
    return rebuild_write(&r->file, position, b, FH_SIZE);
}

// A chunk header the scan may take: a known mark, its header and data
// inside it, its end inside the file; an old space-index node also has a
// node's length.
bool takes(const host_run* r, uint32_t p, const vrec_header& c) {
    if (!vrec_mark_known(c.mark) || !vrec_header_fits(&c, HS, p, r->file.length)) return false;
    return c.mark != VMARK_NODE || c.total == r->node_size + HS;
}

// The next position after p + HS at which a header with the record or
// resource mark can be taken, 0 when none follows before the end.
int resync(host_run* r, uint32_t p, uint32_t* next) {
    *next = 0;
    uint8_t window[RESYNC_WINDOW + HS];
    for (uint64_t q = uint64_t(p) + HS; q + HS <= r->file.length; q += RESYNC_WINDOW) {
        const uint32_t n = uint32_t(std::min<uint64_t>(RESYNC_WINDOW + HS, r->file.length - q));
        int rc = rebuild_read(&r->file, uint32_t(q), window, n);
        if (rc) return rc;
        for (uint32_t i = 0; i + HS <= n && i < RESYNC_WINDOW; ++i) {
            const uint16_t mark = get_u16(window + i);
            if (mark != VMARK_ACTIVE && mark != VMARK_RESOURCE) continue;
            vrec_header c;
            vrec_decode(window + i, HS, &c);
            if (takes(r, uint32_t(q + i), c)) {
                *next = uint32_t(q + i);
                return 0;
            }
        }
    }
    return 0;
}

bool node_shaped(const host_run* r, uint32_t p, const vrec_header& c) {
    return c.mark == VMARK_ACTIVE && p % r->node_size == 0 && c.total == r->node_size && c.used == r->node_size - HS;
}

bool all_ff(const uint8_t* b, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        if (b[i] != 0xFF) return false;
    return true;
}

// The member whose identifier is `id`, null when none.
host_area* member_of(host_run* r, uint32_t id) {
    host_area* a = r->areas.items;
    uint32_t* end = r->by_id + r->areas.count;
    uint32_t* it = std::lower_bound(r->by_id, end, id,
                                    [a](uint32_t x, uint32_t v) { return a[x].h.superfile_member_id < v; });
    for (; it != end && a[*it].h.superfile_member_id == id; ++it)
        if (a[*it].state == AREA_MEMBER) return &a[*it];
    return nullptr;
}

// The area at position p, null when p is none.
host_area* area_at(host_run* r, uint32_t p) {
    host_area* a = r->areas.items;
    host_area* end = a + r->areas.count;
    host_area* it = std::lower_bound(a, end, p, [](const host_area& x, uint32_t v) { return x.area < v; });
    return it != end && it->area == p ? it : nullptr;
}

void report(host_run* r, uint32_t p, uint32_t* next_report) {
    ++r->visited;
    if (!r->progress || p < *next_report) return;
    r->progress(r->context, r->phase, p, r->scan_end ? r->scan_end : r->file.length, r->visited);
    *next_report = p + PROGRESS_STEP;
}

// ---- step 1: what the host holds -----------------------------------------------------

// An active record of the host itself that can hold a name and a header.
int note_area(host_run* r, uint32_t p, const vrec_header& c) {
    host_area a{};
    a.area = p;
    a.used = c.used;
    a.header_position = p + HS + r->max_name;
    uint8_t bytes[FH_SIZE];
    int rc = rebuild_read(&r->file, a.header_position, bytes, FH_SIZE);
    if (!rc) rc = rebuild_read(&r->file, p + HS, a.name, r->max_name);
    if (rc) return rc;
    // The fill of a creation that stopped before its header was written.
    a.state = all_ff(bytes + FH_ALLOCATION_SIZE, FH_TAIL_SIZE) ? AREA_UNFINISHED : AREA_DAMAGED;
    header_decode(bytes, &a.h);
    if (!list_add(&r->areas, a)) return E_REBUILD_RECORD_TOO_LONG;
    return 0;
}

// Whether the area's headers are those of a file an open inside the host
// takes; further members whose slot was never defined are left as they are.
int check_area(host_run* r, host_area* a) {
    const uint16_t kind = a->header_position == r->h.directory_position ? SUPERFILE_DIRECTORY : SUPERFILE_MEMBER;
    file_header h = a->h;
    h.update_flag = UPDATE_CLEAN;
    if (h.member_count > MEMBER_COUNT_MAX) return E_BAD_MEMBER_INFO;
    int rc = files_check_placed_header(&h, &r->h, kind, a->header_position, a->used - r->max_name, OPEN_MODE);
    for (int k = 1; !rc && k <= h.member_count; ++k) {
        uint8_t bytes[FH_SIZE];
        rc = rebuild_read(&r->file, header_member_position(a->header_position, k), bytes, FH_SIZE);
        if (rc || all_ff(bytes + FH_ALLOCATION_SIZE, FH_TAIL_SIZE)) continue;
        file_header m;
        header_decode(bytes, &m);
        rc = files_check_member_header(&m, k);
        if (!rc && m.version != h.version) rc = E_VERSION;
        if (!rc && m.node_size != h.node_size) rc = E_PAGE_SIZE;
    }
    if (rc == E_READ) return rc;
    if (rc) return E_BAD_MEMBER_INFO;
    a->state = kind == SUPERFILE_DIRECTORY ? AREA_DIRECTORY : AREA_MEMBER;
    return 0;
}

// The first pass: where the chunks end, the header areas and their checks.
int survey(host_run* r) {
    uint32_t p = r->node_size, next_report = 0;
    uint32_t highest = r->h.member_last_record < ID_LIMIT ? r->h.member_last_record : 0;
    r->phase = 0;
    r->visited = 0;
    while (uint64_t(p) + HS <= r->file.length) {
        report(r, p, &next_report);
        vrec_header c;
        int rc = read_chunk(r, p, &c);
        if (rc) return rc;
        if (!takes(r, p, c)) {
            uint32_t q = 0;
            if ((rc = resync(r, p, &q))) return rc;
            if (!q) break;
            p = q;
            continue;
        }
        if (c.member < ID_LIMIT) highest = std::max(highest, c.member);
        if (c.mark == VMARK_ACTIVE && c.member == 0 && c.used >= r->max_name + FH_SIZE && (rc = note_area(r, p, c)))
            return rc;
        p += c.total;
    }
    r->scan_end = p;
    r->h.member_last_record = highest;

    for (uint32_t i = 0; i < r->areas.count; ++i) {
        host_area* a = &r->areas.items[i];
        if (a->state == AREA_UNFINISHED) continue;
        const uint32_t id = a->h.superfile_member_id;
        if (id < ID_LIMIT) r->h.member_last_record = std::max(r->h.member_last_record, id);
    }
    for (uint32_t i = 0; i < r->areas.count; ++i) {
        host_area* a = &r->areas.items[i];
        if (a->state == AREA_UNFINISHED) continue;
        int rc = check_area(r, a);
        if (rc == E_READ) return rc;
    }
    // By identifier; of two areas with one identifier only the first is a
    // member's, and two members may not have one name.
    host_area* areas = r->areas.items;
    r->by_id = static_cast<uint32_t*>(mb_alloc(r->areas.count * uint32_t(sizeof(uint32_t)) + 8));
    if (!r->by_id) return E_REBUILD_RECORD_TOO_LONG;
    for (uint32_t i = 0; i < r->areas.count; ++i) r->by_id[i] = i;
    std::stable_sort(r->by_id, r->by_id + r->areas.count, [areas](uint32_t x, uint32_t y) {
        return areas[x].h.superfile_member_id < areas[y].h.superfile_member_id;
    });
    host_area* previous = nullptr;
    for (uint32_t i = 0; i < r->areas.count; ++i) {
        host_area* a = &areas[r->by_id[i]];
        if (a->state == AREA_DIRECTORY) {
            r->directory = a;
        } else if (a->state == AREA_MEMBER) {
            if (previous && previous->h.superfile_member_id == a->h.superfile_member_id) a->state = AREA_DAMAGED;
            else previous = a;
        }
    }
    if (!r->directory) return E_NO_DIRECTORY;
    host_area** by_name = static_cast<host_area**>(mb_alloc(uint32_t(r->areas.count * sizeof(host_area*)) + 8));
    if (!by_name) return E_REBUILD_RECORD_TOO_LONG;
    uint32_t n = 0;
    for (uint32_t i = 0; i < r->areas.count; ++i)
        if (r->areas.items[i].state == AREA_MEMBER) by_name[n++] = &r->areas.items[i];
    const uint32_t len = r->max_name;
    std::sort(by_name, by_name + n,
              [len](const host_area* x, const host_area* y) { return std::memcmp(x->name, y->name, len) < 0; });
    int rc = 0;
    for (uint32_t i = 1; i < n && !rc; ++i)
        if (std::memcmp(by_name[i - 1]->name, by_name[i]->name, len) == 0) rc = E_KEY_EXISTS;
    mb_free(by_name);
    return rc;
}

// ---- step 2: the writes --------------------------------------------------------------

// Writes `c` at p when it differs from what is there (`old`).
int put_chunk(host_run* r, uint32_t p, const vrec_header& old, const vrec_header& c) {
    if (old.mark == c.mark && old.total == c.total && old.used == c.used && old.member == c.member &&
        old.link == c.link)
        return 0;
    return write_chunk(r, p, &c);
}

vrec_header host_free(uint32_t total) { return vrec_header{VMARK_FREE, total, 0, 0, 0}; }

int damaged_free(host_run* r, uint32_t p, const vrec_header& old, uint32_t total) {
    ++r->counts.damaged_chunks;
    return put_chunk(r, p, old, host_free(total));
}

// A chunk of a data member: chained behind the member's newest chunk so far.
vrec_header chained(host_area* m, uint32_t p, vrec_header c) {
    c.link = m->last;
    m->last = p;
    return c;
}

int member_chunk(host_run* r, host_area* m, uint32_t p, const vrec_header& c) {
    switch (m->h.file_type) {
    case FILE_TYPE_FIXED: {
        const uint32_t rl = m->h.record_length;
        if (c.mark == VMARK_MEMBER_FREE) return put_chunk(r, p, c, host_free(c.total));
        if (c.total < HS + rl) return damaged_free(r, p, c, c.total);
        uint8_t slot[1 + 4];
        int rc = rebuild_read(&r->file, p + HS, slot, sizeof slot);
        if (rc) return rc;
        vrec_header n = chained(m, p, c);
        // A record allocated but never written is a deleted one.
        const bool deleted = c.used == 0 || slot[DS_MARK] == DELETE_MARK;
        n.used = rl;
        if (deleted) {
            uint8_t want[1 + 4];
            want[DS_MARK] = DELETE_MARK;
            put_u32(want + DS_LINK, m->chain);
            if (std::memcmp(want, slot, sizeof want) != 0 &&
                (rc = rebuild_write(&r->file, p + HS, want, sizeof want)))
                return rc;
            m->chain = p;
        } else {
            ++m->live;
        }
        return put_chunk(r, p, c, n);
    }
    case FILE_TYPE_VARIABLE: {
        vrec_header n = chained(m, p, c);
        if (c.mark == VMARK_MEMBER_FREE || c.used == 0 || c.link == 0xFFFFFFFFu) {
            // Free space of the member (its old space-index nodes too), listed
            // in its space index in the third step.
            n = vrec_header{VMARK_MEMBER_FREE, c.total, 0, c.member, n.link};
            ++m->free_chunks;
        } else {
            ++m->live;
        }
        return put_chunk(r, p, c, n);
    }
    case FILE_TYPE_INDEX: {
        if (c.mark == VMARK_MEMBER_FREE) return put_chunk(r, p, c, host_free(c.total));
        if (!node_shaped(r, p, c)) return damaged_free(r, p, c, c.total);
        // A deleted node at the head of the index file's list.
        uint8_t node[NH_BYTES_USED + 2], want[NH_BYTES_USED + 2];
        int rc = rebuild_read(&r->file, p + HS, node, sizeof node);
        if (rc) return rc;
        put_u32(want + NH_RIGHT_LINK, m->chain);
        put_u32(want + NH_LEFT_LINK, NODE_DELETED_MARK);
        put_u16(want + NH_KEY_COUNT, 0);
        put_u16(want + NH_BYTES_USED, 0);
        if (std::memcmp(node, want, sizeof want) != 0 &&
            (rc = rebuild_write(&r->file, p + HS, want, sizeof want)))
            return rc;
        m->chain = p + HS;
        vrec_header n = c;
        n.link = 0;
        return put_chunk(r, p, c, n);
    }
    default: return 0;
    }
}

int note_resource(host_run* r, uint32_t p, const vrec_header& c, bool* taken) {
    *taken = false;
    if (c.total < RR_HEADER_SIZE + RID_SIZE || c.used < RID_SIZE || c.used > c.total - RR_HEADER_SIZE) return 0;
    uint8_t id[RID_SIZE];
    int rc = rebuild_read(&r->file, p + RR_DATA, id, RID_SIZE);
    if (rc) return rc;
    if ((rc = rebuild_note_resource(&r->ring, c.member, get_u32(id + RID_TYPE), get_u32(id + RID_NUMBER), c.total, p)))
        return rc;
    *taken = true;
    return 0;
}

int rewrite_chunk(host_run* r, uint32_t p, const vrec_header& c) {
    host_area* m = c.member > SUPERFILE_DIRECTORY_ID ? member_of(r, c.member) : nullptr;
    switch (c.mark) {
    case VMARK_NODE: return put_chunk(r, p, c, host_free(c.total));   // the host's old space index
    case VMARK_FREE: return put_chunk(r, p, c, host_free(c.total));
    case VMARK_MEMBER_FREE:
        if (m) return member_chunk(r, m, p, c);
        return put_chunk(r, p, c, host_free(c.total));
    case VMARK_RESOURCE: {
        if (c.member != 0 && !m) return 0;  // a deleted member's: left as it is
        bool taken = false;
        int rc = note_resource(r, p, c, &taken);
        if (rc || taken) return rc;
        return damaged_free(r, p, c, c.total);
    }
    default: break;
    }
    // Active chunks.
    if (c.member == 0) {
        if (c.used == 0) return put_chunk(r, p, c, host_free(c.total));
        return 0;  // header areas and the host's own records
    }
    if (c.member == SUPERFILE_DIRECTORY_ID) return put_chunk(r, p, c, host_free(c.total));  // the old directory's nodes
    if (m) return member_chunk(r, m, p, c);
    if (c.link == 0xFFFFFFFFu) return put_chunk(r, p, c, host_free(c.total));
    return 0;  // a deleted member's record
}

// Links every owner's resource records in ascending (type, number) order
// from its anchor; of two with one id the larger stays linked (the later
// one when equally large).
int relink_rings(host_run* r) {
    rebuild_ring_order(&r->ring);
    const rebuild_resource* f = r->ring.found;
    const uint32_t n = r->ring.count;
    for (uint32_t first = 0; first < n;) {
        uint32_t last = first;
        while (last + 1 < n && f[last + 1].owner == f[first].owner) ++last;
        const uint32_t ring = last - first + 1;
        if (f[first].type == 0 && f[first].number == 0) {
            if (int rc = rebuild_link_ring(&r->file, f + first, ring)) return rc;
            r->counts.resources += ring;
            const uint32_t anchor = f[first].position;
            if (f[first].owner == 0) r->h.resource_anchor = anchor;
            else if (host_area* m = member_of(r, f[first].owner)) m->anchor = anchor;
        }
        first = last + 1;
    }
    return 0;
}

// The headers of a member's area as the rebuild leaves them.
int write_area_headers(host_run* r, host_area* a) {
    file_header h = a->h;
    h.update_flag = UPDATE_CLEAN;
    h.resource_anchor = a->anchor;
    switch (h.file_type) {
    case FILE_TYPE_FIXED:
        h.entry_count = a->live;
        h.delete_chain_head = a->chain;
        h.member_last_record = a->last;
        break;
    case FILE_TYPE_VARIABLE:
        h.entry_count = 0;
        h.root_node = 0;
        h.delete_chain_head = 0;
        h.member_last_record = a->last;
        break;
    default:
        h.entry_count = 0;
        h.root_node = 0;
        h.first_leaf = 0;
        h.delete_chain_head = a->chain;
        h.member_last_record = 0;
        break;
    }
    int rc = write_header(r, a->header_position, &h);
    for (int k = 1; !rc && h.file_type == FILE_TYPE_INDEX && k <= h.member_count; ++k) {
        const uint32_t at = header_member_position(a->header_position, k);
        uint8_t bytes[FH_SIZE];
        rc = rebuild_read(&r->file, at, bytes, FH_SIZE);
        if (rc || all_ff(bytes + FH_ALLOCATION_SIZE, FH_TAIL_SIZE)) continue;
        file_header m;
        header_decode(bytes, &m);
        m.entry_count = 0;
        m.root_node = 0;
        m.first_leaf = 0;
        m.update_flag = UPDATE_CLEAN;
        uint8_t out[FH_SIZE];
        header_encode(&m, out);
        // Bytes 0..11 of a further member's slot are not its own.
        rc = rebuild_write(&r->file, at + FH_ALLOCATION_SIZE, out + FH_ALLOCATION_SIZE, FH_TAIL_SIZE);
    }
    return rc;
}

int rewrite(host_run* r) {
    // Marked changed before anything else is written.
    file_header marked = r->h;
    marked.update_flag = UPDATE_CHANGED;
    int rc = write_header(r, 0, &marked);
    if (!rc) rc = rebuild_commit(&r->file);
    if (rc) return rc;

    r->phase = 1;
    r->visited = 0;
    uint32_t p = r->node_size, next_report = 0;
    while (p < r->scan_end) {
        report(r, p, &next_report);
        vrec_header c;
        if ((rc = read_chunk(r, p, &c))) return rc;
        if (!takes(r, p, c)) {
            uint32_t q = 0;
            if ((rc = resync(r, p, &q))) return rc;
            // The first pass ended the scan where no header followed.
            if (!q || q > r->scan_end) internal_error_stop(STOP_HOST_REBUILD_PASSES);
            ++r->counts.damaged_chunks;
            const vrec_header stretch = host_free(q - p);
            if ((rc = write_chunk(r, p, &stretch))) return rc;
            p = q;
            continue;
        }
        // Areas: the unfinished become free space, the others stay.
        if (c.mark == VMARK_ACTIVE && c.member == 0) {
            if (host_area* a = area_at(r, p)) {
                if (a->state == AREA_UNFINISHED || a->state == AREA_DAMAGED) ++r->counts.damaged_areas;
                if (a->state == AREA_UNFINISHED) c.used = 0;  // becomes free space below
            }
        }
        if ((rc = rewrite_chunk(r, p, c))) return rc;
        p += c.total;
    }
    if ((rc = relink_rings(r))) return rc;
    for (uint32_t i = 0; i < r->areas.count && !rc; ++i) {
        host_area* a = &r->areas.items[i];
        if (a->state != AREA_MEMBER && a->state != AREA_DIRECTORY) continue;
        if (a->state == AREA_MEMBER) {
            ++r->counts.members;
            if (a->h.file_type == FILE_TYPE_INDEX) ++r->counts.index_members;
            else r->counts.records += a->live;
        } else {
            a->chain = 0;  // the directory's old nodes are free space now
        }
        rc = write_area_headers(r, a);
    }
    if (!rc) rc = rebuild_commit(&r->file);
    if (rc) return rc;
    // The bytes behind the last chunk stay the file's space: the growth
    // that fills them must find them as it left them.
    r->h.logical_end = r->scan_end - 1;
    r->h.physical_end = std::max(r->scan_end, r->file.length) - 1;
    r->h.update_flag = UPDATE_CLEAN;
    rc = write_header(r, 0, &r->h);
    if (!rc) rc = rebuild_commit(&r->file);
    return rc;
}

// The engine's reading of the host's header before anything is written: a
// header the rebuild cannot repair refuses the whole call.
int take_header(host_run* r) {
    global_state* gs = r->gs;
    uint8_t bytes[FH_SIZE];
    int rc = r->file.length < FH_SIZE ? E_READ : rebuild_read(&r->file, 0, bytes, FH_SIZE);
    if (rc) return rc;
    file_header& h = r->h;
    header_decode(bytes, &h);
    if (h.max_name_length > KEY_LENGTH_MAX) return E_MAX_NAME;
    if (h.version != uint16_t(gs->file_version)) return E_VERSION;
    if (h.superfile_kind != SUPERFILE_HOST) return E_WRONG_FILE_TYPE;
    if (h.node_size > gs->node_size) return E_NODE_SIZE_TOO_LARGE;
    if (h.node_size != gs->node_size) return E_PAGE_SIZE;
    if (h.max_name_length > uint16_t(gs->max_name_length)) return E_MAX_NAME;
    if (h.directory_position < h.node_size) return E_NO_DIRECTORY;
    r->node_size = h.node_size;
    r->max_name = h.max_name_length;
    h.file_mode = static_cast<uint16_t>((h.file_mode & ~(FM_SHARED | FM_READ_ONLY)) | FM_VARIABLE);
    h.member_count = 0;
    h.member_number = 0;
    h.file_type = FILE_TYPE_VARIABLE;
    h.header_position = 0;
    h.update_flag = UPDATE_CLEAN;
    // The space index, emptied, with the geometry of a new one.
    const uint32_t area = r->node_size - NODE_HEADER_SIZE;
    h.entry_count = 0;
    h.root_node = 0;
    h.first_leaf = 0;
    h.delete_chain_head = 0;
    h.key_length = VARIABLE_KEY_LENGTH;
    h.duplicates = 1;
    h.key_type = 0;
    h.node_area_size = static_cast<uint16_t>(area);
    h.leaf_highkey_offset = static_cast<uint16_t>((area / 12) * 12 - 12);
    h.leaf_key_limit = static_cast<uint16_t>(r->node_size / 4);
    h.node_reuse_off = 2;
    h.resource_anchor = 0;
    return files_check_header(&h, OPEN_MODE);
}

// ---- step 3: the directory and the space indexes -------------------------------------

// The full name HOST!MEMBER of member a into out (FILE_NAME_SIZE bytes).
void member_name(const host_run* r, const host_area* a, char* out) {
    uint32_t n = r->max_name;
    while (n > 0 && a->name[n - 1] == KEY_PAD_BYTE) --n;
    const size_t host = std::min<size_t>(std::strlen(r->name), FILE_NAME_SIZE - 2);
    std::memcpy(out, r->name, host);
    out[host] = files_separator();
    const size_t room = FILE_NAME_SIZE - 1 - (host + 1);
    const size_t take = std::min<size_t>(n, room);
    std::memcpy(out + host + 1, a->name, take);
    out[host + 1 + take] = 0;
}

// Lists the free chunks of the host (with the host's own) and of the open
// variable-length members of `group` in their space indexes.
int list_free_chunks(host_run* r, file_control_block* host, bool with_host, host_area** group, int16_t* numbers,
                     int n) {
    global_state* gs = r->gs;
    r->phase = 2;
    r->visited = 0;
    uint32_t next_report = 0;
    for (uint32_t p = r->node_size; p < r->scan_end;) {
        report(r, p, &next_report);
        vrec_header c;
        int rc = vrec_read_header(host, p, &c);
        if (rc) return rc;
        file_control_block* index = nullptr;
        if (with_host && c.mark == VMARK_FREE) {
            index = host;
        } else if (c.mark == VMARK_MEMBER_FREE) {
            for (int i = 0; i < n; ++i)
                if (group[i]->h.superfile_member_id == c.member) index = gs->fcb_table[numbers[i]];
        }
        if (index) {
            uint8_t key[SK_SIZE];
            space_key(index, c.total, p, key);
            rc = add_key(gs, index, key, p, ADD_INTERNAL);
            if (rc) return rc;
            ++r->counts.free_chunks;
        }
        p += c.total;
    }
    return 0;
}

int finish_members(host_run* r) {
    global_state* gs = r->gs;
    const int16_t h = AVLFILNUM(2);
    if (h < 0) return NO_FILE_NUMBERS;
    int rc = OPNFIL(h, r->name, static_cast<int16_t>(OPEN_MODE));
    if (rc) return rc;
    file_control_block* host = gs->fcb_table[h];
    file_control_block* directory = gs->fcb_table[h + 1];
    rc = files_first_change(host);
    for (uint32_t i = 0; i < r->areas.count && !rc; ++i) {
        const host_area& a = r->areas.items[i];
        if (a.state == AREA_MEMBER) rc = gs->ops.directory_add(gs, directory, a.name, a.header_position);
    }
    // The variable-length members with free chunks, a group at a time;
    // the first walk also lists the host's own.
    host_area* group[32];
    int16_t numbers[32];
    bool with_host = true;
    for (uint32_t i = 0; !rc;) {
        int n = 0;
        while (i < r->areas.count && n < 32) {
            host_area* a = &r->areas.items[i];
            if (a->state != AREA_MEMBER || a->h.file_type != FILE_TYPE_VARIABLE || a->free_chunks == 0) {
                ++i;
                continue;
            }
            const int16_t f = AVLFILNUM(1);
            if (f < 0) break;
            char name[FILE_NAME_SIZE];
            member_name(r, a, name);
            rc = OPNFIL(f, name, static_cast<int16_t>(OPEN_MODE));
            if (!rc) {
                group[n] = a;
                numbers[n++] = f;
                rc = files_first_change(gs->fcb_table[f]);
            }
            if (rc) break;
            ++i;
        }
        if (!rc && n == 0 && i < r->areas.count) rc = NO_FILE_NUMBERS;  // one waits, and no number is free
        if (!rc && (with_host || n > 0)) rc = list_free_chunks(r, host, with_host, group, numbers, n);
        with_host = false;
        for (int k = 0; k < n; ++k) {
            int closed = CLSFIL(numbers[k], 0);
            if (!rc) rc = closed;
        }
        if (i >= r->areas.count) break;
    }
    // A directory or space index left half filled must not open as clean:
    // the host then says it needs the rebuild again.
    if (rc) files_keep_unclean(host);
    int closed = CLSFIL(h, 0);
    if (closed && gs->fcb_table[h]->status != FCB_FREE) {
        // A forced close writes what it can; the header it writes must not
        // say clean.
        files_keep_unclean(host);
        files_close(host, true);
    }
    if (!rc) rc = closed;
    return rc;
}

}  // namespace

int host_rebuild(global_state* gs, const char* host_name, const char* password, host_rebuild_counts* counts,
                 host_rebuild_progress progress, void* context) {
    (void)password;  // the host's open takes none
    if (counts) *counts = host_rebuild_counts{};
    gs->isam_error = 0;
    gs->error_code = 0;
    int rc = 0;
    host_run r{};
    r.gs = gs;
    r.file.f = HFILE_ERROR;
    r.ring.gs = gs;
    r.progress = progress;
    r.context = context;
    char name[FILE_NAME_SIZE];
    if (!host_name || !host_name[0]) {
        rc = E_NULL_FILE_NAME;
    } else {
        const size_t n = std::min<size_t>(std::strlen(host_name), FILE_NAME_LONGEST);
        std::memcpy(name, host_name, n);
        name[n] = 0;
        r.name = name;
    }
    gs->rebuild_flag = 1;
    if (!rc && files_find_open(name)) rc = E_FILE_NUMBER_IN_USE;  // the host is open
    if (!rc) {
        r.file.f = _lopen(name, OF_READWRITE | OF_SHARE_EXCLUSIVE);
        if (r.file.f == HFILE_ERROR) {
            gs->system_io_code = static_cast<int16_t>(kernel_last_error());
            rc = E_OPEN_FAILED;
        }
    }
    if (!rc && kernel_file_length(r.file.f, &r.file.length)) rc = E_SEEK;
    if (!rc) rc = take_header(&r);
    if (!rc) rc = survey(&r);
    // The host and its directory, and one member when there is a
    // variable-length one to open.
    if (!rc) {
        int16_t needed = 2;
        for (uint32_t i = 0; i < r.areas.count; ++i)
            if (r.areas.items[i].state == AREA_MEMBER && r.areas.items[i].h.file_type == FILE_TYPE_VARIABLE) needed = 3;
        int16_t free_numbers = 0;
        for (int f = 0; f < gs->max_files; ++f) free_numbers += gs->fcb_table[f]->status == FCB_FREE;
        if (AVLFILNUM(2) < 0 || free_numbers < needed) rc = NO_FILE_NUMBERS;
    }
    if (!rc) rc = rewrite(&r);
    if (r.file.f != HFILE_ERROR) _lclose(r.file.f);
    if (!rc) rc = finish_members(&r);
    list_free(&r.areas);
    rebuild_ring_free(&r.ring);
    mb_free(r.by_id);
    gs->rebuild_flag = 0;
    if (counts) *counts = r.counts;
    gs->error_code = static_cast<int16_t>(rc);
    gs->isam_error = static_cast<int16_t>(rc);
    return rc;
}

extern "C" int16_t QNSBLDX(const char* host_name, const char* file_password) {
    global_state* gs = state_current();
    if (!gs || !gs->is_initialized) return E_NOT_INITIALIZED;
    return static_cast<int16_t>(host_rebuild(gs, host_name, file_password, nullptr, nullptr, nullptr));
}

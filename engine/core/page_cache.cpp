// page_cache.cpp: positioned I/O, the data-page cache, handles and the
// handle limit, end allocation, pre-fill and save.
#include "engine/core/page_cache.h"

#include "engine/core/chunk.h"
#include "engine/core/errors.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace {

// Free-space filler written in front of aligned space: a chunk header
// (chunk.h) with the free mark, the pad's length as its total, no data, and
// in the long form the file's superfile_member_id and a zero link.
constexpr uint32_t MIN_ALIGN_PAD = VH_LONG_SIZE;  // a filler must hold the long chunk header
constexpr int SYSTEM_TOO_MANY_FILES = 24;    // the system's "too many open files"
constexpr int SYSTEM_BAD_ARGUMENT = 22;
constexpr int SYSTEM_IO_FAILURE = 5;

bool is_superfile_part(const file_control_block* f) {
    return f->hdr.superfile_kind == SUPERFILE_MEMBER || f->hdr.superfile_kind == SUPERFILE_DIRECTORY;
}

// Pages are kept only for physical files that are not indexes (a superfile
// host is a variable-length file).
bool may_have_pages(const global_state* gs, const file_control_block* owner) {
    return gs->data_pages && owner->hdr.file_type != FILE_TYPE_INDEX;
}

// ---- transfers to the system --------------------------------------------------------

// One seek (which only records the position) and one read or write on the
// owner's handle, reacquiring a released handle first.
int raw_transfer(global_state* gs, bool is_write, file_control_block* owner, uint32_t position, void* buffer,
                 uint32_t length, uint32_t* moved) {
    gs->error_code = 0;
    *moved = 0;
    if (owner->status == FCB_VIRTUAL) {
        int rc = handle_reacquire(owner);
        if (rc) return rc;
    }
    if (_llseek(owner->os_handle, static_cast<int32_t>(position), 0) != static_cast<int32_t>(position))
        return set_io_error(E_SEEK, kernel_last_error());
    // A read goes through kernel_read_at: on a file that no one else may
    // write it is served from a map of the file, without a system call.
    UINT n = is_write ? _lwrite(owner->os_handle, buffer, length)
                      : kernel_read_at(owner->os_handle, position, buffer, length);
    if (n != length) {
        int system_error = kernel_last_error();
        *moved = (n == UINT(HFILE_ERROR)) ? 0 : n;
        return set_io_error(is_write ? E_WRITE : E_READ, system_error);
    }
    *moved = n;
    gs->system_io_code = 0;
    return E_OK;
}

// ---- pages --------------------------------------------------------------------------

uint32_t page_size(const global_state* gs) { return gs->node_size; }

// The bucket of (file, page): page number plus file number, so that the
// pages of a file's region spread over consecutive buckets. The whole page
// number counts: a hash of the position's low 16 bits alone would put every
// page of a large cache into a handful of buckets.
ring_link* bucket_of(global_state* gs, int file_number, uint32_t page_position) {
    uint32_t b = page_position / page_size(gs) + static_cast<uint32_t>(file_number);
    return &gs->page_hash[b % static_cast<uint32_t>(gs->page_hash_count)];
}
// The same for page number `page` (page_position / page_size), with the
// bucket count as `buckets`.
ring_link* bucket_of_page(global_state* gs, int file_number, uint32_t page, const fixed_divisor& buckets) {
    return &gs->page_hash[buckets.remainder(page + static_cast<uint32_t>(file_number))];
}

// The page whose hash link is `link` (found without loading the link's owner).
inline data_page* page_of_hash(ring_link* link) {
    return reinterpret_cast<data_page*>(reinterpret_cast<char*>(link) - offsetof(data_page, hash));
}

// The hash link of the page that holds `page_position` of file
// `file_number` in the bucket `head`, or null when no page does.
inline ring_link* link_in_bucket(ring_link* head, int file_number, uint32_t page_position) {
    for (ring_link* l = head->next; l != head; l = l->next) {
        const data_page* p = page_of_hash(l);
        if (p->position == page_position && p->file_number == file_number) return l;
    }
    return nullptr;
}

// A page found is moved to the front of its bucket, where the next lookup
// of it stops at the first step.
data_page* find_page_in(ring_link* head, int file_number, uint32_t page_position) {
    ring_link* l = link_in_bucket(head, file_number, page_position);
    if (!l) return nullptr;
    if (l != head->next) {
        ring_remove(l);
        ring_insert_before(head->next, l);
    }
    return page_of_hash(l);
}
data_page* find_page(global_state* gs, int file_number, uint32_t page_position) {
    return find_page_in(bucket_of(gs, file_number, page_position), file_number, page_position);
}

// Moves a page that was found to the most recently used end, unless it is
// there already.
void touch_page(global_state* gs, data_page* p) {
    if (gs->page_lru.prev != &p->lru) ring_touch(&gs->page_lru, &p->lru);
}

// Makes `p` the most recent of the owner's recent pages.
void remember_page(file_control_block* owner, data_page* p) {
    if (owner->recent_pages[0] == p) {
        owner->recent_page_positions[0] = p->position;
        return;
    }
    owner->recent_pages[1] = owner->recent_pages[0];
    owner->recent_page_positions[1] = owner->recent_page_positions[0];
    owner->recent_pages[0] = p;
    owner->recent_page_positions[0] = p->position;
}

// Builds with LX_CHECK_HINTS: stops with STOP_HINT_PAGE unless `holds`,
// page_cache_holds's answer for a remembered page p (not null), is true
// exactly when the page's bucket gives p (looked at without moving it).
// Other builds compile the call away, so nothing else uses it.
[[gnu::noinline, maybe_unused]] void check_page_hint(global_state* gs, const data_page* p, const file_control_block* owner,
                                       uint32_t page_position, bool holds) {
    const int file_number = owner->file_number;
    const ring_link* l = link_in_bucket(bucket_of(gs, file_number, page_position), file_number, page_position);
    if (holds != (l == &p->hash)) internal_error_stop(STOP_HINT_PAGE);
}

// Whether p, a page that a speed hint remembered (null = none), still holds
// `page_position` of the owner's file: exactly when a lookup through its
// bucket would give p. Pages live as long as the state block, so a
// remembered page never dangles; it may only hold another page or none
// (PAGE_EMPTY, file number -1). Reads only the page. (With LX_CHECK_HINTS,
// every answer for a page is compared with the bucket's.)
inline bool page_cache_holds(global_state* gs, const data_page* p, const file_control_block* owner,
                             uint32_t page_position) {
    const bool holds = p && p->position == page_position && p->file_number == owner->file_number;
    if constexpr (CHECK_HINTS) {
        if (p) check_page_hint(gs, p, owner, page_position, holds);
    }
    return holds;
}

// Whether recent page k of the owner still holds `page_position` of its
// file. The position kept beside the page decides first, so that a request
// for another page does not load the page itself.
inline bool recent_holds(global_state* gs, const file_control_block* owner, int k, uint32_t page_position) {
    return owner->recent_page_positions[k] == page_position &&
           page_cache_holds(gs, owner->recent_pages[k], owner, page_position);
}

// The page at `page_position` of the owner's file, if cached: one of the
// two pages the owner found last (a call reads a chunk header, writes the
// data behind it and the header again, reads the next header: mostly the
// same one or two pages), else from its bucket. The recent pages live as
// long as the control block (both are allocated by INTREEX and freed by
// STPUSR) and count only while they still hold that position.
// `bucket()` gives the page's bucket.
template <typename Bucket>
inline data_page* lookup_page_with(global_state* gs, file_control_block* owner, uint32_t page_position, Bucket bucket) {
    if (recent_holds(gs, owner, 0, page_position)) return owner->recent_pages[0];
    data_page* p = recent_holds(gs, owner, 1, page_position) ? owner->recent_pages[1]
                                                          : find_page_in(bucket(), owner->file_number, page_position);
    if (!p) return nullptr;
    remember_page(owner, p);
    return p;
}
data_page* lookup_page(global_state* gs, file_control_block* owner, uint32_t page_position) {
    return lookup_page_with(gs, owner, page_position, [&] { return bucket_of(gs, owner->file_number, page_position); });
}

// Empties a page and puts it where it is reused first.
void drop_page(global_state* gs, data_page* p) {
    if (ring_is_linked(&p->hash)) ring_remove(&p->hash);
    p->position = PAGE_EMPTY;
    p->file_number = -1;
    p->dirty = 0;
    p->valid_length = 0;
    ring_remove(&p->lru);
    ring_insert_before(gs->page_lru.next, &p->lru);
}

// Writes a dirty page: all of it, or only its valid bytes when the page
// reaches the file's physical_end (so a page never makes the file longer
// than what it holds). On failure the page stays dirty.
int flush_page(global_state* gs, data_page* p) {
    if (!p->dirty) return E_OK;
    file_control_block* owner = gs->fcb_table[p->file_number];
    uint32_t length = page_size(gs);
    if (uint64_t(p->position) + length - 1 >= owner->hdr.physical_end) length = p->valid_length;
    uint32_t moved;
    int rc = raw_transfer(gs, true, owner, p->position, p->area, length, &moved);
    if (rc) return rc;
    p->dirty = 0;
    return E_OK;
}

// The page at `page_position` of the owner's file, most recently used. A
// page not in the cache takes the least recently used one (written first if
// dirty) and is read from the file unless the caller is about to write all
// of it; a short read at the end of the file only makes the valid part
// shorter, and the rest of the page holds 0xFF.
int get_page(global_state* gs, file_control_block* owner, uint32_t page_position, bool whole_write, data_page** out) {
    data_page* p = lookup_page(gs, owner, page_position);
    if (p) {
        touch_page(gs, p);
        *out = p;
        return E_OK;
    }
    p = static_cast<data_page*>(gs->page_lru.next->owner);
    ring_touch(&gs->page_lru, &p->lru);
    int rc = flush_page(gs, p);
    if (rc) return rc;
    if (ring_is_linked(&p->hash)) ring_remove(&p->hash);
    p->position = page_position;
    p->file_number = owner->file_number;
    p->dirty = 0;
    p->valid_length = 0;
    ring_insert_before(bucket_of(gs, owner->file_number, page_position), &p->hash);
    remember_page(owner, p);
    const uint32_t size = page_size(gs);
    if (whole_write) {
        *out = p;
        return E_OK;
    }
    uint32_t moved;
    rc = raw_transfer(gs, false, owner, page_position, p->area, size, &moved);
    if (rc && !(rc == E_READ && gs->system_io_code == 0)) {
        drop_page(gs, p);
        return rc;
    }
    gs->error_code = 0;
    gs->system_io_code = 0;
    p->valid_length = moved;
    if (moved < size) std::memset(p->area + moved, 0xFF, size - moved);
    *out = p;
    return E_OK;
}

// Moves `part` bytes at offset `off` of the page at `page_position`.
int page_part(global_state* gs, file_control_block* owner, bool is_write, bool write_through,
              uint32_t page_position, uint32_t off, uint32_t part, uint8_t* buffer, uint32_t* done) {
    const uint32_t size = page_size(gs);
    data_page* p;
    int rc = get_page(gs, owner, page_position, is_write && part == size, &p);
    if (rc) return rc;
    if (!is_write) {
        if (off + part > p->valid_length) {
            uint32_t avail = p->valid_length > off ? p->valid_length - off : 0;
            std::memcpy(buffer, p->area + off, avail);
            *done += avail;
            return set_io_error(E_READ, 0);
        }
        std::memcpy(buffer, p->area + off, part);
        *done += part;
        return E_OK;
    }
    std::memcpy(p->area + off, buffer, part);
    p->dirty = 1;
    p->valid_length = std::max(p->valid_length, off + part);
    *done += part;
    return write_through ? flush_page(gs, p) : E_OK;
}

// After `n` bytes from `src` went straight to [position, position + n) of
// file `file_number`: pages wholly inside are dropped, pages partly inside
// take the new bytes, so that neither a later read nor a later flush of a
// page brings back what the direct write replaced.
void cache_after_direct_write(global_state* gs, int file_number, uint32_t position, const uint8_t* src, uint32_t n) {
    if (n == 0) return;
    const uint32_t size = page_size(gs);
    const uint64_t end = uint64_t(position) + n;
    for (uint64_t t = position - position % size; t < end; t += size) {
        data_page* p = find_page(gs, file_number, static_cast<uint32_t>(t));
        if (!p) continue;
        uint64_t lo = std::max<uint64_t>(position, t), hi = std::min<uint64_t>(end, t + size);
        if (lo == t && hi == t + size) {
            drop_page(gs, p);
            continue;
        }
        std::memcpy(p->area + (lo - t), src + (lo - position), hi - lo);
        p->valid_length = std::max(p->valid_length, static_cast<uint32_t>(hi - t));
    }
}

// Before a direct read of [position, position + n): writes the dirty pages
// it overlaps, so that the file holds what the cache holds.
int cache_before_direct_read(global_state* gs, int file_number, uint32_t position, uint32_t n) {
    const uint32_t size = page_size(gs);
    const uint64_t end = uint64_t(position) + n;
    for (uint64_t t = position - position % size; t < end; t += size) {
        data_page* p = find_page(gs, file_number, static_cast<uint32_t>(t));
        if (p && p->dirty) {
            int rc = flush_page(gs, p);
            if (rc) return rc;
        }
    }
    return E_OK;
}

int direct_transfer(global_state* gs, bool is_write, file_control_block* owner, uint32_t position, uint8_t* buffer,
                    uint32_t length, uint32_t* moved) {
    const bool cached = may_have_pages(gs, owner);
    if (is_write) {
        int rc = raw_transfer(gs, true, owner, position, buffer, length, moved);
        if (cached) cache_after_direct_write(gs, owner->file_number, position, buffer, *moved);
        return rc;
    }
    if (cached) {
        int rc = cache_before_direct_read(gs, owner->file_number, position, length);
        if (rc) return rc;
    }
    return raw_transfer(gs, false, owner, position, buffer, length, moved);
}

// The request in three parts: the page holding its first byte, the whole
// pages after it, and the partial page at its end. Whole pages are written
// with one direct transfer (the cached copies are dropped); they are read
// from the cache where present and directly, one transfer per run of absent
// pages, elsewhere.
int cached_transfer(global_state* gs, file_control_block* fcb, int op, uint32_t position, uint8_t* buffer,
                    uint32_t length, uint32_t* done) {
    file_control_block* owner = fcb_handle_owner(fcb);
    const bool is_write = (op & 1) != 0;
    const bool write_through = op == IO_WRITE_THROUGH || (fcb->hdr.file_mode & FM_WRITE_THROUGH);
    const uint32_t size = page_size(gs);
    if (length == 0) return E_OK;

    uint32_t t = position - position % size;
    uint32_t off = position - t;
    uint32_t part = std::min(length, size - off);
    int rc = page_part(gs, owner, is_write, write_through, t, off, part, buffer, done);
    if (rc) return rc;
    buffer += part;
    uint32_t rest = length - part;
    t += size;

    const uint32_t whole = rest / size;
    if (whole && is_write) {
        uint32_t moved;
        rc = raw_transfer(gs, true, owner, t, buffer, whole * size, &moved);
        cache_after_direct_write(gs, owner->file_number, t, buffer, moved);
        *done += moved;
        if (rc) return rc;
    } else if (whole) {
        uint32_t run_start = 0, run_pages = 0;
        for (uint32_t i = 0; i <= whole; ++i) {
            data_page* p = i < whole ? find_page(gs, owner->file_number, t + i * size) : nullptr;
            if (i < whole && !p) {
                if (run_pages++ == 0) run_start = i;
                continue;
            }
            if (run_pages) {
                uint32_t moved;
                rc = raw_transfer(gs, false, owner, t + run_start * size, buffer + run_start * size,
                                  run_pages * size, &moved);
                *done += moved;
                if (rc) return rc;
                run_pages = 0;
            }
            if (!p) break;
            touch_page(gs, p);
            uint32_t avail = std::min(p->valid_length, size);
            std::memcpy(buffer + i * size, p->area, avail);
            *done += avail;
            if (avail != size) return set_io_error(E_READ, 0);
        }
    }
    buffer += whole * size;
    rest -= whole * size;
    t += whole * size;
    if (rest) return page_part(gs, owner, is_write, write_through, t, 0, rest, buffer, done);
    return E_OK;
}

// The common case of a cached transfer, done at once: a request that lies
// within one page which is in the cache (among the owner's recent pages or
// in its bucket), and for a read, valid for the whole request; not write-
// through. Returns false, having changed nothing, for every other request;
// *absent then says whether it lay within one page that is not cached.
bool single_cached_page(global_state* gs, file_control_block* fcb, int op, uint32_t position, uint8_t* buffer,
                        uint32_t length, bool* absent) {
    *absent = false;
    if (op != IO_READ && op != IO_WRITE) return false;
    const uint32_t size = page_size(gs);
    const uint32_t off = position % size;
    if (length == 0 || length > size - off) return false;
    file_control_block* owner = fcb_handle_owner(fcb);
    data_page* p = lookup_page(gs, owner, position - off);
    if (!p) {
        *absent = true;
        return false;
    }
    if (op == IO_READ) {
        if (off + length > p->valid_length) return false;
        touch_page(gs, p);
        std::memcpy(buffer, p->area + off, length);
        return true;
    }
    if (fcb->hdr.file_mode & FM_WRITE_THROUGH) return false;
    touch_page(gs, p);
    std::memcpy(p->area + off, buffer, length);
    p->dirty = 1;
    p->valid_length = std::max(p->valid_length, off + length);
    return true;
}

// The miss of an IO_READ_ONCE request within one page that is not cached
// (single_cached_page found it absent), for the page holding `position` of
// the owner's file: a page seen lately (its tag in page_seen) is to be taken
// into the cache (false: its tag is cleared, and the caller reads through
// the cache); any other is remembered as seen, and its requested bytes are
// to be read directly (true). Tags are the page's bucket value scrambled; 0
// is no page. A tag shared by two pages only caches a page one read early.
// (`page` is the page's number, its position / page_size.)
bool read_once_remember(global_state* gs, const file_control_block* owner, uint32_t page) {
    if (!gs->page_seen || gs->page_seen_count <= 0) return false;
    const uint32_t h = (page + uint32_t(owner->file_number) * 0x01000193u) * 0x9E3779B1u;
    const uint32_t tag = h | 1u;
    uint32_t& slot = gs->page_seen[uint32_t((uint64_t(h) * uint32_t(gs->page_seen_count)) >> 32)];
    if (slot == tag) {
        slot = 0;
        return false;
    }
    slot = tag;
    return true;
}

// read_once_remember's answer for a miss of io_transfer, the direct read
// made at once (true, *rc its result).
bool read_once_direct(global_state* gs, file_control_block* fcb, uint32_t position, uint8_t* buffer, uint32_t length,
                      uint32_t* done, int* rc) {
    file_control_block* owner = fcb_handle_owner(fcb);
    if (!read_once_remember(gs, owner, position / page_size(gs))) return false;
    *rc = raw_transfer(gs, false, owner, position, buffer, length, done);
    return true;
}

// ---- handles ------------------------------------------------------------------------

UINT sharing_of(uint16_t mode) {
    if (mode & FM_SHARED) return OF_READWRITE | OF_SHARE_DENY_NONE;
    if (mode & FM_READ_ONLY) return OF_READ | OF_SHARE_DENY_WRITE;
    return OF_READWRITE | OF_SHARE_EXCLUSIVE;
}

int release_one(global_state* gs) {
    while (!ring_is_empty(&gs->handle_ring)) {
        file_control_block* f = static_cast<file_control_block*>(gs->handle_ring.next->owner);
        ring_remove(&f->handle_link);
        if (f->os_handle < 0) continue;
        HFILE h = f->os_handle;
        f->os_handle = -1;
        if (f->handle_counted) --gs->open_handles;
        f->handle_counted = 0;
        f->status = FCB_VIRTUAL;
        return _lclose(h) == 0 ? 1 : 0;
    }
    return 0;
}

// Opens or creates with the handle limit: a handle is released before a
// non-permanent file takes one at the limit, and once more when the system
// itself has run out.
int acquire(file_control_block* fcb, uint16_t mode, bool create) {
    global_state* gs = state_current();
    const bool permanent = (mode & FM_PERMANENT) != 0;
    if (!permanent && gs->open_handles >= gs->max_open_handles) release_one(gs);
    HFILE h = create ? kernel_create_new(fcb->name) : _lopen(fcb->name, static_cast<int>(sharing_of(mode)));
    if (h == HFILE_ERROR && kernel_last_error() == SYSTEM_TOO_MANY_FILES && release_one(gs))
        h = create ? kernel_create_new(fcb->name) : _lopen(fcb->name, static_cast<int>(sharing_of(mode)));
    if (h == HFILE_ERROR) {
        int e = kernel_last_error();
        return e ? e : SYSTEM_IO_FAILURE;
    }
    fcb->os_handle = h;
    fcb->handle_counted = permanent ? 0 : 1;
    if (!permanent) ++gs->open_handles;
    return 0;
}

}  // namespace

// ---- whose handle -------------------------------------------------------------------------

file_control_block* fcb_member_host(file_control_block* fcb) {
    uint16_t k = fcb->hdr.member_number;
    if (k == 0) return fcb;
    ENSURE(k <= fcb->file_number);
    return state_current()->fcb_table[fcb->file_number - k];
}

// ---- positioned I/O -------------------------------------------------------------------------

int io_transfer(int op, file_control_block* fcb, uint32_t position, void* buffer, uint32_t length, uint32_t* moved) {
    global_state* gs = state_current();
    uint32_t done = 0;
    if (moved) *moved = 0;
    if (!fcb) return set_error(E_NULL_FCB);
    gs->error_code = 0;
    if (uint64_t(position) + length > POSITION_LIMIT) return set_io_error(E_SEEK, SYSTEM_BAD_ARGUMENT);
    file_control_block* host = fcb_host(fcb);
    const bool once = op == IO_READ_ONCE;
    if (once) op = IO_READ;
    const bool is_write = (op & 1) != 0;
    const bool via_cache = !(op & IO_DIRECT_BIT) && gs->data_buffer_count >= 1 && gs->data_pages &&
                           (host->hdr.file_type != FILE_TYPE_INDEX ||
                            (op == IO_WRITE_THROUGH && is_superfile_part(host)));
    uint8_t* bytes = static_cast<uint8_t*>(buffer);
    bool absent = false;
    if (via_cache && single_cached_page(gs, fcb, op, position, bytes, length, &absent)) {
        if (moved) *moved = length;
        gs->system_io_code = 0;
        return E_OK;
    }
    int rc = 0;
    if (!(once && absent && read_once_direct(gs, fcb, position, bytes, length, &done, &rc)))
        rc = via_cache ? cached_transfer(gs, fcb, op, position, bytes, length, &done)
                       : direct_transfer(gs, is_write, fcb_handle_owner(fcb), position, bytes, length, &done);
    if (moved) *moved = done;
    if (rc) return set_error(rc);
    gs->system_io_code = 0;
    return set_error(E_OK);
}

int io_record(int op, file_control_block* fcb, uint32_t position, void* buffer, int32_t length, uint32_t* moved) {
    if (moved) *moved = 0;
    if (length < 0) return set_error(E_NEGATIVE_IO);
    if (fcb && length == 0) length = fcb->hdr.record_length;
    return io_transfer(op, fcb, position, buffer, static_cast<uint32_t>(length), moved);
}

namespace {

// The reads of io_read_records taken together: up to CAPACITY records at a
// time, those read straight from the file (handed to the system as one
// list) and those copied from cached pages. Record numbers are (to - first)
// / stride.
struct read_group {
    enum : uint32_t { CAPACITY = 64 };
    struct copy {
        const uint8_t* from;
        uint8_t* to;
    };
    kernel_read_item direct[CAPACITY];
    copy cached[CAPACITY];
    uint32_t direct_count = 0;
    uint32_t cached_count = 0;
};

// Makes the reads of the group (`length` bytes each, records from `first`,
// `stride` bytes apart), and empties it. 0, or the error of the first
// direct read that failed (raw_transfer's errors) with *failed the number
// of its record.
int read_group_flush(global_state* gs, file_control_block* owner, read_group* g, uint32_t length,
                     const uint8_t* first, size_t stride, uint32_t* failed) {
    const uint32_t n = g->direct_count;
    const uint32_t m = g->cached_count;
    g->direct_count = g->cached_count = 0;
    int rc = 0;
    if (n) {
        gs->error_code = 0;
        rc = owner->status == FCB_VIRTUAL ? handle_reacquire(owner) : 0;
        uint32_t got = 0;
        if (!rc) {
            got = kernel_read_list(owner->os_handle, g->direct, n, length);
            if (got < n) rc = set_io_error(E_READ, kernel_last_error());
        }
        if (rc) *failed = uint32_t(size_t(static_cast<const uint8_t*>(g->direct[got].to) - first) / stride);
    }
    // Their bytes were asked for when the pages were found. (Also after a
    // failure: some lie before the record that failed.)
    for (uint32_t i = 0; i < m; ++i) std::memcpy(g->cached[i].to, g->cached[i].from, length);
    return rc;
}

enum read_way { READ_CACHED, READ_DIRECT, READ_FILL, READ_OTHER };

}  // namespace

int io_read_records(file_control_block* fcb, const uint32_t* positions, uint32_t count, uint32_t length,
                    uint8_t* first, size_t stride, uint32_t* done) {
    global_state* gs = state_current();
    *done = 0;
    if (!fcb) return set_error(E_NULL_FCB);
    const bool via_cache =
        gs->data_buffer_count >= 1 && gs->data_pages && fcb_host(fcb)->hdr.file_type != FILE_TYPE_INDEX;
    file_control_block* owner = fcb_handle_owner(fcb);
    const uint32_t size = page_size(gs);
    const fixed_divisor pages(size);
    const fixed_divisor buckets(via_cache ? uint32_t(gs->page_hash_count) : 1u);
    // A page seen lately is taken into the cache so that its next records
    // cost no system call; where the file is read through a map they cost
    // none anyway, and a list reads such a page directly too, instead of
    // copying all of it and pushing another page out.
    const bool mapped = via_cache && owner->status == FCB_OPEN && owner->os_handle >= 0 &&
                        kernel_reads_mapped(owner->os_handle);
    read_group g;
    ring_link* bucket[read_group::CAPACITY];
    uint32_t page_of[read_group::CAPACITY];
    uint32_t failed = 0;
    int rc = 0;
    for (uint32_t k = 0; k < count && !rc;) {
        // What io_transfer would do with each read, decided in the same
        // order: a request within one page is copied from the cache, or,
        // when the page is absent and not seen lately, read directly (both
        // put off into the group, the cached bytes asked for now); a page
        // seen lately is taken into the cache, and any other request is
        // io_transfer's, each after the group's reads.
        read_way way = READ_OTHER;
        const uint32_t end = std::min(count, k + uint32_t(read_group::CAPACITY));
        if (via_cache) {
            // A lookup steps from the bucket to a page that is rarely in
            // the processor's cache: those pages are asked for together.
            const int file_number = owner->file_number;
            for (uint32_t j = k; j < end; ++j) {
                const uint32_t page = pages.quotient(positions[j]);
                ring_link* head = bucket_of_page(gs, file_number, page, buckets);
                page_of[j - k] = page;
                bucket[j - k] = head;
                __builtin_prefetch(page_of_hash(head->next));
            }
        }
        const uint32_t from_k = k;
        for (; k < end; ++k) {
            const uint32_t position = positions[k];
            uint8_t* to = first + k * stride;
            way = READ_OTHER;
            if (!via_cache) break;
            const uint32_t page = page_of[k - from_k];
            const uint32_t off = position - page * size;
            if (!length || length > size - off || uint64_t(position) + length > POSITION_LIMIT) break;
            const uint32_t page_position = position - off;
            data_page* p = lookup_page_with(gs, owner, page_position, [&] { return bucket[k - from_k]; });
            if (p && off + length <= p->valid_length) {
                touch_page(gs, p);
                const uint8_t* from = p->area + off;
                for (uint32_t at = 0; at < length; at += 64) __builtin_prefetch(from + at);
                g.cached[g.cached_count++] = read_group::copy{from, to};
                way = READ_CACHED;
            } else if (!p && (read_once_remember(gs, owner, page) || mapped)) {
                g.direct[g.direct_count++] = kernel_read_item{position, to};
                way = READ_DIRECT;
            } else {
                way = p ? READ_OTHER : READ_FILL;
                break;
            }
        }
        if ((rc = read_group_flush(gs, owner, &g, length, first, stride, &failed))) break;
        if (k == end && (way == READ_CACHED || way == READ_DIRECT)) continue;
        uint32_t moved = 0;
        rc = way == READ_FILL ? cached_transfer(gs, fcb, IO_READ, positions[k], first + k * stride, length, &moved)
                              : io_transfer(IO_READ_ONCE, fcb, positions[k], first + k * stride, length, nullptr);
        failed = k++;
    }
    if (rc) {
        *done = failed;
        return set_error(rc);
    }
    *done = count;
    gs->system_io_code = 0;
    return set_error(E_OK);
}

void io_prefetch(file_control_block* fcb, uint32_t position, uint32_t length) {
    const file_control_block* owner = fcb_handle_owner(fcb);
    if (owner->status == FCB_OPEN && owner->os_handle >= 0) kernel_prefetch(owner->os_handle, position, length);
}

int io_file_length(file_control_block* fcb, uint32_t* length) {
    *length = 0;
    if (!fcb) return set_error(E_NULL_FCB);
    file_control_block* owner = fcb_handle_owner(fcb);
    int rc = handle_reacquire(owner);
    if (rc) return rc;
    int e = kernel_file_length(owner->os_handle, length);
    if (e) return set_io_error(E_SEEK, e);
    return set_error(E_OK);
}

// ---- end allocation, pre-fill, save -----------------------------------------------------------

uint32_t io_allocate_end(file_control_block* fcb, uint32_t size, uint32_t alignment) {
    global_state* gs = state_current();
    gs->error_code = 0;
    file_control_block* host = fcb_host(fcb);
    file_header& h = host->hdr;
    const uint32_t old_logical = h.logical_end;
    const uint32_t old_physical = h.physical_end;
    uint32_t n = old_logical + 1;
    uint32_t pad = 0;
    uint64_t filler_end = 0;  // past the filler's header, which the pre-write below must leave alone
    if (alignment && n % alignment) {
        pad = alignment - n % alignment;
        if (pad < MIN_ALIGN_PAD) pad += alignment;
        uint8_t filler[VH_LONG_SIZE] = {};
        const uint32_t filler_size = vrec_header_size_of(h.superfile_kind);
        const vrec_header free_chunk{VMARK_FREE, pad, 0, h.superfile_member_id, 0};
        vrec_encode(&free_chunk, filler, filler_size);
        if (io_transfer(IO_WRITE, host, n, filler, filler_size, nullptr)) return 0;
        filler_end = uint64_t(n) + filler_size;
        n += pad;
    }
    // Positions are compared as signed: the file may not pass 2^31 - 1.
    const uint32_t new_logical = old_logical + size + pad;
    if (static_cast<int32_t>(new_logical) < static_cast<int32_t>(old_logical) ||
        uint64_t(old_logical) + size + pad >= POSITION_LIMIT) {
        set_error(E_NO_MORE_RECORDS);
        return 0;
    }
    h.logical_end = new_logical;
    if (h.logical_end <= h.physical_end) return n;

    if (h.extension_size <= size) {
        h.physical_end = h.logical_end;
        if (h.extension_size == 0) return n;
    }
    if (uint32_t(h.extension_size) - 1 > h.physical_end) h.physical_end = uint32_t(h.extension_size) - 1;
    else h.physical_end += h.extension_size;
    if (h.physical_end < h.logical_end) {
        h.physical_end = h.logical_end;
        return n;
    }

    // Pre-write the new space with 0xFF, one fill buffer at a time. A header
    // whose physical_end lies below its logical_end (damaged) never has the
    // space in use overwritten, nor has a filler header that reaches past
    // the old physical end.
    for (uint64_t pos = std::max(uint64_t(std::max(old_physical, old_logical)) + 1, filler_end);
         pos <= h.physical_end;) {
        uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(gs->fill_size, uint64_t(h.physical_end) - pos + 1));
        if (io_transfer(IO_DIRECT_WRITE, host, static_cast<uint32_t>(pos), gs->fill_buffer, chunk, nullptr)) {
            gs->error_code = 0;
            h.physical_end = h.logical_end;
            return n;
        }
        pos += chunk;
    }
    if (!(h.file_mode & FM_TRAN_PREIMAGE) && io_save(host)) {
        h.logical_end = old_logical;
        return 0;
    }
    return n;
}

int io_prefill(file_control_block* fcb) {
    global_state* gs = state_current();
    if (is_superfile_part(fcb) || fcb->hdr.logical_end == 0) return E_OK;
    for (uint64_t pos = 0; pos <= fcb->hdr.logical_end;) {
        uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(gs->fill_size, uint64_t(fcb->hdr.logical_end) - pos + 1));
        int rc = io_transfer(IO_WRITE_THROUGH, fcb, static_cast<uint32_t>(pos), gs->fill_buffer, chunk, nullptr);
        if (rc) return rc;
        pos += chunk;
    }
    return E_OK;
}

// The save is an explicit flush to disk. A released handle is reacquired
// for it: closing a handle does not make its writes durable.
int io_save(file_control_block* fcb) {
    file_control_block* owner = fcb_handle_owner(fcb);
    if (owner->status == FCB_VIRTUAL && handle_reacquire(owner))
        return set_io_error(E_SAVE, state_current()->system_io_code);
    int e = kernel_commit(owner->os_handle);
    if (e) return set_io_error(E_SAVE, e);
    return E_OK;
}

// ---- the page cache --------------------------------------------------------------------------

int cache_flush_file(file_control_block* fcb, bool keep_pages) {
    global_state* gs = state_current();
    const int file_number = fcb_handle_owner(fcb)->file_number;
    int first = E_OK, first_system = 0;
    // Pages inside the file first, in the cache's order; then those at or
    // past its end in the order of the file: a page written past the end
    // before the pages in front of it leaves a gap that the file system
    // fills with zero bytes, slots that a rebuild after a process ended
    // here would take for records. (Pages past the end are the few of the
    // growth since the last write; each is found by a walk.)
    uint32_t length = 0;
    const bool known = io_file_length(fcb, &length) == E_OK;
    gs->error_code = 0;
    bool inside = known;
    uint64_t next_from = 0;
    for (data_page* walk = gs->data_pages;;) {
        data_page* p = nullptr;
        if (inside) {
            while (walk && (walk->file_number != file_number || walk->position == PAGE_EMPTY ||
                            walk->position >= length))
                walk = walk->next;
            p = walk;
            if (walk) walk = walk->next;
            if (!p) {
                inside = false;
                next_from = length;
            }
        }
        if (!inside) {
            for (data_page* q = gs->data_pages; q; q = q->next)
                if (q->file_number == file_number && q->position != PAGE_EMPTY && q->position >= next_from &&
                    (!p || q->position < p->position))
                    p = q;
            if (!p) break;
            next_from = uint64_t(p->position) + 1;
        }
        int rc = flush_page(gs, p);
        if (rc) {
            if (!first) {
                first = rc;
                first_system = gs->system_io_code;
            }
            continue;
        }
        if (!keep_pages) drop_page(gs, p);
    }
    if (first) return set_io_error(first, first_system);
    return E_OK;
}

void cache_discard_file(int file_number) {
    global_state* gs = state_current();
    for (data_page* p = gs->data_pages; p; p = p->next)
        if (p->file_number == file_number && p->position != PAGE_EMPTY) drop_page(gs, p);
}

// The state get_page leaves after reading a page at or past the end of the
// file, without the read that would find nothing there.
int cache_take_new_space(file_control_block* fcb, uint32_t first, uint32_t last) {
    global_state* gs = state_current();
    if (!fcb) return set_error(E_NULL_FCB);
    if (gs->data_buffer_count < 1 || !may_have_pages(gs, fcb_host(fcb)) || last < first) return E_OK;
    file_control_block* owner = fcb_handle_owner(fcb);
    const uint32_t size = page_size(gs);
    const uint32_t ends[2] = {first, last};
    for (int k = 0; k < 2; ++k) {
        const uint32_t t = ends[k] - ends[k] % size;
        if (t < first || lookup_page(gs, owner, t)) continue;
        data_page* p;
        int rc = get_page(gs, owner, t, true, &p);
        if (rc) return set_error(rc);
        std::memset(p->area, 0xFF, size);
    }
    return set_error(E_OK);
}

// ---- handles ----------------------------------------------------------------------------------

int handle_open(file_control_block* fcb, uint16_t mode) { return acquire(fcb, mode, false); }

int handle_create(file_control_block* fcb, uint16_t mode) { return acquire(fcb, mode, true); }

int handle_close(file_control_block* fcb) {
    global_state* gs = state_current();
    handle_ring_leave(fcb);
    if (fcb->os_handle < 0) return 0;
    HFILE h = fcb->os_handle;
    fcb->os_handle = -1;
    if (fcb->handle_counted) --gs->open_handles;
    fcb->handle_counted = 0;
    if (_lclose(h) == 0) return 0;
    int e = kernel_last_error();
    return e ? e : SYSTEM_IO_FAILURE;
}

int handle_reacquire(file_control_block* fcb) {
    if (fcb->status != FCB_VIRTUAL) return E_OK;
    int e = acquire(fcb, fcb->hdr.file_mode, false);
    if (e) return set_io_error(E_REACQUIRE, e);
    fcb->status = FCB_OPEN;
    handle_ring_enter(fcb);
    return E_OK;
}

void handle_ring_enter(file_control_block* fcb) {
    global_state* gs = state_current();
    if (fcb->os_handle < 0 || (fcb->hdr.file_mode & FM_PERMANENT)) return;
    fcb->handle_link.owner = fcb;
    if (ring_is_linked(&fcb->handle_link)) ring_remove(&fcb->handle_link);
    ring_insert_before(&gs->handle_ring, &fcb->handle_link);
}

void handle_ring_leave(file_control_block* fcb) {
    if (ring_is_linked(&fcb->handle_link)) ring_remove(&fcb->handle_link);
}

// ---- file names -------------------------------------------------------------------------------

int io_delete_name(const char* name) {
    int e = kernel_delete(name);
    if (e) return set_io_error(E_DELETE_FILE, e);
    return E_OK;
}

int io_rename(const char* from, const char* to) {
    int e = kernel_rename(from, to);
    if (e) return set_io_error(E_RENAME, e);
    return E_OK;
}

extern "C" int16_t _VTCLOSE(void) {
    global_state* gs = state_current();
    if (!gs || !gs->is_initialized) return 0;
    return static_cast<int16_t>(release_one(gs));
}

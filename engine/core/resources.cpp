// resources.cpp: the resource ring (search, add, update, delete, enable),
// resource space in each kind of file, the definition-block directory, the
// alternate collating sequences, and the exported calls.
//
// The ring is walked forwards only. A change takes the record in front of
// the one it works on from the walk, not from that record's previous link,
// so a back link left stale by an interrupted change cannot mislead it; and
// a record is written whole before any link to it is.
#include "engine/core/resources.h"

#include "engine/core/errors.h"
#include "engine/core/files.h"
#include "engine/core/layer_ops.h"
#include "engine/core/le.h"
#include "engine/core/memory.h"
#include "engine/core/page_cache.h"
#include "engine/core/records.h"

#include <algorithm>
#include <cstring>

namespace {

// One resource record as read from the file: its header, its id, and (for
// name searches) its name.
struct res_record {
    uint32_t position;
    uint32_t space;
    uint32_t length;
    uint32_t next;
    uint32_t previous;
    uint32_t type;
    uint32_t number;
    char name[RES_NAME_COMPARED + 1];
};

// Where a search stopped: `found` is the match or the insertion point (the
// anchor when the walk came back to it), `before` the record in front.
struct res_walk {
    bool match;
    res_record found;
    res_record before;
};

// What a search looks for.
struct res_key {
    int mode;
    uint32_t type;
    uint32_t number;
    const char* name;
};

bool uses_space_manager(const file_control_block* f) {
    return f->hdr.file_type == FILE_TYPE_VARIABLE || f->hdr.superfile_kind != SUPERFILE_NONE;
}

// Last byte a record of the file may occupy.
uint32_t file_end(file_control_block* fcb) { return fcb_host(fcb_handle_owner(fcb))->hdr.logical_end; }

int read_record(file_control_block* fcb, uint32_t position, bool with_name, res_record* r) {
    const uint32_t end = file_end(fcb);
    const uint32_t least = RR_HEADER_SIZE + RID_SIZE;
    if (position == 0 || position > end || end - position + 1 < least) return set_error(E_NOT_RESOURCE);
    uint8_t b[RR_HEADER_SIZE + RID_SIZE + RES_NAME_COMPARED];
    const uint32_t size = with_name ? std::min<uint32_t>(sizeof b, end - position + 1) : least;
    int rc = io_transfer(IO_READ, fcb, position, b, size, nullptr);
    if (rc) return rc;
    if (get_u16(b + RR_MARK) != VMARK_RESOURCE) return set_error(E_NOT_RESOURCE);
    r->position = position;
    r->space = get_u32(b + RR_SPACE);
    r->length = get_u32(b + RR_LENGTH);
    r->next = get_u32(b + RR_NEXT);
    r->previous = get_u32(b + RR_PREVIOUS);
    if (r->length < RID_SIZE || r->space < RR_HEADER_SIZE || r->length > r->space - RR_HEADER_SIZE ||
        r->space - 1 > end - position)
        return set_error(E_NOT_RESOURCE);
    r->type = get_u32(b + RR_DATA + RID_TYPE);
    r->number = get_u32(b + RR_DATA + RID_NUMBER);
    uint32_t n = 0;
    if (with_name) n = std::min<uint32_t>({r->length - RID_SIZE, RES_NAME_COMPARED, size - least});
    std::memcpy(r->name, b + least, n);
    r->name[n] = 0;
    return E_OK;
}

// (type, number) order, both unsigned.
int compare_id(uint32_t t1, uint32_t n1, uint32_t t2, uint32_t n2) {
    if (t1 != t2) return t1 < t2 ? -1 : 1;
    if (n1 != n2) return n1 < n2 ? -1 : 1;
    return 0;
}

bool names_equal(const char* a, const char* b) { return std::strncmp(a, b, RES_NAME_COMPARED) == 0; }

// Whether the walk passes `r` by (it sorts before the key), and whether a
// record it stops at has the key.
bool skips(const res_key& k, const res_record& r) {
    switch (k.mode) {
    case RES_BY_ID: return compare_id(r.type, r.number, k.type, k.number) < 0;
    case RES_AFTER_ID: return compare_id(r.type, r.number, k.type, k.number) <= 0;
    case RES_BY_TYPE: return r.type < k.type;
    case RES_FIRST_USER: return r.type == 0;
    default: return !names_equal(r.name, k.name);
    }
}
bool matches(const res_key& k, const res_record& r) {
    switch (k.mode) {
    case RES_BY_ID: return r.type == k.type && r.number == k.number;
    case RES_BY_TYPE: return r.type == k.type;
    case RES_FIRST_USER: return r.type != 0;
    case RES_AFTER_ID: return true;
    default: return names_equal(r.name, k.name);
    }
}

// Walks the ring from the anchor. The walk can visit no more records than
// fit into the file, so a ring that never comes back ends with 407. The
// file's end comes from its header and may be far beyond its real size, so
// a ring that cycles among its own records is also found by Brent's method:
// every 2^j steps the walk marks the record it is at; coming back to the
// mark ends it (within twice the cycle's length plus the way into it).
int search(file_control_block* fcb, const res_key& key, res_walk* w) {
    const uint32_t anchor = fcb->hdr.resource_anchor;
    if (anchor == 0) return set_error(E_RESOURCES_NOT_ENABLED);
    res_record a;
    int rc = read_record(fcb, anchor, false, &a);
    if (rc) return rc;
    const bool with_name = key.mode == RES_BY_NAME;
    const uint32_t limit = file_end(fcb) / (RR_HEADER_SIZE + RID_SIZE) + 1;
    w->match = false;
    w->before = a;
    uint32_t position = a.next;
    uint32_t mark = 0, power = 1, since_mark = 0;
    for (uint32_t steps = 0;; ++steps) {
        if (position == anchor) {
            w->found = a;
            return E_OK;
        }
        if (steps >= limit || position == mark) return set_error(E_NOT_RESOURCE);
        res_record r;
        rc = read_record(fcb, position, with_name, &r);
        if (rc) return rc;
        if (!skips(key, r)) {
            w->found = r;
            w->match = matches(key, r);
            return E_OK;
        }
        if (++since_mark == power) {
            mark = position;
            power *= 2;
            since_mark = 0;
        }
        w->before = r;
        position = r.next;
    }
}

int search_id(file_control_block* fcb, uint32_t type, uint32_t number, res_walk* w) {
    res_key k{RES_BY_ID, type, number, nullptr};
    return search(fcb, k, w);
}

// Header and allocation fields after the file's space or ring anchor
// changed: all 128 bytes for a fixed-length file, else the allocation
// fields of the host and the header.
int write_headers(file_control_block* fcb) {
    if (fcb_host(fcb)->hdr.file_type == FILE_TYPE_FIXED) return files_write_header(fcb);
    int rc = files_write_allocation(fcb_host(fcb_handle_owner(fcb)));
    if (!rc && fcb_handle_owner(fcb) != fcb_host(fcb)) rc = files_write_allocation(fcb_host(fcb));
    if (!rc) rc = files_write_header(fcb);
    return rc;
}

// Space for a record of `size` bytes (header included). *space gets what
// the record occupies.
int allocate_record(global_state* gs, file_control_block* fcb, uint32_t size, uint32_t* position, uint32_t* space) {
    *position = 0;
    if (uses_space_manager(fcb)) {
        uint32_t need = size;
        if (fcb->hdr.file_type == FILE_TYPE_INDEX) {
            const uint32_t ns = gs->node_size;
            if (need > UINT32_MAX - ns) return set_error(E_NO_MORE_RECORDS);
            need = (need + ns - 1) / ns * ns;
        }
        if (!gs->ops.chunk_allocate) return set_error(E_UNSUPPORTED);
        return gs->ops.chunk_allocate(gs, fcb, need, position, space);
    }
    const uint32_t unit = fcb->hdr.file_type == FILE_TYPE_FIXED ? uint32_t(fcb->hdr.record_length)
                                                                 : uint32_t(fcb_host(fcb)->hdr.node_size);
    if (unit == 0) return set_error(E_WRONG_FILE_TYPE);
    if (size > UINT32_MAX - unit) return set_error(E_NO_MORE_RECORDS);
    const uint32_t s = (size + unit - 1) / unit * unit;
    uint32_t p = io_allocate_end(fcb, s, 0);
    if (p == 0) return current_error() ? current_error() : set_error(E_NO_MORE_RECORDS);
    // The whole space is written with 0xFF first, from its start on, so
    // that the file holds every slot of the record even where it ends with
    // it (a file without a growth step is not pre-written: a scan of whole
    // slots would otherwise lose the record, and a read of its slots fail),
    // and so that a process that ends before the record is written leaves
    // deleted slots there: written from the end, the slots in front would
    // be a gap the file system fills with zero bytes, records to a scan.
    for (uint32_t at = 0; at < s && gs->fill_buffer;) {
        const uint32_t chunk = std::min<uint32_t>(gs->fill_size, s - at);
        int rc = io_transfer(IO_WRITE, fcb, p + at, gs->fill_buffer, chunk, nullptr);
        if (rc) {
            // Given back as release_new_record does.
            if (fcb_host(fcb)->hdr.logical_end == p + s - 1) fcb_host(fcb)->hdr.logical_end = p - 1;
            return rc;
        }
        at += chunk;
    }
    *position = p;
    *space = s;
    return E_OK;
}

// Gives back the space of a record that could not be linked in.
void release_new_record(global_state* gs, file_control_block* fcb, uint32_t position, uint32_t space) {
    if (uses_space_manager(fcb)) {
        if (gs->ops.chunk_free) gs->ops.chunk_free(gs, fcb, position);
        return;
    }
    file_control_block* host = fcb_host(fcb);
    if (host->hdr.logical_end == position + space - 1) host->hdr.logical_end = position - 1;
}

// The header goes first, then the data. In a fixed-length data file a
// process that ends between the two then leaves a resource header over
// space that still holds the 0xFF of allocate_record (an id whose number
// is 0xFFFFFFFF, which no stored resource has: the rebuild makes such a
// record deleted slots); the data written first would leave slots whose
// first bytes are data bytes, records to the rebuild's scan.
int write_record(file_control_block* fcb, uint32_t position, uint32_t space, const uint8_t* data, uint32_t length,
                 uint32_t next, uint32_t previous) {
    uint8_t h[RR_HEADER_SIZE];
    put_u16(h + RR_MARK, VMARK_RESOURCE);
    put_u32(h + RR_SPACE, space);
    put_u32(h + RR_LENGTH, length);
    put_u32(h + RR_MEMBER, fcb->hdr.superfile_member_id);
    put_u32(h + RR_NEXT, next);
    put_u32(h + RR_PREVIOUS, previous);
    int rc = io_transfer(IO_WRITE, fcb, position, h, RR_HEADER_SIZE, nullptr);
    if (rc || !length) return rc;
    return io_transfer(IO_WRITE, fcb, position + RR_DATA, const_cast<uint8_t*>(data), length, nullptr);
}

int write_next(file_control_block* fcb, uint32_t position, uint32_t next) {
    uint8_t b[4];
    put_u32(b, next);
    return io_transfer(IO_WRITE, fcb, position + RR_NEXT, b, 4, nullptr);
}
int write_previous(file_control_block* fcb, uint32_t position, uint32_t previous) {
    uint8_t b[4];
    put_u32(b, previous);
    return io_transfer(IO_WRITE, fcb, position + RR_PREVIOUS, b, 4, nullptr);
}
int write_links(file_control_block* fcb, uint32_t position, uint32_t next, uint32_t previous) {
    uint8_t b[RR_DATA - RR_NEXT];  // the two links, next first
    put_u32(b, next);
    put_u32(b + (RR_PREVIOUS - RR_NEXT), previous);
    return io_transfer(IO_WRITE, fcb, position + RR_NEXT, b, sizeof b, nullptr);
}

// Writes a new record between `before` and `at` (neighbours on the ring)
// and links it in. *position gets the new record. A link write that fails
// is undone by writing the old link back (the cache keeps what a failed
// write carried), so a failed call leaves the ring as it was.
int link_new(global_state* gs, file_control_block* fcb, const uint8_t* data, uint32_t length, const res_record& before,
             const res_record& at, uint32_t* position) {
    if (length > UINT32_MAX - RR_HEADER_SIZE) return set_error(E_NO_MORE_RECORDS);
    uint32_t p = 0, space = 0;
    int rc = allocate_record(gs, fcb, RR_HEADER_SIZE + length, &p, &space);
    if (rc) return rc;
    const bool alone = before.position == at.position;
    rc = write_record(fcb, p, space, data, length, at.position, before.position);
    if (!rc) {
        rc = alone ? write_links(fcb, before.position, p, p) : write_next(fcb, before.position, p);
        if (rc) {
            if (alone) write_links(fcb, before.position, at.position, at.position);
            else write_next(fcb, before.position, at.position);
        }
    }
    if (!rc && !alone) {
        rc = write_previous(fcb, at.position, p);
        if (rc) {
            write_previous(fcb, at.position, before.position);
            write_next(fcb, before.position, at.position);
        }
    }
    if (rc) {
        release_new_record(gs, fcb, p, space);
        return set_error(rc);
    }
    *position = p;
    return E_OK;
}

// The end of a change: in write-through mode the header and allocation
// fields follow at once. (If that write fails, the change has been made;
// the next header write carries it.)
int finish(file_control_block* fcb, int rc) {
    if (!rc && (fcb_host(fcb)->hdr.file_mode & FM_WRITE_THROUGH)) rc = write_headers(fcb);
    return set_error(rc);
}

// Links `before` to `after` around `r` (their neighbour until now); a
// failed write is undone as in link_new.
int bypass(file_control_block* fcb, const res_record& before, const res_record& r, const res_record& after) {
    if (before.position == after.position) {
        int rc = write_links(fcb, before.position, after.position, after.position);
        if (rc) write_links(fcb, before.position, r.position, r.position);
        return rc;
    }
    int rc = write_next(fcb, before.position, after.position);
    if (rc) {
        write_next(fcb, before.position, r.position);
        return rc;
    }
    rc = write_previous(fcb, after.position, before.position);
    if (rc) {
        write_previous(fcb, after.position, r.position);
        write_next(fcb, before.position, r.position);
    }
    return rc;
}

// Whether the space of `r` is what this file gives a record: whole slots
// of a fixed-length file. (Chunks are checked by the space manager.)
int check_space(const file_control_block* fcb, const res_record& r) {
    if (fcb->hdr.file_type != FILE_TYPE_FIXED || uses_space_manager(fcb)) return E_OK;
    const uint32_t rl = fcb->hdr.record_length;
    if (rl == 0 || r.position % rl != 0 || r.space % rl != 0) return set_error(E_NOT_RESOURCE);
    return E_OK;
}

// Frees the space of a record already taken out of the ring.
int free_record(global_state* gs, file_control_block* fcb, const res_record& r) {
    if (uses_space_manager(fcb)) {
        if (!gs->ops.chunk_free) return set_error(E_UNSUPPORTED);
        return gs->ops.chunk_free(gs, fcb, r.position);
    }
    // Index space is not reused; the record only loses its links.
    if (fcb->hdr.file_type == FILE_TYPE_INDEX) return write_links(fcb, r.position, 0, 0);
    // Every slot goes on the delete chain, as a deleted record would, the
    // last slot at its head; the record count does not change, since a
    // resource is not a record. The marks are written from the last slot
    // to the one with the header: until then the header still covers the
    // slots not yet marked, whose first bytes are data bytes that a scan
    // would otherwise take for records. Each mark links to the slot in
    // front, the first to the old head.
    file_header& h = fcb->hdr;
    const uint32_t rl = h.record_length;
    for (uint32_t left = r.space / rl; left > 0; --left) {
        const uint32_t s = r.position + (left - 1) * rl;
        uint8_t mark[DS_SIZE];
        mark[DS_MARK] = DELETE_MARK;
        put_u32(mark + DS_LINK, left > 1 ? s - rl : h.delete_chain_head);
        int rc = io_transfer(IO_WRITE, fcb, s, mark, DS_SIZE, nullptr);
        if (rc) return rc;
    }
    if (r.space >= rl) h.delete_chain_head = r.position + (r.space / rl - 1) * rl;
    return E_OK;
}

// Takes record `r` out of the ring; `before` is the record in front of it.
int unlink(file_control_block* fcb, const res_record& before, const res_record& r) {
    res_record after;
    int rc = read_record(fcb, r.next, false, &after);
    if (rc) return rc;
    return bypass(fcb, before, r, after);
}

// The id checks of the calls that name a resource by type and number.
int id_of(const uint8_t* data, uint32_t* type, uint32_t* number) {
    if (!data) return set_error(E_NULL_BUFFER);
    *type = get_u32(data + RID_TYPE);
    *number = get_u32(data + RID_NUMBER);
    if (*type == 0 && *number == 0) return set_error(E_EMPTY_RESOURCE_ID);
    return E_OK;
}

// What every changing call does first: the write check, then the search
// for the id at `id` (type and number), which must come with at least
// `least` bytes of data (an add or update needs the whole id).
int locate(file_control_block* fcb, const uint8_t* id, uint32_t length, uint32_t least, res_walk* w) {
    if (files_write_check(fcb)) return current_error();
    if (fcb->hdr.resource_anchor == 0) return set_error(E_RESOURCES_NOT_ENABLED);
    uint32_t type, number;
    int rc = id_of(id, &type, &number);
    if (rc) return rc;
    if (length < least) return set_error(E_EMPTY_RESOURCE_ID);
    return search_id(fcb, type, number, w);
}

// ---- definition-block directory -----------------------------------------------------------

struct dir_info {
    uint32_t position;  // resource record
    uint32_t length;    // data length
    uint8_t head[DD_AREAS];
};
struct dir_entry {
    uint32_t offset;
    uint16_t allocated;
    uint16_t length;
};

// Finds and reads the head of the directory of `def_class`: 0, 408 (none),
// 401, 407 (the directory is damaged), the I/O errors.
int dir_find(file_control_block* fcb, int16_t def_class, dir_info* d) {
    res_walk w;
    int rc = search_id(fcb, 0, uint32_t(def_class), &w);
    if (rc) return rc;
    if (!w.match) return set_error(E_RESOURCE_NOT_FOUND);
    if (w.found.length < DD_AREAS) return set_error(E_NOT_RESOURCE);
    d->position = w.found.position;
    d->length = w.found.length;
    rc = io_transfer(IO_READ, fcb, d->position + RR_DATA, d->head, DD_AREAS, nullptr);
    if (rc) return rc;
    const uint32_t used = get_u32(d->head + DD_USED);
    if (used < DD_AREAS || used > d->length) return set_error(E_NOT_RESOURCE);
    return E_OK;
}

int dir_get_entry(const uint8_t* head, uint32_t length, int k, dir_entry* e) {
    const uint8_t* p = head + DD_ENTRIES + DD_ENTRY_SIZE * k;
    e->offset = get_u32(p + DE_OFFSET);
    e->allocated = get_u16(p + DE_ALLOCATED);
    e->length = get_u16(p + DE_LENGTH);
    if (e->length > e->allocated) return set_error(E_NOT_RESOURCE);
    if (e->allocated && (e->offset < DD_AREAS || e->offset > length || length - e->offset < e->allocated))
        return set_error(E_NOT_RESOURCE);
    return E_OK;
}

void dir_put_entry(uint8_t* head, int k, const dir_entry& e) {
    uint8_t* p = head + DD_ENTRIES + DD_ENTRY_SIZE * k;
    put_u32(p + DE_OFFSET, e.offset);
    put_u16(p + DE_ALLOCATED, e.allocated);
    put_u16(p + DE_LENGTH, e.length);
}

// Reads block k of an open directory into `buffer` (`size` bytes).
int dir_read_block(file_control_block* fcb, const dir_info& d, int k, void* buffer, uint32_t size,
                   uint32_t* length) {
    dir_entry e;
    int rc = dir_get_entry(d.head, d.length, k, &e);
    if (rc) return rc;
    if (e.length == 0) return set_error(E_DEF_EMPTY);
    if (size < e.length) return set_error(E_DEF_TOO_LONG);
    *length = e.length;
    return io_transfer(IO_READ, fcb, d.position + RR_DATA + e.offset, buffer, e.length, nullptr);
}

bool no_definition(int rc) {
    return rc == E_RESOURCES_NOT_ENABLED || rc == E_RESOURCE_NOT_FOUND || rc == E_DEF_EMPTY;
}

// Replaces `*copy` by `length` bytes of `data` (null for none).
int replace_copy(global_state* gs, uint8_t** copy, const void* data, uint32_t length) {
    uint8_t* fresh = nullptr;
    if (data && length) {
        fresh = static_cast<uint8_t*>(sized_alloc(gs, length));
        if (!fresh) return set_error(E_DEF_MEMORY);
        std::memcpy(fresh, data, length);
    }
    sized_free(gs, *copy);
    *copy = fresh;
    return E_OK;
}

// Installs an alternate sequence of `length` (at most 512) bytes as the
// member's table; the rest of the table is zero.
int install_alt_table(global_state* gs, file_control_block* member, const uint8_t* table, uint32_t length) {
    if (!member->alt_table) {
        member->alt_table = static_cast<uint8_t*>(sized_alloc(gs, ALT_TABLE_SIZE));
        if (!member->alt_table) return set_error(E_DEF_MEMORY);
    }
    std::memset(member->alt_table, 0, ALT_TABLE_SIZE);
    std::memcpy(member->alt_table, table, std::min<uint32_t>(length, ALT_TABLE_SIZE));
    return E_OK;
}

int lookup(int16_t filno, global_state** gs, file_control_block** fcb) {
    int rc = fcb_lookup(filno, fcb);
    *gs = state_current();
    return rc;
}

}  // namespace

// ---- resources ---------------------------------------------------------------------------------

int resources_enable(global_state* gs, file_control_block* fcb) {
    if (fcb->hdr.resource_anchor != 0) return set_error(E_RESOURCES_ENABLED);
    if (fcb->hdr.file_mode & (FM_SHARED | FM_READ_ONLY)) return set_error(E_RESOURCES_NEED_EXCLUSIVE);
    if (files_write_check(fcb)) return current_error();
    int rc = files_first_change(fcb);
    if (rc) return rc;
    uint32_t p = 0, space = 0;
    rc = allocate_record(gs, fcb, RR_HEADER_SIZE + RES_ANCHOR_LENGTH, &p, &space);
    if (rc) return rc;
    const uint8_t zeros[RES_ANCHOR_LENGTH] = {};
    rc = write_record(fcb, p, space, zeros, RES_ANCHOR_LENGTH, p, p);
    if (!rc) {
        fcb->hdr.resource_anchor = p;
        rc = write_headers(fcb);
        if (rc) fcb->hdr.resource_anchor = 0;
    }
    if (rc) {
        release_new_record(gs, fcb, p, space);
        return set_error(rc);
    }
    return set_error(E_OK);
}

int resources_add(global_state* gs, file_control_block* fcb, uint8_t* data, uint32_t length, uint32_t* position) {
    if (position) *position = 0;
    res_walk w;
    int rc = locate(fcb, data, length, RID_SIZE, &w);
    if (rc) return rc;
    if (w.match) return set_error(E_RESOURCE_EXISTS);
    const uint32_t type = get_u32(data + RID_TYPE);
    if (get_u32(data + RID_NUMBER) == RES_AUTO_NUMBER)
        put_u32(data + RID_NUMBER, w.before.type == type ? w.before.number + 1 : 0);
    rc = files_first_change(fcb);
    if (rc) return rc;
    uint32_t p = 0;
    rc = link_new(gs, fcb, data, length, w.before, w.found, &p);
    if (rc) return rc;
    if (position) *position = p;
    return finish(fcb, E_OK);
}

int resources_update(global_state* gs, file_control_block* fcb, const uint8_t* data, uint32_t length) {
    res_walk w;
    int rc = locate(fcb, data, length, RID_SIZE, &w);
    if (rc) return rc;
    if (!w.match) return set_error(E_RESOURCE_NOT_FOUND);
    const res_record& old = w.found;
    rc = check_space(fcb, old);
    if (!rc) rc = files_first_change(fcb);
    if (rc) return rc;
    if (length <= old.space - RR_HEADER_SIZE)
        return set_error(write_record(fcb, old.position, old.space, data, length, old.next, w.before.position));
    // The new record goes right behind the old one, then the old one leaves.
    res_record after;
    rc = read_record(fcb, old.next, false, &after);
    if (rc) return rc;
    uint32_t p = 0;
    rc = link_new(gs, fcb, data, length, old, after, &p);
    if (rc) return rc;
    res_record fresh = old;
    fresh.position = p;
    rc = bypass(fcb, w.before, old, fresh);
    if (rc) {
        // The old record stays; the new one leaves again.
        res_record behind;
        if (read_record(fcb, fresh.position, false, &fresh) == E_OK &&
            read_record(fcb, fresh.next, false, &behind) == E_OK && bypass(fcb, old, fresh, behind) == E_OK)
            free_record(gs, fcb, fresh);
        return set_error(rc);
    }
    return finish(fcb, free_record(gs, fcb, old));
}

int resources_delete(global_state* gs, file_control_block* fcb, const uint8_t* id) {
    res_walk w;
    int rc = locate(fcb, id, 0, 0, &w);
    if (rc) return rc;
    if (!w.match) return set_error(E_RESOURCE_NOT_FOUND);
    rc = check_space(fcb, w.found);
    if (!rc) rc = files_first_change(fcb);
    if (!rc) rc = unlink(fcb, w.before, w.found);
    if (!rc) rc = free_record(gs, fcb, w.found);
    return finish(fcb, rc);
}

int resources_get(global_state* gs, file_control_block* fcb, const uint8_t* id, uint8_t* buffer, uint32_t size,
                  int mode, uint32_t* position) {
    (void)gs;
    *position = 0;
    const bool info = (mode & RES_INFO) != 0;
    const int base = mode & ~(RES_INFO | RES_MODE_IGNORED);
    if (base != RES_BY_ID && base != RES_BY_TYPE && base != RES_FIRST_USER && base != RES_BY_NAME &&
        base != RES_AT_POSITION && base != RES_AFTER_ID)
        return set_error(E_RESOURCE_MODE);
    if ((!id && base != RES_FIRST_USER) || !buffer) return set_error(E_NULL_BUFFER);
    if (info && size < RES_INFO_SIZE) return set_error(E_OUTPUT_BUFFER_SMALL);
    if (fcb->hdr.resource_anchor == 0) return set_error(E_RESOURCES_NOT_ENABLED);

    res_record r;
    int rc;
    if (base == RES_AT_POSITION) {
        rc = read_record(fcb, get_u32(id), false, &r);
        if (rc) return rc;
    } else {
        res_key k{base, 0, 0, nullptr};
        if (base == RES_BY_NAME) {
            k.name = reinterpret_cast<const char*>(id);
            if (k.name[0] == 0) return set_error(E_EMPTY_RESOURCE_ID);
        } else if (base != RES_FIRST_USER) {
            k.type = get_u32(id + RID_TYPE);
            k.number = get_u32(id + RID_NUMBER);
            if (base == RES_BY_ID && k.type == 0 && k.number == 0) return set_error(E_EMPTY_RESOURCE_ID);
            if (base == RES_BY_TYPE && k.type == 0) return set_error(E_EMPTY_RESOURCE_ID);
        }
        res_walk w;
        rc = search(fcb, k, &w);
        if (rc) return rc;
        if (!w.match) return set_error(E_RESOURCE_NOT_FOUND);
        r = w.found;
    }
    if (info) {
        put_u32(buffer + RI_TYPE, r.type);
        put_u32(buffer + RI_NUMBER, r.number);
        put_u32(buffer + RI_LENGTH, r.length);
        *position = r.position;
        return set_error(E_OK);
    }
    const uint32_t n = std::min(size, r.length);
    rc = io_transfer(IO_READ, fcb, r.position + RR_DATA, buffer, n, nullptr);
    if (rc) return rc;
    *position = r.position;
    return set_error(n < r.length ? E_OUTPUT_BUFFER_SMALL : E_OK);
}

// ---- definition blocks ---------------------------------------------------------------------------

int defblock_get(global_state* gs, file_control_block* fcb, defblk_request* request) {
    (void)gs;
    request->length = 0;
    if (request->number < 0 || request->number >= DEF_BLOCK_COUNT) return set_error(E_BAD_DEF_NUMBER);
    if (!request->buffer) return set_error(E_DEF_NULL);
    dir_info d;
    int rc = dir_find(fcb, request->def_class, &d);
    if (rc) return rc;
    uint32_t length = 0;
    rc = dir_read_block(fcb, d, request->number, request->buffer, request->size, &length);
    if (rc) return rc;
    request->length = length;
    return set_error(E_OK);
}

int GETDEFBLK(int16_t filno, defblk_request* request) {
    global_state* gs;
    file_control_block* fcb;
    int rc = lookup(filno, &gs, &fcb);
    if (rc) return rc;
    if (!request) return set_error(E_DEF_NULL);
    return defblock_get(gs, fcb, request);
}

int defblock_put(global_state* gs, file_control_block* fcb, const defblk_store_request* request) {
    const bool is_index = fcb->hdr.file_type == FILE_TYPE_INDEX;
    const int16_t c = request->def_class;
    if (!((c == DEF_CLASS_INDEX && is_index) || (c == DEF_CLASS_DATA && !is_index)))
        return set_error(E_WRONG_FILE_TYPE);
    const int k = request->number;
    if (k < 0 || k >= DEF_BLOCK_COUNT) return set_error(E_BAD_DEF_NUMBER);
    if (files_write_check(fcb)) return current_error();
    const uint32_t n = request->data ? request->length : 0;
    const uint32_t want = std::max(request->reserve, n);
    if (want > DEF_BLOCK_MAX) return set_error(E_DEF_TOO_LONG);
    const uint32_t a = (want + DEF_ALIGN - 1) / DEF_ALIGN * DEF_ALIGN;
    if (a > DEF_BLOCK_MAX) return set_error(E_DEF_TOO_LONG);

    dir_info d;
    int rc = dir_find(fcb, c, &d);
    const bool exists = rc == E_OK;
    if (rc && rc != E_RESOURCE_NOT_FOUND) return rc;
    rc = E_OK;

    uint8_t head[DD_AREAS] = {};
    dir_entry e{};
    uint32_t used, total;
    if (exists) {
        std::memcpy(head, d.head, DD_AREAS);
        rc = dir_get_entry(head, d.length, k, &e);
        if (rc) return rc;
        used = get_u32(head + DD_USED);
        if (n > e.allocated) {
            if (used > UINT32_MAX - a) return set_error(E_DEF_TOO_LONG);
            e.offset = used;
            e.allocated = static_cast<uint16_t>(a);
            used += a;
        }
        total = std::max(d.length, used);
    } else {
        put_u32(head + DD_TYPE, 0);
        put_u32(head + DD_NUMBER, uint32_t(c));
        std::memcpy(head + DD_NAME, DEF_DIRECTORY_NAME, DD_NAME_SIZE);
        e.offset = DD_AREAS;
        e.allocated = static_cast<uint16_t>(a);
        used = DD_AREAS + a;
        total = std::max<uint32_t>(used, DD_NEW_SIZE);
    }
    if (total > SIZED_MAX) return set_error(E_DEF_TOO_LONG);

    uint8_t* image = static_cast<uint8_t*>(sized_alloc(gs, total));
    if (!image) return set_error(E_DEF_MEMORY);
    if (exists && d.length > DD_AREAS)
        rc = io_transfer(IO_READ, fcb, d.position + RR_DATA + DD_AREAS, image + DD_AREAS, d.length - DD_AREAS,
                         nullptr);
    if (!rc) {
        e.length = static_cast<uint16_t>(n);
        dir_put_entry(head, k, e);
        put_u32(head + DD_USED, used);
        put_u32(head + DD_TIME, kernel_time());
        std::memcpy(image, head, DD_AREAS);
        if (n) std::memcpy(image + e.offset, request->data, n);
        if (request->began) *request->began = true;
        rc = exists ? resources_update(gs, fcb, image, total) : resources_add(gs, fcb, image, total, nullptr);
    }
    sized_free(gs, image);
    if (rc) return set_error(rc);

    if (c == DEF_CLASS_DATA && k == DEF_BLOCK_SCHEMA) {
        rc = replace_copy(gs, &fcb->schema_block, request->data, n);
        if (rc) return rc;
        fcb->schema_length = static_cast<uint16_t>(n);
        if (fcb->hdr.file_type == FILE_TYPE_VARIABLE && gs->ops.reexamine_key_segments) {
            rc = gs->ops.reexamine_key_segments(gs, fcb->file_number);
            if (rc) return set_error(rc);
        }
    }
    return set_error(E_OK);
}

int defblock_store(int16_t filno, const defblk_store_request* request) {
    global_state* gs;
    file_control_block* fcb;
    int rc = lookup(filno, &gs, &fcb);
    if (rc) return rc;
    if (!request) return set_error(E_NULL_BUFFER);
    return defblock_put(gs, fcb, request);
}

// ---- open and close ------------------------------------------------------------------------------

int resources_read_definitions(global_state* gs, file_control_block* fcb) {
    if (fcb->hdr.resource_anchor == 0) return E_OK;
    const bool is_index = fcb->hdr.file_type == FILE_TYPE_INDEX;
    dir_info d;
    int rc = dir_find(fcb, is_index ? DEF_CLASS_INDEX : DEF_CLASS_DATA, &d);
    if (rc) return no_definition(rc) ? set_error(E_OK) : rc;
    if (is_index) {
        for (int k = 0; k <= fcb->hdr.member_count && k < DEF_BLOCK_COUNT; ++k) {
            uint8_t table[ALT_TABLE_SIZE];
            uint32_t length = 0;
            rc = dir_read_block(fcb, d, k, table, ALT_TABLE_SIZE, &length);
            if (no_definition(rc)) continue;
            if (!rc) rc = install_alt_table(gs, gs->fcb_table[fcb->file_number + k], table, length);
            if (rc) return rc;
        }
        return set_error(E_OK);
    }
    dir_entry e;
    rc = dir_get_entry(d.head, d.length, DEF_BLOCK_SCHEMA, &e);
    if (rc) return rc;
    if (e.length == 0) return set_error(E_OK);
    uint8_t* copy = static_cast<uint8_t*>(sized_alloc(gs, e.length));
    if (!copy) return set_error(E_DEF_MEMORY);
    rc = io_transfer(IO_READ, fcb, d.position + RR_DATA + e.offset, copy, e.length, nullptr);
    if (rc) {
        sized_free(gs, copy);
        return rc;
    }
    sized_free(gs, fcb->schema_block);
    fcb->schema_block = copy;
    fcb->schema_length = e.length;
    return set_error(E_OK);
}

void resources_release(global_state* gs, file_control_block* fcb) {
    sized_free_clear(gs, &fcb->alt_table);
    sized_free_clear(gs, &fcb->schema_block);
    fcb->schema_length = 0;
}

// ---- exported calls ----------------------------------------------------------------------------------

extern "C" int16_t ENARES(int16_t filno) {
    global_state* gs;
    file_control_block* fcb;
    int rc = lookup(filno, &gs, &fcb);
    if (!rc) rc = resources_enable(gs, fcb);
    return static_cast<int16_t>(rc);
}

extern "C" int16_t ADDRES(int16_t filno, void* resptr, uint32_t varlen) {
    global_state* gs;
    file_control_block* fcb;
    int rc = lookup(filno, &gs, &fcb);
    if (!rc) rc = resources_add(gs, fcb, static_cast<uint8_t*>(resptr), varlen, nullptr);
    return static_cast<int16_t>(rc);
}

extern "C" int16_t UPDRES(int16_t filno, const void* resptr, uint32_t varlen) {
    global_state* gs;
    file_control_block* fcb;
    int rc = lookup(filno, &gs, &fcb);
    if (!rc) rc = resources_update(gs, fcb, static_cast<const uint8_t*>(resptr), varlen);
    return static_cast<int16_t>(rc);
}

extern "C" int16_t DELRES(int16_t filno, const void* resid) {
    global_state* gs;
    file_control_block* fcb;
    int rc = lookup(filno, &gs, &fcb);
    if (!rc) rc = resources_delete(gs, fcb, static_cast<const uint8_t*>(resid));
    return static_cast<int16_t>(rc);
}

extern "C" uint32_t GETRES(int16_t filno, const void* resid, void* resptr, uint32_t bufsiz, int16_t resmode) {
    global_state* gs;
    file_control_block* fcb;
    if (lookup(filno, &gs, &fcb)) return 0;
    uint32_t position = 0;
    resources_get(gs, fcb, static_cast<const uint8_t*>(resid), static_cast<uint8_t*>(resptr), bufsiz,
                  static_cast<uint16_t>(resmode), &position);
    return position;
}

extern "C" int16_t SETALTSEQ(int16_t keyno, const void* table) {
    global_state* gs;
    file_control_block* fcb;
    int rc = lookup(keyno, &gs, &fcb);
    if (rc) return static_cast<int16_t>(rc);
    if (fcb->hdr.file_type != FILE_TYPE_INDEX) return static_cast<int16_t>(set_error(E_WRONG_FILE_TYPE));
    defblk_store_request r{table, table ? uint32_t(ALT_TABLE_SIZE) : 0u, ALT_TABLE_SIZE,
                           static_cast<int16_t>(fcb->hdr.member_number), DEF_CLASS_INDEX};
    rc = defblock_put(gs, fcb_host(fcb), &r);
    if (!rc) {
        if (table) rc = install_alt_table(gs, fcb, static_cast<const uint8_t*>(table), ALT_TABLE_SIZE);
        else sized_free_clear(gs, &fcb->alt_table);
    }
    return static_cast<int16_t>(set_error(rc));
}

extern "C" int16_t GETALTSEQ(int16_t keyno, void* buffer) {
    global_state* gs;
    file_control_block* fcb;
    int rc = lookup(keyno, &gs, &fcb);
    if (rc) return static_cast<int16_t>(rc);
    if (fcb->hdr.file_type != FILE_TYPE_INDEX) return static_cast<int16_t>(set_error(E_WRONG_FILE_TYPE));
    defblk_request r{buffer, ALT_TABLE_SIZE, static_cast<int16_t>(fcb->hdr.member_number), DEF_CLASS_INDEX, 0};
    return static_cast<int16_t>(defblock_get(gs, fcb_host(fcb), &r));
}

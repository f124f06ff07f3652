// varlen.cpp: chunk headers, allocation and freeing through the space
// index, record writes with tail splits, record reads, and the exported
// low-level calls.
//
// Order of writes. A change that moves space between chunks first updates
// the space index (which can be undone), then writes the chunk headers; a
// header write that fails puts the index back. So a failed call leaves the
// file and its index as they were, and a crash between the steps leaves at
// worst a free chunk missing from the index (space lost until a rebuild),
// never a listed chunk that is in use.
#include "engine/index/varlen.h"

#include "engine/core/errors.h"
#include "engine/core/files.h"
#include "engine/core/le.h"
#include "engine/core/page_cache.h"
#include "engine/core/records.h"
#include "engine/index/delete.h"
#include "engine/index/index_state.h"
#include "engine/index/insert.h"
#include "engine/index/search.h"

#include <cstring>

namespace {

bool in_superfile(const file_control_block* f) {
    return f->hdr.superfile_kind == SUPERFILE_MEMBER || f->hdr.superfile_kind == SUPERFILE_DIRECTORY;
}

// Whether the file keeps variable-length chunks at all.
bool has_chunks(const file_control_block* f) {
    return f->hdr.file_type == FILE_TYPE_VARIABLE || f->hdr.superfile_kind != SUPERFILE_NONE;
}

// The space index a freed chunk of `fcb` goes to: the file's own when it is
// a variable-length file, else the superfile host's.
file_control_block* free_index_of(file_control_block* fcb) {
    if (fcb->hdr.file_type == FILE_TYPE_VARIABLE) return fcb;
    return fcb_handle_owner(fcb);
}

// Both first-change markers a change of `fcb`'s chunks needs: the host that
// holds the space (when it is another file) and the file itself.
int mark_changed(file_control_block* fcb) {
    file_control_block* owner = fcb_handle_owner(fcb);
    if (owner != fcb_host(fcb)) {
        int rc = files_first_change(owner);
        if (rc) return rc;
    }
    return files_first_change(fcb);
}

bool index_holds(global_state* gs, file_control_block* index, const uint8_t* key, uint32_t position) {
    uint8_t found[SK_SIZE];
    int saved = current_error();
    bool held = tree_search(gs, index, key, FIND_EQUAL, found) == position;
    set_error(saved);
    return held;
}

// Adds the key of a free chunk. A failure can come after the tree changed
// (a node write in write-through mode, a split above the leaf): the key is
// then taken out again, so that a failed call leaves the index as it was.
// The keys of freed chunks come in no order (lengths and positions at
// random), so the leaf the last insertion used almost never covers the next
// one: its hint is dropped, which spares add_key a search of that leaf before
// it descends anyway (the tree is the same either way).
int index_add(global_state* gs, file_control_block* index, const uint8_t* key, uint32_t position) {
    index_file_of(index)->append_leaf = 0;
    int rc = add_key(gs, index, key, position, ADD_INTERNAL);
    if (rc == E_OK || rc == E_KEY_EXISTS) return rc;
    if (index_holds(gs, index, key, position)) delete_key(gs, index, key, position, DELETE_INTERNAL | 1);
    return set_error(rc);
}

// Removes the key of a free chunk; on failure the key is in the index as
// before. `just_found`: the key is the one the last tree_search found, with
// nothing done to the index since, so its leaf need not be searched again.
int index_remove(global_state* gs, file_control_block* index, const uint8_t* key, uint32_t position,
                 bool just_found = false) {
    int rc = just_found ? delete_found_key(gs, index, key, position, DELETE_INTERNAL | 1)
                        : delete_key(gs, index, key, position, DELETE_INTERNAL | 1);
    if (rc == E_OK || rc == E_KEY_NOT_FOUND_FOR_DELETE || rc == E_DELETE_POINTER_MISMATCH) return rc;
    if (!index_holds(gs, index, key, position)) add_key(gs, index, key, position, ADD_INTERNAL);
    return set_error(rc);
}

// Writes a chunk header; when the write fails, `restore` (if given) is
// written in its place, since the cache keeps what a failed write carried.
int write_or_restore(file_control_block* fcb, uint32_t position, const vrec_header* h, const vrec_header* restore) {
    int rc = vrec_write_header(fcb, position, h);
    if (rc && restore) vrec_write_header(fcb, position, restore);
    return rc ? set_error(rc) : E_OK;
}

// Advances the serial number for an allocation by a caller (and, under
// `count`, a fixed-length file's entry_count). 0 or 44.
int advance_serial(global_state* gs, file_control_block* fcb, bool count, bool* counted) {
    file_header& h = fcb->hdr;
    ++h.serial_number;
    gs->new_serial = h.serial_number;
    if (h.serial_number == 0) return E_SERIAL_OVERFLOW;
    if (count && h.file_type == FILE_TYPE_FIXED) {
        ++h.entry_count;
        *counted = true;
    }
    return E_OK;
}

// Header and allocation fields of `fcb` in write-through mode, and the
// allocation fields of the host that gave the space when the host is in
// write-through mode (which never marks it changed for its close).
int write_through_headers(file_control_block* fcb, file_control_block* owner) {
    int rc = E_OK;
    if (owner != fcb_host(fcb) && (owner->hdr.file_mode & FM_WRITE_THROUGH)) rc = files_write_allocation(owner);
    if (rc || !(fcb_host(fcb)->hdr.file_mode & FM_WRITE_THROUGH)) return rc;
    rc = files_write_allocation(fcb_host(fcb));
    if (!rc) rc = files_write_header(fcb);
    return rc;
}

// Takes a free chunk of at least `total` bytes from the space index, if the
// file has one that may be reused. *position is 0 when none was taken.
int reuse_chunk(global_state* gs, file_control_block* fcb, uint32_t total, uint32_t* position) {
    *position = 0;
    const file_header& h = fcb->hdr;
    if (h.file_type != FILE_TYPE_VARIABLE || h.entry_count == 0) return E_OK;
    uint8_t target[SK_SIZE], found[SK_SIZE];
    space_key(fcb, total, 0, target);
    uint32_t p = tree_search(gs, fcb, target, FIND_GREATER_EQUAL, found);
    if (p == 0) return gs->error_code ? set_error(E_FREE_SPACE_UPDATE) : E_OK;
    const uint32_t length = get_be32(found + SK_LENGTH);
    if (h.superfile_kind != SUPERFILE_NONE) {
        if (get_be32(found + SK_MEMBER) != h.superfile_member_id) return E_OK;
        if (total <= UINT32_MAX / 2 && length >= 2 * total) return E_OK;
    }
    vrec_header c;
    if (vrec_read_header(fcb, p, &c) != E_OK || (c.mark != VMARK_FREE && c.mark != VMARK_MEMBER_FREE) ||
        c.total != length)
        return set_error(E_SPACE_NOT_DELETED);
    int rc = mark_changed(fcb);
    if (rc) return rc;
    if (index_remove(gs, fcb, found, p, true) != E_OK) return set_error(E_FREE_SPACE_UPDATE);
    // Marked active at once: a free mark must always mean "listed", or
    // freeing the chunk in front would try to merge with this one.
    vrec_header a = c;
    a.mark = VMARK_ACTIVE;
    a.used = 0;
    a.member = h.superfile_member_id;
    rc = write_or_restore(fcb, p, &a, &c);
    if (rc) {
        index_add(gs, fcb, found, p);
        return set_error(rc);
    }
    *position = p;
    return E_OK;
}

// New space of `total` bytes at the end of the file that holds the chunks.
int new_chunk(file_control_block* fcb, uint32_t total, bool chain, uint32_t* position) {
    file_header& h = fcb->hdr;
    file_control_block* owner = fcb_handle_owner(fcb);
    int rc = mark_changed(fcb);
    if (rc) return rc;
    const uint32_t align =
        (h.file_type == FILE_TYPE_INDEX && h.superfile_member_id != 0) ? uint32_t(owner->hdr.node_size) : 0u;
    file_header& end_fields = fcb_host(owner)->hdr;
    const uint32_t old_end = end_fields.logical_end;
    const uint32_t old_physical = end_fields.physical_end;
    const uint32_t old_last = h.member_last_record;
    uint32_t p = io_allocate_end(owner, total, align);
    if (p == 0) return current_error() ? current_error() : set_error(E_NO_MORE_RECORDS);
    vrec_header n{VMARK_ACTIVE, total, 0, h.superfile_member_id, 0};
    if (chain && h.superfile_kind == SUPERFILE_MEMBER && !(h.file_mode & FM_TRAN)) {
        n.link = h.member_last_record;
        h.member_last_record = p;
    }
    // A plain file that grows only as needed has nothing on disk past its
    // physical_end as it was: the chunk's first and last pages, when they
    // begin there, need no read before the header and the record are
    // written into them.
    rc = E_OK;
    if (h.superfile_kind == SUPERFILE_NONE && end_fields.extension_size == 0 && old_physical < p)
        rc = cache_take_new_space(owner, p, p + (total - 1));
    if (!rc) rc = vrec_write_header(fcb, p, &n);
    if (rc) {
        fcb_host(owner)->hdr.logical_end = old_end;
        h.member_last_record = old_last;
        return set_error(rc);
    }
    *position = p;
    return E_OK;
}

// Frees the chunk at `position` whose header `old` was read there: merges a
// free chunk that follows (plain files and hosts), writes the free header
// and lists the chunk. On failure the header and the index are as before.
int free_chunk(global_state* gs, file_control_block* fcb, uint32_t position, const vrec_header& old) {
    file_control_block* index = free_index_of(fcb);
    file_control_block* owner = fcb_handle_owner(fcb);
    const uint32_t end = fcb_host(owner)->hdr.logical_end;
    uint32_t total = old.total;

    uint8_t next_key[SK_SIZE];
    uint32_t next = 0;
    const uint16_t kind = fcb->hdr.superfile_kind;
    if ((kind == SUPERFILE_NONE || kind == SUPERFILE_HOST) && position <= UINT32_MAX - total &&
        position + total <= end) {
        vrec_header n;
        // A header that cannot be read (the end of the file) just means no merge.
        if (vrec_read_header(fcb, position + total, &n) == E_OK && n.mark == VMARK_FREE &&
            total <= UINT32_MAX - n.total) {
            // A free chunk that is not listed (the filler in front of an
            // aligned node) is merged all the same: its space is listed now.
            space_key(fcb, n.total, position + total, next_key);
            int rc = index_remove(gs, index, next_key, position + total);
            if (rc != E_OK && rc != E_KEY_NOT_FOUND_FOR_DELETE) return set_error(E_FREE_SPACE_UPDATE);
            if (rc == E_OK) next = position + total;
            total += n.total;
        }
        set_error(E_OK);
    }

    vrec_header f{kind == SUPERFILE_MEMBER ? uint16_t(VMARK_MEMBER_FREE) : uint16_t(VMARK_FREE), total, 0,
                  fcb->hdr.superfile_member_id, old.link};
    int rc = write_or_restore(fcb, position, &f, &old);
    if (rc) {
        if (next) index_add(gs, index, next_key, next);
        return set_error(rc);
    }
    uint8_t key[SK_SIZE];
    space_key(fcb, total, position, key);
    if (index_add(gs, index, key, position) != E_OK) {
        vrec_write_header(fcb, position, &old);
        if (next) index_add(gs, index, next_key, next);
        return set_error(E_FREE_SPACE_UPDATE);
    }
    return set_error(E_OK);
}

}  // namespace

// ---- chunk headers ------------------------------------------------------------------------

int vrec_read_header(file_control_block* fcb, uint32_t position, vrec_header* h) {
    // No chunk lies in the header area: a position there is as unusable as 0.
    if (position < FH_SIZE) return set_error(E_ZERO_POSITION_DATA);
    const uint32_t size = vrec_header_size(fcb);
    const uint32_t end = fcb_handle_owner(fcb)->hdr.logical_end;
    if (position > end || end - position + 1 < size) return set_error(E_POSITION_PAST_END);
    uint8_t bytes[VH_LONG_SIZE];
    int rc = io_transfer(IO_READ, fcb, position, bytes, size, nullptr);
    if (rc) return rc;
    vrec_header d;
    vrec_decode(bytes, size, &d);
    if (!vrec_mark_known(d.mark) || !vrec_header_fits(&d, size, position, uint64_t(end) + 1))
        return set_error(E_BAD_VARIABLE_MARK);
    *h = d;
    return E_OK;
}

int vrec_write_header(file_control_block* fcb, uint32_t position, const vrec_header* h) {
    const uint32_t size = vrec_header_size(fcb);
    uint8_t bytes[VH_LONG_SIZE];
    vrec_encode(h, bytes, size);
    return io_transfer(IO_WRITE, fcb, position, bytes, size, nullptr);
}

void space_key(const file_control_block* fcb, uint32_t length, uint32_t position, uint8_t* key) {
    put_be32(key + SK_MEMBER, fcb->hdr.superfile_member_id);
    put_be32(key + SK_LENGTH, length);
    put_be32(key + SK_POSITION, position);
}

// ---- allocation and freeing -----------------------------------------------------------------

int varlen_allocate(global_state* gs, file_control_block* fcb, int caller, uint32_t length, bool chain, bool count,
                    uint32_t* position) {
    *position = 0;
    gs->new_serial = 0;
    const bool internal = caller == VARLEN_INTERNAL;
    if (!internal && files_write_check(fcb)) return current_error();
    if (!has_chunks(fcb)) return set_error(E_WRONG_FILE_TYPE);
    const uint32_t hs = vrec_header_size(fcb);
    if (length > UINT32_MAX - hs) return set_error(E_VARIABLE_RECORD_TOO_LONG);
    const uint32_t total = hs + length;

    // The serial number is taken first and is not given back on failure;
    // the count is.
    bool counted = false;
    int rc = E_OK;
    if (!internal && fcb->hdr.file_type != FILE_TYPE_INDEX) rc = advance_serial(gs, fcb, count, &counted);
    uint32_t p = 0;
    if (!rc && fcb->hdr.file_type != FILE_TYPE_INDEX) rc = reuse_chunk(gs, fcb, total, &p);
    if (!rc && p == 0) rc = new_chunk(fcb, total, chain, &p);
    if (!rc) rc = write_through_headers(fcb, fcb_handle_owner(fcb));
    if (rc) {
        // A chunk taken stays allocated (marked active, data length 0) when
        // only the write-through header write failed; the caller never sees
        // its position, and a rebuild reclaims it.
        if (counted) --fcb->hdr.entry_count;
        gs->new_serial = 0;
        return set_error(rc);
    }
    if (internal) gs->new_serial = 0;
    *position = p;
    return set_error(E_OK);
}

int varlen_free(global_state* gs, file_control_block* fcb, int caller, uint32_t position) {
    const bool internal = caller == VARLEN_INTERNAL;
    if (!internal && files_write_check(fcb)) return current_error();
    if (!has_chunks(fcb)) return set_error(E_WRONG_FILE_TYPE);
    vrec_header h;
    int rc = vrec_read_header(fcb, position, &h);
    if (rc) return rc;
    if (h.mark == VMARK_FREE || h.mark == VMARK_MEMBER_FREE) return set_error(E_DELETE_TWICE);
    if (h.mark != VMARK_ACTIVE && !internal) return set_error(E_VREC_NOT_ACTIVE);
    rc = mark_changed(fcb);
    if (rc) return rc;
    rc = free_chunk(gs, fcb, position, h);
    if (!rc) rc = write_through_headers(fcb, fcb_handle_owner(fcb));
    return rc;
}

int varlen_listed_free(global_state* gs, file_control_block* fcb, uint32_t position, uint32_t* total) {
    *total = 0;
    vrec_header h;
    int saved = current_error();
    bool listed = fcb->hdr.file_type == FILE_TYPE_VARIABLE && vrec_read_header(fcb, position, &h) == E_OK &&
                  h.mark == VMARK_FREE;
    if (listed) {
        uint8_t key[SK_SIZE];
        space_key(fcb, h.total, position, key);
        listed = index_holds(gs, fcb, key, position);
    }
    set_error(saved);
    if (listed) *total = h.total;
    return listed;
}

// ---- records ----------------------------------------------------------------------------------

int varlen_write(global_state* gs, file_control_block* fcb, uint32_t position, const void* data, uint32_t length) {
    if (!has_chunks(fcb)) return set_error(E_WRONG_FILE_TYPE);
    if (files_write_check(fcb)) return current_error();
    if (position == 0) return set_error(E_ZERO_POSITION);
    if (!data) return set_error(E_NULL_BUFFER);
    vrec_header h;
    int rc = vrec_read_header(fcb, position, &h);
    if (rc) return rc;
    // Only an allocated chunk takes a record: a free one is listed for
    // reuse, and nodes and resources are not records.
    if (h.mark != VMARK_ACTIVE) return set_error(E_VREC_NOT_ACTIVE);
    const uint32_t hs = vrec_header_size(fcb);
    if (length > h.total - hs) return set_error(E_VREC_NO_FIT);
    rc = mark_changed(fcb);
    if (rc) return rc;

    const uint32_t rest = h.total - hs - length;
    const bool split = rest > hs + fcb->hdr.record_length && rest > SPLIT_MIN_TAIL &&
                       fcb->hdr.superfile_kind != SUPERFILE_MEMBER;
    // The data first: if it cannot be written, the header still describes
    // what the chunk held before.
    if (length) {
        rc = io_transfer(IO_WRITE, fcb, position + hs, const_cast<void*>(data), length, nullptr);
        if (rc) return rc;
    }
    vrec_header w{VMARK_ACTIVE, split ? hs + length : h.total, length, fcb->hdr.superfile_member_id, h.link};
    rc = write_or_restore(fcb, position, &w, &h);
    if (rc) return rc;
    if (split) {
        const uint32_t tail = position + hs + length;
        vrec_header t{VMARK_ACTIVE, rest, 0, fcb->hdr.superfile_member_id, 0};
        if (free_chunk(gs, fcb, tail, t) != E_OK) {
            // The tail cannot be listed: the record keeps the whole chunk.
            w.total = h.total;
            rc = vrec_write_header(fcb, position, &w);
            if (rc) return rc;
        }
    }
    return set_error(E_OK);
}

int varlen_read(global_state* gs, file_control_block* fcb, uint32_t position, void* buffer, uint32_t size) {
    (void)gs;
    if (!has_chunks(fcb)) return set_error(E_WRONG_FILE_TYPE);
    if (position == 0) return set_error(E_ZERO_POSITION_DATA);
    if (!buffer) return set_error(E_NULL_BUFFER);
    vrec_header h;
    int rc = vrec_read_header(fcb, position, &h);
    if (rc) return rc;
    if (h.used > size) return set_error(E_BUFFER_TOO_SMALL);
    if (h.used == 0) return set_error(E_VREC_ZERO_LENGTH);
    if (h.mark != VMARK_ACTIVE) return set_error(E_VREC_NOT_ACTIVE);
    return io_transfer(IO_READ, fcb, position + vrec_header_size(fcb), buffer, h.used, nullptr);
}

int varlen_length(global_state* gs, file_control_block* fcb, uint32_t position, uint32_t* length) {
    (void)gs;
    *length = 0;
    if (fcb->hdr.file_type != FILE_TYPE_VARIABLE) return set_error(E_WRONG_FILE_TYPE);
    if (position == 0) return set_error(E_ZERO_POSITION_DATA);
    vrec_header h;
    int rc = vrec_read_header(fcb, position, &h);
    if (rc) return rc;
    if (h.mark != VMARK_ACTIVE) return set_error(E_VREC_NOT_ACTIVE);
    *length = h.used;
    return E_OK;
}

// ---- for the ISAM layer -----------------------------------------------------------------------

int varlen_add_check(const file_control_block* fcb, uint32_t length) {
    if (fcb->hdr.file_type != FILE_TYPE_VARIABLE) return set_error(E_WRONG_FILE_TYPE);
    if (length < fcb->hdr.record_length) return set_error(E_VREC_TOO_SHORT);
    return E_OK;
}

int varlen_rewrite_place(global_state* gs, file_control_block* fcb, int caller, uint32_t current, uint32_t length,
                         uint32_t* place) {
    *place = 0;
    if (fcb->hdr.file_mode & FM_READ_ONLY) return set_error(E_READ_ONLY);
    vrec_header c;
    int rc = vrec_read_header(fcb, current, &c);
    if (rc) return rc;
    if (c.mark != VMARK_ACTIVE) return set_error(E_VREC_NOT_ACTIVE);
    const uint32_t hs = vrec_header_size(fcb);
    if (length <= UINT32_MAX - hs && hs + length <= c.total) {
        *place = current;
        return set_error(E_OK);
    }

    // Absorb a free chunk that follows directly when both together hold it.
    vrec_header n;
    if (length <= UINT32_MAX - hs && current <= UINT32_MAX - c.total &&
        vrec_read_header(fcb, current + c.total, &n) == E_OK && n.mark == VMARK_FREE &&
        c.total <= UINT32_MAX - n.total && c.total + n.total >= hs + length) {
        rc = mark_changed(fcb);
        if (rc) return rc;
        file_control_block* index = free_index_of(fcb);
        const uint32_t next = current + c.total;
        uint8_t key[SK_SIZE];
        space_key(fcb, n.total, next, key);
        rc = index_remove(gs, index, key, next);
        if (rc != E_OK && rc != E_KEY_NOT_FOUND_FOR_DELETE) return set_error(E_FREE_SPACE_UPDATE);
        const bool removed = rc == E_OK;
        vrec_header a = c;
        a.total = c.total + n.total;
        if (write_or_restore(fcb, current, &a, &c) != E_OK) {
            if (removed) index_add(gs, index, key, next);
            return set_error(E_FREE_SPACE_UPDATE);
        }
        *place = current;
        return set_error(E_OK);
    }
    set_error(E_OK);
    return varlen_allocate(gs, fcb, caller, length, true, true, place);
}

// ---- nodes kept as records ------------------------------------------------------------------

void varlen_node_header(const file_control_block* index, vrec_header* out) {
    const file_header& h = index->hdr;
    const bool member_part = in_superfile(index);
    *out = vrec_header{member_part ? uint16_t(VMARK_ACTIVE) : uint16_t(VMARK_NODE),
                       vrec_header_size(index) + h.node_size, h.node_size, h.superfile_member_id,
                       (h.file_type == FILE_TYPE_VARIABLE && member_part) ? 0xFFFFFFFFu : 0u};
}

int varlen_new_node_space(global_state* gs, file_control_block* index, uint32_t* node_position) {
    (void)gs;
    *node_position = 0;
    file_control_block* owner = fcb_handle_owner(index);
    const file_header& h = index->hdr;
    const uint32_t hs = vrec_header_size(index);
    const uint32_t align = h.superfile_member_id != 0 ? uint32_t(owner->hdr.node_size) : 0u;
    // The host that grows is changed too: its header must say so before
    // its new end is used.
    if (owner != fcb_host(index)) {
        int rc = files_first_change(owner);
        if (rc) return rc;
    }
    const uint32_t old_end = fcb_host(owner)->hdr.logical_end;
    uint32_t p = io_allocate_end(owner, hs + h.node_size, align);
    if (p == 0) return current_error() ? current_error() : set_error(E_NO_MORE_RECORDS);
    vrec_header n;
    varlen_node_header(index, &n);
    int rc = vrec_write_header(index, p, &n);
    if (!rc && (owner->hdr.file_mode & FM_WRITE_THROUGH)) rc = files_write_allocation(owner);
    if (rc) {
        fcb_host(owner)->hdr.logical_end = old_end;
        return set_error(rc);
    }
    *node_position = p + hs;
    return E_OK;
}

// ---- exported calls -----------------------------------------------------------------------------

extern "C" uint32_t NEWVREC(int16_t datno, uint32_t varlen) {
    file_control_block* fcb;
    global_state* gs = state_current();
    if (gs) gs->new_serial = 0;
    if (fcb_lookup(datno, &fcb)) return 0;
    uint32_t p = 0;
    varlen_allocate(gs, fcb, datno, varlen, true, true, &p);
    return p;
}

extern "C" int16_t RETVREC(int16_t datno, uint32_t recbyt) {
    file_control_block* fcb;
    int rc = fcb_lookup(datno, &fcb);
    if (!rc) rc = varlen_free(state_current(), fcb, datno, recbyt);
    return static_cast<int16_t>(rc);
}

extern "C" int16_t WRTVREC(int16_t datno, uint32_t recbyt, const void* recptr, uint32_t varlen) {
    file_control_block* fcb;
    int rc = fcb_lookup(datno, &fcb);
    if (!rc) rc = varlen_write(state_current(), fcb, recbyt, recptr, varlen);
    return static_cast<int16_t>(rc);
}

extern "C" int16_t RDVREC(int16_t datno, uint32_t recbyt, void* recptr, uint32_t bufsiz) {
    file_control_block* fcb;
    int rc = fcb_lookup(datno, &fcb);
    if (!rc) rc = varlen_read(state_current(), fcb, recbyt, recptr, bufsiz);
    return static_cast<int16_t>(rc);
}

extern "C" uint32_t GTVLEN(int16_t datno, uint32_t recbyt) {
    file_control_block* fcb;
    if (fcb_lookup(datno, &fcb)) return 0;
    uint32_t length = 0;
    varlen_length(state_current(), fcb, recbyt, &length);
    return length;
}

extern "C" uint32_t TSTVREC(int16_t, uint32_t) {
    set_error(E_OK);
    return 0;
}

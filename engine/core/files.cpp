// files.cpp: creating, opening, closing and deleting files; the write check,
// the first-change marker, header reads and writes and the header checks.
#include "engine/core/files.h"

#include "engine/core/chunk.h"
#include "engine/core/errors.h"
#include "engine/core/memory.h"
#include "engine/core/page_cache.h"
#include "engine/core/records.h"
#include "engine/core/resources.h"
#include "engine/core/superfile.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint16_t SUPERFILE_MIN_EXTENSION = 0x8000;
constexpr uint16_t TRAN_DATA_EXTENSION = 0x4000;  // growth step of a data file created with FM_TRAN_PREIMAGE
constexpr uint16_t TRAN_BITS = FM_TRAN | FM_TRAN_PREIMAGE;
constexpr uint16_t TRAN_INDEX_PERMANENT = 0x0030; // added to an index's permanent mode by FM_TRAN_PREIMAGE
constexpr uint32_t INDEX_TRAN_GROWTH_NODES = 8;
constexpr int SYSTEM_EXISTS = 17;
constexpr char DEFAULT_SEPARATOR = '!';

bool is_open(const file_control_block* b) { return b->status == FCB_OPEN || b->status == FCB_VIRTUAL; }

bool is_superfile_part(const file_control_block* f) {
    return f->hdr.superfile_kind == SUPERFILE_MEMBER || f->hdr.superfile_kind == SUPERFILE_DIRECTORY;
}

size_t host_part_length(const char* name) { return files_host_part_length(name); }

bool names_match(const char* a, const char* b) {
    size_t la = host_part_length(a), lb = host_part_length(b);
    if (la != lb) return false;
    for (size_t i = 0; i < la; ++i) {
        unsigned char ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[i]);
        if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca - 'A' + 'a');
        if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb - 'A' + 'a');
        if (ca != cb) return false;
    }
    return std::strcmp(a + la, b + lb) == 0;
}

void copy_name(file_control_block* fcb, const char* name) {
    size_t n = name ? strnlen(name, FILE_NAME_LONGEST) : 0;
    if (n) std::memcpy(fcb->name, name, n);
    fcb->name[n] = 0;
}

// The fields every new header starts with; all others are zero.
void header_new(const global_state* gs, file_header* h) {
    *h = file_header{};
    h->version = static_cast<uint16_t>(gs->file_version);
    h->platform_bytes[0] = gs->platform_bytes[0];
    h->platform_bytes[1] = gs->platform_bytes[1];
    h->max_name_length = PLAIN_MAX_NAME_LENGTH;
}

// A block about to be created or opened: no handle, no links, nothing kept.
void block_reset(file_control_block* b) {
    handle_ring_leave(b);
    b->hdr = file_header{};
    b->header_tail_position = 0;
    b->kept_value_open = 0;
    b->related = nullptr;
    b->created_in_superfile = 0;
    b->os_handle = -1;
    b->handle_counted = 0;
    b->marker_pending = 0;
    b->new_slot = 0;
    b->name[0] = 0;
}

// Work fields, cleared whenever a file is created or opened: the rebuild
// values, and what the layers above keep of the file (the traversal
// position, the insertion hint, the ISAM current record).
void clear_work_fields(file_control_block* b) {
    b->rebuild_work[0] = 0;
    b->rebuild_work[1] = 0;
    files_forget_layers(state_current(), b);
}

bool has_key_buffers(const file_control_block* b) { return b->hdr.file_type != FILE_TYPE_FIXED; }

int alloc_key_buffers(global_state* gs, file_control_block* b) {
    const uint32_t k = b->hdr.key_length;
    uint8_t* block = static_cast<uint8_t*>(sized_alloc(gs, std::max(3 * k, 3u)));
    if (!block) return set_error(E_USER_ALLOC);
    b->traversal_key = block;
    b->current_key = block + k;
    b->pending_key = block + 2 * k;
    return E_OK;
}

// What a member holds while open: its key buffers, its alternate collating
// sequence, its record layout block, and what the layers above keep of it.
void release_member(global_state* gs, file_control_block* b) {
    sized_free(gs, b->traversal_key);
    b->traversal_key = b->current_key = b->pending_key = nullptr;
    files_forget_layers(gs, b);
    resources_release(gs, b);
}

file_control_block* block_at(global_state* gs, int file_number) { return gs->fcb_table[file_number]; }

// ---- resources and definition blocks ----------------------------------------------------
// Resources are enabled at creation unless filmod has FM_NO_RESOURCES; at
// open a data file's record layout block and each index member's alternate
// collating sequence are read (engine/core/resources.h).

int resources_enable_new(file_control_block* b) { return resources_enable(state_current(), b); }

// Reads what an opened file keeps in its definition blocks. Errors 401, 408
// and 438 mean the file has none.
int definitions_read(file_control_block* b) { return resources_read_definitions(state_current(), b); }

// ---- creation --------------------------------------------------------------------------

// After a successful create: resources, unless the mode says not to. A
// failure deletes the new file again.
int after_creation(int f, uint16_t mode) {
    global_state* gs = state_current();
    if (mode & FM_NO_RESOURCES) return E_OK;
    int rc = resources_enable_new(block_at(gs, f));
    if (rc && rc != E_INDEX_EXISTS && rc != E_DATA_EXISTS) files_discard(static_cast<int16_t>(f));
    return rc;
}

// Gives up a file whose creation failed after the system created it.
int abandon_new_file(file_control_block* b, int rc) {
    char name[FILE_NAME_SIZE];
    std::memcpy(name, b->name, sizeof name);
    handle_close(b);
    kernel_delete(name);
    b->status = FCB_FREE;
    return rc;
}

// Pre-fill, allocation fields (not for fixed-length files), header. The new
// file stays open whatever the outcome.
int write_new_file(file_control_block* b) {
    int rc = io_prefill(b);
    if (!rc && b->hdr.file_type != FILE_TYPE_FIXED) rc = files_write_allocation(b);
    if (!rc) rc = files_write_header(b);
    if (!rc) clear_work_fields(b);
    handle_ring_enter(b);
    return rc;
}

// A new file inside a host takes its place there: the host as its related
// block, its header at the place, no handle of its own.
void take_place(file_control_block* b, const file_place* place) {
    b->related = place->host;
    b->hdr.header_position = place->header_position;
    b->hdr.superfile_kind = place->kind;
    b->hdr.superfile_member_id = place->member_id;
}

// Gives up a new file whose key buffers could not be had: a plain file is
// deleted again, a file inside a host only loses its block.
int abandon_new(file_control_block* b, const file_place* place, int rc) {
    if (!place) return abandon_new_file(b, rc);
    block_reset(b);
    b->status = FCB_FREE;
    return rc;
}

// `length` is the record length as the caller gave it (0 for a superfile
// host): a negative one is refused as too short for any file, a fixed-length
// file's below RECORD_LENGTH_MIN as well.
int create_data(global_state* gs, int f, const char* name, int length, uint16_t growth, uint16_t mode,
                const file_place* place) {
    if (f < 0 || f >= gs->max_files) return E_FILE_NUMBER_RANGE;
    file_control_block* b = block_at(gs, f);
    if (b->status != FCB_FREE) return E_FILE_NUMBER_IN_USE;
    mode &= static_cast<uint16_t>(~(FM_SHARED | FM_READ_ONLY));
    const bool host = (mode & FM_SUPERFILE) != 0;
    // A host's handle is never released: its members' transfers go through it.
    if (host) mode |= FM_VARIABLE | FM_PERMANENT;
    const bool variable = (mode & FM_VARIABLE) != 0;

    file_header h;
    header_new(gs, &h);
    if (variable) {
        // A member's nodes and records are records of its host: with their
        // record header they fill one of the host's nodes.
        const uint32_t size = place  ? place->host->hdr.node_size - uint32_t(VH_LONG_SIZE)
                              : host ? gs->node_size
                                     : SECTOR_SIZE * std::min<uint32_t>(gs->node_sectors, VARIABLE_NODE_SECTORS_MAX);
        h.node_size = static_cast<uint16_t>(size);
        if (int rc = header_space_index_geometry(&h)) return rc;
    }
    if (length < (variable ? 0 : int(RECORD_LENGTH_MIN))) return E_RECORD_TOO_SHORT;
    const uint16_t record_length = static_cast<uint16_t>(length);
    h.record_length = record_length;
    h.file_mode = mode;
    h.permanent_mode = mode & FM_PERMANENT_MASK;
    h.superfile_kind = host ? SUPERFILE_HOST : SUPERFILE_NONE;
    h.def_format = DEF_FORMAT_NEW;
    h.duplicates = 1;
    if (host || place) h.max_name_length = static_cast<uint16_t>(gs->max_name_length);

    block_reset(b);
    copy_name(b, name);
    b->hdr = h;
    if (place) {
        take_place(b, place);
    } else {
        int e = handle_create(b, mode);
        if (e) return set_io_error(e == SYSTEM_EXISTS ? E_DATA_EXISTS : E_CREATE_DATA_FAILED, e);
    }
    b->status = FCB_OPEN;

    file_header& n = b->hdr;
    if (variable) {
        n.key_length = VARIABLE_KEY_LENGTH;
        if (alloc_key_buffers(gs, b)) return abandon_new(b, place, E_USER_ALLOC);
        b->header_tail_position = n.header_position + FH_ALLOCATION_SIZE;
        n.logical_end = n.node_size - 1u;
        n.file_type = FILE_TYPE_VARIABLE;
    } else {
        b->header_tail_position = n.header_position;
        n.logical_end = records_first_slot(record_length) - 1;
        n.file_type = FILE_TYPE_FIXED;
    }
    n.physical_end = n.logical_end;
    n.extension_size = (growth == 0 && (mode & FM_TRAN_PREIMAGE)) ? TRAN_DATA_EXTENSION : growth;
    return write_new_file(b);
}

int create_index(global_state* gs, int f, const char* name, int key_length, int key_type, int duplicates,
                 int members, uint16_t growth, uint16_t mode, const file_place* place) {
    if (members < 0 || members > MEMBER_COUNT_MAX) return E_BAD_MEMBER_INFO;
    if (f < 0 || f + members >= gs->max_files) return E_FILE_NUMBER_RANGE;
    for (int k = 0; k <= members; ++k)
        if (block_at(gs, f + k)->status != FCB_FREE) return E_FILE_NUMBER_IN_USE;

    file_header h;
    header_new(gs, &h);
    // An index inside a host: each node with its record header fills one
    // of the host's nodes.
    h.node_size = static_cast<uint16_t>(place ? place->host->hdr.node_size - uint32_t(VH_LONG_SIZE) : gs->node_size);
    h.node_reuse_off = (key_type & KEYTYPE_NO_REUSE) ? 1 : 0;
    int rc = header_index_geometry(&h, key_length, key_type, duplicates, (mode & TRAN_BITS) != 0, gs->rebuild_flag != 0);
    if (rc) return rc;
    h.file_mode = mode & static_cast<uint16_t>(~(FM_SHARED | FM_READ_ONLY));
    h.permanent_mode = mode & FM_PERMANENT_MASK;
    if (place) h.max_name_length = static_cast<uint16_t>(gs->max_name_length);

    file_control_block* b = block_at(gs, f);
    block_reset(b);
    copy_name(b, name);
    b->hdr = h;
    if (place) {
        take_place(b, place);
    } else {
        int e = handle_create(b, h.file_mode);
        if (e) return set_io_error(e == SYSTEM_EXISTS ? E_INDEX_EXISTS : E_CREATE_INDEX_FAILED, e);
    }
    b->status = FCB_OPEN;
    if (alloc_key_buffers(gs, b)) return abandon_new(b, place, E_USER_ALLOC);

    file_header& n = b->hdr;
    n.member_count = static_cast<uint16_t>(members);
    if ((n.permanent_mode & FM_TRAN_PREIMAGE) && n.node_size >= growth)
        growth = static_cast<uint16_t>(std::min<uint32_t>(INDEX_TRAN_GROWTH_NODES * n.node_size, 0xFFFF));
    n.extension_size = growth;
    const uint32_t ns = n.node_size;
    n.logical_end = (FH_SIZE * uint32_t(members + 1) + ns - 1) / ns * ns - 1;
    n.physical_end = n.logical_end;
    n.file_type = FILE_TYPE_INDEX;
    b->header_tail_position = n.header_position + FH_ALLOCATION_SIZE;
    if (mode & FM_TRAN_PREIMAGE) {
        n.permanent_mode |= TRAN_INDEX_PERMANENT;
        n.file_mode |= FM_TRAN;
    }
    // The members' numbers are the index's even when a write failed and the
    // new file stays open: no other file may take them before its close.
    for (int k = 1; k <= members; ++k) block_at(gs, f + k)->status = FCB_RESERVED;
    return write_new_file(b);
}

// ---- opening ------------------------------------------------------------------------------

// What the header of additional member k must be: an index member with its
// own number, no larger node than the engine's, a key within the limit and
// a fixed-length key type. (Slots not yet defined hold 0xFF bytes and are
// refused by the key type.)
int check_member_header(const global_state* gs, const file_header* h, int k) {
    if (h->key_type & KEYTYPE_VARIABLE_BITS) return E_BAD_KEY_TYPE;
    if (h->file_type != FILE_TYPE_INDEX) return E_UNKNOWN_FILE_TYPE;
    if (h->node_size > SECTOR_SIZE * uint32_t(gs->node_sectors)) return E_NODE_SIZE_TOO_LARGE;
    if (h->key_length > KEY_LENGTH_MAX) return E_KEY_TOO_LONG;
    if (h->member_number != k) return E_BAD_MEMBER_INFO;
    return E_OK;
}

// Undoes an open that failed: every block it used is free again and holds
// nothing; nothing is written.
int abandon_open(global_state* gs, file_control_block* b, int members_used, bool in_host, int rc) {
    for (int k = 1; k <= members_used; ++k) {
        file_control_block* m = block_at(gs, b->file_number + k);
        release_member(gs, m);
        block_reset(m);
        m->status = FCB_FREE;
    }
    release_member(gs, b);
    if (!in_host) {
        cache_discard_file(b->file_number);
        handle_close(b);
    }
    block_reset(b);
    b->status = FCB_FREE;
    return rc;
}

// What a header read at `place` must say beyond the checks of every open:
// the kind, position and identifier the host gives it, headers of its
// additional members that fit its header area, and nodes that with their
// record header fill one of the host's nodes.
int check_placed(const file_header* h, const file_header& host, uint16_t kind, uint32_t header_position,
                 uint32_t room) {
    if (h->superfile_kind != kind || h->header_position != header_position) return E_UNKNOWN_FILE_TYPE;
    const bool id_fits = kind == SUPERFILE_DIRECTORY
                             ? h->superfile_member_id == SUPERFILE_DIRECTORY_ID
                             : h->superfile_member_id > SUPERFILE_DIRECTORY_ID &&
                                   h->superfile_member_id <= host.member_last_record;
    if (!id_fits) return E_UNKNOWN_FILE_TYPE;
    if (kind == SUPERFILE_DIRECTORY &&
        (h->file_type != FILE_TYPE_INDEX || h->key_length != host.max_name_length || h->duplicates == 1))
        return E_UNKNOWN_FILE_TYPE;
    if (uint32_t(FH_SIZE) * (h->member_count + 1u) > room) return E_BAD_MEMBER_INFO;
    if (h->file_type != FILE_TYPE_FIXED && h->node_size != host.node_size - uint32_t(VH_LONG_SIZE)) return E_PAGE_SIZE;
    return E_OK;
}

int check_placed_header(const file_header* h, const file_place* place) {
    return check_placed(h, place->host->hdr, place->kind, place->header_position, place->room);
}

// Opens `name` at f: a plain file through the system, or (with `place`) a
// file inside a host through the host's handle.
int open_file(global_state* gs, int f, const char* name, uint16_t mode, const file_place* place) {
    file_control_block* b = block_at(gs, f);
    if ((mode & FM_SHARED) && (mode & FM_READ_ONLY)) mode &= static_cast<uint16_t>(~FM_SHARED);
    if (mode & FM_FORCE_PERMANENT) mode |= FM_PERMANENT;
    const bool in_host = place != nullptr;

    block_reset(b);
    copy_name(b, name);
    int rc;
    if (in_host) {
        mode |= FM_PERMANENT;
        b->hdr.superfile_kind = place->kind;
        b->hdr.header_position = place->header_position;
        b->related = place->host;
    } else {
        int e = handle_open(b, mode);
        if (e) {
            block_reset(b);
            return set_io_error(E_OPEN_FAILED, e);
        }
    }

    // The header of the first member, then its checks.
    const uint32_t position = b->hdr.header_position;
    file_header h;
    rc = files_read_header(b, &h);
    if (!rc) rc = files_check_header(&h, mode);
    if (!rc && (h.key_type & KEYTYPE_VARIABLE_BITS)) rc = E_BAD_KEY_TYPE;
    // A plain name cannot open a header that says it lies inside a host.
    // Nor one that names a member's identifier: the nodes of an index that
    // carries one lie behind record headers inside a host's nodes.
    if (!rc && !in_host &&
        ((h.superfile_kind != SUPERFILE_NONE && h.superfile_kind != SUPERFILE_HOST) || h.superfile_member_id != 0))
        rc = E_UNKNOWN_FILE_TYPE;
    if (!rc && in_host) rc = check_placed_header(&h, place);
    // A host's directory takes the next number: it must be there and free
    // before anything else of the host is done.
    if (!rc && !in_host && h.superfile_kind == SUPERFILE_HOST) {
        if (f + 1 >= gs->max_files) rc = E_FILE_NUMBER_RANGE;
        else if (block_at(gs, f + 1)->status != FCB_FREE) rc = E_FILE_NUMBER_IN_USE;
    }
    if (rc) return abandon_open(gs, b, 0, in_host, rc);
    file_control_block* related = b->related;
    b->hdr = h;
    b->hdr.header_position = position;
    b->header_tail_position = h.file_type == FILE_TYPE_FIXED ? position : position + FH_ALLOCATION_SIZE;
    clear_work_fields(b);

    // Every member's block must be there and free (or reserved for it)
    // before any of them is touched.
    const int members = b->hdr.member_count;
    for (int k = 1; k <= members; ++k) {
        if (f + k >= gs->max_files) return abandon_open(gs, b, 0, in_host, E_NO_FCB);
        char s = block_at(gs, f + k)->status;
        if (s != FCB_FREE && s != FCB_RESERVED) return abandon_open(gs, b, 0, in_host, E_FILE_NUMBER_IN_USE);
    }
    if (has_key_buffers(b) && alloc_key_buffers(gs, b)) return abandon_open(gs, b, 0, in_host, E_USER_ALLOC);
    for (int k = 1; k <= members; ++k) {
        file_control_block* m = block_at(gs, f + k);
        block_reset(m);
        m->hdr.member_number = static_cast<uint16_t>(k);
        m->hdr.superfile_kind = b->hdr.superfile_kind;
        m->hdr.file_type = FILE_TYPE_INDEX;
        m->hdr.header_position = header_member_position(position, k);
        m->header_tail_position = m->hdr.header_position + FH_ALLOCATION_SIZE;
        m->related = related;
        file_header mh;
        rc = files_read_header(m, &mh);
        if (!rc) rc = check_member_header(gs, &mh, k);
        // Inside a host every member's nodes are the host's records of one size.
        if (!rc && in_host && mh.node_size != b->hdr.node_size) rc = E_PAGE_SIZE;
        // Every member's nodes lie behind record headers exactly when the
        // first member's do.
        if (!rc && mh.superfile_member_id != b->hdr.superfile_member_id) rc = E_BAD_MEMBER_INFO;
        if (rc) return abandon_open(gs, b, k, in_host, rc);
        mh.header_position = m->hdr.header_position;
        m->hdr = mh;
        clear_work_fields(m);
        if (alloc_key_buffers(gs, m)) return abandon_open(gs, b, k, in_host, E_USER_ALLOC);
    }

    // Not closed cleanly: refused unless the caller asks for it.
    if (b->hdr.update_flag != UPDATE_CLEAN) {
        b->hdr.update_flag = UPDATE_REOPENED;
        if (!(mode & FM_OPEN_DIRTY)) return abandon_open(gs, b, members, in_host, E_CORRUPT_AT_OPEN);
    }
    uint16_t effective = static_cast<uint16_t>((mode & ~TRAN_BITS) | b->hdr.permanent_mode);
    if (b->hdr.permanent_mode & FM_TRAN) effective &= static_cast<uint16_t>(~FM_WRITE_THROUGH);
    if (b->hdr.superfile_kind == SUPERFILE_HOST) effective |= FM_PERMANENT;
    if (effective != b->hdr.file_mode) {
        b->hdr.file_mode = effective;
        if (!(effective & (FM_PERMANENT | FM_READ_ONLY))) {
            rc = files_write_header(b);
            if (rc) return abandon_open(gs, b, members, in_host, rc);
        }
    }

    b->status = FCB_OPEN;
    handle_ring_enter(b);
    for (int k = 1; k <= members; ++k) {
        file_control_block* m = block_at(gs, f + k);
        m->hdr.file_mode = effective;
        m->status = FCB_OPEN;
    }
    rc = definitions_read(b);
    if (rc && rc != E_RESOURCES_NOT_ENABLED && rc != E_RESOURCE_NOT_FOUND && rc != E_DEF_EMPTY)
        return abandon_open(gs, b, members, in_host, rc);

    // The kept value is held in the block while the file is open, so the
    // header carries 0 there while the file is being changed.
    for (int k = 0; k <= members; ++k) {
        file_control_block* m = block_at(gs, f + k);
        m->kept_value_open = m->hdr.kept_value;
        m->hdr.kept_value = 0;
    }
    return set_error(E_OK);
}

// The block of an exported call that takes a file number for a new file:
// 47 when the engine is not initialised.
int engine_ready(global_state** out) {
    global_state* gs = state_current();
    *out = gs;
    if (!gs) return E_NOT_INITIALIZED;
    gs->error_code = 0;
    if (!gs->is_initialized) return set_error(E_NOT_INITIALIZED);
    return E_OK;
}

}  // namespace

// ---- rules for every change -------------------------------------------------------------

int files_write_check(const file_control_block* fcb) {
    const uint16_t mode = fcb->hdr.file_mode;
    if (mode & FM_READ_ONLY) return set_error(E_READ_ONLY);
    if ((mode & FM_TRAN) && !state_current()->rebuild_flag) return set_error(E_TRAN_MODE_CONFLICT);
    return E_OK;
}

// The marker is written and committed before anything else of the change
// reaches the file, so that a crash of the process or of the machine leaves
// a header that says "changed". A write-through file gets it too: its
// changes are on disk when each call returns, but a call that writes a
// record, its keys and the headers is several writes, and a crash between
// two of them leaves a file that only the marker tells from a sound one.
// A marker whose write or commit failed stays pending and is tried again by
// the next change; the image keeps 0xFF, so the close writes a clean header
// whatever the cache still holds.
int files_first_change(file_control_block* fcb) {
    file_control_block* host = fcb_host(fcb);
    if (host->hdr.update_flag == UPDATE_CLEAN) {
        host->hdr.update_flag = UPDATE_CHANGED;
        host->marker_pending = 1;
    } else if (!host->marker_pending) {
        return E_OK;
    }
    int rc = files_write_header(host);
    if (!rc) rc = io_save(host);
    if (rc) return rc;
    host->marker_pending = 0;
    return E_OK;
}

int files_write_header(file_control_block* fcb) {
    uint8_t bytes[FH_SIZE];
    header_encode(&fcb->hdr, bytes);
    if (fcb_host(fcb)->hdr.file_type == FILE_TYPE_FIXED)
        return io_transfer(IO_WRITE_THROUGH, fcb, fcb->hdr.header_position, bytes, FH_SIZE, nullptr);
    return io_transfer(IO_WRITE_THROUGH, fcb, fcb->header_tail_position, bytes + FH_ALLOCATION_SIZE, FH_TAIL_SIZE,
                       nullptr);
}

void files_keep_unclean(file_control_block* fcb) {
    if ((fcb->hdr.file_mode & FM_READ_ONLY) || fcb->hdr.update_flag == UPDATE_REOPENED) return;
    fcb->hdr.update_flag = UPDATE_REOPENED;
    files_write_header(fcb);  // may fail: the close writes it
}

int files_write_allocation(file_control_block* fcb) {
    uint8_t bytes[FH_SIZE];
    header_encode(&fcb->hdr, bytes);
    return io_transfer(IO_WRITE_THROUGH, fcb, fcb->hdr.header_position, bytes, FH_ALLOCATION_SIZE, nullptr);
}

int files_read_header(file_control_block* fcb, file_header* out) {
    uint8_t bytes[FH_SIZE];
    int rc = io_transfer(IO_DIRECT_READ, fcb, fcb->hdr.header_position, bytes, FH_SIZE, nullptr);
    if (rc) return rc;
    header_decode(bytes, out);
    return E_OK;
}

int files_check_header(const file_header* h, uint16_t open_mode) {
    const global_state* gs = state_current();
    if (h->file_type > FILE_TYPE_MAX || h->superfile_kind > SUPERFILE_KIND_MAX ||
        (h->file_type != FILE_TYPE_INDEX && h->member_count > 0))
        return E_UNKNOWN_FILE_TYPE;
    if (h->node_size > SECTOR_SIZE * uint32_t(gs->node_sectors)) return E_NODE_SIZE_TOO_LARGE;
    if (h->file_type != FILE_TYPE_VARIABLE && (open_mode & FM_VARIABLE)) return E_WRONG_FILE_TYPE;
    if (h->superfile_kind == SUPERFILE_HOST && h->node_size != gs->node_size) return E_PAGE_SIZE;
    if (h->superfile_kind != SUPERFILE_NONE && h->max_name_length > uint16_t(gs->max_name_length)) return E_MAX_NAME;
    if (h->version != uint16_t(gs->file_version)) return E_VERSION;
    if (h->key_length > KEY_LENGTH_MAX) return E_KEY_TOO_LONG;
    if (h->update_flag == UPDATE_COMPACTED) return E_COMPACTED;
    if (h->member_count > MEMBER_COUNT_MAX || h->member_number > 0) return E_BAD_MEMBER_INFO;
    if ((h->permanent_mode & TRAN_BITS) && !(open_mode & FM_READ_ONLY) && !gs->rebuild_flag) return E_MODE_CONFLICT;
    // A fixed-length file's record length sizes every record read and steps
    // every walk over its slots. The engine creates none shorter than
    // RECORD_LENGTH_MIN, and a plain file's used space is always the header
    // area and whole slots (records and resources alike take whole slots),
    // below 2^31: a header that says otherwise was not written by this engine.
    if (h->file_type == FILE_TYPE_FIXED) {
        if (h->record_length < RECORD_LENGTH_MIN) return E_RECORD_TOO_SHORT;
        const uint64_t used = uint64_t(h->logical_end) + 1;
        if (h->superfile_kind == SUPERFILE_NONE && (used < records_first_slot(h->record_length) ||
                                                    used % h->record_length != 0 || used > POSITION_LIMIT))
            return E_UNKNOWN_FILE_TYPE;
    }
    return E_OK;
}

int files_check_placed_header(const file_header* h, const file_header* host, uint16_t kind, uint32_t header_position,
                              uint32_t room, uint16_t open_mode) {
    int rc = files_check_header(h, open_mode);
    if (!rc && (h->key_type & KEYTYPE_VARIABLE_BITS)) rc = E_BAD_KEY_TYPE;
    if (!rc) rc = check_placed(h, *host, kind, header_position, room);
    return rc;
}

int files_check_member_header(const file_header* h, int k) { return check_member_header(state_current(), h, k); }

// ---- closing --------------------------------------------------------------------------------

// The order makes a clean header mean what it says: the file's nodes and
// pages are written and committed first, and only then the headers with
// update_flag 0. Until everything is on disk a failure stops the close and
// leaves the file open as it was (the update flag and the kept value are
// put back), so the close can be tried again.
int files_close(file_control_block* fcb, bool force) {
    global_state* gs = state_current();
    if (fcb->hdr.member_number > 0) return set_error(E_BAD_MEMBER_INFO);
    int first = E_OK;
    // A failure ends a normal close at once; a forced close notes the first
    // one and goes on.
    auto stops = [&](int rc) {
        if (rc && !first) first = rc;
        return rc && !force;
    };
    if (stops(handle_reacquire(fcb))) return first;

    const int f = fcb->file_number;
    const int members = fcb->hdr.member_count;
    // A host closes its members first, then its directory.
    if (fcb->hdr.superfile_kind == SUPERFILE_HOST) {
        for (uint16_t kind : {uint16_t(SUPERFILE_MEMBER), uint16_t(SUPERFILE_DIRECTORY)})
            for (file_control_block* b = gs->fcb_list; b; b = b->next)
                if (b != fcb && is_open(b) && b->related == fcb && b->hdr.member_number == 0 &&
                    b->hdr.superfile_kind == kind && stops(files_close(b, force)))
                    return set_error(first);
    }
    if (fcb->hdr.file_type != FILE_TYPE_FIXED && gs->ops.close_index_nodes &&
        stops(gs->ops.close_index_nodes(gs, f, f + members, force)))
        return set_error(first);
    if (fcb->hdr.file_type != FILE_TYPE_INDEX && stops(cache_flush_file(fcb, true))) return set_error(first);

    const uint8_t previous = fcb->hdr.update_flag;
    if (previous == UPDATE_CHANGED && stops(io_save(fcb))) return set_error(first);
    // A read-only file writes nothing, not even the 'R' of a dirty open: its
    // handle cannot write. A write-through file never sets the update flag,
    // but its changes wrote headers with 0 for the kept value: it is put
    // back on disk here.
    const bool read_only = (fcb->hdr.file_mode & FM_READ_ONLY) != 0;
    bool kept_to_restore = false;
    if ((fcb->hdr.file_mode & FM_WRITE_THROUGH) && !read_only)
        for (int k = 0; k <= members; ++k) kept_to_restore = kept_to_restore || block_at(gs, f + k)->kept_value_open;
    if ((previous != UPDATE_CLEAN && !read_only) || kept_to_restore) {
        for (int k = 0; k <= members; ++k) {
            file_control_block* m = block_at(gs, f + k);
            if (m->kept_value_open) m->hdr.kept_value = m->kept_value_open;
        }
        if (previous == UPDATE_CHANGED) fcb->hdr.update_flag = UPDATE_CLEAN;
        int rc = fcb->hdr.file_type != FILE_TYPE_FIXED ? files_write_allocation(fcb) : E_OK;
        // The members' headers go first: the file's own, which carries the
        // clean flag, only once they are all written.
        for (int k = members; k >= 0 && !rc; --k) {
            file_control_block* m = block_at(gs, f + k);
            if (m->status == FCB_OPEN || m->status == FCB_VIRTUAL) rc = files_write_header(m);
        }
        if (stops(rc)) {
            fcb->hdr.update_flag = previous;
            for (int k = 0; k <= members; ++k) {
                file_control_block* m = block_at(gs, f + k);
                if (m->kept_value_open) m->hdr.kept_value = 0;
            }
            return set_error(first);
        }
    }

    for (int k = 1; k <= members; ++k) {
        file_control_block* m = block_at(gs, f + k);
        release_member(gs, m);
        if (m->status == FCB_RESERVED) continue;
        block_reset(m);
        m->status = FCB_FREE;
    }
    release_member(gs, fcb);
    if (fcb->hdr.file_type != FILE_TYPE_INDEX && !is_superfile_part(fcb)) cache_discard_file(f);
    handle_ring_leave(fcb);
    if (!is_superfile_part(fcb)) {
        int e = handle_close(fcb);
        if (e) stops(set_io_error(E_CLOSE_FAILED, e));
    }
    fcb->hdr.header_position = 0;
    fcb->hdr.superfile_kind = SUPERFILE_NONE;
    fcb->related = nullptr;
    fcb->os_handle = -1;
    fcb->status = FCB_FREE;
    return set_error(first);
}

void files_forget_layers(global_state* gs, file_control_block* fcb) {
    if (gs->ops.forget_index_file) gs->ops.forget_index_file(gs, fcb);
    if (gs->ops.forget_isam_file) gs->ops.forget_isam_file(gs, fcb);
}

void files_close_all(global_state* gs) {
    bool host_seen = false;
    for (file_control_block* b = gs->fcb_list; b; b = b->next) {
        if (!is_open(b) || b->hdr.member_number != 0 || b->hdr.superfile_kind == SUPERFILE_DIRECTORY) continue;
        if (b->hdr.superfile_kind == SUPERFILE_HOST) {
            host_seen = true;
            continue;
        }
        files_close(b, true);
    }
    if (!host_seen) return;
    for (file_control_block* b = gs->fcb_list; b; b = b->next)
        if (is_open(b) && b->hdr.member_number == 0 && b->hdr.superfile_kind == SUPERFILE_HOST) files_close(b, true);
}

file_control_block* files_find_open(const char* name) {
    global_state* gs = state_current();
    if (!name) return nullptr;
    for (file_control_block* b = gs->fcb_list; b; b = b->next)
        if (is_open(b) && b->os_handle >= 0 && b->hdr.member_number == 0 && names_match(b->name, name)) return b;
    return nullptr;
}

char files_separator(void) {
    global_state* gs = state_current();
    return gs && gs->superfile_separator ? gs->superfile_separator : DEFAULT_SEPARATOR;
}

size_t files_host_part_length(const char* name) {
    const char* bang = name[0] ? std::strchr(name + 1, files_separator()) : nullptr;
    return bang ? size_t(bang - name) : std::strlen(name);
}

bool files_is_member_name(const char* name) { return name && name[0] && std::strchr(name + 1, files_separator()); }

// ---- files inside a superfile host ----------------------------------------------------

int files_check_new(const global_state* gs, const new_file* nf, uint32_t node_size) {
    if (!nf->is_index) {
        const bool variable = (nf->mode & (FM_VARIABLE | FM_SUPERFILE)) != 0;
        if (nf->record_length < (variable ? 0 : int(RECORD_LENGTH_MIN))) return E_RECORD_TOO_SHORT;
        return E_OK;
    }
    if (nf->members < 0 || nf->members > MEMBER_COUNT_MAX) return E_BAD_MEMBER_INFO;
    file_header h{};
    h.node_size = static_cast<uint16_t>(node_size);
    return header_index_geometry(&h, nf->key_length, nf->key_type, nf->duplicates, (nf->mode & TRAN_BITS) != 0,
                                 gs->rebuild_flag != 0);
}

int files_create_in(global_state* gs, int f, const char* name, const new_file* nf, const file_place* place) {
    if (nf->is_index)
        return create_index(gs, f, name, nf->key_length, nf->key_type, nf->duplicates, nf->members, nf->growth,
                            nf->mode, place);
    return create_data(gs, f, name, nf->record_length, nf->growth, nf->mode, place);
}

int files_open_in(global_state* gs, int f, const char* name, uint16_t mode, const file_place* place) {
    return open_file(gs, f, name, mode, place);
}

void files_abandon_in(global_state* gs, file_control_block* fcb) {
    abandon_open(gs, fcb, fcb->hdr.member_count, true, E_OK);
}

// ---- exported calls -------------------------------------------------------------------------

extern "C" int16_t CREDAT(int16_t filno, const char* filnam, int16_t datlen, int16_t xtdsiz, int16_t filmod) {
    global_state* gs;
    int rc = engine_ready(&gs);
    if (rc) return static_cast<int16_t>(rc);
    const char* name = filnam ? filnam : "";
    for (int attempt = 0;; ++attempt) {
        gs->error_code = 0;
        uint16_t mode = static_cast<uint16_t>(filmod);
        int length = datlen;
        uint16_t growth = static_cast<uint16_t>(xtdsiz);
        if (mode & FM_SUPERFILE) {
            growth = std::max(growth, SUPERFILE_MIN_EXTENSION);
            length = 0;
        }
        if (files_is_member_name(name)) {
            const new_file nf{false, length, 0, 0, 0, 0, growth, mode};
            rc = superfile_create_member(gs, filno, name, &nf);
            if (!rc) rc = after_creation(filno, mode | FM_PERMANENT);
        } else {
            rc = create_data(gs, filno, name, length, growth, mode, nullptr);
            if (!rc) rc = after_creation(filno, mode);
            if (!rc && (mode & FM_SUPERFILE)) {
                rc = superfile_create_directory(gs, block_at(gs, filno));
                if (rc) DELFIL(filno);
            }
        }
        if (rc == E_HOST_NOT_OPEN && attempt == 0 && superfile_open_host_for(gs, filno, name, mode) == E_OK)
            continue;
        return static_cast<int16_t>(set_error(rc));
    }
}

extern "C" int16_t CREDATX(int16_t filno, const char* filnam, int16_t datlen, int16_t xtdsiz, int16_t filmod,
                           int32_t, int32_t, int32_t) {
    return CREDAT(filno, filnam, datlen, xtdsiz, filmod);
}

extern "C" int16_t CREIDX(int16_t keyno, const char* filnam, int16_t keylen, int16_t keytyp, int16_t keydup,
                          int16_t nomemb, int16_t xtdsiz, int16_t filmod) {
    global_state* gs;
    int rc = engine_ready(&gs);
    if (rc) return static_cast<int16_t>(rc);
    const char* name = filnam ? filnam : "";
    for (int attempt = 0;; ++attempt) {
        gs->error_code = 0;
        const uint16_t mode = static_cast<uint16_t>(filmod);
        if (files_is_member_name(name)) {
            const new_file nf{true, 0, keylen, keytyp, keydup, nomemb, static_cast<uint16_t>(xtdsiz), mode};
            rc = superfile_create_member(gs, keyno, name, &nf);
            if (!rc) rc = after_creation(keyno, mode | FM_PERMANENT);
        } else {
            rc = create_index(gs, keyno, name, keylen, keytyp, keydup, nomemb, static_cast<uint16_t>(xtdsiz), mode,
                              nullptr);
            if (!rc) rc = after_creation(keyno, mode);
        }
        if (rc == E_HOST_NOT_OPEN && attempt == 0 && superfile_open_host_for(gs, keyno, name, mode) == E_OK)
            continue;
        return static_cast<int16_t>(set_error(rc));
    }
}

extern "C" int16_t CREIDXX(int16_t keyno, const char* filnam, int16_t keylen, int16_t keytyp, int16_t keydup,
                           int16_t nomemb, int16_t xtdsiz, int16_t filmod, int32_t, int32_t, int32_t) {
    return CREIDX(keyno, filnam, keylen, keytyp, keydup, nomemb, xtdsiz, filmod);
}

extern "C" int16_t OPNFIL(int16_t filno, const char* filnam, int16_t filmod) {
    global_state* gs = state_current();
    if (!gs) return E_NOT_INITIALIZED;
    gs->error_code = 0;
    if (!filnam || !filnam[0]) return static_cast<int16_t>(set_error(E_NULL_FILE_NAME));
    if (!gs->is_initialized) return static_cast<int16_t>(set_error(E_NOT_INITIALIZED));
    const uint16_t mode = static_cast<uint16_t>(filmod);
    for (int attempt = 0;; ++attempt) {
        gs->error_code = 0;
        int rc;
        file_place place{};
        if (filno < 0 || filno >= gs->max_files) {
            rc = E_FILE_NUMBER_RANGE;
        } else if (block_at(gs, filno)->status != FCB_FREE) {
            rc = E_FILE_NUMBER_IN_USE;
        } else if (files_is_member_name(filnam)) {
            rc = superfile_member_place(gs, filnam, &place);
            if (!rc) rc = open_file(gs, filno, filnam, mode, &place);
        } else {
            rc = open_file(gs, filno, filnam, mode, nullptr);
            if (!rc && block_at(gs, filno)->hdr.superfile_kind == SUPERFILE_HOST) {
                rc = superfile_open_directory(gs, block_at(gs, filno));
                // Refused like any other open: nothing written, every block free.
                if (rc) abandon_open(gs, block_at(gs, filno), 0, false, rc);
            }
        }
        if (rc == E_HOST_NOT_OPEN && attempt == 0 && superfile_open_host_for(gs, filno, filnam, mode) == E_OK)
            continue;
        return static_cast<int16_t>(set_error(rc));
    }
}

extern "C" int16_t OPNFILX(int16_t filno, const char* filnam, int16_t filmod, int32_t) {
    return OPNFIL(filno, filnam, filmod);
}

extern "C" int16_t CLSFIL(int16_t filno, int16_t) {
    file_control_block* fcb;
    int rc = fcb_lookup(filno, &fcb);
    if (rc) return static_cast<int16_t>(rc);
    return static_cast<int16_t>(files_close(fcb, false));
}

int files_discard(int16_t filno) {
    int rc = DELFIL(filno);
    file_control_block* fcb;
    if (!rc || fcb_lookup(filno, &fcb) || is_superfile_part(fcb)) return rc;
    char name[FILE_NAME_SIZE];
    std::memcpy(name, fcb->name, sizeof name);
    files_close(fcb, true);
    return io_delete_name(name);
}

extern "C" int16_t DELFIL(int16_t filno) {
    file_control_block* fcb;
    int rc = fcb_lookup(filno, &fcb);
    if (rc) return static_cast<int16_t>(rc);
    if ((fcb->hdr.file_mode & (FM_SHARED | FM_READ_ONLY)) || fcb->hdr.superfile_kind == SUPERFILE_DIRECTORY)
        return static_cast<int16_t>(set_error(E_DELETE_NEEDS_EXCLUSIVE));
    char name[FILE_NAME_SIZE];
    std::memcpy(name, fcb->name, sizeof name);
    // A member's close forgets its host and its place there.
    const bool member = fcb->hdr.superfile_kind == SUPERFILE_MEMBER;
    file_control_block* host = fcb->related;
    const uint32_t header_position = fcb->hdr.header_position;
    rc = files_close(fcb, false);
    if (rc) return static_cast<int16_t>(rc);
    rc = member ? superfile_delete_member(state_current(), host, name, header_position) : io_delete_name(name);
    return static_cast<int16_t>(set_error(rc));
}

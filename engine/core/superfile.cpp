// superfile.cpp: member names, header areas, creating and opening members
// and directories, deleting members, and opening a host for a member.
#include "engine/core/superfile.h"

#include "engine/core/chunk.h"
#include "engine/core/errors.h"
#include "engine/core/page_cache.h"

#include <algorithm>
#include <cstring>

namespace {

// Bits the automatic opening of a host adds to the caller's mode: shared,
// and 0x1000, which carries nothing here.
constexpr uint16_t AUTO_HOST_MODE = 0x1001;
// Bits a directory's mode gains over its host's at creation: no resources,
// and 0x1000.
constexpr uint16_t DIRECTORY_MODE = 0x1800;
// The directory's key type: leading and trailing compression, no node reuse.
constexpr int DIRECTORY_KEY_TYPE = KEYTYPE_LEADING | KEYTYPE_TRAILING | KEYTYPE_NO_REUSE;
constexpr uint8_t NAME_PAD = 0x20;
// The largest header area: the longest name and 32 headers.
constexpr uint32_t AREA_MAX = KEY_LENGTH_MAX + FH_SIZE * (MEMBER_COUNT_MAX + 1);

bool is_open(const file_control_block* b) { return b->status == FCB_OPEN || b->status == FCB_VIRTUAL; }

// The open file named by the part of `name` before the separator.
file_control_block* find_host(const char* name) {
    char host_name[FILE_NAME_SIZE];
    size_t n = std::min<size_t>(files_host_part_length(name), FILE_NAME_SIZE - 2);
    std::memcpy(host_name, name, n);
    host_name[n] = 0;
    return files_find_open(host_name);
}

// Whether full name `name` (a member name: a separator after its first
// character) has the form HOST!MEMBER: the separator once, neither first
// nor last, and a member part that does not end in a blank (the padding
// would make it equal to the name without it). 0 or E_BAD_FILE_NAME.
int name_form(const char* name) {
    const char sep = files_separator();
    if (name[0] == sep) return E_BAD_FILE_NAME;
    const char* member = name + files_host_part_length(name);
    if (*member != sep) return E_BAD_FILE_NAME;
    ++member;
    const size_t n = std::strlen(member);
    if (n == 0 || std::strchr(member, sep) || member[n - 1] == char(NAME_PAD)) return E_BAD_FILE_NAME;
    return E_OK;
}

// The directory key of the member part of full name `name` (of the right
// form) in `host`: the member name padded with blanks to the host's
// max_name_length. 0 or E_MAX_NAME (a longer member name).
int member_key(const file_control_block* host, const char* name, uint8_t* key) {
    const char* member = name + files_host_part_length(name) + 1;
    const size_t n = std::strlen(member);
    const size_t max_name = host->hdr.max_name_length;
    if (n > max_name) return E_MAX_NAME;
    std::memset(key, NAME_PAD, max_name);
    std::memcpy(key, member, n);
    return E_OK;
}

// Reads the chunk header at `position` of the host, which must lie inside
// the host's records.
int read_chunk(file_control_block* host, uint32_t position, vrec_header* h) {
    const uint32_t end = host->hdr.logical_end;
    if (position < host->hdr.node_size || position > end || end - position + 1 < VH_LONG_SIZE)
        return set_error(E_POSITION_PAST_END);
    uint8_t bytes[VH_LONG_SIZE];
    int rc = io_transfer(IO_READ, host, position, bytes, VH_LONG_SIZE, nullptr);
    if (rc) return rc;
    vrec_decode(bytes, VH_LONG_SIZE, h);
    return E_OK;
}

int write_chunk(file_control_block* host, uint32_t position, const vrec_header* h, int op) {
    uint8_t bytes[VH_LONG_SIZE];
    vrec_encode(h, bytes, VH_LONG_SIZE);
    return io_transfer(op, host, position, bytes, VH_LONG_SIZE, nullptr);
}

// The header area whose member header lies at `header_position`: *area is
// the record's position, *chunk its header. It must be an active record of
// the host itself, within the file, holding a name and at least one
// header; with `key`, the name it holds must be key. 0,
// E_POSITION_PAST_END (not inside the host's records), E_BAD_VARIABLE_MARK
// (not such a header area), or an I/O error.
int find_area(file_control_block* host, uint32_t header_position, const uint8_t* key, uint32_t* area,
              vrec_header* chunk) {
    const uint32_t max_name = host->hdr.max_name_length;
    if (header_position < VH_LONG_SIZE + max_name) return set_error(E_POSITION_PAST_END);
    const uint32_t p = header_position - VH_LONG_SIZE - max_name;
    int rc = read_chunk(host, p, chunk);
    if (rc) return rc;
    const uint32_t end = host->hdr.logical_end;
    const vrec_header& c = *chunk;
    if (c.mark != VMARK_ACTIVE || c.member != host->hdr.superfile_member_id ||
        !vrec_header_fits(&c, VH_LONG_SIZE, p, uint64_t(end) + 1) || c.used < max_name + FH_SIZE)
        return set_error(E_BAD_VARIABLE_MARK);
    if (key) {
        uint8_t stored[KEY_LENGTH_MAX];
        rc = io_transfer(IO_READ, host, p + VH_LONG_SIZE, stored, max_name, nullptr);
        if (rc) return rc;
        if (std::memcmp(stored, key, max_name) != 0) return set_error(E_BAD_VARIABLE_MARK);
    }
    *area = p;
    return E_OK;
}

// The place of the file whose header lies at `header_position` of the
// header area at `area`.
file_place place_at(file_control_block* host, uint32_t area, const vrec_header& chunk, uint16_t kind) {
    const uint32_t max_name = host->hdr.max_name_length;
    file_place place{};
    place.host = host;
    place.header_position = area + VH_LONG_SIZE + max_name;
    place.room = chunk.used - max_name;
    place.kind = kind;
    return place;
}

// Writes a new header area at `area`: the record header with the area's
// length as its data length, the name (when given) and 0xFF over every
// header slot, so that an additional member's slot reads as undefined
// until CREMEM writes it, whatever the space held before.
int write_area(file_control_block* host, uint32_t area, uint32_t length, const uint8_t* key) {
    vrec_header c;
    int rc = read_chunk(host, area, &c);
    if (rc) return rc;
    const uint32_t max_name = host->hdr.max_name_length;
    vrec_header a{VMARK_ACTIVE, c.total, length, host->hdr.superfile_member_id, c.link};
    uint8_t bytes[VH_LONG_SIZE + AREA_MAX];
    vrec_encode(&a, bytes, VH_LONG_SIZE);
    std::memset(bytes + VH_LONG_SIZE, 0xFF, length);
    if (key) {
        std::memcpy(bytes + VH_LONG_SIZE, key, max_name);
        return io_transfer(IO_WRITE, host, area, bytes, VH_LONG_SIZE + length, nullptr);
    }
    // The directory's area keeps its name bytes as they are.
    rc = io_transfer(IO_WRITE, host, area, bytes, VH_LONG_SIZE, nullptr);
    if (!rc) rc = io_transfer(IO_WRITE, host, area + VH_LONG_SIZE + max_name, bytes + VH_LONG_SIZE + max_name,
                              length - max_name, nullptr);
    return rc;
}

// Whether the directory holds `key` with `position` (a failed search says
// no). error_code is left as it was.
bool holds(global_state* gs, file_control_block* directory, const uint8_t* key, uint32_t position) {
    const int16_t error = gs->error_code;
    uint32_t found = 0;
    const bool held = gs->ops.directory_find(gs, directory, key, &found) == E_OK && found == position;
    gs->error_code = error;
    return held;
}

// The header writes a write-through file makes after its creation.
int write_through(file_control_block* b) {
    if (!(b->hdr.file_mode & FM_WRITE_THROUGH)) return E_OK;
    int rc = b->hdr.file_type != FILE_TYPE_FIXED ? files_write_allocation(b) : E_OK;
    if (!rc) rc = files_write_header(b);
    return rc;
}

// Creates `nf` at f inside `host` with its header area: the member named
// by `key` (entered in the directory `directory`), or, with a null key,
// the host's directory itself. A failure after the header area was taken
// takes the name out of the directory first, then gives the area back.
int create_in_host(global_state* gs, file_control_block* host, file_control_block* directory, int f,
                   const char* name, const uint8_t* key, const new_file* nf) {
    const layer_ops& ops = gs->ops;
    if (!ops.allocate_record || !ops.free_record ||
        (key && (!ops.directory_find || !ops.directory_add || !ops.directory_remove)))
        return E_UNSUPPORTED;
    const uint32_t max_name = host->hdr.max_name_length;
    const int members = nf->is_index ? nf->members : 0;
    const uint32_t length = max_name + FH_SIZE * uint32_t(members + 1);
    uint32_t area = 0;
    int rc = ops.allocate_record(gs, host, host->file_number, length, true, true, &area);
    if (rc) return rc;
    rc = write_area(host, area, length, key);

    bool created = false, named = false;
    file_control_block* b = gs->fcb_table[f];
    if (!rc) {
        // Identifiers only grow: one taken by a failed creation is not
        // handed out again.
        const uint32_t id = ++host->hdr.member_last_record;
        vrec_header chunk{VMARK_ACTIVE, 0, length, 0, 0};
        file_place place = place_at(host, area, chunk, key ? SUPERFILE_MEMBER : SUPERFILE_DIRECTORY);
        place.member_id = id;
        if (!key) host->hdr.directory_position = place.header_position;
        if (host->hdr.file_mode & FM_WRITE_THROUGH) rc = files_write_header(host);
        if (!rc) {
            rc = files_create_in(gs, f, name, nf, &place);
            created = b->status == FCB_OPEN;
        }
    }
    if (!rc && key) {
        rc = ops.directory_add(gs, directory, key, b->hdr.header_position);
        // A write that failed after the key was placed leaves it in the tree.
        named = rc == E_OK || holds(gs, directory, key, b->hdr.header_position);
    }
    if (!rc) rc = write_through(b);
    if (!rc) {
        b->created_in_superfile = 1;
        if (!key) {
            host->related = b;
            b->related = host;
        }
        return E_OK;
    }

    const int16_t system_code = gs->system_io_code;
    // A name that cannot be taken out again keeps its member: the area it
    // leads to is not given back.
    bool keep_area = false;
    if (named) {
        ops.directory_remove(gs, directory, key, b->hdr.header_position);
        keep_area = holds(gs, directory, key, b->hdr.header_position);
    }
    if (created) files_abandon_in(gs, b);
    if (!keep_area) ops.free_record(gs, host, host->file_number, area);
    gs->system_io_code = system_code;
    return set_error(rc);
}

}  // namespace

file_control_block* superfile_directory_of(file_control_block* host) {
    if (!host || host->hdr.superfile_kind != SUPERFILE_HOST) return nullptr;
    file_control_block* d = host->related;
    if (!d || !is_open(d) || d->related != host || d->hdr.superfile_kind != SUPERFILE_DIRECTORY) return nullptr;
    return d;
}

int superfile_create_member(global_state* gs, int f, const char* name, const new_file* nf) {
    int rc = name_form(name);
    if (rc) return rc;
    file_control_block* host = find_host(name);
    if (!host) return E_HOST_NOT_OPEN;
    if (nf->mode & FM_SUPERFILE) return E_NESTED_SUPERFILE;
    file_control_block* directory = superfile_directory_of(host);
    if (!directory) return E_NOT_SUPERFILE;
    uint8_t key[KEY_LENGTH_MAX];
    rc = member_key(host, name, key);
    if (rc) return rc;

    new_file spec = *nf;
    spec.mode = static_cast<uint16_t>(spec.mode | FM_PERMANENT);
    // Everything that can be refused is refused before the host changes.
    rc = files_check_new(gs, &spec, host->hdr.node_size - uint32_t(VH_LONG_SIZE));
    if (rc) return rc;
    const int members = spec.is_index ? spec.members : 0;
    if (f < 0 || f + members >= gs->max_files) return E_FILE_NUMBER_RANGE;
    for (int k = 0; k <= members; ++k)
        if (gs->fcb_table[f + k]->status != FCB_FREE) return E_FILE_NUMBER_IN_USE;
    if (!gs->ops.directory_find) return E_UNSUPPORTED;
    uint32_t found = 0;
    rc = gs->ops.directory_find(gs, directory, key, &found);
    if (rc) return rc;
    if (found) return spec.is_index ? E_INDEX_EXISTS : E_DATA_EXISTS;
    rc = files_write_check(host);
    if (rc) return rc;
    return create_in_host(gs, host, directory, f, name, key, &spec);
}

int superfile_create_directory(global_state* gs, file_control_block* host) {
    const int f = host->file_number + 1;
    if (f >= gs->max_files) return E_FILE_NUMBER_RANGE;
    if (gs->fcb_table[f]->status != FCB_FREE) return E_FILE_NUMBER_IN_USE;
    const uint16_t mode =
        static_cast<uint16_t>((host->hdr.file_mode & ~FM_SUPERFILE) | DIRECTORY_MODE | FM_PERMANENT);
    const new_file nf{true, 0, host->hdr.max_name_length, DIRECTORY_KEY_TYPE, 0, 0, 0, mode};
    int rc = files_check_new(gs, &nf, host->hdr.node_size - uint32_t(VH_LONG_SIZE));
    if (rc) return rc;
    return create_in_host(gs, host, nullptr, f, "", nullptr, &nf);
}

int superfile_member_place(global_state* gs, const char* name, file_place* place) {
    int rc = name_form(name);
    if (rc) return rc;
    file_control_block* host = find_host(name);
    file_control_block* directory = superfile_directory_of(host);
    if (!directory) return E_HOST_NOT_OPEN;
    uint8_t key[KEY_LENGTH_MAX];
    rc = member_key(host, name, key);
    if (rc) return rc;
    if (!gs->ops.directory_find) return E_UNSUPPORTED;
    uint32_t header_position = 0;
    rc = gs->ops.directory_find(gs, directory, key, &header_position);
    if (rc) return rc;
    if (!header_position) return E_OPEN_FAILED;
    uint32_t area = 0;
    vrec_header chunk;
    rc = find_area(host, header_position, key, &area, &chunk);
    if (rc) return rc;
    *place = place_at(host, area, chunk, SUPERFILE_MEMBER);
    return E_OK;
}

int superfile_open_directory(global_state* gs, file_control_block* host) {
    const int f = host->file_number + 1;
    if (f >= gs->max_files) return E_FILE_NUMBER_RANGE;
    if (gs->fcb_table[f]->status != FCB_FREE) return E_FILE_NUMBER_IN_USE;
    uint32_t area = 0;
    vrec_header chunk;
    int rc = find_area(host, host->hdr.directory_position, nullptr, &area, &chunk);
    if (rc) return rc;
    const file_place place = place_at(host, area, chunk, SUPERFILE_DIRECTORY);
    const uint16_t mode = static_cast<uint16_t>(host->hdr.file_mode & ~(FM_VARIABLE | FM_SUPERFILE));
    rc = files_open_in(gs, f, "", mode, &place);
    if (rc) return rc;
    file_control_block* d = gs->fcb_table[f];
    host->related = d;
    d->related = host;
    return E_OK;
}

int superfile_delete_member(global_state* gs, file_control_block* host, const char* name, uint32_t header_position) {
    file_control_block* directory = superfile_directory_of(host);
    if (!directory) return E_HOST_NOT_OPEN;
    uint8_t key[KEY_LENGTH_MAX];
    int rc = name_form(name);
    if (!rc) rc = member_key(host, name, key);
    if (rc) return rc;
    if (!gs->ops.directory_find || !gs->ops.directory_remove) return E_UNSUPPORTED;
    uint32_t found = 0;
    rc = gs->ops.directory_find(gs, directory, key, &found);
    if (rc) return rc;
    if (!found) return E_OPEN_FAILED;
    if (found != header_position) return E_BAD_VARIABLE_MARK;
    uint32_t area = 0;
    vrec_header chunk;
    rc = find_area(host, header_position, key, &area, &chunk);
    if (!rc) rc = files_write_check(host);
    if (!rc) rc = files_first_change(host);
    if (rc) return rc;

    // Marked free, on disk, before the name goes: a crash between the two
    // leaves a name that leads to a free record (refused at open), never a
    // member without a name that a scan of the host would bring back.
    const vrec_header freed{VMARK_FREE, chunk.total, 0, chunk.member, chunk.link};
    rc = write_chunk(host, area, &freed, IO_WRITE_THROUGH);
    if (!rc) {
        rc = gs->ops.directory_remove(gs, directory, key, header_position);
        // The area is active again only while its name is still there (a
        // write that failed after the key was taken out leaves it out).
        if (rc && holds(gs, directory, key, header_position)) {
            const int16_t system_code = gs->system_io_code;
            write_chunk(host, area, &chunk, IO_WRITE_THROUGH);
            gs->system_io_code = system_code;
        }
    } else {
        write_chunk(host, area, &chunk, IO_WRITE_THROUGH);
    }
    return set_error(rc);
}

int superfile_open_host_for(global_state* gs, int f, const char* name, uint16_t mode) {
    if (!files_is_member_name(name)) return E_HOST_NOT_OPEN;
    int lower = -1;
    for (int n = gs->max_files - 5; n >= 0; --n) {
        if (gs->fcb_table[n]->status == FCB_FREE && gs->fcb_table[n + 1]->status == FCB_FREE) {
            lower = n;
            break;
        }
    }
    if (lower < 0 || lower == f) return E_HOST_NOT_OPEN;
    char host_name[FILE_NAME_SIZE];
    size_t n = std::min<size_t>(files_host_part_length(name), FILE_NAME_SIZE - 2);
    std::memcpy(host_name, name, n);
    host_name[n] = 0;
    if (OPNFILX(static_cast<int16_t>(lower), host_name, static_cast<int16_t>(mode | AUTO_HOST_MODE), 0) != 0)
        return E_HOST_NOT_OPEN;
    return E_OK;
}

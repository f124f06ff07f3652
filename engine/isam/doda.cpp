// doda.cpp: packing and unpacking field descriptions, the bounded walks
// over a packed description, PUTDODA and GETDODA.
#include "engine/isam/doda.h"

#include "engine/core/errors.h"
#include "engine/core/le.h"
#include "engine/core/memory.h"
#include "engine/core/resources.h"

#include <cstring>

namespace {

// Turns an array of DODA records into two compact blocks, a schema block with type and length per
// field and a table of names, and turns them back. PUTDODA packs and stores the schema as a
// definition block of the data file, then does the same with the names; GETDODA reads the blocks
// and returns them raw or rebuilt as DODA records. Field walks go through a schema_view, whose
// counts are cut to what the block can hold. Packed and read blocks are sized allocations that the
// caller must free.
constexpr uint8_t SCHEMA_FORMAT = 2;
constexpr uint8_t SCHEMA_ALIGNMENT = 1;
constexpr uint8_t TYPE_FIXED_STRING_FIRST = 109;  // types 109..145 need an explicit length
constexpr uint8_t TYPE_FIXED_STRING_LAST = 145;
// From this type on a zero length is stored as it is, neither refused nor replaced by a default.
constexpr uint8_t TYPE_VARIABLE_FIRST = 146;

// Default lengths by type / 8.
const uint8_t default_lengths[] = {0, 1, 1, 1, 2, 2, 4, 4, 4, 4, 4, 4, 8, 10};

}  // namespace

// The view points into the block and copies nothing, so it is valid only as long as the block. A
// null block or one shorter than the header gives an empty view with no fields.
schema_view schema_view_of(const uint8_t* block, uint32_t length) {
    schema_view v{};
    if (!block || length < SB_HEADER_SIZE) return v;
    v.block = block;
    v.alignment = block[SB_ALIGNMENT];
    uint32_t room = (length - SB_HEADER_SIZE) / SB_ENTRY_SIZE;
    uint32_t entries = get_u32(block + SB_ENTRY_COUNT);
    // The stored entry count is trusted only up to the number of whole entries that fit behind the
    // header.
    v.entries = entries < room ? entries : room;
    // Fields the entries stand for, at most what the header claims.
    uint64_t covered = 0;
    for (uint32_t e = 0; e < v.entries; ++e)
        covered += 1u + block[SB_HEADER_SIZE + e * SB_ENTRY_SIZE + SE_REPEAT];
    uint32_t claimed = get_u32(block + SB_FIELD_COUNT);
    // Taking the smaller count guarantees that each field number below v.fields has an entry.
    // Entries with repeat 0 and 2 cover 1 + 3 = 4 fields; a header claiming 3 gives 3, one
    // claiming 9 gives 4.
    v.fields = covered < claimed ? static_cast<uint32_t>(covered) : claimed;
    return v;
}

schema_view schema_of(const file_control_block* data) {
    return schema_view_of(data->schema_block, data->schema_length);
}

// Walks the entries from the start, because a repeat count lets one entry stand for several
// fields. With repeats 0 and 2, field 2 lies in the second entry, which covers fields 1 to 3. When
// it returns false, *out is untouched.
bool schema_field_at(const schema_view* v, uint32_t f, schema_field* out) {
    if (!v->block || f >= v->fields) return false;
    uint32_t first = 0;
    for (uint32_t e = 0; e < v->entries; ++e) {
        const uint8_t* p = v->block + SB_HEADER_SIZE + e * SB_ENTRY_SIZE;
        uint32_t n = 1u + p[SE_REPEAT];
        if (f < first + n) {
            out->type = p[SE_TYPE];
            out->length = get_u16(p + SE_LENGTH);
            return true;
        }
        first += n;
    }
    return false;
}

// Needs only a complete header, not intact entries; without one the no-description default
// applies.
uint8_t schema_delimiter(const file_control_block* data) {
    return data->schema_block && data->schema_length >= SB_HEADER_SIZE ? data->schema_block[SB_DELIMITER]
                                                                        : SCHEMA_NO_DESCRIPTION_DELIMITER;
}

uint8_t schema_pad(const file_control_block* data) {
    return data->schema_block && data->schema_length >= SB_HEADER_SIZE ? data->schema_block[SB_PAD]
                                                                        : SCHEMA_NO_DESCRIPTION_PAD;
}

// Returns the padding to add before a field at offset p, not the aligned offset. The low three
// bits of the type act as an alignment mask, limited by the file's alignment: with mask 3 and p =
// 5 the result is ((3 + 5) & ~3) - 5 = 3, so the field starts at 8. Alignment 1 leaves no mask
// bits and so packs without gaps.
uint32_t schema_align(uint32_t p, uint8_t type, uint8_t alignment) {
    uint32_t t = type & 7u;
    if (t == 0 || t == 2 || t == 4 || alignment == 0) return 0;
    uint32_t d = t & (alignment - 1u);
    if (d == 0) return 0;
    // The low four bits of p are enough, since the mask is at most 7 and 16 is a multiple of 8.
    uint32_t low = p & 15u;
    return ((d + low) & ~d) - low;
}

// Types 8n to 8n + 7 share one table entry, so type 41 takes entry 5, a length of 2. Types past
// the table get 0.
uint16_t schema_default_length(uint8_t type) {
    unsigned i = type / 8u;
    return i < sizeof default_lengths ? default_lengths[i] : 0;
}

// Stores only type and length; the positions in doda are ignored, and doda_unpack computes them
// again. A count of zero or less gives a block that is just the header.
int doda_pack(global_state* gs, const DODA* doda, int count, uint8_t** block, uint32_t* length) {
    *block = nullptr;
    *length = 0;
    if (count < 0) count = 0;
    uint32_t n = SB_HEADER_SIZE + SB_ENTRY_SIZE * uint32_t(count);
    // Checked before the allocation, so a refused description leaves no block to free.
    for (int i = 0; i < count; ++i) {
        uint8_t type = static_cast<uint8_t>(doda[i].type);
        if (doda[i].length == 0 && type >= TYPE_FIXED_STRING_FIRST && type <= TYPE_FIXED_STRING_LAST)
            return set_error(E_DODA_STRING_LENGTH);
    }
    uint8_t* b = static_cast<uint8_t*>(sized_alloc(gs, n));
    if (!b) return set_error(E_DEF_MEMORY);
    // A nonzero platform byte overrides the built-in format or alignment.
    b[SB_FORMAT] = gs->platform_bytes[0] ? gs->platform_bytes[0] : SCHEMA_FORMAT;
    b[SB_ALIGNMENT] = gs->platform_bytes[1] ? gs->platform_bytes[1] : SCHEMA_ALIGNMENT;
    b[SB_DELIMITER] = SCHEMA_NO_DESCRIPTION_DELIMITER;
    b[SB_PAD] = SCHEMA_NO_DESCRIPTION_PAD;
    put_u32(b + SB_CONTENT_LENGTH, n);
    put_u32(b + SB_FIELD_COUNT, uint32_t(count));
    put_u32(b + SB_ENTRY_COUNT, uint32_t(count));
    for (int i = 0; i < count; ++i) {
        uint8_t* e = b + SB_HEADER_SIZE + SB_ENTRY_SIZE * uint32_t(i);
        uint8_t type = static_cast<uint8_t>(doda[i].type);
        uint16_t len = static_cast<uint16_t>(doda[i].length);
        if (len == 0 && type < TYPE_VARIABLE_FIRST) len = schema_default_length(type);
        // The length is already settled under type 0, whose default is 0, so an unspecified length
        // stays 0.
        if (type == 0) type = FT_DELIMITED;
        put_u16(e + SE_LENGTH, len);
        e[SE_TYPE] = type;
        // One entry is written per field, which is why the field and entry counts in the header
        // are equal.
        e[SE_REPEAT] = 0;
    }
    *block = b;
    *length = n;
    return E_OK;
}

// Each entry starts with its own size, counting that byte and the closing zero: "ID" becomes 4,
// 'I', 'D', 0. A field without a name is the single byte 1, which keeps the entries in step with
// the field numbers.
int doda_pack_names(global_state* gs, const DODA* doda, int count, uint8_t** block, uint32_t* length) {
    *block = nullptr;
    *length = 0;
    uint32_t n = 0;
    bool any = false;
    for (int i = 0; i < count; ++i) {
        // A name longer than its length byte can count is cut to 253 characters.
        size_t len = doda[i].name ? strnlen(doda[i].name, 253) : 0;
        if (doda[i].name) any = true;
        n += doda[i].name ? static_cast<uint32_t>(len + 2) : 1u;
    }
    // With no names at all the result is a null block of length 0, still a success.
    if (!any) return E_OK;
    uint8_t* b = static_cast<uint8_t*>(sized_alloc(gs, n));
    if (!b) return set_error(E_DEF_MEMORY);
    uint32_t at = 0;
    for (int i = 0; i < count; ++i) {
        if (!doda[i].name) {
            b[at++] = 1;
            continue;
        }
        size_t len = strnlen(doda[i].name, 253);
        b[at++] = static_cast<uint8_t>(len + 2);
        std::memcpy(b + at, doda[i].name, len);
        at += static_cast<uint32_t>(len);
        b[at++] = 0;
    }
    *block = b;
    *length = n;
    return E_OK;
}

// Lays out one DODA per field, an end record, then a copy of the name table. The name pointers
// refer to that copy, so they hold only while the buffer stays where it is. The needed size is
// returned in every case; a buffer that is too small is only zeroed.
uint32_t doda_unpack(const uint8_t* schema, uint32_t schema_length, const uint8_t* names, uint32_t names_length,
                     uint8_t* buffer, uint32_t buffer_length) {
    schema_view v = schema_view_of(schema, schema_length);
    const uint32_t records = (v.fields + 1) * uint32_t(sizeof(DODA));
    const uint32_t need = records + names_length;
    if (buffer && buffer_length) std::memset(buffer, 0, buffer_length);
    if (!buffer || buffer_length < need) return need;
    uint8_t* name_copy = buffer + records;
    if (names_length) std::memcpy(name_copy, names, names_length);
    uint32_t position = 0, name_at = 0;
    for (uint32_t f = 0; f < v.fields; ++f) {
        schema_field sf{};
        schema_field_at(&v, f, &sf);
        DODA d{};
        // The f-th name entry, if the table holds one and it has a name.
        if (name_at < names_length) {
            uint8_t n = name_copy[name_at];
            // A name is used only if its entry lies inside the table and ends in a zero byte;
            // otherwise the pointer stays null.
            if (n >= 2 && name_at + n <= names_length && name_copy[name_at + n - 1] == 0)
                d.name = reinterpret_cast<char*>(name_copy + name_at + 1);
            // A zero size byte still advances by one, so the walk moves on.
            name_at += n ? n : 1u;
        }
        // Padding comes before the field: after a 1-byte field at 0, a 4-byte field with mask 3
        // gets 3 bytes of padding and position 4, and the next field is considered from 8.
        position += schema_align(position, sf.type, v.alignment);
        d.position = position;
        d.type = sf.type;
        d.length = static_cast<int16_t>(sf.length);
        // Copied bytewise, so the caller's buffer need not be aligned for DODA.
        std::memcpy(buffer + f * sizeof(DODA), &d, sizeof d);
        position += sf.length;
    }
    DODA last{};
    last.last_mark = -1;
    std::memcpy(buffer + v.fields * sizeof(DODA), &last, sizeof last);
    return need;
}

// ---- PUTDODA, GETDODA --------------------------------------------------------------------

namespace {

int store_block(global_state* gs, file_control_block* data, int number, const uint8_t* block, uint32_t length) {
    defblk_store_request r{block, length, length, static_cast<int16_t>(number), DEF_CLASS_DATA};
    return defblock_put(gs, data, &r);
}

// Reads definition block `number` into a sized block (null with length 0
// when it is empty). 0, or the error of the read.
int read_block(global_state* gs, file_control_block* data, int number, uint8_t** block, uint32_t* length) {
    *block = nullptr;
    *length = 0;
    uint8_t* b = static_cast<uint8_t*>(sized_alloc(gs, DEF_BLOCK_MAX + 1));
    if (!b) return E_DEF_MEMORY;
    defblk_request r{b, DEF_BLOCK_MAX + 1, static_cast<int16_t>(number), DEF_CLASS_DATA, 0};
    int rc = defblock_get(gs, data, &r);
    if (rc) {
        sized_free(gs, b);
        return rc;
    }
    *block = b;
    *length = r.length;
    return E_OK;
}

}  // namespace

extern "C" int16_t PUTDODA(int16_t datno, const DODA* doda, int16_t field_count) {
    global_state* gs = state_current();
    if (!gs) return E_NOT_INITIALIZED;
    file_control_block* data = nullptr;
    int rc = fcb_lookup(datno, &data);
    if (rc) return static_cast<int16_t>(rc);
    if (data->hdr.file_type == FILE_TYPE_INDEX) return static_cast<int16_t>(set_error(E_WRONG_FILE_TYPE));
    if (!doda && field_count > 0) return static_cast<int16_t>(set_error(E_NULL_BUFFER));
    uint8_t* block = nullptr;
    uint32_t length = 0;
    rc = doda_pack(gs, doda, field_count, &block, &length);
    if (!rc) rc = store_block(gs, data, DEF_BLOCK_SCHEMA, block, length);
    // The pointer is cleared here because block is reused for the names and freed again at the
    // end, even when packing the names is skipped after an error.
    sized_free_clear(gs, &block);
    if (!rc) rc = doda_pack_names(gs, doda, field_count, &block, &length);
    if (!rc) rc = store_block(gs, data, DEF_BLOCK_NAMES, block, length);
    sized_free(gs, block);
    return static_cast<int16_t>(set_error(rc));
}

// Mode 1 returns the schema block, 2 the names, 3 both in that order, 4 the DODA array; bit 0x0100
// is ignored. The result is the size needed, even when the buffer is missing or too small, and 0
// on failure.
extern "C" int32_t GETDODA(int16_t datno, int32_t buffer_length, void* buffer, int16_t mode) {
    global_state* gs = state_current();
    if (!gs) return 0;
    file_control_block* data = nullptr;
    if (fcb_lookup(datno, &data)) return 0;
    mode = static_cast<int16_t>(mode & ~0x0100);
    if (mode < 1 || mode > 4) {
        set_error(E_BAD_MODE);
        return 0;
    }
    const uint32_t room = buffer && buffer_length > 0 ? uint32_t(buffer_length) : 0;
    uint8_t *schema = nullptr, *names = nullptr;
    uint32_t schema_length = 0, names_length = 0;
    int rc = E_OK;
    if (mode != 2) rc = read_block(gs, data, DEF_BLOCK_SCHEMA, &schema, &schema_length);
    if (!rc && mode != 1) {
        rc = read_block(gs, data, DEF_BLOCK_NAMES, &names, &names_length);
        // Without names the name table is empty, which the store keeps as
        // an absent block.
        if (rc == E_DEF_EMPTY && mode != 2) rc = E_OK;
    }
    uint32_t result = 0;
    if (!rc) {
        if (mode == 4) {
            result = doda_unpack(schema, schema_length, names, names_length, static_cast<uint8_t*>(buffer), room);
        } else {
            result = schema_length + names_length;
            // A raw result is copied whole or not at all.
            if (room >= result) {
                uint8_t* out = static_cast<uint8_t*>(buffer);
                if (schema_length) std::memcpy(out, schema, schema_length);
                if (names_length) std::memcpy(out + schema_length, names, names_length);
            }
        }
        set_error(0);
    } else {
        set_error(rc);
    }
    sized_free(gs, schema);
    sized_free(gs, names);
    return static_cast<int32_t>(result);
}

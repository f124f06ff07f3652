// doda.h: field descriptions of data files: the packed description kept as
// definition block 1 (and in the data file's control block as
// schema_block), the field-name table kept as block 2, PUTDODA and GETDODA
// (lxdsqarn.h), and the walks over a packed description that key assembly
// uses.
//
// Block 1, the packed description, little-endian:
//   off size
//    0   1   format byte (2)
//    1   1   field alignment (1)
//    2   1   field delimiter (0)
//    3   1   pad byte (0x20)
//    4   4   content length: 16 + 4 x entries
//    8   4   number of fields
//   12   4   number of entries
//   16       entries, 4 bytes each:
//              0  2  field length
//              2  1  field type (0 is stored as 146)
//              3  1  repeat count: the entry stands for 1 + repeat fields
// Block 2, the names: per field one byte n = name length + 2, the name and
// its NUL; a field without a name is the single byte 1; empty when no
// field has a name.
//
// A packed description read from a file is untrusted: every walk here is
// bounded by the block's length, and entries or fields the length does not
// cover do not exist. Callers: the ISAM layer.
#pragma once
#include "engine/core/lxdsqarn.h"
#include "engine/core/state.h"

#include <cstdint>

enum : uint32_t {
    SB_FORMAT = 0,
    SB_ALIGNMENT = 1,
    SB_DELIMITER = 2,
    SB_PAD = 3,
    SB_CONTENT_LENGTH = 4,
    SB_FIELD_COUNT = 8,
    SB_ENTRY_COUNT = 12,
    SB_HEADER_SIZE = 16,
    SB_ENTRY_SIZE = 4,
    SE_LENGTH = 0,
    SE_TYPE = 2,
    SE_REPEAT = 3,
};
inline constexpr uint8_t SCHEMA_NO_DESCRIPTION_DELIMITER = 0;
inline constexpr uint8_t SCHEMA_NO_DESCRIPTION_PAD = 0x20;
// Field types with a stored length of their own (variable-length fields).
inline constexpr uint8_t FT_DELIMITED = 146;  // ends at the delimiter byte
inline constexpr uint8_t FT_LENGTH8 = 154;    // one length byte, then the data
inline constexpr uint8_t FT_LENGTH16 = 162;   // two-byte length, then the data
inline constexpr uint8_t FT_LENGTH32 = 170;   // four-byte length, then the data

// A field of a packed description.
struct schema_field {
    uint8_t type;
    uint16_t length;
};

// A packed description seen through its bounds. `entries` and `fields` are
// what the block claims, cut to what its length holds.
struct schema_view {
    const uint8_t* block;   // null = the file has no field description
    uint32_t entries;
    uint32_t fields;
    uint8_t alignment;
};
// The view of `block` (length bytes; null = none).
schema_view schema_view_of(const uint8_t* block, uint32_t length);
// The view of a data file's schema_block.
schema_view schema_of(const file_control_block* data);
// Field `f` (0-based) of the view: true with *out set, false when there is
// no such field.
bool schema_field_at(const schema_view* v, uint32_t f, schema_field* out);
// The delimiter and pad byte of a data file (0 and 0x20 without a description).
uint8_t schema_delimiter(const file_control_block* data);
uint8_t schema_pad(const file_control_block* data);
// Padding that puts a field of `type` at its alignment from position p.
uint32_t schema_align(uint32_t p, uint8_t type, uint8_t alignment);
// Default length of a field type (0 for types without one).
uint16_t schema_default_length(uint8_t type);

// Packed block 1 for `count` records of `doda`, in a sized block the caller
// frees; *length gets its size. Returns 0, E_DODA_STRING_LENGTH (a type
// 109..145 with length 0) or E_DEF_MEMORY (no memory).
int doda_pack(global_state* gs, const DODA* doda, int count, uint8_t** block, uint32_t* length);
// Block 2 for the same records; *block null and *length 0 when no field has a
// name. Returns 0 or E_DEF_MEMORY.
int doda_pack_names(global_state* gs, const DODA* doda, int count, uint8_t** block, uint32_t* length);
// GETDODA mode 4 from the two blocks: the size needed (native DODA records
// for every field and a closing record, then block 2); the records and the
// names are written into `buffer` (zeroed over buffer_length first) when it
// is large enough.
uint32_t doda_unpack(const uint8_t* schema, uint32_t schema_length, const uint8_t* names, uint32_t names_length,
                     uint8_t* buffer, uint32_t buffer_length);

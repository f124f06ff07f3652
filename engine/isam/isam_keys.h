// isam_keys.h: key assembly: cutting the segments of an index's key out of
// a data record, transforming them so that byte order is value order, the
// position suffix of duplicate indexes, null keys, the schema test and the
// reverse transformation. The exported calls (FRMKEY, TFRMKEY, QNTSEG,
// QNCDELM, _ND_DIG, SETVARBYTS, _QNLFSEGGET, _QNLFSEGPUT) are in lxdsqarn.h.
//
// Segment mode word: the low part (mode & 0x010F) chooses extraction and
// transformation; three flags add steps, applied after it in this order:
//   0x0040 end-first   trailing pad or NUL bytes moved to the front, then
//                      the segment reversed
//   0x0020 alternate   each byte b becomes the low byte of entry b of the
//                      index's alternate collating table (if it has one)
//   0x0010 descending  every byte inverted
// Low parts: 0/7 bytes as they are; 1 and 3 (serial number) little-endian
// unsigned; 2 upper-cased text; 4/5 variable field by ordinal (5 upper-
// cased); 6 signed packed decimal; 8 signed little-endian integer; 9 IEEE
// float or double; 10 ten-byte decimal floating point; 12-15 field number
// of the field description, transformed by the field's type (13 and 15
// upper-case text). 11 and every low part above 15 are refused
// (E_BAD_SEGMENT_MODE).
//
// Ten-byte decimal floating point (mode 10): byte 0 sign (0 positive), byte
// 1 exponent, bytes 2-9 sixteen digits, digit i in the low nibble of byte
// 2 + i/2 for even i, digit 15 most significant. Its key is normalised and
// orders every positive value and zero correctly, and puts every negative
// value before them; among negative values a larger magnitude sorts higher
// (index files rely on this encoding). A mode-10 segment of another length
// than 10 is left unchanged.
//
// Nothing here allocates. Callers: the ISAM layer.
#pragma once
#include "engine/core/state.h"

#include <cstdint>

enum : int {
    SEG_MODE_MASK = 0x010F,
    SEG_DESCENDING = 0x0010,
    SEG_ALTERNATE = 0x0020,
    SEG_END_FIRST = 0x0040,
    SEG_RAW = 0,
    SEG_UNSIGNED = 1,
    SEG_UPPER = 2,
    SEG_SERIAL = 3,
    SEG_VAR_FIELD = 4,
    SEG_VAR_FIELD_UPPER = 5,
    SEG_PACKED = 6,
    SEG_RAW_7 = 7,
    SEG_SIGNED = 8,
    SEG_FLOAT = 9,
    SEG_DECIMAL_FLOAT = 10,
    SEG_SCHEMA_FIRST = 12,
    SEG_SCHEMA_LAST = 15,
    DECIMAL_FLOAT_LENGTH = 10,
    KEY_SUFFIX_LENGTH = 4,
};

// Transforms one segment of `length` bytes in place (QNTSEG without the error
// word). `field_block` is a packed field description of `field_block_length`
// bytes, or null. Returns 0, E_NO_SCHEMA, E_SEGMENT_SCHEMA or
// E_BAD_SEGMENT_MODE.
int key_transform_segment(int offset, int mode, int length, uint8_t* segment, const uint8_t* alt_table,
                          const uint8_t* field_block, uint32_t field_block_length);
// Turns one transformed segment back into record form (for batches).
// Alternate collating and upper-casing are left as they are; mode 10 comes
// back un-normalised but equal in value. Returns 0, E_NO_SCHEMA,
// E_SEGMENT_SCHEMA or E_BAD_SEGMENT_MODE.
int key_reverse_segment(int offset, int mode, int length, uint8_t* segment, const uint8_t* field_block,
                        uint32_t field_block_length);

// Builds the key of index `keyno` from `record` (record_length valid bytes)
// into `key` (key_length bytes), with `position` as the suffix of a duplicate
// index. *length gets the key length without the suffix, 0 for a null key.
// Returns 0, or the error with *failed_file the file it concerns:
// E_NULL_TARGET, E_KEY_DATA_SHORT, E_BAD_SEGMENT_MODE, E_NO_SCHEMA,
// E_SEGMENT_SCHEMA, or the data file lookup's error. The record's last byte
// is restored before returning.
int key_build(global_state* gs, int keyno, uint8_t* record, uint8_t* key, uint32_t position,
              uint32_t record_length, int* length, int* failed_file);
// Transforms a target in record form in place, appending four zero bytes in a
// duplicate index. Returns 0 or E_NULL_TARGET, E_NO_SCHEMA, E_SEGMENT_SCHEMA,
// E_BAD_SEGMENT_MODE.
int key_transform_target(global_state* gs, int keyno, uint8_t* target);
// The same without the suffix: a duplicate index's last four bytes are left
// as they are.
int key_transform_segments(global_state* gs, int keyno, uint8_t* target);

// Turns a key of index `keyno` (key_length bytes, in key form) back into
// record form in place, segment by segment; a duplicate index's position
// suffix is left as it is. Returns 0 or E_NULL_TARGET (no such index, or
// its data file is gone), E_SEGMENT_LENGTH, E_NO_SCHEMA, E_SEGMENT_SCHEMA,
// E_BAD_SEGMENT_MODE (a segment that cannot be turned back).
int key_reverse(global_state* gs, int keyno, uint8_t* key);

// Whether field `field` with a segment of `length` bytes may lie beyond the
// fixed part of data file `data`: 1, 0, or a negated error the caller turns
// back: -E_NO_SCHEMA (-199) or -E_SEGMENT_SCHEMA (-433).
int key_schema_test(const file_control_block* data, int field, int length);

// The segment-length total of index `keyno`'s row (its key length without
// the suffix).
int key_segment_total(const global_state* gs, int keyno);

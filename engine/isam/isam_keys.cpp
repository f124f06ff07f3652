// isam_keys.cpp: key assembly. The transformations work in place in the
// caller's key buffer and allocate nothing. Fields are found with bounded
// memory searches; a variable field without a delimiter ends in front of
// the record's last valid byte, as if that byte were the delimiter, and the
// caller's record is never written.
#include "engine/isam/isam_keys.h"

#include "engine/core/errors.h"
#include "engine/core/files.h"
#include "engine/core/le.h"
#include "engine/core/memory.h"
#include "engine/core/resources.h"
#include "engine/isam/doda.h"
#include "engine/isam/isam_state.h"
#include "engine/isam/isam_tables.h"

#include <algorithm>
#include <cstring>

namespace {

// Modes by field type / 8 (types above 170 count as 146, so as 0).
const uint8_t type_modes[] = {0, 0, 0, 0, 8, 1, 8, 1, 8, 1, 1, 9, 9, 10, 9, 1};

uint8_t effective_type(uint8_t type) { return type > FT_LENGTH32 ? FT_DELIMITED : type; }

// Types of 128 and up fall past the table and get 0, so text types have no mode of their own.
// Modes 13 and 15 then add upper-casing, while a numeric type keeps its mode: type 40 gives entry
// 5, mode 1, even under mode 13.
int mode_of_type(uint8_t type, int low) {
    unsigned i = effective_type(type) / 8u;
    int m = i < sizeof type_modes ? type_modes[i] : 0;
    if (m == 0 && (low == 13 || low == 15)) m = SEG_UPPER;
    return m;
}

void reverse_bytes(uint8_t* p, int n) { std::reverse(p, p + n); }

// Changes ASCII letters alone, whatever the locale, so accented letters and other bytes above 127
// keep their values.
void upper_case(uint8_t* p, int n) {
    for (int i = 0; i < n; ++i)
        if (p[i] >= 'a' && p[i] <= 'z') p[i] = static_cast<uint8_t>(p[i] - 'a' + 'A');
}

// Complementing every byte turns ascending unsigned byte order into descending order. Doing it
// twice restores the input, which the reverse transformation relies on.
void invert(uint8_t* p, int n) {
    for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(~p[i]);
}

// Digit 0 is the low half of byte 0 and digit 1 its high half, so in the bytes 21 43 (hex) index 3
// yields 4. There is no upper bound here; the caller must keep i within its digits.
int digit(const uint8_t* digits, int i) { return i & 1 ? digits[i / 2] >> 4 : digits[i / 2] & 0x0F; }

// Ten-byte decimal floating point into key form: normalised so that the
// most significant digit is not zero, sign byte 1 for positive values,
// exponent with its top bit flipped, digits most significant first.
void decimal_float_forward(uint8_t* s) {
    // Byte 0 is the sign, byte 1 the exponent, and bytes 2 to 9 hold sixteen digits with the least
    // significant first, so d[15] is the leading digit.
    int d[16];
    for (int i = 0; i < 16; ++i) d[i] = digit(s + 2, i);
    int zeros = 0;
    while (zeros < 16 && d[15 - zeros] == 0) ++zeros;
    // Runs downward because each digit is taken from a lower place that must not be overwritten
    // yet. With two leading zeros d[15] takes d[13], and d[1] and d[0] become 0.
    for (int i = 15; i >= 0; --i) d[i] = i - zeros >= 0 ? d[i - zeros] : 0;
    // Each place the digits moved up multiplied them by ten, so the exponent drops by the same
    // count to keep the value.
    s[1] = static_cast<uint8_t>(s[1] - zeros);
    s[0] = s[0] == 0 ? 1 : 0;
    s[1] ^= 0x80;
    // Packs two digits to a byte with the leading pair first: s[2] gets d[15] and d[14], s[9] gets
    // d[1] and d[0].
    for (int j = 0; j < 8; ++j) s[2 + j] = static_cast<uint8_t>(d[15 - 2 * j] << 4 | d[14 - 2 * j]);
}

// The key form back into a ten-byte decimal float of the same value.
void decimal_float_reverse(uint8_t* s) {
    // The normalising shift is not undone, so the digits and exponent may differ from the ones
    // first stored although the value is equal.
    s[0] = s[0] ? 0 : 1;
    s[1] ^= 0x80;
    reverse_bytes(s + 2, 8);
}

// The field type a schema segment (modes 12-15) refers to.
int schema_segment_type(int offset, const uint8_t* fb, uint32_t fb_length, uint8_t* type) {
    // For these modes the segment's offset is a field number in the description, not a byte
    // position.
    schema_view v = schema_view_of(fb, fb_length);
    if (!v.block) return E_NO_SCHEMA;
    schema_field f{};
    if (offset < 0 || !schema_field_at(&v, uint32_t(offset), &f)) return E_SEGMENT_SCHEMA;
    *type = f.type;
    return E_OK;
}

// The low part a segment is transformed by: its own, or for modes 12-15
// the one its field's type selects. 0, 199 or 433.
int effective_mode(int offset, int mode, const uint8_t* fb, uint32_t fb_length, int* low) {
    *low = mode & SEG_MODE_MASK;
    // Other modes return before the description is looked at, so they work with a null field
    // block.
    if (*low < SEG_SCHEMA_FIRST || *low > SEG_SCHEMA_LAST) return E_OK;
    uint8_t type = 0;
    int rc = schema_segment_type(offset, fb, fb_length, &type);
    if (rc) return rc;
    *low = mode_of_type(type, *low);
    return E_OK;
}

uint8_t pad_of(const uint8_t* fb, uint32_t fb_length) {
    return fb && fb_length >= SB_HEADER_SIZE ? fb[SB_PAD] : SCHEMA_NO_DESCRIPTION_PAD;
}

// Bytes from `pos` up to and including the delimiter, the byte at `last`
// counting as one.
uint32_t delimited_span(const uint8_t* record, uint32_t pos, uint32_t last, uint8_t delimiter) {
    // At the last valid byte the field is empty: that byte stands for its delimiter. Callers
    // subtract 1 from the result to get the data length. From pos 10 with last 19, a delimiter at
    // 14 gives 5, and no delimiter gives 10.
    if (pos >= last) return 1;
    const void* hit = std::memchr(record + pos, delimiter, last - pos);
    uint32_t end = hit ? uint32_t(static_cast<const uint8_t*>(hit) - record) : last;
    return end - pos + 1;
}

// Copies at most `want` bytes of `n` available into the segment and pads
// the rest.
void copy_padded(uint8_t* out, int length, const uint8_t* from, uint32_t n, uint8_t pad) {
    // Longer data is cut to the segment and a null source fills it with pad bytes. The length must
    // not be negative, since it is converted to unsigned; key_build makes sure of that through
    // row_fits.
    uint32_t take = std::min<uint32_t>(n, uint32_t(length));
    if (take && from) std::memcpy(out, from, take);
    else take = 0;
    if (take < uint32_t(length)) std::memset(out + take, pad, uint32_t(length) - take);
}

// What the extraction helpers share during one key_build call; they read it and do not change it.
// Because last is valid - 1, an empty record must be turned away before this is filled.
struct build_context {
    uint8_t* record;
    uint32_t valid;   // valid bytes of the record (> 0)
    uint32_t last;    // index of the last valid byte
    uint8_t delimiter;
    uint8_t pad;
    const file_control_block* data;
};

// Modes 4 and 5: variable field number `field`, counted from the end of the
// fixed part.
int extract_variable_field(const build_context* c, int field, uint8_t* out, int length) {
    // With a fixed part of 20 bytes followed by AB|CDE| (27 valid bytes, delimiter |), field 1
    // skips 3 bytes to position 23. Its span there is 4, so 3 data bytes are copied and the rest
    // of the segment is padded.
    uint32_t pos = c->data->hdr.record_length;
    for (int i = 0; i < field; ++i) {
        if (pos >= c->valid) return E_KEY_DATA_SHORT;
        pos += delimited_span(c->record, pos, c->last, c->delimiter);
    }
    // Skipping the record's last field leaves pos one past the last byte. The test in the loop
    // covers the fields being skipped, this one the field wanted.
    if (pos > c->last) return E_KEY_DATA_SHORT;
    uint32_t n = delimited_span(c->record, pos, c->last, c->delimiter) - 1;
    copy_padded(out, length, c->record + pos, n, c->pad);
    return E_OK;
}

// Length-prefixed field at pos: w prefix bytes, then the data.
int read_prefixed(const build_context* c, uint32_t pos, int w, uint64_t* n) {
    // Added in 64 bits so that a position near the 32-bit limit cannot wrap round and pass the
    // test.
    if (uint64_t(pos) + uint64_t(w) > c->valid) return E_KEY_DATA_SHORT;
    const uint8_t* p = c->record + pos;
    *n = w == 1 ? p[0] : w == 2 ? get_u16(p) : get_u32(p);
    return E_OK;
}

// A result of 0 also serves as the answer that the type has no length prefix; extract_schema_field
// tests it that way.
int prefix_width(uint8_t type) {
    if (type >= 152 && type <= 155) return 1;
    if (type >= 160 && type <= 163) return 2;
    if (type >= 168 && type <= 171) return 4;
    return 0;
}

// Modes 12-15: field number `field` of the field description.
int extract_schema_field(const build_context* c, int mode, int field, uint8_t* out, int length) {
    // Field positions are not stored, so the fields in front of the wanted one are walked in this
    // very record, each moving pos by the space it takes there.
    schema_view v = schema_of(c->data);
    if (!v.block) return E_NO_SCHEMA;
    if (field < 0 || uint32_t(field) >= v.fields) return E_SEGMENT_SCHEMA;
    // Held in 64 bits because a length prefix read from the record can add up to 4 GB. The sum is
    // compared with the valid length before it is narrowed again.
    uint64_t pos = 0;
    uint32_t f = 0;
    schema_field target{};
    for (uint32_t e = 0; e < v.entries; ++e) {
        const uint8_t* p = v.block + SB_HEADER_SIZE + e * SB_ENTRY_SIZE;
        uint8_t type = effective_type(p[SE_TYPE]);
        uint16_t len = get_u16(p + SE_LENGTH);
        // One entry stands for 1 + repeat fields of the same kind. Entries with repeats 0, 2 and 0
        // describe field 0, fields 1 to 3, and field 4.
        uint32_t n = 1u + p[SE_REPEAT];
        for (uint32_t r = 0; r < n; ++r, ++f) {
            if (f == uint32_t(field)) {
                target.type = type;
                target.length = len;
                goto found;
            }
            if (pos >= c->valid) return E_KEY_DATA_SHORT;
            uint32_t at = static_cast<uint32_t>(pos);
            if (type == FT_DELIMITED) {
                pos += delimited_span(c->record, at, c->last, c->delimiter);
            } else if (type == FT_LENGTH8 || type == FT_LENGTH16 || type == FT_LENGTH32) {
                int w = prefix_width(type);
                uint64_t dn = 0;
                int rc = read_prefixed(c, at, w, &dn);
                if (rc) return rc;
                pos += uint64_t(w) + dn;
            } else {
                // A fixed field takes its declared length plus the gap its alignment asks for at
                // this position.
                pos += schema_align(at, type, v.alignment) + len;
            }
        }
    }
    return E_SEGMENT_SCHEMA;
found:
    // Tested before and after alignment: the first test makes the 32-bit conversion valid, the
    // second catches a gap that leads past the record.
    if (pos >= c->valid) return E_KEY_DATA_SHORT;
    pos += schema_align(static_cast<uint32_t>(pos), target.type, v.alignment);
    if (pos >= c->valid) return E_KEY_DATA_SHORT;
    uint32_t at = static_cast<uint32_t>(pos);
    uint8_t t = target.type;
    // Fixed bytes are copied for the segment's length, not the field's, and must lie wholly inside
    // the record. Types 144 and 145 depend on the mode: for a segment of 5 over AB, a delimiter
    // and xx, mode 12 copies the five bytes as they are, while mode 14 gives AB and three pad
    // bytes.
    if (t < 144 || ((t == 144 || t == 145) && (mode == 12 || mode == 13))) {
        if (uint64_t(at) + uint64_t(length) > c->valid) return E_KEY_DATA_SHORT;
        if (length) std::memcpy(out, c->record + at, uint32_t(length));
        return E_OK;
    }
    if (t >= 144 && t <= 147) {
        uint32_t n = delimited_span(c->record, at, c->last, c->delimiter) - 1;
        copy_padded(out, length, c->record + at, n, c->pad);
        return E_OK;
    }
    int w = prefix_width(t);
    if (w) {
        uint64_t n = 0;
        int rc = read_prefixed(c, at, w, &n);
        if (rc) return rc;
        uint64_t from = uint64_t(at) + uint64_t(w);
        // Cannot go below zero, as read_prefixed has checked that the prefix itself fits. A prefix
        // that claims more than the record holds is cut: 40 claimed with 10 bytes left copies at
        // most 10 and pads the rest.
        uint64_t avail = c->valid - from;
        copy_padded(out, length, c->record + from, static_cast<uint32_t>(std::min(n, avail)), c->pad);
        return E_OK;
    }
    // Types whose layout key fields do not support contribute pad bytes.
    copy_padded(out, length, nullptr, 0, c->pad);
    return E_OK;
}

// The segment row of an index and its length total; false when the index
// has no usable row.
int row_count(const global_state* gs, int keyno) {
    int n = 0;
    while (n < ISAM_MAX_SEGMENTS && isam_state_of(gs)->segment_table[keyno][n].offset != -1) ++n;
    return n;
}

// The index and data file of `keyno` for key assembly: 0 or 80 / the data
// file lookup's error (*failed set).
int key_files(global_state* gs, int keyno, file_control_block** index, file_control_block** data, int* failed) {
    *failed = keyno;
    if (keyno < 0 || keyno >= gs->max_files || keyno >= ISAM_MAX_FILES) return E_NULL_TARGET;
    isam_prepare_tables(gs);
    int d = isam_state_of(gs)->isam_table[keyno].data_file_no;
    if (d < 0 || d >= gs->max_files) return E_NULL_TARGET;
    int rc = fcb_lookup(keyno, index);
    if (rc) return rc;
    rc = fcb_lookup(d, data);
    if (rc) *failed = d;
    return rc;
}

// Checks the row against the index's key buffer: the segments with the
// suffix must fit the key length.
int row_fits(const global_state* gs, int keyno, const file_control_block* index, int count) {
    int total = 0;
    for (int i = 0; i < count; ++i) {
        int len = isam_state_of(gs)->segment_table[keyno][i].length;
        if (len < 0) return E_SEGMENT_LENGTH;
        total += len;
    }
    int suffix = index->hdr.duplicates == 1 ? KEY_SUFFIX_LENGTH : 0;
    return total + suffix > index->hdr.key_length ? E_SEGMENT_LENGTH : E_OK;
}

}  // namespace

// Rewrites one extracted segment in place so that a plain unsigned byte comparison gives the
// wanted order. The steps run in a fixed order: the mode's own change, end-first, alternate table,
// and inversion last. key_reverse_segment depends on that order.
int key_transform_segment(int offset, int mode, int length, uint8_t* s, const uint8_t* alt_table,
                          const uint8_t* fb, uint32_t fb_length) {
    bool descending = mode & SEG_DESCENDING;
    int low = 0;
    int rc = effective_mode(offset, mode, fb, fb_length, &low);
    if (rc) return rc;
    if (length < 0) length = 0;
    switch (low) {
    case SEG_RAW:
    case SEG_RAW_7:
    case SEG_VAR_FIELD:
        break;
    case SEG_UNSIGNED:
    // Little-endian integers compare correctly once the high byte leads: 256, stored 00 01,
    // becomes 01 00 and sorts after 255, which becomes 00 FF.
    case SEG_SERIAL:
        reverse_bytes(s, length);
        break;
    case SEG_UPPER:
    case SEG_VAR_FIELD_UPPER:
        upper_case(s, length);
        break;
    case SEG_PACKED:
        if (length > 0) {
            // A zero high half in the first byte marks a positive number, which gets F there.
            // Otherwise the digits are complemented to nine and that half is cleared, so larger
            // negative amounts sort lower: 01 23 becomes F1 23, and D1 23 becomes 08 76.
            if ((s[0] >> 4) == 0) {
                s[0] |= 0xF0;
            } else {
                for (int i = 0; i < length; ++i) s[i] = static_cast<uint8_t>(0x99 - s[i]);
                s[0] &= 0x0F;
            }
        }
        break;
    case SEG_SIGNED:
        reverse_bytes(s, length);
        // Flipping the sign bit puts negatives below positives: as two-byte values -1 becomes 7F
        // FF and 0 becomes 80 00.
        if (length > 0) s[0] ^= 0x80;
        break;
    case SEG_FLOAT:
        reverse_bytes(s, length);
        if (length > 0) {
            // A negative number needs all its bits inverted, which is left to the final step by
            // toggling the flag; on a descending segment the two inversions cancel. As four-byte
            // floats 1.0 becomes BF 80 00 00 and -1.0 becomes 40 7F FF FF.
            if (s[0] & 0x80) descending = !descending;
            else s[0] |= 0x80;
        }
        break;
    case SEG_DECIMAL_FLOAT:
        // A segment of another length is left as it is, since the conversion reads and writes
        // exactly ten bytes.
        if (length == DECIMAL_FLOAT_LENGTH) decimal_float_forward(s);
        break;
    default:
        return E_BAD_SEGMENT_MODE;
    }
    // Trailing pad and zero bytes are moved to the front as pads, then the whole segment is
    // reversed, so the value's last character leads and the padding stays at the end. With a space
    // as pad, ABC and two spaces become CBA and two spaces.
    if (mode & SEG_END_FIRST) {
        uint8_t pad = pad_of(fb, fb_length);
        int n = 0;
        while (n < length && (s[length - 1 - n] == pad || s[length - 1 - n] == 0)) ++n;
        if (n > 0) {
            std::memmove(s + n, s, size_t(length - n));
            std::memset(s, pad, size_t(n));
        }
        reverse_bytes(s, length);
    }
    if ((mode & SEG_ALTERNATE) && alt_table)
        for (int i = 0; i < length; ++i) s[i] = alt_table[2 * s[i]];
    // Done last so that it covers padding and collated bytes too and exactly reverses the finished
    // order.
    if (descending) invert(s, length);
    return E_OK;
}

// Gives back stored values from a key segment where that is possible. Upper-casing loses the
// original letters, so those modes return the text as the key holds it.
int key_reverse_segment(int offset, int mode, int length, uint8_t* s, const uint8_t* fb, uint32_t fb_length) {
    int low = 0;
    int rc = effective_mode(offset, mode, fb, fb_length, &low);
    if (rc) return rc;
    if (length < 0) length = 0;
    // Unsupported modes are refused here, before a byte of the segment is changed.
    switch (low) {
    case SEG_RAW:
    case SEG_UPPER:
    case SEG_VAR_FIELD:
    case SEG_VAR_FIELD_UPPER:
    case SEG_UNSIGNED:
    case SEG_SERIAL:
    case SEG_SIGNED:
    case SEG_FLOAT:
    case SEG_DECIMAL_FLOAT:
        break;
    default:
        return E_BAD_SEGMENT_MODE;
    }
    // The steps of the forward transformation undone in the opposite
    // order: the inversion first, so that the sign tests of modes 8 and 9
    // see the bytes those modes wrote.
    if (mode & SEG_DESCENDING) invert(s, length);
    if (mode & SEG_END_FIRST) reverse_bytes(s, length);
    switch (low) {
    case SEG_UNSIGNED:
    case SEG_SERIAL:
        reverse_bytes(s, length);
        break;
    case SEG_SIGNED:
        if (length > 0) s[0] ^= 0x80;
        reverse_bytes(s, length);
        break;
    case SEG_FLOAT:
        if (length > 0) {
            // A set top bit marks a value that was not negative, and clearing it is enough.
            // Otherwise the whole value had been inverted: 40 7F FF FF turns back into BF 80 00
            // 00, which is -1.0.
            if (s[0] & 0x80) s[0] &= 0x7F;
            else invert(s, length);
        }
        reverse_bytes(s, length);
        break;
    case SEG_DECIMAL_FLOAT:
        if (length == DECIMAL_FLOAT_LENGTH) decimal_float_reverse(s);
        break;
    default:
        break;
    }
    return E_OK;
}

// Tells whether a schema segment may reach beyond the fixed part: 0 for no, 1 for yes. Errors come
// back negated so that they cannot be mistaken for the 1.
int key_schema_test(const file_control_block* data, int field, int length) {
    schema_view v = schema_of(data);
    if (!v.block) return -E_NO_SCHEMA;
    if (field < 0 || uint32_t(field) >= v.fields) return -E_SEGMENT_SCHEMA;
    uint64_t sum = 0;
    schema_field f{};
    for (uint32_t i = 0; i < uint32_t(field); ++i) {
        schema_field_at(&v, i, &f);
        uint8_t t = effective_type(f.type);
        // A field of varying size in front means the position differs from record to record, so
        // the answer is 1 without further sums.
        if (t == FT_DELIMITED || t == FT_LENGTH8 || t == FT_LENGTH16 || t == FT_LENGTH32) return 1;
        sum += f.length;
    }
    // With a record length of 20 and 16 bytes of fields in front, a segment of 4 gives 0 and one
    // of 5 gives 1.
    return sum + uint64_t(length < 0 ? 0 : length) > data->hdr.record_length ? 1 : 0;
}

int key_segment_total(const global_state* gs, int keyno) {
    int total = 0, n = row_count(gs, keyno);
    for (int i = 0; i < n; ++i) total += isam_state_of(gs)->segment_table[keyno][i].length;
    return total;
}

int key_build(global_state* gs, int keyno, uint8_t* record, uint8_t* key, uint32_t position, uint32_t record_length,
              int* length, int* failed_file) {
    *length = 0;
    file_control_block *index = nullptr, *data = nullptr;
    if (!key) {
        *failed_file = keyno;
        return E_NULL_TARGET;
    }
    int rc = key_files(gs, keyno, &index, &data, failed_file);
    if (rc) return rc;
    *failed_file = keyno;
    if (record_length == 0 || !record) return E_KEY_DATA_SHORT;
    const int count = row_count(gs, keyno);
    rc = row_fits(gs, keyno, index, count);
    if (rc) return rc;
    build_context c{record, record_length, record_length - 1, schema_delimiter(data), schema_pad(data), data};

    int total = 0;
    for (int i = 0; i < count; ++i) {
        const isam_segment& seg = isam_state_of(gs)->segment_table[keyno][i];
        int low = seg.mode & SEG_MODE_MASK;
        uint8_t* out = key + total;
        if (low == SEG_VAR_FIELD || low == SEG_VAR_FIELD_UPPER) {
            rc = extract_variable_field(&c, seg.offset, out, seg.length);
        } else if (low >= SEG_SCHEMA_FIRST && low <= SEG_SCHEMA_LAST) {
            rc = extract_schema_field(&c, low, seg.offset, out, seg.length);
        } else {
            if (seg.offset < 0 || uint64_t(uint16_t(seg.offset)) + uint64_t(seg.length) > record_length) {
                rc = E_KEY_DATA_SHORT;
            } else if (seg.length) {
                std::memcpy(out, record + uint16_t(seg.offset), size_t(seg.length));
            }
        }
        if (rc) {
            // Missing bytes concern the data file, like a field that is absent.
            if (rc == E_KEY_DATA_SHORT) *failed_file = data->file_number;
            return rc;
        }
        total += seg.length;
    }

    const isam_entry& e = isam_state_of(gs)->isam_table[keyno];
    if (e.null_key_flag == 1) {
        bool empty = true;
        for (int i = 0; i < total && empty; ++i) empty = key[i] == e.empty_char;
        if (empty) return E_OK;
    }
    for (int i = 0, at = 0; i < count; ++i) {
        const isam_segment& seg = isam_state_of(gs)->segment_table[keyno][i];
        rc = key_transform_segment(seg.offset, seg.mode, seg.length, key + at, index->alt_table, data->schema_block,
                                   data->schema_length);
        if (rc) return rc;
        at += seg.length;
    }
    if (index->hdr.duplicates == 1) put_be32(key + total, position);
    *length = total;
    return E_OK;
}

namespace {

// Transforms (or, `reverse`, turns back) the segments of index keyno's key
// in place: 0 or the error.
int transform_segments(global_state* gs, int keyno, uint8_t* key, bool reverse) {
    file_control_block *index = nullptr, *data = nullptr;
    int failed = keyno;
    if (!key) return E_NULL_TARGET;
    int rc = key_files(gs, keyno, &index, &data, &failed);
    if (rc) return E_NULL_TARGET;
    const int count = row_count(gs, keyno);
    rc = row_fits(gs, keyno, index, count);
    if (rc) return rc;
    int at = 0;
    for (int i = 0; i < count; ++i) {
        const isam_segment& seg = isam_state_of(gs)->segment_table[keyno][i];
        rc = reverse ? key_reverse_segment(seg.offset, seg.mode, seg.length, key + at, data->schema_block,
                                           data->schema_length)
                     : key_transform_segment(seg.offset, seg.mode, seg.length, key + at, index->alt_table,
                                             data->schema_block, data->schema_length);
        if (rc) return rc;
        at += seg.length;
    }
    return E_OK;
}

}  // namespace

int key_transform_segments(global_state* gs, int keyno, uint8_t* target) {
    return transform_segments(gs, keyno, target, false);
}

int key_transform_target(global_state* gs, int keyno, uint8_t* target) {
    int rc = key_transform_segments(gs, keyno, target);
    if (rc) return rc;
    const file_control_block* index = gs->fcb_table[keyno];
    if (index->hdr.duplicates == 1) std::memset(target + key_segment_total(gs, keyno), 0, KEY_SUFFIX_LENGTH);
    return E_OK;
}

int key_reverse(global_state* gs, int keyno, uint8_t* key) { return transform_segments(gs, keyno, key, true); }

// ---- exported calls --------------------------------------------------------------------

extern "C" int16_t FRMKEY(int16_t keyno, void* record, uint8_t* key, uint32_t position, int32_t record_length) {
    global_state* gs = state_current();
    if (!gs) return 0;
    gs->isam_error = 0;
    int length = 0, failed = keyno;
    // A negative length becomes 0, which key_build then refuses as a record that is too short.
    uint32_t valid = record_length < 0 ? 0 : uint32_t(record_length);
    int rc = key_build(gs, keyno, static_cast<uint8_t*>(record), key, position, valid, &length, &failed);
    if (rc) {
        _IERR(static_cast<int16_t>(rc), static_cast<int16_t>(failed));
        return 0;
    }
    gs->error_code = 0;
    gs->isam_error = 0;
    return static_cast<int16_t>(length);
}

// Returns the caller's own pointer, transformed in place, so the call can stand as an argument of
// a search call. Passing the same buffer twice would transform it twice.
extern "C" void* TFRMKEY(int16_t keyno, void* target) {
    global_state* gs = state_current();
    if (!gs) return nullptr;
    int rc = key_transform_target(gs, keyno, static_cast<uint8_t*>(target));
    if (rc) {
        _IERR(static_cast<int16_t>(rc), keyno);
        return nullptr;
    }
    gs->error_code = 0;
    gs->isam_error = 0;
    return target;
}

extern "C" int16_t QNTSEG(int16_t offset, int16_t mode, int16_t length, uint8_t* segment, const uint8_t* alt_table,
                          const uint8_t* field_block) {
    // A caller's field block is as long as its header says.
    uint32_t fb_length = field_block ? get_u32(field_block + SB_CONTENT_LENGTH) : 0;
    int rc = segment ? key_transform_segment(offset, mode, length, segment, alt_table, field_block, fb_length)
                     : E_NULL_BUFFER;
    return static_cast<int16_t>(set_error(rc));
}

// The count includes the delimiter: AB|C searched for | gives 3. Since a hit is at least 1, 0 is
// free to mean that none was found or the arguments were unusable.
extern "C" int32_t QNCDELM(const void* pointer, int16_t delimiter, int32_t max_length) {
    if (!pointer || max_length <= 0) return 0;
    const void* hit = std::memchr(pointer, static_cast<uint8_t>(delimiter), size_t(max_length));
    if (!hit) return 0;
    return static_cast<int32_t>(static_cast<const uint8_t*>(hit) - static_cast<const uint8_t*>(pointer) + 1);
}

extern "C" int16_t _ND_DIG(const uint8_t* pointer, int16_t index) {
    if (!pointer || index < 0) return 0;
    return static_cast<int16_t>(digit(pointer, index));
}

extern "C" int32_t _QNLFSEGGET(int16_t keyno, int16_t segno) {
    global_state* gs = state_current();
    if (gs && keyno >= 0 && keyno < ISAM_MAX_FILES && segno > 0 && segno < ISAM_MAX_SEGMENTS)
        isam_state_of(gs)->segment_table[keyno][segno].offset = -1;
    return 0;
}

extern "C" int16_t _QNLFSEGPUT(int16_t keyno, int16_t segno, int16_t a, int16_t b, int16_t c) {
    global_state* gs = state_current();
    if (!gs || keyno < 0 || keyno >= ISAM_MAX_FILES) return c;
    isam_prepare_tables(gs);
    if (segno >= 0) {
        if (segno < ISAM_MAX_SEGMENTS) isam_state_of(gs)->segment_table[keyno][segno] = isam_segment{a, b, c};
    } else {
        isam_entry& e = isam_state_of(gs)->isam_table[keyno];
        e.null_key_flag = a;
        e.empty_char = static_cast<uint8_t>(b);
        e.data_file_no = c;
    }
    return c;
}

// For an index the pad byte goes into the file header and bytes[1] is not read. For other files
// both the pad and the delimiter go into the field description, so two bytes are needed.
extern "C" int16_t SETVARBYTS(int16_t file_no, const uint8_t* bytes) {
    global_state* gs = state_current();
    if (!gs) return E_NOT_INITIALIZED;
    file_control_block* f = nullptr;
    int rc = fcb_lookup(file_no, &f);
    if (rc) return static_cast<int16_t>(rc);
    if (!bytes) return static_cast<int16_t>(set_error(E_NULL_BUFFER));
    if (f->hdr.file_type == FILE_TYPE_INDEX) {
        // The header field is changed after both checks have passed, so a file that refuses the
        // write keeps its old pad byte in memory.
        rc = files_write_check(f);
        if (!rc) rc = files_first_change(f);
        if (!rc) {
            f->hdr.pad_byte = bytes[0];
            rc = files_write_header(f);
        }
        return static_cast<int16_t>(set_error(rc));
    }
    uint8_t header[SB_HEADER_SIZE] = {};
    const uint8_t* block = header;
    uint32_t length = SB_HEADER_SIZE;
    uint8_t* copy = nullptr;
    if (f->schema_block && f->schema_length >= SB_HEADER_SIZE) {
        // The edit is made in a copy, so the description in use is not altered here if storing the
        // new one fails.
        copy = static_cast<uint8_t*>(sized_alloc(gs, f->schema_length));
        if (!copy) return static_cast<int16_t>(set_error(E_DEF_MEMORY));
        std::memcpy(copy, f->schema_block, f->schema_length);
        block = copy;
        length = f->schema_length;
    } else {
        // Without a description, a bare header with no fields is stored just to carry the two
        // bytes; its content length is therefore the header size.
        header[SB_FORMAT] = gs->platform_bytes[0];
        header[SB_ALIGNMENT] = gs->platform_bytes[1];
        put_u32(header + SB_CONTENT_LENGTH, SB_HEADER_SIZE);
    }
    uint8_t* w = copy ? copy : header;
    w[SB_PAD] = bytes[0];
    w[SB_DELIMITER] = bytes[1];
    defblk_store_request r{block, length, length, DEF_BLOCK_SCHEMA, DEF_CLASS_DATA};
    rc = defblock_put(gs, f, &r);
    // The request points into the copy, so it can be released only after defblock_put has
    // returned.
    sized_free(gs, copy);
    return static_cast<int16_t>(set_error(rc));
}

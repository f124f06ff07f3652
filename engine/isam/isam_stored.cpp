// isam_stored.cpp: the stored ISAM description: encoding, a bounded parse
// of the stored bytes, decoding into the native records, reading and
// storing definition block 0.
#include "engine/isam/isam_stored.h"

#include "engine/core/le.h"
#include "engine/core/memory.h"
#include "engine/core/resources.h"
#include "engine/isam/doda.h"
#include "engine/isam/isam_state.h"

#include <algorithm>
#include <cstring>

namespace {

// Converts an ISAM description between its native records (IFIL, IKEY, KSEG) and one packed
// little-endian block, and moves that block to and from the data file. Storing measures the block
// with description_size, fills it with description_encode in one forward pass, and hands it to
// defblock_put. Reading fetches the bytes with description_read; description_decode then has parse
// check the counts and find the offset of each part before it builds the records. The size, the
// encoder and the parser walk the same layout, so a change to one must be made in all three.
size_t str_len(const char* s) { return s ? std::strlen(s) : 0; }

// A pointer slot records only presence. The parser tests it for nonzero, so the real address never
// reaches the file.
uint32_t slot(const void* p) { return p ? 1u : 0u; }

// Copies `s` into a field of `size` bytes, cut to size - 1 characters and
// NUL-padded.
void put_padded(uint8_t* out, const char* s, size_t size) {
    // Clearing the whole field first makes a null string all zeros and guarantees a final NUL.
    // With size 8, "abcdefghij" is stored as "abcdefg" and one zero byte.
    std::memset(out, 0, size);
    if (s) std::memcpy(out, s, std::min(std::strlen(s), size - 1));
}

// ---- the stored block, parsed ----
struct parsed_index {
    int16_t f[6];          // key_length .. segment_count
    bool has_name, has_file, has_alt, has_pad;
    uint32_t name_at, file_at, alt_at, pad_at;
    uint32_t first_segment;  // ordinal among all segments
};
// Holds offsets into the block, not copies, so it means something only next to the bytes it was
// parsed from. Offset 0 can stand for "absent" because the IFIL record occupies it.
struct parsed_description {
    int16_t ifil[8];       // data_file_no, record_length, data_extent, data_mode, index_count,
                           // index_extent, index_mode, open_file_no
    int n;
    parsed_index idx[ISAM_MAX_KEYS];
    uint32_t segments_at, segment_total;
    uint32_t name_at, first_at, last_at;   // first/last 0 = absent
    uint32_t ext_at, stored_size;
};

// A NUL-terminated string at `at` within the block: its end + 1, or 0.
uint32_t string_end(const uint8_t* b, uint32_t length, uint32_t at) {
    // This test also keeps length - at from wrapping below zero. Returning end + 1 leaves 0 free
    // as the failure value, since a string found here ends at offset 1 or later.
    if (at >= length) return 0;
    const void* z = std::memchr(b + at, 0, length - at);
    return z ? uint32_t(static_cast<const uint8_t*>(z) - b) + 1 : 0;
}

// Walks the block front to back with the cursor `at`, checking each part against length before its
// bytes are read. `at` is 64 bits wide so that sums built from stored counts can't wrap before
// they are compared. On an error *p may be partly filled and must not be used.
int parse(const uint8_t* b, uint32_t length, bool old_form, parsed_description* p) {
    *p = parsed_description{};
    if (length < SD_IFIL_SIZE + SD_GAP_SIZE) return E_BAD_IFIL;
    const uint32_t ifil_fields[8] = {SDI_DATA_FILE_NO, SDI_RECORD_LENGTH, SDI_DATA_EXTENT, SDI_DATA_MODE,
                                     SDI_INDEX_COUNT,  SDI_INDEX_EXTENT,  SDI_INDEX_MODE,  SDI_OPEN_FILE_NO};
    for (int i = 0; i < 8; ++i) p->ifil[i] = get_i16(b + ifil_fields[i]);
    int n = p->ifil[4];
    // Checked before any record is read, because n bounds the loops over idx, which has
    // ISAM_MAX_KEYS elements.
    if (n < 0 || n > ISAM_MAX_KEYS) return E_BAD_IFIL;
    p->n = n;
    const uint32_t ks = old_form ? SD_OLD_IKEY_SIZE : SD_IKEY_SIZE;
    uint64_t at = SD_IFIL_SIZE + SD_GAP_SIZE;
    // With two indexes the records end at 36 + 2 * 32 = 100 in the current form, and at 36 + 2 *
    // 20 = 76 in the old one.
    if (at + uint64_t(ks) * n > length) return E_BAD_IFIL;
    uint32_t total = 0;
    for (int i = 0; i < n; ++i) {
        const uint8_t* k = b + at + uint64_t(ks) * i;
        parsed_index& x = p->idx[i];
        for (int j = 0; j < 6; ++j) x.f[j] = get_i16(k + 2 * j);
        // At least one segment is required of each index, and the upper limit keeps the running
        // total small enough for 32 bits.
        if (x.f[5] < 1 || x.f[5] > ISAM_MAX_SEGMENTS) return E_BAD_IFIL;
        // Segments lie in one run for all indexes, so an index finds its own by the sum of the
        // counts before it. Counts of 2, 3 and 1 give first_segment 0, 2 and 5.
        x.first_segment = total;
        total += uint32_t(x.f[5]);
        x.has_name = get_u32(k + SDK_INDEX_NAME) != 0;
        // An old record ends at byte 20, so these three slots would be read out of the next
        // record. The flags stay false from the clearing of *p.
        if (!old_form) {
            x.has_file = get_u32(k + SDK_INDEX_FILE) != 0;
            x.has_alt = get_u32(k + SDK_ALT_SEQUENCE) != 0;
            x.has_pad = get_u32(k + SDK_PAD_BYTES) != 0;
        }
    }
    at += uint64_t(ks) * n;
    p->segments_at = static_cast<uint32_t>(at);
    p->segment_total = total;
    at += uint64_t(SD_KSEG_SIZE) * total;
    if (at > length) return E_BAD_IFIL;
    p->name_at = static_cast<uint32_t>(at);
    uint32_t end = string_end(b, length, p->name_at);
    if (!end) return E_BAD_IFIL;
    at = end;
    if (at + 2 * SD_FIELD_NAME_SIZE > length) return E_BAD_IFIL;
    for (int j = 0; j < 2; ++j) {
        uint32_t f = static_cast<uint32_t>(at + j * SD_FIELD_NAME_SIZE);
        // A field filled to its last byte without a NUL is refused, since decoding later measures
        // the name with strlen.
        if (!std::memchr(b + f, 0, SD_FIELD_NAME_SIZE)) return E_BAD_IFIL;
        // Presence comes from the first byte of the field and not from the IFIL slot, so an empty
        // name that was stored comes back as a null pointer.
        if (b[f]) (j ? p->last_at : p->first_at) = f;
    }
    at += 2 * SD_FIELD_NAME_SIZE;
    for (int i = 0; i < n; ++i) {
        parsed_index& x = p->idx[i];
        // The order name, file, alternate table, pad bytes must match the encoder's, as nothing in
        // the block marks where one part ends and the next begins.
        if (x.has_name) {
            x.name_at = static_cast<uint32_t>(at);
            if (!(end = string_end(b, length, x.name_at))) return E_BAD_IFIL;
            at = end;
        }
        if (x.has_file) {
            x.file_at = static_cast<uint32_t>(at);
            if (!(end = string_end(b, length, x.file_at))) return E_BAD_IFIL;
            at = end;
        }
        if (x.has_alt) {
            x.alt_at = static_cast<uint32_t>(at);
            // The table's end is not tested here; the check at the foot of the loop covers it and
            // the pad bytes before the next index is looked at.
            at += SD_ALT_SIZE;
        }
        if (x.has_pad) {
            x.pad_at = static_cast<uint32_t>(at);
            at += SD_PAD_SIZE;
        }
        if (at > length) return E_BAD_IFIL;
    }
    p->stored_size = static_cast<uint32_t>(at);
    p->ext_at = static_cast<uint32_t>(at);
    // Bytes after the extensions are accepted, so length may exceed what the description needs.
    if (at + 2 * SD_EXTENSION_SIZE > length) return E_BAD_IFIL;
    return E_OK;
}

// Integer division drops the remainder: round_up(33, 8) is 40 / 8 * 8 = 40, and round_up(32, 8)
// stays 32.
size_t round_up(size_t v, size_t a) { return (v + a - 1) / a * a; }

}  // namespace

// Must match description_encode to the byte, since description_store allocates just this much. A
// file name "cust" without indexes takes 36 + 5 + 128 + 16 = 185 bytes; one index with two
// segments and no optional parts adds 32 + 12, giving 229.
uint32_t description_size(const IFIL* ifil) {
    uint32_t n = SD_IFIL_SIZE + SD_GAP_SIZE + uint32_t(str_len(ifil->file_name)) + 1 + 2 * SD_FIELD_NAME_SIZE +
                 2 * SD_EXTENSION_SIZE;
    for (int i = 0; i < ifil->index_count; ++i) {
        const IKEY& k = ifil->indexes[i];
        n += SD_IKEY_SIZE + SD_KSEG_SIZE * uint32_t(k.segment_count);
        // The test is on the pointer, not the length: an empty name still takes one byte for its
        // NUL, while a null one takes none.
        if (k.index_name) n += uint32_t(str_len(k.index_name)) + 1;
        if (k.index_file) n += uint32_t(str_len(k.index_file)) + 1;
        if (k.alt_sequence) n += SD_ALT_SIZE;
        if (k.pad_bytes) n += SD_PAD_SIZE;
    }
    return n;
}

// Checks nothing and has no way to report an error: `out` must hold description_size(ifil) bytes,
// and the counts and pointers must already agree.
void description_encode(const IFIL* ifil, const char* data_ext, const char* index_ext, uint8_t* out) {
    // The puts below cover all 32 bytes of the IFIL record, so it is the gap behind it that relies
    // on this clearing.
    std::memset(out, 0, SD_IFIL_SIZE + SD_GAP_SIZE);
    put_u32(out + SDI_FILE_NAME, slot(ifil->file_name));
    put_i16(out + SDI_DATA_FILE_NO, ifil->data_file_no);
    put_i16(out + SDI_RECORD_LENGTH, ifil->record_length);
    put_i16(out + SDI_DATA_EXTENT, ifil->data_extent);
    put_i16(out + SDI_DATA_MODE, ifil->data_mode);
    put_i16(out + SDI_INDEX_COUNT, ifil->index_count);
    put_i16(out + SDI_INDEX_EXTENT, ifil->index_extent);
    put_i16(out + SDI_INDEX_MODE, ifil->index_mode);
    put_u32(out + SDI_INDEXES, slot(ifil->indexes));
    put_u32(out + SDI_FIRST_FIELD, slot(ifil->first_field));
    put_u32(out + SDI_LAST_FIELD, slot(ifil->last_field));
    put_i16(out + SDI_OPEN_FILE_NO, ifil->open_file_no);
    uint8_t* at = out + SD_IFIL_SIZE + SD_GAP_SIZE;
    for (int i = 0; i < ifil->index_count; ++i, at += SD_IKEY_SIZE) {
        const IKEY& k = ifil->indexes[i];
        put_i16(at + SDK_KEY_LENGTH, k.key_length);
        put_i16(at + SDK_KEY_TYPE, k.key_type);
        put_i16(at + SDK_DUPLICATES, k.duplicates);
        put_i16(at + SDK_NULL_KEY, k.null_key);
        put_i16(at + SDK_EMPTY_CHAR, k.empty_char);
        put_i16(at + SDK_SEGMENT_COUNT, k.segment_count);
        put_u32(at + SDK_SEGMENTS, slot(k.segments));
        put_u32(at + SDK_INDEX_NAME, slot(k.index_name));
        put_u32(at + SDK_INDEX_FILE, slot(k.index_file));
        put_u32(at + SDK_ALT_SEQUENCE, slot(k.alt_sequence));
        put_u32(at + SDK_PAD_BYTES, slot(k.pad_bytes));
    }
    // A second pass, because the segments start only after the last index record. `at` already
    // stands there when the first loop ends.
    for (int i = 0; i < ifil->index_count; ++i) {
        const IKEY& k = ifil->indexes[i];
        for (int j = 0; j < k.segment_count; ++j, at += SD_KSEG_SIZE) {
            put_i16(at + SDS_OFFSET, k.segments[j].offset);
            put_i16(at + SDS_LENGTH, k.segments[j].length);
            put_i16(at + SDS_MODE, k.segments[j].mode);
        }
    }
    size_t n = str_len(ifil->file_name);
    if (n) std::memcpy(at, ifil->file_name, n);
    // A null file name becomes a lone NUL, which the parser needs as it expects a file name in any
    // case.
    at[n] = 0;
    at += n + 1;
    put_padded(at, ifil->first_field, SD_FIELD_NAME_SIZE);
    at += SD_FIELD_NAME_SIZE;
    put_padded(at, ifil->last_field, SD_FIELD_NAME_SIZE);
    at += SD_FIELD_NAME_SIZE;
    for (int i = 0; i < ifil->index_count; ++i) {
        const IKEY& k = ifil->indexes[i];
        for (const char* s : {k.index_name, k.index_file}) {
            if (!s) continue;
            size_t len = std::strlen(s);
            std::memcpy(at, s, len + 1);
            at += len + 1;
        }
        if (k.alt_sequence) {
            // Written entry by entry so that the table is little-endian on any host; a plain copy
            // would carry the host's byte order.
            for (int e = 0; e < 256; ++e) put_u16(at + 2 * e, k.alt_sequence[e]);
            at += SD_ALT_SIZE;
        }
        if (k.pad_bytes) {
            std::memset(at, 0, SD_PAD_SIZE);
            // Only the first pad byte is taken from the caller's data; the other three stay zero.
            at[0] = k.pad_bytes[0];
            at += SD_PAD_SIZE;
        }
    }
    put_padded(at, data_ext, SD_EXTENSION_SIZE);
    put_padded(at + SD_EXTENSION_SIZE, index_ext, SD_EXTENSION_SIZE);
}

// Meant to be called twice: with a null `out` to learn *native_size, then with a buffer of that
// size. A buffer that is too small also returns E_OK with nothing written to it, so the caller
// must compare the sizes itself. After a parse error both sizes are 0.
int description_decode(const uint8_t* block, uint32_t length, bool old_form, uint8_t* out, uint32_t out_size,
                       uint32_t* native_size, uint32_t* stored_size, char* data_ext, char* index_ext) {
    *native_size = 0;
    *stored_size = 0;
    parsed_description p;
    int rc = parse(block, length, old_form, &p);
    if (rc) return rc;

    // Native layout: records, then 2-byte aligned tables, then strings.
    const size_t keys_at = round_up(sizeof(IFIL), alignof(IKEY));
    const size_t segs_at = keys_at + sizeof(IKEY) * size_t(p.n);
    // alt_sequence is handed out as a uint16_t pointer, so the tables need even offsets. Strings
    // may have odd lengths and therefore come last. The offsets are aligned relative to `out`,
    // which must itself be aligned for the records.
    size_t at = round_up(segs_at + sizeof(KSEG) * p.segment_total, alignof(uint16_t));
    size_t alt_at[ISAM_MAX_KEYS], pad_at[ISAM_MAX_KEYS], name_at[ISAM_MAX_KEYS], file_at[ISAM_MAX_KEYS];
    for (int i = 0; i < p.n; ++i) {
        alt_at[i] = p.idx[i].has_alt ? at : 0;
        if (p.idx[i].has_alt) at += SD_ALT_SIZE;
    }
    for (int i = 0; i < p.n; ++i) {
        pad_at[i] = p.idx[i].has_pad ? at : 0;
        if (p.idx[i].has_pad) at += SD_PAD_SIZE;
    }
    // strlen stays inside the block here because parse has already found a NUL for each string
    // that is measured.
    auto str_size = [&](uint32_t from) { return std::strlen(reinterpret_cast<const char*>(block + from)) + 1; };
    const size_t fname_at = at;
    at += str_size(p.name_at);
    const size_t first_at = p.first_at ? at : 0;
    if (p.first_at) at += str_size(p.first_at);
    const size_t last_at = p.last_at ? at : 0;
    if (p.last_at) at += str_size(p.last_at);
    for (int i = 0; i < p.n; ++i) {
        name_at[i] = p.idx[i].has_name ? at : 0;
        if (p.idx[i].has_name) at += str_size(p.idx[i].name_at);
        file_at[i] = p.idx[i].has_file ? at : 0;
        if (p.idx[i].has_file) at += str_size(p.idx[i].file_at);
    }
    *native_size = static_cast<uint32_t>(at);
    *stored_size = p.stored_size;
    // Comes before the test of `out`, so a call that only asks for the sizes fills the extensions
    // too.
    if (data_ext) put_padded(reinterpret_cast<uint8_t*>(data_ext), reinterpret_cast<const char*>(block + p.ext_at),
                             SD_EXTENSION_SIZE);
    if (index_ext)
        put_padded(reinterpret_cast<uint8_t*>(index_ext),
                   reinterpret_cast<const char*>(block + p.ext_at + SD_EXTENSION_SIZE), SD_EXTENSION_SIZE);
    if (!out || out_size < at) return E_OK;

    // Strings and tables first (the block may not overlap `out`).
    auto put_str = [&](size_t to, uint32_t from) { std::memcpy(out + to, block + from, str_size(from)); };
    put_str(fname_at, p.name_at);
    if (first_at) put_str(first_at, p.first_at);
    if (last_at) put_str(last_at, p.last_at);
    for (int i = 0; i < p.n; ++i) {
        const parsed_index& x = p.idx[i];
        if (x.has_name) put_str(name_at[i], x.name_at);
        if (x.has_file) put_str(file_at[i], x.file_at);
        if (x.has_alt)
            for (int e = 0; e < 256; ++e) {
                // Read as little-endian and stored in the host's order, the reverse of what the
                // encoder does.
                uint16_t v = get_u16(block + x.alt_at + 2 * e);
                std::memcpy(out + alt_at[i] + 2 * e, &v, 2);
            }
        if (x.has_pad) std::memcpy(out + pad_at[i], block + x.pad_at, SD_PAD_SIZE);
    }
    for (uint32_t s = 0; s < p.segment_total; ++s) {
        const uint8_t* q = block + p.segments_at + SD_KSEG_SIZE * s;
        KSEG k{get_i16(q + SDS_OFFSET), get_i16(q + SDS_LENGTH), get_i16(q + SDS_MODE)};
        std::memcpy(out + segs_at + sizeof(KSEG) * s, &k, sizeof k);
    }
    for (int i = 0; i < p.n; ++i) {
        const parsed_index& x = p.idx[i];
        IKEY k{};
        k.key_length = x.f[0];
        k.key_type = x.f[1];
        k.duplicates = x.f[2];
        k.null_key = x.f[3];
        k.empty_char = x.f[4];
        k.segment_count = x.f[5];
        // Points into the shared segment run. With counts 2 and 3, the second index starts two
        // KSEG records after segs_at.
        k.segments = reinterpret_cast<KSEG*>(out + segs_at + sizeof(KSEG) * x.first_segment);
        k.index_name = x.has_name ? reinterpret_cast<char*>(out + name_at[i]) : nullptr;
        k.index_file = x.has_file ? reinterpret_cast<char*>(out + file_at[i]) : nullptr;
        k.alt_sequence = x.has_alt ? reinterpret_cast<uint16_t*>(out + alt_at[i]) : nullptr;
        k.pad_bytes = x.has_pad ? out + pad_at[i] : nullptr;
        std::memcpy(out + keys_at + sizeof(IKEY) * size_t(i), &k, sizeof k);
    }
    IFIL f{};
    // Never null, unlike the two field names: a set without a file name decodes to an empty
    // string.
    f.file_name = reinterpret_cast<char*>(out + fname_at);
    f.data_file_no = p.ifil[0];
    f.record_length = p.ifil[1];
    f.data_extent = p.ifil[2];
    f.data_mode = p.ifil[3];
    f.index_count = p.ifil[4];
    f.index_extent = p.ifil[5];
    f.index_mode = p.ifil[6];
    f.open_file_no = p.ifil[7];
    f.indexes = p.n ? reinterpret_cast<IKEY*>(out + keys_at) : nullptr;
    f.first_field = first_at ? reinterpret_cast<char*>(out + first_at) : nullptr;
    f.last_field = last_at ? reinterpret_cast<char*>(out + last_at) : nullptr;
    // The IFIL goes to offset 0, so `out` itself can be used as the IFIL pointer. Its inner
    // pointers are absolute addresses, so the form can't be moved by copying its bytes.
    std::memcpy(out, &f, sizeof f);
    return E_OK;
}

// The size isn't known beforehand, so a 64 KiB buffer is allocated and the request told its
// capacity. *length is set only on success and is the bound to pass on to description_decode, not
// the buffer's size.
int description_read(global_state* gs, file_control_block* data, uint8_t** block, uint32_t* length) {
    const uint32_t size = 65536;
    *block = static_cast<uint8_t*>(sized_alloc(gs, size));
    if (!*block) return E_IFIL_MEMORY;
    defblk_request r{*block, size, DEF_BLOCK_DESCRIPTION, DEF_CLASS_DATA, 0};
    int rc = defblock_get(gs, data, &r);
    if (rc) {
        sized_free_clear(gs, block);
        return rc;
    }
    *length = r.length;
    return E_OK;
}

int description_store(global_state* gs, file_control_block* data, const IFIL* ifil, const char* dext,
                      const char* iext, bool* began) {
    uint32_t n = description_size(ifil);
    uint8_t* block = static_cast<uint8_t*>(sized_alloc(gs, n));
    if (!block) return E_IFIL_MEMORY;
    description_encode(ifil, dext, iext, block);
    defblk_store_request r{block, n, n, DEF_BLOCK_DESCRIPTION, DEF_CLASS_DATA, began};
    int rc = defblock_put(gs, data, &r);
    // Freed before rc is looked at, so the success and failure paths both release the encoded
    // copy.
    sized_free(gs, block);
    if (rc) return rc;
    // Set only after the store succeeded. Were the bit set while an old block remained, its
    // 20-byte index records would be read as 32-byte ones. Other bits of def_format are kept.
    data->hdr.def_format = static_cast<uint16_t>(data->hdr.def_format | DEF_FORMAT_CURRENT);
    return E_OK;
}

// Only the one bit counts: 0 gives true, 1 and 3 give false.
bool description_old_form(uint16_t def_format) { return !(def_format & DEF_FORMAT_CURRENT); }

// isam_defs.cpp: the ISAM tables, the stored description, file numbers,
// index registration. The calls on sets, field descriptions and file
// information are in isam_calls.cpp.
#include "engine/isam/isam_defs.h"

#include "engine/core/errors.h"
#include "engine/core/files.h"
#include "engine/core/le.h"
#include "engine/core/memory.h"
#include "engine/core/resources.h"
#include "engine/isam/doda.h"
#include "engine/isam/isam_keys.h"

#include <algorithm>
#include <cstring>

namespace {

void reset_tables(global_state* gs) {
    for (int f = 0; f < ISAM_MAX_FILES; ++f) {
        gs->isam_table[f] = isam_entry{};
        gs->isam_table[f].data_file_no = -1;
        // A -1 in the first element ends a key list or a segment list, so setting that one element
        // empties the whole list.
        gs->key_lists[f][0] = -1;
        gs->segment_table[f][0].offset = -1;
    }
}

void drop_tables(global_state* gs) {
    // The owned copies came from the pools, which go with the release.
    reset_tables(gs);
    // Makes the next isam_prepare_tables build the tables again.
    gs->isam_tables_ready = 0;
}

size_t str_len(const char* s) { return s ? std::strlen(s) : 0; }

// A pointer is stored as a mere presence flag; for the optional parts of an index, parse tests
// only whether the slot is zero.
uint32_t slot(const void* p) { return p ? 1u : 0u; }

// Copies `s` into a field of `size` bytes, cut to size - 1 characters and
// NUL-padded.
void put_padded(uint8_t* out, const char* s, size_t size) {
    // All size bytes are written and at most size - 1 are copied over, so the field always ends in
    // a NUL.
    std::memset(out, 0, size);
    if (s) std::memcpy(out, s, std::min(std::strlen(s), size - 1));
}

// Returns null when memory runs out, and each caller turns that into its own error code. The copy
// belongs to the table entry that receives it and is freed when the entry is cleared or filled
// again.
char* copy_string(global_state* gs, const char* s) {
    size_t n = std::strlen(s) + 1;
    char* c = static_cast<char*>(sized_alloc(gs, static_cast<uint32_t>(n)));
    if (c) std::memcpy(c, s, n);
    return c;
}

// ---- the stored block, parsed ----
struct parsed_index {
    int16_t f[6];          // key_length .. segment_count
    bool has_name, has_file, has_alt, has_pad;
    // Offsets into the stored block, meaningful only where the matching flag is set.
    uint32_t name_at, file_at, alt_at, pad_at;
    uint32_t first_segment;  // ordinal among all segments
};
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
    // A start at or past the end is refused first, which also keeps length - at from wrapping.
    if (at >= length) return 0;
    const void* z = std::memchr(b + at, 0, length - at);
    return z ? uint32_t(static_cast<const uint8_t*>(z) - b) + 1 : 0;
}

// Walks the stored block once, in the order description_encode writes it, and notes offsets
// without copying any text. That order is header, index records, the segments of all indexes, file
// name, two field names of fixed width, the strings and tables of each index, and two extensions.
// The old form has shorter index records, without the slots for index file, alternate sequence and
// pad bytes. description_decode relies on the offsets and counts found here.
int parse(const uint8_t* b, uint32_t length, bool old_form, parsed_description* p) {
    *p = parsed_description{};
    if (length < SD_IFIL_SIZE + SD_GAP_SIZE) return E_BAD_IFIL;
    const uint32_t ifil_fields[8] = {SDI_DATA_FILE_NO, SDI_RECORD_LENGTH, SDI_DATA_EXTENT, SDI_DATA_MODE,
                                     SDI_INDEX_COUNT,  SDI_INDEX_EXTENT,  SDI_INDEX_MODE,  SDI_OPEN_FILE_NO};
    for (int i = 0; i < 8; ++i) p->ifil[i] = get_i16(b + ifil_fields[i]);
    int n = p->ifil[4];
    // The count comes from the file and drives the loops over idx, so it is checked before its
    // first use.
    if (n < 0 || n > ISAM_MAX_KEYS) return E_BAD_IFIL;
    p->n = n;
    const uint32_t ks = old_form ? SD_OLD_IKEY_SIZE : SD_IKEY_SIZE;
    // The 64-bit offset keeps the sums below from wrapping before they are compared with length.
    uint64_t at = SD_IFIL_SIZE + SD_GAP_SIZE;
    if (at + uint64_t(ks) * n > length) return E_BAD_IFIL;
    uint32_t total = 0;
    for (int i = 0; i < n; ++i) {
        const uint8_t* k = b + at + uint64_t(ks) * i;
        parsed_index& x = p->idx[i];
        for (int j = 0; j < 6; ++j) x.f[j] = get_i16(k + 2 * j);
        if (x.f[5] < 1 || x.f[5] > ISAM_MAX_SEGMENTS) return E_BAD_IFIL;
        // A running total: segment counts 2, 3 and 1 give first_segment 0, 2 and 5.
        x.first_segment = total;
        total += uint32_t(x.f[5]);
        x.has_name = get_u32(k + SDK_INDEX_NAME) != 0;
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
        // The two names are read as strings later, so a NUL must lie within the fixed width. One
        // that begins with NUL counts as absent and keeps offset 0, which a real name cannot have
        // because the header comes first.
        if (!std::memchr(b + f, 0, SD_FIELD_NAME_SIZE)) return E_BAD_IFIL;
        if (b[f]) (j ? p->last_at : p->first_at) = f;
    }
    at += 2 * SD_FIELD_NAME_SIZE;
    for (int i = 0; i < n; ++i) {
        parsed_index& x = p->idx[i];
        // The block holds no offsets for these parts, so the order of name, file, alternate
        // sequence and pad bytes must match description_encode exactly.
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
            at += SD_ALT_SIZE;
        }
        if (x.has_pad) {
            x.pad_at = static_cast<uint32_t>(at);
            at += SD_PAD_SIZE;
        }
        // The two tables are only skipped over above, not read, so one test for the whole index is
        // enough.
        if (at > length) return E_BAD_IFIL;
    }
    // The stored size ends where the two extensions begin; it does not count them.
    p->stored_size = static_cast<uint32_t>(at);
    p->ext_at = static_cast<uint32_t>(at);
    if (at + 2 * SD_EXTENSION_SIZE > length) return E_BAD_IFIL;
    return E_OK;
}

// Rounds v up to a multiple of a: 13 and 8 give 20 / 8 * 8 = 16.
size_t round_up(size_t v, size_t a) { return (v + a - 1) / a * a; }

}  // namespace

// ---- tables ---------------------------------------------------------------------------

void isam_prepare_tables(global_state* gs) {
    // Does its work once until drop_tables or INTISAMX clears the flag, so any entry point may
    // call it first without losing entries already made.
    if (gs->isam_tables_ready) return;
    reset_tables(gs);
    // Both hooks are set together with the tables, so they are in place before any index can be
    // registered.
    gs->reset_isam_tables = drop_tables;
    gs->reexamine_key_segments = isam_reexamine;
    gs->isam_tables_ready = 1;
}

// Checks the range and prepares the tables, so the caller gets either a usable entry or null.
isam_entry* isam_entry_of(global_state* gs, int f) {
    if (f < 0 || f >= ISAM_MAX_FILES) return nullptr;
    isam_prepare_tables(gs);
    return &gs->isam_table[f];
}

int isam_data_file(global_state* gs, int datno, file_control_block** data) {
    *data = nullptr;
    file_control_block* fcb = nullptr;
    int rc = fcb_lookup(datno, &fcb);
    if (rc) return rc;
    isam_entry* e = isam_entry_of(gs, datno);
    // A number that no set has claimed has status none and is refused, just as an index is.
    if (!e || e->isam_status == ISAM_STATUS_NONE || fcb->hdr.file_type == FILE_TYPE_INDEX)
        return set_error(E_WRONG_FILE_TYPE);
    *data = fcb;
    return E_OK;
}

// ---- stored description -----------------------------------------------------------------

uint32_t description_size(const IFIL* ifil) {
    // Must count exactly the bytes description_encode writes, since store_description allocates
    // this much and the encoder checks no bounds. A part added to one has to be added to the
    // other. The file name "cust" counts 4 + 1 bytes, an empty one 1.
    uint32_t n = SD_IFIL_SIZE + SD_GAP_SIZE + uint32_t(str_len(ifil->file_name)) + 1 + 2 * SD_FIELD_NAME_SIZE +
                 2 * SD_EXTENSION_SIZE;
    for (int i = 0; i < ifil->index_count; ++i) {
        const IKEY& k = ifil->indexes[i];
        n += SD_IKEY_SIZE + SD_KSEG_SIZE * uint32_t(k.segment_count);
        if (k.index_name) n += uint32_t(str_len(k.index_name)) + 1;
        if (k.index_file) n += uint32_t(str_len(k.index_file)) + 1;
        if (k.alt_sequence) n += SD_ALT_SIZE;
        if (k.pad_bytes) n += SD_PAD_SIZE;
    }
    return n;
}

// The segment counts must have been checked already; create_set gets here only after
// isam_register_index has accepted every index. The output holds no addresses, only flags, numbers
// and text, so it can be read back by another process.
void description_encode(const IFIL* ifil, const char* data_ext, const char* index_ext, uint8_t* out) {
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
    // The index records form one array and the segments of all indexes a second one after it. The
    // segments of an index are therefore found by adding up the counts of the indexes before it.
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
    at[n] = 0;
    at += n + 1;
    put_padded(at, ifil->first_field, SD_FIELD_NAME_SIZE);
    at += SD_FIELD_NAME_SIZE;
    put_padded(at, ifil->last_field, SD_FIELD_NAME_SIZE);
    at += SD_FIELD_NAME_SIZE;
    for (int i = 0; i < ifil->index_count; ++i) {
        const IKEY& k = ifil->indexes[i];
        // Copied with the terminator, which is how parse finds the start of the next part.
        for (const char* s : {k.index_name, k.index_file}) {
            if (!s) continue;
            size_t len = std::strlen(s);
            std::memcpy(at, s, len + 1);
            at += len + 1;
        }
        if (k.alt_sequence) {
            // Written value by value in the fixed order of put_u16; description_decode turns the
            // values back into native ones.
            for (int e = 0; e < 256; ++e) put_u16(at + 2 * e, k.alt_sequence[e]);
            at += SD_ALT_SIZE;
        }
        if (k.pad_bytes) {
            std::memset(at, 0, SD_PAD_SIZE);
            // Only the first pad byte is kept; the rest of the field stays zero.
            at[0] = k.pad_bytes[0];
            at += SD_PAD_SIZE;
        }
    }
    // Both extensions take their full width, and an absent one is all zeros, which OPNRFILX reads
    // as none.
    put_padded(at, data_ext, SD_EXTENSION_SIZE);
    put_padded(at + SD_EXTENSION_SIZE, index_ext, SD_EXTENSION_SIZE);
}

// Meant to be called twice: with a null out it reports the sizes, then with native_size bytes it
// builds the description. The records it builds point into out, so out must be aligned for IFIL
// and IKEY, must not be moved, and must outlive every use of the result.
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
    size_t at = round_up(segs_at + sizeof(KSEG) * p.segment_total, alignof(uint16_t));
    size_t alt_at[ISAM_MAX_KEYS], pad_at[ISAM_MAX_KEYS], name_at[ISAM_MAX_KEYS], file_at[ISAM_MAX_KEYS];
    for (int i = 0; i < p.n; ++i) {
        // Offset 0 stands for absent; the IFIL record itself sits there, so no table or string
        // can.
        alt_at[i] = p.idx[i].has_alt ? at : 0;
        if (p.idx[i].has_alt) at += SD_ALT_SIZE;
    }
    for (int i = 0; i < p.n; ++i) {
        pad_at[i] = p.idx[i].has_pad ? at : 0;
        if (p.idx[i].has_pad) at += SD_PAD_SIZE;
    }
    // strlen stops at the NUL that parse has found for each of these strings.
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
    if (data_ext) put_padded(reinterpret_cast<uint8_t*>(data_ext), reinterpret_cast<const char*>(block + p.ext_at),
                             SD_EXTENSION_SIZE);
    if (index_ext)
        put_padded(reinterpret_cast<uint8_t*>(index_ext),
                   reinterpret_cast<const char*>(block + p.ext_at + SD_EXTENSION_SIZE), SD_EXTENSION_SIZE);
    // A buffer that is too small is not an error. The sizes and extensions are set by now, and the
    // caller has to compare native_size with what it passed.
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
        // Each index points at its own stretch of the shared segment array: with counts 2 and 3
        // the second index starts at element 2.
        k.segments = reinterpret_cast<KSEG*>(out + segs_at + sizeof(KSEG) * x.first_segment);
        k.index_name = x.has_name ? reinterpret_cast<char*>(out + name_at[i]) : nullptr;
        k.index_file = x.has_file ? reinterpret_cast<char*>(out + file_at[i]) : nullptr;
        k.alt_sequence = x.has_alt ? reinterpret_cast<uint16_t*>(out + alt_at[i]) : nullptr;
        k.pad_bytes = x.has_pad ? out + pad_at[i] : nullptr;
        std::memcpy(out + keys_at + sizeof(IKEY) * size_t(i), &k, sizeof k);
    }
    IFIL f{};
    f.file_name = reinterpret_cast<char*>(out + fname_at);
    f.data_file_no = p.ifil[0];
    f.record_length = p.ifil[1];
    f.data_extent = p.ifil[2];
    f.data_mode = p.ifil[3];
    f.index_count = p.ifil[4];
    f.index_extent = p.ifil[5];
    f.index_mode = p.ifil[6];
    f.open_file_no = p.ifil[7];
    // The pointer is null when there are no indexes, so it never leads to an empty array.
    f.indexes = p.n ? reinterpret_cast<IKEY*>(out + keys_at) : nullptr;
    f.first_field = first_at ? reinterpret_cast<char*>(out + first_at) : nullptr;
    f.last_field = last_at ? reinterpret_cast<char*>(out + last_at) : nullptr;
    std::memcpy(out, &f, sizeof f);
    return E_OK;
}

// ---- file numbers -----------------------------------------------------------------------

int isam_choose_numbers(global_state* gs, int wanted, int count, int* start) {
    *start = -1;
    // Looks for count + 1 free numbers in a row, because count leaves out the first: wanted 5 with
    // count 2 needs 5, 6 and 7. Nothing is reserved here; the numbers stay free until files are
    // created or opened under them.
    if (!gs->is_initialized || !gs->fcb_table) return E_NOT_INITIALIZED;
    auto run_free = [&](int s) {
        for (int f = s; f <= s + count; ++f)
            if (gs->fcb_table[f]->status != FCB_FREE) return false;
        return true;
    };
    if (wanted >= 0) {
        int limit = std::min<int>(gs->max_files, ISAM_MAX_FILES);
        // The limit is tested before run_free, which would otherwise index past the end of
        // fcb_table.
        if (wanted + count >= limit || !run_free(wanted)) return E_FILE_NUMBER_IN_USE;
        *start = wanted;
        return E_OK;
    }
    // A free choice keeps out of the last ISAM_RESERVED_FILES numbers, while a number asked for
    // explicitly may lie among them.
    int limit = std::min<int>(gs->max_files - ISAM_RESERVED_FILES, ISAM_MAX_FILES);
    for (int s = 0; s + count < limit; ++s)
        if (run_free(s)) {
            *start = s;
            return E_OK;
        }
    return E_FILE_NUMBER_IN_USE;
}

// ---- registering an index -------------------------------------------------------------

int isam_register_index(global_state* gs, int datno, int i, int keyno, const IKEY* key) {
    // Fills the tables while it is still checking, so an error can leave the entry half set and
    // the caller has to clear it. create_set and open_set do that through abandon_set.
    if (key->segment_count > ISAM_MAX_SEGMENTS) return E_PARAM_TOO_MANY_SEGMENTS;
    if (key->segment_count < 1 || !key->segments) return E_BAD_IFIL;
    isam_prepare_tables(gs);
    file_control_block* data = gs->fcb_table[datno];
    gs->key_lists[datno][i] = static_cast<int16_t>(keyno);
    isam_entry& e = gs->isam_table[keyno];
    e.data_file_no = static_cast<int16_t>(datno);
    e.null_key_flag = key->null_key;
    e.empty_char = static_cast<uint8_t>(key->empty_char);
    e.needs_var_part = 0;
    int total = 0;
    for (int s = 0; s < key->segment_count; ++s) {
        const KSEG& k = key->segments[s];
        gs->segment_table[keyno][s] = isam_segment{k.offset, k.length, k.mode};
        total += k.length;
        int low = k.mode & SEG_MODE_MASK;
        if (low == SEG_SERIAL) {
            // Kept as offset + 1 so that 0, the value enter_data_file sets, can mean that there is
            // no such segment; a segment at offset 0 is stored as 1.
            data->serial_segment_offset = static_cast<int16_t>(k.offset + 1);
        } else if (low == SEG_VAR_FIELD || low == SEG_VAR_FIELD_UPPER) {
            e.needs_var_part = 1;
        } else if (low >= SEG_SCHEMA_FIRST && low <= SEG_SCHEMA_LAST && data->hdr.file_type == FILE_TYPE_VARIABLE) {
            // A positive answer means the key needs the variable part, a negative one is an error
            // code with its sign turned. A missing field description is let through here, and
            // isam_reexamine can repeat the test later.
            int answer = key_schema_test(data, k.offset, k.length);
            if (answer > 0) e.needs_var_part = 1;
            else if (answer < 0 && answer != -E_NO_SCHEMA) return -answer;
        }
    }
    // With duplicates 1 the key length includes a suffix that no segment supplies, so the segments
    // must add up to that much less.
    int expected = key->duplicates == 1 ? key->key_length - KEY_SUFFIX_LENGTH : key->key_length;
    if (total != expected) return E_SEGMENT_LENGTH;
    // A full list has no room for the end mark, so readers must also stop at ISAM_MAX_SEGMENTS, as
    // isam_reexamine does.
    if (key->segment_count < ISAM_MAX_SEGMENTS) gs->segment_table[keyno][key->segment_count].offset = -1;
    if (key->index_name) {
        // A name left by an earlier registration is freed before its pointer is replaced.
        sized_free_clear(gs, &e.index_name);
        e.index_name = copy_string(gs, key->index_name);
        if (!e.index_name) return E_KEY_NAME_MEMORY;
    }
    return E_OK;
}

// Repeats the field test of isam_register_index for the indexes of one data file. It can only
// raise needs_var_part and never lowers it; files that are not of variable length are left alone.
int isam_reexamine(global_state* gs, int datno) {
    if (datno < 0 || datno >= ISAM_MAX_FILES || datno >= gs->max_files) return E_OK;
    isam_prepare_tables(gs);
    file_control_block* data = gs->fcb_table[datno];
    if (data->hdr.file_type != FILE_TYPE_VARIABLE) return E_OK;
    for (int i = 0; i < ISAM_MAX_KEYS; ++i) {
        int k = gs->key_lists[datno][i];
        // The list ends at its first -1, or at ISAM_MAX_KEYS when it is full.
        if (k < 0 || k >= ISAM_MAX_FILES) break;
        for (int s = 0; s < ISAM_MAX_SEGMENTS && gs->segment_table[k][s].offset != -1; ++s) {
            const isam_segment& seg = gs->segment_table[k][s];
            int low = seg.mode & SEG_MODE_MASK;
            if (low >= SEG_SCHEMA_FIRST && low <= SEG_SCHEMA_LAST && key_schema_test(data, seg.offset, seg.length) > 0)
                gs->isam_table[k].needs_var_part = 1;
        }
    }
    return E_OK;
}

// ---- the calls on sets ------------------------------------------------------------------

namespace {

// The extra arguments of the X calls; the permission mask and group are
// accepted and dropped.
struct ifilx_block {
    char data_ext[SD_EXTENSION_SIZE];
    char index_ext[SD_EXTENSION_SIZE];
    char password[10];
    // Borrowed from the caller: create_set and open_set write open_file_no back through it.
    IFIL* ifil;
};

void copy_cut(char* out, const char* s, size_t size) {
    std::memset(out, 0, size);
    // strnlen looks at no more than size - 1 characters, so a source without a NUL in that range
    // is not read any further.
    if (s) std::memcpy(out, s, strnlen(s, size - 1));
}

void build_ifilx(ifilx_block* x, IFIL* ifil, const char* dext, const char* iext, const char* password) {
    copy_cut(x->data_ext, dext, sizeof x->data_ext);
    copy_cut(x->index_ext, iext, sizeof x->index_ext);
    copy_cut(x->password, password, sizeof x->password);
    x->ifil = ifil;
}

bool all_blank(const char* s) {
    // The empty string counts as blank too.
    for (; *s; ++s)
        if (*s != ' ') return false;
    return true;
}

// The extension in effect: none for a superfile host, else the one given,
// else the engine's default; one made only of blanks counts as none.
void extension_for(const global_state* gs, const char* given, bool data, int data_mode, char* out) {
    std::memset(out, 0, SD_EXTENSION_SIZE);
    if (data_mode & FM_SUPERFILE) return;
    // An empty extension selects the default, while one made of blanks selects none, so the two
    // must not be exchanged.
    const char* e = given[0] ? given : data ? gs->data_extension : gs->index_extension;
    if (all_blank(e)) return;
    copy_cut(out, e, SD_EXTENSION_SIZE);
}

// base + ext, the base cut so that the name stays below 256 characters.
void make_name(char* out, const char* base, const char* ext) {
    size_t el = std::strlen(ext), bl = std::strlen(base);
    // A base of 255 characters with an extension of 4 makes 259, so the base is cut to 254 - 4 =
    // 250 and the extension stays whole.
    if (bl + el >= 256) bl = 254 - el;
    std::memcpy(out, base, bl);
    std::memcpy(out + bl, ext, el + 1);
}

struct index_plan {
    bool starts[ISAM_MAX_KEYS];
    int members[ISAM_MAX_KEYS];  // for a starting index: members that follow it
    int host[ISAM_MAX_KEYS];     // index number of the file it lives in
};

// An index starts a file when it is the first or names an index_file; any other becomes a member
// of the latest one that did. Four indexes with files named at 0 and 2 give members 1, 0, 1, 0 and
// host 0, 0, 2, 2. The arrays hold ISAM_MAX_KEYS elements, so index_count must be checked before
// this runs.
void plan_indexes(const IFIL* ifil, index_plan* p) {
    int current = 0;
    for (int i = 0; i < ifil->index_count; ++i) {
        p->starts[i] = i == 0 || ifil->indexes[i].index_file;
        p->members[i] = 0;
        if (p->starts[i]) current = i;
        else ++p->members[current];
        p->host[i] = current;
    }
}

// What create and open work out before touching a file.
struct set_names {
    index_plan plan;
    char dext[SD_EXTENSION_SIZE];
    char iext[SD_EXTENSION_SIZE];
};
void prepare_names(const global_state* gs, const ifilx_block* x, set_names* sn) {
    plan_indexes(x->ifil, &sn->plan);
    extension_for(gs, x->data_ext, true, x->ifil->data_mode, sn->dext);
    extension_for(gs, x->index_ext, false, x->ifil->data_mode, sn->iext);
}

void index_file_name(const IFIL* ifil, int i, const char* iext, char* out) {
    const char* own = ifil->indexes[i].index_file;
    // A file name given for the index is used as it stands, without the index extension; otherwise
    // the name is built from that of the data file.
    if (own) {
        copy_cut(out, own, FILE_NAME_SIZE);
        return;
    }
    make_name(out, ifil->file_name, iext);
}

int fail(int rc, int file) { return _IERR(static_cast<int16_t>(rc), static_cast<int16_t>(file)); }

void free_data_names(global_state* gs, isam_entry* e) {
    sized_free_clear(gs, &e->first_field_name);
    sized_free_clear(gs, &e->last_field_name);
}

// Takes the data file's names and clears its current record.
int enter_data_file(global_state* gs, int d, int status, const IFIL* ifil) {
    isam_entry* e = &gs->isam_table[d];
    free_data_names(gs, e);
    e->isam_status = static_cast<int16_t>(status);
    e->data_file_no = -1;
    // The file starts without indexes; isam_register_index adds them one at a time.
    gs->key_lists[d][0] = -1;
    file_control_block* data = gs->fcb_table[d];
    // A position left by an earlier file under this number must not pass for a current record of
    // the new one.
    data->current_position = data->pending_position = 0;
    data->serial_segment_offset = 0;
    // On failure the names already copied stay in the entry, and abandon_set frees them through
    // clear_entry.
    if (ifil->first_field && !(e->first_field_name = copy_string(gs, ifil->first_field))) return E_FIELD_NAME_MEMORY;
    if (ifil->last_field && !(e->last_field_name = copy_string(gs, ifil->last_field))) return E_FIELD_NAME_MEMORY;
    return E_OK;
}

void clear_entry(global_state* gs, int f) {
    // A number out of range is ignored, so callers can pass one computed past the last index
    // without testing it.
    if (f < 0 || f >= ISAM_MAX_FILES) return;
    isam_entry* e = &gs->isam_table[f];
    free_data_names(gs, e);
    sized_free_clear(gs, &e->index_name);
    e->isam_status = ISAM_STATUS_NONE;
    e->data_file_no = -1;
    gs->key_lists[f][0] = -1;
}

void clear_key_state(file_control_block* k) {
    k->current_key_valid = k->pending_key_valid = 0;
}

// Undoes a create or open that failed at some point: the entries of d and
// its first `registered` index numbers are cleared, and the files created or
// opened are deleted or closed.
void abandon_set(global_state* gs, IFIL* ifil, int d, int count, bool data_done, const bool* index_done,
                 bool remove) {
    ifil->open_file_no = -1;
    for (int i = count - 1; i >= 0; --i) {
        // index_done is set only for an index that started a file. Members go with the file that
        // holds them and just lose their table entry.
        if (index_done[i]) remove ? DELFIL(static_cast<int16_t>(d + 1 + i)) : CLSFIL(static_cast<int16_t>(d + 1 + i), 0);
        clear_entry(gs, d + 1 + i);
    }
    if (data_done) remove ? DELFIL(static_cast<int16_t>(d)) : CLSFIL(static_cast<int16_t>(d), 0);
    clear_entry(gs, d);
    clear_entry(gs, d + count + 1);
}

int store_description(global_state* gs, file_control_block* data, const IFIL* ifil, const char* dext,
                      const char* iext) {
    uint32_t n = description_size(ifil);
    uint8_t* block = static_cast<uint8_t*>(sized_alloc(gs, n));
    if (!block) return E_IFIL_MEMORY;
    description_encode(ifil, dext, iext, block);
    defblk_store_request r{block, n, n, DEF_BLOCK_DESCRIPTION, DEF_CLASS_DATA};
    int rc = defblock_put(gs, data, &r);
    sized_free(gs, block);
    if (rc) return rc;
    // Set only once the block is stored, because old_form reads this flag to pick the layout of
    // the index records.
    data->hdr.def_format = static_cast<uint16_t>(data->hdr.def_format | DEF_FORMAT_CURRENT);
    return E_OK;
}

bool description_proper(const IFIL* ifil) {
    if (!ifil || !ifil->file_name) return false;
    if (ifil->index_count < 0 || (ifil->index_count > 0 && !ifil->indexes)) return false;
    // Stops at ISAM_MAX_KEYS, since a larger count gets an error of its own in create_set and
    // open_set.
    for (int i = 0; i < ifil->index_count && i < ISAM_MAX_KEYS; ++i)
        if (!ifil->indexes[i].segments) return false;
    return true;
}

// Checks the description and the numbers before the first file exists. After CREDAT, rc carries
// the first error, the steps that follow are skipped, and abandon_set deletes what was made.
// failed_file moves along with the steps so that the error is reported for the right file.
int create_set(global_state* gs, ifilx_block* x) {
    IFIL* ifil = x->ifil;
    gs->isam_error = 0;
    if (!description_proper(ifil)) return fail(E_BAD_IFIL, ifil ? ifil->data_file_no : -1);
    isam_prepare_tables(gs);
    const int n = ifil->index_count;
    // A superfile takes one more number after its indexes. With d = 5 and two indexes, the data
    // file is 5, the indexes are 6 and 7, and the extra number is 8.
    const int count = n + ((ifil->data_mode & FM_SUPERFILE) ? 1 : 0);
    int d = -1;
    int rc = isam_choose_numbers(gs, ifil->data_file_no, count, &d);
    if (rc) return fail(rc, ifil->data_file_no);
    // Has to come before prepare_names, whose plan arrays hold ISAM_MAX_KEYS elements.
    if (n > ISAM_MAX_KEYS) return fail(E_PARAM_TOO_MANY_KEYS, d);
    set_names sn;
    prepare_names(gs, x, &sn);
    index_plan& plan = sn.plan;
    char *dext = sn.dext, *iext = sn.iext, name[FILE_NAME_SIZE];
    make_name(name, ifil->file_name, dext);
    rc = CREDAT(static_cast<int16_t>(d), name, ifil->record_length, ifil->data_extent, ifil->data_mode);
    if (rc) return fail(rc, d);

    bool done[ISAM_MAX_KEYS] = {};
    int failed_file = d;
    ifil->open_file_no = static_cast<int16_t>(d);
    rc = enter_data_file(gs, d, ISAM_STATUS_IFIL, ifil);
    for (int i = 0; i < n && !rc; ++i) {
        const IKEY& k = ifil->indexes[i];
        const int keyno = d + 1 + i;
        failed_file = keyno;
        if (plan.starts[i]) {
            index_file_name(ifil, i, iext, name);
            rc = CREIDX(static_cast<int16_t>(keyno), name, k.key_length, k.key_type, k.duplicates,
                        static_cast<int16_t>(plan.members[i]), ifil->index_extent, ifil->index_mode);
            // Set as soon as the file exists, so that an error in a later step of the same index
            // still gets it deleted.
            done[i] = rc == 0;
        } else {
            // A member lives in its host's file, and its member number is its distance from the
            // host: index 8 with host 6 is member 2.
            const int host = d + 1 + plan.host[i];
            rc = CREMEM(static_cast<int16_t>(host), k.key_length, k.key_type, k.duplicates,
                        static_cast<int16_t>(keyno - host));
        }
        // Registration tests the segments against the key length, so a wrong description is found
        // only after the index was created and is then undone below.
        if (!rc) rc = isam_register_index(gs, d, i, keyno, &k);
        if (!rc) clear_key_state(gs->fcb_table[keyno]);
        if (!rc && k.alt_sequence) rc = SETALTSEQ(static_cast<int16_t>(keyno), k.alt_sequence);
        if (!rc && k.pad_bytes) rc = SETVARBYTS(static_cast<int16_t>(keyno), k.pad_bytes);
        // Marked last, so an index counts as part of the set only after each of its steps has
        // succeeded.
        if (!rc) gs->isam_table[keyno].isam_status = ISAM_STATUS_IFIL;
    }
    if (!rc) {
        if (n < ISAM_MAX_KEYS) gs->key_lists[d][n] = -1;
        if (n == 0 && (ifil->data_mode & FM_SUPERFILE) && d + 1 < ISAM_MAX_FILES)
            gs->isam_table[d + 1].isam_status = ISAM_STATUS_IFIL;
        // The description is stored after all indexes exist. It is the block that OPNRFILX and
        // GETIFIL read, so with FM_NO_RESOURCES there is none for them to use.
        if (!(ifil->data_mode & FM_NO_RESOURCES)) {
            failed_file = d;
            rc = store_description(gs, gs->fcb_table[d], ifil, dext, iext);
        }
    }
    if (rc) {
        abandon_set(gs, ifil, d, n, true, done, true);
        return fail(rc, failed_file);
    }
    gs->isam_file = 0;
    return 0;
}

// Opens the data file, or takes over one that is open already, and then the index files,
// registering each index as it goes. As in create_set, the first error skips the remaining steps,
// but here abandon_set closes the files instead of deleting them.
int open_set(global_state* gs, ifilx_block* x) {
    IFIL* ifil = x->ifil;
    gs->isam_error = 0;
    if (!description_proper(ifil)) return fail(E_BAD_IFIL, ifil ? ifil->data_file_no : -1);
    isam_prepare_tables(gs);
    const bool data_open = ifil->data_mode & IFIL_DATA_OPEN;
    const int n = ifil->index_count;
    const int count = n + ((ifil->data_mode & FM_SUPERFILE) ? 1 : 0);
    int d = -1, rc = 0;
    if (data_open) {
        // With IFIL_DATA_OPEN the data file is open under open_file_no already, which is how
        // OPNRFILX calls this.
        d = ifil->open_file_no;
        file_control_block* f = nullptr;
        rc = fcb_lookup(d, &f);
        if (!rc && count > 0) {
            int start = -1;
            // The index numbers must follow d directly, so d + 1 is asked for by number. count
            // drops by one because isam_choose_numbers adds the first number itself.
            rc = d + 1 < gs->max_files ? isam_choose_numbers(gs, d + 1, count - 1, &start) : E_FILE_NUMBER_IN_USE;
        }
        if (!rc && d >= ISAM_MAX_FILES) rc = E_FILE_NUMBER_IN_USE;
        if (rc) return fail(rc, d);
    } else {
        ifil->open_file_no = -1;
        rc = isam_choose_numbers(gs, ifil->data_file_no, count, &d);
        if (rc) return fail(rc, ifil->data_file_no);
    }
    // As in create_set, this guards the plan arrays that prepare_names fills.
    if (n > ISAM_MAX_KEYS) return fail(E_PARAM_TOO_MANY_KEYS, d);
    set_names sn;
    prepare_names(gs, x, &sn);
    index_plan& plan = sn.plan;
    char *dext = sn.dext, *iext = sn.iext, name[FILE_NAME_SIZE];
    if (!data_open) {
        make_name(name, ifil->file_name, dext);
        rc = OPNFIL(static_cast<int16_t>(d), name, ifil->data_mode);
        if (rc) return fail(rc, d);
        ifil->open_file_no = static_cast<int16_t>(d);
    }
    file_control_block* data = gs->fcb_table[d];
    // The file itself decides whether its records vary in length, and the caller's data_mode is
    // extended to show it.
    if (data->hdr.file_type == FILE_TYPE_VARIABLE) ifil->data_mode = static_cast<int16_t>(ifil->data_mode | FM_VARIABLE);
    const int status = data_open ? ISAM_STATUS_OTHER : ISAM_STATUS_IFIL;
    bool done[ISAM_MAX_KEYS] = {};
    int failed_file = d;
    rc = enter_data_file(gs, d, status, ifil);
    for (int i = 0; i < n && !rc; ++i) {
        const int keyno = d + 1 + i;
        failed_file = keyno;
        // Only an index that starts a file is opened by name; the members use the control blocks
        // that follow it.
        if (plan.starts[i]) {
            index_file_name(ifil, i, iext, name);
            rc = OPNFIL(static_cast<int16_t>(keyno), name, ifil->index_mode);
            done[i] = rc == 0;
            // Members take the numbers right after their host, so a file with more or fewer than
            // planned would put later indexes under wrong numbers. The file is marked done by now,
            // so abandon_set closes it.
            if (!rc && gs->fcb_table[keyno]->hdr.member_count != plan.members[i]) {
                rc = E_INDEX_COUNT;
                failed_file = d;
            }
        }
        if (!rc) rc = isam_register_index(gs, d, i, keyno, &ifil->indexes[i]);
        if (!rc) {
            clear_key_state(gs->fcb_table[keyno]);
            gs->isam_table[keyno].isam_status = static_cast<int16_t>(status);
        }
    }
    if (!rc) {
        if (n < ISAM_MAX_KEYS) gs->key_lists[d][n] = -1;
        if ((ifil->data_mode & FM_SUPERFILE) && d + n + 1 < ISAM_MAX_FILES)
            gs->isam_table[d + n + 1].isam_status = static_cast<int16_t>(status);
    }
    if (rc) {
        // The data file is closed here as well, even if it was open before the call.
        abandon_set(gs, ifil, d, n, true, done, false);
        return fail(rc, failed_file);
    }
    gs->isam_file = 0;
    return 0;
}

// Reads definition block 0 of `data` into a sized block the caller frees.
int read_description(global_state* gs, file_control_block* data, uint8_t** block, uint32_t* length) {
    const uint32_t size = 65536;
    *block = static_cast<uint8_t*>(sized_alloc(gs, size));
    if (!*block) return E_IFIL_MEMORY;
    defblk_request r{*block, size, DEF_BLOCK_DESCRIPTION, DEF_CLASS_DATA, 0};
    int rc = defblock_get(gs, data, &r);
    if (rc) {
        // The pointer is cleared on failure, so a caller that releases the block on every path
        // does not free it twice.
        sized_free_clear(gs, block);
        return rc;
    }
    *length = r.length;
    return E_OK;
}

// Chooses between the two index record layouts that parse knows; the flag is set by
// store_description.
bool old_form(const file_control_block* data) { return !(data->hdr.def_format & DEF_FORMAT_CURRENT); }

// Closes or deletes the data file first and then its index files, clearing each table entry on the
// way. The work is split so that refusals come before any change, and later errors do not stop the
// rest.
int close_set(global_state* gs, int d, bool remove) {
    gs->isam_error = 0;
    file_control_block* data = nullptr;
    int rc = fcb_lookup(d, &data);
    if (rc) return fail(rc, d);
    if (d >= ISAM_MAX_FILES) return fail(E_WRONG_FILE_TYPE, d);
    isam_prepare_tables(gs);
    int keys[ISAM_MAX_KEYS], n = 0;
    // The index numbers are copied out because clear_entry empties the list before the loop below
    // needs it.
    while (n < ISAM_MAX_KEYS && gs->key_lists[d][n] >= 0 && gs->isam_table[d].isam_status) {
        keys[n] = gs->key_lists[d][n];
        ++n;
    }
    if (remove) {
        // Every file is checked for exclusive use before the first one is deleted, so a refused
        // delete leaves the whole set in place.
        auto exclusive = [](const file_control_block* f) { return !(f->hdr.file_mode & (FM_SHARED | FM_READ_ONLY)); };
        if (!exclusive(data)) return fail(E_DELETE_NEEDS_EXCLUSIVE, d);
        for (int i = 0; i < n; ++i) {
            file_control_block* k = gs->fcb_table[keys[i]];
            if ((k->status == FCB_OPEN || k->status == FCB_VIRTUAL) && k->hdr.member_number == 0 && !exclusive(k))
                return fail(E_DELETE_NEEDS_EXCLUSIVE, keys[i]);
        }
    }
    // Read before the file is closed or deleted, since its control block may not describe it
    // afterwards.
    const bool host = data->hdr.superfile_kind == SUPERFILE_HOST;
    // If this fails, the call ends with the table entries and the index files still as they were.
    rc = remove ? DELFIL(static_cast<int16_t>(d)) : CLSFIL(static_cast<int16_t>(d), 0);
    if (rc) return fail(rc, d);
    data->current_position = data->pending_position = 0;
    clear_entry(gs, d);
    int failure = 0, failed_file = 0;
    for (int i = 0; i < n; ++i) {
        file_control_block* k = gs->fcb_table[keys[i]];
        // Members have no file of their own to close, and an index that is no longer open needs
        // only its entry cleared.
        if ((k->status == FCB_OPEN || k->status == FCB_VIRTUAL) && k->hdr.member_number == 0) {
            int r = remove ? DELFIL(static_cast<int16_t>(keys[i])) : CLSFIL(static_cast<int16_t>(keys[i]), 0);
            if (r) {
                // The loop goes on after an error so that the other index files are still closed;
                // of several errors the last one is reported.
                failure = r;
                failed_file = keys[i];
            }
        }
        clear_entry(gs, keys[i]);
    }
    // The extra number of a superfile comes after its last index: with d = 5 and two indexes it is
    // 8.
    if (host) clear_entry(gs, d + n + 1);
    if (failure) return fail(failure, failed_file);
    gs->isam_file = 0;
    return 0;
}

global_state* isam_state() { return state_current(); }

}  // namespace

extern "C" int16_t CREIFILX(IFIL* ifil, const char* data_ext, const char* index_ext, int32_t, const char*,
                            const char* file_password) {
    global_state* gs = isam_state();
    if (!gs) return E_NOT_INITIALIZED;
    ifilx_block x;
    build_ifilx(&x, ifil, data_ext, index_ext, file_password);
    return static_cast<int16_t>(create_set(gs, &x));
}

extern "C" int16_t CREIFIL(IFIL* ifil) { return CREIFILX(ifil, nullptr, nullptr, 0, nullptr, nullptr); }

extern "C" int16_t OPNIFILX(IFIL* ifil, const char* data_ext, const char* index_ext, const char* file_password) {
    global_state* gs = isam_state();
    if (!gs) return E_NOT_INITIALIZED;
    ifilx_block x;
    build_ifilx(&x, ifil, data_ext, index_ext, file_password);
    return static_cast<int16_t>(open_set(gs, &x));
}

extern "C" int16_t OPNIFIL(IFIL* ifil) { return OPNIFILX(ifil, nullptr, nullptr, nullptr); }

// Opens a set from the name of its data file alone: it opens the file, reads the stored
// description, rebuilds an IFIL from it and passes that to open_set. Returns the number of the
// data file or -1.
extern "C" int16_t OPNRFILX(int16_t datno, const char* name, int16_t mode, const char*) {
    global_state* gs = isam_state();
    if (!gs) return -1;
    gs->isam_error = 0;
    isam_prepare_tables(gs);
    int d = -1;
    // Count 0 asks for one number only, because how many indexes follow is not known until the
    // description has been read.
    int rc = isam_choose_numbers(gs, datno, 0, &d);
    if (rc) {
        fail(rc, datno);
        return -1;
    }
    rc = OPNFIL(static_cast<int16_t>(d), name, mode);
    if (rc) {
        fail(rc, d);
        return -1;
    }
    file_control_block* data = gs->fcb_table[d];
    uint8_t* block = nullptr;
    uint32_t length = 0, native = 0, stored = 0;
    char dext[SD_EXTENSION_SIZE] = {}, iext[SD_EXTENSION_SIZE] = {};
    uint8_t* form = nullptr;
    rc = read_description(gs, data, &block, &length);
    // This first call only measures; the second one fills the block allocated in between.
    if (!rc) rc = description_decode(block, length, old_form(data), nullptr, 0, &native, &stored, nullptr, nullptr);
    if (!rc && !(form = static_cast<uint8_t*>(sized_alloc(gs, native)))) rc = E_IFIL_MEMORY;
    if (!rc) rc = description_decode(block, length, old_form(data), form, native, &native, &stored, dext, iext);
    sized_free(gs, block);
    if (rc) {
        sized_free(gs, form);
        CLSFIL(static_cast<int16_t>(d), 0);
        fail(rc, d);
        return -1;
    }
    IFIL ifil;
    // A shallow copy: its pointers still lead into form, which therefore has to live until
    // open_set has returned.
    std::memcpy(&ifil, form, sizeof ifil);
    // The caller's mode replaces the stored ones; the index files get it without the
    // variable-length bit, which concerns the data file only.
    ifil.data_mode = mode;
    ifil.index_mode = static_cast<int16_t>(mode & ~FM_VARIABLE);
    char base[FILE_NAME_SIZE];
    copy_cut(base, name, sizeof base);
    size_t cut = std::strlen(dext);
    // Drops as many characters as the stored extension has, so that open_set can add it again:
    // "orders.dat" with ".dat" becomes "orders". Only the length is used, so the name has to be
    // given with its extension.
    if (std::strlen(base) >= cut) base[std::strlen(base) - cut] = 0;
    ifil.file_name = base;
    ifilx_block x;
    // x keeps a pointer to ifil, so the changes made to ifil below still reach open_set.
    build_ifilx(&x, &ifil, dext, iext, nullptr);
    // Empty stored extensions mean "none", not "the default".
    if (!dext[0]) std::strcpy(x.data_ext, " ");
    if (!iext[0]) std::strcpy(x.index_ext, " ");
    bool numbers_free = true;
    if (ifil.index_count > 0) {
        int start = -1;
        // The first index number is not counted: 3 indexes in a plain file give count 2 and need d
        // + 1 to d + 3.
        int count = ifil.index_count - 1 + ((mode & FM_SUPERFILE) ? 1 : 0);
        numbers_free = d + 1 < gs->max_files && isam_choose_numbers(gs, d + 1, count, &start) == 0;
    }
    if (!numbers_free) {
        CLSFIL(static_cast<int16_t>(d), 0);
        // A number fixed by the caller cannot be given up. With -1 the file closed above is opened
        // again by open_set, in a run with room for the whole set.
        if (datno != -1) {
            sized_free(gs, form);
            fail(E_FILE_NUMBER_IN_USE, d);
            return -1;
        }
        ifil.data_file_no = -1;
        rc = open_set(gs, &x);
    } else {
        // The data file stays open under d, and open_set only adds the indexes.
        ifil.data_mode = static_cast<int16_t>(ifil.data_mode | IFIL_DATA_OPEN);
        ifil.open_file_no = static_cast<int16_t>(d);
        rc = open_set(gs, &x);
    }
    int result = rc ? -1 : ifil.open_file_no;
    sized_free(gs, form);
    return static_cast<int16_t>(result);
}

extern "C" int16_t OPNRFIL(int16_t datno, const char* name, int16_t mode) {
    return OPNRFILX(datno, name, mode, nullptr);
}

static int16_t close_ifil(IFIL* ifil, bool remove) {
    global_state* gs = isam_state();
    if (!gs) return E_NOT_INITIALIZED;
    if (!ifil) return static_cast<int16_t>(fail(E_BAD_IFIL, -1));
    int rc = close_set(gs, ifil->open_file_no, remove);
    // On failure the number is left in place, so the caller can still tell which file was meant.
    if (!rc) ifil->open_file_no = -1;
    return static_cast<int16_t>(rc);
}

extern "C" int16_t CLIFIL(IFIL* ifil) { return close_ifil(ifil, false); }
extern "C" int16_t DELIFIL(IFIL* ifil) { return close_ifil(ifil, true); }

extern "C" int16_t CLRFIL(int16_t datno) {
    global_state* gs = isam_state();
    return gs ? static_cast<int16_t>(close_set(gs, datno, false)) : int16_t(E_NOT_INITIALIZED);
}

extern "C" int16_t DELRFIL(int16_t datno) {
    global_state* gs = isam_state();
    return gs ? static_cast<int16_t>(close_set(gs, datno, true)) : int16_t(E_NOT_INITIALIZED);
}

// Returns the size the native description needs, also when the buffer is null or too small and
// nothing was written; 0 means an error. The records written point into the buffer, so it must not
// be moved afterwards.
extern "C" int32_t GETIFIL(int16_t datno, int32_t buffer_length, void* buffer) {
    global_state* gs = isam_state();
    if (!gs) return 0;
    gs->isam_error = 0;
    file_control_block* data = nullptr;
    int rc = fcb_lookup(datno, &data);
    if (rc) {
        fail(rc, datno);
        return 0;
    }
    uint8_t* block = nullptr;
    uint32_t length = 0, native = 0, stored = 0;
    rc = read_description(gs, data, &block, &length);
    if (!rc) rc = description_decode(block, length, old_form(data), nullptr, 0, &native, &stored, nullptr, nullptr);
    if (!rc && buffer && buffer_length >= 0 && uint32_t(buffer_length) >= native) {
        uint8_t* out = static_cast<uint8_t*>(buffer);
        rc = description_decode(block, length, old_form(data), out, native, &native, &stored, nullptr, nullptr);
        if (!rc) {
            IFIL f;
            std::memcpy(&f, out, sizeof f);
            // The stored numbers belong to the set as it was created; -1 lets a later create or
            // open choose free ones.
            f.data_file_no = -1;
            f.open_file_no = -1;
            std::memcpy(out, &f, sizeof f);
        }
    }
    sized_free(gs, block);
    if (rc) {
        fail(rc, datno);
        return 0;
    }
    return static_cast<int32_t>(native);
}

extern "C" int16_t INTISAMX(int16_t buffers, int16_t files, int16_t sectors, int16_t data_buffers,
                            int16_t init_options, void*, void*, void*) {
    global_state* gs = isam_state();
    if (gs && gs->is_initialized) return static_cast<int16_t>(fail(E_ALREADY_INITIALIZED, 0));
    if (files > ISAM_MAX_FILES) return gs ? static_cast<int16_t>(fail(E_PARAM_TOO_MANY_FILES, 0)) : int16_t(E_PARAM_TOO_MANY_FILES);
    if (files >= ISAM_MAX_FILES - 2) return gs ? static_cast<int16_t>(fail(E_SORT_KEY_ROOM, 0)) : int16_t(E_SORT_KEY_ROOM);
    // The reserved numbers come on top of the files the caller asked for; isam_choose_numbers and
    // AVLFILNUM hold them back.
    int rc = INTREEX(buffers, static_cast<int16_t>(files + ISAM_RESERVED_FILES), sectors, data_buffers, init_options, 0,
                     0, 0, 0, 0, 0);
    // Fetched again because the state may not have existed before INTREEX ran.
    gs = isam_state();
    if (!gs) return static_cast<int16_t>(rc);
    if (rc) return static_cast<int16_t>(fail(rc, 0));
    // Clearing the flag first makes isam_prepare_tables start from empty tables even if it was
    // still set.
    gs->isam_tables_ready = 0;
    isam_prepare_tables(gs);
    gs->isam_initialized = 1;
    gs->isam_error = 0;
    gs->isam_file = 0;
    return 0;
}

extern "C" int16_t INTISAM(int16_t buffers, int16_t files, int16_t sectors) {
    return INTISAMX(buffers, files, sectors, buffers, 33, nullptr, nullptr, nullptr);
}

// Closes every file that an ISAM entry claims and then ends the session with STPUSR. An error in
// closing does not stop it; the first one is returned.
extern "C" int16_t CLISAM(void) {
    global_state* gs = isam_state();
    if (!gs || !gs->is_initialized) return 0;
    if (gs->free_batches_and_sets) gs->free_batches_and_sets(gs);
    isam_prepare_tables(gs);
    int first_failure = 0;
    const int limit = std::min<int>(gs->max_files, ISAM_MAX_FILES);
    // Superfile hosts and directories wait for the second pass, so that the files inside them are
    // closed while their host is still open.
    for (int pass = 0; pass < 2; ++pass) {
        for (int f = 0; f < limit; ++f) {
            isam_entry& e = gs->isam_table[f];
            // Entries cleared in the first pass have status none and are passed over in the
            // second.
            if (!e.isam_status) continue;
            file_control_block* b = gs->fcb_table[f];
            bool open = b->status == FCB_OPEN || b->status == FCB_VIRTUAL;
            bool late = b->hdr.superfile_kind == SUPERFILE_HOST || b->hdr.superfile_kind == SUPERFILE_DIRECTORY;
            if (open && late != (pass == 1)) continue;
            // Index members are closed with the file that holds them, so only their entries are
            // cleared here.
            if (open && b->hdr.member_number == 0) {
                int rc = CLSFIL(static_cast<int16_t>(f), 0);
                if (rc && !first_failure) first_failure = rc;
            }
            b->current_position = 0;
            clear_entry(gs, f);
        }
    }
    STPUSR();
    return static_cast<int16_t>(first_failure);
}

// ---- file information ---------------------------------------------------------------------

extern "C" int32_t GETFIL(int16_t filno, int16_t info) {
    file_control_block* f = nullptr;
    if (fcb_lookup(filno, &f)) return -1;
    global_state* gs = isam_state();
    const file_header& h = f->hdr;
    // A member keeps no file ends of its own, so they are read from its host: file 7 with member
    // number 2 leads to file 5.
    const file_control_block* host = h.member_number ? gs->fcb_table[filno - h.member_number] : f;
    switch (info) {
    case 0: return h.record_length;
    case 1: return int16_t(h.key_length);
    case 2: return h.file_type;
    case 3: return int16_t(h.file_mode);
    case 4: {
        // For an index this is the number of its data file. enter_data_file sets -1 for a data
        // file, so this -1 need not mean an error.
        isam_entry* e = isam_entry_of(gs, filno);
        return e ? e->data_file_no : -1;
    }
    case 5: return int8_t(h.key_type);
    case 6: return int8_t(h.duplicates);
    // The stored end is the position of the last byte, so adding 1 gives a size: 4095 becomes
    // 4096.
    case 10: return int32_t(host->hdr.logical_end + 1);
    case 11: return int32_t(host->hdr.physical_end + 1);
    case 12: return h.node_size;
    case 13: return h.member_number;
    case 14: return h.pad_byte;
    case 15: return f->schema_block && f->schema_length >= SB_HEADER_SIZE ? f->schema_block[SB_DELIMITER] : 0;
    case 16: return f->schema_block && f->schema_length >= SB_HEADER_SIZE ? f->schema_block[SB_PAD] : 0x20;
    default: set_error(E_BAD_MODE); return -1;
    }
}

extern "C" int16_t GETNAM(int16_t filno, char* buffer, int32_t buffer_size, int16_t nameno) {
    file_control_block* f = nullptr;
    int rc = fcb_lookup(filno, &f);
    if (rc) return static_cast<int16_t>(rc);
    global_state* gs = isam_state();
    isam_entry* e = isam_entry_of(gs, filno);
    const char* name = nullptr;
    switch (nameno) {
    case 0: name = f->name; break;
    case 1: name = e ? e->first_field_name : nullptr; break;
    case 2: name = e ? e->last_field_name : nullptr; break;
    case 3: name = e ? e->index_name : nullptr; break;
    default: return static_cast<int16_t>(set_error(E_BAD_MODE));
    }
    if (!buffer || buffer_size <= 0) return static_cast<int16_t>(set_error(E_BUFFER_TOO_SMALL));
    // A missing name is not an error; the whole buffer is cleared, so the caller reads an empty
    // string.
    if (!name) {
        std::memset(buffer, 0, size_t(buffer_size));
        return 0;
    }
    size_t n = std::strlen(name);
    // The terminator needs room as well: a name of 10 characters takes a buffer of 11 bytes.
    if (n >= size_t(buffer_size)) return static_cast<int16_t>(set_error(E_BUFFER_TOO_SMALL));
    std::memcpy(buffer, name, n + 1);
    return 0;
}

extern "C" int16_t PUTFIL(int16_t filno, int16_t filmod) {
    file_control_block* f = nullptr;
    int rc = fcb_lookup(filno, &f);
    if (rc) return static_cast<int16_t>(rc);
    if (f->hdr.file_mode & (FM_SHARED | FM_READ_ONLY)) return static_cast<int16_t>(set_error(E_NEEDS_EXCLUSIVE));
    const uint16_t mode = static_cast<uint16_t>(filmod);
    const bool variable = f->hdr.file_type == FILE_TYPE_VARIABLE;
    // The record format cannot be switched here: the mode must contain FM_VARIABLE exactly when
    // the file is a variable-length one.
    if (variable != ((mode & FM_VARIABLE) != 0)) return static_cast<int16_t>(set_error(E_WRONG_FILE_TYPE));
    global_state* gs = isam_state();
    // Members follow their host by number and hold the mode in their own headers, so all of them
    // are changed. The headers are written in a second loop, after every control block in memory
    // agrees.
    for (int k = 0; k <= f->hdr.member_count && filno + k < gs->max_files; ++k) {
        file_control_block* m = gs->fcb_table[filno + k];
        if (m->status != FCB_OPEN && m->status != FCB_VIRTUAL) continue;
        m->hdr.file_mode = mode;
        m->hdr.permanent_mode = static_cast<uint16_t>(mode & FM_PERMANENT_MASK);
    }
    for (int k = 0; k <= f->hdr.member_count && filno + k < gs->max_files; ++k) {
        file_control_block* m = gs->fcb_table[filno + k];
        if (m->status != FCB_OPEN && m->status != FCB_VIRTUAL) continue;
        rc = files_write_header(m);
        if (rc) return static_cast<int16_t>(set_error(rc));
    }
    return static_cast<int16_t>(set_error(0));
}

// Here count is the whole number of files, unlike in isam_choose_numbers, where it leaves out the
// first. Nothing is reserved, so the answer holds only until another file is opened.
extern "C" int16_t AVLFILNUM(int16_t count) {
    global_state* gs = isam_state();
    if (count <= 0 || !gs) return -1;
    if (!gs->is_initialized) {
        set_error(E_NOT_INITIALIZED);
        _IERR(E_NOT_INITIALIZED, 0);
        return -1;
    }
    // With max_files - ISAM_RESERVED_FILES equal to 20 and count 3, the last start tried is 17,
    // which covers 17 to 19.
    for (int f = 0; f <= gs->max_files - count - ISAM_RESERVED_FILES; ++f) {
        bool free_run = true;
        for (int i = f; i < f + count && free_run; ++i) free_run = gs->fcb_table[i]->status == FCB_FREE;
        if (free_run) return static_cast<int16_t>(f);
    }
    set_error(E_FILE_NUMBER_IN_USE);
    _IERR(E_FILE_NUMBER_IN_USE, 0);
    return -1;
}

extern "C" int16_t SECURITY(int16_t, int16_t, int16_t, int16_t, int16_t, int16_t) { return 0; }

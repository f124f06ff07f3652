// isam_files.cpp: choosing file numbers, registering indexes in the ISAM
// tables.
#include "engine/isam/isam_files.h"

#include "engine/core/errors.h"
#include "engine/core/memory.h"
#include "engine/isam/isam_keys.h"
#include "engine/isam/isam_state.h"
#include "engine/isam/isam_tables.h"

#include <algorithm>

// ---- file numbers -----------------------------------------------------------------------

int isam_choose_numbers(global_state* gs, int wanted, int count, int* start) {
    *start = -1;
    if (!gs->is_initialized || !gs->fcb_table) return E_NOT_INITIALIZED;
    auto run_free = [&](int s) {
        // The upper bound is inclusive: s = 4 with count = 2 tests 4, 5 and 6.
        for (int f = s; f <= s + count; ++f)
            if (gs->fcb_table[f]->status != FCB_FREE) return false;
        return true;
    };
    if (wanted >= 0) {
        int limit = std::min<int>(gs->max_files, ISAM_MAX_FILES);
        // The bound is tested first, so that run_free never reads past the table. A number asked
        // for by the caller may reach into the reserved ones, unlike the search below.
        if (wanted + count >= limit || !run_free(wanted)) return E_FILE_NUMBER_IN_USE;
        *start = wanted;
        return E_OK;
    }
    // With 40 files and a larger ISAM_MAX_FILES the limit is 37; for count = 2 the last start
    // tried is 34, whose run ends at 36.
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
    isam_state* isam = isam_state_of(gs);
    // Both refusals come before any table is written. Later errors leave a partly filled entry,
    // which the caller has to clear.
    if (key->segment_count > ISAM_MAX_SEGMENTS) return E_PARAM_TOO_MANY_SEGMENTS;
    if (key->segment_count < 1 || !key->segments) return E_BAD_IFIL;
    isam_prepare_tables(gs);
    file_control_block* data = gs->fcb_table[datno];
    isam->key_lists[datno][i] = static_cast<int16_t>(keyno);
    isam_entry& e = isam->isam_table[keyno];
    e.data_file_no = static_cast<int16_t>(datno);
    e.null_key_flag = key->null_key;
    e.empty_char = static_cast<uint8_t>(key->empty_char);
    e.needs_var_part = 0;
    int total = 0;
    for (int s = 0; s < key->segment_count; ++s) {
        const KSEG& k = key->segments[s];
        isam->segment_table[keyno][s] = isam_segment{k.offset, k.length, k.mode};
        total += k.length;
        int low = k.mode & SEG_MODE_MASK;
        if (low == SEG_SERIAL) {
            // Stored one higher, so that 0 can mean "no serial segment" even when the segment lies
            // at offset 0.
            isam_file_of(data)->serial_segment_offset = static_cast<int16_t>(k.offset + 1);
        } else if (low == SEG_VAR_FIELD || low == SEG_VAR_FIELD_UPPER) {
            e.needs_var_part = 1;
        } else if (low >= SEG_SCHEMA_FIRST && low <= SEG_SCHEMA_LAST && data->hdr.file_type == FILE_TYPE_VARIABLE) {
            // A positive answer means the variable part is needed, a negative one is a negated
            // error. A missing schema is no failure here: isam_reexamine can still set the flag
            // later.
            int answer = key_schema_test(data, k.offset, k.length);
            if (answer > 0) e.needs_var_part = 1;
            else if (answer < 0 && answer != -E_NO_SCHEMA) return -answer;
        }
    }
    // With duplicates set to 1, KEY_SUFFIX_LENGTH bytes of the key belong to no segment and are
    // left out of the sum.
    int expected = key->duplicates == 1 ? key->key_length - KEY_SUFFIX_LENGTH : key->key_length;
    if (total != expected) return E_SEGMENT_LENGTH;
    // A full segment list has no -1 at its end, so readers must also stop at ISAM_MAX_SEGMENTS.
    if (key->segment_count < ISAM_MAX_SEGMENTS) isam->segment_table[keyno][key->segment_count].offset = -1;
    if (key->index_name) {
        // The entry owns its copy of the name; an earlier one is released before the pointer is
        // overwritten.
        sized_free_clear(gs, &e.index_name);
        e.index_name = isam_copy_name(gs, key->index_name);
        if (!e.index_name) return E_KEY_NAME_MEMORY;
    }
    return E_OK;
}

int isam_check_record_length(const file_control_block* data, int record_length) {
    if (data->hdr.superfile_kind == SUPERFILE_HOST) return E_OK;  // a host holds no records of its own
    // The cast compares the length as unsigned 16 bits, so -25536 counts as 40000.
    return data->hdr.record_length == uint16_t(record_length) ? E_OK : E_BAD_IFIL;
}

int isam_check_key_length(const file_control_block* index, int key_length) {
    return index->hdr.key_length == uint16_t(key_length) ? E_OK : E_SEGMENT_LENGTH;
}

// Walks the key list of the data file up to its negative end mark and tests each schema segment
// again. It only sets needs_var_part and never clears it; a number outside the tables is passed
// over without an error.
int isam_reexamine(global_state* gs, int datno) {
    isam_state* isam = isam_state_of(gs);
    if (datno < 0 || datno >= ISAM_MAX_FILES || datno >= gs->max_files) return E_OK;
    isam_prepare_tables(gs);
    file_control_block* data = gs->fcb_table[datno];
    if (data->hdr.file_type != FILE_TYPE_VARIABLE) return E_OK;
    for (int i = 0; i < ISAM_MAX_KEYS; ++i) {
        int k = isam->key_lists[datno][i];
        if (k < 0 || k >= ISAM_MAX_FILES) break;
        for (int s = 0; s < ISAM_MAX_SEGMENTS && isam->segment_table[k][s].offset != -1; ++s) {
            const isam_segment& seg = isam->segment_table[k][s];
            int low = seg.mode & SEG_MODE_MASK;
            if (low >= SEG_SCHEMA_FIRST && low <= SEG_SCHEMA_LAST && key_schema_test(data, seg.offset, seg.length) > 0)
                isam->isam_table[k].needs_var_part = 1;
        }
    }
    return E_OK;
}

// params.cpp: sets from an ISAM parameter file.
#include "tools/lxq/params.h"

#include "tools/lxq/common.h"

#include "engine/core/lxdsqarn.h"
#include "engine/core/state.h"
#include "engine/isam/isam_state.h"
#include "engine/isam/isam_stored.h"

#include <cstring>
#include <filesystem>

namespace {

// Asks the engine to create or open the files a parameter file lists, then reads the result back
// out of the engine's global tables. Both entry points run engine_prepare first, since the helpers
// index the tables of state_current() directly and only data_files tests that the engine is
// initialized. From the data file numbers that data_files gives, keys_of and segment_count walk
// the key and segment lists, and describe packs the whole into one buffer. params_create closes
// everything with CLISAM, while params_open leaves the engine running when it finds the set and
// stops it otherwise.
const file_control_block* block_of(int f) { return state_current()->fcb_table[f]; }

// The data files of the engine's ISAM tables, by number.
std::vector<int> data_files() {
    std::vector<int> out;
    const global_state* gs = state_current();
    // An engine that is not running yields an empty list, which callers take as no data files.
    if (!gs || !gs->is_initialized) return out;
    const isam_state* is = isam_state_of(gs);
    for (int f = 0; f < gs->max_files && f < ISAM_MAX_FILES; ++f) {
        const file_control_block* b = gs->fcb_table[f];
        const bool open = b->status == FCB_OPEN || b->status == FCB_VIRTUAL;
        // A slot can be open and still not belong here: a zero isam_status, an index file or a
        // superfile directory each rule it out.
        if (open && is->isam_table[f].isam_status != 0 && b->hdr.file_type != FILE_TYPE_INDEX &&
            b->hdr.superfile_kind != SUPERFILE_DIRECTORY)
            out.push_back(f);
    }
    return out;
}

// The list ends at its first negative entry or at ISAM_MAX_KEYS. Its order is kept, because
// describe numbers the indexes by it and params_open hands out keynos in the same order.
std::vector<int16_t> keys_of(int d) {
    const isam_state* is = isam_state_of(state_current());
    std::vector<int16_t> keys;
    for (int i = 0; i < ISAM_MAX_KEYS && is->key_lists[d][i] >= 0; ++i) keys.push_back(is->key_lists[d][i]);
    return keys;
}

// An offset of -1 ends the list. A full list has no such entry, so the bound is tested before the
// table is read.
int segment_count(int k) {
    const isam_state* is = isam_state_of(state_current());
    int n = 0;
    while (n < ISAM_MAX_SEGMENTS && is->segment_table[k][n].offset != -1) ++n;
    return n;
}

// Rounds up to a multiple of 8, the alignment given to the record arrays: 13 becomes 16, and 16
// stays 16.
size_t aligned(size_t n) { return (n + 7) & ~size_t(7); }

// Data file d's description from the tables, laid out as a stored one in
// its native form: the IFIL, the IKEY records, the KSEG records, then the
// names, every pointer into the bytes.
stored_description describe(int d) {
    const isam_state* is = isam_state_of(state_current());
    const std::vector<int16_t> keys = keys_of(d);
    const file_control_block* data = block_of(d);
    // This pass only measures. It counts the file name of every index, though only an index with
    // member number 0 stores one below, so the text area may end up larger than needed but not
    // smaller.
    size_t segments = 0, text = std::strlen(data->name) + 1;
    for (int16_t k : keys) {
        segments += size_t(segment_count(k));
        const char* name = is->isam_table[k].index_name;
        text += (name ? std::strlen(name) + 1 : 0) + std::strlen(block_of(k)->name) + 1;
    }
    const size_t at_keys = aligned(sizeof(IFIL)), at_segments = aligned(at_keys + keys.size() * sizeof(IKEY));
    const size_t at_text = at_segments + segments * sizeof(KSEG);
    stored_description sd;
    sd.present = true;
    sd.block_size = 2 * SD_EXTENSION_SIZE;  // no records stored, only the two (empty) extensions' room
    // The size is final before any pointer is taken. The records hold absolute addresses into
    // these bytes, so growing the vector afterwards would leave them pointing at freed memory.
    sd.native.assign(at_text + text, 0);
    uint8_t* base = sd.native.data();
    char* next_text = reinterpret_cast<char*>(base + at_text);
    // Copies a string with its terminating zero and moves the cursor past it. It checks no bound
    // and relies on the measuring loop for room.
    auto keep = [&](const char* s) {
        char* kept = next_text;
        std::memcpy(kept, s, std::strlen(s) + 1);
        next_text += std::strlen(s) + 1;
        return kept;
    };
    IFIL ifil{};
    ifil.file_name = keep(data->name);
    ifil.data_file_no = int16_t(d);
    ifil.record_length = int16_t(data->hdr.record_length);
    // The header tells variable-length records by file type, while a description tells them by a
    // mode bit, so the type is folded into the mode here.
    ifil.data_mode = int16_t(data->hdr.file_mode | (data->hdr.file_type == FILE_TYPE_VARIABLE ? FM_VARIABLE : 0));
    ifil.index_count = int16_t(keys.size());
    ifil.indexes = keys.empty() ? nullptr : reinterpret_cast<IKEY*>(base + at_keys);
    ifil.open_file_no = int16_t(d);
    std::memcpy(base, &ifil, sizeof ifil);
    // One cursor runs through the segments of all indexes. With 2 segments in the first index and
    // 3 in the second, the second key's pointer starts at the third record.
    KSEG* seg = reinterpret_cast<KSEG*>(base + at_segments);
    for (size_t i = 0; i < keys.size(); ++i) {
        const int k = keys[i];
        const file_control_block* x = block_of(k);
        const isam_entry& e = is->isam_table[k];
        IKEY key{};
        key.key_length = int16_t(x->hdr.key_length);
        key.key_type = int16_t(x->hdr.key_type);
        key.duplicates = int16_t(x->hdr.duplicates);
        key.null_key = e.null_key_flag;
        key.empty_char = e.empty_char;
        key.segment_count = int16_t(segment_count(k));
        key.segments = seg;
        for (int s = 0; s < key.segment_count; ++s) {
            const isam_segment& g = is->segment_table[k][s];
            *seg++ = KSEG{g.offset, g.length, g.mode};
        }
        // An index without a name keeps the null pointer from the zeroed key, and the measuring
        // loop counted nothing for it.
        if (e.index_name) key.index_name = keep(e.index_name);
        // An index file's name at its first index; its members have none.
        if (x->hdr.member_number == 0) key.index_file = keep(x->name);
        std::memcpy(base + at_keys + i * sizeof(IKEY), &key, sizeof key);
    }
    return sd;
}

// Equal text settles it without touching the disk. Otherwise the file system compares identity,
// and a missing file gives false through ec instead of an exception.
bool same_file(const std::string& a, const std::string& b) {
    std::error_code ec;
    return a == b || std::filesystem::equivalent(a, b, ec);
}

// The file number comes from the engine's own state, so params_open calls this before engine_stop.
std::string failure_words(int rc) {
    const QNGV_HEAD* gv = static_cast<const QNGV_HEAD*>(GETQUARNGV());
    return error_text_of(rc) + (gv ? " on file " + std::to_string(gv->isam_file) : "");
}

}  // namespace

int params_create(const std::string& params) {
    engine_prepare();
    int rc = CREISAMX(params.c_str(), 33, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (rc) {
        say_error("create --params " + params + ": " + failure_words(rc) + "; nothing was created");
        return EXIT_FAILED;
    }
    // The report is printed before CLISAM because names, lengths and counts are read from the
    // control blocks of the open files.
    for (int d : data_files()) {
        const file_control_block* data = block_of(d);
        const std::vector<int16_t> keys = keys_of(d);
        if (data->hdr.file_type == FILE_TYPE_VARIABLE)
            std::printf("created %s (data file %d: variable-length records, a fixed part of %u bytes; %zu indexes)\n",
                        data->name, d, unsigned(data->hdr.record_length), keys.size());
        else
            std::printf("created %s (data file %d: %u-byte records; %zu indexes)\n", data->name, d,
                        unsigned(data->hdr.record_length), keys.size());
        for (int16_t k : keys) {
            const file_control_block* x = block_of(k);
            // Members share the file of member 0, so a file is reported once. member_count leaves
            // out the first index: a count of 2 prints 3 indexes.
            if (x->hdr.member_number == 0)
                std::printf("created %s (index file %d: %d indexes)\n", x->name, k, x->hdr.member_count + 1);
        }
    }
    rc = CLISAM();
    // A failed close makes the whole command fail, even though the lines above have already
    // reported the files as created.
    if (rc) {
        say_error("create --params " + params + ": closing: " + error_text_of(rc));
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

int params_open(const std::string& params, const std::string& set, params_set* out) {
    engine_prepare();
    int rc = OPNISAMX(params.c_str(), 33, nullptr, nullptr, nullptr, nullptr);
    if (rc) {
        say_error(params + ": the files it lists cannot be opened: " + failure_words(rc));
        engine_stop();
        return EXIT_FAILED;
    }
    std::string names;
    for (int d : data_files()) {
        const std::string name = block_of(d)->name;
        // The set may be given with or without its .dat ending, and the first match in file number
        // order wins.
        if (same_file(name, set) || same_file(name, set + ".dat")) {
            out->datno = int16_t(d);
            out->path = name;
            out->desc = describe(d);
            out->keynos = keys_of(d);
            // The engine is left running on purpose here: the caller works with the open files and
            // must call engine_stop itself.
            return EXIT_OK;
        }
        names += (names.empty() ? "" : ", ") + name;
    }
    say_error(set + ": not a data file of " + params + " (its data files: " + (names.empty() ? "none" : names) + ")");
    engine_stop();
    return EXIT_FAILED;
}

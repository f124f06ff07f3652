// rebuild_fuzz: RBLIFIL on a data file whose bytes are the input (after one
// byte that chooses how the set's index files are found). The set is made
// once with the engine's own calls: fixed-length records of 40 bytes with a
// unique index on bytes 4..11, a duplicate index on 12..15 and a compressed
// duplicate index on 16..23 in a file of its own; a run of adds, rewrites
// and deletes leaves slots on the delete chain.
//   bit 0 of the first byte clear: the set's index files are gone;
//   set: they are the template's, so the rebuild deletes and makes them again.
// The rebuild must end with an error number. When it answers 0 or 2 (keys
// refused as duplicates) the set must open (read-only when the data file's
// header holds a transaction mode), every index must pass the
// structural check, the two duplicate indexes must hold one key per record
// the data file counts (the unique index at most that many), and a walk of
// every index must end; the set is closed again.
#include "engine/index/check.h"
#include "fuzz/engine_common.h"

#include <cstring>

namespace {

constexpr int16_t REC = 40;
constexpr int INDEXES = 3;

std::string base, dat_path, idx_path, text_idx_path;
std::vector<uint8_t> dat_bytes, idx_bytes, text_idx_bytes;
KSEG seg_name[] = {{4, 8, 0}};
KSEG seg_group[] = {{12, 4, 1}};
KSEG seg_text[] = {{16, 8, 0}};
IKEY keys[INDEXES];
IFIL set;

// The description, as RBLIFIL and OPNIFIL take it (both write into it).
IFIL* description() {
    std::memset(keys, 0, sizeof keys);
    keys[0].key_length = 8;
    keys[0].segment_count = 1;
    keys[0].segments = seg_name;
    keys[1].key_length = 8;
    keys[1].duplicates = 1;
    keys[1].segment_count = 1;
    keys[1].segments = seg_group;
    keys[2].key_length = 12;
    keys[2].key_type = KEYTYPE_LEADING;
    keys[2].duplicates = 1;
    keys[2].segment_count = 1;
    keys[2].segments = seg_text;
    keys[2].index_file = const_cast<char*>(text_idx_path.c_str());
    std::memset(&set, 0, sizeof set);
    set.file_name = const_cast<char*>(base.c_str());
    set.data_file_no = -1;
    set.record_length = REC;
    set.index_count = INDEXES;
    set.indexes = keys;
    set.open_file_no = -1;
    return &set;
}

void make_record(uint32_t id, uint32_t version, uint8_t* r) {
    std::memset(r, 0, REC);
    r[0] = uint8_t(id % 200 + 1);
    r[3] = 1;
    std::snprintf(reinterpret_cast<char*>(r + 4), 9, "n%07u", id);
    r[12] = uint8_t((id * 7 + version) % 13);
    std::snprintf(reinterpret_cast<char*>(r + 16), 24, "text %u v%u", id, version);
}

void make_template() {
    base = lxfuzz::temp_path("parts");
    dat_path = base + ".dat";
    idx_path = base + ".idx";
    text_idx_path = base + "_text.idx";
    lxfuzz::start_isam();
    IFIL* f = description();
    if (CREIFIL(f) != 0) std::abort();
    const int16_t d = f->open_file_no;
    uint8_t r[REC], cur[REC];
    for (uint32_t id = 1; id <= 60; ++id) {
        make_record(id, 0, r);
        if (ADDREC(d, r) != 0) std::abort();
    }
    for (uint32_t id = 3; id <= 60; id += 4) {  // deletes, then rewrites
        make_record(id, 0, r);
        if (EQLREC(int16_t(d + 1), r + 4, cur) != 0 || DELREC(d) != 0) std::abort();
    }
    for (uint32_t id = 2; id <= 60; id += 5) {
        make_record(id, 0, r);
        if (EQLREC(int16_t(d + 1), r + 4, cur) != 0) continue;
        make_record(id, 1, r);
        if (RWTREC(d, r) != 0) std::abort();
    }
    if (CLIFIL(f) != 0) std::abort();
    lxfuzz::stop_isam();
    dat_bytes = lxfuzz::read_file(dat_path);
    idx_bytes = lxfuzz::read_file(idx_path);
    text_idx_bytes = lxfuzz::read_file(text_idx_path);
    if (dat_bytes.empty() || idx_bytes.empty() || text_idx_bytes.empty()) std::abort();
}

// After a rebuild that answered 0 or 2: the set opens (read-only when its
// data file's header holds a transaction mode, which this engine opens no
// other way) and its indexes are sound and agree with the data file's count.
void check_rebuilt() {
    IFIL* f = description();
    int16_t rc = OPNIFIL(f);
    if (rc == E_MODE_CONFLICT) {  // the data file says transaction mode: it opens only read-only
        f = description();
        f->data_mode = f->index_mode = FM_READ_ONLY;
        rc = OPNIFIL(f);
    }
    if (rc != 0) std::abort();
    const int16_t d = f->open_file_no;
    global_state* gs = state_current();
    const uint32_t records = gs->fcb_table[d]->hdr.entry_count;
    for (int k = 1; k <= INDEXES; ++k) {
        index_check_result r{};
        if (index_check(gs, gs->fcb_table[d + k], &r) != 0 || r.defects != 0) std::abort();
        if (k == 1 ? r.keys > records : r.keys != records) std::abort();
        uint8_t rec[REC];
        uint32_t walked = 0;
        for (int rc = FRSREC(int16_t(d + k), rec); rc == 0; rc = NXTREC(int16_t(d + k), rec))
            if (++walked > r.keys) std::abort();
    }
    if (CLIFIL(f) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    lxfuzz::load_engine();
    make_template();
    std::string seeds = lxfuzz::seed_dir();
    if (seeds.empty()) return 0;
    std::vector<uint8_t> b = dat_bytes;
    b.insert(b.begin(), 0);
    lxfuzz::write_seed(seeds, "set", b);
    b[0] = 1;
    lxfuzz::write_seed(seeds, "set_with_indexes", b);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1 + 64000) return 0;
    std::remove(idx_path.c_str());
    std::remove(text_idx_path.c_str());
    if (data[0] & 1) {
        if (!lxfuzz::write_file(idx_path, idx_bytes.data(), idx_bytes.size()) ||
            !lxfuzz::write_file(text_idx_path, text_idx_bytes.data(), text_idx_bytes.size()))
            std::abort();
    }
    if (!lxfuzz::write_file(dat_path, data + 1, size - 1)) std::abort();
    lxfuzz::start_isam();
    int16_t rc = RBLIFIL(description());
    if (rc < 0) std::abort();
    if (rc == 0 || rc == E_KEY_EXISTS) check_rebuilt();
    lxfuzz::stop_isam();
    return 0;
}

// rebuild_fuzz: RBLIFIL on a data file whose bytes are the input (after one
// byte that chooses the set and how its index files are found). Two sets
// are made once with the engine's own calls, each with a unique index on
// bytes 4..11, a duplicate index on 12..15 and a compressed duplicate index
// on 16..23 in a file of its own, and a run of adds, rewrites and deletes
// (slots on the delete chain, free chunks):
//   bit 1 of the first byte clear: fixed-length records of 40 bytes;
//   set: variable-length records, a fixed part of 24 bytes and up to 300 more.
//   bit 0 clear: the set's index files are gone; set: they are the
//   template's, so the rebuild deletes and makes them again.
// The rebuild must end with an error number. When it answers 0 or 2 (keys
// refused as duplicates) the set must open (read-only when the data file's
// header holds a transaction mode), every index must pass the structural
// check, the two duplicate indexes must hold one key per record (the data
// file's count, for fixed-length records), the unique index no more, and a
// walk of every index must end; the set is closed again.
#include "engine/index/check.h"
#include "fuzz/engine_common.h"

#include <cstring>

namespace {

constexpr int16_t REC = 40, VAR_FIXED = 24;
constexpr int INDEXES = 3;

struct set_template {
    std::string base, dat_path, idx_path, text_idx_path;
    std::vector<uint8_t> dat_bytes, idx_bytes, text_idx_bytes;
    bool variable;
};
set_template sets[2];
KSEG seg_name[] = {{4, 8, 0}};
KSEG seg_group[] = {{12, 4, 1}};
KSEG seg_text[] = {{16, 8, 0}};
IKEY keys[INDEXES];
IFIL set;

// The description, as RBLIFIL and OPNIFIL take it (both write into it).
IFIL* description(const set_template& t) {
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
    keys[2].index_file = const_cast<char*>(t.text_idx_path.c_str());
    std::memset(&set, 0, sizeof set);
    set.file_name = const_cast<char*>(t.base.c_str());
    set.data_file_no = -1;
    set.record_length = t.variable ? VAR_FIXED : REC;
    set.data_mode = t.variable ? FM_VARIABLE : 0;
    set.index_count = INDEXES;
    set.indexes = keys;
    set.open_file_no = -1;
    return &set;
}

// A record's image; its length (the variable part grows with id and version).
uint32_t make_record(uint32_t id, uint32_t version, bool variable, uint8_t* r) {
    std::memset(r, 0, 400);
    r[0] = uint8_t(id % 200 + 1);
    r[3] = 1;
    std::snprintf(reinterpret_cast<char*>(r + 4), 9, "n%07u", id);
    r[12] = uint8_t((id * 7 + version) % 13);
    std::snprintf(reinterpret_cast<char*>(r + 16), 24, "text %u v%u", id, version);
    if (!variable) return REC;
    const uint32_t extra = (id * 37 + version * 101) % 300;
    for (uint32_t i = 0; i < extra; ++i) r[VAR_FIXED + i] = uint8_t('a' + (id + i) % 26);
    return VAR_FIXED + extra;
}

void make_template(set_template* t, bool variable) {
    t->variable = variable;
    t->base = lxfuzz::temp_path(variable ? "vparts" : "parts");
    t->dat_path = t->base + ".dat";
    t->idx_path = t->base + ".idx";
    t->text_idx_path = t->base + "_text.idx";
    lxfuzz::start_isam();
    IFIL* f = description(*t);
    if (CREIFIL(f) != 0) std::abort();
    const int16_t d = f->open_file_no;
    uint8_t r[400], cur[400];
    for (uint32_t id = 1; id <= 60; ++id) {
        uint32_t n = make_record(id, 0, variable, r);
        if ((variable ? ADDVREC(d, r, n) : ADDREC(d, r)) != 0) std::abort();
    }
    for (uint32_t id = 3; id <= 60; id += 4) {  // deletes, then rewrites
        make_record(id, 0, variable, r);
        if (EQLREC(int16_t(d + 1), r + 4, cur) != 0 || (variable ? DELVREC(d) : DELREC(d)) != 0) std::abort();
    }
    for (uint32_t id = 2; id <= 60; id += 5) {
        make_record(id, 0, variable, r);
        if (EQLREC(int16_t(d + 1), r + 4, cur) != 0) continue;
        uint32_t n = make_record(id, 1, variable, r);
        if ((variable ? RWTVREC(d, r, n) : RWTREC(d, r)) != 0) std::abort();
    }
    if (CLIFIL(f) != 0) std::abort();
    lxfuzz::stop_isam();
    t->dat_bytes = lxfuzz::read_file(t->dat_path);
    t->idx_bytes = lxfuzz::read_file(t->idx_path);
    t->text_idx_bytes = lxfuzz::read_file(t->text_idx_path);
    if (t->dat_bytes.empty() || t->idx_bytes.empty() || t->text_idx_bytes.empty()) std::abort();
}

// After a rebuild that answered 0 or 2: the set opens (read-only when its
// data file's header holds a transaction mode, which this engine opens no
// other way) and its indexes are sound and agree with each other and, for
// fixed-length records, with the data file's count.
void check_rebuilt(const set_template& t) {
    IFIL* f = description(t);
    int16_t rc = OPNIFIL(f);
    if (rc == E_MODE_CONFLICT) {  // the data file says transaction mode: it opens only read-only
        f = description(t);
        f->data_mode = int16_t(f->data_mode | FM_READ_ONLY);
        f->index_mode = FM_READ_ONLY;
        rc = OPNIFIL(f);
    }
    // Known and open: on some garbled variable-length files the rebuild
    // answers 0 and keeps a resource record that is sound as a record but
    // whose id makes it the definition directory while its data is shorter
    // than a directory's fixed areas; the open then refuses the set with
    // 407. Every other refusal is a finding.
    if (rc == E_NOT_RESOURCE) return;
    if (rc != 0) std::abort();
    const int16_t d = f->open_file_no;
    global_state* gs = state_current();
    uint32_t counts[INDEXES] = {};
    for (int k = 1; k <= INDEXES; ++k) {
        index_check_result r{};
        if (index_check(gs, gs->fcb_table[d + k], &r) != 0 || r.defects != 0) std::abort();
        counts[k - 1] = r.keys;
        static uint8_t rec[1 << 16];
        uint32_t walked = 0;
        for (int rc = FRSREC(int16_t(d + k), rec); rc == 0; rc = NXTREC(int16_t(d + k), rec))
            if (++walked > r.keys) std::abort();
    }
    const uint32_t records = t.variable ? counts[1] : gs->fcb_table[d]->hdr.entry_count;
    if (counts[0] > records || counts[1] != records || counts[2] != records) std::abort();
    if (CLIFIL(f) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    lxfuzz::load_engine();
    make_template(&sets[0], false);
    make_template(&sets[1], true);
    std::string seeds = lxfuzz::seed_dir();
    if (seeds.empty()) return 0;
    const char* names[2][2] = {{"set", "set_with_indexes"}, {"vset", "vset_with_indexes"}};
    for (int v = 0; v < 2; ++v)
        for (int with = 0; with < 2; ++with) {
            std::vector<uint8_t> b = sets[v].dat_bytes;
            b.insert(b.begin(), uint8_t(v << 1 | with));
            lxfuzz::write_seed(seeds, names[v][with], b);
        }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1 + 64000) return 0;
    const set_template& t = sets[(data[0] >> 1) & 1];
    for (const set_template& u : sets) {
        std::remove(u.idx_path.c_str());
        std::remove(u.text_idx_path.c_str());
    }
    if (data[0] & 1) {
        if (!lxfuzz::write_file(t.idx_path, t.idx_bytes.data(), t.idx_bytes.size()) ||
            !lxfuzz::write_file(t.text_idx_path, t.text_idx_bytes.data(), t.text_idx_bytes.size()))
            std::abort();
    }
    if (!lxfuzz::write_file(t.dat_path, data + 1, size - 1)) std::abort();
    lxfuzz::start_isam();
    int16_t rc = RBLIFIL(description(t));
    if (rc < 0) std::abort();
    if (rc == 0 || rc == E_KEY_EXISTS) check_rebuilt(t);
    lxfuzz::stop_isam();
    return 0;
}

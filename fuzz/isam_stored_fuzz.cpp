// isam_stored_fuzz: a stored ISAM description or field description that is
// the input. Two sound sets (fixed: three indexes, one of them on a
// described field, three described fields; variable: two indexes, one on a
// field of the variable part; a few records each) are made once with the
// engine's own calls; each input replaces one definition block of one of
// them (first byte: bits 0-1 the block, 0 the stored description, 1 the
// packed field description, 2 the field names; bit 2 the variable set),
// stored
// with the engine's definition-block call. Then the set is opened from its
// stored description, its description read back (GETIFIL, GETDODA in every
// mode), a record added and the records walked, and the set closed. Every
// step must end in an error number.
#include "engine/core/resources.h"
#include "fuzz/engine_common.h"

#include <cstring>

namespace {

constexpr int16_t RL = 20;

// One sound set made once, its three files' bytes kept.
struct set_template {
    std::string dat_path, idx_path, idx2_path;
    std::vector<uint8_t> dat_bytes, idx_bytes, idx2_bytes;
    bool variable;
};
set_template sets[2];

DODA field(const char* name, int16_t type, int16_t length) {
    DODA x{};
    x.name = const_cast<char*>(name);
    x.type = type;
    x.length = length;
    return x;
}

// Fixed: an index on the id, a duplicate index on bytes 4..11 and one on
// field 2 of the field description. Variable: an index on the id and one on
// the second field of the variable part (blanks: no key).
void make_template(set_template* t, bool variable) {
    std::string base = lxfuzz::temp_path(variable ? "vset" : "set");
    t->variable = variable;
    t->dat_path = base + ".dat";
    t->idx_path = base + ".idx";
    t->idx2_path = base + "_2.idx";
    KSEG s1[] = {{0, 4, 1}};
    KSEG s2[] = {{4, 8, 0}};
    KSEG s3[] = {{1, 8, 12}};
    KSEG v2[] = {{1, 4, 4}};
    IKEY keys[3] = {};
    keys[0].key_length = 4;
    keys[0].segment_count = 1;
    keys[0].segments = s1;
    keys[0].index_name = const_cast<char*>("byid");
    keys[1].key_length = variable ? 4 : 12;
    keys[1].duplicates = variable ? 0 : 1;
    keys[1].null_key = variable ? 1 : 0;
    keys[1].empty_char = ' ';
    keys[1].segment_count = 1;
    keys[1].segments = variable ? v2 : s2;
    keys[1].index_file = const_cast<char*>(t->idx2_path.c_str());
    keys[2].key_length = 8;
    keys[2].segment_count = 1;
    keys[2].segments = s3;
    IFIL f{};
    f.file_name = const_cast<char*>(base.c_str());
    f.data_file_no = -1;
    f.record_length = variable ? 12 : RL;
    f.data_mode = variable ? FM_VARIABLE : 0;
    f.index_count = variable ? 2 : 3;
    f.indexes = keys;
    f.first_field = const_cast<char*>("id");
    f.open_file_no = -1;
    lxfuzz::start_isam();
    if (CREIFIL(&f) != 0) std::abort();
    const DODA fields[] = {field("id", 48, 0), field("name", 0, 8), field(nullptr, 0, 8)};
    if (!variable && PUTDODA(f.open_file_no, fields, 3) != 0) std::abort();
    uint8_t rec[RL + 16];
    for (int i = 0; i < 3; ++i) {
        std::memset(rec, 'a' + i, sizeof rec);
        rec[0] = uint8_t(i + 1), rec[1] = rec[2] = rec[3] = 0;
        if (variable) {
            std::memcpy(rec + 12, "ab\0cdef\0", 9);
            rec[15] = uint8_t('c' + i);  // the second field differs
            if (ADDVREC(f.open_file_no, rec, 21) != 0) std::abort();
        } else if (ADDREC(f.open_file_no, rec) != 0) {
            std::abort();
        }
    }
    if (CLIFIL(&f) != 0) std::abort();
    lxfuzz::stop_isam();
    t->dat_bytes = lxfuzz::read_file(t->dat_path);
    t->idx_bytes = lxfuzz::read_file(t->idx_path);
    t->idx2_bytes = lxfuzz::read_file(t->idx2_path);
}

void restore_template(const set_template& t) {
    if (!lxfuzz::write_file(t.dat_path, t.dat_bytes.data(), t.dat_bytes.size()) ||
        !lxfuzz::write_file(t.idx_path, t.idx_bytes.data(), t.idx_bytes.size()) ||
        !lxfuzz::write_file(t.idx2_path, t.idx2_bytes.data(), t.idx2_bytes.size()))
        std::abort();
}

void use_set(int16_t d, bool variable) {
    static uint8_t buf[1 << 16];
    int32_t need = GETIFIL(d, 0, nullptr);
    if (need > 0 && need <= int32_t(sizeof buf)) {
        GETIFIL(d, need, buf);
        GETIFIL(d, need - 1, buf);
    }
    for (int16_t mode : {1, 2, 3, 4}) {
        need = GETDODA(d, 0, nullptr, mode);
        if (need > 0 && need <= int32_t(sizeof buf)) GETDODA(d, need, buf, mode);
    }
    char name[300];
    for (int16_t n = 0; n < 4; ++n) GETNAM(d, name, sizeof name, n);
    uint8_t rec[RL * 4];
    std::memset(rec, 'z', sizeof rec);
    rec[0] = 9, rec[1] = rec[2] = rec[3] = 0;
    if (variable) {
        std::memcpy(rec + 12, "xy\0zz\0", 6);
        ADDVREC(d, rec, 18);
        REDVREC(d, rec, sizeof rec);
    } else {
        ADDREC(d, rec);
    }
    int n = 0;
    for (int rc = FRSREC(d, rec); rc == 0 && n < 16; rc = NXTREC(d, rec)) ++n;
    for (int k = 1; k <= 3; ++k) FRSREC(int16_t(d + k), rec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    lxfuzz::load_engine();
    make_template(&sets[0], false);
    make_template(&sets[1], true);
    std::string seeds = lxfuzz::seed_dir();
    if (seeds.empty()) return 0;
    // Seeds: the blocks as the engine stored them, for both sets.
    for (int v = 0; v < 2; ++v) {
        restore_template(sets[v]);
        lxfuzz::start_isam();
        if (OPNFIL(0, sets[v].dat_path.c_str(), sets[v].variable ? FM_VARIABLE : 0) != 0) std::abort();
        for (int16_t n = 0; n < 3; ++n) {
            static uint8_t b[1 << 16];
            defblk_request r{b + 1, sizeof b - 1, n, DEF_CLASS_DATA, 0};
            if (GETDEFBLK(0, &r) != 0) continue;
            b[0] = uint8_t(n | v << 2);
            char name[16];
            std::snprintf(name, sizeof name, "%sblock%d", v ? "v" : "", n);
            lxfuzz::write_seed(seeds, name, std::vector<uint8_t>(b, b + 1 + r.length));
        }
        CLSFIL(0, 0);
        lxfuzz::stop_isam();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1 + 60000) return 0;
    const set_template& t = sets[(data[0] >> 2) & 1];
    restore_template(t);
    lxfuzz::start_isam();
    if (OPNFIL(0, t.dat_path.c_str(), t.variable ? FM_VARIABLE : 0) != 0) std::abort();
    defblk_store_request r{data + 1, uint32_t(size - 1), uint32_t(size - 1), int16_t((data[0] & 3) % 3),
                           DEF_CLASS_DATA};
    int rc = defblock_store(0, &r);
    if (CLSFIL(0, 0) != 0) std::abort();
    if (rc == 0) {
        int16_t d = OPNRFIL(-1, t.dat_path.c_str(), t.variable ? FM_VARIABLE : 0);
        if (d >= 0) {
            use_set(d, t.variable);
            CLRFIL(d);
        }
    }
    lxfuzz::stop_isam();
    return 0;
}

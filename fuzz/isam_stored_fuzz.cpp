// isam_stored_fuzz: a stored ISAM description or field description that is
// the input. A sound set (two indexes, three described fields, a few
// records) is made once with the engine's own calls; each input replaces
// one of its definition blocks (the first byte chooses which: 0 the stored
// description, 1 the packed field description, 2 the field names), stored
// with the engine's definition-block call. Then the set is opened from its
// stored description, its description read back (GETIFIL, GETDODA in every
// mode), a record added and the records walked, and the set closed. Every
// step must end in an error number.
#include "engine/core/resources.h"
#include "fuzz/engine_common.h"

#include <cstring>

namespace {

constexpr int16_t RL = 20;
std::string dat_path, idx_path, idx2_path;
std::vector<uint8_t> dat_bytes, idx_bytes, idx2_bytes;

void init_engine() {
    state_set_current(nullptr);
    if (INTISAMX(8, 12, 4, 8, 0, nullptr, nullptr, nullptr) != 0) std::abort();
}

void stop_engine() {
    CLISAM();
    state_set_current(nullptr);
}

DODA field(const char* name, int16_t type, int16_t length) {
    DODA x{};
    x.name = const_cast<char*>(name);
    x.type = type;
    x.length = length;
    return x;
}

// The sound set, made once; its three files' bytes are kept.
void make_template() {
    std::string base = lxfuzz::temp_path("set");
    dat_path = base + ".dat";
    idx_path = base + ".idx";
    idx2_path = base + "_2.idx";
    KSEG s1[] = {{0, 4, 1}};
    KSEG s2[] = {{4, 8, 0}};
    IKEY keys[2] = {};
    keys[0].key_length = 4;
    keys[0].segment_count = 1;
    keys[0].segments = s1;
    keys[0].index_name = const_cast<char*>("byid");
    keys[1].key_length = 12;
    keys[1].duplicates = 1;
    keys[1].segment_count = 1;
    keys[1].segments = s2;
    keys[1].index_file = const_cast<char*>(idx2_path.c_str());
    IFIL f{};
    f.file_name = const_cast<char*>(base.c_str());
    f.data_file_no = -1;
    f.record_length = RL;
    f.index_count = 2;
    f.indexes = keys;
    f.first_field = const_cast<char*>("id");
    f.open_file_no = -1;
    init_engine();
    if (CREIFIL(&f) != 0) std::abort();
    const DODA fields[] = {field("id", 48, 0), field("name", 0, 8), field(nullptr, 0, 8)};
    if (PUTDODA(f.open_file_no, fields, 3) != 0) std::abort();
    uint8_t rec[RL];
    for (int i = 0; i < 3; ++i) {
        std::memset(rec, 'a' + i, RL);
        rec[0] = uint8_t(i + 1), rec[1] = rec[2] = rec[3] = 0;
        if (ADDREC(f.open_file_no, rec) != 0) std::abort();
    }
    if (CLIFIL(&f) != 0) std::abort();
    stop_engine();
    dat_bytes = lxfuzz::read_file(dat_path);
    idx_bytes = lxfuzz::read_file(idx_path);
    idx2_bytes = lxfuzz::read_file(idx2_path);
}

void restore_template() {
    if (!lxfuzz::write_file(dat_path, dat_bytes.data(), dat_bytes.size()) ||
        !lxfuzz::write_file(idx_path, idx_bytes.data(), idx_bytes.size()) ||
        !lxfuzz::write_file(idx2_path, idx2_bytes.data(), idx2_bytes.size()))
        std::abort();
}

void use_set(int16_t d) {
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
    ADDREC(d, rec);
    int n = 0;
    for (int rc = FRSREC(d, rec); rc == 0 && n < 16; rc = NXTREC(d, rec)) ++n;
    for (int k = 1; k <= 2; ++k) FRSREC(int16_t(d + k), rec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    lxfuzz::load_engine();
    make_template();
    std::string seeds = lxfuzz::seed_dir();
    if (seeds.empty()) return 0;
    // Seeds: the three blocks as the engine stored them.
    restore_template();
    init_engine();
    if (OPNFIL(0, dat_path.c_str(), 0) != 0) std::abort();
    for (int16_t n = 0; n < 3; ++n) {
        static uint8_t b[1 << 16];
        defblk_request r{b + 1, sizeof b - 1, n, DEF_CLASS_DATA, 0};
        if (GETDEFBLK(0, &r) != 0) continue;
        b[0] = uint8_t(n);
        char name[16];
        std::snprintf(name, sizeof name, "block%d", n);
        lxfuzz::write_seed(seeds, name, std::vector<uint8_t>(b, b + 1 + r.length));
    }
    CLSFIL(0, 0);
    stop_engine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1 + 60000) return 0;
    restore_template();
    init_engine();
    if (OPNFIL(0, dat_path.c_str(), 0) != 0) std::abort();
    defblk_store_request r{data + 1, uint32_t(size - 1), uint32_t(size - 1), int16_t(data[0] % 3), DEF_CLASS_DATA};
    int rc = defblock_store(0, &r);
    if (CLSFIL(0, 0) != 0) std::abort();
    if (rc == 0) {
        int16_t d = OPNRFIL(-1, dat_path.c_str(), 0);
        if (d >= 0) {
            use_set(d);
            CLRFIL(d);
        }
    }
    stop_engine();
    return 0;
}

// index_check_fuzz: an index file whose bytes are the input (after one byte
// that chooses the open mode), walked by the structural check. Damaged
// nodes reach the internal-error stop in the search paths by design; the
// check must report them instead: it returns 0 with a count of defects or
// an I/O error, reads nothing outside its node copies and ends.
#include "engine/index/check.h"
#include "fuzz/engine_common.h"

#include <cstring>

namespace {

void check_all(int16_t f) {
    global_state* gs = state_current();
    file_control_block* fcb = gs->fcb_table[f];
    int members = fcb->hdr.member_count;
    for (int m = 0; m <= members && f + m < 12; ++m) {
        file_control_block* mf = gs->fcb_table[f + m];
        if (!mf || mf->status != FCB_OPEN || mf->hdr.file_type != 1) continue;
        index_check_result r{};
        int rc = index_check(gs, mf, &r);
        if (rc == 0 && r.defects == 0 && r.keys != mf->hdr.entry_count) std::abort();  // sound means counted
        if (std::memchr(r.first_defect, 0, sizeof r.first_defect) == nullptr) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    lxfuzz::load_engine();
    std::string seeds = lxfuzz::seed_dir();
    if (seeds.empty()) return 0;
    lxfuzz::start_engine(2);
    std::string p = lxfuzz::temp_path("seed");
    // Three levels of 256-byte nodes, some keys deleted again.
    if (CREIDX(0, p.c_str(), 10, 0, 0, 0, 0, FM_NO_RESOURCES) == 0) {
        for (int i = 0; i < 300; ++i) {
            char k[11];
            std::snprintf(k, sizeof k, "key%07d", (i * 37) % 300);
            ADDKEY(0, k, uint32_t(1000 + i), 0);
        }
        for (int i = 0; i < 300; i += 3) {
            char k[11];
            std::snprintf(k, sizeof k, "key%07d", i);
            DELBLD(0, k);
        }
        CLSFIL(0, 0);
        lxfuzz::save_file_seed(seeds, p, "three_levels");
    }
    // Compressed keys with duplicates and a second member.
    if (CREIDX(0, p.c_str(), 12, 0x0C, 1, 1, 0, 0) == 0 && CREMEM(0, 6, 0, 0, 1) == 0) {
        for (int i = 0; i < 60; ++i) {
            char k[13];
            std::snprintf(k, sizeof k, "dup%05d", i / 4);
            k[8] = 0; k[9] = 0; k[10] = uint8_t(i >> 8); k[11] = uint8_t(i + 1);
            ADDKEY(0, k, uint32_t(i + 1), 0);
            char m[7];
            std::snprintf(m, sizeof m, "m%05d", i);
            ADDKEY(1, m, uint32_t(i + 1), 0);
        }
        CLSFIL(0, 0);
        lxfuzz::save_file_seed(seeds, p, "members_compressed");
    }
    lxfuzz::stop_engine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const int16_t modes[2] = {FM_OPEN_DIRTY | FM_READ_ONLY, FM_OPEN_DIRTY};
    std::string p = lxfuzz::temp_path("input");
    if (!lxfuzz::write_file(p, data + 1, size - 1)) std::abort();
    lxfuzz::start_engine(2);
    if (OPNFIL(0, p.c_str(), modes[data[0] & 1]) == 0) {
        check_all(0);
        CLSFIL(0, 0);
    }
    lxfuzz::stop_engine();
    return 0;
}

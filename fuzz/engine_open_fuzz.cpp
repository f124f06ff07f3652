// engine_open_fuzz: an engine file whose bytes are the input. The first
// byte chooses how it is opened; the rest is the file. The file is opened,
// its records read (a fixed-length file also takes a record from its delete
// chain and gives it back), its resources walked and its definition blocks
// read, and it is closed. Every call must end in an error number: no read
// or write outside a buffer, no endless walk, no stop. Key searches are left
// out: a damaged node met there goes to the internal-error stop by design
// (index_check_fuzz covers the nodes).
#include "engine/core/resources.h"
#include "fuzz/engine_common.h"

#include <cstring>

namespace {

void walk_resources(int16_t f) {
    uint8_t buf[300];
    uint8_t id[80] = {};
    // First of type 0 (the engine's), then every other one after it.
    uint32_t pos = GETRES(f, id, buf, sizeof buf, 4);
    for (int i = 0; i < 64 && pos != 0; ++i) {
        std::memcpy(id, buf, 8);
        pos = GETRES(f, id, buf, sizeof buf, 128);
    }
    pos = GETRES(f, id, buf, sizeof buf, 8);
    for (int i = 0; i < 64 && pos != 0; ++i) {
        std::memcpy(id, buf, 8);
        GETRES(f, id, buf, 12, 0x40 | 2);
        pos = GETRES(f, id, buf, 16, 128);  // short buffer: 404 with a part copied
    }
    GETRES(f, "VL!DEF", buf, sizeof buf, 16);
    for (int16_t cls : {int16_t(DEF_CLASS_DATA), int16_t(DEF_CLASS_INDEX)})
        for (int16_t n = 0; n < 4; ++n) {
            defblk_request r{buf, sizeof buf, n, cls, 0};
            GETDEFBLK(f, &r);
        }
    uint8_t alt[512];
    GETALTSEQ(f, alt);
}

void read_records(int16_t f) {
    file_control_block* fcb = state_current()->fcb_table[f];
    const file_header h = fcb->hdr;
    static uint8_t rec[70000];
    if (h.file_type == 2) {
        uint32_t cand[] = {128, 256, h.delete_chain_head, h.logical_end, h.resource_anchor, h.physical_end - 1};
        for (uint32_t p : cand) {
            GTVLEN(f, p);
            RDVREC(f, p, rec, sizeof rec);
        }
        return;
    }
    uint32_t len = h.record_length ? h.record_length : 1;
    for (uint32_t i = 0; i < 16; ++i) REDREC(f, 128 + i * len, rec);
    REDREC(f, h.delete_chain_head, rec);
    REDREC(f, h.logical_end, rec);
    DATENT(f);
    SERIALNUM(f);
    // The delete chain: take a slot and put it back.
    uint32_t slot = NEWREC(f);
    if (slot != 0) {
        std::memset(rec, 'r', len < sizeof rec ? len : sizeof rec);
        WRTREC(f, slot, rec);
        RETREC(f, slot);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    lxfuzz::load_engine();
    std::string seeds = lxfuzz::seed_dir();
    if (seeds.empty()) return 0;
    // Seeds: files the engine writes itself, each behind the open-mode byte 0.
    lxfuzz::start_engine(4);
    std::string p = lxfuzz::temp_path("seed");
    uint8_t rec[40];
    if (CREDAT(0, p.c_str(), 24, 0, 0) == 0) {
        for (int i = 0; i < 6; ++i) {
            std::memset(rec, 'a' + i, sizeof rec);
            uint32_t at = NEWREC(0);
            WRTREC(0, at, rec);
            if (i == 2) RETREC(0, at);
        }
        uint8_t res[32] = {7, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 'n', 'a', 'm', 'e', 0, 'd', 'a', 't', 'a'};
        ADDRES(0, res, sizeof res);
        ADDRES(0, res, sizeof res);
        CLSFIL(0, 0);
        lxfuzz::save_file_seed(seeds, p, "fixed");
    }
    if (CREDAT(0, p.c_str(), 64, 0, FM_VARIABLE) == 0) {
        for (uint32_t n : {10u, 50u, 200u}) {
            uint32_t at = NEWVREC(0, n);
            static uint8_t v[200];
            std::memset(v, 'v', n);
            WRTVREC(0, at, v, n);
        }
        CLSFIL(0, 0);
        lxfuzz::save_file_seed(seeds, p, "variable");
    }
    if (CREIDX(0, p.c_str(), 8, 0, 0, 0, 0, 0) == 0) {
        for (int i = 0; i < 40; ++i) {
            char k[9];
            std::snprintf(k, sizeof k, "k%07d", i);
            ADDKEY(0, k, uint32_t(1000 + i), 0);
        }
        CLSFIL(0, 0);
        lxfuzz::save_file_seed(seeds, p, "index");
    }
    lxfuzz::stop_engine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const int16_t modes[4] = {FM_OPEN_DIRTY, FM_OPEN_DIRTY | FM_READ_ONLY, FM_OPEN_DIRTY | FM_SHARED, 0};
    int16_t mode = modes[data[0] & 3];
    std::string p = lxfuzz::temp_path("input");
    if (!lxfuzz::write_file(p, data + 1, size - 1)) std::abort();
    lxfuzz::start_engine(4);
    if (OPNFIL(0, p.c_str(), mode) == 0) {
        file_control_block* fcb = state_current()->fcb_table[0];
        if (fcb->hdr.file_type != 1) read_records(0);  // data files only
        walk_resources(0);
        GETFIL(0, 1);
        CLSFIL(0, 0);
    }
    lxfuzz::stop_engine();
    return 0;
}

// common.cpp: messages, engine start and stop, number formats.
#include "tools/lxq/common.h"

#include "engine/core/entry.h"
#include "engine/core/errors.h"
#include "engine/core/lxdsqarn.h"

#include <cstdio>
#include <cstring>

// Gives the commands one way to start and stop the engine and to word its errors and numbers. The
// error helpers read the engine's state block, so a text has to be fetched before engine_stop;
// without the block, error_text_of leaves out the system's reason and engine_last_error gives 0.
std::string error_text_of(int error) {
    std::string s = "error " + std::to_string(error);
    const char* text = error_text(error);
    if (text) {
        std::string t = text;
        size_t b = t.find_first_not_of(' ');
        size_t e = t.find_last_not_of(' ');
        if (b != std::string::npos) s += " (" + t.substr(b, e - b + 1) + ")";
    }
    const QNGV_HEAD* gv = static_cast<const QNGV_HEAD*>(GETQUARNGV());
    bool io = error == E_OPEN_FAILED || error == E_CREATE_DATA_FAILED || error == E_CREATE_INDEX_FAILED ||
              (error >= E_SEEK && error <= E_REACQUIRE) || error == E_DELETE_FILE;
    if (io && gv && gv->system_io_code > 0) s += ": " + std::string(std::strerror(gv->system_io_code));
    return s;
}

int engine_last_error() {
    const QNGV_HEAD* gv = static_cast<const QNGV_HEAD*>(GETQUARNGV());
    if (!gv) return 0;
    // The ISAM word wins when it is set; error_code counts only when that word is 0.
    return gv->isam_error ? gv->isam_error : gv->error_code;
}

void say_error(const std::string& what) { std::fprintf(stderr, "lxq: %s\n", what.c_str()); }

int engine_start(int sectors) {
    engine_load();
    // 47 usable file numbers (the most the ISAM layer takes), node buffers
    // enough to keep the upper levels of a few indexes of 100,000 keys,
    // data pages for the records.
    return INTISAMX(2048, 47, static_cast<int16_t>(sectors), 512, 33, nullptr, nullptr, nullptr);
}

void engine_stop() { CLISAM(); }

std::string grouped(uint64_t n) {
    std::string d = std::to_string(n);
    std::string out;
    for (size_t i = 0; i < d.size(); ++i) {
        // Looks at the digits still to come: 1234567 gets commas at i = 1 (6 left) and i = 4 (3
        // left). Testing i > 0 keeps 123456 from starting with one.
        if (i > 0 && (d.size() - i) % 3 == 0) out += ',';
        out += d[i];
    }
    return out;
}

std::string percent(double part, double whole) {
    if (whole <= 0) return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f%%", part * 100.0 / whole);
    return buf;
}

std::string hex32(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

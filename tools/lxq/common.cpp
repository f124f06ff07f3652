// common.cpp: messages, engine start and stop, number formats.
#include "tools/lxq/common.h"

#include "tools/lxq/interrupt.h"
#include "tools/lxq/progress.h"

#include "engine/core/entry.h"
#include "engine/core/errors.h"
#include "engine/core/files.h"
#include "engine/core/header.h"
#include "engine/core/lxdsqarn.h"
#include "platform/kernel/kernel.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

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

std::string name_too_long(const std::string& name) {
    if (name.size() <= FILE_NAME_LONGEST) return "";
    return "its file name " + name.substr(0, 16) + "... has " + std::to_string(name.size()) +
           " bytes; the engine takes file names of at most " + std::to_string(FILE_NAME_LONGEST);
}

namespace {

// Whether an open of `file` with `mode` (OF_* access and sharing) is kept
// out by another open of it.
bool kept_out(const std::string& file, int mode) {
    HFILE h = _lopen(file.c_str(), mode);
    if (h != HFILE_ERROR) {
        _lclose(h);
        return false;
    }
    return kernel_last_error() == EACCES;
}

}  // namespace

std::string other_program_use(const std::string& file, bool to_change) {
    // A refusal the system's permissions explain is not another program's.
    if (::access(file.c_str(), to_change ? R_OK | W_OK : R_OK) != 0) return "";
    if (!kept_out(file, to_change ? OF_READWRITE | OF_SHARE_EXCLUSIVE : OF_READ | OF_SHARE_DENY_WRITE)) return "";
    if (kept_out(file, OF_READ | OF_SHARE_DENY_NONE)) return "exclusively";
    if (kept_out(file, OF_READ | OF_SHARE_DENY_WRITE)) return "for writing";
    return "for reading";
}

std::string first_other_program_use(const std::vector<std::string>& files, bool to_change, std::string* file) {
    for (const std::string& name : files) {
        std::string use = other_program_use(name, to_change);
        if (use.empty()) continue;
        *file = name;
        return use;
    }
    return "";
}

std::string open_elsewhere_words(const std::string& file, const std::string& use, bool to_change) {
    return file + ": the set is open in another program (" + use + "); " +
           (to_change ? "changing it needs the set to itself (exclusive use, no other program in it)"
                      : "reading it needs that no other program writes to it (read-only use, others reading only)") +
           ": try again once the other program has closed it";
}

void say_error(const std::string& what) { std::fprintf(stderr, "lxq: %s\n", what.c_str()); }

namespace {

// The engine's buffers (engine_start): node buffers and data pages, each of
// the node size.
constexpr int16_t NODE_BUFFERS = 2048;
constexpr int16_t DATA_PAGES = 512;

struct work_note {
    std::string set, files;
    progress* bar = nullptr;
} work;

void say_before_stop(int16_t location) {
    if (work.bar) progress_clear(work.bar);
    std::fflush(stdout);
    const std::string& set = work.set.empty() ? std::string("SET") : work.set;
    std::fprintf(stderr,
                 "lxq: %s: damaged: the engine stops at its check #%d; 'lxq check %s' shows what is damaged, "
                 "and 'lxq rebuild %s' repairs it\n",
                 work.files.empty() ? set.c_str() : work.files.c_str(), location, set.c_str(), set.c_str());
}

}  // namespace

void note_work(const std::string& set, const std::string& files, progress* bar) {
    work.set = set;
    work.files = files;
    work.bar = bar;
}

void engine_prepare() {
    engine_load();
    set_internal_stop_notice(say_before_stop);
}

int engine_start(int sectors) {
    engine_prepare();
    // 47 usable file numbers (the most the ISAM layer takes), node buffers
    // enough to keep the upper levels of a few indexes of 100,000 keys,
    // data pages for the records.
    return INTISAMX(NODE_BUFFERS, 47, static_cast<int16_t>(sectors), DATA_PAGES, 33, nullptr, nullptr, nullptr);
}

int engine_start_for_set(int sectors) {
    interrupt_catch();
    int rc = engine_start(sectors);
    if (rc == 0) return EXIT_OK;
    say_error("the engine does not start: " + error_text_of(rc));
    interrupt_release();
    return EXIT_FAILED;
}

uint64_t engine_unwritten_most(int sectors) {
    const uint64_t headers = 64 * 1024;  // every header and allocation field of 47 files, and more
    return uint64_t(NODE_BUFFERS + DATA_PAGES) * uint64_t(sectors) * SECTOR_SIZE + headers;
}

bool is_transfer_error(int error) {
    return (error >= E_SEEK && error <= E_NO_MORE_RECORDS) || error == E_SAVE || error == E_UNDO_FAILED;
}

bool engine_disk_full() {
    // A call that takes back its half-done change after the failed write
    // ends with transfers that succeed, which clear system_io_code; the
    // platform's last failed file call still holds the reason.
    const QNGV_HEAD* gv = static_cast<const QNGV_HEAD*>(GETQUARNGV());
    return (gv && gv->system_io_code == ENOSPC) || kernel_last_error() == ENOSPC;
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

// param_file_fuzz: a parameter file whose bytes are the input ('/' taken as
// '_', so that every name stays in the target's folder). First the run
// time's token reader and formatted reader read it: every read must move
// toward the end, tokens are cut to 255 characters and terminated. Then
// CREISAMX and OPNISAMX run on it: each must answer 0 or an engine error
// number with a message text; after a refusal the engine is not initialised,
// the state block holds the number, no file is open and the folder holds
// only the parameter file (a refused create deletes what it made); after a
// success CLISAM closes everything. The kernel's allocations are capped for
// each call (1,000), so a header asking for huge buffers meets the engine's
// own refusal.
#include "engine/core/errors.h"
#include "engine/core/runtime.h"
#include "fuzz/engine_common.h"

#include <dirent.h>
#include <unistd.h>

#include <cstring>

namespace {

const char PARAMS[] = "p.prm";

// Removes every file of the folder but the parameter file; the count removed.
int clear_folder() {
    int n = 0;
    DIR* d = opendir(".");
    if (!d) std::abort();
    while (dirent* e = readdir(d)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..") || !std::strcmp(e->d_name, PARAMS)) continue;
        std::remove(e->d_name);
        ++n;
    }
    closedir(d);
    return n;
}

void check_result(int rc) {
    if (rc != 0 && !error_text(rc)) std::abort();  // a number that is no error
    global_state* gs = state_current();
    if (!gs) std::abort();
    if (rc == 0) {
        if (!gs->is_initialized || gs->isam_error) std::abort();
        CLISAM();
        return;
    }
    if (gs->is_initialized && rc != E_ALREADY_INITIALIZED) std::abort();
    if (gs->isam_error != rc) std::abort();
    if (kernel_open_files() != 0) std::abort();
}

void tokens(const std::string& p, size_t size) {
    QNRT_STREAM* s = rt_open(p.c_str(), "r");
    if (!s) std::abort();
    char token[RT_TOKEN_SIZE + 8];
    size_t rounds = 0;
    for (;;) {
        std::memset(token, 0x55, sizeof token);
        int n = rt_read_token(s, token);
        if (n <= 0) break;
        if (n > RT_TOKEN_SIZE - 1 || token[n] != '\0' || std::strlen(token) != size_t(n)) std::abort();
        if (++rounds > size) std::abort();  // more tokens than bytes: no progress
    }
    rt_close(s);
    s = rt_open(p.c_str(), "r");
    if (!s) std::abort();
    rounds = 0;
    int a = 0, b = 0;
    char name[RT_TOKEN_SIZE];
    while (rt_scan(s, "%d %s %d", &a, name, &b) == 3)
        if (++rounds > size) std::abort();
    rt_close(s);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    lxfuzz::load_engine();
    std::string seeds = lxfuzz::seed_dir();
    if (seeds.empty()) return 0;
    // Two sets: an index file with a member and one of its own; a
    // variable-length data file with an index on its first variable field.
    const char text[] =
        "10 4 8 2\n0 d.dat 64 0 0 3\nfirst last\n1 d.idx 12 0 1 1 0 0 0 32 1\nbyid\n0 8 1\n"
        "2 20 0 0 0 32 1\nbyname\n8 20 2\n3 e.idx 4 0 0 0 0 0 1 32 1\nbycode\n28 4 0\n"
        "4 v.dat 16 0 4 1\nf2 l2\n5 v.idx 10 0 0 0 0 0 0 32 1\nbyvar\n0 10 4\n";
    lxfuzz::write_seed(seeds, "parameters", std::vector<uint8_t>(text, text + sizeof text - 1));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The folder of this process, entered at the first input (not before:
    // libFuzzer's own files are named from the folder it started in).
    static const bool entered = chdir(lxfuzz::temp_dir()) == 0;
    if (!entered) std::abort();
    std::vector<uint8_t> text(data, data + size);
    for (uint8_t& c : text)
        if (c == '/') c = '_';
    clear_folder();
    if (!lxfuzz::write_file(PARAMS, text.data(), text.size())) std::abort();
    tokens(PARAMS, size);

    const uint32_t live = kernel_live_blocks();
    state_set_current(nullptr);
    fault_fail_from(FAULT_ALLOC, 1000, 12);
    int rc = CREISAMX(PARAMS, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    check_result(rc);
    if (rc != 0 && clear_folder() != 0) std::abort();  // a refused create made files and left them
    fault_reset();  // the open gets an allowance of its own
    fault_fail_from(FAULT_ALLOC, 1000, 12);
    check_result(OPNISAMX(PARAMS, 0, nullptr, nullptr, nullptr, nullptr));
    fault_reset();
    if (global_state* gs = state_current()) {
        if (gs->is_initialized) STPUSR();
        if (state_current()) state_unregister(DEFAULT_INSTANCE_NAME);
    }
    state_set_current(nullptr);
    if (kernel_live_blocks() != live) std::abort();  // memory left behind
    clear_folder();
    return 0;
}

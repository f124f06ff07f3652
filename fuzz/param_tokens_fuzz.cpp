// param_tokens_fuzz: a parameter file whose bytes are the input, read with
// the run time's token reader and formatted reader as the parameter-file
// calls read them. Every read must consume the stream toward its end (the
// loops below would notice one that does not), and tokens must be cut to
// 255 characters and terminated.
#include "engine/core/runtime.h"
#include "fuzz/engine_common.h"

#include <cstring>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    lxfuzz::load_engine();
    std::string seeds = lxfuzz::seed_dir();
    if (seeds.empty()) return 0;
    // A parameter file as the engine's own writer stream puts it down.
    std::string p = lxfuzz::temp_path("seed");
    QNRT_STREAM* s = rt_open(p.c_str(), "w");
    if (!s) std::abort();
    const char text[] = "10 4 8 16\n0 cust 64 4096 0 2 0\n1 12 0 0 0 1\n0 8 2\n2 6 1 0 0 1\n10 4 0\n";
    rt_write(s, text, sizeof text - 1);
    rt_close(s);
    lxfuzz::write_seed(seeds, "parameters", lxfuzz::read_file(p));
    std::remove(p.c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string p = lxfuzz::temp_path("input");
    if (!lxfuzz::write_file(p, data, size)) std::abort();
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
    return 0;
}

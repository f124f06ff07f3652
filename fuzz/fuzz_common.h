// fuzz_common.h: what the fuzz targets share: a private temporary folder,
// whole files written from bytes, and the seed corpus a target writes with
// the modules' own calls when LX_FUZZ_SEEDS names a folder.
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace lxfuzz {

// A folder of this process, made at the first call and removed at exit.
inline const char* temp_dir() {
    static char dir[] = "/tmp/lxfuzz-XXXXXX";
    static bool made = false;
    if (!made) {
        if (!mkdtemp(dir)) std::abort();
        made = true;
        std::atexit([] {
            std::string cmd = std::string("rm -rf ") + dir;
            if (std::system(cmd.c_str()) != 0) std::fputs("lxfuzz: temp folder left behind\n", stderr);
        });
    }
    return dir;
}

inline std::string temp_path(const char* name) { return std::string(temp_dir()) + "/" + name; }

inline bool write_file(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

inline std::vector<uint8_t> read_file(const std::string& path) {
    std::vector<uint8_t> out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    uint8_t buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return out;
}

// The seed folder named by LX_FUZZ_SEEDS, or "" when none is asked for.
inline std::string seed_dir() {
    const char* d = std::getenv("LX_FUZZ_SEEDS");
    if (!d || !*d) return "";
    mkdir(d, 0700);
    return d;
}

inline void write_seed(const std::string& dir, const char* name, const std::vector<uint8_t>& bytes) {
    if (!write_file(dir + "/" + name, bytes.data(), bytes.size())) std::fprintf(stderr, "lxfuzz: cannot write %s\n", name);
}

// Saves seed `name`: the byte `way`, then `bytes`.
inline void write_seed(const std::string& dir, const char* name, uint8_t way, const std::string& bytes) {
    std::vector<uint8_t> b(1, way);
    b.insert(b.end(), bytes.begin(), bytes.end());
    write_seed(dir, name, b);
}

}  // namespace lxfuzz

// The platform ends the process with _exit (the engine's stops, ExitWindows);
// the targets are linked with --wrap=_exit so that such an end aborts and
// libFuzzer keeps the input that caused it.
// Included by exactly one file of each target.
extern "C" [[noreturn]] void __wrap__exit(int status) {
    std::fprintf(stderr, "lxfuzz: the process was ended (status %d)\n", status);
    std::abort();
}

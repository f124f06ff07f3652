// bench_common.h: what the store benchmarks (index, varlen, isam) share:
// the seeded mixer for their workloads, the stop on a failed call, sizes on
// disk, and LMDB's set-up and file size, so each peer is opened the same way
// in every program.
#pragma once
#include "engine/core/lxdsqarn.h"

#include <lmdb.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

// splitmix64 of x + the golden-ratio step: a fixed pseudo-random value per x.
inline uint64_t splitmix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Ends the benchmark when a store's call failed: its timings would mean nothing.
inline void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "%s: %s failed\n", program_invocation_short_name, what);
        std::exit(1);
    }
}

// Bytes of a file, or of every file below a folder.
inline uint64_t folder_bytes(const std::string& p) {
    uint64_t total = 0;
    std::error_code ec;
    if (std::filesystem::is_regular_file(p, ec)) return std::filesystem::file_size(p, ec);
    for (auto& e : std::filesystem::recursive_directory_iterator(p, ec))
        if (e.is_regular_file()) total += e.file_size();
    return total;
}

// An LMDB environment in dir/lmdb with a map of `map_bytes`, no sync.
inline MDB_env* lmdb_open(const std::string& dir, size_t map_bytes, unsigned max_dbs = 0) {
    MDB_env* env = nullptr;
    std::filesystem::create_directories(dir + "/lmdb");
    check(mdb_env_create(&env) == 0, "mdb_env_create");
    mdb_env_set_mapsize(env, map_bytes);
    if (max_dbs) mdb_env_set_maxdbs(env, max_dbs);
    check(mdb_env_open(env, (dir + "/lmdb").c_str(), MDB_NOSYNC | MDB_NOMETASYNC, 0664) == 0, "mdb_env_open");
    return env;
}

// LMDB's data file is as large as the pages in use (the map is sparse).
inline uint64_t lmdb_used_bytes(const std::string& dir, size_t map_bytes) {
    MDB_env* env;
    mdb_env_create(&env);
    mdb_env_set_mapsize(env, map_bytes);
    mdb_env_open(env, (dir + "/lmdb").c_str(), MDB_RDONLY, 0664);
    MDB_envinfo info;
    MDB_stat stat;
    mdb_env_info(env, &info);
    mdb_env_stat(env, &stat);
    mdb_env_close(env);
    return uint64_t(info.me_last_pgno + 1) * stat.ms_psize;
}

// Starts the engine for ISAM use with a cache of `cache_bytes` in node
// buffers and data pages of `page_bytes` each: three quarters node buffers
// (every lookup goes through an index), the rest data pages.
inline void isam_start_with_cache(size_t cache_bytes, size_t page_bytes) {
    const size_t pages = cache_bytes / page_bytes;
    const size_t buffers = pages / 4 * 3;
    check(pages - buffers >= 16 && buffers <= 32767, "cache size (1 .. 170 MB)");
    check(INTISAMX(int16_t(buffers), 8, int16_t(page_bytes / 128), int16_t(pages - buffers), 0, nullptr, nullptr,
                   nullptr) == 0,
          "INTISAMX");
}

// load_bench: building an index from N sorted 16-byte keys (each with a
// 4-byte record position) in one run, store by store:
//   the engine's LOADKEY (and, for the bytes per key, its ascending ADDKEY
//   with the split rule for increasing keys), LMDB putting each key with
//   MDB_APPEND in one write transaction, SQLite inserting the keys in order
//   into a WITHOUT ROWID table in one transaction.
// Each load runs from an empty store to the store closed (so every store's
// writes are counted), without sync; every store gets a cache of the same
// size. Printed: seconds, the ratio to the fastest peer, and the bytes the
// files take per key after the load.
//
// Usage: load_bench [N] [folder] [rounds]   (N defaults to 1,000,000; the
// stores take turns, `rounds` times (default 3), and the medians are shown)
#include "bench/bench_common.h"
#include "engine/core/lxdsqarn.h"

#include <lmdb.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr int KEY = 16;
constexpr size_t CACHE_BYTES = 64u << 20;  // every store's cache
constexpr int NODE_SECTORS = 16;           // 2,048-byte nodes
// The engine's node buffers: as many as the peers' cache holds (the
// buffer count is a 16-bit number).
constexpr int NODE_BUFFERS = int(std::min<size_t>(32000, CACHE_BYTES / (NODE_SECTORS * 128)));

using clock_type = std::chrono::steady_clock;

// The keys: 16 hexadecimal digits of distinct pseudo-random values,
// sorted, side by side in one block (so that reading the next key costs
// every store the same and no cache miss).
struct key_block {
    std::vector<char> bytes;
    size_t size() const { return bytes.size() / KEY; }
    const char* operator[](size_t i) const { return bytes.data() + i * KEY; }
};

key_block sorted_keys(size_t n) {
    std::vector<std::string> k;
    k.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        char b[KEY + 1];
        std::snprintf(b, sizeof b, "%016" PRIx64, splitmix(i));
        k.emplace_back(b, KEY);
    }
    std::sort(k.begin(), k.end());
    key_block block;
    block.bytes.reserve(n * KEY);
    for (const std::string& s : k) block.bytes.insert(block.bytes.end(), s.begin(), s.end());
    return block;
}

// One way of building a store from the keys in `dir`; returns the bytes
// its files take afterwards.
struct loader {
    const char* name;
    bool peer;
    std::function<uint64_t(const std::string& dir, const key_block& keys)> run;
};

uint64_t engine_load(const std::string& dir, const key_block& keys, int key_type) {
    std::string f = dir + "/keys.idx";
    check(CREIDX(1, f.c_str(), KEY, int16_t(key_type), 0, 0, 0, FM_NO_RESOURCES) == 0, "CREIDX");
    for (size_t j = 0; j < keys.size(); ++j)
        check(LOADKEY(1, keys[j], uint32_t(j + 1), j ? 1 : 0) == 0, "LOADKEY");
    check(LOADKEY(1, nullptr, 0, 2) == 0, "LOADKEY finish");
    check(CLSFIL(1, 0) == 0, "CLSFIL");
    return folder_bytes(f);
}

uint64_t engine_add(const std::string& dir, const key_block& keys) {
    std::string f = dir + "/keys.idx";
    check(CREIDX(1, f.c_str(), KEY, 0, 0, 0, 0, FM_NO_RESOURCES) == 0, "CREIDX");
    for (size_t j = 0; j < keys.size(); ++j) check(ADDKEY(1, keys[j], uint32_t(j + 1), 1) == 0, "ADDKEY");
    check(CLSFIL(1, 0) == 0, "CLSFIL");
    return folder_bytes(f);
}

uint64_t lmdb_append(const std::string& dir, const key_block& keys) {
    const size_t map = size_t(8) << 30;
    MDB_env* env = lmdb_open(dir, map);
    MDB_txn* txn = nullptr;
    MDB_dbi dbi = 0;
    check(mdb_txn_begin(env, nullptr, 0, &txn) == 0, "mdb_txn_begin");
    check(mdb_dbi_open(txn, nullptr, 0, &dbi) == 0, "mdb_dbi_open");
    for (size_t j = 0; j < keys.size(); ++j) {
        uint32_t pos = uint32_t(j + 1);
        MDB_val key{KEY, const_cast<char*>(keys[j])};
        MDB_val val{4, &pos};
        check(mdb_put(txn, dbi, &key, &val, MDB_APPEND) == 0, "mdb_put");
    }
    check(mdb_txn_commit(txn) == 0, "mdb_txn_commit");
    mdb_env_close(env);
    return lmdb_used_bytes(dir, map);
}

uint64_t sqlite_insert(const std::string& dir, const key_block& keys) {
    sqlite3* db = nullptr;
    std::string f = dir + "/keys.sqlite";
    check(sqlite3_open(f.c_str(), &db) == SQLITE_OK, "sqlite3_open");
    std::string setup = "PRAGMA synchronous=OFF; PRAGMA journal_mode=OFF; PRAGMA cache_size=-" +
                        std::to_string(CACHE_BYTES / 1024) +
                        "; CREATE TABLE t(k BLOB PRIMARY KEY, v INTEGER) WITHOUT ROWID; BEGIN;";
    check(sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK, "sqlite setup");
    sqlite3_stmt* put = nullptr;
    check(sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?)", -1, &put, nullptr) == SQLITE_OK, "sqlite prepare");
    for (size_t j = 0; j < keys.size(); ++j) {
        sqlite3_bind_blob(put, 1, keys[j], KEY, SQLITE_STATIC);
        sqlite3_bind_int64(put, 2, int64_t(j + 1));
        check(sqlite3_step(put) == SQLITE_DONE, "sqlite insert");
        sqlite3_reset(put);
    }
    sqlite3_finalize(put);
    check(sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK, "sqlite commit");
    sqlite3_close(db);
    return folder_bytes(f);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    size_t n = argc > 1 ? size_t(std::strtoull(argv[1], nullptr, 10)) : 1000000;
    std::string root = argc > 2 ? argv[2] : std::filesystem::temp_directory_path().string() + "/load_bench";
    int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    check(INTREEX(int16_t(NODE_BUFFERS), 8, NODE_SECTORS, 4, 0, 0, 0, 0, 0, 0, 0) == 0, "INTREEX");
    const key_block keys = sorted_keys(n);

    const std::vector<loader> loaders = {
        {"engine LOADKEY", false, [](const std::string& d, const key_block& k) { return engine_load(d, k, 0); }},
        {"engine LOADKEY 0x0C", false,
         [](const std::string& d, const key_block& k) { return engine_load(d, k, 0x0C); }},
        {"engine ADDKEY asc", false, engine_add},
        {"LMDB MDB_APPEND", true, lmdb_append},
        {"SQLite", true, sqlite_insert},
    };
    std::vector<std::vector<double>> seconds(loaders.size());
    std::vector<uint64_t> bytes(loaders.size());
    for (int r = 0; r < rounds; ++r) {
        for (size_t i = 0; i < loaders.size(); ++i) {
            std::string dir = root + "/s" + std::to_string(i);
            std::filesystem::remove_all(dir);
            std::filesystem::create_directories(dir);
            auto t0 = clock_type::now();
            bytes[i] = loaders[i].run(dir, keys);
            seconds[i].push_back(std::chrono::duration<double>(clock_type::now() - t0).count());
            std::filesystem::remove_all(dir);
        }
    }
    STPUSR();

    double best = 1e30;
    for (size_t i = 0; i < loaders.size(); ++i)
        if (loaders[i].peer) best = std::min(best, median(seconds[i]));
    std::printf("N = %zu sorted 16-byte keys, 4-byte values; engine: %d node buffers of %d bytes; peers' caches %zu MB; "
                "median of %d rounds\n",
                n, NODE_BUFFERS, NODE_SECTORS * 128, CACHE_BYTES >> 20, rounds);
    std::printf("%-20s %9s %7s %9s %9s\n", "store", "load s", "/best", "keys/s", "B/key");
    for (size_t i = 0; i < loaders.size(); ++i) {
        double s = median(seconds[i]);
        std::printf("%-20s %9.3f %7.2f %9.2fM %9.1f\n", loaders[i].name, s, s / best, double(n) / s / 1e6,
                    double(bytes[i]) / double(n));
    }
    std::filesystem::remove_all(root);
    return 0;
}

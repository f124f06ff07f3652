// varlen_bench: variable-length records against peer stores, in one run.
// One workload of N operations (default 1,000,000) on records of random
// lengths 50..2,000 bytes, the same sequence for every store: 40% insert,
// 30% rewrite of a random live record (a new random length), 30% delete of
// a random live record. Reported per store: the time, and the size of its
// files after the run against the live bytes (the sum of the live records'
// lengths), which shows how well freed space is reused.
//
// The engine uses its low-level calls (NEWVREC, WRTVREC, RETVREC and the
// rewrite placement of the ISAM layer without keys); the peers keep the
// records under a 4-byte id: SQLite as BLOB rows of a rowid table, Berkeley
// DB and LMDB as B-tree values. No store syncs per operation; every store
// gets a cache of the same size. Every store ends with its files on disk:
// the engine's close commits its file (its clean header is written only
// after the data is on disk), so each peer's close ends with one sync too
// (LMDB mdb_env_sync, SQLite an fsync of its file after the commit,
// Berkeley DB's close, which writes its cache and syncs the file). The
// close's share of each store's time is printed beside it.
//
// Usage: varlen_bench [N] [folder] [store]   (store: run only the store of that name)
#include "bench/bench_common.h"
#include "engine/core/lxdsqarn.h"
#include "engine/core/state.h"
#include "engine/index/varlen.h"

#include <db.h>
#include <fcntl.h>
#include <lmdb.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr size_t CACHE_BYTES = 64u << 20;
constexpr uint32_t MIN_LENGTH = 50, MAX_LENGTH = 2000;
// The engine splits the cache between node buffers (the space index) and data
// pages, both of PAGE_BYTES: 4096, the page size the peers use here (SQLite's
// default, LMDB's and Berkeley DB's from the system's page and block size).
// 1,280 node buffers (5 MB) hold the space index of this workload (its leaves
// are sparse after a million random frees and reuses: about 1,470 nodes at the
// end, some of them on the deleted-node list); the other 59 MB are data pages.
// With 1,024 buffers some 23,000 node reads and as many node writes of
// evicted buffers came on top of the data pages' misses; with 1,280 about
// 2,600, and the 256 fewer data pages cost some 4,000 more page misses.
constexpr size_t PAGE_BYTES = 4096;
constexpr size_t NODE_BUFFERS = 1280;

using clock_type = std::chrono::steady_clock;

// The next value of a splitmix64 stream.
uint64_t next_random(uint64_t& x) {
    uint64_t r = splitmix(x);
    x += 0x9E3779B97F4A7C15ull;
    return r;
}

// One operation of the workload: on record `id` (a dense number; inserts
// take the next one), with `length` bytes.
enum op_kind : uint8_t { INSERT, REWRITE, DELETE };
struct op {
    op_kind kind;
    uint32_t id;
    uint32_t length;
};

// The sequence, and the live bytes at its end.
std::vector<op> make_ops(size_t n, uint64_t* live_bytes) {
    std::vector<op> ops;
    ops.reserve(n);
    std::vector<uint32_t> live;        // ids
    std::vector<uint32_t> slot_of;     // id -> index in live
    std::vector<uint32_t> length_of;   // id -> length
    uint64_t seed = 2024;
    uint32_t next = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint64_t r = next_random(seed);
        const uint32_t length = MIN_LENGTH + uint32_t((r >> 32) % (MAX_LENGTH - MIN_LENGTH + 1));
        const int choice = int(r % 10);
        if (live.empty() || choice < 4) {
            ops.push_back({INSERT, next, length});
            slot_of.push_back(uint32_t(live.size()));
            length_of.push_back(length);
            live.push_back(next++);
            continue;
        }
        const uint32_t at = uint32_t((r >> 8) % live.size());
        const uint32_t id = live[at];
        if (choice < 7) {
            ops.push_back({REWRITE, id, length});
            length_of[id] = length;
        } else {
            ops.push_back({DELETE, id, 0});
            live[at] = live.back();
            slot_of[live[at]] = at;
            live.pop_back();
        }
    }
    *live_bytes = 0;
    for (uint32_t id : live) *live_bytes += length_of[id];
    return ops;
}

struct store {
    const char* name;
    std::function<void(const std::string&)> open;
    std::function<void(const op&, const char*)> apply;
    std::function<void()> close;
    std::function<uint64_t(const std::string&)> bytes;
};

// ---- the engine ------------------------------------------------------------------------------
store engine_store() {
    auto where = std::make_shared<std::vector<uint32_t>>();  // id -> record position
    store s;
    s.name = "engine";
    s.open = [where](const std::string& dir) {
        std::string f = dir + "/records.dat";
        check(CREDAT(1, f.c_str(), 0, 0, FM_VARIABLE | FM_NO_RESOURCES) == 0, "CREDAT");
    };
    s.apply = [where](const op& o, const char* data) {
        std::vector<uint32_t>& w = *where;
        switch (o.kind) {
        case INSERT: {
            uint32_t p = NEWVREC(1, o.length);
            check(p != 0 && WRTVREC(1, p, data, o.length) == 0, "NEWVREC/WRTVREC");
            w.push_back(p);
            break;
        }
        case REWRITE: {
            global_state* gs = state_current();
            uint32_t place = 0;
            check(varlen_rewrite_place(gs, gs->fcb_table[1], 1, w[o.id], o.length, &place) == 0, "rewrite place");
            check(WRTVREC(1, place, data, o.length) == 0, "WRTVREC");
            if (place != w[o.id]) check(RETVREC(1, w[o.id]) == 0, "RETVREC old");
            w[o.id] = place;
            break;
        }
        case DELETE: check(RETVREC(1, w[o.id]) == 0, "RETVREC"); break;
        }
    };
    s.close = []() { check(CLSFIL(1, 0) == 0, "CLSFIL"); };
    s.bytes = [](const std::string& dir) { return folder_bytes(dir + "/records.dat"); };
    return s;
}

// Writes the file at `path` to disk, as a store's close would with syncing on.
void sync_file(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR);
    check(fd >= 0 && fsync(fd) == 0, "fsync");
    close(fd);
}

// ---- SQLite: BLOB rows of a rowid table, one transaction, its file synced once at the end ---------
store sqlite_store() {
    struct state {
        sqlite3* db = nullptr;
        sqlite3_stmt* put = nullptr;
        sqlite3_stmt* update = nullptr;
        sqlite3_stmt* del = nullptr;
        std::string path;
    };
    auto st = std::make_shared<state>();
    store s;
    s.name = "SQLite";
    s.open = [st](const std::string& dir) {
        st->path = dir + "/records.sqlite";
        check(sqlite3_open(st->path.c_str(), &st->db) == SQLITE_OK, "sqlite3_open");
        std::string setup = "PRAGMA synchronous=OFF; PRAGMA journal_mode=OFF; PRAGMA cache_size=-" +
                            std::to_string(CACHE_BYTES / 1024) + "; CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB); BEGIN;";
        check(sqlite3_exec(st->db, setup.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK, "sqlite setup");
        sqlite3_prepare_v2(st->db, "INSERT INTO t VALUES(?, ?)", -1, &st->put, nullptr);
        sqlite3_prepare_v2(st->db, "UPDATE t SET v = ? WHERE id = ?", -1, &st->update, nullptr);
        sqlite3_prepare_v2(st->db, "DELETE FROM t WHERE id = ?", -1, &st->del, nullptr);
    };
    s.apply = [st](const op& o, const char* data) {
        sqlite3_stmt* q = o.kind == INSERT ? st->put : o.kind == REWRITE ? st->update : st->del;
        if (o.kind == INSERT) {
            sqlite3_bind_int64(q, 1, o.id);
            sqlite3_bind_blob(q, 2, data, int(o.length), SQLITE_STATIC);
        } else if (o.kind == REWRITE) {
            sqlite3_bind_blob(q, 1, data, int(o.length), SQLITE_STATIC);
            sqlite3_bind_int64(q, 2, o.id);
        } else {
            sqlite3_bind_int64(q, 1, o.id);
        }
        check(sqlite3_step(q) == SQLITE_DONE, "sqlite step");
        sqlite3_reset(q);
    };
    s.close = [st]() {
        sqlite3_finalize(st->put);
        sqlite3_finalize(st->update);
        sqlite3_finalize(st->del);
        check(sqlite3_exec(st->db, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK, "sqlite commit");
        sqlite3_close(st->db);
        sync_file(st->path);
    };
    s.bytes = [](const std::string& dir) { return folder_bytes(dir + "/records.sqlite"); };
    return s;
}

// The id as a key that sorts numerically.
void id_key(uint32_t id, unsigned char* k) {
    k[0] = uint8_t(id >> 24);
    k[1] = uint8_t(id >> 16);
    k[2] = uint8_t(id >> 8);
    k[3] = uint8_t(id);
}

// ---- Berkeley DB: a B-tree database without environment or transactions -------------------------
store bdb_store() {
    auto db = std::make_shared<DB*>(nullptr);
    store s;
    s.name = "Berkeley DB";
    s.open = [db](const std::string& dir) {
        check(db_create(db.get(), nullptr, 0) == 0, "db_create");
        (*db)->set_cachesize(*db, 0, uint32_t(CACHE_BYTES), 1);
        check((*db)->open(*db, nullptr, (dir + "/records.bdb").c_str(), nullptr, DB_BTREE, DB_CREATE, 0664) == 0,
              "db open");
    };
    s.apply = [db](const op& o, const char* data) {
        unsigned char k[4];
        id_key(o.id, k);
        DBT key{}, val{};
        key.data = k;
        key.size = 4;
        if (o.kind == DELETE) {
            check((*db)->del(*db, nullptr, &key, 0) == 0, "db del");
            return;
        }
        val.data = const_cast<char*>(data);
        val.size = o.length;
        check((*db)->put(*db, nullptr, &key, &val, 0) == 0, "db put");
    };
    s.close = [db]() { (*db)->close(*db, 0); };
    s.bytes = [](const std::string& dir) { return folder_bytes(dir + "/records.bdb"); };
    return s;
}

// ---- LMDB: one write transaction, synced once after its commit --------------------------------------
store lmdb_store() {
    struct state {
        MDB_env* env = nullptr;
        MDB_dbi dbi = 0;
        MDB_txn* txn = nullptr;
    };
    auto st = std::make_shared<state>();
    store s;
    s.name = "LMDB";
    s.open = [st](const std::string& dir) {
        st->env = lmdb_open(dir, size_t(16) << 30);
        check(mdb_txn_begin(st->env, nullptr, 0, &st->txn) == 0, "mdb_txn_begin");
        check(mdb_dbi_open(st->txn, nullptr, 0, &st->dbi) == 0, "mdb_dbi_open");
    };
    s.apply = [st](const op& o, const char* data) {
        unsigned char k[4];
        id_key(o.id, k);
        MDB_val key{4, k};
        if (o.kind == DELETE) {
            check(mdb_del(st->txn, st->dbi, &key, nullptr) == 0, "mdb_del");
            return;
        }
        MDB_val val{o.length, const_cast<char*>(data)};
        check(mdb_put(st->txn, st->dbi, &key, &val, 0) == 0, "mdb_put");
    };
    s.close = [st]() {
        check(mdb_txn_commit(st->txn) == 0, "mdb_txn_commit");
        check(mdb_env_sync(st->env, 1) == 0, "mdb_env_sync");
        mdb_env_close(st->env);
    };
    s.bytes = [](const std::string& dir) { return lmdb_used_bytes(dir, size_t(16) << 30); };
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    size_t n = argc > 1 ? size_t(std::strtoull(argv[1], nullptr, 10)) : 1000000;
    std::string root = argc > 2 ? argv[2] : std::filesystem::temp_directory_path().string() + "/varlen_bench";
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);

    // The engine: node buffers and data pages of PAGE_BYTES, as many as the
    // peers' cache holds. (The space index of a file with many free chunks
    // wants node buffers: with 64 of them every allocation reads a node.)
    check(INTREEX(int16_t(NODE_BUFFERS), 4, int16_t(PAGE_BYTES / 128), int16_t(CACHE_BYTES / PAGE_BYTES - NODE_BUFFERS), 0,
                  0, 0, 0, 0, 0, 0) == 0,
          "INTREEX");
    uint64_t live_bytes = 0;
    std::vector<op> ops = make_ops(n, &live_bytes);
    std::vector<char> data(MAX_LENGTH);
    for (size_t i = 0; i < data.size(); ++i) data[i] = char('a' + i % 26);

    std::vector<store> stores = {engine_store(), sqlite_store(), bdb_store(), lmdb_store()};
    if (argc > 3) {
        std::vector<store> only;
        for (store& s : stores)
            if (std::strcmp(s.name, argv[3]) == 0) only.push_back(s);
        stores = only;
    }
    std::printf("%zu operations on records of %u..%u bytes; live bytes at the end: %.1f MB\n", n, MIN_LENGTH,
                MAX_LENGTH, double(live_bytes) / 1e6);
    // "close s" is the part of "seconds" the close took: every store writes
    // what it still holds in memory there and syncs its files (the engine
    // commits its file before it writes its clean header).
    std::printf("%-12s %10s %10s %12s %12s\n", "store", "seconds", "close s", "file MB", "file/live");
    double best_peer = 0;
    double engine_seconds = 0, engine_ratio = 0;
    for (size_t i = 0; i < stores.size(); ++i) {
        std::string dir = root + "/s" + std::to_string(i);
        std::filesystem::create_directories(dir);
        stores[i].open(dir);
        auto t0 = clock_type::now();
        for (const op& o : ops) stores[i].apply(o, data.data());
        auto t1 = clock_type::now();
        stores[i].close();
        const double seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
        const double close_seconds = std::chrono::duration<double>(clock_type::now() - t1).count();
        const uint64_t bytes = stores[i].bytes(dir);
        const double ratio = live_bytes ? double(bytes) / double(live_bytes) : 0;
        std::printf("%-12s %10.2f %10.2f %12.1f %12.2f\n", stores[i].name, seconds, close_seconds,
                    double(bytes) / 1e6, ratio);
        if (std::strcmp(stores[i].name, "engine") == 0) {
            engine_seconds = seconds;
            engine_ratio = ratio;
        } else if (best_peer == 0 || seconds < best_peer) {
            best_peer = seconds;
        }
    }
    if (engine_seconds > 0 && best_peer > 0)
        std::printf("engine time / fastest peer: %.2f (target <= 1.00)\n", engine_seconds / best_peer);
    if (engine_seconds > 0) std::printf("engine file / live bytes: %.2f (target <= 1.30)\n", engine_ratio);
    STPUSR();
    std::filesystem::remove_all(root);
    return 0;
}

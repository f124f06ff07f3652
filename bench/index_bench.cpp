// index_bench: the engine's B-link-tree index against peer stores, in one
// run, workload by workload (each workload runs on every store before the
// next begins):
//   W1 random-order insertion of N 16-byte keys with a 4-byte record position
//   W2 random point lookups of all N keys
//   W3 a full ordered scan
//   W4 ascending insertion of N keys into a fresh store
// and the bytes each store's files take per key after W1 and after W4.
// No store syncs per operation; every store gets a cache of the same size.
//
// Usage: index_bench [N] [folder] [node sizes] [key types]
// (N defaults to 1,000,000)
// Without node sizes: the engine's plain and 0x0C indexes in one pool of
// 2,048-byte nodes, beside every peer. With node sizes (bytes, comma
// separated, e.g. 1024,2048,4096): for each size, the engine's plain, 0x04,
// 0x08 and 0x0C indexes (or those of the key types given, comma separated,
// e.g. 0,12), each in an engine of its own (a state block of its own whose
// node buffers take as much memory as each peer's cache, at most 32,000
// buffers), beside LMDB; the memory the decoded forms of the compressed
// indexes take is printed after W1 and after W4. Times are CPU seconds.
#include "bench/bench_common.h"
#include "engine/core/lxdsqarn.h"
#include "engine/core/state.h"
#include "engine/index/node_pool.h"

#include <db.h>
#include <kclangc.h>
#include <leveldb/c.h>
#include <lmdb.h>
#include <sqlite3.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr int KEY = 16;
constexpr size_t CACHE_BYTES = 64u << 20;  // every store's cache

// Workloads are timed in the process's CPU time (background threads of a
// peer included): on a machine that other work shares, it varies far less
// from run to run than the time on the clock, and no workload here waits
// for a disk.
double cpu_now() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Keys: 16 hexadecimal digits of distinct pseudo-random 64-bit values.
struct key_set {
    std::vector<std::string> random;     // insertion and lookup order
    std::vector<std::string> ascending;  // the same keys, sorted
};

key_set make_keys(size_t n) {
    key_set k;
    k.random.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        char b[KEY + 1];
        std::snprintf(b, sizeof b, "%016" PRIx64, splitmix(i));
        k.random.emplace_back(b, KEY);
    }
    k.ascending = k.random;
    std::sort(k.ascending.begin(), k.ascending.end());
    return k;
}

// One store: open a fresh one, add, find, scan, close; sizes on disk.
struct store {
    const char* name;
    std::function<void(const std::string&)> open;
    std::function<void(const std::string&, uint32_t)> add;
    std::function<uint32_t(const std::string&)> find;
    std::function<uint64_t()> scan;  // keys visited
    std::function<void()> close;
    std::function<uint64_t(const std::string&)> bytes;  // after close
};

// ---- the engine ----------------------------------------------------------------------
// Split rule of ADDKEY: 0 (middle) for random keys, 1 (increasing keys) for W4.
int engine_rule = 0;

// An engine index with key type key_type (0 or compression bits); `block`
// is the state block it lives in (null: the current one, shared).
store engine_store(int key_type, void* block) {
    static int16_t next = 1;
    int16_t keyno = block ? 1 : next++;
    static const char* const names[] = {"engine", "engine 0x04", "engine 0x08", "engine 0x0C"};
    store s;
    s.name = names[(key_type >> 2) & 3];
    auto use = [block]() {
        if (block) SETQUARNGV(block);
    };
    s.open = [=](const std::string& dir) {
        use();
        std::string f = dir + "/keys.idx";
        check(CREIDX(keyno, f.c_str(), KEY, int16_t(key_type), 0, 0, 0, FM_NO_RESOURCES) == 0, "CREIDX");
    };
    s.add = [=](const std::string& k, uint32_t pos) {
        use();
        check(ADDKEY(keyno, k.data(), pos, int16_t(engine_rule)) == 0, "ADDKEY");
    };
    s.find = [=](const std::string& k) {
        use();
        return EQLKEY(keyno, k.data());
    };
    s.scan = [=]() {
        use();
        char out[KEY];
        uint64_t n = 0;
        for (uint32_t p = FRSKEY(keyno, out); p != 0; p = NXTKEY(keyno, out)) ++n;
        return n;
    };
    s.close = [=]() {
        use();
        check(CLSFIL(keyno, 0) == 0, "CLSFIL");
    };
    s.bytes = [](const std::string& dir) { return folder_bytes(dir + "/keys.idx"); };
    return s;
}

// Node buffers for about 40 bytes per key at `node_size`-byte nodes (at
// most 32,000).
int engine_buffers(size_t n, int node_size) {
    return int(std::min<uint64_t>(32000, n * 40 / uint64_t(node_size) + 64));
}

// A state block of its own with `buffers` node buffers of `sectors` sectors.
void* engine_block(int buffers, int sectors) {
    void* block = INITQUARNGV();
    check(block != nullptr, "INITQUARNGV");
    check(INTREEX(int16_t(buffers), 8, int16_t(sectors), 4, 0, 0, 0, 0, 0, 0, 0) == 0, "INTREEX");
    return block;
}

// "engine 0x0C forms: 1,234 of 19,595 buffers (3.1 MB), 5,678 forms in slots
// of 3.0 MB and 9,012 in place, entries 2.5 MB"
void print_forms(const char* name, void* block, int buffers) {
    SETQUARNGV(block);
    node_forms_usage u{};
    node_forms_measure(static_cast<global_state*>(block), &u);
    std::printf("  %-12s forms: %u of %d buffers (%.1f MB), %u forms in slots of %.1f MB and %u in place, entries %.1f MB\n",
                name, u.buffers, buffers, u.buffer_bytes / 1048576.0, u.forms - u.in_place, u.slot_bytes / 1048576.0,
                u.in_place, u.entry_bytes / 1048576.0);
}

// ---- LMDB: one write transaction per workload, no sync ------------------------------------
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
        st->env = lmdb_open(dir, size_t(8) << 30);
        check(mdb_txn_begin(st->env, nullptr, 0, &st->txn) == 0, "mdb_txn_begin");
        check(mdb_dbi_open(st->txn, nullptr, 0, &st->dbi) == 0, "mdb_dbi_open");
    };
    s.add = [st](const std::string& k, uint32_t pos) {
        MDB_val key{KEY, const_cast<char*>(k.data())};
        MDB_val val{4, &pos};
        check(mdb_put(st->txn, st->dbi, &key, &val, 0) == 0, "mdb_put");
    };
    s.find = [st](const std::string& k) {
        MDB_val key{KEY, const_cast<char*>(k.data())};
        MDB_val val;
        if (mdb_get(st->txn, st->dbi, &key, &val) != 0) return uint32_t(0);
        uint32_t p;
        std::memcpy(&p, val.mv_data, 4);
        return p;
    };
    s.scan = [st]() {
        MDB_cursor* c;
        check(mdb_cursor_open(st->txn, st->dbi, &c) == 0, "mdb_cursor_open");
        MDB_val k, v;
        uint64_t n = 0;
        for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) ++n;
        mdb_cursor_close(c);
        return n;
    };
    s.close = [st]() {
        check(mdb_txn_commit(st->txn) == 0, "mdb_txn_commit");
        mdb_env_close(st->env);
    };
    s.bytes = [](const std::string& dir) { return lmdb_used_bytes(dir, size_t(8) << 30); };
    return s;
}

// ---- Berkeley DB: a B-tree database without environment or transactions ---------------------
store bdb_store() {
    auto db = std::make_shared<DB*>(nullptr);
    store s;
    s.name = "Berkeley DB";
    s.open = [db](const std::string& dir) {
        check(db_create(db.get(), nullptr, 0) == 0, "db_create");
        (*db)->set_cachesize(*db, 0, uint32_t(CACHE_BYTES), 1);
        check((*db)->open(*db, nullptr, (dir + "/keys.bdb").c_str(), nullptr, DB_BTREE, DB_CREATE, 0664) == 0, "db open");
    };
    s.add = [db](const std::string& k, uint32_t pos) {
        DBT key{}, val{};
        key.data = const_cast<char*>(k.data());
        key.size = KEY;
        val.data = &pos;
        val.size = 4;
        check((*db)->put(*db, nullptr, &key, &val, 0) == 0, "db put");
    };
    s.find = [db](const std::string& k) {
        DBT key{}, val{};
        uint32_t p = 0;
        key.data = const_cast<char*>(k.data());
        key.size = KEY;
        val.data = &p;
        val.ulen = 4;
        val.flags = DB_DBT_USERMEM;
        if ((*db)->get(*db, nullptr, &key, &val, 0) != 0) return uint32_t(0);
        return p;
    };
    s.scan = [db]() {
        DBC* c;
        (*db)->cursor(*db, nullptr, &c, 0);
        DBT k{}, v{};
        uint64_t n = 0;
        while (c->get(c, &k, &v, DB_NEXT) == 0) ++n;
        c->close(c);
        return n;
    };
    s.close = [db]() { (*db)->close(*db, 0); };
    s.bytes = [](const std::string& dir) { return folder_bytes(dir + "/keys.bdb"); };
    return s;
}

// ---- Kyoto Cabinet: a file tree database (TreeDB) ----------------------------------------
store kyoto_store() {
    auto db = std::make_shared<KCDB*>(nullptr);
    store s;
    s.name = "Kyoto TreeDB";
    s.open = [db](const std::string& dir) {
        *db = kcdbnew();
        std::string path_and_tuning = dir + "/keys.kct#pccap=" + std::to_string(CACHE_BYTES);
        check(kcdbopen(*db, path_and_tuning.c_str(), KCOWRITER | KCOCREATE) != 0, "kcdbopen");
    };
    s.add = [db](const std::string& k, uint32_t pos) {
        check(kcdbset(*db, k.data(), KEY, reinterpret_cast<const char*>(&pos), 4) != 0, "kcdbset");
    };
    s.find = [db](const std::string& k) {
        uint32_t p = 0;
        if (kcdbgetbuf(*db, k.data(), KEY, reinterpret_cast<char*>(&p), 4) < 0) return uint32_t(0);
        return p;
    };
    s.scan = [db]() {
        KCCUR* c = kcdbcursor(*db);
        kccurjump(c);
        uint64_t n = 0;
        size_t ks;
        while (char* k = kccurgetkey(c, &ks, 1)) {
            kcfree(k);
            ++n;
        }
        kccurdel(c);
        return n;
    };
    s.close = [db]() {
        kcdbclose(*db);
        kcdbdel(*db);
    };
    s.bytes = [](const std::string& dir) { return folder_bytes(dir + "/keys.kct"); };
    return s;
}

// ---- SQLite: a WITHOUT ROWID table, one transaction per workload, no sync --------------------
store sqlite_store() {
    struct state {
        sqlite3* db = nullptr;
        sqlite3_stmt* put = nullptr;
        sqlite3_stmt* get = nullptr;
    };
    auto st = std::make_shared<state>();
    store s;
    s.name = "SQLite";
    s.open = [st](const std::string& dir) {
        check(sqlite3_open((dir + "/keys.sqlite").c_str(), &st->db) == SQLITE_OK, "sqlite3_open");
        std::string pragmas = "PRAGMA synchronous=OFF; PRAGMA journal_mode=OFF; PRAGMA cache_size=-" +
                              std::to_string(CACHE_BYTES / 1024) +
                              "; CREATE TABLE t(k BLOB PRIMARY KEY, v INTEGER) WITHOUT ROWID; BEGIN;";
        check(sqlite3_exec(st->db, pragmas.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK, "sqlite setup");
        sqlite3_prepare_v2(st->db, "INSERT INTO t VALUES(?, ?)", -1, &st->put, nullptr);
        sqlite3_prepare_v2(st->db, "SELECT v FROM t WHERE k = ?", -1, &st->get, nullptr);
    };
    s.add = [st](const std::string& k, uint32_t pos) {
        sqlite3_bind_blob(st->put, 1, k.data(), KEY, SQLITE_STATIC);
        sqlite3_bind_int64(st->put, 2, pos);
        check(sqlite3_step(st->put) == SQLITE_DONE, "sqlite insert");
        sqlite3_reset(st->put);
    };
    s.find = [st](const std::string& k) {
        sqlite3_bind_blob(st->get, 1, k.data(), KEY, SQLITE_STATIC);
        uint32_t p = 0;
        if (sqlite3_step(st->get) == SQLITE_ROW) p = uint32_t(sqlite3_column_int64(st->get, 0));
        sqlite3_reset(st->get);
        return p;
    };
    s.scan = [st]() {
        sqlite3_stmt* q;
        sqlite3_prepare_v2(st->db, "SELECT k, v FROM t ORDER BY k", -1, &q, nullptr);
        uint64_t n = 0;
        while (sqlite3_step(q) == SQLITE_ROW) ++n;
        sqlite3_finalize(q);
        return n;
    };
    s.close = [st]() {
        sqlite3_finalize(st->put);
        sqlite3_finalize(st->get);
        sqlite3_exec(st->db, "COMMIT;", nullptr, nullptr, nullptr);
        sqlite3_close(st->db);
    };
    s.bytes = [](const std::string& dir) { return folder_bytes(dir + "/keys.sqlite"); };
    return s;
}

// ---- LevelDB: default options, no sync, an LRU block cache ---------------------------------
store leveldb_store() {
    struct state {
        leveldb_t* db = nullptr;
        leveldb_options_t* options = nullptr;
        leveldb_cache_t* cache = nullptr;
        leveldb_writeoptions_t* w = nullptr;
        leveldb_readoptions_t* r = nullptr;
    };
    auto st = std::make_shared<state>();
    store s;
    s.name = "LevelDB";
    s.open = [st](const std::string& dir) {
        st->options = leveldb_options_create();
        leveldb_options_set_create_if_missing(st->options, 1);
        st->cache = leveldb_cache_create_lru(CACHE_BYTES);
        leveldb_options_set_cache(st->options, st->cache);
        char* err = nullptr;
        st->db = leveldb_open(st->options, (dir + "/leveldb").c_str(), &err);
        check(err == nullptr, "leveldb_open");
        st->w = leveldb_writeoptions_create();
        st->r = leveldb_readoptions_create();
    };
    s.add = [st](const std::string& k, uint32_t pos) {
        char* err = nullptr;
        leveldb_put(st->db, st->w, k.data(), KEY, reinterpret_cast<const char*>(&pos), 4, &err);
        check(err == nullptr, "leveldb_put");
    };
    s.find = [st](const std::string& k) {
        char* err = nullptr;
        size_t n = 0;
        char* v = leveldb_get(st->db, st->r, k.data(), KEY, &n, &err);
        uint32_t p = 0;
        if (v && n == 4) std::memcpy(&p, v, 4);
        leveldb_free(v);
        return p;
    };
    s.scan = [st]() {
        leveldb_iterator_t* it = leveldb_create_iterator(st->db, st->r);
        uint64_t n = 0;
        for (leveldb_iter_seek_to_first(it); leveldb_iter_valid(it); leveldb_iter_next(it)) ++n;
        leveldb_iter_destroy(it);
        return n;
    };
    s.close = [st]() {
        leveldb_close(st->db);
        leveldb_writeoptions_destroy(st->w);
        leveldb_readoptions_destroy(st->r);
        leveldb_options_destroy(st->options);
        leveldb_cache_destroy(st->cache);
    };
    s.bytes = [](const std::string& dir) { return folder_bytes(dir + "/leveldb"); };
    return s;
}

double seconds_since(double t0) { return cpu_now() - t0; }

}  // namespace

namespace {

// Runs W1..W4 on `stores` and prints their table; `blocks` (null entries
// for peers) get their forms printed after W1 and W4.
void run(size_t n, const std::string& root, const key_set& keys, std::vector<store>& stores,
         const std::vector<void*>& blocks, int buffers, int node_size, size_t lmdb) {
    const size_t count = stores.size();
    std::vector<std::string> dirs;
    for (size_t i = 0; i < count; ++i) {
        dirs.push_back(root + "/s" + std::to_string(i));
        std::filesystem::remove_all(dirs.back());
        std::filesystem::create_directories(dirs.back());
    }
    std::vector<std::vector<double>> t(count, std::vector<double>(4, 0));
    std::vector<double> bytes_w1(count), bytes_w4(count);
    auto forms = [&](const char* when) {
        bool any = false;
        for (size_t i = 0; i < count; ++i) {
            if (!blocks[i] || std::strcmp(stores[i].name, "engine") == 0) continue;
            if (!any) std::printf("decoded forms %s:\n", when);
            any = true;
            print_forms(stores[i].name, blocks[i], buffers);
        }
    };

    engine_rule = 0;
    // W1: random insertion (W2 and W3 then run on the same stores).
    for (size_t i = 0; i < count; ++i) {
        stores[i].open(dirs[i]);
        const double t0 = cpu_now();
        for (size_t j = 0; j < n; ++j) stores[i].add(keys.random[j], uint32_t(j + 1));
        t[i][0] = seconds_since(t0);
    }
    forms("after W1");
    // W2: random point lookups.
    for (size_t i = 0; i < count; ++i) {
        const double t0 = cpu_now();
        uint64_t hits = 0;
        for (size_t j = 0; j < n; ++j) hits += stores[i].find(keys.random[(j * 7919) % n]) != 0;
        t[i][1] = seconds_since(t0);
        check(hits == n, stores[i].name);
    }
    // W3: full ordered scan.
    for (size_t i = 0; i < count; ++i) {
        const double t0 = cpu_now();
        uint64_t seen = stores[i].scan();
        t[i][2] = seconds_since(t0);
        check(seen == n, stores[i].name);
    }
    for (size_t i = 0; i < count; ++i) {
        stores[i].close();
        bytes_w1[i] = double(stores[i].bytes(dirs[i])) / double(n);
        std::filesystem::remove_all(dirs[i]);
        std::filesystem::create_directories(dirs[i]);
    }
    // W4: ascending insertion into fresh stores.
    engine_rule = 1;
    for (size_t i = 0; i < count; ++i) {
        stores[i].open(dirs[i]);
        const double t0 = cpu_now();
        for (size_t j = 0; j < n; ++j) stores[i].add(keys.ascending[j], uint32_t(j + 1));
        t[i][3] = seconds_since(t0);
    }
    forms("after W4");
    for (size_t i = 0; i < count; ++i) {
        stores[i].close();
        bytes_w4[i] = double(stores[i].bytes(dirs[i])) / double(n);
        std::filesystem::remove_all(dirs[i]);
    }

    // Ratios to the fastest peer (the engine's own rows are not peers) and to LMDB.
    double best[4];
    for (int w = 0; w < 4; ++w) {
        best[w] = 1e30;
        for (size_t i = lmdb; i < count; ++i) best[w] = std::min(best[w], t[i][w]);
    }
    std::printf("N = %zu, 16-byte keys, 4-byte values; engine: %d node buffers of %d bytes%s; peers' caches %zu MB\n",
                n, buffers, node_size, lmdb > 2 || blocks[0] ? " per index" : "", CACHE_BYTES >> 20);
    std::printf("%-13s %9s %6s %6s %9s %6s %6s %9s %6s %6s %9s %6s %6s %8s %8s\n", "store", "W1 s", "/best", "/LMDB",
                "W2 s", "/best", "/LMDB", "W3 s", "/best", "/LMDB", "W4 s", "/best", "/LMDB", "B/key W1", "B/key W4");
    for (size_t i = 0; i < count; ++i) {
        std::printf("%-13s", stores[i].name);
        for (int w = 0; w < 4; ++w)
            std::printf(" %9.3f %6.2f %6.2f", t[i][w], t[i][w] / best[w], t[i][w] / t[lmdb][w]);
        std::printf(" %8.1f %8.1f\n", bytes_w1[i], bytes_w4[i]);
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    size_t n = argc > 1 ? size_t(std::strtoull(argv[1], nullptr, 10)) : 1000000;
    std::string root = argc > 2 ? argv[2] : std::filesystem::temp_directory_path().string() + "/index_bench";
    std::vector<int> sizes;
    if (argc > 3) {
        for (const char* p = argv[3]; *p;) {
            char* end = nullptr;
            long v = std::strtol(p, &end, 10);
            check(end != p && v >= 128 && v % 128 == 0 && v / 128 <= 510, "a node size (a multiple of 128, at most 65280)");
            sizes.push_back(int(v));
            p = *end == ',' ? end + 1 : end;
        }
    }
    std::vector<int> types = {0x00, 0x04, 0x08, 0x0C};
    if (argc > 4) {
        types.clear();
        for (const char* p = argv[4]; *p;) {
            char* end = nullptr;
            long v = std::strtol(p, &end, 0);
            check(end != p && (v & ~long(KEYTYPE_COMPRESSION)) == 0, "a key type (0, 4, 8 or 12)");
            types.push_back(int(v));
            p = *end == ',' ? end + 1 : end;
        }
    }
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    key_set keys = make_keys(n);

    if (sizes.empty()) {
        // The engine: 2048-byte nodes, about 40 bytes of node buffers per key
        // (19,595 buffers, 40 MB, at a million keys) in one pool that both
        // engine indexes share. It holds either tree (30 MB plain, 27 MB with
        // 0x0C) but not both, so each index's W2 and W3 read back from its file
        // the nodes the other's workload pushed out (at a million keys, W3 of
        // the plain index reads about 12,700 leaves and writes about 1,500
        // changed nodes of the other). Each peer has a cache of its own.
        int buffers = engine_buffers(n, 2048);
        check(INTREEX(int16_t(buffers), 8, 16, 4, 0, 0, 0, 0, 0, 0, 0) == 0, "INTREEX");
        std::vector<store> stores = {engine_store(0, nullptr), engine_store(0x0C, nullptr), lmdb_store(), bdb_store(),
                                     kyoto_store(), sqlite_store(), leveldb_store()};
        std::vector<void*> blocks(stores.size(), nullptr);
        run(n, root, keys, stores, blocks, buffers, 2048, 2);
        STPUSR();
    } else {
        for (int size : sizes) {
            int buffers = int(std::min<size_t>(32000, CACHE_BYTES / size_t(size)));
            std::vector<store> stores;
            std::vector<void*> blocks;
            for (int type : types) {
                blocks.push_back(engine_block(buffers, size / 128));
                stores.push_back(engine_store(type, blocks.back()));
            }
            stores.push_back(lmdb_store());
            blocks.push_back(nullptr);
            run(n, root, keys, stores, blocks, buffers, size, stores.size() - 1);
            for (void* block : blocks) {
                if (!block) continue;
                SETQUARNGV(block);
                STPUSR();
                _MBFREE(block);
            }
        }
    }
    std::filesystem::remove_all(root);
    return 0;
}

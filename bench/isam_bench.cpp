// isam_bench: ISAM records with two indexes against peer stores, in one run.
// N records (default 1,000,000) of 128 bytes; bytes 0..15 are a 16-byte key
// (hexadecimal text of a pseudo-random value), bytes 16..23 an 8-byte
// unsigned integer key (a bijection of the record number), the rest filler.
// Both keys are unique. Phases, each timed on every store:
//   insert    the N records in random key order (ADDREC keeps both indexes)
//   lookup16  N point lookups of whole records through the 16-byte key
//   lookup8   N point lookups of whole records through the 8-byte key
//   scan      every record in 16-byte key order
// Peers: SQLite (a table with the two keys as indexed columns and the rest as
// a BLOB, one transaction, no sync), Berkeley DB (a primary B-tree by record
// number with two associated secondary B-trees, in one environment's cache)
// and LMDB (three key spaces, record number -> record and each key -> record
// number, kept in step by the benchmark, one write transaction, no sync).
// Every store gets a cache of the same size; no store syncs.
//
// Usage: isam_bench [N] [folder] [store|all] [cache MB]   (store: run only the store of that name)
#include "bench/bench_common.h"
#include "engine/core/lxdsqarn.h"

#include <db.h>
#include <lmdb.h>
#include <sqlite3.h>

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

constexpr int RL = 128, K16 = 16, K8 = 8;
// Every store's cache (the fourth argument, in MB). The engine splits it
// between node buffers and data pages, both of PAGE_BYTES: 4096, the page size
// the peers use here (SQLite's default, LMDB's and Berkeley DB's from the
// system's page and block size).
size_t CACHE_BYTES = 64u << 20;
constexpr size_t PAGE_BYTES = 4096;

using clock_type = std::chrono::steady_clock;

// The records, in insertion order, and a lookup order (another permutation).
struct workload {
    size_t n = 0;
    std::vector<uint8_t> records;  // n x RL
    std::vector<uint32_t> lookup;  // record numbers
    const uint8_t* rec(size_t i) const { return records.data() + i * RL; }
};

workload make_workload(size_t n) {
    workload w;
    w.n = n;
    w.records.resize(n * RL);
    for (size_t i = 0; i < n; ++i) {
        uint8_t* r = w.records.data() + i * RL;
        char k[K16 + 1];
        std::snprintf(k, sizeof k, "%016" PRIx64, splitmix(i));
        std::memcpy(r, k, K16);
        const uint64_t v = uint64_t(i) * 0x9E3779B97F4A7C15ull;  // odd multiplier: distinct values
        for (int b = 0; b < K8; ++b) r[K16 + b] = uint8_t(v >> (8 * b));
        for (int b = K16 + K8; b < RL; ++b) r[b] = uint8_t('a' + (i + size_t(b)) % 26);
    }
    w.lookup.resize(n);
    for (size_t i = 0; i < n; ++i) w.lookup[i] = uint32_t(i);
    for (size_t i = n; i > 1; --i) std::swap(w.lookup[i - 1], w.lookup[splitmix(i + 77) % i]);
    return w;
}

struct store {
    const char* name;
    std::function<void(const std::string&)> open;
    std::function<void(const workload&)> insert;
    // Looks record i up through the 16-byte (k == 16) or the 8-byte key and
    // checks the bytes it got.
    std::function<void(const workload&, size_t i, int k)> lookup;
    std::function<size_t(const workload&)> scan;  // records seen in key order
    std::function<void()> close;
};

void check_record(const workload& w, size_t i, const void* got, size_t length) {
    check(length >= RL && std::memcmp(got, w.rec(i), RL) == 0, "lookup result");
}

// ---- the engine: one ISAM set, two index files --------------------------------------------------
store engine_store() {
    static int d = -1;
    store s;
    s.name = "engine";
    s.open = [](const std::string& dir) {
        static std::string name;
        static std::string idx2;
        name = dir + "/w5";
        idx2 = dir + "/w5_k8.idx";
        static KSEG seg16[1] = {{0, K16, 0}};
        static KSEG seg8[1] = {{K16, K8, 1}};
        static IKEY keys[2] = {};
        keys[0].key_length = K16;
        keys[0].segment_count = 1;
        keys[0].segments = seg16;
        keys[1].key_length = K8;
        keys[1].segment_count = 1;
        keys[1].segments = seg8;
        keys[1].index_file = const_cast<char*>(idx2.c_str());
        static IFIL ifil = {};
        ifil.file_name = const_cast<char*>(name.c_str());
        ifil.data_file_no = -1;
        ifil.record_length = RL;
        ifil.data_mode = FM_NO_RESOURCES;
        ifil.index_count = 2;
        ifil.indexes = keys;
        ifil.open_file_no = -1;
        check(CREIFIL(&ifil) == 0, "CREIFIL");
        d = ifil.open_file_no;
    };
    s.insert = [](const workload& w) {
        uint8_t b[RL];
        for (size_t i = 0; i < w.n; ++i) {
            std::memcpy(b, w.rec(i), RL);
            check(ADDREC(int16_t(d), b) == 0, "ADDREC");
        }
    };
    s.lookup = [](const workload& w, size_t i, int k) {
        uint8_t t[K16], b[RL];
        const int16_t keyno = int16_t(k == K16 ? d + 1 : d + 2);
        std::memcpy(t, w.rec(i) + (k == K16 ? 0 : K16), size_t(k));
        check(EQLREC(keyno, t, b) == 0, "EQLREC");
        check_record(w, i, b, RL);
    };
    s.scan = [](const workload&) {
        uint8_t b[RL];
        size_t n = 0;
        for (int rc = FRSREC(int16_t(d + 1), b); rc == 0; rc = NXTREC(int16_t(d + 1), b)) ++n;
        return n;
    };
    s.close = []() { check(CLISAM() == 0, "CLISAM"); };
    return s;
}

// ---- SQLite ------------------------------------------------------------------------------------
store sqlite_store() {
    struct state {
        sqlite3* db = nullptr;
        sqlite3_stmt *put = nullptr, *get16 = nullptr, *get8 = nullptr;
    };
    static state st;
    store s;
    s.name = "SQLite";
    s.open = [](const std::string& dir) {
        check(sqlite3_open((dir + "/w5.sqlite").c_str(), &st.db) == SQLITE_OK, "sqlite3_open");
        std::string setup = "PRAGMA synchronous=OFF; PRAGMA journal_mode=OFF; PRAGMA cache_size=-" +
                            std::to_string(CACHE_BYTES / 1024) +
                            "; CREATE TABLE t(k16 BLOB, k8 INTEGER, rest BLOB);"
                            " CREATE UNIQUE INDEX t16 ON t(k16); CREATE UNIQUE INDEX t8 ON t(k8);";
        check(sqlite3_exec(st.db, setup.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK, "sqlite setup");
        sqlite3_prepare_v2(st.db, "INSERT INTO t VALUES(?, ?, ?)", -1, &st.put, nullptr);
        sqlite3_prepare_v2(st.db, "SELECT k16, k8, rest FROM t WHERE k16 = ?", -1, &st.get16, nullptr);
        sqlite3_prepare_v2(st.db, "SELECT k16, k8, rest FROM t WHERE k8 = ?", -1, &st.get8, nullptr);
    };
    s.insert = [](const workload& w) {
        check(sqlite3_exec(st.db, "BEGIN;", nullptr, nullptr, nullptr) == SQLITE_OK, "BEGIN");
        for (size_t i = 0; i < w.n; ++i) {
            const uint8_t* r = w.rec(i);
            int64_t k8;
            std::memcpy(&k8, r + K16, K8);
            sqlite3_bind_blob(st.put, 1, r, K16, SQLITE_STATIC);
            sqlite3_bind_int64(st.put, 2, k8);
            sqlite3_bind_blob(st.put, 3, r + K16 + K8, RL - K16 - K8, SQLITE_STATIC);
            check(sqlite3_step(st.put) == SQLITE_DONE, "sqlite insert");
            sqlite3_reset(st.put);
        }
        check(sqlite3_exec(st.db, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK, "COMMIT");
    };
    s.lookup = [](const workload& w, size_t i, int k) {
        const uint8_t* r = w.rec(i);
        sqlite3_stmt* q = k == K16 ? st.get16 : st.get8;
        if (k == K16) {
            sqlite3_bind_blob(q, 1, r, K16, SQLITE_STATIC);
        } else {
            int64_t k8;
            std::memcpy(&k8, r + K16, K8);
            sqlite3_bind_int64(q, 1, k8);
        }
        check(sqlite3_step(q) == SQLITE_ROW, "sqlite lookup");
        uint8_t b[RL];
        std::memcpy(b, sqlite3_column_blob(q, 0), K16);
        int64_t k8 = sqlite3_column_int64(q, 1);
        std::memcpy(b + K16, &k8, K8);
        std::memcpy(b + K16 + K8, sqlite3_column_blob(q, 2), RL - K16 - K8);
        sqlite3_reset(q);
        check_record(w, i, b, RL);
    };
    s.scan = [](const workload&) {
        sqlite3_stmt* q = nullptr;
        sqlite3_prepare_v2(st.db, "SELECT k16, k8, rest FROM t ORDER BY k16", -1, &q, nullptr);
        size_t n = 0;
        uint8_t b[RL];
        while (sqlite3_step(q) == SQLITE_ROW) {
            std::memcpy(b, sqlite3_column_blob(q, 0), K16);
            std::memcpy(b + K16 + K8, sqlite3_column_blob(q, 2), RL - K16 - K8);
            ++n;
        }
        sqlite3_finalize(q);
        return n;
    };
    s.close = []() {
        sqlite3_finalize(st.put);
        sqlite3_finalize(st.get16);
        sqlite3_finalize(st.get8);
        sqlite3_close(st.db);
    };
    return s;
}

// ---- Berkeley DB: primary plus two associated secondaries ----------------------------------------
int key16_of(DB*, const DBT*, const DBT* data, DBT* result) {
    std::memset(result, 0, sizeof *result);
    result->data = data->data;
    result->size = K16;
    return 0;
}
int key8_of(DB*, const DBT*, const DBT* data, DBT* result) {
    std::memset(result, 0, sizeof *result);
    result->data = static_cast<uint8_t*>(data->data) + K16;
    result->size = K8;
    return 0;
}

store bdb_store() {
    struct state {
        DB_ENV* env = nullptr;
        DB *primary = nullptr, *sec16 = nullptr, *sec8 = nullptr;
    };
    static state st;
    store s;
    s.name = "Berkeley DB";
    s.open = [](const std::string& dir) {
        check(db_env_create(&st.env, 0) == 0, "db_env_create");
        st.env->set_cachesize(st.env, 0, uint32_t(CACHE_BYTES), 1);
        check(st.env->open(st.env, dir.c_str(), DB_CREATE | DB_INIT_MPOOL | DB_PRIVATE, 0664) == 0, "env open");
        auto open_db = [](DB** db, const char* file) {
            check(db_create(db, st.env, 0) == 0, "db_create");
            check((*db)->open(*db, nullptr, file, nullptr, DB_BTREE, DB_CREATE, 0664) == 0, "db open");
        };
        open_db(&st.primary, "w5.bdb");
        open_db(&st.sec16, "w5_16.bdb");
        open_db(&st.sec8, "w5_8.bdb");
        check(st.primary->associate(st.primary, nullptr, st.sec16, key16_of, 0) == 0, "associate 16");
        check(st.primary->associate(st.primary, nullptr, st.sec8, key8_of, 0) == 0, "associate 8");
    };
    s.insert = [](const workload& w) {
        for (size_t i = 0; i < w.n; ++i) {
            uint8_t id[4] = {uint8_t(i >> 24), uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)};
            DBT key{}, val{};
            key.data = id;
            key.size = 4;
            val.data = const_cast<uint8_t*>(w.rec(i));
            val.size = RL;
            check(st.primary->put(st.primary, nullptr, &key, &val, 0) == 0, "db put");
        }
    };
    s.lookup = [](const workload& w, size_t i, int k) {
        DB* sec = k == K16 ? st.sec16 : st.sec8;
        DBT key{}, val{};
        key.data = const_cast<uint8_t*>(w.rec(i) + (k == K16 ? 0 : K16));
        key.size = uint32_t(k);
        check(sec->get(sec, nullptr, &key, &val, 0) == 0, "db secondary get");
        check_record(w, i, val.data, val.size);
    };
    s.scan = [](const workload&) {
        DBC* c = nullptr;
        check(st.sec16->cursor(st.sec16, nullptr, &c, 0) == 0, "cursor");
        DBT key{}, val{};
        size_t n = 0;
        while (c->get(c, &key, &val, DB_NEXT) == 0) ++n;
        c->close(c);
        return n;
    };
    s.close = []() {
        st.sec16->close(st.sec16, 0);
        st.sec8->close(st.sec8, 0);
        st.primary->close(st.primary, 0);
        st.env->close(st.env, 0);
    };
    return s;
}

// ---- LMDB: three key spaces kept in step -----------------------------------------------------------
store lmdb_store() {
    struct state {
        MDB_env* env = nullptr;
        MDB_dbi primary = 0, sec16 = 0, sec8 = 0;
        MDB_txn* txn = nullptr;
    };
    static state st;
    store s;
    s.name = "LMDB";
    s.open = [](const std::string& dir) {
        st.env = lmdb_open(dir, size_t(16) << 30, 4);
    };
    s.insert = [](const workload& w) {
        check(mdb_txn_begin(st.env, nullptr, 0, &st.txn) == 0, "mdb_txn_begin");
        check(mdb_dbi_open(st.txn, "records", MDB_CREATE, &st.primary) == 0, "dbi records");
        check(mdb_dbi_open(st.txn, "k16", MDB_CREATE, &st.sec16) == 0, "dbi k16");
        check(mdb_dbi_open(st.txn, "k8", MDB_CREATE, &st.sec8) == 0, "dbi k8");
        for (size_t i = 0; i < w.n; ++i) {
            uint8_t id[4] = {uint8_t(i >> 24), uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)};
            const uint8_t* r = w.rec(i);
            MDB_val key{4, id}, val{RL, const_cast<uint8_t*>(r)};
            check(mdb_put(st.txn, st.primary, &key, &val, 0) == 0, "mdb_put record");
            MDB_val k16{K16, const_cast<uint8_t*>(r)}, k8{K8, const_cast<uint8_t*>(r + K16)}, ref{4, id};
            check(mdb_put(st.txn, st.sec16, &k16, &ref, MDB_NOOVERWRITE) == 0, "mdb_put k16");
            check(mdb_put(st.txn, st.sec8, &k8, &ref, MDB_NOOVERWRITE) == 0, "mdb_put k8");
        }
        check(mdb_txn_commit(st.txn) == 0, "mdb_txn_commit");
        check(mdb_txn_begin(st.env, nullptr, MDB_RDONLY, &st.txn) == 0, "read txn");
    };
    s.lookup = [](const workload& w, size_t i, int k) {
        MDB_val key{size_t(k), const_cast<uint8_t*>(w.rec(i) + (k == K16 ? 0 : K16))}, ref, val;
        check(mdb_get(st.txn, k == K16 ? st.sec16 : st.sec8, &key, &ref) == 0, "mdb_get key");
        check(mdb_get(st.txn, st.primary, &ref, &val) == 0, "mdb_get record");
        check_record(w, i, val.mv_data, val.mv_size);
    };
    s.scan = [](const workload&) {
        MDB_cursor* c = nullptr;
        check(mdb_cursor_open(st.txn, st.sec16, &c) == 0, "cursor");
        MDB_val key, ref, val;
        size_t n = 0;
        uint8_t b[RL];
        while (mdb_cursor_get(c, &key, &ref, MDB_NEXT) == 0) {
            check(mdb_get(st.txn, st.primary, &ref, &val) == 0, "mdb_get record");
            std::memcpy(b, val.mv_data, RL);
            ++n;
        }
        mdb_cursor_close(c);
        return n;
    };
    s.close = []() {
        mdb_txn_abort(st.txn);
        mdb_env_close(st.env);
    };
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    size_t n = argc > 1 ? size_t(std::strtoull(argv[1], nullptr, 10)) : 1000000;
    std::string root = argc > 2 ? argv[2] : std::filesystem::temp_directory_path().string() + "/isam_bench";
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    if (argc > 4) CACHE_BYTES = size_t(std::strtoull(argv[4], nullptr, 10)) << 20;
    const workload w = make_workload(n);

    // The engine's cache: node buffers and data pages of PAGE_BYTES. Every
    // lookup goes through an index, so the indexes get the larger share:
    // three quarters of the cache, enough to hold both indexes whole (at a
    // million records about 30 MB and 17 MB); the data pages get the rest.
    isam_start_with_cache(CACHE_BYTES, PAGE_BYTES);

    std::vector<store> stores = {engine_store(), sqlite_store(), bdb_store(), lmdb_store()};
    const char* only = argc > 3 && std::strcmp(argv[3], "all") != 0 ? argv[3] : nullptr;
    std::printf("ISAM records: %zu records of %d bytes, a %d-byte and an %d-byte key; cache %zu MB per store\n", n, RL, K16, K8,
                CACHE_BYTES >> 20);
    std::printf("%-12s %10s %10s %10s %10s\n", "store", "insert s", "lookup16 s", "lookup8 s", "scan s");
    double t[4][4] = {};
    for (size_t si = 0; si < stores.size(); ++si) {
        store& s = stores[si];
        if (only && std::strcmp(only, s.name) != 0) continue;
        std::string dir = root + "/s" + std::to_string(si);
        std::filesystem::create_directories(dir);
        s.open(dir);
        auto t0 = clock_type::now();
        s.insert(w);
        auto t1 = clock_type::now();
        for (size_t i = 0; i < n; ++i) s.lookup(w, w.lookup[i], K16);
        auto t2 = clock_type::now();
        for (size_t i = 0; i < n; ++i) s.lookup(w, w.lookup[i], K8);
        auto t3 = clock_type::now();
        size_t seen = s.scan(w);
        auto t4 = clock_type::now();
        check(seen == n, "scan count");
        s.close();
        auto sec = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
        t[si][0] = sec(t0, t1);
        t[si][1] = sec(t1, t2);
        t[si][2] = sec(t2, t3);
        t[si][3] = sec(t3, t4);
        std::printf("%-12s %10.2f %10.2f %10.2f %10.2f\n", s.name, t[si][0], t[si][1], t[si][2], t[si][3]);
        std::fflush(stdout);
    }
    const size_t lmdb = 3;
    if (t[0][0] > 0 && t[lmdb][0] > 0)
        std::printf("engine / LMDB: insert %.2f, lookup16 %.2f, lookup8 %.2f, scan %.2f (target <= 1.00 for insert and "
                "lookups)\n",
                t[0][0] / t[lmdb][0], t[0][1] / t[lmdb][1], t[0][2] / t[lmdb][2], t[0][3] / t[lmdb][3]);
    std::filesystem::remove_all(root);
    return 0;
}

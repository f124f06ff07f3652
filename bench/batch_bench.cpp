// batch_bench: reading every record under one key prefix against peer
// stores, in one run. N records (default 1,000,000) of 128 bytes; bytes
// 0..15 are a unique 16-byte key whose first byte is one of ten digits (the
// group: N / 10 records each) followed by the hexadecimal text of a
// pseudo-random value, the rest filler. The records are added in random key
// order, so the records of one group lie all over the data. Timed: reading
// the N / 10 records of group '3' (each record's bytes copied into one
// buffer), repeated, the stores taking turns, medians reported:
//   engine       one BATSET (prefix selection, records returned) into a
//                buffer that holds them all
//   engine 64K   the same through a 64 KB buffer: a start and a next call
//                per bufferful
//   LMDB         a cursor over the key range in a key space key -> record
//                number, each record read from the key space of records
//                (the layout isam_bench gives LMDB)
//   LMDB clust.  a cursor over the key range in one key space key -> record
//   SQLite       SELECT k16, rest FROM t WHERE k16 >= ? AND k16 < ? (a table
//                with the key as an indexed column, the rest a BLOB)
// Every store gets a cache of the same size; no store syncs.
//
// Usage: batch_bench [N] [folder] [repeats] [cache MB] [store|all]   (store: run only the store of that name)
#include "bench/bench_common.h"
#include "engine/core/le.h"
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

constexpr int RL = 128, KL = 16;
constexpr char GROUP = '3';
size_t CACHE_BYTES = 64u << 20;
constexpr size_t PAGE_BYTES = 4096;

using clock_type = std::chrono::steady_clock;

struct workload {
    size_t n = 0;
    std::vector<uint8_t> records;  // n x RL, in insertion order
    size_t in_group = 0;
    const uint8_t* rec(size_t i) const { return records.data() + i * RL; }
};

workload make_workload(size_t n) {
    workload w;
    w.n = n;
    w.records.resize(n * RL);
    // Record i of the insertion order is record number perm[i]; its group is
    // its number mod 10, so every group has n / 10 records.
    std::vector<uint32_t> perm(n);
    for (size_t i = 0; i < n; ++i) perm[i] = uint32_t(i);
    for (size_t i = n; i > 1; --i) std::swap(perm[i - 1], perm[splitmix(i + 5) % i]);
    for (size_t i = 0; i < n; ++i) {
        const uint32_t number = perm[i];
        uint8_t* r = w.records.data() + i * RL;
        char k[KL + 2];
        std::snprintf(k, sizeof k, "%c%015" PRIx64, char('0' + number % 10), splitmix(number) >> 4);
        std::memcpy(r, k, KL);
        for (int b = KL; b < RL; ++b) r[b] = uint8_t('a' + (number + size_t(b)) % 26);
        if (k[0] == GROUP) ++w.in_group;
    }
    return w;
}

// Where a store left the records it read: `count` records of RL bytes,
// `stride` bytes apart from `first`.
struct records_read {
    const uint8_t* first;
    size_t stride;
    size_t count;
};
// A reader of the group: copies each record's bytes once, into `out` or
// into a buffer of its own (the engine's results), and says where.
struct store {
    const char* name;
    std::function<records_read(std::vector<uint8_t>* out)> read_group;
};

// Checks what a store read: every record of the group once, in key order,
// with its bytes.
void check_group(const workload& w, const records_read& got) {
    check(got.count == w.in_group, "count of the group's records");
    for (size_t i = 0; i < got.count; ++i) {
        const uint8_t* r = got.first + i * got.stride;
        check(r[0] == GROUP && r[RL - 1] >= 'a' && r[RL - 1] <= 'z', "record of the group");
        check(i == 0 || std::memcmp(r - got.stride, r, KL) < 0, "key order");
    }
}

// ---- the engine ---------------------------------------------------------------------------------
int16_t engine_datno = -1;

void engine_load(const std::string& dir, const workload& w) {
    static std::string name;
    name = dir + "/b";
    static KSEG seg[1] = {{0, KL, 0}};
    static IKEY key = {};
    key.key_length = KL;
    key.segment_count = 1;
    key.segments = seg;
    static IFIL ifil = {};
    ifil.file_name = const_cast<char*>(name.c_str());
    ifil.data_file_no = -1;
    ifil.record_length = RL;
    ifil.data_mode = FM_NO_RESOURCES;
    ifil.index_count = 1;
    ifil.indexes = &key;
    ifil.open_file_no = -1;
    check(CREIFIL(&ifil) == 0, "CREIFIL");
    engine_datno = ifil.open_file_no;
    uint8_t b[RL];
    for (size_t i = 0; i < w.n; ++i) {
        std::memcpy(b, w.rec(i), RL);
        check(ADDREC(engine_datno, b) == 0, "ADDREC");
    }
}

// Results are position + record, `buffer` bytes per call. When the buffer
// holds them all they are checked where BATSET put them; a smaller buffer's
// results are copied out after each call, as a caller that keeps them would.
records_read engine_read(std::vector<uint8_t>* out, std::vector<uint8_t>* results, size_t buffer) {
    struct {
        uint8_t counts[12];
        uint8_t prefix[2];
        uint8_t key[KL];
    } rq = {};
    put_u16(rq.prefix, 1);
    rq.key[0] = uint8_t(GROUP);
    const int16_t keyno = int16_t(engine_datno + 1);
    results->resize(buffer);
    size_t n = 0;
    int rc = BATSET(keyno, &rq, results->data(), uint32_t(buffer), BAT_RETRIEVE | BAT_RECORDS);
    check(rc == 0, "BATSET");
    const uint32_t matched = get_u32(rq.counts);
    if (get_u32(rq.counts + 8) == matched) {
        check(BATSET(keyno, nullptr, nullptr, 0, BAT_CANCEL) == 0, "BATSET cancel");
        return records_read{results->data() + 4, 4 + RL, matched};
    }
    while (rc == 0) {
        const uint32_t placed = get_u32(rq.counts + 8);
        for (uint32_t i = 0; i < placed; ++i)
            std::memcpy(out->data() + (n + i) * RL, results->data() + size_t(i) * (4 + RL) + 4, RL);
        n += placed;
        if (n == matched) break;
        rc = BATSET(keyno, &rq, results->data(), uint32_t(buffer), BAT_NEXT);
    }
    check(rc == 0, "BATSET next");
    check(BATSET(keyno, nullptr, nullptr, 0, BAT_CANCEL) == 0, "BATSET cancel");
    return records_read{out->data(), RL, n};
}

// ---- LMDB ---------------------------------------------------------------------------------------
struct lmdb_state {
    MDB_env* env = nullptr;
    MDB_dbi records = 0, by_key = 0, clustered = 0;
    MDB_txn* txn = nullptr;
} lm;

void lmdb_load(const std::string& dir, const workload& w) {
    lm.env = lmdb_open(dir, size_t(16) << 30, 4);
    check(mdb_txn_begin(lm.env, nullptr, 0, &lm.txn) == 0, "mdb_txn_begin");
    check(mdb_dbi_open(lm.txn, "records", MDB_CREATE, &lm.records) == 0, "dbi records");
    check(mdb_dbi_open(lm.txn, "k16", MDB_CREATE, &lm.by_key) == 0, "dbi k16");
    check(mdb_dbi_open(lm.txn, "clustered", MDB_CREATE, &lm.clustered) == 0, "dbi clustered");
    for (size_t i = 0; i < w.n; ++i) {
        uint8_t id[4] = {uint8_t(i >> 24), uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)};
        MDB_val key{4, id}, val{RL, const_cast<uint8_t*>(w.rec(i))};
        check(mdb_put(lm.txn, lm.records, &key, &val, 0) == 0, "mdb_put record");
        MDB_val k16{KL, const_cast<uint8_t*>(w.rec(i))}, ref{4, id};
        check(mdb_put(lm.txn, lm.by_key, &k16, &ref, MDB_NOOVERWRITE) == 0, "mdb_put k16");
        check(mdb_put(lm.txn, lm.clustered, &k16, &val, MDB_NOOVERWRITE) == 0, "mdb_put clustered");
    }
    check(mdb_txn_commit(lm.txn) == 0, "mdb_txn_commit");
    check(mdb_txn_begin(lm.env, nullptr, MDB_RDONLY, &lm.txn) == 0, "read txn");
}

records_read lmdb_read(std::vector<uint8_t>* out, bool clustered) {
    MDB_cursor* c = nullptr;
    check(mdb_cursor_open(lm.txn, clustered ? lm.clustered : lm.by_key, &c) == 0, "cursor");
    uint8_t start[1] = {uint8_t(GROUP)};
    MDB_val key{1, start}, val, rec;
    size_t n = 0;
    for (int rc = mdb_cursor_get(c, &key, &val, MDB_SET_RANGE); rc == 0 && static_cast<uint8_t*>(key.mv_data)[0] == GROUP;
         rc = mdb_cursor_get(c, &key, &val, MDB_NEXT)) {
        if (!clustered) {
            check(mdb_get(lm.txn, lm.records, &val, &rec) == 0, "mdb_get record");
            val = rec;
        }
        std::memcpy(out->data() + n * RL, val.mv_data, RL);
        ++n;
    }
    mdb_cursor_close(c);
    return records_read{out->data(), RL, n};
}

// ---- SQLite -------------------------------------------------------------------------------------
sqlite3* db = nullptr;
sqlite3_stmt* select_group = nullptr;

void sqlite_load(const std::string& dir, const workload& w) {
    check(sqlite3_open((dir + "/b.sqlite").c_str(), &db) == SQLITE_OK, "sqlite3_open");
    std::string setup = "PRAGMA synchronous=OFF; PRAGMA journal_mode=OFF; PRAGMA cache_size=-" +
                        std::to_string(CACHE_BYTES / 1024) +
                        "; CREATE TABLE t(k16 BLOB, rest BLOB); CREATE UNIQUE INDEX t16 ON t(k16);";
    check(sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK, "sqlite setup");
    sqlite3_stmt* put = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?)", -1, &put, nullptr);
    check(sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr) == SQLITE_OK, "BEGIN");
    for (size_t i = 0; i < w.n; ++i) {
        sqlite3_bind_blob(put, 1, w.rec(i), KL, SQLITE_STATIC);
        sqlite3_bind_blob(put, 2, w.rec(i) + KL, RL - KL, SQLITE_STATIC);
        check(sqlite3_step(put) == SQLITE_DONE, "sqlite insert");
        sqlite3_reset(put);
    }
    check(sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK, "COMMIT");
    sqlite3_finalize(put);
    sqlite3_prepare_v2(db, "SELECT k16, rest FROM t WHERE k16 >= ? AND k16 < ? ORDER BY k16", -1, &select_group,
                       nullptr);
}

records_read sqlite_read(std::vector<uint8_t>* out) {
    static const uint8_t low[1] = {uint8_t(GROUP)}, high[1] = {uint8_t(GROUP + 1)};
    sqlite3_bind_blob(select_group, 1, low, 1, SQLITE_STATIC);
    sqlite3_bind_blob(select_group, 2, high, 1, SQLITE_STATIC);
    size_t n = 0;
    while (sqlite3_step(select_group) == SQLITE_ROW) {
        uint8_t* r = out->data() + n * RL;
        std::memcpy(r, sqlite3_column_blob(select_group, 0), KL);
        std::memcpy(r + KL, sqlite3_column_blob(select_group, 1), RL - KL);
        ++n;
    }
    sqlite3_reset(select_group);
    return records_read{out->data(), RL, n};
}

}  // namespace

int main(int argc, char** argv) {
    size_t n = argc > 1 ? size_t(std::strtoull(argv[1], nullptr, 10)) : 1000000;
    std::string root = argc > 2 ? argv[2] : std::filesystem::temp_directory_path().string() + "/batch_bench";
    const int repeats = argc > 3 ? std::max(1, std::atoi(argv[3])) : 9;
    if (argc > 4) CACHE_BYTES = size_t(std::strtoull(argv[4], nullptr, 10)) << 20;
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    const workload w = make_workload(n);

    // The engine's cache as isam_bench splits it.
    isam_start_with_cache(CACHE_BYTES, PAGE_BYTES);
    std::filesystem::create_directories(root + "/engine");
    std::filesystem::create_directories(root + "/lmdb");
    std::filesystem::create_directories(root + "/sqlite");
    const std::string only = argc > 5 && std::strcmp(argv[5], "all") != 0 ? argv[5] : "";
    auto wanted = [&](const char* name) { return only.empty() || std::strncmp(name, only.c_str(), only.size()) == 0; };
    if (wanted("engine")) engine_load(root + "/engine", w);
    if (wanted("LMDB")) lmdb_load(root + "/lmdb", w);
    if (wanted("SQLite")) sqlite_load(root + "/sqlite", w);

    std::vector<uint8_t> whole(w.in_group * (4 + RL)), in_steps(64 * 1024);
    std::vector<store> stores = {
        {"engine", [&](std::vector<uint8_t>* out) { return engine_read(out, &whole, whole.size()); }},
        {"engine 64K", [&](std::vector<uint8_t>* out) { return engine_read(out, &in_steps, in_steps.size()); }},
        {"LMDB", [](std::vector<uint8_t>* out) { return lmdb_read(out, false); }},
        {"LMDB clust.", [](std::vector<uint8_t>* out) { return lmdb_read(out, true); }},
        {"SQLite", [](std::vector<uint8_t>* out) { return sqlite_read(out); }},
    };
    std::vector<std::vector<double>> ms(stores.size());
    std::vector<uint8_t> out(w.in_group * RL);
    for (int r = 0; r <= repeats; ++r) {
        for (size_t si = 0; si < stores.size(); ++si) {
            if (!wanted(stores[si].name)) continue;
            std::fill(out.begin(), out.end(), 0);
            auto t0 = clock_type::now();
            records_read got = stores[si].read_group(&out);
            auto t1 = clock_type::now();
            check_group(w, got);
            if (r > 0) ms[si].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());  // 0: warm-up
        }
    }
    std::printf("batch read: the %zu records under one prefix of %zu records of %d bytes; cache %zu MB per store; "
                "median of %d\n",
                w.in_group, n, RL, CACHE_BYTES >> 20, repeats);
    std::printf("%-12s %10s %10s\n", "store", "ms", "ns/record");
    std::vector<double> median(stores.size());
    for (size_t si = 0; si < stores.size(); ++si) {
        if (ms[si].empty()) continue;
        std::vector<double> v = ms[si];
        std::sort(v.begin(), v.end());
        median[si] = v[v.size() / 2];
        std::printf("%-12s %10.2f %10.1f\n", stores[si].name, median[si], median[si] * 1e6 / double(w.in_group));
    }
    const double peers = std::min({median[2], median[3], median[4]});
    if (only.empty())
        std::printf("engine / fastest peer: %.2f (64K buffer: %.2f); engine / LMDB %.2f, / LMDB clustered %.2f, / SQLite "
                "%.2f (target <= 1.00)\n",
                median[0] / peers, median[1] / peers, median[0] / median[2], median[0] / median[3],
                median[0] / median[4]);

    check(CLISAM() == 0, "CLISAM");
    if (lm.env) {
        mdb_txn_abort(lm.txn);
        mdb_env_close(lm.env);
    }
    if (db) {
        sqlite3_finalize(select_group);
        sqlite3_close(db);
    }
    std::filesystem::remove_all(root);
    return 0;
}

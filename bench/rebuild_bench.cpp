// rebuild_bench: rebuilding the three indexes of a set of N 128-byte
// records (default 1,000,000) from its data file, in one run:
//   engine  RBLIFIL of the closed set: the data file scanned and its chains
//           checked, every index file made again and loaded through the
//           external sort
//   SQLite  the same rows in a table (each key its own BLOB or INTEGER
//           column, the rest one BLOB); the three indexes created in one
//           transaction (the untimed set-up of each round drops them)
//   floor   what no rebuild can avoid: the data file read in 1 MB reads,
//           each index's keys (with the record position) taken from the
//           records and ordered with std::sort, each index's sorted keys
//           written sequentially to a file of its own
// The records: bytes 0..15 a unique key (hexadecimal text of a pseudo-random
// value), 16..19 a group (one of 1,000, an unsigned integer; duplicates),
// 20..43 a name (one of 64 words and a number: long shared prefixes; its
// index has leading compression and allows duplicates), the rest filler.
// Every store gets a cache of the same size (the engine's split between
// node buffers and data pages as isam_bench does); nothing syncs. The
// three take turns, `rounds` times; medians are printed with the ratios
// the targets are stated in (engine / SQLite <= 1.0, engine / floor <= 2.0).
//
// Usage: rebuild_bench [N] [folder] [rounds] [cache MB] [engine|SQLite|floor]
// (the last: run only that one, for profiles)
#include "bench/bench_common.h"
#include "engine/core/lxdsqarn.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr int RL = 128;
constexpr int UNIQUE_AT = 0, UNIQUE_LEN = 16;
constexpr int GROUP_AT = 16, GROUP_LEN = 4;
constexpr int NAME_AT = 20, NAME_LEN = 24;
constexpr uint32_t GROUPS = 1000;
constexpr size_t PAGE_BYTES = 4096;
size_t CACHE_BYTES = 64u << 20;

using clock_type = std::chrono::steady_clock;

const char* const WORDS[64] = {
    "anderson", "baker",    "carter",   "davidson", "edwards",  "fischer",  "garcia",   "harrison",
    "ingram",   "jackson",  "keller",   "lambert",  "morrison", "nielsen",  "olsen",    "peterson",
    "quinn",    "robinson", "schmidt",  "thompson", "underwood", "vasquez", "williams", "xavier",
    "young",    "zimmerman", "abbott",  "brennan",  "collins",  "dawson",   "ellis",    "foster",
    "gallagher", "hughes",  "irving",   "jensen",   "kowalski", "larsen",   "mitchell", "norris",
    "oconnor",  "parker",   "quigley",  "reynolds", "sullivan", "turner",   "ulrich",   "vaughn",
    "walker",   "xu",       "yates",    "zhang",    "archer",   "bishop",   "chandler", "donovan",
    "everett",  "fleming",  "gordon",   "hartley",  "ingalls",  "jordan",   "kendall",  "lawson",
};

void make_record(size_t i, uint8_t* r) {
    char k[UNIQUE_LEN + 1];
    std::snprintf(k, sizeof k, "%016" PRIx64, splitmix(i));
    std::memcpy(r + UNIQUE_AT, k, UNIQUE_LEN);
    const uint32_t group = uint32_t(splitmix(i + 0x51ed) % GROUPS);
    for (int b = 0; b < GROUP_LEN; ++b) r[GROUP_AT + b] = uint8_t(group >> (8 * b));  // little-endian
    char name[NAME_LEN + 1];
    const uint64_t h = splitmix(i + 0xa11ce);
    std::snprintf(name, sizeof name, "%-12s%012" PRIu64, WORDS[h % 64], uint64_t((h >> 8) % 1000000000000ull));
    std::memcpy(r + NAME_AT, name, NAME_LEN);
    for (int b = NAME_AT + NAME_LEN; b < RL; ++b) r[b] = uint8_t('a' + (i + size_t(b)) % 26);
}

double seconds_since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// ---- the engine ------------------------------------------------------------------------------

struct engine_set {
    std::string name, group_file, name_file;
    KSEG unique_seg[1] = {{UNIQUE_AT, UNIQUE_LEN, 0}};
    KSEG group_seg[1] = {{GROUP_AT, GROUP_LEN, 1}};  // unsigned: ordered as a number
    KSEG name_seg[1] = {{NAME_AT, NAME_LEN, 0}};
    IKEY keys[3] = {};
    IFIL ifil = {};

    explicit engine_set(const std::string& dir)
        : name(dir + "/set"), group_file(dir + "/set_group.idx"), name_file(dir + "/set_name.idx") {
        keys[0].key_length = UNIQUE_LEN;
        keys[0].segment_count = 1;
        keys[0].segments = unique_seg;
        keys[1].key_length = GROUP_LEN + 4;
        keys[1].duplicates = 1;
        keys[1].segment_count = 1;
        keys[1].segments = group_seg;
        keys[1].index_file = const_cast<char*>(group_file.c_str());
        keys[2].key_length = NAME_LEN + 4;
        keys[2].key_type = 0x04;  // leading compression
        keys[2].duplicates = 1;
        keys[2].segment_count = 1;
        keys[2].segments = name_seg;
        keys[2].index_file = const_cast<char*>(name_file.c_str());
        ifil.file_name = const_cast<char*>(name.c_str());
        ifil.data_file_no = -1;
        ifil.record_length = RL;
        ifil.data_mode = FM_NO_RESOURCES;  // every slot after the header is a record
        ifil.index_count = 3;
        ifil.indexes = keys;
        ifil.open_file_no = -1;
    }
};

// The data file alone: the first rebuild makes the index files.
void engine_fill(engine_set& s, size_t n) {
    s.ifil.index_count = 0;
    check(CREIFIL(&s.ifil) == 0, "CREIFIL");
    s.ifil.index_count = 3;
    const int16_t d = s.ifil.open_file_no;
    uint8_t r[RL];
    for (size_t i = 0; i < n; ++i) {
        make_record(i, r);
        check(ADDREC(d, r) == 0, "ADDREC");
    }
    s.ifil.index_count = 0;
    check(CLIFIL(&s.ifil) == 0, "CLIFIL");
    s.ifil.index_count = 3;
    s.ifil.data_file_no = -1;
}

double engine_rebuild(engine_set& s) {
    auto t0 = clock_type::now();
    check(RBLIFIL(&s.ifil) == 0, "RBLIFIL");
    return seconds_since(t0);
}

// Opens the rebuilt set and checks that every index holds every record.
void engine_verify(engine_set& s, size_t n) {
    s.ifil.data_file_no = -1;
    check(OPNIFIL(&s.ifil) == 0, "OPNIFIL");
    const int16_t d = s.ifil.open_file_no;
    for (int k = 0; k < 3; ++k) {
        uint8_t b[RL];
        size_t seen = 0;
        for (int rc = FRSREC(int16_t(d + 1 + k), b); rc == 0; rc = NXTREC(int16_t(d + 1 + k), b)) ++seen;
        check(seen == n, "a rebuilt index holds every record");
    }
    check(CLIFIL(&s.ifil) == 0, "CLIFIL");
    s.ifil.data_file_no = -1;
}

// ---- SQLite ----------------------------------------------------------------------------------

struct sqlite_set {
    sqlite3* db = nullptr;
};

void sqlite_exec(sqlite3* db, const std::string& sql, const char* what) {
    check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK, what);
}

void sqlite_fill(sqlite_set& s, const std::string& dir, size_t n) {
    check(sqlite3_open((dir + "/set.sqlite").c_str(), &s.db) == SQLITE_OK, "sqlite3_open");
    sqlite_exec(s.db,
                "PRAGMA synchronous=OFF; PRAGMA journal_mode=OFF; PRAGMA cache_size=-" +
                    std::to_string(CACHE_BYTES / 1024) +
                    "; CREATE TABLE t(k BLOB, grp INTEGER, name BLOB, rest BLOB); BEGIN;",
                "sqlite setup");
    sqlite3_stmt* put = nullptr;
    check(sqlite3_prepare_v2(s.db, "INSERT INTO t VALUES(?, ?, ?, ?)", -1, &put, nullptr) == SQLITE_OK, "prepare");
    uint8_t r[RL];
    for (size_t i = 0; i < n; ++i) {
        make_record(i, r);
        uint32_t group = 0;
        for (int b = 0; b < GROUP_LEN; ++b) group |= uint32_t(r[GROUP_AT + b]) << (8 * b);
        sqlite3_bind_blob(put, 1, r + UNIQUE_AT, UNIQUE_LEN, SQLITE_TRANSIENT);
        sqlite3_bind_int64(put, 2, group);
        sqlite3_bind_blob(put, 3, r + NAME_AT, NAME_LEN, SQLITE_TRANSIENT);
        sqlite3_bind_blob(put, 4, r + NAME_AT + NAME_LEN, RL - NAME_AT - NAME_LEN, SQLITE_TRANSIENT);
        check(sqlite3_step(put) == SQLITE_DONE, "sqlite insert");
        sqlite3_reset(put);
    }
    sqlite3_finalize(put);
    sqlite_exec(s.db, "COMMIT;", "sqlite commit");
}

double sqlite_rebuild(sqlite_set& s) {
    sqlite_exec(s.db, "DROP INDEX IF EXISTS t_k; DROP INDEX IF EXISTS t_grp; DROP INDEX IF EXISTS t_name;",
                "sqlite drop");
    auto t0 = clock_type::now();
    sqlite_exec(s.db,
                "BEGIN; CREATE UNIQUE INDEX t_k ON t(k); CREATE INDEX t_grp ON t(grp);"
                " CREATE INDEX t_name ON t(name); COMMIT;",
                "sqlite create index");
    return seconds_since(t0);
}

// ---- the floor -------------------------------------------------------------------------------

template <size_t N>
using entry = std::array<uint8_t, N>;

template <size_t N>
void sort_entries(std::vector<entry<N>>& v) {
    std::sort(v.begin(), v.end(),
              [](const entry<N>& a, const entry<N>& b) { return std::memcmp(a.data(), b.data(), N) < 0; });
}

template <size_t N>
void write_entries(const std::string& file, const std::vector<entry<N>>& v) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0664);
    check(fd >= 0, "floor open");
    const uint8_t* p = reinterpret_cast<const uint8_t*>(v.data());
    size_t left = v.size() * N;
    while (left) {
        size_t chunk = std::min<size_t>(left, 1u << 20);
        check(::write(fd, p, chunk) == ssize_t(chunk), "floor write");
        p += chunk;
        left -= chunk;
    }
    ::close(fd);
}

void put_be32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Reads the engine's data file (slots of RL bytes after its header's
// 128 bytes), builds each index's entries, sorts and writes them.
double floor_run(const std::string& data_file, const std::string& dir, size_t n) {
    auto t0 = clock_type::now();
    std::vector<entry<UNIQUE_LEN + 4>> unique;
    std::vector<entry<GROUP_LEN + 4>> group;
    std::vector<entry<NAME_LEN + 4>> name;
    unique.reserve(n);
    group.reserve(n);
    name.reserve(n);
    int fd = ::open(data_file.c_str(), O_RDONLY);
    check(fd >= 0, "floor open data");
    std::vector<uint8_t> chunk((1u << 20) / RL * RL);
    off_t at = RL;  // the first slot: the header's 128 bytes rounded up to a slot
    for (;;) {
        ssize_t got = ::pread(fd, chunk.data(), chunk.size(), at);
        check(got >= 0, "floor read");
        if (got < RL) break;
        for (ssize_t j = 0; j + RL <= got; j += RL) {
            const uint8_t* r = chunk.data() + j;
            const uint32_t pos = uint32_t(at + j);
            if (r[0] == 0xFF || r[0] == 0xFE) continue;  // deleted slots, resource records
            entry<UNIQUE_LEN + 4> u;
            std::memcpy(u.data(), r + UNIQUE_AT, UNIQUE_LEN);
            put_be32(u.data() + UNIQUE_LEN, pos);
            unique.push_back(u);
            entry<GROUP_LEN + 4> g;
            for (int b = 0; b < GROUP_LEN; ++b) g[size_t(b)] = r[GROUP_AT + GROUP_LEN - 1 - b];
            put_be32(g.data() + GROUP_LEN, pos);
            group.push_back(g);
            entry<NAME_LEN + 4> m;
            std::memcpy(m.data(), r + NAME_AT, NAME_LEN);
            put_be32(m.data() + NAME_LEN, pos);
            name.push_back(m);
        }
        at += got;
    }
    ::close(fd);
    check(unique.size() == n, "floor record count");
    sort_entries(unique);
    write_entries(dir + "/floor_unique", unique);
    sort_entries(group);
    write_entries(dir + "/floor_group", group);
    sort_entries(name);
    write_entries(dir + "/floor_name", name);
    return seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
    const size_t n = argc > 1 ? size_t(std::strtoull(argv[1], nullptr, 10)) : 1000000;
    const std::string root = argc > 2 ? argv[2] : std::filesystem::temp_directory_path().string() + "/rebuild_bench";
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    if (argc > 4) CACHE_BYTES = size_t(std::strtoull(argv[4], nullptr, 10)) << 20;
    const std::string only = argc > 5 ? argv[5] : "";
    auto runs = [&only](const char* name) { return only.empty() || only == name; };
    std::filesystem::remove_all(root);
    for (const char* sub : {"/engine", "/sqlite", "/floor"}) std::filesystem::create_directories(root + sub);
    isam_start_with_cache(CACHE_BYTES, PAGE_BYTES);

    engine_set es(root + "/engine");
    engine_fill(es, n);
    sqlite_set ss;
    if (runs("SQLite")) sqlite_fill(ss, root + "/sqlite", n);

    std::vector<double> engine_s{0}, sqlite_s{0}, floor_s{0};
    for (int r = 0; r < rounds; ++r) {
        if (runs("engine")) engine_s.push_back(engine_rebuild(es));
        if (runs("SQLite")) sqlite_s.push_back(sqlite_rebuild(ss));
        if (runs("floor")) floor_s.push_back(floor_run(es.name + ".dat", root + "/floor", n));
    }
    for (auto* v : {&engine_s, &sqlite_s, &floor_s})
        if (v->size() > 1) v->erase(v->begin());
    if (runs("engine")) engine_verify(es, n);
    const uint64_t engine_bytes = folder_bytes(root + "/engine");
    if (ss.db) sqlite3_close(ss.db);
    const uint64_t sqlite_bytes = folder_bytes(root + "/sqlite");
    CLISAM();

    const double e = median(engine_s), q = median(sqlite_s), f = median(floor_s);
    std::printf("rebuild: %zu records of %d bytes, indexes: %d-byte unique, %d-byte with duplicates, %d-byte compressed "
                "with duplicates; cache %zu MB per store; median of %d rounds\n",
                n, RL, UNIQUE_LEN, GROUP_LEN, NAME_LEN, CACHE_BYTES >> 20, rounds);
    std::printf("%-8s %9s %9s\n", "store", "seconds", "MB");
    std::printf("%-8s %9.3f %9.1f\n", "engine", e, double(engine_bytes) / 1e6);
    std::printf("%-8s %9.3f %9.1f\n", "SQLite", q, double(sqlite_bytes) / 1e6);
    std::printf("%-8s %9.3f\n", "floor", f);
    std::printf("engine / SQLite %.2f (target <= 1.00), engine / floor %.2f (target <= 2.00)\n", e / q, e / f);
    if (engine_s.size() == sqlite_s.size() && engine_s.size() == floor_s.size()) {
        // The same ratios round by round (the three ran one after the other),
        // less disturbed by a load that changes between rounds.
        std::vector<double> to_sqlite, to_floor;
        for (size_t r = 0; r < engine_s.size(); ++r) {
            to_sqlite.push_back(engine_s[r] / sqlite_s[r]);
            to_floor.push_back(engine_s[r] / floor_s[r]);
        }
        std::printf("median of the rounds' ratios: engine / SQLite %.2f, engine / floor %.2f\n", median(to_sqlite),
                    median(to_floor));
    }
    std::filesystem::remove_all(root);
    return 0;
}

// Tests of the rebuild: the external sort against std::sort and its work
// files under faults, and RBLIFIL over sets left by a process ended after
// its n-th write, by truncation, tearing and garbling, checked against a
// model of what was written.
#include "engine/isam/rebuild.h"
#include "engine/core/le.h"
#include "engine/core/page_cache.h"
#include "engine/core/records.h"
#include "engine/index/index_state.h"
#include "engine/isam/sort.h"
#include "tests/engine/isam/isam_fixture.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>

namespace {

size_t files_in(const std::string& dir) {
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(dir)) n += e.is_regular_file();
    return n;
}

}  // namespace

// ---- the sort -------------------------------------------------------------------------

class SortTest : public FileTest {};

TEST_F(SortTest, OrdersLikeStdSortFromTheSmallestAreaUpAndLeavesNoWorkFile) {
    init();
    struct sort_case {
        uint32_t area;     // bytes
        uint32_t records;
        uint32_t passes;   // merge passes before the last merge
    };
    // Records of 12 bytes; the smallest area holds six (one per merged run
    // and the merge's output).
    const sort_case cases[] = {
        {72, 0, 0},   {72, 1, 0},     {72, 6, 0},      {72, 7, 0},    {72, 30, 0},  {72, 31, 1},
        {72, 150, 1}, {72, 151, 2},   {72, 2000, 3},   {600, 50, 0},  {600, 250, 0}, {600, 251, 1},
        {600, 5000, 2}, {16000, 20000, 1},
    };
    std::mt19937 rng(7);
    for (const sort_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.area << " bytes, " << c.records << " records");
        sort_control* s = nullptr;
        ASSERT_EQ(0, sort_start(gs(), dir_.c_str(), 12, SORT_FAN_IN_MAX, c.area, &s));
        std::vector<std::string> model;
        for (uint32_t i = 0; i < c.records; ++i) {
            std::string r(12, '\0');
            for (auto& ch : r) ch = char(rng() % 4);  // many equal records
            model.push_back(r);
            ASSERT_EQ(0, sort_add(s, reinterpret_cast<const uint8_t*>(r.data())));
        }
        std::sort(model.begin(), model.end());
        std::vector<std::string> out;
        const uint8_t* rec = nullptr;
        int rc;
        while ((rc = sort_next(s, &rec)) == 0) out.push_back(std::string(reinterpret_cast<const char*>(rec), 12));
        EXPECT_EQ(1, rc);
        EXPECT_EQ(model, out);
        sort_figures fig;
        sort_get_figures(s, &fig);
        EXPECT_EQ(c.passes, fig.passes);
        EXPECT_EQ(0u, files_in(dir_)) << "a work file outlived the stream";
        EXPECT_LE(fig.work_files, 2u);
        sort_end(s);
    }
}

TEST_F(SortTest, InjectedWriteReadAndAllocationFaultsLeaveNoWorkFile) {
    init();
    const fault_op ops[] = {FAULT_WRITE, FAULT_READ, FAULT_ALLOC, FAULT_OPEN};
    for (fault_op op : ops) {
        for (uint32_t n = 1;; ++n) {
            SCOPED_TRACE(testing::Message() << "op " << int(op) << " n " << n);
            ASSERT_LT(n, 2000u);
            fault_reset();
            fault_fail_nth(op, n, 28);
            sort_control* s = nullptr;
            int rc = sort_start(gs(), dir_.c_str(), 8, SORT_FAN_IN_MAX, 48, &s);
            uint64_t sum_in = 0, sum_out = 0;
            uint32_t count = 0;
            for (uint32_t i = 0; i < 400 && !rc; ++i) {
                uint8_t r[8];
                put_be32(r, (i * 2654435761u) >> 3);
                put_be32(r + 4, i);
                sum_in += get_be32(r);
                rc = sort_add(s, r);
            }
            const uint8_t* rec = nullptr;
            while (!rc && (rc = sort_next(s, &rec)) == 0) {
                sum_out += get_be32(rec);
                ++count;
            }
            bool finished = rc == 1 && fault_count(op) < n;
            fault_reset();
            sort_end(s);
            EXPECT_EQ(0u, files_in(dir_));
            if (rc != 1) {
                EXPECT_TRUE(rc >= E_SORT_FIRST && rc <= E_SORT_LAST) << rc;
            }
            if (finished) {
                EXPECT_EQ(400u, count);
                EXPECT_EQ(sum_in, sum_out);
                break;
            }
        }
    }
}

TEST_F(SortTest, WorkFilesGoIntoTheFolderGivenNotTheCurrentOne) {
    init();
    sort_control* s = nullptr;
    ASSERT_EQ(0, sort_start(gs(), dir_.c_str(), 4, 2, 12, &s));
    for (uint8_t i = 0; i < 10; ++i) {
        uint8_t r[4] = {uint8_t(9 - i), 0, 0, 0};
        ASSERT_EQ(0, sort_add(s, r));
    }
    const uint8_t* rec = nullptr;
    ASSERT_EQ(0, sort_next(s, &rec));
    EXPECT_EQ(0, rec[0]);
    EXPECT_GE(files_in(dir_), 1u);
    sort_end(s);
    EXPECT_EQ(0u, files_in(dir_));
    EXPECT_EQ(int(E_SORT_BASE) + SORT_ERR_SEQUENCE, sort_start(gs(), dir_.c_str(), 0, 5, 0, &s));
    EXPECT_EQ(nullptr, s);
}

// ---- RBLIFIL --------------------------------------------------------------------------

namespace {

// Records of 40 bytes: 0..3 id (never 0xFF or 0xFE in byte 0), 4..11 name
// (unique), 12..15 group (duplicates), 16..39 text.
constexpr int16_t REC = 40;

void make_record(uint32_t id, uint32_t version, uint8_t* r) {
    std::memset(r, 0, REC);
    put_u32(r, id | 0x01000000u);  // byte 3 set, byte 0 from the id's low byte
    if (r[0] >= 0xF0) r[0] = uint8_t(r[0] - 0x20);
    std::snprintf(reinterpret_cast<char*>(r + 4), 9, "n%07u", id);
    put_u32(r + 12, (id * 7 + version) % 13);
    std::snprintf(reinterpret_cast<char*>(r + 16), 24, "text %u v%u", id, version);
}

}  // namespace

class RebuildTest : public IsamTest {
protected:
    set_desc s;
    void SetUp() override {
        IsamTest::SetUp();
        s = make_set("parts", REC);
        s.add_index(8, 0, {{4, 8, 0}});                          // unique name
        s.add_index(8, 1, {{12, 4, 1}});                         // group, duplicates
        s.add_index(12, 1, {{16, 8, 0}}, KEYTYPE_LEADING);       // text, compressed
        s.index_files = {"", "", path("parts_text.idx")};
    }
    std::string data_path() const { return s.name + ".dat"; }

    // Every record the data file holds (by a walk of its slots), checked to
    // be found through every index with the key it builds.
    // `refused`: records whose name another record before them in key order
    // holds (a crash can leave a deleted record's old slot unmarked while the
    // record was added again elsewhere); the unique index holds one of each
    // name, the other indexes every record.
    void expect_every_record_indexed(size_t* live = nullptr, uint32_t refused = 0) {
        IFIL* f = s.get();
        f->data_file_no = -1;
        ASSERT_EQ(0, OPNIFIL(f)) << isam_state();
        const int d = f->open_file_no;

        size_t n = 0;
        uint8_t rec[REC], got[REC];
        const uint32_t first = records_first_slot(REC);
        for (uint32_t p = first, next = first; p + REC <= fcb(d)->hdr.logical_end + 1; p = next) {
            ASSERT_EQ(0, io_transfer(IO_READ, fcb(d), p, rec, REC, nullptr));
            next = p + REC;
            if (rec[0] == 0xFE) next = p + get_u32(rec + 2);  // a resource record's slots
            if (rec[0] == 0xFF || rec[0] == 0xFE) continue;
            ++n;
            for (int k = 0; k < 3; ++k) {
                uint8_t key[32];
                int16_t kl = FRMKEY(int16_t(d + 1 + k), rec, key, p, REC);
                ASSERT_GT(kl, 0);
                if (k == 0 && refused == 0) {
                    EXPECT_EQ(p, EQLKEY(int16_t(d + 1), key)) << "record at " << p << " not in the unique index";
                }
            }
            ASSERT_EQ(0, EQLREC(int16_t(d + 1), rec + 4, got));
            if (refused == 0) EXPECT_EQ(0, std::memcmp(rec, got, REC));
            else EXPECT_EQ(0, std::memcmp(rec + 4, got + 4, 8));
        }
        for (int k = 0; k < 3; ++k) {
            key_list keys = index_keys(d + 1 + k);
            EXPECT_EQ(k == 0 ? n - refused : n, keys.size()) << k;
        }
        EXPECT_EQ(n, fcb(d)->hdr.entry_count);
        if (live) *live = n;
        ASSERT_EQ(0, CLIFIL(f));
    }
    // Creates the set, runs `steps` of the workload and closes it.
    void make_closed_set(int steps, std::map<uint32_t, int>* model) {
        IFIL* f = s.get();
        ASSERT_EQ(0, CREIFIL(f));
        workload(f->open_file_no, steps, model);
        ASSERT_EQ(0, CLIFIL(f));
    }
    static std::string isam_state() {
        return std::to_string(gs()->isam_error) + " on " + std::to_string(gs()->isam_file);
    }
    // A workload of adds, rewrites and deletes; model[id] = version of the
    // record with that id, -1 when deleted.
    static void workload(int d, int steps, std::map<uint32_t, int>* model) {
        std::mt19937 rng(11);
        uint8_t r[REC];
        for (int i = 0; i < steps; ++i) {
            uint32_t id = rng() % 300;
            auto it = model->find(id);
            if (it == model->end() || it->second < 0) {
                make_record(id, 0, r);
                if (ADDREC(int16_t(d), r) == 0) (*model)[id] = 0;
            } else if (rng() % 3 == 0) {
                make_record(id, 0, r);
                uint8_t cur[REC];
                if (EQLREC(int16_t(d + 1), r + 4, cur) == 0 && DELREC(int16_t(d)) == 0) (*model)[id] = -1;
            } else {
                uint8_t cur[REC];
                make_record(id, 0, r);
                if (EQLREC(int16_t(d + 1), r + 4, cur) == 0) {
                    make_record(id, uint32_t(it->second + 1), r);
                    if (RWTREC(int16_t(d), r) == 0) it->second += 1;
                }
            }
        }
    }
};

TEST_F(RebuildTest, ACleanSetIsRescannedAndEveryIndexMadeAgain) {
    init_isam();
    std::map<uint32_t, int> model;
    ASSERT_NO_FATAL_FAILURE(make_closed_set(600, &model));
    size_t live_model = 0;
    for (auto& m : model) live_model += m.second >= 0;
    rebuild_counts counts{};
    ASSERT_EQ(0, rebuild_set(gs(), s.get(), nullptr, nullptr, &counts, nullptr, nullptr)) << isam_state();
    EXPECT_EQ(live_model, counts.records_kept);
    EXPECT_EQ(0u, counts.records_damaged);
    EXPECT_EQ(0u, counts.keys_refused);
    size_t live = 0;
    expect_every_record_indexed(&live);
    EXPECT_EQ(live_model, live);
    EXPECT_EQ(3u, files_in(dir_)) << "data file, two index files, no work file";
    // A rebuilt set takes new records and deletions as before.
    IFIL* f = s.get();
    f->data_file_no = -1;
    ASSERT_EQ(0, OPNIFIL(f));
    workload(f->open_file_no, 200, &model);
    ASSERT_EQ(0, CLIFIL(f));
    expect_every_record_indexed();
}

// A resource of several slots added at the end of a write-through data
// file and deleted again, the process ended after each write or in the
// middle of it: the rebuild finds the set's records and nothing else (no
// slot of the resource's space taken for a record: neither a gap the file
// system filled with zero bytes nor data bytes without their header), and
// once the delete went through the resource is gone.
TEST_F(RebuildTest, AResourceAddAndDeleteStoppedAtAnyWriteLeaveNoSlotTakenForARecord) {
    init_isam();
    std::map<uint32_t, int> model;
    ASSERT_NO_FATAL_FAILURE(make_closed_set(80, &model));
    size_t live_model = 0;
    for (auto& m : model) live_model += m.second >= 0;
    const std::string pristine_dir = dir_ + "/pristine";
    std::filesystem::create_directory(pristine_dir);
    const char* files[] = {"parts.dat", "parts.idx", "parts_text.idx"};
    for (const char* n : files) std::filesystem::copy_file(path(n), pristine_dir + "/" + n);
    uint8_t res[230];
    for (size_t i = 0; i < sizeof res; ++i) res[i] = uint8_t(0x30 + i % 40);  // slot-sized runs of record-like bytes
    put_u32(res, 0x51);
    put_u32(res + 4, 7);
    std::memcpy(res + 8, "seven", 6);
    bool finished = false;
    for (crash_end how : {CRASH_AFTER_WRITE, CRASH_TORN_WRITE}) {
        finished = false;
        for (uint32_t n = 1; !finished && n < 200; ++n) {
            SCOPED_TRACE(testing::Message() << (how == CRASH_TORN_WRITE ? "torn " : "after ") << n);
            for (const char* name : files)
                std::filesystem::copy_file(pristine_dir + "/" + name, path(name),
                                           std::filesystem::copy_options::overwrite_existing);
            const int status = run_to_write(n, how, [&] {
                IFIL* f = s.get();
                f->data_file_no = -1;
                f->data_mode = FM_WRITE_THROUGH;
                f->index_mode = FM_WRITE_THROUGH;
                if (OPNIFIL(f)) return 3;
                uint8_t copy[sizeof res];
                std::memcpy(copy, res, sizeof res);
                if (ADDRES(f->open_file_no, copy, sizeof copy)) return 4;
                uint8_t id[8];
                put_u32(id, 0x51);
                put_u32(id + 4, 7);
                if (DELRES(f->open_file_no, id)) return 6;
                return CLIFIL(f) ? 5 : 0;
            });
            ASSERT_TRUE(status == CRASH_STOPPED || status == 0) << status;
            finished = status == 0;
            rebuild_counts counts{};
            ASSERT_EQ(0, rebuild_set(gs(), s.get(), nullptr, nullptr, &counts, nullptr, nullptr)) << isam_state();
            size_t live = 0;
            ASSERT_NO_FATAL_FAILURE(expect_every_record_indexed(&live));
            EXPECT_EQ(live_model, live);
            IFIL* f = s.get();
            f->data_file_no = -1;
            ASSERT_EQ(0, OPNIFIL(f));
            uint8_t got[sizeof res + 16] = {};
            uint8_t id[8];
            put_u32(id, 0x51);
            put_u32(id + 4, 7);
            // Stopped in the add, the resource may be there with only the
            // part of its data written before the stop; its id is whole.
            if (GETRES(f->open_file_no, id, got, sizeof got, 2)) {
                EXPECT_FALSE(finished) << "the delete went through, its resource is there";
                EXPECT_EQ(0, std::memcmp(got, res, 14)) << "not the resource added";
            }
            ASSERT_EQ(0, CLIFIL(f));
        }
        EXPECT_TRUE(finished);
    }
}

// A set of the default mode, grown by many pages that wait in the data
// cache, closed by a process ended after each write of the close: the
// pages past the file's end go out in the order of the file, so that no
// gap of zero bytes is left in front of one that a rebuild would take for
// records: every record found is one that was added.
TEST_F(RebuildTest, AClosePutsThePagesPastTheEndOutInOrder) {
    init_isam(20, 1);  // pages of 128 bytes: the growth spans many
    IFIL* f = s.get();
    ASSERT_EQ(0, CREIFIL(f));
    ASSERT_EQ(0, CLIFIL(f));
    const std::string pristine_dir = dir_ + "/pristine";
    std::filesystem::create_directory(pristine_dir);
    const char* files[] = {"parts.dat", "parts.idx", "parts_text.idx"};
    for (const char* n : files) std::filesystem::copy_file(path(n), pristine_dir + "/" + n);
    bool finished = false;
    for (uint32_t n = 1; !finished && n < 2000; ++n) {
        SCOPED_TRACE(testing::Message() << "ended after write " << n);
        for (const char* name : files)
            std::filesystem::copy_file(pristine_dir + "/" + name, path(name),
                                       std::filesystem::copy_options::overwrite_existing);
        const int status = run_to_write(n, CRASH_AFTER_WRITE, [&] {
            IFIL* cf = s.get();
            cf->data_file_no = -1;
            if (OPNIFIL(cf)) return 3;
            uint8_t r[REC];
            for (uint32_t id = 1; id <= 60; ++id) {
                make_record(id, 0, r);
                if (ADDREC(cf->open_file_no, r)) return 4;
            }
            return CLIFIL(cf) ? 5 : 0;
        });
        ASSERT_TRUE(status == CRASH_STOPPED || status == 0) << status;
        finished = status == 0;
        rebuild_counts counts{};
        ASSERT_EQ(0, rebuild_set(gs(), s.get(), nullptr, nullptr, &counts, nullptr, nullptr)) << isam_state();
        // Every live slot holds one of the records added.
        const std::string bytes = disk(data_path());
        size_t live = 0;
        for (size_t p = records_first_slot(REC), next = p; p + REC <= bytes.size(); p = next) {
            const uint8_t* rec = reinterpret_cast<const uint8_t*>(bytes.data() + p);
            next = p + REC;
            if (rec[0] == 0xFE) next = p + get_u32(rec + 2);  // a resource record's slots
            if (rec[0] == 0xFF || rec[0] == 0xFE) continue;
            ++live;
            const uint32_t id = uint32_t(std::strtoul(bytes.substr(p + 5, 7).c_str(), nullptr, 10));
            uint8_t want[REC];
            make_record(id, 0, want);
            EXPECT_TRUE(id >= 1 && id <= 60 && std::memcmp(rec, want, REC) == 0) << "slot " << p << " is no record added";
        }
        EXPECT_EQ(counts.records_kept, live);
        if (finished) {
            EXPECT_EQ(60u, live);
        }
    }
    EXPECT_TRUE(finished);
}

TEST_F(RebuildTest, AProcessEndedAfterItsNthWriteLeavesASetThatRebuildRepairs) {
    init_isam();
    IFIL* f = s.get();
    ASSERT_EQ(0, CREIFIL(f));
    ASSERT_EQ(0, CLIFIL(f));
    const std::string pristine_dir = dir_ + "/pristine";
    std::filesystem::create_directory(pristine_dir);
    for (const char* n : {"parts.dat", "parts.idx", "parts_text.idx"})
        std::filesystem::copy_file(path(n), pristine_dir + "/" + n);
    // How many writes the whole workload makes.
    fault_reset();
    f = s.get();
    ASSERT_EQ(0, OPNIFIL(f));
    std::map<uint32_t, int> model;
    workload(f->open_file_no, 400, &model);
    ASSERT_EQ(0, CLIFIL(f));
    const uint32_t writes = fault_count(FAULT_WRITE);
    ASSERT_GT(writes, 20u);
    for (uint32_t n = 1; n < writes; ++n) {
        SCOPED_TRACE(testing::Message() << "ended after write " << n << " of " << writes);
        for (const char* name : {"parts.dat", "parts.idx", "parts_text.idx"})
            std::filesystem::copy_file(pristine_dir + "/" + name, path(name),
                                       std::filesystem::copy_options::overwrite_existing);
        ASSERT_NO_FATAL_FAILURE(run_ended_after_write(n, [this] {
            IFIL* cf = s.get();
            cf->data_file_no = -1;
            if (OPNIFIL(cf)) _exit(3);
            std::map<uint32_t, int> m;
            workload(cf->open_file_no, 400, &m);
            CLIFIL(cf);
        }));
        f = s.get();
        f->data_file_no = -1;
        rebuild_counts counts{};
        int rc = rebuild_set(gs(), f, nullptr, nullptr, &counts, nullptr, nullptr);
        ASSERT_TRUE(rc == 0 || (rc == E_KEY_EXISTS && counts.keys_refused > 0)) << isam_state();
        size_t live = 0;
        expect_every_record_indexed(&live, counts.keys_refused);
        EXPECT_EQ(live, counts.records_kept);
        // A second rebuild finds nothing more to repair.
        const uint32_t refused = counts.keys_refused;
        ASSERT_EQ(refused ? E_KEY_EXISTS : 0, rebuild_set(gs(), s.get(), nullptr, nullptr, &counts, nullptr, nullptr));
        EXPECT_EQ(refused, counts.keys_refused);
        EXPECT_EQ(live, counts.records_kept);
        EXPECT_EQ(0u, counts.records_damaged);
    }
}

TEST_F(RebuildTest, TruncatedTornAndGarbledDataFilesAreRepairedOrRefused) {
    init_isam();
    std::map<uint32_t, int> model;
    ASSERT_NO_FATAL_FAILURE(make_closed_set(500, &model));
    const std::string clean = disk(data_path());
    // The records begin behind the description's resource slots.
    const uint32_t first = uint32_t(clean.find("n0") - 4);
    struct damage {
        const char* what;
        uint32_t at;       // offset (0 = none)
        std::string bytes; // written there
        int64_t cut;       // new length, -1 = as it is
        int result;
    };
    auto u32 = [](uint32_t v) {
        std::string b(4, '\0');
        put_u32(reinterpret_cast<uint8_t*>(&b[0]), v);
        return b;
    };
    const damage cases[] = {
        {"cut inside a slot", 0, "", int64_t(clean.size() - 17), 0},
        {"cut back to its first slot: no records, no resources", 0, "", int64_t(records_first_slot(REC)), 0},
        {"cut inside its header's filler", 0, "", int64_t(FH_SIZE + 3), 0},
        {"torn slot: a resource mark with space 0", first + 5 * REC, std::string("\xFE\xFE") + u32(0), -1, 0},
        {"resource mark whose space runs past the end", first + 7 * REC, std::string("\xFE\xFE") + u32(1u << 20), -1, 0},
        {"resource mark, one byte only", first + 9 * REC, std::string("\xFE\x00", 2) + u32(REC), -1, 0},
        {"delete chain into the header", first + 2 * REC, std::string("\xFF") + u32(3), -1, 0},
        {"header counts garbled", FH_ENTRY_COUNT, u32(0xDEADBEEF) + u32(0x77777777), -1, 0},
        {"header delete chain past the end", FH_DELETE_CHAIN_HEAD, u32(0x7FFFFFF0), -1, 0},
        {"header logical end garbled", FH_LOGICAL_END, u32(17), -1, 0},
        {"header version", FH_VERSION, std::string("\x12\x00", 2), -1, E_VERSION},
        {"header says variable length", FH_FILE_MODE, std::string("\x04\x00", 2), -1, E_FIXED_VS_VARIABLE},
        {"header record length below 5", FH_RECORD_LENGTH, std::string("\x02\x00", 2), -1, 0},
    };
    for (const damage& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = clean;
        if (c.cut >= 0) bytes.resize(size_t(c.cut));
        if (!c.bytes.empty()) bytes.replace(c.at, c.bytes.size(), c.bytes);
        {
            std::ofstream out(data_path(), std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), std::streamsize(bytes.size()));
        }
        rebuild_counts counts{};
        int rc = rebuild_set(gs(), s.get(), nullptr, nullptr, &counts, nullptr, nullptr);
        ASSERT_EQ(c.result, rc) << isam_state();
        if (rc == 0) {
            expect_every_record_indexed();
            EXPECT_LE(disk_header(data_path()).logical_end + 1, disk(data_path()).size());
        } else {
            EXPECT_TRUE(bytes == disk(data_path())) << "a refused rebuild wrote the data file";
        }
    }
}

TEST_F(RebuildTest, RandomlyGarbledDataFilesAreRepairedOrRefusedBeforeAnyWrite) {
    init_isam();
    std::map<uint32_t, int> model;
    ASSERT_NO_FATAL_FAILURE(make_closed_set(500, &model));
    const std::string clean = disk(data_path());
    // The header and the record slots; not the stored description's data in
    // the resource slots in front of them, whose damage every open refuses
    // (407) and which the rebuild leaves as it is.
    const size_t first = clean.find("n0") - 4;
    std::mt19937 rng(9);
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        const std::string bytes = garbled(clean, first, round % 2 ? 0xFE : 0xFF, rng);
        {
            std::ofstream out(data_path(), std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), std::streamsize(bytes.size()));
        }
        rebuild_counts counts{};
        const int rc = rebuild_set(gs(), s.get(), nullptr, nullptr, &counts, nullptr, nullptr);
        if (rc != 0 && !(rc == E_KEY_EXISTS && counts.keys_refused)) {
            EXPECT_TRUE(bytes == disk(data_path())) << "refused with " << rc << " after writing";
            continue;
        }
        ASSERT_NO_FATAL_FAILURE(expect_every_record_indexed(nullptr, counts.keys_refused));
        EXPECT_LE(disk_header(data_path()).logical_end + 1, disk(data_path()).size());
    }
}

TEST_F(RebuildTest, ADescriptionRecordLengthIsCheckedAgainstTheHeaderBeforeAnyWrite) {
    init_isam();
    std::map<uint32_t, int> model;
    ASSERT_NO_FATAL_FAILURE(make_closed_set(100, &model));
    const std::string before = disk(data_path());
    struct length_case {
        int16_t length;
        int result;
    };
    for (length_case c : {length_case{0, E_RECORD_TOO_SHORT}, {3, E_RECORD_TOO_SHORT}, {-1, E_RECORD_TOO_SHORT},
                          {41, E_BAD_IFIL}, {20, E_BAD_IFIL}}) {
        SCOPED_TRACE(c.length);
        IFIL* f = s.get();
        f->record_length = c.length;
        EXPECT_EQ(c.result, RBLIFIL(f));
        EXPECT_TRUE(before == disk(data_path()));
    }
}

TEST_F(RebuildTest, DuplicatesInAUniqueIndexKeepTheFirstAndEndWithError2) {
    init_isam();
    IFIL* f = s.get();
    ASSERT_EQ(0, CREIFIL(f));
    const int d = f->open_file_no;
    uint8_t r[REC];
    for (uint32_t id = 1; id <= 3; ++id) {
        make_record(id, 0, r);
        ASSERT_EQ(0, ADDREC(int16_t(d), r));
    }
    ASSERT_EQ(0, CLIFIL(f));
    // The third record gets the second one's name behind the engine's back.
    std::string bytes = disk(data_path());
    const size_t third = bytes.find("n0000003");
    ASSERT_NE(std::string::npos, third);
    bytes.replace(third, 8, "n0000002");
    const uint32_t second = uint32_t(bytes.find("n0000002") - 4);
    {
        std::ofstream out(data_path(), std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), std::streamsize(bytes.size()));
    }
    rebuild_counts counts{};
    EXPECT_EQ(E_KEY_EXISTS, rebuild_set(gs(), s.get(), nullptr, nullptr, &counts, nullptr, nullptr));
    EXPECT_EQ(d + 1, gs()->isam_file);
    EXPECT_EQ(1u, counts.keys_refused);
    f = s.get();
    ASSERT_EQ(0, OPNIFIL(f));
    key_list names = index_keys(f->open_file_no + 1);
    ASSERT_EQ(2u, names.size());
    EXPECT_EQ(second, names[1].second) << "the first in sort order stays";
    EXPECT_EQ(3u, index_keys(f->open_file_no + 2).size());
    ASSERT_EQ(0, CLIFIL(f));
}

TEST_F(RebuildTest, RebuiltIndexesHaveEveryLeafButTheLastFull) {
    init_isam();
    IFIL* f = s.get();
    ASSERT_EQ(0, CREIFIL(f));
    uint8_t r[REC];
    const uint32_t n = 3000;
    for (uint32_t id = 1; id <= n; ++id) {
        make_record(id, 0, r);
        ASSERT_EQ(0, ADDREC(int16_t(f->open_file_no), r));
    }
    ASSERT_EQ(0, CLIFIL(f));
    ASSERT_EQ(0, RBLIFIL(s.get())) << isam_state();
    f = s.get();
    ASSERT_EQ(0, OPNIFIL(f));
    const int d = f->open_file_no;
    const std::string bytes = disk(path("parts.idx"));
    const auto at = [&](uint32_t p) { return reinterpret_cast<const uint8_t*>(bytes.data()) + p; };
    // The unique name index and the group index with duplicates, members of
    // parts.idx: the chain of leaves read from the file's bytes, leftmost
    // first.
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        const file_header& h = fcb(d + 1 + k)->hdr;
        ASSERT_EQ(n, h.entry_count);
        // Full: the leaf's key area before its high-key slot holds no
        // further element (a position word and the key in a unique index,
        // the key alone with duplicates), or the leaf its most elements.
        const uint32_t element = h.key_length + (h.duplicates ? 0 : 4);
        const uint32_t limit = std::min<uint32_t>(h.leaf_highkey_offset / element, h.leaf_key_limit);
        uint32_t keys = 0, leaves = 0;
        for (uint32_t p = h.first_leaf; p != 0; p = get_u32(at(p))) {
            ASSERT_LE(p + h.node_size, bytes.size());
            ASSERT_LE(++leaves, n);
            ASSERT_EQ(1, at(p)[17]) << "leaf byte at " << p;
            const uint32_t count = get_u16(at(p) + 8);
            keys += count;
            if (get_u32(at(p)) != 0) {
                EXPECT_EQ(limit, count) << "leaf at " << p << " not full";
            }
        }
        EXPECT_EQ(n, keys);
        EXPECT_EQ((n + limit - 1) / limit, leaves);
    }
    ASSERT_EQ(0, CLIFIL(f));
    expect_every_record_indexed();
}

TEST_F(RebuildTest, AnIndexFileWithResourcesKeepsThemAndMustHaveTheMemberCount) {
    init_isam();
    IFIL* f = s.get();
    ASSERT_EQ(0, CREIFIL(f));
    const int d = f->open_file_no;
    uint8_t res[40] = {};
    put_u32(res, 77);
    put_u32(res + 4, 1);
    std::strcpy(reinterpret_cast<char*>(res + 8), "mine");
    ASSERT_EQ(0, ADDRES(int16_t(d + 1), res, sizeof res));
    uint8_t r[REC];
    make_record(5, 0, r);
    ASSERT_EQ(0, ADDREC(int16_t(d), r));
    ASSERT_EQ(0, CLIFIL(f));
    // A description whose first file has one member fewer: refused before
    // any index file is touched.
    const std::string idx = disk(path("parts.idx")), text = disk(path("parts_text.idx")), dat = disk(data_path());
    set_desc other = s;
    other.index_files = {"", path("parts_group.idx"), path("parts_text.idx")};
    EXPECT_EQ(E_INDEX_COUNT, RBLIFIL(other.get()));
    EXPECT_TRUE(idx == disk(path("parts.idx")));
    EXPECT_TRUE(text == disk(path("parts_text.idx")));
    EXPECT_FALSE(std::filesystem::exists(path("parts_group.idx")));
    // The right description: the resource survives.
    ASSERT_EQ(0, RBLIFIL(s.get())) << isam_state();
    f = s.get();
    ASSERT_EQ(0, OPNIFIL(f));
    uint8_t back[40] = {};
    EXPECT_NE(0u, GETRES(int16_t(f->open_file_no + 1), res, back, sizeof back, 2));
    EXPECT_EQ(0, std::memcmp(res, back, sizeof res));
    EXPECT_EQ(1u, index_keys(f->open_file_no + 1).size());
    ASSERT_EQ(0, CLIFIL(f));
}

namespace {

// The files of `dir` other than the set's three: work files left behind.
std::vector<std::string> stray_files(const std::string& dir) {
    std::vector<std::string> v;
    for (auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string n = e.path().filename().string();
        if (e.is_regular_file() && n != "parts.dat" && n != "parts.idx" && n != "parts_text.idx") v.push_back(n);
    }
    return v;
}

// What the sort does with `keys` records of `size` bytes in an area of
// `area` bytes: runs of as many records as the area holds (at least one
// per merged run and one for the output), merged SORT_FAN_IN_MAX at a time
// until no more are left than the final merge reads at once; the run file,
// and the merge file once a pass runs.
struct sort_plan {
    uint32_t runs, passes, files;
};
sort_plan plan_sort(uint32_t keys, uint32_t size, uint32_t area) {
    const uint32_t per_run = std::max<uint32_t>(area, uint32_t(SORT_FAN_IN_MAX + 1) * size) / size;
    if (keys <= per_run) return {0, 0, 0};
    sort_plan p{(keys + per_run - 1) / per_run, 0, 1};
    for (uint32_t r = p.runs; r > uint32_t(SORT_FAN_IN_MAX); r = (r + SORT_FAN_IN_MAX - 1) / SORT_FAN_IN_MAX) ++p.passes;
    if (p.passes) p.files = 2;
    return p;
}

}  // namespace

// Sort areas from the smallest the sort takes upward: the keys of every
// index go through the run file alone, through both work files in one or
// several passes, or stay in memory; every index is whole afterwards and no
// work file is left.
TEST_F(RebuildTest, KeysBeyondTheSortAreaGoThroughTheWorkFilesAtEveryAreaSize) {
    init_isam();
    std::map<uint32_t, int> model;
    ASSERT_NO_FATAL_FAILURE(make_closed_set(600, &model));
    rebuild_counts c{};
    ASSERT_EQ(0, rebuild_set(gs(), s.get(), nullptr, nullptr, &c, nullptr, nullptr)) << isam_state();
    const uint32_t live = c.records_kept;
    ASSERT_GT(live, 100u);
    // Sort records: name and position 12 bytes, group with its position 8,
    // text with its position 12.
    const uint32_t sizes[] = {12, 8, 12};
    const uint32_t areas[] = {1,   48,  72,  73,  96,  200, 300, 600, 1000, 2000,
                              live * 8 / 5, live * 12 / 5, live * 12 / 5 + 12, live * 12 - 1, live * 12, DEFAULT_SORT_AREA_SIZE};
    bool seen_one_file = false, seen_passes = false, seen_memory = false;
    for (uint32_t area : areas) {
        SCOPED_TRACE(testing::Message() << "sort area " << area << " bytes, " << live << " records");
        gs()->sort_area_size = area;
        sort_plan want{0, 0, 0};
        for (uint32_t size : sizes) {
            sort_plan p = plan_sort(live, size, area);
            want.runs += p.runs;
            want.passes += p.passes;
            want.files += p.files;
            seen_one_file |= p.runs > 0 && p.passes == 0;
            seen_passes |= p.passes > 1;
            seen_memory |= p.runs == 0;
        }
        ASSERT_EQ(0, rebuild_set(gs(), s.get(), nullptr, nullptr, &c, nullptr, nullptr)) << isam_state();
        EXPECT_EQ(live, c.records_kept);
        EXPECT_EQ(want.runs, c.sort_runs);
        EXPECT_EQ(want.passes, c.merge_passes);
        EXPECT_EQ(want.files, c.work_files);
        EXPECT_EQ(std::vector<std::string>{}, stray_files(dir_));
        ASSERT_NO_FATAL_FAILURE(expect_every_record_indexed());
    }
    EXPECT_TRUE(seen_one_file && seen_passes && seen_memory);
    gs()->sort_area_size = DEFAULT_SORT_AREA_SIZE;
}

// A write, allocation, read or open that fails at any step of a rebuild
// whose sorts merge through both work files: no work file is left, no load
// stays active, and the rebuild run again finishes with every index whole.
TEST_F(RebuildTest, SortWorkFilesAreRemovedAfterInjectedFaultsAndARebuildRunAgainFinishes) {
    init_isam();
    std::map<uint32_t, int> model;
    ASSERT_NO_FATAL_FAILURE(make_closed_set(500, &model));
    rebuild_counts c{};
    ASSERT_EQ(0, rebuild_set(gs(), s.get(), nullptr, nullptr, &c, nullptr, nullptr)) << isam_state();
    // Runs of a sixth or a ninth of the keys: one merge pass for each index.
    gs()->sort_area_size = c.records_kept * 8 / 6;
    ASSERT_EQ(0, rebuild_set(gs(), s.get(), nullptr, nullptr, &c, nullptr, nullptr)) << isam_state();
    ASSERT_EQ(6u, c.work_files) << "every index's sort uses both work files";
    ASSERT_EQ(3u, c.merge_passes);
    for (fault_op op : {FAULT_WRITE, FAULT_ALLOC, FAULT_READ, FAULT_OPEN}) {
        uint32_t failed = 0;
        for (uint32_t n = 1;; ++n) {
            SCOPED_TRACE(testing::Message() << "op " << int(op) << " n " << n);
            ASSERT_LT(n, 20000u);
            fault_reset();
            fault_fail_nth(op, n, 28);
            int rc = RBLIFIL(s.get());
            bool hit = fault_count(op) >= n;
            fault_reset();
            EXPECT_EQ(std::vector<std::string>{}, stray_files(dir_)) << "a work file was left";
            EXPECT_EQ(-1, index_state_of(gs())->load_keyno) << "a load was left active";
            if (!hit) {
                ASSERT_EQ(0, rc);
                break;
            }
            if (rc == 0) continue;
            for (int f = 0; f < gs()->max_files; ++f) EXPECT_EQ(FCB_FREE, fcb(f)->status) << "file number " << f << " kept";
            ++failed;
            ASSERT_EQ(0, RBLIFIL(s.get())) << "after failure " << rc << ": " << isam_state();
            EXPECT_EQ(3u, files_in(dir_));
        }
        EXPECT_GT(failed, 0u) << "op " << int(op);
        ASSERT_NO_FATAL_FAILURE(expect_every_record_indexed());
    }
    gs()->sort_area_size = DEFAULT_SORT_AREA_SIZE;
}

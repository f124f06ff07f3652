// Tests of indexes added to an open set whose data file holds fixed- or
// variable-length records: PRMIIDX loads every record's key and records the
// index in the stored description, TMPIIDX keeps it only while the set is
// open, the refusals change nothing, and faults injected at every
// allocation and write leave the set as it was and openable.
#include "engine/core/chunk.h"
#include "engine/core/le.h"
#include "engine/core/page_cache.h"
#include "engine/core/records.h"
#include "engine/index/index_state.h"
#include "engine/index/varlen.h"
#include "engine/isam/isam_state.h"
#include "tests/engine/isam/isam_fixture.h"

#include <filesystem>

namespace {

// Records of 40 bytes, or in a variable-length file of 24 bytes and a text
// of 0 to 299: 0..3 id (byte 0 never 0xFF or 0xFE), 4..11 name (unique),
// 12..15 group (duplicates), 16..23 code (unique unless made equal).
constexpr int16_t REC = 40;
constexpr int16_t VAR_FIXED = 24;
constexpr uint32_t VAR_MAX = VAR_FIXED + 300;
constexpr int RECORDS = 400;

void make_record(uint32_t id, uint8_t* r) {
    std::memset(r, 0, VAR_MAX);
    put_u32(r, id | 0x01000000u);
    if (r[0] >= 0xF0) r[0] = uint8_t(r[0] - 0x20);
    std::snprintf(reinterpret_cast<char*>(r + 4), 9, "n%07u", id);
    put_u32(r + 12, id % 7);
    std::snprintf(reinterpret_cast<char*>(r + 16), 9, "c%07u", (id * 37) % 1000);
    for (uint32_t i = VAR_FIXED; i < VAR_MAX; ++i) r[i] = uint8_t('a' + (id + i) % 26);
}

size_t regular_files(const std::string& dir) {
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(dir)) n += e.is_regular_file();
    return n;
}

}  // namespace

// The parameter: the data file holds variable-length records.
class IncrementalTest : public IsamTest, public testing::WithParamInterface<bool> {
protected:
    set_desc s;   // the set as created: one unique index on the name
    set_desc add; // the addition: group (duplicates) in its own file, code as its member
    int d = -1;
    bool variable = false;

    void SetUp() override {
        IsamTest::SetUp();
        variable = GetParam();
        s = make_set("parts", variable ? VAR_FIXED : REC, variable ? FM_VARIABLE : 0);
        s.add_index(8, 0, {{4, 8, 0}});
        add = make_set("unused", REC);
        add.add_index(8, 1, {{12, 4, 1}});
        add.add_index(8, 0, {{16, 8, 0}});
        add.index_files = {path("parts_more.idx"), ""};
    }
    std::string dat() const { return s.name + ".dat"; }
    // The length of record id's image in this set's data file.
    uint32_t length_of(uint32_t id) const { return variable ? VAR_FIXED + (id * 13) % 300 : REC; }
    int add_record(uint32_t id) {
        uint8_t r[VAR_MAX];
        make_record(id, r);
        return variable ? ADDVREC(int16_t(d), r, length_of(id)) : ADDREC(int16_t(d), r);
    }
    int delete_current() { return variable ? DELVREC(int16_t(d)) : DELREC(int16_t(d)); }
    IFIL* addition() {
        IFIL* a = add.get();
        a->file_name = nullptr;
        a->data_file_no = static_cast<int16_t>(d);
        a->open_file_no = -1;
        return a;
    }
    // Creates the set with RECORDS records, some deleted, and reopens it from
    // its stored description.
    void make_set_with_records() {
        IFIL* f = s.get();
        ASSERT_EQ(0, CREIFIL(f));
        d = f->open_file_no;
        uint8_t r[VAR_MAX];
        for (int i = 0; i < RECORDS; ++i) ASSERT_EQ(0, add_record(uint32_t(i)));
        for (int i = 0; i < RECORDS; i += 5) {
            uint8_t got[VAR_MAX];
            make_record(uint32_t(i), r);
            ASSERT_EQ(0, EQLREC(int16_t(d + 1), r + 4, got));
            ASSERT_EQ(0, delete_current());
        }
        ASSERT_EQ(0, CLIFIL(f));
        reopen();
    }
    void reopen() {
        d = OPNRFIL(-1, dat().c_str(), 0);
        ASSERT_GE(d, 0) << gs()->isam_error;
    }
    // A copy of the closed set's files, and the set opened from it again
    // (with no new index file), for each run of a fault loop.
    std::string kept() const { return dir_ + "/kept"; }
    void keep_closed_set() {
        std::filesystem::create_directory(kept());
        for (const char* n : {"parts.dat", "parts.idx"}) std::filesystem::copy_file(path(n), kept() + "/" + n);
    }
    void reopen_kept_set() {
        for (const char* f : {"parts.dat", "parts.idx"})
            std::filesystem::copy_file(kept() + "/" + f, path(f), std::filesystem::copy_options::overwrite_existing);
        std::filesystem::remove(path("parts_more.idx"));
        reopen();
    }
    int row_length() const {
        int n = 0;
        while (n < ISAM_MAX_KEYS && isam_state_of(gs())->key_lists[d][n] >= 0) ++n;
        return n;
    }
    // Every live record of the data file (by a walk of its slots or its
    // chunks) is found through each of the set's indexes with the key it
    // builds, and each index holds one key per record and checks clean.
    void expect_every_record_indexed() {
        const int keys = row_length();
        std::vector<uint32_t> live;
        uint8_t rec[VAR_MAX];
        const uint32_t end = fcb(d)->hdr.logical_end + 1;
        const uint32_t first = variable ? fcb(d)->hdr.node_size : records_first_slot(REC);
        for (uint32_t p = first, next = first; p < end; p = next) {
            uint32_t length = REC;
            if (variable) {
                vrec_header h;
                ASSERT_EQ(0, vrec_read_header(fcb(d), p, &h)) << "chunk at " << p;
                next = p + h.total;
                if (h.mark != VMARK_ACTIVE || h.used == 0) continue;
                length = h.used;
                ASSERT_LE(length, VAR_MAX);
                ASSERT_EQ(0, io_transfer(IO_READ, fcb(d), p + VH_SHORT_SIZE, rec, length, nullptr));
                EXPECT_EQ(length_of(uint32_t(std::atoi(std::string(reinterpret_cast<char*>(rec + 5), 7).c_str()))), length)
                    << "record at " << p;
            } else {
                if (p + REC > end) break;
                ASSERT_EQ(0, io_transfer(IO_READ, fcb(d), p, rec, REC, nullptr));
                next = p + REC;
                if (rec[0] == 0xFE) next = p + get_u32(rec + 2);
                if (rec[0] == 0xFF || rec[0] == 0xFE) continue;
            }
            live.push_back(p);
            for (int k = 0; k < keys; ++k) {
                const int keyno = isam_state_of(gs())->key_lists[d][k];
                uint8_t key[32];
                ASSERT_GT(FRMKEY(int16_t(keyno), rec, key, p, int32_t(length)), 0);
                EXPECT_EQ(p, EQLKEY(int16_t(keyno), key)) << "record at " << p << " not in index " << keyno;
            }
        }
        EXPECT_EQ(size_t(RECORDS - RECORDS / 5), live.size());
        for (int k = 0; k < keys; ++k) EXPECT_EQ(live.size(), index_keys(isam_state_of(gs())->key_lists[d][k]).size());
    }
};

TEST_P(IncrementalTest, PermanentIndexesHoldEveryRecordAndAreInTheDescriptionAfterReopening) {
    init_isam();
    ASSERT_NO_FATAL_FAILURE(make_set_with_records());
    IFIL* a = addition();
    a->open_file_no = 9;  // key numbers need not follow the data file's
    ASSERT_EQ(0, PRMIIDX(a)) << gs()->isam_error << " on " << gs()->isam_file;
    EXPECT_EQ(9, a->open_file_no);
    ASSERT_EQ(3, row_length());
    EXPECT_EQ(9, isam_state_of(gs())->key_lists[d][1]);
    EXPECT_EQ(10, isam_state_of(gs())->key_lists[d][2]);
    EXPECT_EQ(1, fcb(10)->hdr.member_number) << "the second new index is a member of the first's file";
    ASSERT_NO_FATAL_FAILURE(expect_every_record_indexed());
    // The new indexes are kept up by the record calls.
    uint8_t r[VAR_MAX], got[VAR_MAX];
    make_record(5000, r);
    ASSERT_EQ(0, add_record(5000));
    EXPECT_EQ(0, EQLREC(10, r + 16, got));
    EXPECT_EQ(0, std::memcmp(r, got, size_t(s.ifil.record_length)));
    ASSERT_EQ(0, delete_current());
    ASSERT_EQ(0, CLRFIL(int16_t(d)));
    EXPECT_EQ(3u, regular_files(dir_)) << "data file, the old index file and one new one";
    // From the stored description alone.
    ASSERT_NO_FATAL_FAILURE(reopen());
    ASSERT_EQ(3, row_length());
    ASSERT_NO_FATAL_FAILURE(expect_every_record_indexed());
    ASSERT_EQ(0, CLRFIL(int16_t(d)));
}

TEST_P(IncrementalTest, TemporaryIndexesWorkWhileOpenAndAreForgottenAtTheClose) {
    init_isam();
    ASSERT_NO_FATAL_FAILURE(make_set_with_records());
    for (bool extended : {false, true}) {
        SCOPED_TRACE(extended);
        IFIL* a = addition();
        ASSERT_EQ(0, extended ? TMPIIDXX(a, 0644, "group", "pw") : TMPIIDX(a)) << gs()->isam_error;
        ASSERT_EQ(3, row_length());
        ASSERT_NO_FATAL_FAILURE(expect_every_record_indexed());
        uint8_t r[VAR_MAX], got[VAR_MAX];
        make_record(6000, r);
        ASSERT_EQ(0, add_record(6000));
        EXPECT_EQ(0, EQLREC(int16_t(a->open_file_no + 1), r + 16, got));
        ASSERT_EQ(0, delete_current());
        ASSERT_EQ(0, CLRFIL(int16_t(d)));
        EXPECT_TRUE(std::filesystem::exists(path("parts_more.idx"))) << "its file stays on disk";
        ASSERT_NO_FATAL_FAILURE(reopen());
        EXPECT_EQ(1, row_length());
        ASSERT_NO_FATAL_FAILURE(expect_every_record_indexed());
        std::filesystem::remove(path("parts_more.idx"));
    }
    ASSERT_EQ(0, CLRFIL(int16_t(d)));
}

// A temporary addition is named by no description: when every write from
// the n-th on fails, what the call made is gone, its file numbers free and
// its file deleted, also where the close of a new index could not write it.
TEST_P(IncrementalTest, AFailedTemporaryAdditionLeavesNoFileWhateverWritesFail) {
    init_isam();
    ASSERT_NO_FATAL_FAILURE(make_set_with_records());
    for (uint32_t n = 1;; ++n) {
        SCOPED_TRACE(n);
        ASSERT_LT(n, 5000u);
        IFIL* a = addition();
        fault_reset();
        fault_fail_from(FAULT_WRITE, n, 28);
        const int rc = TMPIIDX(a);
        const bool hit = fault_count(FAULT_WRITE) >= n;
        fault_reset();
        if (!hit) {
            ASSERT_EQ(0, rc);
            break;
        }
        if (rc) {
            EXPECT_EQ(1, row_length());
            EXPECT_FALSE(std::filesystem::exists(path("parts_more.idx")));
            for (int f = 0; f < gs()->max_files; ++f) {
                if (f == d || f == d + 1) continue;
                EXPECT_EQ(FCB_FREE, fcb(f)->status) << "file " << f;
            }
        }
        ASSERT_EQ(0, CLRFIL(int16_t(d)));
        std::filesystem::remove(path("parts_more.idx"));
        ASSERT_NO_FATAL_FAILURE(reopen());
    }
    ASSERT_EQ(0, CLRFIL(int16_t(d)));
}

TEST_P(IncrementalTest, RefusalsLeaveTheSetAsItWas) {
    init_isam();
    ASSERT_NO_FATAL_FAILURE(make_set_with_records());
    struct refusal {
        const char* what;
        int error;
        void (*change)(int d, IFIL* a);
    };
    const refusal cases[] = {
        {"no index", E_IIDX_COUNT, [](int, IFIL* a) { a->index_count = 0; }},
        {"data file not open", E_IIDX_NOT_ISAM, [](int, IFIL* a) { a->data_file_no = 15; }},
        {"an index, not a data file", E_IIDX_NOT_ISAM, [](int data, IFIL* a) { a->data_file_no = int16_t(data + 1); }},
        {"first index without a file", E_IIDX_NULL_NAME, [](int, IFIL* a) { a->indexes[0].index_file = nullptr; }},
        {"more than 32 indexes", E_PARAM_TOO_MANY_KEYS, [](int, IFIL* a) { a->index_count = 32; }},
        {"key number in use", E_FILE_NUMBER_IN_USE, [](int data, IFIL* a) { a->open_file_no = int16_t(data + 1); }},
        {"equal codes in a unique index", E_KEY_EXISTS, [](int, IFIL* a) { a->indexes[1].segments[0].offset = 12; a->indexes[1].segments[0].length = 4; a->indexes[1].key_length = 4; }},
    };
    const std::string old_index = disk(path("parts.idx"));
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.what);
        add = set_desc{};
        add.add_index(8, 1, {{12, 4, 1}});
        add.add_index(8, 0, {{16, 8, 0}});
        add.index_files = {path("parts_more.idx"), ""};
        IFIL* a = addition();
        c.change(d, a);
        for (int permanent = 0; permanent < 2; ++permanent) {
            a->open_file_no = c.error == E_FILE_NUMBER_IN_USE ? int16_t(d + 1) : -1;
            EXPECT_EQ(c.error, permanent ? PRMIIDX(a) : TMPIIDX(a));
            EXPECT_EQ(c.error, gs()->isam_error);
            if (c.error == E_FILE_NUMBER_IN_USE || c.error == E_KEY_EXISTS) {
                EXPECT_EQ(-1, a->open_file_no);
            }
            EXPECT_EQ(1, row_length());
            EXPECT_FALSE(std::filesystem::exists(path("parts_more.idx")));
        }
    }
    ASSERT_NO_FATAL_FAILURE(expect_every_record_indexed());
    ASSERT_EQ(0, CLRFIL(int16_t(d)));
    EXPECT_TRUE(old_index == disk(path("parts.idx")));
    ASSERT_NO_FATAL_FAILURE(reopen());
    EXPECT_EQ(1, row_length());
    ASSERT_EQ(0, CLRFIL(int16_t(d)));
}

TEST_P(IncrementalTest, AFaultAtAnyStepLeavesTheOldSetThatOpensAndChecksClean) {
    init_isam();
    ASSERT_NO_FATAL_FAILURE(make_set_with_records());
    ASSERT_EQ(0, CLRFIL(int16_t(d)));
    keep_closed_set();
    gs()->sort_area_size = 200;  // the sort's work files and merges too
    struct mode {
        fault_op op;
        bool from;  // every call from the n-th on fails
    };
    for (mode m : {mode{FAULT_WRITE, false}, mode{FAULT_ALLOC, false}, mode{FAULT_ALLOC, true}}) {
        for (uint32_t n = 1;; ++n) {
            SCOPED_TRACE(testing::Message() << "op " << int(m.op) << (m.from ? " from " : " at ") << n);
            ASSERT_LT(n, 5000u);
            ASSERT_NO_FATAL_FAILURE(reopen_kept_set());
            IFIL* a = addition();
            fault_reset();
            m.from ? fault_fail_from(m.op, n, 28) : fault_fail_nth(m.op, n, 28);
            const int rc = PRMIIDX(a);
            const bool hit = fault_count(m.op) >= n;
            fault_reset();
            if (rc) {
                EXPECT_EQ(1, row_length());
                EXPECT_EQ(-1, a->open_file_no);
            }
            EXPECT_LE(regular_files(dir_), 3u) << "a work file was left";
            EXPECT_EQ(-1, index_state_of(gs())->load_keyno) << "a load was left active";
            if (CLRFIL(int16_t(d)) != 0) {
                ASSERT_EQ(0, CLRFIL(int16_t(d))) << "a second close finishes";
            }
            // The set opens from its description whatever happened, and its
            // indexes hold every record.
            ASSERT_NO_FATAL_FAILURE(reopen());
            const int keys = row_length();
            if (rc) {
                if (!m.from) {
                    EXPECT_EQ(1, keys) << "the old description";
                    EXPECT_FALSE(std::filesystem::exists(path("parts_more.idx")));
                }
                if (keys == 1) {
                    ASSERT_NO_FATAL_FAILURE(expect_every_record_indexed());
                }
            } else {
                EXPECT_EQ(3, keys);
                ASSERT_NO_FATAL_FAILURE(expect_every_record_indexed());
            }
            ASSERT_EQ(0, CLRFIL(int16_t(d)));
            if (!hit) {
                ASSERT_EQ(0, rc);
                break;
            }
        }
    }
    gs()->sort_area_size = DEFAULT_SORT_AREA_SIZE;
}

// Every read from the n-th on fails: a load that meets it fails, and so does
// putting the old description back when it has to be read from the file.
// The description then names the new index files, which are kept: the set
// opens with them (their keys may be missing, as after a crash) and a
// rebuild with the full description makes every index whole again. A store
// of the new description that failed before it changed anything needs no
// restore: the new files go.
TEST_P(IncrementalTest, AnOldDescriptionThatCannotBePutBackKeepsTheNewFilesSoTheSetOpens) {
    init_isam();
    ASSERT_NO_FATAL_FAILURE(make_set_with_records());
    ASSERT_EQ(0, CLRFIL(int16_t(d)));
    keep_closed_set();
    // The set with the addition, for the rebuild.
    set_desc whole = make_set("parts", s.ifil.record_length, s.ifil.data_mode);
    whole.add_index(8, 0, {{4, 8, 0}});
    whole.add_index(8, 1, {{12, 4, 1}});
    whole.add_index(8, 0, {{16, 8, 0}});
    whole.index_files = {"", path("parts_more.idx"), ""};
    int kept = 0;
    for (uint32_t n = 1;; ++n) {
        SCOPED_TRACE(testing::Message() << "reads fail from " << n);
        ASSERT_LT(n, 2000u);
        ASSERT_NO_FATAL_FAILURE(reopen_kept_set());
        IFIL* a = addition();
        fault_reset();
        fault_fail_from(FAULT_READ, n, 5);
        const int rc = PRMIIDX(a);
        const bool hit = fault_count(FAULT_READ) >= n;
        fault_reset();
        EXPECT_EQ(-1, index_state_of(gs())->load_keyno) << "a load was left active";
        if (CLRFIL(int16_t(d)) != 0) {
            ASSERT_EQ(0, CLRFIL(int16_t(d))) << "a second close finishes";
        }
        for (int f = 0; f < gs()->max_files; ++f) EXPECT_EQ(FCB_FREE, fcb(f)->status) << "file " << f << " left open";
        ASSERT_NO_FATAL_FAILURE(reopen());
        const int keys = row_length();
        ASSERT_TRUE(keys == 1 || keys == 3) << keys;
        if (rc == 0) {
            EXPECT_EQ(3, keys);
            ASSERT_NO_FATAL_FAILURE(expect_every_record_indexed());
        } else if (keys == 1) {
            // A store that failed before it changed the file left the old
            // description: the new file goes, so the call can be made again.
            EXPECT_FALSE(std::filesystem::exists(path("parts_more.idx"))) << "the old description names no new file";
            ASSERT_NO_FATAL_FAILURE(expect_every_record_indexed());
        } else {
            ++kept;
            EXPECT_TRUE(std::filesystem::exists(path("parts_more.idx")));
            ASSERT_EQ(0, CLRFIL(int16_t(d)));
            ASSERT_EQ(0, RBLIFIL(whole.get())) << gs()->isam_error << " on " << gs()->isam_file;
            ASSERT_NO_FATAL_FAILURE(reopen());
            ASSERT_EQ(3, row_length());
            ASSERT_NO_FATAL_FAILURE(expect_every_record_indexed());
        }
        ASSERT_EQ(0, CLRFIL(int16_t(d)));
        if (!hit) {
            ASSERT_EQ(0, rc);
            break;
        }
    }
    EXPECT_GT(kept, 0) << "no run reached a description that could not be put back";
}

INSTANTIATE_TEST_SUITE_P(DataFiles, IncrementalTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "variable" : "fixed"; });

// Sets stored in a superfile host, one of fixed-length and one of
// variable-length records, take a new index (a member of the host too):
// when the n-th write fails, the failed call leaves the set that opens from
// its description as before, with no trace of the new index (the next call
// makes it under the same name); the call that
// succeeds leaves an index holding every record's key (by a walk of the
// set's records) that is in the stored description after reopening.
class IncrementalMemberTest : public IsamTest {
protected:
    static void close_hosts() {
        for (int n = 0; n < 20; ++n)
            if (fcb(n)->status != FCB_FREE && fcb(n)->hdr.superfile_kind == SUPERFILE_HOST) {
                EXPECT_EQ(0, CLSFIL(int16_t(n), 0));
            }
    }
    int reopen(const std::string& name) {
        close_hosts();
        const int d = OPNRFIL(-1, (name + ".dat").c_str(), 0);
        EXPECT_GE(d, 0) << gs()->isam_error;
        return d;
    }
    int row_length(int d) const {
        int n = 0;
        while (n < ISAM_MAX_KEYS && isam_state_of(gs())->key_lists[d][n] >= 0) ++n;
        return n;
    }
    // Every record of the set, from its first to its last, is found through
    // each of its indexes, each holding one key a record.
    void expect_every_record_indexed(int d, bool variable, size_t expected) {
        const int keys = row_length(d);
        size_t records = 0;
        uint8_t got[VAR_MAX];
        for (int rc = FRSREC(int16_t(d), got); rc == 0; rc = NXTREC(int16_t(d), got), ++records) {
            ASSERT_LT(records, expected + 1);
            const uint32_t p = GETCURP(int16_t(d));
            uint32_t length = REC;
            if (variable) {
                length = GETVLEN(int16_t(d));
                ASSERT_EQ(0, REDVREC(int16_t(d), got, sizeof got));
            }
            for (int k = 0; k < keys; ++k) {
                const int keyno = isam_state_of(gs())->key_lists[d][k];
                uint8_t key[32];
                ASSERT_GT(FRMKEY(int16_t(keyno), got, key, p, int32_t(length)), 0);
                EXPECT_EQ(p, EQLKEY(int16_t(keyno), key)) << "record at " << p << " not in index " << keyno;
            }
        }
        EXPECT_EQ(expected, records);
        for (int k = 0; k < keys; ++k) EXPECT_EQ(records, index_keys(isam_state_of(gs())->key_lists[d][k]).size());
    }
};

TEST_F(IncrementalMemberTest, SetsInAHostTakeNewIndexesOrStayAsTheyWere) {
    init_isam();
    const std::string host = path("host");
    ASSERT_EQ(0, CREDAT(19, host.c_str(), 0, 0, FM_SUPERFILE));
    ASSERT_EQ(0, CLSFIL(19, 0));
    for (bool variable : {false, true}) {
        SCOPED_TRACE(variable);
        const std::string name = host + (variable ? "!var" : "!fix");
        set_desc s = make_set("unused", variable ? VAR_FIXED : REC, variable ? FM_VARIABLE : 0);
        s.name = name;
        s.add_index(8, 0, {{4, 8, 0}});
        IFIL* f = s.get();
        ASSERT_EQ(0, CREIFIL(f)) << gs()->isam_error;
        int d = f->open_file_no;
        uint8_t r[VAR_MAX];
        for (uint32_t id = 0; id < 300; ++id) {
            make_record(id, r);
            const uint32_t length = variable ? VAR_FIXED + (id * 13) % 300 : REC;
            ASSERT_EQ(0, variable ? ADDVREC(int16_t(d), r, length) : ADDREC(int16_t(d), r));
            if (id % 4 == 0) {
                ASSERT_EQ(0, variable ? DELVREC(int16_t(d)) : DELREC(int16_t(d)));
            }
        }
        ASSERT_EQ(0, CLRFIL(int16_t(d)));
        close_hosts();
        const std::string kept = host + ".kept";
        std::filesystem::copy_file(host, kept, std::filesystem::copy_options::overwrite_existing);
        set_desc add = make_set("unused", REC);
        add.add_index(8, 1, {{12, 4, 1}});
        add.index_files = {name + "_group"};
        for (uint32_t n = 1;; ++n) {
            SCOPED_TRACE(testing::Message() << "write " << n << " fails");
            ASSERT_LT(n, 2000u);
            close_hosts();
            std::filesystem::copy_file(kept, host, std::filesystem::copy_options::overwrite_existing);
            d = reopen(name);
            ASSERT_GE(d, 0);
            IFIL* a = add.get();
            a->file_name = nullptr;
            a->data_file_no = int16_t(d);
            a->open_file_no = -1;
            fault_reset();
            fault_fail_nth(FAULT_WRITE, n, 28);
            const int rc = PRMIIDX(a);
            const bool hit = fault_count(FAULT_WRITE) >= n;
            fault_reset();
            if (CLRFIL(int16_t(d)) != 0) {
                ASSERT_EQ(0, CLRFIL(int16_t(d))) << "a second close finishes";
            }
            d = reopen(name);
            ASSERT_GE(d, 0);
            ASSERT_EQ(rc ? 1 : 2, row_length(d)) << rc;
            ASSERT_NO_FATAL_FAILURE(expect_every_record_indexed(d, variable, 225));
            if (rc == 0) {
                EXPECT_EQ(SUPERFILE_MEMBER, fcb(isam_state_of(gs())->key_lists[d][1])->hdr.superfile_kind);
            } else {
                // Nothing of the failed call is left: it can be made again.
                a->open_file_no = -1;
                ASSERT_EQ(0, PRMIIDX(a)) << gs()->isam_error << " on " << gs()->isam_file;
            }
            ASSERT_EQ(0, CLRFIL(int16_t(d)));
            if (!hit) {
                ASSERT_EQ(0, rc);
                break;
            }
        }
        close_hosts();
    }
}

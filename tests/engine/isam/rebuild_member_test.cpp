// Tests of RBLIFIL over sets stored in a superfile host: a fixed-length set
// whose two indexes share one index member and a variable-length set, both
// rebuilt on a sound host (their index members made again, the host closed
// afterwards; after QNSBLDX the emptied index files kept), and after a process ended after its n-th write, QNSBLDX
// and then RBLIFIL of each set: every record the set holds is found through
// every index with the keys it builds.
#include "engine/core/le.h"
#include "engine/isam/host_rebuild.h"
#include "engine/isam/rebuild.h"
#include "tests/engine/isam/isam_fixture.h"

#include <filesystem>
#include <map>

namespace {

constexpr int16_t RL = 16;
constexpr int FILES = 24;

// A record: 0..3 id (high byte first), 4..7 group, 8..15 fill; a
// variable-length one is longer by a text.
std::string record(uint32_t id, uint32_t version, bool variable) {
    std::string r(RL, char('a' + (id + version) % 26));
    uint8_t b[4];
    put_be32(b, id);
    r.replace(0, 4, reinterpret_cast<const char*>(b), 4);
    put_be32(b, (id * 5 + version) % 7);
    r.replace(4, 4, reinterpret_cast<const char*>(b), 4);
    if (variable) r.append((id * 11 + version * 29) % 300, char('A' + version % 26));
    return r;
}

}  // namespace

class MemberRebuildTest : public IsamTest {
protected:
    std::string host;
    set_desc fix, var;
    void SetUp() override {
        IsamTest::SetUp();
        init_isam(FILES, 4);
        host = path("host");
        fix = make_set("unused", RL, 0);
        fix.name = host + "!fix";
        fix.add_index(4, 0, {{0, 4, 0}});
        fix.add_index(8, 1, {{4, 4, 0}});
        var = make_set("unused", RL, FM_VARIABLE);
        var.name = host + "!var";
        var.add_index(4, 0, {{0, 4, 0}});
        var.add_index(8, 1, {{4, 4, 0}}, KEYTYPE_LEADING);
        var.index_files = {"", host + "!var_group"};
    }
    static IFIL* fresh(set_desc* s) {
        IFIL* f = s->get();
        f->data_file_no = -1;
        f->open_file_no = -1;
        return f;
    }
    void close_hosts() {
        for (int n = 0; n < FILES; ++n)
            if (fcb(n)->status != FCB_FREE && fcb(n)->hdr.superfile_kind == SUPERFILE_HOST) {
                EXPECT_EQ(0, CLSFIL(int16_t(n), 0)) << n;
            }
    }
    bool any_open() {
        for (int n = 0; n < FILES; ++n)
            if (fcb(n)->status != FCB_FREE) return true;
        return false;
    }
    // Adds, rewrites and deletes in both sets.
    static void workload(int fd, int vd, int steps) {
        for (int i = 1; i <= steps; ++i) {
            const uint32_t id = uint32_t(i * 7 % 90 + 1);
            for (auto [d, variable] : {std::pair{fd, false}, std::pair{vd, true}}) {
                std::string key = record(id, 0, false), got(RL + 400, 0);
                const bool there = EQLREC(int16_t(d + 1), key.data(), got.data()) == 0;
                std::string r = record(id, uint32_t(i), variable);
                if (!there) {
                    if ((variable ? ADDVREC(int16_t(d), r.data(), uint32_t(r.size())) : ADDREC(int16_t(d), r.data())))
                        return;
                } else if (i % 3 == 0) {
                    if (variable ? DELVREC(int16_t(d)) : DELREC(int16_t(d))) return;
                } else if (variable ? RWTVREC(int16_t(d), r.data(), uint32_t(r.size())) : RWTREC(int16_t(d), r.data())) {
                    return;
                }
            }
        }
    }
    void make_host(int steps) {
        ASSERT_EQ(0, CREDAT(20, host.c_str(), 0, 0, FM_SUPERFILE));
        ASSERT_EQ(0, CLSFIL(20, 0));
        IFIL* f = fresh(&fix);
        ASSERT_EQ(0, CREIFIL(f));
        IFIL* v = fresh(&var);
        ASSERT_EQ(0, CREIFIL(v));
        workload(f->open_file_no, v->open_file_no, steps);
        ASSERT_EQ(0, CLIFIL(f));
        ASSERT_EQ(0, CLIFIL(v));
        close_hosts();
    }
    // The set's records in physical order, each found through every index
    // with the keys it builds, and every index holding one key a record.
    // `refused`: records whose id an earlier one holds (a crash can leave a
    // moved record's old copy), which the unique index (the first) leaves
    // out. *count gets the records.
    void check_set(set_desc* s, bool variable, size_t* count = nullptr, uint32_t refused = 0) {
        IFIL* f = fresh(s);
        ASSERT_EQ(0, OPNIFIL(f)) << s->name;
        const int d = f->open_file_no;
        std::vector<std::pair<uint32_t, std::string>> records;
        std::string r(RL + 400, 0);
        int rc = FRSREC(int16_t(d), r.data());
        for (int n = 0; rc == 0 && n < 10000; ++n) {
            const uint32_t p = GETCURP(int16_t(d));
            if (variable) {
                const uint32_t length = GETVLEN(int16_t(d));
                ASSERT_EQ(0, REDVREC(int16_t(d), r.data(), uint32_t(r.size())));
                records.push_back({p, r.substr(0, length)});
            } else {
                records.push_back({p, r.substr(0, RL)});
            }
            rc = NXTREC(int16_t(d), r.data());
        }
        EXPECT_EQ(E_NO_KEY, rc);
        for (auto& [p, rec] : records)
            for (int k = 1; k <= f->index_count; ++k) {
                uint8_t key[16];
                ASSERT_GT(FRMKEY(int16_t(d + k), rec.data(), key, p, int32_t(rec.size())), 0);
                if (k > 1 || refused == 0) {
                    EXPECT_EQ(p, EQLKEY(int16_t(d + k), key)) << s->name << " record at " << p << ", index " << k;
                }
            }
        for (int k = 1; k <= f->index_count; ++k)
            EXPECT_EQ(records.size() - (k == 1 ? refused : 0), index_keys(d + k).size()) << k;
        if (count) *count = records.size();
        ASSERT_EQ(0, CLIFIL(f));
        close_hosts();
    }
};

TEST_F(MemberRebuildTest, ASetInsideASoundHostIsRebuiltAndTheHostClosedAgain) {
    ASSERT_NO_FATAL_FAILURE(make_host(200));
    size_t before[2] = {}, after[2] = {};
    ASSERT_NO_FATAL_FAILURE(check_set(&fix, false, &before[0]));
    ASSERT_NO_FATAL_FAILURE(check_set(&var, true, &before[1]));
    ASSERT_GT(before[0], 20u);
    for (int round = 0; round < 2; ++round) {
        rebuild_counts counts{};
        ASSERT_EQ(0, rebuild_set(gs(), fresh(&fix), nullptr, nullptr, &counts, nullptr, nullptr));
        EXPECT_EQ(before[0], counts.records_kept);
        ASSERT_EQ(0, rebuild_set(gs(), fresh(&var), nullptr, nullptr, &counts, nullptr, nullptr));
        EXPECT_EQ(before[1], counts.records_kept);
        EXPECT_FALSE(any_open()) << "the rebuild left a file open";
        ASSERT_NO_FATAL_FAILURE(check_set(&fix, false, &after[0]));
        ASSERT_NO_FATAL_FAILURE(check_set(&var, true, &after[1]));
        EXPECT_EQ(before[0], after[0]);
        EXPECT_EQ(before[1], after[1]);
    }
    // After the host's rebuild, which empties the index files inside it,
    // they are kept and their nodes used again: the sets' rebuilds leave the
    // host no longer.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(0, host_rebuild(gs(), host.c_str(), nullptr, nullptr, nullptr, nullptr));
        const uint32_t end = disk_header(host).logical_end;
        ASSERT_EQ(0, rebuild_set(gs(), fresh(&fix), nullptr, nullptr, nullptr, nullptr, nullptr));
        ASSERT_EQ(0, rebuild_set(gs(), fresh(&var), nullptr, nullptr, nullptr, nullptr, nullptr));
        EXPECT_EQ(end, disk_header(host).logical_end) << "the index files were not kept";
        ASSERT_NO_FATAL_FAILURE(check_set(&fix, false));
        ASSERT_NO_FATAL_FAILURE(check_set(&var, true));
    }
    // The sets take changes again.
    IFIL* f = fresh(&fix);
    ASSERT_EQ(0, OPNIFIL(f));
    IFIL* v = fresh(&var);
    ASSERT_EQ(0, OPNIFIL(v));
    workload(f->open_file_no, v->open_file_no, 100);
    ASSERT_EQ(0, CLIFIL(f));
    ASSERT_EQ(0, CLIFIL(v));
    close_hosts();
    ASSERT_NO_FATAL_FAILURE(check_set(&fix, false));
    ASSERT_NO_FATAL_FAILURE(check_set(&var, true));
}

TEST_F(MemberRebuildTest, AfterACrashTheHostRebuildThenEachSetsRebuildFindsEveryRecordThroughEveryIndex) {
    ASSERT_NO_FATAL_FAILURE(make_host(0));
    const std::string pristine = disk(host);
    fault_reset();
    IFIL* f = fresh(&fix);
    ASSERT_EQ(0, OPNIFIL(f));
    IFIL* v = fresh(&var);
    ASSERT_EQ(0, OPNIFIL(v));
    workload(f->open_file_no, v->open_file_no, 150);
    ASSERT_EQ(0, CLIFIL(f));
    ASSERT_EQ(0, CLIFIL(v));
    close_hosts();
    const uint32_t writes = fault_count(FAULT_WRITE);
    ASSERT_GT(writes, 10u);
    for (uint32_t n = 1; n < writes; n += std::max<uint32_t>(1, writes / 60)) {
        SCOPED_TRACE(testing::Message() << "ended after write " << n << " of " << writes);
        {
            std::ofstream out(host, std::ios::binary | std::ios::trunc);
            out.write(pristine.data(), std::streamsize(pristine.size()));
        }
        ASSERT_NO_FATAL_FAILURE(run_ended_after_write(n, [this] {
            IFIL* cf = fresh(&fix);
            IFIL* cv = fresh(&var);
            if (OPNIFIL(cf) || OPNIFIL(cv)) _exit(3);
            workload(cf->open_file_no, cv->open_file_no, 150);
            CLIFIL(cf);
            CLIFIL(cv);
        }));
        ASSERT_EQ(0, host_rebuild(gs(), host.c_str(), nullptr, nullptr, nullptr, nullptr)) << gs()->error_code;
        for (auto [s, variable] : {std::pair{&fix, false}, std::pair{&var, true}}) {
            rebuild_counts counts{};
            const int rc = rebuild_set(gs(), fresh(s), nullptr, nullptr, &counts, nullptr, nullptr);
            ASSERT_TRUE(rc == 0 || (rc == E_KEY_EXISTS && counts.keys_refused > 0))
                << s->name << ": " << gs()->isam_error << " on " << gs()->isam_file;
            EXPECT_FALSE(any_open());
            size_t kept = 0;
            ASSERT_NO_FATAL_FAILURE(check_set(s, variable, &kept, counts.keys_refused));
            EXPECT_EQ(kept, counts.records_kept);
        }
    }
}

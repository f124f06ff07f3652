// Tests of the undo of a failed ISAM add with an I/O error injected at the
// platform layer: the n-th write or read fails, for n = 1, 2, ... until the
// add succeeds. After each failure the record's other keys are gone, its
// slot is on the delete chain, isam_error names the file whose step failed,
// and nothing else changed; at the end the set reopens and checks sound.
#include "engine/core/le.h"
#include "tests/engine/isam/isam_fixture.h"

#include <cstring>
#include <map>
#include <set>

namespace {

constexpr int16_t RL = 16;  // 0..3 id (unique), 4..9 name (duplicates), 10..13 tag (unique)

class IsamUndo : public IsamSetTest {
protected:
    void SetUp() override {
        IsamSetTest::SetUp();
        init_isam(20, 1);  // small nodes, so that adds split
        s = make_set("undo", RL, FM_WRITE_THROUGH);
        s.ifil.index_mode = FM_WRITE_THROUGH;  // every node change is written at once
        s.add_index(4, 0, {{0, 4, 1}});
        s.add_index(10, 1, {{4, 6, 2}});
        s.add_index(4, 0, {{10, 4, 0}});
        s.index_files = {"", s.name + "_b.idx", s.name + "_c.idx"};
        create_set();
        for (uint32_t id = 1; id <= 40; ++id) ASSERT_EQ(0, add(id));
    }
    int add(uint32_t id) {
        uint8_t b[RL];
        std::memset(b, 'x', RL);
        put_u32(b, id);
        std::memcpy(b + 4, id % 2 ? "odd   " : "even  ", 6);
        b[10] = 't';
        put_u16(b + 11, uint16_t(id));
        b[13] = ' ';
        return ADDREC(int16_t(d), b);
    }
    // Every index's keys with their positions, the counts and the current record.
    struct snapshot {
        std::vector<key_list> keys;
        uint32_t entries = 0, current = 0;
        bool operator==(const snapshot& o) const {
            return keys == o.keys && entries == o.entries && current == o.current;
        }
    };
    snapshot take() {
        snapshot sn;
        for (int k = d + 1; k <= d + 3; ++k) sn.keys.push_back(index_keys(k));
        sn.entries = DATENT(int16_t(d));
        sn.current = GETCURP(int16_t(d));
        return sn;
    }
    // Adds record `id` with the n-th call of `op` failing, n = 1, 2, ...,
    // until the add succeeds; returns the files the failures were reported on.
    // With `cold`, the set is reopened before each try, so that every node
    // the add needs is read again.
    std::set<int> add_under_faults(fault_op op, uint32_t id, int want_error, bool cold = false) {
        std::set<int> failed_on;
        for (uint32_t n = 1; n < 500; ++n) {
            SCOPED_TRACE(n);
            snapshot before = take();
            if (cold) {
                EXPECT_EQ(0, CLIFIL(f));
                EXPECT_EQ(0, OPNIFIL(f));
                d = f->open_file_no;
                before.current = 0;
            }
            fault_reset();
            fault_fail_nth(op, n, 5);
            int rc = add(id);
            fault_reset();
            if (rc == 0) {
                EXPECT_EQ(before.entries + 1, DATENT(int16_t(d)));
                return failed_on;
            }
            EXPECT_EQ(want_error, rc);
            EXPECT_EQ(rc, gs()->isam_error);
            failed_on.insert(gs()->isam_file);
            EXPECT_TRUE(before == take()) << "the failed add changed the set (failure on " << gs()->isam_file << ")";
            // The slot (when one was taken) is on the delete chain: the next
            // add reuses it rather than growing the file.
            const uint32_t head = fcb(d)->hdr.delete_chain_head;
            if (head) {
                EXPECT_GE(fcb(d)->hdr.logical_end + 1, head + RL);
            }
        }
        ADD_FAILURE() << "the add never succeeded";
        return failed_on;
    }
    void reopen_and_check(uint32_t records) {
        ASSERT_EQ(0, CLIFIL(f));
        ASSERT_EQ(0, OPNIFIL(f));
        d = f->open_file_no;
        snapshot sn = take();
        EXPECT_EQ(records, sn.entries);
        for (auto& v : sn.keys) EXPECT_EQ(records, v.size());
        // Every key leads to its record.
        uint8_t b[RL];
        for (uint32_t id = 1; id <= records; ++id) {
            uint8_t t[4];
            put_u32(t, id);
            EXPECT_EQ(0, EQLREC(int16_t(d + 1), t, b)) << id;
        }
    }
};

TEST_F(IsamUndo, WriteFailureInEveryStep) {
    // Each of the three key insertions (and the record write) meets the failure.
    for (uint32_t id = 41; id <= 44; ++id) {
        SCOPED_TRACE(id);
        std::set<int> on = add_under_faults(FAULT_WRITE, id, E_WRITE);
        EXPECT_TRUE(on.count(d)) << "the record write";
        for (int k = d + 1; k <= d + 3; ++k) EXPECT_TRUE(on.count(k)) << "key insertion into " << k;
        if (HasFailure()) return;
    }
    reopen_and_check(44);
}

TEST_F(IsamUndo, RewriteAndDeleteUnderWriteFailures) {
    // A rewrite that changes every key, and a delete, each with the n-th
    // write failing until it succeeds: a failure leaves the record, its
    // image and its keys as they were.
    for (int what = 0; what < 2; ++what) {
        SCOPED_TRACE(what == 0 ? "rewrite" : "delete");
        const uint32_t id = what == 0 ? 7 : 8;
        std::set<int> failed_on;
        for (uint32_t n = 1; n < 500; ++n) {
            SCOPED_TRACE(n);
            uint8_t t[4], b[RL], old[RL];
            put_u32(t, id);
            ASSERT_EQ(0, EQLREC(int16_t(d + 1), t, old));
            const snapshot before = take();
            std::memcpy(b, old, RL);
            put_u32(b, id + 1000);
            std::memcpy(b + 4, "other ", 6);
            b[10] = 'u';
            fault_reset();
            fault_fail_nth(FAULT_WRITE, n, 5);
            int rc = what == 0 ? RWTREC(int16_t(d), b) : DELREC(int16_t(d));
            fault_reset();
            if (rc == 0) break;
            EXPECT_EQ(E_WRITE, rc);
            failed_on.insert(gs()->isam_file);
            snapshot after = take();
            // The one write after which a delete stands: the header's, once
            // the slot is on the delete chain. The record and its keys are gone.
            if (what == 1 && after.entries + 1 == before.entries && fcb(d)->hdr.delete_chain_head == before.current) {
                for (int k = 0; k < 3; ++k) EXPECT_EQ(before.keys[size_t(k)].size() - 1, after.keys[size_t(k)].size());
                break;
            }
            EXPECT_TRUE(before == after) << "the failed call changed the set (failure on " << gs()->isam_file << ")";
            uint8_t now[RL];
            put_u32(t, id);  // the search turned the target into key form
            ASSERT_EQ(0, EQLREC(int16_t(d + 1), t, now));
            EXPECT_EQ(0, std::memcmp(old, now, RL)) << "the record image changed";
            if (HasFailure()) return;
        }
        for (int k = d; k <= d + 3; ++k) EXPECT_TRUE(failed_on.count(k)) << k;
    }
    ASSERT_EQ(0, CLIFIL(f));
    ASSERT_EQ(0, OPNIFIL(f));
    d = f->open_file_no;
    snapshot sn = take();
    EXPECT_EQ(39u, sn.entries);
    uint8_t t[4], b[RL];
    put_u32(t, 1007);
    EXPECT_EQ(0, EQLREC(int16_t(d + 1), t, b));
    put_u32(t, 8);
    EXPECT_EQ(E_NO_KEY, EQLREC(int16_t(d + 1), t, b));
}

TEST_F(IsamUndo, ReadFailureWithColdBuffers) {
    for (uint32_t id = 41; id <= 42; ++id) {
        SCOPED_TRACE(id);
        std::set<int> on = add_under_faults(FAULT_READ, id, E_READ, true);
        for (int k = d + 1; k <= d + 3; ++k) EXPECT_TRUE(on.count(k)) << "key insertion into " << k;
        if (HasFailure()) return;
    }
    reopen_and_check(42);
}

}  // namespace

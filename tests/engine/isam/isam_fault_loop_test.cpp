// A small ISAM workload (start the engine, create a set with a unique and a
// duplicate index, add records until nodes split, rewrite some, delete some,
// close, open again and read every record, close) run with the n-th open,
// read, write, seek, commit or allocation failing, once or from then on,
// for n = 1, 2, ... until the workload completes untouched. Every call
// answers 0 or a number with a message text, nothing stops, no handle or
// memory block stays behind once the engine is stopped, and the files then
// open without faults and check clean (every index sound, as many keys as
// records), or are flagged as not closed (14), or were never made (12).
// Each run prints its figures: the n tried and how the files ended.
#include "engine/core/errors.h"
#include "engine/core/le.h"
#include "tests/engine/isam/isam_fixture.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <initializer_list>

namespace {

constexpr int16_t RL = 16;  // 0..3 id (unique), 4..9 name (duplicates)
constexpr int RECORDS = 60;

struct outcomes {
    uint32_t tried = 0, completed = 0, clean = 0, flagged = 0, absent = 0;
};

class IsamFaultLoop : public IsamTest {
public:
    set_desc desc;
    IFIL* f = nullptr;

    void SetUp() override {
        IsamTest::SetUp();
        desc = make_set("loop", RL, FM_WRITE_THROUGH);
        desc.ifil.index_mode = 0;
        desc.add_index(4, 0, {{0, 4, 1}});
        desc.add_index(10, 1, {{4, 6, 2}});
        f = desc.get();
    }

    static void fill(uint8_t* b, uint32_t id, const char* name) {
        std::memset(b, 'x', RL);
        put_u32(b, id);
        std::memcpy(b + 4, name, 6);
    }

    // Fails the test when `rc` is neither 0 nor a number with a text.
    static int documented(int rc, const char* call) {
        EXPECT_TRUE(rc == 0 || error_text(rc) != nullptr) << call << " answered " << rc;
        if (rc && std::getenv("LX_LOOP_TRACE")) std::printf("%s: %d\n", call, rc);
        return rc;
    }

    // The workload; stops at the first call that fails and returns its number.
    int workload() {
        int rc;
        if ((rc = documented(INTISAMX(16, 20, 1, 4, 0, nullptr, nullptr, nullptr), "INTISAMX"))) return rc;
        if ((rc = documented(CREIFIL(f), "CREIFIL"))) return rc;
        int16_t d = f->open_file_no;
        uint8_t b[RL];
        for (uint32_t id = 1; id <= RECORDS; ++id) {
            fill(b, id * 7 % 101, id % 3 ? "odd   " : "three ");
            if ((rc = documented(ADDREC(d, b), "ADDREC"))) return rc;
        }
        uint8_t target[4];
        for (uint32_t id = 1; id <= RECORDS; id += 3) {  // rewrite a third: the duplicate key moves
            put_u32(target, id * 7 % 101);
            if ((rc = documented(EQLREC(int16_t(d + 1), target, b), "EQLREC"))) return rc;
            std::memcpy(b + 4, "moved ", 6);
            if ((rc = documented(RWTREC(d, b), "RWTREC"))) return rc;
        }
        for (uint32_t id = 2; id <= RECORDS; id += 3) {  // delete a third
            put_u32(target, id * 7 % 101);
            if ((rc = documented(EQLREC(int16_t(d + 1), target, b), "EQLREC"))) return rc;
            if ((rc = documented(DELREC(d), "DELREC"))) return rc;
        }
        if ((rc = documented(CLIFIL(f), "CLIFIL"))) return rc;
        if ((rc = documented(OPNIFIL(f), "OPNIFIL"))) return rc;
        d = f->open_file_no;
        int seen = 0;
        for (rc = FRSREC(int16_t(d + 1), b); rc == 0; rc = NXTREC(int16_t(d + 1), b)) ++seen;
        if (documented(rc, "NXTREC") != E_NO_KEY) return rc;
        EXPECT_EQ(RECORDS - RECORDS / 3, seen);
        return documented(CLIFIL(f), "CLIFIL");
    }

    // After a run: closes what is open and stops the engine (first with the
    // faults still armed, then without), leaving no handle and no block.
    void finish(int open_before, uint32_t live_before) {
        if (gs() && gs()->is_initialized) documented(CLISAM(), "CLISAM");
        fault_reset();
        if (gs() && gs()->is_initialized) documented(CLISAM(), "CLISAM");
        if (gs() && gs()->is_initialized) documented(STPUSR(), "STPUSR");
        if (gs() && !gs()->is_initialized) {
            _MBFREE(gs());
            state_set_current(nullptr);
        }
        EXPECT_EQ(open_before, kernel_open_files()) << "a file handle was left open";
        EXPECT_EQ(live_before, kernel_live_blocks()) << "a memory block was left";
    }

    // Opens the set without faults and checks it; counts the outcome.
    void judge(outcomes* o) {
        ASSERT_EQ(0, INTISAMX(16, 20, 1, 4, 0, nullptr, nullptr, nullptr));
        const int rc = OPNIFIL(f);
        if (rc == 0) {
            const int16_t d = f->open_file_no;
            const size_t records = DATENT(d);
            for (int k = d + 1; k <= d + 2; ++k) EXPECT_EQ(records, index_keys(k).size()) << k;
            EXPECT_EQ(0, CLIFIL(f));
            ++o->clean;
        } else if (rc == E_CORRUPT_AT_OPEN) {
            ++o->flagged;
        } else {
            EXPECT_EQ(E_OPEN_FAILED, rc);
            ++o->absent;
        }
        EXPECT_EQ(0, STPUSR());
        _MBFREE(gs());
        state_set_current(nullptr);
    }

    void clear_folder() {
        for (const auto& e : std::filesystem::directory_iterator(path(""))) std::filesystem::remove(e.path());
    }

    outcomes loop(fault_op op, bool forever) {
        outcomes o;
        const int failures_before = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
        const int open_before = kernel_open_files();
        const uint32_t live_before = kernel_live_blocks();
        for (uint32_t n = 1; n < 20000; ++n) {
            SCOPED_TRACE(n);
            clear_folder();
            fault_reset();
            if (forever) fault_fail_from(op, n, 5);
            else fault_fail_nth(op, n, 5);
            const int rc = workload();
            if (std::getenv("LX_LOOP_TRACE"))
                std::printf("n=%u rc=%d isam_file=%d\n", n, rc, gs() ? gs()->isam_file : -1);
            const bool touched = fault_count(op) >= n;
            finish(open_before, live_before);
            ++o.tried;
            if (rc == 0 && !touched) {
                ++o.completed;
                judge(&o);
                break;
            }
            judge(&o);
            if (::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() > failures_before)
                break;
        }
        return o;
    }
};

struct loop_case {
    fault_op op;
    const char* name;
};

void run_cases(IsamFaultLoop* t, std::initializer_list<loop_case> cases, outcomes (IsamFaultLoop::*loop)(fault_op, bool)) {
    for (const loop_case& c : cases) {
        for (bool forever : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (forever ? " from n on" : " at n"));
            const outcomes o = (t->*loop)(c.op, forever);
            std::printf("fault loop: %-10s %-9s n = 1..%u: completed %u, clean %u, flagged 14 %u, not made %u\n",
                        c.name, forever ? "from n on" : "at n", o.tried, o.completed, o.clean, o.flagged, o.absent);
            EXPECT_EQ(1u, o.completed);
        }
    }
}

TEST_F(IsamFaultLoop, EveryFaultAnswersANumberAndLeavesCheckableFiles) {
    run_cases(this, {{FAULT_OPEN, "open"}, {FAULT_READ, "read"}, {FAULT_COMMIT, "commit"}, {FAULT_ALLOC, "allocation"}},
              &IsamFaultLoop::loop);
}

// Writes and seeks; among what they catch: a header write of the first ADDREC failing in the
// data cache, a split left without its level above, a close that stops at
// a member's header, a create whose half-made file cannot be closed.
TEST_F(IsamFaultLoop, WriteAndSeekFaultsLeaveCheckableFiles) {
    run_cases(this, {{FAULT_WRITE, "write"}, {FAULT_SEEK, "seek"}}, &IsamFaultLoop::loop);
}

}  // namespace

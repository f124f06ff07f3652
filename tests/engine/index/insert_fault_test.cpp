// ADDKEY in write-through mode with the n-th write failing: the key either
// stays out or is placed in a whole tree (the split completed in memory),
// entry_count says which, and the file written out at close is sound.
#include "tests/engine/index/index_fixture.h"

#include "platform/kernel/kernel.h"

#include <string>

namespace {

class InsertFault : public IndexTest {};

std::string key(int n) {
    std::string k = "k" + std::to_string(10000 + n * 7919 % 1000);
    k.resize(10, ' ');
    return k;
}

TEST_F(InsertFault, FailedWriteLeavesAWholeTree) {
    init(10, 1);  // 128-byte nodes: splits at every level
    create(1, "wt.idx", 10, 0, 0, 0, FM_WRITE_THROUGH);
    int placed_with_error = 0;
    for (int i = 0; i < 120; ++i) {
        SCOPED_TRACE(i);
        for (uint32_t n = 1;; ++n) {
            const uint32_t before = fcb(1)->hdr.entry_count;
            fault_reset();
            fault_fail_nth(FAULT_WRITE, n, 5);
            int rc = ADDKEY(1, key(i).data(), uint32_t(100 + i), 0);
            fault_reset();
            index_check_result r = expect_sound(1);
            EXPECT_EQ(fcb(1)->hdr.entry_count, r.keys);
            if (rc == 0) break;
            EXPECT_EQ(E_WRITE, rc);
            if (fcb(1)->hdr.entry_count == before + 1) {
                // Placed although a write failed: found, and deleted again for the next try.
                ++placed_with_error;
                ASSERT_EQ(uint32_t(100 + i), EQLKEY(1, key(i).data()));
                ASSERT_EQ(0, DELCHK(1, key(i).data(), uint32_t(100 + i)));
            } else {
                ASSERT_EQ(before, fcb(1)->hdr.entry_count);
                EXPECT_EQ(0u, EQLKEY(1, key(i).data()));
            }
            if (HasFailure()) return;
        }
    }
    EXPECT_GT(placed_with_error, 0);
    ASSERT_EQ(0, CLSFIL(1, 0));
    ASSERT_EQ(0, OPNFIL(1, path("wt.idx").c_str(), 0));
    index_check_result r = expect_sound(1);
    EXPECT_EQ(120u, r.keys);
    for (int i = 0; i < 120; ++i) EXPECT_EQ(uint32_t(100 + i), EQLKEY(1, key(i).data())) << i;
    ASSERT_EQ(0, CLSFIL(1, 0));
}

}  // namespace

// RETREC in write-through mode with the n-th write failing: a failure
// before the slot is on the delete chain leaves the record as it was (its
// first bytes are put back in the data cache); after it, the record is
// deleted all the same. Either way the file reopens with the two in step.
#include "engine/core/records.h"
#include "tests/engine/core/file_fixture.h"

#include <cstring>

namespace {

class RecordsFault : public FileTest {};

TEST_F(RecordsFault, FailedDeleteMarkIsTakenBack) {
    init();
    const std::string p = path("retrec.dat");
    ASSERT_EQ(0, CREDAT(1, p.c_str(), 16, 0, FM_WRITE_THROUGH | FM_NO_RESOURCES));
    uint32_t pos[3];
    uint8_t rec[16];
    for (int i = 0; i < 3; ++i) {
        std::memset(rec, 'a' + i, sizeof rec);
        pos[i] = NEWREC(1);
        ASSERT_NE(0u, pos[i]);
        ASSERT_EQ(0, WRTREC(1, pos[i], rec));
    }
    int kept = 0;
    for (uint32_t n = 1;; ++n) {
        SCOPED_TRACE(n);
        const uint32_t head = fcb(1)->hdr.delete_chain_head, count = fcb(1)->hdr.entry_count;
        fault_reset();
        fault_fail_nth(FAULT_WRITE, n, 5);
        int rc = RETREC(1, pos[1]);
        fault_reset();
        if (rc == 0) break;
        EXPECT_EQ(E_WRITE, rc);
        EXPECT_EQ(5, gs()->system_io_code);
        if (fcb(1)->hdr.delete_chain_head == pos[1]) {
            EXPECT_EQ(count - 1, fcb(1)->hdr.entry_count);  // the header write failed: deleted all the same
            break;
        }
        ++kept;
        EXPECT_EQ(head, fcb(1)->hdr.delete_chain_head);
        EXPECT_EQ(count, fcb(1)->hdr.entry_count);
        ASSERT_EQ(0, REDREC(1, pos[1], rec));
        EXPECT_EQ(std::string(16, 'b'), std::string(reinterpret_cast<char*>(rec), 16));
    }
    EXPECT_GT(kept, 0);
    ASSERT_EQ(0, CLSFIL(1, 0));
    ASSERT_EQ(0, OPNFIL(1, p.c_str(), 0));
    EXPECT_EQ(2u, DATENT(1));
    EXPECT_EQ(pos[1], fcb(1)->hdr.delete_chain_head);
    ASSERT_EQ(0, REDREC(1, pos[1], rec));
    EXPECT_EQ(DELETE_MARK, rec[0]);
    ASSERT_EQ(0, CLSFIL(1, 0));
}

}  // namespace

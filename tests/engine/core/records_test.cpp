// Tests of fixed-length records: slot allocation, the delete chain on disk,
// the counters, the position check and the refusals.
#include "tests/engine/core/file_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The tests drive the numbered-file calls on small files and compare the results with the control
// block and with the bytes on disk. CREDAT or OPNFIL has to come first, and damage is patched in
// only between CLSFIL and the next OPNFIL. NEWREC reports failure as position 0 with the reason in
// gs()->error_code, while REDREC, WRTREC and RETREC return the code itself. NO_RES keeps the
// resource anchor out of the files, since it would otherwise take the first slots and shift the
// expected positions.
constexpr int16_t NO_RES = FM_NO_RESOURCES;

TEST_F(FileTest, SlotsComeFromTheDeleteChainFirst) {
    init();
    const std::string p = path("chain.dat");
    ASSERT_EQ(0, CREDAT(1, p.c_str(), 10, 0, NO_RES));
    EXPECT_EQ(130u, NEWREC(1));  // ceil(128 / 10) x 10
    EXPECT_EQ(1u, gs()->new_serial);
    EXPECT_EQ(140u, NEWREC(1));
    ASSERT_EQ(0, WRTREC(1, 130, "0123456789"));
    ASSERT_EQ(0, WRTREC(1, 140, "abcdefghij"));
    ASSERT_EQ(0, RETREC(1, 130));
    EXPECT_EQ(130u, NEWREC(1));
    EXPECT_EQ(3u, SERIALNUM(1));  // reuse counts as well
    EXPECT_EQ(3u, gs()->new_serial);
    EXPECT_EQ(2u, DATENT(1));

    // Deleting 140 first and 130 second makes the chain 130, 140, end, because a deleted slot goes
    // to the head. The second RETREC of 130 must be refused: linking the slot again would make it
    // point at itself and lower the count once more.
    ASSERT_EQ(0, RETREC(1, 140));
    ASSERT_EQ(0, RETREC(1, 130));
    EXPECT_EQ(E_DELETE_TWICE, RETREC(1, 130));
    EXPECT_EQ(0u, DATENT(1));
    ASSERT_EQ(0, CLSFIL(1, 0));
    const std::string d = disk(p);
    // A deleted slot holds the mark, then the next position in four little-endian bytes, here 140
    // and then 0 for the end. Those five bytes replace the start of the record, and the other five
    // keep their old contents.
    const uint8_t slot130[] = {0xFF, 140, 0, 0, 0, '5', '6', '7', '8', '9'};
    const uint8_t slot140[] = {0xFF, 0, 0, 0, 0, 'f', 'g', 'h', 'i', 'j'};
    EXPECT_EQ(0, std::memcmp(d.data() + 130, slot130, 10));
    EXPECT_EQ(0, std::memcmp(d.data() + 140, slot140, 10));
    EXPECT_EQ(130u, disk_header(p).delete_chain_head);

    // Last in, first out, then new space.
    ASSERT_EQ(0, OPNFIL(1, p.c_str(), NO_RES));
    // The chain head was read back from the header, so the freed slots are used up in chain order
    // before the file grows to 150.
    EXPECT_EQ(130u, NEWREC(1));
    EXPECT_EQ(140u, NEWREC(1));
    EXPECT_EQ(150u, NEWREC(1));
    EXPECT_EQ(0, LOKREC(1, 3, 150));
    ASSERT_EQ(0, CLSFIL(1, 0));
}

TEST_F(FileTest, FirstSlotFollowsTheHeaderArea) {
    init();
    // The first slot is the first multiple of the record length at or past 128: 26 x 5 = 130, 1 x
    // 128 = 128 and 1 x 200 = 200.
    const struct { int16_t length; uint32_t first; } cases[] = {{5, 130}, {128, 128}, {200, 200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        ASSERT_EQ(0, CREDAT(1, path(("f" + std::to_string(c.length)).c_str()).c_str(), c.length, 0, NO_RES));
        EXPECT_EQ(c.first, NEWREC(1));
        ASSERT_EQ(0, CLSFIL(1, 0));
    }
}

TEST_F(FileTest, PositionChecksAndNullBuffers) {
    init();
    ASSERT_EQ(0, CREDAT(1, path("pos.dat").c_str(), 10, 0, NO_RES));
    ASSERT_EQ(130u, NEWREC(1));
    char buf[10];
    std::memset(buf, 'x', sizeof buf);
    const uint32_t end = fcb(1)->hdr.logical_end;  // 139
    struct { uint32_t position; int error; } cases[] = {
        {0, E_ZERO_POSITION_DATA}, {1, E_ZERO_POSITION_DATA}, {127, E_ZERO_POSITION_DATA},
        {end + 1, E_POSITION_PAST_END}, {0x80000000u, E_POSITION_PAST_END}, {0xFFFFFFFFu, E_POSITION_PAST_END}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.position);
        EXPECT_EQ(c.error, REDREC(1, c.position, buf));
        EXPECT_EQ(c.error, WRTREC(1, c.position, buf));
        EXPECT_EQ(c.error, RETREC(1, c.position));
    }
    EXPECT_EQ(1u, DATENT(1));
    // Inside a record: it would go on the chain, and be handed out, over two.
    EXPECT_EQ(E_POSITION_PAST_END, RETREC(1, 135));
    EXPECT_EQ(1u, DATENT(1));
    EXPECT_EQ(0u, fcb(1)->hdr.delete_chain_head);
    EXPECT_EQ(E_NULL_BUFFER, REDREC(1, 130, nullptr));
    EXPECT_EQ(E_NULL_BUFFER, WRTREC(1, 130, nullptr));
    EXPECT_EQ(E_FILE_NOT_ACTIVE, REDREC(2, 130, buf));
    EXPECT_EQ(0u, SERIALNUM(2));
    ASSERT_EQ(0, CLSFIL(1, 0));
    EXPECT_EQ(std::string::npos, disk(path("pos.dat")).substr(0, 128).find("xxxxxxxxxx")) << "written into the header";
}

// A position inside a slot names bytes of two records: every record call
// refuses it as no record's position, and a delete chain that leads into a
// slot hands out nothing.
TEST_F(FileTest, PositionsInsideASlotAreRefused) {
    init();
    const std::string p = path("inside.dat");
    ASSERT_EQ(0, CREDAT(1, p.c_str(), 10, 0, NO_RES));
    ASSERT_EQ(130u, NEWREC(1));
    ASSERT_EQ(140u, NEWREC(1));
    // Bytes 135..139 look like a deleted slot with no link.
    ASSERT_EQ(0, WRTREC(1, 130, "abcde\xFF\0\0\0\0"));
    ASSERT_EQ(0, WRTREC(1, 140, "0123456789"));
    char buf[10];
    for (uint32_t at : {131u, 135u, 139u, 145u}) {
        SCOPED_TRACE(at);
        EXPECT_EQ(E_POSITION_PAST_END, REDREC(1, at, buf));
        EXPECT_EQ(E_POSITION_PAST_END, WRTREC(1, at, "xxxxxxxxxx"));
        EXPECT_EQ(E_POSITION_PAST_END, RETREC(1, at));
    }
    EXPECT_EQ(2u, DATENT(1));
    EXPECT_EQ(0u, fcb(1)->hdr.delete_chain_head);
    ASSERT_EQ(0, CLSFIL(1, 0));
    const std::string d = disk(p);
    EXPECT_EQ(0, std::memcmp(d.data() + 130, "abcde\xFF\0\0\0\0" "0123456789", 20));

    patch_field(p, "delete_chain_head", 135);
    ASSERT_EQ(0, OPNFIL(1, p.c_str(), NO_RES));
    EXPECT_EQ(0u, NEWREC(1));
    EXPECT_EQ(E_DELETE_FLAG_NOT_SET, gs()->error_code);
    EXPECT_EQ(2u, DATENT(1));
    ASSERT_EQ(0, CLSFIL(1, 0));
}

// A slot on the delete chain, wherever it lies in it, is not put on it
// again: the count and the chain stay as they were, and NEWREC hands every
// slot out once. A slot that NEWREC gave out and nothing wrote yet (it still
// begins with the mark, or with the fill of new space) goes back.
TEST_F(FileTest, SlotOnTheChainIsNotReleasedAgain) {
    init();
    const std::string p = path("twice.dat");
    ASSERT_EQ(0, CREDAT(1, p.c_str(), 10, 0, NO_RES));
    for (uint32_t at : {130u, 140u, 150u, 160u}) {
        ASSERT_EQ(at, NEWREC(1));
        ASSERT_EQ(0, WRTREC(1, at, "live recrd"));
    }
    ASSERT_EQ(0, RETREC(1, 130));
    ASSERT_EQ(0, RETREC(1, 150));  // the chain: 150, 130
    for (uint32_t at : {130u, 130u, 150u}) {
        SCOPED_TRACE(at);
        EXPECT_EQ(E_DELETE_TWICE, RETREC(1, at));
        EXPECT_EQ(2u, DATENT(1));
        EXPECT_EQ(150u, fcb(1)->hdr.delete_chain_head);
    }
    EXPECT_EQ(150u, NEWREC(1));
    EXPECT_EQ(130u, NEWREC(1));
    EXPECT_EQ(170u, NEWREC(1));
    EXPECT_EQ(5u, DATENT(1));
    ASSERT_EQ(0, RETREC(1, 170));  // new space, never written
    ASSERT_EQ(0, RETREC(1, 130));  // off the chain, never written
    EXPECT_EQ(E_DELETE_TWICE, RETREC(1, 170));
    EXPECT_EQ(3u, DATENT(1));
    ASSERT_EQ(0, CLSFIL(1, 0));
    const std::string d = disk(p);
    const uint8_t slot130[] = {0xFF, 170, 0, 0, 0};
    const uint8_t slot170[] = {0xFF, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(d.data() + 130, slot130, 5));
    EXPECT_EQ(0, std::memcmp(d.data() + 170, slot170, 5));
    EXPECT_EQ(130u, disk_header(p).delete_chain_head);
    EXPECT_EQ(3u, disk_header(p).entry_count);

    // With resources enabled, the first slot of a resource is its own: only
    // DELRES frees it. (The anchor takes 130..169.)
    const std::string r = path("res.dat");
    ASSERT_EQ(0, CREDAT(2, r.c_str(), 10, 0, 0));
    ASSERT_EQ(130u, fcb(2)->hdr.resource_anchor);
    EXPECT_EQ(E_NOT_DATA_RECORD, RETREC(2, 130));
    EXPECT_EQ(0u, fcb(2)->hdr.delete_chain_head);
    ASSERT_EQ(0, CLSFIL(2, 0));
}

TEST_F(FileTest, RecordCallsOnOtherFileTypes) {
    init();
    ASSERT_EQ(0, CREIDX(1, path("t.idx").c_str(), 8, 0, 0, 0, 0, NO_RES));
    EXPECT_EQ(0u, DATENT(1));
    EXPECT_EQ(E_WRONG_FILE_TYPE, gs()->error_code);
    EXPECT_EQ(0u, NEWREC(1));
    EXPECT_EQ(E_WRONG_FILE_TYPE, gs()->error_code);
    EXPECT_EQ(E_WRONG_FILE_TYPE, RETREC(1, 130));
    char buf[16] = {};
    const std::string before = disk(path("t.idx"));
    EXPECT_EQ(E_WRONG_FILE_TYPE, REDREC(1, 130, buf));
    EXPECT_EQ(E_WRONG_FILE_TYPE, WRTREC(1, 130, buf));
    EXPECT_EQ(E_WRONG_FILE_TYPE, RDVREC(1, 130, buf, sizeof buf));
    EXPECT_EQ(E_WRONG_FILE_TYPE, WRTVREC(1, 130, buf, sizeof buf));
    EXPECT_EQ(0u, SERIALNUM(1));
    EXPECT_EQ(0, gs()->error_code);
    ASSERT_EQ(0, CLSFIL(1, 0));
    EXPECT_EQ(before, disk(path("t.idx")));
    // The calls of variable-length records on a fixed-length file.
    ASSERT_EQ(0, CREDAT(2, path("f.dat").c_str(), 16, 0, NO_RES));
    ASSERT_EQ(128u, NEWREC(2));
    // A record that looks like the header of a variable-length record.
    ASSERT_EQ(0, WRTREC(2, 128, "\xFA\xFA\x10\0\0\0\x06\0\0\0fixed!"));
    EXPECT_EQ(E_WRONG_FILE_TYPE, RDVREC(2, 128, buf, sizeof buf));
    EXPECT_EQ(E_WRONG_FILE_TYPE, WRTVREC(2, 128, buf, 4));
    ASSERT_EQ(0, CLSFIL(2, 0));
}

// Damage in the counters and the chain, written into a closed file.
TEST_F(FileTest, CountersAndChainRefusals) {
    init();
    const std::string p = path("bad.dat");
    ASSERT_EQ(0, CREDAT(1, p.c_str(), 10, 0, NO_RES));
    ASSERT_EQ(130u, NEWREC(1));
    ASSERT_EQ(0, WRTREC(1, 130, "live recrd"));
    ASSERT_EQ(0, CLSFIL(1, 0));

    patch_field(p, "serial_number", 0xFFFFFFFF);
    ASSERT_EQ(0, OPNFIL(1, p.c_str(), NO_RES));
    EXPECT_EQ(0u, NEWREC(1));
    EXPECT_EQ(E_SERIAL_OVERFLOW, gs()->error_code);
    EXPECT_EQ(0u, gs()->new_serial);
    EXPECT_EQ(0u, SERIALNUM(1));
    EXPECT_EQ(1u, DATENT(1));
    ASSERT_EQ(0, CLSFIL(1, 0));  // nothing changed: nothing written
    EXPECT_EQ(0xFFFFFFFFu, disk_header(p).serial_number);
    patch_field(p, "serial_number", 1);

    const uint32_t heads[] = {130, 5};  // a live record; a link into the header
    for (uint32_t head : heads) {
        SCOPED_TRACE(head);
        patch_field(p, "delete_chain_head", head);
        ASSERT_EQ(0, OPNFIL(1, p.c_str(), NO_RES));
        EXPECT_EQ(0u, NEWREC(1));
        EXPECT_EQ(E_DELETE_FLAG_NOT_SET, gs()->error_code);
        EXPECT_EQ(1u, DATENT(1));
        EXPECT_EQ(head, fcb(1)->hdr.delete_chain_head);
        ASSERT_EQ(0, CLSFIL(1, 0));
    }
    patch_field(p, "delete_chain_head", 0);

    // Whole slots up to 2^31 - 9: the next slot would pass 2^31 - 1.
    patch_field(p, "logical_end", 0x7FFFFFF7);
    patch_field(p, "physical_end", 0x7FFFFFFF);
    ASSERT_EQ(0, OPNFIL(1, p.c_str(), NO_RES));
    EXPECT_EQ(0u, NEWREC(1));
    EXPECT_EQ(E_NO_MORE_RECORDS, gs()->error_code);
    EXPECT_EQ(0x7FFFFFF7u, fcb(1)->hdr.logical_end);
    EXPECT_EQ(1u, DATENT(1));
    ASSERT_EQ(0, CLSFIL(1, 0));
}

TEST_F(FileTest, ModesThatRefuseOrForceWrites) {
    init();
    const std::string ro = path("ro.dat");
    ASSERT_EQ(0, CREDAT(1, ro.c_str(), 10, 0, NO_RES));
    ASSERT_EQ(130u, NEWREC(1));
    ASSERT_EQ(0, WRTREC(1, 130, "read me!!!"));
    ASSERT_EQ(0, CLSFIL(1, 0));
    ASSERT_EQ(0, OPNFIL(1, ro.c_str(), FM_READ_ONLY));
    char buf[10];
    EXPECT_EQ(0u, NEWREC(1));
    EXPECT_EQ(E_READ_ONLY, gs()->error_code);
    EXPECT_EQ(E_READ_ONLY, WRTREC(1, 130, buf));
    EXPECT_EQ(E_READ_ONLY, RETREC(1, 130));
    ASSERT_EQ(0, REDREC(1, 130, buf));
    EXPECT_EQ(0, std::memcmp(buf, "read me!!!", 10));
    ASSERT_EQ(0, CLSFIL(1, 0));

    // Transaction mode is refused for writing.
    ASSERT_EQ(0, CREDAT(2, path("tran.dat").c_str(), 10, 0, FM_TRAN | NO_RES));
    EXPECT_EQ(0u, NEWREC(2));
    EXPECT_EQ(E_TRAN_MODE_CONFLICT, gs()->error_code);
    ASSERT_EQ(0, CLSFIL(2, 0));

    // A data file created for pre-image transactions grows in 0x4000-byte
    // steps by default and opens only read-only afterwards.
    const std::string pre = path("pre.dat");
    ASSERT_EQ(0, CREDAT(4, pre.c_str(), 10, 0, FM_TRAN_PREIMAGE | NO_RES));
    EXPECT_EQ(0x4000, fcb(4)->hdr.extension_size);
    EXPECT_EQ(FM_TRAN_PREIMAGE, fcb(4)->hdr.permanent_mode);
    ASSERT_EQ(0, CLSFIL(4, 0));
    EXPECT_EQ(E_MODE_CONFLICT, OPNFIL(4, pre.c_str(), NO_RES));
    ASSERT_EQ(0, OPNFIL(4, pre.c_str(), FM_READ_ONLY));
    ASSERT_EQ(0, CLSFIL(4, 0));

    // Write-through: the header follows every allocation at once; the update
    // flag is set from the first change to the close, as in every mode.
    const std::string wt = path("wt.dat");
    ASSERT_EQ(0, CREDAT(3, wt.c_str(), 10, 0, FM_WRITE_THROUGH | NO_RES));
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(130 + 10 * i, NEWREC(3));
        ASSERT_EQ(0, WRTREC(3, 130 + 10 * i, "written!!!"));
        EXPECT_EQ(i + 1, disk_header(wt).entry_count);
        EXPECT_EQ(UPDATE_CHANGED, disk_header(wt).update_flag);
        EXPECT_EQ("written!!!", disk(wt).substr(130 + 10 * i, 10));
    }
    ASSERT_EQ(0, RETREC(3, 130));
    EXPECT_EQ(130u, disk_header(wt).delete_chain_head);
    ASSERT_EQ(0, CLSFIL(3, 0));
    EXPECT_EQ(UPDATE_CLEAN, disk_header(wt).update_flag);
}

}  // namespace

/*
 * Checks a growable array of fixed-size entries held in a movable global memory block: inserting,
 * removing, locking, growing and stopping at a limit. Positions count from 1, and position 0 means
 * the end when inserting and the last entry when removing. Tests fill a list through append and
 * read it back in order through values. The fixture compares the number of live blocks before and
 * after a test, so a list or handle left unfreed fails in TearDown.
 */
#include "editctl/clist.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

struct Entry {
    uint32_t value;
    uint16_t tag;
};

// A failed ASSERT here returns from this helper only; the calling test is marked failed but
// carries on with the entry missing.
void append(CList* l, uint32_t v) {
    Entry e{v, uint16_t(v)};
    ASSERT_EQ(0, clist_insert(l, 0, &e));
}

std::vector<uint32_t> values(CList* l) {
    std::vector<uint32_t> out;
    // The lock state is read first because locking a locked list leaves its count at 1. An
    // unconditional unlock at the end would therefore take away the caller's own lock.
    bool was_locked = clist_lock_count(l) > 0;
    EXPECT_NE(nullptr, clist_lock(l));
    for (uint16_t k = 1; k <= clist_count(l); ++k) out.push_back(static_cast<Entry*>(clist_at(l, k))->value);
    if (!was_locked) clist_unlock(l);
    return out;
}

class CListTest : public ::testing::Test {
protected:
    void SetUp() override {
        fault_reset();
        blocks_before = kernel_live_blocks();
    }
    void TearDown() override {
        // Faults are cleared here as well, so one armed by a test that stopped early cannot reach
        // the next.
        fault_reset();
        EXPECT_EQ(blocks_before, kernel_live_blocks());
    }
    uint32_t blocks_before = 0;
};

TEST_F(CListTest, InitialiseRefusesDataSizeZeroAndAllocatesNothingForNoEntries) {
    CList l;
    EXPECT_EQ(1, clist_init(&l, 0, 4));
    EXPECT_EQ(0, l.hmem);
    ASSERT_EQ(0, clist_init(&l, sizeof(Entry), 0));
    EXPECT_EQ(0, l.hmem);
    EXPECT_EQ(nullptr, clist_lock(&l));  // no block yet
    // Growth from a capacity of zero must add room for one entry, not a larger step, which the
    // block size confirms.
    append(&l, 7);
    EXPECT_EQ(1, l.list_size);
    EXPECT_EQ(sizeof(Entry), GlobalSize(l.hmem));  // exactly one entry
    clist_free(&l);
    EXPECT_EQ(0, l.data_size);
    ASSERT_EQ(0, clist_init(&l, sizeof(Entry), 32));
    EXPECT_EQ(32, l.list_size);
    EXPECT_EQ(0, l.entries_used);
    clist_free(&l);
}

TEST_F(CListTest, InsertAndRemoveShiftEntries) {
    CList l;
    ASSERT_EQ(0, clist_init(&l, sizeof(Entry), 1));
    for (uint32_t v : {1u, 2u, 3u}) append(&l, v);
    append(&l, 4);  // 0 appends as entry 4
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 4}), values(&l));
    Entry e{9, 9};
    // The new entry takes position 2 and the old entries 2 to 4 move up by one.
    ASSERT_EQ(0, clist_insert(&l, 2, &e));
    EXPECT_EQ((std::vector<uint32_t>{1, 9, 2, 3, 4}), values(&l));
    EXPECT_EQ(1, clist_insert(&l, 7, &e));  // beyond entries used + 1
    ASSERT_EQ(0, clist_insert(&l, 6, &e));  // entries used + 1 appends
    ASSERT_EQ(0, clist_remove(&l, 0));      // the last
    // The previous call dropped the 9 just appended at position 6; this one drops the leading 1,
    // leaving 9, 2, 3, 4.
    ASSERT_EQ(0, clist_remove(&l, 1));
    EXPECT_EQ((std::vector<uint32_t>{9, 2, 3, 4}), values(&l));
    EXPECT_EQ(1, clist_remove(&l, 5));
    for (int k = 0; k < 4; ++k) ASSERT_EQ(0, clist_remove(&l, 0));
    EXPECT_EQ(1, clist_remove(&l, 0));  // empty
    clist_free(&l);
}

TEST_F(CListTest, InsertKeepsTheLockStateAndTheBlockReallyMoves) {
    CList l;
    ASSERT_EQ(0, clist_init(&l, sizeof(Entry), 1));
    append(&l, 1);
    EXPECT_EQ(0, clist_lock_count(&l));  // unlocked before, unlocked after
    EXPECT_EQ(nullptr, clist_data(&l));
    void* before = clist_lock(&l);
    ASSERT_NE(nullptr, before);
    EXPECT_EQ(before, clist_lock(&l));  // locking twice keeps count 1
    EXPECT_EQ(1, clist_lock_count(&l));
    append(&l, 2);  // full: grows and moves
    EXPECT_EQ(1, clist_lock_count(&l));
    ASSERT_NE(nullptr, clist_data(&l));
    // The list's own count and the lock count kept by the system must agree: growth has to leave
    // exactly one lock on the block, or the single unlock below would not release it.
    EXPECT_EQ(1u, GlobalFlags(l.hmem) & GMEM_LOCKCOUNT);
    EXPECT_EQ((std::vector<uint32_t>{1, 2}), values(&l));
    EXPECT_EQ(0, clist_unlock(&l));
    EXPECT_EQ(0, clist_unlock(&l));  // not locked: nothing
    EXPECT_EQ(0u, GlobalFlags(l.hmem) & GMEM_LOCKCOUNT);
    clist_free(&l);
}

TEST_F(CListTest, FailedGrowthLeavesTheListAsItWas) {
    for (bool locked : {false, true}) {
        SCOPED_TRACE(locked);
        CList l;
        ASSERT_EQ(0, clist_init(&l, sizeof(Entry), 2));
        append(&l, 1);
        append(&l, 2);
        if (locked) clist_lock(&l);
        fault_fail_from(FAULT_ALLOC, 1, 0);  // both the reallocation and the fresh block
        Entry e{3, 3};
        // Inserting at the front would shift both entries, so the unchanged contents below show
        // that nothing moves before the memory is secured.
        EXPECT_EQ(1, clist_insert(&l, 1, &e));
        fault_reset();
        EXPECT_EQ(locked ? 1 : 0, clist_lock_count(&l));
        EXPECT_EQ(locked, clist_data(&l) != nullptr);
        EXPECT_EQ(2, l.list_size);
        EXPECT_EQ((std::vector<uint32_t>{1, 2}), values(&l));
        // In the second pass the list is still locked here, so freeing must cope with a held lock.
        clist_free(&l);
    }
}

TEST_F(CListTest, ReallocationFallsBackToANewBlockAndRefusesMoreThan64K) {
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 10);
    std::memcpy(GlobalLock(h), "0123456789", 10);
    GlobalUnlock(h);
    HGLOBAL old = h;
    fault_fail_nth(FAULT_ALLOC, 1, 0);  // the in-place resize fails, the fresh block does not
    ASSERT_EQ(0, global_realloc_block(&h, 4, GMEM_MOVEABLE));
    EXPECT_NE(old, h);
    EXPECT_EQ(0u, GlobalSize(old));  // freed
    EXPECT_EQ(4u, GlobalSize(h));
    EXPECT_EQ(0, std::memcmp(GlobalLock(h), "0123", 4));
    GlobalUnlock(h);
    EXPECT_EQ(1, global_realloc_block(&h, EDIT_BLOCK_MAX + 1, GMEM_MOVEABLE));
    EXPECT_EQ(4u, GlobalSize(h));
    // Growing from 4 bytes to the maximum must keep the old bytes and clear the added ones, so
    // both ends are checked.
    ASSERT_EQ(0, global_realloc_block(&h, EDIT_BLOCK_MAX, GMEM_MOVEABLE | GMEM_ZEROINIT));
    uint8_t* p = static_cast<uint8_t*>(GlobalLock(h));
    EXPECT_EQ(0, std::memcmp(p, "0123", 4));
    EXPECT_EQ(0, p[EDIT_BLOCK_MAX - 1]);
    GlobalUnlock(h);
    GlobalFree(h);
}

TEST_F(CListTest, GrowthStopsAtTheBlockLimit) {
    CList l;
    // Room for 15 entries is 61440 bytes, so the sixteenth insert has to grow the block by just
    // the one entry that still fits.
    ASSERT_EQ(0, clist_init(&l, 4096, 15));
    uint8_t entry[4096] = {};
    ASSERT_EQ(0, clist_insert(&l, 0, entry));
    for (int k = 1; k < 16; ++k) ASSERT_EQ(0, clist_insert(&l, 0, entry));
    EXPECT_EQ(16, l.entries_used);  // 16 x 4096 = 64 KB exactly
    EXPECT_EQ(1, clist_insert(&l, 0, entry));
    EXPECT_EQ(16, l.entries_used);
    clist_free(&l);
    EXPECT_EQ(1, clist_init(&l, 4096, 17));
}

// A list whose entries are wider than in the 16-bit layout keeps its limit as
// a count of entries: its block grows past 64 KB in proportion.
TEST_F(CListTest, LimitSetAsAnEntryCountLetsTheBlockPass64K) {
    CList l;
    ASSERT_EQ(0, clist_init(&l, 56, 32));
    // The default limit is the number of whole entries in 64 KB, here 1170, which is why it is
    // raised before 2048 are inserted.
    EXPECT_EQ(65536 / 56, l.max_entries);
    ASSERT_EQ(0, clist_set_limit(&l, 2048));
    uint8_t entry[56] = {};
    for (int k = 0; k < 2048; ++k) {
        // Each entry is filled with the low byte of its index, so the last, with k = 2047, holds
        // 255 in every byte, including byte 55 checked at the end.
        std::memset(entry, k & 0xFF, sizeof entry);
        ASSERT_EQ(0, clist_insert(&l, 0, entry)) << k;
    }
    EXPECT_GT(GlobalSize(l.hmem), EDIT_BLOCK_MAX);
    EXPECT_EQ(1, clist_insert(&l, 0, entry));
    EXPECT_EQ(2048, clist_count(&l));
    EXPECT_EQ(1, clist_set_limit(&l, 2047));  // below the entries in use
    ASSERT_NE(nullptr, clist_lock(&l));
    EXPECT_EQ(2047 & 0xFF, static_cast<uint8_t*>(clist_at(&l, 2048))[55]);
    clist_free(&l);
}

}  // namespace

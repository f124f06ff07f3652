/*
 * Checks the global memory calls through their handles: a block is allocated, locked to get an
 * address, resized and freed. Handles outlive a move of the block but addresses may not, so a
 * moveable block is unlocked before it grows and locked again afterwards. Two of the tests compare
 * the live block count with its value at their start, which finds leaks without assuming that it
 * began at zero. The failure test uses shared fault counters, which it resets before and after.
 */
#include "platform/kernel/kernel.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(GlobalMemory, ZeroInitLockAndHandleLookup) {
    uint32_t before = kernel_live_blocks();
    HGLOBAL h = GlobalAlloc(GHND, 100);
    ASSERT_NE(0, h);
    uint8_t* p = static_cast<uint8_t*>(GlobalLock(h));
    ASSERT_NE(nullptr, p);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(0, p[i]);
    EXPECT_EQ(h, GlobalHandle(p));
    EXPECT_EQ(100u, GlobalSize(h));
    EXPECT_EQ(1u, GlobalFlags(h) & GMEM_LOCKCOUNT);
    // A false result here means that the lock count has dropped to zero, not that the call failed.
    EXPECT_FALSE(GlobalUnlock(h));
    // GlobalFree gives 0 on success and hands the handle back on failure, as the second call
    // shows.
    EXPECT_EQ(0, GlobalFree(h));
    EXPECT_EQ(h, GlobalFree(h));  // stale handle recognised
    EXPECT_EQ(nullptr, GlobalLock(h));
    EXPECT_EQ(before, kernel_live_blocks());
}

// A handle that was just freed must not name the next block, or a stale copy of it would reach
// someone else's memory.
TEST(GlobalMemory, HandlesAreNotReusedAtOnce) {
    HGLOBAL a = GlobalAlloc(GHND, 8);
    ASSERT_EQ(0, GlobalFree(a));
    HGLOBAL b = GlobalAlloc(GHND, 8);
    EXPECT_NE(a, b);
    GlobalFree(b);
}

TEST(GlobalMemory, ReallocMovesUnlockedBlockAndKeepsContents) {
    HGLOBAL h = GlobalAlloc(GHND, 16);
    char* p = static_cast<char*>(GlobalLock(h));
    std::strcpy(p, "abcdef");
    GlobalUnlock(h);
    // The handle stays the same but the address may change, so p must not be used after this call.
    ASSERT_EQ(h, GlobalReAlloc(h, 4000, GMEM_MOVEABLE | GMEM_ZEROINIT));
    char* q = static_cast<char*>(GlobalLock(h));
    EXPECT_STREQ("abcdef", q);
    EXPECT_EQ(0, q[3999]);
    // A locked moveable block cannot grow in place.
    EXPECT_EQ(0, GlobalReAlloc(h, 8000, GMEM_MOVEABLE));
    // The refused resize leaves the block allocated and locked, so it still has to be unlocked and
    // freed.
    GlobalUnlock(h);
    GlobalFree(h);
}

TEST(GlobalMemory, InjectedAllocationFailure) {
    fault_reset();
    fault_fail_nth(FAULT_ALLOC, 2, 0);
    HGLOBAL a = GlobalAlloc(GHND, 8);
    HGLOBAL b = GlobalAlloc(GHND, 8);
    HGLOBAL c = GlobalAlloc(GHND, 8);
    EXPECT_NE(0, a);
    EXPECT_EQ(0, b);
    EXPECT_NE(0, c);
    // The failed call is counted too.
    EXPECT_EQ(3u, fault_count(FAULT_ALLOC));
    fault_reset();
    GlobalFree(a);
    GlobalFree(c);
}

// Blocks on both sides of the size from which a block is a mapping of its
// own: zero-filled when asked, contents kept by every resize across that
// size (growing a moveable block, shrinking a fixed one in place), and freed
// whichever way they were made.
TEST(GlobalMemory, LargeBlocksKeepContentsAcrossResizes) {
    const uint32_t MB = 1u << 20;
    const uint32_t before = kernel_live_blocks();
    const uint64_t before_bytes = kernel_live_bytes();
    struct resize {
        UINT alloc_flags;
        uint32_t from, to;
    };
    // The fixed (GPTR) rows only shrink, because their address must stay the same. The rows near 2
    // MB change the size by just 16 or 17 bytes.
    const resize cases[] = {
        {GHND, 1000, 3 * MB},         {GHND, 3 * MB, 1000},        {GHND, 2 * MB - 16, 2 * MB},
        {GHND, 5 * MB, 9 * MB},       {GPTR, 3 * MB, 100},         {GPTR, 2 * MB, 2 * MB - 17},
    };
    for (const resize& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
        HGLOBAL h = GlobalAlloc(c.alloc_flags, c.from);
        ASSERT_NE(0, h);
        uint8_t* p = static_cast<uint8_t*>(GlobalLock(h));
        // Large blocks are sampled every 4093 bytes to save time; the last byte is checked
        // separately because the stride can miss it.
        for (uint32_t i = 0; i < c.from; i += 4093) ASSERT_EQ(0, p[i]);
        ASSERT_EQ(0, p[c.from - 1]);
        // The pattern repeats only after 256 bytes, so contents moved by a smaller offset would
        // not match.
        for (uint32_t i = 0; i < c.from; ++i) p[i] = uint8_t(i * 7);
        const bool fixed = !(c.alloc_flags & GMEM_MOVEABLE);
        if (!fixed) GlobalUnlock(h);
        ASSERT_EQ(h, GlobalReAlloc(h, c.to, GMEM_MOVEABLE | GMEM_ZEROINIT));
        EXPECT_EQ(c.to, GlobalSize(h));
        uint8_t* q = static_cast<uint8_t*>(fixed ? p : GlobalLock(h));
        if (fixed) {
            EXPECT_EQ(p, GlobalLock(h));
        }
        const uint32_t keep = c.from < c.to ? c.from : c.to;
        for (uint32_t i = 0; i < keep; ++i) ASSERT_EQ(uint8_t(i * 7), q[i]) << i;
        // Runs only when the block grew; after a shrink keep equals c.to.
        for (uint32_t i = keep; i < c.to; i += 4093) ASSERT_EQ(0, q[i]);
        EXPECT_EQ(h, GlobalHandle(q));
        // A moveable block is still locked once here, and the free is expected to succeed all the
        // same.
        EXPECT_EQ(0, GlobalFree(h));
    }
    EXPECT_EQ(before, kernel_live_blocks());
    EXPECT_EQ(before_bytes, kernel_live_bytes());
}

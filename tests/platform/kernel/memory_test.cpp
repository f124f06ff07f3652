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
    EXPECT_FALSE(GlobalUnlock(h));
    EXPECT_EQ(0, GlobalFree(h));
    EXPECT_EQ(h, GlobalFree(h));  // stale handle recognised
    EXPECT_EQ(nullptr, GlobalLock(h));
    EXPECT_EQ(before, kernel_live_blocks());
}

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
    ASSERT_EQ(h, GlobalReAlloc(h, 4000, GMEM_MOVEABLE | GMEM_ZEROINIT));
    char* q = static_cast<char*>(GlobalLock(h));
    EXPECT_STREQ("abcdef", q);
    EXPECT_EQ(0, q[3999]);
    // A locked moveable block cannot grow in place.
    EXPECT_EQ(0, GlobalReAlloc(h, 8000, GMEM_MOVEABLE));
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
    EXPECT_EQ(3u, fault_count(FAULT_ALLOC));
    fault_reset();
    GlobalFree(a);
    GlobalFree(c);
}

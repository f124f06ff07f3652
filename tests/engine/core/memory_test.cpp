// Tests of the global-block calls, the pools and the sized allocator.
#include "engine/core/memory.h"

#include "engine/core/errors.h"
#include "tests/engine/core/core_fixture.h"

#include <cstring>
#include <map>
#include <random>
#include <vector>

namespace {

using MemoryTest = CoreTest;

// Scans byte by byte, so p needs no alignment, and an empty range counts as zero.
bool all_zero(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i]) return false;
    return true;
}

// A count or size of zero still gives a one-byte block, and 2 * 40000 gives 80000, so the product
// must not be cut to 16 bits.
TEST_F(MemoryTest, MballcGivesLockedZeroFilledMoveableBlocks) {
    struct row { uint16_t count, size; uint32_t bytes; };
    const row rows[] = {{3, 100, 300}, {0, 50, 1}, {7, 0, 1}, {1, 65535, 65535}, {2, 40000, 80000}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.bytes);
        void* p = _MBALLC(r.count, r.size);
        ASSERT_NE(nullptr, p);
        HGLOBAL h = GlobalHandle(p);
        EXPECT_EQ(r.bytes, GlobalSize(h));
        EXPECT_EQ(1u, GlobalFlags(h) & GMEM_LOCKCOUNT);
        EXPECT_TRUE(all_zero(p, r.bytes));
        EXPECT_EQ(0, _MBFREE(p));
    }
    // The injected failure hits the first allocation after this call, so it must be armed only
    // once the rows above are done.
    fault_fail_nth(FAULT_ALLOC, 1, 0);
    EXPECT_EQ(nullptr, _MBALLC(1, 1));
}

TEST_F(MemoryTest, MblllcTakes32BitSizesAndRefusesOverflow) {
    void* p = _MBLLLC(2, 100000);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(200000u, GlobalSize(GlobalHandle(p)));
    EXPECT_TRUE(all_zero(p, 200000));
    EXPECT_EQ(0, _MBFREEL(p));
    p = _MBLLLC(0, 0);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(1u, GlobalSize(GlobalHandle(p)));
    // This block came from _MBLLLC yet goes back through _MBFREE, so either free call must accept
    // it.
    EXPECT_EQ(0, _MBFREE(p));
    // The true product is 0xFFFF0000000, too wide for 32 bits, so the call must refuse it instead
    // of allocating a wrapped size.
    EXPECT_EQ(nullptr, _MBLLLC(65535, 0x10000000u));  // passes 2^31
}

// _MBFREN and _MBFRENL take the address of the caller's pointer, and two kinds of null are
// accepted: no address at all, and the address of a pointer that is already null.
TEST_F(MemoryTest, FreeCallsIgnoreNullAndClearThePointer) {
    EXPECT_EQ(0, _MBFREE(nullptr));
    EXPECT_EQ(0, _MBFREN(nullptr));
    void* p = nullptr;
    EXPECT_EQ(0, _MBFREN(&p));
    p = _MBALLC(1, 10);
    EXPECT_EQ(0, _MBFREN(&p));
    EXPECT_EQ(nullptr, p);
    p = _MBLLLC(1, 10);
    EXPECT_EQ(0, _MBFRENL(&p));
    EXPECT_EQ(nullptr, p);
}

TEST_F(MemoryTest, SizedAllocatorPicksTheSmallestKind) {
    ASSERT_NE(nullptr, INITQUARNGV());
    global_state* g = gs();
    struct row { uint32_t size; int kind; };
    // The sizes sit on both sides of the class limits: 16 is the largest request for kind 2 and 17
    // the smallest for kind 3. Block sizes double with each kind, so 100 bytes lands in kind 5
    // with its 128-byte blocks.
    const row rows[] = {{1, 2}, {16, 2}, {17, 3}, {32, 3}, {100, 5}, {1024, 8}, {1025, 9}, {2048, 9}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.size);
        void* p = sized_alloc(g, r.size);
        ASSERT_NE(nullptr, p);
        // The allocator reports the size asked for, not the size of the block that holds it.
        EXPECT_EQ(r.size, sized_size(p));
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % 8);
        // The kind is found from the counters: the one with a block in use has fewer free than
        // total. This works only because each row frees its block before the next row allocates.
        EXPECT_EQ(r.kind, [&] {
            for (int k = KIND_SIZED_FIRST; k <= KIND_SIZED_LAST; ++k)
                if (g->kinds[k].free_blocks < g->kinds[k].total_blocks) return k;
            return -1;
        }());
        EXPECT_TRUE(all_zero(p, r.size));
        // Dirtying the block makes the zero check meaningful for a later row of the same kind,
        // which may get the same memory.
        std::memset(p, 0xAB, r.size);
        sized_free(g, p);
    }
    // Beyond 2048 bytes a global block of its own.
    uint32_t live = kernel_live_blocks();
    void* big = sized_alloc(g, 5000);
    ASSERT_NE(nullptr, big);
    EXPECT_EQ(live + 1, kernel_live_blocks());
    EXPECT_TRUE(all_zero(big, 5000));
    sized_free_clear(g, &big);
    EXPECT_EQ(nullptr, big);
    EXPECT_EQ(live, kernel_live_blocks());
    EXPECT_EQ(nullptr, sized_alloc(g, 0));
    sized_free(g, nullptr);
    pool_release_all(g);
}

TEST_F(MemoryTest, ReusedBlocksAreZeroFilled) {
    ASSERT_NE(nullptr, INITQUARNGV());
    global_state* g = gs();
    // Fill a page so that the next block must come from its free list.
    std::vector<void*> blocks;
    // The first allocation brings in the page, since free_blocks would otherwise be zero and end
    // the loop at once. The loop then drains the page, leaving the block freed below as the only
    // free one, so the next request must return it.
    blocks.push_back(sized_alloc(g, 100));
    while (g->kinds[5].free_blocks > 0) blocks.push_back(sized_alloc(g, 100));
    for (void* p : blocks) std::memset(p, 0xEE, 100);
    void* a = blocks[1];
    sized_free(g, a);
    void* b = sized_alloc(g, 100);
    EXPECT_EQ(a, b);
    EXPECT_TRUE(all_zero(b, 100));
    EXPECT_EQ(100u, sized_size(b));
    // The reused block b is the same address as blocks[1], so this loop frees it once and it needs
    // no free of its own.
    for (void* p : blocks) sized_free(g, p);
    pool_release_all(g);
}

TEST_F(MemoryTest, PagesGoBackWhenEmptyAndAnotherPageHasRoom) {
    ASSERT_NE(nullptr, INITQUARNGV());
    global_state* g = gs();
    pool_kind& k = g->kinds[5];  // 128-byte blocks
    uint32_t live = kernel_live_blocks();
    std::vector<void*> blocks;
    for (int i = 0; i < 100; ++i) blocks.push_back(sized_alloc(g, 128));
    uint32_t per_page = k.per_page;
    ASSERT_GE(per_page, 4u);
    // Rounds up to whole pages. With 15 blocks to a page, for example, 114 / 15 gives 7 pages, and
    // 7 * 15 - 100 leaves 5 blocks free.
    uint32_t pages = (100 + per_page - 1) / per_page;
    EXPECT_EQ(pages, k.page_count);
    EXPECT_EQ(live + pages, kernel_live_blocks());
    EXPECT_EQ(pages * per_page - 100, k.free_blocks);
    for (void* p : blocks) sized_free(g, p);
    // One page stays for the next allocation; the others went back.
    EXPECT_EQ(1u, k.page_count);
    EXPECT_EQ(k.total_blocks, k.free_blocks);
    EXPECT_EQ(live + 1, kernel_live_blocks());
    pool_release_all(g);
    EXPECT_EQ(live, kernel_live_blocks());
}

TEST_F(MemoryTest, PoolFailureGives68) {
    ASSERT_NE(nullptr, INITQUARNGV());
    fault_fail_nth(FAULT_ALLOC, 1, 0);
    EXPECT_EQ(nullptr, sized_alloc(gs(), 10));
    EXPECT_EQ(68, gs()->error_code);
    // The first fault was used up by the pool page, so it is armed again for the large request,
    // which takes a global block of its own.
    fault_fail_nth(FAULT_ALLOC, 1, 0);
    EXPECT_EQ(nullptr, sized_alloc(gs(), 10000));
    EXPECT_EQ(68, gs()->error_code);
}

// Random allocations and frees of random sizes, each block filled with its
// own pattern and checked before it is freed, against a map of what is live.
TEST_F(MemoryTest, RandomRunAgainstAModel) {
    ASSERT_NE(nullptr, INITQUARNGV());
    global_state* g = gs();
    uint32_t live = kernel_live_blocks();
    std::mt19937 rng(12345);
    // Maps each live address to its requested size and fill byte.
    std::map<uint8_t*, std::pair<uint32_t, uint8_t>> model;
    uint8_t tag = 0;
    auto check_and_free = [&](std::map<uint8_t*, std::pair<uint32_t, uint8_t>>::iterator it) {
        for (uint32_t i = 0; i < it->second.first; ++i)
            ASSERT_EQ(it->second.second, it->first[i]) << "block overwritten";
        sized_free(g, it->first);
        model.erase(it);
    };
    for (int step = 0; step < 20000; ++step) {
        // Two steps in three allocate, so the set of live blocks keeps growing and pages fill up
        // as well as empty.
        if (model.empty() || rng() % 3 != 0) {
            uint32_t size = 1 + rng() % (rng() % 8 == 0 ? 6000 : 300);
            uint8_t* p = static_cast<uint8_t*>(sized_alloc(g, size));
            ASSERT_NE(nullptr, p);
            ASSERT_TRUE(all_zero(p, size));
            ++tag;
            std::memset(p, tag, size);
            ASSERT_TRUE(model.emplace(p, std::make_pair(size, tag)).second) << "block handed out twice";
        } else {
            auto it = model.begin();
            std::advance(it, rng() % model.size());
            check_and_free(it);
        }
    }
    // Only requests up to SIZED_POOL_MAX occupy pool blocks; larger ones must not appear in the
    // counters of any kind.
    uint32_t pooled = 0;
    for (const auto& [p, v] : model)
        if (v.first <= SIZED_POOL_MAX) ++pooled;
    uint32_t in_use = 0;
    for (int kind = KIND_SIZED_FIRST; kind <= KIND_SIZED_LAST; ++kind)
        in_use += g->kinds[kind].total_blocks - g->kinds[kind].free_blocks;
    EXPECT_EQ(pooled, in_use);
    while (!model.empty()) check_and_free(model.begin());
    for (int kind = KIND_SIZED_FIRST; kind <= KIND_SIZED_LAST; ++kind) {
        EXPECT_LE(g->kinds[kind].page_count, 1u) << kind;
        EXPECT_EQ(g->kinds[kind].total_blocks, g->kinds[kind].free_blocks) << kind;
    }
    pool_release_all(g);
    EXPECT_EQ(live, kernel_live_blocks());
}

TEST_F(MemoryTest, AreaKindsHoldAFewBlocksPerPageWithinTheLimit) {
    ASSERT_NE(nullptr, INITQUARNGV());
    global_state* g = gs();
    struct row { uint32_t node_size, buffers, pages, node_per_page, page_per_page; };
    const row rows[] = {
        {256, 6, 6, 3, 3},              // a few kilobytes: d = 1
        {1024, 60, 60, 9, 9},           // 60 * 1024 + 60 * 1288 bytes: d = 3
        {8192, 100, 100, 7, 7},         // d capped at 4 -> 12, then the limit
        {65408, 2, 2, 1, 1},            // a block larger than the limit: one per page
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.node_size);
        // A node area is the node plus 262 bytes, rounded up to a multiple of 8: 1024 + 262 = 1286
        // becomes 1288.
        uint32_t area = (r.node_size + 262 + 7) & ~7u;
        pool_size_kinds(g, area, r.node_size, r.buffers, r.pages);
        // d grows by one for each full 65536 bytes of demand. The second row needs 61440 + 77280 =
        // 138720 bytes, so d is 2 + 1 = 3 and a page holds 9 blocks.
        uint32_t d = (r.pages * r.node_size + r.buffers * area) / 65536 + 1;
        if (d > 4) d = 4;
        uint32_t want_node = 3 * d * area > 64000 ? 64000 / area : 3 * d;
        uint32_t want_page = 3 * d * r.node_size > 64000 ? 64000 / r.node_size : 3 * d;
        // For 65408-byte nodes the limit divides to zero, which is raised to one block per page.
        // The literal columns are compared too, so an error in the formula above cannot hide.
        EXPECT_EQ(want_node ? want_node : 1, g->kinds[KIND_NODE_AREA].per_page);
        EXPECT_EQ(want_page ? want_page : 1, g->kinds[KIND_PAGE_AREA].per_page);
        EXPECT_EQ(r.node_per_page, g->kinds[KIND_NODE_AREA].per_page);
        EXPECT_EQ(r.page_per_page, g->kinds[KIND_PAGE_AREA].per_page);
    }
    // Other kinds: a 2048-byte page of blocks, at least four.
    EXPECT_EQ(2048u / g->kinds[2].size, g->kinds[2].per_page);
    EXPECT_EQ(4u, g->kinds[9].per_page);
}

TEST_F(MemoryTest, FreeingIntoTheWrongKindStops) {
    ASSERT_NE(nullptr, INITQUARNGV());
    global_state* g = gs();
    void* p = pool_alloc(g, 3);
    ASSERT_NE(nullptr, p);
    // EXPECT_EXIT runs its statement in a child process, so the stop leaves this process's pool
    // unchanged and p is still allocated for the correct free below.
    EXPECT_EXIT(pool_free(g, p, 4), ::testing::ExitedWithCode(KERNEL_EXITWINDOWS_STATUS), "error #9701");
    void* q = pool_alloc(g, 3);
    pool_free(g, q, 3);
    pool_free(g, p, 3);
    // Every block of the page is free now; a further free is a double free.
    EXPECT_EXIT(pool_free(g, p, 3), ::testing::ExitedWithCode(KERNEL_EXITWINDOWS_STATUS), "error #9702");
    EXPECT_EXIT(sized_alloc(g, SIZED_MAX + 1), ::testing::ExitedWithCode(KERNEL_EXITWINDOWS_STATUS), "error #9703");
    EXPECT_EXIT(pool_alloc(g, 0), ::testing::ExitedWithCode(KERNEL_EXITWINDOWS_STATUS), "error #9704");
    pool_release_all(g);
}

}  // namespace

// Tests of the state block, the registry, INTREE/INTREEX, STPUSR and the
// file-number lookup.
#include "engine/core/errors.h"
#include "engine/core/memory.h"
#include "engine/index/index_state.h"
#include "engine/isam/isam_state.h"
#include "tests/engine/core/core_fixture.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// Checks how the global state block is made, initialised, released and found again by name.
// INITQUARNGV makes a bare block current; INTREE and INTREEX fill the current block, registering a
// default one when there is none, and STPUSR takes the contents down again. The tests read the
// outcome through gs(), the same current block the calls work on, so a pointer kept from it is
// good only until that block is freed. The number of live kernel blocks, taken before and after,
// shows whether everything was given back.
int count_nodes(const global_state* g) {
    int n = 0;
    for (node_buffer* b = g->node_buffers; b; b = b->next) ++n;
    return n;
}
int count_pages(const global_state* g) {
    int n = 0;
    for (data_page* p = g->data_pages; p; p = p->next) ++n;
    return n;
}
// Summed over the kinds, so that a page left behind in any one of them gives a count other than 0.
uint32_t pool_pages(const global_state* g) {
    uint32_t n = 0;
    for (const pool_kind& k : g->kinds) n += k.page_count;
    return n;
}

// The state of a block after a failed or undone initialisation.
void expect_released(const global_state* g) {
    EXPECT_EQ(0, g->is_initialized);
    EXPECT_EQ(nullptr, g->fcb_list);
    EXPECT_EQ(nullptr, g->fcb_table);
    EXPECT_EQ(nullptr, g->node_buffers);
    EXPECT_EQ(nullptr, g->data_pages);
    EXPECT_EQ(nullptr, g->node_hash);
    EXPECT_EQ(nullptr, g->page_hash);
    EXPECT_EQ(nullptr, g->fill_buffer);
    // Counts are checked beside the pointers, because a count left over would describe a list that
    // is gone.
    EXPECT_EQ(0, g->max_files);
    EXPECT_EQ(0, g->index_buffer_count);
    EXPECT_EQ(0, g->data_buffer_count);
    EXPECT_EQ(0u, pool_pages(g));
}

using StateTest = CoreTest;

TEST_F(StateTest, ErrorWordsSitAtTheirByteOffsets) {
    uint8_t* raw = static_cast<uint8_t*>(INITQUARNGV());
    ASSERT_NE(nullptr, raw);
    global_state* g = gs();
    g->error_code = 0x0102;
    g->system_io_code = 0x0304;
    g->isam_error = 0x0506;
    g->isam_file = 0x0708;
    // The two bytes of each word differ, so a swapped or shifted field would show. 0x0102 is
    // stored low byte first, as 02 01 at bytes 24 and 25.
    const uint8_t want[8] = {0x02, 0x01, 0x04, 0x03, 0x06, 0x05, 0x08, 0x07};
    EXPECT_EQ(0, std::memcmp(raw + 24, want, 8));
    const QNGV_HEAD* head = static_cast<const QNGV_HEAD*>(GETQUARNGV());
    // The caller's view of the block, QNGV_HEAD, has to lie over global_state so that both read
    // the same isam_error.
    EXPECT_EQ(0x0506, head->isam_error);

    // The selector increment lands at byte 20 once the engine is initialised.
    ASSERT_EQ(0, INTREE(4, 2, 2));
    // Joined low byte first, the two bytes give 8, the value IntreexSetsUpEveryField finds in
    // ahincr.
    EXPECT_EQ(8, raw[20] | raw[21] << 8);
    EXPECT_EQ(0, raw[24] | raw[25] << 8);  // INTREE left error_code 0
}

TEST_F(StateTest, InitquarngvMakesAFreshUnregisteredBlockCurrent) {
    uint32_t before = kernel_live_blocks();
    void* a = INITQUARNGV();
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(before + 1, kernel_live_blocks());
    EXPECT_EQ(a, GETQUARNGV());
    const uint8_t* bytes = static_cast<const uint8_t*>(a);
    for (size_t i = 0; i < sizeof(global_state); ++i) ASSERT_EQ(0, bytes[i]) << "byte " << i;
    // The pointer leads back to its handle, and the memory is exactly as large as the state block.
    EXPECT_EQ(sizeof(global_state), GlobalSize(GlobalHandle(a)));
    EXPECT_EQ(0u, kernel_message_box_count());

    // SETQUARNGV returns the pointer it was given, not the block that was current before: null
    // comes back here while a was current.
    EXPECT_EQ(nullptr, SETQUARNGV(nullptr));
    EXPECT_EQ(nullptr, GETQUARNGV());
    EXPECT_EQ(a, SETQUARNGV(a));
    EXPECT_EQ(a, GETQUARNGV());
}

TEST_F(StateTest, InitquarngvRefusesRealModeWithTheMessage) {
    // The flags are set without WF_PMODE, so the call must refuse and leave no block behind.
    kernel_set_win_flags(WF_CPU386);
    uint32_t before = kernel_live_blocks();
    EXPECT_EQ(nullptr, INITQUARNGV());
    EXPECT_EQ(before, kernel_live_blocks());
    EXPECT_EQ(nullptr, GETQUARNGV());
    ASSERT_EQ(1u, kernel_message_box_count());
    kernel_message_box box = last_box();
    EXPECT_STREQ("quarn plus runs in protected mode only!", box.text);
    EXPECT_STREQ(KERNEL_DEFAULT_CAPTION, box.caption);
    EXPECT_EQ(0, box.owner);
    // The style may carry other bits as well, so the icon part is masked out before the
    // comparison.
    EXPECT_EQ(UINT(MB_ICONSTOP), box.style & MB_ICONMASK);
}

TEST_F(StateTest, InitquarngvGivesNullWhenMemoryIsShort) {
    fault_fail_nth(FAULT_ALLOC, 1, 0);
    EXPECT_EQ(nullptr, INITQUARNGV());
    EXPECT_EQ(nullptr, GETQUARNGV());
    // Short memory is told by the null result alone; the message box is kept for the wrong mode.
    EXPECT_EQ(0u, kernel_message_box_count());
}

TEST_F(StateTest, IntreeIsIntreexWithDataPagesEqualToBuffersAndOptions33) {
    // The arguments are buffers, files and sectors. A sector is 128 bytes, so 2 of them make the
    // node size of 256.
    ASSERT_EQ(0, INTREE(6, 5, 2));
    global_state* g = gs();
    ASSERT_NE(nullptr, g);
    EXPECT_STREQ("qnREG_DEF_ID", g->instance_name);
    EXPECT_EQ(g, g->next_instance);  // alone in its ring
    EXPECT_EQ(33, g->init_options);
    EXPECT_EQ(6, g->index_buffer_count);
    EXPECT_EQ(6, g->data_buffer_count);
    EXPECT_EQ(6, count_nodes(g));
    EXPECT_EQ(6, count_pages(g));
    EXPECT_EQ(5, g->max_files);
    EXPECT_EQ(256u, g->node_size);
    EXPECT_EQ(0, g->error_code);
}

TEST_F(StateTest, IntreexSetsUpEveryField) {
    ASSERT_EQ(0, INTREEX(9, 7, 8, 0, 1, 0, 0, 0, 0, 0, 0));
    global_state* g = gs();
    EXPECT_EQ(1, g->is_initialized);
    EXPECT_EQ(1, g->init_options);
    EXPECT_EQ(2, g->platform_bytes[0]);
    EXPECT_EQ(1, g->platform_bytes[1]);
    EXPECT_EQ(-1, isam_state_of(g)->set_keyno);
    EXPECT_EQ(-1, isam_state_of(g)->current_set);
    EXPECT_EQ(-1, index_state_of(g)->load_keyno);
    EXPECT_EQ(16, isam_state_of(g)->lock_list_count);
    EXPECT_EQ(10, g->max_open_handles);
    EXPECT_EQ(0, g->open_handles);
    EXPECT_EQ(0x81, g->file_version);
    EXPECT_EQ(8, g->ahincr);
    EXPECT_EQ(1024u, g->node_size);
    EXPECT_EQ(8, g->node_sectors);
    EXPECT_EQ(255, g->max_name_length);
    EXPECT_EQ('!', g->superfile_separator);
    EXPECT_STREQ(".dat", g->data_extension);
    EXPECT_STREQ(".idx", g->index_extension);
    EXPECT_EQ(2048, g->pool_page_size);
    EXPECT_EQ(16u << 20, g->sort_area_size);
    EXPECT_EQ(10, g->node_size_log2);
    EXPECT_EQ(10, g->page_size_log2);
    EXPECT_TRUE(ring_is_empty(&g->handle_ring));

    // 0 data pages means 100; one bucket per buffer or page; a quarter as
    // many tags of pages seen once.
    EXPECT_EQ(100, g->data_buffer_count);
    EXPECT_EQ(100, count_pages(g));
    EXPECT_EQ(g->index_buffer_count, g->node_hash_count);
    EXPECT_EQ(100, g->page_hash_count);
    EXPECT_EQ(25, g->page_seen_count);
    for (int i = 0; i < g->node_hash_count; ++i) EXPECT_TRUE(ring_is_empty(&g->node_hash[i]));
    for (int i = 0; i < g->page_hash_count; ++i) EXPECT_TRUE(ring_is_empty(&g->page_hash[i]));

    // Buffers and pages are empty, clean, unhashed and on their LRU rings in
    // list order.
    ring_link* l = g->node_lru.next;
    for (node_buffer* b = g->node_buffers; b; b = b->next, l = l->next) {
        ASSERT_EQ(b, l->owner);
        EXPECT_EQ(-1, b->file_number);
        EXPECT_EQ('n', b->state);
        EXPECT_FALSE(ring_is_linked(&b->hash));
        ASSERT_NE(nullptr, b->data);
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(b->data) % 8);
    }
    EXPECT_EQ(&g->node_lru, l);
    l = g->page_lru.next;
    for (data_page* p = g->data_pages; p; p = p->next, l = l->next) {
        ASSERT_EQ(p, l->owner);
        EXPECT_EQ(PAGE_EMPTY, p->position);
        EXPECT_EQ(0, p->dirty);
        EXPECT_FALSE(ring_is_linked(&p->hash));
        ASSERT_NE(nullptr, p->area);
    }
    EXPECT_EQ(&g->page_lru, l);

    // File control blocks: numbered in list order, in the table, free.
    int n = 0;
    for (file_control_block* f = g->fcb_list; f; f = f->next, ++n) {
        EXPECT_EQ(n, f->file_number);
        EXPECT_EQ(f, g->fcb_table[n]);
        EXPECT_EQ(FCB_FREE, f->status);
        EXPECT_EQ(-1, f->os_handle);
        EXPECT_FALSE(ring_is_linked(&f->handle_link));
    }
    EXPECT_EQ(7, n);

    ASSERT_NE(nullptr, g->fill_buffer);
    EXPECT_EQ(2048, g->fill_size);
    for (int i = 0; i < g->fill_size; ++i) ASSERT_EQ(0xFF, g->fill_buffer[i]);
}

TEST_F(StateTest, NodeSizeDecidesNameLengthAndLog2) {
    struct row { int16_t sectors; uint32_t node_size; int16_t name_max; int16_t log2; };
    const row rows[] = {{1, 128, 128, 7}, {7, 896, 128, 9}, {8, 1024, 255, 10}, {16, 2048, 255, 11}, {510, 65280, 255, 15}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.sectors);
        ASSERT_EQ(0, INTREEX(2, 1, r.sectors, 2, 0, 0, 0, 0, 0, 0, 0));
        EXPECT_EQ(r.node_size, gs()->node_size);
        EXPECT_EQ(r.name_max, gs()->max_name_length);
        EXPECT_EQ(r.log2, gs()->node_size_log2);
        ASSERT_EQ(0, STPUSR());
    }
}

TEST_F(StateTest, BadParametersGive11AndAllocateNothing) {
    struct row { const char* what; int16_t buffers, files, sectors, pages; };
    const row rows[] = {
        {"0 sectors", 4, 4, 0, 4},       {"negative sectors", 4, 4, -1, 4},
        {"node size past 16 bits", 4, 4, 512, 4}, {"node buffer past 16 bits", 4, 4, 511, 4},
        {"negative files", 4, -1, 2, 4},
        {"negative buffers", -1, 4, 2, 4}, {"negative pages", 4, 4, 2, -1},
    };
    ASSERT_NE(nullptr, INITQUARNGV());
    uint32_t before = kernel_live_blocks();
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(11, INTREEX(r.buffers, r.files, r.sectors, r.pages, 0, 0, 0, 0, 0, 0, 0));
        EXPECT_EQ(11, gs()->error_code);
        EXPECT_EQ(before, kernel_live_blocks());
        expect_released(gs());
    }
    // The block can still be initialised.
    EXPECT_EQ(0, INTREE(4, 4, 2));
}

TEST_F(StateTest, WithoutABlockBadParametersLeaveTheDefaultBlockUninitialised) {
    // The default block is registered even though the parameters are refused, and it stays
    // current. It was never initialised, so STPUSR answers 410 and leaves it in place.
    EXPECT_EQ(11, INTREE(4, 4, 0));
    ASSERT_NE(nullptr, gs());
    EXPECT_STREQ("qnREG_DEF_ID", gs()->instance_name);
    EXPECT_EQ(410, STPUSR());
    EXPECT_EQ(0, INTREE(4, 4, 2));  // the same block is used
    // Still alone in its ring, so the second call did not register another block.
    EXPECT_EQ(gs(), gs()->next_instance);
}

TEST_F(StateTest, DefaultBlockAllocationFailureGives82) {
    // The first allocation is the default block itself. Without it there is no error_code to set,
    // and the return value alone carries the 82.
    fault_fail_nth(FAULT_ALLOC, 1, 0);
    EXPECT_EQ(82, INTREE(4, 4, 2));
    EXPECT_EQ(nullptr, gs());
}

// An allocation failure at each allocation of INTREEX in turn gives 10 with
// everything released, except at the fill buffer, which halves and succeeds.
TEST_F(StateTest, AllocationFailureAtEachStepReleasesEverything) {
    ASSERT_NE(nullptr, INITQUARNGV());
    uint32_t base = kernel_live_blocks();
    uint32_t first = fault_count(FAULT_ALLOC);
    // A trial run with the same arguments counts the allocations, so the loop below can fail each
    // one in turn. INITQUARNGV came first, which keeps the state block out of the count.
    ASSERT_EQ(0, INTREEX(12, 40, 4, 30, 0, 0, 0, 0, 0, 0, 0));
    uint32_t allocations = fault_count(FAULT_ALLOC) - first;
    ASSERT_GT(allocations, 5u);
    ASSERT_EQ(0, STPUSR());
    // The trial run must leave nothing behind, or base would be the wrong measure for every round
    // of the loop.
    ASSERT_EQ(base, kernel_live_blocks());

    int shrunk = 0;
    for (uint32_t n = 1; n <= allocations; ++n) {
        SCOPED_TRACE(n);
        fault_fail_nth(FAULT_ALLOC, n, 0);
        int rc = INTREEX(12, 40, 4, 30, 0, 0, 0, 0, 0, 0, 0);
        // Disarmed before the result is looked at, so that releasing and the next round start
        // without a fault.
        fault_reset();
        if (rc == 0) {
            // Only the fill buffer gives way; it is then 1024 bytes.
            EXPECT_EQ(1024, gs()->fill_size);
            ++shrunk;
            ASSERT_EQ(0, STPUSR());
        } else {
            EXPECT_EQ(10, rc);
            EXPECT_EQ(10, gs()->error_code);
            expect_released(gs());
        }
        EXPECT_EQ(base, kernel_live_blocks());
    }
    EXPECT_EQ(1, shrunk);
}

TEST_F(StateTest, FillBufferBelow512Gives10) {
    ASSERT_NE(nullptr, INITQUARNGV());
    uint32_t base = kernel_live_blocks();
    uint32_t first = fault_count(FAULT_ALLOC);
    ASSERT_EQ(0, INTREE(4, 4, 2));
    uint32_t allocations = fault_count(FAULT_ALLOC) - first;
    ASSERT_EQ(0, STPUSR());
    // The fill buffer is the last allocation: from there on nothing succeeds.
    fault_fail_from(FAULT_ALLOC, allocations, 0);
    // The halving fails at each size and gives up below 512 bytes; INTREE then has to undo all it
    // had built.
    EXPECT_EQ(10, INTREE(4, 4, 2));
    fault_reset();
    expect_released(gs());
    EXPECT_EQ(base, kernel_live_blocks());
}

TEST_F(StateTest, SecondIntreexGives125AndChangesOnlyTheFirstFields) {
    ASSERT_EQ(0, INTREEX(4, 6, 2, 8, 0, 0, 0, 0, 0, 0, 0));
    global_state* g = gs();
    file_control_block* f0 = g->fcb_table[0];
    // Stands for work done between the two calls, which the refused second call must not reset.
    f0->status = FCB_OPEN;  // a file opened after the first call
    uint32_t live = kernel_live_blocks();
    EXPECT_EQ(125, INTREEX(9, 3, 4, 2, 1, 0, 0, 0, 0, 0, 0));
    EXPECT_EQ(125, g->error_code);
    EXPECT_EQ(live, kernel_live_blocks());
    EXPECT_EQ(1, g->init_options);  // set before the check
    EXPECT_EQ(6, g->max_files);
    EXPECT_EQ(4, g->index_buffer_count);
    EXPECT_EQ(8, g->data_buffer_count);
    EXPECT_EQ(256u, g->node_size);
    EXPECT_EQ(FCB_OPEN, f0->status);
    // No real file stands behind this status, so it is put back before the test ends.
    f0->status = FCB_FREE;
}

TEST_F(StateTest, ZeroFilesKeepsTheEngineInitialisedAndEveryNumberOutOfRange) {
    ASSERT_EQ(0, INTREE(4, 0, 2));
    EXPECT_EQ(1, gs()->is_initialized);
    // With 0 files there is no table at all, so the range check has to refuse every number before
    // the table is touched.
    EXPECT_EQ(nullptr, gs()->fcb_table);
    // Not a usable address, only a value other than null, so that the check below shows fcb_lookup
    // itself storing null on failure.
    file_control_block* f = reinterpret_cast<file_control_block*>(1);
    for (int n : {0, 1, -1, 32767}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(22, fcb_lookup(n, &f));
        EXPECT_EQ(nullptr, f);
        EXPECT_EQ(22, gs()->error_code);
    }
    // What counts is the initialised flag and not the number of files, so a second call is refused
    // here too.
    EXPECT_EQ(125, INTREE(4, 0, 2));
    EXPECT_EQ(0, STPUSR());
    EXPECT_EQ(nullptr, gs());
}

TEST_F(StateTest, FileLookup) {
    file_control_block* f = nullptr;
    // With no block the result is only returned; once a block exists, the same 47 is stored in it
    // as well.
    EXPECT_EQ(47, fcb_lookup(0, &f));  // no block at all
    ASSERT_NE(nullptr, INITQUARNGV());
    gs()->error_code = 99;
    EXPECT_EQ(47, fcb_lookup(0, &f));  // block, not initialised
    EXPECT_EQ(47, gs()->error_code);

    ASSERT_EQ(0, INTREE(4, 4, 2));
    global_state* g = gs();
    struct row { int number; char status; int want; };
    // The range is checked before the status: with four files, 4 and -1 give 22. A slot that is
    // free or reserved gives 26, and one that is open or virtual gives 0 and its control block.
    const row rows[] = {
        {4, FCB_FREE, 22}, {-1, FCB_FREE, 22}, {0, FCB_FREE, 26}, {3, FCB_RESERVED, 26},
        {1, FCB_OPEN, 0},  {2, FCB_VIRTUAL, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.number);
        // The two numbers outside the table have no slot to prepare.
        if (r.number >= 0 && r.number < 4) g->fcb_table[r.number]->status = r.status;
        // 99 is none of the expected results, so the check below proves that the call stored its
        // own code, 0 included.
        g->error_code = 99;
        EXPECT_EQ(r.want, fcb_lookup(r.number, &f));
        EXPECT_EQ(r.want, g->error_code);
        if (r.want == 0) EXPECT_EQ(g->fcb_table[r.number], f);
        else EXPECT_EQ(nullptr, f);
    }
    for (file_control_block* b = g->fcb_list; b; b = b->next) b->status = FCB_FREE;
}

TEST_F(StateTest, FileLookupStopsOnAStatusNoCodeSets) {
    ASSERT_EQ(0, INTREE(4, 4, 2));
    gs()->fcb_table[2]->status = 'x';
    file_control_block* f = nullptr;
    // The lookup runs in a child process, so this one goes on and must still clear the 'x' itself.
    // The parentheses are escaped because the text is a regular expression matched against the
    // child's error output.
    EXPECT_EXIT(fcb_lookup(2, &f), ::testing::ExitedWithCode(KERNEL_EXITWINDOWS_STATUS),
                "Unexpected internal quarn\\(R\\) error #222");
    gs()->fcb_table[2]->status = FCB_FREE;
}

TEST_F(StateTest, StpusrOnTheDefaultBlockFreesIt) {
    uint32_t base = kernel_live_blocks();
    ASSERT_EQ(0, INTREE(10, 20, 4));
    EXPECT_GT(kernel_live_blocks(), base + 1);
    EXPECT_EQ(0, STPUSR());
    EXPECT_EQ(nullptr, GETQUARNGV());
    // STPUSR frees a default block along with its contents, so the count falls back to what it was
    // before INTREE.
    EXPECT_EQ(base, kernel_live_blocks());
    EXPECT_EQ(410, STPUSR());

    // A following INTREE registers a fresh default block.
    ASSERT_EQ(0, INTREE(4, 4, 2));
    EXPECT_STREQ("qnREG_DEF_ID", gs()->instance_name);
}

TEST_F(StateTest, StpusrOnAnInitquarngvBlockKeepsItCurrentAndReusable) {
    void* block = INITQUARNGV();
    ASSERT_NE(nullptr, block);
    uint32_t base = kernel_live_blocks();
    ASSERT_EQ(0, INTREE(4, 4, 2));
    EXPECT_STREQ("", gs()->instance_name);  // no default block was registered
    EXPECT_EQ(nullptr, gs()->next_instance);
    gs()->error_code = 7;
    isam_state_of(gs())->isam_initialized = 1;
    EXPECT_EQ(0, STPUSR());
    EXPECT_EQ(block, GETQUARNGV());
    EXPECT_EQ(0, gs()->error_code);
    EXPECT_EQ(0, isam_state_of(gs())->isam_initialized);
    expect_released(gs());
    EXPECT_EQ(base, kernel_live_blocks());

    EXPECT_EQ(410, STPUSR());
    EXPECT_EQ(410, gs()->error_code);
    EXPECT_EQ(0, INTREE(4, 4, 2));
}

std::vector<std::string> release_calls;
// STPUSR's release of the ISAM layer: every file is closed by then, and
// the buffers are not yet freed.
void record_isam_release(global_state* g) {
    const bool closed = g->fcb_table && g->fcb_table[0]->status == FCB_FREE;
    release_calls.push_back(closed && g->is_initialized ? "isam" : "isam too late or too early");
}

TEST_F(StateTest, StpusrClosesTheFilesAndReleasesTheIsamLayerBeforeFreeing) {
    ASSERT_NE(nullptr, INITQUARNGV());
    ASSERT_EQ(0, INTREE(4, 4, 2));
    char name[260];
    ASSERT_EQ(0, TMPNAME(name, sizeof name));
    ASSERT_EQ(0, CREDAT(0, name, 16, 0, 0));
    gs()->ops.release_isam = record_isam_release;
    release_calls.clear();
    EXPECT_EQ(0, STPUSR());
    EXPECT_EQ((std::vector<std::string>{"isam"}), release_calls);
    EXPECT_EQ(410, STPUSR());
    EXPECT_EQ(1u, release_calls.size());  // not run on an uninitialised block
    kernel_delete(name);
}

TEST_F(StateTest, RegistryRing) {
    // 516 means that nothing is registered at all; a name not found among registered blocks gives
    // 517.
    EXPECT_EQ(516, state_select("a"));
    EXPECT_EQ(516, state_unregister("a"));
    ASSERT_EQ(0, state_register("a"));
    global_state* a = gs();
    ASSERT_EQ(0, state_register("b"));
    global_state* b = gs();
    ASSERT_EQ(0, state_register("c"));
    global_state* c = gs();
    // Each new block goes right after the current one: a -> b -> c -> a.
    EXPECT_EQ(b, a->next_instance);
    EXPECT_EQ(c, b->next_instance);
    EXPECT_EQ(a, c->next_instance);

    // A name already in the ring is refused with 518.
    EXPECT_EQ(518, state_register("a"));
    EXPECT_EQ(c, gs());  // unchanged by the refusal
    EXPECT_EQ(0, state_select("b"));
    EXPECT_EQ(b, gs());
    EXPECT_EQ(517, state_select("B"));  // names are case-sensitive
    EXPECT_EQ(b, gs());

    // Removing a block other than the current one keeps the current one.
    EXPECT_EQ(0, state_unregister("c"));
    EXPECT_EQ(b, gs());
    EXPECT_EQ(a, b->next_instance);
    EXPECT_EQ(517, state_unregister("c"));
    // Removing the current block leaves none current.
    EXPECT_EQ(0, state_unregister("b"));
    EXPECT_EQ(nullptr, gs());
    // Unregistering b left no block current, so a is made current by its pointer, which is still
    // good as a stays registered.
    SETQUARNGV(a);
    // The last block left is linked to itself, not to null.
    EXPECT_EQ(a, a->next_instance);
    EXPECT_EQ(0, state_unregister("a"));
    EXPECT_EQ(nullptr, gs());
}

TEST_F(StateTest, LongNamesAreKeptTo31CharactersAndFoundAgain) {
    const std::string long_name(40, 'n');
    ASSERT_EQ(0, state_register(long_name.c_str()));
    // The kept name is cut to 31 characters. Registering, selecting and unregistering must cut in
    // the same way, or the 40-character name would never match what was stored.
    EXPECT_EQ(std::string(31, 'n'), gs()->instance_name);
    EXPECT_EQ(518, state_register(long_name.c_str()));
    EXPECT_EQ(0, state_select(long_name.c_str()));
    // A null name is simply a name that is not found.
    EXPECT_EQ(517, state_select(nullptr));
    EXPECT_EQ(0, state_unregister(long_name.c_str()));
    EXPECT_EQ(nullptr, gs());
}

TEST_F(StateTest, RegisterFailsWith82WhenMemoryIsShort) {
    ASSERT_EQ(0, state_register("a"));
    fault_fail_nth(FAULT_ALLOC, 1, 0);
    global_state* a = gs();
    EXPECT_EQ(82, state_register("b"));
    EXPECT_EQ(a, gs());
    // The failed registration leaves the ring as it was, with a still linked to itself.
    EXPECT_EQ(a, a->next_instance);
}

TEST_F(StateTest, TwoClientsKeepTheirOwnErrorWords) {
    void* first = INITQUARNGV();
    ASSERT_EQ(0, INTREE(4, 4, 2));
    void* second = INITQUARNGV();
    ASSERT_NE(first, second);
    EXPECT_EQ(0, INTREE(4, 4, 2));  // the second block is not initialised yet
    // This refusal stores 125 in the second block only; the first must still show 0 once it is
    // current again.
    EXPECT_EQ(125, INTREE(4, 4, 2));
    SETQUARNGV(first);
    EXPECT_EQ(0, gs()->error_code);
    EXPECT_EQ(0, STPUSR());
    // STPUSR keeps a block made by INITQUARNGV, so it is freed by hand. It was the current one,
    // and the second is made current so that gs() does not go on pointing at freed memory.
    _MBFREE(first);
    SETQUARNGV(second);
}

TEST_F(StateTest, ServerAndExitCallsDoNothing) {
    // Neither call needs a state block, and neither makes one.
    EXPECT_EQ(0, STPSRV(1, 2, 3, 4, 5));
    EXPECT_EQ(1, WEP(0));
    EXPECT_EQ(nullptr, GETQUARNGV());
}

}  // namespace

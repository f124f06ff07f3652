// core_fixture.h: a fixture for tests of the engine core. Each test starts
// with the library loaded, no current state block and no faults armed, and
// must leave no global memory block behind: the fixture stops the engine,
// frees a block the test left current, and compares the kernel's live-block
// count with its value before the test.
#pragma once
#include "engine/core/entry.h"
#include "engine/core/lxdsqarn.h"
#include "engine/core/state.h"
#include "platform/kernel/kernel.h"

#include <gtest/gtest.h>

class CoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(1, engine_load());
        state_set_current(nullptr);
        fault_reset();
        kernel_clear_message_boxes();
        kernel_set_win_flags(WF_PMODE | WF_CPU386 | WF_ENHANCED);
        live_before_ = kernel_live_blocks();
    }

    void TearDown() override {
        fault_reset();
        global_state* gs = state_current();
        if (gs && gs->is_initialized) STPUSR();
        gs = state_current();
        if (gs) {
            // A registered block is unlinked from its ring; others are freed.
            if (gs->next_instance) state_unregister(gs->instance_name);
            else _MBFREE(gs);
        }
        state_set_current(nullptr);
        EXPECT_EQ(live_before_, kernel_live_blocks()) << "global memory blocks leaked";
    }

    // The current block after INTREE/INTEEX made or used one.
    static global_state* gs() { return state_current(); }

    // The last message box; fails the test when none was shown.
    static kernel_message_box last_box() {
        kernel_message_box box{};
        EXPECT_TRUE(kernel_last_message_box(0, &box));
        return box;
    }

    uint32_t live_before_ = 0;
};

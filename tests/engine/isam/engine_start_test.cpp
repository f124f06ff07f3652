// Tests of starting the engine: each call that starts it installs every
// entry of core's operations table, whatever the linker pulled in.
#include "engine/core/layer_ops.h"
#include "tests/engine/core/core_fixture.h"

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

// The entries by name. A new entry changes the table's size: add it here.
static_assert(sizeof(layer_ops) == 13 * sizeof(void*), "an entry of layer_ops is missing below");
// Returns the names of the null entries, in table order, rather than a bool, so that a failed
// comparison with an empty vector prints which operations were not installed.
std::vector<std::string> missing_entries(const layer_ops& ops) {
    const std::pair<const char*, bool> entries[] = {
        {"chunk_allocate", ops.chunk_allocate != nullptr},
        {"chunk_free", ops.chunk_free != nullptr},
        {"write_variable_record", ops.write_variable_record != nullptr},
        {"allocate_record", ops.allocate_record != nullptr},
        {"free_record", ops.free_record != nullptr},
        {"directory_find", ops.directory_find != nullptr},
        {"directory_add", ops.directory_add != nullptr},
        {"directory_remove", ops.directory_remove != nullptr},
        {"close_index_nodes", ops.close_index_nodes != nullptr},
        {"forget_index_file", ops.forget_index_file != nullptr},
        {"reexamine_key_segments", ops.reexamine_key_segments != nullptr},
        {"release_isam", ops.release_isam != nullptr},
        {"forget_isam_file", ops.forget_isam_file != nullptr},
    };
    std::vector<std::string> missing;
    for (const auto& e : entries)
        if (!e.second) missing.push_back(e.first);
    return missing;
}

using EngineStartTest = CoreTest;

// A parameter file that lists no files, made once for the process.
const std::string& empty_parameter_file() {
    // The lambda runs on the first call only, so the CREISAM and OPNISAM rows and the final
    // removal share one path. If no temporary name can be made, the name stays empty for the rest
    // of the process.
    static const std::string name = [] {
        char n[4096];
        if (kernel_temp_name(n, sizeof n) != 0) return std::string();
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before its name is handed out.
        std::ofstream(n) << "4 4 2 0\n";
        return std::string(n);
    }();
    return name;
}

TEST_F(EngineStartTest, EveryStartInstallsEveryOperation) {
    // Each start returns 0 on success. The INTREEX row gives -1 when INITQUARNGV returns 0, so a
    // missing block fails the test as a failed start does.
    const struct {
        const char* name;
        std::function<int()> start;
    } starts[] = {
        {"INTREE on the default block", [] { return INTREE(4, 4, 2); }},
        {"INTREEX on a block from INITQUARNGV",
         [] { return INITQUARNGV() ? INTREEX(4, 4, 2, 4, 0, 0, 0, 0, 0, 0, 0) : -1; }},
        {"INTISAM", [] { return INTISAM(4, 4, 2); }},
        {"CREISAM", [] { return CREISAM(empty_parameter_file().c_str()); }},
        {"OPNISAM", [] { return OPNISAM(empty_parameter_file().c_str()); }},
    };
    for (const auto& s : starts) {
        SCOPED_TRACE(s.name);
        ASSERT_EQ(0, s.start());
        EXPECT_EQ(std::vector<std::string>{}, missing_entries(gs()->ops));
        // The pointer and the flag are taken before STPUSR, so the cleanup doesn't depend on what
        // gs() returns after the stop.
        global_state* block = gs();
        const bool from_initquarngv = block->next_instance == nullptr;
        ASSERT_EQ(0, STPUSR());
        if (from_initquarngv) {
            // Clearing the current state after the free keeps the next start from picking up the
            // freed block.
            _MBFREE(block);
            state_set_current(nullptr);
        }
    }
    std::remove(empty_parameter_file().c_str());
}

}  // namespace

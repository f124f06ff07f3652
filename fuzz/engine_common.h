// engine_common.h: what the engine's fuzz targets share: the library loaded
// once, an engine started and stopped around each input, and seeds saved
// from files the engine wrote.
#pragma once
#include "engine/core/entry.h"
#include "engine/core/lxdsqarn.h"
#include "engine/core/state.h"
#include "fuzz/fuzz_common.h"
#include "platform/kernel/kernel.h"

namespace lxfuzz {

inline void load_engine() {
    if (engine_load() != 1) std::abort();
    kernel_set_win_flags(WF_PMODE | WF_CPU386 | WF_ENHANCED);
}

// INTREEX on a fresh default block: 8 node buffers of `sectors` x 128 bytes.
inline void start_engine(int16_t sectors) {
    state_set_current(nullptr);
    if (INTREEX(8, 12, sectors, 8, 0, 0, 0, 0, 0, 0, 0) != 0) std::abort();
}

inline void stop_engine() {
    STPUSR();
    state_set_current(nullptr);
}

// INTISAMX on a fresh default block (8 node buffers of 4 sectors), and its end.
inline void start_isam() {
    state_set_current(nullptr);
    if (INTISAMX(8, 12, 4, 8, 0, nullptr, nullptr, nullptr) != 0) std::abort();
}

inline void stop_isam() {
    CLISAM();
    state_set_current(nullptr);
}

// Saves the file at `path` as seed `name` behind the open-mode byte 0, and
// removes it.
inline void save_file_seed(const std::string& seeds, const std::string& path, const char* name) {
    std::vector<uint8_t> b = read_file(path);
    b.insert(b.begin(), 0);
    write_seed(seeds, name, b);
    std::remove(path.c_str());
}

}  // namespace lxfuzz

// clock.cpp: the time of day in seconds since 1970, which tests can fix.
#include "platform/kernel/kernel.h"

#include <ctime>

namespace {

uint32_t fixed_time;  // 0 = the real clock

}  // namespace

// The 32-bit count runs until 2106; the real clock is read at every call.
uint32_t kernel_time(void) {
    if (fixed_time) return fixed_time;
    return static_cast<uint32_t>(std::time(nullptr));
}

void kernel_set_time(uint32_t seconds) { fixed_time = seconds; }

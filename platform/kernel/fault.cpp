// fault.cpp: the fault-injection counters shared by the file and memory services.
#include "platform/kernel/kernel.h"

#include <unistd.h>

namespace {

struct fault_rule {
    uint32_t seen;      // calls counted since reset
    uint32_t fail_at;   // absolute call number that fails, 0 = none
    uint32_t fail_from; // absolute call number from which all fail, 0 = none
    int error;
};

fault_rule rules[FAULT_OP_COUNT];
uint32_t short_write_at;
uint32_t short_write_bytes;
uint32_t exit_write_at;
int exit_write_status;
uint32_t torn_write_at;
int torn_write_status;
bool any_rule;

void refresh_any() {
    any_rule = short_write_at || exit_write_at || torn_write_at;
    for (const fault_rule& r : rules) any_rule = any_rule || r.fail_at || r.fail_from;
}

}  // namespace

void fault_fail_nth(fault_op op, uint32_t n, int error) {
    rules[op].fail_at = n ? rules[op].seen + n : 0;
    rules[op].error = error;
    refresh_any();
}

void fault_fail_from(fault_op op, uint32_t n, int error) {
    rules[op].fail_from = n ? rules[op].seen + n : 0;
    rules[op].error = error;
    refresh_any();
}

void fault_short_write(uint32_t n, uint32_t bytes) {
    short_write_at = n ? rules[FAULT_WRITE].seen + n : 0;
    short_write_bytes = bytes;
    refresh_any();
}

void fault_exit_after_write(uint32_t n, int status) {
    exit_write_at = n ? rules[FAULT_WRITE].seen + n : 0;
    exit_write_status = status;
    refresh_any();
}

void fault_torn_write(uint32_t n, int status) {
    torn_write_at = n ? rules[FAULT_WRITE].seen + n : 0;
    torn_write_status = status;
    refresh_any();
}

uint32_t fault_count(fault_op op) { return rules[op].seen; }

void fault_reset(void) {
    for (fault_rule& r : rules) r = fault_rule{};
    short_write_at = short_write_bytes = exit_write_at = torn_write_at = 0;
    exit_write_status = torn_write_status = 0;
    any_rule = false;
}

int fault_check(fault_op op) {
    fault_rule& r = rules[op];
    ++r.seen;
    if (!any_rule) return 0;
    if ((r.fail_at && r.seen == r.fail_at) || (r.fail_from && r.seen >= r.fail_from))
        return r.error ? r.error : 5;  // EIO when no error was chosen
    return 0;
}

// Used by the file service after a write has been counted by fault_check.
// Returns the number of bytes the write may transfer.
uint32_t fault_write_limit(uint32_t count) {
    if (any_rule && torn_write_at && rules[FAULT_WRITE].seen == torn_write_at) return count / 2;
    if (any_rule && short_write_at && rules[FAULT_WRITE].seen == short_write_at && short_write_bytes < count)
        return short_write_bytes;
    return count;
}

// Called after a write has transferred its bytes.
void fault_after_write(void) {
    if (any_rule && exit_write_at && rules[FAULT_WRITE].seen == exit_write_at) _exit(exit_write_status);
    if (any_rule && torn_write_at && rules[FAULT_WRITE].seen == torn_write_at) _exit(torn_write_status);
}

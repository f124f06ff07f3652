// crash_child.h: running part of a test in a child process, and ending that
// child the way a crash ends a program: right after its n-th write, or in
// the middle of it (the write torn, half its bytes on disk). Nothing is
// closed or flushed on the way out, so the files are left as the platform's
// writes left them. Shared by the engine's tests and the crash-point
// enumeration (tests/reliability), which need no test framework for it.
#pragma once
#include "platform/kernel/kernel.h"

#include <cstdint>
#include <sys/wait.h>
#include <unistd.h>

// Runs `body` in a child process that ends without closing anything;
// returns its wait status.
template <typename F>
int in_child(F body) {
    pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

enum crash_end { CRASH_AFTER_WRITE, CRASH_TORN_WRITE };
// The exit status of a child that the platform ended at its chosen write.
enum : int { CRASH_STOPPED = 86 };

// Runs `body` (returning an int) in a child whose fault counters are reset
// first; its n-th write from then on ends it with CRASH_STOPPED, right after
// the write or halfway through it (n = 0: no end is chosen). A body that
// returns first ends the child with its result (0 for a run that went
// through). Returns the child's exit status, or -1 when it did not exit (a
// signal).
template <typename F>
int run_to_write(uint32_t n, crash_end how, F body) {
    int status = in_child([&] {
        fault_reset();
        if (n && how == CRASH_TORN_WRITE) fault_torn_write(n, CRASH_STOPPED);
        else if (n) fault_exit_after_write(n, CRASH_STOPPED);
        _exit(body());
    });
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

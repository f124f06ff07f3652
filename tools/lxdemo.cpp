// lxdemo: the smallest application over the record manager. It starts the
// engine, provokes two errors and reports them as an application would
// (reading the error word through the state block, and with VIEWQUARNERROR,
// whose message box the headless platform writes to standard error), then
// shuts the engine down. Exit status 0 when every step answered as expected.
#include "engine/core/lxdsqarn.h"

#include <cstdio>

namespace {

int failures = 0;

void expect(const char* step, int got, int want) {
    std::printf("lxdemo: %-52s -> %d%s\n", step, got, got == want ? "" : "   (unexpected)");
    if (got != want) ++failures;
}

}  // namespace

int main() {
    expect("INTREE(6 node buffers, 4 files, 2 sectors)", INTREE(6, 4, 2), E_OK);
    const QNGV_HEAD* gv = static_cast<const QNGV_HEAD*>(GETQUARNGV());
    if (!gv) {
        std::printf("lxdemo: no state block after INTREE\n");
        return 1;
    }

    expect("INTREE again (the engine is running already)", INTREE(6, 4, 2), E_ALREADY_INITIALIZED);
    expect("error_code read through the state block", gv->error_code, E_ALREADY_INITIALIZED);
    std::printf("lxdemo: showing it with VIEWQUARNERROR (the box goes to standard error)\n");
    std::fflush(stdout);
    expect("VIEWQUARNERROR(0)", VIEWQUARNERROR(0), 1);

    char name[8];
    expect("TMPNAME into an 8-byte buffer (too small)", TMPNAME(name, sizeof name), E_BUFFER_TOO_SMALL);
    std::fflush(stdout);
    expect("VIEWQUARNERROR(0)", VIEWQUARNERROR(0), 1);

    expect("_IERR(0, 0): the application clears the ISAM word", _IERR(0, 0), E_OK);
    expect("STPUSR", STPUSR(), E_OK);
    expect("state block after STPUSR (1 = still there)", GETQUARNGV() != nullptr, 0);
    expect("STPUSR again (the engine is stopped)", STPUSR(), E_USER_NOT_ACTIVE);

    std::printf("lxdemo: %s\n", failures ? "some steps answered unexpectedly" : "done");
    return failures ? 1 : 0;
}

// lxappd: a stand-in for the main application's DDE side, for trying the
// launcher out and for its tests. It answers the launcher's exchange (service
// "lxapp", topic "system") and prints, one line each, on standard output:
//   ready PID                 once its window exists and it listens
//   started for: NAME         when started with -nNAME (or -n NAME)
//   execute: COMMAND          each execute command received
//   ended: live blocks N      after each conversation, with -v
// It runs until it is killed; SIGTERM and SIGINT remove its socket first.
//   lxappd [-v] [-nNAME]
#include <cstdio>
#include <cstring>

#include "tools/dde_listen.h"

namespace {

bool verbose;

void on_execute(HWND, const char* command, void*) { std::printf("execute: %s\n", command); }

void on_ended(HWND, HWND, void*) {
    if (verbose) std::printf("ended: live blocks %u\n", static_cast<unsigned>(kernel_live_blocks()));
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const char* name = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-v") == 0) {
            verbose = true;
        } else if (std::strncmp(argv[i], "-n", 2) == 0) {
            // The launcher passes the name directly behind -n, as one argument.
            name = argv[i] + 2;
            if (!*name && i + 1 < argc) name = argv[++i];
            while (*name == ' ') ++name;
        } else {
            std::fprintf(stderr, "usage: lxappd [-v] [-nNAME]\n");
            return 2;
        }
    }
    HINSTANCE instance = kernel_register_module("LXAPPD", nullptr, 0);
    lxapp_server_events events = {on_execute, on_ended, nullptr};
    if (!dde_listen("lxappd", instance, &events)) return 1;
    if (name) std::printf("started for: %s\n", name);
    MSG m;
    while (GetMessage(&m, 0, 0, 0)) {
        TranslateMessage(&m);
        DispatchMessage(&m);
    }
    dde_shutdown();
    return 0;
}

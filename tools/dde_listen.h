// dde_listen.h: the DDE start-up that the programs answering the launcher
// share (lxapp, lxappd): installs the transport, creates the server window,
// arranges for SIGTERM and SIGINT to remove the program's socket, and prints
// "ready PID" once it listens. Header-only: tools/ programs include it.
#pragma once
#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "launcher/lxapp_server.h"
#include "platform/user/dde.h"

namespace dde_listen_detail {
inline char socket_path[DDE_PATH_MAX + 64];
inline void on_signal(int) {
    if (socket_path[0]) unlink(socket_path);
    _exit(0);
}
}  // namespace dde_listen_detail

// Returns the server window, or 0 after a line "<program>: cannot listen on
// the desktop" on standard error.
inline HWND dde_listen(const char* program, HINSTANCE instance, const lxapp_server_events* events) {
    using namespace dde_listen_detail;
    dde_init();
    HWND server = lxapp_server_create(instance, events);
    char dir[DDE_PATH_MAX];
    if (!server || !dde_listening() || !dde_desktop_dir(dir, sizeof dir)) {
        std::fprintf(stderr, "%s: cannot listen on the desktop\n", program);
        return 0;
    }
    std::snprintf(socket_path, sizeof socket_path, "%s/%s.sock", dir, dde_endpoint_name());
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);
    std::printf("ready %ld\n", static_cast<long>(getpid()));
    return server;
}

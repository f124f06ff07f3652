// interrupt.cpp: the three signals noted while a set is open.
#include "tools/lxq/interrupt.h"

#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

volatile sig_atomic_t noted = 0;
const int caught[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction before[3];  // the actions interrupt_catch found
bool catching = false;

void note(int signal) {
    if (noted == 0) noted = signal;
}

}  // namespace

void interrupt_catch() {
    if (catching) return;
    for (int i = 0; i < 3; ++i) {
        sigaction(caught[i], nullptr, &before[i]);
        // A signal the program was started to ignore (nohup, a background
        // job) stays ignored.
        if (before[i].sa_handler == SIG_IGN) continue;
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = note;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;  // the engine's transfers go on as if nothing came
        sigaction(caught[i], &sa, nullptr);
    }
    catching = true;
}

void interrupt_release() {
    if (!catching) return;
    for (int i = 0; i < 3; ++i) sigaction(caught[i], &before[i], nullptr);
    catching = false;
}

int interrupted() { return noted; }

const char* signal_name(int signal) {
    switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
    }
}

void end_if_interrupted() {
    if (noted == 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    interrupt_release();
    // The action found at the start, or the default one when the program
    // had put its own there.
    struct sigaction now;
    sigaction(noted, nullptr, &now);
    if (now.sa_handler != SIG_DFL && now.sa_handler != SIG_IGN) std::signal(noted, SIG_DFL);
    std::raise(noted);
}

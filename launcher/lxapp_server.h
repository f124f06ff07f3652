// lxapp_server.h: the answering side of the launcher's exchange, as the main
// application plays it: a top-level window that acknowledges WM_DDE_INITIATE
// for service "lxapp" and topic "system" (a zero atom matches any), takes
// WM_DDE_EXECUTE (acknowledging it, positively when the block holds a
// NUL-terminated command), then ends the conversation with WM_DDE_TERMINATE,
// and answers a terminate from a client whose conversation is still open.
// The demo server (tools/lxappd) and the tests use it; the demo main
// application can take it over.
#pragma once
#include <cstdint>

#include "platform/user/user.h"

#define LXAPP_SERVER_CLASS "LXAPPDDE"

struct lxapp_server_events {
    // Each execute command, as received (NUL-terminated). May be null.
    void (*execute)(HWND server, const char* command, void* context);
    // A conversation ended (its terminate arrived). May be null.
    void (*ended)(HWND server, HWND client, void* context);
    void* context;
};

// Registers the class (first call) and creates one server window (not
// shown). `events` is copied. Returns the window, or 0 (no room for another
// server, or the window could not be made).
HWND lxapp_server_create(HINSTANCE instance, const lxapp_server_events* events);

struct lxapp_server_counts {
    uint32_t initiates;   // initiates answered
    uint32_t executes;    // execute commands taken
    uint32_t terminates;  // terminates received, whether or not a conversation was open
    int open;             // conversations open now
};
// The counts of a server window; false when it is not one.
bool lxapp_server_get_counts(HWND server, lxapp_server_counts* out);
// Forgets every server (tests; after user_reset).
void lxapp_server_reset(void);

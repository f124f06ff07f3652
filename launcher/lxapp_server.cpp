// lxapp_server.cpp: the demo application's side of the launcher's exchange.
// Each server window keeps a small table of its open conversations; a
// message from a client without one is answered negatively or ignored, so
// a stray terminate (the second one of the normal exchange) changes nothing.
#include "launcher/lxapp_server.h"

#include <cstring>

#include "launcher/dde_client.h"
#include "platform/user/dde.h"

namespace {

constexpr int MAX_SERVERS = 8;
constexpr int MAX_CONVERSATIONS = 16;

struct conversation {
    HWND client;          // 0 = free
    bool terminate_sent;  // this side has ended it; the client's terminate closes it
};

struct server {
    HWND hwnd;  // 0 = free
    lxapp_server_events events;
    lxapp_server_counts counts;
    conversation conv[MAX_CONVERSATIONS];
};

server servers[MAX_SERVERS];
bool class_registered;

server* server_of(HWND hwnd) {
    for (server& s : servers)
        if (s.hwnd != 0 && s.hwnd == hwnd) return &s;
    return nullptr;
}

conversation* find_conv(server* s, HWND client) {
    for (conversation& c : s->conv)
        if (c.client != 0 && c.client == client) return &c;
    return nullptr;
}

bool same_text(const char* a, const char* b) {
    for (;; ++a, ++b) {
        char x = *a, y = *b;
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
        if (!x) return true;
    }
}

// A zero atom matches anything; another must name `want`.
bool atom_is(ATOM atom, const char* want) {
    if (atom == 0) return true;
    char name[256];
    return GlobalGetAtomName(atom, name, sizeof name) > 0 && same_text(name, want);
}

LRESULT on_initiate(server* s, HWND hwnd, HWND client, LPARAM lp) {
    if (client == 0 || !atom_is(LOWORD(lp), LAUNCHER_SERVICE) || !atom_is(HIWORD(lp), LAUNCHER_TOPIC)) return 0;
    if (find_conv(s, client)) return 0;
    conversation* c = nullptr;
    for (conversation& k : s->conv)
        if (k.client == 0) {
            c = &k;
            break;
        }
    if (!c) return 0;
    // The atoms of the answer become the client's, which deletes them.
    ATOM app = GlobalAddAtom(LAUNCHER_SERVICE);
    ATOM topic = GlobalAddAtom(LAUNCHER_TOPIC);
    if (!app || !topic) {
        if (app) GlobalDeleteAtom(app);
        if (topic) GlobalDeleteAtom(topic);
        return 0;
    }
    *c = conversation{client, false};
    ++s->counts.initiates;
    ++s->counts.open;
    SendMessage(client, WM_DDE_ACK, hwnd, MAKELPARAM(app, topic));
    if (!IsWindow(client)) {
        // Nobody took the answer: its atoms are still ours.
        GlobalDeleteAtom(app);
        GlobalDeleteAtom(topic);
        c->client = 0;
        --s->counts.open;
    }
    return 0;
}

LRESULT on_execute(server* s, HWND hwnd, HWND client, LPARAM lp) {
    HGLOBAL block = HIWORD(lp);
    conversation* c = find_conv(s, client);
    WORD status = 0;
    if (c && !c->terminate_sent) {
        // The block comes from another program: the command must end within it.
        DWORD size = GlobalSize(block);
        const char* p = static_cast<const char*>(GlobalLock(block));
        if (p && size > 0 && std::memchr(p, '\0', size)) {
            ++s->counts.executes;
            if (s->events.execute) s->events.execute(hwnd, p, s->events.context);
            status = DDE_FACK;
        }
        if (p) GlobalUnlock(block);
    }
    // The block goes back with the acknowledgement; the client frees it.
    PostMessage(client, WM_DDE_ACK, hwnd, MAKELPARAM(status, block));
    if (c && !c->terminate_sent && status) {
        PostMessage(client, WM_DDE_TERMINATE, hwnd, 0);
        c->terminate_sent = true;
    }
    return 0;
}

LRESULT on_terminate(server* s, HWND hwnd, HWND client) {
    ++s->counts.terminates;
    conversation* c = find_conv(s, client);
    if (!c) return 0;
    if (!c->terminate_sent) PostMessage(client, WM_DDE_TERMINATE, hwnd, 0);
    c->client = 0;
    --s->counts.open;
    if (s->events.ended) s->events.ended(hwnd, client, s->events.context);
    return 0;
}

LRESULT server_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    server* s = server_of(hwnd);
    if (!s) return DefWindowProc(hwnd, msg, wp, lp);
    switch (msg) {
    case WM_DDE_INITIATE: return on_initiate(s, hwnd, wp, lp);
    case WM_DDE_EXECUTE: return on_execute(s, hwnd, wp, lp);
    case WM_DDE_TERMINATE: return on_terminate(s, hwnd, wp);
    case WM_DESTROY:
        s->hwnd = 0;
        return 0;
    default: return DefWindowProc(hwnd, msg, wp, lp);
    }
}

}  // namespace

HWND lxapp_server_create(HINSTANCE instance, const lxapp_server_events* events) {
    server* s = nullptr;
    for (server& k : servers)
        if (k.hwnd == 0) {
            s = &k;
            break;
        }
    if (!s) return 0;
    WNDCLASS probe;
    if (!class_registered || !GetClassInfo(instance, LXAPP_SERVER_CLASS, &probe)) {
        WNDCLASS wc = {};
        wc.lpfnWndProc = server_proc;
        wc.hInstance = instance;
        wc.lpszClassName = LXAPP_SERVER_CLASS;
        RegisterClass(&wc);
        class_registered = true;
    }
    *s = server{};
    if (events) s->events = *events;
    HWND hwnd = CreateWindow(LXAPP_SERVER_CLASS, "lxapp", WS_OVERLAPPED, CW_USEDEFAULT, 0, CW_USEDEFAULT, 0, 0, 0,
                             instance, nullptr);
    s->hwnd = hwnd;
    return hwnd;
}

bool lxapp_server_get_counts(HWND hwnd, lxapp_server_counts* out) {
    server* s = server_of(hwnd);
    if (!s) return false;
    *out = s->counts;
    return true;
}

void lxapp_server_reset(void) {
    for (server& s : servers) s = server{};
    class_registered = false;
}

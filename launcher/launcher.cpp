// launcher.cpp: start-up, the window procedure and the message loop of the
// launcher.
//
// The exchange, seen from the launcher's window:
//   WM_CREATE      broadcast WM_DDE_INITIATE ("lxapp", "system"); every
//                  answer arrives as WM_DDE_ACK inside the broadcast, and the
//                  last one names the server. With a server: post the
//                  execute command. Without: start the registered program
//                  and close (or, when the key is missing, stay open).
//   WM_DDE_ACK     from the server after the execute: free the command block,
//                  post WM_DDE_TERMINATE.
//   WM_DDE_TERMINATE from the server: answer it, forget the server, close.
//   WM_TIMER       the server took longer than the timeout to acknowledge
//                  the execute (end the conversation, say so, quit with
//                  LAUNCHER_EXIT_NO_ANSWER) or to end the conversation after
//                  it (close as if its terminate had come).
// Messages that do not belong to the conversation with the server (a late
// answer to the initiate, a terminate from another window) never touch the
// command block or the server: a late answer's atoms are deleted and its
// conversation is ended at once.
#include "launcher/launcher.h"

#include <cstring>

#include "launcher/dde_client.h"
#include "platform/shell/shell.h"
#include "platform/user/dde.h"

namespace {

launcher_state state;

void post_terminate(HWND to, HWND from) { PostMessage(to, WM_DDE_TERMINATE, from, 0); }

// Starts the application through its registered open command, then closes.
// A missing key starts nothing and leaves the window open.
void start_registered(HWND hwnd) {
    HKEY key = 0;
    if (RegOpenKey(HKEY_CLASSES_ROOT, LAUNCHER_OPEN_KEY, &key) != ERROR_SUCCESS) {
        // Nothing shows on the desktop; a user at a terminal is told why nothing happens.
        MessageBox(hwnd, "Nothing to start: no application answered, and none is registered under " LAUNCHER_OPEN_KEY ".",
                   LAUNCHER_TITLE, MB_OK | MB_ICONINFORMATION);
        return;
    }
    char value[LAUNCHER_VALUE_SIZE];
    LONG size = sizeof value;
    HGLOBAL line = 0;
    if (RegQueryValue(key, nullptr, value, &size) == ERROR_SUCCESS) {
        const char* text = static_cast<const char*>(GlobalLock(state.command_text));
        if (text) line = launcher_open_command(value, text);
        GlobalUnlock(state.command_text);
    }
    RegCloseKey(key);
    if (line) {
        // The result is not looked at: the launcher closes either way.
        WinExec(static_cast<const char*>(GlobalLock(line)), SW_SHOWNORMAL);
        GlobalUnlock(line);
        GlobalFree(line);
    }
    PostMessage(hwnd, WM_CLOSE, 0, 0);
}

// Posts the execute command to the server. False when the server cannot be
// reached any more (the caller then starts the application instead).
bool post_execute(HWND hwnd) {
    const char* text = static_cast<const char*>(GlobalLock(state.command_text));
    HGLOBAL block = text ? launcher_execute_block(text) : 0;
    GlobalUnlock(state.command_text);
    if (!block) {
        // No memory for the command: end the conversation and the launcher.
        post_terminate(state.server, hwnd);
        state.server = 0;
        state.initiating = 0;
        MessageBox(hwnd, "Not enough memory to hand the name on.", LAUNCHER_TITLE, MB_OK | MB_ICONSTOP);
        PostQuitMessage(LAUNCHER_EXIT_FAILED);
        return true;
    }
    if (!PostMessage(state.server, WM_DDE_EXECUTE, hwnd, MAKELPARAM(0, block))) {
        GlobalFree(block);
        post_terminate(state.server, hwnd);  // in case it is still there: its conversation is not used
        state.server = 0;
        return false;
    }
    state.command_block = block;
    state.initiating = 0;
    SetTimer(hwnd, LAUNCHER_ANSWER_TIMER, dde_timeout(), nullptr);
    return true;
}

LRESULT on_create(HWND hwnd) {
    state.window = hwnd;
    state.initiating = 1;
    ATOM app = GlobalAddAtom(LAUNCHER_SERVICE);
    ATOM topic = GlobalAddAtom(LAUNCHER_TOPIC);
    // A zero atom would ask every service or topic to answer: without both
    // atoms there is no initiate.
    if (app && topic) {
        state.broadcasting = true;
        SendMessage(HWND_BROADCAST, WM_DDE_INITIATE, hwnd, MAKELPARAM(app, topic));
        state.broadcasting = false;
    }
    if (app) GlobalDeleteAtom(app);
    if (topic) GlobalDeleteAtom(topic);
    if (state.server && post_execute(hwnd)) return 0;
    start_registered(hwnd);
    return 0;
}

LRESULT on_ack(HWND hwnd, WPARAM from, LPARAM lp) {
    WORD lo = LOWORD(lp), hi = HIWORD(lp);
    if (state.initiating && state.broadcasting) {
        // An answer to the initiate: the last one is the server. An earlier
        // answer's conversation is not used, so it is ended.
        if (state.server && state.server != from) post_terminate(state.server, hwnd);
        state.server = from;
        GlobalDeleteAtom(lo);
        GlobalDeleteAtom(hi);
        return 0;
    }
    if (from == 0) return 0;
    if (from != state.server) {
        // A late answer to the initiate (it took longer than the broadcast
        // waited): its atoms are ours to delete, its conversation unused.
        GlobalDeleteAtom(lo);
        GlobalDeleteAtom(hi);
        post_terminate(from, hwnd);
        return 0;
    }
    if (state.command_block && hi == state.command_block) {
        GlobalFree(state.command_block);
        state.command_block = 0;
        post_terminate(state.server, hwnd);
        SetTimer(hwnd, LAUNCHER_ANSWER_TIMER, dde_timeout(), nullptr);  // now for its terminate
    }
    return 0;
}

LRESULT on_terminate(HWND hwnd, WPARAM from) {
    if (from == 0 || from != state.server) return 0;  // not the conversation with the server
    KillTimer(hwnd, LAUNCHER_ANSWER_TIMER);
    post_terminate(state.server, hwnd);
    state.server = 0;
    if (state.command_block) {  // ended without acknowledging the execute
        GlobalFree(state.command_block);
        state.command_block = 0;
    }
    PostMessage(hwnd, WM_CLOSE, 0, 0);
    return 0;
}

// The server did not answer within the timeout.
LRESULT on_timer(HWND hwnd, WPARAM id) {
    if (id != LAUNCHER_ANSWER_TIMER) return 0;
    KillTimer(hwnd, LAUNCHER_ANSWER_TIMER);
    if (!state.server) return 0;
    if (!state.command_block) {
        // The name was taken; only the server's terminate is missing.
        state.server = 0;
        PostMessage(hwnd, WM_CLOSE, 0, 0);
        return 0;
    }
    post_terminate(state.server, hwnd);
    state.server = 0;
    GlobalFree(state.command_block);
    state.command_block = 0;
    char text[160];
    wsprintf_n(text, sizeof text, "The application did not answer within %lu ms: the name was not handed on.",
               static_cast<uint32_t>(dde_timeout()));
    MessageBox(hwnd, text, LAUNCHER_TITLE, MB_OK | MB_ICONSTOP);
    PostQuitMessage(LAUNCHER_EXIT_NO_ANSWER);
    return 0;
}

HGLOBAL copy_text(const char* text) {
    size_t n = std::strlen(text);
    if (n >= 0x7FFFFFFFu) return 0;
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, static_cast<DWORD>(n + 1));
    char* p = static_cast<char*>(GlobalLock(h));
    if (!p) {
        if (h) GlobalFree(h);
        return 0;
    }
    std::memcpy(p, text, n + 1);
    GlobalUnlock(h);
    return h;
}

}  // namespace

extern "C" LRESULT WNDPROC(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_CREATE: return on_create(hwnd);
    case WM_DDE_ACK: return on_ack(hwnd, wp, lp);
    case WM_DDE_TERMINATE: return on_terminate(hwnd, wp);
    case WM_TIMER: return on_timer(hwnd, wp);
    case WM_CLOSE:
        if (state.server) {
            PostQuitMessage(0);
            return 0;
        }
        DefWindowProc(hwnd, msg, wp, lp);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default: return DefWindowProc(hwnd, msg, wp, lp);
    }
}

int launcher_start(HINSTANCE instance, HINSTANCE previous, const char* command_line, int show) {
    if (!command_line) command_line = "";
    size_t at = 0;
    int check = launcher_check_text(command_line, &at);
    if (check != LAUNCHER_OK) {
        char text[160];
        const uint32_t n = at + 1 > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(at + 1);
        if (check == LAUNCHER_TOO_LONG)
            wsprintf_n(text, sizeof text, "The name cannot be handed on: it is %lu bytes long, and a name is at most %lu.",
                       n - 1, static_cast<uint32_t>(LAUNCHER_TEXT_MAX));
        else
            wsprintf_n(text, sizeof text, "The name cannot be handed on: character %lu is %s.", n,
                       check == LAUNCHER_QUOTE ? "a quotation mark" : "a control character");
        MessageBox(0, text, LAUNCHER_TITLE, MB_OK | MB_ICONSTOP);
        return LAUNCHER_EXIT_REFUSED;
    }
    state = launcher_state{};
    state.command_text = copy_text(command_line);
    if (!state.command_text) {
        MessageBox(0, "Not enough memory to start.", LAUNCHER_TITLE, MB_OK | MB_ICONSTOP);
        return LAUNCHER_EXIT_FAILED;
    }
    dde_init();
    if (!previous) {
        WNDCLASS wc = {};
        wc.style = CS_HREDRAW | CS_VREDRAW;
        wc.lpfnWndProc = WNDPROC;
        wc.hInstance = instance;
        wc.hIcon = 0;  // the launcher's module carries no icon resource
        wc.hCursor = LoadCursor(0, IDC_ARROW);
        wc.hbrBackground = static_cast<HBRUSH>(COLOR_WINDOW + 1);  // white, without the drawing service
        wc.lpszClassName = LAUNCHER_CLASS;
        RegisterClass(&wc);  // a class left by an earlier run in this process serves as well
    }
    HWND hwnd = CreateWindow(LAUNCHER_CLASS, LAUNCHER_TITLE, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, 0, CW_USEDEFAULT, 0,
                             0, 0, instance, nullptr);
    if (!hwnd) {
        launcher_reset();
        return LAUNCHER_EXIT_FAILED;
    }
    ShowWindow(hwnd, show);
    UpdateWindow(hwnd);
    return 0;
}

int launcher_message_loop(void) {
    MSG m;
    while (GetMessage(&m, 0, 0, 0)) {
        TranslateMessage(&m);
        DispatchMessage(&m);
    }
    return m.wParam;
}

int launcher_main(HINSTANCE instance, HINSTANCE previous, const char* command_line, int show) {
    int rc = launcher_start(instance, previous, command_line, show);
    if (rc == 0) rc = launcher_message_loop();
    launcher_reset();
    return rc;
}

bool launcher_run_for(uint32_t budget_ms, int* exit_code) {
    const uint32_t slice = 10;
    // Each pass either handles a message or waits one slice; the pass limit
    // keeps a flood of messages from running the loop without end.
    for (uint32_t pass = 0; pass < 1000000; ++pass) {
        MSG m;
        if (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) {
            if (m.message == WM_QUIT) {
                *exit_code = m.wParam;
                return true;
            }
            TranslateMessage(&m);
            DispatchMessage(&m);
            continue;
        }
        if (budget_ms == 0) return false;
        uint32_t wait = budget_ms < slice ? budget_ms : slice;
        dde_poll(wait);
        budget_ms -= wait;
    }
    return false;
}

const launcher_state* launcher_get_state(void) { return &state; }

void launcher_reset(void) {
    if (state.command_text) GlobalFree(state.command_text);
    if (state.command_block) GlobalFree(state.command_block);
    state = launcher_state{};
}

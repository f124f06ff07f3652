// user_fixture.h: a window class that logs every message it receives, for
// the tests of the window service.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/user/user.h"

namespace ufix {

// Keeps a log of window messages: log_proc gives a window its name, appends one line for the
// message to a shared list, then lets an optional handler answer before falling back to
// DefWindowProc. The list, the handle-to-name map, the handler and the pending name are statics
// inside inline functions, so every test file that includes the header works on the same copies.
// UserTest clears them and registers the class before a test runs. The pending name must be set
// before CreateWindow, since the first messages arrive before the caller has a handle.
inline std::vector<std::string>& log() {
    static std::vector<std::string> l;
    return l;
}
inline std::map<HWND, std::string>& names() {
    static std::map<HWND, std::string> n;
    return n;
}
// Extra behaviour of the logging procedure: return true in *handled to
// give a result instead of DefWindowProc's.
using handler_fn = std::function<LRESULT(HWND, UINT, WPARAM, LPARAM, bool*)>;
inline handler_fn& handler() {
    static handler_fn h;
    return h;
}

inline std::string msg_name(UINT m) {
    static const std::map<UINT, const char*> known = {
        {WM_CREATE, "CREATE"}, {WM_DESTROY, "DESTROY"}, {WM_MOVE, "MOVE"}, {WM_SIZE, "SIZE"},
        {WM_SETFOCUS, "SETFOCUS"}, {WM_KILLFOCUS, "KILLFOCUS"}, {WM_ENABLE, "ENABLE"}, {WM_SETTEXT, "SETTEXT"},
        {WM_GETTEXT, "GETTEXT"}, {WM_GETTEXTLENGTH, "GETTEXTLENGTH"}, {WM_PAINT, "PAINT"}, {WM_CLOSE, "CLOSE"},
        {WM_ERASEBKGND, "ERASEBKGND"}, {WM_SHOWWINDOW, "SHOWWINDOW"}, {WM_SETCURSOR, "SETCURSOR"},
        {WM_NCCREATE, "NCCREATE"}, {WM_NCDESTROY, "NCDESTROY"}, {WM_COMMAND, "COMMAND"},
        {WM_INITDIALOG, "INITDIALOG"}, {WM_MOUSEMOVE, "MOUSEMOVE"}, {WM_LBUTTONDOWN, "LBUTTONDOWN"},
        {WM_LBUTTONUP, "LBUTTONUP"}, {WM_CHAR, "CHAR"}, {WM_KEYDOWN, "KEYDOWN"}, {WM_VSCROLL, "VSCROLL"},
    };
    auto it = known.find(m);
    if (it != known.end()) return it->second;
    // WM_USER + 5 is logged as "USER+5"; any other unknown message becomes hex of at least four
    // digits.
    if (m >= WM_USER && m < WM_USER + 0x100) return "USER+" + std::to_string(m - WM_USER);
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%04X", m);
    return buf;
}

// The name a window being created gets in the log.
inline std::string& pending_name() {
    static std::string n;
    return n;
}

inline LRESULT log_proc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
    // A handle is named once, at its first message. A window created without setting pending_name
    // first gets the name left by the one before it.
    if (!names().count(h)) names()[h] = pending_name();
    log().push_back(names()[h] + " " + msg_name(m));
    if (handler()) {
        bool handled = false;
        LRESULT r = handler()(h, m, wp, lp, &handled);
        if (handled) return r;
    }
    return DefWindowProc(h, m, wp, lp);
}

struct UserTest : ::testing::Test {
    void SetUp() override {
        user_reset();
        log().clear();
        // A handle still listed from an earlier test would keep its old name in log_proc.
        names().clear();
        pending_name().clear();
        handler() = nullptr;
        WNDCLASS wc{};
        wc.style = CS_HREDRAW | CS_VREDRAW;
        wc.lpfnWndProc = log_proc;
        // The extra-byte tests count on exactly six: a word at offset 4 fits, one at 5 does not.
        wc.cbWndExtra = 6;
        wc.hbrBackground = static_cast<HBRUSH>(COLOR_WINDOW + 1);
        wc.lpszClassName = "LogWindow";
        ASSERT_NE(0, RegisterClass(&wc));
    }
    void TearDown() override {
        // The locals a handler captured by reference are gone by now, so it is dropped before
        // user_reset can cause a message to reach it.
        handler() = nullptr;
        user_reset();
    }
    // A window of the logging class; `name` prefixes its log lines.
    HWND make(const char* name, HWND parent = 0, DWORD style = WS_VISIBLE, int id = 0, int x = 10, int y = 20,
              int w = 200, int h = 100) {
        if (parent) style |= WS_CHILD;
        // Must come before CreateWindow, which already sends messages.
        pending_name() = name;
        HWND hwnd = CreateWindow("LogWindow", name, style, x, y, w, h, parent, static_cast<HMENU>(id), 0, nullptr);
        return hwnd;
    }
    static std::vector<std::string> take_log() {
        std::vector<std::string> l = log();
        log().clear();
        return l;
    }
};

}  // namespace ufix

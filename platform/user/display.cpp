// display.cpp: the hooks of a display backend, bringing a window to the
// front, and the keyboard's code page. Headless (no hooks) every call here
// changes nothing that can be seen.
#include "platform/user/user_impl.h"

const user_display_hooks* user_display;

namespace {

UINT keyboard_code_page = 1252;

}  // namespace

void user_set_display(const user_display_hooks* hooks) { user_display = hooks; }
BOOL user_has_display(void) { return user_display != nullptr; }
int user_display_fd(void) { return user_display ? user_display->fd : -1; }

void user_window_changed(HWND hwnd, const RECT* area) {
    if (!user_display || !user_win(hwnd)) return;
    user_display->changed(hwnd, area);
}

BOOL BringWindowToTop(HWND hwnd) {
    user_window* w = user_win(hwnd);
    for (int depth = 0; w && !user_is_top(w) && depth < 256; ++depth) w = user_win(w->parent);
    if (!w) return FALSE;
    if (user_display) user_display->raise(w->handle);
    return TRUE;
}

BOOL user_set_keyboard_code_page(UINT code_page) {
    if (code_page < 1250 || code_page > 1257) return FALSE;
    keyboard_code_page = code_page;
    return TRUE;
}

UINT user_keyboard_code_page(void) { return keyboard_code_page; }

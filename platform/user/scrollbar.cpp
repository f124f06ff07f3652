// scrollbar.cpp: the vertical scroll bar of a window with WS_VSCROLL: where
// its parts lie, and the mouse working it.
//
// The bar is the strip right of the client area. Its arrows are squares of
// USER_SCROLL_BAR_SIZE (halved each when the window is too low for two);
// the thumb is a square between them, placed by the position's share of the
// range. The mouse holds one part at a time: from the press on the bar until
// the release, every mouse event belongs to that part, wherever the cursor
// goes, and the window gets no client mouse message for them. Repeats of an
// arrow or of the track come from a task timer.
#include "platform/user/user_impl.h"

namespace {

struct track_state {
    HWND hwnd;
    int part;        // USER_SB_*; USER_SB_NONE = nothing held
    int grab_dy;     // the cursor's offset from the thumb's top when it was taken
    int last_pos;    // the last position sent while dragging the thumb
    UINT timer;      // repeats of an arrow or the track
};
track_state held;

int16_t clamp16(int v) { return static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v); }

bool inside(const RECT& r, int x, int y) { return x >= r.left && x < r.right && y >= r.top && y < r.bottom; }

// The track between the arrows and the thumb's travel over it.
struct bar_geometry {
    user_scroll_bar_layout layout;
    int track_top, track_bottom;
    int travel;  // pixels the thumb's top can move; 0 without a thumb
};

bool geometry_of(user_window* w, bar_geometry* g) {
    if (!(w->style & WS_VSCROLL)) return false;
    const int left = user_client_width(w), right = w->width, height = w->height;
    const int arrow = height >= 2 * USER_SCROLL_BAR_SIZE ? USER_SCROLL_BAR_SIZE : height / 2;
    user_scroll_bar_layout& l = g->layout;
    l.bar = RECT{clamp16(left), 0, clamp16(right), clamp16(height)};
    l.up = RECT{clamp16(left), 0, clamp16(right), clamp16(arrow)};
    l.down = RECT{clamp16(left), clamp16(height - arrow), clamp16(right), clamp16(height)};
    g->track_top = arrow;
    g->track_bottom = height - arrow;
    const int track = g->track_bottom - g->track_top;
    g->travel = track >= USER_SCROLL_BAR_SIZE ? track - USER_SCROLL_BAR_SIZE : 0;
    l.thumb = RECT{0, 0, 0, 0};
    if (track >= USER_SCROLL_BAR_SIZE) {
        const int min = w->scroll_min[1], max = w->scroll_max[1], pos = w->scroll_pos[1];
        const int top = g->track_top + (max > min ? (pos - min) * g->travel / (max - min) : 0);
        l.thumb = RECT{clamp16(left), clamp16(top), clamp16(right), clamp16(top + USER_SCROLL_BAR_SIZE)};
    }
    l.pressed = held.part != USER_SB_NONE && held.hwnd == w->handle ? held.part : USER_SB_NONE;
    return true;
}

int part_at(const bar_geometry& g, int x, int y) {
    const user_scroll_bar_layout& l = g.layout;
    if (!inside(l.bar, x, y)) return USER_SB_NONE;
    if (inside(l.up, x, y)) return USER_SB_UP;
    if (inside(l.down, x, y)) return USER_SB_DOWN;
    if (l.thumb.bottom > l.thumb.top) {
        if (inside(l.thumb, x, y)) return USER_SB_THUMB;
        return y < l.thumb.top ? USER_SB_PAGE_UP : USER_SB_PAGE_DOWN;
    }
    return USER_SB_NONE;
}

WPARAM code_of(int part) {
    switch (part) {
    case USER_SB_UP: return SB_LINEUP;
    case USER_SB_DOWN: return SB_LINEDOWN;
    case USER_SB_PAGE_UP: return SB_PAGEUP;
    default: return SB_PAGEDOWN;
    }
}

void send_scroll(HWND hwnd, WPARAM code, int pos) {
    SendMessage(hwnd, WM_VSCROLL, code, MAKELPARAM(static_cast<WORD>(pos), 0));
}

// The cursor in the held window's coordinates.
void cursor_in(const user_window* w, int screen_x, int screen_y, int* x, int* y) {
    int ox, oy;
    user_client_origin(w, &ox, &oy);
    *x = screen_x - ox;
    *y = screen_y - oy;
}

void stop_timer() {
    if (held.timer) KillTimer(0, held.timer);
    held.timer = 0;
}

void repeat(HWND, UINT, UINT, DWORD);

void arm(UINT ms) {
    stop_timer();
    held.timer = SetTimer(0, 0, ms, repeat);
}

// A repeat: sent again while the cursor is still over the held part (for the
// track: still on the same side of the thumb, which has moved meanwhile).
void repeat(HWND, UINT, UINT, DWORD) {
    user_window* w = user_win(held.hwnd);
    bar_geometry g;
    if (!w || held.part == USER_SB_NONE || held.part == USER_SB_THUMB || !geometry_of(w, &g)) {
        stop_timer();
        return;
    }
    POINT p;
    GetCursorPos(&p);
    int x, y;
    cursor_in(w, p.x, p.y, &x, &y);
    arm(USER_SCROLL_REPEAT_MS);
    if (part_at(g, x, y) == held.part) send_scroll(held.hwnd, code_of(held.part), w->scroll_pos[1]);
}

void release(bool send) {
    HWND hwnd = held.hwnd;
    int part = held.part, pos = held.last_pos;
    stop_timer();
    held = track_state{};
    if (!user_win(hwnd)) return;
    user_window_changed(hwnd, nullptr);
    if (!send) return;
    if (part == USER_SB_THUMB) send_scroll(hwnd, SB_THUMBPOSITION, pos);
    if (user_win(hwnd)) send_scroll(hwnd, SB_ENDSCROLL, 0);
}

}  // namespace

BOOL user_scroll_bar_layout_of(HWND hwnd, user_scroll_bar_layout* out) {
    user_window* w = user_win(hwnd);
    bar_geometry g;
    if (!w || !geometry_of(w, &g)) return FALSE;
    if (out) *out = g.layout;
    return TRUE;
}

BOOL user_scroll_bar_mouse(UINT msg, HWND target, int screen_x, int screen_y) {
    const bool press = msg == WM_LBUTTONDOWN || msg == WM_LBUTTONDBLCLK;
    if (held.part != USER_SB_NONE) {
        user_window* w = user_win(held.hwnd);
        if (!w) {
            release(false);
            return FALSE;
        }
        if (msg == WM_LBUTTONUP) {
            release(true);
        } else if (msg == WM_MOUSEMOVE && held.part == USER_SB_THUMB) {
            bar_geometry g;
            if (!geometry_of(w, &g) || g.travel <= 0) return TRUE;
            int x, y;
            cursor_in(w, screen_x, screen_y, &x, &y);
            int top = y - held.grab_dy - g.track_top;
            top = top < 0 ? 0 : top > g.travel ? g.travel : top;
            const int min = w->scroll_min[1], max = w->scroll_max[1];
            const int pos = min + (top * (max - min) + g.travel / 2) / g.travel;
            if (pos != held.last_pos) {
                held.last_pos = pos;
                send_scroll(held.hwnd, SB_THUMBTRACK, pos);
            }
        }
        return TRUE;
    }
    user_window* w = user_win(target);
    bar_geometry g;
    if (!press || !w || !geometry_of(w, &g)) return FALSE;
    int x, y;
    cursor_in(w, screen_x, screen_y, &x, &y);
    if (!inside(g.layout.bar, x, y)) return FALSE;
    const int part = part_at(g, x, y);
    if (part == USER_SB_NONE || !IsWindowEnabled(target)) return TRUE;
    held = track_state{target, part, y - g.layout.thumb.top, w->scroll_pos[1], 0};
    user_window_changed(target, &g.layout.bar);
    if (part != USER_SB_THUMB) {
        arm(USER_SCROLL_DELAY_MS);
        send_scroll(target, code_of(part), w->scroll_pos[1]);
    }
    return TRUE;
}

void user_scroll_bar_forget(HWND hwnd) {
    if (held.part != USER_SB_NONE && held.hwnd == hwnd) {
        stop_timer();
        held = track_state{};
    }
}

void user_scroll_bar_reset(void) { held = track_state{}; }

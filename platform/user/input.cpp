// input.cpp: focus, capture, cursor position, key state, scripted mouse
// input, the caret, cursors, beeps, scroll bar state, system colours and
// metrics, MulDiv.
#include "platform/user/user_impl.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

namespace {

// The stored handle is checked again whenever it is read, because the window may be gone; 0 means
// no window has the focus.
HWND focus;
HWND capture;
// In screen coordinates; enqueue and the synthesized messages copy it into their pt field.
POINT cursor_pos;
uint8_t key_state[256];  // bit 7 down, bit 0 toggle

// There is one caret for all windows. An owner of 0 means there is no caret, and the other fields
// then mean nothing.
struct caret_state {
    HWND owner;
    int x, y, width, height;
    // The caret is visible at 0. CreateCaret starts it at 1, so one ShowCaret is needed before it
    // appears.
    int hide_count;
};
caret_state caret;

// From index SYSTEM_CURSORS up, an instance of 0 marks a slot that was given back and may be
// reused.
struct cursor_entry {
    HINSTANCE instance;
    LPCSTR name;          // an id, or a copy of the name
    // True when name was allocated here and must be freed with the entry; an id or a borrowed
    // pointer must not be freed.
    bool owns_name;
    user_cursor_image image;
};
enum { CURSOR_MAX = 64, SYSTEM_CURSORS = 4 };
cursor_entry cursors[CURSOR_MAX];  // handle = index + 1; the first four are the system's
// One past the highest slot in use. It does not fall when a module gives its cursors back, since
// the handles of other modules are indices into the table.
int cursor_count;
HCURSOR current_cursor;
uint32_t beeps;

// Saturates instead of wrapping: 40000 becomes 32767, where a plain cast would give a negative
// coordinate.
int16_t clamp16(int v) { return static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v); }

// The owner is read from the current caret, so DestroyCaret has to record before it clears the
// state.
void record_caret(uint16_t kind, int32_t a, int32_t b) {
    if (user_recording(kind)) user_record_simple(kind, caret.owner, a, b, 0, 0);
}

// Tells the display where the caret was and where it is now.
void caret_changed(const caret_state& before) {
    if (!user_display) return;
    if (before.owner) {
        // The far edges are added as int and clamped afterwards: x 32760 with width 20 gives
        // 32767, not a wrapped negative edge.
        RECT r{clamp16(before.x), clamp16(before.y), clamp16(before.x + before.width), clamp16(before.y + before.height)};
        user_window_changed(before.owner, &r);
    }
    // After DestroyCaret the owner is 0, so just the old rectangle is reported.
    if (caret.owner) {
        RECT r{clamp16(caret.x), clamp16(caret.y), clamp16(caret.x + caret.width), clamp16(caret.y + caret.height)};
        user_window_changed(caret.owner, &r);
    }
}

bool same_name(LPCSTR a, LPCSTR b) {
    // An id is a number in a pointer's clothing and must not reach strcasecmp; an id and a string
    // therefore compare unequal.
    if (IS_INTRESOURCE(a) || IS_INTRESOURCE(b)) return a == b;
    return strcasecmp(a, b) == 0;
}

void init_system_cursors() {
    // Runs lazily from registration and lookup, and fills the slots again after user_cursor_reset
    // has set the count to 0.
    if (cursor_count >= SYSTEM_CURSORS) return;
    const uint16_t ids[SYSTEM_CURSORS] = {32512, 32513, 32514, 32515};
    for (int i = 0; i < SYSTEM_CURSORS; ++i) {
        cursors[i] = cursor_entry{};
        cursors[i].name = MAKEINTRESOURCE(ids[i]);
        cursors[i].image = user_cursor_image{32, 32, 0, 0, nullptr, nullptr};
    }
    cursor_count = SYSTEM_CURSORS;
}

}  // namespace

// ---- focus and capture ---------------------------------------------------------------

HWND SetFocus(HWND hwnd) {
    // A handle of 0 is accepted and takes the focus away; an unknown handle changes nothing.
    if (hwnd && !user_win(hwnd)) return 0;
    HWND old = focus;
    if (hwnd == old) return old;
    // Recorded before the messages go out, so this event precedes whatever their handlers record.
    if (user_recording(UEV_FOCUS)) user_record_simple(UEV_FOCUS, hwnd, old, 0, 0, 0);
    // While the old window handles WM_KILLFOCUS, GetFocus reports 0 unless the handler sets a
    // focus itself.
    focus = 0;
    if (old && user_win(old)) SendMessage(old, WM_KILLFOCUS, hwnd, 0);
    // The old window may have moved the focus itself meanwhile; this call wins.
    if (hwnd && user_win(hwnd)) {
        // Set before WM_SETFOCUS, so the handler already finds its own window in GetFocus. The
        // window was looked up again because the WM_KILLFOCUS handler could have destroyed it.
        focus = hwnd;
        SendMessage(hwnd, WM_SETFOCUS, old, 0);
    }
    return old;
}

HWND GetFocus(void) { return user_win(focus) ? focus : 0; }

HWND SetCapture(HWND hwnd) {
    HWND old = capture;
    // An unknown handle, like 0, ends the capture.
    capture = user_win(hwnd) ? hwnd : 0;
    return old;
}

void ReleaseCapture(void) { capture = 0; }
HWND GetCapture(void) { return user_win(capture) ? capture : 0; }

void GetCursorPos(POINT* out) {
    if (out) *out = cursor_pos;
}

void SetCursorPos(int x, int y) { cursor_pos = POINT{clamp16(x), clamp16(y)}; }

int16_t GetKeyState(int vk) {
    if (vk < 0 || vk > 255) return 0;
    uint8_t s = key_state[vk];
    // Bit 7 moves to the sign bit, so callers test for a held key with "< 0": state 0x81 gives
    // 0x8001.
    return static_cast<int16_t>(((s & 0x80) ? 0x8000 : 0) | (s & 1));
}

void user_set_key_state(int vk, BOOL down) {
    if (vk < 0 || vk > 255) return;
    uint8_t s = key_state[vk];
    // The toggle flips only on the change from up to down, so key repeat leaves it alone. From 0,
    // press, release, press, release gives 0x81, 0x01, 0x80, 0x00.
    if (down && !(s & 0x80)) s = static_cast<uint8_t>((s ^ 1) | 0x80);
    if (!down) s &= 1;
    key_state[vk] = s;
}

HWND user_mouse_event(UINT msg, int screen_x, int screen_y, WPARAM keys) {
    return user_mouse_event_in(0, msg, screen_x, screen_y, keys);
}

HWND user_mouse_event_in(HWND top, UINT msg, int screen_x, int screen_y, WPARAM keys) {
    // Position and button state are updated first, so the handlers called below already see them.
    SetCursorPos(screen_x, screen_y);
    if (msg == WM_LBUTTONDOWN || msg == WM_LBUTTONDBLCLK) user_set_key_state(VK_LBUTTON, TRUE);
    if (msg == WM_LBUTTONUP) user_set_key_state(VK_LBUTTON, FALSE);
    if (msg == WM_RBUTTONDOWN || msg == WM_RBUTTONDBLCLK) user_set_key_state(VK_RBUTTON, TRUE);
    if (msg == WM_RBUTTONUP) user_set_key_state(VK_RBUTTON, FALSE);
    // With a capture the hit test is skipped and under is 0. Otherwise a nonzero top selects the
    // search through that window instead of WindowFromPoint.
    HWND under = GetCapture() ? 0 : top ? user_window_from_point_in(top, cursor_pos) : WindowFromPoint(cursor_pos);
    // The scroll bar code gets the event first; if it takes it, nothing is posted to a window.
    if (user_scroll_bar_mouse(msg, under, screen_x, screen_y)) return under;
    HWND target = GetCapture();
    if (!target) {
        target = under;
        if (!target || !IsWindowEnabled(target)) return 0;
        // Sent only when no window has the capture, and before the mouse message is posted, so the
        // cursor is settled first.
        SendMessage(target, WM_SETCURSOR, target, MAKELPARAM(HTCLIENT, static_cast<WORD>(msg)));
        // The WM_SETCURSOR handler may have destroyed the window.
        if (!user_win(target)) return 0;
    }
    // A copy is converted, so cursor_pos stays in screen coordinates.
    POINT p = cursor_pos;
    ScreenToClient(target, &p);
    // The WORD casts keep the sign bits of negative client coordinates, which a captured window
    // can get: -5 is packed as 0xFFFB.
    PostMessage(target, msg, keys, MAKELPARAM(static_cast<WORD>(p.x), static_cast<WORD>(p.y)));
    return target;
}

// ---- caret ---------------------------------------------------------------------------

BOOL CreateCaret(HWND hwnd, uint16_t, int width, int height) {
    if (!user_win(hwnd)) return FALSE;
    // Destroying the old caret first lets its owner's area be redrawn.
    if (caret.owner) DestroyCaret();
    // The new caret starts hidden at 0,0, so the display need not be told yet.
    caret = caret_state{hwnd, 0, 0, width, height, 1};
    record_caret(UEV_CARET_CREATE, width, height);
    return TRUE;
}

BOOL DestroyCaret(void) {
    if (!caret.owner) return FALSE;
    record_caret(UEV_CARET_DESTROY, 0, 0);
    // caret_changed needs the old rectangle, which the next line wipes.
    const caret_state before = caret;
    caret = caret_state{};
    caret_changed(before);
    return TRUE;
}

BOOL SetCaretPos(int x, int y) {
    if (!caret.owner) return FALSE;
    const caret_state before = caret;
    caret.x = x;
    caret.y = y;
    record_caret(UEV_CARET_POS, x, y);
    // Moving a hidden caret changes nothing on the screen.
    if (before.hide_count == 0) caret_changed(before);
    return TRUE;
}

BOOL GetCaretPos(POINT* out) {
    if (!caret.owner || !out) return FALSE;
    *out = POINT{clamp16(caret.x), clamp16(caret.y)};
    return TRUE;
}

BOOL ShowCaret(HWND hwnd) {
    // A handle of 0 stands for whichever window owns the caret; another window's handle is
    // refused.
    if (!caret.owner || (hwnd && hwnd != caret.owner)) return FALSE;
    const caret_state before = caret;
    // The count stops at 0, so surplus ShowCaret calls do not cancel a later HideCaret.
    if (caret.hide_count > 0) --caret.hide_count;
    record_caret(UEV_CARET_SHOW, caret.hide_count, 0);
    // Only the step from 1 to 0 makes the caret visible; after two extra hides the count goes 3,
    // 2, 1 with no redraw.
    if (before.hide_count == 1) caret_changed(before);
    return TRUE;
}

BOOL HideCaret(HWND hwnd) {
    if (!caret.owner || (hwnd && hwnd != caret.owner)) return FALSE;
    const caret_state before = caret;
    ++caret.hide_count;
    record_caret(UEV_CARET_HIDE, caret.hide_count, 0);
    if (before.hide_count == 0) caret_changed(before);
    return TRUE;
}

void user_caret(user_caret_state* out) {
    if (!out) return;
    *out = user_caret_state{caret.owner, caret.x, caret.y, caret.width, caret.height, caret.hide_count};
}

// Drops each reference this file holds to the window. The focus is cleared without sending
// WM_KILLFOCUS.
void user_input_forget(HWND hwnd) {
    user_scroll_bar_forget(hwnd);
    if (focus == hwnd) focus = 0;
    if (capture == hwnd) capture = 0;
    if (caret.owner == hwnd) DestroyCaret();
}

// Clears state silently, without messages or events. The cursor table is left to
// user_cursor_reset.
void user_input_reset(void) {
    focus = capture = 0;
    cursor_pos = POINT{0, 0};
    std::memset(key_state, 0, sizeof key_state);
    caret = caret_state{};
    beeps = 0;
    user_scroll_bar_reset();
}

// ---- cursors and beeps -----------------------------------------------------------------

HCURSOR user_register_cursor(HINSTANCE instance, LPCSTR name, const user_cursor_image* image) {
    // Must come first, or a module's cursor could land in the slots kept for the system's.
    init_system_cursors();
    if (!name || !image || instance == 0) return 0;
    for (int i = SYSTEM_CURSORS; i < cursor_count; ++i)
        if (cursors[i].instance == instance && same_name(cursors[i].name, name)) {
            // Registering the same name again replaces the image and keeps the handle, so handles
            // already loaded stay good.
            cursors[i].image = *image;
            return static_cast<HCURSOR>(i + 1);
        }
    int slot = cursor_count;
    if (slot == CURSOR_MAX) {  // full: take a slot that a module gave back
        for (slot = SYSTEM_CURSORS; slot < CURSOR_MAX && cursors[slot].instance != 0; ++slot) {
        }
        if (slot == CURSOR_MAX) return 0;
    }
    cursor_entry& c = cursors[slot];
    c = cursor_entry{instance, name, false, *image};
    if (!IS_INTRESOURCE(name)) {
        size_t len = std::strlen(name);
        char* copy = static_cast<char*>(std::malloc(len + 1));
        if (!copy) {
            // Leaves the slot free again; cursor_count has not grown yet, so a newly appended slot
            // stays outside the table.
            c = cursor_entry{};
            return 0;
        }
        std::memcpy(copy, name, len + 1);
        c.name = copy;
        c.owns_name = true;
    }
    // A reused slot lies below the count already; only an appended one extends it.
    if (slot == cursor_count) ++cursor_count;
    return static_cast<HCURSOR>(slot + 1);
}

void user_unregister_cursors(HINSTANCE instance) {
    if (instance == 0) return;
    for (int i = SYSTEM_CURSORS; i < cursor_count; ++i) {
        if (cursors[i].instance != instance) continue;
        if (cursors[i].owns_name) std::free(const_cast<char*>(cursors[i].name));
        // The slot is emptied in place, since moving later entries would change their handles.
        cursors[i] = cursor_entry{};
        if (current_cursor == i + 1) current_cursor = 0;
    }
}

HCURSOR LoadCursor(HINSTANCE instance, LPCSTR name) {
    init_system_cursors();
    if (!name) return 0;
    // The split range keeps a search for instance 0 away from emptied slots, which also have
    // instance 0 but a null name.
    int from = instance == 0 ? 0 : SYSTEM_CURSORS;
    int to = instance == 0 ? SYSTEM_CURSORS : cursor_count;
    for (int i = from; i < to; ++i)
        if (cursors[i].instance == instance && same_name(cursors[i].name, name)) return static_cast<HCURSOR>(i + 1);
    return 0;
}

HCURSOR SetCursor(HCURSOR cursor) {
    HCURSOR old = current_cursor;
    current_cursor = cursor;
    if (user_recording(UEV_CURSOR)) {
        user_event e{};
        e.kind = UEV_CURSOR;
        e.object = cursor;
        user_record(&e);
    }
    return old;
}

HCURSOR user_current_cursor(void) { return current_cursor; }

BOOL user_cursor_info(HCURSOR cursor, HINSTANCE* instance, LPCSTR* name) {
    if (cursor == 0 || cursor > cursor_count) return FALSE;
    if (cursor > SYSTEM_CURSORS && cursors[cursor - 1].instance == 0) return FALSE;  // given back
    if (instance) *instance = cursors[cursor - 1].instance;
    // This is the table's own pointer; a copied name is freed by user_unregister_cursors or
    // user_cursor_reset.
    if (name) *name = cursors[cursor - 1].name;
    return TRUE;
}

void user_cursor_reset(void) {
    for (int i = 0; i < cursor_count; ++i)
        if (cursors[i].owns_name) std::free(const_cast<char*>(cursors[i].name));
    cursor_count = 0;
    current_cursor = 0;
}

BOOL MessageBeep(UINT type) {
    ++beeps;
    if (user_display) user_display->beep();
    if (user_recording(UEV_BEEP)) user_record_simple(UEV_BEEP, 0, static_cast<int32_t>(type), 0, 0, 0);
    return TRUE;
}

uint32_t user_beep_count(void) { return beeps; }

// ---- scroll bars ------------------------------------------------------------------------

namespace {

// The result indexes the scroll arrays of a window; -1 makes the callers treat the request as
// naming no bar.
int bar_index(int bar) { return bar == SB_HORZ ? 0 : bar == SB_VERT ? 1 : -1; }

// Called after the window's fields are updated, because it records them as they stand. Only the
// vertical bar's area is reported to the display.
void record_bar(HWND hwnd, user_window* w, int i) {
    user_scroll_bar_layout l;
    if (i == 1 && user_display && user_scroll_bar_layout_of(hwnd, &l)) user_window_changed(hwnd, &l.bar);
    if (user_recording(UEV_SCROLLBAR))
        user_record_simple(UEV_SCROLLBAR, hwnd, i == 0 ? SB_HORZ : SB_VERT, w->scroll_pos[i], w->scroll_min[i],
                           w->scroll_max[i]);
}

}  // namespace

int SetScrollPos(HWND hwnd, int bar, int pos, BOOL) {
    user_window* w = user_win(hwnd);
    int i = bar_index(bar);
    if (!w || i < 0) return 0;
    int old = w->scroll_pos[i];
    if (pos < w->scroll_min[i]) pos = w->scroll_min[i];
    if (pos > w->scroll_max[i]) pos = w->scroll_max[i];
    // The range was clamped to 16 bits, so a position held inside it fits the cast. With range 0
    // to 100, a request for 150 stores 100.
    w->scroll_pos[i] = static_cast<int16_t>(pos);
    record_bar(hwnd, w, i);
    return old;
}

int GetScrollPos(HWND hwnd, int bar) {
    user_window* w = user_win(hwnd);
    int i = bar_index(bar);
    return w && i >= 0 ? w->scroll_pos[i] : 0;
}

void SetScrollRange(HWND hwnd, int bar, int min, int max, BOOL) {
    user_window* w = user_win(hwnd);
    int i = bar_index(bar);
    if (!w || i < 0) return;
    // A reversed range collapses to its minimum: 10 to 5 becomes 10 to 10.
    if (max < min) max = min;
    w->scroll_min[i] = clamp16(min);
    w->scroll_max[i] = clamp16(max);
    // Keeps the position inside the new range: 50 becomes 20 when the range shrinks to 0 to 20.
    if (w->scroll_pos[i] < w->scroll_min[i]) w->scroll_pos[i] = w->scroll_min[i];
    if (w->scroll_pos[i] > w->scroll_max[i]) w->scroll_pos[i] = w->scroll_max[i];
    record_bar(hwnd, w, i);
}

void GetScrollRange(HWND hwnd, int bar, int* min, int* max) {
    user_window* w = user_win(hwnd);
    int i = bar_index(bar);
    if (min) *min = w && i >= 0 ? w->scroll_min[i] : 0;
    if (max) *max = w && i >= 0 ? w->scroll_max[i] : 0;
}

// ---- colours, metrics, arithmetic ---------------------------------------------------------

COLORREF GetSysColor(int index) {
    // The standard colour scheme: white windows, black text, navy highlight.
    static const COLORREF colors[USER_COLOR_COUNT] = {
        0x00C0C0C0, 0x00808000, 0x00800000, 0x00FFFFFF, 0x00FFFFFF, 0x00FFFFFF, 0x00000000,
        0x00000000, 0x00000000, 0x00FFFFFF, 0x00C0C0C0, 0x00C0C0C0, 0x00C0C0C0, 0x00800000,
        0x00FFFFFF, 0x00C0C0C0, 0x00808080, 0x00808080, 0x00000000, 0x00000000, 0x00FFFFFF,
    };
    return index >= 0 && index < USER_COLOR_COUNT ? colors[index] : 0;
}

int GetSystemMetrics(int index) {
    switch (index) {
    case SM_CXSCREEN: return USER_SCREEN_WIDTH;
    case SM_CYSCREEN: return USER_SCREEN_HEIGHT;
    case SM_CXVSCROLL: return 17;
    case SM_CYHSCROLL: return 17;
    case SM_CYCAPTION: return 20;
    default: return 0;
    }
}

int MulDiv(int number, int numerator, int denominator) {
    if (denominator == 0) return -32768;
    // The product of two ints fits in 64 bits, so nothing overflows before the division.
    int64_t p = static_cast<int64_t>(number) * numerator;
    int64_t d = denominator;
    bool negative = (p < 0) != (d < 0);
    if (p < 0) p = -p;
    if (d < 0) d = -d;
    // Adding half the divisor to the magnitudes rounds halves away from zero: 7 * 1 / 2 is (7 + 1)
    // / 2 = 4, and -7 gives -4.
    int64_t q = (p + d / 2) / d;
    if (negative) q = -q;
    // A result outside 16 bits returns the same -32768 as a zero divisor.
    if (q < -32768 || q > 32767) return -32768;
    return static_cast<int>(q);
}

// The procedure is usable as it is, so no thunk is made and FreeProcInstance has nothing to
// release.
FARPROC MakeProcInstance(FARPROC proc, HINSTANCE) { return proc; }
void FreeProcInstance(FARPROC) {}

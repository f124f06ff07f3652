// message.cpp: SendMessage, the process's message queue, GetMessage and
// PeekMessage with WM_PAINT and WM_TIMER synthesis, timers, DispatchMessage,
// TranslateMessage, DefWindowProc, invalid regions, the hooks of the DDE
// transport, the tick count and the idle hook.
//
// The queue is a ring of MSG records that doubles when full, up to
// USER_QUEUE_LIMIT. WM_PAINT is never queued: while a visible window has an
// invalid region and no posted message matches, GetMessage and PeekMessage
// make one for the first such window in tree order (parents first). Nor is
// WM_TIMER: after WM_PAINT, they make one for the first timer in the table
// that is due, and the timer comes due again its interval later.
#include "platform/user/user_impl.h"

#include <poll.h>
#include <time.h>

#include <cstdlib>
#include <cstring>

// Called from DefWindowProc for WM_ERASEBKGND; while it is null the background is reported as not
// erased.
void (*user_erase_hook)(HDC, HWND, HBRUSH, const RECT*);

namespace {
// Stands in for the default WM_PAINT handling; while it is null, DefWindowProc simply validates
// the window.
void (*paint_hook)(HWND);
}

namespace {

MSG* ring;
// The capacity is 0 until the first message is queued.
uint32_t ring_cap, ring_head, ring_count;
// A flag, not a queued record: take looks at it after the ring, so messages already posted are
// delivered before WM_QUIT.
bool quit_posted;
int quit_code;

user_foreign_send_hook foreign_send;
user_foreign_post_hook foreign_post;
user_broadcast_hook broadcast_hook;
user_poll_hook poll_hook;
void (*idle_hook)(void*);
void* idle_context;

// A slot with live false is free for SetTimer. Slots are scanned in table order, which decides
// between timers due at the same time.
struct user_timer {
    bool live;
    HWND hwnd;  // 0: a timer of the task, with a procedure
    UINT id;
    DWORD elapse;  // ms, at least 1
    // The tick count can wrap, so compare this through is_due rather than with "<".
    DWORD due;     // tick count
    TIMERPROC proc;
};
user_timer timers[USER_TIMER_LIMIT];
UINT next_task_timer;

// While set, GetTickCount returns fixed_ms and time moves only when it is told to.
bool clock_fixed;
DWORD fixed_ms;
bool clock_started;
timespec clock_start;

// Index 0 is the oldest message. The capacity must not be 0, and the reference is good only until
// the ring grows or an entry is removed.
MSG& at(uint32_t i) { return ring[(ring_head + i) % ring_cap]; }

bool grow_ring() {
    // Capacities run 64, 128, 256 and so on; once the limit is reached, enqueue fails instead.
    if (ring_cap >= USER_QUEUE_LIMIT) return false;
    uint32_t cap = ring_cap ? ring_cap * 2 : 64;
    MSG* r = static_cast<MSG*>(std::malloc(sizeof(MSG) * cap));
    if (!r) return false;
    // at() still reads the old ring here, so the copy must finish before ring, ring_cap and
    // ring_head change.
    for (uint32_t i = 0; i < ring_count; ++i) r[i] = at(i);
    std::free(ring);
    ring = r;
    ring_cap = cap;
    ring_head = 0;
    return true;
}

bool enqueue(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (ring_count == ring_cap && !grow_ring()) return false;
    // Time and pointer position are taken when the message is posted, not when it is read.
    MSG m{hwnd, msg, wp, lp, GetTickCount(), POINT{0, 0}};
    GetCursorPos(&m.pt);
    at(ring_count++) = m;
    return true;
}

void remove_at(uint32_t i) {
    // Shifts the later messages down by one, so the order of posting is kept.
    for (uint32_t k = i; k + 1 < ring_count; ++k) at(k) = at(k + 1);
    --ring_count;
}

// Two zeros mean no filter; otherwise both ends of the range are included.
bool matches(UINT msg, UINT first, UINT last) { return (first == 0 && last == 0) || (msg >= first && msg <= last); }

// Local top-level windows, snapshot; the caller frees the list.
HWND* top_list(int* n) {
    int count = user_toplevel_count();
    // The extra entry avoids a request for zero bytes, so a null result means that memory ran out.
    HWND* list = static_cast<HWND*>(std::malloc(sizeof(HWND) * static_cast<size_t>(count + 1)));
    *n = 0;
    if (!list) return nullptr;
    // A snapshot is needed because the handlers called during a broadcast may create or destroy
    // windows and so change the linked list.
    for (HWND h = user_first_top; h; h = user_windows[h]->next) list[(*n)++] = h;
    return list;
}

void record_message(uint16_t kind, HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (!user_recording(kind)) return;
    user_event e{};
    e.kind = kind;
    e.hwnd = hwnd;
    e.msg = msg;
    e.wp = wp;
    e.lp = lp;
    user_record(&e);
}

// First visible window in tree order below `first` with an invalid region
// that the filter accepts.
HWND find_paint(HWND first, HWND filter) {
    for (HWND h = first; h; h = user_windows[h]->next) {
        user_window* w = user_windows[h];
        // Skips the children too, since a window below a hidden or dying one is not to be painted.
        if (!(w->style & WS_VISIBLE) || w->destroying) continue;
        if (w->has_update && (filter == 0 || filter == h)) return h;
        // The children are searched even when the filter rejects this window, as the wanted one
        // may lie deeper.
        HWND c = find_paint(w->first_child, filter);
        if (c) return c;
    }
    return 0;
}

// The signed difference stays right when the tick count wraps: with now 0xFFFFFFF0 and due 5 it is
// -21, so the timer has 21 ms to go.
bool is_due(const user_timer& t, DWORD now) { return static_cast<int32_t>(now - t.due) >= 0; }

// A timer that the filter of GetMessage or PeekMessage accepts.
bool timer_wanted(const user_timer& t, HWND hwnd, UINT first, UINT last) {
    // A filter on a window leaves out task timers, whose hwnd is 0.
    return t.live && (hwnd == 0 || t.hwnd == hwnd) && matches(WM_TIMER, first, last);
}

// WM_TIMER for the first due timer the filter accepts.
bool take_timer(MSG* out, HWND hwnd, UINT first, UINT last, bool remove) {
    const DWORD now = GetTickCount();
    for (user_timer& t : timers) {
        if (!timer_wanted(t, hwnd, first, last) || !is_due(t, now)) continue;
        *out = MSG{t.hwnd, WM_TIMER, static_cast<WPARAM>(t.id), reinterpret_cast<LPARAM>(t.proc), now, POINT{0, 0}};
        GetCursorPos(&out->pt);
        // Counted from now and not from the old due time, so a late timer does not fire in a
        // burst: interval 100, due at 1000 and taken at 1350, is next due at 1450. A mere peek
        // leaves it due.
        if (remove) t.due = now + t.elapse;
        return true;
    }
    return false;
}

// Milliseconds until the next timer the filter accepts comes due (0: one is
// due), or USER_WAIT_FOREVER when there is none.
uint32_t until_timer(HWND hwnd, UINT first, UINT last) {
    const DWORD now = GetTickCount();
    uint32_t wait = USER_WAIT_FOREVER;
    for (const user_timer& t : timers) {
        if (!timer_wanted(t, hwnd, first, last)) continue;
        // The unsigned subtraction also holds across a wrap of the tick count; is_due has already
        // ruled out times in the past.
        const uint32_t left = is_due(t, now) ? 0 : t.due - now;
        if (left < wait) wait = left;
    }
    return wait;
}

void sleep_ms(uint32_t ms) {
    // Split because nanosleep wants less than a full second in the nanosecond field: 1500 ms is 1
    // s and 500000000 ns. A signal may end the sleep early, which GetMessage tolerates by looping.
    struct timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// Waits at most `ms` (USER_WAIT_FOREVER: no limit) for the display's events.
void wait_display(uint32_t ms) {
    // Needs a display to be set. It waits without reading; the events are fetched by the next
    // pump().
    struct pollfd p = {user_display->fd, POLLIN, 0};
    // poll takes an int and treats a negative value as no limit, so long waits are capped and
    // USER_WAIT_FOREVER is tested first.
    int wait = ms == USER_WAIT_FOREVER ? -1 : static_cast<int>(ms > 0x7FFFFFFF ? 0x7FFFFFFF : ms);
    poll(&p, 1, wait);
}

// Finds the next message without waiting. Returns true with *out filled.
bool take(MSG* out, HWND hwnd, UINT first, UINT last, bool remove) {
    // The sources are tried in a fixed order: posted messages, quit, paint, timers. A later one is
    // reached only when the earlier ones have nothing that matches.
    for (uint32_t i = 0; i < ring_count; ++i) {
        const MSG& m = at(i);
        if ((hwnd == 0 || m.hwnd == hwnd) && matches(m.message, first, last)) {
            *out = m;
            // Must follow the copy to *out, because m refers into the ring and removal overwrites
            // that entry.
            if (remove) remove_at(i);
            return true;
        }
    }
    // The window filter is not applied, so a loop that reads messages for one window still learns
    // of the quit.
    if (quit_posted && matches(WM_QUIT, first, last)) {
        *out = MSG{0, WM_QUIT, static_cast<WPARAM>(quit_code), 0, GetTickCount(), POINT{0, 0}};
        if (remove) quit_posted = false;
        return true;
    }
    // The count saves walking the window tree when nothing is invalid. The remove flag has no part
    // here: WM_PAINT keeps coming until the region is validated.
    if (user_pending_paints > 0 && matches(WM_PAINT, first, last)) {
        HWND p = find_paint(user_first_top, hwnd);
        // No window may be found even with a count above 0, as the invalid ones can be hidden or
        // filtered out; timers then get their turn.
        if (p) {
            *out = MSG{p, WM_PAINT, 0, 0, GetTickCount(), POINT{0, 0}};
            GetCursorPos(&out->pt);
            return true;
        }
    }
    return take_timer(out, hwnd, first, last, remove);
}

}  // namespace

// ---- sending and posting ----------------------------------------------------------------

LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    // Recorded before the handle is looked up, so sends to unknown windows are recorded too.
    record_message(UEV_SEND, hwnd, msg, wp, lp);
    if (hwnd == HWND_BROADCAST) {
        int n = 0;
        HWND* list = top_list(&n);
        for (int i = 0; i < n; ++i) {
            // Looked up again for each window, since a handler earlier in the broadcast may have
            // destroyed it.
            user_window* w = user_win(list[i]);
            if (w) user_call_proc(w, msg, wp, lp);
        }
        std::free(list);
        // The last argument tells the hook how the message travels: FALSE for sent, TRUE for
        // posted.
        if (broadcast_hook) broadcast_hook(msg, wp, lp, FALSE);
        return 0;
    }
    user_window* w = user_entry(hwnd);
    if (!w) return 0;
    // A foreign window has no procedure to call here, so the message goes out through the hook
    // with the window's cookie; without a hook the result is 0.
    if (w->is_foreign) return foreign_send ? foreign_send(hwnd, w->cookie, msg, wp, lp) : 0;
    return user_call_proc(w, msg, wp, lp);
}

BOOL PostMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    record_message(UEV_POST, hwnd, msg, wp, lp);
    if (hwnd == HWND_BROADCAST) {
        int n = 0;
        HWND* list = top_list(&n);
        BOOL ok = list != nullptr;
        // A failure for one window does not stop the rest; FALSE means at least one copy was not
        // queued.
        for (int i = 0; i < n; ++i)
            if (user_win(list[i]) && !enqueue(list[i], msg, wp, lp)) ok = FALSE;
        std::free(list);
        if (broadcast_hook) broadcast_hook(msg, wp, lp, TRUE);
        return ok;
    }
    // A message for no window is queued as well, and the program's own loop has to pick it out:
    // DispatchMessage drops it unless it is a WM_TIMER with a procedure.
    if (hwnd == 0) return enqueue(0, msg, wp, lp);
    user_window* w = user_entry(hwnd);
    // A window being destroyed accepts no more posted messages.
    if (!w || w->destroying) return FALSE;
    if (w->is_foreign) return foreign_post ? foreign_post(hwnd, w->cookie, msg, wp, lp) : FALSE;
    return enqueue(hwnd, msg, wp, lp);
}

void PostQuitMessage(int code) {
    // Calling this again before the quit is read just replaces the code; still one WM_QUIT is
    // delivered.
    quit_posted = true;
    quit_code = code;
}

uint32_t user_queue_length(void) { return ring_count; }

void user_queue_forget(HWND hwnd) {
    for (uint32_t i = 0; i < ring_count;) {
        // The index stays put after a removal, because the next message has moved into this place.
        if (at(i).hwnd == hwnd) remove_at(i);
        else ++i;
    }
    for (user_timer& t : timers)
        if (t.live && t.hwnd == hwnd) t.live = false;
}

// Clears the queue, the quit flag and the timers; the hooks and the clock keep their settings.
void user_queue_reset(void) {
    std::free(ring);
    ring = nullptr;
    ring_cap = ring_head = ring_count = 0;
    quit_posted = false;
    quit_code = 0;
    for (user_timer& t : timers) t = user_timer{};
    next_task_timer = 0;
}

// ---- timers ----------------------------------------------------------------------------

UINT SetTimer(HWND hwnd, UINT id, UINT elapse, TIMERPROC proc) {
    if (hwnd != 0 && !user_win(hwnd)) return 0;
    // Without a window there is nobody to receive WM_TIMER, so a procedure is required.
    if (hwnd == 0 && !proc) return 0;
    user_timer* slot = nullptr;
    if (hwnd != 0) {
        // An existing timer of the same window and id is reused, which restarts its interval
        // instead of adding a second timer.
        for (user_timer& t : timers)
            if (t.live && t.hwnd == hwnd && t.id == id) slot = &t;
    } else {
        // A new id for the task, one no live task timer has (ids are 16-bit, never 0).
        for (int tries = 0; tries < 0xFFFF && id == 0; ++tries) {
            // Wraps from 0xFFFF to 1. If a live task timer holds the number, the loop below puts
            // id back to 0 and the next one is tried.
            next_task_timer = next_task_timer >= 0xFFFF ? 1 : next_task_timer + 1;
            id = next_task_timer;
            for (const user_timer& t : timers)
                if (t.live && t.hwnd == 0 && t.id == id) id = 0;
        }
    }
    for (user_timer& t : timers)
        if (!slot && !t.live) slot = &t;
    if (!slot) return 0;
    // An interval of 0 would leave the timer due again the moment it was taken.
    const DWORD ms = elapse ? elapse : 1;
    *slot = user_timer{true, hwnd, id, ms, GetTickCount() + ms, proc};
    return id;
}

BOOL KillTimer(HWND hwnd, UINT id) {
    for (user_timer& t : timers) {
        if (t.live && t.hwnd == hwnd && t.id == id) {
            // Clearing the flag is enough, since a timer puts no WM_TIMER in the queue.
            t.live = false;
            return TRUE;
        }
    }
    return FALSE;
}

// ---- getting messages ----------------------------------------------------------------------

BOOL PeekMessage(MSG* out, HWND hwnd, UINT first, UINT last, UINT flags) {
    // Filled locally so that the caller may pass a null out.
    MSG m;
    bool remove = (flags & PM_REMOVE) != 0;
    if (!take(&m, hwnd, first, last, remove)) {
        // The display and then the poll hook, with a wait of 0, may bring in new messages, so the
        // queue is searched again after each one that reports something.
        if (user_display && user_display->pump() > 0 && take(&m, hwnd, first, last, remove)) {
            if (out) *out = m;
            return TRUE;
        }
        if (poll_hook && poll_hook(0) > 0 && take(&m, hwnd, first, last, remove)) {
            if (out) *out = m;
            return TRUE;
        }
        // Runs only when every source came up empty. The queue is not searched again, so a message
        // the hook posts is found by the next call.
        if (idle_hook) idle_hook(idle_context);
        return FALSE;
    }
    if (out) *out = m;
    return TRUE;
}

BOOL GetMessage(MSG* out, HWND hwnd, UINT first, UINT last) {
    MSG m;
    for (;;) {
        if (take(&m, hwnd, first, last, true)) break;
        // Runs before each wait, and its messages are looked for at once, since it may have posted
        // something that makes waiting wrong.
        if (idle_hook) {
            idle_hook(idle_context);
            if (take(&m, hwnd, first, last, true)) break;
        }
        if (user_display && user_display->pump() > 0) continue;
        // Wait for other processes and the display no longer than until the
        // next timer (the poll hook also returns when the display's events
        // arrive).
        const uint32_t wait = until_timer(hwnd, first, last);
        // Any result from 0 up means the hook did the waiting, and the search starts over. A
        // negative one falls through to waiting on the display or sleeping.
        if (poll_hook && poll_hook(wait) >= 0) continue;
        if (user_display) {
            wait_display(wait);
            continue;
        }
        if (wait == USER_WAIT_FOREVER) {
            // Nothing can ever arrive: end the loop as a quit with code 0 would.
            m = MSG{0, WM_QUIT, 0, 0, GetTickCount(), POINT{0, 0}};
            break;
        }
        // Reached only without a display and with a timer pending, so the wait is finite.
        sleep_ms(wait);
    }
    if (out) *out = m;
    // The WM_QUIT message is still copied out, so the loop can read the exit code from wParam.
    return m.message != WM_QUIT;
}

LRESULT DispatchMessage(const MSG* msg) {
    // The timer's procedure travels in lParam and is called directly, which is how timers without
    // a window are served.
    if (msg && msg->message == WM_TIMER && msg->lParam) {
        reinterpret_cast<TIMERPROC>(msg->lParam)(msg->hwnd, WM_TIMER, msg->wParam, GetTickCount());
        return 0;
    }
    if (!msg || msg->hwnd == 0) return 0;
    // The window may have been destroyed between fetching the message and dispatching it.
    user_window* w = user_win(msg->hwnd);
    if (!w) return 0;
    return user_call_proc(w, msg->message, msg->wParam, msg->lParam);
}

BOOL TranslateMessage(const MSG* msg) {
    if (!msg || (msg->message != WM_KEYDOWN && msg->message != WM_SYSKEYDOWN)) return FALSE;
    // The display gets the first chance to produce the character; the simple table below applies
    // when it declines or there is none.
    if (user_display && user_display->translate(msg)) return TRUE;
    int vk = msg->wParam;
    bool shift = GetKeyState(VK_SHIFT) < 0;
    int ch = -1;
    // The key codes of letters are their capitals in ASCII, so 'A' (65) without Shift becomes 'a'
    // (97).
    if (vk >= 'A' && vk <= 'Z') ch = shift ? vk : vk - 'A' + 'a';
    else if (vk >= '0' && vk <= '9') ch = vk;
    else if (vk == VK_SPACE || vk == VK_RETURN || vk == VK_BACK || vk == VK_TAB || vk == VK_ESCAPE) ch = vk;
    if (ch < 0) return FALSE;
    // Ctrl with a letter gives control codes 1 to 26, whatever Shift says: Ctrl+C is 67 - 65 + 1 =
    // 3.
    if (GetKeyState(VK_CONTROL) < 0 && vk >= 'A' && vk <= 'Z') ch = vk - 'A' + 1;
    UINT char_msg = msg->message == WM_SYSKEYDOWN ? WM_SYSCHAR : WM_CHAR;
    // Posted, so the character arrives after the messages already waiting.
    return PostMessage(msg->hwnd, char_msg, static_cast<WPARAM>(ch), msg->lParam);
}

// ---- default procedure -----------------------------------------------------------------

LRESULT DefWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    user_window* w = user_win(hwnd);
    if (!w) return 0;
    switch (msg) {
    case WM_NCCREATE: {
        const CREATESTRUCT* cs = reinterpret_cast<const CREATESTRUCT*>(lp);
        // Calls itself directly to store the title, so the window's own procedure gets no
        // WM_SETTEXT during creation. A name that is an id is skipped, as it is no text to read.
        if (cs && cs->lpszName && !IS_INTRESOURCE(cs->lpszName)) DefWindowProc(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(cs->lpszName));
        return TRUE;
    }
    case WM_SETTEXT: {
        const char* text = reinterpret_cast<const char*>(lp);
        size_t len = text ? std::strlen(text) : 0;
        char* copy = static_cast<char*>(std::malloc(len + 1));
        // The old title is freed only after the copy succeeds, so a failure keeps it, and the new
        // text may even point into it.
        if (!copy) return FALSE;
        if (len) std::memcpy(copy, text, len);
        copy[len] = 0;
        std::free(w->text);
        w->text = copy;
        if (user_display && user_is_top(w)) user_display->titled(hwnd);
        return TRUE;
    }
    case WM_GETTEXT: {
        char* out = reinterpret_cast<char*>(lp);
        // Refusing a size of 0 also protects the "wp - 1" below from wrapping.
        if (!out || wp == 0) return 0;
        size_t len = w->text ? std::strlen(w->text) : 0;
        // wp counts the terminator: a buffer of 5 gets "wind" from "window", and 4 is returned.
        if (len > static_cast<size_t>(wp) - 1) len = static_cast<size_t>(wp) - 1;
        if (len) std::memcpy(out, w->text, len);
        out[len] = 0;
        return static_cast<LRESULT>(len);
    }
    case WM_GETTEXTLENGTH: return w->text ? static_cast<LRESULT>(std::strlen(w->text)) : 0;
    case WM_CLOSE: DestroyWindow(hwnd); return 0;
    case WM_SYSCOMMAND:
        // The low four bits are masked off before the comparison, so they do not affect the
        // command.
        if ((wp & 0xFFF0) == SC_CLOSE) {
            int state = w->sysmenu ? user_menu_item_state(w->sysmenu, SC_CLOSE) : 0;
            // With no system menu, or a state of 0 or less, closing is allowed. WM_CLOSE goes
            // through the window's own procedure, which can decline it.
            if (state <= 0 || !(state & (MF_GRAYED | MF_DISABLED))) SendMessage(hwnd, WM_CLOSE, 0, 0);
        }
        return 0;
    case WM_ERASEBKGND: {
        HBRUSH brush = w->cls ? w->cls->wc.hbrBackground : 0;
        if (!brush || !user_erase_hook) return 0;
        RECT client = user_client_rect(w);
        user_erase_hook(static_cast<HDC>(wp), hwnd, brush, &client);
        return 1;
    }
    case WM_PAINT:
        // The region has to be cleared one way or another, or take would make WM_PAINT for this
        // window again and again.
        if (paint_hook) paint_hook(hwnd);
        else ValidateRect(hwnd, nullptr);
        return 0;
    case WM_SETCURSOR: {
        // The parent is asked first and may pass the question up its own chain; TRUE from it keeps
        // this window from changing the cursor.
        if ((w->style & WS_CHILD) && w->parent && SendMessage(w->parent, WM_SETCURSOR, wp, lp)) return TRUE;
        if (LOWORD(lp) == HTCLIENT && w->cls && w->cls->wc.hCursor) {
            SetCursor(w->cls->wc.hCursor);
            return TRUE;
        }
        return FALSE;
    }
    default: return 0;
    }
}

// ---- invalid regions --------------------------------------------------------------------------

void user_set_update(user_window* w, bool has) {
    // Keeps has_update and user_pending_paints in step: without this test, setting the same state
    // twice would count the window twice, and take relies on that count.
    if (w->has_update == has) return;
    w->has_update = has;
    user_pending_paints += has ? 1 : -1;
    if (!has) {
        w->update = RECT{0, 0, 0, 0};
        w->erase = false;
    }
}

BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase) {
    user_window* w = user_win(hwnd);
    if (!w || w->destroying) return FALSE;
    RECT client = user_client_rect(w);
    RECT r;
    // An area outside the client rectangle is no error, but leaves nothing to paint.
    if (!user_intersect(&r, rect ? *rect : client, client)) return TRUE;
    if (user_recording(UEV_INVALIDATE)) user_record_simple(UEV_INVALIDATE, hwnd, r.left, r.top, r.right, r.bottom);
    if (!w->has_update) {
        user_set_update(w, true);
        // Set after user_set_update, which handles the flag and the count but not the new
        // rectangle.
        w->update = r;
    } else {
        user_union(&w->update, r);
    }
    // Once asked for, erasing stays requested until the region is cleared, even if later calls
    // pass FALSE.
    if (erase) w->erase = true;
    return TRUE;
}

BOOL ValidateRect(HWND hwnd, const RECT* rect) {
    user_window* w = user_win(hwnd);
    if (!w) return FALSE;
    if (!w->has_update) return TRUE;
    if (!rect) {
        user_set_update(w, false);
        return TRUE;
    }
    // One rectangle cannot hold a hole: validation removes only what leaves
    // a rectangle behind (a band across one whole side), or everything.
    RECT u = w->update;
    RECT v;
    if (!user_intersect(&v, u, *rect)) return TRUE;
    // With 0,0,100,100 invalid, validating the top 40 rows leaves 0,40,100,100. Validating just a
    // corner, or a band through the middle, leaves the whole rectangle invalid.
    if (v.left == u.left && v.right == u.right) {
        if (v.top == u.top) u.top = v.bottom;
        else if (v.bottom == u.bottom) u.bottom = v.top;
    } else if (v.top == u.top && v.bottom == u.bottom) {
        if (v.left == u.left) u.left = v.right;
        else if (v.right == u.right) u.right = v.left;
    }
    // When everything was covered, top has moved down to bottom and the rectangle is empty.
    if (user_rect_empty(u)) user_set_update(w, false);
    else w->update = u;
    return TRUE;
}

BOOL GetUpdateRect(HWND hwnd, RECT* out, BOOL) {
    user_window* w = user_win(hwnd);
    if (!w || !w->has_update) {
        if (out) *out = RECT{0, 0, 0, 0};
        return FALSE;
    }
    // Looks without clearing; user_take_update is the call that also validates.
    if (out) *out = w->update;
    return TRUE;
}

void UpdateWindow(HWND hwnd) {
    user_window* w = user_win(hwnd);
    if (!w || !w->has_update || !IsWindowVisible(hwnd)) return;
    // Sent straight to the window, ahead of messages still waiting in the queue.
    SendMessage(hwnd, WM_PAINT, 0, 0);
}

BOOL user_take_update(HWND hwnd, RECT* rect, BOOL* erase) {
    user_window* w = user_win(hwnd);
    if (!w || !w->has_update) {
        if (rect) *rect = RECT{0, 0, 0, 0};
        if (erase) *erase = FALSE;
        return FALSE;
    }
    if (rect) *rect = w->update;
    if (erase) *erase = w->erase;
    // Must come after both values are read, because it clears the rectangle and the erase flag.
    user_set_update(w, false);
    return TRUE;
}

void user_set_erase_hook(void (*hook)(HDC, HWND, HBRUSH, const RECT*)) { user_erase_hook = hook; }
void user_set_paint_hook(void (*hook)(HWND)) { paint_hook = hook; }

// ---- hooks ---------------------------------------------------------------------------------

void user_set_foreign_hooks(user_foreign_send_hook send, user_foreign_post_hook post) {
    foreign_send = send;
    foreign_post = post;
}

void user_set_broadcast_hook(user_broadcast_hook hook) { broadcast_hook = hook; }
void user_set_poll_hook(user_poll_hook hook) { poll_hook = hook; }

void user_set_idle_hook(void (*hook)(void*), void* context) {
    idle_hook = hook;
    idle_context = context;
}

// ---- tick count ----------------------------------------------------------------------------

DWORD GetTickCount(void) {
    if (clock_fixed) return fixed_ms;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The first call on the real clock sets the zero point, so counting starts near 0 and not at
    // the system's uptime.
    if (!clock_started) {
        clock_start = now;
        clock_started = true;
    }
    // The nanosecond part may be negative and still adds up: from 1.9 s to 3.1 s gives 2000 - 800
    // = 1200 ms.
    int64_t ms = (now.tv_sec - clock_start.tv_sec) * 1000 + (now.tv_nsec - clock_start.tv_nsec) / 1000000;
    return static_cast<DWORD>(ms);
}

void user_set_clock(DWORD ms) {
    clock_fixed = true;
    fixed_ms = ms;
}

void user_advance_clock(DWORD ms) {
    // Freezes the clock at its present value first, so advancing adds exactly ms; time then stands
    // still until the next call.
    if (!clock_fixed) user_set_clock(GetTickCount());
    fixed_ms += ms;
}

// The starting point is kept, so the tick count goes back to the real time elapsed, and any
// advance made while fixed is dropped.
void user_use_real_clock(void) { clock_fixed = false; }

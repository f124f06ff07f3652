// user_impl.h: the window table and queue state shared by the source files
// of the window service. Only platform/user includes this.
//
// A window record lives in windows[handle] from creation until the end of
// DestroyWindow; a procedure still running for it keeps the record (not the
// handle) alive until it returns, so a window that destroys itself from its
// own procedure is safe.
#pragma once
#include "platform/user/user.h"

struct user_class {
    char name[64];
    ATOM atom;
    WNDCLASS wc;        // lpszClassName points at name; lpszMenuName is not kept
    uint8_t* extra;     // class extra bytes
    int windows;        // live windows of the class
    user_class* next;
};

struct user_window {
    HWND handle;
    bool is_foreign;
    uint64_t cookie;          // foreign windows only
    bool destroying;          // DestroyWindow has begun
    bool dead;                // out of the table; freed when busy drops to 0
    int busy;                 // procedure calls in progress
    user_class* cls;          // null for foreign windows
    WINPROC proc;
    DLGPROC dlgproc;          // dialogs only
    DWORD style, ex_style;
    HWND parent;              // children: the parent; others: the owner (or 0)
    HWND first_child, last_child, next, prev;  // creation order
    int16_t x, y, width, height;  // relative to the parent's client area (screen for top-level)
    uint16_t id;
    HINSTANCE instance;
    char* text;
    uint8_t* extra;
    int extra_size;
    void** ptrs;              // pointer slot per extra offset, allocated on first use
    RECT update;
    bool has_update;
    bool erase;
    int16_t scroll_min[2], scroll_max[2], scroll_pos[2];
    void* surface;
    void (*surface_free)(void*);
    HMENU sysmenu;
};

extern user_window* user_windows[65536];
extern const user_display_hooks* user_display;  // null: headless

// The client area's width: the window's, less the vertical scroll bar.
inline int16_t user_client_width(const user_window* w) {
    if (!(w->style & WS_VSCROLL)) return w->width;
    return w->width > USER_SCROLL_BAR_SIZE ? static_cast<int16_t>(w->width - USER_SCROLL_BAR_SIZE) : int16_t(0);
}
inline RECT user_client_rect(const user_window* w) { return RECT{0, 0, user_client_width(w), w->height}; }
inline bool user_is_top(const user_window* w) { return !(w->style & WS_CHILD); }
extern HWND user_first_top, user_last_top;  // local top-level windows in creation order
extern int user_pending_paints;             // windows with has_update set

// The live local window for a handle, or null (foreign windows excluded).
user_window* user_win(HWND hwnd);
// Any table entry, foreign ones included (not dead ones).
user_window* user_entry(HWND hwnd);
// Calls the window procedure with the record kept alive.
LRESULT user_call_proc(user_window* w, UINT msg, WPARAM wp, LPARAM lp);
// Screen position of a window's client origin.
void user_client_origin(const user_window* w, int* x, int* y);
void user_set_update(user_window* w, bool has);
// Clipped intersection; false when empty.
bool user_intersect(RECT* out, const RECT& a, const RECT& b);
void user_union(RECT* acc, const RECT& r);
inline bool user_rect_empty(const RECT& r) { return r.left >= r.right || r.top >= r.bottom; }

// Called by DestroyWindow for every window that goes: drops focus, capture,
// caret (input.cpp) and the clipboard's owner (clipboard.cpp).
void user_input_forget(HWND hwnd);
void user_clipboard_forget(HWND hwnd);
void user_queue_forget(HWND hwnd);
void user_menu_free(HMENU menu);
void user_input_reset(void);
void user_queue_reset(void);
void user_dialog_reset(void);
void user_cursor_reset(void);
void user_menu_reset(void);
// The erase hook installed by the drawing service (message.cpp).
extern void (*user_erase_hook)(HDC, HWND, HBRUSH, const RECT*);
// Registers the built-in control classes ("STATIC", "BUTTON") once.
void user_dialog_classes(void);
// The scroll bar's tracking for user_mouse_event (input.cpp): TRUE when the
// event belongs to a bar (a press on one, or anything while one is held).
BOOL user_scroll_bar_mouse(UINT msg, HWND target, int screen_x, int screen_y);
void user_scroll_bar_forget(HWND hwnd);

void user_scroll_bar_reset(void);
// Records an event of `kind` for a window with up to four numbers.
void user_record_simple(uint16_t kind, HWND hwnd, int32_t a, int32_t b, int32_t c, int32_t d);

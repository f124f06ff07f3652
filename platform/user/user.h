// user.h: stand-in for the USER services, headless: window classes and
// windows, messages and the message queue, painting regions, focus and
// capture, enabling, the caret, scroll bars, cursors, the clipboard, the
// system menu, dialogs, the tick count, and an ordered event log that tests
// read. Pixels belong to the drawing service (platform/gdi), which stands on
// this one; GetDC, BeginPaint and ScrollWindow are declared there.
//
// One window table per process. Window handles are 16-bit values, never 0,
// never HWND_BROADCAST (0xFFFF), issued round-robin so that a destroyed
// window's handle is not reused at once and a stale handle is recognised.
// SendMessage calls the window procedure at once (re-entrant); PostMessage
// queues on the one queue of the process. Everything here is single-threaded.
//
// Screen geometry: the screen is USER_SCREEN_WIDTH x USER_SCREEN_HEIGHT. A
// window has no frame or caption of its own here: its client area is the
// whole window, less the vertical scroll bar of a window with WS_VSCROLL
// (a strip USER_SCROLL_BAR_SIZE pixels wide along its right edge, drawn by
// the drawing service). Top-level windows are placed in screen coordinates,
// children relative to their parent's client area.
//
// Headless is the default. A display backend (platform/gdi/x11, the X
// display) can be opened at start: it shows every visible top-level window
// as a window of the display and turns the display's input into messages,
// through the display hooks at the end of this header.
//
// Hooks for the DDE transport between processes (platform/user/dde.*):
//   - HWND_BROADCAST: SendMessage/PostMessage to it reach every local
//     top-level window, then the broadcast hook (user_set_broadcast_hook).
//   - Foreign windows (user_create_foreign_window): a local handle that
//     stands for a window of another process, identified by a 64-bit cookie
//     the transport chooses. SendMessage/PostMessage to such a handle call
//     the foreign send/post hooks instead of a window procedure.
//   - The poll hook (user_set_poll_hook): GetMessage and PeekMessage call it
//     so that messages arriving from other processes are delivered.
//   - EnumWindows enumerates the local top-level windows; the top-level hook
//     tells the transport when one is created or destroyed.
// The transport registers these; without it everything stays local.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/kernel/kernel.h"

typedef uint16_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
typedef uint16_t ATOM;
typedef uint16_t HMENU;
typedef uint16_t HCURSOR;
typedef uint16_t HICON;
typedef uint16_t HBRUSH;
typedef uint16_t HDC;
typedef uint16_t HTASK;
typedef uint32_t COLORREF;  // 0x00BBGGRR
typedef const char* LPCSTR;

// A window procedure. (The pointer type is WINPROC rather than the original
// name because the launcher exports its own window procedure by that name.)
typedef LRESULT (*WINPROC)(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
typedef BOOL (*WNDENUMPROC)(HWND hwnd, LPARAM lp);
// A dialog procedure: TRUE when it handled the message.
typedef BOOL (*DLGPROC)(HWND dlg, UINT msg, WPARAM wp, LPARAM lp);

inline WORD LOWORD(LPARAM v) { return static_cast<WORD>(static_cast<uint32_t>(v) & 0xFFFF); }
inline WORD HIWORD(LPARAM v) { return static_cast<WORD>((static_cast<uint32_t>(v) >> 16) & 0xFFFF); }
// Two 16-bit words in one 32-bit value, kept non-negative in an LPARAM (the
// high word's sign is read back with an explicit (int16_t) cast).
inline LPARAM MAKELPARAM(WORD lo, WORD hi) { return static_cast<LPARAM>(static_cast<uint32_t>(lo) | static_cast<uint32_t>(hi) << 16); }
inline LPARAM MAKELONG(WORD lo, WORD hi) { return MAKELPARAM(lo, hi); }

// Resource names: a small integer stands in for a name.
inline LPCSTR MAKEINTRESOURCE(uint16_t id) { return reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(id)); }
inline bool IS_INTRESOURCE(LPCSTR p) { return (reinterpret_cast<uintptr_t>(p) >> 16) == 0; }

struct RECT { int16_t left, top, right, bottom; };
struct POINT { int16_t x, y; };

enum : HWND { HWND_BROADCAST = 0xFFFF };
enum : int { USER_SCREEN_WIDTH = 1024, USER_SCREEN_HEIGHT = 768 };

// ---- messages ----------------------------------------------------------------
enum : UINT {
    WM_NULL = 0x0000, WM_CREATE = 0x0001, WM_DESTROY = 0x0002, WM_MOVE = 0x0003, WM_SIZE = 0x0005,
    WM_ACTIVATE = 0x0006, WM_SETFOCUS = 0x0007, WM_KILLFOCUS = 0x0008, WM_ENABLE = 0x000A,
    WM_SETREDRAW = 0x000B, WM_SETTEXT = 0x000C, WM_GETTEXT = 0x000D, WM_GETTEXTLENGTH = 0x000E,
    WM_PAINT = 0x000F, WM_CLOSE = 0x0010, WM_QUIT = 0x0012, WM_ERASEBKGND = 0x0014,
    WM_SHOWWINDOW = 0x0018, WM_SETCURSOR = 0x0020, WM_NCCREATE = 0x0081, WM_NCDESTROY = 0x0082,
    WM_KEYDOWN = 0x0100, WM_KEYUP = 0x0101, WM_CHAR = 0x0102, WM_SYSKEYDOWN = 0x0104,
    WM_SYSKEYUP = 0x0105, WM_SYSCHAR = 0x0106, WM_INITDIALOG = 0x0110, WM_COMMAND = 0x0111,
    WM_SYSCOMMAND = 0x0112, WM_TIMER = 0x0113, WM_HSCROLL = 0x0114, WM_VSCROLL = 0x0115,
    WM_MOUSEMOVE = 0x0200, WM_LBUTTONDOWN = 0x0201, WM_LBUTTONUP = 0x0202, WM_LBUTTONDBLCLK = 0x0203,
    WM_RBUTTONDOWN = 0x0204, WM_RBUTTONUP = 0x0205, WM_RBUTTONDBLCLK = 0x0206,
    WM_USER = 0x0400,
};
enum : WPARAM { SIZE_RESTORED = 0, SIZE_MINIMIZED = 1, SIZE_MAXIMIZED = 2 };
enum : UINT { HTCLIENT = 1 };                       // WM_SETCURSOR hit test (low word of lParam)
enum : WPARAM { MK_LBUTTON = 0x0001, MK_RBUTTON = 0x0002, MK_SHIFT = 0x0004, MK_CONTROL = 0x0008 };
// WM_VSCROLL / WM_HSCROLL codes; scroll bars.
enum : WPARAM {
    SB_LINEUP = 0, SB_LINEDOWN = 1, SB_PAGEUP = 2, SB_PAGEDOWN = 3, SB_THUMBPOSITION = 4,
    SB_THUMBTRACK = 5, SB_TOP = 6, SB_BOTTOM = 7, SB_ENDSCROLL = 8,
};
enum : int { SB_HORZ = 0, SB_VERT = 1, SB_CTL = 2 };
// Virtual keys.
enum : int {
    VK_LBUTTON = 0x01, VK_RBUTTON = 0x02, VK_BACK = 0x08, VK_TAB = 0x09, VK_RETURN = 0x0D,
    VK_SHIFT = 0x10, VK_CONTROL = 0x11, VK_MENU = 0x12, VK_ESCAPE = 0x1B, VK_SPACE = 0x20,
    VK_PRIOR = 0x21, VK_NEXT = 0x22, VK_END = 0x23, VK_HOME = 0x24, VK_LEFT = 0x25, VK_UP = 0x26,
    VK_RIGHT = 0x27, VK_DOWN = 0x28, VK_INSERT = 0x2D, VK_DELETE = 0x2E,
};

// ---- classes and windows -----------------------------------------------------------
enum : UINT {
    CS_VREDRAW = 0x0001, CS_HREDRAW = 0x0002, CS_DBLCLKS = 0x0008, CS_GLOBALCLASS = 0x4000,
};
enum : DWORD {
    WS_OVERLAPPED = 0x00000000, WS_POPUP = 0x80000000, WS_CHILD = 0x40000000,
    WS_MINIMIZE = 0x20000000, WS_VISIBLE = 0x10000000, WS_DISABLED = 0x08000000,
    WS_CLIPSIBLINGS = 0x04000000, WS_CLIPCHILDREN = 0x02000000, WS_MAXIMIZE = 0x01000000,
    WS_CAPTION = 0x00C00000, WS_BORDER = 0x00800000, WS_DLGFRAME = 0x00400000,
    WS_VSCROLL = 0x00200000, WS_HSCROLL = 0x00100000, WS_SYSMENU = 0x00080000,
    WS_THICKFRAME = 0x00040000, WS_GROUP = 0x00020000, WS_TABSTOP = 0x00010000,
    WS_MINIMIZEBOX = 0x00020000, WS_MAXIMIZEBOX = 0x00010000,
    WS_OVERLAPPEDWINDOW = 0x00CF0000,
    // Styles of dialogs and their items, in the low word (one enumeration
    // with the window styles, so they combine without casts).
    DS_MODALFRAME = 0x00000080,
    SS_CENTER = 0x00000001,
    SS_RIGHT = 0x00000002,
    SS_NOPREFIX = 0x00000080,
    BS_PUSHBUTTON = 0x00000000,
    BS_DEFPUSHBUTTON = 0x00000001,
};
// Position meaning "choose for me" in CreateWindow (x and width).
enum : int { CW_USEDEFAULT = -32768 };
enum : int { USER_DEFAULT_X = 40, USER_DEFAULT_Y = 30, USER_DEFAULT_WIDTH = 640, USER_DEFAULT_HEIGHT = 480 };

// The background brush of a class: a brush of the drawing service, or a
// system colour index + 1 (COLOR_WINDOW + 1), or 0 for none.
struct WNDCLASS {
    UINT style;
    WINPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;   // window extra bytes, as the class declares them (see GetWindowPtr)
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCSTR lpszMenuName;
    LPCSTR lpszClassName;
};

// lParam of WM_NCCREATE and WM_CREATE.
struct CREATESTRUCT {
    void* lpCreateParams;
    HINSTANCE hInstance;
    HMENU hMenu;       // control ID of a child
    HWND hwndParent;
    int16_t cy, cx, y, x;
    DWORD style;
    LPCSTR lpszName;
    LPCSTR lpszClass;
    DWORD dwExStyle;
};

// Registers a class (names compare without case). Returns its atom (never 0),
// or 0 when the name is taken, the procedure is missing or the extra byte
// counts are negative or over 1024.
ATOM RegisterClass(const WNDCLASS* wc);
// Removes a class. FALSE when unknown or while windows of it exist.
BOOL UnregisterClass(LPCSTR name, HINSTANCE instance);
// Class information; FALSE when unknown.
BOOL GetClassInfo(HINSTANCE instance, LPCSTR name, WNDCLASS* out);

// Creates a window: WM_NCCREATE (0 refuses), WM_CREATE (-1 refuses; the
// window then gets WM_DESTROY and WM_NCDESTROY), then WM_SIZE and WM_MOVE;
// a WS_VISIBLE window is shown and invalidated. A WS_CHILD window needs a
// parent, and `menu` is its control ID. Returns the window, or 0.
HWND CreateWindowEx(DWORD ex_style, LPCSTR class_name, LPCSTR title, DWORD style, int x, int y, int width,
                    int height, HWND parent, HMENU menu, HINSTANCE instance, void* param);
HWND CreateWindow(LPCSTR class_name, LPCSTR title, DWORD style, int x, int y, int width, int height, HWND parent,
                  HMENU menu, HINSTANCE instance, void* param);
// Destroys children first (each gets WM_DESTROY before its children, then
// WM_NCDESTROY after them), gives up focus (WM_KILLFOCUS), capture and the
// caret held by the windows destroyed, and destroys windows owned by it.
// Messages sent to a window while it is being destroyed still reach it.
// FALSE for a handle that is not a local window.
BOOL DestroyWindow(HWND hwnd);
// TRUE for a live local window or a foreign window.
BOOL IsWindow(HWND hwnd);
// The parent of a child, the owner of a top-level window, or 0.
HWND GetParent(HWND hwnd);
// Child with that control ID, or 0.
HWND GetDlgItem(HWND parent, int id);
int GetDlgCtrlID(HWND hwnd);
enum : UINT { GW_HWNDFIRST = 0, GW_HWNDLAST = 1, GW_HWNDNEXT = 2, GW_HWNDPREV = 3, GW_OWNER = 4, GW_CHILD = 5 };
// Siblings in creation order (later ones lie on top), first child, owner.
HWND GetWindow(HWND hwnd, UINT relation);
// Local top-level windows in creation order; stops when `proc` returns FALSE.
BOOL EnumWindows(WNDENUMPROC proc, LPARAM lp);
// Local top-level windows of a task (there is one task per process).
BOOL EnumTaskWindows(HTASK task, WNDENUMPROC proc, LPARAM lp);
HTASK GetCurrentTask(void);
// Children in creation order, depth first.
BOOL EnumChildWindows(HWND parent, WNDENUMPROC proc, LPARAM lp);

// Window extra bytes. Offsets are byte offsets into the extra bytes the class
// declared (0 .. cbWndExtra - 2 for a word, - 4 for a long), little-endian,
// or the negative indexes below. Out of range: 0 and nothing stored.
// Set* return the previous value.
enum : int { GWL_STYLE = -16, GWW_ID = -12, GWW_HWNDPARENT = -8, GWW_HINSTANCE = -6, GWL_EXSTYLE = -20 };
WORD GetWindowWord(HWND hwnd, int offset);
WORD SetWindowWord(HWND hwnd, int offset, WORD value);
int32_t GetWindowLong(HWND hwnd, int offset);
int32_t SetWindowLong(HWND hwnd, int offset, int32_t value);
// Pointer slots. A long at `offset` that held a far pointer holds a native
// pointer here, kept beside the extra bytes so that no other offset moves:
// SetWindowPtr stores `p` for the four bytes at `offset` and writes them as
// 0 for a null pointer and 1 otherwise, so GetWindowLong still tells "none"
// (0) from "some". Any later write that touches those bytes through
// SetWindowWord/SetWindowLong drops the pointer. GetWindowPtr returns the
// stored pointer, or null (also for a bad offset). SetWindowPtr returns the
// previous pointer.
void* GetWindowPtr(HWND hwnd, int offset);
void* SetWindowPtr(HWND hwnd, int offset, void* p);
// Class extra bytes and class values.
enum : int { GCW_HBRBACKGROUND = -10, GCW_HCURSOR = -12, GCW_STYLE = -26 };
WORD GetClassWord(HWND hwnd, int offset);
WORD SetClassWord(HWND hwnd, int offset, WORD value);

// Enabling. EnableWindow returns TRUE when the window was disabled before;
// a change sends WM_ENABLE; a window that loses its enabling also loses the
// focus (focus 0, WM_KILLFOCUS).
BOOL EnableWindow(HWND hwnd, BOOL enable);
BOOL IsWindowEnabled(HWND hwnd);
enum : int {
    SW_HIDE = 0, SW_SHOWNORMAL = 1, SW_NORMAL = 1, SW_SHOWMINIMIZED = 2, SW_SHOWMAXIMIZED = 3,
    SW_SHOWNOACTIVATE = 4, SW_SHOW = 5, SW_MINIMIZE = 6, SW_SHOWMINNOACTIVE = 7, SW_SHOWNA = 8,
    SW_RESTORE = 9,
};
// Shows or hides (minimise and maximise show the window at its size).
// Showing invalidates the window. Returns TRUE when it was visible before.
BOOL ShowWindow(HWND hwnd, int command);
// TRUE when the window and all its ancestors are visible.
BOOL IsWindowVisible(HWND hwnd);
enum : UINT {
    SWP_NOSIZE = 0x0001, SWP_NOMOVE = 0x0002, SWP_NOZORDER = 0x0004, SWP_NOREDRAW = 0x0008,
    SWP_NOACTIVATE = 0x0010, SWP_SHOWWINDOW = 0x0040, SWP_HIDEWINDOW = 0x0080,
};
// Moves and/or sizes: WM_MOVE when moved, WM_SIZE (the client size) when sized; a size change
// invalidates the whole window unless SWP_NOREDRAW. `after` is ignored
// (stacking is creation order).
BOOL SetWindowPos(HWND hwnd, HWND after, int x, int y, int width, int height, UINT flags);
BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL repaint);
// Client rectangle: (0, 0, width, height), the width less
// USER_SCROLL_BAR_SIZE for a window with WS_VSCROLL (never below 0).
void GetClientRect(HWND hwnd, RECT* out);
// Window rectangle in screen coordinates.
void GetWindowRect(HWND hwnd, RECT* out);
void ClientToScreen(HWND hwnd, POINT* p);
void ScreenToClient(HWND hwnd, POINT* p);
// Deepest visible local window that contains the screen point, or 0.
HWND WindowFromPoint(POINT p);
// The same within the visible top-level window `top` only (for a display,
// whose windows may overlap in another order): `top` or one of its
// descendants, 0 when the point lies outside it.
HWND user_window_from_point_in(HWND top, POINT p);

// Window text, through WM_SETTEXT / WM_GETTEXT / WM_GETTEXTLENGTH (so a
// window procedure can serve its own). DefWindowProc keeps the title.
BOOL SetWindowText(HWND hwnd, LPCSTR text);
int GetWindowText(HWND hwnd, char* buffer, int size);
int GetWindowTextLength(HWND hwnd);

// ---- messages and the queue ------------------------------------------------------
struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;   // GetTickCount when posted
    POINT pt;     // cursor position when posted
};
// Calls the window procedure at once and returns its result; 0 for a handle
// that is not a window. HWND_BROADCAST: every local top-level window in
// creation order, then the broadcast hook; the result is 0. A foreign
// window: the foreign send hook's result.
LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
// Queues (hwnd 0 posts a message for the task itself). HWND_BROADCAST posts
// to every local top-level window, then calls the broadcast hook; a foreign
// window goes to the foreign post hook. FALSE for a bad handle or a full
// queue (USER_QUEUE_LIMIT messages).
BOOL PostMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
enum : uint32_t { USER_QUEUE_LIMIT = 65536 };
// The next message for `hwnd` (0 = any) with a number in [first, last]
// (both 0 = any), in this order: posted messages, the quit message,
// WM_PAINT for a visible window with an invalid region (parents before
// children), WM_TIMER for a due timer. With nothing there: the idle hook
// runs, the display (if one is open) puts what changed on the screen and
// turns its events into messages, then the poll hook waits for messages
// from other processes and for the display's events (until the next timer
// is due, when there is one). Returns FALSE for WM_QUIT. When nothing can
// ever arrive (no display, no poll hook or it reports the transport closed,
// and no timer is set) it returns FALSE too, as if a quit with code 0 had
// been posted.
BOOL GetMessage(MSG* out, HWND hwnd, UINT first, UINT last);
enum : UINT { PM_NOREMOVE = 0x0000, PM_REMOVE = 0x0001, PM_NOYIELD = 0x0002 };
// As GetMessage but never waits: the display is pumped and the poll hook is called with timeout 0;
// when nothing is found the idle hook runs and the result is FALSE. WM_PAINT
// is never removed (it comes while the region is invalid).
BOOL PeekMessage(MSG* out, HWND hwnd, UINT first, UINT last, UINT flags);
// WM_KEYDOWN of a character key posts the WM_CHAR it makes (letters with the
// shift state, digits, blank, Return 13, Backspace 8, Tab 9, Escape 27).
// A key that came from a display is translated by the display instead: the
// character it typed, as a byte of the keyboard's code page
// (user_set_keyboard_code_page); a character the code page lacks posts
// nothing and beeps.
BOOL TranslateMessage(const MSG* msg);
// Calls the window procedure of msg->hwnd; 0 for hwnd 0 or a dead window.
LRESULT DispatchMessage(const MSG* msg);
void PostQuitMessage(int code);
// Default handling: WM_NCCREATE stores the title, WM_SETTEXT / WM_GETTEXT /
// WM_GETTEXTLENGTH serve it, WM_CLOSE destroys the window, WM_ERASEBKGND
// fills the paint area with the class brush (through the drawing service)
// and returns 1, WM_PAINT begins and ends painting (or only validates
// without the drawing service), WM_SETCURSOR asks the parent first,
// then sets the class cursor for the client area. Others: 0.
LRESULT DefWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
// The queue's message count, for tests.
uint32_t user_queue_length(void);

// ---- timers ---------------------------------------------------------------------
// A timer comes due every `elapse` milliseconds (0 counts as 1) of the tick
// count. It posts nothing: when no posted message, quit message or WM_PAINT
// matches, GetMessage and PeekMessage make WM_TIMER (wParam the timer's id,
// lParam its procedure or 0) for a due timer whose window the filter
// accepts, and the timer comes due again `elapse` after it was taken.
// GetMessage waits for other processes no longer than until the next timer
// is due, so a loop with a timer never waits without a bound. With a fixed
// clock (user_set_clock) a timer comes due only as the clock is advanced.
// DispatchMessage calls the procedure of a WM_TIMER that carries one, in
// place of the window procedure. A window's timers go with the window.
typedef void (*TIMERPROC)(HWND hwnd, UINT msg, UINT id, DWORD time);
enum : uint32_t { USER_TIMER_LIMIT = 32 };
// Sets, or starts again (same window and id), a timer of window `hwnd`, or
// one of the task (hwnd 0, with a procedure; the id is chosen). Returns the
// id; 0 when `hwnd` is not a local window, for hwnd 0 without a procedure,
// or when USER_TIMER_LIMIT timers are set.
UINT SetTimer(HWND hwnd, UINT id, UINT elapse, TIMERPROC proc);
// FALSE when that window has no timer of that id.
BOOL KillTimer(HWND hwnd, UINT id);

// ---- painting regions -----------------------------------------------------------
// A window's invalid region is kept as one rectangle (the union of what was
// invalidated), in client coordinates, clipped to the client area. Every
// window has a raster of its own (platform/gdi), so invalidating a parent
// leaves its children's regions alone. `rect` null means the whole client
// area.
BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase);
BOOL ValidateRect(HWND hwnd, const RECT* rect);
// FALSE when nothing is invalid; else the rectangle (if out is not null).
BOOL GetUpdateRect(HWND hwnd, RECT* out, BOOL erase);
// Sends WM_PAINT at once when the window has an invalid region.
void UpdateWindow(HWND hwnd);
// For the drawing service's BeginPaint: takes the window's invalid region
// (validating it) into *rect and its erase flag into *erase. FALSE when the
// region was empty (then *rect is empty).
BOOL user_take_update(HWND hwnd, RECT* rect, BOOL* erase);
// For the drawing service: a surface attached to the window, freed with
// `free_fn` when the window is destroyed (or replaced).
void user_set_window_surface(HWND hwnd, void* surface, void (*free_fn)(void*));
void* user_window_surface(HWND hwnd);
// For the drawing service, which installs both when the program links it:
// how DefWindowProc fills the background on WM_ERASEBKGND (device context,
// window, class brush, area), and how it answers WM_PAINT (begin and end
// painting, which erases). Without them WM_ERASEBKGND does nothing and
// WM_PAINT only validates. user_reset keeps them.
void user_set_erase_hook(void (*hook)(HDC hdc, HWND hwnd, HBRUSH brush, const RECT* area));
void user_set_paint_hook(void (*hook)(HWND hwnd));
// For the drawing service, which installs it when the program links it: how
// the built-in "STATIC" and "BUTTON" classes answer WM_PAINT (their text, a
// push button's frame and face). Without it they paint as DefWindowProc
// does. user_reset keeps it.
enum : int { USER_CONTROL_STATIC = 1, USER_CONTROL_BUTTON = 2 };
void user_set_control_paint_hook(void (*hook)(HWND hwnd, int kind));

// ---- scroll bars ---------------------------------------------------------------------
// State for SB_VERT and SB_HORZ; a window with WS_VSCROLL also shows its
// vertical bar (see the geometry above): arrows at both ends, a square thumb
// placed by position within the range between them. The mouse works it
// (user_mouse_event, and so the display's input): a press on an arrow sends
// WM_VSCROLL SB_LINEUP / SB_LINEDOWN, on the track above or below the thumb
// SB_PAGEUP / SB_PAGEDOWN, each repeated every USER_SCROLL_REPEAT_MS after
// the first USER_SCROLL_DELAY_MS while the button is held there; dragging
// the thumb sends SB_THUMBTRACK with the position under the cursor (low word
// of lParam), its release SB_THUMBPOSITION; every release SB_ENDSCROLL. The
// window gets no client mouse message for what happens on its bar.
// SetScrollPos clamps to the range and returns the previous position.
int SetScrollPos(HWND hwnd, int bar, int pos, BOOL redraw);
int GetScrollPos(HWND hwnd, int bar);
void SetScrollRange(HWND hwnd, int bar, int min, int max, BOOL redraw);
void GetScrollRange(HWND hwnd, int bar, int* min, int* max);
enum : int { USER_SCROLL_BAR_SIZE = 17, USER_SCROLL_DELAY_MS = 400, USER_SCROLL_REPEAT_MS = 50 };
enum : int { USER_SB_NONE = 0, USER_SB_UP = 1, USER_SB_PAGE_UP = 2, USER_SB_THUMB = 3, USER_SB_PAGE_DOWN = 4, USER_SB_DOWN = 5 };
// Where a window's vertical bar and its parts lie, in window coordinates
// (the client area's origin is the window's), and the part the mouse holds
// down (USER_SB_*). FALSE for a window without WS_VSCROLL.
struct user_scroll_bar_layout {
    RECT bar, up, down, thumb;
    int pressed;
};
BOOL user_scroll_bar_layout_of(HWND hwnd, user_scroll_bar_layout* out);

// ---- focus, capture, input state -------------------------------------------------
// Sends WM_KILLFOCUS (wParam = the new window) to the old focus, then
// WM_SETFOCUS (wParam = the old window) to the new one, both synchronous.
// Returns the old focus. 0 removes the focus. A bad handle changes nothing
// and returns 0.
HWND SetFocus(HWND hwnd);
HWND GetFocus(void);
// Mouse events (user_mouse_event) go to the capture window while it holds
// the capture, in its client coordinates (negative outside it).
HWND SetCapture(HWND hwnd);
void ReleaseCapture(void);
HWND GetCapture(void);
void GetCursorPos(POINT* out);        // screen coordinates
void SetCursorPos(int x, int y);
// Key state: bit 15 set (negative) while the key is down, bit 0 toggles on
// every press. Settable by tests.
int16_t GetKeyState(int vk);
void user_set_key_state(int vk, BOOL down);
// Scripted mouse input: moves the cursor to the screen point, sends
// WM_SETCURSOR to the window under it (unless the mouse is captured), and
// posts `msg` (WM_MOUSEMOVE, WM_LBUTTONDOWN, ...) to the capture window or
// the window under the cursor with wParam `keys` and the point in its client
// coordinates, as two 16-bit words. Button messages also set the key state
// of VK_LBUTTON / VK_RBUTTON. Returns the target window, or 0 when there is
// none or it is disabled (nothing is posted then).
HWND user_mouse_event(UINT msg, int screen_x, int screen_y, WPARAM keys);
// The same for a display, which knows the top-level window the cursor is in:
// the window under the cursor is looked for in `top` only (0: everywhere).
HWND user_mouse_event_in(HWND top, UINT msg, int screen_x, int screen_y, WPARAM keys);

// ---- caret (one per process; observable, not drawn) ---------------------------------
// The caret is created hidden (hide count 1); ShowCaret lowers the count down
// to 0 (visible), HideCaret raises it.
BOOL CreateCaret(HWND hwnd, uint16_t bitmap, int width, int height);
BOOL DestroyCaret(void);
BOOL SetCaretPos(int x, int y);
BOOL GetCaretPos(POINT* out);
BOOL ShowCaret(HWND hwnd);  // hwnd 0 = the caret's window; FALSE when it is not the owner
BOOL HideCaret(HWND hwnd);
struct user_caret_state {
    HWND owner;           // 0 = no caret
    int x, y, width, height;
    int hide_count;       // 0 = visible
};
void user_caret(user_caret_state* out);

// ---- cursors, beeps ----------------------------------------------------------------
// System cursors (instance 0): IDC_ARROW, IDC_IBEAM, IDC_WAIT. A module's
// cursors are registered as data (user_register_cursor) and loaded by name
// or MAKEINTRESOURCE(id). LoadCursor returns 0 for an unknown cursor.
#define IDC_ARROW MAKEINTRESOURCE(32512)
#define IDC_IBEAM MAKEINTRESOURCE(32513)
#define IDC_WAIT MAKEINTRESOURCE(32514)
#define IDC_CROSS MAKEINTRESOURCE(32515)
struct user_cursor_image {
    uint16_t width, height;       // 32 x 32
    uint16_t hot_x, hot_y;
    const uint8_t* and_mask;      // width / 8 bytes per row, top row first
    const uint8_t* xor_mask;
};
HCURSOR user_register_cursor(HINSTANCE instance, LPCSTR name, const user_cursor_image* image);
// Gives back every cursor of the module (when it is unloaded); their handles
// no longer load. A full table reuses the slots given back.
void user_unregister_cursors(HINSTANCE instance);
HCURSOR LoadCursor(HINSTANCE instance, LPCSTR name);
HCURSOR SetCursor(HCURSOR cursor);   // returns the previous cursor
HCURSOR user_current_cursor(void);
// The cursor's registration: instance and name (an id when IS_INTRESOURCE).
BOOL user_cursor_info(HCURSOR cursor, HINSTANCE* instance, LPCSTR* name);
// Records the beep and counts it.
BOOL MessageBeep(UINT type);
uint32_t user_beep_count(void);

// ---- system colours and metrics ---------------------------------------------------------
enum : int {
    COLOR_SCROLLBAR = 0, COLOR_BACKGROUND = 1, COLOR_ACTIVECAPTION = 2, COLOR_INACTIVECAPTION = 3,
    COLOR_MENU = 4, COLOR_WINDOW = 5, COLOR_WINDOWFRAME = 6, COLOR_MENUTEXT = 7, COLOR_WINDOWTEXT = 8,
    COLOR_CAPTIONTEXT = 9, COLOR_ACTIVEBORDER = 10, COLOR_INACTIVEBORDER = 11, COLOR_APPWORKSPACE = 12,
    COLOR_HIGHLIGHT = 13, COLOR_HIGHLIGHTTEXT = 14, COLOR_BTNFACE = 15, COLOR_BTNSHADOW = 16,
    COLOR_GRAYTEXT = 17, COLOR_BTNTEXT = 18, COLOR_INACTIVECAPTIONTEXT = 19, COLOR_BTNHIGHLIGHT = 20,
    USER_COLOR_COUNT = 21,
};
// 0 for an index out of range.
COLORREF GetSysColor(int index);
enum : int { SM_CXSCREEN = 0, SM_CYSCREEN = 1, SM_CXVSCROLL = 2, SM_CYHSCROLL = 3, SM_CYCAPTION = 4 };
int GetSystemMetrics(int index);

// ---- arithmetic, procedure instances ---------------------------------------------------------
// number * numerator / denominator from a 32-bit product, rounded to the
// nearest integer (halves away from zero). -32768 when the denominator is 0
// or the result does not fit in 16 bits.
int MulDiv(int number, int numerator, int denominator);
// Procedure instances are the procedures themselves on this host.
FARPROC MakeProcInstance(FARPROC proc, HINSTANCE instance);
void FreeProcInstance(FARPROC proc);

// ---- tick count and idle ---------------------------------------------------------------
// Milliseconds since start, from a monotonic clock, unless a test fixed the
// clock (user_set_clock); then it moves only when a test advances it.
DWORD GetTickCount(void);
void user_set_clock(DWORD ms);
void user_advance_clock(DWORD ms);
void user_use_real_clock(void);
// Runs each time PeekMessage (or GetMessage) finds nothing; lets a test
// script input inside a module's message loop. Null removes it.
void user_set_idle_hook(void (*hook)(void* context), void* context);

// ---- clipboard ---------------------------------------------------------------------------
enum : UINT { CF_TEXT = 1, CF_BITMAP = 2, CF_OEMTEXT = 7 };
// Same name (without case) → same number, from 0xC000 up; 0 for an empty name.
UINT RegisterClipboardFormat(LPCSTR name);
// FALSE while the clipboard is open.
BOOL OpenClipboard(HWND owner);
BOOL CloseClipboard(void);
// Frees every block on the clipboard; the opener becomes the owner. FALSE
// when the clipboard is not open.
BOOL EmptyClipboard(void);
// The clipboard takes ownership of `data` (a GlobalAlloc block) and frees any
// block held for that format. Returns `data`, or 0 when the clipboard is not
// open or the handle is 0 (the caller keeps the block then).
HGLOBAL SetClipboardData(UINT format, HGLOBAL data);
// The block for the format, still owned by the clipboard; 0 when the
// clipboard is not open or the format is absent.
HGLOBAL GetClipboardData(UINT format);
BOOL IsClipboardFormatAvailable(UINT format);
int CountClipboardFormats(void);
HWND GetClipboardOwner(void);
// Tests: closes and empties the clipboard, freeing its blocks.
void user_clipboard_reset(void);

// ---- menus (system menu item states only) ----------------------------------------------------
enum : UINT {
    MF_BYCOMMAND = 0x0000, MF_ENABLED = 0x0000, MF_GRAYED = 0x0001, MF_DISABLED = 0x0002,
    SC_CLOSE = 0xF060, SC_MOVE = 0xF010, SC_SIZE = 0xF000, SC_MINIMIZE = 0xF020, SC_MAXIMIZE = 0xF030,
    SC_RESTORE = 0xF120, SC_TASKLIST = 0xF130,
};
// The window's system menu (Restore, Move, Size, Minimize, Maximize, Close,
// Switch To), or 0 for a window without one. `revert` restores the items.
HMENU GetSystemMenu(HWND hwnd, BOOL revert);
// Returns the previous state (MF_GRAYED / MF_DISABLED bits), -1 when the
// item does not exist.
int EnableMenuItem(HMENU menu, UINT id, UINT flags);
// The state of an item, -1 when absent.
int user_menu_item_state(HMENU menu, UINT id);

// ---- dialogs ---------------------------------------------------------------------
// A dialog template is data compiled into its module and registered under a
// name. Positions and sizes are dialog units: x units are a quarter, y units
// an eighth of the dialog font's average character width and height
// (USER_DLG_BASE_X x USER_DLG_BASE_Y pixels here).
enum : int { USER_DLG_BASE_X = 8, USER_DLG_BASE_Y = 16 };
struct user_dialog_item {
    int16_t id;
    LPCSTR class_name;   // "STATIC", "BUTTON", or a registered class
    LPCSTR text;
    int16_t x, y, cx, cy;
    DWORD style;
};
struct user_dialog_template {
    DWORD style;
    int16_t x, y, cx, cy;
    LPCSTR caption;
    const user_dialog_item* items;
    int item_count;
};
BOOL user_register_dialog(HINSTANCE instance, LPCSTR name, const user_dialog_template* t);
void user_unregister_dialog(HINSTANCE instance, LPCSTR name);
// Creates a modeless dialog owned by `owner`: the dialog window and its
// items, then WM_INITDIALOG (wParam = the first tab-stop item, lParam =
// `init`) to `proc`; the dialog is shown when its style has WS_VISIBLE.
// Returns the dialog, or 0 (unknown template, creation failed).
HWND CreateDialogParam(HINSTANCE instance, LPCSTR name, HWND owner, DLGPROC proc, LPARAM init);
HWND CreateDialog(HINSTANCE instance, LPCSTR name, HWND owner, DLGPROC proc);
// Keyboard messages for the dialog or its items: Return → WM_COMMAND of the
// default push button (IDOK if none), Escape → WM_COMMAND IDCANCEL, blank on
// a push button with the focus → WM_COMMAND of that button. Such messages
// and every other message for the dialog or its items are handled here
// (dispatched) and TRUE is returned; FALSE when the message is not for the
// dialog.
BOOL IsDialogMessage(HWND dlg, MSG* msg);
// Clicking a push button (also from tests) sends WM_COMMAND id to its parent.
void user_click_button(HWND button);

// ---- event log (tests) --------------------------------------------------------------------
// One ordered log of what the platform did and what modules chose to note:
// messages sent or posted, drawing calls, caret calls, cursors, beeps,
// scroll bar changes, invalidation. Off until user_record_start; each kind
// is recorded when its bit (1u << kind) is in the mask.
enum user_event_kind : uint16_t {
    UEV_SEND,          // SendMessage: hwnd, msg, wp, lp
    UEV_POST,          // PostMessage: hwnd, msg, wp, lp
    UEV_NOTE,          // user_record_note: text, v[0]
    UEV_CARET_CREATE,  // hwnd, v[0..1] width, height
    UEV_CARET_DESTROY, // hwnd
    UEV_CARET_POS,     // hwnd, v[0..1] x, y
    UEV_CARET_SHOW,    // hwnd, v[0] hide count after
    UEV_CARET_HIDE,    // hwnd, v[0] hide count after
    UEV_CURSOR,        // object = cursor
    UEV_BEEP,          // v[0] type
    UEV_SCROLLBAR,     // hwnd, v[0] bar, v[1] pos, v[2] min, v[3] max
    UEV_INVALIDATE,    // hwnd, v[0..3] rectangle, v[4] erase
    UEV_FOCUS,         // hwnd = new focus, v[0] = old focus
    UEV_BEGINPAINT,    // hwnd, hdc, v[0..3] paint rectangle, v[4] erase
    UEV_ENDPAINT,      // hwnd, hdc
    UEV_GETDC,         // hwnd, hdc
    UEV_RELEASEDC,     // hwnd, hdc
    UEV_TEXTOUT,       // hdc, object = font, v[0..1] x, y, v[2] width drawn, text
    UEV_TABBEDTEXTOUT, // hdc, object = font, v[0..1] x, y, v[2] width drawn, v[3] tab, v[4] origin, text
    UEV_FILLRECT,      // hdc, object = brush, v[0..3] rectangle, color
    UEV_PATBLT,        // hdc, object = brush, v[0..3] x, y, width, height, v[4] raster op, color
    UEV_INVERTRECT,    // hdc, v[0..3] rectangle
    UEV_SCROLLDC,      // hdc, v[0..1] dx, dy, v[2..5] scroll rectangle
    UEV_SCROLLWINDOW,  // hwnd, v[0..1] dx, dy, v[2..5] scroll rectangle
    UEV_SELECTFONT,    // hdc, object = font
    UEV_SAVEDC,        // hdc, v[0] level
    UEV_RESTOREDC,     // hdc, v[0] level asked
    UEV_SETCOLOR,      // hdc, v[0] 0 = text colour, 1 = background colour, color
    UEV_ESCAPE,        // hdc, msg = escape, v[0] result
    UEV_KIND_COUNT,
};
enum : uint32_t { UEV_ALL = 0xFFFFFFFFu };
enum : int { USER_EVENT_TEXT = 120 };
struct user_event {
    uint32_t seq;      // 1, 2, ... from user_record_start
    uint16_t kind;
    HWND hwnd;         // window concerned; for drawing, the device context's window (0 for others)
    HDC hdc;
    uint16_t object;   // font, brush or cursor concerned
    UINT msg;
    WPARAM wp;
    LPARAM lp;
    int32_t v[6];
    COLORREF color;
    uint16_t length;   // characters of the text drawn (text[] holds at most USER_EVENT_TEXT - 1)
    char text[USER_EVENT_TEXT];
};
// Clears the log and records the kinds in `mask` from now on.
void user_record_start(uint32_t mask);
void user_record_stop(void);
void user_record_clear(void);
BOOL user_recording(uint16_t kind);  // TRUE when that kind is being recorded
uint32_t user_record_count(void);
// The i-th event (0 = oldest); null past the end.
const user_event* user_record_get(uint32_t i);
// Appends an event (seq is set here); the caller fills the rest. Ignored
// unless the kind is being recorded. Events that find no memory are dropped
// and counted.
void user_record(const user_event* e);
uint32_t user_record_dropped(void);
// Appends a UEV_NOTE with the text (truncated) and a number.
void user_record_note(const char* text, int32_t value);
// One line describing the event, e.g. "TabbedTextOut dc=2 font=70 x=20 y=4
// w=30 tab=64 org=20 \"abc\"". Returns the length.
int user_event_text(const user_event* e, char* out, size_t size);

// ---- bringing a window to the front ------------------------------------------------------
// The top-level window of `hwnd` comes to the front of the display and takes
// the keyboard (headless: nothing changes). FALSE for a bad handle.
BOOL BringWindowToTop(HWND hwnd);

// ---- the keyboard's code page --------------------------------------------------------------
// The Windows code page (1250 ... 1257) whose bytes the display's keys type
// (TranslateMessage); 1252 until set. A program that keeps text in several
// code pages sets the one of the text at the caret before it translates a
// key. Others are refused (FALSE).
BOOL user_set_keyboard_code_page(UINT code_page);
UINT user_keyboard_code_page(void);

// ---- the clipboard's formats by name (also for a display) ------------------------------------
// The name a registered format was given; 0 (and "") for CF_TEXT and other
// predefined formats or an unknown one. Returns the length copied.
int GetClipboardFormatName(UINT format, char* out, int size);
// For a display backend: the block held for a format while the clipboard
// is closed (still the clipboard's), and replacing the whole content by
// another program's while it is open (the owner becomes 0; the clipboard
// takes the blocks given).
HGLOBAL user_clipboard_peek(UINT format);
void user_clipboard_replace(const UINT* formats, const HGLOBAL* blocks, int count);

// ---- a display backend --------------------------------------------------------------------
// Installed by the backend when it opens (user_set_display), removed when it
// closes (null). Every hook must be set. Headless, nothing here is called.
struct user_display_hooks {
    // A top-level window was shown (TRUE) or hidden, moved or sized by the
    // program, given a new title, is about to be destroyed, or is asked to
    // come to the front (BringWindowToTop).
    void (*shown)(HWND hwnd, BOOL visible);
    void (*placed)(HWND hwnd);
    void (*titled)(HWND hwnd);
    void (*destroying)(HWND hwnd);
    void (*raise)(HWND hwnd);
    // What a window shows changed within `area` (window coordinates, null =
    // all of it): it was drawn on (the drawing service says so when a device
    // context of the window is released, when painting ends, and when it is
    // scrolled), its scroll bar changed, or the caret moved, appeared or went.
    void (*changed)(HWND hwnd, const RECT* area);
    // Puts what changed on the screen and turns the events that have arrived
    // into messages, without waiting. Returns the messages it posted or sent.
    int (*pump)(void);
    // TranslateMessage of a key message that came from the display: posts
    // the WM_CHAR (or beeps) and returns TRUE; FALSE for any other message.
    BOOL (*translate)(const MSG* msg);
    void (*beep)(void);
    // The clipboard was opened (another program's content may be brought in
    // with user_clipboard_replace), and closed after this process changed it
    // (the backend then offers it to other programs).
    void (*clipboard_opened)(void);
    void (*clipboard_changed)(void);
    // Readable whenever events have arrived: GetMessage waits on it (and on
    // the DDE transport's socket) and then calls pump.
    int fd;
};
void user_set_display(const user_display_hooks* hooks);
BOOL user_has_display(void);
int user_display_fd(void);   // -1 without a display
// Tells the display that what `hwnd` shows changed (see `changed` above);
// nothing without a display.
void user_window_changed(HWND hwnd, const RECT* area);

// ---- hooks for the DDE transport ------------------------------------------------------------
// Registers a local handle for a window of another process. The cookie is
// the transport's own name for it (never interpreted here). Returns the new
// handle, or 0 when the window table is full. IsWindow is TRUE for it;
// GetParent gives 0; it has no class, procedure or extra bytes and is never
// enumerated.
HWND user_create_foreign_window(uint64_t cookie);
// Removes a foreign window (its handle is not reused at once). FALSE when
// `hwnd` is not foreign.
BOOL user_destroy_foreign_window(HWND hwnd);
// TRUE when `hwnd` is a foreign window; its cookie in *cookie.
BOOL user_foreign_cookie(HWND hwnd, uint64_t* cookie);
// The foreign window registered with that cookie, or 0.
HWND user_find_foreign_window(uint64_t cookie);
// Called by SendMessage / PostMessage for a foreign window instead of a
// window procedure. Null hooks: SendMessage gives 0, PostMessage FALSE.
typedef LRESULT (*user_foreign_send_hook)(HWND hwnd, uint64_t cookie, UINT msg, WPARAM wp, LPARAM lp);
typedef BOOL (*user_foreign_post_hook)(HWND hwnd, uint64_t cookie, UINT msg, WPARAM wp, LPARAM lp);
void user_set_foreign_hooks(user_foreign_send_hook send, user_foreign_post_hook post);
// Called by SendMessage / PostMessage to HWND_BROADCAST after every local
// top-level window has had the message; `posted` tells which call it was.
typedef void (*user_broadcast_hook)(UINT msg, WPARAM wp, LPARAM lp, BOOL posted);
void user_set_broadcast_hook(user_broadcast_hook hook);
// Called by PeekMessage (timeout 0) and GetMessage (USER_WAIT_FOREVER, or
// the time until the next timer is due, while nothing local is there) so
// that messages from other processes arrive: the hook posts or sends them to
// local windows, waiting at most `timeout_ms` for the first. Returns > 0
// when it delivered something, 0 when the time ran out, < 0 when nothing can
// ever arrive (then GetMessage gives FALSE, unless a timer is set).
enum : uint32_t { USER_WAIT_FOREVER = 0xFFFFFFFFu };
typedef int (*user_poll_hook)(uint32_t timeout_ms);
void user_set_poll_hook(user_poll_hook hook);
// Called after a local top-level window is created (created TRUE) and when
// one is about to be destroyed (FALSE), so the transport can start or stop
// listening.
typedef void (*user_toplevel_hook)(HWND hwnd, BOOL created);
void user_set_toplevel_hook(user_toplevel_hook hook);
// Local top-level windows now (not foreign ones).
int user_toplevel_count(void);

// ---- test support ----------------------------------------------------------------------
// Destroys every window, removes every class, foreign window, hook, cursor
// and dialog registration, empties the queue and the clipboard, clears focus,
// capture, caret, key state and scroll state, restores the real clock. The
// next handle number is kept, so handles stay unique across tests.
void user_reset(void);
// Live local windows, for leak checks.
int user_window_count(void);

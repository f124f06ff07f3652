// x11_message_box.cpp: MessageBox on the display: a window of this layer's
// own class (text lines over the button face, a row of push buttons, the
// default one framed twice), centred on its owner, which is disabled while
// the box waits in a message loop of its own. Return takes the default
// button, Escape (or closing the box) Cancel, else No, else the only button.
#include <cstring>

#include "platform/gdi/x11/x11_impl.h"

namespace {

// Shows a modal box and returns the ID of the button chosen. x11_message_box measures the text,
// lays out the buttons in a box_state on its own stack and stores that state's address in the
// window, where box_proc finds it for painting and input. A choice only records the result and
// sets a flag; the message loop sees the flag, and the code after it takes the window down and
// gives the owner back its state.
constexpr const char* BOX_CLASS = "LXMESSAGEBOX";
enum { MARGIN = 16, BUTTON_WIDTH = 80, BUTTON_HEIGHT = 26, BUTTON_GAP = 10, LINES_MAX = 24 };

// The line pointers point into the caller's text, so each needs its length; entries of buttons and
// rects match by index, and only the first count are in use.
struct box_state {
    const char* text;
    int lines;
    const char* line_start[LINES_MAX];
    int line_length[LINES_MAX];
    int line_height;
    int buttons[3];
    int count;
    int def;      // index of the default button
    // An index into buttons, like def, not an ID.
    int escape;   // the button Escape gives
    RECT rects[3];
    HFONT font;
    int result;
    bool done;
};

const char* label_of(int id) {
    switch (id) {
    case IDOK: return "OK";
    case IDCANCEL: return "Cancel";
    case IDABORT: return "Abort";
    case IDRETRY: return "Retry";
    case IDIGNORE: return "Ignore";
    case IDYES: return "Yes";
    default: return "No";
    }
}

box_state* state_of(HWND hwnd) { return static_cast<box_state*>(GetWindowPtr(hwnd, 0)); }

void paint(HWND hwnd, box_state* b) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    if (!dc) return;
    RECT client;
    GetClientRect(hwnd, &client);
    FillRect(dc, &client, static_cast<HBRUSH>(COLOR_BTNFACE + 1));
    SelectObject(dc, b->font);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
    for (int i = 0; i < b->lines; ++i) TextOut(dc, MARGIN, MARGIN + i * b->line_height, b->line_start[i], b->line_length[i]);
    for (int i = 0; i < b->count; ++i) {
        RECT r = b->rects[i];
        FillRect(dc, &r, static_cast<HBRUSH>(COLOR_WINDOWFRAME + 1));
        // The frame is what the inner fill leaves uncovered: two pixels for the default button,
        // one for the others.
        int inset = i == b->def ? 2 : 1;
        RECT in{static_cast<int16_t>(r.left + inset), static_cast<int16_t>(r.top + inset), static_cast<int16_t>(r.right - inset),
                static_cast<int16_t>(r.bottom - inset)};
        FillRect(dc, &in, static_cast<HBRUSH>(COLOR_BTNHIGHLIGHT + 1));
        const char* label = label_of(b->buttons[i]);
        const int n = static_cast<int>(std::strlen(label));
        const int w = LOWORD(GetTextExtent(dc, label, n));
        TextOut(dc, (r.left + r.right - w) / 2, r.top + (BUTTON_HEIGHT - b->line_height) / 2, label, n);
    }
    EndPaint(hwnd, &ps);
}

// Leaves the window alone: the loop in x11_message_box ends once the current message has been
// dispatched.
void finish(box_state* b, int index) {
    b->result = b->buttons[index];
    b->done = true;
}

LRESULT box_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    box_state* b = state_of(hwnd);
    // The pointer is null until x11_message_box stores it and again during destruction, so those
    // messages get default handling.
    if (!b) return DefWindowProc(hwnd, msg, wp, lp);
    switch (msg) {
    case WM_PAINT: paint(hwnd, b); return 0;
    case WM_LBUTTONUP: {
        // The casts keep the sign: 0xFFFF is -1, left of or above the client area, not 65535.
        const int16_t x = static_cast<int16_t>(LOWORD(lp)), y = static_cast<int16_t>(HIWORD(lp));
        for (int i = 0; i < b->count; ++i) {
            const RECT& r = b->rects[i];
            if (x >= r.left && x < r.right && y >= r.top && y < r.bottom) finish(b, i);
        }
        return 0;
    }
    case WM_KEYDOWN:
        if (wp == VK_RETURN || wp == VK_SPACE) finish(b, b->def);
        if (wp == VK_ESCAPE) finish(b, b->escape);
        return 0;
    case WM_CLOSE: finish(b, b->escape); return 0;
    default: return DefWindowProc(hwnd, msg, wp, lp);
    }
}

void choose_buttons(box_state* b, UINT style) {
    static const int sets[][3] = {
        {IDOK, 0, 0}, {IDOK, IDCANCEL, 0}, {IDABORT, IDRETRY, IDIGNORE}, {IDYES, IDNO, IDCANCEL}, {IDYES, IDNO, 0}, {IDRETRY, IDCANCEL, 0},
    };
    UINT kind = style & MB_TYPEMASK;
    // Keeps the index within the six rows of sets.
    if (kind > MB_RETRYCANCEL) kind = MB_OK;
    b->count = 0;
    for (int id : sets[kind])
        if (id) b->buttons[b->count++] = id;
    // MB_DEFBUTTON2 is 0x100, giving index 1. An index past the last button, such as 2 with Yes
    // and No, falls back to the first.
    int def = static_cast<int>((style & MB_DEFMASK) >> 8);
    b->def = def < b->count ? def : 0;
    b->escape = 0;
    // Cancel wins wherever it stands, and No only replaces a button that isn't Cancel: Yes, No,
    // Cancel moves escape from 0 to 1 to 2.
    for (int i = 0; i < b->count; ++i)
        if (b->buttons[i] == IDCANCEL || (b->buttons[i] == IDNO && b->buttons[b->escape] != IDCANCEL)) b->escape = i;
    // Abort, Retry, Ignore has neither Cancel nor No, so Escape gives the default button there.
    if (b->count > 1 && b->buttons[b->escape] != IDCANCEL && b->buttons[b->escape] != IDNO) b->escape = b->def;
}

}  // namespace

int x11_message_box(HWND owner, const char* text, const char* caption, UINT style) {
    static bool registered;
    // A failed registration leaves the flag false, so the next call tries again.
    if (!registered) {
        WNDCLASS wc{};
        wc.lpfnWndProc = box_proc;
        // Room for the box_state pointer kept at offset 0.
        wc.cbWndExtra = 8;
        wc.hbrBackground = static_cast<HBRUSH>(COLOR_BTNFACE + 1);
        wc.lpszClassName = BOX_CLASS;
        registered = RegisterClass(&wc) != 0;
    }
    box_state b{};
    b.text = text;
    choose_buttons(&b, style);
    b.font = gdi_create_interface_font();
    HDC screen = GetDC(0);
    SelectObject(screen, b.font);
    TEXTMETRIC tm{};
    GetTextMetrics(screen, &tm);
    b.line_height = tm.tmHeight + tm.tmExternalLeading;
    // The button row sets the least width: three buttons need 3 * 80 + 2 * 10 = 260.
    int width = b.count * BUTTON_WIDTH + (b.count - 1) * BUTTON_GAP;
    // Empty text still makes one line of length 0, and text after the 24th line is dropped. The
    // text must not be null.
    for (const char* p = text; b.lines < LINES_MAX;) {
        const char* end = std::strchr(p, '\n');
        int n = end ? static_cast<int>(end - p) : static_cast<int>(std::strlen(p));
        b.line_start[b.lines] = p;
        b.line_length[b.lines++] = n;
        int w = LOWORD(GetTextExtent(screen, p, n));
        if (w > width) width = w;
        if (!end) break;
        p = end + 1;
    }
    ReleaseDC(0, screen);
    if (width > 900) width = 900;
    width += 2 * MARGIN;
    // Three margins: above the text, between text and buttons, and below the buttons. Two lines of
    // 16 give 48 + 32 + 26 = 106, with the buttons at 64.
    const int height = 2 * MARGIN + b.lines * b.line_height + MARGIN + BUTTON_HEIGHT;
    int left = (width - (b.count * BUTTON_WIDTH + (b.count - 1) * BUTTON_GAP)) / 2;
    for (int i = 0; i < b.count; ++i) {
        int x = left + i * (BUTTON_WIDTH + BUTTON_GAP), y = height - MARGIN - BUTTON_HEIGHT;
        b.rects[i] = RECT{static_cast<int16_t>(x), static_cast<int16_t>(y), static_cast<int16_t>(x + BUTTON_WIDTH),
                          static_cast<int16_t>(y + BUTTON_HEIGHT)};
    }
    // Centred on the owner's top-level window, else on the screen.
    HWND top = owner;
    while (top && (GetWindowLong(top, GWL_STYLE) & WS_CHILD)) top = GetParent(top);
    RECT around{0, 0, static_cast<int16_t>(DisplayWidth(x11.dpy, x11.screen)), static_cast<int16_t>(DisplayHeight(x11.dpy, x11.screen))};
    if (top && IsWindowVisible(top)) GetWindowRect(top, &around);
    const int x = (around.left + around.right - width) / 2, y = (around.top + around.bottom - height) / 2;
    // A box larger than its owner can centre at a negative position; clamping keeps its top left
    // corner on the screen.
    HWND box = CreateWindow(BOX_CLASS, caption, WS_POPUP | WS_CAPTION, x > 0 ? x : 0, y > 0 ? y : 0, width, height, top, 0, 0,
                            nullptr);
    // The owner is not disabled yet, so the font is all there is to undo.
    if (!box) {
        DeleteObject(b.font);
        return IDCANCEL;
    }
    // Must come before ShowWindow, so that painting finds the state.
    SetWindowPtr(box, 0, &b);
    // An owner that was already disabled, for example by an outer box, must stay so afterwards.
    const bool owner_enabled = top && IsWindowEnabled(top);
    if (owner_enabled) EnableWindow(top, FALSE);
    HWND focus_before = GetFocus();
    ShowWindow(box, SW_SHOW);
    // x11_key_event posts keys to the focused window, so this brings Return and Escape to
    // box_proc.
    SetFocus(box);
    BringWindowToTop(box);
    MSG m;
    bool quit = false;
    int quit_code = 0;
    // Messages for the program's other windows are dispatched here too, and their handlers may
    // destroy the box or its owner.
    while (!b.done && IsWindow(box)) {
        // GetMessage returns 0 for WM_QUIT, which is thereby consumed; it is posted again below
        // for the caller's loop.
        if (!GetMessage(&m, 0, 0, 0)) {
            quit = true;
            quit_code = m.wParam;
            break;
        }
        TranslateMessage(&m);
        DispatchMessage(&m);
    }
    // After a quit or a destroyed box nobody chose, so the answer is Escape's.
    if (!b.done) b.result = b.buttons[b.escape];
    if (IsWindow(box)) {
        // Detached first, so messages sent during destruction no longer reach b.
        SetWindowPtr(box, 0, nullptr);
        DestroyWindow(box);
    }
    DeleteObject(b.font);
    if (owner_enabled && IsWindow(top)) {
        EnableWindow(top, TRUE);
        BringWindowToTop(top);
        if (focus_before && IsWindow(focus_before)) SetFocus(focus_before);
    }
    if (quit) PostQuitMessage(quit_code);
    return b.result;
}

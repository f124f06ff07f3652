// x11_display.cpp: the connection, the display's windows and what they show,
// and the events other than keys and the selection.
//
// Each shown top-level window has one record here: its X window, a picture
// of the window composed from the rasters (COLORREF pixels) and the same in
// the display's pixel format (the XImage put on the screen), and the
// rectangle that changed since it was last put. Changes are only noted when
// they happen (the window service's `changed` hook); the pump composes and
// puts them once, before the program waits, so a burst of drawing costs one
// transfer.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/cursorfont.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/gdi/x11/x11_impl.h"

// Connects the window service to an X display in both directions. x11_open fills the shared state
// x11 and installs the on_... functions as hooks; those find the window's record in the table
// shown and pass the change on to X, or merely mark the changed area. on_pump does the rest:
// present paints the marked areas, and handle turns X events into window service calls and posted
// messages. Nearly everything here uses x11.dpy, so the hooks go in last on opening and come out
// first on closing.
x11_state x11;

namespace {

// A slot of the table below; hwnd 0 marks it free. When the pictures could not be made, image is
// null and the size 0, and present then skips the window.
struct shown_window {
    HWND hwnd;
    Window win;
    int width, height;      // of the pictures
    gdi_image composed;     // COLORREF pixels
    XImage* image;          // the display's pixels
    RECT dirty;
    bool has_dirty;
    bool mapped;
    bool want_focus;
    HWND last_focus;        // the focus it had when the display took the keyboard away
    Cursor cursor;          // the one defined on it
};
enum { SHOWN_MAX = 64 };
shown_window shown[SHOWN_MAX];

// While it is set, on_placed does nothing. Without it, a move made by the user would be sent back
// to the display as a request of the program.
bool placing;               // a size or place from the display is being applied
Time last_press_time;       // the last left press, for double clicks
int last_press_x, last_press_y;
HWND last_press_window;

// The position of the mask's lowest set bit: 0xFF0000 gives 16. An empty mask gives 0 instead of
// looping for ever.
int shift_of(unsigned long mask) {
    int s = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        ++s;
    }
    return s;
}

// The extra test of s.hwnd keeps a null handle from matching a free slot.
shown_window* find(HWND hwnd) {
    for (shown_window& s : shown)
        if (s.hwnd && s.hwnd == hwnd) return &s;
    return nullptr;
}

shown_window* find_x(Window win) {
    for (shown_window& s : shown)
        if (s.hwnd && s.win == win) return &s;
    return nullptr;
}

// Climbs while the window is a child, so an owned popup counts as its own top-level window. The
// depth limit ends the walk if the parents ever form a ring, and the answer is then 0.
HWND top_of(HWND hwnd) {
    for (int depth = 0; hwnd && depth < 256; ++depth) {
        if (!(GetWindowLong(hwnd, GWL_STYLE) & WS_CHILD)) return hwnd;
        hwnd = GetParent(hwnd);
    }
    return 0;
}

void free_pictures(shown_window* s) {
    if (s->image) {
        XDestroyImage(s->image);  // frees its data, which malloc gave
        s->image = nullptr;
    }
    gdi_free_image(&s->composed);
    s->width = s->height = 0;
}

// Replaces both pictures together, so that they and the recorded size always agree. A zero or
// negative size becomes 1, as X accepts no empty window or image. The new buffers hold no
// meaningful pixels yet, which is why the whole area is marked dirty.
bool make_pictures(shown_window* s, int width, int height) {
    free_pictures(s);
    if (width < 1) width = 1;
    if (height < 1) height = 1;
    size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
    uint32_t* px = static_cast<uint32_t*>(std::malloc(n * 4));
    char* data = static_cast<char*>(std::malloc(n * 4));
    if (!px || !data) {
        std::free(px);
        std::free(data);
        return false;
    }
    s->composed = gdi_image{width, height, px};
    // Rows are exactly width * 4 bytes with 32-bit units, the layout present writes through a
    // uint32_t pointer. From here on the image owns data.
    s->image = XCreateImage(x11.dpy, x11.visual, static_cast<unsigned>(x11.depth), ZPixmap, 0, data,
                            static_cast<unsigned>(width), static_cast<unsigned>(height), 32, width * 4);
    if (!s->image) {
        std::free(data);
        gdi_free_image(&s->composed);
        return false;
    }
    s->width = width;
    s->height = height;
    s->dirty = RECT{0, 0, static_cast<int16_t>(width), static_cast<int16_t>(height)};
    s->has_dirty = true;
    return true;
}

// Keeps one bounding rectangle rather than a list: (0,0,10,10) and then (50,50,60,60) become
// (0,0,60,60). The clipping is essential, because present uses the rectangle to index the pixel
// buffers without further checks.
void mark(shown_window* s, const RECT& r) {
    RECT a;
    if (!rect_intersect(&a, r, rect_make(0, 0, s->width, s->height))) return;
    if (!s->has_dirty) {
        s->dirty = a;
        s->has_dirty = true;
        return;
    }
    RECT& d = s->dirty;
    d = rect_make(a.left < d.left ? a.left : d.left, a.top < d.top ? a.top : d.top, a.right > d.right ? a.right : d.right,
                  a.bottom > d.bottom ? a.bottom : d.bottom);
}

// The caret's rectangle in the top-level window's coordinates, when it is
// visible in that window; clipped to the owner's client area.
bool caret_rect(const shown_window* s, RECT* out) {
    user_caret_state c;
    user_caret(&c);
    if (!c.owner || c.hide_count > 0 || top_of(c.owner) != s->hwnd || !IsWindowVisible(c.owner)) return false;
    RECT client;
    GetClientRect(c.owner, &client);
    RECT r = rect_make(c.x, c.y, c.x + c.width, c.y + c.height);
    if (!rect_intersect(&r, r, client)) return false;
    // The difference of the two client origins moves the caret into the top-level window. With
    // origins (110,140) and (100,100), a caret at (5,4) of size 2 by 12 becomes (15,44,17,56).
    POINT o{0, 0}, t{0, 0};
    ClientToScreen(c.owner, &o);
    ClientToScreen(s->hwnd, &t);
    *out = rect_make(r.left + o.x - t.x, r.top + o.y - t.y, r.right + o.x - t.x, r.bottom + o.y - t.y);
    return true;
}

// A COLORREF has red in its low byte, while the display's masks may put it elsewhere: with a red
// mask of 0xFF0000, the colour 0x0000FF becomes 0xFF0000.
unsigned long pixel_of(uint32_t c) {
    unsigned long r = c & 0xFF, g = (c >> 8) & 0xFF, b = (c >> 16) & 0xFF;
    return ((r << x11.red_shift) & x11.red_mask) | ((g << x11.green_shift) & x11.green_mask) |
           ((b << x11.blue_shift) & x11.blue_mask);
}

// Composes what changed, inverts the caret over it, and puts it on the screen.
void present(shown_window* s) {
    if (!s->has_dirty || !s->image) return;
    RECT d = s->dirty;
    // Cleared before composing, so that an area marked in the meantime stays noted for the next
    // round.
    s->has_dirty = false;
    gdi_compose_area(s->hwnd, &s->composed, d);
    RECT caret, part;
    // Inverting is an exclusive or, so doing it twice would erase the caret. Only the freshly
    // composed part is inverted; caret pixels outside it still carry their inversion from an
    // earlier round.
    if (caret_rect(s, &caret) && rect_intersect(&part, caret, d)) {
        for (int y = part.top; y < part.bottom; ++y)
            for (int x = part.left; x < part.right; ++x)
                s->composed.pixels[static_cast<size_t>(y) * static_cast<size_t>(s->width) + static_cast<size_t>(x)] ^= 0xFFFFFF;
    }
    for (int y = d.top; y < d.bottom; ++y) {
        const uint32_t* row = s->composed.pixels + static_cast<size_t>(y) * static_cast<size_t>(s->width);
        uint32_t* out = reinterpret_cast<uint32_t*>(s->image->data + static_cast<size_t>(y) * static_cast<size_t>(s->image->bytes_per_line));
        for (int x = d.left; x < d.right; ++x) out[x] = static_cast<uint32_t>(pixel_of(row[x]));
    }
    // For an unmapped window only the pictures are updated. Nothing is lost, as MapNotify marks
    // the whole window again.
    if (s->mapped)
        XPutImage(x11.dpy, s->win, x11.gc, s->image, d.left, d.top, d.left, d.top, static_cast<unsigned>(d.right - d.left),
                  static_cast<unsigned>(d.bottom - d.top));
}

// The title is set twice: as the classic name, which x11_find_window compares, and as the property
// that newer window managers read.
void set_title(shown_window* s) {
    char title[512];
    GetWindowText(s->hwnd, title, sizeof title);
    XStoreName(x11.dpy, s->win, title);
    XChangeProperty(x11.dpy, s->win, x11.net_wm_name, x11.utf8_string, 8, PropModeReplace,
                    reinterpret_cast<unsigned char*>(title), static_cast<int>(std::strlen(title)));
}

void take_keyboard(shown_window* s) {
    // X refuses the focus to a window that is not viewable. The wish is remembered instead, and
    // MapNotify calls this again.
    if (!s->mapped) {
        s->want_focus = true;
        return;
    }
    s->want_focus = false;
    XRaiseWindow(x11.dpy, s->win);
    XSetInputFocus(x11.dpy, s->win, RevertToParent, CurrentTime);
    // A window manager is asked as well: it may refuse a program's own focus.
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = s->win;
    e.xclient.message_type = x11.net_active;
    e.xclient.format = 32;
    e.xclient.data.l[0] = 1;
    e.xclient.data.l[1] = static_cast<long>(x11.last_time);
    // Sent to the root window with these masks because that is where a window manager listens for
    // requests.
    XSendEvent(x11.dpy, x11.root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
}

// ---- the window service's hooks ----------------------------------------------------------

void on_shown(HWND hwnd, BOOL visible) {
    shown_window* s = find(hwnd);
    if (!visible) {
        if (s) {
            XUnmapWindow(x11.dpy, s->win);
            // Cleared at once rather than on UnmapNotify, so nothing is put on the window in
            // between. The record and the X window remain, and showing the window again merely
            // maps it.
            s->mapped = false;
        }
        return;
    }
    if (!s) {
        for (shown_window& f : shown)
            if (!f.hwnd) {
                s = &f;
                break;
            }
        // With all the slots taken the window stays without a display window, and the other hooks
        // ignore it because find returns null.
        if (!s) return;
        RECT r;
        GetWindowRect(hwnd, &r);
        *s = shown_window{};
        // hwnd is still 0 here, so a failure leaves the slot free.
        if (!make_pictures(s, r.right - r.left, r.bottom - r.top)) return;
        XSetWindowAttributes a{};
        a.background_pixel = pixel_of(0xFFFFFF);
        // Keeps the old contents at the top left when the size changes, where X would otherwise
        // discard them and show the background until the next put.
        a.bit_gravity = NorthWestGravity;
        a.event_mask = ExposureMask | KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                       PointerMotionMask | FocusChangeMask | StructureNotifyMask;
        a.colormap = XCreateColormap(x11.dpy, x11.root, x11.visual, AllocNone);
        // The chosen visual may differ from the root's. The border and the colormap then cannot be
        // inherited, and creating the window without them would fail with BadMatch.
        a.border_pixel = 0;
        s->win = XCreateWindow(x11.dpy, x11.root, r.left, r.top, static_cast<unsigned>(s->width),
                               static_cast<unsigned>(s->height), 0, x11.depth, InputOutput, x11.visual,
                               CWBackPixel | CWBitGravity | CWEventMask | CWColormap | CWBorderPixel, &a);
        s->hwnd = hwnd;
        XSizeHints hints{};
        hints.flags = PPosition | USPosition | PMinSize;
        hints.x = r.left;
        hints.y = r.top;
        hints.min_width = 60;
        hints.min_height = 40;
        XSetWMNormalHints(x11.dpy, s->win, &hints);
        // With this protocol the window manager asks by a ClientMessage to close the window;
        // without it, it may simply cut the program's connection.
        Atom protocols[] = {x11.wm_delete};
        XSetWMProtocols(x11.dpy, s->win, protocols, 1);
        XClassHint cls{const_cast<char*>("lxapp"), const_cast<char*>("Lxapp")};
        XSetClassHint(x11.dpy, s->win, &cls);
        HWND owner = GetWindow(hwnd, GW_OWNER);
        shown_window* o = owner ? find(owner) : nullptr;
        // Tells the window manager to keep a dialog with its owner, which is possible only when
        // the owner has an X window itself.
        if (o) XSetTransientForHint(x11.dpy, s->win, o->win);
        set_title(s);
    }
    // This is only a request: mapped becomes true when MapNotify arrives, and until then present
    // puts nothing on the window.
    XMapWindow(x11.dpy, s->win);
}

void on_placed(HWND hwnd) {
    shown_window* s = find(hwnd);
    if (!s || placing) return;
    RECT r;
    GetWindowRect(hwnd, &r);
    const int w = r.right - r.left, h = r.bottom - r.top;
    // A plain move keeps the pictures; a new size needs new ones, and that marks everything for
    // repainting.
    if (w != s->width || h != s->height) make_pictures(s, w, h);
    XMoveResizeWindow(x11.dpy, s->win, r.left, r.top, static_cast<unsigned>(w > 0 ? w : 1), static_cast<unsigned>(h > 0 ? h : 1));
}

void on_titled(HWND hwnd) {
    shown_window* s = find(hwnd);
    if (s) set_title(s);
}

void on_destroying(HWND hwnd) {
    shown_window* s = find(hwnd);
    if (!s) return;
    // Done while the X window still exists and its id still identifies it.
    x11_keys_forget(s->win);
    XDestroyWindow(x11.dpy, s->win);
    if (s->cursor) XFreeCursor(x11.dpy, s->cursor);
    free_pictures(s);
    *s = shown_window{};
    // Sends the requests now, so the window disappears even if the program does not pump for a
    // while.
    XFlush(x11.dpy);
}

void on_raise(HWND hwnd) {
    shown_window* s = find(hwnd);
    if (!s) return;
    // Maps the window as well, in case it was not shown. take_keyboard then waits for MapNotify if
    // it has to.
    XMapRaised(x11.dpy, s->win);
    take_keyboard(s);
}

void on_changed(HWND hwnd, const RECT* area) {
    HWND top = top_of(hwnd);
    shown_window* s = find(top);
    if (!s) return;
    RECT wr, tr;
    GetWindowRect(hwnd, &wr);
    GetWindowRect(top, &tr);
    // The area is relative to the changed window and has to be moved into the top-level one. For a
    // child at (120,90) in a window at (100,50), the area (0,0,10,10) becomes (20,40,30,50). A
    // null area stands for the whole changed window.
    const int dx = wr.left - tr.left, dy = wr.top - tr.top;
    RECT r = area ? rect_make(area->left + dx, area->top + dy, area->right + dx, area->bottom + dy)
                  : rect_make(dx, dy, wr.right - tr.left, wr.bottom - tr.top);
    mark(s, r);
}

void on_beep(void) { XBell(x11.dpy, 0); }

// ---- events --------------------------------------------------------------------------------

WPARAM mouse_keys(unsigned state) {
    WPARAM k = 0;
    if (state & Button1Mask) k |= MK_LBUTTON;
    if (state & Button3Mask) k |= MK_RBUTTON;
    if (state & ShiftMask) k |= MK_SHIFT;
    if (state & ControlMask) k |= MK_CONTROL;
    return k;
}

// Taken from each event rather than from key events alone, so the state is right even when a
// modifier was pressed or released while another program had the keyboard.
void modifier_state(unsigned state) {
    user_set_key_state(VK_SHIFT, (state & ShiftMask) ? TRUE : FALSE);
    user_set_key_state(VK_CONTROL, (state & ControlMask) ? TRUE : FALSE);
    user_set_key_state(VK_MENU, (state & Mod1Mask) ? TRUE : FALSE);
}

// The X cursor for the cursor the program set.
void follow_cursor(shown_window* s) {
    // The standard cursors have direct counterparts in X's cursor font. A cursor that belongs to a
    // module is shown as a hand, and whatever is left as the arrow.
    HCURSOR c = user_current_cursor();
    unsigned shape = XC_left_ptr;
    HINSTANCE instance = 0;
    if (c == LoadCursor(0, IDC_IBEAM)) shape = XC_xterm;
    else if (c == LoadCursor(0, IDC_WAIT)) shape = XC_watch;
    else if (c == LoadCursor(0, IDC_CROSS)) shape = XC_crosshair;
    else if (c && user_cursor_info(c, &instance, nullptr) && instance != 0) shape = XC_hand2;
    // Runs parallel to shown by index. An entry counts only while the record has a cursor, so a
    // reused slot does not inherit the shape of the window before it.
    static unsigned defined[SHOWN_MAX];
    const size_t i = static_cast<size_t>(s - shown);
    // This runs on every mouse event, so an unchanged shape must not cost a request.
    if (s->cursor && defined[i] == shape) return;
    if (s->cursor) XFreeCursor(x11.dpy, s->cursor);
    s->cursor = XCreateFontCursor(x11.dpy, shape);
    defined[i] = shape;
    XDefineCursor(x11.dpy, s->win, s->cursor);
}

// The nearest window from the one under the point up that has a scroll bar.
HWND scrollable_at(HWND top, int sx, int sy) {
    HWND h = user_window_from_point_in(top, POINT{static_cast<int16_t>(sx), static_cast<int16_t>(sy)});
    for (int depth = 0; h && depth < 256; ++depth) {
        if (GetWindowLong(h, GWL_STYLE) & WS_VSCROLL) return h;
        h = (GetWindowLong(h, GWL_STYLE) & WS_CHILD) ? GetParent(h) : 0;
    }
    return 0;
}

int button_event(shown_window* s, XButtonEvent* e) {
    x11.last_time = e->time;
    modifier_state(e->state);
    RECT tr;
    GetWindowRect(s->hwnd, &tr);
    // Screen coordinates are built from the place the window service knows, so they agree with its
    // own hit testing even if the display has moved the window and the news is still waiting.
    const int sx = tr.left + e->x, sy = tr.top + e->y;
    const bool press = e->type == ButtonPress;
    if (e->button == Button4 || e->button == Button5) {
        // X reports a wheel notch as a press and a release of button 4 or 5. Reacting to the press
        // alone scrolls three lines per notch, not six.
        if (!press) return 0;
        HWND target = scrollable_at(s->hwnd, sx, sy);
        if (!target) return 0;
        for (int i = 0; i < 3; ++i)
            PostMessage(target, WM_VSCROLL, e->button == Button4 ? SB_LINEUP : SB_LINEDOWN, MAKELPARAM(GetScrollPos(target, SB_VERT), 0));
        PostMessage(target, WM_VSCROLL, SB_ENDSCROLL, 0);
        return 1;
    }
    UINT msg;
    WPARAM keys = mouse_keys(e->state);
    if (e->button == Button1) {
        // X gives the buttons as they were before the event, so the one that changed is added or
        // removed by hand.
        keys = press ? (keys | MK_LBUTTON) : (keys & ~MK_LBUTTON);
        msg = press ? WM_LBUTTONDOWN : WM_LBUTTONUP;
        if (press) {
            HWND under = GetCapture() ? GetCapture() : user_window_from_point_in(s->hwnd, POINT{static_cast<int16_t>(sx), static_cast<int16_t>(sy)});
            int dx = e->x_root - last_press_x, dy = e->y_root - last_press_y;
            // Both presses must hit the same window. Presses at 1000 and 1400 ms, 2 pixels apart,
            // make a double click; at 1600 ms the second would be a new first press.
            bool again = under && under == last_press_window && e->time - last_press_time <= X11_DOUBLE_CLICK_MS &&
                         dx >= -4 && dx <= 4 && dy >= -4 && dy <= 4 && (GetClassWord(under, GCW_STYLE) & CS_DBLCLKS);
            if (again) {
                msg = WM_LBUTTONDBLCLK;
                last_press_window = 0;  // a third press starts again
            } else {
                last_press_window = under;
                last_press_time = e->time;
                last_press_x = e->x_root;
                last_press_y = e->y_root;
            }
        }
    } else if (e->button == Button3) {
        keys = press ? (keys | MK_RBUTTON) : (keys & ~MK_RBUTTON);
        msg = press ? WM_RBUTTONDOWN : WM_RBUTTONUP;
    } else {
        return 0;
    }
    HWND target = user_mouse_event_in(s->hwnd, msg, sx, sy, keys);
    follow_cursor(s);
    return target ? 1 : 0;
}

int motion_event(shown_window* s, XMotionEvent* e) {
    // Only the last of the motions waiting counts.
    XEvent next;
    while (XCheckTypedWindowEvent(x11.dpy, s->win, MotionNotify, &next)) *e = next.xmotion;
    x11.last_time = e->time;
    modifier_state(e->state);
    RECT tr;
    GetWindowRect(s->hwnd, &tr);
    HWND target = user_mouse_event_in(s->hwnd, WM_MOUSEMOVE, tr.left + e->x, tr.top + e->y, mouse_keys(e->state));
    follow_cursor(s);
    return target ? 1 : 0;
}

// Unlike a plain parent walk, this stops at the first window that is not a child, so a popup is
// not inside its owner. A null window is inside nothing.
bool inside(HWND child, HWND top) {
    for (int depth = 0; child && depth < 256; ++depth) {
        if (child == top) return true;
        if (!(GetWindowLong(child, GWL_STYLE) & WS_CHILD)) return false;
        child = GetParent(child);
    }
    return false;
}

int focus_event(shown_window* s, XFocusChangeEvent* e) {
    // These two report the focus passing to the window under the pointer or moving between this
    // window and one below it. Neither means that the window gained or lost the keyboard.
    if (e->detail == NotifyPointer || e->detail == NotifyInferior) return 0;
    if (e->type == FocusIn) {
        // The remembered child may have been destroyed or moved to another window since, so it is
        // checked before use; the top-level window itself is the fallback.
        HWND to = s->last_focus && IsWindow(s->last_focus) && inside(s->last_focus, s->hwnd) ? s->last_focus : s->hwnd;
        // If the focus is already in this window, the program put it there, and it must not be
        // overridden.
        if (!inside(GetFocus(), s->hwnd)) SetFocus(to);
        return 1;
    }
    HWND f = GetFocus();
    if (f && inside(f, s->hwnd)) {
        // Has to be saved before SetFocus(0) clears it. If the focus is already in another window
        // of this program, nothing is done.
        s->last_focus = f;
        SetFocus(0);
        return 1;
    }
    return 0;
}

int configure_event(shown_window* s, XConfigureEvent* e) {
    int x = e->x, y = e->y;
    Window child;
    // Window managers often put the window inside a frame, and the event's position is then
    // relative to that frame. The translation gives the place on the screen.
    XTranslateCoordinates(x11.dpy, s->win, x11.root, 0, 0, &x, &y, &child);
    RECT r;
    GetWindowRect(s->hwnd, &r);
    // Done before SetWindowPos, because drawing that it sets off is clipped by mark to the size
    // recorded here.
    if (e->width != s->width || e->height != s->height) make_pictures(s, e->width, e->height);
    // The display also reports the moves on_placed asked for. The window already has that place,
    // so the echo ends here.
    if (x == r.left && y == r.top && e->width == r.right - r.left && e->height == r.bottom - r.top) return 0;
    placing = true;
    SetWindowPos(s->hwnd, 0, x, y, e->width, e->height, SWP_NOZORDER | SWP_NOACTIVATE);
    placing = false;
    return 1;
}

int handle(XEvent* e) {
    // Selection events concern the helper window, which has no record, so they must be dealt with
    // before the lookup below.
    if (e->type == SelectionRequest) {
        x11_selection_request(&e->xselectionrequest);
        return 0;
    }
    if (e->type == SelectionClear) {
        x11_selection_clear();
        return 0;
    }
    shown_window* s = find_x(e->xany.window);
    if (!s || !IsWindow(s->hwnd)) return 0;
    switch (e->type) {
    case Expose:
        mark(s, rect_make(e->xexpose.x, e->xexpose.y, e->xexpose.x + e->xexpose.width, e->xexpose.y + e->xexpose.height));
        return 0;
    case MapNotify:
        s->mapped = true;
        // What was composed before the window was mapped never reached the screen.
        mark(s, rect_make(0, 0, s->width, s->height));
        if (s->want_focus) take_keyboard(s);
        return 0;
    case UnmapNotify: s->mapped = false; return 0;
    case ConfigureNotify: return configure_event(s, &e->xconfigure);
    case KeyPress:
    case KeyRelease: x11.last_time = e->xkey.time; return x11_key_event(&e->xkey, s->hwnd);
    case ButtonPress:
    case ButtonRelease: return button_event(s, &e->xbutton);
    case MotionNotify: return motion_event(s, &e->xmotion);
    case FocusIn:
    case FocusOut: return focus_event(s, &e->xfocus);
    case ClientMessage:
        if (e->xclient.message_type == x11.wm_protocols && static_cast<Atom>(e->xclient.data.l[0]) == x11.wm_delete) {
            // Only asks: the program decides what closing means, and the X window goes when
            // on_destroying is called.
            PostMessage(s->hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);
            return 1;
        }
        return 0;
    default: return 0;
    }
}

// Puts what changed on the screen and handles every event there is, until
// both are done. The program then waits on the connection, which only sees
// what the display has not sent yet: a transfer that cannot be written at
// once (a large picture to a busy server) has Xlib read the events that
// arrive meanwhile into its queue, so the pump ends only when flushing
// leaves the queue empty (XPending flushes, then reads). It stops at the
// first event that posts a message, the rest staying queued: the program
// takes that message with the keys' and buttons' state that event set (a
// Ctrl that a later event releases is still down for the key it came
// with), and the window service pumps again before it waits.
int on_pump(void) {
    int posted = 0;
    for (;;) {
        for (shown_window& s : shown)
            if (s.hwnd) present(&s);
        if (posted) {
            XFlush(x11.dpy);
            break;
        }
        if (!XPending(x11.dpy)) break;
        // If the queue runs dry without a message, the outer loop goes round again to paint what
        // the events marked, and then looks for new ones.
        while (!posted && XPending(x11.dpy)) {
            XEvent e;
            XNextEvent(x11.dpy, &e);
            // An input method takes the events it needs for composing characters; those must not
            // be handled as well.
            if (XFilterEvent(&e, None)) continue;
            posted += handle(&e);
        }
    }
    return posted;
}

// Replaces Xlib's default handler, which would end the program. Errors arrive late, so the request
// named may be well before the current call.
int on_error(Display* dpy, XErrorEvent* e) {
    char text[160];
    XGetErrorText(dpy, e->error_code, text, sizeof text);
    std::fprintf(stderr, "x11: %s (request %d)\n", text, e->request_code);
    return 0;
}

int on_io_error(Display*) {
    std::fprintf(stderr, "x11: the display went away\n");
    std::exit(1);
}

user_display_hooks hooks;

// Brings up a window that was visible before the display was opened; returning TRUE keeps the
// enumeration going.
BOOL show_existing(HWND hwnd, LPARAM) {
    if (IsWindowVisible(hwnd)) on_shown(hwnd, TRUE);
    return TRUE;
}

}  // namespace

int x11_open(const char* display_name) {
    // A second call keeps the open connection, whatever name it is given.
    if (x11.dpy) return 0;
    Display* dpy = XOpenDisplay(display_name);
    if (!dpy) {
        std::fprintf(stderr, "x11: cannot open the display %s\n", display_name ? display_name : XDisplayName(nullptr));
        return 1;
    }
    XVisualInfo want{};
    want.screen = DefaultScreen(dpy);
    want.c_class = TrueColor;
    want.depth = 24;
    int count = 0;
    XVisualInfo* found = XGetVisualInfo(dpy, VisualScreenMask | VisualClassMask | VisualDepthMask, &want, &count);
    if (!found || count == 0) {
        std::fprintf(stderr, "x11: the display has no true-colour visual of 24 bits\n");
        if (found) XFree(found);
        XCloseDisplay(dpy);
        return 1;
    }
    x11 = x11_state{};
    x11.dpy = dpy;
    x11.screen = DefaultScreen(dpy);
    x11.root = RootWindow(dpy, x11.screen);
    x11.visual = found[0].visual;
    x11.depth = found[0].depth;
    x11.red_mask = found[0].red_mask;
    x11.green_mask = found[0].green_mask;
    x11.blue_mask = found[0].blue_mask;
    XFree(found);
    x11.red_shift = shift_of(x11.red_mask);
    x11.green_shift = shift_of(x11.green_mask);
    x11.blue_shift = shift_of(x11.blue_mask);
    XSetErrorHandler(on_error);
    XSetIOErrorHandler(on_io_error);
    Bool detectable = False;
    XkbSetDetectableAutoRepeat(dpy, True, &detectable);  // a held key repeats presses only
    x11.wm_protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
    x11.wm_delete = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
    x11.net_wm_name = XInternAtom(dpy, "_NET_WM_NAME", False);
    x11.net_active = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
    x11.utf8_string = XInternAtom(dpy, "UTF8_STRING", False);
    x11.clipboard = XInternAtom(dpy, "CLIPBOARD", False);
    x11.targets = XInternAtom(dpy, "TARGETS", False);
    x11.text = XInternAtom(dpy, "TEXT", False);
    x11.incr = XInternAtom(dpy, "INCR", False);
    x11.property = XInternAtom(dpy, "LX_SELECTION", False);
    // Never mapped: it serves as owner of the selection and as the place where other programs'
    // answers are delivered.
    x11.helper = XCreateSimpleWindow(dpy, x11.root, -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(dpy, x11.helper, PropertyChangeMask);
    x11.gc = XCreateGC(dpy, x11.helper, 0, nullptr);
    x11.im = XOpenIM(dpy, nullptr, nullptr, nullptr);
    x11_keys_reset();
    hooks = user_display_hooks{on_shown,  on_placed, on_titled,          on_destroying,         on_raise,
                               on_changed, on_pump,  x11_translate,      on_beep,               x11_clipboard_opened,
                               x11_clipboard_changed, ConnectionNumber(dpy)};
    // Installed once the connection, atoms and helper window exist, because the hooks may be
    // called from here on.
    user_set_display(&hooks);
    kernel_set_message_box_hook(x11_message_box);
    // Windows shown already come up now.
    EnumWindows(show_existing, 0);
    return 0;
}

void x11_close(void) {
    if (!x11.dpy) return;
    // The hooks go first, so the window service no longer calls into records that are about to be
    // cleared. The X windows need no destroying of their own, as closing the connection removes
    // them.
    user_set_display(nullptr);
    kernel_set_message_box_hook(nullptr);
    for (shown_window& s : shown) {
        if (!s.hwnd) continue;
        if (s.cursor) XFreeCursor(x11.dpy, s.cursor);
        free_pictures(&s);
        s = shown_window{};
    }
    if (x11.im) XCloseIM(x11.im);
    XFreeGC(x11.dpy, x11.gc);
    XCloseDisplay(x11.dpy);
    // Clears dpy, which marks the display as closed and lets x11_open start afresh.
    x11 = x11_state{};
}

unsigned long x11_window_of(HWND hwnd) {
    shown_window* s = find(hwnd);
    return s ? s->win : 0;
}

namespace {

// Compares a window before its children, so an outer match wins over an inner one. The root has
// depth 0; windows at depth 9 are still compared, but not searched below.
Window find_named(Window w, const char* title, int depth) {
    char* name = nullptr;
    if (XFetchName(x11.dpy, w, &name) && name) {
        bool same = std::strcmp(name, title) == 0;
        XFree(name);
        if (same) return w;
    }
    if (depth > 8) return 0;
    Window root_return, parent;
    Window* children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(x11.dpy, w, &root_return, &parent, &children, &n)) return 0;
    Window found = 0;
    for (unsigned i = 0; i < n && !found; ++i) found = find_named(children[i], title, depth + 1);
    if (children) XFree(children);
    return found;
}

}  // namespace

unsigned long x11_find_window(const char* title) {
    if (!x11.dpy || !title) return 0;
    return find_named(x11.root, title, 0);
}

int x11_grab(unsigned long window, gdi_image* out) {
    *out = gdi_image{};
    if (!x11.dpy) return 1;
    XWindowAttributes a;
    // Reading the pixels of a window that is not viewable is an error in X, so this is settled
    // beforehand.
    if (!XGetWindowAttributes(x11.dpy, window, &a) || a.map_state != IsViewable) return 1;
    XImage* img = XGetImage(x11.dpy, window, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
    if (!img) return 1;
    size_t n = static_cast<size_t>(a.width) * static_cast<size_t>(a.height);
    uint32_t* px = static_cast<uint32_t*>(std::malloc(n * 4));
    if (!px) {
        XDestroyImage(img);
        return 1;
    }
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) {
            // The reverse of pixel_of: with masks 0xFF0000, 0xFF00 and 0xFF, the pixel 0x123456
            // becomes the COLORREF 0x563412.
            unsigned long p = XGetPixel(img, x, y);
            uint32_t r = static_cast<uint32_t>((p & x11.red_mask) >> x11.red_shift) & 0xFF;
            uint32_t g = static_cast<uint32_t>((p & x11.green_mask) >> x11.green_shift) & 0xFF;
            uint32_t b = static_cast<uint32_t>((p & x11.blue_mask) >> x11.blue_shift) & 0xFF;
            px[static_cast<size_t>(y) * static_cast<size_t>(a.width) + static_cast<size_t>(x)] = r | g << 8 | b << 16;
        }
    XDestroyImage(img);
    *out = gdi_image{a.width, a.height, px};
    return 0;
}

unsigned long x11_focus_window(void) {
    if (!x11.dpy) return 0;
    Window w = 0;
    int revert = 0;
    XGetInputFocus(x11.dpy, &w, &revert);
    // PointerRoot means that the focus follows the pointer, so no particular window has it. None
    // is already 0.
    return w == PointerRoot || w == x11.root ? 0 : w;
}

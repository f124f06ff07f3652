// window.cpp: window classes, the window table, creation and destruction,
// extra bytes, geometry, visibility, enabling, window text, enumeration and
// foreign windows.
//
// Handles are issued round-robin over 1..0xFFFE, so a freed handle comes back
// only after every other number has been used. Sibling lists keep creation
// order; the top-level list holds local top-level windows only.
#include "platform/user/user_impl.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

// Keeps every window and window class of the service and carries out the calls that create,
// change, find and destroy them. A window is a heap record reached through a table indexed by its
// handle; parent, child and sibling links are handles too, so a window has to be unlinked before
// its table slot is cleared. Messages go out through user_call_proc, and a procedure may destroy
// the window it runs for, so code that goes on afterwards first looks the handle up again with
// user_win. Foreign windows share the table and the handle numbers but have no class, procedure or
// place in a sibling list.
user_window* user_windows[65536];
HWND user_first_top, user_last_top;
// Lets painting code know whether work is waiting without a table scan, so has_update is to be
// changed through user_set_update.
int user_pending_paints;

namespace {

// Newest class first; a class stays at a fixed address because windows point straight at it
// through cls.
user_class* classes;
// Atoms run from 0xC000 to 0xFFFF, so none can equal the 0 that a null class name turns into.
ATOM next_atom = 0xC000;
HWND next_hwnd = 1;
// Local windows of any depth; foreign windows are not counted.
int live_windows;
user_toplevel_hook toplevel_hook;

// Returns a free number without reserving it; the caller fills the slot itself. With next_hwnd at
// 0xFFFE and that slot free, it returns 0xFFFE and the next search begins at 1. Handles 0 and
// 0xFFFF are never issued, and 0 is the result when every slot is taken.
HWND issue_handle() {
    for (uint32_t tries = 0; tries < 0xFFFE; ++tries) {
        HWND h = next_hwnd;
        next_hwnd = next_hwnd >= 0xFFFE ? 1 : static_cast<HWND>(next_hwnd + 1);
        if (user_windows[h] == nullptr) return h;
    }
    return 0;
}

// A name whose high bits are zero is really an atom and is compared by number. Other names match
// without regard to case, so "Button" finds "BUTTON".
user_class* find_class(LPCSTR name) {
    for (user_class* c = classes; c; c = c->next) {
        if (IS_INTRESOURCE(name) ? c->atom == static_cast<ATOM>(reinterpret_cast<uintptr_t>(name))
                                 : strcasecmp(c->name, name) == 0)
            return c;
    }
    return nullptr;
}

// Frees only memory the record owns outright. The surface and the system menu must be let go
// before this, as destroy_tree does.
void free_record(user_window* w) {
    std::free(w->text);
    std::free(w->extra);
    std::free(w->ptrs);
    std::free(w);
}

// Expects the table slot to be cleared already. If a procedure is still running for the window,
// the record is only marked here and the outermost user_call_proc frees it.
void release_record(user_window* w) {
    w->dead = true;
    if (w->busy == 0) free_record(w);
}

// The sibling list that holds `w`: its parent's children or the top level.
void sibling_list(const user_window* w, HWND** first, HWND** last) {
    // The choice rests on WS_CHILD, not on parent being set, because a top-level window's parent
    // field holds its owner.
    user_window* p = (w->style & WS_CHILD) ? user_entry(w->parent) : nullptr;
    *first = p ? &p->first_child : &user_first_top;
    *last = p ? &p->last_child : &user_last_top;
}

// Appends at the end, which makes the newest sibling the topmost one for hit testing, since that
// walks from last to first.
void link_window(user_window* w) {
    HWND* first;
    HWND* last;
    sibling_list(w, &first, &last);
    w->prev = *last;
    w->next = 0;
    if (*last) user_windows[*last]->next = w->handle;
    else *first = w->handle;
    *last = w->handle;
}

// Needs the neighbours and the parent to be in the table still, since it reaches them by handle.
void unlink_window(user_window* w) {
    HWND* first;
    HWND* last;
    sibling_list(w, &first, &last);
    if (w->prev) user_windows[w->prev]->next = w->next;
    else *first = w->next;
    if (w->next) user_windows[w->next]->prev = w->prev;
    else *last = w->prev;
    w->prev = w->next = 0;
}

bool is_top(const user_window* w) { return !(w->style & WS_CHILD); }

// Saturates instead of wrapping: 40000 becomes 32767, where a plain cast would give -25536.
int16_t clamp16(int v) { return static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v); }

// Destroys `w` and its subtree: WM_DESTROY before the children go, then
// WM_NCDESTROY after them.
void destroy_tree(user_window* w) {
    // A parent A with one child B sees this order: A WM_DESTROY, B WM_DESTROY, B WM_NCDESTROY, A
    // WM_NCDESTROY.
    HWND h = w->handle;
    // Set before the first message so that a DestroyWindow call from the WM_DESTROY handler
    // returns FALSE instead of starting a second teardown.
    w->destroying = true;
    user_call_proc(w, WM_DESTROY, 0, 0);
    // Reads first_child afresh on each pass, because the procedures called below may add or remove
    // children.
    while (w->first_child) {
        user_window* c = user_windows[w->first_child];
        if (c->destroying) {  // a child already on its way out higher up the stack
            unlink_window(c);
            continue;
        }
        destroy_tree(c);
    }
    user_call_proc(w, WM_NCDESTROY, 0, 0);
    // Other services drop their references while the handle still resolves; once the slot is
    // cleared the number can in time be issued again.
    user_input_forget(h);
    user_clipboard_forget(h);
    user_queue_forget(h);
    // Goes through the setter so that user_pending_paints no longer counts this window.
    if (w->has_update) user_set_update(w, false);
    if (w->surface && w->surface_free) w->surface_free(w->surface);
    w->surface = nullptr;
    if (w->sysmenu) user_menu_free(w->sysmenu);
    w->sysmenu = 0;
    // Must come before the slot is cleared, and the slot before release_record, which may free the
    // record at once.
    unlink_window(w);
    if (w->cls) --w->cls->windows;
    user_windows[h] = nullptr;
    --live_windows;
    release_record(w);
}

}  // namespace

// Handle 0 is never issued, so it yields null and callers need no separate test for it.
user_window* user_entry(HWND hwnd) {
    user_window* w = user_windows[hwnd];
    return w && !w->dead ? w : nullptr;
}

// Code that needs a class, a procedure or sibling links uses this lookup, since a foreign entry
// has none of them.
user_window* user_win(HWND hwnd) {
    user_window* w = user_windows[hwnd];
    return w && !w->dead && !w->is_foreign ? w : nullptr;
}

// Calls may nest, and busy counts the depth. A caller must not touch w afterwards until user_win
// finds the handle again, because the record may have been freed on the way out.
LRESULT user_call_proc(user_window* w, UINT msg, WPARAM wp, LPARAM lp) {
    if (!w->proc) return 0;
    ++w->busy;
    LRESULT r = w->proc(w->handle, msg, wp, lp);
    --w->busy;
    // Only the outermost call sees busy reach 0, so a window destroyed three calls deep is freed
    // when the first of them returns.
    if (w->dead && w->busy == 0) free_record(w);
    return r;
}

// Adds up positions from the window to its top-level ancestor, whose own position is in screen
// coordinates. An owner is not added, since the walk goes on only from WS_CHILD windows. The depth
// limit ends the loop whatever the parent links hold.
void user_client_origin(const user_window* w, int* x, int* y) {
    int ox = 0, oy = 0;
    for (int depth = 0; w && depth < 256; ++depth) {
        ox += w->x;
        oy += w->y;
        w = (w->style & WS_CHILD) ? user_win(w->parent) : nullptr;
    }
    *x = ox;
    *y = oy;
}

bool user_intersect(RECT* out, const RECT& a, const RECT& b) {
    RECT r{a.left > b.left ? a.left : b.left, a.top > b.top ? a.top : b.top,
           a.right < b.right ? a.right : b.right, a.bottom < b.bottom ? a.bottom : b.bottom};
    if (user_rect_empty(r)) {
        *out = RECT{0, 0, 0, 0};
        return false;
    }
    *out = r;
    return true;
}

// Grows acc to the bounding box, which can cover area in neither input: (0,0,10,10) with
// (20,20,30,30) gives (0,0,30,30). Empty rectangles are skipped, or their coordinates would
// stretch the box.
void user_union(RECT* acc, const RECT& r) {
    if (user_rect_empty(r)) return;
    if (user_rect_empty(*acc)) {
        *acc = r;
        return;
    }
    if (r.left < acc->left) acc->left = r.left;
    if (r.top < acc->top) acc->top = r.top;
    if (r.right > acc->right) acc->right = r.right;
    if (r.bottom > acc->bottom) acc->bottom = r.bottom;
}

// ---- classes ----------------------------------------------------------------------

ATOM RegisterClass(const WNDCLASS* wc) {
    if (!wc || !wc->lpfnWndProc || !wc->lpszClassName || IS_INTRESOURCE(wc->lpszClassName)) return 0;
    if (wc->cbClsExtra < 0 || wc->cbClsExtra > 1024 || wc->cbWndExtra < 0 || wc->cbWndExtra > 1024) return 0;
    size_t len = std::strlen(wc->lpszClassName);
    // The name must fit with its terminator, so 63 characters is the longest. A name that differs
    // from a registered one only in case counts as a duplicate.
    if (len == 0 || len >= sizeof(user_class::name) || find_class(wc->lpszClassName)) return 0;
    user_class* c = static_cast<user_class*>(std::calloc(1, sizeof(user_class)));
    if (!c) return 0;
    if (wc->cbClsExtra > 0) {
        c->extra = static_cast<uint8_t*>(std::calloc(1, static_cast<size_t>(wc->cbClsExtra)));
        if (!c->extra) {
            std::free(c);
            return 0;
        }
    }
    std::memcpy(c->name, wc->lpszClassName, len + 1);
    c->wc = *wc;
    // Points at the class's own copy, because the caller's string need not outlive this call.
    c->wc.lpszClassName = c->name;
    c->wc.lpszMenuName = nullptr;
    c->atom = next_atom;
    next_atom = next_atom == 0xFFFF ? 0xC000 : static_cast<ATOM>(next_atom + 1);
    c->next = classes;
    classes = c;
    return c->atom;
}

BOOL UnregisterClass(LPCSTR name, HINSTANCE) {
    // Holds the address of the link that leads to the current class, so removing the first one
    // needs no special case.
    user_class** link = &classes;
    for (; *link; link = &(*link)->next) {
        user_class* c = *link;
        bool match = IS_INTRESOURCE(name) ? c->atom == static_cast<ATOM>(reinterpret_cast<uintptr_t>(name))
                                          : (name && strcasecmp(c->name, name) == 0);
        if (!match) continue;
        // Live windows hold a raw pointer to the class, so it cannot be freed under them.
        if (c->windows > 0) return FALSE;
        *link = c->next;
        std::free(c->extra);
        std::free(c);
        return TRUE;
    }
    return FALSE;
}

BOOL GetClassInfo(HINSTANCE, LPCSTR name, WNDCLASS* out) {
    if (!name) return FALSE;
    // Makes the built-in control classes findable even when no window has been created yet.
    user_dialog_classes();
    user_class* c = find_class(name);
    if (!c) return FALSE;
    if (out) *out = c->wc;
    return TRUE;
}

WORD GetClassWord(HWND hwnd, int offset) {
    user_window* w = user_win(hwnd);
    if (!w || !w->cls) return 0;
    const WNDCLASS& wc = w->cls->wc;
    switch (offset) {
    case GCW_HBRBACKGROUND: return wc.hbrBackground;
    case GCW_HCURSOR: return wc.hCursor;
    case GCW_STYLE: return static_cast<WORD>(wc.style);
    default:
        // Both bytes must lie inside the extra area: with cbClsExtra 4 the last valid offset is 2.
        // With no extra bytes each offset fails here, so the null extra pointer is never read.
        if (offset < 0 || offset + 2 > wc.cbClsExtra) return 0;
        // The low byte comes first, so bytes 0x34, 0x12 read as 0x1234 on any host.
        return static_cast<WORD>(w->cls->extra[offset] | w->cls->extra[offset + 1] << 8);
    }
}

// Changes the class itself, so the new value holds for all windows of that class.
WORD SetClassWord(HWND hwnd, int offset, WORD value) {
    user_window* w = user_win(hwnd);
    if (!w || !w->cls) return 0;
    WORD old = GetClassWord(hwnd, offset);
    WNDCLASS& wc = w->cls->wc;
    switch (offset) {
    case GCW_HBRBACKGROUND: wc.hbrBackground = value; break;
    case GCW_HCURSOR: wc.hCursor = value; break;
    case GCW_STYLE: wc.style = value; break;
    default:
        if (offset < 0 || offset + 2 > wc.cbClsExtra) return 0;
        w->cls->extra[offset] = static_cast<uint8_t>(value);
        w->cls->extra[offset + 1] = static_cast<uint8_t>(value >> 8);
    }
    return old;
}

// ---- creation and destruction -------------------------------------------------------------

HWND CreateWindowEx(DWORD ex_style, LPCSTR class_name, LPCSTR title, DWORD style, int x, int y, int width,
                    int height, HWND parent, HMENU menu, HINSTANCE instance, void* param) {
    if (!class_name) return 0;
    user_dialog_classes();
    user_class* c = find_class(class_name);
    if (!c) return 0;
    bool child = (style & WS_CHILD) != 0;
    if (child && !user_win(parent)) return 0;
    if (!child && parent) {
        user_window* o = user_win(parent);
        if (!o) return 0;
        // The owner of a top-level window is a top-level window.
        for (int depth = 0; (o->style & WS_CHILD) && depth < 256; ++depth) o = user_win(o->parent);
        parent = o ? o->handle : 0;
    }
    // The default in x replaces y as well, and below the default in width replaces height,
    // whatever the caller gave for them.
    if (x == CW_USEDEFAULT) {
        x = USER_DEFAULT_X;
        y = USER_DEFAULT_Y;
    }
    if (width == CW_USEDEFAULT) {
        width = USER_DEFAULT_WIDTH;
        height = USER_DEFAULT_HEIGHT;
    }
    if (width < 0) width = 0;
    if (height < 0) height = 0;
    HWND h = issue_handle();
    if (!h) return 0;
    user_window* w = static_cast<user_window*>(std::calloc(1, sizeof(user_window)));
    if (!w) return 0;
    if (c->wc.cbWndExtra > 0) {
        w->extra = static_cast<uint8_t*>(std::calloc(1, static_cast<size_t>(c->wc.cbWndExtra)));
        if (!w->extra) {
            std::free(w);
            return 0;
        }
        w->extra_size = c->wc.cbWndExtra;
    }
    w->handle = h;
    w->cls = c;
    w->proc = c->wc.lpfnWndProc;
    // ShowWindow does nothing when the bit is already set, so leaving it in would suppress
    // WM_SHOWWINDOW and the first invalidation.
    w->style = style & ~WS_VISIBLE;  // shown after WM_CREATE
    w->ex_style = ex_style;
    w->parent = parent;
    w->x = clamp16(x);
    w->y = clamp16(y);
    w->width = clamp16(width);
    w->height = clamp16(height);
    // For a child the menu argument carries its control id, which GetDlgItem looks for.
    w->id = child ? menu : 0;
    w->instance = instance;
    w->scroll_max[0] = w->scroll_max[1] = 100;
    // The window is in the table, counted and linked before the first message, so its procedure
    // can already use the handle, for example to create children.
    user_windows[h] = w;
    ++live_windows;
    ++c->windows;
    link_window(w);

    // Carries the caller's style with WS_VISIBLE intact, but the position and size after defaults
    // and clamping.
    CREATESTRUCT cs{param, instance, menu, parent, w->height, w->width, w->y, w->x, style, title,
                    c->name, ex_style};
    // A zero result refuses the window. It then gets WM_NCDESTROY but no WM_DESTROY, unlike a
    // failure of WM_CREATE, which goes through DestroyWindow.
    if (!user_call_proc(w, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs))) {
        if (user_win(h)) {
            // Keeps a DestroyWindow call from the WM_NCDESTROY handler from releasing the record a
            // second time.
            w->destroying = true;
            user_call_proc(w, WM_NCDESTROY, 0, 0);
            unlink_window(w);
            --c->windows;
            user_windows[h] = nullptr;
            --live_windows;
            release_record(w);
        }
        return 0;
    }
    if (!user_win(h)) return 0;
    if (user_call_proc(w, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
        DestroyWindow(h);
        return 0;
    }
    if (!user_win(h)) return 0;
    user_call_proc(w, WM_SIZE, SIZE_RESTORED,
                   MAKELPARAM(static_cast<WORD>(user_client_width(w)), static_cast<WORD>(w->height)));
    if (!user_win(h)) return 0;
    user_call_proc(w, WM_MOVE, 0, MAKELPARAM(static_cast<WORD>(w->x), static_cast<WORD>(w->y)));
    if (!user_win(h)) return 0;
    // Runs only once the creation messages have succeeded; children are not reported.
    if (!child && toplevel_hook) toplevel_hook(h, TRUE);
    if (style & WS_VISIBLE) ShowWindow(h, SW_SHOW);
    // Showing the window runs its procedure too, so the handle is checked one last time.
    return user_win(h) ? h : 0;
}

HWND CreateWindow(LPCSTR class_name, LPCSTR title, DWORD style, int x, int y, int width, int height, HWND parent,
                  HMENU menu, HINSTANCE instance, void* param) {
    return CreateWindowEx(0, class_name, title, style, x, y, width, height, parent, menu, instance, param);
}

// Takes down owned top-level windows first, then moves the focus away, then hands the window and
// its children to destroy_tree. Returns FALSE for an unknown or foreign handle and for a window
// whose destruction has already begun.
BOOL DestroyWindow(HWND hwnd) {
    user_window* w = user_win(hwnd);
    if (!w || w->destroying) return FALSE;
    if (is_top(w)) {
        // Windows owned by this one go first.
        for (HWND o = user_first_top; o;) {
            user_window* ow = user_windows[o];
            HWND next = ow->next;
            if (ow->parent == hwnd && !ow->destroying) {
                DestroyWindow(o);
                // Procedures run by the nested call may have removed the window that next names.
                // Starting over still ends, because windows already being destroyed are skipped.
                next = user_first_top;  // the list changed; start over
            }
            o = next;
        }
        if (user_display) user_display->destroying(hwnd);
        if (toplevel_hook) toplevel_hook(hwnd, FALSE);
    }
    HWND focus = GetFocus();
    // Climbs from the focus window through its parents. Meeting w means the focus is on it or
    // inside it, and it is dropped while the whole tree still exists.
    for (user_window* f = user_win(focus); f; f = (f->style & WS_CHILD) ? user_win(f->parent) : nullptr) {
        if (f == w) {
            SetFocus(0);
            break;
        }
    }
    // Procedures may have run during SetFocus and destroyed the window, in which case the work is
    // done.
    if (!user_win(hwnd)) return TRUE;
    destroy_tree(w);
    return TRUE;
}

// Unlike most calls here, accepts foreign handles too.
BOOL IsWindow(HWND hwnd) {
    user_window* w = user_entry(hwnd);
    return w != nullptr;
}

// For a top-level window this is the owner, or 0 if it has none.
HWND GetParent(HWND hwnd) {
    user_window* w = user_win(hwnd);
    return w ? w->parent : 0;
}

HWND GetDlgItem(HWND parent, int id) {
    user_window* p = user_win(parent);
    if (!p) return 0;
    // Looks at direct children only and compares 16 bits of the id, so -1 finds a child whose id
    // is 0xFFFF. With duplicate ids the oldest child wins.
    for (HWND c = p->first_child; c; c = user_windows[c]->next)
        if (user_windows[c]->id == static_cast<uint16_t>(id) && !user_windows[c]->destroying) return c;
    return 0;
}

int GetDlgCtrlID(HWND hwnd) {
    user_window* w = user_win(hwnd);
    return w ? w->id : 0;
}

HWND GetWindow(HWND hwnd, UINT relation) {
    user_window* w = user_win(hwnd);
    if (!w) return 0;
    // Null here means the window belongs to the top-level list.
    user_window* p = (w->style & WS_CHILD) ? user_win(w->parent) : nullptr;
    switch (relation) {
    case GW_HWNDFIRST: return p ? p->first_child : user_first_top;
    case GW_HWNDLAST: return p ? p->last_child : user_last_top;
    case GW_HWNDNEXT: return w->next;
    case GW_HWNDPREV: return w->prev;
    case GW_OWNER: return is_top(w) ? w->parent : 0;
    case GW_CHILD: return w->first_child;
    default: return 0;
    }
}

namespace {

// Calls `proc` for a snapshot of handles, skipping those gone meanwhile.
BOOL enum_list(HWND* list, int n, WNDENUMPROC proc, LPARAM lp) {
    BOOL go_on = TRUE;
    for (int i = 0; i < n && go_on; ++i)
        if (user_win(list[i])) go_on = proc(list[i], lp);
    std::free(list);
    return TRUE;
}

int count_tree(HWND first) {
    int n = 0;
    for (HWND c = first; c; c = user_windows[c]->next) n += 1 + count_tree(user_windows[c]->first_child);
    return n;
}

// Lists each window before its descendants. It must visit exactly what count_tree counted, which
// holds because no procedure runs between the two.
void fill_tree(HWND first, HWND* list, int* n) {
    for (HWND c = first; c; c = user_windows[c]->next) {
        list[(*n)++] = c;
        fill_tree(user_windows[c]->first_child, list, n);
    }
}

}  // namespace

BOOL EnumWindows(WNDENUMPROC proc, LPARAM lp) {
    if (!proc) return FALSE;
    int n = user_toplevel_count();
    // One spare element keeps the request above zero bytes, as malloc(0) may return null and would
    // look like a failure.
    HWND* list = static_cast<HWND*>(std::malloc(sizeof(HWND) * static_cast<size_t>(n + 1)));
    if (!list) return FALSE;
    int k = 0;
    for (HWND h = user_first_top; h; h = user_windows[h]->next) list[k++] = h;
    return enum_list(list, k, proc, lp);
}

BOOL EnumTaskWindows(HTASK task, WNDENUMPROC proc, LPARAM lp) {
    if (task != GetCurrentTask()) return FALSE;
    return EnumWindows(proc, lp);
}

// There is a single task, numbered 1, and EnumTaskWindows refuses other numbers.
HTASK GetCurrentTask(void) { return 1; }

BOOL EnumChildWindows(HWND parent, WNDENUMPROC proc, LPARAM lp) {
    user_window* p = user_win(parent);
    if (!p || !proc) return FALSE;
    int n = count_tree(p->first_child);
    HWND* list = static_cast<HWND*>(std::malloc(sizeof(HWND) * static_cast<size_t>(n + 1)));
    if (!list) return FALSE;
    int k = 0;
    fill_tree(p->first_child, list, &k);
    return enum_list(list, k, proc, lp);
}

int user_toplevel_count(void) {
    int n = 0;
    for (HWND h = user_first_top; h; h = user_windows[h]->next) ++n;
    return n;
}

int user_window_count(void) { return live_windows; }

// ---- extra bytes ------------------------------------------------------------------

namespace {

// Drops the pointer slots whose four bytes meet [offset, offset + size).
void drop_pointers(user_window* w, int offset, int size) {
    if (!w->ptrs) return;
    for (int o = offset - 3; o < offset + size; ++o)
        if (o >= 0 && o < w->extra_size) w->ptrs[o] = nullptr;
}

}  // namespace

WORD GetWindowWord(HWND hwnd, int offset) {
    user_window* w = user_win(hwnd);
    if (!w) return 0;
    switch (offset) {
    case GWW_ID: return w->id;
    case GWW_HWNDPARENT: return w->parent;
    case GWW_HINSTANCE: return w->instance;
    default:
        if (offset < 0 || offset + 2 > w->extra_size) return 0;
        return static_cast<WORD>(w->extra[offset] | w->extra[offset + 1] << 8);
    }
}

WORD SetWindowWord(HWND hwnd, int offset, WORD value) {
    user_window* w = user_win(hwnd);
    if (!w) return 0;
    WORD old = GetWindowWord(hwnd, offset);
    switch (offset) {
    case GWW_ID: w->id = value; break;
    // A child's parent also decides which sibling list holds it, so only the owner of a top-level
    // window can be changed this way.
    case GWW_HWNDPARENT: if (is_top(w)) w->parent = value; break;
    case GWW_HINSTANCE: w->instance = value; break;
    default:
        if (offset < 0 || offset + 2 > w->extra_size) return 0;
        w->extra[offset] = static_cast<uint8_t>(value);
        w->extra[offset + 1] = static_cast<uint8_t>(value >> 8);
        // Once its bytes are overwritten a stored pointer no longer stands for them, so
        // GetWindowPtr must not return it.
        drop_pointers(w, offset, 2);
    }
    return old;
}

int32_t GetWindowLong(HWND hwnd, int offset) {
    user_window* w = user_win(hwnd);
    if (!w) return 0;
    switch (offset) {
    case GWL_STYLE: return static_cast<int32_t>(w->style);
    case GWL_EXSTYLE: return static_cast<int32_t>(w->ex_style);
    default:
        if (offset < 0 || offset + 4 > w->extra_size) return 0;
        // Built byte by byte, low byte first, so the offset needs no alignment.
        const uint8_t* p = w->extra + offset;
        return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                    static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
    }
}

int32_t SetWindowLong(HWND hwnd, int offset, int32_t value) {
    user_window* w = user_win(hwnd);
    if (!w) return 0;
    int32_t old = GetWindowLong(hwnd, offset);
    switch (offset) {
    case GWL_STYLE: w->style = static_cast<DWORD>(value); break;
    case GWL_EXSTYLE: w->ex_style = static_cast<DWORD>(value); break;
    default: {
        if (offset < 0 || offset + 4 > w->extra_size) return 0;
        uint8_t* p = w->extra + offset;
        uint32_t v = static_cast<uint32_t>(value);
        for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
        drop_pointers(w, offset, 4);
    }
    }
    return old;
}

void* GetWindowPtr(HWND hwnd, int offset) {
    user_window* w = user_win(hwnd);
    if (!w || !w->ptrs || offset < 0 || offset + 4 > w->extra_size) return nullptr;
    return w->ptrs[offset];
}

// Keeps the pointer in a side array because it may be wider than the four extra bytes it stands
// for; those bytes hold just 1 or 0 to show whether one is set. Returns the previous pointer,
// which the window never frees.
void* SetWindowPtr(HWND hwnd, int offset, void* p) {
    user_window* w = user_win(hwnd);
    if (!w || offset < 0 || offset + 4 > w->extra_size) return nullptr;
    if (!w->ptrs) {
        if (!p) {
            SetWindowLong(hwnd, offset, 0);
            return nullptr;
        }
        w->ptrs = static_cast<void**>(std::calloc(static_cast<size_t>(w->extra_size), sizeof(void*)));
        if (!w->ptrs) return nullptr;
    }
    void* old = w->ptrs[offset];
    SetWindowLong(hwnd, offset, p ? 1 : 0);  // also drops overlapping slots, this one included
    // Has to follow SetWindowLong, which clears this slot. A pointer set at offset 2 also removes
    // one stored at offset 0, since their bytes overlap.
    w->ptrs[offset] = p;
    return old;
}

// ---- geometry, visibility, enabling ------------------------------------------------------

BOOL EnableWindow(HWND hwnd, BOOL enable) {
    user_window* w = user_win(hwnd);
    if (!w) return FALSE;
    BOOL was_disabled = (w->style & WS_DISABLED) != 0;
    // Nothing changes and no WM_ENABLE is sent when the window is already in the requested state.
    if (was_disabled == !enable) return was_disabled;
    if (enable) {
        w->style &= ~WS_DISABLED;
    } else {
        w->style |= WS_DISABLED;
        if (GetFocus() == hwnd) SetFocus(0);
    }
    // Giving up the focus can run procedures that destroy the window, so w is used only if the
    // handle still resolves.
    if (user_win(hwnd)) user_call_proc(w, WM_ENABLE, enable ? TRUE : FALSE, 0);
    return was_disabled;
}

BOOL IsWindowEnabled(HWND hwnd) {
    user_window* w = user_win(hwnd);
    return w && !(w->style & WS_DISABLED);
}

BOOL ShowWindow(HWND hwnd, int command) {
    user_window* w = user_win(hwnd);
    if (!w) return FALSE;
    BOOL was_visible = (w->style & WS_VISIBLE) != 0;
    // Every command other than SW_HIDE counts as showing.
    bool show = command != SW_HIDE;
    if (show == static_cast<bool>(was_visible)) return was_visible;
    // Sent before the style bit changes, so the procedure still sees the old visibility.
    user_call_proc(w, WM_SHOWWINDOW, show ? TRUE : FALSE, 0);
    if (!user_win(hwnd)) return was_visible;
    if (show) {
        w->style |= WS_VISIBLE;
        InvalidateRect(hwnd, nullptr, TRUE);
    } else {
        w->style &= ~WS_VISIBLE;
    }
    if (user_display && is_top(w)) user_display->shown(hwnd, show ? TRUE : FALSE);
    else if (user_display) user_window_changed(w->parent, nullptr);
    return was_visible;
}

// True only if the window and each of its ancestors up to the top-level one have WS_VISIBLE. An
// owner's visibility does not matter.
BOOL IsWindowVisible(HWND hwnd) {
    user_window* w = user_win(hwnd);
    for (int depth = 0; w && depth < 256; ++depth) {
        if (!(w->style & WS_VISIBLE)) return FALSE;
        if (!(w->style & WS_CHILD)) return TRUE;
        w = user_win(w->parent);
    }
    return FALSE;
}

// The insert-after argument is ignored, so stacking stays in creation order. Messages go out only
// for what really changes, WM_SIZE before WM_MOVE.
BOOL SetWindowPos(HWND hwnd, HWND, int x, int y, int width, int height, UINT flags) {
    user_window* w = user_win(hwnd);
    if (!w) return FALSE;
    // Compares after clamping: a window asked to go to x 40000 sits at 32767, and asking again is
    // not a move.
    bool move = !(flags & SWP_NOMOVE) && (w->x != clamp16(x) || w->y != clamp16(y));
    if (width < 0) width = 0;
    if (height < 0) height = 0;
    bool size = !(flags & SWP_NOSIZE) && (w->width != clamp16(width) || w->height != clamp16(height));
    if (move) {
        // Position and size are both stored before any message, so the WM_SIZE handler already
        // sees the new position.
        w->x = clamp16(x);
        w->y = clamp16(y);
    }
    if (size) {
        w->width = clamp16(width);
        w->height = clamp16(height);
        if (w->has_update) {  // keep the invalid region inside the new client area
            RECT client = user_client_rect(w);
            RECT r;
            if (user_intersect(&r, w->update, client)) w->update = r;
            else user_set_update(w, false);
        }
        user_call_proc(w, WM_SIZE, SIZE_RESTORED,
                       MAKELPARAM(static_cast<WORD>(user_client_width(w)), static_cast<WORD>(w->height)));
        if (!user_win(hwnd)) return TRUE;
        if (!(flags & SWP_NOREDRAW)) InvalidateRect(hwnd, nullptr, TRUE);
    }
    if ((move || size) && user_display) {
        if (is_top(w)) user_display->placed(hwnd);
        else user_window_changed(w->parent, nullptr);
    }
    if (move) {
        user_call_proc(w, WM_MOVE, 0, MAKELPARAM(static_cast<WORD>(w->x), static_cast<WORD>(w->y)));
        if (!user_win(hwnd)) return TRUE;
    }
    if (flags & SWP_SHOWWINDOW) ShowWindow(hwnd, SW_SHOWNA);
    if (flags & SWP_HIDEWINDOW) ShowWindow(hwnd, SW_HIDE);
    return TRUE;
}

BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL repaint) {
    return SetWindowPos(hwnd, 0, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE | (repaint ? 0u : static_cast<UINT>(SWP_NOREDRAW)));
}

void GetClientRect(HWND hwnd, RECT* out) {
    if (!out) return;
    user_window* w = user_win(hwnd);
    *out = w ? user_client_rect(w) : RECT{0, 0, 0, 0};
}

// The far edges are clamped as well: x 32000 with width 1000 gives right 32767, so the difference
// of the edges can be less than the width.
void GetWindowRect(HWND hwnd, RECT* out) {
    if (!out) return;
    user_window* w = user_win(hwnd);
    if (!w) {
        *out = RECT{0, 0, 0, 0};
        return;
    }
    int x, y;
    user_client_origin(w, &x, &y);
    *out = RECT{clamp16(x), clamp16(y), clamp16(x + w->width), clamp16(y + w->height)};
}

// The client area starts at the window's own corner, since a vertical scroll bar takes space only
// from the right, so one origin serves both.
void ClientToScreen(HWND hwnd, POINT* p) {
    user_window* w = user_win(hwnd);
    if (!w || !p) return;
    int x, y;
    user_client_origin(w, &x, &y);
    p->x = clamp16(p->x + x);
    p->y = clamp16(p->y + y);
}

void ScreenToClient(HWND hwnd, POINT* p) {
    user_window* w = user_win(hwnd);
    if (!w || !p) return;
    int x, y;
    user_client_origin(w, &x, &y);
    p->x = clamp16(p->x - x);
    p->y = clamp16(p->y - y);
}

namespace {

// Descends into the topmost visible child that contains the point and returns w itself when there
// is none. Children are tested only inside their parent, so parts that stick out are never hit.
// Disabled windows are returned like others.
HWND hit_child(user_window* w, int x, int y) {
    // x, y in w's client coordinates; later children lie on top.
    for (HWND c = w->last_child; c; c = user_windows[c]->prev) {
        user_window* cw = user_windows[c];
        if (!(cw->style & WS_VISIBLE) || cw->destroying) continue;
        if (x >= cw->x && x < cw->x + cw->width && y >= cw->y && y < cw->y + cw->height)
            return hit_child(cw, x - cw->x, y - cw->y);
    }
    return w->handle;
}

}  // namespace

// Tests one given top-level window and ignores others that may cover it, whereas WindowFromPoint
// picks the newest one at the point.
HWND user_window_from_point_in(HWND top, POINT p) {
    user_window* w = user_win(top);
    if (!w || !user_is_top(w) || !(w->style & WS_VISIBLE) || w->destroying) return 0;
    if (p.x < w->x || p.x >= w->x + w->width || p.y < w->y || p.y >= w->y + w->height) return 0;
    return hit_child(w, p.x - w->x, p.y - w->y);
}

HWND WindowFromPoint(POINT p) {
    for (HWND h = user_last_top; h; h = user_windows[h]->prev) {
        user_window* w = user_windows[h];
        if (!(w->style & WS_VISIBLE) || w->destroying) continue;
        if (p.x >= w->x && p.x < w->x + w->width && p.y >= w->y && p.y < w->y + w->height)
            return hit_child(w, p.x - w->x, p.y - w->y);
    }
    return 0;
}

// ---- window text ----------------------------------------------------------------------

BOOL SetWindowText(HWND hwnd, LPCSTR text) {
    return SendMessage(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)) ? TRUE : FALSE;
}

int GetWindowText(HWND hwnd, char* buffer, int size) {
    if (!buffer || size <= 0) return 0;
    // Leaves the caller with an empty string if the procedure writes nothing.
    buffer[0] = 0;
    if (size > 0xFFFF) size = 0xFFFF;
    return static_cast<int>(SendMessage(hwnd, WM_GETTEXT, static_cast<WPARAM>(size), reinterpret_cast<LPARAM>(buffer)));
}

int GetWindowTextLength(HWND hwnd) { return static_cast<int>(SendMessage(hwnd, WM_GETTEXTLENGTH, 0, 0)); }

// ---- surfaces of the drawing service -----------------------------------------------------

void user_set_window_surface(HWND hwnd, void* surface, void (*free_fn)(void*)) {
    user_window* w = user_win(hwnd);
    if (!w) {
        if (surface && free_fn) free_fn(surface);
        return;
    }
    // Setting the same surface again must not free it, as it stays in use.
    if (w->surface && w->surface != surface && w->surface_free) w->surface_free(w->surface);
    w->surface = surface;
    w->surface_free = free_fn;
}

void* user_window_surface(HWND hwnd) {
    user_window* w = user_win(hwnd);
    return w ? w->surface : nullptr;
}

// ---- foreign windows ----------------------------------------------------------------------

HWND user_create_foreign_window(uint64_t cookie) {
    HWND h = issue_handle();
    if (!h) return 0;
    user_window* w = static_cast<user_window*>(std::calloc(1, sizeof(user_window)));
    if (!w) return 0;
    w->handle = h;
    w->is_foreign = true;
    w->cookie = cookie;
    user_windows[h] = w;
    return h;
}

BOOL user_destroy_foreign_window(HWND hwnd) {
    user_window* w = user_entry(hwnd);
    if (!w || !w->is_foreign) return FALSE;
    user_windows[hwnd] = nullptr;
    // Without a procedure busy stays 0, so the record is freed right here.
    release_record(w);
    return TRUE;
}

BOOL user_foreign_cookie(HWND hwnd, uint64_t* cookie) {
    user_window* w = user_entry(hwnd);
    if (!w || !w->is_foreign) return FALSE;
    if (cookie) *cookie = w->cookie;
    return TRUE;
}

// Scans the whole range of issued handles. If several windows share a cookie, the lowest handle is
// returned.
HWND user_find_foreign_window(uint64_t cookie) {
    for (uint32_t h = 1; h < 0xFFFF; ++h) {
        user_window* w = user_windows[h];
        if (w && w->is_foreign && !w->dead && w->cookie == cookie) return static_cast<HWND>(h);
    }
    return 0;
}

void user_set_toplevel_hook(user_toplevel_hook hook) { toplevel_hook = hook; }

// ---- reset --------------------------------------------------------------------------------

void user_reset(void) {
    // Cleared first so that the hook is not called for the windows destroyed below.
    toplevel_hook = nullptr;
    // Children need no pass of their own, as each goes with its top-level window.
    while (user_first_top) {
        HWND h = user_first_top;
        if (!DestroyWindow(h) && user_first_top == h) {
            user_window* w = user_windows[h];  // destroying already: take it out by force
            unlink_window(w);
        }
    }
    for (uint32_t h = 1; h < 0xFFFF; ++h) {
        user_window* w = user_windows[h];
        if (w && w->is_foreign) user_destroy_foreign_window(static_cast<HWND>(h));
    }
    user_set_foreign_hooks(nullptr, nullptr);
    user_set_broadcast_hook(nullptr);
    user_set_poll_hook(nullptr);
    user_set_idle_hook(nullptr, nullptr);
    // The other services are reset only after the windows are gone, because destroying a window
    // still calls into them.
    user_queue_reset();
    user_clipboard_reset();
    user_input_reset();
    user_dialog_reset();
    user_cursor_reset();
    user_menu_reset();
    user_use_real_clock();
    // Classes go last, since window records point at them and count themselves out on destruction.
    while (classes) {
        user_class* c = classes;
        classes = c->next;
        std::free(c->extra);
        std::free(c);
    }
}

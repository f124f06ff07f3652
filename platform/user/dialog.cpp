// dialog.cpp: modeless dialogs from templates registered as data, the
// built-in "STATIC" and "BUTTON" classes, IsDialogMessage, and the item
// states of system menus.
#include "platform/user/user_impl.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

namespace {

// ---- system menus -------------------------------------------------------------------

const UINT sysmenu_items[] = {SC_RESTORE, SC_MOVE, SC_SIZE, SC_MINIMIZE, SC_MAXIMIZE, SC_CLOSE, SC_TASKLIST};
constexpr int SYSMENU_ITEMS = sizeof(sysmenu_items) / sizeof(sysmenu_items[0]);

// The item states of one window's system menu. state[i] belongs to the command sysmenu_items[i],
// so the two arrays must keep the same order and length.
struct menu_record {
    HMENU handle;
    UINT state[SYSMENU_ITEMS];
    menu_record* next;
};
menu_record* menus;
// The next handle to try. 0 is never issued, because it stands for no menu.
HMENU next_menu = 1;

menu_record* find_menu(HMENU h) {
    for (menu_record* m = menus; m; m = m->next)
        if (m->handle == h) return m;
    return nullptr;
}

// Counts up and wraps from 0xFFFF to 1, passing over handles still in the list. 0xFFFF tries cover
// each nonzero handle once, so 0 comes back only when all are taken.
HMENU issue_menu() {
    for (uint32_t tries = 0; tries < 0xFFFF; ++tries) {
        HMENU h = next_menu;
        next_menu = next_menu == 0xFFFF ? 1 : static_cast<HMENU>(next_menu + 1);
        if (!find_menu(h)) return h;
    }
    return 0;
}

int item_index(UINT id) {
    for (int i = 0; i < SYSMENU_ITEMS; ++i)
        if (sysmenu_items[i] == id) return i;
    return -1;
}

// ---- dialog templates -------------------------------------------------------------------

struct dialog_entry {
    HINSTANCE instance;
    char* name;  // null when registered by id
    uint16_t id;
    // Borrowed, not copied: the template must outlive its registration.
    const user_dialog_template* t;
    dialog_entry* next;
};
dialog_entry* dialogs;
bool classes_registered;
// Null until user_set_control_paint_hook installs one.
void (*control_paint_hook)(HWND hwnd, int kind);

// WM_PAINT of a built-in control: the drawing service's painting when it is
// linked, else DefWindowProc's.
LRESULT paint_control(HWND hwnd, int kind, WPARAM wp, LPARAM lp) {
    if (!control_paint_hook) return DefWindowProc(hwnd, WM_PAINT, wp, lp);
    control_paint_hook(hwnd, kind);
    return 0;
}

bool entry_matches(const dialog_entry* d, HINSTANCE instance, LPCSTR name) {
    if (d->instance != instance) return false;
    // A name may be a 16-bit id carried in the pointer itself. This test has to come before
    // strcasecmp, which would otherwise read memory at that small number. An entry matches only in
    // the form it was registered in, and text is compared without regard to case.
    if (IS_INTRESOURCE(name)) return !d->name && d->id == static_cast<uint16_t>(reinterpret_cast<uintptr_t>(name));
    return d->name && strcasecmp(d->name, name) == 0;
}

// Carries the dialog procedure through CreateWindowEx's last parameter to WM_NCCREATE. It lives on
// CreateDialogParam's stack, so the window keeps the procedure and not this pointer.
struct dialog_create {
    DLGPROC proc;
};

// FALSE, meaning not handled, also covers a window that is gone or has no dialog procedure yet.
BOOL call_dlgproc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    user_window* w = user_win(hwnd);
    return w && w->dlgproc ? w->dlgproc(hwnd, msg, wp, lp) : FALSE;
}

// The dialog procedure sees each message first, except WM_NCCREATE, and a nonzero answer ends the
// handling there with TRUE. What it declines goes on to the defaults below.
LRESULT dialog_wndproc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
        const CREATESTRUCT* cs = reinterpret_cast<const CREATESTRUCT*>(lp);
        const dialog_create* dc = static_cast<const dialog_create*>(cs->lpCreateParams);
        user_window* w = user_win(hwnd);
        if (w && dc) w->dlgproc = dc->proc;
        return DefWindowProc(hwnd, msg, wp, lp);
    }
    if (call_dlgproc(hwnd, msg, wp, lp)) return TRUE;
    // Closing is turned into the Cancel command, as Escape is in IsDialogMessage. The window is
    // not destroyed here; that is left to whoever handles IDCANCEL.
    if (msg == WM_CLOSE) {
        SendMessage(hwnd, WM_COMMAND, IDCANCEL, MAKELPARAM(GetDlgItem(hwnd, IDCANCEL), 0));
        return 0;
    }
    return DefWindowProc(hwnd, msg, wp, lp);
}

// The common end of mouse, space bar and user_click_button clicks. The parent gets WM_COMMAND with
// the button's id in wParam, its handle in the low word of lParam and 0, the click notification,
// in the high word. A disabled button sends nothing.
void notify_click(HWND button) {
    if (!IsWindowEnabled(button)) return;
    HWND parent = GetParent(button);
    SendMessage(parent, WM_COMMAND, static_cast<WPARAM>(GetDlgCtrlID(button)), MAKELPARAM(button, 0));
}

LRESULT button_wndproc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    // Pressing only moves the focus; the click is reported on release.
    case WM_LBUTTONDOWN: SetFocus(hwnd); return 0;
    case WM_LBUTTONUP: notify_click(hwnd); return 0;
    case WM_PAINT: return paint_control(hwnd, USER_CONTROL_BUTTON, wp, lp);
    default: return DefWindowProc(hwnd, msg, wp, lp);
    }
}

LRESULT static_wndproc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_PAINT) return paint_control(hwnd, USER_CONTROL_STATIC, wp, lp);
    return DefWindowProc(hwnd, msg, wp, lp);
}

bool is_push_button(HWND h) {
    user_window* w = user_win(h);
    if (!w || !w->cls) return false;
    // The low four bits of the style hold the button's type. Plain push buttons are 0 and default
    // ones 1, so a check box, with a higher type, does not pass.
    return strcasecmp(w->cls->name, "BUTTON") == 0 && (w->style & 0x0F) <= BS_DEFPUSHBUTTON;
}

// Climbs from h through its parents. The dialog itself counts as inside, but a window without
// WS_CHILD ends the climb, so a popup belonging to the dialog does not. The depth limit ends the
// loop even if the parent links formed a ring.
bool inside(HWND dlg, HWND h) {
    for (int depth = 0; h && depth < 256; ++depth) {
        if (h == dlg) return true;
        user_window* w = user_win(h);
        if (!w || !(w->style & WS_CHILD)) return false;
        h = w->parent;
    }
    return false;
}

}  // namespace

void user_set_control_paint_hook(void (*hook)(HWND hwnd, int kind)) { control_paint_hook = hook; }

void user_dialog_classes(void) {
    if (classes_registered) return;
    classes_registered = true;
    // One structure serves the three registrations, so a field keeps its value until it is set
    // again: the redraw style set for BUTTON also applies to STATIC, but not to DIALOG.
    // Backgrounds are a system colour index plus 1, which keeps index 0 distinct from no brush.
    WNDCLASS wc{};
    wc.lpfnWndProc = dialog_wndproc;
    wc.hbrBackground = static_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = "DIALOG";
    RegisterClass(&wc);
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = button_wndproc;
    wc.hbrBackground = static_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = "BUTTON";
    RegisterClass(&wc);
    wc.lpfnWndProc = static_wndproc;
    wc.hbrBackground = static_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = "STATIC";
    RegisterClass(&wc);
}

// ---- menus ------------------------------------------------------------------------------

HMENU GetSystemMenu(HWND hwnd, BOOL revert) {
    user_window* w = user_win(hwnd);
    if (!w || !(w->style & WS_SYSMENU)) return 0;
    // A handle stored in the window may name a record that has since been freed; the lookup then
    // finds nothing and a new record is made.
    menu_record* m = w->sysmenu ? find_menu(w->sysmenu) : nullptr;
    if (!m) {
        m = static_cast<menu_record*>(std::calloc(1, sizeof(menu_record)));
        if (!m) return 0;
        m->handle = issue_menu();
        if (!m->handle) {
            std::free(m);
            return 0;
        }
        m->next = menus;
        menus = m;
        w->sysmenu = m->handle;
    }
    if (revert)
        for (UINT& s : m->state) s = MF_ENABLED;
    // The handle is returned after a revert too, and it stays the same one.
    return m->handle;
}

// Returns the item's previous state, or -1 for an unknown menu or command. Only the grayed and
// disabled bits are kept. Graying an enabled item returns 0, and enabling it again returns
// MF_GRAYED.
int EnableMenuItem(HMENU menu, UINT id, UINT flags) {
    menu_record* m = find_menu(menu);
    int i = item_index(id);
    if (!m || i < 0) return -1;
    int old = static_cast<int>(m->state[i]);
    m->state[i] = flags & (MF_GRAYED | MF_DISABLED);
    return old;
}

int user_menu_item_state(HMENU menu, UINT id) {
    menu_record* m = find_menu(menu);
    int i = item_index(id);
    return m && i >= 0 ? static_cast<int>(m->state[i]) : -1;
}

void user_menu_free(HMENU menu) {
    // `link` points at the pointer that leads to the record, so removing the first one needs no
    // separate case. An unknown handle changes nothing.
    for (menu_record** link = &menus; *link; link = &(*link)->next) {
        if ((*link)->handle == menu) {
            menu_record* m = *link;
            *link = m->next;
            std::free(m);
            return;
        }
    }
}

// next_menu is not set back, so numbering carries on from where it was.
void user_menu_reset(void) {
    while (menus) {
        menu_record* m = menus;
        menus = m->next;
        std::free(m);
    }
}

// ---- dialogs ----------------------------------------------------------------------------

BOOL user_register_dialog(HINSTANCE instance, LPCSTR name, const user_dialog_template* t) {
    if (!name || !t) return FALSE;
    // Registering again replaces the earlier entry. This keeps at most one entry for each instance
    // and name, which is why CreateDialogParam can search the whole list without stopping at a
    // match.
    user_unregister_dialog(instance, name);
    dialog_entry* d = static_cast<dialog_entry*>(std::calloc(1, sizeof(dialog_entry)));
    if (!d) return FALSE;
    if (IS_INTRESOURCE(name)) {
        d->id = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(name));
    } else {
        size_t len = std::strlen(name);
        d->name = static_cast<char*>(std::malloc(len + 1));
        if (!d->name) {
            std::free(d);
            return FALSE;
        }
        std::memcpy(d->name, name, len + 1);
    }
    d->instance = instance;
    d->t = t;
    d->next = dialogs;
    dialogs = d;
    return TRUE;
}

void user_unregister_dialog(HINSTANCE instance, LPCSTR name) {
    for (dialog_entry** link = &dialogs; *link; link = &(*link)->next) {
        if (entry_matches(*link, instance, name)) {
            dialog_entry* d = *link;
            *link = d->next;
            // The name is null for an entry registered by id, and free accepts that.
            std::free(d->name);
            std::free(d);
            return;
        }
    }
}

void user_dialog_reset(void) {
    while (dialogs) {
        dialog_entry* d = dialogs;
        dialogs = d->next;
        std::free(d->name);
        std::free(d);
    }
    classes_registered = false;  // user_reset removes every class, these included
}

// Builds the dialog and its controls hidden, sends WM_INITDIALOG, then shows the dialog if the
// template asks for it. Returns 0 when no template matches, when a window cannot be created, or
// when the dialog is gone after its initialization.
HWND CreateDialogParam(HINSTANCE instance, LPCSTR name, HWND owner, DLGPROC proc, LPARAM init) {
    const user_dialog_template* t = nullptr;
    for (dialog_entry* d = dialogs; d; d = d->next)
        if (entry_matches(d, instance, name)) t = d->t;
    if (!t) return 0;
    user_dialog_classes();
    // Dialog units: 4 horizontal units make one USER_DLG_BASE_X and 8 vertical ones make one
    // USER_DLG_BASE_Y. Multiplying first keeps the fraction: with a base of 8, 6 units give 48 / 4
    // = 12, while dividing first would give 8.
    auto px = [](int units) { return units * USER_DLG_BASE_X / 4; };
    auto py = [](int units) { return units * USER_DLG_BASE_Y / 8; };
    int x = px(t->x), y = py(t->y);
    if (!(t->style & WS_CHILD) && owner) {  // template positions are from the owner's client area
        POINT o{0, 0};
        ClientToScreen(owner, &o);
        x += o.x;
        y += o.y;
    }
    dialog_create dc{proc};
    // WS_VISIBLE is held back so that the dialog does not appear before its controls exist and
    // WM_INITDIALOG has run.
    HWND dlg = CreateWindowEx(0, "DIALOG", t->caption, t->style & ~WS_VISIBLE, x, y, px(t->cx), py(t->cy), owner, 0,
                              instance, &dc);
    if (!dlg) return 0;
    HWND first_tab = 0;
    for (int i = 0; i < t->item_count; ++i) {
        const user_dialog_item& it = t->items[i];
        DWORD style = it.style | WS_CHILD;
        HWND item = CreateWindowEx(0, it.class_name, it.text, style, px(it.x), py(it.y), px(it.cx), py(it.cy), dlg,
                                   static_cast<HMENU>(it.id), instance, nullptr);
        // One missing control fails the whole dialog, so a caller never receives a partly built
        // one.
        if (!item) {
            DestroyWindow(dlg);
            return 0;
        }
        if (!first_tab && (style & WS_TABSTOP)) first_tab = item;
    }
    // TRUE from the dialog procedure asks for the focus to go to the first tab stop; FALSE leaves
    // the focus where the procedure put it.
    if (call_dlgproc(dlg, WM_INITDIALOG, first_tab, init) && first_tab) SetFocus(first_tab);
    // The procedure may have destroyed the dialog during WM_INITDIALOG, and its handle must then
    // not be returned.
    if (!IsWindow(dlg)) return 0;
    if (t->style & WS_VISIBLE) ShowWindow(dlg, SW_SHOWNORMAL);
    return dlg;
}

HWND CreateDialog(HINSTANCE instance, LPCSTR name, HWND owner, DLGPROC proc) {
    return CreateDialogParam(instance, name, owner, proc, 0);
}

// TRUE means the message has been dealt with, ordinary dispatch included, so the caller must not
// dispatch it again. FALSE means it does not belong to this dialog.
BOOL IsDialogMessage(HWND dlg, MSG* msg) {
    if (!msg || !user_win(dlg) || !inside(dlg, msg->hwnd)) return FALSE;
    if (msg->message == WM_KEYDOWN) {
        if (msg->wParam == VK_RETURN) {
            // Return presses the first default push button among the direct children, with that
            // button's id. Without one, IDOK is sent with a null handle.
            int id = IDOK;
            HWND button = 0;
            user_window* d = user_win(dlg);
            for (HWND c = d->first_child; c; c = user_windows[c]->next)
                if (is_push_button(c) && (user_windows[c]->style & 0x0F) == BS_DEFPUSHBUTTON) {
                    button = c;
                    id = GetDlgCtrlID(c);
                    break;
                }
            // With a disabled default button no command is sent, yet the key still counts as
            // handled.
            if (!button || IsWindowEnabled(button)) SendMessage(dlg, WM_COMMAND, static_cast<WPARAM>(id), MAKELPARAM(button, 0));
            return TRUE;
        }
        if (msg->wParam == VK_ESCAPE) {
            SendMessage(dlg, WM_COMMAND, IDCANCEL, MAKELPARAM(GetDlgItem(dlg, IDCANCEL), 0));
            return TRUE;
        }
        // Space clicks only when the message is for a push button; elsewhere, as in a text field,
        // it is dispatched normally.
        if (msg->wParam == VK_SPACE && is_push_button(msg->hwnd)) {
            notify_click(msg->hwnd);
            return TRUE;
        }
    }
    // The WM_CHAR that follows a translated Return or Escape key press is dropped, as the
    // WM_KEYDOWN has already been acted on and the control should not receive the character as
    // well.
    if (msg->message == WM_CHAR && (msg->wParam == VK_RETURN || msg->wParam == VK_ESCAPE)) return TRUE;
    DispatchMessage(msg);
    return TRUE;
}

// A click made by the program: it neither moves the focus nor sends mouse messages, and a handle
// that names no window is ignored.
void user_click_button(HWND button) {
    if (user_win(button)) notify_click(button);
}

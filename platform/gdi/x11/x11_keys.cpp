// x11_keys.cpp: keys of the display: the virtual key of each press and
// release, and the character it typed, kept until TranslateMessage asks.
//
// A press posts WM_KEYDOWN (WM_SYSKEYDOWN with Alt) to the focus (or, with
// no focus, to the top-level window) and remembers the Unicode character the
// display made of it, by the message's key, lParam and time. TranslateMessage
// of that message converts the character to the keyboard's code page then,
// not at the press, so a program that changed the code page for the text at
// the caret after the keys before it gets the right byte.
#include <X11/keysym.h>

#include <cstring>

#include "platform/gdi/x11/x11_impl.h"

namespace {

struct typed_key {
    bool live;
    UINT msg;
    WPARAM vk;
    LPARAM lp;
    DWORD time;
    uint32_t ch;   // the character, 0 = none
};
enum { TYPED_MAX = 64 };
typed_key typed[TYPED_MAX];
int typed_next;

struct window_ic {
    Window win;
    XIC ic;
};
enum { IC_MAX = 64 };
window_ic ics[IC_MAX];

// An input context per window, for the display's own keyboard mapping
// (every keysym to its character, compose sequences); null without one.
XIC ic_of(Window win) {
    if (!x11.im) return nullptr;
    window_ic* free_slot = nullptr;
    for (window_ic& w : ics) {
        if (w.win == win && w.ic) return w.ic;
        if (!w.ic && !free_slot) free_slot = &w;
    }
    if (!free_slot) return nullptr;
    XIC ic = XCreateIC(x11.im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, win, XNFocusWindow, win,
                       static_cast<void*>(nullptr));
    if (ic) *free_slot = window_ic{win, ic};
    return ic;
}

struct key_map {
    KeySym sym;
    int vk;
};
const key_map keys[] = {
    {XK_BackSpace, VK_BACK}, {XK_Tab, VK_TAB},         {XK_ISO_Left_Tab, VK_TAB}, {XK_Return, VK_RETURN},
    {XK_KP_Enter, VK_RETURN}, {XK_Escape, VK_ESCAPE},  {XK_space, VK_SPACE},      {XK_Prior, VK_PRIOR},
    {XK_Next, VK_NEXT},      {XK_End, VK_END},         {XK_Home, VK_HOME},        {XK_Left, VK_LEFT},
    {XK_Up, VK_UP},          {XK_Right, VK_RIGHT},     {XK_Down, VK_DOWN},        {XK_Insert, VK_INSERT},
    {XK_Delete, VK_DELETE},  {XK_KP_Prior, VK_PRIOR},  {XK_KP_Next, VK_NEXT},     {XK_KP_End, VK_END},
    {XK_KP_Home, VK_HOME},   {XK_KP_Left, VK_LEFT},    {XK_KP_Up, VK_UP},         {XK_KP_Right, VK_RIGHT},
    {XK_KP_Down, VK_DOWN},   {XK_KP_Insert, VK_INSERT}, {XK_KP_Delete, VK_DELETE}, {XK_Shift_L, VK_SHIFT},
    {XK_Shift_R, VK_SHIFT},  {XK_Control_L, VK_CONTROL}, {XK_Control_R, VK_CONTROL}, {XK_Alt_L, VK_MENU},
    {XK_Alt_R, VK_MENU},
};
constexpr int VK_F1 = 0x70;
constexpr int VK_CHARACTER = 0xE5;  // a key known only by the character it types

int vk_of(KeySym sym) {
    if (sym >= XK_a && sym <= XK_z) return static_cast<int>(sym - XK_a) + 'A';
    if (sym >= XK_A && sym <= XK_Z) return static_cast<int>(sym - XK_A) + 'A';
    if (sym >= XK_0 && sym <= XK_9) return static_cast<int>(sym - XK_0) + '0';
    if (sym >= XK_F1 && sym <= XK_F12) return static_cast<int>(sym - XK_F1) + VK_F1;
    for (const key_map& k : keys)
        if (k.sym == sym) return k.vk;
    return 0;
}

// The first character of UTF-8 bytes, 0 when there is none.
uint32_t first_char(const char* s, int n) {
    if (n <= 0) return 0;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(s);
    if (p[0] < 0x80) return p[0];
    int more = p[0] >= 0xF0 ? 3 : p[0] >= 0xE0 ? 2 : p[0] >= 0xC0 ? 1 : -1;
    if (more < 0 || more >= n) return 0;
    uint32_t c = p[0] & (0x3F >> more);
    for (int i = 1; i <= more; ++i) c = c << 6 | (p[i] & 0x3F);
    return c;
}

// The character a key typed: through the input context when there is one,
// else the keysym's own (Latin-1 and Unicode keysyms).
uint32_t char_of(XKeyEvent* e, KeySym* sym) {
    char buf[32];
    XIC ic = ic_of(e->window);
    if (ic) {
        Status status = 0;
        int n = Xutf8LookupString(ic, e, buf, sizeof buf - 1, sym, &status);
        if (status == XLookupChars || status == XLookupBoth) return first_char(buf, n);
        if (status == XLookupKeySym) return 0;
    }
    int n = XLookupString(e, buf, sizeof buf - 1, sym, nullptr);
    if (n == 1 && static_cast<uint8_t>(buf[0]) < 0x20) return static_cast<uint8_t>(buf[0]);
    if ((*sym >= 0x20 && *sym <= 0x7E) || (*sym >= 0xA0 && *sym <= 0xFF)) return static_cast<uint32_t>(*sym);
    if ((*sym & 0xFF000000) == 0x01000000) return static_cast<uint32_t>(*sym & 0xFFFFFF);
    return 0;
}

}  // namespace

int x11_key_event(XKeyEvent* e, HWND top) {
    const bool press = e->type == KeyPress;
    KeySym sym = NoSymbol;
    uint32_t ch = press ? char_of(e, &sym) : 0;
    if (!press) sym = XLookupKeysym(e, 0);
    if (sym == NoSymbol) sym = XLookupKeysym(e, 0);
    int vk = vk_of(sym);
    if (vk == 0 && ch >= 0x20) vk = VK_CHARACTER;
    if (vk == 0) return 0;
    // The modifiers as the event found them, then this key's own change.
    user_set_key_state(VK_SHIFT, (e->state & ShiftMask) ? TRUE : FALSE);
    user_set_key_state(VK_CONTROL, (e->state & ControlMask) ? TRUE : FALSE);
    user_set_key_state(VK_MENU, (e->state & Mod1Mask) ? TRUE : FALSE);
    const bool was_down = GetKeyState(vk) < 0;
    user_set_key_state(vk, press ? TRUE : FALSE);
    const bool alt = (e->state & Mod1Mask) != 0 || (press && vk == VK_MENU);
    UINT msg = press ? (alt ? WM_SYSKEYDOWN : WM_KEYDOWN) : (alt ? WM_SYSKEYUP : WM_KEYUP);
    uint32_t flags = static_cast<uint32_t>(e->keycode & 0xFF) << 16;
    if (alt) flags |= 1u << 29;
    if (press && was_down) flags |= 1u << 30;
    if (!press) flags |= 3u << 30;
    LPARAM lp = static_cast<LPARAM>(flags | 1u);
    HWND target = GetFocus();
    if (!target) target = top;
    if (!PostMessage(target, msg, static_cast<WPARAM>(vk), lp)) return 0;
    if (press) {
        // The message waits in the queue: it carries the time it was posted.
        typed[typed_next] = typed_key{true, msg, static_cast<WPARAM>(vk), lp, GetTickCount(), ch};
        typed_next = (typed_next + 1) % TYPED_MAX;
    }
    return 1;
}

BOOL x11_translate(const MSG* msg) {
    for (typed_key& t : typed) {
        if (!t.live || t.msg != msg->message || t.vk != msg->wParam || t.lp != msg->lParam || t.time != msg->time) continue;
        t.live = false;
        const UINT char_msg = msg->message == WM_SYSKEYDOWN ? WM_SYSCHAR : WM_CHAR;
        if (t.ch == 0) return TRUE;  // a key that types nothing
        if (t.ch < 0x20) return PostMessage(msg->hwnd, char_msg, static_cast<WPARAM>(t.ch), msg->lParam);
        if (t.ch == 0x7F) return TRUE;
        uint32_t chars[256];
        if (!gdi_code_page_chars(user_keyboard_code_page(), chars)) return TRUE;
        for (int b = 0x20; b < 256; ++b)
            if (b != 0x7F && chars[b] == t.ch) return PostMessage(msg->hwnd, char_msg, static_cast<WPARAM>(b), msg->lParam);
        MessageBeep(0);  // the text at the caret cannot hold it
        return TRUE;
    }
    return FALSE;
}

void x11_keys_forget(unsigned long win) {
    for (window_ic& w : ics)
        if (w.ic && w.win == win) {
            XDestroyIC(w.ic);
            w = window_ic{};
        }
}

void x11_keys_reset(void) {
    for (typed_key& t : typed) t = typed_key{};
    typed_next = 0;
    for (window_ic& w : ics) w = window_ic{};
}

// x11_impl.h: the state the source files of the X display share. Only
// platform/gdi/x11 includes this.
#pragma once
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "platform/gdi/gdi_impl.h"
#include "platform/gdi/x11/x11.h"

struct x11_state {
    Display* dpy;
    int screen;
    Window root;
    Visual* visual;
    int depth;
    unsigned long red_mask, green_mask, blue_mask;
    int red_shift, green_shift, blue_shift;
    GC gc;
    Window helper;      // unmapped: owns the selection, receives its answers
    XIM im;
    Time last_time;     // of the last event with a time
    Atom wm_protocols, wm_delete, net_wm_name, net_active, utf8_string, clipboard, targets, text, incr, property;
};
extern x11_state x11;

// x11_keys.cpp: a key event turned into messages; TranslateMessage's part.
// Returns the messages posted.
int x11_key_event(XKeyEvent* e, HWND top);
BOOL x11_translate(const MSG* msg);
void x11_keys_reset(void);
void x11_keys_forget(unsigned long win);  // a window goes: its input context too

// x11_clipboard.cpp: the CLIPBOARD selection.
void x11_clipboard_opened(void);
void x11_clipboard_changed(void);
void x11_selection_request(XSelectionRequestEvent* e);
void x11_selection_clear(void);

// x11_message_box.cpp: the message box window.
int x11_message_box(HWND owner, const char* text, const char* caption, UINT style);

// x11.h: the X display as the screen of the window and drawing services.
// A program chooses it at start (x11_open); without it everything stays
// headless. Built as its own library (platform_x11, linking Xlib), so only
// a program that opens a display needs the X libraries.
//
// What it promises once open:
//   - every visible local top-level window is a window of the display, at
//     the window's place and size, titled with its text; hiding, moving,
//     sizing and destroying follow; BringWindowToTop raises it and gives it
//     the keyboard;
//   - what a window shows (its raster and its children's, composed as
//     gdi_compose_window does, with scroll bars, and the caret inverted over
//     them) is put on the display whenever it changed and when the display
//     asks (expose), before the program next waits;
//   - keys become WM_KEYDOWN / WM_KEYUP (WM_SYSKEYDOWN / WM_SYSKEYUP with
//     Alt) for the window with the focus, and TranslateMessage turns one into
//     the character it typed, as a byte of the keyboard's code page
//     (user_set_keyboard_code_page), or beeps when the code page lacks it;
//   - the mouse becomes WM_MOUSEMOVE, WM_LBUTTONDOWN, WM_LBUTTONDBLCLK (two
//     presses within X11_DOUBLE_CLICK_MS and 4 pixels, on a class with
//     CS_DBLCLKS), WM_LBUTTONUP and the right button's messages, through
//     user_mouse_event_in, so capture and the scroll bars work as headless;
//     the wheel scrolls the window under it that has a scroll bar;
//   - the display's keyboard focus gives WM_SETFOCUS / WM_KILLFOCUS (a
//     window that gets it back gives the focus to the child that had it);
//     a size changed by the user gives WM_SIZE; closing from the window
//     manager sends WM_SYSCOMMAND SC_CLOSE;
//   - the clipboard is exchanged with other programs through the CLIPBOARD
//     selection: CF_TEXT as UTF-8 (converted from and to the keyboard's code
//     page; a character the code page lacks arrives as '?', line feeds as
//     CR LF), every registered format under its own name as it is;
//   - message boxes (MessageBox) are shown as windows of the display and
//     wait for a button (Return: the default, Escape: Cancel or No).
// Errors the display reports are written to standard error and otherwise
// ignored; a display that goes away ends the program (status 1).
#pragma once
#include "platform/gdi/gdi.h"

// Opens the display (null: $DISPLAY) and installs it as the screen.
// Returns 0, or 1 when it cannot be opened or has no true-colour visual of
// 24 bits (a line on standard error says why).
int x11_open(const char* display_name);
// Closes it: windows stay, headless again.
void x11_close(void);
// The display's window of a top-level window (its X window id), 0 when it
// has none. For tests and helpers that look at the display.
unsigned long x11_window_of(HWND hwnd);

// For tests and helpers that look at the display as a person would (they
// open it with x11_open too, and show no windows of their own):
// the first window below the root (depth first) whose name is `title`, 0
// when there is none;
unsigned long x11_find_window(const char* title);
// a new picture of that window's pixels as the display shows them (0, or 1
// when the window cannot be read); free it with gdi_free_image.
int x11_grab(unsigned long window, gdi_image* out);
// the window that has the display's keyboard focus (0 for none or the root).
unsigned long x11_focus_window(void);

enum : int { X11_DOUBLE_CLICK_MS = 500 };

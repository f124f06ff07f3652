// caret.h: the caret and the selection of a view: where the next typed
// character goes (ViewState caret, with its after flag and current style),
// the highlighted range (ViewState selection), the navigation keys, the
// mouse, and the selection messages.
//
// Positions are gaps (paragraph, character) counted from 1 (para_store.h).
// What this module promises once it is built: the highlight on the screen
// always matches the stored selection, a caret outside the visible lines is
// parked outside the window rather than hidden, and every caret move leaves
// the current style equal to the code in force in front of the caret.
//
// Until then the definitions in caret.cpp stand in: nothing can be selected,
// and each handler does nothing and answers as the control does when it
// cannot act (the value given beside each declaration). Reading the text of
// the selection (on_get_sel_text) is already real: with nothing selected it
// gives "".
//
// Called by the window procedure (editctl_proc.cpp) and by the display
// (paint.h, viewport.h) while it paints and scrolls. Only editctl calls this.
#pragma once
#include <cstdint>

#include "editctl/lxdsedit.h"
#include "platform/gdi/gdi.h"

// WM_SETFOCUS / WM_KILLFOCUS of an editable view: makes and shows, or hides
// and destroys, the system caret. Stand-in: nothing.
void caret_focus(ViewState* vs, HWND hwnd, BOOL gained);
// SetCaretPos at the caret's pixel position (nothing when read-only).
// Stand-in: nothing.
void caret_place(ViewState* vs, HWND hwnd);
// Inverts the visible part of the selection on hdc while painting. Returns
// 0, or 1 when a line cannot be measured. Stand-in: 0.
int selection_invert_visible(ViewState* vs, HWND hwnd, HDC hdc);
// A scroll while the mouse is selecting: the selection follows the cursor.
// Stand-in: nothing.
void selection_track_scroll(ViewState* vs, HWND hwnd);

// ---- message handlers ----
// WM_KEYDOWN: the navigation keys (and, read-only, scrolling). Stand-in: 0.
LRESULT on_key_down(ViewState* vs, HWND hwnd, WPARAM key);
// WM_MOUSEMOVE: extends the selection while the button is held. Stand-in: 0.
LRESULT on_mouse_move(ViewState* vs, HWND hwnd, WPARAM keys, int16_t x, int16_t y);
// WM_LBUTTONDOWN / WM_LBUTTONDBLCLK: places the caret, or selects the word
// under a double click. Stand-in: 0.
LRESULT on_button_down(ViewState* vs, HWND hwnd, WPARAM keys, int16_t x, int16_t y, BOOL double_click);
// WM_LBUTTONUP: ends a selection by the mouse. Stand-in: 0.
LRESULT on_button_up(ViewState* vs, HWND hwnd, WPARAM keys, int16_t x, int16_t y);
// VM_GETSELECTION: low word the start, high word the end (document
// positions); 0 when a position cannot be converted. Stand-in: 0.
LRESULT on_get_selection(ViewState* vs, HWND hwnd);
// VM_SETSELECTION: selects [start, end) and puts the caret at its end; show
// 0 also makes the caret visible. Returns 0, or 1 (a position beyond the
// text). Stand-in: 1.
LRESULT on_set_selection(ViewState* vs, HWND hwnd, WPARAM show, uint16_t start, uint16_t end);
// VM_GETSELTEXT (styled 0) and VM_GETSELTEXTSTYLED (styled 1): the
// selection's text in buffer (at most size bytes with the closing zero), ""
// with nothing selected. Returns 0, or 1 (size 0, no buffer, bad range).
LRESULT on_get_sel_text(ViewState* vs, WPARAM size, uint8_t* buffer, int styled);

// caret.h: the caret and the selection of a view: where the next typed
// character goes (ViewState caret, with its after flag and current style),
// the highlighted range (ViewState selection), the navigation keys, the
// mouse, and the selection messages.
//
// Positions are gaps (paragraph, character) counted from 1 (para_store.h).
// The caret's stored character is the one its line is found by: with after
// 1 the caret stands behind that character (drawn at the end of its line),
// and its logical position, where typing goes, is the gap in front of the
// next character. The selection is [start, end), start before end; the gap
// behind a paragraph's terminator is character 1 of the next paragraph.
//
// What this module promises: the highlight on the screen always matches the
// stored selection (a change inverts only what changed, on the pixels the
// window shows or will repaint whole); a caret outside the visible lines is
// parked outside the window rather than hidden; every caret move leaves the
// current style equal to the code in force in front of the caret's logical
// position. While the view is busy (a walk over lines asks the parent for
// fonts, or the parent is told of a change), every handler here that would
// move the caret, change the selection or draw refuses, answering as the
// control does when it cannot act.
//
// Called by the window procedure (editctl_proc.cpp), by the editing and
// clipboard commands (undo.h, clip.h), and by the display (paint.h,
// viewport.h) while it paints and scrolls. Only editctl calls this.
#pragma once
#include <cstdint>

#include "editctl/lxdsedit.h"
#include "platform/gdi/gdi.h"

// A gap: in front of character c of paragraph p.
struct EditGap {
    uint16_t p, c;
};
inline bool operator==(EditGap a, EditGap b) { return a.p == b.p && a.c == b.c; }
inline bool operator!=(EditGap a, EditGap b) { return !(a == b); }
// -1, 0 or 1 as a lies before, at or behind b.
int edit_gap_compare(EditGap a, EditGap b);

// The caret's logical position: character + after, the gap behind a
// paragraph's last character written as character 1 of the next one (the
// last paragraph's: its terminator).
EditGap caret_logical(const ViewState* vs);
// Puts the caret at character c of paragraph p with the after flag (both
// clamped into the text; never behind a terminator), and takes the code in
// force in front of the logical position as the current style.
void caret_set(ViewState* vs, uint16_t p, uint16_t c, int16_t after);
// Caret pixel position of (p, c, after) as drawn: the x behind the
// characters of its line before c (through c when after), and the line's y;
// (-100, -100) when character c of p is not on a visible line, the layout
// is stale or the position is not one. Measures with the parent's fonts on
// a screen device context. Returns EDIT_OK, or EDIT_FAIL when a line cannot
// be measured (the position is parked then).
int caret_pixel_position(ViewState* vs, HWND hwnd, uint16_t p, uint16_t c, int16_t after, int16_t* x, int16_t* y);

// WM_SETFOCUS / WM_KILLFOCUS of an editable view: makes, places and shows,
// or hides and destroys, the system caret.
void caret_focus(ViewState* vs, HWND hwnd, BOOL gained);
// SetCaretPos at the caret's pixel position; nothing when read-only, busy,
// or when the window does not have the focus (the caret is someone else's).
void caret_place(ViewState* vs, HWND hwnd);
// HideCaret / ShowCaret when this window owns the caret.
void caret_hide(HWND hwnd);
void caret_show(HWND hwnd);

// Inverts the visible part of the selection on hdc while painting. Returns
// EDIT_OK, or EDIT_FAIL when a line cannot be measured.
int selection_invert_visible(ViewState* vs, HWND hwnd, HDC hdc);
// Makes [b, c) the selection (b before c), inverting on the screen only the
// part that changes; the same range as the selection removes it. Returns
// EDIT_OK, or EDIT_FAIL when a visible line could not be measured (the
// window is then repainted whole, from the stored selection) or the range
// does not lie in the text (the selection is removed then).
int selection_toggle(ViewState* vs, HWND hwnd, EditGap b, EditGap c);
// Removes the selection and its highlight; nothing without one.
void selection_remove(ViewState* vs, HWND hwnd);
// A scroll while the mouse is selecting: the selection follows the cursor,
// as on a mouse move, over the lines the scroll brought in.
void selection_track_scroll(ViewState* vs, HWND hwnd);

// ---- message handlers ----
// WM_KEYDOWN: the navigation keys, with Shift extending the selection; when
// read-only the arrow and page keys scroll instead. Delete goes to the
// editing commands. Returns 0.
LRESULT on_key_down(ViewState* vs, HWND hwnd, WPARAM key);
// WM_MOUSEMOVE: extends the selection while the button is held. Returns 0.
LRESULT on_mouse_move(ViewState* vs, HWND hwnd, WPARAM keys, int16_t x, int16_t y);
// WM_LBUTTONDOWN / WM_LBUTTONDBLCLK: places the caret and selects by
// dragging until the button is released (scrolling every 250 ms while the
// cursor is above or below the text band), or selects the word under a
// double click (the parent may adjust it, VN_WORDRANGE). Returns 0.
LRESULT on_button_down(ViewState* vs, HWND hwnd, WPARAM keys, int16_t x, int16_t y, BOOL double_click);
// WM_LBUTTONUP: ends a selection by the mouse. Returns 0.
LRESULT on_button_up(ViewState* vs, HWND hwnd, WPARAM keys, int16_t x, int16_t y);
// VM_GETSELECTION: low word the start, high word the end (document
// positions), the caret's position twice with nothing selected; 0 when a
// position cannot be converted.
LRESULT on_get_selection(ViewState* vs, HWND hwnd);
// VM_SETSELECTION: selects [start, end) (swapped when end < start; end 0 =
// the end of text) and puts the caret at its end; start 0 only removes the
// selection. show 0 also makes the caret visible. Returns 0, or 1 (a
// position beyond the text, busy: nothing changes then).
LRESULT on_set_selection(ViewState* vs, HWND hwnd, WPARAM show, uint16_t start, uint16_t end);
// VM_GETSELTEXT (styled 0) and VM_GETSELTEXTSTYLED (styled 1): the
// selection's text in buffer (at most size bytes with the closing zero), ""
// with nothing selected. Returns 0, or 1 (size 0, no buffer, bad range).
LRESULT on_get_sel_text(ViewState* vs, uint32_t size, uint8_t* buffer, int styled);

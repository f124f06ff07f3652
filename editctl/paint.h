// paint.h: drawing a view's visible lines run by run with the parent's
// fonts, measuring where a character stands on its line, and repainting
// after an edit only the lines it changed. The slice of visible lines and
// the walk over them are viewport.h's; painting reads them and changes
// nothing but what a walk lays out on the way and, after an edit, the
// slice itself (laid out down from top again).
//
// Re-entry: as viewport.h says, each operation raises vs->busy while the
// parent answers font requests.
//
// Results: EDIT_OK (0) success, EDIT_FAIL (1) failure (a line's bytes
// cannot be reached, no device context, no memory for a line table).
// Only editctl calls this.
#pragma once
#include <cstdint>

#include "editctl/lxdsedit.h"
#include "editctl/para_store.h"
#include "editctl/viewport.h"
#include "platform/gdi/gdi.h"

// Fills cache with the visible lines (at most capacity), each with the
// digest of what it draws, and returns their count. Lays nothing out: it
// describes what the window shows now (0 lines while top's paragraph is
// stale).
uint16_t paint_snapshot(const ViewState* vs, VisibleLine* cache, uint16_t capacity);
// Draws the visible lines that meet clip on hdc, run by run: at the line's
// start and at every style code VN_SELECTSCREENFONT goes to the parent, and
// the characters between codes go out with TabbedTextOut (one tab stop of the
// tab width, origin the line's x). A paragraph's terminator is never drawn.
// Background COLOR_WINDOW, text COLOR_WINDOWTEXT; hdc's colours are restored.
// Returns EDIT_OK, or EDIT_FAIL when a line's bytes cannot be reached.
int paint_draw_lines(ViewState* vs, HWND hwnd, HDC hdc, const RECT* clip);
// Draws `count` characters of a paragraph's text from character `first`,
// with the left end at (x, y), as a line is drawn on the screen: the font
// request `request` (VN_SELECTSCREENFONT, or VN_SELECTPRINTERFONT when hdc is
// a printer's) goes to the parent for the run in force at `first` and for
// every code met, each stretch between codes goes out with TabbedTextOut
// (one tab stop every tab_width pixels from x). Nothing for count 0. Returns
// EDIT_OK, or EDIT_FAIL when those characters are not in the text.
int paint_text_line(const ViewState* vs, HWND hwnd, HDC hdc, const DocumentManager* text, uint16_t first,
                    uint16_t count, int x, int y, int16_t tab_width, UINT request);
// x of the gap in front of character c of line `line` of paragraph p, as
// that line is drawn: the line's x plus the width of its characters before c
// in their fonts (requested from the parent on hdc), tabs expanded.
// Returns EDIT_OK, or EDIT_FAIL (bad line or character).
int paint_line_x(ViewState* vs, HWND hwnd, HDC hdc, uint16_t p, uint16_t line, uint16_t c, int16_t* x);
// Erases (COLOR_WINDOW, within the text area's left and right) visible lines
// a..b and draws them again; when line a holds (sp, sc), only the part of
// it from the x of that character on is erased. Notifies VN_UPDATE.
// Returns EDIT_OK or EDIT_FAIL.
int paint_erase_and_redraw(ViewState* vs, HWND hwnd, int a, int b, uint16_t sp, uint16_t sc);
// After an edit: `snapshot` (n lines) was taken before the change, extent
// describes it, the caret stands at its new place. Keeps the line counts
// when the edit kept the paragraphs and the edited ones are laid out here,
// else drops them (viewport_text_changed); lays out down from top, keeping
// the old first line first, shows the caret's line when it is no longer
// visible, then
// brings the window to what a full repaint would draw: lines unchanged in
// place are left alone, one band of lines that only moved is moved with
// ScrollDC, and the rest is erased and drawn again. When the edit started
// outside the old slice the caret's line is shown and the whole window
// repainted. Notifies VN_UPDATE and posts VM_UPDATESCROLL.
// flags: PAINT_INSERTION tells an insertion from a deletion (the
// comparison of what is drawn covers both alike); PAINT_KEEP_SLICE (a
// change of styles) leaves the slice where it is instead of showing the
// caret's line, and repaints whole what changed outside it. Returns EDIT_OK
// or EDIT_FAIL.
enum : int { PAINT_INSERTION = 1, PAINT_KEEP_SLICE = 2 };
int paint_after_edit(ViewState* vs, HWND hwnd, const EditExtent* extent, const VisibleLine* snapshot, uint16_t n,
                     int flags);
// WM_PAINT: lays everything out first when the layout is invalid, draws the
// lines that meet the update rectangle, inverts an active selection
// (selection_invert_visible), and places the caret when the window has the
// focus. A failure notifies VN_ERROR. Returns EDIT_OK or EDIT_FAIL.
int paint_window(ViewState* vs, HWND hwnd);

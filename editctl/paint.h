// paint.h: the display of a view: the slice of laid-out lines the window
// shows, painting it run by run with the parent's fonts, scrolling with a
// 0..100 scroll bar, showing a position, and repainting after an edit only
// the lines it changed.
//
// The slice is top (the first character of the first visible line) and
// bottom (the last character of the last visible line) in the view's
// ParagraphManager, and visible_lines. Visible line k is the line reached
// from top's line by k - 1 steps to the next line (the next line of a
// paragraph's last line is line 1 of the next paragraph); it is drawn at
// x = left margin, y = top margin + (k - 1) x line height, which every
// relayout writes into its line entry. Global line numbers count lines over
// the whole document from 1.
//
// Layout is lazy: a paragraph is laid out again (on a screen device context
// of the window, the parent answering the font requests) only when a walk
// over lines reaches it while it is marked stale; counting the total lines
// lays out every stale paragraph. The line counts are then kept (ViewState
// lines_known), so scrolling costs the same anywhere in any document; every
// change of the paragraphs must drop them (paint_text_changed), which
// paint_after_edit does itself.
//
// Re-entry: the font requests reach the parent while these walks run. Each
// operation here raises vs->busy for its duration; the window procedure
// refuses or defers, while busy, every message that would change the
// paragraphs, the geometry or the slice (view.h says which). The operations
// never call UpdateWindow themselves while busy.
//
// Results: 0 success, 1 failure (no memory for a line table, no device
// context); a failure leaves the slice as it was or at a valid position.
// Only editctl calls this.
#pragma once
#include <cstdint>

#include "editctl/lxdsedit.h"
#include "editctl/para_store.h"
#include "platform/gdi/gdi.h"

// Relayout types.
enum : int {
    RELAYOUT_LINE_UP = 0,      // top and bottom one line up; then, if less than a page shows, FROM_TOP
    RELAYOUT_LINE_DOWN = 1,    // top to the next line (nothing when only the document's last line shows)
    RELAYOUT_PAGE_UP = 2,      // the top line becomes the last visible line (LINE_UP with one line per page)
    RELAYOUT_PAGE_DOWN = 3,    // the bottom line becomes the first (LINE_DOWN with one line per page)
    RELAYOUT_FROM_TOP = 4,     // top to the start of its line; a page of lines down from there
    RELAYOUT_FROM_BOTTOM = 5,  // a page of lines up from bottom's line; FROM_TOP at (1, 1) if the start is reached
    RELAYOUT_ALL = 6,          // every paragraph marked for relayout from character 1, then FROM_TOP
};

// Runs one relayout type (above); first, if the layout is marked invalid,
// marks it valid and lays everything out again (type RELAYOUT_ALL), which is
// what any request for lines after a resize or a font change needs. Every
// such full relayout (here, in painting, scrolling and line counting) posts
// VM_UPDATESCROLL, since the line counts it changes move the thumb.
int paint_relayout(ViewState* vs, HWND hwnd, int type);
// Makes the line holding (p, c) visible: after bottom, it becomes the last
// visible line; otherwise the first.
int paint_show_position(ViewState* vs, HWND hwnd, uint16_t p, uint16_t c);
// Paragraph and line number of visible line k (1..visible lines). Returns 0,
// or 1 when k is not a visible line.
int paint_nth_visible_line(const ViewState* vs, int k, uint16_t* paragraph, uint16_t* line);
// The visible line holding character c of paragraph p (0 when it is not
// visible); *offset = c - the line's first character, *characters = the
// line's characters. Either pointer may be null.
int paint_visible_line_of(const ViewState* vs, uint16_t p, uint16_t c, uint16_t* offset, uint16_t* characters);
// -1 when (p, c) lies before top, 1 after bottom, 0 inside.
int paint_compare_visible(const ViewState* vs, uint16_t p, uint16_t c);
// Global line count, laying out every stale paragraph. Returns 0 or 1.
int paint_total_lines(ViewState* vs, HWND hwnd, uint32_t* total);
// Global line number of visible line 1. Returns 0 or 1.
int paint_top_line(ViewState* vs, HWND hwnd, uint32_t* line);
// Fills cache with the visible lines (at most capacity) and returns their
// count. Lays nothing out: it describes what the window shows now.
uint16_t paint_snapshot(const ViewState* vs, VisibleLine* cache, uint16_t capacity);
// Draws the visible lines that meet clip on hdc, run by run: at the line's
// start and at every style code VN_SELECTSCREENFONT goes to the parent, and
// the characters between codes go out with TabbedTextOut (one tab stop of
// the tab width, origin the line's x). A paragraph's terminator is never
// drawn. Background COLOR_WINDOW, text COLOR_WINDOWTEXT; hdc's colours are
// restored. Returns 0, or 1 when a line's bytes cannot be reached.
int paint_draw_lines(ViewState* vs, HWND hwnd, HDC hdc, const RECT* clip);
// x of the gap in front of character c of line `line` of paragraph p, as
// that line is drawn: the line's x plus the width of its characters before c
// in their fonts (requested from the parent on hdc), tabs expanded.
// Returns 0, or 1 (bad line or character).
int paint_line_x(ViewState* vs, HWND hwnd, HDC hdc, uint16_t p, uint16_t line, uint16_t c, int16_t* x);
// Erases (COLOR_WINDOW, within the text area's left and right) visible lines
// a..b and draws them again; when line a holds (sp, sc), only the part of
// it from the x of that character on is erased. Notifies VN_UPDATE.
int paint_erase_and_redraw(ViewState* vs, HWND hwnd, int a, int b, uint16_t sp, uint16_t sc);
// After an edit: `snapshot` (n lines) was taken before the change, extent
// describes it, the caret stands at its new place. Lays out down from top,
// keeping the old first line first, shows the caret's line when it is no
// longer visible, then brings the window to what a full repaint would draw:
// lines unchanged in place are left alone, one band of lines that only moved
// is moved with ScrollDC, and the rest is erased and drawn again. When the
// edit started outside the old slice the caret's line is shown and the
// whole window repainted. Notifies VN_UPDATE and posts VM_UPDATESCROLL.
// `inserted` tells an insertion from a deletion (the comparison of what is
// drawn covers both alike). Returns 0 or 1.
int paint_after_edit(ViewState* vs, HWND hwnd, const EditExtent* extent, const VisibleLine* snapshot, uint16_t n,
                     int inserted);
// WM_VSCROLL with a scroll code and a thumb position (0..100). VN_VSCROLL
// goes to the parent first; failures notify VN_ERROR. Returns 0 or 1.
int paint_scroll(ViewState* vs, HWND hwnd, WPARAM code, uint16_t thumb);
// Sets the thumb from the top line: 0 for a document of at most one line,
// else (top line - 1) x 100 / (total lines - 1), rounded; only a change is
// stored and shown.
void paint_update_scroll_bar(ViewState* vs, HWND hwnd);
// WM_PAINT: lays everything out first when the layout is invalid, draws the
// lines that meet the update rectangle, inverts an active selection, and
// places the caret when the window has the focus. A failure notifies
// VN_ERROR. Returns 0 or 1.
int paint_window(ViewState* vs, HWND hwnd);
// When the caret's logical position lies outside [top, bottom]: shows it,
// posts VM_UPDATESCROLL and invalidates the window.
void paint_ensure_caret_visible(ViewState* vs, HWND hwnd);
// Forgets the line counts: called after every change of the paragraphs.
void paint_text_changed(ViewState* vs);

// number x numerator / denominator rounded to the nearest integer (halves
// away from zero), in 64 bits: line numbers of long documents exceed 16 bits.
int64_t paint_mul_div(int64_t number, int64_t numerator, int64_t denominator);

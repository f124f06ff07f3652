// viewport.h: the slice of laid-out lines a view's window shows, the walk
// over lines that builds and reads it, scrolling with a 0..100 scroll bar,
// and showing a position. Nothing here draws: painting the slice is
// paint.h's.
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
// change of the paragraphs must drop them (viewport_text_changed), which
// paint_after_edit does itself.
//
// Re-entry: the font requests reach the parent while these walks run. Each
// operation here (and in paint.h) raises vs->busy for its duration; the
// window procedure refuses or defers, while busy, every message that would
// change the paragraphs, the geometry or the slice (view.h says which). The
// operations never call UpdateWindow themselves while busy.
//
// Results: EDIT_OK (0) success, EDIT_FAIL (1) failure (no memory for a line
// table, no device context); a failure leaves the slice as it was or at a
// valid position.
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
// Returns EDIT_OK, or EDIT_FAIL (also for an unknown type).
int viewport_relayout(ViewState* vs, HWND hwnd, int type);
// Makes the line holding (p, c) visible: after bottom, it becomes the last
// visible line; otherwise the first. Returns EDIT_OK or EDIT_FAIL.
int viewport_show_position(ViewState* vs, HWND hwnd, uint16_t p, uint16_t c);
// Paragraph and line number of visible line k (1..visible lines). Returns
// EDIT_OK, or EDIT_FAIL when k is not a visible line.
int viewport_nth_visible_line(const ViewState* vs, int k, uint16_t* paragraph, uint16_t* line);
// The visible line holding character c of paragraph p (0 when it is not
// visible); *offset = c - the line's first character, *characters = the
// line's characters. Either pointer may be null.
int viewport_visible_line_of(const ViewState* vs, uint16_t p, uint16_t c, uint16_t* offset, uint16_t* characters);
// -1 when (p, c) lies before top, 1 after bottom, 0 inside.
int viewport_compare_visible(const ViewState* vs, uint16_t p, uint16_t c);
// Global line count, laying out every stale paragraph. Returns EDIT_OK or
// EDIT_FAIL.
int viewport_total_lines(ViewState* vs, HWND hwnd, uint32_t* total);
// Global line number of visible line 1. Returns EDIT_OK or EDIT_FAIL.
int viewport_top_line(ViewState* vs, HWND hwnd, uint32_t* line);
// WM_VSCROLL with a scroll code and a thumb position (0..100). VN_VSCROLL
// goes to the parent first; the window contents move with ScrollWindow by
// the lines the slice moved, or are invalidated whole; then a selection by
// the mouse follows the cursor (selection_track_scroll), so it reaches the
// lines just brought in. Failures notify VN_ERROR. Returns EDIT_OK or
// EDIT_FAIL.
int viewport_scroll(ViewState* vs, HWND hwnd, WPARAM code, uint16_t thumb);
// Sets the thumb from the top line: 0 for a document of at most one line,
// else (top line - 1) x 100 / (total lines - 1), rounded; only a change is
// stored and shown.
void viewport_update_scroll_bar(ViewState* vs, HWND hwnd);
// When the caret's line (the line of its stored character) is not visible:
// shows it, posts VM_UPDATESCROLL and invalidates the window.
void viewport_ensure_caret_visible(ViewState* vs, HWND hwnd);
// Forgets the line counts: called after every change of the paragraphs.
void viewport_text_changed(ViewState* vs);

// number x numerator / denominator rounded to the nearest integer (halves
// away from zero), in 64 bits: line numbers of long documents exceed 16
// bits. 0 when denominator is 0.
int64_t viewport_mul_div(int64_t number, int64_t numerator, int64_t denominator);

// ---- the walk over lines, for the display (paint.cpp) ----

// Raises vs->busy for the life of one operation.
struct BusyScope {
    ViewState* vs;
    explicit BusyScope(ViewState* v) : vs(v) { ++vs->busy; }
    ~BusyScope() { --vs->busy; }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;
};

// A walk over lines: the view, its window, and the screen device context
// that stale paragraphs are laid out on, made when first needed. A walk
// with no window (hwnd 0) lays nothing out: a stale paragraph ends it.
struct LineWalk {
    ViewState* vs;
    HWND hwnd;
    HDC hdc;
    int saved;
};

// Line n (from 1) of paragraph p.
struct LineRef {
    uint16_t p, n;
};

// A laid-out line as its line entry gives it: drawing position (x, y), first
// character, characters, and whether it is its paragraph's last line.
struct LineInfo {
    int16_t x, y;
    uint16_t first, characters;
    int is_last;
};

enum WalkStep { WALK_OK, WALK_END, WALK_FAIL };

LineWalk viewport_walk_begin(ViewState* vs, HWND hwnd);
// Releases the walk's device context, if it made one.
void viewport_walk_end(LineWalk* w);
// Runs fn(walk) with busy raised and the walk's device context released
// after; returns what fn returns.
template <typename F>
int viewport_walked(ViewState* vs, HWND hwnd, F fn) {
    BusyScope busy(vs);
    LineWalk w = viewport_walk_begin(vs, hwnd);
    int rc = fn(&w);
    viewport_walk_end(&w);
    return rc;
}

// Lines of paragraph p after its last layout.
uint16_t viewport_lines_in(const ViewState* vs, uint16_t p);
// The entry of line r, which must exist (a stop otherwise).
LineInfo viewport_line_info(const ViewState* vs, LineRef r);
// One line on, across paragraphs, laying out a stale paragraph it enters:
// WALK_END at the document's end (r unchanged), WALK_FAIL when that layout
// fails.
WalkStep viewport_next_line(LineWalk* w, LineRef* r);
// One line back, likewise: WALK_END at the document's start.
WalkStep viewport_prev_line(LineWalk* w, LineRef* r);
// The line holding (p, c), clamped into the text, laying p out. Returns
// EDIT_OK or EDIT_FAIL.
int viewport_line_of(LineWalk* w, uint16_t p, uint16_t c, LineRef* r);
// Visible line k as a reference, walking from top. Returns EDIT_OK, or
// EDIT_FAIL (k not visible, a layout failed).
int viewport_nth_line(LineWalk* w, int k, LineRef* r);
// Lays everything out first when the layout is marked invalid (posting
// VM_UPDATESCROLL); nothing otherwise. Returns EDIT_OK or EDIT_FAIL.
int viewport_prepare(LineWalk* w);
// RELAYOUT_FROM_TOP: top to the start of its line, a page of lines down from
// there. Returns EDIT_OK or EDIT_FAIL.
int viewport_fill_from_top(LineWalk* w);
// Top one line up (up) or down, or left at the document's start or end;
// then a page from top. Returns EDIT_OK or EDIT_FAIL.
int viewport_step_top(LineWalk* w, bool up);
// viewport_show_position within a walk. Returns EDIT_OK or EDIT_FAIL.
int viewport_show(LineWalk* w, uint16_t p, uint16_t c);
// -1, 0 or 1 as position (p1, c1) lies before, at or after (p2, c2).
int viewport_compare(uint16_t p1, uint16_t c1, uint16_t p2, uint16_t c2);

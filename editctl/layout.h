// layout.h: the line table of a paragraph (a CList of LineEntry) and the
// word-wrap breaker that fills it.
// A line's first character is 1 + the characters of the lines before it;
// the last line of a paragraph holds the terminator. The breaker measures
// with the font of each run: at the start of a layout and at every style
// code it sends VN_SELECTSCREENFONT (or VN_SELECTPRINTERFONT) to the parent
// of the control's window, which selects the run's font into the device
// context, and measures with GetTextExtent; tabs advance to the next
// multiple of the tab width from the line's left edge.
//
// Word unit: a maximal run of bytes that are neither space (32) nor tab (9),
// style codes included (a code next to a word belongs to it), with all the
// blanks after it. The terminator is never part of a word. Line breaking:
//   - a word unit stays on a line only if the line's width then stays below
//     the available width; otherwise it starts the next line;
//   - a word unit that is the first on its line and does not fit is cut: in
//     the sub-run (the characters between two codes) where it overflows, the
//     characters that keep the width no more than the available width stay,
//     at least that sub-run's first one; the rest continues the next line;
//   - the terminator ends the last line, or, when the line before is full,
//     is a line of its own.
// Every line holds at least one character. x and y of new lines are -1.
// Line tables are used locked. Only editctl calls this.
#pragma once
#include <cstdint>

#include "editctl/lxdsedit.h"
#include "platform/gdi/gdi.h"

uint16_t layout_line_count(const CList* lines);
// Line holding character k, *first = that line's first character. Character
// 1 always gives line 1 with first character 1 (also in an empty table).
// 0 when k lies beyond the last line.
uint16_t layout_line_of_char(const CList* lines, uint16_t k, uint16_t* first);
// Characters of line n (0 = the last); 0 when n is too large.
uint16_t layout_line_chars(const CList* lines, uint16_t n);
// (x, y) of line n (0 = the last); (-1, -1) when n is too large.
void layout_line_position(const CList* lines, uint16_t n, int16_t* x, int16_t* y);
void layout_set_line_position(CList* lines, uint16_t n, int16_t x, int16_t y);
// Everything about line n (0 = the last). Returns EDIT_OK, or EDIT_FAIL when
// n is too large.
int layout_line_info(const CList* lines, uint16_t n, int16_t* x, int16_t* y, uint16_t* first, uint16_t* characters,
                     int* is_last);
// Removes line n (from 1) and every line after it.
void layout_truncate(CList* lines, uint16_t n);

// Length in bytes of the word unit holding the byte at 0-based offset o of
// the count bytes, *start its first byte: the word with its blanks after it.
// At a blank, the unit of the word before it. 0 at the terminator (a code
// in front of it stepped over) and at or past the end.
uint16_t layout_find_word(const uint8_t* bytes, uint16_t count, uint16_t o, uint8_t marker, int16_t L,
                          uint16_t* start);
// Width in pixels of count bytes (characters only, no codes) drawn from
// start_x pixels into a line, in the font selected into hdc, tabs expanded.
// 0 when the tab width is 0.
int16_t layout_text_width(HDC hdc, const uint8_t* bytes, uint16_t count, int16_t tab_width, int16_t start_x);
// Lays out count bytes of a paragraph from 0-based offset start (the first
// character of a line), whose run's code is at 0-based offset code_pos, and
// appends the lines to the table. Font requests go to hwnd's parent: screen
// ones when `screen`, else printer ones. Returns EDIT_OK, or EDIT_FAIL when
// the table cannot grow (the lines appended so far stay).
int layout_break_lines(HWND hwnd, CList* lines, HDC hdc, const uint8_t* bytes, uint16_t count, uint16_t code_pos,
                       uint16_t start, uint8_t marker, int16_t L, int16_t width, int16_t tab_width, int screen);
// Rebuilds the paragraph's lines from its relayout mark: from one line before
// the line holding the marked character (an edit may pull words back onto
// it), on the screen device context. Clears the mark and sets the line count.
// Nothing to do when the mark is 0. Returns EDIT_OK, or EDIT_FAIL (no memory;
// the mark stays).
int layout_relayout_paragraph(HWND hwnd, ParagraphEntry* entry, HDC hdc, uint8_t marker, int16_t L, int16_t width,
                              int16_t tab_width);

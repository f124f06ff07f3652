// para_store.h: the paragraph manager: a view's whole text as a CList of
// paragraphs (ParagraphEntry: a DocumentManager and its line table).
// It turns text with CR LF breaks into paragraphs and back, inserts and
// deletes across paragraphs (splitting and joining them), converts document
// positions to (paragraph, character) pairs and back, and measures and copies
// the text. There is always at least one paragraph, and every paragraph ends
// with its terminator (EDIT_TERMINATOR). A change marks the paragraphs it
// touched for relayout; it knows nothing of pixels.
//
// Locking: initialise leaves everything unlocked; the view then locks all
// (the list and every paragraph's text and line table) and keeps them locked
// for its life. Every other operation needs the manager locked all; new
// paragraphs are inserted locked. An entry pointer is invalid after any
// operation that inserts a paragraph (the list block may move).
//
// Positions (p, i) count paragraphs and characters from 1; (p, i) is the gap
// in front of character i. A document position counts characters of the
// exported text, where every terminator is written as CR LF, from 1; it is
// 16-bit. Exchanged text is zero-terminated: paragraphs separated by CR LF,
// style codes inline. Only editctl calls this.
#pragma once
#include <cstdint>

#include "editctl/lxdsedit.h"

// What an insertion or deletion changed, for repainting only that.
struct EditExtent {
    uint16_t start_paragraph, start_character;  // the first changed character - 1
    uint16_t end_paragraph, end_character;      // behind the inserted text; after a deletion, where the range was
    uint16_t paragraphs;                        // paragraph breaks inserted, or paragraphs removed
    // Insertion: characters inserted into the first paragraph, or 1 once a
    // break was inserted. Deletion: characters deleted from the first
    // paragraph (its terminator not counted), or, once a paragraph was
    // removed, 1 if there were any and 0 if not.
    uint16_t characters;
};

// Stores the two pointers (owned by the view), creates the list with room for
// 32 paragraphs and one paragraph holding only the terminator, styled with
// default_style (L bytes; ignored when L = 0). Top and bottom become (1, 1).
// Leaves everything unlocked. Returns EDIT_OK, or EDIT_FAIL (bad style
// format, missing default style, no memory; nothing is left allocated).
int para_init(ParagraphManager* pm, StyleFormat* format, const uint8_t* default_style, int16_t* tab_width);
// Frees every paragraph and the list (locked or not).
void para_free_all(ParagraphManager* pm);
// Locks the list and every paragraph's text and line table; nothing when the
// list is already locked. Returns EDIT_OK, or EDIT_FAIL (everything unlocked
// again).
int para_lock_all(ParagraphManager* pm);
void para_unlock_all(ParagraphManager* pm);
uint16_t para_count(const ParagraphManager* pm);
// Entry p (1..count) of the locked list.
ParagraphEntry* para_entry(const ParagraphManager* pm, uint16_t p);
// Characters of paragraph p, terminator included; 0 when p is not a paragraph.
uint16_t para_characters(const ParagraphManager* pm, uint16_t p);
// Marks paragraph p for relayout from character `from` (the smaller mark wins).
void para_mark_relayout(ParagraphEntry* entry, uint16_t from);

// Inserts an empty paragraph (no terminator yet) as number k (0 = append),
// locked, marked for relayout from 1. Returns EDIT_OK, or EDIT_FAIL (no
// memory, bad k).
int para_insert_paragraph(ParagraphManager* pm, uint16_t k);
// Frees paragraph k (0 = the last) and removes it. Returns EDIT_OK, or
// EDIT_FAIL when k is not a paragraph or it is the only one.
int para_delete_paragraph(ParagraphManager* pm, uint16_t k);

// Inserts zero-terminated text at (*p, *i), each CR LF making a paragraph
// break, and each CR or LF alone as well (so no paragraph holds one, and the
// text given out reads back as the same paragraphs); on success (*p, *i) is the position behind the inserted text. Plain
// text at the start of the text takes `style` when given, else the style in
// front of the position; a code right before a CR LF styles that break's
// terminator. With `repeat` set, text is one character inserted repeat_count
// times, or CR LF making repeat_count breaks. Fills *extent (may be null).
// Returns EDIT_OK; EDIT_E_POSITION for a position that is not one;
// EDIT_E_NOMEM; EDIT_E_BADTEXT for a marker without a complete code, a code
// not followed by a character (or by CR LF), or a repeat count of 0. On any
// failure the text is as it was.
int para_insert_text(ParagraphManager* pm, uint16_t* p, uint16_t* i, const uint8_t* style, const uint8_t* text,
                     uint16_t repeat_count, int repeat, EditExtent* extent);
// Checks text as para_insert_text (without repeat) would take it, changing
// nothing: returns EDIT_OK, EDIT_E_BADTEXT or EDIT_E_NOMEM (a piece longer than a
// paragraph can hold), as the insertion would.
int para_check_text(const ParagraphManager* pm, const uint8_t* text);
// Deletes the characters from (ps, is) through (pe, ie) inclusive; a range
// through a terminator joins the paragraph with the next. The last
// paragraph's terminator is never deleted (a range ending there stops in
// front of it). Fills *extent (may be null). Returns EDIT_OK, EDIT_FAIL for a
// bad range, or EDIT_E_NOMEM (a join could not grow the paragraph); on
// failure nothing changes.
int para_delete_range(ParagraphManager* pm, uint16_t ps, uint16_t is, uint16_t pe, uint16_t ie, EditExtent* extent);
// Moves characters i.. (count k, 0 = to the end) of paragraph q in front of
// character j of paragraph t (t != q), keeping their styles. Returns EDIT_OK,
// EDIT_E_POSITION, or an insertion error (nothing moved then).
int para_move_text(ParagraphManager* pm, uint16_t q, uint16_t i, uint16_t k, uint16_t t, uint16_t j);

// Document position of (p, i), i from 1 to the characters of p; 0 when the
// position is not one or the number does not fit in 16 bits.
uint16_t para_to_document_position(const ParagraphManager* pm, uint16_t i, uint16_t p);
// (paragraph, character) of document position n (0 = the end: the last
// terminator), packed as low word paragraph, high word character; a position
// on the line feed of a CR LF gives the terminator. 0 when beyond the text.
uint32_t para_from_document_position(const ParagraphManager* pm, uint16_t n);
// The style code in force in front of (p, i): the code of character i - 1,
// of the previous paragraph's terminator at i = 1, of character 1 at (1, 1).
// Null when L = 0 or the position is not one. Points into a paragraph's
// buffer: copy it before passing it to an insertion into that paragraph.
const uint8_t* para_style_before(const ParagraphManager* pm, uint16_t i, uint16_t p);
// Sum over paragraphs of bytes used + 1: the size of get text's output for a
// text whose last paragraph is not empty.
uint32_t para_text_length(const ParagraphManager* pm);
// Copies the text (the last paragraph left out when it holds only its
// terminator) into buffer, zero-terminated, at most size bytes; a paragraph
// that does not fit with its CR LF is cut after as many whole characters
// and codes as fit (never inside a code: a cut copy may end with a code
// whose characters did not fit), and the copy stops there. Returns EDIT_OK,
// or EDIT_FAIL for size 0.
int para_get_text(const ParagraphManager* pm, uint8_t* buffer, uint32_t size);
// Copies the characters from (ps, is) to (pe, ie) exclusive, terminators as
// CR LF; styled: every paragraph's piece led by the code in force at its
// start, codes inside kept; plain: codes left out. At most size bytes with
// the closing zero, cut as get text cuts. Returns EDIT_OK, or EDIT_FAIL (bad
// range, size 0).
int para_get_range_text(const ParagraphManager* pm, uint16_t ps, uint16_t is, uint16_t pe, uint16_t ie, uint32_t size,
                        uint8_t* buffer, int styled);
// Bytes that get range text writes for [(ps, is), (pe, ie)) without the
// closing zero: returns the plain size, *styled = the styled size. 0 for a bad range.
uint32_t para_range_sizes(const ParagraphManager* pm, uint16_t ps, uint16_t is, uint16_t pe, uint16_t ie,
                          uint32_t* styled);

// Checks every paragraph (canonical bytes, terminator last, locks) and the
// list. Returns 0, or the number of the first bad paragraph (count + 1 for
// the list). For tests and debug builds.
int para_store_verify(const ParagraphManager* pm);

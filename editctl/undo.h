// undo.h: the editing commands of a view and their one-step undo: typing,
// deleting, replacing the selection, styles of the selection or of a range,
// and the undo record (ViewState undo) that takes the last edit back.
//
// What this module promises: every change goes through the paragraph
// store, sets the modified flag, notifies VN_CHANGE (while the view is
// busy, so the parent cannot change the text under it) and repaints
// through the display (paint_after_edit) from the range the store reports;
// an insertion or a deletion either completes or returns its code and
// leaves the text as it was (an insertion in place of a selection puts the
// selection back when the insertion fails); the undo record describes the
// last edit exactly or is reset. The one exception is the documented one: a
// plain deletion whose text cannot be saved for lack of memory goes ahead
// without undo.
//
// Undo record: kind 1, an insertion [start, end) (consecutive typing at the
// recorded end extends it); kind 2, a deletion at start whose styled text,
// CR LF between paragraphs, is saved (repeated Delete appends to it,
// repeated Backspace prepends). Undoing an insertion deletes it, which
// records a deletion, and the other way round: a second undo redoes.
//
// Called by the window procedure (editctl_proc.cpp), by the keyboard
// (caret.h: the Delete key), by the view when its text is set or it is
// destroyed, and by the clipboard commands (clip.h). Only editctl calls this.
#pragma once
#include <cstdint>

#include "editctl/lxdsedit.h"

// Frees the record's saved text and clears the record (kind 0: nothing to undo).
void undo_reset(UndoRecord* undo);

// True when the text may grow by `bytes`: the text length as
// WM_GETTEXTLENGTH counts it plus bytes is not 0, fits in 16 bits and is
// within the text limit. The length is the one the editing commands keep
// (ViewState text_length), counted afresh after the text was set.
bool edit_limit_allows(ViewState* vs, uint32_t bytes);
// Inserts zero-terminated text at the caret in place of the selection, or,
// with undo_flag, at the undo record's start (the selection is only
// removed then, and the text inserted is selected). typed: one character
// (or CR LF, a paragraph break) repeat times in the caret's current style;
// else the text's own codes, leading plain text taking the style in front
// of the position. The caret ends behind the text. Returns 0, or
// EDIT_E_POSITION (also a repaint that failed: the window is then
// repainted whole later), EDIT_E_NOMEM, EDIT_E_BADTEXT (nothing changed).
int edit_insert_text(ViewState* vs, HWND hwnd, const uint8_t* text, bool typed, uint16_t repeat, int undo_flag);
// Deletes the selection, or the character at the caret (nothing at the end
// of the text), or, with undo_flag, the recorded insertion. Returns 0,
// EDIT_E_POSITION or EDIT_E_NOMEM (nothing deleted).
int edit_delete(ViewState* vs, HWND hwnd, int undo_flag);

// ---- message handlers ----
// WM_KEYDOWN Delete (nothing when read-only): deletes; failures notify
// VN_ERROR. Returns 0.
LRESULT edit_delete_key(ViewState* vs, HWND hwnd);
// WM_CHAR (nothing when read-only): inserts a typed character repeat times
// (Backspace deletes the character before the caret or the selection);
// with Ctrl or Alt down it beeps. Failures notify their code (VN_MAXTEXT
// for the text limit). Returns 0.
LRESULT on_char(ViewState* vs, HWND hwnd, WPARAM ch, uint16_t repeat);
// VM_REPLACESELECTION: inserts text in place of the selection. Returns 0, or
// 1 on failure (nothing changed).
LRESULT on_replace_selection(ViewState* vs, HWND hwnd, const uint8_t* text);
// VM_CLEAR: deletes the selection (nothing without one); a failure notifies
// VN_ERROR. Returns 0, or 1 when the deletion failed (the caller that needs
// to know, VM_CUT).
LRESULT on_clear(ViewState* vs, HWND hwnd);
// VM_SETSTYLE: applies the style code to the selection (VN_MERGESTYLE asked
// for every code it covers), or without one offers it as the style of the
// next typed characters (VN_MERGESTYLE). Returns 0, 1 on failure (a
// malformed code, no memory: nothing changed), -1 when the text limit would
// be passed.
LRESULT on_set_style(ViewState* vs, HWND hwnd, const uint8_t* style);
// VM_GETSTYLE: the style common to the selection (the parent judges codes
// that differ, VN_COMPARESTYLE; all zero when there is none), or the
// current style, in the L-byte buffer. Returns 0.
LRESULT on_get_style(ViewState* vs, HWND hwnd, uint8_t* buffer);
// VM_SETRANGESTYLE: applies a style code to a range of document positions
// (0 = the end of text, swapped when end < start) and puts the caret at its
// end; the selection is removed; show 0 also makes the caret visible.
// Returns 0, 1 on failure (bad positions, a malformed code, no memory),
// -1 when the text limit would be passed.
LRESULT on_set_range_style(ViewState* vs, HWND hwnd, WPARAM show, const StyleRangeRequest* request);
// VM_UNDO: takes the last edit back. Returns 0 (also with nothing to undo),
// -1 for no memory, 1 on any other failure (the text limit, a bad record).
LRESULT on_undo(ViewState* vs, HWND hwnd);
// VM_CANUNDO: 1 when the record holds an edit to take back, else 0.
LRESULT on_can_undo(const ViewState* vs);

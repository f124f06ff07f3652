// undo.h: the editing commands of a view and their one-step undo: typing,
// deleting, replacing the selection, styles of the selection or of a range,
// and the undo record (ViewState undo) that takes the last edit back.
//
// What this module promises once it is built: every change goes through
// the paragraph store, sets the modified flag, notifies VN_CHANGE and
// repaints through the display (paint_after_edit) from the range the store
// reports; an insertion or a deletion either completes or returns its code
// and leaves the text as it was; the undo record describes the last edit
// exactly or is reset.
//
// Until then the definitions in undo.cpp stand in: nothing is edited, and
// each handler answers as the control does when it cannot act (the value
// beside each declaration). Resetting the record and asking whether there
// is something to undo are already real.
//
// Called by the window procedure (editctl_proc.cpp), by the keyboard
// (caret.h: the Delete key), by the view when its text is set or it is
// destroyed, and by the clipboard commands (clip.h).
// Only editctl calls this.
#pragma once
#include <cstdint>

#include "editctl/lxdsedit.h"

// Frees the record's saved text and clears the record (kind 0: nothing to undo).
void undo_reset(UndoRecord* undo);

// ---- message handlers ----
// WM_KEYDOWN Delete: deletes at the caret. Stand-in: 0.
LRESULT edit_delete_key(ViewState* vs, HWND hwnd);
// WM_CHAR: inserts a typed character (Backspace deletes). Stand-in: 0.
LRESULT on_char(ViewState* vs, HWND hwnd, WPARAM ch, uint16_t repeat);
// VM_REPLACESELECTION: inserts text in place of the selection. Returns 0, or
// 1 on failure. Stand-in: 1.
LRESULT on_replace_selection(ViewState* vs, HWND hwnd, const uint8_t* text);
// VM_CLEAR: deletes the selection (nothing without one). Stand-in: 0.
LRESULT on_clear(ViewState* vs, HWND hwnd);
// VM_SETSTYLE: applies the style code to the selection, or without one makes
// it the style of the next typed characters. Returns 0, 1 on failure, -1 when
// the text limit would be passed. Stand-in: 1.
LRESULT on_set_style(ViewState* vs, HWND hwnd, const uint8_t* style);
// VM_GETSTYLE: the style common to the selection (or the current style) in
// the L-byte buffer. Returns 0. Stand-in: 0, the buffer untouched.
LRESULT on_get_style(ViewState* vs, HWND hwnd, uint8_t* buffer);
// VM_SETRANGESTYLE: applies a style code to a range of document positions.
// Returns 0, 1 on failure, -1 when the text limit would be passed.
// Stand-in: 1.
LRESULT on_set_range_style(ViewState* vs, HWND hwnd, WPARAM show, const StyleRangeRequest* request);
// VM_UNDO: takes the last edit back (an undone insertion is recorded as a
// deletion and the other way round, so a second undo redoes it). Returns 0,
// -1 for no memory, 1 on any other failure. Stand-in: 1.
LRESULT on_undo(ViewState* vs, HWND hwnd);
// VM_CANUNDO: 1 when the record holds an edit to take back, else 0.
LRESULT on_can_undo(const ViewState* vs);

// clip.h: the clipboard commands of a view: copying the selection out in
// plain text (CF_TEXT, no style codes, CR LF between paragraphs) and, when
// the view registered a private format, styled; cutting; pasting the
// private format when it is there, else plain text with every marker byte
// left out, so plain text can never carry style codes.
//
// What this module promises: clipboard data is untrusted: it is read only
// within its block (up to its first zero byte, or the block's end) and
// copied before anything is inserted; damaged styled data (a code cut off,
// a code with no character after it) is refused whole by the insertion;
// plain text has its line ends made paragraph breaks, a lone CR or LF as
// much as CR LF. An allocation that fails leaves the clipboard as it was.
// The edits go through the editing commands (undo.h).
//
// Called by the window procedure (editctl_proc.cpp). Only editctl calls this.
#pragma once

#include "editctl/lxdsedit.h"

// VM_COPY: the selection to the clipboard. Returns 0 (also with nothing
// selected), 1 when the selection's text is empty or the clipboard cannot
// be opened, -1 for no memory.
LRESULT on_copy(ViewState* vs, HWND hwnd);
// VM_CUT: a copy, then the selection is deleted. Results as VM_COPY, and 1
// when the deletion failed (the copy is on the clipboard then).
LRESULT on_cut(ViewState* vs, HWND hwnd);
// VM_PASTE (nothing when read-only): inserts the clipboard's text in place
// of the selection. Returns 0 (nothing to paste, or inserted), 1 when the
// insertion failed (nothing changed), -1 for empty data or data over the
// text limit.
LRESULT on_paste(ViewState* vs, HWND hwnd);

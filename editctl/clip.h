// clip.h: the clipboard commands of a view: copying the selection out in
// plain text (CF_TEXT, no style codes, CR LF between paragraphs) and, when
// the view registered a private format, styled; cutting; pasting the
// private format when it is there, else plain text with every marker byte
// left out, so plain text can never carry style codes.
//
// What this module promises once it is built: clipboard data is untrusted
// and checked before it is inserted; an allocation that fails leaves the
// clipboard as it was; the edits go through the editing commands (undo.h).
//
// Until then the definitions in clip.cpp stand in: nothing is copied or
// pasted, and each handler answers as the control does when it cannot act
// (the value beside each declaration).
//
// Called by the window procedure (editctl_proc.cpp). Only editctl calls this.
#pragma once

#include "editctl/lxdsedit.h"

// VM_COPY: the selection to the clipboard. Returns 0 (also with nothing
// selected), 1 when the selection's text is empty, -1 for no memory.
// Stand-in: 1.
LRESULT on_copy(ViewState* vs, HWND hwnd);
// VM_CUT: a copy, then the selection is deleted. Results as VM_COPY.
// Stand-in: 1.
LRESULT on_cut(ViewState* vs, HWND hwnd);
// VM_PASTE (nothing when read-only): inserts the clipboard's text. Returns
// 0 (nothing to paste, or inserted), 1 when the insertion failed, -1 for
// empty data or data over the text limit. Stand-in: 0.
LRESULT on_paste(ViewState* vs, HWND hwnd);

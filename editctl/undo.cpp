// undo.cpp: the editing commands and the undo record (see undo.h). Nothing
// can be edited yet: the command handlers stand in with the answer of a
// control that cannot act.
#include "editctl/undo.h"

#include "editctl/view.h"

void undo_reset(UndoRecord* undo) {
    view_free_block(&undo->saved_text);
    *undo = UndoRecord{};
}

LRESULT edit_delete_key(ViewState*, HWND) { return 0; }
LRESULT on_char(ViewState*, HWND, WPARAM, uint16_t) { return 0; }
LRESULT on_replace_selection(ViewState*, HWND, const uint8_t*) { return 1; }
LRESULT on_clear(ViewState*, HWND) { return 0; }
LRESULT on_set_style(ViewState*, HWND, const uint8_t*) { return 1; }
LRESULT on_get_style(ViewState*, HWND, uint8_t*) { return 0; }
LRESULT on_set_range_style(ViewState*, HWND, WPARAM, const StyleRangeRequest*) { return 1; }
LRESULT on_undo(ViewState*, HWND) { return 1; }
LRESULT on_can_undo(const ViewState* vs) { return vs->undo.kind != 0; }

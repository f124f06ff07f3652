// caret.cpp: the caret and the selection (see caret.h). Nothing can be
// selected yet: every handler but the one reading the selection's text
// stands in with the answer of a control that cannot act.
#include "editctl/caret.h"

#include "editctl/para_store.h"

void caret_focus(ViewState*, HWND, BOOL) {}
void caret_place(ViewState*, HWND) {}
int selection_invert_visible(ViewState*, HWND, HDC) { return 0; }
void selection_track_scroll(ViewState*, HWND) {}

LRESULT on_key_down(ViewState*, HWND, WPARAM) { return 0; }
LRESULT on_mouse_move(ViewState*, HWND, WPARAM, int16_t, int16_t) { return 0; }
LRESULT on_button_down(ViewState*, HWND, WPARAM, int16_t, int16_t, BOOL) { return 0; }
LRESULT on_button_up(ViewState*, HWND, WPARAM, int16_t, int16_t) { return 0; }
LRESULT on_get_selection(ViewState*, HWND) { return 0; }
LRESULT on_set_selection(ViewState*, HWND, WPARAM, uint16_t, uint16_t) { return 1; }

LRESULT on_get_sel_text(ViewState* vs, WPARAM size, uint8_t* buffer, int styled) {
    if (size == 0 || buffer == nullptr) return 1;
    const SelectionRecord& s = vs->selection;
    if (!s.active) {
        buffer[0] = 0;
        return 0;
    }
    return para_get_range_text(&vs->paragraphs, s.start_paragraph, s.start_character, s.end_paragraph,
                               s.end_character, size, buffer, styled);
}

// editctl_proc.cpp: the window procedure of the class "LXDSEDIT". It only
// unpacks each message's parameters and calls that message's handler; the
// handlers live with what they manage (view.h, caret.h, undo.h, clip.h,
// print.h). Every call but WM_CREATE's goes through view_enter and
// view_leave, so that work put off while busy is done when the outermost
// call returns and a view destroyed meanwhile is freed only then; while the
// view prints, the messages that would change its text are answered as
// refused without their handler (print_refuses).
#include "editctl/caret.h"
#include "editctl/clip.h"
#include "editctl/print.h"
#include "editctl/undo.h"
#include "editctl/view.h"

namespace {

LRESULT dispatch(ViewState* vs, HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_DESTROY: return on_destroy(vs, hwnd);
    case WM_SIZE: return on_size(vs, hwnd, wp, int16_t(LOWORD(lp)), int16_t(HIWORD(lp)));
    case WM_SETFOCUS: return on_focus(vs, hwnd, TRUE);
    case WM_KILLFOCUS: return on_focus(vs, hwnd, FALSE);
    case WM_GETTEXTLENGTH: return on_get_text_length(vs);
    case WM_PAINT: return on_paint(vs, hwnd);
    case WM_SETCURSOR: return on_set_cursor(vs, hwnd, wp, lp);
    case WM_KEYDOWN: return on_key_down(vs, hwnd, wp);
    case WM_CHAR: return on_char(vs, hwnd, wp, LOWORD(lp));
    case WM_VSCROLL: return on_vscroll(vs, hwnd, wp, LOWORD(lp));
    case WM_MOUSEMOVE: return on_mouse_move(vs, hwnd, wp, int16_t(LOWORD(lp)), int16_t(HIWORD(lp)));
    case WM_LBUTTONDOWN: return on_button_down(vs, hwnd, wp, int16_t(LOWORD(lp)), int16_t(HIWORD(lp)), FALSE);
    case WM_LBUTTONDBLCLK: return on_button_down(vs, hwnd, wp, int16_t(LOWORD(lp)), int16_t(HIWORD(lp)), TRUE);
    case WM_LBUTTONUP: return on_button_up(vs, hwnd, wp, int16_t(LOWORD(lp)), int16_t(HIWORD(lp)));
    case VM_GETSELECTION: return on_get_selection(vs, hwnd);
    case VM_SETSELECTION: return on_set_selection(vs, hwnd, wp, LOWORD(lp), HIWORD(lp));
    case VM_REPLACESELECTION: return on_replace_selection(vs, hwnd, reinterpret_cast<const uint8_t*>(lp));
    case VM_GETSELTEXT: return on_get_sel_text(vs, wp, reinterpret_cast<uint8_t*>(lp), 0);
    case VM_GETSELTEXTSTYLED: return on_get_sel_text(vs, wp, reinterpret_cast<uint8_t*>(lp), 1);
    case VM_SETSTYLE: return on_set_style(vs, hwnd, reinterpret_cast<const uint8_t*>(lp));
    case VM_GETSTYLE: return on_get_style(vs, hwnd, reinterpret_cast<uint8_t*>(lp));
    case VM_SETRANGESTYLE:
        return on_set_range_style(vs, hwnd, wp, reinterpret_cast<const StyleRangeRequest*>(lp));
    case VM_CANUNDO: return on_can_undo(vs);
    case VM_UNDO: return on_undo(vs, hwnd);
    case VM_CUT: return on_cut(vs, hwnd);
    case VM_COPY: return on_copy(vs, hwnd);
    case VM_PASTE: return on_paste(vs, hwnd);
    case VM_CLEAR: return on_clear(vs, hwnd);
    case VM_SETFONT: return on_set_font(vs, hwnd, HFONT(wp));
    case VM_SETREADONLY: return on_set_read_only(vs, hwnd, wp);
    case VM_GETMODIFY: return on_get_modify(vs);
    case VM_SETMODIFY: return on_set_modify(vs, wp);
    case VM_PRINT: return on_print(vs, hwnd, HDC(wp), reinterpret_cast<const PrintRequest*>(lp));
    case VM_SETTEXT: return on_set_text(vs, hwnd, reinterpret_cast<const uint8_t*>(lp));
    case VM_GETTEXT: return on_get_text(vs, wp, reinterpret_cast<uint8_t*>(lp));
    case VM_UPDATESCROLL: return on_update_scroll(vs, hwnd);
    default: return DefWindowProc(hwnd, msg, wp, lp);
    }
}

}  // namespace

LRESULT VIEWMGRWNDPROC(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_CREATE) return on_create(hwnd, reinterpret_cast<const CREATESTRUCT*>(lp));
    ViewState* vs = view_of(hwnd);
    if (vs == nullptr) return DefWindowProc(hwnd, msg, wp, lp);
    view_enter(vs);
    LRESULT r = 0;
    if (!print_refuses(vs, msg, wp, &r)) r = dispatch(vs, hwnd, msg, wp, lp);
    view_leave(vs, hwnd);
    return r;
}

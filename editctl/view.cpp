// view.cpp: the class "LXDSEDIT", its instance data and the handlers of the
// window's own messages.
//
// Setting the text builds the new paragraphs beside the old ones and only
// then lets the old ones go, so a failure (no memory, malformed text)
// leaves the control with the text it had. Text longer than the limit is
// kept and shown like any other (the result, -1, tells the caller), because
// the slice, the selection and the undo record of the old text no longer
// describe anything.
#include "editctl/view.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "editctl/caret.h"
#include "editctl/clist.h"
#include "editctl/paint.h"
#include "editctl/print.h"
#include "editctl/para_store.h"
#include "editctl/style_text.h"
#include "editctl/undo.h"
#include "editctl/viewport.h"

namespace {

// ---- the cursor resource: a pointing hand, 32 x 32, hot spot at the fingertip ----
// 'X' black, 'o' white, '.' transparent.
constexpr const char* HAND_ROWS[32] = {
    "................................", "................................", "................................",
    "................................", "...........XXX..................", "..........XoooX.................",
    "..........XoooX.................", "..........XoooX.................", "..........XoooX.................",
    "..........XoooXXXX..............", "..........XoooXoooXXX...........", "..........XoooXoooXooXXX........",
    "..........XoooXoooXooXooX.......", "....XXX...XoooXoooXooXooX.......", "...XoooX..XoooooooooooooX.......",
    "...XooooX.XoooooooooooooX.......", "....XooooXXoooooooooooooX.......", ".....XooooooooooooooooooX.......",
    "......XoooooooooooooooooX.......", "......XoooooooooooooooooX.......", ".......XooooooooooooooooX.......",
    ".......XooooooooooooooooX.......", "........XoooooooooooooooX.......", "........XoooooooooooooooX.......",
    ".........XooooooooooooooX.......", ".........XooooooooooooooX.......", ".........XXXXXXXXXXXXXXXX.......",
    "................................", "................................", "................................",
    "................................", "................................",
};
// The point is the middle of the fingertip's outline: row 4 of the drawing has its three X at
// columns 11 to 13. Move it along with the drawing.
constexpr uint16_t HAND_HOT_X = 12, HAND_HOT_Y = 4;

// One bit per pixel, 4 bytes per row, so 32 rows take 128 bytes. A '.' sets only the AND bit, an
// 'o' only the XOR bit, and an 'X' leaves both 0, which gives black.
struct CursorMasks {
    std::array<uint8_t, 128> and_mask;  // 1 = the screen shows through
    std::array<uint8_t, 128> xor_mask;  // 1 = white where the AND bit is 0
};

constexpr CursorMasks make_masks(const char* const (&rows)[32]) {
    CursorMasks m{};
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            // The leftmost pixel of a byte is its highest bit. For x = 12, y = 4 the byte is 4 * 4
            // + 12 / 8 = 17 and the bit 0x80 >> 4 = 0x08.
            uint8_t bit = uint8_t(0x80 >> (x % 8));
            int at = y * 4 + x / 8;
            if (rows[y][x] == '.') m.and_mask[at] = uint8_t(m.and_mask[at] | bit);
            if (rows[y][x] == 'o') m.xor_mask[at] = uint8_t(m.xor_mask[at] | bit);
        }
    return m;
}

constexpr CursorMasks HAND_MASKS = make_masks(HAND_ROWS);
// The image holds pointers into HAND_MASKS, which therefore has to be an object with static
// storage and not a temporary.
const user_cursor_image HAND_IMAGE = {32, 32, HAND_HOT_X, HAND_HOT_Y, HAND_MASKS.and_mask.data(),
                                      HAND_MASKS.xor_mask.data()};

// ---- the library -------------------------------------------------------------------
HINSTANCE library_instance;

// Serves both as the unload step and as the rollback of a registration that failed halfway. The
// instance is cleared last, and a zero instance returns at once, so a second call (WEP after the
// destructor, say) does nothing.
void library_exit() {
    if (library_instance == 0) return;
    UnregisterClass(EDIT_CLASS_NAME, library_instance);
    print_library_exit(library_instance);
    user_unregister_cursors(library_instance);
    kernel_unregister_module(library_instance);
    library_instance = 0;
}

#ifdef LX_SHARED_LIBRARY
// The shared library registers its class when it is loaded and removes it
// when it is unloaded.
__attribute__((constructor)) void library_load() {
    if (!edit_library_init()) std::fprintf(stderr, "LXDSEDIT: the window class could not be registered\n");
}
__attribute__((destructor)) void library_unload() { library_exit(); }
#endif

// ---- instance data ----------------------------------------------------------------------

const uint8_t EMPTY_TEXT[1] = {0};

// Frees everything a view holds, the instance data last.
void view_free(ViewState* vs) {
    // The paragraphs are unlocked before they are freed. Fields still zero from the zero-filled
    // allocation are skipped, which lets on_create call this on a half-built view.
    if (vs->paragraphs_locked) para_unlock_all(&vs->paragraphs);
    vs->paragraphs_locked = 0;
    view_free_block(&vs->caret.current_style_handle);
    vs->caret.current_style = nullptr;
    para_free_all(&vs->paragraphs);
    view_free_block(&vs->visible_cache_handle);
    vs->visible_cache = nullptr;
    undo_reset(&vs->undo);
    // The handle is recovered from the pointer into a local variable, because view_free_block
    // clears the handle it is given after the memory is gone. After this vs must not be touched.
    HGLOBAL self = GlobalHandle(vs);
    view_free_block(&self);
}

int16_t code_length_of(const ViewState* vs) { return vs->style_format.code_length; }

// Line height and tab width from the font selected in hdc.
void take_metrics(ViewState* vs, HDC hdc, TEXTMETRIC* tm) {
    GetTextMetrics(hdc, tm);
    // The line height is kept at 1 or more because view_set_geometry divides by it. A tab is eight
    // average characters wide.
    int lh = tm->tmHeight + tm->tmExternalLeading;
    vs->line_height = int16_t(lh < 1 ? 1 : lh);
    vs->tab_width = int16_t(8 * tm->tmAveCharWidth);
}

void geometry_from_client(ViewState* vs, HWND hwnd) {
    RECT c{};
    GetClientRect(hwnd, &c);
    // An empty client area keeps the previous geometry, as on_size does for a height of 0.
    if (c.bottom <= 0) return;
    if (view_set_geometry(vs, c.right, c.bottom) != 0) view_notify(hwnd, VN_ERRSPACE);
}

}  // namespace

// ---- message handlers ---------------------------------------------------------------------

LRESULT on_create(HWND hwnd, const CREATESTRUCT* cs) {
    // Without creation parameters this stays all zero, and the zero text limit below then makes
    // the creation fail.
    EditCreateParams p{};
    if (cs && cs->lpCreateParams) p = *static_cast<const EditCreateParams*>(cs->lpCreateParams);
    // Code length 0 means plain text without style codes, so a marker or default style passed
    // along with it is ignored.
    if (p.code_length == 0) {
        p.marker = 0;
        p.default_style = nullptr;
    }
    if (p.text_limit == 0) return -1;
    // A style code is at least the marker twice, and the marker is 1..127.
    if (p.code_length < 0 || p.code_length == 1) return -1;
    if (p.code_length > 0 && (p.default_style == nullptr || p.marker == 0 || p.marker > 127)) return -1;

    // Zero-filled memory matters here: each failure exit below hands the view to view_free, which
    // tells unused handles by their being 0.
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, sizeof(ViewState));
    if (h == 0) return -1;
    ViewState* vs = static_cast<ViewState*>(GlobalLock(h));
    if (vs == nullptr) {
        GlobalFree(h);
        return -1;
    }
    int16_t L = p.code_length;
    vs->text_limit = p.text_limit;
    vs->style_format = StyleFormat{p.marker, L};
    vs->read_only = p.read_only != 0;
    if (L > 0 && p.clipboard_format && p.clipboard_format[0])
        vs->clipboard_format = uint16_t(RegisterClipboardFormat(p.clipboard_format));
    undo_reset(&vs->undo);

    // Metrics of the default style's font, as the parent selects it.
    HDC hdc = GetDC(hwnd);
    if (hdc == 0) {
        view_free(vs);
        return -1;
    }
    // The parent selects its font into this DC while it answers, so the state is saved before and
    // restored before the DC is released. Without styles nobody is asked and the DC's own font is
    // measured.
    int saved = SaveDC(hdc);
    if (L > 0) SendMessage(view_parent(hwnd), VN_SELECTSCREENFONT, hdc, reinterpret_cast<LPARAM>(p.default_style));
    TEXTMETRIC tm{};
    take_metrics(vs, hdc, &tm);
    RestoreDC(hdc, saved);
    ReleaseDC(hwnd, hdc);
    if (!IsWindow(hwnd)) {  // the parent destroyed the control while it answered
        view_free(vs);
        return -1;
    }

    CaretRecord* caret = &vs->caret;
    caret->left_margin = 20;
    caret->top_margin = int16_t(tm.tmHeight / 4);
    caret->width = 2;
    caret->height = tm.tmHeight;
    // Paragraph and character positions count from 1, so (1, 1) is the start of the text.
    caret->paragraph = caret->character = 1;
    caret->after = 0;
    caret->style_format = &vs->style_format;
    if (L > 0) {
        // Twice L: the code, and room to keep a copy of it across an edit (undo.cpp).
        caret->current_style_handle = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 2u * uint32_t(L));
        caret->current_style = caret->current_style_handle
                                   ? static_cast<uint8_t*>(GlobalLock(caret->current_style_handle))
                                   : nullptr;
        if (caret->current_style == nullptr) {
            view_free(vs);
            return -1;
        }
        // Reads exactly L bytes from the caller's default style, which needs no terminating zero.
        // The copy makes the view independent of the caller's memory.
        std::memcpy(caret->current_style, p.default_style, size_t(L));
    }
    if (para_init(&vs->paragraphs, &vs->style_format, caret->current_style, &vs->tab_width) != 0) {
        view_free(vs);
        return -1;
    }
    vs->selection = SelectionRecord{};
    if (para_lock_all(&vs->paragraphs) != 0) {
        view_free(vs);
        return -1;
    }
    vs->paragraphs_locked = 1;
    // A placeholder of one line; the real count and the line cache come from view_set_geometry
    // once a size is known.
    vs->lines_per_page = 1;
    vs->layout_valid = 0;

    // The window gets its link to the view only after everything has succeeded, so the failure
    // exits above can free the view without leaving a stale pointer in the window. The offsets 0
    // and 2 belong to the extra bytes reserved by cbWndExtra.
    SetWindowWord(hwnd, 0, h);
    SetWindowPtr(hwnd, 2, vs);
    SetScrollRange(hwnd, SB_VERT, 0, 100, FALSE);
    vs->scroll_position = 0;
    SetScrollPos(hwnd, SB_VERT, 0, FALSE);
    return 0;
}

LRESULT on_destroy(ViewState* vs, HWND hwnd) {
    // The link is cut first, so view_of returns null for this window from here on, while calls
    // already running keep a valid vs until view_leave frees it.
    SetWindowPtr(hwnd, 2, nullptr);
    SetWindowWord(hwnd, 0, 0);
    vs->dying = 1;  // freed when the outermost call returns
    return 0;
}

LRESULT on_size(ViewState* vs, HWND hwnd, WPARAM type, int16_t width, int16_t height) {
    if (type == SIZE_MINIMIZED || height <= 0) return 0;
    // The width and height need not be remembered: view_leave has the client area measured again
    // when the busy call ends, which also covers several sizes arriving meanwhile.
    if (vs->busy) {
        vs->deferred = int16_t(vs->deferred | VIEW_DEFER_GEOMETRY);
        return 0;
    }
    if (view_set_geometry(vs, width, height) != 0) view_notify(hwnd, VN_ERRSPACE);
    return 0;
}

LRESULT on_focus(ViewState* vs, HWND hwnd, BOOL gained) {
    // A read-only view shows no caret, but the parent hears of the focus change either way.
    // on_set_read_only depends on this test when it switches modes.
    if (!vs->read_only) caret_focus(vs, hwnd, gained);
    view_notify(hwnd, gained ? VN_SETFOCUS : VN_KILLFOCUS);
    return 0;
}

LRESULT on_set_cursor(ViewState* vs, HWND hwnd, WPARAM wp, LPARAM lp) {
    // Borders and scroll bar keep their standard cursors; only the client area gets the hand or
    // the I-beam.
    if (LOWORD(lp) != HTCLIENT) return DefWindowProc(hwnd, WM_SETCURSOR, wp, lp);
    HCURSOR cursor = vs->read_only ? LoadCursor(library_instance, MAKEINTRESOURCE(EDIT_CURSOR_HAND))
                                   : LoadCursor(0, IDC_IBEAM);
    SetCursor(cursor);
    return TRUE;
}

LRESULT on_paint(ViewState* vs, HWND hwnd) {
    if (vs->busy) return 0;  // the region stays invalid for the next paint
    paint_window(vs, hwnd);
    return 0;
}

LRESULT on_vscroll(ViewState* vs, HWND hwnd, WPARAM code, uint16_t thumb) {
    // A scroll request during a busy call is dropped, not deferred as a scroll bar update is.
    if (vs->busy) return 0;
    viewport_scroll(vs, hwnd, code, thumb);
    return 0;
}

LRESULT on_update_scroll(ViewState* vs, HWND hwnd) {
    if (vs->busy) {
        vs->deferred = int16_t(vs->deferred | VIEW_DEFER_SCROLL_BAR);
        return 0;
    }
    viewport_update_scroll_bar(vs, hwnd);
    return 0;
}

LRESULT on_set_font(ViewState* vs, HWND hwnd, HFONT font) {
    if (vs->busy) return 1;
    HDC hdc = GetDC(hwnd);
    if (hdc == 0) return 1;
    int saved = SaveDC(hdc);
    // The font is selected only to be measured. If it cannot be selected, the metrics stay as they
    // were and the call fails without having changed the view.
    bool selected = SelectObject(hdc, font) != 0;
    TEXTMETRIC tm{};
    if (selected) take_metrics(vs, hdc, &tm);
    RestoreDC(hdc, saved);
    ReleaseDC(hwnd, hdc);
    if (!selected) return 1;
    RECT c{};
    GetClientRect(hwnd, &c);
    // The conditional covers the whole && expression: the result is 1 only when there is a client
    // area and the line cache could not grow. The new metrics stay in force even then.
    LRESULT rc = c.bottom > 0 && view_set_geometry(vs, c.right, c.bottom) != 0 ? 1 : 0;
    vs->caret.width = 2;
    vs->caret.height = tm.tmHeight;
    // A caret already on screen has the old height. Sending the window a loss and a gain of focus
    // runs caret_focus for both with the new size; the parent is notified of both as well.
    if (!vs->read_only && GetFocus() == hwnd) {
        SendMessage(hwnd, WM_KILLFOCUS, 0, 0);
        SendMessage(hwnd, WM_SETFOCUS, 0, 0);
    }
    vs->layout_valid = 0;
    InvalidateRect(hwnd, nullptr, TRUE);
    return rc;
}

LRESULT on_set_read_only(ViewState* vs, HWND hwnd, WPARAM flag) {
    // Reduces the flag to 0 or 1, so that any nonzero value compares equal to a view that is
    // already read-only.
    int16_t want = flag != 0;
    if (want == vs->read_only) return 0;
    if (GetFocus() != hwnd) {
        vs->read_only = want;
    } else if (want) {
        // The focus loss has to be sent while the view is still editable, since on_focus leaves
        // the caret alone once read_only is set.
        SendMessage(hwnd, WM_KILLFOCUS, 0, 0);
        vs->read_only = 1;
    } else {
        // The reverse order for the same reason: the flag is cleared first, or on_focus would not
        // bring the caret up.
        vs->read_only = 0;
        SendMessage(hwnd, WM_SETFOCUS, 0, 0);
    }
    // The pointer's shape depends on read_only but is normally renewed only when the mouse moves.
    // If the pointer is over the client area, a WM_SETCURSOR is posted to renew it now.
    POINT pt{};
    GetCursorPos(&pt);
    ScreenToClient(hwnd, &pt);
    RECT c{};
    GetClientRect(hwnd, &c);
    if (pt.x >= c.left && pt.x < c.right && pt.y >= c.top && pt.y < c.bottom)
        PostMessage(hwnd, WM_SETCURSOR, hwnd, MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
    return 0;
}

LRESULT on_set_text(ViewState* vs, HWND hwnd, const uint8_t* text) {
    if (vs->busy) return 1;
    if (text == nullptr) text = EMPTY_TEXT;
    // On failure only this new store is unlocked and freed; the view's own paragraphs have not
    // been touched yet.
    ParagraphManager fresh{};
    if (para_init(&fresh, &vs->style_format, vs->caret.current_style, &vs->tab_width) != 0) return 1;
    uint16_t p = 1, i = 1;
    if (para_lock_all(&fresh) != 0 || para_insert_text(&fresh, &p, &i, nullptr, text, 0, 0, nullptr) != 0) {
        para_unlock_all(&fresh);
        para_free_all(&fresh);
        return 1;
    }
    para_unlock_all(&vs->paragraphs);
    para_free_all(&vs->paragraphs);
    // The structure copy hands the new blocks over to the view, still locked, so paragraphs_locked
    // stays true and fresh must not be freed.
    vs->paragraphs = fresh;  // top and bottom at (1, 1)

    CaretRecord* caret = &vs->caret;
    caret->paragraph = caret->character = 1;
    caret->after = 0;
    int16_t L = code_length_of(vs);
    if (L > 0) {
        // Typing continues in the style of the first character. When no style is found there, the
        // current style is kept.
        const uint8_t* first = DM_StyleAt(&para_entry(&vs->paragraphs, 1)->text, 1, vs->style_format.marker, L);
        if (first) std::memcpy(caret->current_style, first, size_t(L));
    }
    vs->modified = 0;
    vs->text_length_known = 0;
    undo_reset(&vs->undo);
    vs->selection = SelectionRecord{};
    vs->layout_valid = 0;
    vs->visible_lines = 0;
    viewport_text_changed(vs);
    view_notify(hwnd, VN_CHANGE);
    // The parent may have destroyed the window while it handled the notification. Reading
    // vs->dying is still valid because on_destroy only marks the view, and the memory lasts until
    // the outermost view_leave.
    if (!IsWindow(hwnd) || vs->dying) return 0;
    PostMessage(hwnd, VM_UPDATESCROLL, 0, 0);
    InvalidateRect(hwnd, nullptr, TRUE);
    UpdateWindow(hwnd);
    view_notify(hwnd, VN_UPDATE);
    // A length equal to the limit still returns 0; only a longer text gives -1.
    return para_text_length(&vs->paragraphs) > vs->text_limit ? -1 : 0;
}

LRESULT on_get_text(ViewState* vs, WPARAM size, uint8_t* buffer) {
    if (buffer == nullptr) return 1;
    return para_get_text(&vs->paragraphs, buffer, size);
}

LRESULT on_get_text_length(const ViewState* vs) { return LRESULT(para_text_length(&vs->paragraphs)); }

LRESULT on_get_modify(const ViewState* vs) { return vs->modified; }

LRESULT on_set_modify(ViewState* vs, WPARAM flag) {
    vs->modified = int16_t(flag);
    return 0;
}

// ---- interface ---------------------------------------------------------------------------

int edit_library_init(void) {
    WNDCLASS existing{};
    // A repeated call finds the class and reports success without registering anything twice.
    if (library_instance != 0 && GetClassInfo(library_instance, EDIT_CLASS_NAME, &existing)) return 1;
    if (library_instance == 0) library_instance = kernel_register_module("LXDSEDIT", nullptr, 0);
    if (library_instance == 0) return 0;
    // The library keeps no local heap, so there is no data segment to unlock.
    if (LoadCursor(library_instance, MAKEINTRESOURCE(EDIT_CURSOR_HAND)) == 0 &&
        user_register_cursor(library_instance, MAKEINTRESOURCE(EDIT_CURSOR_HAND), &HAND_IMAGE) == 0) {
        library_exit();
        return 0;
    }
    if (!print_library_init(library_instance)) {
        library_exit();
        return 0;
    }
    WNDCLASS wc{};
    // CS_GLOBALCLASS lets other modules create the control by its class name. The two redraw
    // styles invalidate the whole window when its size changes, so on_size need not do so.
    wc.style = CS_GLOBALCLASS | CS_DBLCLKS | CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = VIEWMGRWNDPROC;
    wc.cbClsExtra = 0;
    wc.cbWndExtra = 6;
    wc.hInstance = library_instance;
    wc.hbrBackground = HBRUSH(COLOR_WINDOW + 1);
    wc.lpszClassName = EDIT_CLASS_NAME;
    if (RegisterClass(&wc) == 0) {
        library_exit();
        return 0;
    }
    return 1;
}

HINSTANCE edit_library_instance(void) { return library_instance; }

extern "C" int16_t WEP(int16_t) {
    library_exit();
    return 1;
}

ViewState* view_of(HWND hwnd) { return static_cast<ViewState*>(GetWindowPtr(hwnd, 2)); }

HWND view_parent(HWND hwnd) { return GetParent(hwnd); }

// The parent is called synchronously and may send messages back or destroy the control before this
// returns. Callers that go on using the window have to check for that.
void view_notify(HWND hwnd, int16_t code) {
    HWND parent = view_parent(hwnd);
    if (parent == 0) return;
    SendMessage(parent, WM_COMMAND, WPARAM(GetDlgCtrlID(hwnd)), MAKELPARAM(hwnd, uint16_t(code)));
}

// Removes all outstanding locks before freeing and clears the handle, so a second call does
// nothing. Pointers obtained by locking the block are the caller's to reset.
void view_free_block(HGLOBAL* h) {
    if (*h == 0) return;
    while (GlobalFlags(*h) & GMEM_LOCKCOUNT) GlobalUnlock(*h);
    GlobalFree(*h);
    *h = 0;
}

int view_set_geometry(ViewState* vs, int width, int height) {
    int lm = vs->caret.left_margin, tm = vs->caret.top_margin;
    // With margins 20 and 4, line height 16 and a client area of 300 x 200, the text is 260 wide
    // and 192 high, 12 lines fit and the area runs from y = 4 to 196. A height of 6 leaves no text
    // height, yet one line is still counted.
    vs->text_width = int16_t(2 * lm < width ? width - 2 * lm : 0);
    int margins = 2 * tm < height ? 2 * tm : height;
    vs->text_height = int16_t(height - margins);
    int lpp = vs->text_height / vs->line_height;
    vs->lines_per_page = int16_t(lpp < 1 ? 1 : lpp);
    vs->text_area = RECT{0, int16_t(tm), int16_t(width), int16_t(tm + vs->line_height * vs->lines_per_page)};
    vs->layout_valid = 0;
    uint16_t want = uint16_t(vs->lines_per_page);
    // The cache only grows: a smaller window keeps the larger block, which spares a reallocation
    // when it is enlarged again.
    if (vs->visible_cache_lines >= want) return 0;
    // Two halves: a snapshot before an edit and the lines after it.
    uint32_t bytes = 2u * want * sizeof(VisibleLine);
    // The block may move when it is resized, so it is unlocked and the old pointer dropped first;
    // the pointer is taken again below, also when the resize failed.
    if (vs->visible_cache_handle) GlobalUnlock(vs->visible_cache_handle);
    vs->visible_cache = nullptr;
    int rc = vs->visible_cache_handle ? global_realloc_block(&vs->visible_cache_handle, bytes, GMEM_MOVEABLE)
                                      : ((vs->visible_cache_handle = GlobalAlloc(GMEM_MOVEABLE, bytes)) == 0);
    if (vs->visible_cache_handle) vs->visible_cache = static_cast<VisibleLine*>(GlobalLock(vs->visible_cache_handle));
    if (rc != 0 || vs->visible_cache == nullptr) return 1;  // the old cache, if any, stays
    // Raised only on success, so after a failure the next call with the same size tries again.
    vs->visible_cache_lines = want;
    return 0;
}

// Each call that uses the view is bracketed by view_enter and view_leave. The depth counts nested
// calls, such as those made when a notified parent sends a message back.
void view_enter(ViewState* vs) { ++vs->depth; }

void view_leave(ViewState* vs, HWND hwnd) {
    // Deferred work runs only in the outermost call, and before the depth drops, so a parent that
    // destroys the window during it cannot free vs under the loop. The flags are cleared before
    // the work, so requests that arrive meanwhile are kept for another round.
    while (vs->depth == 1 && !vs->dying && vs->deferred) {
        int16_t work = vs->deferred;
        vs->deferred = 0;
        if (work & VIEW_DEFER_GEOMETRY) geometry_from_client(vs, hwnd);
        if ((work & VIEW_DEFER_SCROLL_BAR) && !vs->dying) viewport_update_scroll_bar(vs, hwnd);
    }
    // This may free the view, so the caller must not use vs after view_leave returns.
    if (--vs->depth == 0 && vs->dying) view_free(vs);
}

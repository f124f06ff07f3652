// clip.cpp: the clipboard commands (see clip.h).
#include "editctl/clip.h"

#include <cstring>

#include "editctl/caret.h"
#include "editctl/para_store.h"
#include "editctl/undo.h"
#include "editctl/view.h"

namespace {

// A zero-filled block of `size` bytes filled with the selection's text.
HGLOBAL selection_block(ViewState* vs, uint32_t size, int styled) {
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size);
    if (h == 0) return 0;
    on_get_sel_text(vs, size, static_cast<uint8_t*>(GlobalLock(h)), styled);
    GlobalUnlock(h);
    return h;
}

// Plain text made ready for insertion into out (room for 2 n + 1 bytes):
// marker bytes left out (when the view has codes), every line end (CR LF,
// or a lone CR or LF) written as CR LF, a paragraph break. Returns the bytes.
uint32_t clean_plain(const uint8_t* in, uint32_t n, uint8_t* out, int16_t L, uint8_t marker) {
    uint32_t w = 0;
    for (uint32_t x = 0; x < n; ++x) {
        uint8_t c = in[x];
        if (L > 0 && c == marker) continue;
        if (c == EDIT_TERMINATOR || c == EDIT_LINE_FEED) {
            if (c == EDIT_TERMINATOR && x + 1 < n && in[x + 1] == EDIT_LINE_FEED) ++x;
            out[w++] = EDIT_TERMINATOR;
            out[w++] = EDIT_LINE_FEED;
            continue;
        }
        out[w++] = c;
    }
    out[w] = 0;
    return w;
}

// Takes the clipboard's data of `format` (the clipboard is open) into a new
// block ready for insertion. Returns 0 with *out, -1 (empty, over the text
// limit) or 1 (no memory).
int take_data(ViewState* vs, UINT format, HGLOBAL* out) {
    *out = 0;
    HGLOBAL h = GetClipboardData(format);
    const uint8_t* data = h ? static_cast<const uint8_t*>(GlobalLock(h)) : nullptr;
    uint32_t size = data ? GlobalSize(h) : 0;
    // Only the block's own bytes: up to the first zero, or its end.
    const void* zero = size ? std::memchr(data, 0, size) : nullptr;
    uint32_t n = zero ? uint32_t(static_cast<const uint8_t*>(zero) - data) : size;
    int rc = 0;
    if (n == 0 || !edit_limit_allows(vs, n)) {
        rc = -1;
    } else {
        bool plain = format == CF_TEXT;
        HGLOBAL t = GlobalAlloc(GMEM_MOVEABLE, plain ? 2 * n + 1 : n + 1);
        uint8_t* text = t ? static_cast<uint8_t*>(GlobalLock(t)) : nullptr;
        if (text == nullptr) {
            if (t) GlobalFree(t);
            rc = 1;
        } else {
            if (plain) {
                clean_plain(data, n, text, vs->style_format.code_length, vs->style_format.marker);
            } else {
                std::memcpy(text, data, n);
                text[n] = 0;
            }
            GlobalUnlock(t);
            *out = t;
        }
    }
    if (data) GlobalUnlock(h);
    return rc;
}

}  // namespace

LRESULT on_copy(ViewState* vs, HWND hwnd) {
    const SelectionRecord& s = vs->selection;
    if (!s.active) return 0;
    uint32_t styled = 0;
    uint32_t plain = para_range_sizes(&vs->paragraphs, s.start_paragraph, s.start_character, s.end_paragraph,
                                      s.end_character, &styled);
    if (plain == 0) return 1;
    UINT format = vs->clipboard_format;
    HGLOBAL text = selection_block(vs, plain + 1, 0);
    HGLOBAL styled_text = format && text ? selection_block(vs, styled + 1, 1) : 0;
    if (text == 0 || (format && styled_text == 0)) {
        if (text) GlobalFree(text);
        return -1;
    }
    if (!OpenClipboard(hwnd)) {
        GlobalFree(text);
        if (styled_text) GlobalFree(styled_text);
        return 1;
    }
    EmptyClipboard();
    if (SetClipboardData(CF_TEXT, text) == 0) GlobalFree(text);
    if (styled_text && SetClipboardData(format, styled_text) == 0) GlobalFree(styled_text);
    CloseClipboard();
    return 0;
}

LRESULT on_cut(ViewState* vs, HWND hwnd) {
    LRESULT rc = on_copy(vs, hwnd);
    if (rc != 0 || !vs->selection.active) return rc;
    return SendMessage(hwnd, VM_CLEAR, 0, 0) == 0 ? 0 : 1;
}

LRESULT on_paste(ViewState* vs, HWND hwnd) {
    if (vs->read_only) return 0;
    if (vs->busy) return 1;
    UINT format = 0;
    if (vs->clipboard_format && IsClipboardFormatAvailable(vs->clipboard_format))
        format = vs->clipboard_format;
    else if (IsClipboardFormatAvailable(CF_TEXT))
        format = CF_TEXT;
    if (format == 0) return 0;
    if (!OpenClipboard(hwnd)) return 1;
    HCURSOR cursor = SetCursor(LoadCursor(0, IDC_WAIT));
    HGLOBAL text = 0;
    int rc = take_data(vs, format, &text);
    CloseClipboard();
    if (rc == 0) {
        const uint8_t* t = static_cast<const uint8_t*>(GlobalLock(text));
        rc = t[0] == 0 ? 0 : edit_insert_text(vs, hwnd, t, false, 0, 0) == 0 ? 0 : 1;
        GlobalUnlock(text);
        GlobalFree(text);
    }
    SetCursor(cursor);
    return rc;
}

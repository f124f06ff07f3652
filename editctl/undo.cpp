// undo.cpp: the editing commands and the undo record (see undo.h).
//
// Order of work in every edit: everything that can fail and that does not
// change the text comes first (checking inserted text, saving the text a
// deletion removes, reserving room for styles in every paragraph touched),
// so that a failure returns with the text, the caret, the selection and the
// undo record as they were. Then the change, the caret, the record, the
// parent's VN_CHANGE, and last the repaint from the snapshot taken before
// the change. A deletion's saved text is built in a block of its own and
// takes the old record's place only once the deletion is done.
#include "editctl/undo.h"

#include <cstring>

#include "editctl/caret.h"
#include "editctl/paint.h"
#include "editctl/para_store.h"
#include "editctl/style_text.h"
#include "editctl/view.h"
#include "editctl/viewport.h"

namespace {

uint8_t marker_of(const ViewState* vs) { return vs->style_format.marker; }
int16_t length_of(const ViewState* vs) { return vs->style_format.code_length; }
uint16_t chars_of(const ViewState* vs, uint16_t p) { return para_characters(&vs->paragraphs, p); }
bool alive(const ViewState* vs, HWND hwnd) { return !vs->dying && IsWindow(hwnd); }

EditGap start_of(const UndoRecord& u) { return EditGap{u.start_paragraph, u.start_character}; }
EditGap end_of(const UndoRecord& u) { return EditGap{u.end_paragraph, u.end_character}; }
EditGap start_of(const SelectionRecord& s) { return EditGap{s.start_paragraph, s.start_character}; }
EditGap end_of(const SelectionRecord& s) { return EditGap{s.end_paragraph, s.end_character}; }

bool gap_ok(const ViewState* vs, EditGap g) {
    return g.p >= 1 && g.p <= para_count(&vs->paragraphs) && g.c >= 1 && g.c <= chars_of(vs, g.p);
}

// The gap behind the character at g.
EditGap gap_after(const ViewState* vs, EditGap g) {
    if (g.c < chars_of(vs, g.p)) return EditGap{g.p, uint16_t(g.c + 1)};
    return EditGap{uint16_t(g.p + 1), 1};
}

uint16_t snapshot(ViewState* vs) { return paint_snapshot(vs, vs->visible_cache, vs->visible_cache_lines); }

// What paragraphs a..b add to the text length: their bytes and one each.
uint32_t length_of_paragraphs(const ViewState* vs, uint16_t a, uint16_t b) {
    uint32_t n = 0;
    for (uint16_t q = a; q <= b; ++q) n += uint32_t(para_entry(&vs->paragraphs, q)->text.bytes_used) + 1;
    return n;
}

// An edit turned paragraphs that added `before` to the text length into
// ones that add `after`.
void text_length_changed(ViewState* vs, uint32_t before, uint32_t after) {
    if (vs->text_length_known) vs->text_length = vs->text_length - before + after;
}

// Sets the modified flag and tells the parent, which cannot change the text
// meanwhile (busy). False when it destroyed the window.
bool notify_change(ViewState* vs, HWND hwnd) {
    vs->modified = 1;
    {
        BusyScope busy(vs);
        view_notify(hwnd, VN_CHANGE);
    }
    return alive(vs, hwnd);
}

// The repaint after a change, the caret hidden meanwhile. A repaint that
// fails (no memory for a line table) leaves the window to a full paint.
int repaint(ViewState* vs, HWND hwnd, const EditExtent& ext, uint16_t n, int flags) {
    caret_hide(hwnd);
    int rc = paint_after_edit(vs, hwnd, &ext, vs->visible_cache, n, flags);
    if (!alive(vs, hwnd)) return 0;
    if (rc != 0) InvalidateRect(hwnd, nullptr, TRUE);
    caret_place(vs, hwnd);
    caret_show(hwnd);
    return rc;
}

int delete_text(ViewState* vs, HWND hwnd, int undo_flag, bool may_continue);  // below

// ---- the undo record -------------------------------------------------------------------------

void record_insertion(UndoRecord* u, EditGap s, EditGap e) {
    if (u->kind != 1 || end_of(*u) != s) {
        undo_reset(u);
        u->kind = 1;
        u->start_paragraph = s.p;
        u->start_character = s.c;
    }
    u->end_paragraph = e.p;
    u->end_character = e.c;
}

// Offset of the first byte of the last code in b[0, n), n when there is none.
uint32_t last_code(const uint8_t* b, uint32_t n, uint8_t marker, int16_t L) {
    for (uint32_t x = n; x > 0; --x)
        if (b[x - 1] == marker) return x >= uint32_t(L) ? x - uint32_t(L) : n;
    return n;
}

// Removes the L bytes at `at` from the n bytes of b (and the zero behind them).
void drop_code(uint8_t* b, uint32_t* n, uint32_t at, int16_t L) {
    std::memmove(b + at, b + at + L, *n - at - uint32_t(L) + 1);
    *n -= uint32_t(L);
}

// The record a deletion of [s, e) leaves: when it may continue the
// recorded deletion, its text appended to that one's when it starts where
// that one started (repeated Delete), prepended when it ends there
// (repeated Backspace); else its text alone. A code at the junction equal
// to the style in force in front of it is left out. Nothing of the current
// record changes. Returns 0, EDIT_E_NOMEM or EDIT_E_POSITION (the text
// could not be copied).
int build_deletion(const ViewState* vs, EditGap s, EditGap e, bool may_continue, UndoRecord* next) {
    const UndoRecord& u = vs->undo;
    const ParagraphManager* pm = &vs->paragraphs;
    uint8_t marker = marker_of(vs);
    int16_t L = length_of(vs);
    bool continues = may_continue && u.kind == 2 && u.saved_text;
    bool append = continues && s == start_of(u);
    bool prepend = continues && !append && e == start_of(u);
    uint32_t size = 0;
    para_range_sizes(pm, s.p, s.c, e.p, e.c, &size);
    if (size == 0) return EDIT_E_POSITION;
    uint32_t old = append || prepend ? u.saved_length - 1 : 0;
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, old + size + 1);
    if (h == 0) return EDIT_E_NOMEM;
    uint8_t* b = static_cast<uint8_t*>(GlobalLock(h));
    const uint8_t* o = old ? static_cast<const uint8_t*>(GlobalLock(u.saved_text)) : nullptr;
    if (append) std::memcpy(b, o, old);
    int rc = para_get_range_text(pm, s.p, s.c, e.p, e.c, size + 1, b + (append ? old : 0), 1);
    if (prepend) std::memcpy(b + size, o, old);
    if (o) GlobalUnlock(u.saved_text);
    if (rc != 0) {
        GlobalUnlock(h);
        GlobalFree(h);
        return EDIT_E_POSITION;
    }
    uint32_t n = old + size;
    if (L > 0 && old > 0) {
        uint32_t junction = prepend ? size : old;  // where the later text begins, with its code
        uint32_t before = last_code(b, junction, marker, L);
        if (before < junction && std::memcmp(b + before, b + junction, size_t(L)) == 0) drop_code(b, &n, junction, L);
    }
    GlobalUnlock(h);
    *next = UndoRecord{2, s.p, s.c, s.p, s.c, h, n + 1};
    return 0;
}

// ---- styles -------------------------------------------------------------------------------------

// Merge callback of DM_ApplyStyle: the parent decides (VN_MERGESTYLE).
int merge_request(void* context, uint8_t* existing, const uint8_t* requested) {
    HWND hwnd = *static_cast<const HWND*>(context);
    const uint8_t* pair[2] = {existing, requested};
    return int(SendMessage(view_parent(hwnd), VN_MERGESTYLE, 0, reinterpret_cast<LPARAM>(pair)));
}

// Paragraph q's characters in [s, e): *first..*last, the terminator taken
// along when the piece ends right in front of it. False when none.
bool style_piece(const ViewState* vs, uint16_t q, EditGap s, EditGap e, uint16_t* first, uint16_t* last) {
    uint16_t chars = chars_of(vs, q);
    *first = q == s.p ? s.c : 1;
    *last = q == e.p ? uint16_t(e.c - 1) : chars;
    if (*last < *first) return false;
    if (*last + 1 == chars) *last = chars;
    return true;
}

// Applies style to [s, e) with the parent merging every code, then
// repaints what changed without moving the slice. Room for the splits is
// reserved in every paragraph first, so it applies everywhere or nowhere.
// Returns 0, or 1 (no memory; nothing changed).
int apply_style(ViewState* vs, HWND hwnd, EditGap s, EditGap e, const uint8_t* style) {
    uint8_t marker = marker_of(vs);
    int16_t L = length_of(vs);
    if (L == 0 || edit_gap_compare(s, e) >= 0) return 0;
    uint16_t first = 0, last = 0;
    for (uint16_t q = s.p; q <= e.p; ++q) {
        DocumentManager* dm = &para_entry(&vs->paragraphs, q)->text;
        if (style_piece(vs, q, s, e, &first, &last) && DM_Reserve(dm, uint32_t(dm->bytes_used) + 2u * uint32_t(L)) != 0)
            return 1;
    }
    uint16_t n = snapshot(vs);
    uint32_t length_before = length_of_paragraphs(vs, s.p, e.p);
    int rc = 0;
    {
        BusyScope busy(vs);  // the parent is asked about every code
        for (uint16_t q = s.p; q <= e.p && rc == 0; ++q) {
            if (!style_piece(vs, q, s, e, &first, &last)) continue;
            ParagraphEntry* entry = para_entry(&vs->paragraphs, q);
            rc = DM_ApplyStyle(&entry->text, merge_request, &hwnd, first, last, style, marker, L);
            para_mark_relayout(entry, first);
        }
    }
    text_length_changed(vs, length_before, length_of_paragraphs(vs, s.p, e.p));
    EditExtent ext{s.p, uint16_t(s.c - 1), e.p, e.c, 0, 0};
    if (!notify_change(vs, hwnd)) return 0;
    int prc = repaint(vs, hwnd, ext, n, PAINT_KEEP_SLICE);
    return rc != 0 || prc != 0 ? 1 : 0;
}

// Converts a range of document positions (0 = the end of text), ordered.
bool range_of(const ViewState* vs, uint16_t start, uint16_t end, EditGap* s, EditGap* e) {
    uint32_t a = para_from_document_position(&vs->paragraphs, start);
    uint32_t b = para_from_document_position(&vs->paragraphs, end);
    if (a == 0 || b == 0) return false;
    *s = EditGap{LOWORD(a), HIWORD(a)};
    *e = EditGap{LOWORD(b), HIWORD(b)};
    if (edit_gap_compare(*e, *s) < 0) {
        EditGap t = *s;
        *s = *e;
        *e = t;
    }
    return true;
}

// After an insertion in place of a selection failed: the deleted text goes
// back (selected, as it was), the caret too, and the record of the deletion
// is dropped. If even that fails, the record stays, so undo can still
// bring the text back.
void put_back(ViewState* vs, HWND hwnd, const CaretRecord& caret_before) {
    HGLOBAL h = vs->undo.saved_text;
    const uint8_t* saved = h ? static_cast<const uint8_t*>(GlobalLock(h)) : nullptr;
    if (saved == nullptr) return;
    int rc = edit_insert_text(vs, hwnd, saved, false, 0, 1);  // on success the record no longer holds h
    if (rc != 0) {
        GlobalUnlock(h);
        return;
    }
    if (!alive(vs, hwnd)) return;
    undo_reset(&vs->undo);
    caret_set(vs, caret_before.paragraph, caret_before.character, caret_before.after);
    int16_t L = length_of(vs);
    if (L > 0) std::memcpy(vs->caret.current_style, vs->caret.current_style + L, size_t(L));  // kept by the caller
    caret_place(vs, hwnd);
}

}  // namespace

// ---- interface ------------------------------------------------------------------------------------

void undo_reset(UndoRecord* undo) {
    view_free_block(&undo->saved_text);
    *undo = UndoRecord{};
}

bool edit_limit_allows(ViewState* vs, uint32_t bytes) {
    if (!vs->text_length_known) {
        vs->text_length = para_text_length(&vs->paragraphs);
        vs->text_length_known = 1;
    }
    uint32_t total = vs->text_length + bytes;
    return total != 0 && total <= 0xFFFF && total <= vs->text_limit;
}

int edit_insert_text(ViewState* vs, HWND hwnd, const uint8_t* text, bool typed, uint16_t repeat, int undo_flag) {
    ParagraphManager* pm = &vs->paragraphs;
    if (text == nullptr || text[0] == 0) return 0;
    int rc = typed ? (repeat == 0 ? EDIT_E_BADTEXT : 0) : para_check_text(pm, text);
    if (rc != 0) return rc;
    CaretRecord caret_before = vs->caret;
    int16_t L = length_of(vs);
    if (L > 0 && !undo_flag && vs->selection.active)  // put_back's copy (its own insertion has undo_flag)
        std::memcpy(vs->caret.current_style + L, vs->caret.current_style, size_t(L));
    bool replaced = false;
    SelectionRecord selection = vs->selection;
    if (undo_flag) {
        selection_remove(vs, hwnd);
    } else if (vs->selection.active) {
        // The insertion's record replaces the deletion's at once, so the
        // deletion is recorded alone: its text is what goes back when the
        // insertion fails.
        rc = delete_text(vs, hwnd, 0, false);
        if (rc != 0 || !alive(vs, hwnd)) return rc;
        replaced = vs->undo.kind == 2;
    }
    EditGap at = undo_flag ? start_of(vs->undo) : caret_logical(vs);
    uint16_t n = snapshot(vs);
    uint16_t p = at.p, i = at.c;
    EditExtent ext{};
    uint32_t length_before = gap_ok(vs, at) ? length_of_paragraphs(vs, at.p, at.p) : 0;
    rc = para_insert_text(pm, &p, &i, typed ? vs->caret.current_style : nullptr, text, typed ? repeat : 0,
                          typed ? 1 : 0, &ext);
    if (rc != 0) {
        if (replaced) put_back(vs, hwnd, caret_before);
        if (undo_flag && selection.active) selection_toggle(vs, hwnd, start_of(selection), end_of(selection));
        return rc;
    }
    text_length_changed(vs, length_before, length_of_paragraphs(vs, at.p, p));
    EditGap behind{p, i};
    caret_set(vs, p, i, 0);
    record_insertion(&vs->undo, at, behind);
    if (!notify_change(vs, hwnd)) return 0;
    int prc = repaint(vs, hwnd, ext, n, PAINT_INSERTION);
    if (!alive(vs, hwnd)) return 0;
    if (undo_flag && at != behind) selection_toggle(vs, hwnd, at, behind);
    return prc != 0 ? EDIT_E_POSITION : 0;
}

namespace {

// A deletion (see edit_delete); may_continue false records it on its own.
int delete_text(ViewState* vs, HWND hwnd, int undo_flag, bool may_continue) {
    ParagraphManager* pm = &vs->paragraphs;
    uint16_t count = para_count(pm);
    EditGap s{}, e{};
    if (undo_flag) {
        s = start_of(vs->undo);
        e = end_of(vs->undo);
    } else if (vs->selection.active) {
        s = start_of(vs->selection);
        e = end_of(vs->selection);
    } else {
        s = caret_logical(vs);
        if (!gap_ok(vs, s) || (s.p == count && s.c == chars_of(vs, count))) return 0;  // the end of the text
        e = gap_after(vs, s);
    }
    if (edit_gap_compare(s, e) >= 0) return 0;
    // The last character deleted: the one in front of e, across a paragraph start.
    EditGap last = e.c > 1 ? EditGap{e.p, uint16_t(e.c - 1)}
                           : EditGap{uint16_t(e.p - 1), e.p > 1 ? chars_of(vs, uint16_t(e.p - 1)) : uint16_t(0)};
    if (!gap_ok(vs, s) || !gap_ok(vs, last)) return EDIT_E_POSITION;

    UndoRecord next{};
    int rc = build_deletion(vs, s, e, may_continue, &next);
    if (rc != 0 && (undo_flag || rc != EDIT_E_NOMEM)) return rc;  // nothing changed
    bool with_undo = rc == 0;

    SelectionRecord selection = vs->selection;
    selection_remove(vs, hwnd);
    uint16_t n = snapshot(vs);
    // The paragraphs the deletion touches: through the one a deleted terminator joins.
    uint16_t touched = last.c == chars_of(vs, last.p) && last.p < count ? uint16_t(last.p + 1) : last.p;
    uint32_t length_before = length_of_paragraphs(vs, s.p, touched);
    EditExtent ext{};
    rc = para_delete_range(pm, s.p, s.c, last.p, last.c, &ext);
    if (rc != 0) {
        view_free_block(&next.saved_text);
        if (selection.active) selection_toggle(vs, hwnd, start_of(selection), end_of(selection));
        return rc == EDIT_E_NOMEM ? EDIT_E_NOMEM : EDIT_E_POSITION;
    }
    text_length_changed(vs, length_before, length_of_paragraphs(vs, s.p, s.p));
    if (with_undo) {
        view_free_block(&vs->undo.saved_text);
        vs->undo = next;
    } else {
        undo_reset(&vs->undo);  // the text could not be saved: nothing left to undo
    }
    if (s.c > 1)
        caret_set(vs, s.p, uint16_t(s.c - 1), 1);
    else
        caret_set(vs, s.p, 1, 0);
    if (!notify_change(vs, hwnd)) return 0;
    return repaint(vs, hwnd, ext, n, 0) != 0 ? EDIT_E_POSITION : 0;
}

}  // namespace

int edit_delete(ViewState* vs, HWND hwnd, int undo_flag) { return delete_text(vs, hwnd, undo_flag, true); }

// ---- message handlers -------------------------------------------------------------------------------

LRESULT edit_delete_key(ViewState* vs, HWND hwnd) {
    if (vs->busy || vs->read_only) return 0;
    if (edit_delete(vs, hwnd, 0) != 0 && alive(vs, hwnd)) view_notify(hwnd, VN_ERROR);
    return 0;
}

LRESULT on_char(ViewState* vs, HWND hwnd, WPARAM ch, uint16_t repeat) {
    if (vs->busy || vs->read_only) return 0;
    if (GetKeyState(VK_CONTROL) < 0 || GetKeyState(VK_MENU) < 0) {
        MessageBeep(0);
        return 0;
    }
    int16_t L = length_of(vs);
    if (ch == 0 || ch > 0xFF || ch == VK_ESCAPE || (L > 0 && ch == marker_of(vs))) return 0;
    if (ch == VK_BACK) {
        if (!vs->selection.active) {
            EditGap g = caret_logical(vs);
            if (g.p == 1 && g.c == 1) return 0;
            SendMessage(hwnd, WM_KEYDOWN, VK_LEFT, 0);
            if (!alive(vs, hwnd)) return 0;
        }
        SendMessage(hwnd, WM_KEYDOWN, VK_DELETE, 0);
        return 0;
    }
    if (!edit_limit_allows(vs, repeat)) {
        view_notify(hwnd, VN_MAXTEXT);
        return 0;
    }
    uint8_t text[3] = {uint8_t(ch), 0, 0};
    if (ch == EDIT_TERMINATOR || ch == EDIT_LINE_FEED) {  // Enter (or a line feed): a paragraph break
        text[0] = EDIT_TERMINATOR;
        text[1] = EDIT_LINE_FEED;
    }
    int rc = edit_insert_text(vs, hwnd, text, true, repeat, 0);
    if (rc != 0 && alive(vs, hwnd)) view_notify(hwnd, int16_t(rc));
    return 0;
}

LRESULT on_replace_selection(ViewState* vs, HWND hwnd, const uint8_t* text) {
    if (vs->busy || text == nullptr) return 1;
    if (text[0] == 0) return vs->selection.active && edit_delete(vs, hwnd, 0) != 0 ? 1 : 0;
    return edit_insert_text(vs, hwnd, text, false, 0, 0) == 0 ? 0 : 1;
}

LRESULT on_clear(ViewState* vs, HWND hwnd) {
    if (vs->busy || !vs->selection.active) return 0;
    if (edit_delete(vs, hwnd, 0) == 0) return 0;
    if (alive(vs, hwnd)) view_notify(hwnd, VN_ERROR);
    return 1;
}

LRESULT on_set_style(ViewState* vs, HWND hwnd, const uint8_t* style) {
    int16_t L = length_of(vs);
    if (vs->busy) return 1;
    if (style == nullptr || L == 0) return 0;
    if (!dm_is_code(style, marker_of(vs), L)) return 1;
    if (!edit_limit_allows(vs, 2u * uint32_t(L))) return -1;
    if (!vs->selection.active) {
        const uint8_t* pair[2] = {vs->caret.current_style, style};
        LRESULT keep = SendMessage(view_parent(hwnd), VN_MERGESTYLE, 0, reinterpret_cast<LPARAM>(pair));
        if (keep == 0 && alive(vs, hwnd)) std::memcpy(vs->caret.current_style, style, size_t(L));
        return 0;
    }
    SelectionRecord selection = vs->selection;
    caret_hide(hwnd);
    selection_remove(vs, hwnd);
    int rc = apply_style(vs, hwnd, start_of(selection), end_of(selection), style);
    if (!alive(vs, hwnd)) return 0;
    selection_toggle(vs, hwnd, start_of(selection), end_of(selection));
    caret_place(vs, hwnd);
    caret_show(hwnd);
    return rc;
}

LRESULT on_get_style(ViewState* vs, HWND hwnd, uint8_t* buffer) {
    int16_t L = length_of(vs);
    if (buffer == nullptr || L == 0) return 0;
    const SelectionRecord& sel = vs->selection;
    if (!sel.active) {
        std::memcpy(buffer, vs->caret.current_style, size_t(L));
        return 0;
    }
    EditGap s = start_of(sel), e = end_of(sel);
    std::memset(buffer, 0, size_t(L));
    BusyScope busy(vs);  // the parent compares; the text holds still
    bool first_code = true;
    // Offers a code that differs from the common one; false to stop.
    auto offer = [&](const uint8_t* code) {
        if (first_code) {
            std::memcpy(buffer, code, size_t(L));
            first_code = false;
            return true;
        }
        if (std::memcmp(code, buffer, size_t(L)) == 0) return true;
        const uint8_t* pair[2] = {buffer, code};
        LRESULT r = SendMessage(view_parent(hwnd), VN_COMPARESTYLE, 0, reinterpret_cast<LPARAM>(pair));
        if (r == 0) std::memset(buffer, 0, size_t(L));
        return r > 0;
    };
    for (uint16_t q = s.p; q <= e.p; ++q) {
        uint16_t first = q == s.p ? s.c : 1;
        uint16_t last = q == e.p ? uint16_t(e.c - 1) : chars_of(vs, q);
        if (last < first) continue;
        uint8_t* code = nullptr;
        uint16_t count = uint16_t(last - first + 1);
        const uint8_t* b = DM_GetRange(&para_entry(&vs->paragraphs, q)->text, first, marker_of(vs), L, &code, &count);
        if (b == nullptr || !offer(code)) return 0;
        for (uint16_t x = 0; x < count; ++x)
            if (b[x] == marker_of(vs)) {
                if (!offer(b + x)) return 0;
                x = uint16_t(x + L - 1);
            }
    }
    return 0;
}

LRESULT on_set_range_style(ViewState* vs, HWND hwnd, WPARAM show, const StyleRangeRequest* request) {
    int16_t L = length_of(vs);
    if (vs->busy) return 1;
    if (request == nullptr) return 0;
    if (request->style == nullptr || (L > 0 && !dm_is_code(request->style, marker_of(vs), L))) return 1;
    if (!edit_limit_allows(vs, 2u * uint32_t(L))) return -1;
    EditGap s{}, e{};
    if (!range_of(vs, request->start, request->end, &s, &e)) return 1;
    selection_remove(vs, hwnd);
    caret_hide(hwnd);
    caret_set(vs, e.p, e.c, 0);
    if (show == 0) viewport_ensure_caret_visible(vs, hwnd);
    int rc = alive(vs, hwnd) ? apply_style(vs, hwnd, s, e, request->style) : 0;
    if (!alive(vs, hwnd)) return 0;
    caret_set(vs, e.p, e.c, 0);  // the current style now the one applied
    caret_place(vs, hwnd);
    caret_show(hwnd);
    return rc;
}

LRESULT on_undo(ViewState* vs, HWND hwnd) {
    if (vs->busy) return 1;
    UndoRecord& u = vs->undo;
    int rc = 0;
    if (u.kind == 1) {
        rc = edit_delete(vs, hwnd, 1);
    } else if (u.kind == 2) {
        if (u.saved_text == 0 || u.saved_length < 1 || !edit_limit_allows(vs, u.saved_length - 1)) return 1;
        HGLOBAL h = u.saved_text;
        const uint8_t* saved = static_cast<const uint8_t*>(GlobalLock(h));
        if (saved == nullptr) return 1;
        rc = edit_insert_text(vs, hwnd, saved, false, 0, 1);  // on success the record no longer holds h
        if (rc != 0) GlobalUnlock(h);
    }
    if (rc == 0) return 0;
    return rc == EDIT_E_NOMEM ? -1 : 1;
}

LRESULT on_can_undo(const ViewState* vs) { return vs->undo.kind != 0; }

// paint.cpp: drawing the slice of visible lines, and the repaint after an
// edit.
//
// The repaint after an edit compares what each line draws (VisibleLine
// digest) before and after the change instead of reasoning about which
// lines an edit can touch: a line whose drawing is the same at the same
// place is left alone, the longest run of lines that reappear shifted by the
// same number of lines is moved with ScrollDC, and everything else is
// erased and drawn. That ends with exactly what a full repaint would draw,
// for insertions, deletions and style changes alike.
#include "editctl/paint.h"

#include "editctl/caret.h"
#include "editctl/layout.h"
#include "editctl/style_text.h"
#include "editctl/view.h"

namespace {

ParagraphEntry* entry_of(const ViewState* vs, uint16_t p) { return para_entry(&vs->paragraphs, p); }
uint16_t count_of(const ViewState* vs) { return para_count(&vs->paragraphs); }
uint8_t marker_of(const ViewState* vs) { return vs->style_format.marker; }
int16_t length_of(const ViewState* vs) { return vs->style_format.code_length; }

// Characters a line draws: its own, less the terminator on a paragraph's last line.
uint16_t drawn_of(const LineInfo& i) { return uint16_t(i.characters - (i.is_last ? 1 : 0)); }

// ---- what lines draw ----------------------------------------------------------------

constexpr uint64_t FNV_BASIS = 0xCBF29CE484222325ull, FNV_PRIME = 0x100000001B3ull;

uint64_t fnv(uint64_t h, const uint8_t* b, uint32_t n) {
    for (uint32_t k = 0; k < n; ++k) h = (h ^ b[k]) * FNV_PRIME;
    return h;
}

// The bytes line r draws (null when it draws nothing): from its first
// character through its last drawn one, codes inside included; *code = the
// code in force at its start (null when L = 0).
const uint8_t* line_bytes(const ViewState* vs, LineRef r, uint8_t** code, uint16_t* count) {
    LineInfo i = viewport_line_info(vs, r);
    *count = drawn_of(i);
    *code = nullptr;
    if (*count == 0) return nullptr;
    return DM_GetRange(&entry_of(vs, r.p)->text, i.first, marker_of(vs), length_of(vs), code, count);
}

// Everything the line's drawing depends on besides its place: its bytes and
// the code in force at its start. Lines that draw nothing share one value.
uint64_t digest_of(const ViewState* vs, LineRef r) {
    uint8_t* code = nullptr;
    uint16_t count = 0;
    const uint8_t* b = line_bytes(vs, r, &code, &count);
    if (b == nullptr) return FNV_BASIS;
    uint64_t h = FNV_BASIS;
    if (code) h = fnv(h, code, uint32_t(length_of(vs)));
    uint8_t len[2] = {uint8_t(count), uint8_t(count >> 8)};
    h = fnv(h, len, 2);
    return fnv(h, b, count);
}

uint16_t snapshot(const ViewState* vs, VisibleLine* cache, uint16_t capacity) {
    LineWalk w = viewport_walk_begin(const_cast<ViewState*>(vs), 0);
    const ParagraphManager* pm = &vs->paragraphs;
    uint16_t p = pm->top_paragraph, c = pm->top_character;
    if (vs->visible_lines <= 0 || p < 1 || p > count_of(vs) || entry_of(vs, p)->relayout_from != 0) return 0;
    LineRef r{};
    if (viewport_line_of(&w, p, c, &r) != 0) return 0;
    uint16_t k = 0;
    while (k < capacity && k < vs->visible_lines) {
        LineInfo i = viewport_line_info(vs, r);
        cache[k++] = VisibleLine{r.p, i.first, i.characters, digest_of(vs, r)};
        if (viewport_next_line(&w, &r) != WALK_OK) break;
    }
    return k;
}

HWND parent_of(HWND hwnd) { return view_parent(hwnd); }

// Walks count bytes of a line from its start: requests the font of the run
// in force there (code) and of every code met (`request`: the screen's or
// the printer's font request), and hands each stretch of characters between
// codes to out(bytes, length).
template <typename Out>
void each_run(const ViewState* vs, HWND hwnd, HDC hdc, const uint8_t* b, uint16_t count, const uint8_t* code,
              UINT request, Out out) {
    HWND parent = parent_of(hwnd);
    int16_t L = length_of(vs);
    uint8_t marker = marker_of(vs);
    if (L > 0) SendMessage(parent, request, hdc, reinterpret_cast<LPARAM>(code));
    for (uint16_t k = 0; k < count;) {
        if (L > 0 && b[k] == marker) {
            SendMessage(parent, request, hdc, reinterpret_cast<LPARAM>(b + k));
            k = uint16_t(k + L);
            continue;
        }
        uint16_t e = k;
        while (e < count && !(L > 0 && b[e] == marker)) ++e;
        out(b + k, uint16_t(e - k));
        k = e;
    }
}

int text_line(const ViewState* vs, HWND hwnd, HDC hdc, const DocumentManager* text, uint16_t first, uint16_t count,
              int x0, int y, int16_t tab_width, UINT request) {
    if (count == 0) return 0;
    uint8_t* code = nullptr;
    const uint8_t* b = DM_GetRange(text, first, marker_of(vs), length_of(vs), &code, &count);
    if (b == nullptr) return 1;
    int16_t tab = tab_width;
    int x = x0;
    each_run(vs, hwnd, hdc, b, count, code, request, [&](const uint8_t* run, uint16_t n) {
        DWORD extent = TabbedTextOut(hdc, x, y, reinterpret_cast<const char*>(run), n, tab > 0 ? 1 : 0, &tab, x0);
        x += LOWORD(extent);
    });
    return 0;
}

// Draws line r with its left end at (x0, y).
int draw_line(ViewState* vs, HWND hwnd, HDC hdc, LineRef r, int x0, int y) {
    LineInfo i = viewport_line_info(vs, r);
    return text_line(vs, hwnd, hdc, &entry_of(vs, r.p)->text, i.first, drawn_of(i), x0, y, vs->tab_width,
                     VN_SELECTSCREENFONT);
}

int draw_lines(LineWalk* w, HDC hdc, const RECT& clip) {
    ViewState* vs = w->vs;
    if (vs->visible_lines <= 0) return 0;
    COLORREF bk = SetBkColor(hdc, GetSysColor(COLOR_WINDOW));
    COLORREF fg = SetTextColor(hdc, GetSysColor(COLOR_WINDOWTEXT));
    int rc = 0;
    LineRef r{};
    if (viewport_line_of(w, vs->paragraphs.top_paragraph, vs->paragraphs.top_character, &r) != 0) rc = 1;
    for (int k = 1; rc == 0 && k <= vs->visible_lines; ++k) {
        int y = vs->caret.top_margin + (k - 1) * vs->line_height;
        if (y >= clip.bottom) break;
        if (y + vs->line_height - 1 >= clip.top && draw_line(vs, w->hwnd, hdc, r, vs->caret.left_margin, y) != 0)
            rc = 1;
        if (k < vs->visible_lines && viewport_next_line(w, &r) != WALK_OK) break;
    }
    SetTextColor(hdc, fg);
    SetBkColor(hdc, bk);
    return rc;
}

int line_x(ViewState* vs, HWND hwnd, HDC hdc, LineRef r, uint16_t c, int16_t* out) {
    LineInfo i = viewport_line_info(vs, r);
    int16_t x0 = vs->caret.left_margin;
    *out = x0;
    if (c < i.first || c > i.first + i.characters) return 1;
    uint16_t chars = uint16_t(c - i.first);
    if (chars == 0) return 0;
    uint8_t* code = nullptr;
    uint16_t count = chars;
    const uint8_t* b = DM_GetRange(&entry_of(vs, r.p)->text, i.first, marker_of(vs), length_of(vs), &code, &count);
    if (b == nullptr) return 1;
    int w = 0;
    each_run(vs, hwnd, hdc, b, count, code, VN_SELECTSCREENFONT,
             [&](const uint8_t* run, uint16_t n) { w += layout_text_width(hdc, run, n, vs->tab_width, int16_t(w)); });
    *out = int16_t(x0 + w);
    return 0;
}

RECT band_of(const ViewState* vs, int a, int b) {
    int top = vs->caret.top_margin + (a - 1) * vs->line_height;
    int bottom = vs->caret.top_margin + b * vs->line_height;
    return RECT{vs->text_area.left, int16_t(top), vs->text_area.right, int16_t(bottom)};
}

int erase_and_redraw(LineWalk* w, HDC hdc, int a, int b, uint16_t sp, uint16_t sc) {
    ViewState* vs = w->vs;
    HBRUSH window = HBRUSH(COLOR_WINDOW + 1);
    int from = a;
    LineRef r{};
    if (sp != 0 && viewport_nth_line(w, a, &r) == 0 && r.p == sp) {
        LineInfo i = viewport_line_info(vs, r);
        int16_t x = 0;
        if (sc >= i.first && sc < i.first + i.characters && line_x(vs, w->hwnd, hdc, r, sc, &x) == 0) {
            RECT part = band_of(vs, a, a);
            part.left = x;
            FillRect(hdc, &part, window);
            from = a + 1;
        }
    }
    if (from <= b) {
        RECT rest = band_of(vs, from, b);
        FillRect(hdc, &rest, window);
    }
    RECT clip = band_of(vs, a, b);
    return draw_lines(w, hdc, clip);
}

// ---- the repaint after an edit ----------------------------------------------------------

enum Outcome { DONE, FULL_REPAINT, FAILED };

// A page taller than this is repainted whole after an edit.
constexpr int PAGE_LINES_MAX = 1024;

bool holds(const VisibleLine& l, uint16_t p, uint16_t c) {
    return l.paragraph == p && c >= l.first_character && c < l.first_character + l.characters;
}

// The longest run of new lines k (not unchanged in place) that show what old
// line k - d showed, over all shifts d. Ties go to the smaller shift.
struct Band {
    int first = 0, length = 0, shift = 0;
};

Band best_band(const VisibleLine* old_lines, int n, const VisibleLine* new_lines, int m, const bool* same) {
    Band best;
    for (int d = 1 - n; d <= m - 1; ++d) {
        if (d == 0) continue;
        int run = 0;
        for (int k = 1; k <= m; ++k) {
            int j = k - d;
            bool match = j >= 1 && j <= n && !same[k] && new_lines[k - 1].digest == old_lines[j - 1].digest;
            run = match ? run + 1 : 0;
            int ad = d < 0 ? -d : d, bd = best.shift < 0 ? -best.shift : best.shift;
            if (run > best.length || (run == best.length && run > 0 && ad < bd)) best = Band{k - run + 1, run, d};
        }
    }
    return best;
}

Outcome after_edit(LineWalk* w, const EditExtent* ext, const VisibleLine* old_lines, uint16_t n, bool keep_slice) {
    ViewState* vs = w->vs;
    ParagraphManager* pm = &vs->paragraphs;
    // The caret's line is the line holding its stored character (behind it when after is set).
    uint16_t cp = vs->caret.paragraph, cc = vs->caret.character;
    uint16_t sp = ext->start_paragraph, sc = uint16_t(ext->start_character + 1);
    bool seen = false;
    for (uint16_t k = 0; k < n && !seen; ++k) seen = holds(old_lines[k], sp, sc);
    if (!vs->layout_valid || !seen) {
        if (vs->layout_valid && (keep_slice ? viewport_fill_from_top(w) : viewport_show(w, cp, cc)) != 0)
            return FAILED;
        return FULL_REPAINT;
    }
    uint16_t old_tp = pm->top_paragraph, old_tc = pm->top_character;
    if (viewport_fill_from_top(w) != 0) return FAILED;
    if (viewport_compare(pm->top_paragraph, pm->top_character, old_tp, old_tc) < 0 && viewport_step_top(w, false) != 0)
        return FAILED;
    if (!keep_slice && viewport_compare_visible(vs, cp, cc) != 0 && viewport_show(w, cp, cc) != 0) return FAILED;

    uint16_t capacity = vs->visible_cache_lines;
    if (vs->visible_lines > capacity || vs->visible_cache == nullptr) return FULL_REPAINT;
    VisibleLine* new_lines = vs->visible_cache + capacity;
    uint16_t m = snapshot(vs, new_lines, capacity);
    if (m != vs->visible_lines) return FULL_REPAINT;

    if (m > PAGE_LINES_MAX || n > PAGE_LINES_MAX) return FULL_REPAINT;
    bool same[PAGE_LINES_MAX + 1] = {};
    bool redraw[PAGE_LINES_MAX + 1] = {};
    for (int k = 1; k <= m; ++k) same[k] = k <= n && new_lines[k - 1].digest == old_lines[k - 1].digest;
    // Pixels still waiting for a paint must not be moved as if they were right.
    RECT pending{};
    bool waiting = GetUpdateRect(w->hwnd, &pending, FALSE);
    Band band = waiting ? Band{} : best_band(old_lines, n, new_lines, m, same);
    for (int k = 1; k <= m; ++k)
        redraw[k] = !same[k] && !(band.length > 0 && k >= band.first && k < band.first + band.length);

    HDC hdc = GetDC(w->hwnd);
    if (hdc == 0) return FAILED;
    int saved = SaveDC(hdc);
    int rc = 0;
    if (band.length > 0) {
        RECT to = band_of(vs, band.first, band.first + band.length - 1);
        RECT from = band_of(vs, band.first - band.shift, band.first - band.shift + band.length - 1);
        ScrollDC(hdc, 0, band.shift * vs->line_height, &from, &to, 0, nullptr);
    }
    for (int a = 1; a <= m && rc == 0;) {
        if (!redraw[a]) {
            ++a;
            continue;
        }
        int b = a;
        while (b < m && redraw[b + 1]) ++b;
        // Only a line that starts where it started before keeps its part in
        // front of the change on the screen.
        bool kept = a <= n && old_lines[a - 1].paragraph == new_lines[a - 1].paragraph &&
                    old_lines[a - 1].first_character == new_lines[a - 1].first_character;
        rc = erase_and_redraw(w, hdc, a, b, kept ? sp : 0, sc);
        a = b + 1;
    }
    if (n > m) {  // rows that showed lines and now show none
        RECT gone = band_of(vs, m + 1, n);
        FillRect(hdc, &gone, HBRUSH(COLOR_WINDOW + 1));
    }
    RestoreDC(hdc, saved);
    ReleaseDC(w->hwnd, hdc);
    return rc == 0 ? DONE : FAILED;
}

}  // namespace

// ---- interface ----------------------------------------------------------------------------

uint16_t paint_snapshot(const ViewState* vs, VisibleLine* cache, uint16_t capacity) {
    return snapshot(vs, cache, capacity);
}

int paint_draw_lines(ViewState* vs, HWND hwnd, HDC hdc, const RECT* clip) {
    return viewport_walked(vs, hwnd, [&](LineWalk* w) { return draw_lines(w, hdc, *clip); });
}

int paint_text_line(const ViewState* vs, HWND hwnd, HDC hdc, const DocumentManager* text, uint16_t first,
                    uint16_t count, int x, int y, int16_t tab_width, UINT request) {
    return text_line(vs, hwnd, hdc, text, first, count, x, y, tab_width, request);
}

int paint_line_x(ViewState* vs, HWND hwnd, HDC hdc, uint16_t p, uint16_t line, uint16_t c, int16_t* x) {
    if (p < 1 || p > count_of(vs) || line < 1 || line > viewport_lines_in(vs, p)) return 1;
    BusyScope busy(vs);
    return line_x(vs, hwnd, hdc, LineRef{p, line}, c, x);
}

int paint_erase_and_redraw(ViewState* vs, HWND hwnd, int a, int b, uint16_t sp, uint16_t sc) {
    int rc = 1;
    {
        BusyScope busy(vs);
        LineWalk w = viewport_walk_begin(vs, hwnd);
        HDC hdc = GetDC(hwnd);
        if (hdc) {
            int saved = SaveDC(hdc);
            rc = erase_and_redraw(&w, hdc, a, b, sp, sc);
            RestoreDC(hdc, saved);
            ReleaseDC(hwnd, hdc);
        }
        viewport_walk_end(&w);
    }
    if (rc == 0) view_notify(hwnd, VN_UPDATE);
    return rc;
}

int paint_after_edit(ViewState* vs, HWND hwnd, const EditExtent* extent, const VisibleLine* snapshot_lines,
                     uint16_t n, int flags) {
    Outcome outcome;
    {
        BusyScope busy(vs);
        // Paragraphs that came or went change the numbering the counts
        // are kept by; an edit within paragraphs is counted as they are
        // laid out again.
        if (extent->paragraphs != 0) viewport_text_changed(vs);
        LineWalk w = viewport_walk_begin(vs, hwnd);
        outcome = after_edit(&w, extent, snapshot_lines, n, (flags & PAINT_KEEP_SLICE) != 0);
        viewport_walk_end(&w);
        for (uint16_t p = extent->start_paragraph; p <= extent->end_paragraph && p <= count_of(vs); ++p)
            if (entry_of(vs, p)->relayout_from != 0) {  // not laid out (out of sight): counted afresh when needed
                viewport_text_changed(vs);
                break;
            }
    }
    if (outcome == FAILED) return 1;
    if (outcome == FULL_REPAINT) {
        InvalidateRect(hwnd, nullptr, TRUE);
        UpdateWindow(hwnd);
    }
    view_notify(hwnd, VN_UPDATE);
    PostMessage(hwnd, VM_UPDATESCROLL, 0, 0);
    return 0;
}

int paint_window(ViewState* vs, HWND hwnd) {
    PAINTSTRUCT ps{};
    HDC hdc = BeginPaint(hwnd, &ps);
    int rc = 1;
    if (hdc) {
        int saved = SaveDC(hdc);
        {
            BusyScope busy(vs);
            LineWalk w = viewport_walk_begin(vs, hwnd);
            rc = viewport_prepare(&w);
            if (rc == 0) rc = draw_lines(&w, hdc, ps.rcPaint);
            viewport_walk_end(&w);
        }
        if (rc == 0 && vs->selection.active) rc = selection_invert_visible(vs, hwnd, hdc);
        RestoreDC(hdc, saved);
        EndPaint(hwnd, &ps);
    }
    if (rc != 0) {
        view_notify(hwnd, VN_ERROR);
        return 1;
    }
    if (GetFocus() == hwnd) caret_place(vs, hwnd);
    return 0;
}

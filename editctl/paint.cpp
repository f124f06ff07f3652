// paint.cpp: the slice of visible lines, painting, scrolling and the repaint
// after an edit.
//
// Every relayout type ends the same way: top is moved to the start of its
// line and a page of lines is counted down from there, which fixes bottom,
// the visible lines and their drawing positions. The types differ only in
// where they put top first, so the slice is always what a layout from top
// gives.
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
#include "editctl/clist.h"
#include "editctl/layout.h"
#include "editctl/style_text.h"
#include "editctl/view.h"

namespace {

// Raises busy for the life of one operation.
struct Busy {
    ViewState* vs;
    explicit Busy(ViewState* v) : vs(v) { ++vs->busy; }
    ~Busy() { --vs->busy; }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
};

// A walk over lines: the view, its window, and the screen device context
// that stale paragraphs are laid out on, made when first needed. A walk
// with no window lays nothing out (a stale paragraph ends it).
struct Walk {
    ViewState* vs;
    HWND hwnd;
    HDC hdc;
    int saved;
};

Walk walk_begin(ViewState* vs, HWND hwnd) { return Walk{vs, hwnd, 0, 0}; }

void walk_end(Walk* w) {
    if (w->hdc) {
        RestoreDC(w->hdc, w->saved);
        ReleaseDC(w->hwnd, w->hdc);
        w->hdc = 0;
    }
}

// Runs fn(walk) with busy raised and the walk's device context released after.
template <typename F>
int walked(ViewState* vs, HWND hwnd, F fn) {
    Busy busy(vs);
    Walk w = walk_begin(vs, hwnd);
    int rc = fn(&w);
    walk_end(&w);
    return rc;
}

ParagraphManager* pm_of(const ViewState* vs) { return const_cast<ParagraphManager*>(&vs->paragraphs); }
ParagraphEntry* entry_of(const ViewState* vs, uint16_t p) { return para_entry(&vs->paragraphs, p); }
uint16_t count_of(const ViewState* vs) { return para_count(&vs->paragraphs); }
uint8_t marker_of(const ViewState* vs) { return vs->style_format.marker; }
int16_t length_of(const ViewState* vs) { return vs->style_format.code_length; }

// Lays paragraph p out when it is stale. Returns 0, or 1 (no device
// context, no window to lay out with, no memory).
int lay(Walk* w, uint16_t p) {
    ParagraphEntry* e = entry_of(w->vs, p);
    if (e->relayout_from == 0) return 0;
    if (w->hwnd == 0) return 1;
    if (w->hdc == 0) {
        w->hdc = GetDC(w->hwnd);
        if (w->hdc == 0) return 1;
        w->saved = SaveDC(w->hdc);
    }
    w->vs->lines_known = 0;  // a stale paragraph's count was not in the total
    return layout_relayout_paragraph(w->hwnd, e, w->hdc, marker_of(w->vs), length_of(w->vs), w->vs->text_width,
                                     w->vs->tab_width);
}

struct LineRef {
    uint16_t p, n;
};

uint16_t lines_in(const ViewState* vs, uint16_t p) { return layout_line_count(&entry_of(vs, p)->lines); }

struct LineInfo {
    int16_t x, y;
    uint16_t first, characters;
    int is_last;
};

LineInfo info_of(const ViewState* vs, LineRef r) {
    LineInfo i{};
    EDIT_ENSURE(layout_line_info(&entry_of(vs, r.p)->lines, r.n, &i.x, &i.y, &i.first, &i.characters, &i.is_last) == 0);
    return i;
}

// Characters a line draws: its own, less the terminator on a paragraph's last line.
uint16_t drawn_of(const LineInfo& i) { return uint16_t(i.characters - (i.is_last ? 1 : 0)); }

enum Step { STEP_OK, STEP_END, STEP_FAIL };

Step next_line(Walk* w, LineRef* r) {
    if (r->n < lines_in(w->vs, r->p)) {
        ++r->n;
        return STEP_OK;
    }
    if (r->p >= count_of(w->vs)) return STEP_END;
    if (lay(w, uint16_t(r->p + 1)) != 0) return STEP_FAIL;
    ++r->p;
    r->n = 1;
    return STEP_OK;
}

Step prev_line(Walk* w, LineRef* r) {
    if (r->n > 1) {
        --r->n;
        return STEP_OK;
    }
    if (r->p <= 1) return STEP_END;
    if (lay(w, uint16_t(r->p - 1)) != 0) return STEP_FAIL;
    --r->p;
    r->n = lines_in(w->vs, r->p);
    return STEP_OK;
}

// A position clamped into the text: paragraph 1..count, character 1..its characters.
void clamp_position(const ViewState* vs, uint16_t* p, uint16_t* c) {
    uint16_t count = count_of(vs);
    if (*p < 1) *p = 1;
    if (*p > count) *p = count;
    uint16_t chars = para_characters(&vs->paragraphs, *p);
    if (*c < 1) *c = 1;
    if (*c > chars) *c = chars;
}

// The line holding (p, c), laying p out. Returns 0 or 1.
int line_of(Walk* w, uint16_t p, uint16_t c, LineRef* r) {
    clamp_position(w->vs, &p, &c);
    if (lay(w, p) != 0) return 1;
    uint16_t first = 1;
    uint16_t n = layout_line_of_char(&entry_of(w->vs, p)->lines, c, &first);
    if (n == 0) n = lines_in(w->vs, p);  // cannot happen once p is laid out
    if (n == 0) return 1;
    *r = LineRef{p, n};
    return 0;
}

int compare(uint16_t p1, uint16_t c1, uint16_t p2, uint16_t c2) {
    if (p1 != p2) return p1 < p2 ? -1 : 1;
    if (c1 != c2) return c1 < c2 ? -1 : 1;
    return 0;
}

void set_top(ViewState* vs, LineRef r) {
    vs->paragraphs.top_paragraph = r.p;
    vs->paragraphs.top_character = info_of(vs, r).first;
}

// Type 4: top to the start of its line, then a page of lines down from it.
int fill_from_top(Walk* w) {
    ViewState* vs = w->vs;
    ParagraphManager* pm = pm_of(vs);
    LineRef r{};
    if (line_of(w, pm->top_paragraph, pm->top_character, &r) != 0) return 1;
    set_top(vs, r);
    int k = 0;
    int y = vs->caret.top_margin;
    for (;;) {
        ++k;
        layout_set_line_position(&entry_of(vs, r.p)->lines, r.n, vs->caret.left_margin, int16_t(y));
        y += vs->line_height;
        if (k >= vs->lines_per_page) break;
        Step s = next_line(w, &r);
        if (s == STEP_FAIL) return 1;
        if (s == STEP_END) break;
    }
    LineInfo last = info_of(vs, r);
    pm->bottom_paragraph = r.p;
    pm->bottom_character = uint16_t(last.first + last.characters - 1);
    vs->visible_lines = int16_t(k);
    return 0;
}

// Type 5: a page of lines up from bottom's line decides top.
int fill_from_bottom(Walk* w) {
    ViewState* vs = w->vs;
    LineRef r{};
    if (line_of(w, vs->paragraphs.bottom_paragraph, vs->paragraphs.bottom_character, &r) != 0) return 1;
    for (int k = 1; k < vs->lines_per_page; ++k) {
        Step s = prev_line(w, &r);
        if (s == STEP_FAIL) return 1;
        if (s == STEP_END) break;  // the start of the document: the page is filled from (1, 1) down
    }
    set_top(vs, r);
    return fill_from_top(w);
}

// Moves top one line (up when `up`), or leaves it at the start or the end of
// the document; then fills from top.
int step_top(Walk* w, bool up) {
    ParagraphManager* pm = pm_of(w->vs);
    LineRef r{};
    if (line_of(w, pm->top_paragraph, pm->top_character, &r) != 0) return 1;
    Step s = up ? prev_line(w, &r) : next_line(w, &r);
    if (s == STEP_FAIL) return 1;
    if (s == STEP_OK) set_top(w->vs, r);
    return fill_from_top(w);
}

int relayout_all(Walk* w) {
    ViewState* vs = w->vs;
    for (uint16_t p = 1; p <= count_of(vs); ++p) para_mark_relayout(entry_of(vs, p), 1);
    paint_text_changed(vs);
    return fill_from_top(w);
}

int run_type(Walk* w, int type) {
    ViewState* vs = w->vs;
    ParagraphManager* pm = pm_of(vs);
    switch (type) {
    case RELAYOUT_LINE_UP:
        return step_top(w, true);
    case RELAYOUT_LINE_DOWN:
        return step_top(w, false);
    case RELAYOUT_PAGE_UP:
        if (vs->lines_per_page <= 1) return step_top(w, true);
        pm->bottom_paragraph = pm->top_paragraph;
        pm->bottom_character = pm->top_character;
        return fill_from_bottom(w);
    case RELAYOUT_PAGE_DOWN:
        if (vs->lines_per_page <= 1) return step_top(w, false);
        pm->top_paragraph = pm->bottom_paragraph;
        pm->top_character = pm->bottom_character;
        return fill_from_top(w);
    case RELAYOUT_FROM_TOP:
        return fill_from_top(w);
    case RELAYOUT_FROM_BOTTOM:
        return fill_from_bottom(w);
    case RELAYOUT_ALL:
        return relayout_all(w);
    default:
        return 1;
    }
}

// A layout marked invalid (creation, resizing, a font change, set text) is
// done again before anything uses lines, whichever request comes first.
// The line counts change with it, so the thumb is set again afterwards.
int prepare(Walk* w) {
    ViewState* vs = w->vs;
    if (vs->layout_valid) return 0;
    vs->layout_valid = 1;
    if (relayout_all(w) != 0) {
        vs->layout_valid = 0;
        return 1;
    }
    if (w->hwnd) PostMessage(w->hwnd, VM_UPDATESCROLL, 0, 0);
    return 0;
}

int total_lines(Walk* w, uint32_t* out) {
    ViewState* vs = w->vs;
    if (prepare(w) != 0) return 1;
    uint16_t count = count_of(vs);
    if (!vs->lines_known || vs->line_count_paragraphs != count) {
        uint32_t sum = 0;
        for (uint16_t p = 1; p <= count; ++p) {
            if (lay(w, p) != 0) return 1;
            sum += lines_in(vs, p);
        }
        vs->lines_known = 1;
        vs->line_count_paragraphs = count;
        vs->total_lines = sum;
        vs->anchor_paragraph = 1;
        vs->anchor_lines = 0;
    }
    *out = vs->total_lines;
    return 0;
}

// Moves the anchor (lines before a paragraph) to paragraph p; the counts must be known.
void anchor_to(ViewState* vs, uint16_t p) {
    while (vs->anchor_paragraph < p) vs->anchor_lines += lines_in(vs, vs->anchor_paragraph++);
    while (vs->anchor_paragraph > p) vs->anchor_lines -= lines_in(vs, --vs->anchor_paragraph);
}

int top_line(Walk* w, uint32_t* out) {
    uint32_t total = 0;
    if (total_lines(w, &total) != 0) return 1;
    ParagraphManager* pm = pm_of(w->vs);
    LineRef r{};
    if (line_of(w, pm->top_paragraph, pm->top_character, &r) != 0) return 1;
    anchor_to(w->vs, r.p);
    *out = w->vs->anchor_lines + r.n;
    return 0;
}

// Puts top at the first character of global line g (clamped to 1..total).
int top_to_global_line(Walk* w, uint32_t g) {
    ViewState* vs = w->vs;
    uint32_t total = 0;
    if (total_lines(w, &total) != 0) return 1;
    if (g < 1) g = 1;
    if (g > total) g = total;
    // The paragraph whose lines hold g, walking from wherever the anchor stands.
    uint16_t p = vs->anchor_paragraph;
    uint32_t before = vs->anchor_lines;
    while (before >= g && p > 1) before -= lines_in(vs, --p);
    while (before + lines_in(vs, p) < g && p < count_of(vs)) before += lines_in(vs, p++);
    vs->anchor_paragraph = p;
    vs->anchor_lines = before;
    set_top(vs, LineRef{p, uint16_t(g - before)});
    return fill_from_top(w);
}

int show_position(Walk* w, uint16_t p, uint16_t c) {
    ParagraphManager* pm = pm_of(w->vs);
    clamp_position(w->vs, &p, &c);
    if (compare(p, c, pm->bottom_paragraph, pm->bottom_character) > 0) {
        pm->bottom_paragraph = p;
        pm->bottom_character = c;
        return fill_from_bottom(w);
    }
    pm->top_paragraph = p;
    pm->top_character = c;
    return fill_from_top(w);
}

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
    LineInfo i = info_of(vs, r);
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
    Walk w = walk_begin(const_cast<ViewState*>(vs), 0);
    const ParagraphManager* pm = &vs->paragraphs;
    uint16_t p = pm->top_paragraph, c = pm->top_character;
    if (vs->visible_lines <= 0 || p < 1 || p > count_of(vs) || entry_of(vs, p)->relayout_from != 0) return 0;
    LineRef r{};
    if (line_of(&w, p, c, &r) != 0) return 0;
    uint16_t k = 0;
    while (k < capacity && k < vs->visible_lines) {
        LineInfo i = info_of(vs, r);
        cache[k++] = VisibleLine{r.p, i.first, i.characters, digest_of(vs, r)};
        if (next_line(&w, &r) != STEP_OK) break;
    }
    return k;
}

HWND parent_of(HWND hwnd) { return view_parent(hwnd); }

void request_font(HWND parent, HDC hdc, const uint8_t* code) {
    SendMessage(parent, VN_SELECTSCREENFONT, hdc, reinterpret_cast<LPARAM>(code));
}

// Walks count bytes of a line from its start: requests the font of the run
// in force there (code) and of every code met, and hands each stretch of
// characters between codes to out(bytes, length).
template <typename Out>
void each_run(const ViewState* vs, HWND hwnd, HDC hdc, const uint8_t* b, uint16_t count, const uint8_t* code, Out out) {
    HWND parent = parent_of(hwnd);
    int16_t L = length_of(vs);
    uint8_t marker = marker_of(vs);
    if (L > 0) request_font(parent, hdc, code);
    for (uint16_t k = 0; k < count;) {
        if (L > 0 && b[k] == marker) {
            request_font(parent, hdc, b + k);
            k = uint16_t(k + L);
            continue;
        }
        uint16_t e = k;
        while (e < count && !(L > 0 && b[e] == marker)) ++e;
        out(b + k, uint16_t(e - k));
        k = e;
    }
}

// Draws line r with its left end at (x0, y).
int draw_line(ViewState* vs, HWND hwnd, HDC hdc, LineRef r, int x0, int y) {
    uint8_t* code = nullptr;
    uint16_t count = 0;
    const uint8_t* b = line_bytes(vs, r, &code, &count);
    if (drawn_of(info_of(vs, r)) == 0) return 0;
    if (b == nullptr) return 1;
    int16_t tab = vs->tab_width;
    int x = x0;
    each_run(vs, hwnd, hdc, b, count, code, [&](const uint8_t* run, uint16_t n) {
        DWORD extent = TabbedTextOut(hdc, x, y, reinterpret_cast<const char*>(run), n, tab > 0 ? 1 : 0, &tab, x0);
        x += LOWORD(extent);
    });
    return 0;
}

int draw_lines(Walk* w, HDC hdc, const RECT& clip) {
    ViewState* vs = w->vs;
    if (vs->visible_lines <= 0) return 0;
    COLORREF bk = SetBkColor(hdc, GetSysColor(COLOR_WINDOW));
    COLORREF fg = SetTextColor(hdc, GetSysColor(COLOR_WINDOWTEXT));
    int rc = 0;
    LineRef r{};
    if (line_of(w, vs->paragraphs.top_paragraph, vs->paragraphs.top_character, &r) != 0) rc = 1;
    for (int k = 1; rc == 0 && k <= vs->visible_lines; ++k) {
        int y = vs->caret.top_margin + (k - 1) * vs->line_height;
        if (y >= clip.bottom) break;
        if (y + vs->line_height - 1 >= clip.top && draw_line(vs, w->hwnd, hdc, r, vs->caret.left_margin, y) != 0)
            rc = 1;
        if (k < vs->visible_lines && next_line(w, &r) != STEP_OK) break;
    }
    SetTextColor(hdc, fg);
    SetBkColor(hdc, bk);
    return rc;
}

int line_x(ViewState* vs, HWND hwnd, HDC hdc, LineRef r, uint16_t c, int16_t* out) {
    LineInfo i = info_of(vs, r);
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
    each_run(vs, hwnd, hdc, b, count, code,
             [&](const uint8_t* run, uint16_t n) { w += layout_text_width(hdc, run, n, vs->tab_width, int16_t(w)); });
    *out = int16_t(x0 + w);
    return 0;
}

RECT band_of(const ViewState* vs, int a, int b) {
    int top = vs->caret.top_margin + (a - 1) * vs->line_height;
    int bottom = vs->caret.top_margin + b * vs->line_height;
    return RECT{vs->text_area.left, int16_t(top), vs->text_area.right, int16_t(bottom)};
}

// Visible line k as a reference, walking from top.
int nth_line(Walk* w, int k, LineRef* r) {
    ViewState* vs = w->vs;
    if (k < 1 || k > vs->visible_lines) return 1;
    if (line_of(w, vs->paragraphs.top_paragraph, vs->paragraphs.top_character, r) != 0) return 1;
    for (int j = 1; j < k; ++j)
        if (next_line(w, r) != STEP_OK) return 1;
    return 0;
}

int erase_and_redraw(Walk* w, HDC hdc, int a, int b, uint16_t sp, uint16_t sc) {
    ViewState* vs = w->vs;
    HBRUSH window = HBRUSH(COLOR_WINDOW + 1);
    int from = a;
    LineRef r{};
    if (sp != 0 && nth_line(w, a, &r) == 0 && r.p == sp) {
        LineInfo i = info_of(vs, r);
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

Outcome after_edit(Walk* w, const EditExtent* ext, const VisibleLine* old_lines, uint16_t n) {
    ViewState* vs = w->vs;
    ParagraphManager* pm = pm_of(vs);
    uint16_t cp = vs->caret.paragraph, cc = uint16_t(vs->caret.character + (vs->caret.after ? 1 : 0));
    uint16_t sp = ext->start_paragraph, sc = uint16_t(ext->start_character + 1);
    bool seen = false;
    for (uint16_t k = 0; k < n && !seen; ++k) seen = holds(old_lines[k], sp, sc);
    if (!vs->layout_valid || !seen) {
        if (vs->layout_valid && show_position(w, cp, cc) != 0) return FAILED;
        return FULL_REPAINT;
    }
    uint16_t old_tp = pm->top_paragraph, old_tc = pm->top_character;
    if (fill_from_top(w) != 0) return FAILED;
    if (compare(pm->top_paragraph, pm->top_character, old_tp, old_tc) < 0 && step_top(w, false) != 0) return FAILED;
    if (paint_compare_visible(vs, cp, cc) != 0 && show_position(w, cp, cc) != 0) return FAILED;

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

int64_t paint_mul_div(int64_t number, int64_t numerator, int64_t denominator) {
    if (denominator == 0) return 0;
    int64_t product = number * numerator;
    bool negative = (product < 0) != (denominator < 0);
    int64_t a = product < 0 ? -product : product, d = denominator < 0 ? -denominator : denominator;
    int64_t q = (a + d / 2) / d;
    return negative ? -q : q;
}

void paint_text_changed(ViewState* vs) {
    vs->lines_known = 0;
    vs->anchor_paragraph = 1;
    vs->anchor_lines = 0;
}

int paint_relayout(ViewState* vs, HWND hwnd, int type) {
    return walked(vs, hwnd, [&](Walk* w) {
        bool was_valid = vs->layout_valid != 0;
        int rc = prepare(w);
        if (rc == 0 && (was_valid || type != RELAYOUT_ALL)) rc = run_type(w, type);
        return rc;
    });
}

int paint_show_position(ViewState* vs, HWND hwnd, uint16_t p, uint16_t c) {
    return walked(vs, hwnd, [&](Walk* w) { return prepare(w) != 0 ? 1 : show_position(w, p, c); });
}

int paint_nth_visible_line(const ViewState* vs, int k, uint16_t* paragraph, uint16_t* line) {
    Walk w = walk_begin(const_cast<ViewState*>(vs), 0);
    LineRef r{};
    if (nth_line(&w, k, &r) != 0) return 1;
    *paragraph = r.p;
    *line = r.n;
    return 0;
}

int paint_visible_line_of(const ViewState* vs, uint16_t p, uint16_t c, uint16_t* offset, uint16_t* characters) {
    if (paint_compare_visible(vs, p, c) != 0) return 0;
    Walk w = walk_begin(const_cast<ViewState*>(vs), 0);
    LineRef r{};
    for (int k = 1; k <= vs->visible_lines; ++k) {
        if (k == 1 ? nth_line(&w, 1, &r) != 0 : next_line(&w, &r) != STEP_OK) return 0;
        LineInfo i = info_of(vs, r);
        if (r.p == p && c >= i.first && c < i.first + i.characters) {
            if (offset) *offset = uint16_t(c - i.first);
            if (characters) *characters = i.characters;
            return k;
        }
    }
    return 0;
}

int paint_compare_visible(const ViewState* vs, uint16_t p, uint16_t c) {
    const ParagraphManager* pm = &vs->paragraphs;
    if (compare(p, c, pm->top_paragraph, pm->top_character) < 0) return -1;
    if (compare(p, c, pm->bottom_paragraph, pm->bottom_character) > 0) return 1;
    return 0;
}

int paint_total_lines(ViewState* vs, HWND hwnd, uint32_t* total) {
    return walked(vs, hwnd, [&](Walk* w) { return total_lines(w, total); });
}

int paint_top_line(ViewState* vs, HWND hwnd, uint32_t* line) {
    return walked(vs, hwnd, [&](Walk* w) { return top_line(w, line); });
}

uint16_t paint_snapshot(const ViewState* vs, VisibleLine* cache, uint16_t capacity) {
    return snapshot(vs, cache, capacity);
}

int paint_draw_lines(ViewState* vs, HWND hwnd, HDC hdc, const RECT* clip) {
    return walked(vs, hwnd, [&](Walk* w) { return draw_lines(w, hdc, *clip); });
}

int paint_line_x(ViewState* vs, HWND hwnd, HDC hdc, uint16_t p, uint16_t line, uint16_t c, int16_t* x) {
    if (p < 1 || p > count_of(vs) || line < 1 || line > lines_in(vs, p)) return 1;
    Busy busy(vs);
    return line_x(vs, hwnd, hdc, LineRef{p, line}, c, x);
}

int paint_erase_and_redraw(ViewState* vs, HWND hwnd, int a, int b, uint16_t sp, uint16_t sc) {
    int rc = 1;
    {
        Busy busy(vs);
        Walk w = walk_begin(vs, hwnd);
        HDC hdc = GetDC(hwnd);
        if (hdc) {
            int saved = SaveDC(hdc);
            rc = erase_and_redraw(&w, hdc, a, b, sp, sc);
            RestoreDC(hdc, saved);
            ReleaseDC(hwnd, hdc);
        }
        walk_end(&w);
    }
    if (rc == 0) view_notify(hwnd, VN_UPDATE);
    return rc;
}

int paint_after_edit(ViewState* vs, HWND hwnd, const EditExtent* extent, const VisibleLine* snapshot_lines,
                     uint16_t n, int inserted) {
    (void)inserted;
    Outcome outcome;
    {
        Busy busy(vs);
        paint_text_changed(vs);
        Walk w = walk_begin(vs, hwnd);
        outcome = after_edit(&w, extent, snapshot_lines, n);
        walk_end(&w);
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

void paint_update_scroll_bar(ViewState* vs, HWND hwnd) {
    uint32_t total = 0, top = 0;
    if (paint_top_line(vs, hwnd, &top) != 0 || paint_total_lines(vs, hwnd, &total) != 0) return;
    int16_t pos = total <= 1 ? 0 : int16_t(paint_mul_div(top - 1, 100, total - 1));
    if (pos != vs->scroll_position) {
        vs->scroll_position = pos;
        SetScrollPos(hwnd, SB_VERT, pos, TRUE);
    }
}

int paint_scroll(ViewState* vs, HWND hwnd, WPARAM code, uint16_t thumb) {
    view_notify(hwnd, VN_VSCROLL);
    if (code == SB_TOP) return int(SendMessage(hwnd, WM_VSCROLL, SB_THUMBPOSITION, MAKELPARAM(0, 0)));
    if (code == SB_BOTTOM) return int(SendMessage(hwnd, WM_VSCROLL, SB_THUMBPOSITION, MAKELPARAM(100, 0)));
    if (code > SB_THUMBPOSITION) return 0;
    int rc = 0;
    int move = 0;  // lines the window contents move down (negative: up); 0 repaints everything
    bool act = false;
    {
        Busy busy(vs);
        Walk w = walk_begin(vs, hwnd);
        uint32_t T = 0, t = 0;
        rc = top_line(&w, &t);
        if (rc == 0) rc = total_lines(&w, &T);
        int P = vs->lines_per_page;
        if (rc == 0 && T > 1) {
            int type = -1;
            switch (code) {
            case SB_LINEUP:
                if (t > 1) type = RELAYOUT_LINE_UP, move = 1;
                break;
            case SB_LINEDOWN:
                if (t < T) type = RELAYOUT_LINE_DOWN, move = -1;
                break;
            case SB_PAGEUP:
                if (t > 1) type = RELAYOUT_PAGE_UP, move = t < uint32_t(P) ? 0 : P - 1;
                break;
            case SB_PAGEDOWN:
                if (t < T) type = RELAYOUT_PAGE_DOWN, move = T < t + P - 1 ? int(t) - int(T) : -(P - 1);
                break;
            case SB_THUMBPOSITION:
                if (thumb > 100) thumb = 100;
                if (thumb != vs->scroll_position) type = RELAYOUT_FROM_TOP, move = 0;
                break;
            }
            if (type >= 0) {
                act = true;
                if (vs->mouse_selecting) selection_track_scroll(vs, hwnd);
                if (code == SB_THUMBPOSITION)
                    rc = top_to_global_line(&w, uint32_t(paint_mul_div(thumb, T - 1, 100)) + 1);
                else
                    rc = run_type(&w, type);
                if (rc == 0) vs->layout_valid = 1;
            }
        }
        walk_end(&w);
    }
    if (rc != 0) {
        view_notify(hwnd, VN_ERROR);
        return 1;
    }
    if (!act) return 0;
    if (move != 0) {
        RECT area = vs->text_area;
        ScrollWindow(hwnd, 0, move * vs->line_height, &area, &area);
    } else {
        InvalidateRect(hwnd, nullptr, TRUE);
    }
    paint_update_scroll_bar(vs, hwnd);
    return 0;
}

int paint_window(ViewState* vs, HWND hwnd) {
    PAINTSTRUCT ps{};
    HDC hdc = BeginPaint(hwnd, &ps);
    int rc = 1;
    if (hdc) {
        int saved = SaveDC(hdc);
        {
            Busy busy(vs);
            Walk w = walk_begin(vs, hwnd);
            rc = prepare(&w);
            if (rc == 0) rc = draw_lines(&w, hdc, ps.rcPaint);
            walk_end(&w);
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

void paint_ensure_caret_visible(ViewState* vs, HWND hwnd) {
    uint16_t p = vs->caret.paragraph, c = uint16_t(vs->caret.character + (vs->caret.after ? 1 : 0));
    if (paint_compare_visible(vs, p, c) == 0) return;
    if (paint_show_position(vs, hwnd, p, c) != 0) return;
    PostMessage(hwnd, VM_UPDATESCROLL, 0, 0);
    InvalidateRect(hwnd, nullptr, TRUE);
}

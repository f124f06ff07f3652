// viewport.cpp: the slice of visible lines, the walk over lines, scrolling
// and showing a position.
//
// Every relayout type ends the same way: top is moved to the start of its
// line and a page of lines is counted down from there, which fixes bottom,
// the visible lines and their drawing positions. The types differ only in
// where they put top first, so the slice is always what a layout from top
// gives.
#include "editctl/viewport.h"

#include "editctl/caret.h"
#include "editctl/clist.h"
#include "editctl/layout.h"
#include "editctl/view.h"

namespace {

ParagraphManager* pm_of(const ViewState* vs) { return const_cast<ParagraphManager*>(&vs->paragraphs); }
ParagraphEntry* entry_of(const ViewState* vs, uint16_t p) { return para_entry(&vs->paragraphs, p); }
uint16_t count_of(const ViewState* vs) { return para_count(&vs->paragraphs); }
uint8_t marker_of(const ViewState* vs) { return vs->style_format.marker; }
int16_t length_of(const ViewState* vs) { return vs->style_format.code_length; }

// Lays paragraph p out when it is stale. The line counts, when known, take
// the difference its new lines make (a paragraph counts with the lines its
// table holds, none for a new one), so an edit that keeps the paragraphs
// costs no recount. Returns 0, or 1 (no device context, no window to lay
// out with, no memory: the counts are dropped, the table being partial).
int lay(LineWalk* w, uint16_t p) {
    ViewState* vs = w->vs;
    ParagraphEntry* e = entry_of(vs, p);
    if (e->relayout_from == 0) return 0;
    if (w->hwnd == 0) return 1;
    if (w->hdc == 0) {
        w->hdc = GetDC(w->hwnd);
        if (w->hdc == 0) return 1;
        w->saved = SaveDC(w->hdc);
    }
    int32_t before = layout_line_count(&e->lines);
    int rc = layout_relayout_paragraph(w->hwnd, e, w->hdc, marker_of(vs), length_of(vs), vs->text_width,
                                       vs->tab_width);
    if (rc != 0) {
        viewport_text_changed(vs);
        return rc;
    }
    int32_t change = int32_t(layout_line_count(&e->lines)) - before;
    if (vs->lines_known) {
        vs->total_lines = uint32_t(int64_t(vs->total_lines) + change);
        if (p < vs->anchor_paragraph) vs->anchor_lines = uint32_t(int64_t(vs->anchor_lines) + change);
    }
    return 0;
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

void set_top(ViewState* vs, LineRef r) {
    vs->paragraphs.top_paragraph = r.p;
    vs->paragraphs.top_character = viewport_line_info(vs, r).first;
}

// RELAYOUT_FROM_BOTTOM: a page of lines up from bottom's line decides top.
int fill_from_bottom(LineWalk* w) {
    ViewState* vs = w->vs;
    LineRef r{};
    if (viewport_line_of(w, vs->paragraphs.bottom_paragraph, vs->paragraphs.bottom_character, &r) != 0) return 1;
    for (int k = 1; k < vs->lines_per_page; ++k) {
        WalkStep s = viewport_prev_line(w, &r);
        if (s == WALK_FAIL) return 1;
        if (s == WALK_END) break;  // the start of the document: the page is filled from (1, 1) down
    }
    set_top(vs, r);
    return viewport_fill_from_top(w);
}

int relayout_all(LineWalk* w) {
    ViewState* vs = w->vs;
    for (uint16_t p = 1; p <= count_of(vs); ++p) para_mark_relayout(entry_of(vs, p), 1);
    viewport_text_changed(vs);
    return viewport_fill_from_top(w);
}

int run_type(LineWalk* w, int type) {
    ViewState* vs = w->vs;
    ParagraphManager* pm = pm_of(vs);
    switch (type) {
    case RELAYOUT_LINE_UP:
        return viewport_step_top(w, true);
    case RELAYOUT_LINE_DOWN:
        return viewport_step_top(w, false);
    case RELAYOUT_PAGE_UP:
        if (vs->lines_per_page <= 1) return viewport_step_top(w, true);
        pm->bottom_paragraph = pm->top_paragraph;
        pm->bottom_character = pm->top_character;
        return fill_from_bottom(w);
    case RELAYOUT_PAGE_DOWN:
        if (vs->lines_per_page <= 1) return viewport_step_top(w, false);
        pm->top_paragraph = pm->bottom_paragraph;
        pm->top_character = pm->bottom_character;
        return viewport_fill_from_top(w);
    case RELAYOUT_FROM_TOP:
        return viewport_fill_from_top(w);
    case RELAYOUT_FROM_BOTTOM:
        return fill_from_bottom(w);
    case RELAYOUT_ALL:
        return relayout_all(w);
    default:
        return 1;
    }
}

int total_lines(LineWalk* w, uint32_t* out) {
    ViewState* vs = w->vs;
    if (viewport_prepare(w) != 0) return 1;
    uint16_t count = count_of(vs);
    if (!vs->lines_known || vs->line_count_paragraphs != count) {
        uint32_t sum = 0;
        for (uint16_t p = 1; p <= count; ++p) {
            if (lay(w, p) != 0) return 1;
            sum += viewport_lines_in(vs, p);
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
    while (vs->anchor_paragraph < p) vs->anchor_lines += viewport_lines_in(vs, vs->anchor_paragraph++);
    while (vs->anchor_paragraph > p) vs->anchor_lines -= viewport_lines_in(vs, --vs->anchor_paragraph);
}

int top_line(LineWalk* w, uint32_t* out) {
    uint32_t total = 0;
    if (total_lines(w, &total) != 0) return 1;
    ParagraphManager* pm = pm_of(w->vs);
    LineRef r{};
    if (viewport_line_of(w, pm->top_paragraph, pm->top_character, &r) != 0) return 1;
    anchor_to(w->vs, r.p);
    *out = w->vs->anchor_lines + r.n;
    return 0;
}

// Puts top at the first character of global line g (clamped to 1..total).
int top_to_global_line(LineWalk* w, uint32_t g) {
    ViewState* vs = w->vs;
    uint32_t total = 0;
    if (total_lines(w, &total) != 0) return 1;
    if (g < 1) g = 1;
    if (g > total) g = total;
    // The paragraph whose lines hold g, walking from wherever the anchor stands.
    uint16_t p = vs->anchor_paragraph;
    uint32_t before = vs->anchor_lines;
    while (before >= g && p > 1) before -= viewport_lines_in(vs, --p);
    while (before + viewport_lines_in(vs, p) < g && p < count_of(vs)) before += viewport_lines_in(vs, p++);
    vs->anchor_paragraph = p;
    vs->anchor_lines = before;
    set_top(vs, LineRef{p, uint16_t(g - before)});
    return viewport_fill_from_top(w);
}

}  // namespace

// ---- the walk over lines --------------------------------------------------------------------

LineWalk viewport_walk_begin(ViewState* vs, HWND hwnd) { return LineWalk{vs, hwnd, 0, 0}; }

void viewport_walk_end(LineWalk* w) {
    if (w->hdc) {
        RestoreDC(w->hdc, w->saved);
        ReleaseDC(w->hwnd, w->hdc);
        w->hdc = 0;
    }
}

uint16_t viewport_lines_in(const ViewState* vs, uint16_t p) { return layout_line_count(&entry_of(vs, p)->lines); }

LineInfo viewport_line_info(const ViewState* vs, LineRef r) {
    LineInfo i{};
    EDIT_ENSURE(layout_line_info(&entry_of(vs, r.p)->lines, r.n, &i.x, &i.y, &i.first, &i.characters, &i.is_last) == 0);
    return i;
}

WalkStep viewport_next_line(LineWalk* w, LineRef* r) {
    if (r->n < viewport_lines_in(w->vs, r->p)) {
        ++r->n;
        return WALK_OK;
    }
    if (r->p >= count_of(w->vs)) return WALK_END;
    if (lay(w, uint16_t(r->p + 1)) != 0) return WALK_FAIL;
    ++r->p;
    r->n = 1;
    return WALK_OK;
}

WalkStep viewport_prev_line(LineWalk* w, LineRef* r) {
    if (r->n > 1) {
        --r->n;
        return WALK_OK;
    }
    if (r->p <= 1) return WALK_END;
    if (lay(w, uint16_t(r->p - 1)) != 0) return WALK_FAIL;
    --r->p;
    r->n = viewport_lines_in(w->vs, r->p);
    return WALK_OK;
}

// The line holding (p, c), laying p out. Returns 0 or 1.
int viewport_line_of(LineWalk* w, uint16_t p, uint16_t c, LineRef* r) {
    clamp_position(w->vs, &p, &c);
    if (lay(w, p) != 0) return 1;
    uint16_t first = 1;
    uint16_t n = layout_line_of_char(&entry_of(w->vs, p)->lines, c, &first);
    if (n == 0) n = viewport_lines_in(w->vs, p);  // cannot happen once p is laid out
    if (n == 0) return 1;
    *r = LineRef{p, n};
    return 0;
}

// Visible line k as a reference, walking from top.
int viewport_nth_line(LineWalk* w, int k, LineRef* r) {
    ViewState* vs = w->vs;
    if (k < 1 || k > vs->visible_lines) return 1;
    if (viewport_line_of(w, vs->paragraphs.top_paragraph, vs->paragraphs.top_character, r) != 0) return 1;
    for (int j = 1; j < k; ++j)
        if (viewport_next_line(w, r) != WALK_OK) return 1;
    return 0;
}

int viewport_compare(uint16_t p1, uint16_t c1, uint16_t p2, uint16_t c2) {
    if (p1 != p2) return p1 < p2 ? -1 : 1;
    if (c1 != c2) return c1 < c2 ? -1 : 1;
    return 0;
}

// RELAYOUT_FROM_TOP: top to the start of its line, then a page of lines down
// from it.
int viewport_fill_from_top(LineWalk* w) {
    ViewState* vs = w->vs;
    ParagraphManager* pm = pm_of(vs);
    LineRef r{};
    if (viewport_line_of(w, pm->top_paragraph, pm->top_character, &r) != 0) return 1;
    set_top(vs, r);
    int k = 0;
    int y = vs->caret.top_margin;
    for (;;) {
        ++k;
        layout_set_line_position(&entry_of(vs, r.p)->lines, r.n, vs->caret.left_margin, int16_t(y));
        y += vs->line_height;
        if (k >= vs->lines_per_page) break;
        WalkStep s = viewport_next_line(w, &r);
        if (s == WALK_FAIL) return 1;
        if (s == WALK_END) break;
    }
    LineInfo last = viewport_line_info(vs, r);
    pm->bottom_paragraph = r.p;
    pm->bottom_character = uint16_t(last.first + last.characters - 1);
    vs->visible_lines = int16_t(k);
    return 0;
}

// Moves top one line (up when `up`), or leaves it at the start or the end of
// the document; then fills from top.
int viewport_step_top(LineWalk* w, bool up) {
    ParagraphManager* pm = pm_of(w->vs);
    LineRef r{};
    if (viewport_line_of(w, pm->top_paragraph, pm->top_character, &r) != 0) return 1;
    WalkStep s = up ? viewport_prev_line(w, &r) : viewport_next_line(w, &r);
    if (s == WALK_FAIL) return 1;
    if (s == WALK_OK) set_top(w->vs, r);
    return viewport_fill_from_top(w);
}

// A layout marked invalid (creation, resizing, a font change, set text) is
// done again before anything uses lines, whichever request comes first.
// The line counts change with it, so the thumb is set again afterwards.
int viewport_prepare(LineWalk* w) {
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

int viewport_show(LineWalk* w, uint16_t p, uint16_t c) {
    ParagraphManager* pm = pm_of(w->vs);
    clamp_position(w->vs, &p, &c);
    if (viewport_compare(p, c, pm->bottom_paragraph, pm->bottom_character) > 0) {
        pm->bottom_paragraph = p;
        pm->bottom_character = c;
        return fill_from_bottom(w);
    }
    pm->top_paragraph = p;
    pm->top_character = c;
    return viewport_fill_from_top(w);
}

// ---- interface ----------------------------------------------------------------------------

int64_t viewport_mul_div(int64_t number, int64_t numerator, int64_t denominator) {
    if (denominator == 0) return 0;
    int64_t product = number * numerator;
    bool negative = (product < 0) != (denominator < 0);
    int64_t a = product < 0 ? -product : product, d = denominator < 0 ? -denominator : denominator;
    int64_t q = (a + d / 2) / d;
    return negative ? -q : q;
}

void viewport_text_changed(ViewState* vs) {
    vs->lines_known = 0;
    vs->anchor_paragraph = 1;
    vs->anchor_lines = 0;
}

int viewport_relayout(ViewState* vs, HWND hwnd, int type) {
    return viewport_walked(vs, hwnd, [&](LineWalk* w) {
        bool was_valid = vs->layout_valid != 0;
        int rc = viewport_prepare(w);
        if (rc == 0 && (was_valid || type != RELAYOUT_ALL)) rc = run_type(w, type);
        return rc;
    });
}

int viewport_show_position(ViewState* vs, HWND hwnd, uint16_t p, uint16_t c) {
    return viewport_walked(vs, hwnd,
                           [&](LineWalk* w) { return viewport_prepare(w) != 0 ? 1 : viewport_show(w, p, c); });
}

int viewport_nth_visible_line(const ViewState* vs, int k, uint16_t* paragraph, uint16_t* line) {
    LineWalk w = viewport_walk_begin(const_cast<ViewState*>(vs), 0);
    LineRef r{};
    if (viewport_nth_line(&w, k, &r) != 0) return 1;
    *paragraph = r.p;
    *line = r.n;
    return 0;
}

int viewport_visible_line_of(const ViewState* vs, uint16_t p, uint16_t c, uint16_t* offset, uint16_t* characters) {
    if (viewport_compare_visible(vs, p, c) != 0) return 0;
    LineWalk w = viewport_walk_begin(const_cast<ViewState*>(vs), 0);
    LineRef r{};
    for (int k = 1; k <= vs->visible_lines; ++k) {
        if (k == 1 ? viewport_nth_line(&w, 1, &r) != 0 : viewport_next_line(&w, &r) != WALK_OK) return 0;
        LineInfo i = viewport_line_info(vs, r);
        if (r.p == p && c >= i.first && c < i.first + i.characters) {
            if (offset) *offset = uint16_t(c - i.first);
            if (characters) *characters = i.characters;
            return k;
        }
    }
    return 0;
}

int viewport_compare_visible(const ViewState* vs, uint16_t p, uint16_t c) {
    const ParagraphManager* pm = &vs->paragraphs;
    if (viewport_compare(p, c, pm->top_paragraph, pm->top_character) < 0) return -1;
    if (viewport_compare(p, c, pm->bottom_paragraph, pm->bottom_character) > 0) return 1;
    return 0;
}

int viewport_total_lines(ViewState* vs, HWND hwnd, uint32_t* total) {
    return viewport_walked(vs, hwnd, [&](LineWalk* w) { return total_lines(w, total); });
}

int viewport_top_line(ViewState* vs, HWND hwnd, uint32_t* line) {
    return viewport_walked(vs, hwnd, [&](LineWalk* w) { return top_line(w, line); });
}

void viewport_update_scroll_bar(ViewState* vs, HWND hwnd) {
    uint32_t total = 0, top = 0;
    if (viewport_top_line(vs, hwnd, &top) != 0 || viewport_total_lines(vs, hwnd, &total) != 0) return;
    int16_t pos = total <= 1 ? 0 : int16_t(viewport_mul_div(top - 1, 100, total - 1));
    if (pos != vs->scroll_position) {
        vs->scroll_position = pos;
        SetScrollPos(hwnd, SB_VERT, pos, TRUE);
    }
}

int viewport_scroll(ViewState* vs, HWND hwnd, WPARAM code, uint16_t thumb) {
    view_notify(hwnd, VN_VSCROLL);
    if (code == SB_TOP) return int(SendMessage(hwnd, WM_VSCROLL, SB_THUMBPOSITION, MAKELPARAM(0, 0)));
    if (code == SB_BOTTOM) return int(SendMessage(hwnd, WM_VSCROLL, SB_THUMBPOSITION, MAKELPARAM(100, 0)));
    if (code > SB_THUMBPOSITION) return 0;
    int rc = 0;
    int move = 0;  // lines the window contents move down (negative: up); 0 repaints everything
    bool act = false;
    {
        BusyScope busy(vs);
        LineWalk w = viewport_walk_begin(vs, hwnd);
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
                if (code == SB_THUMBPOSITION)
                    rc = top_to_global_line(&w, uint32_t(viewport_mul_div(thumb, T - 1, 100)) + 1);
                else
                    rc = run_type(&w, type);
                if (rc == 0) vs->layout_valid = 1;
            }
        }
        viewport_walk_end(&w);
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
    viewport_update_scroll_bar(vs, hwnd);
    // A selection by the mouse reaches into the lines the scroll brought in.
    if (vs->mouse_selecting && !vs->dying) selection_track_scroll(vs, hwnd);
    return 0;
}

void viewport_ensure_caret_visible(ViewState* vs, HWND hwnd) {
    // The caret is drawn on the line of its stored character, also when it
    // stands behind it at the line's end (after 1).
    uint16_t p = vs->caret.paragraph, c = vs->caret.character;
    if (!vs->layout_valid) {  // lines laid out anew are all drawn again
        if (viewport_relayout(vs, hwnd, RELAYOUT_ALL) != 0) return;
        InvalidateRect(hwnd, nullptr, TRUE);
    }
    if (viewport_compare_visible(vs, p, c) == 0) return;
    if (viewport_show_position(vs, hwnd, p, c) != 0) return;
    PostMessage(hwnd, VM_UPDATESCROLL, 0, 0);
    InvalidateRect(hwnd, nullptr, TRUE);
}

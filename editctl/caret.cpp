// caret.cpp: the caret and the selection (see caret.h).
//
// The highlight is kept by inversion: the pixels of the window outside its
// invalid region always show the stored selection inverted, and every
// change of the selection inverts exactly the difference between the old
// range and the new one, line by line. Pixels inside the invalid region do
// not matter: every invalidation here erases, and the paint that follows
// draws those pixels afresh and inverts the selection over them. So a
// change that moves the slice (a scroll, showing the caret) may invert
// before the paint that the move asked for.
//
// Pixel positions come from the laid-out visible lines only: nothing here
// lays out a paragraph for drawing, and a position on a line that is not
// visible (or not laid out) is parked at (-100, -100).
#include "editctl/caret.h"

#include <cstring>

#include "editctl/layout.h"
#include "editctl/paint.h"
#include "editctl/para_store.h"
#include "editctl/style_text.h"
#include "editctl/undo.h"
#include "editctl/view.h"
#include "editctl/viewport.h"

namespace {

constexpr int16_t PARKED = -100;
constexpr DWORD DRAG_SCROLL_MS = 250;  // a scroll step while dragging outside the text band, at most this often

uint8_t marker_of(const ViewState* vs) { return vs->style_format.marker; }
int16_t length_of(const ViewState* vs) { return vs->style_format.code_length; }
uint16_t count_of(const ViewState* vs) { return para_count(&vs->paragraphs); }
uint16_t chars_of(const ViewState* vs, uint16_t p) { return para_characters(&vs->paragraphs, p); }
DocumentManager* text_of(const ViewState* vs, uint16_t p) { return &para_entry(&vs->paragraphs, p)->text; }
bool alive(const ViewState* vs, HWND hwnd) { return !vs->dying && IsWindow(hwnd); }

// The gap in front of character c of p; c beyond the characters is the gap
// behind the terminator: the next paragraph's start (or, for the last
// paragraph, its terminator, the end of the text).
EditGap gap_of(const ViewState* vs, uint16_t p, uint32_t c) {
    uint16_t count = count_of(vs);
    if (p < 1) p = 1;
    if (p > count) p = count;
    uint16_t chars = chars_of(vs, p);
    if (c < 1) c = 1;
    if (c > chars) return p < count ? EditGap{uint16_t(p + 1), 1} : EditGap{p, chars};
    return EditGap{p, uint16_t(c)};
}

bool gap_in_text(const ViewState* vs, EditGap g) {
    return g.p >= 1 && g.p <= count_of(vs) && g.c >= 1 && g.c <= chars_of(vs, g.p);
}

bool range_in_text(const ViewState* vs, EditGap b, EditGap c) {
    return gap_in_text(vs, b) && gap_in_text(vs, c) && edit_gap_compare(b, c) < 0;
}

EditGap logical_of(const ViewState* vs, const CaretRecord& caret) {
    return gap_of(vs, caret.paragraph, uint32_t(caret.character) + (caret.after ? 1u : 0u));
}

EditGap start_of(const SelectionRecord& s) { return EditGap{s.start_paragraph, s.start_character}; }
EditGap end_of(const SelectionRecord& s) { return EditGap{s.end_paragraph, s.end_character}; }
EditGap min_gap(EditGap a, EditGap b) { return edit_gap_compare(a, b) <= 0 ? a : b; }
EditGap max_gap(EditGap a, EditGap b) { return edit_gap_compare(a, b) <= 0 ? b : a; }

void request_font(HWND hwnd, HDC hdc, const uint8_t* code) {
    SendMessage(view_parent(hwnd), VN_SELECTSCREENFONT, hdc, reinterpret_cast<LPARAM>(code));
}

// A screen device context of the window with its state saved.
struct ScreenDc {
    HWND hwnd;
    HDC hdc;
    int saved;
};
ScreenDc screen_dc(HWND hwnd) {
    HDC hdc = GetDC(hwnd);
    return ScreenDc{hwnd, hdc, hdc ? SaveDC(hdc) : 0};
}
void release(ScreenDc* d) {
    if (d->hdc == 0) return;
    RestoreDC(d->hdc, d->saved);
    ReleaseDC(d->hwnd, d->hdc);
    d->hdc = 0;
}

// ---- the highlight ----------------------------------------------------------------------

// Inverts the part of [b, c) that lies on visible lines, one rectangle per
// line: from the x in front of the part's first character to the x behind
// its last (a terminator in the range has its cell inverted too).
int invert_range(ViewState* vs, HWND hwnd, HDC hdc, EditGap b, EditGap c) {
    if (vs->visible_lines <= 0 || edit_gap_compare(b, c) >= 0) return 0;
    LineWalk w = viewport_walk_begin(vs, 0);  // lays nothing out: a stale visible line is a failure
    LineRef r{};
    if (viewport_nth_line(&w, 1, &r) != 0) return 1;
    for (int k = 1; k <= vs->visible_lines; ++k) {
        if (k > 1 && viewport_next_line(&w, &r) != WALK_OK) return 1;
        if (c.p < r.p) break;
        if (b.p > r.p) continue;
        LineInfo li = viewport_line_info(vs, r);
        uint16_t end = uint16_t(li.first + li.characters);  // the gap behind the line
        uint16_t s = b.p == r.p && b.c > li.first ? b.c : li.first;
        uint16_t e = c.p == r.p && c.c < end ? c.c : end;
        if (s >= e) continue;
        int16_t x0 = 0, x1 = 0;
        if (paint_line_x(vs, hwnd, hdc, r.p, r.n, s, &x0) != 0 || paint_line_x(vs, hwnd, hdc, r.p, r.n, e, &x1) != 0)
            return 1;
        int y = vs->caret.top_margin + (k - 1) * vs->line_height;
        RECT rc{x0, int16_t(y), x1, int16_t(y + vs->line_height)};
        InvertRect(hdc, &rc);
    }
    return 0;
}

struct Span {
    EditGap b, c;
};

// Inverts the spans on one screen device context. A layout marked invalid
// means a full paint is on its way, which shows the stored selection; a
// line that cannot be measured makes one.
int invert_on_screen(ViewState* vs, HWND hwnd, const Span* spans, int n) {
    if (!vs->layout_valid) {
        InvalidateRect(hwnd, nullptr, TRUE);
        return 0;
    }
    ScreenDc d = screen_dc(hwnd);
    int rc = d.hdc ? 0 : 1;
    for (int k = 0; k < n && rc == 0; ++k) rc = invert_range(vs, hwnd, d.hdc, spans[k].b, spans[k].c);
    release(&d);
    if (rc != 0 && IsWindow(hwnd)) InvalidateRect(hwnd, nullptr, TRUE);
    return rc;
}

void store_selection(ViewState* vs, EditGap b, EditGap c) {
    vs->selection = SelectionRecord{1, b.p, b.c, c.p, c.c};
}

// After a caret move that extends the selection (Shift, a drag, a
// Shift-click): the selection runs from the anchor, the old caret or the
// end of the old selection away from it, to the new caret.
void extend_selection(ViewState* vs, HWND hwnd, const CaretRecord& old_caret, const SelectionRecord& old_selection) {
    EditGap was = logical_of(vs, old_caret);
    EditGap anchor = was;
    if (old_selection.active) anchor = was == end_of(old_selection) ? start_of(old_selection) : end_of(old_selection);
    EditGap now = caret_logical(vs);
    if (anchor == now) {
        selection_remove(vs, hwnd);
        return;
    }
    EditGap lo = min_gap(anchor, now), hi = max_gap(anchor, now);
    const SelectionRecord& s = vs->selection;
    if (s.active && start_of(s) == lo && end_of(s) == hi) return;
    selection_toggle(vs, hwnd, lo, hi);
}

// ---- hit testing ------------------------------------------------------------------------

// Puts the caret where the client point (x, y) falls: on the visible line
// under y (the first above them, the last below), in front of the
// character under x, or behind it (after 1) when x is not left of its
// middle; behind the line's last drawn character right of them all. Returns 0, or 1 (nothing laid
// out, a line that cannot be read).
int hit_test(ViewState* vs, HWND hwnd, int x, int y) {
    if (!vs->layout_valid || vs->visible_lines <= 0) return 1;
    int k = y < vs->caret.top_margin ? 1 : (y - vs->caret.top_margin) / vs->line_height + 1;
    if (k > vs->visible_lines) k = vs->visible_lines;
    uint16_t p = 0, n = 0;
    if (viewport_nth_visible_line(vs, k, &p, &n) != 0) return 1;
    LineInfo li = viewport_line_info(vs, LineRef{p, n});
    uint16_t drawn = uint16_t(li.characters - (li.is_last ? 1 : 0));
    int x0 = vs->caret.left_margin;
    uint16_t c = li.first;
    int16_t after = 0;
    if (x > x0 && drawn > 0) {
        uint8_t* code = nullptr;
        uint16_t count = drawn;
        const uint8_t* b = DM_GetRange(text_of(vs, p), li.first, marker_of(vs), length_of(vs), &code, &count);
        if (b == nullptr) return 1;
        ScreenDc d = screen_dc(hwnd);
        if (d.hdc == 0) return 1;
        {
            BusyScope busy(vs);
            int16_t L = length_of(vs);
            if (L > 0) request_font(hwnd, d.hdc, code);
            int w = 0;
            uint16_t ch = li.first;
            c = uint16_t(li.first + drawn - 1);
            after = 1;  // right of every character: behind the last
            for (uint16_t at = 0; at < count;) {
                if (L > 0 && b[at] == marker_of(vs)) {
                    request_font(hwnd, d.hdc, b + at);
                    at = uint16_t(at + L);
                    continue;
                }
                int cw = layout_text_width(d.hdc, b + at, 1, vs->tab_width, int16_t(w));
                if (x - x0 < w + cw) {  // the character under x
                    c = ch;
                    after = x - x0 < w + cw / 2 ? 0 : 1;
                    break;
                }
                w += cw;
                ++ch;
                ++at;
            }
        }
        release(&d);
    }
    caret_set(vs, p, c, after);
    return 0;
}

// First and last character of the word unit (the word with its trailing
// blanks) holding the caret's stored character; both 0 at the terminator.
int word_at_caret(const ViewState* vs, uint16_t* first, uint16_t* last) {
    *first = *last = 0;
    uint16_t p = vs->caret.paragraph, i = vs->caret.character;
    if (p < 1 || p > count_of(vs) || i < 1 || i > chars_of(vs, p)) return 1;
    const DocumentManager* dm = text_of(vs, p);
    uint16_t P = 0, Q = 0;
    if (DM_Locate(dm, i, marker_of(vs), length_of(vs), &P, &Q) != 0) return 1;
    uint16_t start = 0;
    uint16_t len = layout_find_word(dm->data, dm->bytes_used, uint16_t(Q - 1), marker_of(vs), length_of(vs), &start);
    if (len == 0) return 0;
    if (DM_CharIndexAt(dm, marker_of(vs), length_of(vs), uint16_t(start + 1), first) != 0 ||
        DM_CharIndexAt(dm, marker_of(vs), length_of(vs), uint16_t(start + len), last) != 0)
        return 1;
    return 0;
}

// ---- moving by key ------------------------------------------------------------------------

struct Target {
    uint16_t p, c;
    int16_t after;
};

bool is_navigation(WPARAM key) {
    switch (key) {
    case VK_PRIOR: case VK_NEXT: case VK_END: case VK_HOME:
    case VK_LEFT: case VK_UP: case VK_RIGHT: case VK_DOWN: return true;
    default: return false;
    }
}

// Within paragraph p, the word unit holding character c: *first its first
// character, *behind the character after its last. False at the terminator.
bool word_unit(const ViewState* vs, uint16_t p, uint16_t c, uint16_t* first, uint16_t* behind) {
    const DocumentManager* dm = text_of(vs, p);
    uint16_t P = 0, Q = 0, start = 0, a = 0, z = 0;
    if (DM_Locate(dm, c, marker_of(vs), length_of(vs), &P, &Q) != 0) return false;
    uint16_t len = layout_find_word(dm->data, dm->bytes_used, uint16_t(Q - 1), marker_of(vs), length_of(vs), &start);
    if (len == 0) return false;
    if (DM_CharIndexAt(dm, marker_of(vs), length_of(vs), uint16_t(start + 1), &a) != 0 ||
        DM_CharIndexAt(dm, marker_of(vs), length_of(vs), uint16_t(start + len), &z) != 0)
        return false;
    *first = a;
    *behind = uint16_t(z + 1);
    return true;
}

// Where a key other than Page Up and Page Down takes the caret; *moved is
// false when it stays (Left at the start, Up on the first line, ...).
int key_target(LineWalk* w, WPARAM key, bool ctrl, Target* t, bool* moved) {
    ViewState* vs = w->vs;
    const CaretRecord& caret = vs->caret;
    *moved = false;
    if (viewport_prepare(w) != 0) return 1;
    LineRef r{};
    if (viewport_line_of(w, caret.paragraph, caret.character, &r) != 0) return 1;
    LineInfo li = viewport_line_info(vs, r);
    EditGap g = caret_logical(vs);
    int column = int(caret.character) + (caret.after ? 1 : 0) - int(li.first);
    uint16_t count = count_of(vs);
    switch (key) {
    case VK_HOME:
        *t = ctrl ? Target{1, 1, 0} : Target{r.p, li.first, 0};
        break;
    case VK_END:
        if (ctrl)
            *t = Target{count, chars_of(vs, count), 0};
        else
            *t = Target{r.p, uint16_t(li.first + li.characters - 1), int16_t(li.is_last ? 0 : 1)};
        break;
    case VK_LEFT: {
        if (g.c > 1)
            *t = Target{g.p, uint16_t(g.c - 1), 0};
        else if (g.p > 1)
            *t = Target{uint16_t(g.p - 1), chars_of(vs, uint16_t(g.p - 1)), 0};
        else
            return 0;
        uint16_t first = 0, behind = 0;
        if (ctrl && word_unit(vs, t->p, t->c, &first, &behind)) t->c = first;
        break;
    }
    case VK_RIGHT: {
        if (g.c < chars_of(vs, g.p))
            *t = Target{g.p, uint16_t(g.c + 1), 0};
        else if (g.p < count)
            *t = Target{uint16_t(g.p + 1), 1, 0};
        else
            return 0;
        uint16_t first = 0, behind = 0;
        if (ctrl && word_unit(vs, t->p, t->c, &first, &behind)) t->c = behind;
        break;
    }
    case VK_UP:
    case VK_DOWN: {
        WalkStep s = key == VK_UP ? viewport_prev_line(w, &r) : viewport_next_line(w, &r);
        if (s == WALK_FAIL) return 1;
        if (s == WALK_END) return 0;
        LineInfo to = viewport_line_info(vs, r);
        int last = to.characters - 1;
        *t = Target{r.p, uint16_t(to.first + (column < last ? column : last)), 0};
        break;
    }
    default:
        return 0;
    }
    *moved = true;
    return 0;
}

bool caret_visible(const ViewState* vs) {
    return vs->layout_valid && viewport_compare_visible(vs, vs->caret.paragraph, vs->caret.character) == 0;
}

// Shows the caret's line and repaints the window whole.
int show_caret_line(ViewState* vs, HWND hwnd) {
    if (viewport_show_position(vs, hwnd, vs->caret.paragraph, vs->caret.character) != 0) return 1;
    PostMessage(hwnd, VM_UPDATESCROLL, 0, 0);
    InvalidateRect(hwnd, nullptr, TRUE);
    return 0;
}

// Page Up / Page Down: the window scrolls a page, and the caret keeps its
// visible line (the first when it was not visible) and its column.
int page_move(ViewState* vs, HWND hwnd, WPARAM key) {
    int k = 1, column = 0;
    int rc = viewport_walked(vs, hwnd, [&](LineWalk* w) {
        if (viewport_prepare(w) != 0) return 1;
        LineRef r{};
        if (viewport_line_of(w, vs->caret.paragraph, vs->caret.character, &r) != 0) return 1;
        column = int(vs->caret.character) + (vs->caret.after ? 1 : 0) - int(viewport_line_info(vs, r).first);
        int seen = viewport_visible_line_of(vs, vs->caret.paragraph, vs->caret.character, nullptr, nullptr);
        if (seen > 0) k = seen;
        return 0;
    });
    if (rc != 0) return 1;
    SendMessage(hwnd, WM_VSCROLL, key == VK_PRIOR ? SB_PAGEUP : SB_PAGEDOWN, MAKELPARAM(uint16_t(vs->scroll_position), 0));
    if (!alive(vs, hwnd)) return 0;
    if (vs->busy) return 1;
    if (k > vs->visible_lines) k = vs->visible_lines;
    uint16_t p = 0, n = 0;
    if (k < 1 || viewport_nth_visible_line(vs, k, &p, &n) != 0) return 1;
    LineInfo li = viewport_line_info(vs, LineRef{p, n});
    int last = li.characters - 1;
    caret_set(vs, p, uint16_t(li.first + (column < last ? column : last)), 0);
    return 0;
}

int move_by_key(ViewState* vs, HWND hwnd, WPARAM key, bool ctrl) {
    if (key == VK_PRIOR || key == VK_NEXT) return page_move(vs, hwnd, key);
    bool was_visible = caret_visible(vs);
    Target t{};
    bool moved = false;
    int rc = viewport_walked(vs, hwnd, [&](LineWalk* w) { return key_target(w, key, ctrl, &t, &moved); });
    if (rc != 0) return 1;
    if (!moved) return 0;
    caret_set(vs, t.p, t.c, t.after);
    if (caret_visible(vs)) return 0;
    if (!was_visible || key == VK_HOME || key == VK_END) return show_caret_line(vs, hwnd);
    WPARAM code = key == VK_LEFT || key == VK_UP ? SB_LINEUP : SB_LINEDOWN;
    SendMessage(hwnd, WM_VSCROLL, code, MAKELPARAM(uint16_t(vs->scroll_position), 0));
    if (!alive(vs, hwnd)) return 0;
    // A word unit wider than a line can take the caret further than one line.
    if (!caret_visible(vs)) return show_caret_line(vs, hwnd);
    return 0;
}

LRESULT read_only_key(ViewState* vs, HWND hwnd, WPARAM key) {
    bool ctrl = GetKeyState(VK_CONTROL) < 0;
    int code = -1;
    switch (key) {
    case VK_UP: code = SB_LINEUP; break;
    case VK_DOWN: code = SB_LINEDOWN; break;
    case VK_PRIOR: if (!ctrl) code = SB_PAGEUP; break;
    case VK_NEXT: if (!ctrl) code = SB_PAGEDOWN; break;
    case VK_HOME: if (ctrl) code = SB_TOP; break;
    case VK_END: if (ctrl) code = SB_BOTTOM; break;
    default: break;
    }
    if (code >= 0) SendMessage(hwnd, WM_VSCROLL, WPARAM(code), MAKELPARAM(uint16_t(vs->scroll_position), 0));
    return 0;
}

// ---- the mouse ------------------------------------------------------------------------------

// The mouse at client point (x, y) while selecting: the caret follows and
// the selection stretches from where the drag began.
void track(ViewState* vs, HWND hwnd, int x, int y) {
    CaretRecord old_caret = vs->caret;
    SelectionRecord old_selection = vs->selection;
    if (hit_test(vs, hwnd, x, y) != 0) {
        view_notify(hwnd, VN_ERROR);
        return;
    }
    if (!alive(vs, hwnd)) return;
    extend_selection(vs, hwnd, old_caret, old_selection);
    caret_place(vs, hwnd);
}

void end_drag(ViewState* vs, HWND hwnd) {
    vs->mouse_selecting = 0;
    if (GetCapture() == hwnd) ReleaseCapture();
}

// Runs until the button is released: dispatches every message that comes,
// and while the cursor is above or below the text band posts a scroll a
// line up or down whenever DRAG_SCROLL_MS have passed without one. It also
// ends when the button is found up, the capture gone or the window
// destroyed, so a lost button-up message cannot hold it for ever.
void drag_loop(ViewState* vs, HWND hwnd) {
    RECT client{};
    GetClientRect(hwnd, &client);
    POINT top{0, int16_t(client.top + vs->caret.top_margin)};
    POINT bottom{0, int16_t(client.bottom - vs->caret.top_margin)};
    ClientToScreen(hwnd, &top);
    ClientToScreen(hwnd, &bottom);
    DWORD last_scroll = GetTickCount();
    for (;;) {
        if (!alive(vs, hwnd)) return;
        MSG m{};
        if (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) {
            bool scroll = m.message == WM_VSCROLL && m.hwnd == hwnd;
            DispatchMessage(&m);
            if (scroll) last_scroll = GetTickCount();
            if (m.message == WM_LBUTTONUP) break;
            continue;
        }
        if (!vs->mouse_selecting || GetCapture() != hwnd || GetKeyState(VK_LBUTTON) >= 0) break;
        POINT pt{};
        GetCursorPos(&pt);
        bool above = pt.y < top.y, below = pt.y >= bottom.y;
        if ((above || below) && GetTickCount() - last_scroll > DRAG_SCROLL_MS) {
            PostMessage(hwnd, WM_VSCROLL, above ? SB_LINEUP : SB_LINEDOWN, MAKELPARAM(uint16_t(vs->scroll_position), 0));
            last_scroll = GetTickCount();  // the post waits its turn; its dispatch sets the time again
        }
    }
    if (alive(vs, hwnd)) end_drag(vs, hwnd);
}

void double_click(ViewState* vs, HWND hwnd) {
    uint16_t first = 0, last = 0;
    if (word_at_caret(vs, &first, &last) != 0) {
        view_notify(hwnd, VN_WORDFAILED);
        return;
    }
    if (first == 0) {
        caret_place(vs, hwnd);
        return;
    }
    uint16_t p = vs->caret.paragraph;
    uint16_t range[2] = {para_to_document_position(&vs->paragraphs, first, p),
                         para_to_document_position(&vs->paragraphs, last, p)};
    if (range[0] == 0 || range[1] == 0 || range[1] == 0xFFFF) {
        view_notify(hwnd, VN_WORDFAILED);
        return;
    }
    ++range[1];
    SendMessage(view_parent(hwnd), VN_WORDRANGE, 0, reinterpret_cast<LPARAM>(range));
    if (!alive(vs, hwnd)) return;
    if (SendMessage(hwnd, VM_SETSELECTION, 0, MAKELPARAM(range[0], range[1])) != 0 && alive(vs, hwnd))
        view_notify(hwnd, VN_WORDFAILED);
}

}  // namespace

// ---- positions --------------------------------------------------------------------------------

int edit_gap_compare(EditGap a, EditGap b) { return viewport_compare(a.p, a.c, b.p, b.c); }

EditGap caret_logical(const ViewState* vs) { return logical_of(vs, vs->caret); }

void caret_set(ViewState* vs, uint16_t p, uint16_t c, int16_t after) {
    CaretRecord* caret = &vs->caret;
    // Clamped into the text: a position kept across a call to the parent
    // may no longer be one.
    uint16_t count = count_of(vs);
    if (p < 1) p = 1;
    if (p > count) p = count;
    uint16_t chars = chars_of(vs, p);
    if (c < 1) c = 1;
    if (c >= chars) {
        c = chars;
        after = 0;  // behind the terminator is no place for the caret
    }
    caret->paragraph = p;
    caret->character = c;
    caret->after = after ? 1 : 0;
    int16_t L = length_of(vs);
    if (L == 0 || caret->current_style == nullptr) return;
    EditGap g = caret_logical(vs);
    const uint8_t* style = para_style_before(&vs->paragraphs, g.c, g.p);
    if (style) std::memcpy(caret->current_style, style, size_t(L));
}

int caret_pixel_position(ViewState* vs, HWND hwnd, uint16_t p, uint16_t c, int16_t after, int16_t* x, int16_t* y) {
    *x = *y = PARKED;
    if (!vs->layout_valid || vs->visible_lines <= 0 || p < 1 || p > count_of(vs)) return 0;
    if (c < 1 || c > chars_of(vs, p) || para_entry(&vs->paragraphs, p)->relayout_from != 0) return 0;
    int k = viewport_visible_line_of(vs, p, c, nullptr, nullptr);
    if (k == 0) return 0;
    uint16_t first = 1;
    uint16_t n = layout_line_of_char(&para_entry(&vs->paragraphs, p)->lines, c, &first);
    if (n == 0) return 0;
    ScreenDc d = screen_dc(hwnd);
    if (d.hdc == 0) return 1;
    int16_t px = 0;
    int rc = paint_line_x(vs, hwnd, d.hdc, p, n, uint16_t(c + (after ? 1 : 0)), &px);
    release(&d);
    if (rc != 0) return 1;
    *x = px;
    *y = int16_t(vs->caret.top_margin + (k - 1) * vs->line_height);
    return 0;
}

// ---- the system caret -------------------------------------------------------------------------

void caret_focus(ViewState* vs, HWND hwnd, BOOL gained) {
    if (!gained) {
        if (HideCaret(hwnd)) DestroyCaret();
        return;
    }
    CreateCaret(hwnd, 0, vs->caret.width, vs->caret.height);
    caret_place(vs, hwnd);
    ShowCaret(hwnd);
}

void caret_place(ViewState* vs, HWND hwnd) {
    if (vs->read_only || vs->busy || GetFocus() != hwnd) return;
    int16_t x = PARKED, y = PARKED;
    caret_pixel_position(vs, hwnd, vs->caret.paragraph, vs->caret.character, vs->caret.after, &x, &y);
    if (alive(vs, hwnd) && GetFocus() == hwnd) SetCaretPos(x, y);
}

void caret_hide(HWND hwnd) { HideCaret(hwnd); }
void caret_show(HWND hwnd) { ShowCaret(hwnd); }

// ---- the selection ----------------------------------------------------------------------------

int selection_invert_visible(ViewState* vs, HWND hwnd, HDC hdc) {
    const SelectionRecord& s = vs->selection;
    if (!s.active) return 0;
    return invert_range(vs, hwnd, hdc, start_of(s), end_of(s));
}

int selection_toggle(ViewState* vs, HWND hwnd, EditGap b, EditGap c) {
    SelectionRecord& s = vs->selection;
    // A range kept across a call to the parent, which may have changed the
    // text meanwhile, is not stored unless it still lies in the text.
    if (!range_in_text(vs, b, c)) {
        if (s.active && range_in_text(vs, start_of(s), end_of(s))) {
            selection_remove(vs, hwnd);
        } else if (s.active) {  // not the text's any more either: the whole window is drawn again
            s = SelectionRecord{};
            InvalidateRect(hwnd, nullptr, TRUE);
        }
        return 1;
    }
    Span spans[2];
    int n = 0;
    if (!s.active) {
        store_selection(vs, b, c);
        spans[n++] = Span{b, c};
    } else if (start_of(s) == b && end_of(s) == c) {
        s = SelectionRecord{};
        spans[n++] = Span{b, c};
    } else if (start_of(s) == b) {
        spans[n++] = Span{min_gap(end_of(s), c), max_gap(end_of(s), c)};
        s.end_paragraph = c.p;
        s.end_character = c.c;
    } else if (end_of(s) == c) {
        spans[n++] = Span{min_gap(start_of(s), b), max_gap(start_of(s), b)};
        s.start_paragraph = b.p;
        s.start_character = b.c;
    } else {
        spans[n++] = Span{start_of(s), end_of(s)};
        store_selection(vs, b, c);
        spans[n++] = Span{b, c};
    }
    return invert_on_screen(vs, hwnd, spans, n);
}

void selection_remove(ViewState* vs, HWND hwnd) {
    const SelectionRecord& s = vs->selection;
    if (s.active) selection_toggle(vs, hwnd, start_of(s), end_of(s));
}

void selection_track_scroll(ViewState* vs, HWND hwnd) {
    if (!vs->mouse_selecting || vs->busy) return;
    POINT pt{};
    GetCursorPos(&pt);
    ScreenToClient(hwnd, &pt);
    track(vs, hwnd, pt.x, pt.y);
}

// ---- message handlers ---------------------------------------------------------------------------

LRESULT on_key_down(ViewState* vs, HWND hwnd, WPARAM key) {
    if (vs->busy) return 0;
    if (key == VK_DELETE) return edit_delete_key(vs, hwnd);
    if (vs->read_only) return read_only_key(vs, hwnd, key);
    if (!is_navigation(key)) return 0;
    bool shift = GetKeyState(VK_SHIFT) < 0, ctrl = GetKeyState(VK_CONTROL) < 0;
    CaretRecord old_caret = vs->caret;
    if (!shift) selection_remove(vs, hwnd);
    SelectionRecord old_selection = vs->selection;
    if (move_by_key(vs, hwnd, key, ctrl) != 0) {
        if (alive(vs, hwnd)) view_notify(hwnd, VN_ERROR);
        return 0;
    }
    if (!alive(vs, hwnd)) return 0;
    if (shift) extend_selection(vs, hwnd, old_caret, old_selection);
    caret_place(vs, hwnd);
    return 0;
}

LRESULT on_mouse_move(ViewState* vs, HWND hwnd, WPARAM, int16_t x, int16_t y) {
    if (!vs->mouse_selecting || vs->busy || !vs->layout_valid) return 0;
    track(vs, hwnd, x, y);
    return 0;
}

LRESULT on_button_down(ViewState* vs, HWND hwnd, WPARAM keys, int16_t x, int16_t y, BOOL twice) {
    if (vs->busy || !vs->layout_valid || vs->mouse_selecting) return 0;
    if (GetFocus() != hwnd) {
        SetFocus(hwnd);
        if (!alive(vs, hwnd) || vs->busy || !vs->layout_valid) return 0;
    }
    CaretRecord old_caret = vs->caret;
    SelectionRecord old_selection = vs->selection;
    if (hit_test(vs, hwnd, x, y) != 0) {
        view_notify(hwnd, VN_ERROR);
        return 0;
    }
    if (!alive(vs, hwnd)) return 0;
    if (twice) {
        double_click(vs, hwnd);
        return 0;
    }
    if (keys & MK_SHIFT)
        extend_selection(vs, hwnd, old_caret, old_selection);
    else
        selection_remove(vs, hwnd);
    caret_place(vs, hwnd);
    vs->mouse_selecting = 1;
    SetCapture(hwnd);
    drag_loop(vs, hwnd);
    return 0;
}

LRESULT on_button_up(ViewState* vs, HWND hwnd, WPARAM, int16_t, int16_t) {
    if (vs->mouse_selecting) end_drag(vs, hwnd);
    return 0;
}

LRESULT on_get_selection(ViewState* vs, HWND) {
    const SelectionRecord& s = vs->selection;
    EditGap a = s.active ? start_of(s) : caret_logical(vs);
    EditGap b = s.active ? end_of(s) : a;
    uint16_t from = para_to_document_position(&vs->paragraphs, a.c, a.p);
    uint16_t to = para_to_document_position(&vs->paragraphs, b.c, b.p);
    if (from == 0 || to == 0) return 0;
    return MAKELPARAM(from, to);
}

LRESULT on_set_selection(ViewState* vs, HWND hwnd, WPARAM show, uint16_t start, uint16_t end) {
    if (vs->busy) return 1;
    bool none = start == 0;
    EditGap b{}, c{};
    if (!none) {
        if (end != 0 && end < start) {
            uint16_t t = start;
            start = end;
            end = t;
        }
        uint32_t from = para_from_document_position(&vs->paragraphs, start);
        uint32_t to = para_from_document_position(&vs->paragraphs, end);
        if (from == 0 || to == 0) return 1;
        b = EditGap{LOWORD(from), HIWORD(from)};
        c = EditGap{LOWORD(to), HIWORD(to)};
        if (edit_gap_compare(c, b) < 0) {
            EditGap t = b;
            b = c;
            c = t;
        }
    }
    selection_remove(vs, hwnd);
    if (!none) caret_set(vs, c.p, c.c, 0);
    if (show == 0) viewport_ensure_caret_visible(vs, hwnd);
    if (!alive(vs, hwnd)) return 0;
    if (!none && b != c) selection_toggle(vs, hwnd, b, c);
    caret_place(vs, hwnd);
    return 0;
}

LRESULT on_get_sel_text(ViewState* vs, uint32_t size, uint8_t* buffer, int styled) {
    if (size == 0 || buffer == nullptr) return 1;
    const SelectionRecord& s = vs->selection;
    if (!s.active) {
        buffer[0] = 0;
        return 0;
    }
    return para_get_range_text(&vs->paragraphs, s.start_paragraph, s.start_character, s.end_paragraph,
                               s.end_character, size, buffer, styled);
}

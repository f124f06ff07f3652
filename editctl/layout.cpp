// layout.cpp: line tables and the word-wrap breaker.
// The breaker measures each word unit once per line it is tried on, one
// GetTextExtent per stretch of characters between codes and tabs; only a
// word cut because it is wider than the line is measured character by
// character. After a word that carries a code moves to the next line, the
// font of the run in force at its start is selected again before it is
// measured there, so every word is measured in its own fonts.
#include "editctl/layout.h"

#include <cstring>

#include "editctl/clist.h"
#include "editctl/style_text.h"

namespace {

constexpr uint8_t SPACE = 32, TAB = 9;

bool is_blank(uint8_t c) { return c == SPACE || c == TAB; }

LineEntry* line_at(const CList* lines, uint16_t n) {
    if (n == 0) n = clist_count(lines);
    if (n == 0 || n > clist_count(lines)) return nullptr;
    return static_cast<LineEntry*>(clist_at(lines, n));
}

// True when the code at x is the last thing in front of the final terminator.
bool code_ends_paragraph(const uint8_t* b, uint32_t n, uint32_t x, int16_t L) {
    return x + uint32_t(L) == n - 1 && b[n - 1] == EDIT_TERMINATOR;
}

// End of the word bytes from x: codes are stepped over whole; a blank, the
// end, the final terminator or a code right before it ends the word.
uint32_t word_forward(const uint8_t* b, uint32_t n, uint32_t x, uint8_t marker, int16_t L) {
    while (x < n) {
        uint8_t c = b[x];
        if (L > 0 && c == marker) {
            if (code_ends_paragraph(b, n, x, L)) break;
            x += uint32_t(L);
            continue;
        }
        if (is_blank(c) || (c == EDIT_TERMINATOR && x == n - 1)) break;
        ++x;
    }
    return x < n ? x : n;
}

uint32_t blanks_forward(const uint8_t* b, uint32_t n, uint32_t x) {
    while (x < n && is_blank(b[x])) ++x;
    return x;
}

// Start of the word bytes that end at x - 1 (codes stepped over whole,
// backwards from their closing marker).
uint32_t word_backward(const uint8_t* b, uint32_t x, uint8_t marker, int16_t L) {
    while (x > 0) {
        uint8_t c = b[x - 1];
        if (L > 0 && c == marker) {
            x = x >= uint32_t(L) ? x - uint32_t(L) : 0;
            continue;
        }
        if (is_blank(c)) break;
        --x;
    }
    return x;
}

// With no tab spacing (a font whose average width is 0) a tab does not advance.
int32_t tab_stop(int32_t w, int32_t tab_width, int32_t start_x) {
    if (tab_width <= 0) return w;
    return tab_width * ((w + start_x) / tab_width + 1) - start_x;
}

int32_t text_width(HDC hdc, const uint8_t* b, uint32_t n, int16_t tab_width, int32_t start_x) {
    if (tab_width == 0) return 0;
    int32_t w = 0;
    for (uint32_t x = 0; x < n;) {
        if (b[x] == TAB) {
            w = tab_stop(w, tab_width, start_x);
            ++x;
            continue;
        }
        const void* tab = std::memchr(b + x, TAB, n - x);
        uint32_t end = tab ? uint32_t(static_cast<const uint8_t*>(tab) - b) : n;
        w += LOWORD(GetTextExtent(hdc, reinterpret_cast<const char*>(b + x), int(end - x)));
        x = end;
    }
    return w;
}

// The most characters of the sub-run s[0..m) that keep start_x plus their
// width no more than `width`, at least 1; *w = their width.
uint32_t cut_point(HDC hdc, const uint8_t* s, uint32_t m, int16_t tab_width, int32_t start_x, int32_t width,
                   int32_t* w) {
    int32_t sum = 0;
    uint32_t keep = 0;
    for (uint32_t k = 0; k < m; ++k) {
        int32_t next = s[k] == TAB ? tab_stop(sum, tab_width, start_x)
                                   : sum + LOWORD(GetTextExtent(hdc, reinterpret_cast<const char*>(s + k), 1));
        if (k > 0 && start_x + next > width) break;
        sum = next;
        keep = k + 1;
        if (start_x + next > width) break;  // the first character stays even when it does not fit
    }
    *w = sum;
    return keep;
}

struct Breaker {
    HWND parent;
    UINT request;
    HDC hdc;
    const uint8_t* current;  // the code whose font is selected, null = none yet

    void select(const uint8_t* code) {
        SendMessage(parent, request, WPARAM(hdc), reinterpret_cast<LPARAM>(code));
        current = code;
    }
};

}  // namespace

uint16_t layout_line_count(const CList* lines) { return clist_count(lines); }

uint16_t layout_line_of_char(const CList* lines, uint16_t k, uint16_t* first) {
    *first = 1;
    if (k == 1) return 1;
    uint32_t before = 0;
    for (uint16_t n = 1; n <= clist_count(lines); ++n) {
        uint32_t chars = static_cast<const LineEntry*>(clist_at(lines, n))->characters;
        if (before + chars >= k) {
            *first = uint16_t(before + 1);
            return n;
        }
        before += chars;
    }
    return 0;
}

uint16_t layout_line_chars(const CList* lines, uint16_t n) {
    const LineEntry* e = line_at(lines, n);
    return e ? e->characters : 0;
}

void layout_line_position(const CList* lines, uint16_t n, int16_t* x, int16_t* y) {
    const LineEntry* e = line_at(lines, n);
    *x = e ? e->x : -1;
    *y = e ? e->y : -1;
}

void layout_set_line_position(CList* lines, uint16_t n, int16_t x, int16_t y) {
    LineEntry* e = line_at(lines, n);
    if (e == nullptr) return;
    e->x = x;
    e->y = y;
}

int layout_line_info(const CList* lines, uint16_t n, int16_t* x, int16_t* y, uint16_t* first, uint16_t* characters,
                     int* is_last) {
    uint16_t count = clist_count(lines);
    if (n == 0) n = count;
    if (n == 0 || n > count) return 1;
    uint32_t before = 0;
    for (uint16_t k = 1; k < n; ++k) before += static_cast<const LineEntry*>(clist_at(lines, k))->characters;
    const LineEntry* e = static_cast<const LineEntry*>(clist_at(lines, n));
    *x = e->x;
    *y = e->y;
    *first = uint16_t(before + 1);
    *characters = e->characters;
    *is_last = n == count;
    return 0;
}

void layout_truncate(CList* lines, uint16_t n) {
    if (n == 0) return;
    while (clist_count(lines) >= n) EDIT_ENSURE(clist_remove(lines, 0) == 0);
}

uint16_t layout_find_word(const uint8_t* b, uint16_t count, uint16_t o, uint8_t marker, int16_t L, uint16_t* start) {
    uint32_t n = count, x = o;
    *start = o;
    if (x >= n) return 0;
    if (L > 0 && b[x] == marker) {
        x += uint32_t(L);
        if (x >= n) return 0;
    }
    if (b[x] == EDIT_TERMINATOR && x == n - 1) {
        *start = uint16_t(x);
        return 0;
    }
    uint32_t first, end;
    if (is_blank(b[x])) {
        uint32_t blank_start = x;
        while (blank_start > 0 && is_blank(b[blank_start - 1])) --blank_start;
        first = word_backward(b, blank_start, marker, L);
        end = blanks_forward(b, n, x);
    } else {
        first = word_backward(b, x, marker, L);
        end = blanks_forward(b, n, word_forward(b, n, x, marker, L));
    }
    *start = uint16_t(first);
    return uint16_t(end - first);
}

int16_t layout_text_width(HDC hdc, const uint8_t* bytes, uint16_t count, int16_t tab_width, int16_t start_x) {
    int32_t w = text_width(hdc, bytes, count, tab_width, start_x);
    return int16_t(w > INT16_MAX ? INT16_MAX : w);
}

int layout_break_lines(HWND hwnd, CList* lines, HDC hdc, const uint8_t* b, uint16_t count, uint16_t code_pos,
                       uint16_t start, uint8_t marker, int16_t L, int16_t width, int16_t tab_width, int screen) {
    Breaker br{GetParent(hwnd), screen ? UINT(VN_SELECTSCREENFONT) : UINT(VN_SELECTPRINTERFONT), hdc, nullptr};
    uint32_t n = count, u = start;
    if (L > 0) br.select(b + code_pos);
    for (;;) {
        int32_t W = 0;
        uint32_t C = 0;
        bool full = false, last = false;
        while (!full && u < n) {
            uint32_t unit_end = blanks_forward(b, n, word_forward(b, n, u, marker, L));
            if (unit_end == u) {  // the terminator (behind its own code, perhaps)
                ++C;
                last = true;
                u = n;
                break;
            }
            const uint8_t* unit_code = br.current;
            int32_t placed_w = 0;
            uint32_t placed_c = 0, stop = unit_end;
            for (uint32_t x = u; x < unit_end;) {
                if (L > 0 && b[x] == marker) {
                    br.select(b + x);
                    x += uint32_t(L);
                    continue;
                }
                const void* m = L > 0 ? std::memchr(b + x, marker, unit_end - x) : nullptr;
                uint32_t sub_end = m ? uint32_t(static_cast<const uint8_t*>(m) - b) : unit_end;
                int32_t sw = text_width(hdc, b + x, sub_end - x, tab_width, W + placed_w);
                if (W + placed_w + sw < width) {
                    placed_w += sw;
                    placed_c += sub_end - x;
                    x = sub_end;
                    continue;
                }
                full = true;
                if (C == 0) {  // alone and too wide: cut it in this sub-run
                    int32_t cut_w = 0;
                    uint32_t keep = cut_point(hdc, b + x, sub_end - x, tab_width, W + placed_w, width, &cut_w);
                    placed_w += cut_w;
                    placed_c += keep;
                    stop = x + keep;
                } else {  // the whole word moves to the next line
                    placed_w = 0;
                    placed_c = 0;
                    stop = u;
                    if (L > 0 && b[u] != marker && br.current != unit_code) br.select(unit_code);
                }
                break;
            }
            W += placed_w;
            C += placed_c;
            u = full ? stop : unit_end;
        }
        LineEntry line{-1, -1, uint16_t(C)};
        if (clist_insert(lines, 0, &line) != 0) return 1;
        if (last || u >= n) return 0;
    }
}

int layout_relayout_paragraph(HWND hwnd, ParagraphEntry* entry, HDC hdc, uint8_t marker, int16_t L, int16_t width,
                              int16_t tab_width) {
    if (entry->relayout_from == 0) return 0;
    CList* lines = &entry->lines;
    uint16_t first = 1;
    uint16_t line = layout_line_of_char(lines, entry->relayout_from, &first);
    if (line == 0) line = layout_line_count(lines);  // the mark lies past the old lines: redo the last one
    if (line > 1) --line;
    int16_t x = 0, y = 0;
    uint16_t chars = 0;
    int is_last = 0;
    if (line == 0 || layout_line_info(lines, line, &x, &y, &first, &chars, &is_last) != 0) {
        line = 1;
        first = 1;
    }
    uint16_t P = 1, Q = 1;
    if (DM_Locate(&entry->text, first, marker, L, &P, &Q) != 0) {  // lines that no longer match: start over
        line = 1;
        first = 1;
        if (DM_Locate(&entry->text, 1, marker, L, &P, &Q) != 0) return 1;
    }
    layout_truncate(lines, line);
    uint8_t* data = nullptr;
    uint16_t bytes = DM_GetBytes(&entry->text, &data);
    if (layout_break_lines(hwnd, lines, hdc, data, bytes, uint16_t(P - 1), uint16_t(Q - 1), marker, L, width,
                           tab_width, 1) != 0)
        return 1;
    entry->relayout_from = 0;
    entry->line_count = layout_line_count(lines);
    return 0;
}

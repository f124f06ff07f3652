// view_bench: the edit control's display, through its window and messages,
// with the test font (so the numbers measure the control, not glyph
// rendering).
//
//  1. A paint of a full window of text (InvalidateRect + UpdateWindow) in a
//     small and in a large document.
//  2. A scroll by one page (WM_VSCROLL page down and the paint of what it
//     uncovers) at the first page and at the last pages of the large
//     document, and at the first page of the small one. Target: the cost of
//     a page scroll independent of the document's size and of where the
//     view stands; ratio last / first page at most 1.2.
//
// The large document is the most paragraphs a view holds, 2,048 (its
// paragraph list keeps its 16-bit capacity), of about 200 bytes each: some
// 7,000 lines at this width. The small one is 100 such paragraphs.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/edit_text.h"
#include "editctl/view.h"
#include "editctl/viewport.h"

namespace {

constexpr int WIDTH = 640, HEIGHT = 480;

struct View {
    HWND hwnd;
    ViewState* vs;
    uint32_t lines;
};

View open_view(HWND owner, const std::string& text) {
    static const uint8_t style[] = {'|', '0', '|'};
    EditCreateParams p{'|', 3, style, 0, nullptr, 0xFFFF};
    HWND h = CreateWindow(EDIT_CLASS_NAME, "", WS_CHILD | WS_VISIBLE, 0, 0, WIDTH, HEIGHT, owner, 1, 0, &p);
    if (!h) {
        std::fprintf(stderr, "the view could not be created\n");
        std::exit(1);
    }
    if (SendMessage(h, VM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str())) == 1) {
        std::fprintf(stderr, "the text was refused\n");
        std::exit(1);
    }
    bench_pump();
    UpdateWindow(h);
    View v{h, view_of(h), 0};
    viewport_total_lines(v.vs, h, &v.lines);
    return v;
}

// Top at global line g: the thumb to the nearest position before it, then
// lines down (or up) to it.
void place(View* v, uint32_t g) {
    uint32_t T = v->lines;
    int thumb = T <= 1 ? 0 : int((uint64_t(g - 1) * 100) / (T - 1));
    SendMessage(v->hwnd, WM_VSCROLL, SB_THUMBPOSITION, MAKELPARAM(uint16_t(thumb), 0));
    for (;;) {
        uint32_t t = 0;
        viewport_top_line(v->vs, v->hwnd, &t);
        if (t == g) break;
        SendMessage(v->hwnd, WM_VSCROLL, t < g ? SB_LINEDOWN : SB_LINEUP, 0);
    }
    bench_pump();
    UpdateWindow(v->hwnd);
}

// One page down from top line g, painted.
double page_scroll(View* v, uint32_t g) {
    place(v, g);
    double t0 = bench_now();
    SendMessage(v->hwnd, WM_VSCROLL, SB_PAGEDOWN, 0);
    UpdateWindow(v->hwnd);
    bench_pump();
    return bench_now() - t0;
}

double full_paint(View* v) {
    double t0 = bench_now();
    InvalidateRect(v->hwnd, nullptr, TRUE);
    UpdateWindow(v->hwnd);
    return bench_now() - t0;
}

}  // namespace

int main() {
    if (!edit_library_init()) return 1;
    HWND owner = bench_parent_window(WIDTH, HEIGHT);

    double t0 = bench_now();
    View big = open_view(owner, bench_document(EDIT_PARAGRAPHS_MAX, 1));
    double open_big = bench_now() - t0;
    View small = open_view(owner, bench_document(100, 2));
    int P = big.vs->lines_per_page;
    std::printf("window %dx%d, %d lines per page\n", WIDTH, HEIGHT, P);
    std::printf("large document: %u paragraphs, %u lines (set text, first paint and line count: %.1f ms)\n",
                unsigned(para_count(&big.vs->paragraphs)), unsigned(big.lines), open_big * 1e3);
    std::printf("small document: %u paragraphs, %u lines\n", unsigned(para_count(&small.vs->paragraphs)),
                unsigned(small.lines));

    const int rounds = 300;
    std::vector<double> paint_big, paint_small, first, last, first_small;
    uint32_t last_from = big.lines - uint32_t(3 * P);  // page downs that end within the last pages
    for (int r = 0; r < rounds; ++r) {
        paint_big.push_back(full_paint(&big));
        paint_small.push_back(full_paint(&small));
        first.push_back(page_scroll(&big, 1));
        last.push_back(page_scroll(&big, last_from + uint32_t(r % P)));
        first_small.push_back(page_scroll(&small, 1));
    }
    double pb = bench_median(paint_big), ps = bench_median(paint_small);
    double f = bench_median(first), l = bench_median(last), fs = bench_median(first_small);
    std::printf("full paint, large document         %8.1f us\n", pb * 1e6);
    std::printf("full paint, small document         %8.1f us\n", ps * 1e6);
    std::printf("page scroll, first page (large)    %8.1f us\n", f * 1e6);
    std::printf("page scroll, last pages (large)    %8.1f us\n", l * 1e6);
    std::printf("page scroll, first page (small)    %8.1f us\n", fs * 1e6);
    std::printf("ratio last / first page            %8.2f   (target <= 1.2)\n", l / f);
    std::printf("ratio large / small document       %8.2f\n", f / fs);
    DestroyWindow(owner);
    return 0;
}

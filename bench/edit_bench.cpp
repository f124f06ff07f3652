// edit_bench: typing into the edit control, through its window and
// messages, with the test font (so the numbers measure the control, not
// glyph rendering).
//
// One keystroke: WM_CHAR of one character in the middle of a paragraph,
// the repaint of what it changed and the messages it posted (the scroll
// bar's thumb), all dispatched. Measured at the start, the middle and the
// end of the largest document a view holds within the largest text limit
// (2,048 paragraphs of about 26 bytes, some 57,000 bytes in all) and in the
// middle of a small one (100 such paragraphs). Targets: the
// cost of a keystroke independent of the document's size (ratio large /
// small at most 1.2) and of where in it the caret stands. Between two
// keystrokes a Backspace, not timed, takes the character back, so the
// documents stay as they are.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/edit_text.h"
#include "editctl/para_store.h"
#include "editctl/view.h"

namespace {

constexpr int WIDTH = 640, HEIGHT = 480;

HWND open_view(HWND owner, const std::string& text) {
    static const uint8_t style[] = {'|', '0', '|'};
    EditCreateParams p{'|', 3, style, 0, "bench styled", 0xFFFF};
    HWND h = CreateWindow(EDIT_CLASS_NAME, "", WS_CHILD | WS_VISIBLE, 0, 0, WIDTH, HEIGHT, owner, 1, 0, &p);
    if (!h || SendMessage(h, VM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str())) == 1) {
        std::fprintf(stderr, "the view could not be made\n");
        std::exit(1);
    }
    SetFocus(h);
    bench_pump();
    UpdateWindow(h);
    return h;
}

// About 26 bytes of one paragraph: a few words, now and then in another
// style, so that 2,048 of them stay within the 65,535 bytes of text a view
// may hold.
std::string short_paragraph(std::mt19937& rng) {
    auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
    std::string p = std::string{'|', char('0' + pick(4)), '|'};
    while (p.size() < 22) {
        for (int k = 2 + pick(6); k > 0; --k) p += char('a' + pick(26));
        p += ' ';
        if (pick(5) == 0) p += std::string{'|', char('0' + pick(4)), '|'};
    }
    if (p.back() == '|') p += "end";  // every code has a character after it
    return p;
}

std::string short_document(int paragraphs, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string doc;
    for (int k = 0; k < paragraphs; ++k) doc += (k ? "\r\n" : "") + short_paragraph(rng);
    return doc;
}

// The caret in the middle of paragraph p, shown.
void place(HWND h, uint16_t p) {
    ViewState* vs = view_of(h);
    uint16_t c = uint16_t(para_characters(&vs->paragraphs, p) / 2);
    uint16_t at = para_to_document_position(&vs->paragraphs, c, p);
    SendMessage(h, VM_SETSELECTION, 0, MAKELPARAM(at, at));
    bench_pump();
    UpdateWindow(h);
}

// One keystroke at the caret, timed; then the character taken back.
double keystroke(HWND h) {
    LRESULT before = SendMessage(h, WM_GETTEXTLENGTH, 0, 0);
    double t0 = bench_now();
    SendMessage(h, WM_CHAR, 'x', 1);
    bench_pump();
    double t = bench_now() - t0;
    if (SendMessage(h, WM_GETTEXTLENGTH, 0, 0) == before) {
        std::fprintf(stderr, "the keystroke was refused\n");
        std::exit(1);
    }
    SendMessage(h, WM_CHAR, VK_BACK, 1);
    bench_pump();
    return t;
}

}  // namespace

int main() {
    if (!edit_library_init()) return 1;
    HWND owner = bench_parent_window(WIDTH, HEIGHT);
    HWND big = open_view(owner, short_document(EDIT_PARAGRAPHS_MAX, 1));
    HWND small = open_view(owner, short_document(100, 2));
    uint16_t n = para_count(&view_of(big)->paragraphs);
    std::printf("window %dx%d; large document %u paragraphs (%ld bytes), small %u (%ld bytes)\n", WIDTH, HEIGHT,
                unsigned(n), long(SendMessage(big, WM_GETTEXTLENGTH, 0, 0)),
                unsigned(para_count(&view_of(small)->paragraphs)), long(SendMessage(small, WM_GETTEXTLENGTH, 0, 0)));

    const int rounds = 2000;
    struct Place {
        const char* name;
        HWND h;
        uint16_t p;
        std::vector<double> t;
    };
    std::vector<Place> places = {
        {"large document, first paragraph", big, 1, {}},
        {"large document, middle", big, uint16_t(n / 2), {}},
        {"large document, last paragraph", big, n, {}},
        {"small document, middle", small, 50, {}},
    };
    for (Place& pl : places) place(pl.h, pl.p);
    for (int r = 0; r < rounds; ++r)
        for (Place& pl : places) {
            place(pl.h, pl.p);
            pl.t.push_back(keystroke(pl.h));
        }
    for (Place& pl : places) std::printf("keystroke, %-34s %8.1f us\n", pl.name, bench_median(pl.t) * 1e6);
    double mid = bench_median(places[1].t), small_mid = bench_median(places[3].t);
    double lo = std::min({bench_median(places[0].t), mid, bench_median(places[2].t)});
    double hi = std::max({bench_median(places[0].t), mid, bench_median(places[2].t)});
    std::printf("ratio large / small (middle)       %8.2f   (target <= 1.2)\n", mid / small_mid);
    std::printf("ratio slowest / fastest place      %8.2f\n", hi / lo);
    DestroyWindow(owner);
    return 0;
}

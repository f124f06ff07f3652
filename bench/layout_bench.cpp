// layout_bench: the edit control's line layout with the test font.
//
//  1. Full layout of 10,000 paragraphs (about 2 MB of styled text) against a
//     floor that measures every word once with GetTextExtent, sending the
//     font request at each style code as any breaker over this interface
//     must. Target: within 2x of the floor.
//  2. An edit in the middle of the document (a word inserted into the middle
//     paragraph, that paragraph laid out again from its mark, the word
//     deleted and laid out again) in a 10,000- and a 100-paragraph document.
//     Target: ratio at most 1.2.
//  3. The same edit through the paragraph store (para_insert_text /
//     para_delete_range) in a 1,000- and a 100-paragraph view: a view holds
//     at most EDIT_PARAGRAPHS_MAX (2,048) paragraphs, the capacity of its
//     16-bit paragraph list; 1 and 2 therefore keep their paragraphs in an
//     array of their own.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/edit_text.h"
#include "editctl/clist.h"
#include "editctl/layout.h"
#include "editctl/para_store.h"
#include "editctl/style_text.h"

namespace {

constexpr uint8_t M = '|';
constexpr int16_t L = 3;
constexpr int16_t WIDTH = 600;
constexpr int16_t TAB = 64;


// A paragraph of about 200 bytes with its terminator.
std::string make_paragraph(std::mt19937& rng) { return bench_paragraph_words(rng) + '\r'; }

struct Document {
    std::vector<ParagraphEntry> paras;
    size_t bytes = 0;
};

void build(Document* doc, int count, uint32_t seed) {
    std::mt19937 rng(seed);
    doc->paras.resize(size_t(count));
    for (ParagraphEntry& e : doc->paras) {
        std::string text = make_paragraph(rng);
        e = ParagraphEntry{};
        clist_init(&e.lines, sizeof(LineEntry), 1);
        clist_lock(&e.lines);
        DM_Init(&e.text, L);
        DM_Lock(&e.text);
        if (DM_Insert(&e.text, 1, M, L, nullptr, reinterpret_cast<const uint8_t*>(text.data()),
                      uint16_t(text.size()), 0) != 0) {
            std::fprintf(stderr, "building the document failed\n");
            std::exit(1);
        }
        e.relayout_from = 1;
        doc->bytes += text.size();
    }
}

void destroy(Document* doc) {
    for (ParagraphEntry& e : doc->paras) {
        DM_Free(&e.text);
        clist_free(&e.lines);
    }
    doc->paras.clear();
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The best of `rounds` runs of f, in seconds.
template <typename F> double best_of(int rounds, F f) {
    double best = 1e30;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        best = std::min(best, seconds_since(t0));
    }
    return best;
}

uint64_t lines_total;

void lay_out_all(Document* doc, HWND view, HDC hdc) {
    lines_total = 0;
    for (ParagraphEntry& e : doc->paras) {
        e.relayout_from = 1;
        layout_truncate(&e.lines, 1);
        if (layout_relayout_paragraph(view, &e, hdc, M, L, WIDTH, TAB) != 0) std::exit(1);
        lines_total += e.line_count;
    }
}

// The floor: every word measured once, the font request sent at each code.
uint64_t floor_sum;

void measure_words(Document* doc, HWND parent, HDC hdc, bool with_requests) {
    floor_sum = 0;
    for (ParagraphEntry& e : doc->paras) {
        const uint8_t* b = e.text.data;
        uint32_t n = e.text.bytes_used;
        uint32_t x = 0;
        while (x < n) {
            if (b[x] == M) {
                if (with_requests) SendMessage(parent, VN_SELECTSCREENFONT, WPARAM(hdc), reinterpret_cast<LPARAM>(b + x));
                x += uint32_t(L);
                continue;
            }
            uint32_t end = x;
            while (end < n && b[end] != ' ' && b[end] != '\t' && b[end] != M && b[end] != '\r') ++end;
            while (end < n && (b[end] == ' ' || b[end] == '\t')) ++end;
            if (end == x) end = x + 1;
            floor_sum += LOWORD(GetTextExtent(hdc, reinterpret_cast<const char*>(b + x), int(end - x)));
            x = end;
        }
    }
}

// One edit in the middle paragraph: insert a word, lay out, delete it, lay out.
void edit_middle(Document* doc, HWND view, HDC hdc, int repeats) {
    ParagraphEntry& e = doc->paras[doc->paras.size() / 2];
    const uint8_t word[] = "inserted ";
    for (int r = 0; r < repeats; ++r) {
        if (DM_Insert(&e.text, 60, M, L, nullptr, word, 9, 0) != 0) std::exit(1);
        para_mark_relayout(&e, 60);
        if (layout_relayout_paragraph(view, &e, hdc, M, L, WIDTH, TAB) != 0) std::exit(1);
        if (DM_Delete(&e.text, M, L, 60, 68) != 0) std::exit(1);
        para_mark_relayout(&e, 60);
        if (layout_relayout_paragraph(view, &e, hdc, M, L, WIDTH, TAB) != 0) std::exit(1);
    }
}

// The same edit through a view's paragraph store.
struct Store {
    StyleFormat format{M, L};
    int16_t tab = TAB;
    ParagraphManager pm{};
};

void build_store(Store* s, int count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string text;
    for (int k = 0; k < count; ++k) {
        std::string p = make_paragraph(rng);
        text += p.substr(0, p.size() - 1) + "\r\n";
    }
    if (para_init(&s->pm, &s->format, reinterpret_cast<const uint8_t*>("|0|"), &s->tab) != 0 ||
        para_lock_all(&s->pm) != 0) {
        std::fprintf(stderr, "store failed\n");
        std::exit(1);
    }
    uint16_t p = 1, i = 1;
    if (para_insert_text(&s->pm, &p, &i, nullptr, reinterpret_cast<const uint8_t*>(text.c_str()), 0, 0, nullptr) != 0) {
        std::fprintf(stderr, "store text failed\n");
        std::exit(1);
    }
}

void edit_store(Store* s, HWND view, HDC hdc, int repeats) {
    uint16_t mid = uint16_t(para_count(&s->pm) / 2);
    for (int r = 0; r < repeats; ++r) {
        uint16_t p = mid, i = 60;
        if (para_insert_text(&s->pm, &p, &i, nullptr, reinterpret_cast<const uint8_t*>("inserted "), 0, 0, nullptr) != 0)
            std::exit(1);
        if (layout_relayout_paragraph(view, para_entry(&s->pm, mid), hdc, M, L, WIDTH, TAB) != 0) std::exit(1);
        if (para_delete_range(&s->pm, mid, 60, mid, 68, nullptr) != 0) std::exit(1);
        if (layout_relayout_paragraph(view, para_entry(&s->pm, mid), hdc, M, L, WIDTH, TAB) != 0) std::exit(1);
    }
}

}  // namespace

int main() {
    const char* faces[4] = {"Test Roman", "Test Bold", "Test Narrow", "Test Wide"};
    const int widths[4] = {7, 8, 5, 9};
    for (int k = 0; k < 4; ++k)
        bench_fonts[k] = CreateFont(16, widths[k], 0, 0, k == 1 ? FW_BOLD : FW_NORMAL, 0, 0, 0, ANSI_CHARSET, 0, 0, 0,
                                    0, faces[k]);
    WNDCLASS wc{};
    wc.lpfnWndProc = bench_parent_proc;
    wc.lpszClassName = "BenchParent";
    RegisterClass(&wc);
    wc.lpfnWndProc = DefWindowProc;
    wc.lpszClassName = "BenchView";
    RegisterClass(&wc);
    HWND parent = CreateWindow("BenchParent", "", WS_OVERLAPPED, 0, 0, 800, 600, 0, 0, 0, nullptr);
    HWND view = CreateWindow("BenchView", "", WS_CHILD, 0, 0, 640, 480, parent, 1, 0, nullptr);
    HDC hdc = gdi_create_raster_dc(640, 480);

    Document big, small;
    build(&big, 10000, 1);
    build(&small, 100, 2);

    double layout = best_of(5, [&] { lay_out_all(&big, view, hdc); });
    uint64_t lines = lines_total;
    double floor_with_requests = best_of(5, [&] { measure_words(&big, parent, hdc, true); });
    double floor_bare = best_of(5, [&] { measure_words(&big, parent, hdc, false); });
    std::printf("document: %zu paragraphs, %zu bytes, %llu lines at width %d\n", big.paras.size(), big.bytes,
                static_cast<unsigned long long>(lines), WIDTH);
    std::printf("full layout                      %8.2f ms\n", layout * 1e3);
    std::printf("floor: each word measured once   %8.2f ms (with the font requests at codes)\n", floor_with_requests * 1e3);
    std::printf("floor without font requests      %8.2f ms\n", floor_bare * 1e3);
    std::printf("ratio layout / floor             %8.2f   (target <= 2.0)\n", layout / floor_with_requests);
    std::printf("ratio layout / bare floor        %8.2f\n", layout / floor_bare);

    lay_out_all(&small, view, hdc);
    const int repeats = 2000;
    double edit_big = best_of(7, [&] { edit_middle(&big, view, hdc, repeats); }) / repeats;
    double edit_small = best_of(7, [&] { edit_middle(&small, view, hdc, repeats); }) / repeats;
    std::printf("edit + relayout, 10,000 paragraphs %7.2f us\n", edit_big * 1e6);
    std::printf("edit + relayout, 100 paragraphs    %7.2f us\n", edit_small * 1e6);
    std::printf("ratio 10,000 / 100                 %7.2f   (target <= 1.2)\n", edit_big / edit_small);
    destroy(&big);
    destroy(&small);

    Store store_big, store_small;
    uint16_t most = uint16_t(EDIT_PARAGRAPHS_MAX);
    build_store(&store_big, 1000, 3);
    build_store(&store_small, 100, 4);
    for (uint16_t p = 1; p <= para_count(&store_big.pm); ++p)
        layout_relayout_paragraph(view, para_entry(&store_big.pm, p), hdc, M, L, WIDTH, TAB);
    for (uint16_t p = 1; p <= para_count(&store_small.pm); ++p)
        layout_relayout_paragraph(view, para_entry(&store_small.pm, p), hdc, M, L, WIDTH, TAB);
    double store_edit_big = best_of(7, [&] { edit_store(&store_big, view, hdc, repeats); }) / repeats;
    double store_edit_small = best_of(7, [&] { edit_store(&store_small, view, hdc, repeats); }) / repeats;
    std::printf("paragraph store (a view holds at most %u paragraphs):\n", unsigned(most));
    std::printf("edit + relayout, 1,000 paragraphs  %7.2f us\n", store_edit_big * 1e6);
    std::printf("edit + relayout, 100 paragraphs    %7.2f us\n", store_edit_small * 1e6);
    std::printf("ratio 1,000 / 100                  %7.2f\n", store_edit_big / store_edit_small);
    para_unlock_all(&store_big.pm);
    para_free_all(&store_big.pm);
    para_unlock_all(&store_small.pm);
    para_free_all(&store_small.pm);
    DeleteDC(hdc);
    DestroyWindow(parent);
    return 0;
}

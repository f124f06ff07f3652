// edit_text.h: the styled text the edit control's benchmarks work on, the
// parent window that answers its font requests, and their timing helpers.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "editctl/lxdsedit.h"
#include "platform/gdi/gdi.h"

// Dispatches every message waiting, the posted ones and the paints.
inline void bench_pump() {
    MSG m;
    while (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) DispatchMessage(&m);
}

// Seconds on the steady clock.
inline double bench_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline double bench_median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The fonts of the styles |0| .. |3|, made by the benchmark.
inline HFONT bench_fonts[4];

// Window procedure of the control's parent: selects the font of the style
// code a font request names, on the screen or on a printer.
inline LRESULT bench_parent_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == VN_SELECTSCREENFONT || msg == VN_SELECTPRINTERFONT) {
        const uint8_t* code = reinterpret_cast<const uint8_t*>(lp);
        SelectObject(HDC(wp), bench_fonts[(code[1] - '0') & 3]);
        return 0;
    }
    return DefWindowProc(hwnd, msg, wp, lp);
}

// About 200 bytes of one paragraph, without its terminator: words of 2 to 9
// letters, a change among the styles |0| .. |3| every few words (marker '|',
// code length 3), now and then a tab.
inline std::string bench_paragraph_words(std::mt19937& rng) {
    auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
    std::string p;
    char style = 0;
    while (p.size() < 195) {
        if (style == 0 || pick(6) == 0) {
            char next = char('0' + pick(4));
            if (next != style) p += std::string{'|', next, '|'};
            style = next;
        }
        for (int k = 2 + pick(8); k > 0; --k) p += char('a' + pick(26));
        p += pick(12) == 0 ? '\t' : ' ';
    }
    return p;
}

// A document of `paragraphs` such paragraphs, CR LF between them.
inline std::string bench_document(int paragraphs, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string doc;
    for (int k = 0; k < paragraphs; ++k) {
        if (k) doc += "\r\n";
        doc += bench_paragraph_words(rng);
    }
    return doc;
}

// The test fonts of the styles (16 pixels high, 6, 8, 10 wide and 12 bold),
// every font a test font, and a visible top-level parent window of the size
// given that answers the font requests. Returns the window.
inline HWND bench_parent_window(int width, int height) {
    gdi_set_test_fonts_only(TRUE);
    for (int k = 0; k < 4; ++k)
        bench_fonts[k] = CreateFont(16, 6 + 2 * k, 0, 0, k == 3 ? FW_BOLD : FW_NORMAL, 0, 0, 0, ANSI_CHARSET, 0, 0,
                                    0, 0, "Test");
    WNDCLASS wc{};
    wc.lpfnWndProc = bench_parent_proc;
    wc.lpszClassName = "BenchParent";
    RegisterClass(&wc);
    return CreateWindow("BenchParent", "", WS_OVERLAPPED | WS_VISIBLE, 0, 0, width, height, 0, 0, 0, nullptr);
}

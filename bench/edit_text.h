// edit_text.h: the styled text the edit control's benchmarks work on, and
// the parent window that answers its font requests.
#pragma once
#include <cstdint>
#include <random>
#include <string>

#include "editctl/lxdsedit.h"
#include "platform/gdi/gdi.h"

// The fonts of the styles |0| .. |3|, made by the benchmark.
inline HFONT bench_fonts[4];

// Window procedure of the control's parent: selects the font of the style
// code a font request names.
inline LRESULT bench_parent_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == VN_SELECTSCREENFONT) {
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

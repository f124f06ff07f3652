// view_fixture.h: windows of the class "LXDSEDIT" under a parent that answers
// the font requests with test fonts, for the view, viewport, display and
// printing tests.
//
// Style codes: marker '|', length 3, "|0|" the default. The parent selects,
// on the screen and on a printer alike, for style 0 face "Test" 16 pixels
// high, 8 wide; style 1 the same 10 wide; style 2 the same 6 wide and bold
// (7 wide); any other style 12 wide. Line height 18 (16 + 16 / 8), top
// margin 4, tab width 64, left margin 20.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "editctl/caret.h"
#include "editctl/clist.h"
#include "editctl/layout.h"
#include "editctl/paint.h"
#include "editctl/para_store.h"
#include "editctl/style_text.h"
#include "editctl/view.h"
#include "editctl/viewport.h"

namespace view_test {

constexpr uint8_t M = '|';
constexpr int16_t L = 3;
constexpr int LINE = 18, TOP = 4, LEFT = 20;

inline const uint8_t* u(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

struct Parent {
    HFONT fonts[4] = {};
    std::vector<int16_t> notes;  // notification codes, in order
    std::string styles;          // attribute byte of every font request
    std::string printer_styles;  // ... of every printer font request
    // Runs inside every font request when set (re-entry tests).
    void (*on_request)(HWND view) = nullptr;
    // Runs inside every printer font request when set.
    void (*on_printer_request)(HWND view) = nullptr;
    HWND last_view = 0;
    std::vector<DWORD> note_ticks;  // the tick count at each notification
    // VN_WORDRANGE: the ranges offered, and what the parent makes of them.
    std::vector<std::pair<uint16_t, uint16_t>> words;
    void (*on_word)(uint16_t* range) = nullptr;
    // VN_MERGESTYLE: 0 lets the control copy the requested code.
    LRESULT (*on_merge)(uint8_t* existing, const uint8_t* requested) = nullptr;
    // VN_COMPARESTYLE: the codes offered, and the answer (default 0).
    std::vector<std::string> compared;
    LRESULT compare_answer = 0;
};
inline Parent* parent_state = nullptr;

// The calls back of the re-entry tests' parents: a seeded choice, and a
// budget of calls a step may make.
struct CallBacks {
    std::mt19937* rng = nullptr;
    int budget = 0;
    int pick(int n) { return int((*rng)() % uint32_t(n)); }
    // True (and one call less left) for one call in one_in to v, while any are left.
    bool allow(HWND v, int one_in) {
        if (budget <= 0 || !IsWindow(v) || pick(one_in) != 0) return false;
        --budget;
        return true;
    }
};
inline CallBacks call_backs;

inline LRESULT parent_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    Parent* ps = parent_state;
    if (ps && (msg == VN_SELECTSCREENFONT || msg == VN_SELECTPRINTERFONT)) {
        const uint8_t* code = reinterpret_cast<const uint8_t*>(lp);
        bool screen = msg == VN_SELECTSCREENFONT;
        (screen ? ps->styles : ps->printer_styles) += char(code[1]);
        int k = code[1] >= '0' && code[1] <= '2' ? code[1] - '0' : 3;
        SelectObject(HDC(wp), ps->fonts[k]);
        void (*hook)(HWND) = screen ? ps->on_request : ps->on_printer_request;
        if (hook && ps->last_view) hook(ps->last_view);
        return 0;
    }
    if (ps && msg == WM_COMMAND) {
        ps->notes.push_back(int16_t(HIWORD(lp)));
        ps->note_ticks.push_back(GetTickCount());
        return 0;
    }
    if (ps && msg == VN_WORDRANGE) {
        uint16_t* range = reinterpret_cast<uint16_t*>(lp);
        ps->words.push_back({range[0], range[1]});
        if (ps->on_word) ps->on_word(range);
        return 0;
    }
    if (ps && msg == VN_MERGESTYLE) {
        uint8_t** pair = reinterpret_cast<uint8_t**>(lp);
        return ps->on_merge ? ps->on_merge(pair[0], pair[1]) : 0;
    }
    if (ps && msg == VN_COMPARESTYLE) {
        const uint8_t* const* pair = reinterpret_cast<const uint8_t* const*>(lp);
        ps->compared.push_back(std::string(reinterpret_cast<const char*>(pair[1]), size_t(L)));
        return ps->compare_answer;
    }
    return DefWindowProc(hwnd, msg, wp, lp);
}

inline EditCreateParams styled_params(uint16_t limit = 65535) {
    return EditCreateParams{M, L, u("|0|"), 0, "LX styled", limit};
}

// The pixels of a window's raster, rows top first.
struct Pixels {
    int width = 0, height = 0;
    std::vector<uint32_t> data;
    bool operator==(const Pixels& o) const { return width == o.width && height == o.height && data == o.data; }
};

class ViewFixture : public ::testing::Test {
protected:
    void SetUp() override {
        fault_reset();
        gdi_reset();
        user_reset();
        ASSERT_EQ(1, edit_library_init());
        parent_state = &parent;
        parent.fonts[0] = CreateFont(16, 8, 0, 0, FW_NORMAL, 0, 0, 0, ANSI_CHARSET, 0, 0, 0, 0, "Test");
        parent.fonts[1] = CreateFont(16, 10, 0, 0, FW_NORMAL, 0, 0, 0, ANSI_CHARSET, 0, 0, 0, 0, "Test");
        parent.fonts[2] = CreateFont(16, 6, 0, 0, FW_BOLD, 0, 0, 0, ANSI_CHARSET, 0, 0, 0, 0, "Test");
        parent.fonts[3] = CreateFont(16, 12, 0, 0, FW_NORMAL, 0, 0, 0, ANSI_CHARSET, 0, 0, 0, 0, "Test");
        WNDCLASS wc{};
        wc.lpfnWndProc = parent_proc;
        wc.lpszClassName = "ViewParent";
        wc.hbrBackground = HBRUSH(COLOR_WINDOW + 1);
        ASSERT_NE(0, RegisterClass(&wc));
        owner = CreateWindow("ViewParent", "", WS_OVERLAPPED | WS_VISIBLE, 0, 0, 600, 400, 0, 0, 0, nullptr);
        ASSERT_NE(0, owner);
        blocks_before = kernel_live_blocks();
        dcs_before = gdi_live_dcs();
    }
    void TearDown() override {
        if (view && IsWindow(view)) DestroyWindow(view);
        view = 0;
        user_clipboard_reset();  // the clipboard owns what was copied
        EXPECT_EQ(blocks_before, kernel_live_blocks());
        EXPECT_EQ(dcs_before, gdi_live_dcs());  // every device context the control took was given back
        DestroyWindow(owner);
        user_record_stop();
        gdi_reset();
        user_reset();
        parent_state = nullptr;
        fault_reset();
    }

    HWND make(const EditCreateParams* params, int width = 300, int height = 200, int id = 7) {
        HWND h = CreateWindow(EDIT_CLASS_NAME, "", WS_CHILD | WS_VISIBLE, 0, 0, width, height, owner, HMENU(id), 0,
                              const_cast<EditCreateParams*>(params));
        parent.last_view = h;
        return h;
    }
    void open(int width = 300, int height = 200) {
        EditCreateParams p = styled_params();
        view = make(&p, width, height);
        ASSERT_NE(0, view);
        vs = view_of(view);
        ASSERT_NE(nullptr, vs);
    }
    LRESULT set_text(const std::string& text) {
        return SendMessage(view, VM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
    }
    std::string text() {
        std::vector<char> buf(size_t(SendMessage(view, WM_GETTEXTLENGTH, 0, 0)) + 1);
        EXPECT_EQ(0, SendMessage(view, VM_GETTEXT, WPARAM(buf.size()), reinterpret_cast<LPARAM>(buf.data())));
        return buf.data();
    }
    // Dispatches what is queued, then paints what is invalid.
    void pump() {
        MSG m;
        for (int guard = 0; guard < 1000 && PeekMessage(&m, 0, 0, 0, PM_REMOVE); ++guard) DispatchMessage(&m);
        UpdateWindow(view);
    }
    // Input through the platform's test interface: a key pressed with the
    // modifiers held, typed characters, clicks at client points of the view
    // (which stands at the screen's origin), each dispatched at once.
    void key(int vk, bool shift = false, bool ctrl = false) {
        user_set_key_state(VK_SHIFT, shift);
        user_set_key_state(VK_CONTROL, ctrl);
        PostMessage(view, WM_KEYDOWN, WPARAM(vk), 1);
        pump();
        user_set_key_state(VK_SHIFT, FALSE);
        user_set_key_state(VK_CONTROL, FALSE);
    }
    void type(const std::string& chars, uint16_t repeat = 1) {
        for (char ch : chars) PostMessage(view, WM_CHAR, WPARAM(uint8_t(ch)), MAKELPARAM(repeat, 0));
        pump();
    }
    void click(int x, int y, WPARAM keys = 0, bool twice = false) {
        user_mouse_event(twice ? WM_LBUTTONDBLCLK : WM_LBUTTONDOWN, x, y, WPARAM(MK_LBUTTON | keys));
        user_mouse_event(WM_LBUTTONUP, x, y, keys);
        pump();
    }
    // The caret as (paragraph, character, after); the selection, "" when none.
    std::string caret() {
        const CaretRecord& c = vs->caret;
        return std::to_string(c.paragraph) + "," + std::to_string(c.character) + (c.after ? "+" : "");
    }
    std::string selection() {
        const SelectionRecord& s = vs->selection;
        if (!s.active) return "";
        return std::to_string(s.start_paragraph) + "," + std::to_string(s.start_character) + "-" +
               std::to_string(s.end_paragraph) + "," + std::to_string(s.end_character);
    }
    Pixels pixels() {
        Pixels out;
        HDC hdc = GetDC(view);
        gdi_image img{};
        if (gdi_dc_raster(hdc, &img)) {
            out.width = img.width;
            out.height = img.height;
            out.data.assign(img.pixels, img.pixels + size_t(img.width) * size_t(img.height));
        }
        ReleaseDC(view, hdc);
        return out;
    }
    // What a full repaint draws (the window is left painted that way).
    Pixels full_repaint() {
        InvalidateRect(view, nullptr, TRUE);
        UpdateWindow(view);
        return pixels();
    }

    // Visible line k as (paragraph, first character, characters).
    struct Line {
        uint16_t p, first, characters;
        bool operator==(const Line& o) const { return p == o.p && first == o.first && characters == o.characters; }
    };
    std::vector<Line> visible() {
        std::vector<Line> out;
        for (int k = 1; k <= vs->visible_lines; ++k) {
            uint16_t p = 0, n = 0;
            if (viewport_nth_visible_line(vs, k, &p, &n) != 0) break;
            int16_t x, y;
            uint16_t first, chars;
            int last;
            layout_line_info(&para_entry(&vs->paragraphs, p)->lines, n, &x, &y, &first, &chars, &last);
            out.push_back(Line{p, first, chars});
        }
        return out;
    }
    // Every line of the document as a layout from scratch gives it, at the
    // view's width and with the parent's fonts.
    std::vector<Line> fresh_layout() {
        std::vector<Line> out;
        HDC hdc = GetDC(view);
        int saved = SaveDC(hdc);
        for (uint16_t p = 1; p <= para_count(&vs->paragraphs); ++p) {
            CList lines;
            EXPECT_EQ(0, clist_init(&lines, sizeof(LineEntry), 1));
            clist_lock(&lines);
            uint8_t* data = nullptr;
            uint16_t bytes = DM_GetBytes(&para_entry(&vs->paragraphs, p)->text, &data);
            EXPECT_EQ(0, layout_break_lines(view, &lines, hdc, data, bytes, 0, 0, M, vs->style_format.code_length,
                                            vs->text_width, vs->tab_width, 1));
            uint16_t first = 1;
            for (uint16_t n = 1; n <= layout_line_count(&lines); ++n) {
                uint16_t chars = layout_line_chars(&lines, n);
                out.push_back(Line{p, first, chars});
                first = uint16_t(first + chars);
            }
            clist_free(&lines);
        }
        RestoreDC(hdc, saved);
        ReleaseDC(view, hdc);
        return out;
    }

    // The slice is a layout from top: the visible lines are the lines of a
    // fresh layout from top's line on, and the thumb follows top's line
    // number. Returns top's 0-based line number, or -1.
    int check_slice(const char* where) {
        SCOPED_TRACE(where);
        std::vector<Line> all = fresh_layout();
        const ParagraphManager& pm = vs->paragraphs;
        int t = -1;
        for (size_t k = 0; k < all.size(); ++k)
            if (all[k].p == pm.top_paragraph && all[k].first == pm.top_character) t = int(k);
        EXPECT_GE(t, 0) << "top (" << pm.top_paragraph << ", " << pm.top_character << ") is not a line start";
        if (t < 0) return -1;
        int T = int(all.size());
        int V = std::min<int>(vs->lines_per_page, T - t);
        std::vector<Line> want(all.begin() + t, all.begin() + t + V);
        EXPECT_EQ(want, visible());
        const Line& last = all[size_t(t + V - 1)];
        EXPECT_EQ(last.p, pm.bottom_paragraph);
        EXPECT_EQ(last.first + last.characters - 1, pm.bottom_character);
        int thumb = T <= 1 ? 0 : int(viewport_mul_div(t, 100, T - 1));
        EXPECT_EQ(thumb, vs->scroll_position);
        EXPECT_EQ(thumb, GetScrollPos(view, SB_VERT));
        uint32_t total = 0, top = 0;
        EXPECT_EQ(0, viewport_total_lines(vs, view, &total));
        EXPECT_EQ(0, viewport_top_line(vs, view, &top));
        EXPECT_EQ(uint32_t(T), total);
        EXPECT_EQ(uint32_t(t + 1), top);
        return t;
    }

    // A second top-level parent window (600 x 400) with its own window
    // procedure, its class registered under `name`; 0 on failure.
    static HWND other_parent(WINPROC proc, const char* name) {
        WNDCLASS wc{};
        wc.lpfnWndProc = proc;
        wc.lpszClassName = name;
        wc.hbrBackground = HBRUSH(COLOR_WINDOW + 1);
        if (!RegisterClass(&wc)) return 0;
        return CreateWindow(name, "", WS_OVERLAPPED | WS_VISIBLE, 0, 0, 600, 400, 0, 0, 0, nullptr);
    }

    // A styled view of 300 x height under another parent window, as `view`.
    HWND open_under(HWND other, int height) {
        EditCreateParams p = styled_params();
        view = CreateWindow(EDIT_CLASS_NAME, "", WS_CHILD | WS_VISIBLE, 0, 0, 300, height, other, HMENU(5), 0, &p);
        parent.last_view = view;
        return view;
    }

    // After a run in which the parent called back into the view: when the
    // view is still there, its text is well formed, its slice a layout from
    // top and its window what a full repaint draws; then it is destroyed.
    // Returns 1 when it was still there, else 0; view is 0 afterwards.
    int check_settled_and_close() {
        int alive = view && IsWindow(view) ? 1 : 0;
        if (alive) {
            vs = view_of(view);
            EXPECT_NE(nullptr, vs);
            if (vs == nullptr) return 0;
            EXPECT_EQ(0, para_store_verify(&vs->paragraphs));
            InvalidateRect(view, nullptr, TRUE);  // a paint refused for lack of memory
            pump();
            check_slice("settled");
            Pixels now = pixels();
            EXPECT_TRUE(now == full_repaint());
            DestroyWindow(view);
        }
        view = 0;
        return alive;
    }

    Parent parent;
    HWND owner = 0, view = 0;
    ViewState* vs = nullptr;
    uint32_t blocks_before = 0;
    int dcs_before = 0;
};

// Events of `kind` in the recording.
inline int count_events(uint16_t kind) {
    int n = 0;
    for (uint32_t k = 0; k < user_record_count(); ++k) n += user_record_get(k)->kind == kind;
    return n;
}

// Random documents: paragraphs of words in the three styles, tabs, empty
// paragraphs, long paragraphs that wrap.
inline std::string random_document(std::mt19937& rng, int paragraphs, int longest_words) {
    auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
    std::string doc;
    for (int p = 0; p < paragraphs; ++p) {
        if (p > 0) doc += "\r\n";
        int words = pick(longest_words + 1);
        for (int w = 0; w < words; ++w) {
            if (pick(5) == 0) doc += std::string{'|', char('0' + pick(3)), '|'};
            for (int k = 1 + pick(9); k > 0; --k) doc += char('a' + pick(26));
            doc += pick(10) == 0 ? '\t' : ' ';
        }
    }
    return doc;
}

}  // namespace view_test

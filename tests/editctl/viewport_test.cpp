// The slice of visible lines: scrolling, resizing and new text against a
// layout from scratch, the edge cases of scrolling, and showing a position.
#include <algorithm>
#include <random>

#include "tests/editctl/view_fixture.h"

namespace view_test {
namespace {

using ViewportTest = ViewFixture;

// The model of scrolling: top's line number after each request.
int predicted_top(WPARAM code, int thumb, int t, int T, int P, int position) {
    if (T <= 1) return t;
    switch (code) {
    case SB_LINEUP: return t > 0 ? t - 1 : t;
    case SB_LINEDOWN: return t < T - 1 ? t + 1 : t;
    case SB_PAGEUP: return t == 0 ? t : std::max(0, t - std::max(1, P - 1));
    case SB_PAGEDOWN: return t == T - 1 ? t : std::min(t + std::max(1, P - 1), T - 1);
    case SB_THUMBPOSITION: return thumb == position ? t : int(viewport_mul_div(thumb, T - 1, 100));
    case SB_TOP: return position == 0 ? t : 0;
    case SB_BOTTOM: return position == 100 ? t : T - 1;
    default: return t;
    }
}

TEST_F(ViewportTest, ScrollingResizingAndNewTextKeepTheSliceALayoutFromTop) {
    std::mt19937 rng(77);
    auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
    struct Doc {
        const char* label;
        int paragraphs, words, steps;
    };
    const Doc docs[] = {{"one line", 1, 3, 60}, {"a few paragraphs", 6, 20, 150},
                        {"a hundred", 100, 25, 200}, {"two thousand", 2000, 8, 120}};
    for (const Doc& d : docs) {
        SCOPED_TRACE(d.label);
        if (view) DestroyWindow(view);
        open();
        ASSERT_NE(1, set_text(random_document(rng, d.paragraphs, d.words)));
        pump();
        int t = check_slice("start");
        ASSERT_EQ(0, t);
        for (int step = 0; step < d.steps; ++step) {
            SCOPED_TRACE(step);
            int T = int(fresh_layout().size());
            int P = vs->lines_per_page;
            int op = pick(20);
            int want = -1;
            if (op < 14) {
                WPARAM code = WPARAM(pick(9));
                int thumb = pick(4) == 0 ? (pick(2) ? 0 : 100) : pick(101);
                want = predicted_top(code, thumb, t, T, P, vs->scroll_position);
                user_record_start(1u << UEV_SCROLLWINDOW | 1u << UEV_INVALIDATE);
                SendMessage(view, WM_VSCROLL, code, MAKELPARAM(uint16_t(thumb), 0));
                // The window contents move by the lines top moved, or all is repainted.
                int moved = 0;
                for (uint32_t k = 0; k < user_record_count(); ++k)
                    if (user_record_get(k)->kind == UEV_SCROLLWINDOW) moved = user_record_get(k)->v[1] / LINE;
                if (moved != 0) {
                    EXPECT_EQ(t - want, moved);
                }
                user_record_stop();
            } else if (op < 18) {
                const ParagraphManager& pm = vs->paragraphs;
                uint16_t tp = pm.top_paragraph, tc = pm.top_character;
                MoveWindow(view, 0, 0, 60 + pick(440), 20 + pick(380), TRUE);
                pump();
                std::vector<Line> all = fresh_layout();
                for (size_t k = 0; k < all.size(); ++k)
                    if (all[k].p == tp && tc >= all[k].first && tc < all[k].first + all[k].characters) want = int(k);
            } else {
                ASSERT_NE(1, set_text(random_document(rng, 1 + pick(d.paragraphs), d.words)));
                want = 0;
            }
            pump();
            t = check_slice("after the step");
            EXPECT_EQ(want, t);
            if (pick(4) == 0) {
                Pixels after = pixels();
                EXPECT_TRUE(after == full_repaint());
            }
            if (HasFailure()) return;
        }
    }
}

TEST_F(ViewportTest, ScrollEdgeCases) {
    open();  // ten lines per page
    // A document of one line ignores every request and keeps the thumb at 0.
    ASSERT_EQ(0, set_text("only"));
    pump();
    for (WPARAM code : {SB_LINEDOWN, SB_PAGEDOWN, SB_BOTTOM, SB_THUMBPOSITION}) {
        SendMessage(view, WM_VSCROLL, code, MAKELPARAM(100, 0));
        EXPECT_EQ(1, vs->paragraphs.top_paragraph);
        EXPECT_EQ(0, GetScrollPos(view, SB_VERT));
    }
    std::string doc;
    for (int k = 1; k <= 25; ++k) doc += "p" + std::to_string(k) + "\r\n";
    ASSERT_EQ(0, set_text(doc + "p26"));
    pump();
    // Thumb 100 shows the last line at the top; thumb 0 the first.
    SendMessage(view, WM_VSCROLL, SB_THUMBPOSITION, MAKELPARAM(100, 0));
    EXPECT_EQ(26, vs->paragraphs.top_paragraph);
    EXPECT_EQ(1, vs->visible_lines);
    SendMessage(view, WM_VSCROLL, SB_THUMBPOSITION, MAKELPARAM(0, 0));
    EXPECT_EQ(1, vs->paragraphs.top_paragraph);
    // Page down with less than a page below makes the last line the top line.
    SendMessage(view, WM_VSCROLL, SB_THUMBPOSITION, MAKELPARAM(80, 0));  // line 21: six lines to the end
    ASSERT_EQ(21, vs->paragraphs.top_paragraph);
    user_record_start(1u << UEV_SCROLLWINDOW);
    SendMessage(view, WM_VSCROLL, SB_PAGEDOWN, 0);
    EXPECT_EQ(26, vs->paragraphs.top_paragraph);
    ASSERT_EQ(1, count_events(UEV_SCROLLWINDOW));
    EXPECT_EQ(-5 * LINE, user_record_get(0)->v[1]);
    user_record_stop();
    pump();
    // Page up from a top line within the first page repaints the window and shows line 1.
    SendMessage(view, WM_VSCROLL, SB_THUMBPOSITION, MAKELPARAM(20, 0));  // line 6
    ASSERT_EQ(6, vs->paragraphs.top_paragraph);
    pump();
    user_record_start(1u << UEV_SCROLLWINDOW | 1u << UEV_INVALIDATE);
    SendMessage(view, WM_VSCROLL, SB_PAGEUP, 0);
    EXPECT_EQ(1, vs->paragraphs.top_paragraph);
    EXPECT_EQ(0, count_events(UEV_SCROLLWINDOW));
    ASSERT_EQ(1, count_events(UEV_INVALIDATE));
    EXPECT_EQ(300, user_record_get(0)->v[2]);  // the whole window
    EXPECT_EQ(200, user_record_get(0)->v[3]);
    user_record_stop();
    pump();
    // Scrolling notifies the parent first; codes without a meaning do nothing.
    parent.notes.clear();
    SendMessage(view, WM_VSCROLL, SB_THUMBTRACK, MAKELPARAM(50, 0));
    SendMessage(view, WM_VSCROLL, SB_ENDSCROLL, 0);
    EXPECT_EQ((std::vector<int16_t>{VN_VSCROLL, VN_VSCROLL}), parent.notes);
    EXPECT_EQ(1, vs->paragraphs.top_paragraph);
    // With one line per page, page down and up move one line.
    MoveWindow(view, 0, 0, 300, 30, TRUE);
    pump();
    ASSERT_EQ(1, vs->lines_per_page);
    SendMessage(view, WM_VSCROLL, SB_PAGEDOWN, 0);
    EXPECT_EQ(2, vs->paragraphs.top_paragraph);
    SendMessage(view, WM_VSCROLL, SB_PAGEDOWN, 0);
    EXPECT_EQ(3, vs->paragraphs.top_paragraph);
    SendMessage(view, WM_VSCROLL, SB_PAGEUP, 0);
    EXPECT_EQ(2, vs->paragraphs.top_paragraph);
}

TEST_F(ViewportTest, ShowPositionPutsItsLineFirstOrLast) {
    open();
    std::string doc;
    for (int k = 1; k <= 40; ++k) doc += "p" + std::to_string(k) + "\r\n";
    ASSERT_EQ(0, set_text(doc));
    pump();
    ASSERT_EQ(0, viewport_show_position(vs, view, 30, 1));  // after bottom: the last visible line
    EXPECT_EQ(21, vs->paragraphs.top_paragraph);
    EXPECT_EQ(30, vs->paragraphs.bottom_paragraph);
    ASSERT_EQ(0, viewport_show_position(vs, view, 5, 2));   // before top: the first
    EXPECT_EQ(5, vs->paragraphs.top_paragraph);
    EXPECT_EQ(1, vs->paragraphs.top_character);
    EXPECT_EQ(3, viewport_visible_line_of(vs, 7, 1, nullptr, nullptr));
    EXPECT_EQ(0, viewport_visible_line_of(vs, 20, 1, nullptr, nullptr));
    EXPECT_EQ(-1, viewport_compare_visible(vs, 4, 3));
    EXPECT_EQ(1, viewport_compare_visible(vs, 15, 1));
    // The caret's position out of view is shown when it must be visible.
    vs->caret.paragraph = 35;
    vs->caret.character = 1;
    viewport_ensure_caret_visible(vs, view);
    EXPECT_EQ(35, vs->paragraphs.bottom_paragraph);
    pump();
    check_slice("caret shown");
}

}  // namespace
}  // namespace view_test

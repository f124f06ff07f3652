// The display: what painting draws (read from the recording device
// contexts), the repaint after an edit against a full repaint, a parent
// calling back from every request, and a golden picture. Scrolling is in
// viewport_test.cpp.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "tests/editctl/view_fixture.h"

namespace view_test {
namespace {

struct Drawn {
    HFONT font;
    int x, y;
    std::string text;
    bool operator==(const Drawn& o) const { return font == o.font && x == o.x && y == o.y && text == o.text; }
};
std::ostream& operator<<(std::ostream& os, const Drawn& d) {
    return os << "{font " << d.font << " at " << d.x << "," << d.y << " \"" << d.text << "\"}";
}

std::vector<Drawn> drawn_text() {
    std::vector<Drawn> out;
    for (uint32_t k = 0; k < user_record_count(); ++k) {
        const user_event* e = user_record_get(k);
        if (e->kind == UEV_TABBEDTEXTOUT) out.push_back(Drawn{e->object, e->v[0], e->v[1], e->text});
    }
    return out;
}

class PaintTest : public ViewFixture {
protected:
    // What the editing commands do around a change: snapshot, change, caret
    // behind the change, repaint.
    int insert(uint16_t p, uint16_t i, const char* text) {
        uint16_t n = paint_snapshot(vs, vs->visible_cache, vs->visible_cache_lines);
        EditExtent ext{};
        int rc = para_insert_text(&vs->paragraphs, &p, &i, nullptr, u(text), 0, 0, &ext);
        if (rc != 0) return rc;
        vs->caret.paragraph = p;
        vs->caret.character = i;
        vs->caret.after = 0;
        return paint_after_edit(vs, view, &ext, vs->visible_cache, n, 1);
    }
    int remove(uint16_t ps, uint16_t is, uint16_t pe, uint16_t ie) {
        uint16_t n = paint_snapshot(vs, vs->visible_cache, vs->visible_cache_lines);
        EditExtent ext{};
        int rc = para_delete_range(&vs->paragraphs, ps, is, pe, ie, &ext);
        if (rc != 0) return rc;
        vs->caret.paragraph = ps;
        vs->caret.character = is;
        vs->caret.after = 0;
        return paint_after_edit(vs, view, &ext, vs->visible_cache, n, 0);
    }
};

// Style 0 is 8 pixels a character, style 1 10, style 2 7 (bold 6 + 1).
TEST_F(PaintTest, FullPaintDrawsEachLineRunByRunInItsFonts) {
    open();
    ASSERT_EQ(0, set_text("|0|abc |1|def|0| ghi\r\n|2|xyz\tq\r\n\r\nend"));
    pump();
    parent.styles.clear();
    user_record_start(1u << UEV_TABBEDTEXTOUT);
    full_repaint();
    HFONT* f = parent.fonts;
    std::vector<Drawn> want = {
        {f[0], LEFT, TOP, "abc "},
        {f[1], LEFT + 32, TOP, "def"},
        {f[0], LEFT + 62, TOP, " ghi"},
        {f[2], LEFT, TOP + LINE, "xyz\tq"},  // the tab ends 64 pixels from the line's start
        // the empty paragraph draws nothing
        {f[2], LEFT, TOP + 3 * LINE, "end"},
    };
    EXPECT_EQ(want, drawn_text());
    EXPECT_EQ("01022", parent.styles);  // the run at each line start, then each code met
    const user_event* tab = nullptr;
    for (uint32_t k = 0; k < user_record_count(); ++k)
        if (std::string(user_record_get(k)->text) == "xyz\tq") tab = user_record_get(k);
    ASSERT_NE(nullptr, tab);
    EXPECT_EQ(64 + 7, tab->v[2]);  // width drawn
    EXPECT_EQ(64, tab->v[3]);      // one tab stop of the tab width
    EXPECT_EQ(LEFT, tab->v[4]);    // measured from the line's start

    // A paint of part of the window draws only the lines that meet it.
    user_record_clear();
    RECT second{0, TOP + LINE + 5, 300, TOP + LINE + 6};
    InvalidateRect(view, &second, TRUE);
    UpdateWindow(view);
    EXPECT_EQ((std::vector<Drawn>{{f[2], LEFT, TOP + LINE, "xyz\tq"}}), drawn_text());
}

TEST_F(PaintTest, WrappedLinesAreDrawnOneBelowTheOther) {
    open(140, 200);  // 100 pixels of text: twelve characters of style 0
    ASSERT_EQ(0, set_text("aaaa bbbb cccc dddd"));
    pump();
    user_record_start(1u << UEV_TABBEDTEXTOUT);
    full_repaint();
    HFONT f = parent.fonts[0];
    std::vector<Drawn> want = {{f, LEFT, TOP, "aaaa bbbb "}, {f, LEFT, TOP + LINE, "cccc dddd"}};
    EXPECT_EQ(want, drawn_text());
}

TEST_F(PaintTest, OneCharacterChangeRedrawsOnlyItsLine) {
    open();
    ASSERT_EQ(0, set_text("|0|first line\r\n|2|xyz\tq\r\nthird\r\nfourth"));
    pump();
    user_record_start(1u << UEV_TABBEDTEXTOUT | 1u << UEV_FILLRECT | 1u << UEV_SCROLLDC | 1u << UEV_INVALIDATE);
    parent.notes.clear();
    ASSERT_EQ(0, insert(2, 2, "Q"));
    HFONT* f = parent.fonts;
    EXPECT_EQ((std::vector<Drawn>{{f[2], LEFT, TOP + LINE, "xQyz\tq"}}), drawn_text());
    // Erased only from the changed character on: x of character 2 is 20 + 7.
    ASSERT_EQ(1, count_events(UEV_FILLRECT));
    for (uint32_t k = 0; k < user_record_count(); ++k) {
        const user_event* e = user_record_get(k);
        if (e->kind != UEV_FILLRECT) continue;
        EXPECT_EQ(LEFT + 7, e->v[0]);
        EXPECT_EQ(TOP + LINE, e->v[1]);
        EXPECT_EQ(300, e->v[2]);
        EXPECT_EQ(TOP + 2 * LINE, e->v[3]);
    }
    EXPECT_EQ(0, count_events(UEV_SCROLLDC));
    EXPECT_EQ(0, count_events(UEV_INVALIDATE));
    EXPECT_EQ((std::vector<int16_t>{VN_UPDATE}), parent.notes);
    user_record_stop();
    Pixels after = pixels();
    EXPECT_TRUE(after == full_repaint());

    // A deletion likewise.
    user_record_start(1u << UEV_TABBEDTEXTOUT);
    ASSERT_EQ(0, remove(3, 1, 3, 1));
    EXPECT_EQ((std::vector<Drawn>{{f[2], LEFT, TOP + 2 * LINE, "hird"}}), drawn_text());
    user_record_stop();
    after = pixels();
    EXPECT_TRUE(after == full_repaint());
}

TEST_F(PaintTest, LinesBelowABreakMoveInsteadOfBeingDrawn) {
    open();
    ASSERT_EQ(0, set_text("a\r\nb\r\nc\r\nd\r\ne"));
    pump();
    user_record_start(1u << UEV_TABBEDTEXTOUT | 1u << UEV_SCROLLDC);
    ASSERT_EQ(0, insert(2, 2, "\r\n"));  // an empty paragraph after b
    EXPECT_TRUE(drawn_text().empty());
    ASSERT_EQ(1, count_events(UEV_SCROLLDC));
    for (uint32_t k = 0; k < user_record_count(); ++k) {
        const user_event* e = user_record_get(k);
        if (e->kind != UEV_SCROLLDC) continue;
        EXPECT_EQ(0, e->v[0]);
        EXPECT_EQ(LINE, e->v[1]);                   // down one line
        EXPECT_EQ(TOP + 2 * LINE, e->v[3]);         // from the old line 3 (c) ...
        EXPECT_EQ(TOP + 5 * LINE, e->v[5]);         // ... through line 5 (e)
    }
    user_record_stop();
    Pixels after = pixels();
    EXPECT_TRUE(after == full_repaint());

    // Joining the paragraphs again moves them back up.
    user_record_start(1u << UEV_TABBEDTEXTOUT | 1u << UEV_SCROLLDC);
    ASSERT_EQ(0, remove(2, 2, 2, 2));
    EXPECT_TRUE(drawn_text().empty());
    EXPECT_EQ(1, count_events(UEV_SCROLLDC));
    user_record_stop();
    after = pixels();
    EXPECT_TRUE(after == full_repaint());
}

TEST_F(PaintTest, TypingThatWrapsBelowTheLastLineScrollsTheCaretIntoView) {
    open();  // ten lines of 260 pixels
    std::string doc;
    for (int k = 1; k <= 9; ++k) doc += "line\r\n";
    ASSERT_EQ(0, set_text(doc + "last line with words"));
    pump();
    ASSERT_EQ(10, vs->visible_lines);
    uint16_t end = uint16_t(para_characters(&vs->paragraphs, 10));
    ASSERT_EQ(0, insert(10, end, " and more words to wrap"));
    pump();
    EXPECT_EQ(2, vs->paragraphs.top_paragraph);
    EXPECT_EQ(0, viewport_compare_visible(vs, vs->caret.paragraph, vs->caret.character));
    check_slice("after the wrap");
    Pixels after = pixels();
    EXPECT_TRUE(after == full_repaint());
}

std::string random_insertion(std::mt19937& rng) {
    auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
    switch (pick(5)) {
    case 0: return "x";
    case 1: return " ";
    case 2: return "\r\n";
    case 3: return std::string{'|', char('0' + pick(3)), '|'} + "styled words";
    default: return "some words\r\nand a break";
    }
}

TEST_F(PaintTest, RandomEditsEndLikeAFullRepaint) {
    std::mt19937 rng(20240611);
    auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
    int edits = 0, minimal = 0;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        if (view) DestroyWindow(view);
        open(round == 1 ? 120 : 300, round == 2 ? 60 : 200);
        ASSERT_NE(1, set_text(random_document(rng, 5 + pick(30), 12)));
        pump();
        for (int step = 0; step < 150; ++step) {
            SCOPED_TRACE(step);
            const ParagraphManager& pm = vs->paragraphs;
            uint16_t count = para_count(&pm);
            // Mostly near what is shown, now and then anywhere.
            int lo = std::max(1, pm.top_paragraph - 1), hi = std::min<int>(count, pm.bottom_paragraph + 1);
            uint16_t p = uint16_t(pick(4) == 0 ? 1 + pick(count) : lo + pick(hi - lo + 1));
            uint16_t chars = para_characters(&pm, p);
            uint16_t c = uint16_t(1 + pick(chars));
            int rc;
            user_record_start(1u << UEV_INVALIDATE);
            if (pick(3) == 0) {
                rc = insert(p, c, random_insertion(rng).c_str());
            } else if (pick(2) == 0 || p == count) {
                uint16_t e = uint16_t(std::min<int>(chars, c + pick(6)));
                rc = remove(p, c, p, e);
            } else {
                uint16_t q = uint16_t(std::min<int>(count, p + pick(3)));
                rc = remove(p, c, q, uint16_t(1 + pick(para_characters(&pm, q))));
            }
            bool in_place = user_record_count() == 0;  // nothing left to a paint
            user_record_stop();
            if (rc != 0) continue;
            ++edits;
            minimal += in_place;
            ASSERT_EQ(0, para_store_verify(&vs->paragraphs));
            pump();
            Pixels after = pixels();
            ASSERT_TRUE(after == full_repaint());
            check_slice("after the edit");
            if (HasFailure()) return;
        }
    }
    // Most edits were repainted in place rather than by invalidating the window.
    EXPECT_GT(minimal, edits * 2 / 3) << minimal << " of " << edits;
}

// ---- re-entry: the parent calls back from every request and notification ----
HFONT reentry_font = 0;

int reentry_pick(int n) { return call_backs.pick(n); }

// Something a parent may do while the control waits on it.
void call_back(HWND v) {
    if (!call_backs.allow(v, 5)) return;
    switch (reentry_pick(10)) {
    case 0: SendMessage(v, VM_SETTEXT, 0, reinterpret_cast<LPARAM>("set |1|again\r\nby the parent")); break;
    case 1: MoveWindow(v, 0, 0, 40 + reentry_pick(300), 10 + reentry_pick(300), TRUE); break;
    case 2: SendMessage(v, WM_VSCROLL, WPARAM(reentry_pick(8)), MAKELPARAM(reentry_pick(101), 0)); break;
    case 3: SendMessage(v, VM_SETFONT, WPARAM(reentry_font), 0); break;
    case 4: SendMessage(v, VM_SETREADONLY, WPARAM(reentry_pick(2)), 0); break;
    case 5: InvalidateRect(v, nullptr, TRUE); UpdateWindow(v); break;
    case 6: {
        char buf[32];
        SendMessage(v, VM_GETTEXT, sizeof buf, reinterpret_cast<LPARAM>(buf));
        break;
    }
    case 7: SetFocus(reentry_pick(2) ? v : GetParent(v)); break;
    case 8: PostMessage(v, VM_UPDATESCROLL, 0, 0); break;
    default: if (reentry_pick(6) == 0) DestroyWindow(v); break;
    }
}

LRESULT reentering_parent(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    LRESULT r = parent_proc(hwnd, msg, wp, lp);
    if (msg == VN_SELECTSCREENFONT) call_back(gdi_dc_window(HDC(wp)));
    if (msg == WM_COMMAND) call_back(HWND(LOWORD(lp)));
    return r;
}

// A parent that sets text, resizes, scrolls, changes the font, the focus and
// the read-only flag, repaints or destroys the control from inside font
// requests and notifications, sometimes while allocations fail: the control
// never touches freed memory, frees every block, and once things settle
// shows exactly what a layout from top and a full repaint give.
TEST_F(PaintTest, ParentCallingBackFromEveryRequestLeavesAConsistentView) {
    std::mt19937 rng(909);
    call_backs.rng = &rng;
    reentry_font = parent.fonts[1];
    HWND other = other_parent(reentering_parent, "ReenteringParent");
    ASSERT_NE(0, other);
    int survived = 0;
    for (int round = 0; round < 80; ++round) {
        SCOPED_TRACE(round);
        call_backs.budget = 2;
        open_under(other, 200);
        std::string doc = random_document(rng, 1 + reentry_pick(40), 10);
        bool faults = reentry_pick(3) == 0;
        for (int step = 0; step < 30 && IsWindow(view); ++step) {
            call_backs.budget = 3;
            if (faults) fault_fail_nth(FAULT_ALLOC, uint32_t(1 + reentry_pick(30)), 0);
            switch (reentry_pick(6)) {
            case 0: set_text(doc); break;
            case 1: MoveWindow(view, 0, 0, 40 + reentry_pick(400), 10 + reentry_pick(350), TRUE); break;
            case 2: SendMessage(view, WM_VSCROLL, WPARAM(reentry_pick(9)), MAKELPARAM(reentry_pick(101), 0)); break;
            case 3: SendMessage(view, VM_SETFONT, WPARAM(parent.fonts[reentry_pick(4)]), 0); break;
            case 4: SetFocus(view); SendMessage(view, VM_SETREADONLY, WPARAM(reentry_pick(2)), 0); break;
            default: break;
            }
            pump();
            fault_reset();
        }
        call_backs.budget = 0;
        survived += check_settled_and_close();
        EXPECT_EQ(blocks_before, kernel_live_blocks());
        if (HasFailure()) break;
    }
    EXPECT_GT(survived, 10);
    DestroyWindow(other);
    call_backs.rng = nullptr;
}

// The golden picture: a small styled document under the test fonts. When a
// change of the drawing is intended, regenerate it with
//   LX_UPDATE_GOLDEN=1 ./test_editctl --gtest_filter=PaintTest.GoldenPicture
// and check the new tests/editctl/golden/view_small.png by eye.
TEST_F(PaintTest, GoldenPicture) {
    open(220, 120);
    ASSERT_EQ(0, set_text("|0|Golden |1|picture|0| of\r\n|2|bold\ttab|0| and a line that wraps\r\n\r\nqjy"));
    pump();
    std::string path = __FILE__;
    path = path.substr(0, path.find_last_of('/')) + "/golden/view_small.png";
    if (std::getenv("LX_UPDATE_GOLDEN")) {
        ASSERT_EQ(0, gdi_save_window_png(view, path.c_str()));
        std::printf("wrote %s\n", path.c_str());
    }
    gdi_image golden{};
    ASSERT_EQ(0, gdi_load_png(path.c_str(), &golden)) << path << " (regenerate with LX_UPDATE_GOLDEN=1)";
    Pixels now = pixels();
    ASSERT_EQ(golden.width, now.width);
    ASSERT_EQ(golden.height, now.height);
    int differing = 0;
    for (size_t k = 0; k < now.data.size(); ++k) differing += (golden.pixels[k] & 0xFFFFFF) != (now.data[k] & 0xFFFFFF);
    gdi_free_image(&golden);
    EXPECT_EQ(0, differing) << "pixels differ from " << path << " (regenerate with LX_UPDATE_GOLDEN=1)";
}

}  // namespace
}  // namespace view_test

/*
 * Checks how paragraph text is broken into lines, using fonts of known widths so that each
 * expected line length can be worked out by hand. The layout code asks the view's parent window
 * for a font when it meets a style code; parent_proc selects that font into the device context and
 * logs the request. Tests then compare the characters per line, and often the log, with expected
 * values. Codes take no part in the character counts, while the closing carriage return counts as
 * one. The last test compares partial relayout with a full layout after random edits.
 */
#include "editctl/layout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "editctl/clist.h"
#include "editctl/para_store.h"
#include "editctl/style_text.h"

// Styles: marker '|', length 3. The parent window answers the font requests:
// style 1 selects face "Test A" (letters 10 pixels, space 4), style 2 face
// "Test B" (every character 6), anything else face "Test C" (every character 8).
namespace {

constexpr uint8_t M = '|';
constexpr int16_t L = 3;

const uint8_t* u(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

struct Parent {
    HFONT fonts[3];
    std::string requests;  // the attribute byte of every style requested, in order
    UINT last_request = 0;
};
// A window procedure receives no pointer to the fixture, so it reaches the fonts and the log
// through this global. It is set before the windows are created and cleared only after user_reset.
Parent* parent_state = nullptr;

LRESULT parent_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == VN_SELECTSCREENFONT || msg == VN_SELECTPRINTERFONT) {
        const uint8_t* code = reinterpret_cast<const uint8_t*>(lp);
        // The byte after the marker identifies the style. Logging it for each request also exposes
        // repeats, such as a word measured again after it moves to the next line.
        parent_state->requests += char(code[1]);
        parent_state->last_request = msg;
        int k = code[1] == '1' ? 0 : code[1] == '2' ? 1 : 2;
        // The selection is made in the caller's device context, passed in wp, and stays in force
        // for the measuring that follows.
        SelectObject(HDC(wp), parent_state->fonts[k]);
        return 0;
    }
    return DefWindowProc(hwnd, msg, wp, lp);
}

// Width 0 is passed for the face whose widths come from the table installed in SetUp; the other
// faces get one width for every character.
HFONT test_font(const char* face, int width) {
    return CreateFont(16, width, 0, 0, FW_NORMAL, 0, 0, 0, ANSI_CHARSET, 0, 0, 0, 0, face);
}

class LayoutTest : public ::testing::Test {
protected:
    void SetUp() override {
        fault_reset();
        blocks_before = kernel_live_blocks();
        // Characters not set below keep width 0, among them the carriage return, so the terminator
        // adds nothing to a line in this face.
        int16_t widths[256] = {};
        for (int c = 'a'; c <= 'z'; ++c) widths[c] = 10;
        widths[' '] = 4;
        ASSERT_TRUE(gdi_set_test_face_widths("Test A", widths));
        parent_state = &parent;
        parent.fonts[0] = test_font("Test A", 0);
        parent.fonts[1] = test_font("Test B", 6);
        parent.fonts[2] = test_font("Test C", 8);
        WNDCLASS wc{};
        wc.lpfnWndProc = parent_proc;
        wc.lpszClassName = "LayoutParent";
        ASSERT_NE(0, RegisterClass(&wc));
        wc.lpfnWndProc = DefWindowProc;
        wc.lpszClassName = "LayoutView";
        ASSERT_NE(0, RegisterClass(&wc));
        owner = CreateWindow("LayoutParent", "", WS_OVERLAPPED, 0, 0, 400, 300, 0, 0, 0, nullptr);
        // The view must be a child of owner, since that is how its font requests arrive at
        // parent_proc.
        view = CreateWindow("LayoutView", "", WS_CHILD, 0, 0, 300, 200, owner, 7, 0, nullptr);
        ASSERT_NE(0, view);
        hdc = gdi_create_raster_dc(300, 200);
        ASSERT_NE(0, hdc);
        // The capacity of one is relied on by the out-of-memory test: the first line fits without
        // an allocation and the second needs one.
        ASSERT_EQ(0, clist_init(&lines, sizeof(LineEntry), 1));
        // The table stays locked for the whole test, so the line functions can read its entries at
        // any time.
        ASSERT_NE(nullptr, clist_lock(&lines));
    }
    void TearDown() override {
        clist_free(&lines);
        gdi_reset();
        user_reset();
        parent_state = nullptr;
        fault_reset();
        EXPECT_EQ(blocks_before, kernel_live_blocks());
    }
    // Lays out bytes that begin with a code, from byte 3, and returns the
    // characters of every line.
    std::vector<int> lay_out(const std::string& b, int width, int tab = 40, int screen = 1) {
        layout_truncate(&lines, 1);
        parent.requests.clear();
        // A function that returns a value cannot use ASSERT, so a failed layout is recorded here
        // and the lines built so far are still returned.
        EXPECT_EQ(0, layout_break_lines(view, &lines, hdc, u(b.c_str()), uint16_t(b.size()), 0, 3, M, L,
                                        int16_t(width), int16_t(tab), screen));
        return counts();
    }
    std::vector<int> counts() {
        std::vector<int> out;
        for (uint16_t n = 1; n <= layout_line_count(&lines); ++n) out.push_back(layout_line_chars(&lines, n));
        return out;
    }

    Parent parent{};
    HWND owner = 0, view = 0;
    HDC hdc = 0;
    CList lines{};
    uint32_t blocks_before = 0;
};

struct BreakCase {
    const char* label;
    const char* bytes;
    int width;
    std::vector<int> lines;
    const char* requests;
};

// Widths: style 1 letters 10, space 4; style 2 everything 6; tabs every 40.
const BreakCase break_cases[] = {
    {"an empty paragraph", "|1|\r", 100, {1}, "1"},
    {"a short line", "|1|abc de\r", 100, {7}, "1"},
    {"spaces at the break stay with their word", "|1|aaaa bbbb cccc\r", 100, {10, 5}, "1"},
    {"a trailing blank that does not fit moves the word", "|1|aaaa bbbb cccc\r", 88, {5, 10}, "1"},
    {"a word making the line exactly full moves", "|1|aaaa bbbbbb\r", 104, {5, 7}, "1"},
    {"a word exactly one line wide", "|1|aaaaaaaaaa\r", 100, {10, 1}, "1"},
    {"one long word wider than the line", "|1|aaaaaaaaaaaaaaaaaaaaaaaaa\r", 100, {10, 10, 6}, "1"},
    {"a long word after a short one", "|1|ab aaaaaaaaaaaaaaaaaaaaaaaaa\r", 100, {3, 10, 10, 6}, "1"},
    {"a line of one character", "|1|aaa\r", 5, {1, 1, 1, 1}, "1"},
    {"a tab inside the line", "|1|aaaaaaa\tb\r", 100, {10}, "1"},
    {"a tab at the edge is cut off the word", "|1|aaaaaaaaa\tb\r", 100, {9, 3}, "1"},
    {"tab stops move the last word", "|1|ab\tcd\tef\r", 100, {6, 3}, "1"},
    {"a style change inside a word", "|1|aaaa|2|bbbb cc\r", 100, {12}, "12"},
    {"a word cut where its second style overflows", "|1|aaaa|2|bbbb cc\r", 60, {7, 5}, "12"},
    {"a moved word is measured in its own fonts", "|1|aaaa aa|2|bbbb ccccc\r", 80, {5, 7, 6}, "1212"},
    {"a code at a word's start belongs to it", "|1|aaaaa |2|bbbbbbbbbb\r", 100, {6, 11}, "122"},
    {"the terminator's own style", "|1|ab|2|\r", 100, {3}, "1"},
};

TEST_F(LayoutTest, LineBreaks) {
    for (const BreakCase& c : break_cases) {
        SCOPED_TRACE(c.label);
        // A word moves down when it would reach the width, not just pass it: 44 for "aaaa " plus
        // 60 for "bbbbbb" is exactly 104, so at width 104 the lines hold 5 and 7 characters. A
        // word too wide for a line of its own is cut between characters.
        EXPECT_EQ(c.lines, lay_out(c.bytes, c.width));
        // For the moved word "aa|2|bbbb " the log is 1212: styles 1 and 2 are requested while the
        // word is tried on the first line, then both again when it is measured on the second. A
        // code directly before the terminator causes no request.
        EXPECT_EQ(c.requests, parent.requests);
        int16_t x = 0, y = 0;
        layout_line_position(&lines, 1, &x, &y);
        // Breaking lines does not place them; the position stays at -1 until it is set separately.
        EXPECT_EQ(-1, x);
        EXPECT_EQ(-1, y);
    }
    // The last argument selects the message: 0 asks for the printer font, 1 for the screen font.
    lay_out("|1|ab\r", 100, 40, 0);
    EXPECT_EQ(UINT(VN_SELECTPRINTERFONT), parent.last_request);
    lay_out("|1|ab\r", 100, 40, 1);
    EXPECT_EQ(UINT(VN_SELECTSCREENFONT), parent.last_request);
}

TEST_F(LayoutTest, PlainTextSendsNoRequests) {
    SelectObject(hdc, parent.fonts[2]);  // 8 per character
    const char* b = "abc defg\r";
    layout_truncate(&lines, 1);
    // With a code length of 0 the font already selected is used. "abc " takes 32 pixels and "defg"
    // another 32, which reaches the width of 64, so the second word moves.
    ASSERT_EQ(0, layout_break_lines(view, &lines, hdc, u(b), uint16_t(std::strlen(b)), 0, 0, M, 0, 64, 40, 1));
    EXPECT_EQ((std::vector<int>{4, 5}), counts());
    EXPECT_EQ("", parent.requests);
}

TEST_F(LayoutTest, TextWidth) {
    SelectObject(hdc, parent.fonts[0]);
    // Starting at 10, the two letters end at 30 and the tab runs on to 64, giving 64 - 10 = 54.
    EXPECT_EQ(54, layout_text_width(hdc, u("ab\t"), 3, 64, 10));  // the next multiple of 64 from the line's edge
    // With a tab width of 0 there is no next stop, and the result for text holding a tab is 0
    // altogether, letters included.
    EXPECT_EQ(0, layout_text_width(hdc, u("ab\t"), 3, 0, 10));
    EXPECT_EQ(24, layout_text_width(hdc, u("a b"), 3, 64, 0));
    // A tab that starts exactly on a stop goes on to the next one, so the second adds a full 64.
    EXPECT_EQ(128, layout_text_width(hdc, u("\t\t"), 2, 64, 0));
    EXPECT_EQ(74, layout_text_width(hdc, u("a\tb"), 3, 64, 0));
}

// A font whose average width is 0 gives the view a tab width of 0; in a
// window narrower than its margins every word is cut, tabs included.
TEST_F(LayoutTest, ZeroTabWidthAndZeroWidthCutEveryCharacter) {
    // Even when nothing fits, a line takes one character; otherwise breaking would never advance.
    // Tab, a, b and the terminator thus give four lines.
    EXPECT_EQ((std::vector<int>{1, 1, 1, 1}), lay_out("|1|\tab\r", 0, 0));
    EXPECT_EQ((std::vector<int>{1, 1, 1, 1}), lay_out("|1|\tab\r", 0, 40));
}

// Offsets, starts and lengths count bytes, codes included, unlike the character counts used for
// lines.
struct WordCase {
    const char* label;
    uint16_t offset;
    uint16_t start, length;
};

// A word runs from the code in front of it through its trailing blanks: "|1|ab " is bytes 0 to 5
// and "cd", tab, space is bytes 6 to 9. The terminator at byte 15 belongs to no word and yields
// length 0.
TEST_F(LayoutTest, FindWord) {
    const char* b = "|1|ab cd\t |2|ef\r";
    const WordCase cases[] = {
        {"a word with the code in front", 3, 0, 6},  {"on the code", 0, 0, 6},
        {"on its blank", 5, 0, 6},                   {"a word with two blanks", 6, 6, 4},
        {"on the second blank", 9, 6, 4},            {"a code in front of a word", 10, 10, 5},
        {"the terminator", 15, 15, 0},               {"past the end", 16, 16, 0},
    };
    for (const WordCase& c : cases) {
        SCOPED_TRACE(c.label);
        // 999 matches no expected start, so the check also proves that start is written when the
        // length is 0.
        uint16_t start = 999;
        EXPECT_EQ(c.length, layout_find_word(u(b), 16, c.offset, M, L, &start));
        EXPECT_EQ(c.start, start);
    }
    uint16_t start = 0;
    EXPECT_EQ(5, layout_find_word(u("|1|ab|2|\r"), 9, 3, M, L, &start));  // a code before the terminator ends the word
    EXPECT_EQ(0, start);
    // From the code at byte 5 the search skips to the terminator at byte 8 and finds no word
    // there.
    EXPECT_EQ(0, layout_find_word(u("|1|ab|2|\r"), 9, 5, M, L, &start));
    EXPECT_EQ(8, start);
}

TEST_F(LayoutTest, LineTable) {
    lay_out("|1|aaaa bbbb cccc dddd\r", 100);
    ASSERT_EQ((std::vector<int>{10, 10}), counts());
    uint16_t first = 0;
    EXPECT_EQ(1, layout_line_of_char(&lines, 1, &first));
    EXPECT_EQ(1, first);
    EXPECT_EQ(1, layout_line_of_char(&lines, 10, &first));
    EXPECT_EQ(2, layout_line_of_char(&lines, 11, &first));
    EXPECT_EQ(11, first);
    EXPECT_EQ(2, layout_line_of_char(&lines, 20, &first));
    // The two lines hold 20 characters, so character 21 is on no line and the result is 0.
    EXPECT_EQ(0, layout_line_of_char(&lines, 21, &first));
    EXPECT_EQ(10, layout_line_chars(&lines, 0));
    EXPECT_EQ(0, layout_line_chars(&lines, 3));
    layout_set_line_position(&lines, 0, 20, 35);
    int16_t x = 0, y = 0;
    uint16_t chars = 0;
    int is_last = 0;
    ASSERT_EQ(0, layout_line_info(&lines, 2, &x, &y, &first, &chars, &is_last));
    EXPECT_EQ(20, x);
    EXPECT_EQ(35, y);
    EXPECT_EQ(11, first);
    EXPECT_EQ(10, chars);
    EXPECT_TRUE(is_last);
    EXPECT_EQ(1, layout_line_info(&lines, 3, &x, &y, &first, &chars, &is_last));
    // Truncation removes the given line and those after it, so 2 leaves one line and 1 leaves
    // none.
    layout_truncate(&lines, 2);
    EXPECT_EQ(1, layout_line_count(&lines));
    layout_truncate(&lines, 1);
    EXPECT_EQ(1, layout_line_of_char(&lines, 1, &first));  // also in an empty table
    layout_line_position(&lines, 1, &x, &y);
    EXPECT_EQ(-1, x);
}

TEST_F(LayoutTest, NoMemoryForALineKeepsTheLinesBuilt) {
    layout_truncate(&lines, 1);
    fault_fail_from(FAULT_ALLOC, 1, 0);
    const char* b = "|1|aaaa bbbb cccc dddd\r";
    // The call is made directly because lay_out expects success. The failure is reported, yet the
    // finished first line stays in the table.
    EXPECT_EQ(1, layout_break_lines(view, &lines, hdc, u(b), uint16_t(std::strlen(b)), 0, 3, M, L, 100, 40, 1));
    fault_reset();
    EXPECT_EQ((std::vector<int>{10}), counts());  // room for one line was there
}

// A paragraph laid out again from its relayout mark matches a layout from
// scratch, after random edits anywhere in it.
TEST_F(LayoutTest, RelayoutFromTheMarkMatchesAFullLayout) {
    StyleFormat format{M, L};
    int16_t tab = 40;
    ParagraphManager pm{};
    ASSERT_EQ(0, para_init(&pm, &format, u("|1|"), &tab));
    ASSERT_EQ(0, para_lock_all(&pm));
    // The fixed seed repeats the same edits on each run, so a failing step number can be
    // reproduced. Taking the remainder in pick avoids the library distributions, whose results
    // differ between implementations.
    std::mt19937 rng(44);
    auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
    const char* pieces[] = {"a", "b", " ", "\t", "|1|a", "|2|b", "|3|c", "aaaaaaaaaaaaaaaa", "bb "};
    CList fresh{};
    ASSERT_EQ(0, clist_init(&fresh, sizeof(LineEntry), 1));
    ASSERT_NE(nullptr, clist_lock(&fresh));
    for (int step = 0; step < 1500; ++step) {
        SCOPED_TRACE(step);
        int16_t width = int16_t(40 + pick(160));
        ParagraphEntry* e = para_entry(&pm, 1);
        // Lay out in full once, then edit and lay out from the mark.
        e->relayout_from = 1;
        layout_truncate(&e->lines, 1);
        // This full layout gives the later partial one a valid table to start from, at the same
        // width and tab setting.
        ASSERT_EQ(0, layout_relayout_paragraph(view, e, hdc, M, L, width, tab));
        uint16_t chars = para_characters(&pm, 1);
        uint16_t i = uint16_t(1 + pick(chars));
        if (pick(3) == 0 && chars > 1) {
            // Capping at chars - 1 protects the terminator, which is the last character. With 5
            // characters and i = 5, last becomes 4, the range is empty and the step is skipped.
            uint16_t last = uint16_t(std::min<int>(chars - 1, i + pick(6)));
            if (i > last) continue;
            ASSERT_EQ(0, para_delete_range(&pm, 1, i, 1, last, nullptr));
        } else {
            uint16_t p = 1;
            ASSERT_EQ(0, para_insert_text(&pm, &p, &i, nullptr, u(pieces[pick(9)]), 0, 0, nullptr));
        }
        // This keeps the paragraph bounded while leaving at least 101 characters. It is also a
        // second edit before the relayout, so the mark has to cover both changes.
        if (para_characters(&pm, 1) > 300) {
            ASSERT_EQ(0, para_delete_range(&pm, 1, 1, 1, 200, nullptr));
        }
        // The entry is looked up again so that nothing depends on the earlier pointer surviving
        // the edits.
        e = para_entry(&pm, 1);
        // The layout before the edits left the mark at 0, so a nonzero value here must come from
        // the edits themselves.
        ASSERT_NE(0, e->relayout_from);
        ASSERT_EQ(0, layout_relayout_paragraph(view, e, hdc, M, L, width, tab));
        EXPECT_EQ(0, e->relayout_from);
        uint8_t* data = nullptr;
        uint16_t bytes = DM_GetBytes(&e->text, &data);
        layout_truncate(&fresh, 1);
        // The reference layout starts at byte 3, just behind the paragraph's leading code, and
        // goes into its own table so that the relayout result stays intact for comparison.
        ASSERT_EQ(0, layout_break_lines(view, &fresh, hdc, data, bytes, 0, 3, M, L, width, tab, 1));
        std::vector<int> want, got;
        uint32_t total = 0;
        for (uint16_t n = 1; n <= layout_line_count(&fresh); ++n) want.push_back(layout_line_chars(&fresh, n));
        for (uint16_t n = 1; n <= layout_line_count(&e->lines); ++n) {
            got.push_back(layout_line_chars(&e->lines, n));
            total += layout_line_chars(&e->lines, n);
            ASSERT_GT(layout_line_chars(&e->lines, n), 0);
        }
        ASSERT_EQ(want, got);
        // The lines must cover each character of the paragraph once, terminator included.
        ASSERT_EQ(total, para_characters(&pm, 1));
        // The entry stores its own line count, which must follow the table after each relayout.
        EXPECT_EQ(e->line_count, layout_line_count(&e->lines));
    }
    // The second table and the paragraph store are released here because TearDown frees only the
    // fixture's own table before it counts blocks.
    clist_free(&fresh);
    para_unlock_all(&pm);
    para_free_all(&pm);
}

}  // namespace

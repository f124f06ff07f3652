// The caret, the selection and input, scripted through the platform's test
// interface (keys, the mouse, the test clock): positions against those the
// test font gives (8 pixels a character in style 0, lines 18 high from y 4,
// text from x 20), and the screen against a full repaint, highlight included.
#include <cstdio>

#include "tests/editctl/view_fixture.h"

namespace view_test {
namespace {

// 100 pixels of text: twelve characters of style 0 at most on a line.
// Lines: p1 "aaaa bbbb " (1..10) and "cccc dddd" + terminator (11..20);
// p2 "xy" (1..3); p3 empty (1); p4 "last one" (1..9).
const char* const NAV_TEXT = "aaaa bbbb cccc dddd\r\nxy\r\n\r\nlast one";
struct NavLine {
    uint16_t p, first, characters;
};
const NavLine NAV_LINES[] = {{1, 1, 10}, {1, 11, 10}, {2, 1, 3}, {3, 1, 1}, {4, 1, 9}};

class CaretTest : public ViewFixture {
protected:
    void open_nav() {
        open(140, 200);
        ASSERT_EQ(0, set_text(NAV_TEXT));
        SetFocus(view);
        pump();
    }
    // "p,c" or "p,c+" (after) into the caret.
    void put(const std::string& at) {
        unsigned p = 0, c = 0;
        ASSERT_EQ(2, std::sscanf(at.c_str(), "%u,%u", &p, &c));
        selection_remove(vs, view);
        caret_set(vs, uint16_t(p), uint16_t(c), at.back() == '+');
        caret_place(vs, view);
    }
    // Where the system caret must stand for a caret of NAV_TEXT.
    POINT nav_pixel(const std::string& at) {
        unsigned p = 0, c = 0;
        std::sscanf(at.c_str(), "%u,%u", &p, &c);
        int after = at.back() == '+' ? 1 : 0;
        for (int k = 0; k < 5; ++k) {
            const NavLine& l = NAV_LINES[k];
            if (l.p == p && c >= l.first && c < l.first + l.characters)
                return POINT{int16_t(LEFT + 8 * int(c + after - l.first)), int16_t(TOP + LINE * k)};
        }
        return POINT{-1, -1};
    }
    POINT caret_pixel() {
        user_caret_state st{};
        user_caret(&st);
        return POINT{int16_t(st.x), int16_t(st.y)};
    }
    void expect_screen(const char* where) {
        SCOPED_TRACE(where);
        pump();
        Pixels now = pixels();
        EXPECT_TRUE(now == full_repaint());
    }
};

struct NavCase {
    const char* label;
    int key;
    bool shift, ctrl;
    const char* from;
    const char* caret;
    const char* selection;
};
const NavCase nav_cases[] = {
    {"Right", VK_RIGHT, false, false, "1,1", "1,2", ""},
    {"Right at a terminator", VK_RIGHT, false, false, "1,20", "2,1", ""},
    {"Right at the end of text", VK_RIGHT, false, false, "4,9", "4,9", ""},
    {"Right from a line end", VK_RIGHT, false, false, "1,10+", "1,12", ""},
    {"Left", VK_LEFT, false, false, "1,5", "1,4", ""},
    {"Left at the start", VK_LEFT, false, false, "1,1", "1,1", ""},
    {"Left onto the previous terminator", VK_LEFT, false, false, "2,1", "1,20", ""},
    {"Left from a line end", VK_LEFT, false, false, "1,10+", "1,10", ""},
    {"Home", VK_HOME, false, false, "1,15", "1,11", ""},
    {"Home from a line end", VK_HOME, false, false, "1,10+", "1,1", ""},
    {"End of a wrapped line", VK_END, false, false, "1,3", "1,10+", ""},
    {"End of a paragraph's last line", VK_END, false, false, "1,12", "1,20", ""},
    {"End in an empty paragraph", VK_END, false, false, "3,1", "3,1", ""},
    {"Ctrl+Home", VK_HOME, false, true, "2,2", "1,1", ""},
    {"Ctrl+End", VK_END, false, true, "1,1", "4,9", ""},
    {"Down", VK_DOWN, false, false, "1,3", "1,13", ""},
    {"Down from a line end", VK_DOWN, false, false, "1,10+", "1,20", ""},
    {"Down onto a shorter paragraph", VK_DOWN, false, false, "1,15", "2,3", ""},
    {"Down onto an empty paragraph", VK_DOWN, false, false, "2,2", "3,1", ""},
    {"Down on the last line", VK_DOWN, false, false, "4,3", "4,3", ""},
    {"Up", VK_UP, false, false, "2,2", "1,12", ""},
    {"Up on the first line", VK_UP, false, false, "1,5", "1,5", ""},
    {"Up from an empty paragraph", VK_UP, false, false, "3,1", "2,1", ""},
    {"Ctrl+Right", VK_RIGHT, false, true, "1,1", "1,6", ""},
    {"Ctrl+Right from a blank", VK_RIGHT, false, true, "1,5", "1,11", ""},
    {"Ctrl+Right onto the terminator", VK_RIGHT, false, true, "1,19", "1,20", ""},
    {"Ctrl+Right across paragraphs", VK_RIGHT, false, true, "1,20", "2,3", ""},
    {"Ctrl+Left", VK_LEFT, false, true, "1,8", "1,6", ""},
    {"Ctrl+Left from a word's start", VK_LEFT, false, true, "1,6", "1,1", ""},
    {"Ctrl+Left onto a terminator", VK_LEFT, false, true, "2,1", "1,20", ""},
    {"Shift+Right", VK_RIGHT, true, false, "1,1", "1,2", "1,1-1,2"},
    {"Shift+Left across paragraphs", VK_LEFT, true, false, "2,1", "1,20", "1,20-2,1"},
    {"Shift+Down", VK_DOWN, true, false, "1,3", "1,13", "1,3-1,13"},
    {"Shift+End", VK_END, true, false, "2,1", "2,3", "2,1-2,3"},
    {"Shift+Ctrl+Right", VK_RIGHT, true, true, "1,1", "1,6", "1,1-1,6"},
    {"Shift+Ctrl+End", VK_END, true, true, "4,2", "4,9", "4,2-4,9"},
    {"Shift+Home from a line end", VK_HOME, true, false, "1,10+", "1,1", "1,1-1,11"},
    {"Shift+Left at the start", VK_LEFT, true, false, "1,1", "1,1", ""},
};

TEST_F(CaretTest, NavigationKeys) {
    open_nav();
    for (const NavCase& c : nav_cases) {
        SCOPED_TRACE(c.label);
        put(c.from);
        key(c.key, c.shift, c.ctrl);
        EXPECT_EQ(c.caret, caret());
        EXPECT_EQ(c.selection, selection());
        POINT want = nav_pixel(c.caret), got = caret_pixel();
        EXPECT_EQ(want.x, got.x);
        EXPECT_EQ(want.y, got.y);
        expect_screen(c.label);
        if (HasFailure()) return;
    }
}

TEST_F(CaretTest, ShiftExtendsFromTheAnchorAndAPlainKeyDropsTheSelection) {
    open_nav();
    put("1,3");
    key(VK_RIGHT, true);
    key(VK_RIGHT, true);
    key(VK_LEFT, true);
    EXPECT_EQ("1,3-1,4", selection());  // one character
    key(VK_LEFT, true);
    EXPECT_EQ("", selection());
    key(VK_LEFT, true);
    key(VK_LEFT, true);
    EXPECT_EQ("1,1-1,3", selection());  // backwards: the anchor is the end
    key(VK_DOWN, true);
    EXPECT_EQ("1,3-1,11", selection());  // across the anchor
    expect_screen("extended");
    key(VK_RIGHT);
    EXPECT_EQ("", selection());
    EXPECT_EQ("1,12", caret());
    expect_screen("dropped");
}

// Changing the selection inverts only the difference: one character's cell.
TEST_F(CaretTest, ExtendingInvertsOnlyWhatChanged) {
    open_nav();
    put("1,2");
    key(VK_RIGHT, true);
    key(VK_RIGHT, true);
    user_record_start(1u << UEV_INVERTRECT | 1u << UEV_INVALIDATE);
    key(VK_RIGHT, true);
    ASSERT_EQ(1u, user_record_count());
    const user_event* e = user_record_get(0);
    EXPECT_EQ(UEV_INVERTRECT, e->kind);
    EXPECT_EQ((std::vector<int>{LEFT + 24, TOP, LEFT + 32, TOP + LINE}),
              (std::vector<int>{e->v[0], e->v[1], e->v[2], e->v[3]}));
    // Down over a line end: the rest of line 1 (with its blank), line 2 up to the column.
    user_record_clear();
    key(VK_DOWN, true);
    ASSERT_EQ(2u, user_record_count());
    EXPECT_EQ(LEFT + 32, user_record_get(0)->v[0]);
    EXPECT_EQ(LEFT + 80, user_record_get(0)->v[2]);
    EXPECT_EQ(LEFT, user_record_get(1)->v[0]);
    EXPECT_EQ(LEFT + 32, user_record_get(1)->v[2]);
    EXPECT_EQ(TOP + LINE, user_record_get(1)->v[1]);
    user_record_stop();
    expect_screen("extended down");
}

std::string long_text(int paragraphs) {
    std::string doc;
    for (int k = 1; k <= paragraphs; ++k) doc += (k > 1 ? "\r\n" : "") + std::string("line ") + std::to_string(k);
    return doc;
}

// 30 one-line paragraphs, ten lines a page.
TEST_F(CaretTest, PageKeysScrollAndKeepTheCaretsLineAndColumn) {
    open();
    ASSERT_EQ(0, set_text(long_text(30)));
    SetFocus(view);
    pump();
    ASSERT_EQ(10, vs->lines_per_page);
    put("3,4");
    key(VK_NEXT);
    EXPECT_EQ(10, vs->paragraphs.top_paragraph);  // the last line became the first
    EXPECT_EQ("12,4", caret());                   // still on visible line 3, column 3
    expect_screen("page down");
    key(VK_NEXT);
    EXPECT_EQ(19, vs->paragraphs.top_paragraph);
    EXPECT_EQ("21,4", caret());
    key(VK_PRIOR);
    EXPECT_EQ(10, vs->paragraphs.top_paragraph);
    EXPECT_EQ("12,4", caret());
    check_slice("page up");
    expect_screen("page up");
    // Arrows past the slice scroll one line.
    put("19,2");
    key(VK_DOWN);
    EXPECT_EQ(11, vs->paragraphs.top_paragraph);
    EXPECT_EQ("20,2", caret());
    put("11,1");
    key(VK_LEFT);
    EXPECT_EQ(10, vs->paragraphs.top_paragraph);
    EXPECT_EQ("10,8", caret());  // the terminator of "line 10"
    expect_screen("line scrolls");
    // A caret out of sight: the key shows its new place, here as the last line.
    SendMessage(view, WM_VSCROLL, SB_TOP, 0);
    pump();
    key(VK_RIGHT);
    EXPECT_EQ("11,1", caret());
    EXPECT_EQ(2, vs->paragraphs.top_paragraph);
    check_slice("shown");
    expect_screen("shown");
    // Page Down with the caret out of sight puts it on the first visible line.
    SendMessage(view, WM_VSCROLL, SB_TOP, 0);
    pump();
    key(VK_NEXT);
    EXPECT_EQ(10, vs->paragraphs.top_paragraph);
    EXPECT_EQ("10,1", caret());
    expect_screen("paged");
}

// A styled line: style 1 is 10 pixels a character, style 2 7 (bold), and a
// tab ends 64 pixels from the line's start.
struct ClickCase {
    int x, y;
    const char* caret;
};
const ClickCase click_cases[] = {
    {LEFT - 1, TOP + 5, "1,1"},            // left of the text
    {LEFT + 16 + 3, TOP + 5, "1,3"},       // left of the middle of character 3
    {LEFT + 16 + 4, TOP + 5, "1,3+"},      // at its middle: behind it
    {LEFT + 16 + 7, TOP + 5, "1,3+"},
    {135, TOP + 5, "1,10+"},               // past the end of a wrapped line
    {135, TOP + LINE + 5, "1,19+"},        // past the end of a paragraph: in front of its terminator
    {LEFT + 10, 0, "1,2"},                 // above the first line
    {LEFT + 30, TOP + 3 * LINE + 2, "3,1"},  // an empty paragraph
    {LEFT + 1, TOP + 2 * LINE, "2,1"},
    {LEFT + 7, TOP + 2 * LINE + 9, "2,1+"},    // right half of the first character of style 1 (10 wide)
    {LEFT + 14, TOP + 2 * LINE + 9, "2,2"},    // left half of the second
    {LEFT + 25, TOP + 2 * LINE, "2,3"},        // the tab runs from 20 to 64
    {LEFT + 41, TOP + 2 * LINE, "2,3"},
    {LEFT + 42, TOP + 2 * LINE, "2,3+"},
    {LEFT + 66, TOP + 2 * LINE, "2,4"},        // c of style 2: 64..71
    {LEFT + 68, TOP + 2 * LINE, "2,4+"},
    {LEFT + 80, 190, "4,8+"},              // below every line: the last line
};

TEST_F(CaretTest, ClicksOnEveryPartOfALine) {
    open(140, 200);
    ASSERT_EQ(0, set_text("aaaa bbbb cccc dddd\r\n|1|ab|2|\tc\r\n\r\n|0|last one"));
    pump();
    for (const ClickCase& c : click_cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        click(c.x, c.y);
        EXPECT_EQ(c.caret, caret());
        EXPECT_EQ("", selection());
        EXPECT_EQ(0, vs->mouse_selecting);
        EXPECT_EQ(0, GetCapture());
    }
    EXPECT_EQ(view, GetFocus());  // the first click took the focus
    // The current style is the code in front of the caret.
    click(LEFT + 16, TOP + 2 * LINE);
    EXPECT_EQ("2,2+", caret());
    EXPECT_EQ(0, std::memcmp("|1|", vs->caret.current_style, 3));
    click(LEFT + 66, TOP + 2 * LINE);
    EXPECT_EQ(0, std::memcmp("|2|", vs->caret.current_style, 3));
    // Shift-click extends from the caret.
    click(LEFT + 4, TOP + 2 * LINE, MK_SHIFT);
    EXPECT_EQ("2,1-2,4", selection());
    expect_screen("shift-click");
    click(LEFT + 4, TOP);
    EXPECT_EQ("", selection());
}

TEST_F(CaretTest, DoubleClickSelectsTheWordAsTheParentAdjustsIt) {
    open_nav();
    click(LEFT + 8 * 6 + 2, TOP + 5);
    click(LEFT + 8 * 6 + 2, TOP + 5, 0, true);
    ASSERT_EQ(1u, parent.words.size());
    EXPECT_EQ(6, parent.words[0].first);  // "bbbb " with its blank
    EXPECT_EQ(11, parent.words[0].second);
    EXPECT_EQ("1,6-1,11", selection());
    EXPECT_EQ("1,11", caret());
    expect_screen("word");
    // The parent leaves the blank out.
    parent.on_word = [](uint16_t* range) { --range[1]; };
    click(LEFT + 50, TOP + LINE + 5);
    click(LEFT + 50, TOP + LINE + 5, 0, true);
    EXPECT_EQ(16, parent.words[1].first);  // "dddd": the last word, no blank behind it
    EXPECT_EQ(20, parent.words[1].second);
    EXPECT_EQ("1,16-1,19", selection());
    // The parent asks for positions past the text: nothing is selected and it is told.
    parent.on_word = [](uint16_t* range) { range[1] = 999; };
    parent.notes.clear();
    click(LEFT + 2, TOP + 5);
    click(LEFT + 2, TOP + 5, 0, true);
    EXPECT_EQ("", selection());
    EXPECT_EQ((std::vector<int16_t>{VN_WORDFAILED}), parent.notes);
    // An empty paragraph has no word.
    parent.words.clear();
    click(LEFT + 2, TOP + 3 * LINE + 5);
    click(LEFT + 2, TOP + 3 * LINE + 5, 0, true);
    EXPECT_TRUE(parent.words.empty());
    EXPECT_EQ("", selection());
}

// ---- dragging ----

struct DragScript {
    int x, y;         // where the cursor goes after the button is down
    DWORD release;    // ticks after which the button comes up
    DWORD ticks = 0;
};

// Runs inside the control's drag loop whenever it finds nothing to do:
// one millisecond of the test clock each time.
void drag_idle(void* context) {
    DragScript* s = static_cast<DragScript*>(context);
    user_advance_clock(1);
    ++s->ticks;
    if (s->ticks == 1) user_mouse_event(WM_MOUSEMOVE, s->x, s->y, MK_LBUTTON);
    if (s->ticks == s->release) user_mouse_event(WM_LBUTTONUP, s->x, s->y, 0);
}

class DragTest : public CaretTest {
protected:
    // Presses the button at (x0, y0), drags to (s.x, s.y) and holds it there
    // for s.release ticks of the clock. Returns the ticks (from the press)
    // at which the window scrolled.
    std::vector<DWORD> drag(int x0, int y0, DragScript s) {
        const DWORD start = 100000;
        user_set_clock(start);
        parent.notes.clear();
        parent.note_ticks.clear();
        user_set_idle_hook(drag_idle, &s);
        user_mouse_event(WM_LBUTTONDOWN, x0, y0, MK_LBUTTON);
        pump();
        user_set_idle_hook(nullptr, nullptr);
        std::vector<DWORD> scrolls;
        for (size_t k = 0; k < parent.notes.size(); ++k)
            if (parent.notes[k] == VN_VSCROLL) scrolls.push_back(parent.note_ticks[k] - start);
        return scrolls;
    }
};

TEST_F(DragTest, DraggingBelowTheTextBandScrollsEvery250Ticks) {
    open();
    ASSERT_EQ(0, set_text(long_text(30)));
    pump();
    std::vector<DWORD> scrolls = drag(LEFT + 9, TOP + 4 * LINE + 5, DragScript{LEFT + 17, 250, 2000});
    // A scroll once more than 250 ms passed since the last one, while the cursor is below.
    EXPECT_EQ((std::vector<DWORD>{251, 502, 753, 1004, 1255, 1506, 1757}), scrolls);
    EXPECT_EQ(8, vs->paragraphs.top_paragraph);
    EXPECT_EQ(0, vs->mouse_selecting);
    EXPECT_EQ(0, GetCapture());
    // From the press (in front of character 2 of line 5) to the point below
    // the last visible line, line 17, behind its second character.
    EXPECT_EQ("5,2-17,3", selection());
    EXPECT_EQ("17,3", caret());
    check_slice("dragged");
    expect_screen("dragged down");

    // Above the band the other way; inside it no scroll at all.
    scrolls = drag(LEFT + 9, TOP + 2 * LINE + 5, DragScript{LEFT + 9, 1, 600});
    EXPECT_EQ((std::vector<DWORD>{251, 502}), scrolls);
    EXPECT_EQ(6, vs->paragraphs.top_paragraph);
    EXPECT_EQ("6,2-10,2", selection());
    expect_screen("dragged up");
    scrolls = drag(LEFT + 9, TOP + 2 * LINE + 5, DragScript{LEFT + 25, TOP + 6 * LINE, 1000});
    EXPECT_TRUE(scrolls.empty());
    EXPECT_EQ("8,2-12,4", selection());
    expect_screen("dragged inside");
}

TEST_F(DragTest, DragLoopEndsWhenTheButtonIsLostOrTheWindowGoes) {
    open();
    ASSERT_EQ(0, set_text(long_text(30)));
    pump();
    // The button comes up without a message reaching the loop.
    struct Lost {
        static void idle(void*) {
            user_advance_clock(1);
            user_set_key_state(VK_LBUTTON, FALSE);
        }
    };
    user_set_idle_hook(Lost::idle, nullptr);
    user_mouse_event(WM_LBUTTONDOWN, LEFT, TOP + 5, MK_LBUTTON);
    pump();
    user_set_idle_hook(nullptr, nullptr);
    EXPECT_EQ(0, vs->mouse_selecting);
    EXPECT_EQ(0, GetCapture());
    // The parent destroys the control while the button is held.
    struct Gone {
        static void idle(void* v) {
            user_advance_clock(1);
            DestroyWindow(*static_cast<HWND*>(v));
        }
    };
    user_set_idle_hook(Gone::idle, &view);
    user_mouse_event(WM_LBUTTONDOWN, LEFT, TOP + 5, MK_LBUTTON);
    pump();
    user_set_idle_hook(nullptr, nullptr);
    user_set_key_state(VK_LBUTTON, FALSE);
    EXPECT_FALSE(IsWindow(view));
    EXPECT_EQ(0, GetCapture());
}

// ---- the selection messages ----

struct SelectionCase {
    const char* label;
    uint16_t start, end;
    LRESULT result;
    const char* selection;
    const char* caret;
};
// "one" CR LF "two": document positions 1..4 the first paragraph (4 its
// terminator), 5 the line feed, 6..9 the second.
const SelectionCase selection_cases[] = {
    {"a range", 1, 3, 0, "1,1-1,3", "1,3"},
    {"swapped", 3, 1, 0, "1,1-1,3", "1,3"},
    {"end 0: the end of text", 2, 0, 0, "1,2-2,4", "2,4"},
    {"start 0: nothing, the caret stays", 0, 5, 0, "", "1,2"},
    {"a line feed is its terminator", 5, 6, 0, "1,4-2,1", "2,1"},
    {"empty: the caret only", 3, 3, 0, "", "1,3"},
    {"the last line feed", 7, 10, 0, "2,2-2,4", "2,4"},
    {"past the text", 6, 11, 1, "1,1-1,2", "1,2"},
    {"past the text, swapped", 12, 2, 1, "1,1-1,2", "1,2"},
};

TEST_F(CaretTest, SetAndGetSelection) {
    open();
    ASSERT_EQ(0, set_text("one\r\ntwo"));
    SetFocus(view);
    pump();
    for (const SelectionCase& c : selection_cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(0, SendMessage(view, VM_SETSELECTION, 0, MAKELPARAM(1, 2)));
        EXPECT_EQ(MAKELPARAM(1, 2), SendMessage(view, VM_GETSELECTION, 0, 0));
        EXPECT_EQ(c.result, SendMessage(view, VM_SETSELECTION, 0, MAKELPARAM(c.start, c.end)));
        EXPECT_EQ(c.selection, selection());
        EXPECT_EQ(c.caret, caret());
        expect_screen(c.label);
    }
    // Without a selection both words are the caret's position.
    ASSERT_EQ(0, SendMessage(view, VM_SETSELECTION, 0, MAKELPARAM(7, 7)));
    EXPECT_EQ(MAKELPARAM(7, 7), SendMessage(view, VM_GETSELECTION, 0, 0));
    ASSERT_EQ(0, SendMessage(view, VM_SETSELECTION, 0, MAKELPARAM(2, 8)));
    EXPECT_EQ(MAKELPARAM(2, 8), SendMessage(view, VM_GETSELECTION, 0, 0));
    char buf[16];
    EXPECT_EQ(0, SendMessage(view, VM_GETSELTEXT, sizeof buf, reinterpret_cast<LPARAM>(buf)));
    EXPECT_STREQ("ne\r\ntw", buf);
}

TEST_F(CaretTest, SetSelectionShowsTheCaretOnlyWhenAsked) {
    open();
    ASSERT_EQ(0, set_text(long_text(30)));
    pump();
    uint16_t end = para_to_document_position(&vs->paragraphs, 3, 25);
    ASSERT_EQ(0, SendMessage(view, VM_SETSELECTION, 1, MAKELPARAM(uint16_t(end - 2), end)));
    EXPECT_EQ(1, vs->paragraphs.top_paragraph);
    EXPECT_EQ("25,1-25,3", selection());
    expect_screen("out of sight");
    ASSERT_EQ(0, SendMessage(view, VM_SETSELECTION, 0, MAKELPARAM(uint16_t(end - 2), end)));
    EXPECT_EQ(0, viewport_compare_visible(vs, 25, 3));
    expect_screen("shown");
    check_slice("shown");
}

TEST_F(CaretTest, ReadOnlyKeysScrollAndTheMouseStillSelects) {
    EditCreateParams p = styled_params();
    p.read_only = 1;
    view = make(&p);
    vs = view_of(view);
    ASSERT_EQ(0, set_text(long_text(30)));
    SetFocus(view);
    pump();
    user_caret_state st{};
    user_caret(&st);
    EXPECT_EQ(0, st.owner);  // no caret
    key(VK_DOWN);
    EXPECT_EQ(2, vs->paragraphs.top_paragraph);
    EXPECT_EQ("1,1", caret());
    key(VK_NEXT);
    EXPECT_EQ(11, vs->paragraphs.top_paragraph);
    key(VK_NEXT, false, true);  // Ctrl+Page Down does nothing
    EXPECT_EQ(11, vs->paragraphs.top_paragraph);
    key(VK_END, false, true);
    EXPECT_EQ(30, vs->paragraphs.top_paragraph);
    key(VK_UP);
    EXPECT_EQ(29, vs->paragraphs.top_paragraph);
    key(VK_HOME, false, true);
    EXPECT_EQ(1, vs->paragraphs.top_paragraph);
    key(VK_RIGHT);
    key(VK_DELETE);
    type("x");
    EXPECT_EQ("1,1", caret());
    EXPECT_EQ(0, SendMessage(view, VM_GETMODIFY, 0, 0));
    click(LEFT + 8, TOP + 5);
    click(LEFT + 24, TOP + LINE + 5, MK_SHIFT);
    EXPECT_EQ("1,2-2,4", selection());
    expect_screen("read-only selection");
    // Editable again: the caret comes back where the mouse left it.
    SendMessage(view, VM_SETREADONLY, 0, 0);
    user_caret(&st);
    EXPECT_EQ(view, st.owner);
    EXPECT_EQ(LEFT + 24, st.x);
    EXPECT_EQ(TOP + LINE, st.y);
}

// A caret whose line is not visible is parked outside the window.
TEST_F(CaretTest, CaretOutOfSightIsParked) {
    open();
    ASSERT_EQ(0, set_text(long_text(30)));
    SetFocus(view);
    pump();
    put("2,3");
    user_caret_state st{};
    user_caret(&st);
    EXPECT_EQ(LEFT + 16, st.x);
    EXPECT_EQ(TOP + LINE, st.y);
    SendMessage(view, WM_VSCROLL, SB_PAGEDOWN, 0);
    pump();
    user_caret(&st);
    EXPECT_EQ(-100, st.x);
    EXPECT_EQ(-100, st.y);
    EXPECT_EQ(0, st.hide_count);  // parked, not hidden
    SetFocus(owner);
    user_caret(&st);
    EXPECT_EQ(0, st.owner);
}

}  // namespace
}  // namespace view_test

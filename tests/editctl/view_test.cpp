// The window class, creation and destruction, and the message interface of
// the view (its display is in viewport_test.cpp and paint_test.cpp).
#include <dlfcn.h>

#include "editctl/print.h"
#include "tests/editctl/view_fixture.h"

namespace view_test {
namespace {

using ViewTest = ViewFixture;

TEST_F(ViewTest, ClassIsRegisteredWithItsAttributesAndRemovedByWep) {
    WNDCLASS wc{};
    ASSERT_TRUE(GetClassInfo(0, EDIT_CLASS_NAME, &wc));
    EXPECT_EQ(0x400Bu, wc.style);
    EXPECT_EQ(&VIEWMGRWNDPROC, wc.lpfnWndProc);
    EXPECT_EQ(0, wc.cbClsExtra);
    // The first word of these six bytes holds the handle of the global block with the view's
    // state, which InstanceDataAfterCreation reads back with GetWindowWord.
    EXPECT_EQ(6, wc.cbWndExtra);
    EXPECT_EQ(HBRUSH(COLOR_WINDOW + 1), wc.hbrBackground);
    EXPECT_EQ(0, wc.hCursor);
    EXPECT_EQ(edit_library_instance(), wc.hInstance);
    EXPECT_EQ(edit_library_instance(), GetModuleHandle("LXDSEDIT"));
    EXPECT_EQ(1, edit_library_init());  // already registered
    EXPECT_EQ(1, WEP(0));
    EXPECT_FALSE(GetClassInfo(0, EDIT_CLASS_NAME, &wc));
    EXPECT_EQ(1, edit_library_init());
    EXPECT_TRUE(GetClassInfo(0, EDIT_CLASS_NAME, &wc));
    // WEP takes the library's cursor back too: it can be loaded and unloaded
    // any number of times.
    for (int cycle = 0; cycle < 100; ++cycle) {
        SCOPED_TRACE(cycle);
        ASSERT_EQ(1, WEP(0));
        ASSERT_EQ(1, edit_library_init());
        // Loading the cursor after each init shows that init puts back the resource WEP removed,
        // not just the class.
        ASSERT_NE(0, LoadCursor(edit_library_instance(), MAKEINTRESOURCE(EDIT_CURSOR_HAND)));
    }
}

#ifdef LXDSEDIT_LIBRARY
// The shared library registers the class in its own window service when it
// is loaded, and WEP removes it.
TEST_F(ViewTest, SharedLibraryRegistersTheClassWhenLoaded) {
    // RTLD_NOW resolves every symbol during the load, so an undefined one fails here, with its
    // name in dlerror, and not at some later call.
    void* lib = dlopen(LXDSEDIT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, lib) << dlerror();
    // The library's own copy of the window service's GetClassInfo (C++ linkage).
    auto get_info =
        reinterpret_cast<BOOL (*)(HINSTANCE, LPCSTR, WNDCLASS*)>(dlsym(lib, "_Z12GetClassInfotPKcP8WNDCLASS"));
    // WEP is found by its plain name, but the mangled names looked up for GetClassInfo and
    // user_reset spell out their parameter types. If those types change, dlsym returns null and
    // the assertion on the pointer fails.
    auto wep = reinterpret_cast<int16_t (*)(int16_t)>(dlsym(lib, "WEP"));
    ASSERT_NE(nullptr, get_info);
    ASSERT_NE(nullptr, wep);
    WNDCLASS wc{};
    ASSERT_TRUE(get_info(0, EDIT_CLASS_NAME, &wc));
    EXPECT_EQ(0x400Bu, wc.style);
    EXPECT_EQ(6, wc.cbWndExtra);
    for (const char* name : {"VIEWMGRWNDPROC", "ABORTPROC", "CANCELDLGHANDLER", "ENABLETASKCALLBACK"})
        EXPECT_NE(nullptr, dlsym(lib, name)) << name;
    EXPECT_EQ(1, wep(0));
    EXPECT_FALSE(get_info(0, EDIT_CLASS_NAME, &wc));
    // What the library's window service made for itself goes before it is unloaded.
    auto reset = reinterpret_cast<void (*)()>(dlsym(lib, "_Z10user_resetv"));
    ASSERT_NE(nullptr, reset);
    reset();
    dlclose(lib);
}
#endif

// When has_block is false the test passes a null pointer to CreateWindow and params is not used.
struct Refusal {
    const char* label;
    bool has_block;
    EditCreateParams params;
};
// The literals for markers 128 and 0 are split because an escape would otherwise swallow the digit
// after it: "\x80" followed by 0 would be read as the single escape \x800. The code for marker 0
// is closed by the literal's own terminator, giving the three bytes 0, '0', 0.
const Refusal refusals[] = {
    {"no creation block", false, {}},
    {"text limit 0", true, {M, L, u("|0|"), 0, nullptr, 0}},
    {"style length without a default style", true, {M, L, nullptr, 0, nullptr, 100}},
    {"style length 1", true, {M, 1, u("|"), 0, nullptr, 100}},
    {"negative style length", true, {M, -3, u("|0|"), 0, nullptr, 100}},
    {"marker 128", true, {128, L, u("\x80" "0\x80"), 0, nullptr, 100}},
    {"marker 0", true, {0, L, u("\0" "0"), 0, nullptr, 100}},
    {"default style not a code", true, {M, L, u("|00"), 0, nullptr, 100}},
};

TEST_F(ViewTest, CreationRefusesBadBlocksAndLeavesNothingBehind) {
    int windows = user_window_count();
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(0, make(r.has_block ? &r.params : nullptr));
        // Checked after each row, so that a leak is reported under the label of the block that
        // caused it.
        EXPECT_EQ(blocks_before, kernel_live_blocks());
        EXPECT_EQ(windows, user_window_count());
    }
    // Plain text ignores the marker and the default style.
    EditCreateParams plain{0, 0, nullptr, 0, "ignored", 100};
    view = make(&plain);
    ASSERT_NE(0, view);
    // A style length of 0 makes the control plain. It then has no clipboard format of its own,
    // although the block names one.
    EXPECT_EQ(0, view_of(view)->clipboard_format);
}

// Creation is repeated with its first allocation failing, then its second, and so on, until n is
// larger than the number of allocations it makes and it succeeds. Each allocation on the way has
// then failed once, and after each failure the block count must be back where it started.
TEST_F(ViewTest, CreationFailingForMemoryFreesWhatItTook) {
    EditCreateParams p = styled_params();
    for (uint32_t n = 1;; ++n) {
        SCOPED_TRACE(n);
        // Ends the loop if creation never succeeds; the limit must stay above the number of
        // allocations a creation makes.
        ASSERT_LT(n, 100u);
        fault_reset();
        fault_fail_nth(FAULT_ALLOC, n, 0);
        HWND h = make(&p);
        // When creation succeeds the nth allocation was never reached and the fault is still
        // armed. Without this reset it would hit the work done below.
        fault_reset();
        if (h) {
            view = h;
            break;
        }
        EXPECT_EQ(blocks_before, kernel_live_blocks());
    }
    vs = view_of(view);
    ASSERT_EQ(0, set_text("works\r\nafter all"));
    EXPECT_EQ("|0|works\r\n|0|after all\r\n", text());
}

TEST_F(ViewTest, DestroyFreesEveryBlock) {
    open();
    std::string doc;
    for (int k = 0; k < 300; ++k) doc += "|1|some |2|styled|0| words in a paragraph that wraps onto more lines\r\n";
    ASSERT_EQ(0, set_text(doc));
    pump();
    SendMessage(view, WM_VSCROLL, SB_PAGEDOWN, 0);
    SendMessage(view, WM_VSCROLL, SB_THUMBPOSITION, MAKELPARAM(60, 0));
    SendMessage(view, VM_SETMODIFY, 1, 0);
    MoveWindow(view, 0, 0, 500, 390, TRUE);
    pump();
    // Two blocks for each of the 300 lines is the least expected here, so the final comparison is
    // known to cover a document that really held memory.
    EXPECT_GT(kernel_live_blocks(), blocks_before + 600);
    ASSERT_TRUE(DestroyWindow(view));
    EXPECT_EQ(nullptr, view_of(view));
    view = 0;
    EXPECT_EQ(blocks_before, kernel_live_blocks());
}

TEST_F(ViewTest, InstanceDataAfterCreation) {
    open();
    // An empty document still counts its style code and line end, 3 + 2 = 5 bytes, while
    // VM_GETTEXT hands out an empty string for it.
    EXPECT_EQ(L + 2, SendMessage(view, WM_GETTEXTLENGTH, 0, 0));
    EXPECT_EQ("", text());
    EXPECT_EQ(LINE, vs->line_height);
    EXPECT_EQ(64, vs->tab_width);
    EXPECT_EQ(LEFT, vs->caret.left_margin);
    EXPECT_EQ(TOP, vs->caret.top_margin);
    EXPECT_EQ(2, vs->caret.width);
    EXPECT_EQ(16, vs->caret.height);
    EXPECT_EQ(1, vs->caret.paragraph);
    EXPECT_EQ(1, vs->caret.character);
    EXPECT_EQ(0, std::memcmp(vs->caret.current_style, "|0|", 3));
    EXPECT_EQ(1, vs->paragraphs_locked);
    EXPECT_EQ(uint16_t(RegisterClipboardFormat("LX styled")), vs->clipboard_format);
    EXPECT_EQ(65535, vs->text_limit);
    EXPECT_EQ(0, vs->scroll_position);
    int lo = -1, hi = -1;
    GetScrollRange(view, SB_VERT, &lo, &hi);
    EXPECT_EQ(0, lo);
    EXPECT_EQ(100, hi);
    EXPECT_EQ(GlobalHandle(vs), GetWindowWord(view, 0));
    EXPECT_EQ("0", parent.styles.substr(0, 1));  // the default style's font was measured
}

TEST_F(ViewTest, PlainControlSendsNoFontRequests) {
    EditCreateParams plain{'|', 0, nullptr, 0, "ignored", 1000};
    view = make(&plain);
    ASSERT_NE(0, view);
    vs = view_of(view);
    // Without style codes only the line end is counted.
    EXPECT_EQ(2, SendMessage(view, WM_GETTEXTLENGTH, 0, 0));
    ASSERT_EQ(0, set_text("a|b\r\nc"));  // the marker is an ordinary character here
    pump();
    EXPECT_EQ("a|b\r\nc\r\n", text());
    EXPECT_EQ("", parent.styles);
}

TEST_F(ViewTest, SetTextNotifiesAndClearsTheModifiedFlag) {
    open();
    SendMessage(view, VM_SETMODIFY, 1, 0);
    EXPECT_EQ(1, SendMessage(view, VM_GETMODIFY, 0, 0));
    parent.notes.clear();
    ASSERT_EQ(0, set_text("one\r\n|1|two"));
    // The order matters: VN_CHANGE comes before VN_UPDATE, and a refused text, as further down,
    // sends neither.
    EXPECT_EQ((std::vector<int16_t>{VN_CHANGE, VN_UPDATE}), parent.notes);
    EXPECT_EQ(0, SendMessage(view, VM_GETMODIFY, 0, 0));
    // The last terminator is the one the empty text had: it keeps the default style.
    EXPECT_EQ("|0|one\r\n|1|two|0|\r\n", text());
    EXPECT_EQ(0, std::memcmp(vs->caret.current_style, "|0|", 3));
    EXPECT_EQ(2, vs->visible_lines);  // shown at once

    // The current style is the new text's first code.
    ASSERT_EQ(0, set_text("|2|bold"));
    EXPECT_EQ(0, std::memcmp(vs->caret.current_style, "|2|", 3));

    // Malformed text fails and keeps the text there was.
    parent.notes.clear();
    // The text ends after two of the three bytes of a style code, so it is refused as a whole; the
    // valid part before it is not taken over.
    EXPECT_EQ(1, set_text("broken |1"));
    EXPECT_EQ("|2|bold|0|\r\n", text());
    EXPECT_TRUE(parent.notes.empty());
    // A buffer size of 0 has no room even for a terminator and is answered with 1.
    EXPECT_EQ(1, SendMessage(view, VM_GETTEXT, 0, reinterpret_cast<LPARAM>(nullptr)));
}

TEST_F(ViewTest, SetTextLongerThanTheLimitKeepsItAndShowsIt) {
    EditCreateParams p = styled_params(12);
    view = make(&p);
    ASSERT_NE(0, view);
    vs = view_of(view);
    // VM_SETTEXT has three answers: 0 for text taken over, -1 for text taken over although it
    // exceeds the limit (25 characters against 12 here), and 1 for text refused, with the old text
    // kept.
    EXPECT_EQ(-1, set_text("a text longer than twelve"));
    EXPECT_EQ("|0|a text longer than twelve\r\n", text());
    pump();
    EXPECT_EQ(1, vs->visible_lines);
    EXPECT_EQ(0, set_text("short"));
}

TEST_F(ViewTest, HoldsAsManyParagraphsAsTheSixteenBitList) {
    open();
    std::string doc;
    // This adds one paragraph less than the maximum, so "last" fills the list exactly, and
    // "one\r\ntoo many" goes one over and is refused.
    for (uint32_t k = 1; k < EDIT_PARAGRAPHS_MAX; ++k) doc += "p\r\n";
    ASSERT_EQ(0, set_text(doc + "last"));
    EXPECT_EQ(unsigned(EDIT_PARAGRAPHS_MAX), para_count(&vs->paragraphs));
    EXPECT_EQ(1, set_text(doc + "one\r\ntoo many"));
    EXPECT_EQ(unsigned(EDIT_PARAGRAPHS_MAX), para_count(&vs->paragraphs));
    pump();
    SendMessage(view, WM_VSCROLL, SB_BOTTOM, 0);
    pump();
    // Each paragraph fits on one line, and SB_BOTTOM makes the document's last line the top line,
    // so top is the last paragraph.
    EXPECT_EQ(unsigned(EDIT_PARAGRAPHS_MAX), vs->paragraphs.top_paragraph);
}

TEST_F(ViewTest, StandardTextMessagesServeTheTitle) {
    open();
    ASSERT_EQ(0, set_text("document"));
    // SetWindowText reaches only the window's title; the document changes through VM_SETTEXT.
    // WM_GETTEXTLENGTH is the exception among the standard messages here and measures the
    // document.
    EXPECT_TRUE(SetWindowText(view, "title"));
    char buf[32] = {};
    EXPECT_EQ(5, GetWindowText(view, buf, sizeof buf));
    EXPECT_STREQ("title", buf);
    EXPECT_EQ("|0|document\r\n", text());
    EXPECT_EQ(L + 8 + 2, SendMessage(view, WM_GETTEXTLENGTH, 0, 0));  // the document's length
    for (UINT m : {WM_USER + 19, WM_USER + 26, WM_USER + 27, WM_USER + 28, WM_USER + 29})
        EXPECT_EQ(0, SendMessage(view, m, 1, 2));
    EXPECT_EQ("|0|document\r\n", text());
}

TEST_F(ViewTest, ReadOnlyChoosesTheCursorAndChangesOnlyOnce) {
    open();
    SetCursorPos(30, 30);
    SendMessage(view, WM_SETCURSOR, view, MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
    EXPECT_EQ(LoadCursor(0, IDC_IBEAM), user_current_cursor());

    // The view needs the focus first, since otherwise it would have no caret to give up and no
    // VN_KILLFOCUS to send.
    SetFocus(view);
    parent.notes.clear();
    uint32_t queued = user_queue_length();
    EXPECT_EQ(0, SendMessage(view, VM_SETREADONLY, 1, 0));
    EXPECT_EQ(1, vs->read_only);
    EXPECT_EQ((std::vector<int16_t>{VN_KILLFOCUS}), parent.notes);  // the caret goes
    EXPECT_EQ(queued + 1, user_queue_length());                      // WM_SETCURSOR posted
    pump();
    HINSTANCE instance = 0;
    LPCSTR name = nullptr;
    ASSERT_TRUE(user_cursor_info(user_current_cursor(), &instance, &name));
    EXPECT_EQ(edit_library_instance(), instance);
    EXPECT_EQ(MAKEINTRESOURCE(EDIT_CURSOR_HAND), name);

    parent.notes.clear();
    // Any nonzero value counts as read only, so 5 equals the 1 already set: no message is posted
    // and no notification sent.
    EXPECT_EQ(0, SendMessage(view, VM_SETREADONLY, 5, 0));  // the same value: nothing
    EXPECT_EQ(queued, user_queue_length());
    EXPECT_TRUE(parent.notes.empty());
    EXPECT_EQ(0, SendMessage(view, VM_SETREADONLY, 0, 0));
    EXPECT_EQ((std::vector<int16_t>{VN_SETFOCUS}), parent.notes);
    EXPECT_EQ(0, vs->read_only);
    // Outside the client area the default procedure decides.
    SendMessage(view, WM_SETCURSOR, view, MAKELPARAM(0, WM_MOUSEMOVE));
}

struct Geometry {
    int width, height;
    int text_width, text_height, lines_per_page;
};
// The text width is the width less a margin of 20 on both sides, the text height is the height
// less 4 above and below, and neither goes below 0. The page is the whole lines that fit, but at
// least one: height 200 gives 192 and 192 / 18 = 10 lines, while height 5 gives 0 and still one
// line.
const Geometry geometries[] = {
    {40, 200, 0, 192, 10},    {300, 200, 260, 192, 10}, {41, 100, 1, 92, 5},
    {300, 10, 260, 2, 1},     {300, 5, 260, 0, 1},   {300, 26, 260, 18, 1},
};

TEST_F(ViewTest, GeometryFollowsTheClientSize) {
    open();
    for (const Geometry& g : geometries) {
        SCOPED_TRACE(testing::Message() << g.width << "x" << g.height);
        pump();
        // No pump follows, so the checks see the state straight after the resize: the new measures
        // are in place, but the line layout is still marked as out of date.
        MoveWindow(view, 0, 0, g.width, g.height, TRUE);
        EXPECT_EQ(g.text_width, vs->text_width);
        EXPECT_EQ(g.text_height, vs->text_height);
        EXPECT_EQ(g.lines_per_page, vs->lines_per_page);
        EXPECT_EQ(0, vs->text_area.left);
        EXPECT_EQ(TOP, vs->text_area.top);
        EXPECT_EQ(g.width, vs->text_area.right);
        // The area ends after the last whole line: at height 200 that is 4 + 18 * 10 = 184, not
        // 196.
        EXPECT_EQ(TOP + LINE * g.lines_per_page, vs->text_area.bottom);
        EXPECT_GE(vs->visible_cache_lines, g.lines_per_page);
        EXPECT_EQ(0, vs->layout_valid);
    }
    // A height of 0 and minimising are ignored.
    MoveWindow(view, 0, 0, 300, 0, TRUE);
    EXPECT_EQ(1, vs->lines_per_page);
    EXPECT_EQ(26 - 8, vs->text_height);
    // Had this size been taken, the text height would be 100 - 8 = 92 and not the 18 left by the
    // last row of the table.
    SendMessage(view, WM_SIZE, SIZE_MINIMIZED, MAKELPARAM(100, 100));
    EXPECT_EQ(26 - 8, vs->text_height);
}

TEST_F(ViewTest, SetFontTakesItsMetrics) {
    open();
    pump();
    HFONT big = CreateFont(32, 16, 0, 0, FW_NORMAL, 0, 0, 0, ANSI_CHARSET, 0, 0, 0, 0, "Test");
    EXPECT_EQ(0, SendMessage(view, VM_SETFONT, big, 0));
    // The line height is 32 + 32 / 8 = 36 and a tab is eight character widths, 8 * 16 = 128. The
    // window keeps its size, so fewer of the taller lines fit, 192 / 36 = 5.
    EXPECT_EQ(36, vs->line_height);
    EXPECT_EQ(128, vs->tab_width);
    EXPECT_EQ(32, vs->caret.height);
    EXPECT_EQ(TOP, vs->caret.top_margin);  // kept from creation
    EXPECT_EQ(192 / 36, vs->lines_per_page);
    EXPECT_EQ(0, vs->layout_valid);
    RECT dirty{};
    EXPECT_TRUE(GetUpdateRect(view, &dirty, FALSE));
    EXPECT_EQ(1, SendMessage(view, VM_SETFONT, 0x7777, 0));  // not a font
    EXPECT_EQ(36, vs->line_height);
    pump();
    DeleteObject(big);
}

// Re-entry through the parent's answers to font requests.
int reentry_result = 0;
// Global because the parent's hooks are plain function pointers, so the lambda below cannot
// capture anything.
int reentries = 0;

TEST_F(ViewTest, ChangesAskedForWhilePaintingAreRefusedOrPutOff) {
    open();
    ASSERT_EQ(0, set_text("|1|one |2|two\r\nthree"));
    pump();
    reentries = 0;
    parent.on_request = [](HWND v) {
        // Only the first font request acts; the later ones of the same paint would repeat the
        // changes.
        if (reentries++ > 0) return;
        reentry_result = int(SendMessage(v, VM_SETTEXT, 0, reinterpret_cast<LPARAM>("replaced")));
        MoveWindow(v, 0, 0, 300, 100, TRUE);
        SendMessage(v, WM_VSCROLL, SB_LINEDOWN, 0);
        PostMessage(v, VM_UPDATESCROLL, 0, 0);
    };
    InvalidateRect(view, nullptr, TRUE);
    UpdateWindow(view);
    parent.on_request = nullptr;
    // The text was refused with 1 because the paint was still reading the old one.
    EXPECT_EQ(1, reentry_result);
    // "three" has no code of its own and carries on in style 2, the style in force at the end of
    // the paragraph before it.
    EXPECT_EQ("|1|one |2|two\r\n|2|three|0|\r\n", text());
    EXPECT_EQ(5, vs->lines_per_page);  // the resize was done when the paint returned
    // The line scroll asked for during the paint was dropped, unlike the resize, which was only
    // put off.
    EXPECT_EQ(1, vs->paragraphs.top_paragraph);
    pump();
    EXPECT_EQ(2, vs->visible_lines);
}

TEST_F(ViewTest, ParentDestroyingTheControlWhileItPaintsFreesItAfterwards) {
    open();
    ASSERT_EQ(0, set_text("|1|one |2|two\r\nthree"));
    pump();
    // The window is destroyed from inside its own paint, which still works with the view's state.
    // That state has to outlive the destruction until the paint returns, and the block count then
    // shows that it was freed.
    parent.on_request = [](HWND v) { DestroyWindow(v); };
    InvalidateRect(view, nullptr, TRUE);
    UpdateWindow(view);
    parent.on_request = nullptr;
    EXPECT_FALSE(IsWindow(view));
    view = 0;
    EXPECT_EQ(blocks_before, kernel_live_blocks());
}

// Destroys the control as soon as it reports a change, taking its handle from the low word of lp,
// where the high word is the code. Everything else goes to parent_proc, so font requests are still
// served from the fixture's parent.
LRESULT destroying_parent(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_COMMAND && int16_t(HIWORD(lp)) == VN_CHANGE) {
        DestroyWindow(HWND(LOWORD(lp)));
        return 0;
    }
    return parent_proc(hwnd, msg, wp, lp);
}

TEST_F(ViewTest, ParentDestroyingTheControlOnANotification) {
    WNDCLASS wc{};
    wc.lpfnWndProc = destroying_parent;
    wc.lpszClassName = "DestroyingParent";
    ASSERT_NE(0, RegisterClass(&wc));
    HWND other = CreateWindow("DestroyingParent", "", WS_OVERLAPPED, 0, 0, 300, 200, 0, 0, 0, nullptr);
    EditCreateParams p = styled_params();
    HWND v = CreateWindow(EDIT_CLASS_NAME, "", WS_CHILD | WS_VISIBLE, 0, 0, 200, 100, other, 3, 0, &p);
    ASSERT_NE(0, v);
    // VN_CHANGE arrives while this call is still running, so the control is gone before it
    // returns. It must still answer 0 and must not use its freed state for the steps that follow
    // the notification.
    EXPECT_EQ(0, SendMessage(v, VM_SETTEXT, 0, reinterpret_cast<LPARAM>("gone")));
    EXPECT_FALSE(IsWindow(v));
    DestroyWindow(other);
    EXPECT_EQ(blocks_before, kernel_live_blocks());
}

// Selection, editing and printing are not built yet: their messages answer
// as a control that cannot act.
TEST_F(ViewTest, SelectionEditingAndPrintingAnswerThatNothingWasDone) {
    open();
    ASSERT_EQ(0, set_text("text"));
    char buf[8] = "x";
    // A size of 0 is an error, answered with 1, whereas an empty selection is none: it gives 0 and
    // an empty string. The "x" in the buffer shows that the terminator was really written.
    EXPECT_EQ(1, SendMessage(view, VM_GETSELTEXT, 0, reinterpret_cast<LPARAM>(buf)));
    EXPECT_EQ(0, SendMessage(view, VM_GETSELTEXT, sizeof buf, reinterpret_cast<LPARAM>(buf)));
    EXPECT_STREQ("", buf);  // nothing selected
    EXPECT_EQ(0, SendMessage(view, VM_GETSELTEXTSTYLED, sizeof buf, reinterpret_cast<LPARAM>(buf)));
    EXPECT_EQ(0, SendMessage(view, VM_CANUNDO, 0, 0));
    EXPECT_EQ(0, SendMessage(view, VM_UNDO, 0, 0));  // nothing to undo
    EXPECT_EQ(PRINT_E_FAILED, SendMessage(view, VM_PRINT, 0, 0));
    EXPECT_EQ("|0|text\r\n", text());
}

}  // namespace
}  // namespace view_test

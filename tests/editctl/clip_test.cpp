// The clipboard commands: what a copy puts on the clipboard, what a paste
// takes, and clipboard data that is damaged or comes from elsewhere.
#include "tests/editctl/view_fixture.h"

namespace view_test {
namespace {

class ClipTest : public ViewFixture {
protected:
    void SetUp() override {
        ViewFixture::SetUp();
        user_clipboard_reset();
    }
    // The bytes of a format on the clipboard, its whole block; "absent" when not there.
    std::string block(UINT format) {
        if (!IsClipboardFormatAvailable(format)) return "absent";
        EXPECT_TRUE(OpenClipboard(owner));
        HGLOBAL h = GetClipboardData(format);
        std::string out(static_cast<const char*>(GlobalLock(h)), GlobalSize(h));
        GlobalUnlock(h);
        CloseClipboard();
        return out;
    }
    // Puts exactly these bytes on the clipboard as the only format.
    void put(UINT format, const std::string& bytes) {
        HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, DWORD(bytes.size()));
        std::memcpy(GlobalLock(h), bytes.data(), bytes.size());
        GlobalUnlock(h);
        ASSERT_TRUE(OpenClipboard(owner));
        EmptyClipboard();
        ASSERT_EQ(h, SetClipboardData(format, h));
        CloseClipboard();
    }
    void select(uint16_t s, uint16_t e) { ASSERT_EQ(0, SendMessage(view, VM_SETSELECTION, 1, MAKELPARAM(s, e))); }
    UINT styled_format() { return RegisterClipboardFormat("LX styled"); }
};

TEST_F(ClipTest, CopyPutsBothFormatsAndCutDeletesAfterwards) {
    open();
    ASSERT_EQ(0, set_text("|1|ab|2|cd\r\nef"));
    EXPECT_EQ(0, SendMessage(view, VM_COPY, 0, 0));  // nothing selected: nothing copied
    EXPECT_EQ(0, CountClipboardFormats());
    select(2, 8);
    EXPECT_EQ(0, SendMessage(view, VM_COPY, 0, 0));
    EXPECT_EQ(std::string("bcd\r\ne\0", 7), block(CF_TEXT));  // the plain size and its zero
    EXPECT_EQ(std::string("|1|b|2|cd\r\n|2|e\0", 16), block(styled_format()));
    EXPECT_EQ(view, GetClipboardOwner());
    EXPECT_EQ("|1|ab|2|cd\r\n|2|ef|0|\r\n", text());
    EXPECT_EQ(0, SendMessage(view, VM_CUT, 0, 0));
    EXPECT_EQ("|1|a|2|f|0|\r\n", text());
    EXPECT_EQ("", selection());
    // Pasting the private format puts the styles back.
    EXPECT_EQ(0, SendMessage(view, VM_PASTE, 0, 0));
    EXPECT_EQ("|1|ab|2|cd\r\n|2|ef|0|\r\n", text());
    EXPECT_EQ(1, SendMessage(view, VM_CANUNDO, 0, 0));
}

TEST_F(ClipTest, PlainControlCopiesOnlyText) {
    EditCreateParams plain{0, 0, nullptr, 0, "LX styled", 1000};
    view = make(&plain);
    vs = view_of(view);
    ASSERT_EQ(0, set_text("a|b\r\nc"));
    select(1, 0);
    EXPECT_EQ(0, SendMessage(view, VM_COPY, 0, 0));
    EXPECT_EQ(1, CountClipboardFormats());
    EXPECT_EQ(std::string("a|b\r\nc\0", 7), block(CF_TEXT));  // no codes: the marker is a character
    // Pasting plain text into a plain control keeps every byte.
    EXPECT_EQ(0, SendMessage(view, VM_PASTE, 0, 0));
    EXPECT_EQ("a|b\r\nc\r\n", text());
}

TEST_F(ClipTest, CopyWithoutMemoryLeavesTheClipboardAsItWas) {
    open();
    ASSERT_EQ(0, set_text("one two"));
    put(CF_TEXT, std::string("old\0", 4));
    select(1, 4);
    for (uint32_t n = 1; n <= 2; ++n) {  // the plain block, the styled block
        SCOPED_TRACE(n);
        fault_fail_nth(FAULT_ALLOC, n, 0);
        EXPECT_EQ(-1, SendMessage(view, VM_COPY, 0, 0));
        fault_reset();
        EXPECT_EQ(std::string("old\0", 4), block(CF_TEXT));
        EXPECT_EQ("absent", block(styled_format()));
        fault_fail_nth(FAULT_ALLOC, n, 0);
        EXPECT_EQ(-1, SendMessage(view, VM_CUT, 0, 0));
        fault_reset();
        EXPECT_EQ("|0|one two\r\n", text());
    }
    // The clipboard open elsewhere: nothing copied, nothing cut.
    ASSERT_TRUE(OpenClipboard(owner));
    EXPECT_EQ(1, SendMessage(view, VM_CUT, 0, 0));
    CloseClipboard();
    EXPECT_EQ("|0|one two\r\n", text());
}

// Plain text from another program: markers left out, every kind of line
// end a paragraph break, nothing read past the first zero or the block.
struct PlainCase {
    const char* label;
    std::string bytes;
    const char* text;
};
const PlainCase plain_cases[] = {
    {"markers left out", std::string("a|1|b\0", 6), "|0|x a1b y\r\n"},
    {"CR LF", std::string("a\r\nb\0", 5), "|0|x a\r\n|0|b y\r\n"},
    {"lone LF", std::string("a\nb\0", 4), "|0|x a\r\n|0|b y\r\n"},
    {"lone CR", std::string("a\rb\0", 4), "|0|x a\r\n|0|b y\r\n"},
    {"LF CR", std::string("a\n\rb\0", 5), "|0|x a\r\n|0|\r\n|0|b y\r\n"},
    {"a zero ends the text", std::string("ab\0cd", 5), "|0|x ab y\r\n"},
    {"no zero in the block", std::string("abc", 3), "|0|x abc y\r\n"},
    {"only markers", std::string("|||\0", 4), "|0|x  y\r\n"},
};

TEST_F(ClipTest, PastedPlainTextIsCleaned) {
    open();
    for (const PlainCase& c : plain_cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(0, set_text("|0|x  y"));
        select(3, 3);
        put(CF_TEXT, c.bytes);
        EXPECT_EQ(0, SendMessage(view, VM_PASTE, 0, 0));
        EXPECT_EQ(c.text, text());
        EXPECT_EQ(0, para_store_verify(&vs->paragraphs));
    }
}

// Styled data is inserted as it is, or refused whole: a selection it would
// replace stays, and nothing past the block is read.
struct StyledCase {
    const char* label;
    std::string bytes;
    LRESULT result;
    const char* text;
};
const StyledCase styled_cases[] = {
    {"well formed", std::string("|1|new|2|\r\n\0", 12), 0, "|0|x |1|new|2|\r\n|0| y\r\n"},
    {"no zero in the block", std::string("|1|new", 6), 0, "|0|x |1|new|0| y\r\n"},
    {"a code cut by the block's end", std::string("|1|ab|2", 7), 1, "|0|x old y\r\n"},
    {"a code at the end", std::string("|1|ab|2|\0", 9), 1, "|0|x old y\r\n"},
    {"a zero inside a code", std::string("|1\0|ab", 6), 1, "|0|x old y\r\n"},
    {"a code with no character", std::string("|1||2|ab\0", 9), 1, "|0|x old y\r\n"},
    {"a marker that is not a code", std::string("a|bc\0", 5), 1, "|0|x old y\r\n"},
    {"empty", std::string("\0abc", 4), -1, "|0|x old y\r\n"},
    {"an empty block", std::string(), -1, "|0|x old y\r\n"},
};

TEST_F(ClipTest, PastedStyledDataIsInsertedOrRefusedWhole) {
    for (const StyledCase& c : styled_cases) {
        SCOPED_TRACE(c.label);
        if (view) DestroyWindow(view);
        open();  // a new view: the last terminator takes the default style
        ASSERT_EQ(0, set_text("x old y"));
        select(3, 6);
        put(styled_format(), c.bytes);
        EXPECT_EQ(c.result, SendMessage(view, VM_PASTE, 0, 0));
        EXPECT_EQ(c.text, text());
        if (c.result != 0) {
            EXPECT_EQ("1,3-1,6", selection());
        }
        EXPECT_EQ(0, para_store_verify(&vs->paragraphs));
    }
}

TEST_F(ClipTest, PasteAnswersTheLimitReadOnlyAndAnEmptyClipboard) {
    EditCreateParams p = styled_params(20);
    view = make(&p);
    vs = view_of(view);
    ASSERT_EQ(0, set_text("abcdef"));  // 11 bytes
    EXPECT_EQ(0, SendMessage(view, VM_PASTE, 0, 0));  // nothing on the clipboard
    put(CF_TEXT, std::string("1234567890\0", 11));
    EXPECT_EQ(-1, SendMessage(view, VM_PASTE, 0, 0));  // 11 + 10 bytes would pass 20
    put(CF_TEXT, std::string("12345678\0", 9));
    user_record_start(1u << UEV_CURSOR);
    EXPECT_EQ(0, SendMessage(view, VM_PASTE, 0, 0));
    // The wait cursor meanwhile, the cursor before it afterwards.
    ASSERT_EQ(2u, user_record_count());
    EXPECT_EQ(LoadCursor(0, IDC_WAIT), user_record_get(0)->object);
    user_record_stop();
    EXPECT_EQ("|0|12345678abcdef\r\n", text());
    SendMessage(view, VM_SETREADONLY, 1, 0);
    EXPECT_EQ(0, SendMessage(view, VM_PASTE, 0, 0));
    EXPECT_EQ("|0|12345678abcdef\r\n", text());
}

}  // namespace
}  // namespace view_test

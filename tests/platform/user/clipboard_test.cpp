// Clipboard: registered formats and the ownership of the blocks set on it.
#include <cstring>

#include "tests/platform/user/user_fixture.h"

using ufix::UserTest;

namespace {

// The size includes the closing NUL. The block is returned unlocked and belongs to the caller, who
// must free it or hand it to the clipboard.
HGLOBAL text_block(const char* s) {
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, static_cast<DWORD>(std::strlen(s) + 1));
    std::memcpy(GlobalLock(h), s, std::strlen(s) + 1);
    GlobalUnlock(h);
    return h;
}

}  // namespace

TEST_F(UserTest, RegisteredFormatsAreStablePerName) {
    UINT a = RegisterClipboardFormat("LXDSEDIT Styled Text");
    // Registered formats lie at 0xC000 and above, apart from predefined ones such as CF_TEXT.
    EXPECT_GE(a, 0xC000u);
    EXPECT_EQ(a, RegisterClipboardFormat("lxdsedit styled text"));
    UINT b = RegisterClipboardFormat("Other");
    EXPECT_NE(a, b);
    EXPECT_EQ(0u, RegisterClipboardFormat(""));
    user_reset();
    EXPECT_EQ(a, RegisterClipboardFormat("LXDSEDIT Styled Text"));  // for the whole process
}

TEST_F(UserTest, ClipboardOwnsItsBlocksAndFreesThemOnReplaceAndEmpty) {
    HWND w = make("w");
    // Taken after the window is made and before any block, so later differences count only blocks
    // of this test.
    uint32_t base = kernel_live_blocks();
    UINT styled = RegisterClipboardFormat("Styled");
    HGLOBAL early = text_block("x");
    EXPECT_EQ(0, SetClipboardData(CF_TEXT, early));  // not open: the caller keeps the block
    EXPECT_EQ(0, GlobalFree(early));

    ASSERT_TRUE(OpenClipboard(w));
    EXPECT_FALSE(OpenClipboard(w));
    EXPECT_TRUE(EmptyClipboard());
    EXPECT_EQ(w, GetClipboardOwner());
    HGLOBAL first = text_block("first");
    EXPECT_EQ(first, SetClipboardData(CF_TEXT, first));
    // The block is now the clipboard's: it stays alive, and the test must not free it.
    EXPECT_EQ(base + 1, kernel_live_blocks());
    HGLOBAL second = text_block("second");
    SetClipboardData(CF_TEXT, second);  // replaces and frees the first
    EXPECT_EQ(base + 1, kernel_live_blocks());
    // A size of 0 shows that the old handle no longer names a block.
    EXPECT_EQ(0u, GlobalSize(first));
    SetClipboardData(styled, text_block("styled"));
    EXPECT_TRUE(CloseClipboard());

    EXPECT_TRUE(IsClipboardFormatAvailable(CF_TEXT));
    EXPECT_TRUE(IsClipboardFormatAvailable(styled));
    EXPECT_FALSE(IsClipboardFormatAvailable(CF_OEMTEXT));
    EXPECT_EQ(0, GetClipboardData(CF_TEXT));  // closed
    ASSERT_TRUE(OpenClipboard(0));
    HGLOBAL got = GetClipboardData(CF_TEXT);
    // The clipboard hands out its own block and not a copy, so the reader unlocks it but does not
    // free it.
    ASSERT_EQ(second, got);
    EXPECT_STREQ("second", static_cast<const char*>(GlobalLock(got)));
    GlobalUnlock(got);
    EXPECT_EQ(2, CountClipboardFormats());
    EXPECT_TRUE(EmptyClipboard());
    CloseClipboard();
    EXPECT_EQ(base, kernel_live_blocks());
    EXPECT_FALSE(IsClipboardFormatAvailable(CF_TEXT));

    OpenClipboard(w);
    SetClipboardData(CF_TEXT, text_block("left over"));
    CloseClipboard();
    // The block left on the closed clipboard is freed by the reset, without opening it again.
    user_clipboard_reset();
    EXPECT_EQ(base, kernel_live_blocks());
}

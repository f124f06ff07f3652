// Tests of message boxes, string tables, exit, the mode flags and the
// module and procedure lookup.
#include "platform/kernel/kernel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The message box history and the mode flags are shared by the whole process. Both are put back
// after each test, so that one which changes the flags does not affect the next.
class SystemTest : public ::testing::Test {
protected:
    void SetUp() override { kernel_clear_message_boxes(); }
    void TearDown() override {
        kernel_clear_message_boxes();
        kernel_set_win_flags(WF_PMODE | WF_CPU386 | WF_ENHANCED);
    }
};

TEST_F(SystemTest, MessageBoxIsRecordedAndWrittenAsOneLine) {
    ::testing::internal::CaptureStderr();
    int rc = MessageBox(7, "Error #2\n key value", "quarn Error", MB_OK | MB_ICONSTOP);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(IDOK, rc);
    // On stderr the line break is written as a backslash and an n, which keeps one box to one
    // line; the recorded text below keeps the real line break.
    EXPECT_EQ("MessageBox [quarn Error] Error #2\\n key value\n", err);
    kernel_message_box box{};
    ASSERT_TRUE(kernel_last_message_box(0, &box));
    EXPECT_EQ(7, box.owner);
    EXPECT_STREQ("Error #2\n key value", box.text);
    EXPECT_STREQ("quarn Error", box.caption);
    EXPECT_EQ(UINT(MB_OK | MB_ICONSTOP), box.style);
    EXPECT_EQ(1u, kernel_message_box_count());

    // No caption: the system's; no text: empty.
    MessageBox(0, nullptr, nullptr, MB_OK);
    ASSERT_TRUE(kernel_last_message_box(0, &box));
    EXPECT_STREQ("", box.text);
    EXPECT_STREQ(KERNEL_DEFAULT_CAPTION, box.caption);
    // An entry exists at this index, but a null destination still gives false.
    EXPECT_FALSE(kernel_last_message_box(0, nullptr));
}

// The result is chosen by position among the buttons of the style: the third of Yes, No and Cancel
// is IDCANCEL. A default button beyond the last one falls back, so MB_OK with MB_DEFBUTTON3 gives
// IDOK.
TEST_F(SystemTest, MessageBoxReturnsTheDefaultButton) {
    struct row { UINT style; int want; };
    const row rows[] = {
        {MB_OK, IDOK},
        {MB_OKCANCEL, IDOK},
        {MB_OKCANCEL | MB_DEFBUTTON2, IDCANCEL},
        {MB_ABORTRETRYIGNORE, IDABORT},
        {MB_ABORTRETRYIGNORE | MB_DEFBUTTON2, IDRETRY},
        {MB_ABORTRETRYIGNORE | MB_DEFBUTTON3, IDIGNORE},
        {MB_YESNOCANCEL | MB_ICONQUESTION, IDYES},
        {MB_YESNOCANCEL | MB_DEFBUTTON3, IDCANCEL},
        {MB_YESNO | MB_DEFBUTTON2, IDNO},
        {MB_RETRYCANCEL, IDRETRY},
        {MB_OK | MB_DEFBUTTON3, IDOK},
    };
    ::testing::internal::CaptureStderr();
    for (const row& r : rows) EXPECT_EQ(r.want, MessageBox(0, "t", "c", r.style)) << r.style;
    ::testing::internal::GetCapturedStderr();
}

// Index 0 is the newest box. After boxes 0 to 19 and the long one, index 1 is "19" and index 15 is
// "5", the oldest of the 16 kept. The count covers all 21 boxes, including those dropped from the
// history.
TEST_F(SystemTest, HistoryKeepsTheLast16AndCutsLongTexts) {
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 20; ++i) MessageBox(0, std::to_string(i).c_str(), "c", MB_OK);
    std::string long_text(2000, 'a');
    std::string long_caption(300, 'b');
    MessageBox(0, long_text.c_str(), long_caption.c_str(), MB_OK);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(21u, kernel_message_box_count());
    kernel_message_box box{};
    ASSERT_TRUE(kernel_last_message_box(0, &box));
    // Texts are cut to 1023 characters and captions to 255.
    EXPECT_EQ(1023u, std::strlen(box.text));
    EXPECT_EQ(255u, std::strlen(box.caption));
    ASSERT_TRUE(kernel_last_message_box(1, &box));
    EXPECT_STREQ("19", box.text);
    ASSERT_TRUE(kernel_last_message_box(15, &box));
    EXPECT_STREQ("5", box.text);
    EXPECT_FALSE(kernel_last_message_box(16, &box));
    EXPECT_FALSE(kernel_last_message_box(-1, &box));
    kernel_clear_message_boxes();
    EXPECT_EQ(0u, kernel_message_box_count());
    EXPECT_FALSE(kernel_last_message_box(0, &box));
}

// Both tables use id 2 with different texts, so a lookup that ignored the module handle would be
// noticed.
const kernel_string table_a[] = {{2, " two "}, {10, "ten"}, {300, ""}};
const kernel_string table_b[] = {{2, "other"}};

TEST_F(SystemTest, StringTablesByModule) {
    HINSTANCE a = kernel_register_module("ALPHA", table_a, 3);
    HINSTANCE b = kernel_register_module("beta", table_b, 1);
    ASSERT_NE(0, a);
    ASSERT_NE(0, b);
    EXPECT_NE(a, b);
    char buf[16];
    EXPECT_EQ(5, LoadString(a, 2, buf, sizeof buf));
    EXPECT_STREQ(" two ", buf);
    EXPECT_EQ(5, LoadString(b, 2, buf, sizeof buf));
    EXPECT_STREQ("other", buf);
    // Size 3 leaves room for two characters and the terminator, and the result counts the
    // characters copied.
    EXPECT_EQ(2, LoadString(a, 10, buf, 3));  // at most size - 1 characters
    EXPECT_STREQ("te", buf);
    EXPECT_EQ(0, LoadString(a, 300, buf, sizeof buf));
    EXPECT_EQ(0, LoadString(a, 11, buf, sizeof buf));
    EXPECT_STREQ("", buf);
    EXPECT_EQ(0, LoadString(a, 2, nullptr, 10));
    EXPECT_EQ(0, LoadString(a, 2, buf, 0));
    // Module names are found whatever their case, for names registered in upper or lower case.
    EXPECT_EQ(a, GetModuleHandle("alpha"));
    EXPECT_EQ(b, GetModuleHandle("BETA"));

    kernel_unregister_module(a);
    // Puts a character in the buffer so that the check below proves the failed load emptied it.
    buf[0] = 'x';
    EXPECT_EQ(0, LoadString(a, 2, buf, sizeof buf));  // stale handle
    EXPECT_STREQ("", buf);
    EXPECT_EQ(0, GetModuleHandle("ALPHA"));
    HINSTANCE again = kernel_register_module("ALPHA", table_a, 3);
    EXPECT_NE(a, again);  // not reused at once
    kernel_unregister_module(again);
    kernel_unregister_module(b);
    // A zero handle must be accepted without harm.
    kernel_unregister_module(0);
}

// Registers until the table is full, which is reported by a zero handle. Repeating the name M is
// allowed, and each registration takes a slot of its own. The check against 64 also ends the loop
// if the limit should stop working.
TEST_F(SystemTest, ModuleTableHasALimit) {
    std::vector<HINSTANCE> handles;
    for (;;) {
        HINSTANCE h = kernel_register_module("M", table_b, 1);
        if (!h) break;
        handles.push_back(h);
        ASSERT_LE(handles.size(), 64u);
    }
    EXPECT_GE(handles.size(), 60u);  // other tests' modules may hold a few slots
    for (HINSTANCE h : handles) kernel_unregister_module(h);
    // Freed slots can be used again, even though handles are not reused at once.
    HINSTANCE h = kernel_register_module("M", table_b, 1);
    EXPECT_NE(0, h);
    kernel_unregister_module(h);
}

// KERNEL is found without being registered by the test. Module names ignore case but procedure
// names do not, so __ahincr fails where __AHINCR succeeds.
TEST_F(SystemTest, SelectorIncrementAndModeFlags) {
    HMODULE kernel = GetModuleHandle("KERNEL");
    ASSERT_NE(0, kernel);
    EXPECT_EQ(kernel, GetModuleHandle("kernel"));
    FARPROC p = GetProcAddress(kernel, "__AHINCR");
    ASSERT_NE(nullptr, p);
    // The increment, 8, is read from the returned pointer through kernel_ahincr; the pointer is
    // not called as a function.
    EXPECT_EQ(8, kernel_ahincr(p));
    EXPECT_EQ(nullptr, GetProcAddress(kernel, "__ahincr"));
    EXPECT_EQ(nullptr, GetProcAddress(kernel, nullptr));
    EXPECT_EQ(nullptr, GetProcAddress(0, "__AHINCR"));
    EXPECT_EQ(0, GetModuleHandle("NOSUCH"));
    EXPECT_EQ(0, GetModuleHandle(nullptr));

    EXPECT_TRUE(GetWinFlags() & WF_PMODE);
    // Replaces the whole set of flags instead of adding to it, so WF_PMODE is gone afterwards.
    // TearDown restores the usual set.
    kernel_set_win_flags(WF_CPU286);
    EXPECT_EQ(DWORD(WF_CPU286), GetWinFlags());
}

TEST_F(SystemTest, ExitEndsTheProcessWithAStatus) {
    // EXPECT_EXIT runs the call in a child process, so the test program itself survives. The last
    // argument is a regular expression matched against the child's stderr, hence the escaped
    // parentheses.
    EXPECT_EXIT(ExitWindows(0, 0), ::testing::ExitedWithCode(KERNEL_EXITWINDOWS_STATUS), "ExitWindows\\(0, 0\\)");
    EXPECT_EXIT(kernel_exit(7), ::testing::ExitedWithCode(7), "");
}

}  // namespace

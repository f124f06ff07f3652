// Windows: creation and destruction order, refusal, handles, extra bytes,
// relations, enabling and geometry.
#include <set>

#include "tests/platform/user/user_fixture.h"

using ufix::UserTest;
using Strings = std::vector<std::string>;

// Drives the window service by its public calls and compares the results, and often the whole
// message log, with what is expected. Comparing the full list means an extra or missing message
// fails just as a wrong order does, so several tests clear the log after creating their windows. A
// handler that leaves *handled alone only watches, and its return value is ignored; one that sets
// it replaces DefWindowProc's answer. The fixture's reset before a test gives it an empty log and
// a freshly registered LogWindow class.
TEST_F(UserTest, CreationSendsItsMessagesInOrderAndPassesTheCreateParams) {
    int params = 42;
    void* seen = nullptr;
    ufix::handler() = [&](HWND, UINT m, WPARAM, LPARAM lp, bool*) -> LRESULT {
        if (m == WM_CREATE) seen = reinterpret_cast<CREATESTRUCT*>(lp)->lpCreateParams;
        return 0;
    };
    // make passes no create parameter, so CreateWindow is called directly and the log name has to
    // be set by hand.
    ufix::pending_name() = "w";
    HWND w = CreateWindow("LogWindow", "Title", WS_VISIBLE, 1, 2, 30, 40, 0, 0, 0, &params);
    ASSERT_NE(0, w);
    EXPECT_EQ(&params, seen);
    EXPECT_EQ((Strings{"w NCCREATE", "w CREATE", "w SIZE", "w MOVE", "w SHOWWINDOW"}), ufix::log());
    char title[16];
    EXPECT_EQ(5, GetWindowText(w, title, sizeof title));
    EXPECT_STREQ("Title", title);
    EXPECT_TRUE(IsWindowVisible(w));
}

TEST_F(UserTest, CreateResultMinusOneDestroysAndGivesNoWindow) {
    ufix::handler() = [](HWND, UINT m, WPARAM, LPARAM, bool* handled) -> LRESULT {
        *handled = m == WM_CREATE;
        // The -1 counts for WM_CREATE alone, the one message marked as handled. WM_NCCREATE still
        // gets DefWindowProc's answer, so creation gets as far as WM_CREATE before it fails.
        return -1;
    };
    int before = user_window_count();
    HWND w = make("w");
    EXPECT_EQ(0, w);
    EXPECT_EQ((Strings{"w NCCREATE", "w CREATE", "w DESTROY", "w NCDESTROY"}), ufix::log());
    EXPECT_EQ(before, user_window_count());
    EXPECT_TRUE(UnregisterClass("LogWindow", 0));  // no window of the class is left behind
}

TEST_F(UserTest, DestroyGoesToChildrenAfterTheParentsDestroyAndOwnedWindowsFirst) {
    HWND top = make("top");
    HWND child = make("child", top);
    make("grandchild", child);
    // Without WS_CHILD the parent argument names an owner, so this is a top-level window although
    // a child window was passed.
    HWND owned = CreateWindow("LogWindow", "owned", 0, 0, 0, 10, 10, child, 0, 0, nullptr);
    // Its creation was logged under "grandchild", the pending name left by the last make; renaming
    // the handle makes the destroy lines tell the two apart.
    ufix::names()[owned] = "owned";
    EXPECT_EQ(top, GetParent(owned));  // the owner of a top-level window is a top-level window
    ufix::log().clear();
    EXPECT_TRUE(DestroyWindow(top));
    EXPECT_EQ((Strings{"owned DESTROY", "owned NCDESTROY", "top DESTROY", "child DESTROY", "grandchild DESTROY",
                       "grandchild NCDESTROY", "child NCDESTROY", "top NCDESTROY"}),
              ufix::log());
    EXPECT_FALSE(IsWindow(top));
    EXPECT_FALSE(IsWindow(child));
    EXPECT_EQ(0, user_window_count());
    EXPECT_FALSE(DestroyWindow(top));
}

TEST_F(UserTest, AWindowMayDestroyItselfFromItsOwnProcedure) {
    HWND w = make("w");
    ufix::handler() = [](HWND h, UINT m, WPARAM, LPARAM, bool* handled) -> LRESULT {
        if (m == WM_USER) {
            DestroyWindow(h);
            // The record stays usable until the procedure returns.
            *handled = true;
            return IsWindow(h) ? 1 : 2;
        }
        return 0;
    };
    // 2 shows two things: IsWindow is already false inside the procedure once DestroyWindow has
    // returned, and the procedure's result still reaches the sender.
    EXPECT_EQ(2, SendMessage(w, WM_USER, 0, 0));
    EXPECT_FALSE(IsWindow(w));
    EXPECT_EQ(0, SendMessage(w, WM_USER, 0, 0));  // a stale handle reaches nobody
    EXPECT_FALSE(PostMessage(w, WM_USER, 0, 0));
}

TEST_F(UserTest, HandlesAreNeverZeroAndNotReusedAtOnce) {
    std::set<HWND> seen;
    for (int i = 0; i < 300; ++i) {
        // Each window is destroyed before the next is made, so its handle is free to be handed out
        // again, which is the case under test.
        HWND w = make("w", 0, 0);
        ASSERT_NE(0, w);
        // A window with this value could not be addressed alone, as messages to it go to all
        // top-level windows.
        ASSERT_NE(HWND_BROADCAST, w);
        EXPECT_TRUE(seen.insert(w).second) << "handle " << w << " came back after " << i << " windows";
        DestroyWindow(w);
    }
}

TEST_F(UserTest, ExtraBytesAreLittleEndianWithPointerSlotsBeside) {
    HWND w = make("w");
    EXPECT_EQ(0, GetWindowLong(w, 2));  // zero-filled at creation
    // Bytes 2 to 5 become 44 33 22 11. The word at 1 therefore joins the untouched 00 with 44 and
    // reads 0x4400.
    SetWindowLong(w, 2, 0x11223344);
    EXPECT_EQ(0x3344, GetWindowWord(w, 2));
    EXPECT_EQ(0x1122, GetWindowWord(w, 4));
    EXPECT_EQ(0x4400, GetWindowWord(w, 1));
    EXPECT_EQ(0, GetWindowWord(w, 5));      // would cross the end of the six bytes
    // A long at 3 would need bytes 3 to 6, one past the end, so it reads as 0 like the word at 5.
    EXPECT_EQ(0, GetWindowLong(w, 3));
    EXPECT_EQ(0, SetWindowWord(w, -1, 7));  // not an index either

    int target = 0;
    SetWindowWord(w, 0, 0xBEEF);
    // The call returns the pointer held before, which is null the first time. The slot at 2 stands
    // for the four bytes 2 to 5.
    EXPECT_EQ(nullptr, SetWindowPtr(w, 2, &target));
    EXPECT_EQ(&target, GetWindowPtr(w, 2));
    EXPECT_EQ(1, GetWindowLong(w, 2));           // "some pointer" for code that tests the long
    EXPECT_EQ(0xBEEF, GetWindowWord(w, 0));      // the other offsets keep their bytes
    SetWindowWord(w, 4, 0);                      // touches the slot's bytes: the pointer is dropped
    EXPECT_EQ(nullptr, GetWindowPtr(w, 2));
    SetWindowPtr(w, 2, &target);
    EXPECT_EQ(&target, SetWindowPtr(w, 2, nullptr));
    EXPECT_EQ(0, GetWindowLong(w, 2));
    EXPECT_EQ(nullptr, GetWindowPtr(w, 3));      // no slot there
    // Offset 3 leaves only three bytes, too few for a slot, so the pointer is not stored.
    EXPECT_EQ(nullptr, SetWindowPtr(w, 3, &target));
    EXPECT_EQ(0, GetWindowWord(w, 4));           // a refused slot writes nothing
}

TEST_F(UserTest, RelationsIdsAndEnumerationKeepCreationOrder) {
    HWND a = make("a");
    HWND b = make("b");
    HWND c1 = make("c1", a, WS_VISIBLE, 7);
    HWND c2 = make("c2", a, WS_VISIBLE, 9);
    EXPECT_EQ(a, GetParent(c1));
    EXPECT_EQ(0, GetParent(a));
    EXPECT_EQ(7, GetDlgCtrlID(c1));
    EXPECT_EQ(7, GetWindowWord(c1, GWW_ID));
    EXPECT_EQ(c2, GetDlgItem(a, 9));
    EXPECT_EQ(0, GetDlgItem(a, 8));
    EXPECT_EQ(c1, GetWindow(a, GW_CHILD));
    EXPECT_EQ(c2, GetWindow(c1, GW_HWNDNEXT));

    std::vector<HWND> tops;
    auto collect = [](HWND h, LPARAM lp) -> BOOL {
        reinterpret_cast<std::vector<HWND>*>(lp)->push_back(h);
        return TRUE;
    };
    // Only top-level windows are listed, so c1 and c2 must be absent.
    EnumTaskWindows(GetCurrentTask(), collect, reinterpret_cast<LPARAM>(&tops));
    EXPECT_EQ((std::vector<HWND>{a, b}), tops);
    tops.clear();
    EnumWindows([](HWND h, LPARAM lp) -> BOOL {
        reinterpret_cast<std::vector<HWND>*>(lp)->push_back(h);
        return FALSE;  // stops at once
    }, reinterpret_cast<LPARAM>(&tops));
    EXPECT_EQ(1u, tops.size());
    std::vector<HWND> kids;
    EnumChildWindows(a, collect, reinterpret_cast<LPARAM>(&kids));
    EXPECT_EQ((std::vector<HWND>{c1, c2}), kids);
}

TEST_F(UserTest, EnableWindowReportsThePreviousStateAndSendsEnableOnChange) {
    HWND w = make("w");
    ufix::log().clear();
    // The result answers "was it disabled before?", so disabling an enabled window gives FALSE.
    EXPECT_FALSE(EnableWindow(w, FALSE));  // was enabled
    EXPECT_FALSE(IsWindowEnabled(w));
    EXPECT_TRUE(EnableWindow(w, FALSE));   // already disabled: no message
    EXPECT_TRUE(EnableWindow(w, TRUE));
    // Three calls but two messages: the middle one changed nothing.
    EXPECT_EQ((Strings{"w ENABLE", "w ENABLE"}), ufix::log());
}

TEST_F(UserTest, GeometryOfNestedWindows) {
    HWND top = make("top", 0, WS_VISIBLE, 0, 100, 50, 400, 300);
    HWND child = make("child", top, WS_VISIBLE, 1, 10, 20, 100, 80);
    POINT p{5, 6};
    // Origins add up through the parent: x is 100 + 10 + 5 = 115 and y is 50 + 20 + 6 = 76.
    ClientToScreen(child, &p);
    EXPECT_EQ(115, p.x);
    EXPECT_EQ(76, p.y);
    ScreenToClient(child, &p);
    EXPECT_EQ(5, p.x);
    EXPECT_EQ(6, p.y);
    EXPECT_EQ(child, WindowFromPoint(POINT{115, 76}));
    // One pixel inside top, but outside the child, whose corner is at 110,70 on the screen.
    EXPECT_EQ(top, WindowFromPoint(POINT{101, 51}));

    ufix::log().clear();
    LPARAM size_lp = 0;
    ufix::handler() = [&](HWND, UINT m, WPARAM, LPARAM lp, bool*) -> LRESULT {
        if (m == WM_SIZE) size_lp = lp;
        return 0;
    };
    // x and y stay as they were, so only the size is reported, with the width in the low word and
    // the height in the high word.
    EXPECT_TRUE(MoveWindow(child, 10, 20, 150, 60, TRUE));
    EXPECT_EQ((Strings{"child SIZE"}), ufix::log());  // size changed, position did not
    EXPECT_EQ(150, LOWORD(size_lp));
    EXPECT_EQ(60, HIWORD(size_lp));
    RECT rc;
    GetClientRect(child, &rc);
    EXPECT_EQ(150, rc.right);
    EXPECT_EQ(60, rc.bottom);
    EXPECT_TRUE(GetUpdateRect(child, &rc, FALSE));  // resizing invalidates
}

TEST_F(UserTest, ClassesAreFoundWithoutCaseAndKeptWhileWindowsExist) {
    WNDCLASS wc{};
    EXPECT_TRUE(GetClassInfo(0, "logwindow", &wc));
    EXPECT_EQ(6, wc.cbWndExtra);
    // GetClassInfo filled in the rest of wc, so the refusal below comes from the name, which
    // differs from the registered one only in case.
    wc.lpszClassName = "LOGWINDOW";
    EXPECT_EQ(0, RegisterClass(&wc));  // the name is taken
    HWND w = make("w");
    EXPECT_FALSE(UnregisterClass("LogWindow", 0));
    DestroyWindow(w);
    EXPECT_TRUE(UnregisterClass("LogWindow", 0));
    // With the class gone, creation fails and gives 0.
    EXPECT_EQ(0, make("w"));
}

// Input and small services: focus order, caret hide count, scripted mouse
// with capture, key state, scroll bars, MulDiv, cursors, beeps, the event log.
#include "tests/platform/user/user_fixture.h"

using ufix::UserTest;
using Strings = std::vector<std::string>;

// Each recorded line carries the message, its wParam and what GetFocus() returned at that moment,
// so the list checks the state in the middle of the change as well as the order. WM_KILLFOCUS
// names the window gaining the focus and already sees no focus at all; WM_SETFOCUS names the loser
// and sees itself as the owner.
TEST_F(UserTest, FocusMovesWithKillFocusBeforeSetFocus) {
    HWND a = make("a");
    HWND b = make("b");
    std::vector<std::string> seen;
    ufix::handler() = [&](HWND h, UINT m, WPARAM wp, LPARAM, bool*) -> LRESULT {
        if (m == WM_SETFOCUS || m == WM_KILLFOCUS)
            seen.push_back(ufix::names()[h] + (m == WM_SETFOCUS ? " set from " : " kill to ") + std::to_string(wp) +
                           " focus " + std::to_string(GetFocus()));
        return 0;
    };
    EXPECT_EQ(0, SetFocus(a));
    EXPECT_EQ(a, SetFocus(b));
    EXPECT_EQ(b, SetFocus(b));  // no change, no messages
    auto s = [](HWND h) { return std::to_string(h); };
    EXPECT_EQ((Strings{"a set from 0 focus " + s(a), "a kill to " + s(b) + " focus 0",
                       "b set from " + s(a) + " focus " + s(b)}),
              seen);
    // The handler is still attached, so the list is emptied first; the one line expected next then
    // comes from DestroyWindow alone. Its wParam is 0 because no window takes the focus over.
    seen.clear();
    DestroyWindow(b);  // the focus goes with it, announced before WM_DESTROY
    EXPECT_EQ((Strings{"b kill to 0 focus 0"}), seen);
    EXPECT_EQ(0, GetFocus());
    SetFocus(a);
    EnableWindow(a, FALSE);  // a disabled window gives up the focus
    EXPECT_EQ(0, GetFocus());
}

// The hide count runs 1 after creation, 0 after the first show, still 0 after the second, then 1,
// 2 and back to 1. The caret is visible only at 0, so hides must be paired with shows, while extra
// shows are not saved up.
TEST_F(UserTest, CaretKeepsAHideCountAndIsObservable) {
    HWND w = make("w");
    HWND other = make("other");
    // The argument is a bit mask with one bit per event kind. Only these five kinds are kept, so
    // the exact list at the end is not disturbed by other window traffic.
    user_record_start(1u << UEV_CARET_CREATE | 1u << UEV_CARET_POS | 1u << UEV_CARET_SHOW | 1u << UEV_CARET_HIDE |
                      1u << UEV_CARET_DESTROY);
    ASSERT_TRUE(CreateCaret(w, 0, 2, 16));
    user_caret_state c;
    user_caret(&c);
    EXPECT_EQ(w, c.owner);
    EXPECT_EQ(1, c.hide_count);  // created hidden
    EXPECT_TRUE(SetCaretPos(20, 4));
    EXPECT_TRUE(ShowCaret(w));
    // With no window named, the call applies to the current caret: its record below carries the
    // handle of w and hide=0.
    EXPECT_TRUE(ShowCaret(0));   // already visible: the count stays 0
    user_caret(&c);
    EXPECT_EQ(0, c.hide_count);
    // The refused call changes nothing and leaves no record; the two HideCaret lines expected
    // below, hide=1 and hide=2, belong to the calls on w.
    EXPECT_FALSE(HideCaret(other));  // not its caret
    HideCaret(w);
    HideCaret(w);
    ShowCaret(w);
    user_caret(&c);
    EXPECT_EQ(1, c.hide_count);
    EXPECT_EQ(20, c.x);
    EXPECT_EQ(16, c.height);
    POINT p;
    EXPECT_TRUE(GetCaretPos(&p));
    EXPECT_EQ(4, p.y);
    DestroyWindow(w);  // takes its caret along
    user_caret(&c);
    EXPECT_EQ(0, c.owner);
    // With the caret gone the call fails and is not recorded either, which is why DestroyCaret is
    // the last line expected.
    EXPECT_FALSE(SetCaretPos(1, 1));
    std::vector<std::string> lines;
    for (uint32_t i = 0; i < user_record_count(); ++i) {
        char buf[160];
        user_event_text(user_record_get(i), buf, sizeof buf);
        lines.push_back(buf);
    }
    std::string h = std::to_string(w);
    EXPECT_EQ((Strings{"CreateCaret hwnd=" + h + " 2x16", "SetCaretPos hwnd=" + h + " x=20 y=4",
                       "ShowCaret hwnd=" + h + " hide=0", "ShowCaret hwnd=" + h + " hide=0",
                       "HideCaret hwnd=" + h + " hide=1", "HideCaret hwnd=" + h + " hide=2",
                       "ShowCaret hwnd=" + h + " hide=1", "DestroyCaret hwnd=" + h + " dc=0"}),
              lines);
}

TEST_F(UserTest, MouseEventsGoToTheWindowUnderTheCursorOrToTheCapture) {
    // On the screen top covers x 100 to 400 and y 100 to 300, and child, placed relative to it,
    // covers 110 to 160 both ways. The points used below are chosen against these edges.
    HWND top = make("top", 0, WS_VISIBLE, 0, 100, 100, 300, 200);
    HWND child = make("child", top, WS_VISIBLE, 1, 10, 10, 50, 50);
    // Visible windows start out invalid. Validating both leaves no WM_PAINT pending, so the peeks
    // below can only find mouse input.
    ValidateRect(top, nullptr);
    ValidateRect(child, nullptr);
    ufix::log().clear();
    EXPECT_EQ(child, user_mouse_event(WM_LBUTTONDOWN, 115, 120, MK_LBUTTON));
    EXPECT_LT(GetKeyState(VK_LBUTTON), 0);
    // Both lines are present before any message is taken: WM_SETCURSOR is sent during
    // user_mouse_event, while the button message waits in the queue.
    EXPECT_EQ((Strings{"child SETCURSOR", "top SETCURSOR"}), ufix::log());  // the parent is asked first
    MSG m;
    ASSERT_TRUE(PeekMessage(&m, 0, 0, 0, PM_REMOVE));
    // Mouse coordinates arrive relative to the client area of the receiver: 115 - 110 = 5 and 120
    // - 110 = 10.
    EXPECT_EQ(5, static_cast<int16_t>(LOWORD(m.lParam)));
    EXPECT_EQ(10, static_cast<int16_t>(HIWORD(m.lParam)));
    POINT p;
    GetCursorPos(&p);
    EXPECT_EQ(115, p.x);

    SetCapture(child);
    EXPECT_EQ(child, user_mouse_event(WM_MOUSEMOVE, 105, 95, MK_LBUTTON));  // outside the child, above the top
    ASSERT_TRUE(PeekMessage(&m, 0, 0, 0, PM_REMOVE));
    EXPECT_EQ(child, m.hwnd);
    // The capture allows points left of and above the client area, so the halves of lParam must be
    // read as signed 16-bit values: 105 - 110 = -5 and 95 - 110 = -15. Without the cast, -5 would
    // read as 65531.
    EXPECT_EQ(-5, static_cast<int16_t>(LOWORD(m.lParam)));
    EXPECT_EQ(-15, static_cast<int16_t>(HIWORD(m.lParam)));
    ReleaseCapture();
    EXPECT_EQ(0, GetCapture());
    user_mouse_event(WM_LBUTTONUP, 300, 250, 0);
    // Only the sign bit means down. The check is for not negative rather than for 0, because the
    // toggle bit may stay set after the release.
    EXPECT_GE(GetKeyState(VK_LBUTTON), 0);
    EXPECT_EQ(0, user_mouse_event(WM_MOUSEMOVE, 1000, 700, 0));  // over no window
    EnableWindow(child, FALSE);
    // The point also lies inside top, which is enabled, yet the result is 0: input for a disabled
    // child is dropped, not handed to its parent.
    EXPECT_EQ(0, user_mouse_event(WM_LBUTTONDOWN, 115, 120, MK_LBUTTON));  // disabled windows get no input
}

// The high bit follows the key and the low bit flips at each press, not at the release: 0x8001,
// then 1, then 0x8000. The casts are needed because the state is a signed 16-bit value, while
// 0x8001 as a plain int would be 32769.
TEST_F(UserTest, KeyStateIsScriptedWithDownAndToggleBits) {
    EXPECT_EQ(0, GetKeyState(VK_SHIFT));
    user_set_key_state(VK_SHIFT, TRUE);
    EXPECT_EQ(static_cast<int16_t>(0x8001), GetKeyState(VK_SHIFT));
    user_set_key_state(VK_SHIFT, FALSE);
    EXPECT_EQ(1, GetKeyState(VK_SHIFT));
    user_set_key_state(VK_SHIFT, TRUE);
    EXPECT_EQ(static_cast<int16_t>(0x8000), GetKeyState(VK_SHIFT));
}

TEST_F(UserTest, ScrollBarsClampToTheirRange) {
    HWND w = make("w");
    SetScrollRange(w, SB_VERT, 0, 100, FALSE);
    EXPECT_EQ(0, SetScrollPos(w, SB_VERT, 40, TRUE));
    // The return value is the previous position, 40, not the one stored; 140 lies outside the
    // range and is stored as 100.
    EXPECT_EQ(40, SetScrollPos(w, SB_VERT, 140, TRUE));
    EXPECT_EQ(100, GetScrollPos(w, SB_VERT));
    // Narrowing the range must pull the stored position in with it, here from 100 to 50. The
    // horizontal bar keeps its own state and stays at 0.
    SetScrollRange(w, SB_VERT, 0, 50, FALSE);
    EXPECT_EQ(50, GetScrollPos(w, SB_VERT));
    EXPECT_EQ(0, GetScrollPos(w, SB_HORZ));
}

// Halves round away from zero: 50*99/100 is 49.5 and gives 50, 7*-3/2 is -10.5 and gives -11. A
// zero divisor or a result outside 16 bits gives -32768, as for 32767*2. The product itself may be
// larger: 1000*1000 does not fit 16 bits, but divided by 100 it gives 10000.
TEST(MulDiv, RoundsToNearestAndReportsOverflow) {
    struct mul_case { int a, b, c, want; };
    const mul_case cases[] = {
        {50, 99, 100, 50},   {49, 99, 100, 49},  {1, 1, 2, 1},      {-1, 1, 2, -1},  {1, 1, 3, 0},
        {2, 1, 3, 1},        {7, -3, 2, -11},    {300, 100, 100, 300}, {0, 5, 7, 0}, {1, 5, 0, -32768},
        {32767, 2, 1, -32768}, {1000, 1000, 100, 10000},
    };
    for (const mul_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.a) + "*" + std::to_string(c.b) + "/" + std::to_string(c.c));
        EXPECT_EQ(c.want, MulDiv(c.a, c.b, c.c));
    }
}

TEST_F(UserTest, CursorsLoadAndSetObservably) {
    static const uint8_t mask[128] = {};
    user_cursor_image hand{32, 32, 12, 4, mask, mask};
    HCURSOR mine = user_register_cursor(5, MAKEINTRESOURCE(10000), &hand);
    ASSERT_NE(0, mine);
    EXPECT_EQ(mine, LoadCursor(5, MAKEINTRESOURCE(10000)));
    // Cursors belong to the module that registered them, so the same resource id under module 6
    // finds nothing.
    EXPECT_EQ(0, LoadCursor(6, MAKEINTRESOURCE(10000)));
    HCURSOR ibeam = LoadCursor(0, IDC_IBEAM);
    ASSERT_NE(0, ibeam);
    EXPECT_NE(ibeam, LoadCursor(0, IDC_WAIT));
    SetCursor(ibeam);
    // SetCursor returns the cursor it replaces.
    EXPECT_EQ(ibeam, SetCursor(mine));
    EXPECT_EQ(mine, user_current_cursor());
    HINSTANCE inst;
    LPCSTR name;
    ASSERT_TRUE(user_cursor_info(mine, &inst, &name));
    EXPECT_EQ(5, inst);
    EXPECT_EQ(MAKEINTRESOURCE(10000), name);
    // A module gives its cursors back when it is unloaded; a full table
    // reuses their slots, so modules can come and go without end.
    user_unregister_cursors(5);
    EXPECT_EQ(0, LoadCursor(5, MAKEINTRESOURCE(10000)));
    EXPECT_FALSE(user_cursor_info(mine, &inst, &name));
    // The removed cursor was the current one, so unregistering must also clear that, or a dead
    // handle would stay in use.
    EXPECT_EQ(0, user_current_cursor());
    for (HINSTANCE module = 100; module < 300; ++module) {
        ASSERT_NE(0, user_register_cursor(module, "named", &hand)) << module;
        // Lookup by name ignores case: registered as "named", found as "NAMED".
        EXPECT_NE(0, LoadCursor(module, "NAMED"));
        user_unregister_cursors(module);
    }
    // Unloading modules leaves the system cursors alone, and a repeated load returns the same
    // handle as before.
    EXPECT_EQ(ibeam, LoadCursor(0, IDC_IBEAM));
}

TEST_F(UserTest, DefaultSetCursorUsesTheClassCursorInTheClientArea) {
    WNDCLASS wc{};
    // The class uses DefWindowProc directly, so the answers to WM_SETCURSOR below are those of the
    // default procedure with no test handler between.
    wc.lpfnWndProc = DefWindowProc;
    wc.hCursor = LoadCursor(0, IDC_IBEAM);
    wc.lpszClassName = "WithCursor";
    ASSERT_NE(0, RegisterClass(&wc));
    HWND w = CreateWindow("WithCursor", "", WS_VISIBLE, 0, 0, 50, 50, 0, 0, 0, nullptr);
    // Clearing the current cursor first proves that the message, and not an earlier call, sets the
    // I-beam.
    SetCursor(0);
    EXPECT_TRUE(SendMessage(w, WM_SETCURSOR, w, MAKELPARAM(HTCLIENT, WM_MOUSEMOVE)));
    EXPECT_EQ(LoadCursor(0, IDC_IBEAM), user_current_cursor());
    // The low word of lParam is the hit code. Here it is not HTCLIENT, so the class cursor is not
    // applied and the message reports FALSE.
    EXPECT_FALSE(SendMessage(w, WM_SETCURSOR, w, MAKELPARAM(2, WM_MOUSEMOVE)));
}

TEST_F(UserTest, EventLogRecordsOnlyWhatItIsAskedInOrder) {
    HWND w = make("w");
    user_record_start(1u << UEV_SEND | 1u << UEV_BEEP | 1u << UEV_NOTE);
    SendMessage(w, WM_USER + 1, 2, -3);
    PostMessage(w, WM_USER + 2, 0, 0);  // posts are not asked for
    MessageBeep(0);
    user_record_note("parent asked for font", 7);
    ASSERT_EQ(3u, user_record_count());
    const user_event* e = user_record_get(0);
    // Sequence numbers start at 1 although records are indexed from 0. An index past the end, such
    // as 3 below, yields a null pointer.
    EXPECT_EQ(1u, e->seq);
    EXPECT_EQ(UEV_SEND, e->kind);
    EXPECT_EQ(-3, e->lp);
    EXPECT_EQ(UEV_BEEP, user_record_get(1)->kind);
    char buf[120];
    user_event_text(user_record_get(2), buf, sizeof buf);
    EXPECT_STREQ("Note 7 \"parent asked for font\"", buf);
    EXPECT_EQ(nullptr, user_record_get(3));
    EXPECT_EQ(1u, user_beep_count());
    user_record_stop();
    MessageBeep(0);
    // Stopping ends the recording but keeps what was gathered, so the count stays at 3 after
    // another beep.
    EXPECT_EQ(3u, user_record_count());
}

// The vertical bar of a WS_VSCROLL window, worked by the mouse: arrows and
// the track repeat while held, the thumb follows the cursor, and nothing of
// it reaches the window as a client mouse message.
TEST_F(UserTest, ScrollBarIsWorkedByTheMouseOutsideTheClientArea) {
    // The clock is scripted, so the repeats of a held button come due only when the test advances
    // it.
    user_set_clock(1000);
    HWND w = make("w", 0, WS_VISIBLE | WS_VSCROLL, 0, 0, 0, 100 + USER_SCROLL_BAR_SIZE, 200);
    RECT client;
    GetClientRect(w, &client);
    EXPECT_EQ(100, client.right);
    SetScrollRange(w, SB_VERT, 0, 100, FALSE);
    Strings sent;
    // The bar only reports what the user asks for; moving the position is up to the window, as
    // this handler does. Each LINEDOWN adds 1, which puts the thumb at position 3 after the arrow
    // part. The names in codes stand in the order of the SB_ values, since wParam indexes them
    // directly.
    ufix::handler() = [&](HWND h, UINT m, WPARAM wp, LPARAM lp, bool* handled) -> LRESULT {
        if (m != WM_VSCROLL) return 0;
        static const char* codes[] = {"LINEUP", "LINEDOWN", "PAGEUP", "PAGEDOWN", "THUMBPOSITION", "THUMBTRACK", "TOP", "BOTTOM", "ENDSCROLL"};
        int pos = LOWORD(lp);
        sent.push_back(std::string(codes[wp]) + (wp == SB_THUMBTRACK || wp == SB_THUMBPOSITION ? " " + std::to_string(pos) : ""));
        if (wp == SB_LINEDOWN) SetScrollPos(h, SB_VERT, GetScrollPos(h, SB_VERT) + 1, TRUE);
        if (wp == SB_PAGEDOWN) SetScrollPos(h, SB_VERT, GetScrollPos(h, SB_VERT) + 10, TRUE);
        if (wp == SB_THUMBTRACK) SetScrollPos(h, SB_VERT, pos, TRUE);
        *handled = true;
        return 0;
    };
    // Timer messages are made when the queue is looked at, so advancing the clock does nothing
    // visible until this loop has taken and dispatched them.
    auto run_timers = [] {
        MSG m;
        while (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) DispatchMessage(&m);
    };
    user_scroll_bar_layout l;
    ASSERT_TRUE(user_scroll_bar_layout_of(w, &l));
    // The arrows take 17 pixels at each end of the 200, leaving a track from 17 to 183. With a
    // thumb 17 high, its top can travel 166 - 17 = 149 pixels, the figure used for the thumb
    // below.
    EXPECT_EQ((std::vector<int>{100, 117, 0, 17, 183, 200, 17, 34}),
              (std::vector<int>{l.bar.left, l.bar.right, l.up.top, l.up.bottom, l.down.top, l.down.bottom, l.thumb.top, l.thumb.bottom}));
    take_log();
    // The down arrow: once at the press, again after the delay, then at every repeat while the cursor stays on it.
    user_mouse_event(WM_LBUTTONDOWN, 108, 190, MK_LBUTTON);
    ASSERT_TRUE(user_scroll_bar_layout_of(w, &l));
    EXPECT_EQ(USER_SB_DOWN, l.pressed);
    user_advance_clock(USER_SCROLL_DELAY_MS);
    run_timers();
    user_advance_clock(USER_SCROLL_REPEAT_MS);
    run_timers();
    user_mouse_event(WM_MOUSEMOVE, 108, 100, MK_LBUTTON);  // off the arrow: no more repeats
    user_advance_clock(USER_SCROLL_REPEAT_MS);
    run_timers();
    user_mouse_event(WM_LBUTTONUP, 108, 100, 0);
    EXPECT_EQ((Strings{"LINEDOWN", "LINEDOWN", "LINEDOWN", "ENDSCROLL"}), sent);
    sent.clear();
    // The thumb (at position 3: its top at 17 + 3 * 149 / 100) taken 4 pixels below its top.
    ASSERT_TRUE(user_scroll_bar_layout_of(w, &l));
    EXPECT_EQ(21, l.thumb.top);
    user_mouse_event(WM_LBUTTONDOWN, 108, 25, MK_LBUTTON);
    // The grip of 4 pixels is kept: 96 - 4 - 17 = 75, and 75 * 100 / 149 is about 50.3, reported
    // as 50.
    user_mouse_event(WM_MOUSEMOVE, 108, 96, MK_LBUTTON);   // its top at 75 of 149
    user_mouse_event(WM_MOUSEMOVE, 300, 96, MK_LBUTTON);   // sideways: the same position, nothing sent
    // 400 - 4 - 17 = 379 is beyond the 149 pixels of travel, so the position is held at 100. The
    // release then repeats it as THUMBPOSITION before ENDSCROLL.
    user_mouse_event(WM_MOUSEMOVE, 108, 400, MK_LBUTTON);  // far below: the end of the range
    user_mouse_event(WM_LBUTTONUP, 108, 400, 0);
    EXPECT_EQ((Strings{"THUMBTRACK 50", "THUMBTRACK 100", "THUMBPOSITION 100", "ENDSCROLL"}), sent);
    sent.clear();
    // The track above the thumb: a page up.
    user_mouse_event(WM_LBUTTONDOWN, 108, 40, MK_LBUTTON);
    // At position 100 the top of the thumb is at 17 + 149 = 166, so y = 40 falls between the up
    // arrow and the thumb.
    user_mouse_event(WM_LBUTTONUP, 108, 40, 0);
    EXPECT_EQ((Strings{"PAGEUP", "ENDSCROLL"}), sent);
    for (const std::string& line : take_log()) EXPECT_EQ(std::string::npos, line.find("BUTTON")) << line;
    // The client area still gets its own clicks.
    user_mouse_event(WM_LBUTTONDOWN, 50, 50, MK_LBUTTON);
    MSG m;
    ASSERT_TRUE(PeekMessage(&m, 0, 0, 0, PM_REMOVE));
    EXPECT_EQ(static_cast<UINT>(WM_LBUTTONDOWN), m.message);
}

// Messages: re-entrant sends, the queue and its order, WM_PAINT synthesis,
// timers, invalid regions, the default procedure, the idle hook, and the
// hooks of the DDE transport.
#include "tests/platform/user/user_fixture.h"

using ufix::UserTest;
using Strings = std::vector<std::string>;

TEST_F(UserTest, SendMessageIsSynchronousAndReentrant) {
    HWND a = make("a");
    HWND b = make("b");
    int depth = 0, deepest = 0;
    // Handles only WM_USER and sends it on to the other window from inside the handler, so each
    // send must finish before the one around it can return.
    ufix::handler() = [&](HWND h, UINT m, WPARAM wp, LPARAM, bool* handled) -> LRESULT {
        if (m != WM_USER) return 0;
        *handled = true;
        ++depth;
        deepest = std::max(deepest, depth);
        // a and b bounce the message back and forth, counting down.
        LRESULT r = wp == 0 ? 100 : SendMessage(h == a ? b : a, WM_USER, static_cast<WPARAM>(wp - 1), 0) + 1;
        --depth;
        return r;
    };
    ufix::log().clear();
    // The wParam runs 3, 2, 1, 0 over four nested calls. The innermost returns 100 and each of the
    // three around it adds 1.
    EXPECT_EQ(103, SendMessage(a, WM_USER, 3, 0));
    EXPECT_EQ(4, deepest);
    EXPECT_EQ((Strings{"a USER+0", "b USER+0", "a USER+0", "b USER+0"}), ufix::log());
}

TEST_F(UserTest, PostedMessagesComeInOrderThroughTheFilters) {
    HWND a = make("a");
    HWND b = make("b");
    // Validated windows produce no WM_PAINT, so only the posted messages can turn up.
    ValidateRect(a, nullptr);
    ValidateRect(b, nullptr);
    PostMessage(a, WM_USER + 1, 1, 10);
    PostMessage(b, WM_USER + 2, 2, 20);
    PostMessage(a, WM_USER + 3, 3, 30);
    EXPECT_EQ(3u, user_queue_length());
    MSG m;
    ASSERT_TRUE(PeekMessage(&m, 0, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(static_cast<UINT>(WM_USER + 1), m.message);
    // PM_NOREMOVE only looked at the message, so all three are still queued.
    EXPECT_EQ(3u, user_queue_length());
    ASSERT_TRUE(PeekMessage(&m, b, 0, 0, PM_REMOVE));  // by window
    EXPECT_EQ(static_cast<UINT>(WM_USER + 2), m.message);
    // Equal lower and upper bounds select a single message number. The first message is passed
    // over by both filters and is what GetMessage finds last.
    ASSERT_TRUE(PeekMessage(&m, 0, WM_USER + 3, WM_USER + 3, PM_REMOVE));  // by number
    EXPECT_EQ(30, m.lParam);
    ASSERT_TRUE(GetMessage(&m, 0, 0, 0));
    EXPECT_EQ(a, m.hwnd);
    EXPECT_EQ(1, m.wParam);
    EXPECT_FALSE(PeekMessage(&m, 0, 0, 0, PM_REMOVE));
}

TEST_F(UserTest, QuitComesAfterPostedMessagesAndEndsGetMessage) {
    HWND a = make("a");
    ValidateRect(a, nullptr);
    // The quit is requested before the other message is posted, yet it is delivered after it.
    PostQuitMessage(7);
    PostMessage(a, WM_USER, 0, 0);
    MSG m;
    ASSERT_TRUE(GetMessage(&m, 0, 0, 0));
    EXPECT_EQ(static_cast<UINT>(WM_USER), m.message);
    EXPECT_FALSE(GetMessage(&m, 0, 0, 0));
    EXPECT_EQ(static_cast<UINT>(WM_QUIT), m.message);
    // The exit code travels in wParam of the WM_QUIT message.
    EXPECT_EQ(7, m.wParam);
    // Nothing queued and nothing that could arrive: the loop ends as on a quit with code 0.
    EXPECT_FALSE(GetMessage(&m, 0, 0, 0));
    EXPECT_EQ(0, m.wParam);
}

TEST_F(UserTest, PaintIsMadeWhenTheQueueIsEmptyParentsFirstAndStopsOnceValid) {
    HWND top = make("top");
    HWND child = make("child", top);
    HWND hidden = make("hidden", 0, 0);
    InvalidateRect(hidden, nullptr, TRUE);
    // All windows are invalid by now, but a posted message still goes ahead of any painting.
    PostMessage(child, WM_USER, 0, 0);
    MSG m;
    std::vector<std::pair<HWND, UINT>> got;
    while (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) {
        got.emplace_back(m.hwnd, m.message);
        DispatchMessage(&m);  // the default procedure validates on WM_PAINT
        // If a window never became valid, WM_PAINT would be made again and again; the limit turns
        // that into a failure instead of an endless loop.
        ASSERT_LT(got.size(), 10u);
    }
    EXPECT_EQ((std::vector<std::pair<HWND, UINT>>{{child, WM_USER}, {top, WM_PAINT}, {child, WM_PAINT}}), got);
    EXPECT_TRUE(GetUpdateRect(hidden, nullptr, FALSE));  // a hidden window keeps its region for later
}

TEST_F(UserTest, InvalidRegionsJoinClipAndValidateByBands) {
    HWND w = make("w", 0, WS_VISIBLE, 0, 0, 0, 100, 50);
    ValidateRect(w, nullptr);
    RECT r1{10, 10, 20, 20}, r2{30, 5, 40, 15}, outside{-5, 40, 500, 500};
    InvalidateRect(w, &r1, FALSE);
    InvalidateRect(w, &r2, FALSE);
    RECT u;
    ASSERT_TRUE(GetUpdateRect(w, &u, FALSE));
    // The update area is the box around both rectangles: left 10 and bottom 20 come from the
    // first, top 5 and right 40 from the second.
    EXPECT_EQ((RECT{10, 5, 40, 20}).left, u.left);
    EXPECT_EQ(5, u.top);
    EXPECT_EQ(40, u.right);
    EXPECT_EQ(20, u.bottom);
    // Joined with the old area and clipped to the 100 by 50 client area, this reaches all its
    // edges except the top, which stays at 5.
    InvalidateRect(w, &outside, FALSE);
    GetUpdateRect(w, &u, FALSE);
    EXPECT_EQ(0, u.left);
    EXPECT_EQ(100, u.right);
    EXPECT_EQ(50, u.bottom);
    RECT top_band{0, 0, 100, 30};
    // The band covers the full width of the area, so cutting it off leaves a plain rectangle from
    // 30 to 50.
    ValidateRect(w, &top_band);
    GetUpdateRect(w, &u, FALSE);
    EXPECT_EQ(30, u.top);
    EXPECT_EQ(50, u.bottom);
    // This lies inside the remaining area on all four sides, so no single rectangle could describe
    // what would be left.
    RECT hole{40, 35, 60, 45};
    ValidateRect(w, &hole);  // would leave a hole: the region stays
    GetUpdateRect(w, &u, FALSE);
    EXPECT_EQ(30, u.top);
    ValidateRect(w, nullptr);
    EXPECT_FALSE(GetUpdateRect(w, &u, FALSE));
}

TEST_F(UserTest, UpdateWindowPaintsAtOnceOnlyWhenSomethingIsInvalid) {
    HWND w = make("w");
    // Drops the messages of creating the window, so that only the paint is compared.
    ufix::log().clear();
    UpdateWindow(w);  // invalid since it was shown
    UpdateWindow(w);  // now valid: nothing
    EXPECT_EQ((Strings{"w PAINT"}), ufix::log());
}

TEST_F(UserTest, DefaultProcedureKeepsTheTitleAndCloseDestroys) {
    HWND w = make("w");
    EXPECT_TRUE(SetWindowText(w, "Lexamor Help"));
    EXPECT_EQ(12, GetWindowTextLength(w));
    char small[5];
    // The size counts the closing NUL, so 5 bytes hold 4 characters; the returned length leaves
    // the NUL out.
    EXPECT_EQ(4, GetWindowText(w, small, sizeof small));
    EXPECT_STREQ("Lexa", small);
    SendMessage(w, WM_CLOSE, 0, 0);
    EXPECT_FALSE(IsWindow(w));
}

TEST_F(UserTest, TranslateMessageMakesCharactersFromKeys) {
    HWND w = make("w");
    ValidateRect(w, nullptr);
    // The key message is built by hand and never queued. The queue then holds only what
    // TranslateMessage posts.
    MSG key{w, WM_KEYDOWN, 'A', 1, 0, {0, 0}};
    EXPECT_TRUE(TranslateMessage(&key));
    // The shift state at the moment of translation decides the letter: the same key gives 'a'
    // before and 'A' now.
    user_set_key_state(VK_SHIFT, TRUE);
    EXPECT_TRUE(TranslateMessage(&key));
    user_set_key_state(VK_SHIFT, FALSE);
    key.wParam = VK_LEFT;
    // An arrow key has no character, so nothing is posted for it.
    EXPECT_FALSE(TranslateMessage(&key));
    MSG m;
    ASSERT_TRUE(PeekMessage(&m, 0, 0, 0, PM_REMOVE));
    EXPECT_EQ(static_cast<UINT>(WM_CHAR), m.message);
    EXPECT_EQ('a', m.wParam);
    ASSERT_TRUE(PeekMessage(&m, 0, 0, 0, PM_REMOVE));
    EXPECT_EQ('A', m.wParam);
}

TEST_F(UserTest, IdleHookRunsWhenNothingIsWaitingAndCanScriptInput) {
    HWND w = make("w");
    ValidateRect(w, nullptr);
    user_set_clock(1000);
    struct script {
        HWND w;
        int runs;
    } s{w, 0};
    // The hook is a lambda without captures; its state is passed through the pointer given as the
    // second argument.
    user_set_idle_hook([](void* p) {
        script* s = static_cast<script*>(p);
        ++s->runs;
        // The clock moves only here, 100 per idle run. It moves before the post, so the message of
        // the third run carries the time 1000 + 3 * 100 = 1300.
        user_advance_clock(100);
        if (s->runs == 3) PostMessage(s->w, WM_LBUTTONUP, 0, 0);
    }, &s);
    // A drag loop as a module writes it: take what is waiting until the button is up.
    MSG m{};
    // Limits the loop to 100 turns, so a button message that never comes fails the checks below
    // instead of hanging the test.
    int spins = 0;
    while (!(m.message == WM_LBUTTONUP && m.hwnd == w) && spins++ < 100)
        if (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) DispatchMessage(&m);
    EXPECT_EQ(static_cast<UINT>(WM_LBUTTONUP), m.message);
    EXPECT_EQ(3, s.runs);
    EXPECT_EQ(1300u, GetTickCount());
    EXPECT_EQ(1300u, m.time);
}

// ---- hooks of the DDE transport ---------------------------------------------------------

namespace {

// The hook functions are plain functions and share this record. Each test that uses them assigns a
// fresh one first, since the lines and the poll count would otherwise carry over.
struct hook_log {
    std::vector<std::string> lines;
    int polls = 0;
    // The window that the second poll posts to; 0 means that poll() posts nothing.
    HWND deliver_to = 0;
} hooks;

LRESULT foreign_send(HWND h, uint64_t cookie, UINT msg, WPARAM wp, LPARAM) {
    hooks.lines.push_back("send " + std::to_string(h) + " cookie " + std::to_string(cookie) + " msg " +
                          std::to_string(msg) + " wp " + std::to_string(wp));
    // A value no default would give by chance, so the test can see that SendMessage passes the
    // hook's result back.
    return 77;
}

BOOL foreign_post(HWND, uint64_t cookie, UINT msg, WPARAM, LPARAM) {
    hooks.lines.push_back("post cookie " + std::to_string(cookie) + " msg " + std::to_string(msg));
    return TRUE;
}

void broadcast(UINT msg, WPARAM, LPARAM, BOOL posted) {
    hooks.lines.push_back(std::string(posted ? "broadcast post " : "broadcast send ") + std::to_string(msg));
}

// Plays a wait in three stages: the first call returns 0 for nothing new, the second posts a
// message and returns 1, and later calls return -1 to say that nothing more can come. Without a
// window in deliver_to the second call returns 0 as well.
int poll(uint32_t timeout) {
    ++hooks.polls;
    hooks.lines.push_back(timeout == USER_WAIT_FOREVER ? "poll forever" : "poll " + std::to_string(timeout));
    if (hooks.polls == 2 && hooks.deliver_to) {
        PostMessage(hooks.deliver_to, WM_USER + 9, 0, 0);
        return 1;
    }
    return hooks.polls > 2 ? -1 : 0;
}

}  // namespace

TEST_F(UserTest, BroadcastReachesEveryLocalTopLevelWindowThenTheHook) {
    hooks = hook_log{};
    HWND a = make("a");
    make("child", a);
    make("b", 0, 0);  // hidden windows are reached too
    user_set_broadcast_hook(broadcast);
    ufix::log().clear();
    EXPECT_EQ(0, SendMessage(HWND_BROADCAST, WM_USER + 5, 0, 0));
    // The child is left out, as a broadcast goes to top-level windows only.
    EXPECT_EQ((Strings{"a USER+5", "b USER+5"}), ufix::log());
    // The hook is called once for the whole broadcast, not once per window. WM_USER is 1024, so
    // WM_USER + 5 prints as 1029.
    EXPECT_EQ((Strings{"broadcast send 1029"}), hooks.lines);
    EXPECT_TRUE(PostMessage(HWND_BROADCAST, WM_USER + 6, 0, 0));
    // One queued copy for each of the two top-level windows.
    EXPECT_EQ(2u, user_queue_length());
    EXPECT_EQ("broadcast post 1030", hooks.lines.back());
}

TEST_F(UserTest, ForeignWindowsGoToTheTransportHooks) {
    hooks = hook_log{};
    // The cookie needs more than 32 bits, so a cut to 32 bits anywhere on the way would show. In
    // decimal it is 4294967298, as the hook lines print it.
    HWND f = user_create_foreign_window(0x100000002ull);
    ASSERT_NE(0, f);
    EXPECT_TRUE(IsWindow(f));
    EXPECT_EQ(0, GetParent(f));
    EXPECT_EQ(f, user_find_foreign_window(0x100000002ull));
    uint64_t cookie = 0;
    EXPECT_TRUE(user_foreign_cookie(f, &cookie));
    EXPECT_EQ(0x100000002ull, cookie);
    // Without hooks a send yields 0 and a post reports failure, and neither adds a line to the
    // log.
    EXPECT_EQ(0, SendMessage(f, WM_USER, 0, 0));  // no hooks yet
    EXPECT_FALSE(PostMessage(f, WM_USER, 0, 0));
    user_set_foreign_hooks(foreign_send, foreign_post);
    EXPECT_EQ(77, SendMessage(f, WM_USER, 5, 0));
    EXPECT_TRUE(PostMessage(f, WM_USER + 1, 0, 0));
    EXPECT_EQ((Strings{"send " + std::to_string(f) + " cookie 4294967298 msg 1024 wp 5",
                       "post cookie 4294967298 msg 1025"}),
              hooks.lines);
    // Foreign windows do not count as top-level windows here, and only user_destroy_foreign_window
    // can remove them.
    EXPECT_EQ(0, user_toplevel_count());  // never enumerated
    EXPECT_FALSE(DestroyWindow(f));       // not a local window
    EXPECT_TRUE(user_destroy_foreign_window(f));
    EXPECT_FALSE(IsWindow(f));
    EXPECT_EQ(0, user_find_foreign_window(0x100000002ull));
}

TEST_F(UserTest, GetMessageWaitsInThePollHookUntilSomethingArrives) {
    hooks = hook_log{};
    HWND w = make("w");
    ValidateRect(w, nullptr);
    hooks.deliver_to = w;
    user_set_poll_hook(poll);
    MSG m;
    EXPECT_FALSE(PeekMessage(&m, 0, 0, 0, PM_REMOVE));
    ASSERT_TRUE(GetMessage(&m, 0, 0, 0));
    EXPECT_EQ(static_cast<UINT>(WM_USER + 9), m.message);
    // PeekMessage polls with a timeout of 0 because it must not wait, while GetMessage may wait
    // without limit. The message posted during that second poll is what GetMessage returned.
    EXPECT_EQ((Strings{"poll 0", "poll forever"}), hooks.lines);
    EXPECT_FALSE(GetMessage(&m, 0, 0, 0));  // the hook reports that nothing can come any more
}

// WM_TIMER is made after posted messages and WM_PAINT, once per interval
// of the tick count, for the windows the filter accepts; a timer set again
// starts over, a killed one and a destroyed window's are gone, and a task
// timer's procedure is called by DispatchMessage.
std::vector<UINT> task_timer_calls;
void task_timer(HWND hwnd, UINT msg, UINT id, DWORD) {
    if (hwnd == 0 && msg == WM_TIMER) task_timer_calls.push_back(id);
}

TEST_F(UserTest, TimersComeDueByTheTickCountAfterEverythingElse) {
    user_set_clock(1000);
    HWND a = make("a");
    HWND b = make("b");
    ValidateRect(a, nullptr);
    ValidateRect(b, nullptr);
    EXPECT_EQ(7u, SetTimer(a, 7, 100, nullptr));
    EXPECT_EQ(8u, SetTimer(b, 8, 250, nullptr));
    MSG m;
    user_advance_clock(99);
    EXPECT_FALSE(PeekMessage(&m, 0, 0, 0, PM_REMOVE));
    user_advance_clock(1);
    InvalidateRect(a, nullptr, FALSE);
    PostMessage(b, WM_USER, 0, 0);
    std::vector<std::pair<HWND, UINT>> got;
    while (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) {
        got.emplace_back(m.hwnd, m.message);
        if (m.message == WM_TIMER) {
            EXPECT_EQ(7, m.wParam);
            EXPECT_EQ(0, m.lParam);
        }
        DispatchMessage(&m);
        ASSERT_LT(got.size(), 10u);
    }
    const std::vector<std::pair<HWND, UINT>> order = {{b, WM_USER}, {a, WM_PAINT}, {a, WM_TIMER}};
    EXPECT_EQ(order, got);
    // Looked at, not taken: still due. Taken: due again an interval later.
    user_advance_clock(150);  // 1250: both due
    ASSERT_TRUE(PeekMessage(&m, b, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(8, m.wParam);
    ASSERT_TRUE(PeekMessage(&m, b, WM_TIMER, WM_TIMER, PM_REMOVE));
    EXPECT_EQ(8, m.wParam);
    ASSERT_TRUE(PeekMessage(&m, 0, 0, 0, PM_REMOVE));
    EXPECT_EQ(7, m.wParam);
    EXPECT_FALSE(PeekMessage(&m, 0, 0, 0, PM_REMOVE));
    // Set again, a timer starts over; killed, it is gone.
    user_advance_clock(90);
    EXPECT_EQ(7u, SetTimer(a, 7, 100, nullptr));
    user_advance_clock(90);
    EXPECT_FALSE(PeekMessage(&m, a, 0, 0, PM_REMOVE));
    EXPECT_TRUE(KillTimer(a, 7));
    EXPECT_FALSE(KillTimer(a, 7));
    user_advance_clock(1000);
    EXPECT_FALSE(PeekMessage(&m, a, 0, 0, PM_REMOVE));
    // A destroyed window's timers go with it.
    DestroyWindow(b);
    EXPECT_FALSE(PeekMessage(&m, 0, 0, 0, PM_REMOVE));
    EXPECT_FALSE(KillTimer(b, 8));
    EXPECT_EQ(0u, SetTimer(b, 1, 10, nullptr));
    // A task timer: an id of its own, its procedure called in place of a window's.
    task_timer_calls.clear();
    EXPECT_EQ(0u, SetTimer(0, 0, 10, nullptr));
    const UINT id = SetTimer(0, 0, 10, task_timer);
    EXPECT_NE(0u, id);
    user_advance_clock(10);
    ASSERT_TRUE(PeekMessage(&m, 0, 0, 0, PM_REMOVE));
    DispatchMessage(&m);
    EXPECT_EQ(std::vector<UINT>{id}, task_timer_calls);
    EXPECT_TRUE(KillTimer(0, id));
}

// With a timer set, GetMessage waits (in the poll hook, or without one)
// until the timer is due instead of ending or waiting without a bound; the
// table holds USER_TIMER_LIMIT timers.
TEST_F(UserTest, GetMessageWaitsNoLongerThanTheNextTimer) {
    HWND w = make("w");
    ValidateRect(w, nullptr);
    hooks = hook_log{};
    user_set_poll_hook(poll);
    ASSERT_EQ(3u, SetTimer(w, 3, 20, nullptr));
    MSG m;
    ASSERT_TRUE(GetMessage(&m, 0, 0, 0));
    EXPECT_EQ(static_cast<UINT>(WM_TIMER), m.message);
    ASSERT_FALSE(hooks.lines.empty());
    EXPECT_NE("poll forever", hooks.lines[0]);
    user_set_poll_hook(nullptr);
    const DWORD before = GetTickCount();
    ASSERT_TRUE(GetMessage(&m, 0, 0, 0));  // no hook: nothing else can come, the timer still does
    EXPECT_EQ(static_cast<UINT>(WM_TIMER), m.message);
    EXPECT_GE(GetTickCount() - before, 15u);
    for (UINT id = 1; id < USER_TIMER_LIMIT; ++id) EXPECT_NE(0u, SetTimer(w, 100 + id, 1000, nullptr)) << id;
    EXPECT_EQ(0u, SetTimer(w, 99, 1000, nullptr));
    EXPECT_EQ(3u, SetTimer(w, 3, 1000, nullptr));  // one already set is set again
    DestroyWindow(w);
    EXPECT_FALSE(GetMessage(&m, 0, 0, 0));
}

TEST_F(UserTest, TopLevelHookSeesCreationAndDestruction) {
    // Static storage lets the lambda use the list without capturing it. It outlives the test body,
    // so it is cleared first in case the test is repeated.
    static std::vector<std::pair<HWND, BOOL>> seen;
    seen.clear();
    user_set_toplevel_hook([](HWND h, BOOL created) { seen.emplace_back(h, created); });
    HWND a = make("a");
    make("child", a);
    DestroyWindow(a);
    // The child appears neither when it is made nor when it goes down with its parent.
    EXPECT_EQ((std::vector<std::pair<HWND, BOOL>>{{a, TRUE}, {a, FALSE}}), seen);
}

// The launcher and the application's side as two tasks of one process: the
// broadcast reaches the server window locally, everything else goes through
// the one message queue.
#include "launcher/dde_client.h"
#include "launcher_fixture.h"

namespace {

using lxtest::LauncherDesktopTest;

struct received {
    std::vector<std::string> commands;
    std::vector<HWND> servers;
};

void on_execute(HWND server, const char* command, void* context) {
    received* r = static_cast<received*>(context);
    r->commands.push_back(command);
    r->servers.push_back(server);
}

class Launcher : public LauncherDesktopTest {
protected:
    HWND make_server() {
        lxapp_server_events ev = {on_execute, nullptr, &got_};
        HWND h = lxapp_server_create(instance_, &ev);
        EXPECT_NE(0, h);
        return h;
    }
    // Runs a launcher for `text` to its end; returns its exit code (-1: still running).
    int run(const char* text, uint32_t budget_ms = 3000) {
        int rc = launcher_start(instance_, 0, text, SW_SHOWNORMAL);
        if (rc != 0) return rc;
        window_ = launcher_get_state()->window;
        int code = -1;
        return launcher_run_for(budget_ms, &code) ? code : -1;
    }
    received got_;
    HWND window_ = 0;
};

TEST_F(Launcher, HandsTheNameToTheServerAndBothSidesFreeEverything) {
    HWND server = make_server();
    ASSERT_EQ(0, launcher_start(instance_, 0, "letter.doc", SW_SHOWNORMAL));
    const launcher_state* st = launcher_get_state();
    // Creation ran the initiate: the answer named the server and the execute is posted.
    EXPECT_EQ(server, st->server);
    EXPECT_EQ(0, st->initiating);
    EXPECT_NE(0, st->command_block);
    EXPECT_EQ(GMEM_DDESHARE, GlobalFlags(st->command_block) & GMEM_DDESHARE);
    window_ = st->window;
    char title[32];
    EXPECT_EQ(12, GetWindowText(window_, title, sizeof title));
    EXPECT_STREQ("Lexamor Help", title);
    WNDCLASS wc;
    ASSERT_TRUE(GetClassInfo(instance_, "LXHLP", &wc));
    EXPECT_EQ(reinterpret_cast<void*>(WNDPROC), reinterpret_cast<void*>(wc.lpfnWndProc));
    EXPECT_EQ(static_cast<UINT>(CS_HREDRAW | CS_VREDRAW), wc.style);
    int code = -1;
    ASSERT_TRUE(launcher_run_for(3000, &code));
    EXPECT_EQ(0, code);
    ASSERT_EQ(1u, got_.commands.size());
    EXPECT_EQ("[new(\"letter.doc\")]", got_.commands[0]);
    EXPECT_EQ(19u, got_.commands[0].size());
    lxapp_server_counts c;
    ASSERT_TRUE(lxapp_server_get_counts(server, &c));
    EXPECT_EQ(1u, c.initiates);
    EXPECT_EQ(1u, c.executes);
    EXPECT_EQ(2u, c.terminates);  // the launcher's own, then its answer to the server's
    EXPECT_EQ(0, c.open);
    EXPECT_EQ(0u, dde_live_atoms());
    EXPECT_EQ(0, st->command_block);
    EXPECT_FALSE(IsWindow(window_));  // the server was forgotten, so WM_CLOSE destroyed it
    launcher_reset();
    EXPECT_EQ(blocks_before_, kernel_live_blocks());
}

TEST_F(Launcher, CommandTextGoesWholeIntoTheExecute) {
    const std::string longest(LAUNCHER_TEXT_MAX, 'n');
    const char* texts[] = {"", "a", "my letter.doc", "a name that is longer than twenty-five characters.doc",
                           "caf\xc3\xa9 [1] (2).txt", longest.c_str()};
    for (const char* text : texts) {
        SCOPED_TRACE(std::string(text).substr(0, 60));
        user_reset();
        lxapp_server_reset();
        dde_init();
        got_ = received{};
        make_server();
        EXPECT_EQ(0, run(text));
        ASSERT_EQ(1u, got_.commands.size());
        EXPECT_EQ(std::string("[new(\"") + text + "\")]", got_.commands[0]);
        launcher_reset();
        EXPECT_EQ(blocks_before_, kernel_live_blocks());
    }
}

TEST_F(Launcher, TwoServersTheExecuteGoesToTheLastThatAnswered) {
    HWND first = make_server();
    HWND last = make_server();
    EXPECT_EQ(0, run("two.doc"));
    ASSERT_EQ(1u, got_.servers.size());
    EXPECT_EQ(last, got_.servers[0]);
    lxapp_server_counts c;
    ASSERT_TRUE(lxapp_server_get_counts(first, &c));
    EXPECT_EQ(1u, c.initiates);
    EXPECT_EQ(0u, c.executes);
    EXPECT_EQ(0, c.open);  // the unused conversation was ended
    EXPECT_EQ(0u, dde_live_atoms());
    launcher_reset();
    EXPECT_EQ(blocks_before_, kernel_live_blocks());
}

// Without a server, the registered program is started with " -n" and the
// text behind its path; the registered arguments are dropped.
TEST_F(Launcher, WithoutAServerTheRegisteredProgramIsStarted) {
    std::string rec = make_recorder();
    struct row { std::string value; const char* text; const char* args; };
    const row rows[] = {
        {rec + " %1", "letter.doc", "1\n[-nletter.doc]\n"},
        {rec, "topic", "1\n[-ntopic]\n"},  // a value without a blank is used whole
        {rec + " /x /y", "", "1\n[-n]\n"},
        {rec + " %1", "my letter.doc", "1\n[-nmy letter.doc]\n"},
        {rec + " %1", "a name that is longer than twenty-five characters.doc",
         "1\n[-na name that is longer than twenty-five characters.doc]\n"},
        {rec + " %1", "x;$(touch pwned)`touch pwned2`", "1\n[-nx;$(touch pwned)`touch pwned2`]\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.value + " | " + r.text);
        unlink((dir_ + "/args").c_str());
        register_open(r.value);
        EXPECT_EQ(0, run(r.text));
        EXPECT_FALSE(IsWindow(window_));
        ASSERT_EQ(0, shell_wait_child(shell_last_child(), 10000));
        EXPECT_EQ(r.args, recorded_args());
        launcher_reset();
        EXPECT_EQ(blocks_before_, kernel_live_blocks());
    }
    EXPECT_NE(0, access("pwned", F_OK));
    EXPECT_NE(0, access((dir_ + "/pwned2").c_str(), F_OK));
    EXPECT_EQ(0u, dde_live_atoms());
}

TEST_F(Launcher, KeyMissingSaysSoAndStaysOpenUntilClosed) {
    int32_t child_before = shell_last_child();
    EXPECT_EQ(-1, run("letter.doc", 300));
    EXPECT_TRUE(IsWindow(window_));
    EXPECT_EQ(child_before, shell_last_child());
    ASSERT_EQ(1u, kernel_message_box_count());  // one line on standard error
    kernel_message_box box;
    ASSERT_TRUE(kernel_last_message_box(0, &box));
    EXPECT_STREQ("Nothing to start: no application answered, and none is registered under "
                 "lxaDoc.Document\\shell\\open\\command.",
                 box.text);
    EXPECT_EQ(0u, dde_live_atoms());
    SendMessage(window_, WM_CLOSE, 0, 0);
    int code = -1;
    ASSERT_TRUE(launcher_run_for(100, &code));
    EXPECT_EQ(0, code);
    EXPECT_FALSE(IsWindow(window_));
}

TEST_F(Launcher, UnreadableValueClosesWithoutStartingAnything) {
    int32_t child_before = shell_last_child();
    register_open(std::string(300, 'p'));  // longer than the 260-byte buffer
    EXPECT_EQ(0, run("letter.doc"));
    EXPECT_EQ(child_before, shell_last_child());
}

TEST_F(Launcher, TextThatCouldBreakOutOfTheCommandOrNamesNoFileIsRefused) {
    HWND server = make_server();
    struct row { std::string text; const char* why; };
    const row rows[] = {
        {"x\")][delete(\"y", "character 2 is a quotation mark"},
        {"\"", "character 1 is a quotation mark"},
        {"tab\there", "character 4 is a control character"},
        {"line\nbreak", "control character"},
        {"del\x7f", "control character"},
        {std::string(LAUNCHER_TEXT_MAX + 1, 'n'), "it is 4096 bytes long, and a name is at most 4095."},
        {std::string(65530, 'n') + "\"", "it is 65531 bytes long"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text.substr(0, 20));
        kernel_clear_message_boxes();
        EXPECT_EQ(LAUNCHER_EXIT_REFUSED, launcher_start(instance_, 0, r.text.c_str(), SW_SHOWNORMAL));
        kernel_message_box m;
        ASSERT_TRUE(kernel_last_message_box(0, &m));
        EXPECT_NE(nullptr, std::strstr(m.text, r.why)) << m.text;
        EXPECT_EQ(0, launcher_get_state()->window);
    }
    lxapp_server_counts c;
    ASSERT_TRUE(lxapp_server_get_counts(server, &c));
    EXPECT_EQ(0u, c.initiates);
    EXPECT_TRUE(got_.commands.empty());
    EXPECT_EQ(blocks_before_, kernel_live_blocks());
}

// A window that records the DDE messages it gets and answers nothing.
std::vector<MSG> bystander_log;
LRESULT bystander_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg >= WM_DDE_FIRST && msg <= WM_DDE_LAST) bystander_log.push_back(MSG{hwnd, msg, wp, lp, 0, {0, 0}});
    return DefWindowProc(hwnd, msg, wp, lp);
}

// A top-level window of a class of its own with procedure `proc`.
HWND make_window(HINSTANCE instance, WINPROC proc, const char* class_name) {
    WNDCLASS wc = {};
    wc.lpfnWndProc = proc;
    wc.hInstance = instance;
    wc.lpszClassName = class_name;
    RegisterClass(&wc);
    HWND h = CreateWindow(class_name, "", WS_OVERLAPPED, 0, 0, 10, 10, 0, 0, instance, nullptr);
    EXPECT_NE(0, h);
    return h;
}

// Messages from windows outside the conversation never touch the server or
// the command block.
TEST_F(Launcher, MessagesFromOutsideTheConversationChangeNothing) {
    EXPECT_EQ(-1, run("letter.doc", 50));  // no server, no key: open and idle
    HWND other = make_window(instance_, bystander_proc, "BYSTANDER");
    bystander_log.clear();
    // A late answer to the initiate: its atoms are deleted, its conversation ended.
    ATOM app = GlobalAddAtom(LAUNCHER_SERVICE), topic = GlobalAddAtom(LAUNCHER_TOPIC);
    SendMessage(window_, WM_DDE_ACK, other, MAKELPARAM(app, topic));
    EXPECT_EQ(0, launcher_get_state()->server);
    EXPECT_EQ(0u, dde_live_atoms());
    // A terminate from a window that is not the server.
    SendMessage(window_, WM_DDE_TERMINATE, other, 0);
    int code = -1;
    EXPECT_FALSE(launcher_run_for(50, &code));
    EXPECT_TRUE(IsWindow(window_));
    ASSERT_EQ(1u, bystander_log.size());
    EXPECT_EQ(static_cast<UINT>(WM_DDE_TERMINATE), bystander_log[0].message);
    EXPECT_EQ(window_, bystander_log[0].wParam);
}

void answer_initiate(HWND hwnd, HWND client) {
    SendMessage(client, WM_DDE_ACK, hwnd, MAKELPARAM(GlobalAddAtom(LAUNCHER_SERVICE), GlobalAddAtom(LAUNCHER_TOPIC)));
}

// A server that ends the conversation without acknowledging the execute.
LRESULT rude_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_DDE_INITIATE) {
        answer_initiate(hwnd, wp);
        return 0;
    }
    if (msg == WM_DDE_EXECUTE) {
        PostMessage(wp, WM_DDE_TERMINATE, hwnd, 0);
        return 0;
    }
    return DefWindowProc(hwnd, msg, wp, lp);
}

TEST_F(Launcher, ServerThatEndsWithoutAcknowledgingLeavesNothingBehind) {
    make_window(instance_, rude_proc, "RUDE");
    EXPECT_EQ(0, run("letter.doc"));
    EXPECT_EQ(0, launcher_get_state()->command_block);
    EXPECT_EQ(0u, dde_live_atoms());
    launcher_reset();
    EXPECT_EQ(blocks_before_, kernel_live_blocks());
}

// A server that answers the initiate and is gone before the execute.
LRESULT vanishing_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_DDE_INITIATE) {
        answer_initiate(hwnd, wp);
        DestroyWindow(hwnd);
        return 0;
    }
    return DefWindowProc(hwnd, msg, wp, lp);
}

TEST_F(Launcher, ServerGoneBeforeTheExecuteStartsTheRegisteredProgram) {
    make_window(instance_, vanishing_proc, "VANISH");
    register_open(make_recorder() + " %1");
    EXPECT_EQ(0, run("letter.doc"));
    ASSERT_EQ(0, shell_wait_child(shell_last_child(), 10000));
    EXPECT_EQ("1\n[-nletter.doc]\n", recorded_args());
    EXPECT_EQ(0u, dde_live_atoms());
    launcher_reset();
    EXPECT_EQ(blocks_before_, kernel_live_blocks());
}

// A server that answers the initiate and then takes nothing: every
// message after that is logged, none answered.
std::vector<UINT> deaf_log;
LRESULT deaf_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_DDE_INITIATE) {
        answer_initiate(hwnd, wp);
        return 0;
    }
    if (msg >= WM_DDE_FIRST && msg <= WM_DDE_LAST) deaf_log.push_back(msg);
    return DefWindowProc(hwnd, msg, wp, lp);
}

// A server that acknowledges the execute and never ends the conversation.
LRESULT silent_end_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_DDE_INITIATE) {
        answer_initiate(hwnd, wp);
        return 0;
    }
    if (msg == WM_DDE_EXECUTE) {
        PostMessage(wp, WM_DDE_ACK, hwnd, MAKELPARAM(DDE_FACK, HIWORD(lp)));
        return 0;
    }
    return DefWindowProc(hwnd, msg, wp, lp);
}

// Each wait for the server after the execute lasts at most the timeout: a
// server that never acknowledges is given up (its conversation ended, the
// block freed, one line said, exit 4); one that acknowledges and never
// ends the conversation is left as if it had (exit 0, nothing said).
TEST_F(Launcher, ServerThatDoesNotAnswerIsGivenUpAfterTheTimeout) {
    dde_set_timeout(100);
    deaf_log.clear();
    HWND deaf = make_window(instance_, deaf_proc, "DEAF");
    EXPECT_EQ(LAUNCHER_EXIT_NO_ANSWER, run("letter.doc"));
    EXPECT_EQ((std::vector<UINT>{WM_DDE_EXECUTE, WM_DDE_TERMINATE}), deaf_log);
    ASSERT_EQ(1u, kernel_message_box_count());
    kernel_message_box box;
    ASSERT_TRUE(kernel_last_message_box(0, &box));
    EXPECT_STREQ("The application did not answer within 100 ms: the name was not handed on.", box.text);
    EXPECT_EQ(0, launcher_get_state()->server);
    EXPECT_EQ(0, launcher_get_state()->command_block);
    EXPECT_TRUE(IsWindow(deaf));
    launcher_reset();
    EXPECT_EQ(blocks_before_, kernel_live_blocks());

    user_reset();
    dde_init();
    kernel_clear_message_boxes();
    make_window(instance_, silent_end_proc, "SILENT");
    EXPECT_EQ(0, run("letter.doc"));
    EXPECT_FALSE(IsWindow(window_));
    EXPECT_EQ(0u, kernel_message_box_count());
    EXPECT_EQ(0u, dde_live_atoms());
    launcher_reset();
    EXPECT_EQ(blocks_before_, kernel_live_blocks());
}

TEST_F(Launcher, NoMemoryForTheCommandEndsTheConversation) {
    HWND server = make_server();
    fault_fail_nth(FAULT_ALLOC, 2, 0);  // the command text's copy succeeds, the execute block fails
    EXPECT_EQ(LAUNCHER_EXIT_FAILED, run("letter.doc"));
    fault_reset();
    EXPECT_TRUE(got_.commands.empty());
    int code = -1;
    launcher_run_for(50, &code);  // lets the server take the terminate
    lxapp_server_counts c;
    ASSERT_TRUE(lxapp_server_get_counts(server, &c));
    EXPECT_EQ(0, c.open);
    EXPECT_EQ(0u, dde_live_atoms());
    launcher_reset();
    EXPECT_EQ(blocks_before_, kernel_live_blocks());
}

TEST(LauncherTexts, ExecuteBlockAndOpenCommand) {
    HGLOBAL b = launcher_execute_block("");
    ASSERT_NE(0, b);
    EXPECT_STREQ("[new(\"\")]", static_cast<const char*>(GlobalLock(b)));
    EXPECT_EQ(10u, GlobalSize(b));  // nine characters and the NUL
    GlobalUnlock(b);
    GlobalFree(b);
    struct row { const char* value; const char* text; const char* line; };
    const row rows[] = {
        {"C:\\APP\\MAIN.EXE %1", "topic", "C:\\APP\\MAIN.EXE -ntopic"},
        {"/usr/bin/app", "x", "/usr/bin/app -nx"},
        {"/usr/bin/app  -a -b", "", "/usr/bin/app -n"},
        {"", "x", " -nx"},
    };
    for (const row& r : rows) {
        HGLOBAL h = launcher_open_command(r.value, r.text);
        ASSERT_NE(0, h);
        EXPECT_STREQ(r.line, static_cast<const char*>(GlobalLock(h)));
        GlobalUnlock(h);
        GlobalFree(h);
    }
    fault_fail_nth(FAULT_ALLOC, 1, 0);
    EXPECT_EQ(0, launcher_execute_block("x"));
    fault_reset();
}

}  // namespace

// The real programs: lxhlp and the demo server lxappd, each a process of its
// own on the test's desktop.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "launcher/dde_client.h"
#include "launcher_fixture.h"

#if defined(LXHLP_PROGRAM) && defined(LXAPPD_PROGRAM)

namespace {

using lxtest::LauncherDesktopTest;

class EndToEnd : public LauncherDesktopTest {
protected:
    void SetUp() override {
        LauncherDesktopTest::SetUp();
        setenv("LX_REPORT_LEAKS", "1", 1);
    }
    void TearDown() override {
        unsetenv("LX_REPORT_LEAKS");
        LauncherDesktopTest::TearDown();
    }
    // Starts a server and waits until it listens.
    pid_t start_server(const std::string& tag) {
        pid_t pid = spawn({LXAPPD_PROGRAM, "-v"}, tag);
        EXPECT_TRUE(lxtest::wait_for_text(dir_ + "/" + tag + ".out", "ready ")) << errors(tag);
        return pid;
    }
    // Runs lxhlp with `args` to its end; its exit status, -1 if still running after `ms`.
    int launch(const std::vector<std::string>& args, const std::string& tag = "lxhlp", int ms = 20000) {
        std::vector<std::string> argv = {LXHLP_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        last_ = spawn(argv, tag);
        return wait_child(last_, ms);
    }
    size_t count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
    int sockets() {
        int n = 0;
        DIR* d = opendir(desktop_.c_str());
        while (struct dirent* e = readdir(d)) n += std::strstr(e->d_name, ".sock") != nullptr;
        closedir(d);
        return n;
    }
    void registered_program_starts_and_then_serves(const std::string& program);
    pid_t last_ = -1;
};

TEST_F(EndToEnd, LauncherHandsTheNameToTheRunningServer) {
    pid_t server = start_server("server");
    ASSERT_EQ(0, launch({"letter.doc"}));
    ASSERT_TRUE(lxtest::wait_for_text(dir_ + "/server.out", "ended: "));
    std::string out = output("server");
    EXPECT_EQ(1u, count(out, "execute: "));
    EXPECT_NE(std::string::npos, out.find("execute: [new(\"letter.doc\")]\n")) << out;
    EXPECT_NE(std::string::npos, out.find("ended: live blocks 0\n")) << out;  // its copy of the block went
    EXPECT_NE(std::string::npos, errors("lxhlp").find("lxhlp: live blocks 0\n")) << errors("lxhlp");
    EXPECT_EQ(0u, dde_live_atoms());  // the desktop's one table: both sides' atoms are gone
    EXPECT_EQ(1, sockets());          // the launcher's socket went with it
    kill(server, SIGTERM);
    EXPECT_EQ(0, wait_child(server, 10000));
    EXPECT_EQ(0, sockets());
}

TEST_F(EndToEnd, ArgumentsAreJoinedAndTwoServersTheLastStartedGetsIt) {
    start_server("first");
    start_server("last");
    ASSERT_EQ(0, launch({"my", "letter.doc"}));
    ASSERT_TRUE(lxtest::wait_for_text(dir_ + "/last.out", "ended: "));
    EXPECT_NE(std::string::npos, output("last").find("execute: [new(\"my letter.doc\")]\n"));
    EXPECT_EQ(0u, count(output("first"), "execute: "));
    EXPECT_EQ(0u, dde_live_atoms());
}

TEST_F(EndToEnd, WithoutAServerTheRegisteredProgramStartsWithTheName) {
    registered_program_starts_and_then_serves(LXAPPD_PROGRAM);
}

#ifdef LXAPP_PROGRAM
// The demo main application plays the same part.
TEST_F(EndToEnd, TheDemoApplicationIsStartedAndThenTakesTheExecute) {
    registered_program_starts_and_then_serves(LXAPP_PROGRAM);
}
#endif

// Registers `program`, runs lxhlp with no server running: the program is
// started for the name; then, as the server, it takes the next launcher's
// execute.
void EndToEnd::registered_program_starts_and_then_serves(const std::string& program) {
    register_open(program + " %1");
    ASSERT_EQ(0, launch({"letter.doc"}));
    // The started server writes where lxhlp wrote: it inherited the output.
    ASSERT_TRUE(lxtest::wait_for_text(dir_ + "/lxhlp.out", "started for: letter.doc\n")) << output("lxhlp");
    std::string out = output("lxhlp");
    long pid = std::strtol(out.c_str() + out.find("ready ") + 6, nullptr, 10);
    ASSERT_GT(pid, 0);
    track(static_cast<pid_t>(pid));
    // It is the server now: the next launcher hands its name over.
    ASSERT_EQ(0, launch({"second.doc"}, "again"));
    EXPECT_TRUE(lxtest::wait_for_text(dir_ + "/lxhlp.out", "execute: [new(\"second.doc\")]\n"));
    EXPECT_EQ(0u, dde_live_atoms());
}

TEST_F(EndToEnd, KeyMissingTheLauncherSaysSoAndStaysOpen) {
    EXPECT_EQ(-1, launch({"letter.doc"}, "lxhlp", 500));
    EXPECT_EQ(1, sockets());  // still there, listening
    EXPECT_EQ(1u, count(errors("lxhlp"), "\n"));
    EXPECT_EQ(1u, count(errors("lxhlp"), "Nothing to start: no application answered, and none is registered")) << errors("lxhlp");
    kill(last_, SIGTERM);     // the test closes it
    EXPECT_EQ(128 + SIGTERM, wait_child(last_, 10000));
    EXPECT_EQ(1, sockets());  // a killed launcher leaves its socket behind...
    pid_t server = start_server("server");
    ASSERT_EQ(0, launch({"x"}, "next"));
    EXPECT_EQ(1, sockets());  // ...which the next broadcast removes
    kill(server, SIGTERM);
    wait_child(server, 10000);
}

TEST_F(EndToEnd, NameThatCouldBreakOutIsRefusedOnStandardError) {
    pid_t server = start_server("server");
    EXPECT_EQ(LAUNCHER_EXIT_REFUSED, launch({"x\")][delete(\"y"}));
    EXPECT_NE(std::string::npos, errors("lxhlp").find("quotation mark")) << errors("lxhlp");
    lxtest::sleep_ms(100);
    EXPECT_EQ(0u, count(output("server"), "execute: "));
    kill(server, SIGTERM);
    wait_child(server, 10000);
}

// A name longer than the longest file name is refused before any exchange,
// however long (a name of 65,530 bytes once left the launcher waiting for
// ever); the longest that is not goes over whole.
TEST_F(EndToEnd, NameLongerThanAFileNameIsRefusedBeforeAnyExchange) {
    pid_t server = start_server("server");
    const std::string longest(LAUNCHER_TEXT_MAX, 'n');
    ASSERT_EQ(0, launch({longest}));
    ASSERT_TRUE(lxtest::wait_for_text(dir_ + "/server.out", "ended: "));
    EXPECT_NE(std::string::npos, output("server").find("execute: [new(\"" + longest + "\")]\n"));
    for (size_t length : {size_t(LAUNCHER_TEXT_MAX + 1), size_t(65530), size_t(100000)}) {
        SCOPED_TRACE(length);
        const std::string tag = "long" + std::to_string(length);
        EXPECT_EQ(LAUNCHER_EXIT_REFUSED, launch({std::string(length, 'n')}, tag));
        EXPECT_NE(std::string::npos, errors(tag).find("it is " + std::to_string(length) + " bytes long")) << errors(tag);
    }
    lxtest::sleep_ms(100);
    EXPECT_EQ(1u, count(output("server"), "execute: "));
    kill(server, SIGTERM);
    wait_child(server, 10000);
}

// The test itself plays two hung peers: a socket in the desktop that takes
// connections and never answers, and a window that answers the initiate and
// then takes nothing. The first is skipped and the second given up, each
// after the timeout: the launcher says so and ends with 4.
LRESULT deaf_server(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_DDE_INITIATE) {
        SendMessage(wp, WM_DDE_ACK, hwnd, MAKELPARAM(GlobalAddAtom(LAUNCHER_SERVICE), GlobalAddAtom(LAUNCHER_TOPIC)));
        return 0;
    }
    return DefWindowProc(hwnd, msg, wp, lp);
}

TEST_F(EndToEnd, HungPeersCostTheLauncherNoMoreThanTheTimeoutEach) {
    setenv("LX_DDE_TIMEOUT_MS", "300", 1);
    // Named to sort first: the broadcast meets it before the window's process.
    int hung = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(hung, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/00000000000000000001-1.sock", desktop_.c_str());
    ASSERT_EQ(0, bind(hung, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    ASSERT_EQ(0, listen(hung, 8));
    WNDCLASS wc = {};
    wc.lpfnWndProc = deaf_server;
    wc.hInstance = instance_;
    wc.lpszClassName = "DEAFSERVER";
    RegisterClass(&wc);
    HWND deaf = CreateWindow("DEAFSERVER", "", WS_OVERLAPPED, 0, 0, 10, 10, 0, 0, instance_, nullptr);
    ASSERT_NE(0, deaf);
    last_ = spawn({LXHLP_PROGRAM, "letter.doc"}, "lxhlp");
    int status = -1;
    for (int waited = 0; waited < 20000 && status < 0; waited += 5) {
        MSG m;
        while (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) DispatchMessage(&m);
        dde_poll(5);
        status = lxtest::wait_exit(last_, 0);
    }
    forget(last_);
    EXPECT_EQ(LAUNCHER_EXIT_NO_ANSWER, status);
    EXPECT_NE(std::string::npos, errors("lxhlp").find("The application did not answer within 300 ms")) << errors("lxhlp");
    close(hung);
    unlink(addr.sun_path);
    DestroyWindow(deaf);
}

TEST_F(EndToEnd, StoppedServerIsSkippedAndCleansUpWhenItWakes) {
    setenv("LX_DDE_TIMEOUT_MS", "300", 1);
    pid_t server = start_server("server");
    kill(server, SIGSTOP);
    std::string rec = make_recorder();
    register_open(rec + " %1");
    ASSERT_EQ(0, launch({"letter.doc"}));
    ASSERT_TRUE(lxtest::wait_for_text(dir_ + "/args", "[-nletter.doc]\n"));
    EXPECT_EQ("1\n[-nletter.doc]\n", recorded_args());
    // Woken, the server answers an initiate whose sender is gone: the atoms
    // of its answer are its own to delete.
    kill(server, SIGCONT);
    bool clean = false;
    for (int i = 0; i < 500 && !clean; ++i) {
        clean = dde_live_atoms() == 0;
        lxtest::sleep_ms(10);
    }
    EXPECT_TRUE(clean);
    EXPECT_EQ(0u, count(output("server"), "execute: "));
}

}  // namespace

#endif

// lxapp_x11_test.cpp: lxapp on a real X display, driven as a person drives
// it: Xvfb started by the test on a display number of its own, keys and the
// mouse from xdotool, the window read back from the display. Skipped (with
// the reason) only when Xvfb or xdotool is not installed. Every wait is for
// something to appear (a line the program prints, a window, a picture),
// bounded by a timeout.
#include <gtest/gtest.h>

#ifdef LX_HAVE_X11

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/gdi/x11/x11.h"
#include "tools/lxapp_store.h"

extern char** environ;

namespace {

void sleep_ms(int ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string find_program(const char* name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(at, end - at) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        at = end + 1;
    }
    return "";
}

const std::string CODE_TITLE = "\x7F" "TW\x7F", CODE_BODY = "\x7F" "BW\x7F", CODE_BOLD = "\x7F" "LW\x7F";

struct LxappOnX : ::testing::Test {
    std::string dir, xvfb, xdotool, display;
    pid_t server = -1;
    std::vector<pid_t> children;
    doc_store store{};

    void SetUp() override {
        xvfb = find_program("Xvfb");
        xdotool = find_program("xdotool");
        if (xvfb.empty() || xdotool.empty())
            GTEST_SKIP() << "Xvfb or xdotool is not installed (scripts/setup installs xvfb and xdotool)";
        char tmpl[] = "/tmp/lxapp_x11_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        ASSERT_EQ(0, mkdir((dir + "/run").c_str(), 0700));
        setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (dir + "/run").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
        // A display number no other display uses: its socket is not there.
        for (int n = 100 + getpid() % 400;; ++n) {
            std::string socket = "/tmp/.X11-unix/X" + std::to_string(n), lock = "/tmp/.X" + std::to_string(n) + "-lock";
            if (access(socket.c_str(), F_OK) != 0 && access(lock.c_str(), F_OK) != 0) {
                display = ":" + std::to_string(n);
                break;
            }
        }
        server = spawn({xvfb, display, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}, "xvfb", false);
        ASSERT_GT(server, 0);
        setenv("DISPLAY", display.c_str(), 1);
        bool open = false;
        for (int waited = 0; waited < 10000 && !open; waited += 50) {
            open = x11_open(display.c_str()) == 0;
            if (!open) sleep_ms(50);
        }
        ASSERT_TRUE(open) << "Xvfb did not come up on " << display << ": " << read_file(dir + "/xvfb.err");
        ASSERT_EQ(DOC_OK, doc_store_open(&store, (dir + "/data/lxapp").c_str()));
    }

    void TearDown() override {
        for (pid_t p : children) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        x11_close();
        doc_store_close(&store);
        if (server > 0) {
            kill(server, SIGTERM);
            waitpid(server, nullptr, 0);
        }
        unsetenv("DISPLAY");
        unsetenv("XDG_DATA_HOME");
        unsetenv("XDG_RUNTIME_DIR");
        unsetenv("XDG_CONFIG_HOME");
        if (!dir.empty() && !HasFailure()) {
            std::string cmd = "rm -rf '" + dir + "'";
            EXPECT_EQ(0, std::system(cmd.c_str()));
        }
    }

    pid_t spawn(const std::vector<std::string>& argv, const std::string& tag, bool track = true) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        std::string out = dir + "/" + tag + ".out", err = dir + "/" + tag + ".err";
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid_t pid = 0;
        int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) return -1;
        if (track) children.push_back(pid);
        return pid;
    }
    // Runs a program to its end; its exit status.
    int run(const std::vector<std::string>& argv, const std::string& tag) {
        pid_t pid = spawn(argv, tag, false);
        int status = 0;
        if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void xdo(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {xdotool};
        argv.insert(argv.end(), args.begin(), args.end());
        ASSERT_EQ(0, run(argv, "xdotool")) << read_file(dir + "/xdotool.err");
    }
    // Waits for the count-th line of standard output holding `text`.
    bool wait_line(const std::string& tag, const std::string& text, int count = 1, int ms = 15000) {
        for (int waited = 0; waited <= ms; waited += 20) {
            std::string out = read_file(dir + "/" + tag + ".out");
            int n = 0;
            for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
            if (n >= count) return true;
            sleep_ms(20);
        }
        return false;
    }
    unsigned long wait_window(const std::string& title, int ms = 15000) {
        for (int waited = 0; waited <= ms; waited += 20) {
            unsigned long w = x11_find_window(title.c_str());
            if (w) return w;
            sleep_ms(20);
        }
        return 0;
    }
    // Waits for the window to have the keyboard: keys sent before that go
    // wherever the focus was.
    bool wait_focus(unsigned long window, int ms = 15000) {
        for (int waited = 0; waited <= ms; waited += 20) {
            if (x11_focus_window() == window) return true;
            sleep_ms(20);
        }
        return false;
    }
    bool wait_gone(const std::string& title, int ms = 15000) {
        for (int waited = 0; waited <= ms; waited += 20) {
            if (!x11_find_window(title.c_str())) return true;
            sleep_ms(20);
        }
        return false;
    }
    pid_t start_app(const std::string& name, const std::string& tag) {
        pid_t pid = spawn({LXAPP_PROGRAM, "-n" + name}, tag);
        EXPECT_TRUE(wait_line(tag, "ready ")) << read_file(dir + "/" + tag + ".err");
        return pid;
    }
    std::string stored(const char* name) {
        char* text = nullptr;
        uint32_t n = 0;
        int rc = doc_load(&store, name, &text, &n, nullptr);
        EXPECT_EQ(DOC_OK, rc) << name;
        std::string s = text ? std::string(text, n) : "";
        std::free(text);
        return s;
    }
    // Pixels that differ between two pictures of one size, -1 for another
    // size; `box` gets the smallest rectangle holding them.
    static long differing(const gdi_image& a, const gdi_image& b, RECT* box) {
        if (a.width != b.width || a.height != b.height) return -1;
        long n = 0;
        int left = a.width, top = a.height, right = 0, bottom = 0;
        for (int y = 0; y < a.height; ++y)
            for (int x = 0; x < a.width; ++x) {
                const long i = long(y) * a.width + x;
                if (a.pixels[i] == b.pixels[i]) continue;
                ++n;
                left = x < left ? x : left;
                top = y < top ? y : top;
                right = x + 1 > right ? x + 1 : right;
                bottom = y + 1 > bottom ? y + 1 : bottom;
            }
        *box = n ? RECT{int16_t(left), int16_t(top), int16_t(right), int16_t(bottom)} : RECT{};
        return n;
    }
};

TEST_F(LxappOnX, DocumentIsTypedStyledCutPastedSavedAndComesBackAsTheScreenShowsIt) {
    const std::string original = CODE_TITLE + "Title\r\n" + CODE_BODY + "Body text here.";
    ASSERT_EQ(DOC_OK, doc_save(&store, "first", original.data(), uint32_t(original.size()), 100));
    start_app("first", "app");
    ASSERT_TRUE(wait_line("app", "opened: first"));
    unsigned long first = wait_window("first - lxapp");
    ASSERT_NE(0u, first);
    ASSERT_TRUE(wait_focus(first));

    // Typed at the caret, the start of the text: into the title's run. (The
    // control gives its text back with the last paragraph's line end.)
    xdo({"type", "--delay", "20", "Hi "});
    xdo({"key", "ctrl+s"});
    ASSERT_TRUE(wait_line("app", "saved: first"));
    EXPECT_EQ(CODE_TITLE + "Hi Title\r\n" + CODE_BODY + "Body text here.\r\n", stored("first"));

    // The first word of the second line, selected with the mouse (a double
    // click), made bold, cut, and pasted at the end of the text.
    const std::string w = std::to_string(first);
    xdo({"mousemove", "--window", w, "30", "60", "click", "--repeat", "2", "--delay", "80", "1"});
    xdo({"key", "ctrl+b", "ctrl+x", "ctrl+End", "ctrl+v", "ctrl+s"});
    ASSERT_TRUE(wait_line("app", "saved: first", 2));
    const std::string edited = stored("first");
    EXPECT_NE(std::string::npos, edited.find("\r\n" + CODE_BODY + "text here.")) << edited;
    EXPECT_NE(std::string::npos, edited.find(CODE_BOLD + "Body")) << edited;
    EXPECT_EQ(std::string::npos, edited.find(CODE_BODY + "Body")) << edited;

    // Killed right after a save: the next start shows the document as saved
    // (saving it again stores the very same bytes).
    kill(children.back(), SIGKILL);
    waitpid(children.back(), nullptr, 0);
    children.pop_back();
    ASSERT_TRUE(wait_gone("first - lxapp"));
    start_app("first", "again");
    ASSERT_TRUE(wait_line("again", "opened: first"));
    first = wait_window("first - lxapp");
    ASSERT_NE(0u, first);
    ASSERT_TRUE(wait_focus(first));
    xdo({"key", "ctrl+s"});
    ASSERT_TRUE(wait_line("again", "saved: first"));
    EXPECT_EQ(edited, stored("first"));

    // The launcher, while it runs, opens a second document there.
    ASSERT_EQ(0, run({LXHLP_PROGRAM, "second"}, "lxhlp")) << read_file(dir + "/lxhlp.err");
    ASSERT_TRUE(wait_line("again", "new: second"));
    unsigned long second = wait_window("second - lxapp");
    ASSERT_NE(0u, second);
    ASSERT_TRUE(wait_focus(second));

    // The first window, no longer with the keyboard (so without the caret)
    // and uncovered, shows what the headless picture of its document shows.
    xdo({"windowmove", std::to_string(second), "700", "500"});
    std::string png = dir + "/headless.png";
    ASSERT_EQ(0, run({LXAPP_PROGRAM, "--screenshot", png, "--document", "first"}, "shot")) << read_file(dir + "/shot.err");
    gdi_image expected{}, seen{};
    ASSERT_EQ(0, gdi_load_png(png.c_str(), &expected));
    long diff = -2;
    RECT differ{};
    for (int waited = 0; waited <= 10000 && diff != 0; waited += 50) {
        gdi_free_image(&seen);
        if (x11_grab(first, &seen) == 0) diff = differing(expected, seen, &differ);
        if (diff != 0) sleep_ms(50);
    }
    if (diff != 0 && seen.pixels) {
        EXPECT_EQ(0, gdi_save_image_png(&seen, (dir + "/seen.png").c_str()));
    }
    EXPECT_EQ(0, diff) << "pixels that differ (-1: another size " << seen.width << "x" << seen.height << "), within ("
                       << differ.left << "," << differ.top << ")-(" << differ.right << "," << differ.bottom << "); " << dir
                       << "/seen.png is the window, " << png << " the picture expected";
    gdi_free_image(&expected);
    gdi_free_image(&seen);

    // A save that fails (the set cannot be opened) says so in a box; the
    // document stays open, still changed, and saves once the set is back.
    const std::string good = read_file(dir + "/data/lxapp/documents.dat");
    { std::ofstream(dir + "/data/lxapp/documents.dat", std::ios::trunc) << "not a set"; }
    xdo({"windowfocus", "--sync", std::to_string(second)});
    xdo({"type", "x"});
    xdo({"key", "ctrl+s"});
    ASSERT_TRUE(wait_line("again", "save failed: second"));
    unsigned long box = wait_window("lxapp");
    ASSERT_NE(0u, box);
    xdo({"key", "Return"});
    ASSERT_TRUE(wait_gone("lxapp"));
    { std::ofstream(dir + "/data/lxapp/documents.dat", std::ios::trunc | std::ios::binary) << good; }
    xdo({"key", "ctrl+s"});
    ASSERT_TRUE(wait_line("again", "saved: second"));
    EXPECT_EQ(CODE_BODY + "x\r\n", stored("second"));
}

}  // namespace

#endif  // LX_HAVE_X11

// launcher_fixture.h: a fresh desktop and configuration folder per test, and
// helpers to run programs and read what they printed.
#pragma once
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "launcher/launcher.h"
#include "launcher/lxapp_server.h"
#include "platform/shell/shell.h"
#include "platform/user/dde.h"

extern char** environ;

namespace lxtest {

inline void sleep_ms(int ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Waits at most `ms` for `path` to hold `text`.
inline bool wait_for_text(const std::string& path, const std::string& text, int ms = 10000) {
    for (int waited = 0; waited <= ms; waited += 10) {
        if (read_file(path).find(text) != std::string::npos) return true;
        sleep_ms(10);
    }
    return false;
}

// Exit status of `pid` (128 + signal), or -1 when it is still running after `ms`.
inline int wait_exit(pid_t pid, int ms) {
    for (int waited = 0;; waited += 5) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0 && errno != EINTR) return -1;
        if (waited >= ms) return -1;
        sleep_ms(5);
    }
}

class DesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/lxhlp-test-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
        unsetenv("LX_DDE_TIMEOUT_MS");
        dde_shutdown();
        user_reset();
        lxapp_server_reset();
        launcher_reset();
        kernel_clear_message_boxes();
        instance_ = kernel_register_module("LXTEST", nullptr, 0);
        dde_init();
        char desk[DDE_PATH_MAX];
        ASSERT_TRUE(dde_desktop_dir(desk, sizeof desk));
        desktop_ = desk;
        blocks_before_ = kernel_live_blocks();
    }
    void TearDown() override {
        for (pid_t p : children_) {
            kill(p, SIGCONT);
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        launcher_reset();
        dde_shutdown();
        user_reset();
        lxapp_server_reset();
        kernel_unregister_module(instance_);
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)std::system(cmd.c_str());
        unsetenv("XDG_RUNTIME_DIR");
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("LX_DDE_TIMEOUT_MS");
    }

    // Starts `argv` with standard output and error going to files in the
    // test folder (named after `tag`). The test kills it at the end unless
    // it was waited for.
    pid_t spawn(const std::vector<std::string>& argv, const std::string& tag) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        std::string out = dir_ + "/" + tag + ".out", err = dir_ + "/" + tag + ".err";
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid_t pid = 0;
        int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        EXPECT_EQ(0, rc) << argv[0];
        if (rc == 0) children_.push_back(pid);
        return rc == 0 ? pid : -1;
    }
    // Waits for a child started by spawn and forgets it. -1 on timeout.
    int wait_child(pid_t pid, int ms) {
        int status = wait_exit(pid, ms);
        if (status >= 0) forget(pid);
        return status;
    }
    void forget(pid_t pid) {
        for (size_t i = 0; i < children_.size(); ++i)
            if (children_[i] == pid) children_.erase(children_.begin() + static_cast<long>(i--));
    }
    std::string output(const std::string& tag) { return read_file(dir_ + "/" + tag + ".out"); }
    std::string errors(const std::string& tag) { return read_file(dir_ + "/" + tag + ".err"); }
    void track(pid_t pid) { children_.push_back(pid); }

    // A script that writes its argument count and each argument, one a line
    // in brackets, to `args` beside it.
    std::string make_recorder() {
        std::string path = dir_ + "/recorder";
        std::ofstream p(path);
        p << "#!/bin/sh\nout=\"$(dirname \"$0\")/args\"\necho \"$#\" > \"$out.tmp\"\n"
             "for a in \"$@\"; do printf '[%s]\\n' \"$a\" >> \"$out.tmp\"; done\nmv \"$out.tmp\" \"$out\"\n";
        p.close();
        chmod(path.c_str(), 0700);
        return path;
    }
    std::string recorded_args() { return read_file(dir_ + "/args"); }

    void register_open(const std::string& value) {
        ASSERT_EQ(ERROR_SUCCESS, RegSetValue(HKEY_CLASSES_ROOT, LAUNCHER_OPEN_KEY_TEXT, REG_SZ, value.c_str(), 0));
    }

    static constexpr const char* LAUNCHER_OPEN_KEY_TEXT = "lxaDoc.Document\\shell\\open\\command";

    std::string dir_, desktop_;
    HINSTANCE instance_ = 0;
    uint32_t blocks_before_ = 0;
    std::vector<pid_t> children_;
};

}  // namespace lxtest

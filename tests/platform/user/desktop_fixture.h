// desktop_fixture.h: a fresh desktop per test (its own runtime folder, so
// its own desktop folder, atom table and sockets), the window service reset
// and the DDE transport started on it, and the child processes a test
// starts, killed at its end. The launcher's tests build on it.
#pragma once
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/kernel/kernel.h"
#include "platform/user/dde.h"
#include "platform/user/user.h"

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
        make_folder();
        if (HasFatalFailure()) return;
        dde_shutdown();
        user_reset();
        start_desktop();
    }
    void TearDown() override {
        end_children();
        dde_shutdown();
        user_reset();
        remove_folder();
    }

    // The steps of SetUp and TearDown, for fixtures that reset more between
    // them. The test folder becomes the runtime folder (XDG_RUNTIME_DIR) and
    // the timeout is the default.
    void make_folder() {
        char tmpl[] = "/tmp/lx-desktop-test-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
        unsetenv("LX_DDE_TIMEOUT_MS");
    }
    // Registers the test's module and starts the transport on the desktop;
    // counts the live blocks from here.
    void start_desktop() {
        kernel_clear_message_boxes();
        instance_ = kernel_register_module("LXTEST", nullptr, 0);
        dde_init();
        char desk[DDE_PATH_MAX];
        ASSERT_TRUE(dde_desktop_dir(desk, sizeof desk));
        desktop_ = desk;
        blocks_before_ = kernel_live_blocks();
    }
    void end_children() {
        for (pid_t p : children_) {
            kill(p, SIGCONT);
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        children_.clear();
    }
    void remove_folder() {
        kernel_unregister_module(instance_);
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)std::system(cmd.c_str());
        unsetenv("XDG_RUNTIME_DIR");
        unsetenv("LX_DDE_TIMEOUT_MS");
    }

    // A child the test started: killed at the end unless it was waited for.
    void track(pid_t pid) { children_.push_back(pid); }
    // Waits for a tracked child and forgets it. -1 on timeout.
    int wait_child(pid_t pid, int ms) {
        int status = wait_exit(pid, ms);
        if (status >= 0) forget(pid);
        return status;
    }
    void forget(pid_t pid) {
        for (size_t i = 0; i < children_.size(); ++i)
            if (children_[i] == pid) children_.erase(children_.begin() + static_cast<long>(i--));
    }

    std::string dir_, desktop_;
    HINSTANCE instance_ = 0;
    uint32_t blocks_before_ = 0;
    std::vector<pid_t> children_;
};

}  // namespace lxtest

// launcher_fixture.h: a fresh desktop (desktop_fixture.h) and configuration
// folder per test, with the launcher's and the demo server's state reset,
// and helpers to run programs and read what they printed.
#pragma once
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "launcher/launcher.h"
#include "launcher/lxapp_server.h"
#include "platform/shell/shell.h"
#include "tests/platform/user/desktop_fixture.h"

extern char** environ;

namespace lxtest {

// Waits at most `ms` for `path` to hold `text`.
inline bool wait_for_text(const std::string& path, const std::string& text, int ms = 10000) {
    for (int waited = 0; waited <= ms; waited += 10) {
        if (read_file(path).find(text) != std::string::npos) return true;
        sleep_ms(10);
    }
    return false;
}

class LauncherDesktopTest : public DesktopTest {
protected:
    void SetUp() override {
        make_folder();
        if (HasFatalFailure()) return;
        setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
        setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
        unsetenv("DISPLAY");  // the programs started run headless
        dde_shutdown();
        user_reset();
        lxapp_server_reset();
        launcher_reset();
        start_desktop();
    }
    void TearDown() override {
        end_children();
        launcher_reset();
        dde_shutdown();
        user_reset();
        lxapp_server_reset();
        remove_folder();
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("XDG_DATA_HOME");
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
        if (rc == 0) track(pid);
        return rc == 0 ? pid : -1;
    }
    std::string output(const std::string& tag) { return read_file(dir_ + "/" + tag + ".out"); }
    std::string errors(const std::string& tag) { return read_file(dir_ + "/" + tag + ".err"); }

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
};

}  // namespace lxtest

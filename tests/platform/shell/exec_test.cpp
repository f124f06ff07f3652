/*
 * Starts real programs with WinExec and checks what they receive and which error numbers come
 * back. Each test gets a temporary directory holding a small script that writes its arguments to a
 * file and exits with 7. The helper run() starts a command line, waits for the child and then
 * reads that file, so the order matters: reading earlier could find it missing or half written.
 */
#include "platform/shell/shell.h"
#include "platform/user/user.h"  // SW_ numbers only

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class WinExecTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this must be a writable array.
        char tmpl[] = "/tmp/lxexec-test-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        // The child reports its argument count and each argument on a line.
        prog_ = dir_ + "/show-args";
        std::ofstream p(prog_);
        // The count is written with > and the arguments with >>, so each run starts the file
        // afresh and rows do not mix.
        p << "#!/bin/sh\nout=\"$(dirname \"$0\")/args\"\necho \"$#\" > \"$out\"\n"
             "for a in \"$@\"; do printf '[%s]\\n' \"$a\" >> \"$out\"; done\nexit 7\n";
        p.close();
        chmod(prog_.c_str(), 0700);
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)std::system(cmd.c_str());
    }
    std::string run(const std::string& line) {
        UINT r = WinExec(line.c_str(), SW_SHOWNORMAL);
        EXPECT_GT(r, 31u) << line;
        // Results up to 31 are errors. Going on would wait for a child that this call did not
        // start.
        if (r <= 31) return "";
        EXPECT_EQ(7, shell_wait_child(shell_last_child(), 10000));
        std::ifstream in(dir_ + "/args");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string dir_, prog_;
};

// Blanks and tabs before the tail are dropped, while those inside and at its end are kept. A tail
// of blanks alone gives no argument at all.
TEST_F(WinExecTest, RestOfTheLineIsOneArgumentAndNoShellSeesIt) {
    struct row { const char* tail; const char* expect; };
    const row rows[] = {
        {"", "0\n"},
        {"   ", "0\n"},
        {" -nletter.doc", "1\n[-nletter.doc]\n"},
        {"  \t two  words  ", "1\n[two  words  ]\n"},
        {" -nx\"; touch pwned; $(touch pwned2) `touch pwned3` 'q'", "1\n[-nx\"; touch pwned; $(touch pwned2) `touch pwned3` 'q']\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.tail);
        EXPECT_EQ(r.expect, run("  " + prog_ + r.tail));
    }
    // A shell would have run the touch commands and left these files behind.
    EXPECT_NE(0, access((dir_ + "/pwned").c_str(), F_OK));
    EXPECT_NE(0, access("pwned", F_OK));
    EXPECT_NE(0, access("pwned2", F_OK));
    EXPECT_NE(0, access("pwned3", F_OK));
}

TEST_F(WinExecTest, FailuresGiveSmallNumbers) {
    std::string plain = dir_ + "/plain";
    std::ofstream(plain) << "not a program\n";
    chmod(plain.c_str(), 0600);
    struct row { std::string line; UINT expect; };
    // A missing file or directory gives "not found". Using a plain file as a directory gives "path
    // not found", and a directory or a file without execute permission gives "access denied".
    const row rows[] = {
        {"", WINEXEC_FILE_NOT_FOUND},
        {"   ", WINEXEC_FILE_NOT_FOUND},
        {dir_ + "/missing -x", WINEXEC_FILE_NOT_FOUND},
        {dir_ + "/nodir/prog", WINEXEC_FILE_NOT_FOUND},
        {plain + "/below", WINEXEC_PATH_NOT_FOUND},
        {plain + " arg", WINEXEC_ACCESS_DENIED},
        {dir_ + " arg", WINEXEC_ACCESS_DENIED},
        {"lx-no-such-program-in-path", WINEXEC_FILE_NOT_FOUND},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.line);
        EXPECT_EQ(r.expect, WinExec(r.line.c_str(), SW_SHOWNORMAL));
    }
    EXPECT_EQ(WINEXEC_FILE_NOT_FOUND, WinExec(nullptr, SW_SHOWNORMAL));
}

}  // namespace

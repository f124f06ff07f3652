// lxq_disk_full_test.cpp: `lxq import` on a full disk. The commands run in
// the test process, where the platform's fault interface makes the n-th
// write of the import fail with ENOSPC, for every n until the import meets
// no fault; and the real program runs on a small tmpfs of its own. Each
// time the import stops at the first write that meets the full disk with
// one line that says so, the set is closed cleanly (it opens again, checks
// clean) and holds every record the import reported before the stop.
#include <gtest/gtest.h>

#include "tests/platform/kernel/small_fs.h"
#include "tools/lxq/commands.h"
#include "tools/lxq/common.h"

#include "engine/core/header.h"
#include "platform/kernel/kernel.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct captured {
    int status;
    std::string out, err;
};

// Runs a command in this process, with what it prints.
template <typename F>
captured run(F command) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = command();
    std::fflush(stdout);
    std::fflush(stderr);
    captured c{status, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
    return c;
}

// "imported 1,234 records" -> 1234; -1 when the line is not there.
long imported_count(const std::string& out) {
    size_t at = out.find("imported ");
    if (at == std::string::npos) return -1;
    std::string n = out.substr(at + 9, out.find(' ', at + 9) - at - 9);
    n.erase(std::remove(n.begin(), n.end(), ','), n.end());
    return std::strtol(n.c_str(), nullptr, 10);
}

size_t lines_with(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class LxqDiskFull : public ::testing::Test {
public:
    std::string dir;
    void SetUp() override {
        char tmpl[] = "/tmp/lxq_disk_full_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        fault_reset();
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }

    void write_file(const std::string& name, const std::string& text) {
        std::ofstream out(path(name), std::ios::binary);
        out << text;
    }
    // Rows of about 500 bytes with ids first..first + n - 1: enough of them
    // pass the engine's data pages, so that writes happen during the import
    // and not only when the set is closed.
    std::string rows(int first, int n) {
        std::string csv = "id,name,a,b\n";
        for (int i = first; i < first + n; ++i) {
            const std::string text(245, char('a' + i % 26));
            csv += std::to_string(i) + ",name" + std::to_string(i % 89) + "," + text + "," + text + "\n";
        }
        return csv;
    }
    void create_set(const std::string& set) {
        create_options co;
        co.set = set;
        co.fields = {"id:u32", "name:itext:20", "a:text:250", "b:text:250"};
        co.indexes = {"id:id", "name:name:dup:compress"};
        captured c = run([&] { return cmd_create(co); });
        ASSERT_EQ(c.status, EXIT_OK) << c.err;
    }
    captured import(const std::string& set, const std::string& csv, bool strict) {
        import_options io;
        io.set = set;
        io.csv = csv;
        io.strict = strict;
        io.quiet = true;
        return run([&] { return cmd_import(io); });
    }
    // The ids of the set in id order.
    std::vector<long> ids(const std::string& set) {
        select_options so;
        so.set = set;
        so.index = "id";
        so.header = false;
        captured c = run([&] { return cmd_export(so); });
        EXPECT_EQ(c.status, EXIT_OK) << c.err;
        std::vector<long> out;
        std::istringstream in(c.out);
        std::string line;
        while (std::getline(in, line)) out.push_back(std::strtol(line.c_str(), nullptr, 10));
        return out;
    }
};

TEST_F(LxqDiskFull, EveryWriteThatMeetsAFullDiskStopsTheImportOnce) {
    const int before = 300, added = 5000;  // 2.5 MB: more than the engine's data pages hold
    write_file("before.csv", rows(1, before));
    write_file("more.csv", rows(before + 1, added));
    const std::string set = path("s");
    // The writes of one import without a fault: the n to try.
    create_set(set);
    ASSERT_EQ(import(set, path("before.csv"), false).status, EXIT_OK);
    fault_reset();
    ASSERT_EQ(import(set, path("more.csv"), false).status, EXIT_OK);
    const uint32_t writes = fault_count(FAULT_WRITE);
    ASSERT_GT(writes, 100u);
    // Every one of the first writes and of the last (the close), a spread between.
    std::vector<uint32_t> tries;
    const uint32_t stride = std::max(1u, writes / 60);
    for (uint32_t n = 1; n <= writes + 1; n += n < 30 || n + 30 > writes ? 1 : stride) tries.push_back(n);
    for (uint32_t n : tries) {
        const bool strict = n % 3 == 0;
        SCOPED_TRACE("write " + std::to_string(n) + (strict ? ", --strict" : ""));
        std::remove((set + ".dat").c_str());
        std::remove((set + ".idx").c_str());
        create_set(set);
        ASSERT_EQ(import(set, path("before.csv"), false).status, EXIT_OK);
        fault_reset();
        fault_fail_nth(FAULT_WRITE, n, ENOSPC);
        captured c = import(set, path("more.csv"), strict);
        const bool fired = fault_count(FAULT_WRITE) >= n;
        fault_reset();
        std::vector<long> in_set = ids(set);
        captured check = run([&] { return cmd_check(set); });
        EXPECT_EQ(check.status, EXIT_OK) << c.out << c.err << check.out << check.err;
        // Never a message per row, never the write error's number alone.
        EXPECT_LE(lines_with(c.err, "the disk is full"), 1u) << c.err;
        EXPECT_EQ(lines_with(c.err, "error 37"), 0u) << c.err;
        if (c.status == EXIT_OK) {
            // No fault, or one at the close that the room held back let
            // through: everything is in.
            EXPECT_EQ(c.err, "");
            EXPECT_EQ(in_set.size(), size_t(before + added));
        } else {
            EXPECT_TRUE(fired);
            EXPECT_EQ(c.status, EXIT_FAILED) << c.err;
            EXPECT_EQ(lines_with(c.err, "the disk is full (No space left on device): the import stopped"), 1u)
                << c.err;
            long reported = strict ? 0 : imported_count(c.out);
            if (strict) {
                EXPECT_NE(c.err.find("nothing imported (--strict)"), std::string::npos) << c.err;
            }
            ASSERT_GE(reported, 0) << c.out;
            // The records from before and the rows reported, in file order.
            ASSERT_EQ(in_set.size(), size_t(before + reported));
            for (size_t i = 0; i < in_set.size(); ++i) ASSERT_EQ(in_set[i], long(i + 1));
        }
        if (!fired) break;
    }
}

// The real program on a real full disk: a tmpfs of its own, with the input
// outside it. The import stops where the disk is full, and the set closes.
TEST_F(LxqDiskFull, FullTmpfsStopsTheImportAndTheSetCloses) {
    write_file("big.csv", rows(1, 3000));  // about 1.5 MB, on a disk of 1 MB
    const std::string folder = path("small");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string csv = path("big.csv");
    lxtest::small_fs_run r = lxtest::on_small_tmpfs(folder, 1 << 20, [&](const std::string& d) -> std::string {
        const std::string set = d + "/s";
        auto program = [&](const std::string& args, std::string* out) {
            std::string cmd = std::string("'") + LXQ_PROGRAM + "' " + args + " >'" + d + "/../out' 2>&1";
            int st = std::system(cmd.c_str());
            std::ifstream in(d + "/../out");
            std::stringstream ss;
            ss << in.rdbuf();
            *out = ss.str();
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        };
        std::string out;
        SMALL_FS_CHECK(program("create '" + set + "' --field id:u32 --field name:itext:20 --field a:text:250 --field b:text:250 "
                               "--index id:id --index name:name:dup:compress",
                               &out) == 0);
        SMALL_FS_CHECK(program("import '" + set + "' '" + csv + "'", &out) == EXIT_FAILED);
        SMALL_FS_CHECK(lines_with(out, "the disk is full (No space left on device): the import stopped") == 1);
        SMALL_FS_CHECK(lines_with(out, "\n") == 2);  // that line and the count
        const long reported = imported_count(out);
        SMALL_FS_CHECK(reported > 0);
        SMALL_FS_CHECK(program("check '" + set + "'", &out) == 0);
        SMALL_FS_CHECK(program("export '" + set + "' --index id --no-header", &out) == 0);
        SMALL_FS_CHECK(long(lines_with(out, "\n")) == reported);
        // A second import on the disk that is still full is refused at once.
        SMALL_FS_CHECK(program("import '" + set + "' '" + csv + "'", &out) == EXIT_FAILED);
        SMALL_FS_CHECK(out.find("the disk is full") != std::string::npos);
        SMALL_FS_CHECK(program("check '" + set + "'", &out) == 0);
        return "";
    });
    if (r.skipped) GTEST_SKIP() << r.message;
    EXPECT_EQ("", r.message);
}

}  // namespace

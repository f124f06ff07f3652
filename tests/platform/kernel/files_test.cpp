#include "platform/kernel/kernel.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/platform/kernel/small_fs.h"

namespace fs = std::filesystem;

namespace {

// The three ways to open that most tests use: SHARED reads and writes and allows others the same,
// READ_ONLY allows other readers but no writer, and EXCLUSIVE allows no other open.
constexpr int SHARED = OF_READWRITE | OF_SHARE_DENY_NONE;
constexpr int READ_ONLY = OF_READ | OF_SHARE_DENY_WRITE;
constexpr int EXCLUSIVE = OF_READWRITE | OF_SHARE_EXCLUSIVE;
// Reads and writes return an unsigned count, so their failure value is all ones. It must be
// compared as a UINT, while failed opens give HFILE_ERROR.
constexpr UINT FAILED = UINT(-1);

// Runs `open_mode` on `path` in a child process; the exit status is 0 when
// the open succeeded, else the error number. The child inherits the parent's
// handles, but its own open is a new one, as another program's would be.
#define EXPECT_CHILD_OPEN(path, open_mode, expected)                                    \
    EXPECT_EXIT(                                                                       \
        {                                                                              \
            HFILE h_ = _lopen((path).c_str(), (open_mode));                            \
            std::_Exit(h_ > 0 ? 0 : kernel_last_error());                              \
        },                                                                             \
        ::testing::ExitedWithCode(expected), "")

// Writes `bytes` at `at` past this layer (a hole stays where nothing is written).
bool put_at(const std::string& p, const std::string& bytes, off_t at) {
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT, 0644);
    if (fd < 0) return false;
    const bool ok = ::pwrite(fd, bytes.data(), bytes.size(), at) == ssize_t(bytes.size());
    ::close(fd);
    return ok;
}

// A file of 4096 bytes, a hole up to 20480 and 100 bytes more, made past
// this layer; *model gets its bytes (the hole as zeros). False when it
// could not be made.
bool make_sparse(const std::string& p, std::string* model) {
    model->assign(20480 + 100, '\0');
    for (size_t i = 0; i < 4096; ++i) (*model)[i] = char('a' + i % 26);
    for (size_t i = 20480; i < model->size(); ++i) (*model)[i] = char('A' + i % 26);
    ::unlink(p.c_str());
    return put_at(p, model->substr(0, 4096), 0) && put_at(p, model->substr(20480), 20480);
}

class Files : public ::testing::Test {
protected:
    void SetUp() override {
        fault_reset();
        kernel_set_file_limit(0);
        kernel_set_temp_dir(nullptr);
        char name[4096];
        // Only a name is produced here and nothing is created, so create_directory must report
        // that it made the directory.
        ASSERT_EQ(0, kernel_temp_name(name, sizeof name));
        dir = name;
        ASSERT_TRUE(fs::create_directory(dir));
        // Handles are counted against this starting number and not against zero, so any open
        // before the test don't matter.
        open_before = kernel_open_files();
    }
    void TearDown() override {
        fault_reset();
        kernel_set_file_limit(0);
        kernel_set_temp_dir(nullptr);
        EXPECT_EQ(open_before, kernel_open_files()) << "a test left a handle open";
        fs::remove_all(dir);
    }
    std::string path(const char* name) const { return dir + "/" + name; }

    // The file's bytes as they are on disk, read past this layer.
    static std::string disk(const std::string& p) {
        std::string out;
        if (FILE* f = std::fopen(p.c_str(), "rb")) {
            char buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
            std::fclose(f);
        }
        return out;
    }
    static void put(const std::string& p, const std::string& bytes) {
        FILE* f = std::fopen(p.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        ASSERT_EQ(bytes.size(), std::fwrite(bytes.data(), 1, bytes.size(), f));
        std::fclose(f);
    }
    static void put_sparse(const std::string& p, std::string* model) { ASSERT_TRUE(make_sparse(p, model)); }
    static UINT write_text(HFILE h, const char* text) {
        return _lwrite(h, text, static_cast<UINT>(std::strlen(text)));
    }

    std::string dir;
    int open_before = 0;
};

// One pair of opens on the same file, in order, and whether the second is let in.
struct share_case {
    const char* label;
    int first;   // open already there
    int second;  // open attempted next
    int error;   // 0 = admitted, 13 = refused
};

// Sharing is checked both ways: the second open's access against what the first denies, and the
// first one's access against what the second denies. A shared writer followed by READ_ONLY fails
// by the second check. In these rows a compatibility reader acts as if it denied writing.
const share_case share_cases[] = {
    {"exclusive, then shared", EXCLUSIVE, SHARED, 13},
    {"exclusive, then a plain reader", EXCLUSIVE, OF_READ | OF_SHARE_DENY_NONE, 13},
    {"shared, then exclusive", SHARED, EXCLUSIVE, 13},
    {"shared, then shared", SHARED, SHARED, 0},
    {"read-only, then a shared writer", READ_ONLY, SHARED, 13},
    {"read-only, then a write-only opener", READ_ONLY, OF_WRITE | OF_SHARE_DENY_NONE, 13},
    {"read-only, then read-only", READ_ONLY, READ_ONLY, 0},
    {"read-only, then a plain reader", READ_ONLY, OF_READ | OF_SHARE_DENY_NONE, 0},
    {"shared writer, then read-only (denies a writer there)", SHARED, READ_ONLY, 13},
    {"plain reader, then deny read", OF_READ | OF_SHARE_DENY_NONE, OF_READWRITE | OF_SHARE_DENY_READ, 13},
    {"write-only deny read, then write-only", OF_WRITE | OF_SHARE_DENY_READ, OF_WRITE | OF_SHARE_DENY_NONE, 0},
    {"write-only deny read, then a reader", OF_WRITE | OF_SHARE_DENY_READ, OF_READ | OF_SHARE_DENY_NONE, 13},
    {"compatibility reader, then compatibility reader", OF_READ, OF_READ, 0},
    {"compatibility reader, then a shared writer", OF_READ, SHARED, 13},
    {"compatibility writer, then compatibility reader", OF_READWRITE, OF_READ, 13},
};

// Each case is tried by a second open of this process and by an open in a
// child process.
TEST_F(Files, SharingHoldsInOneProcessAndBetweenProcesses) {
    std::string p = path("data");
    put(p, "x");
    for (const share_case& c : share_cases) {
        SCOPED_TRACE(c.label);
        HFILE a = _lopen(p.c_str(), c.first);
        ASSERT_GT(a, 0);
        HFILE b = _lopen(p.c_str(), c.second);
        if (c.error) {
            EXPECT_EQ(HFILE_ERROR, b);
            EXPECT_EQ(c.error, kernel_last_error());
        } else {
            EXPECT_GT(b, 0);
            // Closed before the child tries, so the child meets only the marks of the first open.
            EXPECT_EQ(0, _lclose(b));
        }
        EXPECT_CHILD_OPEN(p, c.second, c.error);
        EXPECT_EQ(0, _lclose(a));
    }
}

TEST_F(Files, MarksGoWithTheirOwnHandleOnly) {
    std::string p = path("data");
    put(p, "x");
    HFILE a = _lopen(p.c_str(), READ_ONLY);
    HFILE b = _lopen(p.c_str(), READ_ONLY);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    // Closing one of two handles must not drop the other's deny-write.
    ASSERT_EQ(0, _lclose(a));
    // POSIX record locks owned by a process would fail here, because closing any descriptor of a
    // file drops all that process's locks on it. The marks have to belong to the handle.
    EXPECT_EQ(HFILE_ERROR, _lopen(p.c_str(), SHARED));
    EXPECT_EQ(13, kernel_last_error());
    EXPECT_CHILD_OPEN(p, SHARED, 13);
    ASSERT_EQ(0, _lclose(b));
    // With both handles gone even an exclusive open is admitted, first in a child and then here.
    // The child's marks have to end with the child for the second to work.
    EXPECT_CHILD_OPEN(p, EXCLUSIVE, 0);
    HFILE c = _lopen(p.c_str(), EXCLUSIVE);
    EXPECT_GT(c, 0);
    EXPECT_EQ(0, _lclose(c));
    // A process that ends without closing leaves nothing behind either.
    EXPECT_EXIT(
        {
            _lopen(p.c_str(), EXCLUSIVE);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // The child took the file exclusively and ended without a close, so this open succeeds only if
    // its marks went with the process.
    c = _lopen(p.c_str(), EXCLUSIVE);
    EXPECT_GT(c, 0);
    EXPECT_EQ(0, _lclose(c));
}

TEST_F(Files, ExclusiveCreate) {
    std::string p = path("new");
    HFILE h = kernel_create_new(p.c_str());
    ASSERT_GT(h, 0);
    fs::perms perms = fs::status(p).permissions();
    // The owner may read and write but not execute, and nobody else may write. The read bits of
    // group and others are outside the mask and so are not checked.
    EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write,
              perms & (fs::perms::owner_all | fs::perms::group_write | fs::perms::others_write));
    // Deny all: no other open, here or in another process.
    EXPECT_EQ(HFILE_ERROR, _lopen(p.c_str(), OF_READ | OF_SHARE_DENY_NONE));
    EXPECT_EQ(13, kernel_last_error());
    EXPECT_CHILD_OPEN(p, OF_READ | OF_SHARE_DENY_NONE, 13);
    EXPECT_EQ(4u, write_text(h, "data"));
    EXPECT_EQ(0, _lclose(h));

    // The name is taken now, even though the handle is closed. The refusal must leave the bytes
    // alone, which the disk check after it shows.
    EXPECT_EQ(HFILE_ERROR, kernel_create_new(p.c_str()));
    EXPECT_EQ(17, kernel_last_error());
    EXPECT_EQ("data", disk(p));
    EXPECT_EQ(HFILE_ERROR, kernel_create_new(path("missing/new").c_str()));
    EXPECT_EQ(2, kernel_last_error());
}

TEST_F(Files, CreateEmptiesOnlyAFileItMayHave) {
    std::string p = path("data");
    put(p, "precious");
    HFILE reader = _lopen(p.c_str(), READ_ONLY);
    ASSERT_GT(reader, 0);
    // Creating over an existing file has to get its sharing marks before it empties the file.
    // Emptying first would lose the reader's data even though the call is refused.
    EXPECT_EQ(HFILE_ERROR, _lcreat(p.c_str(), 0));
    EXPECT_EQ(13, kernel_last_error());
    EXPECT_EQ("precious", disk(p));
    ASSERT_EQ(0, _lclose(reader));

    HFILE h = _lcreat(p.c_str(), 0);
    ASSERT_GT(h, 0);
    // Empty as soon as the create returns, before any write.
    EXPECT_EQ("", disk(p));
    EXPECT_EQ(3u, write_text(h, "new"));
    EXPECT_EQ(0, _lclose(h));
    EXPECT_EQ("new", disk(p));
}

TEST_F(Files, FileLimitGives24) {
    std::string p = path("data");
    put(p, "x");
    // The limit counts handles already open, so adding 2 leaves room for exactly two more.
    kernel_set_file_limit(kernel_open_files() + 2);
    HFILE a = _lopen(p.c_str(), SHARED);
    HFILE b = _lopen(p.c_str(), SHARED);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    EXPECT_EQ(HFILE_ERROR, _lopen(p.c_str(), SHARED));
    EXPECT_EQ(24, kernel_last_error());
    // The limit must be checked before the file is made, or a refused create would leave an empty
    // file behind.
    EXPECT_EQ(HFILE_ERROR, kernel_create_new(path("other").c_str()));
    EXPECT_EQ(24, kernel_last_error());
    EXPECT_FALSE(fs::exists(path("other")));
    // One close frees one place, and the next open can use it at once.
    ASSERT_EQ(0, _lclose(a));
    HFILE c = _lopen(p.c_str(), SHARED);
    EXPECT_GT(c, 0);
    EXPECT_EQ(0, _lclose(b));
    EXPECT_EQ(0, _lclose(c));
}

TEST_F(Files, SeekPastEndThenWriteLeavesAHole) {
    std::string p = path("data");
    HFILE h = kernel_create_new(p.c_str());
    ASSERT_GT(h, 0);
    ASSERT_EQ(2u, write_text(h, "ab"));
    ASSERT_EQ(10, _llseek(h, 10, 0));
    uint32_t length = 0;
    ASSERT_EQ(0, kernel_file_length(h, &length));
    EXPECT_EQ(2u, length);  // seeking alone does not extend the file
    // One byte at position 10 makes the length 11, and the eight bytes from 2 to 9 are a gap that
    // reads as zeros.
    ASSERT_EQ(1u, write_text(h, "c"));
    ASSERT_EQ(0, kernel_file_length(h, &length));
    EXPECT_EQ(11u, length);
    // The length is given because the text holds zero bytes; without it the string would end after
    // "ab".
    EXPECT_EQ(std::string("ab\0\0\0\0\0\0\0\0c", 11), disk(p));

    // A read across the end returns what is there and reports no error.
    ASSERT_EQ(1, _llseek(h, 1, 0));
    char buf[20];
    std::memset(buf, '?', sizeof buf);
    // Asks for 20 bytes from position 1 of an 11-byte file and gets the 10 that are there.
    EXPECT_EQ(10u, _lread(h, buf, sizeof buf));
    EXPECT_EQ(0, kernel_last_error());
    EXPECT_EQ(0, std::memcmp(buf, "b\0\0\0\0\0\0\0\0c", 10));
    // At the end of the file a read gives 0, which is not the failure value.
    EXPECT_EQ(0u, _lread(h, buf, sizeof buf));
    EXPECT_EQ(0, _lclose(h));
}

// One seek: origin 0 counts from the start, 1 from the current position and 2 from the end.
struct seek_case {
    const char* label;
    int32_t offset;
    int origin;
    int32_t result;  // -1: refused with 22, the position unchanged
};

// Applied in order to a file of 11 bytes; each row starts where the last left.
const seek_case seek_cases[] = {
    {"from start", 5, 0, 5},
    {"from current", 3, 1, 8},
    {"back from current", -8, 1, 0},
    {"end", 0, 2, 11},
    {"before end", -1, 2, 10},
    {"before start from end", -12, 2, -1},
    {"before start", -1, 0, -1},
    {"unchanged after refusals", 0, 1, 10},
    {"highest position", 0x7FFFFFFF, 0, 0x7FFFFFFF},
    {"past the highest position", 1, 1, -1},
    {"bad origin", 0, 3, -1},
    {"still at the highest", 0, 1, 0x7FFFFFFF},
};

TEST_F(Files, SeekOnlyRecordsThePosition) {
    std::string p = path("data");
    put(p, "0123456789A");
    HFILE h = _lopen(p.c_str(), READ_ONLY);
    ASSERT_GT(h, 0);
    // The rows depend on each other. The seek to one before the end of 11 bytes gives 10, two
    // refusals follow, and a move by 0 must still find 10. The same is done at 0x7FFFFFFF, where
    // one step more is refused.
    for (const seek_case& c : seek_cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.result, _llseek(h, c.offset, c.origin));
        if (c.result < 0) {
            EXPECT_EQ(22, kernel_last_error());
        }
    }
    char b = 0;
    EXPECT_EQ(0u, _lread(h, &b, 1));  // at the highest position, nothing more
    EXPECT_EQ(0, _lclose(h));
}

TEST_F(Files, WritesStopAtTheHighestPosition) {
    std::string p = path("data");
    HFILE h = kernel_create_new(p.c_str());
    ASSERT_GT(h, 0);
    // Two bytes fit from here, ending exactly at 0x7FFFFFFF. Three would end at 0x80000000, beyond
    // what a signed 32-bit position can hold.
    ASSERT_EQ(0x7FFFFFFD, _llseek(h, 0x7FFFFFFD, 0));
    EXPECT_EQ(FAILED, write_text(h, "abc"));
    EXPECT_EQ(27, kernel_last_error());
    // Starts at 1 so that the 0 expected below must come from the call. A write that doesn't fit
    // is refused whole, not cut to the two bytes that would fit.
    uint32_t length = 1;
    ASSERT_EQ(0, kernel_file_length(h, &length));
    EXPECT_EQ(0u, length);
    EXPECT_EQ(2u, write_text(h, "ab"));
    EXPECT_EQ(0x7FFFFFFF, _llseek(h, 0, 1));
    ASSERT_EQ(0, kernel_file_length(h, &length));
    EXPECT_EQ(0x7FFFFFFFu, length);
    EXPECT_EQ(0, _lclose(h));
}

TEST_F(Files, AccessAndStaleHandles) {
    std::string p = path("data");
    put(p, "abc");
    char buf[4];
    HFILE r = _lopen(p.c_str(), OF_READ | OF_SHARE_DENY_NONE);
    HFILE w = _lopen(p.c_str(), OF_WRITE | OF_SHARE_DENY_NONE);
    ASSERT_GT(r, 0);
    ASSERT_GT(w, 0);
    EXPECT_EQ(FAILED, write_text(r, "x"));
    EXPECT_EQ(9, kernel_last_error());
    EXPECT_EQ(FAILED, _lread(w, buf, 1));
    EXPECT_EQ(9, kernel_last_error());
    EXPECT_EQ(1u, write_text(w, "X"));
    EXPECT_EQ(3u, _lread(r, buf, 3));
    EXPECT_EQ(0, std::memcmp(buf, "Xbc", 3));
    EXPECT_EQ(0, _lclose(w));

    // A closed handle is refused everywhere and not handed out again at once.
    EXPECT_EQ(FAILED, _lread(w, buf, 1));
    EXPECT_EQ(9, kernel_last_error());
    EXPECT_EQ(-1, _llseek(w, 0, 0));
    EXPECT_EQ(9, kernel_commit(w));
    EXPECT_EQ(HFILE_ERROR, _lclose(w));
    EXPECT_EQ(9, kernel_last_error());
    HFILE again = _lopen(p.c_str(), OF_READ | OF_SHARE_DENY_NONE);
    EXPECT_GT(again, 0);
    EXPECT_NE(w, again);
    EXPECT_EQ(0, _lclose(again));
    // Numbers never issued, at both ends of the table and past them.
    for (HFILE never : {HFILE(0), HFILE(-1), HFILE(INT16_MIN), HFILE(INT16_MAX)}) {
        SCOPED_TRACE(never);
        EXPECT_EQ(FAILED, _lread(never, buf, 1));
        EXPECT_EQ(9, kernel_last_error());
        EXPECT_EQ(FAILED, kernel_read_at(never, 0, buf, 1));
        EXPECT_EQ(-1, _llseek(never, 0, 0));
        EXPECT_EQ(9, kernel_commit(never));
        EXPECT_EQ(HFILE_ERROR, _lclose(never));
    }

    struct bad_open { const char* label; const char* name; int mode; int error; };
    const bad_open bad_opens[] = {
        {"missing file", "missing", SHARED, 2},
        {"access 3", "data", 3 | OF_SHARE_DENY_NONE, 22},
        {"sharing 0x50", "data", OF_READ | 0x50, 22},
        {"null name", nullptr, SHARED, 22},
    };
    for (const bad_open& c : bad_opens) {
        SCOPED_TRACE(c.label);
        std::string name = c.name ? path(c.name) : std::string();
        EXPECT_EQ(HFILE_ERROR, _lopen(c.name ? name.c_str() : nullptr, c.mode));
        EXPECT_EQ(c.error, kernel_last_error());
    }
    EXPECT_EQ(0, _lclose(r));
}

TEST_F(Files, CommitDeleteRename) {
    std::string a = path("a"), b = path("b");
    HFILE h = kernel_create_new(a.c_str());
    ASSERT_GT(h, 0);
    ASSERT_EQ(5u, write_text(h, "hello"));
    EXPECT_EQ(0, kernel_commit(h));
    // The count starts when the fault is armed, so the commit that succeeded above does not use it
    // up.
    fault_fail_nth(FAULT_COMMIT, 1, 5);  // the next commit fails, the one after works
    EXPECT_EQ(5, kernel_commit(h));
    EXPECT_EQ(5, kernel_last_error());
    EXPECT_EQ(0, kernel_commit(h));
    EXPECT_EQ(9, kernel_commit(0));  // no such handle
    fault_reset();
    // The handle is still open during the rename and stays tied to the file, not to the name. The
    // read at the end goes through it after the name is gone too.
    EXPECT_EQ(0, kernel_rename(a.c_str(), b.c_str()));
    EXPECT_FALSE(fs::exists(a));
    EXPECT_EQ("hello", disk(b));
    EXPECT_EQ(2, kernel_rename(a.c_str(), b.c_str()));
    EXPECT_EQ(2, kernel_last_error());
    // An open file can be deleted; its handle still works.
    EXPECT_EQ(0, kernel_delete(b.c_str()));
    EXPECT_FALSE(fs::exists(b));
    EXPECT_EQ(2, kernel_delete(b.c_str()));
    ASSERT_EQ(0, _llseek(h, 0, 0));
    char buf[5];
    EXPECT_EQ(5u, _lread(h, buf, 5));
    EXPECT_EQ(0, _lclose(h));
    EXPECT_EQ(22, kernel_delete(nullptr));
    EXPECT_EQ(22, kernel_rename(nullptr, b.c_str()));
}

// ---- injected faults ----------------------------------------------------------

TEST_F(Files, InjectedWriteFaultChangesNothing) {
    const char* chunks[] = {"AAAA", "BBBB", "CCCC"};
    // The failing write moves from first to last, and the create at the top of each round empties
    // the file again.
    for (uint32_t n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        std::string p = path("data");
        HFILE h = _lcreat(p.c_str(), 0);
        ASSERT_GT(h, 0);
        fault_fail_nth(FAULT_WRITE, n, 28);
        std::string expected;
        for (uint32_t i = 1; i <= 3; ++i) {
            // A seek of 0 from the current position moves nothing and just reports where the
            // handle is.
            int32_t pos = _llseek(h, 0, 1);
            UINT r = write_text(h, chunks[i - 1]);
            if (i == n) {
                EXPECT_EQ(FAILED, r);
                EXPECT_EQ(28, kernel_last_error());
                EXPECT_EQ(pos, _llseek(h, 0, 1));  // position unchanged
            } else {
                EXPECT_EQ(4u, r);
                expected += chunks[i - 1];
            }
            // Because the position stays put, the next write lands where the failed one would
            // have. With n = 2 the file ends as "AAAACCCC", with no gap.
            EXPECT_EQ(expected, disk(p));
        }
        EXPECT_EQ(0, _lclose(h));
        fault_reset();
    }
}

TEST_F(Files, InjectedReadFaultChangesNothing) {
    std::string p = path("data");
    put(p, "0123456789");
    // Ten bytes in threes take four good reads: 3, 3, 3 and 1. The fifth turn makes up for the one
    // that fails, so the whole text arrives for every n.
    for (uint32_t n = 1; n <= 4; ++n) {
        SCOPED_TRACE(n);
        HFILE h = _lopen(p.c_str(), READ_ONLY);
        ASSERT_GT(h, 0);
        fault_fail_nth(FAULT_READ, n, 5);
        std::string got;
        for (uint32_t i = 1; i <= 5; ++i) {
            char buf[3] = {'?', '?', '?'};
            UINT r = _lread(h, buf, 3);
            if (i == n) {
                EXPECT_EQ(FAILED, r);
                EXPECT_EQ(5, kernel_last_error());
                EXPECT_EQ(0, std::memcmp(buf, "???", 3));
            } else {
                // Has to stop the test on a failure, since appending with the failure value as a
                // length would run far past the buffer.
                ASSERT_NE(FAILED, r);
                got.append(buf, r);
            }
        }
        EXPECT_EQ("0123456789", got);
        EXPECT_EQ(0, _lclose(h));
        fault_reset();
    }
}

// Positioned reads agree with what was written through every handle, as the
// file grows, at its end and past it, whether the handle may map the file
// (exclusive, read-only deny-write) or must read with pread (shared); the
// recorded position is left alone and an injected read fault applies.
TEST_F(Files, PositionedReadsAgreeWithTheFile) {
    for (int mode : {EXCLUSIVE, READ_ONLY, SHARED}) {
        SCOPED_TRACE(mode);
        std::string p = path("at");
        fs::remove(p);
        std::string image(5000, 'a');
        // A period of 23 doesn't divide the 4096-byte page, so bytes taken from the wrong page
        // differ from the right ones.
        for (size_t i = 0; i < image.size(); ++i) image[i] = char('a' + i % 23);
        put(p, image);
        HFILE h = _lopen(p.c_str(), mode);
        ASSERT_GT(h, 0);
        // A shared file is changed through a second handle and an exclusive one through h itself,
        // as no other open is admitted. READ_ONLY refuses writers, so there is none and 0 stands
        // for that.
        HFILE writer = mode == SHARED ? _lopen(p.c_str(), SHARED) : (mode == EXCLUSIVE ? h : HFILE(0));
        // The file grows from 5000 bytes by 3000, 4000, 5000 and 6000 to 23000, so one buffer can
        // take it whole.
        std::vector<char> space(32768);
        char* buf = space.data();
        for (int round = 0; round < 4; ++round) {
            // Ten bytes from 4095 cross a page boundary, and ten from 4990 end exactly at the
            // first length of 5000.
            for (uint32_t at : {0u, 1u, 4095u, 4096u, 4990u}) {
                const UINT want = 10;
                ASSERT_EQ(want, kernel_read_at(h, at, buf, want)) << at;
                EXPECT_EQ(image.substr(at, want), std::string(buf, want));
            }
            // Across the end: the bytes there, and no error.
            const uint32_t size = uint32_t(image.size());
            EXPECT_EQ(7u, kernel_read_at(h, size - 7, buf, 20));
            EXPECT_EQ(image.substr(size - 7), std::string(buf, 7));
            EXPECT_EQ(0, kernel_last_error());
            EXPECT_EQ(0u, kernel_read_at(h, size + 100, buf, 5));
            // Nothing can change without a writer, so one round is enough.
            if (!writer) break;
            // Change bytes inside what was read and grow the file by more than a page.
            ASSERT_EQ(2, _llseek(writer, 2, 0));
            ASSERT_EQ(3u, _lwrite(writer, "XYZ", 3));
            image.replace(2, 3, "XYZ");
            std::string more(3000 + 1000 * round, char('A' + round));
            ASSERT_EQ(int32_t(size), _llseek(writer, int32_t(size), 0));
            ASSERT_EQ(UINT(more.size()), _lwrite(writer, more.data(), UINT(more.size())));
            image += more;
            // A view of the file kept from the earlier reads would miss the changed bytes or the
            // added ones, so everything is read back.
            ASSERT_EQ(UINT(image.size()), kernel_read_at(h, 0, buf, UINT(image.size())));
            EXPECT_EQ(image, std::string(buf, image.size()));
        }
        // The recorded position is not used or changed.
        ASSERT_EQ(3, _llseek(h, 3, 0));
        ASSERT_EQ(4u, kernel_read_at(h, 100, buf, 4));
        ASSERT_EQ(2u, _lread(h, buf, 2));
        EXPECT_EQ(image.substr(3, 2), std::string(buf, 2));
        // Positioned reads count as FAULT_READ like plain ones, and a failed one must leave the
        // buffer untouched.
        fault_fail_nth(FAULT_READ, 1, 5);
        std::memcpy(buf, "??", 2);
        EXPECT_EQ(FAILED, kernel_read_at(h, 0, buf, 2));
        EXPECT_EQ(5, kernel_last_error());
        EXPECT_EQ(0, std::memcmp(buf, "??", 2));
        fault_reset();
        // In the exclusive case writer is h itself, and closing it here would make the close below
        // fail.
        if (writer && writer != h) {
            EXPECT_EQ(0, _lclose(writer));
        }
        EXPECT_EQ(0, _lclose(h));
        EXPECT_EQ(image, disk(p));
    }
}

// The next value of a splitmix64 stream's state x (the caller advances x).
uint64_t splitmix(uint64_t x) {
    // Each step can be undone, so different states always give different values.
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Random writes and positioned reads through one handle, inside the file,
// across its end, past it (leaving a gap) and into gaps and holes, against a
// model of the bytes: on a new file and on a file with a hole made past this
// layer, through a handle that writes through the map (exclusive) and one
// that writes with pwrite (shared). The file on disk agrees after every
// step, while the handle is still open.
TEST_F(Files, WritesAgreeWithTheFileOnEveryPath) {
    struct start {
        const char* label;
        int mode;
        bool sparse;  // the file starts with a hole from 4096 to 20480
    };
    const start starts[] = {
        {"new, exclusive", EXCLUSIVE, false},
        {"sparse, exclusive", EXCLUSIVE, true},
        {"sparse, shared", SHARED, true},
    };
    for (const start& c : starts) {
        SCOPED_TRACE(c.label);
        std::string p = path("w");
        fs::remove(p);
        std::string model;
        if (c.sparse) {
            put_sparse(p, &model);
        } else {
            put(p, "");
        }
        HFILE h = _lopen(p.c_str(), c.mode);
        ASSERT_GT(h, 0);
        uint64_t seed = 7;
        std::vector<char> buf(9000);
        bool mapped = false;
        for (int step = 0; step < 300; ++step) {
            const uint64_t r = splitmix(seed);
            seed += 0x9E3779B97F4A7C15ull;
            const uint32_t size = uint32_t(model.size());
            uint32_t at = 0;
            switch (r % 4) {
            case 0: at = size; break;                                           // append
            case 1: at = size + uint32_t((r >> 8) % 9000); break;               // past the end
            default: at = size ? uint32_t((r >> 8) % size) : 0; break;          // inside
            }
            const uint32_t count = 1 + uint32_t((r >> 40) % 6000);
            for (uint32_t i = 0; i < count; ++i) buf[i] = char(r >> (i % 7 * 8)) ^ char(i);
            mapped = mapped || (c.mode == EXCLUSIVE && uint64_t(at) + count <= kernel_map_write_end(h));
            ASSERT_EQ(int32_t(at), _llseek(h, int32_t(at), 0));
            ASSERT_EQ(count, _lwrite(h, buf.data(), count)) << step;
            if (model.size() < at + count) model.resize(at + count, '\0');
            model.replace(at, count, buf.data(), count);
            const uint32_t from = uint32_t((r >> 16) % model.size());
            const UINT want = std::min<UINT>(UINT(model.size() - from), 8000);
            ASSERT_EQ(want, kernel_read_at(h, from, buf.data(), 8000));
            ASSERT_EQ(model.substr(from, want), std::string(buf.data(), want)) << step;
            if (step % 50 == 0) {
                ASSERT_EQ(model, disk(p)) << step;
            }
        }
        EXPECT_EQ(c.mode == EXCLUSIVE, mapped);
        if (c.mode != EXCLUSIVE) {
            EXPECT_EQ(0u, kernel_map_write_end(h));
        }
        EXPECT_EQ(0, _lclose(h));
        EXPECT_EQ(model, disk(p));
    }
}

// A write through the map takes injected faults as every write does: a
// failed one changes nothing, a short one writes its first bytes and reports
// a full disk.
TEST_F(Files, WritesThroughTheMapTakeInjectedFaults) {
    std::string p = path("m");
    put(p, std::string(10000, 'a'));
    HFILE h = _lopen(p.c_str(), EXCLUSIVE);
    ASSERT_GT(h, 0);
    char c;
    // This read comes before the writes so that the map is there. The next line confirms that it
    // covers all 10000 bytes, and with that the writes at 100.
    ASSERT_EQ(1u, kernel_read_at(h, 0, &c, 1));
    ASSERT_EQ(10000u, kernel_map_write_end(h));
    ASSERT_EQ(100, _llseek(h, 100, 0));
    fault_fail_nth(FAULT_WRITE, 1, 5);
    EXPECT_EQ(FAILED, write_text(h, "XYZ"));
    EXPECT_EQ(5, kernel_last_error());
    EXPECT_EQ(100, _llseek(h, 0, 1));
    EXPECT_EQ(std::string(10000, 'a'), disk(p));
    fault_reset();
    // The first write from now on stores just 2 bytes.
    fault_short_write(1, 2);
    // A short write returns the count it stored, not the failure value, so a caller has to compare
    // it with what it asked for. The position moves by those 2 bytes, from 100 to 102.
    EXPECT_EQ(2u, write_text(h, "XYZ"));
    EXPECT_EQ(28, kernel_last_error());
    EXPECT_EQ(102, _llseek(h, 0, 1));
    std::string expected(10000, 'a');
    expected.replace(100, 2, "XY");
    EXPECT_EQ(expected, disk(p));
    fault_reset();
    EXPECT_EQ(0, _lclose(h));
}

// Write system calls made by this process so far.
uint64_t write_calls() {
    std::ifstream io("/proc/self/io");
    std::string name;
    uint64_t value = 0;
    while (io >> name >> value)
        if (name == "syscw:") return value;
    return 0;
}

// Read system calls made by this process so far.
uint64_t read_calls() {
    std::ifstream io("/proc/self/io");
    std::string name;
    uint64_t value = 0;
    while (io >> name >> value)
        if (name == "syscr:") return value;
    return 0;
}

// System calls that 20 one-byte writes and 20 one-byte reads through a fresh
// exclusive handle on a file of 8192 bytes made, and whether its writes went
// through the map.
struct transfer_calls {
    uint64_t writes, reads;
    bool map_writes;
};
transfer_calls calls_of_transfers(const std::string& p) {
    HFILE h = kernel_create_new(p.c_str());
    std::string bytes(8192, 'a');
    _lwrite(h, bytes.data(), UINT(bytes.size()));
    char c = 'b';
    kernel_read_at(h, 0, &c, 1);  // the map, when there is one, is made here
    transfer_calls t{write_calls(), read_calls(), kernel_map_write_end(h) != 0};
    for (int i = 0; i < 20; ++i) {
        _llseek(h, i * 100, 0);
        _lwrite(h, &c, 1);
    }
    t.writes = write_calls() - t.writes;
    const uint64_t reads = read_calls();
    for (int i = 0; i < 20; ++i) kernel_read_at(h, uint32_t(i * 300), &c, 1);
    t.reads = read_calls() - reads;
    _lclose(h);
    kernel_delete(p.c_str());
    return t;
}

// LX_NO_MAP=1 turns the maps off for the process: each transfer is one
// system call. The child is a fresh process (it runs the test binary again),
// since the variable is read once, at the first open.
TEST_F(Files, NoMapSwitchMakesEveryTransferASystemCall) {
    if (!std::getenv("LX_NO_MAP")) {  // not in the child, which runs this test again
        const transfer_calls mapped = calls_of_transfers(path("mapped"));
        if (!mapped.map_writes) GTEST_SKIP() << "the file system does not write blocks in place";
        EXPECT_LT(mapped.writes, 20u);
        EXPECT_LT(mapped.reads, 20u);
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::setenv("LX_NO_MAP", "1", 1);
    const std::string p = path("plain");
    EXPECT_EXIT(
        {
            const transfer_calls t = calls_of_transfers(p);
            std::_Exit(t.map_writes ? 3 : t.writes < 20 ? 4 : t.reads < 20 ? 5 : 0);
        },
        ::testing::ExitedWithCode(0), "");
    ::unsetenv("LX_NO_MAP");
}

// The first hole of the file at `p` from `from` on (its length when it has
// none), and its bytes, seen through a descriptor of its own.
off_t first_hole(const std::string& p, off_t from = 0) {
    int fd = ::open(p.c_str(), O_RDONLY);
    off_t hole = ::lseek(fd, from, SEEK_HOLE);
    ::close(fd);
    return hole;
}
// Whether the file at `p` has blocks for every byte of its length.
bool fully_allocated(const std::string& p) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return false;
    const off_t block = st.st_blksize;
    return off_t(st.st_blocks) * 512 >= (st.st_size + block - 1) / block * block;
}
std::string pread_all(const std::string& p) {
    int fd = ::open(p.c_str(), O_RDONLY);
    std::string out(size_t(::lseek(fd, 0, SEEK_END)), '\0');
    EXPECT_EQ(ssize_t(out.size()), ::pread(fd, out.data(), out.size(), 0));
    ::close(fd);
    return out;
}

// Writes through the map stay below the file's first hole, where no write
// needs a new block; the hole is looked up when the map is made and again
// after a pwrite that may have filled it, and a write past the end of a
// file without holes first gives the gap its blocks. The file starts with
// 4096 bytes, a hole up to 20480 and 100 bytes more. Each step is one
// write through an exclusive handle: whether it went through the map (no
// write system call) or pwrite, where the map's writes end afterwards, and
// what another descriptor sees: the first hole (while the file has one:
// space given by fallocate may count as a hole there), whether every byte
// has its block, the bytes.
TEST_F(Files, MapWritesStayBelowTheFirstHoleAndFollowIt) {
    struct step {
        const char* label;
        uint32_t at, count;  // count 0: a read, which makes the map
        bool via_map;
        uint32_t map_end;
        off_t hole;          // first hole; 0 = not looked at
        bool allocated;      // every byte of the file has its block
    };
    const step steps[] = {
        {"the first read maps the file up to its hole", 0, 0, false, 4096, 4096, false},
        {"below the hole", 100, 100, true, 4096, 4096, false},
        {"inside the hole", 8192, 4096, false, 4096, 4096, false},
        {"at the hole's start", 4096, 4096, false, 8192, 12288, false},
        {"in what the write inside the hole filled", 9000, 100, false, 8192, 12288, false},
        {"there again: the hole was looked up", 9200, 100, true, 12288, 12288, false},
        {"the rest of the hole", 12288, 8192, false, 20480, 20580, true},
        {"behind it", 20500, 50, false, 20480, 20580, true},
        {"behind it again: no hole is left", 20560, 10, true, 20580, 20580, true},
        {"past the end: the gap gets its blocks", 30000, 100, false, 30100, 0, true},
        {"in the gap", 25000, 100, true, 30100, 0, true},
        {"at the end", 30100, 100, false, 30200, 0, true},
    };
    const std::string p = path("holes");
    std::string model;
    put_sparse(p, &model);
    if (first_hole(p) != 4096) GTEST_SKIP() << "the file system does not report holes";
    HFILE h = _lopen(p.c_str(), EXCLUSIVE);
    ASSERT_GT(h, 0);
    std::vector<char> buf(8192);
    for (const step& c : steps) {
        SCOPED_TRACE(c.label);
        const uint64_t calls = write_calls();
        if (c.count == 0) {
            ASSERT_EQ(1u, kernel_read_at(h, c.at, buf.data(), 1));
            if (kernel_map_write_end(h) == 0) GTEST_SKIP() << "the file system does not write blocks in place";
        } else {
            for (uint32_t i = 0; i < c.count; ++i) buf[i] = char('0' + (c.at + i) % 10);
            ASSERT_EQ(int32_t(c.at), _llseek(h, int32_t(c.at), 0));
            ASSERT_EQ(c.count, _lwrite(h, buf.data(), c.count));
            if (model.size() < c.at + c.count) model.resize(c.at + c.count, '\0');
            model.replace(c.at, c.count, buf.data(), c.count);
        }
        if (c.count) {
            EXPECT_EQ(c.via_map ? 0u : 1u, write_calls() - calls);
        }
        EXPECT_EQ(c.map_end, kernel_map_write_end(h));
        if (c.hole) {
            EXPECT_EQ(c.hole, first_hole(p));
        }
        EXPECT_EQ(c.allocated, fully_allocated(p));
        EXPECT_EQ(model, pread_all(p));
    }
    EXPECT_EQ(0, _lclose(h));
    EXPECT_EQ(model, disk(p));
}

// A write past the end that fails after its gap got its blocks leaves the
// file as long as it was: here the file-size limit lets the gap be
// allocated up to where the write starts and refuses the write itself.
TEST_F(Files, FailedWritePastTheEndGivesTheFileItsLengthBack) {
    const std::string p = path("cut");
    put(p, std::string(4096, 'a'));
    HFILE h = _lopen(p.c_str(), EXCLUSIVE);
    ASSERT_GT(h, 0);
    char c;
    ASSERT_EQ(1u, kernel_read_at(h, 0, &c, 1));
    if (kernel_map_write_end(h) == 0) {
        EXPECT_EQ(0, _lclose(h));
        GTEST_SKIP() << "the file system does not write blocks in place";
    }
    struct rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
    struct rlimit limited = saved;
    limited.rlim_cur = 8192;
    void (*saved_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limited));
    ASSERT_EQ(8192, _llseek(h, 8192, 0));
    const UINT n = write_text(h, "past the limit");
    const int error = kernel_last_error();
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, saved_handler);
    EXPECT_EQ(FAILED, n);
    EXPECT_EQ(EFBIG, error);
    EXPECT_EQ(std::string(4096, 'a'), pread_all(p));
    EXPECT_EQ(4096u, kernel_map_write_end(h));
    // The handle goes on from the length the file has.
    ASSERT_EQ(4096, _llseek(h, 4096, 0));
    ASSERT_EQ(3u, write_text(h, "end"));
    EXPECT_EQ(4099u, kernel_map_write_end(h));
    EXPECT_EQ(0, _lclose(h));
    EXPECT_EQ(std::string(4096, 'a') + "end", disk(p));
}

// ---- maps that meet a full disk or a cut file ----------------------------------

constexpr unsigned long TMPFS_MAGIC_NUMBER = 0x01021994ul;

bool is_tmpfs(const std::string& folder) {
    struct statfs f;
    return statfs(folder.c_str(), &f) == 0 && static_cast<unsigned long>(f.f_type) == TMPFS_MAGIC_NUMBER;
}

long blocks_of(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? long(st.st_blocks) : -1;
}

// Fills the file system of `p`'s folder to the last block.
void fill_up(const std::string& p) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char> block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
}

// A read of a hole through the map of a file on tmpfs would give the hole
// a page of the file system, as a write would: such reads go with pread,
// and the file keeps its holes. Through every handle that maps.
TEST_F(Files, ReadsOfHolesOnTmpfsGiveThemNoBlocks) {
    if (!is_tmpfs("/dev/shm")) GTEST_SKIP() << "/dev/shm is not a tmpfs here";
    const std::string p = "/dev/shm/" + fs::path(dir).filename().string() + "-holes";
    for (int mode : {READ_ONLY, EXCLUSIVE}) {
        SCOPED_TRACE(mode);
        fs::remove(p);
        std::string model;
        ASSERT_TRUE(make_sparse(p, &model));
        const long blocks = blocks_of(p);
        HFILE h = _lopen(p.c_str(), mode);
        ASSERT_GT(h, 0);
        std::vector<char> buf(model.size());
        for (uint32_t at = 0; at < model.size(); at += 1024) {
            const UINT want = std::min<UINT>(1024, UINT(model.size() - at));
            ASSERT_EQ(want, kernel_read_at(h, at, buf.data() + at, want)) << at;
        }
        EXPECT_EQ(model, std::string(buf.data(), buf.size()));
        EXPECT_EQ(blocks, blocks_of(p));
        if (mode == EXCLUSIVE) {
            // Writes below the hole still go through the map.
            EXPECT_EQ(4096u, kernel_map_write_end(h));
            ASSERT_EQ(10, _llseek(h, 10, 0));
            EXPECT_EQ(3u, write_text(h, "XYZ"));
        }
        EXPECT_EQ(0, _lclose(h));
    }
    fs::remove(p);
}

// On a tmpfs with no page left: the holes of a mapped file read as zeros,
// a write into a hole, past the end of a file without holes (whose gap
// cannot be given its blocks) or at its end fails with ENOSPC (28) and
// leaves the file as it was, and a write where the file has its blocks goes
// through the map as before. No signal.
TEST_F(Files, FullTmpfsGivesErrorNumbersNeverASignal) {
    const std::string folder = path("small");
    ASSERT_TRUE(fs::create_directory(folder));
    lxtest::small_fs_run run = lxtest::on_small_tmpfs(folder, 256 * 1024, [](const std::string& d) -> std::string {
        const std::string sparse = d + "/sparse", dense = d + "/dense";
        std::string model;
        SMALL_FS_CHECK(make_sparse(sparse, &model));
        SMALL_FS_CHECK(put_at(dense, std::string(8192, 'c'), 0));
        fill_up(d + "/fill");
        std::vector<char> buf(model.size());
        for (int mode : {READ_ONLY, EXCLUSIVE}) {
            HFILE h = _lopen(sparse.c_str(), mode);
            SMALL_FS_CHECK(h > 0);
            SMALL_FS_CHECK(kernel_read_at(h, 0, buf.data(), UINT(buf.size())) == buf.size());
            SMALL_FS_CHECK(std::string(buf.data(), buf.size()) == model);
            if (mode == EXCLUSIVE) {
                SMALL_FS_CHECK(_llseek(h, 8192, 0) == 8192);
                SMALL_FS_CHECK(write_text(h, "XYZ") == FAILED);
                SMALL_FS_CHECK(kernel_last_error() == ENOSPC);
                SMALL_FS_CHECK(disk(sparse) == model);
            }
            SMALL_FS_CHECK(_lclose(h) == 0);
        }
        HFILE h = _lopen(dense.c_str(), EXCLUSIVE);
        SMALL_FS_CHECK(h > 0);
        SMALL_FS_CHECK(kernel_read_at(h, 0, buf.data(), 1) == 1);
        SMALL_FS_CHECK(kernel_map_write_end(h) == 8192);
        for (int32_t at : {20000, 8192}) {
            SMALL_FS_CHECK(_llseek(h, at, 0) == at);
            SMALL_FS_CHECK(write_text(h, "XYZ") == FAILED);
            SMALL_FS_CHECK(kernel_last_error() == ENOSPC);
            SMALL_FS_CHECK(disk(dense) == std::string(8192, 'c'));
        }
        SMALL_FS_CHECK(_llseek(h, 100, 0) == 100);
        SMALL_FS_CHECK(write_text(h, "XYZ") == 3);
        SMALL_FS_CHECK(_lclose(h) == 0);
        SMALL_FS_CHECK(disk(dense) == std::string(100, 'c') + "XYZ" + std::string(8192 - 103, 'c'));
        return "";
    });
    if (run.skipped) GTEST_SKIP() << run.message;
    EXPECT_EQ("", run.message);
}

// On ext4, a fallocate that fails for want of space keeps the blocks it
// took and the length they reach. A write past the end of a file without
// holes on a nearly full disk gets them back before it writes, so it is done
// where the one block it needs is free (its gap stays a hole), and the file
// has the length the write gives it.
TEST_F(Files, FullExt4GetsBackWhatAFailedGapFillTook) {
    const std::string folder = path("small");
    ASSERT_TRUE(fs::create_directory(folder));
    lxtest::small_fs_run run = lxtest::on_small_ext4(folder, 8 << 20, [](const std::string& d) -> std::string {
        const std::string p = d + "/dense", fill = d + "/fill";
        SMALL_FS_CHECK(put_at(p, std::string(4096, 'c'), 0));
        fill_up(fill);
        struct stat st;
        SMALL_FS_CHECK(::stat(fill.c_str(), &st) == 0);
        SMALL_FS_CHECK(::truncate(fill.c_str(), st.st_size - 40 * 4096) == 0);  // 40 blocks free
        ::sync();
        HFILE h = _lopen(p.c_str(), EXCLUSIVE);
        SMALL_FS_CHECK(h > 0);
        char c;
        SMALL_FS_CHECK(kernel_read_at(h, 0, &c, 1) == 1);
        const int32_t at = 4096 * 1000;  // a gap of far more than 40 blocks
        SMALL_FS_CHECK(_llseek(h, at, 0) == at);
        SMALL_FS_CHECK(write_text(h, "XYZ") == 3);
        SMALL_FS_CHECK(_lclose(h) == 0);
        SMALL_FS_CHECK(::stat(p.c_str(), &st) == 0);
        SMALL_FS_CHECK(st.st_size == at + 3);
        SMALL_FS_CHECK(st.st_blocks <= 4 * 8);  // its two blocks and the extent's, not the gap's
        return "";
    });
    if (run.skipped) GTEST_SKIP() << run.message;
    EXPECT_EQ("", run.message);
}

// Another program that ignores the sharing marks cuts a mapped file short:
// a read of what was cut away fails with EIO (5), the rest reads as before,
// and a write there is made with pwrite. No signal. On ext4 and on tmpfs,
// through a handle that writes through its map and one that only reads; a
// list of reads stops at the read of what was cut away.
TEST_F(Files, FileCutByAnotherProgramGivesAnErrorNotASignal) {
    struct cut_case {
        const char* label;
        int mode;
        bool write_first;  // the first access after the cut is a write
        bool list = false;  // the first access after the cut is a list of reads
    };
    const cut_case cases[] = {
        {"read-only, read", READ_ONLY, false},
        {"exclusive, read", EXCLUSIVE, false},
        {"exclusive, write", EXCLUSIVE, true},
        {"read-only, list", READ_ONLY, false, true},
    };
    std::vector<std::string> files = {path("cut")};
    if (is_tmpfs("/dev/shm")) files.push_back("/dev/shm/" + fs::path(dir).filename().string() + "-cut");
    for (const std::string& p : files) {
        for (const cut_case& c : cases) {
            SCOPED_TRACE(p + ": " + c.label);
            std::string image(65536, 'a');
            for (size_t i = 0; i < image.size(); ++i) image[i] = char('a' + i % 23);
            fs::remove(p);
            put(p, image);
            HFILE h = _lopen(p.c_str(), c.mode);
            ASSERT_GT(h, 0);
            char buf[4096];
            ASSERT_EQ(100u, kernel_read_at(h, 0, buf, 100));  // the map is made
            int other = ::open(p.c_str(), O_RDWR);
            ASSERT_GE(other, 0);
            ASSERT_EQ(0, ::ftruncate(other, 4096));
            ::close(other);
            if (c.write_first) {
                ASSERT_EQ(30000, _llseek(h, 30000, 0));
                EXPECT_EQ(3u, write_text(h, "XYZ"));
                EXPECT_EQ(0, _lclose(h));
                EXPECT_EQ(image.substr(0, 4096) + std::string(30000 - 4096, '\0') + "XYZ", disk(p));
                continue;
            }
            if (c.list) {
                char first[100], cut[100];
                const kernel_read_item items[] = {{100, first}, {8192, cut}, {200, first}};
                EXPECT_EQ(1u, kernel_read_list(h, items, 3, 100));
                EXPECT_EQ(5, kernel_last_error());
                EXPECT_EQ(image.substr(100, 100), std::string(first, 100));
                EXPECT_EQ(0, _lclose(h));
                continue;
            }
            EXPECT_EQ(FAILED, kernel_read_at(h, 8192, buf, 4096));
            EXPECT_EQ(5, kernel_last_error());
            ASSERT_EQ(4096u, kernel_read_at(h, 0, buf, 4096));
            EXPECT_EQ(image.substr(0, 4096), std::string(buf, 4096));
            EXPECT_EQ(96u, kernel_read_at(h, 4000, buf, 200));
            EXPECT_EQ(0, kernel_last_error());
            EXPECT_EQ(0, _lclose(h));
        }
        fs::remove(p);
    }
}

// The faults of a program's own maps, and SIGBUS sent to it, go where they
// would go without this layer: to the program's handler, installed before
// the layer's first map or after it, or to the default action. A map of
// this layer stays guarded all the same.
void own_bus_handler(int) { std::_Exit(42); }

void install_own_handler() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = own_bus_handler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGBUS, &sa, nullptr);
}

// A handler that passes every SIGBUS on to the one it found.
struct sigaction found_before_chaining;
void chaining_bus_handler(int sig, siginfo_t* info, void* context) {
    if (found_before_chaining.sa_flags & SA_SIGINFO) found_before_chaining.sa_sigaction(sig, info, context);
    else if (found_before_chaining.sa_handler != SIG_DFL && found_before_chaining.sa_handler != SIG_IGN)
        found_before_chaining.sa_handler(sig);
}
void install_chaining_handler() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = chaining_bus_handler;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGBUS, &sa, &found_before_chaining);
}

// Maps a file of its own, cuts it and reads what was cut: a SIGBUS.
void fault_own_map(const std::string& p) {
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, 8192) != 0) std::_Exit(3);
    volatile char* m = static_cast<volatile char*>(::mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0));
    if (m == MAP_FAILED || ::ftruncate(fd, 0) != 0) std::_Exit(3);
    (void)m[4096];
}

TEST_F(Files, SignalsOfOthersStillReachTheirHandlers) {
    const std::string mapped = path("mapped"), own = path("own");
    // Makes `mapped`, reads it through a new handle of this layer (a new
    // map), then cuts it and reads the part cut away: EIO, or exit 4.
    auto layer_read = [mapped]() {
        put(mapped, std::string(65536, 'm'));
        HFILE h = _lopen(mapped.c_str(), READ_ONLY);
        char buf[16];
        if (h <= 0 || kernel_read_at(h, 0, buf, 16) != 16) std::_Exit(4);
        if (::truncate(mapped.c_str(), 4096) != 0) std::_Exit(4);
        if (kernel_read_at(h, 8192, buf, 16) != FAILED || kernel_last_error() != EIO) std::_Exit(4);
        _lclose(h);
    };
    auto not_continued = [](int status) { return !(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 4)); };
    EXPECT_EXIT(
        {
            install_own_handler();
            layer_read();
            fault_own_map(own);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(42), "")
        << "a handler of the program's, installed before the layer's map";
    EXPECT_EXIT(
        {
            layer_read();
            install_own_handler();
            layer_read();
            fault_own_map(own);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(42), "")
        << "a handler of the program's, installed after the layer's map";
    EXPECT_EXIT(
        {
            layer_read();
            fault_own_map(own);
            std::_Exit(0);
        },
        not_continued, "")
        << "the default action, for a fault";
    EXPECT_EXIT(
        {
            layer_read();
            install_chaining_handler();  // it passes faults on to this layer's handler...
            layer_read();                // ...which is put in front of it again
            fault_own_map(own);
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGBUS), "")
        << "a fault handed back and forth ends with the default action";
    EXPECT_EXIT(
        {
            layer_read();
            raise(SIGBUS);
            std::_Exit(0);
        },
        not_continued, "")
        << "the default action, for a signal sent";
}

TEST_F(Files, InjectedSeekAndOpenFaults) {
    std::string p = path("data");
    put(p, "0123456789");
    HFILE h = _lopen(p.c_str(), EXCLUSIVE);
    ASSERT_GT(h, 0);
    // The second seek fails, so the handle stays at 3 and the read below finds '3'. The fault is
    // used up by then and the seek to 7 works.
    fault_fail_nth(FAULT_SEEK, 2, 29);
    EXPECT_EQ(3, _llseek(h, 3, 0));
    EXPECT_EQ(-1, _llseek(h, 7, 0));
    EXPECT_EQ(29, kernel_last_error());
    char c = 0;
    EXPECT_EQ(1u, _lread(h, &c, 1));
    EXPECT_EQ('3', c);
    EXPECT_EQ(7, _llseek(h, 7, 0));
    EXPECT_EQ(0, _lclose(h));

    // A failed open leaves no handle and no marks; a failed create no file.
    int open_files = kernel_open_files();
    fault_fail_nth(FAULT_OPEN, 1, 23);
    EXPECT_EQ(HFILE_ERROR, _lopen(p.c_str(), EXCLUSIVE));
    EXPECT_EQ(23, kernel_last_error());
    EXPECT_EQ(open_files, kernel_open_files());
    // An exclusive mark left by the failed open would make this one fail.
    h = _lopen(p.c_str(), EXCLUSIVE);
    EXPECT_GT(h, 0);
    EXPECT_EQ(0, _lclose(h));
    fault_fail_nth(FAULT_OPEN, 1, 28);
    EXPECT_EQ(HFILE_ERROR, kernel_create_new(path("new").c_str()));
    EXPECT_FALSE(fs::exists(path("new")));
    fault_fail_nth(FAULT_OPEN, 1, 28);
    // The fault must strike before the file is emptied, so the old bytes are still there.
    EXPECT_EQ(HFILE_ERROR, _lcreat(p.c_str(), 0));
    EXPECT_EQ("0123456789", disk(p));
    // Counts attempts, failed ones included, since the reset in SetUp: the first open, the failed
    // one, the one after it, the new file and the create. Arming a fault does not set the count
    // back.
    EXPECT_EQ(5u, fault_count(FAULT_OPEN));
}

TEST_F(Files, InjectedShortWrite) {
    std::string p = path("data");
    HFILE h = kernel_create_new(p.c_str());
    ASSERT_GT(h, 0);
    // The second write stores only its first 3 bytes.
    fault_short_write(2, 3);
    EXPECT_EQ(6u, write_text(h, "abcdef"));
    EXPECT_EQ(3u, write_text(h, "ghijkl"));
    EXPECT_EQ(28, kernel_last_error());
    // Six bytes and three more. The write after this continues at 9, so a caller that wanted the
    // lost "jkl" would have to send it again.
    EXPECT_EQ(9, _llseek(h, 0, 1));
    EXPECT_EQ("abcdefghi", disk(p));
    EXPECT_EQ(2u, write_text(h, "XY"));
    EXPECT_EQ("abcdefghiXY", disk(p));
    EXPECT_EQ(0, _lclose(h));
}

TEST_F(Files, ProcessEndsRightAfterTheChosenWrite) {
    std::string p = path("data");
    HFILE h = kernel_create_new(p.c_str());
    ASSERT_GT(h, 0);
    // The fault is armed inside the child, so only the child ends. It writes through the handle it
    // inherited, and status 42 shows that it stopped at the second write and never reached
    // _Exit(0).
    EXPECT_EXIT(
        {
            fault_exit_after_write(2, 42);
            write_text(h, "one");
            write_text(h, "two");
            write_text(h, "three");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(42), "");
    // Both writes are on disk although the child neither closed nor committed, so nothing waits in
    // process memory.
    EXPECT_EQ("onetwo", disk(p));
    EXPECT_EQ(0, _lclose(h));
}

TEST_F(Files, ATornWriteLeavesHalfItsBytesAndEndsTheProcess) {
    // At the end of the file (pwrite) and inside it, where a handle that
    // denies all writes through the map.
    std::string p = path("data");
    HFILE h = kernel_create_new(p.c_str());
    ASSERT_GT(h, 0);
    ASSERT_EQ(10u, write_text(h, "0123456789"));
    EXPECT_EXIT(
        {
            fault_torn_write(2, 43);
            write_text(h, "abcdefg");
            write_text(h, "ABCDEFG");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(43), "");
    EXPECT_EQ("0123456789abcdefgABC", disk(p));
    ASSERT_EQ(4, _llseek(h, 4, 0));
    EXPECT_EXIT(
        {
            fault_torn_write(1, 44);
            write_text(h, "wxyz");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(44), "");
    EXPECT_EQ("0123wx6789abcdefgABC", disk(p));
    // A rule that was reset tears nothing.
    fault_torn_write(1, 45);
    fault_reset();
    EXPECT_EQ(4u, write_text(h, "WXYZ"));
    EXPECT_EQ("0123WXYZ89abcdefgABC", disk(p));
    EXPECT_EQ(0, _lclose(h));
}

// ---- temporary names and time ---------------------------------------------------

TEST_F(Files, TemporaryNames) {
    kernel_set_temp_dir(dir.c_str());
    char a[512], b[512];
    ASSERT_EQ(0, kernel_temp_name(a, sizeof a));
    ASSERT_EQ(0, kernel_temp_name(b, sizeof b));
    EXPECT_STRNE(a, b);
    EXPECT_EQ(0, std::strncmp(a, (dir + "/").c_str(), dir.size() + 1)) << a;
    // A name is only proposed and the file is not made. kernel_create_new then claims it, and
    // would fail if somebody had taken it in between.
    EXPECT_FALSE(fs::exists(a));
    HFILE h = kernel_create_new(a);
    ASSERT_GT(h, 0);
    EXPECT_EQ(0, _lclose(h));

    // A child shares this process's counter and tag; the process id keeps its
    // names apart from ours.
    std::string child_file = path("child-name");
    // Memory changed in the child isn't seen here, so the child hands its name back through a
    // file.
    EXPECT_EXIT(
        {
            char name[512];
            if (kernel_temp_name(name, sizeof name) != 0) std::_Exit(1);
            FILE* f = std::fopen(child_file.c_str(), "wb");
            std::fputs(name, f);
            std::fclose(f);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    ASSERT_EQ(0, kernel_temp_name(b, sizeof b));
    EXPECT_NE(disk(child_file), std::string(b));

    // The names of one process all have one length.
    size_t len = std::strlen(b);
    // len leaves out the NUL, so a buffer of len bytes is one short and len + 1 is exactly enough.
    EXPECT_EQ(34, kernel_temp_name(b, len));  // no room for the NUL
    EXPECT_EQ(0, kernel_temp_name(b, len + 1));
    EXPECT_EQ(len, std::strlen(b));

    // The folder is checked when a name is asked for: a missing one gives 2, and a plain file in
    // its place gives 20.
    kernel_set_temp_dir(path("missing").c_str());
    EXPECT_EQ(2, kernel_temp_name(b, sizeof b));
    kernel_set_temp_dir(path("child-name").c_str());
    EXPECT_EQ(20, kernel_temp_name(b, sizeof b));

    kernel_set_temp_dir(nullptr);
    ASSERT_EQ(0, kernel_temp_name(b, sizeof b));
    const char* env = std::getenv("TMPDIR");
    // An empty TMPDIR counts as not set, and both cases fall back to /tmp.
    std::string folder = env && *env ? env : "/tmp";
    EXPECT_EQ(0, std::strncmp(b, folder.c_str(), folder.size())) << b;
}

TEST(Clock, FixedAndReal) {
    kernel_set_time(1234567890u);
    EXPECT_EQ(1234567890u, kernel_time());
    // Zero ends the fixed time and goes back to the real clock, so it can't be used as a fixed
    // time itself.
    kernel_set_time(0);
    // The clock is read on both sides of the call, so the test still holds when a second passes in
    // between.
    uint32_t before = static_cast<uint32_t>(std::time(nullptr));
    uint32_t now = kernel_time();
    uint32_t after = static_cast<uint32_t>(std::time(nullptr));
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

}  // namespace

// Tests of the run-time services: bounded copy, streams and their token
// reader, TMPNAME and time.
#include "engine/core/runtime.h"

#include "tests/engine/core/core_fixture.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

// Runs the bounded copy, byte cursors, streams, token reader, temporary names and clock, with real
// files in a directory made anew for each test. SetUp makes the directory, write_file puts input
// there through the kernel's file calls, and a test then opens it as a stream and compares the
// tokens or values that come back. Faults are armed just before the call they are meant for,
// because they count from that moment. TearDown resets the temp directory and the clock, so that a
// setting made by one test does not reach the next.
class RuntimeTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        char tmpl[] = "/tmp/lx_runtime_XXXXXX";
        // mkdtemp replaces the XXXXXX in place, so the template is a writable array and dir_ takes
        // its text only after the call.
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
    }
    void TearDown() override {
        kernel_set_temp_dir(nullptr);
        kernel_set_time(0);
        std::filesystem::remove_all(dir_);
        CoreTest::TearDown();
    }
    std::string path(const char* name) const { return dir_ + "/" + name; }
    // Writes `text` as the whole file, through the kernel's file service.
    void write_file(const std::string& p, const std::string& text) {
        // _lcreat empties a file that already exists. A failed ASSERT in here leaves only this
        // helper; the calling test goes on.
        HFILE f = _lcreat(p.c_str(), 0);
        ASSERT_NE(HFILE_ERROR, f);
        ASSERT_EQ(text.size(), _lwrite(f, text.data(), static_cast<UINT>(text.size())));
        ASSERT_EQ(0, _lclose(f));
    }
    std::string read_file(const std::string& p) {
        HFILE f = _lopen(p.c_str(), OF_READ | OF_SHARE_DENY_NONE);
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot stand in a
        // function that returns a string.
        EXPECT_NE(HFILE_ERROR, f);
        std::string out(100000, '\0');
        UINT n = _lread(f, out.data(), static_cast<UINT>(out.size()));
        _lclose(f);
        // A failed _lread gives HFILE_ERROR, which as a UINT would be a huge length; it becomes an
        // empty string instead.
        out.resize(n == static_cast<UINT>(HFILE_ERROR) ? 0 : n);
        return out;
    }
    std::string dir_;
};

TEST_F(RuntimeTest, BoundedCopy) {
    struct row { const char* src; size_t n; const char* want; size_t length; };
    // n is the size of the whole destination, NUL included: "abcdef" with n 4 keeps three
    // characters, and n 1 leaves just the NUL. The result is the length stored, not that of the
    // source.
    const row rows[] = {
        {"abc", 10, "abc", 3}, {"abcdef", 4, "abc", 3}, {"abc", 4, "abc", 3}, {"abc", 1, "", 0}, {"", 5, "", 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.src);
        char out[16];
        std::memset(out, 'x', sizeof out);
        EXPECT_EQ(r.length, rt_copy(out, r.src, r.n));
        EXPECT_STREQ(r.want, out);
        EXPECT_EQ('x', out[r.n]);  // nothing written past n
    }
    char out[6];
    std::memset(out, 'x', sizeof out);
    rt_copy(out, nullptr, 5);
    // A null source zeroes all 5 bytes, not just the first, and the sixth keeps its 'x'.
    EXPECT_EQ(0, std::memcmp(out, "\0\0\0\0\0x", 6));
    // With size 0 or no destination there is no room even for a NUL, and the result is 0.
    EXPECT_EQ(0u, rt_copy(out, "abc", 0));
    EXPECT_EQ(0u, rt_copy(nullptr, "abc", 4));
}

TEST_F(RuntimeTest, CursorsAndByteChecks) {
    uint8_t buf[8] = {};
    uint8_t* w = buf;
    rt_put_advance(&w, "ab", 2);
    rt_put_advance(&w, "cde", 3);
    // Each call moves the cursor by the count it copied: 2 and then 3 bytes end at buf + 5.
    EXPECT_EQ(buf + 5, w);
    const uint8_t* r = buf;
    char got[4] = {};
    rt_get_advance(&r, got, 3);
    EXPECT_STREQ("abc", got);
    EXPECT_EQ(buf + 3, r);
    uint8_t ff[5] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFE};
    EXPECT_TRUE(rt_all_bytes(ff, 4, 0xFF));
    EXPECT_FALSE(rt_all_bytes(ff, 5, 0xFF));
    // An empty range matches whatever value is asked for, here 0x00 although the first byte is
    // 0xFF.
    EXPECT_TRUE(rt_all_bytes(ff, 0, 0x00));
}

TEST_F(RuntimeTest, ScanReadsAParameterFile) {
    // CR LF, tab and leading blanks are all plain separators, so none of them may yield an empty
    // token.
    write_file(path("p.txt"), "6 2 2 1\r\n0 cust.dat 128 0 0 2\n  name1\tname2\n1 cust.idx -12\n");
    QNRT_STREAM* s = _QNRT_FOPEN(path("p.txt").c_str(), "r");
    ASSERT_NE(nullptr, s);
    int a = 0, b = 0, c = 0, d = 0, e = 0, f = 0;
    char name[RT_TOKEN_SIZE], other[RT_TOKEN_SIZE];
    EXPECT_EQ(4, rt_scan(s, "%d %d %d %d", &a, &b, &c, &d));
    EXPECT_EQ(6, a);
    EXPECT_EQ(1, d);
    // The scan before took exactly its four values, so this one starts at the 0 in front of
    // cust.dat and ends with the 2 in e.
    EXPECT_EQ(6, rt_scan(s, "%d %s %d %d %d %d", &a, name, &b, &c, &d, &e));
    EXPECT_STREQ("cust.dat", name);
    EXPECT_EQ(128, b);
    EXPECT_EQ(2, e);
    EXPECT_EQ(2, rt_scan(s, "%s %s", name, other));
    EXPECT_STREQ("name1", name);
    EXPECT_STREQ("name2", other);
    // Fewer values than asked at the end of the file; 0 once nothing is left.
    EXPECT_EQ(3, rt_scan(s, "%d %s %d %d", &a, name, &f, &b));
    EXPECT_EQ(-12, f);
    EXPECT_EQ(0, rt_scan(s, "%d", &a));
    EXPECT_EQ(0, _QNRT_FCLOSE(s));
}

TEST_F(RuntimeTest, ScanStopsAtATokenThatIsNotANumber) {
    // "x7" ends the first scan after one value. The two long numbers do not fit 32 bits and are
    // clamped to the nearest limit instead of wrapping.
    write_file(path("p.txt"), "5 x7 9 99999999999 -99999999999");
    QNRT_STREAM* s = rt_open(path("p.txt").c_str(), "rb");
    ASSERT_NE(nullptr, s);
    int a = 0, b = 0;
    EXPECT_EQ(1, rt_scan(s, "%d %d", &a, &b));
    EXPECT_EQ(5, a);
    EXPECT_EQ(2, rt_scan(s, "%d %d", &a, &b));  // "x7" was consumed
    EXPECT_EQ(9, a);
    EXPECT_EQ(INT32_MAX, b);
    EXPECT_EQ(1, rt_scan(s, "%d", &a));
    EXPECT_EQ(INT32_MIN, a);
    rt_close(s);
}

// A text stream ends at ^Z wherever it lies, in its first window or a later
// one; read without text ("b") the byte is a blank like every control byte.
TEST_F(RuntimeTest, ATextStreamEndsAtControlZ) {
    for (size_t lead : {size_t(0), size_t(300)}) {
        SCOPED_TRACE(lead);
        write_file(path("z.txt"), std::string(lead, '\r') + "1\r\n2\x1a 3 4");
        int a = 0, b = 0, c = 0;
        QNRT_STREAM* s = rt_open(path("z.txt").c_str(), "rt");
        ASSERT_NE(nullptr, s);
        EXPECT_EQ(2, rt_scan(s, "%d %d %d", &a, &b, &c));
        EXPECT_EQ(2, b);
        EXPECT_EQ(0, rt_scan(s, "%d", &c));
        rt_close(s);
        s = rt_open(path("z.txt").c_str(), "rb");
        ASSERT_NE(nullptr, s);
        EXPECT_EQ(3, rt_scan(s, "%d %d %d", &a, &b, &c));
        EXPECT_EQ(3, c);
        rt_close(s);
    }
}

// The formatted reader takes tokens of up to 255 characters; a longer one
// is consumed and assigned to nothing, for names and numbers alike.
TEST_F(RuntimeTest, ScanRefusesTokensLongerThan255) {
    write_file(path("l.txt"), std::string(255, 'a') + " " + std::string(256, 'b') + " " + std::string(299, '0') + "7 8");
    QNRT_STREAM* s = rt_open(path("l.txt").c_str(), "r");
    ASSERT_NE(nullptr, s);
    char name[RT_TOKEN_SIZE];
    int n = 0;
    EXPECT_EQ(1, rt_scan(s, "%s %s", name, name));
    EXPECT_EQ(std::string(255, 'a'), name);
    EXPECT_EQ(0, rt_scan(s, "%d", &n));
    EXPECT_EQ(1, rt_scan(s, "%d", &n));
    EXPECT_EQ(8, n);
    rt_close(s);
}

// Tokens of every length, across the reader's 256-byte windows, separated by
// random blanks, read back against the list they were made from. A token of
// more than 255 characters comes back cut to 255.
TEST_F(RuntimeTest, TokensAcrossWindowsMatchAModel) {
    // The seed is fixed, so that a failure can be met again in another run.
    std::mt19937 rng(7);
    std::vector<std::string> tokens;
    std::string text = "\n\n   ";
    for (int i = 0; i < 400; ++i) {
        // Every fortieth token, counting from the first, may reach 700 characters, enough to pass
        // the 255 limit and span several windows; the others stop at 60.
        size_t len = 1 + rng() % (i % 40 == 0 ? 700 : 60);
        std::string t;
        // The characters run from '!' (33) to 'z' (122), so no token holds a blank that would
        // split it in two.
        for (size_t j = 0; j < len; ++j) t += static_cast<char>('!' + rng() % 90);
        tokens.push_back(t);
        text += t;
        text += std::string(1 + rng() % 3, " \t\r\n"[rng() % 4]);
    }
    write_file(path("t.txt"), text);
    QNRT_STREAM* s = rt_open(path("t.txt").c_str(), "r");
    ASSERT_NE(nullptr, s);
    char token[RT_TOKEN_SIZE];
    for (const std::string& want : tokens) {
        int n = rt_read_token(s, token);
        // The tail of a cut token has to be skipped. If it came back as the next token, every
        // later comparison would be out of step.
        ASSERT_EQ(std::min<size_t>(want.size(), 255), static_cast<size_t>(n));
        ASSERT_EQ(want.substr(0, 255), token);
    }
    // The end of the file gives 0, and gives it again on a second call.
    EXPECT_EQ(0, rt_read_token(s, token));
    EXPECT_EQ(0, rt_read_token(s, token));
    rt_close(s);
}

TEST_F(RuntimeTest, AReadFailureEndsTheTokens) {
    // 300 characters do not fit the first 256-byte window, so the token cannot be finished without
    // the read that fails.
    write_file(path("p.txt"), std::string(300, 'a') + " 1 2");
    QNRT_STREAM* s = rt_open(path("p.txt").c_str(), "r");
    ASSERT_NE(nullptr, s);
    fault_fail_nth(FAULT_READ, 2, 5);  // the second window
    char token[RT_TOKEN_SIZE];
    EXPECT_EQ(-1, rt_read_token(s, token));
    // Only one read was made to fail, yet the error stays with the stream. rt_scan shows it as 0
    // values, the same as the end of the file.
    EXPECT_EQ(-1, rt_read_token(s, token));
    int a;
    EXPECT_EQ(0, rt_scan(s, "%d", &a));
    rt_close(s);
}

TEST_F(RuntimeTest, OpenChecksItsArguments) {
    std::string p = path("w.txt");
    EXPECT_EQ(nullptr, _QNRT_FOPEN(nullptr, "r"));
    EXPECT_EQ(nullptr, _QNRT_FOPEN(p.c_str(), nullptr));
    EXPECT_EQ(nullptr, _QNRT_FOPEN(p.c_str(), "x"));
    // Letters after the first are checked too, so a valid 'r' does not save "rq".
    EXPECT_EQ(nullptr, _QNRT_FOPEN(p.c_str(), "rq"));
    EXPECT_EQ(nullptr, _QNRT_FOPEN(p.c_str(), ""));
    EXPECT_EQ(nullptr, _QNRT_FOPEN(p.c_str(), "r"));  // missing
    EXPECT_EQ(0, _QNRT_FCLOSE(nullptr));
    write_file(p, "x");
    // The file exists by now, so the null result comes from the failed allocation and not from a
    // missing file.
    fault_fail_nth(FAULT_ALLOC, 1, 0);
    EXPECT_EQ(nullptr, _QNRT_FOPEN(p.c_str(), "r"));

    // A name is used up to 254 characters.
    std::string long_name = dir_ + "/" + std::string(300, 'n');
    // dir_ has 22 characters and the slash is one more, so the cut keeps 231 of the n's. The file
    // is made under the cut name, and opening the long one works only if the stream cuts at the
    // same place.
    std::string cut = long_name.substr(0, 254);
    write_file(cut, "1");
    QNRT_STREAM* s = _QNRT_FOPEN(long_name.c_str(), "r+b");
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(cut, s->name);
    EXPECT_STREQ("r+b", s->mode);
    EXPECT_EQ(0, _QNRT_FCLOSE(s));
}

TEST_F(RuntimeTest, WriteAndAppendStreams) {
    std::string p = path("w.txt");
    QNRT_STREAM* s = _QNRT_FOPEN(p.c_str(), "w");
    ASSERT_NE(nullptr, s);
    // rt_write gives 0 for success, not a byte count.
    EXPECT_EQ(0, rt_write(s, "hello ", 6));
    EXPECT_EQ(0, rt_write(s, "world", 5));
    char token[RT_TOKEN_SIZE];
    EXPECT_EQ(-1, rt_read_token(s, token));  // not opened for reading
    EXPECT_EQ(0, _QNRT_FCLOSE(s));
    EXPECT_EQ("hello world", read_file(p));

    s = _QNRT_FOPEN(p.c_str(), "a");
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(0, rt_write(s, "!", 1));
    EXPECT_EQ(0, _QNRT_FCLOSE(s));
    EXPECT_EQ("hello world!", read_file(p));

    s = _QNRT_FOPEN(path("new.txt").c_str(), "a+");  // created when missing
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(0, rt_write(s, "x y", 3));
    // The token comes from the start of the file, although the write before it ended at byte 3.
    EXPECT_EQ(1, rt_read_token(s, token));
    EXPECT_STREQ("x", token);
    // System error 28 is not passed on: a failed write gives 37, the same code as a write to a
    // read-only stream.
    fault_fail_nth(FAULT_WRITE, 1, 28);
    EXPECT_EQ(37, rt_write(s, "z", 1));
    EXPECT_EQ(0, _QNRT_FCLOSE(s));

    s = _QNRT_FOPEN(p.c_str(), "r");
    EXPECT_EQ(37, rt_write(s, "z", 1));  // read-only stream
    EXPECT_EQ(0, _QNRT_FCLOSE(s));
}

TEST_F(RuntimeTest, TmpnameGivesAFreeNameOrTheDocumentedError) {
    // TMPNAME also leaves its result in the state block, so a block must exist before error_code
    // can be checked.
    ASSERT_NE(nullptr, INITQUARNGV());
    kernel_set_temp_dir(dir_.c_str());
    char name[300];
    EXPECT_EQ(0, TMPNAME(name, sizeof name));
    EXPECT_EQ(0, gs()->error_code);
    EXPECT_EQ(0, std::strncmp(name, dir_.c_str(), dir_.size()));
    // The name is only proposed: no file may be left behind under it.
    EXPECT_FALSE(std::filesystem::exists(name));
    size_t length = std::strlen(name);

    // The name and its NUL must fit: a buffer of exactly the name's length is too small.
    char exact[300];
    EXPECT_EQ(153, TMPNAME(exact, static_cast<int32_t>(length)));
    EXPECT_EQ(153, gs()->error_code);
    EXPECT_EQ(0, TMPNAME(exact, static_cast<int32_t>(length + 1)));
    // Only the length is compared, so the test does not depend on two calls choosing the same
    // name.
    EXPECT_EQ(length, std::strlen(exact));
    EXPECT_EQ(153, TMPNAME(nullptr, 100));
    EXPECT_EQ(153, TMPNAME(exact, 0));
    EXPECT_EQ(153, TMPNAME(exact, -5));

    kernel_set_temp_dir((dir_ + "/missing").c_str());
    // The buffer is large enough here, so a directory that does not exist has its own code, apart
    // from the 153 for a bad buffer.
    EXPECT_EQ(155, TMPNAME(name, sizeof name));
    EXPECT_EQ(155, gs()->error_code);
}

TEST_F(RuntimeTest, TimeFollowsTheKernelClock) {
    kernel_set_time(1234567890u);
    EXPECT_EQ(1234567890u, rt_time());
    // 0 is not taken as a time but brings back the running clock, which can only be checked
    // against a lower bound.
    kernel_set_time(0);
    EXPECT_GT(rt_time(), 1700000000u);
}

}  // namespace

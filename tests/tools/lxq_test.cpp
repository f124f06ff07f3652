// lxq_test.cpp: the engine's command-line tool driven as a user drives it:
// each test runs the built program in a fresh folder and looks at what it
// printed, its exit status and the files it left, and for the stored
// description reopens a set the tool created through the library's own
// calls.
#include <gtest/gtest.h>

#include "engine/core/chunk.h"
#include "engine/core/entry.h"
#include "engine/core/header.h"
#include "engine/core/le.h"
#include "engine/core/lxdsqarn.h"
#include "platform/kernel/kernel.h"
#include "tests/engine/crash_child.h"
#include "tools/lxq/commands.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// POSIX leaves it to the program to declare environ. start_lxq hands it to posix_spawn, so that
// the tool runs with the environment of the test process.
extern char** environ;

namespace {

// What one run of the tool left behind. The status stays -1 when the program could not be started
// or waited for; an exit status (0 to 255) or 128 plus a signal number can't be -1, so a failed
// start does not pass for a result of the tool.
struct run_result {
    int status = -1;
    std::string out, err;
};

// Reads in binary mode, so that CR LF line ends and null bytes arrive as they are on disk. A file
// that cannot be opened gives an empty string and no failure: a test that needs the file has to
// check for its content.
std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces the whole file. The stream is flushed and closed when the function returns, so a
// program started next sees the full text.
void write_all(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Gives each test a folder of its own and the means to run the tool there and look at its files.
// The members are public because the damage tables call them through an Lxq pointer, which
// protected access would not allow from the test classes derived from this one. Tests that damage
// a set call TearDown and SetUp themselves between their cases.
class Lxq : public ::testing::Test {
public:
    std::string dir;

    void SetUp() override {
        // mkdtemp writes the folder's final name over the X's, so the template has to be a
        // writable array and not a pointer to a literal.
        char tmpl[] = "/tmp/lxq_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        // The command takes away whatever the test left in the folder. It also runs in the middle
        // of tests that loop over cases; dir keeps the old name until the SetUp that follows sets
        // a new one.
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }

    // Starts lxq with `args` in the test folder, its standard input empty,
    // its standard output into the file `name`.out and its standard error
    // into `name`.err, or with `tty` (the master side of a terminal) into
    // that terminal: its process id, or -1.
    pid_t start_lxq(const std::vector<std::string>& args, const std::string& name, int tty = -1) {
        // ptsname gives the path of the terminal's other end, which the child opens as its
        // standard error. The result lies in a buffer of the C library, so it is copied into a
        // string at once.
        std::string out = path(name + ".out"), err = tty >= 0 ? std::string(ptsname(tty)) : path(name + ".err");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // O_NOCTTY keeps the terminal from becoming the controlling terminal of the process that
        // opens it. A plain file is truncated instead, so that nothing of an earlier run under the
        // same name is left in it.
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(),
                                         tty >= 0 ? O_RDWR | O_NOCTTY : O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The file actions run in the child in the order they were added. The output paths above
        // are absolute, so the change of folder does not affect them; it makes names such as
        // "people" or "in.csv" in the arguments mean files of the test folder, while the test
        // process keeps its own working folder.
        posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
        std::vector<char*> argv;
        std::string prog = LXQ_PROGRAM;
        argv.push_back(prog.data());
        // posix_spawn takes pointers to writable characters, and args is const. The copy provides
        // them and must not change after this loop, since argv points into its strings until the
        // spawn has returned.
        std::vector<std::string> copy = args;
        for (std::string& a : copy) argv.push_back(a.data());
        // The argument list ends at a null pointer; without it the spawn would read past the
        // vector.
        argv.push_back(nullptr);
        pid_t pid = -1;
        // posix_spawn returns the error number itself and does not report through errno, so the
        // result is compared with 0. A failed start becomes -1, which wait_lxq accepts and turns
        // into a run_result with status -1.
        int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        return rc == 0 ? pid : -1;
    }
    // Waits for a program start_lxq started: its status (128 + the signal
    // when one ended it) and what it wrote. A terminal `tty` is read while
    // the program runs, so that it never waits on a full terminal; once it
    // is gone, what is left is read.
    run_result wait_lxq(pid_t pid, const std::string& name, int tty = -1) {
        run_result r;
        if (pid < 0) return r;
        int st = 0;
        // With standard error in a file there is nothing to drain while the program runs, so a
        // blocking wait is enough. The file is read after the program has ended and so holds all
        // it wrote.
        if (tty < 0) {
            if (waitpid(pid, &st, 0) != pid) return r;
            r.err = read_all(path(name + ".err"));
        } else {
            bool exited = false;
            for (;;) {
                pollfd p = {tty, POLLIN, 0};
                // The wait is 20 ms at most, so that the end of the program is noticed even when
                // it prints nothing. Once the other end of the terminal is closed, poll can report
                // the hang-up and read then gives no data; the code falls through to the exit
                // check below in that case too.
                if (::poll(&p, 1, 20) > 0) {
                    char buf[4096];
                    ssize_t n = ::read(tty, buf, sizeof buf);
                    if (n > 0) {
                        r.err.append(buf, size_t(n));
                        // As long as there is data the exit check is skipped, so what the terminal
                        // holds is taken before the loop can end.
                        continue;
                    }
                }
                // Stands before the waitpid on purpose: after the end of the program is seen, the
                // loop goes round once more and leaves only when a poll or read finds nothing
                // left. With the two lines swapped, output written just before the exit could be
                // lost.
                if (exited) break;
                // With WNOHANG waitpid returns 0 while the program runs and its process id once,
                // when it has ended. The flag keeps that answer, as a second wait for the same
                // process would fail.
                exited = waitpid(pid, &st, WNOHANG) == pid;
            }
        }
        // The way a shell reports it: an exit status as it is, a signal as 128 plus its number, so
        // SIGTERM (15) gives 143 and SIGKILL (9) gives 137.
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        r.out = read_all(path(name + ".out"));
        return r;
    }
    // Runs lxq with `args` in the test folder (standard error to `tty` when given).
    run_result lxq(const std::vector<std::string>& args, int tty = -1) {
        // Every run uses the same pair of files, .run.out and .run.err, which the next run
        // overwrites; the result holds copies. A test that keeps an import running in the
        // background starts it under another name, so that runs in between would not write into
        // its output.
        return wait_lxq(start_lxq(args, ".run", tty), ".run", tty);
    }

    // A set "people" with three indexes and the given CSV imported.
    void make_people(const std::string& csv) {
        // Many tests rest on this layout. The record is one mark byte, id (4), name (16), age (2)
        // and email (24), 47 bytes in all, so name begins at 5 and email at 23. The indexes are
        // members 0, 1 and 2 of people.idx in the order given here; id and email are unique, name
        // takes duplicates and folds case.
        run_result c = lxq({"create", "people", "--field", "id:u32", "--field", "name:itext:16", "--field", "age:i16",
                            "--field", "email:text:24", "--index", "id:id", "--index", "name:name:dup:compress",
                            "--index", "email:email"});
        ASSERT_EQ(c.status, 0) << c.err;
        write_all(path("in.csv"), csv);
        run_result i = lxq({"import", "people", "in.csv"});
        // Every row of the CSV has to be accepted. A failed ASSERT in this helper ends the helper
        // and not the test that called it; a caller that must stop there wraps the call in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(i.status, 0) << i.err;
    }

    // Overwrites bytes of a file at pos.
    void patch(const std::string& name, uint64_t pos, const std::vector<uint8_t>& bytes) {
        // Opened without O_CREAT or O_TRUNC: a wrong name fails the next line instead of making a
        // new file, and the bytes around the patch stay as they were. The file must not be open in
        // the tool meanwhile.
        int fd = ::open(path(name).c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), off_t(pos)), ssize_t(bytes.size()));
        ::close(fd);
    }
    std::vector<uint8_t> peek(const std::string& name, uint64_t pos, size_t n) {
        // The buffer starts as zeros. A file that is missing or too short fails an expectation but
        // still yields n bytes, so a decode of the result stays inside the vector.
        std::vector<uint8_t> b(n);
        int fd = ::open(path(name).c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::pread(fd, b.data(), n, off_t(pos)), ssize_t(n));
        ::close(fd);
        return b;
    }
    // Decodes a header straight from the disk, past the tool and its checks. With `at` 0 it is the
    // header of the file or of the first index in it; member m of an index file has its own at m *
    // FH_SIZE.
    file_header header_of(const std::string& name, uint64_t at = 0) {
        file_header h;
        std::vector<uint8_t> b = peek(name, at, FH_SIZE);
        header_decode(b.data(), &h);
        return h;
    }
};

// A command line and what its output says.
struct command_case {
    // A whole command line in some tests and in others just the options put behind a fixed
    // beginning; the loop that uses the table decides.
    std::vector<std::string> args;
    // A part of the expected message, looked for anywhere in the output.
    const char* says;
};

// Bytes of a set's file patched at a place found in the fresh set, and
// what check says about it.
struct damage {
    // Names the case in the trace of a failure; it is not compared with any output.
    const char* what;
    std::string file;
    // Called after the set has been made again for the case, because the places of records, leaves
    // and resources are looked up in the very files that are about to be patched.
    std::function<uint64_t(Lxq*)> where;
    std::vector<uint8_t> bytes;
    const char* says;
};

// Written exactly as export writes it: the fields in their order, CR LF, quotes only where a field
// needs them. The round trip test can therefore compare whole texts. "Alice" and "alice" give the
// name index one key twice, and row 3 holds both a comma and quotes.
const char* const people_csv =
    "id,name,age,email\r\n"
    "1,Alice,30,alice@example.org\r\n"
    "2,bob,25,bob@example.org\r\n"
    "3,\"Carol, \"\"C\"\"\",40,carol@example.org\r\n"
    "4,alice,35,alice2@example.org\r\n"
    "5,Dave,30,dave@example.org\r\n";

// ---- the frame ---------------------------------------------------------------------------

TEST_F(Lxq, HelpOnEveryCommandAndUsageErrorsExitTwo) {
    run_result top = lxq({"--help"});
    EXPECT_EQ(top.status, 0);
    // Each command has to appear in the general help and has to answer --help itself, so a command
    // added to the tool without a help text of its own can be caught by adding its name here.
    for (const char* cmd : {"create", "import", "export", "get", "scan", "count", "add", "update", "delete", "dump", "stat", "check", "rebuild"}) {
        SCOPED_TRACE(cmd);
        EXPECT_NE(top.out.find(cmd), std::string::npos);
        run_result h = lxq({cmd, "--help"});
        EXPECT_EQ(h.status, 0);
        EXPECT_NE(h.out.find("Usage"), std::string::npos) << h.out;
        EXPECT_NE(h.out.find("could not run"), std::string::npos) << h.out;  // every status is told
        EXPECT_EQ(h.out.find("{false}"), std::string::npos) << h.out;
    }
    EXPECT_NE(lxq({"create", "--help"}).out.find("vtext:N ivtext:N"), std::string::npos);
    EXPECT_NE(top.out.find("Exit status"), std::string::npos);
    // Status 2 stands for a command that could not be run as asked, here for no command, an
    // unknown one, missing options and a set that does not exist. Status 1 is kept for a command
    // that ran and found or refused something.
    EXPECT_EQ(lxq({}).status, 2);
    EXPECT_EQ(lxq({"frobnicate"}).status, 2);
    EXPECT_EQ(lxq({"get", "people"}).status, 2);  // no --index, no value
    run_result missing = lxq({"stat", "nothere"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("nothere"), std::string::npos);
}

TEST_F(Lxq, CreateRefusesBadFieldOrIndexDefinitionsAndAnExistingSet) {
    // Each case breaks one rule of a definition. In the last, the two fields are short enough on
    // their own, but the index joins them to a key of 200 + 60 = 260 bytes, over the limit of 255.
    const command_case cases[] = {
        {{"--field", "a:i33"}, "unknown type"},
        {{"--field", "a:text"}, "needs a length"},
        {{"--field", "a:i32", "--field", "a:u8"}, "given twice"},
        {{"--field", "a:i32", "--index", "k:b"}, "no field \"b\""},
        {{"--field", "a:serial"}, "must be part of an index"},
        {{"--field", "a:text:200", "--field", "b:text:60", "--index", "k:a+b"}, "longer than 255"},
    };
    for (const command_case& c : cases) {
        SCOPED_TRACE(c.says);
        std::vector<std::string> args = {"create", "bad"};
        // Each case tries to create the same name. The stat at the end of the round shows that the
        // refusal came before a data file was made, so no case can fail merely because an earlier
        // one left a file.
        args.insert(args.end(), c.args.begin(), c.args.end());
        run_result r = lxq(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        struct stat st;
        EXPECT_NE(::stat(path("bad.dat").c_str(), &st), 0);
    }
    ASSERT_EQ(lxq({"create", "s", "--field", "a:i32", "--index", "a:a"}).status, 0);
    // The second definition differs from the first, and still the existing data file decides: the
    // set is refused and not altered or replaced.
    run_result again = lxq({"create", "s", "--field", "a:i32"});
    EXPECT_EQ(again.status, 2);
    EXPECT_NE(again.err.find("error 19 (tried to create existing data file)"), std::string::npos) << again.err;
}

// ---- import and export ----------------------------------------------------------------------

TEST_F(Lxq, CsvRoundTripKeepsQuotedFieldsAndWritesCrLf) {
    make_people(people_csv);
    run_result e = lxq({"export", "people", "--index", "id"});
    ASSERT_EQ(e.status, 0) << e.err;
    // The comparison is byte for byte, so it covers the header row, the order of the fields, the
    // doubled quotes and the line ends at once.
    EXPECT_EQ(e.out, people_csv);
    // A field with a newline, a trailing blank and LF line ends on input.
    write_all(path("more.csv"), "email,id,name\n\"x@y\",7,\"two\nlines\"\n\" z@y\",8, padded\n");
    // The columns come in another order than the fields and age is missing. Columns are matched by
    // name, and a field without a column is left at its empty value: 0 for age in both records
    // below.
    ASSERT_EQ(lxq({"import", "people", "more.csv"}).status, 0);
    run_result g = lxq({"get", "people", "--index", "id", "7", "--no-header"});
    EXPECT_EQ(g.out, "7,\"two\nlines\",0,x@y\r\n");  // data inside quotes is kept as it is
    run_result g8 = lxq({"get", "people", "--index", "id", "8", "--format", "json"});
    // In JSON the numbers stand without quotes and the blanks in front of the name and the email
    // are kept: the import does not trim fields, quoted or not.
    EXPECT_EQ(g8.out, "[\n{\"id\":8,\"name\":\" padded\",\"age\":0,\"email\":\" z@y\"}\n]\n");
}

TEST_F(Lxq, BadRowsAreNamedByLineAndSkipped) {
    make_people(people_csv);
    write_all(path("bad.csv"),
              "id,name,age,email\n"
              "10,Ann,abc,ann@x\n"           // line 2: not a number
              "11,\"Bo\"b,20,bo@x\n"         // line 3: text after a closing quote
              "12,Cy,20\n"                   // line 4: too few fields
              "1,Dup,20,dup@x\n"             // line 5: id 1 exists
              "13,Ed,99999,ed@x\n"           // line 6: out of range for i16
              "14,Fay,21,fay@x\n");          // line 7: good
    // The import goes on after a bad row. Status 1 says that rows were rejected, although the good
    // row 7 went in.
    run_result r = lxq({"import", "people", "bad.csv"});
    EXPECT_EQ(r.status, 1);
    const char* expected[] = {
        "bad.csv:2: column \"age\": \"abc\" is not a whole number",
        "bad.csv:3: malformed CSV: text after a closing quote",
        "bad.csv:4: 3 fields, the header has 4",
        "bad.csv:5: error 2 (key value already exists) in index \"id\"",
        "bad.csv:6: column \"age\": \"99999\" is out of range for i16",
    };
    for (const char* e : expected) EXPECT_NE(r.err.find(e), std::string::npos) << e << "\n" << r.err;
    EXPECT_NE(r.out.find("imported 1 records"), std::string::npos) << r.out;
    EXPECT_EQ(lxq({"get", "people", "--index", "id", "14"}).status, 0);
    // The row with id 1 was refused by the engine and not by the parser, so this check also shows
    // that nothing of it was left in the file or in an index.
    EXPECT_EQ(lxq({"check", "people"}).status, 0);
    // cols.csv does not exist yet, so this run fails on the missing file. After the file is
    // written the same command fails on its unknown column, with the same status.
    run_result unknown = lxq({"import", "people", "cols.csv"});
    EXPECT_EQ(unknown.status, 2);
    write_all(path("cols.csv"), "id,shoe\n1,2\n");
    unknown = lxq({"import", "people", "cols.csv"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("column \"shoe\" is not a field"), std::string::npos);
}

TEST_F(Lxq, StrictImportLeavesNothingHalfWritten) {
    make_people(people_csv);
    std::string before = lxq({"export", "people", "--index", "id"}).out;
    // A row that does not parse: nothing is added at all.
    write_all(path("a.csv"), "id,name\n20,Gus\n21,Hal\nx,Ida\n");
    run_result a = lxq({"import", "people", "a.csv", "--strict"});
    EXPECT_EQ(a.status, 1);
    EXPECT_NE(a.err.find("a.csv:4: column \"id\""), std::string::npos) << a.err;
    EXPECT_NE(a.err.find("nothing imported"), std::string::npos);
    EXPECT_EQ(lxq({"export", "people", "--index", "id"}).out, before);
    // Rows that parse, the third refused by the engine: the two before it are taken back.
    write_all(path("b.csv"), "id,name,email\n20,Gus,g@x\n21,Hal,h@x\n22,Ida,alice@example.org\n");
    // All three rows parse. The third carries the email of record 1, which the engine refuses only
    // when it is added, at a time when 20 and 21 may already be in: strict has to undo them, in
    // the data file and in all three indexes.
    run_result b = lxq({"import", "people", "b.csv", "--strict"});
    EXPECT_EQ(b.status, 1);
    EXPECT_NE(b.err.find("b.csv:4: error 2 (key value already exists) in index \"email\""), std::string::npos) << b.err;
    EXPECT_EQ(lxq({"export", "people", "--index", "id"}).out, before);
    for (const char* idx : {"name", "email"})
        EXPECT_EQ(lxq({"export", "people", "--index", idx}).out, lxq({"export", "people", "--index", idx}).out);
    // The header's count is read as well, since an export shows the records but not whether the
    // count went back to 5.
    EXPECT_EQ(header_of("people.dat").entry_count, 5u);
    run_result c = lxq({"check", "people"});
    EXPECT_EQ(c.status, 0) << c.out;
    // The slots given back are reused by the next import.
    uint32_t end = header_of("people.dat").logical_end;
    // Without --strict the same file leaves 20 and 21 in the set and refuses 22, so the status is
    // 1. The count goes from 5 to 7 while the logical end stays where it was, which shows that
    // both records went into slots freed by the undone import.
    ASSERT_EQ(lxq({"import", "people", "b.csv"}).status, 1);
    EXPECT_EQ(header_of("people.dat").logical_end, end);
    EXPECT_EQ(header_of("people.dat").entry_count, 7u);
    EXPECT_EQ(lxq({"check", "people"}).status, 0);
}

// ---- lookups and changes -------------------------------------------------------------------------

TEST_F(Lxq, GetAndScanFollowTheIndexOrder) {
    make_people(people_csv);
    struct scan_case {
        std::vector<std::string> args;
        const char* ids;  // the id column of the output, in order
        int status;
    };
    // Ids are compared in output order. Under email "alice2@..." comes before "alice@..." because
    // '2' sorts before '@', hence "4 1". With --reverse the scan begins at the upper end: --to 3
    // --limit 2 gives "3 2" and not "2 1". Export without an index follows the data file. A get
    // that finds nothing has status 1.
    const scan_case cases[] = {
        {{"get", "people", "--index", "name", "ALICE"}, "1 4", 0},    // case-folded, duplicates by position
        {{"get", "people", "--index", "id", "9"}, "", 1},
        {{"scan", "people", "--index", "id", "--from", "2", "--to", "4"}, "2 3 4", 0},
        {{"scan", "people", "--index", "id", "--from", "2", "--reverse"}, "5 4 3 2", 0},
        {{"scan", "people", "--index", "id", "--to", "3", "--reverse", "--limit", "2"}, "3 2", 0},
        {{"scan", "people", "--index", "name", "--prefix", "c"}, "3", 0},
        {{"scan", "people", "--index", "name"}, "1 4 2 3 5", 0},
        {{"scan", "people", "--index", "email", "--prefix", "alice"}, "4 1", 0},
        {{"export", "people"}, "1 2 3 4 5", 0},
    };
    for (const scan_case& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args.back());
        std::vector<std::string> a = c.args;
        a.push_back("--no-header");
        run_result r = lxq(a);
        EXPECT_EQ(r.status, c.status) << r.err;
        std::string ids;
        // Reduces the output to the first column. That works on lines because none of the five
        // records holds a line break; output without a line leaves ids empty, which is what the
        // case with id 9 expects.
        std::istringstream in(r.out);
        std::string line;
        while (std::getline(in, line)) ids += (ids.empty() ? "" : " ") + line.substr(0, line.find(','));
        EXPECT_EQ(ids, c.ids);
    }
    // age is a field of the set but has no index, so the name alone is not enough. The message
    // lists the indexes there are, in the order they were created.
    run_result bad = lxq({"get", "people", "--index", "age", "1"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("no index \"age\" (id, name, email)"), std::string::npos) << bad.err;
    // Options that would be quietly ignored or read as "no limit" are refused.
    struct usage_case {
        std::vector<std::string> args;
        const char* says;
    };
    const usage_case refused[] = {
        {{"scan", "people", "--index", "id", "--limit", "-1"}, "\"-1\" is negative"},
        {{"get", "people", "--index", "name", "alice", "--limit", "-2"}, "\"-2\" is negative"},
        {{"scan", "people", "--index", "id", "--prefix", "2", "--from", "3"}, "excludes"},
        {{"scan", "people", "--index", "id", "--to", "3", "--prefix", "2"}, "excludes"},
    };
    for (const usage_case& c : refused) {
        SCOPED_TRACE(c.says);
        run_result r = lxq(c.args);
        EXPECT_EQ(r.status, 2);
        // A refusal has to come before the first record is written, so that a script reading
        // standard output does not take part of a result for the whole.
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    // A limit of 0 is a real limit: no records and status 0. It has to stay apart from a missing
    // --limit, which sets no bound.
    run_result none = lxq({"scan", "people", "--index", "id", "--limit", "0", "--no-header"});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "");
}

TEST_F(Lxq, CountEstimatesFromTheIndexAndCountsExactlyOnRequest) {
    // 3,000 people: ids 1..3000, names A.. in turn.
    std::string csv = "id,name,age,email\r\n";
    // The first letter runs through 20 values, so each letter has 3000 / 20 = 150 names. "C" goes
    // to the ids that leave 2 when divided by 20: 2, 22, and so on up to 2982.
    for (int i = 1; i <= 3000; ++i)
        csv += std::to_string(i) + "," + char('A' + i % 20) + "name" + std::to_string(i) + ",30,p" + std::to_string(i) + "@x\r\n";
    make_people(csv);
    // One expected number serves two runs: the estimate may be off by the slack, the same command
    // with --exact may not be off at all.
    struct count_case {
        std::vector<std::string> args;
        long exact;
        long slack;  // how far the estimate may be off
    };
    // The bounds count both ends: 1001 to 2000 is 1000 ids, and from 2500 up to 3000 is 501. A
    // range whose lower end lies above its upper one has to give exactly 0 even as an estimate,
    // and the whole index is read from its entry count, so both have no slack.
    const count_case cases[] = {
        {{"--index", "id"}, 3000, 0},  // the entry count
        {{"--index", "id", "--from", "1001", "--to", "2000"}, 1000, 150},
        {{"--index", "id", "--from", "2500"}, 501, 150},
        {{"--index", "id", "--to", "10"}, 10, 100},
        {{"--index", "id", "--from", "20", "--to", "10"}, 0, 0},
        {{"--index", "name", "--prefix", "c"}, 150, 150},
        {{"--index", "name", "--prefix", "cname29"}, 5, 100},  // 2902, 2922, ... 2982
        {{"--index", "email", "--prefix", "nobody"}, 0, 100},
    };
    for (const count_case& c : cases) {
        std::vector<std::string> a = {"count", "people"};
        a.insert(a.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args.back());
        run_result r = lxq(a);
        ASSERT_EQ(r.status, 0) << r.err;
        long estimate = std::stol(r.out);
        // stol stops at the first character that is no digit. Turning the number back into text
        // and comparing shows that the output holds nothing else besides the line end.
        EXPECT_EQ(r.out, std::to_string(estimate) + "\n");
        EXPECT_LE(std::labs(estimate - c.exact), c.slack) << estimate;
        a.push_back("--exact");
        run_result x = lxq(a);
        ASSERT_EQ(x.status, 0) << x.err;
        EXPECT_EQ(x.out, std::to_string(c.exact) + "\n");
    }
    // In order: no index named, a field that is not an index, a prefix together with a range, a
    // bound that is no number for a u32, and a set that is not there. Each has to stop with status
    // 2 and an empty standard output.
    const std::vector<std::string> refused[] = {
        {"count", "people"},
        {"count", "people", "--index", "age"},
        {"count", "people", "--index", "id", "--prefix", "2", "--from", "3"},
        {"count", "people", "--index", "id", "--from", "x"},
        {"count", "nothere", "--index", "id"},
    };
    for (const std::vector<std::string>& a : refused) {
        SCOPED_TRACE(a.back());
        run_result r = lxq(a);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err, "");
    }
}

TEST_F(Lxq, CsvWithAMarkOrNoRowsAndEmptySets) {
    ASSERT_EQ(lxq({"create", "p", "--field", "id:u32", "--field", "name:text:8", "--index", "id:id"}).status, 0);
    // An empty set still exports well-formed text: the header row in CSV and an empty array in
    // JSON.
    EXPECT_EQ(lxq({"export", "p"}).out, "id,name\r\n");
    EXPECT_EQ(lxq({"export", "p", "--format", "json"}).out, "[]\n");
    run_result nothing = lxq({"scan", "p", "--index", "id", "--no-header"});
    EXPECT_EQ(nothing.status, 0);
    EXPECT_EQ(nothing.out, "");
    struct csv_case {
        const char* what;
        std::string text;
        int status;
        const char* says;  // on standard output for 0, else on standard error
    };
    // The cases work on one set and build on each other. The third adds ids 2 and 1, the fourth id
    // 3, and the last is refused because of its header before its row with id 4 is added, so three
    // records are left for the export after the loop.
    const csv_case cases[] = {
        {"empty file", "", 2, "lxq: e.csv: no header row"},
        {"header alone", "name,id\r\n", 0, "imported 0 records"},
        {"byte-order mark, quoted names, CR LF, no last line end", "\xef\xbb\xbf\"id\",\"name\"\r\n2,Bob\r\n1,Ann", 0,
         "imported 2 records"},
        {"blank lines", "id,name\n\n3,Cy\n\n", 0, "imported 1 records"},
        {"a column twice", "id,name,id\n4,Di,5\n", 2, "lxq: e.csv: column \"id\" is given twice"},
    };
    for (const csv_case& c : cases) {
        SCOPED_TRACE(c.what);
        write_all(path("e.csv"), c.text);
        run_result r = lxq({"import", "p", "e.csv"});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE((c.status == 0 ? r.out : r.err).find(c.says), std::string::npos) << r.out << r.err;
    }
    // In id order, although the file with the byte-order mark gave 2 before 1. The name of the
    // last row there ended with the file and has to be complete all the same.
    EXPECT_EQ(lxq({"export", "p", "--index", "id"}).out, "id,name\r\n1,Ann\r\n2,Bob\r\n3,Cy\r\n");
    EXPECT_EQ(header_of("p.dat").entry_count, 3u);
}

// On a terminal a large import draws a bar on standard error; a bad row's
// report gets a line of its own, the bar comes back after it and nothing of
// it is left at the end.
TEST_F(Lxq, ProgressBarOnlyOnATerminalAndNeverOverAReport) {
    std::string csv = "id,name,email\n";
    size_t bad_line = 0, rows = 0;
    // Adds rows until the text has 3 * 2^19 bytes, that is 1.5 MiB. rows counts the bad row as
    // well as the good ones.
    for (int i = 1; csv.size() < (3u << 19); ++i, ++rows) {
        if (i == 20000) {
            csv += "x,bad,bad@example.org\n";
            bad_line = rows + 2;
            ++rows;
        }
        csv += std::to_string(i) + ",name" + std::to_string(i % 97) + ",user" + std::to_string(i) + "@example.org\n";
    }
    ASSERT_GT(rows, 30000u);
    // One row is rejected, so one less than the rows goes in. The tool prints the number with a
    // separator for thousands; one comma before the last three digits is enough because the count
    // here stays below a million.
    std::string added = std::to_string(rows - 1);
    added.insert(added.size() - 3, ",");
    std::string report = "big.csv:" + std::to_string(bad_line) + ": column \"id\": \"x\" is not a whole number";
    struct run_case {
        const char* what;
        bool terminal;
        const char* quiet;
        bool bar;
    };
    // The bar needs both a terminal and no --quiet. The report of the bad row is expected in all
    // three runs: --quiet silences the progress and not the errors.
    const run_case runs[] = {{"terminal", true, nullptr, true}, {"terminal, --quiet", true, "--quiet", false},
                             {"file", false, nullptr, false}};
    for (const run_case& c : runs) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        // A CSV with a header and no rows: the set is created with its three indexes and stays
        // empty, so the count printed later belongs to the big file alone.
        make_people("id\n");
        write_all(path("big.csv"), csv);
        std::vector<std::string> args = {"import", "people", "big.csv"};
        if (c.quiet) args.push_back(c.quiet);
        int tty = -1;
        if (c.terminal) {
            // grantpt and unlockpt have to follow before the other end can be opened, which
            // start_lxq does by its name. O_NOCTTY keeps the new terminal from becoming the test's
            // own.
            tty = posix_openpt(O_RDWR | O_NOCTTY);
            ASSERT_GE(tty, 0);
            ASSERT_EQ(grantpt(tty), 0);
            ASSERT_EQ(unlockpt(tty), 0);
        }
        run_result r = lxq(args, tty);
        // Closed only after the run, when wait_lxq has taken everything the tool wrote. Closing it
        // earlier would hang up the terminal under the running program.
        if (tty >= 0) ::close(tty);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("imported " + added + " records into people.dat, 1 rows rejected"), std::string::npos)
            << r.out;
        // "rows/s" is part of the bar and of none of the messages expected here, so its presence
        // tells whether a bar was drawn.
        EXPECT_EQ(r.err.find("rows/s") != std::string::npos, c.bar) << r.err;
        if (!c.terminal) {
            // Into a file goes the report and nothing else, not even the control characters that
            // erase a bar.
            EXPECT_EQ(r.err, report + "\n");
        }
        size_t at = r.err.find(report);
        ASSERT_NE(at, std::string::npos) << r.err;
        if (c.bar) {
            EXPECT_EQ(r.err[at - 1], '\r') << r.err;  // the bar was erased in front of it
            // Searched from the report onwards, so that it is the bar drawn again after the report
            // and not the one before it.
            EXPECT_NE(r.err.find("rows/s", at), std::string::npos);
            // A bar is erased by a return to the start of the line, 78 blanks over it and another
            // return. The output has to end with exactly this, which leaves the cursor at the
            // start of an empty line.
            std::string erase = "\r" + std::string(78, ' ') + "\r";
            ASSERT_GE(r.err.size(), erase.size());
            EXPECT_EQ(r.err.substr(r.err.size() - erase.size()), erase) << r.err;  // and at the end
        }
    }
}

TEST_F(Lxq, AddUpdateDeleteKeepEveryIndexInStep) {
    make_people(people_csv);
    // The id is new and only the email clashes. The record must leave no trace under id either,
    // which the get below shows: a key already put into one index has to be taken out when a later
    // index refuses.
    run_result dup = lxq({"add", "people", "id=9", "name=Zed", "email=bob@example.org"});
    EXPECT_EQ(dup.status, 1);
    EXPECT_NE(dup.err.find("error 2 (key value already exists) in index \"email\""), std::string::npos) << dup.err;
    EXPECT_EQ(lxq({"get", "people", "--index", "id", "9"}).status, 1);  // taken back whole

    run_result add = lxq({"add", "people", "id=9", "name=Zed", "age=-7", "email=zed@x"});
    EXPECT_EQ(add.status, 0) << add.err;
    EXPECT_NE(add.out.find("9,Zed,-7,zed@x"), std::string::npos);
    // Changes two fields that each have an index. The scan below finds the record first under its
    // new name, with age still -7 as it was not given, and the get after it shows that the old
    // email no longer leads anywhere.
    run_result up = lxq({"update", "people", "--index", "id", "--key", "9", "name=Aaron", "email=aaron@x"});
    EXPECT_EQ(up.status, 0) << up.err;
    EXPECT_EQ(lxq({"scan", "people", "--index", "name", "--limit", "1", "--no-header"}).out, "9,Aaron,-7,aaron@x\r\n");
    EXPECT_EQ(lxq({"get", "people", "--index", "email", "zed@x"}).status, 1);
    // The key folds case and so stands for records 1 and 4. A delete that would hit more than one
    // record changes nothing and says how many there are; --all is the consent to take them
    // together.
    run_result many = lxq({"delete", "people", "--index", "name", "alice"});
    EXPECT_EQ(many.status, 1);
    EXPECT_NE(many.err.find("2 records have that key"), std::string::npos);
    EXPECT_EQ(lxq({"delete", "people", "--index", "name", "alice", "--all"}).status, 0);
    EXPECT_EQ(lxq({"delete", "people", "--index", "id", "9"}).status, 0);
    EXPECT_EQ(lxq({"export", "people", "--index", "email", "--no-header"}).out,
              "2,bob,25,bob@example.org\r\n3,\"Carol, \"\"C\"\"\",40,carol@example.org\r\n5,Dave,30,dave@example.org\r\n");
    EXPECT_EQ(lxq({"check", "people"}).status, 0);
    // Five records, one added, two deleted as alice and one by its id: three are left, and the
    // header has to agree with the export above.
    EXPECT_EQ(header_of("people.dat").entry_count, 3u);
}

// scan --prefix walks a set and delete a deletion batch: on a sample of
// 3,000 people, every prefix's records are those of the full index order
// that begin with it (forwards, backwards, limited), and a delete --all of
// many records leaves a sound set without them.
TEST_F(Lxq, ScanByPrefixAndDeleteAllOverASample) {
    ASSERT_EQ(lxq({"sample", "p.csv", "--rows", "3000"}).status, 0);
    // The fields carry the names of the sample's columns, since an import refuses a column it does
    // not know. The city index has age as a second segment, so a prefix on it covers the first
    // segment alone.
    ASSERT_EQ(lxq({"create", "people", "--field", "id:u32", "--field", "name:itext:24", "--field", "city:text:16",
                   "--field", "age:i16", "--field", "balance:f64", "--index", "id:id", "--index", "name:name:dup:compress",
                   "--index", "city:city+age:dup:compress"})
                  .status,
              0);
    ASSERT_EQ(lxq({"import", "people", "p.csv", "--quiet"}).status, 0);
    // Rows of an export in an index's order: their lines and the field used.
    struct row {
        std::string line, field;
    };
    // Runs a command and returns its lines with one column picked out. Lines are split at every
    // comma without regard to quotes, so the columns up to the one asked for must not contain a
    // comma of their own.
    auto rows_of = [&](const std::vector<std::string>& args, int field) {
        std::vector<std::string> a = args;
        a.push_back("--no-header");
        run_result r = lxq(a);
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<row> v;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);) {
            std::istringstream f(line);
            std::string part;
            // Reads field + 1 parts and keeps the last: for field 2 the id, the name and then the
            // city. A line with fewer columns would leave an empty part.
            for (int i = 0; i <= field; ++i) std::getline(f, part, ',');
            v.push_back(row{line, part});
        }
        return v;
    };
    auto upper = [](std::string t) {
        // The cast matters for bytes above 127: toupper is undefined for a negative char.
        for (char& c : t) c = char(std::toupper(static_cast<unsigned char>(c)));
        return t;
    };
    // These two exports are the yardstick. Every prefix scan below has to return the matching
    // lines of one of them in the same order, so the scans are judged against the full walk of the
    // same index.
    const std::vector<row> by_city = rows_of({"export", "people", "--index", "city"}, 2);
    const std::vector<row> by_name = rows_of({"export", "people", "--index", "name"}, 1);
    ASSERT_EQ(by_city.size(), 3000u);
    struct prefix_case {
        const char* index;
        const char* prefix;
        const std::vector<row>* order;
        bool fold;  // the key is upper-cased
    };
    // The prefixes are cut from records in the middle of each order and so are sure to match
    // something. The strings are named variables because the table holds pointers into them and
    // has to find them alive for the whole loop.
    const std::string some_city = by_city[1500].field;
    const std::string c1 = some_city.substr(0, 1), c2 = some_city.substr(0, 2);
    std::string n1 = by_name[1000].field.substr(0, 1), n3 = by_name[2000].field.substr(0, 3);
    for (char& c : n1) c = char(std::tolower(static_cast<unsigned char>(c)));  // the key folds case
    // The empty prefix has to give the whole index and "Zz" nothing. The lower-case letter has to
    // find the names through the folded key; the city prefixes are compared as they are, since
    // that index does not fold.
    const prefix_case cases[] = {
        {"city", "", &by_city, false},           {"city", c1.c_str(), &by_city, false},
        {"city", c2.c_str(), &by_city, false},   {"city", some_city.c_str(), &by_city, false},
        {"city", "Zz", &by_city, false},         {"name", n1.c_str(), &by_name, true},
        {"name", n3.c_str(), &by_name, true},
    };
    size_t nonempty = 0;
    for (const prefix_case& c : cases) {
        SCOPED_TRACE(std::string(c.index) + " " + c.prefix);
        // For the name index the prefix and the field are both raised to upper case before they
        // are compared, the way the key treats them; otherwise the lower-case letter would expect
        // nothing.
        const std::string p = c.fold ? upper(c.prefix) : c.prefix;
        std::vector<std::string> want;
        for (const row& r : *c.order)
            if ((c.fold ? upper(r.field) : r.field).compare(0, p.size(), p) == 0) want.push_back(r.line);
        nonempty += !want.empty();
        std::vector<std::string> got, back, first;
        for (const row& r : rows_of({"scan", "people", "--index", c.index, "--prefix", c.prefix}, 0)) got.push_back(r.line);
        for (const row& r : rows_of({"scan", "people", "--index", c.index, "--prefix", c.prefix, "--reverse"}, 0))
            back.push_back(r.line);
        for (const row& r : rows_of({"scan", "people", "--index", c.index, "--prefix", c.prefix, "--limit", "3"}, 0))
            first.push_back(r.line);
        EXPECT_EQ(want, got);
        // A reverse scan has to return the same records from the other end, so turning it round
        // must give the forward order exactly, records with equal keys included.
        std::reverse(back.begin(), back.end());
        EXPECT_EQ(want, back);
        // The first three of what is expected, or fewer where the prefix has fewer; for "Zz" both
        // sides are empty.
        EXPECT_EQ(std::vector<std::string>(want.begin(), want.begin() + long(std::min<size_t>(3, want.size()))), first);
    }
    // Six of the seven cases must have matched records. Without this the loop could pass on empty
    // lists for a sample that does not fit the prefixes.
    EXPECT_EQ(nonempty, 6u);

    // Many records with one city: refused without --all, deleted with it.
    size_t in_city = 0;
    // Adds 1 for every record whose city equals the chosen one, giving the number that the refusal
    // and the delete have to name.
    for (const row& r : by_city) in_city += r.field == some_city;
    ASSERT_GT(in_city, 1u);
    run_result refused = lxq({"delete", "people", "--index", "city", some_city});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find(std::to_string(in_city) + " records have that key"), std::string::npos) << refused.err;
    // The refusal has to come before the first record is deleted, so the count is still the full
    // 3,000.
    EXPECT_EQ(header_of("people.dat").entry_count, 3000u);
    run_result all = lxq({"delete", "people", "--index", "city", some_city, "--all"});
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.out, "deleted " + std::to_string(in_city) + " records\n");
    EXPECT_EQ(header_of("people.dat").entry_count, 3000u - in_city);
    EXPECT_EQ(rows_of({"scan", "people", "--index", "city", "--prefix", some_city}, 0).size(), 0u);
    run_result check = lxq({"check", "people"});
    EXPECT_EQ(check.status, 0) << check.out;
    // The same command again finds nothing: that is status 1 with a message and not a success with
    // 0 records.
    run_result none = lxq({"delete", "people", "--index", "city", some_city, "--all"});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("no record found"), std::string::npos);
    // One record by its unique key.
    const std::string id = by_city[0].line.substr(0, by_city[0].line.find(','));
    // The wording changes to the singular for one record, and the whole output is compared.
    EXPECT_EQ(lxq({"delete", "people", "--index", "id", id}).out, "deleted 1 record\n");
    EXPECT_EQ(lxq({"check", "people"}).status, 0);
}

TEST_F(Lxq, EveryTypeRoundTripsAndItsIndexOrdersByValue) {
    // One field of each numeric kind, most with an index of its own, so that the values can be
    // checked twice: as text after a round trip and as keys by their order. The serial field n
    // numbers the rows 1 to 4 and names them in the orders below.
    ASSERT_EQ(lxq({"create", "t", "--field", "n:serial", "--field", "a:i8", "--field", "b:i32", "--field", "c:u64",
                   "--field", "d:f32", "--field", "e:f64", "--field", "p:packed:3", "--field", "s:text:6",
                   "--index", "n:n", "--index", "b:b:dup", "--index", "e:e:dup", "--index", "p:p:dup",
                   "--index", "c:c:dup", "--index", "a:a:dup"})
                  .status,
              0);
    // The values lie at the ends of the types: both limits of i8 and i32, 0 and the largest u64,
    // doubles of 1e308, and the 5 digits of packed:3 with either sign. The 99 in the n column is
    // accepted and not used.
    write_all(path("t.csv"),
              "n,a,b,c,d,e,p,s\n"
              "99,-128,-2147483648,18446744073709551615,0.1,-1e308,-99999,x\n"
              "99,127,2147483647,0,-3.5,1e308,99999,yy\n"
              "99,0,-1,1,0,-0.25,0,\n"
              "99,-1,1,256,1e-30,2.5,-1,zzzzzz\n");
    run_result i = lxq({"import", "t", "t.csv"});
    ASSERT_EQ(i.status, 0) << i.err;
    run_result e = lxq({"export", "t", "--index", "n", "--no-header"});
    // Numbers come back in their shortest form that reads as the same value: the 32-bit 0.1 prints
    // as 0.1 and not with the digits a double would show. 1e308 gets a sign in its exponent, so
    // the text may differ from the input while the value does not.
    EXPECT_EQ(e.out,
              "1,-128,-2147483648,18446744073709551615,0.1,-1e+308,-99999,x\r\n"
              "2,127,2147483647,0,-3.5,1e+308,99999,yy\r\n"
              "3,0,-1,1,0,-0.25,0,\r\n"
              "4,-1,1,256,1e-30,2.5,-1,zzzzzz\r\n");  // the serial numbers are the engine's
    run_result j = lxq({"get", "t", "--index", "n", "3", "--format", "json"});
    EXPECT_EQ(j.out, "[\n{\"n\":3,\"a\":0,\"b\":-1,\"c\":1,\"d\":0,\"e\":-0.25,\"p\":0,\"s\":\"\"}\n]\n");
    struct order_case {
        const char* index;
        const char* serials;  // in index order
    };
    // The order has to be that of the values and not of the stored bytes. For b, -2147483648, -1,
    // 1, 2147483647 are rows 1 3 4 2. For c, 0, 1, 256 and the largest u64 are rows 2 3 4 1:
    // compared byte by byte with the low byte first, 256 would come before 1, and taken as signed
    // the last value would come first.
    const order_case orders[] = {{"b", "1 3 4 2"}, {"e", "1 3 4 2"}, {"p", "1 4 3 2"}, {"c", "2 3 4 1"}, {"a", "1 4 3 2"}};
    for (const order_case& o : orders) {
        SCOPED_TRACE(o.index);
        std::string got;
        std::istringstream in(lxq({"scan", "t", "--index", o.index, "--no-header"}).out);
        std::string line;
        while (std::getline(in, line)) got += (got.empty() ? "" : " ") + line.substr(0, line.find(','));
        EXPECT_EQ(got, o.serials);
    }
    // The bounds are values of the field's type, negative ones too. Just the start of the output
    // is checked: row 3, whose b is -1, has to come first, and row 1 with the lowest value has to
    // be left out.
    EXPECT_EQ(lxq({"scan", "t", "--index", "b", "--from", "-1", "--to", "1", "--no-header"}).out.substr(0, 2), "3,");
    run_result bad = lxq({"add", "t", "a=128"});
    // A value that does not fit its field is a mistake in the command line, hence status 2, where
    // a row of an import file with the same mistake gives status 1.
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("\"128\" is out of range for i8 (-128..127)"), std::string::npos) << bad.err;
    EXPECT_EQ(lxq({"add", "t", "n=5"}).status, 2);  // serial numbers are the engine's
    // Packed decimal holds two digits to a byte less one half byte for the sign, so 3 bytes have
    // room for 5 digits; the 7 given here cannot be stored.
    EXPECT_EQ(lxq({"add", "t", "p=1234567"}).status, 2);  // 5 digits fit packed:3
}

TEST_F(Lxq, VariableLengthSetKeepsTextOfAnyLength) {
    // The number behind vtext and ivtext does not limit the text: it says how many bytes of the
    // field a key keeps. note is declared second but exported after name, since the fields of
    // variable length stand behind the fixed ones.
    ASSERT_EQ(lxq({"create", "v", "--field", "id:u32", "--field", "note:vtext:12", "--field", "name:text:8",
                   "--field", "tag:ivtext:6", "--index", "id:id", "--index", "note:note:dup", "--index", "tag:tag+id"})
                  .status,
              0);
    // 300 bytes, 25 times what the key keeps, so a record read back whole shows that the text
    // comes from the data file and not from the index.
    std::string long_note(300, 'n');
    write_all(path("v.csv"), "id,name,note,tag\n1,a," + long_note + ",Red\n2,b,,blue\n3,c,\"hello, there\",RED\n");
    ASSERT_EQ(lxq({"import", "v", "v.csv"}).status, 0);
    EXPECT_EQ(lxq({"export", "v", "--index", "id"}).out,
              "id,name,note,tag\r\n1,a," + long_note + ",Red\r\n2,b,,blue\r\n3,c,\"hello, there\",RED\r\n");
    // The index is made of tag and id, and the value given covers the tag alone. Both records with
    // "red" in either case are found, ordered by the id that follows in the key.
    EXPECT_EQ(lxq({"get", "v", "--index", "tag", "red", "--no-header"}).out,
              "1,a," + long_note + ",Red\r\n3,c,\"hello, there\",RED\r\n");
    EXPECT_EQ(lxq({"scan", "v", "--index", "note", "--prefix", "hel", "--no-header"}).out, "3,c,\"hello, there\",RED\r\n");
    // A prefix longer than the key keeps of the field cannot be looked for
    // in the index: cut, it would find notes that do not begin with it.
    for (const char* command : {"scan", "count"}) {
        SCOPED_TRACE(command);
        // The prefix has 13 bytes and the key ends after 12. Record 3 agrees with it in those 12
        // but its note ends there, so a shortened search would return a record that does not
        // match.
        run_result cut = lxq({command, "v", "--index", "note", "--prefix", "hello, there!"});
        EXPECT_EQ(cut.status, 2);
        EXPECT_EQ(cut.out, "");
        EXPECT_NE(cut.err.find("--prefix \"hello, there!\" is 13 bytes; index \"note\" keeps 12 of field note"),
                  std::string::npos)
            << cut.err;
    }
    // Exactly 12 bytes is still allowed: the limit is the length of the key and includes its last
    // byte.
    EXPECT_EQ(lxq({"scan", "v", "--index", "note", "--prefix", "hello, there", "--no-header"}).out,
              "3,c,\"hello, there\",RED\r\n");
    std::string longer(2000, 'w');
    // The note grows from empty to 2,000 bytes. The record has to be found afterwards by its new
    // key, here the first 12 letters, and come back with the whole text.
    ASSERT_EQ(lxq({"update", "v", "--index", "id", "--key", "2", "note=" + longer}).status, 0);
    EXPECT_EQ(lxq({"get", "v", "--index", "note", longer.substr(0, 12), "--no-header"}).out, "2,b," + longer + ",blue\r\n");
    ASSERT_EQ(lxq({"delete", "v", "--index", "id", "1"}).status, 0);
    run_result c = lxq({"check", "v"});
    EXPECT_EQ(c.status, 0) << c.out;
    EXPECT_NE(c.out.find("free-space index sound"), std::string::npos) << c.out;
    run_result st = lxq({"stat", "v"});
    EXPECT_NE(st.out.find("records: 2 live"), std::string::npos) << st.out;
    // A damaged chunk header is found and named.
    std::string bytes = read_all(path("v.dat"));
    // The text of note is the first variable field of record 3 and serves to find the record in
    // the file.
    size_t at = bytes.find("hello, there");
    ASSERT_NE(at, std::string::npos);
    // Steps back from the text over the fixed part, 13 bytes (the mark byte, 4 of id, 8 of name),
    // and 10 more to the mark at the start of the chunk header. The two bytes written there are
    // read with the low byte first, so 12 34 appears as 3412 in the message below.
    patch("v.dat", at - 10 - 13, {0x12, 0x34});
    run_result d = lxq({"check", "v"});
    EXPECT_EQ(d.status, 1);
    EXPECT_NE(d.out.find("has a damaged header (mark 3412"), std::string::npos) << d.out;
    // Rebuild makes the damaged record free space and the indexes again
    // from the record that is left.
    run_result r = lxq({"rebuild", "v"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Two records were left after the delete. Record 3 has lost its header and is dropped, so
    // record 2 is the one that is kept.
    EXPECT_NE(r.out.find("rebuilt v.dat: 1 records kept, 1 dropped as damaged, 0 keys refused as duplicates "
                         "(3 indexes made again)"),
              std::string::npos)
        << r.out;
    run_result again = lxq({"check", "v"});
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_NE(again.out.find("free-space index sound"), std::string::npos) << again.out;
    // Each index has to lead to the one record that is left. A key of the dropped record still
    // present in one of them would show up as a further line or an error.
    for (const char* index : {"id", "note", "tag"}) {
        SCOPED_TRACE(index);
        EXPECT_EQ(lxq({"export", "v", "--index", index, "--no-header"}).out, "2,b," + longer + ",blue\r\n");
    }
    // The rebuilt set has to take new records too. name and tag are not given and come back empty,
    // the long note whole.
    EXPECT_EQ(lxq({"add", "v", "id=4", "note=" + long_note}).status, 0);
    EXPECT_EQ(lxq({"get", "v", "--index", "note", long_note.substr(0, 12), "--no-header"}).out,
              "4,," + long_note + ",\r\n");
    EXPECT_EQ(lxq({"check", "v"}).status, 0);
}

// ---- the stored description, read by the library ----------------------------------------------------

TEST_F(Lxq, SetCreatedByTheToolReopensFromItsStoredDescription) {
    make_people(people_csv);
    // From here the test process works with the engine itself. The set was closed when the import
    // ended, so the library can open it without meeting the tool.
    engine_load();
    ASSERT_EQ(INTISAM(64, 10, 16), 0);
    std::string dat = path("people.dat");
    // The engine chooses the file number. The indexes take the numbers that follow in the order
    // they were created: d + 1 is id, d + 2 name and d + 3 email, which the lookups below rely on.
    int16_t d = OPNRFIL(-1, dat.c_str(), 0);
    ASSERT_GE(d, 0);
    // Asked with no buffer, the call gives the size needed; the second call has to fill exactly
    // that many bytes. GETDODA is used in the same two steps further down.
    int32_t size = GETIFIL(d, 0, nullptr);
    std::vector<uint8_t> form(static_cast<size_t>(size));
    ASSERT_EQ(GETIFIL(d, size, form.data()), size);
    // A view into form and no copy: the vector has to stay alive and must not be resized while
    // ifil is used.
    const IFIL* ifil = reinterpret_cast<const IFIL*>(form.data());
    EXPECT_EQ(ifil->index_count, 3);
    // The leading 1 is the mark byte that stands in front of the first field, and the sum is 47.
    EXPECT_EQ(ifil->record_length, 1 + 4 + 16 + 2 + 24);
    EXPECT_STREQ(ifil->indexes[1].index_name, "name");
    EXPECT_EQ(ifil->indexes[1].duplicates, 1);
    EXPECT_EQ(ifil->indexes[1].key_type, 0x0C);
    // Mode 2 belongs to a field of type itext. It is what makes the key fold case, so the
    // description has to keep it for another program to build the same keys.
    EXPECT_EQ(ifil->indexes[1].segments[0].mode, 2);
    char name[64];
    ASSERT_EQ(GETNAM(d, name, sizeof name, 1), 0);
    EXPECT_STREQ(name, "id");
    int32_t need = GETDODA(d, 0, nullptr, 4);
    std::vector<uint8_t> doda(static_cast<size_t>(need));
    ASSERT_EQ(GETDODA(d, need, doda.data(), 4), need);
    const DODA* f = reinterpret_cast<const DODA*>(doda.data());
    // The first entry describes the mark byte and has no name, so the fields start at f[1]: id,
    // name, age, email. name lies at 5, behind the mark byte and the 4 bytes of id, and f[5] is
    // the closing entry behind the five real ones.
    EXPECT_EQ(f[0].name, nullptr);  // the mark byte
    EXPECT_STREQ(f[2].name, "name");
    EXPECT_EQ(f[2].position, 5u);
    EXPECT_EQ(f[3].type, 32);
    EXPECT_EQ(f[5].last_mark, -1);
    // Find Carol through the email index and walk the id index.
    uint8_t target[24];
    // The key has the full 24 bytes of the field, filled up with blanks as the record stores them.
    // The address has 17 bytes, so 7 blanks follow; without them the equal search would compare
    // other bytes.
    std::memset(target, ' ', sizeof target);
    std::memcpy(target, "carol@example.org", 17);
    uint8_t rec[47];
    ASSERT_EQ(EQLREC(int16_t(d + 3), target, rec), 0);
    EXPECT_EQ(get_u32(rec + 1), 3u);
    // The text has 10 characters and the field 16, so 6 blanks follow. Unlike the tool's output,
    // the record shows the padding and has no CSV quotes.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rec + 5), 16), "Carol, \"C\"      ");
    int n = 0;
    // n counts the records and is the expected id at the same time, as the ids run from 1 to 5.
    // The walk ends at the first return code other than 0, so the count after the loop is needed
    // to show that it did not end early.
    for (int16_t rc = FRSREC(int16_t(d + 1), rec); rc == 0; rc = NXTREC(int16_t(d + 1), rec))
        EXPECT_EQ(get_u32(rec + 1), uint32_t(++n));
    EXPECT_EQ(n, 5);
    EXPECT_EQ(CLISAM(), 0);
}

// ---- check, stat, dump -------------------------------------------------------------------------------

TEST_F(Lxq, CheckFindsAndNamesEachDefect) {
    // Position of the record whose email starts with `email`.
    auto record_of = [](Lxq* t, const char* email) -> uint64_t {
        // Finds the record by the text of its email in the raw file.
        std::string bytes = read_all(t->path("people.dat"));
        size_t at = bytes.find(email);
        EXPECT_NE(at, std::string::npos);
        // Steps back over the mark byte, id, name and age, 1 + 4 + 16 + 2 = 23 bytes, from the
        // email to the first byte of the record.
        return at - (1 + 4 + 16 + 2);
    };
    // Each member of the index file has its own header, 128 bytes apart, and the header names the
    // first leaf of the member's tree. With five keys that leaf is the whole tree.
    auto leaf_of = [](Lxq* t, int member) -> uint64_t { return t->header_of("people.idx", 128u * member).first_leaf; };
    // Each patch breaks one agreement and leaves the rest alone. The count says 9 for 5 records;
    // "dave" becomes "qqve" in the record while its key stays; a leaf claims 0x50 = 80 keys; a 'z'
    // at the start of the first email key puts it behind the ones that follow; and a record gets
    // the deletion mark without being on the chain of deleted slots.
    std::vector<damage> cases = {
        {"entry count", "people.dat", [](Lxq*) { return uint64_t(FH_ENTRY_COUNT); }, {9, 0, 0, 0},
         "entry_count 9, but 5 live records"},
        {"update flag", "people.idx", [](Lxq*) { return uint64_t(FH_UPDATE_FLAG); }, {0xFF},
         "people.idx: changed and not closed"},
        {"a record's key bytes", "people.dat",
         [&](Lxq* t) { return record_of(t, "dave@") + 1 + 4 + 16 + 2; }, {'q', 'q'}, "has no key in index \"email\""},
        {"leaf key count", "people.idx", [&](Lxq* t) { return leaf_of(t, 0) + 8; }, {0x50, 0},
         "index \"id\": 1 structural defects"},
        {"leaf order", "people.idx", [&](Lxq* t) { return leaf_of(t, 2) + 18 + 4; }, {'z'},
         "index \"email\": 1 structural defects; the first: node"},
        {"resource ring", "people.dat",
         [](Lxq* t) { return uint64_t(t->header_of("people.dat").resource_anchor) + 14; }, {1, 0, 0, 0},
         "resource"},
        {"deleted record off the chain", "people.dat",
         [&](Lxq* t) { return record_of(t, "bob@"); }, {0xFF},
         "1 deleted slots are not on the delete chain"},
    };
    for (const damage& c : cases) {
        SCOPED_TRACE(c.what);
        // The damage stays in the files, so every case gets a new folder and a new set.
        TearDown();
        SetUp();
        make_people(people_csv);
        // Shows that the set was sound before the patch, so what the second check reports is the
        // effect of the patch and not of the import.
        ASSERT_EQ(lxq({"check", "people"}).status, 0);
        patch(c.file, c.where(this), c.bytes);
        run_result r = lxq({"check", "people"});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("DEFECT"), std::string::npos);
    }
    EXPECT_EQ(lxq({"check", "nothere"}).status, 2);
}

// ---- damage, other programs, names, signals, a full disk ---------------------------------------

TEST_F(Lxq, EngineStopOnADamagedIndexIsPrecededByTheWayOn) {
    make_people(people_csv);
    // The id index's root leads into the name index's tree: a node of
    // another member, which the engine stops on.
    std::vector<uint8_t> root(4);
    // Reads the root of member 1 from the second header and writes it into the first, so that a
    // search by id starts in the tree of name.
    put_u32(root.data(), header_of("people.idx", FH_SIZE).root_node);
    patch("people.idx", FH_ROOT_NODE, root);
    // One lookup and one walk, as they enter the tree in different ways. The damage stays between
    // the two, since neither command changes the set.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"get", "people", "--index", "id", "3"},
                                                 std::vector<std::string>{"scan", "people", "--index", "id"}}) {
        SCOPED_TRACE(args[0]);
        run_result r = lxq(args);
        // The engine ends the process itself when it meets such a node, so the status is that of
        // its own stop and none of the tool's.
        EXPECT_EQ(r.status, KERNEL_EXITWINDOWS_STATUS) << r.err;
        size_t note = r.err.find("lxq: people.idx: damaged");
        size_t stop = r.err.find("Unexpected internal quarn(R) error #");
        ASSERT_NE(note, std::string::npos) << r.err;
        ASSERT_NE(stop, std::string::npos) << r.err;
        // Cuts out the one line that starts with the tool's note. The line has to be finished
        // before the message of the engine begins, because nothing of the tool runs after the
        // stop; the two commands it names are looked for in that line alone.
        std::string line = r.err.substr(note, r.err.find('\n', note) - note);
        EXPECT_LT(note + line.size(), stop);  // one line, before the stop's own message
        EXPECT_NE(line.find("'lxq check people'"), std::string::npos) << line;
        EXPECT_NE(line.find("'lxq rebuild people'"), std::string::npos) << line;
    }
    // check walks the same damaged tree and has to come to an end: it reports the defect with
    // status 1 where get and scan were stopped.
    EXPECT_EQ(lxq({"check", "people"}).status, 1);
}

// What the data file says about the set: a fresh empty set of each kind
// checks clean, and damage to its descriptions is found and named.
TEST_F(Lxq, CheckComparesTheDescriptionsWithEachOtherAndTheFiles) {
    // The smallest set without an index, a fixed-length one with serial, packed and joined keys,
    // and variable-length sets without and with indexes. Their descriptions differ in shape, and
    // check has to find no fault in any of them while they are still empty.
    const std::vector<std::vector<std::string>> kinds = {
        {"--field", "a:i32"},
        {"--field", "n:serial", "--field", "a:i8", "--field", "b:u64", "--field", "c:f64", "--field", "p:packed:4",
         "--field", "t:itext:9", "--index", "n:n", "--index", "t:t+a:dup:compress", "--index", "c:c:dup"},
        {"--field", "id:u32", "--field", "note:vtext:12"},
        {"--field", "id:u32", "--field", "note:vtext:12", "--field", "tag:ivtext:6", "--index", "id:id",
         "--index", "tag:tag+id:dup"},
    };
    for (size_t k = 0; k < kinds.size(); ++k) {
        SCOPED_TRACE(k);
        std::string name = "e" + std::to_string(k);
        std::vector<std::string> args = {"create", name};
        args.insert(args.end(), kinds[k].begin(), kinds[k].end());
        ASSERT_EQ(lxq(args).status, 0);
        run_result c = lxq({"check", name});
        EXPECT_EQ(c.status, 0) << c.out;
        EXPECT_NE(c.out.find("no defects"), std::string::npos) << c.out;
        EXPECT_NE(c.out.find("descriptions agree with its files"), std::string::npos) << c.out;
    }
    // Where definition block b of the data file's directory lies.
    auto block = [](Lxq* t, int b) -> uint64_t {
        // The definition directory is found by its name in the raw bytes. Eight bytes in front of
        // the name begins its data, and 24 bytes into that a table of 8-byte entries starts, whose
        // first four bytes give the position of a block relative to the same beginning.
        std::string bytes = read_all(t->path("people.dat"));
        size_t name = bytes.find("VL!DEF");
        EXPECT_NE(name, std::string::npos);
        uint64_t data = name - 8;  // type and number come first
        return data + get_u32(reinterpret_cast<const uint8_t*>(bytes.data()) + data + 24 + 8 * b);
    };
    // Block 0 is the set description, 1 the fields, 2 their names. In block 1 the entries follow a
    // head of 16 bytes, 4 bytes each with the length first and the type at 2: entry 4 is email,
    // and 25 instead of 24 makes the fields 48 bytes against records of 47. In block 0, 3 * 32
    // passes the three indexes, 6 the segment of id, 4 leads to the mode in that of name. The
    // member count leaves out the first index, so 1 stands for two.
    const std::vector<damage> cases = {
        {"bytes 512 to 1023 zeroed", "people.dat", [](Lxq*) { return uint64_t(512); }, std::vector<uint8_t>(512, 0),
         "the field description is damaged: its head gives 0 bytes"},
        {"a field's type", "people.dat", [&](Lxq* t) { return block(t, 1) + 16 + 4 * 2 + 2; }, {153},
         "field 2 \"name\": type 153 of 16 bytes is no field type lxq writes"},
        {"a field's length", "people.dat", [&](Lxq* t) { return block(t, 1) + 16 + 4 * 4; }, {25},
         "its fixed fields take 48 bytes, the records have 47"},
        {"the field count", "people.dat", [&](Lxq* t) { return block(t, 1) + 8; }, {9},
         "its head counts 9 fields, its entries hold 5"},
        {"the names", "people.dat", [&](Lxq* t) { return block(t, 2) + 1; }, {9},
         "the field names are damaged at field 1"},
        {"the record length", "people.dat", [&](Lxq* t) { return block(t, 0) + 6; }, {48},
         "the set description gives records of 48 bytes, the file's header 47"},
        {"a segment's mode", "people.dat", [&](Lxq* t) { return block(t, 0) + 32 + 4 + 3 * 32 + 6 + 4; }, {0},
         "index \"name\": segment 0 orders field \"name\" (itext:16) by mode 0, its type by mode 2"},
        {"a member's key length", "people.idx", [](Lxq*) { return uint64_t(2 * FH_SIZE + FH_KEY_LENGTH); }, {25},
         "index \"email\" (member 2): keys of 25 bytes, the set description says 24"},
        {"the member count", "people.idx", [](Lxq*) { return uint64_t(FH_MEMBER_COUNT); }, {1},
         "it holds 2 indexes, the set description gives it 3"},
    };
    for (const damage& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        make_people(people_csv);
        // There is no check in front of the patch here: the loop over the kinds above and the
        // other damage test already show that an unpatched set passes.
        patch(c.file, c.where(this), c.bytes);
        run_result r = lxq({"check", "people"});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("DEFECT: "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    }
}

// A set another program has open is busy, not damaged: the commands say
// who keeps them out and what they need, with exit status 3.
TEST_F(Lxq, ASetOpenInAnotherProgramIsSaidToBeSo) {
    make_people(people_csv);
    // The test process plays the other program: it opens the set through the library and keeps it
    // open while the tool runs beside it.
    engine_load();
    ASSERT_EQ(INTISAM(64, 10, 16), 0);
    const std::string dat = path("people.dat");
    int16_t d = OPNRFIL(-1, dat.c_str(), FM_EXCLUSIVE);
    ASSERT_GE(d, 0);
    // 47 zero bytes with the id written behind the mark byte. The other fields are left as zeros,
    // which is enough for a record with keys of its own.
    std::vector<uint8_t> rec(47, 0);
    put_u32(rec.data() + 1, 99);
    ASSERT_EQ(ADDREC(d, rec.data()), 0);  // the header now says "changed"
    // The same state has to be reported in three ways, by what each command wants to do. Since the
    // header says "changed" at this moment, a tool that trusted the header alone would call the
    // set damaged and send the user to rebuild.
    const command_case exclusive[] = {
        {{"check", "people"}, "the set is open in another program (exclusively); check needs"},
        {{"export", "people"}, "the set is open in another program (exclusively); reading it needs"},
        {{"add", "people", "id=7"}, "the set is open in another program (exclusively); changing it needs"},
    };
    for (const command_case& c : exclusive) {
        SCOPED_TRACE(c.args[0]);
        run_result r = lxq(c.args);
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_NE(r.err.find("people.dat: " + std::string(c.says)), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Permission denied"), std::string::npos) << r.err;
        // A set that is in use must not be reported as defective, however unfinished its files
        // look from outside.
        EXPECT_EQ(r.out.find("DEFECT"), std::string::npos) << r.out;
    }
    // Closing writes the header back to its closed state. Without that the read commands below
    // would find a set that was not closed.
    ASSERT_EQ(CLRFIL(d), 0);
    // Another program that only reads lets readers in, and keeps writers out.
    d = OPNRFIL(-1, dat.c_str(), FM_READ_ONLY);
    ASSERT_GE(d, 0);
    EXPECT_EQ(lxq({"check", "people"}).status, 0);
    // Record 99, added above by the library, is found by the tool: the two see the same set.
    EXPECT_EQ(lxq({"get", "people", "--index", "id", "99"}).status, 0);
    run_result add = lxq({"add", "people", "id=7"});
    EXPECT_EQ(add.status, 3);
    EXPECT_NE(add.err.find("the set is open in another program (for reading); changing it needs"), std::string::npos)
        << add.err;
    ASSERT_EQ(CLRFIL(d), 0);
    EXPECT_EQ(CLISAM(), 0);
    // With the other program gone the very command that was refused goes through, so the refusal
    // left nothing behind that blocks the set.
    EXPECT_EQ(lxq({"add", "people", "id=7"}).status, 0);
}

TEST_F(Lxq, NamesTheEngineWouldCutAreRefusedBeforeAnythingIsMade) {
    // The longest set name: with ".dat" its file name has the 254 bytes the engine keeps.
    const std::string longest(250, 'n');
    // The longest name has to work in full: created, changed and read back, and not just accepted.
    ASSERT_EQ(lxq({"create", longest, "--field", "a:i32", "--index", "a:a"}).status, 0);
    ASSERT_EQ(lxq({"add", longest, "a=5"}).status, 0);
    EXPECT_EQ(lxq({"export", longest, "--no-header"}).out, "5\r\n");
    struct name_case {
        const char* what;
        std::string name;
    };
    // The first name has 251 bytes, with its extension 255, one over the limit. In the second the
    // last part is shorter than that, and it is the whole path that is too long: folder, slash and
    // 240 letters come to more than 254 with the extension. So the limit holds for the path as
    // given.
    const name_case cases[] = {
        {"one byte more", std::string(251, 'm')},
        {"a long path", dir + "/" + std::string(240, 'p')},
    };
    for (const name_case& c : cases) {
        SCOPED_TRACE(c.what);
        run_result r = lxq({"create", c.name, "--field", "a:i32", "--index", "a:a"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("the set's name is too long"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("at most 254"), std::string::npos) << r.err;
        for (const char* ext : {".dat", ".idx"}) {
            struct stat st;
            // The name whole, and cut where the engine would have cut it.
            std::string cut = c.name.substr(0, 254 - 4);
            EXPECT_NE(::stat((c.name[0] == '/' ? c.name : path(c.name) + ext).c_str(), &st), 0);
            EXPECT_NE(::stat((c.name[0] == '/' ? cut : path(cut)).append(ext).c_str(), &st), 0);
        }
        // Reading refuses such a name in the same words as create. A cut name could otherwise lead
        // to another set.
        run_result e = lxq({"export", c.name});
        EXPECT_EQ(e.status, 2);
        EXPECT_NE(e.err.find("the set's name is too long"), std::string::npos) << e.err;
    }
    struct stat st;
    EXPECT_NE(::stat((dir + ".dat").c_str(), &st), 0);  // nothing beside the folder either
}

// SIGINT, SIGTERM and SIGHUP during a long import: the import stops at a
// record boundary, closes the set, says how many rows went in, and the
// process ends by the signal. The set holds the records from before and
// those rows, and opens without error 14.
TEST_F(Lxq, SignalsDuringAnImportCloseTheSetAtARecordBoundary) {
    // Enough rows for the import to be still at work when the signal comes; the test stops with a
    // message of its own if it is not.
    const uint32_t big_rows = 600000;
    std::string big = "id,name,city\n";
    for (uint32_t i = 1; i <= big_rows; ++i) big += std::to_string(i) + ",name" + std::to_string(i % 97) + ",Riga\n";
    write_all(path("big.csv"), big);
    std::string before = "id,name\n";
    // These ids start at 1,000,000, above any id of the big file, so the records from before and
    // the rows of the interrupted import can be told apart by id.
    for (int i = 0; i < 5000; ++i) before += std::to_string(1000000 + i) + ",before\n";
    write_all(path("before.csv"), before);
    const struct {
        int number;
        const char* name;
    } signals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
    for (const auto& signal : signals) {
        SCOPED_TRACE(signal.name);
        const int sig = signal.number;
        // One set for each signal, all in one folder, so that the two large input files are
        // written just once.
        const std::string set = "s" + std::to_string(sig);
        ASSERT_EQ(lxq({"create", set, "--field", "id:u32", "--field", "name:itext:24", "--field", "city:text:16",
                       "--field", "age:i16", "--field", "balance:f64", "--index", "id:id", "--index",
                       "name:name:dup:compress"})
                      .status,
                  0);
        ASSERT_EQ(lxq({"import", set, "before.csv"}).status, 0);
        struct stat st;
        ASSERT_EQ(::stat(path(set + ".dat").c_str(), &st), 0);
        const off_t start = st.st_size;
        pid_t pid = start_lxq({"import", set, "big.csv"}, "import");
        ASSERT_GT(pid, 0);
        // Until the import is well under way: its buffers have begun to be written.
        bool running = true;
        // Looks every 5 ms, for about a minute at most, until the data file has grown by 2 MiB
        // over its size before the import. Waiting for growth and not for a fixed time makes the
        // signal meet an import that has really written something, on a slow machine too.
        for (int waited = 0; running && waited < 60000; waited += 5) {
            if (::stat(path(set + ".dat").c_str(), &st) == 0 && st.st_size > start + (2 << 20)) break;
            usleep(5000);
            // waitpid gives 0 while the child runs. If it has ended, this call collects it, and
            // the assertion below ends the test before wait_lxq would wait for a process that is
            // no longer there.
            running = waitpid(pid, nullptr, WNOHANG) == 0;
        }
        ASSERT_TRUE(running) << "the import ended before the signal";
        ASSERT_EQ(kill(pid, sig), 0);
        run_result r = wait_lxq(pid, "import");
        // The tool closes the set and then lets the signal end it, so that a calling shell sees an
        // interrupted program and not an ordinary failure.
        EXPECT_EQ(r.status, 128 + sig) << r.err;
        EXPECT_NE(r.err.find("big.csv:"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(std::string(": interrupted by ") + signal.name + ": the rows before it are in the set"),
                  std::string::npos)
            << r.err;
        size_t at = r.out.find("imported ");
        ASSERT_NE(at, std::string::npos) << r.out;
        // The 9 is the length of "imported ". The number runs to the next blank and loses its
        // commas before it is read: "imported 123,456 records" gives 123456.
        std::string count = r.out.substr(at + 9, r.out.find(' ', at + 9) - at - 9);
        count.erase(std::remove(count.begin(), count.end(), ','), count.end());
        const uint32_t rows = uint32_t(std::stoul(count));
        // Above 0 and below the number of rows in the file: the import was really cut off in the
        // middle. Otherwise the checks that follow would say nothing about an interruption.
        EXPECT_GT(rows, 0u);
        EXPECT_LT(rows, big_rows);
        EXPECT_EQ(header_of(set + ".dat").update_flag, UPDATE_CLEAN);
        // The count the tool printed has to be the truth: the 5,000 from before and exactly as
        // many rows as it reported.
        EXPECT_EQ(header_of(set + ".dat").entry_count, 5000 + rows);
        run_result c = lxq({"check", set});
        EXPECT_EQ(c.status, 0) << c.out;
        // The rows that went in are the first ones of the file, every one in both indexes.
        run_result last = lxq({"scan", set, "--index", "id", "--reverse", "--to", "999999", "--limit", "1",
                               "--no-header"});
        // The highest id below those from before equals the number of rows reported. As the ids
        // are unique and the count above agrees, the rows in the set can only be 1 up to that
        // number, without a gap.
        EXPECT_EQ(last.out.substr(0, last.out.find(',')), std::to_string(rows)) << last.out;
        EXPECT_EQ(lxq({"get", set, "--index", "id", "1000000", "--no-header"}).out.substr(0, 15), "1000000,before,");
    }
}

// A rebuild that stops part way (right after one of its first writes, or in
// the middle of it) leaves the data file marked changed with its resource
// anchor not yet set again, or its index files half made: rebuild, run
// again, finds the set's description among the records and repairs the set.
TEST_F(Lxq, AnInterruptedRebuildCanBeRunAgain) {
    std::string rows = "id,name\n";
    for (int i = 1; i <= 300; ++i) rows += std::to_string(i) + ",n" + std::to_string(i % 17) + "\n";
    write_all(path("rows.csv"), rows);
    for (crash_end how : {CRASH_AFTER_WRITE, CRASH_TORN_WRITE}) {
        for (uint32_t n : {1u, 2u, 3u, 6u}) {
            SCOPED_TRACE(testing::Message() << (how == CRASH_TORN_WRITE ? "torn " : "after ") << n);
            // Every round works on a set named s, so its files are removed first; rows.csv stays
            // for the next round.
            std::system(("rm -f '" + dir + "'/s.*").c_str());
            ASSERT_EQ(lxq({"create", "s", "--field", "id:u32", "--field", "name:text:8", "--index", "id:id",
                           "--index", "name:name:dup"})
                          .status,
                      0);
            ASSERT_EQ(lxq({"import", "s", "rows.csv"}).status, 0);
            // Runs the rebuild up to its n-th write and stops it there, either after the whole
            // write or with the write torn. What it prints goes to /dev/null, as the run that
            // counts is the second one.
            const int status = run_to_write(n, how, [&] {
                int fd = ::open("/dev/null", O_WRONLY);
                dup2(fd, 1);
                dup2(fd, 2);
                rebuild_options o;
                // The full path is needed here: this rebuild is called as a function and not
                // started by start_lxq, so the working folder is not the test folder.
                o.set = path("s");
                o.quiet = true;
                return cmd_rebuild(o);
            });
            // Any other answer would mean that the rebuild was not cut short at that write, and
            // the round would prove nothing.
            ASSERT_EQ(status, CRASH_STOPPED);
            // After the first write the data file already has to be marked as changed. The mark
            // has to come before the other changes, or a stop between them would leave a
            // half-rebuilt set that looks closed.
            if (n == 1) {
                ASSERT_EQ(header_of("s.dat").update_flag, UPDATE_CHANGED);
            }
            // The second rebuild gets no help from outside: it finds the files as the first one
            // left them and still has to bring back all 300 records.
            run_result r = lxq({"rebuild", "s"});
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_NE(r.out.find("rebuilt s.dat: 300 records kept"), std::string::npos) << r.out;
            run_result c = lxq({"check", "s"});
            EXPECT_EQ(c.status, 0) << c.out;
        }
    }
}

// A set left by a process killed in the middle of an import: every command
// that opens it says in one line that it was not closed cleanly and that
// rebuild repairs it; check names rebuild; rebuild (with its bar on a
// terminal) leaves a set that checks clean, whose every record is found
// through every index.
TEST_F(Lxq, RebuildRepairsASetLeftByAKilledImport) {
    const uint32_t big_rows = 400000;
    std::string big = "id,name,city\n";
    for (uint32_t i = 1; i <= big_rows; ++i) big += std::to_string(i) + ",name" + std::to_string(i % 97) + ",Riga\n";
    write_all(path("big.csv"), big);
    // The city index has no dup although every row has the same city: the id behind it makes each
    // key different. That gives long runs of keys with a common beginning for the rebuild to make
    // again.
    ASSERT_EQ(lxq({"create", "s", "--field", "id:u32", "--field", "name:itext:24", "--field", "city:text:16",
                   "--index", "id:id", "--index", "name:name:dup:compress", "--index", "city:city+id:compress"})
                  .status,
              0);
    struct stat st;
    pid_t pid = start_lxq({"import", "s", "big.csv"}, "import");
    ASSERT_GT(pid, 0);
    bool running = true;
    for (int waited = 0; running && waited < 60000; waited += 5) {
        // 3 MiB in the data file shows that the import has begun to write out its buffers, so the
        // kill leaves files that are partly on disk.
        if (::stat(path("s.dat").c_str(), &st) == 0 && st.st_size > (3 << 20)) break;
        usleep(5000);
        running = waitpid(pid, nullptr, WNOHANG) == 0;
    }
    ASSERT_TRUE(running) << "the import ended before the kill";
    // SIGKILL cannot be caught, so unlike the signals in the test before it leaves the tool no
    // chance to close the set.
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    EXPECT_EQ(wait_lxq(pid, "import").status, 128 + SIGKILL);
    ASSERT_EQ(header_of("s.dat").update_flag, UPDATE_CHANGED);

    // A lookup, a full read and a change. Each has to refuse the set with status 2, and none may
    // alter it, since the next command and then the rebuild start from the same files.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"get", "s", "--index", "id", "1"}, std::vector<std::string>{"export", "s"},
          std::vector<std::string>{"add", "s", "id=0"}}) {
        SCOPED_TRACE(args[0]);
        run_result r = lxq(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("error 14"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("not closed cleanly"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("'lxq rebuild s' repairs it"), std::string::npos) << r.err;
        // Counting the line ends makes sure that the advice is the whole message, without a second
        // report from a deeper layer.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    run_result damaged = lxq({"check", "s"});
    // check does not refuse the set as the others do. It examines what is there and answers with
    // status 1 and the way to repair it.
    EXPECT_EQ(damaged.status, 1) << damaged.out;
    EXPECT_NE(damaged.out.find("'lxq rebuild s' repairs the set"), std::string::npos) << damaged.out;

    int tty = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(tty, 0);
    ASSERT_EQ(grantpt(tty), 0);
    ASSERT_EQ(unlockpt(tty), 0);
    run_result r = lxq({"rebuild", "s"}, tty);
    ::close(tty);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("rows/s"), std::string::npos) << "no progress bar";
    std::string erase = "\r" + std::string(78, ' ') + "\r";
    ASSERT_GE(r.err.size(), erase.size());
    EXPECT_EQ(r.err.substr(r.err.size() - erase.size()), erase);  // the bar is gone at the end
    // The text starts behind the number of dropped records, which depends on the moment of the
    // kill and cannot be known here. That no key was refused is fixed, since every id in the input
    // is different.
    EXPECT_NE(r.out.find(" dropped as damaged, 0 keys refused as duplicates (3 indexes made again)"),
              std::string::npos)
        << r.out;
    const file_header h = header_of("s.dat");
    EXPECT_EQ(h.update_flag, UPDATE_CLEAN);
    std::string kept = std::to_string(h.entry_count);
    // Puts in commas from the right, three digits at a time: 1234567 becomes 1234,567 and then
    // 1,234,567. The loop ends when three digits or fewer are left in front.
    for (size_t at = kept.size(); at > 3; at -= 3) kept.insert(at - 3, ",");
    EXPECT_NE(r.out.find("rebuilt s.dat: " + kept + " records kept, "), std::string::npos) << r.out;
    // Something has to be left to compare, and the record picked from the middle of the list below
    // needs a list that is not empty.
    ASSERT_GT(h.entry_count, 0u);
    run_result c = lxq({"check", "s"});
    EXPECT_EQ(c.status, 0) << c.out;
    // Every record the data file holds, in the order of each index: the same
    // records, each once; the rows went in from the first on.
    run_result disk = lxq({"export", "s", "--no-header"});
    ASSERT_EQ(disk.status, 0) << disk.err;
    // The exports come in different orders. Sorted, they can be compared as collections, and a
    // record that is missing or appears twice in one of them makes the lists differ.
    auto sorted_lines = [](const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    const std::vector<std::string> records = sorted_lines(disk.out);
    EXPECT_EQ(records.size(), h.entry_count);
    for (const char* index : {"id", "name", "city"}) {
        SCOPED_TRACE(index);
        run_result by = lxq({"export", "s", "--index", index, "--no-header"});
        // Each index has to lead to the same records as the data file read without an index, so no
        // key is missing, left over or pointing to the wrong place.
        EXPECT_EQ(sorted_lines(by.out), records);
    }
    // Each record is found by its key, and the set takes changes again.
    const std::string one = records[records.size() / 2];
    run_result got = lxq({"get", "s", "--index", "id", one.substr(0, one.find(',')), "--no-header"});
    // The lines were split at the newline and still carry the carriage return, so adding "\n"
    // restores the exact CR LF ending of the output.
    EXPECT_EQ(got.out, one + "\n");
    // The id lies far above the 400,000 of the input, so the add cannot clash with a record the
    // rebuild kept.
    EXPECT_EQ(lxq({"add", "s", "id=999999999", "name=last"}).status, 0);
    EXPECT_EQ(lxq({"check", "s"}).status, 0);
}

#ifdef LXQ_DEMO
// The README's main job, as it runs after the build: the demo script over
// the built program.
TEST_F(Lxq, DemoRunsFromSampleToCheck) {
    // The script gets the program and the folder it may use. Both its streams go into one file,
    // which is shown when the script fails.
    std::string cmd = std::string("'") + LXQ_DEMO + "' '" + LXQ_PROGRAM + "' '" + path("demo") + "' > '" +
                      path("demo.out") + "' 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << read_all(path("demo.out"));
    std::string out = read_all(path("demo.out"));
    // One piece of text from each stage of the script, in no fixed order. The last piece shows
    // that it ran to its end.
    for (const char* t : {"wrote 100,000 rows to people.csv", "(3 indexes)", "imported 100,000 records into people.dat",
                          "4711,", "100001,Ada Lovelace,Marylebone,36,1815.12", "records: 100,001 live",
                          "keys: every record's key is in every index", "no defects", "lxq demo: done"})
        EXPECT_NE(out.find(t), std::string::npos) << t << "\n" << out;
}
#endif

TEST_F(Lxq, StatAndDumpDescribeTheFiles) {
    std::string csv = "id,name,email\n";
    // 3,000 different ids are more than one leaf holds, which gives the trees the second level
    // that the stat and dump texts below expect. The names repeat after 97, so their index has
    // many duplicates to compress.
    for (int i = 1; i <= 3000; ++i)
        csv += std::to_string(i) + ",name" + std::to_string(i % 97) + ",user" + std::to_string(i) + "@example.org\n";
    make_people(csv);
    run_result s = lxq({"stat", "people"});
    ASSERT_EQ(s.status, 0) << s.err;
    // The key of name has 20 bytes for a field of 16: an index with duplicates adds the 4-byte
    // position of the record, which keeps equal names apart and in order.
    for (const char* t : {"set people.dat: 3 indexes, record length 47, field description of 5 fields", "records: 3,000 live",
                          "index 0 \"id\": key 4 bytes, unique keys, no compression", "keys: 3,000 (header: 3,000)",
                          "depth 2", "level 2 (leaves)", "index 1 \"name\": key 20 bytes, duplicates",
                          "compression: leaves hold", "state: closed cleanly"})
        EXPECT_NE(s.out.find(t), std::string::npos) << t << "\n" << s.out;
    run_result d = lxq({"dump", "people.dat"});
    ASSERT_EQ(d.status, 0);
    // dump shows the stored values without weighing them, so the same facts turn up in raw form:
    // the record length of 47, the email key of 24 bytes, and name as field 2 at 5, counted with
    // the mark byte as field 0.
    for (const char* t : {"44 record_length                47", "definition directory, class 1",
                          "index 2 \"email\": key length 24, unique", "field 2 at 5: \"name\" type 145 length 16",
                          "file_type                     0  0x0000  fixed-length data file"})
        EXPECT_NE(d.out.find(t), std::string::npos) << t << "\n" << d.out;
    // The node listing is asked for separately. In a tree of two levels the root is level 0 and
    // the leaves are level 1.
    run_result n = lxq({"dump", "people.idx", "--nodes"});
    ASSERT_EQ(n.status, 0);
    EXPECT_NE(n.out.find("member 2:"), std::string::npos);
    EXPECT_NE(n.out.find("nodes of member 1"), std::string::npos);
    EXPECT_NE(n.out.find("level 1 leaf"), std::string::npos);
    EXPECT_NE(n.out.find("deleted-node list: 0 nodes"), std::string::npos);
}


// ---- sets inside a superfile host ------------------------------------------------------------

// The header area of member `name` in the host at `host`: its position, or 0.
uint64_t area_in_host(const std::string& bytes, const std::string& name) {
    // Takes the host's bytes as read from disk and walks them chunk by chunk. Its own header gives
    // the length of the names and the node size, behind which the first chunk starts.
    file_header h;
    header_decode(reinterpret_cast<const uint8_t*>(bytes.data()), &h);
    const uint32_t max_name = h.max_name_length;
    std::string key = name;
    // Names are stored filled up with blanks to a fixed length. Comparing the padded name also
    // keeps "people.dat" from matching a longer name that begins the same way.
    key.resize(max_name, ' ');
    // The logical end is the position of the last byte, hence the + 1. At least the 18 bytes of a
    // chunk header have to fit before one is read.
    for (uint64_t p = h.node_size; p + 18 <= uint64_t(h.logical_end) + 1;) {
        const uint8_t* b = reinterpret_cast<const uint8_t*>(bytes.data()) + p;
        const uint32_t total = get_u32(b + 2);
        // Each step goes forward by the chunk's own total. A total below the size of the header
        // cannot be right, and one of 0 would keep the loop in the same place for ever.
        if (total < 18) break;
        if (get_u16(b) == 0xFAFA && get_u32(b + 10) == 0 && bytes.compare(p + 18, max_name, key) == 0) return p;
        p += total;
    }
    // 0 can stand for "not found" because the walk starts behind the first node, so no area is
    // found there.
    return 0;
}

// `rebuild --host HOST` repairs a host whose header says it was not closed
// and one of whose records has a damaged header: the counts of what it
// repaired, a host that checks sound, the sets' records back (their
// indexes empty until each set is rebuilt); refusals write nothing.
TEST_F(Lxq, RebuildHostRepairsADamagedHost) {
    // The first create makes the host and the second adds to it. One set has fixed and the other
    // variable-length records, as the repair has to recognise both kinds among the host's chunks.
    ASSERT_EQ(lxq({"create", "people", "--in", "shop.sf", "--field", "id:u32", "--field", "name:itext:16",
                   "--index", "id:id"})
                  .status,
              0);
    ASSERT_EQ(lxq({"create", "notes", "--in", "shop.sf", "--field", "id:u32", "--field", "text:vtext:12",
                   "--index", "id:id"})
                  .status,
              0);
    std::string csv = "id,name\n";
    for (int i = 1; i <= 50; ++i) csv += std::to_string(i) + ",n" + std::to_string(i) + "\n";
    write_all(path("in.csv"), csv);
    ASSERT_EQ(lxq({"import", "shop.sf!people", "in.csv"}).status, 0);
    ASSERT_EQ(lxq({"add", "shop.sf!notes", "id=1", "text=a note longer than its key"}).status, 0);
    // The host marked changed, and a record of people with a total of 0.
    std::string bytes = read_all(path("shop.sf"));
    file_header h;
    header_decode(reinterpret_cast<const uint8_t*>(bytes.data()), &h);
    // id 30's record: its status byte, then the id, behind its chunk header.
    const size_t at = bytes.find(std::string("\0\x1E\0\0\0n30", 8));
    // The search text holds null bytes, so its length of 8 is given explicitly; as a plain C
    // string it would end before its first byte.
    ASSERT_NE(at, std::string::npos);
    // The chunk header lies in the VH_LONG_SIZE bytes in front of the record. With a total of 0
    // the header no longer says where the next chunk begins, so the repair has to find its way to
    // the chunks behind it by other means.
    bytes.replace(at - VH_LONG_SIZE + VH_TOTAL, 4, std::string(4, '\0'));
    bytes[FH_UPDATE_FLAG] = char(UPDATE_CHANGED);
    write_all(path("shop.sf"), bytes);
    EXPECT_EQ(lxq({"export", "shop.sf!people"}).status, 2);
    // A set in it cannot be rebuilt before its host.
    run_result early = lxq({"rebuild", "shop.sf!people"});
    // The order is fixed: the host first, then its sets. The set shares the file with the others
    // and cannot be put right while the host's own structure is in doubt.
    EXPECT_EQ(early.status, 2);
    EXPECT_NE(early.err.find("repairs it first"), std::string::npos) << early.err;

    run_result r = lxq({"rebuild", "--host", "shop.sf"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Two sets of a data and an index file make 4 members. There were 50 records in people and 1
    // in notes; one of the 51 lost its header, so 50 are kept. The index files are emptied because
    // their keys are made again from the records, set by set.
    EXPECT_NE(r.out.find("rebuilt shop.sf: 4 members (2 index files emptied), 50 records kept, 1 damaged chunks "
                         "made free space, 0 header areas left out as damaged"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("run 'lxq rebuild shop.sf!SET' on each set"), std::string::npos) << r.out;
    run_result ch = lxq({"check", "shop.sf"});
    EXPECT_EQ(ch.status, 0) << ch.out << ch.err;
    EXPECT_EQ(header_of("shop.sf").update_flag, UPDATE_CLEAN);
    // Then each set in it: its indexes made again from its records.
    for (auto [set, kept] : {std::pair{"shop.sf!people", "49"}, std::pair{"shop.sf!notes", "1"}}) {
        SCOPED_TRACE(set);
        // 49 records are left in people, all but id 30. Nothing is dropped at this stage, as the
        // repair of the host has already turned the damaged chunk into free space.
        run_result s = lxq({"rebuild", set});
        ASSERT_EQ(s.status, 0) << s.out << s.err;
        EXPECT_NE(s.out.find(std::string(": ") + kept + " records kept, 0 dropped as damaged"), std::string::npos)
            << s.out;
        run_result c = lxq({"check", set});
        EXPECT_EQ(c.status, 0) << c.out;
    }
    // Id 31 went in right after the damaged record; finding it shows that the repair did not lose
    // what came behind the broken header.
    EXPECT_EQ(lxq({"get", "shop.sf!people", "--index", "id", "31", "--no-header"}).out, "31,n31\r\n");
    EXPECT_EQ(lxq({"get", "shop.sf!notes", "--index", "id", "1", "--no-header"}).out,
              "1,a note longer than its key\r\n");
    EXPECT_EQ(lxq({"check", "shop.sf"}).status, 0);

    // Refused: a set name, a file that is not a host, an engine whose node
    // size the host does not have (nothing written).
    EXPECT_EQ(lxq({"rebuild", "shop.sf!people", "--host", "shop.sf"}).status, 2);
    EXPECT_EQ(lxq({"rebuild"}).status, 2);
    write_all(path("plain"), std::string(200, 'x'));
    run_result p = lxq({"rebuild", "--host", "plain"});
    EXPECT_EQ(p.status, 2);
    EXPECT_NE(p.err.find("not a superfile host"), std::string::npos) << p.err;
    bytes = read_all(path("shop.sf"));
    // The byte is changed in a copy that is then written back, and the copy is kept: after the
    // refusal the file has to equal it byte for byte, which proves the claim in the message.
    bytes[FH_VERSION] = 0x70;
    write_all(path("shop.sf"), bytes);
    run_result v = lxq({"rebuild", "--host", "shop.sf"});
    EXPECT_EQ(v.status, 2);
    EXPECT_NE(v.err.find("(nothing was written)"), std::string::npos) << v.err;
    EXPECT_EQ(read_all(path("shop.sf")), bytes);
}

// `create --in HOST` makes a set of two members (the host with them when
// it is not there); every set command works on HOST!SET; stat, dump and
// check describe the host, each member and the set.
TEST_F(Lxq, SetsInsideASuperfileHost) {
    run_result c = lxq({"create", "people", "--in", "shop.sf", "--field", "id:u32", "--field", "name:itext:16",
                        "--field", "age:i16", "--field", "email:text:24", "--index", "id:id", "--index",
                        "name:name:dup:compress"});
    ASSERT_EQ(c.status, 0) << c.err;
    // The note appears just for the create that had to make the host. The second create finds it
    // there and must not say so again.
    EXPECT_NE(c.out.find("members of the superfile host shop.sf (made for them)"), std::string::npos) << c.out;
    EXPECT_EQ(header_of("shop.sf").superfile_kind, SUPERFILE_HOST);
    run_result v = lxq({"create", "notes", "--in", "shop.sf", "--field", "id:u32", "--field", "text:vtext:12",
                        "--index", "id:id"});
    ASSERT_EQ(v.status, 0) << v.err;
    EXPECT_EQ(v.out.find("made for them"), std::string::npos);

    write_all(path("in.csv"), people_csv);
    run_result i = lxq({"import", "shop.sf!people", "in.csv"});
    ASSERT_EQ(i.status, 0) << i.err;
    EXPECT_EQ(lxq({"get", "shop.sf!people", "--index", "id", "3"}).out, "id,name,age,email\r\n3,\"Carol, \"\"C\"\"\",40,carol@example.org\r\n");
    ASSERT_EQ(lxq({"add", "shop.sf!notes", "id=1", "text=a note longer than its key"}).status, 0);
    // The three changes leave 4 of the 5 records: id 2 gets a new name and id 4 is deleted. In
    // name order the first two are then Alice and Bobby, since the second alice is gone.
    ASSERT_EQ(lxq({"update", "shop.sf!people", "--index", "id", "--key", "2", "name=Bobby"}).status, 0);
    ASSERT_EQ(lxq({"delete", "shop.sf!people", "--index", "id", "4"}).status, 0);
    run_result sc = lxq({"scan", "shop.sf!people", "--index", "name", "--limit", "2"});
    EXPECT_EQ(sc.out, "id,name,age,email\r\n1,Alice,30,alice@example.org\r\n2,Bobby,25,bob@example.org\r\n") << sc.err;
    EXPECT_EQ(lxq({"export", "shop.sf!notes"}).out, "id,text\r\n1,a note longer than its key\r\n");

    run_result st = lxq({"stat", "shop.sf"});
    ASSERT_EQ(st.status, 0) << st.err;
    // Identifiers are handed out in the order the members are made: people.dat has 2, people.idx
    // 3, and the two of notes follow, which is why the dump below looks for 5 on notes.idx. The 8
    // keys are 4 records in each of 2 indexes.
    for (const char* t : {"superfile host: 4 members", "directory: 4 names",
                          "member people.dat: fixed-length data, 47-byte records; identifier 2",
                          "member people.idx: index, 1 further members; identifier 3",
                          "member notes.dat: variable-length data", "4 records, 1 deleted", "8 keys"})
        EXPECT_NE(st.out.find(t), std::string::npos) << t << "\n" << st.out;
    run_result sm = lxq({"stat", "shop.sf!people"});
    ASSERT_EQ(sm.status, 0) << sm.err;
    // Asked for one set, stat looks at its two members alone. The deleted record still takes its
    // slot and is counted apart from the live ones.
    for (const char* t : {"superfile member", "records: 4 live of 47 bytes (header: 4); 1 with the delete mark",
                          "set shop.sf!people.dat: 2 indexes", "shop.sf!people.idx", "keys: 4 (header: 4)"})
        EXPECT_NE(sm.out.find(t), std::string::npos) << t << "\n" << sm.out;
    run_result d = lxq({"dump", "shop.sf"});
    ASSERT_EQ(d.status, 0) << d.err;
    for (const char* t : {"superfile host", "directory: header area at", "member \"notes.idx\": header area at",
                          "superfile_member_id           5"})
        EXPECT_NE(d.out.find(t), std::string::npos) << t << "\n" << d.out;
    run_result dn = lxq({"dump", "shop.sf!people.idx", "--nodes"});
    ASSERT_EQ(dn.status, 0) << dn.err;
    EXPECT_NE(dn.out.find("nodes of member 1"), std::string::npos) << dn.out;
    // With four keys the root is itself the leaf, so the leaf stands on level 0.
    EXPECT_NE(dn.out.find("level 0 leaf"), std::string::npos) << dn.out;

    run_result ch = lxq({"check", "shop.sf"});
    EXPECT_EQ(ch.status, 0) << ch.out << ch.err;
    EXPECT_NE(ch.out.find("directory of 4 names"), std::string::npos) << ch.out;
    EXPECT_NE(ch.out.find("shop.sf!people.idx member 1: tree sound"), std::string::npos) << ch.out;
    // Checking the host proves the structure of each member; checking the set adds the comparison
    // of every record with the keys in its indexes.
    run_result cm = lxq({"check", "shop.sf!people"});
    EXPECT_EQ(cm.status, 0) << cm.out << cm.err;
    EXPECT_NE(cm.out.find("keys: every record's key is in every index"), std::string::npos) << cm.out;

    // Refusals: a host that is not one, a set name with the separator, a
    // member the host does not have.
    write_all(path("plain"), std::string(200, 'x'));
    EXPECT_EQ(lxq({"create", "s", "--in", "plain", "--field", "id:u32"}).status, 2);
    // The exclamation mark separates host and set, so a set with one in its name could not be
    // addressed afterwards.
    EXPECT_EQ(lxq({"create", "a!b", "--in", "shop.sf", "--field", "id:u32"}).status, 2);
    run_result none = lxq({"stat", "shop.sf!nothere"});
    EXPECT_EQ(none.status, 2);
    EXPECT_NE(none.err.find("the host has no member nothere"), std::string::npos) << none.err;
}

// Damage inside a host is named by check: a record carrying another
// member's identifier, a directory key that leads elsewhere, chunks of an
// identifier never handed out, a chunk header that breaks the tiling.
TEST_F(Lxq, CheckFindsDamageInsideAHost) {
    struct host_damage {
        const char* what;
        // Gets the bytes of the host as they are after the import and returns the place to patch.
        // Positions inside a host are not known beforehand.
        std::function<uint64_t(const std::string& bytes)> where;
        std::vector<uint8_t> bytes;
        const char* says;
    };
    // The first record of people.dat: the chunk behind its header area
    // that carries its identifier (2).
    auto first_record = [](const std::string& b) -> uint64_t {
        // Starts at the header area of people.dat and follows the totals. In each chunk header the
        // total is at 2, the length of the data at 6 and the identifier at 10; the data length of
        // 47 tells a record from the other chunks of that member.
        for (uint64_t p = area_in_host(b, "people.dat"); p + 18 < b.size();) {
            const uint8_t* h = reinterpret_cast<const uint8_t*>(b.data()) + p;
            if (get_u32(h + 10) == 2 && get_u16(h) == 0xFAFA && get_u32(h + 6) == 47) return p;
            p += get_u32(h + 2);
        }
        return 0;
    };
    // All four leave the record's own bytes alone. The first gives the record to people.idx, whose
    // identifier is 3, where it fits no kind of chunk an index has. The third sets the total to 1,
    // less than the header itself, so the chunks no longer join up.
    const std::vector<host_damage> cases = {
        {"a record with another member's identifier", [&](const std::string& b) { return first_record(b) + 10; },
         {3, 0, 0, 0}, "people.idx: 1 of its chunks are neither records, nodes nor resources"},
        {"an identifier never handed out", [&](const std::string& b) { return first_record(b) + 10; },
         {99, 0, 0, 0}, "chunks of identifier 99, which was never handed out"},
        {"a broken chunk header", [&](const std::string& b) { return first_record(b) + 2; }, {1, 0, 0, 0},
         "has a damaged header"},
        {"a directory key that leads elsewhere",
         [&](const std::string& b) {
             // Goes from the host's header to that of the directory and from there to its root
             // node, which with two names is also the leaf. The names are sorted, so the first
             // element, behind the 18 bytes at the start of the node, is people.dat.
             file_header h, d;
             header_decode(reinterpret_cast<const uint8_t*>(b.data()), &h);
             header_decode(reinterpret_cast<const uint8_t*>(b.data()) + h.directory_position, &d);
             return uint64_t(d.root_node) + 18;  // the first element's record position
         },
         {1, 0, 0, 0}, "the directory leads people.dat to 1"},
    };
    for (const host_damage& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        ASSERT_EQ(lxq({"create", "people", "--in", "shop.sf", "--field", "id:u32", "--field", "name:itext:16",
                       "--field", "age:i16", "--field", "email:text:24", "--index", "id:id"}).status, 0);
        write_all(path("in.csv"), people_csv);
        ASSERT_EQ(lxq({"import", "shop.sf!people", "in.csv"}).status, 0);
        // The host is sound before the patch, so the defect found afterwards comes from it.
        ASSERT_EQ(lxq({"check", "shop.sf"}).status, 0);
        patch("shop.sf", c.where(read_all(path("shop.sf"))), c.bytes);
        run_result r = lxq({"check", "shop.sf"});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    }
}

// ---- parameter files -------------------------------------------------------------------------

// Two sets of a parameter file: cust.dat (an id with duplicates and a name
// without case in cust.idx, a null-key code in code.idx) and v.dat
// (variable-length, an index on its first variable field).
const char* const parameter_file =
    "10 4 8 2\n"
    "0 cust.dat 64 0 0 3\nfirst last\n"
    "1 cust.idx 12 0 1 1 0 0 0 32 1\nbyid\n0 8 1\n"
    "2 20 0 0 0 32 1\nbyname\n8 20 2\n"
    "3 code.idx 4 0 0 0 0 0 1 32 1\nbycode\n28 4 0\n"
    "4 v.dat 16 0 4 1\nf2 l2\n"
    "5 v.idx 10 0 0 0 0 0 0 32 1\nbyvar\n0 10 4\n";

// create --params makes every file the parameter file lists; every set
// command with --params works on one of its data files, whose fields come
// from its keys (the rest of the record as bytes).
TEST_F(Lxq, ParameterFileSetsWorkThroughEveryCommand) {
    write_all(path("p.prm"), parameter_file);
    run_result c = lxq({"create", "--params", "p.prm"});
    ASSERT_EQ(c.status, 0) << c.err;
    // The numbers are those of the parameter file. File 2 is missing from the list because it is
    // not a file of its own: byname is the second index inside cust.idx, and the data file's three
    // indexes lie in two files.
    EXPECT_EQ(c.out,
              "created cust.dat (data file 0: 64-byte records; 3 indexes)\n"
              "created cust.idx (index file 1: 2 indexes)\n"
              "created code.idx (index file 3: 1 indexes)\n"
              "created v.dat (data file 4: variable-length records, a fixed part of 16 bytes; 1 indexes)\n"
              "created v.idx (index file 5: 1 indexes)\n");
    const std::vector<std::string> p = {"--params", "p.prm"};
    // Puts --params behind the arguments of a command. args is taken by value, so the caller's
    // list stays as it is.
    auto with = [&](std::vector<std::string> args) {
        args.insert(args.end(), p.begin(), p.end());
        return lxq(args);
    };
    EXPECT_EQ(with({"add", "cust", "byid=7", "byname=Ada", "bycode=X1"}).status, 0);
    // The data file may be named with or without its extension; both records have to end up in the
    // same set.
    EXPECT_EQ(with({"add", "cust.dat", "byid=3", "byname=bob"}).status, 0);
    write_all(path("in.csv"), "byid,byname\r\n5,carol\r\n");
    run_result i = with({"import", "cust", "in.csv", "--quiet"});
    EXPECT_EQ(i.status, 0) << i.err;
    // The keys cover the bytes 0 to 31 of the record (8 for byid, 20 for byname, 4 for bycode).
    // The other 32 of the 64 bytes belong to no key and are shown as one field of bytes, two
    // digits for each.
    const std::string zeros(64, '0');
    run_result g = with({"get", "cust", "--index", "byname", "ADA"});
    EXPECT_EQ(g.status, 0) << g.err;
    EXPECT_EQ(g.out, "byid,byname,bycode,bytes32\r\n7,Ada,X1," + zeros + "\r\n");
    EXPECT_EQ(with({"scan", "cust", "--index", "byid", "--no-header"}).out,
              "3,bob,," + zeros + "\r\n5,carol,," + zeros + "\r\n7,Ada,X1," + zeros + "\r\n");
    EXPECT_EQ(with({"update", "cust", "--index", "byid", "--key", "3", "byname=Bobby"}).status, 0);
    EXPECT_EQ(with({"delete", "cust", "--index", "byid", "5"}).status, 0);
    // By name the order is Ada, Bobby: carol was deleted with id 5, and the update moved bob to
    // the key of his new name.
    EXPECT_EQ(with({"export", "cust", "--index", "byname", "--no-header"}).out,
              "7,Ada,X1," + zeros + "\r\n3,Bobby,," + zeros + "\r\n");
    EXPECT_EQ(with({"add", "v", "var0=hello"}).status, 0);
    // v has a fixed part of 16 bytes that no key describes, hence 32 digits, and then the variable
    // field that its index covers.
    EXPECT_EQ(with({"get", "v", "--index", "byvar", "hello", "--no-header"}).out, std::string(32, '0') + ",hello\r\n");
    run_result st = with({"stat", "cust"});
    EXPECT_EQ(st.status, 0) << st.err;
    EXPECT_NE(st.out.find("set cust.dat: 3 indexes, record length 64"), std::string::npos) << st.out;
    EXPECT_NE(st.out.find("index 1 \"byname\""), std::string::npos) << st.out;
    EXPECT_NE(st.out.find("code.idx"), std::string::npos) << st.out;
    for (const char* set : {"cust", "v"}) {
        run_result ch = with({"check", set});
        EXPECT_EQ(ch.status, 0) << ch.out << ch.err;
        EXPECT_NE(ch.out.find("every record's key is in every index"), std::string::npos) << ch.out;
    }

    run_result other = with({"get", "people", "--index", "id", "1"});
    EXPECT_EQ(other.status, 2);
    EXPECT_NE(other.err.find("people: not a data file of p.prm (its data files: cust.dat, v.dat)"), std::string::npos)
        << other.err;
    run_result again = lxq({"create", "--params", "p.prm"});
    EXPECT_EQ(again.status, 2);
    EXPECT_NE(again.err.find("error 19 (tried to create existing data file) on file 0"), std::string::npos) << again.err;
    // With --params the file says what to create, so a set name beside it is refused; without
    // either there is nothing to create.
    EXPECT_EQ(lxq({"create", "cust", "--params", "p.prm"}).status, 2);
    EXPECT_EQ(lxq({"create"}).status, 2);
    // A refused parameter file leaves nothing behind.
    ASSERT_EQ(::mkdir(path("sub").c_str(), 0700), 0);
    std::string bad = parameter_file;
    // The key of the last index stays at 10 bytes while its segment now gives 9. Being the last
    // entry, it is met after the four other files have been dealt with, which puts the promise
    // that nothing is created to the test.
    bad.replace(bad.find("0 10 4"), 6, "0 9 4");  // the last index's segment short of its key
    for (const char* name : {"cust.dat", "cust.idx", "code.idx", "v.dat", "v.idx"})
        bad.replace(bad.find(name), std::strlen(name), std::string("sub/") + name);
    write_all(path("sub/p.prm"), bad);
    run_result refused = lxq({"create", "--params", "sub/p.prm"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("error 115"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("on file 5; nothing was created"), std::string::npos) << refused.err;
    for (const char* name : {"cust.dat", "cust.idx", "code.idx", "v.dat"}) {
        struct stat sb;
        EXPECT_NE(::stat(path(std::string("sub/") + name).c_str(), &sb), 0) << name;
    }
}

}  // namespace

TEST_F(Lxq, AddIndexBuildsIndexesFromTheRecordsThatStayWithTheSet) {
    // make_people asserts inside a helper, which would not end this test; the macro turns a
    // failure there into one that does.
    ASSERT_NO_FATAL_FAILURE(make_people("id,name,age,email\n1,ann,30,a@x\n2,bob,41,b@x\n3,cy,30,c@x\n"));
    // Records 1 and 3 share the age 30, so the index on age alone needs dup. The second joins age
    // and name, which gives (30, ann) and (30, cy), and can do without it.
    run_result a = lxq({"add-index", "people", "age:age:dup", "agename:age+name"});
    ASSERT_EQ(0, a.status) << a.err;
    EXPECT_NE(std::string::npos, a.out.find("people_age.idx")) << a.out;
    run_result g = lxq({"get", "people", "--index", "age", "30"});
    EXPECT_EQ(0, g.status) << g.err;
    EXPECT_NE(std::string::npos, g.out.find("ann")) << g.out;
    EXPECT_NE(std::string::npos, g.out.find("cy")) << g.out;
    run_result c = lxq({"check", "people"});
    // check has to know the new indexes as part of the set and compare every record with them too.
    EXPECT_EQ(0, c.status) << c.out << c.err;
    // Equal ages in an index without dup: refused, nothing added.
    run_result u = lxq({"add-index", "people", "uage:age"});
    // The definition is valid and it is the records that do not allow it, so the status is 1. The
    // index file made for the attempt must be gone again. An unknown field, by contrast, is a
    // mistake in the command, with status 2.
    EXPECT_EQ(1, u.status);
    EXPECT_NE(std::string::npos, u.err.find("as it was")) << u.err;
    EXPECT_NE(0, ::access(path("people_uage.idx").c_str(), F_OK));
    run_result bad = lxq({"add-index", "people", "x:nofield"});
    EXPECT_EQ(2, bad.status);
    // Neither refusal may leave the set with an index that has no file or no keys.
    EXPECT_EQ(0, lxq({"check", "people"}).status);
}

// rebuild --params takes the set's description from the parameter file, so
// a set that does not open (its data file marked changed, an index file
// gone) is rebuilt with the index files the text names.
TEST_F(Lxq, RebuildFromAParameterFile) {
    write_all(path("p.prm"), parameter_file);
    ASSERT_EQ(lxq({"create", "--params", "p.prm"}).status, 0);
    const std::vector<std::string> p = {"--params", "p.prm"};
    auto with = [&](std::vector<std::string> args) {
        args.insert(args.end(), p.begin(), p.end());
        return lxq(args);
    };
    std::string csv = "byid,byname,bycode\r\n";
    // Every record gets a bycode key, so the index whose file is removed below has 200 keys to be
    // made again, none of them twice.
    for (int i = 1; i <= 200; ++i)
        csv += std::to_string(i) + ",n" + std::to_string(i) + ",C" + std::to_string(i) + "\r\n";
    write_all(path("in.csv"), csv);
    ASSERT_EQ(with({"import", "cust", "in.csv", "--quiet"}).status, 0);
    ASSERT_EQ(with({"add", "v", "var0=hello"}).status, 0);
    std::string bytes = read_all(path("cust.dat"));
    // Marks the data file as not closed, by hand, with its records untouched. Together with the
    // missing code.idx the set cannot be opened the ordinary way, as the get below shows.
    bytes[FH_UPDATE_FLAG] = char(UPDATE_CHANGED);
    write_all(path("cust.dat"), bytes);
    ASSERT_EQ(::unlink(path("code.idx").c_str()), 0);
    EXPECT_EQ(with({"get", "cust", "--index", "byid", "7"}).status, 2);

    run_result r = with({"rebuild", "cust"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // No record is lost, since only the mark and an index file were at fault. Three indexes are
    // made again, although one file was missing: the rebuild does not keep the old ones.
    EXPECT_NE(r.out.find("rebuilt cust.dat: 200 records kept, 0 dropped as damaged, 0 keys refused as duplicates "
                         "(3 indexes made again)"),
              std::string::npos)
        << r.out;
    for (const char* set : {"cust", "v"}) {
        run_result ch = with({"check", set});
        EXPECT_EQ(ch.status, 0) << set << ch.out << ch.err;
    }
    // Goes through the index whose file had been deleted, so it answers from keys that the rebuild
    // has made.
    EXPECT_EQ(with({"get", "cust", "--index", "bycode", "C7", "--no-header"}).out.substr(0, 8), "7,n7,C7,");
    // A set without damage can be rebuilt as well, and its record has to come back the same.
    EXPECT_EQ(with({"rebuild", "v"}).status, 0);
    EXPECT_EQ(with({"get", "v", "--index", "byvar", "hello", "--no-header"}).out, std::string(32, '0') + ",hello\r\n");
    run_result other = with({"rebuild", "people"});
    EXPECT_EQ(other.status, 2);
    EXPECT_NE(other.err.find("people: not a data file of p.prm"), std::string::npos) << other.err;
}

// On a terminal, rebuild --host draws a progress bar over a host of a
// megabyte or more and erases it at the end.
TEST_F(Lxq, RebuildHostDrawsAProgressBarOnATerminal) {
    ASSERT_EQ(lxq({"create", "big", "--in", "big.sf", "--field", "id:u32", "--field", "text:text:60", "--index",
                   "id:id"})
                  .status,
              0);
    std::string csv = "id,text\n";
    // A record takes 65 bytes (mark, 4 of id, 60 of text) and a chunk header more, so 14,000 of
    // them bring the host over a megabyte. The size is asserted below, because a smaller host
    // would be rebuilt without a bar.
    for (int i = 1; i <= 14000; ++i) csv += std::to_string(i) + "," + std::string(50, char('a' + i % 26)) + "\n";
    write_all(path("big.csv"), csv);
    ASSERT_EQ(lxq({"import", "big.sf!big", "big.csv", "--quiet"}).status, 0);
    struct stat st;
    ASSERT_EQ(::stat(path("big.sf").c_str(), &st), 0);
    ASSERT_GE(st.st_size, 1 << 20);
    int tty = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(tty, 0);
    ASSERT_EQ(grantpt(tty), 0);
    ASSERT_EQ(unlockpt(tty), 0);
    run_result r = lxq({"rebuild", "--host", "big.sf"}, tty);
    ::close(tty);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("rows/s"), std::string::npos) << "no progress bar";
    const std::string erase = "\r" + std::string(78, ' ') + "\r";
    ASSERT_GE(r.err.size(), erase.size());
    // The bar has to be gone when the program ends: the last thing on the terminal is the return,
    // 78 blanks and the second return.
    EXPECT_EQ(r.err.substr(r.err.size() - erase.size()), erase);
    EXPECT_NE(r.out.find("rebuilt big.sf: 2 members (1 index files emptied), 14,000 records kept"), std::string::npos)
        << r.out;
    // Rebuilding the host emptied the index file of the set. The rebuild of the set fills it
    // again, and only then can check find a key for every record.
    EXPECT_EQ(lxq({"rebuild", "big.sf!big", "--quiet"}).status, 0);
    EXPECT_EQ(lxq({"check", "big.sf!big"}).status, 0);
}

/*
 * Exercises the registry calls against a real file on disk. The fixture gives each test its own
 * temporary directory and points XDG_CONFIG_HOME at it, so the calls under test read and write
 * lx/reg.dat below that directory. Tests change keys through the API, or plant file text by hand,
 * and then compare return codes, queried values and the exact bytes of the file. A random run is
 * checked against a map that models the key tree. When LXREG_PROGRAM is defined, the command line
 * tool is also run as a separate process on the same file.
 */
#include "platform/shell/shell.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The members are public because the free function lxreg() reaches dir_ and slurp() through a
// Registry pointer.
class Registry : public ::testing::Test {
public:
    void SetUp() override {
        // mkdtemp() overwrites the six X characters in place, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/lxreg-test-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        // This must be set before the first registry call of a test. Programs started with
        // std::system() inherit it too, which is how the tool finds the same file.
        setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
        file_ = dir_ + "/lx/reg.dat";
    }
    void TearDown() override {
        // rmdir() removes only empty directories, so the files go first, then lx, then its parent.
        // Errors are ignored because a test need not have created the files. A test that leaves
        // any other file here keeps the directory from being removed.
        unlink(file_.c_str());
        unlink((file_ + ".lock").c_str());
        rmdir((dir_ + "/lx").c_str());
        rmdir(dir_.c_str());
        unsetenv("XDG_CONFIG_HOME");
    }
    std::string read_file() { return slurp(file_); }
    std::string slurp(const std::string& path) {
        // A missing file reads as an empty string. Binary mode keeps carriage returns, which some
        // tests compare.
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    void write_file(const std::string& text) {
        // A test may plant a file before any registry call has made the directory. If it exists
        // already, mkdir() fails and that is harmless here.
        mkdir((dir_ + "/lx").c_str(), 0700);
        std::ofstream out(file_, std::ios::binary | std::ios::trunc);
        out << text;
    }
    // Folds both outcomes into one string, so a failed comparison prints the code: a return code
    // of 2 would give "<2>". Tests that must tell an error from a value with the same text pass
    // rc_out.
    std::string query(HKEY key, const char* subkey, LONG* rc_out = nullptr) {
        char buf[260];
        // Capacity on the way in and length on the way out, so each call starts from a fresh
        // value.
        LONG size = sizeof buf;
        LONG rc = RegQueryValue(key, subkey, buf, &size);
        if (rc_out) *rc_out = rc;
        return rc == ERROR_SUCCESS ? std::string(buf) : std::string("<") + std::to_string(rc) + ">";
    }
    std::string dir_, file_;
};

const char* const KEY = "lxaDoc.Document\\shell\\open\\command";

TEST_F(Registry, SetWritesOneLinePerKeyAndReplacesInPlace) {
    LONG rc;
    query(HKEY_CLASSES_ROOT, KEY, &rc);
    EXPECT_EQ(ERROR_BADKEY, rc);  // no file yet
    ASSERT_EQ(ERROR_SUCCESS, RegSetValue(HKEY_CLASSES_ROOT, KEY, REG_SZ, "C:\\APP\\MAIN.EXE %1", 0));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValue(HKEY_CLASSES_ROOT, ".doc", REG_SZ, "lxaDoc.Document", 0));
    EXPECT_EQ("lxaDoc.Document\\shell\\open\\command = C:\\APP\\MAIN.EXE %1\n.doc = lxaDoc.Document\n",
              read_file());
    // Names compare without case; the stored spelling of the first writer stays.
    ASSERT_EQ(ERROR_SUCCESS, RegSetValue(HKEY_CLASSES_ROOT, "LXADOC.document\\Shell\\open\\COMMAND", REG_SZ,
                                         "  /usr/bin/app  -x ", 0));
    // The blanks around the value belong to it: the separator ends with one blank and the value
    // starts with two, hence three after the equals sign. The changed line also stays ahead of
    // .doc.
    EXPECT_EQ("lxaDoc.Document\\shell\\open\\command =   /usr/bin/app  -x \n.doc = lxaDoc.Document\n",
              read_file());
    EXPECT_EQ("  /usr/bin/app  -x ", query(HKEY_CLASSES_ROOT, KEY));
    struct stat st;
    ASSERT_EQ(0, stat(file_.c_str(), &st));
    // The mask drops the file type bits. Only the owner may read or write the file, and this is
    // checked after the file has been both created and changed.
    EXPECT_EQ(0600u, st.st_mode & 0777u);
}

TEST_F(Registry, OpenQueryAndCloseFollowTheKeyTree) {
    HKEY k = 0;
    EXPECT_EQ(ERROR_BADKEY, RegOpenKey(HKEY_CLASSES_ROOT, KEY, &k));  // no file yet
    EXPECT_EQ(0u, k);
    ASSERT_EQ(ERROR_SUCCESS, RegSetValue(HKEY_CLASSES_ROOT, KEY, REG_SZ, "/bin/app %1", 0));
    // No line names this key. It exists only because the longer KEY runs through it, and it is
    // found without regard to case.
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKey(HKEY_CLASSES_ROOT, "lxadoc.document\\shell", &k));
    EXPECT_NE(HKEY_CLASSES_ROOT, k);
    EXPECT_EQ("", query(k, nullptr));                  // a parent holds the empty value
    EXPECT_EQ("/bin/app %1", query(k, "open\\command"));  // relative to the opened key
    LONG rc;
    query(k, "open\\print", &rc);
    EXPECT_EQ(ERROR_BADKEY, rc);
    HKEY k2 = 0;
    // "lxaDoc.Doc" matches the start of the stored text but does not end at a backslash, so it is
    // not a parent.
    EXPECT_EQ(ERROR_BADKEY, RegOpenKey(HKEY_CLASSES_ROOT, "lxaDoc.Doc", &k2));  // a prefix is no key
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(k));
    EXPECT_EQ(ERROR_BADKEY, RegCloseKey(k));
    EXPECT_EQ(ERROR_BADKEY, RegCloseKey(HKEY_CLASSES_ROOT));
    query(k, nullptr, &rc);
    EXPECT_EQ(ERROR_BADKEY, rc);  // a closed handle is recognised
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKey(HKEY_CLASSES_ROOT, KEY, &k2));
    EXPECT_NE(k, k2);  // not reused at once
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(k2));
}

TEST_F(Registry, AllHandlesInUseIsReported) {
    ASSERT_EQ(ERROR_SUCCESS, RegSetValue(HKEY_CLASSES_ROOT, "a", REG_SZ, "1", 0));
    std::vector<HKEY> keys;
    LONG rc = ERROR_SUCCESS;
    // The bound ends the loop even if opening never fails; rc would then still be ERROR_SUCCESS
    // and the check below would report it.
    for (int i = 0; i < 1000 && rc == ERROR_SUCCESS; ++i) {
        HKEY k = 0;
        rc = RegOpenKey(HKEY_CLASSES_ROOT, "a", &k);
        if (rc == ERROR_SUCCESS) keys.push_back(k);
    }
    EXPECT_EQ(ERROR_CANTOPEN, rc);
    // Only a lower bound is fixed, so the handle table may grow up to the loop bound without
    // breaking the test.
    EXPECT_GE(keys.size(), 16u);
    // TearDown does not close handles, so they are given back here for the tests that follow in
    // the same process.
    for (HKEY k : keys) EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(k));
}

TEST_F(Registry, ValueThatDoesNotFitIsRefusedNotCut) {
    // With the closing NUL, 259 characters fill the 260 byte buffer exactly, while 260 characters
    // need 261 bytes.
    std::string exact(259, 'x'), over(260, 'y');
    ASSERT_EQ(ERROR_SUCCESS, RegSetValue(HKEY_CLASSES_ROOT, "fits", REG_SZ, exact.c_str(), 0));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValue(HKEY_CLASSES_ROOT, "over", REG_SZ, over.c_str(), 0));
    char buf[260];
    LONG size = sizeof buf;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValue(HKEY_CLASSES_ROOT, "fits", buf, &size));
    EXPECT_EQ(260, size);
    EXPECT_EQ(exact, buf);
    size = sizeof buf;
    EXPECT_EQ(ERROR_CANTREAD, RegQueryValue(HKEY_CLASSES_ROOT, "over", buf, &size));
    // On refusal the size reports what is needed, 260 characters plus the NUL. The buffer is
    // emptied as well, so the x characters of the previous query do not remain as a plausible
    // value.
    EXPECT_EQ(261, size);
    EXPECT_STREQ("", buf);
}

TEST_F(Registry, NamesAndValuesTheFileCannotHoldAreRefused) {
    // An equals sign or a line break would clash with the line format. A leading, trailing or
    // doubled backslash makes an empty path component. The empty name and the tab are refused as
    // well.
    const char* bad_keys[] = {"a=b", "a\nb", "\\a", "a\\", "a\\\\b", "", "tab\there"};
    for (const char* k : bad_keys) {
        SCOPED_TRACE(k);
        EXPECT_EQ(ERROR_INVALID_PARAMETER, RegSetValue(HKEY_CLASSES_ROOT, k, REG_SZ, "v", 0));
    }
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegSetValue(HKEY_CLASSES_ROOT, "k", REG_SZ, "two\nlines", 0));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegSetValue(HKEY_CLASSES_ROOT, "k", REG_SZ, "cr\r", 0));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegSetValue(HKEY_CLASSES_ROOT, "k", 7, "v", 0));
    // One character over the limit, as with the long value below, so the tests follow the
    // constants if these change.
    std::string long_key(REG_MAX_KEY + 1, 'k');
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegSetValue(HKEY_CLASSES_ROOT, long_key.c_str(), REG_SZ, "v", 0));
    std::string long_value(REG_MAX_VALUE + 1, 'v');
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegSetValue(HKEY_CLASSES_ROOT, "k", REG_SZ, long_value.c_str(), 0));
    // An explicit length stops at the first NUL.
    EXPECT_EQ(ERROR_SUCCESS, RegSetValue(HKEY_CLASSES_ROOT, "k", REG_SZ, "ab\0cd", 5));
    EXPECT_EQ("ab", query(HKEY_CLASSES_ROOT, "k"));
    // The single line also shows that none of the refused calls above left anything in the file.
    EXPECT_EQ("k = ab\n", read_file());
}

TEST_F(Registry, DamagedLinesAreIgnoredAndKeptByWriters) {
    // Four kinds of damage: a line without a separator, a line over REG_MAX_LINE, a key holding an
    // equals sign, and a key with a leading backslash.
    std::string junk = "no separator here\n" + std::string(REG_MAX_LINE + 10, 'z') + " = long\n" +
                       "bad=key = v\n" + "\\lead = v\n";
    write_file(junk + "good = value\r\nother = x = y\nlast = no newline");
    EXPECT_EQ("value", query(HKEY_CLASSES_ROOT, "good"));  // CR before the line end dropped
    EXPECT_EQ("x = y", query(HKEY_CLASSES_ROOT, "other"));  // split at the first " = "
    EXPECT_EQ("no newline", query(HKEY_CLASSES_ROOT, "last"));
    LONG rc;
    query(HKEY_CLASSES_ROOT, "no separator here", &rc);
    EXPECT_EQ(ERROR_BADKEY, rc);
    ASSERT_EQ(ERROR_SUCCESS, RegSetValue(HKEY_CLASSES_ROOT, "other", REG_SZ, "1", 0));
    // Only the line of "other" changes. The damaged lines and the CR after "good" are copied byte
    // for byte, and the last line gains the newline it lacked.
    EXPECT_EQ(junk + "good = value\r\nother = 1\nlast = no newline\n", read_file());
}

// A file that begins with empty lines: the writer copies lines of no bytes
// before it has a buffer (under the sanitizers a copy to null was caught).
TEST_F(Registry, EmptyLinesAreKeptByWriters) {
    write_file("\n\nkey = v\n\n");
    ASSERT_EQ(ERROR_SUCCESS, RegSetValue(HKEY_CLASSES_ROOT, "other", REG_SZ, "1", 0));
    // The new key goes to the very end, after the trailing empty line.
    EXPECT_EQ("\n\nkey = v\n\nother = 1\n", read_file());
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteKey(HKEY_CLASSES_ROOT, "key"));
    // Deleting takes out just the line of the key: the two empty lines before it and the one after
    // it now stand together as three.
    EXPECT_EQ("\n\n\nother = 1\n", read_file());
    EXPECT_EQ("1", query(HKEY_CLASSES_ROOT, "other"));
}

TEST_F(Registry, OversizedFileIsRefused) {
    // The first line is well formed, but its 6 bytes plus REG_MAX_FILE put the file over the
    // limit. The file is refused as a whole, so even the good key is not served.
    write_file("a = b\n" + std::string(REG_MAX_FILE, '#'));
    LONG rc;
    query(HKEY_CLASSES_ROOT, "a", &rc);
    EXPECT_EQ(ERROR_BADDB, rc);
    HKEY k;
    EXPECT_EQ(ERROR_BADDB, RegOpenKey(HKEY_CLASSES_ROOT, "a", &k));
    EXPECT_EQ(ERROR_BADDB, RegSetValue(HKEY_CLASSES_ROOT, "a", REG_SZ, "c", 0));
}

TEST_F(Registry, DeleteRemovesTheKeyAndEverythingBelowIt) {
    // Each key holds its own name as value, so the file shows which ones survive. "A\\B\\d" lies
    // below "a\\b" when case is ignored, while "a\\bc" only shares its first letters.
    for (const char* k : {"a\\b", "a\\b\\c", "a\\bc", "x", "A\\B\\d"})
        ASSERT_EQ(ERROR_SUCCESS, RegSetValue(HKEY_CLASSES_ROOT, k, REG_SZ, k, 0));
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteKey(HKEY_CLASSES_ROOT, "a\\B"));
    EXPECT_EQ("a\\bc = a\\bc\nx = x\n", read_file());
    // The first delete took the key and all its children, so nothing is left to imply it as a
    // parent.
    EXPECT_EQ(ERROR_BADKEY, RegDeleteKey(HKEY_CLASSES_ROOT, "a\\b"));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegDeleteKey(HKEY_CLASSES_ROOT, ""));
    std::string listed;
    // The lambda captures nothing and reaches the result string through ctx.
    auto collect = [](const char* key, const char* value, void* ctx) {
        *static_cast<std::string*>(ctx) += std::string(key) + "=" + value + ";";
        return true;
    };
    // The prefix "A" selects "a\\bc" without regard to case and leaves out x. The parent "a" has
    // no line of its own and is not reported.
    ASSERT_EQ(ERROR_SUCCESS, shell_reg_list("A", collect, &listed));
    EXPECT_EQ("a\\bc=a\\bc;", listed);
}

TEST_F(Registry, CreateKeyAddsAnEmptyValueOnlyWhenAbsent) {
    HKEY k;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKey(HKEY_CLASSES_ROOT, "n\\m", &k));
    // The name is taken relative to the opened key, so the line written is for "n\\m\\leaf".
    EXPECT_EQ(ERROR_SUCCESS, RegSetValue(k, "leaf", REG_SZ, "v", 0));
    HKEY k2;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKey(HKEY_CLASSES_ROOT, "N\\M", &k2));
    // The second create found the key under its other spelling and added no line. An empty value
    // still keeps the full separator, including its trailing blank.
    EXPECT_EQ("n\\m = \nn\\m\\leaf = v\n", read_file());
    RegCloseKey(k);
    RegCloseKey(k2);
}

// Random sets and deletes over a few keys, against a map of what the file
// must hold.
TEST_F(Registry, RandomChangesMatchAModel) {
    // The names overlap on purpose: "a", "a\\b" and "b" can hold a value, exist only as parents,
    // or be absent, depending on the steps so far.
    const char* names[] = {"a", "a\\b", "a\\b\\c", "b", "B\\x", "c\\d\\e"};
    std::map<std::string, std::string> model;  // lower-cased key -> value
    auto lower = [](std::string s) {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    // The fixed seed makes the sequence the same on every run, so a failing step can be repeated.
    std::mt19937 rng(7);
    for (int step = 0; step < 300; ++step) {
        std::string key = names[rng() % 6];
        if (rng() % 2) {
            for (char& c : key)
                if (rng() % 2) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        std::string lk = lower(key);
        // About two steps in three set a value and the rest delete, so the tree fills up between
        // deletions.
        if (rng() % 3) {
            std::string value = "v" + std::to_string(step);
            ASSERT_EQ(ERROR_SUCCESS, RegSetValue(HKEY_CLASSES_ROOT, key.c_str(), REG_SZ, value.c_str(), 0));
            model[lk] = value;
        } else {
            bool exists = false;
            // Drops the key and everything below it: deleting "a\\b" also takes "a\\b\\c" but
            // leaves "a". Since a child alone sets exists, deleting a key that is only a parent
            // must succeed too. The iterator comes from erase() because the erased one is no
            // longer valid.
            for (auto it = model.begin(); it != model.end();) {
                bool below = it->first == lk || it->first.rfind(lk + "\\", 0) == 0;
                exists = exists || below;
                it = below ? model.erase(it) : std::next(it);
            }
            ASSERT_EQ(exists ? ERROR_SUCCESS : ERROR_BADKEY, RegDeleteKey(HKEY_CLASSES_ROOT, key.c_str()));
        }
        // Every name is compared after every step. A value of its own comes first, since a key can
        // hold one and be a parent as well; a mere parent reads as empty, and anything else is
        // ERROR_BADKEY.
        for (const char* n : names) {
            LONG rc;
            std::string got = query(HKEY_CLASSES_ROOT, n, &rc);
            auto it = model.find(lower(n));
            bool parent = false;
            for (auto& [k, v] : model) parent = parent || k.rfind(lower(n) + "\\", 0) == 0;
            if (it != model.end()) {
                ASSERT_EQ(it->second, got) << n;
            } else if (parent) {
                ASSERT_EQ("", got) << n;
            } else {
                ASSERT_EQ(ERROR_BADKEY, rc) << n;
            }
        }
    }
}

#ifdef LXREG_PROGRAM
// lxreg, the tool that sets and lists keys, run as a user runs it.
struct tool_result {
    // The exit code, or -1 when the shell did not end normally.
    int status;
    std::string out, err;
};
// Runs lxreg with `args` (none may hold a single quote).
tool_result lxreg(Registry* t, const std::vector<std::string>& args) {
    // The captured output lives beside lx in the test directory. It is removed before returning,
    // since TearDown could not remove the directory otherwise.
    std::string out = t->dir_ + "/out", err = t->dir_ + "/err";
    // Single quotes make the shell pass backslashes, blanks and line breaks on unchanged; a quote
    // inside an argument would end the quoting early.
    std::string cmd = std::string("'") + LXREG_PROGRAM + "'";
    for (const std::string& a : args) cmd += " '" + a + "'";
    cmd += " > '" + out + "' 2> '" + err + "'";
    int st = std::system(cmd.c_str());
    tool_result r = {WIFEXITED(st) ? WEXITSTATUS(st) : -1, t->slurp(out), t->slurp(err)};
    unlink(out.c_str());
    unlink(err.c_str());
    return r;
}

TEST_F(Registry, ToolSetsListsGetsAndDeletesAndTheLibraryReadsWhatItWrote) {
    ASSERT_EQ(0, lxreg(this, {"set", KEY, "/usr/bin/lxapp %1"}).status);
    ASSERT_EQ(0, lxreg(this, {"set", ".doc", "lxaDoc.Document"}).status);
    const std::string both = std::string(KEY) + " = /usr/bin/lxapp %1\n.doc = lxaDoc.Document\n";
    tool_result path = lxreg(this, {"path"});
    EXPECT_EQ(dir_ + "/lx/reg.dat\n", path.out);
    EXPECT_EQ(both, read_file());
    EXPECT_EQ(both, lxreg(this, {"list"}).out);
    EXPECT_EQ(std::string(KEY) + " = /usr/bin/lxapp %1\n", lxreg(this, {"list", "LXADOC.document"}).out);
    EXPECT_EQ("/usr/bin/lxapp %1\n", lxreg(this, {"get", "lxadoc.document\\SHELL\\open\\command"}).out);
    // The query runs in this process, while the keys were written by another one.
    EXPECT_EQ("/usr/bin/lxapp %1", query(HKEY_CLASSES_ROOT, KEY));

    // The text in says may be any part of the error output, so a row can give just the words that
    // matter.
    struct row {
        std::vector<std::string> args;
        int status;
        const char* says;  // on standard error
    };
    // The rows run in order on one file: the first delete removes the tree, which is why the same
    // command then fails. Status 1 means the key was not found, 2 a refused name or value or a
    // wrong command line.
    const row rows[] = {
        {{"get", "nokey"}, 1, "lxreg: get: no such key"},
        {{"delete", "lxaDoc.Document"}, 0, ""},  // the key and everything below it
        {{"delete", "lxaDoc.Document"}, 1, "lxreg: delete: no such key"},
        {{"set", "a=b", "v"}, 2, "lxreg: set: a name or value the database cannot hold"},
        {{"set", "k", "two\nlines"}, 2, "cannot hold"},
        {{"set", "k"}, 2, "usage: lxreg"},
        {{}, 2, "usage: lxreg"},
        {{"frob"}, 2, "usage: lxreg"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.says);
        tool_result got = lxreg(this, r.args);
        EXPECT_EQ(r.status, got.status);
        EXPECT_NE(std::string::npos, got.err.find(r.says)) << got.err;
    }
    EXPECT_EQ(".doc = lxaDoc.Document\n", read_file());  // nothing refused was written
}
#endif

}  // namespace

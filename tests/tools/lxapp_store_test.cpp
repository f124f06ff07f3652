// lxapp_store_test.cpp: lxapp's documents in their ISAM set: stored and read
// back byte for byte, listed by date, names that are not documents' names,
// records damaged on disk, a set that cannot be opened, and writes that fail.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/kernel/kernel.h"
#include "tools/lxapp_store.h"

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

struct DocStoreTest : ::testing::Test {
    std::string dir, folder;
    doc_store store{};
    void SetUp() override {
        char tmpl[] = "/tmp/lxapp_store_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        folder = dir + "/data/lxapp";  // made with the folder above it
        ASSERT_EQ(DOC_OK, doc_store_open(&store, folder.c_str()));
    }
    void TearDown() override {
        fault_reset();
        EXPECT_EQ(DOC_OK, doc_store_close(&store));
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(0, std::system(cmd.c_str()));
    }
    std::string load(const char* name, int* result = nullptr, uint32_t* changed = nullptr) {
        char* text = nullptr;
        uint32_t n = 0;
        int rc = doc_load(&store, name, &text, &n, changed);
        if (result) *result = rc;
        std::string s = text ? std::string(text, n) : std::string();
        std::free(text);
        return s;
    }
    int save(const char* name, const std::string& text, uint32_t changed = 1000) {
        return doc_save(&store, name, text.data(), uint32_t(text.size()), changed);
    }
    std::vector<std::string> listed() {
        doc_entry entries[DOC_LIST_MAX];
        int n = 0;
        EXPECT_EQ(DOC_OK, doc_list(&store, entries, DOC_LIST_MAX, &n));
        std::vector<std::string> names;
        for (int i = 0; i < n; ++i) names.push_back(entries[i].name);
        return names;
    }
    std::string dat() { return folder + "/documents.dat"; }
};

// Styled text with every byte value a text can hold (no zero).
std::string styled_text(size_t n) {
    std::string t = "\x7F" "BW\x7F" "Title\r\n\x7F" "LW\x7F";
    for (size_t i = 0; t.size() < n; ++i) t += char(1 + i % 255);
    return t;
}

TEST_F(DocStoreTest, DocumentsComeBackExactlyAndAreListedNewestFirst) {
    const std::string letter = styled_text(3000), note = "\x7F" "BW\x7F" "short\r\n";
    ASSERT_EQ(DOC_OK, save("letter", letter, 2000));
    ASSERT_EQ(DOC_OK, save("note", note, 3000));
    ASSERT_EQ(DOC_OK, save(std::string(DOC_NAME_MAX, 'n').c_str(), "x", 1500));  // a name as long as the key
    EXPECT_EQ((std::vector<std::string>{"note", "letter", std::string(DOC_NAME_MAX, 'n')}), listed());
    // Replaced by a longer and then a shorter text; a later date moves it first.
    const std::string longer = styled_text(DOC_TEXT_MAX);
    ASSERT_EQ(DOC_OK, save("letter", longer, 4000));
    EXPECT_EQ((std::vector<std::string>{"letter", "note", std::string(DOC_NAME_MAX, 'n')}), listed());
    ASSERT_EQ(DOC_OK, save("note", "", 5000));
    // A store opened again (as by the next start) reads what was written.
    doc_store again{};
    ASSERT_EQ(DOC_OK, doc_store_open(&again, folder.c_str()));
    store = again;
    int rc = -1;
    uint32_t changed = 0;
    EXPECT_EQ(longer, load("letter", &rc, &changed));
    EXPECT_EQ(DOC_OK, rc);
    EXPECT_EQ(4000u, changed);
    EXPECT_EQ("", load("note", &rc));
    EXPECT_EQ(DOC_OK, rc);
    EXPECT_TRUE(doc_exists(&store, "note"));
    EXPECT_FALSE(doc_exists(&store, "Note"));  // names are bytes: case matters
    load("missing", &rc);
    EXPECT_EQ(DOC_NOT_FOUND, rc);
    EXPECT_EQ(DOC_TOO_LONG, save("big", std::string(DOC_TEXT_MAX + 1, 'x')));
}

TEST_F(DocStoreTest, NamesThatAreNotDocumentsNamesAreRefusedAndNothingIsMade) {
    struct bad_name {
        const char* label;
        std::string name;
    };
    const bad_name cases[] = {
        {"empty", ""},
        {"slash", "a/b"},
        {"path out", "../../etc/passwd"},
        {"dot", "."},
        {"dot dot", ".."},
        {"control", "a\x01z"},
        {"line feed", "a\nz"},
        {"delete", "a\x7Fz"},
        {"longer than the key", std::string(DOC_NAME_MAX + 1, 'x')},
    };
    for (const bad_name& c : cases) {
        SCOPED_TRACE(c.label);
        const char* why = nullptr;
        EXPECT_EQ(DOC_BAD_NAME, doc_name_check(c.name.data(), c.name.size(), &why));
        EXPECT_NE('\0', why[0]);
        EXPECT_EQ(DOC_BAD_NAME, save(c.name.c_str(), "text"));
    }
    const std::string with_nul("a\0b", 3);
    EXPECT_EQ(DOC_BAD_NAME, doc_name_check(with_nul.data(), with_nul.size(), nullptr));
    EXPECT_EQ(DOC_OK, doc_name_check("Brief an Müller.txt", std::strlen("Brief an Müller.txt"), nullptr));
    EXPECT_TRUE(listed().empty());
    // The folder holds the set's two files and nothing else; nothing appeared above it.
    std::string ls = "ls -A '" + dir + "' '" + folder + "' > '" + dir + ".ls'";
    ASSERT_EQ(0, std::system(ls.c_str()));
    EXPECT_EQ(dir + ":\ndata\n\n" + folder + ":\ndocuments.dat\ndocuments.idx\n", read_file(dir + ".ls"));
    std::remove((dir + ".ls").c_str());
}

TEST_F(DocStoreTest, DamagedRecordsAreReportedAsDamaged) {
    const std::string text = styled_text(500);
    ASSERT_EQ(DOC_OK, save("doc", text));
    const std::string good = read_file(dat());
    const size_t at = good.find("LXDC");
    ASSERT_NE(std::string::npos, at);
    struct patch {
        const char* label;
        size_t offset;  // from the record's start
        char value;
    };
    const patch patches[] = {
        {"magic", 0, 'X'},
        {"text length", 8, char(0x7F)},
        {"hash", 12, char(0x55)},
        {"version", 16, 2},
        {"name", 20, 'e'},  // a record filed under "doc" that names another
        {"a text byte", 84 + 100, char(0xAA)},
        {"a zero in the text", 84 + 7, 0},
    };
    for (const patch& p : patches) {
        SCOPED_TRACE(p.label);
        std::string bad = good;
        ASSERT_NE(bad[at + p.offset], p.value);
        bad[at + p.offset] = p.value;
        write_file(dat(), bad);
        int rc = -1;
        EXPECT_EQ("", load("doc", &rc));
        EXPECT_EQ(DOC_DAMAGED, rc);
    }
    write_file(dat(), good);
    EXPECT_EQ(text, load("doc"));
}

TEST_F(DocStoreTest, SetThatCannotBeOpenedFailsEveryCallAndKeepsNothingHalfDone) {
    ASSERT_EQ(DOC_OK, save("doc", "kept"));
    const std::string good = read_file(dat());
    write_file(dat(), "not a data file");
    int rc = -1;
    load("doc", &rc);
    EXPECT_EQ(DOC_NO_STORE, rc);
    EXPECT_EQ(DOC_NO_STORE, save("doc", "new"));
    doc_entry e[4];
    int n = 0;
    EXPECT_EQ(DOC_NO_STORE, doc_list(&store, e, 4, &n));
    EXPECT_NE(0, store.engine_error);
    write_file(dat(), good);
    EXPECT_EQ("kept", load("doc"));
    // A folder that is a file.
    write_file(dir + "/plain", "x");
    doc_store other{};
    EXPECT_EQ(DOC_NO_STORE, doc_store_open(&other, (dir + "/plain/lxapp").c_str()));
}

// A write that fails (a full disk) at each write of a save in turn: the save
// reports it, and the document stored before is still there, whole.
TEST_F(DocStoreTest, FailedWritesLeaveTheStoredDocumentAsItWas) {
    const std::string before = styled_text(2000), after = styled_text(2600);
    ASSERT_EQ(DOC_OK, save("doc", before, 10));
    for (uint32_t n = 1;; ++n) {
        SCOPED_TRACE(n);
        ASSERT_LT(n, 200u);
        fault_reset();
        fault_fail_nth(FAULT_WRITE, n, ENOSPC);
        int rc = save("doc", after, 20);
        fault_reset();
        if (rc == DOC_OK) break;
        EXPECT_TRUE(rc == DOC_WRITE || rc == DOC_NO_STORE) << rc;
        int loaded = -1;
        std::string now = load("doc", &loaded);
        EXPECT_EQ(DOC_OK, loaded);
        EXPECT_TRUE(now == before || now == after);
        ASSERT_EQ(DOC_OK, save("doc", before, 10));  // back to the start for the next write
    }
    EXPECT_EQ(after, load("doc"));
}

}  // namespace

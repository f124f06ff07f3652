// Tests of ISAM parameter files: the text as tokens (line ends, carriage
// returns, tabs, NUL bytes, ^Z), the tables and files CREISAM and OPNISAM
// leave, and every refusal with the engine and the folder it leaves behind.
#include "engine/core/le.h"
#include "engine/isam/isam_params.h"
#include "tests/engine/isam/isam_fixture.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>

namespace {

// Two data files: D (64-byte records) with index file I (an unsigned id
// with duplicates, and as member 2 a name without case) and index file J (a
// null-key code); V, variable-length, with index file W over its first
// variable field. '@' stands for the test's folder.
const char BASE[] =
    "10 4 8 2\n"
    "0 @D 64 0 0 3\n"
    "first last\n"
    "1 @I 12 0 1 1 0 0 0 32 1\n"
    "byid\n"
    "0 8 1\n"
    "2 20 0 0 0 32 1\n"
    "byname\n"
    "8 20 2\n"
    "3 @J 4 0 0 0 0 0 1 32 1\n"
    "bycode\n"
    "28 4 0\n"
    "4 @V 16 0 4 1\n"
    "f2 l2\n"
    "5 @W 10 0 0 0 0 0 0 32 1\n"
    "byvar\n"
    "0 10 4\n";

// The tables BASE leaves.
const char BASE_TABLES[] =
    "data 0 status 1 record 64 fields first last\n"
    "1 status 1 of 0 null 0 empty 32 name byid key 12 dup 1 var 0 segments 0/8/1\n"
    "2 status 1 of 0 null 0 empty 32 name byname key 20 dup 0 var 0 segments 8/20/2\n"
    "3 status 1 of 0 null 1 empty 32 name bycode key 4 dup 0 var 0 segments 28/4/0\n"
    "data 4 status 1 record 16 fields f2 l2\n"
    "5 status 1 of 4 null 0 empty 32 name byvar key 10 dup 0 var 1 segments 0/10/4\n";

const char* const BASE_FILES[] = {"D", "I", "J", "V", "W"};

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
    return s;
}

class IsamParams : public IsamTest {
protected:
    std::string prm() const { return path("p.prm"); }
    std::string in_folder(const std::string& text) const { return replace_all(text, "@", dir_ + "/"); }
    void write(const std::string& text) const {
        std::ofstream out(prm(), std::ios::binary);
        out << in_folder(text);
    }
    int create(const std::string& text, int16_t options = 0) const {
        write(text);
        return CREISAMX(prm().c_str(), options, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    int open(const std::string& text, int16_t options = 0) const {
        write(text);
        return OPNISAMX(prm().c_str(), options, nullptr, nullptr, nullptr, nullptr);
    }
    // The files of the folder but the parameter file.
    std::set<std::string> on_disk() const {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir_))
            if (e.path().filename() != "p.prm") names.insert(e.path().filename().string());
        return names;
    }
    void remove_all_files() const {
        for (const std::string& n : on_disk()) std::filesystem::remove(path(n.c_str()));
    }

    // What the ISAM tables say of the data files listed, as text.
    static std::string tables(std::initializer_list<int> data_files) {
        const isam_state* is = isam_state_of(gs());
        std::ostringstream o;
        for (int d : data_files) {
            const isam_entry& e = is->isam_table[d];
            o << "data " << d << " status " << e.isam_status << " record " << fcb(d)->hdr.record_length << " fields "
              << (e.first_field_name ? e.first_field_name : "-") << ' ' << (e.last_field_name ? e.last_field_name : "-")
              << '\n';
            for (int i = 0; i < ISAM_MAX_KEYS && is->key_lists[d][i] >= 0; ++i) {
                const int k = is->key_lists[d][i];
                const isam_entry& x = is->isam_table[k];
                o << k << " status " << x.isam_status << " of " << x.data_file_no << " null " << x.null_key_flag
                  << " empty " << int(x.empty_char) << " name " << (x.index_name ? x.index_name : "-") << " key "
                  << fcb(k)->hdr.key_length << " dup " << int(fcb(k)->hdr.duplicates) << " var "
                  << int(x.needs_var_part) << " segments";
                for (int s = 0; s < ISAM_MAX_SEGMENTS && is->segment_table[k][s].offset != -1; ++s) {
                    const isam_segment& g = is->segment_table[k][s];
                    o << ' ' << g.offset << '/' << g.length << '/' << g.mode;
                }
                o << '\n';
            }
        }
        return o.str();
    }
};

// The same parameter file in every form text takes gives the same tables
// and files: line ends, CR LF, tabs and runs of blanks, NUL bytes between
// tokens, a megabyte of blank lines, all on one line; what follows the last
// data file's block is never read.
TEST_F(IsamParams, EveryFormOfTheTextGivesTheSameSets) {
    const std::string base = BASE;
    struct form {
        const char* label;
        std::string text;
    };
    const form forms[] = {
        {"line feeds", base},
        {"CR LF", replace_all(base, "\n", "\r\n")},
        {"tabs and runs of blanks", replace_all(base, "\n", " \t  \t")},
        {"NUL bytes between tokens", replace_all(replace_all(base, "\n", std::string(2, '\0')), " ", std::string(1, '\0'))},
        {"a megabyte of blank lines first", std::string(1 << 20, '\n') + base},
        {"one line", replace_all(base, "\n", " ")},
        {"words after the end", base + "no more blocks are read"},
    };
    for (const form& f : forms) {
        SCOPED_TRACE(f.label);
        ASSERT_EQ(0, create(f.text));
        EXPECT_EQ(0, gs()->isam_error);
        EXPECT_EQ(0, gs()->isam_file);
        EXPECT_EQ(BASE_TABLES, tables({0, 4}));
        // Names exactly as written: no extension added.
        EXPECT_EQ(std::set<std::string>(std::begin(BASE_FILES), std::end(BASE_FILES)), on_disk());
        EXPECT_EQ(0, CLISAM());
        remove_all_files();
    }
}

// A set made from a parameter file works like any other, and opens again
// from the same file.
TEST_F(IsamParams, CreatedSetsWorkAndOpenAgain) {
    write(BASE);
    ASSERT_EQ(0, CREISAM(prm().c_str()));
    EXPECT_EQ(33, gs()->init_options);  // targets in key form
    uint8_t rec[64];
    const char* names[] = {"carol", "Alice", "bob"};
    for (uint32_t i = 0; i < 3; ++i) {
        std::memset(rec, ' ', sizeof rec);
        put_u32(rec, 10 - i);
        put_u32(rec + 4, 0);
        std::memcpy(rec + 8, names[i], std::strlen(names[i]));
        ASSERT_EQ(0, ADDREC(0, rec));
    }
    uint8_t var[40] = {};
    std::memcpy(var + 16, "tail", 4);
    ASSERT_EQ(0, ADDVREC(4, var, 21));
    char buffer[64];
    ASSERT_EQ(0, GETNAM(2, buffer, sizeof buffer, 3));
    EXPECT_STREQ("byname", buffer);
    ASSERT_EQ(0, GETNAM(0, buffer, sizeof buffer, 2));
    EXPECT_STREQ("last", buffer);
    EXPECT_EQ(0, CLISAM());

    ASSERT_EQ(0, OPNISAM(prm().c_str()));
    EXPECT_EQ(BASE_TABLES, tables({0, 4}));
    EXPECT_EQ(3u, fcb(2)->hdr.entry_count);
    ASSERT_EQ(0, FRSREC(2, rec));  // by name, without case
    EXPECT_EQ(0, std::memcmp(rec + 8, "Alice", 5));
    ASSERT_EQ(0, NXTREC(2, rec));
    EXPECT_EQ(0, std::memcmp(rec + 8, "bob", 3));
    EXPECT_EQ(E_NO_KEY, FRSREC(3, rec));  // the codes are all blank: no keys there
    EXPECT_EQ(1u, fcb(5)->hdr.entry_count);
    EXPECT_EQ(0, CLRFIL(0));
    EXPECT_EQ(0, CLRFIL(4));
    EXPECT_EQ(0, CLISAM());
    // init_options as given to the X call.
    ASSERT_EQ(0, open(BASE, 0));
    EXPECT_EQ(0, gs()->init_options);
    EXPECT_EQ(0, CLISAM());
}

// A header that asks for no data files starts the engine and opens nothing.
TEST_F(IsamParams, NoDataFilesOnlyStartsTheEngine) {
    ASSERT_EQ(0, create("6 0 4 0"));
    EXPECT_EQ(1, gs()->is_initialized);
    EXPECT_EQ(1, isam_state_of(gs())->isam_initialized);
    EXPECT_EQ(3, gs()->max_files);
    EXPECT_EQ(512u, gs()->node_size);
    EXPECT_TRUE(on_disk().empty());
    EXPECT_EQ(0, CLISAM());
}

// An engine initialised already is refused, and stays as it was with its
// files open.
TEST_F(IsamParams, AnEngineInitialisedAlreadyIsLeftAlone) {
    init_isam();
    set_desc s = make_set("mine", 20);
    s.add_index(4, 0, {{0, 4, 0}});
    ASSERT_EQ(0, CREIFIL(s.get()));
    EXPECT_EQ(E_ALREADY_INITIALIZED, create(BASE));
    EXPECT_EQ(E_ALREADY_INITIALIZED, gs()->isam_error);
    EXPECT_EQ(1, gs()->is_initialized);
    EXPECT_EQ(FCB_OPEN, fcb(0)->status);
    EXPECT_EQ(ISAM_STATUS_IFIL, isam_state_of(gs())->isam_table[0].isam_status);
    EXPECT_EQ(E_ALREADY_INITIALIZED, open(BASE));
    EXPECT_EQ(0, CLIFIL(s.get()));
    EXPECT_EQ(0, CLISAM());
}

// Every refusal: its number and file, and afterwards no engine (the state
// block current, not initialised, the error in it), no file handle open, and
// in the folder only what was there before the call.
TEST_F(IsamParams, Refusals) {
    const std::string base = BASE;
    std::string members = "10 33 8 1\n0 @D 64 0 0 2\nf l\n1 @A 4 0 0 0 0 0 0 32 1 a 0 4 0\n"
                          "2 @B 4 0 0 31 0 0 0 32 1 b 0 4 0\n";
    for (int k = 3; k <= 33; ++k) members += std::to_string(k) + " 4 0 0 0 32 1 m 0 4 0\n";
    enum before { NOTHING, DATA_FILE, SETS };  // what the folder holds before the call
    struct refusal {
        const char* label;
        bool creates;
        before folder;
        std::string text;
        int error, file;
    };
    const std::string cut_member = base.substr(0, base.find("2 20 0"));
    const refusal cases[] = {
        {"header of three numbers", true, NOTHING, "10 3 8", E_PARAM_HEADER, 0},
        {"header with a word", true, NOTHING, "10 x 8 1", E_PARAM_HEADER, 0},
        {"header number beyond 16 bits", true, NOTHING, "10 3 99999 1", E_PARAM_HEADER, 0},
        {"more than 50 files", true, NOTHING, "10 40 8 11", E_PARAM_TOO_MANY_FILES, 0},
        {"48 files", true, NOTHING, "10 40 8 8", E_SORT_KEY_ROOM, 0},
        {"data file record cut short", true, NOTHING, "10 0 8 1 0 @D 64 0", E_PARAM_DATA_RECORD, 0},
        {"second data file record cut short", true, NOTHING, "10 0 8 2 0 @D 64 0 0 0 f l 1 @E", E_PARAM_DATA_RECORD, 1},
        {"data file name of a megabyte", true, NOTHING, "10 0 8 1 0 " + std::string(1 << 20, 'n') + " 64 0 0 0 f l",
         E_PARAM_DATA_RECORD, 0},
        {"data file name of 256 characters", true, NOTHING, "10 0 8 1 0 @" + std::string(256, 'n') + " 64 0 0 0 f l",
         E_PARAM_DATA_RECORD, 0},
        {"NUL inside a data file name", true, NOTHING, "10 0 8 1 0 @D" + std::string(1, '\0') + "x 64 0 0 0 f l",
         E_PARAM_DATA_RECORD, 0},
        {"record length beyond 16 bits", true, NOTHING, "10 0 8 1 0 @D 99999999999 0 0 0 f l", E_PARAM_DATA_RECORD, 0},
        {"negative index count", true, NOTHING, "10 0 8 1 0 @D 64 0 0 -1 f l", E_PARAM_DATA_RECORD, 0},
        {"33 indexes announced", true, NOTHING, "10 40 8 1 0 @D 64 0 0 33 f l", E_PARAM_TOO_MANY_KEYS, 0},
        {"a 33rd index through members", true, NOTHING, members, E_PARAM_TOO_MANY_KEYS, 0},
        {"member key number skips one", true, NOTHING, replace_all(base, "2 20 0 0", "3 20 0 0"),
         E_PARAM_MEMBER_KEY_NUMBER, 2},
        {"13 segments", true, NOTHING, replace_all(base, "0 0 0 32 1\nbyid", "0 0 0 32 13\nbyid"),
         E_PARAM_TOO_MANY_SEGMENTS, 1},
        {"no segments", true, NOTHING, replace_all(base, "0 0 0 32 1\nbyid", "0 0 0 32 0\nbyid"),
         E_PARAM_TOO_MANY_SEGMENTS, 1},
        {"negative segment count", true, NOTHING, replace_all(base, "0 0 0 32 1\nbyid", "0 0 0 32 -1\nbyid"),
         E_PARAM_TOO_MANY_SEGMENTS, 1},
        {"member with 13 segments", true, NOTHING, replace_all(base, "0 0 0 32 1\nbyname", "0 0 0 32 13\nbyname"),
         E_PARAM_TOO_MANY_SEGMENTS, 2},
        {"segment record cut short", true, NOTHING, base.substr(0, base.find("0 8 1") + 3), E_PARAM_SEGMENT_RECORD, 1},
        {"segment record with a word", true, NOTHING, replace_all(base, "0 8 1", "0 eight 1"), E_PARAM_SEGMENT_RECORD, 1},
        {"index file record cut short", true, NOTHING, base.substr(0, base.find("1 @I 12") + 10), E_PARAM_INDEX_RECORD,
         0},
        {"members negative", true, NOTHING, replace_all(base, "12 0 1 1 0", "12 0 1 -1 0"), E_PARAM_INDEX_RECORD, 0},
        {"segments do not add up", true, NOTHING, replace_all(base, "0 8 1", "0 6 1"), E_SEGMENT_LENGTH, 1},
        {"member record cut short", true, NOTHING, cut_member + "2 20 0", E_MEMBER_RECORD, 2},
        {"^Z ends the file", true, NOTHING, cut_member + "\x1a" + base.substr(cut_member.size()), E_MEMBER_RECORD, 2},
        {"symbolic name missing", true, NOTHING, base.substr(0, base.find("byid")), E_PARAM_KEY_NAME, 1},
        {"last field name missing", true, NOTHING, "10 0 8 1 0 @D 64 0 0 0 first", E_PARAM_FIELD_NAME, 0},
        {"field name of 256 characters", true, NOTHING, "10 0 8 1 0 @D 64 0 0 0 f " + std::string(256, 'l'),
         E_PARAM_FIELD_NAME, 0},
        {"data file number at the file count", true, NOTHING, "10 0 8 1 4 @D 64 0 0 0 f l", E_FILE_NUMBER_RANGE, 4},
        {"negative data file number", true, NOTHING, "10 0 8 1 -1 @D 64 0 0 0 f l", E_FILE_NUMBER_RANGE, -1},
        {"member number past the file count", true, NOTHING, replace_all(base, "10 4 8 2", "10 -2 8 1"),
         E_FILE_NUMBER_RANGE, 1},
        {"two data files at one number", true, NOTHING, "10 0 8 2 0 @D 64 0 0 0 f l 0 @E 64 0 0 0 f l",
         E_FILE_NUMBER_IN_USE, 0},
        {"an index at its data file's number", true, NOTHING, replace_all(base, "1 @I", "0 @I"), E_FILE_NUMBER_IN_USE, 0},
        {"a data file at a member's number", true, NOTHING, replace_all(base, "4 @V", "2 @V"), E_FILE_NUMBER_IN_USE, 2},
        {"record too short for the engine", true, NOTHING, "10 0 8 1 0 @D 3 0 0 0 f l", E_RECORD_TOO_SHORT, 0},
        {"data file exists", true, DATA_FILE, base, E_DATA_EXISTS, 0},
        {"an index file exists", true, SETS, replace_all(base, "@D", "@E"), E_INDEX_EXISTS, 1},
        {"open: no data file", false, NOTHING, base, E_OPEN_FAILED, 0},
        {"open: the last index file missing", false, SETS, replace_all(base, "@W", "@X"), E_OPEN_FAILED, 5},
        {"open: 13 segments", false, SETS, replace_all(base, "0 0 0 32 1\nbyvar", "0 0 0 32 13\nbyvar"),
         E_PARAM_TOO_MANY_SEGMENTS, 5},
        // A text that says otherwise than the files: buffers sized from it
        // would not hold what the engine reads.
        {"open: another record length", false, SETS, replace_all(base, "0 @D 64", "0 @D 65"), E_BAD_IFIL, 0},
        {"open: another key length", false, SETS,
         replace_all(replace_all(base, "1 @I 12", "1 @I 16"), "0 8 1", "0 12 1"), E_SEGMENT_LENGTH, 1},
        {"open: another key length of a member", false, SETS,
         replace_all(base, "2 20 0 0 0 32 1\nbyname\n8 20 2", "2 24 0 0 0 32 1\nbyname\n8 24 2"),
         E_SEGMENT_LENGTH, 2},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.folder == DATA_FILE) {
            std::ofstream(path("D")) << "not ours";
        } else if (c.folder == SETS) {
            ASSERT_EQ(0, create(BASE));
            ASSERT_EQ(0, CLISAM());
        }
        const std::set<std::string> before = on_disk();
        const int handles = kernel_open_files();
        const int rc = c.creates ? create(c.text) : open(c.text);
        EXPECT_EQ(c.error, rc);
        ASSERT_NE(nullptr, gs());
        EXPECT_EQ(c.error, gs()->isam_error);
        EXPECT_EQ(c.file, gs()->isam_file);
        EXPECT_EQ(0, gs()->is_initialized);
        EXPECT_EQ(0, isam_state_of(gs())->isam_initialized);
        EXPECT_EQ(handles, kernel_open_files());
        EXPECT_EQ(before, on_disk());
        if (c.folder == DATA_FILE) {
            EXPECT_EQ("not ours", disk(path("D")));
        }
        remove_all_files();
    }
    std::filesystem::remove(prm());
    EXPECT_EQ(E_PARAM_OPEN, CREISAM(prm().c_str()));
    EXPECT_EQ(E_PARAM_OPEN, gs()->isam_error);
    EXPECT_EQ(E_PARAM_OPEN, OPNISAM(nullptr));
}

// A create that failed after it made files leaves none behind, so the same
// call succeeds once the text is right.
TEST_F(IsamParams, ACreateThatFailedCanBeRunAgain) {
    const std::string bad = replace_all(BASE, "0 10 4", "0 9 4");  // W's segment: 9 of 10 bytes
    EXPECT_EQ(E_SEGMENT_LENGTH, create(bad));
    EXPECT_EQ(5, gs()->isam_file);
    EXPECT_TRUE(on_disk().empty());
    EXPECT_EQ(E_SEGMENT_LENGTH, create(bad));
    ASSERT_EQ(0, create(BASE));
    EXPECT_EQ(0, CLISAM());
}

}  // namespace

namespace {

bool ends_with_v(const char* name, void*) {
    const size_t n = std::strlen(name);
    return n > 0 && name[n - 1] == 'V';
}

// The description of one data file block, read without an engine and
// without a file but the text: every field of the second block, the
// first's only read; a text without that block, or one that cannot be
// read, gives the open's error numbers.
TEST_F(IsamParams, DescribeReadsOneBlockWithoutAnEngine) {
    write(BASE);
    param_set ps;
    ASSERT_EQ(0, params_describe(prm().c_str(), ends_with_v, nullptr, &ps));
    EXPECT_TRUE(on_disk().empty());
    EXPECT_EQ(in_folder("@V"), ps.ifil.file_name);
    EXPECT_EQ(4, ps.ifil.data_file_no);
    EXPECT_EQ(16, ps.ifil.record_length);
    EXPECT_EQ(FM_VARIABLE, ps.ifil.data_mode);
    EXPECT_EQ(8, ps.sectors);
    ASSERT_EQ(1, ps.ifil.index_count);
    const IKEY& k = ps.ifil.indexes[0];
    EXPECT_EQ(in_folder("@W"), k.index_file);
    EXPECT_STREQ("byvar", k.index_name);
    EXPECT_EQ(10, k.key_length);
    ASSERT_EQ(1, k.segment_count);
    EXPECT_EQ(4, k.segments[0].mode);
    EXPECT_STREQ("f2", ps.first_field);

    auto all = [](const char*, void*) { return true; };
    ASSERT_EQ(0, params_describe(prm().c_str(), all, nullptr, &ps));
    ASSERT_EQ(3, ps.ifil.index_count);
    EXPECT_EQ(in_folder("@I"), ps.keys[0].index_file);
    EXPECT_EQ(nullptr, ps.keys[1].index_file);  // member 1 of I
    EXPECT_EQ(2, ps.key_numbers[1]);
    EXPECT_EQ(in_folder("@J"), ps.keys[2].index_file);
    EXPECT_EQ(1, ps.keys[2].null_key);

    auto none = [](const char*, void*) { return false; };
    EXPECT_EQ(E_OPEN_FAILED, params_describe(prm().c_str(), none, nullptr, &ps));
    EXPECT_EQ(E_PARAM_OPEN, params_describe(path("none").c_str(), all, nullptr, &ps));
    write(replace_all(BASE, "5 @W 10 0 0 0 0 0 0 32 1", "5 @W 10 0 0"));
    EXPECT_EQ(E_PARAM_INDEX_RECORD, params_describe(prm().c_str(), ends_with_v, nullptr, &ps));
}

}  // namespace

// Tests of the error words, the message table, VIEWQUARNERROR, _IERR, the
// formatted boxes and the fatal stops.
#include "engine/core/errors.h"
#include "tests/engine/core/core_fixture.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

using ErrorsTest = CoreTest;

// One call of VIEWQUARNERROR: the words stored in the current block beforehand, and the box they
// must give. Rows are filled by position, so the order of the fields matters.
struct view_case {
    const char* what;
    int16_t error_code, system_io_code, isam_error, isam_file;
    const char* text;     // null: nothing is shown
    const char* caption;
};

// Together the rows fix the order of choice. A nonzero error_code wins, and the file is named only
// when isam_error holds the same number: 26 with 26 shows "in file #4", but 12 with 101 shows #12
// and no file. With error_code 0 the ISAM word comes next, always with its file, and the system
// word comes last, under its own caption. The text is looked up by number whichever word was
// chosen; a number without one still gives the "Error #" line.
const view_case view_cases[] = {
    {"all words zero", 0, 0, 0, 0, nullptr, nullptr},
    {"plain error with text", 2, 0, 0, 0, "Error #2\n key value already exists ", "quarn Error"},
    {"only the system word", 0, 5, 0, 0,
     "Error #5\n cannot call delete w/o verification with duplicate keys ", "quarn System Error"},
    {"only the ISAM word", 0, 0, 101, 3, "Error #101 in file #3\n could not find isam keyno request ", "quarn Error"},
    {"error_code equal to isam_error", 26, 0, 26, 4, "Error #26 in file #4\n file number not active ", "quarn Error"},
    {"error_code wins over isam_error", 12, 0, 101, 3, "Error #12\n could not open file: not there or locked ",
     "quarn Error"},
    {"ISAM word wins over the system word", 0, 13, 48, 2,
     "Error #48 in file #2\n operation incompatible with type of file ", "quarn Error"},
    {"number without text", 8, 0, 0, 0, "Error #8\n", "quarn Error"},
    {"large number without text", 300, 0, 0, 0, "Error #300\n", "quarn Error"},
    {"registry number", 0, 0, 516, 1, "Error #516 in file #1\n", "quarn Error"},
    {"negative number", -3, 0, 0, 0, "Error #-3\n", "quarn Error"},
    {"system word without text", 0, 9, 0, 0, "Error #9\n", "quarn System Error"},
    {"longest text with the widest file line", 114, 0, 114, -32768,
     "Error #114 in file #-32768\n 1st byte of data record equals delete flag or bad variable length record mark ",
     "quarn Error"},
    {"text without blanks at the end", 58, 0, 0, 0,
     "Error #58\n LOADKEY called with incorrect key number. You cannot continue.", "quarn Error"},
};

// All rows share one block, so each row stores all four words and nothing carries over from the
// row before.
TEST_F(ErrorsTest, ViewquarnerrorShowsTheChosenWordWithItsText) {
    ASSERT_NE(nullptr, INITQUARNGV());
    for (const view_case& c : view_cases) {
        SCOPED_TRACE(c.what);
        global_state* g = gs();
        g->error_code = c.error_code;
        g->system_io_code = c.system_io_code;
        g->isam_error = c.isam_error;
        g->isam_file = c.isam_file;
        // Boxes add up over the rows, since the fixture clears them only in SetUp; each row
        // therefore compares with the count just before its call.
        uint32_t shown = kernel_message_box_count();
        int16_t rc = VIEWQUARNERROR(0x1234);
        if (!c.text) {
            EXPECT_EQ(0, rc);
            EXPECT_EQ(shown, kernel_message_box_count());
            continue;
        }
        EXPECT_EQ(1, rc);
        ASSERT_EQ(shown + 1, kernel_message_box_count());
        kernel_message_box box = last_box();
        EXPECT_EQ(std::string(c.text), box.text);
        EXPECT_STREQ(c.caption, box.caption);
        EXPECT_EQ(0x1234, box.owner);
        EXPECT_EQ(UINT(MB_OK), box.style);
        // Showing changes no error word.
        EXPECT_EQ(c.error_code, g->error_code);
        EXPECT_EQ(c.isam_error, g->isam_error);
    }
}

// SetUp leaves no current block, so there is no word to read and the call returns 0.
TEST_F(ErrorsTest, ViewquarnerrorWithoutABlockShowsNothing) {
    EXPECT_EQ(0, VIEWQUARNERROR(0));
    EXPECT_EQ(0u, kernel_message_box_count());
}

TEST_F(ErrorsTest, ViewquarnerrorTakesTextsFromTheLoadedModule) {
    ASSERT_NE(nullptr, INITQUARNGV());
    gs()->error_code = 2;
    // Unloading takes away the texts but not the block: error_code is still 2, so the box appears
    // with its number line alone.
    engine_unload();
    EXPECT_EQ(1, VIEWQUARNERROR(0));
    EXPECT_STREQ("Error #2\n", last_box().text);
    ASSERT_EQ(1, engine_load());
    ASSERT_EQ(1, engine_load());  // a second load changes nothing
    EXPECT_EQ(1, VIEWQUARNERROR(0));
    EXPECT_STREQ("Error #2\n key value already exists ", last_box().text);
}

TEST_F(ErrorsTest, MessageTableIsCompleteAndExact) {
    EXPECT_EQ(276u, error_message_count);
    // Strictly ascending numbers also rule out two texts for one number.
    for (size_t i = 1; i < error_message_count; ++i) EXPECT_LT(error_messages[i - 1].id, error_messages[i].id);
    char buffer[256];
    for (size_t i = 0; i < error_message_count; ++i) {
        const kernel_string& m = error_messages[i];
        SCOPED_TRACE(m.id);
        // 255 characters and the terminating null just fill the 256-byte buffer, so LoadString
        // cannot cut a text below.
        ASSERT_LE(std::strlen(m.text), 255u);
        EXPECT_EQ(int(std::strlen(m.text)), LoadString(state_module(), m.id, buffer, sizeof buffer));
        EXPECT_STREQ(m.text, buffer);
        // This compares addresses, not characters: error_text must return the table's own string.
        EXPECT_EQ(m.text, error_text(m.id));
    }
    // Blanks are part of the texts.
    EXPECT_STREQ(" quarn has not been initialized     ", error_text(E_NOT_INITIALIZED));
    EXPECT_STREQ(" seek error:  check sysiocod value  ", error_text(E_SEEK));
    EXPECT_STREQ(" could not rename file", error_text(E_RENAME));
    EXPECT_STREQ(" user not active", error_text(E_USER_NOT_ACTIVE));
    EXPECT_STREQ(" sort base: errors SORT_ERR + 101 thru 126", error_text(E_SORT_BASE));
    EXPECT_STREQ(" active chkpnt at start of roll-forward ", error_text(E_CHECKPOINT_ACTIVE));
    // Numbers outside the table and in its gaps give null, not an empty string. 8, 9 and 516 are
    // the ones view_cases shows without text.
    for (int none : {0, 1, 8, 9, 156, 157, 200, 369, 454, 470, 471, 496, 498, 511, 516, 517, 518})
        EXPECT_EQ(nullptr, error_text(none)) << none;
}

TEST_F(ErrorsTest, IerrSetsTheIsamWords) {
    EXPECT_EQ(101, _IERR(101, 3));  // no block: nothing to store, the number comes back
    ASSERT_NE(nullptr, INITQUARNGV());
    EXPECT_EQ(101, _IERR(101, 3));
    EXPECT_EQ(101, gs()->isam_error);
    EXPECT_EQ(3, gs()->isam_file);
    // Number 0 clears isam_error, yet the file number is still stored.
    EXPECT_EQ(0, _IERR(0, 7));
    EXPECT_EQ(0, gs()->isam_error);
    EXPECT_EQ(7, gs()->isam_file);
    EXPECT_EQ(0, gs()->error_code);
}

TEST_F(ErrorsTest, SetErrorStoresInTheCurrentBlock) {
    // Without a block the number is handed back but kept nowhere, so current_error stays 0.
    EXPECT_EQ(36, set_io_error(36, 5));  // no block
    EXPECT_EQ(0, current_error());
    ASSERT_NE(nullptr, INITQUARNGV());
    EXPECT_EQ(36, set_io_error(36, 5));
    EXPECT_EQ(36, gs()->error_code);
    EXPECT_EQ(5, gs()->system_io_code);
    // set_error touches error_code only; the 5 from the I/O error before it remains in
    // system_io_code.
    EXPECT_EQ(0, set_error(0));
    EXPECT_EQ(0, current_error());
    EXPECT_EQ(5, gs()->system_io_code);
}

TEST_F(ErrorsTest, PrintfShowsABoxWithTheDefaultCaption) {
    EXPECT_EQ(IDOK, _QNRT_PRINTF("value %d of %s", 42, "x"));
    kernel_message_box box = last_box();
    EXPECT_STREQ("value 42 of x", box.text);
    EXPECT_STREQ(KERNEL_DEFAULT_CAPTION, box.caption);
    EXPECT_EQ(0, box.owner);
    EXPECT_EQ(UINT(MB_OK), box.style);

    // The output holds 259 characters.
    std::string long_text(400, 'a');
    _QNRT_PRINTF("%s", long_text.c_str());
    EXPECT_EQ(259u, std::strlen(last_box().text));
    // A null format still shows a box, with empty text.
    EXPECT_EQ(IDOK, _QNRT_PRINTF(nullptr));
    EXPECT_STREQ("", last_box().text);
}

TEST_F(ErrorsTest, SprintfFormatsIntoTheCallersBuffer) {
    char buffer[1024];
    // The count leaves out the terminating null: "abc-" and "002f" make 8.
    EXPECT_EQ(8, _QNRT_SPRINTF(buffer, "%s-%04x", "abc", 0x2f));
    EXPECT_STREQ("abc-002f", buffer);
    EXPECT_EQ(0, _QNRT_SPRINTF(nullptr, "%d", 1));
    // A null format empties the buffer, which held "abc-002f" until here.
    EXPECT_EQ(0, _QNRT_SPRINTF(buffer, nullptr));
    EXPECT_STREQ("", buffer);
}

TEST_F(ErrorsTest, InternalErrorStopShowsTheLocationAndExits) {
    // EXPECT_EXIT runs the stop in a child process and matches its stderr, so the test itself goes
    // on. In the pattern, four backslashes and an n match a backslash and an n as printed
    // characters, while a plain \n is a real line break.
    EXPECT_EXIT(internal_error_stop(9773), ::testing::ExitedWithCode(KERNEL_EXITWINDOWS_STATUS),
                "MessageBox \\[Error\\] \\\\nUnexpected internal quarn\\(R\\) error #9773\n.*ExitWindows\\(0, 0\\)");
    // A host program's notice has its say first, with the location.
    set_internal_stop_notice([](int16_t location) { std::fprintf(stderr, "host notice %d\n", location); });
    // The ^ ties the notice to the start of the output, which proves that it ran before the box.
    EXPECT_EXIT(internal_error_stop(9603), ::testing::ExitedWithCode(KERNEL_EXITWINDOWS_STATUS),
                "^host notice 9603\nMessageBox \\[Error\\] \\\\nUnexpected internal quarn\\(R\\) error #9603\n");
    // The notice was set in the test process itself and the fixture does not clear it, so it would
    // stay for later tests.
    set_internal_stop_notice(nullptr);
}

TEST_F(ErrorsTest, CatastrophicStopShowsModuleLineErrorFileAndPosition) {
    ASSERT_NE(nullptr, INITQUARNGV());
    // The stop takes no error number as an argument; E37 in its message comes from this word.
    gs()->error_code = 37;
    // The arguments appear as M, L, F and P in that order, the position in hexadecimal with an x
    // after it.
    EXPECT_EXIT(catastrophic_stop(3, 120, 5, 0x1234abcdu), ::testing::ExitedWithCode(KERNEL_EXITWINDOWS_STATUS),
                "\\\\nqncatend: M3 L120 E37 F5 P1234abcdx\n");
}

TEST_F(ErrorsTest, ExitAndEnsureEndTheProcess) {
    // The expected status is the one the fatal stops end with, not one taken from the argument 5.
    EXPECT_EXIT(_QNRT_EXIT(5), ::testing::ExitedWithCode(KERNEL_EXITWINDOWS_STATUS), "ExitWindows");
    int zero = 0;
    // A condition that does not hold ends the process, and its source text appears in the output.
    EXPECT_EXIT(ENSURE(zero == 1), ::testing::ExitedWithCode(KERNEL_EXITWINDOWS_STATUS), "zero == 1");
}

}  // namespace

// Printer device contexts: pages as pictures, the escapes, the abort
// procedure and injected escape failures.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/platform/gdi/gdi_fixture.h"

namespace {

// Each test gets its own temporary directory and a fresh printer context, whose pages land there
// as page1.png, page2.png and so on.
struct PrintTest : GdiTest {
    std::string dir;
    HDC printer = 0;
    void SetUp() override {
        GdiTest::SetUp();
        char tmpl[] = "/tmp/gdi_print_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        std::string prefix = dir + "/page";
        // The page is 170 by 220 pixels at 20 pixels per inch, so 8.5 by 11 inches: small enough
        // to check pixel by pixel.
        gdi_printer_setup setup{170, 220, 20, 20, prefix.c_str()};
        printer = gdi_create_printer_dc(&setup);
        ASSERT_NE(0, printer);
    }
    // The printer context goes first, while the drawing service that owns it is still up; the base
    // class resets that service last.
    void TearDown() override {
        DeleteDC(printer);
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(0, std::system(cmd.c_str()));
        GdiTest::TearDown();
    }
    bool page_exists(int n) { return access((dir + "/page" + std::to_string(n) + ".png").c_str(), F_OK) == 0; }
    // Fills a 5 by 5 black square. FillRect leaves out the right and bottom edges, so mark(10, 10)
    // covers 10 to 14 both ways and its middle is (12, 12).
    void mark(int x, int y) {
        RECT r{static_cast<int16_t>(x), static_cast<int16_t>(y), static_cast<int16_t>(x + 5),
               static_cast<int16_t>(y + 5)};
        FillRect(printer, &r, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    }
    // Returns a snapshot, so call it again after each escape whose effect matters.
    gdi_printer_status status() {
        gdi_printer_status s;
        EXPECT_TRUE(gdi_printer_info(printer, &s));
        return s;
    }
};

// Shared by the whole program, so a test that installs the procedure below must set it to 0 first.
int abort_calls;
// Says go on at the first call (1 < 2) and stop from the second (2 < 2 fails).
BOOL abort_after_first(HDC, int) { return ++abort_calls < 2; }

}  // namespace

TEST_F(PrintTest, EachPageBecomesItsOwnPicture) {
    EXPECT_EQ(170, GetDeviceCaps(printer, HORZRES));
    EXPECT_EQ(20, GetDeviceCaps(printer, LOGPIXELSY));
    EXPECT_EQ(DT_RASPRINTER, GetDeviceCaps(printer, TECHNOLOGY));
    EXPECT_GT(Escape(printer, STARTDOC, 6, "Report", nullptr), 0);
    EXPECT_EQ(SP_ERROR, Escape(printer, STARTDOC, 6, "Report", nullptr));  // one document at a time
    mark(10, 10);
    EXPECT_GT(Escape(printer, NEWFRAME, 0, nullptr, nullptr), 0);
    mark(100, 200);
    EXPECT_GT(Escape(printer, ENDDOC, 0, nullptr, nullptr), 0);  // ejects the page it finds drawn on
    gdi_printer_status s = status();
    EXPECT_EQ(2, s.pages);
    EXPECT_TRUE(s.ended);
    EXPECT_STREQ("Report", s.document);
    gdi_image p1, p2;
    ASSERT_EQ(0, gdi_load_png((dir + "/page1.png").c_str(), &p1));
    ASSERT_EQ(0, gdi_load_png((dir + "/page2.png").c_str(), &p2));
    EXPECT_EQ(170, p1.width);
    EXPECT_EQ(220, p1.height);
    // Pixels lie row by row, so (x, y) is at y * 170 + x. (12, 12) and (102, 202) are the middles
    // of the two marks, and each must be black on its own page only.
    EXPECT_EQ(0u, p1.pixels[12 * 170 + 12]);
    EXPECT_EQ(0xFFFFFFu, p1.pixels[202 * 170 + 102]);
    EXPECT_EQ(0xFFFFFFu, p2.pixels[12 * 170 + 12]);  // each page starts white
    EXPECT_EQ(0u, p2.pixels[202 * 170 + 102]);
    gdi_free_image(&p1);
    gdi_free_image(&p2);
    EXPECT_EQ(SP_ERROR, Escape(printer, NEWFRAME, 0, nullptr, nullptr));  // no document
}

TEST_F(PrintTest, EndingRightAfterAnEjectAddsNoEmptyPage) {
    Escape(printer, STARTDOC, 3, "Doc", nullptr);
    mark(0, 0);
    Escape(printer, NEWFRAME, 0, nullptr, nullptr);
    // Nothing was drawn since the eject, so ENDDOC has no page to put out.
    Escape(printer, ENDDOC, 0, nullptr, nullptr);
    EXPECT_EQ(1, status().pages);
    EXPECT_TRUE(page_exists(1));
    EXPECT_FALSE(page_exists(2));
}

TEST_F(PrintTest, AnAbortProcedureThatSaysStopAbortsAtThePageEject) {
    abort_calls = 0;
    user_record_start(1u << UEV_ESCAPE);
    EXPECT_EQ(1, SetAbortProc(printer, abort_after_first));
    Escape(printer, STARTDOC, 3, "Doc", nullptr);
    EXPECT_GT(Escape(printer, NEWFRAME, 0, nullptr, nullptr), 0);
    // The procedure is asked once per eject, so this second NEWFRAME is the one it stops, and the
    // job is dropped with it.
    EXPECT_EQ(SP_APPABORT, Escape(printer, NEWFRAME, 0, nullptr, nullptr));
    gdi_printer_status s = status();
    EXPECT_FALSE(s.in_document);
    EXPECT_TRUE(s.aborted);
    EXPECT_EQ(SP_ERROR, Escape(printer, ENDDOC, 0, nullptr, nullptr));
    std::vector<int> results;
    for (uint32_t i = 0; i < user_record_count(); ++i) results.push_back(user_record_get(i)->v[0]);
    // SetAbortProc is recorded as an escape too: the results are its own, STARTDOC's, the two
    // NEWFRAMEs' and ENDDOC's.
    EXPECT_EQ((std::vector<int>{1, 1, 1, SP_APPABORT, SP_ERROR}), results);
}

TEST_F(PrintTest, InjectedEscapeFailuresHitTheNthUse) {
    gdi_printer_fail(printer, STARTDOC, 1, SP_ERROR);
    EXPECT_EQ(SP_ERROR, Escape(printer, STARTDOC, 3, "Doc", nullptr));
    EXPECT_FALSE(status().in_document);  // the failed start did nothing
    EXPECT_GT(Escape(printer, STARTDOC, 3, "Doc", nullptr), 0);
    gdi_printer_fail(printer, NEWFRAME, 2, SP_OUTOFDISK);
    EXPECT_GT(Escape(printer, NEWFRAME, 0, nullptr, nullptr), 0);
    EXPECT_EQ(SP_OUTOFDISK, Escape(printer, NEWFRAME, 0, nullptr, nullptr));
    EXPECT_TRUE(status().aborted);  // the failed page dropped the job
    EXPECT_FALSE(status().in_document);
    EXPECT_EQ(SP_ERROR, Escape(printer, ABORTDOC, 0, nullptr, nullptr));
    // The first NEWFRAME counts although nothing was drawn, unlike a blank page at ENDDOC; the
    // failed one does not.
    EXPECT_EQ(1, status().pages);
    int16_t query = NEWFRAME;
    EXPECT_EQ(1, Escape(printer, QUERYESCSUPPORT, 2, &query, nullptr));
    query = NEXTBAND;
    EXPECT_EQ(0, Escape(printer, QUERYESCSUPPORT, 2, &query, nullptr));
    HDC screen = GetDC(0);
    EXPECT_EQ(0, Escape(screen, STARTDOC, 3, "Doc", nullptr));  // not a printer
    ReleaseDC(0, screen);
}

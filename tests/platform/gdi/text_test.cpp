// Fonts and text: exact test-font metrics, width tables and additive
// extents, tab stops, text pixels, and the real font backend.
#include <random>
#include <string>
#include <vector>

#include "tests/platform/gdi/gdi_fixture.h"

namespace {

// A font request (height, width, weight) followed by the metrics it must give.
struct metric_case {
    const char* label;
    int height, width, weight;
    int tm_height, ascent, descent, external, ave;
};
// The rows follow simple arithmetic on the height. The ascent is three quarters rounded up (10
// gives 8, 7 gives 6) and the descent is the rest. The external leading is an eighth rounded down
// (12 gives 1, 7 gives 0). The average width is half rounded down, one more when bold, unless the
// request names a width.
const metric_case metric_cases[] = {
    {"16", 16, 0, FW_NORMAL, 16, 12, 4, 2, 8},
    {"12", 12, 0, FW_NORMAL, 12, 9, 3, 1, 6},
    {"-20 (character height)", -20, 0, FW_NORMAL, 20, 15, 5, 2, 10},
    {"0 (default)", 0, 0, FW_NORMAL, 16, 12, 4, 2, 8},
    {"bold 16", 16, 0, FW_BOLD, 16, 12, 4, 2, 9},
    {"10 wide 7", 10, 7, FW_NORMAL, 10, 8, 2, 1, 7},
    {"7", 7, 0, FW_NORMAL, 7, 6, 1, 0, 3},
};

}  // namespace

TEST_F(GdiTest, TestFontMetricsAreExactFunctionsOfTheRequest) {
    HDC dc = gdi_create_raster_dc(10, 10);
    for (const metric_case& c : metric_cases) {
        SCOPED_TRACE(c.label);
        HFONT f = test_font(c.height, "TestSans", c.weight, c.width);
        EXPECT_TRUE(gdi_is_test_font(f));
        HGDIOBJ old = SelectObject(dc, f);
        TEXTMETRIC tm;
        ASSERT_TRUE(GetTextMetrics(dc, &tm));
        EXPECT_EQ(c.tm_height, tm.tmHeight);
        EXPECT_EQ(c.ascent, tm.tmAscent);
        EXPECT_EQ(c.descent, tm.tmDescent);
        EXPECT_EQ(0, tm.tmInternalLeading);
        EXPECT_EQ(c.external, tm.tmExternalLeading);
        EXPECT_EQ(c.ave, tm.tmAveCharWidth);
        // The extent packs the width in the low word and the height in the high word. Without a
        // width table each character, the blank included, takes the average width: 5 * 8 = 40 for
        // the first row.
        DWORD ext = GetTextExtent(dc, "abc d", 5);
        EXPECT_EQ(5 * c.ave, LOWORD(ext));
        EXPECT_EQ(c.tm_height, HIWORD(ext));
        // The font must be out of the context before it is deleted, so the earlier one is selected
        // back first.
        SelectObject(dc, old);
        DeleteObject(f);
    }
    DeleteDC(dc);
}

TEST_F(GdiTest, WidthTablesMakeExtentsExactSumsPerCharacter) {
    // Entries left at 0 count as not in the table, which is how capitals keep the default width
    // below.
    int16_t widths[256] = {};
    for (int c = 'a'; c <= 'z'; ++c) widths[c] = static_cast<int16_t>(c - 'a' + 1);  // a=1 ... z=26
    widths[' '] = 3;
    ASSERT_TRUE(gdi_set_test_face_widths("TestTable", widths));
    HDC dc = gdi_create_raster_dc(10, 10);
    HFONT plain = test_font(16, "TestTable"), bold = test_font(16, "TestTable", FW_BOLD);
    SelectObject(dc, plain);
    EXPECT_EQ(1 + 2 + 3 + 3 + 26, LOWORD(GetTextExtent(dc, "abc z", 5)));
    EXPECT_EQ(8, LOWORD(GetTextExtent(dc, "A", 1)));  // not in the table: the rule's width
    EXPECT_EQ(0, LOWORD(GetTextExtent(dc, "abc", 0)));
    TEXTMETRIC tm;
    GetTextMetrics(dc, &tm);
    EXPECT_EQ(26, tm.tmMaxCharWidth);
    SelectObject(dc, bold);
    // Bold adds one pixel to each character, so the plain sum of 35 becomes 40 over five
    // characters.
    EXPECT_EQ(2 + 3 + 4 + 4 + 27, LOWORD(GetTextExtent(dc, "abc z", 5)));

    // A fixed seed gives the same strings on every run, so a failure can be repeated.
    std::mt19937 rng(3);
    SelectObject(dc, plain);
    for (int round = 0; round < 50; ++round) {
        std::string s;
        // Lengths run from 0 to 29 and characters from blank to '~', the printable ASCII range.
        // Some have table widths and the others use the default.
        for (int i = 0, n = static_cast<int>(rng() % 30); i < n; ++i) s += static_cast<char>(' ' + rng() % 95);
        int sum = 0;
        for (char ch : s) sum += LOWORD(GetTextExtent(dc, &ch, 1));
        // The test for an empty string avoids a division by zero in the remainder.
        size_t cut = s.empty() ? 0 : rng() % s.size();
        ASSERT_EQ(sum, LOWORD(GetTextExtent(dc, s.data(), static_cast<int>(s.size())))) << s;
        // Cutting the string at any point must not change the total, so callers may measure a line
        // in pieces.
        ASSERT_EQ(sum, LOWORD(GetTextExtent(dc, s.data(), static_cast<int>(cut))) +
                           LOWORD(GetTextExtent(dc, s.data() + cut, static_cast<int>(s.size() - cut))));
    }
    SelectObject(dc, GetStockObject(SYSTEM_FONT));
    DeleteObject(plain);
    DeleteObject(bold);
    DeleteDC(dc);
}

TEST_F(GdiTest, TabbedTextOutEndsTabsOnTheStopGrid) {
    // Test font 16: 8 pixels per character.
    struct tab_case {
        const char* label;
        int x, origin;
        const char* text;
        int stop_count;
        int16_t stops[3];
        int width;
    };
    // A single stop repeats at its multiples from the origin, and a tab always moves on. Eight
    // characters end at 64, already a stop, so the tab goes to 128. Two tabs from 20 with origin
    // 20 and stop 30 go to 50 and 80, a width of 60. The width counts from x, not from the origin.
    const tab_case cases[] = {
        {"tab after 20 px from 10 into the line", 10, 0, "ab\t", 1, {64}, 54},  // 10+16=26 → 64
        {"the same, 4 more px", 10, 0, "ab\tc", 1, {64}, 62},
        {"a tab exactly on a stop goes to the next", 0, 0, "abcdefgh\t", 1, {64}, 128},
        {"two tabs", 20, 20, "\t\t", 1, {30}, 60},
        {"origin right of x", 5, 40, "\t", 1, {16}, 3},  // floor((5-40)/16) = -3 → 40-32 = 8
        {"no stops: 8 average widths", 0, 0, "a\t", 0, {0}, 64},
        {"several stops", 0, 0, "a\tb\tc\td", 3, {10, 30, 35}, 54},  // 8→10, 18→30, 38→46 (past the last: a blank)
        {"plain text", 3, 0, "abc", 1, {64}, 24},
    };
    HDC dc = gdi_create_raster_dc(300, 20);
    HFONT f = test_font(16);
    SelectObject(dc, f);
    user_record_start(1u << UEV_TABBEDTEXTOUT);
    for (const tab_case& c : cases) {
        SCOPED_TRACE(c.label);
        DWORD r = TabbedTextOut(dc, c.x, 0, c.text, static_cast<int>(std::strlen(c.text)), c.stop_count,
                                c.stop_count ? c.stops : nullptr, c.origin);
        EXPECT_EQ(c.width, LOWORD(r));
        EXPECT_EQ(16, HIWORD(r));
        // The newest event belongs to the call just made, since only tabbed text is recorded.
        const user_event* e = user_record_get(user_record_count() - 1);
        EXPECT_EQ(c.width, e->v[2]);
        EXPECT_EQ(c.origin, e->v[4]);
        EXPECT_EQ(f, e->object);
        EXPECT_STREQ(c.text, e->text);
    }
    SelectObject(dc, GetStockObject(SYSTEM_FONT));
    DeleteObject(f);
    DeleteDC(dc);
}

TEST_F(GdiTest, TextPaintsItsCellAndBarsInTheChosenColours) {
    HDC dc = gdi_create_raster_dc(60, 20);
    HFONT f = test_font(16);  // ascent 12: capitals from y 3, small letters from 6, to the baseline 12
    SelectObject(dc, f);
    SetTextColor(dc, RGB(0, 0, 128));
    SetBkColor(dc, RGB(200, 200, 200));
    // Four cells of 8 pixels: 'A' from x 0, 'x' from 8, the blank from 16 and 'a' from 24. The
    // painted area ends before x 32 and y 16.
    TextOut(dc, 0, 0, "Ax a", 4);
    EXPECT_EQ(RGB(0, 0, 128), GetPixel(dc, 4, 3));     // 'A' bar
    EXPECT_EQ(RGB(200, 200, 200), GetPixel(dc, 4, 2)); // above it: background
    EXPECT_EQ(RGB(200, 200, 200), GetPixel(dc, 0, 5)); // the bar's inset column
    EXPECT_EQ(RGB(200, 200, 200), GetPixel(dc, 12, 5));// 'x' starts lower
    EXPECT_EQ(RGB(0, 0, 128), GetPixel(dc, 12, 6));
    EXPECT_EQ(RGB(200, 200, 200), GetPixel(dc, 20, 8));// the blank
    EXPECT_EQ(RGB(200, 200, 200), GetPixel(dc, 4, 15));// the cell's last row
    EXPECT_EQ(RGB(255, 255, 255), GetPixel(dc, 4, 16));// below the cell
    EXPECT_EQ(RGB(255, 255, 255), GetPixel(dc, 32, 8));// right of it
    // With a transparent background only the bars are painted, so the pixel above the 'B' stays
    // white where the opaque text above turned it grey.
    SetBkMode(dc, TRANSPARENT);
    TextOut(dc, 40, 0, "B", 1);
    EXPECT_EQ(RGB(255, 255, 255), GetPixel(dc, 44, 2));
    EXPECT_EQ(RGB(0, 0, 128), GetPixel(dc, 44, 4));
    SelectObject(dc, GetStockObject(SYSTEM_FONT));
    DeleteObject(f);
    DeleteDC(dc);
}

TEST_F(GdiTest, TestFontsOnlySwitchTakesEveryFace) {
    gdi_set_test_fonts_only(TRUE);
    HFONT f = test_font(12, "DejaVu Sans");
    EXPECT_TRUE(gdi_is_test_font(f));
    EXPECT_STREQ("", gdi_font_file(f));
    DeleteObject(f);
}

TEST_F(GdiTest, RealFontsComeFromFontconfigAndStayAdditive) {
    HFONT f = test_font(16, "DejaVu Sans");
    // The font lookup may settle on another family or a test font, so both are ruled out before
    // anything is measured.
    if (gdi_is_test_font(f) || !std::strstr(gdi_font_file(f), "DejaVu")) GTEST_SKIP() << "DejaVu is not installed";
    HDC dc = gdi_create_raster_dc(200, 40);
    SelectObject(dc, f);
    TEXTMETRIC tm;
    GetTextMetrics(dc, &tm);
    EXPECT_NEAR(16, tm.tmHeight, 1);  // a positive height asks for the cell
    EXPECT_EQ(tm.tmHeight, tm.tmAscent + tm.tmDescent);
    EXPECT_GT(tm.tmAveCharWidth, 3);
    const char* s = "Hello, World";
    int sum = 0;
    // Equal sums mean that no kerning or rounding over the run enters the extent.
    for (int i = 0; s[i]; ++i) sum += LOWORD(GetTextExtent(dc, s + i, 1));
    EXPECT_EQ(sum, LOWORD(GetTextExtent(dc, s, 12)));
    EXPECT_LT(LOWORD(GetTextExtent(dc, "iii", 3)), LOWORD(GetTextExtent(dc, "WWW", 3)));  // proportional
    SetTextColor(dc, RGB(0, 0, 0));
    TextOut(dc, 2, 2, "H", 1);
    int dark = 0;
    // Counts fully black pixels inside the cell, so grey edge pixels don't help to reach the
    // threshold.
    for (int y = 2; y < 2 + tm.tmHeight; ++y)
        for (int x = 2; x < 2 + LOWORD(GetTextExtent(dc, "H", 1)); ++x) dark += GetPixel(dc, x, y) == 0;
    EXPECT_GT(dark, 10);

    HFONT bold = test_font(16, "DejaVu Sans", FW_BOLD);
    // A test font is accepted here, for systems with the regular face but no bold one.
    EXPECT_TRUE(std::strstr(gdi_font_file(bold), "Bold") || gdi_is_test_font(bold));
    // The same byte is another letter in another code page: Cyrillic А against Latin À.
    HFONT cyr = CreateFont(16, 0, 0, 0, FW_NORMAL, 0, 0, 0, RUSSIAN_CHARSET, 0, 0, 0, 0, "DejaVu Sans");
    HDC a = gdi_create_raster_dc(20, 20), b = gdi_create_raster_dc(20, 20);
    SelectObject(a, f);
    SelectObject(b, cyr);
    TextOut(a, 0, 0, "\xC0", 1);
    TextOut(b, 0, 0, "\xC0", 1);
    gdi_image ia, ib;
    gdi_dc_raster(a, &ia);
    gdi_dc_raster(b, &ib);
    EXPECT_NE(0, std::memcmp(ia.pixels, ib.pixels, 20 * 20 * 4));
    // The contexts go before the fonts because f and cyr are still selected in them, and the
    // deletes below must succeed.
    for (HDC d : {dc, a, b}) DeleteDC(d);
    for (HFONT x : {f, bold, cyr}) EXPECT_TRUE(DeleteObject(x));
}

// Device contexts: saved states, object lifetime, window DCs and painting,
// fills, inversion, pixel scrolling, the recorder.
#include <random>
#include <string>
#include <vector>

#include "tests/platform/gdi/gdi_fixture.h"

namespace {

// Formats the recorder's events as one string each, in index order, so a test can compare a whole
// sequence with a single expectation.
std::vector<std::string> recorded() {
    std::vector<std::string> lines;
    for (uint32_t i = 0; i < user_record_count(); ++i) {
        char buf[200];
        user_event_text(user_record_get(i), buf, sizeof buf);
        lines.push_back(buf);
    }
    return lines;
}

// Returns a copy, not the view itself, so a result taken earlier keeps the old pixels while
// drawing goes on in the same raster. The copy takes width * height values in one run, which
// relies on rows lying back to back.
std::vector<uint32_t> pixels(HDC hdc) {
    gdi_image view;
    EXPECT_TRUE(gdi_dc_raster(hdc, &view));
    return std::vector<uint32_t>(view.pixels, view.pixels + static_cast<size_t>(view.width) * view.height);
}

}  // namespace

TEST_F(GdiTest, RestoreDcUndoesFontSelectionsAtEveryLevel) {
    HDC dc = gdi_create_raster_dc(10, 10);
    HFONT a = test_font(10), b = test_font(20), c = test_font(30);
    SelectObject(dc, a);
    TEXTMETRIC tm;
    EXPECT_EQ(1, SaveDC(dc));
    SelectObject(dc, b);
    EXPECT_EQ(2, SaveDC(dc));
    SelectObject(dc, c);
    SetTextColor(dc, RGB(1, 2, 3));
    // A negative level counts back from the newest state, so -1 means level 2 here. That state was
    // saved with font b and before the text colour was set, so both the height of 20 and the
    // colour 0 come back.
    EXPECT_TRUE(RestoreDC(dc, -1));
    GetTextMetrics(dc, &tm);
    EXPECT_EQ(20, tm.tmHeight);
    EXPECT_EQ(0u, GetTextColor(dc));
    EXPECT_FALSE(RestoreDC(dc, 2));  // that level is gone
    SelectObject(dc, c);
    // A positive number names the level itself. Level 1 was saved with font a, hence the height of
    // 10, and restoring it uses up the last saved state.
    EXPECT_TRUE(RestoreDC(dc, 1));
    GetTextMetrics(dc, &tm);
    EXPECT_EQ(10, tm.tmHeight);
    EXPECT_FALSE(RestoreDC(dc, -1));  // nothing saved any more
    DeleteDC(dc);
    // The fonts go after the DC because a selected font refuses deletion. All three succeeding
    // shows that the restores and DeleteDC gave up every selection.
    for (HFONT f : {a, b, c}) EXPECT_TRUE(DeleteObject(f));
    EXPECT_EQ(0, gdi_live_objects());
    EXPECT_EQ(0, gdi_live_dcs());
}

TEST_F(GdiTest, SelectedObjectsCannotBeDeletedAndDeletedOnesAreNotRestored) {
    HDC dc = gdi_create_raster_dc(10, 10);
    HFONT f = test_font(24);
    // SelectObject returns the font it replaces. The test keeps it to take f out of the DC again
    // later.
    HGDIOBJ system = SelectObject(dc, f);
    EXPECT_EQ(GetStockObject(SYSTEM_FONT), system);
    SaveDC(dc);
    EXPECT_FALSE(DeleteObject(f));  // still selected
    SelectObject(dc, system);
    // Only the current selection blocks deletion. The saved state still names f at this point and
    // does not hold it back.
    EXPECT_TRUE(DeleteObject(f));
    EXPECT_FALSE(DeleteObject(f));  // stale
    RestoreDC(dc, -1);              // the saved state named the deleted font
    TEXTMETRIC tm;
    GetTextMetrics(dc, &tm);
    EXPECT_EQ(16, tm.tmHeight);     // the system font stands in
    EXPECT_TRUE(DeleteObject(GetStockObject(SYSTEM_FONT)));  // stock objects stay
    EXPECT_EQ(system, GetStockObject(SYSTEM_FONT));
    HBRUSH brush = CreateSolidBrush(RGB(9, 9, 9));
    EXPECT_GE(brush, 0x40);  // never mistaken for a system colour + 1
    DeleteObject(brush);
    DeleteDC(dc);
}

TEST_F(GdiTest, BeginPaintErasesWithTheClassBrushAndClipsToTheInvalidRectangle) {
    HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
    HWND w = window(40, 30, red);
    HDC probe = GetDC(w);
    EXPECT_EQ(RGB(255, 0, 0), GetPixel(probe, 39, 29));  // erased when first painted
    RECT part{10, 10, 20, 20};
    // FALSE asks for no background erase, which is why fErase is false below and the red stays
    // until the fill.
    InvalidateRect(w, &part, FALSE);
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(w, &ps);
    ASSERT_NE(0, dc);
    EXPECT_EQ(10, ps.rcPaint.left);
    EXPECT_EQ(20, ps.rcPaint.bottom);
    EXPECT_FALSE(ps.fErase);
    RECT all{0, 0, 40, 30};
    // The fill asks for the whole client area but is cut to the paint rectangle. Its right and
    // bottom edges are exclusive, so 10 and 19 turn black while 9 and 20 stay red.
    FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    EndPaint(w, &ps);
    EXPECT_EQ(RGB(0, 0, 0), GetPixel(probe, 10, 10));
    EXPECT_EQ(RGB(0, 0, 0), GetPixel(probe, 19, 19));
    EXPECT_EQ(RGB(255, 0, 0), GetPixel(probe, 20, 19));  // outside the paint rectangle
    EXPECT_EQ(RGB(255, 0, 0), GetPixel(probe, 9, 10));
    EXPECT_FALSE(GetUpdateRect(w, nullptr, FALSE));
    ReleaseDC(w, probe);
    DestroyWindow(w);
    // The window erases with this brush, so it is deleted only once the window is gone.
    EXPECT_TRUE(DeleteObject(red));
    EXPECT_EQ(0, gdi_live_dcs());
}

TEST_F(GdiTest, InvertingTwiceRestoresEveryPixel) {
    HDC dc = gdi_create_raster_dc(64, 48);
    // The fixed seed gives the same pixels and rectangles on each run, so a failing round can be
    // repeated.
    std::mt19937 rng(7);
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) SetPixel(dc, x, y, rng() & 0xFFFFFF);
    std::vector<uint32_t> before = pixels(dc);
    for (int round = 0; round < 20; ++round) {
        // Left runs from -8 to 71, top from -8 to 51, and the sizes from 0 to 39. The rounds can
        // therefore draw empty rectangles and ones partly or wholly outside the raster.
        int l = static_cast<int>(rng() % 80) - 8, t = static_cast<int>(rng() % 60) - 8;
        RECT r{static_cast<int16_t>(l), static_cast<int16_t>(t), static_cast<int16_t>(l + rng() % 40),
               static_cast<int16_t>(t + rng() % 40)};
        InvertRect(dc, &r);
        // A change is expected only when the rectangle is not empty and its top left corner is
        // inside, which guarantees at least one inverted pixel. Rectangles that start outside may
        // also change pixels, but are not checked here.
        if (r.right > r.left && r.bottom > r.top && r.left >= 0 && r.top >= 0 && r.left < 64 && r.top < 48) {
            EXPECT_NE(before, pixels(dc));
        }
        InvertRect(dc, &r);
        ASSERT_EQ(before, pixels(dc)) << "round " << round;
    }
    DeleteDC(dc);
}

TEST_F(GdiTest, FillsTakeBrushesAndSystemColours) {
    HDC dc = gdi_create_raster_dc(20, 20);
    RECT r{0, 0, 10, 10};
    EXPECT_EQ(1, FillRect(dc, &r, static_cast<HBRUSH>(COLOR_HIGHLIGHT + 1)));
    EXPECT_EQ(GetSysColor(COLOR_HIGHLIGHT), GetPixel(dc, 5, 5));
    EXPECT_EQ(0, FillRect(dc, &r, 0x7777));  // not a brush
    HBRUSH blue = CreateSolidBrush(RGB(0, 0, 255));
    SelectObject(dc, blue);
    EXPECT_TRUE(PatBlt(dc, 10, 10, 5, 5, PATCOPY));
    EXPECT_EQ(RGB(0, 0, 255), GetPixel(dc, 12, 12));
    // Counting back from (15,15) covers columns and rows 10 to 14, the same square as the blue
    // fill. Inverting blue (0,0,255) gives (255,255,0).
    EXPECT_TRUE(PatBlt(dc, 15, 15, -5, -5, DSTINVERT));  // negative sizes count from the far corner
    EXPECT_EQ(RGB(255, 255, 0), GetPixel(dc, 12, 12));
    // PATINVERT combines brush and pixel by exclusive or: (255,255,0) with blue gives white.
    EXPECT_TRUE(PatBlt(dc, 10, 10, 5, 5, PATINVERT));
    EXPECT_EQ(RGB(255, 255, 255), GetPixel(dc, 12, 12));
    EXPECT_FALSE(PatBlt(dc, 0, 0, 1, 1, 0x00CC0020));  // an operation this layer does not draw
    // Selecting the null brush also releases blue, which could not be deleted while selected.
    SelectObject(dc, GetStockObject(NULL_BRUSH));
    FillRect(dc, &r, static_cast<HBRUSH>(GetStockObject(NULL_BRUSH)));
    EXPECT_EQ(GetSysColor(COLOR_HIGHLIGHT), GetPixel(dc, 5, 5));
    DeleteObject(blue);
    DeleteDC(dc);
}

TEST_F(GdiTest, ScrollDcMovesPixelsAndReportsTheUncoveredStrip) {
    HDC dc = gdi_create_raster_dc(30, 40);
    // Each pixel stores its own origin, y * 256 + x, so one read after a scroll tells which row
    // and column it came from.
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 30; ++x) SetPixel(dc, x, y, static_cast<COLORREF>(y * 256 + x));
    RECT band{0, 10, 30, 40};
    RECT update;
    // The band holds rows 10 to 39. Moving up by 8 puts rows 18 to 39 at 10 to 31 and uncovers 32
    // to 39, reported as 32 to 40 with an exclusive bottom.
    ASSERT_TRUE(ScrollDC(dc, 0, -8, &band, &band, 0, &update));
    EXPECT_EQ(static_cast<COLORREF>(28 * 256 + 3), GetPixel(dc, 3, 20));  // row 28 moved up to 20
    EXPECT_EQ(static_cast<COLORREF>(5 * 256 + 3), GetPixel(dc, 3, 5));    // outside the band: untouched
    EXPECT_EQ(static_cast<COLORREF>(18 * 256 + 3), GetPixel(dc, 3, 10));  // row 18 moved to the band's top
    EXPECT_EQ(0, update.left);
    EXPECT_EQ(32, update.top);
    EXPECT_EQ(30, update.right);
    EXPECT_EQ(40, update.bottom);
    ScrollDC(dc, 0, 5, &band, &band, 0, &update);  // down: the strip is at the top
    EXPECT_EQ(10, update.top);
    EXPECT_EQ(15, update.bottom);
    DeleteDC(dc);
}

TEST_F(GdiTest, ScrollWindowMovesPixelsAndInvalidatesWhatItUncovered) {
    HWND w = window(50, 60);
    HDC dc = GetDC(w);
    RECT row{0, 40, 50, 44};
    FillRect(dc, &row, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    RECT area{0, 10, 50, 60};
    // The black row at 40 to 43 lands at 20 to 23, and rows 40 to 59 are uncovered and become the
    // update rectangle.
    ASSERT_TRUE(ScrollWindow(w, 0, -20, &area, &area));
    EXPECT_EQ(RGB(0, 0, 0), GetPixel(dc, 25, 20));
    EXPECT_EQ(RGB(255, 255, 255), GetPixel(dc, 25, 19));
    RECT u;
    ASSERT_TRUE(GetUpdateRect(w, &u, FALSE));
    EXPECT_EQ(40, u.top);
    EXPECT_EQ(60, u.bottom);
    UpdateWindow(w);  // the uncovered strip is erased when painted
    EXPECT_EQ(RGB(255, 255, 255), GetPixel(dc, 25, 40));
    EXPECT_EQ(RGB(0, 0, 0), GetPixel(dc, 25, 20));
    ReleaseDC(w, dc);
}

TEST_F(GdiTest, RecorderKeepsDrawingCallsInOrderAndClipsOnlyPixels) {
    HWND w = window(100, 40);
    HFONT f = test_font(10);
    RECT part{0, 0, 10, 40};
    InvalidateRect(w, &part, FALSE);
    // Each event kind is one bit. Sent and posted messages are masked out so that they cannot mix
    // with the drawing calls, and starting after InvalidateRect keeps the setup out of the list.
    user_record_start(UEV_ALL & ~(1u << UEV_SEND | 1u << UEV_POST));
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(w, &ps);
    SaveDC(dc);
    SelectObject(dc, f);
    TextOut(dc, 20, 2, "outside", 7);  // recorded though clipped away
    RestoreDC(dc, -1);
    EndPaint(w, &ps);
    // Handle values are known only at run time, so the expected lines are built from them.
    std::string d = std::to_string(dc), h = std::to_string(w), fs = std::to_string(f);
    // SelectFont appears once: the font change made by RestoreDC is not recorded as a selection of
    // its own.
    EXPECT_EQ((std::vector<std::string>{
                  "BeginPaint hwnd=" + h + " (0,0,10,40)", "SaveDC dc=" + d + " level=1",
                  "SelectFont dc=" + d + " font=" + fs,
                  "TextOut dc=" + d + " font=" + fs + " x=20 y=2 w=35 \"outside\"",
                  "RestoreDC dc=" + d + " level=-1", "EndPaint hwnd=" + h + " dc=" + d}),
              recorded());
    HDC probe = GetDC(w);
    // The point (22,6) lies within the text's extent but right of the 10-pixel paint rectangle, so
    // it must still be white.
    EXPECT_EQ(RGB(255, 255, 255), GetPixel(probe, 22, 6));
    ReleaseDC(w, probe);
    DeleteObject(f);
}

TEST_F(GdiTest, DeviceCapsOfTheScreenAndOfRasters) {
    HDC screen = GetDC(0);
    EXPECT_EQ(USER_SCREEN_WIDTH, GetDeviceCaps(screen, HORZRES));
    EXPECT_EQ(96, GetDeviceCaps(screen, LOGPIXELSY));
    EXPECT_EQ(DT_RASDISPLAY, GetDeviceCaps(screen, TECHNOLOGY));
    EXPECT_EQ(0xFFFFFFFFu, GetPixel(screen, 0, 0));  // draws nowhere
    ReleaseDC(0, screen);
    HDC dc = gdi_create_raster_dc(300, 200);
    EXPECT_EQ(200, GetDeviceCaps(dc, VERTRES));
    // A raster without width is refused with a zero handle, which leaves nothing to delete.
    EXPECT_EQ(0, gdi_create_raster_dc(0, 10));
    DeleteDC(dc);
}

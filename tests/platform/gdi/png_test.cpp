// Pictures: PNG round trips and a window composed with its children.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/platform/gdi/gdi_fixture.h"

namespace {

// Each test gets a scratch directory of its own, so picture paths can't collide between tests or
// runs. The base SetUp runs first and the base TearDown last, so the drawing service is fresh for
// the whole life of the directory.
struct PngTest : GdiTest {
    std::string dir;
    void SetUp() override {
        GdiTest::SetUp();
        // mkdtemp replaces the six X's in place, so the template must be a writable array and not
        // a string literal.
        char tmpl[] = "/tmp/gdi_png_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(0, std::system(cmd.c_str()));
        GdiTest::TearDown();
    }
};

}  // namespace

TEST_F(PngTest, RasterRoundTripsPixelExact) {
    HDC dc = gdi_create_raster_dc(37, 11);
    // The largest values are 36 * 7 = 252 and 10 * 23 = 230, so nothing wraps at a byte and no two
    // pixels share a colour. A shifted or swapped row or column would show.
    for (int y = 0; y < 11; ++y)
        for (int x = 0; x < 37; ++x) SetPixel(dc, x, y, RGB(static_cast<uint8_t>(x * 7), static_cast<uint8_t>(y * 23), 99));
    std::string path = dir + "/r.png";
    ASSERT_EQ(0, gdi_save_png(dc, path.c_str()));
    gdi_image img, view;
    ASSERT_EQ(0, gdi_load_png(path.c_str(), &img));
    gdi_dc_raster(dc, &view);
    ASSERT_EQ(37, img.width);
    ASSERT_EQ(11, img.height);
    EXPECT_EQ(0, std::memcmp(img.pixels, view.pixels, 37 * 11 * 4));
    gdi_free_image(&img);
    EXPECT_NE(0, gdi_save_png(dc, (dir + "/no/such/dir.png").c_str()));
    DeleteDC(dc);
}

TEST_F(PngTest, DamagedOrMissingFilesAreRefused) {
    // Left uninitialised on purpose of the last check: the null pixels pointer there can only come
    // from a load that failed.
    gdi_image img;
    EXPECT_NE(0, gdi_load_png((dir + "/absent.png").c_str(), &img));
    std::string junk = dir + "/junk.png";
    FILE* f = std::fopen(junk.c_str(), "wb");
    // The eight signature bytes are right and what follows is no chunk, so looking at the
    // signature alone would not refuse this file.
    std::fputs("\x89PNG\r\n\x1a\n not really", f);
    std::fclose(f);
    EXPECT_NE(0, gdi_load_png(junk.c_str(), &img));
    EXPECT_EQ(nullptr, img.pixels);
}

TEST_F(PngTest, WindowPictureShowsVisibleChildrenOverTheParent) {
    HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
    HWND top = window(60, 40, red);
    WNDCLASS wc{};
    wc.lpfnWndProc = DefWindowProc;
    wc.hbrBackground = static_cast<HBRUSH>(COLOR_BTNSHADOW + 1);
    wc.lpszClassName = "Grey";
    RegisterClass(&wc);
    HWND child = CreateWindow("Grey", "", WS_CHILD | WS_VISIBLE, 10, 5, 20, 10, top, 1, 0, nullptr);
    HWND hidden = CreateWindow("Grey", "", WS_CHILD, 40, 20, 10, 10, top, 2, 0, nullptr);
    MSG m;
    while (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) DispatchMessage(&m);  // paints the child
    gdi_image img;
    ASSERT_EQ(0, gdi_compose_window(top, &img));
    auto at = [&](int x, int y) { return img.pixels[y * img.width + x]; };
    // The child covers x 10 to 29 and y 5 to 14; these four points lie just outside and just
    // inside two of its corners.
    EXPECT_EQ(RGB(255, 0, 0), at(9, 5));
    EXPECT_EQ(GetSysColor(COLOR_BTNSHADOW), at(10, 5));
    EXPECT_EQ(GetSysColor(COLOR_BTNSHADOW), at(29, 14));
    EXPECT_EQ(RGB(255, 0, 0), at(30, 14));
    EXPECT_EQ(RGB(255, 0, 0), at(45, 25));  // the hidden child is not shown
    std::string path = dir + "/w.png";
    ASSERT_EQ(0, gdi_save_window_png(top, path.c_str()));
    gdi_image back;
    ASSERT_EQ(0, gdi_load_png(path.c_str(), &back));
    EXPECT_EQ(0, std::memcmp(back.pixels, img.pixels, 60 * 40 * 4));
    gdi_free_image(&back);
    gdi_free_image(&img);
    (void)hidden;
    (void)child;
}

// A child with WS_VSCROLL: its raster is its client area, its bar is drawn
// right of it (arrows at the ends, the thumb where the position puts it),
// and the bar is part of the picture.
TEST_F(PngTest, WindowPictureShowsTheScrollBarBesideTheClientArea) {
    HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
    HWND top = window(100, 120, red);
    WNDCLASS wc{};
    wc.lpfnWndProc = DefWindowProc;
    wc.hbrBackground = static_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = "Scrolled";
    RegisterClass(&wc);
    HWND child = CreateWindow("Scrolled", "", WS_CHILD | WS_VISIBLE | WS_VSCROLL, 10, 10, 60, 100, top, 1, 0, nullptr);
    SetScrollRange(child, SB_VERT, 0, 100, FALSE);
    SetScrollPos(child, SB_VERT, 100, FALSE);
    MSG m;
    while (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) DispatchMessage(&m);
    RECT client;
    GetClientRect(child, &client);
    EXPECT_EQ(60 - USER_SCROLL_BAR_SIZE, client.right);
    gdi_image img;
    ASSERT_EQ(0, gdi_compose_window(top, &img));
    auto at = [&](int x, int y) { return img.pixels[y * img.width + x]; };
    EXPECT_EQ(RGB(255, 255, 255), at(10 + client.right - 1, 50));                 // the client area
    EXPECT_EQ(GetSysColor(COLOR_WINDOWFRAME), at(10 + client.right, 50));        // the bar's edge
    EXPECT_EQ(GetSysColor(COLOR_BTNTEXT), at(10 + 51, 10 + 7));                  // the up arrow's point
    EXPECT_EQ(RGB(232, 232, 232), at(10 + 51, 10 + 30));                         // the track above the thumb at the end
    EXPECT_EQ(GetSysColor(COLOR_BTNFACE), at(10 + 51, 10 + 100 - 17 - 8));       // the thumb's face, just above the down arrow
    EXPECT_EQ(RGB(255, 0, 0), at(10 + 60, 50));                                  // the parent beside it
    gdi_free_image(&img);
}

// The built-in controls' painting: a dialog's static and push button show
// their texts (prefix marks taken out, the marked character underlined), a
// static aligned by its style, a push button framed, the default one twice.
#include <string>
#include <vector>

#include "tests/platform/gdi/gdi_fixture.h"

namespace {

const user_dialog_item ITEMS[] = {
    {-1, "STATIC", "Printing...", 3, 6, 136, 11, WS_CHILD | WS_VISIBLE | SS_CENTER},
    {2, "BUTTON", "&Cancel", 52, 22, 37, 14, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON},
    {3, "BUTTON", "A&&B", 4, 22, 37, 14, WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON},
    {4, "STATIC", "right", 3, 40, 136, 11, WS_CHILD | WS_VISIBLE | SS_RIGHT},
};
const user_dialog_template TEMPLATE = {WS_POPUP | WS_VISIBLE | WS_CAPTION, 0, 0, 142, 60, "Test", ITEMS, 4};

// The columns of the window's raster that hold a pixel of `color`.
std::vector<int> columns_of(HWND w, COLORREF color) {
    RECT r;
    GetClientRect(w, &r);
    std::vector<int> xs;
    HDC dc = GetDC(w);
    for (int x = 0; x < r.right; ++x)
        for (int y = 0; y < r.bottom; ++y)
            if (GetPixel(dc, x, y) == color) {
                xs.push_back(x);
                break;
            }
    ReleaseDC(w, dc);
    return xs;
}

}  // namespace

TEST_F(GdiTest, DialogControlsPaintTheirTexts) {
    gdi_set_test_fonts_only(TRUE);
    ASSERT_TRUE(user_register_dialog(0, "CONTROLS", &TEMPLATE));
    HWND d = CreateDialogParam(0, "CONTROLS", 0, nullptr, 0);
    ASSERT_NE(0, d);
    user_record_start(1u << UEV_TEXTOUT);
    for (int id : {-1, 2, 3, 4}) UpdateWindow(GetDlgItem(d, id));
    std::vector<std::string> texts;
    for (uint32_t i = 0; i < user_record_count(); ++i) {
        char buf[200];
        user_event_text(user_record_get(i), buf, sizeof buf);
        std::string line = buf;
        texts.push_back(line.substr(line.find('"')));
    }
    user_record_stop();
    EXPECT_EQ((std::vector<std::string>{"\"Printing...\"", "\"Cancel\"", "\"A&B\"", "\"right\""}), texts);

    const COLORREF text = GetSysColor(COLOR_WINDOWTEXT), frame = GetSysColor(COLOR_WINDOWFRAME);
    // The static's text is centred: as much room on its left as on its right.
    HWND printing = GetDlgItem(d, -1);
    RECT r;
    GetClientRect(printing, &r);
    std::vector<int> ink = columns_of(printing, text);
    ASSERT_FALSE(ink.empty());
    EXPECT_LE(std::abs(ink.front() - (r.right - 1 - ink.back())), 2) << ink.front() << " " << ink.back();
    // The right-aligned one ends at its right edge.
    HWND right = GetDlgItem(d, 4);
    GetClientRect(right, &r);
    ink = columns_of(right, text);
    ASSERT_FALSE(ink.empty());
    EXPECT_GE(ink.back(), r.right - 3);
    EXPECT_GT(ink.front(), r.right / 2);
    // The default button's frame is two pixels wide, the other's one; both
    // show their text inside the frame.
    for (int id : {2, 3}) {
        HWND b = GetDlgItem(d, id);
        GetClientRect(b, &r);
        HDC dc = GetDC(b);
        SCOPED_TRACE(id);
        EXPECT_EQ(frame, GetPixel(dc, 0, r.bottom / 2));
        EXPECT_EQ(id == 2 ? frame : GetSysColor(COLOR_BTNFACE), GetPixel(dc, 1, r.bottom / 2));
        EXPECT_EQ(GetSysColor(COLOR_BTNFACE), GetPixel(dc, 2, 2));
        ReleaseDC(b, dc);
        EXPECT_FALSE(columns_of(b, GetSysColor(COLOR_BTNTEXT)).empty());
    }
    DestroyWindow(d);
    user_unregister_dialog(0, "CONTROLS");
    gdi_set_test_fonts_only(FALSE);
    EXPECT_EQ(0, gdi_live_objects());
}

// controls.cpp: how the window service's built-in "STATIC" and "BUTTON"
// classes paint (user_set_control_paint_hook): a static's text on its class
// background, left, centred or right as its style says; a push button's
// frame (twice for the default one) around its face and its text centred.
// An '&' marks the character behind it, which is underlined ("&&" is one
// '&'), unless a static has SS_NOPREFIX. The text is drawn in the interface
// font, grey when the window is disabled.
#include "platform/gdi/gdi_impl.h"

#include <cstring>

namespace {

// The text of `in` without its prefix marks; *mark is the index in `out` of
// the character to underline, -1 for none.
int strip_prefix(const char* in, int n, bool prefix, char* out, int* mark) {
    *mark = -1;
    int m = 0;
    for (int i = 0; i < n; ++i) {
        if (prefix && in[i] == '&' && i + 1 < n) {
            ++i;
            if (in[i] != '&' && *mark < 0) *mark = m;
        }
        out[m++] = in[i];
    }
    return m;
}

}  // namespace

HFONT gdi_create_interface_font(void) {
    return CreateFont(-13, 0, 0, 0, FW_NORMAL, 0, 0, 0, ANSI_CHARSET, 0, 0, 0, VARIABLE_PITCH, "DejaVu Sans");
}

void gdi_paint_control(HWND hwnd, int kind) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);  // erases with the class's brush
    if (!dc) {
        ValidateRect(hwnd, nullptr);
        return;
    }
    RECT r;
    GetClientRect(hwnd, &r);
    const uint32_t style = static_cast<uint32_t>(GetWindowLong(hwnd, GWL_STYLE));
    const bool button = kind == USER_CONTROL_BUTTON;
    if (button) {
        FillRect(dc, &r, static_cast<HBRUSH>(COLOR_WINDOWFRAME + 1));
        const int inset = (style & 0x0F) == BS_DEFPUSHBUTTON ? 2 : 1;
        RECT face{static_cast<int16_t>(r.left + inset), static_cast<int16_t>(r.top + inset),
                  static_cast<int16_t>(r.right - inset), static_cast<int16_t>(r.bottom - inset)};
        FillRect(dc, &face, static_cast<HBRUSH>(COLOR_BTNFACE + 1));
    }
    char raw[256], text[256];
    const int n = GetWindowText(hwnd, raw, sizeof raw);
    int mark = -1;
    const int length = strip_prefix(raw, n, button || !(style & SS_NOPREFIX), text, &mark);
    HFONT font = gdi_create_interface_font();
    HGDIOBJ old = font ? SelectObject(dc, font) : 0;
    SetBkMode(dc, TRANSPARENT);
    const COLORREF color = GetSysColor(IsWindowEnabled(hwnd) ? (button ? COLOR_BTNTEXT : COLOR_WINDOWTEXT) : COLOR_GRAYTEXT);
    SetTextColor(dc, color);
    TEXTMETRIC tm{};
    GetTextMetrics(dc, &tm);
    const int width = LOWORD(GetTextExtent(dc, text, length));
    int x = r.left, y = r.top;
    const uint32_t align = style & 0x03;
    if (button || align == SS_CENTER) x = (r.left + r.right - width) / 2;
    else if (align == SS_RIGHT) x = r.right - width;
    if (button) y = (r.top + r.bottom - tm.tmHeight) / 2;
    TextOut(dc, x, y, text, length);
    if (mark >= 0) {
        const int from = x + LOWORD(GetTextExtent(dc, text, mark));
        const int to = from + LOWORD(GetTextExtent(dc, text + mark, 1));
        const int line = y + tm.tmAscent + 1;
        RECT under{static_cast<int16_t>(from), static_cast<int16_t>(line), static_cast<int16_t>(to),
                   static_cast<int16_t>(line + 1)};
        HBRUSH pen = CreateSolidBrush(color);
        if (pen) {
            FillRect(dc, &under, pen);
            DeleteObject(pen);
        }
    }
    if (old) SelectObject(dc, old);
    if (font) DeleteObject(font);
    EndPaint(hwnd, &ps);
}

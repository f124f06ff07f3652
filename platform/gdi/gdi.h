// gdi.h: stand-in for the GDI services, headless: device contexts that draw
// into 32-bit rasters, fonts and text metrics, text output, fills and
// inversion, scrolling of pixels, printing escapes, and pictures as PNG.
// Stands on the window service (platform/user): a window's device context
// draws into a raster that belongs to the window, sized to its client area;
// GetDC, BeginPaint and ScrollWindow are here because they touch pixels.
//
// Handles of device contexts and of objects (fonts, brushes) are 16-bit
// values from two tables of this layer, never 0 and not reused at once.
// Object handles are 0x40 and up, so a brush handle is never mistaken for a
// system colour index + 1 (COLOR_WINDOW + 1), which FillRect and class
// backgrounds also accept. Stock objects have fixed handles and are never
// deleted. An object selected into a device context cannot be deleted
// (DeleteObject fails) until it is deselected.
//
// Rasters hold COLORREF values (0x00BBGGRR) and start white. Coordinates
// are device pixels: a window's client area, a raster's or a page's own.
// Every drawing call is recorded in the event log of platform/user (kinds
// UEV_TEXTOUT ... UEV_ESCAPE) while that kind is being recorded; drawing is
// clipped to the device context's clip rectangle (the paint rectangle under
// BeginPaint), recording is not.
//
// Fonts, two backends:
//   - The test font: any face whose name begins with "Test" (any case), the
//     stock fonts, and every font while gdi_set_test_fonts_only(TRUE). Its
//     metrics are exact numbers of the height h = |lfHeight| (16 when 0):
//     tmHeight h, tmDescent h / 4, tmAscent h - h / 4, tmInternalLeading 0,
//     tmExternalLeading h / 8; every character is w = lfWidth (or h / 2 when
//     0) pixels wide, one more when lfWeight >= 700, unless the face has a
//     width table (gdi_set_test_face_widths). tmAveCharWidth is w (+1 bold),
//     tmMaxCharWidth the widest character. Extents are sums of character
//     widths. Glyphs are drawn as solid bars: capitals, digits and signs
//     from a quarter of the ascent to the baseline, small letters from half
//     the ascent, g j p q y down into the descent; blanks and control
//     characters draw nothing but their background.
//   - Real fonts: any other face, matched by fontconfig on the face name,
//     weight and italic (an empty face picks serif, sans or monospace from
//     the family bits) and rendered by FreeType with grey anti-aliasing.
//     lfHeight > 0 asks for that cell height, < 0 for that em height, 0 for
//     a 13-pixel em; lfWidth is ignored. Bytes map to characters through
//     the code page of lfCharSet (ANSI 1252, EASTEUROPE 1250, RUSSIAN 1251,
//     GREEK 1253, TURKISH 1254, HEBREW 1255, ARABIC 1256, BALTIC 1257).
//     Advances are whole pixels, one per byte, so extents stay additive.
//     When no font file matches, the test font stands in.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/user/user.h"

typedef uint16_t HGDIOBJ;
typedef uint16_t HFONT;
typedef uint16_t HBITMAP;
typedef uint16_t HRGN;

inline COLORREF RGB(uint8_t r, uint8_t g, uint8_t b) {
    return static_cast<COLORREF>(r) | static_cast<COLORREF>(g) << 8 | static_cast<COLORREF>(b) << 16;
}
inline uint8_t GetRValue(COLORREF c) { return static_cast<uint8_t>(c); }
inline uint8_t GetGValue(COLORREF c) { return static_cast<uint8_t>(c >> 8); }
inline uint8_t GetBValue(COLORREF c) { return static_cast<uint8_t>(c >> 16); }

// ---- fonts ----------------------------------------------------------------------------
enum : int { LF_FACESIZE = 32 };
enum : int16_t { FW_DONTCARE = 0, FW_THIN = 100, FW_LIGHT = 300, FW_NORMAL = 400, FW_MEDIUM = 500,
                 FW_SEMIBOLD = 600, FW_BOLD = 700, FW_HEAVY = 900 };
enum : uint8_t {
    ANSI_CHARSET = 0, DEFAULT_CHARSET = 1, SYMBOL_CHARSET = 2, GREEK_CHARSET = 161, TURKISH_CHARSET = 162,
    HEBREW_CHARSET = 177, ARABIC_CHARSET = 178, BALTIC_CHARSET = 186, RUSSIAN_CHARSET = 204,
    EASTEUROPE_CHARSET = 238, OEM_CHARSET = 255,
};
enum : uint8_t {
    DEFAULT_PITCH = 0, FIXED_PITCH = 1, VARIABLE_PITCH = 2,
    FF_DONTCARE = 0x00, FF_ROMAN = 0x10, FF_SWISS = 0x20, FF_MODERN = 0x30, FF_SCRIPT = 0x40, FF_DECORATIVE = 0x50,
};
struct LOGFONT {
    int16_t lfHeight;
    int16_t lfWidth;
    int16_t lfEscapement;
    int16_t lfOrientation;
    int16_t lfWeight;
    uint8_t lfItalic;
    uint8_t lfUnderline;
    uint8_t lfStrikeOut;
    uint8_t lfCharSet;
    uint8_t lfOutPrecision;
    uint8_t lfClipPrecision;
    uint8_t lfQuality;
    uint8_t lfPitchAndFamily;
    char lfFaceName[LF_FACESIZE];
};
struct TEXTMETRIC {
    int16_t tmHeight;
    int16_t tmAscent;
    int16_t tmDescent;
    int16_t tmInternalLeading;
    int16_t tmExternalLeading;
    int16_t tmAveCharWidth;
    int16_t tmMaxCharWidth;
    int16_t tmWeight;
    uint8_t tmItalic;
    uint8_t tmUnderlined;
    uint8_t tmStruckOut;
    uint8_t tmFirstChar;
    uint8_t tmLastChar;
    uint8_t tmDefaultChar;
    uint8_t tmBreakChar;
    uint8_t tmPitchAndFamily;
    uint8_t tmCharSet;
    int16_t tmOverhang;
    int16_t tmDigitizedAspectX;
    int16_t tmDigitizedAspectY;
};
// Returns the font, or 0 when the object table is full. The font is
// realised (matched, measured) when first selected or measured.
HFONT CreateFontIndirect(const LOGFONT* lf);
HFONT CreateFont(int height, int width, int escapement, int orientation, int weight, BYTE italic, BYTE underline,
                 BYTE strike_out, BYTE charset, BYTE out_precision, BYTE clip_precision, BYTE quality,
                 BYTE pitch_and_family, LPCSTR face);
// Metrics of the font selected in the device context. FALSE for a bad DC.
BOOL GetTextMetrics(HDC hdc, TEXTMETRIC* out);
// Low word: width of the first `count` bytes of `text` in the selected font
// (sum of the character widths, at most 0xFFFF); high word: tmHeight.
DWORD GetTextExtent(HDC hdc, const char* text, int count);
// Face name of the selected font, at most size - 1 characters. Returns the length.
int GetTextFace(HDC hdc, int size, char* out);

// Test font width table: entry c > 0 makes character c exactly that many
// pixels wide at every height (bold adds 1); 0 keeps the rule. Null removes
// the table. Applies to fonts realised afterwards. Up to 32 faces.
BOOL gdi_set_test_face_widths(LPCSTR face, const int16_t widths[256]);
// Every font uses the test backend while set (for tests of layout).
void gdi_set_test_fonts_only(BOOL on);
// TRUE when the font is (or will be) realised by the test backend.
BOOL gdi_is_test_font(HFONT font);
// The file the real backend matched (realising the font), or "" for a test font.
const char* gdi_font_file(HFONT font);

// ---- objects --------------------------------------------------------------------------
enum : int {
    WHITE_BRUSH = 0, LTGRAY_BRUSH = 1, GRAY_BRUSH = 2, DKGRAY_BRUSH = 3, BLACK_BRUSH = 4, NULL_BRUSH = 5,
    HOLLOW_BRUSH = 5, OEM_FIXED_FONT = 10, ANSI_FIXED_FONT = 11, ANSI_VAR_FONT = 12, SYSTEM_FONT = 13,
    DEVICE_DEFAULT_FONT = 14, SYSTEM_FIXED_FONT = 16,
};
// Stock fonts are test fonts: SYSTEM_FONT, DEVICE_DEFAULT_FONT and
// ANSI_VAR_FONT face "System" h 16; the fixed ones "Fixedsys" h 16 with
// every character 8 wide. 0 for an unknown index.
HGDIOBJ GetStockObject(int index);
HBRUSH CreateSolidBrush(COLORREF color);
// Selects a font or brush; returns the one it replaces, 0 on failure.
HGDIOBJ SelectObject(HDC hdc, HGDIOBJ object);
// FALSE for a bad handle or an object still selected somewhere; stock
// objects are not deleted (TRUE).
BOOL DeleteObject(HGDIOBJ object);
// Live objects (stock ones excluded) and device contexts, for leak checks.
int gdi_live_objects(void);
int gdi_live_dcs(void);

// ---- device contexts ---------------------------------------------------------------------
struct PAINTSTRUCT {
    HDC hdc;
    BOOL fErase;       // TRUE when WM_ERASEBKGND did not erase
    RECT rcPaint;
    BOOL fRestore;
    BOOL fIncUpdate;
    BYTE rgbReserved[16];
};
// A device context on the window's raster, clipped to its client area, with
// the default state (system font, black text, white opaque background,
// white brush). GetDC(0) gives one that draws nowhere, with the screen's
// capabilities. 0 for a bad window.
HDC GetDC(HWND hwnd);
int ReleaseDC(HWND hwnd, HDC hdc);  // 1, or 0 for a DC that is not that window's
// Takes the invalid region (validating it), sends WM_ERASEBKGND when it asked
// for erasing, and returns a DC clipped to the region. With nothing invalid
// the paint rectangle is empty.
HDC BeginPaint(HWND hwnd, PAINTSTRUCT* ps);
void EndPaint(HWND hwnd, const PAINTSTRUCT* ps);
// Moves the pixels of `scroll` (null = the client area) by dx, dy within
// `clip` (null = the client area) and invalidates (with erasing) what the
// move uncovered, and the moved part of a region still invalid.
BOOL ScrollWindow(HWND hwnd, int dx, int dy, const RECT* scroll, const RECT* clip);
// A memory device context with its own white raster of that size (tests,
// pictures). 0 when the size is not in 1..16384 or memory is short.
HDC gdi_create_raster_dc(int width, int height);
// A printer device context: pages of width x height device units at dpi_x x
// dpi_y. Each page ejected (NEWFRAME) is written to "<page_prefix><n>.png",
// n from 1 within a document, when page_prefix is not null.
struct gdi_printer_setup {
    int width, height;
    int dpi_x, dpi_y;
    const char* page_prefix;
};
HDC gdi_create_printer_dc(const gdi_printer_setup* setup);
// Frees a memory or printer DC (an open document is abandoned) or releases a
// window DC. FALSE for a bad handle.
BOOL DeleteDC(HDC hdc);
// Saves font, brush, colours and background mode; returns the new depth
// (1, 2, ...), 0 on failure.
int SaveDC(HDC hdc);
// Restores the state saved at depth `level` (negative: that many levels
// back from the top) and drops it and the states above it. Objects deleted
// meanwhile give way to the stock ones. FALSE for a level not saved.
BOOL RestoreDC(HDC hdc, int level);
// The window of a window DC, else 0.
HWND gdi_dc_window(HDC hdc);

// ---- attributes and drawing ----------------------------------------------------------------
enum : int { TRANSPARENT = 1, OPAQUE = 2 };
COLORREF SetTextColor(HDC hdc, COLORREF color);  // previous colour
COLORREF SetBkColor(HDC hdc, COLORREF color);
COLORREF GetTextColor(HDC hdc);
COLORREF GetBkColor(HDC hdc);
int SetBkMode(HDC hdc, int mode);  // previous mode, 0 on failure
int GetBkMode(HDC hdc);
// Draws the characters with the cell's top-left corner at (x, y): the cell
// (advance by tmHeight) is filled with the background colour in OPAQUE mode.
BOOL TextOut(HDC hdc, int x, int y, const char* text, int count);
// As TextOut, expanding tabs. With one tab stop T = stops[0] (> 0) a tab
// ends at origin + T * (floor((x - origin) / T) + 1), x the position where
// the tab starts; with none, T = 8 x tmAveCharWidth; with several, the tab
// ends at the first stop (origin + stops[i], increasing) beyond x, or, past
// the last, one blank further. In OPAQUE mode the tab's gap is filled too.
// Returns MAKELONG(width from x to the end, tmHeight).
DWORD TabbedTextOut(HDC hdc, int x, int y, const char* text, int count, int stop_count, const int16_t* stops,
                    int origin);
// Fills with the brush (or a system colour index + 1). Returns 1, 0 on failure.
int FillRect(HDC hdc, const RECT* rect, HBRUSH brush);
enum : DWORD {
    PATCOPY = 0x00F00021, PATINVERT = 0x005A0049, DSTINVERT = 0x00550009, BLACKNESS = 0x00000042,
    WHITENESS = 0x00FF0062,
};
// PATCOPY paints the selected brush, PATINVERT xors it, DSTINVERT inverts,
// BLACKNESS / WHITENESS paint black / white. FALSE for another operation.
BOOL PatBlt(HDC hdc, int x, int y, int width, int height, DWORD rop);
// Inverts every pixel of the rectangle (twice restores them).
void InvertRect(HDC hdc, const RECT* rect);
// Moves the pixels of `scroll` by dx, dy, writing only inside `clip` (null:
// the scroll rectangle) and the DC's clip. *update receives the bounding
// rectangle of what the move uncovered within the clip (may be null). The
// region argument is not supported and must be 0.
BOOL ScrollDC(HDC hdc, int dx, int dy, const RECT* scroll, const RECT* clip, HRGN update_region, RECT* update);
COLORREF GetPixel(HDC hdc, int x, int y);  // 0xFFFFFFFF outside the raster or clip
COLORREF SetPixel(HDC hdc, int x, int y, COLORREF color);

enum : int {
    DRIVERVERSION = 0, TECHNOLOGY = 2, HORZSIZE = 4, VERTSIZE = 6, HORZRES = 8, VERTRES = 10, BITSPIXEL = 12,
    PLANES = 14, NUMCOLORS = 24, RASTERCAPS = 38, LOGPIXELSX = 88, LOGPIXELSY = 90,
};
enum : int { DT_RASDISPLAY = 1, DT_RASPRINTER = 2 };
// Screens and memory rasters: 96 pixels per inch; HORZRES/VERTRES are the
// screen's (window, GetDC(0)) or the raster's size. Printers: their setup.
int GetDeviceCaps(HDC hdc, int index);

// ---- printing -----------------------------------------------------------------------------
enum : int {
    NEWFRAME = 1, ABORTDOC = 2, NEXTBAND = 3, QUERYESCSUPPORT = 8, SETABORTPROC = 9, STARTDOC = 10, ENDDOC = 11,
};
enum : int { SP_ERROR = -1, SP_APPABORT = -2, SP_USERABORT = -3, SP_OUTOFDISK = -4, SP_OUTOFMEMORY = -5 };
// The abort procedure of a print job: FALSE stops the job. (Not named
// ABORTPROC, which is the name the edit control exports its own under.)
typedef BOOL (*ABORTFN)(HDC hdc, int error);
// Printer escapes; a DC that is not a printer answers 0 (not supported).
//   SETABORTPROC: `in` is the ABORTFN (cast to a data pointer); returns 1.
//   STARTDOC: `in` the document name (count bytes); starts a document and
//     its first page; > 0, or SP_ERROR while a document is open.
//   NEWFRAME: ejects the page (its PNG is written), starts the next one, then
//     calls the abort procedure, and FALSE from it aborts the document:
//     SP_APPABORT. SP_OUTOFDISK when the PNG cannot be written. SP_ERROR
//     without an open document. Every failure (an injected one too) leaves
//     the document abandoned: the job is gone, ENDDOC and ABORTDOC answer
//     SP_ERROR.
//   ENDDOC: ends the document (a page with nothing drawn since the last
//     NEWFRAME is not ejected); > 0, SP_ERROR without a document.
//   ABORTDOC: abandons the document and its page; > 0, SP_ERROR without one.
//   QUERYESCSUPPORT: `in` points to an int16_t escape number; 1 if supported.
int Escape(HDC hdc, int escape, int count, const void* in, void* out);
int SetAbortProc(HDC hdc, ABORTFN proc);
// Tests: the n-th use (1 = the next) of `escape` on this printer fails with
// `result` and does nothing else (a failed NEWFRAME still abandons the
// document, as above). n 0 removes the rule.
void gdi_printer_fail(HDC hdc, int escape, uint32_t n, int result);
struct gdi_printer_status {
    BOOL in_document;
    int pages;                // pages ejected in the current or last document
    BOOL ended;               // the last document ended with ENDDOC
    BOOL aborted;             // ... with ABORTDOC or an abort
    char document[64];        // its name
};
BOOL gdi_printer_info(HDC hdc, gdi_printer_status* out);

// ---- pictures -----------------------------------------------------------------------------
// Pixels 0x00BBGGRR, rows top first, `width` pixels per row.
struct gdi_image {
    int width, height;
    uint32_t* pixels;
};
// Writes the DC's raster (a window DC: its window's raster) as an RGB PNG.
// 0, or an errno value (EINVAL for a DC without a raster).
int gdi_save_png(HDC hdc, const char* path);
// The window as it would be seen: its raster with every visible child's
// raster drawn over it in creation order, clipped to the parent, and the
// scroll bar of each window with WS_VSCROLL. The picture is the window's
// size. Windows never painted show white. (The caret is not drawn.)
int gdi_save_window_png(HWND hwnd, const char* path);
int gdi_compose_window(HWND hwnd, gdi_image* out);  // the same into a new image
// Reads a PNG into a new image (any PNG colour type; alpha dropped).
int gdi_load_png(const char* path, gdi_image* out);
// Writes an image as an RGB PNG: 0, or an errno value.
int gdi_save_image_png(const gdi_image* image, const char* path);
void gdi_free_image(gdi_image* image);
// A view of the DC's raster (no copy; valid until the raster changes size
// or is freed). FALSE when the DC has no raster.
BOOL gdi_dc_raster(HDC hdc, gdi_image* view);

// ---- code pages -------------------------------------------------------------------------
// The character of each byte of a Windows code page (1250 ... 1257) as a
// Unicode code point, 0 where the code page has none. FALSE for another
// code page.
BOOL gdi_code_page_chars(UINT code_page, uint32_t out[256]);

// ---- test support ---------------------------------------------------------------------------
// Frees every DC and object and the test font tables, clears the test-fonts
// switch. Handles keep counting. Call before user_reset when both are used.
void gdi_reset(void);

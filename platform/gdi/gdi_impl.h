// gdi_impl.h: rasters, device contexts and objects shared by the source
// files of the drawing service. Only platform/gdi includes this.
#pragma once
#include "platform/gdi/gdi.h"

// ---- rasters (raster.cpp) -------------------------------------------------------------
struct gdi_raster {
    int width, height;
    uint32_t* px;  // width * height COLORREF values, rows top first
};
enum : int { GDI_RASTER_MAX = 16384 };
// Allocates a white raster; false when the size is out of range or memory short.
bool raster_init(gdi_raster* r, int width, int height);
void raster_free(gdi_raster* r);
// Changes the size keeping the pixels both sizes share; new pixels are white.
bool raster_resize(gdi_raster* r, int width, int height);
void raster_fill(gdi_raster* r, const RECT& area, COLORREF color);
void raster_xor(gdi_raster* r, const RECT& area, uint32_t mask);
// Moves the pixels of `src` by dx, dy, writing only inside `clip`.
void raster_move(gdi_raster* r, const RECT& src, int dx, int dy, const RECT& clip);
// Blends `color` over one pixel with coverage 0..255.
inline void raster_blend(gdi_raster* r, int x, int y, COLORREF color, unsigned coverage) {
    uint32_t& d = r->px[static_cast<size_t>(y) * static_cast<size_t>(r->width) + static_cast<size_t>(x)];
    if (coverage >= 255) {
        d = color & 0xFFFFFF;
        return;
    }
    uint32_t out = 0;
    for (int shift = 0; shift < 24; shift += 8) {
        unsigned s = (color >> shift) & 0xFF, t = (d >> shift) & 0xFF;
        out |= ((s * coverage + t * (255 - coverage) + 127) / 255) << shift;
    }
    d = out;
}
bool rect_intersect(RECT* out, const RECT& a, const RECT& b);
RECT rect_make(int left, int top, int right, int bottom);  // clamped to 16 bits

// ---- objects (object.cpp) ---------------------------------------------------------------
struct gdi_font;  // font.cpp
enum : uint8_t { GDI_OBJ_FONT = 1, GDI_OBJ_BRUSH = 2 };
struct gdi_object {
    HGDIOBJ handle;
    uint8_t kind;
    bool stock;
    int selected;      // device-context states that hold it as current
    COLORREF color;    // brushes
    bool hollow;       // the null brush
    gdi_font* font;    // fonts
};
enum : HGDIOBJ { GDI_STOCK_BASE = 0x20, GDI_FIRST_HANDLE = 0x40 };
gdi_object* gdi_obj(HGDIOBJ h);                // live object or null
gdi_object* gdi_obj_kind(HGDIOBJ h, uint8_t kind);
HGDIOBJ gdi_obj_add(gdi_object* o);            // takes the record; 0 when full
HFONT gdi_stock_font(void);                    // SYSTEM_FONT
// A new font of the face the built-in controls and the display's message
// boxes write in (13 pixels of DejaVu Sans); the caller deletes it.
HFONT gdi_create_interface_font(void);
// WM_PAINT of a built-in control (controls.cpp): the window service's
// control paint hook.
void gdi_paint_control(HWND hwnd, int kind);
HBRUSH gdi_stock_brush(int index);
void gdi_objects_reset(void);

// ---- fonts (font.cpp) -------------------------------------------------------------------
struct gdi_font {
    LOGFONT lf;
    bool realized;
    bool is_test;
    TEXTMETRIC tm;
    int16_t widths[256];
    char file[256];
    void* face;        // FT_Face of a real font
    uint32_t chars[256];   // code point of each byte (real fonts)
    uint32_t glyph_index[256];
    struct gdi_glyph* glyphs[256];  // rendered on first use
};
gdi_font* gdi_font_new(const LOGFONT* lf);
void gdi_font_free(gdi_font* f);
// Realises on first use; never fails (the test backend stands in).
gdi_font* gdi_font_ready(gdi_font* f);
void gdi_fonts_reset(void);

// ---- device contexts (dc.cpp) -------------------------------------------------------------
enum : uint8_t { GDI_DC_WINDOW, GDI_DC_SCREEN, GDI_DC_RASTER, GDI_DC_PRINTER };
struct gdi_state {
    HFONT font;
    HBRUSH brush;
    COLORREF text, bk;
    int bk_mode;
};
struct gdi_printer;  // print.cpp
struct gdi_dc {
    HDC handle;
    uint8_t kind;
    HWND hwnd;            // window DCs
    RECT clip;            // in device coordinates
    gdi_state st;
    gdi_state* saved;
    int depth, saved_cap;
    gdi_raster own;       // raster and printer DCs
    gdi_printer* printer;
};
gdi_dc* gdi_dc_of(HDC hdc);
// A new DC with the default state; null when memory or handles run out.
gdi_dc* gdi_dc_new(uint8_t kind, HWND hwnd, const RECT& clip);
// The raster this DC draws on, or null (a printer outside a document, GetDC(0)).
gdi_raster* gdi_dc_surface(gdi_dc* dc);
// The area drawing may touch: clip rectangle within the raster. False when empty.
bool gdi_dc_area(gdi_dc* dc, gdi_raster* r, RECT* out);
// The realised font selected in the DC (the system font when none).
gdi_font* gdi_dc_font(gdi_dc* dc);
HDC gdi_dc_add(gdi_dc* dc);  // takes the record; 0 when full
void gdi_dcs_reset(void);
// Records a drawing event for the DC (fills hwnd and hdc).
void gdi_record(gdi_dc* dc, user_event* e);

// ---- text (font.cpp) ----------------------------------------------------------------------
int gdi_text_width(const gdi_font* f, const char* text, int count);
// Draws the glyphs only (no background) with the pen at x, cell top at y.
void gdi_draw_glyphs(gdi_dc* dc, gdi_font* f, int x, int y, const char* text, int count);

// ---- pictures (png.cpp) -------------------------------------------------------------------
// Writes the raster as an RGB PNG: 0 or an errno value.
int gdi_write_png(const gdi_raster* r, const char* path);
// Composes the window as gdi_compose_window does into `out` (an image of the
// window's size, its origin at (0, 0)), only within `area`.
void gdi_compose_area(HWND hwnd, gdi_image* out, const RECT& area);

// ---- printers (print.cpp) -------------------------------------------------------------------
void gdi_printer_free(gdi_printer* p);
void gdi_printer_touch(gdi_printer* p);  // something was drawn on the current page
int gdi_printer_caps(const gdi_printer* p, int index);

// font.cpp: font realisation (the test backend and FreeType/fontconfig),
// text metrics and extents, TextOut and TabbedTextOut.
//
// A font is realised once, on first use: its TEXTMETRIC and one whole-pixel
// advance per byte are fixed then, so every extent is a sum over the bytes
// and measuring costs one table lookup per character. Real glyphs are
// rendered on first drawing and kept with the font.
#include "platform/gdi/gdi_impl.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <fontconfig/fontconfig.h>
#include <iconv.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>

// Owned by the font's glyphs table and released by gdi_font_free. A null coverage marks a glyph
// that could not be rendered, so drawing skips it.
struct gdi_glyph {
    int left, top;      // bitmap offset from the pen on the baseline (top is upwards)
    int width, rows;
    uint8_t* coverage;  // width * rows grey levels
};

namespace {

FT_Library ft_library;
// Set before the first attempt, so a failed FreeType start is remembered and not repeated for
// every font.
bool ft_tried;
bool test_only;

// A width of zero or less means "not set" for that byte, and realize_test then uses the font's
// default width.
struct test_face {
    char name[LF_FACESIZE];
    int16_t widths[256];
};
enum { TEST_FACES = 32 };
test_face test_faces[TEST_FACES];
// Entries 0 to test_face_count - 1 are live; whatever lies beyond them is stale.
int test_face_count;

// Byte → code point tables per code page, made once with iconv.
struct code_page {
    uint8_t charset;
    const char* name;
    bool ready;
    uint32_t map[256];
};
// The ANSI entry must stay first, because code_page_map falls back to it for any charset not
// listed here.
code_page code_pages[] = {
    {ANSI_CHARSET, "CP1252", false, {}},      {EASTEUROPE_CHARSET, "CP1250", false, {}},
    {RUSSIAN_CHARSET, "CP1251", false, {}},   {GREEK_CHARSET, "CP1253", false, {}},
    {TURKISH_CHARSET, "CP1254", false, {}},   {HEBREW_CHARSET, "CP1255", false, {}},
    {ARABIC_CHARSET, "CP1256", false, {}},    {BALTIC_CHARSET, "CP1257", false, {}},
};

// Set only after FcInit succeeds, so a failure is tried again for the next font and FcFini is
// registered at most once.
bool fc_started;

void fc_done() { FcFini(); }

// fontconfig, once; its configuration is released when the process ends.
bool fc_ready() {
    if (!fc_started) {
        if (!FcInit()) return false;
        fc_started = true;
        std::atexit(fc_done);
    }
    return true;
}

bool ft_ready() {
    if (!ft_tried) {
        ft_tried = true;
        if (FT_Init_FreeType(&ft_library) != 0) ft_library = nullptr;
    }
    return ft_library != nullptr;
}

// The pointer leads into the table itself, and a later removal may put another face in that slot,
// so use it at once and don't keep it.
const test_face* find_test_face(const char* name) {
    for (int i = 0; i < test_face_count; ++i)
        if (strcasecmp(test_faces[i].name, name) == 0) return &test_faces[i];
    return nullptr;
}

// Saturates instead of wrapping: 40000 becomes 32767, not a negative number.
int16_t clamp16(int v) { return static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v); }

// The metrics both backends take from the request itself.
void set_style_metrics(TEXTMETRIC* tm, const LOGFONT& lf, uint8_t first_char, bool variable_pitch) {
    tm->tmWeight = lf.lfWeight ? lf.lfWeight : static_cast<int16_t>(FW_NORMAL);
    tm->tmItalic = lf.lfItalic;
    tm->tmUnderlined = lf.lfUnderline;
    tm->tmStruckOut = lf.lfStrikeOut;
    tm->tmFirstChar = first_char;
    tm->tmLastChar = 255;
    tm->tmDefaultChar = '?';
    tm->tmBreakChar = ' ';
    // Bit 0 of the pitch set means a variable pitch.
    tm->tmPitchAndFamily = static_cast<uint8_t>((lf.lfPitchAndFamily & 0xF0) | (variable_pitch ? 1 : 0));
    tm->tmCharSet = lf.lfCharSet;
    tm->tmDigitizedAspectX = tm->tmDigitizedAspectY = 96;
}

// Works from the request alone, with no font file. For height -20, width 0 and bold, h is 20 and w
// is 10, so each byte without a registered width advances 11. Descent is 5, ascent 15 and external
// leading 2.
void realize_test(gdi_font* f) {
    const LOGFONT& lf = f->lf;
    int h = lf.lfHeight < 0 ? -lf.lfHeight : lf.lfHeight;
    if (h == 0) h = 16;
    int w = lf.lfWidth > 0 ? lf.lfWidth : lf.lfWidth < 0 ? -lf.lfWidth : h / 2;
    int bold = lf.lfWeight >= FW_BOLD ? 1 : 0;
    const test_face* tf = find_test_face(lf.lfFaceName);
    int widest = 0;
    for (int c = 0; c < 256; ++c) {
        // Bold adds its one pixel to registered widths too, so a registered 7 advances 8 in a bold
        // font.
        int cw = (tf && tf->widths[c] > 0 ? tf->widths[c] : w) + bold;
        f->widths[c] = clamp16(cw);
        if (cw > widest) widest = cw;
    }
    TEXTMETRIC& tm = f->tm;
    tm = TEXTMETRIC{};
    tm.tmHeight = clamp16(h);
    tm.tmDescent = clamp16(h / 4);
    // Subtracting the descent keeps ascent + descent equal to the height. With h = 18 this gives
    // 14 + 4, whereas 18 * 3 / 4 would give 13 and lose a row.
    tm.tmAscent = clamp16(h - h / 4);
    tm.tmInternalLeading = 0;
    tm.tmExternalLeading = clamp16(h / 8);
    tm.tmAveCharWidth = clamp16(w + bold);
    tm.tmMaxCharWidth = clamp16(widest);
    set_style_metrics(&tm, lf, 0, tf != nullptr);
    f->is_test = true;
    // realize_real may have copied a path here before it failed, so the fallback clears it.
    f->file[0] = 0;
}

// Builds the table on first request and hands out the same static array afterwards, so callers
// must not keep private changes in it. A zero entry stands for a byte without a character.
const uint32_t* code_page_map(uint8_t charset) {
    code_page* cp = &code_pages[0];
    for (code_page& c : code_pages)
        if (c.charset == charset) cp = &c;
    if (cp->ready) return cp->map;
    for (int b = 0; b < 256; ++b) cp->map[b] = static_cast<uint32_t>(b);  // Latin-1 where iconv cannot help
    iconv_t cd = iconv_open("UTF-32LE", cp->name);
    if (cd != reinterpret_cast<iconv_t>(-1)) {
        for (int b = 0; b < 256; ++b) {
            char in = static_cast<char>(b);
            unsigned char out[4] = {0, 0, 0, 0};
            char* ip = &in;
            char* op = reinterpret_cast<char*>(out);
            size_t il = 1, ol = 4;
            // Returns the converter to its initial state, so a byte that failed to convert cannot
            // affect the next one.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1)) cp->map[b] = 0;
            else cp->map[b] = out[0] | out[1] << 8 | out[2] << 16 | static_cast<uint32_t>(out[3]) << 24;
        }
        iconv_close(cd);
    }
    for (int b = 0; b < 32; ++b) cp->map[b] = 0;  // control characters show the missing-glyph shape
    // Set even when iconv_open failed; the Latin-1 values then stay for the life of the process.
    cp->ready = true;
    return cp->map;
}

// Used only when the request has no face name. Roman and modern families decide by themselves;
// otherwise the low four pitch bits choose between monospace and sans-serif.
const char* generic_family(uint8_t pitch_and_family) {
    switch (pitch_and_family & 0xF0) {
    case FF_ROMAN: return "serif";
    case FF_MODERN: return "monospace";
    default: return (pitch_and_family & 0x0F) == FIXED_PITCH ? "monospace" : "sans-serif";
    }
}

// Matches and opens the face; false when no file can be used.
bool realize_real(gdi_font* f) {
    if (!ft_ready() || !fc_ready()) return false;
    const LOGFONT& lf = f->lf;
    FcPattern* pat = FcPatternCreate();
    if (!pat) return false;
    const char* family = lf.lfFaceName[0] ? lf.lfFaceName : generic_family(lf.lfPitchAndFamily);
    FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
    int weight = lf.lfWeight >= FW_BOLD ? FC_WEIGHT_BOLD
                 : (lf.lfWeight > 0 && lf.lfWeight < FW_NORMAL) ? FC_WEIGHT_LIGHT
                                                                 : FC_WEIGHT_REGULAR;
    FcPatternAddInteger(pat, FC_WEIGHT, weight);
    FcPatternAddInteger(pat, FC_SLANT, lf.lfItalic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
    FcPatternAddBool(pat, FC_SCALABLE, FcTrue);
    // Substitution has to come before the match: it applies the configured aliases and fills in
    // the defaults that FcFontMatch expects.
    FcConfigSubstitute(nullptr, pat, FcMatchPattern);
    FcDefaultSubstitute(pat);
    FcResult result;
    FcPattern* match = FcFontMatch(nullptr, pat, &result);
    FcPatternDestroy(pat);
    if (!match) return false;
    FcChar8* file = nullptr;
    int index = 0;
    // The string belongs to the match pattern, so it is checked for length and copied into f->file
    // before the pattern is destroyed.
    bool ok = FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file &&
              std::strlen(reinterpret_cast<char*>(file)) < sizeof f->file;
    // Font collections hold several faces in one file. The index stays 0 when the pattern has
    // none.
    FcPatternGetInteger(match, FC_INDEX, 0, &index);
    if (ok) std::strcpy(f->file, reinterpret_cast<char*>(file));
    FcPatternDestroy(match);
    if (!ok) return false;
    FT_Face face;
    if (FT_New_Face(ft_library, f->file, index, &face) != 0) return false;
    FT_Error err;
    // A positive height asks for the whole cell, ascent plus descent, while a negative one asks
    // for the em size in pixels. Height 0 takes a 13-pixel em. The cell request is in 1/64 pixel,
    // hence the factor 64.
    if (lf.lfHeight > 0) {
        FT_Size_RequestRec req{FT_SIZE_REQUEST_TYPE_CELL, 0, static_cast<FT_Long>(lf.lfHeight) * 64, 0, 0};
        err = FT_Request_Size(face, &req);
    } else {
        err = FT_Set_Pixel_Sizes(face, 0, lf.lfHeight < 0 ? static_cast<FT_UInt>(-lf.lfHeight) : 13);
    }
    if (err) {
        FT_Done_Face(face);
        return false;
    }
    f->face = face;
    const FT_Size_Metrics& m = face->size->metrics;
    // FreeType sizes are in 1/64 pixel. Ascent and descent round up so that no partly covered row
    // is cut off: an ascender of 784 (12.25 pixels) gives 847 >> 6 = 13. The line height below
    // rounds to nearest instead.
    int ascent = static_cast<int>((m.ascender + 63) >> 6);
    int descent = static_cast<int>((-m.descender + 63) >> 6);
    int height = ascent + descent;
    int line = static_cast<int>((m.height + 32) >> 6);
    // Symbol fonts have no code page of their own and go through the ANSI table.
    const uint32_t* map = code_page_map(lf.lfCharSet == SYMBOL_CHARSET ? static_cast<uint8_t>(ANSI_CHARSET) : lf.lfCharSet);
    int widest = 0;
    for (int b = 0; b < 256; ++b) {
        f->chars[b] = map[b];
        // Glyph index 0 is the font's missing-glyph shape, used for unmapped bytes and for
        // characters the face lacks.
        f->glyph_index[b] = map[b] ? FT_Get_Char_Index(face, map[b]) : 0;
        int adv = 0;
        // Advances are rounded to whole pixels here, once, and both measuring and drawing use the
        // stored value. A glyph that fails to load advances by 0.
        if (FT_Load_Glyph(face, f->glyph_index[b], FT_LOAD_DEFAULT) == 0)
            adv = static_cast<int>((face->glyph->advance.x + 32) >> 6);
        f->widths[b] = clamp16(adv);
        // Control bytes are left out of the maximum, since they carry only the missing-glyph
        // width.
        if (b >= 32 && adv > widest) widest = adv;
    }
    TEXTMETRIC& tm = f->tm;
    tm = TEXTMETRIC{};
    tm.tmHeight = clamp16(height);
    tm.tmAscent = clamp16(ascent);
    tm.tmDescent = clamp16(descent);
    // Internal leading is the part of the cell above the em size: a height of 19 at 16 pixels per
    // em gives 3. It is held at 0 when the cell is smaller than the em.
    tm.tmInternalLeading = clamp16(height > m.y_ppem ? height - m.y_ppem : 0);
    tm.tmExternalLeading = clamp16(line > height ? line - height : 0);
    tm.tmAveCharWidth = f->widths[static_cast<uint8_t>('x')];
    tm.tmMaxCharWidth = clamp16(widest);
    set_style_metrics(&tm, lf, 32, !FT_IS_FIXED_WIDTH(face));
    f->is_test = false;
    return true;
}

// Needs a font realised by realize_real, since it uses f->face and f->glyph_index. The result is
// cached even when rendering fails, so a bad glyph costs one attempt; only a failed calloc is
// tried again.
gdi_glyph* render_glyph(gdi_font* f, uint8_t b) {
    if (f->glyphs[b]) return f->glyphs[b];
    gdi_glyph* g = static_cast<gdi_glyph*>(std::calloc(1, sizeof(gdi_glyph)));
    if (!g) return nullptr;
    FT_Face face = static_cast<FT_Face>(f->face);
    if (FT_Load_Glyph(face, f->glyph_index[b], FT_LOAD_RENDER | FT_LOAD_TARGET_NORMAL) == 0 &&
        face->glyph->bitmap.pixel_mode == FT_PIXEL_MODE_GRAY) {
        const FT_Bitmap& bm = face->glyph->bitmap;
        size_t n = static_cast<size_t>(bm.width) * bm.rows;
        // An empty bitmap still gets one byte, because malloc(0) may return null and null coverage
        // means failure.
        g->coverage = static_cast<uint8_t*>(std::malloc(n ? n : 1));
        if (g->coverage) {
            g->left = face->glyph->bitmap_left;
            g->top = face->glyph->bitmap_top;
            g->width = static_cast<int>(bm.width);
            g->rows = static_cast<int>(bm.rows);
            // FreeType rows are pitch bytes apart, which can exceed the width, so rows are copied
            // one at a time into a packed buffer.
            for (unsigned y = 0; y < bm.rows; ++y)
                std::memcpy(g->coverage + static_cast<size_t>(y) * bm.width, bm.buffer + static_cast<ptrdiff_t>(y) * bm.pitch,
                            bm.width);
        }
    }
    f->glyphs[b] = g;
    return g;
}

void fill_clipped(gdi_raster* r, const RECT& area, int left, int top, int right, int bottom, COLORREF color) {
    RECT a;
    if (rect_intersect(&a, rect_make(left, top, right, bottom), area)) raster_fill(r, a, color);
}

// Test glyphs: one bar per visible character (see gdi.h).
void draw_test_glyphs(gdi_raster* r, const RECT& area, const gdi_font* f, int x, int y, const char* text, int count,
                      COLORREF color) {
    // Here y is the top of the cell. With ascent 12 and descent 4, a capital fills rows y + 3 to y
    // + 11, a lowercase letter starts at y + 6, and a "g" runs on to y + 13. An 8-pixel advance
    // draws a 6-pixel bar, leaving a gap between neighbours.
    int ascent = f->tm.tmAscent, descent = f->tm.tmDescent;
    for (int i = 0; i < count; ++i) {
        uint8_t c = static_cast<uint8_t>(text[i]);
        int cw = f->widths[c];
        // Control characters, space, DEL and the no-break space draw nothing but still advance the
        // pen.
        if (c > 32 && c != 127 && c != 160) {
            int top = y + ascent / 4;
            if (c >= 'a' && c <= 'z') top = y + ascent / 2;
            int bottom = y + ascent;
            if (c == 'g' || c == 'j' || c == 'p' || c == 'q' || c == 'y') bottom += descent / 2;
            int inset = cw >= 3 ? 1 : 0;
            fill_clipped(r, area, x + inset, top, x + cw - inset, bottom, color);
        }
        x += cw;
    }
}

void draw_real_glyphs(gdi_raster* r, const RECT& area, gdi_font* f, int x, int y, const char* text, int count,
                      COLORREF color) {
    // Glyph offsets are relative to the baseline, while y is the top of the cell.
    int baseline = y + f->tm.tmAscent;
    for (int i = 0; i < count; ++i) {
        uint8_t b = static_cast<uint8_t>(text[i]);
        gdi_glyph* g = b > 32 ? render_glyph(f, b) : nullptr;
        if (g && g->coverage) {
            int gx = x + g->left, gy = baseline - g->top;
            for (int row = 0; row < g->rows; ++row) {
                int py = gy + row;
                // Clipping is per pixel, with the right and bottom edges of the area excluded.
                if (py < area.top || py >= area.bottom) continue;
                const uint8_t* cov = g->coverage + static_cast<size_t>(row) * static_cast<size_t>(g->width);
                for (int col = 0; col < g->width; ++col) {
                    int px = gx + col;
                    if (px < area.left || px >= area.right || cov[col] == 0) continue;
                    raster_blend(r, px, py, color, cov[col]);
                }
            }
        }
        // The pen moves by the stored width even when no glyph was drawn, which keeps drawing in
        // step with gdi_text_width.
        x += f->widths[b];
    }
}

// Rounds towards minus infinity, where C++ division rounds towards zero: -5 / 8 is 0, but
// floor_div(-5, 8) is -1. Tab positions left of the origin depend on this.
int floor_div(int a, int b) {
    int q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Draws one run without tabs at pen x; returns its width.
int draw_run(gdi_dc* dc, gdi_font* f, int x, int y, const char* text, int count) {
    // Measured before the area check, so the caller's pen advances the same whether or not
    // anything can be drawn.
    int width = gdi_text_width(f, text, count);
    gdi_raster* r = gdi_dc_surface(dc);
    RECT area;
    if (!gdi_dc_area(dc, r, &area)) return width;
    // The background goes down first; filling after the glyphs would cover them.
    if (dc->st.bk_mode == OPAQUE) fill_clipped(r, area, x, y, x + width, y + f->tm.tmHeight, dc->st.bk);
    gdi_draw_glyphs(dc, f, x, y, text, count);
    return width;
}

void record_text(gdi_dc* dc, uint16_t kind, const gdi_font*, int x, int y, int width, int tab, int origin,
                 const char* text, int count) {
    if (!user_recording(kind)) return;
    user_event e{};
    e.kind = kind;
    e.object = dc->st.font;
    e.v[0] = x;
    e.v[1] = y;
    e.v[2] = width;
    e.v[3] = tab;
    e.v[4] = origin;
    e.color = dc->st.text;
    // e.length keeps the full count, capped at 65535, while e.text holds only what fits with its
    // terminator. A length greater than the stored text therefore shows that it was cut.
    int n = count < 0 ? 0 : count;
    e.length = static_cast<uint16_t>(n > 0xFFFF ? 0xFFFF : n);
    int keep = n < USER_EVENT_TEXT - 1 ? n : USER_EVENT_TEXT - 1;
    // Text may be null when the count is 0, and memcpy must not be given a null pointer.
    if (keep) std::memcpy(e.text, text, static_cast<size_t>(keep));
    e.text[keep] = 0;
    gdi_record(dc, &e);
}

// Packs the width into the low word and the height into the high word: 100 by 16 gives 0x00100064.
// The width is held to 0..65535 so it cannot spill into the height.
DWORD extent(int width, int height) {
    if (width < 0) width = 0;
    if (width > 0xFFFF) width = 0xFFFF;
    return static_cast<DWORD>(width) | static_cast<DWORD>(static_cast<uint16_t>(height)) << 16;
}

}  // namespace

// ---- fonts ------------------------------------------------------------------------------

gdi_font* gdi_font_new(const LOGFONT* lf) {
    // Zeroed memory is what makes the font start unrealised, with no face and an empty glyph
    // cache.
    gdi_font* f = static_cast<gdi_font*>(std::calloc(1, sizeof(gdi_font)));
    if (!f) return nullptr;
    f->lf = *lf;
    f->lf.lfFaceName[LF_FACESIZE - 1] = 0;
    // Any face name beginning with "Test", in either case, goes to the test backend even if no
    // widths are registered for it.
    f->is_test = strncasecmp(f->lf.lfFaceName, "Test", 4) == 0;
    return f;
}

void gdi_font_free(gdi_font* f) {
    if (!f) return;
    for (gdi_glyph* g : f->glyphs) {
        if (!g) continue;
        std::free(g->coverage);
        std::free(g);
    }
    if (f->face) FT_Done_Face(static_cast<FT_Face>(f->face));
    std::free(f);
}

gdi_font* gdi_font_ready(gdi_font* f) {
    if (!f->realized) {
        // The backend is settled here for the font's lifetime. Later changes to test_only or to
        // the registered widths affect only fonts not yet realised.
        if (f->is_test || test_only || !realize_real(f)) realize_test(f);
        f->realized = true;
    }
    return f;
}

// Emptying the table needs only the count. Fonts already realised hold their own copy of the
// widths and do not change.
void gdi_fonts_reset(void) {
    test_face_count = 0;
    test_only = false;
}

// Adds or replaces a face's widths, or removes the face when widths is null. Names compare without
// regard to case.
BOOL gdi_set_test_face_widths(LPCSTR face, const int16_t widths[256]) {
    // An integer passed in place of a name must be ruled out before strlen reads through the
    // pointer. The length limit leaves room for the terminator.
    if (!face || IS_INTRESOURCE(face) || std::strlen(face) >= LF_FACESIZE) return FALSE;
    for (int i = 0; i < test_face_count; ++i) {
        if (strcasecmp(test_faces[i].name, face) != 0) continue;
        if (widths) {
            std::memcpy(test_faces[i].widths, widths, sizeof test_faces[i].widths);
        } else {
            // The last entry moves into the freed slot, so the table stays dense but its order is
            // not kept.
            test_faces[i] = test_faces[--test_face_count];
        }
        return TRUE;
    }
    // Removing a face that was never registered counts as success. A full table refuses only new
    // names, since replacement has already returned above.
    if (!widths) return TRUE;
    if (test_face_count == TEST_FACES) return FALSE;
    test_face& t = test_faces[test_face_count++];
    std::strcpy(t.name, face);
    std::memcpy(t.widths, widths, sizeof t.widths);
    return TRUE;
}

void gdi_set_test_fonts_only(BOOL on) { test_only = on != 0; }

// ---- metrics and text ---------------------------------------------------------------------

int gdi_text_width(const gdi_font* f, const char* text, int count) {
    int w = 0;
    for (int i = 0; i < count; ++i) w += f->widths[static_cast<uint8_t>(text[i])];
    return w;
}

void gdi_draw_glyphs(gdi_dc* dc, gdi_font* f, int x, int y, const char* text, int count) {
    gdi_raster* r = gdi_dc_surface(dc);
    RECT area;
    // With no characters there is no underline either.
    if (count <= 0 || !gdi_dc_area(dc, r, &area)) return;
    COLORREF color = dc->st.text;
    if (f->is_test) draw_test_glyphs(r, area, f, x, y, text, count, color);
    else draw_real_glyphs(r, area, f, x, y, text, count, color);
    if (f->lf.lfUnderline) {
        // The underline is a sixteenth of the height but at least one pixel: height 40 gives 2,
        // height 12 gives 1. It starts one row below the baseline.
        int thick = f->tm.tmHeight / 16 > 1 ? f->tm.tmHeight / 16 : 1;
        int uy = y + f->tm.tmAscent + 1;
        fill_clipped(r, area, x, uy, x + gdi_text_width(f, text, count), uy + thick, color);
    }
}

BOOL GetTextMetrics(HDC hdc, TEXTMETRIC* out) {
    gdi_dc* dc = gdi_dc_of(hdc);
    if (!dc || !out) return FALSE;
    *out = gdi_dc_font(dc)->tm;
    return TRUE;
}

DWORD GetTextExtent(HDC hdc, const char* text, int count) {
    gdi_dc* dc = gdi_dc_of(hdc);
    if (!dc) return 0;
    const gdi_font* f = gdi_dc_font(dc);
    // Null text or a count of zero or less gives width 0 but still the font's height.
    return extent(text && count > 0 ? gdi_text_width(f, text, count) : 0, f->tm.tmHeight);
}

int GetTextFace(HDC hdc, int size, char* out) {
    gdi_dc* dc = gdi_dc_of(hdc);
    if (!dc || !out || size <= 0) return 0;
    // This is the name from the request, not the family fontconfig chose, and it is empty if the
    // request named none.
    const char* name = gdi_dc_font(dc)->lf.lfFaceName;
    int n = static_cast<int>(std::strlen(name));
    // A long name is cut to leave room for the terminator, and the returned length does not count
    // that terminator.
    if (n > size - 1) n = size - 1;
    std::memcpy(out, name, static_cast<size_t>(n));
    out[n] = 0;
    return n;
}

BOOL TextOut(HDC hdc, int x, int y, const char* text, int count) {
    gdi_dc* dc = gdi_dc_of(hdc);
    if (!dc || (count > 0 && !text)) return FALSE;
    if (count < 0) count = 0;
    gdi_font* f = gdi_dc_font(dc);
    int width = gdi_text_width(f, text, count);
    // Recorded before drawing and independent of clipping, so text that is wholly clipped away
    // still leaves an event.
    record_text(dc, UEV_TEXTOUT, f, x, y, width, 0, 0, text, count);
    draw_run(dc, f, x, y, text, count);
    return TRUE;
}

DWORD TabbedTextOut(HDC hdc, int x, int y, const char* text, int count, int stop_count, const int16_t* stops,
                    int origin) {
    gdi_dc* dc = gdi_dc_of(hdc);
    if (!dc || (count > 0 && !text)) return 0;
    if (count < 0) count = 0;
    gdi_font* f = gdi_dc_font(dc);
    // No stops means every eight average widths. A single positive stop is repeated as a regular
    // spacing, and a single one of zero or less falls back to the default. Two or more are used as
    // a list.
    int spacing = 0;  // one regular spacing, or 0 for a list of stops
    if (!stops || stop_count <= 0) spacing = 8 * f->tm.tmAveCharWidth;
    else if (stop_count == 1) spacing = stops[0] > 0 ? stops[0] : 8 * f->tm.tmAveCharWidth;
    // An average width of 0 would leave the spacing at 0, which the tab step would take for a list
    // of stops.
    if (spacing <= 0 && (!stops || stop_count <= 1)) spacing = 1;

    // Measure first so the record carries the width, then draw.
    int widths_end = x;
    for (int pass = 0; pass < 2; ++pass) {
        int cur = x;
        int i = 0;
        while (i < count) {
            int j = i;
            while (j < count && text[j] != '\t') ++j;
            // Both passes reach the same positions, because draw_run returns the same
            // gdi_text_width sum that the measuring pass adds.
            cur += pass ? draw_run(dc, f, cur, y, text + i, j - i) : gdi_text_width(f, text + i, j - i);
            if (j < count) {
                int next;
                if (spacing > 0) {
                    // Goes to the next stop strictly beyond the pen. With origin 0 and spacing 64,
                    // a pen at 50 moves to 64 and one already at 64 moves to 128. With origin 20,
                    // a pen at 10 moves to 20.
                    next = origin + spacing * (floor_div(cur - origin, spacing) + 1);
                } else {
                    // Past the last stop a tab is as wide as a space. The search takes the first
                    // stop beyond the pen in list order, so the nearest one is found only if the
                    // list ascends.
                    next = cur + f->widths[static_cast<uint8_t>(' ')];
                    for (int k = 0; k < stop_count; ++k)
                        if (origin + stops[k] > cur) {
                            next = origin + stops[k];
                            break;
                        }
                }
                // draw_run paints the background under its own run only, so the gap made by the
                // tab is filled here.
                if (pass && dc->st.bk_mode == OPAQUE) {
                    gdi_raster* r = gdi_dc_surface(dc);
                    RECT area;
                    if (gdi_dc_area(dc, r, &area)) fill_clipped(r, area, cur, y, next, y + f->tm.tmHeight, dc->st.bk);
                }
                cur = next;
                ++j;
            }
            i = j;
        }
        if (!pass) {
            widths_end = cur;
            // The tab field carries the spacing when positive; a negative value is the number of
            // listed stops, so three stops are recorded as -3.
            record_text(dc, UEV_TABBEDTEXTOUT, f, x, y, cur - x, spacing > 0 ? spacing : -stop_count, origin, text,
                        count);
        }
    }
    return extent(widths_end - x, f->tm.tmHeight);
}

// Copies the table that realize_real also uses, so control bytes come out as 0 here too. For an
// unlisted code page it returns FALSE and leaves out untouched.
BOOL gdi_code_page_chars(UINT code_page, uint32_t out[256]) {
    static const struct {
        UINT number;
        uint8_t charset;
    } numbers[] = {
        {1250, EASTEUROPE_CHARSET}, {1251, RUSSIAN_CHARSET}, {1252, ANSI_CHARSET},  {1253, GREEK_CHARSET},
        {1254, TURKISH_CHARSET},    {1255, HEBREW_CHARSET},  {1256, ARABIC_CHARSET}, {1257, BALTIC_CHARSET},
    };
    for (const auto& n : numbers) {
        if (n.number != code_page) continue;
        const uint32_t* map = code_page_map(n.charset);
        for (int b = 0; b < 256; ++b) out[b] = map[b];
        return TRUE;
    }
    return FALSE;
}

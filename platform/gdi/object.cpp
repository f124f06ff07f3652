// object.cpp: the object table (fonts and brushes), stock objects,
// CreateSolidBrush, SelectObject and DeleteObject.
//
// Stock objects live at GDI_STOCK_BASE + index; other objects get handles
// from GDI_FIRST_HANDLE up, round-robin, so a deleted handle is not reused
// at once.
#include "platform/gdi/gdi_impl.h"

#include <cstdlib>
#include <cstring>

namespace {

// Hands out numbered handles for fonts and brushes and keeps their records in one table indexed by
// handle. make_stock builds stock objects at fixed slots on first request, gdi_obj_add gives
// created ones their slot, and gdi_obj or gdi_obj_kind finds both again. Handle 0 never gets a
// record, so it serves as the failure value and looks up as null. A record owns its font, and
// DeleteObject refuses to free it while its selected count is above zero.
gdi_object* objects[65536];
HGDIOBJ next_handle = GDI_FIRST_HANDLE;
// Counts what gdi_obj_add stored and DeleteObject has not removed; stock objects are left out.
int live;

const COLORREF stock_brush_colors[6] = {0xFFFFFF, 0xC0C0C0, 0x808080, 0x404040, 0x000000, 0xFFFFFF};

// The slot is filled last, so a failed allocation leaves it null and the next request tries again.
// The index must be one GetStockObject accepts, since brushes index the colour table unchecked;
// index 5 lands on handle 0x25.
gdi_object* make_stock(int index) {
    HGDIOBJ h = static_cast<HGDIOBJ>(GDI_STOCK_BASE + index);
    if (objects[h]) return objects[h];
    gdi_object* o = static_cast<gdi_object*>(std::calloc(1, sizeof(gdi_object)));
    if (!o) return nullptr;
    o->handle = h;
    o->stock = true;
    if (index <= NULL_BRUSH) {
        o->kind = GDI_OBJ_BRUSH;
        o->color = stock_brush_colors[index];
        o->hollow = index == NULL_BRUSH;
    } else {
        LOGFONT lf{};
        lf.lfHeight = 16;
        lf.lfWeight = FW_NORMAL;
        bool fixed = index == OEM_FIXED_FONT || index == ANSI_FIXED_FONT || index == SYSTEM_FIXED_FONT;
        if (fixed) lf.lfWidth = 8;
        lf.lfPitchAndFamily = fixed ? (FIXED_PITCH | FF_MODERN) : (VARIABLE_PITCH | FF_SWISS);
        std::strcpy(lf.lfFaceName, fixed ? "Fixedsys" : "System");
        o->kind = GDI_OBJ_FONT;
        o->font = gdi_font_new(&lf);
        if (!o->font) {
            std::free(o);
            return nullptr;
        }
        o->font->is_test = true;
    }
    objects[h] = o;
    return o;
}

}  // namespace

gdi_object* gdi_obj(HGDIOBJ h) { return objects[h]; }

gdi_object* gdi_obj_kind(HGDIOBJ h, uint8_t kind) {
    gdi_object* o = objects[h];
    return o && o->kind == kind ? o : nullptr;
}

// Tries each slot from 0x40 to 0xFFFF at most once, starting after the last one given out: if 0x40
// is created and deleted, the next object gets 0x41. On 0 the caller still owns the record.
HGDIOBJ gdi_obj_add(gdi_object* o) {
    for (uint32_t tries = 0; tries < 0x10000u - GDI_FIRST_HANDLE; ++tries) {
        HGDIOBJ h = next_handle;
        next_handle = next_handle == 0xFFFF ? static_cast<HGDIOBJ>(GDI_FIRST_HANDLE) : static_cast<HGDIOBJ>(next_handle + 1);
        if (!objects[h]) {
            o->handle = h;
            objects[h] = o;
            ++live;
            return h;
        }
    }
    return 0;
}

HFONT gdi_stock_font(void) { return GetStockObject(SYSTEM_FONT); }
HBRUSH gdi_stock_brush(int index) { return GetStockObject(index); }

HGDIOBJ GetStockObject(int index) {
    bool known = (index >= WHITE_BRUSH && index <= NULL_BRUSH) || (index >= OEM_FIXED_FONT && index <= DEVICE_DEFAULT_FONT) ||
                 index == SYSTEM_FIXED_FONT;
    if (!known) return 0;
    gdi_object* o = make_stock(index);
    return o ? o->handle : 0;
}

HBRUSH CreateSolidBrush(COLORREF color) {
    gdi_object* o = static_cast<gdi_object*>(std::calloc(1, sizeof(gdi_object)));
    if (!o) return 0;
    o->kind = GDI_OBJ_BRUSH;
    // Keeps the three colour bytes: 0x02FF8040 is stored as 0xFF8040.
    o->color = color & 0xFFFFFF;
    HGDIOBJ h = gdi_obj_add(o);
    if (!h) std::free(o);
    return h;
}

HFONT CreateFontIndirect(const LOGFONT* lf) {
    if (!lf) return 0;
    gdi_object* o = static_cast<gdi_object*>(std::calloc(1, sizeof(gdi_object)));
    if (!o) return 0;
    o->kind = GDI_OBJ_FONT;
    o->font = gdi_font_new(lf);
    HGDIOBJ h = o->font ? gdi_obj_add(o) : 0;
    if (!h) {
        gdi_font_free(o->font);
        std::free(o);
    }
    return h;
}

HFONT CreateFont(int height, int width, int escapement, int orientation, int weight, BYTE italic, BYTE underline,
                 BYTE strike_out, BYTE charset, BYTE out_precision, BYTE clip_precision, BYTE quality,
                 BYTE pitch_and_family, LPCSTR face) {
    LOGFONT lf{static_cast<int16_t>(height), static_cast<int16_t>(width), static_cast<int16_t>(escapement),
               static_cast<int16_t>(orientation), static_cast<int16_t>(weight), italic, underline, strike_out,
               charset, out_precision, clip_precision, quality, pitch_and_family, {}};
    // A small integer passed in place of a name is not read as a pointer. A long name is cut to
    // LF_FACESIZE - 1 characters, and the zero-filled array supplies the terminator.
    if (face && !IS_INTRESOURCE(face)) {
        size_t n = std::strlen(face);
        if (n >= LF_FACESIZE) n = LF_FACESIZE - 1;
        std::memcpy(lf.lfFaceName, face, n);
    }
    return CreateFontIndirect(&lf);
}

BOOL DeleteObject(HGDIOBJ h) {
    gdi_object* o = objects[h];
    if (!o) return FALSE;
    // Reports success but frees nothing, so a stock handle stays valid.
    if (o->stock) return TRUE;
    if (o->selected > 0) return FALSE;
    if (o->font) gdi_font_free(o->font);
    std::free(o);
    objects[h] = nullptr;
    --live;
    return TRUE;
}

BOOL gdi_is_test_font(HFONT font) {
    gdi_object* o = gdi_obj_kind(font, GDI_OBJ_FONT);
    if (!o) return FALSE;
    // Realises the font first, because the test backend may stand in at that point.
    return gdi_font_ready(o->font)->is_test;
}

const char* gdi_font_file(HFONT font) {
    gdi_object* o = gdi_obj_kind(font, GDI_OBJ_FONT);
    // The name lives inside the font record, so the pointer dies with the object.
    return o ? gdi_font_ready(o->font)->file : "";
}

int gdi_live_objects(void) { return live; }

// Frees stock objects too, which make_stock rebuilds on demand, and ignores selected counts.
// next_handle is kept, so numbering continues where it stopped.
void gdi_objects_reset(void) {
    for (uint32_t h = 1; h < 0x10000u; ++h) {
        gdi_object* o = objects[h];
        if (!o) continue;
        if (o->font) gdi_font_free(o->font);
        std::free(o);
        objects[h] = nullptr;
    }
    live = 0;
}

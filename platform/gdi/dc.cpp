// dc.cpp: device contexts: window DCs (GetDC, BeginPaint), memory rasters,
// saved states, attributes, fills, inversion, pixel scrolling and device
// capabilities.
//
// A window's raster is attached to the window through the window service
// and follows its client size: it is resized (keeping the common pixels)
// whenever a DC is made for the window. A window DC looks the raster up at
// each call, so it stays valid when the window goes away (it then draws
// nowhere).
#include "platform/gdi/gdi_impl.h"

#include <cstdlib>
#include <cstring>

namespace {

// Indexed by handle. gdi_dc_add gives out 1 to 0xFFFF, so slot 0 stays null: handle 0 can mean
// failure, and looking it up finds no DC.
gdi_dc* dcs[65536];
HDC next_dc = 1;
int live_dcs;

// Handed to the window service together with the raster. It frees the pixels first and then the
// structure that window_surface allocated, since the pixel pointer is lost with the structure.
void free_surface(void* p) {
    gdi_raster* r = static_cast<gdi_raster*>(p);
    raster_free(r);
    std::free(r);
}

// The window's raster at its current client size; null when memory is short.
gdi_raster* window_surface(HWND hwnd) {
    RECT c;
    GetClientRect(hwnd, &c);
    gdi_raster* r = static_cast<gdi_raster*>(user_window_surface(hwnd));
    if (r) {
        raster_resize(r, c.right, c.bottom);  // on failure the old size stays; drawing clips to it
        return r;
    }
    r = static_cast<gdi_raster*>(std::calloc(1, sizeof(gdi_raster)));
    if (!r) return nullptr;
    if (!raster_init(r, c.right, c.bottom)) {
        std::free(r);
        return nullptr;
    }
    user_set_window_surface(hwnd, r, free_surface);
    return r;
}

void erase_background(HDC hdc, HWND, HBRUSH brush, const RECT* area) { FillRect(hdc, area, brush); }

// BeginPaint takes the update rectangle and has the background erased. If no DC can be made,
// ValidateRect clears the invalid area instead, so that the same paint request does not keep
// coming back.
void default_paint(HWND hwnd) {
    PAINTSTRUCT ps;
    if (BeginPaint(hwnd, &ps)) EndPaint(hwnd, &ps);
    else ValidateRect(hwnd, nullptr);
}

// Wires the window service's default painting to this service as soon as
// the program links it (this file holds GetDC, so any drawing links it).
[[maybe_unused]] const bool hooks_installed = [] {
    user_set_erase_hook(erase_background);
    user_set_paint_hook(default_paint);
    user_set_control_paint_hook(gdi_paint_control);
    return true;
}();

void hold(HGDIOBJ h, int delta) {
    gdi_object* o = gdi_obj(h);
    if (o) o->selected += delta;
}

// Swaps the whole state while keeping the objects' selection counts balanced: the old font and
// brush are released before the copy overwrites their handles, and the new ones are counted after
// it. A handle that does not name an object of the right kind is replaced by the stock font or the
// white brush, so the counts go to the objects really in use.
void set_state(gdi_dc* dc, const gdi_state& st) {
    hold(dc->st.font, -1);
    hold(dc->st.brush, -1);
    dc->st = st;
    if (!gdi_obj_kind(dc->st.font, GDI_OBJ_FONT)) dc->st.font = gdi_stock_font();
    if (!gdi_obj_kind(dc->st.brush, GDI_OBJ_BRUSH)) dc->st.brush = gdi_stock_brush(WHITE_BRUSH);
    hold(dc->st.font, 1);
    hold(dc->st.brush, 1);
}

}  // namespace

gdi_dc* gdi_dc_new(uint8_t kind, HWND hwnd, const RECT& clip) {
    gdi_dc* dc = static_cast<gdi_dc*>(std::calloc(1, sizeof(gdi_dc)));
    if (!dc) return nullptr;
    dc->kind = kind;
    dc->hwnd = hwnd;
    dc->clip = clip;
    // The zero font and brush handles make set_state pick the stock objects. The DC starts with
    // black text on an opaque white background.
    set_state(dc, gdi_state{0, 0, 0x000000, 0xFFFFFF, OPAQUE});
    // With the handle table full the DC never gets a handle, so free_dc, which clears a table slot
    // and lowers live_dcs, cannot be used. Only the two object counts and the memory are given
    // back.
    if (!gdi_dc_add(dc)) {
        hold(dc->st.font, -1);
        hold(dc->st.brush, -1);
        std::free(dc);
        return nullptr;
    }
    return dc;
}

namespace {

// Undoes gdi_dc_new and whatever the DC gathered since. A window's raster is not touched, because
// it belongs to the window and not to dc->own. The slot is cleared before the memory goes, as the
// handle is read from it.
void free_dc(gdi_dc* dc) {
    hold(dc->st.font, -1);
    hold(dc->st.brush, -1);
    if (dc->printer) gdi_printer_free(dc->printer);
    raster_free(&dc->own);
    std::free(dc->saved);
    dcs[dc->handle] = nullptr;
    --live_dcs;
    std::free(dc);
}

HDC window_dc(HWND hwnd, const RECT& clip) {
    // The screen DC ignores the clip passed in and covers the full screen size. gdi_dc_surface has
    // no raster for this kind, so fills leave no pixels and GetPixel returns 0xFFFFFFFF.
    if (hwnd == 0) {
        gdi_dc* dc = gdi_dc_new(GDI_DC_SCREEN, 0, RECT{0, 0, USER_SCREEN_WIDTH, USER_SCREEN_HEIGHT});
        return dc ? dc->handle : 0;
    }
    // The raster is created or resized here, before the DC exists, so a window DC starts out with
    // a surface to draw on.
    if (!IsWindow(hwnd) || !window_surface(hwnd)) return 0;
    gdi_dc* dc = gdi_dc_new(GDI_DC_WINDOW, hwnd, clip);
    return dc ? dc->handle : 0;
}

void record_simple(gdi_dc* dc, uint16_t kind, int a, int b, int c, int d) {
    if (!user_recording(kind)) return;
    user_event e{};
    e.kind = kind;
    e.v[0] = a;
    e.v[1] = b;
    e.v[2] = c;
    e.v[3] = d;
    gdi_record(dc, &e);
}

// Bounding rectangle of what a move by dx, dy of `scroll` uncovers within
// `clip`.
RECT uncovered(const RECT& scroll, const RECT& clip, int dx, int dy) {
    RECT r, moved;
    if (!rect_intersect(&r, scroll, clip)) return RECT{0, 0, 0, 0};
    // With scroll and clip both 0,0,100,50 and dy = -10, the shifted rectangle is 0,-10,100,40 and
    // moved becomes 0,0,100,40. The full width is covered and the bottom falls short, so the strip
    // 0,40,100,50 is returned.
    RECT shifted = rect_make(scroll.left + dx, scroll.top + dy, scroll.right + dx, scroll.bottom + dy);
    // A move by at least the whole extent leaves nothing covered, so all of the visible scroll
    // area needs repainting.
    if (!rect_intersect(&moved, shifted, r)) return r;
    if (moved.left <= r.left && moved.right >= r.right) {
        if (moved.top > r.top && moved.bottom >= r.bottom) return RECT{r.left, r.top, r.right, moved.top};
        if (moved.bottom < r.bottom && moved.top <= r.top) return RECT{r.left, moved.bottom, r.right, r.bottom};
        if (moved.top <= r.top && moved.bottom >= r.bottom) return RECT{0, 0, 0, 0};
    }
    if (moved.top <= r.top && moved.bottom >= r.bottom) {
        if (moved.left > r.left && moved.right >= r.right) return RECT{r.left, r.top, moved.left, r.bottom};
        if (moved.right < r.right && moved.left <= r.left) return RECT{moved.right, r.top, r.right, r.bottom};
    }
    // A diagonal move uncovers an L shape, which one rectangle can only hold by taking the whole
    // area.
    return r;
}

bool brush_color(HBRUSH brush, COLORREF* color, bool* hollow) {
    *hollow = false;
    // Small values are system colour indexes plus one, the form COLOR_WINDOW + 1 takes in a window
    // class. They are tested before the object table, so they cannot be mistaken for object
    // handles.
    if (brush >= 1 && brush <= USER_COLOR_COUNT) {
        *color = GetSysColor(brush - 1);
        return true;
    }
    gdi_object* o = gdi_obj_kind(brush, GDI_OBJ_BRUSH);
    // The colour is left unset on failure; a caller that goes on regardless must give it a value
    // beforehand, as PatBlt does.
    if (!o) return false;
    *color = o->color;
    *hollow = o->hollow;
    return true;
}

}  // namespace

gdi_dc* gdi_dc_of(HDC hdc) { return dcs[hdc]; }

HDC gdi_dc_add(gdi_dc* dc) {
    // The search goes on from the last handle given out instead of from 1, so a freed handle is
    // not reused until the counter comes round again. 0xFFFF tries visit each possible handle
    // once, and 0 is returned when all are taken.
    for (uint32_t tries = 0; tries < 0xFFFF; ++tries) {
        HDC h = next_dc;
        next_dc = next_dc == 0xFFFF ? 1 : static_cast<HDC>(next_dc + 1);
        if (!dcs[h]) {
            dc->handle = h;
            dcs[h] = dc;
            ++live_dcs;
            return h;
        }
    }
    return 0;
}

gdi_raster* gdi_dc_surface(gdi_dc* dc) {
    switch (dc->kind) {
    case GDI_DC_WINDOW: return IsWindow(dc->hwnd) ? static_cast<gdi_raster*>(user_window_surface(dc->hwnd)) : nullptr;
    case GDI_DC_RASTER: return &dc->own;
    case GDI_DC_PRINTER:
        // A printer DC without pixels returns before the touch, so its page is not marked as
        // holding output.
        if (!dc->own.px) return nullptr;
        gdi_printer_touch(dc->printer);  // the page now holds output
        return &dc->own;
    default: return nullptr;
    }
}

// Gives the part of the raster the DC may draw on. The clip alone is not enough: if a resize
// failed, a clip 200 wide may meet a raster 150 wide, and the result then ends at 150. A null
// raster is accepted, so callers can pass the result of gdi_dc_surface directly.
bool gdi_dc_area(gdi_dc* dc, gdi_raster* r, RECT* out) {
    if (!r) return false;
    return rect_intersect(out, dc->clip, rect_make(0, 0, r->width, r->height));
}

gdi_font* gdi_dc_font(gdi_dc* dc) {
    gdi_object* o = gdi_obj_kind(dc->st.font, GDI_OBJ_FONT);
    if (!o) o = gdi_obj(gdi_stock_font());
    return gdi_font_ready(o->font);
}

void gdi_record(gdi_dc* dc, user_event* e) {
    e->hdc = dc->handle;
    e->hwnd = dc->hwnd;
    user_record(e);
}

int gdi_live_dcs(void) { return live_dcs; }

void gdi_dcs_reset(void) {
    // free_dc empties the slots and brings live_dcs down, but next_dc is kept, so handles given
    // out afterwards carry on from where they were.
    for (uint32_t h = 1; h < 0x10000u; ++h)
        if (dcs[h]) free_dc(dcs[h]);
}

void gdi_reset(void) {
    // The DCs go first because free_dc still lowers the selection counts of their fonts and
    // brushes, which needs the object table intact.
    gdi_dcs_reset();
    gdi_objects_reset();
    gdi_fonts_reset();
}

// ---- window DCs --------------------------------------------------------------------------

HDC GetDC(HWND hwnd) {
    RECT c;
    GetClientRect(hwnd, &c);
    HDC hdc = window_dc(hwnd, c);
    if (hdc && user_recording(UEV_GETDC)) record_simple(dcs[hdc], UEV_GETDC, 0, 0, 0, 0);
    return hdc;
}

int ReleaseDC(HWND hwnd, HDC hdc) {
    gdi_dc* dc = dcs[hdc];
    if (!dc || (dc->kind != GDI_DC_WINDOW && dc->kind != GDI_DC_SCREEN) || dc->hwnd != hwnd) return 0;
    record_simple(dc, UEV_RELEASEDC, 0, 0, 0, 0);
    if (dc->kind == GDI_DC_WINDOW) user_window_changed(hwnd, &dc->clip);
    free_dc(dc);
    return 1;
}

HDC BeginPaint(HWND hwnd, PAINTSTRUCT* ps) {
    if (!ps || !IsWindow(hwnd) || hwnd == 0) return 0;
    *ps = PAINTSTRUCT{};
    RECT rc;
    BOOL erase = FALSE;
    // The update rectangle becomes the DC's clip, so painting stays within the part that needs it.
    user_take_update(hwnd, &rc, &erase);
    HDC hdc = window_dc(hwnd, rc);
    if (!hdc) return 0;
    ps->hdc = hdc;
    ps->rcPaint = rc;
    record_simple(dcs[hdc], UEV_BEGINPAINT, rc.left, rc.top, rc.right, rc.bottom);
    // Sent once the DC exists, so that the handler can draw with it. A zero result means that the
    // window did not erase its background, and fErase then tells the painter to do it.
    if (erase) ps->fErase = SendMessage(hwnd, WM_ERASEBKGND, hdc, 0) == 0;
    return hdc;
}

void EndPaint(HWND hwnd, const PAINTSTRUCT* ps) {
    if (!ps) return;
    gdi_dc* dc = dcs[ps->hdc];
    if (!dc || dc->kind != GDI_DC_WINDOW || dc->hwnd != hwnd) return;
    record_simple(dc, UEV_ENDPAINT, 0, 0, 0, 0);
    user_window_changed(hwnd, &dc->clip);
    free_dc(dc);
}

BOOL ScrollWindow(HWND hwnd, int dx, int dy, const RECT* scroll, const RECT* clip) {
    if (!IsWindow(hwnd) || hwnd == 0) return FALSE;
    RECT c;
    GetClientRect(hwnd, &c);
    RECT s, k;
    if (!rect_intersect(&s, scroll ? *scroll : c, c)) return TRUE;
    if (!rect_intersect(&k, clip ? *clip : c, c)) return TRUE;
    if (user_recording(UEV_SCROLLWINDOW)) {
        user_event e{};
        e.kind = UEV_SCROLLWINDOW;
        e.hwnd = hwnd;
        int v[6] = {dx, dy, s.left, s.top, s.right, s.bottom};
        std::memcpy(e.v, v, sizeof v);
        user_record(&e);
    }
    RECT pending;
    bool has_pending = GetUpdateRect(hwnd, &pending, FALSE);
    gdi_raster* r = static_cast<gdi_raster*>(user_window_surface(hwnd));
    if (r) raster_move(r, s, dx, dy, k);
    user_window_changed(hwnd, &k);
    // A part of the invalid region inside the scrolled area moves with it.
    RECT inside;
    if (has_pending && rect_intersect(&inside, pending, s)) {
        RECT moved = rect_make(inside.left + dx, inside.top + dy, inside.right + dx, inside.bottom + dy);
        if (rect_intersect(&moved, moved, k)) InvalidateRect(hwnd, &moved, TRUE);
    }
    RECT u = uncovered(s, k, dx, dy);
    if (u.left < u.right && u.top < u.bottom) InvalidateRect(hwnd, &u, TRUE);
    return TRUE;
}

HWND gdi_dc_window(HDC hdc) {
    gdi_dc* dc = dcs[hdc];
    return dc && dc->kind == GDI_DC_WINDOW ? dc->hwnd : 0;
}

// ---- other DCs ----------------------------------------------------------------------------

HDC gdi_create_raster_dc(int width, int height) {
    if (width < 1 || height < 1 || width > GDI_RASTER_MAX || height > GDI_RASTER_MAX) return 0;
    gdi_dc* dc = gdi_dc_new(GDI_DC_RASTER, 0, rect_make(0, 0, width, height));
    if (!dc) return 0;
    if (!raster_init(&dc->own, width, height)) {
        // The DC already has a handle and holds its stock objects, so it has to go through free_dc
        // and not a plain free.
        free_dc(dc);
        return 0;
    }
    return dc->handle;
}

BOOL DeleteDC(HDC hdc) {
    gdi_dc* dc = dcs[hdc];
    if (!dc) return FALSE;
    free_dc(dc);
    return TRUE;
}

// ---- saved states -----------------------------------------------------------------------------

int SaveDC(HDC hdc) {
    gdi_dc* dc = dcs[hdc];
    if (!dc) return 0;
    // The array grows to 4, 8, 16 and so on. If realloc fails, the old array and its states remain
    // valid and the caller gets 0.
    if (dc->depth == dc->saved_cap) {
        int cap = dc->saved_cap ? dc->saved_cap * 2 : 4;
        gdi_state* s = static_cast<gdi_state*>(std::realloc(dc->saved, sizeof(gdi_state) * static_cast<size_t>(cap)));
        if (!s) return 0;
        dc->saved = s;
        dc->saved_cap = cap;
    }
    // The copy does not count the font and brush as selected. RestoreDC therefore goes through
    // set_state, which checks the handles again. The returned depth is the level to restore, 1 for
    // the first save.
    dc->saved[dc->depth++] = dc->st;
    record_simple(dc, UEV_SAVEDC, dc->depth, 0, 0, 0);
    return dc->depth;
}

BOOL RestoreDC(HDC hdc, int level) {
    gdi_dc* dc = dcs[hdc];
    if (!dc) return FALSE;
    record_simple(dc, UEV_RESTOREDC, level, 0, 0, 0);
    // A negative level counts back from the newest: at depth 3, -1 gives 3 and -3 gives 1. Level 0
    // and levels beyond the depth are refused below.
    int target = level < 0 ? dc->depth + level + 1 : level;  // the depth whose state comes back
    if (target < 1 || target > dc->depth) return FALSE;
    set_state(dc, dc->saved[target - 1]);
    // The restored level is used up along with those above it: restoring level 2 of 3 leaves depth
    // 1.
    dc->depth = target - 1;
    return TRUE;
}

// ---- attributes -------------------------------------------------------------------------------

HGDIOBJ SelectObject(HDC hdc, HGDIOBJ object) {
    gdi_dc* dc = dcs[hdc];
    gdi_object* o = gdi_obj(object);
    if (!dc || !o) return 0;
    // The change is made in a copy, because set_state must still find the old handles in dc->st to
    // release them.
    gdi_state st = dc->st;
    HGDIOBJ old;
    if (o->kind == GDI_OBJ_FONT) {
        old = st.font;
        st.font = object;
        if (user_recording(UEV_SELECTFONT)) {
            user_event e{};
            e.kind = UEV_SELECTFONT;
            e.object = object;
            gdi_record(dc, &e);
        }
    } else {
        // Whatever is not a font lands here; set_state puts the white brush in place of a handle
        // that is not a brush.
        old = st.brush;
        st.brush = object;
    }
    set_state(dc, st);
    return old;
}

namespace {

COLORREF set_color(HDC hdc, COLORREF color, bool bk) {
    gdi_dc* dc = dcs[hdc];
    if (!dc) return 0;
    COLORREF& slot = bk ? dc->st.bk : dc->st.text;
    COLORREF old = slot;
    // Only the low 24 bits are kept, so 0x01123456 is stored as 0x123456.
    slot = color & 0xFFFFFF;
    if (user_recording(UEV_SETCOLOR)) {
        user_event e{};
        e.kind = UEV_SETCOLOR;
        e.v[0] = bk ? 1 : 0;
        e.color = slot;
        gdi_record(dc, &e);
    }
    return old;
}

}  // namespace

COLORREF SetTextColor(HDC hdc, COLORREF color) { return set_color(hdc, color, false); }
COLORREF SetBkColor(HDC hdc, COLORREF color) { return set_color(hdc, color, true); }
COLORREF GetTextColor(HDC hdc) { return dcs[hdc] ? dcs[hdc]->st.text : 0; }
COLORREF GetBkColor(HDC hdc) { return dcs[hdc] ? dcs[hdc]->st.bk : 0; }

int SetBkMode(HDC hdc, int mode) {
    gdi_dc* dc = dcs[hdc];
    if (!dc || (mode != TRANSPARENT && mode != OPAQUE)) return 0;
    int old = dc->st.bk_mode;
    dc->st.bk_mode = mode;
    return old;
}

int GetBkMode(HDC hdc) { return dcs[hdc] ? dcs[hdc]->st.bk_mode : 0; }

// ---- fills and pixels -------------------------------------------------------------------------

int FillRect(HDC hdc, const RECT* rect, HBRUSH brush) {
    gdi_dc* dc = dcs[hdc];
    COLORREF color;
    bool hollow;
    if (!dc || !rect || !brush_color(brush, &color, &hollow)) return 0;
    // The event holds the rectangle as asked for, before clipping, and is recorded even when a
    // hollow brush or an empty overlap leaves the pixels alone.
    if (user_recording(UEV_FILLRECT)) {
        user_event e{};
        e.kind = UEV_FILLRECT;
        e.object = brush;
        e.color = color;
        int v[4] = {rect->left, rect->top, rect->right, rect->bottom};
        std::memcpy(e.v, v, sizeof v);
        gdi_record(dc, &e);
    }
    gdi_raster* r = gdi_dc_surface(dc);
    RECT area, a;
    if (!hollow && gdi_dc_area(dc, r, &area) && rect_intersect(&a, *rect, area)) raster_fill(r, a, color);
    return 1;
}

BOOL PatBlt(HDC hdc, int x, int y, int width, int height, DWORD rop) {
    gdi_dc* dc = dcs[hdc];
    if (!dc) return FALSE;
    if (rop != PATCOPY && rop != PATINVERT && rop != DSTINVERT && rop != BLACKNESS && rop != WHITENESS) return FALSE;
    COLORREF color = 0;
    bool hollow = false;
    // The result may be ignored: without a usable brush the black, not hollow defaults above stay
    // in force.
    brush_color(dc->st.brush, &color, &hollow);
    if (user_recording(UEV_PATBLT)) {
        user_event e{};
        e.kind = UEV_PATBLT;
        e.object = dc->st.brush;
        e.color = color;
        int v[5] = {x, y, width, height, static_cast<int>(rop)};
        std::memcpy(e.v, v, sizeof v);
        gdi_record(dc, &e);
    }
    // A negative extent reaches left or up from the start point: x = 50 with width -20 becomes x =
    // 30 with width 20. The event above keeps the numbers as passed.
    if (width < 0) {
        x += width;
        width = -width;
    }
    if (height < 0) {
        y += height;
        height = -height;
    }
    gdi_raster* r = gdi_dc_surface(dc);
    RECT area, a;
    if (!gdi_dc_area(dc, r, &area) || !rect_intersect(&a, rect_make(x, y, x + width, y + height), area)) return TRUE;
    switch (rop) {
    // A hollow brush suppresses only the two operations that use the brush; the other three fill
    // or invert regardless.
    case PATCOPY: if (!hollow) raster_fill(r, a, color); break;
    case PATINVERT: if (!hollow) raster_xor(r, a, color); break;
    case DSTINVERT: raster_xor(r, a, 0xFFFFFF); break;
    case BLACKNESS: raster_fill(r, a, 0x000000); break;
    default: raster_fill(r, a, 0xFFFFFF); break;
    }
    return TRUE;
}

void InvertRect(HDC hdc, const RECT* rect) {
    gdi_dc* dc = dcs[hdc];
    if (!dc || !rect) return;
    record_simple(dc, UEV_INVERTRECT, rect->left, rect->top, rect->right, rect->bottom);
    gdi_raster* r = gdi_dc_surface(dc);
    RECT area, a;
    // Flipping all 24 colour bits is its own inverse, so a second call on the same area restores
    // the pixels.
    if (gdi_dc_area(dc, r, &area) && rect_intersect(&a, *rect, area)) raster_xor(r, a, 0xFFFFFF);
}

BOOL ScrollDC(HDC hdc, int dx, int dy, const RECT* scroll, const RECT* clip, HRGN update_region, RECT* update) {
    gdi_dc* dc = dcs[hdc];
    if (!dc || update_region != 0) return FALSE;
    RECT s = scroll ? *scroll : dc->clip;
    // Without a clip, only the scrolled rectangle itself is written, so pixels moved beyond its
    // edge are dropped.
    RECT k = clip ? *clip : s;
    if (user_recording(UEV_SCROLLDC)) {
        user_event e{};
        e.kind = UEV_SCROLLDC;
        int v[6] = {dx, dy, s.left, s.top, s.right, s.bottom};
        std::memcpy(e.v, v, sizeof v);
        gdi_record(dc, &e);
    }
    gdi_raster* r = gdi_dc_surface(dc);
    RECT area, writable;
    if (gdi_dc_area(dc, r, &area) && rect_intersect(&writable, k, area)) raster_move(r, s, dx, dy, writable);
    // Unlike ScrollWindow, nothing is invalidated here: the caller gets the uncovered rectangle
    // and must repaint it. It is worked out from the clip asked for, not narrowed to the DC's
    // drawable area.
    if (update) *update = uncovered(s, k, dx, dy);
    return TRUE;
}

COLORREF GetPixel(HDC hdc, int x, int y) {
    gdi_dc* dc = dcs[hdc];
    if (!dc) return 0xFFFFFFFF;
    gdi_raster* r = gdi_dc_surface(dc);
    RECT area;
    if (!gdi_dc_area(dc, r, &area) || x < area.left || x >= area.right || y < area.top || y >= area.bottom)
        return 0xFFFFFFFF;
    // Rows are stored one after another without padding: in a raster 100 wide, the pixel at x = 5,
    // y = 2 has index 205.
    return r->px[static_cast<size_t>(y) * static_cast<size_t>(r->width) + static_cast<size_t>(x)];
}

COLORREF SetPixel(HDC hdc, int x, int y, COLORREF color) {
    COLORREF old = GetPixel(hdc, x, y);
    // GetPixel doubles as the check for the DC, its raster and the bounds. Past this point the
    // raster exists and the index is within it.
    if (old == 0xFFFFFFFF) return old;
    gdi_raster* r = gdi_dc_surface(dcs[hdc]);
    r->px[static_cast<size_t>(y) * static_cast<size_t>(r->width) + static_cast<size_t>(x)] = color & 0xFFFFFF;
    return color & 0xFFFFFF;
}

int GetDeviceCaps(HDC hdc, int index) {
    gdi_dc* dc = dcs[hdc];
    if (!dc) return 0;
    if (dc->kind == GDI_DC_PRINTER) return gdi_printer_caps(dc->printer, index);
    int width = dc->kind == GDI_DC_RASTER ? dc->own.width : USER_SCREEN_WIDTH;
    int height = dc->kind == GDI_DC_RASTER ? dc->own.height : USER_SCREEN_HEIGHT;
    switch (index) {
    case DRIVERVERSION: return 0x0300;
    case TECHNOLOGY: return DT_RASDISPLAY;
    // Millimetres at 96 pixels per inch: 960 pixels are 10 inches or 254 mm, so a width of 640
    // gives 169 after integer division.
    case HORZSIZE: return width * 254 / 960;
    case VERTSIZE: return height * 254 / 960;
    case HORZRES: return width;
    case VERTRES: return height;
    case BITSPIXEL: return 24;
    case PLANES: return 1;
    case NUMCOLORS: return -1;
    case LOGPIXELSX:
    case LOGPIXELSY: return 96;
    default: return 0;
    }
}

// The view points at the raster's own pixels and copies nothing. Fetch it again after anything
// that can resize or free the raster, such as a GetDC or BeginPaint on the same window.
BOOL gdi_dc_raster(HDC hdc, gdi_image* view) {
    gdi_dc* dc = dcs[hdc];
    gdi_raster* r = dc ? gdi_dc_surface(dc) : nullptr;
    if (!r || !view) return FALSE;
    *view = gdi_image{r->width, r->height, r->px};
    return TRUE;
}

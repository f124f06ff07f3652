// raster.cpp: 32-bit rasters and the pixel operations the drawing calls
// share. Every operation clips to the raster itself.
#include "platform/gdi/gdi_impl.h"

#include <cstdlib>
#include <cstring>

namespace {

// Saturates instead of wrapping: 40000 becomes 32767, where a plain cast would give -25536 and
// turn the rectangle inside out.
int16_t clamp16(int v) { return static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v); }

// `area` within the raster; false when empty.
bool within(const gdi_raster* r, const RECT& area, RECT* out) {
    return rect_intersect(out, area, RECT{0, 0, clamp16(r->width), clamp16(r->height)});
}

// Rows lie back to back with no padding, so the stride is the width. Nothing checks `y` here;
// callers clip first.
uint32_t* row(gdi_raster* r, int y) { return r->px + static_cast<size_t>(y) * static_cast<size_t>(r->width); }

}  // namespace

RECT rect_make(int left, int top, int right, int bottom) {
    return RECT{clamp16(left), clamp16(top), clamp16(right), clamp16(bottom)};
}

// Right and bottom are exclusive, so rectangles that merely share an edge do not intersect. The
// result is built in a local before `*out` is written, so `out` may alias an input, as raster_move
// does.
bool rect_intersect(RECT* out, const RECT& a, const RECT& b) {
    RECT r{a.left > b.left ? a.left : b.left, a.top > b.top ? a.top : b.top, a.right < b.right ? a.right : b.right,
           a.bottom < b.bottom ? a.bottom : b.bottom};
    if (r.left >= r.right || r.top >= r.bottom) {
        *out = RECT{0, 0, 0, 0};
        return false;
    }
    *out = r;
    return true;
}

// Overwrites `*r` without freeing its pixels, so it must not own a buffer.
bool raster_init(gdi_raster* r, int width, int height) {
    *r = gdi_raster{};
    if (width < 0 || height < 0 || width > GDI_RASTER_MAX || height > GDI_RASTER_MAX) return false;
    size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
    // An empty raster still gets four bytes, so a null result means only that the allocation
    // failed.
    uint32_t* px = static_cast<uint32_t*>(std::malloc(n ? n * 4 : 4));
    if (!px) return false;
    for (size_t i = 0; i < n; ++i) px[i] = 0xFFFFFF;
    *r = gdi_raster{width, height, px};
    return true;
}

void raster_free(gdi_raster* r) {
    std::free(r->px);
    *r = gdi_raster{};
}

// Keeps the top-left overlap; newly exposed pixels stay white from raster_init. The old raster is
// released only after the new one exists, so a failure leaves it untouched.
bool raster_resize(gdi_raster* r, int width, int height) {
    if (r->px && width == r->width && height == r->height) return true;
    gdi_raster n;
    if (!raster_init(&n, width, height)) return false;
    int w = width < r->width ? width : r->width;
    int h = height < r->height ? height : r->height;
    for (int y = 0; y < h && r->px; ++y) std::memcpy(row(&n, y), row(r, y), static_cast<size_t>(w) * 4);
    raster_free(r);
    *r = n;
    return true;
}

void raster_fill(gdi_raster* r, const RECT& area, COLORREF color) {
    RECT a;
    if (!within(r, area, &a)) return;
    for (int y = a.top; y < a.bottom; ++y) {
        uint32_t* p = row(r, y);
        for (int x = a.left; x < a.right; ++x) p[x] = color & 0xFFFFFF;
    }
}

// Applying the same mask to the same area twice restores the pixels.
void raster_xor(gdi_raster* r, const RECT& area, uint32_t mask) {
    RECT a;
    if (!within(r, area, &a)) return;
    for (int y = a.top; y < a.bottom; ++y) {
        uint32_t* p = row(r, y);
        for (int x = a.left; x < a.right; ++x) p[x] ^= mask & 0xFFFFFF;
    }
}

void raster_move(gdi_raster* r, const RECT& src, int dx, int dy, const RECT& clip) {
    // Copy the source out first, so overlapping moves need no ordering.
    RECT s;
    if (!within(r, src, &s)) return;
    RECT dst = rect_make(s.left + dx, s.top + dy, s.right + dx, s.bottom + dy);
    RECT d;
    if (!rect_intersect(&d, dst, clip) || !within(r, d, &d)) return;
    int w = d.right - d.left, h = d.bottom - d.top;
    uint32_t* tmp = static_cast<uint32_t*>(std::malloc(static_cast<size_t>(w) * static_cast<size_t>(h) * 4));
    if (!tmp) return;
    // Subtracting the offset maps the clipped destination back to its source. With source columns
    // 0 to 10, dx 5 and a clip ending at 8, columns 5 to 7 are read from 0 to 2.
    for (int y = 0; y < h; ++y)
        std::memcpy(tmp + static_cast<size_t>(y) * static_cast<size_t>(w), row(r, d.top + y - dy) + (d.left - dx),
                    static_cast<size_t>(w) * 4);
    for (int y = 0; y < h; ++y)
        std::memcpy(row(r, d.top + y) + d.left, tmp + static_cast<size_t>(y) * static_cast<size_t>(w),
                    static_cast<size_t>(w) * 4);
    std::free(tmp);
}

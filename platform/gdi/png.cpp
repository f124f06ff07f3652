// png.cpp: pictures: rasters written and read as PNG through libpng's
// simplified interface, and a window composed with its children.
#include "platform/gdi/gdi_impl.h"

#include <png.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Shared last step of the PNG writers here. Each pixel is unpacked low byte first, so 0x00FF8000
// becomes the bytes 0x00, 0x80, 0xFF in red, green, blue order. The pixel pointer isn't tested
// here, so callers must rule out null.
int write_pixels(const uint32_t* px, int width, int height, const char* path) {
    if (!path || width < 1 || height < 1) return EINVAL;
    size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
    uint8_t* rgb = static_cast<uint8_t*>(std::malloc(n * 3));
    if (!rgb) return ENOMEM;
    for (size_t i = 0; i < n; ++i) {
        rgb[3 * i] = static_cast<uint8_t>(px[i]);
        rgb[3 * i + 1] = static_cast<uint8_t>(px[i] >> 8);
        rgb[3 * i + 2] = static_cast<uint8_t>(px[i] >> 16);
    }
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    img.width = static_cast<png_uint_32>(width);
    img.height = static_cast<png_uint_32>(height);
    img.format = PNG_FORMAT_RGB;
    // Cleared so that a stale value from an earlier call isn't reported as this write's error.
    errno = 0;
    int ok = png_image_write_to_file(&img, path, 0, rgb, 0, nullptr);
    // Read before the clean-up calls, which may change errno. EIO stands in when libpng fails
    // without setting it.
    int err = errno;
    std::free(rgb);
    png_image_free(&img);
    return ok ? 0 : (err ? err : EIO);
}

// Fills `rect` (image coordinates) within `clip` with one colour.
void fill_image(gdi_image* out, const RECT& rect, const RECT& clip, uint32_t color) {
    RECT a;
    // This intersection is the sole bounds check before the writes below, so `clip` must lie
    // within the image. gdi_compose_area guarantees that for every drawing helper here.
    if (!rect_intersect(&a, rect, clip)) return;
    for (int y = a.top; y < a.bottom; ++y) {
        uint32_t* row = out->pixels + static_cast<size_t>(y) * static_cast<size_t>(out->width);
        for (int x = a.left; x < a.right; ++x) row[x] = color;
    }
}

RECT shifted(const RECT& r, int dx, int dy) { return rect_make(r.left + dx, r.top + dy, r.right + dx, r.bottom + dy); }

// A raised box (an arrow or the thumb), sunk while pressed.
void draw_box(gdi_image* out, const RECT& r, const RECT& clip, bool pressed) {
    const uint32_t face = GetSysColor(COLOR_BTNFACE), shadow = GetSysColor(COLOR_BTNSHADOW);
    const uint32_t light = GetSysColor(COLOR_BTNHIGHLIGHT), frame = GetSysColor(COLOR_WINDOWFRAME);
    // The whole box gets the frame colour first, and the face then covers all but a one-pixel
    // border.
    fill_image(out, r, clip, frame);
    RECT in = rect_make(r.left + 1, r.top + 1, r.right - 1, r.bottom - 1);
    fill_image(out, in, clip, pressed ? shadow : face);
    // An interior under 3 pixels either way has no room for light and shadow edges around a face.
    if (pressed || in.right - in.left < 3 || in.bottom - in.top < 3) return;
    fill_image(out, rect_make(in.left, in.top, in.right, in.top + 1), clip, light);
    fill_image(out, rect_make(in.left, in.top, in.left + 1, in.bottom), clip, light);
    // Shadow comes after light, so it wins the two shared corners, bottom left and top right.
    fill_image(out, rect_make(in.left, in.bottom - 1, in.right, in.bottom), clip, shadow);
    fill_image(out, rect_make(in.right - 1, in.top, in.right, in.bottom), clip, shadow);
}

// A black triangle pointing up or down in the middle of an arrow box.
void draw_arrow(gdi_image* out, const RECT& r, const RECT& clip, bool up) {
    const int cx = (r.left + r.right) / 2, cy = (r.top + r.bottom) / 2;
    const int rows = (r.bottom - r.top) >= 12 ? 4 : 2;
    for (int i = 0; i < rows; ++i) {
        // The row with i = 0 is the one-pixel tip, and each further row is two pixels wider. In a
        // box from 0 to 16, cy is 8 and rows is 4: an up arrow runs from y = 6 down to 9, a down
        // arrow from 9 up to 6.
        int y = up ? cy - rows / 2 + i : cy + rows / 2 - 1 - i;
        fill_image(out, rect_make(cx - i, y, cx + i + 1, y + 1), clip, GetSysColor(COLOR_BTNTEXT));
    }
}

// The vertical scroll bar of `hwnd`, whose window origin lies at (ox, oy).
void draw_scroll_bar(gdi_image* out, HWND hwnd, int ox, int oy, const RECT& clip) {
    user_scroll_bar_layout l;
    if (!user_scroll_bar_layout_of(hwnd, &l)) return;
    RECT bar = shifted(l.bar, ox, oy);
    // The track goes down first because the boxes and arrows are painted over it.
    fill_image(out, bar, clip, RGB(232, 232, 232));
    fill_image(out, rect_make(bar.left, bar.top, bar.left + 1, bar.bottom), clip, GetSysColor(COLOR_WINDOWFRAME));
    draw_box(out, shifted(l.up, ox, oy), clip, l.pressed == USER_SB_UP);
    draw_arrow(out, shifted(l.up, ox, oy), clip, true);
    draw_box(out, shifted(l.down, ox, oy), clip, l.pressed == USER_SB_DOWN);
    draw_arrow(out, shifted(l.down, ox, oy), clip, false);
    if (l.thumb.bottom > l.thumb.top) draw_box(out, shifted(l.thumb, ox, oy), clip, false);
}

// Draws `hwnd`'s raster, its scroll bar and its visible children's into
// `out`, the window's origin at (ox, oy), nothing outside `clip`.
void compose(gdi_image* out, HWND hwnd, int ox, int oy, const RECT& clip) {
    const gdi_raster* r = static_cast<const gdi_raster*>(user_window_surface(hwnd));
    RECT client;
    GetClientRect(hwnd, &client);
    // Drawn against the caller's clip rather than the client area, and before the early return
    // below, so an empty client area doesn't suppress the bar.
    draw_scroll_bar(out, hwnd, ox, oy, clip);
    RECT area;
    if (!rect_intersect(&area, rect_make(ox, oy, ox + client.right, oy + client.bottom), clip)) return;
    for (int y = area.top; y < area.bottom; ++y) {
        for (int x = area.left; x < area.right; ++x) {
            int sx = x - ox, sy = y - oy;
            uint32_t c = 0xFFFFFF;
            // The raster can be missing or smaller than the client area; pixels it doesn't cover
            // stay white.
            if (r && sx < r->width && sy < r->height)
                c = r->px[static_cast<size_t>(sy) * static_cast<size_t>(r->width) + static_cast<size_t>(sx)];
            out->pixels[static_cast<size_t>(y) * static_cast<size_t>(out->width) + static_cast<size_t>(x)] = c;
        }
    }
    POINT base{0, 0};
    ClientToScreen(hwnd, &base);
    for (HWND c = GetWindow(hwnd, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
        // Skipping a hidden child also skips its descendants, since they are reached only through
        // the recursion.
        if (!(GetWindowLong(c, GWL_STYLE) & WS_VISIBLE)) continue;
        POINT p{0, 0};
        ClientToScreen(c, &p);
        // Screen positions serve only as differences: with ox = 10, a parent at 100 and a child at
        // 130, the child lands at 40. Passing `area` keeps it inside this client area, and later
        // siblings overwrite earlier ones.
        compose(out, c, ox + p.x - base.x, oy + p.y - base.y, area);
    }
}

}  // namespace

int gdi_write_png(const gdi_raster* r, const char* path) {
    if (!r || !r->px) return EINVAL;
    return write_pixels(r->px, r->width, r->height, path);
}

int gdi_save_image_png(const gdi_image* image, const char* path) {
    if (!image || !image->pixels) return EINVAL;
    return write_pixels(image->pixels, image->width, image->height, path);
}

int gdi_save_png(HDC hdc, const char* path) {
    gdi_dc* dc = gdi_dc_of(hdc);
    if (!dc) return EINVAL;
    // The screen DC has no raster, and a window may have none yet; gdi_write_png turns either null
    // into EINVAL.
    const gdi_raster* r = dc->kind == GDI_DC_WINDOW   ? static_cast<const gdi_raster*>(user_window_surface(dc->hwnd))
                          : dc->kind == GDI_DC_SCREEN ? nullptr
                                                      : &dc->own;
    return gdi_write_png(r, path);
}

int gdi_compose_window(HWND hwnd, gdi_image* out) {
    if (!out) return EINVAL;
    *out = gdi_image{};
    // `out` is already cleared here, so after any later failure it is empty and can still go to
    // gdi_free_image. Pixels it held before are not freed.
    if (!IsWindow(hwnd) || hwnd == 0) return EINVAL;
    RECT wr;
    GetWindowRect(hwnd, &wr);
    const int width = wr.right - wr.left, height = wr.bottom - wr.top;
    if (width < 1 || height < 1) return EINVAL;
    size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
    uint32_t* px = static_cast<uint32_t*>(std::malloc(n * 4));
    if (!px) return ENOMEM;
    *out = gdi_image{width, height, px};
    gdi_compose_area(hwnd, out, rect_make(0, 0, width, height));
    return 0;
}

// Repaints only `area` and leaves the other pixels of `out` alone. gdi_compose_window passes the
// full size, so its uninitialised buffer is completely overwritten.
void gdi_compose_area(HWND hwnd, gdi_image* out, const RECT& area) {
    RECT clip;
    if (!rect_intersect(&clip, area, rect_make(0, 0, out->width, out->height))) return;
    fill_image(out, clip, clip, 0xFFFFFF);  // what no window covers shows white
    compose(out, hwnd, 0, 0, clip);
}

int gdi_save_window_png(HWND hwnd, const char* path) {
    gdi_image img;
    int rc = gdi_compose_window(hwnd, &img);
    if (rc == 0) rc = write_pixels(img.pixels, img.width, img.height, path);
    // Also runs after a failed composition, where the pixel pointer is null and freeing does
    // nothing.
    gdi_free_image(&img);
    return rc;
}

int gdi_load_png(const char* path, gdi_image* out) {
    if (!path || !out) return EINVAL;
    *out = gdi_image{};
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    errno = 0;
    if (!png_image_begin_read_from_file(&img, path)) return errno ? errno : EINVAL;
    // Checked before allocating: at the limit of 16384 x 16384, the larger buffer takes
    // 1,073,741,824 bytes, which still fits in 32 bits.
    if (img.width < 1 || img.height < 1 || img.width > GDI_RASTER_MAX || img.height > GDI_RASTER_MAX) {
        png_image_free(&img);
        return EINVAL;
    }
    // Must be set before PNG_IMAGE_SIZE, which derives the buffer size from it; libpng converts
    // the file's colour type to these three bytes per pixel.
    img.format = PNG_FORMAT_RGB;
    size_t n = static_cast<size_t>(img.width) * img.height;
    uint8_t* rgb = static_cast<uint8_t*>(std::malloc(PNG_IMAGE_SIZE(img)));
    uint32_t* px = static_cast<uint32_t*>(std::malloc(n * 4));
    // A failed allocation short-circuits the decoding, so libpng never receives a null buffer.
    if (!rgb || !px || !png_image_finish_read(&img, nullptr, rgb, 0, nullptr)) {
        std::free(rgb);
        std::free(px);
        png_image_free(&img);
        return rgb && px ? EINVAL : ENOMEM;
    }
    // Reverses the packing of write_pixels, leaving the top byte zero.
    for (size_t i = 0; i < n; ++i)
        px[i] = rgb[3 * i] | static_cast<uint32_t>(rgb[3 * i + 1]) << 8 | static_cast<uint32_t>(rgb[3 * i + 2]) << 16;
    std::free(rgb);
    *out = gdi_image{static_cast<int>(img.width), static_cast<int>(img.height), px};
    return 0;
}

// Clearing the image makes a second call harmless. Not for a view from gdi_dc_raster, whose pixels
// belong to the raster.
void gdi_free_image(gdi_image* image) {
    if (!image) return;
    std::free(image->pixels);
    *image = gdi_image{};
}

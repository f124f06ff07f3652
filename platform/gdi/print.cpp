// print.cpp: printer device contexts and the printing escapes.
//
// A document's pages are drawn one at a time into one page raster, made at
// STARTDOC and freed when the document ends; each ejected page is written
// as its own PNG when the setup names a prefix. As with the printing
// system of the original platform, a NEWFRAME that fails drops the job: the
// document is abandoned, and neither ENDDOC nor ABORTDOC follows it.
#include "platform/gdi/gdi_impl.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Carries a print job through its states on a printer device context. Escape looks up the context,
// lets a rule planted by gdi_printer_fail answer in place of the real escape, and otherwise hands
// over to run_escape. STARTDOC opens the document; until it succeeds, NEWFRAME, ENDDOC and
// ABORTDOC return SP_ERROR. gdi_printer_touch sets the dirty flag, and that flag decides whether
// ENDDOC still has a last page to eject. The page count, name and outcome stay in the record after
// the job, so gdi_printer_info can report them until the next STARTDOC.
struct gdi_printer {
    gdi_printer_setup setup;
    char prefix[512];
    ABORTFN abort;
    bool in_document;
    bool dirty;          // drawn on since the page began
    int pages;
    bool ended, aborted;
    char document[64];
    struct {
        int escape;
        uint32_t countdown;  // 0 = no rule
        int result;
    } fails[8];
};

namespace {

// Serves heights as well as widths. An inch is 25.4 mm, so both sides are scaled by ten to stay in
// integers, and the result is cut down: 2550 pixels at 300 dpi give 647700 / 3000 = 215.
int width_mm(int pixels, int dpi) { return dpi > 0 ? pixels * 254 / (dpi * 10) : 0; }

// Counts down the rule for this escape and fires when it reaches zero, which also frees its slot.
// A countdown of 2 lets the first call through (2 to 1) and fails the second (1 to 0).
bool take_failure(gdi_printer* p, int escape, int* result) {
    for (auto& f : p->fails) {
        if (f.countdown == 0 || f.escape != escape) continue;
        if (--f.countdown == 0) {
            *result = f.result;
            return true;
        }
    }
    return false;
}

// Writes the page (when asked to) and counts it. 0 or SP_OUTOFDISK.
int eject(gdi_dc* dc) {
    gdi_printer* p = dc->printer;
    // Counted before the name is built, so the first page is number 1. A page that cannot be
    // written is counted too.
    ++p->pages;
    int rc = 0;
    if (p->prefix[0]) {
        char path[600];
        std::snprintf(path, sizeof path, "%s%d.png", p->prefix, p->pages);
        if (gdi_write_png(&dc->own, path) != 0) rc = SP_OUTOFDISK;
    }
    // The raster is reused for the next page, so it goes back to white even when the write failed.
    raster_fill(&dc->own, rect_make(0, 0, dc->own.width, dc->own.height), 0xFFFFFF);
    p->dirty = false;
    return rc;
}

void end_document(gdi_dc* dc, bool ended) {
    gdi_printer* p = dc->printer;
    p->in_document = false;
    p->ended = ended;
    p->aborted = !ended;
    raster_free(&dc->own);
}

int run_escape(gdi_dc* dc, int escape, int count, const void* in) {
    gdi_printer* p = dc->printer;
    switch (escape) {
    case SETABORTPROC:
        p->abort = reinterpret_cast<ABORTFN>(const_cast<void*>(in));
        return 1;
    case STARTDOC: {
        if (p->in_document) return SP_ERROR;
        const char* name = static_cast<const char*>(in);
        size_t n = 0;
        if (name) {
            // A positive count bounds the name, otherwise its closing zero does; either way at
            // most 63 characters are kept. A count of 5 with "Report" stores "Repor".
            size_t limit = count > 0 ? static_cast<size_t>(count) : sizeof p->document - 1;
            while (n < limit && n < sizeof p->document - 1 && name[n]) ++n;
            std::memcpy(p->document, name, n);
        }
        p->document[n] = 0;
        if (!raster_init(&dc->own, p->setup.width, p->setup.height)) return SP_OUTOFMEMORY;
        p->in_document = true;
        p->dirty = false;
        p->pages = 0;
        p->ended = p->aborted = false;
        return 1;
    }
    case NEWFRAME: {
        if (!p->in_document) return SP_ERROR;
        // A NEWFRAME ejects even an untouched page, so blank pages come out; ENDDOC skips one.
        int rc = eject(dc);
        if (rc < 0) {
            end_document(dc, false);
            return rc;
        }
        // The abort procedure is asked after the page was ejected, so a job it stops has already
        // written and counted that page.
        if (p->abort && !p->abort(dc->handle, 0)) {
            end_document(dc, false);
            return SP_APPABORT;
        }
        return 1;
    }
    case ENDDOC: {
        if (!p->in_document) return SP_ERROR;
        int rc = p->dirty ? eject(dc) : 0;
        // Must follow the eject above, because it frees the raster that the last page is written
        // from.
        end_document(dc, true);
        return rc < 0 ? rc : 1;
    }
    case ABORTDOC:
        if (!p->in_document) return SP_ERROR;
        end_document(dc, false);
        return 1;
    case QUERYESCSUPPORT: {
        if (!in) return 0;
        int16_t e;
        // Copied out rather than read through a cast pointer, since the caller's buffer need not
        // be aligned for a 16-bit value.
        std::memcpy(&e, in, sizeof e);
        return e == NEWFRAME || e == ABORTDOC || e == QUERYESCSUPPORT || e == SETABORTPROC || e == STARTDOC ||
               e == ENDDOC;
    }
    default: return 0;
    }
}

}  // namespace

HDC gdi_create_printer_dc(const gdi_printer_setup* setup) {
    if (!setup || setup->width < 1 || setup->height < 1 || setup->width > GDI_RASTER_MAX ||
        setup->height > GDI_RASTER_MAX || setup->dpi_x < 1 || setup->dpi_y < 1)
        return 0;
    // The limit leaves room for the closing zero: 511 characters at most, which the strcpy below
    // relies on.
    if (setup->page_prefix && std::strlen(setup->page_prefix) >= sizeof gdi_printer::prefix) return 0;
    gdi_printer* p = static_cast<gdi_printer*>(std::calloc(1, sizeof(gdi_printer)));
    if (!p) return 0;
    p->setup = *setup;
    if (setup->page_prefix) std::strcpy(p->prefix, setup->page_prefix);
    // The prefix now lives in the record's own array, so the caller's string is not needed after
    // this call.
    p->setup.page_prefix = nullptr;
    gdi_dc* dc = gdi_dc_new(GDI_DC_PRINTER, 0, rect_make(0, 0, setup->width, setup->height));
    if (!dc) {
        std::free(p);
        return 0;
    }
    dc->printer = p;
    return dc->handle;
}

void gdi_printer_free(gdi_printer* p) { std::free(p); }

void gdi_printer_touch(gdi_printer* p) {
    if (p) p->dirty = true;
}

int gdi_printer_caps(const gdi_printer* p, int index) {
    const gdi_printer_setup& s = p->setup;
    switch (index) {
    case DRIVERVERSION: return 0x0300;
    case TECHNOLOGY: return DT_RASPRINTER;
    case HORZSIZE: return width_mm(s.width, s.dpi_x);
    case VERTSIZE: return width_mm(s.height, s.dpi_y);
    case HORZRES: return s.width;
    case VERTRES: return s.height;
    case BITSPIXEL: return 24;
    case PLANES: return 1;
    // The usual answer of a device with more than 8 bits per pixel, which has no colour table to
    // count.
    case NUMCOLORS: return -1;
    case LOGPIXELSX: return s.dpi_x;
    case LOGPIXELSY: return s.dpi_y;
    default: return 0;
    }
}

int Escape(HDC hdc, int escape, int count, const void* in, void*) {
    gdi_dc* dc = gdi_dc_of(hdc);
    if (!dc || dc->kind != GDI_DC_PRINTER) return 0;
    int result;
    // A rule that fires replaces the escape altogether: a failed STARTDOC opens no document, and a
    // failed ENDDOC leaves the document open.
    if (!take_failure(dc->printer, escape, &result)) {
        result = run_escape(dc, escape, count, in);
    } else if (escape == NEWFRAME && result < 0 && dc->printer->in_document) {
        end_document(dc, false);  // a page that could not be taken ends the job, as a real failure does
    }
    if (user_recording(UEV_ESCAPE)) {
        user_event e{};
        e.kind = UEV_ESCAPE;
        e.msg = static_cast<UINT>(escape);
        e.v[0] = result;
        gdi_record(dc, &e);
    }
    return result;
}

// Going through Escape means that failure rules and event recording apply here too. A null
// procedure removes the one set before.
int SetAbortProc(HDC hdc, ABORTFN proc) {
    return Escape(hdc, SETABORTPROC, 0, reinterpret_cast<const void*>(proc), nullptr);
}

// A new rule replaces the pending one for the same escape, so at most one counts down per escape.
// With n = 1 the next call fails; n = 0 just removes the rule.
void gdi_printer_fail(HDC hdc, int escape, uint32_t n, int result) {
    gdi_dc* dc = gdi_dc_of(hdc);
    if (!dc || dc->kind != GDI_DC_PRINTER) return;
    gdi_printer* p = dc->printer;
    for (auto& f : p->fails)
        if (f.countdown && f.escape == escape) f.countdown = 0;
    if (n == 0) return;
    for (auto& f : p->fails)
        if (f.countdown == 0) {
            f.escape = escape;
            f.countdown = n;
            f.result = result;
            return;
        }
}

BOOL gdi_printer_info(HDC hdc, gdi_printer_status* out) {
    gdi_dc* dc = gdi_dc_of(hdc);
    if (!dc || dc->kind != GDI_DC_PRINTER || !out) return FALSE;
    const gdi_printer* p = dc->printer;
    *out = gdi_printer_status{p->in_document, p->pages, p->ended, p->aborted, {}};
    std::memcpy(out->document, p->document, sizeof out->document);
    return TRUE;
}

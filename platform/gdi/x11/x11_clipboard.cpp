// x11_clipboard.cpp: the process's clipboard and the display's CLIPBOARD
// selection.
//
// When this process changes the clipboard it takes the selection, and then
// answers other programs from what the clipboard holds: TARGETS, CF_TEXT as
// UTF8_STRING, TEXT or STRING (Latin-1), and each registered format under
// its own name, bytes as they are. When the clipboard is opened while
// another program owns the selection, its content is brought in first:
// UTF-8 text becomes CF_TEXT in the keyboard's code page (a character the
// code page lacks becomes '?', a line feed alone CR LF), a target named as
// a format this process registered becomes that format. Data is never
// trusted: a property of a type or format not asked for, or an incremental
// transfer (larger than one request), brings in nothing.
#include <X11/Xatom.h>
#include <poll.h>
#include <time.h>

#include <cstdlib>
#include <cstring>

#include "platform/gdi/x11/x11_impl.h"

namespace {

enum : uint32_t { WAIT_MS = 1000, TEXT_MAX = 65536 };

bool owned;  // this process holds the selection

uint64_t now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec) / 1000000;
}

// The block of the clipboard's data without its closing zero (CF_TEXT) and
// its length; null when absent. Locked: the caller unlocks.
const uint8_t* lock_data(HGLOBAL h, size_t* n, bool text) {
    if (!h) return nullptr;
    const uint8_t* p = static_cast<const uint8_t*>(GlobalLock(h));
    if (!p) return nullptr;
    size_t size = GlobalSize(h);
    if (text) size = strnlen(reinterpret_cast<const char*>(p), size);
    *n = size;
    return p;
}

void put_utf8(uint32_t c, char* out, size_t* n) {
    if (c < 0x80) {
        out[(*n)++] = static_cast<char>(c);
    } else if (c < 0x800) {
        out[(*n)++] = static_cast<char>(0xC0 | c >> 6);
        out[(*n)++] = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out[(*n)++] = static_cast<char>(0xE0 | c >> 12);
        out[(*n)++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[(*n)++] = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out[(*n)++] = static_cast<char>(0xF0 | c >> 18);
        out[(*n)++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out[(*n)++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[(*n)++] = static_cast<char>(0x80 | (c & 0x3F));
    }
}

// CF_TEXT as UTF-8 (utf8) or Latin-1, CR LF as LF; a malloc'ed buffer.
char* text_out(const uint8_t* p, size_t n, bool utf8, size_t* out_n) {
    uint32_t chars[256];
    if (!gdi_code_page_chars(user_keyboard_code_page(), chars)) gdi_code_page_chars(1252, chars);
    char* out = static_cast<char*>(std::malloc(n * 4 + 1));
    if (!out) return nullptr;
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) {
        if (p[i] == '\r' && i + 1 < n && p[i + 1] == '\n') continue;
        uint32_t c = p[i] < 0x20 ? p[i] : chars[p[i]];
        if (c == 0) c = '?';
        if (utf8) put_utf8(c, out, &k);
        else out[k++] = static_cast<char>(c <= 0xFF ? c : '?');
    }
    *out_n = k;
    return out;
}

// UTF-8 into CF_TEXT of the keyboard's code page: a new block, or 0.
HGLOBAL text_in(const uint8_t* p, size_t n) {
    uint32_t chars[256];
    if (!gdi_code_page_chars(user_keyboard_code_page(), chars)) gdi_code_page_chars(1252, chars);
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE, static_cast<DWORD>(n * 2 + 1));
    uint8_t* out = h ? static_cast<uint8_t*>(GlobalLock(h)) : nullptr;
    if (!out) {
        if (h) GlobalFree(h);
        return 0;
    }
    size_t k = 0;
    for (size_t i = 0; i < n;) {
        uint32_t c = p[i];
        int more = c < 0x80 ? 0 : c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
        if (more < 0 || i + static_cast<size_t>(more) >= n + (more == 0 ? 1 : 0)) {
            ++i;
            out[k++] = '?';
            continue;
        }
        if (more > 0) {
            c &= 0x3Fu >> more;
            for (int m = 1; m <= more; ++m) c = c << 6 | (p[i + static_cast<size_t>(m)] & 0x3F);
        }
        i += static_cast<size_t>(more) + 1;
        if (c == '\n') {
            if (k == 0 || out[k - 1] != '\r') out[k++] = '\r';
            out[k++] = '\n';
            continue;
        }
        if (c == 0) continue;
        int b = c < 0x20 ? static_cast<int>(c) : -1;
        for (int j = 0x20; b < 0 && j < 256; ++j)
            if (j != 0x7F && chars[j] == c) b = j;
        out[k++] = static_cast<uint8_t>(b < 0 ? '?' : b);
    }
    out[k] = 0;
    GlobalUnlock(h);
    return h;
}

// The registered formats, with their atoms.
int registered_formats(UINT* formats, Atom* atoms, int max) {
    int n = 0;
    for (UINT f = 0xC000; f < 0xC100 && n < max; ++f) {
        char name[96];
        if (GetClipboardFormatName(f, name, sizeof name) == 0) break;
        formats[n] = f;
        atoms[n] = XInternAtom(x11.dpy, name, False);
        ++n;
    }
    return n;
}

// Asks the owner for `target` and waits for the answer; the property's
// bytes (malloc'ed) or null.
uint8_t* fetch(Atom target, Atom want_type, size_t* n) {
    XDeleteProperty(x11.dpy, x11.helper, x11.property);
    XConvertSelection(x11.dpy, x11.clipboard, target, x11.property, x11.helper, x11.last_time ? x11.last_time : CurrentTime);
    XFlush(x11.dpy);
    const uint64_t deadline = now_ms() + WAIT_MS;
    XEvent e;
    for (;;) {
        if (XCheckTypedWindowEvent(x11.dpy, x11.helper, SelectionNotify, &e)) break;
        uint64_t t = now_ms();
        if (t >= deadline) return nullptr;
        struct pollfd p = {ConnectionNumber(x11.dpy), POLLIN, 0};
        poll(&p, 1, static_cast<int>(deadline - t));
        XPending(x11.dpy);  // reads what arrived
    }
    if (e.xselection.property == None) return nullptr;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, left = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x11.dpy, x11.helper, x11.property, 0, TEXT_MAX / 4 + 1, True, AnyPropertyType, &type, &format,
                           &count, &left, &data) != Success)
        return nullptr;
    uint8_t* out = nullptr;
    const bool fits = left == 0 && type != x11.incr && (want_type == AnyPropertyType || type == want_type);
    size_t bytes = format == 32 ? count * sizeof(long) : format == 16 ? count * sizeof(short) : count;
    if (data && fits && bytes <= TEXT_MAX * 4) {
        out = static_cast<uint8_t*>(std::malloc(bytes + 1));
        if (out) {
            std::memcpy(out, data, bytes);
            out[bytes] = 0;
            *n = bytes;
        }
    }
    if (data) XFree(data);
    return out;
}

HGLOBAL block_of(const uint8_t* p, size_t n) {
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE, static_cast<DWORD>(n ? n : 1));
    uint8_t* q = h ? static_cast<uint8_t*>(GlobalLock(h)) : nullptr;
    if (!q) {
        if (h) GlobalFree(h);
        return 0;
    }
    if (n) std::memcpy(q, p, n);
    GlobalUnlock(h);
    return h;
}

}  // namespace

void x11_clipboard_opened(void) {
    if (owned) return;
    if (XGetSelectionOwner(x11.dpy, x11.clipboard) == None) return;
    size_t n = 0;
    uint8_t* list = fetch(x11.targets, XA_ATOM, &n);
    UINT reg[64];
    Atom reg_atoms[64];
    const int reg_count = registered_formats(reg, reg_atoms, 64);
    UINT formats[66];
    HGLOBAL blocks[66];
    int count = 0;
    bool utf8 = false, latin1 = false;
    const long* atoms = reinterpret_cast<const long*>(list);
    const size_t atom_count = list ? n / sizeof(long) : 0;
    for (size_t i = 0; i < atom_count; ++i) {
        Atom a = static_cast<Atom>(atoms[i]);
        if (a == x11.utf8_string) utf8 = true;
        if (a == XA_STRING) latin1 = true;
        for (int f = 0; f < reg_count; ++f) {
            if (reg_atoms[f] != a) continue;
            size_t len = 0;
            uint8_t* bytes = fetch(a, AnyPropertyType, &len);
            HGLOBAL h = bytes ? block_of(bytes, len) : 0;
            std::free(bytes);
            if (h) {
                formats[count] = reg[f];
                blocks[count++] = h;
            }
        }
    }
    std::free(list);
    if (!list) utf8 = true;  // an owner that lists nothing may still give text
    if (utf8 || latin1) {
        size_t len = 0;
        uint8_t* bytes = fetch(utf8 ? x11.utf8_string : XA_STRING, AnyPropertyType, &len);
        if (bytes && !utf8) {
            // Latin-1 to UTF-8 first, so one conversion serves both.
            char* u = static_cast<char*>(std::malloc(len * 2 + 1));
            size_t k = 0;
            for (size_t i = 0; u && i < len; ++i) put_utf8(bytes[i], u, &k);
            std::free(bytes);
            bytes = reinterpret_cast<uint8_t*>(u);
            len = k;
        }
        HGLOBAL h = bytes ? text_in(bytes, len) : 0;
        std::free(bytes);
        if (h) {
            formats[count] = CF_TEXT;
            blocks[count++] = h;
        }
    }
    user_clipboard_replace(formats, blocks, count);
}

void x11_clipboard_changed(void) {
    XSetSelectionOwner(x11.dpy, x11.clipboard, x11.helper, x11.last_time ? x11.last_time : CurrentTime);
    owned = XGetSelectionOwner(x11.dpy, x11.clipboard) == x11.helper;
}

void x11_selection_clear(void) { owned = false; }

void x11_selection_request(XSelectionRequestEvent* e) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = e->requestor;
    reply.xselection.selection = e->selection;
    reply.xselection.target = e->target;
    reply.xselection.time = e->time;
    reply.xselection.property = None;
    Atom property = e->property == None ? e->target : e->property;
    UINT reg[64];
    Atom reg_atoms[64];
    const int reg_count = owned && e->selection == x11.clipboard ? registered_formats(reg, reg_atoms, 64) : 0;
    if (!owned || e->selection != x11.clipboard) {
        // nothing to give
    } else if (e->target == x11.targets) {
        Atom list[68];
        int n = 0;
        list[n++] = x11.targets;
        if (user_clipboard_peek(CF_TEXT)) {
            list[n++] = x11.utf8_string;
            list[n++] = x11.text;
            list[n++] = XA_STRING;
        }
        for (int f = 0; f < reg_count; ++f)
            if (user_clipboard_peek(reg[f])) list[n++] = reg_atoms[f];
        XChangeProperty(x11.dpy, e->requestor, property, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(list), n);
        reply.xselection.property = property;
    } else if (e->target == x11.utf8_string || e->target == x11.text || e->target == XA_STRING) {
        size_t n = 0;
        HGLOBAL h = user_clipboard_peek(CF_TEXT);
        const uint8_t* p = lock_data(h, &n, true);
        if (p) {
            size_t len = 0;
            const bool utf8 = e->target != XA_STRING;
            char* out = text_out(p, n, utf8, &len);
            GlobalUnlock(h);
            if (out) {
                XChangeProperty(x11.dpy, e->requestor, property, utf8 ? x11.utf8_string : XA_STRING, 8, PropModeReplace,
                                reinterpret_cast<unsigned char*>(out), static_cast<int>(len));
                std::free(out);
                reply.xselection.property = property;
            }
        }
    } else {
        for (int f = 0; f < reg_count; ++f) {
            if (reg_atoms[f] != e->target) continue;
            size_t n = 0;
            HGLOBAL h = user_clipboard_peek(reg[f]);
            const uint8_t* p = lock_data(h, &n, false);
            if (!p) break;
            XChangeProperty(x11.dpy, e->requestor, property, e->target, 8, PropModeReplace, p, static_cast<int>(n));
            GlobalUnlock(h);
            reply.xselection.property = property;
        }
    }
    XSendEvent(x11.dpy, e->requestor, False, 0, &reply);
    XFlush(x11.dpy);
}

// record.cpp: the ordered event log that tests read. Events are kept in one
// growing array, at most RECORD_LIMIT of them; later ones are dropped and
// counted, so a runaway test cannot exhaust memory.
#include "platform/user/user_impl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Events pass through user_record, which checks the kind against the mask, grows the array when it
// is full and numbers the stored copy. The note and simple variants only build an event and hand
// it over. Readers fetch events by index and can turn one into a line of text with
// user_event_text. Starting clears the log first, while stopping only zeroes the mask, so the
// events stay readable afterwards.
constexpr uint32_t RECORD_LIMIT = 1u << 18;

user_event* events;
uint32_t count, capacity;
uint32_t mask;
uint32_t seq;
uint32_t dropped;

// Indexed by kind, so the order must match user_event_kind in user.h. A kind added there without a
// name here would leave a null pointer that user_event_text passes to a %s.
const char* const kind_names[UEV_KIND_COUNT] = {
    "Send", "Post", "Note", "CreateCaret", "DestroyCaret", "SetCaretPos", "ShowCaret", "HideCaret",
    "SetCursor", "MessageBeep", "ScrollBar", "Invalidate", "Focus", "BeginPaint", "EndPaint", "GetDC",
    "ReleaseDC", "TextOut", "TabbedTextOut", "FillRect", "PatBlt", "InvertRect", "ScrollDC", "ScrollWindow",
    "SelectFont", "SaveDC", "RestoreDC", "SetColor", "Escape",
};

}  // namespace

void user_record_start(uint32_t kinds) {
    user_record_clear();
    mask = kinds;
}

void user_record_stop(void) { mask = 0; }

// The mask is left alone, so clearing during a recording empties the log and numbering restarts at
// 1 with the next event.
void user_record_clear(void) {
    std::free(events);
    events = nullptr;
    count = capacity = 0;
    seq = 0;
    dropped = 0;
}

// The range test comes first because shifting a 32-bit value by 32 or more is undefined. UEV_NOTE
// is 2, for example, so its bit is 4. Kinds from 32 up could not be selected by this mask.
BOOL user_recording(uint16_t kind) { return kind < 32 && (mask & (1u << kind)) != 0; }

uint32_t user_record_count(void) { return count; }

// The pointer leads into the array itself, so it holds only until the log next grows or is
// cleared.
const user_event* user_record_get(uint32_t i) { return i < count ? &events[i] : nullptr; }

void user_record(const user_event* e) {
    if (!e || !user_recording(e->kind)) return;
    if (count == capacity) {
        uint32_t cap = capacity ? capacity * 2 : 256;
        if (cap > RECORD_LIMIT) cap = RECORD_LIMIT;
        // Doubling from 256 reaches exactly 262144. The next attempt is clamped to that same
        // value, so cap is no longer above capacity and the event is dropped. realloc's result
        // goes into a separate pointer so that a failure leaves the stored events in place.
        user_event* grown = cap > capacity
                                ? static_cast<user_event*>(std::realloc(events, sizeof(user_event) * cap))
                                : nullptr;
        if (!grown) {
            ++dropped;
            return;
        }
        events = grown;
        capacity = cap;
    }
    events[count] = *e;
    // Only stored events take a number, so dropped ones leave no gap in seq.
    events[count].seq = ++seq;
    // The caller's text may fill the whole array; the forced terminator lets user_event_text print
    // it with %s.
    events[count].text[USER_EVENT_TEXT - 1] = 0;
    ++count;
}

uint32_t user_record_dropped(void) { return dropped; }

void user_record_note(const char* text, int32_t value) {
    if (!user_recording(UEV_NOTE)) return;
    user_event e{};
    e.kind = UEV_NOTE;
    e.v[0] = value;
    if (text) {
        size_t len = std::strlen(text);
        // length keeps the full length, up to 65535, even when the text is cut: a note of 200
        // characters stores length 200 and the first 119 characters.
        e.length = static_cast<uint16_t>(len > 0xFFFF ? 0xFFFF : len);
        std::snprintf(e.text, sizeof e.text, "%s", text);
    }
    user_record(&e);
}

void user_record_simple(uint16_t kind, HWND hwnd, int32_t a, int32_t b, int32_t c, int32_t d) {
    user_event e{};
    e.kind = kind;
    e.hwnd = hwnd;
    e.v[0] = a;
    e.v[1] = b;
    e.v[2] = c;
    e.v[3] = d;
    user_record(&e);
}

int user_event_text(const user_event* e, char* out, size_t size) {
    if (!out || size == 0) return 0;
    // A null event therefore yields an empty string rather than an untouched buffer.
    out[0] = 0;
    if (!e) return 0;
    const char* name = e->kind < UEV_KIND_COUNT ? kind_names[e->kind] : "?";
    const int32_t* v = e->v;
    int n = 0;
    switch (e->kind) {
    case UEV_SEND:
    case UEV_POST:
        n = std::snprintf(out, size, "%s hwnd=%u msg=0x%04X wp=%u lp=%lld", name, e->hwnd, e->msg, e->wp,
                          static_cast<long long>(e->lp));
        break;
    case UEV_NOTE: n = std::snprintf(out, size, "Note %d \"%s\"", v[0], e->text); break;
    case UEV_CARET_CREATE: n = std::snprintf(out, size, "%s hwnd=%u %dx%d", name, e->hwnd, v[0], v[1]); break;
    case UEV_CARET_POS: n = std::snprintf(out, size, "%s hwnd=%u x=%d y=%d", name, e->hwnd, v[0], v[1]); break;
    case UEV_CARET_SHOW:
    case UEV_CARET_HIDE: n = std::snprintf(out, size, "%s hwnd=%u hide=%d", name, e->hwnd, v[0]); break;
    case UEV_CARET_DESTROY:
    case UEV_ENDPAINT:
    case UEV_GETDC:
    case UEV_RELEASEDC:
        n = std::snprintf(out, size, "%s hwnd=%u dc=%u", name, e->hwnd, e->hdc);
        break;
    case UEV_CURSOR: n = std::snprintf(out, size, "%s cursor=%u", name, e->object); break;
    case UEV_BEEP: n = std::snprintf(out, size, "%s %d", name, v[0]); break;
    case UEV_SCROLLBAR:
        n = std::snprintf(out, size, "%s hwnd=%u bar=%d pos=%d range=%d..%d", name, e->hwnd, v[0], v[1], v[2], v[3]);
        break;
    case UEV_INVALIDATE:
    case UEV_BEGINPAINT:
        n = std::snprintf(out, size, "%s hwnd=%u (%d,%d,%d,%d)", name, e->hwnd, v[0], v[1], v[2], v[3]);
        break;
    case UEV_FOCUS: n = std::snprintf(out, size, "%s hwnd=%u old=%d", name, e->hwnd, v[0]); break;
    case UEV_TEXTOUT:
        n = std::snprintf(out, size, "%s dc=%u font=%u x=%d y=%d w=%d \"%s\"", name, e->hdc, e->object, v[0], v[1],
                          v[2], e->text);
        break;
    case UEV_TABBEDTEXTOUT:
        n = std::snprintf(out, size, "%s dc=%u font=%u x=%d y=%d w=%d tab=%d org=%d \"%s\"", name, e->hdc,
                          e->object, v[0], v[1], v[2], v[3], v[4], e->text);
        break;
    case UEV_FILLRECT:
        n = std::snprintf(out, size, "%s dc=%u (%d,%d,%d,%d) color=%06X", name, e->hdc, v[0], v[1], v[2], v[3],
                          e->color);
        break;
    case UEV_PATBLT:
        n = std::snprintf(out, size, "%s dc=%u x=%d y=%d w=%d h=%d rop=%06X color=%06X", name, e->hdc, v[0], v[1],
                          v[2], v[3], static_cast<unsigned>(v[4]), e->color);
        break;
    case UEV_INVERTRECT:
        n = std::snprintf(out, size, "%s dc=%u (%d,%d,%d,%d)", name, e->hdc, v[0], v[1], v[2], v[3]);
        break;
    case UEV_SCROLLDC:
        n = std::snprintf(out, size, "%s dc=%u dx=%d dy=%d (%d,%d,%d,%d)", name, e->hdc, v[0], v[1], v[2], v[3],
                          v[4], v[5]);
        break;
    case UEV_SCROLLWINDOW:
        n = std::snprintf(out, size, "%s hwnd=%u dx=%d dy=%d (%d,%d,%d,%d)", name, e->hwnd, v[0], v[1], v[2], v[3],
                          v[4], v[5]);
        break;
    case UEV_SELECTFONT: n = std::snprintf(out, size, "%s dc=%u font=%u", name, e->hdc, e->object); break;
    case UEV_SAVEDC:
    case UEV_RESTOREDC: n = std::snprintf(out, size, "%s dc=%u level=%d", name, e->hdc, v[0]); break;
    case UEV_SETCOLOR:
        // The colour is printed as stored, 0x00BBGGRR, so pure red as a background reads
        // bk=0000FF.
        n = std::snprintf(out, size, "%s dc=%u %s=%06X", name, e->hdc, v[0] ? "bk" : "text", e->color);
        break;
    case UEV_ESCAPE: n = std::snprintf(out, size, "%s dc=%u %u -> %d", name, e->hdc, e->msg, v[0]); break;
    default: n = std::snprintf(out, size, "%s", name); break;
    }
    if (n < 0) return 0;
    // snprintf returns the length the whole line would have had. For a line of 35 characters and
    // size 20, the buffer holds 19 and 19 is returned.
    return static_cast<size_t>(n) >= size ? static_cast<int>(size - 1) : n;
}

// clipboard.cpp: the clipboard of the process and registered formats.
// The clipboard owns every block set on it (GlobalAlloc handles) and frees
// them when they are replaced or the clipboard is emptied.
#include "platform/user/user_impl.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

namespace {

// Keeps at most 32 blocks, one per format, in a packed array searched from the start, beside a
// table of registered names whose index gives the format number. A program opens the clipboard,
// empties it, sets its blocks and closes it; setting and getting fail while it is not open.
// Emptying is what makes the close notify the display. The user_clipboard_ functions reach the
// same slots whether or not it is open.
enum { FORMAT_MAX = 256, FORMAT_NAME = 80, SLOT_MAX = 32 };

struct format_name {
    char name[FORMAT_NAME];
};
format_name formats[FORMAT_MAX];  // format 0xC000 + i
int format_count;

struct clip_slot {
    UINT format;
    HGLOBAL data;
};
clip_slot slots[SLOT_MAX];
int slot_count;
bool is_open;
bool changed;  // emptied since it was opened: the display offers the content at the close
HWND opener;
HWND owner;

int find_slot(UINT format) {
    for (int i = 0; i < slot_count; ++i)
        if (slots[i].format == format) return i;
    return -1;
}

void free_all() {
    for (int i = 0; i < slot_count; ++i) GlobalFree(slots[i].data);
    slot_count = 0;
}

}  // namespace

UINT RegisterClipboardFormat(LPCSTR name) {
    if (!name || IS_INTRESOURCE(name) || !name[0]) return 0;
    size_t len = std::strlen(name);
    // The terminating NUL needs a byte too, so the longest name is 79 bytes.
    if (len >= FORMAT_NAME) return 0;
    // A known name in other letter case gets its earlier number back; the third distinct name gets
    // 0xC000 + 2 = 0xC002.
    for (int i = 0; i < format_count; ++i)
        if (strcasecmp(formats[i].name, name) == 0) return 0xC000u + static_cast<UINT>(i);
    if (format_count == FORMAT_MAX) return 0;
    std::memcpy(formats[format_count].name, name, len + 1);
    return 0xC000u + static_cast<UINT>(format_count++);
}

BOOL OpenClipboard(HWND hwnd) {
    if (is_open) return FALSE;
    is_open = true;
    changed = false;
    opener = hwnd;
    if (user_display) user_display->clipboard_opened();
    return TRUE;
}

BOOL CloseClipboard(void) {
    if (!is_open) return FALSE;
    is_open = false;
    opener = 0;
    if (changed && user_display) user_display->clipboard_changed();
    changed = false;
    return TRUE;
}

BOOL EmptyClipboard(void) {
    if (!is_open) return FALSE;
    free_all();
    // Ownership moves here, not at the open; it becomes 0 when the opener gave no window.
    owner = opener;
    changed = true;
    return TRUE;
}

// On success the block belongs to the clipboard; on a 0 return it was neither stored nor freed.
HGLOBAL SetClipboardData(UINT format, HGLOBAL data) {
    if (!is_open || data == 0 || format == 0) return 0;
    int i = find_slot(format);
    if (i < 0) {
        if (slot_count == SLOT_MAX) return 0;
        i = slot_count++;
        slots[i].format = format;
    } else if (slots[i].data != data) {
        // Skipped when the same handle is set again, as the slot would then keep a freed block.
        GlobalFree(slots[i].data);
    }
    slots[i].data = data;
    return data;
}

HGLOBAL GetClipboardData(UINT format) {
    if (!is_open) return 0;
    int i = find_slot(format);
    return i < 0 ? 0 : slots[i].data;
}

BOOL IsClipboardFormatAvailable(UINT format) { return find_slot(format) >= 0; }
int CountClipboardFormats(void) { return slot_count; }
HWND GetClipboardOwner(void) { return user_win(owner) ? owner : 0; }

int GetClipboardFormatName(UINT format, char* out, int size) {
    if (!out || size <= 0) return 0;
    out[0] = 0;
    if (format < 0xC000u || format >= 0xC000u + static_cast<UINT>(format_count)) return 0;
    const char* name = formats[format - 0xC000u].name;
    size_t len = std::strlen(name);
    // With size 5, a 9-byte name is cut to 4 bytes plus the NUL.
    if (len > static_cast<size_t>(size) - 1) len = static_cast<size_t>(size) - 1;
    std::memcpy(out, name, len);
    out[len] = 0;
    return static_cast<int>(len);
}

HGLOBAL user_clipboard_peek(UINT format) {
    int i = find_slot(format);
    return i < 0 ? 0 : slots[i].data;
}

// The first block of a format wins and later duplicates are freed. `changed` stays untouched, so
// this content alone is not announced at a close.
void user_clipboard_replace(const UINT* formats_in, const HGLOBAL* blocks, int count) {
    free_all();
    owner = 0;
    for (int i = 0; i < count && slot_count < SLOT_MAX; ++i) {
        if (formats_in[i] == 0 || blocks[i] == 0 || find_slot(formats_in[i]) >= 0) {
            if (blocks[i]) GlobalFree(blocks[i]);
            continue;
        }
        slots[slot_count++] = clip_slot{formats_in[i], blocks[i]};
    }
}

// The blocks and the open state outlive the window.
void user_clipboard_forget(HWND hwnd) {
    if (owner == hwnd) owner = 0;
    if (is_open && opener == hwnd) opener = 0;
}

// Registered format names and their numbers survive this.
void user_clipboard_reset(void) {
    free_all();
    is_open = false;
    changed = false;
    opener = owner = 0;
}

// system.cpp: message boxes (headless and recorded), string tables of
// modules, exit, the system's mode flags and the module and procedure lookup.
#include "platform/kernel/kernel.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// ---- message boxes ----
constexpr uint32_t BOX_HISTORY = 16;  // boxes kept for kernel_last_message_box
// A ring: box number k, counted from 0, lands in slot k % BOX_HISTORY, so the 17th box overwrites
// the first.
kernel_message_box boxes[BOX_HISTORY];
uint32_t box_count;  // boxes shown since the last clear

// Cuts `src` to size - 1 bytes and always ends it with NUL. `size` must be at least 1, since size
// - 1 would wrap at 0, and `src` must not be null; callers check both first.
void copy_bounded(char* dst, size_t size, const char* src) {
    size_t n = std::strlen(src);
    if (n >= size) n = size - 1;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// The button a box returns when nobody presses one: its default button.
int default_button(UINT style) {
    // Row is the box type, column the default button. Types with fewer than three buttons repeat
    // their last one, so each column holds a valid answer: type 4 with column 1 gives IDNO.
    static const int buttons[][3] = {
        {IDOK, IDOK, IDOK},              // MB_OK
        {IDOK, IDCANCEL, IDCANCEL},      // MB_OKCANCEL
        {IDABORT, IDRETRY, IDIGNORE},    // MB_ABORTRETRYIGNORE
        {IDYES, IDNO, IDCANCEL},         // MB_YESNOCANCEL
        {IDYES, IDNO, IDNO},             // MB_YESNO
        {IDRETRY, IDCANCEL, IDCANCEL},   // MB_RETRYCANCEL
    };
    UINT type = style & MB_TYPEMASK;
    UINT def = (style & MB_DEFMASK) >> 8;
    // An unknown type counts as MB_OK and an unknown default as the first button, which keeps both
    // indexes inside the table.
    if (type > MB_RETRYCANCEL) type = MB_OK;
    if (def > 2) def = 0;
    return buttons[type][def];
}

// Writes `s` to standard error with line ends and tabs shown as \n, \r, \t,
// so that one box is one line.
void put_escaped(const char* s) {
    for (; *s; ++s) {
        // Without the cast, bytes from 0x80 up could be negative and pass for control characters
        // below.
        unsigned char c = static_cast<unsigned char>(*s);
        if (c == '\n') std::fputs("\\n", stderr);
        else if (c == '\r') std::fputs("\\r", stderr);
        else if (c == '\t') std::fputs("\\t", stderr);
        else if (c < 0x20) std::fprintf(stderr, "\\x%02x", c);
        else std::fputc(c, stderr);
    }
}

// ---- string tables ----
constexpr int MODULE_SLOTS = 64;
constexpr HMODULE KERNEL_MODULE = 1;   // the handle GetModuleHandle("KERNEL") gives
constexpr HMODULE FIRST_MODULE = 0x10;
constexpr uint16_t AHINCR = 8;        // selector increment on flat memory

struct module_slot {
    HINSTANCE handle;  // 0 = slot free
    char name[16];
    // Borrowed, not copied: the table must outlive the registration because LoadString reads
    // through this pointer.
    const kernel_string* table;
    size_t count;
};
module_slot modules[MODULE_SLOTS];
HINSTANCE next_module = FIRST_MODULE;

module_slot* module_of(HINSTANCE h) {
    // Free slots carry handle 0, so without this test a zero handle would match one of them.
    if (h == 0) return nullptr;
    for (module_slot& m : modules)
        if (m.handle == h) return &m;
    return nullptr;
}

bool handle_in_use(HINSTANCE h) { return h == KERNEL_MODULE || module_of(h) != nullptr; }

bool same_name(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (std::toupper(static_cast<unsigned char>(*a)) != std::toupper(static_cast<unsigned char>(*b))) return false;
    // The loop stops at the first end of either string; only if both end here are the names equal,
    // so a mere prefix fails.
    return *a == *b;
}

DWORD win_flags = WF_PMODE | WF_CPU386 | WF_ENHANCED;

}  // namespace

// ---- message boxes ----------------------------------------------------------

namespace {
kernel_message_box_hook box_hook;
}

int MessageBox(HWND owner, const char* text, const char* caption, UINT style) {
    kernel_message_box& b = boxes[box_count % BOX_HISTORY];
    b.owner = owner;
    copy_bounded(b.text, sizeof b.text, text ? text : "");
    copy_bounded(b.caption, sizeof b.caption, caption ? caption : KERNEL_DEFAULT_CAPTION);
    b.style = style;
    // Counted before the hook runs, so a hook that asks for box 0 gets the one being shown.
    ++box_count;
    std::fputs("MessageBox [", stderr);
    put_escaped(b.caption);
    std::fputs("] ", stderr);
    put_escaped(b.text);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    // The hook sees the stored, possibly shortened copies, and its return value replaces the
    // default button.
    if (box_hook) return box_hook(owner, b.text, b.caption, style);
    return default_button(style);
}

void kernel_set_message_box_hook(kernel_message_box_hook hook) { box_hook = hook; }

bool kernel_last_message_box(int n, kernel_message_box* out) {
    if (n < 0 || !out) return false;
    // n = 0 is the newest box. With 20 boxes shown, 16 are kept: n = 0 reads slot 19 % 16 = 3, n =
    // 15 reads slot 4, and n = 16 fails.
    uint32_t kept = box_count < BOX_HISTORY ? box_count : BOX_HISTORY;
    if (static_cast<uint32_t>(n) >= kept) return false;
    *out = boxes[(box_count - 1 - static_cast<uint32_t>(n)) % BOX_HISTORY];
    return true;
}

uint32_t kernel_message_box_count(void) { return box_count; }

void kernel_clear_message_boxes(void) {
    box_count = 0;
    for (kernel_message_box& b : boxes) b = kernel_message_box{};
}

// ---- string tables ----------------------------------------------------------

HINSTANCE kernel_register_module(const char* name, const kernel_string* table, size_t count) {
    module_slot* free_slot = nullptr;
    for (module_slot& m : modules)
        if (m.handle == 0) {
            free_slot = &m;
            break;
        }
    // Tested before the handle search, so a full table uses up no handle numbers.
    if (!free_slot) return 0;
    HINSTANCE h = 0;
    for (int tries = 0; tries < 0x10000; ++tries) {
        HINSTANCE c = next_module;
        // Wraps from 0xFFFF to FIRST_MODULE, never giving out 0 or KERNEL_MODULE. Counting on
        // instead of taking the lowest free number delays the reuse of a released handle.
        next_module = next_module == 0xFFFF ? FIRST_MODULE : static_cast<HINSTANCE>(next_module + 1);
        if (!handle_in_use(c)) {
            h = c;
            break;
        }
    }
    if (h == 0) return 0;
    free_slot->handle = h;
    copy_bounded(free_slot->name, sizeof free_slot->name, name ? name : "");
    free_slot->table = table;
    // A null table gets count 0, so LoadString never dereferences it.
    free_slot->count = table ? count : 0;
    return h;
}

void kernel_unregister_module(HINSTANCE instance) {
    module_slot* m = module_of(instance);
    if (m) *m = module_slot{};
}

int LoadString(HINSTANCE instance, UINT id, char* buffer, int size) {
    if (!buffer || size <= 0) return 0;
    // Emptied before the lookup, so an unknown module or id leaves "" in the buffer.
    buffer[0] = '\0';
    module_slot* m = module_of(instance);
    if (!m) return 0;
    for (size_t i = 0; i < m->count; ++i) {
        // The first entry with this id and a text wins; entries with null text are passed over.
        if (m->table[i].id != id || !m->table[i].text) continue;
        copy_bounded(buffer, static_cast<size_t>(size), m->table[i].text);
        // The length after cutting: "Hello" with size 4 stores "Hel" and returns 3.
        return static_cast<int>(std::strlen(buffer));
    }
    return 0;
}

// ---- exit -------------------------------------------------------------------

void ExitWindows(DWORD reserved, UINT code) {
    std::fprintf(stderr, "ExitWindows(%u, %u)\n", static_cast<unsigned>(reserved), code);
    kernel_exit(KERNEL_EXITWINDOWS_STATUS);
}

void kernel_exit(int status) {
    // _exit skips the stdio cleanup and atexit handlers, so buffered output would be lost without
    // these flushes.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
}

// ---- system flags, modules and procedures -------------------------------------

DWORD GetWinFlags(void) { return win_flags; }
void kernel_set_win_flags(DWORD flags) { win_flags = flags; }

HMODULE GetModuleHandle(const char* name) {
    if (!name) return 0;
    // Tested before the slots, so a module registered under this name cannot hide the kernel.
    if (same_name(name, "KERNEL")) return KERNEL_MODULE;
    for (const module_slot& m : modules)
        if (m.handle && same_name(m.name, name)) return m.handle;
    return 0;
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
    if (module != KERNEL_MODULE || !name || std::strcmp(name, "__AHINCR") != 0) return nullptr;
    // The number itself travels as the pointer and must not be called; kernel_ahincr turns it back
    // into 8.
    return reinterpret_cast<FARPROC>(static_cast<uintptr_t>(AHINCR));
}

uint16_t kernel_ahincr(FARPROC p) { return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(p)); }

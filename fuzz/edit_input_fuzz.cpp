// edit_input_fuzz: text from outside entering an edit control window (class
// "LXDSEDIT", made headless under a parent that answers the font requests,
// as the control's tests make it). The first byte chooses the way in and
// the control; the rest is the text.
//   bits 0-1: 0 VM_SETTEXT; 1 VM_REPLACESELECTION over a selection of a
//     styled document; 2 VM_PASTE of the private clipboard format; 3
//     VM_PASTE of CF_TEXT. The clipboard block is exactly the input's bytes
//     (no zero added); the messages get them up to the first zero.
//   bit 2: a plain control (no style codes) instead of a styled one ('|',
//     codes of 3 bytes);  bit 3: a text limit of 64 bytes instead of 65535;
//   bits 4-7: where the selection of ways 1-3 starts and ends.
// Each result must be one the control documents. Afterwards the text read
// back must fit the limit (after VM_SETTEXT answered 0), WM_GETTEXTLENGTH
// must count it, and a fresh
// control given it must read back the same bytes; a step that changed the
// text must be undone (to the text before it, when it replaced no
// selection) and redone to the text after;
// the window is painted; once it is destroyed every block and device
// context it took is given back.
#include "editctl/view.h"
#include "fuzz/fuzz_common.h"
#include "platform/gdi/gdi.h"
#include "platform/kernel/kernel.h"
#include "platform/user/user.h"

#include <cstring>

namespace {

HWND owner;
HFONT fonts[2];
UINT styled_format;
const uint8_t default_style[] = "|0|";
const char base_text[] = "|1|ab|2|cd\r\nef|0| gh\r\n\r\nij";

LRESULT parent_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == VN_SELECTSCREENFONT || msg == VN_SELECTPRINTERFONT) {
        const uint8_t* code = reinterpret_cast<const uint8_t*>(lp);
        SelectObject(HDC(wp), fonts[code && code[1] == '1' ? 1 : 0]);
        return 0;
    }
    return DefWindowProc(hwnd, msg, wp, lp);
}

HWND make_view(bool plain, uint16_t limit) {
    EditCreateParams p{plain ? uint8_t(0) : uint8_t('|'), int16_t(plain ? 0 : 3), plain ? nullptr : default_style, 0,
                       "LX styled", limit};
    return CreateWindow(EDIT_CLASS_NAME, "", WS_CHILD | WS_VISIBLE, 0, 0, 300, 200, owner, HMENU(7), 0, &p);
}

// The text as VM_GETTEXT gives it; WM_GETTEXTLENGTH counts it, and an empty
// last paragraph (its code and CR LF) that VM_GETTEXT leaves out.
std::string text_of(HWND view, int16_t L) {
    LRESULT length = SendMessage(view, WM_GETTEXTLENGTH, 0, 0);
    if (length < 0) std::abort();
    std::vector<char> buf(size_t(length) + 1);
    if (SendMessage(view, VM_GETTEXT, WPARAM(buf.size()), reinterpret_cast<LPARAM>(buf.data())) != 0) std::abort();
    size_t got = std::strlen(buf.data());
    if (got != size_t(length) && got + size_t(L) + 2 != size_t(length)) std::abort();
    return buf.data();
}

void put_clipboard(UINT format, const uint8_t* data, size_t size) {
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, DWORD(size ? size : 1));  // empty: one zero byte
    if (!h) std::abort();
    std::memcpy(GlobalLock(h), data, size);
    GlobalUnlock(h);
    if (!OpenClipboard(owner)) std::abort();
    EmptyClipboard();
    if (SetClipboardData(format, h) != h) std::abort();
    CloseClipboard();
}

void pump(HWND view) {
    MSG m;
    for (int guard = 0; guard < 1000 && PeekMessage(&m, 0, 0, 0, PM_REMOVE); ++guard) DispatchMessage(&m);
    UpdateWindow(view);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (edit_library_init() != 1) std::abort();
    fonts[0] = CreateFont(16, 8, 0, 0, FW_NORMAL, 0, 0, 0, ANSI_CHARSET, 0, 0, 0, 0, "Test");
    fonts[1] = CreateFont(16, 10, 0, 0, FW_BOLD, 0, 0, 0, ANSI_CHARSET, 0, 0, 0, 0, "Test");
    WNDCLASS wc{};
    wc.lpfnWndProc = parent_proc;
    wc.lpszClassName = "FuzzParent";
    wc.hbrBackground = HBRUSH(COLOR_WINDOW + 1);
    if (!RegisterClass(&wc)) std::abort();
    owner = CreateWindow("FuzzParent", "", WS_OVERLAPPED | WS_VISIBLE, 0, 0, 600, 400, 0, 0, 0, nullptr);
    styled_format = RegisterClipboardFormat("LX styled");
    if (!owner || !fonts[0] || !fonts[1] || !styled_format) std::abort();
    std::string seeds = lxfuzz::seed_dir();
    if (seeds.empty()) return 0;
    lxfuzz::write_seed(seeds, "settext", 0, base_text);
    lxfuzz::write_seed(seeds, "settext_plain", 4, "one\r\ntwo|three\tfour\n\rfive");
    lxfuzz::write_seed(seeds, "replace", 1 | 0x30, "|2|new\r\n|1|lines|0|");
    lxfuzz::write_seed(seeds, "paste_styled", 2 | 0x50, std::string("|1|b|2|cd\r\n|2|e\0", 16));
    lxfuzz::write_seed(seeds, "paste_text", 3 | 0x20, std::string("bcd\r\ne|x\0", 10));
    lxfuzz::write_seed(seeds, "settext_limit", 8, std::string(70, 'x'));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1 + 70000) return 0;
    const int way = data[0] & 3;
    const bool plain = data[0] & 4;
    const uint16_t limit = data[0] & 8 ? 64 : 65535;
    const int16_t L = plain ? 0 : 3;
    const uint32_t blocks_before = kernel_live_blocks();
    const int dcs_before = gdi_live_dcs();
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    text = text.c_str();  // the messages read up to the first zero
    HWND view = make_view(plain, limit);
    if (!view) std::abort();
    LRESULT rc;
    std::string before;
    bool selected = false;
    if (way == 0) {
        rc = SendMessage(view, VM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
        if (rc != 0 && rc != 1 && rc != -1) std::abort();
    } else {
        if (SendMessage(view, VM_SETTEXT, 0, reinterpret_cast<LPARAM>(base_text)) != 0) std::abort();
        before = text_of(view, L);
        const uint16_t start = uint16_t((data[0] >> 4) & 3) * 3, end = uint16_t(start + ((data[0] >> 6) & 3) * 4);
        SendMessage(view, VM_SETSELECTION, 1, MAKELPARAM(start, end));
        const LRESULT range = SendMessage(view, VM_GETSELECTION, 0, 0);
        selected = LOWORD(range) != HIWORD(range);
        if (way == 1) {
            rc = SendMessage(view, VM_REPLACESELECTION, 0, reinterpret_cast<LPARAM>(text.c_str()));
            if (rc != 0 && rc != 1) std::abort();
        } else {
            put_clipboard(way == 2 ? styled_format : CF_TEXT, data + 1, size - 1);
            rc = SendMessage(view, VM_PASTE, 0, 0);
            if (rc != 0 && rc != 1 && rc != -1) std::abort();
        }
    }
    pump(view);
    const std::string after = text_of(view, L);
    // A text set whole keeps the limit (one over it is kept too, answered -1).
    if (way == 0 && rc == 0 && SendMessage(view, WM_GETTEXTLENGTH, 0, 0) > limit) std::abort();
    if (rc != 0 && way != 0 && after != before) std::abort();  // a refused edit changes nothing
    if (rc == 0 && way != 0 && after != before && SendMessage(view, VM_CANUNDO, 0, 0)) {
        // The undo step is the insertion alone: a selection it replaced stays deleted.
        if (SendMessage(view, VM_UNDO, 0, 0) == 0 && !selected && text_of(view, L) != before) std::abort();
        if (SendMessage(view, VM_UNDO, 0, 0) == 0 && text_of(view, L) != after) std::abort();
        pump(view);
    }
    DestroyWindow(view);
    // A fresh control takes what the first one gave back, and gives it back unchanged.
    HWND again = make_view(plain, 65535);
    if (!again) std::abort();
    if (SendMessage(again, VM_SETTEXT, 0, reinterpret_cast<LPARAM>(after.c_str())) != 0) std::abort();
    if (text_of(again, L) != after) std::abort();
    pump(again);
    DestroyWindow(again);
    user_clipboard_reset();
    pump(owner);
    if (kernel_live_blocks() != blocks_before || gdi_live_dcs() != dcs_before) std::abort();
    return 0;
}

// edit_picture.cpp: the edit control from C++. Creates a main window and in
// it one LXDSEDIT control for styled text, answers the control's font
// requests, sets a text and reads it back, then draws the window and saves
// its picture as a PNG file. Nothing is shown on a screen: every window
// draws into a picture of its own.
//
//   edit_picture OUT.png
//
// Build: find_package(lxdsedit) and link lxdsedit::lxdsedit (CMakeLists.txt),
//    or: c++ -std=c++20 edit_picture.cpp $(pkg-config --cflags --libs lxdsedit)
//
// A program that uses the control takes the window, drawing and memory
// services from liblxdsedit.so itself, so that program and control share one
// window table: link nothing else that carries them.
#include <lxdsedit.h>
#include <platform/gdi/gdi.h>

#include <cstdio>
#include <cstring>

namespace {

// Style codes of this program: three bytes, the marker '|', a letter, the
// marker. "|n|" is body text, "|b|" bold, "|t|" the title.
constexpr uint8_t MARKER = '|';
constexpr int16_t CODE_LENGTH = 3;
constexpr int CONTROL_ID = 1;

HFONT body, bold, title;

// The parent answers every font request of the control: it selects the
// font of the style code into the device context the control measures or
// draws with.
LRESULT parent_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case VN_SELECTSCREENFONT:
    case VN_SELECTPRINTERFONT: {
        const uint8_t* code = reinterpret_cast<const uint8_t*>(lp);
        HFONT f = code[1] == 'b' ? bold : code[1] == 't' ? title : body;
        SelectObject(HDC(wp), f);
        return 0;
    }
    case WM_COMMAND:  // notifications: HIWORD(lp) is the code (VN_CHANGE, ...)
        return 0;
    default:
        return DefWindowProc(hwnd, msg, wp, lp);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: edit_picture OUT.png\n");
        return 2;
    }
    // Loading liblxdsedit.so registered the window class.
    WNDCLASS info{};
    if (!GetClassInfo(0, EDIT_CLASS_NAME, &info)) {
        std::fprintf(stderr, "the class %s is not registered\n", EDIT_CLASS_NAME);
        return 1;
    }
    HINSTANCE instance = kernel_register_module("EXAMPLE", nullptr, 0);
    WNDCLASS wc{};
    wc.lpfnWndProc = parent_proc;
    wc.hInstance = instance;
    wc.hbrBackground = HBRUSH(COLOR_WINDOW + 1);
    wc.lpszClassName = "EXAMPLE";
    if (!RegisterClass(&wc)) return 1;
    HWND main_window = CreateWindow("EXAMPLE", "example", WS_OVERLAPPEDWINDOW, 0, 0, 420, 180, 0, 0, instance, nullptr);
    if (!main_window) return 1;

    body = CreateFont(-14, 0, 0, 0, FW_NORMAL, 0, 0, 0, ANSI_CHARSET, 0, 0, 0, VARIABLE_PITCH, "DejaVu Sans");
    bold = CreateFont(-14, 0, 0, 0, FW_BOLD, 0, 0, 0, ANSI_CHARSET, 0, 0, 0, VARIABLE_PITCH, "DejaVu Sans");
    title = CreateFont(-20, 0, 0, 0, FW_BOLD, 0, 0, 0, ANSI_CHARSET, 0, 0, 0, VARIABLE_PITCH, "DejaVu Serif");

    // The creation block: style codes of three bytes, "|n|" for text typed
    // where no other code is in force, editable, a private clipboard format
    // for styled text, at most 4000 bytes of text.
    static const uint8_t default_style[] = {MARKER, 'n', MARKER};
    EditCreateParams params{MARKER, CODE_LENGTH, default_style, 0, "EXAMPLE styled text", 4000};
    HWND control = CreateWindow(EDIT_CLASS_NAME, "", WS_CHILD | WS_VISIBLE | WS_VSCROLL, 0, 0, 420, 180, main_window,
                                HMENU(CONTROL_ID), instance, &params);
    if (!control) {
        std::fprintf(stderr, "the control could not be created\n");
        return 1;
    }
    // Line height and tab stops follow the largest font.
    SendMessage(control, VM_SETFONT, title, 0);

    // Paragraphs end with CR LF; each run begins with its style code.
    const char* text =
        "|t|An edit control\r\n"
        "|n|Text is kept per paragraph with |b|style codes|n| inside it; the parent "
        "window chooses a font for every code.\r\n"
        "|n|Long lines wrap at word boundaries to the width of the window.";
    if (SendMessage(control, VM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)) != 0) {
        std::fprintf(stderr, "the text was refused\n");
        return 1;
    }
    std::printf("text: %ld bytes\n", static_cast<long>(SendMessage(control, WM_GETTEXTLENGTH, 0, 0)));

    // The text comes back with its style codes, every paragraph (the last
    // one too) ended by CR LF.
    char back[512] = {};
    SendMessage(control, VM_GETTEXT, sizeof back, reinterpret_cast<LPARAM>(back));
    size_t n = std::strlen(text);
    bool same = std::strncmp(back, text, n) == 0 && std::strcmp(back + n, "\r\n") == 0;
    std::printf("read back: %s\n", same ? "the same text and a closing CR LF" : back);
    // Setting the text is not an edit: the control is not modified yet.
    std::printf("modified: %ld\n", static_cast<long>(SendMessage(control, VM_GETMODIFY, 0, 0)));

    ShowWindow(main_window, SW_SHOW);
    UpdateWindow(main_window);
    UpdateWindow(control);
    int rc = gdi_save_window_png(main_window, argv[1]);
    if (rc != 0) {
        std::fprintf(stderr, "cannot write %s: %s\n", argv[1], std::strerror(rc));
        return 1;
    }
    std::printf("saved the window's picture to %s\n", argv[1]);
    DestroyWindow(main_window);
    DeleteObject(body);
    DeleteObject(bold);
    DeleteObject(title);
    return 0;
}

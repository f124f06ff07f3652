// lxapp: a demo main application for the edit control. Its top-level window
// holds one "LXDSEDIT" control (read-only, filling the window), answers the
// control's font requests and loads a styled sample text in several
// languages that it makes itself.
//
//   lxapp --screenshot out.png [--size WIDTHxHEIGHT]
//       draws the window as an editable control with the focus shows it,
//       the end of a line selected and the caret behind it, saves it as a
//       PNG, then ends (0, or 1 on failure)
//   lxapp --print DIR [--dpi N]
//       prints the sample on a US Letter printer of N dots per inch (100
//       unless told) whose pages are pictures, DIR/page1.png, page2.png ...,
//       names each page written, then ends (0, or 1 on failure)
//   lxapp [-nNAME]
//       runs until its window is closed or it is killed, answering the
//       launcher's DDE exchange (service "lxapp", topic "system"): each
//       execute command is printed ("execute: COMMAND") and added to the text
//       as a line of its own. Prints "ready PID" once it listens.
//
// Text encoding. The control knows no character sets: every byte other than
// the style marker is one character, and bytes 128..255 are characters like
// any other. So the sample is single-byte text in the Windows code pages, a
// different one per run: each style code names the run's face and code page
// (1252 Western, 1250 Central European, 1251 Cyrillic, 1253 Greek, 1254
// Turkish), and the font this window selects for the code has that
// character set, through which the drawing service maps the bytes to glyphs.
// The sample is written here in UTF-8 and converted run by run with iconv.
//
// Style codes are four bytes: marker 0x7F (DEL, a control character in all
// five code pages, so it never stands for a letter), a kind, a code page
// letter, the marker.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <string>

#include "editctl/lxdsedit.h"
#include "platform/gdi/gdi.h"
#ifdef LX_HAVE_X11
#include "platform/gdi/x11/x11.h"
#endif
#include "tools/dde_listen.h"
#include "platform/user/dde.h"

namespace {

constexpr uint8_t MARKER = 0x7F;
constexpr int16_t CODE_LENGTH = 4;
constexpr int CONTROL_ID = 100;

// Kinds of runs: face, em height in pixels, weight, italic.
struct Kind {
    char letter;
    const char* face;
    int16_t em;
    int16_t weight;
    uint8_t italic;
};
const Kind kinds[] = {
    {'T', "DejaVu Serif", 18, FW_BOLD, 0},      // title
    {'B', "DejaVu Sans", 14, FW_NORMAL, 0},     // body
    {'L', "DejaVu Sans", 14, FW_BOLD, 0},       // label: the language's name
    {'I', "DejaVu Serif", 15, FW_NORMAL, 1},    // italic
    {'M', "DejaVu Sans Mono", 13, FW_NORMAL, 0},  // monospaced
};
constexpr int KIND_COUNT = sizeof kinds / sizeof kinds[0];

// Code pages: the letter in the style code, the character set of the font,
// the name iconv knows.
struct Script {
    char letter;
    uint8_t charset;
    const char* code_page;
};
const Script scripts[] = {
    {'W', ANSI_CHARSET, "CP1252"},     {'E', EASTEUROPE_CHARSET, "CP1250"}, {'C', RUSSIAN_CHARSET, "CP1251"},
    {'G', GREEK_CHARSET, "CP1253"},    {'T', TURKISH_CHARSET, "CP1254"},
};
constexpr int SCRIPT_COUNT = sizeof scripts / sizeof scripts[0];

// The screen's fonts, and the printer's: the same faces at the printer's
// resolution (the sizes above are pixels of a 96-per-inch screen).
HFONT fonts[KIND_COUNT][SCRIPT_COUNT];
HFONT printer_fonts[KIND_COUNT][SCRIPT_COUNT];
constexpr int SCREEN_DPI = 96;
HWND main_window, control;
bool verbose;

int kind_index(char c) {
    for (int k = 0; k < KIND_COUNT; ++k)
        if (kinds[k].letter == c) return k;
    return 1;
}
int script_index(char c) {
    for (int s = 0; s < SCRIPT_COUNT; ++s)
        if (scripts[s].letter == c) return s;
    return 0;
}

// The font of kind k in code page s, for a device of `dpi` dots per inch
// (the screen's, or the printer's: one printer at a time).
HFONT font_for(int k, int s, int dpi = SCREEN_DPI) {
    HFONT& f = dpi == SCREEN_DPI ? fonts[k][s] : printer_fonts[k][s];
    if (f == 0) {
        const Kind& kd = kinds[k];
        f = CreateFont(-MulDiv(kd.em, dpi, SCREEN_DPI), 0, 0, 0, kd.weight, kd.italic, 0, 0, scripts[s].charset, 0, 0,
                       0, VARIABLE_PITCH, kd.face);
    }
    return f;
}

// The font of a style code: its kind and code page. A code this window did
// not write gets the body font.
HFONT font_for_code(const uint8_t* code, int dpi = SCREEN_DPI) {
    if (code == nullptr || code[0] != MARKER || code[3] != MARKER) return font_for(1, 0, dpi);
    return font_for(kind_index(char(code[1])), script_index(char(code[2])), dpi);
}

std::string code(char kind, char script) { return std::string{char(MARKER), kind, script, char(MARKER)}; }

// UTF-8 to one code page; a character the code page lacks becomes '?'.
std::string encode(const char* utf8, const char* code_page) {
    std::string out;
    iconv_t cd = iconv_open(code_page, "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        for (const char* p = utf8; *p; ++p) out += (static_cast<unsigned char>(*p) < 0x80) ? *p : '?';
        return out;
    }
    char* in = const_cast<char*>(utf8);
    size_t in_left = std::strlen(utf8);
    while (in_left > 0) {
        char buf[256];
        char* o = buf;
        size_t o_left = sizeof buf;
        size_t r = iconv(cd, &in, &in_left, &o, &o_left);
        out.append(buf, size_t(o - buf));
        if (r == size_t(-1) && errno != E2BIG) {
            // Skip one UTF-8 character.
            out += '?';
            do {
                ++in;
                --in_left;
            } while (in_left > 0 && (static_cast<unsigned char>(*in) & 0xC0) == 0x80);
        }
    }
    iconv_close(cd);
    return out;
}

// One run: its style code and its text in the run's code page.
std::string run(char kind, char script, const char* utf8) {
    return code(kind, script) + encode(utf8, scripts[script_index(script)].code_page);
}

const char* const BREAK = "\r\n";

std::string sample_text() {
    std::string t;
    t += run('T', 'W', "Multiple-Language Edit Controls") + BREAK;
    t += run('B', 'W', "One control, one text, many languages. Every run carries a style code; the window that owns "
                       "the control turns each code into a face, a size and a code page.") +
         BREAK;
    t += run('L', 'W', "Français — ") +
         run('B', 'W', "« Où est la bibliothèque ? » — Ça dépend, elle est déjà fermée.") + BREAK;
    t += run('L', 'W', "Deutsch — ") + run('B', 'W', "Grüße aus München: die Straße ist schön, aber übermäßig laut.") +
         BREAK;
    t += run('L', 'W', "Español — ") + run('B', 'W', "¿Dónde está el niño? ¡Mañana, señor!") + BREAK;
    t += run('L', 'G', "Ελληνικά — ") + run('B', 'G', "Καλημέρα κόσμε· η γλώσσα μου είναι ελληνική.") + BREAK;
    t += run('L', 'C', "Русский — ") + run('B', 'C', "Съешь же ещё этих мягких французских булок, да выпей чаю.") +
         BREAK;
    t += run('L', 'E', "Polski — ") + run('B', 'E', "Zażółć gęślą jaźń. ") + run('L', 'E', "Čeština — ") +
         run('B', 'E', "Příliš žluťoučký kůň úpěl ďábelské ódy.") + BREAK;
    t += run('L', 'T', "Türkçe — ") + run('B', 'T', "Pijamalı hasta yağız şoföre çabucak güvendi.") + BREAK;
    t += run('I', 'W', "Styles change inside a line: ") + run('L', 'W', "bold") + run('B', 'W', ", ") +
         run('M', 'W', "monospaced") + run('B', 'W', ", ") + run('I', 'W', "italic") +
         run('B', 'W', " — and long lines wrap at word boundaries to the width of the window.") + BREAK;
    t += run('M', 'W', "code page\t1250\t1251\t1252\t1253\t1254") + BREAK;
    t += run('M', 'W', "tab stops\tevery\teight\taverage\tcharacters");
    return t;
}

LRESULT main_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case VN_SELECTSCREENFONT:
        SelectObject(HDC(wp), font_for_code(reinterpret_cast<const uint8_t*>(lp)));
        return 0;
    case VN_SELECTPRINTERFONT:
        SelectObject(HDC(wp), font_for_code(reinterpret_cast<const uint8_t*>(lp), GetDeviceCaps(HDC(wp), LOGPIXELSY)));
        return 0;
    case WM_SIZE:
        if (control) MoveWindow(control, 0, 0, LOWORD(lp), HIWORD(lp), TRUE);
        return 0;
    case WM_COMMAND:
        if (verbose) std::printf("notification %d\n", int16_t(HIWORD(lp)));
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProc(hwnd, msg, wp, lp);
    }
}

// Adds a line to the control's text: the text goes out and comes back in.
void append_line(const char* utf8) {
    LRESULT length = SendMessage(control, WM_GETTEXTLENGTH, 0, 0);
    std::string text(size_t(length) + 1, '\0');
    SendMessage(control, VM_GETTEXT, WPARAM(text.size() > 0xFFFF ? 0xFFFF : text.size()),
                reinterpret_cast<LPARAM>(&text[0]));
    text.resize(std::strlen(text.c_str()));
    if (text.size() < 2 || text.compare(text.size() - 2, 2, BREAK) != 0) text += BREAK;
    text += run('L', 'W', "Launcher: ") + run('B', 'W', utf8);
    SendMessage(control, VM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
    SendMessage(control, WM_VSCROLL, SB_BOTTOM, 0);
}

void on_execute(HWND, const char* command, void*) {
    std::printf("execute: %s\n", command);
    append_line(command);
}

void on_ended(HWND, HWND, void*) {
    if (verbose) std::printf("ended: live blocks %u\n", static_cast<unsigned>(kernel_live_blocks()));
}


int usage() {
    std::fprintf(stderr,
                 "usage: lxapp [--screenshot FILE.png] [--size WIDTHxHEIGHT] [--print DIR] [--dpi N] [-v] [-nNAME]\n");
    return 2;
}

// Document position (from 1, CR LF counted as two, codes not at all) of
// the first character of `phrase` in the sample, 0 when it is not there.
uint16_t position_of(const char* phrase) {
    std::string text = sample_text(), plain;
    for (size_t k = 0; k < text.size(); ++k) {
        if (uint8_t(text[k]) == MARKER) {
            k += CODE_LENGTH - 1;
            continue;
        }
        plain += text[k];
    }
    size_t at = plain.find(phrase);
    return at == std::string::npos ? 0 : uint16_t(at + 1);
}

// For the picture: the control editable and with the focus, the end of the
// first line of the second paragraph selected, so the caret stands apart
// from the highlight, at the start of the next line. The window service
// keeps the caret as a position only, so its cell is inverted here as a
// screen shows it while it blinks on.
void show_selection_and_caret() {
    SendMessage(control, VM_SETREADONLY, 0, 0);
    SetFocus(control);
    SendMessage(control, VM_SETSELECTION, 1, MAKELPARAM(position_of("many languages"), position_of("window that")));
    UpdateWindow(control);
    user_caret_state caret{};
    user_caret(&caret);
    if (caret.owner != control) return;
    HDC hdc = GetDC(control);
    RECT cell{int16_t(caret.x), int16_t(caret.y), int16_t(caret.x + caret.width), int16_t(caret.y + caret.height)};
    InvertRect(hdc, &cell);
    ReleaseDC(control, hdc);
}

// Prints the control's text on a US Letter page of `dpi` dots per inch,
// margins an inch across and three quarters down, each page a picture in
// dir. Returns 0, or 1 (the folder, the printer or the job failed).
int print_pages(const char* dir, int dpi) {
    if (mkdir(dir, 0777) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "lxapp: cannot make %s: %s\n", dir, std::strerror(errno));
        return 1;
    }
    std::string prefix = std::string(dir) + "/page";
    gdi_printer_setup setup{MulDiv(dpi, 85, 10), 11 * dpi, dpi, dpi, prefix.c_str()};
    HDC printer = gdi_create_printer_dc(&setup);
    if (printer == 0) {
        std::fprintf(stderr, "lxapp: no printer for %s\n", dir);
        return 1;
    }
    PrintRequest request{main_window, "lxapp sample", "Printing the lxapp sample", 100, 75, 100, 75};
    LRESULT rc = SendMessage(control, VM_PRINT, printer, reinterpret_cast<LPARAM>(&request));
    gdi_printer_status status{};
    gdi_printer_info(printer, &status);
    for (int n = 1; n <= status.pages; ++n) std::printf("%s%d.png\n", prefix.c_str(), n);
    DeleteDC(printer);
    if (rc != 0) std::fprintf(stderr, "lxapp: printing failed (%d)\n", int(rc));
    return rc == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const char* screenshot = nullptr;
    const char* print_dir = nullptr;
    const char* name = nullptr;
    int width = 600, height = 380, dpi = 100;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--screenshot") == 0 && i + 1 < argc) {
            screenshot = argv[++i];
        } else if (std::strcmp(argv[i], "--print") == 0 && i + 1 < argc) {
            print_dir = argv[++i];
            if (std::strlen(print_dir) > 400) return usage();
        } else if (std::strcmp(argv[i], "--dpi") == 0 && i + 1 < argc) {
            if (std::sscanf(argv[++i], "%d", &dpi) != 1 || dpi < 50 || dpi > 600) return usage();
        } else if (std::strcmp(argv[i], "--size") == 0 && i + 1 < argc) {
            if (std::sscanf(argv[++i], "%dx%d", &width, &height) != 2 || width < 80 || height < 40 || width > 4000 ||
                height > 4000)
                return usage();
        } else if (std::strcmp(argv[i], "-v") == 0) {
            verbose = true;
        } else if (std::strncmp(argv[i], "-n", 2) == 0) {
            name = argv[i] + 2;  // the launcher passes the name right behind -n
            if (!*name && i + 1 < argc) name = argv[++i];
        } else {
            return usage();
        }
    }

    // The edit control's library registered its class when it was loaded.
    WNDCLASS info{};
    if (!GetClassInfo(0, EDIT_CLASS_NAME, &info)) {
        std::fprintf(stderr, "lxapp: the class %s is not registered\n", EDIT_CLASS_NAME);
        return 1;
    }
    HINSTANCE instance = kernel_register_module("LXAPP", nullptr, 0);
    WNDCLASS wc{};
    wc.lpfnWndProc = main_proc;
    wc.hInstance = instance;
    wc.hbrBackground = HBRUSH(COLOR_WINDOW + 1);
    wc.lpszClassName = "LXAPP";
    if (!RegisterClass(&wc)) return 1;
    main_window = CreateWindow("LXAPP", "lxapp", WS_OVERLAPPEDWINDOW, 0, 0, width, height, 0, 0, instance, nullptr);
    if (!main_window) return 1;

    std::string default_style = code('B', 'W');
    EditCreateParams params{MARKER, CODE_LENGTH, reinterpret_cast<const uint8_t*>(default_style.data()), 1,
                            "LXAPP styled text", 0xFFFF};
    control = CreateWindow(EDIT_CLASS_NAME, "", WS_CHILD | WS_VISIBLE | WS_VSCROLL, 0, 0, width, height, main_window,
                           HMENU(CONTROL_ID), instance, &params);
    if (!control) {
        std::fprintf(stderr, "lxapp: the edit control could not be created\n");
        return 1;
    }
    // Lines are as high as the tallest font's.
    SendMessage(control, VM_SETFONT, font_for(0, 0), 0);
    std::string text = sample_text();
    if (SendMessage(control, VM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str())) != 0) {
        std::fprintf(stderr, "lxapp: the sample text was refused\n");
        return 1;
    }
    ShowWindow(main_window, SW_SHOW);
    UpdateWindow(main_window);
    UpdateWindow(control);

    if (screenshot || print_dir) {
        if (screenshot) show_selection_and_caret();
        int rc = screenshot ? gdi_save_window_png(main_window, screenshot) : 0;
        if (rc != 0) std::fprintf(stderr, "lxapp: cannot write %s: %s\n", screenshot, std::strerror(rc));
        int failed = rc != 0;
        if (print_dir) failed |= print_pages(print_dir, dpi);
        DestroyWindow(main_window);
        return failed ? 1 : 0;
    }

#ifdef LX_HAVE_X11
    // On a desktop the window is shown on the X display.
    const char* display = std::getenv("DISPLAY");
    if (display && *display && x11_open(nullptr) != 0) return 1;
#endif
    lxapp_server_events events = {on_execute, on_ended, nullptr};
    if (!dde_listen("lxapp", instance, &events)) return 1;
    if (name) {
        while (*name == ' ') ++name;
        std::printf("started for: %s\n", name);
        append_line(name);
    }
    MSG m;
    while (GetMessage(&m, 0, 0, 0)) {
        TranslateMessage(&m);
        DispatchMessage(&m);
    }
    dde_shutdown();
    return 0;
}

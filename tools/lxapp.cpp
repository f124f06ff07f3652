// lxapp: the main application over the three modules: documents kept by
// the record manager (tools/lxapp_store.h), each edited in an LXDSEDIT
// control in a window of its own, opened when the launcher hands a name
// over. Each window has a bar of commands over its control: New, Open (a
// list of the stored documents, the most recent first), Save, Print (PNG
// pages in the documents' folder), Cut, Copy, Paste, Undo and the styles
// Plain, Bold, Italic, Mono and Title, also on Ctrl + N O S P X C V Z R B
// I M T; Ctrl+W closes a window, Ctrl+Q all of them.
//
//   lxapp --screenshot out.png [--size WIDTHxHEIGHT] [--document NAME]
//       draws a document's window (the stored document NAME, else a sample
//       it makes itself) headless, saves it as a PNG, then ends (0, or 1)
//   lxapp --print DIR [--dpi N] [--document NAME]
//       prints that document on a US Letter printer of N dots per inch (100
//       unless told) whose pages are pictures, DIR/page1.png, page2.png ...,
//       names each page written, then ends (0, or 1 on failure)
//   lxapp [--headless] [-nNAME]
//       runs until its last window is closed or it is killed, on the X
//       display when DISPLAY is set (unless --headless), answering the
//       launcher's DDE exchange (service "lxapp", topic "system"): the
//       command [new("NAME")] opens the document NAME, or makes a new one of
//       that name, and brings its window to the front. -nNAME (how the
//       launcher starts it) does the same at the start; without it a new
//       document "Untitled" opens. It prints "ready PID" once it listens and
//       a line for each thing it does ("execute: COMMAND", "opened: NAME",
//       "new: NAME", "saved: NAME", "save failed: NAME", "refused: WHY",
//       "damaged: NAME", "closed: NAME").
//
// Documents live in $XDG_DATA_HOME/lxapp (or ~/.local/share/lxapp). Names
// are documents' names, never paths: one with a slash or a control
// character, or longer than 64 bytes, is refused with a message. A document
// whose record is damaged is not opened: a message says so. A save that
// fails says why in a message box; the window stays open, its document
// still changed.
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
#include <ctime>
#include <iconv.h>
#include <string>

#include "editctl/lxdsedit.h"
#include "platform/gdi/gdi.h"
#ifdef LX_HAVE_X11
#include "platform/gdi/x11/x11.h"
#endif
#include "platform/user/dde.h"
#include "tools/dde_listen.h"
#include "tools/lxapp_store.h"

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

// ---- documents and their windows -------------------------------------------------------------

constexpr const char* FRAME_CLASS = "LXAPPDOC";
constexpr const char* BAR_CLASS = "LXAPPBAR";
constexpr const char* LIST_CLASS = "LXAPPLIST";
constexpr int BAR_HEIGHT = 24;
constexpr int FRAME_WIDTH = 640, FRAME_HEIGHT = 440;

enum : WPARAM {
    CMD_NEW = 1, CMD_OPEN, CMD_SAVE, CMD_PRINT, CMD_CUT, CMD_COPY, CMD_PASTE, CMD_UNDO, CMD_BODY, CMD_BOLD, CMD_ITALIC,
    CMD_MONO, CMD_TITLE, CMD_CLOSE, CMD_QUIT,
};

// The menu bar's items and the keys that stand for them (Ctrl + key).
struct Command {
    WPARAM id;
    const char* label;  // null: only a key
    int key;
};
const Command commands[] = {
    {CMD_NEW, "New", 'N'},     {CMD_OPEN, "Open", 'O'},    {CMD_SAVE, "Save", 'S'},     {CMD_PRINT, "Print", 'P'},
    {CMD_CUT, "Cut", 'X'},     {CMD_COPY, "Copy", 'C'},    {CMD_PASTE, "Paste", 'V'},   {CMD_UNDO, "Undo", 'Z'},
    {CMD_BODY, "Plain", 'R'},  {CMD_BOLD, "Bold", 'B'},    {CMD_ITALIC, "Italic", 'I'}, {CMD_MONO, "Mono", 'M'},
    {CMD_TITLE, "Title", 'T'}, {CMD_CLOSE, nullptr, 'W'},  {CMD_QUIT, nullptr, 'Q'},
};

struct Document {
    HWND frame, control, bar;
    char name[DOC_NAME_MAX + 1];
};
constexpr int DOCUMENTS_MAX = 32;
Document documents[DOCUMENTS_MAX];
int opened_count;  // windows opened so far, for their places
doc_store store;
bool store_ready;
HINSTANCE app_instance;
HWND list_window;
bool quitting;

Document* document_of(HWND hwnd) {
    for (int depth = 0; hwnd && depth < 8; ++depth) {
        for (Document& d : documents)
            if (d.frame && d.frame == hwnd) return &d;
        hwnd = GetParent(hwnd);
    }
    return nullptr;
}

Document* document_named(const char* name) {
    for (Document& d : documents)
        if (d.frame && std::strcmp(d.name, name) == 0) return &d;
    return nullptr;
}

int open_documents() {
    int n = 0;
    for (const Document& d : documents) n += d.frame != 0;
    return n;
}

void say(HWND owner, const std::string& text, UINT style = MB_OK | MB_ICONEXCLAMATION) {
    MessageBox(owner, text.c_str(), "lxapp", style);
}

// The control's whole text (styled).
std::string text_of(HWND control) {
    LRESULT length = SendMessage(control, WM_GETTEXTLENGTH, 0, 0);
    std::string text(size_t(length) + 2, '\0');
    SendMessage(control, VM_GETTEXT, WPARAM(text.size() > 0xFFFF ? 0xFFFF : text.size()), reinterpret_cast<LPARAM>(&text[0]));
    text.resize(std::strlen(text.c_str()));
    return text;
}

// The style at the caret (the control's current style), or the body style.
std::string style_at_caret(HWND control) {
    std::string s = code('B', 'W');
    SendMessage(control, VM_GETSTYLE, 0, reinterpret_cast<LPARAM>(&s[0]));
    if (uint8_t(s[0]) != MARKER || uint8_t(s[3]) != MARKER) s = code('B', 'W');
    return s;
}

UINT code_page_at_caret(HWND control) {
    static const UINT numbers[SCRIPT_COUNT] = {1252, 1250, 1251, 1253, 1254};
    return numbers[script_index(style_at_caret(control)[2])];
}

void set_kind(Document* d, char kind) {
    std::string s = style_at_caret(d->control);
    s[1] = kind;
    if (SendMessage(d->control, VM_SETSTYLE, 0, reinterpret_cast<LPARAM>(s.c_str())) != 0) MessageBeep(0);
}

bool save(Document* d) {
    std::string text = text_of(d->control);
    int rc = store_ready ? doc_save(&store, d->name, text.data(), uint32_t(text.size()), uint32_t(time(nullptr))) : DOC_NO_STORE;
    if (rc != DOC_OK) {
        std::printf("save failed: %s\n", d->name);
        char detail[64] = "";
        if (store.engine_error) std::snprintf(detail, sizeof detail, " (error %d)", store.engine_error);
        say(d->frame, std::string(d->name) + " could not be saved. " + doc_result_text(rc) + detail +
                          "\nThe document stays open; its changes are kept until it is saved.");
        return false;
    }
    SendMessage(d->control, VM_SETMODIFY, 0, 0);
    std::printf("saved: %s\n", d->name);
    return true;
}

// Prints into the documents' folder: print/NAME/page1.png, ...
void print_document(Document* d) {
    char folder[4096];
    if (!doc_default_folder(folder, sizeof folder)) return;
    std::string dir = std::string(folder) + "/print";
    mkdir(dir.c_str(), 0700);
    dir += "/" + std::string(d->name);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        say(d->frame, "The pages cannot be written to " + dir + ": " + std::strerror(errno));
        return;
    }
    std::string prefix = dir + "/page";
    const int dpi = 100;
    gdi_printer_setup setup{MulDiv(dpi, 85, 10), 11 * dpi, dpi, dpi, prefix.c_str()};
    HDC printer = gdi_create_printer_dc(&setup);
    if (!printer) return;
    PrintRequest request{d->frame, d->name, "Printing", 100, 75, 100, 75};
    LRESULT rc = SendMessage(d->control, VM_PRINT, printer, reinterpret_cast<LPARAM>(&request));
    gdi_printer_status status{};
    gdi_printer_info(printer, &status);
    DeleteDC(printer);
    std::printf("printed: %s %d\n", d->name, status.pages);
    say(d->frame, rc == 0 ? "Printed " + std::to_string(status.pages) + " page(s) to " + dir + "." : "Printing failed.",
        MB_OK | MB_ICONINFORMATION);
}

void show_list(HWND owner);
Document* open_window(const char* name, const char* text);

// A name no document has, stored or open: "Untitled", "Untitled 2", ...
void new_document() {
    char name[DOC_NAME_MAX + 1];
    for (int n = 1; n < 1000; ++n) {
        std::snprintf(name, sizeof name, n == 1 ? "Untitled" : "Untitled %d", n);
        if (!document_named(name) && !(store_ready && doc_exists(&store, name))) break;
    }
    if (open_window(name, nullptr)) std::printf("new: %s\n", name);
}

// Asks whether to save a changed document; false when the user cancels
// (or the save failed: the window stays).
bool may_close(Document* d) {
    if (!SendMessage(d->control, VM_GETMODIFY, 0, 0)) return true;
    int answer = MessageBox(d->frame, (std::string("Save the changes to ") + d->name + "?").c_str(), "lxapp",
                            MB_YESNOCANCEL | MB_ICONQUESTION);
    if (answer == IDCANCEL) return false;
    return answer == IDNO || save(d);
}

void command(Document* d, WPARAM id) {
    switch (id) {
    case CMD_NEW: new_document(); return;
    case CMD_OPEN: show_list(d ? d->frame : 0); return;
    case CMD_QUIT:
        for (Document& other : documents)
            if (other.frame && !quitting) {
                if (!may_close(&other)) return;
            }
        quitting = true;
        for (Document& other : documents)
            if (other.frame) DestroyWindow(other.frame);
        return;
    default: break;
    }
    if (!d) return;
    switch (id) {
    case CMD_SAVE: save(d); break;
    case CMD_PRINT: print_document(d); break;
    case CMD_CUT: SendMessage(d->control, VM_CUT, 0, 0); break;
    case CMD_COPY: SendMessage(d->control, VM_COPY, 0, 0); break;
    case CMD_PASTE: SendMessage(d->control, VM_PASTE, 0, 0); break;
    case CMD_UNDO: SendMessage(d->control, VM_UNDO, 0, 0); break;
    case CMD_BODY: set_kind(d, 'B'); break;
    case CMD_BOLD: set_kind(d, 'L'); break;
    case CMD_ITALIC: set_kind(d, 'I'); break;
    case CMD_MONO: set_kind(d, 'M'); break;
    case CMD_TITLE: set_kind(d, 'T'); break;
    case CMD_CLOSE:
        if (may_close(d)) DestroyWindow(d->frame);
        break;
    default: break;
    }
    if (d->frame && IsWindow(d->control)) SetFocus(d->control);
}

// ---- the menu bar: the commands as words, clicked ------------------------------------------------

HFONT bar_font() {
    static HFONT f;
    if (!f) f = CreateFont(-12, 0, 0, 0, FW_NORMAL, 0, 0, 0, ANSI_CHARSET, 0, 0, 0, VARIABLE_PITCH, "DejaVu Sans");
    return f;
}

// Item i's left and right edge, measured with the bar's font.
void bar_item(HDC dc, int i, int* left, int* right) {
    int x = 6;
    for (int k = 0; k <= i; ++k) {
        if (!commands[k].label) continue;
        int w = LOWORD(GetTextExtent(dc, commands[k].label, int(std::strlen(commands[k].label))));
        if (k == i) {
            *left = x;
            *right = x + w + 12;
            return;
        }
        x += w + 12 + (commands[k].id == CMD_PRINT || commands[k].id == CMD_UNDO ? 12 : 0);
    }
}

LRESULT bar_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        RECT r;
        GetClientRect(hwnd, &r);
        FillRect(dc, &r, HBRUSH(COLOR_BTNFACE + 1));
        RECT line{r.left, int16_t(r.bottom - 1), r.right, r.bottom};
        FillRect(dc, &line, HBRUSH(COLOR_BTNSHADOW + 1));
        SelectObject(dc, bar_font());
        SetBkMode(dc, TRANSPARENT);
        for (int i = 0; i < int(sizeof commands / sizeof commands[0]); ++i) {
            if (!commands[i].label) continue;
            int left = 0, right = 0;
            bar_item(dc, i, &left, &right);
            TextOut(dc, left + 6, 5, commands[i].label, int(std::strlen(commands[i].label)));
        }
        EndPaint(hwnd, &ps);
        return 0;
    }
    case WM_LBUTTONUP: {
        HDC dc = GetDC(hwnd);
        SelectObject(dc, bar_font());
        int x = int16_t(LOWORD(lp));
        for (int i = 0; i < int(sizeof commands / sizeof commands[0]); ++i) {
            int left = 0, right = 0;
            if (!commands[i].label) continue;
            bar_item(dc, i, &left, &right);
            if (x >= left && x < right) PostMessage(GetParent(hwnd), WM_COMMAND, commands[i].id, 0);
        }
        ReleaseDC(hwnd, dc);
        return 0;
    }
    default: return DefWindowProc(hwnd, msg, wp, lp);
    }
}

// ---- a document's window ---------------------------------------------------------------------------

LRESULT frame_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    Document* d = document_of(hwnd);
    switch (msg) {
    case VN_SELECTSCREENFONT:
        SelectObject(HDC(wp), font_for_code(reinterpret_cast<const uint8_t*>(lp)));
        return 0;
    case VN_SELECTPRINTERFONT:
        SelectObject(HDC(wp), font_for_code(reinterpret_cast<const uint8_t*>(lp), GetDeviceCaps(HDC(wp), LOGPIXELSY)));
        return 0;
    case WM_SIZE:
        if (d && d->control) {
            MoveWindow(d->bar, 0, 0, LOWORD(lp), BAR_HEIGHT, TRUE);
            MoveWindow(d->control, 0, BAR_HEIGHT, LOWORD(lp), HIWORD(lp) > BAR_HEIGHT ? HIWORD(lp) - BAR_HEIGHT : 0, TRUE);
        }
        return 0;
    case WM_SETFOCUS:
        if (d && IsWindow(d->control)) SetFocus(d->control);
        return 0;
    case WM_COMMAND:
        if (verbose && lp) std::printf("notification %d\n", int16_t(HIWORD(lp)));
        if (lp == 0) command(d, wp);  // the bar's and the keys' commands carry no window
        return 0;
    case WM_CLOSE:
        if (d && may_close(d)) DestroyWindow(hwnd);
        return 0;
    case WM_DESTROY:
        if (d) {
            std::printf("closed: %s\n", d->name);
            *d = Document{};
        }
        if (open_documents() == 0) PostQuitMessage(0);
        return 0;
    default: return DefWindowProc(hwnd, msg, wp, lp);
    }
}

// A window for the document: its text (null: a new, empty document).
Document* open_window(const char* name, const char* text) {
    Document* d = nullptr;
    for (Document& slot : documents)
        if (!slot.frame) {
            d = &slot;
            break;
        }
    if (!d) {
        say(0, "No more documents can be open at once.");
        return nullptr;
    }
    *d = Document{};
    std::snprintf(d->name, sizeof d->name, "%s", name);
    std::string title = std::string(name) + " - lxapp";
    const int place = 24 * (opened_count++ % 10);
    d->frame = CreateWindow(FRAME_CLASS, title.c_str(), WS_OVERLAPPEDWINDOW, 40 + place, 30 + place, FRAME_WIDTH, FRAME_HEIGHT, 0, 0,
                            app_instance, nullptr);
    if (!d->frame) return nullptr;
    d->bar = CreateWindow(BAR_CLASS, "", WS_CHILD | WS_VISIBLE, 0, 0, FRAME_WIDTH, BAR_HEIGHT, d->frame, HMENU(2), app_instance, nullptr);
    std::string default_style = code('B', 'W');
    EditCreateParams params{MARKER, CODE_LENGTH, reinterpret_cast<const uint8_t*>(default_style.data()), 0,
                            "LXAPP styled text", 0xFFFF};
    d->control = CreateWindow(EDIT_CLASS_NAME, "", WS_CHILD | WS_VISIBLE | WS_VSCROLL, 0, BAR_HEIGHT, FRAME_WIDTH,
                              FRAME_HEIGHT - BAR_HEIGHT, d->frame, HMENU(CONTROL_ID), app_instance, &params);
    if (!d->control || !d->bar) {
        DestroyWindow(d->frame);
        say(0, "The edit control could not be created.");
        return nullptr;
    }
    SendMessage(d->control, VM_SETFONT, font_for(0, 0), 0);  // lines as high as the tallest font's
    if (text && SendMessage(d->control, VM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)) != 0) {
        DestroyWindow(d->frame);
        return nullptr;
    }
    ShowWindow(d->frame, SW_SHOW);
    UpdateWindow(d->frame);
    SetFocus(d->control);
    BringWindowToTop(d->frame);
    return d;
}

// The launcher's name (or the one started with): the open document comes
// to the front, else the stored one opens, else a new one of that name.
void open_named(const char* name) {
    const char* why = nullptr;
    if (doc_name_check(name, std::strlen(name), &why) != DOC_OK) {
        std::printf("refused: %s\n", why);
        say(0, std::string("The launcher's document name was refused: ") + why + ".");
        return;
    }
    if (Document* open = document_named(name)) {
        BringWindowToTop(open->frame);
        std::printf("front: %s\n", name);
        return;
    }
    char* text = nullptr;
    uint32_t length = 0;
    int rc = store_ready ? doc_load(&store, name, &text, &length, nullptr) : DOC_NO_STORE;
    if (rc == DOC_OK) {
        Document* d = open_window(name, text);
        std::printf(d ? "opened: %s\n" : "damaged: %s\n", name);
        if (!d) say(0, std::string(name) + ": " + doc_result_text(DOC_DAMAGED), MB_OK | MB_ICONSTOP);
    } else if (rc == DOC_NOT_FOUND || rc == DOC_NO_STORE) {
        if (rc == DOC_NO_STORE) say(0, doc_result_text(rc));
        if (open_window(name, nullptr)) std::printf("new: %s\n", name);
    } else {
        std::printf("damaged: %s\n", name);
        say(0, std::string(name) + ": " + doc_result_text(rc), MB_OK | MB_ICONSTOP);
    }
    std::free(text);
}

// `[new("NAME")]`, the launcher's command: NAME, or null.
bool name_of_command(const char* command, std::string* name) {
    const char* head = "[new(\"";
    const size_t n = std::strlen(command), h = std::strlen(head);
    if (n < h + 3 || std::strncmp(command, head, h) != 0 || std::strcmp(command + n - 3, "\")]") != 0) return false;
    name->assign(command + h, n - h - 3);
    return true;
}

void on_execute(HWND, const char* command, void*) {
    std::printf("execute: %s\n", command);
    std::string name;
    if (!name_of_command(command, &name)) {
        std::printf("refused: not a command of the launcher\n");
        return;
    }
    // A NUL inside the name cannot come through a zero-terminated command;
    // every other byte is checked as the name's.
    open_named(name.c_str());
}

void on_ended(HWND, HWND, void*) {
    if (verbose) std::printf("ended: live blocks %u\n", static_cast<unsigned>(kernel_live_blocks()));
}

// ---- the Open list --------------------------------------------------------------------------------

doc_entry listed[DOC_LIST_MAX];
int listed_count, listed_current;

void list_open_current(HWND hwnd) {
    if (listed_current < 0 || listed_current >= listed_count) return;
    std::string name = listed[listed_current].name;
    DestroyWindow(hwnd);
    open_named(name.c_str());
}

LRESULT list_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    const int line = 20;
    switch (msg) {
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        RECT r;
        GetClientRect(hwnd, &r);
        FillRect(dc, &r, HBRUSH(COLOR_WINDOW + 1));
        SelectObject(dc, bar_font());
        if (listed_count == 0) TextOut(dc, 8, 6, "No documents are stored yet.", 28);
        for (int i = 0; i < listed_count; ++i) {
            char when[64];
            time_t t = time_t(listed[i].changed);
            struct tm tmv;
            localtime_r(&t, &tmv);
            std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &tmv);
            RECT row{0, int16_t(4 + i * line), r.right, int16_t(4 + (i + 1) * line)};
            if (i == listed_current) FillRect(dc, &row, HBRUSH(COLOR_HIGHLIGHT + 1));
            SetBkMode(dc, TRANSPARENT);
            SetTextColor(dc, GetSysColor(i == listed_current ? COLOR_HIGHLIGHTTEXT : COLOR_WINDOWTEXT));
            TextOut(dc, 8, row.top + 3, listed[i].name, int(std::strlen(listed[i].name)));
            TextOut(dc, r.right - 130, row.top + 3, when, int(std::strlen(when)));
        }
        EndPaint(hwnd, &ps);
        return 0;
    }
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK: {
        int i = (int16_t(HIWORD(lp)) - 4) / line;
        if (i >= 0 && i < listed_count) {
            listed_current = i;
            InvalidateRect(hwnd, nullptr, TRUE);
            if (msg == WM_LBUTTONDBLCLK) list_open_current(hwnd);
        }
        return 0;
    }
    case WM_KEYDOWN:
        if (wp == VK_UP && listed_current > 0) --listed_current;
        if (wp == VK_DOWN && listed_current + 1 < listed_count) ++listed_current;
        InvalidateRect(hwnd, nullptr, TRUE);
        if (wp == VK_RETURN) list_open_current(hwnd);
        else if (wp == VK_ESCAPE) DestroyWindow(hwnd);
        return 0;
    case WM_DESTROY:
        list_window = 0;
        if (open_documents() == 0) PostQuitMessage(0);
        return 0;
    default: return DefWindowProc(hwnd, msg, wp, lp);
    }
}

void show_list(HWND owner) {
    if (list_window) {
        BringWindowToTop(list_window);
        return;
    }
    listed_count = 0;
    listed_current = 0;
    if (!store_ready || doc_list(&store, listed, DOC_LIST_MAX, &listed_count) != DOC_OK) {
        say(owner, doc_result_text(DOC_NO_STORE));
        return;
    }
    const int height = 8 + 20 * (listed_count < 1 ? 1 : listed_count > 20 ? 20 : listed_count) + 8;
    list_window = CreateWindow(LIST_CLASS, "Open - lxapp", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 80, 60, 420, height, owner, 0,
                               app_instance, nullptr);
    if (list_window) {
        SetFocus(list_window);
        BringWindowToTop(list_window);
    }
}

// ---- keys ---------------------------------------------------------------------------------------

// Ctrl + a command's key, for a window of a document: the command runs
// instead of the key going on. True when it was one.
bool accelerator(const MSG& m) {
    if (m.message != WM_KEYDOWN || GetKeyState(VK_CONTROL) >= 0) return false;
    Document* d = document_of(m.hwnd);
    if (!d && m.hwnd != list_window) return false;
    for (const Command& c : commands)
        if (c.key == int(m.wParam)) {
            command(d, c.id);
            return true;
        }
    return false;
}

int usage() {
    std::fprintf(stderr,
                 "usage: lxapp [--screenshot FILE.png] [--size WIDTHxHEIGHT] [--print DIR] [--dpi N] [--document NAME] "
                 "[--headless] [-v] [-nNAME]\n");
    return 2;
}

// Prints the first document's text on a US Letter page of `dpi` dots per
// inch, margins an inch across and three quarters down, each page a picture
// in dir. Returns 0, or 1 (the folder, the printer or the job failed).
int print_pages(HWND control, const char* dir, int dpi) {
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
    PrintRequest request{GetParent(control), "lxapp sample", "Printing the lxapp sample", 100, 75, 100, 75};
    LRESULT rc = SendMessage(control, VM_PRINT, printer, reinterpret_cast<LPARAM>(&request));
    gdi_printer_status status{};
    gdi_printer_info(printer, &status);
    for (int n = 1; n <= status.pages; ++n) std::printf("%s%d.png\n", prefix.c_str(), n);
    DeleteDC(printer);
    if (rc != 0) std::fprintf(stderr, "lxapp: printing failed (%d)\n", int(rc));
    return rc == 0 ? 0 : 1;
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

// For the sample's picture: the control with the focus, the end of the
// first line of the second paragraph selected, so the caret stands apart
// from the highlight, at the start of the next line. Headless, the window
// service keeps the caret as a position only, so its cell is inverted here
// as a screen shows it.
void show_selection_and_caret(HWND control) {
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

bool register_classes(HINSTANCE instance) {
    WNDCLASS wc{};
    wc.hInstance = instance;
    wc.hbrBackground = HBRUSH(COLOR_WINDOW + 1);
    wc.lpfnWndProc = frame_proc;
    wc.lpszClassName = FRAME_CLASS;
    if (!RegisterClass(&wc)) return false;
    wc.lpfnWndProc = bar_proc;
    wc.hbrBackground = HBRUSH(COLOR_BTNFACE + 1);
    wc.lpszClassName = BAR_CLASS;
    if (!RegisterClass(&wc)) return false;
    wc.style = CS_DBLCLKS;
    wc.lpfnWndProc = list_proc;
    wc.hbrBackground = HBRUSH(COLOR_WINDOW + 1);
    wc.lpszClassName = LIST_CLASS;
    return RegisterClass(&wc) != 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const char* screenshot = nullptr;
    const char* print_dir = nullptr;
    const char* name = nullptr;
    const char* document = nullptr;
    bool headless = false;
    int width = FRAME_WIDTH, height = FRAME_HEIGHT, dpi = 100;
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
        } else if (std::strcmp(argv[i], "--document") == 0 && i + 1 < argc) {
            document = argv[++i];
        } else if (std::strcmp(argv[i], "--headless") == 0) {
            headless = true;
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
    app_instance = kernel_register_module("LXAPP", nullptr, 0);
    if (!register_classes(app_instance)) return 1;
    char folder[4096];
    store_ready = doc_default_folder(folder, sizeof folder) && doc_store_open(&store, folder) == DOC_OK;

    if (screenshot || print_dir) {
        // Headless: one window, the stored document's or the sample.
        std::string text = sample_text();
        char* stored = nullptr;
        uint32_t length = 0;
        if (document) {
            int rc = store_ready ? doc_load(&store, document, &stored, &length, nullptr) : DOC_NO_STORE;
            if (rc != DOC_OK) {
                std::fprintf(stderr, "lxapp: %s: %s\n", document, doc_result_text(rc));
                return 1;
            }
            text = stored;
            std::free(stored);
        }
        Document* d = open_window(document ? document : "Sample", text.c_str());
        if (!d) {
            std::fprintf(stderr, "lxapp: the document could not be shown\n");
            return 1;
        }
        MoveWindow(d->frame, 40, 30, width, height, TRUE);
        UpdateWindow(d->frame);
        UpdateWindow(d->bar);
        UpdateWindow(d->control);
        // A stored document is drawn as its window shows it without the
        // focus (to compare with a screen); the sample as one being edited.
        if (document) SetFocus(0);
        else if (screenshot) show_selection_and_caret(d->control);
        int rc = screenshot ? gdi_save_window_png(d->frame, screenshot) : 0;
        if (rc != 0) std::fprintf(stderr, "lxapp: cannot write %s: %s\n", screenshot, std::strerror(rc));
        int failed = rc != 0;
        if (print_dir) failed |= print_pages(d->control, print_dir, dpi);
        quitting = true;
        DestroyWindow(d->frame);
        return failed ? 1 : 0;
    }

#ifdef LX_HAVE_X11
    // On a desktop the windows are shown on the X display.
    const char* display = std::getenv("DISPLAY");
    if (!headless && display && *display && x11_open(nullptr) != 0) return 1;
#else
    (void)headless;
#endif
    if (!store_ready) say(0, std::string("The documents' folder cannot be used: ") + doc_result_text(DOC_NO_STORE));
    lxapp_server_events events = {on_execute, on_ended, nullptr};
    if (!dde_listen("lxapp", app_instance, &events)) return 1;
    if (name) {
        while (*name == ' ') ++name;
        std::printf("started for: %s\n", name);
        open_named(name);
    }
    if (open_documents() == 0) new_document();
    MSG m;
    while (GetMessage(&m, 0, 0, 0)) {
        if (accelerator(m)) continue;
        if (m.message == WM_KEYDOWN) {
            if (Document* d = document_of(m.hwnd)) user_set_keyboard_code_page(code_page_at_caret(d->control));
        }
        TranslateMessage(&m);
        DispatchMessage(&m);
    }
    dde_shutdown();
    if (store_ready) doc_store_close(&store);
    return 0;
}

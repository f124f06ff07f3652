// print_bench: printing through VM_PRINT the largest document a view holds,
// 2,048 paragraphs of about 200 bytes (bench/edit_text.h), with the test
// font (so the numbers measure the control and the page rasters, not glyph
// rendering), on a US Letter printer of 150 dots per inch with margins of an
// inch. Stated per page:
//   - with every page written as a PNG picture into the data folder, as
//     `lxapp --print` does;
//   - with no pictures: what the job itself costs (laying every paragraph
//     out for the page width, drawing the lines, ejecting the pages, letting
//     the messages through).
//
//   print_bench [DATA_FOLDER]     (default: a fresh folder under /tmp)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/edit_text.h"
#include "editctl/view.h"

namespace {

constexpr int DPI = 150, PAGE_W = DPI * 85 / 10, PAGE_H = DPI * 11;

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void pump() {
    MSG m;
    while (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) DispatchMessage(&m);
}

// One job; *pages gets the pages printed. Seconds.
double print_once(HWND view, HWND owner, const char* prefix, int* pages) {
    gdi_printer_setup setup{PAGE_W, PAGE_H, DPI, DPI, prefix};
    HDC printer = gdi_create_printer_dc(&setup);
    if (!printer) {
        std::fprintf(stderr, "no printer\n");
        std::exit(1);
    }
    PrintRequest request{owner, "bench", "Printing", 100, 100, 100, 100};
    double t0 = now();
    LRESULT rc = SendMessage(view, VM_PRINT, printer, reinterpret_cast<LPARAM>(&request));
    double t = now() - t0;
    gdi_printer_status s{};
    gdi_printer_info(printer, &s);
    DeleteDC(printer);
    if (rc != 0) {
        std::fprintf(stderr, "printing failed: %d\n", int(rc));
        std::exit(1);
    }
    *pages = s.pages;
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir;
    if (argc > 1) {
        dir = argv[1];
        std::string cmd = "mkdir -p '" + dir + "'";
        if (std::system(cmd.c_str()) != 0) return 1;
    } else {
        char tmpl[] = "/tmp/print_bench_XXXXXX";
        if (!mkdtemp(tmpl)) return 1;
        dir = tmpl;
    }
    if (!edit_library_init()) return 1;
    HWND owner = bench_parent_window(640, 480);
    static const uint8_t style[] = {'|', '0', '|'};
    EditCreateParams p{'|', 3, style, 0, nullptr, 0xFFFF};
    HWND view = CreateWindow(EDIT_CLASS_NAME, "", WS_CHILD | WS_VISIBLE, 0, 0, 640, 480, owner, 1, 0, &p);
    std::string text = bench_document(EDIT_PARAGRAPHS_MAX, 1);
    if (!view || SendMessage(view, VM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str())) == 1) {
        std::fprintf(stderr, "the view could not be made\n");
        return 1;
    }
    pump();
    UpdateWindow(view);

    std::string prefix = dir + "/page";
    int pages = 0;
    std::vector<double> with_png, without;
    for (int r = 0; r < 5; ++r) with_png.push_back(print_once(view, owner, prefix.c_str(), &pages));
    for (int r = 0; r < 15; ++r) without.push_back(print_once(view, owner, nullptr, &pages));
    double a = median(with_png), b = median(without);
    std::printf("document: %d paragraphs, %zu bytes; page %dx%d at %d dpi, margins 1 inch: %d pages\n",
                EDIT_PARAGRAPHS_MAX, text.size(), PAGE_W, PAGE_H, DPI, pages);
    std::printf("print, PNG pages           %9.1f ms   %8.1f us per page\n", a * 1e3, a * 1e6 / pages);
    std::printf("print, no pictures         %9.1f ms   %8.1f us per page\n", b * 1e3, b * 1e6 / pages);
    DestroyWindow(owner);
    if (argc <= 1) {
        std::string cmd = "rm -rf '" + dir + "'";
        if (std::system(cmd.c_str()) != 0) return 1;
    }
    return 0;
}

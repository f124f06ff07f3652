// Printing: pages on a printer device context (read back from the drawing
// calls it records and from the PNG pictures of its pages), page breaks
// against a plain model of word wrap with the test font, Cancel pressed with
// the mouse at each point of a job, the task's windows in every outcome,
// one job at a time, the view's text kept while it prints, and allocation
// failures.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "editctl/print.h"
#include "tests/editctl/view_fixture.h"

namespace view_test {
namespace {

// The printer of most tests: 600 x 400 device units at 100 per inch. With
// the default request's margins (hundredths of an inch) the text lies in
// x 100..550, y 40..328: exactly 16 lines, the last one's bottom pixel
// right above the bottom margin.
constexpr int PAGE_W = 600, PAGE_H = 400, DPI = 100;
constexpr int16_t MARGIN_L = 100, MARGIN_T = 40, MARGIN_R = 50, MARGIN_B = 72;
constexpr int TEXT_LEFT = DPI * MARGIN_L / 100, TEXT_TOP = DPI * MARGIN_T / 100;
constexpr int TEXT_RIGHT = PAGE_W - DPI * MARGIN_R / 100, TEXT_BOTTOM = PAGE_H - DPI * MARGIN_B / 100;
// Style 0 of the test font: 16 pixels high (+ 16 / 8 leading), 8 wide.
constexpr int CHAR_W = 8, LINE_H = 16 + 16 / 8;
constexpr int LINES_PER_PAGE = (TEXT_BOTTOM - TEXT_TOP) / LINE_H;  // 16

// One run drawn on the printer: page (from 1), place, font and text.
struct Printed {
    int page;
    int x, y;
    HFONT font;
    std::string text;
    bool operator==(const Printed& o) const {
        return page == o.page && x == o.x && y == o.y && font == o.font && text == o.text;
    }
};
std::ostream& operator<<(std::ostream& os, const Printed& p) {
    return os << "{page " << p.page << " at " << p.x << "," << p.y << " font " << p.font << " \"" << p.text << "\"}";
}

// What a plain text in style 0 prints: greedy word wrap, a word with its
// blanks staying on a line only while the line stays narrower than the
// printable width; one line per empty paragraph; LINES_PER_PAGE lines a page.
std::vector<Printed> plain_model(const std::vector<std::string>& paragraphs, HFONT font, int* lines_out) {
    std::vector<Printed> out;
    int g = 0;  // lines so far
    auto put = [&](const std::string& line) {
        if (!line.empty())
            out.push_back(Printed{g / LINES_PER_PAGE + 1, TEXT_LEFT, TEXT_TOP + (g % LINES_PER_PAGE) * LINE_H, font,
                                  line});
        ++g;
    };
    for (const std::string& p : paragraphs) {
        std::vector<std::string> units;
        for (size_t k = 0; k < p.size();) {
            size_t e = p.find_first_of(' ', k);
            e = e == std::string::npos ? p.size() : p.find_first_not_of(' ', e);
            if (e == std::string::npos) e = p.size();
            units.push_back(p.substr(k, e - k));
            k = e;
        }
        std::string line;
        for (const std::string& w : units) {
            if (!line.empty() && int(line.size() + w.size()) * CHAR_W >= TEXT_RIGHT - TEXT_LEFT) {
                put(line);
                line.clear();
            }
            line += w;
        }
        put(line);
    }
    *lines_out = g;
    return out;
}

std::string join(const std::vector<std::string>& paragraphs) {
    std::string t;
    for (size_t k = 0; k < paragraphs.size(); ++k) t += (k ? "\r\n" : "") + paragraphs[k];
    return t;
}

// Paragraphs of words of 3 to 8 letters: short ones, long ones that wrap,
// now and then an empty one.
std::vector<std::string> sample_paragraphs(int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        std::string p;
        int words = i % 7 == 3 ? 0 : i % 5 == 0 ? 14 + i % 9 : 1 + i % 4;
        for (int w = 0; w < words; ++w) {
            if (w) p += ' ';
            p += std::string(size_t(3 + (i + w) % 6), char('a' + (i * 3 + w) % 26));
        }
        out.push_back(p);
    }
    return out;
}

class PrintTest : public ViewFixture {
protected:
    void SetUp() override {
        ViewFixture::SetUp();
        char tmpl[] = "/tmp/editctl_print_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        printer = make_printer(PAGE_W, PAGE_H, DPI, DPI, true);
        ASSERT_NE(0, printer);
        request = PrintRequest{owner, "Report", "Printing the report", MARGIN_L, MARGIN_T, MARGIN_R, MARGIN_B};
        instance = this;
    }
    void TearDown() override {
        user_set_idle_hook(nullptr, nullptr);
        if (printer) DeleteDC(printer);
        for (HDC extra : extra_printers) DeleteDC(extra);
        instance = nullptr;
        ViewFixture::TearDown();
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(0, std::system(cmd.c_str()));
    }

public:
    HDC make_printer(int w, int h, int dpi_x, int dpi_y, bool pictures) {
        std::string prefix = dir + "/page";
        gdi_printer_setup setup{w, h, dpi_x, dpi_y, pictures ? prefix.c_str() : nullptr};
        return gdi_create_printer_dc(&setup);
    }
protected:
    LRESULT print(HDC hdc = 0) {
        return SendMessage(view, VM_PRINT, hdc ? hdc : printer, reinterpret_cast<LPARAM>(&request));
    }
    void start_recording() { user_record_start(1u << UEV_TABBEDTEXTOUT | 1u << UEV_ESCAPE); }
    // The runs drawn on the printer, each with its page: every NEWFRAME
    // recorded before it starts a page.
    std::vector<Printed> printed(HDC hdc = 0) {
        if (hdc == 0) hdc = printer;
        std::vector<Printed> out;
        int page = 1;
        for (uint32_t k = 0; k < user_record_count(); ++k) {
            const user_event* e = user_record_get(k);
            if (e->hdc != hdc) continue;
            if (e->kind == UEV_ESCAPE && e->msg == NEWFRAME) ++page;
            if (e->kind == UEV_TABBEDTEXTOUT) out.push_back(Printed{page, e->v[0], e->v[1], e->object, e->text});
        }
        return out;
    }
    // The escapes sent to the printer, as "NAME result" words.
    std::string escapes() {
        std::string out;
        for (uint32_t k = 0; k < user_record_count(); ++k) {
            const user_event* e = user_record_get(k);
            if (e->kind != UEV_ESCAPE || e->hdc != printer) continue;
            const char* name = e->msg == SETABORTPROC ? "SETABORTPROC"
                               : e->msg == STARTDOC   ? "STARTDOC"
                               : e->msg == NEWFRAME   ? "NEWFRAME"
                               : e->msg == ENDDOC     ? "ENDDOC"
                               : e->msg == ABORTDOC   ? "ABORTDOC"
                                                      : "?";
            out += std::string(out.empty() ? "" : " ") + name + (e->v[0] > 0 ? "" : " " + std::to_string(e->v[0]));
        }
        return out;
    }
    gdi_printer_status status(HDC hdc = 0) {
        gdi_printer_status s{};
        EXPECT_TRUE(gdi_printer_info(hdc ? hdc : printer, &s));
        return s;
    }
    bool page_file(int n) { return access((dir + "/page" + std::to_string(n) + ".png").c_str(), F_OK) == 0; }

    // The user presses Cancel: the mouse goes down and up over the button
    // (the messages wait in the queue for the job's next look at it).
    static void click_cancel() {
        HWND button = GetDlgItem(print_cancel_dialog(), EDIT_CANCEL_BUTTON);
        RECT r{};
        GetWindowRect(button, &r);
        int x = (r.left + r.right) / 2, y = (r.top + r.bottom) / 2;
        EXPECT_EQ(button, user_mouse_event(WM_LBUTTONDOWN, x, y, MK_LBUTTON));
        EXPECT_EQ(button, user_mouse_event(WM_LBUTTONUP, x, y, 0));
    }

public:
    // The cases' hooks reach these through PrintTest::instance.
    using ViewFixture::owner;
    using ViewFixture::parent;
    using ViewFixture::view;
    std::string dir;
    HDC printer = 0;
    std::vector<HDC> extra_printers;
    PrintRequest request{};
    static inline PrintTest* instance = nullptr;

    // What the windows test sees while a job runs.
    bool use_screen = false;
    void (*during)(PrintTest* t) = nullptr;
    bool seen_during = false;
    BOOL was_owner_enabled = FALSE, was_other_enabled = FALSE, was_dialog_enabled = FALSE;
    std::string caption, button_text;
    int close_state = 0;
    bool focus_on_cancel = false;
    RECT dialog_rect{};
    HWND owner_click = 0;
};

TEST_F(PrintTest, PagesBreakWhereTheLinesNoLongerFitAndArePictures) {
    open();
    std::vector<std::string> paragraphs = sample_paragraphs(44);
    ASSERT_EQ(0, set_text("|0|" + join(paragraphs)));
    pump();
    int lines = 0;
    std::vector<Printed> want = plain_model(paragraphs, parent.fonts[0], &lines);
    int pages = (lines + LINES_PER_PAGE - 1) / LINES_PER_PAGE;
    ASSERT_GE(pages, 3);
    ASSERT_NE(0, lines % LINES_PER_PAGE);  // a last page partly filled
    start_recording();
    ASSERT_EQ(PRINT_OK, print());
    EXPECT_EQ(want, printed());
    std::string frames;
    for (int k = 0; k < pages; ++k) frames += " NEWFRAME";
    EXPECT_EQ("SETABORTPROC STARTDOC" + frames + " ENDDOC", escapes());
    gdi_printer_status s = status();
    EXPECT_EQ(pages, s.pages);
    EXPECT_TRUE(s.ended);
    EXPECT_STREQ("Report", s.document);
    // The start's request, one for each paragraph's layout, one for each line drawn.
    EXPECT_EQ(std::string(1 + paragraphs.size() + want.size(), '0'), parent.printer_styles);

    // The pictures: ink only inside the margins, on the rows the model gives.
    for (int n = 1; n <= pages; ++n) {
        SCOPED_TRACE(n);
        ASSERT_TRUE(page_file(n));
        gdi_image img{};
        ASSERT_EQ(0, gdi_load_png((dir + "/page" + std::to_string(n) + ".png").c_str(), &img));
        ASSERT_EQ(PAGE_W, img.width);
        ASSERT_EQ(PAGE_H, img.height);
        std::vector<bool> inked_row(PAGE_H, false);
        bool outside = false;
        for (int y = 0; y < PAGE_H; ++y)
            for (int x = 0; x < PAGE_W; ++x) {
                if (img.pixels[y * PAGE_W + x] == 0xFFFFFFu) continue;
                inked_row[size_t(y)] = true;
                outside |= x < TEXT_LEFT || x >= TEXT_RIGHT || y < TEXT_TOP || y >= TEXT_BOTTOM;
            }
        EXPECT_FALSE(outside);
        for (int slot = 0; slot < LINES_PER_PAGE; ++slot) {
            int y = TEXT_TOP + slot * LINE_H;
            bool has_text = std::any_of(want.begin(), want.end(),
                                        [&](const Printed& p) { return p.page == n && p.y == y; });
            bool inked = std::any_of(inked_row.begin() + y, inked_row.begin() + y + LINE_H, [](bool b) { return b; });
            EXPECT_EQ(has_text, inked) << "line slot " << slot;
        }
        gdi_free_image(&img);
    }
    EXPECT_FALSE(page_file(pages + 1));
}

// A text that exactly fills its pages ejects the last one with the line
// that filled it, and ENDDOC finds nothing left to eject.
TEST_F(PrintTest, ATextThatFillsItsLastPageEndsWithoutAnEmptyPage) {
    open();
    std::vector<std::string> paragraphs;
    for (int k = 0; k < 2 * LINES_PER_PAGE; ++k) paragraphs.push_back(k % 3 == 2 ? "" : "line " + std::to_string(k));
    ASSERT_EQ(0, set_text(join(paragraphs)));
    pump();
    start_recording();
    ASSERT_EQ(PRINT_OK, print());
    EXPECT_EQ("SETABORTPROC STARTDOC NEWFRAME NEWFRAME ENDDOC", escapes());
    EXPECT_EQ(2, status().pages);
    EXPECT_TRUE(page_file(2));
    EXPECT_FALSE(page_file(3));
    std::vector<Printed> runs = printed();
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ((Printed{2, TEXT_LEFT, TEXT_TOP + (LINES_PER_PAGE - 1) * LINE_H, parent.fonts[0], "line 31"}),
              runs.back());
}

// Runs in their printer fonts one after the other, a tab from the line's
// left edge, a word wider than the page cut; an empty text prints one empty
// page.
TEST_F(PrintTest, LinesAreDrawnRunByRunInThePrinterFonts) {
    open();
    std::string wide(70, 'w');  // 560 pixels: 56 characters fit in 450
    ASSERT_EQ(0, set_text("|1|wide |2|bold|0| a\tb\r\n" + wide));
    pump();
    start_recording();
    ASSERT_EQ(PRINT_OK, print());
    HFONT* f = parent.fonts;
    std::vector<Printed> want = {
        {1, TEXT_LEFT, TEXT_TOP, f[1], "wide "},
        {1, TEXT_LEFT + 50, TEXT_TOP, f[2], "bold"},
        {1, TEXT_LEFT + 78, TEXT_TOP, f[0], " a\tb"},
        {1, TEXT_LEFT, TEXT_TOP + LINE_H, f[0], wide.substr(0, 56)},
        {1, TEXT_LEFT, TEXT_TOP + 2 * LINE_H, f[0], wide.substr(56)},
    };
    EXPECT_EQ(want, printed());
    // The start selects the font of character 1; laying a paragraph out asks
    // for its first run and every code met, and so does drawing each line.
    EXPECT_EQ("1" "120" "120" "0" "00", parent.printer_styles);
    const user_event* tab = nullptr;
    for (uint32_t k = 0; k < user_record_count(); ++k)
        if (user_record_get(k)->kind == UEV_TABBEDTEXTOUT && std::string(user_record_get(k)->text) == " a\tb")
            tab = user_record_get(k);
    ASSERT_NE(nullptr, tab);
    EXPECT_EQ(80, tab->v[3]);         // 8 x the average width of the font of character 1 (style 1)
    EXPECT_EQ(TEXT_LEFT, tab->v[4]);  // stops counted from the line's left edge

    ASSERT_EQ(0, set_text(""));
    start_recording();
    ASSERT_EQ(PRINT_OK, print());
    EXPECT_EQ("SETABORTPROC STARTDOC NEWFRAME ENDDOC", escapes());
    EXPECT_TRUE(printed().empty());
}

// A control of plain text asks for no fonts: it prints in the printer's own.
TEST_F(PrintTest, PlainTextPrintsInThePrintersFontWithoutRequests) {
    EditCreateParams p{0, 0, nullptr, 0, nullptr, 1000};
    view = make(&p);
    ASSERT_NE(0, view);
    ASSERT_EQ(0, SendMessage(view, VM_SETTEXT, 0, reinterpret_cast<LPARAM>("plain\r\ntext")));
    pump();
    start_recording();
    ASSERT_EQ(PRINT_OK, print());
    HFONT system = HFONT(GetStockObject(SYSTEM_FONT));  // 16 high, 8 wide: the same lines as style 0
    EXPECT_EQ((std::vector<Printed>{{1, TEXT_LEFT, TEXT_TOP, system, "plain"},
                                    {1, TEXT_LEFT, TEXT_TOP + LINE_H, system, "text"}}),
              printed());
    EXPECT_EQ("", parent.printer_styles);
}

// Margins are hundredths of an inch at the printer's own resolution.
TEST_F(PrintTest, MarginsAreHundredthsOfAnInchOfThePrinter) {
    struct Case {
        const char* label;
        int dpi_x, dpi_y;
        int16_t left, top, right;
        int x, y, width;
    };
    const Case cases[] = {
        {"300 per inch, margins of an inch", 300, 300, 100, 100, 100, 300, 300, 1200 - 600},
        {"100 across, 200 down", 100, 200, 50, 25, 600, 50, 50, 1200 - 600 - 50},
    };
    open();
    std::string word(200, 'x');  // wider than any of the lines: cut at the width
    ASSERT_EQ(0, set_text(word));
    pump();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        HDC hdc = make_printer(1200, 1500, c.dpi_x, c.dpi_y, false);
        ASSERT_NE(0, hdc);
        extra_printers.push_back(hdc);
        request = PrintRequest{owner, "M", nullptr, c.left, c.top, c.right, 0};
        start_recording();
        ASSERT_EQ(PRINT_OK, print(hdc));
        std::vector<Printed> runs = printed(hdc);
        ASSERT_GE(runs.size(), 2u);
        EXPECT_EQ(c.x, runs[0].x);
        EXPECT_EQ(c.y, runs[0].y);
        EXPECT_EQ(size_t(c.width / CHAR_W), runs[0].text.size());
        EXPECT_EQ(c.y + LINE_H, runs[1].y);
    }
}

// Cancel pressed with the mouse at each point of a two-page job. The click
// waits in the queue until the job next lets messages through: before the
// first page is ejected, inside the ejection (the abort procedure, which
// then tells the printer to stop), after it, or after the document ended.
TEST_F(PrintTest, CancelStopsTheJobWhereverItIsPressed) {
    struct Case {
        const char* label;
        int idle;  // the n-th time the job finds the queue empty; 0: during the first page
        LRESULT result;
        const char* escapes;
        int pages;
    };
    open();
    std::vector<std::string> paragraphs;
    for (int k = 0; k < LINES_PER_PAGE + 3; ++k) paragraphs.push_back("line " + std::to_string(k));
    ASSERT_EQ(0, set_text(join(paragraphs)));
    pump();

    // A job without Cancel: how often it finds the queue empty.
    static int idle_calls;
    static int click_at;
    idle_calls = 0;
    click_at = -1;
    user_set_idle_hook(
        [](void*) {
            if (print_cancel_dialog() != 0 && ++idle_calls == click_at) click_cancel();
        },
        nullptr);
    ASSERT_EQ(PRINT_OK, print());
    int last_idle = idle_calls;  // the look after ENDDOC
    ASSERT_GE(last_idle, 7);

    const Case cases[] = {
        {"during the first page", 0, PRINT_E_CANCELLED, "SETABORTPROC STARTDOC ABORTDOC", 0},
        {"before the first ejection", 1, PRINT_E_CANCELLED, "SETABORTPROC STARTDOC NEWFRAME -2", 1},
        {"inside the first ejection", 2, PRINT_E_CANCELLED, "SETABORTPROC STARTDOC NEWFRAME ABORTDOC", 1},
        {"before the document ends", last_idle - 1, PRINT_OK, "SETABORTPROC STARTDOC NEWFRAME NEWFRAME ENDDOC", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        idle_calls = 0;
        click_at = c.idle;
        parent.on_printer_request = nullptr;
        if (c.idle == 0)
            parent.on_printer_request = [](HWND) {
                if (instance->parent.printer_styles.size() == 3) click_cancel();  // the second line
            };
        parent.printer_styles.clear();
        start_recording();
        EXPECT_EQ(c.result, print());
        EXPECT_EQ(c.escapes, escapes());
        gdi_printer_status s = status();
        EXPECT_EQ(c.pages, s.pages);
        EXPECT_FALSE(s.in_document);
        EXPECT_EQ(c.result == PRINT_OK, s.ended);
        EXPECT_EQ(0, print_cancel_dialog());
        EXPECT_TRUE(IsWindowEnabled(owner));
        pump();
    }
    parent.on_printer_request = nullptr;
    // Cancelled jobs leave nothing behind: the next one prints.
    click_at = -1;
    start_recording();
    EXPECT_EQ(PRINT_OK, print());
    EXPECT_EQ(2, status().pages);
}

// Every outcome, with a second top-level window of the task: while the job
// runs, the dialog is the only window of the task that takes input; when it
// ends, every window is enabled, no document is left open, and the library
// prints again.
TEST_F(PrintTest, TheTasksWindowsAreEnabledAgainInEveryOutcome) {
    struct Case {
        const char* label;
        LRESULT result;
        void (*prepare)(PrintTest* t);
        void (*during)(PrintTest* t);  // at the first printer font request
    };
    const Case cases[] = {
        {"printed", PRINT_OK, nullptr, nullptr},
        {"cancelled", PRINT_E_CANCELLED, nullptr, [](PrintTest*) { click_cancel(); }},
        {"the printer refuses the document", PRINT_E_FAILED,
         [](PrintTest* t) { gdi_printer_fail(t->printer, STARTDOC, 1, SP_ERROR); }, nullptr},
        {"a page cannot be written", PRINT_E_FAILED,
         [](PrintTest* t) { gdi_printer_fail(t->printer, NEWFRAME, 1, SP_OUTOFDISK); }, nullptr},
        {"no room between the margins", PRINT_E_FAILED,
         [](PrintTest* t) { t->request.top_margin = t->request.bottom_margin = 200; }, nullptr},
        {"negative margin", PRINT_E_FAILED, [](PrintTest* t) { t->request.left_margin = -10; }, nullptr},
        {"not a printer", PRINT_E_FAILED, [](PrintTest* t) { t->use_screen = true; }, nullptr},
        {"the dialog destroyed by the application", PRINT_OK, nullptr,
         [](PrintTest*) { DestroyWindow(print_cancel_dialog()); }},
        {"the view closed while it prints", PRINT_E_FAILED, nullptr,
         [](PrintTest* t) { PostMessage(t->view, WM_CLOSE, 0, 0); }},
    };
    WNDCLASS wc{};
    wc.lpfnWndProc = DefWindowProc;
    wc.lpszClassName = "OtherWindow";
    ASSERT_NE(0, RegisterClass(&wc));
    HWND other = CreateWindow("OtherWindow", "", WS_OVERLAPPED | WS_VISIBLE, 700, 0, 100, 100, 0, 0, 0, nullptr);
    ASSERT_NE(0, other);
    static HWND other_window;
    other_window = other;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (!view || !IsWindow(view)) open();
        ASSERT_EQ(0, set_text("|0|" + join(sample_paragraphs(30))));
        pump();
        request = PrintRequest{owner, "Report", "Printing the report", MARGIN_L, MARGIN_T, MARGIN_R, MARGIN_B};
        use_screen = false;
        seen_during = false;
        if (c.prepare) c.prepare(this);
        during = c.during;
        parent.on_printer_request = [](HWND) {
            PrintTest* t = instance;
            if (t->seen_during) return;
            t->seen_during = true;
            HWND d = print_cancel_dialog();
            t->was_owner_enabled = IsWindowEnabled(t->owner);
            t->was_other_enabled = IsWindowEnabled(other_window);
            t->was_dialog_enabled = IsWindowEnabled(d);
            char caption[64] = {};
            GetWindowText(d, caption, sizeof caption);
            t->caption = caption;
            t->close_state = user_menu_item_state(GetSystemMenu(d, FALSE), SC_CLOSE);
            t->focus_on_cancel = GetFocus() == GetDlgItem(d, EDIT_CANCEL_BUTTON);
            GetWindowText(GetDlgItem(d, EDIT_CANCEL_BUTTON), caption, sizeof caption);
            t->button_text = caption;
            RECT r{};
            GetWindowRect(d, &r);
            t->dialog_rect = r;
            RECT owner_area{};
            GetWindowRect(t->owner, &owner_area);
            t->owner_click = user_mouse_event(WM_LBUTTONDOWN, 10, owner_area.bottom - 10, MK_LBUTTON);
            user_mouse_event(WM_LBUTTONUP, 10, owner_area.bottom - 10, 0);
            if (t->during) t->during(t);
        };
        HDC screen = GetDC(0);
        LRESULT got = print(use_screen ? screen : 0);
        ReleaseDC(0, screen);
        parent.on_printer_request = nullptr;
        EXPECT_EQ(c.result, got);
        if (seen_during) {
            EXPECT_FALSE(was_owner_enabled);
            EXPECT_FALSE(was_other_enabled);
            EXPECT_TRUE(was_dialog_enabled);
            EXPECT_EQ("Printing the report", caption);
            EXPECT_EQ(int(MF_GRAYED), close_state & MF_GRAYED);
            EXPECT_TRUE(focus_on_cancel);
            EXPECT_EQ("&Cancel", button_text);
            // Template size 142 x 41 dialog units, centred on the screen.
            int w = 142 * USER_DLG_BASE_X / 4, h = 41 * USER_DLG_BASE_Y / 8;
            EXPECT_EQ(w, dialog_rect.right - dialog_rect.left);
            EXPECT_EQ(h, dialog_rect.bottom - dialog_rect.top);
            EXPECT_EQ((USER_SCREEN_WIDTH - w) / 2, dialog_rect.left);
            EXPECT_EQ((USER_SCREEN_HEIGHT - h) / 2, dialog_rect.top);
            EXPECT_EQ(0, owner_click);  // the disabled owner takes no click
        }
        EXPECT_TRUE(IsWindowEnabled(owner));
        EXPECT_TRUE(IsWindowEnabled(other));
        EXPECT_EQ(0, print_cancel_dialog());
        EXPECT_FALSE(status().in_document);
        gdi_printer_fail(printer, STARTDOC, 0, 0);
        gdi_printer_fail(printer, NEWFRAME, 0, 0);
        pump();
        if (!IsWindow(view)) continue;  // a fresh view for the next case
        request = PrintRequest{owner, "Again", nullptr, MARGIN_L, MARGIN_T, MARGIN_R, MARGIN_B};
        EXPECT_EQ(PRINT_OK, print());
        EXPECT_TRUE(status().ended);
    }
    DestroyWindow(other);
}

// One job at a time in the library: a second request while one runs, for
// the same view or another, fails at once and leaves the running job alone.
TEST_F(PrintTest, OneJobAtATime) {
    open();
    ASSERT_EQ(0, set_text(join(sample_paragraphs(20))));
    EditCreateParams p = styled_params();
    static HWND second;
    second = make(&p, 200, 100, 8);
    ASSERT_NE(0, second);
    parent.last_view = view;
    ASSERT_EQ(0, SendMessage(second, VM_SETTEXT, 0, reinterpret_cast<LPARAM>("second")));
    pump();
    static LRESULT nested[2];
    static BOOL owner_enabled_after;
    static HWND dialog_before, dialog_after;
    nested[0] = nested[1] = 99;
    parent.on_printer_request = [](HWND v) {
        PrintTest* t = instance;
        if (nested[0] != 99) return;
        dialog_before = print_cancel_dialog();
        HDC other = t->make_printer(300, 300, 100, 100, false);
        t->extra_printers.push_back(other);
        nested[0] = SendMessage(v, VM_PRINT, other, reinterpret_cast<LPARAM>(&t->request));
        nested[1] = SendMessage(second, VM_PRINT, other, reinterpret_cast<LPARAM>(&t->request));
        owner_enabled_after = IsWindowEnabled(t->owner);
        dialog_after = print_cancel_dialog();
    };
    start_recording();
    EXPECT_EQ(PRINT_OK, print());
    parent.on_printer_request = nullptr;
    EXPECT_EQ(PRINT_E_FAILED, nested[0]);
    EXPECT_EQ(PRINT_E_FAILED, nested[1]);
    EXPECT_FALSE(owner_enabled_after);
    EXPECT_NE(0, dialog_before);
    EXPECT_EQ(dialog_before, dialog_after);
    EXPECT_FALSE(status(extra_printers[0]).in_document);
    EXPECT_EQ(0, status(extra_printers[0]).pages);
    EXPECT_TRUE(status().ended);
    // Without a request, nothing starts.
    EXPECT_EQ(PRINT_E_FAILED, SendMessage(view, VM_PRINT, printer, 0));
    EXPECT_TRUE(IsWindowEnabled(owner));
    DestroyWindow(second);
}

// While the view prints, what would change its text is refused, so the job
// prints the text it started with; another view is edited meanwhile, and
// the printed view takes changes again once the job has ended.
TEST_F(PrintTest, TheTextStaysAsItWasWhileItPrints) {
    open();
    std::vector<std::string> paragraphs = sample_paragraphs(20);
    ASSERT_EQ(0, set_text(join(paragraphs)));
    EditCreateParams p = styled_params();
    static HWND second;
    second = make(&p, 200, 100, 8);
    parent.last_view = view;
    pump();
    static std::vector<LRESULT> answers;
    answers.clear();
    parent.on_printer_request = [](HWND v) {
        if (!answers.empty()) return;
        answers.push_back(SendMessage(v, VM_SETTEXT, 0, reinterpret_cast<LPARAM>("changed")));
        answers.push_back(SendMessage(v, WM_CHAR, 'x', 1));
        answers.push_back(SendMessage(v, VM_REPLACESELECTION, 0, reinterpret_cast<LPARAM>("y")));
        answers.push_back(SendMessage(v, VM_PASTE, 0, 0));
        answers.push_back(SendMessage(second, VM_SETTEXT, 0, reinterpret_cast<LPARAM>("edited")));
        PostMessage(v, VM_SETTEXT, 0, reinterpret_cast<LPARAM>("posted"));  // arrives at the next page
    };
    int lines = 0;
    std::vector<Printed> want = plain_model(paragraphs, parent.fonts[0], &lines);
    std::string before = text();
    start_recording();
    EXPECT_EQ(PRINT_OK, print());
    parent.on_printer_request = nullptr;
    EXPECT_EQ((std::vector<LRESULT>{1, 0, 1, 1, 0}), answers);
    EXPECT_EQ(want, printed());
    EXPECT_EQ(before, text());
    std::vector<char> buf(32);
    SendMessage(second, VM_GETTEXT, WPARAM(buf.size()), reinterpret_cast<LPARAM>(buf.data()));
    EXPECT_STREQ("|0|edited\r\n", buf.data());
    EXPECT_EQ(0, set_text("after"));
    EXPECT_EQ("|0|after\r\n", text());
    DestroyWindow(second);
}

// The n-th allocation fails, for n = 1, 2, ... until the job prints: each
// failure gives a result of the job, gives back every block and leaves the
// windows, the dialog and the printer as a finished job does.
TEST_F(PrintTest, AllocationFailuresEndTheJobCleanly) {
    open();
    ASSERT_EQ(0, set_text("|0|" + join(sample_paragraphs(24))));
    pump();
    uint32_t blocks = kernel_live_blocks();
    LRESULT got = -100;
    int n = 1;
    for (; n < 200 && got != PRINT_OK; ++n) {
        SCOPED_TRACE(n);
        fault_fail_nth(FAULT_ALLOC, uint32_t(n), 0);
        got = print();
        fault_reset();
        EXPECT_TRUE(got == PRINT_OK || got == PRINT_E_LINE || got == PRINT_E_NOMEM) << got;
        EXPECT_TRUE(IsWindowEnabled(owner));
        EXPECT_EQ(0, print_cancel_dialog());
        EXPECT_FALSE(status().in_document);
        pump();
        EXPECT_EQ(blocks, kernel_live_blocks());
    }
    EXPECT_EQ(PRINT_OK, got);
    EXPECT_GT(n, 2);  // at least the line table's block and its growth
}

}  // namespace
}  // namespace view_test

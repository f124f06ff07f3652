// print.cpp: printing (see print.h).
//
// A job has three steps. The start opens the cancel dialog (disabling the
// task's windows), gives the printer the abort procedure, starts the
// document and takes the page's metrics and the first style's font. The
// body lays every paragraph out afresh on the printer, in a line table of
// its own (the paragraphs' own tables stay the screen's), and draws its
// lines down the page. The finish ejects the last page, ends or abandons the
// document and closes the dialog. The task's messages are let through
// before and after every page ejection and by the abort procedure, which
// the printer calls inside the ejection.
//
// Choices where the plain sequence of escapes would leave things broken:
//   - a start that fails after the document was started abandons it
//     (ABORTDOC), so the printer is not left inside a document;
//   - a device context that answers STARTDOC with 0 (no printing escapes)
//     fails the start rather than "printing" on a screen;
//   - margins that leave less than one character's column or one line's
//     height between them (or lie outside the page) fail the start;
//   - a cancel dialog destroyed by someone else still ends the job cleanly:
//     the windows are enabled again and the library can print again;
//   - a Cancel pressed after ENDDOC succeeded does not turn a printed
//     document into a cancelled one;
//   - a job never pumps more than PUMP_MESSAGES_MAX messages at a time (a
//     window that never validates would otherwise keep WM_PAINT coming for
//     ever), and a quit message it meets is posted again for the
//     application's own loop.
#include "editctl/print.h"

#include <cstring>

#include "editctl/clist.h"
#include "editctl/layout.h"
#include "editctl/paint.h"
#include "editctl/para_store.h"
#include "editctl/style_text.h"
#include "editctl/view.h"
#include "platform/gdi/gdi.h"

namespace {

// ---- the cancel dialog resource (dialog units) ----------------------------------------
const user_dialog_item CANCEL_ITEMS[] = {
    {-1, "STATIC", "Printing...", 3, 6, 136, 11, WS_CHILD | WS_VISIBLE | WS_GROUP | SS_CENTER},
    {EDIT_CANCEL_BUTTON, "BUTTON", "&Cancel", 52, 22, 37, 14, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON},
};
const user_dialog_template CANCEL_TEMPLATE = {
    WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, 22, 51, 142, 41, "Cancel", CANCEL_ITEMS,
    int(sizeof CANCEL_ITEMS / sizeof CANCEL_ITEMS[0]),
};

// ---- library-wide state ------------------------------------------------------------------
HWND cancel_dialog;             // 0 = none
HWND dialog_owner;              // the owner it was opened for
int16_t user_abort;             // 1 once the user cancelled
int16_t disable_counter = 1;    // the task's windows are disabled while it is 0 or below
const ViewState* printing_view; // the view whose job runs, null = none

constexpr int PUMP_MESSAGES_MAX = 256;

// The job. Device units throughout; last_escape < 0 once an escape failed.
struct PrintJob {
    HDC printer;
    int16_t x, y;
    int16_t horz_res, vert_res;
    int16_t left, top, right, bottom;
    int16_t pixels_x, pixels_y;
    int16_t line_height;
    int16_t tab_width;
    int16_t last_escape;
    HWND dialog;
};

// Enables (enable != 0) or disables every top-level window of the task but
// `leave_alone`. Disabling nests: only the first disabling and the enabling
// that balances it act. Returns 0, or 1 when no procedure instance could be made.
int enable_task_windows(HWND leave_alone, int enable) {
    if (enable) {
        if (++disable_counter != 1) return 0;
    } else {
        if (--disable_counter > 0) disable_counter = 0;
        if (disable_counter != 0) return 0;
    }
    FARPROC proc = MakeProcInstance(reinterpret_cast<FARPROC>(ENABLETASKCALLBACK), edit_library_instance());
    if (proc == nullptr) return 1;
    EnumTaskWindows(GetCurrentTask(), reinterpret_cast<WNDENUMPROC>(proc),
                    MAKELPARAM(leave_alone, uint16_t(enable ? 1 : 0)));
    FreeProcInstance(proc);
    return 0;
}

// Disables the task's windows (the owner last), clears the user's cancel and
// opens the dialog. Returns it, or 0 (one is open already, creation failed:
// the windows are enabled again then).
HWND open_cancel_dialog(HINSTANCE instance, HWND owner, const char* caption) {
    if (cancel_dialog != 0) return 0;
    enable_task_windows(owner, 0);
    user_abort = 0;
    HWND d = CreateDialogParam(instance, EDIT_CANCEL_DIALOG, owner, CANCELDLGHANDLER, reinterpret_cast<LPARAM>(caption));
    if (d == 0) {
        enable_task_windows(owner, 1);
        return 0;
    }
    cancel_dialog = d;
    dialog_owner = owner;
    EnableWindow(owner, FALSE);
    return d;
}

// Closes the current dialog and enables the windows again. The dialog is
// forgotten and the windows enabled even when someone else destroyed it.
void close_cancel_dialog(HWND d) {
    if (d == 0 || d != cancel_dialog) return;
    HWND owner = dialog_owner;
    cancel_dialog = 0;
    dialog_owner = 0;
    if (IsWindow(owner)) EnableWindow(owner, TRUE);
    if (IsWindow(d)) DestroyWindow(d);
    enable_task_windows(owner, 1);
}

// Lets the waiting messages through (the dialog's by IsDialogMessage) until
// the user cancels. Returns the user's cancel.
int16_t pump_messages() {
    MSG m;
    for (int n = 0; n < PUMP_MESSAGES_MAX && cancel_dialog != 0 && !user_abort; ++n) {
        if (!PeekMessage(&m, 0, 0, 0, PM_REMOVE)) break;
        if (m.message == WM_QUIT) {  // the application's loop ends on it, not ours
            PostQuitMessage(int(m.wParam));
            break;
        }
        if (cancel_dialog != 0 && IsDialogMessage(cancel_dialog, &m)) continue;
        TranslateMessage(&m);
        DispatchMessage(&m);
    }
    return user_abort;
}

int16_t clamp16(int v) { return int16_t(v < INT16_MIN ? INT16_MIN : v > INT16_MAX ? INT16_MAX : v); }

// Why the body stopped early.
enum Stop { GO_ON, STOPPED, VIEW_GONE };

// Ejects the page: messages, NEWFRAME, messages. The body stops when the
// user cancels, the escape fails or the view is destroyed meanwhile.
Stop eject_page(PrintJob* job, const ViewState* vs) {
    if (pump_messages()) return STOPPED;
    if (vs->dying) return VIEW_GONE;
    job->last_escape = clamp16(Escape(job->printer, NEWFRAME, 0, nullptr, nullptr));
    if (job->last_escape < 0) return STOPPED;
    if (pump_messages()) return STOPPED;
    return vs->dying ? VIEW_GONE : GO_ON;
}

// The start after the dialog is open: abort procedure, document, page
// metrics, first font. Returns 0, or 1 (*started tells whether the document
// was started, *saved the device context's saved level, 0 = not saved).
int start_job(PrintJob* job, ViewState* vs, HWND hwnd, const PrintRequest* request, bool* started, int* saved) {
    *started = false;
    *saved = 0;
    HDC printer = job->printer;
    if (SetAbortProc(printer, ABORTPROC) < 0) return 1;
    const char* name = request->document_name ? request->document_name : "";
    job->last_escape = clamp16(Escape(printer, STARTDOC, int(std::strlen(name)), name, nullptr));
    if (job->last_escape <= 0) return 1;
    *started = true;

    job->horz_res = clamp16(GetDeviceCaps(printer, HORZRES));
    job->vert_res = clamp16(GetDeviceCaps(printer, VERTRES));
    job->pixels_x = clamp16(GetDeviceCaps(printer, LOGPIXELSX));
    job->pixels_y = clamp16(GetDeviceCaps(printer, LOGPIXELSY));
    job->left = clamp16(MulDiv(job->pixels_x, request->left_margin, 100));
    job->right = clamp16(job->horz_res - MulDiv(job->pixels_x, request->right_margin, 100));
    job->top = clamp16(MulDiv(job->pixels_y, request->top_margin, 100));
    job->bottom = clamp16(job->vert_res - MulDiv(job->pixels_y, request->bottom_margin, 100));
    job->x = job->left;
    job->y = job->top;

    int16_t L = vs->style_format.code_length;
    const uint8_t* first = nullptr;
    if (L > 0) {
        first = DM_StyleAt(&para_entry(&vs->paragraphs, 1)->text, 1, vs->style_format.marker, L);
        if (first == nullptr) return 1;
    }
    *saved = SaveDC(printer);
    if (*saved == 0) return 1;
    if (L > 0) SendMessage(view_parent(hwnd), VN_SELECTPRINTERFONT, printer, reinterpret_cast<LPARAM>(first));
    TEXTMETRIC tm{};
    if (!GetTextMetrics(printer, &tm)) return 1;
    int lh = tm.tmHeight + tm.tmExternalLeading;
    job->line_height = int16_t(lh < 1 ? 1 : lh);
    job->tab_width = clamp16(8 * tm.tmAveCharWidth);
    // Room for one character's column and one line, inside the page.
    int column = tm.tmAveCharWidth > 1 ? tm.tmAveCharWidth : 1;
    bool room = job->left >= 0 && job->right <= job->horz_res && job->right - job->left >= column &&
                job->top >= 0 && job->bottom <= job->vert_res && job->bottom - job->top >= job->line_height;
    return room && !vs->dying ? 0 : 1;
}

// Lays out and draws every paragraph. Returns 0, PRINT_E_LINE or
// PRINT_E_NOMEM; *stop says whether it ended early and why.
int print_body(PrintJob* job, ViewState* vs, HWND hwnd, Stop* stop) {
    *stop = GO_ON;
    int16_t width = int16_t(job->right - job->left);
    CList lines{};
    if (clist_init(&lines, sizeof(LineEntry), 1) != 0) return PRINT_E_NOMEM;
    if (clist_lock(&lines) == nullptr) {
        clist_free(&lines);
        return PRINT_E_NOMEM;
    }
    uint8_t marker = vs->style_format.marker;
    int16_t L = vs->style_format.code_length;
    int rc = 0;
    // While this runs, the view refuses every change of its paragraphs
    // (print_refuses), so the entry and its bytes stay where they are.
    for (uint16_t p = 1; rc == 0 && *stop == GO_ON && p <= para_count(&vs->paragraphs); ++p) {
        ParagraphEntry* entry = para_entry(&vs->paragraphs, p);
        layout_truncate(&lines, 1);
        uint16_t P = 0, Q = 0;
        uint8_t* data = nullptr;
        uint16_t bytes = DM_GetBytes(&entry->text, &data);
        if (DM_Locate(&entry->text, 1, marker, L, &P, &Q) != 0 ||
            layout_break_lines(hwnd, &lines, job->printer, data, bytes, uint16_t(P - 1), uint16_t(Q - 1), marker, L,
                               width, job->tab_width, 0) != 0) {
            rc = PRINT_E_LINE;
            break;
        }
        if (vs->dying) {
            *stop = VIEW_GONE;
            break;
        }
        uint16_t first = 1, count = layout_line_count(&lines);
        for (uint16_t n = 1; n <= count; ++n) {
            uint16_t chars = layout_line_chars(&lines, n);
            uint16_t drawn = uint16_t(n == count ? chars - 1 : chars);  // the terminator is not drawn
            if (paint_text_line(vs, hwnd, job->printer, &entry->text, first, drawn, job->x, job->y, job->tab_width,
                                VN_SELECTPRINTERFONT) != 0) {
                rc = PRINT_E_LINE;
                break;
            }
            first = uint16_t(first + chars);
            if (job->y + 2 * job->line_height - 1 < job->bottom) {
                job->y = int16_t(job->y + job->line_height);
            } else {
                job->y = job->top;
                *stop = eject_page(job, vs);
            }
            job->x = job->left;
            if (*stop != GO_ON) break;
        }
    }
    clist_free(&lines);
    return rc;
}

// Ejects the last page, ends or abandons the document. Returns 0,
// PRINT_E_FAILED or PRINT_E_CANCELLED.
int finish_job(PrintJob* job, const ViewState* vs, Stop stop) {
    bool gone = stop == VIEW_GONE || vs->dying;
    if (job->last_escape >= 0 && !gone && (job->y != job->top || job->x != job->left) &&
        eject_page(job, vs) == VIEW_GONE)
        gone = true;
    bool ended = false;
    if (job->last_escape >= 0 && !user_abort && !gone) {
        job->last_escape = clamp16(Escape(job->printer, ENDDOC, 0, nullptr, nullptr));
        ended = job->last_escape >= 0;
    }
    pump_messages();
    if (!ended && (user_abort || gone)) {
        if (job->last_escape >= 0) Escape(job->printer, ABORTDOC, 0, nullptr, nullptr);
        return user_abort && !gone ? PRINT_E_CANCELLED : PRINT_E_FAILED;
    }
    return job->last_escape < 0 ? PRINT_E_FAILED : PRINT_OK;
}

struct RefusedMessage {
    UINT msg;
    LRESULT result;
};
// The messages that change the text, and what each answers when it cannot act.
const RefusedMessage REFUSED[] = {
    {WM_CHAR, 0},     {VM_REPLACESELECTION, 1}, {VM_SETSTYLE, 1}, {VM_SETRANGESTYLE, 1}, {VM_UNDO, 1},
    {VM_CUT, 1},      {VM_PASTE, 1},            {VM_CLEAR, 0},    {VM_SETTEXT, 1},
};

}  // namespace

// ---- exported procedures ------------------------------------------------------------------

BOOL ABORTPROC(HDC, int) {
    pump_messages();
    return user_abort ? FALSE : TRUE;
}

BOOL CANCELDLGHANDLER(HWND dlg, UINT msg, WPARAM, LPARAM lp) {
    switch (msg) {
    case WM_INITDIALOG: {
        RECT r{};
        GetWindowRect(dlg, &r);
        int w = r.right - r.left, h = r.bottom - r.top;
        SetWindowPos(dlg, 0, (GetSystemMetrics(SM_CXSCREEN) - w) / 2, (GetSystemMetrics(SM_CYSCREEN) - h) / 2, 0, 0,
                     SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        EnableMenuItem(GetSystemMenu(dlg, FALSE), SC_CLOSE, MF_GRAYED);
        const char* caption = reinterpret_cast<const char*>(lp);
        if (caption) SetWindowText(dlg, caption);
        SetFocus(GetDlgItem(dlg, EDIT_CANCEL_BUTTON));
        return FALSE;
    }
    case WM_COMMAND:
        user_abort = 1;
        close_cancel_dialog(dlg);
        return TRUE;
    default: return FALSE;
    }
}

BOOL ENABLETASKCALLBACK(HWND hwnd, LPARAM lp) {
    if (hwnd != HWND(LOWORD(lp))) EnableWindow(hwnd, HIWORD(lp) != 0);
    return TRUE;
}

// ---- interface ----------------------------------------------------------------------------

LRESULT on_print(ViewState* vs, HWND hwnd, HDC printer, const PrintRequest* request) {
    if (printing_view != nullptr || cancel_dialog != 0 || request == nullptr) return PRINT_E_FAILED;
    printing_view = vs;  // from here on the view's text stays as it is
    PrintJob job{};
    job.printer = printer;
    job.dialog = open_cancel_dialog(edit_library_instance(), request->owner, request->caption);
    int result = PRINT_E_FAILED;
    bool started = false;
    int saved = 0;
    if (job.dialog != 0 && start_job(&job, vs, hwnd, request, &started, &saved) == 0) {
        Stop stop = GO_ON;
        int body = print_body(&job, vs, hwnd, &stop);
        int finish = finish_job(&job, vs, stop);
        result = body != 0 ? body : finish;
    } else if (started) {
        Escape(printer, ABORTDOC, 0, nullptr, nullptr);
    }
    close_cancel_dialog(job.dialog);
    if (saved != 0) RestoreDC(printer, saved);
    user_abort = 0;  // an abort procedure left on the printer lets its next document through
    printing_view = nullptr;
    return result;
}

int print_refuses(const ViewState* vs, UINT msg, WPARAM wp, LRESULT* result) {
    if (printing_view == nullptr || vs != printing_view) return 0;
    if (msg == WM_KEYDOWN && wp == VK_DELETE) {
        *result = 0;
        return 1;
    }
    for (const RefusedMessage& r : REFUSED)
        if (r.msg == msg) {
            *result = r.result;
            return 1;
        }
    return 0;
}

HWND print_cancel_dialog(void) { return cancel_dialog; }

int print_library_init(HINSTANCE instance) {
    return user_register_dialog(instance, EDIT_CANCEL_DIALOG, &CANCEL_TEMPLATE) ? 1 : 0;
}

void print_library_exit(HINSTANCE instance) { user_unregister_dialog(instance, EDIT_CANCEL_DIALOG); }

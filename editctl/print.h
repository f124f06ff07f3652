// print.h: printing the whole text of a view on a printer device context
// the application supplies (VM_PRINT): page margins in hundredths of an
// inch, fonts chosen by the parent for each style code
// (VN_SELECTPRINTERFONT), lines broken to the printable width and drawn as
// on the screen, and a modeless cancel dialog (the library's resource
// EDIT_CANCEL_DIALOG) while the task's other windows are disabled. Its
// exported procedures ABORTPROC, CANCELDLGHANDLER and ENABLETASKCALLBACK are
// declared in lxdsedit.h.
//
// Pages: the text starts at the top-left margin corner; every line, an
// empty paragraph's included, takes one line height (that of the font of the
// code at character 1); a line goes on the page while its bottom pixel lies
// above the bottom margin, else the page is ejected (NEWFRAME) and the line
// starts the next page. A last page with nothing on it is not ejected.
//
// What this module promises: one print job runs at a time in the library;
// the device context stays the caller's (restored, never deleted); whatever
// ends a job (done, cancelled, failed) closes the cancel dialog, enables the
// task's windows again and leaves no document open on the printer. While a
// job runs, the task's messages keep flowing (the cancel dialog's too) at
// every page ejection, and the view being printed refuses every message that
// would change its text (print_refuses); a view destroyed meanwhile ends the
// job.
//
// Library-wide state: the cancel dialog, the user's cancel, the counter of
// disabling, the view being printed. Called by the window procedure
// (editctl_proc.cpp) and the library's initialisation (view.cpp). Only
// editctl calls this.
#pragma once

#include "editctl/lxdsedit.h"

// Results of VM_PRINT.
enum : int {
    PRINT_OK = 0,
    PRINT_E_LINE = -2,             // laying out or drawing a line failed
    PRINT_E_NOMEM = EDIT_E_NOMEM,  // -3: no memory for the line table
    PRINT_E_FAILED = -6,           // the start failed (a job already runs, no request, a printer that
                                   // refused the document, margins that leave no room for a line, the
                                   // cancel dialog not made), an escape failed, or the view was
                                   // destroyed while it printed
    PRINT_E_CANCELLED = -7,        // the user pressed Cancel before the document ended
};

// VM_PRINT: prints the view's text on `printer` as `request` asks. Returns
// one of the results above. After a line's failure (-2, -3) the job still
// ends as it would have (the page so far ejected, ENDDOC), and that failure
// is the result.
LRESULT on_print(ViewState* vs, HWND hwnd, HDC printer, const PrintRequest* request);

// While a job prints vs, the messages that would change its text (typing,
// Delete, replacing, styling, undo, cut, paste, clear, set text) are
// refused: returns 1 and *result is the message's failure answer (0 for
// those that answer 0 when ignored, else 1); their handler must not run.
// Returns 0 for every other message, or when vs is not printing.
int print_refuses(const ViewState* vs, UINT msg, WPARAM wp, LRESULT* result);

// The cancel dialog of the job that runs, or 0.
HWND print_cancel_dialog(void);

// The library's dialog resource EDIT_CANCEL_DIALOG, registered for the
// module instance at library initialisation (1, or 0 when it cannot be) and
// removed at its exit.
int print_library_init(HINSTANCE instance);
void print_library_exit(HINSTANCE instance);

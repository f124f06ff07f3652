// print.h: printing the whole text of a view on a printer device context
// the application supplies (VM_PRINT): page margins in hundredths of an
// inch, fonts chosen by the parent for each style code
// (VN_SELECTPRINTERFONT), lines broken to the printable width and drawn as
// on the screen, and a modeless cancel dialog while the task's other
// windows are disabled.
//
// What this module promises once it is built: one print job runs at a time
// in the library; the device context stays the caller's (restored, never
// deleted); whatever ends a job (done, cancelled, failed) closes the cancel
// dialog and enables the windows again.
//
// Until then the definition in print.cpp stands in: nothing is printed, and
// VM_PRINT answers that the start failed (PRINT_E_FAILED).
//
// Called by the window procedure (editctl_proc.cpp). Only editctl calls this.
#pragma once

#include "editctl/lxdsedit.h"

// Results of VM_PRINT.
enum : int {
    PRINT_OK = 0,
    PRINT_E_LINE = -2,             // laying out or drawing a line failed
    PRINT_E_NOMEM = EDIT_E_NOMEM,  // -3: no memory for the line table
    PRINT_E_FAILED = -6,           // the start failed (a job already runs, the printer refused
                                   // the document), or an escape failed
    PRINT_E_CANCELLED = -7,        // the user pressed Cancel
};

// VM_PRINT: printer is the device context, request the PrintRequest block.
// Returns one of the results above. Stand-in: PRINT_E_FAILED.
LRESULT on_print(ViewState* vs, HWND hwnd, HDC printer, const void* request);

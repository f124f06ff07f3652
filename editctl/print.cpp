// print.cpp: printing (see print.h). Nothing is printed yet: VM_PRINT
// answers as a job whose start failed.
#include "editctl/print.h"

LRESULT on_print(ViewState*, HWND, HDC, const void*) { return PRINT_E_FAILED; }

// clip.cpp: the clipboard commands (see clip.h). Nothing can be selected
// yet, so nothing is copied or pasted: each handler stands in with the
// answer of a control that cannot act.
#include "editctl/clip.h"

LRESULT on_copy(ViewState*, HWND) { return 1; }
LRESULT on_cut(ViewState*, HWND) { return 1; }
LRESULT on_paste(ViewState*, HWND) { return 0; }

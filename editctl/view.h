// view.h: the window class "LXDSEDIT": its registration when the library
// loads, the instance data of each window (ViewState), creation and
// destruction, geometry, and the handlers of the messages that concern the
// window and its text as a whole. The window procedure VIEWMGRWNDPROC
// (editctl_proc.cpp) unpacks each message and calls one handler: these, or
// those of the caret and selection (caret.h), the editing commands
// (undo.h), the clipboard (clip.h) and printing (print.h).
//
// Instance data: one zero-initialised movable global block per window,
// locked from WM_CREATE to WM_DESTROY; window word 0 holds its handle and
// the pointer slot at 2 its address (the platform keeps native pointers
// beside the extra bytes). All paragraphs stay locked for the window's life.
//
// Re-entry: the parent may send messages back while the control waits on a
// notification or a font request. ViewState depth counts the nested calls
// and busy is raised while a walk over lines runs (viewport.h). While busy:
//   - VM_SETTEXT and VM_SETFONT fail with 1, WM_VSCROLL is ignored,
//     WM_PAINT leaves the update region for the next paint;
//   - WM_SIZE and VM_UPDATESCROLL are done when the outermost call returns;
//   - WM_DESTROY clears the window words at once (later messages go to the
//     default procedure) and the instance data is freed when the outermost
//     call returns, so no handler below ever finds it gone.
// Everything else reads the text or flags and is served at once.
//
// Only editctl calls this; the exported VIEWMGRWNDPROC and WEP are declared
// in lxdsedit.h.
#pragma once
#include <cstdint>

#include "editctl/lxdsedit.h"
#include "platform/gdi/gdi.h"

// Work put off while busy, done when the outermost call returns.
enum : int16_t { VIEW_DEFER_GEOMETRY = 1, VIEW_DEFER_SCROLL_BAR = 2 };

// Library initialisation: registers the module "LXDSEDIT", its cursor
// EDIT_CURSOR_HAND, its dialog EDIT_CANCEL_DIALOG (print.h) and the class (styles CS_GLOBALCLASS | CS_DBLCLKS |
// CS_HREDRAW | CS_VREDRAW, six window extra bytes, background COLOR_WINDOW
// + 1, no cursor of its own). The shared library runs it when it is loaded;
// programs and tests that link the control statically call it. Returns 1,
// also when the class is already registered by this library, or 0 when a
// registration fails (nothing is left registered then). WEP undoes it.
int edit_library_init(void);
// The module instance of the library (0 before initialisation).
HINSTANCE edit_library_instance(void);

// The instance data of a window of the class, or null (none, or destroyed).
ViewState* view_of(HWND hwnd);
// WM_COMMAND to the parent: wParam the control's ID, lParam the window and the code.
void view_notify(HWND hwnd, int16_t code);
// The parent window, which answers the control's requests.
HWND view_parent(HWND hwnd);
// Geometry from a client size (WM_SIZE): text width and height, lines per
// page, text area, the visible-line cache grown to a page; marks the layout
// invalid. Returns 0, or 1 when the cache could not grow (the other values
// are set all the same; snapshots then cover only what the cache holds).
int view_set_geometry(ViewState* vs, int width, int height);
// Frees a global block of the view however often it is locked, and sets *h
// to 0; nothing when *h is 0.
void view_free_block(HGLOBAL* h);

// Brackets every call of the window procedure but WM_CREATE's: enter counts
// the nesting; leave, in the outermost call, does the work put off while
// busy and frees a view destroyed meanwhile (vs is gone afterwards then).
void view_enter(ViewState* vs);
void view_leave(ViewState* vs, HWND hwnd);

// ---- message handlers (re-entry as above) ----
// WM_CREATE: makes the instance data from the EditCreateParams block, takes
// the metrics of the default style's font. Returns 0, or -1 (bad parameters,
// no memory, no device context, the parent destroyed the window meanwhile).
LRESULT on_create(HWND hwnd, const CREATESTRUCT* cs);
// WM_DESTROY: clears the window words; the view is freed by view_leave.
LRESULT on_destroy(ViewState* vs, HWND hwnd);
// WM_SIZE: the geometry of the new client size (nothing when minimised).
// Notifies VN_ERRSPACE when the visible-line cache cannot grow. Returns 0.
LRESULT on_size(ViewState* vs, HWND hwnd, WPARAM type, int16_t width, int16_t height);
// WM_SETFOCUS / WM_KILLFOCUS: the caret (editable only), then VN_SETFOCUS or
// VN_KILLFOCUS. Returns 0.
LRESULT on_focus(ViewState* vs, HWND hwnd, BOOL gained);
// WM_SETCURSOR: in the client area, the hand when read-only, else the I-beam
// (TRUE); elsewhere the default procedure's answer.
LRESULT on_set_cursor(ViewState* vs, HWND hwnd, WPARAM wp, LPARAM lp);
// WM_PAINT (paint_window). Returns 0.
LRESULT on_paint(ViewState* vs, HWND hwnd);
// WM_VSCROLL (viewport_scroll). Returns 0.
LRESULT on_vscroll(ViewState* vs, HWND hwnd, WPARAM code, uint16_t thumb);
// VM_UPDATESCROLL: sets the thumb from the top line. Returns 0.
LRESULT on_update_scroll(ViewState* vs, HWND hwnd);
// VM_SETFONT: line height, tab width and caret size from the font; the whole
// text is laid out again. Returns 0, or 1 (busy, no device context, the font
// cannot be selected, the visible-line cache cannot grow).
LRESULT on_set_font(ViewState* vs, HWND hwnd, HFONT font);
// VM_SETREADONLY: read-only when flag is non-zero; the caret follows while
// the window has the focus. Returns 0.
LRESULT on_set_read_only(ViewState* vs, HWND hwnd, WPARAM flag);
// VM_SETTEXT: replaces the whole text (null: empty). Returns 0, 1 (busy, no
// memory, malformed text: the old text stays), or -1 when the new text is
// longer than the text limit (it is kept all the same); 0 also when the
// parent destroyed the window while it was notified.
LRESULT on_set_text(ViewState* vs, HWND hwnd, const uint8_t* text);
// VM_GETTEXT: the text as para_get_text gives it, at most size bytes with
// the closing zero. Returns 0, or 1 (no buffer, size 0).
LRESULT on_get_text(ViewState* vs, WPARAM size, uint8_t* buffer);
// WM_GETTEXTLENGTH: the text's length as para_text_length counts it.
LRESULT on_get_text_length(const ViewState* vs);
// VM_GETMODIFY: the modified flag. VM_SETMODIFY: sets it from flag; returns 0.
LRESULT on_get_modify(const ViewState* vs);
LRESULT on_set_modify(ViewState* vs, WPARAM flag);

// view.h: the window class "LXDSEDIT": its registration when the library
// loads, the instance data of each window (ViewState), creation and
// destruction, geometry, and the message procedure VIEWMGRWNDPROC, which
// unpacks each message and calls one handler.
//
// Instance data: one zero-initialised movable global block per window,
// locked from WM_CREATE to WM_DESTROY; window word 0 holds its handle and
// the pointer slot at 2 its address (the platform keeps native pointers
// beside the extra bytes). All paragraphs stay locked for the window's life.
//
// Re-entry: the parent may send messages back while the control waits on a
// notification or a font request. ViewState depth counts the nested calls
// and busy is raised while a walk over lines runs (paint.h). While busy:
//   - VM_SETTEXT and VM_SETFONT fail with 1, WM_VSCROLL is ignored,
//     WM_PAINT leaves the update region for the next paint;
//   - WM_SIZE and VM_UPDATESCROLL are done when the outermost call returns;
//   - WM_DESTROY clears the window words at once (later messages go to the
//     default procedure) and the instance data is freed when the outermost
//     call returns, so no handler below ever finds it gone.
// Everything else reads the text or flags and is served at once.
//
// Only editctl calls this, except the exported VIEWMGRWNDPROC and WEP.
#pragma once
#include <cstdint>

#include "editctl/lxdsedit.h"
#include "platform/gdi/gdi.h"

// Work put off while busy, done when the outermost call returns.
enum : int16_t { VIEW_DEFER_GEOMETRY = 1, VIEW_DEFER_SCROLL_BAR = 2 };

// Library initialisation: registers the module "LXDSEDIT", its cursor
// EDIT_CURSOR_HAND and the class (styles CS_GLOBALCLASS | CS_DBLCLKS |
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

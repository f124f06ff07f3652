// lxdsedit.h: the public interface of the edit control LXDSEDIT: the records
// the control and its owner share, the requests the control sends to its
// parent window, and the result codes of its text operations.
// Records are plain structs with native pointers, fields in their documented
// order; nothing here is ever stored as bytes. Every variable-size structure
// lives in a movable global block of at most 64 KB, locked only while used.
#pragma once
#include <cstdint>

#include "platform/kernel/kernel.h"
#include "platform/user/user.h"

// ---- limits -----------------------------------------------------------------
enum : uint32_t {
    EDIT_BLOCK_MAX = 65536,  // largest global block the control uses, in bytes
    // A view's paragraph list was one block of at most EDIT_BLOCK_MAX bytes
    // holding 32-byte entries. Here an entry holds native pointers and is
    // wider, so the list's limit is kept as that number of entries and its
    // block may grow past EDIT_BLOCK_MAX in proportion: a view holds as many
    // paragraphs as it always did.
    EDIT_PARAGRAPH_ENTRY_SIZE_16 = 32,  // bytes of a paragraph entry in the 16-bit layout
    EDIT_PARAGRAPHS_MAX = EDIT_BLOCK_MAX / EDIT_PARAGRAPH_ENTRY_SIZE_16,  // 2,048 paragraphs
};
enum : uint8_t {
    EDIT_TERMINATOR = 13,  // carriage return: the last character of every paragraph
    EDIT_LINE_FEED = 10,   // follows the terminator in exchanged text (CR LF)
};

// ---- result codes -------------------------------------------------------------
// Internal operations return 0 for success and 1 for failure; insertion and
// deletion of text return these codes.
enum : int {
    EDIT_OK = 0,
    EDIT_FAIL = 1,
    EDIT_E_POSITION = -2,  // position not found, or bytes not as the control wrote them
    EDIT_E_NOMEM = -3,     // a global block could not be allocated or grown
    EDIT_E_BADTEXT = -4,   // malformed text: a marker without a complete code, a code with no character
};

// ---- requests to the parent window ---------------------------------------------
// Sent with SendMessage.
enum : UINT {
    // wParam: the screen device context; lParam: far pointer to a style code.
    // The parent selects the font for that style into the device context
    // before it returns; the result is ignored.
    VN_SELECTSCREENFONT = WM_USER + 2,
    // The same for the printer device context while printing.
    VN_SELECTPRINTERFONT = WM_USER + 3,
};

// ---- records --------------------------------------------------------------------

// The style-code format of one control, fixed for the life of a view.
// A style code is `code_length` bytes: the marker, code_length - 2 opaque
// attribute bytes (never the marker), the marker again. A code length of 0
// means the text carries no style codes; otherwise it is at least 2.
struct StyleFormat {
    uint8_t marker;       // 1..127
    int16_t code_length;  // L
};

// Growable array of fixed-size entries in one movable global block, entries
// numbered from 1. `data` is non-null exactly while the list is locked
// (lock_count 1); locking a locked list does not raise the count.
struct CList {
    uint16_t list_size;     // capacity in entries: block size / data size
    uint16_t entries_used;  // valid entries 1..entries_used
    uint16_t data_size;     // bytes per entry, never 0 while initialised
    HGLOBAL hmem;           // the entry array, 0 = no block yet
    uint8_t* data;          // address of entry 1 while locked, else null
    int16_t lock_count;     // 0 or 1
    // Most entries the list may hold: what fits in EDIT_BLOCK_MAX bytes,
    // unless the owner set a count of its own (clist_set_limit).
    uint16_t max_entries;
};

// One paragraph's text: characters with inline style codes, in one movable
// global block. Every byte other than the marker is one character; the last
// character of a paragraph is EDIT_TERMINATOR. When the code length is not 0
// the bytes begin with a style code, every code is followed by at least one
// character, and two neighbouring runs never carry equal codes.
struct DocumentManager {
    uint16_t characters;  // characters, terminator included, codes not counted
    uint16_t capacity;    // size of the block in bytes
    uint16_t bytes_used;  // bytes of text and codes stored
    HGLOBAL hmem;         // the byte buffer
    uint8_t* data;        // buffer address while locked, else null
    int16_t lock_count;   // 0 or 1
};

// One line of a paragraph's line table (a CList entry).
struct LineEntry {
    int16_t x;            // left pixel of the line while it is visible, else -1
    int16_t y;            // top pixel while visible, else -1
    uint16_t characters;  // characters on the line; the last line holds the terminator
};

// One paragraph of a view: its text and its line table.
struct ParagraphEntry {
    DocumentManager text;
    CList lines;             // of LineEntry
    uint16_t relayout_from;  // 0 = lines valid; else the character from which to rebuild them
    uint16_t line_count;     // lines after the last layout
};

// The paragraph store of a view: the first fields of the view's instance data.
// Positions are (paragraph, character) pairs counted from 1.
struct ParagraphManager {
    CList paragraphs;           // of ParagraphEntry, at least one
    StyleFormat* style_format;  // the view's style format (kept in the instance data)
    int16_t* tab_width;         // tab stop spacing in pixels for screen layout
    uint16_t top_paragraph, top_character;        // first character shown
    uint16_t bottom_paragraph, bottom_character;  // last character shown
};

// ---- the window class -------------------------------------------------------------
#define EDIT_CLASS_NAME "LXDSEDIT"
enum : uint16_t {
    EDIT_CURSOR_HAND = 10000,  // the library's cursor: a pointing hand, shown over a read-only control
};

// ---- private messages (wParam / lParam / result as the control documents them) ----
enum : UINT {
    VM_GETSELECTION = WM_USER + 11,       // -> low word start, high word end (document positions)
    VM_SETSELECTION = WM_USER + 12,       // wp 0 = also show the caret; lp low start, high end
    VM_REPLACESELECTION = WM_USER + 13,   // lp zero-terminated text
    VM_GETSELTEXT = WM_USER + 14,         // wp buffer size, lp buffer: plain text of the selection
    VM_GETSELTEXTSTYLED = WM_USER + 15,   // the same with style codes
    VM_SETSTYLE = WM_USER + 16,           // lp style code
    VM_GETSTYLE = WM_USER + 17,           // lp L-byte buffer
    VM_SETRANGESTYLE = WM_USER + 18,      // wp 0 = also show the caret; lp StyleRangeRequest
    VM_CANUNDO = WM_USER + 20,
    VM_UNDO = WM_USER + 21,
    VM_CUT = WM_USER + 22,
    VM_COPY = WM_USER + 23,
    VM_PASTE = WM_USER + 24,
    VM_CLEAR = WM_USER + 25,
    VM_SETFONT = WM_USER + 30,            // wp font whose metrics set line height and tab width
    VM_SETREADONLY = WM_USER + 31,        // wp flag
    VM_GETMODIFY = WM_USER + 32,
    VM_SETMODIFY = WM_USER + 33,          // wp new flag
    VM_PRINT = WM_USER + 34,              // wp printer device context, lp PrintRequest
    VM_SETTEXT = WM_USER + 35,            // lp zero-terminated text -> 0, 1 failure, -1 longer than the limit
    VM_GETTEXT = WM_USER + 36,            // wp buffer size, lp buffer
    VM_UPDATESCROLL = WM_USER + 502,      // posted by the control to itself: set the scroll bar thumb
};

// ---- notifications: WM_COMMAND to the parent, wParam the control's ID, lParam
// low word the control's window, high word the code (read it as int16_t) ----
enum : int16_t {
    VN_SETFOCUS = 1,
    VN_KILLFOCUS = 2,
    VN_VSCROLL = 3,      // a WM_VSCROLL is about to be processed
    VN_UPDATE = 4,       // the window has been brought up to date after a change
    VN_CHANGE = 5,       // the text or its styles changed (sent before the display is updated)
    VN_MAXTEXT = -1,     // a typed character would exceed the text limit
    VN_ERROR = -2,       // painting, scrolling, a keyboard edit, a deletion or a mouse action failed
    VN_ERRSPACE = -3,    // no memory (resizing, inserting a typed character)
    VN_BADTEXT = -4,     // a typed character was rejected as malformed text
    VN_WORDFAILED = -5,  // selecting the word under a double click failed
};

// ---- the other requests to the parent (the font requests are above) ----
enum : UINT {
    // lParam: far pointer to two uint16_t document positions, start and end
    // (exclusive) of the word under a double click; the parent may change
    // them in place before the control selects them. Result ignored.
    VN_WORDRANGE = WM_USER + 1,
    // lParam: far pointer to two far pointers {existing code, requested
    // code}. 0 lets the control copy the requested code over the existing
    // one; non-zero keeps the existing code (the parent may change it in place).
    VN_MERGESTYLE = WM_USER + 4,
    // lParam: far pointer to two far pointers {accumulated code, a differing
    // code met}. > 0 goes on, < 0 stops keeping the accumulated code, 0 stops
    // and reports no common style.
    VN_COMPARESTYLE = WM_USER + 5,
};

// The creation block: lpCreateParams of the window creation. A missing block
// counts as all zero (and is refused: the text limit must be non-zero).
struct EditCreateParams {
    uint8_t marker;                 // marker byte of the style codes (ignored when code_length is 0)
    int16_t code_length;            // L: 0 = plain text, else at least 2
    const uint8_t* default_style;   // L bytes; required when L > 0
    int16_t read_only;              // non-zero: the window starts read-only
    const char* clipboard_format;   // zero-terminated name of the private clipboard format, or null
    uint16_t text_limit;            // most bytes of text (as WM_GETTEXTLENGTH counts them); never 0
};

// lParam of VM_SETRANGESTYLE: a range of document positions and a style code.
struct StyleRangeRequest {
    uint16_t start, end;        // as lParam of VM_SETSELECTION
    const uint8_t* style;
};

// lParam of VM_PRINT: who owns the cancel dialog, the document's name, the
// dialog's caption and the page margins.
struct PrintRequest {
    HWND owner;                 // owner of the cancel dialog, disabled while printing
    const char* document_name;  // zero-terminated name given to STARTDOC (null: no name)
    const char* caption;        // zero-terminated caption of the cancel dialog (null: "Cancel")
    int16_t left_margin;        // hundredths of an inch
    int16_t top_margin;
    int16_t right_margin;
    int16_t bottom_margin;
};

// The caret of a view. Positions are gaps: (paragraph, character) stands in
// front of that character.
struct CaretRecord {
    int16_t left_margin;   // x of every line's start: 20 pixels
    int16_t top_margin;    // y of the first line: tmHeight / 4 of the font measured at creation
    int16_t width;         // 2
    int16_t height;        // tmHeight of the measuring font
    uint16_t paragraph, character;
    int16_t after;         // 1: behind `character`, at the end of its line, not at the next line's start
    HGLOBAL current_style_handle;  // L bytes: the code typed characters receive (0 when L = 0), then L spare bytes
    uint8_t* current_style;        // locked for the view's life
    StyleFormat* style_format;     // the view's
};

// The highlighted range [start, end), start before end; active 0 = none.
struct SelectionRecord {
    int16_t active;
    uint16_t start_paragraph, start_character;
    uint16_t end_paragraph, end_character;
};

// The one-step undo of a view.
struct UndoRecord {
    int16_t kind;  // 0 nothing, 1 the last edit was an insertion, 2 a deletion
    uint16_t start_paragraph, start_character;
    uint16_t end_paragraph, end_character;
    HGLOBAL saved_text;     // a deletion's text, styled, zero-terminated, CR LF between paragraphs
    uint32_t saved_length;  // bytes of saved_text with its zero
};

// One line of the page shown, in the visible-line cache: a snapshot taken
// before an edit is compared with the lines after it. `digest` is a 64-bit
// hash of everything the line draws (the code in force at its start and its
// bytes up to the last character drawn), so a repaint tells an unchanged or
// moved line from a changed one.
struct VisibleLine {
    uint16_t paragraph;
    uint16_t first_character;
    uint16_t characters;
    uint64_t digest;
};

// The instance data of one window: one zero-initialised movable global
// block, locked for the window's life. The documented fields come first, in
// their order; the control's own bookkeeping follows them.
struct ViewState {
    ParagraphManager paragraphs;  // text, top and bottom positions
    int16_t visible_lines;        // lines shown now
    int16_t paragraphs_locked;    // 1 from creation to destruction
    int16_t line_height;          // tmHeight + tmExternalLeading of the measuring font
    int16_t lines_per_page;       // whole lines in the text area, at least 1
    int16_t layout_valid;         // 0: the next paint lays everything out again
    int16_t text_width;           // pixels available for a line
    int16_t text_height;          // pixels available for lines
    CaretRecord caret;
    SelectionRecord selection;
    int16_t scroll_position;      // thumb of the vertical scroll bar, 0..100
    int16_t mouse_selecting;      // 1 while the left button is held after a click
    StyleFormat style_format;
    uint16_t clipboard_format;    // registered private format, 0 = none
    int16_t read_only;
    int16_t tab_width;            // 8 x tmAveCharWidth of the measuring font
    int16_t modified;
    RECT text_area;               // (0, top margin, client width, top margin + line height x lines per page)
    HGLOBAL visible_cache_handle;  // VisibleLine entries: a snapshot, then as many for the lines after an edit
    VisibleLine* visible_cache;    // locked for the view's life
    UndoRecord undo;
    uint16_t text_limit;

    // ---- bookkeeping ----
    uint16_t visible_cache_lines;  // entries in each half of the visible-line cache
    int16_t depth;                 // nesting of window procedure calls (re-entry through the parent)
    int16_t busy;                  // > 0 while a walk over paragraphs or lines runs
    int16_t dying;                 // destroyed while re-entered: freed when the outermost call returns
    int16_t deferred;              // work put off while busy (VIEW_DEFER_* bits)
    // Line counts: while lines_known, total_lines is the sum of the line
    // tables' counts over line_count_paragraphs paragraphs, and anchor_lines
    // lines lie before paragraph anchor_paragraph; laying a paragraph out
    // again adjusts both. Between an edit and its repaint an edited
    // paragraph still counts its old lines; otherwise every paragraph is
    // laid out.
    int16_t lines_known;
    uint16_t line_count_paragraphs;
    uint32_t total_lines;
    uint16_t anchor_paragraph;
    uint32_t anchor_lines;
    // The text length as WM_GETTEXTLENGTH counts it, while text_length_known:
    // the editing commands keep it, setting the text forgets it. The text
    // limit test reads it, so typing costs the same in any document.
    int16_t text_length_known;
    uint32_t text_length;
};

// ---- printing ---------------------------------------------------------------------
// The library's dialog resource shown while a document prints: a caption
// (the request's), "Printing..." and one default push button, Cancel.
#define EDIT_CANCEL_DIALOG "CANCEL_DIALOG"
enum : int { EDIT_CANCEL_BUTTON = IDCANCEL };  // the Cancel button's id (2)

// The calls liblxdsedit.so exports of the control's code, which is
// otherwise hidden (the window, drawing and kernel services it carries stay
// exported: a program takes them from the library).
extern "C" {
#pragma GCC visibility push(default)
// The window procedure of the class "LXDSEDIT".
LRESULT VIEWMGRWNDPROC(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
// Library exit: unregisters the class; returns 1.
int16_t WEP(int16_t code);
// The abort procedure VM_PRINT gives the printer (SETABORTPROC): lets the
// task's messages through; FALSE once the user pressed Cancel.
BOOL ABORTPROC(HDC hdc, int error);
// The dialog procedure of the cancel dialog: WM_INITDIALOG centres it on the
// screen, greys Close in its system menu, sets the caption (lParam) and puts
// the focus on Cancel; any WM_COMMAND cancels the job and closes the dialog.
BOOL CANCELDLGHANDLER(HWND dlg, UINT msg, WPARAM wp, LPARAM lp);
// For the enumeration of the task's top-level windows: lParam's low word is
// a window to leave alone, its high word the enable flag for every other
// one (EnableWindow). Always TRUE: the enumeration goes on.
BOOL ENABLETASKCALLBACK(HWND hwnd, LPARAM lp);
#pragma GCC visibility pop
}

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

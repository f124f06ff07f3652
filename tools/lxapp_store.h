// lxapp_store.h: lxapp's documents, kept by the record manager: one ISAM
// set, DIR/documents.dat (variable-length records) and DIR/documents.idx
// (two indexes: by name, unique; by date changed, duplicates allowed).
//
// A record, little-endian:
//   off size
//    0   4   magic "LXDC"
//    4   4   date changed: seconds since 1970 (the date index's key)
//    8   4   text length in bytes
//   12   4   FNV-1a hash of the text
//   16   2   format version, 1
//   18   2   zero
//   20  64   name, NUL-padded (the name index's key)
//   84  ..   the text: the control's styled text (style codes inline, CR LF
//            between paragraphs), without a closing zero
//
// The set is opened for each call and closed before it returns (a close
// that fails, as at a full disk, is tried again at the next call), so a
// document saved is on disk and the set closed cleanly when the call
// returns: a program killed right after loses nothing, and another program
// may use the set between two calls (while one call runs the set is open
// exclusively; a second program meets a sharing conflict then).
//
// Names are documents' names, never paths: 1 to DOC_NAME_MAX bytes, no
// slash, no control character (bytes below 32 and 127), and not "." or "..".
// Only tools/lxapp calls this.
#pragma once
#include <cstddef>
#include <cstdint>

enum : uint32_t {
    DOC_NAME_MAX = 64,      // bytes of a name: the name index's key length
    DOC_TEXT_MAX = 65535,   // bytes of a text: the control's limit
    DOC_FIXED = 84,         // the fixed part of a record
    DOC_LIST_MAX = 256,     // documents an Open list shows, the most recent first
};

enum : int {
    DOC_OK = 0,
    DOC_BAD_NAME = 1,    // not a document's name (doc_name_check says why)
    DOC_NOT_FOUND = 2,   // no document of that name
    DOC_DAMAGED = 3,     // the record is not one this program wrote whole
    DOC_TOO_LONG = 4,    // a text over DOC_TEXT_MAX bytes
    DOC_NO_STORE = 5,    // the folder or the set cannot be made or opened
    DOC_WRITE = 6,       // the record could not be written (a full disk, ...)
    DOC_NO_MEMORY = 7,
};

struct doc_store {
    char set[4096];      // DIR/documents, without an extension
    int engine_error;    // the record manager's error number of the last failure, 0 = none
    int system_error;    // errno of the last failure outside the record manager, 0 = none
    bool left_open;      // a close failed (a write of the set's header): retried before the next open
    int16_t open_datno;  // the set's data file then
};

struct doc_entry {
    char name[DOC_NAME_MAX + 1];
    uint32_t changed;
};

// The folder of the documents: $XDG_DATA_HOME/lxapp, or ~/.local/share/lxapp.
// False when neither variable gives one or it does not fit.
bool doc_default_folder(char* out, size_t size);
// Starts the record manager (once per process), makes the folder (and the
// folders above it) and the set when they are missing. DOC_OK or DOC_NO_STORE.
int doc_store_open(doc_store* s, const char* folder);
// Ends what doc_store_open started: the record manager stops (every file
// closed, a set whose close failed among them), so that the next
// doc_store_open, or any other user of the record manager in this process,
// starts it afresh. DOC_OK, or DOC_WRITE when a close failed (the manager
// is stopped all the same).
int doc_store_close(doc_store* s);
// DOC_OK, or DOC_BAD_NAME with the reason in *why (a constant text).
int doc_name_check(const char* name, size_t length, const char** why);
// The document's text (a malloc'ed buffer with a closing zero the caller
// frees) and its date. DOC_OK, DOC_BAD_NAME, DOC_NOT_FOUND, DOC_DAMAGED,
// DOC_NO_STORE, DOC_NO_MEMORY.
int doc_load(doc_store* s, const char* name, char** text, uint32_t* length, uint32_t* changed);
// Stores the text under the name (added, or in place of the one stored),
// dated `changed`. DOC_OK, DOC_BAD_NAME, DOC_TOO_LONG, DOC_NO_STORE,
// DOC_WRITE, DOC_NO_MEMORY; on failure what was stored before stays.
int doc_save(doc_store* s, const char* name, const char* text, uint32_t length, uint32_t changed);
// True when a document of that name is stored (false also when the set
// cannot be read).
bool doc_exists(doc_store* s, const char* name);
// The documents, the most recently changed first, at most `max`. DOC_OK or
// DOC_NO_STORE.
int doc_list(doc_store* s, doc_entry* out, int max, int* count);
// A sentence for a result, for a message box.
const char* doc_result_text(int result);

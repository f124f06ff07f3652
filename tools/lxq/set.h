// set.h: an ISAM set opened through the engine's exported calls for the
// record commands: the engine started, the set opened from the
// description stored in its data file (OPNRFIL), its layout read back
// (GETIFIL, GETDODA), and helpers to build search targets and read
// records in order.
#pragma once
#include "tools/lxq/schema.h"

#include <cstdint>
#include <string>
#include <vector>

struct open_set {
    std::string arg;           // the set as the user named it
    std::string params;        // the parameter file it was opened from, "" for its stored description
    std::string path;          // the data file
    std::vector<std::string> index_files;   // the set's index files
    std::vector<int> file_of_index;         // per index: its file in index_files
    int16_t datno = -1;
    bool read_only = false;
    int sectors = 16;          // the node size the engine was started with
    set_layout layout;
    std::vector<uint8_t> ifil_form;   // GETIFIL's native form, or the parameter file's (the layout's source)
    std::vector<int16_t> keynos;      // per index: its file number
};

// Starts the engine and opens the set named `arg` (data file with or
// without .dat), read-only or exclusively. EXIT_OK, or the exit status
// with the message printed: EXIT_BUSY when another program has one of the
// set's files open in a way that keeps this open out, else EXIT_FAILED.
// On success the caller ends with close_set. From the open to the close,
// SIGINT, SIGTERM and SIGHUP are only noted (interrupt.h).
// With a parameter file `params` the engine starts from it and opens every
// file it lists, as the file says (params.h); `arg` names one of its data
// files, and a set without a field description gets one from its keys
// (doda_from_keys).
int open_set_named(const std::string& arg, bool read_only, open_set* s, const std::string& params = "");
// Closes the set (CLRFIL) and stops the engine: 0, or the close's error,
// after which the files that could not be closed are still open and the
// engine running, so that the close may be tried again.
int close_set(open_set* s);
// close_set for a command that changed the set: `status`, or EXIT_FAILED
// with the message printed when the close fails (the engine then stopped).
int close_changed_set(open_set* s, int status);
// Closes the set and opens it again in the same mode, so that everything
// changed so far is on disk and the set clean there: 0, or the error of the
// close (the set still open) or of the open (*s closed, the engine stopped).
int reopen_set(open_set* s);

// The files a walk over index x reads (x null: the data file), for note_work.
std::string files_read_by(const open_set& s, const index_info* x);

// The file name of a file number of the set (the data file's for any other).
std::string file_path_of(const open_set& s, int file);
// "index \"name\"" or "the data file" for a file number of the set.
std::string file_words(const open_set& s, int file);
// The engine's error now, with its file: "error 2 (key value already exists) in index \"email\"".
std::string engine_error_words(const open_set& s);

// The record calls for the set's kind of data file: ADDREC or ADDVREC,
// RWTREC or RWTVREC (of the current record), DELREC or DELVREC. Each
// returns isam_error.
int16_t set_add(const open_set& s, std::vector<uint8_t>* image);
int16_t set_rewrite(const open_set& s, std::vector<uint8_t>* image);
int16_t set_delete(const open_set& s);
// After a search or traversal read the current record's fixed part into
// (*image), reads the whole record of a variable-length set (REDVREC);
// *n gets its length. 0 or isam_error.
int16_t set_read_whole(const open_set& s, std::vector<uint8_t>* image, size_t* n);

// A search target in key form for index x from `values` (one per key field,
// in order; fewer give a prefix): *target gets key_length bytes, *bytes the
// number of leading bytes the values fix. Bytes past them are `fill` (0x00
// for a lower bound, 0xFF for an upper one). The last value may be
// `partial` text (only its own bytes count). "" or what is wrong.
std::string build_target(const open_set& s, const index_info& x, const std::vector<std::string>& values, bool partial,
                         uint8_t fill, std::vector<uint8_t>* target, int* bytes);

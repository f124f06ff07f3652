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
    std::string path;          // the data file
    int16_t datno = -1;
    set_layout layout;
    std::vector<uint8_t> ifil_form;   // GETIFIL's native form (the layout's source)
};

// Starts the engine and opens the set named `arg` (data file with or
// without .dat), read-only or exclusively. true, or false with the message
// printed. On success the caller ends with close_set.
bool open_set_named(const std::string& arg, bool read_only, open_set* s);
void close_set(open_set* s);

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

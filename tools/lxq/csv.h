// csv.h: comma-separated values as lxq reads and writes them.
//
// Reading: the whole input is held in memory and cut into rows. A field
// may be quoted with '"'; inside quotes a doubled quote stands for one and
// commas, CR and LF are data. Rows end at LF or CR LF (a CR alone is data).
// Each row knows the line it starts on (1-based), so messages can name it;
// a malformed row (an unterminated quote, text after a closing quote) is
// returned with its error text instead of its fields, and reading goes on
// with the next line.
//
// Writing: fields that hold a comma, a quote, CR, LF, or leading or
// trailing blanks are quoted; rows end with CR LF.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct csv_row {
    uint32_t line = 0;                 // line the row starts on
    std::vector<std::string> fields;
    std::string error;                 // non-empty: the row is malformed
};

struct csv_reader {
    std::string_view text;
    size_t at = 0;
    uint32_t line = 1;
};

// Starts reading `text` (which must outlive the reader). A UTF-8 byte
// order mark at the start is skipped.
void csv_begin(csv_reader* r, std::string_view text);
// The next row into *row; false at the end of the input. A blank line
// (nothing before its end) is skipped.
bool csv_next(csv_reader* r, csv_row* row);
// Bytes consumed so far (for progress).
inline size_t csv_position(const csv_reader* r) { return r->at; }

// Appends one field / row end to `out`.
void csv_put_field(std::string* out, std::string_view field, bool first);
void csv_end_row(std::string* out);

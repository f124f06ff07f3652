// csv.cpp: the CSV reader and writer.
#include "tools/lxq/csv.h"

// Reads CSV text one row at a time and writes fields so that the same reader gets them back
// unchanged. csv_begin comes first and steps over a UTF-8 byte order mark, which would otherwise
// stick to the first field; csv_next then moves the reader's position and line number forward. It
// returns false only at the end of the text: a malformed row gives true with row->error set, so
// callers must test that before using the fields.
void csv_begin(csv_reader* r, std::string_view text) {
    r->text = text;
    r->at = 0;
    r->line = 1;
    if (text.size() >= 3 && uint8_t(text[0]) == 0xEF && uint8_t(text[1]) == 0xBB && uint8_t(text[2]) == 0xBF) r->at = 3;
}

namespace {

// Skips to just past the end of the current line (for a malformed row).
void skip_line(csv_reader* r) {
    // Dropping the rest of a bad line lets the next csv_next call start on a fresh row.
    while (r->at < r->text.size()) {
        char c = r->text[r->at++];
        if (c == '\n') {
            ++r->line;
            return;
        }
    }
}

// True at LF or CR LF; consumes it.
bool at_row_end(csv_reader* r) {
    const std::string_view& t = r->text;
    if (r->at < t.size() && t[r->at] == '\n') {
        ++r->at;
        ++r->line;
        return true;
    }
    // A CR without an LF behind it does not end a row; csv_next keeps it as field text.
    if (r->at + 1 < t.size() && t[r->at] == '\r' && t[r->at + 1] == '\n') {
        r->at += 2;
        ++r->line;
        return true;
    }
    return false;
}

}  // namespace

bool csv_next(csv_reader* r, csv_row* row) {
    const std::string_view& t = r->text;
    row->fields.clear();
    row->error.clear();
    // Blank lines are not rows.
    while (r->at < t.size() && at_row_end(r)) {
    }
    if (r->at >= t.size()) return false;
    // Taken after the blank lines are skipped, so it names the line the row starts on, even when a
    // quoted field runs over several.
    row->line = r->line;
    std::string field;
    for (;;) {
        field.clear();
        if (r->at < t.size() && t[r->at] == '"') {
            ++r->at;
            uint32_t start_line = r->line;
            bool closed = false;
            while (r->at < t.size()) {
                char c = t[r->at++];
                if (c == '"') {
                    if (r->at < t.size() && t[r->at] == '"') {
                        field += '"';
                        ++r->at;
                        continue;
                    }
                    closed = true;
                    break;
                }
                if (c == '\n') ++r->line;
                field += c;
            }
            if (!closed) {
                // The search for the closing quote has used up the text, so the next call returns
                // false.
                row->error = "quoted field opened on line " + std::to_string(start_line) + " is not closed";
                return true;
            }
            if (r->at < t.size() && t[r->at] != ',' && t[r->at] != '\n' &&
                !(t[r->at] == '\r' && r->at + 1 < t.size() && t[r->at + 1] == '\n')) {
                row->error = "text after a closing quote";
                skip_line(r);
                return true;
            }
        } else {
            size_t start = r->at;
            while (r->at < t.size()) {
                char c = t[r->at];
                if (c == ',' || c == '\n' || (c == '\r' && r->at + 1 < t.size() && t[r->at + 1] == '\n')) break;
                if (c == '"') {
                    row->error = "quote inside an unquoted field";
                    skip_line(r);
                    return true;
                }
                ++r->at;
            }
            field.assign(t.substr(start, r->at - start));
        }
        row->fields.push_back(field);
        if (r->at >= t.size()) return true;
        if (t[r->at] == ',') {
            ++r->at;
            if (r->at >= t.size()) {  // a trailing comma ends the input with an empty field
                row->fields.emplace_back();
                return true;
            }
            continue;
        }
        at_row_end(r);
        return true;
    }
}

void csv_put_field(std::string* out, std::string_view field, bool first) {
    if (!first) *out += ',';
    // A blank at either end forces quotes. Testing for an empty field first matters, because front
    // and back need at least one character.
    bool quote = !field.empty() && (field.front() == ' ' || field.back() == ' ');
    for (char c : field) {
        if (c == ',' || c == '"' || c == '\r' || c == '\n') {
            quote = true;
            break;
        }
    }
    if (!quote) {
        *out += field;
        return;
    }
    *out += '"';
    for (char c : field) {
        // Quotes inside are doubled: a"b is written as "a""b", which csv_next turns back into a"b.
        if (c == '"') *out += '"';
        *out += c;
    }
    *out += '"';
}

void csv_end_row(std::string* out) { *out += "\r\n"; }

// common.h: what every lxq command shares: exit statuses, messages with
// the engine's error texts, starting and stopping the engine, and the
// number formats of the reports.
#pragma once
#include <cstdint>
#include <string>

// Exit statuses of every command.
enum : int {
    EXIT_OK = 0,       // done; `check`: no defect
    EXIT_PROBLEM = 1,  // ran, and found what the user should look at: `check` found defects,
                       // `get` found no record, `import` skipped bad rows or (--strict) refused
                       // the input, `add`/`update`/`delete` refused by the engine
    EXIT_FAILED = 2,   // could not run: bad usage, a file that cannot be read or opened
};

// "error 2 (key value already exists)": the number with its text from the
// engine's message table, blanks around the text trimmed; a number without
// a text is shown alone. For error 12 and the I/O errors the system's
// reason (from system_io_code) is added when there is one.
std::string error_text_of(int error);
// error_text_of for the most relevant error word of the engine now
// (isam_error, else error_code).
int engine_last_error();

// Prints "lxq: <what>" to standard error.
void say_error(const std::string& what);

// Starts the engine for ISAM work with nodes of `sectors` sectors of 128
// bytes: 0 or the engine's error. Search targets are passed in key form.
int engine_start(int sectors);
// Closes every file and stops the engine.
void engine_stop();

// 1234567 -> "1,234,567"
std::string grouped(uint64_t n);
// "12.3%" of part/whole (whole 0: "-")
std::string percent(double part, double whole);
// Hexadecimal with 0x and 8 digits.
std::string hex32(uint32_t v);

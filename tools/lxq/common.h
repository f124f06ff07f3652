// common.h: what every lxq command shares: exit statuses, messages with
// the engine's error texts, starting and stopping the engine, and the
// number formats of the reports.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Exit statuses of every command.
enum : int {
    EXIT_OK = 0,       // done; `check`: no defect
    EXIT_PROBLEM = 1,  // ran, and found what the user should look at: `check` found defects,
                       // `get` found no record, `import` skipped bad rows or (--strict) refused
                       // the input, `add`/`update`/`delete` refused by the engine
    EXIT_FAILED = 2,   // could not run: bad usage, a file that cannot be read or opened
    EXIT_BUSY = 3,     // the set is open in another program in a way that keeps this command out
};
// Not chosen by a command: the engine's internal-error stop ends the
// process with KERNEL_EXITWINDOWS_STATUS (99), after the line that
// note_work prepares.

// "error 2 (key value already exists)": the number with its text from the
// engine's message table, blanks around the text trimmed; a number without
// a text is shown alone. For error 12 and the I/O errors the system's
// reason (from system_io_code) is added when there is one.
std::string error_text_of(int error);
// error_text_of for the most relevant error word of the engine now
// (isam_error, else error_code).
int engine_last_error();

// "" when the engine keeps the file name `name` whole, else what is wrong
// with it: the engine cuts names of more than FILE_NAME_LONGEST (254)
// bytes, so such a name would reach another file.
std::string name_too_long(const std::string& name);

// How another program has `file` open, when that keeps out an open for
// changing it (`to_change`: the file to itself) or for reading it while
// nobody writes: "exclusively", "for writing" or "for reading"; "" when no
// other program's open is in the way (the file cannot be read at all, or
// the way is free). Found by opening the file as the engine does, with
// the platform's sharing modes, and closing it again.
std::string other_program_use(const std::string& file, bool to_change);
// other_program_use for each of `files` in turn: the first use found, with
// its file in *file; "" when no other program's open is in the way.
std::string first_other_program_use(const std::vector<std::string>& files, bool to_change, std::string* file);
// The message for a set whose `file` another program has open (`use` from
// other_program_use), with what the command needs.
std::string open_elsewhere_words(const std::string& file, const std::string& use, bool to_change);

// Prints "lxq: <what>" to standard error.
void say_error(const std::string& what);

// Starts the engine for ISAM work with nodes of `sectors` sectors of 128
// bytes: 0 or the engine's error. Search targets are passed in key form.
int engine_start(int sectors);
// What engine_start does before the start itself (the library loaded, the
// notice before an internal-error stop installed), for a call that starts
// the engine on its own (a parameter file's).
void engine_prepare();
// The most the engine's buffers (as engine_start sets them up) may hold
// that is not yet written, in bytes, with nodes of `sectors` sectors: every
// node buffer and data page changed, and the files' headers.
uint64_t engine_unwritten_most(int sectors);
// Whether `error` from the engine means that a transfer of a file failed
// (or a change could not be taken back after one), so that going on with
// the next record would fail the same way: seek, read, write, reacquire,
// position space, save, undo.
bool is_transfer_error(int error);
// Whether the system's reason for the engine's last failed transfer is a
// full disk: ENOSPC in system_io_code, or as the platform's last failed
// file call (kernel_last_error). Asked only right after a transfer error.
bool engine_disk_full();
// engine_start for a command that opens a set: SIGINT, SIGTERM and SIGHUP
// only noted from now on (interrupt.h). EXIT_OK, or EXIT_FAILED with the
// message printed and the signals released.
int engine_start_for_set(int sectors);
// Closes every file and stops the engine.
void engine_stop();

struct progress;
// What the command works on now, for the one line that comes before the
// engine's internal-error stop (a structure in a file that the engine did
// not write, such as a damaged index node): it names `files` and says that
// `lxq check SET` shows the damage and a rebuild repairs it. `set` is the
// set as the user named it; `bar`, when drawn, is erased before the line.
// engine_start installs the notice that prints it.
void note_work(const std::string& set, const std::string& files, progress* bar = nullptr);

// 1234567 -> "1,234,567"
std::string grouped(uint64_t n);
// "12.3%" of part/whole (whole 0: "-")
std::string percent(double part, double whole);
// Hexadecimal with 0x and 8 digits.
std::string hex32(uint32_t v);

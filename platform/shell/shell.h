// shell.h: stand-in for the SHELL services the modules use: the registration
// database and WinExec.
//
// The registration database is one text file per user,
// $XDG_CONFIG_HOME/lx/reg.dat (or ~/.config/lx/reg.dat), one line per key:
//     key = value
// A key is a path of names joined by backslashes below the classes root
// ("lxaDoc.Document\shell\open\command"); names compare without regard to
// ASCII case. A key exists when it or a key below it has a line, so the
// parents of a stored key exist too and hold the empty value. The value runs
// from behind " = " to the end of the line, blanks included (a CR before the
// line end is dropped). The file is read as untrusted input: lines without
// " = ", with a name that could not be stored, or longer than the limits
// below are ignored (and kept as they are by writers); a file larger than
// REG_MAX_FILE is refused with ERROR_BADDB. Writers replace the file as a whole
// (a temporary file renamed over it) under a lock file, so a reader never
// sees half a change.
//
// WinExec starts a program with posix_spawn; no shell ever sees the text.
// Everything here is single-threaded, as the modules are.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/kernel/kernel.h"

typedef uint32_t HKEY;
typedef int32_t LONG;

// The root every key of the file lies below. Keys opened with RegOpenKey get
// other values; no opened key is ever equal to the root.
#define HKEY_CLASSES_ROOT ((HKEY)1)

enum : LONG {
    ERROR_SUCCESS = 0,
    ERROR_BADDB = 1,        // the file cannot be read (other than being absent)
    ERROR_BADKEY = 2,       // no such key, or a key handle that is not open
    ERROR_CANTOPEN = 3,     // no free key handle
    ERROR_CANTREAD = 4,     // the value does not fit the caller's buffer
    ERROR_CANTWRITE = 5,    // the file cannot be written
    ERROR_OUTOFMEMORY = 6,
    ERROR_INVALID_PARAMETER = 7,  // a name or value the file cannot hold
};
enum : DWORD { REG_SZ = 1 };
enum : size_t {
    REG_MAX_KEY = 1024,     // bytes of a full key path
    REG_MAX_VALUE = 2048,   // bytes of a value
    REG_MAX_LINE = REG_MAX_KEY + 3 + REG_MAX_VALUE,
    REG_MAX_FILE = 1u << 20,
};

// Opens `subkey` below `key` (null or "" opens `key` itself again). The key
// must exist. *result receives a new handle for RegCloseKey. Returns
// ERROR_SUCCESS, ERROR_BADKEY (no such key or `key` not open),
// ERROR_CANTOPEN (all handles in use), ERROR_INVALID_PARAMETER, ERROR_BADDB.
LONG RegOpenKey(HKEY key, const char* subkey, HKEY* result);
// Like RegOpenKey, but creates the key (with the empty value) when absent.
// Returns the same numbers and ERROR_CANTWRITE.
LONG RegCreateKey(HKEY key, const char* subkey, HKEY* result);
// Releases a handle from RegOpenKey or RegCreateKey. ERROR_SUCCESS or
// ERROR_BADKEY (not open; the root is never closed).
LONG RegCloseKey(HKEY key);
// Reads the value of `subkey` below `key` (null or "": `key` itself) into
// `value` as a NUL-terminated string. *size is the buffer's size in bytes on
// entry and the bytes stored, NUL included, on return. A value that does not
// fit is not cut: the call returns ERROR_CANTREAD, stores "" and sets *size
// to the size needed. Other returns: ERROR_SUCCESS, ERROR_BADKEY,
// ERROR_INVALID_PARAMETER, ERROR_BADDB.
LONG RegQueryValue(HKEY key, const char* subkey, char* value, LONG* size);
// Stores `value` (of `length` bytes, or up to its NUL when `length` is 0) as
// the value of `subkey` below `key`, creating the key. `type` must be REG_SZ.
// Names may not hold '=', control characters or empty parts; values no line
// ends or NUL. Returns ERROR_SUCCESS, ERROR_BADKEY, ERROR_INVALID_PARAMETER,
// ERROR_CANTWRITE, ERROR_BADDB.
LONG RegSetValue(HKEY key, const char* subkey, DWORD type, const char* value, DWORD length);
// Removes `subkey` below `key` and every key below it. ERROR_SUCCESS,
// ERROR_BADKEY (no such key), ERROR_INVALID_PARAMETER, ERROR_CANTWRITE,
// ERROR_BADDB.
LONG RegDeleteKey(HKEY key, const char* subkey);

// Calls `fn` for every stored line of `below` (null or "": all) and the
// keys under it, in file order, with the full key below the classes root and
// its value; stops early when `fn` returns false. ERROR_SUCCESS (also for an
// absent file) or ERROR_BADDB.
LONG shell_reg_list(const char* below, bool (*fn)(const char* key, const char* value, void* context),
                    void* context);
// The path of the file ($XDG_CONFIG_HOME/lx/reg.dat or ~/.config/lx/reg.dat).
// Returns false when neither variable is set or the path does not fit.
bool shell_reg_path(char* out, size_t size);

// Results of WinExec below 32.
enum : UINT {
    WINEXEC_NO_MEMORY = 0,       // the system could not make the process
    WINEXEC_FILE_NOT_FOUND = 2,  // also an empty command line
    WINEXEC_PATH_NOT_FOUND = 3,  // a folder of the path is missing or not a folder
    WINEXEC_ACCESS_DENIED = 5,   // not executable, or a folder
    WINEXEC_BAD_FORMAT = 11,     // not a program the system can start
};
// Starts the program named by the first word of `command_line` (leading
// blanks skipped; the word ends at the first blank or tab; a word without a
// slash is looked up in PATH) and hands it the rest of the line, after the
// blanks that follow the word, as one argument; a line with nothing behind
// the word gives no argument. No shell takes part. `show` (an SW_ number of
// user.h) is accepted and ignored: there is no screen. Returns a number above 31 (an instance value
// made from the process id) on success, else one of the WINEXEC_ numbers.
// The child is not waited for; see shell_wait_child.
UINT WinExec(const char* command_line, UINT show);
// Tests: the process id of the last child WinExec started (0 = none).
int32_t shell_last_child(void);
// Tests: waits at most `timeout_ms` for child `pid` to end. Returns its exit
// status (0..255), 128 + signal when a signal ended it, or -1 on timeout or
// when it is not a child.
int shell_wait_child(int32_t pid, int timeout_ms);

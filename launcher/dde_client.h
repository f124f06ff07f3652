// dde_client.h: the pieces of the launcher's exchange with the main
// application that do not depend on the window: checking the command text,
// the execute command block, and the command line that starts the
// application through its registered open command. Only launcher/ calls this.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/kernel/kernel.h"

// Fixed texts of the exchange.
#define LAUNCHER_SERVICE "lxapp"
#define LAUNCHER_TOPIC "system"
#define LAUNCHER_OPEN_KEY "lxaDoc.Document\\shell\\open\\command"
#define LAUNCHER_NAME_OPTION " -n"
#define LAUNCHER_EXECUTE_PREFIX "[new(\""
#define LAUNCHER_EXECUTE_SUFFIX "\")]"

// Size of the buffer the registered open command is read into, NUL included.
enum : int { LAUNCHER_VALUE_SIZE = 260 };

// The longest command text handed on, in bytes: a name is at most the
// longest file name the platform accepts (without its NUL).
enum : size_t { LAUNCHER_TEXT_MAX = KERNEL_PATH_MAX - 1 };

// Results of the functions below.
enum : int {
    LAUNCHER_OK = 0,
    LAUNCHER_QUOTE = 1,    // the text holds a quotation mark
    LAUNCHER_CONTROL = 2,  // the text holds a control character (below 32, or 127)
    LAUNCHER_NO_MEMORY = 3,
    LAUNCHER_TOO_LONG = 4,  // the text is longer than LAUNCHER_TEXT_MAX bytes
};

// Whether `text` may go inside the quoted execute command. A quotation mark
// would end the quoted name and let the rest of the text add commands of
// its own; control characters have no place in a name; a text longer than
// LAUNCHER_TEXT_MAX names no file. Returns LAUNCHER_OK, LAUNCHER_TOO_LONG
// (*at, when not null, receives the text's length), LAUNCHER_QUOTE or
// LAUNCHER_CONTROL (*at receives the offset of the first byte refused).
int launcher_check_text(const char* text, size_t* at);

// The execute command for `text`: prefix, text, suffix and a NUL in a new
// movable, DDE-shareable block. Returns the block (the caller frees it), or
// 0 when memory refuses.
HGLOBAL launcher_execute_block(const char* text);

// The command line that starts the application: the registered command `value`
// up to its first blank (all of it without one), then " -n" and `text`
// directly behind it. Returns a new block holding the NUL-terminated line
// (the caller frees it), or 0 when memory refuses.
HGLOBAL launcher_open_command(const char* value, const char* text);

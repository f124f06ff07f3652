// runtime.h: the small run-time services the whole engine shares: bounded
// string copy, copy-and-advance over a byte cursor, the run-time text
// streams (_QNRT_FOPEN) with the token reader of parameter files,
// temporary names (TMPNAME) and the current time.
//
// Streams go through the kernel's file service, so the file faults of the
// kernel reach them. Any engine module may call these.
#pragma once
#include "engine/core/lxdsqarn.h"
#include "platform/kernel/kernel.h"

#include <cstddef>
#include <cstdint>

// ---- strings and bytes --------------------------------------------------------------
// Copies at most n - 1 bytes of `src` and a NUL into `dst`; a null `src`
// fills all n bytes with 0. n == 0 (or a null `dst`) does nothing. Returns
// the length copied.
size_t rt_copy(char* dst, const char* src, size_t n);
// Copies `length` bytes from `src` to *cursor and advances the cursor.
void rt_put_advance(uint8_t** cursor, const void* src, size_t length);
// Copies `length` bytes from *cursor to `dst` and advances the cursor.
void rt_get_advance(const uint8_t** cursor, void* dst, size_t length);
// True when all `length` bytes at `p` equal `byte`.
bool rt_all_bytes(const uint8_t* p, size_t length, uint8_t byte);

// ---- streams ---------------------------------------------------------------------------
enum : int {
    RT_NAME_MAX = 254,     // characters of a stream's name that are used
    RT_MODE_MAX = 7,       // characters of its mode that are used
    RT_TOKEN_SIZE = 256,   // a token as the reader hands it out: 255 characters and a NUL
    RT_WINDOW = 256,       // bytes read from the file at a time
};

struct QNRT_STREAM {
    HFILE handle;
    bool can_read;
    bool can_write;
    bool text;                  // opened without "b": a ^Z byte ends what is read
    bool at_end;                // a read returned nothing
    bool failed;                // a read or write failed
    uint32_t offset;            // file position of window[0]
    uint32_t write_offset;      // where the next rt_write goes
    uint32_t window_length;     // bytes valid in window
    uint32_t window_pos;        // next byte to hand out
    uint8_t window[RT_WINDOW];
    char name[RT_NAME_MAX + 1];
    char mode[RT_MODE_MAX + 1];
};

// Opens a stream; see _QNRT_FOPEN in lxdsqarn.h. "r" opens for reading
// (others may read and write), "w" creates or empties, "a" appends (creates
// when missing); "+" adds the other direction. A stream is read as text
// unless the mode has "b": a ^Z byte (0x1A) ends it, as the end of the file
// does ("t" asks for text, which is the default). Writing is the same in
// both.
QNRT_STREAM* rt_open(const char* name, const char* mode);
// Closes and frees; 0 or -1 (the system refused the close).
int rt_close(QNRT_STREAM* stream);
// Reads the next blank-separated token (blanks, tabs, line ends and other
// control characters separate tokens) into `token` (RT_TOKEN_SIZE bytes); a
// longer token is cut to 255 characters and the rest of it skipped. Returns
// the token's length (cut), 0 at the end of the stream, -1 when the read
// failed or the stream cannot be read.
int rt_read_token(QNRT_STREAM* stream, char* token);
// The formatted reader of parameter files: `format` holds conversions "%d"
// (int*, a signed decimal number) and "%s" (char*, RT_TOKEN_SIZE bytes);
// other characters of the format are ignored. Reads one token per
// conversion and returns the number of values assigned: fewer than asked at
// the end of the stream, after a read failure, at a token that is not a
// number where "%d" wanted one, or at a token longer than 255 characters
// (such a token is consumed and assigned to nothing: a name is never cut
// silently). A number beyond the range of int32_t is limited to that range;
// callers narrow it.
int rt_scan(QNRT_STREAM* stream, const char* format, ...);
// Writes `length` bytes at the end of what was written so far. 0, or E_WRITE
// when the stream cannot be written or the write fell short.
int rt_write(QNRT_STREAM* stream, const void* data, uint32_t length);

// ---- time ------------------------------------------------------------------------------
// Seconds since 1 January 1970, for time stamps.
uint32_t rt_time(void);

// runtime.cpp: bounded copy, byte cursors, run-time streams and their token
// reader, temporary names, time.
#include "engine/core/runtime.h"

#include "engine/core/errors.h"
#include "engine/core/memory.h"

#include <cstdarg>
#include <cstring>

// ---- strings and bytes --------------------------------------------------------------

size_t rt_copy(char* dst, const char* src, size_t n) {
    // For n = 4 and "abcdef" the loop below stops at len 3, so dst gets "abc" and a NUL and 3 is
    // returned. Bytes behind the NUL keep their old contents, unlike the null-source case.
    if (!dst || n == 0) return 0;
    if (!src) {
        std::memset(dst, 0, n);
        return 0;
    }
    size_t len = 0;
    while (len + 1 < n && src[len]) ++len;
    std::memcpy(dst, src, len);
    dst[len] = '\0';
    return len;
}

void rt_put_advance(uint8_t** cursor, const void* src, size_t length) {
    // The test lets callers pass a null pointer with length 0, which memcpy itself does not allow.
    if (length) std::memcpy(*cursor, src, length);
    *cursor += length;
}

void rt_get_advance(const uint8_t** cursor, void* dst, size_t length) {
    if (length) std::memcpy(dst, *cursor, length);
    *cursor += length;
}

bool rt_all_bytes(const uint8_t* p, size_t length, uint8_t byte) {
    for (size_t i = 0; i < length; ++i)
        if (p[i] != byte) return false;
    return true;
}

// ---- streams ---------------------------------------------------------------------------

namespace {

// The parameter is unsigned, so bytes from 0x80 up belong to tokens, while NUL counts as a blank.
bool is_blank(uint8_t c) { return c <= ' '; }

constexpr uint8_t TEXT_END = 0x1A;  // ^Z: the end of a text stream

// Next byte of the stream, or -1 at the end or after a failure. One read of
// the file per RT_WINDOW bytes.
int next_byte(QNRT_STREAM* s) {
    if (s->window_pos < s->window_length) {
        uint8_t c = s->window[s->window_pos];
        if (c == TEXT_END && s->text) {
            // The window stays where it is: every later read ends here too.
            s->at_end = true;
            return -1;
        }
        ++s->window_pos;
        return c;
    }
    if (s->at_end || s->failed) return -1;
    s->offset += s->window_length;
    s->window_length = s->window_pos = 0;
    if (_llseek(s->handle, static_cast<int32_t>(s->offset), 0) < 0) {
        s->failed = true;
        return -1;
    }
    UINT got = _lread(s->handle, s->window, RT_WINDOW);
    if (got == static_cast<UINT>(HFILE_ERROR)) {
        s->failed = true;
        return -1;
    }
    if (got == 0) {
        s->at_end = true;
        return -1;
    }
    s->window_length = got;
    return next_byte(s);
}

// Parses a signed decimal number; false when `t` is not one.
bool parse_number(const char* t, int* out) {
    const char* p = t;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (*p < '0' || *p > '9') return false;
    int64_t v = 0;
    // Once v passes INT32_MAX further digits are consumed but not added, so v stays below 2^35 and
    // cannot overflow. 99999999999 stops at 9999999999 and is then limited to 2147483647.
    for (; *p >= '0' && *p <= '9'; ++p)
        if (v <= INT32_MAX) v = v * 10 + (*p - '0');
    // Trailing characters refuse the whole token, as in "12x".
    if (*p) return false;
    if (negative) v = -v;
    if (v > INT32_MAX) v = INT32_MAX;
    if (v < INT32_MIN) v = INT32_MIN;
    *out = static_cast<int>(v);
    return true;
}

}  // namespace

QNRT_STREAM* rt_open(const char* name, const char* mode) {
    if (!name || !mode || !mode[0]) return nullptr;
    char kind = mode[0];
    bool plus = false, binary = false;
    for (int i = 1; i < RT_MODE_MAX && mode[i]; ++i) {
        if (mode[i] == '+') plus = true;
        else if (mode[i] == 'b') binary = true;
        else if (mode[i] != 't') return nullptr;
    }
    if (kind != 'r' && kind != 'w' && kind != 'a') return nullptr;

    QNRT_STREAM* s = static_cast<QNRT_STREAM*>(mb_alloc(sizeof(QNRT_STREAM)));
    if (!s) return nullptr;
    rt_copy(s->name, name, sizeof s->name);
    rt_copy(s->mode, mode, sizeof s->mode);
    s->can_read = kind == 'r' || plus;
    s->can_write = kind != 'r' || plus;
    s->text = !binary;
    if (kind == 'r') {
        s->handle = _lopen(s->name, (plus ? OF_READWRITE : OF_READ) | OF_SHARE_DENY_NONE);
    } else if (kind == 'w') {
        s->handle = _lcreat(s->name, 0);
    } else {
        s->handle = _lopen(s->name, (plus ? OF_READWRITE : OF_WRITE) | OF_SHARE_DENY_NONE);
        if (s->handle == HFILE_ERROR && kernel_last_error() == 2) s->handle = _lcreat(s->name, 0);
        uint32_t length = 0;
        if (s->handle != HFILE_ERROR && kernel_file_length(s->handle, &length) != 0) {
            _lclose(s->handle);
            s->handle = HFILE_ERROR;
        }
        s->write_offset = length;
    }
    if (s->handle == HFILE_ERROR) {
        mb_free(s);
        return nullptr;
    }
    return s;
}

int rt_close(QNRT_STREAM* s) {
    if (!s) return 0;
    int rc = _lclose(s->handle) == 0 ? 0 : -1;
    // Freed even when the close was refused; the stream must not be used again after either
    // result.
    mb_free(s);
    return rc;
}

namespace {

// rt_read_token, saying in *cut whether the token had more than 255
// characters.
int read_token(QNRT_STREAM* s, char* token, bool* cut) {
    token[0] = '\0';
    *cut = false;
    if (!s || !s->can_read) return -1;
    int c = next_byte(s);
    while (c >= 0 && is_blank(static_cast<uint8_t>(c))) c = next_byte(s);
    if (c < 0) return s->failed ? -1 : 0;
    int n = 0;
    while (c >= 0 && !is_blank(static_cast<uint8_t>(c))) {
        if (n < RT_TOKEN_SIZE - 1) token[n++] = static_cast<char>(c);
        else *cut = true;
        c = next_byte(s);
    }
    token[n] = '\0';
    return s->failed ? -1 : n;  // a token cut by a failed read is no token
}

}  // namespace

int rt_read_token(QNRT_STREAM* s, char* token) {
    bool cut = false;
    return read_token(s, token, &cut);
}

int rt_scan(QNRT_STREAM* s, const char* format, ...) {
    if (!s || !format) return 0;
    va_list args;
    va_start(args, format);
    int assigned = 0;
    char token[RT_TOKEN_SIZE];
    for (const char* f = format; *f; ++f) {
        if (*f != '%') continue;
        char conversion = *++f;
        if (conversion != 'd' && conversion != 's') break;
        bool cut = false;
        if (read_token(s, token, &cut) <= 0 || cut) break;
        if (conversion == 's') {
            rt_copy(va_arg(args, char*), token, RT_TOKEN_SIZE);
        } else {
            int value;
            if (!parse_number(token, &value)) break;
            *va_arg(args, int*) = value;
        }
        ++assigned;
    }
    va_end(args);
    return assigned;
}

int rt_write(QNRT_STREAM* s, const void* data, uint32_t length) {
    if (!s || !s->can_write) return E_WRITE;
    if (length == 0) return 0;
    if (_llseek(s->handle, static_cast<int32_t>(s->write_offset), 0) < 0) return E_WRITE;
    UINT put = _lwrite(s->handle, data, length);
    if (put == static_cast<UINT>(HFILE_ERROR)) return E_WRITE;
    // Counts a short write too: if 60 of 100 bytes were written, the call fails but the next one
    // continues behind those 60.
    s->write_offset += put;
    return put == length ? 0 : E_WRITE;
}

extern "C" QNRT_STREAM* _QNRT_FOPEN(const char* name, const char* mode) { return rt_open(name, mode); }

extern "C" int16_t _QNRT_FCLOSE(QNRT_STREAM* stream) { return static_cast<int16_t>(rt_close(stream)); }

// ---- temporary names and time ---------------------------------------------------------

extern "C" int16_t TMPNAME(char* buffer, int32_t size) {
    char name[512];
    if (kernel_temp_name(name, sizeof name) != 0) return static_cast<int16_t>(set_error(E_SYSTEM_FAILURE));
    size_t length = std::strlen(name);
    // The size <= 0 test must precede the cast, which would turn a negative size into a huge one.
    // Equality fails because the NUL needs a byte: a 12-character name needs size 13.
    if (!buffer || size <= 0 || length >= static_cast<size_t>(size))
        return static_cast<int16_t>(set_error(E_BUFFER_TOO_SMALL));
    std::memcpy(buffer, name, length + 1);
    return static_cast<int16_t>(set_error(0));
}

uint32_t rt_time(void) { return kernel_time(); }

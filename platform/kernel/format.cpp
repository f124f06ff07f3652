// format.cpp: the system's formatted output (wvsprintf and its bounded forms).
// Conversions: %[-#0][width][.precision][l]{c d i u x X s} and %%. Without
// `l` a number is 16 bits, taken from an int argument and cut to 16 bits;
// with `l` it is 32 bits, taken from a 32-bit argument (int32_t/uint32_t).
// Any other character after '%' is copied as it stands. The output is always
// NUL-terminated and never passes the given size.
#include "platform/kernel/kernel.h"

#include <cstring>

namespace {

constexpr size_t WVSPRINTF_LIMIT = 1024;

struct out_buf {
    char* p;
    size_t size;  // including the NUL
    size_t used;
};

void put_char(out_buf* o, char c) {
    if (o->used + 1 < o->size) o->p[o->used++] = c;
}

void put_repeat(out_buf* o, char c, int count) {
    for (int i = 0; i < count; ++i) put_char(o, c);
}

// One conversion directive: the flags, width and precision between '%' and
// its conversion letter.
struct directive {
    bool left;
    bool alt;
    bool zero;
    int width;
    int precision;  // -1 = none
};

// Emits `body` (length n) with an optional sign/prefix, zero padding for the
// precision, and padding to the width.
void put_field(out_buf* o, const directive& d, const char* prefix, const char* body, int n, bool numeric) {
    int prefix_len = static_cast<int>(std::strlen(prefix));
    int zeros = 0;
    if (numeric && d.precision > n) zeros = d.precision - n;
    int total = prefix_len + zeros + n;
    int pad = d.width > total ? d.width - total : 0;
    bool zero_pad = numeric && d.zero && !d.left && d.precision < 0;
    if (!d.left && !zero_pad) put_repeat(o, ' ', pad);
    for (int i = 0; i < prefix_len; ++i) put_char(o, prefix[i]);
    if (zero_pad) put_repeat(o, '0', pad);
    put_repeat(o, '0', zeros);
    for (int i = 0; i < n; ++i) put_char(o, body[i]);
    if (d.left) put_repeat(o, ' ', pad);
}

// Digits of `v` in `base`, most significant first; returns the count.
int to_digits(uint32_t v, unsigned base, bool upper, char* out) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char rev[16];
    int n = 0;
    do {
        rev[n++] = digits[v % base];
        v /= base;
    } while (v);
    for (int i = 0; i < n; ++i) out[i] = rev[n - 1 - i];
    return n;
}

}  // namespace

int wvsprintf_n(char* out, size_t size, const char* format, va_list args) {
    if (!out || size == 0) return 0;
    out_buf o{out, size, 0};
    if (!format) format = "";
    for (const char* f = format; *f; ++f) {
        if (*f != '%') {
            put_char(&o, *f);
            continue;
        }
        ++f;
        if (*f == '\0') break;
        if (*f == '%') {
            put_char(&o, '%');
            continue;
        }
        directive d{false, false, false, 0, -1};
        for (;; ++f) {
            if (*f == '-') d.left = true;
            else if (*f == '#') d.alt = true;
            else if (*f == '0') d.zero = true;
            else break;
        }
        while (*f >= '0' && *f <= '9') {
            if (d.width < 10000) d.width = d.width * 10 + (*f - '0');
            ++f;
        }
        if (*f == '.') {
            ++f;
            d.precision = 0;
            while (*f >= '0' && *f <= '9') {
                if (d.precision < 10000) d.precision = d.precision * 10 + (*f - '0');
                ++f;
            }
        }
        bool is_long = false;
        if (*f == 'l' || *f == 'L') {
            is_long = true;
            ++f;
        }
        char digits[16];
        switch (*f) {
        case '\0':
            --f;  // the loop's ++f then ends at the NUL
            break;
        case 'c': {
            char c = static_cast<char>(va_arg(args, int));
            put_field(&o, d, "", &c, 1, false);
            break;
        }
        case 's': {
            const char* str = va_arg(args, const char*);
            if (!str) str = "(null)";
            int n = 0;
            while (str[n] && (d.precision < 0 || n < d.precision)) ++n;
            put_field(&o, d, "", str, n, false);
            break;
        }
        case 'd':
        case 'i': {
            int32_t v = is_long ? static_cast<int32_t>(va_arg(args, int)) : static_cast<int16_t>(va_arg(args, int));
            uint32_t mag = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
            int n = (d.precision == 0 && v == 0) ? 0 : to_digits(mag, 10, false, digits);
            put_field(&o, d, v < 0 ? "-" : "", digits, n, true);
            break;
        }
        case 'u':
        case 'x':
        case 'X': {
            uint32_t v = is_long ? static_cast<uint32_t>(va_arg(args, unsigned int))
                                 : static_cast<uint16_t>(va_arg(args, unsigned int));
            unsigned base = *f == 'u' ? 10 : 16;
            int n = (d.precision == 0 && v == 0) ? 0 : to_digits(v, base, *f == 'X', digits);
            const char* prefix = (d.alt && base == 16 && v != 0) ? (*f == 'X' ? "0X" : "0x") : "";
            put_field(&o, d, prefix, digits, n, true);
            break;
        }
        default:
            put_char(&o, *f);
            break;
        }
    }
    out[o.used] = '\0';
    return static_cast<int>(o.used);
}

int wsprintf_n(char* out, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = wvsprintf_n(out, size, format, args);
    va_end(args);
    return n;
}

int wvsprintf(char* out, const char* format, va_list args) {
    return wvsprintf_n(out, WVSPRINTF_LIMIT, format, args);
}

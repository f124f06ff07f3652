// Tests of the formatted output: conversions, flags, 16- and 32-bit numbers,
// and the bound.
#include "platform/kernel/kernel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Formats into a 256-byte buffer and returns the text, checking on the way that the returned count
// equals its length without the terminator. Arguments go on with the types the caller gave, which
// is why the %l cases cast to 32-bit types.
template <typename... A>
std::string fmt(const char* format, A... args) {
    char out[256];
    int n = wsprintf_n(out, sizeof out, format, args...);
    EXPECT_EQ(int(std::strlen(out)), n);
    return out;
}

TEST(Format, Conversions) {
    EXPECT_EQ("42 -7 x %", fmt("%d %i %c %%", 42, -7, 'x'));
    EXPECT_EQ("ab(null)", fmt("%s%s", "ab", static_cast<const char*>(nullptr)));
    // The # prefix takes the case of the conversion letter and is left out for zero, so the last
    // %#x gives a plain 0.
    EXPECT_EQ("ff FF 0xff 0XFF 0", fmt("%x %X %#x %#X %#x", 255, 255, 255, 255, 0));
    EXPECT_EQ("q", fmt("%q"));        // unknown conversion copied
    EXPECT_EQ("end", fmt("end%"));    // a lone % at the end is dropped
    EXPECT_EQ("", fmt(nullptr));
}

// Without l the low 16 bits are kept and then read as signed or unsigned: 40000 - 65536 = -25536,
// and 70000 - 65536 = 4464.
TEST(Format, NumbersAre16BitsWithoutL) {
    EXPECT_EQ("-25536", fmt("%d", 40000));
    EXPECT_EQ("4464", fmt("%u", 70000));
    EXPECT_EQ("-32768 32767 65535", fmt("%d %d %u", -32768, 32767, -1));
    EXPECT_EQ("ffff", fmt("%x", -1));
    EXPECT_EQ("-70000 4000000000 1234abcd", fmt("%ld %lu %lx", int32_t(-70000), uint32_t(4000000000u),
                                                uint32_t(0x1234abcd)));
    EXPECT_EQ("-2147483648", fmt("%ld", INT32_MIN));
    // The conversion ends at the first x after l; the second x is ordinary text.
    EXPECT_EQ("P1234abcdx", fmt("P%lxx", uint32_t(0x1234abcd)));
}

TEST(Format, WidthPrecisionAndFlags) {
    struct row { const char* format; int value; const char* want; };
    // Precision pads the digits first, then the sign is added, then width pads the whole: -7 under
    // %8.3d becomes 007, -007 and then four blanks before it. A minus flag overrides 0, and the 0x
    // prefix counts towards the width.
    const row rows[] = {
        {"[%5d]", 42, "[   42]"},  {"[%-5d]", 42, "[42   ]"}, {"[%05d]", -42, "[-0042]"},
        {"[%.3d]", 7, "[007]"},     {"[%8.3d]", -7, "[    -007]"}, {"[%-06d]", 5, "[5     ]"},
        {"[%.0d]", 0, "[]"},        {"[%04x]", 0x2f, "[002f]"}, {"[%#06x]", 0x2f, "[0x002f]"},
        {"[%1d]", 12345, "[12345]"}, {"[%3c]", 'z', "[  z]"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.format);
        EXPECT_EQ(r.want, fmt(r.format, r.value));
    }
    EXPECT_EQ("[ab  ]", fmt("[%-4s]", "ab"));
    EXPECT_EQ("[  ab]", fmt("[%4s]", "ab"));
    EXPECT_EQ("[ab]", fmt("[%.2s]", "abcdef"));
    EXPECT_EQ("[   ab]", fmt("[%5.2s]", "abcdef"));
}

TEST(Format, OutputIsBounded) {
    char out[8];
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(4, wsprintf_n(out, 5, "abcdefgh"));
    EXPECT_STREQ("abcd", out);
    // Size 5 allows four characters and the terminator at out[4], so out[5] must keep its fill.
    EXPECT_EQ('x', out[5]);
    EXPECT_EQ(4, wsprintf_n(out, 5, "%ld", int32_t(1234567)));  // cut inside a number
    EXPECT_STREQ("1234", out);
    EXPECT_EQ(0, wsprintf_n(out, 1, "abc"));
    EXPECT_STREQ("", out);
    out[0] = 'x';
    // With size 0 not even a terminator is written, unlike size 1, which leaves an empty string.
    EXPECT_EQ(0, wsprintf_n(out, 0, "abc"));
    EXPECT_EQ('x', out[0]);
    EXPECT_EQ(0, wsprintf_n(nullptr, 10, "abc"));
    EXPECT_EQ(7, wsprintf_n(out, sizeof out, "%99999999d", 1));  // huge width, still bounded
}

int via_wvsprintf(char* out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = wvsprintf(out, format, args);
    va_end(args);
    return n;
}

// This call takes no size, so the limit is its own: 1023 characters and a terminator. The buffer
// is larger, so that a write past out[1023] would show in the fill.
TEST(Format, WvsprintfStopsAt1024Bytes) {
    std::string big(3000, 'a');
    char out[1100];
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(1023, via_wvsprintf(out, "%s", big.c_str()));
    EXPECT_EQ(1023u, std::strlen(out));
    EXPECT_EQ('x', out[1024]);
    EXPECT_EQ(8, via_wvsprintf(out, "n=%d %s", 12, "abc"));
    EXPECT_STREQ("n=12 abc", out);
}

}  // namespace

// Tests of key assembly: for every segment mode and flag, the byte order of
// the transformed segments equals the order of the values they hold.
#include "engine/isam/isam_keys.h"

#include "engine/core/le.h"
#include "engine/core/lxdsqarn.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// T sets the segment length as well as the encoding, because the tests pass k.size() as the
// length: le<uint16_t>(256) is the two bytes 00 01. The bytes are copied in host order, so the
// result is little-endian only on a little-endian host.
template <typename T>
bytes le(T v) {
    bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}
bytes str(const std::string& s) { return bytes(s.begin(), s.end()); }

// 10-byte decimal float: sign, exponent, digits given most significant first.
bytes decimal(bool negative, int8_t exponent, const std::string& digits) {
    bytes b(10, 0);
    b[0] = negative ? 1 : 0;
    b[1] = uint8_t(exponent);
    // Digits are numbered from the least significant, so the first one is number 15 and goes to
    // the high nibble of byte 9, the second to its low nibble: "25" makes byte 9 0x25. Digits past
    // the sixteenth are dropped.
    for (size_t j = 0; j < digits.size() && j < 16; ++j) {
        int i = 15 - int(j), d = digits[j] - '0';
        // Two digits share a byte, so the second must be OR-ed in; this relies on b starting as
        // zeros.
        b[2 + i / 2] |= uint8_t(i & 1 ? d << 4 : d);
    }
    return b;
}

// Values in ascending order of their keys; equal rank means equal keys.
struct order_case {
    const char* label;
    // A transformation number, optionally combined with the flags 0x10 (descending), 0x20
    // (alternate sequence) or 0x40 (end first).
    int mode;
    // Values of one case must have equal lengths: the test compares keys[i].size() bytes and would
    // read past a shorter keys[j].
    std::vector<std::pair<int, bytes>> ranked;
};

std::vector<order_case> cases() {
    std::vector<order_case> c;
    c.push_back({"unsigned 1", 1, {{0, le<uint8_t>(0)}, {1, le<uint8_t>(1)}, {2, le<uint8_t>(255)}}});
    // 255 and 256 are stored as FF 00 and 00 01, so comparing the stored bytes would put 256
    // first; the pair fails unless the high byte is moved to the front.
    c.push_back({"unsigned 2", 1, {{0, le<uint16_t>(0)}, {1, le<uint16_t>(255)}, {2, le<uint16_t>(256)}, {3, le<uint16_t>(65535)}}});
    c.push_back({"unsigned 4", 1, {{0, le<uint32_t>(1)}, {1, le<uint32_t>(65536)}, {2, le<uint32_t>(0xFFFFFFFF)}}});
    c.push_back({"serial 4", 3, {{0, le<uint32_t>(2)}, {1, le<uint32_t>(0x100)}}});
    // With a single byte there is no byte order to change, so this case isolates the sign: stored
    // as 0xFF, -1 would otherwise sort after 127.
    c.push_back({"signed 1", 8, {{0, le<int8_t>(-128)}, {1, le<int8_t>(-1)}, {2, le<int8_t>(0)}, {3, le<int8_t>(127)}}});
    c.push_back({"signed 2", 8, {{0, le<int16_t>(-32768)}, {1, le<int16_t>(-1)}, {2, le<int16_t>(0)}, {3, le<int16_t>(1)}, {4, le<int16_t>(32767)}}});
    c.push_back({"signed 4", 8, {{0, le<int32_t>(INT32_MIN)}, {1, le<int32_t>(-70000)}, {2, le<int32_t>(0)}, {3, le<int32_t>(70000)}}});
    c.push_back({"signed 8", 8, {{0, le<int64_t>(INT64_MIN)}, {1, le<int64_t>(-1)}, {2, le<int64_t>(0)}, {3, le<int64_t>(INT64_MAX)}}});
    // -0.0 and +0.0 are equal values; their keys differ, -0.0 first.
    c.push_back({"float", 9, {{0, le<float>(-1e30f)}, {1, le<float>(-1.5f)}, {2, le<float>(-1e-30f)}, {3, le<float>(-0.0f)},
                              {4, le<float>(0.0f)}, {5, le<float>(1e-30f)}, {6, le<float>(2.0f)}, {7, le<float>(3e30f)}}});
    c.push_back({"double", 9, {{0, le<double>(-1e300)}, {1, le<double>(-2.0)}, {2, le<double>(-0.0)}, {3, le<double>(0.0)},
                               {4, le<double>(0.5)}, {5, le<double>(1e300)}}});
    // Under 0x10 the ranks follow falling values, so -7.0 must get the greatest key.
    c.push_back({"float descending", 9 | 0x10, {{0, le<float>(5.0f)}, {1, le<float>(1.0f)}, {2, le<float>(0.0f)}, {3, le<float>(-1.0f)}, {4, le<float>(-7.0f)}}});
    // Packed decimal, 3 bytes, sign in the high nibble of the first (0 positive).
    c.push_back({"packed", 6, {{0, bytes{0x19, 0x99, 0x99}}, {1, bytes{0x11, 0x23, 0x45}}, {2, bytes{0x10, 0x00, 0x01}},
                               {3, bytes{0x10, 0x00, 0x00}}, {4, bytes{0x00, 0x00, 0x00}}, {5, bytes{0x00, 0x00, 0x01}},
                               {6, bytes{0x09, 0x99, 0x99}}}});
    // Decimal float: positive values and zero in order; every negative value
    // before them, and among negatives a larger magnitude sorts higher.
    c.push_back({"decimal float", 10, {{0, decimal(true, 1, "1")}, {1, decimal(true, 1, "2")}, {2, decimal(true, 3, "1")},
                                       {3, decimal(false, 0, "")}, {4, decimal(false, -2, "5")},
                                       {5, decimal(false, 1, "1")}, {5, decimal(false, 4, "0001")},
                                       {6, decimal(false, 1, "25")}, {7, decimal(false, 3, "1")}}});
    // The shared rank 0 demands identical keys, not merely neighbouring ones, for the two
    // spellings.
    c.push_back({"case folded", 2, {{0, str("APPLE")}, {0, str("apple")}, {1, str("Banan")}, {2, str("cherr")}}});
    c.push_back({"descending", 1 | 0x10, {{0, le<uint16_t>(900)}, {1, le<uint16_t>(20)}, {2, le<uint16_t>(0)}}});
    // End-first: ordered by the text read from its end, pads ignored.
    c.push_back({"end first", 0x40, {{0, str("ba  ")}, {1, str("ab  ")}, {2, str("cb  ")}, {3, str("aaac")}}});
    return c;
}

TEST(KeyOrder, EveryModeOrdersItsValues) {
    for (const order_case& c : cases()) {
        SCOPED_TRACE(c.label);
        std::vector<bytes> keys;
        for (auto& [rank, value] : c.ranked) {
            // The transformation works in place, so it gets a copy of the const table value.
            bytes k = value;
            ASSERT_EQ(0, key_transform_segment(0, c.mode, int(k.size()), k.data(), nullptr, nullptr, 0));
            keys.push_back(k);
        }
        // Each pair is compared in both directions, and each key with itself, so values of equal
        // rank are also held to equal keys.
        for (size_t i = 0; i < keys.size(); ++i)
            for (size_t j = 0; j < keys.size(); ++j) {
                int want = c.ranked[i].first < c.ranked[j].first ? -1 : c.ranked[i].first > c.ranked[j].first ? 1 : 0;
                int got = std::memcmp(keys[i].data(), keys[j].data(), keys[i].size());
                // memcmp promises only the sign of its result, so it is reduced to -1, 0 or 1
                // before the comparison with want.
                EXPECT_EQ(want, (got > 0) - (got < 0)) << i << " vs " << j;
            }
    }
}

TEST(KeyOrder, AlternateSequence) {
    // A table that sorts 'z' first and otherwise keeps byte order.
    uint8_t alt[512];
    // The table holds one 16-bit weight per byte value, 512 bytes in all. 'z' gets weight 0, which
    // it shares with byte 0.
    for (int b = 0; b < 256; ++b) put_u16(alt + 2 * b, uint16_t(b == 'z' ? 0 : b));
    bytes a = str("za"), b = str("aa");
    ASSERT_EQ(0, key_transform_segment(0, 0x20, 2, a.data(), alt, nullptr, 0));
    ASSERT_EQ(0, key_transform_segment(0, 0x20, 2, b.data(), alt, nullptr, 0));
    // In plain byte order "za" follows "aa"; only the weight 0 of 'z' puts it first, so the check
    // fails if the table is ignored.
    EXPECT_LT(std::memcmp(a.data(), b.data(), 2), 0);
}

TEST(KeyOrder, DocumentedBytesAndRefusedModes) {
    struct byte_case { const char* label; int mode; bytes in, out; };
    const byte_case table[] = {
        {"signed -1", 8, {0xFF, 0xFF}, {0x7F, 0xFF}},
        {"signed 1", 8, {0x01, 0x00}, {0x80, 0x01}},
        {"upper", 2, str("abc{"), str("ABC{")},
        {"end first", 0x40, str("AB  "), str("BA  ")},
    };
    // For -1 and 1 the high byte comes first with its top bit flipped: 01 00 becomes 80 01. '{'
    // directly follows 'z' in ASCII and must stay as it is. End first turns round the text alone
    // and leaves the pads at the end.
    for (const byte_case& c : table) {
        SCOPED_TRACE(c.label);
        bytes k = c.in;
        ASSERT_EQ(0, key_transform_segment(0, c.mode, int(k.size()), k.data(), nullptr, nullptr, 0));
        EXPECT_EQ(c.out, k);
    }
    // Bit 0x0100 is refused both alone and together with other bits.
    for (int mode : {11, 0x0100, 0x0105}) {
        uint8_t k[2] = {};
        EXPECT_EQ(E_BAD_SEGMENT_MODE, key_transform_segment(0, mode, 2, k, nullptr, nullptr, 0)) << mode;
    }
    // Mode 12 takes a field by its number in the description; the call passes none, which gives an
    // error of its own instead of E_BAD_SEGMENT_MODE.
    uint8_t k[2] = {};
    EXPECT_EQ(E_NO_SCHEMA, key_transform_segment(0, 12, 2, k, nullptr, nullptr, 0));
}

// Case folding (mode 2) has no row here because it cannot be undone: "APPLE" and "apple" share one
// key.
TEST(KeyOrder, ReverseGivesTheRecordFormBack) {
    const std::pair<int, bytes> table[] = {
        {1, le<uint32_t>(123456)}, {8, le<int16_t>(-5)}, {8 | 0x10, le<int32_t>(77)}, {9, le<float>(-2.5f)},
        {9 | 0x10, le<double>(3.25)}, {9 | 0x10, le<double>(-3.25)}, {0x40, str("ab  ")},
    };
    // The reverse call sees only the key, so it must recover the sign from it; hence descending
    // doubles of both signs.
    for (auto& [mode, value] : table) {
        SCOPED_TRACE(mode);
        bytes k = value;
        ASSERT_EQ(0, key_transform_segment(0, mode, int(k.size()), k.data(), nullptr, nullptr, 0));
        ASSERT_EQ(0, key_reverse_segment(0, mode, int(k.size()), k.data(), nullptr, 0));
        // For end first only the return codes are checked, not the bytes.
        if (mode != 0x40) {
            EXPECT_EQ(value, k);
        }
    }
    // Digits "0001" with exponent 4 and "1" with exponent 1 are the same value and share a key, so
    // the reverse cannot tell which was stored. It yields the form without leading zeros: three
    // zeros dropped, exponent 4 - 3 = 1.
    bytes d = decimal(false, 4, "0001"), k = d;
    ASSERT_EQ(0, key_transform_segment(0, 10, 10, k.data(), nullptr, nullptr, 0));
    ASSERT_EQ(0, key_reverse_segment(0, 10, 10, k.data(), nullptr, 0));
    bytes norm = decimal(false, 1, "1");
    EXPECT_EQ(norm, k);  // the same value, normalised
}

TEST(KeyOrder, DelimiterCountAndDigits) {
    const char text[] = "ab;cd";
    // The count includes the delimiter: ';' at offset 2 gives 3. With a limit of 2 the delimiter
    // lies just outside, and the answer is 0.
    EXPECT_EQ(3, QNCDELM(text, ';', 5));
    EXPECT_EQ(0, QNCDELM(text, ';', 2));
    const uint8_t digits[] = {0x21, 0x43};
    // Even digit numbers select the low nibble and odd ones the high nibble, the numbering
    // decimal() uses: digit 3 is the high nibble of 0x43.
    EXPECT_EQ(1, _ND_DIG(digits, 0));
    EXPECT_EQ(2, _ND_DIG(digits, 1));
    EXPECT_EQ(4, _ND_DIG(digits, 3));
}

}  // namespace

// Tests of the 128-byte file header: the table, decode/encode, and the key
// geometry of a new index.
#include "engine/core/header.h"
#include "engine/core/lxdsqarn.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

// The running offset starts at 0 and grows by each field's size, so a gap or overlap in the table
// shows up as a mismatch at the next field. Ending at FH_SIZE proves that the last field reaches
// the end of the header.
TEST(Header, TableTilesAllBytesAndMatchesTheStruct) {
    unsigned next = 0;
    for (size_t i = 0; i < header_field_count; ++i) {
        const header_field& f = header_fields[i];
        SCOPED_TRACE(f.name);
        EXPECT_EQ(next, f.offset);
        if (f.kind == HF_INT) {
            EXPECT_TRUE(f.size == 1 || f.size == 2 || f.size == 4);
        }
        // Members follow each other in the struct as the fields do on disk.
        if (i + 1 < header_field_count) {
            // Less-or-equal, because the compiler may pad between struct members, while the
            // offsets on disk must be exactly consecutive.
            EXPECT_LE(f.member + f.size, header_fields[i + 1].member);
        }
        next += f.size;
    }
    EXPECT_EQ(unsigned(FH_SIZE), next);
    // The last row has no successor for the loop to compare with, so its end is checked against
    // the struct size, taking it as 20 bytes long.
    EXPECT_LE(header_fields[header_field_count - 1].member + 20u, sizeof(file_header));
}

// Decoding must keep every byte, even values that make no sense in a header, or the encoded copy
// differs. The fixed seed gives the same 200 inputs on each run, so a reported round can be
// repeated.
TEST(Header, AnyBytesRoundTripExactly) {
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        uint8_t in[FH_SIZE], out[FH_SIZE];
        for (uint8_t& b : in) b = static_cast<uint8_t>(rng());
        file_header h;
        header_decode(in, &h);
        header_encode(&h, out);
        ASSERT_EQ(0, std::memcmp(in, out, FH_SIZE)) << "round " << round;
    }
}

// Every field set to a distinct value lands at its offset, little-endian.
TEST(Header, EncodesEachFieldAtItsOffset) {
    file_header h{};
    h.physical_end = 0x04030201;
    h.delete_chain_head = 0x14131211;
    h.logical_end = 0x24232221;
    h.root_node = 0x34333231;
    h.version = 0x0081;
    h.node_size = 0x0800;
    h.record_length = 0x0102;
    h.file_mode = 0x4a49;
    h.update_flag = 0xFF;
    h.key_type = 0x0C;
    h.platform_bytes[0] = 2;
    h.platform_bytes[1] = 1;
    h.file_type = 1;
    h.key_length = 0x00FF;
    h.member_count = 31;
    h.header_position = 0x88878685;
    h.superfile_kind = 6;
    h.max_name_length = 255;
    h.def_format = 7;
    h.kept_value = 0xDEADBEEF;
    uint8_t b[FH_SIZE];
    header_encode(&h, b);
    // One row may span several fields: the row at 56 holds update_flag 0xFF and then key_type
    // 0x0C. Wider values come low byte first, so node_size 0x0800 is 00 08 at 42.
    const struct { int off; uint8_t bytes[4]; int n; } expect[] = {
        {0, {0x01, 0x02, 0x03, 0x04}, 4},  {4, {0x11, 0x12, 0x13, 0x14}, 4}, {8, {0x21, 0x22, 0x23, 0x24}, 4},
        {28, {0x31, 0x32, 0x33, 0x34}, 4}, {40, {0x81, 0x00}, 2},            {42, {0x00, 0x08}, 2},
        {44, {0x02, 0x01}, 2},             {48, {0x49, 0x4a}, 2},            {56, {0xFF, 0x0C}, 2},
        {61, {2, 1, 0}, 3},                {64, {1, 0, 0xFF, 0}, 4},          {68, {31, 0}, 2},
        {80, {0x85, 0x86, 0x87, 0x88}, 4}, {92, {6, 0}, 2},                  {96, {255, 0}, 2},
        {100, {7, 0}, 2},                  {104, {0xEF, 0xBE, 0xAD, 0xDE}, 4},
    };
    for (const auto& e : expect) {
        SCOPED_TRACE(e.off);
        EXPECT_EQ(0, std::memcmp(b + e.off, e.bytes, e.n));
    }
    // Both values have their top bit set; a sign-extended one-byte field would come back as
    // 0xFFFFFFFF, not 0xFF.
    EXPECT_EQ(0xFFu, header_field_value(&h, header_find_field("update_flag")));
    EXPECT_EQ(0xDEADBEEFu, header_field_value(&h, header_find_field("kept_value")));
    EXPECT_EQ(nullptr, header_find_field("no_such_field"));
}

struct geometry_case {
    const char* label;
    uint16_t node_size;
    int key_length, key_type, duplicates;
    bool transaction, rebuild;
    int error;
    uint16_t highkey, limit;
};
// The expected numbers can be worked out by hand. A 1024-byte node has 1006 bytes after its 18
// bytes of overhead; a unique 10-byte key takes 14 with its 4-byte position, so 71 elements fit
// and highkey is 70 * 14 + 4 = 984. With duplicates the position counts within the 10 bytes: 100
// elements, 99 * 10 = 990. In the unique transaction case 55 elements use 770 bytes and the 236
// left hold the limit of 59 four-byte entries.
const geometry_case geometry_cases[] = {
    {"unique", 1024, 10, 0, 0, false, false, 0, 984, 256},
    {"duplicates", 1024, 10, 0, 1, false, false, 0, 990, 256},
    {"no-reuse bit is dropped", 1024, 10, 0x10, 0, false, false, 0, 984, 256},
    {"three elements just fit", 128, 30, 0, 0, false, false, 0, 72, 32},
    {"two elements only", 128, 33, 0, 0, false, false, E_KEY_TOO_LONG_FOR_NODE, 0, 0},
    {"compression bytes count", 128, 31, 0x0C, 0, false, false, E_KEY_TOO_LONG_FOR_NODE, 0, 0},
    {"zero key length", 1024, 0, 0, 1, false, false, E_KEY_TOO_LONG_FOR_NODE, 0, 0},
    {"negative key length", 1024, -1, 0, 0, false, false, E_KEY_TOO_LONG_FOR_NODE, 0, 0},
    {"256-byte key", 2048, 256, 0, 0, false, false, E_KEY_TOO_LONG, 0, 0},
    {"duplicate key shorter than its record position", 1024, 3, 0, 1, false, false, E_KEY_TOO_LONG, 0, 0},
    {"variable key type", 1024, 10, 0x01, 0, false, false, E_BAD_KEY_TYPE, 0, 0},
    {"transaction without rebuild", 1024, 10, 0, 0, true, false, E_MODE_CONFLICT, 0, 0},
    {"transaction reserve, unique", 1024, 10, 0, 0, true, true, 0, 760, 59},
    {"transaction reserve, duplicates", 1024, 10, 0, 1, true, true, 0, 700, 74},
    {"transaction reserve, compressed", 1024, 10, 0x0C, 0, true, true, 0, 708, 71},
    {"transaction reserve, long keys", 2048, 255, 0, 1, true, true, 0, 1530, 61},
    {"transaction reserve never fits", 128, 30, 0, 0, true, true, E_KEY_TOO_LONG_FOR_NODE, 0, 0},
};

TEST(Header, IndexGeometry) {
    for (const geometry_case& c : geometry_cases) {
        SCOPED_TRACE(c.label);
        file_header h{};
        h.node_size = c.node_size;
        ASSERT_EQ(c.error, header_index_geometry(&h, c.key_length, c.key_type, c.duplicates, c.transaction, c.rebuild));
        // A refused geometry has only its error code checked; the zeros in those rows are never
        // compared.
        if (c.error) continue;
        EXPECT_EQ(c.highkey, h.leaf_highkey_offset);
        EXPECT_EQ(c.limit, h.leaf_key_limit);
        EXPECT_EQ(c.node_size - 18, h.node_area_size);
        EXPECT_EQ(c.key_length, h.key_length);
        EXPECT_EQ(c.key_type & ~0x10, h.key_type);
        EXPECT_EQ(0x20, h.pad_byte);
    }
}

}  // namespace

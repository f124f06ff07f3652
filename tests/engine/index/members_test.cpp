// CREMEM: refusals, the member's header slot, members as independent
// indexes of one file across close and reopen.
#include "tests/engine/index/index_fixture.h"

#include "engine/core/header.h"

#include <string>

namespace {

// Creates an index file that reserves room for two additional members, checks which CREMEM calls
// are refused, then fills all three indexes with 200 keys each. Members take the file numbers
// after the base file's: member 1 of file 1 is file 2, member 2 is file 3. Opening and closing go
// through file 1 alone, and OPNFIL is expected to fail until both members are defined.
class Members : public IndexTest {};

TEST_F(Members, DefineRefuseAndReopen) {
    init(20, 2);
    create(1, "m.idx", 10, 0x00, 0, 2);
    EXPECT_EQ(FCB_RESERVED, fcb(2)->status);
    EXPECT_EQ(E_BAD_MEMBER_INFO, CREMEM(1, 10, 0, 0, 0));
    EXPECT_EQ(E_BAD_MEMBER_INFO, CREMEM(1, 10, 0, 0, 3));
    EXPECT_EQ(E_KEY_TOO_LONG_FOR_NODE, CREMEM(1, 200, 0, 0, 1));
    EXPECT_EQ(E_BAD_KEY_TYPE, CREMEM(1, 10, 1, 0, 1));
    EXPECT_EQ(E_KEY_TOO_LONG, CREMEM(1, 3, 0, 1, 1));
    // The refusals left file 2 reserved, so the valid call below can still take it; repeating that
    // call then finds the number in use.
    EXPECT_EQ(FCB_RESERVED, fcb(2)->status);
    ASSERT_EQ(0, CREMEM(1, 12, 0x0C, 1, 1));
    EXPECT_EQ(E_FILE_NUMBER_IN_USE, CREMEM(1, 12, 0x0C, 1, 1));
    ASSERT_EQ(0, CLSFIL(1, 0));
    // Member 2 is still undefined: its slot holds 0xFF bytes.
    EXPECT_EQ(E_BAD_KEY_TYPE, OPNFIL(1, path("m.idx").c_str(), 0));
    std::string d = disk(path("m.idx"));
    for (size_t i = 0; i < FH_ALLOCATION_SIZE; ++i) EXPECT_EQ(0xFF, uint8_t(d[128 + i]));
    file_header slot{};
    header_decode(reinterpret_cast<const uint8_t*>(d.data()) + 128, &slot);
    EXPECT_EQ(1, slot.member_number);
    EXPECT_EQ(12, slot.key_length);
    EXPECT_EQ(1, slot.duplicates);
    EXPECT_EQ(0x0C, slot.key_type);
    EXPECT_EQ(FILE_TYPE_INDEX, slot.file_type);
    EXPECT_EQ(128u, slot.header_position);
    EXPECT_EQ(0xFFFF, slot.extension_size);

    // Define member 2 on a fresh file and use all three members.
    std::filesystem::remove(path("m.idx"));
    create(1, "m.idx", 10, 0x00, 0, 2);
    ASSERT_EQ(0, CREMEM(1, 12, 0x0C, 1, 1));
    ASSERT_EQ(0, CREMEM(1, 6, 0x14, 0, 2));
    ASSERT_EQ(0, CREIDX(5, path("data.idx").c_str(), 8, 0, 0, 0, 0, FM_NO_RESOURCES));
    EXPECT_EQ(E_BAD_MEMBER_INFO, CREMEM(5, 8, 0, 0, 1));
    ASSERT_EQ(0, CLSFIL(5, 0));
    for (int i = 0; i < 200; ++i) {
        std::string a = "a" + std::to_string(1000 + i);
        a.resize(10, ' ');
        // The string is 13 bytes and is cut to 12; its last four bytes only fill the place where
        // ADDKEY puts the record position, as this member allows duplicates.
        std::string b = "b" + std::to_string(1000 + i) + "    ????";
        b.resize(12, '?');
        std::string c = std::to_string(100000 + i);
        ASSERT_EQ(0, ADDKEY(1, a.data(), uint32_t(i + 1), 1));
        ASSERT_EQ(0, ADDKEY(2, b.data(), uint32_t(i + 1), 0));
        ASSERT_EQ(0, ADDKEY(3, c.data(), uint32_t(i + 1), 2));
    }
    ASSERT_EQ(0, CLSFIL(1, 0));
    ASSERT_EQ(0, OPNFIL(1, path("m.idx").c_str(), 0));
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(200u, fcb(k)->hdr.entry_count);
        EXPECT_EQ(200u, expect_sound(k).keys);
    }
    // 0x14 is 0x10, node reuse off, plus 0x04, leading compression; the flag comes back from the
    // file.
    EXPECT_EQ(1, fcb(3)->hdr.node_reuse_off);
    std::string out(12, '\0');
    EXPECT_EQ(1u, FRSKEY(2, out.data()));
    EXPECT_EQ(200u, LSTKEY(3, out.data()));
    ASSERT_EQ(0, CLSFIL(1, 0));
}

}  // namespace

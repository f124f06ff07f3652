// Tests of the description stored inside the data file: its bytes, GETIFIL
// and OPNRFIL from it.
#include "engine/core/le.h"
#include "engine/core/resources.h"
#include "tests/engine/isam/isam_fixture.h"

#include <cstring>

namespace {

class IsamStored : public IsamTest {};

// Takes one set through create, close, reopen and delete, and checks the tables after the create
// and each way of opening. With the data file at 0, the two indexes get numbers 1 and 2, although
// they share one physical file.
TEST_F(IsamStored, CreateCloseOpenRegistersTables) {
    init_isam();
    set_desc s = make_set("cust", 40);
    s.add_index(10, 0, {{0, 10, 0}});
    s.add_index(12, 1, {{10, 4, 1}, {14, 4, 8}});
    s.index_files = {"", ""};  // both in one index file
    IFIL* f = s.get();
    ASSERT_EQ(0, CREIFIL(f));
    int d = f->open_file_no;
    ASSERT_EQ(0, d);
    global_state* g = gs();
    EXPECT_EQ(3, isam_state_of(g)->isam_table[d].isam_status);
    EXPECT_EQ(1, isam_state_of(g)->key_lists[d][0]);
    EXPECT_EQ(2, isam_state_of(g)->key_lists[d][1]);
    // The list of index numbers ends with -1, so here it reads 1, 2, -1. The segment list of index
    // 2 ends the same way, with an offset of -1 after its two segments.
    EXPECT_EQ(-1, isam_state_of(g)->key_lists[d][2]);
    EXPECT_EQ(d, isam_state_of(g)->isam_table[2].data_file_no);
    EXPECT_EQ(1, fcb(1)->hdr.member_count);  // the second index is member 1 of the first file
    EXPECT_EQ(-1, isam_state_of(g)->segment_table[2][2].offset);
    EXPECT_EQ(0, CLIFIL(f));
    EXPECT_EQ(-1, f->open_file_no);
    EXPECT_EQ(0, isam_state_of(g)->isam_table[d].isam_status);
    EXPECT_EQ(0, OPNIFIL(f));
    EXPECT_EQ(d, f->open_file_no);
    EXPECT_EQ(0, CLIFIL(f));
    // From the stored description alone.
    std::string dat = s.name + ".dat";
    // The result is the file number the set was opened at, not just a return code: 0 is the number
    // expected here, and r then indexes the tables and closes the set.
    int16_t r = OPNRFIL(-1, dat.c_str(), 0);
    ASSERT_EQ(0, r) << g->isam_error;
    EXPECT_EQ(1, isam_state_of(g)->isam_table[r].isam_status);
    EXPECT_EQ(2, isam_state_of(g)->key_lists[r][1]);
    EXPECT_EQ(0, CLRFIL(r));
    // The comma expression opens the set again before DELIFIL receives f; the result of OPNIFIL is
    // dropped.
    EXPECT_EQ(0, DELIFIL((OPNIFIL(f), f)));
    EXPECT_FALSE(std::filesystem::exists(dat));
}

TEST_F(IsamStored, StoredDescriptionIsByteExact) {
    init_isam();
    set_desc s = make_set("exact", 30);
    s.add_index(6, 0, {{2, 6, 2}});
    s.keys[0].index_name = const_cast<char*>("byname");
    s.ifil.first_field = const_cast<char*>("first");
    IFIL* f = s.get();
    ASSERT_EQ(0, CREIFIL(f));
    uint8_t got[1024];
    defblk_request r{got, sizeof got, 0, DEF_CLASS_DATA, 0};
    ASSERT_EQ(0, GETDEFBLK(f->open_file_no, &r));

    // The expected image is built in stored order: 36 bytes for the file, 32 for the index, 6 for
    // its segment, then the strings. Numbers go low byte first, so 30 is 1E 00 and -1 is FF FF.
    std::vector<uint8_t> w(36, 0);
    auto u16 = [&](size_t at, int v) { w[at] = uint8_t(v); w[at + 1] = uint8_t(v >> 8); };
    auto u32 = [&](size_t at, uint32_t v) { for (int i = 0; i < 4; ++i) w[at + i] = uint8_t(v >> (8 * i)); };
    u32(0, 1); u16(4, -1); u16(6, 30); u16(12, 1); u32(18, 1); u32(22, 1); u16(30, 0);
    w.resize(36 + 32, 0);
    u16(36, 6); u16(46, 1); u32(48, 1); u32(52, 1);
    w.push_back(2); w.push_back(0); w.push_back(6); w.push_back(0); w.push_back(2); w.push_back(0);
    for (char c : s.name) w.push_back(uint8_t(c));
    w.push_back(0);
    std::vector<uint8_t> name64(64, 0);
    std::memcpy(name64.data(), "first", 5);
    w.insert(w.end(), name64.begin(), name64.end());
    w.insert(w.end(), 64, 0);
    for (char c : std::string("byname")) w.push_back(uint8_t(c));
    w.push_back(0);
    std::vector<uint8_t> ext(8, 0);
    std::memcpy(ext.data(), ".dat", 4);
    w.insert(w.end(), ext.begin(), ext.end());
    // The buffer is reused without clearing, which works because both extensions have four
    // characters and the other four bytes stay zero.
    std::memcpy(ext.data(), ".idx", 4);
    w.insert(w.end(), ext.begin(), ext.end());
    ASSERT_EQ(w.size(), r.length);
    EXPECT_EQ(0, std::memcmp(w.data(), got, w.size()));
    // The same length counted by parts: 181 is 36 + 1 (the name's end) + 2 * 64 + 2 * 8, and 7 is
    // "byname" with its zero byte.
    EXPECT_EQ(181 + s.name.size() + 32 + 6 + 7, r.length);
    EXPECT_EQ(0, CLIFIL(f));
}

TEST_F(IsamStored, GetifilGivesNativeRecordsAndSize) {
    init_isam();
    set_desc s = make_set("getifil", 30);
    s.add_index(8, 1, {{0, 4, 1}});
    s.add_index(5, 0, {{4, 2, 0}, {6, 3, 2}});
    s.index_files = {"", s.name + "_2.idx"};
    s.keys[1].index_name = const_cast<char*>("second");
    IFIL* f = s.get();
    ASSERT_EQ(0, CREIFIL(f));
    // A call with no buffer only asks for the size.
    int32_t need = GETIFIL(f->open_file_no, 0, nullptr);
    ASSERT_GT(need, 0);
    std::vector<uint8_t> buf(size_t(need) - 1, 0xAB);
    EXPECT_EQ(need, GETIFIL(f->open_file_no, need - 1, buf.data()));
    EXPECT_EQ(0xAB, buf[0]);  // too short: untouched
    // Eight-byte elements give the block the alignment its pointers need. The count rounds up: 100
    // bytes would take 13 elements, 104 bytes.
    std::vector<uint64_t> big(size_t(need) / 8 + 1);
    ASSERT_EQ(need, GETIFIL(f->open_file_no, need, big.data()));
    IFIL* g = reinterpret_cast<IFIL*>(big.data());
    EXPECT_STREQ(s.name.c_str(), g->file_name);
    // The set is still open through f, yet the returned description carries no live file number.
    EXPECT_EQ(-1, g->open_file_no);
    EXPECT_EQ(-1, g->data_file_no);
    ASSERT_EQ(2, g->index_count);
    EXPECT_EQ(2, g->indexes[1].segment_count);
    EXPECT_EQ(3, g->indexes[1].segments[1].length);
    EXPECT_STREQ("second", g->indexes[1].index_name);
    EXPECT_STREQ((s.name + "_2.idx").c_str(), g->indexes[1].index_file);
    EXPECT_EQ(nullptr, g->indexes[0].index_name);
    EXPECT_EQ(0, CLIFIL(f));
}

}  // namespace

// Tests of ISAM file sets: create, open, reopen from the stored
// description, close, delete, the stored description's bytes, GETIFIL and
// the file information calls.
#include "engine/core/le.h"
#include "engine/core/resources.h"
#include "tests/engine/isam/isam_fixture.h"

#include <cstring>

namespace {

class IsamFilesets : public IsamTest {};

TEST_F(IsamFilesets, SegmentLengthsMustMatchTheKey) {
    init_isam();
    set_desc s = make_set("bad", 20);
    s.add_index(8, 1, {{0, 6, 0}});  // 6 + 4 != 8
    IFIL* f = s.get();
    EXPECT_EQ(E_SEGMENT_LENGTH, CREIFIL(f));
    EXPECT_EQ(-1, f->open_file_no);
    EXPECT_FALSE(std::filesystem::exists(s.name + ".dat"));
    EXPECT_FALSE(std::filesystem::exists(s.name + ".idx"));
    EXPECT_EQ(0, isam_state_of(gs())->isam_table[0].isam_status);
}

// The stored description, built by hand from its layout.
TEST_F(IsamFilesets, DamagedDescriptionIsRefused) {
    // Truncations at every length and an index count past the bytes: 198, no read past the block.
    init_isam();
    set_desc s = make_set("damaged", 30);
    s.add_index(8, 0, {{0, 8, 0}});
    IFIL* f = s.get();
    std::vector<uint8_t> block(description_size(f));
    description_encode(f, ".dat", ".idx", block.data());
    uint32_t native = 0, stored = 0;
    for (size_t n = 0; n < block.size(); ++n) {
        std::vector<uint8_t> cut(block.begin(), block.begin() + long(n));
        EXPECT_EQ(E_BAD_IFIL, description_decode(cut.data(), uint32_t(n), false, nullptr, 0, &native, &stored, nullptr,
                                                 nullptr)) << n;
    }
    EXPECT_EQ(0, description_decode(block.data(), uint32_t(block.size()), false, nullptr, 0, &native, &stored, nullptr,
                                    nullptr));
    put_i16(block.data() + SDI_INDEX_COUNT, 33);
    EXPECT_EQ(E_BAD_IFIL, description_decode(block.data(), uint32_t(block.size()), false, nullptr, 0, &native, &stored,
                                             nullptr, nullptr));
}

TEST_F(IsamFilesets, OldFormIndexRecordsAreWidened) {
    init_isam();
    set_desc s = make_set("old", 30);
    s.add_index(8, 0, {{0, 8, 0}});
    s.keys[0].index_name = const_cast<char*>("n");
    IFIL* f = s.get();
    std::vector<uint8_t> block(description_size(f));
    description_encode(f, ".dat", ".idx", block.data());
    // The same description with a 20-byte index record.
    std::vector<uint8_t> old(block.begin(), block.begin() + 36 + 20);
    old.insert(old.end(), block.begin() + 36 + 32, block.end());
    uint32_t native = 0, stored = 0;
    ASSERT_EQ(0, description_decode(old.data(), uint32_t(old.size()), true, nullptr, 0, &native, &stored, nullptr, nullptr));
    std::vector<uint64_t> out(native / 8 + 1);
    ASSERT_EQ(0, description_decode(old.data(), uint32_t(old.size()), true, reinterpret_cast<uint8_t*>(out.data()),
                                    native, &native, &stored, nullptr, nullptr));
    IFIL* g = reinterpret_cast<IFIL*>(out.data());
    EXPECT_EQ(8, g->indexes[0].key_length);
    EXPECT_STREQ("n", g->indexes[0].index_name);
    EXPECT_EQ(nullptr, g->indexes[0].index_file);
    EXPECT_EQ(nullptr, g->indexes[0].alt_sequence);
}

TEST_F(IsamFilesets, InformationCalls) {
    init_isam(7);  // 10 numbers, the top three reserved
    EXPECT_EQ(0, AVLFILNUM(1));
    EXPECT_EQ(0, AVLFILNUM(7));
    EXPECT_EQ(-1, AVLFILNUM(8));
    set_desc s = make_set("info", 10, FM_NO_RESOURCES);
    s.add_index(4, 0, {{0, 4, 0}});
    s.keys[0].index_name = const_cast<char*>("key");
    IFIL* f = s.get();
    ASSERT_EQ(0, CREIFIL(f));
    EXPECT_EQ(10, GETFIL(0, 0));
    EXPECT_EQ(0, GETFIL(1, 4));
    EXPECT_EQ(0x20, GETFIL(1, 16));
    EXPECT_EQ(-1, GETFIL(0, 7));
    EXPECT_EQ(E_BAD_MODE, gs()->error_code);
    char buf[8];
    EXPECT_EQ(E_BUFFER_TOO_SMALL, GETNAM(1, buf, 3, 3));
    EXPECT_EQ(0, GETNAM(1, buf, 4, 3));
    EXPECT_STREQ("key", buf);
    EXPECT_EQ(E_WRONG_FILE_TYPE, PUTFIL(0, FM_VARIABLE));
    EXPECT_EQ(0, CLIFIL(f));
}

}  // namespace

namespace {

TEST_F(IsamFilesets, CreateCloseOpenWithoutDescription) {
    init_isam();
    set_desc s = make_set("plain", 40, FM_NO_RESOURCES);
    s.add_index(10, 0, {{0, 10, 0}});
    s.add_index(12, 1, {{10, 4, 1}, {14, 4, 8}});
    s.add_index(6, 0, {{20, 6, 2}});
    s.index_files = {"", "", s.name + "_c.idx"};  // indexes 0 and 1 share a file
    IFIL* f = s.get();
    ASSERT_EQ(0, CREIFIL(f));
    int d = f->open_file_no;
    ASSERT_EQ(0, d);
    global_state* g = gs();
    EXPECT_EQ(3, isam_state_of(g)->isam_table[d].isam_status);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(d + 1 + i, isam_state_of(g)->key_lists[d][i]);
    EXPECT_EQ(-1, isam_state_of(g)->key_lists[d][3]);
    EXPECT_EQ(d, isam_state_of(g)->isam_table[2].data_file_no);
    EXPECT_EQ(1, fcb(1)->hdr.member_count);
    EXPECT_EQ(1, fcb(2)->hdr.member_number);
    EXPECT_EQ(-1, isam_state_of(g)->segment_table[2][2].offset);
    EXPECT_EQ(0, CLIFIL(f));
    EXPECT_EQ(-1, f->open_file_no);
    EXPECT_EQ(0, isam_state_of(g)->isam_table[d].isam_status);
    EXPECT_EQ(FCB_FREE, fcb(3)->status);
    f->data_file_no = 5;
    ASSERT_EQ(0, OPNIFIL(f));
    EXPECT_EQ(5, f->open_file_no);
    EXPECT_EQ(8, isam_state_of(g)->key_lists[5][2]);
    // Deleting needs exclusive opens; this one is.
    EXPECT_EQ(0, DELIFIL(f));
    EXPECT_FALSE(std::filesystem::exists(s.name + ".dat"));
    EXPECT_FALSE(std::filesystem::exists(s.name + "_c.idx"));
}

// DELRFIL with every write from the n-th on failing: a data file that could
// not be deleted keeps the set whole, so that the call can be made again;
// once it is gone, so is every index file, also one whose close could not
// write it, and no file number stays taken.
TEST_F(IsamFilesets, DeleteWithFailingWritesLeavesTheSetWholeOrNothing) {
    init_isam();
    set_desc s = make_set("gone", 40);
    s.add_index(10, 0, {{0, 10, 0}});
    s.add_index(8, 1, {{10, 4, 0}});
    s.add_index(6, 0, {{14, 6, 0}});
    s.index_files = {"", "", s.name + "_c.idx"};
    const std::string files[] = {s.name + ".dat", s.name + ".idx", s.name + "_c.idx"};
    for (uint32_t n = 1;; ++n) {
        SCOPED_TRACE(n);
        ASSERT_LT(n, 1000u);
        IFIL* f = s.get();
        f->data_file_no = -1;
        ASSERT_EQ(0, CREIFIL(f));
        const int d = f->open_file_no;
        uint8_t r[40];
        for (int i = 0; i < 200; ++i) {  // index nodes and data pages still to be written
            std::snprintf(reinterpret_cast<char*>(r), sizeof r, "%010d%04d%06d%019d", i, i % 9, i * 7, 0);
            ASSERT_EQ(0, ADDREC(int16_t(d), r));
        }
        fault_reset();
        fault_fail_from(FAULT_WRITE, n, 28);
        const int rc = DELRFIL(int16_t(d));
        const bool hit = fault_count(FAULT_WRITE) >= n;
        fault_reset();
        if (rc && isam_state_of(gs())->isam_table[d].isam_status != 0) {
            EXPECT_TRUE(std::filesystem::exists(files[0])) << "the set is whole";
            EXPECT_EQ(0, DELRFIL(int16_t(d)));
        }
        for (const std::string& name : files) EXPECT_FALSE(std::filesystem::exists(name)) << name;
        for (int i = 0; i < gs()->max_files; ++i) EXPECT_EQ(FCB_FREE, fcb(i)->status) << "file " << i;
        if (!hit) {
            ASSERT_EQ(0, rc);
            break;
        }
        for (const std::string& name : files) std::filesystem::remove(name);
    }
}

TEST_F(IsamFilesets, ChoosingNumbers) {
    init_isam(7);  // numbers 0..9, 7..9 reserved
    set_desc s = make_set("nums", 20, FM_NO_RESOURCES);
    for (int i = 0; i < 6; ++i) s.add_index(2, 0, {{int16_t(2 * i), 2, 0}});
    s.index_files.assign(6, "");
    for (int i = 1; i < 6; ++i) s.index_files[size_t(i)] = s.name + std::to_string(i);
    IFIL* f = s.get();
    ASSERT_EQ(0, CREIFIL(f));  // 0..6
    EXPECT_EQ(0, CLIFIL(f));
    s.keys.push_back(s.keys[0]);
    s.segs.push_back(s.segs[0]);
    s.index_files.push_back(s.name + "7");
    f = s.get();
    EXPECT_EQ(E_FILE_NUMBER_IN_USE, OPNIFIL(f));  // 0..7 would take a reserved number
    EXPECT_EQ(-1, f->open_file_no);
    f->data_file_no = 3;  // 3..10: past the end of the numbers
    EXPECT_EQ(E_FILE_NUMBER_IN_USE, OPNIFIL(f));
}

// Every refusal is left in the block's isam_error, the first one included:
// the block is made before the counts are looked at.
TEST_F(IsamFilesets, IntisamLimits) {
    ASSERT_EQ(nullptr, state_current());
    EXPECT_EQ(E_PARAM_TOO_MANY_FILES, INTISAM(8, 51, 8));
    ASSERT_NE(nullptr, gs());
    EXPECT_EQ(E_PARAM_TOO_MANY_FILES, gs()->isam_error);
    EXPECT_EQ(0, gs()->is_initialized);
    EXPECT_EQ(E_SORT_KEY_ROOM, INTISAM(8, 48, 8));
    EXPECT_EQ(E_SORT_KEY_ROOM, gs()->isam_error);
    ASSERT_EQ(0, INTISAM(8, 47, 8));
    EXPECT_EQ(0, gs()->isam_error);
    EXPECT_EQ(50, gs()->max_files);
    EXPECT_EQ(1, isam_state_of(gs())->isam_initialized);
    EXPECT_EQ(E_ALREADY_INITIALIZED, INTISAM(8, 10, 8));
    EXPECT_EQ(E_ALREADY_INITIALIZED, gs()->isam_error);
    EXPECT_EQ(50, gs()->max_files);
    EXPECT_EQ(0, CLISAM());
    EXPECT_EQ(nullptr, state_current());
}

}  // namespace

// Tests of stored descriptions that are not what the engine wrote:
// segments outside the record, refused modes, lengths that do not add up,
// too many segments. OPNRFIL refuses what registration checks; what it
// stores unchecked is refused when a key is built, before anything changes.
#include "engine/core/le.h"
#include "engine/core/resources.h"
#include "tests/engine/isam/isam_fixture.h"

#include <cstring>

namespace {

constexpr int16_t RL = 20;

class IsamDamaged : public IsamTest {
protected:
    // Creates a sound set, then replaces its stored description by the one
    // of `bad` (same file name) and closes it. Returns the data file's name.
    std::string store_damaged(const std::vector<KSEG>& segs, int16_t key_length, int16_t duplicates = 0) {
        set_desc good = make_set("damaged", RL);
        good.add_index(4, 0, {{0, 4, 1}});
        good.add_index(8, 0, {{4, 8, 0}});
        good.index_files = {"", good.name + "_2.idx"};
        IFIL* g = good.get();
        EXPECT_EQ(0, CREIFIL(g));
        set_desc bad = good;
        bad.keys[1].key_length = key_length;
        bad.keys[1].duplicates = duplicates;
        bad.segs[1] = segs;
        IFIL* b = bad.get();
        std::vector<uint8_t> block(description_size(b));
        description_encode(b, ".dat", ".idx", block.data());
        defblk_store_request r{block.data(), uint32_t(block.size()), uint32_t(block.size()), 0, DEF_CLASS_DATA};
        EXPECT_EQ(0, defblock_store(g->open_file_no, &r));
        EXPECT_EQ(0, CLIFIL(g));
        return good.name + ".dat";
    }
    // An add that the second index's key refuses changes nothing.
    void expect_add_refused(int d, int error, int file) {
        uint8_t rec[RL];
        std::memset(rec, 'r', RL);
        put_u32(rec, 7);
        EXPECT_EQ(error, ADDREC(int16_t(d), rec));
        EXPECT_EQ(file, gs()->isam_file);
        EXPECT_EQ(0u, DATENT(int16_t(d)));
        EXPECT_EQ(0u, fcb(d + 1)->hdr.entry_count);
        EXPECT_EQ(0u, fcb(d + 2)->hdr.entry_count);
        EXPECT_EQ(0u, GETCURP(int16_t(d)));
        uint8_t t[4];
        put_u32(t, 7);
        EXPECT_EQ(E_NO_KEY, EQLREC(int16_t(d + 1), t, rec));
    }
};

TEST_F(IsamDamaged, SegmentsOutsideTheRecordAreRefusedAtTheFirstKey) {
    init_isam();
    struct row {
        const char* label;
        std::vector<KSEG> segs;
        int error;
        bool on_data_file;
        int16_t key_length = 8;
    };
    const row rows[] = {
        {"offset past the record", {{100, 8, 0}}, E_KEY_DATA_SHORT, true},
        {"ends one byte past the record", {{13, 8, 0}}, E_KEY_DATA_SHORT, true},
        {"negative offset", {{-5, 8, 0}}, E_KEY_DATA_SHORT, true},
        {"offset beyond 32767", {{int16_t(-30000), 8, 1}}, E_KEY_DATA_SHORT, true},
        {"mode 11", {{4, 8, 11}}, E_BAD_SEGMENT_MODE, false},
        {"mode with 0x0100", {{4, 8, 0x0101}}, E_BAD_SEGMENT_MODE, false},
        {"field number without a description", {{1, 8, 12}}, E_NO_SCHEMA, false},
        {"negative length balanced by another", {{4, 12, 0}, {0, -4, 0}}, E_SEGMENT_LENGTH, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        std::string dat = store_damaged(r.segs, r.key_length);
        int16_t d = OPNRFIL(-1, dat.c_str(), 0);
        ASSERT_GE(d, 0) << gs()->isam_error;
        expect_add_refused(d, r.error, r.on_data_file ? d : d + 2);
        EXPECT_EQ(0, CLRFIL(d));
        set_desc s = make_set("damaged", RL);
        s.add_index(4, 0, {{0, 4, 1}});
        s.add_index(8, 0, {{4, 8, 0}});
        s.index_files = {"", s.name + "_2.idx"};
        ASSERT_EQ(0, DELIFIL((OPNIFIL(s.get()), s.get())));
    }
}

TEST_F(IsamDamaged, RegistrationRefusesBeforeOpening) {
    init_isam();
    struct row {
        const char* label;
        std::vector<KSEG> segs;
        int16_t key_length;
        int error;
    };
    std::vector<KSEG> thirteen(13, KSEG{0, 1, 0});
    const row rows[] = {
        {"lengths short of the key", {{4, 6, 0}}, 8, E_SEGMENT_LENGTH},
        {"lengths past the key", {{4, 200, 0}}, 8, E_SEGMENT_LENGTH},
        {"thirteen segments", thirteen, 13, E_BAD_IFIL},
        // The index file was made for 8-byte keys: searches would read 12
        // bytes of a caller's target, and key buffers are no longer.
        {"key longer than the index file's", {{4, 12, 0}}, 12, E_SEGMENT_LENGTH},
        {"key shorter than the index file's", {{4, 4, 0}}, 4, E_SEGMENT_LENGTH},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        std::string dat = store_damaged(r.segs, r.key_length);
        EXPECT_EQ(-1, OPNRFIL(-1, dat.c_str(), 0));
        EXPECT_EQ(r.error, gs()->isam_error);
        for (int f = 0; f < 6; ++f) EXPECT_EQ(0, isam_state_of(gs())->isam_table[f].isam_status) << f;
        std::filesystem::remove(dat);
        std::filesystem::remove(path("damaged.idx"));
        std::filesystem::remove(path("damaged_2.idx"));
    }
}

// Callers size their record buffers from a set's description, the engine
// its record reads from the data file's header: a set whose two record
// lengths differ is refused at open, whichever of the two is wrong, and the
// open leaves nothing open or registered.
TEST_F(IsamDamaged, RecordLengthsThatDisagreeAreRefusedAtOpen) {
    init_isam();
    set_desc fixed = make_set("fixed", RL);
    fixed.add_index(4, 0, {{0, 4, 1}});
    set_desc var = make_set("var", 8, FM_VARIABLE);
    var.add_index(4, 0, {{0, 4, 1}});
    for (set_desc* s : {&fixed, &var}) {
        IFIL* f = s->get();
        ASSERT_EQ(0, CREIFIL(f));
        uint8_t rec[RL] = {1, 0, 0, 0};
        ASSERT_EQ(0, s == &fixed ? ADDREC(f->open_file_no, rec) : ADDVREC(f->open_file_no, rec, 8));
        ASSERT_EQ(0, CLIFIL(f));
    }
    const std::string fdat = fixed.name + ".dat", vdat = var.name + ".dat";
    auto nothing_open = [&] {
        for (int k = 0; k < 20; ++k) {
            EXPECT_EQ(FCB_FREE, fcb(k)->status) << k;
            EXPECT_EQ(0, isam_state_of(gs())->isam_table[k].isam_status) << k;
        }
    };

    // The caller's own description with another record length.
    for (set_desc* s : {&fixed, &var}) {
        IFIL* f = s->get();
        const int16_t right = f->record_length;
        f->record_length = int16_t(right + 4);
        EXPECT_EQ(E_BAD_IFIL, OPNIFIL(f));
        EXPECT_EQ(-1, f->open_file_no);
        nothing_open();
        f->record_length = right;
        ASSERT_EQ(0, OPNIFIL(f));
        ASSERT_EQ(0, CLIFIL(f));
    }

    // The header changed, the stored description as written.
    struct row {
        const char* label;
        const std::string* file;
        uint32_t length;
        int error;
    };
    const row rows[] = {
        {"variable, 0xFFFF", &vdat, 0xFFFF, E_BAD_IFIL},
        {"variable, 0", &vdat, 0, E_BAD_IFIL},
        {"variable, 9", &vdat, 9, E_BAD_IFIL},
        {"fixed, 0", &fdat, 0, E_RECORD_TOO_SHORT},
        {"fixed, 0x7FFF", &fdat, 0x7FFF, E_UNKNOWN_FILE_TYPE},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        const uint16_t was = disk_header(*r.file).record_length;
        patch_field(*r.file, "record_length", r.length);
        EXPECT_EQ(-1, OPNRFIL(-1, r.file->c_str(), 0));
        EXPECT_EQ(r.error, gs()->isam_error);
        nothing_open();
        patch_field(*r.file, "record_length", was);
    }

    // The stored description changed, the header as written.
    {
        int16_t d = OPNRFIL(-1, fdat.c_str(), 0);
        ASSERT_GE(d, 0);
        set_desc other = fixed;
        other.ifil.record_length = RL + 1;
        IFIL* b = other.get();
        std::vector<uint8_t> block(description_size(b));
        description_encode(b, ".dat", ".idx", block.data());
        defblk_store_request q{block.data(), uint32_t(block.size()), uint32_t(block.size()), 0, DEF_CLASS_DATA};
        ASSERT_EQ(0, defblock_store(d, &q));
        ASSERT_EQ(0, CLRFIL(d));
        EXPECT_EQ(-1, OPNRFIL(-1, fdat.c_str(), 0));
        EXPECT_EQ(E_BAD_IFIL, gs()->isam_error);
        nothing_open();
    }
}

}  // namespace

// Tests of field descriptions (PUTDODA, GETDODA, SETVARBYTS) and of keys
// cut from variable fields, by ordinal and by field number: the stored
// blocks byte for byte, the native records of GETDODA, the byte order of
// assembled keys against the order of the values, and the schema test.
#include "engine/core/le.h"
#include "engine/isam/doda.h"
#include "engine/isam/isam_keys.h"
#include "tests/engine/isam/isam_fixture.h"

#include <cstring>

namespace {

using bytes = std::vector<uint8_t>;

class IsamDoda : public IsamTest {
protected:
    set_desc s;
    IFIL* f = nullptr;
    int d = -1;
    // A variable-length data file with a 4-byte fixed part and one 8-byte
    // index whose segment row the tests set with _QNLFSEGPUT.
    void make(int16_t data_mode = FM_VARIABLE) {
        init_isam();
        s = make_set("doda", 4, data_mode);
        s.add_index(8, 0, {{0, 8, 0}});
        f = s.get();
        ASSERT_EQ(0, CREIFIL(f));
        d = f->open_file_no;
    }
    bytes block(int mode) {
        int32_t n = GETDODA(int16_t(d), 0, nullptr, int16_t(mode));
        bytes b(size_t(n > 0 ? n : 0));
        if (n > 0) {
            EXPECT_EQ(n, GETDODA(int16_t(d), n, b.data(), int16_t(mode)));
        }
        return b;
    }
};

DODA field(const char* name, int16_t type, int16_t length) {
    DODA x{};
    x.name = const_cast<char*>(name);
    x.type = type;
    x.length = length;
    return x;
}

TEST_F(IsamDoda, StoredBlocksAndNativeRecords) {
    make();
    const DODA fields[] = {field("id", 48, 0), field(nullptr, 0, 0), field("price", 96, 0), field("n", 32, 0)};
    ASSERT_EQ(0, PUTDODA(int16_t(d), fields, 4));
    const bytes want1 = {2, 1, 0, 0x20, 32, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0,
                         4, 0, 48, 0, 0, 0, 146, 0, 8, 0, 96, 0, 2, 0, 32, 0};
    const bytes want2 = {4, 'i', 'd', 0, 1, 7, 'p', 'r', 'i', 'c', 'e', 0, 3, 'n', 0};
    EXPECT_EQ(want1, block(1));
    EXPECT_EQ(want2, block(2));
    bytes both = want1;
    both.insert(both.end(), want2.begin(), want2.end());
    EXPECT_EQ(both, block(3));
    EXPECT_EQ(both, block(0x0103));  // bit 0x0100 is ignored
    // The control block's copy is the stored block.
    ASSERT_EQ(want1.size(), fcb(d)->schema_length);
    EXPECT_EQ(0, std::memcmp(want1.data(), fcb(d)->schema_block, want1.size()));

    // Mode 4: native records for each field and a closing one, then the names.
    const uint32_t need = uint32_t(5 * sizeof(DODA) + want2.size());
    EXPECT_EQ(int32_t(need), GETDODA(int16_t(d), 0, nullptr, 4));
    bytes shortb(need - 1, 0xAB);
    EXPECT_EQ(int32_t(need), GETDODA(int16_t(d), int32_t(shortb.size()), shortb.data(), 4));
    EXPECT_EQ(bytes(need - 1, 0), shortb);  // one byte short: only zeros
    bytes short3(both.size() - 1, 0xAB);
    EXPECT_EQ(int32_t(both.size()), GETDODA(int16_t(d), int32_t(short3.size()), short3.data(), 3));
    EXPECT_EQ(bytes(both.size() - 1, 0xAB), short3);  // modes 1-3 leave it untouched

    std::vector<DODA> out(need / sizeof(DODA) + 1);
    uint8_t* raw = reinterpret_cast<uint8_t*>(out.data());
    ASSERT_EQ(int32_t(need), GETDODA(int16_t(d), int32_t(need), raw, 4));
    const struct { const char* name; uint32_t position; int16_t type, length; } rows[] = {
        {"id", 0, 48, 4}, {nullptr, 4, 146, 0}, {"price", 4, 96, 8}, {"n", 12, 32, 2}};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        if (rows[i].name) {
            ASSERT_NE(nullptr, out[size_t(i)].name);
            EXPECT_STREQ(rows[i].name, out[size_t(i)].name);
            EXPECT_GE(reinterpret_cast<uint8_t*>(out[size_t(i)].name), raw + 5 * sizeof(DODA));  // into the copy
            EXPECT_LT(reinterpret_cast<uint8_t*>(out[size_t(i)].name), raw + need);
        } else {
            EXPECT_EQ(nullptr, out[size_t(i)].name);
        }
        EXPECT_EQ(rows[i].position, out[size_t(i)].position);
        EXPECT_EQ(rows[i].type, out[size_t(i)].type);
        EXPECT_EQ(rows[i].length, out[size_t(i)].length);
        EXPECT_EQ(0, out[size_t(i)].last_mark);
    }
    EXPECT_EQ(-1, out[4].last_mark);
    EXPECT_EQ(0, std::memcmp(raw + 5 * sizeof(DODA), want2.data(), want2.size()));

    EXPECT_EQ(0, GETDODA(int16_t(d), 0, nullptr, 5));
    EXPECT_EQ(E_BAD_MODE, gs()->error_code);
    const DODA bad[] = {field("s", 120, 0)};
    EXPECT_EQ(E_DODA_STRING_LENGTH, PUTDODA(int16_t(d), bad, 1));
    EXPECT_EQ(want1, block(1));  // the stored description is unchanged

    // Read back at open.
    ASSERT_EQ(0, CLIFIL(f));
    ASSERT_EQ(0, OPNIFIL(f));
    d = f->open_file_no;
    EXPECT_EQ(both, block(3));
    ASSERT_EQ(want1.size(), fcb(d)->schema_length);
}

TEST_F(IsamDoda, NoNamesAndSetvarbyts) {
    make();
    // Without a description: a header alone, with the two bytes.
    const uint8_t vb[2] = {'*', ';'};
    ASSERT_EQ(0, SETVARBYTS(int16_t(d), vb));
    EXPECT_EQ((bytes{2, 1, ';', '*', 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), block(1));
    const DODA fields[] = {field(nullptr, 48, 0), field(nullptr, 146, 0)};
    ASSERT_EQ(0, PUTDODA(int16_t(d), fields, 2));
    EXPECT_EQ(int32_t(3 * sizeof(DODA)), GETDODA(int16_t(d), 0, nullptr, 4));  // no name block
    EXPECT_EQ(bytes{}, block(2));
    // Only bytes 2 and 3 change.
    bytes before = block(1);
    ASSERT_EQ(0, SETVARBYTS(int16_t(d), vb));
    bytes after = block(1);
    before[SB_DELIMITER] = ';';
    before[SB_PAD] = '*';
    EXPECT_EQ(before, after);
    // The delimiter and pad now cut and fill a delimited field.
    _QNLFSEGPUT(int16_t(d + 1), 0, 1, 6, 12);
    _QNLFSEGGET(int16_t(d + 1), 1);
    uint8_t rec[] = {1, 2, 3, 4, 'a', 'b', ';', 'z', ';'};
    uint8_t key[8] = {};
    ASSERT_EQ(6, FRMKEY(int16_t(d + 1), rec, key, 0, sizeof rec));
    EXPECT_EQ(0, std::memcmp("ab****", key, 6));
    // An index file takes the pad byte into its header.
    ASSERT_EQ(0, SETVARBYTS(int16_t(d + 1), vb));
    EXPECT_EQ('*', fcb(d + 1)->hdr.pad_byte);
}

// Ranked records for one segment; equal rank means equal keys.
struct var_case {
    const char* label;
    isam_segment seg;
    std::vector<std::pair<int, bytes>> ranked;
};

// Fixed part, then fields by ordinal, each ended by the delimiter 0.
bytes by_ordinal(const std::string& f0, const std::string& f1) {
    bytes b = {9, 9, 9, 9};
    b.insert(b.end(), f0.begin(), f0.end());
    b.push_back(0);
    b.insert(b.end(), f1.begin(), f1.end());
    b.push_back(0);
    return b;
}

// The described layout: 0 int32 (type 48), 1 delimited text (146),
// 2 text with a length byte (154), 3 uint16 (40), 4 double (96), 5 text with
// a two-byte length (162).
struct described {
    int32_t a = 0;
    std::string t1 = "x", t2 = "y";
    uint16_t u = 0;
    double x = 0;
    std::string t3 = "z";
};
bytes by_field(const described& v) {
    bytes b(4);
    std::memcpy(b.data(), &v.a, 4);
    b.insert(b.end(), v.t1.begin(), v.t1.end());
    b.push_back(0);
    b.push_back(uint8_t(v.t2.size()));
    b.insert(b.end(), v.t2.begin(), v.t2.end());
    b.push_back(uint8_t(v.u));
    b.push_back(uint8_t(v.u >> 8));
    uint8_t dbl[8];
    std::memcpy(dbl, &v.x, 8);
    b.insert(b.end(), dbl, dbl + 8);
    b.push_back(uint8_t(v.t3.size()));
    b.push_back(uint8_t(v.t3.size() >> 8));
    b.insert(b.end(), v.t3.begin(), v.t3.end());
    return b;
}
template <typename F>
bytes with(F set) {
    described v;
    set(v);
    return by_field(v);
}

std::vector<var_case> var_cases() {
    std::vector<var_case> c;
    c.push_back({"ordinal 0", {0, 4, 4}, {{0, by_ordinal("", "q")}, {1, by_ordinal("a", "")}, {2, by_ordinal("ab", "a")},
                                          {3, by_ordinal("abcd", "")}, {3, by_ordinal("abcdef", "")}, {4, by_ordinal("b", "")}}});
    c.push_back({"ordinal 1 upper", {1, 4, 5}, {{0, by_ordinal("zz", "")}, {1, by_ordinal("", "Ab")}, {1, by_ordinal("q", "aB")},
                                                {2, by_ordinal("", "b")}}});
    c.push_back({"ordinal descending", {0, 3, 4 | 0x10}, {{0, by_ordinal("c", "")}, {1, by_ordinal("b", "")}, {2, by_ordinal("a", "")}}});
    c.push_back({"field int32", {0, 4, 12}, {{0, with([](described& v) { v.a = -70000; })}, {1, with([](described& v) { v.a = -1; })},
                                             {2, with([](described& v) { v.a = 0; })}, {3, with([](described& v) { v.a = 5; })}}});
    c.push_back({"field delimited upper", {1, 5, 13}, {{0, with([](described& v) { v.t1 = ""; })},
                                                       {1, with([](described& v) { v.t1 = "Abc"; })},
                                                       {1, with([](described& v) { v.t1 = "aBC"; })},
                                                       {2, with([](described& v) { v.t1 = "abd"; })}}});
    c.push_back({"field length byte", {2, 4, 12}, {{0, with([](described& v) { v.t2 = ""; })}, {1, with([](described& v) { v.t2 = "a"; })},
                                                   {2, with([](described& v) { v.t2 = "ab"; })},
                                                   {3, with([](described& v) { v.t2 = "b"; })}}});
    c.push_back({"field uint16 after variable fields", {3, 2, 14},
                 {{0, with([](described& v) { v.u = 0; v.t1 = "long text"; })}, {1, with([](described& v) { v.u = 255; })},
                  {2, with([](described& v) { v.u = 256; v.t2 = "other"; })}, {3, with([](described& v) { v.u = 65535; })}}});
    c.push_back({"field double", {4, 8, 12}, {{0, with([](described& v) { v.x = -1e10; })}, {1, with([](described& v) { v.x = -0.5; })},
                                              {2, with([](described& v) { v.x = 0.0; })}, {3, with([](described& v) { v.x = 2.0; })}}});
    c.push_back({"field double descending", {4, 8, 12 | 0x10}, {{0, with([](described& v) { v.x = 3.0; })},
                                                                {1, with([](described& v) { v.x = -3.0; })}}});
    c.push_back({"field two-byte length upper", {5, 3, 15}, {{0, with([](described& v) { v.t3 = "a"; })},
                                                             {1, with([](described& v) { v.t3 = "AB"; })},
                                                             {1, with([](described& v) { v.t3 = "ab"; })},
                                                             {2, with([](described& v) { v.t3 = "abZZZ"; })},
                                                             {2, with([](described& v) { v.t3 = "ABzq"; })}}});
    return c;
}

TEST_F(IsamDoda, VariableFieldKeysOrderTheirValues) {
    make();
    const DODA fields[] = {field("a", 48, 0), field("t1", 146, 0), field("t2", 154, 0),
                           field("u", 40, 0), field("x", 96, 0), field("t3", 162, 0)};
    ASSERT_EQ(0, PUTDODA(int16_t(d), fields, 6));
    const int16_t k = int16_t(d + 1);
    for (const var_case& c : var_cases()) {
        SCOPED_TRACE(c.label);
        _QNLFSEGPUT(k, 0, c.seg.offset, c.seg.length, c.seg.mode);
        _QNLFSEGGET(k, 1);
        std::vector<bytes> keys;
        for (auto& [rank, value] : c.ranked) {
            bytes r = value, key(8, 0);
            ASSERT_EQ(c.seg.length, FRMKEY(k, r.data(), key.data(), 0, int32_t(r.size())));
            EXPECT_EQ(value, r);  // the last byte is restored
            keys.push_back(key);
        }
        for (size_t i = 0; i < keys.size(); ++i)
            for (size_t j = 0; j < keys.size(); ++j) {
                int want = c.ranked[i].first < c.ranked[j].first ? -1 : c.ranked[i].first > c.ranked[j].first ? 1 : 0;
                int got = std::memcmp(keys[i].data(), keys[j].data(), size_t(c.seg.length));
                EXPECT_EQ(want, (got > 0) - (got < 0)) << i << " vs " << j;
            }
    }
    // A field the record does not reach, and a field number the description lacks.
    _QNLFSEGPUT(k, 0, 5, 3, 12);
    bytes cut = with([](described&) {});
    cut.resize(cut.size() - 1);  // the two-byte length is there, its data are not
    bytes key(8);
    EXPECT_EQ(3, FRMKEY(k, cut.data(), key.data(), 0, int32_t(cut.size())));  // what is there, padded
    cut.resize(4);
    EXPECT_EQ(0, FRMKEY(k, cut.data(), key.data(), 0, int32_t(cut.size())));
    EXPECT_EQ(E_KEY_DATA_SHORT, gs()->isam_error);
    EXPECT_EQ(d, gs()->isam_file);
    _QNLFSEGPUT(k, 0, 6, 2, 12);
    EXPECT_EQ(0, FRMKEY(k, cut.data(), key.data(), 0, int32_t(cut.size())));
    EXPECT_EQ(E_SEGMENT_SCHEMA, gs()->isam_error);
    _QNLFSEGPUT(k, 0, 3, 4, 4);  // ordinal past the fields there are
    bytes two = by_ordinal("a", "b");
    EXPECT_EQ(0, FRMKEY(k, two.data(), key.data(), 0, int32_t(two.size())));
    EXPECT_EQ(E_KEY_DATA_SHORT, gs()->isam_error);
}

TEST_F(IsamDoda, SchemaTestMarksIndexesThatNeedTheVariablePart) {
    make();
    EXPECT_EQ(-E_NO_SCHEMA, key_schema_test(fcb(d), 0, 4));
    const DODA fields[] = {field("a", 48, 0), field("b", 0, 0), field("c", 40, 0), field("d", 32, 0)};
    ASSERT_EQ(0, PUTDODA(int16_t(d), fields, 4));
    struct { int field, length, answer; } rows[] = {
        {0, 4, 0},            // inside the 4-byte fixed part
        {0, 5, 1},            // one byte past it
        {1, 2, 1},            // starts at the fixed part's end
        {2, 2, 1},            // after a delimited field
        {4, 2, -E_SEGMENT_SCHEMA},
    };
    for (auto& r : rows) EXPECT_EQ(r.answer, key_schema_test(fcb(d), r.field, r.length)) << r.field << "/" << r.length;

    // A set created on the description: field 0 needs no variable part, field 2 does.
    set_desc t = make_set("schema2", 4, FM_VARIABLE);
    t.add_index(4, 0, {{0, 4, 12}});
    t.add_index(2, 0, {{2, 2, 12}});
    IFIL* g = t.get();
    ASSERT_EQ(0, CREIFIL(g));
    const int e = g->open_file_no;
    EXPECT_EQ(0, isam_state_of(gs())->isam_table[e + 1].needs_var_part);
    EXPECT_EQ(0, isam_state_of(gs())->isam_table[e + 2].needs_var_part);  // no description yet
    ASSERT_EQ(0, PUTDODA(int16_t(e), fields, 4));        // re-examined now
    EXPECT_EQ(0, isam_state_of(gs())->isam_table[e + 1].needs_var_part);
    EXPECT_EQ(1, isam_state_of(gs())->isam_table[e + 2].needs_var_part);
    // Reopened with the description stored: the registration sees it at once.
    ASSERT_EQ(0, CLIFIL(g));
    ASSERT_EQ(0, OPNIFIL(g));
    EXPECT_EQ(0, isam_state_of(gs())->isam_table[g->open_file_no + 1].needs_var_part);
    EXPECT_EQ(1, isam_state_of(gs())->isam_table[g->open_file_no + 2].needs_var_part);
    EXPECT_EQ(0, CLIFIL(g));
}

}  // namespace

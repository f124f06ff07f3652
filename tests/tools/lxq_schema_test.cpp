// Tests of lxq's layout of a set written by another program: descriptions
// read from a data file are not lxq's own and may say anything.
#include <gtest/gtest.h>

#include "tools/lxq/schema.h"

namespace {

// A stored description of record length 0 and no fields: the layout is one
// empty field of bytes; a record image splits into nothing (no copy into
// the empty fixed part) and shows as empty.
TEST(LxqLayout, DescriptionOfLengthZeroSplitsNothing) {
    IFIL ifil{};
    set_layout l;
    layout_from_description(nullptr, 0, &ifil, &l);
    ASSERT_EQ(1u, l.fields.size());
    EXPECT_EQ(0u, l.record_length);
    const uint8_t image[3] = {1, 2, 3};
    record_buf r;
    record_split(l, image, sizeof image, &r);
    EXPECT_TRUE(r.fixed.empty());
    EXPECT_EQ("", record_text(l, 0, r));
    std::vector<uint8_t> back;
    record_image(l, r, &back);
    EXPECT_TRUE(back.empty());
    // A described field there has no bytes either: it is cleared, set and
    // shown without touching the empty record.
    DODA doda{};
    doda.type = 48, doda.length = 4, doda.position = 16;
    layout_from_description(&doda, 1, &ifil, &l);
    ASSERT_EQ(1u, l.fields.size());
    record_clear(l, &r);
    EXPECT_EQ("", record_put(l, 0, "", &r));
    EXPECT_EQ("", record_text(l, 0, r));
}

// Fields of the description that reach past the record (a double at 4 of
// an 8-byte record, a 4-byte number at 6, a field wholly outside) keep only
// the bytes inside it and are shown as those bytes; so does one whose
// position and length pass 32 bits.
TEST(LxqLayout, FieldsPastTheRecordShowTheirBytesInside) {
    DODA doda[4] = {};
    doda[0].type = 96, doda[0].length = 8, doda[0].position = 4;
    doda[1].type = 48, doda[1].length = 4, doda[1].position = 6;
    doda[2].type = 88, doda[2].length = 4, doda[2].position = 20;
    doda[3].type = 48, doda[3].length = 4, doda[3].position = 0xFFFFFFFE;
    IFIL ifil{};
    ifil.record_length = 8;
    set_layout l;
    layout_from_description(doda, 4, &ifil, &l);
    ASSERT_EQ(4u, l.fields.size());
    const uint32_t lengths[4] = {4, 2, 0, 0};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(VK_BYTES, l.fields[size_t(i)].kind) << i;
        EXPECT_EQ(lengths[i], l.fields[size_t(i)].length) << i;
    }
    const uint8_t image[8] = {0, 1, 2, 3, 0xAB, 0xCD, 0xEF, 0x01};
    record_buf r;
    record_split(l, image, sizeof image, &r);
    EXPECT_EQ("abcdef01", record_text(l, 0, r));
    EXPECT_EQ("ef01", record_text(l, 1, r));
    EXPECT_EQ("", record_text(l, 2, r));
    EXPECT_EQ("", record_text(l, 3, r));
}

// An index segment by variable-field ordinal -1 names no field: the fixed
// fields keep their kind and length (a u64 grown to the segment's 12 bytes
// was read past the record).
TEST(LxqLayout, SegmentByOrdinalMinusOneNamesNoField) {
    DODA doda{};
    doda.type = 72, doda.length = 8, doda.position = 0;
    KSEG seg{-1, 12, 4};
    IKEY key{};
    key.key_length = 12;
    key.segment_count = 1;
    key.segments = &seg;
    IFIL ifil{};
    ifil.record_length = 8;
    ifil.index_count = 1;
    ifil.indexes = &key;
    set_layout l;
    layout_from_description(&doda, 1, &ifil, &l);
    ASSERT_EQ(1u, l.fields.size());
    EXPECT_EQ(VK_UNSIGNED, l.fields[0].kind);
    EXPECT_EQ(8u, l.fields[0].length);
    ASSERT_EQ(1u, l.indexes.size());
    EXPECT_EQ(-1, l.indexes[0].fields[0]);
    const uint8_t image[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    record_buf r;
    record_split(l, image, sizeof image, &r);
    EXPECT_EQ("1", record_text(l, 0, r));
}

}  // namespace

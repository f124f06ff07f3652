// Tests of the index layer linked with core alone: every object of both
// libraries and none of the ISAM layer. That this program links is the
// check that neither calls into the ISAM layer; its tests show that a block
// with only the index layer installed keeps variable-length records,
// resources in their chunks and indexes, and needs no ISAM notice.
#include "engine/core/resources.h"
#include "engine/index/index_layer.h"
#include "tests/engine/core/file_fixture.h"

#include <string>

namespace {

class IndexAloneTest : public FileTest {
protected:
    // The start INTREEX makes, with the index layer's operations only.
    static void start() {
        ASSERT_EQ(0, state_make_current());
        index_layer_install(state_current());
        ASSERT_EQ(0, state_initialize(8, 10, 8, 10, 0));
    }
};

TEST_F(IndexAloneTest, VariableLengthFilesResourcesAndIndexesWork) {
    start();
    const std::string v = path("var.dat");
    ASSERT_EQ(0, CREDAT(1, v.c_str(), 16, 0, FM_VARIABLE));
    const uint32_t r = NEWVREC(1, 40);
    ASSERT_NE(0u, r);
    const std::string rec(40, 'v');
    ASSERT_EQ(0, WRTVREC(1, r, rec.data(), 40));
    // WRTREC writes the record as its fixed part alone, through the index
    // layer's writer.
    const std::string fixed_part(16, 'w');
    ASSERT_EQ(0, WRTREC(1, r, fixed_part.data()));
    // A field description stored without the ISAM layer: nothing is
    // registered that would need re-examining.
    const std::string schema(24, 's');
    defblk_store_request store{schema.data(), uint32_t(schema.size()), 0, DEF_BLOCK_SCHEMA, DEF_CLASS_DATA};
    EXPECT_EQ(0, defblock_store(1, &store));

    const std::string x = path("keys.idx");
    ASSERT_EQ(0, CREIDX(2, x.c_str(), 8, 0, 0, 0, 0, 0));
    ASSERT_EQ(0, ADDKEY(2, "key00001", r, 0));
    EXPECT_EQ(r, EQLKEY(2, "key00001"));
    ASSERT_EQ(0, CLSFIL(2, 0));
    ASSERT_EQ(0, CLSFIL(1, 0));

    ASSERT_EQ(0, OPNFIL(1, v.c_str(), FM_VARIABLE));
    EXPECT_EQ(16u, GTVLEN(1, r));
    std::string back(16, 0);
    ASSERT_EQ(0, RDVREC(1, r, back.data(), 16));
    EXPECT_EQ(fixed_part, back);
    EXPECT_EQ(0, STPUSR());
}

}  // namespace

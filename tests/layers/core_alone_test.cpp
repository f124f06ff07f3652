// Tests of the engine's core linked alone: every object of its library and
// none of the index and ISAM layers. That this program links is the check of
// the layering (a call from core into a layer above has nothing to resolve
// it); its tests show what a block without the layers above does: all that
// core does by itself, and 422 where it needs a layer's service.
#include "engine/core/resources.h"
#include "tests/engine/core/file_fixture.h"

#include <string>

namespace {

class CoreAloneTest : public FileTest {
protected:
    // The start INTREEX makes, without installing any layer.
    static void start() {
        ASSERT_EQ(0, state_make_current());
        ASSERT_EQ(0, state_initialize(8, 10, 8, 10, 0));
    }
};

TEST_F(CoreAloneTest, FixedLengthFilesAndTheirResourcesNeedNoLayerAbove) {
    start();
    const std::string p = path("fixed.dat");
    ASSERT_EQ(0, CREDAT(1, p.c_str(), 32, 0, 0));
    const uint32_t r = NEWREC(1);
    ASSERT_NE(0u, r);
    const std::string rec(32, 'r');
    ASSERT_EQ(0, WRTREC(1, r, rec.data()));
    uint8_t res[20] = {};
    res[0] = 7;  // type 7, number 1, name "x"
    res[4] = 1;
    res[8] = 'x';
    ASSERT_EQ(0, ADDRES(1, res, sizeof res));
    ASSERT_EQ(0, CLSFIL(1, 0));

    ASSERT_EQ(0, OPNFIL(1, p.c_str(), 0));
    std::string back(32, 0);
    ASSERT_EQ(0, REDREC(1, r, back.data()));
    EXPECT_EQ(rec, back);
    uint8_t got[20] = {};
    EXPECT_NE(0u, GETRES(1, res, got, sizeof got, RES_BY_ID));
    EXPECT_EQ('x', got[8]);
    EXPECT_EQ(0, STPUSR());
}

TEST_F(CoreAloneTest, VariableLengthSpaceWithoutTheIndexLayerIs422) {
    start();
    // Resources of a variable-length file live in its chunks: the creation
    // cannot enable them and gives the file up.
    const std::string p = path("var.dat");
    EXPECT_EQ(E_UNSUPPORTED, CREDAT(1, p.c_str(), 16, 0, FM_VARIABLE));
    EXPECT_FALSE(std::filesystem::exists(p));

    ASSERT_EQ(0, CREDAT(1, p.c_str(), 16, 0, FM_VARIABLE | FM_NO_RESOURCES));
    const std::string rec(16, 'v');
    EXPECT_EQ(E_UNSUPPORTED, WRTREC(1, 200, rec.data()));
    EXPECT_EQ(E_UNSUPPORTED, ENARES(1));
    // No node was ever buffered: the close has none to write.
    EXPECT_EQ(0, CLSFIL(1, 0));
    EXPECT_EQ(0, STPUSR());
}

}  // namespace

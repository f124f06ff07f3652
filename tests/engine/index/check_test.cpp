// Tests of the structural check on index files damaged on disk: the check
// reports each damage as a defect and returns; it never stops.
#include "tests/engine/index/index_fixture.h"

#include <cstdio>

namespace {

class IndexCheck : public IndexTest {
protected:
    // A unique index of 10-byte keys in 256-byte nodes, three levels deep,
    // closed. Returns its path.
    std::string three_levels() {
        init(8, 2);
        create(0, "tree.idx", 10, 0, 0);
        for (int i = 0; i < 300; ++i) {
            char k[11];
            std::snprintf(k, sizeof k, "key%07d", i);
            EXPECT_EQ(0, ADDKEY(0, k, uint32_t(1000 + i), 0));
        }
        EXPECT_EQ(3, expect_sound(0).depth);
        EXPECT_EQ(0, CLSFIL(0, 0));
        return path("tree.idx");
    }
    // Position of the child of the root's first element, read from disk.
    static uint32_t first_child_of_root(const std::string& p) {
        std::string b = disk(p);
        uint32_t root = get_u32(reinterpret_cast<const uint8_t*>(b.data()) + 28);
        return get_u32(reinterpret_cast<const uint8_t*>(b.data()) + root + 18);
    }
};

TEST_F(IndexCheck, EmptyInteriorChildIsADefectNotAStop) {
    std::string p = three_levels();
    uint32_t child = first_child_of_root(p);
    ASSERT_NE(0u, child);
    ASSERT_EQ(0, disk(p)[child + 17]);  // an interior node
    const uint8_t zero[4] = {0, 0, 0, 0};
    patch(p, child + 8, zero, 4);  // key_count and bytes_used 0
    ASSERT_EQ(0, OPNFIL(0, p.c_str(), FM_READ_ONLY));
    index_check_result r{};
    EXPECT_EQ(0, index_check(state_current(), fcb(0), &r));
    EXPECT_EQ(1u, r.defects);
    EXPECT_EQ(child, r.defect_node);
    EXPECT_NE(nullptr, std::strstr(r.first_defect, "empty interior node")) << r.first_defect;
    EXPECT_EQ(0, CLSFIL(0, 0));
}

}  // namespace

// DELCHK and DELBLD: refusals, and deletions under leading compression that
// would carry a high key into a nearly full ancestor.
#include "tests/engine/index/index_fixture.h"

#include <map>
#include <random>
#include <string>

namespace {

class Delete : public IndexTest {
protected:
    static std::string key(const char* v, int length) {
        std::string k = v;
        k.resize(size_t(length), ' ');
        return k;
    }
    static int16_t error() { return state_current()->error_code; }
};

TEST_F(Delete, Refusals) {
    init(10, 1);
    create(1, "u.idx", 8, 0x0C, 0);
    create(2, "d.idx", 12, 0x0C, 1);
    EXPECT_EQ(E_KEY_NOT_FOUND_FOR_DELETE, DELCHK(1, key("a", 8).data(), 1));
    EXPECT_EQ(0u, DELBLD(1, key("a", 8).data()));
    EXPECT_EQ(E_KEY_NOT_FOUND_FOR_DELETE, error());
    ASSERT_EQ(0, ADDKEY(1, key("a", 8).data(), 1, 0));
    ASSERT_EQ(0, ADDKEY(2, key("a", 12).data(), 1, 0));
    // The right value with another record position.
    EXPECT_EQ(E_DELETE_POINTER_MISMATCH, DELCHK(1, key("a", 8).data(), 2));
    EXPECT_EQ(E_KEY_NOT_FOUND_FOR_DELETE, DELCHK(2, key("a", 12).data(), 2));
    EXPECT_EQ(1u, fcb(1)->hdr.entry_count);
    EXPECT_EQ(1u, fcb(2)->hdr.entry_count);
    // DELBLD needs unique keys; it refuses before any search.
    EXPECT_EQ(0u, DELBLD(2, key("a", 12).data()));
    EXPECT_EQ(E_DELETE_NEEDS_VERIFY, error());
    EXPECT_EQ(1u, DELBLD(1, key("a", 8).data()));
    EXPECT_EQ(0, error());
    EXPECT_EQ(0u, fcb(1)->hdr.entry_count);
    EXPECT_EQ(0, DELCHK(2, key("a", 12).data(), 1));
    ASSERT_EQ(0, CLSFIL(1, 0));
    ASSERT_EQ(0, CLSFIL(2, 0));
}

// Leading compression only, keys over two letters (long shared prefixes),
// runs of neighbouring keys deleted so that middle leaves empty. Carrying a
// shorter high key up lengthens the ancestor's following element; these
// seeds reach an ancestor that could not hold that, which a deletion must
// survive (the emptied leaf then stays in the tree).
TEST_F(Delete, LeadingCompressionNeverOverfillsAnAncestor) {
    for (int seed = 40; seed <= 52; ++seed) {
        SCOPED_TRACE(seed);
        init(50, 1);
        create(3, "lead.idx", 10, 0x04, 0);
        std::mt19937 rng{uint32_t(seed)};
        std::map<std::string, uint32_t> model;
        for (uint32_t i = 0; i < 400; ++i) {
            std::string k(10, 'a');
            for (char& ch : k) ch = "ab"[rng() % 2];
            if (model.count(k)) continue;
            ASSERT_EQ(0, ADDKEY(3, k.data(), i + 1, int16_t(rng() % 3)));
            model[k] = i + 1;
        }
        while (model.size() > 10) {
            auto it = model.begin();
            std::advance(it, rng() % model.size());
            for (int n = int(rng() % 12) + 1; n > 0 && it != model.end(); --n) {
                ASSERT_EQ(0, DELCHK(3, it->first.data(), it->second));
                it = model.erase(it);
            }
        }
        index_check_result r = expect_sound(3);
        EXPECT_EQ(model.size(), size_t(r.keys));
        ASSERT_EQ(0, CLSFIL(3, 0));
        STPUSR();
        std::filesystem::remove(path("lead.idx"));
    }
}

}  // namespace

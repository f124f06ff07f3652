// The key loading of the rebuild and the added indexes is a bulk load, and
// one load runs at a time: while the application loads another index a
// rebuild gives 58 and leaves that load as it was; once it ends, the
// rebuild makes every index.
#include "engine/index/index_state.h"
#include "tests/engine/isam/isam_fixture.h"

#include <string>

namespace {

constexpr int16_t REC = 32;  // 0..7 name (unique), the rest filler

class KeyLoadTest : public IsamTest {};

TEST_F(KeyLoadTest, ARebuildWaitsForTheApplicationsLoadToEnd) {
    init_isam(20, 8);
    set_desc s = make_set("parts", REC);
    s.add_index(8, 0, {{0, 8, 0}});
    IFIL* f = s.get();
    ASSERT_EQ(0, CREIFIL(f));
    uint8_t r[REC];
    for (int id = 0; id < 500; ++id) {
        std::memset(r, 'x', REC);
        std::snprintf(reinterpret_cast<char*>(r), 9, "n%07d", (id * 7919) % 500);
        ASSERT_EQ(0, ADDREC(int16_t(f->open_file_no), r));
    }
    ASSERT_EQ(0, CLIFIL(f));
    ASSERT_EQ(0, CREIDX(19, path("other.idx").c_str(), 8, 0, 0, 0, 0, FM_NO_RESOURCES));
    ASSERT_EQ(0, LOADKEY(19, "k0000001", 1, 0));
    EXPECT_EQ(E_LOAD_BAD_KEY_NUMBER, RBLIFIL(s.get()));
    EXPECT_EQ(19, index_state_of(gs())->load_keyno);
    ASSERT_EQ(0, LOADKEY(19, "k0000002", 2, 1));  // the application's load goes on
    ASSERT_EQ(0, CLSFIL(19, 0));                   // and ends with its index
    ASSERT_EQ(0, RBLIFIL(s.get())) << gs()->isam_error;
    EXPECT_EQ(-1, index_state_of(gs())->load_keyno);
    f = s.get();
    f->data_file_no = -1;
    ASSERT_EQ(0, OPNIFIL(f));
    EXPECT_EQ(500u, index_keys(f->open_file_no + 1).size());
    ASSERT_EQ(0, CLIFIL(f));
    ASSERT_EQ(0, OPNFIL(19, path("other.idx").c_str(), 0));
    EXPECT_EQ(2u, index_keys(19).size());
}

}  // namespace

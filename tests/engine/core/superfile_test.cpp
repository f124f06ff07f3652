// Tests of superfile hosts and their members: the bytes of a new host and
// its members, the edge cases of names, numbers and hosts, and damaged
// hosts.
#include "tests/engine/core/superfile_fixture.h"

namespace {

// A host and one member of each kind: reopened by their names with the
// host closed, a deleted member's name is gone and its records stay.
TEST_F(SuperfileTest, MembersOfEachKindLiveInTheirHost) {
    init(8, 10, 40);
    const std::string host = path("host");
    ASSERT_EQ(0, CREDAT(5, host.c_str(), 0, 0, FM_SUPERFILE));
    EXPECT_EQ(SUPERFILE_DIRECTORY, fcb(6)->hdr.superfile_kind);
    ASSERT_EQ(0, CREDAT(7, (host + "!fixed").c_str(), 20, 0, 0));
    ASSERT_EQ(0, CREDAT(8, (host + "!var").c_str(), 10, 0, FM_VARIABLE));
    ASSERT_EQ(0, CREIDX(9, (host + "!idx").c_str(), 8, 0, 0, 1, 0, 0));
    ASSERT_EQ(0, CREMEM(9, 12, 0, 1, 1));
    for (int i = 0; i < 200; ++i) {
        const uint32_t p = NEWREC(7);
        ASSERT_NE(0u, p) << gs()->error_code;
        char rec[20] = {};
        snprintf(rec, sizeof rec, "rec%d", i);
        ASSERT_EQ(0, WRTREC(7, p, rec));
        char key[8] = {};
        snprintf(key, sizeof key, "k%06d", i);
        ASSERT_EQ(0, ADDKEY(9, key, p, 0));
        std::string data(30 + i, char('a' + i % 26));
        const uint32_t v = NEWVREC(8, uint32_t(data.size()));
        ASSERT_NE(0u, v);
        ASSERT_EQ(0, WRTVREC(8, v, data.data(), uint32_t(data.size())));
    }
    ASSERT_EQ(0, CLSFIL(5, 0));
    for (int f = 5; f <= 10; ++f) EXPECT_EQ(FCB_FREE, fcb(f)->status);

    ASSERT_EQ(0, OPNFIL(7, (host + "!idx").c_str(), 0));
    char key[8] = {};
    snprintf(key, sizeof key, "k%06d", 17);
    EXPECT_NE(0u, EQLKEY(7, key));
    EXPECT_EQ(200u, fcb(7)->hdr.entry_count);
    ASSERT_EQ(0, OPNFIL(10, (host + "!fixed").c_str(), 0));
    EXPECT_EQ(200u, DATENT(10));
    const uint32_t length = fcb(35)->hdr.logical_end;
    ASSERT_EQ(0, DELFIL(10));
    EXPECT_EQ(length, fcb(35)->hdr.logical_end);
    EXPECT_EQ(E_OPEN_FAILED, OPNFIL(10, (host + "!fixed").c_str(), 0));
    EXPECT_EQ(0, STPUSR());
}

}  // namespace

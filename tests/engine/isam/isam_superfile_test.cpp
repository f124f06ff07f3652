// Tests of ISAM files inside superfile hosts: a set whose data file and
// index are members, the physical order of members (their record chain,
// newest first), a host as the data file of a set without indexes, and a
// damaged record chain.
#include "engine/core/le.h"
#include "engine/isam/isam_state.h"
#include "tests/engine/isam/isam_fixture.h"

#include <cstring>
#include <map>

namespace {

constexpr int16_t RL = 16;
constexpr int FILES = 20;

std::string record(uint32_t id, char fill) {
    std::string r(RL, fill);
    uint8_t b[4];
    put_be32(b, id);  // high byte first: never 0xFF or 0xFE as first byte for small ids
    r.replace(0, 4, reinterpret_cast<const char*>(b), 4);
    return r;
}

class IsamSuperfile : public IsamSetTest {
protected:
    std::string host;
    void SetUp() override {
        IsamSetTest::SetUp();
        init_isam(FILES, 4);
        host = path("host");
        ASSERT_EQ(0, CREDAT(10, host.c_str(), 0, 0, FM_SUPERFILE));
        ASSERT_EQ(0, CLSFIL(10, 0));
    }
    // The records FRSREC and NXTREC visit in physical order.
    std::vector<std::string> physical(int datno) {
        std::vector<std::string> v;
        std::string r(RL, 0);
        int rc = FRSREC(int16_t(datno), r.data());
        for (int n = 0; rc == 0 && n < 1000; ++n) {
            v.push_back(r);
            rc = NXTREC(int16_t(datno), r.data());
        }
        EXPECT_EQ(E_NO_KEY, rc);
        return v;
    }
};

// A set whose data file and index file (two indexes: the file and its
// member) are members of a host: created with the host closed (it opens
// with the first), records added, rewritten and deleted with every index
// in step, closed, and opened again with the host closed.
TEST_F(IsamSuperfile, SetInsideAHost) {
    s = make_set("unused", RL, 0);
    s.name = host + "!people";
    s.add_index(4, 0, {{0, 4, 0}});
    s.add_index(8, 1, {{4, 4, 0}});
    create_set();
    ASSERT_GE(d, 0);
    EXPECT_EQ(SUPERFILE_MEMBER, fcb(d)->hdr.superfile_kind);
    EXPECT_EQ(SUPERFILE_MEMBER, fcb(d + 1)->hdr.superfile_kind);
    EXPECT_EQ(1, fcb(d + 1)->hdr.member_count);
    std::map<uint32_t, std::string> model;
    for (uint32_t id = 1; id <= 60; ++id) {
        std::string r = record(id, char('a' + id % 7));
        ASSERT_EQ(0, ADDREC(int16_t(d), r.data()));
        model[id] = r;
    }
    for (uint32_t id = 5; id <= 60; id += 5) {
        std::string r = record(id, 'z');
        std::string got(RL, 0);
        ASSERT_EQ(0, EQLREC(int16_t(d + 1), r.data(), got.data()));
        if (id % 10 == 0) {
            ASSERT_EQ(0, DELREC(int16_t(d)));
            model.erase(id);
        } else {
            ASSERT_EQ(0, RWTREC(int16_t(d), r.data()));
            model[id] = r;
        }
    }
    ASSERT_EQ(0, CLIFIL(f));
    ASSERT_EQ(0, CLSFIL(int16_t(FILES - 2), 0));  // the host, opened at the highest free pair
    for (int n = 0; n < FILES + 3; ++n) EXPECT_EQ(FCB_FREE, fcb(n)->status) << n;

    f->open_file_no = -1;
    ASSERT_EQ(0, OPNIFIL(f));
    d = f->open_file_no;
    std::string got(RL, 0);
    std::map<uint32_t, std::string> walked;
    for (int rc = FRSREC(int16_t(d + 1), got.data()); rc == 0; rc = NXTREC(int16_t(d + 1), got.data()))
        walked[get_be32(reinterpret_cast<const uint8_t*>(got.data()))] = got;
    EXPECT_EQ(model, walked);
    EXPECT_EQ(model.size(), index_keys(d + 2).size());
    EXPECT_EQ(model.size(), DATENT(int16_t(d)));
}

// A member's physical order is its record chain, newest first; deleted
// records of a fixed-length member (delete mark in their first byte) are
// passed over; after the oldest comes 101. Variable-length members alike.
TEST_F(IsamSuperfile, PhysicalOrderOfMembersIsNewestFirst) {
    for (int16_t mode : {int16_t(0), int16_t(FM_VARIABLE)}) {
        SCOPED_TRACE(mode);
        set_desc v = make_set("unused", RL, mode);
        v.name = host + (mode ? "!var" : "!fixed");
        IFIL* fv = v.get();
        ASSERT_EQ(0, CREIFIL(fv));
        const int dv = fv->open_file_no;
        for (uint32_t id = 1; id <= 5; ++id) {
            std::string r = record(id, 'r');
            ASSERT_EQ(0, mode ? ADDVREC(int16_t(dv), r.data(), RL) : ADDREC(int16_t(dv), r.data()));
        }
        std::vector<std::string> want = {record(5, 'r'), record(4, 'r'), record(3, 'r'), record(2, 'r'),
                                         record(1, 'r')};
        EXPECT_EQ(want, physical(dv));
        // The second newest deleted: passed over.
        std::string r(RL, 0);
        ASSERT_EQ(0, FRSREC(int16_t(dv), r.data()));
        ASSERT_EQ(0, NXTREC(int16_t(dv), r.data()));
        ASSERT_EQ(0, mode ? DELVREC(int16_t(dv)) : DELREC(int16_t(dv)));
        want.erase(want.begin() + 1);
        EXPECT_EQ(want, physical(dv));
        EXPECT_EQ(E_WRONG_FILE_TYPE, LSTREC(int16_t(dv), r.data()));
        ASSERT_EQ(0, CLIFIL(fv));
    }
}

// A chain of deleted records that leads back into itself ends the walk
// with an error, not a loop without end.
TEST_F(IsamSuperfile, ChainInACircleEndsTheWalk) {
    s = make_set("unused", RL, 0);
    s.name = host + "!fixed";
    create_set();
    for (uint32_t id = 1; id <= 3; ++id) ASSERT_EQ(0, ADDREC(int16_t(d), record(id, 'c').data()));
    const uint32_t newest = fcb(d)->hdr.member_last_record;
    std::string r(RL, 0);
    // Delete the two newest, then lead the older one's link back to the newest.
    ASSERT_EQ(0, FRSREC(int16_t(d), r.data()));
    ASSERT_EQ(0, DELREC(int16_t(d)));
    ASSERT_EQ(0, NXTREC(int16_t(d), r.data()));
    const uint32_t second = GETCURP(int16_t(d));
    ASSERT_EQ(0, DELREC(int16_t(d)));
    ASSERT_EQ(0, CLIFIL(f));
    ASSERT_EQ(0, CLSFIL(int16_t(FILES - 2), 0));
    uint8_t link[4];
    put_u32(link, newest);
    patch(host, second + 14, link, 4);
    f->open_file_no = -1;
    ASSERT_EQ(0, OPNIFIL(f));
    d = f->open_file_no;
    EXPECT_EQ(E_VREC_NOT_ACTIVE, FRSREC(int16_t(d), r.data()));
}

// A host as the data file of a set without indexes: its name keeps no
// extension, the number after it (the directory) is the set's as well,
// and CLISAM closes the host after every other file.
TEST_F(IsamSuperfile, HostAsTheDataFileOfASet) {
    s = make_set("hostset", 0, FM_SUPERFILE);
    create_set();
    EXPECT_TRUE(std::filesystem::exists(path("hostset")));
    EXPECT_EQ(SUPERFILE_HOST, fcb(d)->hdr.superfile_kind);
    EXPECT_EQ(SUPERFILE_DIRECTORY, fcb(d + 1)->hdr.superfile_kind);
    EXPECT_EQ(3, isam_state_of(gs())->isam_table[d + 1].isam_status);
    ASSERT_EQ(0, CREDAT(int16_t(d + 2), (path("hostset") + "!m").c_str(), RL, 0, 0));
    ASSERT_EQ(0, CLIFIL(f));
    EXPECT_EQ(0, isam_state_of(gs())->isam_table[d + 1].isam_status);
    EXPECT_EQ(FCB_FREE, fcb(d + 2)->status);

    f->open_file_no = -1;
    ASSERT_EQ(0, OPNIFIL(f));
    d = f->open_file_no;
    EXPECT_EQ(3, isam_state_of(gs())->isam_table[d + 1].isam_status);
    ASSERT_EQ(0, OPNFIL(int16_t(d + 2), (path("hostset") + "!m").c_str(), 0));
    ASSERT_NE(0u, NEWREC(int16_t(d + 2)));
    ASSERT_EQ(0, CLISAM());
    init_isam(FILES, 4);
    ASSERT_EQ(0, OPNFIL(2, (path("hostset") + "!m").c_str(), 0));
    EXPECT_EQ(1u, DATENT(2));
}


// QNDIDX of an index member opens its host at number 0 and the member at
// a free number, writes the member's keys, and closes both again.
TEST_F(IsamSuperfile, DumpOfAnIndexMember) {
    ASSERT_EQ(0, CREIDX(3, (host + "!x").c_str(), 8, 0, 0, 1, 0, FM_NO_RESOURCES));
    ASSERT_EQ(0, CREMEM(3, 8, 0, 0, 1));
    ASSERT_EQ(0, ADDKEY(4, "bbbbbbbb", 0x0102, 0));
    ASSERT_EQ(0, ADDKEY(4, "aaaaaaaa", 0x0304, 0));
    ASSERT_EQ(0, CLSFIL(int16_t(FILES - 2), 0));  // the host the creation opened
    char block[600] = {};
    std::snprintf(block + 20, 255, "%s", (host + "!x").c_str());
    std::snprintf(block + 275, 255, "%s", path("x.out").c_str());
    EXPECT_EQ(2, QNDIDX(1, block));
    EXPECT_EQ(std::string("aaaaaaaa\x04\x03\0\0bbbbbbbb\x02\x01\0\0", 24), disk(path("x.out")));
    for (int n = 0; n < FILES + 3; ++n) EXPECT_EQ(FCB_FREE, fcb(n)->status) << n;
}

}  // namespace

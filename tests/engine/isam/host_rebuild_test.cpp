// The superfile host rebuild: a host with a fixed-length set (two indexes
// in one index file), a variable-length set, a resource of the
// application's and a deleted member comes back from QNSBLDX with every
// member's records, its resources linked and a directory of every member;
// damaged chunk headers (lengths of 0, huge lengths, unknown marks, torn and
// cut hosts) lose only the chunks they hit; refusals write nothing; a
// process ended after its n-th write, and a rebuild ended the same way,
// leave hosts that QNSBLDX repairs; more members than free file numbers.
#include "engine/core/le.h"
#include "engine/isam/host_rebuild.h"
#include "tests/engine/core/superfile_fixture.h"
#include "tests/engine/isam/isam_fixture.h"

#include <filesystem>
#include <map>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int16_t RL = 24;
constexpr int FILES = 24;
constexpr uint32_t VAR_MAX = 200;

// A record: its set's letter, its id (4 bytes, high byte first), its
// version, then a fill; a variable-length one is longer by a tail.
std::string record(char set, uint32_t id, uint32_t version, uint32_t tail = 0) {
    std::string r(RL + tail, char('a' + (id + version) % 26));
    r[0] = set;
    uint8_t b[4];
    put_be32(b, id);
    r.replace(1, 4, reinterpret_cast<const char*>(b), 4);
    put_be32(b, version);
    r.replace(5, 4, reinterpret_cast<const char*>(b), 4);
    return r;
}
uint32_t id_of(const std::string& r) { return get_be32(reinterpret_cast<const uint8_t*>(r.data()) + 1); }

using model = std::map<uint32_t, std::string>;

class HostRebuild : public IsamTest {
protected:
    std::string host;
    set_desc fix, var;
    void SetUp() override {
        IsamTest::SetUp();
        host = path("host");
        fix = make_set("unused", RL, 0);
        fix.name = host + "!fix";
        fix.add_index(8, 0, {{1, 4, 0}, {5, 4, 0}});
        fix.add_index(8, 1, {{9, 4, 0}});
        var = make_set("unused", RL, FM_VARIABLE);
        var.name = host + "!var";
        var.add_index(4, 0, {{1, 4, 0}});
    }

    // The host with both sets, a resource of the application's on the fixed
    // set's data file and a member created and deleted again; the sets are
    // left open (the host at the highest free pair).
    void make_host() {
        ASSERT_EQ(0, CREDAT(20, host.c_str(), 0, 0, FM_SUPERFILE));
        ASSERT_EQ(0, CLSFIL(20, 0));
        for (set_desc* s : {&fix, &var}) {
            IFIL* f = s->get();
            f->data_file_no = -1;
            f->open_file_no = -1;
            ASSERT_EQ(0, CREIFIL(f));
        }
        const std::string gone = host + "!gone";
        const int16_t g = AVLFILNUM(1);
        ASSERT_EQ(0, CREDAT(g, gone.c_str(), RL, 0, 0));
        std::string r = record('g', 1, 0);
        uint32_t p = NEWREC(g);
        ASSERT_NE(0u, p);
        ASSERT_EQ(0, WRTREC(g, p, r.data()));
        ASSERT_EQ(0, DELFIL(g));
    }
    int fd() { return fix.ifil.open_file_no; }
    int vd() { return var.ifil.open_file_no; }

    // Adds, rewrites and deletes in both sets, the model following.
    void workload(int fixed, int variable, uint32_t rounds, model* mf, model* mv) {
        for (uint32_t i = 1; i <= rounds; ++i) {
            std::string r = record('f', i, 0);
            if (ADDREC(int16_t(fixed), r.data()) != 0) return;
            (*mf)[i] = r;
            std::string v = record('v', i, 0, i * 7 % VAR_MAX);
            if (ADDVREC(int16_t(variable), v.data(), uint32_t(v.size())) != 0) return;
            (*mv)[i] = v;
            if (i % 5 == 0) {
                const uint32_t k = i - 3;
                std::string key = record('f', k, 0), got(RL, 0);
                if (EQLREC(int16_t(fixed + 1), key.data(), got.data()) == 0) {
                    if (k % 2 == 0) {
                        if (DELREC(int16_t(fixed)) != 0) return;
                        mf->erase(k);
                    } else {
                        std::string n = record('f', k, 1);
                        if (RWTREC(int16_t(fixed), n.data()) != 0) return;
                        (*mf)[k] = n;
                    }
                }
                std::string vgot(RL + VAR_MAX, 0);
                if (EQLREC(int16_t(variable + 1), key.replace(0, 1, "v").data(), vgot.data()) == 0) {
                    if (k % 2 == 0) {
                        if (DELVREC(int16_t(variable)) != 0) return;
                        mv->erase(k);
                    } else {
                        std::string n = record('v', k, 1, k * 13 % VAR_MAX);
                        if (RWTVREC(int16_t(variable), n.data(), uint32_t(n.size())) != 0) return;
                        (*mv)[k] = n;
                    }
                }
            }
        }
    }

    // Closes the host that an open of a member opened.
    void close_host() {
        for (int n = 0; n < FILES; ++n)
            if (fcb(n)->status != FCB_FREE && fcb(n)->hdr.superfile_kind == SUPERFILE_HOST) {
                EXPECT_EQ(0, CLSFIL(int16_t(n), 0)) << n;
            }
    }

    void close_all() {
        ASSERT_EQ(0, CLIFIL(fix.get()));
        ASSERT_EQ(0, CLIFIL(var.get()));
        for (int n = 0; n < FILES; ++n)
            if (fcb(n)->status != FCB_FREE) {
                ASSERT_EQ(0, CLSFIL(int16_t(n), 0)) << n;
            }
    }

    // The records of set s in physical order; the walk must end.
    std::vector<std::string> walk(set_desc* s, bool variable) {
        std::vector<std::string> v;
        IFIL* f = s->get();
        f->data_file_no = -1;
        f->open_file_no = -1;
        const int rc_open = OPNIFIL(f);
        EXPECT_EQ(0, rc_open) << s->name;
        if (rc_open) {
            close_host();
            return v;
        }
        const int d = f->open_file_no;
        std::string r(RL + VAR_MAX, 0);
        int rc = FRSREC(int16_t(d), r.data());
        for (int n = 0; rc == 0 && n < 100000; ++n) {
            if (variable) {
                const uint32_t length = GETVLEN(int16_t(d));
                EXPECT_EQ(0, REDVREC(int16_t(d), r.data(), uint32_t(r.size())));
                v.push_back(r.substr(0, length));
            } else {
                v.push_back(r.substr(0, RL));
            }
            rc = NXTREC(int16_t(d), r.data());
        }
        EXPECT_EQ(E_NO_KEY, rc);
        // The indexes are empty and sound; the set takes new records.
        for (int k = 1; k <= f->index_count; ++k) EXPECT_TRUE(index_keys(d + k).empty());
        std::string n = record(variable ? 'v' : 'f', 99999, 0, variable ? 50 : 0);
        EXPECT_EQ(0, variable ? ADDVREC(int16_t(d), n.data(), uint32_t(n.size())) : ADDREC(int16_t(d), n.data()));
        EXPECT_EQ(0, variable ? DELVREC(int16_t(d)) : DELREC(int16_t(d)));
        if (!variable) {
            EXPECT_EQ(v.size(), uint32_t(DATENT(int16_t(d))));
        }
        EXPECT_EQ(0, CLIFIL(f));
        close_host();
        return v;
    }

    // The directory's names after the host is opened.
    std::set<std::string> directory_names() {
        std::set<std::string> names;
        EXPECT_EQ(0, OPNFIL(20, host.c_str(), 0));
        for (const auto& [key, pos] : index_keys(21)) {
            std::string n = key;
            n.erase(n.find_last_not_of(' ') + 1);
            names.insert(n);
        }
        EXPECT_EQ(0, CLSFIL(20, 0));
        return names;
    }

    // Every member's records are back: `lost` ids may be missing, nothing
    // else; the host's chunks tile it.
    void expect_back(const model& mf, const model& mv, const std::set<uint32_t>& lost_f = {},
                     const std::set<uint32_t>& lost_v = {}) {
        SuperfileTest::host_chunks(disk(host));
        for (auto [s, m, lost, variable] :
             {std::tuple{&fix, &mf, &lost_f, false}, std::tuple{&var, &mv, &lost_v, true}}) {
            model got;
            for (const std::string& r : walk(s, variable)) got[id_of(r)] = r;
            model want = *m;
            for (uint32_t id : *lost) {
                want.erase(id);
                got.erase(id);
            }
            EXPECT_EQ(want, got) << s->name;
        }
        EXPECT_EQ((std::set<std::string>{"fix.dat", "fix.idx", "var.dat", "var.idx"}), directory_names());
    }
};

TEST_F(HostRebuild, EveryMemberComesBackWithItsRecordsAndResources) {
    init_isam(FILES, 4);
    ASSERT_NO_FATAL_FAILURE(make_host());
    model mf, mv;
    workload(fd(), vd(), 300, &mf, &mv);
    uint8_t res[40] = {};
    put_u32(res, 7);
    put_u32(res + 4, 3);
    std::memcpy(res + 8, "notes", 6);
    std::memcpy(res + 14, "kept across the rebuild", 23);
    ASSERT_EQ(0, ADDRES(int16_t(fd()), res, sizeof res));
    ASSERT_NO_FATAL_FAILURE(close_all());

    host_rebuild_counts counts{};
    ASSERT_EQ(0, host_rebuild(gs(), host.c_str(), nullptr, &counts, nullptr, nullptr));
    EXPECT_EQ(4u, counts.members);
    EXPECT_EQ(2u, counts.index_members);
    EXPECT_EQ(mf.size() + mv.size(), counts.records);
    EXPECT_EQ(0u, counts.damaged_chunks);
    expect_back(mf, mv);
    // The resource is found through the member's ring.
    IFIL* f = fix.get();
    f->data_file_no = -1;
    ASSERT_EQ(0, OPNIFIL(f));
    uint8_t got[40] = {};
    EXPECT_NE(0u, GETRES(int16_t(f->open_file_no), res, got, sizeof got, 2));
    EXPECT_EQ(0, std::memcmp(res, got, sizeof res));
    EXPECT_EQ(0, CLIFIL(f));
    close_host();
    // The exported call, once more, on the repaired host.
    EXPECT_EQ(0, QNSBLDX(host.c_str(), nullptr));
    expect_back(mf, mv);
}

}  // namespace

// The superfile host rebuild: a host with a fixed-length set (two indexes
// in one index file), a variable-length set, a resource of the
// application's and a deleted member comes back from QNSBLDX with every
// member's records, its resources linked and a directory of every member;
// damaged chunk headers (lengths of 0, huge lengths, unknown marks, torn and
// cut hosts) lose only the chunks they hit; refusals write nothing; a
// process ended after its n-th write, and a rebuild ended the same way,
// leave hosts that QNSBLDX repairs; more members than free file numbers.
#include "engine/core/le.h"
#include "engine/core/records.h"
#include "engine/isam/host_rebuild.h"
#include "engine/isam/rebuild.h"
#include "tests/engine/core/superfile_fixture.h"
#include "tests/engine/isam/isam_fixture.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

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

    // The set rebuilt (its indexes loaded from its records): every record
    // the walk finds is in every index, but for keys refused as duplicates.
    void expect_rebuilt(set_desc* s, bool variable) {
        const size_t records = walk(s, variable).size();
        IFIL* f = s->get();
        f->data_file_no = -1;
        f->open_file_no = -1;
        rebuild_counts counts{};
        const int rc = rebuild_set(gs(), f, nullptr, nullptr, &counts, nullptr, nullptr);
        EXPECT_TRUE(rc == 0 || (rc == E_KEY_EXISTS && counts.keys_refused > 0)) << s->name << ": " << rc;
        EXPECT_EQ(records, counts.records_kept) << s->name;
        f->data_file_no = -1;
        f->open_file_no = -1;
        ASSERT_EQ(0, OPNIFIL(f)) << s->name;
        size_t keys = 0;
        for (int k = 1; k <= f->index_count; ++k) keys += index_keys(f->open_file_no + k).size();
        EXPECT_EQ(records * size_t(f->index_count), keys + counts.keys_refused) << s->name;
        EXPECT_EQ(0, CLIFIL(f));
        close_host();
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
        expect_rebuilt(&fix, false);
        expect_rebuilt(&var, true);
    }
    // A closed host after the workload, with the models of what it holds.
    void make_closed_host(uint32_t rounds, model* mf, model* mv) {
        ASSERT_NO_FATAL_FAILURE(make_host());
        workload(fd(), vd(), rounds, mf, mv);
        ASSERT_NO_FATAL_FAILURE(close_all());
    }

    // The identifier of member `name` of the closed host.
    uint32_t member_id(const std::string& bytes, const std::string& name) {
        const uint32_t area = SuperfileTest::area_of(bytes, name, 128);
        EXPECT_NE(0u, area) << name;
        return get_u32(reinterpret_cast<const uint8_t*>(bytes.data()) + area + VH_LONG_SIZE + 128 +
                       FH_SUPERFILE_MEMBER_ID);
    }

    // The n-th record chunk of member `id` (its position) and the id of the
    // record it holds.
    std::pair<uint32_t, uint32_t> nth_record(const std::string& bytes, uint32_t id, int n) {
        for (const SuperfileTest::chunk& c : SuperfileTest::host_chunks(bytes)) {
            if (c.h.member != id || c.h.mark != VMARK_ACTIVE || c.h.used < RL || c.h.link == 0xFFFFFFFFu) continue;
            const std::string r = bytes.substr(c.position + VH_LONG_SIZE, RL);
            if (uint8_t(r[0]) == DELETE_MARK) continue;
            if (n-- == 0) return {c.position, id_of(r)};
        }
        ADD_FAILURE() << "no such record";
        return {0, 0};
    }

    void open_sets() {
        for (set_desc* s : {&fix, &var}) {
            IFIL* f = s->get();
            f->data_file_no = -1;
            f->open_file_no = -1;
            ASSERT_EQ(0, OPNIFIL(f));
        }
    }
    // The host `bytes`, its sets opened, the workload run on them, closed.
    void make_closed_host_from(const std::string& bytes) {
        std::ofstream(host, std::ios::binary | std::ios::trunc) << bytes;
        ASSERT_NO_FATAL_FAILURE(open_sets());
        model a, b;
        workload(fd(), vd(), 60, &a, &b);
        ASSERT_NO_FATAL_FAILURE(close_all());
    }
    // Every member is back and every record in it is one the workload wrote.
    void expect_written() {
        SuperfileTest::host_chunks(disk(host));
        for (auto [s, variable] : {std::pair{&fix, false}, std::pair{&var, true}}) {
            std::set<uint32_t> ids;
            for (const std::string& r : walk(s, variable)) {
                EXPECT_TRUE(written(r)) << s->name << " " << testing::PrintToString(r);
                EXPECT_TRUE(ids.insert(id_of(r)).second) << "twice: " << id_of(r);
            }
        }
        EXPECT_EQ((std::set<std::string>{"fix.dat", "fix.idx", "var.dat", "var.idx"}), directory_names());
        expect_rebuilt(&fix, false);
        expect_rebuilt(&var, true);
    }

    // Whether `r` is a version of a record the workload writes, or one whose
    // last pages never reached the disk (its bytes from there on are the
    // 0xFF of space the host took and had not written yet).
    static bool written(const std::string& r) {
        const size_t ff = r.find_last_not_of('\xFF') + 1;  // 0 when all are 0xFF
        if (ff < 9) return ff == 0;
        const uint32_t id = id_of(r), version = get_be32(reinterpret_cast<const uint8_t*>(r.data()) + 5);
        const std::string want = r[0] == 'f'   ? record('f', id, version)
                                 : version == 0 ? record('v', id, 0, id * 7 % VAR_MAX)
                                                : record('v', id, version, id * 13 % VAR_MAX);
        return r.size() == want.size() && (r == want || want.compare(0, ff, r, 0, ff) == 0);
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
    // The exported call, once more, on the repaired host, and again: the
    // old directory's nodes become free space each time (the host holds
    // the nodes of one directory), listed in the host's space index.
    auto directory_nodes = [this] {
        size_t n = 0;
        for (const SuperfileTest::chunk& c : SuperfileTest::host_chunks(disk(host)))
            n += c.h.member == SUPERFILE_DIRECTORY_ID && c.h.mark == VMARK_ACTIVE;
        return n;
    };
    EXPECT_EQ(0, QNSBLDX(host.c_str(), nullptr));
    const size_t nodes = directory_nodes();
    EXPECT_GE(nodes, 1u);
    EXPECT_EQ(0, QNSBLDX(host.c_str(), nullptr));
    EXPECT_EQ(nodes, directory_nodes());
    EXPECT_GT(disk_header(host).entry_count, 0u);  // the host's free chunks are listed
    expect_back(mf, mv);
}

// Damaged chunk headers lose the chunk they are in and nothing else: a
// total of 0 (which would revisit the record forever), totals and data
// lengths past the file, an unknown mark, a torn header; a host cut short
// loses the records behind the cut; a damaged member count leaves that
// member's area out without a write into the records behind its header.
TEST_F(HostRebuild, DamagedChunksLoseOnlyWhatTheyHit) {
    init_isam(FILES, 4);
    model mf, mv;
    ASSERT_NO_FATAL_FAILURE(make_closed_host(120, &mf, &mv));
    const std::string clean = disk(host);
    const uint32_t fid = member_id(clean, "fix.dat"), vid = member_id(clean, "var.dat");
    struct damage {
        const char* what;
        bool variable;
        uint32_t offset;           // within the chunk header
        std::vector<uint8_t> bytes;
    };
    const damage cases[] = {
        {"total 0", false, VH_TOTAL, {0, 0, 0, 0}},
        {"total past the file", false, VH_TOTAL, {0xF0, 0xFF, 0xFF, 0xFF}},
        {"total of one byte more", true, VH_TOTAL, {0xFF, 0xFF, 0x0F, 0}},
        {"data length past the chunk", true, VH_USED, {0xF0, 0xFF, 0xFF, 0x7F}},
        {"unknown mark", false, VH_MARK, {0x34, 0x12}},
        {"torn header", true, 0, std::vector<uint8_t>(30, 0)},
    };
    for (const damage& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(host, std::ios::binary | std::ios::trunc) << clean;
        auto [at, id] = nth_record(clean, c.variable ? vid : fid, 7);
        patch(host, at + c.offset, c.bytes.data(), c.bytes.size());
        host_rebuild_counts counts{};
        ASSERT_EQ(0, host_rebuild(gs(), host.c_str(), nullptr, &counts, nullptr, nullptr));
        EXPECT_GE(counts.damaged_chunks, 1u);
        expect_back(mf, mv, c.variable ? std::set<uint32_t>{} : std::set<uint32_t>{id},
                    c.variable ? std::set<uint32_t>{id} : std::set<uint32_t>{});
        // What the first rebuild left needs nothing more.
        ASSERT_EQ(0, host_rebuild(gs(), host.c_str(), nullptr, &counts, nullptr, nullptr));
        EXPECT_EQ(0u, counts.damaged_chunks);
    }

    // Cut inside the last records: those behind the cut are gone.
    {
        SCOPED_TRACE("cut");
        std::ofstream(host, std::ios::binary | std::ios::trunc) << clean;
        const file_header h = disk_header(host);
        const uint32_t cut = h.logical_end - 700;
        std::set<uint32_t> lost_f, lost_v;
        for (const SuperfileTest::chunk& c : SuperfileTest::host_chunks(clean))
            if (c.position + c.h.total > cut && c.h.mark == VMARK_ACTIVE && c.h.used >= RL) {
                const uint32_t id = id_of(clean.substr(c.position + VH_LONG_SIZE, RL));
                if (c.h.member == fid) lost_f.insert(id);
                if (c.h.member == vid) lost_v.insert(id);
            }
        std::filesystem::resize_file(host, cut);
        ASSERT_EQ(0, host_rebuild(gs(), host.c_str(), nullptr, nullptr, nullptr, nullptr));
        EXPECT_LT(disk_header(host).logical_end, cut + 8192);
        expect_back(mf, mv, lost_f, lost_v);
    }

    // A member count of 0xFFFF in the index file's header: left out, and
    // the bytes behind its header area are not touched.
    {
        SCOPED_TRACE("member count");
        std::ofstream(host, std::ios::binary | std::ios::trunc) << clean;
        const uint32_t area = SuperfileTest::area_of(clean, "fix.idx", 128);
        const uint32_t header = area + VH_LONG_SIZE + 128;
        const uint32_t area_end = area + get_u32(reinterpret_cast<const uint8_t*>(clean.data()) + area + VH_TOTAL);
        patch_field(host, "member_count", 0xFFFF, header);
        host_rebuild_counts counts{};
        ASSERT_EQ(0, host_rebuild(gs(), host.c_str(), nullptr, &counts, nullptr, nullptr));
        EXPECT_EQ(1u, counts.damaged_areas);
        EXPECT_EQ((std::set<std::string>{"fix.dat", "var.dat", "var.idx"}), directory_names());
        // The data member's records, some right behind the area, are as
        // they were.
        const std::string after = disk(host);
        (void)area_end;
        for (const SuperfileTest::chunk& c : SuperfileTest::host_chunks(clean))
            if (c.h.member == fid && c.h.mark == VMARK_ACTIVE) {
                EXPECT_EQ(clean.substr(c.position + VH_LONG_SIZE, RL), after.substr(c.position + VH_LONG_SIZE, RL));
            }
    }
}

// Everything that refuses the whole call does so before a byte is written,
// and once its cause is gone the call finishes.
TEST_F(HostRebuild, RefusalsWriteNothing) {
    init_isam(FILES, 4);
    model mf, mv;
    ASSERT_NO_FATAL_FAILURE(make_closed_host(40, &mf, &mv));
    const std::string clean = disk(host);
    const uint32_t var_area = SuperfileTest::area_of(clean, "var.dat", 128);
    struct refusal {
        const char* what;
        uint32_t at;
        std::vector<uint8_t> bytes;
        int error;
    };
    const refusal cases[] = {
        {"another version", FH_VERSION, {0x80, 0}, E_VERSION},
        {"not a host", FH_SUPERFILE_KIND, {0, 0}, E_WRONG_FILE_TYPE},
        {"max_name_length 256", FH_MAX_NAME_LENGTH, {0, 1}, E_MAX_NAME},
        {"no directory", FH_DIRECTORY_POSITION, {0x10, 0, 0, 0}, E_NO_DIRECTORY},
        {"two members of one name", var_area + VH_LONG_SIZE, {'f', 'i', 'x'}, E_KEY_EXISTS},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(host, std::ios::binary | std::ios::trunc) << clean;
        patch(host, c.at, c.bytes.data(), c.bytes.size());
        const std::string damaged = disk(host);
        EXPECT_EQ(c.error, QNSBLDX(host.c_str(), nullptr));
        EXPECT_EQ(c.error, gs()->isam_error);
        EXPECT_EQ(damaged, disk(host));
    }
    std::ofstream(host, std::ios::binary | std::ios::trunc) << clean;
    EXPECT_EQ(E_NULL_FILE_NAME, QNSBLDX("", nullptr));
    EXPECT_EQ(E_OPEN_FAILED, QNSBLDX(path("none").c_str(), nullptr));
    // An engine whose node size is not the host's: larger gives 417, before
    // anything is written (the open afterwards would refuse the host).
    ASSERT_EQ(0, STPUSR());
    init_isam(FILES, 8);
    EXPECT_EQ(E_PAGE_SIZE, QNSBLDX(host.c_str(), nullptr));
    EXPECT_EQ(clean, disk(host));
    ASSERT_EQ(0, STPUSR());
    init_isam(FILES, 2);
    EXPECT_EQ(E_NODE_SIZE_TOO_LARGE, QNSBLDX(host.c_str(), nullptr));
    EXPECT_EQ(clean, disk(host));
    ASSERT_EQ(0, STPUSR());
    init_isam(FILES, 4);
    ASSERT_EQ(0, QNSBLDX(host.c_str(), nullptr));
    expect_back(mf, mv);
}

// A process ended after its n-th write while working on the host's sets,
// for every n: QNSBLDX brings back every member, each record it finds is a
// version the workload wrote, the walks end, the counts agree. A rebuild
// ended the same way is simply run again.
TEST_F(HostRebuild, AProcessEndedAfterItsNthWriteLeavesAHostThatRebuildRepairs) {
    init_isam(FILES, 4);
    ASSERT_NO_FATAL_FAILURE(make_host());
    ASSERT_NO_FATAL_FAILURE(close_all());
    const std::string pristine = disk(host);
    fault_reset();
    ASSERT_NO_FATAL_FAILURE(make_closed_host_from(pristine));
    const uint32_t writes = fault_count(FAULT_WRITE);
    ASSERT_GT(writes, 50u);
    const std::string worked = disk(host);
    const uint32_t step = std::max<uint32_t>(1, writes / 120);
    for (uint32_t n = 1; n < writes; n += step) {
        SCOPED_TRACE(testing::Message() << "ended after write " << n << " of " << writes);
        std::ofstream(host, std::ios::binary | std::ios::trunc) << pristine;
        ASSERT_NO_FATAL_FAILURE(run_ended_after_write(n, [this] {
            model a, b;
            open_sets();
            workload(fd(), vd(), 60, &a, &b);
        }));
        ASSERT_EQ(0, QNSBLDX(host.c_str(), nullptr));
        expect_written();
    }
    // The rebuild itself ended after its n-th write, then run again.
    std::ofstream(host, std::ios::binary | std::ios::trunc) << worked;
    fault_reset();
    ASSERT_EQ(0, QNSBLDX(host.c_str(), nullptr));
    const uint32_t rebuild_writes = fault_count(FAULT_WRITE);
    for (uint32_t n = 1; n < rebuild_writes; n += std::max<uint32_t>(1, rebuild_writes / 60)) {
        SCOPED_TRACE(testing::Message() << "rebuild ended after write " << n << " of " << rebuild_writes);
        std::ofstream(host, std::ios::binary | std::ios::trunc) << worked;
        ASSERT_NO_FATAL_FAILURE(run_ended_after_write(n, [this] { QNSBLDX(host.c_str(), nullptr); }));
        ASSERT_EQ(0, QNSBLDX(host.c_str(), nullptr));
        expect_written();
    }
}

// A host with more members than the engine has free file numbers: the
// members whose free chunks go back to their own space indexes are opened
// a group at a time, and every one of them gets its free space back.
TEST_F(HostRebuild, MoreMembersThanFreeFileNumbers) {
    constexpr int SMALL = 8, MEMBERS = 12;
    init_isam(SMALL, 4);
    ASSERT_EQ(0, CREDAT(0, host.c_str(), 0, 0, FM_SUPERFILE));
    std::vector<uint32_t> free_before;
    for (int m = 0; m < MEMBERS; ++m) {
        const std::string name = host + "!v" + std::to_string(m);
        ASSERT_EQ(0, CREDAT(2, name.c_str(), RL, 0, FM_VARIABLE)) << m;
        for (uint32_t i = 0; i < 6 + uint32_t(m); ++i) {
            const uint32_t p = NEWVREC(2, 100 + 30 * i);
            ASSERT_NE(0u, p);
            const std::string r = record('v', i, 0, 76 + 30 * i);
            ASSERT_EQ(0, WRTVREC(2, p, r.data(), uint32_t(r.size())));
            if (i % 2) {
                ASSERT_EQ(0, RETVREC(2, p));
            }
        }
        free_before.push_back(fcb(2)->hdr.entry_count);
        ASSERT_GT(free_before.back(), 1u);
        ASSERT_EQ(0, CLSFIL(2, 0));
    }
    ASSERT_EQ(0, CLSFIL(0, 0));

    host_rebuild_counts counts{};
    ASSERT_EQ(0, host_rebuild(gs(), host.c_str(), nullptr, &counts, nullptr, nullptr));
    EXPECT_EQ(uint32_t(MEMBERS), counts.members);
    for (int n = 0; n < SMALL; ++n) EXPECT_EQ(FCB_FREE, fcb(n)->status) << n;
    // Each member's space index holds its free chunks again (and its old
    // space-index nodes): records of their sizes take them, and the host
    // does not grow.
    ASSERT_EQ(0, OPNFIL(0, host.c_str(), 0));
    const uint32_t end = fcb(0)->hdr.logical_end;
    for (int m = 0; m < MEMBERS; ++m) {
        SCOPED_TRACE(m);
        const std::string name = host + "!v" + std::to_string(m);
        ASSERT_EQ(0, OPNFIL(2, name.c_str(), 0));
        EXPECT_GE(fcb(2)->hdr.entry_count, free_before[size_t(m)]);
        for (uint32_t i = 1; i < 6 + uint32_t(m); i += 2) EXPECT_NE(0u, NEWVREC(2, 100 + 30 * i));
        ASSERT_EQ(0, CLSFIL(2, 0));
    }
    EXPECT_EQ(end, fcb(0)->hdr.logical_end);
    ASSERT_EQ(0, CLSFIL(0, 0));
}

// A write that fails at any point of the rebuild (of either pass, of the
// directory or of a space index) gives its error; the host is then either
// refused at open until it is rebuilt or already whole, and the next
// rebuild finishes with every member back.
TEST_F(HostRebuild, AFailedWriteAnywhereLeavesAHostTheNextRebuildFinishes) {
    init_isam(FILES, 4);
    model mf, mv;
    ASSERT_NO_FATAL_FAILURE(make_closed_host(60, &mf, &mv));
    const std::string clean = disk(host);
    fault_reset();
    ASSERT_EQ(0, QNSBLDX(host.c_str(), nullptr));
    const uint32_t writes = fault_count(FAULT_WRITE);
    ASSERT_GT(writes, 10u);
    for (uint32_t n = 1; n <= writes; n += std::max<uint32_t>(1, writes / 50)) {
        SCOPED_TRACE(testing::Message() << "write " << n << " of " << writes << " fails");
        std::ofstream(host, std::ios::binary | std::ios::trunc) << clean;
        fault_reset();
        fault_fail_nth(FAULT_WRITE, n, 5);
        const int rc = QNSBLDX(host.c_str(), nullptr);
        fault_reset();
        for (int f = 0; f < FILES; ++f) EXPECT_EQ(FCB_FREE, fcb(f)->status) << f;
        if (rc && disk(host) != clean) {
            // Changed and not whole: refused as not closed cleanly.
            EXPECT_EQ(E_CORRUPT_AT_OPEN, OPNFIL(20, host.c_str(), 0)) << rc;
            if (fcb(20)->status != FCB_FREE) CLSFIL(20, 0);
        }
        ASSERT_EQ(0, QNSBLDX(host.c_str(), nullptr));
        expect_back(mf, mv);
    }
}

}  // namespace

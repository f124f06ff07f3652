// Tests of superfile hosts and their members: the bytes of a host and its
// members, the edge cases of names, numbers and hosts, failures in the
// middle of creating and deleting a member, and damaged hosts.
#include "tests/engine/core/superfile_fixture.h"

#include <algorithm>
#include <cctype>
#include <functional>

namespace {

constexpr int NO_RES = FM_NO_RESOURCES;
constexpr int FILES = 30;  // file numbers of the edge cases' engine

// ---- bytes -----------------------------------------------------------------------------

// A host at 5 has its directory at 6; the first member, at 7, is
// identifier 2. Header areas hold the blank-padded name and the member's
// header; a member's records carry its identifier and are chained newest
// first; index nodes are records aligned to the host's node size.
TEST_F(SuperfileTest, HostAndMembersOnDisk) {
    init(8, 10, 40);
    const uint32_t ns = gs()->node_size, max_name = uint32_t(gs()->max_name_length);
    ASSERT_EQ(1024u, ns);
    ASSERT_EQ(255u, max_name);
    const std::string host = path("host");
    ASSERT_EQ(0, CREDAT(5, host.c_str(), 10, 100, FM_SUPERFILE));
    EXPECT_EQ(FCB_OPEN, fcb(6)->status);
    EXPECT_EQ(fcb(6), fcb(5)->related);
    EXPECT_EQ(fcb(5), fcb(6)->related);
    ASSERT_EQ(0, CREDAT(7, (host + "!m").c_str(), 20, 0, NO_RES));
    EXPECT_EQ(2u, fcb(7)->hdr.superfile_member_id);
    EXPECT_EQ(1, fcb(7)->created_in_superfile);
    const uint32_t r1 = NEWREC(7), r2 = NEWREC(7);
    ASSERT_NE(0u, r1);
    ASSERT_NE(0u, r2);
    ASSERT_EQ(0, WRTREC(7, r1, "first record........"));
    ASSERT_EQ(0, WRTREC(7, r2, "second record......."));
    ASSERT_EQ(0, CREIDX(8, (host + "!x").c_str(), 8, 0, 0, 0, 0, NO_RES));
    ASSERT_EQ(0, ADDKEY(8, "key00001", r1, 0));
    const uint32_t root = fcb(8)->hdr.root_node;
    ASSERT_EQ(0, STPUSR());

    const std::string b = disk(host);
    const file_header h = disk_header(host);
    EXPECT_EQ(SUPERFILE_HOST, h.superfile_kind);
    EXPECT_EQ(FILE_TYPE_VARIABLE, h.file_type);
    EXPECT_EQ(ns, h.node_size);
    EXPECT_EQ(0u, h.record_length);
    EXPECT_EQ(0x8000u, h.extension_size);
    EXPECT_EQ(max_name, h.max_name_length);
    EXPECT_EQ(3u, h.member_last_record);
    EXPECT_EQ(0, h.update_flag);

    // The directory: identifier 1, keys of max_name bytes, compressed, no
    // node reuse, no duplicates, nodes one host node with their header.
    const file_header d = disk_header(host, h.directory_position);
    EXPECT_EQ(SUPERFILE_DIRECTORY, d.superfile_kind);
    EXPECT_EQ(1u, d.superfile_member_id);
    EXPECT_EQ(FILE_TYPE_INDEX, d.file_type);
    EXPECT_EQ(max_name, d.key_length);
    EXPECT_EQ(KEYTYPE_LEADING | KEYTYPE_TRAILING, d.key_type);
    EXPECT_EQ(1, d.node_reuse_off);
    EXPECT_EQ(0, d.duplicates);
    EXPECT_EQ(ns - 18, d.node_size);
    EXPECT_EQ(h.directory_position, d.header_position);
    EXPECT_EQ(2u, d.entry_count);

    // The member's header area: active, the host's (identifier 0), the
    // name padded with blanks, then the header.
    const uint32_t area = area_of(b, "m", max_name);
    ASSERT_NE(0u, area);
    EXPECT_EQ(VMARK_ACTIVE, get_u16(reinterpret_cast<const uint8_t*>(b.data()) + area));
    EXPECT_EQ(max_name + FH_SIZE, u32_at(b, area + VH_USED));
    EXPECT_EQ(0u, u32_at(b, area + VH_MEMBER));
    EXPECT_EQ("m" + std::string(max_name - 1, ' '), b.substr(area + VH_LONG_SIZE, max_name));
    const file_header m = disk_header(host, area + VH_LONG_SIZE + max_name);
    EXPECT_EQ(SUPERFILE_MEMBER, m.superfile_kind);
    EXPECT_EQ(2u, m.superfile_member_id);
    EXPECT_EQ(area + VH_LONG_SIZE + max_name, m.header_position);
    EXPECT_EQ(FILE_TYPE_FIXED, m.file_type);
    EXPECT_EQ(20u, m.record_length);
    EXPECT_EQ(0u, m.node_size);
    EXPECT_EQ(max_name, m.max_name_length);
    EXPECT_EQ(2u, m.entry_count);
    EXPECT_EQ(r2, m.member_last_record);
    EXPECT_EQ(0, m.update_flag);

    // Its records: chained newest first, each with its identifier.
    const std::pair<uint32_t, uint32_t> chain[] = {{r2, r1}, {r1, 0u}};
    for (const auto& r : chain) {
        EXPECT_EQ(VMARK_ACTIVE, get_u16(reinterpret_cast<const uint8_t*>(b.data()) + r.first));
        EXPECT_EQ(18u + 20u, u32_at(b, r.first + VH_TOTAL));
        EXPECT_EQ(20u, u32_at(b, r.first + VH_USED));
        EXPECT_EQ(2u, u32_at(b, r.first + VH_MEMBER));
        EXPECT_EQ(r.second, u32_at(b, r.first + VH_LINK));
    }
    EXPECT_EQ("second record.......", b.substr(r2 + 18, 20));

    // The index member's node: a record of one host node, aligned.
    const uint32_t node = root - VH_LONG_SIZE;
    EXPECT_EQ(0u, node % ns);
    EXPECT_EQ(VMARK_ACTIVE, get_u16(reinterpret_cast<const uint8_t*>(b.data()) + node));
    EXPECT_EQ(ns, u32_at(b, node + VH_TOTAL));
    EXPECT_EQ(ns - 18, u32_at(b, node + VH_USED));
    EXPECT_EQ(3u, u32_at(b, node + VH_MEMBER));
    EXPECT_EQ(0u, u32_at(b, node + VH_LINK));

    // Every chunk of the host is accounted for.
    EXPECT_FALSE(host_chunks(b).empty());
}

// Resources of members (and an index member's alternate collating
// sequence, a definition block) are records of the host carrying the
// member's identifier, an index member's rounded up to whole nodes; they
// are found again after the host was closed and the members opened by
// name.
TEST_F(SuperfileTest, ResourcesOfMembersAreRecordsOfTheHost) {
    init(4, 10, 40);
    const uint32_t ns = gs()->node_size;
    const std::string host = path("host");
    ASSERT_EQ(0, CREDAT(5, host.c_str(), 0, 0, FM_SUPERFILE));
    const char* names[] = {"f", "v", "i"};
    ASSERT_EQ(0, CREDAT(7, (host + "!f").c_str(), 20, 0, 0));
    ASSERT_EQ(0, CREDAT(8, (host + "!v").c_str(), 10, 0, FM_VARIABLE));
    ASSERT_EQ(0, CREIDX(9, (host + "!i").c_str(), 8, 0, 0, 0, 0, 0));
    auto resource = [](uint32_t number, size_t body) {
        std::string s(8, 0);
        put_u32(reinterpret_cast<uint8_t*>(s.data()), 2);
        put_u32(reinterpret_cast<uint8_t*>(s.data()) + 4, number);
        return s + "r" + std::string(1, 0) + std::string(body, char('a' + number));
    };
    for (int f = 7; f <= 9; ++f)
        for (uint32_t n = 1; n <= 3; ++n) {
            std::string r = resource(n, 100 * n);
            ASSERT_EQ(0, ADDRES(int16_t(f), r.data(), uint32_t(r.size()))) << f << " " << n;
        }
    for (int f = 7; f <= 9; ++f) ASSERT_EQ(0, DELRES(int16_t(f), resource(2, 0).data()));
    uint16_t table[256];
    for (int i = 0; i < 256; ++i) table[i] = uint16_t(255 - i);
    ASSERT_EQ(0, SETALTSEQ(9, table));
    ASSERT_EQ(0, CLSFIL(5, 0));

    for (const chunk& c : host_chunks(disk(host))) {
        if (c.h.mark != VMARK_RESOURCE) continue;
        EXPECT_TRUE(c.h.member == 0 || (c.h.member >= 2 && c.h.member <= 4)) << c.position;
        if (c.h.member == 4) {
            EXPECT_EQ(0u, (c.h.total - VH_LONG_SIZE) % ns) << c.position;
        }
    }
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(names[k]);
        ASSERT_EQ(0, OPNFIL(int16_t(7 + k), (host + "!" + names[k]).c_str(), 0));
        std::string buffer(400, 0);
        for (uint32_t n : {1u, 3u}) {
            EXPECT_NE(0u, GETRES(int16_t(7 + k), resource(n, 0).data(), buffer.data(), 400, 2));
            EXPECT_EQ(resource(n, 100 * n), buffer.substr(0, 10 + 100 * n));
        }
        EXPECT_EQ(0u, GETRES(int16_t(7 + k), resource(2, 0).data(), buffer.data(), 400, 2));
        EXPECT_EQ(E_RESOURCE_NOT_FOUND, gs()->error_code);
    }
    uint16_t back[256] = {};
    ASSERT_EQ(0, GETALTSEQ(9, back));
    EXPECT_EQ(0, std::memcmp(table, back, sizeof table));
}

// ---- edge cases --------------------------------------------------------------------------

// Each case starts from an engine of 512-byte nodes (member names up to 128
// bytes) with a host at 5 (directory 6), a fixed-length member "m" at 7, an
// index member "x" with one additional member at 8 (9 reserved), and a
// plain file at 12, all open.
class SuperfileCases : public SuperfileTest {
public:
    std::string host, plain;
    
    void start() {
        if (gs() && gs()->is_initialized) {
            ASSERT_EQ(0, STPUSR());
        }
        for (const char* n : {"host", "plain"}) std::filesystem::remove(path(n));
        init(4, 10, FILES);
        host = path("host");
        plain = path("plain");
        ASSERT_EQ(0, CREDAT(5, host.c_str(), 0, 0, FM_SUPERFILE));
        ASSERT_EQ(0, CREDAT(7, (host + "!m").c_str(), 20, 0, NO_RES));
        ASSERT_EQ(0, CREIDX(8, (host + "!x").c_str(), 8, 0, 0, 1, 0, NO_RES));
        ASSERT_EQ(0, CREDAT(12, plain.c_str(), 20, 0, NO_RES));
    }
    std::string member(const std::string& name) const { return host + "!" + name; }
    using FileTest::fcb;
    using FileTest::init;
    using FileTest::patch;
    using FileTest::patch_field;
    using FileTest::path;
};

struct edge_case {
    const char* label;
    std::function<int(SuperfileCases*)> call;
    int error;
};

const edge_case edge_cases[] = {
    {"a new member of an open host", [](SuperfileCases* t) { return CREDAT(10, t->member("n").c_str(), 20, 0, 0); }, 0},
    {"a data member created again", [](SuperfileCases* t) { return CREDAT(10, t->member("m").c_str(), 20, 0, 0); },
     E_DATA_EXISTS},
    {"an index member created again",
     [](SuperfileCases* t) { return CREIDX(10, t->member("x").c_str(), 8, 0, 0, 0, 0, 0); }, E_INDEX_EXISTS},
    {"an index member under a data member's name",
     [](SuperfileCases* t) { return CREIDX(10, t->member("m").c_str(), 8, 0, 0, 0, 0, 0); }, E_INDEX_EXISTS},
    {"member names are compared exactly", [](SuperfileCases* t) { return OPNFIL(10, t->member("M").c_str(), 0); },
     E_OPEN_FAILED},
    {"host names are compared without regard to letter case",
     [](SuperfileCases* t) {
         std::string upper = t->host;
         std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return char(std::toupper(c)); });
         return CREDAT(10, (upper + "!n").c_str(), 20, 0, 0);
     },
     0},
    {"a member the directory does not hold", [](SuperfileCases* t) { return OPNFIL(10, t->member("y").c_str(), 0); },
     E_OPEN_FAILED},
    {"a host inside a host",
     [](SuperfileCases* t) { return CREDAT(10, t->member("h").c_str(), 0, 0, FM_SUPERFILE); }, E_NESTED_SUPERFILE},
    {"a member of a file that is not a host",
     [](SuperfileCases* t) { return CREDAT(10, (t->plain + "!n").c_str(), 20, 0, 0); }, E_NOT_SUPERFILE},
    {"a member of a host that is not there",
     [](SuperfileCases* t) { return CREDAT(10, (t->path("none") + "!n").c_str(), 20, 0, 0); }, E_HOST_NOT_OPEN},
    {"a member name of 128 bytes",
     [](SuperfileCases* t) { return CREDAT(10, t->member(std::string(128, 'a')).c_str(), 20, 0, 0); }, 0},
    {"a member name of 129 bytes",
     [](SuperfileCases* t) { return CREDAT(10, t->member(std::string(129, 'a')).c_str(), 20, 0, 0); }, E_MAX_NAME},
    {"an open by a name of 129 bytes whose first 128 name a member",
     [](SuperfileCases* t) {
         EXPECT_EQ(0, CREDAT(10, t->member(std::string(128, 'a')).c_str(), 20, 0, 0));
         return OPNFIL(11, t->member(std::string(129, 'a')).c_str(), 0);
     },
     E_MAX_NAME},
    {"an empty member name", [](SuperfileCases* t) { return CREDAT(10, (t->host + "!").c_str(), 20, 0, 0); },
     E_BAD_FILE_NAME},
    {"the separator twice", [](SuperfileCases* t) { return OPNFIL(10, t->member("m!n").c_str(), 0); },
     E_BAD_FILE_NAME},
    {"the separator first and again", [](SuperfileCases*) { return CREDAT(10, "!host!m", 20, 0, 0); },
     E_BAD_FILE_NAME},
    {"a member name ending in a blank", [](SuperfileCases* t) { return CREDAT(10, t->member("m ").c_str(), 20, 0, 0); },
     E_BAD_FILE_NAME},
    {"CREMEM of member 0", [](SuperfileCases*) { return CREMEM(8, 8, 0, 0, 0); }, E_BAD_MEMBER_INFO},
    {"CREMEM of a member defined already",
     [](SuperfileCases*) {
         EXPECT_EQ(0, CREMEM(8, 8, 0, 0, 1));
         return CREMEM(8, 8, 0, 0, 1);
     },
     E_FILE_NUMBER_IN_USE},
    {"an index member opened before CREMEM defined all its members",
     [](SuperfileCases* t) {
         EXPECT_EQ(0, CREIDX(20, t->member("y").c_str(), 8, 0, 0, 2, 0, 0));
         EXPECT_EQ(0, CREMEM(20, 8, 0, 0, 1));
         EXPECT_EQ(0, CLSFIL(20, 0));
         return OPNFIL(20, t->member("y").c_str(), 0);
     },
     E_BAD_KEY_TYPE},
    {"an index member opened after CREMEM defined all its members",
     [](SuperfileCases* t) {
         EXPECT_EQ(0, CREIDX(20, t->member("y").c_str(), 8, 0, 0, 2, 0, 0));
         EXPECT_EQ(0, CREMEM(20, 8, 0, 0, 1));
         EXPECT_EQ(0, CREMEM(20, 10, 0, 1, 2));
         EXPECT_EQ(0, CLSFIL(20, 0));
         int rc = OPNFIL(20, t->member("y").c_str(), 0);
         EXPECT_EQ(10, t->fcb(22)->hdr.key_length);
         return rc;
     },
     0},
    {"DELFIL of the directory", [](SuperfileCases*) { return DELFIL(6); }, E_DELETE_NEEDS_EXCLUSIVE},
    {"a host opened at the last file number",
     [](SuperfileCases* t) {
         EXPECT_EQ(0, CLSFIL(5, 0));
         return OPNFIL(FILES - 1, t->host.c_str(), 0);
     },
     E_FILE_NUMBER_RANGE},
    {"a host not closed cleanly opened below a number in use",
     [](SuperfileCases* t) {
         EXPECT_EQ(0, CLSFIL(5, 0));
         t->patch_field(t->host, "update_flag", UPDATE_CHANGED);
         return OPNFIL(11, t->host.c_str(), 0);
     },
     E_FILE_NUMBER_IN_USE},
    {"a host opened below a number in use",
     [](SuperfileCases* t) {
         EXPECT_EQ(0, CLSFIL(5, 0));
         EXPECT_EQ(FCB_FREE, t->fcb(5)->status);
         return OPNFIL(11, t->host.c_str(), 0);
     },
     E_FILE_NUMBER_IN_USE},
    {"a member opened with its host closed opens the host at the highest free pair",
     [](SuperfileCases* t) {
         EXPECT_EQ(0, CLSFIL(5, 0));
         int rc = OPNFIL(10, t->member("m").c_str(), 0);
         EXPECT_EQ(FILES - 5, t->fcb(10)->related->file_number);
         EXPECT_EQ(SUPERFILE_DIRECTORY, t->fcb(FILES - 4)->hdr.superfile_kind);
         return rc;
     },
     0},
    {"a member created with its host closed",
     [](SuperfileCases* t) {
         EXPECT_EQ(0, CLSFIL(5, 0));
         return CREDAT(10, t->member("n").c_str(), 20, 0, 0);
     },
     0},
    {"a member opened at the number the host would take",
     [](SuperfileCases* t) {
         EXPECT_EQ(0, CLSFIL(5, 0));
         return OPNFIL(FILES - 5, t->member("m").c_str(), 0);
     },
     E_HOST_NOT_OPEN},
    {"a host opened by an engine of another node size",
     [](SuperfileCases* t) {
         EXPECT_EQ(0, STPUSR());
         t->init(8, 10, FILES);
         return OPNFIL(5, t->host.c_str(), 0);
     },
     E_PAGE_SIZE},
    {"a deleted member's name",
     [](SuperfileCases* t) {
         EXPECT_EQ(0, DELFIL(7));
         EXPECT_EQ(E_OPEN_FAILED, OPNFIL(10, t->member("m").c_str(), 0));
         int rc = CREDAT(10, t->member("m").c_str(), 20, 0, 0);
         EXPECT_EQ(4u, t->fcb(10)->hdr.superfile_member_id);  // identifiers are not handed out again
         return rc;
     },
     0},
    {"a member closed alone, its host staying open",
     [](SuperfileCases* t) {
         EXPECT_EQ(0, CLSFIL(7, 0));
         EXPECT_EQ(FCB_OPEN, t->fcb(5)->status);
         return OPNFIL(7, t->member("m").c_str(), 0);
     },
     0},
    {"closing the host closes its members and its directory",
     [](SuperfileCases* t) {
         int rc = CLSFIL(5, 0);
         for (int f : {5, 6, 7, 8}) EXPECT_EQ(FCB_FREE, t->fcb(f)->status) << f;
         EXPECT_EQ(FCB_RESERVED, t->fcb(9)->status);  // as after any index's close
         EXPECT_EQ(FCB_OPEN, t->fcb(12)->status);
         return rc;
     },
     0},
};

TEST_F(SuperfileCases, EdgeCases) {
    for (const edge_case& c : edge_cases) {
        SCOPED_TRACE(c.label);
        start();
        if (HasFatalFailure()) return;
        EXPECT_EQ(c.error, c.call(this));
        EXPECT_EQ(c.error, gs()->error_code);
    }
}

// Every file closed by STPUSR, members before their host, is clean on
// disk and opens without FM_OPEN_DIRTY.
TEST_F(SuperfileCases, StopClosesEveryMemberCleanly) {
    start();
    ASSERT_EQ(0, CREMEM(8, 8, 0, 0, 1));
    ASSERT_NE(0u, NEWREC(7));
    ASSERT_EQ(0, ADDKEY(9, "abcdefgh", 77, 0));
    ASSERT_EQ(0, STPUSR());
    EXPECT_EQ(0, disk_header(host).update_flag);
    init(4, 10, FILES);
    ASSERT_EQ(0, OPNFIL(7, member("m").c_str(), 0));
    EXPECT_EQ(1u, DATENT(7));
    ASSERT_EQ(0, OPNFIL(8, member("x").c_str(), 0));
    EXPECT_EQ(77u, EQLKEY(9, "abcdefgh"));
}


// ---- failures in the middle -------------------------------------------------------------

// A member name longer than the host's max_name_length is refused before
// anything is allocated: the host is byte for byte as before. A name that
// shares its first max_name_length bytes with a member is refused, not
// taken for that member.
TEST_F(SuperfileCases, LongNameIsRefusedBeforeAnythingIsAllocated) {
    start();
    const std::string a128(128, 'a');
    ASSERT_EQ(0, CREDAT(10, member(a128).c_str(), 20, 0, 0));
    ASSERT_EQ(0, CLSFIL(5, 0));
    const std::string before = disk(host);
    ASSERT_EQ(0, OPNFIL(5, host.c_str(), 0));
    EXPECT_EQ(E_MAX_NAME, CREDAT(7, member(a128 + "b").c_str(), 20, 0, 0));
    EXPECT_EQ(E_MAX_NAME, CREIDX(7, member(a128 + "b").c_str(), 8, 0, 0, 0, 0, 0));
    EXPECT_EQ(E_MAX_NAME, OPNFIL(7, member(a128 + "b").c_str(), 0));
    EXPECT_EQ(FCB_FREE, fcb(7)->status);
    ASSERT_EQ(0, CLSFIL(5, 0));
    EXPECT_EQ(before, disk(host));
    ASSERT_EQ(0, OPNFIL(7, member(a128).c_str(), 0));
}

// A creation that fails at any write (the host and its directory written
// through, so each step reaches the disk as it is made) leaves neither the
// member nor its name: the name can be created again, and the host's
// chunks tile it.
TEST_F(SuperfileCases, FailedCreationLeavesNoNameBehind) {
    bool created = false;
    for (uint32_t n = 1; n < 200 && !created; ++n) {
        SCOPED_TRACE(n);
        if (gs() && gs()->is_initialized) {
            ASSERT_EQ(0, STPUSR());
        }
        std::filesystem::remove(path("host"));
        init(4, 10, FILES);
        host = path("host");
        ASSERT_EQ(0, CREDAT(5, host.c_str(), 0, 0, FM_SUPERFILE | FM_WRITE_THROUGH));
        ASSERT_EQ(0, CREDAT(7, member("before").c_str(), 20, 0, 0));
        fault_reset();
        fault_fail_nth(FAULT_WRITE, n, 28);
        const int rc = CREDAT(8, member("m").c_str(), 20, 0, FM_WRITE_THROUGH);
        fault_reset();
        if (rc == 0) {
            created = true;
            continue;
        }
        EXPECT_EQ(FCB_FREE, fcb(8)->status);
        EXPECT_EQ(E_OPEN_FAILED, OPNFIL(8, member("m").c_str(), 0));
        ASSERT_EQ(0, CREDAT(8, member("m").c_str(), 20, 0, 0));
        ASSERT_EQ(0, CLSFIL(5, 0));
        host_chunks(disk(host));
        ASSERT_EQ(0, OPNFIL(8, member("m").c_str(), 0));
        ASSERT_EQ(0, OPNFIL(7, member("before").c_str(), 0));
    }
    EXPECT_TRUE(created);
}

// The process ends after each write of a member's deletion in turn. On
// disk, a header area that is still active always has its name in the
// directory: the area is marked free (on disk) before the name goes, so
// no crash leaves a member that has lost its name but would be found by a
// scan of the host.
TEST_F(SuperfileCases, DeletionMarksTheAreaFreeBeforeTheNameGoes) {
    for (uint16_t host_mode : {uint16_t(0), uint16_t(FM_WRITE_THROUGH)}) {
        bool finished = false;
        for (uint32_t n = 1; n < 100 && !finished; ++n) {
            SCOPED_TRACE(testing::Message() << "mode " << host_mode << ", write " << n);
            std::filesystem::remove(path("host"));
            init(4, 10, FILES);
            host = path("host");
            ASSERT_EQ(0, CREDAT(5, host.c_str(), 0, 0, FM_SUPERFILE | host_mode));
            ASSERT_EQ(0, CREDAT(7, member("m").c_str(), 20, 0, 0));
            ASSERT_NE(0u, NEWREC(7));
            ASSERT_EQ(0, STPUSR());
            const int status = in_child([&] {
                if (INTREEX(8, FILES, 4, 10, 0, 0, 0, 0, 0, 0, 0) || OPNFIL(7, member("m").c_str(), 0)) _exit(1);
                fault_exit_after_write(n, 9);
                _exit(DELFIL(7) == 0 ? 3 : 2);
            });
            ASSERT_TRUE(WIFEXITED(status));
            ASSERT_NE(1, WEXITSTATUS(status));
            ASSERT_NE(2, WEXITSTATUS(status));
            finished = WEXITSTATUS(status) == 3;
            const bool active = area_of(disk(host), "m", 128) != 0;
            init(4, 10, FILES);
            const int rc = OPNFIL(7, member("m").c_str(), FM_OPEN_DIRTY);
            if (active) EXPECT_EQ(0, rc) << "an active header area whose name is gone";
            else EXPECT_NE(0, rc);
            ASSERT_EQ(0, STPUSR());
        }
        EXPECT_TRUE(finished);
    }
}

// ---- damaged hosts -------------------------------------------------------------------------

struct damage {
    const char* label;
    // Patches the closed host (the fixture's members "m" and "x"); returns
    // the member to open.
    std::function<std::string(SuperfileCases*, const std::string& bytes)> patch;
    int error;
};

// The positions the damage cases patch: the directory's root leaf (both
// names, "m" first), and the members' header areas and headers.
struct host_layout {
    uint32_t directory_header, directory_root, area_m, area_x, header_m, header_x, record_m;
};
host_layout layout_of(const std::string& b) {
    host_layout l{};
    file_header h{};
    header_decode(reinterpret_cast<const uint8_t*>(b.data()), &h);
    l.directory_header = h.directory_position;
    file_header d{};
    header_decode(reinterpret_cast<const uint8_t*>(b.data()) + h.directory_position, &d);
    l.directory_root = d.root_node;
    l.area_m = SuperfileTest::area_of_for_layout(b, "m");
    l.area_x = SuperfileTest::area_of_for_layout(b, "x");
    l.header_m = l.area_m + VH_LONG_SIZE + 128;
    l.header_x = l.area_x + VH_LONG_SIZE + 128;
    file_header m{};
    header_decode(reinterpret_cast<const uint8_t*>(b.data()) + l.header_m, &m);
    l.record_m = m.member_last_record;
    return l;
}

void put32(SuperfileCases* t, uint32_t at, uint32_t value) {
    uint8_t v[4];
    put_u32(v, value);
    t->patch(t->host, at, v, 4);
}

// Offset of the record pointer of the first element of a unique index's
// leaf (pointer first, behind the node header).
constexpr uint32_t FIRST_POINTER = NODE_HEADER_SIZE;

const damage damages[] = {
    {"a directory key that leads past the host's end",
     [](SuperfileCases* t, const std::string& b) {
         put32(t, layout_of(b).directory_root + FIRST_POINTER, 0x7FFFFF00u);
         return std::string("m");
     },
     E_POSITION_PAST_END},
    {"a directory key that leads in front of the host's first record",
     [](SuperfileCases* t, const std::string& b) {
         put32(t, layout_of(b).directory_root + FIRST_POINTER, 200);
         return std::string("m");
     },
     E_POSITION_PAST_END},
    {"a directory key that leads into a member's record",
     [](SuperfileCases* t, const std::string& b) {
         put32(t, layout_of(b).directory_root + FIRST_POINTER, layout_of(b).record_m + VH_LONG_SIZE + 128);
         return std::string("m");
     },
     E_BAD_VARIABLE_MARK},
    {"a directory key that leads to another member's header",
     [](SuperfileCases* t, const std::string& b) {
         put32(t, layout_of(b).directory_root + FIRST_POINTER, layout_of(b).header_x);
         return std::string("m");
     },
     E_BAD_VARIABLE_MARK},
    {"a header area that holds no whole header",
     [](SuperfileCases* t, const std::string& b) {
         put32(t, layout_of(b).area_m + VH_USED, 128 + 10);
         return std::string("m");
     },
     E_BAD_VARIABLE_MARK},
    {"a header area that belongs to a member",
     [](SuperfileCases* t, const std::string& b) {
         put32(t, layout_of(b).area_m + VH_MEMBER, 2);
         return std::string("m");
     },
     E_BAD_VARIABLE_MARK},
    {"a header area that runs past the host's end",
     [](SuperfileCases* t, const std::string& b) {
         put32(t, layout_of(b).area_m + VH_TOTAL, 0x40000000u);
         return std::string("m");
     },
     E_BAD_VARIABLE_MARK},
    {"an index member whose node size is not the host's less a record header",
     [](SuperfileCases* t, const std::string& b) {
         t->patch_field(t->host, "node_size", 512, layout_of(b).header_x);
         return std::string("x");
     },
     E_PAGE_SIZE},
    {"a member header that says it is the directory",
     [](SuperfileCases* t, const std::string& b) {
         t->patch_field(t->host, "superfile_kind", SUPERFILE_DIRECTORY, layout_of(b).header_m);
         return std::string("m");
     },
     E_UNKNOWN_FILE_TYPE},
    {"a member header with the directory's identifier",
     [](SuperfileCases* t, const std::string& b) {
         t->patch_field(t->host, "superfile_member_id", 1, layout_of(b).header_m);
         return std::string("m");
     },
     E_UNKNOWN_FILE_TYPE},
    {"a member header with an identifier never handed out",
     [](SuperfileCases* t, const std::string& b) {
         t->patch_field(t->host, "superfile_member_id", 99, layout_of(b).header_m);
         return std::string("m");
     },
     E_UNKNOWN_FILE_TYPE},
    {"a member header at another position than its own",
     [](SuperfileCases* t, const std::string& b) {
         t->patch_field(t->host, "header_position", layout_of(b).header_x, layout_of(b).header_m);
         return std::string("m");
     },
     E_UNKNOWN_FILE_TYPE},
    {"an index member with more members than its area holds",
     [](SuperfileCases* t, const std::string& b) {
         t->patch_field(t->host, "member_count", 5, layout_of(b).header_x);
         return std::string("x");
     },
     E_BAD_MEMBER_INFO},
    {"a member header with a max_name_length above the engine's",
     [](SuperfileCases* t, const std::string& b) {
         t->patch_field(t->host, "max_name_length", 129, layout_of(b).header_m);
         return std::string("m");
     },
     E_MAX_NAME},
    {"a host whose directory position is not a header area",
     [](SuperfileCases* t, const std::string& b) {
         t->patch_field(t->host, "directory_position", layout_of(b).record_m + VH_LONG_SIZE + 128);
         return std::string("");
     },
     E_BAD_VARIABLE_MARK},
    {"a host whose directory position lies past its end",
     [](SuperfileCases* t, const std::string&) {
         t->patch_field(t->host, "directory_position", 0xFFFFFFF0u);
         return std::string("");
     },
     E_POSITION_PAST_END},
    {"a directory with another key length than the host's names",
     [](SuperfileCases* t, const std::string& b) {
         t->patch_field(t->host, "key_length", 100, layout_of(b).directory_header);
         return std::string("");
     },
     E_UNKNOWN_FILE_TYPE},
};

// Damaged hosts and directories give error numbers at the open, and every
// block the open used is free again.
TEST_F(SuperfileCases, DamagedHostsAreRefused) {
    start();
    ASSERT_NE(0u, NEWREC(7));
    ASSERT_EQ(0, STPUSR());
    const std::string pristine = disk(host);
    for (const damage& c : damages) {
        SCOPED_TRACE(c.label);
        std::ofstream(host, std::ios::binary) << pristine;
        const std::string name = c.patch(this, pristine);
        init(4, 10, FILES);
        const std::string full = name.empty() ? host : member(name);
        EXPECT_EQ(c.error, OPNFIL(7, full.c_str(), 0));
        EXPECT_EQ(FCB_FREE, fcb(7)->status);
        if (name.empty()) {
            EXPECT_EQ(FCB_FREE, fcb(8)->status);
        }
        ASSERT_EQ(0, STPUSR());
    }
}

}  // namespace

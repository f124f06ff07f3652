// A randomized run over a superfile host with dozens of members: records
// of fixed- and variable-length members and keys of index members (with
// additional members) are added, rewritten and deleted at random; members
// are deleted and made again; the host is closed and every member opened
// again by its name, the host opening with the first. Each member is
// checked against an in-memory model, and the host's bytes on disk must be
// tiled exactly by header areas, records, nodes and free chunks, each
// carrying the identifier of the member it belongs to.
#include "engine/core/records.h"
#include "engine/index/check.h"
#include "tests/engine/model_run.h"
#include "tests/engine/core/superfile_fixture.h"

#include <algorithm>
#include <random>
#include <set>

namespace {

// Every step picks one member, makes a call on the engine and applies the same change to that
// member's member_model, whose maps are the expected content from then on. verify compares model
// and engine through the read calls while the files are open; verify_disk compares the models with
// the raw host bytes and so needs the host closed first. cycle closes the host, runs the disk
// check and reopens the members, after which verify runs again. An ASSERT returns only from the
// helper it stands in, so the test body asks HasFatalFailure after the steps, create and cycle.
enum member_kind { FIXED, VARIABLE, INDEX };

// The settings (name, kind, f, extra, dup, record_length) stay for the whole run, also when the
// member is deleted and made again; create refreshes id and empties the content. An index occupies
// the file numbers f to f + extra, one for each entry of keys.
struct member_model {
    std::string name;
    member_kind kind;
    int f;
    int extra = 0;       // additional index members
    bool dup = false;    // index members have duplicates
    uint32_t id = 0;
    uint16_t record_length = 0;
    // Keyed by record position, which verify_disk also uses as the position of the record's chunk
    // in the host.
    std::map<uint32_t, std::string> records;  // live records and their bytes
    std::set<uint32_t> deleted;               // fixed-length slots on the delete chain
    // Index: per member 0..extra, the tree key (with the position suffix of
    // a duplicate index) and its record position.
    std::vector<std::map<std::string, uint32_t>> keys;
};

constexpr int KEY_LENGTH = 12;
constexpr int FILES = 80;

// The parameter is the first argument of init and so varies the node size. The state here outlives
// a single round: members keep their file numbers, and gone_ids only grows.
class SuperfileModelTest : public SuperfileTest, public ::testing::WithParamInterface<int> {
protected:
    // Declared before rng because members are initialized in declaration order and rng is built
    // from it. It is kept so that the final report can name the seed of the run.
    const uint32_t seed = model_run::seed(20240601);
    std::mt19937 rng{seed};
    std::vector<member_model> members;
    std::set<uint32_t> gone_ids;  // identifiers of deleted members: their chunks stay
    std::string host;
    // Above the numbers the members take: 36 members and the 6 additional indexes use 0 to 41.
    // After the first cycle the host sits at another number, so closing it must go through this
    // field.
    int host_f = 60;
    uint32_t max_name = 0;
    uint32_t node_size = 0;

    // Gives 0 to n - 1. n must not be 0, as n - 1 would wrap to the largest uint32_t; callers that
    // pick from a map therefore test for an empty one first.
    uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); }

    std::string text(size_t n) {
        std::string s(n, ' ');
        for (char& c : s) c = char('a' + pick(26));
        return s;
    }

    member_model* by_file(int f) {
        for (member_model& m : members)
            if (m.f == f) return &m;
        return nullptr;
    }

    // Serves both for the first creation and for making a deleted member again under the same name
    // and file numbers. It must be given the element stored in members, not a copy, since it
    // writes the new identifier and the emptied content into it.
    void create(member_model& m) {
        const std::string full = host + "!" + m.name;
        switch (m.kind) {
        case FIXED: ASSERT_EQ(0, CREDAT(int16_t(m.f), full.c_str(), m.record_length, 0, 0)); break;
        case VARIABLE: ASSERT_EQ(0, CREDAT(int16_t(m.f), full.c_str(), m.record_length, 0, FM_VARIABLE)); break;
        case INDEX:
            // An index without duplicates gets key type 12 here while its additional members get
            // type 0 below, so one member can hold both kinds of tree.
            ASSERT_EQ(0, CREIDX(int16_t(m.f), full.c_str(), KEY_LENGTH, m.dup ? 0 : 12, m.dup ? 1 : 0,
                                int16_t(m.extra), 0, 0));
            for (int k = 1; k <= m.extra; ++k) ASSERT_EQ(0, CREMEM(int16_t(m.f), KEY_LENGTH, 0, m.dup ? 1 : 0, int16_t(k)));
            m.keys.assign(size_t(m.extra + 1), {});
            break;
        }
        // Read from the open file's header because the engine assigns the identifier; verify_disk
        // later finds the owner of a chunk by it.
        m.id = fcb(m.f)->hdr.superfile_member_id;
        m.records.clear();
        m.deleted.clear();
    }

    // Of the ten values of op, 0 to 4 add, 5 to 7 rewrite and 8 to 9 delete, so a member tends to
    // grow. With no live record it adds whatever op is, which also keeps pick from being called
    // with 0.
    void step_fixed(member_model& m) {
        const uint32_t op = pick(10);
        if (op < 5 || m.records.empty()) {
            const uint32_t p = NEWREC(int16_t(m.f));
            ASSERT_NE(0u, p) << gs()->error_code;
            std::string r = text(m.record_length);
            ASSERT_EQ(0, WRTREC(int16_t(m.f), p, r.data()));
            // NEWREC may hand out a slot deleted earlier, which then stops being a deleted one. A
            // position that is still live must not be handed out, as the next check demands.
            m.deleted.erase(p);
            ASSERT_EQ(0u, m.records.count(p));
            m.records[p] = r;
        } else {
            auto it = m.records.begin();
            std::advance(it, pick(uint32_t(m.records.size())));
            if (op < 8) {
                std::string r = text(m.record_length);
                ASSERT_EQ(0, WRTREC(int16_t(m.f), it->first, r.data()));
                it->second = r;
            } else {
                ASSERT_EQ(0, RETREC(int16_t(m.f), it->first));
                // The position is copied to deleted before the erase, which invalidates the
                // iterator.
                m.deleted.insert(it->first);
                m.records.erase(it);
            }
        }
    }

    void step_variable(member_model& m) {
        const uint32_t op = pick(10);
        // At least the member's record_length (0 to 19) and at most 299 bytes more, so 318 at the
        // largest. A member whose record_length is 0 can also get a record of no bytes.
        const uint32_t length = m.record_length + pick(300);
        if (op < 5 || m.records.empty()) {
            const uint32_t p = NEWVREC(int16_t(m.f), length);
            ASSERT_NE(0u, p) << gs()->error_code;
            std::string r = text(length);
            ASSERT_EQ(0, WRTVREC(int16_t(m.f), p, r.data(), length));
            m.records[p] = r;
        } else {
            auto it = m.records.begin();
            std::advance(it, pick(uint32_t(m.records.size())));
            const uint32_t p = it->first;
            if (op < 8) {
                std::string r = text(length);
                int rc = WRTVREC(int16_t(m.f), p, r.data(), length);
                // The new length does not fit in the record's place, so the record moves: a new
                // one is allocated and written while the old one is still held, then the old one
                // is returned. The model follows by dropping p and entering n; p was copied
                // earlier because the erase ends the iterator's life.
                if (rc == E_VREC_NO_FIT) {
                    const uint32_t n = NEWVREC(int16_t(m.f), length);
                    ASSERT_NE(0u, n);
                    ASSERT_EQ(0, WRTVREC(int16_t(m.f), n, r.data(), length));
                    ASSERT_EQ(0, RETVREC(int16_t(m.f), p));
                    m.records.erase(it);
                    m.records[n] = r;
                } else {
                    ASSERT_EQ(0, rc);
                    it->second = r;
                }
            } else {
                ASSERT_EQ(0, RETVREC(int16_t(m.f), p));
                m.records.erase(it);
            }
        }
    }

    // Gives the key as the tree should hold it. In a duplicate index the last 4 of the 12 bytes
    // are replaced by the record position, big-endian: position 0x0102 ends the key with 00 00 01
    // 02. The first 8 bytes stay, so a key that already has a suffix can be passed in to get
    // another one.
    std::string tree_key(const member_model& m, const std::string& key, uint32_t position) {
        if (!m.dup) return key;
        std::string t = key.substr(0, KEY_LENGTH - 4);
        uint8_t be[4];
        put_be32(be, position);
        t.append(reinterpret_cast<const char*>(be), 4);
        return t;
    }

    // Works on one of the member's indexes, chosen at random; its file number is f + k. Values 0
    // to 5 of op add, 6 and 7 replace a key's record position, and 8 and 9 delete.
    void step_index(member_model& m) {
        const int k = int(pick(uint32_t(m.extra + 1)));
        auto& keys = m.keys[size_t(k)];
        const int16_t keyno = int16_t(m.f + k);
        const uint32_t op = pick(10);
        if (op < 6 || keys.empty()) {
            // Keys from a small alphabet collide now and then.
            std::string key(KEY_LENGTH, ' ');
            for (char& c : key) c = char('a' + pick(4));
            const uint32_t position = 1 + pick(1000000);
            const std::string t = tree_key(m, key, position);
            int rc = ADDKEY(keyno, key.data(), position, 0);
            // Without duplicates equal key bytes are enough for a refusal; with them the position
            // must be equal too, since it is part of t. After a refusal the model keeps the old
            // position.
            if (keys.count(t)) {
                ASSERT_EQ(E_KEY_EXISTS, rc);
            } else {
                ASSERT_EQ(0, rc) << gs()->error_code;
                keys[t] = position;
            }
        } else {
            auto it = keys.begin();
            std::advance(it, pick(uint32_t(keys.size())));
            ASSERT_EQ(0, DELCHK(keyno, it->first.data(), it->second));
            if (op < 8) {
                // Rewritten: the same key with another record position.
                const uint32_t position = 1 + pick(1000000);
                // Computed before the erase, while the iterator is still valid. Without duplicates
                // t is the same key again and is now absent from the map, so it is always added
                // back. With duplicates the new suffix may be that of another entry; the step then
                // ends as a plain deletion.
                const std::string t = tree_key(m, it->first, position);
                keys.erase(it);
                if (!keys.count(t)) {
                    ASSERT_EQ(0, ADDKEY(keyno, t.data(), position, 0));
                    keys[t] = position;
                }
            } else {
                keys.erase(it);
            }
        }
    }

    // Reads through the open files only. For an index it also uses f + 1 to f + extra, although
    // cycle opens just f: opening the member has to bring its additional indexes with it.
    void verify(member_model& m) {
        SCOPED_TRACE(m.name);
        const int16_t f = int16_t(m.f);
        switch (m.kind) {
        case FIXED:
            EXPECT_EQ(m.records.size(), DATENT(f));
            for (const auto& r : m.records) {
                std::string got(m.record_length, 0);
                ASSERT_EQ(0, REDREC(f, r.first, got.data()));
                EXPECT_EQ(r.second, got);
            }
            break;
        case VARIABLE:
            for (const auto& r : m.records) {
                std::string got(r.second.size(), 0);
                if (r.second.empty()) {  // a record of no bytes is there, and reads as empty
                    EXPECT_EQ(E_VREC_ZERO_LENGTH, RDVREC(f, r.first, got.data(), 0));
                    EXPECT_EQ(0u, GTVLEN(f, r.first));
                    continue;
                }
                ASSERT_EQ(0, RDVREC(f, r.first, got.data(), uint32_t(got.size())));
                EXPECT_EQ(r.second, got);
                EXPECT_EQ(r.second.size(), GTVLEN(f, r.first));
            }
            break;
        case INDEX:
            for (int k = 0; k <= m.extra; ++k) {
                const auto& keys = m.keys[size_t(k)];
                std::vector<std::pair<std::string, uint32_t>> walked;
                char key[KEY_LENGTH];
                // A record position of 0 ends the walk. It cannot be mistaken for an entry because
                // step_index draws positions from 1 up, but an error also returns 0, hence the
                // look at error_code afterwards.
                for (uint32_t p = FRSKEY(int16_t(f + k), key); p; p = NXTKEY(int16_t(f + k), key))
                    walked.emplace_back(std::string(key, KEY_LENGTH), p);
                EXPECT_EQ(0, gs()->error_code);
                const std::vector<std::pair<std::string, uint32_t>> want(keys.begin(), keys.end());
                // Comparing whole sequences checks order as well as content: a missing, doubled or
                // misplaced key fails, and so does a wrong record position.
                EXPECT_EQ(want, walked);
                index_check_result c{};
                ASSERT_EQ(0, index_check(gs(), fcb(f + k), &c));
                EXPECT_EQ(0u, c.defects) << c.first_defect;
                EXPECT_EQ(keys.size(), c.keys);
            }
            break;
        }
    }

    // The host on disk: every chunk belongs to the host itself (header
    // areas, its resources, its space index, free space), to the directory
    // (nodes) or to a member, and is what that member's model says.
    void verify_disk() {
        const std::string bytes = disk(host);
        const std::vector<chunk> chunks = host_chunks(bytes);
        std::map<uint32_t, const member_model*> by_id;
        for (const member_model& m : members) by_id[m.id] = &m;
        // Positions of the header areas the directory's entries lead to, one per member. They are
        // needed below because a header area carries member 0 and does not name its owner.
        std::set<uint32_t> areas;
        for (const member_model& m : members) {
            const uint32_t a = area_of(bytes, m.name, max_name);
            EXPECT_NE(0u, a) << m.name;
            areas.insert(a);
        }
        std::map<uint32_t, size_t> records_seen;
        // A node fills its chunk exactly and starts at a multiple of the node size. A record could
        // have that shape by chance, so for a variable-length member the model's records are
        // looked up first.
        auto is_node = [&](const chunk& c) {
            return c.h.mark == VMARK_ACTIVE && c.position % node_size == 0 && c.h.total == node_size &&
                   c.h.used == node_size - VH_LONG_SIZE;
        };
        for (const chunk& c : chunks) {
            SCOPED_TRACE(c.position);
            if (c.h.mark == VMARK_RESOURCE) continue;  // every file's own resources
            if (c.h.member == 0) {
                if (c.h.mark == VMARK_ACTIVE) {
                    // A header area: of a member or the directory.
                    EXPECT_GE(c.h.used, max_name + FH_SIZE);
                    // An active chunk of member 0 that no member claims has to be the directory's
                    // own header area, which lies behind the chunk header and the name. The area
                    // of a deleted member must therefore not remain active.
                    if (!areas.count(c.position)) {
                        file_header dh{};
                        header_decode(reinterpret_cast<const uint8_t*>(bytes.data()) + c.position + VH_LONG_SIZE +
                                          max_name,
                                      &dh);
                        EXPECT_EQ(SUPERFILE_DIRECTORY, dh.superfile_kind);
                    }
                } else {
                    EXPECT_TRUE(c.h.mark == VMARK_FREE || c.h.mark == VMARK_NODE) << std::hex << c.h.mark;
                }
                continue;
            }
            if (c.h.member == SUPERFILE_DIRECTORY_ID) {
                EXPECT_TRUE(is_node(c));
                continue;
            }
            // Tested before the lookup in by_id, which knows only current identifiers; without it
            // these chunks would count as those of an unknown member.
            if (gone_ids.count(c.h.member)) continue;  // a deleted member's records stay
            auto it = by_id.find(c.h.member);
            ASSERT_NE(by_id.end(), it) << "chunk of unknown member " << c.h.member;
            const member_model& m = *it->second;
            switch (m.kind) {
            case FIXED: {
                ASSERT_EQ(VMARK_ACTIVE, c.h.mark);
                const std::string data = bytes.substr(c.position + VH_LONG_SIZE, m.record_length);
                auto r = m.records.find(c.position);
                if (r != m.records.end()) {
                    EXPECT_EQ(r->second, data);
                    ++records_seen[m.id];
                } else {
                    // A deleted slot keeps its active chunk mark; only the first data byte shows
                    // the deletion. Live records consist of the letters a to z.
                    EXPECT_TRUE(m.deleted.count(c.position));
                    EXPECT_EQ(char(DELETE_MARK), data[0]);
                }
                break;
            }
            case VARIABLE: {
                if (c.h.mark == VMARK_MEMBER_FREE) break;
                ASSERT_EQ(VMARK_ACTIVE, c.h.mark);
                auto r = m.records.find(c.position);
                if (r != m.records.end()) {
                    EXPECT_EQ(r->second.size(), c.h.used);
                    EXPECT_EQ(r->second, bytes.substr(c.position + VH_LONG_SIZE, c.h.used));
                    ++records_seen[m.id];
                } else {
                    // The member's nodes carry its identifier as its records do, so a chunk the
                    // model does not know must be one of them.
                    EXPECT_TRUE(is_node(c)) << "an active chunk that is neither a record nor a node";
                    EXPECT_EQ(0xFFFFFFFFu, c.h.link);
                }
                break;
            }
            case INDEX: EXPECT_TRUE(is_node(c)); break;
            }
        }
        for (const member_model& m : members)
            if (m.kind != INDEX) {
            // The loop above goes from chunks to models; this closes the other direction, so that
            // a model record without a chunk on disk is noticed. A member with no records gets a
            // count of 0 from the map.
            EXPECT_EQ(m.records.size(), records_seen[m.id]) << m.name;
        }
    }

    // Closes the host (and with it every member), checks the disk, and
    // opens every member again by its name, in another order: the first
    // opens the host at the highest free pair of file numbers.
    void cycle() {
        ASSERT_EQ(0, CLSFIL(int16_t(host_f), 0));
        for (const member_model& m : members) EXPECT_EQ(FCB_FREE, fcb(m.f)->status) << m.name;
        verify_disk();
        std::vector<member_model*> order;
        // Pointers are shuffled rather than the members themselves, so members keeps its order and
        // the references into it stay valid.
        for (member_model& m : members) order.push_back(&m);
        std::shuffle(order.begin(), order.end(), rng);
        for (size_t i = 0; i < order.size(); ++i) {
            member_model& m = *order[i];
            ASSERT_EQ(0, OPNFIL(int16_t(m.f), (host + "!" + m.name).c_str(), 0)) << m.name;
            if (i == 0) {
                // Opening the first member opened the host too, at a number the engine chose, 80 -
                // 5 = 75. The next cycle closes the host by this number.
                host_f = fcb(m.f)->related->file_number;
                EXPECT_EQ(FILES - 5, host_f);
            }
            // The identifier must survive closing and reopening, or the chunks on disk would no
            // longer match their member.
            EXPECT_EQ(m.id, fcb(m.f)->hdr.superfile_member_id);
        }
    }
};

TEST_P(SuperfileModelTest, MembersMatchTheirModelsAndTileTheHost) {
    const int sectors = GetParam();
    init(sectors, 10, FILES);
    // Both sizes are read after init, which sets up the state they come from; verify_disk needs
    // them to locate headers and recognize nodes.
    max_name = uint32_t(gs()->max_name_length);
    node_size = gs()->node_size;
    host = path("host.sup");
    ASSERT_EQ(0, CREDAT(int16_t(host_f), host.c_str(), 0, 0, FM_SUPERFILE));
    int f = 0;
    for (int i = 0; i < 36; ++i) {
        member_model m;
        // The kinds take turns in the order of the enum, so the indexes are i = 2, 5, 8 and so on.
        // Of these, 2, 14 and 26 get two additional members, and the six odd ones, such as 5 and
        // 11, get duplicates; no index has both.
        m.kind = member_kind(i % 3);
        m.name = std::string(m.kind == FIXED ? "fixed" : m.kind == VARIABLE ? "var" : "index") + std::to_string(i);
        m.f = f;
        m.record_length = uint16_t(m.kind == FIXED ? 8 + pick(60) : pick(20));
        if (m.kind == INDEX) {
            m.extra = int(i % 4 == 2 ? 2 : 0);
            m.dup = i % 2 == 1;
        }
        // Reserves a number for each additional index. The index at i = 2 has f = 2 and also takes
        // 3 and 4, so the next member starts at 5.
        f += 1 + m.extra;
        members.push_back(m);
        // Called on the stored element, because m was already copied into the vector and would not
        // pass the identifier on.
        create(members.back());
        if (HasFatalFailure()) return;
    }
    const int rounds = model_run::phases(6, 1200), steps = model_run::phase_steps(1200);
    for (int round = 0; round < rounds; ++round) {
        for (int s = 0; s < steps; ++s) {
            member_model& m = members[pick(uint32_t(members.size()))];
            SCOPED_TRACE(m.name);
            if (m.kind == FIXED) step_fixed(m);
            else if (m.kind == VARIABLE) step_variable(m);
            else step_index(m);
            if (HasFatalFailure()) return;
        }
        // A member deleted and made again under its name gets a new
        // identifier; its old records stay in the host.
        member_model& d = members[pick(uint32_t(members.size()))];
        ASSERT_EQ(0, DELFIL(int16_t(d.f)));
        // The old identifier must be recorded before create overwrites it.
        gone_ids.insert(d.id);
        create(d);
        if (HasFatalFailure()) return;
        // A reused identifier would make verify_disk skip the new member's chunks as those of a
        // deleted one.
        EXPECT_FALSE(gone_ids.count(d.id));
        for (member_model& m : members) verify(m);
        cycle();
        if (HasFatalFailure()) return;
        for (member_model& m : members) verify(m);
    }
    // The last cycle left everything open again, so this tests that ending the session also leaves
    // a complete host on disk, not only closing the host by its number.
    ASSERT_EQ(0, STPUSR());
    verify_disk();
    model_run::report(sectors == 4 ? "SuperfileModelTest/4" : "SuperfileModelTest/8", uint64_t(rounds) * uint64_t(steps),
                      seed);
}

// A further value also needs its own name in the report call above, which calls everything other
// than 4 the run with 8.
INSTANTIATE_TEST_SUITE_P(NodeSizes, SuperfileModelTest, ::testing::Values(4, 8));

}  // namespace

// DELCHK and DELBLD: refusals, and deletions under leading compression that
// would carry a high key into a nearly full ancestor; the removal of a key
// just found against the full deletion.
#include "engine/index/delete.h"
#include "engine/index/index_state.h"
#include "engine/index/insert.h"
#include "engine/index/search.h"
#include "tests/engine/index/index_fixture.h"

#include <cstdio>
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

// The removal of the key a search just found, against the full deletion:
// twin indexes (compressed and not) get the same operations, one deleting
// through delete_found_key right after a greater-or-equal search, the other
// through delete_key. Between search and removal the tree is sometimes
// changed (the key itself deleted, another key put in its element, a
// neighbour added, splits; the other index's work evicts buffers), so the
// checks in front of the short path must send it back to the full one.
// Leaves that empty take the full path too. Both files end byte for byte
// the same, with the same results and counts on the way.
TEST_F(Delete, FoundKeyRemovalMatchesFullDeletion) {
    for (int key_type : {0, 0x0C}) {
        SCOPED_TRACE(key_type);
        init(8, 1);
        const std::string a_name = "a" + std::to_string(key_type), b_name = "b" + std::to_string(key_type);
        create(1, a_name.c_str(), 12, key_type, 0);
        create(2, b_name.c_str(), 12, key_type, 0);
        global_state* gs = state_current();
        std::mt19937 rng(uint32_t(17 + key_type));
        std::map<std::string, uint32_t> model;
        auto make = [&](uint32_t v) {
            char s[16];
            std::snprintf(s, sizeof s, "k%06u", v);
            return key(s, 12);
        };
        auto add_both = [&](const std::string& k, uint32_t p) {
            int a = add_key(gs, fcb(1), reinterpret_cast<const uint8_t*>(k.data()), p, 0);
            ASSERT_EQ(a, add_key(gs, fcb(2), reinterpret_cast<const uint8_t*>(k.data()), p, 0));
            if (a == 0) model[k] = p;
        };
        for (uint32_t i = 1; i <= 600; ++i) add_both(make(rng() % 2000), i);
        for (int step = 0; step < 3000; ++step) {
            if (rng() % 3 == 0 || model.empty()) {
                add_both(make(rng() % 2000), uint32_t(step + 1000));
                continue;
            }
            std::string target = make(rng() % 2000);
            uint8_t found[12];
            uint32_t p = tree_search(gs, fcb(1), reinterpret_cast<const uint8_t*>(target.data()), FIND_GREATER_EQUAL,
                                     found);
            if (p == 0) continue;
            std::string k(reinterpret_cast<char*>(found), 12);
            ASSERT_EQ(model.lower_bound(target)->first, k);
            int change = int(rng() % 8);
            if (change == 0) {  // the key goes first: the short path must not find it
                ASSERT_EQ(0, delete_key(gs, fcb(1), found, p, 1));
                ASSERT_EQ(0, delete_key(gs, fcb(2), found, p, 1));
                model.erase(k);
            } else if (change == 1 && model.count(k.substr(0, 11) + '\x1f') == 0) {
                // the key goes and a smaller one takes its element with the
                // same record position: only the key bytes tell them apart
                ASSERT_EQ(0, delete_key(gs, fcb(1), found, p, 1));
                ASSERT_EQ(0, delete_key(gs, fcb(2), found, p, 1));
                model.erase(k);
                add_both(k.substr(0, 11) + '\x1f', p);
            } else if (change == 2) {  // a neighbour arrives, perhaps splitting the leaf
                std::string n = k;
                n[11] = 'x';
                add_both(n, uint32_t(step + 100000));
            }
            uint32_t expect_p = model.count(k) ? p : 0;
            int a = delete_found_key(gs, fcb(1), found, p, 1);
            ASSERT_EQ(a, delete_key(gs, fcb(2), found, p, 1));
            ASSERT_EQ(expect_p ? 0 : E_KEY_NOT_FOUND_FOR_DELETE, a);
            model.erase(k);
            ASSERT_EQ(fcb(1)->hdr.entry_count, fcb(2)->hdr.entry_count);
        }
        EXPECT_EQ(model.size(), fcb(1)->hdr.entry_count);
        expect_sound(1);
        ASSERT_EQ(0, CLSFIL(1, 0));
        ASSERT_EQ(0, CLSFIL(2, 0));
        EXPECT_EQ(disk(path(a_name.c_str())), disk(path(b_name.c_str())));
        ASSERT_EQ(0, STPUSR());
    }
}

// delete_found_key takes the leaf from the buffer the search left only
// while it is still what the search found there. Each case changes one
// thing between the search (of index 1, one leaf of keys "a".."f", each
// stored with record 7) and the removal of the key searched for; the
// outcome must be delete_key's. Indexes 2 and 3 hold the same keys and records in a leaf at
// the same position of their files; index 4 is one empty leaf.
struct found_case {
    const char* label;
    const char* target;  // what the search looks for
    uint32_t record;     // the record position the removal names
    int between;         // 0 nothing, 1 a removal from index 4 (a search of its empty leaf),
                         // 2 the leaf's buffer taken for index 2's leaf
    int result;
};
const found_case found_cases[] = {
    {"the search found nothing", "bb", 7, 0, E_KEY_NOT_FOUND_FOR_DELETE},
    {"the key is stored with another record", "c", 8, 0, E_DELETE_POINTER_MISMATCH},
    {"another search left no element in the work area", "c", 7, 1, E_OK},
    {"the buffer holds another index's leaf, equal key for key", "c", 7, 2, E_OK},
};

TEST_F(Delete, FoundKeyRemovalRefusesWhatTheSearchNoLongerFound) {
    for (const found_case& c : found_cases) {
        SCOPED_TRACE(c.label);
        init(2, 1);
        const char* names[] = {"f1", "f2", "f3", "f4"};
        for (int f = 1; f <= 4; ++f) {
            create(f, names[f - 1], 8, 0, 0);
            for (const char* v : {"a", "b", "c", "d", "e", "f"}) ASSERT_EQ(0, ADDKEY(int16_t(f), key(v, 8).data(), 7, 0));
        }
        for (const char* v : {"a", "b", "c", "d", "e", "f"}) ASSERT_EQ(0, DELCHK(4, key(v, 8).data(), 7));
        global_state* gs = state_current();
        const std::string target = key(c.target, 8);
        tree_search(gs, fcb(1), reinterpret_cast<const uint8_t*>(target.data()), FIND_EQUAL, nullptr);
        if (c.between == 1) {
            ASSERT_EQ(E_KEY_NOT_FOUND_FOR_DELETE, DELCHK(4, target.data(), 7));
            ASSERT_EQ(0, index_state_of(gs)->search_index);
        } else if (c.between == 2) {
            // With two buffers, index 3's leaf goes into the other one and
            // index 2's into the one the search left.
            std::string out(8, '\0');
            ASSERT_EQ(7u, FRSKEY(3, out.data()));
            ASSERT_EQ(7u, FRSKEY(2, out.data()));
            ASSERT_EQ(2, index_state_of(gs)->found_buffer->file_number);
            ASSERT_EQ(fcb(1)->hdr.root_node, index_state_of(gs)->found_buffer->position);
        }
        EXPECT_EQ(c.result, delete_found_key(gs, fcb(1), reinterpret_cast<const uint8_t*>(target.data()), c.record, 1));
        const std::string removed = key("c", 8);
        EXPECT_EQ(c.result == E_OK ? 0u : 7u, EQLKEY(1, removed.data()));
        EXPECT_EQ(c.result == E_OK ? 5u : 6u, fcb(1)->hdr.entry_count);
        for (int f = 2; f <= 3; ++f) {
            EXPECT_EQ(7u, EQLKEY(int16_t(f), removed.data())) << f;
            EXPECT_EQ(6u, fcb(f)->hdr.entry_count) << f;
            expect_sound(f);
        }
        expect_sound(1);
        ASSERT_EQ(0, STPUSR());
        for (const char* n : names) std::filesystem::remove(path(n));
    }
}

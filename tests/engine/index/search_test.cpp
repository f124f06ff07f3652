// Key searches: an empty index, the ends of the key chain, positions that
// survive changes, record-position suffixes of duplicate indexes.
#include "engine/index/index_state.h"
#include "engine/index/node.h"
#include "engine/index/node_pool.h"
#include "engine/index/search.h"
#include "tests/engine/index/index_fixture.h"

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

class Search : public IndexTest {
protected:
    void SetUp() override {
        IndexTest::SetUp();
        init(20, 1);
    }
    static std::string key(const char* v) {
        std::string k = v;
        k.resize(8, ' ');
        return k;
    }
    static int16_t error() { return state_current()->error_code; }
};

TEST_F(Search, EmptyIndexFindsNothingWithoutError) {
    create(1, "empty.idx", 8, 0x0C, 0);
    std::string t = key("m"), out(8, 'x');
    struct call {
        const char* name;
        uint32_t (*run)(const std::string&, std::string&);
    };
    const call calls[] = {
        {"EQLKEY", [](const std::string& t, std::string&) { return EQLKEY(1, t.data()); }},
        {"GTEKEY", [](const std::string& t, std::string& o) { return GTEKEY(1, t.data(), o.data()); }},
        {"GTKEY", [](const std::string& t, std::string& o) { return GTKEY(1, t.data(), o.data()); }},
        {"LTKEY", [](const std::string& t, std::string& o) { return LTKEY(1, t.data(), o.data()); }},
        {"LTEKEY", [](const std::string& t, std::string& o) { return LTEKEY(1, t.data(), o.data()); }},
        {"FRSKEY", [](const std::string&, std::string& o) { return FRSKEY(1, o.data()); }},
        {"LSTKEY", [](const std::string&, std::string& o) { return LSTKEY(1, o.data()); }},
        {"NXTKEY", [](const std::string&, std::string& o) { return NXTKEY(1, o.data()); }},
        {"PRVKEY", [](const std::string&, std::string& o) { return PRVKEY(1, o.data()); }},
    };
    for (const call& c : calls) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(0u, c.run(t, out));
        EXPECT_EQ(0, error());
        EXPECT_EQ(0u, index_file_of(fcb(1))->current_node);
    }
    // GETCURKL without a position gives zeros.
    std::string cur(8, 'x');
    EXPECT_EQ(cur.data(), GETCURKL(1, cur.data()));
    EXPECT_EQ(std::string(8, '\0'), cur);
    ASSERT_EQ(0, CLSFIL(1, 0));
}

TEST_F(Search, EndsOfTheChainAndPositionsAcrossChanges) {
    create(1, "ends.idx", 8, 0x04, 0);
    const char* values[] = {"b", "d", "f", "h", "j", "l", "n", "p", "r", "t", "v", "x"};
    uint32_t pos = 1;
    for (const char* v : values) ASSERT_EQ(0, ADDKEY(1, key(v).data(), pos++, 0));
    std::string out(8, '\0');
    // NXTKEY past the last key stays there: PRVKEY gives the key before it.
    EXPECT_EQ(12u, LSTKEY(1, out.data()));
    EXPECT_EQ(0u, NXTKEY(1, out.data()));
    EXPECT_EQ(0, error());
    EXPECT_EQ(11u, PRVKEY(1, out.data()));
    EXPECT_EQ(key("v"), out);
    // And symmetrically at the first key.
    EXPECT_EQ(1u, FRSKEY(1, out.data()));
    EXPECT_EQ(0u, PRVKEY(1, out.data()));
    EXPECT_EQ(2u, NXTKEY(1, out.data()));
    // Deleting the current key: NXTKEY continues with the key after it.
    ASSERT_EQ(0, DELCHK(1, key("d").data(), 2));
    EXPECT_EQ(3u, NXTKEY(1, out.data()));
    EXPECT_EQ(key("f"), out);
    // Adding a key just after the current key: NXTKEY returns it.
    ASSERT_EQ(0, ADDKEY(1, key("g").data(), 99, 0));
    EXPECT_EQ(99u, NXTKEY(1, out.data()));
    // An exact miss moves the position but keeps traversal_key: NXTKEY
    // continues after the previous value ("g").
    EXPECT_EQ(0u, EQLKEY(1, key("s").data()));
    EXPECT_NE(0u, index_file_of(fcb(1))->current_node);
    EXPECT_EQ(4u, NXTKEY(1, out.data()));
    EXPECT_EQ(key("h"), out);
    // Relational searches.
    EXPECT_EQ(4u, GTEKEY(1, key("h").data(), out.data()));
    EXPECT_EQ(5u, GTKEY(1, key("h").data(), out.data()));
    EXPECT_EQ(99u, LTKEY(1, key("h").data(), out.data()));
    EXPECT_EQ(4u, LTEKEY(1, key("h").data(), out.data()));
    // Searches that find nothing leave idxval and the position as they were.
    EXPECT_EQ(0u, GTKEY(1, key("x").data(), out.data()));
    EXPECT_EQ(0u, LTKEY(1, key("b").data(), out.data()));
    EXPECT_EQ(0, error());
    EXPECT_EQ(key("h"), out);
    std::string cur(8, '\0');
    GETCURKL(1, cur.data());
    EXPECT_EQ(key("h"), cur);
    EXPECT_EQ(5u, NXTKEY(1, out.data()));
    ASSERT_EQ(0, CLSFIL(1, 0));
}

// In a duplicate index every comparison covers the record-position suffix.
TEST_F(Search, DuplicateSuffixTakesPartInEveryComparison) {
    create(1, "dup.idx", 12, 0x0C, 1);
    std::string v = key("same");
    for (uint32_t p : {0x300u, 0x100u, 0x200u}) ASSERT_EQ(0, ADDKEY(1, (v + "????").data(), p, 0));
    ASSERT_EQ(0, ADDKEY(1, (key("other") + "????").data(), 0x50, 0));
    std::string out(12, '\0');
    EXPECT_EQ(0u, EQLKEY(1, dup_key(v, 0x101).data()));
    EXPECT_EQ(0x200u, EQLKEY(1, dup_key(v, 0x200).data()));
    EXPECT_EQ(0x100u, GTEKEY(1, dup_key(v, 0).data(), out.data()));
    EXPECT_EQ(dup_key(v, 0x100), out);  // the key copied out carries its suffix
    EXPECT_EQ(0x300u, LTEKEY(1, dup_key(v, 0xFFFFFFFF).data(), out.data()));
    EXPECT_EQ(0x200u, PRVKEY(1, out.data()));
    EXPECT_EQ(0x100u, PRVKEY(1, out.data()));
    EXPECT_EQ(0x50u, PRVKEY(1, out.data()));
    ASSERT_EQ(0, CLSFIL(1, 0));
}

// index_next_run is index_next repeated: two indexes built alike, one
// walked key by key with NXTKEY, the other in runs of random length, from
// the first key of a random prefix; after some runs the last key taken is
// deleted, or a key added right behind it, in both. The keys, their record
// positions, where each walk ends and the key NXTKEY gives after it agree,
// over uncompressed, compressed and duplicate leaves of 128 bytes.
TEST_F(Search, RunsOfNextKeysAreTheStepsOfNextKey) {
    struct run_case {
        const char* label;
        int key_type, duplicates;
    };
    for (const run_case& c :
         {run_case{"plain", 0, 0}, run_case{"compressed", 0x0C, 0}, run_case{"duplicates", 0x04, 1}}) {
        SCOPED_TRACE(c.label);
        create(1, (std::string(c.label) + "1.idx").c_str(), 8, c.key_type, c.duplicates);
        create(2, (std::string(c.label) + "2.idx").c_str(), 8, c.key_type, c.duplicates);
        std::mt19937 rng(7);
        auto value = [&](uint32_t n) {
            char v[9];
            std::snprintf(v, sizeof v, "%c%07u", char('a' + n % 5), unsigned(n * 7919 % 10000000));
            return std::string(v, 8);
        };
        uint32_t added = 0;
        auto add = [&](const std::string& k, uint32_t p) {
            for (int16_t f : {1, 2}) ASSERT_EQ(0, ADDKEY(f, k.data(), p, 0));
        };
        for (; added < 400; ++added) add(value(added), 1000 + added);
        for (int trial = 0; trial < 30; ++trial) {
            const char first = char('a' + rng() % 6);  // 'f': no key has it
            const int pl = int(rng() % 2);
            std::string target(8, '\0');
            target[0] = first;
            std::string one(8, '\0'), two(8, '\0');
            std::vector<std::string> keys1, keys2;
            std::vector<uint32_t> records1, records2;
            uint32_t p1 = GTEKEY(1, target.data(), one.data());
            uint32_t p2 = GTEKEY(2, target.data(), two.data());
            ASSERT_EQ(p1, p2);
            bool ended = !p2 || (pl && two[0] != first);
            if (!ended) {
                keys1.push_back(one);
                records1.push_back(p1);
                keys2.push_back(two);
                records2.push_back(p2);
            }
            while (!ended) {
                const int max = 1 + int(rng() % 40);
                std::vector<uint8_t> run(size_t(max) * 8);
                std::vector<uint32_t> at(static_cast<size_t>(max), 0u);
                const int n = index_next_run(state_current(), fcb(2), reinterpret_cast<const uint8_t*>(target.data()),
                                             pl, max, run.data(), at.data(), &ended);
                ASSERT_GE(n, 0);
                ASSERT_LE(n, max);
                ASSERT_TRUE(ended || n == max);
                for (int i = 0; i < n; ++i) {
                    keys2.emplace_back(reinterpret_cast<const char*>(run.data()) + i * 8, 8);
                    records2.push_back(at[size_t(i)]);
                }
                // The same steps, one key at a time.
                for (int i = 0; i < max; ++i) {
                    p1 = NXTKEY(1, one.data());
                    if (!p1 || (pl && one[0] != first)) break;
                    keys1.push_back(one);
                    records1.push_back(p1);
                }
                for (size_t i = 0; i < std::min(keys1.size(), keys2.size()); ++i)
                    ASSERT_EQ(keys1[i], keys2[i]) << "key " << i;
                ASSERT_EQ(keys1, keys2);
                ASSERT_EQ(records1, records2);
                ASSERT_EQ(0, error());
                if (ended || rng() % 3) continue;
                const std::string last = keys2.back();
                if (rng() % 2) {
                    for (int16_t f : {1, 2}) ASSERT_EQ(0, DELCHK(f, last.data(), records2.back()));
                } else {
                    std::string behind = last;
                    if (c.duplicates) behind.replace(4, 4, "\xff\xff\xff\xff");  // a later suffix of the same value
                    else behind[7] = char(behind[7] + 1);
                    // (The search moves both positions alike.)
                    if (EQLKEY(1, behind.data()) | EQLKEY(2, behind.data())) continue;
                    add(behind, 5000 + added++);
                }
            }
            // Both walks ended on the same key, and go on alike.
            std::string cur1(8, '\0'), cur2(8, '\1');
            GETCURKL(1, cur1.data());
            GETCURKL(2, cur2.data());
            EXPECT_EQ(cur1, cur2);
            const uint32_t after = NXTKEY(1, one.data());
            EXPECT_EQ(after, NXTKEY(2, two.data()));
            if (after) {
                EXPECT_EQ(one, two);
            }
        }
        expect_sound(2);
        ASSERT_EQ(0, CLSFIL(1, 0));
        ASSERT_EQ(0, CLSFIL(2, 0));
    }
}

// A position remembers the buffer its leaf was in. When that buffer is
// taken for another file's node at the same position holding the same keys,
// the next step still reads this index's own leaf.
TEST_F(Search, PositionWhoseBufferWentToAnotherFile) {
    STPUSR();
    init(2, 1);
    const char* names[] = {"a.idx", "b.idx", "c.idx"};
    for (int f = 1; f <= 3; ++f) {
        create(f, names[f - 1], 8, 0, 0);
        for (uint32_t v = 1; v <= 3; ++v) {
            ASSERT_EQ(0, ADDKEY(int16_t(f), key(std::to_string(v).c_str()).data(), v * 10 + uint32_t(f), 0));
        }
    }
    std::string out(8, '\0');
    EXPECT_EQ(11u, FRSKEY(1, out.data()));
    EXPECT_EQ(12u, FRSKEY(2, out.data()));
    EXPECT_EQ(13u, FRSKEY(3, out.data()));
    // Each index is one leaf at the same position of its file; with two
    // buffers, index 3's leaf went into the buffer index 1's was in.
    ASSERT_EQ(index_file_of(fcb(1))->current_node, index_file_of(fcb(3))->current_node);
    ASSERT_EQ(index_file_of(fcb(1))->current_buffer, index_file_of(fcb(3))->current_buffer);
    EXPECT_EQ(21u, NXTKEY(1, out.data()));
    EXPECT_EQ(key("2"), out);
    EXPECT_EQ(23u, NXTKEY(3, out.data()));
    EXPECT_EQ(22u, NXTKEY(2, out.data()));
    EXPECT_EQ(11u, PRVKEY(1, out.data()));
    EXPECT_EQ(0, error());
    for (int f = 1; f <= 3; ++f) ASSERT_EQ(0, CLSFIL(int16_t(f), 0));
}

// A position whose buffer now holds another leaf of the same index is not
// taken from that buffer, even where the other leaf holds the position's key
// at the position's element: the position names its own leaf. Here the key
// moved to the right neighbour by a split and keys arriving in front of it
// brought it back to its element number; the position's buffer is handed
// that neighbour, as the pool may do with any buffer. PRVKEY must still give
// every smaller key, across the neighbour's left edge.
TEST_F(Search, PositionWhoseBufferHoldsAnotherLeafOfItsIndex) {
    create(1, "moved.idx", 8, 0, 0);  // eight keys to a leaf
    for (int v = 10; v <= 80; v += 10) ASSERT_EQ(0, ADDKEY(1, key(("k" + std::to_string(v)).c_str()).data(), uint32_t(v), 0));
    std::string out(8, '\0');
    ASSERT_EQ(10u, FRSKEY(1, out.data()));
    for (int v = 20; v <= 60; v += 10) ASSERT_EQ(uint32_t(v), NXTKEY(1, out.data()));
    file_control_block* f = fcb(1);
    const uint32_t leaf = index_file_of(f)->current_node;
    ASSERT_EQ(6, index_file_of(f)->current_index);
    // k05 splits the leaf (k05..k40 stay); k41..k44 join k50..k80 in front of k60.
    ASSERT_EQ(0, ADDKEY(1, key("k05").data(), 5, 0));
    for (int v = 41; v <= 44; ++v) ASSERT_EQ(0, ADDKEY(1, key(("k" + std::to_string(v)).c_str()).data(), uint32_t(v), 0));
    global_state* gs = state_current();
    node_buffer* right = node_get(gs, NODE_PROBE, index_file_of(f)->current_buffer->right_link, f);
    ASSERT_NE(nullptr, right);
    ASSERT_EQ(leaf, index_file_of(f)->current_node);
    ASSERT_EQ(key("k60"), std::string(reinterpret_cast<const char*>(node_key(right, 6)), 8));
    index_file_of(f)->current_buffer = right;
    for (uint32_t v : {50u, 44u, 43u, 42u, 41u, 40u, 30u, 20u, 10u, 5u}) {
        EXPECT_EQ(v, PRVKEY(1, out.data()));
        EXPECT_EQ(0, error()) << v;
    }
    EXPECT_EQ(0u, PRVKEY(1, out.data()));
    EXPECT_EQ(0, error());
    ASSERT_EQ(0, CLSFIL(1, 0));
}

// An exact miss in an empty leaf leaves the position before its first
// element (element 0), and a NXTKEY that then finds nothing keeps it there,
// now in the leaf's buffer. When keys arrive in that leaf afterwards, the
// next NXTKEY must not read element 0 of it (a compressed leaf is decoded
// from its first element, and element 0 is none): the position has gone
// stale and NXTKEY continues after the last key returned.
TEST_F(Search, PositionBeforeTheFirstElementOfALeafThatFilledSince) {
    create(1, "front.idx", 8, 0x04, 0);
    for (int v = 100; v < 200; ++v) ASSERT_EQ(0, ADDKEY(1, key(("k" + std::to_string(v)).c_str()).data(), uint32_t(v), 0));
    std::string out(8, '\0');
    // Empty the leftmost leaf; it stays in the tree (it has no left neighbour).
    ASSERT_EQ(100u, FRSKEY(1, out.data()));
    file_control_block* f = fcb(1);
    const uint32_t first = index_file_of(f)->current_node;
    std::vector<std::string> front;
    for (uint32_t p = 100; p != 0 && index_file_of(f)->current_node == first; p = NXTKEY(1, out.data()))
        front.push_back(out);
    ASSERT_LT(front.size(), 100u);
    for (size_t i = 0; i < front.size(); ++i) ASSERT_EQ(0, DELCHK(1, front[i].data(), uint32_t(100 + i)));
    ASSERT_EQ(199u, LSTKEY(1, out.data()));
    EXPECT_EQ(0u, EQLKEY(1, key("k000").data()));
    EXPECT_EQ(0u, NXTKEY(1, out.data()));
    ASSERT_EQ(first, index_file_of(f)->current_node);
    ASSERT_EQ(0, index_file_of(f)->current_index);
    ASSERT_EQ(first, index_file_of(f)->current_buffer->position);
    ASSERT_EQ(0, ADDKEY(1, key("k001").data(), 1, 0));
    ASSERT_EQ(0, ADDKEY(1, key("k002").data(), 2, 0));
    ASSERT_EQ(0, ADDKEY(1, key("k200").data(), 200, 0));
    ASSERT_EQ(2, index_file_of(f)->current_buffer->key_count);
    EXPECT_EQ(200u, NXTKEY(1, out.data()));
    EXPECT_EQ(key("k200"), out);
    EXPECT_EQ(0, error());
    ASSERT_EQ(0, CLSFIL(1, 0));
}

TEST_F(Search, BadArguments) {
    create(1, "args.idx", 8, 0, 0);
    ASSERT_EQ(0, ADDKEY(1, key("a").data(), 1, 0));
    std::string out(8, '\0');
    EXPECT_EQ(0u, GTEKEY(1, nullptr, out.data()));
    EXPECT_EQ(E_NULL_TARGET, error());
    EXPECT_EQ(0u, FRSKEY(1, nullptr));
    EXPECT_EQ(E_NULL_TARGET, error());
    EXPECT_EQ(0u, EQLKEY(7, key("a").data()));
    EXPECT_EQ(E_FILE_NOT_ACTIVE, error());
    EXPECT_EQ(0u, FRSKEY(20, out.data()));
    EXPECT_EQ(E_FILE_NUMBER_RANGE, error());
    ASSERT_EQ(0, CREDAT(2, path("data.dat").c_str(), 16, 0, FM_NO_RESOURCES));
    EXPECT_EQ(nullptr, GETCURKL(2, out.data()));
    EXPECT_EQ(E_WRONG_FILE_TYPE, error());
    // A fixed-length data file has no keys to search or change.
    EXPECT_EQ(0u, EQLKEY(2, key("a").data()));
    EXPECT_EQ(E_WRONG_FILE_TYPE, error());
    EXPECT_EQ(0u, GTEKEY(2, key("a").data(), out.data()));
    EXPECT_EQ(E_WRONG_FILE_TYPE, error());
    EXPECT_EQ(0u, FRSKEY(2, out.data()));
    EXPECT_EQ(E_WRONG_FILE_TYPE, error());
    EXPECT_EQ(0u, NXTKEY(2, out.data()));
    EXPECT_EQ(E_WRONG_FILE_TYPE, error());
    EXPECT_EQ(E_WRONG_FILE_TYPE, ADDKEY(2, key("a").data(), 1, 0));
    EXPECT_EQ(E_WRONG_FILE_TYPE, DELCHK(2, key("a").data(), 1));
    EXPECT_EQ(0u, DELBLD(2, key("a").data()));
    EXPECT_EQ(E_WRONG_FILE_TYPE, error());
    // A variable-length data file's block also serves its free-space index:
    // it can be searched, but only the file's own space management changes it.
    ASSERT_EQ(0, CREDAT(3, path("var.dat").c_str(), 16, 0, FM_VARIABLE | FM_NO_RESOURCES));
    const std::string space(12, '\0');
    EXPECT_EQ(0u, GTEKEY(3, space.data(), out.data()));
    EXPECT_EQ(0, error());
    EXPECT_EQ(E_WRONG_FILE_TYPE, ADDKEY(3, space.data(), 200, 0));
    EXPECT_EQ(E_WRONG_FILE_TYPE, DELCHK(3, space.data(), 200));
    EXPECT_EQ(0u, DELBLD(3, space.data()));
    EXPECT_EQ(E_WRONG_FILE_TYPE, error());
    EXPECT_EQ(0u, fcb(3)->hdr.entry_count);
    ASSERT_EQ(0, CLSFIL(3, 0));
    ASSERT_EQ(0, CLSFIL(2, 0));
    ASSERT_EQ(0, CLSFIL(1, 0));
}

// QNDIDX writes each key without its suffix and the record position
// little-endian, for a plain and for a duplicate member of one file.
TEST_F(Search, DumpWritesKeysAndPositions) {
    create(1, "dump.idx", 8, 0x0C, 0, 1);
    ASSERT_EQ(0, CREMEM(1, 10, 0x04, 1, 1));
    ASSERT_EQ(0, ADDKEY(1, key("b").data(), 0x0102, 0));
    ASSERT_EQ(0, ADDKEY(1, key("a").data(), 0x0304, 0));
    ASSERT_EQ(0, ADDKEY(2, "xyzxyz????", 9, 0));
    ASSERT_EQ(0, ADDKEY(2, "xyzxyz????", 8, 0));
    ASSERT_EQ(0, CLSFIL(1, 0));
    char block[600] = {};
    std::snprintf(block + 20, 255, "%s", path("dump.idx").c_str());
    for (int member = 0; member <= 1; ++member) {
        SCOPED_TRACE(member);
        std::string out = path(member ? "one.out" : "zero.out");
        std::snprintf(block + 275, 255, "%s", out.c_str());
        EXPECT_EQ(2, QNDIDX(int16_t(member), block));
        EXPECT_EQ(0, error());
        std::string expect = member ? std::string("xyzxyz\x08\0\0\0xyzxyz\x09\0\0\0", 20)
                                    : key("a") + std::string("\x04\x03\0\0", 4) + key("b") + std::string("\x02\x01\0\0", 4);
        EXPECT_EQ(expect, disk(out));
        EXPECT_EQ(FCB_FREE, fcb(0)->status);  // everything closed again
    }
    // The output must be new; the member must exist.
    EXPECT_EQ(0, QNDIDX(0, block));
    EXPECT_EQ(E_DATA_EXISTS, error());
    std::snprintf(block + 275, 255, "%s", path("two.out").c_str());
    EXPECT_EQ(0, QNDIDX(2, block));
    EXPECT_EQ(E_BAD_MEMBER_INFO, error());
    for (int f = 0; f < 20; ++f) EXPECT_EQ(FCB_FREE, fcb(f)->status) << f;
}

}  // namespace

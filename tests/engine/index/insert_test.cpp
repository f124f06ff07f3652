// ADDKEY: the first root, equal keys, replacing a record position, split
// rules, refusals before the tree is touched.
#include "engine/index/index_state.h"
#include "engine/index/node.h"
#include "engine/index/node_pool.h"
#include "tests/engine/index/index_fixture.h"

#include <string>
#include <vector>

namespace {

class Insert : public IndexTest {
protected:
    static std::string key(int n) {
        std::string k = "k" + std::to_string(10000 + n);
        k.resize(10, ' ');
        return k;
    }
    static int16_t error() { return state_current()->error_code; }
};

TEST_F(Insert, EqualKeysReplacementAndRefusals) {
    init(10, 1);
    create(1, "add.idx", 10, 0x0C, 0);
    EXPECT_EQ(E_ZERO_POSITION_ADDKEY, ADDKEY(1, key(1).data(), 0, 0));
    EXPECT_EQ(0u, fcb(1)->hdr.root_node);
    EXPECT_EQ(E_NULL_TARGET, ADDKEY(1, nullptr, 5, 0));
    ASSERT_EQ(0, ADDKEY(1, key(1).data(), 5, 0));
    EXPECT_EQ(fcb(1)->hdr.root_node, fcb(1)->hdr.first_leaf);
    EXPECT_EQ(1u, fcb(1)->hdr.entry_count);
    EXPECT_EQ(E_KEY_EXISTS, ADDKEY(1, key(1).data(), 6, 0));
    EXPECT_EQ(E_KEY_EXISTS, error());
    EXPECT_EQ(5u, EQLKEY(1, key(1).data()));
    EXPECT_EQ(0, ADDKEY(1, key(1).data(), 6, 0x40));
    EXPECT_EQ(6u, EQLKEY(1, key(1).data()));
    EXPECT_EQ(1u, fcb(1)->hdr.entry_count);
    ASSERT_EQ(0, CLSFIL(1, 0));
    // A read-only index refuses before anything else.
    ASSERT_EQ(0, OPNFIL(1, path("add.idx").c_str(), FM_READ_ONLY));
    EXPECT_EQ(E_READ_ONLY, ADDKEY(1, key(2).data(), 7, 0));
    EXPECT_EQ(E_READ_ONLY, DELCHK(1, key(1).data(), 6));
    ASSERT_EQ(0, CLSFIL(1, 0));
}

// A duplicate index ignores the replacement bit: the same value with two
// positions is two keys, the same position again is the same key.
TEST_F(Insert, DuplicatesIgnoreReplacement) {
    init(10, 1);
    create(1, "dup.idx", 14, 0x00, 1);
    std::string v = key(1) + "????";
    ASSERT_EQ(0, ADDKEY(1, v.data(), 9, 0));
    ASSERT_EQ(0, ADDKEY(1, v.data(), 3, 0));
    EXPECT_EQ(E_KEY_EXISTS, ADDKEY(1, v.data(), 3, 0x40));
    EXPECT_EQ(2u, fcb(1)->hdr.entry_count);
    std::string out(14, '\0');
    EXPECT_EQ(3u, FRSKEY(1, out.data()));
    EXPECT_EQ(9u, NXTKEY(1, out.data()));
    ASSERT_EQ(0, CLSFIL(1, 0));
}

// Ascending keys: rule 1 leaves six of seven elements in each split leaf,
// rule 0 splits in the middle; descending keys with rule 2 keep the front
// part small (2 + 11 x 5 keys). 61 keys into leaves of six (1-sector
// nodes, K = 10).
TEST_F(Insert, SplitRulesShapeTheLeaves) {
    struct rule_case {
        int rule;
        bool ascending;
        uint32_t leaves;
    };
    const rule_case cases[] = {{1, true, 11}, {0, true, 15}, {2, false, 12}};
    for (const rule_case& c : cases) {
        SCOPED_TRACE(c.rule);
        init(20, 1);
        create(1, "rule.idx", 10, 0x00, 0);
        for (int i = 0; i < 61; ++i) {
            int n = c.ascending ? i : 60 - i;
            ASSERT_EQ(0, ADDKEY(1, key(n).data(), uint32_t(n + 1), int16_t(c.rule)));
        }
        index_check_result r = expect_sound(1);
        EXPECT_EQ(c.leaves, r.leaves);
        EXPECT_EQ(61u, r.keys);
        ASSERT_EQ(0, CLSFIL(1, 0));
        STPUSR();
        std::filesystem::remove(path("rule.idx"));
    }
}

// The largest node size an engine takes: a node buffer's offsets reach past
// the key area by one element more, all within 16 bits. Keys of the longest
// length, in a scattered order, split leaves and are all found again.
TEST_F(Insert, TheLargestNodeSizeTakesKeysOfTheLongestLengthThroughSplits) {
    for (int key_type : {0x00, 0x0C}) {
        SCOPED_TRACE(key_type);
        init(8, MAX_NODE_SECTORS);
        create(1, "large.idx", KEY_MAX, key_type, 0);
        const int keys = 1500;  // about 250 to a leaf
        for (int i = 0; i < keys; ++i) {
            const int n = (i * 7919) % keys;
            std::string k = key(n);
            k.resize(KEY_MAX, char('a' + n % 26));
            ASSERT_EQ(0, ADDKEY(1, k.data(), uint32_t(n + 1), 0));
        }
        index_check_result r = expect_sound(1);
        EXPECT_EQ(uint32_t(keys), r.keys);
        EXPECT_GT(r.leaves, 5u);
        for (int n = 0; n < keys; n += 97) {
            std::string k = key(n);
            k.resize(KEY_MAX, char('a' + n % 26));
            EXPECT_EQ(uint32_t(n + 1), EQLKEY(1, k.data()));
        }
        ASSERT_EQ(0, CLSFIL(1, 0));
        STPUSR();
        std::filesystem::remove(path("large.idx"));
    }
}

// The leaf an insertion remembers for the next one is only a hint: once it
// was released and taken by another member of the file, the next insertion
// descends, fails nothing and leaves no error behind.
TEST_F(Insert, RememberedLeafTakenByAnotherMember) {
    init(40, 2);
    create(1, "m.idx", 10, 0x00, 0, 1);
    ASSERT_EQ(0, CREMEM(1, 10, 0x00, 0, 1));
    for (int i = 0; i < 120; i += 2) ASSERT_EQ(0, ADDKEY(1, key(i).data(), uint32_t(i + 1), 1));
    // A key in the middle descends and remembers its leaf.
    ASSERT_EQ(0, ADDKEY(1, key(61).data(), 62, 0));
    uint32_t hint = index_file_of(fcb(1))->append_leaf;
    ASSERT_NE(0u, hint);
    for (int i = 40; i < 120; i += 2) ASSERT_EQ(0, DELCHK(1, key(i).data(), uint32_t(i + 1)));
    ASSERT_EQ(0, DELCHK(1, key(61).data(), 62));
    for (int i = 0; i < 120; ++i) ASSERT_EQ(0, ADDKEY(2, key(i).data(), uint32_t(i + 1), 1));
    ASSERT_NE(nullptr, node_get(state_current(), NODE_PROBE, hint, fcb(2)));
    ASSERT_EQ(hint, index_file_of(fcb(1))->append_leaf);

    for (int i = 41; i < 120; i += 2) {
        ASSERT_EQ(0, ADDKEY(1, key(i).data(), uint32_t(i + 1), 1));
        ASSERT_EQ(0, error());
    }
    EXPECT_EQ(60u, expect_sound(1).keys);
    EXPECT_EQ(120u, expect_sound(2).keys);
    std::string out(10, '\0');
    EXPECT_EQ(42u, GTKEY(1, key(38).data(), out.data()));
    EXPECT_EQ(key(41), out);
    ASSERT_EQ(0, CLSFIL(1, 0));
}

// The leaf an insertion remembers is taken for the next key only where a
// descent would put that key without a split. Twin indexes get the same
// keys; index 2 forgets its leaf before every insertion, so it always
// descends. After the case's changes to the remembered leaf (the leaf of key
// 515, in the middle of keys 0, 10, .. 990; sixteen keys to a leaf), one more
// key goes into both, and both files end byte for byte the same.
struct remembered_case {
    const char* label;
    int key_type;     // 0x10: emptied leaves stay in the tree
    int change;       // 0 none, 1 empty the leaf, 2 fill the leaf up
    int probe;        // the key added last
};
const remembered_case remembered_cases[] = {
    {"the leaf was emptied and released", 0x00, 1, 517},
    {"the leaf was emptied and stays, the key belongs further left", 0x10, 1, 5},
    {"the key lies right of the leaf", 0x00, 0, 985},
    {"the key lies left of the leaf's first key", 0x00, 0, 5},
    {"the leaf has no room for the key", 0x00, 2, 516},
};

TEST_F(Insert, RememberedLeafIsTakenOnlyWhereADescentPutsTheKey) {
    for (const remembered_case& c : remembered_cases) {
        SCOPED_TRACE(c.label);
        init(40, 2);
        create(1, "hinted.idx", 10, c.key_type, 0);
        create(2, "plain.idx", 10, c.key_type, 0);
        auto add_both = [&](int n) {
            ASSERT_EQ(0, ADDKEY(1, key(n).data(), uint32_t(n + 1), 0));
            index_file_of(fcb(2))->append_leaf = 0;
            ASSERT_EQ(0, ADDKEY(2, key(n).data(), uint32_t(n + 1), 0));
        };
        for (int n = 0; n <= 990; n += 10) add_both(n);
        add_both(515);
        global_state* gs = state_current();
        const uint32_t hint = index_file_of(fcb(1))->append_leaf;
        node_buffer* leaf = node_get(gs, NODE_PROBE, hint, fcb(1));
        ASSERT_NE(nullptr, leaf);
        ASSERT_NE(0u, leaf->left_link);
        ASSERT_NE(0u, leaf->right_link);
        if (c.change == 1) {
            std::vector<int> keys;
            for (int i = 1; i <= leaf->key_count; ++i) keys.push_back(std::stoi(std::string(reinterpret_cast<const char*>(node_key(leaf, i)) + 1, 5)) - 10000);
            for (int n : keys) {
                ASSERT_EQ(0, DELCHK(1, key(n).data(), uint32_t(n + 1)));
                ASSERT_EQ(0, DELCHK(2, key(n).data(), uint32_t(n + 1)));
            }
            ASSERT_EQ(0, leaf->key_count);
            EXPECT_EQ(c.key_type == 0, node_is_deleted(leaf));
        } else if (c.change == 2) {
            for (int n = 511; leaf->key_count < 16; ++n) {
                if (n % 10 != 0 && n != 515 && n != c.probe) add_both(n);
            }
        }
        ASSERT_EQ(hint, index_file_of(fcb(1))->append_leaf);
        add_both(c.probe);
        expect_sound(1);
        expect_sound(2);
        ASSERT_EQ(0, CLSFIL(1, 0));
        ASSERT_EQ(0, CLSFIL(2, 0));
        EXPECT_EQ(disk(path("plain.idx")), disk(path("hinted.idx")));
        STPUSR();
        std::filesystem::remove(path("hinted.idx"));
        std::filesystem::remove(path("plain.idx"));
    }
}

}  // namespace

// Elements of one node: layouts byte for byte, compression round trips under
// every insertion and removal order, search answers, splits, geometry, and
// damaged elements reaching the internal-error stop.
#include "engine/index/node.h"

#include "engine/core/le.h"
#include "engine/index/index_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// One node buffer over its own memory, for an index of the given kind.
struct test_node {
    file_header g{};
    // b.data and b.node point into this vector, so it gets its full size in the constructor and
    // must not grow afterwards.
    std::vector<uint8_t> mem;
    node_buffer b{};
    // node_search leaves its position and compare value in the index state reached through this
    // object, and node_insert is called with the same object. Every test_node has its own, so a
    // search in one node does not disturb another.
    std::unique_ptr<global_state> gs{new global_state()};

    // The node size has to be in the header before header_index_geometry runs, because that call
    // is not given it separately. node_set_layout then takes the resulting geometry, so it comes
    // last, once the buffer has its memory.
    test_node(uint32_t node_size, int key_length, int key_type, int duplicates, bool leaf) {
        g.node_size = uint16_t(node_size);
        EXPECT_EQ(0, header_index_geometry(&g, key_length, key_type, duplicates, false, false));
        EXPECT_TRUE(index_header_valid(&g));
        // NODE_SPARE adds room behind the node proper, and the sum is rounded up to a multiple of
        // 4: 257 to 260 all become 260.
        mem.assign(((node_size + NODE_SPARE + 3) & ~3u), 0);
        // Data and node start at the same byte because no record header lies in front of this
        // node, unlike the node of a superfile member.
        b.data = mem.data();
        b.node = mem.data();
        node_set_layout(&b, &g, leaf);
        b.key_count = 0;
        b.bytes_used = 0;
        // With a high key of all 0xFF no search key can lie above this leaf, so a search is not
        // sent on to a right neighbour that does not exist.
        if (leaf) std::memset(node_high_key(&b), 0xFF, g.key_length);
    }
    // Inserts where node_search(locate) says; false when the key is present.
    bool insert(const std::string& key, uint32_t pointer) {
        // The node functions get a bare pointer without a length, so a key shorter than key_length
        // would be read past its end.
        EXPECT_EQ(size_t(g.key_length), key.size());
        const uint8_t* k = reinterpret_cast<const uint8_t*>(key.data());
        node_search(gs.get(), &b, k, SEARCH_LOCATE);
        index_state* s = index_state_of(gs.get());
        // A compare value of 0 means a match only when the index names an existing element, hence
        // both range checks before the key is called present.
        if (s->search_compare == 0 && s->search_index >= 1 && s->search_index <= b.key_count) return false;
        // Index 0 or key_count + 1 names no element, and the search may have left the comparison
        // with the last key there. With three keys and a larger target the index is 4 and the
        // value positive; it is set to 0 before the insertion.
        if (s->search_index == 0 || s->search_index > b.key_count) s->search_compare = 0;
        node_insert(gs.get(), &b, k, pointer);
        return true;
    }
    // node_remove receives no element number. It relies on the exact search just before it having
    // made the found element the current one, so nothing may move that position between the two
    // calls.
    bool remove(const std::string& key) {
        const uint8_t* k = reinterpret_cast<const uint8_t*>(key.data());
        if (node_search(gs.get(), &b, k, SEARCH_EXACT) < 1) return false;
        node_remove(&b);
        return true;
    }
    // Decodes each element through node_key, counting from 1 as the node functions do, so the
    // result shows the full keys whatever compression the node uses.
    std::vector<std::string> keys() {
        std::vector<std::string> out;
        for (int i = 1; i <= b.key_count; ++i) {
            const uint8_t* k = node_key(&b, i);
            // The explicit length keeps zero bytes, which occur in the position suffix of
            // duplicate keys and would end a C string early.
            out.emplace_back(reinterpret_cast<const char*>(k), g.key_length);
        }
        return out;
    }
    // The raw stored bytes without the node header, cut at bytes_used, so leftovers behind the
    // last element do not enter a comparison.
    std::vector<uint8_t> area() { return std::vector<uint8_t>(b.keys, b.keys + b.bytes_used); }
};

// The suffix is written with its most significant byte first so that a plain byte comparison
// orders equal values by position: 0x0100 becomes 00 00 01 00 and sorts before 0x0200, 00 00 02
// 00. The key length of the index must count these 4 bytes.
std::string dup_key(const std::string& value, uint32_t position) {
    uint8_t s[4];
    put_be32(s, position);
    return value + std::string(reinterpret_cast<char*>(s), 4);
}

// Takes ints so that a table can mix counts, pointer bytes and characters; each value is cut to
// its low 8 bits.
std::vector<uint8_t> bytes(std::initializer_list<int> v) {
    std::vector<uint8_t> out;
    for (int x : v) out.push_back(uint8_t(x));
    return out;
}

}  // namespace

// compare_keys answers with the position of the first differing byte, counted from 1, and gives it
// the sign of the difference; 0 means equal. For "abc" against "abd" the third byte decides and is
// smaller, so the answer is -3.
TEST(NodeCompare, SignAndPosition) {
    struct compare_case {
        const char* a;
        const char* b;
        int length;
        int expected;
    };
    // The 0x80 against 0x7f case requires unsigned bytes: as signed chars 0x80 would be -128 and
    // sort first. The longer keys differ at positions 9 and 10, so the count must run on over the
    // whole length.
    const compare_case cases[] = {
        {"abc", "abc", 3, 0},      {"abd", "abc", 3, 3},           {"abc", "abd", 3, -3},
        {"b", "a", 1, 1},          {"\x80", "\x7f", 1, 1},         {"0123456789", "0123456789", 10, 0},
        {"0123456789", "0123456788", 10, 10}, {"01234567ab", "01234567aa", 10, 10},
        {"012345670", "012345671", 9, -9},    {"x1234567890", "y1234567890", 11, -1},
    };
    for (const compare_case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        EXPECT_EQ(c.expected, compare_keys(reinterpret_cast<const uint8_t*>(c.a),
                                           reinterpret_cast<const uint8_t*>(c.b), c.length));
    }
}

// The geometry of a new index comes from the header module; node access
// accepts exactly what it computes and refuses damaged values.
TEST(NodeGeometry, HeaderValuesAcceptedDamageRefused) {
    struct geometry_case {
        uint16_t node_size;
        int key_length, key_type, duplicates;
        bool transaction;
    };
    const geometry_case cases[] = {
        {256, 10, 0, 0, false}, {256, 10, 0, 1, false}, {256, 10, 0x0C, 0, false}, {2048, 255, 0, 0, false},
        {128, 30, 0, 0, false}, {256, 10, 0, 0, true},  {256, 4, 0x0C, 1, false},
    };
    for (const geometry_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.node_size) + "/" + std::to_string(c.key_length));
        file_header h{};
        h.node_size = c.node_size;
        ASSERT_EQ(0, header_index_geometry(&h, c.key_length, c.key_type, c.duplicates, c.transaction, true));
        // The geometry was computed for a transaction file, so the header must say so too before
        // it is checked.
        if (c.transaction) h.file_mode = FM_TRAN;
        EXPECT_TRUE(index_header_valid(&h));
        // Each damaged header starts as a fresh copy of the good one, so a refusal can only come
        // from the change just made.
        file_header bad = h;
        // One past the last offset that fits: for K = 10 the offset is the area size minus 9, and
        // the high key would end one byte behind the area.
        bad.leaf_highkey_offset = uint16_t(h.node_area_size - h.key_length + 1);
        EXPECT_FALSE(index_header_valid(&bad));
        bad = h;
        // The node header takes 18 bytes, so an area of node_size - 17 sticks out by one: for 256
        // bytes, 18 + 239 = 257.
        bad.node_area_size = uint16_t(h.node_size - 17);
        EXPECT_FALSE(index_header_valid(&bad));
        bad = h;
        bad.key_length = 0;
        EXPECT_FALSE(index_header_valid(&bad));
        bad = h;
        // A key with duplicates ends in a 4-byte position suffix, so a length of 3 cannot even
        // hold the suffix.
        bad.duplicates = 1;
        bad.key_length = 3;
        EXPECT_FALSE(index_header_valid(&bad));
        bad = h;
        bad.key_type = 0x01;
        EXPECT_FALSE(index_header_valid(&bad));
    }
}

// Unique leaf, K = 6, both compression bits: leading counts, pad counts and
// the following element shortened when a key goes in front of it.
TEST(NodeLayout, UniqueLeafBothCompressions) {
    // An element here is the record number in 4 bytes, low byte first, then the count of bytes
    // shared with the key before, the count of trailing pads, and the bytes left between. "ABD   "
    // as first key has counts 0 and 3 and stores 6 - 0 - 3 = 3 bytes.
    test_node n(256, 6, 0x0C, 0, true);
    ASSERT_TRUE(n.insert("ABD   ", 0x11223344));
    EXPECT_EQ(bytes({0x44, 0x33, 0x22, 0x11, 0, 3, 'A', 'B', 'D'}), n.area());
    ASSERT_TRUE(n.insert("ABC   ", 0x01020304));
    ASSERT_TRUE(n.insert("ABDEF ", 0x0A0B0C0D));
    EXPECT_EQ(bytes({0x04, 0x03, 0x02, 0x01, 0, 3, 'A', 'B', 'C',  // in full
                     0x44, 0x33, 0x22, 0x11, 2, 3, 'D',            // shares "AB"
                     0x0D, 0x0C, 0x0B, 0x0A, 3, 1, 'E', 'F'}),     // shares "ABD"
              n.area());
    EXPECT_EQ(3, n.b.key_count);
    EXPECT_EQ((std::vector<std::string>{"ABC   ", "ABD   ", "ABDEF "}), n.keys());
    EXPECT_EQ(0x11223344u, node_record(&n.b, 2));
    // Removing the first element hands its bytes "AB" to the follower.
    ASSERT_TRUE(n.remove("ABC   "));
    // The used bytes go from 9 + 7 + 8 = 24 to 9 + 8 = 17: "ABD" grows from 7 to 9 bytes because
    // it has no predecessor any more, while "ABDEF" still follows "ABD" and stays as it was.
    EXPECT_EQ(bytes({0x44, 0x33, 0x22, 0x11, 0, 3, 'A', 'B', 'D', 0x0D, 0x0C, 0x0B, 0x0A, 3, 1, 'E', 'F'}),
              n.area());
}

// Leading compression adds a count byte to each element and trailing compression another, so a
// setting can cost as much as it saves: the two keys take 18 bytes plain, 18 with leading, 16 with
// trailing and 16 with both.
TEST(NodeLayout, EachCompressionSetting) {
    struct layout_case {
        int key_type;
        std::vector<uint8_t> expected;
    };
    // Keys "AAB  " (ptr 1) and "AAC  " (ptr 2), K = 5, unique.
    const layout_case cases[] = {
        {0x00, bytes({1, 0, 0, 0, 'A', 'A', 'B', ' ', ' ', 2, 0, 0, 0, 'A', 'A', 'C', ' ', ' '})},
        {0x04, bytes({1, 0, 0, 0, 0, 'A', 'A', 'B', ' ', ' ', 2, 0, 0, 0, 2, 'C', ' ', ' '})},
        {0x08, bytes({1, 0, 0, 0, 2, 'A', 'A', 'B', 2, 0, 0, 0, 2, 'A', 'A', 'C'})},
        {0x0C, bytes({1, 0, 0, 0, 0, 2, 'A', 'A', 'B', 2, 0, 0, 0, 2, 2, 'C'})},
    };
    for (const layout_case& c : cases) {
        SCOPED_TRACE(c.key_type);
        test_node n(256, 5, c.key_type, 0, true);
        // The larger key goes in first, so the second insertion lands in front of it and has to
        // shorten an element that was stored in full.
        ASSERT_TRUE(n.insert("AAC  ", 2));
        ASSERT_TRUE(n.insert("AAB  ", 1));
        EXPECT_EQ(c.expected, n.area());
        EXPECT_EQ((std::vector<std::string>{"AAB  ", "AAC  "}), n.keys());
    }
}

// Duplicate leaf, K = 8 (C = 4): no pointer word, the suffix in full, equal
// values ordered by record position.
TEST(NodeLayout, DuplicateLeafAndInterior) {
    // The pointer argument is 0 for both keys, yet node_record gives 0x0100 and 0x0200: in a leaf
    // with duplicates the record position is read from the key's suffix.
    test_node leaf(256, 8, 0x0C, 1, true);
    ASSERT_TRUE(leaf.insert(dup_key("AB  ", 0x0200), 0));
    ASSERT_TRUE(leaf.insert(dup_key("AB  ", 0x0100), 0));
    EXPECT_EQ(bytes({0, 2, 'A', 'B', 0, 0, 1, 0,    // "AB" + suffix 0x00000100
                     2, 2, 0, 0, 2, 0}),            // shares "AB", pad 2, suffix
              leaf.area());
    EXPECT_EQ(0x0100u, node_record(&leaf.b, 1));
    EXPECT_EQ(0x0200u, node_record(&leaf.b, 2));

    // An interior element needs its child position as well as the suffix, so the 4-byte pointer
    // word is back in front: 0x3000 is stored as 00 30 00 00. Without trailing compression the
    // pads of the value are stored.
    test_node inner(256, 8, 0x04, 1, false);
    ASSERT_TRUE(inner.insert(dup_key("AB  ", 7), 0x3000));
    ASSERT_TRUE(inner.insert(dup_key("ABC ", 1), 0x4000));
    EXPECT_EQ(bytes({0, 0x30, 0, 0, 0, 'A', 'B', ' ', ' ', 0, 0, 0, 7,
                     0, 0x40, 0, 0, 2, 'C', ' ', 0, 0, 0, 1}),
              inner.area());
    EXPECT_EQ(0x4000u, node_child(&inner.b, 2));
}

// Keys holding bytes below the pad byte: the follower of a key that ends in
// pads must never share bytes that key does not store. Every order of
// insertion and removal of the three keys must rebuild exactly.
TEST(NodeCompression, PadsBelowAndAboveEveryOrder) {
    // The values are in sorted order, since 0x01 is below the pad 0x20 and 'z' above it. "A     "
    // stores just its "A", so although "A  zzz" agrees with it in three bytes, it may share only
    // one. The explicit length of 6 fixes the size of the first string.
    const std::vector<std::string> values = {std::string("A  \x01zz", 6), "A     ", "A  zzz"};
    for (int dup = 0; dup <= 1; ++dup) {
        // next_permutation reaches all six orders only from the sorted one, and the do loop runs
        // that first order too. With six removal orders for each, this makes 36 runs per kind of
        // index.
        std::vector<int> ins = {0, 1, 2};
        do {
            std::vector<int> rem = {0, 1, 2};
            do {
                SCOPED_TRACE("dup " + std::to_string(dup) + " insert " + std::to_string(ins[0]) +
                             std::to_string(ins[1]) + std::to_string(ins[2]) + " remove " + std::to_string(rem[0]) +
                             std::to_string(rem[1]) + std::to_string(rem[2]));
                test_node n(256, dup ? 10 : 6, 0x0C, dup, true);
                // std::string compares its characters as unsigned bytes, the same order
                // compare_keys uses, so the map's order is the order expected in the node.
                std::map<std::string, int> model;
                auto key_of = [&](int i) { return dup ? dup_key(values[i], 100 + i) : values[i]; };
                // A failed ASSERT inside the lambda leaves only the lambda; the test records the
                // failure and goes on.
                auto check = [&]() {
                    std::vector<std::string> expect;
                    for (auto& kv : model) expect.push_back(kv.first);
                    ASSERT_EQ(expect, n.keys());
                };
                for (int i : ins) {
                    ASSERT_TRUE(n.insert(key_of(i), 100 + i));
                    model[key_of(i)] = 1;
                    check();
                }
                for (int i : rem) {
                    ASSERT_TRUE(n.remove(key_of(i)));
                    model.erase(key_of(i));
                    check();
                }
                // Removing the last element must give back every byte, counts and pointer
                // included.
                EXPECT_EQ(0, n.b.bytes_used);
            } while (std::next_permutation(rem.begin(), rem.end()));
        } while (std::next_permutation(ins.begin(), ins.end()));
    }
}

// Random insertions and removals in one big node over a small alphabet rich
// in pad bytes and bytes around them, against a sorted model, for every
// compression setting and both kinds of index.
TEST(NodeCompression, RandomRoundTripsAgainstModel) {
    // Three of the nine entries are the pad byte, so runs of pads at the end and in the middle of
    // keys are frequent. The array has no terminator, so sizeof is the number of entries.
    const char alphabet[] = {' ', ' ', ' ', '\x01', '\x1f', '!', 'a', 'z', '\xff'};
    for (int key_type : {0x00, 0x04, 0x08, 0x0C}) {
        for (int dup = 0; dup <= 1; ++dup) {
            SCOPED_TRACE("key type " + std::to_string(key_type) + " dup " + std::to_string(dup));
            // The seed is fixed and differs for each setting, so a failing step comes back on the
            // next run.
            std::mt19937 rng(1234 + key_type + dup);
            test_node n(8192, dup ? 12 : 8, key_type, dup, true);
            std::map<std::string, uint32_t> model;
            for (int step = 0; step < 6000; ++step) {
                std::string v(8, ' ');
                for (char& ch : v) ch = alphabet[rng() % sizeof alphabet];
                uint32_t pos = rng() % 50 + 1;
                std::string key = dup ? dup_key(v, pos) : v;
                // Below 20 keys every step adds, from 150 on every step removes, and in between a
                // coin decides. A removal therefore finds at least 20 keys in the model and never
                // an empty one.
                bool add = model.size() < 20 || (model.size() < 150 && rng() % 2);
                if (add) {
                    bool fresh = model.count(key) == 0;
                    // Skips the addition unless 22 bytes are free before fixed_slot: 4 for a
                    // pointer word, 2 for the counts, 12 for the longest key used here and 4 more.
                    // Nothing splits this node, so the test itself must keep it from overflowing.
                    if (n.b.bytes_used + 4 + 2 + 12 + 4 > n.b.fixed_slot) continue;
                    // A key already in the model must be turned down, and its old record number
                    // stays, which the check of the records below relies on.
                    ASSERT_EQ(fresh, n.insert(key, pos));
                    if (fresh) model[key] = pos;
                } else {
                    auto it = model.begin();
                    std::advance(it, rng() % model.size());
                    ASSERT_TRUE(n.remove(it->first));
                    model.erase(it);
                }
                // Decoding the whole node is done at every 50th step and at each of the last 99,
                // which keeps 6000 steps affordable.
                if (step % 50 == 0 || step > 5900) {
                    std::vector<std::string> expect;
                    for (auto& kv : model) expect.push_back(kv.first);
                    ASSERT_EQ(expect, n.keys()) << "step " << step;
                    int i = 1;
                    for (auto& kv : model) ASSERT_EQ(kv.second, node_record(&n.b, i++));
                }
            }
        }
    }
}

// Six keys with gaps between them and a high key above the last let one node give each answer:
// found, not here, go right and deleted.
TEST(NodeSearch, AnswersAndPositions) {
    for (int key_type : {0x00, 0x0C}) {
        SCOPED_TRACE(key_type);
        test_node n(256, 4, key_type, 0, true);
        for (const char* k : {"bbbb", "dddd", "ffff", "hhhh", "jjjj", "llll"}) ASSERT_TRUE(n.insert(k, 1));
        // The constructor's high key of all 0xFF would leave no target above the leaf; "mmmm"
        // makes one possible.
        std::memcpy(node_high_key(&n.b), "mmmm", 4);
        global_state* gs = n.gs.get();
        auto u = [](const char* s) { return reinterpret_cast<const uint8_t*>(s); };
        EXPECT_EQ(3, node_search(gs, &n.b, u("ffff"), SEARCH_EXACT));
        EXPECT_EQ(0, index_state_of(gs)->search_compare);
        // "eeee" falls between elements 2 and 3. The exact search fails, but still leaves index 3
        // and a negative compare value, the place where the key would go.
        EXPECT_EQ(NODE_NOT_HERE, node_search(gs, &n.b, u("eeee"), SEARCH_EXACT));
        EXPECT_EQ(3, index_state_of(gs)->search_index);
        EXPECT_LT(index_state_of(gs)->search_compare, 0);
        EXPECT_EQ(3, node_search(gs, &n.b, u("eeee"), SEARCH_LOCATE));
        // A key equal to the high key still belongs to this leaf. No element is that large, so the
        // answer is not here, with index 6 + 1 = 7 as the place to insert.
        EXPECT_EQ(NODE_NOT_HERE, node_search(gs, &n.b, u("mmmm"), SEARCH_LOCATE));
        EXPECT_EQ(7, index_state_of(gs)->search_index);
        EXPECT_EQ(NODE_GO_RIGHT, node_search(gs, &n.b, u("mmmn"), SEARCH_LOCATE));
        n.b.right_link = 4096;
        // With a right link set, a scan for the high key moves on, because no element here is at
        // or above the target. The link's value is not followed, it only has to be nonzero.
        EXPECT_EQ(NODE_GO_RIGHT, node_search(gs, &n.b, u("mmmm"), SEARCH_SCAN));
        EXPECT_EQ(1, node_search(gs, &n.b, u("aaaa"), SEARCH_SCAN));
        // The mark in the left link decides before the keys do: "aaaa" gave element 1 a moment
        // ago.
        n.b.left_link = NODE_DELETED_MARK;
        EXPECT_EQ(NODE_IS_DELETED, node_search(gs, &n.b, u("aaaa"), SEARCH_LOCATE));
    }
}

// Splits: the rule's point, the first moved element stored in full, both
// halves within their slot, high keys.
TEST(NodeSplit, RulesAndHalves) {
    struct split_case {
        int rule;
        int expected_t;  // for 14 elements
    };
    // The second number is how many of the 14 elements stay in the left node: 7 for an even split,
    // 12 or 3 for an uneven one.
    const split_case cases[] = {{0, 7}, {1, 12}, {2, 3}};
    for (int key_type : {0x00, 0x0C}) {
        for (const split_case& c : cases) {
            SCOPED_TRACE("key type " + std::to_string(key_type) + " rule " + std::to_string(c.rule));
            test_node n(256, 12, key_type, 0, true);
            test_node right(256, 12, key_type, 0, true);
            for (int i = 0; i < 14; ++i) {
                char k[13];
                // Three letters, four digits and five pads make the 12 key bytes; the array's 13th
                // byte is for the terminator.
                snprintf(k, sizeof k, "key%04d     ", i * 3);
                ASSERT_TRUE(n.insert(k, uint32_t(i + 1)));
            }
            std::vector<std::string> all = n.keys();
            int t = node_split_point(&n.b, c.rule);
            // The exact point is checked only for plain keys, where each element takes 4 + 12 = 16
            // bytes. Compressed elements differ in size, so for them the checks below work with
            // whatever t was returned.
            if (key_type == 0) {
                EXPECT_EQ(c.expected_t, t);
            }
            uint8_t high[12];
            std::memset(high, 0xFF, 12);
            uint8_t split_key[12];
            // The high key passed in goes to the right node. The left node's last key comes back
            // in split_key and becomes its new high key, so the two nodes meet without a gap.
            node_split(&n.b, &right.b, t, high, split_key);
            EXPECT_EQ(t, n.b.key_count);
            EXPECT_EQ(14 - t, right.b.key_count);
            EXPECT_TRUE(node_fits(&n.b));
            EXPECT_TRUE(node_fits(&right.b));
            EXPECT_EQ(all[size_t(t - 1)], std::string(reinterpret_cast<char*>(split_key), 12));
            EXPECT_EQ(0, std::memcmp(node_high_key(&n.b), split_key, 12));
            EXPECT_EQ(0xFF, node_high_key(&right.b)[0]);
            std::vector<std::string> joined = n.keys();
            for (auto& k : right.keys()) joined.push_back(k);
            EXPECT_EQ(all, joined);
            // The byte behind the 4-byte pointer is the leading count. It has to be 0, because the
            // key it shared bytes with stayed in the left node.
            if (key_type & KEYTYPE_LEADING) {
                EXPECT_EQ(0, right.b.keys[4]);  // leading count of the first
            }
            // Element i was added with record i, so after a split at t = 7 the right node must
            // begin with record 8.
            EXPECT_EQ(uint32_t(t + 1), node_record(&right.b, 1));
        }
    }
}

using NodeDeathTest = ::testing::Test;

TEST(NodeDeathTest, DamagedElementsStop) {
    // In this style the test program is started again for each death check and the stop happens in
    // that child process, so the parent carries on with the next block.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    {
        test_node n(256, 6, 0x0C, 0, true);
        ASSERT_TRUE(n.insert("ABD   ", 1));
        // Bytes 0 to 3 are the pointer and byte 4 the leading count, so byte 5 is the pad count; 7
        // pads cannot fit in a 6-byte key.
        n.b.keys[5] = 7;  // T > C
        // Drops what the buffer remembers from decoding during the insertion; node_key must work
        // from the changed bytes.
        node_clear_decoding(&n.b);
        EXPECT_DEATH(node_key(&n.b, 1), "error #233");
    }
    {
        test_node n(256, 6, 0x04, 0, true);
        ASSERT_TRUE(n.insert("ABD   ", 1));
        // The element takes 4 + 1 + 6 = 11 bytes, so 5 ends it right behind its leading count.
        n.b.bytes_used = 5;  // element runs past bytes_used
        node_clear_decoding(&n.b);
        EXPECT_DEATH(node_key(&n.b, 1), "error #233");
    }
    {
        test_node n(256, 6, 0x04, 0, true);
        ASSERT_TRUE(n.insert("ABD   ", 1));
        // The node holds one element; asking for the second is stopped by its number, before any
        // bytes matter.
        EXPECT_DEATH(node_key(&n.b, 2), "error #232");
    }
    {
        test_node n(256, 8, 0, 1, true);
        ASSERT_TRUE(n.insert(dup_key("ABCD", 1), 0));
        EXPECT_DEATH(node_child(&n.b, 1), "error #209");
    }
}

// Searches of uncompressed leaves against a sorted model, for key lengths on
// both sides of the ones searched as numbers (8 to 16 bytes): the element
// found (the first not smaller than the target), the answer of each mode,
// the compare value left for insertion and the current element. Keys share
// long prefixes and differ in their last bytes, so every byte position
// decides some searches.
TEST(NodeSearch, UncompressedLeavesAgreeWithASortedModel) {
    std::mt19937 rng(11);
    for (int k : {4, 7, 8, 12, 15, 16, 17, 24}) {
        SCOPED_TRACE(k);
        for (int round = 0; round < 20; ++round) {
            test_node n(512, k, 0, 0, true);
            std::vector<std::string> model;
            // Each byte stays 'a' with chance 2/3 and is otherwise drawn from 'a' to 'c', which
            // may give 'a' again, so about 7 in 9 bytes are equal and long common prefixes are
            // frequent.
            auto random_key = [&] {
                std::string key(size_t(k), 'a');
                for (int i = 0; i < k; ++i)
                    if (rng() % 3 == 0) key[size_t(i)] = char('a' + rng() % 3);
                return key;
            };
            const int want = 1 + int(rng() % 28);
            // A repeated key is turned down by insert and another is drawn. This comes to an end
            // even for K = 4, where 3^4 = 81 different keys exist and at most 28 are wanted.
            while (int(model.size()) < want && int(model.size()) < int(n.b.element_limit) - 1) {
                std::string key = random_key();
                if (n.insert(key, uint32_t(model.size() + 1))) model.push_back(key);
                // Stops before the node is full, leaving 64 of its 512 bytes out of the count: for
                // K = 24 an element takes 28 bytes, 448 / 28 = 16, and the loop ends at 15 keys.
                if (int(model.size()) + 1 >= int((512 - 64) / (k + 4))) break;
            }
            std::sort(model.begin(), model.end());
            ASSERT_EQ(model, n.keys());
            global_state* gs = n.gs.get();
            for (int probe = 0; probe < 60; ++probe) {
                // Every fourth probe takes a key known to be present, since random targets of the
                // longer lengths would seldom hit one.
                std::string target = probe % 4 == 0 ? model[rng() % model.size()] : random_key();
                const uint8_t* t = reinterpret_cast<const uint8_t*>(target.data());
                // lower_bound gives the first key not smaller than the target, counted from 0,
                // while elements count from 1. For a target between the second and third key, at
                // is 2 and the expected element 3.
                const size_t at = size_t(std::lower_bound(model.begin(), model.end(), target) - model.begin());
                const int i = int(at) + 1;
                const int nk = int(model.size());
                const bool equal = at < model.size() && model[at] == target;
                const int locate = node_search(gs, &n.b, t, SEARCH_LOCATE);
                if (at < model.size()) {
                    EXPECT_EQ(i, locate) << target;
                    EXPECT_EQ(i, index_state_of(gs)->search_index);
                    EXPECT_EQ(compare_keys(t, reinterpret_cast<const uint8_t*>(model[at].data()), k),
                              index_state_of(gs)->search_compare);
                    EXPECT_EQ(i, n.b.cur_element);
                } else {
                    // Here the target is above every key. The index points one past the end, but
                    // the current element stays on the last one, and the compare value is the one
                    // against that last key, hence positive.
                    EXPECT_EQ(NODE_NOT_HERE, locate) << target;
                    EXPECT_EQ(nk + 1, index_state_of(gs)->search_index);
                    EXPECT_EQ(compare_keys(t, reinterpret_cast<const uint8_t*>(model.back().data()), k),
                              index_state_of(gs)->search_compare);
                    EXPECT_GT(index_state_of(gs)->search_compare, 0);
                    EXPECT_EQ(nk, n.b.cur_element);
                }
                // The exact search must give the same element when the key is present and not here
                // otherwise, even where locating named a larger neighbour.
                EXPECT_EQ(equal ? i : int(NODE_NOT_HERE), node_search(gs, &n.b, t, SEARCH_EXACT)) << target;
            }
        }
    }
}

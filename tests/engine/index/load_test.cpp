// LOADKEY: nodes filled completely (key counts and bytes read back from the
// file), loading behind existing keys and into an emptied index, every
// error, the load ended at close and at a forced close, damaged right
// links, failed writes, and the internal loader's error path.
#include "engine/index/index_state.h"
#include "engine/index/load.h"
#include "engine/index/node.h"
#include "engine/index/node_pool.h"
#include "tests/engine/index/index_fixture.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// Key i of an ascending series of `length` bytes: a shared prefix, the
// number, blanks behind (so both compressions have work).
std::string key(int i, int length) {
    char b[32];
    std::snprintf(b, sizeof b, "key%07d", i);
    std::string k = b;
    k.resize(size_t(length), ' ');
    return k;
}

class LoadTest : public IndexTest {
protected:

    // Loads keys first..last (record position i + 1 each) into `keyno`,
    // starting the load when `start`; 0 or the first error.
    static int load(int keyno, int first, int last, int length, bool start) {
        for (int i = first; i <= last; ++i) {
            int rc = LOADKEY(int16_t(keyno), key(i, length).data(), uint32_t(i + 1), start && i == first ? 0 : 1);
            if (rc) return rc;
        }
        return 0;
    }

    static bool loading(int keyno) { return index_state_of(gs())->load_keyno == keyno; }

    // Whether two images of a file are the same but for the header's mode
    // word, which an open with another mode rewrites.
    static bool same_but_mode(const std::string& a, const std::string& b) {
        return a.size() == b.size() && a.compare(0, FH_FILE_MODE, b, 0, FH_FILE_MODE) == 0 &&
               a.compare(FH_FILE_MODE + 2, std::string::npos, b, FH_FILE_MODE + 2, std::string::npos) == 0;
    }
};

// ---- nodes read from the file's bytes --------------------------------------------------

// A node decoded from the bytes of a closed file, with the layout of the
// index whose header is h.
struct disk_node {
    std::vector<uint8_t> data;
    node_buffer b{};
    disk_node(const std::string& bytes, const file_header& h, uint32_t position)
        : data(size_t(h.node_size) + NODE_SPARE + 8, 0) {
        EXPECT_LE(size_t(position) + h.node_size, bytes.size());
        std::memcpy(data.data(), bytes.data() + position, h.node_size);
        b.data = data.data();
        b.node = data.data();
        b.position = position;
        node_decode_header(&b);
        node_set_layout(&b, &h, b.is_leaf == 1);
    }
    std::string key_of(int i) { return std::string(reinterpret_cast<const char*>(node_key(&b, i)), b.key_length); }
};

// Every level of the tree on disk, root first: the node positions in
// right-link order.
std::vector<std::vector<uint32_t>> disk_levels(const std::string& bytes, const file_header& h) {
    std::vector<std::vector<uint32_t>> levels;
    uint32_t down = h.root_node;
    while (down != 0 && levels.size() < 12) {
        levels.emplace_back();
        disk_node first(bytes, h, down);
        uint32_t next_down = first.b.is_leaf ? 0 : node_child(&first.b, 1);
        for (uint32_t p = down; p != 0 && levels.back().size() < 100000;) {
            levels.back().push_back(p);
            p = disk_node(bytes, h, p).b.right_link;
        }
        down = next_down;
    }
    return levels;
}

// Each node of every level except the last of its level is full: the first
// key of its right neighbour, appended to it, would not fit. Without
// compression that is also plain arithmetic on its key count.
void expect_full_nodes(const std::string& bytes, const file_header& h, uint32_t* keys_in_leaves) {
    *keys_in_leaves = 0;
    for (const std::vector<uint32_t>& level : disk_levels(bytes, h)) {
        for (size_t i = 0; i < level.size(); ++i) {
            disk_node n(bytes, h, level[i]);
            SCOPED_TRACE(testing::Message() << "node " << std::hex << level[i]);
            EXPECT_GT(n.b.key_count, 0);
            EXPECT_EQ(0, node_check_elements(&n.b));
            if (n.b.is_leaf) *keys_in_leaves += n.b.key_count;
            if (i + 1 == level.size()) continue;
            disk_node next(bytes, h, level[i + 1]);
            std::string first_next = next.key_of(1);
            uint32_t pointer = next.b.layout == NODE_LAYOUT_DUP_LEAF ? 0 : 1;
            node_append(&n.b, reinterpret_cast<const uint8_t*>(first_next.data()), pointer, true);
            EXPECT_FALSE(node_fits(&n.b)) << "the next key would still fit";
            if ((h.key_type & KEYTYPE_COMPRESSION) == 0) {
                int element = (n.b.layout == NODE_LAYOUT_DUP_LEAF ? 0 : 4) + h.key_length;
                int fits = n.b.fixed_slot / element;
                int expected = fits < n.b.element_limit ? fits : n.b.element_limit;
                EXPECT_EQ(expected, n.b.key_count - 1);  // the appended one counts now
            }
        }
    }
}

struct full_case {
    const char* label;
    int key_length;
    int key_type;
    int duplicates;
    int sectors;
    int buffers;
    int filmod;
    int keys;
};

const full_case full_cases[] = {
    {"unique_plain_128", 16, 0x00, 0, 1, 40, 0, 3000},
    {"unique_both_256", 16, 0x0C, 0, 2, 40, 0, 3000},
    {"unique_lead_128_write_through", 10, 0x04, 0, 1, 40, FM_WRITE_THROUGH, 800},
    {"unique_trail_128_three_buffers", 14, 0x08, 0, 1, 3, 0, 1500},
    {"dup_plain_128", 12, 0x00, 1, 1, 40, 0, 3000},
    {"dup_both_512", 20, 0x0C, 1, 4, 40, 0, 3000},
    {"unique_plain_2048", 16, 0x00, 0, 16, 40, 0, 20000},
};

void PrintTo(const full_case& c, std::ostream* os) { *os << c.label; }

// In a duplicate index key i has value i / 3 and its record position.
std::string case_key(const full_case& c, int i) {
    std::string k = key(i, c.key_length);
    if (!c.duplicates) return k;
    std::string v = key(i / 3, c.key_length - 4);
    return v + std::string(4, '\0');
}

class LoadFull : public LoadTest, public testing::WithParamInterface<full_case> {};

TEST_P(LoadFull, NodesAreFullEveryKeyIsFoundAndNoMoreBytesThanAscendingAddkey) {
    const full_case& c = GetParam();
    init(c.buffers, c.sectors);
    create(1, "load.idx", c.key_length, c.key_type, c.duplicates, 0, c.filmod);
    create(2, "other.idx", 10, 0, 0);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(0, ADDKEY(2, key(i, 10).data(), uint32_t(i + 1), 1));
    for (int i = 0; i < c.keys; ++i) {
        ASSERT_EQ(0, LOADKEY(1, case_key(c, i).data(), uint32_t(i + 1), i == 0 ? 0 : 1)) << i;
        // Other work between the keys takes the load's buffers away.
        if (i % 97 == 0) {
            ASSERT_NE(0u, EQLKEY(2, key(i % 200, 10).data()));
        }
    }
    ASSERT_EQ(0, LOADKEY(1, nullptr, 0, 2));
    EXPECT_FALSE(loading(1));
    index_check_result r = expect_sound(1);
    EXPECT_EQ(uint32_t(c.keys), r.keys);
    EXPECT_EQ(uint32_t(c.keys), fcb(1)->hdr.entry_count);
    for (int i = 0; i < c.keys; i += 7) {
        std::string k = case_key(c, i);
        if (c.duplicates) put_be32(reinterpret_cast<uint8_t*>(k.data()) + c.key_length - 4, uint32_t(i + 1));
        ASSERT_EQ(uint32_t(i + 1), EQLKEY(1, k.data())) << i;
    }
    file_header h = fcb(1)->hdr;
    ASSERT_EQ(0, CLSFIL(1, 0));
    std::string bytes = disk(path("load.idx"));
    uint32_t in_leaves = 0;
    expect_full_nodes(bytes, h, &in_leaves);
    EXPECT_EQ(uint32_t(c.keys), in_leaves);

    // The same keys added in ascending order with the split rule for them.
    create(3, "add.idx", c.key_length, c.key_type, c.duplicates, 0, c.filmod);
    for (int i = 0; i < c.keys; ++i) ASSERT_EQ(0, ADDKEY(3, case_key(c, i).data(), uint32_t(i + 1), 1));
    ASSERT_EQ(0, CLSFIL(3, 0));
    EXPECT_LE(bytes.size(), disk(path("add.idx")).size());
    ASSERT_EQ(0, OPNFIL(1, path("load.idx").c_str(), 0));
    expect_sound(1);
}

INSTANTIATE_TEST_SUITE_P(Cases, LoadFull, testing::ValuesIn(full_cases),
                         [](const testing::TestParamInfo<full_case>& i) { return std::string(i.param.label); });

TEST_F(LoadTest, OneKeyMakesALeafRootWithAnAllFFHighKey) {
    init(10, 1);
    create(1, "one.idx", 8, 0, 0);
    ASSERT_EQ(0, LOADKEY(1, key(5, 8).data(), 9, 0));
    ASSERT_EQ(0, LOADKEY(1, nullptr, 0, 2));
    index_check_result r = expect_sound(1);
    EXPECT_EQ(1, r.depth);
    EXPECT_EQ(fcb(1)->hdr.root_node, fcb(1)->hdr.first_leaf);
    EXPECT_EQ(9u, EQLKEY(1, key(5, 8).data()));
}

// ---- loading behind existing keys --------------------------------------------------------

struct append_case {
    const char* label;
    int key_type;
    int sectors;
    int buffers;
    int old_keys;  // added first, in random order
    int new_keys;
};
const append_case append_cases[] = {
    {"single_leaf", 0x00, 16, 20, 5, 30},
    {"single_leaf_overflowing", 0x00, 1, 20, 3, 200},
    {"deep_plain", 0x00, 1, 20, 600, 2500},
    {"deep_compressed", 0x0C, 1, 20, 600, 2500},
    {"deep_three_buffers", 0x04, 1, 3, 400, 900},
    {"few_new", 0x0C, 2, 20, 900, 3},
};

void PrintTo(const append_case& c, std::ostream* os) { *os << c.label; }

class LoadAppend : public LoadTest, public testing::WithParamInterface<append_case> {};

TEST_P(LoadAppend, KeepsTheOldKeysAndPlacesTheNewOnesBehindTheOldRightmostLeaf) {
    const append_case& c = GetParam();
    init(c.buffers, c.sectors);
    create(1, "app.idx", 12, c.key_type, 0);
    std::vector<int> order;
    for (int i = 0; i < c.old_keys; ++i) order.push_back(i * 2);
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    for (int i : order) ASSERT_EQ(0, ADDKEY(1, key(i, 12).data(), uint32_t(i + 1), 0));
    // The old leaf chain.
    std::vector<uint32_t> old_leaves;
    for (uint32_t p = fcb(1)->hdr.first_leaf; p != 0;) {
        old_leaves.push_back(p);
        p = node_get(gs(), NODE_FOR_DESCENT, p, fcb(1))->right_link;
    }
    const int first_new = c.old_keys * 2;
    ASSERT_EQ(0, load(1, first_new, first_new + c.new_keys - 1, 12, true));
    ASSERT_EQ(0, LOADKEY(1, nullptr, 0, 2));
    index_check_result r = expect_sound(1);
    EXPECT_EQ(uint32_t(c.old_keys + c.new_keys), r.keys);
    EXPECT_EQ(uint32_t(c.old_keys + c.new_keys), fcb(1)->hdr.entry_count);
    for (int i : order) ASSERT_EQ(uint32_t(i + 1), EQLKEY(1, key(i, 12).data())) << i;
    for (int i = first_new; i < first_new + c.new_keys; ++i) ASSERT_EQ(uint32_t(i + 1), EQLKEY(1, key(i, 12).data())) << i;
    // The old leaves lead the chain, in order, holding what they held
    // (the old rightmost one takes the first new keys).
    uint32_t p = fcb(1)->hdr.first_leaf;
    for (size_t i = 0; i < old_leaves.size(); ++i) {
        ASSERT_EQ(old_leaves[i], p) << i;
        node_buffer* b = node_get(gs(), NODE_FOR_DESCENT, p, fcb(1));
        if (i + 1 < old_leaves.size()) {
            EXPECT_LT(std::string(reinterpret_cast<const char*>(node_key(b, b->key_count)), 12), key(first_new, 12));
        }
        p = b->right_link;
    }
    ASSERT_EQ(0, CLSFIL(1, 0));
    ASSERT_EQ(0, OPNFIL(1, path("app.idx").c_str(), 0));
    expect_sound(1);
}

INSTANTIATE_TEST_SUITE_P(Cases, LoadAppend, testing::ValuesIn(append_cases),
                         [](const testing::TestParamInfo<append_case>& i) { return std::string(i.param.label); });

TEST_F(LoadTest, AnEmptiedIndexGetsItsOldLeavesBackAndDoesNotGrow) {
    init(20, 1);
    create(1, "emptied.idx", 12, 0, 0);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(0, ADDKEY(1, key(i, 12).data(), uint32_t(i + 1), 0));
    for (int i = 0; i < 300; ++i) ASSERT_EQ(0, DELCHK(1, key(i, 12).data(), uint32_t(i + 1)));
    ASSERT_NE(0u, fcb(1)->hdr.root_node);
    const uint32_t leftmost = fcb(1)->hdr.first_leaf;
    const uint32_t rightmost = node_get(gs(), NODE_FOR_DESCENT, leftmost, fcb(1))->right_link;
    ASSERT_NE(0u, rightmost);
    const uint32_t end = fcb(1)->hdr.logical_end;
    // Two full leaves of 128 bytes (5 keys each) and a root.
    ASSERT_EQ(0, load(1, 0, 9, 12, true));
    ASSERT_EQ(0, LOADKEY(1, nullptr, 0, 2));
    index_check_result r = expect_sound(1);
    EXPECT_EQ(10u, r.keys);
    EXPECT_EQ(2u, r.leaves);
    EXPECT_EQ(leftmost, fcb(1)->hdr.first_leaf);
    EXPECT_EQ(rightmost, node_get(gs(), NODE_FOR_DESCENT, leftmost, fcb(1))->right_link);
    EXPECT_EQ(end, fcb(1)->hdr.logical_end);
}

// Every node of an emptied index that the loaded tree does not use, its
// old interior nodes and the old leaves a short load leaves over among
// them, goes on the deleted-node list: each node of the file is in the tree
// or on the list, and a load no larger than the old tree does not grow the
// file.
TEST_F(LoadTest, AnEmptiedIndexGivesWhatTheLoadDoesNotUseToTheDeletedList) {
    for (int loaded : {1, 10, 200}) {
        SCOPED_TRACE(loaded);
        init(20, 1);
        create(1, "emptied.idx", 12, 0, 0);
        // Deletions in random order leave more than two leaves behind.
        std::vector<int> order(600);
        for (int i = 0; i < 600; ++i) order[size_t(i)] = i;
        std::shuffle(order.begin(), order.end(), std::mt19937(7));
        for (int i = 0; i < 600; ++i) ASSERT_EQ(0, ADDKEY(1, key(i, 12).data(), uint32_t(i + 1), 0));
        for (int i : order) ASSERT_EQ(0, DELCHK(1, key(i, 12).data(), uint32_t(i + 1)));
        index_check_result before = expect_sound(1);
        ASSERT_GT(before.depth, 2);
        const uint32_t end = fcb(1)->hdr.logical_end;
        const uint32_t nodes = (end + 1) / 128 - 1;  // the header takes the first 128 bytes
        ASSERT_EQ(nodes, before.leaves + before.interior_nodes + before.deleted_nodes);
        ASSERT_EQ(0, load(1, 0, loaded - 1, 12, true));
        ASSERT_EQ(0, LOADKEY(1, nullptr, 0, 2));
        index_check_result r = expect_sound(1);
        EXPECT_EQ(uint32_t(loaded), r.keys);
        EXPECT_EQ(end, fcb(1)->hdr.logical_end);
        EXPECT_EQ(nodes, r.leaves + r.interior_nodes + r.deleted_nodes);
        for (int i = 0; i < loaded; i += 7) EXPECT_EQ(uint32_t(i + 1), EQLKEY(1, key(i, 12).data()));
        ASSERT_EQ(0, CLSFIL(1, 0));
        STPUSR();
        std::filesystem::remove(path("emptied.idx"));
    }
}

// Deleting the last keys leaves the rightmost leaf empty, covering only
// keys above its left neighbour's high key: a first key between the last
// key and that high key cannot go there.
TEST_F(LoadTest, AppendingBelowWhatTheEmptyRightmostLeafCoversIsOutOfOrder) {
    init(20, 1);
    create(1, "tail.idx", 12, 0, 0);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(0, ADDKEY(1, key(i, 12).data(), uint32_t(i + 1), 1));
    std::string high;
    int kept = 300;  // keys 0 .. kept - 1 are in the index
    while (kept > 100 && high.empty()) {
        --kept;
        ASSERT_EQ(0, DELCHK(1, key(kept, 12).data(), uint32_t(kept + 1)));
        // The rightmost leaf, and its left neighbour's high key.
        node_buffer* b = node_get(gs(), NODE_FOR_DESCENT, fcb(1)->hdr.first_leaf, fcb(1));
        while (b->right_link) b = node_get(gs(), NODE_FOR_DESCENT, b->right_link, fcb(1));
        if (b->key_count != 0 || b->left_link == 0) continue;
        node_buffer* l = node_get(gs(), NODE_FOR_DESCENT, b->left_link, fcb(1));
        std::string h(reinterpret_cast<const char*>(node_high_key(l)), 12);
        if (h > key(kept - 1, 12)) high = h;
    }
    ASSERT_FALSE(high.empty());
    const int remaining_last = kept - 1;  // the index's last key now
    SCOPED_TRACE(high);
    std::string below = high;
    below[11] = '\x01';  // after the last key, below the high key
    ASSERT_GT(below, key(remaining_last, 12));
    ASSERT_LT(below, high);
    EXPECT_EQ(E_LOAD_OUT_OF_ORDER, LOADKEY(1, below.data(), 5000, 0));
    EXPECT_FALSE(loading(1));
    std::string above = high;
    above[11] = char(above[11] + 1);
    ASSERT_EQ(0, LOADKEY(1, above.data(), 5001, 0));
    ASSERT_EQ(0, LOADKEY(1, nullptr, 0, 2));
    expect_sound(1);
    EXPECT_EQ(5001u, EQLKEY(1, above.data()));
    EXPECT_EQ(uint32_t(remaining_last + 1), EQLKEY(1, key(remaining_last, 12).data()));
}

// ---- errors ------------------------------------------------------------------------------------

TEST_F(LoadTest, Errors) {
    init(20, 1);
    create(1, "a.idx", 10, 0, 0);
    create(2, "b.idx", 10, 0, 0);
    ASSERT_EQ(0, CREDAT(3, path("d.dat").c_str(), 16, 0, FM_NO_RESOURCES));
    ASSERT_EQ(0, CLSFIL(2, 0));
    ASSERT_EQ(0, OPNFIL(2, path("b.idx").c_str(), FM_SHARED));
    create(4, "c.idx", 10, 0, 0);
    ASSERT_EQ(0, CLSFIL(4, 0));
    ASSERT_EQ(0, OPNFIL(4, path("c.idx").c_str(), FM_READ_ONLY));
    create(5, "e.idx", 10, 0, 0);
    const std::string k1 = key(1, 10), k2 = key(2, 10), k3 = key(3, 10), k4 = key(4, 10);

    struct error_case {
        const char* what;
        int keyno;
        const char* target;
        int mode;
        int expected;
    };
    // Before any load.
    const error_case idle[] = {
        {"further key without a load", 1, k1.data(), 1, E_LOAD_BAD_KEY_NUMBER},
        {"finish without a load", 1, nullptr, 2, E_LOAD_BAD_KEY_NUMBER},
        {"shared index", 2, k1.data(), 0, E_NEEDS_EXCLUSIVE},
        {"read-only index", 4, k1.data(), 0, E_NEEDS_EXCLUSIVE},
        {"data file", 3, k1.data(), 0, E_WRONG_FILE_TYPE},
        {"file number not open", 6, k1.data(), 0, E_FILE_NOT_ACTIVE},
        {"file number out of range", 300, k1.data(), 0, E_FILE_NUMBER_RANGE},
        {"bad mode", 1, k1.data(), 3, E_BAD_MODE},
        {"null key", 1, nullptr, 0, E_NULL_TARGET},
    };
    for (const error_case& c : idle) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.expected, LOADKEY(int16_t(c.keyno), c.target, 7, int16_t(c.mode)));
        EXPECT_EQ(c.expected, gs()->error_code);
        EXPECT_FALSE(loading(c.keyno));
    }
    ASSERT_EQ(0, LOADKEY(1, k2.data(), 2, 0));
    // During the load of index 1 (key 2 loaded).
    const error_case active[] = {
        {"first key again", 1, k3.data(), 0, E_LOAD_BAD_KEY_NUMBER},
        {"first key of another index", 5, k1.data(), 0, E_LOAD_BAD_KEY_NUMBER},
        {"further key for another index", 5, k3.data(), 1, E_LOAD_BAD_KEY_NUMBER},
        {"finish of another index", 5, nullptr, 2, E_LOAD_BAD_KEY_NUMBER},
        {"equal key", 1, k2.data(), 1, E_LOAD_OUT_OF_ORDER},
        {"smaller key", 1, k1.data(), 1, E_LOAD_OUT_OF_ORDER},
    };
    for (const error_case& c : active) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.expected, LOADKEY(int16_t(c.keyno), c.target, 7, int16_t(c.mode)));
        EXPECT_TRUE(loading(1));
    }
    // The index under load refuses changes of its own.
    EXPECT_EQ(E_LOAD_BAD_KEY_NUMBER, ADDKEY(1, k1.data(), 1, 0));
    EXPECT_EQ(E_LOAD_BAD_KEY_NUMBER, DELCHK(1, k2.data(), 2));
    EXPECT_EQ(0, ADDKEY(5, k1.data(), 1, 0));  // others do not
    // After the refusals the load goes on with the next greater key.
    ASSERT_EQ(0, LOADKEY(1, k3.data(), 3, 1));
    ASSERT_EQ(0, LOADKEY(1, nullptr, 0, 2));
    index_check_result r = expect_sound(1);
    EXPECT_EQ(2u, r.keys);
    EXPECT_EQ(0u, EQLKEY(1, k1.data()));
    EXPECT_EQ(2u, EQLKEY(1, k2.data()));
    EXPECT_EQ(3u, EQLKEY(1, k3.data()));
    // On an index holding keys the first key must be greater than the last.
    EXPECT_EQ(E_LOAD_OUT_OF_ORDER, LOADKEY(1, k3.data(), 3, 0));
    EXPECT_EQ(E_LOAD_OUT_OF_ORDER, LOADKEY(1, k1.data(), 1, 0));
    EXPECT_FALSE(loading(1));
    EXPECT_EQ(E_LOAD_BAD_KEY_NUMBER, LOADKEY(1, nullptr, 0, 2));
    // While keys are appended the old ones stay searchable, and stay.
    ASSERT_EQ(0, LOADKEY(1, k4.data(), 4, 0));
    EXPECT_EQ(2u, EQLKEY(1, k2.data()));
    EXPECT_EQ(0u, DELBLD(1, k2.data()));
    EXPECT_EQ(E_LOAD_BAD_KEY_NUMBER, gs()->error_code);
    ASSERT_EQ(0, LOADKEY(1, nullptr, 0, 2));
    EXPECT_EQ(3u, expect_sound(1).keys);
}

// ---- the load ends with its index ----------------------------------------------------------

TEST_F(LoadTest, CloseFinishesTheLoadAndANewIndexAtItsNumberIsNotWrittenThroughIt) {
    init(20, 1);
    create(1, "a.idx", 10, 0x0C, 0);
    create(2, "b.idx", 10, 0, 0);
    ASSERT_EQ(0, load(1, 0, 299, 10, true));
    EXPECT_EQ(E_LOAD_OUT_OF_ORDER, LOADKEY(1, key(5, 10).data(), 6, 1));  // the load stays active
    ASSERT_EQ(0, CLSFIL(1, 0));
    EXPECT_FALSE(loading(1));
    // Another index takes the number: nothing reaches it.
    create(1, "c.idx", 10, 0, 0);
    ASSERT_EQ(0, CLSFIL(1, 0));
    const std::string before = disk(path("c.idx"));
    ASSERT_EQ(0, OPNFIL(1, path("c.idx").c_str(), 0));
    EXPECT_EQ(E_LOAD_BAD_KEY_NUMBER, LOADKEY(1, key(400, 10).data(), 401, 1));
    EXPECT_EQ(E_LOAD_BAD_KEY_NUMBER, LOADKEY(1, nullptr, 0, 2));
    ASSERT_EQ(0, CLSFIL(1, 0));
    EXPECT_TRUE(same_but_mode(before, disk(path("c.idx"))));
    // A new load starts at once.
    ASSERT_EQ(0, load(2, 0, 9, 10, true));
    ASSERT_EQ(0, LOADKEY(2, nullptr, 0, 2));
    // The closed index holds what was loaded.
    ASSERT_EQ(0, OPNFIL(1, path("a.idx").c_str(), 0));
    index_check_result r = expect_sound(1);
    EXPECT_EQ(300u, r.keys);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(uint32_t(i + 1), EQLKEY(1, key(i, 10).data())) << i;
}

TEST_F(LoadTest, StopFinishesTheLoadAndTheNextEngineLoadsAgain) {
    init(20, 1);
    create(1, "a.idx", 10, 0, 1);
    ASSERT_EQ(0, load(1, 0, 499, 10, true));
    STPUSR();
    init(20, 1);
    EXPECT_FALSE(loading(1));
    ASSERT_EQ(0, OPNFIL(1, path("a.idx").c_str(), 0));
    index_check_result r = expect_sound(1);
    EXPECT_EQ(500u, r.keys);
    ASSERT_EQ(0, load(1, 500, 599, 10, true));
    ASSERT_EQ(0, LOADKEY(1, nullptr, 0, 2));
    EXPECT_EQ(600u, expect_sound(1).keys);
}

// A close whose finish cannot write fails and keeps the file open with
// the load; the next close finishes it.
TEST_F(LoadTest, ACloseThatFailsKeepsTheLoadForTheNextClose) {
    init(3, 1);  // every new node writes a changed one out first
    create(1, "a.idx", 10, 0, 0);
    ASSERT_EQ(0, load(1, 0, 399, 10, true));
    fault_fail_from(FAULT_WRITE, 1, 28);
    EXPECT_EQ(E_WRITE, CLSFIL(1, 0));
    fault_reset();
    EXPECT_TRUE(loading(1));
    EXPECT_EQ(E_LOAD_BAD_KEY_NUMBER, LOADKEY(1, key(400, 10).data(), 401, 1));  // only the finish is left
    ASSERT_EQ(0, CLSFIL(1, 0));
    EXPECT_FALSE(loading(1));
    ASSERT_EQ(0, OPNFIL(1, path("a.idx").c_str(), 0));
    index_check_result r = expect_sound(1);
    EXPECT_EQ(400u, r.keys);
    for (int i = 0; i < 400; ++i) ASSERT_EQ(uint32_t(i + 1), EQLKEY(1, key(i, 10).data())) << i;
}

// Write-through: the n-th write fails at each step in turn. A key either
// stays out (no count) or is stored although the write failed (counted;
// giving it again is out of order); a finish that failed goes on where it
// stopped. The result is the whole index.
TEST_F(LoadTest, FailedWritesLeaveEveryStepWholeOrUndone) {
    init(4, 1);
    create(1, "wt.idx", 10, 0x04, 0, 0, FM_WRITE_THROUGH);
    const int n = 120;
    int stored_with_error = 0;
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        for (uint32_t f = 1;; ++f) {
            const uint32_t before = fcb(1)->hdr.entry_count;
            fault_reset();
            fault_fail_nth(FAULT_WRITE, f, 5);
            int rc = LOADKEY(1, key(i, 10).data(), uint32_t(i + 1), loading(1) ? 1 : 0);
            fault_reset();
            if (rc == 0) break;
            ASSERT_EQ(E_WRITE, rc);
            if (fcb(1)->hdr.entry_count == before + 1) {
                ++stored_with_error;
                EXPECT_TRUE(loading(1));
                EXPECT_EQ(E_LOAD_OUT_OF_ORDER, LOADKEY(1, key(i, 10).data(), uint32_t(i + 1), 1));
                break;
            }
            ASSERT_EQ(before, fcb(1)->hdr.entry_count);
            ASSERT_EQ(i > 0, loading(1));
        }
    }
    EXPECT_GT(stored_with_error, 0);
    for (uint32_t f = 1;; ++f) {
        fault_reset();
        fault_fail_nth(FAULT_WRITE, f, 5);
        int rc = LOADKEY(1, nullptr, 0, 2);
        fault_reset();
        if (rc == 0 && !loading(1)) break;
        ASSERT_EQ(E_WRITE, rc);
        if (!loading(1)) break;  // finished; the failed write was of the last step
        ASSERT_LT(f, 1000u);
    }
    ASSERT_EQ(0, CLSFIL(1, 0));
    ASSERT_EQ(0, OPNFIL(1, path("wt.idx").c_str(), 0));
    index_check_result r = expect_sound(1);
    EXPECT_EQ(uint32_t(n), r.keys);
    for (int i = 0; i < n; ++i) ASSERT_EQ(uint32_t(i + 1), EQLKEY(1, key(i, 10).data())) << i;
}

// A load into an emptied index with its n-th write failing (a changed
// buffer written out to make room), for every n: each call is retried
// until it succeeds (a key the failed call stored is not offered again),
// and the file then reopens sound with every key, no node of it lost.
TEST_F(LoadTest, FailedWritesIntoAnEmptiedIndexLoseNoNode) {
    init(6, 1);
    create(1, "ewt.idx", 12, 0, 0);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(0, ADDKEY(1, key(i, 12).data(), uint32_t(i + 1), 0));
    for (int i = 0; i < 300; i += 2) ASSERT_EQ(0, DELCHK(1, key(i, 12).data(), uint32_t(i + 1)));
    for (int i = 299; i > 0; i -= 2) ASSERT_EQ(0, DELCHK(1, key(i, 12).data(), uint32_t(i + 1)));
    ASSERT_EQ(0, CLSFIL(1, 0));
    const std::string pristine = path("pristine.idx");
    std::filesystem::copy_file(path("ewt.idx"), pristine);
    const int n = 30;
    for (uint32_t f = 1;; ++f) {
        SCOPED_TRACE(f);
        ASSERT_LT(f, 500u);
        std::filesystem::copy_file(pristine, path("ewt.idx"), std::filesystem::copy_options::overwrite_existing);
        ASSERT_EQ(0, OPNFIL(1, path("ewt.idx").c_str(), 0));
        fault_reset();
        fault_fail_nth(FAULT_WRITE, f, 5);
        for (int i = 0; i < n;) {
            const uint32_t before = fcb(1)->hdr.entry_count;
            int rc = LOADKEY(1, key(i, 12).data(), uint32_t(i + 1), loading(1) ? 1 : 0);
            if (rc != 0) {
                ASSERT_EQ(E_WRITE, rc);
            }
            if (rc == 0 || fcb(1)->hdr.entry_count == before + 1) ++i;
        }
        for (int tries = 0; loading(1); ++tries) {
            ASSERT_LT(tries, 3);
            int rc = LOADKEY(1, nullptr, 0, 2);
            if (rc != 0) {
                ASSERT_EQ(E_WRITE, rc);
            }
        }
        const bool hit = fault_count(FAULT_WRITE) >= f;
        fault_reset();
        ASSERT_EQ(0, CLSFIL(1, 0));
        ASSERT_EQ(0, OPNFIL(1, path("ewt.idx").c_str(), 0));
        index_check_result r = expect_sound(1);
        EXPECT_EQ(uint32_t(n), r.keys);
        EXPECT_EQ((fcb(1)->hdr.logical_end + 1) / 128 - 1, r.leaves + r.interior_nodes + r.deleted_nodes);
        for (int i = 0; i < n; i += 5) EXPECT_EQ(uint32_t(i + 1), EQLKEY(1, key(i, 12).data())) << i;
        ASSERT_EQ(0, CLSFIL(1, 0));
        if (!hit) break;
    }
}

// ---- damaged right links --------------------------------------------------------------------

struct cycle_case {
    const char* label;
    int level_from_bottom;  // 0 = leaves
    int from;               // node number in its level whose right link is bent
    int to;                 // ... to this node of the same level
};
const cycle_case cycle_cases[] = {
    {"leaves_back", 0, 5, 2},
    {"leaf_to_itself", 0, 3, 3},
    {"interior_back", 1, 2, 0},
};

TEST_F(LoadTest, ARightLinkCycleIsABadLinkNotAnEndlessWalk) {
    for (const cycle_case& c : cycle_cases) {
        SCOPED_TRACE(c.label);
        init(20, 1);
        create(1, "cyc.idx", 12, 0, 0);
        for (int i = 0; i < 400; ++i) ASSERT_EQ(0, ADDKEY(1, key(i, 12).data(), uint32_t(i + 1), 1));
        file_header h = fcb(1)->hdr;
        ASSERT_EQ(0, CLSFIL(1, 0));
        std::string bytes = disk(path("cyc.idx"));
        std::vector<std::vector<uint32_t>> levels = disk_levels(bytes, h);
        ASSERT_GE(levels.size(), 3u);
        const std::vector<uint32_t>& level = levels[levels.size() - 1 - size_t(c.level_from_bottom)];
        ASSERT_GT(level.size(), size_t(c.from) + 1);
        uint8_t link[4];
        put_u32(link, level[size_t(c.to)]);
        patch(path("cyc.idx"), level[size_t(c.from)] + NH_RIGHT_LINK, link, 4);
        const std::string damaged = disk(path("cyc.idx"));
        ASSERT_EQ(0, OPNFIL(1, path("cyc.idx").c_str(), 0));
        EXPECT_EQ(E_BAD_DELETED_NODE_LINK, LOADKEY(1, key(1000, 12).data(), 1001, 0));
        EXPECT_FALSE(loading(1));
        EXPECT_EQ(E_LOAD_BAD_KEY_NUMBER, LOADKEY(1, key(1001, 12).data(), 1002, 1));
        ASSERT_EQ(0, CLSFIL(1, 0));
        EXPECT_TRUE(same_but_mode(damaged, disk(path("cyc.idx"))));  // nothing written
        STPUSR();
        std::filesystem::remove(path("cyc.idx"));
    }
}

// ---- the internal loader -------------------------------------------------------------------

struct source {
    int next = 0;
    int end = 0;
    int fail_at = -1;  // the source's own error at this key
    int repeat_every = 0;
};

int next_key(void* context, uint8_t* out, uint32_t* recbyt) {
    source* s = static_cast<source*>(context);
    if (s->next == s->fail_at) return E_READ;
    if (s->next >= s->end) return 1;
    int i = s->next;
    if (s->repeat_every && i % s->repeat_every == 1 && i > 0) --i;  // a duplicate of the one before
    std::string k = key(i, 10);
    std::memcpy(out, k.data(), 10);
    *recbyt = uint32_t(i + 1);
    ++s->next;
    return 0;
}

TEST_F(LoadTest, TheInternalLoaderEndsItsLoadOnEveryPath) {
    init(20, 1);
    create(1, "a.idx", 10, 0, 0);
    create(2, "b.idx", 10, 0, 0);
    uint32_t skipped = 0;
    // Duplicates are counted and left out.
    source dups{0, 200, -1, 10};
    ASSERT_EQ(0, load_keys(gs(), fcb(1), next_key, &dups, &skipped));
    EXPECT_EQ(20u, skipped);
    EXPECT_EQ(180u, expect_sound(1).keys);
    EXPECT_FALSE(loading(1));
    // The source fails half way: the keys before it are in, no load is left.
    source failing{0, 200, 120, 0};
    EXPECT_EQ(E_READ, load_keys(gs(), fcb(2), next_key, &failing, &skipped));
    EXPECT_FALSE(loading(2));
    EXPECT_EQ(120u, expect_sound(2).keys);
    // Keys not after the index's last one: every one is skipped.
    source behind{0, 50, -1, 0};
    ASSERT_EQ(0, load_keys(gs(), fcb(2), next_key, &behind, &skipped));
    EXPECT_EQ(50u, skipped);
    EXPECT_FALSE(loading(2));
    EXPECT_EQ(0, LOADKEY(1, key(900, 10).data(), 901, 0));
    EXPECT_EQ(0, LOADKEY(1, nullptr, 0, 2));
}

}  // namespace

// Node buffers against the file: node bytes as written, the deleted-node
// list and its reuse, a released node handed between members, write-through,
// and nodes the engine did not write reaching the internal-error stop.
#include "engine/index/delete.h"
#include "engine/index/index_state.h"
#include "engine/index/node.h"
#include "engine/index/node_pool.h"
#include "engine/index/search.h"
#include "tests/engine/index/index_fixture.h"

#include <vector>

namespace {

std::vector<uint8_t> bytes(std::initializer_list<int> v) {
    std::vector<uint8_t> out;
    for (int x : v) out.push_back(uint8_t(x));
    return out;
}

class NodePool : public IndexTest {
protected:
    // The node at `position` of a closed file.
    std::vector<uint8_t> node_on_disk(const char* name, uint32_t position, uint32_t size = 256) {
        std::string d = disk(path(name));
        EXPECT_GE(d.size(), position + size);
        if (d.size() < position + size) return {};
        return std::vector<uint8_t>(d.begin() + position, d.begin() + position + size);
    }
    // Adds `count` keys "k0000", "k0001", ... (padded to `length`).
    static void add_keys(int keyno, int count, int length, int first = 0, int step = 1) {
        for (int i = 0; i < count; ++i) {
            std::string k = "k" + std::to_string(10000 + first + i * step);
            k.resize(size_t(length), ' ');
            ASSERT_EQ(0, ADDKEY(int16_t(keyno), k.data(), uint32_t(first + i * step + 1), 0));
        }
    }
    static std::string key(int n, int length) {
        std::string k = "k" + std::to_string(10000 + n);
        k.resize(size_t(length), ' ');
        return k;
    }
};

// Three keys into a fresh index of 256-byte nodes: the leaf root lies at
// 256 (the header fills the first node) and holds exactly these bytes.
TEST_F(NodePool, LeafBytesOnDiskForEachKind) {
    struct layout_case {
        const char* label;
        int duplicates;
        int key_type;
        std::vector<uint8_t> elements;
    };
    // Keys "AB   " (position 7), "ABC  " (position 9), "B    " (position 0x0102),
    // K = 5 for unique indexes, K = 9 (5 + suffix) with duplicates.
    const layout_case cases[] = {
        {"unique plain", 0, 0x00,
         bytes({7, 0, 0, 0, 'A', 'B', ' ', ' ', ' ', 9, 0, 0, 0, 'A', 'B', 'C', ' ', ' ', 2, 1, 0, 0, 'B', ' ', ' ', ' ',
                ' '})},
        {"unique leading", 0, 0x04,
         bytes({7, 0, 0, 0, 0, 'A', 'B', ' ', ' ', ' ', 9, 0, 0, 0, 2, 'C', ' ', ' ', 2, 1, 0, 0, 0, 'B', ' ', ' ', ' ',
                ' '})},
        {"unique trailing", 0, 0x08,
         bytes({7, 0, 0, 0, 3, 'A', 'B', 9, 0, 0, 0, 2, 'A', 'B', 'C', 2, 1, 0, 0, 4, 'B'})},
        {"unique both", 0, 0x0C, bytes({7, 0, 0, 0, 0, 3, 'A', 'B', 9, 0, 0, 0, 2, 2, 'C', 2, 1, 0, 0, 0, 4, 'B'})},
        {"duplicates plain", 1, 0x00,
         bytes({'A', 'B', ' ', ' ', ' ', 0, 0, 0, 7, 'A', 'B', 'C', ' ', ' ', 0, 0, 0, 9, 'B', ' ', ' ', ' ', ' ', 0, 0, 1,
                2})},
        {"duplicates leading", 1, 0x04,
         bytes({0, 'A', 'B', ' ', ' ', ' ', 0, 0, 0, 7, 2, 'C', ' ', ' ', 0, 0, 0, 9, 0, 'B', ' ', ' ', ' ', ' ', 0, 0, 1,
                2})},
        {"duplicates trailing", 1, 0x08,
         bytes({3, 'A', 'B', 0, 0, 0, 7, 2, 'A', 'B', 'C', 0, 0, 0, 9, 4, 'B', 0, 0, 1, 2})},
        {"duplicates both", 1, 0x0C,
         bytes({0, 3, 'A', 'B', 0, 0, 0, 7, 2, 2, 'C', 0, 0, 0, 9, 0, 4, 'B', 0, 0, 1, 2})},
    };
    init(10, 2);
    for (const layout_case& c : cases) {
        SCOPED_TRACE(c.label);
        int k = c.duplicates ? 9 : 5;
        create(1, "bytes.idx", k, c.key_type, c.duplicates);
        struct entry {
            const char* value;
            uint32_t position;
        };
        for (entry e : {entry{"ABC  ", 9}, entry{"B    ", 0x0102}, entry{"AB   ", 7}}) {
            std::string v = e.value;
            if (c.duplicates) v += "????";  // the suffix is replaced by the position
            ASSERT_EQ(0, ADDKEY(1, v.data(), e.position, 0));
        }
        file_header h = fcb(1)->hdr;
        ASSERT_EQ(0, CLSFIL(1, 0));
        std::string d = disk(path("bytes.idx"));
        ASSERT_EQ(512u, d.size());
        file_header on_disk{};
        header_decode(reinterpret_cast<const uint8_t*>(d.data()), &on_disk);
        EXPECT_EQ(256u, on_disk.root_node);
        EXPECT_EQ(256u, on_disk.first_leaf);
        EXPECT_EQ(3u, on_disk.entry_count);
        EXPECT_EQ(0u, on_disk.delete_chain_head);
        std::vector<uint8_t> node = node_on_disk("bytes.idx", 256);
        const uint8_t* n = node.data();
        EXPECT_EQ(0u, get_u32(n + NH_RIGHT_LINK));
        EXPECT_EQ(0u, get_u32(n + NH_LEFT_LINK));
        EXPECT_EQ(3, get_u16(n + NH_KEY_COUNT));
        EXPECT_EQ(c.elements.size(), get_u16(n + NH_BYTES_USED));
        EXPECT_EQ(0u, get_u32(n + NH_RESERVED));
        EXPECT_EQ(0, n[NH_MEMBER]);
        EXPECT_EQ(1, n[NH_LEAF]);
        EXPECT_EQ(c.elements, std::vector<uint8_t>(n + 18, n + 18 + c.elements.size()));
        // The high-key slot holds K bytes of 0xFF; the rest of the area is zero.
        for (int i = 0; i < k; ++i) EXPECT_EQ(0xFF, n[18 + h.leaf_highkey_offset + i]);
        for (size_t i = 18 + c.elements.size(); i < size_t(18 + h.leaf_highkey_offset); ++i) EXPECT_EQ(0, n[i]);
        std::filesystem::remove(path("bytes.idx"));
    }
}

// The first split of a root leaf makes an interior root of two elements,
// the second keyed all 0xFF and stored in full (leading count 0).
TEST_F(NodePool, FirstRootSplitBytes) {
    init(10, 1);
    create(1, "split.idx", 10, 0x0C, 0);
    int added = 0;
    while (fcb(1)->hdr.root_node == fcb(1)->hdr.first_leaf) add_keys(1, 1, 10, added++);
    uint32_t root = fcb(1)->hdr.root_node;
    uint32_t left = fcb(1)->hdr.first_leaf;
    ASSERT_EQ(0, CLSFIL(1, 0));
    std::vector<uint8_t> node = node_on_disk("split.idx", root, 128);
    const uint8_t* n = node.data();
    EXPECT_EQ(2, get_u16(n + NH_KEY_COUNT));
    EXPECT_EQ(0, n[NH_LEAF]);
    EXPECT_EQ(left, get_u32(n + 18));  // child of element 1: the old root
    // Element 1: child, L 0, T, stored bytes; element 2: child, L 0, T 0, ten 0xFF.
    int first_length = 4 + 2 + (10 - n[18 + 5]);
    const uint8_t* second = n + 18 + first_length;
    EXPECT_EQ(0, second[4]);
    EXPECT_EQ(0, second[5]);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(0xFF, second[6 + i]);
    EXPECT_EQ(first_length + 16, get_u16(n + NH_BYTES_USED));
    ASSERT_EQ(0, OPNFIL(1, path("split.idx").c_str(), 0));
    index_check_result r = expect_sound(1);
    EXPECT_EQ(2, r.depth);
    EXPECT_EQ(uint32_t(added), r.keys);
}

// Emptying a middle leaf releases it; the next node needed is that node
// (last in, first out). With node reuse off the file grows instead.
TEST_F(NodePool, ReleasedNodesAreReusedLastInFirstOut) {
    for (int key_type : {0x00, 0x10}) {
        SCOPED_TRACE(key_type);
        init(20, 1);
        create(1, "reuse.idx", 10, key_type, 0);
        add_keys(1, 60, 10);
        index_check_result before = expect_sound(1);
        ASSERT_GE(before.leaves, 5u);
        // Remove keys 20..39 (whole middle leaves).
        for (int i = 20; i < 40; ++i) ASSERT_EQ(0, DELCHK(1, key(i, 10).data(), uint32_t(i + 1)));
        index_check_result after = expect_sound(1);
        uint32_t head = fcb(1)->hdr.delete_chain_head;
        uint32_t end = fcb(1)->hdr.logical_end;
        if (key_type == 0x10) {
            EXPECT_EQ(0u, after.deleted_nodes);
            EXPECT_EQ(before.leaves, after.leaves);
        } else {
            EXPECT_GT(after.deleted_nodes, 0u);
            EXPECT_EQ(before.leaves + before.interior_nodes - after.deleted_nodes,
                      after.leaves + after.interior_nodes);
        }
        if (key_type == 0x10) {
            // Nothing was released: new nodes always come from the end of the file.
            EXPECT_EQ(0u, head);
            add_keys(1, 30, 10, 100);
            EXPECT_GT(fcb(1)->hdr.logical_end, end);
        } else {
            // Keys that need new leaves again take the released nodes, the
            // last released first.
            add_keys(1, 12, 10, 20);
            EXPECT_NE(head, fcb(1)->hdr.delete_chain_head);
            EXPECT_EQ(end, fcb(1)->hdr.logical_end);
            node_buffer* b = node_get(state_current(), NODE_PROBE, head, fcb(1));
            ASSERT_NE(nullptr, b);
            EXPECT_FALSE(node_is_deleted(b));
        }
        expect_sound(1);
        ASSERT_EQ(0, CLSFIL(1, 0));
        STPUSR();
        std::filesystem::remove(path("reuse.idx"));
    }
}

// A node released by member 0 is taken by member 1 straight from its buffer
// (not read back from disk, where it is not yet marked deleted).
TEST_F(NodePool, ReleasedNodeChangesMembersInItsBuffer) {
    init(100, 1);
    create(1, "members.idx", 10, 0x00, 0, 1);
    ASSERT_EQ(0, CREMEM(1, 10, 0x0C, 0, 1));
    add_keys(1, 60, 10);
    add_keys(2, 3, 10);
    for (int i = 20; i < 40; ++i) ASSERT_EQ(0, DELCHK(1, key(i, 10).data(), uint32_t(i + 1)));
    uint32_t head = fcb(1)->hdr.delete_chain_head;
    ASSERT_NE(0u, head);
    // Member 1 needs new nodes now: it takes the released ones.
    add_keys(2, 40, 10, 100);
    EXPECT_NE(head, fcb(1)->hdr.delete_chain_head);
    node_buffer* b = node_get(state_current(), NODE_PROBE, head, fcb(2));
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(1, b->member);
    expect_sound(1);
    expect_sound(2);
    // A live node of member 1 is not member 0's: 69, and the walks of member
    // 0 never see it.
    EXPECT_EQ(nullptr, node_get(state_current(), NODE_FOR_DESCENT, head, fcb(1)));
    EXPECT_EQ(E_NODE_NOT_OF_INDEX, state_current()->error_code);
    ASSERT_EQ(0, CLSFIL(1, 0));
    ASSERT_EQ(0, OPNFIL(1, path("members.idx").c_str(), 0));
    EXPECT_EQ(43u, fcb(2)->hdr.entry_count);
    EXPECT_EQ(40u, fcb(1)->hdr.entry_count);
    expect_sound(1);
    expect_sound(2);
    // Loaded from disk, member 1's node is refused to member 0 and its buffer freed.
    EXPECT_EQ(nullptr, node_get(state_current(), NODE_FOR_DESCENT, head, fcb(1)));
    EXPECT_EQ(E_NODE_NOT_OF_INDEX, state_current()->error_code);
    EXPECT_EQ(nullptr, node_get(state_current(), NODE_PROBE, head, fcb(1)));
    ASSERT_EQ(0, CLSFIL(1, 0));
}

// A position left on a leaf that another member has taken over: NXTKEY
// continues from the key value, as after any stale position.
TEST_F(NodePool, StalePositionOnAnotherMembersNode) {
    init(100, 1);
    create(1, "stale.idx", 10, 0x00, 0, 1);
    ASSERT_EQ(0, CREMEM(1, 10, 0x00, 0, 1));
    add_keys(1, 60, 10);
    add_keys(2, 3, 10, 500);
    std::string out(10, '\0');
    ASSERT_EQ(31u, EQLKEY(1, key(30, 10).data()));
    for (int i = 25; i < 40; ++i) ASSERT_EQ(0, DELCHK(1, key(i, 10).data(), uint32_t(i + 1)));
    add_keys(2, 40, 10, 100);  // takes the released leaves
    EXPECT_EQ(41u, NXTKEY(1, out.data()));
    EXPECT_EQ(key(40, 10), out);
    EXPECT_EQ(0, state_current()->error_code);
    EXPECT_EQ(25u, PRVKEY(1, out.data()));
    ASSERT_EQ(0, CLSFIL(1, 0));
}

// Write-through: the nodes and the header are on disk when each call returns.
TEST_F(NodePool, WriteThroughHasEverythingOnDisk) {
    init(10, 1);
    create(1, "wt.idx", 10, 0x0C, 0, 0, FM_WRITE_THROUGH);
    add_keys(1, 30, 10);
    ASSERT_EQ(0, DELCHK(1, key(3, 10).data(), 4));
    const file_header& h = fcb(1)->hdr;
    std::string d = disk(path("wt.idx"));
    ASSERT_EQ(size_t(h.logical_end + 1), d.size());
    file_header on_disk{};
    header_decode(reinterpret_cast<const uint8_t*>(d.data()), &on_disk);
    EXPECT_EQ(h.root_node, on_disk.root_node);
    EXPECT_EQ(29u, on_disk.entry_count);
    EXPECT_EQ(h.logical_end, on_disk.logical_end);
    EXPECT_EQ(UPDATE_CHANGED, on_disk.update_flag);  // until the close
    // Every buffered node equals its bytes on disk.
    for (node_buffer* b = state_current()->node_buffers; b; b = b->next) {
        if (b->file_number != 1) continue;
        EXPECT_EQ('n', b->state);
        node_encode_header(b);
        EXPECT_EQ(0, std::memcmp(b->node, d.data() + b->position, 128)) << b->position;
    }
    ASSERT_EQ(0, CLSFIL(1, 0));
}

// Keys are read for key_length bytes only: exactly sized buffers (the
// sanitizer build sees any byte past them).
TEST_F(NodePool, KeysReadNoFurtherThanTheKeyLength) {
    init(10, 1);
    create(1, "exact.idx", 7, 0x0C, 1);
    for (uint32_t i = 1; i <= 40; ++i) {
        std::unique_ptr<uint8_t[]> k(new uint8_t[7]);
        std::memcpy(k.get(), "abc\0\0\0\0", 7);
        k[2] = uint8_t('a' + i % 20);
        ASSERT_EQ(0, ADDKEY(1, k.get(), i, 0));
        std::unique_ptr<uint8_t[]> out(new uint8_t[7]);
        EXPECT_NE(0u, GTEKEY(1, k.get(), out.get()));
        EXPECT_NE(0u, EQLKEY(1, out.get()));
    }
    std::unique_ptr<uint8_t[]> out(new uint8_t[7]);
    EXPECT_NE(0u, FRSKEY(1, out.get()));
    EXPECT_NE(0u, NXTKEY(1, out.get()));
    EXPECT_EQ(out.get(), GETCURKL(1, out.get()));
    ASSERT_EQ(0, CLSFIL(1, 0));
}

using NodePoolDeathTest = NodePool;

// Nodes the engine did not write reach the internal-error stop with their
// location, whatever call meets them.
TEST_F(NodePoolDeathTest, DamagedNodesStop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct damage_case {
        const char* label;
        size_t offset;  // in the root leaf
        std::vector<uint8_t> bytes;
        const char* stop;
    };
    const damage_case cases[] = {
        {"member byte", NH_MEMBER, {3}, "error #9603"},
        {"bytes_used past the node", NH_BYTES_USED, {0x00, 0x10}, "error #9601"},
        {"key count past the limit", NH_KEY_COUNT, {0xFF, 0x7F}, "error #9601"},
        {"leaf byte", NH_LEAF, {2}, "error #9601"},
        {"deleted mark on the root", NH_LEFT_LINK, {0xFF, 0xFF, 0xFF, 0xFF}, "error #9605"},
        {"element past bytes_used", 18 + 4, {0, 200}, "error #233"},
    };
    for (const damage_case& c : cases) {
        SCOPED_TRACE(c.label);
        init(10, 1);
        create(1, "bad.idx", 10, 0x0C, 0);
        add_keys(1, 3, 10);
        uint32_t root = fcb(1)->hdr.root_node;
        ASSERT_EQ(0, CLSFIL(1, 0));
        patch(path("bad.idx"), root + c.offset, c.bytes.data(), c.bytes.size());
        ASSERT_EQ(0, OPNFIL(1, path("bad.idx").c_str(), 0));
        std::string out(10, '\0');
        EXPECT_DEATH(GTEKEY(1, key(1, 10).data(), out.data()), c.stop);
        EXPECT_DEATH(DELCHK(1, key(1, 10).data(), 2), c.stop);
        ASSERT_EQ(0, CLSFIL(1, 0));
        STPUSR();
        std::filesystem::remove(path("bad.idx"));
    }
}

// Built with LX_CHECK_HINTS, a hint that disagrees with the full lookup
// stops with its location: a remembered buffer that claims a node the pool
// holds in another buffer, and a leaf taken for a key whose descent ends in
// another leaf. Neither can happen unless a bug breaks the pool or the tree;
// here the test breaks them in memory. Other builds skip this.
TEST_F(NodePoolDeathTest, HintThatDisagreesWithTheFullLookupStops) {
    if (!CHECK_HINTS) GTEST_SKIP() << "built without LX_CHECK_HINTS";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    init(40, 1);
    create(1, "hint.idx", 10, 0x00, 0);
    add_keys(1, 12, 10);  // four leaves of three keys under the root
    global_state* gs = state_current();
    std::string out(10, '\0');
    {
        SCOPED_TRACE("a second buffer claims the position's leaf");
        ASSERT_EQ(1u, FRSKEY(1, out.data()));
        node_buffer* spare = gs->node_buffers;
        while (spare && spare->file_number != -1) spare = spare->next;
        ASSERT_NE(nullptr, spare);
        node_buffer* held = index_file_of(fcb(1))->current_buffer;
        node_buffer saved = *spare;
        spare->position = held->position;
        spare->file_number = held->file_number;
        index_file_of(fcb(1))->current_buffer = spare;
        EXPECT_DEATH(NXTKEY(1, out.data()), "error #9610");
        *spare = saved;
        index_file_of(fcb(1))->current_buffer = held;
    }
    {
        SCOPED_TRACE("the descent for the found key ends in the leaf on its left");
        node_buffer* root = node_get(gs, NODE_PROBE, fcb(1)->hdr.root_node, fcb(1));
        ASSERT_NE(nullptr, root);
        ASSERT_FALSE(root->is_leaf);
        node_buffer* left = node_get(gs, NODE_PROBE, node_child(root, 1), fcb(1));
        node_buffer* right = node_get(gs, NODE_PROBE, node_child(root, 2), fcb(1));
        ASSERT_NE(nullptr, left);
        ASSERT_NE(nullptr, right);
        const std::string k(reinterpret_cast<const char*>(node_key(right, 1)), 10);  // the second leaf's first key
        const uint32_t record = node_record(right, 1);
        ASSERT_EQ(record, tree_search(gs, fcb(1), reinterpret_cast<const uint8_t*>(k.data()), FIND_EQUAL, nullptr));
        ASSERT_EQ(right, index_state_of(gs)->found_buffer);
        // The root's first element and the left leaf's high key now cover every key.
        std::memset(const_cast<uint8_t*>(node_key(root, 1)), 0xFF, 10);
        std::memset(node_high_key(left), 0xFF, 10);
        EXPECT_DEATH(delete_found_key(gs, fcb(1), reinterpret_cast<const uint8_t*>(k.data()), record, 1), "error #9611");
    }
    STPUSR();
}

// A deleted-node list that leads to a live node gives 25; the index stays usable.
TEST_F(NodePool, DamagedDeletedNodeListGives25) {
    init(10, 1);
    create(1, "list.idx", 10, 0x00, 0);
    add_keys(1, 3, 10);
    uint32_t root = fcb(1)->hdr.root_node;
    ASSERT_EQ(0, CLSFIL(1, 0));
    uint8_t head[4];
    put_u32(head, root);
    patch(path("list.idx"), FH_DELETE_CHAIN_HEAD, head, 4);
    ASSERT_EQ(0, OPNFIL(1, path("list.idx").c_str(), 0));
    int rc = 0;
    for (int i = 10; i < 40 && rc == 0; ++i) rc = ADDKEY(1, key(i, 10).data(), uint32_t(i + 1), 0);
    EXPECT_EQ(E_BAD_DELETED_NODE_LINK, rc);
    EXPECT_EQ(E_BAD_DELETED_NODE_LINK, state_current()->error_code);
    std::string out(10, '\0');
    EXPECT_EQ(1u, FRSKEY(1, out.data()));
    ASSERT_EQ(0, CLSFIL(1, 0));
}

}  // namespace

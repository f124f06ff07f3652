// tree.cpp: the walk over an index member read from disk.
#include "tools/lxq/tree.h"

#include "engine/core/chunk.h"
#include "engine/core/le.h"
#include "engine/index/node.h"

#include <cstring>

namespace {

// Reads index nodes straight from disk and follows their links, trusting no link before it is
// checked. walk_tree goes down level by level, passing nodes through load_node into one reused
// node_copy before the visitor sees them. deleted_nodes follows the separate chain of freed nodes
// and needs only their headers. Both bound their loops by the number of nodes the file can hold,
// so links that form a ring still end.
struct node_copy {
    std::vector<uint8_t> area;
    node_buffer b{};
};

// Whether pos can be a node of the index whose header is h: on a node
// boundary of a plain index file; inside a superfile host, behind a record
// header at a multiple of the host's node size (the index's node size and
// that header).
bool node_place(const file_header& h, uint32_t pos) {
    if (pos == 0 || h.node_size == 0) return false;
    if (h.superfile_member_id == 0) return pos % h.node_size == 0;
    return pos >= VH_LONG_SIZE && (pos - VH_LONG_SIZE) % (uint32_t(h.node_size) + VH_LONG_SIZE) == 0;
}

// Reads the node at pos into c and checks it: "" or the defect.
std::string load_node(const raw_file* f, const file_header& h, uint32_t pos, node_copy* c) {
    // Members keep no allocation fields of their own: the file's size bounds the nodes.
    if (!node_place(h, pos) || uint64_t(pos) + h.node_size > f->size)
        return "link to " + std::to_string(pos) + ", which is not a node of the file";
    c->area.assign(size_t(h.node_size) + NODE_SPARE, 0);
    if (!raw_read(f, pos, c->area.data(), h.node_size)) return "node " + std::to_string(pos) + " lies past the end";
    c->b = node_buffer{};
    c->b.data = c->area.data();
    c->b.node = c->area.data();
    c->b.position = pos;
    node_decode_header(&c->b);
    if (node_is_deleted(&c->b)) return "node " + std::to_string(pos) + " in the tree is a deleted node";
    if (c->b.member != uint8_t(h.member_number & 0xFF))
        return "node " + std::to_string(pos) + " belongs to member " + std::to_string(c->b.member);
    uint8_t leaf = c->b.is_leaf;
    if (leaf > 1) return "node " + std::to_string(pos) + " has leaf byte " + std::to_string(leaf);
    node_set_layout(&c->b, &h, leaf == 1);
    if (node_check_loaded(&c->b) != 0)
        return "node " + std::to_string(pos) + ": " + std::to_string(c->b.key_count) + " elements in " +
               std::to_string(c->b.bytes_used) + " bytes exceed its limits";
    if (node_check_elements(&c->b) != 0) return "node " + std::to_string(pos) + ": damaged element encoding";
    return "";
}

}  // namespace

// The node given to visit is overwritten by the next load, so the visitor must copy what it wants
// to keep. Visits made before a defect are not undone.
std::string walk_tree(const raw_file* f, const file_header& h, const std::function<void(const tree_visit&)>& visit) {
    if (h.root_node == 0) return "";
    // Must come before the division by node_size below.
    if (!index_header_valid(&h)) return "the key geometry of the header is damaged";
    uint64_t limit = f->size / h.node_size + 1;
    uint32_t first = h.root_node;
    node_copy c;
    for (int level = 0; level <= INDEX_MAX_DEPTH + 1; ++level) {
        uint32_t next_first = 0;
        int kind = -1;
        uint64_t steps = 0;
        for (uint32_t pos = first; pos != 0;) {
            if (++steps > limit) return "the right links of level " + std::to_string(level) + " do not end";
            std::string defect = load_node(f, h, pos, &c);
            if (!defect.empty()) return defect;
            // The first node of a level decides whether the level is leaves or interior, and the
            // others must agree.
            if (kind == -1) kind = c.b.is_leaf;
            if (c.b.is_leaf != kind) return "leaves and interior nodes on level " + std::to_string(level);
            if (!c.b.is_leaf && next_first == 0) {
                if (c.b.key_count == 0) return "empty interior node " + std::to_string(pos);
                // The next level starts at the first child of this level's leftmost node; right
                // links lead to the rest.
                next_first = node_child(&c.b, 1);
            }
            visit(tree_visit{level, c.b.is_leaf == 1, &c.b});
            pos = c.b.right_link;
        }
        if (kind == 1) return "";
        first = next_first;
        if (first == 0) return "";
    }
    return "more than " + std::to_string(INDEX_MAX_DEPTH) + " interior levels";
}

std::vector<uint32_t> deleted_nodes(const raw_file* f, const file_header& h, std::string* defect) {
    std::vector<uint32_t> out;
    defect->clear();
    if (h.node_size == 0) return out;
    uint64_t limit = f->size / h.node_size + 1;
    // An index inside a host has no end of its own: the host's size bounds it.
    uint64_t end = h.superfile_member_id ? f->size : uint64_t(h.logical_end) + 1;
    for (uint32_t pos = h.delete_chain_head; pos != 0;) {
        if (out.size() > limit) {
            *defect = "the deleted-node list does not end";
            break;
        }
        if (!node_place(h, pos) || pos >= end) {
            *defect = "the deleted-node list leads to " + std::to_string(pos) + ", not a node";
            break;
        }
        uint8_t head[NODE_HEADER_SIZE];
        if (!raw_read(f, pos, head, sizeof head)) {
            *defect = "the deleted-node list leads past the end";
            break;
        }
        uint32_t right = get_u32(head + NH_RIGHT_LINK);
        uint32_t left = get_u32(head + NH_LEFT_LINK);
        if (left != NODE_DELETED_MARK) {
            *defect = "node " + std::to_string(pos) + " on the deleted-node list is not a deleted node";
            break;
        }
        out.push_back(pos);
        pos = right;
    }
    return out;
}

// The bytes 41 00 7a give "41007a  |A.z|": anything outside 0x20 to 0x7E shows as a dot.
std::string key_text(const uint8_t* key, int length) {
    static const char digits[] = "0123456789abcdef";
    std::string hex, text;
    for (int i = 0; i < length; ++i) {
        hex += digits[key[i] >> 4];
        hex += digits[key[i] & 15];
        text += key[i] >= 0x20 && key[i] < 0x7F ? char(key[i]) : '.';
    }
    return hex + "  |" + text + "|";
}

// check.cpp: the structural walk over an index member.
//
// Levels are walked top-down. For each interior level its nodes are taken
// in right-link order and, for each element in order, the child is loaded
// and checked against the element; the children so visited must be exactly
// the next level's right-link chain. Nodes are copied into two private
// buffers (one for the parent, one for the child), so the walk needs no
// pool buffer and sees changed buffers as they are.
#include "engine/index/check.h"

#include "engine/core/errors.h"
#include "engine/core/memory.h"
#include "engine/core/page_cache.h"
#include "engine/index/node.h"
#include "engine/index/node_pool.h"

#include <cstdarg>
#include <cstring>

namespace {

// State of one check. The two buffers are separate so that a parent stays readable while its
// children are loaded one after another. io_error keeps a failed read apart from a defect: load
// returns false for both, and only this field tells them apart afterwards.
struct checker {
    global_state* gs;
    file_control_block* index;
    index_check_result* out;
    int k;
    uint32_t limit;
    node_buffer parent;
    node_buffer child;
    int io_error;
};

// Nodes kept as records of another file's space (a variable-length file's
// space index, an index inside a superfile) lie behind record headers, not
// on node boundaries.
bool nodes_as_records(const file_control_block* index) {
    // Either condition is enough. It lifts the rule that a position is a multiple of node_size,
    // both in load and in the deleted-node list.
    return index->hdr.superfile_member_id != 0 ||
           fcb_host(const_cast<file_control_block*>(index))->hdr.file_type != FILE_TYPE_INDEX;
}

// Counts each finding but keeps position and text of the first only, so out must be zeroed before
// the walk. The count is of findings, not of damaged nodes: one node can add several.
void defect(checker* c, uint32_t node, const char* format, ...) {
    if (c->out->defects++ != 0) return;
    c->out->defect_node = node;
    va_list args;
    va_start(args, format);
    wvsprintf_n(c->out->first_defect, sizeof c->out->first_defect, format, args);
    va_end(args);
}

// Loads the node at `position` into nb and checks it on its own. Returns
// true when it may be walked further.
bool load(checker* c, node_buffer* nb, uint32_t position) {
    // The checks run from cheap to deep, each relying on those before it: position, header, leaf
    // byte, layout, limits, element encoding, and only then the keys. A failure up to the encoding
    // returns false, because the elements could not be read reliably; keys out of order are
    // counted and the walk goes on.
    const file_header& h = c->index->hdr;
    uint32_t end = index_space_end(c->index);
    if (position == 0 || (!nodes_as_records(c->index) && position % h.node_size != 0) || position > end) {
        defect(c, position, "node position %lx is not a node of the file", position);
        return false;
    }
    int rc = node_snapshot(c->gs, c->index, position, nb->node);
    if (rc != E_OK) {
        c->io_error = rc;
        return false;
    }
    nb->position = position;
    node_decode_header(nb);
    if (node_is_deleted(nb)) {
        defect(c, position, "deleted node %lx in the tree", position);
        return false;
    }
    // The node holds only the low byte of the member number, so a member_number of 0x0102 is
    // matched against 0x02.
    if (nb->member != uint8_t(h.member_number & 0xFF)) {
        defect(c, position, "node %lx belongs to member %d", position, nb->member);
        return false;
    }
    uint8_t leaf = nb->is_leaf;
    if (leaf > 1) {
        defect(c, position, "node %lx has leaf byte %d", position, leaf);
        return false;
    }
    // The layout depends on the leaf byte, so that byte must have been found to be 0 or 1 before
    // this, and the limit check has to come after it.
    node_set_layout(nb, &h, leaf == 1);
    if (node_check_loaded(nb) != 0) {
        defect(c, position, "node %lx: %d elements in %d bytes exceed its limits", position, nb->key_count,
               nb->bytes_used);
        return false;
    }
    if (node_check_elements(nb) != 0) {
        defect(c, position, "node %lx: damaged element encoding", position);
        return false;
    }
    uint8_t previous[KEY_MAX];
    for (int i = 1; i <= nb->key_count; ++i) {
        const uint8_t* key = node_key(nb, i);
        // Equal keys count as a defect too: 5, 7, 7 is reported at element 3.
        if (i > 1 && compare_keys(previous, key, c->k) >= 0) {
            defect(c, position, "node %lx: element %d not above element %d", position, i, i - 1);
        }
        std::memcpy(previous, key, size_t(c->k));
    }
    // The last key may equal the high key but not pass it. The key_count test also matters because
    // previous is not filled in for an empty leaf.
    if (nb->is_leaf && nb->key_count > 0 && compare_keys(previous, node_high_key(nb), c->k) > 0) {
        defect(c, position, "leaf %lx: last key above its high key", position);
    }
    return true;
}

// High key of a loaded node: the slot of a leaf, the last key of an
// interior node (which has at least one element).
void high_key_of(node_buffer* nb, uint8_t* out, int k) {
    if (nb->is_leaf) {
        std::memcpy(out, node_high_key(nb), size_t(k));
    } else {
        std::memcpy(out, node_key(nb, nb->key_count), size_t(k));
    }
}

bool all_ones(const uint8_t* key, int k) {
    for (int i = 0; i < k; ++i)
        if (key[i] != 0xFF) return false;
    return true;
}

// Follows the right links from the head in the host's header. It reads with node_snapshot instead
// of load, which would refuse each of these nodes as deleted, and it overwrites the child buffer,
// so it must run after the walk.
void check_deleted_list(checker* c) {
    file_control_block* host = fcb_host(c->index);
    uint32_t position = host->hdr.delete_chain_head;
    uint32_t steps = 0;
    while (position != 0 && c->io_error == E_OK) {
        // Ends a list that loops. With a limit of 5 and two nodes linked to each other, five steps
        // are taken and the sixth is reported.
        if (++steps > c->limit) {
            defect(c, 0, "deleted-node list does not end");
            return;
        }
        if ((!nodes_as_records(c->index) && position % c->index->hdr.node_size != 0) ||
            position > index_space_end(c->index)) {
            defect(c, 0, "deleted-node list leads to %lx, not a node", position);
            return;
        }
        int rc = node_snapshot(c->gs, c->index, position, c->child.node);
        if (rc != E_OK) {
            c->io_error = rc;
            return;
        }
        c->child.position = position;
        node_decode_header(&c->child);
        // A released node has the mark in its left link and the next list position in its right
        // link, so the mark in the right link is refused as well.
        if (c->child.left_link != NODE_DELETED_MARK || c->child.right_link == NODE_DELETED_MARK) {
            defect(c, position, "node %lx on the deleted-node list is not a deleted node", position);
            return;
        }
        c->out->deleted_nodes++;
        position = c->child.right_link;
    }
}

// Each pass of the outer loop takes one interior level as parents and checks the level below as
// children. A plain return means finished, a defect too severe to go on, or a failed read; the
// caller tells them apart by out and io_error.
void walk(checker* c) {
    const file_header& h = c->index->hdr;
    int k = c->k;
    if (h.root_node == 0) {
        if (h.entry_count != 0) defect(c, 0, "empty index with entry_count %lu", h.entry_count);
        return;
    }
    uint8_t key[KEY_MAX];
    uint8_t high[KEY_MAX];
    uint8_t lower[KEY_MAX];
    uint8_t parent_high[KEY_MAX];
    if (!load(c, &c->parent, h.root_node)) return;
    if (c->parent.right_link != 0 || c->parent.left_link != 0) defect(c, h.root_node, "root has neighbours");
    c->out->depth = 1;
    // A root that is a leaf is the whole tree: there is no parent element to compare with, so its
    // high key and first_leaf are checked here.
    if (c->parent.is_leaf) {
        c->out->leaves = 1;
        c->out->keys = c->parent.key_count;
        if (c->parent.key_count == 0) c->out->empty_leaves = 1;
        if (!all_ones(node_high_key(&c->parent), k)) defect(c, h.root_node, "root leaf high key is not all 0xFF");
        if (h.first_leaf != h.root_node) defect(c, 0, "first_leaf %lx is not the leftmost leaf", h.first_leaf);
        return;
    }
    uint32_t level_first = h.root_node;
    for (;;) {
        // depth is the number of the level about to be walked, so this also stops child links that
        // lead back up. With the limit of 10, ten interior levels pass and the leaves below them
        // make depth 11.
        if (c->out->depth > INDEX_MAX_DEPTH) {
            defect(c, level_first, "more than %d interior levels", INDEX_MAX_DEPTH);
            return;
        }
        uint32_t next_first = 0;
        // The child that the right links say comes next. This and the state below belong to the
        // whole level and are not reset per parent, so the checks also hold across the border
        // between two parents.
        uint32_t cursor = 0;
        uint32_t previous_child = 0;
        bool has_lower = false;
        bool has_parent_high = false;
        int child_leaf = -1;
        uint32_t steps = 0;
        for (uint32_t p_pos = level_first; p_pos != 0;) {
            if (++steps > c->limit) {
                defect(c, p_pos, "right links of a level do not end");
                return;
            }
            // An interior node below the root is loaded twice, first as a child and then as a
            // parent, so a key-order defect in it is counted twice.
            if (!load(c, &c->parent, p_pos)) return;
            node_buffer* p = &c->parent;
            c->out->interior_nodes++;
            if (p->is_leaf) {
                defect(c, p_pos, "leaf %lx on an interior level", p_pos);
                return;
            }
            if (p->key_count == 0) {
                defect(c, p_pos, "empty interior node %lx", p_pos);
                return;
            }
            if (p->left_link != 0) defect(c, p_pos, "interior node %lx has a left link", p_pos);
            // The first key must be strictly above the last key of the parent to the left: after
            // 40, a node starting with 40 is reported and one starting with 41 is not.
            if (has_parent_high && compare_keys(node_key(p, 1), parent_high, k) <= 0) {
                defect(c, p_pos, "node %lx starts below its left neighbour's high key", p_pos);
            }
            for (int i = 1; i <= p->key_count; ++i) {
                std::memcpy(key, node_key(p, i), size_t(k));
                uint32_t child = node_child(p, i);
                if (next_first == 0) {
                    next_first = child;
                    cursor = child;
                }
                // Example: for elements leading to A and B, cursor starts as A, then takes A's
                // right link, which must be B. A chain that ends early leaves cursor 0 and is
                // caught here as well.
                if (child != cursor) {
                    defect(c, p_pos, "element %d of %lx leads to %lx, the level continues with %lx", i, p_pos, child,
                           cursor);
                    return;
                }
                if (!load(c, &c->child, child)) return;
                node_buffer* ch = &c->child;
                // The first child decides whether the level below is leaves or interior nodes; the
                // others must agree.
                if (child_leaf == -1) child_leaf = ch->is_leaf;
                if (ch->is_leaf != child_leaf) {
                    defect(c, child, "node %lx: leaves and interior nodes on one level", child);
                    return;
                }
                // An empty interior child has no high key to read.
                if (!ch->is_leaf && ch->key_count == 0) {
                    defect(c, child, "empty interior node %lx", child);
                    return;
                }
                high_key_of(ch, high, k);
                if (compare_keys(high, key, k) != 0) {
                    defect(c, child, "high key of %lx differs from its element %d in %lx", child, i, p_pos);
                }
                // Empty leaves are legal and have no first key to compare, hence the key_count
                // test. Their high key still becomes the lower bound for the next node.
                if (has_lower && ch->key_count > 0 && compare_keys(node_key(ch, 1), lower, k) <= 0) {
                    defect(c, child, "node %lx starts below its left neighbour's high key", child);
                }
                if (ch->is_leaf) {
                    c->out->leaves++;
                    c->out->keys += ch->key_count;
                    if (ch->key_count == 0) c->out->empty_leaves++;
                    // previous_child is 0 for the first child of the level, so the leftmost leaf
                    // must have left link 0.
                    if (ch->left_link != previous_child) {
                        defect(c, child, "leaf %lx links left to %lx, not %lx", child, ch->left_link, previous_child);
                    }
                    if (previous_child == 0 && h.first_leaf != child) {
                        defect(c, 0, "first_leaf %lx is not the leftmost leaf %lx", h.first_leaf, child);
                    }
                } else {
                    if (ch->left_link != 0) defect(c, child, "interior node %lx has a left link", child);
                }
                std::memcpy(lower, high, size_t(k));
                has_lower = true;
                previous_child = child;
                cursor = ch->right_link;
            }
            // Copied because the parent buffer is overwritten when the next node of the level is
            // loaded.
            std::memcpy(parent_high, node_key(p, p->key_count), size_t(k));
            has_parent_high = true;
            p_pos = p->right_link;
        }
        // parent_high now holds the last key of the rightmost node. It is always set here, since a
        // level has at least one node and empty ones have already ended the walk.
        if (!all_ones(parent_high, k)) defect(c, level_first, "rightmost high key of a level is not all 0xFF");
        // The last child must have right link 0; otherwise the chain holds nodes that no parent
        // element leads to.
        if (cursor != 0) {
            defect(c, cursor, "level continues past its parent's last child with %lx", cursor);
            return;
        }
        // Counts the level of the children, so a root directly above its leaves gives depth 2.
        c->out->depth++;
        if (child_leaf == 1) return;
        level_first = next_first;
    }
}

}  // namespace

int index_check(global_state* gs, file_control_block* index, index_check_result* out) {
    *out = index_check_result{};
    // Must come first: key_length and node_size from this header size the buffers and steer every
    // later check. A damaged header is a verdict, not a failure, so the call returns E_OK with one
    // defect.
    if (!index_header_valid(&index->hdr)) {
        out->defects = 1;
        std::strcpy(out->first_defect, "key geometry of the header is damaged");
        return E_OK;
    }
    checker c{};
    c.gs = gs;
    c.index = index;
    c.out = out;
    c.k = index->hdr.key_length;
    c.limit = index_node_limit(index);
    uint32_t size = uint32_t(index->hdr.node_size) + NODE_SPARE;
    c.parent.data = static_cast<uint8_t*>(sized_alloc(gs, size));
    c.child.data = static_cast<uint8_t*>(sized_alloc(gs, size));
    if (!c.parent.data || !c.child.data) {
        sized_free(gs, c.parent.data);
        sized_free(gs, c.child.data);
        return set_error(E_POOL_ALLOC);
    }
    c.parent.node = c.parent.data;
    c.child.node = c.child.data;
    walk(&c);
    // Compared only after a walk without defects, since one that stopped early has counted only
    // part of the leaves.
    if (c.io_error == E_OK && out->defects == 0 && out->keys != index->hdr.entry_count) {
        defect(&c, 0, "entry_count %lu, the leaves hold %lu keys", index->hdr.entry_count, out->keys);
    }
    // Runs even when the tree has defects or is empty, as the list does not depend on the tree.
    if (c.io_error == E_OK) check_deleted_list(&c);
    sized_free(gs, c.parent.data);
    sized_free(gs, c.child.data);
    return c.io_error;
}

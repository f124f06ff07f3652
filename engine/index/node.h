// node.h: the index node format and the operations on the elements of one
// node held in a node buffer: key comparison, the index geometry computed at
// creation, reading, searching, inserting and removing elements, and the
// byte work of a split. Nothing here does I/O or allocates; nodes are found,
// loaded and written by node_pool.h. The geometry of a new index is computed
// by header_index_geometry (engine/core/header.h). Callers: engine/index.
//
// Every index is a B-link tree: nodes of a level are chained left to right,
// leaves also right to left, and every node knows its high key (the largest
// key it may hold), so a walk that lands too far left moves right.
//
// Node on disk (node_size bytes at its position), little-endian:
//   off size
//    0   4   right_link   right neighbour, 0 = rightmost; deleted node: next deleted node
//    4   4   left_link    leaves: left neighbour, 0 = leftmost; interior 0;
//                         0xFFFFFFFF marks a deleted node
//    8   2   key_count    number of elements
//   10   2   bytes_used   bytes of the key area taken by the elements
//   12   4   reserved     not interpreted; a new node keeps what the buffer held
//   16   1   member       low byte of the owning member's number
//   17   1   leaf         1 = leaf, 0 = interior node
//   18       key area     elements from offset 0 in ascending key order; in a
//                         leaf also the high-key slot (K bytes, uncompressed) at
//                         leaf_highkey_offset and, in transaction mode, a
//                         reserve area of leaf_key_limit x 4 bytes behind it
//
// Keys are K = key_length bytes. In a duplicate index the last 4 bytes are
// the record position, high byte first, so equal values sort by position and
// every stored key is unique; C = K - 4 is then the compressible part (else
// C = K). Element layouts:
//   leaf, unique          record position (4, LE), key part
//   leaf, duplicates      key part (C bytes compressed, then the 4 suffix bytes)
//   interior, unique      child position (4, LE), key part
//   interior, duplicates  child position (4, LE), key part with its suffix
// Key part without compression: the key in full (all elements the same
// length). With compression (key_type bits):
//   0x04: one byte L, the number of leading bytes equal to the previous
//         element's key in this node (0 for the first element)
//   0x08: one byte T, the number of trailing bytes of the C-byte part equal to
//         pad_byte that are not stored
//   then bytes L .. C-T-1 of the key, then (duplicates) the 4 suffix bytes.
// L + T <= C. A key is rebuilt from the previous rebuilt key's first L bytes,
// the stored bytes and T pad bytes, so compressed elements are read in order
// from the first. The engine also keeps L(i) + T(i-1) <= C: an element never
// shares bytes that its predecessor does not store, so removing the
// predecessor can always hand the shared bytes over.
//
// Interior element i holds the child covering keys above element i-1's key
// up to element i's key, which is that child's high key; the last key is the
// node's high key (all 0xFF on the rightmost path).
#pragma once
#include "engine/core/header.h"
#include "engine/core/le.h"
#include "engine/core/state.h"

#include <bit>
#include <cstdint>
#include <cstring>

enum : int {
    NODE_SPARE = 262,      // room behind the node for one element more than it holds
    INDEX_MAX_DEPTH = 10,  // interior levels a tree may have
};

// A node buffer's offsets into the key area and the room behind it are 16
// bits (spare_end is the largest): the engine refuses a node size for which
// they would not be.
static_assert(uint32_t(MAX_NODE_SECTORS) * SECTOR_SIZE - NODE_HEADER_SIZE + NODE_SPARE <= 0xFFFFu);
static_assert(uint32_t(MAX_NODE_SECTORS + 1) * SECTOR_SIZE - NODE_HEADER_SIZE + NODE_SPARE > 0xFFFFu);

// Node header offsets.
enum : uint16_t {
    NH_RIGHT_LINK = 0,
    NH_LEFT_LINK = 4,
    NH_KEY_COUNT = 8,
    NH_BYTES_USED = 10,
    NH_RESERVED = 12,
    NH_MEMBER = 16,
    NH_LEAF = 17,
};
inline constexpr uint32_t NODE_DELETED_MARK = 0xFFFFFFFFu;  // left_link of a deleted node

// Both compression bits of the key type.
enum : int { KEYTYPE_COMPRESSION = KEYTYPE_LEADING | KEYTYPE_TRAILING };

// Element layout codes.
enum : uint8_t {
    NODE_LAYOUT_DUP_LEAF = 0,      // leaf of a duplicate index: no pointer word
    NODE_LAYOUT_POINTER = 1,       // pointer word in front of the key (unique index)
    NODE_LAYOUT_DUP_INTERIOR = 3,  // interior node of a duplicate index
};

// node_search modes and its negative answers.
enum : int {
    SEARCH_EXACT = 0,   // an element equal to the target, else NODE_NOT_HERE
    SEARCH_SCAN = 1,    // first element >= target; empty leaves and a node
                        // whose elements are all smaller move right
    SEARCH_LOCATE = 2,  // first element >= target
};
enum : int {
    NODE_GO_RIGHT = -1,    // the target lies right of this node
    NODE_NOT_HERE = -2,    // not in this node
    NODE_IS_DELETED = -3,  // the node has been released
};

// Locations of the internal-error stops of the index layer's node checks.
enum : int16_t {
    STOP_BINARY_SEARCH = 207,   // binary search window empty
    STOP_CHILD_OF_LEAF = 209,   // child position asked of a duplicate leaf
    STOP_ELEMENT_NUMBER = 232,  // element number outside the node
    STOP_ELEMENT_BAD = 233,     // element with L + T > C, or running past bytes_used
    STOP_INSERT_STATE = 235,    // insertion position not left by a search
    STOP_INSERT_SHARE = 236,    // following element would lose more than was added
    STOP_REMOVE_SHARE = 238,    // following element needs bytes the removed one lacks
    STOP_NODE_HEADER = 9601,    // loaded node: count or bytes past its limits, bad leaf byte
    STOP_SPLIT_POINT = 9606,    // no split point leaves both halves within their nodes
    // Builds with LX_CHECK_HINTS only:
    STOP_HINT_FORM = 9612,      // a decoded form, or a search through it, disagrees with the node's bytes
};

// True when the key geometry of an index header is one the engine could
// have written: key length 1..255 (at least 4 with duplicates), no refused
// key type bits, node and key areas that agree, a high-key slot (and in
// transaction mode the reserve area behind it) inside the key area, room for
// three elements. Node access relies on it.
bool index_header_valid(const file_header* h);

// Compares `length` bytes of a and b as unsigned bytes: 0 when equal, else
// +p or -p by the sign of a's byte at the first difference, p its 1-based
// position (so |result| - 1 bytes are equal). The only key comparison.
inline int16_t compare_keys(const uint8_t* a, const uint8_t* b, int length);

// Trailing bytes of the first `length` bytes of key equal to pad.
int key_pad_count(const uint8_t* key, int length, uint8_t pad);

// ---- node buffers ----------------------------------------------------------
// Sets the layout values of b for a node of the index whose header is h
// (which index_header_valid accepts): leaf or interior, element layout,
// fixed slot and limits; clears the decoding state. b->node must point at
// the node image.
void node_set_layout(node_buffer* b, const file_header* h, bool is_leaf);
// Copies the 18-byte header from the image into b's fields / back.
void node_decode_header(node_buffer* b);
void node_encode_header(node_buffer* b);
// Checks a node just read, after its header was decoded and its layout set:
// a deleted node is accepted as it is; a live one must have its leaf byte 0
// or 1, bytes_used within its fixed slot, key_count within its limit and,
// uncompressed, bytes_used equal to key_count elements. Returns 0, or the
// location of the failed check (the caller stops with it).
int node_check_loaded(const node_buffer* b);
// Walks every element of a node that passed node_check_loaded without
// stopping: each must lie within bytes_used with L + T <= C, the first
// must have L = 0, each must share no byte its predecessor does not store,
// and the last must end exactly at bytes_used. Returns 0 or the location
// (STOP_ELEMENT_BAD) of the first defect. Leaves no current element.
int node_check_elements(node_buffer* b);
// Forgets the current element and drops the decoded form (after the node's
// bytes were changed other than through node_insert, node_append,
// node_remove or node_split).
void node_clear_decoding(node_buffer* b);
inline bool node_is_deleted(const node_buffer* b) { return b->left_link == NODE_DELETED_MARK; }
inline bool node_has_pointer(const node_buffer* b) { return b->layout != NODE_LAYOUT_DUP_LEAF; }
// Whether the node is within its fixed slot and element limit.
inline bool node_fits(const node_buffer* b) {
    return b->bytes_used <= b->fixed_slot && b->key_count <= b->element_limit;
}
// The leaf's high-key slot (K bytes).
inline uint8_t* node_high_key(node_buffer* b) { return b->keys + b->fixed_slot; }

// ---- the decoded form of a compressed node ----------------------------------
// Compressed elements can only be rebuilt in order from the first, because
// each shares its first L bytes with the key in front of it. The decoded
// form lets any element be rebuilt from a few. Every key of the node shares
// its first form_prefix bytes (S, at most what element 1 stores). For each
// element i the form keeps its offset in the key area, its window (key
// bytes S .. S+3 as a big-endian number, 0 past K) and its parent (the
// nearest element in front of it that shares fewer leading bytes; none
// when L(i) <= S + 4). Element i's key is its own stored bytes at L(i), in
// front of them bytes L(p) .. L(i)-1 of its parent p, which p stores
// itself, in front of those the bytes p's parent stores, and so on down to
// an element without a parent, whose bytes in front of its own are its
// window's and, in front of those, element 1's.
// So any element is reached without reading the ones in front of it, and
// a search compares the target's first S bytes once, then halves the node
// over the windows as over numbers and rebuilds only the keys whose window
// equals the target's.
//
// The entries lie in a slot that the node pool hands out: b->form holds
// form_capacity offsets, then as many links (the distance from an element
// to its parent, 0 = none), 16 bits each, then as many windows of 32; the
// stored bytes are the same with or without a form.
// A small node's form may instead lie in place, in the bytes of its own
// buffer behind the room for the node and one element more, which nothing
// else uses (node_form_in_place_capacity): b->form holds form_capacity
// offsets, then as many windows of 16 bits (key bytes S .. S+1), and no
// links: an element that shares more than S + 2 bytes finds its parent by
// reading the leading counts in front of it one by one, which in a node
// of so few elements costs less than the memory the links would take. A form describes the
// node while node_form_in_step: built from the bytes by node_form_build,
// kept in step by node_insert, node_append, node_remove and node_split,
// and dropped by node_clear_decoding, which every other change of a node's
// bytes calls. A node whose elements break the rule that L(i) + T(i-1) <= C
// gets no form (it is read element by element). Nodes without compression
// never have one.
enum : int {
    NODE_FORM_ENTRY_BYTES = 8,           // bytes of a slot per element
    NODE_FORM_IN_PLACE_ENTRY_BYTES = 4,  // bytes of a form in place per element
};

inline bool node_form_in_step(const node_buffer* b) {
    return b->form_valid && b->form_count == b->key_count && b->form_bytes == b->bytes_used;
}
// Rebuilds the entries of elements from..key_count from the node's bytes,
// those in front being in step (from = 1: the whole form). Returns whether
// the form is then in step: false (and the form dropped) when b has no
// slot, the slot is too small, the node has no compression, or its
// elements are damaged or break the sharing rule above.
bool node_form_build(node_buffer* b, int from);
// Puts the current element's key into b->rebuilt when a search through the
// form left it to be rebuilt when read (or forgets the current element
// when the form no longer describes the node).
void node_settle_current(node_buffer* b);
// Elements a form in place in b's buffer can describe: the whole bytes
// behind the key area, the room for an element of the longest kind and the
// alignment, over NODE_FORM_IN_PLACE_ENTRY_BYTES (0 without compression).
// The buffer must be as large as the pool makes it for b's node size.
int node_form_in_place_capacity(const node_buffer* b);
// Whether b's form, for n elements, is to lie in place: the room holds more
// than n elements (room for an insertion), and as many as the node holds
// of its longest elements (so that insertions seldom outgrow it).
bool node_form_suits_in_place(const node_buffer* b, int n);
// Puts b's form in place (capacity as above; no slot is held); the form is
// not yet in step (node_form_build makes it).
void node_form_put_in_place(node_buffer* b);
// Copies the entries of b's first key_count elements from the slot `from`
// (of `capacity` elements, not a form in place) into b's slot, which must
// be as large and not in place either.
void node_form_copy(node_buffer* b, const uint16_t* from, int capacity);
// The form no longer describes the node (its slot stays).
inline void node_form_drop(node_buffer* b) {
    if (b->cur_pending) node_settle_current(b);
    b->form_valid = 0;
}

// ---- elements ----------------------------------------------------------------
// Full key of element i (1..key_count), which becomes the current element.
// The pointer is valid until the node changes; uncompressed it points into
// the node. Stops 232 (no such element) or 233 (element damaged).
inline const uint8_t* node_key(node_buffer* b, int i);
// Child position of element i of an interior node (stops 209 on a duplicate
// leaf, 232, 233). Element i becomes current.
inline uint32_t node_child(node_buffer* b, int i);
// Record position of leaf element i (from the suffix in duplicate indexes).
inline uint32_t node_record(node_buffer* b, int i);
// The out-of-line parts of node_key, node_child and node_record:
// compressed nodes and the stops.
const uint8_t* node_key_decoded(node_buffer* b, int i);
uint32_t node_child_decoded(node_buffer* b, int i);
uint32_t node_record_decoded(node_buffer* b, int i);
// Overwrites the pointer word of element i (layouts with a pointer), also in
// the rebuilt copy when i is current.
void node_set_pointer(node_buffer* b, int i, uint32_t value);
// End offset in the key area of element i (0 for i = 0). May change the
// current element.
int node_element_end(node_buffer* b, int i);

// Searches b for target (K bytes) in `mode`. Returns the element number, or
// NODE_GO_RIGHT, NODE_NOT_HERE or NODE_IS_DELETED; leaves in gs's index
// state (index_state.h) search_index (element found or insertion point: n + 1 past the last
// element, 0 in an empty node), search_compare (target against that
// element), search_prev_compare and search_prev_pad (against the element in
// front, 0 when none). The element at search_index, if any, is current.
int node_search(global_state* gs, node_buffer* b, const uint8_t* target, int mode);

// Inserts (key, pointer) in front of the current element when
// search_compare < 0, or after it (or into the empty node) when it is 0,
// as the last node_search left it; search_prev_compare and search_prev_pad
// describe the element in front. Adds 1 to key_count. The node may then pass
// its fixed slot by up to one element (the buffer's spare room). Afterwards
// the element that followed is current (the new one when none followed).
// Stops 235 (search_compare > 0 or search_prev_compare < 0), 236.
void node_insert(global_state* gs, node_buffer* b, const uint8_t* key, uint32_t pointer);
// Inserts (key, pointer) as the last element (the node's elements must all
// be smaller), which becomes the current element. With leading compression
// its leading count is taken from the last element; `share` false stores it
// with leading count 0. The node may then pass its fixed slot by up to one
// element. Stops 233 (no room in the buffer, or a damaged element).
inline void node_append(node_buffer* b, const uint8_t* key, uint32_t pointer, bool share);
// The out-of-line part of node_append: compressed nodes and the stop.
void node_append_decoded(node_buffer* b, const uint8_t* key, uint32_t pointer, bool share);

// Removes the current element. Returns 1 when it was the last element, else
// 0, the following element then being current under the same number.
// Stops 232 (no current element), 233, 238.
int node_remove(node_buffer* b);

// Split point t of a node holding h = key_count elements that no longer
// fits: elements 1..t stay, t+1..h move to a new node. `rule` 0 splits in the
// middle ((h + 1) / 2), 1 late (6h / 7, for ascending keys), any other value
// early (h / 7 + 1, for descending keys); with leading compression the
// point moves so that the left part is not too small. The point always
// leaves both halves within their fixed slot and element limit (stop 9606 if
// no such point exists, which our own nodes never give).
int node_split_point(node_buffer* b, int rule);
// Moves elements t+1..h of b into the empty node nb of the same level:
// element t+1 rebuilt in full as nb's first element, the rest copied as
// stored. split_key gets element t's full key. Leaves: nb's high key becomes
// saved_high (b's high key before the insertion), b's becomes split_key.
// Links are the caller's.
void node_split(node_buffer* b, node_buffer* nb, int t, const uint8_t* saved_high, uint8_t* split_key);

// ---- inline parts ------------------------------------------------------------------

// compare_keys over bytes from..length-1 of a and b, the bytes in front
// being known equal: the same answer as over the whole length. Eight bytes
// at a time; the first differing byte of a word is found from the lowest
// set bit of the words' difference (the host is little-endian).
inline int16_t compare_key_bytes(const uint8_t* a, const uint8_t* b, int from, int length) {
    static_assert(std::endian::native == std::endian::little);
    int i = from;
    for (; i + 8 <= length; i += 8) {
        uint64_t x = 0;
        uint64_t y = 0;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        if (x != y) {
            i += std::countr_zero(x ^ y) >> 3;
            return int16_t(a[i] > b[i] ? i + 1 : -(i + 1));
        }
    }
    if (i < length && length >= 8) {
        // The last bytes as one word that ends at `length`: the bytes it
        // shares with the words above are equal, so the first difference in
        // it lies at or after i.
        uint64_t x = 0;
        uint64_t y = 0;
        std::memcpy(&x, a + length - 8, 8);
        std::memcpy(&y, b + length - 8, 8);
        if (x == y) return 0;
        i = length - 8 + (std::countr_zero(x ^ y) >> 3);
        return int16_t(a[i] > b[i] ? i + 1 : -(i + 1));
    }
    for (; i < length; ++i) {
        if (a[i] != b[i]) return int16_t(a[i] > b[i] ? i + 1 : -(i + 1));
    }
    return 0;
}

inline int16_t compare_keys(const uint8_t* a, const uint8_t* b, int length) { return compare_key_bytes(a, b, 0, length); }

// Copies n = W .. 2W bytes as two overlapping words of W bytes (W the size
// of Word), both read before either is written (so the areas may overlap).
template <typename Word>
inline void move_two(uint8_t* to, const uint8_t* from, int n) {
    Word x = 0;
    Word y = 0;
    std::memcpy(&x, from, sizeof(Word));
    std::memcpy(&y, from + n - int(sizeof(Word)), sizeof(Word));
    std::memcpy(to, &x, sizeof(Word));
    std::memcpy(to + n - int(sizeof(Word)), &y, sizeof(Word));
}
// n = 8 .. 16.
inline void move_two_words(uint8_t* to, const uint8_t* from, int n) { move_two<uint64_t>(to, from, n); }

// Copies n bytes of a key (0 .. 4 + KEY_MAX); the areas may overlap. The
// usual lengths (8 to 32 bytes) are moved as words without a call, every
// word read before any is written.
inline void key_move(uint8_t* to, const uint8_t* from, int n) {
    if (n >= 8 && n <= 16) {
        move_two_words(to, from, n);
    } else if (n > 16 && n <= 32) {
        uint64_t w[4];
        std::memcpy(&w[0], from, 8);
        std::memcpy(&w[1], from + 8, 8);
        std::memcpy(&w[2], from + n - 16, 8);
        std::memcpy(&w[3], from + n - 8, 8);
        std::memcpy(to, &w[0], 8);
        std::memcpy(to + 8, &w[1], 8);
        std::memcpy(to + n - 16, &w[2], 8);
        std::memcpy(to + n - 8, &w[3], 8);
    } else {
        std::memmove(to, from, size_t(n));
    }
}

// Makes element i of an uncompressed node current when it lies within the
// node; false (nothing changed) for a compressed node or any other i.
inline bool node_position_fixed(node_buffer* b, int i) {
    if (b->compression != 0 || i < 1 || i > b->key_count) return false;
    int len = (b->layout == NODE_LAYOUT_DUP_LEAF ? 0 : 4) + b->key_length;
    int offset = (i - 1) * len;
    if (offset + len > b->bytes_used) return false;
    b->cur_element = uint16_t(i);
    b->cur_offset = uint16_t(offset);
    b->cur_length = uint16_t(len);
    b->cur_pad = 0;
    return true;
}

inline const uint8_t* node_key(node_buffer* b, int i) {
    if (node_position_fixed(b, i)) return b->keys + b->cur_offset + (b->layout == NODE_LAYOUT_DUP_LEAF ? 0 : 4);
    return node_key_decoded(b, i);
}

inline uint32_t node_child(node_buffer* b, int i) {
    if (b->layout == NODE_LAYOUT_DUP_LEAF || !node_position_fixed(b, i)) return node_child_decoded(b, i);
    return get_u32(b->keys + b->cur_offset);
}

// Uncompressed elements all have one length and lie one after another:
// the element goes at bytes_used.
inline void node_append(node_buffer* b, const uint8_t* key, uint32_t pointer, bool share) {
    const int pointer_bytes = b->layout == NODE_LAYOUT_DUP_LEAF ? 0 : 4;
    const int len = pointer_bytes + b->key_length;
    const int offset = b->bytes_used;
    if (b->compression != 0 || offset != b->key_count * len || offset + len > b->spare_end) {
        node_append_decoded(b, key, pointer, share);
        return;
    }
    uint8_t* e = b->keys + offset;
    if (pointer_bytes) put_u32(e, pointer);
    key_move(e + pointer_bytes, key, b->key_length);
    b->bytes_used = uint16_t(offset + len);
    b->key_count = uint16_t(b->key_count + 1);
    b->cur_element = b->key_count;
    b->cur_offset = uint16_t(offset);
    b->cur_length = uint16_t(len);
    b->cur_pad = 0;
}

inline uint32_t node_record(node_buffer* b, int i) {
    if (!node_position_fixed(b, i)) return node_record_decoded(b, i);
    const uint8_t* e = b->keys + b->cur_offset;
    if (b->layout == NODE_LAYOUT_DUP_LEAF) return get_be32(e + b->key_part);
    return get_u32(e);
}

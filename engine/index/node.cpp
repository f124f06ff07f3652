// node.cpp: elements of one node: decoding, search, insertion, removal and
// the byte work of a split. All work is done in place in the node buffer.
#include "engine/index/node.h"

#include "engine/core/errors.h"
#include "engine/core/le.h"
#include "engine/index/index_state.h"

#include <cstring>

namespace {

// Bytes of the pointer word and of the compression bytes of an element.
inline int pointer_bytes(const node_buffer* b) { return b->layout == NODE_LAYOUT_DUP_LEAF ? 0 : 4; }
inline int compression_bytes(const node_buffer* b) {
    return ((b->compression & KEYTYPE_LEADING) ? 1 : 0) + ((b->compression & KEYTYPE_TRAILING) ? 1 : 0);
}
inline int suffix_bytes(const node_buffer* b) { return b->key_length - b->key_part; }
inline int header_bytes(const node_buffer* b) { return pointer_bytes(b) + compression_bytes(b); }
// Length of every element of an uncompressed node.
inline int fixed_element_length(const node_buffer* b) { return pointer_bytes(b) + b->key_length; }

// Compression bytes of the element at `offset` (0 when the bit is off).
struct element_head {
    int lead;
    int pad;
    int length;
};

// Reads the element head at `offset` and checks that the element lies
// within bytes_used.
element_head read_head(const node_buffer* b, int offset) {
    element_head h = {0, 0, 0};
    int hs = header_bytes(b);
    if (offset + hs > b->bytes_used) internal_error_stop(STOP_ELEMENT_BAD);
    const uint8_t* p = b->keys + offset + pointer_bytes(b);
    if (b->compression & KEYTYPE_LEADING) h.lead = *p++;
    if (b->compression & KEYTYPE_TRAILING) h.pad = *p;
    if (h.lead + h.pad > b->key_part) internal_error_stop(STOP_ELEMENT_BAD);
    h.length = hs + (b->key_part - h.lead - h.pad) + suffix_bytes(b);
    if (offset + h.length > b->bytes_used) internal_error_stop(STOP_ELEMENT_BAD);
    return h;
}

// Copies n bytes that do not overlap; the usual stored parts of keys (8 to
// 16 bytes) without a call. (key_move, which also serves overlapping areas
// and longer keys, makes decode_at too large to keep its helpers inline.)
inline void copy_bytes(uint8_t* to, const uint8_t* from, int n) {
    if (n >= 8 && n <= 16) {
        move_two_words(to, from, n);
    } else {
        std::memcpy(to, from, size_t(n));
    }
}

// Decodes the compressed element `number` at `offset` into b->rebuilt,
// keeping the first L bytes that rebuilt holds (the previous element's key),
// and makes it current. The layout values are read before any byte is
// written.
void decode_at(node_buffer* b, int offset, int number) {
    element_head h = read_head(b, offset);
    if (number == 1 && h.lead != 0) internal_error_stop(STOP_ELEMENT_BAD);
    const uint8_t* p = b->keys + offset;
    uint8_t* rebuilt = b->rebuilt;
    const int c = b->key_part;
    const int suffix = suffix_bytes(b);
    const int pointer = pointer_bytes(b);
    const uint8_t pad_byte = b->pad_byte;
    const int stored = c - h.lead - h.pad;
    p += pointer + compression_bytes(b);
    if (pointer) std::memcpy(rebuilt, p - compression_bytes(b) - pointer, 4);
    copy_bytes(rebuilt + 4 + h.lead, p, stored);
    if (h.pad != 0) std::memset(rebuilt + 4 + c - h.pad, pad_byte, size_t(h.pad));
    if (suffix != 0) std::memcpy(rebuilt + 4 + c, p + stored, size_t(suffix));
    b->cur_element = uint16_t(number);
    b->cur_offset = uint16_t(offset);
    b->cur_length = uint16_t(h.length);
    b->cur_pad = uint16_t(h.pad);
}

// Decodes compressed elements up to element i, from the current element
// when it lies in front of i, else from the first.
void walk_to(node_buffer* b, int i) {
    int n = 1;
    int offset = 0;
    if (b->cur_element >= 1 && i > b->cur_element) {
        n = b->cur_element + 1;
        offset = b->cur_offset + b->cur_length;
    }
    for (; n <= i; ++n) {
        decode_at(b, offset, n);
        offset += b->cur_length;
    }
}

// Makes element i current (1..key_count).
inline void position_on(node_buffer* b, int i) {
    if (i < 1 || i > b->key_count) internal_error_stop(STOP_ELEMENT_NUMBER);
    if (b->compression == 0) {
        int len = fixed_element_length(b);
        int offset = (i - 1) * len;
        if (offset + len > b->bytes_used) internal_error_stop(STOP_ELEMENT_BAD);
        b->cur_element = uint16_t(i);
        b->cur_offset = uint16_t(offset);
        b->cur_length = uint16_t(len);
        b->cur_pad = 0;
        return;
    }
    if (b->cur_element != i) walk_to(b, i);
}

// Full key of the current element.
inline const uint8_t* current_key(const node_buffer* b) {
    if (b->compression == 0) return b->keys + b->cur_offset + pointer_bytes(b);
    return b->rebuilt + 4;
}

// Writes element (key, pointer) with leading count `lead` and pad count
// `pad` at `offset`; returns its length.
int write_element(node_buffer* b, int offset, const uint8_t* key, uint32_t pointer, int lead, int pad) {
    uint8_t* p = b->keys + offset;
    if (pointer_bytes(b)) {
        put_u32(p, pointer);
        p += 4;
    }
    if (b->compression & KEYTYPE_LEADING) *p++ = uint8_t(lead);
    if (b->compression & KEYTYPE_TRAILING) *p++ = uint8_t(pad);
    int c = b->key_part;
    int stored = c - lead - pad;
    std::memcpy(p, key + lead, size_t(stored));
    p += stored;
    std::memcpy(p, key + c, size_t(suffix_bytes(b)));
    p += suffix_bytes(b);
    return int(p - (b->keys + offset));
}

// Length of element (key) with leading count `lead` and pad count `pad`.
inline int element_length(const node_buffer* b, int lead, int pad) {
    if (b->compression == 0) return fixed_element_length(b);
    return header_bytes(b) + (b->key_part - lead - pad) + suffix_bytes(b);
}

// Makes the element just written at `offset` (key, pointer, pad) current.
void set_current_written(node_buffer* b, int number, int offset, int length, const uint8_t* key, uint32_t pointer,
                         int pad) {
    b->cur_element = uint16_t(number);
    b->cur_offset = uint16_t(offset);
    b->cur_length = uint16_t(length);
    b->cur_pad = uint16_t(pad);
    if (b->compression != 0) {
        put_u32(b->rebuilt, pointer);
        std::memcpy(b->rebuilt + 4, key, b->key_length);
    }
}

// Moves the bytes from `from` to the end of the elements to `to`.
inline void shift_tail(node_buffer* b, int from, int to) {
    int n = b->bytes_used - from;
    if (to + n > b->spare_end) internal_error_stop(STOP_ELEMENT_BAD);
    std::memmove(b->keys + to, b->keys + from, size_t(n));
}

}  // namespace

// ---- geometry -------------------------------------------------------------------

bool index_header_valid(const file_header* h) {
    int k = h->key_length;
    bool dup = h->duplicates == 1;
    if (k < 1 || k > KEY_MAX || (dup && k < 4)) return false;
    if (h->key_type & KEYTYPE_VARIABLE_BITS) return false;
    if (h->node_size <= NODE_HEADER_SIZE || h->node_area_size != h->node_size - NODE_HEADER_SIZE) return false;
    int e = k + ((h->key_type & KEYTYPE_LEADING) ? 1 : 0) + ((h->key_type & KEYTYPE_TRAILING) ? 1 : 0);
    int a = h->node_area_size;
    if (a / (e + 4) < 3) return false;
    if (int(h->leaf_highkey_offset) + k > a) return false;
    // Two elements must fit in front of the high key of a leaf.
    int leaf_element = e + (dup ? 0 : 4);
    if (h->leaf_highkey_offset < 2 * leaf_element) return false;
    if (h->leaf_key_limit < 3) return false;
    if ((h->file_mode & FM_TRAN) && int(h->leaf_highkey_offset) + k + 4 * int(h->leaf_key_limit) > a) return false;
    return true;
}

// ---- comparison -------------------------------------------------------------------

int key_pad_count(const uint8_t* key, int length, uint8_t pad) {
    int t = 0;
    while (t < length && key[length - 1 - t] == pad) ++t;
    return t;
}

// ---- buffers -------------------------------------------------------------------

void node_set_layout(node_buffer* b, const file_header* g, bool is_leaf) {
    bool dup = g->duplicates == 1;
    b->keys = b->node + NODE_HEADER_SIZE;
    b->is_leaf = is_leaf ? 1 : 0;
    b->layout = dup ? (is_leaf ? NODE_LAYOUT_DUP_LEAF : NODE_LAYOUT_DUP_INTERIOR) : NODE_LAYOUT_POINTER;
    b->pad_byte = g->pad_byte;
    b->key_length = g->key_length;
    b->key_part = uint16_t(dup ? g->key_length - 4 : g->key_length);
    b->compression = uint16_t(g->key_type & KEYTYPE_COMPRESSION);
    b->area_size = g->node_area_size;
    b->spare_end = uint16_t(g->node_area_size + NODE_SPARE);
    b->fixed_slot = is_leaf ? g->leaf_highkey_offset : g->node_area_size;
    b->element_limit = is_leaf ? g->leaf_key_limit : uint16_t(g->node_size / 4);
    node_clear_decoding(b);
}

void node_decode_header(node_buffer* b) {
    const uint8_t* n = b->node;
    b->right_link = get_u32(n + NH_RIGHT_LINK);
    b->left_link = get_u32(n + NH_LEFT_LINK);
    b->key_count = get_u16(n + NH_KEY_COUNT);
    b->bytes_used = get_u16(n + NH_BYTES_USED);
    b->reserved_12 = get_u32(n + NH_RESERVED);
    b->member = n[NH_MEMBER];
    b->is_leaf = n[NH_LEAF];
}

void node_encode_header(node_buffer* b) {
    uint8_t* n = b->node;
    put_u32(n + NH_RIGHT_LINK, b->right_link);
    put_u32(n + NH_LEFT_LINK, b->left_link);
    put_u16(n + NH_KEY_COUNT, b->key_count);
    put_u16(n + NH_BYTES_USED, b->bytes_used);
    put_u32(n + NH_RESERVED, b->reserved_12);
    n[NH_MEMBER] = b->member;
    n[NH_LEAF] = b->is_leaf;
}

int node_check_loaded(const node_buffer* b) {
    if (node_is_deleted(b)) return 0;
    if (b->node[NH_LEAF] > 1) return STOP_NODE_HEADER;
    if (b->bytes_used > b->fixed_slot || b->key_count > b->element_limit) return STOP_NODE_HEADER;
    if (b->compression == 0 && b->bytes_used != b->key_count * fixed_element_length(b)) return STOP_NODE_HEADER;
    if (b->compression != 0 && b->key_count > b->bytes_used) return STOP_NODE_HEADER;
    return 0;
}

int node_check_elements(node_buffer* b) {
    node_clear_decoding(b);
    if (b->compression == 0) return 0;  // node_check_loaded checked the element count
    int hs = header_bytes(b);
    int offset = 0;
    int previous_pad = 0;
    for (int i = 1; i <= b->key_count; ++i) {
        if (offset + hs > b->bytes_used) return STOP_ELEMENT_BAD;
        const uint8_t* p = b->keys + offset + pointer_bytes(b);
        int lead = (b->compression & KEYTYPE_LEADING) ? *p++ : 0;
        int pad = (b->compression & KEYTYPE_TRAILING) ? *p : 0;
        if (lead + pad > b->key_part) return STOP_ELEMENT_BAD;
        if (i == 1 && lead != 0) return STOP_ELEMENT_BAD;
        if (i > 1 && lead + previous_pad > b->key_part) return STOP_ELEMENT_BAD;
        offset += hs + (b->key_part - lead - pad) + suffix_bytes(b);
        if (offset > b->bytes_used) return STOP_ELEMENT_BAD;
        previous_pad = pad;
    }
    return offset == b->bytes_used ? 0 : STOP_ELEMENT_BAD;
}

void node_clear_decoding(node_buffer* b) {
    b->cur_element = 0;
    b->cur_offset = 0;
    b->cur_length = 0;
    b->cur_pad = 0;
}

// ---- elements -------------------------------------------------------------------

const uint8_t* node_key_decoded(node_buffer* b, int i) {
    position_on(b, i);
    return current_key(b);
}

uint32_t node_child_decoded(node_buffer* b, int i) {
    if (b->layout == NODE_LAYOUT_DUP_LEAF) internal_error_stop(STOP_CHILD_OF_LEAF);
    position_on(b, i);
    return get_u32(b->keys + b->cur_offset);
}

uint32_t node_record_decoded(node_buffer* b, int i) {
    position_on(b, i);
    if (b->layout == NODE_LAYOUT_DUP_LEAF) return get_be32(current_key(b) + b->key_part);
    return get_u32(b->keys + b->cur_offset);
}

void node_set_pointer(node_buffer* b, int i, uint32_t value) {
    ENSURE(node_has_pointer(b));
    position_on(b, i);
    put_u32(b->keys + b->cur_offset, value);
    if (b->compression != 0) put_u32(b->rebuilt, value);
}

int node_element_end(node_buffer* b, int i) {
    if (i == 0) return 0;
    position_on(b, i);
    return b->cur_offset + b->cur_length;
}

// ---- search -------------------------------------------------------------------

namespace {

// Answer of the element searches below: every element is smaller.
enum : int { ALL_SMALLER = 0 };

// The elements of a non-empty uncompressed node searched for target: every
// element has the same length, so element i's key lies at a fixed offset
// and a binary search compares keys in place, down to a window of three
// that is scanned in order. Returns the element number, NODE_NOT_HERE or
// ALL_SMALLER with gs set as node_search describes; the last element
// compared becomes current.
int search_fixed(global_state* gs, node_buffer* b, const uint8_t* target, int mode) {
    index_state* work = index_state_of(gs);
    int n = b->key_count;
    int k = b->key_length;
    int len = fixed_element_length(b);
    if (n * len > b->bytes_used) internal_error_stop(STOP_ELEMENT_BAD);
    const uint8_t* keys = b->keys + pointer_bytes(b);
    int probed = 0;
    int result = ALL_SMALLER;
    int lo = 1;
    int hi = n;
    while (hi - lo + 1 > 3) {
        int mid = lo + (hi - lo + 1) / 2;
        probed = mid;
        int16_t c = compare_key_bytes(target, keys + (mid - 1) * len, 0, k);
        if (c == 0) {
            work->search_index = int16_t(mid);
            work->search_compare = 0;
            result = mid;
            goto done;
        }
        if (c < 0) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    if (lo > hi) internal_error_stop(STOP_BINARY_SEARCH);
    for (int i = lo; i <= hi; ++i) {
        probed = i;
        int16_t c = compare_key_bytes(target, keys + (i - 1) * len, 0, k);
        if (c > 0) {
            work->search_prev_compare = c;
            continue;
        }
        work->search_index = int16_t(i);
        work->search_compare = c;
        result = c == 0 || mode != SEARCH_EXACT ? i : int(NODE_NOT_HERE);
        break;
    }
done:
    b->cur_element = uint16_t(probed);
    b->cur_offset = uint16_t((probed - 1) * len);
    b->cur_length = uint16_t(len);
    b->cur_pad = 0;
    return result;
}

// A key of 8 to 16 bytes as one number whose order is the order of the
// keys' bytes: the first eight bytes and the last eight (they overlap when
// the key is shorter than 16; bytes the two words share compare equal once
// the first word is equal).
inline unsigned __int128 short_key_value(const uint8_t* p, int k) {
    uint64_t first = 0;
    uint64_t last = 0;
    std::memcpy(&first, p, 8);
    std::memcpy(&last, p + k - 8, 8);
    return (static_cast<unsigned __int128>(__builtin_bswap64(first)) << 64) | __builtin_bswap64(last);
}

// search_fixed for keys of 8 to 16 bytes: the first element not smaller
// than the target is found by halving without a branch on the keys (the
// halving steps' outcomes are random, and a wrong guess costs more than a
// step), then compared once for the answer's value. Answers and leaves the
// current element as search_fixed does, except that an exact match leaves
// search_prev_compare 0 wherever it lies.
int search_fixed_short(global_state* gs, node_buffer* b, const uint8_t* target, int mode) {
    index_state* work = index_state_of(gs);
    const int n = b->key_count;
    const int k = b->key_length;
    const int len = fixed_element_length(b);
    if (n * len > b->bytes_used) internal_error_stop(STOP_ELEMENT_BAD);
    const uint8_t* keys = b->keys + pointer_bytes(b);
    const unsigned __int128 t = short_key_value(target, k);
    int first = 0;
    for (int count = n; count > 1;) {
        const int half = count >> 1;
        first = short_key_value(keys + (first + half - 1) * len, k) < t ? first + half : first;
        count -= half;
    }
    first += short_key_value(keys + first * len, k) < t ? 1 : 0;
    const int probed = first < n ? first + 1 : n;
    const int16_t c = compare_key_bytes(target, keys + (probed - 1) * len, 0, k);
    b->cur_element = uint16_t(probed);
    b->cur_offset = uint16_t((probed - 1) * len);
    b->cur_length = uint16_t(len);
    b->cur_pad = 0;
    if (first == n) {
        work->search_prev_compare = c;
        return ALL_SMALLER;
    }
    work->search_index = int16_t(probed);
    work->search_compare = c;
    return c == 0 || mode != SEARCH_EXACT ? probed : int(NODE_NOT_HERE);
}

// The elements of a non-empty compressed node searched in order from the
// first (or from the current element when the target lies beyond it), each
// decoded in turn. While the target is greater, it agrees with the element
// in front on its first m bytes and differs at byte m; an element that
// shares more than m bytes with that element compares the same, and one
// that shares L <= m bytes agrees with the target on those L, so only the
// bytes from L on are compared. Answers as search_fixed.
int search_compressed(global_state* gs, node_buffer* b, const uint8_t* target, int mode) {
    index_state* work = index_state_of(gs);
    int n = b->key_count;
    int k = b->key_length;
    int lo = 1;
    if (b->cur_element >= 1 && b->cur_element <= n) {
        int16_t c = compare_keys(target, b->rebuilt + 4, k);
        if (c == 0) {
            work->search_index = int16_t(b->cur_element);
            work->search_compare = 0;
            return b->cur_element;
        }
        if (c > 0) {
            lo = b->cur_element + 1;
            work->search_prev_compare = c;
            work->search_prev_pad = int16_t(b->cur_pad);
        }
    }
    if (lo > n) return ALL_SMALLER;
    int lead_at = (b->compression & KEYTYPE_LEADING) ? pointer_bytes(b) : -1;
    int16_t c = compare_keys(target, node_key(b, lo), k);
    for (int i = lo;;) {
        if (c <= 0) {
            work->search_index = int16_t(i);
            work->search_compare = c;
            if (c == 0) return i;
            return mode == SEARCH_EXACT ? NODE_NOT_HERE : i;
        }
        work->search_prev_compare = c;
        work->search_prev_pad = int16_t(b->cur_pad);
        if (i == n) return ALL_SMALLER;
        int offset = b->cur_offset + b->cur_length;
        ++i;
        decode_at(b, offset, i);
        int lead = lead_at >= 0 ? b->keys[offset + lead_at] : 0;
        if (lead <= c - 1) c = compare_key_bytes(target, b->rebuilt + 4, lead, k);
    }
}

}  // namespace

int node_search(global_state* gs, node_buffer* b, const uint8_t* target, int mode) {
    index_state* work = index_state_of(gs);
    if (node_is_deleted(b)) return NODE_IS_DELETED;
    work->search_prev_compare = 0;
    work->search_prev_pad = 0;
    int n = b->key_count;
    int k = b->key_length;
    bool compressed = b->compression != 0;
    // The elements of an uncompressed node are fetched while the high key
    // or the last key is compared, so the probes of the binary search do
    // not wait for memory one after another.
    if (!compressed && n > 0) {
        const uint8_t* keys = b->keys;
        int end = n * fixed_element_length(b);
        for (int at = 0; at < end; at += 64) __builtin_prefetch(keys + at);
    }
    if (b->is_leaf) {
        if (compare_keys(target, node_high_key(b), k) > 0) goto move_right;
        if (mode == SEARCH_SCAN && n == 0 && b->right_link != 0) goto move_right;
    } else if (!compressed && n > 0) {
        if (compare_keys(target, node_key(b, n), k) > 0) goto move_right;
    }
    if (n == 0) {
        work->search_index = 0;
        work->search_compare = -1;
        return NODE_NOT_HERE;
    }
    {
        int r = compressed          ? search_compressed(gs, b, target, mode)
                : k >= 8 && k <= 16 ? search_fixed_short(gs, b, target, mode)
                                    : search_fixed(gs, b, target, mode);
        if (r != ALL_SMALLER) return r;
    }
    // Every element is smaller than the target.
    if (mode == SEARCH_SCAN && b->right_link != 0) goto move_right;
    if (!b->is_leaf && compressed) goto move_right;
    work->search_compare = work->search_prev_compare;
    work->search_index = int16_t(n + 1);
    return NODE_NOT_HERE;

move_right:
    work->search_compare = 1;
    work->search_index = 0;
    return NODE_GO_RIGHT;
}

// ---- insertion -------------------------------------------------------------------

void node_insert(global_state* gs, node_buffer* b, const uint8_t* key, uint32_t pointer) {
    index_state* work = index_state_of(gs);
    int sc = work->search_compare;
    int spc = work->search_prev_compare;
    if (sc > 0 || spc < 0) internal_error_stop(STOP_INSERT_STATE);
    int c = b->key_part;
    bool lead = (b->compression & KEYTYPE_LEADING) != 0;
    bool trail = (b->compression & KEYTYPE_TRAILING) != 0;

    int pad = trail ? key_pad_count(key, c, b->pad_byte) : 0;
    int stored = c - pad;
    int share = 0;
    if (lead) {
        share = spc > 0 ? spc - 1 : 0;
        if (share > stored) share = stored;
        if (trail && share + work->search_prev_pad > c) share = c - work->search_prev_pad;
        if (share < 0) share = 0;
    }
    int len = element_length(b, share, pad);

    bool has_following = sc < 0;
    int offset = 0;
    int number = 1;
    if (has_following) {
        if (b->cur_element < 1 || b->cur_element > b->key_count) internal_error_stop(STOP_INSERT_STATE);
        offset = b->cur_offset;
        number = b->cur_element;
    } else if (b->key_count > 0) {
        // Append: the current element must be the last one.
        if (b->cur_element != b->key_count) internal_error_stop(STOP_INSERT_STATE);
        offset = b->cur_offset + b->cur_length;
        number = b->key_count + 1;
    }

    int following_length = 0;
    if (has_following && lead) {
        // The following element now follows the new key: recompute how many
        // leading bytes it shares, never more than the new key stores.
        element_head f = read_head(b, offset);
        int p = (sc < 0 ? -sc : sc) - 1;
        if (p + f.pad > c) p = c - f.pad;
        if (trail && p + pad > c) p = c - pad;
        int hs = header_bytes(b);
        int lead_at = pointer_bytes(b);
        if (p > f.lead) {
            // Its first p - L0 stored bytes become shared: drop them.
            int drop = p - f.lead;
            if (drop > len) internal_error_stop(STOP_INSERT_SHARE);
            std::memmove(b->keys + offset + drop, b->keys + offset, size_t(hs));
            b->keys[offset + drop + lead_at] = uint8_t(p);
            shift_tail(b, offset + drop, offset + len);
            b->bytes_used = uint16_t(b->bytes_used - drop + len);
            following_length = f.length - drop;
        } else if (p < f.lead) {
            // It shared bytes of the old predecessor that the new key keeps
            // as pad bytes and does not store: store them explicitly.
            int grow = f.lead - p;
            shift_tail(b, offset, offset + len + grow);
            std::memmove(b->keys + offset + len, b->keys + offset + len + grow, size_t(hs));
            b->keys[offset + len + lead_at] = uint8_t(p);
            std::memcpy(b->keys + offset + len + hs, key + p, size_t(grow));
            b->bytes_used = uint16_t(b->bytes_used + len + grow);
            following_length = f.length + grow;
        } else {
            shift_tail(b, offset, offset + len);
            b->bytes_used = uint16_t(b->bytes_used + len);
            following_length = f.length;
        }
    } else {
        if (has_following) following_length = b->cur_length;
        shift_tail(b, offset, offset + len);
        b->bytes_used = uint16_t(b->bytes_used + len);
    }
    write_element(b, offset, key, pointer, share, pad);
    ENSURE(b->key_count < 0xFFFF);
    b->key_count = uint16_t(b->key_count + 1);

    if (has_following) {
        // The element that followed stays current (its rebuilt copy is unchanged).
        b->cur_element = uint16_t(number + 1);
        b->cur_offset = uint16_t(offset + len);
        b->cur_length = uint16_t(following_length);
    } else {
        set_current_written(b, number, offset, len, key, pointer, pad);
    }
}

void node_append(node_buffer* b, const uint8_t* key, uint32_t pointer, bool share) {
    int c = b->key_part;
    int n = b->key_count;
    int pad = (b->compression & KEYTYPE_TRAILING) ? key_pad_count(key, c, b->pad_byte) : 0;
    int lead = 0;
    int offset = 0;
    if (n > 0) {
        position_on(b, n);
        offset = b->cur_offset + b->cur_length;
        if (share && (b->compression & KEYTYPE_LEADING)) {
            int16_t cmp = compare_keys(key, current_key(b), b->key_length);
            ENSURE(cmp > 0);
            lead = cmp - 1;
            if (lead > c - pad) lead = c - pad;
            if (lead + b->cur_pad > c) lead = c - b->cur_pad;
        }
    }
    int len = element_length(b, lead, pad);
    if (offset + len > b->spare_end) internal_error_stop(STOP_ELEMENT_BAD);
    write_element(b, offset, key, pointer, lead, pad);
    b->bytes_used = uint16_t(offset + len);
    b->key_count = uint16_t(n + 1);
    set_current_written(b, n + 1, offset, len, key, pointer, pad);
}

// ---- removal -------------------------------------------------------------------

int node_remove(node_buffer* b) {
    int i = b->cur_element;
    if (i < 1 || i > b->key_count) internal_error_stop(STOP_ELEMENT_NUMBER);
    int offset = b->cur_offset;
    int len = b->cur_length;
    if (i == b->key_count) {
        b->key_count = uint16_t(b->key_count - 1);
        b->bytes_used = uint16_t(b->bytes_used - len);
        node_clear_decoding(b);
        return 1;
    }
    int following = offset + len;
    bool handed_over = false;
    if (b->compression & KEYTYPE_LEADING) {
        element_head removed = read_head(b, offset);
        element_head f = read_head(b, following);
        if (f.lead > removed.lead) {
            // The following element shares bytes L1 .. L2-1 of the removed key:
            // they are the first stored bytes of the removed element. Rewrite
            // the following element in the removed one's place with leading
            // count L1 and those bytes in front of its own.
            int need = f.lead - removed.lead;
            int removed_stored = b->key_part - removed.lead - removed.pad;
            if (need > removed_stored) internal_error_stop(STOP_REMOVE_SHARE);
            int shrink = len - need;
            if (shrink <= 0) internal_error_stop(STOP_REMOVE_SHARE);
            int hs = header_bytes(b);
            int lead_at = pointer_bytes(b);
            // Move the removed element's first `need` stored bytes right in
            // front of the follower's stored bytes, and the follower's head,
            // with leading count L1, in front of those. The rewritten
            // follower then starts at following - need = offset + shrink.
            uint8_t head[8];
            std::memcpy(head, b->keys + following, size_t(hs));
            head[lead_at] = uint8_t(removed.lead);
            std::memmove(b->keys + following + hs - need, b->keys + offset + hs, size_t(need));
            std::memcpy(b->keys + following - need, head, size_t(hs));
            shift_tail(b, offset + shrink, offset);
            b->bytes_used = uint16_t(b->bytes_used - shrink);
            handed_over = true;
        }
    }
    if (!handed_over) {
        shift_tail(b, following, offset);
        b->bytes_used = uint16_t(b->bytes_used - len);
    }
    b->key_count = uint16_t(b->key_count - 1);
    if (b->compression == 0) {
        b->cur_offset = uint16_t(offset);
        b->cur_length = uint16_t(fixed_element_length(b));
    } else {
        // The rebuilt copy holds the removed key, whose first L1 bytes are
        // those of the element in front: decode the follower from it.
        decode_at(b, offset, i);
    }
    return 0;
}

// ---- split -------------------------------------------------------------------

namespace {

// Bytes the elements t+1..h would take in a new node, element t+1 stored
// with leading count 0.
int right_part_bytes(node_buffer* b, int t) {
    int end_t = node_element_end(b, t);
    int extra = 0;
    if (b->compression & KEYTYPE_LEADING) {
        position_on(b, t + 1);
        extra = read_head(b, b->cur_offset).lead;
    }
    return b->bytes_used - end_t + extra;
}

bool split_point_valid(node_buffer* b, int t) {
    int h = b->key_count;
    if (t < 1 || t > h - 1) return false;
    if (t > b->element_limit || h - t > b->element_limit) return false;
    if (node_element_end(b, t) > b->fixed_slot) return false;
    return right_part_bytes(b, t) <= b->fixed_slot;
}

}  // namespace

int node_split_point(node_buffer* b, int rule) {
    int h = b->key_count;
    ENSURE(h >= 2);
    int t = 0;
    if (rule == 0) {
        t = (h + 1) / 2;
    } else if (rule == 1) {
        t = 6 * h / 7;
    } else {
        t = h / 7 + 1;
    }
    if (t < 1) t = 1;
    if (t > h - 1) t = h - 1;
    if (b->compression & KEYTYPE_LEADING) {
        int c = compression_bytes(b);
        int m = b->key_length + c + pointer_bytes(b);
        int s = b->fixed_slot;
        int w = node_element_end(b, t);
        int goal = 0;
        if (w > s) {
            t = 1;
            goal = s - m;
        } else {
            goal = 2 * (m - 2) - c;
            if (goal > w) {
                t = t + 1;
            } else {
                goal = 0;
            }
        }
        if (goal != 0) {
            while (t < h) {
                w = node_element_end(b, t);
                if (w >= goal || w > s || t == h - 1) break;
                ++t;
            }
            if (w > s) --t;
        }
        if (t > h - 1) t = h - 1;
        if (t < 1) t = 1;
    }
    if (split_point_valid(b, t)) return t;
    // The rule's point leaves a half too large (elements of very different
    // lengths): take the latest point at which both halves fit.
    for (int u = h - 1; u >= 1; --u) {
        if (split_point_valid(b, u)) return u;
    }
    internal_error_stop(STOP_SPLIT_POINT);
}

void node_split(node_buffer* b, node_buffer* nb, int t, const uint8_t* saved_high, uint8_t* split_key) {
    int h = b->key_count;
    ENSURE(t >= 1 && t < h && nb->key_count == 0 && nb->bytes_used == 0);
    int k = b->key_length;
    std::memcpy(split_key, node_key(b, t), size_t(k));
    int end_t = b->cur_offset + b->cur_length;

    // Element t+1 in full as the new node's first element.
    uint8_t first[4 + KEY_MAX];
    std::memcpy(first + 4, node_key(b, t + 1), size_t(k));
    uint32_t pointer = node_has_pointer(b) ? get_u32(b->keys + b->cur_offset) : 0;
    int after_first = b->cur_offset + b->cur_length;
    node_clear_decoding(nb);
    int pad = (nb->compression & KEYTYPE_TRAILING) ? key_pad_count(first + 4, nb->key_part, nb->pad_byte) : 0;
    int first_len = write_element(nb, 0, first + 4, pointer, 0, pad);
    // Elements t+2..h as they are stored.
    int rest = b->bytes_used - after_first;
    if (first_len + rest > nb->spare_end) internal_error_stop(STOP_SPLIT_POINT);
    std::memcpy(nb->keys + first_len, b->keys + after_first, size_t(rest));
    nb->bytes_used = uint16_t(first_len + rest);
    nb->key_count = uint16_t(h - t);
    node_clear_decoding(nb);

    b->bytes_used = uint16_t(end_t);
    b->key_count = uint16_t(t);
    node_clear_decoding(b);
    if (b->is_leaf) {
        std::memcpy(node_high_key(nb), saved_high, size_t(k));
        std::memcpy(node_high_key(b), split_key, size_t(k));
    }
}

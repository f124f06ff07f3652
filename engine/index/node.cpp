// node.cpp: elements of one node: decoding, search, insertion, removal and
// the byte work of a split. All work is done in place in the node buffer.
#include "engine/index/node.h"

#include "engine/core/errors.h"
#include "engine/core/le.h"
#include "engine/index/index_state.h"

#include <bit>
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
    b->cur_pending = 0;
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

// ---- the decoded form ----

// Leading and pad counts of the element whose head starts at p (the byte
// behind its pointer word).
inline int head_lead(const node_buffer* b, const uint8_t* p) { return (b->compression & KEYTYPE_LEADING) ? p[0] : 0; }
inline int head_pad(const node_buffer* b, const uint8_t* p) {
    if (!(b->compression & KEYTYPE_TRAILING)) return 0;
    return p[(b->compression & KEYTYPE_LEADING) ? 1 : 0];
}
// The three arrays of a form's slot (node.h); a form in place has the
// offsets and windows of 16 bits, and no links.
inline uint16_t* form_offsets(const node_buffer* b) { return b->form; }
inline uint16_t* form_links(const node_buffer* b) { return b->form + b->form_capacity; }
inline uint32_t* form_windows(const node_buffer* b) {
    return reinterpret_cast<uint32_t*>(b->form + 2 * size_t(b->form_capacity));
}
inline uint16_t* form_windows_in_place(const node_buffer* b) { return b->form + b->form_capacity; }

// Where a form in place begins in b's buffer: behind the key area and room
// for the longest element b's index has (an insertion may take the node
// that far past its fixed slot before it is split), 2-aligned.
inline uint16_t* in_place_entries(const node_buffer* b) {
    const uintptr_t at = uintptr_t(b->keys + b->area_size + 4 + compression_bytes(b) + b->key_length);
    return reinterpret_cast<uint16_t*>((at + 1) & ~uintptr_t(1));
}
// The end of b's buffer as the pool makes it for b's node size (a record
// header in front of the node only makes the room behind it smaller).
inline const uint8_t* buffer_end(const node_buffer* b) {
    return b->data + ((uint32_t(b->area_size) + NODE_HEADER_SIZE + NODE_SPARE + 3) & ~3u);
}
// Whether b's elements end in front of its form in place.
inline bool in_place_clear(const node_buffer* b) {
    return b->keys + b->bytes_used <= reinterpret_cast<const uint8_t*>(in_place_entries(b));
}
// Key bytes a window holds.
inline int window_bytes(const node_buffer* b) { return b->form_in_place ? 2 : 4; }

// The head of element i of a node whose form is in step.
inline const uint8_t* form_head(const node_buffer* b, int i) {
    return b->keys + form_offsets(b)[i - 1] + pointer_bytes(b);
}

// Copies n bytes that do not overlap, the short counts a rebuilt key is
// made of without a call: 8 to 16 as two words, 4 to 7 as two halves.
inline void copy_short(uint8_t* to, const uint8_t* from, int n) {
    if (n >= 8 && n <= 16) {
        move_two_words(to, from, n);
    } else if (n >= 4 && n < 8) {
        move_two<uint32_t>(to, from, n);
    } else if (n > 16) {
        std::memcpy(to, from, size_t(n));
    } else {
        for (int m = 0; m < n; ++m) to[m] = from[m];
    }
}

// The most leading bytes an element may share and have no parent: those
// the node's shared prefix and the element's own window give.
inline int parentless_lead(const node_buffer* b) { return b->form_prefix + window_bytes(b); }

// What form_key reads of a node whose form is in step, taken once per
// search.
struct form_reader {
    const uint8_t* heads;  // key area + the pointer word: element heads at heads + offset
    const uint16_t* offsets;
    const uint32_t* windows;
    const uint16_t* links;
    const uint16_t* windows_in_place;  // a form in place: its windows (windows and links are null)
    int s;                 // the shared prefix
    int c;                 // C
    int k;                 // K
    int cb;                // compression bytes of an element
    int pad_at;            // where the pad count lies in a head, -1 = no trailing compression
    uint8_t pad_byte;
    bool lead;             // leading compression
};

inline form_reader reader_of(const node_buffer* b) {
    form_reader r;
    r.heads = b->keys + pointer_bytes(b);
    r.offsets = form_offsets(b);
    if (b->form_in_place) {
        r.windows = nullptr;
        r.links = nullptr;
        r.windows_in_place = form_windows_in_place(b);
    } else {
        r.windows = form_windows(b);
        r.links = form_links(b);
        r.windows_in_place = nullptr;
    }
    r.s = b->form_prefix;
    r.c = b->key_part;
    r.k = b->key_length;
    r.cb = compression_bytes(b);
    r.lead = (b->compression & KEYTYPE_LEADING) != 0;
    r.pad_at = (b->compression & KEYTYPE_TRAILING) ? (r.lead ? 1 : 0) : -1;
    r.pad_byte = b->pad_byte;
    return r;
}

// The leading count of element e of a form.
inline int lead_of(const form_reader& r, int e) { return r.heads[r.offsets[e - 1]]; }

// Writes bytes from..K-1 of element i's key into out (K bytes): the
// element's own bytes, then, while bytes below its leading count are
// missing, those its parents store, down to an element without a parent
// (link 0; in place, one that shares no more than S + 2 bytes), whose
// bytes in front of its own are the node's shared prefix, which element 1
// stores, and the element's window. A form in place finds a parent by
// reading the leading counts in front one by one. (Bytes below `from` may
// be written too.) Every byte read was checked by node_form_build.
// InPlace says which kind of form r reads.
template <bool InPlace>
inline void form_key_of(const form_reader& r, int i, uint8_t* out, int from) {
    const uint8_t* head = r.heads + r.offsets[i - 1];
    const int lead = r.lead ? head[0] : 0;
    const int pad = r.pad_at >= 0 ? head[r.pad_at] : 0;
    const int end = r.c - pad;  // stored bytes are key bytes lead .. end-1
    const int at = lead > from ? lead : from;
    if (at < end) copy_short(out + at, head + r.cb + (at - lead), end - at);
    if (pad != 0) std::memset(out + end, r.pad_byte, size_t(pad));
    if (r.c != r.k) std::memcpy(out + r.c, head + r.cb + (end - lead), 4);
    int need = lead;
    int e = i;
    while (need > from) {
        constexpr bool in_place = InPlace;
        if (in_place ? need <= r.s + 2 : r.links[e - 1] == 0) {
            // need <= S + 4 (in place S + 2): bytes S .. need-1 from the
            // window (as the top bytes of 32), those in front from element 1.
            const uint32_t w = in_place ? uint32_t(r.windows_in_place[e - 1]) << 16 : r.windows[e - 1];
            for (int q = (from > r.s ? from : r.s); q < need; ++q) out[q] = uint8_t(w >> (8 * (r.s + 3 - q)));
            if (from < r.s) {
                const int end = need < r.s ? need : r.s;
                copy_short(out + from, r.heads + r.offsets[0] + r.cb + from, end - from);
            }
            return;
        }
        if constexpr (in_place) {
            // Element 1 shares nothing, so the walk ends there at the latest.
            do --e;
            while (lead_of(r, e) >= need);
        } else {
            e -= r.links[e - 1];
        }
        const uint8_t* ph = r.heads + r.offsets[e - 1];
        const int pl = ph[0];
        const int a = pl > from ? pl : from;
        copy_short(out + a, ph + r.cb + (a - pl), need - a);
        need = pl;
    }
}

inline void form_key(const form_reader& r, int i, uint8_t* out, int from) {
    if (r.windows_in_place) {
        form_key_of<true>(r, i, out, from);
    } else {
        form_key_of<false>(r, i, out, from);
    }
}


// compare_key_bytes for a key rebuilt from byte `from` on, whose bytes in
// front may hold anything: no byte in front of `from` is read.
inline int16_t compare_rebuilt(const uint8_t* target, const uint8_t* key, int from, int length) {
    if (length - from >= 8) return compare_key_bytes(target, key, from, length);
    for (int i = from; i < length; ++i) {
        if (target[i] != key[i]) return int16_t(target[i] > key[i] ? i + 1 : -(i + 1));
    }
    return 0;
}

// Bytes s .. s+3 of a K-byte key as a big-endian number, 0 past K.
inline uint32_t key_window(const uint8_t* key, int s, int k) {
    if (s + 4 <= k) return get_be32(key + s);
    uint32_t w = 0;
    for (int q = s; q < s + 4; ++q) w = w << 8 | (q < k ? key[q] : 0);
    return w;
}
// The window of a form in place: bytes s and s+1.
inline uint16_t key_window_in_place(const uint8_t* key, int s, int k) { return uint16_t(key_window(key, s, k) >> 16); }
// Element j's window, as the top bytes of 32 in a form in place.
inline uint32_t window_of(const form_reader& r, int j) {
    return r.windows_in_place ? uint32_t(r.windows_in_place[j - 1]) << 16 : r.windows[j - 1];
}

// Byte q (lead <= q < K) of the key of the element whose head is `head`,
// from its own bytes.
inline uint8_t own_key_byte(const form_reader& r, const uint8_t* head, int lead, int pad, int q) {
    if (q < r.c - pad) return head[r.cb + q - lead];
    if (q < r.c) return r.pad_byte;
    return head[r.cb + (r.c - pad - lead) + (q - r.c)];
}

// compare_keys's answer for a target and a key that both begin with the
// node's s shared bytes and whose windows differ.
inline int16_t window_compare(uint32_t target, uint32_t window, int s) {
    const int at = s + (std::countl_zero(target ^ window) >> 3);
    return int16_t(target > window ? at + 1 : -(at + 1));
}

// The first min(s, 8) bytes at p as read little-endian, the others 0.
inline uint64_t prefix_word(const uint8_t* p, int s) {
    uint64_t w = 0;
    if (s >= 8) {
        std::memcpy(&w, p, 8);
        return w;
    }
    for (int q = s - 1; q >= 0; --q) w = w << 8 | p[q];
    return w;
}

// compare_keys over the s bytes every key of the node shares, of `key`
// (K bytes) against element 1's: from the word kept beside the form when
// they are at most 8 and K is at least 8, so that element 1 is not read.
inline int16_t compare_prefix(const node_buffer* b, const uint8_t* key) {
    const int s = b->form_prefix;
    if (s == 0) return 0;
    if (s <= 8 && b->key_length >= 8) {
        uint64_t x = 0;
        std::memcpy(&x, key, 8);
        if (s < 8) x &= (uint64_t(1) << (8 * s)) - 1;
        const uint64_t y = b->form_prefix_word;
        if (x == y) return 0;
        const int at = std::countr_zero(x ^ y) >> 3;
        return int16_t(uint8_t(x >> (8 * at)) > uint8_t(y >> (8 * at)) ? at + 1 : -(at + 1));
    }
    const uint8_t* first = b->keys + form_offsets(b)[0] + pointer_bytes(b) + compression_bytes(b);
    return compare_key_bytes(key, first, 0, s);
}

// Whether `key` begins with the s bytes every key of the node shares (the
// first bytes element 1 stores).
inline bool shares_prefix(const node_buffer* b, const uint8_t* key) { return compare_prefix(b, key) == 0; }

// Makes element i current through the form, its key's first `known` bytes
// taken from `key` (which agrees with it on them).
void form_make_current(node_buffer* b, const form_reader& r, int i, const uint8_t* key, int known) {
    uint8_t* out = b->rebuilt + 4;
    form_key(r, i, out, known);
    if (known > 0) copy_short(out, key, known);
    const int offset = r.offsets[i - 1];
    const uint8_t* head = r.heads + offset;
    const int lead = r.lead ? head[0] : 0;
    const int pad = r.pad_at >= 0 ? head[r.pad_at] : 0;
    if (r.heads != b->keys) std::memcpy(b->rebuilt, b->keys + offset, 4);
    b->cur_element = uint16_t(i);
    b->cur_offset = uint16_t(offset);
    b->cur_length = uint16_t(r.cb + (r.heads - b->keys) + (r.k - lead - pad));
    b->cur_pad = uint16_t(pad);
    b->cur_pending = 0;
}

// Makes element i current through the form, its key left to be rebuilt
// when it is read (a descent reads only the child position).
void form_make_current_later(node_buffer* b, const form_reader& r, int i) {
    const int offset = r.offsets[i - 1];
    const uint8_t* head = r.heads + offset;
    const int lead = r.lead ? head[0] : 0;
    const int pad = r.pad_at >= 0 ? head[r.pad_at] : 0;
    b->cur_element = uint16_t(i);
    b->cur_offset = uint16_t(offset);
    b->cur_length = uint16_t(r.cb + (r.heads - b->keys) + (r.k - lead - pad));
    b->cur_pad = uint16_t(pad);
    b->cur_pending = 1;
}

// Builds with LX_CHECK_HINTS: stops with STOP_HINT_FORM unless the form
// describes the bytes: every offset, every window, the shared prefix, every
// parent the nearest element in front that shares fewer bytes (computed
// from the parents in front, which are checked before), and every key
// rebuilt through them the key decoded in order.
[[maybe_unused]] void form_check(const node_buffer* b) {
    const uint16_t* offsets = form_offsets(b);
    const int n = b->key_count;
    const int k = b->key_length;
    const int c = b->key_part;
    const int s = b->form_prefix;
    if (n > b->form_capacity || (n == 0 && s != 0)) internal_error_stop(STOP_HINT_FORM);
    if (b->form_in_place && (b->form != in_place_entries(b) || b->form_capacity != node_form_in_place_capacity(b) ||
                             !in_place_clear(b))) {
        internal_error_stop(STOP_HINT_FORM);
    }
    const form_reader r = reader_of(b);
    uint8_t decoded[KEY_MAX];
    uint8_t rebuilt[KEY_MAX];
    int offset = 0;
    for (int j = 1; j <= n; ++j) {
        if (offsets[j - 1] != offset || offset + header_bytes(b) > b->bytes_used) internal_error_stop(STOP_HINT_FORM);
        const uint8_t* head = form_head(b, j);
        const int lead = head_lead(b, head);
        const int pad = head_pad(b, head);
        if (!b->form_in_place) {
            const uint16_t* links = form_links(b);
            int p = j;
            if (lead > parentless_lead(b)) {
                p = j - 1;
                while (p > 0 && head_lead(b, form_head(b, p)) >= lead) p -= links[p - 1];
            }
            if (p < 1 || links[j - 1] != j - p) internal_error_stop(STOP_HINT_FORM);
        }
        if (j == 1 && s > c - pad) internal_error_stop(STOP_HINT_FORM);
        // In order, as decode_at rebuilds it.
        for (int q = lead; q < k; ++q) decoded[q] = own_key_byte(r, head, lead, pad, q);
        form_key(r, j, rebuilt, 0);
        const uint32_t window = b->form_in_place ? uint32_t(key_window_in_place(decoded, s, k)) << 16
                                                 : key_window(decoded, s, k);
        if (std::memcmp(decoded, rebuilt, size_t(k)) != 0 || !shares_prefix(b, decoded) || window_of(r, j) != window) {
            internal_error_stop(STOP_HINT_FORM);
        }
        offset += header_bytes(b) + (c - lead - pad) + suffix_bytes(b);
    }
    if (offset != b->bytes_used) internal_error_stop(STOP_HINT_FORM);
}

// The form of b when it is in step (checked against the bytes in builds
// with LX_CHECK_HINTS), else null.
inline const uint16_t* usable_form(const node_buffer* b) {
    if (!node_form_in_step(b)) return nullptr;
    if constexpr (CHECK_HINTS) form_check(b);
    return b->form;
}

// Forgets the current element; the form stays.
inline void clear_current(node_buffer* b) {
    b->cur_pending = 0;
    b->cur_element = 0;
    b->cur_offset = 0;
    b->cur_length = 0;
    b->cur_pad = 0;
}

// Makes element i current (1..key_count). A compressed element is decoded
// from the current one when it follows it, else rebuilt through the form
// when there is one, else decoded in order.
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
    if (b->cur_element == i) return;
    if (!(b->cur_element >= 1 && !b->cur_pending && i == b->cur_element + 1) && usable_form(b)) {
        form_make_current_later(b, reader_of(b), i);
        return;
    }
    if (b->cur_pending) node_settle_current(b);
    walk_to(b, i);
}

// Full key of the current element.
inline const uint8_t* current_key(node_buffer* b) {
    if (b->compression == 0) return b->keys + b->cur_offset + pointer_bytes(b);
    if (b->cur_pending) node_settle_current(b);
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
    copy_short(p, key + lead, stored);
    p += stored;
    if (suffix_bytes(b) != 0) {
        std::memcpy(p, key + c, 4);
        p += 4;
    }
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
    b->cur_pending = 0;
    if (b->compression != 0) {
        put_u32(b->rebuilt, pointer);
        key_move(b->rebuilt + 4, key, b->key_length);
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
    clear_current(b);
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
    clear_current(b);
    node_form_drop(b);
}

void node_form_copy(node_buffer* b, const uint16_t* from, int capacity) {
    ENSURE(!b->form_in_place);
    const size_t n = b->key_count;
    std::memcpy(form_offsets(b), from, n * sizeof(uint16_t));
    std::memcpy(form_links(b), from + capacity, n * sizeof(uint16_t));
    std::memcpy(form_windows(b), from + 2 * size_t(capacity), n * sizeof(uint32_t));
}

int node_form_in_place_capacity(const node_buffer* b) {
    if (b->compression == 0) return 0;
    const uint8_t* begin = reinterpret_cast<const uint8_t*>(in_place_entries(b));
    const uint8_t* end = buffer_end(b);
    return end > begin ? int((end - begin) / NODE_FORM_IN_PLACE_ENTRY_BYTES) : 0;
}

bool node_form_suits_in_place(const node_buffer* b, int n) {
    const int capacity = node_form_in_place_capacity(b);
    const int longest = header_bytes(b) + b->key_part + suffix_bytes(b);
    return n < capacity && b->fixed_slot / longest <= capacity;
}

void node_form_put_in_place(node_buffer* b) {
    node_form_drop(b);
    b->form = in_place_entries(b);
    b->form_capacity = uint16_t(node_form_in_place_capacity(b));
    b->form_slab = nullptr;
    b->form_in_place = 1;
}

void node_settle_current(node_buffer* b) {
    const int i = b->cur_element;
    b->cur_pending = 0;
    if (i < 1 || i > b->key_count || !usable_form(b)) {
        clear_current(b);
        return;
    }
    form_make_current(b, reader_of(b), i, nullptr, 0);
}

// The element heads are read in order from element `from`, each checked as
// decode_at and node_check_elements check it; a parent is found by climbing
// from the element in front through the parents already known: an element
// between x's parent and x shares at least as many bytes as x, so none of
// them can be the parent of an element that shares fewer than x. Each
// element's link is its distance from its parent, 0 for an element that
// shares no more than the node's shared prefix (form_key takes those
// bytes from element 1).
bool node_form_build(node_buffer* b, int from) {
    node_form_drop(b);
    const int n = b->key_count;
    const bool in_place = b->form_in_place != 0;
    // A form in place lies where the node's layout puts it.
    if (in_place && b->compression != 0) node_form_put_in_place(b);
    if (!b->form || b->compression == 0 || n > b->form_capacity || from < 1) return false;
    if (in_place && !in_place_clear(b)) return false;
    uint16_t* offsets = form_offsets(b);
    uint16_t* links = in_place ? nullptr : form_links(b);
    const int c = b->key_part;
    const int hs = header_bytes(b);
    const int tail = c + suffix_bytes(b) + hs;  // element length plus L + T
    const int used = b->bytes_used;
    const bool lead = (b->compression & KEYTYPE_LEADING) != 0;
    // An element that shares no more than the node's shared prefix has no
    // parent; building the whole form, the prefix is known only once the
    // parents of the others are (the windows' pass drops those links).
    const int zero_at = from > 1 ? parentless_lead(b) : 0;
    int offset = 0;
    int previous_pad = 0;
    if (from > 1) {
        const uint8_t* head = form_head(b, from - 1);
        previous_pad = head_pad(b, head);
        offset = offsets[from - 2] + tail - head_lead(b, head) - previous_pad;
    }
    for (int j = from; j <= n; ++j) {
        if (offset + hs > used) return false;
        const uint8_t* head = b->keys + offset + pointer_bytes(b);
        const int l = head_lead(b, head);
        const int t = head_pad(b, head);
        if (l + t > c || (j == 1 ? l != 0 : l + previous_pad > c)) return false;
        const int length = tail - l - t;
        if (offset + length > used) return false;
        offsets[j - 1] = uint16_t(offset);
        if (!in_place) {
            int p = j;
            if (lead && l > zero_at) {
                p = j - 1;
                while (p > 0 && head_lead(b, form_head(b, p)) >= l) p -= links[p - 1];
            }
            links[j - 1] = uint16_t(j - p);
        }
        offset += length;
        previous_pad = t;
    }
    if (offset != used) return false;
    const form_reader r = reader_of(b);
    if (from == 1) {
        // The bytes every key shares: those element 1 and the last share,
        // within what element 1 stores (its leading count is 0). In place,
        // no element is taken as one without a parent (its window is not
        // made yet): the walk reads leading counts down to one that shares
        // nothing.
        int shared = 0;
        if (n >= 2) {
            const uint8_t* first = r.heads + offsets[0];
            const int stored = c - head_pad(b, first);
            uint8_t last[KEY_MAX];
            form_reader whole = r;
            if (in_place) whole.s = -2;
            form_key(whole, n, last, 0);
            const int16_t cmp = compare_key_bytes(first + r.cb, last, 0, stored);
            shared = cmp == 0 ? stored : (cmp < 0 ? -cmp : cmp) - 1;
        }
        b->form_prefix = uint8_t(shared);
        b->form_prefix_word = n >= 2 ? prefix_word(r.heads + offsets[0] + r.cb, shared) : 0;
    }
    // The windows, from the keys decoded in order (from element `from` on,
    // the key in front rebuilt first).
    const int k = b->key_length;
    const int at = b->form_prefix;
    uint8_t key[KEY_MAX + 8];
    if (from > 1) form_key(r, from - 1, key, 0);
    for (int j = from; j <= n; ++j) {
        const uint8_t* head = r.heads + offsets[j - 1];
        const int l = head_lead(b, head);
        const int t = head_pad(b, head);
        const int stored = c - l - t;
        copy_short(key + l, head + r.cb, stored);
        if (t != 0) std::memset(key + c - t, b->pad_byte, size_t(t));
        if (c != k) std::memcpy(key + c, head + r.cb + stored, 4);
        if (in_place) {
            form_windows_in_place(b)[j - 1] = key_window_in_place(key, at, k);
        } else {
            form_windows(b)[j - 1] = key_window(key, at, k);
            if (l <= at + 4) links[j - 1] = 0;
        }
    }
    b->form_count = uint16_t(n);
    b->form_bytes = uint16_t(used);
    b->form_valid = 1;
    return true;
}

namespace {

// Length of the element whose head starts at `head`.
inline int element_length_at(const node_buffer* b, const uint8_t* head) {
    return header_bytes(b) + (b->key_part - head_lead(b, head) - head_pad(b, head)) + suffix_bytes(b);
}

// The parent of an element with leading count `lead`, climbing from
// element `from` (the element in front of it, or a candidate that shares
// at least its bytes) through the parents.
inline int climb(const node_buffer* b, int from, int lead) {
    const uint16_t* links = form_links(b);
    int p = from;
    while (p > 0 && head_lead(b, form_head(b, p)) >= lead) p -= links[p - 1];
    return p;
}

// Marks the form as describing the node as it is now.
inline void form_stamp(node_buffer* b) {
    b->form_count = b->key_count;
    b->form_bytes = b->bytes_used;
    b->form_valid = 1;
}

// Adds delta to offsets[from .. to-1], four at a time as the 16-bit lanes
// of a word (the top bit of each lane added apart, so that no carry passes
// from one lane to the next).
inline void add_to_offsets(uint16_t* offsets, int from, int to, int delta) {
    const uint16_t d = uint16_t(delta);
    const uint64_t lanes = 0x0001000100010001ull * d;
    const uint64_t high = 0x8000800080008000ull;
    int j = from;
    for (; j + 4 <= to; j += 4) {
        uint64_t x = 0;
        std::memcpy(&x, offsets + j, 8);
        x = ((x & ~high) + (lanes & ~high)) ^ ((x ^ lanes) & high);
        std::memcpy(offsets + j, &x, 8);
    }
    for (; j < to; ++j) offsets[j] = uint16_t(offsets[j] + d);
}

// Links (and the numbers d they are compared with) stay below 2^15: with
// the top bit of each 16-bit lane set in x, x - d borrows from no other
// lane, and keeps its top bit exactly when x >= d.
enum : uint64_t {
    LANE_TOP = 0x8000800080008000ull,
    LANE_ONE = 0x0001000100010001ull,
    LANE_FIRST_FOUR = 0x0004000300020001ull,  // d = 1, 2, 3, 4 in the lanes of four links in memory order
};
inline uint64_t lanes_at_least(uint64_t x, uint64_t d) { return ((x | LANE_TOP) - d) & LANE_TOP; }

// Moves entries [from, from + count) of the three arrays by `by` (1 or -1).
// (In place: the two arrays.)
inline void shift_entries(node_buffer* b, int from, int count, int by) {
    if (count <= 0) return;
    uint16_t* const halves[2] = {form_offsets(b), form_links(b)};  // in place, the second is the windows
    for (uint16_t* a : halves) std::memmove(a + from + by, a + from, size_t(count) * sizeof(uint16_t));
    if (b->form_in_place) return;
    uint32_t* const windows = form_windows(b);
    std::memmove(windows + from + by, windows + from, size_t(count) * sizeof(uint32_t));
}

// form_inserted for a form in place: x and f get their offsets, x its
// window, later elements move up by one and by the bytes added; there are
// no links to keep.
void form_inserted_in_place(node_buffer* b, int i, const uint8_t* key) {
    const int n = b->key_count;
    uint16_t* offsets = form_offsets(b);
    const int delta = b->bytes_used - b->form_bytes;
    const int x_offset = i < n ? offsets[i - 1] : b->form_bytes;
    shift_entries(b, i - 1, n - i, 1);
    offsets[i - 1] = uint16_t(x_offset);
    form_windows_in_place(b)[i - 1] = key_window_in_place(key, b->form_prefix, b->key_length);
    if (i < n) {
        offsets[i] = uint16_t(x_offset + element_length_at(b, form_head(b, i)));
        add_to_offsets(offsets, i + 1, n, delta);
    }
    form_stamp(b);
}

// The form after node_insert put element x in at number i and changed no
// element in front of it (the entries still describe the node before,
// form_bytes its bytes_used then). x and the element that follows it, f,
// whose leading count may have changed, get their entries; every later
// element j moves up by one and by the bytes added. Its parent q, kept as
// a distance, stays the same element at the same distance when q lies
// behind f (nothing between them changed); when q was f, it stays f unless
// f now shares as much as j, and is else found by climbing from f's
// parent; when q lies in front of x, the elements between q and j all
// shared at least as much as j, so the new parent is f or x when one of
// them now shares less, else q, one further away.
void form_inserted(node_buffer* b, int i, const uint8_t* key, bool shares) {
    const int n = b->key_count;
    if (n > b->form_capacity || (b->form_in_place && !in_place_clear(b))) {
        node_form_drop(b);
        return;
    }
    uint16_t* offsets = form_offsets(b);
    uint16_t* links = form_links(b);
    const int delta = b->bytes_used - b->form_bytes;
    const int x_offset = i < n ? offsets[i - 1] : b->form_bytes;
    // A key without the node's shared bytes, or a new first element that
    // does not store them all, changes every window: built anew.
    if (!shares || (i == 1 && b->form_prefix > b->key_part - head_pad(b, b->keys + x_offset + pointer_bytes(b)))) {
        node_form_build(b, 1);
        return;
    }
    if (b->form_in_place) {
        form_inserted_in_place(b, i, key);
        return;
    }
    shift_entries(b, i - 1, n - i, 1);
    const bool lead = (b->compression & KEYTYPE_LEADING) != 0;
    offsets[i - 1] = uint16_t(x_offset);
    form_windows(b)[i - 1] = key_window(key, b->form_prefix, b->key_length);
    const uint8_t* x_head = form_head(b, i);
    const int lead_x = head_lead(b, x_head);
    const int s = b->form_prefix;
    links[i - 1] = uint16_t(lead && lead_x > s + 4 ? i - climb(b, i - 1, lead_x) : 0);
    if (i < n) {
        offsets[i] = uint16_t(x_offset + element_length_at(b, x_head));
        const int lead_f = head_lead(b, form_head(b, i + 1));
        const int parent_f = lead && lead_f > s + 4 ? climb(b, i, lead_f) : i + 1;
        links[i] = uint16_t(i + 1 - parent_f);
        add_to_offsets(offsets, i + 1, n, delta);
        // Element j = i + 1 + d: its parent lies behind f when its link is
        // below d (0 included, no parent). Four links are looked at at once.
        const uint16_t* const later = links + i + 1;
        const int count = n - i - 1;
        int d = 1;
        uint64_t ds = LANE_FIRST_FOUR;
        uint64_t found = 0;
        auto next_found = [&]() {
            for (;;) {
                if (found != 0) {
                    const int lane = std::countr_zero(found) >> 4;
                    found &= found - 1;
                    return d - 4 + lane;
                }
                if (d + 3 > count) break;
                uint64_t x = 0;
                std::memcpy(&x, later + d - 1, 8);
                found = lanes_at_least(x, ds);
                d += 4;
                ds += 4 * LANE_ONE;
            }
            while (d <= count) {
                if (later[d - 1] >= d) return d++;
                ++d;
            }
            return 0;
        };
        for (int e = next_found(); e != 0; e = next_found()) {
            const int j = i + 1 + e;
            const int p = j - links[j - 1];
            const int lead_j = head_lead(b, form_head(b, j));
            if (p == i + 1) {
                if (lead_f >= lead_j) links[j - 1] = uint16_t(j - climb(b, parent_f, lead_j));
            } else if (lead_f < lead_j) {
                links[j - 1] = uint16_t(j - (i + 1));
            } else if (lead_x < lead_j) {
                links[j - 1] = uint16_t(j - i);
            } else {
                links[j - 1] = uint16_t(links[j - 1] + 1);
            }
        }
    }
    form_stamp(b);
}

// The form after node_remove took element i out (the entries describe the
// node before). The element that followed, f, takes its place and number,
// with a leading count that can only have fallen to the removed one's; its
// parent is found anew. Later elements move down by one and by the bytes
// freed, keeping their parents: one behind f at the same distance, one in
// front at a distance one less; one that was the removed element is now f,
// at that distance too (f then took over the removed element's leading
// count, fewer bytes than any element that depended on the removed one
// shares, and it lies between them).
void form_removed(node_buffer* b, int i) {
    const int n = b->key_count;
    const int delta = b->bytes_used - b->form_bytes;
    if (i <= n && b->form_in_place) {
        uint16_t* offsets = form_offsets(b);
        const int offset = offsets[i - 1];
        shift_entries(b, i, n - i + 1, -1);
        offsets[i - 1] = uint16_t(offset);
        add_to_offsets(offsets, i, n, delta);
    } else if (i <= n) {
        uint16_t* offsets = form_offsets(b);
        uint16_t* links = form_links(b);
        const int offset = offsets[i - 1];
        shift_entries(b, i, n - i + 1, -1);
        offsets[i - 1] = uint16_t(offset);
        const int lead_f = head_lead(b, form_head(b, i));
        links[i - 1] = uint16_t((b->compression & KEYTYPE_LEADING) && lead_f > parentless_lead(b) ? i - climb(b, i - 1, lead_f) : 0);
        add_to_offsets(offsets, i, n, delta);
        // Element j = i + d: a link above d reaches the follower or in front
        // and falls by one (four links at a time, then one by one).
        uint16_t* const later = links + i;
        const int count = n - i;
        int d = 1;
        for (uint64_t ds = LANE_FIRST_FOUR + LANE_ONE; d + 3 <= count; d += 4, ds += 4 * LANE_ONE) {
            uint64_t x = 0;
            std::memcpy(&x, later + d - 1, 8);
            x -= lanes_at_least(x, ds) >> 15;
            std::memcpy(later + d - 1, &x, 8);
        }
        for (; d <= count; ++d) later[d - 1] = uint16_t(later[d - 1] - (later[d - 1] > d ? 1 : 0));
    }
    if (n == 0) {
        b->form_prefix = 0;
        b->form_prefix_word = 0;
    }
    form_stamp(b);
    // A new first element that does not store every shared byte.
    if (i == 1 && n > 0 && b->form_prefix > b->key_part - head_pad(b, form_head(b, 1))) node_form_build(b, 1);
}

}  // namespace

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
    // The suffix is the last 4 bytes of the element, stored in full.
    if (b->layout == NODE_LAYOUT_DUP_LEAF) return get_be32(b->keys + b->cur_offset + b->cur_length - 4);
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
    if (b->compression != 0 && i >= 1 && i <= b->key_count && usable_form(b)) {
        return i == b->key_count ? b->bytes_used : form_offsets(b)[i];
    }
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
    if (b->cur_pending) node_settle_current(b);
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

// search_compressed through the form: a binary search for the first
// element not smaller than the target. The target lies between elements l
// and r (0 and n + 1 stand for none) and agrees with them on their first
// ml and mr bytes, cl and cr being its comparisons with them. First the
// current element, if any, narrows the range (so that keys met in order
// cost one comparison); then the target's first S bytes, which every key
// shares, are compared once; a target that has them is placed among the
// windows by halving without a branch on the keys, and only the keys whose
// window equals the target's are rebuilt (from byte S + 2) and compared.
// A comparison with a key whose window differs is known from the windows.
// Answers and leaves the current element, search_prev_compare and
// search_prev_pad as search_compressed does (after an exact match
// search_prev_* are left 0). A node whose keys are out of order (damage)
// is halved over rebuilt keys instead; any answer is then as good. A form
// in place (InPlace) has windows of two bytes, compared as the top bytes
// of four.
template <bool InPlace>
int search_form(global_state* gs, node_buffer* b, const uint8_t* target, int mode) {
    index_state* work = index_state_of(gs);
    const int n = b->key_count;
    const int k = b->key_length;
    const int s = b->form_prefix;
    const form_reader reader = reader_of(b);
    const uint32_t* const windows = reader.windows;
    const uint16_t* const windows_in_place = reader.windows_in_place;
    // The halving reads the windows and then one offset, each load waiting
    // for the one before: a lookup in a form in place (a few cache lines)
    // has them fetched all at once. (An insertion, which goes on to change
    // the leaf, measured no faster; nor a lookup in a larger form in a slot,
    // which the halving reads only a few lines of.)
    if (InPlace && mode == SEARCH_EXACT) {
        const uint8_t* w = reinterpret_cast<const uint8_t*>(windows_in_place);
        const uint8_t* o = reinterpret_cast<const uint8_t*>(reader.offsets);
        for (int at = 0; at < 2 * n; at += 64) {
            __builtin_prefetch(w + at);
            __builtin_prefetch(o + at);
        }
    }
    auto window = [=](int j) -> uint32_t {
        if constexpr (InPlace) {
            return uint32_t(windows_in_place[j - 1]) << 16;
        } else {
            return windows[j - 1];
        }
    };
    int l = 0;
    int r = n + 1;
    int16_t cl = 0;
    int16_t cr = 0;
    // Element e compared c with the target (not 0): it bounds the range.
    auto narrow = [&](int e, int16_t c) {
        if (c > 0) {
            l = e;
            cl = c;
        } else {
            r = e;
            cr = c;
        }
    };
    const int cur = b->cur_element;
    if (cur >= 1 && cur <= n && !b->cur_pending) {
        const int16_t c = compare_keys(target, b->rebuilt + 4, k);
        if (c == 0) {
            work->search_index = int16_t(cur);
            work->search_compare = 0;
            return cur;
        }
        narrow(cur, c);
    }
    uint8_t probe[KEY_MAX];
    // Compares the target with element e rebuilt from byte `from` on: an
    // equal one becomes current, another bounds the range.
    // An element whose stored bytes hold all of its key from `from` on (it
    // shares no more, has no pad bytes and no suffix) is compared where it
    // lies; an equal one is the target.
    auto compare_with = [&](int e, int from) {
        const uint8_t* head = reader.heads + reader.offsets[e - 1];
        const int lead = reader.lead ? head[0] : 0;
        int16_t c = 0;
        if (lead <= from && (reader.pad_at < 0 || head[reader.pad_at] == 0) && reader.c == k) {
            c = compare_key_bytes(target + from, head + reader.cb + (from - lead), 0, k - from);
            if (c != 0) c = int16_t(c > 0 ? c + from : c - from);
        } else {
            form_key_of<InPlace>(reader, e, probe, from);
            c = compare_rebuilt(target, probe, from, k);
        }
        if (c == 0) {
            form_make_current(b, reader, e, target, k);
            work->search_index = int16_t(e);
            work->search_compare = 0;
        } else {
            narrow(e, c);
        }
        return c;
    };
    if (r - l > 1) {
        const int16_t c0 = InPlace ? compare_prefix(b, target)
                           : s > 0 ? compare_key_bytes(target, reader.heads + reader.offsets[0] + reader.cb, 0, s)
                                   : int16_t(0);
        if (c0 < 0 && l == 0) {
            r = 1;
            cr = c0;
        } else if (c0 > 0 && r == n + 1) {
            l = n;
            cl = c0;
        } else if (c0 == 0) {
            const uint32_t tw = key_window(target, s, k) & (InPlace ? 0xFFFF0000u : 0xFFFFFFFFu);
            int p = l + 1;
            for (int count = r - l - 1; count > 1;) {
                const int half = count >> 1;
                p = window(p + half - 1) < tw ? p + half : p;
                count -= half;
            }
            if (p < r && window(p) < tw) ++p;
            if (p - 1 > l) {
                l = p - 1;
                cl = window_compare(tw, window(l), s);
            }
            const int held = InPlace ? 2 : 4;
            const int known = s + held < k ? s + held : k;
            for (; p < r && window(p) == tw; ++p) {
                const int16_t c = compare_with(p, known);
                if (c == 0) return p;
                if (c < 0) break;
            }
            if (p < r) {
                r = p;
                cr = window_compare(tw, window(p), s);
            }
        }
    }
    // Left over only when the prefix disagrees with the current element.
    while (r - l > 1) {
        const int mid = l + ((r - l) >> 1);
        const int ml = cl > 0 ? cl - 1 : 0;
        const int mr = cr < 0 ? -cr - 1 : 0;
        if (compare_with(mid, ml < mr ? ml : mr) == 0) return mid;
    }
    if (l >= 1) {
        work->search_prev_compare = cl;
        work->search_prev_pad = int16_t(head_pad(b, form_head(b, l)));
    }
    if (r > n) {
        if (b->cur_element != n) form_make_current_later(b, reader, n);
        return ALL_SMALLER;
    }
    if (b->cur_element != r) form_make_current_later(b, reader, r);
    work->search_index = int16_t(r);
    work->search_compare = cr;
    return mode == SEARCH_EXACT ? NODE_NOT_HERE : r;
}

// Builds with LX_CHECK_HINTS: stops with STOP_HINT_FORM unless
// search_form's answer (r, with gs and b as it left them) is what
// search_compressed gives in a copy of b without the form.
[[maybe_unused]] void search_form_check(global_state* gs, node_buffer* b, const uint8_t* target, int mode, int r);

// Whether the keys of node b rise from element to element (read in order).
bool keys_ascending(node_buffer* b) {
    uint8_t previous[KEY_MAX];
    for (int i = 1; i <= b->key_count; ++i) {
        const uint8_t* key = node_key(b, i);
        if (i > 1 && compare_keys(previous, key, b->key_length) >= 0) return false;
        std::memcpy(previous, key, b->key_length);
    }
    return true;
}

void search_form_check(global_state* gs, node_buffer* b, const uint8_t* target, int mode, int r) {
    index_state* work = index_state_of(gs);
    const int16_t got[4] = {work->search_index, work->search_compare, work->search_prev_compare,
                            work->search_prev_pad};
    if (b->cur_pending) node_settle_current(b);
    node_buffer copy = *b;
    copy.form = nullptr;
    node_form_drop(&copy);
    clear_current(&copy);
    work->search_prev_compare = 0;
    work->search_prev_pad = 0;
    const int want = search_compressed(gs, &copy, target, mode);
    bool same = want == r && work->search_index == got[0] && work->search_compare == got[1] &&
                copy.cur_element == b->cur_element && copy.cur_offset == b->cur_offset &&
                copy.cur_length == b->cur_length && copy.cur_pad == b->cur_pad &&
                std::memcmp(copy.rebuilt, b->rebuilt, size_t(4 + b->key_length)) == 0;
    // After an exact match search_compressed may know the element in front.
    if (got[1] != 0 || r == ALL_SMALLER) same = same && work->search_prev_compare == got[2] && work->search_prev_pad == got[3];
    // In a node whose keys are out of order (a damaged file) halving and
    // reading in order may well disagree.
    if (!same && keys_ascending(&copy)) internal_error_stop(STOP_HINT_FORM);
    work->search_index = got[0];
    work->search_compare = got[1];
    work->search_prev_compare = got[2];
    work->search_prev_pad = got[3];
}

// The elements of a compressed node searched through its form when it has
// one in step, else in order.
[[gnu::noinline]] int search_compressed_node(global_state* gs, node_buffer* b, const uint8_t* target, int mode) {
    if (!usable_form(b)) return search_compressed(gs, b, target, mode);
    const int r = b->form_in_place ? search_form<true>(gs, b, target, mode) : search_form<false>(gs, b, target, mode);
    if constexpr (CHECK_HINTS) search_form_check(gs, b, target, mode, r);
    return r;
}

// Fetches the windows of a compressed node's form, over which its search
// halves, and the offsets (of the elements it reads only a few), while the
// high key is compared.
[[gnu::noinline]] void prefetch_form(const node_buffer* b) {
    if (!node_form_in_step(b)) return;
    const uint8_t* offsets = reinterpret_cast<const uint8_t*>(form_offsets(b));
    const int end = b->key_count * int(sizeof(uint16_t));
    if (b->form_in_place) {
        const uint8_t* windows = reinterpret_cast<const uint8_t*>(form_windows_in_place(b));
        for (int at = 0; at < end; at += 64) {
            __builtin_prefetch(windows + at);
            __builtin_prefetch(offsets + at);
        }
        return;
    }
    const uint8_t* windows = reinterpret_cast<const uint8_t*>(form_windows(b));
    for (int at = 0; at < end; at += 64) {
        __builtin_prefetch(windows + 2 * at);
        __builtin_prefetch(windows + 2 * at + 64);
        __builtin_prefetch(offsets + at);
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
    } else if (compressed && n > 0) {
        prefetch_form(b);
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
        int r = compressed          ? search_compressed_node(gs, b, target, mode)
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
    const bool form = node_form_in_step(b);
    const bool shares = form && shares_prefix(b, key);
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
    if (form) form_inserted(b, number, key, shares);
}

void node_append_decoded(node_buffer* b, const uint8_t* key, uint32_t pointer, bool share) {
    int c = b->key_part;
    int n = b->key_count;
    const bool form = node_form_in_step(b);
    const bool shares = form && n > 0 && shares_prefix(b, key);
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
    if (form) node_form_build(b, shares ? n + 1 : 1);
}

// ---- removal -------------------------------------------------------------------

int node_remove(node_buffer* b) {
    // The follower is decoded from the removed key.
    if (b->cur_pending) node_settle_current(b);
    int i = b->cur_element;
    if (i < 1 || i > b->key_count) internal_error_stop(STOP_ELEMENT_NUMBER);
    int offset = b->cur_offset;
    int len = b->cur_length;
    const bool form = node_form_in_step(b);
    if (i == b->key_count) {
        b->key_count = uint16_t(b->key_count - 1);
        b->bytes_used = uint16_t(b->bytes_used - len);
        clear_current(b);
        if (form) form_removed(b, i);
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
    if (form) form_removed(b, i);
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
    const bool form = node_form_in_step(b);
    int k = b->key_length;
    std::memcpy(split_key, node_key(b, t), size_t(k));
    int end_t = b->cur_offset + b->cur_length;

    // Element t+1 in full as the new node's first element.
    uint8_t first[4 + KEY_MAX];
    std::memcpy(first + 4, node_key(b, t + 1), size_t(k));
    uint32_t pointer = node_has_pointer(b) ? get_u32(b->keys + b->cur_offset) : 0;
    int after_first = b->cur_offset + b->cur_length;
    clear_current(nb);
    int pad = (nb->compression & KEYTYPE_TRAILING) ? key_pad_count(first + 4, nb->key_part, nb->pad_byte) : 0;
    int first_len = write_element(nb, 0, first + 4, pointer, 0, pad);
    // Elements t+2..h as they are stored.
    int rest = b->bytes_used - after_first;
    if (first_len + rest > nb->spare_end) internal_error_stop(STOP_SPLIT_POINT);
    std::memcpy(nb->keys + first_len, b->keys + after_first, size_t(rest));
    nb->bytes_used = uint16_t(first_len + rest);
    nb->key_count = uint16_t(h - t);
    clear_current(nb);
    // The new node's form, when the pool gave it a slot, is built whole;
    // the old node keeps the entries of its first t elements.
    if (nb->form) node_form_build(nb, 1);

    b->bytes_used = uint16_t(end_t);
    b->key_count = uint16_t(t);
    clear_current(b);
    // Both halves anew: the keys left in the old node may share more bytes,
    // which its windows then lie behind.
    if (form) node_form_build(b, 1);
    if (b->is_leaf) {
        std::memcpy(node_high_key(nb), saved_high, size_t(k));
        std::memcpy(node_high_key(b), split_key, size_t(k));
    }
}

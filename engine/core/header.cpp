// header.cpp: the table of header fields, decoding and encoding through it,
// and the key geometry of a new index.
#include "engine/core/header.h"

#include "engine/core/le.h"
#include "engine/core/lxdsqarn.h"

#include <cstring>

#define HF(name, off, size, kind) {#name, off, size, kind, static_cast<uint16_t>(offsetof(file_header, name))}

const header_field header_fields[] = {
    HF(physical_end, FH_PHYSICAL_END, 4, HF_INT),
    HF(delete_chain_head, FH_DELETE_CHAIN_HEAD, 4, HF_INT),
    HF(logical_end, FH_LOGICAL_END, 4, HF_INT),
    HF(resource_anchor, FH_RESOURCE_ANCHOR, 4, HF_INT),
    HF(member_last_record, FH_MEMBER_LAST_RECORD, 4, HF_INT),
    HF(serial_number, FH_SERIAL_NUMBER, 4, HF_INT),
    HF(entry_count, FH_ENTRY_COUNT, 4, HF_INT),
    HF(root_node, FH_ROOT_NODE, 4, HF_INT),
    HF(zero_32, FH_ZERO_32, 8, HF_BYTES),
    HF(version, FH_VERSION, 2, HF_INT),
    HF(node_size, FH_NODE_SIZE, 2, HF_INT),
    HF(record_length, FH_RECORD_LENGTH, 2, HF_INT),
    HF(extension_size, FH_EXTENSION_SIZE, 2, HF_INT),
    HF(file_mode, FH_FILE_MODE, 2, HF_INT),
    HF(permanent_mode, FH_PERMANENT_MODE, 2, HF_INT),
    HF(leaf_highkey_offset, FH_LEAF_HIGHKEY_OFFSET, 2, HF_INT),
    HF(node_area_size, FH_NODE_AREA_SIZE, 2, HF_INT),
    HF(update_flag, FH_UPDATE_FLAG, 1, HF_INT),
    HF(key_type, FH_KEY_TYPE, 1, HF_INT),
    HF(duplicates, FH_DUPLICATES, 1, HF_INT),
    HF(node_reuse_off, FH_NODE_REUSE_OFF, 1, HF_INT),
    HF(pad_byte, FH_PAD_BYTE, 1, HF_INT),
    HF(platform_bytes, FH_PLATFORM_BYTES, 2, HF_BYTES),
    HF(zero_63, FH_ZERO_63, 1, HF_INT),
    HF(file_type, FH_FILE_TYPE, 2, HF_INT),
    HF(key_length, FH_KEY_LENGTH, 2, HF_INT),
    HF(member_count, FH_MEMBER_COUNT, 2, HF_INT),
    HF(member_number, FH_MEMBER_NUMBER, 2, HF_INT),
    HF(first_leaf, FH_FIRST_LEAF, 4, HF_INT),
    HF(superfile_member_id, FH_SUPERFILE_MEMBER_ID, 4, HF_INT),
    HF(header_position, FH_HEADER_POSITION, 4, HF_INT),
    HF(directory_position, FH_DIRECTORY_POSITION, 4, HF_INT),
    HF(zero_88, FH_ZERO_88, 4, HF_BYTES),
    HF(superfile_kind, FH_SUPERFILE_KIND, 2, HF_INT),
    HF(leaf_key_limit, FH_LEAF_KEY_LIMIT, 2, HF_INT),
    HF(max_name_length, FH_MAX_NAME_LENGTH, 2, HF_INT),
    HF(zero_98, FH_ZERO_98, 2, HF_BYTES),
    HF(def_format, FH_DEF_FORMAT, 2, HF_INT),
    HF(zero_102, FH_ZERO_102, 2, HF_BYTES),
    HF(kept_value, FH_KEPT_VALUE, 4, HF_INT),
    HF(zero_108, FH_ZERO_108, 20, HF_BYTES),
};
#undef HF
const size_t header_field_count = sizeof header_fields / sizeof header_fields[0];

const header_field* header_find_field(const char* name) {
    for (const header_field& f : header_fields)
        if (std::strcmp(f.name, name) == 0) return &f;
    return nullptr;
}

// The members are uint8_t, uint16_t or uint32_t as the row's size says; the
// table and the struct are kept in step by the tests.
uint32_t header_field_value(const file_header* h, const header_field* f) {
    const uint8_t* m = reinterpret_cast<const uint8_t*>(h) + f->member;
    switch (f->size) {
    case 1: return *m;
    case 2: return *reinterpret_cast<const uint16_t*>(m);
    default: return *reinterpret_cast<const uint32_t*>(m);
    }
}

void header_decode(const uint8_t* in, file_header* out) {
    uint8_t* base = reinterpret_cast<uint8_t*>(out);
    for (const header_field& f : header_fields) {
        uint8_t* m = base + f.member;
        const uint8_t* p = in + f.offset;
        if (f.kind == HF_BYTES) {
            std::memcpy(m, p, f.size);
            continue;
        }
        switch (f.size) {
        case 1: *m = *p; break;
        case 2: *reinterpret_cast<uint16_t*>(m) = get_u16(p); break;
        default: *reinterpret_cast<uint32_t*>(m) = get_u32(p); break;
        }
    }
}

void header_encode(const file_header* h, uint8_t* out) {
    const uint8_t* base = reinterpret_cast<const uint8_t*>(h);
    for (const header_field& f : header_fields) {
        const uint8_t* m = base + f.member;
        uint8_t* p = out + f.offset;
        if (f.kind == HF_BYTES) {
            std::memcpy(p, m, f.size);
            continue;
        }
        switch (f.size) {
        case 1: *p = *m; break;
        case 2: put_u16(p, *reinterpret_cast<const uint16_t*>(m)); break;
        default: put_u32(p, *reinterpret_cast<const uint32_t*>(m)); break;
        }
    }
}

// A leaf holds its elements and then its high key in a fixed slot; with
// duplicates the record position is part of the key, otherwise each element
// carries a 4-byte pointer. In transaction mode a reserve of four bytes per
// element must also fit behind the high key, so the usable area U shrinks
// until it does (each step lowers the element count, so the walk ends).
int header_space_index_geometry(file_header* h) {
    const int area = int(h->node_size) - NODE_HEADER_SIZE;
    if (area / 16 < 3) return E_KEY_TOO_LONG_FOR_NODE;
    h->key_length = VARIABLE_KEY_LENGTH;
    h->key_type = 0;
    h->duplicates = 1;
    h->node_area_size = static_cast<uint16_t>(area);
    h->leaf_highkey_offset = static_cast<uint16_t>((area / 12) * 12 - 12);
    h->leaf_key_limit = static_cast<uint16_t>(h->node_size / 4);
    h->node_reuse_off = 2;
    return E_OK;
}

int header_index_geometry(file_header* h, int key_length, int key_type, int duplicates, bool transaction,
                          bool rebuild) {
    const uint16_t k = static_cast<uint16_t>(key_length);
    const uint8_t t = static_cast<uint8_t>(key_type & ~KEYTYPE_NO_REUSE);
    const int e = k + ((t & KEYTYPE_LEADING) ? 1 : 0) + ((t & KEYTYPE_TRAILING) ? 1 : 0);
    const int area = int(h->node_size) - NODE_HEADER_SIZE;
    h->key_length = k;
    h->key_type = t;
    h->duplicates = static_cast<uint8_t>(duplicates);
    h->pad_byte = KEY_PAD_BYTE;
    h->node_area_size = static_cast<uint16_t>(area < 0 ? 0 : area);

    // An element of no bytes (a zero key length) has no geometry either.
    if (area < 0 || e == 0 || area / (e + 4) < 3) return E_KEY_TOO_LONG_FOR_NODE;
    if (k > KEY_LENGTH_MAX) return E_KEY_TOO_LONG;
    // Keys of a duplicate index end in a 4-byte record position.
    if (duplicates == 1 && k < 4) return E_KEY_TOO_LONG;
    if (t & KEYTYPE_VARIABLE_BITS) return E_BAD_KEY_TYPE;
    if (transaction && !rebuild) return E_MODE_CONFLICT;

    for (int u = area;; --u) {
        int n, highkey;
        if (h->duplicates == 1) {
            n = u / e;
            highkey = (n - 1) * e;
        } else {
            n = u / (e + 4);
            highkey = n * (e + 4) - e;
        }
        if (n < 3) return E_KEY_TOO_LONG_FOR_NODE;
        h->leaf_highkey_offset = static_cast<uint16_t>(highkey);
        if (!transaction) {
            h->leaf_key_limit = static_cast<uint16_t>(h->node_size / 4);
            return E_OK;
        }
        const int m = (e == k) ? n : 3 * n / 2;
        const int f = int(h->node_size) - highkey - e - NODE_HEADER_SIZE;
        if (f >= 4 * m) {
            h->leaf_key_limit = static_cast<uint16_t>(f / 4);
            return E_OK;
        }
    }
}

// chunk.h: the header in front of every chunk of variable-length space (a
// variable-length file's records and free space, a superfile's records, the
// filler in front of aligned space), and the marks it carries. The page
// cache writes the filler; the variable-length layer (engine/index/varlen.h)
// owns everything else about chunks. Pure functions, no I/O: any engine
// module and the lxq tool may use them.
//
// Chunk header at the chunk's position, little-endian:
//   off size
//    0   2   mark (below)
//    2   4   total length of the chunk, header included
//    6   4   length of the record data in use (0 for free space and for a
//            chunk allocated but not yet written)
//   10   4   long form only: the file's superfile_member_id
//   14   4   long form only: link word (a superfile member chains its records
//            through it; otherwise 0)
// The short form (10 bytes) is used when the file's superfile_kind is 0, the
// long form (18 bytes) otherwise. The record data follow the header.
#pragma once
#include "engine/core/le.h"
#include "engine/core/state.h"

#include <cstdint>

// Chunk header offsets and sizes.
enum : uint16_t {
    VH_MARK = 0,
    VH_TOTAL = 2,
    VH_USED = 6,
    VH_MEMBER = 10,
    VH_LINK = 14,
    VH_SHORT_SIZE = 10,
    VH_LONG_SIZE = 18,
};

// Chunk marks. A resource record carries VMARK_RESOURCE in every kind of
// file (resources.h), not only where it is a chunk.
enum : uint16_t {
    VMARK_ACTIVE = 0xFAFA,       // record (also an index node inside a superfile member or directory)
    VMARK_NODE = 0xFBBF,         // index node stored as a record
    VMARK_MEMBER_FREE = 0xFCFC,  // free chunk returned by a superfile member
    VMARK_FREE = 0xFDFD,         // free chunk listed in the space index
    VMARK_RESOURCE = 0xFEFE,     // resource record
};

// A chunk header, decoded.
struct vrec_header {
    uint16_t mark;
    uint32_t total;
    uint32_t used;
    uint32_t member;  // long form only, else 0
    uint32_t link;    // long form only, else 0
};

// Header size of the chunks of a file whose superfile_kind is `kind`: 10
// when it is 0, else 18.
inline uint32_t vrec_header_size_of(uint16_t kind) {
    return kind == SUPERFILE_NONE ? uint32_t(VH_SHORT_SIZE) : uint32_t(VH_LONG_SIZE);
}
// Header size of the chunks of `fcb`.
inline uint32_t vrec_header_size(const file_control_block* fcb) {
    return vrec_header_size_of(fcb->hdr.superfile_kind);
}
// True for the five marks a chunk header may carry.
inline bool vrec_mark_known(uint16_t mark) {
    return mark == VMARK_ACTIVE || mark == VMARK_NODE || mark == VMARK_MEMBER_FREE || mark == VMARK_FREE ||
           mark == VMARK_RESOURCE;
}

// Whether a header read at `position` of a file `file_length` bytes long,
// with `size` header bytes (10 or 18), can be a chunk: it holds its header
// (size <= total), its data (size + used <= total) and ends inside the file.
// The mark is not looked at. A scan that walks chunks by their lengths (a
// rebuild's) takes a header as a chunk only when this holds, so a damaged
// length never makes it revisit a position, skip what follows or size a
// buffer from a number the file cannot hold.
inline bool vrec_header_fits(const vrec_header* h, uint32_t size, uint32_t position, uint64_t file_length) {
    return h->total >= size && h->used <= h->total - size && uint64_t(position) + h->total <= file_length;
}

// Encodes / decodes a chunk header in `size` (10 or 18) bytes.
inline void vrec_encode(const vrec_header* h, uint8_t* out, uint32_t size) {
    put_u16(out + VH_MARK, h->mark);
    put_u32(out + VH_TOTAL, h->total);
    put_u32(out + VH_USED, h->used);
    if (size >= VH_LONG_SIZE) {
        put_u32(out + VH_MEMBER, h->member);
        put_u32(out + VH_LINK, h->link);
    }
}
inline void vrec_decode(const uint8_t* in, uint32_t size, vrec_header* h) {
    h->mark = get_u16(in + VH_MARK);
    h->total = get_u32(in + VH_TOTAL);
    h->used = get_u32(in + VH_USED);
    h->member = size >= VH_LONG_SIZE ? get_u32(in + VH_MEMBER) : 0;
    h->link = size >= VH_LONG_SIZE ? get_u32(in + VH_LINK) : 0;
}

// records.h: fixed-length data records: slots, the delete chain, the
// per-file counters, and the position check. The exported calls (NEWREC,
// RETREC, REDREC, WRTREC, DATENT, SERIALNUM, LOKREC) are in lxdsqarn.h.
//
// A fixed-length data file is an array of record_length-byte slots behind
// its header; the first slot is at ceil(128 / record_length) x
// record_length (records_first_slot), and every slot position is a
// multiple of record_length. A slot whose first byte is 0xFE begins a
// resource record (resources.h), which takes as many slots as its space
// needs. A deleted slot, little-endian:
//   off size
//    0   1   delete mark 0xFF (a live record never starts with 0xFF)
//    1   4   position of the slot deleted before it, 0 = end of the chain
//    5       the rest of the record as it was
// The chain is a stack: delete_chain_head is the newest deleted slot, and
// NEWREC takes it before it extends the file. In a superfile member every
// slot access is 18 bytes further (behind the host's record header).
//
// Callers: the exported calls, the resource layer and the ISAM layer.
#pragma once
#include "engine/core/chunk.h"
#include "engine/core/state.h"

#include <cstdint>

enum : uint16_t {
    DS_MARK = 0,
    DS_LINK = 1,
    DS_SIZE = 5,
    RECORD_LENGTH_MIN = DS_SIZE,  // shortest fixed-length record: a deleted slot must hold its mark and link
};
enum : uint8_t {
    DELETE_MARK = 0xFF,
    RESOURCE_MARK_BYTE = uint8_t(VMARK_RESOURCE & 0xFF),  // first byte of a slot that begins a resource
};
enum : uint32_t {
    MEMBER_RECORD_OFFSET = VH_LONG_SIZE,     // slot data behind a superfile member's chunk header
};

// Position of the first slot of a fixed-length data file with records of
// `record_length` bytes (the header's 128 bytes for a length of 0).
inline uint32_t records_first_slot(uint32_t record_length) {
    return record_length ? (FH_SIZE + record_length - 1) / record_length * record_length : uint32_t(FH_SIZE);
}

// Position check of the record calls: 0, E_ZERO_POSITION_DATA (position 0,
// or inside the 128-byte header) or E_POSITION_PAST_END (past logical_end,
// the host's for a superfile member; or, in a fixed-length file outside a
// superfile, not on a slot boundary).
// Sets error_code when it fails.
int records_check_position(file_control_block* fcb, uint32_t position);

// REDREC with the transfer operation `op` (IO_READ, or IO_READ_ONCE for a
// record read to be looked at and not changed next, see page_cache.h).
int records_read(int16_t datno, uint32_t recbyt, void* recptr, int op);
// records_read(IO_READ_ONCE) of `count` records in that order, record k
// from positions[k] into first + k x stride (stride at least the record
// length), at less cost per record in a fixed-length file outside
// superfiles (io_read_records). Stops at the first that fails: *done is the
// number read before it, and its error (records_read's) is returned and in
// error_code; records after it may have been read too.
int records_read_list(int16_t datno, const uint32_t* positions, uint32_t count, uint8_t* first, size_t stride,
                      uint32_t* done);

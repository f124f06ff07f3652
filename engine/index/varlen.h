// varlen.h: variable-length records and the free space of the files that
// keep them: the record header in front of every chunk, the space index
// (the file's own control block serves as a B-link tree of free chunks),
// allocation with best-fit reuse, freeing with a merge into the free chunk
// that follows, and record writes that split a large tail off. The exported
// calls (NEWVREC, RETVREC, WRTVREC, RDVREC, GTVLEN, TSTVREC) are in
// lxdsqarn.h; the ISAM layer builds ADDVREC, DELVREC, RWTVREC, REDVREC and
// GETVLEN on varlen_add_check and varlen_rewrite_place.
//
// The chunk header, its marks and its encoding are in engine/core/chunk.h.
//
// Space-index key of a free chunk at p with total length L, high byte first
// so that byte order is numeric order (a greater-or-equal search for
// (member, T, 0) is then a best fit: the shortest chunk of at least T bytes,
// the lowest position among equals):
//   off size
//    0   4   superfile_member_id
//    4   4   L
//    8   4   p (the record-position suffix of a duplicate index)
//
// Promises:
// - Every byte from the first chunk to logical_end belongs to exactly one
//   chunk; a free chunk (0xFDFD) is in the space index exactly once, under
//   its own length; a chunk handed out by allocation is marked active at
//   once, so a free mark always means "listed".
// - A failed call leaves headers and space index as they were (a split or
//   merge that cannot be recorded is not made).
// - Headers read from the file are checked before use: a bad mark, a length
//   shorter than the header or one that runs past logical_end is error
//   E_BAD_VARIABLE_MARK; nothing is read or written outside the chunk.
//
// Callers: the exported calls, core through the operations table
// (resource space and WRTREC, index_layer.h), node allocation for indexes
// kept as records, and the ISAM layer.
#pragma once
#include "engine/core/chunk.h"
#include "engine/core/state.h"

#include <cstdint>

// Space-index key offsets.
enum : uint16_t {
    SK_MEMBER = 0,
    SK_LENGTH = 4,
    SK_POSITION = 8,
    SK_SIZE = 12,
};

enum : uint32_t {
    SPLIT_MIN_TAIL = 64,  // a tail of this many bytes or fewer stays with the record
};

// Caller file number of engine-internal allocation and freeing: no write
// check, no first-change marker, no serial number (the caller has done what
// it needs).
enum : int { VARLEN_INTERNAL = -1 };

// Reads and checks the chunk header at `position`: 0, E_ZERO_POSITION_DATA
// (position 0 or inside the 128-byte file header), E_POSITION_PAST_END (the
// header does not lie within the file: past logical_end),
// E_BAD_VARIABLE_MARK (unknown mark; total shorter than the header or running
// past logical_end; data length larger than the chunk holds), or an I/O
// error. *h is filled on success.
int vrec_read_header(file_control_block* fcb, uint32_t position, vrec_header* h);
// Writes a chunk header at `position`: 0 or the I/O error.
int vrec_write_header(file_control_block* fcb, uint32_t position, const vrec_header* h);

// Builds the space-index key of a free chunk of `fcb` (12 bytes).
void space_key(const file_control_block* fcb, uint32_t length, uint32_t position, uint8_t* key);

// allocate_space: a chunk for `length` data bytes. `caller` is the caller's
// file number (its write check, first-change marker and serial number apply)
// or VARLEN_INTERNAL. `chain` links a new record of a superfile member into
// the member's record chain; `count` counts it in a fixed-length member's
// entry_count. A free chunk is reused (best fit, for a superfile file only
// one of the file's own and shorter than twice the need), else new space is
// taken at the end of the file (of the host for a superfile member or
// directory). The chunk is marked active with data length 0. *position
// receives its position. Returns 0, E_WRONG_FILE_TYPE (not a variable-length
// file or superfile file), E_VARIABLE_RECORD_TOO_LONG (length overflows),
// E_FREE_SPACE_UPDATE (the space index could not be updated),
// E_SPACE_NOT_DELETED (the chunk the index names is not a free chunk of that
// length), E_SERIAL_OVERFLOW, E_NO_MORE_RECORDS, E_READ_ONLY,
// E_TRAN_MODE_CONFLICT, the I/O errors. On failure new_serial is 0 and
// nothing is allocated.
int varlen_allocate(global_state* gs, file_control_block* fcb, int caller, uint32_t length, bool chain, bool count,
                    uint32_t* position);

// free_space: returns the chunk at `position` to free space. Marks it free
// (0xFCFC for a superfile member, else 0xFDFD), merges it with a free chunk
// that follows it directly (plain files and superfile hosts only) and enters
// it in the space index (the file's own for a variable-length file, else the
// superfile host's). Accepts active records and, for internal callers,
// resource records and index nodes stored as records. Returns 0,
// E_DELETE_TWICE (the chunk is free already), E_VREC_NOT_ACTIVE (not an
// active record), E_BAD_VARIABLE_MARK, E_FREE_SPACE_UPDATE, E_READ_ONLY,
// E_TRAN_MODE_CONFLICT, the I/O errors; on failure nothing is changed.
int varlen_free(global_state* gs, file_control_block* fcb, int caller, uint32_t position);

// Whether a free chunk starts at `position` in variable-length file `fcb`:
// its header says free and the space index lists it with that length (a
// free mark alone may be left over inside a chunk that grew over it). Sets
// *total to its length when it is. Leaves the error state as it was.
int varlen_listed_free(global_state* gs, file_control_block* fcb, uint32_t position, uint32_t* total);

// WRTVREC: writes `length` bytes from `data` as the record at `position`,
// splitting off a tail of more than 64 bytes and more than header +
// record_length as a free chunk (not in a superfile member). Returns 0,
// E_WRONG_FILE_TYPE (neither a variable-length file nor a superfile file),
// E_READ_ONLY, E_TRAN_MODE_CONFLICT, E_ZERO_POSITION (position 0),
// E_ZERO_POSITION_DATA (inside the file header),
// E_NULL_BUFFER (null data), E_POSITION_PAST_END, E_BAD_VARIABLE_MARK,
// E_VREC_NOT_ACTIVE (the chunk is not an active record), E_VREC_NO_FIT (does
// not fit), the I/O errors.
int varlen_write(global_state* gs, file_control_block* fcb, uint32_t position, const void* data, uint32_t length);

// RDVREC: reads the record at `position` into `buffer` (`size` bytes).
// Returns 0, E_WRONG_FILE_TYPE (neither a variable-length file nor a
// superfile file), E_ZERO_POSITION_DATA (position 0 or inside the file
// header), E_NULL_BUFFER, E_POSITION_PAST_END,
// E_BAD_VARIABLE_MARK, E_BUFFER_TOO_SMALL (buffer too small; nothing read),
// E_VREC_ZERO_LENGTH (data length 0), E_VREC_NOT_ACTIVE (not active), the I/O
// errors.
int varlen_read(global_state* gs, file_control_block* fcb, uint32_t position, void* buffer, uint32_t size);

// GTVLEN: the data length of the active record at `position` in *length.
// Returns 0, E_WRONG_FILE_TYPE (not a variable-length file),
// E_ZERO_POSITION_DATA, E_POSITION_PAST_END, E_BAD_VARIABLE_MARK,
// E_VREC_NOT_ACTIVE, the I/O errors.
int varlen_length(global_state* gs, file_control_block* fcb, uint32_t position, uint32_t* length);

// ---- for the ISAM layer -----------------------------------------------------------
// ADDVREC's checks before the allocation: 0, E_WRONG_FILE_TYPE (not a
// variable-length file), E_VREC_TOO_SHORT (length below record_length).
int varlen_add_check(const file_control_block* fcb, uint32_t length);
// RWTVREC's choice of place for a record of `length` bytes now at `current`:
// *place = current when it fits there, or after the chunk absorbed a free
// chunk that follows it directly; else a new chunk (varlen_allocate with
// `caller`), and the caller frees `current` once the record is written there.
// Returns 0, E_READ_ONLY, E_BAD_VARIABLE_MARK, E_FREE_SPACE_UPDATE, or the
// allocation's errors.
int varlen_rewrite_place(global_state* gs, file_control_block* fcb, int caller, uint32_t current, uint32_t length,
                         uint32_t* place);

// ---- for indexes kept as records -------------------------------------------------
// Space for one node of `index` (its nodes are records of another file's
// space: a variable-length file's space index, an index inside a superfile)
// at the end of the file that holds it, aligned to the host's node size
// when superfile_member_id is not 0, with its record header written (mark
// 0xFBBF, or 0xFAFA in a superfile member or directory; total = header +
// node_size; data length node_size). *node_position is the first byte after
// the header. Returns 0 or the errors of end allocation and the header
// write.
int varlen_new_node_space(global_state* gs, file_control_block* index, uint32_t* node_position);
// The record header in front of each node of `index` (as above).
void varlen_node_header(const file_control_block* index, vrec_header* out);

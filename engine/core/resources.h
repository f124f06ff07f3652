// resources.h: resources stored inside data and index files, and the
// definition blocks kept in one resource per file. The exported calls
// (ENARES, ADDRES, UPDRES, DELRES, GETRES, SETALTSEQ, GETALTSEQ) are in
// lxdsqarn.h.
//
// A resource is a named, numbered block of bytes. Its record, little-endian:
//   off size
//    0   2   mark 0xFEFE (VMARK_RESOURCE, chunk.h)
//    2   4   space: bytes of file space the record occupies, header included
//    6   4   length of the resource data behind the header
//   10   4   superfile_member_id of the owning file (0 outside superfiles)
//   14   4   next record of the ring
//   18   4   previous record of the ring
//   22       data: type (4, unsigned), number (4, unsigned), name
//            (NUL-terminated, compared over at most 64 bytes), then the body
// In a variable-length file or a superfile the record is itself the chunk
// (its first bytes are the chunk header: mark, total length, data length).
//
// The ring: every resource record of a file, circular and doubly linked,
// sorted by (type, number) ascending, starting at the anchor (id (0, 0),
// empty name, 9 data bytes of zero) whose position is the header's
// resource_anchor (0 = resources not enabled). Type 0 is the engine's.
//
// Space of a record of L = 22 + length bytes: in a fixed-length data file
// ceil(L / record_length) record slots at the end of the file (so slots
// stay aligned; the first byte 0xFE, RESOURCE_MARK_BYTE in records.h, tells
// it from a record), in an index file ceil(L / node_size) nodes at the end
// of the file, in a variable-length file or any superfile file a chunk from
// the space manager. A deleted
// record's slots go on the delete chain, its chunk back to free space; an
// index file only unlinks it.
//
// Definition-block directory: the resource (0, class), class 1 in data
// files and 3 in index files (on the index's first member). Its data:
//   off size
//    0   4   type 0
//    4   4   number = definition class
//    8   8   name "VL!DEF", NUL, one zero byte
//   16   4   used size: offset of the first unused byte of the data (280 when empty)
//   20   4   time of the last change, seconds since 1 January 1970
//   24+8k 4  block k (k = 0..31): offset within the data
//   28+8k 2  block k: allocated size (a multiple of 8)
//   30+8k 2  block k: length; 0 = absent
//  280       block areas
// A new directory has at least 2026 data bytes. Blocks in use: class 1
// block 0 the ISAM file definition, block 1 the record layout (kept in the
// control block while the file is open), block 2 the field names; class 3
// block m the 512-byte alternate collating sequence of index member m.
//
// Promises: every walk over the ring is bounded by the file's size, and a
// link outside the file, a record without the resource mark or a ring that
// does not lead back to its anchor is E_NOT_RESOURCE; a change writes the new
// record before any link that leads to it. Callers: files (creation and
// open), the ISAM layer, the exported calls.
#pragma once
#include "engine/core/chunk.h"
#include "engine/core/state.h"

#include <cstdint>

// Resource record offsets.
enum : uint16_t {
    RR_MARK = 0,
    RR_SPACE = 2,
    RR_LENGTH = 6,
    RR_MEMBER = 10,
    RR_NEXT = 14,
    RR_PREVIOUS = 18,
    RR_DATA = 22,
    RR_HEADER_SIZE = 22,
    // The resource id, offsets within the data.
    RID_TYPE = 0,
    RID_NUMBER = 4,
    RID_NAME = 8,
    RID_SIZE = 8,
    RES_NAME_COMPARED = 64,  // name bytes compared; a name has at most 63 characters
    RES_ANCHOR_LENGTH = 9,
};
inline constexpr uint32_t RES_AUTO_NUMBER = 0xFFFFFFFFu;  // number given by ADDRES: the engine assigns one

// GETRES search modes.
enum : int {
    RES_BY_ID = 2,          // exactly that type and number
    RES_BY_TYPE = 4,        // the first of that type
    RES_FIRST_USER = 8,     // the first whose type is not 0
    RES_BY_NAME = 16,       // the first with that name
    RES_AT_POSITION = 32,   // the record at the position in the id's first 4 bytes
    RES_AFTER_ID = 128,     // the first after that type and number
    RES_INFO = 0x40,        // with any of the above: type, number and length instead of the data
    RES_MODE_IGNORED = 0x0101,
    // The answer of RES_INFO, three little-endian 4-byte words.
    RI_TYPE = 0,
    RI_NUMBER = 4,
    RI_LENGTH = 8,
    RES_INFO_SIZE = 12,
};

// Definition-block directory offsets.
enum : uint16_t {
    DD_TYPE = 0,
    DD_NUMBER = 4,
    DD_NAME = 8,
    DD_NAME_SIZE = 8,
    DD_USED = 16,
    DD_TIME = 20,
    DD_ENTRIES = 24,
    DD_ENTRY_SIZE = 8,
    DE_OFFSET = 0,      // within an entry
    DE_ALLOCATED = 4,
    DE_LENGTH = 6,
    DD_AREAS = 280,
    DD_NEW_SIZE = 2026,  // least data length of a new directory
    DEF_BLOCK_COUNT = 32,
    DEF_ALIGN = 8,
};
inline constexpr char DEF_DIRECTORY_NAME[DD_NAME_SIZE] = {'V', 'L', '!', 'D', 'E', 'F', 0, 0};
enum : int16_t {
    DEF_CLASS_DATA = 1,
    DEF_CLASS_INDEX = 3,
    DEF_BLOCK_DESCRIPTION = 0,  // class 1 blocks: the stored ISAM description (engine/isam/isam_stored.h)
    DEF_BLOCK_SCHEMA = 1,       // the record layout, a packed field description (engine/isam/doda.h)
    DEF_BLOCK_NAMES = 2,        // the field names
};
enum : uint32_t {
    ALT_TABLE_SIZE = 512,   // alternate collating sequence: 256 entries of 16 bits
    DEF_BLOCK_MAX = 65535,  // longest definition block
};

// ---- resources ----------------------------------------------------------------------
// ENARES on an open file: 0, E_RESOURCES_ENABLED (enabled already),
// E_RESOURCES_NEED_EXCLUSIVE (opened shared or read-only), E_READ_ONLY,
// E_TRAN_MODE_CONFLICT, the allocation's and I/O errors.
int resources_enable(global_state* gs, file_control_block* fcb);
// ADDRES: adds the resource whose data (id first) are `data`, `length` bytes;
// a number of RES_AUTO_NUMBER is replaced by the next free one of its type
// (0 for the first) and written back into data. *position (if given) gets
// the new record. 0, E_NULL_BUFFER, E_EMPTY_RESOURCE_ID (the id is (0, 0),
// or length below 8), E_RESOURCES_NOT_ENABLED, E_RESOURCE_EXISTS,
// E_NOT_RESOURCE, E_READ_ONLY, E_TRAN_MODE_CONFLICT, the allocation's and
// I/O errors.
int resources_add(global_state* gs, file_control_block* fcb, uint8_t* data, uint32_t length, uint32_t* position);
// UPDRES: replaces the resource with the id of `data`, in place when the new
// data fit its space, else by a new record (the old one is deleted). 0,
// E_NULL_BUFFER, E_EMPTY_RESOURCE_ID, E_RESOURCES_NOT_ENABLED,
// E_NOT_RESOURCE, E_RESOURCE_NOT_FOUND, E_READ_ONLY, E_TRAN_MODE_CONFLICT,
// the allocation's and I/O errors.
int resources_update(global_state* gs, file_control_block* fcb, const uint8_t* data, uint32_t length);
// DELRES: deletes the resource with the id (type, number) at `id`. 0,
// E_NULL_BUFFER, E_EMPTY_RESOURCE_ID, E_RESOURCES_NOT_ENABLED,
// E_NOT_RESOURCE, E_RESOURCE_NOT_FOUND, E_READ_ONLY, E_TRAN_MODE_CONFLICT,
// the freeing's and I/O errors.
int resources_delete(global_state* gs, file_control_block* fcb, const uint8_t* id);
// GETRES: finds a resource by `mode` and copies its data (or, with RES_INFO,
// its type, number and length) into `buffer` of `size` bytes; *position gets
// its record (0 when none). 0, E_OUTPUT_BUFFER_SMALL (buffer too small: as
// much as fits was copied, *position is set; or below 12 bytes with RES_INFO:
// nothing copied), E_NULL_BUFFER, E_RESOURCES_NOT_ENABLED,
// E_EMPTY_RESOURCE_ID, E_RESOURCE_MODE, E_NOT_RESOURCE, E_RESOURCE_NOT_FOUND,
// the I/O errors.
int resources_get(global_state* gs, file_control_block* fcb, const uint8_t* id, uint8_t* buffer, uint32_t size,
                  int mode, uint32_t* position);

// ---- definition blocks ----------------------------------------------------------------
// Request of GETDEFBLK: block `number` (0..31) of class `def_class` into
// `buffer` (`size` bytes); `length` receives the block's length.
struct defblk_request {
    void* buffer;
    uint32_t size;
    int16_t number;
    int16_t def_class;
    uint32_t length;
};
// Request of the store call: `length` bytes at `data` (null: an empty
// block) as block `number` of `def_class`, with room for `reserve` bytes.
// `began`, when not null, is set once the store starts changing the file's
// resources (before that, a failed store left the file as it was).
struct defblk_store_request {
    const void* data;
    uint32_t length;
    uint32_t reserve;
    int16_t number;
    int16_t def_class;
    bool* began = nullptr;
};
// Reads a definition block. 0, E_BAD_DEF_NUMBER (number outside 0..31),
// E_DEF_NULL (null buffer), E_RESOURCE_NOT_FOUND (no directory of that
// class), E_RESOURCES_NOT_ENABLED, E_NOT_RESOURCE (the directory is damaged),
// E_DEF_EMPTY (the block is empty), E_DEF_TOO_LONG (the buffer is smaller
// than the block), the I/O errors. For a data file whose def_format lacks bit
// 0, block 0 is returned as stored (the ISAM layer widens the old form).
int GETDEFBLK(int16_t filno, defblk_request* request);
int defblock_get(global_state* gs, file_control_block* fcb, defblk_request* request);
// Stores a definition block, creating the directory when the file has none.
// 0, E_WRONG_FILE_TYPE (class 3 on a file that is not an index, class 1 on
// one that is, or any other class), E_BAD_DEF_NUMBER, E_DEF_TOO_LONG (block
// or directory too long), E_DEF_MEMORY (no memory), E_RESOURCES_NOT_ENABLED,
// E_NOT_RESOURCE, E_READ_ONLY, E_TRAN_MODE_CONFLICT, the errors of ADDRES and
// UPDRES. After block 1 of class 1 the control block's copy is replaced and,
// for a variable-length file, the ISAM layer's reexamine_key_segments
// operation is called (its error is returned).
int defblock_store(int16_t filno, const defblk_store_request* request);
int defblock_put(global_state* gs, file_control_block* fcb, const defblk_store_request* request);

// ---- open and close ----------------------------------------------------------------------
// At open: a data file's record layout block goes into schema_block, each
// index member's alternate sequence into its alt_table. Returns 0 or the
// first error other than E_RESOURCES_NOT_ENABLED, E_RESOURCE_NOT_FOUND and
// E_DEF_EMPTY (which mean there is none).
int resources_read_definitions(global_state* gs, file_control_block* fcb);
// At close: frees a member's alt_table and schema_block.
void resources_release(global_state* gs, file_control_block* fcb);

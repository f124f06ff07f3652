// header.h: the 128-byte file header that begins every file the engine
// writes (one per index member; a superfile member's lies inside its host),
// its decoded form, and the key geometry of a new index.
//
// The header is read and written only through header_decode/header_encode,
// which walk one table of named offsets; encode(decode(bytes)) gives the same
// 128 bytes back for any input, reserved bytes included, so a header the
// engine rewrites without a change stays byte-for-byte what it was.
// Pure functions: no I/O, no engine state. Any engine module may call them.
#pragma once
#include <cstddef>
#include <cstdint>

// File header, little-endian:
//   off size
//     0   4   physical_end        last byte of space given to the file (pre-allocation included)
//     4   4   delete_chain_head   newest deleted record (data) or node (index); 0 = none
//     8   4   logical_end         last byte in use; the next end allocation starts after it
//    12   4   resource_anchor     position of the resource anchor record; 0 = no resources
//    16   4   member_last_record  superfile host: last member id handed out; data member:
//                                 its newest record; otherwise 0
//    20   4   serial_number       last automatic serial number handed out
//    24   4   entry_count         live records (fixed-length data) or keys (index member)
//    28   4   root_node           index: root node, 0 = empty; data files 0
//    32   8   zero
//    40   2   version             FILE_VERSION (0x81)
//    42   2   node_size           bytes per node; fixed-length data 0
//    44   2   record_length       data files: record length (fixed part); index 0
//    46   2   extension_size      growth step in bytes, 0 = grow only as needed
//    48   2   file_mode           filmod in effect when the header was last written
//    50   2   permanent_mode      filmod bits kept from creation (filmod & 0x06F4)
//    52   2   leaf_highkey_offset index: leaf high-key slot; variable data: area/12*12-12
//    54   2   node_area_size      node_size - 18 (index, variable data); fixed 0
//    56   1   update_flag         0 clean, 0xFF changed, 'R' opened unclean, 'c' compacted
//    57   1   key_type            index: key type without bit 0x10
//    58   1   duplicates          index: duplicate setting; data files 1
//    59   1   node_reuse_off      index: 1 = empty nodes never reused; variable data 2
//    60   1   pad_byte            index: key padding byte (0x20 at creation)
//    61   2   platform bytes      2, 1
//    63   1   zero
//    64   2   file_type           0 fixed-length data, 1 index, 2 variable-length data
//    66   2   key_length          index: key bytes (< 256); variable data 12
//    68   2   member_count        index: additional members 0..31
//    70   2   member_number       k for additional index member k, else 0
//    72   4   first_leaf          index: leftmost leaf
//    76   4   superfile_member_id 1 = superfile directory; 0 outside superfiles
//    80   4   header_position     position of this header in the physical file
//    84   4   directory_position  superfile host: header of its member directory
//    88   4   zero
//    92   2   superfile_kind      0 plain, 1 host, 2 member, 6 directory
//    94   2   leaf_key_limit      index: most elements in a leaf; variable data node_size/4
//    96   2   max_name_length     255 for plain files; superfile files: the engine's value
//    98   2   zero
//   100   2   def_format          data files 7 at creation; bit 0: definitions in current layout
//   102   2   zero
//   104   4   kept_value          present only while the file is not being changed
//   108  20   zero
enum : uint16_t {
    FH_PHYSICAL_END = 0,
    FH_DELETE_CHAIN_HEAD = 4,
    FH_LOGICAL_END = 8,
    FH_RESOURCE_ANCHOR = 12,
    FH_MEMBER_LAST_RECORD = 16,
    FH_SERIAL_NUMBER = 20,
    FH_ENTRY_COUNT = 24,
    FH_ROOT_NODE = 28,
    FH_ZERO_32 = 32,
    FH_VERSION = 40,
    FH_NODE_SIZE = 42,
    FH_RECORD_LENGTH = 44,
    FH_EXTENSION_SIZE = 46,
    FH_FILE_MODE = 48,
    FH_PERMANENT_MODE = 50,
    FH_LEAF_HIGHKEY_OFFSET = 52,
    FH_NODE_AREA_SIZE = 54,
    FH_UPDATE_FLAG = 56,
    FH_KEY_TYPE = 57,
    FH_DUPLICATES = 58,
    FH_NODE_REUSE_OFF = 59,
    FH_PAD_BYTE = 60,
    FH_PLATFORM_BYTES = 61,
    FH_ZERO_63 = 63,
    FH_FILE_TYPE = 64,
    FH_KEY_LENGTH = 66,
    FH_MEMBER_COUNT = 68,
    FH_MEMBER_NUMBER = 70,
    FH_FIRST_LEAF = 72,
    FH_SUPERFILE_MEMBER_ID = 76,
    FH_HEADER_POSITION = 80,
    FH_DIRECTORY_POSITION = 84,
    FH_ZERO_88 = 88,
    FH_SUPERFILE_KIND = 92,
    FH_LEAF_KEY_LIMIT = 94,
    FH_MAX_NAME_LENGTH = 96,
    FH_ZERO_98 = 98,
    FH_DEF_FORMAT = 100,
    FH_ZERO_102 = 102,
    FH_KEPT_VALUE = 104,
    FH_ZERO_108 = 108,
    FH_SIZE = 128,
    // Bytes 0..11 are the allocation fields; index and variable-length files
    // write them separately from the rest (the tail, bytes 12..127).
    FH_ALLOCATION_SIZE = 12,
    FH_TAIL_SIZE = FH_SIZE - FH_ALLOCATION_SIZE,
};

// Values of the header fields.
enum : uint16_t {
    FILE_TYPE_FIXED = 0,
    FILE_TYPE_INDEX = 1,
    FILE_TYPE_VARIABLE = 2,
    FILE_TYPE_MAX = 2,
    SUPERFILE_NONE = 0,
    SUPERFILE_HOST = 1,
    SUPERFILE_MEMBER = 2,
    SUPERFILE_DIRECTORY = 6,
    SUPERFILE_KIND_MAX = 6,
    SUPERFILE_DIRECTORY_ID = 1,  // superfile_member_id of a host's member directory
    MEMBER_COUNT_MAX = 31,       // additional index members
    KEY_LENGTH_MAX = 255,        // longest key in bytes
    NODE_HEADER_SIZE = 18,       // node_area_size = node_size - 18
    VARIABLE_KEY_LENGTH = 12,    // key of a variable-length file's space index
    SECTOR_SIZE = 128,           // node sizes are whole sectors of this many bytes
    VARIABLE_NODE_SECTORS_MAX = 4,
    DEF_FORMAT_NEW = 7,          // def_format of a new data file
    PLAIN_MAX_NAME_LENGTH = 255,
    KEY_PAD_BYTE = 0x20,
    KEYTYPE_VARIABLE_BITS = 0x03,  // refused key type bits (E_BAD_KEY_TYPE)
    KEYTYPE_LEADING = 0x04,        // leading compression: one byte per element
    KEYTYPE_TRAILING = 0x08,       // trailing compression: one byte per element
    KEYTYPE_NO_REUSE = 0x10,       // empty nodes neither unlinked nor reused
};
enum : uint8_t {
    UPDATE_CLEAN = 0,
    UPDATE_CHANGED = 0xFF,
    UPDATE_REOPENED = 'R',   // opened although not closed cleanly
    UPDATE_COMPACTED = 'c',  // never written by this engine; refused at open (E_COMPACTED)
};

// The decoded header: one member per field of the table, reserved runs kept
// as bytes so that nothing is lost between decode and encode.
struct file_header {
    uint32_t physical_end;
    uint32_t delete_chain_head;
    uint32_t logical_end;
    uint32_t resource_anchor;
    uint32_t member_last_record;
    uint32_t serial_number;
    uint32_t entry_count;
    uint32_t root_node;
    uint8_t zero_32[8];
    uint16_t version;
    uint16_t node_size;
    uint16_t record_length;
    uint16_t extension_size;
    uint16_t file_mode;
    uint16_t permanent_mode;
    uint16_t leaf_highkey_offset;
    uint16_t node_area_size;
    uint8_t update_flag;
    uint8_t key_type;
    uint8_t duplicates;
    uint8_t node_reuse_off;
    uint8_t pad_byte;
    uint8_t platform_bytes[2];
    uint8_t zero_63;
    uint16_t file_type;
    uint16_t key_length;
    uint16_t member_count;
    uint16_t member_number;
    uint32_t first_leaf;
    uint32_t superfile_member_id;
    uint32_t header_position;
    uint32_t directory_position;
    uint8_t zero_88[4];
    uint16_t superfile_kind;
    uint16_t leaf_key_limit;
    uint16_t max_name_length;
    uint8_t zero_98[2];
    uint16_t def_format;
    uint8_t zero_102[2];
    uint32_t kept_value;
    uint8_t zero_108[20];
};

// One row of the header table. `kind` says how the bytes at `offset` map to
// the member at `member` (offsetof in file_header): a little-endian integer
// of `size` bytes, or `size` bytes copied as they stand.
enum header_field_kind : uint8_t { HF_INT, HF_BYTES };
struct header_field {
    const char* name;
    uint8_t offset;
    uint8_t size;
    header_field_kind kind;
    uint16_t member;
};
// The table, in offset order; its rows tile bytes 0..127 without a gap.
extern const header_field header_fields[];
extern const size_t header_field_count;
// The row named `name`, null if none.
const header_field* header_find_field(const char* name);
// The value of an HF_INT row's member in `h` (zero-extended).
uint32_t header_field_value(const file_header* h, const header_field* f);

// Where the header of additional member `member` of an index file lies:
// member 0's header at `first`, then one header slot per member.
inline uint32_t header_member_position(uint32_t first, int member) { return first + FH_SIZE * uint32_t(member); }

// Decodes 128 bytes at `in` into *out. Every byte pattern decodes.
void header_decode(const uint8_t* in, file_header* out);
// Encodes *h into 128 bytes at `out`.
void header_encode(const file_header* h, uint8_t* out);

// Key geometry of a new index (host or additional member): stores the key
// length, key type (without 0x10), duplicate flag, pad byte 0x20,
// node_area_size, leaf_highkey_offset and leaf_key_limit in *h for nodes of
// h->node_size bytes. `transaction` is set when the filmod given has 0x0010
// or 0x0020; `rebuild` is the engine's rebuild flag. Returns 0 or, first
// failure wins: E_KEY_TOO_LONG_FOR_NODE (fewer than three elements fit a
// node), E_KEY_TOO_LONG (key length above 255, or below 4 in a duplicate
// index), E_BAD_KEY_TYPE (key type bits 0x01/0x02), E_MODE_CONFLICT
// (transaction mode without a rebuild running). On an error *h may be partly
// changed.
int header_index_geometry(file_header* h, int key_length, int key_type, int duplicates, bool transaction,
                          bool rebuild);
// Key geometry of a variable-length file's space index for nodes of
// h->node_size bytes: key length 12, duplicates, key type 0, node reuse by
// the file's own free space, node_area_size, leaf_highkey_offset and
// leaf_key_limit. Returns 0 or E_KEY_TOO_LONG_FOR_NODE (nodes too small;
// *h is then unchanged).
int header_space_index_geometry(file_header* h);

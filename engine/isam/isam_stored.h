// isam_stored.h: the ISAM description a set keeps inside its data file:
// its size, its encoding, its decoding into the native records, and its
// reading and storing as definition block 0.
//
// Stored description (definition block 0 of the data file), little-endian,
// no alignment:
//   off        size
//     0          32   IFIL (below); pointer slots hold 1 when the pointer
//                     was set, else 0 (their values mean nothing)
//    32           4   zero
//    36      32 x n   IKEY records, n = index_count (older files: 20 bytes
//                     each, without the last three pointer slots)
//             6 x S   KSEG records of every index in order (S = all segments)
//                     the file name, NUL-terminated
//                64   first-field name, NUL-padded (all zero when absent)
//                64   last-field name, the same way
//                     per index in order, each only when its pointer is set:
//                     symbolic name NUL-terminated, file name NUL-terminated,
//                     512-byte alternate collating table, 4 bytes whose
//                     first byte is the pad byte
//                 8   data file extension at creation, NUL-padded
//                 8   index file extension at creation, NUL-padded
// IFIL: 0 file_name(4) 4 data_file_no 6 record_length 8 data_extent
//       10 data_mode 12 index_count 14 index_extent 16 index_mode
//       18 indexes(4) 22 first_field(4) 26 last_field(4) 30 open_file_no
// IKEY: 0 key_length 2 key_type 4 duplicates 6 null_key 8 empty_char
//       10 segment_count 12 segments(4) 16 index_name(4) 20 index_file(4)
//       24 alt_sequence(4) 28 pad_bytes(4)
// KSEG: 0 offset 2 length 4 mode
//
//
// Callers: the ISAM layer and the lxq tool.
#pragma once
#include "engine/core/lxdsqarn.h"
#include "engine/core/state.h"

#include <cstdint>

enum : uint32_t {
    SD_IFIL_SIZE = 32,
    SD_IKEY_SIZE = 32,
    SD_OLD_IKEY_SIZE = 20,
    SD_KSEG_SIZE = 6,
    SD_FIELD_NAME_SIZE = 64,
    SD_EXTENSION_SIZE = 8,
    SD_ALT_SIZE = 512,
    SD_PAD_SIZE = 4,
    SD_GAP_SIZE = 4,
    // IFIL offsets
    SDI_FILE_NAME = 0, SDI_DATA_FILE_NO = 4, SDI_RECORD_LENGTH = 6, SDI_DATA_EXTENT = 8,
    SDI_DATA_MODE = 10, SDI_INDEX_COUNT = 12, SDI_INDEX_EXTENT = 14, SDI_INDEX_MODE = 16,
    SDI_INDEXES = 18, SDI_FIRST_FIELD = 22, SDI_LAST_FIELD = 26, SDI_OPEN_FILE_NO = 30,
    // IKEY offsets
    SDK_KEY_LENGTH = 0, SDK_KEY_TYPE = 2, SDK_DUPLICATES = 4, SDK_NULL_KEY = 6, SDK_EMPTY_CHAR = 8,
    SDK_SEGMENT_COUNT = 10, SDK_SEGMENTS = 12, SDK_INDEX_NAME = 16, SDK_INDEX_FILE = 20,
    SDK_ALT_SEQUENCE = 24, SDK_PAD_BYTES = 28,
    // KSEG offsets
    SDS_OFFSET = 0, SDS_LENGTH = 2, SDS_MODE = 4,
};
enum : int {
    DEF_FORMAT_CURRENT = 0x0001,   // def_format bit: block 0 has 32-byte index records
    IFIL_REBUILD_STORE = -99,      // open_file_no asking the rebuild to store the description again
};

// Its size for `ifil` (valid as create checks it).
uint32_t description_size(const IFIL* ifil);
// Encodes `ifil` with the two extensions into `out` (description_size bytes).
void description_encode(const IFIL* ifil, const char* data_ext, const char* index_ext, uint8_t* out);
// The native form of a stored block (`length` bytes; `old_form`: 20-byte
// index records): IFIL, IKEY and KSEG records, then the alternate tables, pad
// bytes and strings they point to. *native_size gets the size of that form,
// *stored_size the block's size without the two extensions. When `out` is not
// null and out_size is at least *native_size, the form is written there with
// its pointers into `out`, and the extensions are copied into data_ext /
// index_ext (SD_EXTENSION_SIZE bytes each) when given. Returns 0 or
// E_BAD_IFIL (truncated block, counts beyond its bytes, unterminated names,
// more than 32 indexes or 12 segments).
int description_decode(const uint8_t* block, uint32_t length, bool old_form, uint8_t* out, uint32_t out_size,
                       uint32_t* native_size, uint32_t* stored_size, char* data_ext, char* index_ext);
// Reads definition block 0 of `data` into a sized block the caller frees
// (*block, *length bytes). Returns 0, E_IFIL_MEMORY (no memory) or the read's
// error; *block is null after an error.
int description_read(global_state* gs, file_control_block* data, uint8_t** block, uint32_t* length);
// Stores the description of `ifil` with the two extensions as definition
// block 0 of `data` and marks the file's def_format current. Returns 0,
// E_IFIL_MEMORY (no memory) or the store's error. *began (when not null) is
// set once the store starts changing the file: a store that failed without
// setting it left the old block in place.
int description_store(global_state* gs, file_control_block* data, const IFIL* ifil, const char* dext,
                      const char* iext, bool* began = nullptr);
// Whether block 0 of a data file whose header has `def_format` holds
// 20-byte index records.
bool description_old_form(uint16_t def_format);

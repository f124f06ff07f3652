// rawfile.h: reading the engine's files straight from disk, without
// opening them through the engine: headers, the resource ring, definition
// blocks, the stored set description and the field description. `dump`
// and `stat` work this way, so they also show files the engine would
// refuse to open (not closed cleanly, damaged); `check` uses it for the
// parts it verifies byte by byte. Nothing here writes.
//
// Every walk is bounded by the file's size, and every field read from the
// file is checked before it is used as a position or a length.
#pragma once
#include "engine/core/header.h"
#include "engine/core/lxdsqarn.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct raw_file {
    int fd = -1;
    uint64_t size = 0;
    std::string name;
};

// Opens `name` for reading: true, or false with *why.
bool raw_open(raw_file* f, const std::string& name, std::string* why);
void raw_close(raw_file* f);
// Reads n bytes at pos: false when the file is shorter.
bool raw_read(const raw_file* f, uint64_t pos, void* buf, size_t n);
// Reads and decodes the 128-byte header at pos.
bool raw_header(const raw_file* f, uint64_t pos, file_header* h);
// The node sectors the engine must be started with to open the file whose
// header is h as well: h's node size in sectors when that is more than
// `sectors` and a size the engine accepts, else `sectors` (also for a
// header of another version, which the engine did not write whole).
int node_sectors_for(const file_header& h, int sectors);

// ---- words for header fields ---------------------------------------------------------
std::string words_file_type(uint16_t t);
std::string words_file_mode(uint16_t m);
std::string words_update_flag(uint8_t u);
std::string words_superfile_kind(uint16_t k);
std::string words_key_type(uint8_t t);

// ---- resources ---------------------------------------------------------------------------
struct raw_resource {
    uint32_t position = 0;
    uint32_t space = 0;
    uint32_t length = 0;
    uint32_t member = 0;
    uint32_t next = 0;
    uint32_t previous = 0;
    uint32_t type = 0;
    uint32_t number = 0;
    std::string name;
};
// Walks the resource ring of the file whose header is h (anchor first).
// Returns "" when the ring is sound, else what is wrong with it (the
// records walked until then are in *out). A file without resources gives
// an empty list and "".
std::string raw_ring(const raw_file* f, const file_header& h, std::vector<raw_resource>* out);
// The resource records of a plain fixed-length data file found by a walk
// of its slots up to the end of the file instead of through the ring, for
// a file whose anchor or links cannot be followed (a rebuild that stopped
// before it linked the ring again leaves its anchor 0): a slot that begins
// with the resource mark and holds a whole resource record is taken and
// stepped over by its space, as the rebuild's scan takes it. In (type,
// number) order; of two with one id the one with the longer data (the
// later one at equal lengths), the one the rebuild keeps.
std::vector<raw_resource> raw_scan_resources(const raw_file* f, const file_header& h);
// The data of a resource (id first): false when it does not lie in the file.
bool raw_resource_data(const raw_file* f, const raw_resource& r, std::vector<uint8_t>* data);

// ---- definition blocks ---------------------------------------------------------------------
struct def_entry {
    uint32_t offset = 0;
    uint16_t allocated = 0;
    uint16_t length = 0;
};
struct def_directory {
    bool present = false;
    uint32_t def_class = 0;
    uint32_t used = 0;
    uint32_t changed = 0;   // seconds since 1970
    def_entry entries[32];
    std::vector<uint8_t> data;
    std::string defect;     // non-empty: the directory is damaged
};
// Finds the definition-block directory of `def_class` among `ring`.
def_directory raw_def_directory(const raw_file* f, const std::vector<raw_resource>& ring, uint32_t def_class);
// Block k of a sound directory (empty when absent or out of its bounds).
std::vector<uint8_t> def_block(const def_directory& d, int k);

// ---- the set description and the field description --------------------------------------
struct stored_description {
    bool present = false;
    std::string defect;                 // the block is there but cannot be read
    std::vector<uint8_t> native;        // IFIL, IKEY, KSEG records and strings, pointers into it
    std::string data_ext, index_ext;    // extensions in effect at creation
    uint32_t stored_size = 0;           // bytes the records and strings take in the block
    uint32_t block_size = 0;            // bytes of the block (the two extensions after them)
    const IFIL* ifil() const { return reinterpret_cast<const IFIL*>(native.data()); }
};
// Decodes block 0 of a data file's directory.
stored_description decode_description(const def_directory& d, const file_header& h);

struct field_description {
    bool present = false;
    std::vector<uint8_t> native;        // DODA records, a closing record, then the names
    uint8_t delimiter = 0;
    uint8_t pad = 0x20;
    int count = 0;
    const DODA* fields() const { return reinterpret_cast<const DODA*>(native.data()); }
};
// Decodes blocks 1 and 2 of a data file's directory.
field_description decode_fields(const def_directory& d);

// ---- the files of a set ---------------------------------------------------------------------
// `arg` names a set (its data file without the extension) or a file: the
// file itself when it exists, else arg + ".dat". "" when neither exists.
std::string resolve_file(const std::string& arg);
// The index files of the set whose data file is `data_path`, from its
// stored description: for each IKEY that starts a file, its own file name
// or the data file's name with the data extension replaced by the index
// extension. *first_index gets the number of the first index of each file.
std::vector<std::string> set_index_files(const std::string& data_path, const stored_description& s,
                                         std::vector<int>* first_index);
// resolve_file, raw_open and raw_header in one, for a command's argument:
// false with the message printed ("lxq: ...").
bool open_named(const std::string& arg, raw_file* f, file_header* h);

// ---- chunks of a variable-length data file ---------------------------------------------------
struct chunk_info {
    uint32_t position;
    uint16_t mark;
    uint32_t total;   // bytes of the chunk, header included
    uint32_t used;    // data bytes in use
};
// Visits the chunks of a plain variable-length data file from its first
// record position (node_size) to logical_end. Returns "" when they tile
// that space, else what is wrong where the walk stopped.
std::string walk_chunks(const raw_file* f, const file_header& h, const std::function<void(const chunk_info&)>& visit);

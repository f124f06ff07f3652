// schema.h: the fields and indexes of a set as lxq sees them, and values
// between text and record bytes.
//
// Record layout of a set created by lxq: byte 0 is a mark byte, always 0,
// so that no value can make a live record start with 0xFF (the delete
// mark) or 0xFE (a resource record); the fields follow in the order given,
// without padding. The field description stored in the data file
// (PUTDODA) lists the mark byte as an unnamed one-byte field first.
//
// Field types, their field-description type and the key segment mode that
// orders their values:
//   i8 i16 i32 i64    signed little-endian integers   8 32 48 64      mode 8
//   u8 u16 u32 u64    unsigned little-endian integers 16 40 56 72     mode 1
//   serial            4-byte serial number the engine assigns at ADDREC (must be indexed)  80  mode 3
//   f32 f64           IEEE floating point             88 96           mode 9
//   text:N            N bytes of text, blank-padded   144             mode 0
//   itext:N           the same, compared without case 145             mode 2
//   packed:N          signed packed decimal of 2N-1 digits: the first nibble
//                     is the sign (0 positive, 1 negative), then the digits
//                     most significant first                          136  mode 6
//   vtext:N           text of any length (without NUL bytes) in the
//                     variable part of the record; N is how many of its
//                     bytes a key holds                               146  mode 4
//   ivtext:N          the same, compared without case                 146  mode 5
// A set with a vtext or ivtext field is kept in a variable-length data
// file: the fixed fields form the fixed part, in the order given, and the
// variable fields follow it in their order, each ended by the field
// delimiter (0). Such a set lists its fixed fields first everywhere.
// A set written by another program is read with the same table; a field
// type not in it is shown as hexadecimal bytes.
#pragma once
#include "engine/core/lxdsqarn.h"

#include <cstdint>
#include <string>
#include <vector>

enum value_kind : uint8_t {
    VK_SIGNED, VK_UNSIGNED, VK_SERIAL, VK_FLOAT, VK_TEXT, VK_ITEXT, VK_PACKED, VK_BYTES, VK_MARK, VK_VTEXT, VK_IVTEXT
};

struct field_info {
    std::string name;
    value_kind kind = VK_BYTES;
    uint32_t offset = 0;
    uint32_t length = 0;       // variable fields: the bytes a key takes of them
    uint8_t doda_type = 0;
    int var_ordinal = -1;      // variable fields: 0 for the first after the fixed part
    bool is_variable() const { return var_ordinal >= 0; }
};

struct index_info {
    std::string name;
    std::vector<KSEG> segments;
    std::vector<int> fields;   // field of each segment (-1: the segment is not a whole field)
    bool duplicates = false;
    bool compress = false;
    int key_length = 0;        // with the suffix of a duplicate index
    int value_length = 0;      // without it
    int16_t keyno = -1;
};

struct set_layout {
    std::vector<field_info> fields;   // the mark byte included when there is one
    std::vector<index_info> indexes;
    uint32_t record_length = 0;       // the fixed part
    int var_count = 0;                // variable fields; > 0 makes a variable-length data file
    uint8_t delimiter = 0;            // ends each variable field
    // The field named `name`, -1 if none.
    int field(const std::string& name) const;
    // The index named `name`, -1 if none; a number is taken as the index's position.
    int index(const std::string& name) const;
};

// Parses the field definitions (NAME:TYPE[:LENGTH]) and index definitions
// (NAME:FIELD[+FIELD...][:dup][:compress]) of `create`'s --field and --index
// options: true, or false with *why.
bool layout_from_definitions(const std::vector<std::string>& field_defs, const std::vector<std::string>& index_defs,
                             set_layout* out, std::string* why);
// Adds the indexes of index definitions (as create's) to `out`, whose
// fields are given: true, or false with *why (an unknown field or option, a
// name given twice or already there, more than 32 indexes in all).
bool add_index_definitions(const std::vector<std::string>& index_defs, set_layout* out, std::string* why);
// Whether `n` is a name create takes for a field or an index: 1 to 63
// letters, digits, '_' and '-'.
bool is_valid_name(const std::string& n);
// The key segment mode that orders the values of field f (the table above).
int16_t key_mode_of(const field_info& f);
// The field description records of a layout (names point into `layout`).
std::vector<DODA> layout_doda(const set_layout& layout);
// A field description for a set that has none, made from its keys: a
// field for each key segment of whole bytes in the fixed part (named after
// its index, "NAME_2" for its second segment, and of the type of lxq's that
// the segment's mode orders, else bytes), "bytesN" fields for the bytes at
// N between them, and in a variable-length file a variable field "varN"
// for each ordinal up to the highest a segment names. The records point
// into *names.
std::vector<DODA> doda_from_keys(const IFIL* ifil, std::vector<std::string>* names);
// The layout of an open set from its field description (DODA records from
// GETDODA mode 4, `count` of them) and its stored description.
void layout_from_description(const DODA* doda, int count, const IFIL* ifil, set_layout* out);

// A record being built or read: the fixed part and the variable fields.
struct record_buf {
    std::vector<uint8_t> fixed;
    std::vector<std::string> vars;
};
// Every field 0 or blank.
void record_clear(const set_layout& l, record_buf* r);
// Sets field `fi` from `text`: "" or what is wrong with the text.
std::string record_put(const set_layout& l, int fi, const std::string& text, record_buf* r);
// The record image the engine stores (fixed part, then each variable field
// and its delimiter) into *out.
void record_image(const set_layout& l, const record_buf& r, std::vector<uint8_t>* out);
// Splits an image of `n` bytes into *r (missing variable fields are empty).
void record_split(const set_layout& l, const uint8_t* image, size_t n, record_buf* r);
// The value of field `fi` as text, and as a JSON value (number, string or null).
std::string record_text(const set_layout& l, int fi, const record_buf& r);
std::string record_json(const set_layout& l, int fi, const record_buf& r);

// Encodes `text` into fixed field f of `record`: "" or what is wrong with it.
std::string encode_value(const field_info& f, const std::string& text, uint8_t* record);
// The value of fixed field f in `record` as text.
std::string decode_value(const field_info& f, const uint8_t* record);
// Short name of a field's type ("i32", "text:20").
std::string type_name(const field_info& f);

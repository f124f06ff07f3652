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
// A set written by another program is read with the same table; a field
// type not in it is shown as hexadecimal bytes.
#pragma once
#include "engine/core/lxdsqarn.h"

#include <cstdint>
#include <string>
#include <vector>

enum value_kind : uint8_t { VK_SIGNED, VK_UNSIGNED, VK_SERIAL, VK_FLOAT, VK_TEXT, VK_ITEXT, VK_PACKED, VK_BYTES, VK_MARK };

struct field_info {
    std::string name;
    value_kind kind = VK_BYTES;
    uint32_t offset = 0;
    uint32_t length = 0;
    uint8_t doda_type = 0;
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
    uint32_t record_length = 0;
    // The field named `name`, -1 if none.
    int field(const std::string& name) const;
    // The index named `name`, -1 if none; a number is taken as the index's position.
    int index(const std::string& name) const;
};

// Parses the --field and --index options of `create`: true, or false with *why.
bool layout_from_specs(const std::vector<std::string>& fields, const std::vector<std::string>& indexes,
                       set_layout* out, std::string* why);
// The field description records of a layout (names point into `layout`).
std::vector<DODA> layout_doda(const set_layout& layout);
// The layout of an open set from its field description (DODA records from
// GETDODA mode 4, `count` of them) and its stored description.
void layout_from_description(const DODA* doda, int count, const IFIL* ifil, set_layout* out);

// Encodes `text` into field f of `record`: "" or what is wrong with it.
std::string encode_value(const field_info& f, const std::string& text, uint8_t* record);
// The value of field f in `record` as text.
std::string decode_value(const field_info& f, const uint8_t* record);
// The value as a JSON value (number, string or null).
std::string json_value(const field_info& f, const uint8_t* record);
// Short name of a field's type ("i32", "text:20").
std::string type_name(const field_info& f);

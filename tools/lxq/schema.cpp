// schema.cpp: field types, the field and index definitions of `create`,
// values and bytes.
#include "tools/lxq/schema.h"

#include "tools/lxq/json.h"

#include "engine/core/state.h"
#include "engine/isam/isam_keys.h"
#include "engine/isam/isam_state.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// One type the tool knows, used in both directions: layout_from_definitions goes from the name to
// the rest, while type_name, key_mode_of and doda_from_keys search by kind, length or mode. In
// those searches a length of 0 matches any length.
struct type_row {
    const char* name;
    value_kind kind;
    uint8_t doda;
    uint32_t length;   // 0: given as :N
    // The key segment mode that sorts this type; doda_from_keys reads it backwards to guess a type
    // from an index.
    int16_t mode;
};
// vtext and ivtext share the type code 146, so a stored description cannot tell them apart; only
// the key modes 4 and 5 do.
const type_row type_rows[] = {
    {"i8", VK_SIGNED, 8, 1, 8},       {"i16", VK_SIGNED, 32, 2, 8},    {"i32", VK_SIGNED, 48, 4, 8},
    {"i64", VK_SIGNED, 64, 8, 8},     {"u8", VK_UNSIGNED, 16, 1, 1},   {"u16", VK_UNSIGNED, 40, 2, 1},
    {"u32", VK_UNSIGNED, 56, 4, 1},   {"u64", VK_UNSIGNED, 72, 8, 1},  {"serial", VK_SERIAL, 80, 4, 3},
    {"f32", VK_FLOAT, 88, 4, 9},      {"f64", VK_FLOAT, 96, 8, 9},     {"text", VK_TEXT, 144, 0, 0},
    {"itext", VK_ITEXT, 145, 0, 2},   {"packed", VK_PACKED, 136, 0, 6},  {"vtext", VK_VTEXT, 146, 0, 4},
    {"ivtext", VK_IVTEXT, 146, 0, 5},
};

// Keeps empty pieces: "a::b" gives "a", "" and "b", and an empty string gives one empty piece. The
// result is therefore never empty, and callers may read its first element unchecked.
std::vector<std::string> split(const std::string& s, char c) {
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        size_t k = s.find(c, at);
        out.push_back(s.substr(at, k == std::string::npos ? std::string::npos : k - at));
        if (k == std::string::npos) return out;
        at = k + 1;
    }
}


}  // namespace

// Takes 1 to 63 letters, digits, _ and -. That keeps out ':' and '+', which separate the parts of
// a field or index definition. The cast to uint8_t matters because isalnum is undefined for
// negative char values.
bool is_valid_name(const std::string& n) {
    if (n.empty() || n.size() > 63) return false;
    for (char c : n)
        if (!(std::isalnum(uint8_t(c)) || c == '_' || c == '-')) return false;
    return true;
}

// Finds the mode by kind and width, so i32 gives 8 and u32 gives 1. Kinds without a row, such as
// VK_BYTES, end at 0, the same mode as text.
int16_t key_mode_of(const field_info& f) {
    for (const type_row& r : type_rows)
        if (r.kind == f.kind && (r.length == 0 || r.length == f.length)) return r.mode;
    return f.kind == VK_SIGNED ? 8 : f.kind == VK_UNSIGNED ? 1 : 0;
}

// Returns the position in fields, or -1. The mark is passed over, so no name, not even an empty
// one, can pick it.
int set_layout::field(const std::string& name) const {
    for (size_t i = 0; i < fields.size(); ++i)
        if (fields[i].kind != VK_MARK && fields[i].name == name) return int(i);
    return -1;
}

// A name wins over a number: "1" finds an index called "1" wherever it stands, and only without
// one means the index at position 1. The whole text must be a number in range, else the result is
// -1.
int set_layout::index(const std::string& name) const {
    for (size_t i = 0; i < indexes.size(); ++i)
        if (indexes[i].name == name) return int(i);
    char* end = nullptr;
    long n = std::strtol(name.c_str(), &end, 10);
    if (!name.empty() && *end == 0 && n >= 0 && size_t(n) < indexes.size()) return int(n);
    return -1;
}

// Appends to the indexes already in out, whose fields must be complete and in their final order,
// because each index keeps field positions. On failure the definitions before the bad one have
// already been added, so the caller should not go on using out.
bool add_index_definitions(const std::vector<std::string>& index_defs, set_layout* out, std::string* why) {
    for (const std::string& index_def : index_defs) {
        std::vector<std::string> p = split(index_def, ':');
        if (p.size() < 2 || !is_valid_name(p[0])) {
            *why = "index \"" + index_def + "\": give NAME:FIELD[+FIELD...][:dup][:compress]";
            return false;
        }
        index_info x;
        x.name = p[0];
        // The second comparison is needed because index() also takes numbers: a new index named
        // "0" would otherwise clash with whatever index stands first.
        if (out->index(x.name) >= 0 && out->indexes[size_t(out->index(x.name))].name == x.name) {
            *why = "index \"" + x.name + "\" is given twice";
            return false;
        }
        for (size_t k = 2; k < p.size(); ++k) {
            if (p[k] == "dup") {
                x.duplicates = true;
            } else if (p[k] == "compress") {
                x.compress = true;
            } else {
                *why = "index \"" + x.name + "\": unknown option \"" + p[k] + "\" (dup, compress)";
                return false;
            }
        }
        for (const std::string& fname : split(p[1], '+')) {
            int fi = out->field(fname);
            if (fi < 0) {
                *why = "index \"" + x.name + "\": no field \"" + fname + "\"";
                return false;
            }
            const field_info& f = out->fields[size_t(fi)];
            // A segment on a variable field holds the field's ordinal in place of a byte offset;
            // its mode, 4 or 5, says which of the two is meant.
            int16_t offset = f.is_variable() ? int16_t(f.var_ordinal) : int16_t(f.offset);
            x.segments.push_back(KSEG{offset, int16_t(f.length), key_mode_of(f)});
            x.fields.push_back(fi);
            // For a variable field this is the N of its definition: the number of bytes the key
            // takes from it, not a limit on the value.
            x.value_length += int(f.length);
        }
        if (x.segments.size() > size_t(ISAM_MAX_SEGMENTS)) {
            *why = "index \"" + x.name + "\": at most " + std::to_string(ISAM_MAX_SEGMENTS) + " fields";
            return false;
        }
        // The suffix of an index with duplicates counts towards KEY_MAX, so the same fields may
        // fit without dup and be too long with it.
        x.key_length = x.value_length + (x.duplicates ? KEY_SUFFIX_LENGTH : 0);
        if (x.key_length > KEY_MAX) {
            *why = "index \"" + x.name + "\": its key of " + std::to_string(x.key_length) + " bytes is longer than " +
                   std::to_string(KEY_MAX);
            return false;
        }
        out->indexes.push_back(x);
    }
    if (out->indexes.size() > size_t(ISAM_MAX_KEYS)) {
        *why = "at most " + std::to_string(ISAM_MAX_KEYS) + " indexes";
        return false;
    }
    return true;
}

// Builds a layout in steps that depend on each other: fields get offsets in the order given,
// variable ones move to the end, the record length is fixed, and only then are indexes added,
// since they refer to fields by position. On failure out is left partly filled.
bool layout_from_definitions(const std::vector<std::string>& field_defs, const std::vector<std::string>& index_defs,
                             set_layout* out, std::string* why) {
    *out = set_layout{};
    field_info mark;
    mark.kind = VK_MARK;
    mark.length = 1;
    mark.doda_type = 16;
    out->fields.push_back(mark);
    // Byte 0 belongs to the mark, so the first fixed field starts at 1. For an i32 followed by a
    // text:10 the offsets are 1 and 5, and the record is 15 bytes long.
    uint32_t at = 1;
    for (const std::string& field_def : field_defs) {
        std::vector<std::string> p = split(field_def, ':');
        if (p.size() < 2 || p.size() > 3 || !is_valid_name(p[0])) {
            *why = "field \"" + field_def + "\": give NAME:TYPE[:LENGTH] (names of letters, digits, _ and -)";
            return false;
        }
        if (out->field(p[0]) >= 0) {
            *why = "field \"" + p[0] + "\" is given twice";
            return false;
        }
        // Stays null when no row has the name, which is how an unknown type is noticed.
        const type_row* row = nullptr;
        for (const type_row& r : type_rows)
            if (p[1] == r.name) row = &r;
        if (!row) {
            *why = "field \"" + p[0] + "\": unknown type \"" + p[1] +
                   "\" (i8 i16 i32 i64 u8 u16 u32 u64 serial f32 f64 text:N itext:N packed:N)";
            return false;
        }
        field_info f;
        f.name = p[0];
        f.kind = row->kind;
        f.doda_type = row->doda;
        f.offset = at;
        // Ordinals count only variable fields, in the order given. The stable partition below
        // keeps that order, so the ordinals still match the order in which the values are stored.
        if (row->kind == VK_VTEXT || row->kind == VK_IVTEXT) f.var_ordinal = out->var_count++;
        if (row->length) {
            if (p.size() == 3) {
                *why = "field \"" + p[0] + "\": type " + p[1] + " has a fixed length";
                return false;
            }
            f.length = row->length;
        } else {
            char* end = nullptr;
            long n = p.size() == 3 ? std::strtol(p[2].c_str(), &end, 10) : 0;
            // 16 packed bytes hold 31 digits and a sign.
            long most = row->kind == VK_PACKED ? 16 : 255;
            // The count of parts is tested first because end is still null when no length was
            // given.
            if (p.size() != 3 || *end != 0 || n < 1 || n > most) {
                *why = "field \"" + p[0] + "\": " + p[1] + " needs a length 1.." + std::to_string(most) + " (" + p[1] + ":N)";
                return false;
            }
            f.length = uint32_t(n);
        }
        // Variable fields take no room in the fixed part, so at does not move; their length stays
        // set for use in keys.
        if (f.is_variable()) {
            f.offset = 0;
        } else {
            at += f.length;
        }
        out->fields.push_back(f);
    }
    // The variable fields follow the fixed ones.
    std::stable_partition(out->fields.begin(), out->fields.end(), [](const field_info& f) { return !f.is_variable(); });
    if (field_defs.empty()) {
        *why = "a set needs at least one --field";
        return false;
    }
    // Offsets and lengths go into int16_t members of segments and descriptions, which end at
    // 32767. The check comes before the indexes are made, where the first such casts happen.
    if (at > 32767) {
        *why = "records of " + std::to_string(at) + " bytes are too long (at most 32767)";
        return false;
    }
    out->record_length = at < 5 ? 5 : at;  // the engine's shortest record
    if (!add_index_definitions(index_defs, out, why)) return false;
    // Compares positions in fields, so it has to run after the partition and after the indexes are
    // in place.
    for (size_t i = 0; i < out->fields.size(); ++i) {
        if (out->fields[i].kind != VK_SERIAL) continue;
        bool keyed = false;
        for (const index_info& x : out->indexes)
            for (int fi : x.fields) keyed = keyed || fi == int(i);
        if (!keyed) {
            *why = "serial field \"" + out->fields[i].name + "\" must be part of an index (the engine numbers it there)";
            return false;
        }
    }
    return true;
}

// The names in the result point into layout, which must outlive it and keep its fields unchanged.
// Variable fields are given length 0, the form layout_from_description recognises them by, and
// position is left at 0.
std::vector<DODA> layout_doda(const set_layout& layout) {
    std::vector<DODA> out;
    for (const field_info& f : layout.fields) {
        DODA d{};
        d.name = f.kind == VK_MARK ? nullptr : const_cast<char*>(f.name.c_str());
        d.type = f.doda_type;
        d.length = f.is_variable() ? 0 : int16_t(f.length);
        out.push_back(d);
    }
    return out;
}

// Makes up a field description from the index segments alone. With a record of 20 bytes and
// segments at 1 (4 bytes) and 10 (5 bytes), it yields bytes0, the first key, bytes5, the second
// key and bytes15, which cover the record without gap or overlap. names owns the text the result
// points to and must stay untouched while that is in use.
std::vector<DODA> doda_from_keys(const IFIL* ifil, std::vector<std::string>* names) {
    struct piece {
        uint32_t offset, length;
        uint8_t type;
        std::string name;
    };
    // Read as unsigned 16 bits, so that a length above 32767 does not come out negative.
    const uint32_t record_length = uint16_t(ifil->record_length);
    const bool variable = (ifil->data_mode & FM_VARIABLE) != 0;
    std::vector<piece> keyed;
    int var_fields = 0;
    for (int i = 0; i < ifil->index_count; ++i) {
        const IKEY& k = ifil->indexes[i];
        const std::string base = k.index_name && is_valid_name(k.index_name) ? k.index_name : "key" + std::to_string(i);
        for (int g = 0; g < k.segment_count; ++g) {
            const KSEG& seg = k.segments[g];
            // Keeps the low four bits and bit 0x100. Mode 0x18 counts as 8, while 0x108 stays
            // above 10 and is skipped below.
            const int low = seg.mode & 0x010F;
            if (low == 4 || low == 5) {
                // The offset is an ordinal here, so a segment on ordinal 2 proves at least three
                // variable fields. Ordinals of 64 and up are ignored, which bounds how many fields
                // are made up.
                if (variable && seg.offset >= 0 && seg.offset < 64) var_fields = std::max(var_fields, seg.offset + 1);
                continue;
            }
            const uint32_t at = uint16_t(seg.offset);
            // Segments of an unknown mode, without length or reaching past the record are left
            // out; their bytes end up in a gap unless another segment covers them.
            if (low > 10 || seg.length <= 0 || at + uint32_t(seg.length) > record_length) continue;
            uint8_t type = 0;  // bytes, unless a type of lxq's takes them in this mode
            // Mode 8 with 4 bytes gives the type of i32; mode 8 with 3 bytes fits no row and stays
            // bytes.
            for (const type_row& r : type_rows)
                if (r.mode == low && r.kind != VK_VTEXT && r.kind != VK_IVTEXT && (r.length == 0 || r.length == uint32_t(seg.length))) {
                    type = r.doda;
                    break;
                }
            keyed.push_back({at, uint32_t(seg.length), type, k.segment_count > 1 ? base + "_" + std::to_string(g + 1) : base});
        }
    }
    // Stable, so that of several segments at one offset the one from the earliest index comes
    // first and is kept.
    std::stable_sort(keyed.begin(), keyed.end(), [](const piece& a, const piece& b) { return a.offset < b.offset; });
    // The record tiled: keyed bytes (the first of overlapping ones), the gaps as bytes.
    std::vector<piece> fields;
    uint32_t at = 0;
    for (const piece& p : keyed) {
        // Also drops a field that is keyed by a second index. When 0..4 is taken and the next
        // piece is 2..6, that piece goes and bytes 4 and 5 fall to the next gap.
        if (p.offset < at) continue;
        if (p.offset > at) fields.push_back({at, p.offset - at, 0, "bytes" + std::to_string(at)});
        fields.push_back(p);
        at = p.offset + p.length;
    }
    if (at < record_length) fields.push_back({at, record_length - at, 0, "bytes" + std::to_string(at)});
    for (int v = 0; v < var_fields; ++v) fields.push_back({0, 0, 146, "var" + std::to_string(v)});
    names->clear();
    // Needed for correctness, not speed: each description points into a string of names, and
    // growing the vector would move the strings and leave those pointers dangling. Exactly one
    // name is added per field.
    names->reserve(fields.size());
    std::vector<DODA> out;
    for (const piece& p : fields) {
        std::string name = p.name;
        // Repeated names get _2, _3 and so on until one is unused.
        for (int n = 2; std::find(names->begin(), names->end(), name) != names->end(); ++n) name = p.name + "_" + std::to_string(n);
        names->push_back(name);
        DODA d{};
        d.name = names->back().data();
        d.position = p.offset;
        d.type = p.type;
        d.length = int16_t(p.length);
        out.push_back(d);
    }
    return out;
}

// The way back from a stored description to a layout. Each field's kind comes from its type code
// and is accepted only with a fitting length; whatever does not fit becomes VK_BYTES, so it can
// still be shown and set as hexadecimal. The indexes are then matched to the fields by offset and
// length, or by ordinal.
void layout_from_description(const DODA* doda, int count, const IFIL* ifil, set_layout* out) {
    *out = set_layout{};
    out->record_length = uint32_t(uint16_t(ifil->record_length));
    for (int i = 0; i < count; ++i) {
        field_info f;
        f.name = doda[i].name ? doda[i].name : "";
        f.offset = doda[i].position;
        f.length = uint32_t(uint16_t(doda[i].length));
        f.doda_type = uint8_t(doda[i].type);
        int t = f.doda_type;
        bool width_ok = f.length == 1 || f.length == 2 || f.length == 4 || f.length == 8;
        // Only a nameless single byte at the very start is the mark; with a name it is an ordinary
        // field of its type.
        if (i == 0 && f.name.empty() && f.length == 1 && f.offset == 0) {
            f.kind = VK_MARK;
        } else if ((t == 8 || t == 32 || t == 48 || t == 64) && width_ok) {
            f.kind = VK_SIGNED;
        } else if ((t == 16 || t == 24 || t == 40 || t == 56 || t == 72) && width_ok) {
            f.kind = VK_UNSIGNED;
        } else if (t == 80 && f.length == 4) {
            f.kind = VK_SERIAL;
        } else if ((t == 88 && f.length == 4) || (t == 96 && f.length == 8)) {
            f.kind = VK_FLOAT;
        } else if (t == 144 && f.length > 0) {
            f.kind = VK_TEXT;
        } else if (t == 145 && f.length > 0) {
            f.kind = VK_ITEXT;
        } else if (t == 136 && f.length > 0) {
            f.kind = VK_PACKED;
        } else if (t == 146 && f.length == 0) {
            f.kind = VK_VTEXT;
            // The description gives no ordinal, so variable fields are numbered in the order they
            // come.
            f.var_ordinal = out->var_count++;
            f.offset = 0;
        } else {
            f.kind = VK_BYTES;
        }
        if (f.name.empty() && f.kind != VK_MARK) f.name = "field" + std::to_string(i);
        // Summed in 64 bits so that a huge offset cannot wrap around and pass. In a record of 10
        // bytes, a 4-byte field at 8 is cut to 2 bytes, and one at 12 to none.
        if (!f.is_variable() && uint64_t(f.offset) + f.length > out->record_length) {
            // Not wholly inside the record: only the bytes that are there, shown as bytes
            // (a number or a float would be read at its full width).
            f.length = f.offset < out->record_length ? out->record_length - f.offset : 0;
            f.kind = VK_BYTES;
        }
        out->fields.push_back(f);
    }
    if (count == 0) {  // no field description: the whole record as bytes
        field_info f;
        f.name = "record";
        f.length = out->record_length;
        out->fields.push_back(f);
    }
    for (int i = 0; i < ifil->index_count; ++i) {
        const IKEY& k = ifil->indexes[i];
        index_info x;
        x.name = k.index_name ? k.index_name : std::to_string(i);
        x.duplicates = k.duplicates == 1;
        x.compress = (k.key_type & 0x0C) != 0;
        x.key_length = k.key_length;
        // Takes off the 4 bytes a key with duplicates has beyond its values: a key of 24 bytes has
        // 20 bytes of value.
        x.value_length = k.key_length - (x.duplicates ? 4 : 0);
        for (int g = 0; g < k.segment_count; ++g) {
            const KSEG& s = k.segments[g];
            x.segments.push_back(s);
            // Stays -1 when the segment is not exactly one field, for instance when it covers part
            // of one. The -1 is still stored, so that fields and segments keep the same positions;
            // users of fields must expect it.
            int fi = -1;
            int low = s.mode & 0x010F;
            for (size_t j = 0; j < out->fields.size(); ++j) {
                field_info& f = out->fields[j];
                if (low == 4 || low == 5) {
                    // A fixed field's ordinal is -1, which a segment's offset may say too.
                    if (f.is_variable() && f.var_ordinal == s.offset) {
                        fi = int(j);
                        // The description has length 0 for a variable field, so its length is
                        // learned from the keys: segments of 10 and 30 bytes make it 30.
                        if (f.length < uint32_t(s.length)) f.length = uint32_t(s.length);
                        // The only place where a stored field turns out to be ivtext; one without
                        // a mode 5 segment stays vtext.
                        if (low == 5) f.kind = VK_IVTEXT;
                    }
                } else if (!f.is_variable() && f.offset == uint32_t(uint16_t(s.offset)) &&
                           f.length == uint32_t(s.length) && low <= 10) {
                    fi = int(j);
                }
            }
            x.fields.push_back(fi);
        }
        out->indexes.push_back(x);
    }
}

// ---- values -------------------------------------------------------------------------------

namespace {

// Lowest byte first whatever the machine's own order. A negative number arrives in two's
// complement and loses only its upper sign bytes: -2 in two bytes is FE FF.
void put_le(uint8_t* p, uint64_t v, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint64_t get_le(const uint8_t* p, uint32_t n) {
    uint64_t v = 0;
    for (uint32_t i = 0; i < n; ++i) v |= uint64_t(p[i]) << (8 * i);
    return v;
}

// Strips spaces and tabs only; a line break stays and makes a number invalid.
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

}  // namespace

// Parses text into the field's bytes and returns an empty string, or a message on failure. Empty
// text is valid for every kind: numbers become 0, text becomes blanks. Numbers and text are
// checked before anything is written, but VK_BYTES clears its field first, so a bad digit there
// leaves it changed.
std::string encode_value(const field_info& f, const std::string& text, uint8_t* record) {
    // A field of no bytes (one outside the record) touches nothing; the
    // record may then be empty and its pointer null.
    uint8_t* p = f.length ? record + f.offset : record;
    switch (f.kind) {
    case VK_MARK:
        p[0] = 0;
        return "";
    case VK_VTEXT:
    case VK_IVTEXT:
        return "";  // kept outside the fixed part (record_put)
    case VK_SIGNED: {
        std::string t = trim(text);
        int64_t v = 0;
        if (!t.empty()) {
            errno = 0;
            char* end = nullptr;
            long long n = std::strtoll(t.c_str(), &end, 10);
            // Both tests are needed for the whole text to count as a number: "12x" stops early at
            // the x.
            if (*end != 0 || end == t.c_str()) return "\"" + text + "\" is not a whole number";
            int bits = int(f.length * 8);
            // For i8 this gives -128..127. 64 bits are a case of their own because 1LL << 63 does
            // not fit a long long.
            long long lo = bits == 64 ? INT64_MIN : -(1LL << (bits - 1));
            long long hi = bits == 64 ? INT64_MAX : (1LL << (bits - 1)) - 1;
            if (errno == ERANGE || n < lo || n > hi)
                return "\"" + text + "\" is out of range for " + type_name(f) + " (" + std::to_string(lo) + ".." +
                       std::to_string(hi) + ")";
            v = n;
        }
        put_le(p, uint64_t(v), f.length);
        return "";
    }
    case VK_UNSIGNED:
    case VK_SERIAL: {
        std::string t = trim(text);
        uint64_t v = 0;
        if (!t.empty()) {
            errno = 0;
            char* end = nullptr;
            // strtoull accepts a minus sign and wraps, so "-1" would become the largest value; the
            // sign has to be caught first.
            if (t[0] == '-') return "\"" + text + "\" is negative; " + type_name(f) + " holds no sign";
            unsigned long long n = std::strtoull(t.c_str(), &end, 10);
            if (*end != 0 || end == t.c_str()) return "\"" + text + "\" is not a whole number";
            // Eight bytes are kept apart because a shift by 64 is undefined.
            uint64_t hi = f.length == 8 ? UINT64_MAX : (uint64_t(1) << (f.length * 8)) - 1;
            if (errno == ERANGE || n > hi)
                return "\"" + text + "\" is out of range for " + type_name(f) + " (0.." + std::to_string(hi) + ")";
            v = n;
        }
        put_le(p, v, f.length);
        return "";
    }
    case VK_FLOAT: {
        std::string t = trim(text);
        double v = 0;
        if (!t.empty()) {
            char* end = nullptr;
            v = std::strtod(t.c_str(), &end);
            if (*end != 0 || end == t.c_str() || std::isnan(v)) return "\"" + text + "\" is not a number";
            // The bound is the largest finite float. 1e39 is refused, while "inf", being infinite
            // already, passes and is stored as such.
            if (f.length == 4 && std::isfinite(v) && std::fabs(v) > 3.4028234663852886e38)
                return "\"" + text + "\" is out of range for f32";
        }
        if (f.length == 4) {
            float x = float(v);
            std::memcpy(p, &x, 4);
        } else {
            std::memcpy(p, &v, 8);
        }
        return "";
    }
    case VK_TEXT:
    case VK_ITEXT:
        if (text.size() > f.length)
            return "\"" + text + "\" is " + std::to_string(text.size()) + " bytes, longer than " + std::to_string(f.length);
        // Text is not trimmed, but padded with blanks to the full length; decode_value takes the
        // padding off again.
        std::memset(p, ' ', f.length);
        std::memcpy(p, text.data(), text.size());
        return "";
    case VK_PACKED: {
        std::string t = trim(text);
        bool negative = false;
        if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
            negative = t[0] == '-';
            t.erase(0, 1);
        }
        if (t.empty()) t = "0";
        // Two digits a byte, less the half byte of the sign: 3 bytes hold 5 digits. Leading zeros
        // are dropped before the count, so 0000012 fits too.
        uint32_t digits = f.length * 2 - 1;
        for (char c : t)
            if (c < '0' || c > '9') return "\"" + text + "\" is not a whole number";
        size_t z = t.find_first_not_of('0');
        t = z == std::string::npos ? "0" : t.substr(z);
        if (t.size() > digits)
            return "\"" + text + "\" has more than " + std::to_string(digits) + " digits";
        // Minus zero is stored as plain zero, which keeps equal values equal byte for byte.
        if (t == "0") negative = false;
        // One entry per half byte: the sign, then the digits set to the right. -123 in 3 bytes is
        // 1 0 0 1 2 3, stored as 10 01 23. The digit limit above keeps the digits off the sign.
        std::string nib(f.length * 2, 0);
        nib[0] = negative ? 1 : 0;
        for (size_t i = 0; i < t.size(); ++i) nib[nib.size() - t.size() + i] = char(t[i] - '0');
        for (uint32_t i = 0; i < f.length; ++i) p[i] = uint8_t(nib[2 * i] << 4 | nib[2 * i + 1]);
        return "";
    }
    case VK_BYTES: {
        std::string t = trim(text);
        // Either empty, which clears the field, or exactly two digits per byte; a shorter text is
        // not padded.
        if (t.size() != f.length * 2 && !t.empty()) return "\"" + text + "\" is not " + std::to_string(f.length) + " bytes in hexadecimal";
        if (f.length) std::memset(p, 0, f.length);
        for (uint32_t i = 0; i < f.length && !t.empty(); ++i) {
            char h[3] = {t[2 * i], t[2 * i + 1], 0};
            char* end = nullptr;
            long b = std::strtol(h, &end, 16);
            if (*end != 0) return "\"" + text + "\" is not hexadecimal";
            p[i] = uint8_t(b);
        }
        return "";
    }
    }
    return "unknown field type";
}

// The reverse of encode_value, and what it returns is accepted there again. Variable kinds and the
// mark give an empty string; record_text fetches variable values itself.
std::string decode_value(const field_info& f, const uint8_t* record) {
    const uint8_t* p = f.length ? record + f.offset : record;  // as in encode_value
    switch (f.kind) {
    case VK_MARK:
    case VK_VTEXT:
    case VK_IVTEXT:
        return "";
    case VK_SIGNED: {
        uint64_t v = get_le(p, f.length);
        // Moves the field's top bit to bit 63 and back, which copies the sign: FE in one byte is
        // shifted by 56 and becomes -2.
        int shift = int(64 - 8 * f.length);
        int64_t s = shift ? int64_t(v << shift) >> shift : int64_t(v);
        return std::to_string(s);
    }
    case VK_UNSIGNED:
    case VK_SERIAL:
        return std::to_string(get_le(p, f.length));
    case VK_FLOAT: {
        // The shortest text that reads back as the same value.
        char buf[40];
        if (f.length == 4) {
            float x;
            std::memcpy(&x, p, 4);
            // 0.1 already reads back at 6 digits. 9 digits are enough for any float and 17 for any
            // double; a NaN equals nothing, runs to the last try and prints as nan.
            for (int digits = 6; digits <= 9; ++digits) {
                std::snprintf(buf, sizeof buf, "%.*g", digits, double(x));
                if (std::strtof(buf, nullptr) == x) break;
            }
        } else {
            double x;
            std::memcpy(&x, p, 8);
            for (int digits = 15; digits <= 17; ++digits) {
                std::snprintf(buf, sizeof buf, "%.*g", digits, x);
                if (std::strtod(buf, nullptr) == x) break;
            }
        }
        return buf;
    }
    case VK_TEXT:
    case VK_ITEXT: {
        // Trailing blanks and NUL bytes both count as padding, so blanks that ended the original
        // value are lost too.
        size_t n = f.length;
        while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == 0)) --n;
        return std::string(reinterpret_cast<const char*>(p), n);
    }
    case VK_PACKED: {
        std::string digits;
        for (uint32_t i = 0; i < f.length * 2; ++i) {
            int nib = (p[i / 2] >> (i % 2 ? 0 : 4)) & 15;
            if (i == 0) continue;
            // Half bytes above 9 are no digits and show as 9, so the result is still a number.
            digits += char('0' + (nib > 9 ? 9 : nib));
        }
        size_t z = digits.find_first_not_of('0');
        digits = z == std::string::npos ? "0" : digits.substr(z);
        // Any nonzero sign half byte means negative, though encode_value writes only 1.
        bool negative = (p[0] >> 4) != 0 && digits != "0";
        return negative ? "-" + digits : digits;
    }
    case VK_BYTES: {
        static const char hex[] = "0123456789abcdef";
        std::string s;
        for (uint32_t i = 0; i < f.length; ++i) {
            s += hex[p[i] >> 4];
            s += hex[p[i] & 15];
        }
        return s;
    }
    }
    return "";
}

// Looks for a row first and needs both kind and type code to match. A 4-byte unsigned field of
// type 24 has no row and is named u32 from its width; all other kinds without one show as bytes:N.
std::string type_name(const field_info& f) {
    for (const type_row& r : type_rows)
        if (r.kind == f.kind && r.doda == f.doda_type && (r.length == 0 || r.length == f.length))
            return r.length ? std::string(r.name) : std::string(r.name) + ":" + std::to_string(f.length);
    char buf[24];
    if (f.kind == VK_SIGNED || f.kind == VK_UNSIGNED) {
        std::snprintf(buf, sizeof buf, "%c%u", f.kind == VK_SIGNED ? 'i' : 'u', f.length * 8);
    } else {
        std::snprintf(buf, sizeof buf, "bytes:%u", f.length);
    }
    return buf;
}

// ---- records ---------------------------------------------------------------------------------

void record_clear(const set_layout& l, record_buf* r) {
    r->fixed.assign(l.record_length, 0);
    r->vars.assign(size_t(l.var_count), std::string());
    // Zero bytes are not the empty value of every kind, so each fixed field is set from empty
    // text, which gives text fields their blanks.
    for (const field_info& f : l.fields)
        if (!f.is_variable()) encode_value(f, "", r->fixed.data());
}

// fi is a position in l.fields, and r must already be sized for this layout by record_clear or
// record_split. Returns an empty string or a message, as encode_value does.
std::string record_put(const set_layout& l, int fi, const std::string& text, record_buf* r) {
    const field_info& f = l.fields[size_t(fi)];
    if (!f.is_variable()) return encode_value(f, text, r->fixed.data());
    // The delimiter ends a value in the record image; one inside a value would make record_split
    // cut it in two and shift all later fields.
    if (text.find(char(l.delimiter)) != std::string::npos) return "a variable field cannot hold a NUL byte";
    r->vars[size_t(f.var_ordinal)] = text;
    return "";
}

void record_image(const set_layout& l, const record_buf& r, std::vector<uint8_t>* out) {
    out->assign(r.fixed.begin(), r.fixed.end());
    // Empty values get their delimiter too, because a field is known only by its place: "ab" and
    // "" are stored as a, b and two delimiters.
    for (const std::string& v : r.vars) {
        out->insert(out->end(), v.begin(), v.end());
        out->push_back(l.delimiter);
    }
}

// Undoes record_image and accepts images that are too short: missing fixed bytes stay zero and
// missing variable fields stay empty. Bytes after the last variable field are ignored.
void record_split(const set_layout& l, const uint8_t* image, size_t n, record_buf* r) {
    r->fixed.assign(l.record_length, 0);
    if (!r->fixed.empty()) std::memcpy(r->fixed.data(), image, std::min<size_t>(n, l.record_length));
    r->vars.assign(size_t(l.var_count), std::string());
    size_t at = l.record_length;
    for (int v = 0; v < l.var_count && at < n; ++v) {
        const void* end = std::memchr(image + at, l.delimiter, n - at);
        // A last value without a delimiter runs to the end of the image.
        size_t stop = end ? size_t(static_cast<const uint8_t*>(end) - image) : n;
        r->vars[size_t(v)].assign(reinterpret_cast<const char*>(image + at), stop - at);
        at = stop + 1;
    }
}

std::string record_text(const set_layout& l, int fi, const record_buf& r) {
    const field_info& f = l.fields[size_t(fi)];
    return f.is_variable() ? r.vars[size_t(f.var_ordinal)] : decode_value(f, r.fixed.data());
}

// Whole numbers go out as bare JSON numbers with all their digits, up to 31 for packed, so a
// reader that keeps numbers as doubles may round them. Text and bytes become strings.
std::string record_json(const set_layout& l, int fi, const record_buf& r) {
    const field_info& f = l.fields[size_t(fi)];
    std::string v = record_text(l, fi, r);
    switch (f.kind) {
    case VK_SIGNED:
    case VK_UNSIGNED:
    case VK_SERIAL:
    case VK_PACKED:
        return v;
    case VK_FLOAT:
        // JSON has no such values. A finite number from decode_value holds only digits, signs, a
        // point and e, so an n or i gives them away.
        return v.find_first_of("ni") != std::string::npos ? "null" : v;  // nan, inf
    default: {
        std::string out;
        json_put_string(&out, v);
        return out;
    }
    }
}

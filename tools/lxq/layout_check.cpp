// layout_check.cpp: the set description and the field description of a
// data file against themselves, each other and the set's file headers.
#include "tools/lxq/layout_check.h"

#include "tools/lxq/schema.h"

#include "engine/core/le.h"
#include "engine/core/resources.h"
#include "engine/isam/doda.h"
#include "engine/isam/isam_keys.h"
#include "engine/isam/isam_stored.h"

#include <algorithm>
#include <cstring>

namespace {

using std::to_string;

// Compares a data file's field description and set description with themselves, with each other
// and with the file headers, and turns each disagreement into a sentence in one shared list. The
// raw blocks are examined first, and fields are decoded only when those blocks agree; the decoded
// fields and the number of variable-length ones then feed the segment checks. Index checks need a
// set description without a defect and are left out otherwise. Sets whose first field is the
// unnamed mark byte get stricter rules on top of the general ones. A reporter binds the list to
// one file name, so findings about the data file and about each index file carry the right prefix.
struct reporter {
    std::vector<std::string>* defects;
    std::string file;
    void add(const std::string& what) const { defects->push_back(file + ": " + what); }
};

// A set lxq created: its first field is the unnamed mark byte (schema.h).
bool is_lxq_layout(const field_description& fd) {
    // All the conditions must hold together, and the count is tested before the first field is
    // looked at, so a description without fields is simply not an lxq set.
    const DODA* d = fd.fields();
    return fd.present && fd.count > 0 && !d[0].name && d[0].type == 16 && d[0].length == 1 && d[0].position == 0;
}

// Takes the type as an unsigned byte; callers convert the stored type first, so values above 127
// do not turn negative in the comparison.
bool is_variable_type(uint8_t t) {
    return t == FT_DELIMITED || t == FT_LENGTH8 || t == FT_LENGTH16 || t == FT_LENGTH32;
}

// Gives a form like field 3 "city", or just field 3 for a nameless field, since the name pointer
// may be null.
std::string field_words(int i, const DODA& d) {
    return "field " + to_string(i) + (d.name ? " \"" + std::string(d.name) + "\"" : std::string());
}

// Blocks 1 and 2 as bytes: the head against the entries, the names against
// the fields. true when the fields can be read from them.
bool check_field_blocks(const reporter& r, const std::vector<uint8_t>& schema, const std::vector<uint8_t>& names) {
    // The three head values below are read at fixed offsets, so a block shorter than the head has
    // to be turned away first.
    if (schema.size() < SB_HEADER_SIZE) {
        r.add("the field description is damaged: " + to_string(schema.size()) + " bytes, less than its head");
        return false;
    }
    const uint32_t entries = get_u32(&schema[SB_ENTRY_COUNT]);
    const uint32_t content = get_u32(&schema[SB_CONTENT_LENGTH]);
    const uint32_t claimed = get_u32(&schema[SB_FIELD_COUNT]);
    // Worked out in 64 bits, because a damaged entry count times the entry size could wrap in 32
    // bits and look small enough to pass.
    const uint64_t need = SB_HEADER_SIZE + uint64_t(SB_ENTRY_SIZE) * entries;
    // The head's own length must match its entry count exactly, while the block may be longer than
    // that. Passing this test is what keeps the entry loop below inside the block.
    if (content != need || need > schema.size()) {
        r.add("the field description is damaged: its head gives " + to_string(content) + " bytes and " +
              to_string(entries) + " entries (" + to_string(need) + " bytes), the block holds " +
              to_string(schema.size()));
        return false;
    }
    uint64_t covered = 0;
    // One entry stands for a run of like fields: its repeat byte counts the further ones, so a
    // repeat of 0 covers one field and a repeat of 2 covers three.
    for (uint32_t e = 0; e < entries; ++e) covered += 1u + schema[SB_HEADER_SIZE + e * SB_ENTRY_SIZE + SE_REPEAT];
    if (covered != claimed) {
        r.add("the field description is damaged: its head counts " + to_string(claimed) + " fields, its entries hold " +
              to_string(covered));
        return false;
    }
    // A file without a names block is accepted; its fields are then just nameless.
    if (names.empty()) return true;
    size_t at = 0;
    uint32_t k = 0;
    for (; k < claimed && at < names.size(); ++k) {
        const uint8_t n = names[at];
        // The length byte counts itself and the closing zero, so "city" is stored with n = 6: the
        // length, four letters, the zero. n = 1 is a field without a name. The last byte must be
        // zero and the n - 2 bytes between must hold none. n = 0 is refused, which also guarantees
        // that the loop moves forward.
        const bool whole = n == 1 || (n >= 2 && at + n <= names.size() && names[at + n - 1] == 0 &&
                                      std::memchr(&names[at + 1], 0, n - 2u) == nullptr);
        if (!whole) {
            r.add("the field names are damaged at field " + to_string(k));
            return false;
        }
        at += n;
    }
    // The loop ends when either side runs out, so both must be used up: too few names leave k
    // short of the count, and leftover bytes leave the position short of the end.
    if (k != claimed || at != names.size()) {
        r.add("the field names do not match the field description: " + to_string(names.size()) +
              " bytes of names hold " + to_string(k) + " names, the description has " + to_string(claimed) + " fields");
        return false;
    }
    return true;
}

// The fields as the engine reads them, for every set, and in a set lxq
// created the rules lxq writes them by. *var_fields gets the number of
// variable-length fields.
void check_fields(const reporter& r, const file_header& h, const IFIL* ifil, const field_description& fd,
                  int* var_fields) {
    const DODA* d = fd.fields();
    const bool variable_file = h.file_type == FILE_TYPE_VARIABLE;
    int first_var = -1;
    uint64_t fixed_end = 0;
    for (int i = 0; i < fd.count; ++i) {
        const uint8_t t = uint8_t(d[i].type);
        if (is_variable_type(t)) {
            if (!variable_file) r.add(field_words(i, d[i]) + " is of variable length, in a file of fixed-length records");
            if (first_var < 0) first_var = i;
            // Variable-length fields take no part in the fixed end computed below, nor in the test
            // for fields without bytes.
            continue;
        }
        if (first_var >= 0)
            r.add(field_words(i, d[i]) + " follows the variable-length field " + to_string(first_var) +
                  "; the fixed fields come first");
        if (d[i].length == 0) r.add(field_words(i, d[i]) + " (type " + to_string(t) + ") has no bytes");
        // The furthest end is kept, not a sum of lengths, so gaps and overlaps do not distort it:
        // a field at 1 of 4 bytes and one at 5 of 20 bytes give 25. The length is taken as
        // unsigned so that one above 32767 stays positive.
        fixed_end = std::max<uint64_t>(fixed_end, uint64_t(d[i].position) + uint16_t(d[i].length));
    }
    *var_fields = 0;
    for (int i = 0; i < fd.count; ++i) *var_fields += is_variable_type(uint8_t(d[i].type)) ? 1 : 0;
    // Each pair is looked at once, with j below i, so a name given three times is reported three
    // times. The comparison is case-sensitive, and nameless fields are passed over.
    for (int i = 0; i < fd.count; ++i)
        for (int j = 0; j < i; ++j)
            if (d[i].name && d[j].name && std::strcmp(d[i].name, d[j].name) == 0)
                r.add("the field name \"" + std::string(d[i].name) + "\" is given twice (fields " + to_string(j) +
                      " and " + to_string(i) + ")");
    if (fixed_end > h.record_length)
        r.add("its fixed fields take " + to_string(fixed_end) + " bytes, the records have " + to_string(h.record_length));

    // lxq's own sets: the mark byte first, then only the types of its table.
    if (!is_lxq_layout(fd)) return;
    // The layout decoder wants a set description even when there is none to use, so an empty one
    // stands in. Work goes on in a copy, because the record length is replaced by the one from the
    // file's header and the caller's description must keep its own for the later comparison.
    IFIL bare{};
    IFIL f = ifil ? *ifil : bare;
    f.record_length = int16_t(h.record_length);
    f.index_count = 0;  // the indexes are looked at on their own
    set_layout l;
    layout_from_description(d, fd.count, &f, &l);
    // Starts at 1 because field 0 is the mark byte, which has no name by design.
    for (int i = 1; i < fd.count && size_t(i) < l.fields.size(); ++i) {
        if (!d[i].name || !is_valid_name(d[i].name)) r.add("field " + to_string(i) + " has no name lxq gives a field");
        if (l.fields[size_t(i)].kind == VK_BYTES)
            r.add(field_words(i, d[i]) + ": type " + to_string(uint8_t(d[i].type)) + " of " +
                  to_string(uint16_t(d[i].length)) + " bytes is no field type lxq writes");
    }
    // Together with the test for fields past the record, this demands an exact fit in lxq's own
    // sets: a fixed end of 21 in 25-byte records is reported here, while in other sets such a gap
    // passes.
    if (fixed_end < h.record_length)
        r.add("its fixed fields take " + to_string(fixed_end) + " bytes, the records have " + to_string(h.record_length));
    // The opposite case, a variable-length field in a fixed-length file, was already reported in
    // the first loop, for every kind of set.
    if (variable_file && *var_fields == 0)
        r.add("the file holds variable-length records, but no field is of variable length");
}

bool has_field(const field_description& fd, const char* name) {
    for (int i = 0; i < fd.count; ++i)
        if (fd.fields()[i].name && std::strcmp(fd.fields()[i].name, name) == 0) return true;
    return false;
}

// One index's segments against its key length, the record and the fields.
void check_segments(const reporter& r, const file_header& h, const IKEY& k, const std::string& iname,
                    const field_description& fd, int var_fields) {
    int total = 0;
    for (int g = 0; g < k.segment_count; ++g) {
        const KSEG& s = k.segments[g];
        const std::string which = "index \"" + iname + "\": segment " + to_string(g);
        total += s.length;
        // The mode also carries flag bits; only the masked part says how the segment's offset is
        // to be read: as a number among the variable-length fields, as a field number, or as a
        // byte position in the record.
        const int low = s.mode & SEG_MODE_MASK;
        if (s.length <= 0) {
            r.add(which + " has length " + to_string(s.length));
        } else if (low == SEG_VAR_FIELD || low == SEG_VAR_FIELD_UPPER) {
            // The offset counts variable-length fields only, so with two of them the valid values
            // are 0 and 1. Without a decoded field description that number is unknown and the test
            // is left out.
            if (fd.present && (s.offset < 0 || s.offset >= var_fields))
                r.add(which + " names variable-length field " + to_string(s.offset) + ", the set has " +
                      to_string(var_fields));
        } else if (low >= SEG_SCHEMA_FIRST && low <= SEG_SCHEMA_LAST) {
            // Here the offset is a field number counted over all fields, fixed and variable alike.
            if (fd.present && (s.offset < 0 || s.offset >= fd.count))
                r.add(which + " names field " + to_string(s.offset) + ", the set has " + to_string(fd.count));
        } else if (s.offset < 0 || uint32_t(s.offset) + uint32_t(s.length) > h.record_length) {
            r.add(which + " (bytes " + to_string(s.offset) + " to " + to_string(s.offset + s.length - 1) +
                  ") lies outside the " + to_string(h.record_length) + "-byte record");
        }
    }
    // An index that allows equal keys stores a suffix after the segments to tell them apart, and
    // its key length includes it, so the suffix is taken off before the comparison with the
    // segments' sum.
    const int expected = k.duplicates == 1 ? k.key_length - KEY_SUFFIX_LENGTH : k.key_length;
    if (k.segment_count < 1 || total != expected)
        r.add("index \"" + iname + "\": its " + to_string(k.segment_count) + " segments take " + to_string(total) +
              " bytes, its key " + to_string(expected) + (k.duplicates == 1 ? " (without the suffix of equal keys)" : ""));
}

// The indexes of a set lxq created: each with a name of its own, each
// segment a whole field, in its type's mode.
void check_indexes_ours(const reporter& r, const file_header& h, const IFIL* ifil, const field_description& fd) {
    // Needs a non-null set description. Unlike in check_fields, the index count stays in the copy,
    // since the decoded indexes are what is looked at here.
    IFIL f = *ifil;
    f.record_length = int16_t(h.record_length);
    set_layout l;
    layout_from_description(fd.fields(), fd.count, &f, &l);
    for (int i = 0; i < ifil->index_count; ++i) {
        const char* name = ifil->indexes[i].index_name;
        if (!name || !is_valid_name(name)) r.add("index " + to_string(i) + " has no name lxq gives an index");
        for (int j = 0; j < i && name; ++j)
            if (ifil->indexes[j].index_name && std::strcmp(ifil->indexes[j].index_name, name) == 0)
                r.add("the index name \"" + std::string(name) + "\" is given twice (indexes " + to_string(j) + " and " +
                      to_string(i) + ")");
    }
    for (const index_info& x : l.indexes) {
        for (size_t g = 0; g < x.segments.size(); ++g) {
            const std::string which = "index \"" + x.name + "\": segment " + to_string(g);
            const int fi = x.fields[g];
            // A negative field number means that no whole field matches the segment; it must not
            // reach the lookup in the field list below.
            if (fi < 0) {
                r.add(which + " is not a whole field of the field description");
                continue;
            }
            const field_info& field = l.fields[size_t(fi)];
            const int mode = x.segments[g].mode & SEG_MODE_MASK;
            const int want = key_mode_of(field);
            // Variable-length fields are left out of the mode comparison; for a fixed field the
            // mode must be the one its type calls for, or the keys would sort differently from the
            // values.
            if (!field.is_variable() && mode != want)
                r.add(which + " orders field \"" + field.name + "\" (" + type_name(field) + ") by mode " +
                      to_string(mode) + ", its type by mode " + to_string(want));
        }
    }
}

// The indexes against their members' headers in the index files.
void check_index_files(std::vector<std::string>* defects, const IFIL* ifil, const std::vector<std::string>& index_files,
                       const std::vector<int>& first_index) {
    for (size_t n = 0; n < index_files.size(); ++n) {
        const reporter r{defects, index_files[n]};
        const int first = first_index[n];
        // Each file holds the indexes from its own first number up to the next file's, the last
        // one up to the index count. With first numbers 0 and 3 and five indexes, the first file
        // has 0 to 2 and the second 3 and 4.
        const int next = n + 1 < first_index.size() ? first_index[n + 1] : ifil->index_count;
        raw_file x;
        std::string why;
        file_header m0;
        if (!raw_open(&x, index_files[n], &why) || !raw_header(&x, 0, &m0)) {
            raw_close(&x);
            continue;  // reported by the caller
        }
        if (m0.file_type != FILE_TYPE_INDEX) {
            r.add("not an index file (" + words_file_type(m0.file_type) + ")");
            raw_close(&x);
            continue;
        }
        // The header's member count leaves out the first index, hence the one added.
        if (int(m0.member_count) + 1 != next - first)
            r.add("it holds " + to_string(m0.member_count + 1) + " indexes, the set description gives it " +
                  to_string(next - first));
        for (int i = first; i < next; ++i) {
            const IKEY& k = ifil->indexes[i];
            const std::string iname = k.index_name ? k.index_name : to_string(i);
            file_header m;
            // Member headers follow one another from the start of the file, FH_SIZE apart. An
            // index beyond the members present is skipped, as the count mismatch was reported
            // above.
            if (i - first > int(m0.member_count) || !raw_header(&x, uint64_t(FH_SIZE) * uint64_t(i - first), &m)) continue;
            const std::string which = "index \"" + iname + "\" (member " + to_string(i - first) + ")";
            if (m.key_length != uint16_t(k.key_length))
                r.add(which + ": keys of " + to_string(m.key_length) + " bytes, the set description says " +
                      to_string(k.key_length));
            if ((m.duplicates == 1) != (k.duplicates == 1))
                r.add(which + std::string(": ") + (m.duplicates == 1 ? "equal keys allowed" : "unique keys") +
                      ", the set description says " + (k.duplicates == 1 ? "equal keys allowed" : "unique keys"));
            if (m.key_type != uint8_t(k.key_type))
                r.add(which + ": key type " + words_key_type(m.key_type) + ", the set description says " +
                      words_key_type(uint8_t(k.key_type)));
        }
        raw_close(&x);
    }
}

}  // namespace

void check_layout(const std::string& path, const file_header& h, const def_directory& dir,
                  const stored_description& desc, const std::vector<std::string>& index_files,
                  const std::vector<int>& first_index, std::vector<std::string>* defects) {
    const reporter r{defects, path};
    // A description with a defect is treated like a missing one, so its values are never used; the
    // field description is still checked by itself.
    const IFIL* ifil = desc.present && desc.defect.empty() ? desc.ifil() : nullptr;

    field_description fd;
    int var_fields = 0;
    std::vector<uint8_t> schema = def_block(dir, DEF_BLOCK_SCHEMA);
    // Decoding comes only after the raw blocks agree with each other, because the counts in a
    // damaged head could not be relied on. When they do not agree, fd stays as constructed and
    // var_fields stays 0.
    if (!schema.empty() && check_field_blocks(r, schema, def_block(dir, DEF_BLOCK_NAMES))) {
        fd = decode_fields(dir);
        check_fields(r, h, ifil, fd, &var_fields);
    }
    if (!ifil) return;
    // The records and names plus two extensions must fill the block exactly, with neither a
    // shortfall nor bytes left over.
    if (uint64_t(desc.stored_size) + 2 * SD_EXTENSION_SIZE != desc.block_size)
        r.add("the set description is damaged: its records and names take " + to_string(desc.stored_size) +
              " bytes, which with the two extensions do not fill its " + to_string(desc.block_size) + "-byte block");

    if (uint16_t(ifil->record_length) != h.record_length)
        r.add("the set description gives records of " + to_string(uint16_t(ifil->record_length)) +
              " bytes, the file's header " + to_string(h.record_length));
    const bool variable_mode = (ifil->data_mode & FM_VARIABLE) != 0;
    if (variable_mode != (h.file_type == FILE_TYPE_VARIABLE))
        r.add(std::string("the set description says ") + (variable_mode ? "variable" : "fixed") +
              "-length records, the file is a " + words_file_type(h.file_type));
    if (!ifil->file_name || !ifil->file_name[0]) r.add("the set description has no file name");
    for (const char* name : {ifil->first_field, ifil->last_field}) {
        if (!name || !name[0]) continue;
        // When a field description exists but was found damaged, neither branch reports: its names
        // are unknown, and the damage is already in the list.
        if (!schema.empty() && fd.present && !has_field(fd, name))
            r.add("the set description names the field \"" + std::string(name) + "\", which the field description lacks");
        else if (schema.empty())
            r.add("the set description names the field \"" + std::string(name) + "\", but the file has no field description");
    }

    for (int i = 0; i < ifil->index_count; ++i) {
        const IKEY& k = ifil->indexes[i];
        check_segments(r, h, k, k.index_name ? k.index_name : to_string(i), fd, var_fields);
    }
    // Runs after check_segments, which applies to every set; the stricter rules here would wrongly
    // fault sets laid out by other programs.
    if (is_lxq_layout(fd)) check_indexes_ours(r, h, ifil, fd);
    check_index_files(defects, ifil, index_files, first_index);

    // Indexes beside the set that its description does not name.
    if (ifil->index_count == 0) {
        std::string base = path;
        const std::string dext = desc.data_ext.empty() ? ".dat" : desc.data_ext;
        // Only a matching ending is cut off: people.dat becomes people and leads to people.idx,
        // while a path without the extension keeps its whole name.
        if (base.size() >= dext.size() && base.compare(base.size() - dext.size(), dext.size(), dext) == 0)
            base.resize(base.size() - dext.size());
        const std::string idx = base + (desc.index_ext.empty() ? ".idx" : desc.index_ext);
        raw_file x;
        std::string why;
        file_header xh;
        // The order matters: xh is looked at only once the header has been read. An index file
        // whose version differs from the data file's is not taken as belonging to this set.
        if (raw_open(&x, idx, &why) && raw_header(&x, 0, &xh) && xh.file_type == FILE_TYPE_INDEX && xh.version == h.version)
            r.add("the set description has no indexes, but " + idx + " beside it is an index file");
        raw_close(&x);
    }
}

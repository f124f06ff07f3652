// dump.cpp: `lxq dump FILE`: the header (of every member of an index
// file), the resource ring, the definition blocks decoded, and with
// --nodes the nodes of every index member level by level and the
// deleted-node list. Reads the file from disk without the engine. A
// superfile host shows its members' headers and its directory (with
// --nodes its directory's nodes); HOST!MEMBER shows one member as a file.
#include "tools/lxq/commands.h"
#include "tools/lxq/common.h"
#include "tools/lxq/host.h"
#include "tools/lxq/rawfile.h"
#include "tools/lxq/tree.h"

#include "engine/core/le.h"
#include "engine/core/resources.h"
#include "engine/index/node.h"
#include "engine/isam/doda.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// Matches a field by its name in header_fields and returns the words for its value, or "" when the
// number says enough. print_header leaves out the words column for "".
std::string field_words(const char* name, const file_header& h) {
    if (!std::strcmp(name, "file_type")) return words_file_type(h.file_type);
    if (!std::strcmp(name, "file_mode")) return words_file_mode(h.file_mode);
    if (!std::strcmp(name, "permanent_mode")) return words_file_mode(h.permanent_mode);
    if (!std::strcmp(name, "update_flag")) return words_update_flag(h.update_flag);
    if (!std::strcmp(name, "superfile_kind")) return words_superfile_kind(h.superfile_kind);
    // Key type and duplicates are put into words only for an index header; in another type of file
    // the bare number is shown.
    if (!std::strcmp(name, "key_type") && h.file_type == FILE_TYPE_INDEX) return words_key_type(h.key_type);
    if (!std::strcmp(name, "duplicates") && h.file_type == FILE_TYPE_INDEX)
        return h.duplicates == 1 ? "duplicates allowed" : "unique keys";
    if (!std::strcmp(name, "version")) return h.version == FILE_VERSION ? "current" : "not this engine's";
    return "";
}

// Takes the field names, offsets and sizes from the header_fields table, so a field added there is
// printed without a change here. The position `at` appears in the title line only; the offsets in
// the first column count from the start of the header, also for a member's header deep inside a
// file.
void print_header(const file_header& h, uint64_t at) {
    std::printf("header at %llu: %s, %s\n", static_cast<unsigned long long>(at), words_file_type(h.file_type).c_str(),
                words_superfile_kind(h.superfile_kind).c_str());
    uint8_t raw[FH_SIZE];
    // The header is encoded back into its byte form because byte-run fields are printed from these
    // bytes by offset. Numeric fields come from the structure through header_field_value instead.
    header_encode(&h, raw);
    for (size_t i = 0; i < header_field_count; ++i) {
        const header_field& f = header_fields[i];
        if (f.kind == HF_BYTES) {
            bool zero = true;
            for (int k = 0; k < f.size; ++k) zero = zero && raw[f.offset + k] == 0;
            // Both conditions are needed: a zero_ run that holds any other byte is still printed,
            // so unexpected contents show up, and a run with another name is printed even when it
            // is all zero.
            if (zero && !std::strncmp(f.name, "zero_", 5)) continue;  // reserved zero runs
            std::printf("  %3d %-20s", f.offset, f.name);
            for (int k = 0; k < f.size; ++k) std::printf(" %02x", raw[f.offset + k]);
            std::printf("\n");
            continue;
        }
        uint32_t v = header_field_value(&h, &f);
        // Numeric zero_ fields follow the same rule as the byte runs: hidden at 0, shown
        // otherwise.
        if (v == 0 && !std::strncmp(f.name, "zero_", 5)) continue;
        std::string w = field_words(f.name, h);
        // The hexadecimal width follows the field's size: the value 10 is shown as 0x0a in one
        // byte, 0x000a in two and 0x0000000a in a larger field.
        if (f.size == 1) {
            std::printf("  %3d %-20s %10u  0x%02x", f.offset, f.name, v, v);
        } else if (f.size == 2) {
            std::printf("  %3d %-20s %10u  0x%04x", f.offset, f.name, v, v);
        } else {
            std::printf("  %3d %-20s %10u  0x%08x", f.offset, f.name, v, v);
        }
        if (!w.empty()) std::printf("  %s", w.c_str());
        std::printf("\n");
    }
}

// Takes `t` as seconds since 1970 in UTC, so the output does not depend on the machine's time
// zone; 0 gives "1970-01-01 00:00:00 UTC". That text has 23 characters, which fits the buffer with
// its end mark.
std::string time_text(uint32_t t) {
    time_t tt = time_t(t);
    struct tm tmv;
    gmtime_r(&tt, &tmv);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tmv);
    return buf;
}

// Prints a set description that decode_description has produced. A defect is printed in place of
// the contents, and ifil() is asked for only after that test.
void print_description(const stored_description& s) {
    if (!s.defect.empty()) {
        std::printf("      %s\n", s.defect.c_str());
        return;
    }
    const IFIL* f = s.ifil();
    // The strings of the description may be null, and printf must not get a null for %s. Each such
    // pointer is therefore replaced by "" or "(none)", here and in the index lines below.
    std::printf("      set description: file name \"%s\", record length %d, data mode %s, %d indexes, index mode %s\n",
                f->file_name ? f->file_name : "", f->record_length, words_file_mode(uint16_t(f->data_mode)).c_str(),
                f->index_count, words_file_mode(uint16_t(f->index_mode)).c_str());
    std::printf("      extensions at creation: data \"%s\", index \"%s\"; first field %s, last field %s\n",
                s.data_ext.c_str(), s.index_ext.c_str(), f->first_field ? f->first_field : "(none)",
                f->last_field ? f->last_field : "(none)");
    for (int i = 0; i < f->index_count; ++i) {
        const IKEY& k = f->indexes[i];
        // The temporary string built for the index file lives until the end of this statement, so
        // its c_str() is valid for the whole printf call. It must not be moved into a pointer
        // variable before the call.
        std::printf("      index %d \"%s\": key length %d, %s, %s%s%s\n", i, k.index_name ? k.index_name : "",
                    k.key_length, k.duplicates == 1 ? "duplicates" : "unique", words_key_type(uint8_t(k.key_type)).c_str(),
                    k.null_key == 1 ? ", null keys skipped" : "", k.index_file ? (", file " + std::string(k.index_file)).c_str() : "");
        // The mode is cut to 16 bits before printing, so a negative value such as -1 is shown as
        // 0xffff and not with eight digits.
        for (int g = 0; g < k.segment_count; ++g)
            std::printf("        segment %d: offset %d, length %d, mode 0x%04x\n", g, k.segments[g].offset,
                        k.segments[g].length, uint16_t(k.segments[g].mode));
    }
}

void print_fields(const field_description& fd) {
    std::printf("      field description: %d fields, delimiter 0x%02x, pad byte 0x%02x\n", fd.count, fd.delimiter, fd.pad);
    const DODA* d = fd.fields();
    // Only the low byte of a field's type is shown; higher bits do not appear in the output.
    for (int i = 0; i < fd.count; ++i)
        std::printf("        field %d at %u: \"%s\" type %d length %d\n", i, d[i].position, d[i].name ? d[i].name : "",
                    d[i].type & 0xFF, d[i].length);
}

// Lists the resources in the order raw_ring returns them and decodes those that are definition
// directories. The ring's defect is kept until the end, so the entries that could be collected are
// printed before the message about the damage.
void print_resources(const raw_file* f, const file_header& h) {
    if (h.resource_anchor == 0) {
        std::printf("resources: not enabled\n");
        return;
    }
    std::vector<raw_resource> ring;
    std::string defect = raw_ring(f, h, &ring);
    std::printf("resources: %zu in the ring, anchor at %u\n", ring.size(), h.resource_anchor);
    for (const raw_resource& r : ring) {
        std::printf("  at %u: space %u, length %u, id (%u, %u) \"%s\"", r.position, r.space, r.length, r.type, r.number,
                    r.name.c_str());
        // The anchor is itself an entry of the ring, known by its position alone. It is marked and
        // not examined as a definition directory.
        if (r.position == h.resource_anchor) {
            std::printf("  anchor\n");
            continue;
        }
        // A definition directory is known by type 0 together with its name; its resource number is
        // then the class of the definitions, data or index.
        if (r.type != 0 || r.name != DEF_DIRECTORY_NAME) {
            std::printf("\n");
            continue;
        }
        def_directory d = raw_def_directory(f, ring, r.number);
        std::printf("  definition directory, class %u, %u bytes used, changed %s\n", r.number, d.used,
                    time_text(d.changed).c_str());
        // A defect does not end the entry: the blocks that have a length are still listed below
        // it.
        if (!d.defect.empty()) std::printf("    %s\n", d.defect.c_str());
        for (int k = 0; k < DEF_BLOCK_COUNT; ++k) {
            const def_entry& e = d.entries[k];
            if (!e.length) continue;
            std::printf("    block %d: %u bytes at %u (room %u)\n", k, e.length, e.offset, e.allocated);
            // What the block number k means depends on the class. In the data class it selects the
            // kind of definition, so only the description and schema blocks are decoded; in the
            // index class it is the number of the member whose collating sequence the block holds.
            if (r.number == DEF_CLASS_DATA && k == DEF_BLOCK_DESCRIPTION) print_description(decode_description(d, h));
            if (r.number == DEF_CLASS_DATA && k == DEF_BLOCK_SCHEMA) print_fields(decode_fields(d));
            if (r.number == DEF_CLASS_INDEX) std::printf("      alternate collating sequence of member %d\n", k);
        }
    }
    if (!defect.empty()) std::printf("  ring damaged: %s\n", defect.c_str());
}

// walk_tree finds the nodes and calls the function below for each one, which prints it at once. If
// the walk stops early, the nodes visited before that are already in the output, and the reason
// follows them.
void print_nodes(const raw_file* f, const file_header& h) {
    std::printf("nodes of member %d (root %u, first leaf %u):\n", h.member_number, h.root_node, h.first_leaf);
    int k = h.key_length;
    std::string defect = walk_tree(f, h, [&](const tree_visit& v) {
        node_buffer* b = v.node;
        std::printf("  level %d %s %u: %d elements, %d of %d bytes, right %u, left %u\n", v.level,
                    b->is_leaf ? "leaf" : "node", b->position, b->key_count, b->bytes_used, b->fixed_slot,
                    b->right_link, b->left_link);
        // Elements of a node are numbered from 1 to key_count, inclusive.
        for (int i = 1; i <= b->key_count; ++i) {
            std::string key = key_text(node_key(b, i), k);
            // The number beside a key is a record's position in a leaf, but the position of a
            // child node in the levels above.
            uint32_t p = b->is_leaf ? node_record(b, i) : node_child(b, i);
            std::printf("    %4d %s %-10u %s\n", i, b->is_leaf ? "record" : "child ", p, key.c_str());
        }
        if (b->is_leaf) std::printf("    high %s\n", key_text(node_high_key(b), k).c_str());
    });
    if (!defect.empty()) std::printf("  walk stopped: %s\n", defect.c_str());
}

}  // namespace

namespace {

// The headers of an index's further members, behind its own.
std::vector<file_header> further_members(const raw_file& f, const file_header& h) {
    // The result starts with `h` itself, so it is never empty and print_index_nodes may use its
    // front. For a file that is not an index it holds nothing else.
    std::vector<file_header> out{h};
    if (h.file_type != FILE_TYPE_INDEX) return out;
    // A count above MEMBER_COUNT_MAX cannot be right and is taken as 0, so a damaged header does
    // not send the loop through unrelated bytes.
    int count = h.member_count <= MEMBER_COUNT_MAX ? h.member_count : 0;
    for (int m = 1; m <= count; ++m) {
        file_header mh;
        const uint32_t at = header_member_position(h.header_position, m);
        // The first header that cannot be read ends the list. With a count of 3 and member 2
        // unreadable, the result holds `h` and member 1.
        if (!raw_header(&f, at, &mh)) break;
        std::printf("\nmember %d: ", m);
        print_header(mh, at);
        out.push_back(mh);
    }
    return out;
}

// Each member has a tree of its own, but the deleted-node list is read once, from the first
// header. `members` must not be empty.
void print_index_nodes(const raw_file& f, const std::vector<file_header>& members) {
    for (const file_header& mh : members) {
        std::printf("\n");
        print_nodes(&f, mh);
    }
    std::string defect;
    std::vector<uint32_t> del = deleted_nodes(&f, members.front(), &defect);
    std::printf("\ndeleted-node list: %zu nodes", del.size());
    for (uint32_t p : del) std::printf(" %u", p);
    std::printf("\n");
    if (!defect.empty()) std::printf("  %s\n", defect.c_str());
}

// A host: its header and resources, its directory's header (and with
// `nodes` its nodes: every name with its member's header position), and
// every member's header area and headers.
void dump_host(const named_file& nf, bool nodes) {
    const host_view& v = nf.host;
    std::printf("file %s: %s bytes on disk, superfile host\n", nf.display.c_str(), grouped(nf.f.size).c_str());
    // The host's own header lies at the start of the file.
    print_header(nf.h, 0);
    std::printf("\n");
    print_resources(&nf.f, nf.h);
    if (v.has_directory) {
        std::printf("\ndirectory: header area at %u, ", v.directory_area);
        // The directory was found by read_host while it went through the chunks; its positions
        // count from the start of the host file, so the same raw file serves for its nodes.
        print_header(v.directory, v.directory.header_position);
        if (nodes) {
            std::printf("\n");
            print_nodes(&nf.f, v.directory);
        }
    } else {
        std::printf("\ndirectory: no header area at %u\n", nf.h.directory_position);
    }
    for (const host_member& m : v.members) {
        std::printf("\nmember \"%s\": header area at %u (%u bytes), identifier %u, %s; ", m.name.c_str(), m.area,
                    m.area_used, m.h.superfile_member_id, member_kind_words(m.h).c_str());
        print_header(m.h, m.h.header_position);
        // Called for the headers it prints; the list it returns is not needed here.
        further_members(nf.f, m.h);
    }
    // Comes last because the members above are those found before the walk stopped. When read_host
    // rejects the host's sizes, no members are listed and this line gives the reason.
    if (!v.defect.empty()) std::printf("\nchunk walk stopped: %s\n", v.defect.c_str());
}

// One member by its name: its headers and resources (with `nodes`, an
// index member's nodes and deleted-node list).
void dump_member(const named_file& nf, bool nodes) {
    // Set by open_named_file whenever is_member is true; it points into nf.host.
    const host_member& m = *nf.member;
    std::printf("member %s: header area at %u of the host, identifier %u, %s\n", nf.display.c_str(), m.area,
                m.h.superfile_member_id, member_kind_words(m.h).c_str());
    print_header(m.h, m.h.header_position);
    std::vector<file_header> members = further_members(nf.f, m.h);
    std::printf("\n");
    print_resources(&nf.f, m.h);
    if (!nodes) return;
    if (m.h.file_type != FILE_TYPE_INDEX) {
        std::printf("\nno nodes shown: not an index\n");
        return;
    }
    print_index_nodes(nf.f, members);
}

}  // namespace

// Opens the name, then chooses between a member, a host and a plain file. From a successful open
// on, every return must close the raw file first. Damage found in the file is part of the printed
// text and does not change the exit status.
int cmd_dump(const std::string& file, bool nodes) {
    named_file nf;
    // The extension is a second try for member names: HOST!NAME also finds a member called
    // NAME.dat.
    if (!open_named_file(file, ".dat", &nf)) return EXIT_FAILED;
    if (nf.is_member || nf.h.superfile_kind == SUPERFILE_HOST) {
        if (nf.is_member) dump_member(nf, nodes);
        else dump_host(nf, nodes);
        raw_close(&nf.f);
        return EXIT_OK;
    }
    raw_file& f = nf.f;
    file_header& h = nf.h;
    std::printf("file %s: %s bytes on disk\n", f.name.c_str(), grouped(f.size).c_str());
    print_header(h, 0);
    std::vector<file_header> members = further_members(f, h);
    std::printf("\n");
    print_resources(&f, h);
    if (nodes) {
        // Hosts and named members have been dealt with above, so this accepts only an index file
        // that stands by itself.
        if (h.file_type != FILE_TYPE_INDEX || h.superfile_kind != SUPERFILE_NONE) {
            std::printf("\nno nodes shown: not a plain index file\n");
        } else {
            print_index_nodes(f, members);
        }
    }
    raw_close(&f);
    return EXIT_OK;
}

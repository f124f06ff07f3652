// stat.cpp: `lxq stat SET`: for each file of the set its header in words,
// counts and sizes; for each index its depth, nodes and fill per level,
// bytes per key and what compression saves. Reads the files from disk
// without the engine, so a set that is open elsewhere or was not closed
// cleanly can be looked at too. Given an index file alone, it reports
// that file. Given a superfile host, it lists every member with its kind,
// size and records; given HOST!MEMBER, it reports that member (and, for
// the data file of a set, the set's index members).
#include "tools/lxq/commands.h"
#include "tools/lxq/common.h"
#include "tools/lxq/host.h"
#include "tools/lxq/params.h"
#include "tools/lxq/rawfile.h"
#include "tools/lxq/tree.h"

#include "engine/core/le.h"
#include "engine/core/records.h"
#include "engine/index/node.h"
#include "engine/index/varlen.h"

#include <cstdio>

namespace {

// Sums over the nodes of one tree level; the fill shown for a level is bytes_used divided by
// capacity.
struct level_stats {
    uint64_t nodes = 0, elements = 0, bytes_used = 0, capacity = 0;
};

// The header in words. A file inside a host (`in_host`: its chunks there)
// has no size of its own: the bytes of its chunks are shown instead.
void print_common(const raw_file& f, const file_header& h, const member_tally* in_host = nullptr) {
    std::printf("  %s, %s; version 0x%02x\n", words_file_type(h.file_type).c_str(),
                words_superfile_kind(h.superfile_kind).c_str(), h.version);
    if (in_host) {
        std::printf("  size: %s bytes in %s chunks of its host (identifier %u)\n", grouped(in_host->bytes).c_str(),
                    grouped(in_host->chunks).c_str(), h.superfile_member_id);
    } else {
        // The ends are positions of last bytes, hence the + 1: an end of 4095 means 4096 bytes.
        // Widening comes before the addition, so that the highest 32-bit position gives 4294967296
        // and not 0. The temporary strings behind c_str() last until printf returns.
        std::printf("  size: %s bytes in use, %s allocated, %s on disk; grows %s\n",
                    grouped(uint64_t(h.logical_end) + 1).c_str(), grouped(uint64_t(h.physical_end) + 1).c_str(),
                    grouped(f.size).c_str(),
                    h.extension_size ? ("by " + grouped(h.extension_size) + " bytes").c_str() : "as needed");
    }
    std::printf("  mode: %s (kept from creation: %s)\n", words_file_mode(h.file_mode).c_str(),
                words_file_mode(h.permanent_mode).c_str());
    std::printf("  state: %s\n", words_update_flag(h.update_flag).c_str());
}

// A member of a host is reported from the tally already made of its chunks. A file of its own is
// counted here, by following the delete chain or walking the chunks. The header's own count is
// printed beside or within these figures, so that a difference can be seen.
void stat_data(const raw_file& f, const file_header& h, const member_tally* in_host = nullptr) {
    print_common(f, h, in_host);
    if (in_host && h.file_type == FILE_TYPE_FIXED) {
        std::printf("  records: %s live of %u bytes (header: %s); %s with the delete mark\n",
                    grouped(in_host->records).c_str(), h.record_length, grouped(h.entry_count).c_str(),
                    grouped(in_host->deleted).c_str());
        std::printf("  serial number: %s last handed out\n", grouped(h.serial_number).c_str());
    } else if (in_host && h.file_type == FILE_TYPE_VARIABLE) {
        std::printf("  records: %s live (fixed part %u bytes)\n", grouped(in_host->records).c_str(), h.record_length);
        std::printf("  free space: %s chunks, listed in a free-space index of %s nodes and %s keys\n",
                    grouped(in_host->free_chunks).c_str(), grouped(in_host->nodes).c_str(),
                    grouped(h.entry_count).c_str());
        std::printf("  serial number: %s last handed out\n", grouped(h.serial_number).c_str());
    } else if (h.file_type == FILE_TYPE_FIXED && h.record_length > 0) {
        uint32_t rl = h.record_length;
        uint64_t first = records_first_slot(rl);
        // Whole records between the first slot and the end of the data. If the first slot were at
        // 200, records of 100 bytes and a logical end of 1199 would give (1200 - 200) / 100 = 10
        // slots. The test keeps the unsigned subtraction from wrapping in a file that ends before
        // its first slot.
        uint64_t slots = uint64_t(h.logical_end) + 1 > first ? (uint64_t(h.logical_end) + 1 - first) / rl : 0;
        uint64_t deleted = 0;
        // Bounds the walk, since a damaged chain may lead back into itself. With 10 slots the
        // limit is 11, and a circular chain is left once the count reaches 12.
        uint64_t limit = slots + 1;
        for (uint32_t p = h.delete_chain_head; p != 0 && deleted <= limit; ++deleted) {
            uint8_t slot[DS_SIZE];
            // A link has to point at a multiple of the record length, be readable and lead to a
            // slot with the delete mark. Otherwise the count ends with the slots found so far.
            if (p % rl != 0 || !raw_read(&f, p, slot, DS_SIZE) || slot[DS_MARK] != DELETE_MARK) break;
            p = get_u32(slot + DS_LINK);
        }
        // What is neither live nor deleted is put down to resources: 10 slots with 7 live and 2
        // deleted leave 1. If the header claims more than the slots can hold, 0 is shown, not a
        // wrapped difference.
        std::printf("  records: %s live of %s slots of %u bytes; %s on the delete chain; %s for resources\n",
                    grouped(h.entry_count).c_str(), grouped(slots).c_str(), rl, grouped(deleted).c_str(),
                    grouped(slots >= h.entry_count + deleted ? slots - h.entry_count - deleted : 0).c_str());
        std::printf("  serial number: %s last handed out\n", grouped(h.serial_number).c_str());
    } else if (h.file_type == FILE_TYPE_VARIABLE && h.superfile_kind == SUPERFILE_NONE) {
        uint64_t live = 0, live_bytes = 0, free = 0, free_bytes = 0, nodes = 0;
        // Called for each chunk in turn. Records are measured by the bytes they use, free chunks
        // by their total size, so the two sums do not add up to the file's size.
        std::string defect = walk_chunks(&f, h, [&](const chunk_info& k) {
            if (k.mark == VMARK_ACTIVE && k.used > 0) {
                ++live;
                live_bytes += k.used;
            } else if (k.mark == VMARK_FREE) {
                ++free;
                free_bytes += k.total;
            } else if (k.mark == VMARK_NODE) {
                ++nodes;
            }
        });
        std::printf("  records: %s live holding %s bytes (fixed part %u bytes, %.1f bytes on average)\n",
                    grouped(live).c_str(), grouped(live_bytes).c_str(), h.record_length,
                    live ? double(live_bytes) / double(live) : 0.0);
        std::printf("  free space: %s chunks of %s bytes, listed in a free-space index of %s nodes and %s keys\n",
                    grouped(free).c_str(), grouped(free_bytes).c_str(), grouped(nodes).c_str(),
                    grouped(h.entry_count).c_str());
        std::printf("  serial number: %s last handed out\n", grouped(h.serial_number).c_str());
        // After a stop the figures above cover just the chunks before it.
        if (!defect.empty()) std::printf("  chunk walk stopped: %s\n", defect.c_str());
    }
    std::vector<raw_resource> ring;
    std::string defect = raw_ring(&f, h, &ring);
    // The anchor decides, not the ring's length, so that a file with resources whose ring cannot
    // be read is not reported as having none.
    if (h.resource_anchor == 0) {
        std::printf("  resources: not enabled\n");
    } else {
        std::printf("  resources: %zu (anchor included)%s\n", ring.size(), defect.empty() ? "" : ", ring damaged");
    }
}

// Walks the tree once, gathers the figures per level, and derives depth, fill and bytes per key
// from them. A walk that breaks off still gets its figures printed, followed by the reason.
void stat_member(const raw_file& f, const file_header& h, const std::string& name) {
    std::printf("  index %d%s: key %u bytes, %s, %s, pad byte 0x%02x\n", h.member_number,
                name.empty() ? "" : (" \"" + name + "\"").c_str(), h.key_length,
                h.duplicates == 1 ? "duplicates (4-byte position suffix)" : "unique keys",
                words_key_type(h.key_type).c_str(), h.pad_byte);
    std::vector<level_stats> levels;
    uint64_t leaf_keys = 0;
    std::string defect = walk_tree(&f, h, [&](const tree_visit& v) {
        // The number of levels is not known beforehand, so the vector grows as the walk goes down.
        // The reference below is taken after the resize, which may move the elements.
        if (size_t(v.level) >= levels.size()) levels.resize(size_t(v.level) + 1);
        level_stats& l = levels[size_t(v.level)];
        l.nodes++;
        l.elements += v.node->key_count;
        l.bytes_used += v.node->bytes_used;
        l.capacity += v.node->fixed_slot;
        // Elements above the leaves guide the search and are not further keys, so just the leaf
        // level counts towards the keys.
        if (v.leaf_level) leaf_keys += v.node->key_count;
    });
    std::printf("    keys: %s (header: %s)\n", grouped(leaf_keys).c_str(), grouped(h.entry_count).c_str());
    if (h.root_node == 0) {
        std::printf("    empty: no root\n");
        return;
    }
    uint64_t total_nodes = 0;
    for (const level_stats& l : levels) total_nodes += l.nodes;
    std::printf("    depth %zu, %s nodes of %u bytes\n", levels.size(), grouped(total_nodes).c_str(), h.node_size);
    for (size_t i = 0; i < levels.size(); ++i) {
        const level_stats& l = levels[i];
        // The last level is tested first, so a tree of one node is labelled "leaves" and not
        // "root". Three levels give root, interior, leaves.
        const char* what = i + 1 == levels.size() ? "leaves" : i == 0 ? "root" : "interior";
        std::printf("    level %zu (%s): %s nodes, %s elements, fill %s\n", i + 1, what, grouped(l.nodes).c_str(),
                    grouped(l.elements).c_str(), percent(double(l.bytes_used), double(l.capacity)).c_str());
    }
    // Keeps the divisions by leaf_keys below from dividing by zero.
    if (!levels.empty() && leaf_keys > 0) {
        const level_stats& leaves = levels.back();
        int k = h.key_length;
        // In a duplicate index the key length already includes the 4-byte suffix; a unique key
        // needs 4 bytes more in its leaf element. A unique key of 20 bytes and a duplicate key of
        // 24 both come to 24.
        int plain = h.duplicates == 1 ? k : k + 4;  // a leaf element without compression
        double stored = double(leaves.bytes_used) / double(leaf_keys);
        // The first figure counts used bytes in leaves, the last one whole nodes of every level.
        // With 10,000 keys, 150,000 leaf bytes used and 60 nodes of 4096 bytes, that is 15.0 and
        // 24.6.
        std::printf("    bytes per key: %.1f in the leaves (uncompressed %d), %.1f of index space\n", stored, plain,
                    double(total_nodes) * h.node_size / double(leaf_keys));
        if (h.key_type & (KEYTYPE_LEADING | KEYTYPE_TRAILING)) {
            // At 24 plain bytes, 10,000 keys would need 240,000 bytes; leaves using 150,000 hold
            // 62.5% of that and save 37.5%.
            double full = double(plain) * double(leaf_keys);
            std::printf("    compression: leaves hold %s of the bytes uncompressed keys need (saves %s)\n",
                        percent(double(leaves.bytes_used), full).c_str(),
                        percent(full - double(leaves.bytes_used), full).c_str());
        }
    }
    if (!defect.empty()) std::printf("    walk stopped: %s\n", defect.c_str());
}

// Each member of the file is an index with a tree of its own. names[m] belongs to member m; where
// the list is shorter, the index is shown by its number alone.
void stat_index_file(const raw_file& f, const file_header& h, const std::vector<std::string>& names,
                     const member_tally* in_host = nullptr) {
    print_common(f, h, in_host);
    std::string defect;
    std::vector<uint32_t> del = deleted_nodes(&f, h, &defect);
    std::printf("  members: %u besides the first; node size %u; %s deleted nodes for reuse%s\n", h.member_count,
                h.node_size, grouped(del.size()).c_str(), defect.empty() ? "" : " (list damaged)");
    // A count above the maximum cannot be right, so it is not followed and just the first member
    // is reported.
    int count = h.member_count <= MEMBER_COUNT_MAX ? h.member_count : 0;
    for (int m = 0; m <= count; ++m) {
        file_header mh = h;
        // Member 0 is the header passed in. The others are located from header_position, so this
        // also works for an index inside a host, whose header is not at the start of the file.
        if (m > 0 && !raw_header(&f, header_member_position(h.header_position, m), &mh)) break;
        stat_member(f, mh, size_t(m) < names.size() ? names[size_t(m)] : "");
    }
}

// The keys of an index member and its further members, from their headers.
uint64_t index_keys(const raw_file& f, const file_header& h) {
    uint64_t keys = h.entry_count;
    for (int m = 1; m <= h.member_count && m <= MEMBER_COUNT_MAX; ++m) {
        file_header mh;
        // An unreadable header ends the sum, which then covers the members before it.
        if (!raw_header(&f, header_member_position(h.header_position, m), &mh)) break;
        keys += mh.entry_count;
    }
    return keys;
}

// A host: its header, then one line per member, the directory, the host's
// own chunks and what deleted members left.
void stat_host(const named_file& nf) {
    // The members and their tallies were gathered when the host was opened; of the file itself,
    // only the headers of further index members are still read here.
    const host_view& v = nf.host;
    std::printf("%s\n", nf.display.c_str());
    print_common(nf.f, nf.h);
    std::printf("  superfile host: %zu members (identifiers handed out up to %u), names of up to %u bytes, nodes of %u "
                "bytes\n",
                v.members.size(), nf.h.member_last_record, nf.h.max_name_length, nf.h.node_size);
    if (v.has_directory)
        std::printf("  directory: %s names in %s nodes\n", grouped(v.directory.entry_count).c_str(),
                    grouped(v.directory_nodes).c_str());
    else
        std::printf("  directory: its header area is not found\n");
    for (const host_member& m : v.members) {
        const member_tally& t = m.tally;
        std::string what;
        // The tally's fields mean different things by file type: nodes are the tree's own in an
        // index, while data files are described by records and what was deleted or freed.
        if (m.h.file_type == FILE_TYPE_INDEX)
            what = grouped(index_keys(nf.f, m.h)) + " keys in " + grouped(t.nodes) + " nodes";
        else if (m.h.file_type == FILE_TYPE_FIXED)
            what = grouped(t.records) + " records, " + grouped(t.deleted) + " deleted";
        else
            what = grouped(t.records) + " records, " + grouped(t.free_chunks) + " free chunks";
        std::printf("  member %s: %s; identifier %u; %s bytes in %s chunks; %s\n", m.name.c_str(),
                    member_kind_words(m.h).c_str(), m.h.superfile_member_id, grouped(t.bytes).c_str(),
                    grouped(t.chunks).c_str(), what.c_str());
    }
    std::printf("  the host's own: %s header areas and records, %s resources, %s free chunks, %s free-space index "
                "nodes; %s bytes\n",
                grouped(v.own.records).c_str(), grouped(v.own.resources).c_str(), grouped(v.own.free_chunks).c_str(),
                grouped(v.own.nodes).c_str(), grouped(v.own.bytes).c_str());
    // Each entry pairs a deleted member with the tally of its chunks; the loop adds them up into a
    // single line.
    if (!v.left.empty()) {
        uint64_t chunks = 0, bytes = 0;
        for (const auto& l : v.left) {
            chunks += l.second.chunks;
            bytes += l.second.bytes;
        }
        std::printf("  left by %zu deleted members: %s chunks of %s bytes (not reclaimed)\n", v.left.size(),
                    grouped(chunks).c_str(), grouped(bytes).c_str());
    }
    if (!v.defect.empty()) std::printf("  chunk walk stopped: %s\n", v.defect.c_str());
}

// One member by its name: its header in words and what its chunks hold;
// the data file of a set also reports the set's index members.
int stat_named_member(const named_file& nf) {
    // nf.member has to be set, which cmd_stat ensures by testing is_member first.
    const host_member& m = *nf.member;
    std::printf("%s\n", nf.display.c_str());
    if (m.h.file_type == FILE_TYPE_INDEX) {
        stat_index_file(nf.f, m.h, {}, &m.tally);
        return EXIT_OK;
    }
    stat_data(nf.f, m.h, &m.tally);
    std::vector<raw_resource> ring;
    raw_ring(&nf.f, m.h, &ring);
    def_directory dir = raw_def_directory(&nf.f, ring, 1);
    stored_description desc = decode_description(dir, m.h);
    // A data file need not belong to a set, so a missing description is no failure; the report
    // ends with the data file.
    if (!desc.present || !desc.defect.empty()) return EXIT_OK;
    std::printf("set %s: %d indexes, record length %d\n", nf.display.c_str(), desc.ifil()->index_count,
                desc.ifil()->record_length);
    std::vector<int> first;
    int status = EXIT_OK;
    for (const std::string& name : set_index_files(nf.display, desc, &first)) {
        std::string host, member;
        // The index names are built from the data file's HOST!MEMBER name, so the host part is
        // split off to look the member up in the host already open.
        split_member_name(name, &host, &member);
        const host_member* x = find_member(nf.host, member);
        std::printf("%s\n", name.c_str());
        if (!x) {
            std::printf("  not a member of the host\n");
            // One missing index makes the command fail, but the remaining ones are still reported.
            status = EXIT_FAILED;
            continue;
        }
        stat_index_file(nf.f, x->h, {}, &x->tally);
    }
    return status;
}

}  // namespace

// Opens whatever the name leads to and picks the report by kind: a host or one of its members, a
// lone index file, or a data file followed by its set's index files.
int cmd_stat(const std::string& set, const std::string& params) {
    // A parameter file's set: its data file and description as the engine
    // finds them; the files are then read from disk as any set's.
    params_set ps;
    if (!params.empty()) {
        if (int st = params_open(params, set, &ps)) return st;
        // The engine was needed just to read the parameter file. It is stopped before the files
        // are read from disk; the path and description stay in ps.
        engine_stop();
    }
    named_file nf;
    if (!open_named_file(params.empty() ? set : ps.path, ".dat", &nf)) return EXIT_FAILED;
    if (nf.is_member || nf.h.superfile_kind == SUPERFILE_HOST) {
        int status = EXIT_OK;
        if (nf.is_member) status = stat_named_member(nf);
        else stat_host(nf);
        raw_close(&nf.f);
        return status;
    }
    raw_file& f = nf.f;
    file_header& h = nf.h;
    // A copy, because the name is still needed to find the index files after f has been closed.
    const std::string path = f.name;
    std::string why;
    if (h.file_type == FILE_TYPE_INDEX) {
        std::printf("%s\n", path.c_str());
        stat_index_file(f, h, {});
        raw_close(&f);
        return EXIT_OK;
    }
    std::vector<raw_resource> ring;
    raw_ring(&f, h, &ring);
    def_directory dir = raw_def_directory(&f, ring, 1);
    // With a parameter file its own description of the set is used; the field description comes
    // from the data file either way.
    stored_description desc = params.empty() ? decode_description(dir, h) : ps.desc;
    field_description fields = decode_fields(dir);
    if (desc.present && desc.defect.empty())
        std::printf("set %s: %d indexes, record length %d, field description of %d fields\n", path.c_str(),
                    desc.ifil()->index_count, desc.ifil()->record_length, fields.count);
    std::printf("%s\n", path.c_str());
    stat_data(f, h);
    raw_close(&f);
    std::vector<int> first;
    std::vector<std::string> files = set_index_files(path, desc, &first);
    int status = EXIT_OK;
    for (size_t i = 0; i < files.size(); ++i) {
        raw_file xf;
        file_header xh;
        std::printf("%s\n", files[i].c_str());
        if (!raw_open(&xf, files[i], &why) || !raw_header(&xf, 0, &xh)) {
            std::printf("  cannot be read: %s\n", why.empty() ? "shorter than a header" : why.c_str());
            status = EXIT_FAILED;
            continue;
        }
        std::vector<std::string> names;
        const IFIL* ifil = desc.ifil();
        // Collects the names of the indexes in this file: the first one, then those after it that
        // name no index file of their own. If the first and third of three indexes name files, the
        // first file gets names 0 and 1 and the second gets name 2.
        for (int k = first[i]; k < ifil->index_count && (k == first[i] || !ifil->indexes[k].index_file); ++k)
            names.push_back(ifil->indexes[k].index_name ? ifil->indexes[k].index_name : "");
        stat_index_file(xf, xh, names);
        raw_close(&xf);
    }
    return status;
}

// check.cpp: `lxq check SET`: the full consistency check of a set.
//
// From disk (rawfile.h): every header, the resource ring of every file
// (links both ways, order, the anchor), the delete chain of the data file
// (finite, aligned, only deleted slots, every deleted slot on it) and the
// record count. Through the engine, with the set opened read-only: the
// tree structure of every index member (index_check), and the keys
// against the records: every live record's key of every index is found
// in that index pointing at the record, and every index holds exactly as
// many keys as records have keys, so no key points anywhere else.
//
// Exit status 0 when sound, 1 with the defects listed, 2 when the check
// could not run (no such set, a file that cannot be read or opened).
#include "tools/lxq/commands.h"
#include "tools/lxq/common.h"
#include "tools/lxq/host.h"
#include "tools/lxq/layout_check.h"
#include "tools/lxq/params.h"
#include "tools/lxq/rawfile.h"
#include "tools/lxq/tree.h"

#include "engine/core/le.h"
#include "engine/core/records.h"
#include "engine/core/resources.h"
#include "engine/core/state.h"
#include "engine/index/check.h"
#include "engine/index/node.h"
#include "engine/index/varlen.h"

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <utility>

namespace {

// Gathers evidence in two passes and weighs one against the other. The raw pass holds the data
// file in memory and walks its slots or chunks for live records and free chunks; the second starts
// the engine, walks the index trees and, if they are sound, looks up the records' keys. Both
// passes report to one checker, which prints a defect at once and also keeps it, because the
// number kept decides the exit status.
struct checker {
    std::vector<std::string> defects;
    void defect(const std::string& what) {
        defects.push_back(what);
        std::printf("  DEFECT: %s\n", what.c_str());
    }
};

// The whole file is held in memory; cmd_check still cuts records out of this buffer after the file
// itself is closed.
bool read_whole(const raw_file& f, std::vector<uint8_t>* bytes) {
    bytes->assign(f.size, 0);
    return raw_read(&f, 0, bytes->data(), bytes->size());
}

void check_header_state(checker* c, const std::string& name, const file_header& h) {
    if (h.update_flag != UPDATE_CLEAN)
        c->defect(name + ": " + words_update_flag(h.update_flag) + "; its contents may be incomplete");
    if (h.version != FILE_VERSION) c->defect(name + ": header version " + std::to_string(h.version));
    if (h.physical_end < h.logical_end) c->defect(name + ": physical_end below logical_end");
    if (uint64_t(h.logical_end) + 1 > 0 && uint64_t(h.logical_end) >= (uint64_t(1) << 32))
        c->defect(name + ": logical_end out of range");
}

// A broken ring ends this file's resource check early, since the definition directories are found
// through the ring's records. An absent directory is no defect here, only a damaged one.
void check_ring(checker* c, const std::string& name, const raw_file& f, const file_header& h) {
    std::vector<raw_resource> ring;
    std::string defect = raw_ring(&f, h, &ring);
    if (!defect.empty()) {
        c->defect(name + ": " + defect);
        return;
    }
    for (uint32_t cls : {1u, 3u}) {
        def_directory d = raw_def_directory(&f, ring, cls);
        if (d.present && !d.defect.empty()) c->defect(name + ": " + d.defect);
    }
    std::printf("  %s: resource ring sound (%zu records)\n", name.c_str(), ring.size());
}

// A live record: its position, where its bytes lie in the file, how many.
struct live_record {
    uint32_t position;
    uint32_t data;
    uint32_t length;
};

// Slots of a fixed-length data file: the delete chain against the deleted
// slots, the live count against entry_count. *live gets the live records.
// The slots run up to logical_end; the file itself may end sooner where
// the bytes there were never written (the rest of a deleted slot, the end
// of a resource's space), but a live record and a deleted slot's mark and
// link must be in it.
void check_slots(checker* c, const std::string& name, const std::vector<uint8_t>& bytes, const file_header& h,
                 std::vector<live_record>* live) {
    uint32_t rl = h.record_length;
    const uint64_t end = uint64_t(h.logical_end) + 1;
    const uint64_t size = bytes.size();
    uint64_t first = records_first_slot(rl);
    std::vector<uint8_t> kind;  // per slot: 0 live, 1 deleted, 2 resource, 3 on the chain
    uint64_t slots = end > first ? (end - first) / rl : 0;
    kind.assign(slots, 0);
    uint64_t deleted = 0;
    for (uint64_t s = 0; s < slots;) {
        uint64_t p = first + s * rl;
        if (p >= size) {
            c->defect(name + ": the file ends at " + std::to_string(size) + " bytes, before its records end at " +
                      std::to_string(end));
            slots = s;
            break;
        }
        uint8_t b = bytes[p];
        if (b == RESOURCE_MARK_BYTE && p + RR_HEADER_SIZE <= std::min(end, size) &&
            get_u16(&bytes[p + RR_MARK]) == VMARK_RESOURCE) {
            uint32_t space = get_u32(&bytes[p + RR_SPACE]);
            uint64_t n = space ? (space + rl - 1) / rl : 1;
            for (uint64_t k = 0; k < n && s + k < slots; ++k) kind[s + k] = 2;
            s += n;
            continue;
        }
        if (b == DELETE_MARK) {
            kind[s] = 1;
            ++deleted;
            if (p + DS_SIZE > size)
                c->defect(name + ": the deleted slot at " + std::to_string(p) + " runs past the end of the file");
        } else if (p + rl > size) {
            c->defect(name + ": the record at " + std::to_string(p) + " runs past the end of the file (" +
                      std::to_string(size) + " bytes)");
        } else {
            live->push_back(live_record{uint32_t(p), uint32_t(p), rl});
        }
        ++s;
    }
    uint64_t chain = 0;
    for (uint32_t p = h.delete_chain_head; p != 0;) {
        if (p < first || (p - first) % rl != 0 || (p - first) / rl >= slots || uint64_t(p) + DS_SIZE > size) {
            c->defect(name + ": the delete chain leads to " + std::to_string(p) + ", not a record slot");
            break;
        }
        uint64_t s = (p - first) / rl;
        if (kind[s] == 3) {
            c->defect(name + ": the delete chain runs in a circle at " + std::to_string(p));
            break;
        }
        if (kind[s] != 1) {
            c->defect(name + ": the delete chain holds " + std::to_string(p) + ", which is not a deleted slot");
            break;
        }
        kind[s] = 3;
        ++chain;
        p = get_u32(&bytes[p + DS_LINK]);
    }
    if (chain < deleted)
        c->defect(name + ": " + std::to_string(deleted - chain) + " deleted slots are not on the delete chain");
    if (live->size() != h.entry_count)
        c->defect(name + ": entry_count " + std::to_string(h.entry_count) + ", but " + std::to_string(live->size()) +
                  " live records");
    std::printf("  %s: %s live records, %s slots on the delete chain\n", name.c_str(), grouped(live->size()).c_str(),
                grouped(chain).c_str());
}

// Chunks of a variable-length data file: they must tile the file from its
// first record to logical_end. *live gets the active records, *free the
// free chunks (position, total).
void check_chunks(checker* c, const raw_file& f, const file_header& h, std::vector<live_record>* live,
                  std::vector<std::pair<uint32_t, uint32_t>>* free) {
    uint64_t nodes = 0, resources = 0;
    // walk_chunks returns its own defect text; the callback sorts the chunks. An active chunk with
    // no bytes used is not taken as a live record, and both free marks go into one list, which
    // cmd_check compares with the free-space index.
    std::string defect = walk_chunks(&f, h, [&](const chunk_info& k) {
        if (k.mark == VMARK_ACTIVE && k.used > 0) live->push_back(live_record{k.position, k.position + VH_SHORT_SIZE, k.used});
        if (k.mark == VMARK_FREE || k.mark == VMARK_MEMBER_FREE) free->push_back({k.position, k.total});
        if (k.mark == VMARK_NODE) ++nodes;
        if (k.mark == VMARK_RESOURCE) ++resources;
    });
    if (!defect.empty()) c->defect(f.name + ": " + defect);
    std::printf("  %s: %s live records, %s free chunks, %s space-index nodes, %s resources\n", f.name.c_str(),
                grouped(live->size()).c_str(), grouped(free->size()).c_str(), grouped(nodes).c_str(),
                grouped(resources).c_str());
}


// A variable-length data file's free-space index (the file's own control
// block, open at datno): sound, and listing exactly its free chunks
// (position, total).
void check_free_space(checker* c, const std::string& path, int datno,
                      const std::vector<std::pair<uint32_t, uint32_t>>& free_chunks) {
    global_state* gs = state_current();
    file_control_block* data = nullptr;
    index_check_result r;
    int io = fcb_lookup(datno, &data) ? 0 : index_check(gs, data, &r);
    if (io != 0 || r.defects) {
        c->defect(path + ": the free-space index: " + (io ? error_text_of(io) : std::string(r.first_defect)));
        return;
    }
    if (r.keys != free_chunks.size())
        c->defect(path + ": the free-space index lists " + std::to_string(r.keys) + " chunks, the file has " +
                  std::to_string(free_chunks.size()) + " free chunks");
    uint64_t unlisted = 0;
    for (const auto& fc : free_chunks) {
        uint8_t key[SK_SIZE];
        space_key(data, fc.second, fc.first, key);
        if (EQLKEY(int16_t(datno), key) != fc.first && unlisted++ < 5)
            c->defect(path + ": the free chunk at " + std::to_string(fc.first) + " is not in the free-space index");
    }
    if (unlisted == 0)
        std::printf("  %s: free-space index sound: %s chunks, depth %d\n", path.c_str(), grouped(r.keys).c_str(),
                    r.depth);
}

// The tree of the index open at keyno, called `name`: true when sound.
bool check_tree(checker* c, const std::string& name, int keyno) {
    file_control_block* fcb = nullptr;
    if (fcb_lookup(keyno, &fcb) != 0) return true;
    index_check_result r;
    int io = index_check(state_current(), fcb, &r);
    if (io != 0) {
        c->defect(name + ": the walk stopped at " + error_text_of(io));
        return false;
    }
    if (r.defects) {
        c->defect(name + ": " + std::to_string(r.defects) + " structural defects; the first: " + r.first_defect);
        return false;
    }
    std::printf("  %s: tree sound: depth %d, %s keys, %s leaves, %s interior nodes, %s deleted nodes\n", name.c_str(),
                r.depth, grouped(r.keys).c_str(), grouped(r.leaves).c_str(), grouped(r.interior_nodes).c_str(),
                grouped(r.deleted_nodes).c_str());
    return true;
}

std::string index_words(const IFIL* ifil, int i) {
    return "index \"" + (ifil->indexes[i].index_name ? std::string(ifil->indexes[i].index_name) : std::to_string(i)) +
           "\"";
}

// The file numbers of the indexes of a set opened at datno from its stored
// description: the numbers after the data file.
std::vector<int16_t> keys_after(int datno, const IFIL* ifil) {
    std::vector<int16_t> keynos;
    for (int i = 0; i < ifil->index_count; ++i) keynos.push_back(int16_t(datno + 1 + i));
    return keynos;
}

// The trees of every index of an open set (index i at keynos[i]): true when
// all are sound.
bool check_trees(checker* c, const std::vector<int16_t>& keynos, const IFIL* ifil) {
    bool sound = true;
    for (int i = 0; i < ifil->index_count; ++i) sound = check_tree(c, index_words(ifil, i), keynos[size_t(i)]) && sound;
    return sound;
}

// Keys against records (the set open, index i at keynos[i], its trees
// sound: walking a damaged tree through the search calls could stop the
// engine): every live record's key of every index is there pointing at the
// record, and every index holds exactly as many keys as the records have.
void check_keys(checker* c, const std::vector<int16_t>& keynos, const IFIL* ifil, const std::vector<live_record>& live,
                const std::vector<uint8_t>& bytes) {
    std::vector<uint64_t> keyed(size_t(ifil->index_count), 0);
    std::vector<uint8_t> rec, key(KEY_MAX + 1);
    uint64_t missing_reported = 0;
    for (const live_record& lr : live) {
        uint32_t p = lr.position;
        for (int i = 0; i < ifil->index_count; ++i) {
            int16_t keyno = keynos[size_t(i)];
            rec.assign(bytes.begin() + lr.data, bytes.begin() + lr.data + lr.length);
            int16_t len = FRMKEY(keyno, rec.data(), key.data(), p, int32_t(lr.length));
            if (len == 0) {
                int e = engine_last_error();
                if (e && missing_reported++ < 20)
                    c->defect("record at " + std::to_string(p) + ": its key for index " + std::to_string(i) +
                              " cannot be built: " + error_text_of(e));
                continue;
            }
            keyed[size_t(i)]++;
            uint32_t at = EQLKEY(keyno, key.data());
            if (at != p && missing_reported++ < 20)
                c->defect("record at " + std::to_string(p) + " has no key in " + index_words(ifil, i) +
                          (at ? " (its key points to " + std::to_string(at) + ")" : ""));
        }
    }
    if (missing_reported > 20) c->defect(std::to_string(missing_reported - 20) + " more records with keys missing");
    for (int i = 0; i < ifil->index_count; ++i) {
        file_control_block* fcb = nullptr;
        if (fcb_lookup(keynos[size_t(i)], &fcb) != 0) continue;
        if (fcb->hdr.entry_count != keyed[size_t(i)])
            c->defect(index_words(ifil, i) + " holds " + std::to_string(fcb->hdr.entry_count) +
                      " keys, the records have " + std::to_string(keyed[size_t(i)]));
    }
    if (missing_reported == 0) std::printf("  keys: every record's key is in every index\n");
}


// ---- superfiles ---------------------------------------------------------------------------

// A member's records and free chunks, from the host's bytes.
struct member_records {
    std::vector<live_record> live;
    std::vector<std::pair<uint32_t, uint32_t>> free;
};

void member_chunks(const std::vector<uint8_t>& bytes, const file_header& host, const host_member& m,
                   member_records* out) {
    const uint64_t end = std::min<uint64_t>(uint64_t(host.logical_end) + 1, bytes.size());
    const uint32_t ns = host.node_size;
    for (uint64_t p = ns; p + VH_LONG_SIZE <= end;) {
        vrec_header v;
        vrec_decode(&bytes[p], VH_LONG_SIZE, &v);
        if (!vrec_mark_known(v.mark) || v.total < VH_LONG_SIZE || p + v.total > end) break;
        if (v.member == m.h.superfile_member_id) {
            const bool node = v.mark == VMARK_ACTIVE && p % ns == 0 && v.total == ns && v.link == 0xFFFFFFFFu;
            if (m.h.file_type == FILE_TYPE_FIXED && v.mark == VMARK_ACTIVE && m.h.record_length <= v.total - VH_LONG_SIZE &&
                bytes[p + VH_LONG_SIZE] != DELETE_MARK)
                out->live.push_back(live_record{uint32_t(p), uint32_t(p + VH_LONG_SIZE), m.h.record_length});
            if (m.h.file_type == FILE_TYPE_VARIABLE && v.mark == VMARK_ACTIVE && v.used > 0 && !node)
                out->live.push_back(live_record{uint32_t(p), uint32_t(p + VH_LONG_SIZE), v.used});
            if (m.h.file_type == FILE_TYPE_VARIABLE && v.mark == VMARK_MEMBER_FREE) out->free.push_back({uint32_t(p), v.total});
        }
        p += v.total;
    }
}

// A member read from disk: its header, its resource ring, chunks that fit
// its kind, and a fixed-length member's delete chain against its records
// with the delete mark.
void check_member_raw(checker* c, const std::string& name, const raw_file& f, const host_member& m,
                      const std::vector<uint8_t>& bytes) {
    check_header_state(c, name, m.h);
    check_ring(c, name, f, m.h);
    const member_tally& t = m.tally;
    if (t.odd)
        c->defect(name + ": " + std::to_string(t.odd) + " of its chunks are neither records, nodes nor resources of " +
                  "a " + words_file_type(m.h.file_type));
    if (m.h.file_type != FILE_TYPE_FIXED) return;
    if (t.records != m.h.entry_count)
        c->defect(name + ": entry_count " + std::to_string(m.h.entry_count) + ", but " + std::to_string(t.records) +
                  " live records");
    uint64_t chain = 0;
    for (uint32_t p = m.h.delete_chain_head; p != 0;) {
        if (chain > t.deleted) {
            c->defect(name + ": the delete chain is longer than its records with the delete mark (a circle?)");
            break;
        }
        vrec_header v{};
        if (uint64_t(p) + VH_LONG_SIZE + DS_SIZE > bytes.size()) {
            c->defect(name + ": the delete chain leads to " + std::to_string(p) + ", outside the host");
            break;
        }
        vrec_decode(&bytes[p], VH_LONG_SIZE, &v);
        if (v.mark != VMARK_ACTIVE || v.member != m.h.superfile_member_id || bytes[p + VH_LONG_SIZE] != DELETE_MARK) {
            c->defect(name + ": the delete chain holds " + std::to_string(p) + ", which is not a deleted record of it");
            break;
        }
        ++chain;
        p = get_u32(&bytes[p + VH_LONG_SIZE + DS_LINK]);
    }
    if (chain < t.deleted)
        c->defect(name + ": " + std::to_string(t.deleted - chain) + " deleted records are not on the delete chain");
    std::printf("  %s: %s live records, %s on the delete chain\n", name.c_str(), grouped(t.records).c_str(),
                grouped(chain).c_str());
}

// A member through the engine (opened read-only at file number 0 by its
// name): the trees of an index member and its further members, or a
// variable-length member's free-space index against its free chunks.
void check_member_open(checker* c, const std::string& name, const host_member& m, const member_records& r) {
    if (m.h.file_type == FILE_TYPE_FIXED) return;
    int rc = OPNFIL(0, name.c_str(), FM_READ_ONLY | FM_OPEN_DIRTY);
    if (rc) {
        c->defect(name + ": cannot be opened: " + error_text_of(rc));
        return;
    }
    if (m.h.file_type == FILE_TYPE_INDEX) {
        for (int k = 0; k <= m.h.member_count; ++k)
            check_tree(c, k ? name + " member " + std::to_string(k) : name, k);
    } else {
        check_free_space(c, name, 0, r.free);
    }
    CLSFIL(0, 0);
}

// The directory read from disk against the header areas: every name in it
// leads to its member's header, every member is in it.
void check_directory(checker* c, const named_file& nf) {
    const host_view& v = nf.host;
    if (!v.has_directory) {
        c->defect(nf.display + ": its directory's header area is not found at " +
                  std::to_string(v.h.directory_position));
        return;
    }
    std::map<std::string, uint32_t> names;
    std::string defect = walk_tree(&nf.f, v.directory, [&](const tree_visit& t) {
        if (!t.leaf_level) return;
        for (int i = 1; i <= t.node->key_count; ++i) {
            std::string key(reinterpret_cast<const char*>(node_key(t.node, i)), v.directory.key_length);
            key.erase(key.find_last_not_of(' ') + 1);
            names[key] = node_record(t.node, i);
        }
    });
    if (!defect.empty()) c->defect(nf.display + ": the directory: " + defect);
    for (const host_member& m : v.members) {
        auto it = names.find(m.name);
        if (it == names.end()) c->defect(nf.display + ": member " + m.name + " is not in the directory");
        else if (it->second != m.h.header_position)
            c->defect(nf.display + ": the directory leads " + m.name + " to " + std::to_string(it->second) +
                      ", not to its header at " + std::to_string(m.h.header_position));
    }
    for (const auto& n : names)
        if (!find_member(v, n.first))
            c->defect(nf.display + ": the directory holds " + n.first + ", which has no header area");
    std::printf("  %s: directory of %zu names in %s nodes\n", nf.display.c_str(), names.size(),
                grouped(v.directory_nodes).c_str());
}

int report(const checker& c) {
    if (c.defects.empty()) {
        std::printf("no defects\n");
        return EXIT_OK;
    }
    std::printf("%zu defect%s\n", c.defects.size(), c.defects.size() == 1 ? "" : "s");
    return EXIT_PROBLEM;
}

// report for a set of its own, which names the command that repairs it.
int report_set(const checker& c, const std::string& set) {
    int status = report(c);
    if (status == EXIT_PROBLEM)
        std::printf("'lxq rebuild %s' repairs the set: its data file checked and rewritten from its records, "
                    "every index made again\n",
                    set.c_str());
    return status;
}

// A host and every member, or one member by its name (with its set's keys
// against its records when it is a set's data file).
int check_superfile(named_file& nf) {
    checker c;
    std::vector<uint8_t> bytes;
    const host_view& v = nf.host;
    const file_header& host = v.h;
    const std::string host_name = nf.f.name;
    if (!read_whole(nf.f, &bytes)) {
        say_error(host_name + ": cannot be read");
        return EXIT_FAILED;
    }
    std::string use = other_program_use(host_name, false);
    if (!use.empty()) {
        say_error(host_name + ": the host is open in another program (" + use +
                  "); check needs that no other program writes to it: run it again once the other program has "
                  "closed it");
        return EXIT_BUSY;
    }
    std::printf("checking %s\n", nf.display.c_str());
    if (!v.defect.empty()) c.defect(host_name + ": " + v.defect);
    std::vector<const host_member*> members;
    if (nf.is_member) {
        members.push_back(nf.member);
    } else {
        check_header_state(&c, host_name, host);
        check_ring(&c, host_name, nf.f, host);
        check_directory(&c, nf);
        for (const host_member& m : v.members) members.push_back(&m);
        for (const auto& l : v.left)
            if (l.first > host.member_last_record)
                c.defect(host_name + ": " + std::to_string(l.second.chunks) + " chunks of identifier " +
                         std::to_string(l.first) + ", which was never handed out");
        if (!v.left.empty())
            std::printf("  %s: %zu deleted members left chunks in it (not reclaimed)\n", host_name.c_str(), v.left.size());
    }
    std::vector<member_records> records(members.size());
    for (size_t i = 0; i < members.size(); ++i) {
        check_member_raw(&c, host_name + "!" + members[i]->name, nf.f, *members[i], bytes);
        member_chunks(bytes, host, *members[i], &records[i]);
    }
    int rc = engine_start(host.node_size / SECTOR_SIZE);
    if (rc) {
        say_error("the engine does not start: " + error_text_of(rc));
        return EXIT_FAILED;
    }
    // The host first, read-only, so that its members find it open.
    const int host_number = 40;
    rc = OPNFIL(host_number, host_name.c_str(), FM_READ_ONLY | FM_OPEN_DIRTY);
    if (rc) {
        c.defect(host_name + ": cannot be opened: " + error_text_of(rc));
    } else {
        if (!nf.is_member) check_tree(&c, host_name + ": the directory", host_number + 1);
        for (size_t i = 0; i < members.size(); ++i)
            check_member_open(&c, host_name + "!" + members[i]->name, *members[i], records[i]);
        // A set's data file: its indexes and its keys against its records.
        if (nf.is_member && nf.member->h.file_type != FILE_TYPE_INDEX) {
            std::vector<raw_resource> ring;
            raw_ring(&nf.f, nf.h, &ring);
            stored_description desc = decode_description(raw_def_directory(&nf.f, ring, 1), nf.h);
            if (desc.present && desc.defect.empty()) {
                int datno = OPNRFIL(-1, nf.display.c_str(), FM_READ_ONLY | FM_OPEN_DIRTY);
                if (datno < 0) {
                    c.defect(nf.display + ": cannot be opened as a set: " + error_text_of(engine_last_error()));
                } else if (check_trees(&c, keys_after(datno, desc.ifil()), desc.ifil())) {
                    check_keys(&c, keys_after(datno, desc.ifil()), desc.ifil(), records[0].live, bytes);
                }
            }
        }
    }
    engine_stop();
    return report(c);
}

}  // namespace

int cmd_check(const std::string& set, const std::string& params) {
    // A parameter file's set: its data file and description as the engine
    // finds them; the files are then read from disk as any set's.
    params_set ps;
    if (!params.empty()) {
        if (int st = params_open(params, set, &ps)) return st;
        engine_stop();
    }
    if (params.empty()) {
        // Superfile hosts and their members by name.
        named_file nf;
        if (!open_named_file(set, ".dat", &nf)) return EXIT_FAILED;
        const bool superfile = nf.is_member || nf.h.superfile_kind == SUPERFILE_HOST;
        int status = superfile ? check_superfile(nf) : EXIT_OK;
        raw_close(&nf.f);
        if (superfile) return status;
    }
    checker c;
    raw_file f;
    file_header h;
    if (!open_named(params.empty() ? set : ps.path, &f, &h)) return EXIT_FAILED;
    const std::string path = f.name;
    std::string too_long = name_too_long(path);
    if (!too_long.empty()) {
        say_error("the set's name is too long: " + too_long);
        raw_close(&f);
        return EXIT_FAILED;
    }
    std::string why;
    std::vector<uint8_t> bytes;
    if (!read_whole(f, &bytes) || bytes.size() < FH_SIZE) {
        say_error(path + ": cannot be read");
        raw_close(&f);
        return EXIT_FAILED;
    }
    header_decode(bytes.data(), &h);
    if (h.file_type == FILE_TYPE_INDEX || h.superfile_kind != SUPERFILE_NONE) {
        raw_close(&f);
        say_error(path + ": " + words_file_type(h.file_type) + " (" + words_superfile_kind(h.superfile_kind) +
                  "); check works on the data file of a set");
        return EXIT_FAILED;
    }
    std::vector<raw_resource> ring;
    raw_ring(&f, h, &ring);
    def_directory dir = raw_def_directory(&f, ring, 1);
    stored_description desc = params.empty() ? decode_description(dir, h) : ps.desc;
    std::vector<int> first;
    std::vector<std::string> files = set_index_files(path, desc, &first);
    // A set another program changes is looked at once it is closed: its
    // header then says "changed" and its bytes move while they are read.
    std::vector<std::string> all = files;
    all.insert(all.begin(), path);
    std::string name, use = first_other_program_use(all, false, &name);
    if (!use.empty()) {
        say_error(name + ": the set is open in another program (" + use +
                  "); check needs that no other program writes to it: run it again once the other program has "
                  "closed the set");
        raw_close(&f);
        return EXIT_BUSY;
    }
    std::printf("checking %s\n", path.c_str());
    check_header_state(&c, path, h);
    check_ring(&c, path, f, h);
    std::vector<std::string> layout_defects;
    check_layout(path, h, dir, desc, files, first, &layout_defects);
    for (const std::string& d : layout_defects) c.defect(d);
    if (desc.present && layout_defects.empty()) std::printf("  %s: the set's descriptions agree with its files\n", path.c_str());
    std::vector<live_record> live;
    std::vector<std::pair<uint32_t, uint32_t>> free_chunks;
    bool variable = h.file_type == FILE_TYPE_VARIABLE;
    if (variable) {
        check_chunks(&c, f, h, &live, &free_chunks);
    } else if (h.record_length >= 5) {
        check_slots(&c, path, bytes, h, &live);
    }
    raw_close(&f);

    int sectors = 16;
    for (const std::string& name : files) {
        raw_file xf;
        file_header xh;
        if (!raw_open(&xf, name, &why) || !raw_header(&xf, 0, &xh)) {
            c.defect(name + ": cannot be read" + (why.empty() ? "" : ": " + why));
            continue;
        }
        check_header_state(&c, name, xh);
        check_ring(&c, name, xf, xh);
        sectors = node_sectors_for(xh, sectors);
        raw_close(&xf);
    }
    if (!desc.present) {
        std::printf("  %s: no stored set description; its indexes are not known\n", path.c_str());
    } else if (!desc.defect.empty()) {
        c.defect(path + ": " + desc.defect);
    } else if (!layout_defects.empty()) {
        // The engine would build keys and size records from them.
        std::printf("  the set is not opened: its descriptions are damaged\n");
    } else {
        int rc = 0, datno = -1;
        if (!params.empty()) {
            // Opened again, with every file it lists, as the parameter file says.
            rc = OPNISAMX(params.c_str(), 33, nullptr, nullptr, nullptr, nullptr);
            datno = rc ? -1 : ps.datno;
        } else {
            rc = engine_start(sectors);
            datno = rc ? -1 : OPNRFIL(-1, path.c_str(), FM_READ_ONLY | FM_OPEN_DIRTY);
        }
        if (datno < 0) {
            std::printf("  the set cannot be opened: %s\n", error_text_of(rc ? rc : engine_last_error()).c_str());
            engine_stop();
            return c.defects.empty() ? EXIT_FAILED : report_set(c, set);
        }
        const IFIL* ifil = desc.ifil();
        const std::vector<int16_t> keynos = params.empty() ? keys_after(datno, ifil) : ps.keynos;
        if (variable) check_free_space(&c, path, datno, free_chunks);
        if (check_trees(&c, keynos, ifil)) check_keys(&c, keynos, ifil, live, bytes);
        engine_stop();
    }
    return report_set(c, set);
}

// host.cpp: superfile hosts read from disk.
#include "tools/lxq/host.h"

#include "engine/core/chunk.h"
#include "engine/core/le.h"
#include "engine/core/records.h"

#include <algorithm>
#include <cstdio>
#include <sys/stat.h>

namespace {

// A chunk's header as decoded, with the position of that header in the host file; the chunk's data
// begins VH_LONG_SIZE bytes further on.
struct chunk_at {
    uint32_t position;
    vrec_header h;
};

// The chunks of the host, in file order, up to the first that does not fit.
std::vector<chunk_at> host_chunks(const raw_file* f, const file_header& h, std::string* defect) {
    std::vector<chunk_at> out;
    // logical_end is the position of the last byte, so a value of 4095 means 4096 bytes. It is
    // widened before the addition so that the largest 32-bit value does not wrap to 0. The size on
    // disk is the other limit, for a file that was cut short.
    const uint64_t end = std::min<uint64_t>(uint64_t(h.logical_end) + 1, f->size);
    // Chunks begin after the first node_size bytes, the block that starts with the host's header.
    for (uint64_t p = h.node_size; p < end;) {
        uint8_t b[VH_LONG_SIZE];
        if (p + VH_LONG_SIZE > end || !raw_read(f, p, b, sizeof b)) {
            *defect = "a chunk header at " + std::to_string(p) + " runs past the end";
            break;
        }
        chunk_at c{uint32_t(p), {}};
        vrec_decode(b, VH_LONG_SIZE, &c.h);
        // The order of these tests matters. A total of at least VH_LONG_SIZE makes the loop
        // advance and keeps the subtraction in the last test from wrapping below zero.
        if (!vrec_mark_known(c.h.mark) || c.h.total < VH_LONG_SIZE || p + c.h.total > end ||
            c.h.used > c.h.total - VH_LONG_SIZE) {
            char mark[8];
            std::snprintf(mark, sizeof mark, "%04x", c.h.mark);
            *defect = "the chunk at " + std::to_string(p) + " has a damaged header (mark " + mark + ", length " +
                      std::to_string(c.h.total) + ")";
            break;
        }
        out.push_back(c);
        // The total includes the chunk's own header, so a chunk at 4096 with total 128 is followed
        // by one at 4224.
        p += c.h.total;
    }
    return out;
}

// A node of a file inside the host: one host node, aligned.
bool node_shaped(const chunk_at& c, uint32_t node_size) {
    // The test for a zero node_size must stay before the remainder, which would otherwise divide
    // by zero.
    return c.h.mark == VMARK_ACTIVE && node_size && c.position % node_size == 0 && c.h.total == node_size &&
           c.h.used == node_size - VH_LONG_SIZE;
}

void count(member_tally* t, const chunk_at& c) {
    ++t->chunks;
    t->bytes += c.h.total;
}

}  // namespace

// Goes through the chunks twice: first to find the header areas and learn which identifier belongs
// to which member, then to tally each chunk under its owner. This way a member's chunks may lie
// before its header area. After a damaged chunk the view holds what was found up to there, with
// the defect set.
void read_host(const raw_file* f, const file_header& h, host_view* v) {
    *v = host_view{};
    v->h = h;
    const uint32_t max_name = h.max_name_length;
    const uint32_t ns = h.node_size;
    // Both values are used in sizes and positions below, so they are checked first. A node size of
    // VH_LONG_SIZE or less would leave no room for data and make the subtraction in node_shaped
    // wrap.
    if (max_name > KEY_LENGTH_MAX || ns <= VH_LONG_SIZE) {
        v->defect = "the host's max_name_length " + std::to_string(max_name) + " or node size " + std::to_string(ns) +
                    " is not a host's";
        return;
    }
    std::vector<chunk_at> chunks = host_chunks(f, h, &v->defect);

    // The header areas: active records of the host itself that hold a
    // name and a header.
    std::map<uint32_t, size_t> by_id;
    for (const chunk_at& c : chunks) {
        if (c.h.member != h.superfile_member_id || c.h.mark != VMARK_ACTIVE || c.h.used < max_name + FH_SIZE) continue;
        // A header area holds the chunk header, the name in max_name bytes, and then the file
        // header.
        const uint32_t header_position = c.position + VH_LONG_SIZE + max_name;
        file_header mh;
        if (!raw_header(f, header_position, &mh)) continue;
        // The directory must have the right kind and also lie where the host's header says. A
        // directory header elsewhere is passed over by the next test.
        if (mh.superfile_kind == SUPERFILE_DIRECTORY && header_position == h.directory_position) {
            v->has_directory = true;
            v->directory = mh;
            v->directory_area = c.position;
            continue;
        }
        if (mh.superfile_kind != SUPERFILE_MEMBER) continue;
        std::string name(max_name, ' ');
        if (!raw_read(f, c.position + VH_LONG_SIZE, name.data(), max_name)) continue;
        // Names are padded with blanks to max_name. For a name of blanks only, the search returns
        // npos, npos + 1 is 0, and the name becomes empty.
        name.erase(name.find_last_not_of(' ') + 1);
        host_member m;
        m.name = name;
        m.area = c.position;
        m.area_used = c.h.used;
        m.h = mh;
        // Indexes are kept, not pointers, because `members` may move its elements as it grows. If
        // two areas carry the same identifier, the later one gets the chunks.
        by_id[mh.superfile_member_id] = v->members.size();
        v->members.push_back(m);
    }

    for (const chunk_at& c : chunks) {
        const uint32_t id = c.h.member;
        if (id == h.superfile_member_id) {
            count(&v->own, c);
            if (c.h.mark == VMARK_RESOURCE) ++v->own.resources;
            else if (c.h.mark == VMARK_FREE) ++v->own.free_chunks;
            else if (c.h.mark == VMARK_NODE) ++v->own.nodes;
            else if (c.h.mark == VMARK_ACTIVE) ++v->own.records;
            else ++v->own.odd;
            continue;
        }
        // Directory chunks are counted apart: one that is not shaped like a node raises only
        // own.odd, not the host's chunk and byte totals.
        if (id == SUPERFILE_DIRECTORY_ID) {
            if (node_shaped(c, ns)) ++v->directory_nodes;
            else ++v->own.odd;
            continue;
        }
        auto it = by_id.find(id);
        if (it == by_id.end()) {
            // No header area was found for this identifier, so its chunks are tallied by the
            // identifier alone.
            count(&v->left[id], c);
            continue;
        }
        host_member& m = v->members[it->second];
        member_tally& t = m.tally;
        count(&t, c);
        // Resources look the same in every type of file, so they are taken out before the type
        // decides.
        if (c.h.mark == VMARK_RESOURCE) {
            ++t.resources;
            continue;
        }
        switch (m.h.file_type) {
        // In fixed-length data the first byte of the record tells a deleted one from a live one; a
        // byte that cannot be read counts as odd.
        case FILE_TYPE_FIXED: {
            uint8_t first = 0;
            if (c.h.mark != VMARK_ACTIVE || !raw_read(f, c.position + VH_LONG_SIZE, &first, 1)) ++t.odd;
            else if (first == DELETE_MARK) ++t.deleted;
            else ++t.records;
            break;
        }
        // Nodes must be tested before records, since a node-shaped chunk is active as well. Only
        // the link value tells them apart: with any other link the chunk counts as a record.
        case FILE_TYPE_VARIABLE:
            if (c.h.mark == VMARK_MEMBER_FREE) ++t.free_chunks;
            else if (node_shaped(c, ns) && c.h.link == 0xFFFFFFFFu) ++t.nodes;
            else if (c.h.mark == VMARK_ACTIVE && c.h.used > 0) ++t.records;
            else ++t.odd;
            break;
        case FILE_TYPE_INDEX:
            if (node_shaped(c, ns)) ++t.nodes;
            else ++t.odd;
            break;
        default: ++t.odd; break;
        }
    }
}

// The name must match exactly, and the first match wins. The pointer is valid only as long as
// v.members is not changed.
const host_member* find_member(const host_view& v, const std::string& name) {
    for (const host_member& m : v.members)
        if (m.name == name) return &m;
    return nullptr;
}

std::string member_kind_words(const file_header& h) {
    switch (h.file_type) {
    case FILE_TYPE_FIXED: return "fixed-length data, " + std::to_string(h.record_length) + "-byte records";
    case FILE_TYPE_VARIABLE: return "variable-length data, fixed part " + std::to_string(h.record_length) + " bytes";
    case FILE_TYPE_INDEX:
        return h.member_count ? "index, " + std::to_string(h.member_count) + " further members" : "index";
    default: return words_file_type(h.file_type);
    }
}

bool split_member_name(const std::string& arg, std::string* host, std::string* member) {
    // The search starts at the second character, so a leading '!' belongs to the host's name:
    // "!a!b" gives "!a" and "b". Only the first '!' found splits, so "h!a!b" gives "h" and "a!b",
    // and "h!" gives an empty member name.
    const size_t bang = arg.size() > 1 ? arg.find('!', 1) : std::string::npos;
    if (bang == std::string::npos) return false;
    *host = arg.substr(0, bang);
    *member = arg.substr(bang + 1);
    return true;
}

// On success the caller owns the open raw file and must close it. In the member branch each
// failure after the open closes it here and prints a message.
bool open_named_file(const std::string& arg, const std::string& extension, named_file* out) {
    std::string host, member;
    struct stat st;
    // An existing regular file is taken as it is named, so a file with '!' in its own name can
    // still be opened.
    const bool plain = ::stat(arg.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (plain || !split_member_name(arg, &host, &member)) {
        if (!open_named(arg, &out->f, &out->h)) return false;
        out->display = out->f.name;
        if (out->h.superfile_kind == SUPERFILE_HOST) read_host(&out->f, out->h, &out->host);
        return true;
    }
    std::string why;
    if (!raw_open(&out->f, host, &why)) {
        std::fprintf(stderr, "lxq: %s: %s\n", host.c_str(), why.c_str());
        return false;
    }
    file_header hh;
    if (!raw_header(&out->f, 0, &hh) || hh.superfile_kind != SUPERFILE_HOST) {
        std::fprintf(stderr, "lxq: %s: not a superfile host, so it has no member %s\n", host.c_str(), member.c_str());
        raw_close(&out->f);
        return false;
    }
    read_host(&out->f, hh, &out->host);
    const host_member* m = find_member(out->host, member);
    // The exact name goes first; the extension is added only when that finds nothing.
    if (!m && !extension.empty()) m = find_member(out->host, member + extension);
    if (!m) {
        std::fprintf(stderr, "lxq: %s: the host has no member %s\n", host.c_str(), member.c_str());
        raw_close(&out->f);
        return false;
    }
    out->is_member = true;
    // Points into out->host.members, so the host view must not be read again or changed while the
    // member is in use.
    out->member = m;
    out->h = m->h;
    out->display = host + "!" + m->name;
    return true;
}

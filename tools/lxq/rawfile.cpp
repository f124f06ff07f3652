// rawfile.cpp: reading files from disk without the engine.
#include "tools/lxq/rawfile.h"

#include "engine/core/le.h"
#include "engine/core/records.h"
#include "engine/core/resources.h"
#include "engine/isam/doda.h"
#include "engine/index/varlen.h"
#include "engine/isam/isam_stored.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Opens files read-only and decodes their headers, resources, definition blocks, descriptions and
// chunks through positioned reads. raw_open comes first, and the reads go through raw_read, which
// refuses a range beyond the size noted at open. The decoded header steers the rest: its anchor
// starts raw_ring, raw_def_directory picks one resource from that ring, and def_block cuts out the
// bytes that decode_description and decode_fields turn into native form. Damage comes back as
// text, in a returned string that is empty when nothing is wrong or in a defect field, so a caller
// can still use what was read before it.
bool raw_open(raw_file* f, const std::string& name, std::string* why) {
    f->name = name;
    f->fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (f->fd < 0) {
        *why = std::strerror(errno);
        return false;
    }
    struct stat st;
    // The error text is taken before close, which could change errno.
    if (fstat(f->fd, &st) != 0) {
        *why = std::strerror(errno);
        ::close(f->fd);
        f->fd = -1;
        return false;
    }
    // The size is noted once. Later growth of the file is not seen, and every range check here is
    // made against this value.
    f->size = uint64_t(st.st_size);
    return true;
}

// Resetting the descriptor makes a second call, or a call after a failed open, do nothing.
void raw_close(raw_file* f) {
    if (f->fd >= 0) ::close(f->fd);
    f->fd = -1;
}

// Delivers all n bytes or fails. After a failure the buffer may be partly filled and must not be
// used.
bool raw_read(const raw_file* f, uint64_t pos, void* buf, size_t n) {
    // Written without the sum pos + n, which could wrap. With size 100, pos 90 and n 20, the test
    // is 20 > 10 and the read is refused.
    if (pos > f->size || n > f->size - pos) return false;
    uint8_t* p = static_cast<uint8_t*>(buf);
    while (n > 0) {
        ssize_t got = ::pread(f->fd, p, n, off_t(pos));
        // pread may return fewer bytes than asked, so the loop goes on from where it stopped. An
        // interrupted call is repeated; a return of 0 means the file has become shorter since it
        // was opened, and that is a failure.
        if (got <= 0) {
            if (got < 0 && errno == EINTR) continue;
            return false;
        }
        p += got;
        pos += uint64_t(got);
        n -= size_t(got);
    }
    return true;
}

// Only the length is checked. The decoded values may still be nonsense, so code that relies on
// them tests them itself, as node_sectors_for does with the version.
bool raw_header(const raw_file* f, uint64_t pos, file_header* h) {
    uint8_t b[FH_SIZE];
    if (!raw_read(f, pos, b, sizeof b)) return false;
    header_decode(b, h);
    return true;
}

int node_sectors_for(const file_header& h, int sectors) {
    // A header the engine did not finish writing (an index file a stopped
    // rebuild had only begun: its bytes still the 0xFF of new space) says
    // nothing about the nodes.
    if (h.version != FILE_VERSION || h.node_size % SECTOR_SIZE != 0) return sectors;
    const int s = h.node_size / SECTOR_SIZE;
    // The header can only raise the caller's value. With sectors 4, a header saying 8 gives 8 if
    // MAX_NODE_SECTORS allows it, and one saying 2 leaves 4.
    return s > sectors && s <= MAX_NODE_SECTORS ? s : sectors;
}

// ---- words ------------------------------------------------------------------------------

std::string words_file_type(uint16_t t) {
    switch (t) {
    case FILE_TYPE_FIXED: return "fixed-length data file";
    case FILE_TYPE_INDEX: return "index file";
    case FILE_TYPE_VARIABLE: return "variable-length data file";
    default: return "unknown file type " + std::to_string(t);
    }
}

std::string words_file_mode(uint16_t m) {
    static const struct {
        uint16_t bit;
        const char* word;
    } bits[] = {
        {FM_SHARED, "shared"},          {FM_PERMANENT, "permanent handle"}, {FM_VARIABLE, "variable-length"},
        {FM_READ_ONLY, "read-only"},    {FM_TRAN, "transactions"},          {FM_TRAN_PREIMAGE, "pre-images"},
        {FM_WRITE_THROUGH, "write-through"}, {FM_KEPT_0080, "0x0080"},      {FM_FORCE_PERMANENT, "force permanent"},
        {FM_SUPERFILE, "superfile host"}, {FM_KEPT_0400, "0x0400"},         {FM_NO_RESOURCES, "no resources"},
        {FM_OPEN_DIRTY, "open dirty"},
    };
    std::string s;
    // Starts as the full mode and loses each bit that has a word, so what is left at the end are
    // the bits the table does not know.
    uint16_t rest = m;
    for (const auto& b : bits) {
        if (m & b.bit) {
            if (!s.empty()) s += ", ";
            s += b.word;
            rest = uint16_t(rest & ~b.bit);
        }
    }
    if (rest) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%04x", rest);
        if (!s.empty()) s += ", ";
        s += buf;
    }
    // Exclusive has no bit of its own: it is the absence of both shared and read-only. Mode 0
    // gives "exclusive", and FM_TRAN alone gives "exclusive, transactions".
    if (!(m & (FM_SHARED | FM_READ_ONLY))) s = s.empty() ? "exclusive" : "exclusive, " + s;
    return s;
}

std::string words_update_flag(uint8_t u) {
    switch (u) {
    case UPDATE_CLEAN: return "closed cleanly";
    case UPDATE_CHANGED: return "changed and not closed (opens only with 0x4000)";
    case UPDATE_REOPENED: return "opened once although not closed cleanly ('R')";
    case UPDATE_COMPACTED: return "compacted ('c'; refused at open)";
    default: return "unknown value " + std::to_string(u);
    }
}

std::string words_superfile_kind(uint16_t k) {
    switch (k) {
    case SUPERFILE_NONE: return "plain file";
    case SUPERFILE_HOST: return "superfile host";
    case SUPERFILE_MEMBER: return "superfile member";
    case SUPERFILE_DIRECTORY: return "superfile directory";
    default: return "unknown kind " + std::to_string(k);
    }
}

std::string words_key_type(uint8_t t) {
    std::string s;
    if (t & KEYTYPE_LEADING) s += "leading compression";
    if (t & KEYTYPE_TRAILING) s += s.empty() ? "trailing compression" : ", trailing compression";
    // Bits beyond the two known ones are shown in hex instead of being dropped, so an unexpected
    // key type stays visible.
    if (t & ~(KEYTYPE_LEADING | KEYTYPE_TRAILING)) {
        char buf[24];
        std::snprintf(buf, sizeof buf, "%sbits 0x%02x", s.empty() ? "" : ", ", t & ~(KEYTYPE_LEADING | KEYTYPE_TRAILING));
        s += buf;
    }
    return s.empty() ? "no compression" : s;
}

// ---- resources ----------------------------------------------------------------------------

namespace {

// Reads the fixed header first and then the id and name, because the length in the header says how
// much of the name exists. A false return covers a position outside the file, a wrong mark and
// data too short for an id. The space, links and order are left to the callers to judge.
bool read_resource(const raw_file* f, uint32_t pos, raw_resource* r) {
    uint8_t b[RR_HEADER_SIZE + RID_SIZE + RES_NAME_COMPARED];
    std::memset(b, 0, sizeof b);
    if (!raw_read(f, pos, b, RR_HEADER_SIZE)) return false;
    r->position = pos;
    if (get_u16(b + RR_MARK) != VMARK_RESOURCE) return false;
    r->space = get_u32(b + RR_SPACE);
    r->length = get_u32(b + RR_LENGTH);
    r->member = get_u32(b + RR_MEMBER);
    r->next = get_u32(b + RR_NEXT);
    r->previous = get_u32(b + RR_PREVIOUS);
    // The name may be shorter than the compared part or absent, so no more is read than the
    // resource holds. Otherwise a short resource at the very end of the file would fail to read.
    size_t want = r->length < RID_SIZE + RES_NAME_COMPARED ? r->length : RID_SIZE + RES_NAME_COMPARED;
    if (want < RID_SIZE) return false;
    if (!raw_read(f, uint64_t(pos) + RR_DATA, b + RR_DATA, want)) return false;
    r->type = get_u32(b + RR_DATA + RID_TYPE);
    r->number = get_u32(b + RR_DATA + RID_NUMBER);
    const char* name = reinterpret_cast<const char*>(b + RR_DATA + RID_NAME);
    // A name that fills the whole field has no terminating zero, hence the bounded length.
    r->name.assign(name, strnlen(name, want - RID_SIZE));
    return true;
}

}  // namespace

// Follows the next links from the anchor until they return to it, checking each record before it
// is added. On an error, out keeps the resources accepted up to that point.
std::string raw_ring(const raw_file* f, const file_header& h, std::vector<raw_resource>* out) {
    out->clear();
    uint32_t anchor = h.resource_anchor;
    // No anchor means the file has no resources, which is not an error.
    if (anchor == 0) return "";
    // A file inside a superfile host has no end of its own: the host's size bounds it.
    const bool in_host = h.superfile_kind == SUPERFILE_MEMBER || h.superfile_kind == SUPERFILE_DIRECTORY;
    // logical_end is the offset of the last byte, so one more gives an exclusive end: 8191 becomes
    // 8192.
    uint64_t end = in_host ? f->size : uint64_t(h.logical_end) + 1;
    // A resource takes at least RR_HEADER_SIZE bytes, so a sound ring cannot have more members
    // than this. Without the limit, links that circle without reaching the anchor would never end.
    uint64_t limit = f->size / RR_HEADER_SIZE + 1;
    uint32_t pos = anchor;
    uint32_t prev = 0;
    for (uint64_t steps = 0;; ++steps) {
        if (steps > limit) return "the resource ring does not lead back to its anchor";
        if (pos == 0 || pos >= end) return "a resource link leads to " + std::to_string(pos) + ", outside the file";
        raw_resource r;
        if (!read_resource(f, pos, &r)) return "no resource record at " + std::to_string(pos);
        if (uint64_t(pos) + RR_HEADER_SIZE + r.length > end || r.space < RR_HEADER_SIZE + r.length)
            return "resource at " + std::to_string(pos) + " runs past its space or the file";
        // The anchor's back link names the last resource, which is not known yet at step 0. It is
        // checked when the ring closes.
        if (steps > 0 && r.previous != prev)
            return "resource at " + std::to_string(pos) + " links back to " + std::to_string(r.previous) +
                   ", not " + std::to_string(prev);
        if (steps == 0 && (r.type != 0 || r.number != 0)) return "the anchor's id is not (0, 0)";
        if (steps > 0) {
            const raw_resource& last = out->back();
            // The order is strict, so a repeated id is an error too: (2, 1) may follow (1, 9), but
            // a second (1, 9) may not.
            if (r.type < last.type || (r.type == last.type && r.number <= last.number))
                return "resource at " + std::to_string(pos) + " is out of (type, number) order";
        }
        if (r.member != h.superfile_member_id)
            return "resource at " + std::to_string(pos) + " belongs to member " + std::to_string(r.member);
        out->push_back(r);
        prev = pos;
        pos = r.next;
        // Here prev is the last resource, and the anchor must link back to it. In a ring of one,
        // both links of the anchor lead to itself.
        if (pos == anchor) {
            raw_resource a;
            read_resource(f, anchor, &a);
            if (a.previous != prev) return "the anchor links back to " + std::to_string(a.previous);
            return "";
        }
    }
}

// Finds resources by their marks alone, slot by slot, and uses no links, so it still gives results
// where raw_ring reports a break. The result is in (type, number) order with one entry for each
// id.
std::vector<raw_resource> raw_scan_resources(const raw_file* f, const file_header& h) {
    std::vector<raw_resource> found;
    const uint32_t rl = h.record_length;
    // Only fixed-length files have slots at a regular distance. The length test also rules out 0,
    // with which the loop would not advance and the remainder below would divide by zero.
    if (h.file_type != FILE_TYPE_FIXED || rl < 5) return found;
    for (uint64_t p = records_first_slot(rl); p + RR_HEADER_SIZE <= f->size;) {
        raw_resource r;
        uint64_t step = rl;
        // Record data may happen to begin with the mark, so a candidate must also fit its own
        // space, fill whole slots and end inside the file. With 128-byte records, a space of 256
        // is accepted and the scan moves on two slots.
        if (read_resource(f, uint32_t(p), &r) && r.space >= RR_HEADER_SIZE + r.length && r.space % rl == 0 &&
            p + r.space <= f->size) {
            found.push_back(r);
            step = r.space;
        }
        p += step;
    }
    // The sort is stable, so entries with the same id stay in file order, which the choice below
    // depends on.
    std::stable_sort(found.begin(), found.end(), [](const raw_resource& a, const raw_resource& b) {
        return a.type != b.type ? a.type < b.type : a.number < b.number;
    });
    std::vector<raw_resource> kept;
    for (const raw_resource& r : found) {
        if (!kept.empty() && kept.back().type == r.type && kept.back().number == r.number) {
            // Of several copies the longest is kept, and among equals the one later in the file:
            // lengths 40, 60 and 60 leave the third.
            if (r.length >= kept.back().length) kept.back() = r;
            continue;
        }
        kept.push_back(r);
    }
    return kept;
}

// The bytes begin with the resource's own id and name, which count towards its length. The buffer
// is sized before the read, so on failure it still has r.length bytes, though their content means
// nothing.
bool raw_resource_data(const raw_file* f, const raw_resource& r, std::vector<uint8_t>* data) {
    data->assign(r.length, 0);
    return raw_read(f, uint64_t(r.position) + RR_DATA, data->data(), r.length);
}

// ---- definition blocks -------------------------------------------------------------------------

def_directory raw_def_directory(const raw_file* f, const std::vector<raw_resource>& ring, uint32_t def_class) {
    // A directory that is not in the ring gives present false and no defect. One that is found but
    // cannot be used has present true and a defect, so callers need to look at both.
    def_directory d;
    for (const raw_resource& r : ring) {
        if (r.type != 0 || r.number != def_class) continue;
        d.present = true;
        d.def_class = def_class;
        if (!raw_resource_data(f, r, &d.data)) {
            d.defect = "the definition directory does not lie in the file";
            return d;
        }
        // The size is tested first so that the name comparison and the fixed fields below stay
        // inside the data.
        if (d.data.size() < DD_AREAS || std::memcmp(d.data.data() + DD_NAME, DEF_DIRECTORY_NAME, DD_NAME_SIZE) != 0) {
            d.defect = "resource (0, " + std::to_string(def_class) + ") is not a definition directory";
            return d;
        }
        const uint8_t* p = d.data.data();
        d.used = get_u32(p + DD_USED);
        d.changed = get_u32(p + DD_TIME);
        for (int k = 0; k < DEF_BLOCK_COUNT; ++k) {
            const uint8_t* e = p + DD_ENTRIES + k * DD_ENTRY_SIZE;
            d.entries[k].offset = get_u32(e + DE_OFFSET);
            d.entries[k].allocated = get_u16(e + DE_ALLOCATED);
            d.entries[k].length = get_u16(e + DE_LENGTH);
            // A length of 0 marks a block that is not there, and its other values are not looked
            // at. The loop goes on after a bad entry, so the defect names the last bad one and the
            // others are still filled in.
            if (d.entries[k].length &&
                (d.entries[k].offset < DD_AREAS || uint64_t(d.entries[k].offset) + d.entries[k].length > d.data.size() ||
                 d.entries[k].length > d.entries[k].allocated)) {
                d.defect = "definition block " + std::to_string(k) + " lies outside its directory";
            }
        }
        return d;
    }
    return d;
}

// An empty result stands for an absent directory, a number out of range, an unused entry and an
// entry outside the data alike.
std::vector<uint8_t> def_block(const def_directory& d, int k) {
    if (!d.present || k < 0 || k >= DEF_BLOCK_COUNT) return {};
    const def_entry& e = d.entries[k];
    // The sum is taken in 64 bits: in 32 bits an offset of 0xFFFFFFF0 with length 0x20 would wrap
    // to 0x10 and pass.
    if (!e.length || e.offset < DD_AREAS || uint64_t(e.offset) + e.length > d.data.size()) return {};
    return std::vector<uint8_t>(d.data.begin() + e.offset, d.data.begin() + e.offset + e.length);
}

// ---- descriptions --------------------------------------------------------------------------------

stored_description decode_description(const def_directory& d, const file_header& h) {
    // Decodes in two passes, the first to learn the native size and the second to fill the buffer.
    // No description block leaves present false, which is not a defect.
    stored_description s;
    std::vector<uint8_t> block = def_block(d, DEF_BLOCK_DESCRIPTION);
    if (block.empty()) return s;
    s.present = true;
    s.block_size = uint32_t(block.size());
    // The layout of the stored block follows from the file header, so the header must come from
    // the same file as the directory.
    bool old_form = description_old_form(h.def_format);
    uint32_t native = 0, stored = 0;
    int rc = description_decode(block.data(), uint32_t(block.size()), old_form, nullptr, 0, &native, &stored, nullptr,
                                nullptr);
    if (rc == 0) {
        // The decoder is told the measured size, not the slightly larger one allocated.
        s.native.assign(native + 16, 0);
        // The extra byte keeps an extension that fills its whole field terminated.
        char dext[SD_EXTENSION_SIZE + 1] = {0}, iext[SD_EXTENSION_SIZE + 1] = {0};
        rc = description_decode(block.data(), uint32_t(block.size()), old_form, s.native.data(), native, &native,
                                &stored, dext, iext);
        s.data_ext = dext;
        s.index_ext = iext;
        s.stored_size = stored;
    }
    // Catches a failure of either pass. native is emptied so that nobody follows pointers in a
    // half-decoded description, while present stays true.
    if (rc != 0) {
        s.defect = "the stored set description cannot be read (error " + std::to_string(rc) + ")";
        s.native.clear();
    }
    return s;
}

// A schema too short for its header counts as no field description. A missing names block is no
// obstacle: it is passed on with length 0.
field_description decode_fields(const def_directory& d) {
    field_description fd;
    std::vector<uint8_t> schema = def_block(d, DEF_BLOCK_SCHEMA);
    if (schema.size() < SB_HEADER_SIZE) return fd;
    std::vector<uint8_t> names = def_block(d, DEF_BLOCK_NAMES);
    fd.present = true;
    fd.delimiter = schema[SB_DELIMITER];
    fd.pad = schema[SB_PAD];
    schema_view v = schema_view_of(schema.data(), uint32_t(schema.size()));
    fd.count = int(v.fields);
    // With no output buffer the call only returns the size needed, and the same call then fills a
    // buffer of that size.
    uint32_t need = doda_unpack(schema.data(), uint32_t(schema.size()), names.data(), uint32_t(names.size()), nullptr, 0);
    fd.native.assign(need, 0);
    doda_unpack(schema.data(), uint32_t(schema.size()), names.data(), uint32_t(names.size()), fd.native.data(), need);
    return fd;
}

// ---- the files of a set -------------------------------------------------------------------------

std::string resolve_file(const std::string& arg) {
    struct stat st;
    if (::stat(arg.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return arg;
    std::string dat = arg + ".dat";
    if (::stat(dat.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return dat;
    return "";
}

// Gives the index file names of a set and, at the same position in first_index, the number of the
// first index in each file.
std::vector<std::string> set_index_files(const std::string& data_path, const stored_description& s,
                                         std::vector<int>* first_index) {
    std::vector<std::string> out;
    first_index->clear();
    // The native form exists only for a description without a defect, so ifil() must not be used
    // before this test.
    if (!s.present || !s.defect.empty()) return out;
    const IFIL* f = s.ifil();
    std::string base = data_path;
    const std::string dext = s.data_ext.empty() ? ".dat" : s.data_ext;
    // Only a matching ending is removed: with the default extensions "a/cust.dat" gives
    // "a/cust.idx", but "a/cust.bin" gives "a/cust.bin.idx".
    if (base.size() >= dext.size() && base.compare(base.size() - dext.size(), dext.size(), dext) == 0)
        base.resize(base.size() - dext.size());
    const std::string iext = s.index_ext.empty() ? ".idx" : s.index_ext;
    for (int i = 0; i < f->index_count; ++i) {
        const IKEY& k = f->indexes[i];
        // An index without a file name lives in the file of the index before it. With names at
        // indexes 0 and 2 of three, first_index becomes 0 and 2. Index 0 starts a file even
        // without a name, which is then built from the data file's.
        if (i == 0 || k.index_file) {
            out.push_back(k.index_file ? std::string(k.index_file) : base + iext);
            first_index->push_back(i);
        }
    }
    return out;
}

// Prints its own message on failure and leaves nothing open. On success the caller owns the open
// file and must call raw_close.
bool open_named(const std::string& arg, raw_file* f, file_header* h) {
    std::string path = resolve_file(arg);
    std::string why;
    if (path.empty()) {
        std::fprintf(stderr, "lxq: %s: no such set or file\n", arg.c_str());
        return false;
    }
    if (!raw_open(f, path, &why)) {
        std::fprintf(stderr, "lxq: %s: %s\n", path.c_str(), why.c_str());
        return false;
    }
    if (!raw_header(f, 0, h)) {
        std::fprintf(stderr, "lxq: %s: shorter than a file header\n", path.c_str());
        raw_close(f);
        return false;
    }
    return true;
}

// ---- chunks --------------------------------------------------------------------------------------

std::string walk_chunks(const raw_file* f, const file_header& h, const std::function<void(const chunk_info&)>& visit) {
    // The chunks tile the space up to logical_end. The file itself may end
    // sooner, inside the last chunk: bytes of a chunk that were never
    // written (the tail of a resource's space) need not be there.
    const uint64_t end = uint64_t(h.logical_end) + 1;
    // The first node_size bytes hold no chunks, so the walk starts after them.
    for (uint64_t p = h.node_size; p < end;) {
        uint8_t b[VH_SHORT_SIZE];
        if (p + VH_SHORT_SIZE > end) return "a chunk header at " + std::to_string(p) + " runs past logical_end";
        if (!raw_read(f, p, b, sizeof b))
            return "the chunk at " + std::to_string(p) + " lies past the end of the file (" + std::to_string(f->size) +
                   " bytes)";
        vrec_header v;
        vrec_decode(b, VH_SHORT_SIZE, &v);
        // The order matters: once total is known to cover the header, the subtraction for used
        // cannot go below zero, and every step moves p forward, so the walk ends.
        if (!vrec_mark_known(v.mark) || v.total < VH_SHORT_SIZE || p + v.total > end || v.used > v.total - VH_SHORT_SIZE) {
            char mark[8];
            std::snprintf(mark, sizeof mark, "%04x", v.mark);
            return "the chunk at " + std::to_string(p) + " has a damaged header (mark " + mark + ", length " +
                   std::to_string(v.total) + ")";
        }
        // Only an active record must have its used bytes in the file; for other chunks the header
        // is enough.
        if (v.mark == VMARK_ACTIVE && p + VH_SHORT_SIZE + v.used > f->size)
            return "the record at " + std::to_string(p) + " runs past the end of the file (" + std::to_string(f->size) +
                   " bytes)";
        // Chunks are passed on as the walk reaches them, so visit has already seen the sound ones
        // when damage further on is returned.
        visit(chunk_info{uint32_t(p), v.mark, v.total, v.used});
        p += v.total;
    }
    return "";
}

// set.cpp: opening a set through the engine.
#include "tools/lxq/set.h"

#include "tools/lxq/common.h"
#include "tools/lxq/host.h"
#include "tools/lxq/interrupt.h"
#include "tools/lxq/params.h"
#include "tools/lxq/rawfile.h"

#include "engine/core/state.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// The set's index files and the file of each index, from its description.
void find_index_files(const stored_description& d, open_set* s) {
    // first[k] is the position of the first index kept in file k, so index i belongs to the last
    // file whose first index is not past i. With first = {0, 2} and three indexes, file_of_index
    // becomes {0, 0, 1}.
    std::vector<int> first;
    s->index_files = set_index_files(s->path, d, &first);
    s->file_of_index.clear();
    // A description that is absent or has a defect leaves file_of_index empty; files_read_by then
    // falls back to the data file's path.
    for (size_t i = 0; d.present && d.defect.empty() && i < size_t(d.ifil()->index_count); ++i) {
        int file = 0;
        while (size_t(file) + 1 < first.size() && size_t(first[size_t(file) + 1]) <= i) ++file;
        s->file_of_index.push_back(file);
    }
}

// The same from the description stored in the data file whose header is h in f.
void note_index_files(const raw_file& f, const file_header& h, open_set* s) {
    // The description is read from the raw file, because open_set_named needs the names of the
    // index files, and from them the node size, before it can start the engine.
    std::vector<raw_resource> ring;
    raw_ring(&f, h, &ring);
    find_index_files(decode_description(raw_def_directory(&f, ring, 1), h), s);
}

void note_files(open_set* s) {
    std::string all = s->path;
    for (const std::string& name : s->index_files) all += ", " + name;
    note_work(s->arg, all);
}

// The layout from the description in s->ifil_form and the field
// description, for a set open at s->datno with its key numbers.
void read_layout(open_set* s) {
    // The pointer looks into ifil_form, so that vector must be filled before this call and must
    // not be resized while the layout is built.
    const IFIL* ifil = reinterpret_cast<const IFIL*>(s->ifil_form.data());
    // The call without a buffer gives the size needed. The second call has to return that same
    // size, else count stays 0 as for a set without a field description.
    int32_t need = GETDODA(s->datno, 0, nullptr, 4);
    // The 16 spare bytes keep the buffer non-empty, so that there is memory behind data() even
    // when count is 0.
    std::vector<uint8_t> doda(size_t(need > 0 ? need : 0) + 16, 0);
    int count = 0;
    if (need > 0 && GETDODA(s->datno, need, doda.data(), 4) == need) {
        // Counts the records before the end mark. If no mark turns up, the size ends the loop: in
        // a buffer of exactly three records count stops at 2, so d[count] is still inside it.
        const DODA* d = reinterpret_cast<const DODA*>(doda.data());
        while (d[count].last_mark != -1 && (count + 1) * int32_t(sizeof(DODA)) < need) ++count;
    }
    // Owns the strings that the records in from_keys point to, so it has to live until
    // layout_from_description has run.
    std::vector<std::string> names;
    std::vector<DODA> from_keys;
    if (count == 0 && !s->params.empty()) {
        from_keys = doda_from_keys(ifil, &names);
        count = int(from_keys.size());
    }
    layout_from_description(from_keys.empty() ? reinterpret_cast<const DODA*>(doda.data()) : from_keys.data(), count,
                            ifil, &s->layout);
    // Reads keynos[i] for each index of the layout, so the callers fill keynos before they call
    // read_layout.
    for (size_t i = 0; i < s->layout.indexes.size(); ++i) s->layout.indexes[i].keyno = s->keynos[i];
    int32_t delimiter = GETFIL(s->datno, 15);
    s->layout.delimiter = delimiter > 0 ? uint8_t(delimiter) : 0;
}

// The key numbers of a set opened from its stored description: the
// numbers after the data file's.
void number_indexes_after_data(open_set* s) {
    const IFIL* ifil = reinterpret_cast<const IFIL*>(s->ifil_form.data());
    // Cleared first because reopen_set calls this again, when the data file may have come back at
    // another number. With datno 4 and three indexes the key numbers are 5, 6 and 7.
    s->keynos.clear();
    for (int i = 0; i < ifil->index_count; ++i) s->keynos.push_back(int16_t(s->datno + 1 + i));
}

int open_from_params(const std::string& arg, bool read_only, open_set* s, const std::string& params) {
    s->arg = arg;
    s->params = params;
    s->read_only = read_only;
    // Comes before params_open, so that a signal arriving while files are being opened is already
    // held back. The failure path below undoes it; after a success close_set does.
    interrupt_catch();
    params_set ps;
    if (int st = params_open(params, arg, &ps)) {
        interrupt_release();
        return st;
    }
    s->path = ps.path;
    s->datno = ps.datno;
    s->keynos = ps.keynos;
    // Here the parameter file sets the node size, so it is read back from the running engine, not
    // worked out from the file headers as open_set_named does.
    s->sectors = state_current()->node_sectors;
    s->ifil_form = ps.desc.native;
    find_index_files(ps.desc, s);
    note_files(s);
    read_layout(s);
    return EXIT_OK;
}

}  // namespace

// Works in three stages: find the data file, read headers from disk to learn the node size, then
// start the engine and open the set with it. After a failed open the engine is stopped and the
// signals are released before returning, so the caller has nothing to close.
int open_set_named(const std::string& arg, bool read_only, open_set* s, const std::string& params) {
    if (!params.empty()) return open_from_params(arg, read_only, s, params);
    s->arg = arg;
    s->path = resolve_file(arg);
    std::string host, member;
    // A set inside a superfile host: HOST!SET names its data file SET or
    // SET.dat there, and the engine takes the host's node size.
    const bool in_host = s->path.empty() && split_member_name(arg, &host, &member);
    named_file nf;
    if (in_host) {
        if (!open_named_file(arg, ".dat", &nf)) return EXIT_FAILED;
        s->path = nf.display;
    }
    // Tested before the "no such set" case, with the name that would have been tried, so that an
    // overlong name is reported as too long and not as missing.
    std::string too_long = name_too_long(s->path.empty() ? arg + ".dat" : s->path);
    if (!too_long.empty()) {
        say_error("the set's name is too long: " + too_long);
        // open_named_file left the host open, so a return before the raw_close further down has to
        // close it here.
        if (in_host) raw_close(&nf.f);
        return EXIT_FAILED;
    }
    if (s->path.empty()) {
        say_error(arg + ": no such set (no file " + arg + " or " + arg + ".dat)");
        return EXIT_FAILED;
    }
    int sectors = 16;
    std::string why;
    if (in_host) {
        note_index_files(nf.f, nf.h, s);
        sectors = nf.host.h.node_size / SECTOR_SIZE;
        raw_close(&nf.f);
    } else {
        // Nodes as large as the largest of the set's files need.
        raw_file f;
        file_header h;
        // A failure to read is not reported here: sectors keeps its value, and the OPNRFIL below
        // meets the same file and gives the message.
        if (raw_open(&f, s->path, &why) && raw_header(&f, 0, &h)) {
            note_index_files(f, h, s);
            for (const std::string& name : s->index_files) {
                raw_file x;
                file_header xh;
                // The running value goes in and comes out, so each index file is weighed against
                // what the files before it needed. An unreadable one leaves the value as it was.
                if (raw_open(&x, name, &why) && raw_header(&x, 0, &xh)) sectors = node_sectors_for(xh, sectors);
                raw_close(&x);
            }
        }
        raw_close(&f);
    }
    s->sectors = sectors;
    s->read_only = read_only;
    if (int st = engine_start_for_set(sectors)) return st;
    note_files(s);
    s->datno = OPNRFIL(-1, s->path.c_str(), read_only ? FM_READ_ONLY : FM_EXCLUSIVE);
    if (s->datno < 0) {
        // A refusal with "access denied" may be another program's open.
        const QNGV_HEAD* gv = static_cast<const QNGV_HEAD*>(GETQUARNGV());
        int e = engine_last_error();
        if (e == E_OPEN_FAILED && gv && gv->system_io_code == EACCES) {
            // Works on a copy with the data file put in front, so that s->index_files keeps
            // matching the numbers in file_of_index.
            std::vector<std::string> files = s->index_files;
            files.insert(files.begin(), s->path);
            std::string name, use = first_other_program_use(files, !read_only, &name);
            if (!use.empty()) {
                say_error(open_elsewhere_words(name, use, !read_only));
                engine_stop();
                interrupt_release();
                return EXIT_BUSY;
            }
        }
        if (e == E_CORRUPT_AT_OPEN)
            say_error(s->path + ": " + error_text_of(e) + ": the set was not closed cleanly (a program stopped " +
                      "while changing it), so its files may be incomplete; 'lxq rebuild " + arg + "' repairs it");
        else
            say_error(s->path + ": cannot be opened as a set: " + error_text_of(e));
        engine_stop();
        interrupt_release();
        return EXIT_FAILED;
    }
    // Size first, then content, as with GETDODA. From here on the set is open, so a failure goes
    // through close_set, which also stops the engine and releases the signals.
    int32_t size = GETIFIL(s->datno, 0, nullptr);
    s->ifil_form.assign(size_t(size > 0 ? size : 0) + 16, 0);
    if (size <= 0 || GETIFIL(s->datno, size, s->ifil_form.data()) != size) {
        say_error(s->path + ": its set description cannot be read: " + error_text_of(engine_last_error()));
        close_set(s);
        return EXIT_FAILED;
    }
    // Must precede read_layout, which copies these numbers into the layout's indexes.
    number_indexes_after_data(s);
    read_layout(s);
    return EXIT_OK;
}

// ADDREC gets no length, so a fixed image must hold the full record length. ADDVREC takes the
// length from the vector's size, so a variable image must be cut to exactly the record.
int16_t set_add(const open_set& s, std::vector<uint8_t>* image) {
    if (s.layout.var_count == 0) return ADDREC(s.datno, image->data());
    return ADDVREC(s.datno, image->data(), uint32_t(image->size()));
}

int16_t set_rewrite(const open_set& s, std::vector<uint8_t>* image) {
    if (s.layout.var_count == 0) return RWTREC(s.datno, image->data());
    return RWTVREC(s.datno, image->data(), uint32_t(image->size()));
}

int16_t set_delete(const open_set& s) { return s.layout.var_count == 0 ? DELREC(s.datno) : DELVREC(s.datno); }

int16_t set_read_whole(const open_set& s, std::vector<uint8_t>* image, size_t* n) {
    if (s.layout.var_count == 0) {
        *n = s.layout.record_length;
        // The search or traversal before this call has already put the whole fixed-length record
        // into *image.
        return 0;
    }
    uint32_t length = GETVLEN(s.datno);
    if (length == 0) return int16_t(engine_last_error());
    // The buffer grows but does not shrink: a 120-byte record read into a 500-byte image leaves
    // the size at 500. Callers must go by *n, not by image->size().
    if (image->size() < length) image->resize(length);
    int16_t rc = REDVREC(s.datno, image->data(), uint32_t(image->size()));
    *n = length;
    return rc;
}

namespace {

bool is_open(int16_t file) { return GETFIL(file, 2) >= 0; }

// CLRFIL, or after a CLRFIL that failed on an index file (having closed the
// data file and the files before it), the close of the index files it
// left open.
int close_files(const open_set& s) {
    // While the data file is open, one CLRFIL closes the whole set. The loop below matters for a
    // second try, after the data file has already gone.
    if (is_open(s.datno)) return CLRFIL(s.datno);
    int rc = 0;
    for (size_t i = 0; i < s.layout.indexes.size(); ++i) {
        // Indexes sharing a file stand next to each other, and the file is closed once, through
        // its first index. With file_of_index {0, 0, 1}, indexes 0 and 2 are closed and index 1 is
        // skipped.
        if (i > 0 && i < s.file_of_index.size() && s.file_of_index[i] == s.file_of_index[i - 1]) continue;
        const int16_t keyno = s.keynos[i];
        if (!is_open(keyno)) continue;
        int r = CLSFIL(keyno, 0);
        // Keeps the first error but goes on, so that one file that fails to close does not leave
        // the later ones open.
        if (r && !rc) rc = r;
    }
    return rc;
}

}  // namespace

int close_set(open_set* s) {
    if (s->datno >= 0) {
        int rc = close_files(*s);
        // Returns with datno unchanged, so that a further close_set gets back into close_files.
        if (rc) return rc;
    }
    s->datno = -1;
    engine_stop();
    interrupt_release();
    return 0;
}

int close_changed_set(open_set* s, int status) {
    int rc = close_set(s);
    if (rc == 0) return status;
    say_error(s->path + ": the set could not be closed: " + error_text_of(rc) + "; run lxq check " + s->arg);
    // close_set returned early and left the engine running; there is no further try here, so the
    // engine is stopped and the signals are released.
    engine_stop();
    interrupt_release();
    return EXIT_FAILED;
}

int reopen_set(open_set* s) {
    int rc = close_files(*s);
    if (rc) return rc;
    if (!s->params.empty()) {
        // The parameter file's numbers are its own: the set comes back at them.
        engine_stop();
        rc = OPNISAMX(s->params.c_str(), 33, nullptr, nullptr, nullptr, nullptr);
        if (rc) {
            // Marks the set as closed, so that a later close_set does not try to close files
            // through a stopped engine.
            s->datno = -1;
            engine_stop();
            interrupt_release();
        }
        return rc;
    }
    s->datno = OPNRFIL(-1, s->path.c_str(), s->read_only ? FM_READ_ONLY : FM_EXCLUSIVE);
    if (s->datno < 0) {
        rc = engine_last_error();
        engine_stop();
        interrupt_release();
        // Callers take 0 as success, so a failed open must give a nonzero result even if the
        // engine has no error number to offer.
        return rc ? rc : E_OPEN_FAILED;
    }
    number_indexes_after_data(s);
    // The fields and segments are kept from the first open; only the file numbers can have
    // changed.
    for (size_t i = 0; i < s->layout.indexes.size(); ++i) s->layout.indexes[i].keyno = s->keynos[i];
    return 0;
}

namespace {

// The index of the set at file number `file`, -1 for none.
int index_at(const open_set& s, int file) {
    for (size_t i = 0; i < s.keynos.size() && i < s.layout.indexes.size(); ++i)
        if (s.keynos[i] == file) return int(i);
    return -1;
}

}  // namespace

std::string file_path_of(const open_set& s, int file) {
    int i = index_at(s, file);
    if (i >= 0) return files_read_by(s, &s.layout.indexes[size_t(i)]);
    return s.path;
}

std::string files_read_by(const open_set& s, const index_info* x) {
    if (!x) return s.path;
    // The position comes from pointer subtraction, so x must point at an element of
    // s.layout.indexes itself, not at a copy.
    size_t i = size_t(x - s.layout.indexes.data());
    if (i < s.file_of_index.size() && size_t(s.file_of_index[i]) < s.index_files.size())
        return s.index_files[size_t(s.file_of_index[i])];
    return s.path;
}

std::string file_words(const open_set& s, int file) {
    if (file == s.datno) return "the data file";
    int i = index_at(s, file);
    if (i >= 0) return "index \"" + s.layout.indexes[size_t(i)].name + "\"";
    return "file " + std::to_string(file);
}

std::string engine_error_words(const open_set& s) {
    const QNGV_HEAD* gv = static_cast<const QNGV_HEAD*>(GETQUARNGV());
    if (!gv) return "no engine";
    // The ISAM error takes precedence over the general one. The file is named just for an ISAM
    // error, because isam_file belongs to it.
    int e = gv->isam_error ? gv->isam_error : gv->error_code;
    std::string t = error_text_of(e);
    if (gv->isam_error) t += " in " + file_words(s, gv->isam_file);
    return t;
}

// Lays the values out segment by segment, converts the whole buffer to key form, then overwrites
// what the values do not fix. For segments of 4 and 20 bytes, one number gives *bytes = 4; a
// number and the partial text "ab" give 4 + 2 = 6.
std::string build_target(const open_set& s, const index_info& x, const std::vector<std::string>& values, bool partial,
                         uint8_t fill, std::vector<uint8_t>* target, int* bytes) {
    if (values.size() > x.segments.size())
        return "index \"" + x.name + "\" has " + std::to_string(x.segments.size()) + " fields, " +
               std::to_string(values.size()) + " values given";
    // A scratch record: encode_value writes a field at its place in a record, and the key bytes
    // are then copied from there.
    std::vector<uint8_t> rec(s.layout.record_length + 256, 0);
    target->assign(size_t(x.key_length) + 4, 0);
    int at = 0;
    *bytes = 0;
    for (size_t g = 0; g < x.segments.size(); ++g) {
        const KSEG& seg = x.segments[g];
        if (g < values.size()) {
            int fi = x.fields[g];
            if (fi < 0) return "index \"" + x.name + "\": its segment " + std::to_string(g) + " is not a field lxq knows";
            const field_info& f = s.layout.fields[size_t(fi)];
            const bool text = f.kind == VK_TEXT || f.kind == VK_ITEXT || f.is_variable();
            // Cut to the key's bytes, a longer prefix would also find the
            // keys of values that only begin with what is left of it.
            if (partial && text && values[g].size() > size_t(seg.length))
                return "--prefix \"" + values[g] + "\" is " + std::to_string(values[g].size()) + " bytes; index \"" +
                       x.name + "\" keeps " + std::to_string(seg.length) + " of field " + f.name;
            if (f.is_variable()) {
                // A variable field's key bytes: the text, cut or blank-padded.
                std::memset(target->data() + at, ' ', size_t(seg.length));
                std::memcpy(target->data() + at, values[g].data(), std::min<size_t>(values[g].size(), size_t(seg.length)));
            } else {
                std::string why = encode_value(f, values[g], rec.data());
                if (!why.empty()) return f.name + ": " + why;
                std::memcpy(target->data() + at, rec.data() + f.offset, size_t(seg.length));
            }
            // Partial applies to the last value and to text alone; a number as last value still
            // fixes its whole segment.
            bool last = g + 1 == values.size();
            *bytes = at + ((last && partial && text)
                               ? int(std::min<size_t>(values[g].size(), size_t(seg.length)))
                               : seg.length);
        }
        at += seg.length;
    }
    // The conversion comes before the fill, so that the fill bytes stay exactly 0x00 or 0xFF and
    // bound the keys sharing the prefix. Filled earlier, they would be converted along with the
    // values.
    if (!TFRMKEY(x.keyno, target->data())) return "the target cannot be put in key form: " + error_text_of(engine_last_error());
    for (int i = *bytes; i < x.key_length; ++i) (*target)[size_t(i)] = fill;
    target->resize(size_t(x.key_length));
    return "";
}

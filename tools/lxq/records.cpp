// records.cpp: the commands on a set's records: create, import, export,
// get, scan, add, update, delete. All go through the engine's exported
// calls: CREIFIL and PUTDODA to create; OPNRFIL, GETIFIL and GETDODA to
// open; ADDREC, RWTREC, DELREC, SETCURI, GETCURP, GETCURK, TFRMKEY and
// the record searches and traversals (FRSREC ... GTEREC, LTEREC) for the
// rest; a scan by prefix walks a set (FRSSET or LSTSET, then NXTSET or
// PRVSET), and delete finds and deletes its records with one deletion
// batch (BATSET). Search targets are given in key form (built with
// TFRMKEY).
#include "tools/lxq/commands.h"

#include "engine/core/le.h"

#include "tools/lxq/common.h"
#include "tools/lxq/csv.h"
#include "tools/lxq/interrupt.h"
#include "tools/lxq/json.h"
#include "tools/lxq/params.h"
#include "tools/lxq/progress.h"
#include "tools/lxq/rawfile.h"
#include "tools/lxq/reserve.h"
#include "tools/lxq/set.h"

#include "engine/core/files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// ---- output ----------------------------------------------------------------------------

struct record_writer {
    // Borrowed, not owned: the layout must outlive the writer, and it has to be set before begin()
    // or put(), which read it without a null test.
    const set_layout* layout = nullptr;
    bool json = false;
    bool header = true;
    // Records put so far. It also decides the JSON separators, the limit in select_records and
    // whether get reports that nothing was found.
    uint64_t count = 0;
    std::string out;

    // put() calls this once the buffer passes 64 KiB and end() calls it for the rest, so a long
    // export never holds its whole output in memory. A writer dropped without end() loses what is
    // still buffered.
    void flush() {
        std::fwrite(out.data(), 1, out.size(), stdout);
        out.clear();
    }
    void begin() {
        if (json) {
            out += "[";
        } else if (header) {
            bool first = true;
            for (const field_info& f : layout->fields) {
                // VK_MARK entries are left out here and in both branches of put(), so header and
                // values stay in the same columns. The separator hangs on `first` and not on the
                // field's number, as a skipped entry may come before the first one written.
                if (f.kind == VK_MARK) continue;
                csv_put_field(&out, f.name, first);
                first = false;
            }
            csv_end_row(&out);
        }
    }
    void put(const record_buf& rec) {
        bool first = true;
        const std::vector<field_info>& fields = layout->fields;
        if (json) {
            // The comma belongs to the record that follows it, so no record needs to know whether
            // it is the last. Two records give "[", newline, "{...},", newline, "{...}", newline,
            // "]".
            out += count ? ",\n{" : "\n{";
            for (size_t i = 0; i < fields.size(); ++i) {
                if (fields[i].kind == VK_MARK) continue;
                json_put_key(&out, fields[i].name, first);
                out += record_json(*layout, int(i), rec);
                first = false;
            }
            out += "}";
        } else {
            for (size_t i = 0; i < fields.size(); ++i) {
                if (fields[i].kind == VK_MARK) continue;
                csv_put_field(&out, record_text(*layout, int(i), rec), first);
                first = false;
            }
            csv_end_row(&out);
        }
        ++count;
        if (out.size() > (1u << 16)) flush();
    }
    void end() {
        // Without records the bracket closes on the same line, which gives "[]", still a valid
        // JSON array.
        if (json) out += count ? "\n]\n" : "]\n";
        flush();
    }
};

// Runs before begin(), so an unknown format is refused before anything reaches standard output.
bool set_writer(const select_options& o, const set_layout* layout, record_writer* w) {
    if (o.format != "csv" && o.format != "json") {
        say_error("unknown format \"" + o.format + "\" (csv or json)");
        return false;
    }
    w->layout = layout;
    w->json = o.format == "json";
    w->header = o.header;
    return true;
}

// Reads a whole file into *text: "" or why not.
std::string read_file(const std::string& name, std::string* text) {
    int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    struct stat st;
    if (fstat(fd, &st) != 0) {
        ::close(fd);
        return std::strerror(errno);
    }
    text->resize(size_t(st.st_size));
    size_t got = 0;
    while (got < text->size()) {
        ssize_t n = ::read(fd, text->data() + got, text->size() - got);
        // A signal can interrupt the read before a byte has arrived; that is no error, and the
        // same read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += size_t(n);
    }
    ::close(fd);
    // The file may have become shorter since fstat. Cutting the text to the bytes received keeps
    // the zero bytes of the resize from reaching the CSV reader.
    text->resize(got);
    return "";
}

// Builds a record from NAME=VALUE assignments over `rec` (which holds the
// values not assigned). "" or what is wrong.
std::string apply_assignments(const set_layout& l, const std::vector<std::string>& a, record_buf* rec, bool refuse_serial) {
    for (const std::string& s : a) {
        // The first '=' separates, so the value may hold more of them: "note=a=b" sets note to
        // "a=b". "note=" passes an empty value to record_put.
        size_t eq = s.find('=');
        if (eq == std::string::npos) return "\"" + s + "\": give NAME=VALUE";
        std::string name = s.substr(0, eq);
        int fi = l.field(name);
        if (fi < 0) return "no field \"" + name + "\"";
        const field_info& f = l.fields[size_t(fi)];
        // Checked before record_put, so a refused serial number leaves the record's own value
        // untouched. Assignments that came earlier in the list have already been applied by then;
        // a caller must not store the record after an error.
        if (f.kind == VK_SERIAL && refuse_serial) return "field \"" + name + "\" is a serial number the engine assigns";
        std::string why = record_put(l, fi, s.substr(eq + 1), rec);
        if (!why.empty()) return name + ": " + why;
    }
    return "";
}

// Walks the records of index x (or the data file with x null) between the
// bounds, calling `each` with each whole record until it returns false.
// Returns 0 at the end of the range, else the engine's error.
struct range {
    std::vector<uint8_t> low, high;  // key-form bounds, compared over low_bytes / high_bytes
    // Zero means that the side has no bound: the walk then starts at the end of the file or index,
    // or runs on to it.
    int low_bytes = 0, high_bytes = 0;
    // Swaps the roles of the bounds: forward, low starts the walk and high ends it; in reverse,
    // high starts it and low ends it.
    bool reverse = false;
};

template <typename F>
int walk_range(const open_set& s, const index_info* x, const range& r, std::vector<uint8_t>* image, F each) {
    int16_t file = x ? x->keyno : s.datno;
    note_work(s.arg, files_read_by(s, x));
    int16_t rc;
    uint8_t* rec = image->data();
    if (!r.reverse) {
        rc = x && r.low_bytes ? GTEREC(file, const_cast<uint8_t*>(r.low.data()), rec) : FRSREC(file, rec);
    } else {
        rc = x && r.high_bytes ? LTEREC(file, const_cast<uint8_t*>(r.high.data()), rec) : LSTREC(file, rec);
    }
    std::vector<uint8_t> key(256);
    while (rc == 0) {
        if (interrupted()) return 0;  // at a record boundary: main ends the process by the signal
        // The whole record first: a key from the variable part is current only then.
        size_t n = 0;
        rc = set_read_whole(s, image, &n);
        if (rc) return rc;
        if (x) {
            int32_t len = 0;
            GETCURK(x->keyno, key.data(), &len);
            if (!r.reverse && r.high_bytes && std::memcmp(key.data(), r.high.data(), size_t(r.high_bytes)) > 0) return 0;
            if (r.reverse && r.low_bytes && std::memcmp(key.data(), r.low.data(), size_t(r.low_bytes)) < 0) return 0;
        }
        if (!each(image->data(), n)) return 0;
        rec = image->data();
        rc = r.reverse ? PRVREC(file, rec) : NXTREC(file, rec);
    }
    return rc == E_NO_KEY ? 0 : rc;
}

// Walks the set of index x whose keys begin with the first `bytes` bytes of
// `target` (key form), from its first record on (FRSSET, NXTSET) or from its
// last backwards (LSTSET, PRVSET), calling `each` with each whole record
// until it returns false. Returns 0 at the set's edge, else the engine's
// error.
template <typename F>
int walk_set(const open_set& s, const index_info& x, std::vector<uint8_t> target, int bytes, bool reverse,
             std::vector<uint8_t>* image, F each) {
    note_work(s.arg, files_read_by(s, &x));
    uint8_t* rec = image->data();
    int16_t rc = reverse ? LSTSET(x.keyno, target.data(), rec, int16_t(bytes))
                         : FRSSET(x.keyno, target.data(), rec, int16_t(bytes));
    while (rc == 0) {
        if (interrupted()) return 0;  // at a record boundary: main ends the process by the signal
        size_t n = 0;
        rc = set_read_whole(s, image, &n);
        if (rc) return rc;
        if (!each(image->data(), n)) return 0;
        rec = image->data();
        rc = reverse ? PRVSET(x.keyno, rec) : NXTSET(x.keyno, rec);
    }
    return rc == E_NO_KEY ? 0 : rc;
}

// Returns the index's place in layout.indexes, or a negative number with the message already
// printed; callers just clean up and leave.
int find_index(const open_set& s, const std::string& name) {
    int i = s.layout.index(name);
    if (i < 0) {
        std::string names;
        for (const index_info& x : s.layout.indexes) names += (names.empty() ? "" : ", ") + x.name;
        say_error(s.path + ": no index \"" + name + "\" (" + (names.empty() ? "the set has none" : names) + ")");
    }
    return i;
}

}  // namespace

// ---- create ----------------------------------------------------------------------------------

int cmd_create(const create_options& o) {
    if (!o.params.empty()) {
        if (!o.set.empty() || !o.fields.empty() || !o.indexes.empty() || !o.in_host.empty()) {
            say_error("create --params: the parameter file describes every set; give no SET, --field, --index or --in");
            return EXIT_FAILED;
        }
        interrupt_catch();  // the files are made whole, then main ends the process by the signal
        return params_create(o.params);
    }
    if (o.set.empty() || o.fields.empty()) {
        say_error("create: give SET and at least one --field (or --params FILE)");
        return EXIT_FAILED;
    }
    set_layout l;
    std::string why;
    if (!layout_from_definitions(o.fields, o.indexes, &l, &why)) {
        say_error("create: " + why);
        return EXIT_FAILED;
    }
    std::string base = o.set;
    if (base.size() > 4 && base.compare(base.size() - 4, 4, ".dat") == 0) base.resize(base.size() - 4);
    // In a host the set's files are its members SET.dat and SET.idx; the
    // host is made first when it is not there, and the engine takes its
    // node size.
    int sectors = 16;
    bool host_made = false;
    if (!o.in_host.empty()) {
        if (base.find('!') != std::string::npos || base.empty()) {
            say_error("create: the set's name \"" + base + "\" in a host may not hold '!'");
            return EXIT_FAILED;
        }
        raw_file hf;
        file_header hh;
        std::string why;
        if (raw_open(&hf, o.in_host, &why)) {
            const bool read = raw_header(&hf, 0, &hh);
            raw_close(&hf);
            if (!read || hh.superfile_kind != SUPERFILE_HOST) {
                say_error("create: " + o.in_host + " is not a superfile host");
                return EXIT_FAILED;
            }
            sectors = hh.node_size / SECTOR_SIZE;
        } else {
            host_made = true;
        }
        base = o.in_host + "!" + base;
    }
    // Both file names whole, or nothing is created: the engine would cut them.
    for (const char* ext : {".dat", ".idx"}) {
        std::string too_long = name_too_long(base + ext);
        if (!too_long.empty()) {
            say_error("create: the set's name is too long: " + too_long + " (a set name of at most " +
                      std::to_string(FILE_NAME_LONGEST - 4) + " bytes, folders included; nothing was created)");
            return EXIT_FAILED;
        }
    }
    interrupt_catch();  // the set is made whole, then main ends the process by the signal
    int rc = engine_start(sectors);
    if (rc) {
        say_error("the engine does not start: " + error_text_of(rc));
        return EXIT_FAILED;
    }
    if (host_made) {
        rc = CREDAT(0, o.in_host.c_str(), 0, 0, FM_SUPERFILE);
        if (!rc) rc = CLSFIL(0, 0);
        if (rc) {
            say_error("create: the host " + o.in_host + " cannot be made: " + error_text_of(rc));
            engine_stop();
            return EXIT_FAILED;
        }
    }
    // A host this call made goes again when the set cannot be made in it.
    auto drop_new_host = [&] {
        if (host_made) std::remove(o.in_host.c_str());
    };
    std::vector<IKEY> keys(l.indexes.size());
    for (size_t i = 0; i < l.indexes.size(); ++i) {
        index_info& x = l.indexes[i];
        keys[i] = IKEY{int16_t(x.key_length), int16_t(x.compress ? 0x0C : 0), int16_t(x.duplicates ? 1 : 0), 0, 0,
                       int16_t(x.segments.size()), x.segments.data(), const_cast<char*>(x.name.c_str()), nullptr,
                       nullptr, nullptr};
    }
    std::string first_field, last_field;
    for (const field_info& f : l.fields) {
        if (f.kind == VK_MARK) continue;
        if (first_field.empty()) first_field = f.name;
        last_field = f.name;
    }
    int16_t data_mode = l.var_count ? int16_t(FM_VARIABLE) : int16_t(FM_EXCLUSIVE);
    IFIL ifil{const_cast<char*>(base.c_str()), -1, int16_t(l.record_length), 0, data_mode, int16_t(keys.size()),
              0, FM_EXCLUSIVE, keys.empty() ? nullptr : keys.data(), const_cast<char*>(first_field.c_str()),
              const_cast<char*>(last_field.c_str()), -1};
    rc = CREIFIL(&ifil);
    if (rc) {
        const QNGV_HEAD* gv = static_cast<const QNGV_HEAD*>(GETQUARNGV());
        say_error("create " + base + ": " + error_text_of(rc) + (gv ? " (file " + std::to_string(gv->isam_file) + ")" : ""));
        engine_stop();
        drop_new_host();
        return EXIT_FAILED;
    }
    std::vector<DODA> doda = layout_doda(l);
    rc = PUTDODA(ifil.open_file_no, doda.data(), int16_t(doda.size()));
    if (rc) {
        say_error("create " + base + ": the field description is not stored: " + error_text_of(rc));
        DELIFIL(&ifil);
        engine_stop();
        drop_new_host();
        return EXIT_FAILED;
    }
    rc = CLIFIL(&ifil);
    engine_stop();
    if (rc) {
        say_error("create " + base + ": closing: " + error_text_of(rc));
        return EXIT_FAILED;
    }
    if (l.var_count) {
        std::printf("created %s.dat (variable-length records: a fixed part of %u bytes, %zu fields)", base.c_str(),
                    l.record_length, l.fields.size() - 1);
    } else {
        std::printf("created %s.dat (%u-byte records, %zu fields)", base.c_str(), l.record_length, l.fields.size() - 1);
    }
    if (!l.indexes.empty()) std::printf(" and %s.idx (%zu indexes)", base.c_str(), l.indexes.size());
    if (!o.in_host.empty())
        std::printf(", members of the superfile host %s%s", o.in_host.c_str(), host_made ? " (made for them)" : "");
    std::printf("\n");
    return EXIT_OK;
}

// ---- import ----------------------------------------------------------------------------------

namespace {

// Held back room on the set's file system: at least this much, or the
// import does not start (the disk is full).
constexpr uint64_t LEAST_ROOM = 64 * 1024;

// The writing side of an import. Records go in one at a time. A transfer
// that fails stops the import (the next record would fail the same way);
// on a full disk the held back room is given back so that the engine can
// write what its buffers hold and close the set. When less room could be
// held than the buffers may hold unwritten, the set is closed and opened
// again whenever the files have grown by half the room since it was last
// closed, so that what is unwritten always fits into the room.
struct import_writer {
    open_set* s = nullptr;
    space_reserve room;
    uint64_t reopen_every = 0;   // bytes of growth between closes; 0: never
    uint64_t used_at_reopen = 0;
    uint32_t stop_line = 0;      // the row the import stopped at (0: none)
    bool stop_after = false;     // that row is in the set, the rows after it are not
    std::string stop;            // why, as the message says it
};

// Bytes the set's files use now (logical_end + 1 of each).
uint64_t bytes_used(const open_set& s) {
    int32_t n = GETFIL(s.datno, 10);
    uint64_t total = n > 0 ? uint64_t(n) : 0;
    for (size_t i = 0; i < s.layout.indexes.size(); ++i) {
        if (i > 0 && i < s.file_of_index.size() && s.file_of_index[i] == s.file_of_index[i - 1]) continue;
        n = GETFIL(s.layout.indexes[i].keyno, 10);
        if (n > 0) total += uint64_t(n);
    }
    return total;
}

// Holds back room for the set of `w`: "" or why the import cannot start.
std::string writer_begin(import_writer* w, open_set* s) {
    w->s = s;
    const uint64_t want = engine_unwritten_most(s->sectors);
    std::string folder = s->path.find('/') == std::string::npos ? "." : s->path.substr(0, s->path.rfind('/') + 1);
    std::string why;
    uint64_t held = reserve_take(&w->room, folder, want, LEAST_ROOM, &why);
    if (held == 0 && w->room.no_room)
        return s->path + ": the disk is full (" + std::strerror(ENOSPC) + "): its file system has less than " +
               grouped(2 * LEAST_ROOM / 1024) + " KB free; nothing imported";
    // Without a file for the room (a folder that cannot hold one) the
    // import goes on as the engine alone would.
    if (held > 0 && held < want) w->reopen_every = held / 2;
    w->used_at_reopen = bytes_used(*s);
    return "";
}

// Notes why the import stops at (or `after`) the row of `line`, from the
// engine's error words.
void writer_stop(import_writer* w, uint32_t line, bool after) {
    const QNGV_HEAD* gv = static_cast<const QNGV_HEAD*>(GETQUARNGV());
    const std::string file = gv && gv->isam_error ? file_path_of(*w->s, gv->isam_file) : w->s->path;
    w->stop_line = line;
    w->stop_after = after;
    if (engine_disk_full()) {
        w->stop = file + ": the disk is full (" + std::strerror(ENOSPC) + ")";
        reserve_give_back(&w->room);
    } else {
        w->stop = file + ": " + error_text_of(engine_last_error());
    }
}

enum class add_result { added, refused, stopped };

// Adds one record of row `line`: added (*position gets where it is);
// refused (the row's own fault, in the engine's error words); stopped
// (writer_stop has said why). A record added before the set's close and
// open again fail is added, with the stop noted: stop_line is then set, and
// the set may be closed (datno -1).
add_result writer_add(import_writer* w, std::vector<uint8_t>* rec, uint32_t line, uint32_t* position) {
    if (set_add(*w->s, rec) != 0) {
        if (!is_transfer_error(engine_last_error())) return add_result::refused;
        writer_stop(w, line, false);
        return add_result::stopped;
    }
    *position = GETCURP(w->s->datno);
    if (w->reopen_every && bytes_used(*w->s) - w->used_at_reopen >= w->reopen_every) {
        if (reopen_set(w->s) != 0) {
            writer_stop(w, line, true);
            return add_result::added;
        }
        w->used_at_reopen = bytes_used(*w->s);
    }
    return add_result::added;
}

// "the import stopped at in.csv:12"
std::string stop_words(const import_writer& w, const std::string& csv) {
    return w.stop + ": the import stopped " + (w.stop_after ? "after " : "at ") + csv + ":" + std::to_string(w.stop_line);
}

// Closes the set: EXIT_OK, or EXIT_FAILED with the message printed. A
// close that a full disk refuses is tried again with the room given back.
int writer_close(import_writer* w) {
    if (w->s->datno < 0) {  // closed by a failed reopen
        reserve_give_back(&w->room);
        return EXIT_OK;
    }
    int rc = close_set(w->s);
    if (rc && engine_disk_full() && reserve_give_back(&w->room)) rc = close_set(w->s);
    reserve_give_back(&w->room);
    if (rc == 0) return EXIT_OK;
    say_error(w->s->path + ": the set could not be closed: " +
              (engine_disk_full() ? "the disk is full (" + std::string(std::strerror(ENOSPC)) + ")" : error_text_of(rc)) +
              "; its last changes are lost: make room and run lxq check " + w->s->arg);
    engine_stop();
    interrupt_release();
    return EXIT_FAILED;
}

}  // namespace

int cmd_import(const import_options& o) {
    std::string text;
    std::string why = read_file(o.csv, &text);
    if (!why.empty()) {
        say_error(o.csv + ": " + why);
        return EXIT_FAILED;
    }
    open_set s;
    if (int st = open_set_named(o.set, false, &s, o.params)) return st;
    const set_layout& l = s.layout;
    csv_reader r;
    csv_begin(&r, text);
    csv_row row;
    if (!csv_next(&r, &row) || !row.error.empty()) {
        say_error(o.csv + ": no header row" + (row.error.empty() ? "" : ": " + row.error));
        close_set(&s);
        return EXIT_FAILED;
    }
    std::vector<int> column_field;
    for (const std::string& name : row.fields) {
        int fi = l.field(name);
        if (fi < 0) {
            std::string names;
            for (const field_info& f : l.fields)
                if (f.kind != VK_MARK) names += (names.empty() ? "" : ", ") + f.name;
            say_error(o.csv + ": column \"" + name + "\" is not a field of the set (" + names + ")");
            close_set(&s);
            return EXIT_FAILED;
        }
        for (int seen : column_field)
            if (seen == fi) {
                // Two columns for one field: one of them would be dropped without a word.
                say_error(o.csv + ": column \"" + name + "\" is given twice");
                close_set(&s);
                return EXIT_FAILED;
            }
        column_field.push_back(fi);
    }
    import_writer writer;
    why = writer_begin(&writer, &s);
    if (!why.empty()) {
        say_error(why);
        close_set(&s);
        return EXIT_FAILED;
    }
    record_buf blank;
    record_clear(l, &blank);
    uint64_t rejected = 0, added = 0;
    progress bar;
    note_work(s.arg, files_read_by(s, nullptr) + (s.index_files.empty() ? "" : ", " + s.index_files[0]), &bar);
    auto reject = [&](uint32_t line, const std::string& what) {
        ++rejected;
        progress_clear(&bar);  // the report gets a line of its own, not the bar's
        std::fprintf(stderr, "%s:%u: %s\n", o.csv.c_str(), line, what.c_str());
    };
    // A row as a record image: "" or what is wrong with it.
    record_buf work;
    auto build = [&](const csv_row& rw, std::vector<uint8_t>* image) -> std::string {
        if (!rw.error.empty()) return "malformed CSV: " + rw.error;
        if (rw.fields.size() != column_field.size())
            return std::to_string(rw.fields.size()) + " fields, the header has " + std::to_string(column_field.size());
        work.fixed = blank.fixed;
        work.vars = blank.vars;
        for (size_t c = 0; c < rw.fields.size(); ++c) {
            const field_info& f = l.fields[size_t(column_field[c])];
            if (f.kind == VK_SERIAL) continue;  // the engine numbers the records
            std::string w = record_put(l, column_field[c], rw.fields[c], &work);
            if (!w.empty()) return "column \"" + f.name + "\": " + w;
        }
        record_image(l, work, image);
        return "";
    };
    progress_begin(&bar, text.size(), o.quiet ? UINT64_MAX : (1u << 20));
    int stop_signal = 0;         // the signal that stopped the rows
    uint32_t signal_line = 0;
    int status = EXIT_OK;
    if (!o.strict) {
        std::vector<uint8_t> rec;
        uint64_t rows = 0;
        while (writer.stop_line == 0 && csv_next(&r, &row)) {
            if ((stop_signal = interrupted()) != 0) {
                signal_line = row.line;
                break;
            }
            ++rows;
            std::string w = build(row, &rec);
            if (!w.empty()) {
                reject(row.line, w);
            } else {
                uint32_t at = 0;
                switch (writer_add(&writer, &rec, row.line, &at)) {
                case add_result::added: ++added; break;
                case add_result::refused: reject(row.line, engine_error_words(s)); break;
                case add_result::stopped: break;
                }
            }
            if ((rows & 1023) == 0) progress_update(&bar, csv_position(&r), rows);
        }
        progress_end(&bar);
        if (rejected) status = EXIT_PROBLEM;
    } else {
        // All rows are checked before the first is added; a row the engine
        // refuses, a stop and a signal take back every record added before.
        std::vector<uint8_t> records, rec;
        std::vector<size_t> starts;  // record i is records[starts[i] .. starts[i + 1])
        std::vector<uint32_t> lines;
        while (csv_next(&r, &row)) {
            std::string w = build(row, &rec);
            if (!w.empty()) reject(row.line, w);
            starts.push_back(records.size());
            records.insert(records.end(), rec.begin(), rec.end());
            lines.push_back(row.line);
        }
        starts.push_back(records.size());
        size_t n = lines.size();
        std::vector<uint32_t> positions;
        positions.reserve(n);
        bool refused = false;
        for (size_t i = 0; i < n && rejected == 0; ++i) {
            if ((stop_signal = interrupted()) != 0) {
                signal_line = lines[i];
                break;
            }
            rec.assign(records.begin() + starts[i], records.begin() + starts[i + 1]);
            uint32_t at = 0;
            add_result a = writer_add(&writer, &rec, lines[i], &at);
            if (a == add_result::refused) {
                reject(lines[i], engine_error_words(s));
                refused = true;
                break;
            }
            if (a == add_result::added) positions.push_back(at);
            if (writer.stop_line) break;
            if ((i & 1023) == 0) progress_update(&bar, uint64_t(i) * text.size() / (n ? n : 1), i);
        }
        progress_end(&bar);
        if (refused || rejected || stop_signal || writer.stop_line) {
            for (size_t i = positions.size(); i-- > 0;) {
                rec.assign(records.begin() + starts[i], records.begin() + starts[i + 1]);
                if (s.datno < 0 || SETCURI(s.datno, positions[i], rec.data(), int32_t(rec.size())) != 0 ||
                    set_delete(s) != 0) {
                    say_error("import: taking back the records added failed: " + engine_error_words(s) +
                              "; run lxq check " + s.arg);
                    writer_close(&writer);
                    return EXIT_FAILED;
                }
            }
            if (writer.stop_line) say_error(stop_words(writer, o.csv));
            if (writer_close(&writer) != EXIT_OK) return EXIT_FAILED;
            std::string why_nothing = stop_signal ? std::string("interrupted by ") + signal_name(stop_signal)
                                      : writer.stop_line ? std::string("the import stopped")
                                      : (rejected == 1 ? "1 row" : grouped(rejected) + " rows") + " rejected";
            std::fprintf(stderr, "%s: nothing imported (--strict): %s\n", o.csv.c_str(), why_nothing.c_str());
            return writer.stop_line ? EXIT_FAILED : EXIT_PROBLEM;
        }
        added = positions.size();
    }
    if (writer.stop_line) {
        say_error(stop_words(writer, o.csv) + "; the rows before are in the set");
        status = EXIT_FAILED;
    }
    if (writer_close(&writer) != EXIT_OK) status = EXIT_FAILED;
    std::printf("imported %s records into %s", grouped(added).c_str(), s.path.c_str());
    if (rejected) std::printf(", %s rows rejected", grouped(rejected).c_str());
    std::printf("\n");
    if (stop_signal)
        std::fprintf(stderr, "lxq: %s:%u: interrupted by %s: the rows before it are in the set, which is closed\n",
                     o.csv.c_str(), signal_line, signal_name(stop_signal));
    return status;
}

// ---- export, get, scan ----------------------------------------------------------------------------

namespace {

int select_records(const select_options& o, bool is_get) {
    open_set s;
    if (int st = open_set_named(o.set, true, &s, o.params)) return st;
    record_writer w;
    if (!set_writer(o, &s.layout, &w)) {
        close_set(&s);
        return EXIT_FAILED;
    }
    const index_info* x = nullptr;
    if (!o.index.empty()) {
        int i = find_index(s, o.index);
        if (i < 0) {
            close_set(&s);
            return EXIT_FAILED;
        }
        x = &s.layout.indexes[size_t(i)];
    }
    range r;
    r.reverse = o.reverse;
    std::string why;
    if (x) {
        if (is_get) {
            why = build_target(s, *x, o.values, false, 0x00, &r.low, &r.low_bytes);
            if (why.empty()) why = build_target(s, *x, o.values, false, 0xFF, &r.high, &r.high_bytes);
        } else if (o.has_prefix) {
            why = build_target(s, *x, o.prefix, true, 0x00, &r.low, &r.low_bytes);
        } else {
            if (o.has_from) why = build_target(s, *x, o.from, false, 0x00, &r.low, &r.low_bytes);
            if (why.empty() && o.has_to) why = build_target(s, *x, o.to, false, 0xFF, &r.high, &r.high_bytes);
        }
    }
    if (!why.empty()) {
        say_error(why);
        close_set(&s);
        return EXIT_FAILED;
    }
    std::vector<uint8_t> image(s.layout.record_length + 256);
    record_buf rec;
    w.begin();
    int64_t limit = o.limit;
    auto put = [&](const uint8_t* p, size_t n) {
        if (limit >= 0 && int64_t(w.count) >= limit) return false;
        record_split(s.layout, p, n, &rec);
        w.put(rec);
        return true;
    };
    int rc = x && o.has_prefix && !is_get ? walk_set(s, *x, r.low, r.low_bytes, r.reverse, &image, put)
                                          : walk_range(s, x, r, &image, put);
    w.end();
    int status = EXIT_OK;
    if (rc) {
        say_error(s.path + ": " + engine_error_words(s));
        status = EXIT_FAILED;
    } else if (is_get && w.count == 0) {
        std::fprintf(stderr, "lxq: no record found\n");
        status = EXIT_PROBLEM;
    }
    close_set(&s);
    return status;
}

}  // namespace

// Export and scan run the same code; what sets them apart is the options they are called with.
int cmd_export(const select_options& o) { return select_records(o, false); }
int cmd_get(const select_options& o) { return select_records(o, true); }
int cmd_scan(const select_options& o) { return select_records(o, false); }

// ---- add, update, delete -------------------------------------------------------------------------

int cmd_add(const change_options& o) {
    open_set s;
    if (int st = open_set_named(o.set, false, &s, o.params)) return st;
    record_buf rec;
    record_clear(s.layout, &rec);
    std::string why = apply_assignments(s.layout, o.assignments, &rec, true);
    if (!why.empty()) {
        say_error("add: " + why);
        close_set(&s);
        return EXIT_FAILED;
    }
    int status = EXIT_OK;
    std::vector<uint8_t> image;
    record_image(s.layout, rec, &image);
    if (set_add(s, &image) != 0) {
        say_error("add: refused: " + engine_error_words(s));
        status = EXIT_PROBLEM;
    } else {
        record_split(s.layout, image.data(), image.size(), &rec);  // with its serial number
        record_writer w;
        w.layout = &s.layout;
        w.begin();
        w.put(rec);
        w.end();
    }
    return close_changed_set(&s, status);
}

namespace {

// Finds the records with key values `key` in index `name`: their positions
// and images. false with the message printed when the key is bad.
bool find_matches(const open_set& s, const std::string& name, const std::vector<std::string>& key,
                  std::vector<uint32_t>* positions, std::vector<std::vector<uint8_t>>* images, int* rc) {
    int i = find_index(s, name);
    if (i < 0) return false;
    const index_info& x = s.layout.indexes[size_t(i)];
    range r;
    std::string why = build_target(s, x, key, false, 0x00, &r.low, &r.low_bytes);
    if (why.empty()) why = build_target(s, x, key, false, 0xFF, &r.high, &r.high_bytes);
    if (!why.empty()) {
        say_error(why);
        return false;
    }
    std::vector<uint8_t> image(s.layout.record_length + 256);
    *rc = walk_range(s, &x, r, &image, [&](const uint8_t* p, size_t n) {
        // The walk finishes before its caller changes anything. Rewriting a key or deleting during
        // the walk would disturb the traversal that is to find the next match.
        positions->push_back(GETCURP(s.datno));
        // A copy is needed, as the walk reads each following record into the same buffer.
        images->emplace_back(p, p + n);
        return true;
    });
    // True means only that the key was usable. The walk may still have failed, so the caller must
    // look at *rc as well.
    return true;
}

}  // namespace

namespace {

// Opens the set and finds the records `o` names, refusing several unless
// --all: EXIT_OK with the set open and *pos / *img filled, else the
// status with the message printed and the set closed.
int open_matches(const change_options& o, const char* verb, open_set* s, std::vector<uint32_t>* pos,
                 std::vector<std::vector<uint8_t>>* img) {
    if (int st = open_set_named(o.set, false, s, o.params)) return st;
    int rc = 0;
    int status = EXIT_OK;
    if (!find_matches(*s, o.index, o.key, pos, img, &rc)) {
        status = EXIT_FAILED;
    } else if (rc) {
        say_error(std::string(verb) + ": " + engine_error_words(*s));
        status = EXIT_FAILED;
    } else if (pos->empty()) {
        std::fprintf(stderr, "lxq: no record found\n");
        status = EXIT_PROBLEM;
    } else if (pos->size() > 1 && !o.all) {
        say_error(std::string(verb) + ": " + std::to_string(pos->size()) + " records have that key (give --all to " +
                  verb + " them all)");
        status = EXIT_PROBLEM;
    }
    if (status != EXIT_OK) close_set(s);
    return status;
}

}  // namespace

int cmd_update(const change_options& o) {
    open_set s;
    std::vector<uint32_t> pos;
    std::vector<std::vector<uint8_t>> img;
    int status = open_matches(o, "update", &s, &pos, &img);
    if (status != EXIT_OK) return status;
    record_writer w;
    w.layout = &s.layout;
    w.begin();
    for (size_t i = 0; i < pos.size() && status == EXIT_OK && !interrupted(); ++i) {
        record_buf rec;
        record_split(s.layout, img[i].data(), img[i].size(), &rec);
        std::string why = apply_assignments(s.layout, o.assignments, &rec, true);
        std::vector<uint8_t> image;
        record_image(s.layout, rec, &image);
        if (!why.empty()) {
            say_error("update: " + why);
            status = EXIT_FAILED;
        } else if (SETCURI(s.datno, pos[i], img[i].data(), int32_t(img[i].size())) != 0 ||
                   set_rewrite(s, &image) != 0) {
            say_error("update: refused: " + engine_error_words(s));
            status = EXIT_PROBLEM;
        } else {
            w.put(rec);
        }
    }
    w.end();
    return close_changed_set(&s, status);
}

// One batch finds the records with the key (every key that begins with the
// bytes the values fix) and deletes them with their keys. Without --all a
// retrieval batch of their positions counts them first and deletes the one
// it found, or refuses several.
int cmd_delete(const change_options& o) {
    open_set s;
    if (int st = open_set_named(o.set, false, &s, o.params)) return st;
    int i = find_index(s, o.index);
    if (i < 0) {
        close_set(&s);
        return EXIT_FAILED;
    }
    const index_info& x = s.layout.indexes[size_t(i)];
    std::vector<uint8_t> target;
    int bytes = 0;
    std::string why = build_target(s, x, o.key, false, 0x00, &target, &bytes);
    if (!why.empty()) {
        say_error(why);
        close_set(&s);
        return EXIT_FAILED;
    }
    std::vector<uint8_t> rq(BATRQ_TARGET + target.size(), 0);
    put_u16(rq.data() + BATRQ_PREFIX, uint16_t(bytes));
    std::memcpy(rq.data() + BATRQ_TARGET, target.data(), target.size());
    note_work(s.arg, files_read_by(s, &x));
    int rc = 0;
    if (!o.all) {
        uint8_t positions[8];
        rc = BATSET(x.keyno, rq.data(), positions, sizeof positions, BAT_RETRIEVE | BAT_POSITIONS);
        const uint32_t matched = get_u32(rq.data() + BATRQ_MATCHED);
        if (rc == 0 && matched > 1) {
            BATSET(x.keyno, nullptr, nullptr, 0, BAT_CANCEL);
            say_error("delete: " + std::to_string(matched) + " records have that key (give --all to delete them all)");
            close_set(&s);
            return EXIT_PROBLEM;
        }
    }
    if (rc == 0) rc = BATSET(x.keyno, rq.data(), nullptr, 0, BAT_DELETE);
    const uint32_t done = rc == E_NO_KEY ? 0 : get_u32(rq.data() + BATRQ_PLACED);
    int status = EXIT_OK;
    if (rc == E_NO_KEY) {
        std::fprintf(stderr, "lxq: no record found\n");
        status = EXIT_PROBLEM;
    } else if (rc) {
        say_error("delete: refused: " + engine_error_words(s));
        status = EXIT_PROBLEM;
    }
    BATSET(x.keyno, nullptr, nullptr, 0, BAT_CANCEL);  // a retrieval that found nothing, or a deletion that stopped
    if (status == EXIT_OK || done) std::printf("deleted %s record%s\n", grouped(done).c_str(), done == 1 ? "" : "s");
    return close_changed_set(&s, status);
}


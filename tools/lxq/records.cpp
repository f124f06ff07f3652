// records.cpp: the commands on a set's records: create, import, export,
// get, scan, add, update, delete. All go through the engine's exported
// calls: CREIFIL and PUTDODA to create; OPNRFIL, GETIFIL and GETDODA to
// open; ADDREC, RWTREC, DELREC, SETCURI, GETCURP, GETCURK, TFRMKEY and
// the record searches and traversals (FRSREC ... GTEREC, LTEREC) for the
// rest. Search targets are given in key form (built with TFRMKEY).
#include "tools/lxq/commands.h"

#include "tools/lxq/common.h"
#include "tools/lxq/csv.h"
#include "tools/lxq/json.h"
#include "tools/lxq/progress.h"
#include "tools/lxq/set.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// ---- output ----------------------------------------------------------------------------

struct record_writer {
    const set_layout* layout = nullptr;
    bool json = false;
    bool header = true;
    uint64_t count = 0;
    std::string out;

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
        if (json) out += count ? "\n]\n" : "]\n";
        flush();
    }
};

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
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += size_t(n);
    }
    ::close(fd);
    text->resize(got);
    return "";
}

// Builds a record from NAME=VALUE assignments over `rec` (which holds the
// values not assigned). "" or what is wrong.
std::string apply_assignments(const set_layout& l, const std::vector<std::string>& a, record_buf* rec, bool refuse_serial) {
    for (const std::string& s : a) {
        size_t eq = s.find('=');
        if (eq == std::string::npos) return "\"" + s + "\": give NAME=VALUE";
        std::string name = s.substr(0, eq);
        int fi = l.field(name);
        if (fi < 0) return "no field \"" + name + "\"";
        const field_info& f = l.fields[size_t(fi)];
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
    int low_bytes = 0, high_bytes = 0;
    bool reverse = false;
};

template <typename F>
int walk_range(const open_set& s, const index_info* x, const range& r, std::vector<uint8_t>* image, F each) {
    int16_t file = x ? x->keyno : s.datno;
    int16_t rc;
    uint8_t* rec = image->data();
    if (!r.reverse) {
        rc = x && r.low_bytes ? GTEREC(file, const_cast<uint8_t*>(r.low.data()), rec) : FRSREC(file, rec);
    } else {
        rc = x && r.high_bytes ? LTEREC(file, const_cast<uint8_t*>(r.high.data()), rec) : LSTREC(file, rec);
    }
    std::vector<uint8_t> key(256);
    while (rc == 0) {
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
    set_layout l;
    std::string why;
    if (!layout_from_definitions(o.fields, o.indexes, &l, &why)) {
        say_error("create: " + why);
        return EXIT_FAILED;
    }
    std::string base = o.set;
    if (base.size() > 4 && base.compare(base.size() - 4, 4, ".dat") == 0) base.resize(base.size() - 4);
    int rc = engine_start(16);
    if (rc) {
        say_error("the engine does not start: " + error_text_of(rc));
        return EXIT_FAILED;
    }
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
        return EXIT_FAILED;
    }
    std::vector<DODA> doda = layout_doda(l);
    rc = PUTDODA(ifil.open_file_no, doda.data(), int16_t(doda.size()));
    if (rc) {
        say_error("create " + base + ": the field description is not stored: " + error_text_of(rc));
        DELIFIL(&ifil);
        engine_stop();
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
    std::printf("\n");
    return EXIT_OK;
}

// ---- import ----------------------------------------------------------------------------------

int cmd_import(const import_options& o) {
    std::string text;
    std::string why = read_file(o.csv, &text);
    if (!why.empty()) {
        say_error(o.csv + ": " + why);
        return EXIT_FAILED;
    }
    open_set s;
    if (!open_set_named(o.set, false, &s)) return EXIT_FAILED;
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
    record_buf blank;
    record_clear(l, &blank);
    uint64_t rejected = 0, added = 0;
    progress bar;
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
    int status = EXIT_OK;
    if (!o.strict) {
        std::vector<uint8_t> rec;
        uint64_t rows = 0;
        while (csv_next(&r, &row)) {
            ++rows;
            std::string w = build(row, &rec);
            if (!w.empty()) {
                reject(row.line, w);
            } else if (set_add(s, &rec) != 0) {
                reject(row.line, engine_error_words(s));
            } else {
                ++added;
            }
            if ((rows & 1023) == 0) progress_update(&bar, csv_position(&r), rows);
        }
        progress_end(&bar);
        if (rejected) status = EXIT_PROBLEM;
    } else {
        // All rows are checked before the first is added; a row the engine
        // refuses takes back every record added before it.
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
        for (size_t i = 0; i < n && rejected == 0; ++i) {
            rec.assign(records.begin() + starts[i], records.begin() + starts[i + 1]);
            if (set_add(s, &rec) != 0) {
                reject(lines[i], engine_error_words(s));
                break;
            }
            positions.push_back(GETCURP(s.datno));
            if ((i & 1023) == 0) progress_update(&bar, uint64_t(i) * text.size() / (n ? n : 1), i);
        }
        progress_end(&bar);
        if (rejected) {
            for (size_t i = positions.size(); i-- > 0;) {
                rec.assign(records.begin() + starts[i], records.begin() + starts[i + 1]);
                if (SETCURI(s.datno, positions[i], rec.data(), int32_t(rec.size())) != 0 || set_delete(s) != 0) {
                    say_error("import: taking back the records added failed: " + engine_error_words(s) +
                              "; run lxq check");
                    close_set(&s);
                    return EXIT_FAILED;
                }
            }
            std::fprintf(stderr, "%s: nothing imported (--strict): %s rejected\n", o.csv.c_str(),
                         rejected == 1 ? "1 row" : (grouped(rejected) + " rows").c_str());
            close_set(&s);
            return EXIT_PROBLEM;
        }
        added = positions.size();
    }
    close_set(&s);
    std::printf("imported %s records into %s", grouped(added).c_str(), s.path.c_str());
    if (rejected) std::printf(", %s rows rejected", grouped(rejected).c_str());
    std::printf("\n");
    return status;
}

// ---- export, get, scan ----------------------------------------------------------------------------

namespace {

int select_records(const select_options& o, bool is_get) {
    open_set s;
    if (!open_set_named(o.set, true, &s)) return EXIT_FAILED;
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
            if (why.empty()) why = build_target(s, *x, o.prefix, true, 0xFF, &r.high, &r.high_bytes);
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
    int rc = walk_range(s, x, r, &image, [&](const uint8_t* p, size_t n) {
        if (limit >= 0 && int64_t(w.count) >= limit) return false;
        record_split(s.layout, p, n, &rec);
        w.put(rec);
        return true;
    });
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

int cmd_export(const select_options& o) { return select_records(o, false); }
int cmd_get(const select_options& o) { return select_records(o, true); }
int cmd_scan(const select_options& o) { return select_records(o, false); }

// ---- add, update, delete -------------------------------------------------------------------------

int cmd_add(const change_options& o) {
    open_set s;
    if (!open_set_named(o.set, false, &s)) return EXIT_FAILED;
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
    close_set(&s);
    return status;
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
        positions->push_back(GETCURP(s.datno));
        images->emplace_back(p, p + n);
        return true;
    });
    return true;
}

}  // namespace

namespace {

// Opens the set and finds the records `o` names, refusing several unless
// --all: EXIT_OK with the set open and *pos / *img filled, else the
// status with the message printed and the set closed.
int open_matches(const change_options& o, const char* verb, open_set* s, std::vector<uint32_t>* pos,
                 std::vector<std::vector<uint8_t>>* img) {
    if (!open_set_named(o.set, false, s)) return EXIT_FAILED;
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
    for (size_t i = 0; i < pos.size() && status == EXIT_OK; ++i) {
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
    close_set(&s);
    return status;
}

int cmd_delete(const change_options& o) {
    open_set s;
    std::vector<uint32_t> pos;
    std::vector<std::vector<uint8_t>> img;
    int status = open_matches(o, "delete", &s, &pos, &img);
    if (status != EXIT_OK) return status;
    uint64_t done = 0;
    for (size_t i = 0; i < pos.size(); ++i) {
        if (SETCURI(s.datno, pos[i], img[i].data(), int32_t(img[i].size())) != 0 || set_delete(s) != 0) {
            say_error("delete: refused: " + engine_error_words(s));
            status = EXIT_PROBLEM;
            break;
        }
        ++done;
    }
    std::printf("deleted %s record%s\n", grouped(done).c_str(), done == 1 ? "" : "s");
    close_set(&s);
    return status;
}

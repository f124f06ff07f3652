// Damaged copies of two small sets, one of fixed-length and one of
// variable-length records, each with three indexes in two index files (one
// of them a member) and a field description. Each copy has one kind of
// damage in one file: a header field set to an edge value, a 512-byte block
// zeroed, the file cut short, or a few random bytes changed. Every copy is
// opened and read as callers do: OPNRFIL with the record buffer sized from
// the stored description (GETIFIL), OPNIFIL with the caller's own
// description, and OPNFIL of each file with reads sized from its header;
// every ISAM read and step runs through every index and in physical order.
//
// Only error numbers may come out, into buffers of exactly the size the
// caller was told, and the only stop allowed is the internal-error stop for
// a node the engine did not write. The copies run in a forked child that
// reports each copy it starts and ends; a child that stops or dies is
// examined (its standard error says which stop it was) and the next child
// goes on from the copy after it. Under the sanitizers a stray read or
// write ends the child as well, and counts as a crash.
#include "engine/core/errors.h"
#include "engine/core/le.h"
#include "engine/index/node_pool.h"
#include "tests/engine/isam/isam_fixture.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>

namespace {

bool is_engine_error(int e) { return e == 0 || error_text(e) != nullptr; }

// ---- the two sets ----------------------------------------------------------------------------

constexpr int16_t FIXED_LENGTH = 24;  // id 0..3, name 4..11, filler 12..23
constexpr int16_t VARIABLE_FIXED = 8; // id 0..3, rest 4..7, then name and tag, each ended by 0
constexpr int RECORDS = 40;
constexpr uint32_t VARIABLE_BUFFER = 512;

struct built_set {
    bool variable = false;
    std::vector<std::string> files; // data file first
    std::vector<std::string> pristine;
    int16_t record_length = 0;
};

// One damaged copy.
enum damage_kind { D_FIELD, D_BLOCK, D_TRUNCATE, D_FLIPS };
struct damage {
    int set;
    int file;
    damage_kind kind;
    uint32_t at;     // field: byte offset in the file; block: its first byte; truncate: new length; flips: seed
    uint32_t size;   // field: 1, 2 or 4 bytes
    uint32_t value;  // field: the value written
};

std::string apply(const std::string& bytes, const damage& d) {
    std::string b = bytes;
    switch (d.kind) {
    case D_FIELD:
        for (uint32_t k = 0; k < d.size && d.at + k < b.size(); ++k) b[d.at + k] = char(d.value >> (8 * k));
        break;
    case D_BLOCK:
        for (uint32_t k = d.at; k < d.at + 512 && k < b.size(); ++k) b[k] = 0;
        break;
    case D_TRUNCATE: b.resize(std::min<size_t>(d.at, b.size())); break;
    case D_FLIPS: {
        std::mt19937 rng(d.at);
        const int n = 1 + int(rng() % 8);
        // Half the copies have their changes in the first 1024 bytes, where
        // the header, the resources and the first nodes lie.
        const size_t span = (rng() % 2) ? std::min<size_t>(b.size(), 1024) : b.size();
        for (int i = 0; i < n && span; ++i) b[rng() % span] = char(rng());
        break;
    }
    }
    return b;
}

// ---- reading a copy --------------------------------------------------------------------------

// What the calls of one copy gave: a digest of every result, and the first
// result that was not an error number.
struct run_result {
    uint64_t digest = 1469598103934665603ull;
    int bad = 0;  // a result that is not an error number (0 = none)
    std::map<int, int> errors;
    void add(uint64_t v) { digest = (digest ^ v) * 1099511628211ull; }
    // A status result (or error_code after a call that returns a position).
    void status(int rc) {
        add(uint64_t(uint32_t(rc)));
        if (!is_engine_error(rc) && !bad) bad = rc ? rc : -1;
        if (rc) ++errors[rc];
    }
};

// A heap buffer of exactly `n` bytes (at least 1), so that the sanitizers
// see a byte written past the size the caller was told.
struct exact_buffer {
    std::unique_ptr<uint8_t[]> p;
    explicit exact_buffer(size_t n) : p(new uint8_t[n ? n : 1]()) {}
    uint8_t* get() { return p.get(); }
};

// Every read and step of set d, with record buffers and search targets
// sized from `description`, as its caller knows it.
void isam_reads(int d, const IFIL* description, bool variable, run_result* r) {
    const int record_length = uint16_t(description->record_length);
    exact_buffer rec{size_t(record_length)};
    exact_buffer whole(VARIABLE_BUFFER);
    const int n = std::min<int>(description->index_count, 3);
    auto after_read = [&](int rc) {
        r->status(rc);
        if (rc == 0) r->add(get_u32(rec.get()));
        if (rc == 0 && variable) {
            r->add(GETVLEN(int16_t(d)));
            r->status(REDVREC(int16_t(d), whole.get(), VARIABLE_BUFFER));
        }
    };
    for (int i = -1; i < n; ++i) {
        const int16_t f = int16_t(d + 1 + i);
        after_read(FRSREC(f, rec.get()));
        for (int s = 0; s < RECORDS + 5; ++s) {
            int rc = NXTREC(f, rec.get());
            after_read(rc);
            if (rc) break;
        }
        after_read(LSTREC(f, rec.get()));
        for (int s = 0; s < RECORDS + 5; ++s) {
            int rc = PRVREC(f, rec.get());
            after_read(rc);
            if (rc) break;
        }
        after_read(RRDREC(int16_t(d), rec.get()));
        if (i < 0) continue;
        // Searches with targets in key form, as long as the index's keys.
        const uint16_t kl = uint16_t(description->indexes[i].key_length);
        exact_buffer target(kl);
        const char* values[] = {"0007", "0000", "9999", "ann     ", "zzzzzzzz"};
        for (const char* v : values) {
            std::memset(target.get(), ' ', kl);
            std::memcpy(target.get(), v, std::min<size_t>(std::strlen(v), kl));
            after_read(EQLREC(f, target.get(), rec.get()));
            after_read(GTEREC(f, target.get(), rec.get()));
            after_read(GTREC(f, target.get(), rec.get()));
            after_read(LTEREC(f, target.get(), rec.get()));
            after_read(LTREC(f, target.get(), rec.get()));
        }
    }
}

// Adds three records, rewrites the first one and deletes the one with id 7.
void isam_changes(int d, const IFIL* description, bool variable, run_result* r) {
    const int record_length = uint16_t(description->record_length);
    exact_buffer rec{size_t(record_length)};
    exact_buffer whole{VARIABLE_BUFFER};
    for (int i = 0; i < 3; ++i) {
        char id[5];
        std::snprintf(id, sizeof id, "%04d", 90 + i);
        std::memset(rec.get(), 'a' + i, size_t(record_length));
        std::memcpy(rec.get(), id, std::min<size_t>(4, size_t(record_length)));
        if (variable) {
            // The fixed part, then the two fields: a name and a tag of its own.
            uint8_t* v = whole.get();
            std::memset(v, 'w', VARIABLE_BUFFER);
            std::memcpy(v, rec.get(), size_t(record_length));
            v[record_length + 5] = 0;
            v[record_length + 7] = uint8_t('0' + i);
            v[record_length + 9] = 0;
            r->status(ADDVREC(int16_t(d), v, uint32_t(record_length + 10 + 20 * i)));
        } else {
            r->status(ADDREC(int16_t(d), rec.get()));
        }
    }
    if (FRSREC(int16_t(d + 1), rec.get()) == 0) {
        if (variable) {
            const uint32_t n = GETVLEN(int16_t(d));
            if (n > uint32_t(record_length) && n <= VARIABLE_BUFFER && REDVREC(int16_t(d), whole.get(), n) == 0) {
                whole.get()[record_length - 1] = 'z';
                r->status(RWTVREC(int16_t(d), whole.get(), n));
            }
        } else {
            rec.get()[record_length - 1] = 'z';
            r->status(RWTREC(int16_t(d), rec.get()));
        }
    }
    char seven[] = "0007";
    if (EQLREC(int16_t(d + 1), seven, rec.get()) == 0)
        r->status(variable ? DELVREC(int16_t(d)) : DELREC(int16_t(d)));
    r->status(state_current()->isam_error);
}

// OPNFIL of one file, then reads sized from its header.
void file_reads(const std::string& name, run_result* r) {
    constexpr int16_t f = 10;
    int rc = OPNFIL(f, name.c_str(), FM_OPEN_DIRTY | FM_READ_ONLY);
    r->status(rc);
    if (rc) return;
    global_state* g = state_current();
    const file_header h = g->fcb_table[f]->hdr;
    if (h.file_type == FILE_TYPE_FIXED) {
        exact_buffer rec(h.record_length);
        const uint32_t rl = h.record_length;
        const uint32_t first = rl ? (128 + rl - 1) / rl * rl : 128;
        for (uint32_t k = 0; k < 8; ++k) r->status(REDREC(f, first + k * rl, rec.get()));
        r->status(REDREC(f, h.delete_chain_head, rec.get()));
        r->status(REDREC(f, h.logical_end + 1 - rl, rec.get()));
        r->add(DATENT(f));
        r->add(SERIALNUM(f));
    } else if (h.file_type == FILE_TYPE_VARIABLE) {
        exact_buffer rec(VARIABLE_BUFFER);
        const uint32_t candidates[] = {h.node_size, h.node_size + 64u, h.delete_chain_head, h.logical_end,
                                       h.resource_anchor};
        for (uint32_t p : candidates) {
            r->add(GTVLEN(f, p));
            r->status(g->error_code);
            r->status(RDVREC(f, p, rec.get(), VARIABLE_BUFFER));
        }
    } else {
        for (int m = 0; m <= h.member_count; ++m) {
            const int16_t k = int16_t(f + m);
            exact_buffer key(g->fcb_table[k]->hdr.key_length);
            for (uint32_t p = FRSKEY(k, key.get()), s = 0; p && s < 200; p = NXTKEY(k, key.get()), ++s) r->add(p);
            r->status(g->error_code);
            for (uint32_t p = LSTKEY(k, key.get()), s = 0; p && s < 200; p = PRVKEY(k, key.get()), ++s) r->add(p);
            r->status(g->error_code);
            std::memset(key.get(), '0', g->fcb_table[k]->hdr.key_length);
            r->add(EQLKEY(k, key.get()));
            r->add(GTEKEY(k, key.get(), key.get()));
            r->status(g->error_code);
        }
    }
    r->status(CLSFIL(f, 0));
}

void start() {
    state_set_current(nullptr);
    ASSERT_EQ(0, INTISAMX(16, 20, 1, 8, 33, nullptr, nullptr, nullptr));
}

// OPNRFIL of the set whose data file is `data` with `mode`; then `use`
// with the description GETIFIL gives, as a caller that knows only the data
// file's name sizes its buffers; then CLRFIL.
template <class F>
void with_stored_description(const std::string& data, int16_t mode, run_result* r, F use) {
    int d = OPNRFIL(-1, data.c_str(), mode);
    r->status(d < 0 ? state_current()->isam_error : 0);
    if (d < 0) return;
    int32_t n = GETIFIL(int16_t(d), 0, nullptr);
    r->add(uint32_t(n));
    if (n > 0) {
        exact_buffer b{size_t(n)};
        if (GETIFIL(int16_t(d), n, b.get()) == n) use(d, reinterpret_cast<const IFIL*>(b.get()));
    }
    r->status(CLRFIL(int16_t(d)));
}

// Everything a caller does with one copy of set `s` (its files on disk).
run_result read_copy(const built_set& s, IFIL* caller_description) {
    run_result r;
    start();
    const std::string data = s.files[0];
    with_stored_description(data, FM_OPEN_DIRTY | FM_READ_ONLY, &r,
                            [&](int d, const IFIL* stored) { isam_reads(d, stored, s.variable, &r); });
    // Through the caller's own description.
    caller_description->open_file_no = -1;
    caller_description->data_mode =
        int16_t(FM_OPEN_DIRTY | FM_READ_ONLY | (s.variable ? FM_VARIABLE : 0));
    caller_description->index_mode = int16_t(FM_OPEN_DIRTY | FM_READ_ONLY);
    int rc = OPNIFIL(caller_description);
    r.status(rc);
    if (rc == 0) {
        isam_reads(caller_description->open_file_no, caller_description, s.variable, &r);
        r.status(CLIFIL(caller_description));
    }
    // Each file alone.
    for (const std::string& f : s.files) file_reads(f, &r);
    // Changes last, since they change the copy: records added, one rewritten
    // and one deleted, each through every index. (Written through: the
    // update flag would commit every file to disk at its first change.)
    with_stored_description(data, FM_OPEN_DIRTY | FM_WRITE_THROUGH, &r,
                            [&](int d, const IFIL* stored) { isam_changes(d, stored, s.variable, &r); });
    r.status(CLISAM());
    state_set_current(nullptr);
    return r;
}

// ---- the test ----------------------------------------------------------------------------------

class IsamDamagedCopies : public IsamTest {
protected:
    set_desc descs[2];
    built_set sets[2];

    void build_fixed(set_desc* s, built_set* out) {
        *s = make_set("fx", FIXED_LENGTH);
        s->add_index(4, 0, {{0, 4, 0}});
        s->add_index(12, 1, {{4, 8, 0}});
        s->add_index(10, 1, {{12, 6, 0}}, 0x0C);
        s->index_files = {"", "", s->name + "_c.idx"};
        IFIL* f = s->get();
        ASSERT_EQ(0, CREIFIL(f));
        const int16_t d = f->open_file_no;
        const DODA fields[] = {{const_cast<char*>("id"), 0, 128, 4, 0, {}},
                               {const_cast<char*>("name"), 0, 128, 8, 0, {}},
                               {const_cast<char*>("fill"), 0, 128, 12, 0, {}}};
        ASSERT_EQ(0, PUTDODA(d, fields, 3));
        const char* names[] = {"ann", "bob", "cy", "dee", "ed"};
        for (int i = 0; i < RECORDS; ++i) {
            char rec[FIXED_LENGTH + 1];
            std::snprintf(rec, sizeof rec, "%04d%-8s%-12d", i, names[i % 5], i * 37 % 101);
            ASSERT_EQ(0, ADDREC(d, rec)) << i;
        }
        finish(f, {3, 9, 17, 30, 31}, false, "_c.idx", out);
    }

    void build_variable(set_desc* s, built_set* out) {
        *s = make_set("vx", VARIABLE_FIXED, FM_VARIABLE);
        s->add_index(4, 0, {{0, 4, 0}});
        s->add_index(10, 1, {{0, 6, 5}});        // field 0, upper-cased
        s->add_index(4, 0, {{1, 4, 4}}, 0, 1, ' ');  // field 1, blanks = no key
        s->index_files = {"", s->name + "_b.idx", ""};
        IFIL* f = s->get();
        ASSERT_EQ(0, CREIFIL(f));
        const int16_t d = f->open_file_no;
        const DODA fields[] = {{const_cast<char*>("id"), 0, 128, 4, 0, {}},
                               {const_cast<char*>("rest"), 0, 128, 4, 0, {}},
                               {const_cast<char*>("name"), 0, 0, 0, 0, {}},
                               {const_cast<char*>("tag"), 0, 0, 0, 0, {}}};
        ASSERT_EQ(0, PUTDODA(d, fields, 4));
        const char* names[] = {"ann", "bob", "cy", "dee", "ed"};
        for (int i = 0; i < RECORDS; ++i) {
            std::vector<uint8_t> b(VARIABLE_FIXED, 'x');
            char id[5];
            std::snprintf(id, sizeof id, "%04d", i);
            std::memcpy(b.data(), id, 4);
            const std::string name = std::string(names[i % 5]) + std::string(size_t(i % 7) * 9, 'n');
            const std::string tag = i % 3 ? "t" + std::to_string(i) : "    ";
            b.insert(b.end(), name.begin(), name.end());
            b.push_back(0);
            b.insert(b.end(), tag.begin(), tag.end());
            b.push_back(0);
            ASSERT_EQ(0, ADDVREC(d, b.data(), uint32_t(b.size()))) << i;
        }
        finish(f, {4, 11, 25}, true, "_b.idx", out);
    }

    // Deletes the records with the ids given (found through index 0), closes
    // the set and notes its files.
    static void finish(IFIL* f, std::initializer_list<int> ids, bool variable, const char* other_index,
                       built_set* out) {
        const int16_t d = f->open_file_no;
        for (int id : ids) {
            char t[5];
            std::snprintf(t, sizeof t, "%04d", id);
            uint8_t rec[FIXED_LENGTH];
            ASSERT_EQ(0, EQLREC(int16_t(d + 1), t, rec));
            ASSERT_EQ(0, variable ? DELVREC(d) : DELREC(d));
        }
        ASSERT_EQ(0, CLIFIL(f));
        const std::string base = f->file_name;
        out->variable = variable;
        out->files = {base + ".dat", base + ".idx", base + other_index};
        out->record_length = f->record_length;
    }

    // Every copy to try, in a fixed order.
    std::vector<damage> plan(size_t flips_until) const {
        std::vector<damage> v;
        for (int s = 0; s < 2; ++s) {
            for (int fi = 0; fi < int(sets[s].files.size()); ++fi) {
                const std::string& bytes = sets[s].pristine[size_t(fi)];
                // Each header of the file: one, or a host and its member.
                file_header h{};
                header_decode(reinterpret_cast<const uint8_t*>(bytes.data()), &h);
                for (uint32_t at = 0; at <= uint32_t(h.member_count) * FH_SIZE; at += FH_SIZE) {
                    for (size_t i = 0; i < header_field_count; ++i) {
                        const header_field& f = header_fields[i];
                        if (f.kind != HF_INT) continue;
                        std::vector<uint32_t> values = {0, 1, 0x7FFF, 0x8000, 0xFFFF};
                        if (f.size == 1) values = {0, 1, 0x7F, 0x80, 0xFF};
                        if (f.size == 4) values.insert(values.end(), {0x7FFFFFFF, 0xFFFFFFFF});
                        // And one a little off its own value, that no range
                        // check refuses.
                        uint32_t own = 0;
                        for (uint32_t k = 0; k < f.size; ++k) own |= uint32_t(uint8_t(bytes[at + f.offset + k])) << (8 * k);
                        values.push_back(own + 8);
                        for (uint32_t value : values) v.push_back({s, fi, D_FIELD, at + f.offset, f.size, value});
                    }
                }
                for (uint32_t at = 0; at < bytes.size(); at += 512) v.push_back({s, fi, D_BLOCK, at, 0, 0});
                const uint32_t n = uint32_t(bytes.size());
                for (uint32_t len : {0u, 1u, 64u, 127u, 128u, 129u, 256u, 511u, 512u, 1024u, n / 2, n - 129, n - 1})
                    if (len < n) v.push_back({s, fi, D_TRUNCATE, len, 0, 0});
            }
        }
        for (uint32_t seed = 1; v.size() < flips_until; ++seed) {
            const int s = int(seed % 2);
            v.push_back({s, int(seed / 2 % sets[s].files.size()), D_FLIPS, seed, 0, 0});
        }
        return v;
    }

    void write_set(int s, const damage* d) {
        for (size_t fi = 0; fi < sets[s].files.size(); ++fi) {
            const std::string& pristine = sets[s].pristine[fi];
            // A new file each time: rewriting one in place makes some file
            // systems write it out at its close.
            std::remove(sets[s].files[fi].c_str());
            std::ofstream(sets[s].files[fi], std::ios::binary)
                << (d && d->file == int(fi) ? apply(pristine, *d) : pristine);
        }
    }
};

// Whether `location` is a stop of the index layer for a node the engine did
// not write. The others (a control block in a state no code sets, a node
// changed without the first-change marker, a hint that disagrees with its
// lookup, the pools) are stops for the engine's own faults.
bool stop_for_damage(int location) {
    return location != 0 && location != STOP_CLOSE_UNMARKED && location != STOP_FCB_STATUS &&
           location < STOP_HINT_BUFFER;
}

// What a child reports for each copy, through its pipe.
enum : int32_t { R_STARTED = 0, R_SAME = 1, R_ERRORS = 2, R_BAD_NUMBER = 3 };
struct report {
    int32_t copy;
    int32_t what;
    int32_t detail;  // R_ERRORS: an error number that came out; R_BAD_NUMBER: the result
};

TEST_F(IsamDamagedCopies, OnlyErrorNumbersOrTheDocumentedStop) {
    // The hint cross-checks compare each hint with a descent over the nodes
    // in the pool; over a damaged tree the two may rightly disagree, and the
    // check stops the engine. The cross-checks are for trees the engine wrote.
    if (CHECK_HINTS) GTEST_SKIP() << "hint cross-checks assume trees the engine wrote";
    init_isam(20, 1);  // 128-byte nodes: several levels in a small index
    build_fixed(&descs[0], &sets[0]);
    build_variable(&descs[1], &sets[1]);
    ASSERT_EQ(0, CLISAM());
    for (built_set& b : sets)
        for (const std::string& f : b.files) {
            b.pristine.push_back(disk(f));
            ASSERT_FALSE(b.pristine.back().empty()) << f;
        }

    // What the undamaged sets give.
    uint64_t pristine_digest[2];
    for (int s = 0; s < 2; ++s) {
        write_set(s, nullptr);
        run_result r = read_copy(sets[s], descs[s].get());
        ASSERT_EQ(0, r.bad);
        pristine_digest[s] = r.digest;
    }

    const std::vector<damage> copies = plan(3000);
    const std::string err_path = path("child.err");
    int same = 0, errors = 0, stops = 0, crashes = 0;
    std::map<int, int> error_numbers, stop_locations;
    std::vector<std::string> crash_notes;
    size_t next = 0;
    while (next < copies.size()) {
        int fds[2];
        ASSERT_EQ(0, pipe(fds));
        std::fflush(nullptr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(e, 2);
            for (size_t i = next; i < copies.size(); ++i) {
                const damage& c = copies[i];
                report started{int32_t(i), R_STARTED, 0};
                if (write(fds[1], &started, sizeof started) != sizeof started) _exit(3);
                alarm(20);  // a walk without an end would show as a copy that never ends
                write_set(c.set, &c);
                run_result r = read_copy(sets[c.set], descs[c.set].get());
                report done{int32_t(i), R_SAME, 0};
                if (r.bad) {
                    done.what = R_BAD_NUMBER;
                    done.detail = r.bad;
                } else if (r.digest != pristine_digest[c.set]) {
                    done.what = R_ERRORS;
                    for (auto& [number, count] : r.errors) done.detail = number;
                }
                if (write(fds[1], &done, sizeof done) != sizeof done) _exit(3);
            }
            _exit(0);
        }
        close(fds[1]);
        report rep{};
        int32_t open_copy = -1;
        while (read(fds[0], &rep, sizeof rep) == sizeof rep) {
            if (rep.what == R_STARTED) {
                open_copy = rep.copy;
                continue;
            }
            open_copy = -1;
            if (rep.what == R_SAME) ++same;
            if (rep.what == R_ERRORS) {
                ++errors;
                ++error_numbers[rep.detail];
            }
            if (rep.what == R_BAD_NUMBER) {
                ++crashes;
                crash_notes.push_back("copy " + std::to_string(rep.copy) + ": result " + std::to_string(rep.detail));
            }
            next = size_t(rep.copy) + 1;
        }
        close(fds[0]);
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && open_copy < 0) break;
        ASSERT_GE(open_copy, 0) << "the child ended between copies";
        const std::string err = disk(err_path);
        const std::string stop_text = "Unexpected internal quarn(R) error #";
        const size_t at = err.find(stop_text);
        const int location = at == std::string::npos ? 0 : std::atoi(err.c_str() + at + stop_text.size());
        const damage& c = copies[size_t(open_copy)];
        const std::string what = "copy " + std::to_string(open_copy) + " (set " + std::to_string(c.set) + ", file " +
                                 std::to_string(c.file) + ", damage " + std::to_string(c.kind) + " at " +
                                 std::to_string(c.at) + " size " + std::to_string(c.size) + " value " +
                                 std::to_string(c.value) + ")";
        if (WIFEXITED(status) && WEXITSTATUS(status) == KERNEL_EXITWINDOWS_STATUS && stop_for_damage(location)) {
            ++stops;
            ++stop_locations[location];
        } else {
            ++crashes;
            crash_notes.push_back(what + ": status " + std::to_string(status) + "\n" + err.substr(0, 3000));
        }
        next = size_t(open_copy) + 1;
    }

    std::string summary = std::to_string(copies.size()) + " copies: " + std::to_string(same) +
                          " read as the undamaged set, " + std::to_string(errors) + " with error numbers, " +
                          std::to_string(stops) + " internal-error stops, " + std::to_string(crashes) + " crashes";
    std::string detail = "\nerror numbers (one per copy):";
    for (auto& [n, count] : error_numbers) detail += " " + std::to_string(n) + "x" + std::to_string(count);
    detail += "\nstop locations:";
    for (auto& [n, count] : stop_locations) detail += " " + std::to_string(n) + "x" + std::to_string(count);
    std::printf("%s%s\n", summary.c_str(), detail.c_str());
    EXPECT_EQ(copies.size(), size_t(same + errors + stops + crashes));
    EXPECT_EQ(0, crashes) << summary;
    for (size_t i = 0; i < crash_notes.size() && i < 30; ++i) ADD_FAILURE() << crash_notes[i];
}

}  // namespace

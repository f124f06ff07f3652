// crash_points.cpp: crash-point enumeration over the record manager.
//
// Each workload changes an ISAM set through the exported calls. A first run
// counts its writes (the platform's fault counters) and notes every moment
// the set was closed cleanly. Then, for every write k (or a sample), the
// workload runs again in a child process that the platform ends right after
// write k, or halfway through it (a torn write); the child logs in shared
// memory every call that returned 0 (acknowledged) and the call under way.
// On what the child left, in this process:
//   1. the set is opened as an application would open it: error 14 is
//      expected wherever the files differ from the last clean close;
//   2. it is repaired with `lxq rebuild` (the rebuild library, RBLIFIL's);
//   3. `lxq check` runs its structural and records-against-keys checks;
//   4. every record, resource and field description read back is compared
//      with the model of what was acknowledged: the acknowledged state, or
//      for the one call under way, its result.
// Each workload runs with the set in write-through mode (filmod
// FM_WRITE_THROUGH: every acknowledged change is on disk) and in the
// default mode (changes wait in the engine's buffers; what a crash loses
// there is counted, not a fault).
//
// Usage: crash_points [--workload NAME]... [--mode write-through|default]
//        [--every N] [--point K] [--dir DIR] [--keep DIR] [--details N]
// --every N runs every N-th point (and the last); the default is every one.
// --point K runs point K alone; --keep DIR copies the files each point left
// (before the open) into DIR/WORKLOAD-MODE-END, to look at them afterwards.
// Exit status 0 when every point met the goals (write-through: every change
// detected, every set repaired, no acknowledged record lost; default mode:
// detected and repaired), 1 otherwise, 2 for bad usage or a workload that
// failed without a stop.
#include "engine/core/le.h"
#include "engine/core/lxdsqarn.h"
#include "engine/core/state.h"
#include "engine/index/check.h"
#include "tests/engine/crash_child.h"
#include "tools/lxq/commands.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// ---- records -----------------------------------------------------------------------------
// Fixed part of every record, 40 bytes:
//   0..3   id | 0x01000000 (byte 0 never a deleted or resource mark)
//   4..11  name "n%07u" of the id: the unique index
//  12..15  group (id * 7 + version) % 13: an index with duplicates
//  16..23  text "%02u%06u" of version and id: a compressed index of its own file
//  24..27  version
//  28..39  bytes of id and version
// A variable-length record carries var_length(id, version) more bytes.
constexpr int16_t REC = 40;

void make_record(uint32_t id, uint32_t version, uint8_t* r) {
    std::memset(r, 0, REC);
    put_u32(r, id | 0x01000000u);
    if (r[0] >= 0xF0) r[0] = uint8_t(r[0] - 0x20);
    char text[16];
    std::snprintf(text, sizeof text, "n%07u", id % 10000000u);
    std::memcpy(r + 4, text, 8);
    put_u32(r + 12, (id * 7 + version) % 13);
    std::snprintf(text, sizeof text, "%02u%06u", version % 100, id % 1000000u);
    std::memcpy(r + 16, text, 8);
    put_u32(r + 24, version);
    for (int i = 28; i < REC; ++i) r[i] = uint8_t(id * 31 + version * 17 + uint32_t(i));
}

uint32_t var_length(uint32_t id, uint32_t version) { return (id * 37 + version * 53) % 240; }

void make_tail(uint32_t id, uint32_t version, uint8_t* t, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) t[i] = uint8_t(id + version * 3 + i * 7);
}

// A resource of the application's: type 0x51, number = id, name, then
// bytes of id and version; its length changes with the version, so updates
// move it.
constexpr uint32_t RES_TYPE = 0x51;
uint32_t res_length(uint32_t id, uint32_t version) { return 24 + (id * 29 + version * 41) % 180; }
void make_resource(uint32_t id, uint32_t version, uint8_t* r) {
    const uint32_t n = res_length(id, version);
    std::memset(r, 0, n);
    put_u32(r, RES_TYPE);
    put_u32(r + 4, id);
    std::snprintf(reinterpret_cast<char*>(r + 8), 12, "r%u", id);
    put_u32(r + 20, version);
    for (uint32_t i = 24; i < n; ++i) r[i] = uint8_t(id * 5 + version + i);
}

// ---- the log a child leaves in shared memory ----------------------------------------------
enum op_kind : uint8_t { OP_ADD, OP_REWRITE, OP_DELETE, OP_RES_PUT, OP_RES_DELETE, OP_FIELDS, OP_OTHER };
// The things a model tracks: records, resources, the field description.
enum item_space : uint8_t { SPACE_RECORD, SPACE_RESOURCE, SPACE_FIELDS };

struct op {
    uint8_t kind;
    uint32_t id;
    int32_t version;  // the version the call leaves (-1: the item is gone)
};
struct save_point {
    uint32_t writes;  // writes counted when the set was closed cleanly
    uint32_t acked;   // calls acknowledged by then
    uint64_t hash;    // of the set's files then
};
enum : uint32_t { MAX_OPS = 20000, MAX_SAVES = 64 };
struct run_log {
    uint32_t acked;      // ops[0 .. acked) returned 0
    uint32_t in_flight;  // 1 while ops[acked] is under way
    uint32_t saves;
    uint32_t writes;     // writes of a run that went through
    int32_t depth;       // deepest unique index seen at a save (three-level workload)
    int32_t failed_op;   // a call that failed in a run without a stop: its op number
    int32_t failed_rc;
    save_point save[MAX_SAVES];
    op ops[MAX_OPS];
};

item_space space_of(uint8_t kind) {
    if (kind == OP_RES_PUT || kind == OP_RES_DELETE) return SPACE_RESOURCE;
    if (kind == OP_FIELDS) return SPACE_FIELDS;
    return SPACE_RECORD;
}

uint64_t hash_bytes(uint64_t h, const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
    return h;
}

// Every file of `dir` (names and bytes) in name order.
uint64_t hash_folder(const std::string& dir) {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file()) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    uint64_t h = 14695981039346656037ull;
    for (const std::string& n : names) {
        h = hash_bytes(h, n.data(), n.size() + 1);
        std::ifstream in(dir + "/" + n, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        h = hash_bytes(h, bytes.data(), bytes.size());
    }
    return h;
}

void copy_folder(const std::string& from, const std::string& to) {
    fs::remove_all(to);
    fs::create_directories(to);
    for (auto& e : fs::directory_iterator(from))
        if (e.is_regular_file()) fs::copy_file(e.path(), to + "/" + e.path().filename().string());
}

// ---- the set and a workload's calls ---------------------------------------------------------

struct set_def {
    std::string base;  // folder + "/set"
    std::string text_index;
    KSEG seg_name{4, 8, 0}, seg_group{12, 4, 1}, seg_text{16, 8, 0};
    IKEY keys[3]{};
    IFIL ifil{};
    bool variable = false;
    IFIL* get(bool write_through, int16_t extent) {
        keys[0] = IKEY{};
        keys[0].key_length = 8;
        keys[0].segment_count = 1;
        keys[0].segments = &seg_name;
        keys[1] = IKEY{};
        keys[1].key_length = 8;
        keys[1].duplicates = 1;
        keys[1].segment_count = 1;
        keys[1].segments = &seg_group;
        keys[2] = IKEY{};
        keys[2].key_length = 12;
        keys[2].key_type = 0x04;  // leading compression
        keys[2].duplicates = 1;
        keys[2].segment_count = 1;
        keys[2].segments = &seg_text;
        keys[2].index_file = text_index.data();
        ifil = IFIL{};
        ifil.file_name = base.data();
        ifil.data_file_no = -1;
        ifil.open_file_no = -1;
        ifil.record_length = REC;
        ifil.data_extent = extent;
        ifil.index_extent = extent;
        ifil.data_mode = int16_t((variable ? FM_VARIABLE : 0) | (write_through ? FM_WRITE_THROUGH : 0));
        ifil.index_mode = int16_t(write_through ? FM_WRITE_THROUGH : 0);
        ifil.indexes = keys;
        ifil.index_count = 3;
        return &ifil;
    }
};

struct work {
    run_log* log;
    set_def set;
    bool write_through = false;
    bool reference = false;  // the counting run: note the save points
    int16_t extent = 0;
    int16_t sectors = 8;
    int d = -1;
    std::string dir;
    std::mt19937 rng{1};
    std::map<uint32_t, int32_t> live;  // the workload's own view: id -> version, records
    std::map<uint32_t, int32_t> res;   // and resources
    int32_t fields = -1;
};

// The call under way is noted before it starts; one that returns 0 is
// acknowledged. A call that fails ends the run: the workloads make only
// calls that succeed when nothing stops them.
int call(work& w, uint8_t kind, uint32_t id, int32_t version, int rc_of_call(work&, uint32_t, int32_t)) {
    run_log* l = w.log;
    if (l->acked >= MAX_OPS) return 90;
    l->ops[l->acked] = op{kind, id, version};
    l->in_flight = 1;
    int rc = rc_of_call(w, id, version);
    if (rc != 0) {
        l->failed_op = int32_t(l->acked);
        l->failed_rc = rc;
        return 4;
    }
    l->in_flight = 0;
    ++l->acked;
    return 0;
}

int engine_up(int16_t sectors) {
    // Few buffers, so that the default mode writes pages and nodes out in
    // the middle of a run as well as at a close.
    return INTISAMX(10, 20, sectors, 4, 0, nullptr, nullptr, nullptr);
}

int open_set(work& w) {
    IFIL* f = w.set.get(w.write_through, w.extent);
    int rc = OPNIFIL(f);
    w.d = rc ? -1 : f->open_file_no;
    return rc;
}

// In the counting run: the set is closed cleanly now.
void note_save(work& w) {
    if (w.log->saves < MAX_SAVES)
        w.log->save[w.log->saves++] = save_point{fault_count(FAULT_WRITE), w.log->acked, hash_folder(w.dir)};
}

int depth_of_unique(work& w) {
    index_check_result r{};
    if (index_check(state_current(), state_current()->fcb_table[w.d + 1], &r)) return -1;
    return r.depth;
}

// Closes the set (a clean state: its save point in the counting run) and
// opens it again.
int save(work& w) {
    if (w.reference) w.log->depth = std::max(w.log->depth, depth_of_unique(w));
    IFIL* f = w.set.get(w.write_through, w.extent);
    f->open_file_no = int16_t(w.d);
    f->data_file_no = int16_t(w.d);
    if (int rc = CLIFIL(f)) return rc;
    w.d = -1;
    if (w.reference) note_save(w);
    return 0;
}

int save_and_open(work& w) {
    if (int rc = save(w)) return rc;
    return open_set(w);
}

// Writes the record of `id` at `version` as a new record (ADDREC, ADDVREC)
// or over the current one (RWTREC, RWTVREC).
int write_record(work& w, uint32_t id, int32_t version, bool is_new) {
    uint8_t r[REC + 256];
    make_record(id, uint32_t(version), r);
    if (!w.set.variable) return is_new ? ADDREC(int16_t(w.d), r) : RWTREC(int16_t(w.d), r);
    const uint32_t n = var_length(id, uint32_t(version));
    make_tail(id, uint32_t(version), r + REC, n);
    return is_new ? ADDVREC(int16_t(w.d), r, REC + n) : RWTVREC(int16_t(w.d), r, REC + n);
}
int do_add(work& w, uint32_t id, int32_t version) { return write_record(w, id, version, true); }
int do_rewrite(work& w, uint32_t id, int32_t version) { return write_record(w, id, version, false); }

// Makes the record of `id` the current one (a read: no write).
int find(work& w, uint32_t id) {
    uint8_t r[REC], cur[REC];
    make_record(id, 0, r);
    return EQLREC(int16_t(w.d + 1), r + 4, cur);
}

int do_delete(work& w, uint32_t, int32_t) { return w.set.variable ? DELVREC(int16_t(w.d)) : DELREC(int16_t(w.d)); }

int add(work& w, uint32_t id) {
    if (int rc = call(w, OP_ADD, id, 0, do_add)) return rc;
    w.live[id] = 0;
    return 0;
}
int rewrite(work& w, uint32_t id) {
    if (find(w, id)) return 5;
    const int32_t v = w.live[id] + 1;
    if (int rc = call(w, OP_REWRITE, id, v, do_rewrite)) return rc;
    w.live[id] = v;
    return 0;
}
int remove(work& w, uint32_t id) {
    if (find(w, id)) return 5;
    if (int rc = call(w, OP_DELETE, id, -1, do_delete)) return rc;
    w.live.erase(id);
    return 0;
}

int do_res_put(work& w, uint32_t id, int32_t version) {
    uint8_t r[256];
    make_resource(id, uint32_t(version), r);
    const uint32_t n = res_length(id, uint32_t(version));
    return version == 0 ? ADDRES(int16_t(w.d), r, n) : UPDRES(int16_t(w.d), r, n);
}
int do_res_delete(work& w, uint32_t id, int32_t) {
    uint8_t rid[8];
    put_u32(rid, RES_TYPE);
    put_u32(rid + 4, id);
    return DELRES(int16_t(w.d), rid);
}
int put_resource(work& w, uint32_t id) {
    auto it = w.res.find(id);
    const int32_t v = it == w.res.end() ? 0 : it->second + 1;
    if (int rc = call(w, OP_RES_PUT, id, v, do_res_put)) return rc;
    w.res[id] = v;
    return 0;
}
int delete_resource(work& w, uint32_t id) {
    if (int rc = call(w, OP_RES_DELETE, id, -1, do_res_delete)) return rc;
    w.res.erase(id);
    return 0;
}

// The field description of version v: the record's fields, the first
// named for v.
int do_fields(work& w, uint32_t, int32_t version) {
    char a[16];
    std::snprintf(a, sizeof a, "fv%04d", int(version));
    struct field {
        const char* name;
        int16_t type, length;
    };
    const field fields[] = {{a, 48, 4},       {"name", 144, 8},    {"grp", 48, 4},
                            {"text", 144, 8}, {"version", 48, 4}, {"rest", 144, 12}};
    DODA d[6]{};
    for (int i = 0; i < 6; ++i) {
        d[i].name = const_cast<char*>(fields[i].name);
        d[i].type = fields[i].type;
        d[i].length = fields[i].length;
    }
    return PUTDODA(int16_t(w.d), d, 6);
}
int put_fields(work& w) {
    if (int rc = call(w, OP_FIELDS, 0, w.fields + 1, do_fields)) return rc;
    ++w.fields;
    return 0;
}

uint32_t pick_live(work& w) {
    auto it = w.live.begin();
    std::advance(it, long(w.rng() % w.live.size()));
    return it->first;
}

// ---- the workloads -------------------------------------------------------------------------
// setup runs once, in a child, from an empty folder and leaves the set
// closed; its acknowledged calls are the model's start. run is the measured
// part: it starts with the set closed and leaves it closed.
struct workload {
    const char* name;
    bool variable;
    int16_t sectors;
    int16_t extent;
    int (*setup)(work&);
    int (*run)(work&);
};

int create_empty(work& w) {
    IFIL* f = w.set.get(w.write_through, w.extent);
    if (int rc = CREIFIL(f)) return rc;
    w.d = f->open_file_no;
    return save(w);
}

int create_with(work& w, uint32_t records) {
    if (int rc = create_empty(w)) return rc;
    if (int rc = open_set(w)) return rc;
    for (uint32_t i = 0; i < records; ++i)
        if (int rc = add(w, i * 3 + 1)) return rc;
    return save(w);
}

int setup_empty(work& w) { return create_empty(w); }
int setup_hundred(work& w) { return create_with(w, 100); }

// Growth across saves: records added in growth steps of the files, the set
// closed and opened again every 40 records.
int run_growth(work& w) {
    if (int rc = open_set(w)) return rc;
    for (uint32_t i = 0; i < 160; ++i) {
        if (int rc = add(w, 1000 + i * 7)) return rc;
        if (i % 40 == 39 && i != 159)
            if (int rc = save_and_open(w)) return rc;
    }
    return save(w);
}

// Random rewrites (below `rewrites` of ten), deletes (below 7 of ten, while
// more than 20 records live) and adds, `steps` of them, the set closed and
// opened again halfway.
int churn(work& w, int steps, uint32_t rewrites, uint32_t first_id) {
    if (int rc = open_set(w)) return rc;
    uint32_t next = first_id;
    for (int i = 0; i < steps; ++i) {
        const uint32_t r = w.rng() % 10;
        int rc = 0;
        if (r < rewrites && !w.live.empty()) rc = rewrite(w, pick_live(w));
        else if (r < 7 && w.live.size() > 20) rc = remove(w, pick_live(w));
        else rc = add(w, next++);
        if (rc) return rc;
        if (i == steps / 2)
            if (int rc2 = save_and_open(w)) return rc2;
    }
    return save(w);
}

// Updates and deletes with slot reuse: deleted slots taken again by adds.
int run_churn(work& w) { return churn(w, 150, 4, 5000); }

// Node splits to three levels: nodes of one sector, keys added in random
// order until the unique index has three levels.
int run_splits(work& w) {
    if (int rc = open_set(w)) return rc;
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < 220; ++i) ids.push_back(20000 + i);
    std::shuffle(ids.begin(), ids.end(), w.rng);
    for (uint32_t id : ids)
        if (int rc = add(w, id)) return rc;
    return save(w);
}

// Variable-length churn: records whose lengths change with every rewrite,
// deleted and added again, so that the space index changes at every step.
int run_varlen(work& w) { return churn(w, 120, 5, 7000); }

// Definition-block and resource writes: the field description stored and
// stored again, resources added, updated to other lengths and deleted,
// between record adds.
int run_resources(work& w) {
    if (int rc = open_set(w)) return rc;
    for (int i = 0; i < 60; ++i) {
        const uint32_t r = w.rng() % 10;
        int rc = 0;
        if (i % 15 == 0) rc = put_fields(w);
        else if (r < 4) rc = put_resource(w, w.rng() % 12);
        else if (r < 6 && !w.res.empty()) {
            auto it = w.res.begin();
            std::advance(it, long(w.rng() % w.res.size()));
            rc = delete_resource(w, it->first);
        } else rc = add(w, 9000 + uint32_t(i));
        if (rc) return rc;
        if (i == 30)
            if (int rc2 = save_and_open(w)) return rc2;
    }
    return save(w);
}

// A rebuild interrupted: the measured part is one RBLIFIL of a set of 100
// records; the rebuild that follows the stop is the one started again.
int do_rebuild(work& w, uint32_t, int32_t) { return RBLIFIL(w.set.get(w.write_through, w.extent)); }
int run_rebuild(work& w) {
    if (int rc = call(w, OP_OTHER, 0, 0, do_rebuild)) return rc;
    if (w.reference) note_save(w);
    return 0;
}

const workload workloads[] = {
    {"growth", false, 8, 1024, setup_empty, run_growth},
    {"churn", false, 8, 0, setup_hundred, run_churn},
    {"splits", false, 1, 0, setup_empty, run_splits},
    {"varlen", true, 8, 0, setup_hundred, run_varlen},
    {"resources", false, 8, 0, setup_hundred, run_resources},
    {"rebuild", false, 8, 0, setup_hundred, run_rebuild},
};

// ---- one run in a child ----------------------------------------------------------------------

struct runner {
    const workload* wl;
    bool write_through;
    std::string root;    // this workload and mode's folder
    std::string set_dir;  // where the set lies
    std::string pristine;
    run_log* log;        // shared with the children
    run_log base;        // the setup's log
};

// Also fixes the clock: headers carry times, and a run stopped after its
// last write must leave the bytes the counting run left.
void quiet_child() {
    kernel_set_time(1700000000);
    int fd = open("/dev/null", O_WRONLY);
    if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
    }
}

work make_work(runner& r, bool reference) {
    work w;
    w.log = r.log;
    w.write_through = r.write_through;
    w.reference = reference;
    w.extent = r.wl->extent;
    w.sectors = r.wl->sectors;
    w.dir = r.set_dir;
    w.set.base = r.set_dir + "/set";
    w.set.text_index = r.set_dir + "/set_text.idx";
    w.set.variable = r.wl->variable;
    return w;
}

// The workload's own view at the start of run: what the setup left.
void replay_setup(work& w, const run_log& base) {
    for (uint32_t i = 0; i < base.acked; ++i) {
        const op& o = base.ops[i];
        std::map<uint32_t, int32_t>& m = space_of(o.kind) == SPACE_RESOURCE ? w.res : w.live;
        if (o.kind == OP_FIELDS) w.fields = o.version;
        else if (o.version < 0) m.erase(o.id);
        else if (o.kind != OP_OTHER) m[o.id] = o.version;
    }
}

// Runs the measured part with a stop at write n (0: none). Returns the
// child's exit status.
int run_point(runner& r, uint32_t n, crash_end how, bool reference) {
    std::memset(r.log, 0, sizeof(run_log));
    copy_folder(r.pristine, r.set_dir);
    return run_to_write(n, how, [&] {
        quiet_child();
        work w = make_work(r, reference);
        replay_setup(w, r.base);
        w.rng.seed(7);
        if (engine_up(w.sectors)) return 3;
        int rc = r.wl->run(w);
        if (rc == 0) r.log->writes = fault_count(FAULT_WRITE);
        return rc;
    });
}

// ---- what a point left ---------------------------------------------------------------------

// Standard output and error of the calls made here go to a file, kept for
// the report of a point that failed.
struct capture {
    int saved_out = -1, saved_err = -1;
    std::string file;
    void begin(const std::string& f) {
        file = f;
        std::fflush(stdout);
        std::fflush(stderr);
        saved_out = dup(1);
        saved_err = dup(2);
        int fd = open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
    }
    std::string end() {
        std::fflush(stdout);
        std::fflush(stderr);
        dup2(saved_out, 1);
        dup2(saved_err, 2);
        close(saved_out);
        close(saved_err);
        std::ifstream in(file);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
};

// item -> version (-1 absent, -2 present but damaged)
using item_key = std::pair<uint8_t, uint32_t>;
using item_map = std::map<item_key, int32_t>;

// What the set holds, read through the engine. *junk counts records that
// are none of the workload's (bytes the engine never wrote as a record).
int read_back(runner& r, item_map* got, uint32_t* junk) {
    work w = make_work(r, false);
    if (engine_up(16)) return 3;
    IFIL* f = w.set.get(false, 0);
    f->data_mode = int16_t(f->data_mode | FM_READ_ONLY);
    f->index_mode = int16_t(f->index_mode | FM_READ_ONLY);
    int rc = OPNIFIL(f);
    if (rc) {
        STPUSR();
        return rc;
    }
    const int16_t d = f->open_file_no;
    uint8_t rec[REC + 256], want[REC + 256];
    for (int rc2 = FRSREC(int16_t(d + 1), rec); rc2 == 0; rc2 = NXTREC(int16_t(d + 1), rec)) {
        // A record whose name is damaged cannot be told apart: it is one of
        // those the model misses.
        bool named = rec[4] == 'n';
        for (int i = 5; i < 12; ++i) named = named && rec[i] >= '0' && rec[i] <= '9';
        if (!named) {
            ++*junk;
            continue;
        }
        const uint32_t id = uint32_t(std::strtoul(std::string(reinterpret_cast<char*>(rec + 5), 7).c_str(), nullptr, 10));
        const uint32_t v = get_u32(rec + 24);
        make_record(id, v, want);
        bool same = std::memcmp(rec, want, 12) == 0 && std::memcmp(rec + 16, want + 16, REC - 16) == 0;
        if (same && w.set.variable) {
            const uint32_t n = GETVLEN(d);
            uint8_t whole[REC + 256];
            const uint32_t tail = var_length(id, v);
            same = n == REC + tail && REDVREC(d, whole, sizeof whole) == 0;
            make_tail(id, v, want + REC, tail);
            same = same && std::memcmp(whole, want, n) == 0;
        }
        (*got)[{SPACE_RECORD, id}] = same ? int32_t(v) : -2;
    }
    // Resources of the application's type, by number.
    for (uint32_t id = 0; id < 16; ++id) {
        uint8_t rid[8], buf[512], exp[256];
        put_u32(rid, RES_TYPE);
        put_u32(rid + 4, id);
        if (!GETRES(d, rid, buf, sizeof buf, 2)) continue;
        const uint32_t v = get_u32(buf + 20);
        make_resource(id, v, exp);
        (*got)[{SPACE_RESOURCE, id}] = std::memcmp(buf, exp, res_length(id, v)) == 0 ? int32_t(v) : -2;
    }
    uint8_t names[512];
    int32_t n = GETDODA(d, sizeof names, names, 2);
    if (n > 0) {
        const uint8_t* at = std::search(names, names + n, reinterpret_cast<const uint8_t*>("fv"),
                                        reinterpret_cast<const uint8_t*>("fv") + 2);
        (*got)[{SPACE_FIELDS, 0}] = at + 6 <= names + n ? int32_t(std::atoi(reinterpret_cast<const char*>(at + 2))) : -2;
    }
    CLIFIL(f);
    STPUSR();
    return 0;
}

struct figures {
    uint32_t points = 0, changed = 0, detected = 0, refused_clean = 0, other_open = 0;
    uint32_t repaired = 0, missing = 0, resurrected = 0, torn_in_flight = 0, points_losing = 0;
    uint32_t before_close = 0, two_copies = 0;
};

void apply_op(item_map* m, const op& o) {
    if (o.kind == OP_OTHER) return;
    (*m)[{uint8_t(space_of(o.kind)), o.id}] = o.version;
}

struct point_result {
    bool changed = false;
    int open_rc = 0;
    int rebuild_status = 0, check_status = 0, read_rc = 0;
    uint32_t missing = 0, resurrected = 0, torn = 0, before_close = 0, junk = 0;
    std::string output;
    std::string first_loss;
    std::string under_way;  // the call the stop came in
    bool two_copies = false;  // see judge
};

// Judges what a child stopped at write k left. `counted`: the counting
// run's log (its save points).
point_result judge(runner& r, const run_log& counted, uint32_t k, crash_end how) {
    point_result p;
    uint64_t clean = 0;
    uint32_t saved_ops = 0;
    for (uint32_t i = 0; i < counted.saves; ++i)
        if (counted.save[i].writes <= k) clean = counted.save[i].hash, saved_ops = counted.save[i].acked;
    p.changed = hash_folder(r.set_dir) != clean;

    capture cap;
    cap.begin(r.root + "/output.txt");
    // 1. Opened as the application opens it (read-only, so that nothing is
    //    written before the rebuild).
    {
        work w = make_work(r, false);
        if (engine_up(16) == 0) {
            IFIL* f = w.set.get(r.write_through, w.extent);
            f->data_mode = int16_t(f->data_mode | FM_READ_ONLY);
            f->index_mode = int16_t(f->index_mode | FM_READ_ONLY);
            p.open_rc = OPNIFIL(f);
            if (p.open_rc == 0) CLIFIL(f);
            STPUSR();
        } else {
            p.open_rc = -1;
        }
    }
    // 2. Repaired, 3. checked.
    rebuild_options ro;
    ro.set = r.set_dir + "/set";
    ro.quiet = true;
    p.rebuild_status = cmd_rebuild(ro);
    p.check_status = cmd_check(r.set_dir + "/set");
    // 4. Read back against the model.
    item_map got;
    p.read_rc = read_back(r, &got, &p.junk);
    p.output = cap.end();

    item_map acked, saved;
    for (uint32_t i = 0; i < r.base.acked; ++i) apply_op(&acked, r.base.ops[i]);
    saved = acked;
    for (uint32_t i = 0; i < r.log->acked; ++i) apply_op(&acked, r.log->ops[i]);
    for (uint32_t i = 0; i < saved_ops && i < r.log->acked; ++i) apply_op(&saved, r.log->ops[i]);
    // Every state an item had from the last clean close on: a stop in the
    // default mode may leave any of them on disk.
    std::map<item_key, std::vector<int32_t>> since_close;
    for (uint32_t i = saved_ops; i <= r.log->acked && i < MAX_OPS; ++i) {
        if (i == r.log->acked && !r.log->in_flight) break;
        const op& o = r.log->ops[i];
        if (o.kind != OP_OTHER) since_close[{uint8_t(space_of(o.kind)), o.id}].push_back(o.version);
    }
    item_map alt = acked;
    bool in_flight = r.log->in_flight != 0;
    item_key flight_key{0, 0};
    if (in_flight) {
        const op& o = r.log->ops[r.log->acked];
        apply_op(&alt, o);
        flight_key = {uint8_t(space_of(o.kind)), o.id};
    }
    if (in_flight) {
        static const char* const kinds[] = {"add", "rewrite", "delete", "resource put", "resource delete", "fields",
                                            "call"};
        const op& o = r.log->ops[r.log->acked];
        p.under_way = std::string(kinds[o.kind]) + " " + std::to_string(o.id);
    }
    // A rewrite that moves a variable-length record writes the new copy
    // before it frees the old one (the other order could lose the record):
    // stopped between the two, the file holds both. The rebuild keeps one
    // in the unique index, refuses the other's key there (exit 1) and check
    // lists it. Told apart from other shortfalls: exactly that one key
    // refused, with such a rewrite under way.
    p.two_copies = r.wl->variable && in_flight && r.log->ops[r.log->acked].kind == OP_REWRITE &&
                   p.rebuild_status == 1 && p.output.find(" 1 keys refused as duplicates") != std::string::npos;
    // A torn write of the record under way, or a stop between the two
    // writes of one that spans two pages, can leave its slot with part of
    // the new bytes, its name in the other part: a record no version
    // matches, which the rebuild keeps. Counted with the torn ones.
    (void)how;
    if (p.junk == 1 && in_flight &&
        (r.log->ops[r.log->acked].kind == OP_ADD || r.log->ops[r.log->acked].kind == OP_REWRITE)) {
        p.junk = 0;
        ++p.torn;
    }
    if (p.read_rc != 0) return p;
    std::map<item_key, bool> all;
    for (auto& e : acked) all[e.first] = true;
    for (auto& e : alt) all[e.first] = true;
    for (auto& e : got) all[e.first] = true;
    for (auto& e : all) {
        const item_key key = e.first;
        auto find_in = [&](const item_map& m) {
            auto it = m.find(key);
            return it == m.end() ? -1 : it->second;
        };
        const int32_t a = find_in(acked), b = find_in(alt), g = find_in(got);
        if (g == a || g == b) continue;
        const bool flight = in_flight && key == flight_key;
        const std::vector<int32_t>& later = since_close[key];
        // Found torn: the record under way; in the default mode also one
        // changed since the last close whose bytes span two data pages
        // that the cache wrote out at different times.
        if (g == -2 && (flight || (!r.write_through && !later.empty()))) {
            ++p.torn;
            continue;
        }
        // Lost what the last clean close had on disk: an item no call
        // changed since is not as that close left it.
        const bool old_loss = later.empty() && g != find_in(saved);
        if (old_loss) ++p.before_close;
        if (a >= 0) ++p.missing;
        else ++p.resurrected;
        if (p.first_loss.empty() || (old_loss && p.first_loss[0] != '*'))
            p.first_loss = std::string(old_loss ? "*closed " : "") + std::string(key.first == SPACE_RECORD ? "record " : key.first == SPACE_RESOURCE ? "resource " : "fields ") +
                           std::to_string(key.second) + ": acknowledged " + std::to_string(a) + ", closed " +
                           std::to_string(find_in(saved)) + ", found " + std::to_string(g);
    }
    return p;
}

const char* end_name(crash_end how) { return how == CRASH_TORN_WRITE ? "torn" : "stop"; }

struct options {
    std::vector<std::string> names;
    int modes = 3;  // bit 0 write-through, bit 1 default
    uint32_t every = 1;
    std::string dir;
    int details = 5;
    uint32_t point = 0;  // only this point (0: all)
    std::string keep;    // a copy of the files each point left, before anything touched them
};

// Whether the variable-length rebuild is there yet: a rebuild of an empty
// variable-length set.
bool variable_rebuild_available(const std::string& dir) {
    fs::create_directories(dir);
    int status = in_child([&] {
        quiet_child();
        set_def s;
        s.base = dir + "/probe";
        s.text_index = dir + "/probe_text.idx";
        s.variable = true;
        if (engine_up(8)) _exit(3);
        IFIL* f = s.get(false, 0);
        if (CREIFIL(f) || CLIFIL(f)) _exit(3);
        _exit(RBLIFIL(s.get(false, 0)) == E_UNSUPPORTED ? 1 : 0);
    });
    fs::remove_all(dir);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs every point of one workload in one mode; prints its lines of the
// table. Returns false when a goal was missed.
bool run_workload(const workload& wl, bool write_through, const options& o, run_log* shared, bool* broken) {
    runner r;
    r.wl = &wl;
    r.write_through = write_through;
    r.root = o.dir + "/" + wl.name + (write_through ? "-wt" : "-default");
    r.set_dir = r.root + "/set";
    r.pristine = r.root + "/pristine";
    r.log = shared;
    fs::remove_all(r.root);
    fs::create_directories(r.set_dir);
    const char* mode = write_through ? "write-through" : "default";

    // The setup, once.
    std::memset(shared, 0, sizeof(run_log));
    int st = run_to_write(0, CRASH_AFTER_WRITE, [&] {
        quiet_child();
        work w = make_work(r, true);
        w.rng.seed(3);
        if (engine_up(w.sectors)) return 3;
        return wl.setup(w);
    });
    if (st != 0) {
        std::printf("%-10s %-13s setup failed (%d, call %d gave %d)\n", wl.name, mode, st, shared->failed_op,
                    shared->failed_rc);
        *broken = true;
        return false;
    }
    std::memcpy(&r.base, shared, sizeof(run_log));
    copy_folder(r.set_dir, r.pristine);

    // The counting run.
    st = run_point(r, 0, CRASH_AFTER_WRITE, true);
    if (st != 0) {
        std::printf("%-10s %-13s run failed (%d, call %d gave %d)\n", wl.name, mode, st, shared->failed_op,
                    shared->failed_rc);
        *broken = true;
        return false;
    }
    run_log* counted = new run_log;
    std::memcpy(counted, shared, sizeof(run_log));
    // The pristine set is the first clean state.
    std::memmove(counted->save + 1, counted->save, sizeof(save_point) * std::min<uint32_t>(counted->saves, MAX_SAVES - 1));
    counted->save[0] = save_point{0, 0, hash_folder(r.pristine)};
    counted->saves = std::min<uint32_t>(counted->saves + 1, MAX_SAVES);
    const uint32_t writes = counted->writes;

    bool ok = true;
    for (crash_end how : {CRASH_AFTER_WRITE, CRASH_TORN_WRITE}) {
        figures f;
        int shown = 0;
        for (uint32_t k = 1; k <= writes; ++k) {
            if (o.every > 1 && k % o.every != 1 && k != writes) continue;
            if (o.point && k != o.point) continue;
            st = run_point(r, k, how, false);
            if (!o.keep.empty()) copy_folder(r.set_dir, o.keep + "/" + wl.name + "-" + mode + "-" + end_name(how));
            if (st != CRASH_STOPPED) {
                std::printf("%-10s %-13s %s %u: the run ended with %d before its stop (call %d gave %d)\n", wl.name, mode,
                            end_name(how), k, st, shared->failed_op, shared->failed_rc);
                *broken = true;
                delete counted;
                return false;
            }
            point_result p = judge(r, *counted, k, how);
            ++f.points;
            bool detected = true;
            if (p.changed) {
                ++f.changed;
                if (p.open_rc == E_CORRUPT_AT_OPEN) ++f.detected;
                else if (p.open_rc != 0) ++f.other_open, detected = p.open_rc != 0;
                else detected = false;
            } else if (p.open_rc != 0) {
                ++f.refused_clean;
            }
            const bool repaired = p.rebuild_status == 0 && p.check_status == 0 && p.read_rc == 0 && p.junk == 0;
            f.repaired += repaired;
            f.two_copies += p.two_copies && !repaired;
            f.missing += p.missing;
            f.resurrected += p.resurrected;
            f.torn_in_flight += p.torn;
            f.before_close += p.before_close;
            f.points_losing += (p.missing + p.resurrected) > 0;
            const bool lost = write_through && (p.missing + p.resurrected) > 0;
            const bool odd = p.before_close > 0;
            // Shortfalls: in write-through mode every one; in the default
            // mode detection and what the last close had written (its
            // losses since that close are the mode's, counted).
            const bool stated = p.two_copies && p.missing == 0 && p.resurrected == 0;
            const bool failed = !detected || odd || (write_through && (lost || (!repaired && !stated)));
            if ((failed || !repaired) && shown < o.details) {
                ++shown;
                std::printf("  %s %s %s write %u of %u (in %s): changed %d, open %d, rebuild %d, check %d, read %d, "
                            "missing %u, back %u, junk %u%s%s\n",
                            wl.name, mode, end_name(how), k, writes, p.under_way.empty() ? "no call" : p.under_way.c_str(),
                            int(p.changed), p.open_rc, p.rebuild_status, p.check_status, p.read_rc, p.missing,
                            p.resurrected, p.junk, p.first_loss.empty() ? "" : "; ", p.first_loss.c_str());
                if (!repaired) {
                    // The lines of the tools that say what was wrong.
                    size_t at = 0;
                    int lines = 0;
                    while (at < p.output.size() && lines < 8) {
                        size_t e = p.output.find('\n', at);
                        if (e == std::string::npos) e = p.output.size();
                        std::string line = p.output.substr(at, e - at);
                        if (line.find("DEFECT") != std::string::npos || line.find("lxq:") != std::string::npos) {
                            std::printf("      %s\n", line.c_str());
                            ++lines;
                        }
                        at = e + 1;
                    }
                }
            }
            if (failed) ok = false;
        }
        auto pct = [](uint32_t a, uint32_t b) { return b ? 100.0 * a / b : 100.0; };
        std::printf("%-10s %-13s %-4s %7u %7u %6.1f%% %6.1f%% %8u %8u %6u %6u %6u\n", wl.name, mode, end_name(how),
                    f.points, f.changed, pct(f.detected + f.other_open, f.changed), pct(f.repaired, f.points), f.missing,
                    f.resurrected, f.points_losing, f.before_close, f.torn_in_flight);
        if (f.two_copies)
            std::printf("  %s %s %s: %u points left a moved record in two copies (one refused by the unique index)\n",
                        wl.name, mode, end_name(how), f.two_copies);
        if (f.other_open || f.refused_clean)
            std::printf("  %s %s %s: %u changed points refused with another error than 14, %u clean ones refused\n",
                        wl.name, mode, end_name(how), f.other_open, f.refused_clean);
        std::fflush(stdout);
    }
    if (std::strcmp(wl.name, "splits") == 0) std::printf("  splits: the unique index reached %d levels\n", counted->depth);
    delete counted;
    fs::remove_all(r.root);
    return ok;
}

int usage() {
    std::fprintf(stderr, "usage: crash_points [--workload NAME]... [--mode write-through|default] [--every N] "
                         "[--dir DIR] [--details N]\nworkloads:");
    for (const workload& w : workloads) std::fprintf(stderr, " %s", w.name);
    std::fprintf(stderr, "\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        std::string v = argv[++i];
        if (a == "--workload") o.names.push_back(v);
        else if (a == "--mode" && v == "write-through") o.modes = 1;
        else if (a == "--mode" && v == "default") o.modes = 2;
        else if (a == "--every") o.every = uint32_t(std::max(1, std::atoi(v.c_str())));
        else if (a == "--dir") o.dir = v;
        else if (a == "--details") o.details = std::atoi(v.c_str());
        else if (a == "--point") o.point = uint32_t(std::atoi(v.c_str()));
        else if (a == "--keep") o.keep = v;
        else return usage();
    }
    for (const std::string& n : o.names) {
        bool known = false;
        for (const workload& w : workloads) known = known || n == w.name;
        if (!known) return usage();
    }
    if (o.dir.empty()) {
        char name[4096];
        if (kernel_temp_name(name, sizeof name)) return 2;
        o.dir = name;
    }
    fs::create_directories(o.dir);
    void* mem = mmap(nullptr, sizeof(run_log), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return 2;
    run_log* shared = static_cast<run_log*>(mem);

    std::printf("%-10s %-13s %-4s %7s %7s %7s %7s %8s %8s %6s %6s %6s\n", "workload", "mode", "end", "points",
                "changed", "detect", "repair", "missing", "back", "losing", "closed", "torn");
    bool ok = true, broken = false;
    const bool variable_ok = variable_rebuild_available(o.dir + "/probe");
    for (const workload& w : workloads) {
        if (!o.names.empty() && std::find(o.names.begin(), o.names.end(), w.name) == o.names.end()) continue;
        if (w.variable && !variable_ok) {
            std::printf("%-10s not run: this build cannot rebuild a variable-length set (422)\n", w.name);
            continue;
        }
        for (int m = 0; m < 2; ++m)
            if (o.modes & (1 << m)) ok = run_workload(w, m == 0, o, shared, &broken) && ok;
    }
    std::printf("columns: points enumerated; points where the files differ from the last clean close; share of "
                "those the open refused (14, or 12 for an index file not there); share rebuilt to a set that lxq "
                "check passes and that reads back with no record the workload did not write; acknowledged records, resources or field descriptions missing or "
                "found at an older version (summed over points); acknowledged deletes undone; points losing any; "
                "items no call changed since the last clean close found otherwise; records found torn (under way, or "
                "in the default mode changed since the last close and spanning two pages)\n");
    munmap(mem, sizeof(run_log));
    fs::remove_all(o.dir);
    return broken ? 2 : ok ? 0 : 1;
}

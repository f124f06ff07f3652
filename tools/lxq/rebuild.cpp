// rebuild.cpp: `lxq rebuild SET`: repairs a set that was not closed
// cleanly or is damaged. The set's description is read from its data file
// on disk (rawfile.h), since the engine refuses to open such a set (error
// 14): through the resource ring, or by a walk of the records where the
// ring does not lead to it (a rebuild that was interrupted); then the engine's rebuild (rebuild_set, engine/isam/rebuild.h)
// checks and rewrites the data file's header and chains and makes every
// index again from the records. A progress bar runs on a terminal, and the
// report gives the records kept, the records dropped as damaged and the
// keys refused as duplicates.
#include "tools/lxq/commands.h"
#include "tools/lxq/common.h"
#include "tools/lxq/host.h"
#include "tools/lxq/interrupt.h"
#include "tools/lxq/progress.h"
#include "tools/lxq/rawfile.h"

#include "engine/core/state.h"
#include "engine/isam/host_rebuild.h"
#include "engine/isam/isam_params.h"
#include "engine/isam/rebuild.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <utility>

namespace {

// The bar spans the scan of the data file and the load of each index, an
// equal share each; an index's share is measured against the slots the
// scan saw (no index has more keys than the data file has records).
struct rebuild_bar {
    progress bar;
    int phases = 1;
    uint32_t slots = 0;
};

constexpr uint64_t SHARE = 1000000;

void on_progress(void* context, int phase, uint32_t done, uint32_t total) {
    rebuild_bar* b = static_cast<rebuild_bar*>(context);
    if (phase == 0) b->slots = total;
    const uint64_t whole = phase == 0 ? total : b->slots;
    uint64_t part = whole ? uint64_t(done) * SHARE / whole : 0;
    if (part > SHARE) part = SHARE;
    progress_update(&b->bar, uint64_t(phase) * SHARE + part, done);
}


// Starts the engine with nodes of `sectors`, rebuilds the set `ifil`
// describes with the bar and the report, stops the engine. `arg` is the set
// as the user named it, `path` its data file, `names` every file of it;
// `again` the options a second run needs, `host` the host of a set inside
// one.
int run_rebuild(const std::string& arg, const std::string& path, const std::string& names, IFIL* ifil,
                const std::string& dext, const std::string& iext, int sectors, uint64_t size, bool quiet,
                const std::string& again = "", const std::string& host = "") {
    if (int st = engine_start_for_set(sectors)) return st;
    rebuild_bar b;
    b.phases = 1 + ifil->index_count;
    progress_begin(&b.bar, uint64_t(b.phases) * SHARE, quiet || size < (1u << 20) ? UINT64_MAX : 0);
    note_work(arg, names, &b.bar);
    rebuild_counts counts{};
    int rc = rebuild_set(state_current(), ifil, dext.c_str(), iext.c_str(), &counts, on_progress, &b);
    progress_end(&b.bar);
    std::string error = error_text_of(rc);
    engine_stop();
    interrupt_release();
    if (rc && rc != E_KEY_EXISTS) {
        // A set inside a host that does not open: the host is repaired first.
        if (!host.empty() && (rc == E_HOST_NOT_OPEN || rc == E_CORRUPT_AT_OPEN))
            error += " (the host " + host + " cannot be opened: 'lxq rebuild --host " + host + "' repairs it first)";
        say_error(path + ": the rebuild failed: " + error + "; once its cause is put right, 'lxq rebuild " + arg +
                  again + "' can be run again");
        return EXIT_FAILED;
    }
    std::printf("rebuilt %s: %s records kept, %s dropped as damaged, %s keys refused as duplicates "
                "(%d index%s made again)\n",
                path.c_str(), grouped(counts.records_kept).c_str(), grouped(counts.records_damaged).c_str(),
                grouped(counts.keys_refused).c_str(), ifil->index_count, ifil->index_count == 1 ? "" : "es");
    if (counts.keys_refused) {
        std::printf("  the records whose keys were refused are in the data file but not in an index that "
                    "allows no duplicates: find them with 'lxq export %s%s' and change or delete them\n",
                    arg.c_str(), again.c_str());
        return EXIT_PROBLEM;
    }
    return EXIT_OK;
}

bool names_set(const char* name, void* context) {
    const std::string& set = *static_cast<const std::string*>(context);
    std::error_code ec;
    for (const std::string& s : {set, set + ".dat"})
        if (s == name || std::filesystem::equivalent(s, name, ec)) return true;
    return false;
}

// The rebuild of a set that a parameter file describes: its description is
// read from the text (the set itself may not open), its names used as
// written.
int rebuild_from_params(const rebuild_options& o) {
    param_set ps;
    int rc = params_describe(o.params.c_str(), names_set, const_cast<std::string*>(&o.set), &ps);
    if (rc == E_OPEN_FAILED) {
        say_error(o.set + ": not a data file of " + o.params);
        return EXIT_FAILED;
    }
    if (rc) {
        say_error(o.params + ": " + error_text_of(rc));
        return EXIT_FAILED;
    }
    const std::string path = ps.data_name;
    std::vector<std::string> all = {path};
    for (int i = 0; i < ps.ifil.index_count; ++i)
        if (ps.keys[i].index_file) all.push_back(ps.keys[i].index_file);
    for (const std::string& name : all) {
        std::string too_long = name_too_long(name);
        if (!too_long.empty()) {
            say_error("the set's name is too long: " + too_long);
            return EXIT_FAILED;
        }
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        say_error(path + ": " + std::strerror(errno));
        return EXIT_FAILED;
    }
    std::string busy, use = first_other_program_use(all, true, &busy);
    if (!use.empty()) {
        say_error(open_elsewhere_words(busy, use, true));
        return EXIT_BUSY;
    }
    IFIL ifil = ps.ifil;
    ifil.data_file_no = -1;
    ifil.open_file_no = -1;  // a parameter file's set keeps no description of its own
    ifil.data_mode = int16_t(ifil.data_mode & ~(FM_SHARED | FM_READ_ONLY));
    ifil.index_mode = int16_t(ifil.index_mode & ~(FM_SHARED | FM_READ_ONLY));
    std::string names = path;
    for (size_t i = 1; i < all.size(); ++i) names += ", " + all[i];
    return run_rebuild(o.set, path, names, &ifil, " ", " ", std::max<int>(ps.sectors, 1), uint64_t(st.st_size),
                       o.quiet, " --params " + o.params);
}

}  // namespace

int cmd_rebuild(const rebuild_options& o) {
    if (!o.params.empty()) return rebuild_from_params(o);
    // A set stored in a host is named HOST!SET: f is then the host, h the
    // data member's header.
    named_file nf;
    if (!open_named_file(o.set, ".dat", &nf)) return EXIT_FAILED;
    raw_file& f = nf.f;
    const file_header h = nf.h;
    const bool member = nf.is_member;
    const std::string path = nf.display, host_path = f.name;
    std::string too_long = name_too_long(path);
    if (!too_long.empty()) {
        say_error("the set's name is too long: " + too_long);
        raw_close(&f);
        return EXIT_FAILED;
    }
    if (h.file_type == FILE_TYPE_INDEX || (h.superfile_kind != SUPERFILE_NONE && !member)) {
        say_error(path + ": " + words_file_type(h.file_type) + " (" + words_superfile_kind(h.superfile_kind) +
                  "); rebuild works on the data file of a set");
        raw_close(&f);
        return EXIT_FAILED;
    }
    std::vector<raw_resource> ring;
    raw_ring(&f, h, &ring);
    stored_description desc = decode_description(raw_def_directory(&f, ring, 1), h);
    // A ring that does not lead to the description (a rebuild that stopped
    // before it linked the ring again, a torn link): the description is
    // looked for among the file's records.
    if (!member && (!desc.present || !desc.defect.empty())) {
        stored_description found = decode_description(raw_def_directory(&f, raw_scan_resources(&f, h), 1), h);
        if (found.present && found.defect.empty()) desc = std::move(found);  // its pointers go with its bytes
    }
    const uint64_t size = f.size;
    raw_close(&f);
    if (!desc.present || !desc.defect.empty()) {
        say_error(path + ": " + (desc.present ? desc.defect : "no stored set description") +
                  "; the set's indexes are not known, so it cannot be rebuilt");
        return EXIT_FAILED;
    }
    std::vector<int> first;
    std::vector<std::string> files = set_index_files(path, desc, &first);
    std::vector<std::string> all = files;
    all.insert(all.begin(), path);
    // A member set's files are its host (index files outside it as well).
    if (member) all[0] = host_path;
    std::string busy, use = first_other_program_use(all, true, &busy);
    if (!use.empty()) {
        say_error(open_elsewhere_words(busy, use, true));
        return EXIT_BUSY;
    }
    // Nodes as large as the largest of the set's index files have (a host's
    // members: the host's, which an open inside it requires).
    int sectors = member ? int(nf.host.h.node_size / SECTOR_SIZE) : 16;
    for (const std::string& name : files) {
        if (member) break;
        raw_file x;
        file_header xh;
        std::string why;
        if (raw_open(&x, name, &why) && raw_header(&x, 0, &xh)) sectors = node_sectors_for(xh, sectors);
        raw_close(&x);
    }

    IFIL ifil;
    std::memcpy(&ifil, desc.ifil(), sizeof ifil);
    // The stored extensions; an empty one means none (as the engine's open
    // from the stored description takes it).
    const std::string dext = desc.data_ext.empty() ? " " : desc.data_ext;
    const std::string iext = desc.index_ext.empty() ? " " : desc.index_ext;
    std::string base = path;
    if (!desc.data_ext.empty() && base.size() >= desc.data_ext.size() &&
        base.compare(base.size() - desc.data_ext.size(), desc.data_ext.size(), desc.data_ext) == 0)
        base.resize(base.size() - desc.data_ext.size());
    ifil.file_name = base.data();
    ifil.data_file_no = -1;
    ifil.open_file_no = -1;
    ifil.data_mode = int16_t(ifil.data_mode & ~(FM_SHARED | FM_READ_ONLY));
    ifil.index_mode = int16_t(ifil.data_mode & ~FM_VARIABLE);

    std::string names = path;
    for (const std::string& name : files) names += ", " + name;
    return run_rebuild(o.set, path, names, &ifil, dext, iext, sectors, size, o.quiet, "", member ? host_path : "");
}

namespace {

// The bar spans the three phases, an equal share each; its count is of the
// host's chunks (shown as its rows).
void on_host_progress(void* context, int phase, uint32_t done, uint32_t total, uint32_t chunks) {
    progress* bar = static_cast<progress*>(context);
    uint64_t part = total ? uint64_t(done) * SHARE / total : 0;
    if (part > SHARE) part = SHARE;
    progress_update(bar, uint64_t(phase) * SHARE + part, chunks);
}

}  // namespace

int cmd_rebuild_host(const rebuild_options& o) {
    raw_file f;
    std::string why;
    if (!raw_open(&f, o.host, &why)) {
        say_error(o.host + ": " + why);
        return EXIT_FAILED;
    }
    file_header h;
    const bool read = raw_header(&f, 0, &h);
    const uint64_t size = f.size;
    raw_close(&f);
    if (!read || h.superfile_kind != SUPERFILE_HOST) {
        say_error(o.host + ": not a superfile host" +
                  (read ? " (" + words_superfile_kind(h.superfile_kind) + "); 'lxq rebuild SET' repairs a set" : ""));
        return EXIT_FAILED;
    }
    std::string busy, use = first_other_program_use({o.host}, true, &busy);
    if (!use.empty()) {
        say_error(open_elsewhere_words(busy, use, true));
        return EXIT_BUSY;
    }
    if (int st = engine_start_for_set(node_sectors_for(h, 1))) return st;
    progress bar;
    progress_begin(&bar, 3 * SHARE, o.quiet || size < (1u << 20) ? UINT64_MAX : 0);
    note_work(o.host, o.host, &bar);
    host_rebuild_counts counts{};
    int rc = host_rebuild(state_current(), o.host.c_str(), nullptr, &counts, on_host_progress, &bar);
    progress_end(&bar);
    std::string error = error_text_of(rc);
    engine_stop();
    interrupt_release();
    if (rc) {
        say_error(o.host + ": the host rebuild failed: " + error +
                  (rc == E_PAGE_SIZE || rc == E_NODE_SIZE_TOO_LARGE || rc == E_VERSION || rc == E_WRONG_FILE_TYPE ||
                           rc == E_MAX_NAME || rc == E_KEY_EXISTS || rc == E_NO_DIRECTORY
                       ? " (nothing was written)"
                       : "; once its cause is put right, 'lxq rebuild --host " + o.host + "' can be run again"));
        return EXIT_FAILED;
    }
    std::printf("rebuilt %s: %s members (%s index files emptied), %s records kept, %s damaged chunks made free "
                "space, %s header areas left out as damaged, %s resources linked, %s free chunks listed\n",
                o.host.c_str(), grouped(counts.members).c_str(), grouped(counts.index_members).c_str(),
                grouped(counts.records).c_str(), grouped(counts.damaged_chunks).c_str(),
                grouped(counts.damaged_areas).c_str(), grouped(counts.resources).c_str(),
                grouped(counts.free_chunks).c_str());
    if (counts.index_members)
        std::printf("  the indexes inside are empty: run 'lxq rebuild %s!SET' on each set in the host\n",
                    o.host.c_str());
    return counts.damaged_areas ? EXIT_PROBLEM : EXIT_OK;
}

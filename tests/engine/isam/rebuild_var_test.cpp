// Tests of RBLIFIL over sets whose data file holds variable-length records:
// sets left by a process ended after its n-th write, by a rebuild ended the
// same way, and data files cut, torn and garbled. After each rebuild the
// data file is read back from disk (its chunks tile it up to logical_end,
// its free chunks are merged and every one is listed in the space index,
// whose nodes lie below logical_end, its resource ring is in ascending
// order) and every record it holds is one the workload wrote and is found
// through every index with the keys it builds.
#include "engine/isam/rebuild.h"
#include "engine/core/chunk.h"
#include "engine/core/le.h"
#include "engine/core/resources.h"
#include "engine/index/varlen.h"
#include "tests/engine/isam/isam_fixture.h"

#include <filesystem>
#include <map>
#include <random>

namespace {

// Records: 0..3 id, 4..11 name (unique), 12..15 group, 16..19 version, then
// a text whose length depends on id and version (0 to about 700 bytes), so
// that rewrites grow and shrink records and move them.
constexpr int16_t FIXED = 16;
// Size of the header in front of a chunk's data: a record's own bytes start at position + HS, and
// a chunk's total counts the header too.
constexpr uint32_t HS = VH_SHORT_SIZE;

// The record is a pure function of id and version, so check_set can rebuild it from those two
// fields and compare it byte for byte. Id 5, version 0 gives 185 % 5 == 0, hence a text of 200 +
// 65 = 265 bytes; id 1, version 0 gives 37 % 5 == 2, hence a text of 1 byte.
std::string image(uint32_t id, uint32_t version) {
    std::string r(20, '\0');
    uint8_t* b = reinterpret_cast<uint8_t*>(&r[0]);
    put_u32(b, id);
    // The name fills 8 bytes and the terminating zero lands on byte 12, the first byte of the
    // group, so the group has to be stored after this call.
    std::snprintf(&r[4], 9, "n%07u", id);
    r.resize(20);
    put_u32(b + 12, (id * 7 + version) % 13);
    put_u32(b + 16, version);
    const uint32_t n = (id * 37 + version * 101) % 5 == 0 ? 200 + (id * 13 + version * 71) % 500 : (id + version * 3) % 40;
    // Growing the string may move its storage, so b must not be used from here on.
    for (uint32_t i = 0; i < n; ++i) r.push_back(char('a' + (id + version + i) % 26));
    return r;
}

// A chunk found by walking the data file: its offset and its decoded header. h.total is the
// distance to the next chunk, h.used the number of data bytes after the header.
struct chunk {
    uint32_t position;
    vrec_header h;
};

}  // namespace

class VarRebuildTest : public IsamTest {
protected:
    set_desc s;
    void SetUp() override {
        IsamTest::SetUp();
        // The key segments below lie within bytes 4 to 15, inside the 16-byte fixed part. The two
        // duplicate indexes add 4 bytes of record position to their keys: 4 + 4 = 8 for the group,
        // 8 + 4 + 4 = 16 for name and group.
        s = make_set("vparts", FIXED, FM_VARIABLE);
        s.add_index(8, 0, {{4, 8, 0}});                                   // name, unique
        s.add_index(8, 1, {{12, 4, 1}});                                  // group, duplicates
        s.add_index(16, 1, {{4, 8, 0}, {12, 4, 1}}, KEYTYPE_LEADING);     // name and group, compressed
        s.index_files = {"", "", path("vparts_c.idx")};
    }
    std::string data_path() const { return s.name + ".dat"; }
    std::vector<std::string> file_names() const { return {"vparts.dat", "vparts.idx", "vparts_c.idx"}; }
    static std::string isam_state() {
        return std::to_string(gs()->isam_error) + " on " + std::to_string(gs()->isam_file);
    }
    // Truncates first, so that writing a shorter image really shortens the file; the cases that
    // cut the file depend on this.
    void write_disk(const std::string& bytes) {
        std::ofstream out(data_path(), std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), std::streamsize(bytes.size()));
    }

    // Adds, rewrites that grow and shrink, deletes, and additions into the
    // space deletes freed; model[id] = version, -1 when deleted.
    static void workload(int d, int steps, std::map<uint32_t, int>* model, uint32_t seed = 11) {
        // A fixed seed makes the sequence of operations repeatable. The test that ends a process
        // after its n-th write needs this: the child must issue the same writes as the run in
        // which they were counted.
        std::mt19937 rng(seed);
        // Large enough for the longest record, 20 + 699 bytes.
        uint8_t cur[1024];
        for (int i = 0; i < steps; ++i) {
            // Only 150 ids, so that a few hundred steps come back to the same records to rewrite,
            // delete and add them again.
            const uint32_t id = rng() % 150;
            auto it = model->find(id);
            std::string name = image(id, 0).substr(4, 8);
            if (it == model->end() || it->second < 0) {
                // A record deleted at version v is stored as -(v + 1) and comes back as version v
                // + 1: deleted at 2 it becomes -3, and is added again as version 3. No image of an
                // id is thus written under two different versions' texts.
                const uint32_t v = it == model->end() ? 0 : uint32_t(-it->second);
                std::string r = image(id, v);
                // The model changes only when the call succeeds, here and in the two branches
                // below, so it stays in step with the set if an operation is turned down.
                if (ADDVREC(int16_t(d), r.data(), uint32_t(r.size())) == 0) (*model)[id] = int(v);
            } else if (rng() % 4 == 0) {
                // EQLREC through the name index makes the record current, and DELVREC then acts on
                // the current record; the && keeps a failed search from deleting whichever record
                // was current before.
                if (EQLREC(int16_t(d + 1), name.data(), cur) == 0 && DELVREC(int16_t(d)) == 0)
                    it->second = -(it->second + 1);
            } else if (EQLREC(int16_t(d + 1), name.data(), cur) == 0) {
                // The next version usually has another length, so the rewrite may have to find the
                // record a different place.
                std::string r = image(id, uint32_t(it->second + 1));
                if (RWTVREC(int16_t(d), r.data(), uint32_t(r.size())) == 0) it->second += 1;
            }
        }
    }
    // Deleted records have negative values; version 0 is a live record.
    static size_t live_in(const std::map<uint32_t, int>& model) {
        size_t n = 0;
        for (auto& m : model) n += m.second >= 0;
        return n;
    }
    void make_closed_set(int steps, std::map<uint32_t, int>* model) {
        IFIL* f = s.get();
        ASSERT_EQ(0, CREIFIL(f));
        const int d = f->open_file_no;
        // Resources of the application's, added out of order.
        for (auto [type, number] : {std::pair<uint32_t, uint32_t>{7, 1}, {3, 2}, {3, 1}, {9, 0}}) {
            // The first 8 bytes are type and number; check_set joins them into one 64-bit value,
            // so (3, 1) must come before (3, 2), and both before (7, 1) and (9, 0), although they
            // are added in another order.
            uint8_t res[40] = {};
            put_u32(res, type);
            put_u32(res + 4, number);
            std::snprintf(reinterpret_cast<char*>(res + 8), 8, "r%u.%u", type, number);
            ASSERT_EQ(0, ADDRES(int16_t(d), res, sizeof res));
        }
        workload(d, steps, model);
        // The set has to be closed before the tests read or damage its files on disk.
        ASSERT_EQ(0, CLIFIL(f));
    }

    // The chunks of the data file's bytes from its first chunk to
    // logical_end, which they must tile exactly.
    static std::vector<chunk> chunks_of(const std::string& bytes, bool* sound = nullptr) {
        // A caller that passes no flag still gets the recorded test failures; one that does can
        // also stop before relying on an incomplete list. The function returns a value, so it
        // cannot use the ASSERT macros, which return without one.
        bool ok_local = true;
        bool& ok = sound ? *sound : ok_local;
        ok = true;
        file_header h;
        header_decode(reinterpret_cast<const uint8_t*>(bytes.data()), &h);
        // logical_end is the position of the last byte, so the end is one past it; in 64 bits the
        // addition cannot wrap even at 0xFFFFFFFF.
        const uint64_t end = uint64_t(h.logical_end) + 1;
        // A resource record at the end leaves its chunk's last header-size
        // bytes unwritten.
        EXPECT_LE(end, bytes.size() + HS) << "logical_end past the file";
        std::vector<chunk> v;
        // The first chunk follows the header area, which takes one node.
        uint64_t p = h.node_size;
        // The second condition keeps the decoding inside the bytes read when logical_end lies
        // beyond them; the comparison after the loop then reports the gap.
        while (p < end && p + HS <= bytes.size()) {
            chunk c{uint32_t(p), {}};
            vrec_decode(reinterpret_cast<const uint8_t*>(bytes.data()) + p, HS, &c.h);
            // The walk goes on by the header's own total, so one bad header makes every later
            // position meaningless: stop here instead of reporting a string of false failures.
            if (!vrec_mark_known(c.h.mark) || !vrec_header_fits(&c.h, HS, c.position, end)) {
                ADD_FAILURE() << "no chunk at " << p;
                ok = false;
                return v;
            }
            v.push_back(c);
            p += c.h.total;
        }
        EXPECT_EQ(end, p) << "the chunks do not end at logical_end";
        // A chunk that runs over logical_end or stops short of it also makes the list unsound,
        // though each header on its own was accepted.
        ok = ok && end == p && end <= bytes.size() + HS;
        return v;
    }

    // The whole check of the set after a rebuild (see the file's comment).
    // `refused`: records whose name an earlier record holds (a crash can
    // leave a moved record's old copy); the unique index has one of each.
    // `merged`: no two free chunks follow each other (true right after a
    // rebuild, not after later deletions). `written`: every record is one
    // the workload wrote (not after a crash: a record whose pages were not
    // all written is torn, and is kept with the keys its bytes give). *kept
    // gets the records.
    void check_set(size_t* kept = nullptr, uint32_t refused = 0, bool merged = true, bool written = true) {
        // The bytes are read before the set is opened, so the checks see what the rebuild left on
        // disk and not what opening the set might change.
        const std::string bytes = disk(data_path());
        const file_header h = disk_header(data_path());
        EXPECT_EQ(UPDATE_CLEAN, h.update_flag);
        bool sound = false;
        std::vector<chunk> all = chunks_of(bytes, &sound);
        // The failures are already recorded by chunks_of; *kept is left as the caller set it.
        if (!sound) return;
        std::vector<chunk> records, free;
        uint32_t nodes = 0;
        std::map<uint32_t, std::pair<uint64_t, uint32_t>> resources;  // position -> (id, next)
        for (size_t i = 0; i < all.size(); ++i) {
            const chunk& c = all[i];
            switch (c.h.mark) {
            case VMARK_ACTIVE:
                EXPECT_GT(c.h.used, 0u) << "an active chunk without data at " << c.position;
                records.push_back(c);
                break;
            case VMARK_FREE:
                // The chunks tile the file, so the previous entry of the list is also the
                // neighbour on disk.
                if (merged && i > 0) {
                    EXPECT_NE(VMARK_FREE, all[i - 1].h.mark) << "free chunks not merged at " << c.position;
                }
                free.push_back(c);
                break;
            case VMARK_NODE: ++nodes; break;
            case VMARK_RESOURCE: {
                const uint8_t* r = reinterpret_cast<const uint8_t*>(bytes.data()) + c.position;
                // Type in the high half and number in the low half, so that comparing two ids as
                // integers compares by type first and then by number.
                resources[c.position] = {uint64_t(get_u32(r + RR_DATA)) << 32 | get_u32(r + RR_DATA + 4),
                                         get_u32(r + RR_NEXT)};
                break;
            }
            // Reached by a mark that the chunk walk accepts but that is none of the four kinds
            // expected here.
            default: ADD_FAILURE() << "mark " << std::hex << c.h.mark << " in a plain file";
            }
        }
        // The ring: from the anchor through every resource in ascending
        // (type, number) order, the previous links agreeing, back to it.
        ASSERT_TRUE(resources.count(h.resource_anchor)) << "no anchor at " << h.resource_anchor;
        // linked counts the resources visited so far; while it is 0 there is no previous id to
        // compare with.
        uint32_t p = h.resource_anchor, linked = 0;
        uint64_t last_id = 0;
        do {
            // Looked up with count first, because operator[] on the map would insert an entry for
            // a bad position and so hide it from the size comparisons below.
            ASSERT_TRUE(resources.count(p)) << "the ring leads to " << p;
            if (linked) {
                EXPECT_LT(last_id, resources[p].first) << "ring out of order at " << p;
            }
            last_id = resources[p].first;
            const uint32_t next = resources[p].second;
            ASSERT_TRUE(resources.count(next));
            // The back link of the next resource must name this one. At the last step next is the
            // anchor, so the link that closes the ring is checked as well.
            EXPECT_EQ(p, get_u32(reinterpret_cast<const uint8_t*>(bytes.data()) + next + RR_PREVIOUS));
            p = next;
            // Bounds the walk: a ring that loops without returning to the anchor would never end
            // otherwise. With 6 resources, a 7th step fails the test.
            ASSERT_LE(++linked, resources.size());
        } while (p != h.resource_anchor);
        EXPECT_EQ(resources.size(), linked) << "a resource record off the ring";

        // Every record is one the workload wrote.
        for (const chunk& c : records) {
            if (!written) break;
            // Only used bytes belong to the record; the rest of the chunk up to total is spare
            // space.
            const std::string rec = bytes.substr(c.position + HS, c.h.used);
            // Fatal, since the version is read from bytes 16 to 19 next.
            ASSERT_GE(rec.size(), 20u);
            const uint32_t id = get_u32(reinterpret_cast<const uint8_t*>(rec.data()));
            const uint32_t version = get_u32(reinterpret_cast<const uint8_t*>(rec.data()) + 16);
            // Shows that the bytes are intact, not that they are the latest version; comparing the
            // number kept with the model is left to the tests that know the model.
            EXPECT_TRUE(rec == image(id, version)) << "a record at " << c.position << " that was never written";
        }

        IFIL* f = s.get();
        f->data_file_no = -1;
        ASSERT_EQ(0, OPNIFIL(f)) << isam_state();
        // The data file's number; the three indexes follow as d + 1 to d + 3, in the order SetUp
        // adds them.
        const int d = f->open_file_no;
        // The space index: sound, every free chunk in it, its nodes the
        // node chunks below logical_end.
        index_check_result res{};
        ASSERT_EQ(0, index_check(gs(), fcb(d), &res));
        EXPECT_EQ(0u, res.defects) << res.first_defect;
        // The equal count and the search for each free chunk below prove together that the index
        // lists exactly the free chunks: none missing and none left over.
        EXPECT_EQ(free.size(), res.keys);
        // Node chunks counted on disk against nodes the index accounts for, deleted ones included:
        // a difference means a node outside the tree, or a tree node that the chunk walk did not
        // meet.
        EXPECT_EQ(nodes, res.leaves + res.interior_nodes + res.deleted_nodes) << "space-index nodes past logical_end";
        for (const chunk& c : free) {
            uint8_t key[SK_SIZE];
            // The key is built from the chunk's total length as well as its position, so an entry
            // with an outdated length is not found.
            space_key(fcb(d), c.h.total, c.position, key);
            EXPECT_EQ(c.position, EQLKEY(int16_t(d), key)) << "free chunk at " << c.position << " not listed";
        }
        // Records against keys.
        for (const chunk& c : records) {
            std::string rec = bytes.substr(c.position + HS, c.h.used);
            for (int k = 0; k < 3; ++k) {
                uint8_t key[32];
                // The position goes in because the duplicate indexes end their keys with it;
                // without it, records of the same group would give the same key.
                ASSERT_GT(FRMKEY(int16_t(d + 1 + k), rec.data(), key, c.position, int32_t(rec.size())), 0);
                // When keys were refused, a name in the unique index may lead to the other record
                // holding it, so only the counts below are checked for that index.
                if (k > 0 || refused == 0) {
                    EXPECT_EQ(c.position, EQLKEY(int16_t(d + 1 + k), key)) << "record at " << c.position << ", index " << k;
                }
            }
        }
        for (int k = 0; k < 3; ++k) {
            key_list keys = index_keys(d + 1 + k);
            // With 100 records and 2 refused keys, the unique index holds 98 keys and the other
            // two 100 each. Together with the searches above this rules out keys without a record.
            EXPECT_EQ(k == 0 ? records.size() - refused : records.size(), keys.size()) << k;
        }
        if (kept) *kept = records.size();
        ASSERT_EQ(0, CLIFIL(f));
    }

    // Rebuilds and checks; a second rebuild then finds nothing to repair.
    void rebuild_and_check(size_t* kept_out = nullptr, bool after_crash = false) {
        rebuild_counts counts{};
        int rc = rebuild_set(gs(), s.get(), nullptr, nullptr, &counts, nullptr, nullptr);
        // After a crash two copies of a record may both be found; the rebuild then reports
        // E_KEY_EXISTS but is still complete, provided that it counted the refused keys.
        if (after_crash) {
            ASSERT_TRUE(rc == 0 || (rc == E_KEY_EXISTS && counts.keys_refused > 0)) << isam_state();
        } else {
            ASSERT_EQ(0, rc) << isam_state();
        }
        size_t kept = 0;
        ASSERT_NO_FATAL_FAILURE(check_set(&kept, counts.keys_refused, true, !after_crash));
        EXPECT_EQ(kept, counts.records_kept);
        // Saved before the second rebuild fills counts again.
        const uint32_t refused = counts.keys_refused;
        // Records with a refused key stay in the data file, so the second rebuild meets the same
        // duplicates and must return the same code.
        ASSERT_EQ(refused ? E_KEY_EXISTS : 0, rebuild_set(gs(), s.get(), nullptr, nullptr, &counts, nullptr, nullptr));
        EXPECT_EQ(kept, counts.records_kept);
        // Damage found now would mean that the first rebuild left something unrepaired.
        EXPECT_EQ(0u, counts.records_damaged);
        if (kept_out) *kept_out = kept;
    }
};

TEST_F(VarRebuildTest, ACleanSetIsRescannedAndKeepsWorkingAfterwards) {
    init_isam();
    std::map<uint32_t, int> model;
    ASSERT_NO_FATAL_FAILURE(make_closed_set(600, &model));
    size_t kept = 0;
    ASSERT_NO_FATAL_FAILURE(rebuild_and_check(&kept));
    // A clean set must lose nothing, and no deleted record may come back.
    EXPECT_EQ(live_in(model), kept);
    IFIL* f = s.get();
    f->data_file_no = -1;
    ASSERT_EQ(0, OPNIFIL(f));
    // Continues from the same model with another seed, so that the rebuilt free space and indexes
    // are used by further additions, rewrites and deletions.
    workload(f->open_file_no, 300, &model, 12);
    ASSERT_EQ(0, CLIFIL(f));
    ASSERT_NO_FATAL_FAILURE(check_set(&kept, 0, false));
    EXPECT_EQ(live_in(model), kept);
}

TEST_F(VarRebuildTest, AProcessEndedAfterItsNthWriteLeavesASetThatRebuildRepairs) {
    // Few buffers: the workload's changes reach the files write by write.
    ASSERT_EQ(0, INTISAMX(6, 20, 8, 2, 0, nullptr, nullptr, nullptr));
    IFIL* f = s.get();
    ASSERT_EQ(0, CREIFIL(f));
    ASSERT_EQ(0, CLIFIL(f));
    // A copy of the empty set, from which each run below starts.
    const std::string pristine = dir_ + "/pristine";
    std::filesystem::create_directory(pristine);
    for (const std::string& n : file_names()) std::filesystem::copy_file(path(n.c_str()), pristine + "/" + n);
    static constexpr int steps = 300;
    // Counting starts before the open and ends after the close, the same span of work that the
    // child process carries out.
    fault_reset();
    f = s.get();
    ASSERT_EQ(0, OPNIFIL(f));
    std::map<uint32_t, int> model;
    workload(f->open_file_no, steps, &model);
    ASSERT_EQ(0, CLIFIL(f));
    const uint32_t writes = fault_count(FAULT_WRITE);
    // Makes sure that the loop below covers a fair number of stopping points.
    ASSERT_GT(writes, 100u);
    // Stops before the last write, since a process ended after that one has written everything:
    // with 150 writes, n runs from 1 to 149.
    for (uint32_t n = 1; n < writes; ++n) {
        SCOPED_TRACE(testing::Message() << "ended after write " << n << " of " << writes);
        for (const std::string& name : file_names())
            std::filesystem::copy_file(pristine + "/" + name, path(name.c_str()),
                                       std::filesystem::copy_options::overwrite_existing);
        // The child opens the set and repeats the workload with the same default seed and a model
        // of its own; the parent sees only what reached the files.
        ASSERT_NO_FATAL_FAILURE(run_ended_after_write(n, [this] {
            IFIL* cf = s.get();
            cf->data_file_no = -1;
            // _exit ends the child at once, without running the exit handlers it shares with the
            // test program.
            if (OPNIFIL(cf)) _exit(3);
            std::map<uint32_t, int> m;
            workload(cf->open_file_no, steps, &m);
            CLIFIL(cf);
        }));
        // How much of the workload reached the disk is unknown, so the number of records is
        // compared between the rebuilds and not with the model.
        ASSERT_NO_FATAL_FAILURE(rebuild_and_check(nullptr, true));
    }
}

TEST_F(VarRebuildTest, ARebuildEndedAfterItsNthWriteIsFinishedByTheNext) {
    init_isam();
    std::map<uint32_t, int> model;
    ASSERT_NO_FATAL_FAILURE(make_closed_set(400, &model));
    // Damage for the scan to repair: a torn header and garbled bytes.
    std::string bytes = disk(data_path());
    std::vector<chunk> all = chunks_of(bytes);
    std::vector<uint32_t> recs;
    for (const chunk& c : all)
        if (c.h.mark == VMARK_ACTIVE) recs.push_back(c.position);
    ASSERT_GT(recs.size(), 40u);
    // A total of 0 gives the scan no way to step to the next chunk, so it has to search for it.
    put_u32(reinterpret_cast<uint8_t*>(&bytes[recs[5] + VH_TOTAL]), 0);
    bytes.replace(recs[20], 3, "\x12\x34\x56");
    write_disk(bytes);
    const std::string damaged = bytes;
    // Saved as well because a rebuild writes the index files too; each run must start with all
    // three files as they were here.
    const std::string damaged_idx = disk(path("vparts.idx")), damaged_c = disk(path("vparts_c.idx"));
    fault_reset();
    rebuild_counts counts{};
    ASSERT_EQ(0, rebuild_set(gs(), s.get(), nullptr, nullptr, &counts, nullptr, nullptr)) << isam_state();
    const uint32_t writes = fault_count(FAULT_WRITE);
    EXPECT_EQ(2u, counts.records_damaged);
    // The result of an uninterrupted rebuild, against which the interrupted ones are measured.
    const uint32_t kept = counts.records_kept;
    // Takes about 200 stopping points however long the rebuild is: 1000 writes give a step of 5.
    // Below 200 writes the division gives 0, and max keeps the step at 1 so that the loop
    // advances.
    for (uint32_t n = 1; n < writes; n += std::max<uint32_t>(1, writes / 200)) {
        SCOPED_TRACE(testing::Message() << "ended after write " << n << " of " << writes);
        write_disk(damaged);
        for (auto [name, b] : {std::pair<const char*, const std::string*>{"vparts.idx", &damaged_idx},
                               {"vparts_c.idx", &damaged_c}}) {
            std::ofstream out(path(name), std::ios::binary | std::ios::trunc);
            out.write(b->data(), std::streamsize(b->size()));
        }
        ASSERT_NO_FATAL_FAILURE(run_ended_after_write(n, [this] { RBLIFIL(s.get()); }));
        size_t again = 0;
        // Called without after_crash: the workload had finished and the set was closed, so
        // stopping a rebuild may not leave duplicate names or torn records.
        ASSERT_NO_FATAL_FAILURE(rebuild_and_check(&again));
        // Neither the ended rebuild nor the one after it may lose a record that an uninterrupted
        // rebuild keeps.
        EXPECT_EQ(kept, again);
    }
}

TEST_F(VarRebuildTest, AFailedWriteOrAllocationLeavesNothingOpenAndTheRebuildRunAgainFinishes) {
    init_isam();
    std::map<uint32_t, int> model;
    ASSERT_NO_FATAL_FAILURE(make_closed_set(300, &model));
    std::string bytes = disk(data_path());
    std::vector<chunk> all = chunks_of(bytes);
    ASSERT_GT(all.size(), 30u);
    bytes.replace(all[20].position, 2, "\x55\x66");  // something for the scan to repair
    write_disk(bytes);
    for (fault_op op : {FAULT_WRITE, FAULT_ALLOC}) {
        // Fails the 1st, 3rd, 5th operation and so on, until a rebuild gets through with fewer
        // than n of them. The files are not restored in between, so each run starts from what the
        // previous one left.
        for (uint32_t n = 1;; n += 2) {
            SCOPED_TRACE(testing::Message() << "op " << int(op) << " n " << n);
            // Bounds the loop in case the count of operations never falls below n.
            ASSERT_LT(n, 20000u);
            fault_reset();
            fault_fail_nth(op, n, 28);
            const int rc = RBLIFIL(s.get());
            // Must be read before the fault_reset that follows, which also has to come before the
            // second rebuild so that no failure is still pending there.
            const bool hit = fault_count(op) >= n;
            fault_reset();
            // Checked whatever the result: a rebuild that fails must also have closed its files
            // and given back their control blocks.
            for (int f = 0; f < 20; ++f) EXPECT_EQ(FCB_FREE, fcb(f)->status) << "file " << f << " left open";
            if (!hit) {
                ASSERT_EQ(0, rc) << isam_state();
                break;
            }
            // The operation failed but the rebuild still succeeded, so there is nothing to run
            // again.
            if (rc == 0) continue;
            ASSERT_EQ(0, RBLIFIL(s.get())) << "after failure " << rc << ": " << isam_state();
        }
    }
    ASSERT_NO_FATAL_FAILURE(check_set());
}

TEST_F(VarRebuildTest, RandomlyGarbledFilesAreRepairedOrRefusedAndTheRepairHolds) {
    init_isam();
    std::map<uint32_t, int> model;
    ASSERT_NO_FATAL_FAILURE(make_closed_set(400, &model));
    const std::string clean = disk(data_path());
    // Seeded once for all rounds: a round's damage depends on the draws before it, so repeating a
    // failing round means running the earlier ones too.
    std::mt19937 rng(5);
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        // Damage is applied to the clean image each time and does not pile up from round to round.
        const std::string bytes = garbled(clean, FH_SIZE, 0, rng);
        write_disk(bytes);
        rebuild_counts counts{};
        const int rc = rebuild_set(gs(), s.get(), nullptr, nullptr, &counts, nullptr, nullptr);
        // Success, or duplicates that were counted, means a finished rebuild; any other code is a
        // refusal.
        if (rc != 0 && !(rc == E_KEY_EXISTS && counts.keys_refused)) {
            // A refusal comes before any write.
            EXPECT_TRUE(bytes == disk(data_path())) << "refused with " << rc << " after writing";
            continue;
        }
        size_t kept = 0;
        // The garbling may hit the text of a record whose header is intact. Such a record is kept
        // with its altered bytes, so it is not compared with the workload's images.
        ASSERT_NO_FATAL_FAILURE(check_set(&kept, counts.keys_refused, true, false));
        EXPECT_EQ(kept, counts.records_kept);
        const uint32_t refused = counts.keys_refused;
        EXPECT_EQ(refused ? E_KEY_EXISTS : 0, rebuild_set(gs(), s.get(), nullptr, nullptr, &counts, nullptr, nullptr));
        EXPECT_EQ(0u, counts.records_damaged) << "a second rebuild found more to repair";
    }
}

TEST_F(VarRebuildTest, CutTornAndGarbledDataFilesAreRepairedOrRefusedBeforeAnyWrite) {
    init_isam();
    std::map<uint32_t, int> model;
    ASSERT_NO_FATAL_FAILURE(make_closed_set(500, &model));
    const std::string clean = disk(data_path());
    const file_header ch = disk_header(data_path());
    std::vector<chunk> all = chunks_of(clean);
    // Both lists are in file order, so recs[i + 1] is the next active record after recs[i], and
    // res[0] is the first resource in the file.
    std::vector<uint32_t> recs, res;
    for (const chunk& c : all) {
        if (c.h.mark == VMARK_ACTIVE) recs.push_back(c.position);
        if (c.h.mark == VMARK_RESOURCE) res.push_back(c.position);
    }
    ASSERT_GT(recs.size(), 60u);
    ASSERT_GE(res.size(), 5u) << "the anchor, the description and four of the application's";
    auto u32 = [](uint32_t v) {
        std::string b(4, '\0');
        put_u32(reinterpret_cast<uint8_t*>(&b[0]), v);
        return b;
    };
    // Low byte first, as the file stores its numbers: 0x0190 becomes the bytes 90 01.
    auto u16 = [](uint16_t v) { return std::string{char(v & 0xFF), char(v >> 8)}; };
    const uint32_t last = all.back().position;
    // One way to damage the clean image, either by a cut or by overwriting bytes in place, with
    // the result expected from the rebuild.
    struct damage {
        const char* what;
        uint32_t at;        // offset (0 = none)
        std::string bytes;  // written there
        int64_t cut;        // new length, -1 = as it is
        int result;
        uint32_t free_to;   // when not 0: the chunk holding `at` is free and ends here
    };
    // Where two u32 values are joined, the field after the named one is overwritten as well. For
    // the total that is one byte long, records at 1000 and 1100 would get a total of 101, so that
    // the next header is looked for at 1101. The cases that expect an error all damage the file
    // header.
    const damage cases[] = {
        {"cut inside the last chunk", 0, "", int64_t(last + 5), 0, 0},
        {"cut inside a record's header", 0, "", int64_t(recs[30] + 3), 0, 0},
        {"cut before the first chunk", 0, "", int64_t(FH_SIZE + 72), 0, 0},
        {"total 0", recs[10] + VH_TOTAL, u32(0), -1, 0, recs[11]},
        {"total past the end of the file", recs[12] + VH_TOTAL, u32(0xFFFFFFF0u), -1, 0, recs[13]},
        {"total shorter than the header", recs[14] + VH_TOTAL, u32(5), -1, 0, recs[15]},
        {"data length above the total", recs[16] + VH_USED, u32(1u << 20), -1, 0, recs[17]},
        {"total one byte long: the next header is read inside a record", recs[18] + VH_TOTAL,
         u32(recs[19] - recs[18] + 1), -1, 0, 0},
        {"garbled mark between two records", recs[20], "\x12\x34", -1, 0, recs[21]},
        {"active record without data", recs[22] + VH_USED, u32(0), -1, 0, recs[23]},
        {"space-index node mark on a record of another length", recs[24], u16(VMARK_NODE), -1, 0, recs[25]},
        {"member's free mark in a plain file", recs[26], u16(VMARK_MEMBER_FREE), -1, 0, recs[27]},
        {"resource whose length runs past its space", res[3] + RR_LENGTH, u32(100000), -1, 0, 0},
        {"ring links garbled", res[2] + RR_NEXT, u32(res[0]) + u32(12345), -1, 0, 0},
        {"anchor linked to itself", res[0] + RR_NEXT, u32(res[0]) + u32(res[0]), -1, 0, 0},
        {"anchor's mark garbled: a new anchor, the others behind it", res[0], "\x12\x34", -1, 0, 0},
        {"header logical_end garbled", FH_LOGICAL_END, u32(17), -1, 0, 0},
        {"header space index garbled", FH_ENTRY_COUNT, u32(0xDEADBEEF) + u32(0x77777777), -1, 0, 0},
        {"header node size 0", FH_NODE_SIZE, u16(0), -1, E_NODE_SIZE_TOO_LARGE, 0},
        {"header node size above the engine's", FH_NODE_SIZE, u16(4096), -1, E_NODE_SIZE_TOO_LARGE, 0},
        {"header node size not whole sectors", FH_NODE_SIZE, u16(ch.node_size + 10), -1, E_NODE_SIZE_TOO_LARGE, 0},
        {"header version", FH_VERSION, u16(0x12), -1, E_VERSION, 0},
        {"header says fixed length", FH_FILE_MODE, u16(0), -1, E_FIXED_VS_VARIABLE, 0},
    };
    for (const damage& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = clean;
        if (c.cut >= 0) bytes.resize(size_t(c.cut));
        // Replaces as many bytes as it inserts, so the file keeps its length and the other chunks
        // their positions.
        if (!c.bytes.empty()) bytes.replace(c.at, c.bytes.size(), c.bytes);
        write_disk(bytes);
        rebuild_counts counts{};
        int rc = rebuild_set(gs(), s.get(), nullptr, nullptr, &counts, nullptr, nullptr);
        ASSERT_EQ(c.result, rc) << isam_state();
        if (rc != 0) {
            EXPECT_TRUE(bytes == disk(data_path())) << "a refused rebuild wrote the data file";
            continue;
        }
        size_t kept = 0;
        // Keeps the strict defaults: no refused keys, free chunks merged, and each kept record
        // identical to one the workload wrote.
        ASSERT_NO_FATAL_FAILURE(check_set(&kept));
        EXPECT_EQ(kept, counts.records_kept);
        // Leaves out the cuts, which lose all that lay behind them, and damage to the file header.
        // Otherwise at most two records may go: with 100 active ones, at least 98 must be kept.
        if (c.cut < 0 && c.at >= FH_SIZE) {
            EXPECT_GE(kept + 2, recs.size()) << "more records lost than the damage reached";
        }
        if (c.free_to) {
            // The damaged bytes became one free chunk up to the next record.
            bool found = false;
            // Read again from disk, because the rebuild has changed the chunks. The free chunk may
            // start before the damaged record if it was merged with free space in front, so the
            // search is for the chunk that covers the offset.
            for (const chunk& k : chunks_of(disk(data_path())))
                if (k.position <= c.at && c.at < k.position + k.h.total) {
                    found = true;
                    EXPECT_EQ(VMARK_FREE, k.h.mark);
                    // The end must be exactly the next record's position: short of it some space
                    // would be lost, and past it a good record would have been swallowed.
                    EXPECT_EQ(c.free_to, k.position + k.h.total);
                }
            EXPECT_TRUE(found);
        }
        // The repaired file must pass as an undamaged one, with the same number of records.
        EXPECT_EQ(0, rebuild_set(gs(), s.get(), nullptr, nullptr, &counts, nullptr, nullptr)) << isam_state();
        EXPECT_EQ(0u, counts.records_damaged) << "a second rebuild found more to repair";
        EXPECT_EQ(kept, counts.records_kept);
    }
}

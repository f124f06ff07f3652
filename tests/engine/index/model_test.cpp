// Randomized runs of every key call against an ordered model, with fixed
// seeds, for unique and duplicate indexes, each compression setting, nodes
// of 1, 2 and 16 sectors, few and many node buffers, write-through and node
// reuse off, across close and reopen, with the structural check after each
// phase. LX_INDEX_MODEL_STEPS multiplies the number of steps; model_run.h
// gives the long runs.
#include "engine/index/node.h"
#include "tests/engine/index/index_fixture.h"
#include "tests/engine/model_run.h"

#include <cstdlib>
#include <iterator>
#include <map>
#include <random>

namespace {

// One row of the test table. The sectors and buffers fields go to init, the other three settings
// go to create, and filmod is given again to OPNFIL when the file is reopened. The key length is
// not a field: the test body derives it from sectors and duplicates.
struct model_case {
    const char* label;
    int duplicates;
    // In the table, lead rows carry 0x04, trail rows 0x08 and both rows their sum, 0x0C. The two
    // no_reuse rows add 0x10, which gives 0x14 and 0x1C.
    int key_type;
    int sectors;
    int buffers;
    int filmod;
};

// Googletest appends this to the test name, so labels must be unique and hold only letters, digits
// and underscores.
std::string case_name(const ::testing::TestParamInfo<model_case>& info) { return info.param.label; }

// The first 24 rows cross unique and duplicate with four key types and three node sizes. Buffers
// are not crossed: a unique row with few buffers (2 to 4) has a duplicate twin with many (100 or
// 200), and the other way round.
const model_case model_cases[] = {
    {"unique_plain_1s_few", 0, 0x00, 1, 3, 0},       {"unique_lead_1s_many", 0, 0x04, 1, 200, 0},
    {"unique_trail_1s_few", 0, 0x08, 1, 3, 0},       {"unique_both_1s_many", 0, 0x0C, 1, 200, 0},
    {"unique_plain_2s_many", 0, 0x00, 2, 200, 0},    {"unique_lead_2s_few", 0, 0x04, 2, 2, 0},
    {"unique_trail_2s_many", 0, 0x08, 2, 200, 0},    {"unique_both_2s_few", 0, 0x0C, 2, 4, 0},
    {"unique_plain_16s_few", 0, 0x00, 16, 3, 0},     {"unique_lead_16s_many", 0, 0x04, 16, 100, 0},
    {"unique_trail_16s_few", 0, 0x08, 16, 3, 0},     {"unique_both_16s_many", 0, 0x0C, 16, 100, 0},
    {"dup_plain_1s_many", 1, 0x00, 1, 200, 0},       {"dup_lead_1s_few", 1, 0x04, 1, 3, 0},
    {"dup_trail_1s_many", 1, 0x08, 1, 200, 0},       {"dup_both_1s_few", 1, 0x0C, 1, 3, 0},
    {"dup_plain_2s_few", 1, 0x00, 2, 3, 0},          {"dup_lead_2s_many", 1, 0x04, 2, 200, 0},
    {"dup_trail_2s_few", 1, 0x08, 2, 2, 0},          {"dup_both_2s_many", 1, 0x0C, 2, 200, 0},
    {"dup_plain_16s_many", 1, 0x00, 16, 100, 0},     {"dup_lead_16s_few", 1, 0x04, 16, 3, 0},
    {"dup_trail_16s_many", 1, 0x08, 16, 100, 0},     {"dup_both_16s_few", 1, 0x0C, 16, 3, 0},
    {"unique_both_1s_write_through", 0, 0x0C, 1, 3, FM_WRITE_THROUGH},
    {"dup_lead_2s_write_through", 1, 0x04, 2, 200, FM_WRITE_THROUGH},
    {"unique_lead_1s_no_reuse", 0, 0x14, 1, 50, 0},  {"dup_both_2s_no_reuse", 1, 0x1C, 2, 3, 0},
};

// Unset, zero, negative and non-numeric values give 1, since atoi returns 0 for text without a
// number.
int steps_factor() {
    const char* v = std::getenv("LX_INDEX_MODEL_STEPS");
    int f = v ? std::atoi(v) : 1;
    return f < 1 ? 1 : f;
}

// Each helper makes an engine call, works out the expected result from the map and then updates
// the map or the expected position. An ASSERT returns only from the helper it stands in, so the
// test body has to look at HasFatalFailure itself.
class IndexModel : public IndexTest, public ::testing::WithParamInterface<model_case> {
protected:
    using model_map = std::map<std::string, uint32_t>;

    int keyno = 3;
    int k = 0;   // key length
    int c = 0;   // compressible part
    std::mt19937 rng;
    // Maps each full key to its record position. std::string compares its chars as unsigned bytes,
    // so '\xfe' sorts after the letters and '\x01' before the space.
    model_map model;
    // The traversal position as the engine keeps it: whether there is one,
    // and traversal_key, which keeps its value when the position is cleared.
    bool has_position = false;
    std::string position_key;

    static const uint8_t* u(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

    // A value rich in pad bytes and bytes just below and above them, with
    // long shared prefixes.
    std::string random_value() {
        static const char alphabet[] = {' ', ' ', ' ', '\x01', '\x1f', '!', 'a', 'b', 'z', '\xfe'};
        std::string v(size_t(c), ' ');
        // From 0 to c bytes are overwritten and the rest stay spaces. With used 8 and prefix 2,
        // the value is six 'm', two letters drawn from the alphabet, then spaces.
        int used = int(rng() % (c + 1));
        int prefix = int(rng() % 3);
        for (int i = 0; i < used; ++i) {
            v[size_t(i)] = (i < prefix * 3) ? 'm' : alphabet[rng() % sizeof alphabet];
        }
        return v;
    }
    // Positions run from 1 to 5000 and are never 0, because a returned 0 means that no key was
    // found. In a duplicate index the position is also part of the key, so equal values with
    // different positions are different entries.
    std::string random_key(uint32_t* pos) {
        *pos = rng() % 5000 + 1;
        std::string v = random_value();
        return GetParam().duplicates ? dup_key(v, *pos) : v;
    }

    uint32_t pos_of(const std::string& key, uint32_t stored) const {
        return GetParam().duplicates ? get_be32(u(key) + c) : stored;
    }

    // Passing model.end() means that no key is expected: the call must return 0 without an error,
    // and the expected position stays as it was. A hit moves the position to the key found.
    void expect_found(uint32_t got, const std::string& out, model_map::const_iterator it, const char* what) {
        if (it == model.end()) {
            ASSERT_EQ(0u, got) << what;
            ASSERT_EQ(0, state_current()->error_code) << what;
            return;
        }
        ASSERT_EQ(it->second, got) << what;
        ASSERT_EQ(it->first, out) << what;
        has_position = true;
        position_key = it->first;
    }

    void add() {
        uint32_t pos = 0;
        std::string key = random_key(&pos);
        int rule = int(rng() % 3);
        // Must be worked out before the call. A refused add leaves the first position stored, so
        // the model is not touched then, even if the new position differs.
        bool fresh = model.count(key) == 0;
        int16_t rc = ADDKEY(int16_t(keyno), key.data(), pos, int16_t(rule));
        ASSERT_EQ(fresh ? 0 : E_KEY_EXISTS, rc);
        if (fresh) model[key] = pos;
    }
    void add_run() {
        // Ascending (rule 1) or descending (rule 2) runs fill nodes unevenly.
        bool up = rng() % 2;
        std::string base = random_value();
        for (int i = 0; i < 40; ++i) {
            std::string v = base;
            // Going up, n runs from 0 to 39; going down, from 40 to 1. The last two bytes spell n
            // so that key order follows n: 27 gives "Bb" and 40 gives "Bo".
            int n = up ? i : 40 - i;
            v[size_t(c - 2)] = char('A' + n / 26);
            v[size_t(c - 1)] = char('a' + n % 26);
            uint32_t pos = uint32_t(1000 + n);
            std::string key = GetParam().duplicates ? dup_key(v, pos) : v;
            bool fresh = model.count(key) == 0;
            // A run that meets keys of an earlier run with the same leading bytes gets
            // E_KEY_EXISTS for those, which is why freshness is tested for each key.
            ASSERT_EQ(fresh ? 0 : E_KEY_EXISTS, ADDKEY(int16_t(keyno), key.data(), pos, int16_t(up ? 1 : 2)));
            if (fresh) model[key] = pos;
        }
    }
    void remove() {
        // With nothing to pick, the delete is still tried and must report that the key is missing.
        // Returning here also keeps the modulo below from dividing by zero.
        if (model.empty()) {
            uint32_t pos = 0;
            std::string key = random_key(&pos);
            ASSERT_EQ(E_KEY_NOT_FOUND_FOR_DELETE, DELCHK(int16_t(keyno), key.data(), pos));
            return;
        }
        auto it = model.begin();
        std::advance(it, rng() % model.size());
        int how = int(rng() % 10);
        if (how == 0) {
            // The right value with another record position removes nothing.
            int expect = GetParam().duplicates ? E_KEY_NOT_FOUND_FOR_DELETE : E_DELETE_POINTER_MISMATCH;
            std::string key = it->first;
            uint32_t other = it->second + 7;
            if (GetParam().duplicates) key = dup_key(key.substr(0, size_t(c)), other);
            if (model.count(key)) return;
            ASSERT_EQ(expect, DELCHK(int16_t(keyno), key.data(), other));
            return;
        }
        // DELBLD is given no position and returns the one it removed. Duplicate indexes go through
        // DELCHK instead, which takes the position as well.
        if (how == 1 && !GetParam().duplicates) {
            ASSERT_EQ(it->second, DELBLD(int16_t(keyno), it->first.data()));
        } else {
            ASSERT_EQ(0, DELCHK(int16_t(keyno), it->first.data(), it->second));
        }
        // Erased only after the call, which reads the key bytes through this iterator.
        model.erase(it);
    }
    void search() {
        uint32_t pos = 0;
        // The empty test comes first so that the modulo never sees a size of zero. Otherwise about
        // a third of the targets are random and the rest are keys known to be present.
        std::string target = model.empty() || rng() % 3 == 0 ? random_key(&pos) : std::next(model.begin(), long(rng() % model.size()))->first;
        std::string out(size_t(k), '\0');
        switch (rng() % 5) {
        case 0: {
            auto it = model.find(target);
            uint32_t got = EQLKEY(int16_t(keyno), target.data());
            ASSERT_EQ(it == model.end() ? 0u : it->second, got);
            ASSERT_EQ(0, state_current()->error_code);
            // Only a hit changes position_key. After a miss a following step is still expected to
            // go on from the last key recorded there.
            if (it != model.end()) {
                has_position = true;
                position_key = target;
            } else {
                // A miss still moves the position to where the key would be,
                // unless the index has no root at all.
                has_position = fcb(keyno)->hdr.root_node != 0;
            }
            break;
        }
        case 1:
            expect_found(GTEKEY(int16_t(keyno), target.data(), out.data()), out, model.lower_bound(target), "GTEKEY");
            break;
        case 2:
            expect_found(GTKEY(int16_t(keyno), target.data(), out.data()), out, model.upper_bound(target), "GTKEY");
            break;
        case 3: {
            // The predecessor of lower_bound is the greatest key strictly below the target.
            // begin() has no predecessor, so end() stands in for "nothing found".
            auto it = model.lower_bound(target);
            expect_found(LTKEY(int16_t(keyno), target.data(), out.data()), out,
                         it == model.begin() ? model.end() : std::prev(it), "LTKEY");
            break;
        }
        default: {
            // upper_bound lets an equal key count. With keys b and d, the target d gives d here,
            // while LTKEY would give b.
            auto it = model.upper_bound(target);
            expect_found(LTEKEY(int16_t(keyno), target.data(), out.data()), out,
                         it == model.begin() ? model.end() : std::prev(it), "LTEKEY");
            break;
        }
        }
    }
    // The expected neighbour is looked up from position_key rather than from a saved iterator, so
    // it is still defined after that key has been deleted: with c removed, the next key is the
    // first one above c.
    void step(bool forward) {
        std::string out(size_t(k), '\0');
        if (forward) {
            uint32_t got = NXTKEY(int16_t(keyno), out.data());
            ASSERT_EQ(0, state_current()->error_code);
            if (!has_position) {
                ASSERT_EQ(0u, got);
                return;
            }
            auto it = model.upper_bound(position_key);
            if (it == model.end()) {
                // Running off the end is no error and leaves the expected position alone. With
                // keys a and b and the position on b, NXTKEY returns 0 and a following PRVKEY must
                // return a, not b.
                ASSERT_EQ(0u, got) << "NXTKEY past the end";
                return;
            }
            expect_found(got, out, it, "NXTKEY");
        } else {
            uint32_t got = PRVKEY(int16_t(keyno), out.data());
            ASSERT_EQ(0, state_current()->error_code);
            if (!has_position) {
                ASSERT_EQ(0u, got);
                return;
            }
            auto it = model.lower_bound(position_key);
            if (it == model.begin()) {
                ASSERT_EQ(0u, got) << "PRVKEY before the start";
                return;
            }
            expect_found(got, out, std::prev(it), "PRVKEY");
        }
    }
    // On an empty index either call clears the position, unlike a step past the end, which keeps
    // it. position_key keeps its old value.
    void scan_start() {
        std::string out(size_t(k), '\0');
        if (rng() % 2) {
            uint32_t got = FRSKEY(int16_t(keyno), out.data());
            if (model.empty()) {
                ASSERT_EQ(0u, got);
                has_position = false;
            } else {
                expect_found(got, out, model.begin(), "FRSKEY");
            }
        } else {
            uint32_t got = LSTKEY(int16_t(keyno), out.data());
            if (model.empty()) {
                ASSERT_EQ(0u, got);
                has_position = false;
            } else {
                expect_found(got, out, std::prev(model.end()), "LSTKEY");
            }
        }
    }
    // Every key in both directions.
    void full_scans() {
        std::string out(size_t(k), '\0');
        auto it = model.begin();
        uint32_t got = FRSKEY(int16_t(keyno), out.data());
        // Each pass checks the previous call and then fetches the next key, so after the last key
        // got holds the result of one call too many, which must be 0. For an empty model the loop
        // is skipped and FRSKEY itself must return 0.
        while (it != model.end()) {
            ASSERT_EQ(it->second, got);
            ASSERT_EQ(it->first, out);
            ++it;
            got = NXTKEY(int16_t(keyno), out.data());
        }
        ASSERT_EQ(0u, got);
        auto rit = model.rbegin();
        got = LSTKEY(int16_t(keyno), out.data());
        while (rit != model.rend()) {
            ASSERT_EQ(rit->second, got);
            ASSERT_EQ(rit->first, out);
            ++rit;
            got = PRVKEY(int16_t(keyno), out.data());
        }
        ASSERT_EQ(0u, got);
        // The backward scan stopped at the first key, and the failed PRVKEY after it did not move
        // the position, so the first key is where the next step starts.
        has_position = !model.empty();
        if (has_position) position_key = model.begin()->first;
    }
    // Compares the model with two separate counts: the keys met by the structural check and the
    // entry count kept in the header.
    void check_phase() {
        index_check_result r = expect_sound(keyno);
        ASSERT_EQ(model.size(), size_t(r.keys));
        ASSERT_EQ(model.size(), size_t(fcb(keyno)->hdr.entry_count));
        if (!model.empty()) {
            ASSERT_GE(r.depth, 1);
        }
    }
    void reopen() {
        // Read before closing, to show that the root and the entry count come back from the file
        // unchanged.
        uint32_t root = fcb(keyno)->hdr.root_node;
        ASSERT_EQ(0, CLSFIL(int16_t(keyno), 0));
        ASSERT_EQ(0, OPNFIL(int16_t(keyno), path("model.idx").c_str(), int16_t(GetParam().filmod)));
        ASSERT_EQ(root, fcb(keyno)->hdr.root_node);
        ASSERT_EQ(model.size(), size_t(fcb(keyno)->hdr.entry_count));
        // Reopening starts without a position, in the same state the test body sets up after
        // create.
        has_position = false;
        position_key.assign(size_t(k), '\0');
    }
};

TEST_P(IndexModel, AgainstOrderedMap) {
    const model_case& mc = GetParam();
    init(mc.buffers, mc.sectors);
    // Duplicate keys are four bytes longer, to hold the record position, so c comes out as 10 for
    // one-sector nodes and 20 for larger ones in both kinds of index.
    k = mc.sectors == 1 ? (mc.duplicates ? 14 : 10) : (mc.duplicates ? 24 : 20);
    c = mc.duplicates ? k - 4 : k;
    create(keyno, "model.idx", k, mc.key_type, mc.duplicates, 0, mc.filmod);
    position_key.assign(size_t(k), '\0');
    // Mixes the row's settings into the seed: unique_plain_1s_few passes 0x5EED + 7 + 3 = 0x5EF7.
    // The value that comes back is the one used and the one reported at the end.
    const uint32_t seed = model_run::seed(uint32_t(0x5EED + mc.duplicates * 97 + mc.key_type * 13 + mc.sectors * 7 + mc.buffers));
    rng.seed(seed);
    // Phases grow the index, churn it, and drain it almost empty, so that
    // splits, unlinking, released interior nodes and their reuse all happen.
    const int phases = model_run::phases(12, 2500 * steps_factor());
    const int phase_steps = model_run::phase_steps(2500 * steps_factor());
    int grow_to = mc.sectors == 16 ? 3000 : 900;
    // A long run's phases are longer than the drain can undo, so there the
    // index holds at most three times grow_to keys (an add becomes a
    // removal): with 128-byte nodes some 20,000 keys make a tree deeper than
    // the ten interior levels a search can pass.
    const size_t most_keys = model_run::long_run() ? size_t(grow_to) * 3 : SIZE_MAX;
    for (int phase = 0; phase < phases; ++phase) {
        SCOPED_TRACE("phase " + std::to_string(phase));
        int mode = phase % 4;  // 0, 1 grow; 2 churn; 3 drain
        for (int s = 0; s < phase_steps; ++s) {
            int r = int(rng() % 100);
            bool grow = mode < 2 && model.size() < size_t(grow_to);
            bool drain = mode == 3;
            // Shares of 100 for add, remove, search, scan start and step: growing 55, 25, 10, 2,
            // 8; draining 10, 60, 10, 2, 18; otherwise 35, 25, 10, 2, 28. A growing phase that has
            // reached grow_to uses the last set.
            int add_share = grow ? 55 : (drain ? 10 : 35);
            int remove_share = drain ? 60 : 25;
            // The size is tested before the add, so a run of 40 started just below the limit can
            // pass it by up to 39 keys.
            if (r < add_share && model.size() < most_keys) {
                if (rng() % 60 == 0) {
                    add_run();
                } else {
                    add();
                }
            } else if (r < add_share + remove_share) {
                remove();
            } else if (r < add_share + remove_share + 10) {
                search();
            } else if (r < add_share + remove_share + 12) {
                scan_start();
            } else {
                step(rng() % 2);
            }
            // Without this stop, later steps would compare the engine with a model that no longer
            // matches it.
            if (HasFatalFailure()) return;
        }
        check_phase();
        full_scans();
        if (HasFatalFailure()) return;
        // Odd phases are the second growing phase and the drain, so the file is reopened both
        // after growth and after shrinking.
        if (phase % 2 == 1) {
            reopen();
            check_phase();
            if (HasFatalFailure()) return;
        }
    }
    // Drain completely: the tree keeps its height, the outer leaves stay.
    int16_t depth_before = expect_sound(keyno).depth;
    while (!model.empty()) {
        auto it = model.begin();
        ASSERT_EQ(0, DELCHK(int16_t(keyno), it->first.data(), it->second));
        model.erase(it);
    }
    index_check_result r = expect_sound(keyno);
    EXPECT_EQ(0u, r.keys);
    // A depth of zero before the drain leaves no height to compare.
    if (depth_before > 0) {
        EXPECT_EQ(depth_before, r.depth);
    }
    std::string out(size_t(k), '\0');
    EXPECT_EQ(0u, FRSKEY(int16_t(keyno), out.data()));
    EXPECT_EQ(0u, LSTKEY(int16_t(keyno), out.data()));
    ASSERT_EQ(0, CLSFIL(int16_t(keyno), 0));
    // Reached only when no fatal check has ended the test. The factors are widened first so that
    // the product is formed in 64 bits.
    model_run::report(mc.label, uint64_t(phases) * uint64_t(phase_steps), seed);
}

INSTANTIATE_TEST_SUITE_P(Cases, IndexModel, ::testing::ValuesIn(model_cases), case_name);

}  // namespace

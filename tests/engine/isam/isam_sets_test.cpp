// Sets: a randomized run of every set call (positioning at either end with
// random prefixes, steps both ways, sets around the current record, three
// saved sets switched between) over a unique, a compressed duplicate and a
// compressed unique index, interleaved with additions, rewrites and
// deletions, each result checked against the model; then the slot calls'
// limits and the cases the run does not reach.
#include "engine/core/memory.h"
#include "engine/isam/isam_state.h"
#include "tests/engine/isam/set_model.h"

namespace {

class SetsModel : public SetModelTest {
protected:
    struct mset {
        int idx = -1;
        bool positioned = false;
        bytes prefix;
        bytes at;  // the key of the record last reached
    };
    mset active;
    std::vector<mset> saved = std::vector<mset>(3);
    int current_slot = -1;

    static bool starts_with(const bytes& key, const bytes& prefix) {
        return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
    }
    // The record with `key` in index i became current and was read into b.
    void expect_read(int rc, const uint8_t* b, int i, const bytes& key) {
        ASSERT_EQ(0, rc);
        const mrec* r = nullptr;
        for (auto& [id, m] : live)
            if (key_of(m, i) == key) r = &m;
        ASSERT_NE(nullptr, r);
        EXPECT_EQ(r->id, get_u32(b));
        EXPECT_EQ(r->pos, GETCURP(int16_t(d)));
        cur = *r;
    }

    void position(bool first) {
        const int i = int(rng() % INDEXES);
        const int kl = KEY_LENGTH[i];
        mrec src = random_rec(random_id());
        if (!live.empty() && rng() % 4) {
            auto it = live.begin();
            std::advance(it, long(rng() % live.size()));
            src = it->second;
        }
        bytes t = target_of(src, i);
        const bytes full = transformed(src, i);
        int pl = rng() % 8 == 0 ? kl + 1 + int(rng() % 3) : int(rng() % uint32_t(kl + 1));
        if (rng() % 40 == 0) pl = -1 - int(rng() % 300);
        uint8_t b[FIXED_RL];
        int rc = first ? FRSSET(key_no(i), t.data(), b, int16_t(pl)) : LSTSET(key_no(i), t.data(), b, int16_t(pl));
        active.positioned = false;
        if (pl < 0) {
            EXPECT_EQ(E_BAD_MODE, rc);
            return;
        }
        EXPECT_EQ(full, t) << "the target is transformed in place";
        bytes prefix(full.begin(), full.begin() + std::min(pl, kl));
        std::vector<bytes> in_set;
        for (auto& [k, id] : ordered(i))
            if (starts_with(k, prefix)) in_set.push_back(k);
        if (in_set.empty()) {
            EXPECT_EQ(E_NO_KEY, rc);
            return;
        }
        active = mset{i, true, prefix, first ? in_set.front() : in_set.back()};
        expect_read(rc, b, i, active.at);
    }

    void step(bool forward) {
        int i = active.idx >= 0 && rng() % 8 ? active.idx : int(rng() % INDEXES);
        uint8_t b[FIXED_RL];
        int rc = forward ? NXTSET(key_no(i), b) : PRVSET(key_no(i), b);
        if (!active.positioned || i != active.idx) {
            EXPECT_EQ(E_NXTSET_BEFORE_FRSSET, rc);
            return;
        }
        auto v = ordered(i);
        std::optional<bytes> want;
        if (forward) {
            auto it = std::upper_bound(v.begin(), v.end(), std::make_pair(active.at, UINT32_MAX));
            if (it != v.end()) want = it->first;
        } else {
            auto it = std::lower_bound(v.begin(), v.end(), std::make_pair(active.at, 0u));
            if (it != v.begin()) want = std::prev(it)->first;
        }
        if (!want || !starts_with(*want, active.prefix)) {
            EXPECT_EQ(E_NO_KEY, rc);  // the set stays on the last record reached
            return;
        }
        active.at = *want;
        expect_read(rc, b, i, active.at);
    }

    // A set around the current record.
    void around() {
        if (!cur) return;
        const int i = int(rng() % INDEXES);
        const int kl = KEY_LENGTH[i];
        const int pl = int(rng() % uint32_t(kl + 3));
        const bytes k = key_of(*cur, i);
        uint8_t b[FIXED_RL];
        int rc = MIDSET(key_no(i), b, int16_t(pl));
        active.positioned = false;
        bool present = false;
        for (auto& [id, r] : live) present |= key_of(r, i) == k;
        if (!present) {
            EXPECT_EQ(E_NO_KEY, rc);
            return;
        }
        active = mset{i, true, bytes(k.begin(), k.begin() + std::min(pl, kl)), k};
        expect_read(rc, b, i, k);
    }

    void switch_slot() {
        int n = int(rng() % 3);
        if (rng() % 20 == 0) n = rng() % 2 ? 3 : -1;
        int rc = CHGSET(int16_t(n));
        if (n < 0 || n > 2) {
            EXPECT_EQ(E_SET_NUMBER_RANGE, rc);
            return;
        }
        ASSERT_EQ(0, rc);
        if (n == current_slot) return;
        if (current_slot >= 0) saved[size_t(current_slot)] = active;
        active = saved[size_t(n)];
        current_slot = n;
    }

    void run() {
        ASSERT_EQ(0, ALCSET(3));
        EXPECT_EQ(E_SET_REALLOCATE, ALCSET(2));
        fill(110);
        if (HasFatalFailure()) return;
        for (int round = 0; round < 6; ++round) {
            SCOPED_TRACE(round);
            for (int n = 0; n < 500; ++n) {
                const int what = int(rng() % 20);
                if (what < 7) step(true);
                else if (what < 11) step(false);
                else if (what < 13) position(true);
                else if (what < 15) position(false);
                else if (what < 16) around();
                else if (what < 17) switch_slot();
                else change();
                if (HasFatalFailure()) return;
            }
            check_consistent();
        }
        EXPECT_EQ(0, FRESET());
        uint8_t b[FIXED_RL];
        EXPECT_EQ(E_NXTSET_BEFORE_FRSSET, NXTSET(key_no(0), b));
        EXPECT_EQ(E_SET_NUMBER_RANGE, CHGSET(0));
    }
};

TEST_F(SetsModel, FixedLengthSet) {
    make(false, 5);
    run();
}

TEST_F(SetsModel, VariableLengthSet) {
    make(true, 6);
    run();
}

// The slot array is sized in 32 bits, so every slot of a large count is
// inside it; a count is taken only once the slots are there.
TEST_F(SetsModel, SlotCounts) {
    make(false, 8);
    for (int n = 0; n < 40; ++n) {
        mrec r = random_rec(uint32_t(n));
        ASSERT_EQ(0, add(r));
    }
    isam_state* is = isam_state_of(gs());
    EXPECT_EQ(E_SET_NUMBER_RANGE, CHGSET(0));
    EXPECT_EQ(E_SET_MEMORY, ALCSET(-1));
    EXPECT_EQ(0, is->set_count);
    EXPECT_EQ(0, ALCSET(0));
    EXPECT_EQ(nullptr, is->set_slots);

    // A failed allocation leaves no slots and no count.
    fault_fail_nth(FAULT_ALLOC, 1, 8);
    EXPECT_EQ(E_SET_MEMORY, ALCSET(300));
    fault_reset();
    EXPECT_EQ(0, is->set_count);
    EXPECT_EQ(E_SET_NUMBER_RANGE, CHGSET(0));

    ASSERT_EQ(0, ALCSET(300));
    EXPECT_EQ(300, is->set_count);
    EXPECT_GE(sized_size(is->set_slots), 300 * sizeof(saved_set));
    // A set in slot 299 and one in slot 0, each found again as it was left.
    uint8_t t[4] = {}, b[FIXED_RL];
    ASSERT_EQ(0, CHGSET(299));
    ASSERT_EQ(0, FRSSET(key_no(0), t, b, 0));
    ASSERT_EQ(0, NXTSET(key_no(0), b));
    EXPECT_EQ(1u, get_u32(b));
    ASSERT_EQ(0, CHGSET(0));
    t[0] = 30;
    ASSERT_EQ(0, LSTSET(key_no(0), t, b, 4));
    EXPECT_EQ(30u, get_u32(b));
    ASSERT_EQ(0, CHGSET(299));
    ASSERT_EQ(0, NXTSET(key_no(0), b));
    EXPECT_EQ(2u, get_u32(b));
    ASSERT_EQ(0, CHGSET(0));
    // The whole key as prefix: a set of one record, both ways.
    EXPECT_EQ(E_NO_KEY, NXTSET(key_no(0), b));
    EXPECT_EQ(E_NO_KEY, PRVSET(key_no(0), b));
    EXPECT_EQ(E_SET_NUMBER_RANGE, CHGSET(300));
    EXPECT_EQ(E_SET_NUMBER_RANGE, CHGSET(-1));
    // STPUSR frees the slots (the fixture counts the global blocks left).
}

}  // namespace

namespace {

class SetCases : public IsamSetTest {};

// MIDSET needs a current record; on a record with no key in the index (a
// null key) the set is the whole index, positioned at its first key.
TEST_F(SetCases, AroundTheCurrentRecord) {
    init_isam();
    s = make_set("mid", 12);
    s.add_index(4, 0, {{0, 4, 1}});
    s.add_index(4, 0, {{4, 4, 0}}, 0, 1, ' ');
    create_set();
    const int16_t tags = int16_t(d + 2);
    uint8_t b[12];
    EXPECT_EQ(E_NO_CURRENT_RECORD, MIDSET(tags, b, 4));
    EXPECT_EQ(d, gs()->isam_file);
    const char* tag[] = {"bbbb", "    ", "aaaa"};
    for (uint32_t id = 1; id <= 3; ++id) {
        uint8_t r[12] = {};
        put_u32(r, id);
        std::memcpy(r + 4, tag[id - 1], 4);
        ASSERT_EQ(0, ADDREC(int16_t(d), r));
    }
    uint8_t t[4];
    put_u32(t, 2);
    ASSERT_EQ(0, EQLREC(int16_t(d + 1), t, b));
    ASSERT_EQ(0, MIDSET(tags, b, 4));
    EXPECT_EQ(3u, get_u32(b));
    ASSERT_EQ(0, NXTSET(tags, b));
    EXPECT_EQ(1u, get_u32(b));
    EXPECT_EQ(E_NO_KEY, NXTSET(tags, b));
    // Around a record with a key: the records sharing its first byte.
    ASSERT_EQ(0, MIDSET(tags, b, 1));
    EXPECT_EQ(1u, get_u32(b));
    EXPECT_EQ(E_NO_KEY, PRVSET(tags, b));
    EXPECT_EQ(E_BAD_MODE, MIDSET(tags, b, -1));
    EXPECT_EQ(E_NO_KEY, NXTSET(tags, b)) << "a refused MIDSET leaves the set as it was";
    ASSERT_EQ(0, CLIFIL(f));
}

}  // namespace

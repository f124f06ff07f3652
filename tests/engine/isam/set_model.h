// set_model.h: a fixture for the tests of sets and batches: an ISAM set
// with a unique, a compressed duplicate and a compressed unique index over
// small alphabets (so that many keys share prefixes), kept beside an
// in-memory model of its records; random additions, rewrites and deletions;
// targets in record form and the keys they become; and the check that every
// index holds exactly the model's keys (the trees sound, physical order
// finding exactly the live records).
//
// Record (fixed part): 0..3 id (little-endian), 4..11 name (letters a, b,
// A, B), 12..15 code (letters x, y, z). The fixed-length set fills up to 28
// bytes; the variable-length set carries a text of 0..300 bytes after its
// 16-byte fixed part. Indexes: A = id (4 bytes, unique); B = name
// upper-cased (8 bytes + position, duplicates, compressed); C = code + id
// (8 bytes, unique, compressed).
#pragma once
#include "engine/core/le.h"
#include "engine/index/check.h"
#include "tests/engine/isam/isam_fixture.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <random>

class SetModelTest : public IsamTest {
protected:
    using bytes = std::vector<uint8_t>;
    static constexpr int16_t FIXED_RL = 28;
    static constexpr int16_t VAR_FIXED = 16;
    static constexpr int INDEXES = 3;
    static constexpr int KEY_LENGTH[INDEXES] = {4, 12, 8};

    struct mrec {
        uint32_t id = 0;
        std::string name, code, text;
        uint32_t pos = 0;
    };

    bool variable = false;
    set_desc s;
    IFIL* f = nullptr;
    int d = -1;
    std::mt19937 rng{7};
    std::map<uint32_t, mrec> live;     // by id
    std::optional<mrec> cur;           // the current record as it became current

    int16_t key_no(int i) const { return int16_t(d + 1 + i); }

    void make(bool var, uint32_t seed) {
        variable = var;
        rng.seed(seed);
        init_isam(20, 1);  // 128-byte nodes: many leaves and levels
        s = make_set(var ? "sets_v" : "sets_f", var ? VAR_FIXED : FIXED_RL, var ? FM_VARIABLE : 0);
        s.add_index(4, 0, {{0, 4, 1}});
        s.add_index(12, 1, {{4, 8, 2}}, KEYTYPE_LEADING | KEYTYPE_TRAILING);
        s.add_index(8, 0, {{12, 4, 0}, {0, 4, 1}}, KEYTYPE_LEADING | KEYTYPE_TRAILING);
        f = s.get();
        ASSERT_EQ(0, CREIFIL(f));
        d = f->open_file_no;
    }

    // ---- the model's records and keys ----
    static void append_be32(bytes& b, uint32_t v) {
        for (int i = 3; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
    }
    bytes image(const mrec& r) const {
        bytes b(variable ? VAR_FIXED : FIXED_RL, 'f');
        put_u32(b.data(), r.id);
        std::memcpy(b.data() + 4, r.name.data(), 8);
        std::memcpy(b.data() + 12, r.code.data(), 4);
        if (variable) b.insert(b.end(), r.text.begin(), r.text.end());
        return b;
    }
    static std::string upper(std::string v) {
        for (char& c : v) c = char(std::toupper(static_cast<unsigned char>(c)));
        return v;
    }
    // The key of r in index i (with its position suffix in B).
    static bytes key_of(const mrec& r, int i) {
        bytes k;
        if (i == 0) {
            append_be32(k, r.id);
        } else if (i == 1) {
            std::string u = upper(r.name);
            k.assign(u.begin(), u.end());
            append_be32(k, r.pos);
        } else {
            k.assign(r.code.begin(), r.code.end());
            append_be32(k, r.id);
        }
        return k;
    }
    // A target in record form for index i whose key is key_of(r, i) (with
    // a zero suffix in B), key-length bytes.
    static bytes target_of(const mrec& r, int i) {
        bytes t(size_t(KEY_LENGTH[i]), 0xEE);
        if (i == 0) {
            put_u32(t.data(), r.id);
        } else if (i == 1) {
            std::memcpy(t.data(), r.name.data(), 8);
        } else {
            std::memcpy(t.data(), r.code.data(), 4);
            put_u32(t.data() + 4, r.id);
        }
        return t;
    }
    // The key a record-form target becomes.
    static bytes transformed(const mrec& r, int i) {
        bytes k = key_of(r, i);
        if (i == 1) std::fill(k.end() - 4, k.end(), 0);
        return k;
    }
    // A key turned back into record form (upper-casing stays).
    static bytes reversed(const mrec& r, int i) {
        bytes k = key_of(r, i);
        if (i == 0) std::reverse(k.begin(), k.end());
        if (i == 2) std::reverse(k.begin() + 4, k.end());
        return k;
    }
    // The keys of index i in order, with their records' ids.
    std::vector<std::pair<bytes, uint32_t>> ordered(int i) const {
        std::vector<std::pair<bytes, uint32_t>> v;
        for (auto& [id, r] : live) v.push_back({key_of(r, i), id});
        std::sort(v.begin(), v.end());
        return v;
    }
    const mrec* at_position(uint32_t p) const {
        for (auto& [id, r] : live)
            if (r.pos == p) return &r;
        return nullptr;
    }

    mrec random_rec(uint32_t id) {
        static const char letters[] = "abAB";
        static const char codes[] = "xyz";
        mrec r;
        r.id = id;
        for (int i = 0; i < 8; ++i) r.name += letters[rng() % (i < 3 ? 4 : 2)];
        for (int i = 0; i < 4; ++i) r.code += codes[rng() % (i < 2 ? 3 : 2)];
        r.text.assign(rng() % 4 == 0 ? rng() % 300 : rng() % 12, char('a' + rng() % 26));
        return r;
    }
    // Ids whose low byte is neither 0xFF nor 0xFE (a first byte that would
    // read as a deleted or resource record).
    uint32_t random_id() {
        for (;;) {
            uint32_t id = rng() % 1500;
            if ((id & 0xFF) < 0xFE) return id;
        }
    }

    // ---- record calls kept in step with the model ----
    int add(mrec& r) {
        bytes b = image(r);
        int rc = variable ? ADDVREC(int16_t(d), b.data(), uint32_t(b.size())) : ADDREC(int16_t(d), b.data());
        if (rc == 0) {
            r.pos = GETCURP(int16_t(d));
            live[r.id] = r;
            cur = r;
        }
        return rc;
    }
    // Makes record id current through index A.
    void find(uint32_t id) {
        uint8_t t[4], b[FIXED_RL];
        put_u32(t, id);
        ASSERT_EQ(0, EQLREC(key_no(0), t, b));
        cur = live.at(id);
    }
    // Random records until `n` are live.
    void fill(size_t n) {
        while (live.size() < n) {
            mrec r = random_rec(random_id());
            if (!live.count(r.id)) {
                ASSERT_EQ(0, add(r));
            }
        }
    }
    // A random addition, rewrite or deletion.
    void change() {
        const int what = int(rng() % 3);
        if (what == 0 || live.size() < 4) {
            uint32_t id = random_id();
            if (live.count(id)) return;
            mrec r = random_rec(id);
            ASSERT_EQ(0, add(r));
            return;
        }
        auto it = live.begin();
        std::advance(it, long(rng() % live.size()));
        const uint32_t id = it->first;
        find(id);
        if (HasFatalFailure()) return;
        if (what == 1) {
            ASSERT_EQ(0, variable ? DELVREC(int16_t(d)) : DELREC(int16_t(d)));
            live.erase(id);  // stays current, with its keys
            return;
        }
        mrec r = random_rec(id);
        r.pos = cur->pos;
        bytes b = image(r);
        ASSERT_EQ(0, variable ? RWTVREC(int16_t(d), b.data(), uint32_t(b.size())) : RWTREC(int16_t(d), b.data()));
        r.pos = GETCURP(int16_t(d));
        live[id] = r;
        cur = r;
    }

    // Every index holds exactly the model's keys, each at its record; the
    // counts agree; the trees are sound; physical order finds exactly the
    // live records.
    void check_consistent() {
        if (!variable) {
            EXPECT_EQ(live.size(), DATENT(int16_t(d)));
        }
        for (int i = 0; i < INDEXES; ++i) {
            SCOPED_TRACE(i);
            key_positions want;
            for (auto& [id, r] : live) want.push_back({key_of(r, i), r.pos});
            std::sort(want.begin(), want.end());
            expect_index_holds(key_no(i), want);
            if (HasFatalFailure()) return;
        }
        std::vector<uint32_t> scanned, positions;
        uint8_t b[FIXED_RL];
        for (int rc = FRSREC(int16_t(d), b); rc == 0; rc = NXTREC(int16_t(d), b)) scanned.push_back(GETCURP(int16_t(d)));
        for (auto& [id, r] : live) positions.push_back(r.pos);
        std::sort(positions.begin(), positions.end());
        EXPECT_EQ(positions, scanned);
        cur.reset();
        for (auto& [id, r] : live)
            if (!scanned.empty() && r.pos == scanned.back()) cur = r;
    }
};

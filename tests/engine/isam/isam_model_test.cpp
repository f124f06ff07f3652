// Randomized test of ISAM sets against an in-memory multi-index model: a
// fixed-length and a variable-length set, each with a unique, a compressed
// duplicate, a null-key and a fourth index (a descending signed integer, or
// a variable field), random adds, rewrites and deletes and every search and
// traversal call, checked after each phase index by index (every live
// record has exactly its keys, every key points to a live record, counts
// agree, the trees are sound) and across reopening by OPNIFIL and by
// OPNRFIL from the stored description.
#include "engine/core/le.h"
#include "engine/index/check.h"
#include "tests/engine/isam/isam_fixture.h"
#include "tests/engine/model_run.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <random>

namespace {

using bytes = std::vector<uint8_t>;

// Record: 0..3 id, 4..9 name, 10..13 tag (blanks: no key). Fixed set:
// 14..17 score, 18..23 filler. Variable set: the fixed part ends at 14, then
// the city field and its delimiter 0, then a filler of random length.
constexpr int16_t FIXED_RL = 24;
constexpr int16_t VAR_FIXED = 14;
constexpr int INDEXES = 4;

struct mrec {
    uint32_t id = 0;
    std::string name, tag, city;
    int32_t score = 0;
    size_t filler = 0;
    uint32_t pos = 0;
};

std::string upper(std::string s) {
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}
void append_be32(bytes& b, uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}

class IsamModel : public IsamTest {
protected:
    bool variable = false;
    set_desc s;
    IFIL* f = nullptr;
    int d = -1;
    bool opened_by_name = false;
    const uint32_t seed = model_run::seed(11);
    std::mt19937 rng{seed};
    std::map<uint32_t, mrec> live;
    // Ids stay below 0xFE: a fixed-length record whose first byte is 0xFF
    // or 0xFE reads as deleted or as a resource.
    static constexpr uint32_t id_range = 250;
    std::optional<mrec> cur;  // the current record as it was when it became current

    void make(bool var) {
        variable = var;
        init_isam(20, 1);  // 128-byte nodes: splits and several levels
        s = make_set(var ? "model_v" : "model_f", var ? VAR_FIXED : FIXED_RL, var ? FM_VARIABLE : 0);
        s.add_index(4, 0, {{0, 4, 1}});
        s.add_index(10, 1, {{4, 6, 2}}, KEYTYPE_LEADING | KEYTYPE_TRAILING);
        s.add_index(4, 0, {{10, 4, 0}}, 0, 1, ' ');
        if (var) s.add_index(10, 1, {{0, 6, 5}});
        else s.add_index(8, 1, {{14, 4, 8 | 0x10}});
        s.index_files = {"", "", s.name + "_c.idx", s.name + "_d.idx"};
        f = s.get();
        ASSERT_EQ(0, CREIFIL(f));
        d = f->open_file_no;
    }

    // ---- the model's view of records and keys ----
    bytes image(const mrec& r) const {
        bytes b(variable ? VAR_FIXED : FIXED_RL, 'x');
        put_u32(b.data(), r.id);
        std::memcpy(b.data() + 4, r.name.data(), 6);
        std::memcpy(b.data() + 10, r.tag.data(), 4);
        if (!variable) {
            put_u32(b.data() + 14, uint32_t(r.score));
            return b;
        }
        b.insert(b.end(), r.city.begin(), r.city.end());
        b.push_back(0);
        b.insert(b.end(), r.filler, 'f');
        return b;
    }
    bytes score_key(int32_t v) const {
        bytes k;
        append_be32(k, uint32_t(v) ^ 0x80000000u);
        for (uint8_t& c : k) c = uint8_t(~c);
        return k;
    }
    // Key of `r` in index i (0-based), without the suffix a search target gets.
    std::optional<bytes> key_of(const mrec& r, int i, bool with_position = true) const {
        bytes k;
        switch (i) {
        case 0: append_be32(k, r.id); return k;
        case 1: {
            std::string u = upper(r.name);
            k.assign(u.begin(), u.end());
            break;
        }
        case 2:
            if (r.tag == "    ") return std::nullopt;
            return bytes(r.tag.begin(), r.tag.end());
        default:
            if (variable) {
                std::string u = upper(r.city);
                u.resize(6, ' ');
                k.assign(u.begin(), u.end());
            } else {
                k = score_key(r.score);
            }
        }
        append_be32(k, with_position ? r.pos : 0);
        return k;
    }
    // The keys of index i in order, with the record ids.
    std::vector<std::pair<bytes, uint32_t>> ordered(int i) const {
        std::vector<std::pair<bytes, uint32_t>> v;
        for (auto& [id, r] : live)
            if (auto k = key_of(r, i)) v.push_back({*k, id});
        std::sort(v.begin(), v.end());
        return v;
    }
    // Whether another record than `self` (the one rewritten) has r's tag.
    bool tag_taken(const mrec& r, uint32_t self) const {
        if (r.tag == "    ") return false;
        for (auto& [id, o] : live)
            if (id != self && o.tag == r.tag) return true;
        return false;
    }

    mrec random_rec(uint32_t id) {
        static const char* names[] = {"alpha ", "Beta  ", "BETA  ", "gamma ", "delta ", "alphab"};
        static const char* cities[] = {"", "rome", "Rome", "oslo", "lisbon", "paris"};
        mrec r;
        r.id = id;
        r.name = names[rng() % 6];
        r.tag = rng() % 3 == 0 ? "    " : std::string("t") + char('a' + rng() % 20) + "  ";
        r.score = int32_t(rng() % 2001) - 1000;
        r.city = cities[rng() % 6];
        r.filler = rng() % 4 == 0 ? rng() % 400 : rng() % 20;
        return r;
    }

    // ---- calls ----
    int add(mrec& r) {
        bytes b = image(r);
        int rc = variable ? ADDVREC(int16_t(d), b.data(), uint32_t(b.size())) : ADDREC(int16_t(d), b.data());
        if (rc == 0) r.pos = GETCURP(int16_t(d));
        return rc;
    }
    int rewrite(mrec& r) {
        bytes b = image(r);
        int rc = variable ? RWTVREC(int16_t(d), b.data(), uint32_t(b.size())) : RWTREC(int16_t(d), b.data());
        if (rc == 0) r.pos = GETCURP(int16_t(d));
        return rc;
    }
    int remove() { return variable ? DELVREC(int16_t(d)) : DELREC(int16_t(d)); }
    int find(uint32_t id) {
        uint8_t t[4], b[FIXED_RL];
        put_u32(t, id);
        return EQLREC(int16_t(d + 1), t, b);
    }
    // The result of a call that should make `want` current (nullopt: 101).
    void expect_found(int rc, const uint8_t* b, const std::optional<uint32_t>& want, const char* what) {
        SCOPED_TRACE(what);
        if (!want) {
            EXPECT_EQ(E_NO_KEY, rc);
            return;
        }
        ASSERT_EQ(0, rc);
        EXPECT_EQ(*want, get_u32(b));
        EXPECT_EQ(live.at(*want).pos, GETCURP(int16_t(d)));
        cur = live.at(*want);
        if (variable) {  // the whole record, through the deferred check
            bytes whole(GETVLEN(int16_t(d)));
            ASSERT_EQ(0, REDVREC(int16_t(d), whole.data(), uint32_t(whole.size())));
            EXPECT_EQ(image(*cur), whole);
        }
    }

    // A search through index i with a random target in record form.
    void search(int i) {
        mrec probe = random_rec(uint32_t(rng() % id_range));
        uint8_t t[16] = {}, b[FIXED_RL];
        bytes want_target;
        switch (i) {
        case 0: put_u32(t, probe.id); break;
        case 1: std::memcpy(t, probe.name.data(), 6); break;
        case 2: std::memcpy(t, probe.tag.data(), 4); break;
        default:
            if (variable) {
                std::string c = probe.city;
                c.resize(6, ' ');
                std::memcpy(t, c.data(), 6);
            } else {
                put_u32(t, uint32_t(probe.score));
            }
        }
        probe.pos = 0;
        std::optional<bytes> target = key_of(probe, i, false);
        if (!target) return;  // a blank tag is no key to search for
        auto v = ordered(i);
        const int kind = int(rng() % 5);
        std::optional<uint32_t> want;
        auto lower = std::lower_bound(v.begin(), v.end(), std::make_pair(*target, 0u),
                                      [](auto& a, auto& b) { return a.first < b.first; });
        auto upper_b = std::upper_bound(v.begin(), v.end(), std::make_pair(*target, 0u),
                                        [](auto& a, auto& b) { return a.first < b.first; });
        int rc = 0;
        switch (kind) {
        case 0:
            rc = EQLREC(int16_t(d + 1 + i), t, b);
            if (lower != v.end() && lower->first == *target) want = lower->second;
            break;
        case 1:
            rc = GTEREC(int16_t(d + 1 + i), t, b);
            if (lower != v.end()) want = lower->second;
            break;
        case 2:
            rc = GTREC(int16_t(d + 1 + i), t, b);
            if (upper_b != v.end()) want = upper_b->second;
            break;
        case 3:
            rc = LTEREC(int16_t(d + 1 + i), t, b);
            if (upper_b != v.begin()) want = std::prev(upper_b)->second;
            break;
        default:
            rc = LTREC(int16_t(d + 1 + i), t, b);
            if (lower != v.begin()) want = std::prev(lower)->second;
        }
        static const char* names[] = {"EQLREC", "GTEREC", "GTREC", "LTEREC", "LTREC"};
        expect_found(rc, b, want, names[kind]);
    }

    // A step through index i, or in physical order when i is -1.
    void traverse(int i) {
        uint8_t b[FIXED_RL];
        const int kind = int(rng() % 4);  // first, last, next, previous
        const int16_t k = int16_t(i < 0 ? d : d + 1 + i);
        int rc = 0;
        std::optional<uint32_t> want;
        if (i < 0) {
            std::vector<std::pair<uint32_t, uint32_t>> by_pos;
            for (auto& [id, r] : live) by_pos.push_back({r.pos, id});
            std::sort(by_pos.begin(), by_pos.end());
            if (kind == 1 || kind == 3) {
                // Resources are enabled (the stored description is one): refused.
                // PRVREC without a current record stops at that first.
                const int want_rc = kind == 3 && !GETCURP(k) ? int(E_NO_CURRENT_RECORD) : int(E_WRONG_FILE_TYPE);
                EXPECT_EQ(want_rc, kind == 1 ? LSTREC(k, b) : PRVREC(k, b));
                return;
            }
            if (kind == 2 && !cur) return;
            if (kind == 0) {
                rc = FRSREC(k, b);
                if (!by_pos.empty()) want = by_pos.front().second;
            } else {
                rc = NXTREC(k, b);
                auto it = std::upper_bound(by_pos.begin(), by_pos.end(), std::make_pair(cur->pos, UINT32_MAX));
                if (it != by_pos.end()) want = it->second;
            }
            expect_found(rc, b, want, kind == 0 ? "FRSREC physical" : "NXTREC physical");
            return;
        }
        auto v = ordered(i);
        if (kind == 0) {
            rc = FRSREC(k, b);
            if (!v.empty()) want = v.front().second;
        } else if (kind == 1) {
            rc = LSTREC(k, b);
            if (!v.empty()) want = v.back().second;
        } else {
            std::optional<bytes> from = cur ? key_of(*cur, i) : std::nullopt;
            if (!from) return;  // no current key to continue from
            if (kind == 2) {
                rc = NXTREC(k, b);
                auto it = std::upper_bound(v.begin(), v.end(), std::make_pair(*from, UINT32_MAX),
                                           [](auto& a, auto& c) { return a.first < c.first; });
                if (it != v.end()) want = it->second;
            } else {
                rc = PRVREC(k, b);
                auto it = std::lower_bound(v.begin(), v.end(), std::make_pair(*from, 0u),
                                           [](auto& a, auto& c) { return a.first < c.first; });
                if (it != v.begin()) want = std::prev(it)->second;
            }
        }
        static const char* names[] = {"FRSREC", "LSTREC", "NXTREC", "PRVREC"};
        expect_found(rc, b, want, names[kind]);
    }

    void update_step() {
        const uint32_t id = uint32_t(rng() % id_range);
        const int op = int(rng() % 3);
        if (op == 0) {
            mrec r = random_rec(id);
            int rc = add(r);
            if (live.count(id) || tag_taken(r, id)) {
                EXPECT_EQ(E_KEY_EXISTS, rc);
                EXPECT_EQ(live.count(id) ? d + 1 : d + 3, gs()->isam_file);
            } else {
                ASSERT_EQ(0, rc);
                live[id] = r;
                cur = r;
            }
            return;
        }
        int rc = find(id);
        if (!live.count(id)) {
            EXPECT_EQ(E_NO_KEY, rc);
            return;
        }
        ASSERT_EQ(0, rc);
        cur = live.at(id);
        if (op == 2) {
            ASSERT_EQ(0, remove());
            live.erase(id);  // the deleted record stays current
            return;
        }
        // A rewrite, now and then to another id.
        mrec r = random_rec(rng() % 4 == 0 ? uint32_t(rng() % id_range) : id);
        r.pos = cur->pos;
        rc = rewrite(r);
        if ((r.id != id && live.count(r.id)) || tag_taken(r, id)) {
            EXPECT_EQ(E_KEY_EXISTS, rc);
            EXPECT_EQ(cur->pos, GETCURP(int16_t(d)));
            return;
        }
        ASSERT_EQ(0, rc);
        live.erase(id);
        live[r.id] = r;
        cur = r;
    }

    // Every index holds exactly the model's keys, each pointing to its
    // record; the counts agree; the trees are sound; physical order finds
    // exactly the live records.
    void check_consistent() {
        if (!variable) {
            EXPECT_EQ(live.size(), DATENT(int16_t(d)));  // a variable-length file counts free chunks there
        }
        for (int i = 0; i < INDEXES; ++i) {
            SCOPED_TRACE(i);
            const int16_t k = int16_t(d + 1 + i);
            key_positions want;
            for (auto& [id, r] : live)
                if (auto kb = key_of(r, i)) want.push_back({*kb, r.pos});
            std::sort(want.begin(), want.end());
            expect_index_holds(k, want);
            if (HasFatalFailure()) return;
        }
        std::vector<uint32_t> scanned, positions;
        uint8_t b[FIXED_RL];
        for (int rc = FRSREC(int16_t(d), b); rc == 0; rc = NXTREC(int16_t(d), b)) scanned.push_back(GETCURP(int16_t(d)));
        EXPECT_EQ(E_NO_KEY, gs()->isam_error);
        for (auto& [id, r] : live) positions.push_back(r.pos);
        std::sort(positions.begin(), positions.end());
        EXPECT_EQ(positions, scanned);
        cur.reset();
        if (!scanned.empty()) cur = std::find_if(live.begin(), live.end(), [&](auto& e) {
                                        return e.second.pos == scanned.back();
                                    })->second;
    }

    void reopen(int phase) {
        ASSERT_EQ(0, opened_by_name ? CLRFIL(int16_t(d)) : CLIFIL(f));
        cur.reset();
        opened_by_name = phase % 2 == 0;
        if (opened_by_name) {
            std::string dat = s.name + ".dat";
            d = OPNRFIL(-1, dat.c_str(), variable ? FM_VARIABLE : 0);
            ASSERT_GE(d, 0) << gs()->isam_error;
            ASSERT_EQ(INDEXES, isam_state_of(gs())->key_lists[d][INDEXES - 1] - d);
        } else {
            ASSERT_EQ(0, OPNIFIL(f));
            d = f->open_file_no;
        }
        // Nothing is current after an open.
        uint8_t b[FIXED_RL];
        EXPECT_EQ(E_NO_CURRENT_RECORD, NXTREC(int16_t(d + 1), b));
    }

    void run() {
        const int phases = model_run::phases(4, 600), steps = model_run::phase_steps(600);
        for (int phase = 0; phase < phases; ++phase) {
            SCOPED_TRACE(phase);
            for (int step = 0; step < steps; ++step) {
                const int what = int(rng() % 10);
                if (what < 5) {
                    update_step();
                } else if (what < 7) {
                    search(int(rng() % INDEXES));
                } else if (what < 9) {
                    traverse(int(rng() % INDEXES));
                } else {
                    traverse(-1);
                }
                if (HasFatalFailure()) return;
                if (cur && live.count(cur->id) && live.at(cur->id).pos == cur->pos && rng() % 8 == 0) {
                    uint8_t b[FIXED_RL];
                    ASSERT_EQ(0, RRDREC(int16_t(d), b));
                    EXPECT_EQ(cur->id, get_u32(b));
                }
            }
            check_consistent();
            reopen(phase);
            if (HasFatalFailure()) return;
            check_consistent();
        }
        ASSERT_EQ(0, opened_by_name ? CLRFIL(int16_t(d)) : CLIFIL(f));
        model_run::report(variable ? "IsamModel.VariableLengthSet" : "IsamModel.FixedLengthSet",
                          uint64_t(phases) * uint64_t(steps), seed);
    }
};

TEST_F(IsamModel, FixedLengthSet) {
    make(false);
    run();
}

TEST_F(IsamModel, VariableLengthSet) {
    make(true);
    run();
}

}  // namespace

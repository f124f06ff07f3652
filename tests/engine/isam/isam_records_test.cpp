// Tests of ISAM record operations: adding, rewriting and deleting with every
// index in step (cross-checked against an in-memory model), searches and
// traversal, and the undo of a failed add.
#include "engine/core/le.h"
#include "tests/engine/isam/isam_fixture.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>

namespace {

// Record: 0..3 id (mode 1, unique), 4..9 name (mode 2, duplicates),
// 10..13 tag (null key on blanks), 14..19 rest.
constexpr int16_t RL = 20;

struct rec {
    uint32_t id;
    std::string name;  // 6 characters
    std::string tag;   // 4 characters
};

void encode(const rec& r, uint8_t* b) {
    std::memset(b, 'x', RL);
    put_u32(b, r.id);
    std::memcpy(b + 4, r.name.data(), 6);
    std::memcpy(b + 10, r.tag.data(), 4);
}

class IsamRecords : public IsamSetTest {
protected:
    void SetUp() override {
        IsamSetTest::SetUp();
        init_isam();
        s = make_set("recs", RL, FM_NO_RESOURCES);
        s.add_index(4, 0, {{0, 4, 1}});
        s.add_index(10, 1, {{4, 6, 2}});
        s.add_index(4, 0, {{10, 4, 0}}, KEYTYPE_TRAILING, 1, ' ');
        s.index_files = {"", s.name + "_b.idx", s.name + "_c.idx"};
        create_set();
    }
    int add(const rec& r) {
        uint8_t b[RL];
        encode(r, b);
        return ADDREC(int16_t(d), b);
    }
    // Makes the record with `id` current through the unique index.
    int find(uint32_t id, uint8_t* out) {
        uint8_t t[4];
        put_u32(t, id);
        return EQLREC(int16_t(d + 1), t, out);
    }
    // Every key of an index in order, as record ids.
    std::vector<uint32_t> walk(int k) {
        std::vector<uint32_t> ids;
        uint8_t b[RL];
        for (int rc = FRSREC(int16_t(k), b); rc == 0; rc = NXTREC(int16_t(k), b)) ids.push_back(get_u32(b));
        EXPECT_EQ(E_NO_KEY, gs()->isam_error);
        return ids;
    }
};

TEST_F(IsamRecords, RandomizedAgainstModel) {
    std::mt19937 rng(7);
    std::map<uint32_t, rec> model;
    const char* names[] = {"alpha ", "Beta  ", "BETA  ", "gamma ", "delta "};
    auto tag_taken = [&](const rec& r) {
        if (r.tag == "    ") return false;
        for (auto& [other, o] : model)
            if (other != r.id && o.tag == r.tag) return true;
        return false;
    };
    auto random_rec = [&](uint32_t id) {
        rec r{id, names[rng() % 5], (rng() % 3 == 0) ? "    " : std::string("t") + char('a' + rng() % 26) + "  "};
        return r;
    };
    for (int phase = 0; phase < 3; ++phase) {
        for (int step = 0; step < 300; ++step) {
            uint32_t id = rng() % 200;
            int op = int(rng() % 3);
            uint8_t b[RL];
            if (op == 0) {
                rec r = random_rec(id);
                int rc = add(r);
                if (model.count(id) || tag_taken(r)) {
                    EXPECT_EQ(E_KEY_EXISTS, rc);
                    EXPECT_EQ(model.count(id) ? d + 1 : d + 3, gs()->isam_file);
                } else {
                    ASSERT_EQ(0, rc);
                    model[id] = r;
                }
            } else if (op == 1) {
                int rc = find(id, b);
                if (!model.count(id)) {
                    EXPECT_EQ(E_NO_KEY, rc);
                    continue;
                }
                ASSERT_EQ(0, rc);
                rec r = random_rec(id);
                encode(r, b);
                if (tag_taken(r)) {
                    EXPECT_EQ(E_KEY_EXISTS, RWTREC(int16_t(d), b));  // undone: the model keeps the old record
                    continue;
                }
                ASSERT_EQ(0, RWTREC(int16_t(d), b));
                model[id] = r;
            } else {
                int rc = find(id, b);
                if (!model.count(id)) continue;
                ASSERT_EQ(0, rc);
                ASSERT_EQ(0, DELREC(int16_t(d)));
                model.erase(id);
            }
        }
        // Consistency: each index holds exactly the model's keys in order.
        std::vector<uint32_t> by_id;
        for (auto& [id, r] : model) by_id.push_back(id);
        EXPECT_EQ(by_id, walk(d + 1));
        std::vector<std::pair<std::string, uint32_t>> by_name;  // upper-cased name, then position order
        std::vector<uint32_t> by_tag;
        for (auto& [id, r] : model) {
            std::string u = r.name;
            for (char& c : u) c = char(std::toupper(static_cast<unsigned char>(c)));
            by_name.push_back({u, id});
        }
        std::vector<uint32_t> names_walk = walk(d + 2);
        ASSERT_EQ(by_name.size(), names_walk.size());
        std::multiset<std::string> expect_names, got_names;
        for (auto& p : by_name) expect_names.insert(p.first);
        for (uint32_t id : names_walk) {
            std::string u = model[id].name;
            for (char& c : u) c = char(std::toupper(static_cast<unsigned char>(c)));
            got_names.insert(u);
        }
        EXPECT_EQ(expect_names, got_names);
        for (size_t i = 1; i < names_walk.size(); ++i) {
            std::string a = model[names_walk[i - 1]].name, b = model[names_walk[i]].name;
            for (char& c : a) c = char(std::toupper(static_cast<unsigned char>(c)));
            for (char& c : b) c = char(std::toupper(static_cast<unsigned char>(c)));
            EXPECT_LE(a, b);
        }
        size_t tagged = 0;
        for (auto& [id, r] : model) tagged += r.tag != "    ";
        std::vector<uint32_t> tags = walk(d + 3);
        EXPECT_EQ(tagged, tags.size());
        EXPECT_EQ(model.size(), DATENT(int16_t(d)));
        EXPECT_EQ(model.size(), fcb(d + 1)->hdr.entry_count);
        EXPECT_EQ(model.size(), fcb(d + 2)->hdr.entry_count);
        EXPECT_EQ(tagged, fcb(d + 3)->hdr.entry_count);
        // Close and reopen between phases.
        ASSERT_EQ(0, CLIFIL(f));
        ASSERT_EQ(0, OPNIFIL(f));
        d = f->open_file_no;
    }
}

TEST_F(IsamRecords, FailedAddIsUndone) {
    ASSERT_EQ(0, add({1, "same  ", "aaaa"}));
    const uint32_t current = GETCURP(int16_t(d));
    // The third index refuses the value: the first two lose the new key again.
    EXPECT_EQ(E_KEY_EXISTS, add({2, "other ", "aaaa"}));
    EXPECT_EQ(d + 3, gs()->isam_file);
    EXPECT_EQ(1u, DATENT(int16_t(d)));
    EXPECT_EQ(1u, fcb(d + 1)->hdr.entry_count);
    EXPECT_EQ(1u, fcb(d + 2)->hdr.entry_count);
    EXPECT_EQ(current, GETCURP(int16_t(d)));
    uint8_t b[RL];
    EXPECT_EQ(E_NO_KEY, find(2, b));
    // The slot went back on the delete chain: the next add takes it.
    EXPECT_EQ(0, add({3, "third ", "bbbb"}));
    EXPECT_EQ(fcb(d)->hdr.delete_chain_head, 0u);
}

TEST_F(IsamRecords, NullKeyAndCurrentKeys) {
    ASSERT_EQ(0, add({5, "name  ", "    "}));
    int32_t len = -1;
    EXPECT_EQ(nullptr, GETCURK(int16_t(d + 3), nullptr, &len));
    EXPECT_EQ(0, len);
    EXPECT_NE(nullptr, GETCURK(int16_t(d + 1), nullptr, &len));
    EXPECT_EQ(4, len);
    EXPECT_EQ(0u, fcb(d + 3)->hdr.entry_count);
}

TEST_F(IsamRecords, TraversalAndCurrentRecord) {
    uint8_t b[RL];
    EXPECT_EQ(E_NO_CURRENT_RECORD, NXTREC(int16_t(d), b));
    for (uint32_t id : {30u, 10u, 20u}) ASSERT_EQ(0, add({id, "n     ", "t" + std::to_string(id) + " "}));
    // After an add, the index traversal continues from the record just added.
    ASSERT_EQ(0, NXTREC(int16_t(d + 1), b));
    EXPECT_EQ(30u, get_u32(b));
    ASSERT_EQ(0, find(20, b));
    ASSERT_EQ(0, DELREC(int16_t(d)));
    ASSERT_EQ(0, NXTREC(int16_t(d + 1), b));
    EXPECT_EQ(30u, get_u32(b));
    ASSERT_EQ(0, PRVREC(int16_t(d + 1), b));
    EXPECT_EQ(10u, get_u32(b));
    // Physical order skips the deleted slot.
    ASSERT_EQ(0, FRSREC(int16_t(d), b));
    EXPECT_EQ(30u, get_u32(b));
    ASSERT_EQ(0, NXTREC(int16_t(d), b));
    EXPECT_EQ(10u, get_u32(b));
    EXPECT_EQ(E_NO_KEY, NXTREC(int16_t(d), b));
    // A rewrite that changes no key does no key work.
    ASSERT_EQ(0, find(10, b));
    b[19] = 'z';
    EXPECT_EQ(0, RWTREC(int16_t(d), b));
    EXPECT_EQ(116, UPDCURI(int16_t(d), 3));
    uint8_t fv[300] = {};
    EXPECT_EQ(0, SETFNDVAL(fv, 300));
}

// A control block that takes up a file again starts without the ISAM
// layer's current record, even when the file is closed and opened at its
// number past the set calls, which clear their own.
TEST_F(IsamRecords, AFileOpenedAgainHasNoCurrentRecord) {
    uint8_t b[RL];
    for (uint32_t id : {10u, 20u, 30u}) ASSERT_EQ(0, add({id, "n     ", "t" + std::to_string(id) + " "}));
    ASSERT_EQ(0, find(20, b));
    ASSERT_EQ(0, NXTREC(int16_t(d), b));  // physical order: 30 follows 20
    ASSERT_EQ(0, CLSFIL(int16_t(d), 0));
    ASSERT_EQ(0, OPNFIL(int16_t(d), (s.name + ".dat").c_str(), 0));
    EXPECT_EQ(E_NO_CURRENT_RECORD, NXTREC(int16_t(d), b));
    EXPECT_EQ(E_NO_CURRENT_RECORD, DELREC(int16_t(d)));
    ASSERT_EQ(0, FRSREC(int16_t(d), b));
    EXPECT_EQ(10u, get_u32(b));
}

}  // namespace

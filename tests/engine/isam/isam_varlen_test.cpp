// Tests of ISAM records in a variable-length data file: ADDVREC, DELVREC,
// RWTVREC, REDVREC and GETVLEN with keys cut from the fixed part and from
// variable fields by ordinal, the deferred interference check, moves on a
// rewrite, and the undo of failed updates.
#include "engine/core/le.h"
#include "engine/index/varlen.h"
#include "tests/engine/isam/isam_fixture.h"

#include <cstring>
#include <map>
#include <set>
#include <string>

namespace {

// Fixed part: 0..3 id (mode 1, unique), 4..7 rest. Then field 0 (name,
// duplicates, upper-cased) and field 1 (tag, unique, null key on blanks),
// each ended by the delimiter 0.
constexpr int16_t FIXED = 8;

std::vector<uint8_t> vrec(uint32_t id, const std::string& name, const std::string& tag, size_t filler = 0) {
    std::vector<uint8_t> b(FIXED, 'x');
    put_u32(b.data(), id);
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(0);
    b.insert(b.end(), tag.begin(), tag.end());
    b.push_back(0);
    b.insert(b.end(), filler, 'f');
    return b;
}

class IsamVarlen : public IsamSetTest {
protected:
    void SetUp() override {
        IsamSetTest::SetUp();
        init_isam();
        s = make_set("vrecs", FIXED, FM_VARIABLE | FM_NO_RESOURCES);
        s.add_index(4, 0, {{0, 4, 1}});
        s.add_index(10, 1, {{0, 6, 5}});                   // field 0, upper-cased
        s.add_index(4, 0, {{1, 4, 4}}, 0, 1, ' ');         // field 1, blanks = no key
        s.index_files = {"", s.name + "_b.idx", ""};
        create_set();
    }
    int add(const std::vector<uint8_t>& r) {
        std::vector<uint8_t> b = r;
        return ADDVREC(int16_t(d), b.data(), uint32_t(b.size()));
    }
    int find(uint32_t id) {
        uint8_t t[4];
        put_u32(t, id);
        uint8_t fixed[FIXED];
        return EQLREC(int16_t(d + 1), t, fixed);
    }
    // The whole current record.
    std::vector<uint8_t> current() {
        uint32_t n = GETVLEN(int16_t(d));
        std::vector<uint8_t> b(n);
        EXPECT_EQ(0, REDVREC(int16_t(d), b.data(), n));
        return b;
    }
};

TEST_F(IsamVarlen, AddReadRewriteDelete) {
    EXPECT_EQ(E_VREC_TOO_SHORT, add(std::vector<uint8_t>(FIXED - 1, 'x')));
    uint8_t fixed[FIXED] = {};
    EXPECT_EQ(E_WRONG_FILE_TYPE, ADDREC(int16_t(d), fixed));
    EXPECT_EQ(0u, GETVLEN(int16_t(d)));
    EXPECT_EQ(E_NO_CURRENT_RECORD, gs()->isam_error);

    ASSERT_EQ(0, add(vrec(1, "smith", "t1  ")));
    ASSERT_EQ(0, add(vrec(2, "jones", "    ")));  // no key in the tag index
    ASSERT_EQ(0, add(vrec(3, "Smith", "t3  ")));
    EXPECT_EQ(3u, fcb(d + 1)->hdr.entry_count);
    EXPECT_EQ(3u, fcb(d + 2)->hdr.entry_count);
    EXPECT_EQ(2u, fcb(d + 3)->hdr.entry_count);

    // Through the variable-field index: both smiths, in position order.
    uint8_t t[10] = {'S', 'M', 'I', 'T', 'H', ' '};
    ASSERT_EQ(0, GTEREC(int16_t(d + 2), t, fixed));
    EXPECT_EQ(1u, get_u32(fixed));
    EXPECT_EQ(d + 3, isam_state_of(gs())->deferred_key_check);  // left to REDVREC, which sees the whole record
    EXPECT_EQ(vrec(1, "smith", "t1  "), current());
    ASSERT_EQ(0, NXTREC(int16_t(d + 2), fixed));
    EXPECT_EQ(3u, get_u32(fixed));
    EXPECT_EQ(E_NO_KEY, NXTREC(int16_t(d + 2), fixed));

    // A buffer one byte short reads nothing.
    ASSERT_EQ(0, find(2));
    std::vector<uint8_t> r2 = vrec(2, "jones", "    ");
    std::vector<uint8_t> small(r2.size() - 1, 0xAB);
    EXPECT_EQ(E_BUFFER_TOO_SMALL, REDVREC(int16_t(d), small.data(), uint32_t(small.size())));
    EXPECT_EQ(std::vector<uint8_t>(small.size(), 0xAB), small);
    EXPECT_EQ(r2.size(), GETVLEN(int16_t(d)));

    // A longer rewrite moves the record (the chunk after it is taken) and its keys.
    const uint32_t before = GETCURP(int16_t(d));
    std::vector<uint8_t> longer = vrec(2, "brown", "t2  ", 200);
    ASSERT_EQ(0, RWTVREC(int16_t(d), longer.data(), uint32_t(longer.size())));
    const uint32_t moved = GETCURP(int16_t(d));
    EXPECT_NE(before, moved);
    EXPECT_EQ(longer, current());
    uint8_t brown[10] = {'B', 'R', 'O', 'W', 'N', ' '};
    ASSERT_EQ(0, GTEREC(int16_t(d + 2), brown, fixed));  // the target's suffix becomes 0
    EXPECT_EQ(moved, GETCURP(int16_t(d)));
    EXPECT_EQ(longer, current());
    uint8_t t2[4] = {'t', '2', ' ', ' '};
    ASSERT_EQ(0, EQLREC(int16_t(d + 3), t2, fixed));
    EXPECT_EQ(moved, GETCURP(int16_t(d)));
    EXPECT_EQ(3u, fcb(d + 3)->hdr.entry_count);
    uint8_t jones[10] = {'J', 'O', 'N', 'E', 'S', ' '};
    ASSERT_EQ(0, GTEREC(int16_t(d + 2), jones, fixed));  // the old name is gone: a smith follows
    EXPECT_EQ(1u, get_u32(fixed));
    EXPECT_EQ(1u, fcb(d)->hdr.entry_count);  // the old chunk is free space

    // A shorter rewrite stays in place (found through the fixed part only).
    ASSERT_EQ(0, find(2));
    std::vector<uint8_t> shorter = vrec(2, "brown", "t2  ");
    ASSERT_EQ(0, RWTVREC(int16_t(d), shorter.data(), uint32_t(shorter.size())));
    EXPECT_EQ(moved, GETCURP(int16_t(d)));
    EXPECT_EQ(shorter.size(), GETVLEN(int16_t(d)));

    // Delete: every key goes, the position stays current for traversal.
    ASSERT_EQ(0, find(1));
    ASSERT_EQ(0, DELVREC(int16_t(d)));
    EXPECT_EQ(2u, fcb(d + 1)->hdr.entry_count);
    EXPECT_EQ(2u, fcb(d + 2)->hdr.entry_count);
    EXPECT_EQ(2u, fcb(d + 3)->hdr.entry_count);
    EXPECT_EQ(E_NO_KEY, find(1));
    // Physical order skips the free chunks.
    ASSERT_EQ(0, FRSREC(int16_t(d), fixed));
    EXPECT_EQ(3u, get_u32(fixed));
    ASSERT_EQ(0, NXTREC(int16_t(d), fixed));
    EXPECT_EQ(2u, get_u32(fixed));
    EXPECT_EQ(E_NO_KEY, NXTREC(int16_t(d), fixed));
    EXPECT_EQ(E_WRONG_FILE_TYPE, LSTREC(int16_t(d), fixed));
    EXPECT_EQ(E_WRONG_FILE_TYPE, DELREC(int16_t(d)));
}

// A deleted record stays current while the free chunk in front of it is
// taken by an add that fails on a key and freed again (merging with the
// deleted record's chunk), then taken whole by a longer failed add that
// writes over the deleted record's header: the step on still finds the
// next record by position.
TEST_F(IsamVarlen, StepOnFromADeletedRecordWhoseChunkWasReused) {
    ASSERT_EQ(0, add(vrec(1, "a", "t1  ", 100)));
    ASSERT_EQ(0, add(vrec(2, "b", "t2  ", 300)));
    const uint32_t second = GETCURP(int16_t(d));
    ASSERT_EQ(0, add(vrec(3, "c", "t3  ")));
    ASSERT_EQ(0, find(1));
    ASSERT_EQ(0, DELVREC(int16_t(d)));
    ASSERT_EQ(0, find(2));
    ASSERT_EQ(0, DELVREC(int16_t(d)));
    EXPECT_EQ(E_KEY_EXISTS, add(vrec(3, "d", "t4  ", 100)));
    EXPECT_EQ(E_KEY_EXISTS, add(vrec(3, "d", "t4  ", 350)));
    EXPECT_EQ(second, GETCURP(int16_t(d)));
    uint8_t fixed[FIXED];
    ASSERT_EQ(0, NXTREC(int16_t(d), fixed));
    EXPECT_EQ(3u, get_u32(fixed));
    EXPECT_EQ(E_NO_KEY, NXTREC(int16_t(d), fixed));
}

// The bytes the delete left at the deleted record's position survive a
// merge into the free chunk in front; that chunk, reused and freed again,
// merges with the chunk behind, so the old end is no longer a boundary, and
// a record written over the space may carry the same bytes. A step on from
// the deleted record still lands on the chunk that follows.
TEST_F(IsamVarlen, StepOnFromADeletedRecordWhoseHeaderBytesSurvive) {
    const uint32_t hs = VH_SHORT_SIZE;
    ASSERT_EQ(0, add(vrec(1, "a", "t1  ", 100)));
    const uint32_t a = GETCURP(int16_t(d));
    ASSERT_EQ(0, add(vrec(2, "b", "t2  ")));
    const uint32_t b = GETCURP(int16_t(d));
    ASSERT_EQ(0, add(vrec(3, "c", "t3  ", 40)));
    const uint32_t c = GETCURP(int16_t(d));
    ASSERT_EQ(0, add(vrec(4, "e", "t4  ")));
    const uint32_t e = GETCURP(int16_t(d));
    ASSERT_EQ(0, find(1));
    ASSERT_EQ(0, DELVREC(int16_t(d)));
    ASSERT_EQ(0, find(2));
    ASSERT_EQ(0, DELVREC(int16_t(d)));
    uint8_t left[VH_SHORT_SIZE], now[VH_SHORT_SIZE];
    ASSERT_EQ(0, io_transfer(IO_READ, fcb(d), b, left, hs, nullptr));
    ASSERT_EQ(0, RETVREC(int16_t(d), c));
    // Failed adds (the id is taken) write into a reused chunk and free it.
    auto fill = [&](uint32_t total, bool phantom) {
        std::vector<uint8_t> r = vrec(3, "d", "t4  ");
        r.resize(total - hs, 'g');
        if (total > b - a) std::memcpy(r.data() + (b - a - hs), left, hs);
        if (phantom) {
            vrec_header h{VMARK_ACTIVE, e - c, 15, 0, 0};
            vrec_encode(&h, r.data() + (c - a - hs), hs);
            std::vector<uint8_t> ghost = vrec(99, "z", "t9  ");
            std::memcpy(r.data() + (c - a), ghost.data(), ghost.size());
        }
        return add(r);
    };
    EXPECT_EQ(E_KEY_EXISTS, fill(b - a, false));   // merges a with b
    EXPECT_EQ(E_KEY_EXISTS, fill(c - a, false));   // merges a with c
    EXPECT_EQ(E_KEY_EXISTS, fill(e - a, true));
    vrec_header h{};
    ASSERT_EQ(0, vrec_read_header(fcb(d), a, &h));
    EXPECT_EQ(VMARK_FREE, h.mark);
    EXPECT_EQ(e - a, h.total);
    ASSERT_EQ(0, io_transfer(IO_READ, fcb(d), b, now, hs, nullptr));
    EXPECT_EQ(0, std::memcmp(left, now, hs));
    EXPECT_EQ(b, GETCURP(int16_t(d)));
    const uint32_t walks = isam_state_of(gs())->chunk_walks;
    uint8_t fixed[FIXED];
    ASSERT_EQ(0, NXTREC(int16_t(d), fixed));
    EXPECT_EQ(4u, get_u32(fixed));
    EXPECT_EQ(walks + 1, isam_state_of(gs())->chunk_walks);
}

// Deleting each record while stepping through the file in physical order
// steps on from the free chunk each delete leaves, without a walk from the
// first chunk.
TEST_F(IsamVarlen, DeletingWhileSteppingStepsOnWithoutAWalk) {
    constexpr uint32_t N = 3000;
    for (uint32_t i = 1; i <= N; ++i)
        ASSERT_EQ(0, add(vrec(i, "n" + std::to_string(i % 7), "", i % 5 * 9)));
    const uint32_t walks = isam_state_of(gs())->chunk_walks;
    uint8_t fixed[FIXED];
    uint32_t seen = 0;
    for (int rc = FRSREC(int16_t(d), fixed); rc == 0; rc = NXTREC(int16_t(d), fixed)) {
        EXPECT_EQ(++seen, get_u32(fixed));
        ASSERT_EQ(0, DELVREC(int16_t(d)));
    }
    EXPECT_EQ(N, seen);
    EXPECT_EQ(walks, isam_state_of(gs())->chunk_walks);
}

TEST_F(IsamVarlen, DeferredCheckSeesTheWholeRecord) {
    ASSERT_EQ(0, add(vrec(1, "smith", "t1  ")));
    const uint32_t p = GETCURP(int16_t(d));
    uint8_t t[10] = {'S', 'M', 'I', 'T', 'H', ' '}, fixed[FIXED];
    ASSERT_EQ(0, GTEREC(int16_t(d + 2), t, fixed));
    // The variable part changes behind the index's back before the whole read.
    std::vector<uint8_t> other = vrec(1, "smyth", "t1  ");
    ASSERT_EQ(0, WRTVREC(int16_t(d), p, other.data(), uint32_t(other.size())));
    std::vector<uint8_t> b(other.size());
    EXPECT_EQ(E_INTERFERENCE, REDVREC(int16_t(d), b.data(), uint32_t(b.size())));
    EXPECT_EQ(d, gs()->isam_file);
    EXPECT_EQ(0, isam_state_of(gs())->deferred_key_check);
    // A fixed-part index checks at once and leaves nothing deferred.
    ASSERT_EQ(0, find(1));
    EXPECT_EQ(0, isam_state_of(gs())->deferred_key_check);
    EXPECT_EQ(0, REDVREC(int16_t(d), b.data(), uint32_t(b.size())));
}

TEST_F(IsamVarlen, FailedUpdatesAreUndone) {
    ASSERT_EQ(0, add(vrec(1, "smith", "t1  ")));
    ASSERT_EQ(0, add(vrec(2, "jones", "t2  ")));
    const uint32_t was_current = GETCURP(int16_t(d));
    // The tag index (third) refuses: the first two lose the key again, the chunk is free space.
    EXPECT_EQ(E_KEY_EXISTS, add(vrec(3, "brown", "t1  ")));
    EXPECT_EQ(d + 3, gs()->isam_file);
    const uint32_t end = fcb(d)->hdr.logical_end;
    EXPECT_EQ(was_current, GETCURP(int16_t(d)));
    EXPECT_EQ(2u, fcb(d + 1)->hdr.entry_count);
    EXPECT_EQ(2u, fcb(d + 2)->hdr.entry_count);
    EXPECT_EQ(1u, fcb(d)->hdr.entry_count);
    EXPECT_EQ(E_NO_KEY, find(3));
    // A missing variable field refuses the record before any key is added.
    std::vector<uint8_t> cut(FIXED, 'x');
    put_u32(cut.data(), 4);
    cut.push_back(0);
    EXPECT_EQ(E_KEY_DATA_SHORT, add(cut));
    EXPECT_EQ(d, gs()->isam_file);
    EXPECT_EQ(2u, fcb(d + 1)->hdr.entry_count);
    // The next add takes the free chunk: the file does not grow for it.
    ASSERT_EQ(0, add(vrec(3, "brown", "t3  ")));
    EXPECT_EQ(end, fcb(d)->hdr.logical_end);

    // A rewrite that would move the record and then meets a taken tag: the
    // new chunk is returned, the record and its keys are as before.
    ASSERT_EQ(0, find(2));
    const uint32_t at = GETCURP(int16_t(d));
    std::vector<uint8_t> longer = vrec(2, "jones", "t1  ", 300);
    EXPECT_EQ(E_KEY_EXISTS, RWTVREC(int16_t(d), longer.data(), uint32_t(longer.size())));
    EXPECT_EQ(d + 3, gs()->isam_file);
    EXPECT_EQ(at, GETCURP(int16_t(d)));
    EXPECT_EQ(vrec(2, "jones", "t2  "), current());
    uint8_t t2[4] = {'t', '2', ' ', ' '}, fixed[FIXED];
    ASSERT_EQ(0, EQLREC(int16_t(d + 3), t2, fixed));
    EXPECT_EQ(at, GETCURP(int16_t(d)));
    uint8_t jones[10] = {'J', 'O', 'N', 'E', 'S', ' '};
    ASSERT_EQ(0, GTEREC(int16_t(d + 2), jones, fixed));
    EXPECT_EQ(at, GETCURP(int16_t(d)));
    EXPECT_EQ(3u, fcb(d + 2)->hdr.entry_count);
}

// Adds, rewrites (in place and moving) and deletes with the n-th write
// failing, n = 1, 2, ... until the call succeeds, in a write-through set:
// after each failure every index holds the keys it held, every record
// reads as before, and the space is either as it was or free.
class IsamVarlenFaults : public IsamSetTest {
protected:
    void SetUp() override {
        IsamSetTest::SetUp();
        init_isam(20, 1);
        s = make_set("vfault", FIXED, FM_VARIABLE | FM_NO_RESOURCES | FM_WRITE_THROUGH);
        s.ifil.index_mode = FM_WRITE_THROUGH;
        s.add_index(4, 0, {{0, 4, 1}});
        s.add_index(10, 1, {{0, 6, 5}});
        s.add_index(4, 0, {{1, 4, 4}}, 0, 1, ' ');
        s.index_files = {"", s.name + "_b.idx", ""};
        create_set();
        for (uint32_t id = 1; id <= 30; ++id) ASSERT_EQ(0, add(id, 20));
    }
    std::vector<uint8_t> image(uint32_t id, size_t filler) {
        return vrec(id, "n" + std::to_string(id % 7), "t" + std::to_string(id) + "  ", filler);
    }
    int add(uint32_t id, size_t filler) {
        std::vector<uint8_t> b = image(id, filler);
        return ADDVREC(int16_t(d), b.data(), uint32_t(b.size()));
    }
    // Keys with positions of every index, and every record's bytes by id.
    struct snapshot {
        std::vector<key_list> keys;
        std::map<uint32_t, std::vector<uint8_t>> records;
        bool operator==(const snapshot& o) const { return keys == o.keys && records == o.records; }
    };
    snapshot take() {
        snapshot sn;
        for (int k = d + 1; k <= d + 3; ++k) sn.keys.push_back(index_keys(k));
        for (auto& [key, p] : sn.keys[0]) {
            std::vector<uint8_t> b(GTVLEN(int16_t(d), p));
            EXPECT_EQ(0, RDVREC(int16_t(d), p, b.data(), uint32_t(b.size())));
            if (b.size() >= 4) sn.records[get_u32(b.data())] = b;
        }
        return sn;
    }
    int find(uint32_t id) {
        uint8_t t[4], fixed[FIXED];
        put_u32(t, id);
        return EQLREC(int16_t(d + 1), t, fixed);
    }
};

TEST_F(IsamVarlenFaults, EveryStepMeetsAWriteFailure) {
    // 0: add, 1: rewrite in place, 2: rewrite that moves, 3: delete.
    for (int what = 0; what < 4; ++what) {
        SCOPED_TRACE(what);
        const uint32_t id = 40 + uint32_t(what);
        if (what > 0) {
            ASSERT_EQ(0, add(id, 20));
        }
        std::set<int> failed_on;
        for (uint32_t n = 1; n < 1000; ++n) {
            SCOPED_TRACE(n);
            if (what > 0) {
                ASSERT_EQ(0, find(id));
            }
            const snapshot before = take();
            std::vector<uint8_t> b = image(id + 100, what == 2 ? 400 : 5);
            fault_reset();
            fault_fail_nth(FAULT_WRITE, n, 5);
            int rc = what == 0 ? add(id, 20)
                     : what == 3 ? DELVREC(int16_t(d))
                                 : RWTVREC(int16_t(d), b.data(), uint32_t(b.size()));
            fault_reset();
            if (rc == 0) break;
            failed_on.insert(gs()->isam_file);
            EXPECT_NE(E_UNDO_FAILED, rc);
            snapshot after = take();
            // The one write after which a delete or a move stands: the
            // header's, once the old chunk is free space.
            const uint32_t gone = what == 3 ? id : what == 2 ? id : 0;
            if (gone && !after.records.count(gone) && before.records.count(gone)) {
                EXPECT_EQ(what == 2 ? 1u : 0u, after.records.count(id + 100));
                break;
            }
            EXPECT_TRUE(before == after) << "failure " << rc << " on " << gs()->isam_file << " changed the set";
            if (HasFailure()) return;
        }
        EXPECT_GT(failed_on.size(), 1u);
    }
    ASSERT_EQ(0, CLIFIL(f));
    ASSERT_EQ(0, OPNIFIL(f));
    d = f->open_file_no;
    snapshot sn = take();
    EXPECT_EQ(33u, sn.records.size());  // 30, the add, two rewritten, one deleted
    EXPECT_TRUE(sn.records.count(141) && sn.records.count(142) && !sn.records.count(43));
}

}  // namespace

// Batches: a randomized run of every batch kind (prefix, range, listed keys
// and listed positions; records, positions, keys and no results; retrieval,
// next bufferfuls and deletion) over a unique, a compressed duplicate and a
// compressed unique index, with buffers from none to the whole result,
// two batches in slots, and additions, rewrites and deletions between the
// calls, each call's counts and buffer bytes checked against the model and
// every index checked against the data file after each deletion; guard
// bytes behind every buffer and request. Then a table of bad requests and
// the cases the run does not reach.
#include "engine/core/memory.h"
#include "engine/isam/isam_batches.h"
#include "engine/isam/isam_state.h"
#include "tests/engine/isam/set_model.h"

#include <functional>
#include <memory>

namespace {

// Each tested buffer and request block is followed by GUARD_BYTES bytes of this value, and
// intact() reports whether they still hold it after a call. The usable part is filled with a
// different byte, so the two regions can be told apart in a dump.
constexpr uint8_t GUARD = 0xA5;
// Long enough for a whole result written one place too far: in BatchCases a record result takes 4
// + 28 = 32 bytes, so it would land entirely inside the 48 bytes and fail the check without
// touching other memory.
constexpr size_t GUARD_BYTES = 48;

// A buffer of `n` bytes with guard bytes behind it.
struct guarded {
    std::vector<uint8_t> bytes;
    size_t n = 0;
    // The vector is first filled with the guard value over its full length, then the first n bytes
    // are overwritten with `fill`. Request blocks pass 0 so that fields the test does not set
    // start as zero. With size 0, data() still points at guard bytes, so a write into an empty
    // buffer is caught as well.
    explicit guarded(size_t size, uint8_t fill = 0x5A) : bytes(size + GUARD_BYTES, GUARD), n(size) {
        std::fill(bytes.begin(), bytes.begin() + long(n), fill);
    }
    uint8_t* data() { return bytes.data(); }
    bool intact() const {
        return std::all_of(bytes.begin() + long(n), bytes.end(), [](uint8_t b) { return b == GUARD; });
    }
};

// Runs random batch calls against the engine and against a model of what those calls must return.
// start() opens a batch from the live records, next() fetches further bufferfuls, and
// delete_active() or cancel() ends it. The model of a batch is its list of kept entries plus a
// cursor that divides returned from waiting results. One such model and its request block exist
// per slot, and `slot` must follow the engine's current slot, which switch_slot() sees to.
class BatchesModel : public SetModelTest {
protected:
    struct entry {
        // One collected result. It stores the position and key as they were at collection time;
        // the record itself is looked up again when a result is built, so changes made between
        // calls show up. `dropped` is set once the record was deleted through the batch or found
        // to be gone.
        uint32_t pos;
        bytes key;  // the key found (empty for a listed position)
        bool dropped = false;
    };
    struct mbatch {
        bool active = false;
        int state = 0;
        int idx = -1;  // the index, -1 for listed positions
        int selection = 0;
        int kind = 0;
        // Whether a later call may ask for keys. It holds for a batch on an index that was started
        // for keys, or as a retrieval without a result kind; otherwise next() asks for records
        // instead.
        bool keeps_keys = false;
        std::vector<entry> kept;
        size_t cursor = 0;  // first waiting result
        // Range batches only: the key of the first result that did not fit. The next call collects
        // again from this key, and an unset value means there is nothing to go on with.
        std::optional<bytes> saved_key;
        size_t waiting() const { return kept.size() - cursor; }
        // The kept count the engine reports: entries whose record was found gone no longer count,
        // while the matched count still includes them.
        size_t live_kept() const {
            return size_t(std::count_if(kept.begin(), kept.end(), [](const entry& e) { return !e.dropped; }));
        }
    };
    mbatch slots[2];
    int slot = 0;
    mbatch& mb() { return slots[slot]; }
    // A batch of listed positions is addressed by the data file's number, the others by their
    // index's number. Later calls on the batch must use the same number it was started with.
    int16_t batch_file(const mbatch& b) const { return b.idx < 0 ? int16_t(d) : key_no(b.idx); }
    uint64_t calls = 0, placed_total = 0, deleted_total = 0;

    // Turns a key from its index order back into the byte order of the record, which is how a
    // batch returns it. Index 0 is reversed whole, so bytes 1 2 3 4 come back as 4 3 2 1; index 2
    // keeps its first 4 bytes and has the rest reversed; index 1 is returned as it is.
    static bytes record_form(const bytes& key, int i) {
        bytes k = key;
        if (i == 0) std::reverse(k.begin(), k.end());
        if (i == 2) std::reverse(k.begin() + 4, k.end());
        return k;
    }
    // The result for entry e in the buffer, or nullopt when its record is
    // gone (records only).
    std::optional<bytes> result(const mbatch& b, const entry& e) const {
        // Results begin with the 4-byte position. A keys result adds the key taken from the entry,
        // so like a positions result it can be built even when the record has gone since.
        bytes r(4);
        put_u32(r.data(), e.pos);
        if (b.kind == BAT_POSITIONS) return r;
        if (b.kind == BAT_KEYS) {
            bytes k = record_form(e.key, b.idx);
            r.insert(r.end(), k.begin(), k.end());
            return r;
        }
        const mrec* m = at_position(e.pos);
        if (!m) return std::nullopt;
        bytes im = image(*m);
        // A record of a variable-length set has an 8-byte head, the position and then the image's
        // length, because the caller could not find the next result otherwise.
        if (variable) {
            r.resize(8);
            put_u32(r.data() + 4, uint32_t(im.size()));
        }
        r.insert(r.end(), im.begin(), im.end());
        return r;
    }
    // A plausible size for one result, used to pick buffer sizes near the limits. For
    // variable-length records it is just an estimate; the exact sizes come from result().
    size_t typical_size(const mbatch& b) const {
        if (b.kind == BAT_POSITIONS) return 4;
        if (b.kind == BAT_KEYS) return 4 + size_t(KEY_LENGTH[b.idx]);
        return variable ? 8 + VAR_FIXED + 6 : 4 + FIXED_RL;
    }
    // Picks buffer sizes around the edges: none, 1 to 3 bytes short of a result, exactly one
    // result, 1 MB for everything, and in half the cases 1 to 12 results plus a remainder. With
    // 4-byte positions the short case gives 1 to 3 bytes and the last gives 4 to 51. The smallest
    // unit is 4, so the subtraction cannot wrap below zero.
    size_t random_size(const mbatch& b) {
        const size_t unit = typical_size(b);
        switch (rng() % 8) {
        case 0: return 0;
        case 1: return unit - 1 - rng() % 3;
        case 2: return unit;
        case 3: return size_t(1) << 20;
        default: return unit * (1 + rng() % 12) + rng() % unit;
        }
    }

    // The results a collection over `candidates` writes into `size` bytes,
    // with the batch's entries and cursor: what is written is compared.
    bytes collect(mbatch& b, const std::vector<entry>& candidates, size_t size, bool deleting) {
        // The first result that does not fit ends the placing, even if a later, shorter one would
        // fit, so that order is kept. Ten positions into 16 bytes place 4: a prefix batch keeps 10
        // with the cursor at 4, while a range batch stops at the fifth, keeps 5 and saves the
        // fifth's key.
        bytes out;
        bool waiting = false;
        for (const entry& e : candidates) {
            b.kept.push_back(e);
            // A deletion, or a retrieval without a result kind, keeps every candidate and writes
            // nothing. The cursor then stays at 0, and a range batch gets no saved key.
            if (deleting || waiting || b.kind == 0) continue;
            // Dereferenced without a test because candidates are taken from the live records just
            // before, so the record is there.
            bytes r = *result(b, e);
            if (out.size() + r.size() <= size) {
                out.insert(out.end(), r.begin(), r.end());
                b.cursor = b.kept.size();
                continue;
            }
            waiting = true;
            if (b.selection == BAT_RANGE) {
                b.saved_key = e.key;
                break;
            }
        }
        return out;
    }

    void expect_call(int want_rc, int rc, guarded& out, guarded& rq, const bytes& want_out, uint32_t matched,
                     uint32_t kept, uint32_t placed) {
        ++calls;
        // The fatal check comes first: after a wrong return code the counts and buffer bytes would
        // give misleading follow-up failures.
        ASSERT_EQ(want_rc, rc);
        EXPECT_TRUE(out.intact()) << "a write past the buffer";
        EXPECT_TRUE(rq.intact()) << "a write past the request";
        // The counts and results are compared for success and for a search that matched nothing.
        // After other errors just the guards and the return code are checked.
        if (want_rc != 0 && want_rc != E_NO_KEY) return;
        EXPECT_EQ(matched, get_u32(rq.data() + BATRQ_MATCHED));
        EXPECT_EQ(kept, get_u32(rq.data() + BATRQ_KEPT));
        EXPECT_EQ(placed, get_u32(rq.data() + BATRQ_PLACED));
        // Must precede the comparison below, which reads as many bytes from the buffer as the
        // model expects.
        ASSERT_LE(want_out.size(), out.n);
        EXPECT_TRUE(std::equal(want_out.begin(), want_out.end(), out.bytes.begin())) << "the results in the buffer";
        placed_total += placed;
    }

    // Deletes the kept records as the engine does: in order, stopping at
    // one that is gone. The error expected (0 when all went).
    int model_delete(mbatch& b, uint32_t* deleted) {
        *deleted = 0;
        // Removals made before a failure stay made, and *deleted counts them. A position listed
        // twice fails at its second entry: the first one removed the record, so the result is 1
        // deleted and an error.
        for (entry& e : b.kept) {
            if (e.dropped) continue;
            const mrec* m = at_position(e.pos);
            if (!m) return -1;
            live.erase(m->id);
            e.dropped = true;
            ++*deleted;
        }
        return 0;
    }

    // Deletion of the batch's records: the outcome, then every index
    // against the data file.
    void expect_deletion(int rc, guarded& rq, mbatch& b) {
        // The engine has already run its deletion, so the model now does the same to its own
        // records and says whether the call should have succeeded. On success the engine's batch
        // is over, and the slot's model is emptied to match.
        uint32_t deleted = 0;
        const int want = model_delete(b, &deleted);
        ++calls;
        EXPECT_TRUE(rq.intact());
        EXPECT_EQ(deleted, get_u32(rq.data() + BATRQ_PLACED));
        deleted_total += deleted;
        if (want == 0) {
            ASSERT_EQ(0, rc);
            b = mbatch{};
        } else {
            // A record deleted since it was collected: the first failure
            // stops, the batch stays until it is cancelled.
            ASSERT_NE(0, rc);
            // Fixed-length sets must report this error number; for variable-length sets it is
            // enough that the call failed.
            if (!variable) {
                EXPECT_EQ(E_NOT_DATA_RECORD, rc);
            }
            // Proves that the failed batch still occupies its slot: another deletion is refused,
            // and a cancel, which needs no request block, releases it.
            guarded none(0);
            EXPECT_EQ(E_BATCH_IN_PROGRESS, BATSET(batch_file(b), rq.data(), none.data(), 0, BAT_DELETE));
            EXPECT_EQ(0, BATSET(batch_file(b), nullptr, nullptr, 0, BAT_CANCEL));
            b = mbatch{};
        }
        // Run after both outcomes, since a deletion that stopped halfway must also leave indexes
        // and data file in agreement.
        check_consistent();
    }

    // A new batch of a random selection and kind.
    void start() {
        mbatch& b = mb();
        // One batch in five is a deletion. Of eight selections drawn, on average three are
        // prefixes, two ranges, two key lists and one a position list.
        const bool deleting = rng() % 5 == 0;
        const int sel_pick = int(rng() % 8);
        const int selection = sel_pick < 3 ? BAT_PREFIX : sel_pick < 5 ? BAT_RANGE : sel_pick < 7 ? BAT_KEY_LIST : BAT_POSITION_LIST;
        // Kind 0 asks for no results yet: the batch collects its matches, and a later BAT_NEXT
        // names the kind.
        static const int kinds[] = {BAT_RECORDS, BAT_POSITIONS, BAT_KEYS, 0};
        int kind = kinds[rng() % 4];
        // A retrieval of listed positions has to ask for records; other kinds are refused, as the
        // table in BadRequestsAndBuffers shows. A deletion may carry another kind, except that
        // keys are replaced below, because listed positions have no index to supply one.
        if (selection == BAT_POSITION_LIST && !deleting) kind = BAT_RECORDS;
        const int i = selection == BAT_POSITION_LIST ? -1 : int(rng() % INDEXES);
        if (selection == BAT_POSITION_LIST && kind == BAT_KEYS) kind = BAT_POSITIONS;
        // BAT_VERIFY is added to a quarter of the calls and left out of the model: records and
        // index entries agree here, so verifying must not change any result.
        const int16_t mode = int16_t((deleting ? BAT_DELETE : BAT_RETRIEVE) | kind | selection |
                                     (rng() % 4 == 0 ? BAT_VERIFY : 0));
        std::vector<entry> candidates;
        std::unique_ptr<guarded> rq;
        if (selection == BAT_PREFIX || selection == BAT_RANGE) {
            const int kl = KEY_LENGTH[i];
            mrec src = random_rec(random_id());
            // Three times in four the target comes from a live record so that matches are likely;
            // otherwise a random record is used, which may match nothing.
            if (!live.empty() && rng() % 4) {
                auto it = live.begin();
                std::advance(it, long(rng() % live.size()));
                src = it->second;
            }
            // One prefix in ten is 1 to 4 bytes longer than the key and must act as the whole key.
            // With a 12-byte key, lengths 13 to 16 are cut to 12 for the model below, while the
            // request carries the uncut length.
            const int pl = rng() % 10 == 0 ? kl + 1 + int(rng() % 4) : int(rng() % uint32_t(kl + 1));
            rq = std::make_unique<guarded>(BATRQ_TARGET + size_t(kl), 0);
            bytes t = target_of(src, i);
            put_u16(rq->data() + BATRQ_PREFIX, uint16_t(pl));
            std::copy(t.begin(), t.end(), rq->data() + BATRQ_TARGET);
            bytes prefix = transformed(src, i);
            prefix.resize(size_t(std::min(pl, kl)));
            // A range starts at the prefix padded with zero bytes, the smallest key that begins
            // with it, and runs to the end of the index. A prefix batch stops where keys cease to
            // begin with the prefix. Length 0 selects the whole index in both.
            bytes low = prefix;
            low.resize(size_t(kl), 0);
            for (auto& [k, id] : ordered(i)) {
                const bool in = selection == BAT_PREFIX ? std::equal(prefix.begin(), prefix.end(), k.begin()) : k >= low;
                if (in) candidates.push_back(entry{live.at(id).pos, k});
            }
        } else if (selection == BAT_KEY_LIST) {
            const int kl = KEY_LENGTH[i];
            // From 0 to 11 keys; an empty list is legal and must give E_NO_KEY.
            const size_t n = rng() % 12;
            rq = std::make_unique<guarded>(BATRQ_LIST + n * size_t(kl), 0);
            put_u32(rq->data(), uint32_t(n));
            for (size_t j = 0; j < n; ++j) {
                mrec src = random_rec(random_id());
                if (!live.empty() && rng() % 4) {
                    auto it = live.begin();
                    std::advance(it, long(rng() % live.size()));
                    src = it->second;
                }
                bytes t = target_of(src, i);
                if (i == 1) put_be32(t.data() + 8, src.pos);  // an exact key of a duplicate index names its record
                std::copy(t.begin(), t.end(), rq->data() + BATRQ_LIST + j * size_t(kl));
                // Matches are added in the order of the list, not of the index. A key listed twice
                // gives its record twice, which in a deletion makes the second entry fail.
                const bytes k = key_of(src, i);
                for (auto& [id, r] : live)
                    if (key_of(r, i) == k) candidates.push_back(entry{r.pos, k});
            }
        } else {
            // Positions are drawn with repetition, so a list can name a record twice. A set
            // without records gives an empty list, since there is nothing to draw from.
            const size_t n = live.empty() ? 0 : rng() % 10;
            rq = std::make_unique<guarded>(BATRQ_LIST + n * 4, 0);
            put_u32(rq->data(), uint32_t(n));
            for (size_t j = 0; j < n; ++j) {
                auto it = live.begin();
                std::advance(it, long(rng() % live.size()));
                put_u32(rq->data() + BATRQ_LIST + j * 4, it->second.pos);
                candidates.push_back(entry{it->second.pos, {}});
            }
        }
        // Built apart from the slot's model, which is replaced only where the engine is expected
        // to hold a batch afterwards.
        mbatch m;
        m.active = true;
        m.state = deleting ? 4 : 3;
        m.idx = i;
        m.selection = selection;
        m.kind = kind;
        m.keeps_keys = i >= 0 && (kind == BAT_KEYS || (kind == 0 && !deleting));
        guarded out(random_size(m));
        const bytes want = collect(m, candidates, out.n, deleting);
        const int rc = BATSET(batch_file(m), rq->data(), out.data(), uint32_t(out.n), mode);
        const uint32_t matched = uint32_t(m.kept.size());
        const uint32_t placed = uint32_t(m.cursor);
        // A deletion ends within this call. One that matched nothing leaves no batch, so the
        // slot's model stays inactive; otherwise expect_deletion() settles whether the batch is
        // over or must be cancelled.
        if (deleting) {
            if (matched == 0) {
                expect_call(E_NO_KEY, rc, out, *rq, {}, 0, 0, 0);
                return;
            }
            EXPECT_EQ(matched, get_u32(rq->data() + BATRQ_MATCHED));
            b = m;
            expect_deletion(rc, *rq, b);
            return;
        }
        expect_call(matched ? 0 : int(E_NO_KEY), rc, out, *rq, want, matched, matched, m.cursor == m.kept.size() && m.kind == 0 ? 0 : placed);
        // Done even when nothing matched: a retrieval that returned E_NO_KEY still occupies the
        // slot, and the following BAT_NEXT must answer E_BATCH_CANCELLED and end it.
        b = m;
        keep_request(std::move(rq));
    }

    // The request a range batch continues with must stay the caller's
    // until the batch ends.
    std::unique_ptr<guarded> requests[2];
    // One request per slot, because both slots can hold a batch at once. Moving the pointer leaves
    // the block at the address the engine was given.
    void keep_request(std::unique_ptr<guarded> rq) { requests[slot] = std::move(rq); }

    void next() {
        mbatch& b = mb();
        guarded* rq = requests[slot].get();
        static const int kinds[] = {BAT_RECORDS, BAT_POSITIONS, BAT_KEYS};
        int kind = kinds[rng() % 3];
        // The entries of this batch were kept without keys to return, so a keys call is replaced
        // by one for records.
        if (!b.keeps_keys && kind == BAT_KEYS) kind = BAT_RECORDS;
        guarded out(0);
        // A refused call like this one must leave the batch as it was, which the later calls on it
        // confirm. Range batches are left out, as one started without a kind has nothing to
        // continue with.
        if (b.kind == 0 && b.selection != BAT_RANGE && rng() % 6 == 0) {
            // No kind yet and none given.
            EXPECT_EQ(E_STATUS_RETURNED, BATSET(batch_file(b), rq->data(), out.data(), 0, BAT_NEXT));
            return;
        }
        // The first kind named holds for the rest of the batch. Later calls still pass a random
        // kind in the mode, but the expected results follow b.kind, so the engine has to ignore
        // the new one.
        if (b.kind == 0) b.kind = kind;
        // Sized after the kind is settled, because the size of a typical result depends on it.
        guarded sized(random_size(b));
        const int16_t mode = int16_t(BAT_NEXT | kind);
        if (b.selection == BAT_RANGE) {
            const int rc = BATSET(batch_file(b), rq->data(), sized.data(), uint32_t(sized.n), mode);
            // Either the last bufferful reached the end of the index, or the batch began without a
            // kind and so never saved a key. The engine reports zero counts and drops the batch.
            if (!b.saved_key) {
                expect_call(E_BATCH_CANCELLED, rc, sized, *rq, {}, 0, 0, 0);
                b = mbatch{};
                return;
            }
            const bytes from = *b.saved_key;
            // A range batch goes on by collecting afresh, so records added or deleted since the
            // last call are taken into account, and the counts cover this call alone. The copy
            // keeps kind, selection and index; entries, cursor and saved key start over.
            mbatch m = b;
            m.kept.clear();
            m.cursor = 0;
            m.saved_key.reset();
            std::vector<entry> candidates;
            for (auto& [k, id] : ordered(b.idx))
                if (k >= from) candidates.push_back(entry{live.at(id).pos, k});
            const bytes want = collect(m, candidates, sized.n, false);
            const uint32_t matched = uint32_t(m.kept.size());
            // Ten positions fetched 16 bytes at a time report matched/placed 5/4, 5/4 and 2/2, and
            // the call after that is cancelled. A buffer too small for one result still returns 0
            // with 1 matched and 0 placed, where the other selections return E_BUFSIZ_SMALL.
            expect_call(matched ? 0 : int(E_NO_KEY), rc, sized, *rq, want, matched, matched, uint32_t(m.cursor));
            // The engine writes the key it resumed from into the caller's request, with the prefix
            // length set to the full key length.
            EXPECT_TRUE(std::equal(from.begin(), from.end(), rq->data() + BATRQ_TARGET)) << "the target it went on from";
            EXPECT_EQ(KEY_LENGTH[b.idx], get_i16(rq->data() + BATRQ_PREFIX));
            b = m;
            return;
        }
        const int rc = BATSET(batch_file(b), rq->data(), sized.data(), uint32_t(sized.n), mode);
        // The call after the last result, not the one that returns it, ends the batch.
        if (b.waiting() == 0) {
            expect_call(E_BATCH_CANCELLED, rc, sized, *rq, {}, 0, 0, 0);
            b = mbatch{};
            return;
        }
        bytes want;
        uint32_t placed = 0;
        int want_rc = 0;
        // Entries whose record has gone are passed over and lower the kept count. If the remaining
        // ones are all gone, the call succeeds with nothing placed. E_BUFSIZ_SMALL is expected
        // only if the first result still available does not fit; the cursor then stays on it for a
        // larger buffer.
        while (b.cursor < b.kept.size()) {
            entry& e = b.kept[b.cursor];
            std::optional<bytes> r = result(b, e);
            if (!r) {
                e.dropped = true;  // its record went since
                ++b.cursor;
                continue;
            }
            if (want.size() + r->size() > sized.n) {
                if (placed == 0) want_rc = E_BUFSIZ_SMALL;
                break;
            }
            want.insert(want.end(), r->begin(), r->end());
            ++placed;
            ++b.cursor;
        }
        // Taken after the loop so that entries dropped in this call are already left out.
        const uint32_t kept = uint32_t(b.live_kept());
        expect_call(want_rc, rc, sized, *rq, want, uint32_t(b.kept.size()), kept, placed);
    }

    // Deletion of the active retrieval batch's records.
    void delete_active() {
        // For a range batch the kept entries are those of its latest collection, so records
        // returned by earlier calls are not deleted.
        mbatch& b = mb();
        guarded* rq = requests[slot].get();
        guarded none(0);
        const int rc = BATSET(batch_file(b), rq->data(), none.data(), 0, BAT_DELETE);
        // Allowed when every result still kept waits, or none does.
        const size_t waiting = b.waiting();
        // With 10 kept and 4 returned, 6 wait and the deletion is refused without changing the
        // batch. With 3 kept, the first found gone and the second too large for the buffer, 2 wait
        // and 2 are live, so it is allowed although the cursor has moved.
        if (waiting != 0 && waiting != b.live_kept()) {
            ++calls;
            EXPECT_EQ(E_BATCH_IN_PROGRESS, rc);
            return;
        }
        b.state = 4;
        expect_deletion(rc, *rq, b);
    }

    void cancel() {
        mbatch& b = mb();
        EXPECT_EQ(0, BATSET(batch_file(b), nullptr, nullptr, 0, BAT_CANCEL));
        b = mbatch{};
    }

    // Model and engine change slots together; every other call in the run acts on the current slot
    // in both.
    void switch_slot() {
        slot = 1 - slot;
        ASSERT_EQ(0, CHGBAT(int16_t(slot)));
    }

    void run() {
        ASSERT_EQ(0, ALCBAT(2));
        // Slots that exist must be freed before others can be allocated.
        EXPECT_EQ(E_SET_REALLOCATE, ALCBAT(2));
        fill(140);
        if (HasFatalFailure()) return;
        for (int round = 0; round < 6; ++round) {
            SCOPED_TRACE(round);
            for (int n = 0; n < 300; ++n) {
                // With an active batch, 9 of 20 steps fetch more, 2 delete it, 1 cancels, 2 switch
                // slots, 1 tries to start a second batch and 5 change records. The changes between
                // calls are what make kept entries lose their records.
                const int what = int(rng() % 20);
                if (!mb().active) {
                    if (what < 12) start();
                    else if (what < 14) switch_slot();
                    else change();
                } else if (what < 9) {
                    next();
                } else if (what < 11) {
                    delete_active();
                } else if (what < 12) {
                    cancel();
                } else if (what < 14) {
                    switch_slot();
                } else if (what < 15) {
                    // A slot holds one batch: a new retrieval is refused while one is active, and
                    // the model is left alone because the old batch must continue unharmed.
                    guarded rq(BATRQ_TARGET + 16, 0), out(0);
                    EXPECT_EQ(E_BATCH_IN_PROGRESS, BATSET(batch_file(mb()), rq.data(), out.data(), 0, BAT_RETRIEVE));
                } else {
                    change();
                }
                // A fatal assertion in a helper only leaves that helper, so the loop has to stop
                // itself before model and engine drift further apart.
                if (HasFatalFailure()) return;
                fill(60);  // deletions do not empty the set
            }
            check_consistent();
        }
        // Freeing the slots also ends batches still active in them, so afterwards there is no
        // batch to cancel and no slot to select.
        EXPECT_EQ(0, FREBAT());
        guarded out(0);
        EXPECT_EQ(E_NO_BATCH, BATSET(key_no(0), nullptr, out.data(), 0, BAT_CANCEL));
        EXPECT_EQ(E_SET_NUMBER_RANGE, CHGBAT(0));
        // Lower bounds that keep the run from passing when nearly all of its calls matched or
        // deleted nothing.
        EXPECT_GT(placed_total, 500u);
        EXPECT_GT(deleted_total, 50u);
    }
};

TEST_F(BatchesModel, FixedLengthSet) {
    make(false, 21);
    run();
}

// Results here differ in size, so whether one more fits depends on the record and not just on the
// count.
TEST_F(BatchesModel, VariableLengthSet) {
    make(true, 22);
    run();
}

}  // namespace

namespace {

// Ten records: ids 1..10 (index A), names "rec01" .. "rec10" (index B,
// duplicates allowed, so its keys end in the record position).
class BatchCases : public IsamSetTest {
public:
    // Public because the table in BadRequestsAndBuffers reads it through a BatchCases reference,
    // which a derived test class may not do with a protected member. Element 0 belongs to no
    // record.
    std::vector<uint32_t> pos = std::vector<uint32_t>(12);  // pos[id]

protected:
    static constexpr int16_t RL = 28;
    // The set's indexes are numbered directly after its data file, in the order make_ten() adds
    // them.
    int16_t ids() const { return int16_t(d + 1); }
    int16_t names() const { return int16_t(d + 2); }

    // Builds 4 bytes of id, 8 of name and 16 dots. The format gives 3 + 2 + 3 = 8 characters for
    // ids up to 99, such as "rec07   ", and the array has a ninth byte for the terminator, which
    // is not copied.
    static std::vector<uint8_t> record(uint32_t id) {
        std::vector<uint8_t> r(RL, '.');
        put_u32(r.data(), id);
        char name[9];
        std::snprintf(name, sizeof name, "rec%02u   ", id);
        std::memcpy(r.data() + 4, name, 8);
        return r;
    }
    void make_ten() {
        init_isam();
        s = make_set("bat", RL);
        s.add_index(4, 0, {{0, 4, 1}});
        // The 12-byte key is 8 bytes of name followed by the 4-byte record position that tells
        // equal names apart.
        s.add_index(12, 1, {{4, 8, 2}});
        create_set();
        for (uint32_t id = 1; id <= 11; ++id) {
            std::vector<uint8_t> r = record(id);
            ASSERT_EQ(0, ADDREC(int16_t(d), r.data()));
            // Read right after the addition, while the new record is the current one. The DELREC
            // after the loop relies on the same thing to remove record 11.
            pos[id] = GETCURP(int16_t(d));
        }
        ASSERT_EQ(0, DELREC(int16_t(d)));  // 11 goes again: pos[11] is a deleted slot
    }
    // A prefix request with the first `prefix` bytes of id's key in index A
    // (room for a key of `key_length` bytes).
    static guarded prefix_request(uint32_t id, int16_t prefix, size_t key_length = 12) {
        // Room for 12 key bytes suits both indexes, whose keys take 4 and 12. The prefix is stored
        // as 16 raw bits, so the negative lengths in the bad cases reach the engine as negative
        // numbers.
        guarded rq(BATRQ_TARGET + key_length, 0);
        put_u16(rq.data() + BATRQ_PREFIX, uint16_t(prefix));
        put_u32(rq.data() + BATRQ_TARGET, id);
        return rq;
    }
    // Writes the count and then the values back to back. A width below 4 copies just the first
    // bytes of each value, which produces a list of keys shorter than the index expects.
    static guarded list_request(const std::vector<uint32_t>& values, size_t width = 4) {
        guarded rq(BATRQ_LIST + values.size() * width, 0);
        put_u32(rq.data(), uint32_t(values.size()));
        for (size_t i = 0; i < values.size(); ++i) {
            uint8_t v[4];
            put_u32(v, values[i]);
            std::memcpy(rq.data() + BATRQ_LIST + i * width, v, width);
        }
        return rq;
    }
    void expect_counts(guarded& rq, uint32_t matched, uint32_t kept, uint32_t placed) {
        EXPECT_EQ(matched, get_u32(rq.data() + BATRQ_MATCHED));
        EXPECT_EQ(kept, get_u32(rq.data() + BATRQ_KEPT));
        EXPECT_EQ(placed, get_u32(rq.data() + BATRQ_PLACED));
    }
    // Each index must pass the structure check and hold exactly as many entries as the data file
    // has records, so a record deleted without its keys, or the reverse, is noticed.
    void expect_sound() {
        for (int16_t k : {ids(), names()}) {
            index_check_result res{};
            ASSERT_EQ(0, index_check(gs(), fcb(k), &res));
            EXPECT_EQ(0u, res.defects) << res.first_defect;
            EXPECT_EQ(DATENT(int16_t(d)), fcb(k)->hdr.entry_count);
        }
    }
};

// Positions with prefix length 0 on 10 keys into 16 bytes: 4 per call.
TEST_F(BatchCases, PositionsFourAtATime) {
    make_ten();
    // With prefix length 0 every key matches, so the id in the target plays no part.
    guarded rq = prefix_request(0, 0);
    guarded out(16);
    ASSERT_EQ(0, BATSET(ids(), rq.data(), out.data(), 16, BAT_RETRIEVE | BAT_POSITIONS));
    expect_counts(rq, 10, 10, 4);
    uint32_t id = 1;
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(pos[id++], get_u32(out.data() + 4 * i));
    // After 4 results the remaining 6 come as 4 and 2. `id` runs on across the calls, which shows
    // that no result is repeated or left out.
    for (uint32_t want : {4u, 2u}) {
        ASSERT_EQ(0, BATSET(ids(), rq.data(), out.data(), 16, BAT_NEXT));
        EXPECT_EQ(want, get_u32(rq.data() + BATRQ_PLACED));
        for (uint32_t i = 0; i < want; ++i) EXPECT_EQ(pos[id++], get_u32(out.data() + 4 * i));
    }
    // The call after the last result ends the batch with its own error; from then on there is no
    // batch at all, which is a different error.
    EXPECT_EQ(E_BATCH_CANCELLED, BATSET(ids(), rq.data(), out.data(), 16, BAT_NEXT));
    EXPECT_EQ(E_BATCH_CANCELLED, gs()->isam_error);
    EXPECT_EQ(E_NO_BATCH, BATSET(ids(), rq.data(), out.data(), 16, BAT_NEXT));
    EXPECT_TRUE(out.intact() && rq.intact());
}

// Bad requests and buffers: the error numbers, and nothing written past a
// buffer or a request.
TEST_F(BatchCases, BadRequestsAndBuffers) {
    make_ten();
    enum { DATA, IDS, NAMES };
    struct bad_case {
        const char* label;
        int file;
        int mode;
        std::function<guarded(BatchCases&)> request;  // null: no request block
        size_t buffer;
        int error;
        uint32_t matched;  // when error is 0 or 101
        uint32_t placed;
    };
    // The table stores functions instead of finished blocks: each case needs a fresh request
    // because the engine writes counts into it and may rewrite the target.
    auto prefix = [](uint32_t id, int16_t pl) { return [=](BatchCases&) { return prefix_request(id, pl); }; };
    auto listed = [](std::vector<uint32_t> v, size_t width = 4) {
        return [=](BatchCases&) { return list_request(v, width); };
    };
    auto at = [](uint32_t id, uint32_t plus) {
        return [=](BatchCases& t) { return list_request({t.pos[id] + plus}); };
    };
    const int R = BAT_RETRIEVE, REC = BAT_RECORDS;
    // The buffer sizes follow from the results: a record takes 4 + 28 = 32 bytes, so 64 hold two
    // and 31 none; a name key takes 4 + 12 = 16, so 15 hold none; a position takes 4, so 3 hold
    // none. A retrieval into such a buffer still succeeds with 10 matched and 0 placed.
    const bad_case cases[] = {
        {"no request block", IDS, R | REC, nullptr, 64, E_BAD_REQUEST, 0, 0},
        {"operation 0", IDS, REC, prefix(0, 0), 64, E_UNSUPPORTED, 0, 0},
        {"operation 5", IDS, 5 | REC, prefix(0, 0), 64, E_UNSUPPORTED, 0, 0},
        {"operation 7", IDS, 7 | REC, prefix(0, 0), 64, E_UNSUPPORTED, 0, 0},
        {"next without a batch", IDS, BAT_NEXT, prefix(0, 0), 64, E_NO_BATCH, 0, 0},
        {"cancel without a batch", IDS, BAT_CANCEL, nullptr, 64, E_NO_BATCH, 0, 0},
        {"filters", IDS, R | REC | BAT_FILTER, prefix(0, 0), 64, E_FILTER_UNSUPPORTED, 0, 0},
        {"selection 0x300", IDS, R | REC | 0x300, prefix(0, 0), 64, E_UNSUPPORTED, 0, 0},
        {"selection 0x600", IDS, R | REC | 0x600, prefix(0, 0), 64, E_UNSUPPORTED, 0, 0},
        {"two return kinds", IDS, R | 0x60, prefix(0, 0), 64, E_BAD_REQUEST, 0, 0},
        {"listed positions without records", DATA, R | BAT_POSITIONS | BAT_POSITION_LIST, listed({0}), 64,
         E_BAD_REQUEST, 0, 0},
        {"listed positions on an index", IDS, R | REC | BAT_POSITION_LIST, listed({0}), 64, E_WRONG_FILE_TYPE, 0, 0},
        {"a prefix on the data file", DATA, R | REC, prefix(0, 0), 64, E_WRONG_FILE_TYPE, 0, 0},
        {"a negative prefix length", IDS, R | REC, prefix(0, -1), 64, E_BAD_MODE, 0, 0},
        {"the most negative prefix length", IDS, R | REC, prefix(0, INT16_MIN), 64, E_BAD_MODE, 0, 0},
        {"a prefix past the key length is the whole key", IDS, R | REC, prefix(5, 300), 64, 0, 1, 1},
        {"a prefix that no key has", IDS, R | REC, prefix(77, 4), 64, E_NO_KEY, 0, 0},
        {"a listed position inside a slot", DATA, R | REC | BAT_POSITION_LIST, at(3, 10), 64, E_POSITION_PAST_END,
         0, 0},
        {"a listed position one byte into a slot", DATA, R | REC | BAT_POSITION_LIST, at(3, 1), 64,
         E_POSITION_PAST_END, 0, 0},
        {"a listed deleted record", DATA, R | REC | BAT_POSITION_LIST, at(11, 0), 64, E_NOT_DATA_RECORD, 0, 0},
        {"a listed position past the end", DATA, R | REC | BAT_POSITION_LIST, listed({0x7FFFFFF0}), 64,
         E_POSITION_PAST_END, 0, 0},
        {"a listed position 0", DATA, R | REC | BAT_POSITION_LIST, listed({0}), 64, E_ZERO_POSITION_DATA, 0, 0},
        {"listed keys of the wrong length", IDS, R | REC | BAT_KEY_LIST, listed({1, 2, 3}, 3), 64, E_NO_KEY, 0, 0},
        {"listed keys out of order", IDS, R | BAT_POSITIONS | BAT_KEY_LIST, listed({7, 2, 9}), 64, 0, 3, 3},
        {"a buffer of 0 bytes", IDS, R | REC, prefix(0, 0), 0, 0, 10, 0},
        {"a buffer one byte short of a record", IDS, R | REC, prefix(0, 0), 4 + RL - 1, 0, 10, 0},
        {"positions into 3 bytes", IDS, R | BAT_POSITIONS, prefix(0, 0), 3, 0, 10, 0},
        {"keys into a buffer short of one key", NAMES, R | BAT_KEYS, prefix(0, 0), 15, 0, 10, 0},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.label);
        const int16_t file = c.file == DATA ? int16_t(d) : c.file == IDS ? ids() : names();
        // A case without a request passes a null pointer to the engine; the empty block here just
        // gives the guard check something to look at.
        guarded rq = c.request ? c.request(*this) : guarded(0);
        guarded out(c.buffer);
        int rc = BATSET(file, c.request ? rq.data() : nullptr, out.data(), uint32_t(c.buffer), int16_t(c.mode));
        EXPECT_EQ(c.error, rc);
        EXPECT_EQ(c.error, gs()->isam_error);
        EXPECT_TRUE(out.intact()) << "a write past the buffer";
        EXPECT_TRUE(rq.intact()) << "a write past the request";
        if (c.error == 0 || c.error == E_NO_KEY) {
            expect_counts(rq, c.matched, c.matched, c.placed);
            if (c.matched && !c.placed) {
                // Nothing fitted: the next call with the same buffer can place nothing either.
                EXPECT_EQ(E_BUFSIZ_SMALL, BATSET(file, rq.data(), out.data(), uint32_t(c.buffer), BAT_NEXT));
                EXPECT_TRUE(out.intact());
                // The failed BAT_NEXT must not have used up a result: a buffer large enough for
                // the whole set now receives all ten.
                guarded big(4096);
                ASSERT_EQ(0, BATSET(file, rq.data(), big.data(), 4096, BAT_NEXT));
                EXPECT_EQ(10u, get_u32(rq.data() + BATRQ_PLACED));
            }
        }
        if (c.label == std::string("listed keys out of order")) {
            EXPECT_EQ(pos[7], get_u32(out.data()));
            EXPECT_EQ(pos[2], get_u32(out.data() + 4));
            EXPECT_EQ(pos[9], get_u32(out.data() + 8));
        }
        // Clears a batch the case may have left, or the next case would meet E_BATCH_IN_PROGRESS.
        // The return value is ignored because refused cases leave none to cancel.
        BATSET(file, nullptr, nullptr, 0, BAT_CANCEL);
    }
    EXPECT_EQ(E_SET_NUMBER_RANGE, CHGBAT(0)) << "no slot was ever allocated";
    EXPECT_EQ(E_SET_MEMORY, ALCBAT(-1));
    ASSERT_EQ(0, ALCBAT(2));
    // Two slots are numbered 0 and 1, so 2 and -1 are the nearest numbers outside.
    EXPECT_EQ(E_SET_NUMBER_RANGE, CHGBAT(2));
    EXPECT_EQ(E_SET_NUMBER_RANGE, CHGBAT(-1));
    // None of the calls above was a deletion, so the ten records and their keys must be untouched.
    EXPECT_EQ(10u, DATENT(int16_t(d)));
    expect_sound();
}

// A verify batch rebuilds each record's key: a record whose key no longer
// matches its index entry is dropped and not counted.
TEST_F(BatchCases, VerifyDropsARecordWhoseKeyChanged) {
    make_ten();
    std::vector<uint8_t> r = record(3);
    put_u32(r.data(), 99);  // written past the ISAM layer: index A still says 3
    ASSERT_EQ(0, WRTREC(int16_t(d), pos[3], r.data()));
    guarded rq = prefix_request(0, 0), out(4096);
    ASSERT_EQ(0, BATSET(ids(), rq.data(), out.data(), 4096, BAT_RETRIEVE | BAT_POSITIONS | BAT_VERIFY));
    expect_counts(rq, 9, 9, 9);
    for (uint32_t i = 0; i < 9; ++i) EXPECT_NE(pos[3], get_u32(out.data() + 4 * i));
    ASSERT_EQ(0, BATSET(ids(), nullptr, nullptr, 0, BAT_CANCEL));
    // Without BAT_VERIFY the index entry is taken at its word, and record 3's position is counted
    // again.
    rq = prefix_request(0, 0);
    ASSERT_EQ(0, BATSET(ids(), rq.data(), out.data(), 4096, BAT_RETRIEVE | BAT_POSITIONS));
    expect_counts(rq, 10, 10, 10);
}

// Deleting a retrieval batch deletes every record it collected, also those
// returned by the first call; not after part of the results was returned.
TEST_F(BatchCases, DeletingARetrievalBatch) {
    make_ten();
    guarded rq = prefix_request(0, 0), out(4 * 4);
    ASSERT_EQ(0, BATSET(ids(), rq.data(), out.data(), 16, BAT_RETRIEVE | BAT_POSITIONS));
    ASSERT_EQ(0, BATSET(ids(), rq.data(), out.data(), 16, BAT_NEXT));
    // Eight positions are out and two wait, so the deletion is refused. The batch survives the
    // refusal: the following call returns the last two.
    EXPECT_EQ(E_BATCH_IN_PROGRESS, BATSET(ids(), rq.data(), out.data(), 16, BAT_DELETE));
    ASSERT_EQ(0, BATSET(ids(), rq.data(), out.data(), 16, BAT_NEXT));
    ASSERT_EQ(0, BATSET(ids(), rq.data(), out.data(), 16, BAT_DELETE));  // everything returned
    EXPECT_EQ(10u, get_u32(rq.data() + BATRQ_PLACED));
    EXPECT_EQ(0u, DATENT(int16_t(d)));
    expect_sound();
    EXPECT_EQ(E_NO_BATCH, BATSET(ids(), rq.data(), out.data(), 16, BAT_NEXT));

    // Records by name prefix "REC0" (upper-cased) deleted in one call.
    for (uint32_t id = 1; id <= 10; ++id) {
        std::vector<uint8_t> r = record(id);
        ASSERT_EQ(0, ADDREC(int16_t(d), r.data()));
    }
    guarded by_name(BATRQ_TARGET + 12, 0);
    // The 4 bytes match the keys of REC01 to REC09 but not REC10, so 9 records go and 1 stays.
    put_u16(by_name.data() + BATRQ_PREFIX, 4);
    std::memcpy(by_name.data() + BATRQ_TARGET, "rec0", 4);
    ASSERT_EQ(0, BATSET(names(), by_name.data(), nullptr, 0, BAT_DELETE));
    expect_counts(by_name, 9, 9, 9);
    EXPECT_EQ(1u, DATENT(int16_t(d)));
    expect_sound();
    EXPECT_EQ(0, std::memcmp(by_name.data() + BATRQ_TARGET, "REC0\0\0\0\0\0\0\0\0", 12)) << "the target in key form";
}

// A listed position inside a slot stops a deletion before it marks
// anything there: the two records it lies across stay, and the next
// record added gets a slot of its own.
TEST_F(BatchCases, ListedPositionInsideASlotDeletesNothingThere) {
    make_ten();
    // The list is worked through in order: record 2 is deleted, the second position fails, and
    // record 4 is not reached. That is why one deletion is reported.
    guarded rq = list_request({pos[2], pos[3] + 10, pos[4]});
    ASSERT_EQ(E_POSITION_PAST_END, BATSET(int16_t(d), rq.data(), nullptr, 0, BAT_DELETE | BAT_POSITION_LIST));
    EXPECT_EQ(1u, get_u32(rq.data() + BATRQ_PLACED));
    // The failed deletion still holds its batch, so a new one is refused until the cancel.
    EXPECT_EQ(E_BATCH_IN_PROGRESS, BATSET(int16_t(d), rq.data(), nullptr, 0, BAT_RETRIEVE | BAT_RECORDS));
    ASSERT_EQ(0, BATSET(int16_t(d), nullptr, nullptr, 0, BAT_CANCEL));
    EXPECT_EQ(9u, DATENT(int16_t(d)));
    expect_sound();
    uint8_t b[RL];
    for (uint32_t id : {3u, 4u}) {
        ASSERT_EQ(0, REDREC(int16_t(d), pos[id], b));
        EXPECT_EQ(record(id), std::vector<uint8_t>(b, b + RL));
    }
    std::vector<uint8_t> r = record(12);
    ASSERT_EQ(0, ADDREC(int16_t(d), r.data()));
    // The new record takes the slot of record 2, the last one freed, and not a place within
    // records 3 and 4.
    EXPECT_EQ(pos[2], GETCURP(int16_t(d)));
    expect_sound();
}

// Two batches in slots each keep their results; the engine's stop frees
// slots and batches that were never cancelled.
TEST_F(BatchCases, SlotsKeepTheirBatches) {
    make_ten();
    // Slot 0 is current right after the allocation. Slot 99 is the highest valid number.
    ASSERT_EQ(0, ALCBAT(100));
    guarded a = prefix_request(0, 0), b = prefix_request(0, 0), out(8);
    ASSERT_EQ(0, BATSET(ids(), a.data(), out.data(), 8, BAT_RETRIEVE | BAT_POSITIONS));
    EXPECT_EQ(pos[2], get_u32(out.data() + 4));
    ASSERT_EQ(0, CHGBAT(99));
    // A name key result takes 16 bytes and the buffer has 8, so the call succeeds with nothing
    // placed and the whole result waits in slot 99.
    ASSERT_EQ(0, BATSET(names(), b.data(), out.data(), 8, BAT_RETRIEVE | BAT_KEYS));  // no key fits
    ASSERT_EQ(0, CHGBAT(0));
    // The first call returned positions 1 and 2; going on with the third shows that the batch in
    // slot 99 did not disturb this one.
    ASSERT_EQ(0, BATSET(ids(), a.data(), out.data(), 8, BAT_NEXT));
    EXPECT_EQ(pos[3], get_u32(out.data()));
    ASSERT_EQ(0, CHGBAT(99));
    guarded keys(16 * 2);
    ASSERT_EQ(0, BATSET(names(), b.data(), keys.data(), 32, BAT_NEXT));
    EXPECT_EQ(2u, get_u32(b.data() + BATRQ_PLACED));
    EXPECT_EQ(pos[1], get_u32(keys.data()));
    // A returned key keeps the index's upper-case form of the name in bytes 4 to 11 of the result,
    // with the record position behind it.
    EXPECT_EQ(0, std::memcmp(keys.data() + 4, "REC01   ", 8));
    EXPECT_EQ(pos[1], get_be32(keys.data() + 12)) << "the position suffix as it is";
    EXPECT_TRUE(keys.intact());
    // STPUSR (the fixture's) frees both batches and the slots.
}

}  // namespace

namespace {

// A file closed (or opened again) at a batch's or a set's numbers ends
// them: no position they kept is read or deleted in the file that comes
// there next.
TEST_F(BatchCases, ClosingTheSetEndsItsBatchesAndSets) {
    make_ten();
    ASSERT_EQ(0, ALCBAT(2));
    ASSERT_EQ(0, ALCSET(2));
    // In 8 bytes the positions batch places 2 of its 10 results, while no 32-byte record of the
    // listed batch fits. Both batches therefore still have results waiting when the set is closed.
    guarded a = prefix_request(0, 0), b = list_request({pos[1], pos[2], pos[3]}), out(8);
    ASSERT_EQ(0, BATSET(ids(), a.data(), out.data(), 8, BAT_RETRIEVE | BAT_POSITIONS));
    ASSERT_EQ(0, CHGBAT(1));
    ASSERT_EQ(0, BATSET(int16_t(d), b.data(), out.data(), 8, BAT_RETRIEVE | BAT_RECORDS | BAT_POSITION_LIST));  // all wait
    uint8_t t[12] = {}, rec[RL];  // room for a target of either index
    ASSERT_EQ(0, CHGSET(0));
    ASSERT_EQ(0, FRSSET(ids(), t, rec, 0));
    ASSERT_EQ(0, CHGSET(1));
    ASSERT_EQ(0, LSTSET(names(), t, rec, 0));
    // Reopening through the same description brings the set back at the numbers used before, so
    // the calls below would reach the old batches and sets if these had outlived the close.
    ASSERT_EQ(0, CLIFIL(f));
    ASSERT_EQ(0, OPNIFIL(f));
    guarded big(4096);
    // Slot 1 and set 1 are still the current ones here, so each is tested first and then number 0
    // is selected.
    EXPECT_EQ(E_NO_BATCH, BATSET(int16_t(d), b.data(), big.data(), 4096, BAT_NEXT));
    ASSERT_EQ(0, CHGBAT(0));
    EXPECT_EQ(E_NO_BATCH, BATSET(ids(), a.data(), big.data(), 4096, BAT_NEXT));
    EXPECT_EQ(E_NXTSET_BEFORE_FRSSET, PRVSET(names(), rec));
    ASSERT_EQ(0, CHGSET(0));
    EXPECT_EQ(E_NXTSET_BEFORE_FRSSET, NXTSET(ids(), rec));
    EXPECT_EQ(10u, DATENT(int16_t(d)));
    // A batch on another file keeps going.
    ASSERT_EQ(0, BATSET(ids(), a.data(), out.data(), 8, BAT_RETRIEVE | BAT_POSITIONS));
    ASSERT_EQ(0, CHGBAT(1));
    // Switching away and back must not lose the new batch: 2 of its 10 positions were returned, so
    // 8 follow.
    ASSERT_EQ(0, CHGBAT(0));
    ASSERT_EQ(0, BATSET(ids(), a.data(), big.data(), 4096, BAT_NEXT));
    EXPECT_EQ(8u, get_u32(a.data() + BATRQ_PLACED));
}

}  // namespace

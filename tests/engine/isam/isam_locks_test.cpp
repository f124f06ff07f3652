// Tests of transactions and ISAM locks: the lock modes and transaction
// calls as scripts of calls, the lock table against a small model over
// random runs of LKISAM, the transaction calls, reads and updates, and the
// table that runs out of room or memory without refusing a read.
#include "engine/core/le.h"
#include "tests/engine/isam/isam_fixture.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <tuple>
#include <vector>

namespace {

class IsamLocks : public IsamTest {
protected:
    // Two sets, each a data file with a unique index on a 4-byte id: A of
    // 16-byte records (every position of a file falls in one chain, which
    // fills), B of 20-byte records (positions spread over the chains).
    int a = -1, b = -1;
    set_desc sa, sb;
    void SetUp() override {
        IsamTest::SetUp();
        init_isam();
        sa = make_set("a", 16, FM_NO_RESOURCES);
        sa.add_index(4, 0, {{1, 4, 1}});
        ASSERT_EQ(0, CREIFIL(sa.get()));
        a = sa.ifil.open_file_no;
        sb = make_set("b", 20, FM_NO_RESOURCES);
        sb.add_index(4, 0, {{1, 4, 1}});
        ASSERT_EQ(0, CREIFIL(sb.get()));
        b = sb.ifil.open_file_no;
    }
    // A record: 'r' (never a delete or resource mark), the id, a name.
    static int add(int d, uint32_t id) {
        uint8_t r[20] = {'r'};
        put_u32(r + 1, id);
        std::memset(r + 5, 'n', 8);
        return ADDREC(int16_t(d), r);
    }
    static int find(int d, uint32_t id) {
        uint8_t t[4], r[20];
        put_u32(t, id);  // in record form: the engine was started with options 0
        return EQLREC(int16_t(d + 1), t, r);
    }
    static isam_state* is() { return isam_state_of(gs()); }

    // The table, chain by chain, each chain checked: ascending positions,
    // every entry in the chain its file and position choose, the count and
    // the tail true, no chain beyond LOCK_CHAIN_MAX.
    using entry = std::tuple<int, int, uint32_t, int, int>;  // chain, file, position, kind, mark
    static std::vector<entry> table() {
        std::vector<entry> v;
        for (int c = 0; c < LOCK_LIST_COUNT; ++c) {
            const lock_chain& ch = is()->lock_lists[c];
            int n = 0;
            const lock_entry* last = nullptr;
            for (const lock_entry* e = ch.head; e; e = e->next) {
                if (last) {
                    EXPECT_LE(last->position, e->position) << "chain " << c;
                }
                EXPECT_EQ(c, model_chain(e->file_number, e->position));
                v.push_back({c, e->file_number, e->position, e->kind, e->isam_mark});
                last = e;
                ++n;
            }
            EXPECT_EQ(last, ch.tail) << "chain " << c;
            EXPECT_EQ(n, ch.count) << "chain " << c;
            EXPECT_LE(n, int(LOCK_CHAIN_MAX)) << "chain " << c;
        }
        return v;
    }
    static int model_chain(int file, uint32_t position) {
        uint16_t x = uint16_t(uint16_t(file) + uint16_t(position));
        return uint16_t(x * 11737u + 3731u) % 16;
    }
    static int held() {
        int n = 0;
        for (const entry& e : table()) n += std::get<4>(e);
        return n;
    }
};

// Scripts of calls with what each answers and the mode and ISAM locks
// afterwards. READ makes record 1 of set A current through its index (an
// ISAM lock in a lock mode).
enum op_kind { LK, READ, BEG, END, ABT, SAV, RST, SYSIO };
struct step {
    op_kind op;
    int arg;
    int result;
    int mode;
    int locks;
};
struct script {
    const char* label;
    std::vector<step> steps;
};
const script scripts[] = {
    {"enabling from off, then again while a read holds a lock",
     {{LK, 2, 0, 2, 0}, {READ, 0, 0, 2, 1}, {LK, 2, E_LKISAM_PENDING, 2, 1}, {LK, 0, 0, 0, 0}, {LK, 2, 0, 2, 0}}},
    {"from one mode that is on to another: at once, the locks kept",
     {{LK, 2, 0, 2, 0}, {READ, 0, 0, 2, 1}, {LK, 3, 0, 3, 1}, {LK, 11, 0, 11, 1}, {LK, 4, 0, 4, 1}}},
    {"12 and 13 look at the locks even when a mode is on",
     {{LK, 2, 0, 2, 0}, {READ, 0, 0, 2, 1}, {LK, 12, E_LKISAM_PENDING, 2, 1}, {LK, 1, 0, 2, 0}, {LK, 13, 0, 13, 0}}},
    {"suspend and resume",
     {{LK, 2, 0, 2, 0}, {LK, 5, 0, 5, 0}, {READ, 0, 0, 5, 0}, {LK, 7, 0, 4, 0}, {LK, 5, 0, 5, 0}, {LK, 6, 0, 2, 0},
      {LK, 5, 0, 5, 0}, {LK, 8, 0, 3, 0}, {LK, 5, 0, 5, 0}, {LK, 14, 0, 11, 0}}},
    {"suspend and resume from off change nothing", {{LK, 5, 0, 0, 0}, {LK, 7, 0, 0, 0}, {READ, 0, 0, 0, 0}}},
    {"release and stay on", {{LK, 1, 0, 2, 0}, {READ, 0, 0, 2, 1}, {LK, 1, 0, 2, 0}, {LK, 4, 0, 4, 0}}},
    {"release while suspended stays suspended",
     {{LK, 3, 0, 3, 0}, {READ, 0, 0, 3, 1}, {LK, 5, 0, 5, 1}, {LK, 1, 0, 5, 0}, {LK, 6, 0, 2, 0}}},
    {"other modes change nothing", {{LK, 2, 0, 2, 0}, {LK, 9, 0, 2, 0}, {LK, 10, 0, 2, 0}, {LK, -1, 0, 2, 0}}},
    {"TRANBEG(5) locks in mode 11; TRANEND(1) keeps them",
     {{BEG, 5, 1, 11, 0}, {READ, 0, 0, 11, 1}, {END, 1, 0, 11, 1}, {ABT, 0, E_NO_TRAN, 11, 1}, {END, 0, E_NO_TRAN, 11, 1}}},
    {"TRANEND(0) releases", {{BEG, 2, 1, 2, 0}, {READ, 0, 0, 2, 1}, {END, 0, 0, 0, 0}, {BEG, 2, 1, 2, 0}}},
    {"TRANABT releases", {{BEG, 4, 1, 4, 0}, {READ, 0, 0, 4, 1}, {ABT, 0, 0, 0, 0}, {BEG, 4, 1, 4, 0}}},
    {"TRANEND(0) releases locks taken before a suspension",
     {{BEG, 2, 1, 2, 0}, {READ, 0, 0, 2, 1}, {LK, 5, 0, 5, 1}, {END, 0, 0, 0, 0}, {BEG, 2, 1, 2, 0}}},
    {"TRANABT releases locks taken before a suspension",
     {{BEG, 2, 1, 2, 0}, {READ, 0, 0, 2, 1}, {LK, 5, 0, 5, 1}, {ABT, 0, 0, 0, 0}, {BEG, 2, 1, 2, 0}}},
    {"a TRANBEG whose locks are refused opens nothing",
     {{LK, 2, 0, 2, 0}, {READ, 0, 0, 2, 1}, {BEG, 2, 0, 2, 1}, {END, 0, E_NO_TRAN, 2, 1}}},
    {"TRANBEG without locks, twice", {{BEG, 0x10, 1, 0, 0}, {BEG, 0, 0, 0, 0}, {END, 0, 0, 0, 0}}},
    {"save points",
     {{SAV, 0, 0, 0, 0}, {RST, 0, E_NO_TRAN, 0, 0}, {BEG, 0, 1, 0, 0}, {RST, 0, E_NO_TRAN, 0, 0}, {SAV, 0, 1, 0, 0},
      {SAV, 0, 2, 0, 0}, {RST, -1, 0, 0, 0}, {SAV, 0, 3, 0, 0}, {RST, 4, E_NO_TRAN, 0, 0}, {RST, -4, E_NO_TRAN, 0, 0},
      {RST, -3, 0, 0, 0}, {SAV, 0, 2, 0, 0}, {RST, 0, 0, 0, 0}, {RST, 0, E_NO_TRAN, 0, 0}, {END, 0, 0, 0, 0},
      {SAV, 0, 0, 0, 0}}},
    {"a lost unlock (system error -3) clears only the marks",
     {{LK, 2, 0, 2, 0}, {READ, 0, 0, 2, 1}, {SYSIO, -3, 0, 2, 1}, {LK, 0, 0, 0, 0}, {LK, 2, 0, 2, 0},
      {READ, 0, 0, 2, 1}, {SYSIO, 0, 0, 2, 1}, {LK, 0, 0, 0, 0}}},
};

TEST_F(IsamLocks, Scripts) {
    ASSERT_EQ(0, add(a, 1));
    for (const script& sc : scripts) {
        SCOPED_TRACE(sc.label);
        int i = 0;
        for (const step& st : sc.steps) {
            SCOPED_TRACE(i++);
            int r = 0;
            switch (st.op) {
            case LK:
                r = LKISAM(int16_t(st.arg));
                EXPECT_EQ(r, gs()->isam_error);
                break;
            case READ: r = find(a, 1); break;
            case BEG:
                r = TRANBEG(int16_t(st.arg));
                if (!r) {
                    EXPECT_NE(0, gs()->error_code);
                }
                break;
            case END: r = TRANEND(int16_t(st.arg)); break;
            case ABT: r = TRANABT(); break;
            case SAV: r = TRANSAV(); break;
            case RST: r = TRANRST(int16_t(st.arg)); break;
            case SYSIO: gs()->system_io_code = int16_t(st.arg); break;
            }
            EXPECT_EQ(st.result, r);
            EXPECT_EQ(st.mode, is()->isam_lock_mode);
            EXPECT_EQ(st.locks, held());
        }
        // Each script from a clean state.
        gs()->system_io_code = 0;
        EXPECT_EQ(0, LKISAM(0));
        TRANABT();
        EXPECT_TRUE(table().empty());
    }
}

// The count of save points stops at 32,767 instead of turning negative, so
// TRANRST keeps working.
TEST_F(IsamLocks, SavePointsStopAtTheirLimit) {
    ASSERT_EQ(1, TRANBEG(0));
    for (int i = 1; i <= INT16_MAX; ++i) ASSERT_EQ(i, TRANSAV());
    EXPECT_EQ(0, TRANSAV());
    EXPECT_EQ(E_NO_TRAN, gs()->error_code);
    EXPECT_EQ(0, TRANRST(-1));
    EXPECT_EQ(INT16_MAX, is()->tran_savepoints);
    EXPECT_EQ(0, TRANRST(-INT16_MAX));
    EXPECT_EQ(1, is()->tran_savepoints);
    EXPECT_EQ(0, TRANEND(0));
}

// LKISAM needs an engine started for ISAM. STPUSR leaves no locks, mode or
// transaction for the block's next engine life; a release clears an
// earlier unlock's error 41 and no other.
TEST_F(IsamLocks, NeedsTheIsamStartAndEndsWithTheEngine) {
    gs()->error_code = E_RECORD_LOCK;
    EXPECT_EQ(0, LKISAM(0));
    EXPECT_EQ(E_RECORD_LOCK, gs()->error_code);
    gs()->error_code = E_RECORD_UNLOCK;
    EXPECT_EQ(0, LKISAM(1));
    EXPECT_EQ(0, gs()->error_code);
    EXPECT_EQ(0, CLIFIL(sa.get()));
    EXPECT_EQ(0, CLIFIL(sb.get()));
    EXPECT_EQ(0, CLISAM());
    // A block of the application's own outlives STPUSR.
    ASSERT_NE(nullptr, INITQUARNGV());
    init_isam();
    set_desc s = make_set("c", 16, FM_NO_RESOURCES);
    s.add_index(4, 0, {{1, 4, 1}});
    ASSERT_EQ(0, CREIFIL(s.get()));
    ASSERT_EQ(0, LKISAM(2));
    ASSERT_EQ(0, add(s.ifil.open_file_no, 1));
    ASSERT_EQ(1, TRANBEG(0));
    EXPECT_EQ(1, held());
    global_state* block = gs();
    EXPECT_EQ(0, STPUSR());
    ASSERT_EQ(block, gs());
    init(8, 10, 10);  // INTREE: not for ISAM
    EXPECT_EQ(E_ISAM_NOT_INITIALIZED, LKISAM(2));
    EXPECT_EQ(E_ISAM_NOT_INITIALIZED, gs()->isam_error);
    EXPECT_EQ(E_ISAM_NOT_INITIALIZED, gs()->error_code);
    EXPECT_EQ(0, TRANBEG(1));  // its locks need the ISAM start too
    EXPECT_EQ(E_ISAM_NOT_INITIALIZED, gs()->error_code);
    EXPECT_EQ(0, STPUSR());
    init_isam();
    EXPECT_EQ(0, is()->isam_lock_mode);
    EXPECT_EQ(0, is()->tran_active);
    EXPECT_TRUE(table().empty());
    EXPECT_EQ(0, LKISAM(2));
}

// A full chain and a pool without memory refuse no read: the lock is counted
// as held beyond the table, refuses the next enabling (112) and goes with
// the release. Entering a lock walks at most one full chain.
TEST_F(IsamLocks, ATableWithoutRoomRefusesNoRead) {
    ASSERT_EQ(0, LKISAM(2));
    for (uint32_t id = 0; id < LOCK_CHAIN_MAX + 10; ++id) ASSERT_EQ(0, add(a, id));
    EXPECT_EQ(int(LOCK_CHAIN_MAX), held());  // all in one chain
    EXPECT_EQ(10u, is()->lock_overflow);
    for (uint32_t id = 0; id < LOCK_CHAIN_MAX + 10; ++id) ASSERT_EQ(0, find(a, id));
    EXPECT_EQ(int(LOCK_CHAIN_MAX), held());
    EXPECT_EQ(0, LKISAM(0));
    EXPECT_EQ(0, is()->lock_overflow);
    EXPECT_EQ(0, LKISAM(2));
    // No memory for an entry: the reads succeed all the same and the pool's
    // error is not left for the next call.
    ASSERT_EQ(0, add(b, 1));
    EXPECT_EQ(0, LKISAM(0));
    EXPECT_EQ(0, LKISAM(2));
    fault_fail_from(FAULT_ALLOC, 1, 12);
    for (uint32_t id = 100; id < 300; ++id) ASSERT_EQ(0, add(b, id)) << id;
    ASSERT_EQ(0, find(b, 1));
    fault_reset();
    EXPECT_EQ(0, gs()->error_code);
    EXPECT_GT(is()->lock_overflow, 0u);
    EXPECT_EQ(E_LKISAM_PENDING, LKISAM(12));
    EXPECT_EQ(0, LKISAM(0));
    EXPECT_TRUE(table().empty());
    EXPECT_EQ(0, LKISAM(13));
}

// The lock table against a model: random runs of LKISAM, the transaction
// calls, searches, steps in both orders, re-reads, adds, rewrites and
// deletes on two sets. After every call its answer, the mode, the
// transaction and the whole table (entries in order, chain by chain) are the
// model's.
TEST_F(IsamLocks, TableFollowsAModel) {
    struct model_entry {
        int file;
        uint32_t position;
        int kind, mark;
    };
    struct model {
        int mode = 0, tran = 0, savepoints = 0;
        uint32_t overflow = 0;
        std::vector<model_entry> chains[LOCK_LIST_COUNT];
        bool on() const { return (mode >= 2 && mode <= 4) || (mode >= 11 && mode <= 13); }
        bool held() const {
            for (const auto& c : chains)
                for (const model_entry& e : c)
                    if (e.mark) return true;
            return overflow > 0;
        }
        void enter(int f, uint32_t p) {
            if (!on()) return;
            const int kind = mode == 2 || mode == 3 ? 2 : mode == 4 || mode == 11 ? 4 : mode;
            auto& c = chains[model_chain(f, p)];
            size_t at = 0;
            for (; at < c.size() && c[at].position <= p; ++at)
                if (c[at].position == p && c[at].file == f) {
                    c[at].kind = kind;
                    c[at].mark = 1;
                    return;
                }
            if (c.size() >= LOCK_CHAIN_MAX) {
                ++overflow;
                return;
            }
            c.insert(c.begin() + long(at), model_entry{f, p, kind, 1});
        }
        void release(bool marks_only) {
            for (auto& c : chains) {
                std::vector<model_entry> kept;
                for (model_entry e : c) {
                    if (marks_only) e.mark = 0;
                    if (!e.mark) kept.push_back(e);
                }
                c = kept;
            }
            overflow = 0;
        }
        int lk(int m, bool lost_unlock) {
            const int old = mode;
            const bool old_on = on();
            bool walk = false;
            if (m == 2 || m == 3 || m == 4 || m == 11) {
                if (old_on && old != m) mode = m;
                else walk = true;
            } else if (m == 5) {
                if (old_on) mode = 5;
            } else if (m == 6 || m == 7 || m == 8 || m == 14) {
                if (old == 5) mode = m == 6 ? 2 : m == 7 ? 4 : m == 8 ? 3 : 11;
            } else if (m == 0 || m == 1 || m == 12 || m == 13) {
                walk = true;
            }
            if (!walk) return 0;
            if (m == 0 || m == 1) release(lost_unlock);
            else if (held()) return E_LKISAM_PENDING;
            mode = m != 1 ? m : old == 0 ? 2 : old;
            return 0;
        }
        int end(bool release_locks) {
            if (!tran) return E_NO_TRAN;
            tran = 0;
            return release_locks && mode != 0 ? lk(0, false) : 0;
        }
    };
    const int lock_modes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 20};
    std::mt19937 rng(1);
    model m;
    uint32_t next_id[2] = {0, 0};
    bool deleted[2] = {false, false};  // the current record of set A, B is deleted
    size_t most = 0;                   // entries in the table at most
    uint32_t most_beyond = 0;          // locks held beyond it at most
    {
        for (int i = 0; i < 20000; ++i) {
            SCOPED_TRACE(i);
            const int which = int(rng() % 2);
            const int d = which ? b : a;
            const uint32_t cur = GETCURP(int16_t(d));
            // Rare mode changes and transaction ends, so that locks pile up
            // between releases and chains fill.
            const int r = int(rng() % 1000);
            const int what = r < 2 ? 0 : r < 6 ? 1 : r < 7 ? 2 : r < 8 ? 3 : r < 20 ? 4 : r < 30 ? 5 : r < 400 ? 6
                             : r < 750 ? 9 : r < 820 ? 12 : r < 900 ? 13 : 14;
            int got = 0, want = 0;
            if (what == 0) {
                const int mode = lock_modes[rng() % (sizeof lock_modes / sizeof lock_modes[0])];
                const bool lost = rng() % 8 == 0;
                gs()->system_io_code = int16_t(lost ? -3 : 0);
                want = m.lk(mode, lost);
                got = LKISAM(int16_t(mode));
                gs()->system_io_code = 0;
            } else if (what == 1) {
                const int mode = int(rng() % 16);
                want = 0;
                if (!m.tran) {
                    int locks = mode == 5 ? 11 : mode;
                    int rc = mode ? m.lk(locks, false) : 0;
                    if (!rc) {
                        m.tran = 1;
                        m.savepoints = 0;
                        want = 1;
                    }
                }
                got = TRANBEG(int16_t(mode));
            } else if (what == 2) {
                const int mode = int(rng() % 2);
                want = m.end(mode == 0);
                got = TRANEND(int16_t(mode));
            } else if (what == 3) {
                want = m.end(true);
                got = TRANABT();
            } else if (what == 4) {
                want = m.tran ? ++m.savepoints : 0;
                got = TRANSAV();
            } else if (what == 5) {
                const int s = int(rng() % 7) - 3, n = m.savepoints;
                want = E_NO_TRAN;
                if (m.tran && n >= 1 && s <= n && (s >= 0 || s + n >= 0)) {
                    m.savepoints = s >= 0 ? s : s + n + 1;
                    want = 0;
                }
                got = TRANRST(int16_t(s));
            } else if (what <= 8 || next_id[which] == 0) {
                // Adds (ids never repeat, so every add succeeds).
                got = add(d, next_id[which]++);
                want = 0;
                if (!got) m.enter(d, GETCURP(int16_t(d)));
                deleted[which] = false;
            } else if (what <= 11) {
                // Reads: a search that may find nothing, first and next in
                // physical or key order; each locks the record it reads.
                uint8_t r[20];
                const int how = int(rng() % 4);
                if (how == 0) got = find(d, uint32_t(rng() % (next_id[which] + 2)));
                else if (how == 1) got = FRSREC(int16_t(rng() % 2 ? d : d + 1), r);
                else got = NXTREC(int16_t(how == 2 ? d : d + 1), r);
                want = got;  // found or not, as the file says; the lock follows
                if (!got) {
                    m.enter(d, GETCURP(int16_t(d)));
                    deleted[which] = false;
                }
            } else if (!cur) {
                uint8_t r[20] = {};
                got = what == 12 ? RRDREC(int16_t(d), r) : what == 13 ? RWTREC(int16_t(d), r) : DELREC(int16_t(d));
                want = E_NO_CURRENT_RECORD;
            } else if (what == 12) {
                // A re-read locks before it reads, even a deleted record.
                uint8_t r[20];
                got = RRDREC(int16_t(d), r);
                want = deleted[which] ? E_NOT_DATA_RECORD : 0;
                m.enter(d, cur);
            } else if (!deleted[which]) {
                uint8_t r[20];
                ASSERT_EQ(0, RRDREC(int16_t(d), r));
                m.enter(d, cur);
                if (what == 13) {
                    r[5] = uint8_t('a' + rng() % 26);
                    got = RWTREC(int16_t(d), r);
                } else {
                    got = DELREC(int16_t(d));
                    deleted[which] = true;
                }
                want = 0;
                m.enter(d, cur);
            }
            ASSERT_EQ(want, got);
            ASSERT_EQ(m.mode, is()->isam_lock_mode);
            ASSERT_EQ(m.tran, is()->tran_active);
            if (m.tran) {
                ASSERT_EQ(m.savepoints, is()->tran_savepoints);
            }
            ASSERT_EQ(m.overflow, is()->lock_overflow);
            std::vector<entry> want_table;
            for (int c = 0; c < LOCK_LIST_COUNT; ++c)
                for (const model_entry& e : m.chains[c]) want_table.push_back({c, e.file, e.position, e.kind, e.mark});
            ASSERT_EQ(want_table, table());
            most = std::max(most, want_table.size());
            most_beyond = std::max(most_beyond, m.overflow);
        }
    }
    // The run filled a chain and went beyond it.
    EXPECT_GT(most, size_t(LOCK_CHAIN_MAX));
    EXPECT_GT(most_beyond, 0u);
}

}  // namespace

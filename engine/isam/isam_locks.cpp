// isam_locks.cpp: the ISAM lock table, LKISAM and the transaction calls.
#include "engine/isam/isam_locks.h"

#include "engine/core/errors.h"
#include "engine/core/memory.h"

namespace {

int fail(int rc, int file) { return _IERR(static_cast<int16_t>(rc), static_cast<int16_t>(file)); }

// The lock kind a mode enters.
uint8_t kind_of(int mode) {
    switch (mode) {
    case 2:
    case 3: return 2;
    case 4:
    case 11: return 4;
    default: return static_cast<uint8_t>(mode);  // 12, 13
    }
}

// The record's chain, in the unsigned 16-bit arithmetic the table has
// always used.
int chain_of(int file, uint32_t position) {
    uint16_t x = static_cast<uint16_t>(static_cast<uint16_t>(file) + static_cast<uint16_t>(position));
    x = static_cast<uint16_t>(x * 11737u + 3731u);
    return x % LOCK_LIST_COUNT;
}

bool any_isam_lock(const isam_state* is) {
    if (is->lock_overflow) return true;
    for (const lock_chain& c : is->lock_lists)
        for (const lock_entry* e = c.head; e; e = e->next)
            if (e->isam_mark) return true;
    return false;
}

// Releases every entry with the ISAM mark, or only clears the marks, and
// the locks held beyond the table.
void release_isam_locks(global_state* gs, bool marks_only) {
    isam_state* is = isam_state_of(gs);
    for (lock_chain& c : is->lock_lists) {
        lock_entry* prev = nullptr;
        lock_entry** link = &c.head;
        while (lock_entry* e = *link) {
            if (e->isam_mark && marks_only) e->isam_mark = 0;
            if (!e->isam_mark) {
                prev = e;
                link = &e->next;
                continue;
            }
            *link = e->next;
            if (c.tail == e) c.tail = prev;
            --c.count;
            pool_free(gs, e, KIND_LOCK);
        }
    }
    is->lock_overflow = 0;
}

void count_overflow(isam_state* is) {
    if (is->lock_overflow < UINT32_MAX) ++is->lock_overflow;
}

// LKISAM on an engine state: isam_error.
int set_lock_mode(global_state* gs, int mode) {
    isam_state* is = isam_state_of(gs);
    if (!is->isam_initialized) {
        gs->error_code = E_ISAM_NOT_INITIALIZED;
        return fail(E_ISAM_NOT_INITIALIZED, 0);
    }
    const int old = is->isam_lock_mode;
    bool walk = false;
    switch (mode) {
    case 2:
    case 3:
    case 4:
    case 11:
        // From one mode that is on to another: at once, the locks kept.
        if (lock_mode_is_on(old) && old != mode) is->isam_lock_mode = static_cast<int16_t>(mode);
        else walk = true;
        break;
    case 5:
        if (lock_mode_is_on(old)) is->isam_lock_mode = 5;
        break;
    case 6:
    case 7:
    case 8:
    case 14:
        if (old == 5) is->isam_lock_mode = mode == 6 ? 2 : mode == 7 ? 4 : mode == 8 ? 3 : 11;
        break;
    case 0:
    case 1:
    case 12:
    case 13: walk = true; break;
    default: break;
    }
    if (walk) {
        if (mode == 0 || mode == 1) {
            // A system error -3 (a lost unlock) leaves the entries, unmarked.
            release_isam_locks(gs, gs->system_io_code == -3);
            if (gs->error_code == E_RECORD_UNLOCK) gs->error_code = 0;
        } else if (any_isam_lock(is)) {
            return fail(E_LKISAM_PENDING, 0);
        }
        is->isam_lock_mode = static_cast<int16_t>(mode != 1 ? mode : old == 0 ? 2 : old);
    }
    return fail(0, 0);
}

// A transaction's end: no transaction, and the ISAM locks released when a
// lock mode is on or suspended (locks taken before a suspension would
// otherwise outlive the transaction and refuse the next one's locks).
int end_transaction(global_state* gs, bool release) {
    isam_state* is = isam_state_of(gs);
    if (!is->tran_active) return set_error(E_NO_TRAN);
    is->tran_active = 0;
    return release && is->isam_lock_mode != 0 ? set_lock_mode(gs, 0) : 0;
}

}  // namespace

int isam_lock_record(global_state* gs, int file, uint32_t position, bool just_added) {
    if (!just_added) {
        file_control_block* f = nullptr;
        int rc = fcb_lookup(file, &f);
        if (rc) return rc;
    }
    isam_state* is = isam_state_of(gs);
    const uint8_t kind = kind_of(is->isam_lock_mode);
    lock_chain& c = is->lock_lists[chain_of(file, position)];
    // The entry goes after `prev` (null: at the head), behind every entry
    // of a position not above its own.
    lock_entry* prev = nullptr;
    if (c.tail && position > c.tail->position) {
        prev = c.tail;
    } else if (c.head && position >= c.head->position) {
        for (lock_entry* e = c.head; e && e->position <= position; e = e->next) {
            if (e->position == position && e->file_number == file) {
                e->kind = kind;
                e->isam_mark = 1;
                return 0;
            }
            prev = e;
        }
    }
    if (c.count >= LOCK_CHAIN_MAX) {
        count_overflow(is);
        return 0;
    }
    // No memory for the entry refuses nothing either: the pool's error is
    // not left for the next call to find.
    const int16_t pending = gs->error_code;
    lock_entry* n = static_cast<lock_entry*>(pool_alloc(gs, KIND_LOCK));
    gs->error_code = pending;
    if (!n) {
        count_overflow(is);
        return 0;
    }
    n->position = position;
    n->file_number = static_cast<int16_t>(file);
    n->kind = kind;
    n->isam_mark = 1;
    n->next = prev ? prev->next : c.head;
    if (prev) prev->next = n;
    else c.head = n;
    if (c.tail == prev) c.tail = n;
    ++c.count;
    return 0;
}

void isam_locks_drop(global_state* gs) {
    isam_state* is = isam_state_of(gs);
    for (lock_chain& c : is->lock_lists) c = lock_chain{};
    is->lock_overflow = 0;
    is->isam_lock_mode = 0;
    is->tran_active = 0;
    is->tran_savepoints = 0;
}

// ---- exported calls ------------------------------------------------------------------

extern "C" int16_t LKISAM(int16_t mode) {
    global_state* gs = state_current();
    return gs ? static_cast<int16_t>(set_lock_mode(gs, mode)) : int16_t(E_ISAM_NOT_INITIALIZED);
}

extern "C" int32_t TRANBEG(int16_t mode) {
    global_state* gs = state_current();
    if (!gs) return 0;
    isam_state* is = isam_state_of(gs);
    if (is->tran_active) {
        set_error(E_TRAN_PENDING);
        return 0;
    }
    int locks = mode & 0x000F;
    if (locks) {
        int rc = set_lock_mode(gs, locks == 5 ? 11 : locks);
        if (rc) {
            set_error(rc);
            return 0;
        }
    }
    is->tran_active = 1;
    is->tran_savepoints = 0;
    return 1;
}

extern "C" int16_t TRANEND(int16_t mode) {
    global_state* gs = state_current();
    return gs ? static_cast<int16_t>(end_transaction(gs, mode == 0)) : int16_t(E_NO_TRAN);
}

extern "C" int16_t TRANABT(void) {
    global_state* gs = state_current();
    return gs ? static_cast<int16_t>(end_transaction(gs, true)) : int16_t(E_NO_TRAN);
}

extern "C" int16_t TRANSAV(void) {
    global_state* gs = state_current();
    if (!gs) return 0;
    isam_state* is = isam_state_of(gs);
    // The 32,768th would not fit the 16-bit count: refused like a save point
    // outside a transaction.
    if (!is->tran_active || is->tran_savepoints == INT16_MAX) {
        set_error(E_NO_TRAN);
        return 0;
    }
    return ++is->tran_savepoints;
}

extern "C" int16_t TRANRST(int16_t savepoint) {
    global_state* gs = state_current();
    if (!gs) return E_NO_TRAN;
    isam_state* is = isam_state_of(gs);
    const int n = is->tran_savepoints, s = savepoint;
    if (!is->tran_active || n < 1 || s > n || (s < 0 && s + n < 0)) return static_cast<int16_t>(set_error(E_NO_TRAN));
    is->tran_savepoints = static_cast<int16_t>(s >= 0 ? s : s + n + 1);
    return static_cast<int16_t>(set_error(0));
}

extern "C" int16_t TRANCLR(void) { return 0; }

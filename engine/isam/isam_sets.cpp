// isam_sets.cpp: ALCSET, CHGSET, FRESET, FRSSET, LSTSET, MIDSET, NXTSET,
// PRVSET.
#include "engine/isam/isam_sets.h"

#include "engine/core/errors.h"
#include "engine/core/memory.h"
#include "engine/index/search.h"
#include "engine/isam/isam_keys.h"
#include "engine/isam/isam_records.h"
#include "engine/isam/isam_state.h"

#include <algorithm>
#include <cstring>

namespace {

int fail(int rc, int file) { return _IERR(static_cast<int16_t>(rc), static_cast<int16_t>(file)); }

// The prefix length actually used on an index with keys of `key_length`
// bytes (a saved set may come back to an index of another length).
int prefix_on(const isam_state* is, int key_length) { return std::min<int>(is->set_prefix_length, key_length); }

// A key found at position p (0: none) in index k while the set is being
// positioned or stepped: it must begin with the set prefix; the set then
// stands on it, and its record is read and made current.
int accept(global_state* gs, int k, const file_control_block* index, uint32_t p, void* record) {
    isam_state* is = isam_state_of(gs);
    if (p) {
        const int kl = index->hdr.key_length;
        const int pl = prefix_on(is, kl);
        if (std::memcmp(is->found_key, is->set_key, size_t(pl)) != 0) return fail(E_NO_KEY, k);
        is->set_keyno = static_cast<int16_t>(k);
        std::memcpy(is->set_key + pl, is->found_key + pl, size_t(kl - pl));
    }
    return isam_reset_current(gs, k, p, record);
}

// FRSSET (first = true: fill byte 0x00, the first key not below) and LSTSET
// (0xFF, the last key not above), from `target` in record form when
// `transform` (and the engine's options ask for it), else in key form.
int position_at_end(int16_t k, void* target, void* record, int prefix_length, bool first, bool transform) {
    global_state* gs = state_current();
    if (!gs) return E_NOT_INITIALIZED;
    gs->isam_error = 0;
    isam_state* is = isam_state_of(gs);
    is->set_keyno = -1;
    file_control_block* index = nullptr;
    int rc = isam_index_of(gs, k, &index);
    if (rc) return rc;
    if (prefix_length < 0) return fail(E_BAD_MODE, k);
    if (!target) return fail(E_NULL_TARGET, k);
    uint8_t* t = static_cast<uint8_t*>(target);
    if (transform && !(gs->init_options & 1)) {
        rc = key_transform_target(gs, k, t);
        if (rc) return fail(rc, k);
    }
    const int kl = index->hdr.key_length;
    const int pl = std::min(prefix_length, kl);
    is->set_prefix_length = static_cast<int16_t>(pl);
    std::memcpy(is->set_key, t, size_t(pl));
    std::memset(is->set_key + pl, first ? 0x00 : 0xFF, size_t(kl - pl));
    const uint32_t p = index_find(gs, index, is->set_key, first ? FIND_GREATER_EQUAL : FIND_LESS_EQUAL, is->found_key);
    return accept(gs, k, index, p, record);
}

int step(int16_t k, void* record, bool forward) {
    global_state* gs = state_current();
    if (!gs) return E_NOT_INITIALIZED;
    gs->isam_error = 0;
    isam_state* is = isam_state_of(gs);
    if (is->set_keyno < 0 || k != is->set_keyno) return fail(E_NXTSET_BEFORE_FRSSET, k);
    file_control_block* index = nullptr;
    int rc = isam_index_of(gs, k, &index);
    if (rc) return rc;
    const uint32_t p = index_find(gs, index, is->set_key, forward ? FIND_GREATER : FIND_LESS, is->found_key);
    return accept(gs, k, index, p, record);
}

}  // namespace

void isam_sets_release(global_state* gs) {
    isam_state* is = isam_state_of(gs);
    sized_free_clear(gs, &is->set_slots);
    is->current_set = -1;
    is->set_keyno = -1;
    is->set_count = 0;
}

void isam_sets_forget_index(global_state* gs, int file_number) {
    isam_state* is = isam_state_of(gs);
    if (is->set_keyno == file_number) is->set_keyno = -1;
    for (int i = 0; is->set_slots && i < is->set_count; ++i)
        if (is->set_slots[i].keyno_plus_one == file_number + 1) is->set_slots[i].keyno_plus_one = 0;
}

extern "C" int16_t ALCSET(int16_t count) {
    global_state* gs = state_current();
    if (!gs) return E_NOT_INITIALIZED;
    gs->isam_error = 0;
    isam_state* is = isam_state_of(gs);
    if (is->set_slots) return static_cast<int16_t>(fail(E_SET_REALLOCATE, 0));
    if (count == 0) return 0;
    if (count < 0) return static_cast<int16_t>(fail(E_SET_MEMORY, 0));
    // 32767 slots are about 8.5 MB, within what the sized allocator gives.
    auto* slots = static_cast<saved_set*>(sized_alloc(gs, uint32_t(count) * uint32_t(sizeof(saved_set))));
    if (!slots) return static_cast<int16_t>(fail(E_SET_MEMORY, 0));
    is->set_slots = slots;
    is->set_count = count;
    return 0;
}

extern "C" int16_t CHGSET(int16_t set_no) {
    global_state* gs = state_current();
    if (!gs) return E_NOT_INITIALIZED;
    gs->isam_error = 0;
    isam_state* is = isam_state_of(gs);
    if (!is->set_slots || set_no < 0 || set_no >= is->set_count) return static_cast<int16_t>(fail(E_SET_NUMBER_RANGE, 0));
    if (set_no == is->current_set) return 0;
    if (is->current_set >= 0 && is->current_set < is->set_count) {
        saved_set& out = is->set_slots[is->current_set];
        out.prefix_length = is->set_prefix_length;
        out.keyno_plus_one = static_cast<int16_t>(is->set_keyno + 1);
        std::memcpy(out.key, is->set_key, KEY_MAX);
    }
    const saved_set& in = is->set_slots[set_no];
    is->set_prefix_length = std::clamp<int16_t>(in.prefix_length, 0, KEY_MAX);
    is->set_keyno = static_cast<int16_t>(in.keyno_plus_one - 1);
    std::memcpy(is->set_key, in.key, KEY_MAX);
    is->current_set = set_no;
    return 0;
}

extern "C" int16_t FRESET(void) {
    global_state* gs = state_current();
    if (!gs) return E_NOT_INITIALIZED;
    gs->isam_error = 0;
    isam_sets_release(gs);
    return 0;
}

extern "C" int16_t FRSSET(int16_t keyno, void* target, void* record, int16_t prefix_length) {
    return static_cast<int16_t>(position_at_end(keyno, target, record, prefix_length, true, true));
}

extern "C" int16_t LSTSET(int16_t keyno, void* target, void* record, int16_t prefix_length) {
    return static_cast<int16_t>(position_at_end(keyno, target, record, prefix_length, false, true));
}

extern "C" int16_t NXTSET(int16_t keyno, void* record) { return static_cast<int16_t>(step(keyno, record, true)); }
extern "C" int16_t PRVSET(int16_t keyno, void* record) { return static_cast<int16_t>(step(keyno, record, false)); }

// The current record's key in the index is already in key form, so it is
// not transformed again (a second transformation would turn, for example,
// a reversed integer back). A record with no key in the index (a null key)
// gives the whole index as the set.
extern "C" int16_t MIDSET(int16_t keyno, void* record, int16_t prefix_length) {
    global_state* gs = state_current();
    if (!gs) return E_NOT_INITIALIZED;
    gs->isam_error = 0;
    file_control_block* index = nullptr;
    int rc = isam_index_of(gs, keyno, &index);
    if (rc) return static_cast<int16_t>(rc);
    if (prefix_length < 0) return static_cast<int16_t>(fail(E_BAD_MODE, keyno));
    isam_state* is = isam_state_of(gs);
    const int d = is->isam_table[keyno].data_file_no;
    file_control_block* data = gs->fcb_table[d];
    if (data->status != FCB_OPEN && data->status != FCB_VIRTUAL) return static_cast<int16_t>(fail(E_FILE_NOT_ACTIVE, d));
    if (!isam_file_of(data)->current_position) return static_cast<int16_t>(fail(E_NO_CURRENT_RECORD, d));
    rc = isam_complete_keys(gs, keyno);
    if (rc) return static_cast<int16_t>(fail(rc, d));
    uint8_t key[KEY_MAX] = {};
    int length = 0;
    if (isam_file_of(index)->current_key_valid) {
        length = index->hdr.key_length;
        std::memcpy(key, index->current_key, size_t(length));
    }
    rc = position_at_end(keyno, key, record, length, true, false);
    is->set_prefix_length = static_cast<int16_t>(std::min<int>(prefix_length, length));
    return static_cast<int16_t>(rc);
}

// estimate.cpp: IDXENT, FRCKEY and ESTKEY.
#include "engine/index/estimate.h"

#include "engine/core/errors.h"
#include "engine/core/header.h"
#include "engine/index/node.h"
#include "engine/index/node_pool.h"
#include "engine/index/search.h"

#include <cstdint>
#include <cstring>

namespace {

// A percentage in ten-thousandths of the whole.
constexpr uint32_t WHOLE = 10000;

// The element of a node of n elements whose share holds the fraction *p
// (0..WHOLE), and in *p what remains of it inside that share, scaled to the
// whole. Each element's share is WHOLE / n: as an integer number of
// ten-thousandths while that is at least one (the last element takes what
// the integer shares leave over), exactly beyond (n > WHOLE, where the
// integer share would be 0). An empty node gives element 1 and fraction 0.
int share_element(uint32_t n, uint32_t* p) {
    uint64_t h = 0;
    uint64_t rest = 0;
    if (n <= WHOLE) {
        const uint32_t s = n == 0 ? WHOLE : WHOLE / n;
        h = (*p + s - 1) / s;
        if (h > n) h = n;
        if (h != 0) rest = uint64_t(*p - (h - 1) * s) * n;
    } else {
        const uint64_t scaled = uint64_t(*p) * n;
        h = (scaled + WHOLE - 1) / WHOLE;
        if (h > n) h = n;
        if (h != 0) rest = scaled - (h - 1) * WHOLE;
    }
    if (h == 0) {
        *p = 0;
        return 1;
    }
    *p = uint32_t(rest > WHOLE ? WHOLE : rest);
    return int(h);
}

}  // namespace

uint32_t index_entries(global_state*, file_control_block* fcb) {
    if (fcb->hdr.file_type == FILE_TYPE_FIXED) {
        set_error(E_WRONG_FILE_TYPE);
        return 0;
    }
    return fcb->hdr.entry_count;
}

uint32_t index_key_at_percent(global_state* gs, file_control_block* index, uint8_t* out, int percent) {
    if (percent < 0 || percent > 100) {
        set_error(E_PERCENT_RANGE);
        return 0;
    }
    if (!out) {
        set_error(E_NULL_TARGET);
        return 0;
    }
    const int k = index->hdr.key_length;
    for (int restarts = 0;; ++restarts) {
        if (restarts > INDEX_RESTART_LIMIT) internal_error_stop(STOP_RESTARTS);
        uint32_t position = index->hdr.root_node;
        if (position == 0) return 0;
        uint32_t p = uint32_t(percent) * 100;
        node_buffer* b = nullptr;
        int h = 0;
        bool restart = false;
        for (int depth = 0;; ++depth) {
            b = node_get_linked(gs, position, index);
            if (!b) return 0;
            if (node_is_deleted(b)) {
                restart = true;
                break;
            }
            if (!b->is_leaf && b->key_count == 0) internal_error_stop(STOP_ESTIMATE_EMPTY_INTERIOR);
            h = share_element(b->key_count, &p);
            if (b->is_leaf) break;
            if (depth >= INDEX_MAX_DEPTH) internal_error_stop(STOP_ESTIMATE_DEPTH);
            position = node_child(b, h);
            if (position == 0) internal_error_stop(STOP_ESTIMATE_EMPTY_INTERIOR);
        }
        if (restart) continue;
        // An empty leaf: the first key of the next leaf that has one, or,
        // when only empty leaves follow (deletions keep the rightmost leaf
        // even when empty), the last key of the nearest leaf before it.
        const uint32_t empty_leaf = b->key_count == 0 ? position : 0;
        uint32_t steps = 0;
        for (bool right = true; b->key_count == 0;) {
            uint32_t next = right ? b->right_link : b->left_link;
            if (next == 0 && right) {
                right = false;
                b = node_get_linked(gs, empty_leaf, index);
                if (!b) return 0;
                continue;
            }
            if (next == 0) return 0;
            count_link_step(&steps, index);
            b = node_get_linked(gs, next, index);
            if (!b) return 0;
            if (node_is_deleted(b)) {
                restart = true;
                break;
            }
            h = right ? 1 : b->key_count;
        }
        if (restart) continue;
        std::memcpy(out, node_key(b, h), size_t(k));
        return node_record(b, h);
    }
}

namespace {

// The percentage at which `key` lies: bisection from 50 with steps of
// 25, 12, 6, 3 and 1, each probe moving up when the key is above the probed
// key. A probe that finds nothing ends at 0. False on an error.
bool locate(global_state* gs, file_control_block* index, const uint8_t* key, int* percent) {
    uint8_t probe[KEY_MAX];
    int c = 50;
    for (int b = 50; b > 2;) {
        b /= 2;
        if (index_key_at_percent(gs, index, probe, c) == 0) {
            if (current_error() != E_OK) return false;
            c = 0;
            break;
        }
        c += compare_keys(key, probe, index->hdr.key_length) > 0 ? b : -b;
    }
    *percent = c;
    return true;
}

}  // namespace

int32_t index_estimate_between(global_state* gs, file_control_block* index, const uint8_t* key1,
                               const uint8_t* key2) {
    const uint64_t e = index_entries(gs, index);
    if (e == 0) return 0;
    if (!key1 || !key2) {
        set_error(E_NULL_TARGET);
        return 0;
    }
    // No key lies between a key and itself.
    if (compare_keys(key1, key2, index->hdr.key_length) == 0) return 0;
    int c1 = 0;
    int c2 = 0;
    if (!locate(gs, index, key1, &c1) || !locate(gs, index, key2, &c2)) return 0;
    const uint64_t d = uint64_t(c1 > c2 ? c1 - c2 : c2 - c1);
    // The entry count shared by the distance, with half a percent for the
    // keys of the steps the two fall in. The product is taken in 64 bits:
    // an entry count times a distance of up to 94 passes 32 bits, and the
    // answer is held to what the result's 32 signed bits can say.
    const uint64_t estimate = (e * d + e / 2) / 100;
    return estimate > uint64_t(INT32_MAX) ? INT32_MAX : int32_t(estimate);
}

// ---- exported calls -------------------------------------------------------------

extern "C" uint32_t IDXENT(int16_t keyno) {
    file_control_block* fcb = nullptr;
    if (fcb_lookup(keyno, &fcb) != E_OK) return 0;
    return index_entries(state_current(), fcb);
}

extern "C" uint32_t FRCKEY(int16_t keyno, void* idxval, int16_t percent) {
    file_control_block* fcb = nullptr;
    if (fcb_lookup(keyno, &fcb) != E_OK) return 0;
    return index_key_at_percent(state_current(), fcb, static_cast<uint8_t*>(idxval), percent);
}

extern "C" int32_t ESTKEY(int16_t keyno, const void* key1, const void* key2) {
    file_control_block* fcb = nullptr;
    if (fcb_lookup(keyno, &fcb) != E_OK) return 0;
    return index_estimate_between(state_current(), fcb, static_cast<const uint8_t*>(key1),
                                  static_cast<const uint8_t*>(key2));
}

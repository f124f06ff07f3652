// isam_batches.cpp: BATSET, ALCBAT, CHGBAT, FREBAT.
//
// A call works on the active batch (isam_state::batch). Collecting walks
// the candidates once (the index from the target on, the listed keys, or
// the listed positions); each that matches is counted, written into the
// caller's buffer while results fit, and appended to the batch's runs.
// Once one result does not fit, no later one is written in that call, so
// the results still waiting are the tail of the runs from the cursor on.
#include "engine/isam/isam_batches.h"

#include "engine/core/errors.h"
#include "engine/core/le.h"
#include "engine/core/memory.h"
#include "engine/core/page_cache.h"
#include "engine/core/records.h"
#include "engine/index/node.h"
#include "engine/index/search.h"
#include "engine/index/varlen.h"
#include "engine/isam/isam_keys.h"
#include "engine/isam/isam_records.h"
#include "engine/isam/isam_state.h"
#include "engine/isam/isam_tables.h"

#include <algorithm>
#include <cstring>

namespace {

enum : int16_t { BATCH_NONE = 0, BATCH_RETRIEVE = 3, BATCH_DELETE = 4 };

// Records asked for ahead of the one read, where records are read one at
// a time.
enum : uint32_t { LOOKAHEAD = 16 };

// A prefix or range collection takes the keys from the index a run at a
// time: at most RUN_MAX keys, RUN_KEY_BYTES of key bytes.
enum : uint32_t { RUN_MAX = 128, RUN_KEY_BYTES = 8192 };
struct key_run {
    uint32_t count;
    uint32_t records[RUN_MAX];
    uint8_t keys[RUN_KEY_BYTES];
};

// The outcome of a BATSET, in error_code and through _IERR.
int report(global_state* gs, int rc, int file) {
    gs->error_code = static_cast<int16_t>(rc);
    return _IERR(static_cast<int16_t>(rc), static_cast<int16_t>(rc ? file : 0));
}

// One BATSET call: the caller's request and buffer, and the files the
// batch works on.
struct call {
    global_state* gs;
    batch_block* b;
    uint8_t* request;
    uint8_t* out;
    uint32_t size;
    int op;                            // BATCH_RETRIEVE or BATCH_DELETE while collecting
    uint32_t used = 0;                 // bytes of the buffer written
    uint32_t placed = 0;               // results written by this call
    bool waiting = false;              // a result did not fit: no later one is written in this call
    file_control_block* index = nullptr;   // null for listed positions
    file_control_block* data = nullptr;
};

bool is_variable(const file_control_block* data) { return data->hdr.file_type == FILE_TYPE_VARIABLE; }

void free_runs(global_state* gs, batch_block* b) {
    for (batch_entry* r = b->head; r;) {
        batch_entry* next = r->next;
        sized_free(gs, r->keys);
        pool_free(gs, r, KIND_BATCH);
        r = next;
    }
    b->head = b->tail = b->cursor = nullptr;
    b->cursor_index = 0;
    b->matched = b->kept = b->unreturned = 0;
}

// Frees everything the batch owns; no batch is active after.
void cancel(global_state* gs, batch_block* b) {
    free_runs(gs, b);
    sized_free(gs, b->record_buffer);
    sized_free(gs, b->saved_key);
    *b = batch_block{};
}

// The batch's work buffer, at least `n` bytes: null when memory is short.
uint8_t* record_space(global_state* gs, batch_block* b, uint64_t n) {
    if (n == 0) n = 1;
    if (b->record_buffer && sized_size(b->record_buffer) >= n) return b->record_buffer;
    if (n > SIZED_MAX) return nullptr;
    sized_free_clear(gs, &b->record_buffer);
    b->record_buffer = static_cast<uint8_t*>(sized_alloc(gs, uint32_t(n)));
    return b->record_buffer;
}

// Appends n results (positions ps, with copies of their keys when `keys`
// is given) to the runs; `waits` makes the first the cursor when no result
// waits yet. 0 or E_ADD_LIST.
int append_many(call& c, const uint32_t* ps, const uint8_t* keys, uint32_t n, bool waits) {
    batch_block* b = c.b;
    const size_t kl = size_t(b->key_length);
    while (n) {
        batch_entry* r = b->tail;
        if (!r || r->count == BATCH_RUN) {
            r = static_cast<batch_entry*>(pool_alloc(c.gs, KIND_BATCH));
            if (!r) return E_ADD_LIST;
            if (b->tail) b->tail->next = r;
            else b->head = r;
            b->tail = r;
        }
        const uint32_t i = r->count;
        const uint32_t m = std::min<uint32_t>(n, BATCH_RUN - i);
        if (keys) {
            if (!r->keys) r->keys = static_cast<uint8_t*>(sized_alloc(c.gs, uint32_t(BATCH_RUN * kl)));
            if (!r->keys) return E_ADD_LIST;
            std::memcpy(r->keys + i * kl, keys, m * kl);
            keys += m * kl;
        }
        std::memcpy(r->position + i, ps, m * sizeof(uint32_t));
        ps += m;
        r->count = i + m;
        if (waits && !b->cursor) {
            b->cursor = r;
            b->cursor_index = i;
        }
        n -= m;
    }
    return 0;
}

// Bytes of the record at p (the fixed record length, or the data length of
// a variable-length record) in *length.
int record_length_at(call& c, uint32_t p, uint32_t* length) {
    if (!is_variable(c.data)) {
        *length = c.data->hdr.record_length;
        return 0;
    }
    return varlen_length(c.gs, c.data, p, length);
}

// Reads the record at p (`length` bytes) into `into`; a slot that holds no
// live record is E_NOT_DATA_RECORD.
int read_record(call& c, uint32_t p, uint8_t* into, uint32_t length) {
    if (is_variable(c.data)) return varlen_read(c.gs, c.data, p, into, length);
    int rc = records_read(c.data->file_number, p, into, IO_READ_ONCE);
    if (rc) return rc;
    return into[0] == DELETE_MARK || into[0] == RESOURCE_MARK_BYTE ? int(E_NOT_DATA_RECORD) : 0;
}

// Size of the result for a record of `length` bytes.
uint64_t result_size(const call& c, uint32_t length) {
    switch (c.b->return_kind) {
    case BAT_POSITIONS: return 4;
    case BAT_KEYS: return 4 + uint64_t(c.b->key_length);
    default: return (is_variable(c.data) ? 8 : 4) + uint64_t(length);
    }
}

// Writes a key result (position, then the key in record form) at `at`.
int put_key(call& c, uint8_t* at, uint32_t p, const uint8_t* key) {
    put_u32(at, p);
    std::memcpy(at + 4, key, size_t(c.b->key_length));
    return key_reverse(c.gs, c.b->file, at + 4);
}

// One candidate of the collection: the record at p, found with `key` (its
// key in the index; null for a listed position). 0, or the error that ends
// the collection; *stop when a range batch's bufferful is complete.
int take(call& c, uint32_t p, const uint8_t* key, bool* stop) {
    batch_block* b = c.b;
    const bool write = c.op != BATCH_DELETE && !c.waiting && b->return_kind != 0;
    const bool records = b->return_kind == BAT_RECORDS;
    uint32_t length = 0;
    bool fits = false;
    uint64_t size = 0;
    int rc = 0;
    if (write || b->verify) {
        rc = record_length_at(c, p, &length);
        if (rc) return rc;
    }
    if (write) {
        size = result_size(c, length);
        fits = size <= c.size - c.used;
    }
    if (b->verify || (write && fits && records)) {
        // A record that is returned now is read straight into its place.
        uint8_t* rec = write && fits && records ? c.out + c.used + (size - length) : record_space(c.gs, b, length);
        if (!rec) return E_POOL_ALLOC;
        rc = read_record(c, p, rec, length);
        if (rc) return rc;
        if (b->verify) {
            uint8_t built[KEY_MAX + 1];
            int n = 0, failed = b->file;
            rc = key_build(c.gs, b->file, rec, built, p, length, &n, &failed);
            if (rc || n == 0 || compare_keys(built, key, b->key_length) != 0) return 0;  // dropped
        }
    }
    ++b->matched;
    ++b->kept;
    bool written = false;
    if (write && fits) {
        uint8_t* at = c.out + c.used;
        if (b->return_kind == BAT_KEYS) {
            rc = put_key(c, at, p, key);
            if (rc) return rc;
        } else {
            put_u32(at, p);
            if (records && is_variable(c.data)) put_u32(at + 4, length);
        }
        c.used += uint32_t(size);
        ++c.placed;
        written = true;
    } else {
        ++b->unreturned;
        if (write) {
            c.waiting = true;
            if (b->selection == BAT_RANGE) {
                b->saved_key = static_cast<uint8_t*>(sized_alloc(c.gs, uint32_t(b->key_length)));
                if (!b->saved_key) return E_ADD_LIST;
                std::memcpy(b->saved_key, key, size_t(b->key_length));
                *stop = true;
            }
        }
    }
    return append_many(c, &p, !written && b->keeps_keys ? key : nullptr, 1, !written);
}

bool is_plain_fixed(const file_control_block* data) {
    return data->hdr.file_type == FILE_TYPE_FIXED && data->hdr.superfile_kind != SUPERFILE_MEMBER;
}

// Asks for the bytes of the first `n` records of ps.
void prefetch_records(const call& c, const uint32_t* ps, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) io_prefetch(c.data, ps[i], c.data->hdr.record_length);
}

// Takes the n candidates at ps, each of which fits and is returned as a
// record of a fixed-length file outside superfiles, without verifying, as
// n calls of take would: their records are read straight into their places
// as one list. 0 or the error of the first that fails (as take's).
int place_records(call& c, const uint32_t* ps, uint32_t n) {
    batch_block* b = c.b;
    const uint32_t rl = c.data->hdr.record_length;
    const size_t s = 4 + size_t(rl);
    uint8_t* at = c.out + c.used;
    for (uint32_t k = 0; k < n; ++k) put_u32(at + k * s, ps[k]);
    uint32_t done = 0;
    int rc = records_read_list(c.data->file_number, ps, n, at + 4, s, &done);
    for (uint32_t k = 0; k < done; ++k) {
        const uint8_t first = at[k * s + 4];
        if (first == DELETE_MARK || first == RESOURCE_MARK_BYTE) return E_NOT_DATA_RECORD;
    }
    if (rc) return rc;
    b->matched += n;
    b->kept += n;
    c.used += uint32_t(n * s);
    c.placed += n;
    return append_many(c, ps, nullptr, n, false);
}

// Takes the candidates of run r as take would one by one (`next` is the
// run the walk took after it, maybe empty). Results that fit and are
// records of a plain fixed-length file go in one list (place_records);
// candidates that are only counted and kept go to the runs together.
int take_run(call& c, const key_run& r, const key_run& next, bool* stop) {
    batch_block* b = c.b;
    const size_t kl = size_t(b->key_length);
    const bool plain = is_plain_fixed(c.data);
    uint32_t i = 0;
    if (!c.waiting && !b->verify && c.op != BATCH_DELETE && b->return_kind == BAT_RECORDS && plain) {
        const uint32_t s = 4 + uint32_t(c.data->hdr.record_length);
        const uint32_t fit = std::min<uint32_t>(r.count, (c.size - c.used) / s);
        if (fit) {
            if (fit == r.count && (c.size - c.used) / s > fit)
                prefetch_records(c, next.records, std::min(next.count, uint32_t(LOOKAHEAD)));
            int rc = place_records(c, r.records, fit);
            if (rc) return rc;
            i = fit;
        }
    }
    const bool writes = c.op != BATCH_DELETE && !c.waiting && b->return_kind != 0;
    if (!writes && !b->verify) {
        const uint32_t n = r.count - i;
        b->matched += n;
        b->kept += n;
        b->unreturned += n;
        return append_many(c, r.records + i, b->keeps_keys ? r.keys + i * kl : nullptr, n, true);
    }
    // Records read one at a time are asked for LOOKAHEAD candidates ahead.
    const bool ask = plain && (b->verify || b->return_kind == BAT_RECORDS);
    if (ask) prefetch_records(c, r.records + i, std::min(r.count - i, uint32_t(LOOKAHEAD)));
    for (; i < r.count; ++i) {
        // Once a result waited nothing more is read (unless to verify).
        if (ask && (b->verify || !c.waiting)) {
            const uint32_t a = i + LOOKAHEAD;
            if (a < r.count) prefetch_records(c, r.records + a, 1);
            else if (a - r.count < next.count) prefetch_records(c, next.records + (a - r.count), 1);
        }
        int rc = take(c, r.records[i], r.keys + i * kl, stop);
        if (rc) return rc;
        if (*stop) return 0;
    }
    return 0;
}

// Reads the records of the first n kept results, from the head of the runs
// on, into the buffer as results that fit (position, record); a slot that
// holds no live record is E_NOT_DATA_RECORD. 0 or the error of the first
// that fails (as take's for that candidate).
int place_kept(call& c, uint32_t n) {
    const uint32_t rl = c.data->hdr.record_length;
    const size_t s = 4 + size_t(rl);
    enum : uint32_t { LIST = 256 };
    uint32_t list[LIST];
    const batch_entry* r = c.b->head;
    uint32_t in_run = 0;
    while (n) {
        // Positions of several runs in one list, so that the records are
        // fetched ahead across the ends of runs.
        uint32_t m = 0;
        while (m < LIST && m < n && r) {
            const uint32_t take_now = std::min({LIST - m, n - m, r->count - in_run});
            std::memcpy(list + m, r->position + in_run, take_now * sizeof(uint32_t));
            m += take_now;
            in_run += take_now;
            if (in_run == r->count) {
                r = r->next;
                in_run = 0;
            }
        }
        uint8_t* at = c.out + c.used;
        uint32_t done = 0;
        const int rc = records_read_list(c.data->file_number, list, m, at + 4, s, &done);
        // Each position goes in front of its record once it is read.
        for (uint32_t k = 0; k < done; ++k) {
            const uint8_t first = at[k * s + 4];
            if (first == DELETE_MARK || first == RESOURCE_MARK_BYTE) return E_NOT_DATA_RECORD;
            put_u32(at + k * s, list[k]);
        }
        if (rc) return rc;
        c.used += uint32_t(m * s);
        c.placed += m;
        n -= m;
    }
    return 0;
}

// A prefix or range collection whose results are records of a plain
// fixed-length file, retrieved without verifying: as take would do it
// candidate by candidate, but the walk comes first. Every candidate is
// counted and kept, the first `fit` as returned, the rest as waiting (a
// range batch stops at the first that waits, with its key saved); then the
// records of the returned ones are read from the runs straight into their
// places. An error of the walk (or of keeping) comes after the reads of the
// candidates before it, whose failure takes its place, as one by one.
int collect_records(call& c, const uint8_t* target, int pl, uint32_t per_run) {
    global_state* gs = c.gs;
    batch_block* b = c.b;
    const size_t kl = size_t(b->key_length);
    const uint32_t fit = (c.size - c.used) / (4 + c.data->hdr.record_length);
    const bool range = b->selection == BAT_RANGE;
    key_run run;
    uint32_t walked = 0;
    int walk_error = 0;
    bool ended = false;
    run.count = 0;
    const uint32_t p = index_find(gs, c.index, target, FIND_GREATER_EQUAL, run.keys);
    if (!p || (pl && compare_keys(run.keys, target, pl) != 0)) {
        ended = true;
        walk_error = gs->error_code;
    } else {
        run.records[0] = p;
        run.count = 1;
    }
    for (;;) {
        if (!ended && run.count < per_run && !(range && walked + run.count > fit)) {
            // A range batch walks no further than the first result that waits.
            uint32_t max = per_run - run.count;
            if (range) max = std::min(max, fit + 1 - walked - run.count);
            gs->error_code = 0;
            run.count += uint32_t(
                index_next_run(gs, c.index, target, pl, int(max), nullptr, run.records + run.count, &ended));
            if (ended) walk_error = gs->error_code;
        }
        if (!run.count) break;
        const uint32_t returned = walked < fit ? std::min(run.count, fit - walked) : 0;
        const uint32_t waiting = run.count - returned;
        b->matched += run.count;
        b->kept += run.count;
        b->unreturned += waiting;
        if (range && waiting) {
            // waiting is 1: the walk stopped there, its key the search's
            // (the first candidate) or the one the walk last stepped to.
            b->saved_key = static_cast<uint8_t*>(sized_alloc(gs, uint32_t(kl)));
            if (!b->saved_key) {
                walk_error = E_ADD_LIST;
                break;
            }
            std::memcpy(b->saved_key, walked + returned == 0 ? run.keys : c.index->traversal_key, kl);
        }
        int rc = append_many(c, run.records, nullptr, returned, false);
        if (!rc) rc = append_many(c, run.records + returned, nullptr, waiting, true);
        if (rc) {
            walk_error = rc;
            break;
        }
        walked += run.count;
        c.waiting = walked > fit;
        run.count = 0;
        if (ended || (range && c.waiting)) break;
    }
    int rc = place_kept(c, std::min(walked, fit));
    if (rc) return rc;
    return walk_error ? walk_error : gs->error_code;
}

// Collects the candidates of the batch's selection (its target prepared in
// the request). 0 or the error that ends it.
int collect(call& c) {
    global_state* gs = c.gs;
    batch_block* b = c.b;
    uint8_t* rq = c.request;
    bool stop = false;
    gs->error_code = 0;
    if (b->selection == BAT_POSITION_LIST) {
        const uint32_t n = get_u32(rq + BATRQ_MATCHED);
        for (uint32_t i = 0; i < n; ++i) {
            int rc = take(c, get_u32(rq + BATRQ_LIST + size_t(i) * 4), nullptr, &stop);
            if (rc) return rc;
        }
        return 0;
    }
    const int kl = b->key_length;
    if (b->selection == BAT_KEY_LIST) {
        const uint32_t n = get_u32(rq + BATRQ_MATCHED);
        // Each key is transformed in a copy: the list is only read, so a
        // list shorter than its count says is never written past.
        uint8_t key[KEY_MAX];
        for (uint32_t i = 0; i < n; ++i) {
            std::memcpy(key, rq + BATRQ_LIST + size_t(i) * size_t(kl), size_t(kl));
            if (!(gs->init_options & 1)) {
                int rc = key_transform_segments(gs, b->file, key);
                if (rc) return rc;
            }
            const uint32_t p = index_find(gs, c.index, key, FIND_EQUAL, nullptr);
            if (!p) {
                if (gs->error_code) return gs->error_code;
                continue;
            }
            int rc = take(c, p, key, &stop);
            if (rc) return rc;
        }
        return 0;
    }
    // Keys with the prefix, or every key from the target on, a run at a
    // time: the walk takes the next run before the records of this one are
    // read, so that the first records of the next can be asked for early.
    const uint8_t* target = rq + BATRQ_TARGET;
    const int pl = b->selection == BAT_PREFIX ? std::min<int>(get_i16(rq + BATRQ_PREFIX), kl) : 0;
    const uint32_t per_run = std::min<uint32_t>(RUN_MAX, RUN_KEY_BYTES / uint32_t(kl));
    if (!b->verify && c.op != BATCH_DELETE && b->return_kind == BAT_RECORDS && is_plain_fixed(c.data))
        return collect_records(c, target, pl, per_run);
    key_run runs[2];
    key_run* now = &runs[0];
    key_run* ahead = &runs[1];
    bool ended = false;
    int walk_error = 0;
    now->count = 0;
    const uint32_t p = index_find(gs, c.index, target, FIND_GREATER_EQUAL, now->keys);
    if (!p || (pl && compare_keys(now->keys, target, pl) != 0)) {
        ended = true;
        walk_error = gs->error_code;
    } else {
        now->records[0] = p;
        now->count = 1;
        if (per_run > 1) {
            now->count += uint32_t(
                index_next_run(gs, c.index, target, pl, int(per_run - 1), now->keys + kl, now->records + 1, &ended));
            if (ended) walk_error = gs->error_code;
        }
    }
    while (now->count) {
        ahead->count = 0;
        if (!ended) {
            gs->error_code = 0;
            ahead->count = uint32_t(index_next_run(gs, c.index, target, pl, int(per_run), ahead->keys,
                                                   ahead->records, &ended));
            if (ended) walk_error = gs->error_code;
        }
        int rc = take_run(c, *now, *ahead, &stop);
        if (rc) return rc;
        if (stop) return 0;
        std::swap(now, ahead);
    }
    return walk_error ? walk_error : gs->error_code;
}

void put_counts(const call& c) {
    put_u32(c.request + BATRQ_MATCHED, c.b->matched);
    put_u32(c.request + BATRQ_KEPT, c.b->kept);
    put_u32(c.request + BATRQ_PLACED, c.placed);
}

void check_cursor(const batch_block* b) {
    if ((b->cursor != nullptr) != (b->unreturned != 0)) internal_error_stop(STOP_BATCH_CURSOR);
}

// The files of batch b (its index and data file, or its data file): 0 or
// the error (not reported).
int batch_files(call& c) {
    global_state* gs = c.gs;
    batch_block* b = c.b;
    int rc = fcb_lookup(b->file, &c.data);
    if (rc) return rc;
    if (b->selection == BAT_POSITION_LIST) {
        if (c.data->hdr.file_type == FILE_TYPE_INDEX) return E_WRONG_FILE_TYPE;
        return isam_data_file(gs, b->file, &c.data);
    }
    c.index = c.data;
    const isam_entry* e = isam_entry_of(gs, b->file);
    if (c.index->hdr.file_type != FILE_TYPE_INDEX || !e || e->data_file_no < 0) return E_WRONG_FILE_TYPE;
    // Key copies and the request's target are key_length bytes of the
    // index the batch was started on.
    if (b->key_length && c.index->hdr.key_length != b->key_length) return E_WRONG_FILE_TYPE;
    return isam_data_file(gs, e->data_file_no, &c.data);
}

// Deletes the batch's records with their keys, in the order collected, and
// cancels it. The first failure stops (the batch stays) and returns the
// failing call's isam_error.
int delete_kept(call& c) {
    global_state* gs = c.gs;
    batch_block* b = c.b;
    const int16_t d = c.data->file_number;
    const bool variable = is_variable(c.data);
    uint32_t deleted = 0;
    int rc = 0;
    for (batch_entry* r = b->head; r && !rc; r = r->next) {
        for (uint32_t i = 0; i < r->count && !rc; ++i) {
            const uint32_t p = r->position[i];
            if (!p) continue;
            rc = SETCURI(d, p, nullptr, 0);
            uint32_t length = c.data->hdr.record_length;
            if (!rc && variable) {
                length = GTVLEN(d, p);
                if (!length) rc = _IERR(gs->error_code, d);
            }
            uint8_t* buffer = nullptr;
            if (!rc) {
                buffer = record_space(gs, b, length);
                if (!buffer) rc = _IERR(E_POOL_ALLOC, d);
            }
            if (!rc) rc = variable ? REDVREC(d, buffer, length) : RRDREC(d, buffer);
            if (!rc) rc = variable ? DELVREC(d) : DELREC(d);
            if (rc) break;
            r->position[i] = 0;
            ++deleted;
        }
    }
    put_u32(c.request + BATRQ_PLACED, deleted);
    if (rc) {
        gs->error_code = static_cast<int16_t>(rc);
        return rc;
    }
    cancel(gs, b);
    return report(gs, 0, 0);
}

// Next for records of a fixed-length file outside superfiles: the waiting
// results of the cursor's run that fit are read as one list and taken as
// next takes them one by one (a record deleted since is passed over, the
// results behind it move up). 0, or the error of the read that failed, with
// the cursor on its result.
int next_records(call& c) {
    batch_block* b = c.b;
    const uint32_t rl = c.data->hdr.record_length;
    const size_t s = 4 + size_t(rl);
    batch_entry* r = b->cursor;
    const uint32_t i = b->cursor_index;
    const uint32_t fit = uint32_t(std::min<uint64_t>(r->count - i, (c.size - c.used) / s));
    if (i + fit == r->count && r->next && (c.size - c.used) / s > fit)
        prefetch_records(c, r->next->position, std::min(r->next->count, uint32_t(LOOKAHEAD)));
    uint8_t* at = c.out + c.used;
    uint32_t done = 0;
    const int rc = records_read_list(c.data->file_number, r->position + i, fit, at + 4, s, &done);
    uint32_t w = 0;
    for (uint32_t k = 0; k < done; ++k) {
        const uint8_t* rec = at + k * s + 4;
        if (rec[0] == DELETE_MARK || rec[0] == RESOURCE_MARK_BYTE) {
            r->position[i + k] = 0;
            --b->kept;
            continue;
        }
        if (w != k) std::memmove(at + w * s + 4, rec, rl);
        put_u32(at + w * s, r->position[i + k]);
        ++w;
    }
    b->unreturned -= done;
    b->cursor_index = i + done;
    if (b->cursor_index == r->count) {
        b->cursor = r->next;
        b->cursor_index = 0;
    }
    c.used += uint32_t(w * s);
    c.placed += w;
    return rc;
}

// Next (operation 2): the waiting results from the cursor on, as many as fit.
int next(call& c, int mode) {
    global_state* gs = c.gs;
    batch_block* b = c.b;
    const int16_t file = b->file;
    if (b->return_kind == 0) {
        const int kind = mode & BAT_KIND_MASK;
        if (!kind) return report(gs, E_STATUS_RETURNED, file);
        if ((kind != BAT_RECORDS && kind != BAT_POSITIONS && kind != BAT_KEYS) || (kind == BAT_KEYS && !b->keeps_keys))
            return report(gs, E_BAD_REQUEST, file);
        b->return_kind = static_cast<int16_t>(kind);
    }
    check_cursor(b);
    if (!b->unreturned) {
        cancel(gs, b);
        return report(gs, E_BATCH_CANCELLED, file);
    }
    int rc = batch_files(c);
    if (rc) return report(gs, rc, file);
    const uint32_t kl = uint32_t(b->key_length);
    const bool records = b->return_kind == BAT_RECORDS;
    const bool listed = records && is_plain_fixed(c.data);
    while (b->cursor) {
        if (listed) {
            // The results that fit, a run at a time; one that does not fit
            // is met below.
            const uint32_t before = b->unreturned;
            rc = next_records(c);
            if (rc) return report(gs, rc, file);
            if (b->unreturned != before) continue;
        }
        batch_entry* r = b->cursor;
        const uint32_t i = b->cursor_index;
        const uint32_t p = r->position[i];
        uint8_t* at = c.out + c.used;
        uint32_t length = 0;
        // A record deleted since it was collected is passed over (also where
        // it would not have fitted): its slot or chunk is no live record.
        bool gone = false;
        if (records) {
            rc = record_length_at(c, p, &length);
            gone = rc == E_VREC_NOT_ACTIVE || rc == E_BAD_VARIABLE_MARK;
            if (rc && !gone) return report(gs, rc, file);
        }
        const uint64_t size = result_size(c, length);
        const bool fits = size <= c.size - c.used;
        if (records && !gone && (fits || !is_variable(c.data))) {
            uint8_t* rec = fits ? at + (size - length) : record_space(gs, b, length);
            if (!rec) return report(gs, E_POOL_ALLOC, file);
            rc = read_record(c, p, rec, length);
            gone = rc == E_NOT_DATA_RECORD || rc == E_VREC_NOT_ACTIVE || rc == E_VREC_ZERO_LENGTH;
            if (rc && !gone) return report(gs, rc, file);
        }
        if (!gone && !fits) {
            if (c.placed == 0) return report(gs, E_BUFSIZ_SMALL, file);
            break;
        }
        if (gone) {
            r->position[i] = 0;
            --b->kept;
        } else {
            if (b->return_kind == BAT_KEYS) {
                rc = put_key(c, at, p, r->keys + i * kl);
                if (rc) return report(gs, rc, file);
            } else {
                put_u32(at, p);
                if (records && is_variable(c.data)) put_u32(at + 4, length);
            }
            c.used += uint32_t(size);
            ++c.placed;
        }
        --b->unreturned;
        if (++b->cursor_index == r->count) {
            b->cursor = r->next;
            b->cursor_index = 0;
        }
    }
    check_cursor(b);
    put_counts(c);
    return report(gs, 0, 0);
}

// The prefix length of a prefix or range request: 0 with *length, or
// E_BAD_MODE for a negative one.
int request_prefix(const uint8_t* rq, int key_length, int* length) {
    const int pl = get_i16(rq + BATRQ_PREFIX);
    if (pl < 0) return E_BAD_MODE;
    *length = std::min(pl, key_length);
    return 0;
}

// Collects (and for a deletion deletes) with the batch set up; `transform`
// turns a prefix or range target into key form first.
int run(call& c, bool transform) {
    global_state* gs = c.gs;
    batch_block* b = c.b;
    const int16_t file = b->file;
    int rc = 0;
    if (b->selection == BAT_PREFIX || b->selection == BAT_RANGE) {
        uint8_t* target = c.request + BATRQ_TARGET;
        int pl = 0;
        rc = request_prefix(c.request, b->key_length, &pl);
        if (!rc && transform && !(gs->init_options & 1)) rc = key_transform_target(gs, file, target);
        if (!rc) std::memset(target + pl, 0, size_t(b->key_length - pl));
    }
    if (!rc) rc = collect(c);
    if (rc) {
        cancel(gs, b);
        return report(gs, rc, file);
    }
    check_cursor(b);
    put_counts(c);
    if (c.op == BATCH_DELETE) {
        if (!b->matched) {
            cancel(gs, b);
            return report(gs, E_NO_KEY, file);
        }
        return delete_kept(c);
    }
    return report(gs, b->matched ? 0 : int(E_NO_KEY), file);
}

// A range batch's next bufferful: collecting again from the key it stopped
// at, which goes into the request as its target. Each bufferful is a batch
// of its own: the runs and counts of the one before are dropped.
int restart(call& c) {
    global_state* gs = c.gs;
    batch_block* b = c.b;
    if (!b->saved_key) {
        const int16_t file = b->file;
        cancel(gs, b);
        return report(gs, E_BATCH_CANCELLED, file);
    }
    int rc = batch_files(c);
    if (rc) return report(gs, rc, b->file);
    std::memcpy(c.request + BATRQ_TARGET, b->saved_key, size_t(b->key_length));
    put_u16(c.request + BATRQ_PREFIX, uint16_t(b->key_length));
    sized_free_clear(gs, &b->saved_key);
    free_runs(gs, b);
    c.op = BATCH_RETRIEVE;
    return run(c, false);
}

// A new batch (operation 3 or 4) from the mode.
int start(call& c, int16_t file, int mode) {
    global_state* gs = c.gs;
    batch_block* b = c.b;
    const int selection = mode & BAT_SELECTION_MASK;
    const int kind = mode & BAT_KIND_MASK;
    if (selection & BAT_FILTER) return report(gs, E_FILTER_UNSUPPORTED, file);
    if (selection != BAT_PREFIX && selection != BAT_RANGE && selection != BAT_POSITION_LIST &&
        selection != BAT_KEY_LIST)
        return report(gs, E_UNSUPPORTED, file);
    if (kind != 0 && kind != BAT_RECORDS && kind != BAT_POSITIONS && kind != BAT_KEYS)
        return report(gs, E_BAD_REQUEST, file);
    if (selection == BAT_POSITION_LIST && kind != BAT_RECORDS && c.op != BATCH_DELETE)
        return report(gs, E_BAD_REQUEST, file);
    batch_block n{};
    n.file = file;
    n.selection = static_cast<int16_t>(selection);
    n.return_kind = static_cast<int16_t>(kind);
    n.verify = selection != BAT_POSITION_LIST && (mode & BAT_VERIFY);
    n.incomplete = (mode & BAT_INCOMPLETE) != 0;
    n.lock_kind = 0;
    *b = n;
    int rc = batch_files(c);
    if (rc) {
        *b = batch_block{};
        return report(gs, rc, file);
    }
    b->data_file = c.data->file_number;
    if (c.index) {
        b->key_length = static_cast<int16_t>(c.index->hdr.key_length);
        // Without a kind yet a later call may ask for keys.
        b->keeps_keys = kind == BAT_KEYS || (kind == 0 && c.op == BATCH_RETRIEVE);
    }
    if (selection == BAT_PREFIX || selection == BAT_RANGE) {
        int pl = 0;
        rc = request_prefix(c.request, b->key_length, &pl);
        if (rc) {
            *b = batch_block{};
            return report(gs, rc, file);
        }
    }
    b->state = static_cast<int16_t>(c.op);
    return run(c, true);
}

}  // namespace

void isam_batches_release(global_state* gs) {
    isam_state* is = isam_state_of(gs);
    if (is->batch_slots) {
        if (is->current_batch >= 0 && is->current_batch < is->batch_count)
            is->batch_slots[is->current_batch] = is->batch;
        for (int i = 0; i < is->batch_count; ++i) cancel(gs, &is->batch_slots[i]);
        sized_free_clear(gs, &is->batch_slots);
        is->batch = batch_block{};
    } else {
        cancel(gs, &is->batch);
    }
    is->batch_count = 0;
    is->current_batch = 0;
}

void isam_batches_forget_file(global_state* gs, int file_number) {
    isam_state* is = isam_state_of(gs);
    auto on_file = [&](const batch_block& b) {
        return b.state != BATCH_NONE && (b.file == file_number || b.data_file == file_number);
    };
    if (on_file(is->batch)) cancel(gs, &is->batch);
    for (int i = 0; is->batch_slots && i < is->batch_count; ++i)
        if (i != is->current_batch && on_file(is->batch_slots[i])) cancel(gs, &is->batch_slots[i]);
}

extern "C" int16_t BATSET(int16_t file, void* request, void* buffer, uint32_t buffer_size, int16_t mode) {
    global_state* gs = state_current();
    if (!gs) return E_NOT_INITIALIZED;
    gs->error_code = 0;
    gs->isam_file = file;
    call c{gs, &isam_state_of(gs)->batch, static_cast<uint8_t*>(request), static_cast<uint8_t*>(buffer),
           buffer ? buffer_size : 0, BATCH_RETRIEVE};
    batch_block* b = c.b;
    const int op = mode & BAT_OPERATION_MASK;
    if (!request && op != BAT_CANCEL) return static_cast<int16_t>(report(gs, E_BAD_REQUEST, file));
    if (op != BAT_CANCEL && op != BAT_NEXT && op != BAT_RETRIEVE && op != BAT_DELETE)
        return static_cast<int16_t>(report(gs, E_UNSUPPORTED, file));
    if (op == BAT_CANCEL || op == BAT_NEXT) {
        if (b->state == BATCH_NONE) return static_cast<int16_t>(report(gs, E_NO_BATCH, file));
        if (op == BAT_CANCEL) {
            cancel(gs, b);
            return static_cast<int16_t>(report(gs, 0, 0));
        }
        if (b->selection == BAT_RANGE) return static_cast<int16_t>(restart(c));
        return static_cast<int16_t>(next(c, mode));
    }
    c.op = op == BAT_DELETE ? BATCH_DELETE : BATCH_RETRIEVE;
    if (b->state != BATCH_NONE) {
        const bool all_or_none = b->kept == b->unreturned || b->unreturned == 0;
        if (op != BAT_DELETE || b->state != BATCH_RETRIEVE || !all_or_none)
            return static_cast<int16_t>(report(gs, E_BATCH_IN_PROGRESS, file));
        int rc = batch_files(c);
        if (rc) return static_cast<int16_t>(report(gs, rc, file));
        b->state = BATCH_DELETE;
        return static_cast<int16_t>(delete_kept(c));
    }
    return static_cast<int16_t>(start(c, file, mode));
}

extern "C" int16_t ALCBAT(int16_t count) {
    global_state* gs = state_current();
    if (!gs) return E_NOT_INITIALIZED;
    gs->isam_error = 0;
    isam_state* is = isam_state_of(gs);
    if (is->batch_slots) return _IERR(E_SET_REALLOCATE, 0);
    if (count == 0) return 0;
    if (count < 0) return _IERR(E_SET_MEMORY, 0);
    auto* slots = static_cast<batch_block*>(sized_alloc(gs, uint32_t(count) * uint32_t(sizeof(batch_block))));
    if (!slots) return _IERR(E_SET_MEMORY, 0);
    slots[0] = is->batch;
    is->batch_slots = slots;
    is->current_batch = 0;
    is->batch_count = count;
    return 0;
}

extern "C" int16_t CHGBAT(int16_t batch_no) {
    global_state* gs = state_current();
    if (!gs) return E_NOT_INITIALIZED;
    gs->isam_error = 0;
    isam_state* is = isam_state_of(gs);
    if (!is->batch_slots || batch_no < 0 || batch_no >= is->batch_count) return _IERR(E_SET_NUMBER_RANGE, 0);
    if (batch_no == is->current_batch) return 0;
    is->batch_slots[is->current_batch] = is->batch;
    is->batch = is->batch_slots[batch_no];
    is->current_batch = batch_no;
    return 0;
}

extern "C" int16_t FREBAT(void) {
    global_state* gs = state_current();
    if (!gs) return E_NOT_INITIALIZED;
    gs->isam_error = 0;
    isam_batches_release(gs);
    return 0;
}

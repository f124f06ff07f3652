// isam_params.cpp: the parameter-file reader and CREISAM, CREISAMX,
// OPNISAM, OPNISAMX.
//
// The file, as tokens in this order (only the order matters):
//   header        buffers, index numbers, node sectors, data files
//   per data file number, name, record length, growth step, mode, indexes (0..32)
//                 first-field name, last-field name
//   per index file key number, name, key length, key type, duplicates, members,
//                 growth step, mode, null-key flag, empty character, segments (1..12)
//                 symbolic name; segments x (offset, length, mode)
//   per member    key number (the index file's + j), key length, key type,
//                 duplicates, null-key flag, empty character, segments;
//                 symbolic name; segments x (offset, length, mode)
#include "engine/isam/isam_params.h"

#include "engine/core/errors.h"
#include "engine/core/files.h"
#include "engine/core/runtime.h"
#include "engine/isam/isam_files.h"
#include "engine/isam/isam_filesets.h"
#include "engine/isam/isam_state.h"
#include "engine/isam/isam_tables.h"

#include <cstring>

namespace {

int fail(int rc, int file) { return _IERR(static_cast<int16_t>(rc), static_cast<int16_t>(file)); }

// One call: its stream, whether it creates, and the files it made so far
// (their first numbers, in order), which a failure gives up again.
struct param_run {
    global_state* gs;       // null when describing
    QNRT_STREAM* stream;
    bool create;
    param_set* describe;    // describing: the set being filled, null for blocks not wanted
    bool describing;
    param_set* want;
    bool (*matches)(const char*, void*);
    void* context;
    bool found;
    int16_t made[ISAM_MAX_FILES];
    int made_count;
};

// Reads `n` numbers, each a 16-bit word (-32768 .. 65535, kept as its low
// 16 bits). False when the record ends first, a token is not a number or a
// number does not fit.
bool read_numbers(QNRT_STREAM* s, int16_t* out, int n) {
    for (int i = 0; i < n; ++i) {
        int v = 0;
        if (rt_scan(s, "%d", &v) != 1 || v < INT16_MIN || v > UINT16_MAX) return false;
        out[i] = static_cast<int16_t>(static_cast<uint16_t>(v));
    }
    return true;
}

// Reads one name (at most 255 characters; a longer token is refused).
bool read_name(QNRT_STREAM* s, char* out) { return rt_scan(s, "%s", out) == 1; }

void remember(param_run* r, int f) {
    if (r->made_count < ISAM_MAX_FILES) r->made[r->made_count++] = static_cast<int16_t>(f);
}

// Reserves file numbers first .. last for one file (status 1). 0, or the
// error reported on `first`: E_FILE_NUMBER_RANGE, E_FILE_NUMBER_IN_USE (a
// number is taken; those reserved here are released again).
int reserve(param_run* r, int first, int last) {
    if (r->describing) return 0;
    isam_state* isam = isam_state_of(r->gs);
    if (first < 0 || last >= r->gs->max_files || last >= ISAM_MAX_FILES) return fail(E_FILE_NUMBER_RANGE, first);
    for (int f = first; f <= last; ++f) {
        if (isam->isam_table[f].isam_status != ISAM_STATUS_NONE) {
            for (int g = first; g < f; ++g) isam->isam_table[g].isam_status = ISAM_STATUS_NONE;
            return fail(E_FILE_NUMBER_IN_USE, first);
        }
        isam->isam_table[f].isam_status = ISAM_STATUS_OTHER;
    }
    return 0;
}

// What an index file record and a member record share.
struct key_record {
    int16_t key_length, key_type, duplicates, null_key, empty_char, segment_count;
};

// Reads the symbolic name and the segments of index `k`, the `ordinal`-th
// of data file d, and registers it. 0 or the error reported.
int register_index(param_run* r, int d, int ordinal, int k, const key_record& kr) {
    if (ordinal >= ISAM_MAX_KEYS) return fail(E_PARAM_TOO_MANY_KEYS, d);
    char name[RT_TOKEN_SIZE];
    if (!read_name(r->stream, name)) return fail(E_PARAM_KEY_NAME, k);
    KSEG segments[ISAM_MAX_SEGMENTS];
    for (int i = 0; i < kr.segment_count; ++i) {
        int16_t v[3];
        if (!read_numbers(r->stream, v, 3)) return fail(E_PARAM_SEGMENT_RECORD, k);
        segments[i] = KSEG{v[0], v[1], v[2]};
    }
    IKEY key{};
    key.key_length = kr.key_length;
    key.key_type = kr.key_type;
    key.duplicates = kr.duplicates;
    key.null_key = kr.null_key;
    key.empty_char = kr.empty_char;
    key.segment_count = kr.segment_count;
    key.segments = segments;
    key.index_name = name;
    if (r->describing) {
        param_set* out = r->describe;
        if (!out) return 0;
        std::memcpy(out->segments[ordinal], segments, sizeof(KSEG) * size_t(kr.segment_count));
        std::memcpy(out->index_names[ordinal], name, RT_TOKEN_SIZE);
        key.segments = out->segments[ordinal];
        key.index_name = out->index_names[ordinal];
        out->keys[ordinal] = key;
        out->key_numbers[ordinal] = static_cast<int16_t>(k);
        out->ifil.index_count = static_cast<int16_t>(ordinal + 1);
        return 0;
    }
    int rc = isam_register_index(r->gs, d, ordinal, k, &key);
    return rc ? fail(rc, k) : 0;
}

bool segment_count_fits(int n) { return n >= 1 && n <= ISAM_MAX_SEGMENTS; }

// One index file record with its members; *ordinal counts the data file's
// indexes. 0 or the error reported.
int read_index_file(param_run* r, int d, int* ordinal) {
    // key number, name, key length, key type, duplicates, members, growth
    // step, mode, null-key flag, empty character, segments
    int16_t head[1], rest[9];
    char name[RT_TOKEN_SIZE];
    if (!read_numbers(r->stream, head, 1) || !read_name(r->stream, name) || !read_numbers(r->stream, rest, 9) ||
        rest[3] < 0)
        return fail(E_PARAM_INDEX_RECORD, *ordinal);
    const int k = head[0], members = rest[3];
    const key_record kr{rest[0], rest[1], rest[2], rest[6], rest[7], rest[8]};
    if (!segment_count_fits(kr.segment_count)) return fail(E_PARAM_TOO_MANY_SEGMENTS, k);
    if (*ordinal >= ISAM_MAX_KEYS) return fail(E_PARAM_TOO_MANY_KEYS, d);
    const int first = *ordinal;
    int rc = reserve(r, k, k + members);
    if (!rc) rc = register_index(r, d, (*ordinal)++, k, kr);
    if (rc) return rc;
    const int16_t kn = static_cast<int16_t>(k);
    if (r->describing) {
        if (param_set* out = r->describe) {
            std::memcpy(out->index_files[first], name, RT_TOKEN_SIZE);
            out->keys[first].index_file = out->index_files[first];
            out->index_growth[first] = rest[4];
            out->index_mode[first] = rest[5];
        }
    } else {
        rc = r->create ? CREIDX(kn, name, kr.key_length, kr.key_type, kr.duplicates, rest[3], rest[4], rest[5])
                       : OPNFIL(kn, name, rest[5]);
        if (rc) return fail(rc, k);
        remember(r, k);
        if (!r->create && (rc = isam_check_key_length(r->gs->fcb_table[k], kr.key_length)) != 0) return fail(rc, k);
    }
    for (int j = 1; j <= members; ++j) {
        // key number, key length, key type, duplicates, null-key flag,
        // empty character, segments
        int16_t m[7];
        if (!read_numbers(r->stream, m, 7)) return fail(E_MEMBER_RECORD, k + j);
        if (m[0] != k + j) return fail(E_PARAM_MEMBER_KEY_NUMBER, k + j);
        const key_record mr{m[1], m[2], m[3], m[4], m[5], m[6]};
        if (!segment_count_fits(mr.segment_count)) return fail(E_PARAM_TOO_MANY_SEGMENTS, k + j);
        rc = register_index(r, d, (*ordinal)++, k + j, mr);
        if (rc) return rc;
        if (r->describing) continue;
        if (!r->create && (rc = isam_check_key_length(r->gs->fcb_table[k + j], mr.key_length)) != 0)
            return fail(rc, k + j);
        if (r->create) {
            rc = CREMEM(kn, mr.key_length, mr.key_type, mr.duplicates, static_cast<int16_t>(j));
            if (rc) return fail(rc, k + j);
        }
    }
    return 0;
}

// One data file block, the `block`-th. 0 or the error reported.
int read_data_file(param_run* r, int block) {
    // number, name, record length, growth step, mode, indexes
    int16_t head[1], rest[4];
    char name[RT_TOKEN_SIZE];
    if (!read_numbers(r->stream, head, 1) || !read_name(r->stream, name) || !read_numbers(r->stream, rest, 4) ||
        rest[3] < 0)
        return fail(E_PARAM_DATA_RECORD, block);
    const int d = head[0], index_count = rest[3];
    const int16_t mode = rest[2];
    if (index_count > ISAM_MAX_KEYS) return fail(E_PARAM_TOO_MANY_KEYS, d);
    int rc = reserve(r, d, (mode & FM_SUPERFILE) ? d + 1 : d);
    if (rc) return rc;
    char first[RT_TOKEN_SIZE], last[RT_TOKEN_SIZE];
    if (!read_name(r->stream, first) || !read_name(r->stream, last)) return fail(E_PARAM_FIELD_NAME, d);
    if (r->describing) {
        // The first block whose file is wanted is described; the others are
        // only read.
        param_set* out = r->found ? nullptr : r->want;
        if (out && !r->matches(name, r->context)) out = nullptr;
        r->describe = out;
        if (out) {
            r->found = true;
            std::memcpy(out->data_name, name, RT_TOKEN_SIZE);
            std::memcpy(out->first_field, first, RT_TOKEN_SIZE);
            std::memcpy(out->last_field, last, RT_TOKEN_SIZE);
            out->ifil.file_name = out->data_name;
            out->ifil.data_file_no = static_cast<int16_t>(d);
            out->ifil.record_length = rest[0];
            out->ifil.data_extent = rest[1];
            out->ifil.data_mode = mode;
            out->ifil.index_count = 0;
            out->ifil.indexes = out->keys;
            out->ifil.open_file_no = -1;
        }
        int ordinal = 0;
        while (ordinal < index_count) {
            rc = read_index_file(r, d, &ordinal);
            if (rc) return rc;
        }
        if (out && index_count > 0) {
            out->ifil.index_extent = out->index_growth[0];
            out->ifil.index_mode = out->index_mode[0];
        }
        return 0;
    }
    global_state* gs = r->gs;
    isam_state* isam = isam_state_of(gs);
    isam_entry* e = &isam->isam_table[d];
    if (!(e->first_field_name = isam_copy_name(gs, first)) || !(e->last_field_name = isam_copy_name(gs, last)))
        return fail(E_FIELD_NAME_MEMORY, d);
    const int16_t dn = static_cast<int16_t>(d);
    rc = r->create ? CREDAT(dn, name, rest[0], rest[1], mode) : OPNFIL(dn, name, mode);
    if (rc) return fail(rc, d);
    remember(r, d);
    if (!r->create && (rc = isam_check_record_length(gs->fcb_table[d], rest[0])) != 0) return fail(rc, d);
    int ordinal = 0;
    while (ordinal < index_count) {
        rc = read_index_file(r, d, &ordinal);
        if (rc) return rc;
    }
    if (ordinal < ISAM_MAX_KEYS) isam->key_lists[d][ordinal] = -1;
    return 0;
}

// After a failure: the files made are deleted (created) or closed (opened),
// newest first, and the engine stops; the block keeps the error.
void give_up(param_run* r) {
    for (int i = r->made_count - 1; i >= 0; --i) {
        if (r->create) files_discard(r->made[i]);
        else CLSFIL(r->made[i], 0);
    }
    const int16_t error = r->gs->isam_error, file = r->gs->isam_file;
    state_stop(r->gs);
    _IERR(error, file);
}

int run_parameter_file(const char* file_name, int16_t init_options, bool create) {
    int rc = state_make_current();
    if (rc) return rc;
    global_state* gs = state_current();
    gs->isam_error = 0;
    param_run r{};
    r.gs = gs;
    r.create = create;
    r.stream = file_name ? rt_open(file_name, "r") : nullptr;
    if (!r.stream) return fail(E_PARAM_OPEN, 0);
    // buffers, index numbers, node sectors, data files
    int16_t h[4];
    if (!read_numbers(r.stream, h, 4)) {
        rt_close(r.stream);
        return fail(E_PARAM_HEADER, 0);
    }
    // A start that fails (an engine initialised already among others) leaves
    // no engine of this call's to give up.
    rc = isam_start(h[0], h[3] + h[1], h[2], h[0], init_options);
    const bool started = rc == 0;
    for (int block = 0; !rc && block < h[3]; ++block) rc = read_data_file(&r, block);
    rt_close(r.stream);
    if (!rc) {
        gs->isam_file = 0;
        return 0;
    }
    if (started) give_up(&r);
    return rc;
}

}  // namespace

int params_describe(const char* file_name, bool (*matches)(const char* name, void* context), void* context,
                    param_set* out) {
    std::memset(static_cast<void*>(out), 0, sizeof *out);
    param_run r{};
    r.describing = true;
    r.want = out;
    r.matches = matches;
    r.context = context;
    r.stream = file_name ? rt_open(file_name, "r") : nullptr;
    if (!r.stream) return E_PARAM_OPEN;
    int16_t h[4];
    int rc = read_numbers(r.stream, h, 4) ? 0 : E_PARAM_HEADER;
    out->sectors = h[2];
    for (int block = 0; !rc && block < h[3]; ++block) rc = read_data_file(&r, block);
    rt_close(r.stream);
    if (!rc && !r.found) rc = E_OPEN_FAILED;
    return rc;
}

extern "C" int16_t CREISAMX(const char* file_name, int16_t init_options, void*, void*, void*, void*, void*, void*) {
    return static_cast<int16_t>(run_parameter_file(file_name, init_options, true));
}

extern "C" int16_t CREISAM(const char* file_name) {
    return CREISAMX(file_name, 33, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

extern "C" int16_t OPNISAMX(const char* file_name, int16_t init_options, void*, void*, void*, void*) {
    return static_cast<int16_t>(run_parameter_file(file_name, init_options, false));
}

extern "C" int16_t OPNISAM(const char* file_name) { return OPNISAMX(file_name, 33, nullptr, nullptr, nullptr, nullptr); }

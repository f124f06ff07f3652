// sort.cpp: the rebuild's external sort.
//
// Records go into the in-memory area, each with an entry (its leading bytes
// as a number and its address); when the area is full the entries are
// sorted and the records written, in order, as one run at the end of the
// run file. At the first sort_next, a sort that never wrote a run hands out
// the area's records through the sorted entries. Otherwise the records
// still in the area become the last run and the area is cut into
// fan_in + 1 buffers: one per run being merged and one for the merge's
// output. While more runs remain than are merged at once, a pass merges
// each group of fan_in consecutive runs into one run of the other work file
// (from its start: every run there was consumed by the pass before), so the
// run count drops by the factor fan_in per pass; the last group (at most
// fan_in runs) is merged as it is read out.
#include "engine/isam/sort.h"

#include "engine/core/lxdsqarn.h"
#include "engine/core/memory.h"
#include "engine/core/files.h"
#include "platform/kernel/kernel.h"

#include <algorithm>
#include <cstring>

namespace {

enum : int { WORK_FILES = 2, NAME_TRIES = 16 };

struct sort_run {
    uint32_t offset;  // byte offset in its work file
    uint32_t count;   // records
};

// A record in the in-memory area as the in-memory sort orders it: its first
// eight bytes as a big-endian number (zeros past a shorter record), so that
// most comparisons are one of two numbers beside each other in the entry
// array, and its address for the bytes behind them.
struct sort_entry {
    uint64_t prefix;
    uint8_t* record;
};

struct sort_stream {
    uint8_t* buffer;
    uint32_t capacity;   // records the buffer holds
    uint32_t held;       // records in the buffer
    uint32_t next;       // index of the next record in the buffer
    uint32_t file_offset;
    uint32_t left;       // records of the run not yet read into the buffer
};

}  // namespace

struct sort_control {
    global_state* gs;
    uint32_t record_size;
    int fan_in;
    uint8_t* area;
    uint32_t area_records;
    sort_entry* entries;  // one per record in the area, in the order given, then sorted
    uint32_t in_area;
    bool reading;         // sort_next was called
    int error;            // sticky failure
    uint32_t returned;    // in-memory mode: records handed out
    // work files
    char folder[FILE_NAME_SIZE];
    char names[WORK_FILES][KERNEL_PATH_MAX];
    HFILE files[WORK_FILES];
    bool created[WORK_FILES];
    uint32_t file_end[WORK_FILES];
    int current;          // the work file that holds the runs
    sort_run* runs;
    uint32_t run_count, run_capacity;
    // final merge
    sort_stream streams[SORT_FAN_IN_MAX];
    int stream_count;
    uint8_t* out_buffer;
    uint32_t out_capacity, out_held, out_offset;
    sort_figures figures;
};

namespace {

int sort_fail(sort_control* s, int code) {
    if (!s->error) s->error = int(E_SORT_BASE) + code;
    return s->error;
}

int open_work_file(sort_control* s, int i) {
    if (s->created[i]) return 0;
    for (int tries = 0; tries < NAME_TRIES; ++tries) {
        if (kernel_temp_name_in(s->folder, s->names[i], sizeof s->names[i]) != 0) break;
        HFILE f = kernel_create_new(s->names[i]);
        if (f != HFILE_ERROR) {
            s->files[i] = f;
            s->created[i] = true;
            s->file_end[i] = 0;
            ++s->figures.work_files;
            return 0;
        }
        if (kernel_last_error() != 17) break;  // only a name taken meanwhile is drawn again
    }
    return sort_fail(s, SORT_ERR_WORK_FILE);
}

void close_work_files(sort_control* s) {
    for (int i = 0; i < WORK_FILES; ++i) {
        if (!s->created[i]) continue;
        _lclose(s->files[i]);
        kernel_delete(s->names[i]);
        s->created[i] = false;
    }
}

int write_at(sort_control* s, int file, uint32_t offset, const uint8_t* data, uint32_t bytes) {
    if (_llseek(s->files[file], static_cast<int32_t>(offset), 0) < 0) return sort_fail(s, SORT_ERR_WRITE);
    if (_lwrite(s->files[file], data, bytes) != bytes) return sort_fail(s, SORT_ERR_WRITE);
    return 0;
}

int add_run(sort_control* s, uint32_t offset, uint32_t count) {
    if (s->run_count == s->run_capacity) {
        uint32_t cap = s->run_capacity ? s->run_capacity * 2 : 64;
        auto* grown = static_cast<sort_run*>(sized_alloc(s->gs, cap * uint32_t(sizeof(sort_run))));
        if (!grown) return sort_fail(s, SORT_ERR_MEMORY);
        if (s->runs) std::memcpy(grown, s->runs, s->run_count * sizeof(sort_run));
        sized_free(s->gs, s->runs);
        s->runs = grown;
        s->run_capacity = cap;
    }
    s->runs[s->run_count++] = sort_run{offset, count};
    return 0;
}

enum : uint32_t { PREFIX_BYTES = 8, PREFETCH_AHEAD = 8 };

uint64_t prefix_of(const uint8_t* record, uint32_t size) {
    if (size >= PREFIX_BYTES) {
        uint64_t v;
        std::memcpy(&v, record, PREFIX_BYTES);
        return __builtin_bswap64(v);
    }
    uint64_t v = 0;
    for (uint32_t i = 0; i < PREFIX_BYTES; ++i) v = v << 8 | (i < size ? record[i] : 0);
    return v;
}

// Orders `size` bytes at a and b as unsigned bytes: eight at a time as
// big-endian numbers, the rest byte by byte. True when a comes first.
bool bytes_before(const uint8_t* a, const uint8_t* b, uint32_t size) {
    for (; size >= PREFIX_BYTES; size -= PREFIX_BYTES, a += PREFIX_BYTES, b += PREFIX_BYTES) {
        uint64_t x, y;
        std::memcpy(&x, a, PREFIX_BYTES);
        std::memcpy(&y, b, PREFIX_BYTES);
        if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y);
    }
    for (; size; --size, ++a, ++b)
        if (*a != *b) return *a < *b;
    return false;
}

void sort_area(sort_control* s) {
    if (s->record_size <= PREFIX_BYTES) {
        std::sort(s->entries, s->entries + s->in_area,
                  [](const sort_entry& a, const sort_entry& b) { return a.prefix < b.prefix; });
        return;
    }
    const uint32_t rest = s->record_size - PREFIX_BYTES;
    std::sort(s->entries, s->entries + s->in_area, [rest](const sort_entry& a, const sort_entry& b) {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        return bytes_before(a.record + PREFIX_BYTES, b.record + PREFIX_BYTES, rest);
    });
}

// The area's record of sorted place i; the record PREFETCH_AHEAD places
// further is asked for ahead, since the records are read in an order that
// has nothing to do with where they lie.
const uint8_t* area_record(const sort_control* s, uint32_t i) {
    if (i + PREFETCH_AHEAD < s->in_area) __builtin_prefetch(s->entries[i + PREFETCH_AHEAD].record);
    return s->entries[i].record;
}

// Writes the area's records, sorted, as a run at the end of the run file.
int spill_area(sort_control* s) {
    if (s->in_area == 0) return 0;
    int rc = open_work_file(s, 0);
    if (rc) return rc;
    sort_area(s);
    // The records are copied in order into the output chunk by chunk; the
    // area itself stays in place, so a chunk buffer of one record would do:
    // the run is written from a stack buffer of whole records.
    uint8_t chunk[16384];
    const uint32_t per = std::max<uint32_t>(1, uint32_t(sizeof chunk) / s->record_size);
    const uint32_t start = s->file_end[0];
    uint32_t at = start;
    for (uint32_t i = 0; i < s->in_area;) {
        uint32_t n = std::min(per, s->in_area - i);
        for (uint32_t j = 0; j < n; ++j) std::memcpy(chunk + j * s->record_size, area_record(s, i + j), s->record_size);
        if ((rc = write_at(s, 0, at, chunk, n * s->record_size))) return rc;
        at += n * s->record_size;
        i += n;
    }
    s->file_end[0] = at;
    if ((rc = add_run(s, start, s->in_area))) return rc;
    ++s->figures.runs;
    s->in_area = 0;
    return 0;
}

int refill(sort_control* s, int file, sort_stream* st) {
    uint32_t n = std::min(st->capacity, st->left);
    st->next = 0;
    st->held = n;
    if (n == 0) return 0;
    uint32_t bytes = n * s->record_size;
    if (kernel_read_at(s->files[file], st->file_offset, st->buffer, bytes) != bytes) return sort_fail(s, SORT_ERR_READ);
    st->file_offset += bytes;
    st->left -= n;
    return 0;
}

// Streams over `count` runs of the current file starting at run `first`,
// each with a part of the area as its buffer.
int open_streams(sort_control* s, uint32_t first, int count) {
    const uint32_t per = s->area_records / uint32_t(s->fan_in + 1);
    s->stream_count = count;
    for (int i = 0; i < count; ++i) {
        sort_stream& st = s->streams[i];
        st.buffer = s->area + uint32_t(i) * per * s->record_size;
        st.capacity = per;
        st.file_offset = s->runs[first + uint32_t(i)].offset;
        st.left = s->runs[first + uint32_t(i)].count;
        int rc = refill(s, s->current, &st);
        if (rc) return rc;
    }
    s->out_buffer = s->area + uint32_t(s->fan_in) * per * s->record_size;
    s->out_capacity = s->area_records - uint32_t(s->fan_in) * per;
    s->out_held = 0;
    return 0;
}

// The stream whose next record is smallest, -1 when all are exhausted.
int smallest(sort_control* s, int* rc) {
    int best = -1;
    *rc = 0;
    for (int i = 0; i < s->stream_count; ++i) {
        sort_stream& st = s->streams[i];
        if (st.next == st.held && st.left) {
            if ((*rc = refill(s, s->current, &st))) return -1;
        }
        if (st.next == st.held) continue;
        if (best < 0 || bytes_before(st.buffer + st.next * s->record_size,
                                     s->streams[best].buffer + s->streams[best].next * s->record_size,
                                     s->record_size))
            best = i;
    }
    return best;
}

int merge_pass(sort_control* s) {
    const int other = 1 - s->current;
    int rc = open_work_file(s, other);
    if (rc) return rc;
    s->file_end[other] = 0;
    const uint32_t groups = (s->run_count + uint32_t(s->fan_in) - 1) / uint32_t(s->fan_in);
    for (uint32_t g = 0; g < groups; ++g) {
        const uint32_t first = g * uint32_t(s->fan_in);
        const int count = int(std::min<uint32_t>(uint32_t(s->fan_in), s->run_count - first));
        if ((rc = open_streams(s, first, count))) return rc;
        const uint32_t start = s->file_end[other];
        uint32_t total = 0;
        for (;;) {
            int b = smallest(s, &rc);
            if (rc) return rc;
            if (b < 0) break;
            sort_stream& st = s->streams[b];
            std::memcpy(s->out_buffer + s->out_held * s->record_size, st.buffer + st.next * s->record_size,
                        s->record_size);
            ++st.next;
            ++total;
            if (++s->out_held == s->out_capacity) {
                if ((rc = write_at(s, other, s->file_end[other], s->out_buffer, s->out_held * s->record_size))) return rc;
                s->file_end[other] += s->out_held * s->record_size;
                s->out_held = 0;
            }
        }
        if (s->out_held) {
            if ((rc = write_at(s, other, s->file_end[other], s->out_buffer, s->out_held * s->record_size))) return rc;
            s->file_end[other] += s->out_held * s->record_size;
            s->out_held = 0;
        }
        // Group g's runs were read before run g is written: g <= first.
        s->runs[g] = sort_run{start, total};
    }
    s->run_count = groups;
    s->current = other;
    ++s->figures.passes;
    return 0;
}

int begin_reading(sort_control* s) {
    s->reading = true;
    if (s->run_count == 0) {
        sort_area(s);
        return 0;
    }
    int rc = spill_area(s);
    while (!rc && s->run_count > uint32_t(s->fan_in)) rc = merge_pass(s);
    if (!rc) rc = open_streams(s, 0, int(s->run_count));
    return rc;
}

}  // namespace

int sort_start(global_state* gs, const char* folder, uint32_t record_size, int fan_in, uint32_t area_size,
               sort_control** out) {
    *out = nullptr;
    if (record_size < 1 || record_size > SORT_RECORD_MAX || fan_in < 2 || fan_in > SORT_FAN_IN_MAX)
        return int(E_SORT_BASE) + SORT_ERR_SEQUENCE;
    auto* s = static_cast<sort_control*>(sized_alloc(gs, sizeof(sort_control)));
    if (!s) return int(E_SORT_BASE) + SORT_ERR_MEMORY;
    s->gs = gs;
    s->record_size = record_size;
    s->fan_in = fan_in;
    if (folder) std::strncpy(s->folder, folder, sizeof s->folder - 1);
    uint32_t size = area_size ? area_size : gs->sort_area_size ? gs->sort_area_size : uint32_t(DEFAULT_SORT_AREA_SIZE);
    size = std::min<uint32_t>(size, SORT_AREA_LIMIT);
    // Room for one record per merged run and one for the merge's output.
    const uint32_t least = uint32_t(fan_in + 1) * record_size;
    size = std::max(size, least);
    for (;;) {
        uint32_t records = std::min<uint32_t>(size / record_size, SORT_AREA_LIMIT / uint32_t(sizeof(sort_entry)));
        s->area = static_cast<uint8_t*>(sized_alloc(gs, records * record_size));
        s->entries = static_cast<sort_entry*>(sized_alloc(gs, records * uint32_t(sizeof(sort_entry))));
        if (s->area && s->entries) {
            s->area_records = records;
            break;
        }
        sized_free_clear(gs, &s->area);
        sized_free_clear(gs, &s->entries);
        if (size / 2 < least) {
            sized_free(gs, s);
            return int(E_SORT_BASE) + SORT_ERR_MEMORY;
        }
        size /= 2;
    }
    s->figures.area_records = s->area_records;
    *out = s;
    return 0;
}

int sort_add(sort_control* s, const uint8_t* record) {
    if (s->error) return s->error;
    if (s->reading) return sort_fail(s, SORT_ERR_SEQUENCE);
    if (s->in_area == s->area_records) {
        int rc = spill_area(s);
        if (rc) return rc;
    }
    uint8_t* slot = s->area + s->in_area * s->record_size;
    std::memcpy(slot, record, s->record_size);
    s->entries[s->in_area++] = sort_entry{prefix_of(record, s->record_size), slot};
    ++s->figures.records;
    return 0;
}

int sort_next(sort_control* s, const uint8_t** record) {
    *record = nullptr;
    if (s->error) return s->error;
    if (!s->reading) {
        int rc = begin_reading(s);
        if (rc) {
            close_work_files(s);
            return rc;
        }
    }
    if (s->run_count == 0) {
        if (s->returned == s->in_area) return 1;
        *record = area_record(s, s->returned++);
        return 0;
    }
    int rc = 0;
    int b = smallest(s, &rc);
    if (rc) {
        close_work_files(s);
        return rc;
    }
    if (b < 0) {
        close_work_files(s);
        return 1;
    }
    sort_stream& st = s->streams[b];
    *record = st.buffer + st.next * s->record_size;
    ++st.next;
    return 0;
}

uint32_t sort_area_for(const global_state* gs, uint32_t record_size, uint32_t records) {
    const uint32_t most = gs->sort_area_size ? gs->sort_area_size : uint32_t(DEFAULT_SORT_AREA_SIZE);
    const uint64_t need = uint64_t(std::max<uint32_t>(records, 1)) * record_size;
    return uint32_t(std::min<uint64_t>(need, most));
}

void sort_end(sort_control* s) {
    if (!s) return;
    close_work_files(s);
    global_state* gs = s->gs;
    sized_free(gs, s->runs);
    sized_free(gs, s->area);
    sized_free(gs, s->entries);
    sized_free(gs, s);
}

void sort_get_figures(const sort_control* s, sort_figures* out) { *out = s->figures; }

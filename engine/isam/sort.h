// sort.h: the external sort of the rebuild: fixed-size records compared as
// unsigned bytes over their whole size, kept in one in-memory area while
// they fit, else written out as sorted runs and merged, at most
// SORT_FAN_IN_MAX runs at a time, until one sorted stream remains.
//
// Work files: two at most, each an operating-system file under a name from
// the temporary-name service in the folder the caller gives (the set's own
// folder), created exclusively (a name taken in the meantime is drawn
// again): the run file, which receives the runs of the in-memory area, and
// the merge file, which receives the runs of a merge pass while more runs
// remain than are merged at once; the passes alternate between the two.
// Every work file is closed and deleted by sort_end, whatever happened
// before, and by sort_next when the stream ends.
//
// Errors are the sort's own codes n (SORT_ERR_*) reported as E_SORT_BASE + n
// (471..496). Nothing here touches the engine's files. Callers: the ISAM
// layer's key loading.
#pragma once
#include "engine/core/state.h"

#include <cstdint>

inline constexpr int SORT_FAN_IN_MAX = 5;          // runs merged at once
inline constexpr uint32_t SORT_RECORD_MAX = 260;   // longest key and its position
inline constexpr uint32_t SORT_AREA_LIMIT = 16u << 20;   // bytes of records, and of their entries
enum : int {
    // The sort's own codes; the caller sees E_SORT_BASE + code.
    SORT_ERR_WORK_FILE = 107,   // a work file cannot be created
    SORT_ERR_WRITE = 110,       // a work file cannot be written
    SORT_ERR_READ = 111,        // a work file cannot be read back
    SORT_ERR_MEMORY = 112,      // no memory for the control block or the area
    SORT_ERR_SEQUENCE = 116,    // add after next, or a record size out of range
};

struct sort_control;

// Starts a sort of records of `record_size` bytes (1..SORT_RECORD_MAX),
// merging `fan_in` runs at once (2..SORT_FAN_IN_MAX), with an in-memory area
// of at most `area_size` bytes of records (0: the engine's sort-area size),
// lowered to SORT_AREA_LIMIT and halved while it cannot be had; it holds at
// least fan_in + 1 records. Beside it each record takes a 16-byte entry
// (at most SORT_AREA_LIMIT bytes of them). Work files go into folder `folder` ("" = the
// current folder). *out receives the sort, null on failure. Returns 0 or
// E_SORT_BASE + SORT_ERR_MEMORY / SORT_ERR_SEQUENCE. The caller ends it with
// sort_end.
int sort_start(global_state* gs, const char* folder, uint32_t record_size, int fan_in, uint32_t area_size,
               sort_control** out);
// The area for a sort of about `records` records of `record_size` bytes:
// what they take, but no more than the engine's sort-area size.
uint32_t sort_area_for(const global_state* gs, uint32_t record_size, uint32_t records);
// Adds one record (record_size bytes, copied). Returns 0, or
// E_SORT_BASE + SORT_ERR_WORK_FILE / SORT_ERR_WRITE / SORT_ERR_SEQUENCE.
int sort_add(sort_control* s, const uint8_t* record);
// The next record in ascending order in *record (valid until the next call).
// Returns 0 with a record, 1 at the end (the work files are then gone), or
// E_SORT_BASE + SORT_ERR_WORK_FILE / SORT_ERR_WRITE / SORT_ERR_READ. After a
// failure every later call gives the same error.
int sort_next(sort_control* s, const uint8_t** record);
// Closes and deletes every work file and frees the sort; null is ignored.
void sort_end(sort_control* s);

// What a sort did, for tests and benchmarks: records added, runs written to
// work files (0 when everything fit in memory), merge passes before the final
// merge, the area's size in records, work files created.
struct sort_figures {
    uint32_t records;
    uint32_t runs;
    uint32_t passes;
    uint32_t area_records;
    uint32_t work_files;
};
void sort_get_figures(const sort_control* s, sort_figures* out);

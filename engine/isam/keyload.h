// keyload.h: loading one index (a file or a member) from the records of its
// data file: every live record's key is built, the keys and
// their record positions are ordered by the external sort (sort.h) and
// loaded into the index in ascending order (load.h), every node filled. A
// key equal to the one before in an index without duplicates is refused and
// counted, not entered.
//
// Promises:
// - Deleted slots are skipped, and so is a resource record (by its space,
//   at least one slot); in a variable-length file every chunk but an active
//   record with data is skipped, and a header that is not a chunk stops the
//   load (E_BAD_VARIABLE_MARK); the scan reads nothing past the logical end.
// - A record whose serial-number segment holds a value above the data
//   file's serial_number raises it in the header image (the caller writes
//   the header).
// - The sort's work files lie in `folder` and are gone when the call
//   returns, however it ends.
//
// Callers: the rebuild (rebuild.cpp) and the incremental indexes
// (incremental.cpp).
#pragma once
#include "engine/core/state.h"
#include "engine/isam/rebuild.h"
#include "engine/isam/sort.h"

#include <cstdint>

struct key_load {
    global_state* gs;
    int data_file;           // open data file
    int keyno;               // open, empty index registered for data_file
    const char* folder;      // where the sort's work files go
    uint8_t* work;           // key_load_work_size(record length) bytes
    rebuild_progress progress;   // may be null
    void* context;
    int phase;               // passed to progress
    uint32_t refused;        // out: keys refused as duplicates
    uint32_t records;        // out: live records met
    sort_figures sorted;     // out: what the sort did (sort.h)
};

// The folder of file `name` into out (FILE_NAME_SIZE bytes; empty for the
// current one): where the sort's work files for its set go.
void key_load_folder(const char* name, char* out);
// The bytes of the work buffer a load of a data file with this record length
// needs.
uint32_t key_load_work_size(uint32_t record_length);
// One record of `length` bytes at `position` into the sort (its serial
// number noted, its key built; a null key adds nothing): 0, or the error of
// the key building or the sort.
int key_load_add(key_load* k, sort_control* sort, uint8_t* rec, uint32_t length, uint32_t position);
// Loads the keys: 0, or the first error of the reads, the key building, the
// sort or the load (the index then holds a part of the keys). On every path
// out no load of the index is active.
int load_index_keys(key_load* k);

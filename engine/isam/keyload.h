// keyload.h: loading one index (a file or a member) from the records of its
// fixed-length data file: every live record's key is built, the keys and
// their record positions are ordered by the external sort (sort.h) and
// loaded into the index in ascending order (load.h), every node filled. A
// key equal to the one before in an index without duplicates is refused and
// counted, not entered.
//
// Promises:
// - Deleted slots are skipped, and so is a resource record (by its space,
//   at least one slot); the scan reads nothing past the logical end.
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

#include <cstdint>

struct key_load {
    global_state* gs;
    int data_file;           // open fixed-length data file
    int keyno;               // open, empty index registered for data_file
    const char* folder;      // where the sort's work files go
    uint8_t* work;           // key_load_work_size(record length) bytes
    rebuild_progress progress;   // may be null
    void* context;
    int phase;               // passed to progress
    uint32_t refused;        // out: keys refused as duplicates
};

// The folder of file `name` into out (FILE_NAME_SIZE bytes; empty for the
// current one): where the sort's work files for its set go.
void key_load_folder(const char* name, char* out);
// The bytes of the work buffer a load of a data file with this record length
// needs.
uint32_t key_load_work_size(uint32_t record_length);
// Loads the keys: 0, or the first error of the reads, the key building, the
// sort or the load (the index then holds a part of the keys). On every path
// out no load of the index is active.
int load_index_keys(key_load* k);

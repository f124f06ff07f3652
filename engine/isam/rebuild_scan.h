// rebuild_scan.h: what the rebuild's scans of a data file or a superfile
// host share: the file read and written through its own system handle (the
// engine's checks at open would refuse what is to be repaired), the
// resource records a scan met and the rings relinked from them; and the
// scan of a variable-length data file (rebuild_var.cpp) with the loading of
// keys from its records.
//
// The variable-length repair promises:
// - Everything that can refuse it is checked before the first write: the
//   node size (0, not whole sectors, above the engine's or disagreeing with
//   the node area: E_NODE_SIZE_TOO_LARGE), the work memory
//   (E_REBUILD_RECORD_TOO_LONG).
// - A header is taken as a chunk only when its mark is known and it holds
//   its header and data and ends inside the file (vrec_header_fits), a
//   resource record only when its header and id fit as well, an old
//   space-index node only with the node length; anything else is damaged:
//   the bytes up to the next header that is an active record or a resource
//   become one free chunk, or, when none follows, the file ends before them.
//   Every step moves forward by at least a header, so the scan ends, and it
//   reads nothing outside the file.
// - Free chunks that follow each other become one; an active record without
//   data and an old space-index node become free space; every free chunk is
//   then listed in a new space index, built behind logical_end as the scan
//   left it.
// - The header carries update_flag 0xFF from the first write until the
//   space index is complete and the file closed.
//
// Callers: rebuild.cpp, host_rebuild.cpp and keyload.cpp only.
#pragma once
#include "engine/core/header.h"
#include "engine/core/state.h"
#include "engine/isam/rebuild.h"
#include "platform/kernel/kernel.h"

#include <cstdint>

struct key_load;
struct sort_control;

// The data file through its system handle; `length` its length in bytes.
struct rebuild_file {
    HFILE f;
    uint32_t length;
};
// 0 or E_READ: past `length` (system_io_code untouched), or the system's
// read failed or came short (system_io_code set).
int rebuild_read(rebuild_file* r, uint32_t position, void* data, uint32_t bytes);
// 0, E_SEEK or E_WRITE (system_io_code set).
int rebuild_write(rebuild_file* r, uint32_t position, const void* data, uint32_t bytes);
// What was written to the disk: 0 or E_SAVE.
int rebuild_commit(rebuild_file* r);

// Clears in *h what only superfiles and their members use (kinds, member
// counts and numbers, identifiers, directory, header position) and takes
// its modes from the description's data mode `mode`: a damaged field there
// would make every later open refuse the repaired file.
void rebuild_plain_header(file_header* h, uint16_t mode);

// The resource records a scan met; `owner` is the member identifier of the
// record's file in a host (0: the host's own, or a data file's).
struct rebuild_resource {
    uint32_t owner, type, number, length, position;
};
struct rebuild_ring {
    global_state* gs;
    rebuild_resource* found;
    uint32_t count, capacity;
};
// Notes a resource record: 0 or E_REBUILD_RECORD_TOO_LONG (no memory).
int rebuild_note_resource(rebuild_ring* ring, uint32_t owner, uint32_t type, uint32_t number, uint32_t length,
                          uint32_t position);
// Orders the records noted by (owner, type, number), in the order noted
// where those are equal, and of two with the same owner and id keeps the
// longer (the later one when equally long) in the list: the other stays in
// the file unlinked.
void rebuild_ring_order(rebuild_ring* ring);
// Links the n records at f, the anchor first, into one ring in that order,
// writing only the links that differ: 0 or the I/O errors.
int rebuild_link_ring(rebuild_file* file, const rebuild_resource* f, uint32_t n);
// Relinks the records noted (all of one owner) into one ring in ascending
// (type, number) order (rebuild_ring_order). *anchor gets the anchor's
// position, 0 when no record or no anchor (0, 0) was noted: the records
// are then linked behind a new anchor by rebuild_link_behind_anchor.
// Returns 0 or the I/O errors.
int rebuild_relink(rebuild_ring* ring, rebuild_file* file, uint32_t* anchor);
// Links the records noted (none of them an anchor) behind the anchor that
// resources were enabled with in the open file `data`, in their order.
// Returns 0 or the I/O error.
int rebuild_link_behind_anchor(file_control_block* data, rebuild_ring* ring);
void rebuild_ring_free(rebuild_ring* ring);

// The variable-length repair of the data file open in `file`, whose header
// (decoded in *h, its version, kind and length checked by the caller) is
// repaired with `mode`, `record_length` and `extension` from the
// description (the fields of superfiles cleared); the
// header, the chunks and the ring are rewritten through `file`, then the
// file is opened at number `d` under `name` and its free chunks are listed
// in its space index. counts gets the records kept and the damaged places
// repaired. Returns 0, E_NODE_SIZE_TOO_LARGE, E_REBUILD_RECORD_TOO_LONG,
// E_SAVE, or the error of a read, write, open or
// key insertion. The engine's file is closed on return; the system handle
// has been closed (file->f is HFILE_ERROR) once the first pass finished.
int rebuild_variable_file(global_state* gs, rebuild_file* file, file_header* h, uint16_t mode, uint16_t record_length,
                          uint16_t extension, int d, const char* name, rebuild_ring* ring, rebuild_counts* counts,
                          rebuild_progress progress, void* context);

// Every active record of a variable-length data file into the sort, for
// load_index_keys (keyload.h): 0, E_BAD_VARIABLE_MARK (a header that is
// not a chunk), E_REBUILD_RECORD_TOO_LONG (no memory for a record), or the
// error of a read, the key building or the sort.
int key_load_feed_variable(key_load* k, sort_control* sort);
// Every live record of a superfile member (fixed or variable length) into
// the sort, along the member's record chain from its newest record: 0,
// E_VREC_NOT_ACTIVE (the chain does not end within the records its host can
// hold), E_REBUILD_RECORD_TOO_LONG, or the error of a header read (a link
// outside the host's chunks), the key building or the sort.
int key_load_feed_member(key_load* k, sort_control* sort);

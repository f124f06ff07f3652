// rebuild.h: repairing an ISAM file set after a crash: the data file's
// header, delete chain, live count and resource ring made again from a scan
// of its records, every index file deleted and created again (an index file
// that carries resources of the application's keeps them) and every index
// loaded from the records through the external sort (sort.h). The exported
// calls (RBLIFIL, RBLIFILX) are in lxdsqarn.h.
//
// Promises:
// - Everything that can refuse the whole call is checked before the first
//   write: the description (more than 32 indexes 107; a fixed record length
//   below 5 21), the data file's header (version 43, superfile host 48,
//   fixed against variable length 122, record length 198 when the header's
//   is plausible and differs from the description's, a variable-length
//   file's node size 40), and every index file kept for its resources
//   against the description's member count (124).
// - A variable-length data file is repaired as rebuild_scan.h says: its
//   chunks taken only where their headers fit the file, damaged bytes made
//   free space, free chunks merged and listed in a new space index.
// - The scan reads nothing outside the file and visits each slot once: a
//   slot that begins with the resource mark is taken as a resource record
//   only when both mark bytes are there and its space is a positive
//   multiple of the record length that holds its header and data and ends
//   inside the file; otherwise it is damaged and becomes a deleted slot.
//   The scan ends at the last whole slot; logical_end never passes the file.
// - A set stored in a superfile host: its data member is only opened (the
//   host's rebuild, QNSBLDX, repairs the host's chunks), its keys are read
//   along the member's record chain; an index file that is a member is kept
//   when it holds no key and agrees with the description (as the host's
//   rebuild leaves it), else deleted through its host and made again. A
//   host that the opens of members opened is closed again at the end.
// - The data file's header carries update_flag 0xFF from the first write of
//   the repair until the file is committed with its new chains, so a
//   rebuild that is interrupted is detected and may simply be run again.
// - Sort work files lie in the set's own folder and are gone when the call
//   returns, however it ends.
//
// Callers: the exported calls and the lxq tool (through rebuild_set, which
// also reports progress and counts).
#pragma once
#include "engine/core/lxdsqarn.h"
#include "engine/core/state.h"

#include <cstdint>

// What a rebuild did: records the data file holds afterwards, slots found
// damaged and made deleted (in a variable-length file: damaged stretches
// made free space), keys refused as duplicates (over all indexes); and,
// summed over the indexes' sorts, the runs written to work files, the merge
// passes before each final merge and the work files created.
struct rebuild_counts {
    uint32_t records_kept;
    uint32_t records_damaged;
    uint32_t keys_refused;
    uint32_t sort_runs;
    uint32_t merge_passes;
    uint32_t work_files;
};
// Progress: `done` of `total` steps (records scanned, then keys loaded per
// index); `phase` 0 for the data file, 1 + i for index i.
typedef void (*rebuild_progress)(void* context, int phase, uint32_t done, uint32_t total);

// RBLIFILX with counts and progress (both may be null). Returns isam_error
// (0, or E_KEY_EXISTS when keys were refused as duplicates and nothing else
// failed), with isam_file the file concerned.
int rebuild_set(global_state* gs, IFIL* ifil, const char* data_ext, const char* index_ext, rebuild_counts* counts,
                rebuild_progress progress, void* context);

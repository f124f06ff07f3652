// host_rebuild.h: repairing a superfile host after a crash or damage: its
// header reset, every chunk of the host checked, each member's record chain
// and counts made again from the chunks that carry its identifier, the
// member header areas found and every member's name entered in a new
// directory, the free space given back (to the host's space index, and to
// each variable-length member's own), the old nodes of the directory and of
// every index member released, and the resource rings of the host and of
// every member relinked. The exported call (QNSBLDX) is in lxdsqarn.h.
//
// Index members come back empty (their nodes on their deleted-node lists):
// an ISAM set stored in the host is rebuilt with RBLIFIL afterwards, which
// loads its indexes from its records again.
//
// Promises:
// - Everything that can refuse the whole call is decided in a first pass
//   that only reads: the host's header (version 43, not a host 48, node size
//   above the engine's 40 or below it 417, max_name_length 418), two header
//   areas with one name (2), no directory (462), no memory (120), no free
//   file numbers (485). A refused call writes nothing.
// - A chunk header is taken as a chunk only when vrec_header_fits holds for
//   it (chunk.h) and its mark is known; otherwise the bytes up to the next
//   header that carries the record or resource mark and fits become one
//   free chunk, or, when none follows, the host ends there. So every step
//   moves forwards, nothing outside the file is read, and logical_end never
//   passes the file.
// - A header area is a member's only when its header passes the checks an
//   open inside the host makes (kind, position, identifier, version, node
//   size, at most 31 further members whose headers lie inside the area);
//   an area whose header was never written (a creation stopped before it)
//   becomes free space; any other is left as it is, not entered, and
//   counted as damaged (its member's chunks are left alone).
// - The host's header carries update_flag 0xFF from the first write of the
//   second pass until the repair is on disk, so an interrupted rebuild is
//   refused at open (14) and may simply be run again; every decision of the
//   scan reads the same from a host it has already rewritten.
// - At most the host, its directory and one group of members are open at
//   once: a member is opened only to list its free chunks in its own space
//   index, in groups as large as the free file numbers allow.
//
// Callers: the exported call and the lxq tool (through host_rebuild, which
// also reports progress and counts).
#pragma once
#include "engine/core/state.h"

#include <cstdint>

// What a host rebuild did.
struct host_rebuild_counts {
    uint32_t members;          // members found and entered in the directory
    uint32_t records;          // live records of the data members (fixed and variable length)
    uint32_t index_members;    // index files emptied (their nodes released)
    uint32_t damaged_chunks;   // damaged stretches and chunks made free space
    uint32_t damaged_areas;    // header areas left out as damaged or unfinished
    uint32_t resources;        // resource records linked in the rings
    uint32_t free_chunks;      // free chunks listed in a space index
};
// Progress: `done` of `total` bytes of the host, `chunks` of its chunks
// seen so far in this phase; `phase` 0 for the pass that reads, 1 for the
// pass that writes, 2 for the members.
typedef void (*host_rebuild_progress)(void* context, int phase, uint32_t done, uint32_t total, uint32_t chunks);

// QNSBLDX with counts and progress (both may be null). Returns 0 or the
// error (also left in error_code and isam_error): E_NULL_FILE_NAME (130),
// E_OPEN_FAILED (12), E_VERSION (43), E_WRONG_FILE_TYPE (48),
// E_NODE_SIZE_TOO_LARGE (40), E_PAGE_SIZE (417), E_MAX_NAME (418),
// E_KEY_EXISTS (2: two members of one name), E_NO_DIRECTORY (462),
// E_REBUILD_RECORD_TOO_LONG (120: no memory), 485 (no free file numbers),
// the I/O errors, and the errors of the host's normal open and of the
// directory and space-index insertions. The host is closed afterwards.
int host_rebuild(global_state* gs, const char* host_name, const char* password, host_rebuild_counts* counts,
                 host_rebuild_progress progress, void* context);

// files.h: the life of a file number: creating data and index files,
// opening them with the header checks, closing and deleting them, and the
// rules every changing call follows (write check, first-change marker,
// header writes). The exported calls (CREDAT, CREDATX, CREIDX, CREIDXX,
// OPNFIL, OPNFILX, CLSFIL, DELFIL) are in lxdsqarn.h.
//
// Promises:
// - The first change of a clean file writes update_flag 0xFF into its header
//   and commits the file to disk before any other change of it is written; a
//   clean close writes the data, commits, and only then writes the header
//   with update_flag 0. A file that was changed and not closed is therefore
//   refused at the next open (E_CORRUPT_AT_OPEN) unless opened with
//   FM_OPEN_DIRTY, and keeps 'R' in its header from then on.
// - A close that fails leaves the file open with nothing lost; it may be
//   closed again. A refused open leaves every block it used free and writes
//   nothing.
// - A file opened and closed without a change keeps its header bytes
//   exactly (unless the open changed its mode word).
//
// Superfile members and the directories of superfile hosts are created and
// opened here at the place engine/core/superfile.h finds for them inside
// their host; resources and definition blocks are reached through
// engine/core/resources.h. Callers: the engine core, index and ISAM layers.
#pragma once
#include "engine/core/state.h"

#include <cstddef>
#include <cstdint>

// The longest file name the engine keeps, in bytes: a longer name given to
// create or open is cut to this length.
inline constexpr size_t FILE_NAME_LONGEST = 254;

// Before every change to a file: 0, E_READ_ONLY (read-only mode) or
// E_TRAN_MODE_CONFLICT (transaction mode 0x0010 while no rebuild runs). Sets
// error_code when it fails.
int files_write_check(const file_control_block* fcb);
// Before the first write of every change (on the file's host): a clean file
// without FM_WRITE_THROUGH gets update_flag 0xFF, its header written and the
// file committed. Returns 0, the header's write error or E_SAVE (commit
// failed); after a failure the next change writes and commits once more.
int files_first_change(file_control_block* fcb);
// Writes the header image: all 128 bytes at header_position when the host
// is a fixed-length data file, else bytes 12..127 at header_tail_position.
// 0 or the I/O error.
int files_write_header(file_control_block* fcb);
// Keeps a file whose contents no longer agree with each other unclean: a
// writable file's header gets update_flag 'R', so that every open refuses it
// (E_CORRUPT_AT_OPEN) until it is rebuilt. The header is written at once when
// it can be, else by the close, which writes the header of a file not clean.
// `fcb` is the block whose header the opens check (not an index member).
void files_keep_unclean(file_control_block* fcb);
// Deletes a file the caller made and gives up (a create that failed part
// way) as DELFIL does; when DELFIL's close stops at a failed write, a plain
// file is closed all the same (nothing of it is kept) and deleted. Returns
// 0 or DELFIL's error (for a plain file then the system delete's, 55).
int files_discard(int16_t filno);
// Writes header bytes 0..11 (physical_end, delete_chain_head, logical_end)
// at header_position. 0 or the I/O error.
int files_write_allocation(file_control_block* fcb);
// Reads the 128 header bytes at header_position (through the host's handle)
// and decodes them into *out. 0 or the I/O error (E_READ for a short file).
int files_read_header(file_control_block* fcb, file_header* out);
// The checks of a header read at open, in their order (the first failure
// wins): E_UNKNOWN_FILE_TYPE, E_NODE_SIZE_TOO_LARGE, E_WRONG_FILE_TYPE,
// E_PAGE_SIZE, E_MAX_NAME, E_VERSION, E_KEY_TOO_LONG, E_COMPACTED,
// E_BAD_MEMBER_INFO, E_MODE_CONFLICT; then, for a fixed-length data file,
// E_RECORD_TOO_SHORT (record length below RECORD_LENGTH_MIN) and, for a
// plain one, E_UNKNOWN_FILE_TYPE (a logical end that is not the header area
// and whole slots below 2^31); 0 when all pass. `open_mode` is the filmod given to the
// open.
int files_check_header(const file_header* h, uint16_t open_mode);
// Closes the open file `fcb` (member 0) and its members, as CLSFIL does.
// With `force`, errors do not stop the close: every block ends free, the
// handle is closed and the file's cached pages are dropped (STPUSR).
int files_close(file_control_block* fcb, bool force);
// Tells the layers above that `fcb` starts or stops holding a file, so that
// they forget what they keep of it (the forget entries of layer_ops.h).
// Core calls it at create, open, CREMEM, close and a refused open.
void files_forget_layers(global_state* gs, file_control_block* fcb);
// STPUSR's first step: closes every open file with `force`, superfile
// members and plain files before superfile hosts. Close failures are
// ignored.
void files_close_all(global_state* gs);
// The first open block (member 0, holding a handle) whose name matches
// `name`: the parts before '!' compared without regard to letter case, the
// rest exactly. Null if none.
file_control_block* files_find_open(const char* name);
// True when `name` names a superfile member (a '!' after its first character).
bool files_is_member_name(const char* name);
// The separator between host and member names ('!').
char files_separator(void);
// Length of the host part of `name`: up to the separator after its first
// character, the whole name when there is none.
size_t files_host_part_length(const char* name);

// ---- files inside a superfile host -------------------------------------------------
// Where a member or a directory lies inside its host: the host, the
// position of its header there and the bytes of its header area from that
// position on (room for the headers of an index's additional members); for
// a new one also its identifier and kind.
struct file_place {
    file_control_block* host;
    uint32_t header_position;
    uint32_t room;
    uint32_t member_id;     // creation: superfile_member_id of the new file
    uint16_t kind;          // SUPERFILE_MEMBER or SUPERFILE_DIRECTORY
};
// What CREDAT and CREIDX create: a data file (record length, fixed unless
// the mode has FM_VARIABLE) or an index (key length, key type, duplicate
// flag, additional members), with its growth step and filmod.
struct new_file {
    bool is_index;
    int record_length;  // as the caller gave it: negative ones are refused
    int key_length;
    int key_type;
    int duplicates;
    int members;
    uint16_t growth;
    uint16_t mode;
};
// The refusals of creating `nf` that depend on nothing but its arguments:
// E_RECORD_TOO_SHORT (fixed record below 5 bytes, or any negative record
// length), E_BAD_MEMBER_INFO,
// E_KEY_TOO_LONG_FOR_NODE, E_KEY_TOO_LONG, E_BAD_KEY_TYPE, E_MODE_CONFLICT
// for nodes of `node_size` bytes; 0 when creation may go on.
int files_check_new(const global_state* gs, const new_file* nf, uint32_t node_size);
// Creates `nf` at file number f inside the host at `place`: the header at
// place->header_position (written through the host's handle), no
// operating-system file, no pre-fill; an index's additional members are
// reserved ('m'). Returns 0, E_FILE_NUMBER_RANGE, E_FILE_NUMBER_IN_USE, the
// refusals of files_check_new, E_USER_ALLOC, the header writes' errors
// (the block is then open, as after a plain create whose header write
// failed).
int files_create_in(global_state* gs, int f, const char* name, const new_file* nf, const file_place* place);
// Opens the member or directory at `place` as file number f (free) with
// `mode` (FM_PERMANENT is added; no handle of its own). Beside the header
// checks of files_check_header: E_UNKNOWN_FILE_TYPE (the header is not of
// that kind, position or identifier), E_BAD_MEMBER_INFO (its additional
// members' headers do not fit its header area), E_PAGE_SIZE (the node size
// of an index or variable-length file is not the host's less a record
// header). A refused open leaves every block it used free.
int files_open_in(global_state* gs, int f, const char* name, uint16_t mode, const file_place* place);
// The checks an open inside a host makes of the header `h` found at
// `header_position` of a header area with `room` bytes from there on, in
// the host whose header is `host`, for a file of `kind` (SUPERFILE_MEMBER or
// SUPERFILE_DIRECTORY) opened with `open_mode`: files_check_header's, the
// key type (E_BAD_KEY_TYPE), then E_UNKNOWN_FILE_TYPE (another kind,
// position or identifier, a member's above host->member_last_record, a
// directory that is not the host's index of names), E_BAD_MEMBER_INFO
// (further members' headers past the room), E_PAGE_SIZE (the node size is
// not the host's less a record header). 0 when an open would take it.
int files_check_placed_header(const file_header* h, const file_header* host, uint16_t kind, uint32_t header_position,
                              uint32_t room, uint16_t open_mode);
// The checks an open makes of the header of further index member k:
// E_BAD_KEY_TYPE, E_UNKNOWN_FILE_TYPE (not an index), E_NODE_SIZE_TOO_LARGE,
// E_KEY_TOO_LONG, E_BAD_MEMBER_INFO (another member number), or 0.
int files_check_member_header(const file_header* h, int k);
// Gives up an open file inside a host: its blocks (members and reserved
// ones included) are free again and hold nothing; nothing is written.
void files_abandon_in(global_state* gs, file_control_block* fcb);

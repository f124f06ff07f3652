// superfile.h: superfile hosts and their members. A host is a
// variable-length data file (superfile_kind 1) whose records hold many
// logical files, its members: fixed- and variable-length data files and
// index files named HOST!MEMBER, each with its own header, records and
// nodes, all records of the host. The member directory, an index inside
// the host (identifier 1, at the host's file number + 1 while the host is
// open), maps member names to the positions of their headers.
//
// Member header area: one active record of the host (identifier 0) per
// member, behind its 18-byte record header, little-endian:
//   off                      size              content
//    0                       max_name_length   member name, padded with blanks (0x20)
//    max_name_length         128               header of the member (header_position is here)
//    max_name_length + 128k  128               header of additional index member k (0xFF until CREMEM)
// max_name_length is the host's (128, or 255 with nodes of 1024 bytes or
// more). The directory's header area has no name (its name bytes are not
// written); the directory is not entered in itself.
//
// Member names: the host's name (compared without regard to letter case),
// the separator '!' and the member's name (compared exactly). A member
// name is 1..max_name_length bytes; a full name with the separator at its
// end or more than once, or a member name ending in a blank (which the
// padding would make equal to the name without it), is refused with
// E_BAD_FILE_NAME, a longer one with E_MAX_NAME, before anything is read or
// allocated.
//
// Promises:
// - A refused creation changes nothing in the host but what its failure
//   cannot take back (the identifier counter only grows): its header area
//   is given back, and its name leaves the directory before that.
// - A deleted member's header area is marked free (0xFDFD) before its name
//   leaves the directory; its records and nodes stay in the host, and its
//   identifier is never handed out again.
// - Keys of the directory are checked before they are followed: a key that
//   leads outside the host or to a record that is not that member's header
//   area is an error, never a read outside the file.
//
// The work that stands on the index (the directory's search, insertion and
// removal, records of the host's space) goes through the index layer's
// entries of the operations table (layer_ops.h); without them every call
// here that needs one returns E_UNSUPPORTED. Callers: engine/core/files.cpp
// (CREDAT, CREIDX, OPNFIL, DELFIL).
#pragma once
#include "engine/core/files.h"

#include <cstdint>

// Creates member `name` (HOST!MEMBER) described by `nf` at file number f
// inside its open host: its header area, its header, its name in the
// directory. FM_PERMANENT is added to the mode. Returns 0 (the member is
// open, marked created in a superfile; the caller enables its resources),
// or: E_HOST_NOT_OPEN (no open file has the host's name), E_NESTED_SUPERFILE
// (nf asks for a host), E_NOT_SUPERFILE (the file of that name is not a
// host with its directory open), E_BAD_FILE_NAME, E_MAX_NAME,
// E_FILE_NUMBER_RANGE, E_FILE_NUMBER_IN_USE, the refusals of
// files_check_new, E_DATA_EXISTS / E_INDEX_EXISTS (the name is in the
// directory), E_UNSUPPORTED (no index layer), and the errors of allocation,
// the directory and the header writes.
int superfile_create_member(global_state* gs, int f, const char* name, const new_file* nf);

// Creates the member directory of the new host `host` at its file number
// + 1 (identifier 1). Returns 0 or the errors of superfile_create_member's
// steps; the caller deletes the host when it fails.
int superfile_create_directory(global_state* gs, file_control_block* host);

// Where member `name` lies: its open host (with its directory), the header
// position the directory holds for it, checked against its header area.
// Returns 0 with *place set, or: E_HOST_NOT_OPEN (no open host of that
// name with its directory open), E_BAD_FILE_NAME, E_MAX_NAME,
// E_OPEN_FAILED (the directory does not hold the name), E_POSITION_PAST_END
// (the directory's key leads outside the host), E_BAD_VARIABLE_MARK (it
// leads to a record that is not this member's header area), E_UNSUPPORTED,
// the directory's and I/O errors.
int superfile_member_place(global_state* gs, const char* name, file_place* place);

// Opens the directory of the host `host`, just opened at f, at f + 1, with
// the host's mode without FM_VARIABLE and FM_SUPERFILE, and links the two.
// Returns 0, E_FILE_NUMBER_RANGE (f + 1 is no file number),
// E_FILE_NUMBER_IN_USE, E_POSITION_PAST_END / E_BAD_VARIABLE_MARK (the
// directory's position is not a header area of the host), or the errors of
// files_open_in. On failure the host is left as it was (the caller
// abandons it).
int superfile_open_directory(global_state* gs, file_control_block* host);

// After member `name`, whose header lay at `header_position` of `host`,
// was closed: marks its header area free, then removes its name from the
// directory (a failure there puts the header area back). Returns 0,
// E_HOST_NOT_OPEN (the host's directory is not open), E_OPEN_FAILED (the
// name is not in the directory), E_BAD_VARIABLE_MARK (the directory holds
// another position for it, or its header area is not one), the write
// check's, the directory's and I/O errors.
int superfile_delete_member(global_state* gs, file_control_block* host, const char* name, uint32_t header_position);

// After E_HOST_NOT_OPEN: opens the host named in `name` (the part before
// the separator) at the lower number of the highest pair of consecutive
// free file numbers whose upper number is at most max_files - 4, with
// `mode` plus 0x1001 (shared), so that the call can be tried once more.
// Returns 0 or E_HOST_NOT_OPEN (no such pair, its lower number is f, or
// the host does not open).
int superfile_open_host_for(global_state* gs, int f, const char* name, uint16_t mode);

// The open member directory of `host`, or null when `host` is not a host
// or its directory is not open.
file_control_block* superfile_directory_of(file_control_block* host);

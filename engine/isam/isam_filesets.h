// isam_filesets.h: ISAM file sets: the calls that create, open, close and
// delete a data file with its indexes as one set (CREIFIL, CREIFILX,
// OPNIFIL, OPNIFILX, OPNRFIL, OPNRFILX, CLIFIL, DELIFIL, CLRFIL, DELRFIL),
// the one that returns a set's stored description (GETIFIL), and the ones
// that start and stop the ISAM layer (INTISAM, INTISAMX, CLISAM), all
// declared in lxdsqarn.h.
//
// A create or open that fails part-way closes or deletes the files it
// opened or made and clears their table entries before it reports the
// error (_IERR: isam_error and isam_file). OPNRFIL builds the set from the
// description stored in its data file (isam_stored.h).
//
// Callers: the exported calls; the parameter-file calls start the engine
// with isam_start.
#pragma once
#include "engine/core/lxdsqarn.h"
#include "engine/core/state.h"
#include "engine/isam/isam_stored.h"
#include "engine/isam/isam_tables.h"

// How a description's indexes lie in files: whether index i starts a file,
// how many members follow a starting index, and the index whose file index
// i lives in.
struct index_plan {
    bool starts[ISAM_MAX_KEYS];
    int members[ISAM_MAX_KEYS];
    int host[ISAM_MAX_KEYS];
};
void plan_indexes(const IFIL* ifil, index_plan* p);
// What create, open and rebuild work out before touching a file: the plan
// and the extensions in effect (none for a superfile host; an extension
// given as blanks is none; an empty one is the engine's default).
struct set_names {
    index_plan plan;
    char dext[SD_EXTENSION_SIZE];
    char iext[SD_EXTENSION_SIZE];
};
void prepare_names(const global_state* gs, const char* data_ext, const char* index_ext, const IFIL* ifil,
                   set_names* sn);
// Copies at most size - 1 bytes of s (null: none) into out, zero-filled.
void copy_cut(char* out, const char* s, size_t size);
// base + ext into out (FILE_NAME_SIZE bytes), the base cut so that the name
// stays below 256 characters.
void make_name(char* out, const char* base, const char* ext);
// The file name of index i (which starts a file): its own index_file, else
// the set's name with the index extension.
void index_file_name(const IFIL* ifil, int i, const char* iext, char* out);
// Takes data file d into the ISAM tables with `status` and the description's
// field names; its index row is empty. 0 or E_FIELD_NAME_MEMORY.
int enter_data_file(global_state* gs, int d, int status, const IFIL* ifil);
// Creates every index of `ifil` at d + 1 .. (CREIDX for one that starts a
// file, CREMEM otherwise), registers it in d's row, installs its alternate
// sequence and pad bytes and gives it status 1. An index file whose number
// already holds an open file (with its members) is registered as it is.
// done[i] is set for each file created; *failed_file names the index
// concerned. Returns 0 or the first error; the row is not ended.
int create_indexes(global_state* gs, const IFIL* ifil, int d, const set_names* sn, bool* done, int* failed_file);
// The same with the indexes at key numbers first .. and in d's row from
// position `row` on (the indexes added to an open set).
int create_indexes_at(global_state* gs, const IFIL* ifil, int d, int first, int row, const set_names* sn, bool* done,
                      int* failed_file);
// CLRFIL (remove false) or DELRFIL (remove true) of the set at d.
int close_set(global_state* gs, int d, bool remove);

// INTISAMX with plain numbers: makes the default state block current when
// none is, then refuses an engine initialised already (E_ALREADY_INITIALIZED),
// `files` above 50 (E_PARAM_TOO_MANY_FILES) or of 48 or more
// (E_SORT_KEY_ROOM), each left in the block's isam_error; otherwise
// initialises the engine for `files` + 3 file numbers (INTREEX's errors; a
// count beyond 16 bits is a bad parameter) and resets the ISAM tables.
// Returns isam_error, or E_USER_ALLOC when no block could be made.
int isam_start(int buffers, int files, int sectors, int data_buffers, int init_options);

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

// INTISAMX with plain numbers: makes the default state block current when
// none is, then refuses an engine initialised already (E_ALREADY_INITIALIZED),
// `files` above 50 (E_PARAM_TOO_MANY_FILES) or of 48 or more
// (E_SORT_KEY_ROOM), each left in the block's isam_error; otherwise
// initialises the engine for `files` + 3 file numbers (INTREEX's errors; a
// count beyond 16 bits is a bad parameter) and resets the ISAM tables.
// Returns isam_error, or E_USER_ALLOC when no block could be made.
int isam_start(int buffers, int files, int sectors, int data_buffers, int init_options);

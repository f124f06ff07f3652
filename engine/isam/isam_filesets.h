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
// Callers: the exported calls.
#pragma once

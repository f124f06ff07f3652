// isam_params.h: ISAM parameter files: CREISAM, CREISAMX, OPNISAM and
// OPNISAMX (lxdsqarn.h) start the engine with the sizes a text file gives
// and create or open every data file, index file and index member it
// lists, at the file numbers it gives, registering them in the ISAM tables
// with status 1 (ISAM_STATUS_OTHER).
//
// The text is read as tokens (engine/core/runtime.h): blanks, line ends, a
// carriage return and every other control byte separate them, a ^Z byte
// ends the file; a token longer than 255 characters, or a number that does
// not fit its 16-bit field, makes the record it stands in unreadable (that
// record's error number). A file registers at most 32 indexes per data file
// and 1 to 12 segments per index, whatever its counts say.
//
// A call that fails after it started the engine deletes the files it
// created and closes the ones it opened, releases the engine's buffers and
// control blocks, and returns the engine to the not-initialised state; the
// state block stays current with isam_error and isam_file set. A failure
// before the engine was started by this call (no parameter file, a bad
// header, an engine initialised already) changes no engine.
//
// Callers: the exported calls.
#pragma once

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
// params_describe reads a parameter file the same way without starting an
// engine or touching a file, for a set that cannot be opened (the rebuild).
//
// Callers: the exported calls; the lxq tool (params_describe).
#pragma once
#include "engine/core/lxdsqarn.h"
#include "engine/core/runtime.h"
#include "engine/isam/isam_tables.h"

// One data file block of a parameter file as a set description: the IFIL
// with its IKEY and KSEG records (pointers into this record), every name as
// the text writes it. An index file's name and its growth step and mode
// are at the index that starts it; its members have none.
struct param_set {
    IFIL ifil;
    IKEY keys[ISAM_MAX_KEYS];
    KSEG segments[ISAM_MAX_KEYS][ISAM_MAX_SEGMENTS];
    int16_t key_numbers[ISAM_MAX_KEYS];
    int16_t index_growth[ISAM_MAX_KEYS];
    int16_t index_mode[ISAM_MAX_KEYS];
    char data_name[RT_TOKEN_SIZE];
    char index_files[ISAM_MAX_KEYS][RT_TOKEN_SIZE];
    char index_names[ISAM_MAX_KEYS][RT_TOKEN_SIZE];
    char first_field[RT_TOKEN_SIZE], last_field[RT_TOKEN_SIZE];
    int16_t sectors;   // the header's node sectors
};

// Reads the parameter file `file_name` and describes in *out its data file
// block whose file name `matches` accepts (called with each block's name
// and `context`), the first one. No engine is started and no file but the
// parameter file is opened. Returns 0, E_PARAM_OPEN (102), E_PARAM_HEADER
// (103), the error of an unreadable record (106, 107, 108, 109, 110, 111,
// 117, 180, 183, as the open gives them), or E_OPEN_FAILED (12: no block
// names a file that `matches` accepts).
int params_describe(const char* file_name, bool (*matches)(const char* name, void* context), void* context,
                    param_set* out);

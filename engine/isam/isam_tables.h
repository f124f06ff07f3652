// isam_tables.h: the ISAM tables in the state block, valid for a set from
// its create or open until its close: key_lists[d] holds the key numbers of
// data file d's indexes in IKEY order, ended by -1 when fewer than 32;
// isam_table[f] says whether f is an ISAM file and, for an index, its data
// file, null-key test and whether a key segment may lie beyond the fixed
// part; segment_table[k] holds index k's segments, a triple with offset -1
// after the last. An index i of a set opened at data file number d has key
// number d + 1 + i. The names in the entries are copies the tables own.
//
// Callers: the ISAM layer.
#pragma once
#include "engine/core/lxdsqarn.h"
#include "engine/core/state.h"
#include "engine/isam/isam_state.h"

#include <cstdint>

enum : int {
    ISAM_STATUS_NONE = 0,
    ISAM_STATUS_OTHER = 1,     // parameter file, or OPNIFIL with the data file open already
    ISAM_STATUS_IFIL = 3,
};

// Makes sure the ISAM tables belong to this engine life: the first use after
// initialisation resets every entry (status 0, no data file, no names, empty
// rows).
void isam_prepare_tables(global_state* gs);
// STPUSR's release of the tables (the release_isam operation): drops every
// entry; the next use resets them again. The owned copies are not freed:
// they go with the pools.
void isam_drop_tables(global_state* gs);
// The table entry of file number f, null when f lies outside the tables.
isam_entry* isam_entry_of(global_state* gs, int f);
// The data file number of an open ISAM data file `datno` known to the
// tables, checked: 0 with *data set, or E_WRONG_FILE_TYPE or the lookup's
// error.
int isam_data_file(global_state* gs, int datno, file_control_block** data);
// A copy of the NUL-terminated `s` in a sized block, for a name an entry
// owns; null when memory is short.
char* isam_copy_name(global_state* gs, const char* s);

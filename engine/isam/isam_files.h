// isam_files.h: file numbers and index registration for ISAM sets: the
// choice of the run of free file numbers a set takes, the entry of an index
// into the ISAM tables from its IKEY, and the re-examination of a data
// file's key segments after its field description changed.
//
// Callers: the ISAM layer (the re-examination also through the state's
// reexamine_key_segments operation, engine/core/layer_ops.h).
#pragma once
#include "engine/core/lxdsqarn.h"
#include "engine/core/state.h"

#include <cstdint>

enum : int {
    ISAM_RESERVED_FILES = 3,   // the top numbers kept for the rebuild utilities
};

// ---- file numbers -------------------------------------------------------------------
// The run of count + 1 free numbers the definition calls need: starting at
// `wanted`, or the lowest below the reserved numbers when `wanted` is -1.
// 0 with *start, or E_FILE_NUMBER_IN_USE (no such run) or E_NOT_INITIALIZED.
int isam_choose_numbers(global_state* gs, int wanted, int count, int* start);

// ---- registering an index -----------------------------------------------------------
// Enters index `keyno` (the i-th of data file `datno`) into the tables from
// its IKEY: 0, E_PARAM_TOO_MANY_SEGMENTS, E_BAD_IFIL (no segments),
// E_SEGMENT_LENGTH (the segments do not add up to the key length),
// E_KEY_NAME_MEMORY, or the schema test's error other than E_NO_SCHEMA.
int isam_register_index(global_state* gs, int datno, int i, int keyno, const IKEY* key);
// ---- an opened set against its description ----------------------------------
// Callers size record buffers, search targets and key buffers from the
// description; the engine sizes record reads from the data file's header
// and moves keys of the index's own length. An open refuses a set whose
// files say otherwise than the description.
// The data file's records are `record_length` bytes (a superfile host, which
// holds none, passes): E_OK or E_BAD_IFIL.
int isam_check_record_length(const file_control_block* data, int record_length);
// The index's keys are `key_length` bytes: E_OK or E_SEGMENT_LENGTH.
int isam_check_key_length(const file_control_block* index, int key_length);
// Re-examines every registered index of variable-length data file `datno`
// after its field description changed (needs_var_part).
int isam_reexamine(global_state* gs, int datno);

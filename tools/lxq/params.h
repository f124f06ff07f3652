// params.h: sets an ISAM parameter file describes (--params FILE). The
// engine starts from the file itself (its sizes), every file it lists is
// created (CREISAMX) or opened (OPNISAMX) at the numbers it gives, and a
// set's description is what the engine's ISAM tables hold after the open:
// a parameter file's sets store none of their own. It is given the form of
// a stored description (rawfile.h), so the commands read it as they read
// one: every index with its key and segments, the file name of each index
// file at its first index, no field names and no extensions.
//
// Uses the statically linked engine's tables (isam_state.h) and control
// blocks (state.h) besides its exported calls.
#pragma once
#include "tools/lxq/rawfile.h"

#include <cstdint>
#include <string>
#include <vector>

struct params_set {
    int16_t datno = -1;
    std::string path;               // the data file, as the parameter file names it
    stored_description desc;
    std::vector<int16_t> keynos;    // each index's file number, in the set's order
};

// Creates every file the parameter file `params` lists (the engine stopped
// again afterwards) and says what was made: EXIT_OK, or EXIT_FAILED with
// the engine's error and the file it names (nothing of it then left).
int params_create(const std::string& params);
// Opens every file `params` lists and finds the data file `set` among them
// (by the name the parameter file gives it, or another name of the same
// file): EXIT_OK with *out, the engine running (search targets in key
// form) until engine_stop; or EXIT_FAILED with the message printed and the
// engine stopped.
int params_open(const std::string& params, const std::string& set, params_set* out);

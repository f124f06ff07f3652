// index_layer.h: the index layer's entries of core's operations table
// (engine/core/layer_ops.h): the variable-length space manager's chunks for
// resource records, the variable-length writer WRTREC uses, allocation and
// freeing of records for superfiles, the member directory's search,
// insertion and removal, the finish of a bulk load and the write of an
// index's node buffers at its close, and forgetting a file's traversal
// position, insertion hint and bulk load.
//
// Callers: the calls that start the engine (engine/isam/engine_start.h),
// before core initialises the block; programs that stop at the index layer.
#pragma once
#include "engine/core/state.h"

// Fills in the index layer's entries of gs->ops and sets the layer's state
// that is not zero when empty (no index being loaded). Set even when the
// engine turns out to be initialised already, as INTREEX's fixed values are.
void index_layer_install(global_state* gs);

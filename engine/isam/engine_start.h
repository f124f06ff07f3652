// engine_start.h: starting the engine. The exported INTREE and INTREEX
// (lxdsqarn.h; INTISAM and INTISAMX call INTREEX) live here, at the top of
// the layers, because starting the engine installs every layer's entries of
// core's operations table (engine/core/layer_ops.h) before core initialises
// the block. Nothing is installed by a static initialiser.
//
// Callers: the exported calls; tests that start a block by hand.
#pragma once
#include "engine/core/state.h"

// Fills in every entry of gs->ops, the index layer's (index_layer_install)
// and the ISAM layer's, sets the layers' state that is not zero when empty
// (no set positioned, no active set, the lock table's chain count) and
// sizes the ISAM layer's pool kinds. Set even when the engine turns out to
// be initialised already, as INTREEX's fixed values are.
void engine_install_layers(global_state* gs);

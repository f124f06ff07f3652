// engine_start.cpp: INTREE and INTREEX, and the installation of the layers'
// operations.
#include "engine/isam/engine_start.h"

#include "engine/index/index_layer.h"
#include "engine/isam/isam_files.h"
#include "engine/isam/isam_tables.h"

void engine_install_layers(global_state* gs) {
    index_layer_install(gs);
    layer_ops& ops = gs->ops;
    ops.reexamine_key_segments = isam_reexamine;
    ops.release_isam = isam_drop_tables;
}

extern "C" int16_t INTREE(int16_t node_buffers, int16_t files, int16_t sectors) {
    return INTREEX(node_buffers, files, sectors, node_buffers, 33, 0, 0, 0, 0, 0, 0);
}

extern "C" int16_t INTREEX(int16_t node_buffers, int16_t files, int16_t sectors, int16_t data_pages,
                           int16_t options, int16_t, int16_t, int16_t, int16_t, int16_t, int16_t) {
    int rc = state_make_current();
    if (rc != 0) return static_cast<int16_t>(rc);
    engine_install_layers(state_current());
    return static_cast<int16_t>(state_initialize(node_buffers, files, sectors, data_pages, options));
}

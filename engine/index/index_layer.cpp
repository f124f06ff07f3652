// index_layer.cpp: the index layer's entries of the operations table.
#include "engine/index/index_layer.h"

#include "engine/index/index_state.h"
#include "engine/index/node_pool.h"
#include "engine/index/varlen.h"

namespace {

// A chunk for the engine's own use and what it occupies.
int chunk_allocate(global_state* gs, file_control_block* fcb, uint32_t length, uint32_t* position, uint32_t* total) {
    uint32_t p = 0;
    int rc = varlen_allocate(gs, fcb, VARLEN_INTERNAL, length, false, false, &p);
    if (rc) return rc;
    vrec_header h;
    rc = vrec_read_header(fcb, p, &h);
    if (rc) return rc;
    *position = p;
    *total = h.total;
    return E_OK;
}

int chunk_free(global_state* gs, file_control_block* fcb, uint32_t position) {
    return varlen_free(gs, fcb, VARLEN_INTERNAL, position);
}

void forget_file(global_state*, file_control_block* fcb) { *index_file_of(fcb) = index_file_state{}; }

}  // namespace

void index_layer_install(global_state* gs) {
    layer_ops& ops = gs->ops;
    ops.chunk_allocate = chunk_allocate;
    ops.chunk_free = chunk_free;
    ops.write_variable_record = varlen_write;
    ops.close_index_nodes = pool_close_nodes;
    ops.forget_index_file = forget_file;
    index_state_of(gs)->load_keyno = -1;
}

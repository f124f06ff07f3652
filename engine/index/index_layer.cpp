// index_layer.cpp: the index layer's entries of the operations table.
#include "engine/index/index_layer.h"

#include "engine/core/errors.h"
#include "engine/index/delete.h"
#include "engine/index/index_state.h"
#include "engine/index/insert.h"
#include "engine/index/load.h"
#include "engine/index/node_pool.h"
#include "engine/index/search.h"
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

// A control block starts or stops holding a file: its traversal position
// and insertion hint go, and so does a load of it that a forced close could
// not finish.
void forget_file(global_state* gs, file_control_block* fcb) {
    *index_file_of(fcb) = index_file_state{};
    load_forget(gs, fcb->file_number);
}

// The close of an index file (file numbers first..last): an active load of
// one of its members is finished before the node buffers are written; the
// buffers are written and freed even when that fails (a forced close goes
// on), and the first error is returned. A forced close gives up the buffers
// whose writes failed: its file numbers are free afterwards, and a file
// created or opened at them must not find that file's nodes.
int close_nodes(global_state* gs, int first, int last, bool discard) {
    int rc = load_finish_at_close(gs, first, last);
    int written = pool_close_nodes(gs, first, last);
    if (discard && written != E_OK) pool_discard_nodes(gs, first, last);
    return rc != E_OK ? rc : written;
}

// The member directory: an exact search, and the directory's own add mode
// (ADD_DIRECTORY, which the insertion requires of a directory).
int directory_find(global_state* gs, file_control_block* directory, const uint8_t* key, uint32_t* position) {
    gs->error_code = 0;
    *position = tree_search(gs, directory, key, FIND_EQUAL, nullptr);
    return current_error();
}

int directory_add(global_state* gs, file_control_block* directory, const uint8_t* key, uint32_t position) {
    return add_key(gs, directory, key, position, ADD_DIRECTORY);
}

int directory_remove(global_state* gs, file_control_block* directory, const uint8_t* key, uint32_t position) {
    return delete_key(gs, directory, key, position, 0);
}

}  // namespace

void index_layer_install(global_state* gs) {
    layer_ops& ops = gs->ops;
    ops.chunk_allocate = chunk_allocate;
    ops.chunk_free = chunk_free;
    ops.write_variable_record = varlen_write;
    ops.allocate_record = varlen_allocate;
    ops.free_record = varlen_free;
    ops.directory_find = directory_find;
    ops.directory_add = directory_add;
    ops.directory_remove = directory_remove;
    ops.close_index_nodes = close_nodes;
    ops.forget_index_file = forget_file;
    index_state_of(gs)->load_keyno = -1;
}

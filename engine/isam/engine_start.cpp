// engine_start.cpp: INTREE and INTREEX, and the installation of the layers'
// operations.
#include "engine/isam/engine_start.h"

#include "engine/core/memory.h"
#include "engine/index/index_layer.h"
#include "engine/isam/isam_batches.h"
#include "engine/isam/isam_files.h"
#include "engine/isam/isam_locks.h"
#include "engine/isam/isam_sets.h"
#include "engine/isam/isam_state.h"
#include "engine/isam/isam_tables.h"

namespace {

// STPUSR's release of the ISAM layer: every batch is cancelled and the
// batch and set slots are freed (a large slot array is a global block of its
// own, which the pools' release would not free), the tables are dropped, the
// lock chains emptied (their entries are pool blocks and go with the pools),
// no lock mode or transaction is left, and the ISAM calls are no longer
// initialised.
void release_isam(global_state* gs) {
    isam_batches_release(gs);
    isam_sets_release(gs);
    isam_drop_tables(gs);
    isam_locks_drop(gs);
    isam_state_of(gs)->isam_initialized = 0;
}

// A control block starts or stops holding a file: its current record goes,
// and so do the batches and sets that work on its number (a file opened
// there later is another file).
void forget_file(global_state* gs, file_control_block* fcb) {
    *isam_file_of(fcb) = isam_file_state{};
    if (fcb->file_number < 0) return;
    isam_batches_forget_file(gs, fcb->file_number);
    isam_sets_forget_index(gs, fcb->file_number);
}

}  // namespace

void engine_install_layers(global_state* gs) {
    index_layer_install(gs);
    layer_ops& ops = gs->ops;
    ops.reexamine_key_segments = isam_reexamine;
    ops.release_isam = release_isam;
    ops.forget_isam_file = forget_file;
    isam_state* is = isam_state_of(gs);
    is->set_keyno = -1;
    is->current_set = -1;
    is->lock_list_count = LOCK_LIST_COUNT;
    pool_size_record_kind(gs, KIND_BATCH, sizeof(batch_entry));
    pool_size_record_kind(gs, KIND_LOCK, sizeof(lock_entry));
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

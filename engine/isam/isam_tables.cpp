// isam_tables.cpp: the ISAM tables: their reset at the first use of an
// engine life, entry lookup, the data-file check.
#include "engine/isam/isam_tables.h"

#include "engine/core/errors.h"
#include "engine/core/files.h"
#include "engine/core/memory.h"
#include "engine/isam/isam_files.h"

#include <cstring>

namespace {

// Keeps the ISAM tables of the state block usable through one ready flag: the first use resets
// them, and dropping them clears the flag. isam_entry_of prepares the tables itself, while code
// that reaches the arrays directly must call isam_prepare_tables first.
void reset_tables(global_state* gs) {
    isam_state* isam = isam_state_of(gs);
    for (int f = 0; f < ISAM_MAX_FILES; ++f) {
        isam->isam_table[f] = isam_entry{};
        isam->isam_table[f].data_file_no = -1;
        // Only the first element is set, as it ends the row; later ones may hold old values, so
        // readers must stop at the -1.
        isam->key_lists[f][0] = -1;
        isam->segment_table[f][0].offset = -1;
    }
}

}  // namespace

void isam_prepare_tables(global_state* gs) {
    isam_state* isam = isam_state_of(gs);
    if (isam->isam_tables_ready) return;
    reset_tables(gs);
    isam->isam_tables_ready = 1;
}

void isam_drop_tables(global_state* gs) {
    // The owned copies came from the pools, which go with the release.
    reset_tables(gs);
    isam_state_of(gs)->isam_tables_ready = 0;
}

isam_entry* isam_entry_of(global_state* gs, int f) {
    if (f < 0 || f >= ISAM_MAX_FILES) return nullptr;
    isam_prepare_tables(gs);
    return &isam_state_of(gs)->isam_table[f];
}

int isam_data_file(global_state* gs, int datno, file_control_block** data) {
    *data = nullptr;
    file_control_block* fcb = nullptr;
    int rc = fcb_lookup(datno, &fcb);
    if (rc) return rc;
    isam_entry* e = isam_entry_of(gs, datno);
    // An open file can still have no ISAM entry, so a successful lookup isn't enough; index files
    // are refused as well.
    if (!e || e->isam_status == ISAM_STATUS_NONE || fcb->hdr.file_type == FILE_TYPE_INDEX)
        return set_error(E_WRONG_FILE_TYPE);
    *data = fcb;
    return E_OK;
}

char* isam_copy_name(global_state* gs, const char* s) {
    size_t n = std::strlen(s) + 1;
    char* c = static_cast<char*>(sized_alloc(gs, static_cast<uint32_t>(n)));
    if (c) std::memcpy(c, s, n);
    return c;
}

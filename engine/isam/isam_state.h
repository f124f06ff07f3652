// isam_state.h: the ISAM layer's state in the global state block (the
// tables, which engine/isam/isam_tables.h describes, the current search
// key, the lock table, the active set), its state in each file control
// block (the current ISAM record and its keys), and the record kinds the
// layer takes from the pools. The state lies in the bytes the block and the
// control block keep for this layer (isam_layer and isam_part in state.h),
// at a fixed offset from the record's start, so reaching it costs what
// reaching a field of the record costs; core never looks at it. A change
// here rebuilds the ISAM layer, not core or the index layer.
//
// The block is zero-filled, and zero is every field's empty value, except:
// set_keyno, current_set (-1) and lock_list_count, which starting the
// engine sets (engine_install_layers); and the tables, which the first use
// of an engine life resets (isam_prepare_tables).
//
// Callers: engine/isam.
#pragma once
#include "engine/core/state.h"

#include <cstdint>

// ISAM tables, sized for ISAM_MAX_FILES file numbers (the most INTISAM
// accepts plus the engine's three reserved numbers).
enum : int {
    ISAM_MAX_FILES = 50,
    ISAM_MAX_KEYS = 32,       // indexes of one data file
    ISAM_MAX_SEGMENTS = 12,   // key segments of one index
    LOCK_LIST_COUNT = 16,     // chains of the ISAM lock table
    LOCK_CHAIN_MAX = 128,     // entries one chain holds (isam_locks.h)
};
struct isam_segment {
    int16_t offset;           // -1 ends an index's row
    int16_t length;
    int16_t mode;
};
struct isam_entry {
    char* index_name;         // index: owned copy of its symbolic name, null = none
    char* first_field_name;   // data file: owned copies of the two field names
    char* last_field_name;
    int16_t isam_status;      // 0 not an ISAM file, 1 registered as open elsewhere, 3 from an IFIL
    int16_t data_file_no;     // index: its data file, -1 = none
    int16_t null_key_flag;
    uint8_t empty_char;
    uint8_t needs_var_part;   // a key segment may lie beyond the fixed part
    uint8_t keys_incomplete;  // data file: the current record was read through its fixed part, so the
                              // current keys of indexes that need the variable part are not built
};

// Entry of the ISAM lock table (pool kind KIND_LOCK).
struct lock_entry {
    lock_entry* next;
    uint32_t position;
    int16_t file_number;
    uint8_t kind;
    uint8_t isam_mark;
};
struct lock_chain {
    lock_entry* head;         // lowest position
    lock_entry* tail;         // highest position
    uint16_t count;           // entries, at most LOCK_CHAIN_MAX
};

// A saved set (ALCSET's slots; CHGSET copies the active set to and from
// them).
struct saved_set {
    int16_t prefix_length;
    int16_t keyno_plus_one;   // the index it was positioned in + 1, 0 = not positioned
    uint8_t key[KEY_MAX];
};

// A run of a batch's kept results (pool kind KIND_BATCH), in the order they
// were found. A batch keeps the position of every result it collected,
// returned or not, so that deleting the batch's records reaches them all;
// a key copy only where a key may still have to be returned.
enum : int { BATCH_RUN = 60 };
struct batch_entry {
    batch_entry* next;
    // Key copies of the run, BATCH_RUN x the batch's key_length bytes (a
    // sized block, the copy of result i at i x key_length), null = none.
    uint8_t* keys;
    uint32_t count;                  // results held, 1 .. BATCH_RUN
    uint32_t position[BATCH_RUN];    // 0 = dropped (its record was no longer there when returned)
};

// The active batch, and each of ALCBAT's slots (CHGBAT copies it whole).
// Owned: the runs, their key copies, saved_key and record_buffer. The cursor
// and unreturned go together: a cursor exactly when results wait.
struct batch_block {
    batch_entry* head;
    batch_entry* tail;
    batch_entry* cursor;             // run of the first kept result not yet returned, null = none
    uint32_t cursor_index;           // its place in that run
    uint8_t* saved_key;              // range batch: the key a bufferful stopped at (sized), null = none
    uint8_t* record_buffer;          // work buffer for reading records (sized), null = none
    uint32_t matched;
    uint32_t kept;
    uint32_t unreturned;
    int16_t file;                    // the index (or, for listed positions, the data file)
    int16_t data_file;               // its data file
    int16_t state;                   // BATCH_NONE, BATCH_RETRIEVE, BATCH_DELETE
    int16_t verify;
    int16_t return_kind;             // 0, or the mode's 0x20 / 0x40 / 0x80
    int16_t lock_kind;               // always 0: results are never locked
    int16_t incomplete;
    int16_t selection;               // the mode's 0x4700 bits
    int16_t key_length;              // the index's key length when collected, 0 for a data file
    int16_t keeps_keys;              // key copies are kept for results not yet returned
};

struct isam_state {
    // ---- tables, current records, transactions, locks ----
    int16_t isam_initialized;     // ISAM calls initialised; cleared by STPUSR
    // The tables hold entries of this engine life; cleared by STPUSR.
    int16_t isam_tables_ready;
    int16_t key_lists[ISAM_MAX_FILES][ISAM_MAX_KEYS];    // a data file's key numbers, -1 ends
    isam_entry isam_table[ISAM_MAX_FILES];
    isam_segment segment_table[ISAM_MAX_FILES][ISAM_MAX_SEGMENTS];
    uint8_t found_key[KEY_MAX];   // key value the last ISAM search found (or SETFNDVAL put)
    int16_t just_added;           // set by ADDREC/ADDVREC, consumed by the lock step
    int16_t deferred_key_check;   // 0, or key number + 1 left for REDVREC to check
    int16_t isam_lock_mode;       // 0 off; 2, 3, 4, 11, 12, 13 on; 5 suspended
    // Steps on from a deleted variable-length record that walked the chunks
    // from the first (seen by tests).
    uint32_t chunk_walks;
    lock_chain lock_lists[LOCK_LIST_COUNT];
    int16_t lock_list_count;      // LOCK_LIST_COUNT
    uint32_t lock_overflow;       // ISAM locks held without an entry of their own (isam_locks.h)
    int16_t tran_active;          // 1 between a TRANBEG and its TRANEND / TRANABT
    int16_t tran_savepoints;      // save points of the open transaction

    // ---- sets ----
    // The active set: its prefix (the first set_prefix_length bytes of
    // set_key) followed by the rest of the key of the record last reached.
    uint8_t set_key[KEY_MAX];
    int16_t set_prefix_length;
    int16_t set_keyno;            // -1 = the active set is not positioned
    int16_t current_set;          // saved-set slot of the active set, -1 = none
    int16_t set_count;            // slots ALCSET allocated, 0 = none
    saved_set* set_slots;         // set_count slots (a sized block), null = none

    // ---- batches ----
    batch_block batch;            // the active batch
    batch_block* batch_slots;     // batch_count slots (a sized block), null = none
    int16_t batch_count;
    int16_t current_batch;        // slot of the active batch when slots exist

    // ---- rebuild ----
};
static_assert(sizeof(isam_state) <= ISAM_STATE_SIZE, "raise ISAM_STATE_SIZE in engine/core/state.h");

// The ISAM layer's state of one file, in its control block's isam_part. All
// zero (forgotten) whenever the block starts or stops holding a file.
struct isam_file_state {
    // Data file: the current ISAM record and the second position an update
    // completes with (0 = none). Index: whether current_key / pending_key
    // (state.h) hold the key of that record (0 = absent, a null key or not
    // built).
    uint32_t current_position;
    uint32_t pending_position;
    int16_t current_key_valid;
    int16_t pending_key_valid;
    int16_t serial_segment_offset;   // 1 + offset of the serial-number segment, 0 = none
    // Variable-length data file: the position of the last record deleted
    // while current (0 = none). Its chunk may since have merged with a free
    // neighbour or been reused, so a step on from it cannot trust the bytes
    // there.
    uint32_t deleted_position;
};
static_assert(sizeof(isam_file_state) <= FCB_ISAM_PART_SIZE, "raise FCB_ISAM_PART_SIZE in engine/core/state.h");
static_assert(alignof(isam_file_state) <= 8);
static_assert(alignof(isam_state) <= LAYER_STATE_ALIGN);

// The ISAM layer's state of block `gs`.
inline isam_state* isam_state_of(global_state* gs) { return reinterpret_cast<isam_state*>(gs->isam_layer); }
inline const isam_state* isam_state_of(const global_state* gs) {
    return reinterpret_cast<const isam_state*>(gs->isam_layer);
}

// The ISAM layer's state of the file held by `fcb`.
inline isam_file_state* isam_file_of(file_control_block* fcb) {
    return reinterpret_cast<isam_file_state*>(fcb->isam_part);
}
inline const isam_file_state* isam_file_of(const file_control_block* fcb) {
    return reinterpret_cast<const isam_file_state*>(fcb->isam_part);
}

// layer_ops.h: the operations core needs from the layers above it. Core
// includes no header of engine/index or engine/isam and its library links
// without them (docs/architecture.md); where a core module needs what only a
// higher layer can do, it calls an entry of this table, which every state
// block holds (global_state::ops).
//
// Installing: the exported calls that start the engine (INTREE, INTREEX,
// and INTISAM, INTISAMX through them) live in the ISAM layer; before core
// initialises the block they fill in every entry, the index layer's through
// index_layer_install and the ISAM layer's own. Nothing is registered by a
// static initialiser, so what a block can do never depends on which objects
// the linker happened to pull in. An entry is null only in a block that no
// such call started (a program that links core alone, the layering checks).
//
// A missing entry: a service core cannot do without (space for a resource
// record, the write of a variable-length record) makes the call that needs
// it return E_UNSUPPORTED (422), the number of a function not available
// (so does every superfile call that needs the index layer); a notice to
// a layer (nodes to write at a close, a file to forget, a changed field
// description) is not sent, since a layer that was never installed in
// the block has buffered, kept and registered nothing.
//
// Callers: core modules call the entries; only the layers' install
// functions set them.
#pragma once
#include <cstdint>

struct global_state;
struct file_control_block;

struct layer_ops {
    // ---- index layer: the variable-length space manager ----
    // Space for a resource record of `length` bytes (record header included)
    // among the chunks of `fcb`, a variable-length file or any file of a
    // superfile, as the space manager gives it to the engine itself (no write
    // check, no first-change marker, no serial number): *position gets the
    // chunk, *total the bytes it occupies, header included. Returns 0,
    // E_WRONG_FILE_TYPE, E_VARIABLE_RECORD_TOO_LONG, E_FREE_SPACE_UPDATE,
    // E_SPACE_NOT_DELETED, the end allocation's and I/O errors; nothing is
    // allocated on failure.
    int (*chunk_allocate)(global_state* gs, file_control_block* fcb, uint32_t length, uint32_t* position,
                          uint32_t* total);
    // Returns the chunk of a resource record at `position` of `fcb` to free
    // space. Returns 0, E_DELETE_TWICE, E_BAD_VARIABLE_MARK,
    // E_FREE_SPACE_UPDATE, the I/O errors; nothing is changed on failure.
    int (*chunk_free)(global_state* gs, file_control_block* fcb, uint32_t position);
    // WRTREC on a variable-length data file: writes `length` bytes at `data`
    // as the record at `position`, as WRTVREC does. Returns WRTVREC's
    // numbers.
    int (*write_variable_record)(global_state* gs, file_control_block* fcb, uint32_t position, const void* data,
                                 uint32_t length);

    // ---- index layer: superfiles ----
    // allocate_space, NEWVREC's body: a chunk for `length` data bytes among
    // the chunks of `fcb` (a variable-length file or any file of a
    // superfile). `caller` is the caller's file number (its write check,
    // first-change marker and serial number apply) or -1 (the engine's own
    // use: none of them); `chain` links a superfile member's new record
    // into its record chain, `count` counts it in a fixed-length member's
    // entry_count. *position gets the chunk (marked active, data length 0).
    // Returns NEWVREC's numbers (engine/index/varlen.h); nothing is
    // allocated on failure.
    int (*allocate_record)(global_state* gs, file_control_block* fcb, int caller, uint32_t length, bool chain,
                           bool count, uint32_t* position);
    // free_space, RETVREC's body: the chunk at `position` of `fcb` becomes
    // free space (`caller` as above). Returns RETVREC's numbers; nothing is
    // changed on failure.
    int (*free_record)(global_state* gs, file_control_block* fcb, int caller, uint32_t position);
    // The member directory of a superfile host (an index whose keys are
    // member names padded with blanks to its key length, each stored with
    // the position of its member's header). directory_find: *position gets
    // the position stored with `key`, 0 when the directory does not hold
    // it; returns 0 or the node errors of a search. directory_add: adds
    // `key` with `position`; returns ADDKEY's numbers (E_KEY_EXISTS for a
    // name held already). directory_remove: removes `key` stored with
    // `position`; returns DELCHK's numbers.
    int (*directory_find)(global_state* gs, file_control_block* directory, const uint8_t* key, uint32_t* position);
    int (*directory_add)(global_state* gs, file_control_block* directory, const uint8_t* key, uint32_t position);
    int (*directory_remove)(global_state* gs, file_control_block* directory, const uint8_t* key,
                            uint32_t position);

    // ---- index layer: the node pool ----
    // At the close of an index or a variable-length file: finishes a bulk
    // load of one of file numbers first..last (an index and its members),
    // then writes every changed node buffer of those numbers and frees
    // their buffers. Returns 0 or the first error (a finish that failed
    // leaves the load active; the buffers that failed keep their changes,
    // unless `discard`: a forced close, which frees the control blocks
    // whatever failed, frees those buffers too, unwritten).
    int (*close_index_nodes)(global_state* gs, int first, int last, bool discard);

    // ---- index layer: its state of each file ----
    // Whenever control block `fcb` starts or stops holding a file (create,
    // open, CREMEM, close, a refused open): forgets what the index layer
    // keeps of the file (its traversal position and insertion hint, a bulk
    // load of it that a forced close could not finish).
    void (*forget_index_file)(global_state* gs, file_control_block* fcb);

    // ---- ISAM layer ----
    // At the same moments: forgets what the ISAM layer keeps of the file
    // (its current record, the validity of its current keys, the batches and
    // sets that work on its number).
    void (*forget_isam_file)(global_state* gs, file_control_block* fcb);
    // After definition block 1 (the field description) of variable-length
    // data file `datno` was stored: re-examines the key segments of every
    // index registered for it. Returns 0 or an error number.
    int (*reexamine_key_segments)(global_state* gs, int datno);
    // STPUSR, after every file is closed and before core releases its
    // buffers and pools: cancels every batch, frees the batch and set
    // slots, drops every ISAM table entry and lock (the owned copies and the
    // lock entries go with the pools); the ISAM calls are no longer
    // initialised.
    void (*release_isam)(global_state* gs);
};


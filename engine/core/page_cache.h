// page_cache.h: every byte the engine moves to or from a file. Owns the
// positioned-I/O routine, the data-page cache (hash buckets and LRU ring of
// the state block's data pages), the operating-system handles of files with
// the limit on how many non-permanent files hold one (virtual close and
// reacquisition), end allocation with growth steps and the 0xFF pre-fill,
// and the save step that commits a file to disk.
//
// Promises:
// - A page is identified by (physical file number, page position); a lookup
//   tries the two pages the physical file found last, then walks one bucket.
//   Pages are node_size bytes and cover
//   [k * node_size, (k + 1) * node_size) of the physical file.
// - The cache and the file agree: a direct write updates (or drops) the
//   cached pages it overlaps, and a direct read first writes out the dirty
//   pages it overlaps, so direct and cached transfers may be mixed on a file.
// - A page whose write fails stays dirty and is written again by the next
//   flush; a failed call leaves the cache usable.
// - Each transfer to the system is at most one call (_llseek only records
//   the position; a read of a file no one else may write is served from a
//   map of the file, see kernel_read_at).
// - Handles of files without FM_PERMANENT are released, least recently
//   acquired first, when max_open_handles are held, and reacquired before
//   the next transfer on them, transparently to the callers above.
//
// Callers: the engine core and index layers. The state block must be
// initialised (INTREEX); a null control block gives E_NULL_FCB.
#pragma once
#include "engine/core/state.h"

#include <bit>
#include <cstdint>

// Location of the stop of a page hint that disagrees with the cache's
// lookup (builds with LX_CHECK_HINTS, errors.h, only).
enum : int16_t { STOP_HINT_PAGE = 9710 };

// Every file ends before 2^31: positions are compared as signed values.
inline constexpr uint64_t POSITION_LIMIT = 0x80000000ull;

// x / d and x % d for a divisor used for many values (page and slot
// numbers of a list of reads): a shift and a mask when d is a power of two.
struct fixed_divisor {
    uint32_t d;
    int shift;  // log2 d, or -1
    explicit fixed_divisor(uint32_t v) : d(v), shift(v && (v & (v - 1)) == 0 ? std::countr_zero(v) : -1) {}
    uint32_t quotient(uint32_t x) const { return shift >= 0 ? x >> shift : x / d; }
    uint32_t remainder(uint32_t x) const { return shift >= 0 ? x & (d - 1) : x % d; }
};

// Operations of the positioned-I/O routine.
enum : int {
    IO_READ = 0,
    IO_WRITE = 1,
    IO_DIRECT_BIT = 0x10,
    IO_DIRECT_READ = 0x10,   // bypass the page cache
    IO_DIRECT_WRITE = 0x11,
    IO_WRITE_THROUGH = 0x21, // write, and flush the touched pages of a cached file at once
    IO_READ_ONCE = 0x40,     // read of a record that is not about to be changed: see below
};

// ---- whose handle and whose header -------------------------------------------------
// Member 0 of an index for an additional member (file number - member
// number); the block itself otherwise. Its header holds the allocation
// fields, the update flag and the mode used for writing. (fcb_member_host
// is the lookup for a member; fcb_host answers the common case inline.)
file_control_block* fcb_member_host(file_control_block* fcb);
inline file_control_block* fcb_host(file_control_block* fcb) {
    return fcb->hdr.member_number == 0 ? fcb : fcb_member_host(fcb);
}
// The block whose operating-system handle serves `fcb`: the superfile host
// for a superfile member or directory, else fcb_host(fcb).
inline file_control_block* fcb_handle_owner(file_control_block* fcb) {
    file_control_block* host = fcb_host(fcb);
    const uint16_t kind = host->hdr.superfile_kind;
    if ((kind == SUPERFILE_MEMBER || kind == SUPERFILE_DIRECTORY) && host->related) return host->related;
    return host;
}

// ---- positioned I/O ---------------------------------------------------------------
// Moves `length` bytes between `buffer` and `position` of the file: through
// the page cache for files that are not indexes (and for an index that is a
// superfile member with IO_WRITE_THROUGH) unless `op` has IO_DIRECT_BIT, else
// directly. IO_READ_ONCE reads as IO_READ, except that a request within one
// page that is not cached is read straight into `buffer` (only its own bytes)
// and the page is only remembered as seen; the page is cached when it is read
// again while still remembered. Reads at random over a file much larger than
// the cache then move only the bytes asked for, and do not push out pages
// that are used again; reads in file order still fill the cache from the
// second record of a page on. *moved (if given) receives the bytes moved,
// also on failure. Returns and leaves in error_code: 0, E_NULL_FCB (null
// block), E_SEEK (seek; system_io_code set), E_READ (read failed or ran past
// the end of the file), E_WRITE (write failed or was short; system_io_code
// set), E_REACQUIRE (handle could not be reacquired). On success
// system_io_code is 0.
int io_transfer(int op, file_control_block* fcb, uint32_t position, void* buffer, uint32_t length, uint32_t* moved);
// As io_transfer for records: a `length` of 0 means the file's record length;
// a negative one gives E_NEGATIVE_IO.
int io_record(int op, file_control_block* fcb, uint32_t position, void* buffer, int32_t length, uint32_t* moved);
// Reads `count` records of `length` bytes, record k from positions[k] into
// first + k x stride, as `count` calls of io_transfer(IO_READ_ONCE) in that
// order would (the same bytes, cache and errors), at less cost per record:
// the reads that go straight to the file are made as lists
// (kernel_read_list), each record fetched ahead while the ones before it
// are copied. Stops at the first read that fails: *done is the number of
// records before it (records after it may have been read too), and its
// error is returned and left in error_code; *done is `count` on success.
// Two differences from the calls one by one: when the system fails a read,
// up to 63 records after it have been looked up in the cache already (the
// pages they lie in count as used, or seen once, as if they had been read);
// and where the file is read through a map (kernel_reads_mapped), a page
// seen lately is not taken into the cache: its record is read directly, as
// cheap there as a copy from the cache.
int io_read_records(file_control_block* fcb, const uint32_t* positions, uint32_t count, uint32_t length,
                    uint8_t* first, size_t stride, uint32_t* done);
// A hint that `length` bytes at `position` of the file are read soon (see
// kernel_prefetch): fetched ahead when the file is read through a map and
// holds its handle. Changes nothing, cannot fail.
void io_prefetch(file_control_block* fcb, uint32_t position, uint32_t length);
// The file's length from the system (reacquiring its handle first): 0,
// E_REACQUIRE, or E_SEEK with system_io_code.
int io_file_length(file_control_block* fcb, uint32_t* length);

// ---- space at the end of a file ---------------------------------------------------------
// Takes `size` bytes at the end of the file (of member 0 for an index
// member): the result is logical_end + 1, moved up to a multiple of
// `alignment` (if not 0) behind a free-space filler record of at least 18
// bytes. When logical_end passes physical_end the file grows by
// extension_size (at least to logical_end): the new space is written with
// 0xFF and the file is saved, unless its mode has FM_TRAN_PREIMAGE. A fill
// that cannot be written is given up (physical_end = logical_end). The header
// is not written. Returns the position, or 0 with error_code:
// E_NO_MORE_RECORDS (position space past 2^31 - 1), the filler's write error,
// or E_SAVE (save failed); on failure logical_end is as before.
uint32_t io_allocate_end(file_control_block* fcb, uint32_t size, uint32_t alignment);
// Writes 0xFF over positions 0 .. logical_end of a new file (not a
// superfile member), write-through. 0 or the write error.
int io_prefill(file_control_block* fcb);
// Commits the file (its superfile host for a member) to disk, reacquiring
// a released handle first. 0, or E_SAVE with system_io_code.
int io_save(file_control_block* fcb);

// ---- the page cache ---------------------------------------------------------------------
// Writes every dirty page of the file's physical file; unless `keep_pages`,
// its clean pages are then emptied and put where they are reused first.
// A page that fails stays dirty and cached. Returns 0 or the first error.
int cache_flush_file(file_control_block* fcb, bool keep_pages);
// Empties every page of physical file `file_number`, dirty or not (a file
// that is being given up).
void cache_discard_file(int file_number);
// For space [first, last] just added at the end of a file whose system file
// holds no byte at or past `first` (the caller knows: the space lies past
// the file's physical_end as it was, and nothing was pre-written): the pages
// holding `first` and `last` that start at or past `first` and are not
// cached are taken into the cache without a read, each as a read past the
// end of the file leaves a page (no valid byte, every byte 0xFF). The pages
// between them are not taken (a write covers them whole and passes the
// cache). Nothing for a file without pages. Returns 0 or the write error of
// the dirty page one of them replaced (a page taken before stays).
int cache_take_new_space(file_control_block* fcb, uint32_t first, uint32_t last);

// ---- handles ----------------------------------------------------------------------------
// Opens fcb->name with the sharing of `mode` (FM_SHARED: read/write, deny
// none; else FM_READ_ONLY: read, deny write; else read/write, deny all),
// releasing a handle first when the limit is reached, and once more after
// the system refused with 24 (too many open files). Returns 0 or the
// system's error number.
int handle_open(file_control_block* fcb, uint16_t mode);
// Creates fcb->name exclusively (the system's 17 when it exists), as
// handle_open.
int handle_create(file_control_block* fcb, uint16_t mode);
// Closes the block's handle if it holds one and takes it out of the handle
// ring. Returns 0 or the system's error number (the handle is gone anyway).
int handle_close(file_control_block* fcb);
// Status 'v': reopens the file by name with its file_mode, status 'y', most
// recently acquired. Returns 0, or E_REACQUIRE (system_io_code set).
int handle_reacquire(file_control_block* fcb);
// Puts a block that holds a handle and lacks FM_PERMANENT at the most
// recently acquired end of the handle ring / takes it out of the ring.
void handle_ring_enter(file_control_block* fcb);
void handle_ring_leave(file_control_block* fcb);

// ---- file names -------------------------------------------------------------------------
// Deletes a file by name: 0 or E_DELETE_FILE (system_io_code set).
int io_delete_name(const char* name);
// Renames: 0 or E_RENAME (system_io_code set).
int io_rename(const char* from, const char* to);

// state.h: the per-client global state block, the library's data segment
// (the current-block pointer and the module handle, nothing else), the
// registry of named blocks, and the in-memory records that engine
// initialisation allocates: file control blocks, node buffers, data pages,
// their hash tables and LRU rings, and the pool kinds they come from.
//
// Every engine call works on the current block. Only the first 32 bytes of
// the block have a fixed layout (applications read the error words through
// the block pointer); everything after them is private and in whatever order
// the engine likes. The block is one zero-filled global memory block of
// sizeof(global_state) bytes.
//
// Core's modules add their fields to global_state (and to the records
// below) in the sections marked for them. The index and ISAM layers keep
// their state in headers of their own (engine/index/index_state.h,
// engine/isam/isam_state.h), in bytes the block keeps for each at a fixed
// place, so that a change of a layer's state rebuilds that layer and the
// layers above, not core. Zero must be a valid "empty" value for every
// field, because the block is zero-filled and a field a call does not set
// keeps what the block held before.
//
// Callers: every module of the engine. Nothing here is thread-safe; the
// engine is single-threaded.
#pragma once
#include "engine/core/header.h"
#include "engine/core/layer_ops.h"
#include "engine/core/lxdsqarn.h"
#include "platform/kernel/kernel.h"

#include <cstddef>
#include <cstdint>

struct global_state;
struct file_control_block;
struct node_buffer;
struct data_page;
struct pool_page;

// ---- rings -----------------------------------------------------------------
// A doubly linked ring. A head has a null owner and, when the ring is empty,
// points to itself both ways; a member's link points back to the record it is
// embedded in. A link whose `next` is null is in no ring. The handle ring,
// both LRU rings and every hash bucket are rings of this kind: the most
// recently used member is head.prev, the least recently used head.next.
struct ring_link {
    ring_link* next;
    ring_link* prev;
    void* owner;
};

inline void ring_init(ring_link* head) {
    head->next = head;
    head->prev = head;
    head->owner = nullptr;
}
inline bool ring_is_empty(const ring_link* head) { return head->next == head; }
inline bool ring_is_linked(const ring_link* link) { return link->next != nullptr; }
// Links `link` in front of `at`; in front of the head is the most recent end.
inline void ring_insert_before(ring_link* at, ring_link* link) {
    link->next = at;
    link->prev = at->prev;
    at->prev->next = link;
    at->prev = link;
}
// Unlinks `link` (which must be linked) and marks it as in no ring.
inline void ring_remove(ring_link* link) {
    link->prev->next = link->next;
    link->next->prev = link->prev;
    link->next = nullptr;
    link->prev = nullptr;
}
// Moves a linked `link` to the most recent end of the ring headed by `head`.
inline void ring_touch(ring_link* head, ring_link* link) {
    ring_remove(link);
    ring_insert_before(head, link);
}

// ---- limits and fixed values -------------------------------------------------
enum : int {
    INSTANCE_NAME_SIZE = 32,    // registration name with its NUL
    FILE_NAME_SIZE = 256,       // file name of a control block: 255 characters and a NUL
    EXTENSION_SIZE = 8,         // ".dat", ".idx" with room to spare
    KEY_MAX = KEY_LENGTH_MAX,   // longest key in bytes
    FILE_VERSION = 0x81,        // header version written and accepted
    MAX_OPEN_HANDLES = 10,      // operating-system handles held at once by non-permanent files
    DEFAULT_POOL_PAGE_SIZE = 2048,
    DEFAULT_SORT_AREA_SIZE = 16 << 20,   // bytes of records the rebuild's sort keeps in memory
    DEFAULT_DATA_PAGES = 100,
    // A node buffer holds one element more than its node, in 262 bytes
    // behind the key area, and addresses all of it with 16-bit offsets: 510
    // sectors is the largest node size for which they suffice (node.h
    // checks it).
    MAX_NODE_SECTORS = 510,
    FILL_BUFFER_MAX = 2048,
    FILL_BUFFER_MIN = 512,
    PLATFORM_BYTE_1 = 2,        // written into every file header (offset 61)
    PLATFORM_BYTE_2 = 1,        // offset 62
};
// Bytes the block keeps for the state of the layers above core, which each
// layer's header checks its state against (a layer outgrowing its bytes
// does not compile until they are raised here), and their alignment.
enum : uint32_t {
    INDEX_STATE_SIZE = 2048,    // engine/index/index_state.h
    ISAM_STATE_SIZE = 16384,    // engine/isam/isam_state.h
    LAYER_STATE_ALIGN = 16,
    // The same for their state of each file, in every file control block.
    FCB_INDEX_PART_SIZE = 48,
    FCB_ISAM_PART_SIZE = 24,
};
inline constexpr char DEFAULT_INSTANCE_NAME[] = "qnREG_DEF_ID";
inline constexpr uint32_t PAGE_EMPTY = 0xFFFFFFFFu;  // data_page.position of an empty page

// Status of a file control block.
enum : char {
    FCB_FREE = 'n',
    FCB_OPEN = 'y',
    FCB_VIRTUAL = 'v',   // open, its operating-system handle released
    FCB_RESERVED = 'm',  // additional index member not yet defined
};

// ---- memory-block kinds ----------------------------------------------------------
// Fixed-size blocks carved from pool pages (memory.h). Kinds 2..9 serve the
// sized allocator; the others hold one record type each.
enum : int {
    POOL_KIND_COUNT = 22,
    KIND_SIZED_FIRST = 2,   // 2..9: sized blocks of up to 16, 32, ... 2048 bytes
    KIND_SIZED_LAST = 9,
    KIND_BATCH = 10,        // batch_entry (engine/isam/isam_state.h; that layer sizes the kind)
    KIND_LOCK = 11,         // lock_entry (engine/isam/isam_state.h; that layer sizes the kind)
    KIND_NODE_BUFFER = 15,  // node_buffer
    KIND_DATA_PAGE = 16,    // data_page
    KIND_FCB = 17,          // file_control_block
    KIND_NODE_AREA = 20,    // node area: node_size + 262 bytes
    KIND_PAGE_AREA = 21,    // data-page area: node_size bytes
};

// Pool of one kind. Pages of a kind form a ring through their headers.
struct pool_kind {
    uint32_t size;             // bytes per block, a multiple of 8; 0 = kind has no users
    uint32_t per_page;         // blocks per page; 0 = not sized yet (derived on first use)
    pool_page* current;        // page tried first, null = no page
    uint32_t total_blocks;
    uint32_t free_blocks;
    uint16_t page_count;
    uint16_t pages_with_free;
    // The node and page areas take their pages from one global block, the
    // slab, allocated at the kind's first page with room for slab_pages.
    uint8_t* slab;             // null = not allocated (or no slab for this kind)
    uint32_t slab_pages;       // pages the slab holds; 0 = the kind has no slab
    uint32_t slab_taken;       // pages carved from it so far
};

// ---- records allocated at initialisation ----------------------------------------

// One per file number (kind 17), linked in fcb_list in file-number order.
struct file_control_block {
    file_control_block* next;
    int16_t file_number;   // this block's own number
    char status;           // FCB_FREE, FCB_OPEN, FCB_VIRTUAL, FCB_RESERVED
    int16_t os_handle;     // -1 = holds no operating-system handle
    ring_link handle_link; // place in the handle ring (next null = not in it)

    // ---- files layer: header image (decoded 128-byte header), header tail
    // position, kept value while open, related block (host or directory),
    // created-in-superfile mark, file name ----
    file_header hdr;                 // the header image; written back by the header writes
    uint32_t header_tail_position;   // where header bytes 12..127 lie on disk
    uint32_t rebuild_work[2];        // work values of the rebuild utilities, zeroed at open
    uint32_t kept_value_open;        // the header's kept_value, held here while the file is open
    file_control_block* related;     // host of a superfile member; directory of a superfile host
    int16_t created_in_superfile;    // 1 when created as a superfile member
    int16_t handle_counted;          // the handle held counts in open_handles
    int16_t marker_pending;          // the first-change marker is not yet known to be on disk
    // Records layer: the slot NEWREC handed out last, until RETREC gives it
    // back. Until its first write it still begins with the delete mark (a
    // slot off the chain) or 0xFF fill (new space), like a slot on the chain.
    uint32_t new_slot;
    char name[FILE_NAME_SIZE];       // as given to create or open; empty for members k >= 1
    // Key buffers of an index member or variable-length file, key_length bytes
    // each, carved from one sized block that create/open allocates and close
    // frees: traversal_key is the start of the block (the pointer freed),
    // current_key the next key_length bytes, pending_key the last. Null for
    // fixed-length data files. The index layer keeps the traversal's key in
    // traversal_key, the ISAM layer the current record's keys in the others.
    uint8_t* traversal_key;
    uint8_t* current_key;
    uint8_t* pending_key;

    // ---- resources: what an open file keeps of its definition blocks ----
    uint8_t* alt_table;              // index member: alternate collating sequence (512 bytes), null = none
    // Data file: the packed field description (definition block 1), an owned
    // sized block of schema_length bytes; null when the file has none.
    uint8_t* schema_block;
    uint16_t schema_length;

    // ---- the layers above core: their state of this file, at fixed places ----
    // engine/index/index_state.h (the traversal position and the insertion
    // hint) and engine/isam/isam_state.h (the current ISAM record and its
    // keys) say what these bytes hold and give the accessors. Core never
    // reads or writes them; whenever the block starts or stops holding a
    // file it tells both layers to forget theirs (layer_ops.h).
    alignas(8) uint8_t index_part[FCB_INDEX_PART_SIZE];
    alignas(8) uint8_t isam_part[FCB_ISAM_PART_SIZE];

    // ---- page cache: the pages of this physical file found last, most
    // recent first; a hint, trusted only when the page still holds that
    // file's position; next to each the position it held then, so that a
    // request for another page need not look at the page itself ----
    data_page* recent_pages[2];
    uint32_t recent_page_positions[2];
};

// One per node buffer (kind 15); its node area is kind 20.
struct node_buffer {
    // ---- what a lookup and a search read, together at the front ----
    ring_link hash;           // hash chain (next null = not hashed)
    uint32_t position;        // node position in the file
    int16_t file_number;      // index file number, -1 = buffer free
    int16_t host_file_number;
    uint8_t* keys;            // key area: node + 18
    // The node header, decoded; node_write encodes it into the image.
    uint32_t right_link;      // right neighbour; next deleted node for a deleted node
    uint32_t left_link;       // left neighbour of a leaf; 0xFFFFFFFF = deleted node
    uint16_t key_count;
    uint16_t bytes_used;      // bytes of the key area taken by the elements
    uint16_t key_length;      // K
    uint16_t compression;     // key_type & 0x0C
    uint16_t fixed_slot;      // leaf: offset of the high-key slot; interior: the key area size
    uint8_t is_leaf;
    uint8_t layout;           // NODE_LAYOUT_*: 0 leaf of a duplicate index, 1 pointer first, 3 interior duplicate
    // Decoding state: the current element (0 = none), where it lies, and,
    // with compression, its pointer word and full key rebuilt in `rebuilt`.
    uint16_t cur_element;
    uint16_t cur_offset;
    uint16_t cur_length;      // its stored length in bytes
    uint16_t cur_pad;         // its trailing pad count T
    uint8_t cur_pending;      // 1 = its key is not yet in `rebuilt` (the decoded form rebuilds it when read)

    // ---- the pool ----
    node_buffer* next;        // list of all node buffers
    uint8_t* data;            // node area: node_size + 262 bytes rounded up to 4
    uint32_t moved_at;        // pool clock when last moved to the most recently used end
    ring_link lru;            // node-buffer LRU ring
    file_control_block* index;
    char state;               // 'n' clean, 'y' changed and not yet written, 's' holds decoded forms (index layer)

    // ---- index layer: the rest of the header and layout values ----
    // (engine/index/node.h describes the node and element layouts.)
    uint8_t* node;            // node image inside data (behind the record header of nodes stored as records)
    uint32_t reserved_12;     // header bytes 12..15, not interpreted
    uint8_t member;           // low byte of the owning member's number
    // Layout values, set from the index when the node is loaded or created.
    uint8_t pad_byte;         // byte removed by trailing compression
    uint16_t key_part;        // C: the compressible part, K - 4 in duplicate indexes, else K
    uint16_t element_limit;   // most elements the node may hold at rest
    uint16_t area_size;       // key area size (node_area_size)
    uint16_t spare_end;       // bytes of the key area the buffer can hold (area + room for one element)
    uint8_t rebuilt[4 + KEY_MAX];
    // The decoded form of a compressed node (engine/index/node.h): its
    // entries lie in the bytes of this buffer behind the room for the node
    // and one element more (form_in_place), or in a slot of a buffer that
    // holds forms instead of a node (engine/index/node_pool.h). In such a
    // buffer (state 's') form_count counts its slots in use and form_class
    // is their size class.
    uint16_t* form;           // the slot's entries, null = none
    node_buffer* form_slab;   // the buffer whose area holds the slot (null in place)
    uint16_t form_capacity;   // entries the slot holds
    uint16_t form_count;      // key_count the entries describe
    uint16_t form_bytes;      // bytes_used then
    uint8_t form_valid;       // 1 = the entries describe the node (while the two above still match it)
    uint8_t form_class;       // size class of the slot
    uint8_t form_prefix;      // leading bytes every key of the node shares
    uint64_t form_prefix_word;  // the first of them (up to 8) as read little-endian, the rest 0
    uint8_t form_in_place;    // 1 = the entries lie in this buffer, in the smaller layout
};

// One per data-cache page (kind 16); its page area is kind 21.
struct data_page {
    // ---- what a lookup reads, next to the hash link it arrives by ----
    ring_link hash;           // hash chain (next null = not hashed)
    uint32_t position;        // start of the cached page, PAGE_EMPTY = empty
    int16_t file_number;      // physical file (a superfile member's host)
    int16_t dirty;
    uint32_t valid_length;    // bytes of the page that hold file data
    uint8_t* area;            // node_size bytes
    ring_link lru;            // data-page LRU ring
    data_page* next;          // list of all pages

    // ---- page cache: further fields ----
};

// ---- the global state block ----------------------------------------------------------
struct global_state {
    // ---- bytes 0..31: read by applications, layout fixed ----
    global_state* next_instance;  // ring of registered blocks; null in a block from INITQUARNGV
    uint8_t reserved_8[12];
    uint16_t ahincr;              // selector increment from the system (8 on flat memory)
    uint16_t reserved_22;
    int16_t error_code;           // outcome of the last low-level call
    int16_t system_io_code;       // the system's error number of the last failed transfer
    int16_t isam_error;           // outcome of the last ISAM call
    int16_t isam_file;            // file number isam_error refers to

    // ---- instance and initialisation ----
    char instance_name[INSTANCE_NAME_SIZE];  // "" for a block from INITQUARNGV
    int16_t is_initialized;       // 1 from a successful INTREEX until STPUSR
    int16_t max_files;            // usable file numbers 0 .. max_files-1
    int16_t init_options;         // bit 0: ISAM search keys are used as given
    uint8_t platform_bytes[2];    // PLATFORM_BYTE_1, PLATFORM_BYTE_2
    file_control_block** fcb_table;  // max_files entries; null when max_files is 0
    file_control_block* fcb_list;    // all blocks in file-number order
    int16_t max_name_length;      // 255 with node_size >= 1024, else 128
    uint32_t node_size;           // node_sectors x 128
    int16_t node_sectors;
    int16_t index_buffer_count;
    int16_t data_buffer_count;
    int16_t rebuild_flag;         // 1 while a rebuild utility runs
    int16_t file_version;         // FILE_VERSION
    char superfile_separator;     // '!'
    char data_extension[EXTENSION_SIZE];   // ".dat"
    char index_extension[EXTENSION_SIZE];  // ".idx"
    uint16_t pool_page_size;      // DEFAULT_POOL_PAGE_SIZE
    uint32_t sort_area_size;      // DEFAULT_SORT_AREA_SIZE

    // ---- buffers and caches (allocated by INTREEX) ----
    node_buffer* node_buffers;    // allocation list
    data_page* data_pages;        // allocation list
    ring_link node_lru;
    ring_link page_lru;
    ring_link* node_hash;         // node_hash_count bucket heads, null when 0
    ring_link* page_hash;         // page_hash_count bucket heads, null when 0
    uint32_t* page_seen;          // page_seen_count tags of pages read once lately without being cached
    int16_t node_hash_count;      // index_buffer_count: one bucket per buffer
    int16_t page_hash_count;      // data_buffer_count: one bucket per page
    int16_t page_seen_count;      // (data_buffer_count + 3) / 4
    int16_t node_size_log2;
    int16_t page_size_log2;
    uint8_t* fill_buffer;         // fill_size bytes of 0xFF, for pre-extending files
    uint16_t fill_size;

    // ---- files and handles ----
    ring_link handle_ring;        // files whose handles may be released, by acquisition time
    int16_t max_open_handles;     // MAX_OPEN_HANDLES
    int16_t open_handles;         // handles held by non-permanent files

    // ---- memory pools ----
    pool_kind kinds[POOL_KIND_COUNT];

    // ---- the operations of the layers above core (layer_ops.h) ----
    layer_ops ops;

    // ---- files layer: further fields ----

    // ---- page cache: further fields ----

    // ---- fixed-length records: delete-mark scratch, new_serial ----
    uint8_t delete_mark[5];       // 0xFF and the previous chain head, as written into a freed slot
    uint32_t new_serial;          // serial number of the last successful NEWREC (or NEWVREC), else 0

    // ---- the layers above core: their state, at fixed places ----
    // engine/index/index_state.h and engine/isam/isam_state.h say what these
    // bytes hold and give the accessors; core never reads or writes them,
    // and the block's zero fill is their empty value.
    alignas(LAYER_STATE_ALIGN) uint8_t index_layer[INDEX_STATE_SIZE];
    alignas(LAYER_STATE_ALIGN) uint8_t isam_layer[ISAM_STATE_SIZE];
};

static_assert(offsetof(global_state, next_instance) == QNGV_NEXT_INSTANCE);
static_assert(offsetof(global_state, ahincr) == QNGV_AHINCR);
static_assert(offsetof(global_state, error_code) == QNGV_ERROR_CODE);
static_assert(offsetof(global_state, system_io_code) == QNGV_SYSTEM_IO_CODE);
static_assert(offsetof(global_state, isam_error) == QNGV_ISAM_ERROR);
static_assert(offsetof(global_state, isam_file) == QNGV_ISAM_FILE);
static_assert(offsetof(global_state, instance_name) >= QNGV_HEAD_SIZE);
static_assert(offsetof(QNGV_HEAD, error_code) == QNGV_ERROR_CODE && sizeof(QNGV_HEAD) == QNGV_HEAD_SIZE);

// ---- the data segment ------------------------------------------------------------
// The current block (null when none) and the library's module handle.
namespace state_detail {
extern global_state* current_block;
}
inline global_state* state_current(void) { return state_detail::current_block; }
void state_set_current(global_state* gs);
HINSTANCE state_module(void);
void state_set_module(HINSTANCE module);

// ---- registry of named blocks ----------------------------------------------------
// Registers a new zero-filled block under `name` (at most 31 characters are
// kept) right after the current one in the ring and makes it current. Returns
// 0, E_BLOCK_EXISTS (a block of that name is in the ring; the current block
// is unchanged) or E_USER_ALLOC (no memory).
int state_register(const char* name);
// Makes the first block of the ring, from the current one on, whose name
// equals `name` (exactly) current. Returns 0, E_NO_CURRENT_BLOCK (no current
// block) or E_BLOCK_NOT_FOUND.
int state_select(const char* name);
// Unlinks and frees the registered block named `name`. If it was the only one
// or the current one, no block is current afterwards. Returns 0,
// E_NO_CURRENT_BLOCK or E_BLOCK_NOT_FOUND.
int state_unregister(const char* name);

// ---- initialisation, for the calls that start the engine ---------------------------
// The first step of INTREEX: when no block is current, registers the default
// block "qnREG_DEF_ID" and makes it current. Returns 0, or E_USER_ALLOC (no
// memory).
int state_make_current(void);
// The rest of INTREEX on the current block, once the layers' operations are
// installed (lxdsqarn.h states the parameters): sets the fixed values, then
// allocates every control block, buffer, page and table. Returns 0,
// E_INIT_NO_SPACE (not enough memory; everything released),
// E_INIT_BAD_PARAMETERS (bad counts; nothing allocated),
// E_ALREADY_INITIALIZED (initialised already), E_NO_CURRENT_BLOCK (no current
// block).
int state_initialize(int16_t node_buffers, int16_t files, int16_t sectors, int16_t data_pages, int16_t options);
// Releases every buffer, table and pool page of `gs` and returns it to the
// not-initialised state (STPUSR's release step; closes nothing).
void state_release(global_state* gs);
// STPUSR on an initialised `gs` but for its last step: closes every file
// (members before their hosts; failures ignored), tells the ISAM layer to
// drop its tables and locks (release_isam), and releases the block
// (state_release). The block stays allocated, current and registered.
void state_stop(global_state* gs);

// ---- file numbers ---------------------------------------------------------------------
// Turns a file number into its control block. Clears error_code, then returns
// 0 with *fcb set, or leaves the error in error_code, sets *fcb to null and
// returns it: E_NOT_INITIALIZED (no current block, or the engine is not
// initialised), E_FILE_NUMBER_RANGE (negative or not below max_files; with
// max_files 0 every number), E_FILE_NOT_ACTIVE (the number is free, or
// reserved for an index member not yet defined). Any other status is our own
// bug and stops the engine (internal error 222).
int fcb_lookup_checked(int file_number, file_control_block** fcb);
inline int fcb_lookup(int file_number, file_control_block** fcb) {
    global_state* gs = state_detail::current_block;
    if (gs && gs->is_initialized && file_number >= 0 && file_number < gs->max_files) {
        file_control_block* f = gs->fcb_table[file_number];
        if (f->status == FCB_OPEN || f->status == FCB_VIRTUAL) {
            gs->error_code = 0;
            *fcb = f;
            return 0;
        }
    }
    return fcb_lookup_checked(file_number, fcb);
}

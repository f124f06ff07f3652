// state.cpp: the data segment, the registry of named blocks, the exported
// instance calls, core's part of engine initialisation (the exported INTREE
// and INTREEX are in the ISAM layer, which installs the layers' operations
// first) and shutdown (STPUSR), and the file-number lookup.
#include "engine/core/state.h"

#include "engine/core/errors.h"
#include "engine/core/files.h"
#include "engine/core/memory.h"
#include "engine/core/runtime.h"

#include <cstring>

// The library's data segment: nothing else of the engine is process-wide.
global_state* state_detail::current_block;

namespace {

using state_detail::current_block;
HINSTANCE module_handle;

// Longest walk of the ring of registered blocks; a ring that does not close
// within it (an application wrote over a link) is treated as ending there.
constexpr uint32_t RING_WALK_LIMIT = 65536;

// Names are kept to 31 characters, and compared as kept: a longer name
// finds the block registered under it.
bool has_name(const global_state* gs, const char* name) {
    return std::strncmp(gs->instance_name, name, INSTANCE_NAME_SIZE - 1) == 0;
}

int16_t log2_of_sectors(int16_t sectors) {
    int16_t l = 7;  // 128-byte sectors
    for (int s = sectors; s > 1; s /= 2) ++l;
    return l;
}

// Hash bucket heads of one table: `count` empty rings, or null for 0.
bool make_buckets(global_state* gs, int16_t count, ring_link** out) {
    *out = nullptr;
    if (count <= 0) return true;
    ring_link* heads = static_cast<ring_link*>(sized_alloc(gs, uint32_t(count) * sizeof(ring_link)));
    if (!heads) return false;
    for (int16_t i = 0; i < count; ++i) ring_init(&heads[i]);
    *out = heads;
    return true;
}

// Allocation steps of INTREEX: control blocks, buffers, pages, hash tables,
// fill buffer. False on any allocation failure; what was allocated stays
// linked in `gs` for state_release.
bool allocate_everything(global_state* gs) {
    if (gs->max_files > 0) {
        gs->fcb_table = static_cast<file_control_block**>(
            sized_alloc(gs, uint32_t(gs->max_files) * sizeof(file_control_block*)));
        if (!gs->fcb_table) return false;
    }
    file_control_block** fcb_tail = &gs->fcb_list;
    for (int16_t n = 0; n < gs->max_files; ++n) {
        file_control_block* fcb = static_cast<file_control_block*>(pool_alloc(gs, KIND_FCB));
        if (!fcb) return false;
        fcb->file_number = n;
        gs->fcb_table[n] = fcb;
        *fcb_tail = fcb;
        fcb_tail = &fcb->next;
    }

    node_buffer** node_tail = &gs->node_buffers;
    for (int16_t i = 0; i < gs->index_buffer_count; ++i) {
        node_buffer* nb = static_cast<node_buffer*>(pool_alloc(gs, KIND_NODE_BUFFER));
        if (!nb) return false;
        *node_tail = nb;
        node_tail = &nb->next;
        nb->data = static_cast<uint8_t*>(pool_alloc(gs, KIND_NODE_AREA));
        if (!nb->data) return false;
    }
    data_page** page_tail = &gs->data_pages;
    for (int16_t i = 0; i < gs->data_buffer_count; ++i) {
        data_page* dp = static_cast<data_page*>(pool_alloc(gs, KIND_DATA_PAGE));
        if (!dp) return false;
        *page_tail = dp;
        page_tail = &dp->next;
        dp->area = static_cast<uint8_t*>(pool_alloc(gs, KIND_PAGE_AREA));
        if (!dp->area) return false;
    }

    // One bucket per buffer and per page: a lookup mostly meets its own
    // buffer first in the chain, and a miss mostly an empty chain, each a
    // single step through memory that is rarely in the processor's cache.
    gs->node_hash_count = gs->index_buffer_count;
    gs->page_hash_count = gs->data_buffer_count;
    gs->page_seen_count = static_cast<int16_t>((gs->data_buffer_count + 3) / 4);
    if (!make_buckets(gs, gs->node_hash_count, &gs->node_hash)) return false;
    if (!make_buckets(gs, gs->page_hash_count, &gs->page_hash)) return false;
    if (gs->page_seen_count > 0) {
        const uint32_t bytes = uint32_t(gs->page_seen_count) * sizeof(uint32_t);
        gs->page_seen = static_cast<uint32_t*>(sized_alloc(gs, bytes));
        if (!gs->page_seen) return false;
        std::memset(gs->page_seen, 0, bytes);
    }

    // The fill buffer shrinks when memory is short, but not below 512 bytes.
    for (uint32_t size = FILL_BUFFER_MAX; size >= FILL_BUFFER_MIN; size /= 2) {
        gs->fill_buffer = static_cast<uint8_t*>(sized_alloc(gs, size));
        if (gs->fill_buffer) {
            gs->fill_size = static_cast<uint16_t>(size);
            std::memset(gs->fill_buffer, 0xFF, size);
            return true;
        }
    }
    return false;
}

// Empty, clean buffers and pages in list order on their LRU rings; free
// control blocks.
void reset_buffers(global_state* gs) {
    ring_init(&gs->node_lru);
    for (node_buffer* nb = gs->node_buffers; nb; nb = nb->next) {
        nb->file_number = -1;
        nb->host_file_number = -1;
        nb->state = 'n';
        nb->lru.owner = nb;
        ring_insert_before(&gs->node_lru, &nb->lru);
        nb->hash.owner = nb;
    }
    ring_init(&gs->page_lru);
    for (data_page* dp = gs->data_pages; dp; dp = dp->next) {
        dp->position = PAGE_EMPTY;
        dp->file_number = -1;
        dp->dirty = 0;
        dp->valid_length = 0;
        dp->lru.owner = dp;
        ring_insert_before(&gs->page_lru, &dp->lru);
        dp->hash.owner = dp;
    }
    for (file_control_block* fcb = gs->fcb_list; fcb; fcb = fcb->next) {
        fcb->status = FCB_FREE;
        fcb->os_handle = -1;
        fcb->handle_link.owner = fcb;
    }
}

}  // namespace

// ---- data segment ---------------------------------------------------------------------

void state_set_current(global_state* gs) { current_block = gs; }
HINSTANCE state_module(void) { return module_handle; }
void state_set_module(HINSTANCE module) { module_handle = module; }

// ---- registry ------------------------------------------------------------------------

int state_select(const char* name) {
    global_state* start = current_block;
    if (!start) return E_NO_CURRENT_BLOCK;
    if (!name) return E_BLOCK_NOT_FOUND;
    global_state* b = start;
    for (uint32_t i = 0; b && i < RING_WALK_LIMIT; ++i) {
        if (has_name(b, name)) {
            current_block = b;
            return 0;
        }
        b = b->next_instance;
        if (b == start) break;
    }
    return E_BLOCK_NOT_FOUND;
}

int state_register(const char* name) {
    if (!name) name = "";
    global_state* saved = current_block;
    if (saved && state_select(name) == 0) {
        current_block = saved;
        return E_BLOCK_EXISTS;
    }
    global_state* gs = static_cast<global_state*>(mb_alloc(sizeof(global_state)));
    if (!gs) return E_USER_ALLOC;
    rt_copy(gs->instance_name, name, sizeof gs->instance_name);
    // A block from INITQUARNGV is in no ring; the new block then starts its own.
    if (saved && saved->next_instance) {
        gs->next_instance = saved->next_instance;
        saved->next_instance = gs;
    } else {
        gs->next_instance = gs;
    }
    current_block = gs;
    return 0;
}

int state_unregister(const char* name) {
    global_state* start = current_block;
    if (!start) return E_NO_CURRENT_BLOCK;
    if (!name) return E_BLOCK_NOT_FOUND;
    global_state* prev = start;
    for (uint32_t i = 0; i < RING_WALK_LIMIT; ++i) {
        global_state* b = prev->next_instance;
        if (!b) break;
        if (has_name(b, name)) {
            bool was_alone = b->next_instance == b;
            if (!was_alone) prev->next_instance = b->next_instance;
            if (was_alone || b == current_block) current_block = nullptr;
            mb_free(b);
            return 0;
        }
        prev = b;
        if (prev == start) break;
    }
    return E_BLOCK_NOT_FOUND;
}

// ---- exported instance calls ---------------------------------------------------------

extern "C" int16_t WEP(int16_t code) {
    (void)code;
    return 1;
}

extern "C" void* INITQUARNGV(void) {
    if (!(GetWinFlags() & WF_PMODE)) {
        MessageBox(0, "quarn plus runs in protected mode only!", nullptr, MB_OK | MB_ICONSTOP);
        return nullptr;
    }
    global_state* gs = static_cast<global_state*>(mb_alloc(sizeof(global_state)));
    if (!gs) return nullptr;
    current_block = gs;
    return gs;
}

extern "C" void* GETQUARNGV(void) { return current_block; }

extern "C" void* SETQUARNGV(void* block) {
    current_block = static_cast<global_state*>(block);
    return block;
}

int state_make_current(void) {
    if (current_block) return 0;
    return state_register(DEFAULT_INSTANCE_NAME);
}

int state_initialize(int16_t node_buffers, int16_t files, int16_t sectors, int16_t data_pages, int16_t options) {
    global_state* gs = current_block;
    if (!gs) return E_NO_CURRENT_BLOCK;

    // These are set even when the engine turns out to be initialised already.
    gs->init_options = options;
    gs->platform_bytes[0] = PLATFORM_BYTE_1;
    gs->platform_bytes[1] = PLATFORM_BYTE_2;
    gs->max_open_handles = MAX_OPEN_HANDLES;
    gs->file_version = FILE_VERSION;
    if (gs->is_initialized) return set_error(E_ALREADY_INITIALIZED);

    ring_init(&gs->handle_ring);
    gs->ahincr = kernel_ahincr(GetProcAddress(GetModuleHandle("KERNEL"), "__AHINCR"));

    // Counts the 16-bit arithmetic of the original could not hold, and
    // negative counts, are refused like the other bad parameters.
    if (sectors < 1 || sectors > MAX_NODE_SECTORS || files < 0 || node_buffers < 0 || data_pages < 0)
        return set_error(E_INIT_BAD_PARAMETERS);

    gs->data_buffer_count = data_pages ? data_pages : static_cast<int16_t>(DEFAULT_DATA_PAGES);
    gs->node_size = uint32_t(sectors) * SECTOR_SIZE;
    gs->index_buffer_count = node_buffers;
    gs->node_sectors = sectors;
    gs->max_files = files;
    gs->max_name_length = gs->node_size >= 1024 ? 255 : 128;
    gs->superfile_separator = '!';
    rt_copy(gs->data_extension, ".dat", sizeof gs->data_extension);
    rt_copy(gs->index_extension, ".idx", sizeof gs->index_extension);
    if (!gs->pool_page_size) gs->pool_page_size = DEFAULT_POOL_PAGE_SIZE;
    if (!gs->sort_area_size) gs->sort_area_size = DEFAULT_SORT_AREA_SIZE;

    uint32_t node_area = (gs->node_size + 262 + 3) & ~3u;
    pool_size_kinds(gs, node_area, gs->node_size, uint32_t(gs->index_buffer_count), uint32_t(gs->data_buffer_count));
    if (!allocate_everything(gs)) {
        state_release(gs);
        return set_error(E_INIT_NO_SPACE);
    }
    gs->node_size_log2 = log2_of_sectors(sectors);
    gs->page_size_log2 = gs->node_size_log2;
    gs->open_handles = 0;
    reset_buffers(gs);
    gs->is_initialized = 1;
    return set_error(0);
}

void state_stop(global_state* gs) {
    files_close_all(gs);
    if (gs->ops.release_isam) gs->ops.release_isam(gs);
    state_release(gs);
}

void state_release(global_state* gs) {
    sized_free_clear(gs, &gs->node_hash);
    sized_free_clear(gs, &gs->page_hash);
    sized_free_clear(gs, &gs->page_seen);
    sized_free_clear(gs, &gs->fill_buffer);
    sized_free_clear(gs, &gs->fcb_table);
    pool_release_all(gs);
    gs->fill_size = 0;
    gs->node_hash_count = gs->page_hash_count = gs->page_seen_count = 0;
    gs->node_buffers = nullptr;
    gs->data_pages = nullptr;
    ring_init(&gs->node_lru);
    ring_init(&gs->page_lru);
    ring_init(&gs->handle_ring);
    gs->open_handles = 0;
    gs->index_buffer_count = gs->data_buffer_count = 0;
    gs->max_files = 0;
    gs->fcb_list = nullptr;
    gs->is_initialized = 0;
}

extern "C" int16_t STPUSR(void) {
    global_state* gs = current_block;
    if (!gs) return E_USER_NOT_ACTIVE;
    if (!gs->is_initialized) return static_cast<int16_t>(set_error(E_USER_NOT_ACTIVE));

    state_stop(gs);

    if (has_name(gs, DEFAULT_INSTANCE_NAME)) {
        state_unregister(DEFAULT_INSTANCE_NAME);
        return 0;
    }
    gs->error_code = 0;
    return 0;
}

extern "C" int16_t STPSRV(int16_t, int16_t, int16_t, int16_t, int16_t) { return 0; }

// ---- file numbers ---------------------------------------------------------------------

// The whole check, for the calls the inline case does not answer.
int fcb_lookup_checked(int file_number, file_control_block** fcb) {
    *fcb = nullptr;
    global_state* gs = current_block;
    if (!gs) return E_NOT_INITIALIZED;
    gs->error_code = 0;
    if (!gs->is_initialized) return set_error(E_NOT_INITIALIZED);
    if (file_number < 0 || file_number >= gs->max_files) return set_error(E_FILE_NUMBER_RANGE);
    file_control_block* f = gs->fcb_table[file_number];
    switch (f->status) {
    case FCB_OPEN:
    case FCB_VIRTUAL:
        *fcb = f;
        return 0;
    case FCB_FREE:
    case FCB_RESERVED:
        return set_error(E_FILE_NOT_ACTIVE);
    default:
        internal_error_stop(STOP_FCB_STATUS);
    }
}

// memory.cpp: global blocks, the pools of fixed-size blocks, the sized
// allocator and the exported _MB* calls.
//
// Pool page (one global block):
//   page header (pool_page), then block_count slots of 8 + size bytes.
//   Each slot starts with a pointer to its page; the block handed out is the
//   `size` bytes after it. A free block holds the link of its page's free
//   list in its first 8 bytes. Under AddressSanitizer the slot headers are
//   poisoned, so that a write running past the end of one block into the
//   next slot stops where it happens. Slots never used yet are taken in order from
//   `never_used`, so a fresh page needs no free list built.
// Sized block: 8 bytes holding the requested size, then the caller's bytes.
#include "engine/core/memory.h"

#include "engine/core/errors.h"

#include <cstring>

struct pool_page {
    pool_page* next;       // ring of the pages of one kind
    pool_page* prev;
    pool_kind* pool;       // the kind this page belongs to
    uint8_t* free_list;    // freed blocks, last freed first
    uint8_t* never_used;   // next slot never handed out
    uint32_t never_used_count;
    uint32_t block_count;
    uint32_t free_count;
};

#if defined(__SANITIZE_ADDRESS__)
#define LXD_POOL_POISON 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LXD_POOL_POISON 1
#endif
#endif
#ifdef LXD_POOL_POISON
extern "C" void __asan_poison_memory_region(void const volatile* addr, size_t size);
extern "C" void __asan_unpoison_memory_region(void const volatile* addr, size_t size);
#endif

namespace {

constexpr uint32_t SLOT_HEADER = 8;  // page pointer in front of each block
constexpr uint32_t PAGE_HEADER = (sizeof(pool_page) + 15) & ~15u;
constexpr uint32_t SIZED_HEADER = 8;
constexpr uint32_t AREA_PAGE_LIMIT = 64000;  // bytes of blocks in a node-area or page-area page
constexpr uint32_t MIN_PER_PAGE = 4;
constexpr uint32_t MAX_AREAS_PER_PAGE = 4;   // "d" below is at most this
static_assert(SLOT_HEADER >= sizeof(pool_page*));
static_assert(SIZED_HEADER >= sizeof(uint32_t));

uint32_t round8(uint32_t n) { return (n + 7) & ~7u; }

// Data capacity of sized kind k (2..9): 16, 32, ... 2048 bytes.
uint32_t sized_capacity(int kind) { return 16u << (kind - KIND_SIZED_FIRST); }

int sized_kind_for(uint32_t size) {
    int k = KIND_SIZED_FIRST;
    while (sized_capacity(k) < size) ++k;
    return k;
}

uint32_t per_page_for(const global_state* gs, uint32_t size) {
    uint32_t page = gs->pool_page_size ? uint32_t(gs->pool_page_size) : uint32_t(DEFAULT_POOL_PAGE_SIZE);
    uint32_t n = page / size;
    return n < MIN_PER_PAGE ? MIN_PER_PAGE : n;
}

void size_sized_kinds(global_state* gs) {
    for (int k = KIND_SIZED_FIRST; k <= KIND_SIZED_LAST; ++k) {
        pool_kind& p = gs->kinds[k];
        p.size = SIZED_HEADER + sized_capacity(k);
        p.per_page = per_page_for(gs, p.size);
    }
}

// A slot header is read and written only here: under AddressSanitizer it is
// poisoned at all other times.
inline void header_open(const uint8_t* slot) {
#ifdef LXD_POOL_POISON
    __asan_unpoison_memory_region(slot, SLOT_HEADER);
#else
    (void)slot;
#endif
}
inline void header_close(const uint8_t* slot) {
#ifdef LXD_POOL_POISON
    __asan_poison_memory_region(slot, SLOT_HEADER);
#else
    (void)slot;
#endif
}

// Clears the poison of a page's slot headers before its memory goes back to
// the system (which may hand the same addresses out again).
inline void headers_clear(const void* memory, uint64_t bytes) {
#ifdef LXD_POOL_POISON
    __asan_unpoison_memory_region(memory, size_t(bytes));
#else
    (void)memory;
    (void)bytes;
#endif
}

void set_page_of(uint8_t* slot, pool_page* page) {
    header_open(slot);
    std::memcpy(slot, &page, sizeof page);
    header_close(slot);
}

pool_page* page_of(const uint8_t* block) {
    pool_page* page;
    header_open(block - SLOT_HEADER);
    std::memcpy(&page, block - SLOT_HEADER, sizeof page);
    header_close(block - SLOT_HEADER);
    return page;
}

bool in_slab(const pool_kind* k, const pool_page* page, uint64_t page_bytes) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(page);
    return k->slab && p >= k->slab && p < k->slab + k->slab_taken * page_bytes;
}

uint64_t page_bytes_of(const pool_kind* k) { return PAGE_HEADER + uint64_t(k->per_page) * (SLOT_HEADER + k->size); }

// A zero-filled page for `k`, or null when memory is short: carved from its
// slab while the slab has room (the slab is allocated at the first page),
// else a global block of its own.
pool_page* new_page_memory(pool_kind* k, uint64_t bytes) {
    if (k->slab_taken < k->slab_pages) {
        if (!k->slab) {
            if (bytes * k->slab_pages > 0x7FFFFFFFu) return nullptr;
            k->slab = static_cast<uint8_t*>(mb_alloc(static_cast<uint32_t>(bytes * k->slab_pages)));
            if (!k->slab) return nullptr;
        }
        return reinterpret_cast<pool_page*>(k->slab + bytes * k->slab_taken++);
    }
    return static_cast<pool_page*>(mb_alloc(static_cast<uint32_t>(bytes)));
}

// Adds a page to `k` and makes it current. False when memory is short.
bool add_page(pool_kind* k) {
    uint64_t bytes = page_bytes_of(k);
    if (bytes > 0x7FFFFFFFu) return false;
    pool_page* page = new_page_memory(k, bytes);
    if (!page) return false;
    page->pool = k;
    page->never_used = reinterpret_cast<uint8_t*>(page) + PAGE_HEADER;
    page->never_used_count = k->per_page;
    page->block_count = k->per_page;
    page->free_count = k->per_page;
    if (k->current) {
        page->next = k->current;
        page->prev = k->current->prev;
        k->current->prev->next = page;
        k->current->prev = page;
    } else {
        page->next = page;
        page->prev = page;
    }
    k->current = page;
    k->total_blocks += k->per_page;
    k->free_blocks += k->per_page;
    ++k->page_count;
    ++k->pages_with_free;
    return true;
}

// A page of `k` with a free block: the current one, else the first found in
// the ring (the walk is bounded by the page count).
pool_page* page_with_room(pool_kind* k) {
    pool_page* page = k->current;
    if (!page || page->free_count > 0 || k->pages_with_free == 0) return page;
    pool_page* p = page->next;
    for (uint32_t i = 1; i < k->page_count && p != page; ++i, p = p->next) {
        if (p->free_count > 0) {
            k->current = p;
            return p;
        }
    }
    internal_error_stop(STOP_POOL_COUNT);  // pages_with_free said there was one
}

}  // namespace

// ---- global blocks ----------------------------------------------------------------

namespace {

void* alloc_locked(UINT flags, uint32_t bytes) {
    if (bytes > 0x7FFFFFFFu) return nullptr;
    HGLOBAL h = GlobalAlloc(flags, bytes ? bytes : 1);
    if (!h) return nullptr;
    void* p = GlobalLock(h);
    if (!p) GlobalFree(h);
    return p;
}

}  // namespace

void* mb_alloc(uint32_t bytes) { return alloc_locked(GHND, bytes); }
void* mb_alloc_fixed(uint32_t bytes) { return alloc_locked(GPTR, bytes); }

uint16_t mb_free(void* block) {
    if (!block) return 0;
    return GlobalFree(GlobalHandle(block));
}

extern "C" void* _MBALLC(uint16_t count, uint16_t size) { return mb_alloc(uint32_t(count) * size); }

extern "C" void* _MBLLLC(uint16_t count, uint32_t size) {
    uint64_t bytes = uint64_t(count) * size;
    if (bytes > 0x7FFFFFFFu) return nullptr;
    return mb_alloc_fixed(static_cast<uint32_t>(bytes));
}

extern "C" uint16_t _MBFREE(void* block) { return mb_free(block); }
extern "C" uint16_t _MBFREEL(void* block) { return mb_free(block); }

extern "C" int16_t _MBFREN(void** block) {
    if (block && *block) {
        mb_free(*block);
        *block = nullptr;
    }
    return 0;
}
extern "C" int16_t _MBFRENL(void** block) { return _MBFREN(block); }

// ---- pools ---------------------------------------------------------------------------

void pool_size_record_kind(global_state* gs, int kind, uint32_t size) {
    ENSURE(kind >= 0 && kind < POOL_KIND_COUNT);
    pool_kind& p = gs->kinds[kind];
    p.size = round8(size);
    p.per_page = per_page_for(gs, p.size);
}

void pool_size_kinds(global_state* gs, uint32_t node_area, uint32_t page_size, uint32_t node_buffers,
                     uint32_t data_pages) {
    size_sized_kinds(gs);
    static const struct { int kind; uint32_t size; } records[] = {
        {KIND_NODE_BUFFER, sizeof(node_buffer)}, {KIND_DATA_PAGE, sizeof(data_page)},
        {KIND_FCB, sizeof(file_control_block)},
    };
    for (const auto& r : records) pool_size_record_kind(gs, r.kind, r.size);
    // Node and page areas: a few per page, more when the buffers are many,
    // but no page above AREA_PAGE_LIMIT bytes of blocks (and at least one).
    uint64_t total = uint64_t(data_pages) * page_size + uint64_t(node_buffers) * node_area;
    uint64_t d = total / 65536 + 1;
    if (d > MAX_AREAS_PER_PAGE) d = MAX_AREAS_PER_PAGE;
    const struct { int kind; uint32_t size; } areas[] = {{KIND_NODE_AREA, node_area}, {KIND_PAGE_AREA, page_size}};
    for (const auto& a : areas) {
        pool_kind& p = gs->kinds[a.kind];
        p.size = round8(a.size ? a.size : 8);
        uint32_t n = static_cast<uint32_t>(3 * d);
        if (uint64_t(n) * p.size > AREA_PAGE_LIMIT) n = AREA_PAGE_LIMIT / p.size;
        p.per_page = n ? n : 1;
        // The areas are reached at random: one block for all their pages
        // lets the system back them with large pages.
        const uint32_t count = a.kind == KIND_NODE_AREA ? node_buffers : data_pages;
        p.slab_pages = (count + p.per_page - 1) / p.per_page;
    }
}

void* pool_alloc(global_state* gs, int kind) {
    ENSURE(kind >= 0 && kind < POOL_KIND_COUNT);
    pool_kind* k = &gs->kinds[kind];
    if (k->size == 0) {
        if (kind < KIND_SIZED_FIRST || kind > KIND_SIZED_LAST) internal_error_stop(STOP_POOL_UNSIZED);
        size_sized_kinds(gs);
    }
    if (k->per_page == 0) k->per_page = per_page_for(gs, k->size);

    pool_page* page = page_with_room(k);
    if (!page || page->free_count == 0) {
        if (!add_page(k)) {
            set_error(E_POOL_ALLOC);
            return nullptr;
        }
        page = k->current;
    }
    if (!page || page->free_count == 0) internal_error_stop(STOP_POOL_COUNT);

    uint8_t* block;
    if (page->never_used_count > 0) {
        uint8_t* slot = page->never_used;
        set_page_of(slot, page);
        block = slot + SLOT_HEADER;
        page->never_used += SLOT_HEADER + k->size;
        --page->never_used_count;
    } else {
        block = page->free_list;
        if (!block) internal_error_stop(STOP_POOL_COUNT);
        std::memcpy(&page->free_list, block, sizeof page->free_list);
        std::memset(block, 0, k->size);
    }
    --page->free_count;
    --k->free_blocks;
    if (page->free_count == 0) --k->pages_with_free;
    return block;
}

void pool_free(global_state* gs, void* block, int kind) {
    if (!block) return;
    ENSURE(kind >= 0 && kind < POOL_KIND_COUNT);
    pool_kind* k = &gs->kinds[kind];
    uint8_t* b = static_cast<uint8_t*>(block);
    pool_page* page = page_of(b);
    if (!page || page->pool != k) internal_error_stop(STOP_POOL_KIND);
    if (page->free_count >= page->block_count) internal_error_stop(STOP_POOL_COUNT);  // freed twice

    std::memcpy(b, &page->free_list, sizeof page->free_list);
    page->free_list = b;
    ++page->free_count;
    ++k->free_blocks;
    if (page->free_count == 1) ++k->pages_with_free;

    if (page->free_count == page->block_count && k->pages_with_free > 1 && !in_slab(k, page, page_bytes_of(k))) {
        page->prev->next = page->next;
        page->next->prev = page->prev;
        if (k->current == page) k->current = page->next;
        k->total_blocks -= page->block_count;
        k->free_blocks -= page->block_count;
        --k->page_count;
        --k->pages_with_free;
        headers_clear(page, page_bytes_of(k));
        mb_free(page);
    }
}

void pool_release_all(global_state* gs) {
    for (pool_kind& k : gs->kinds) {
        pool_page* page = k.current;
        const uint64_t page_bytes = page_bytes_of(&k);
        for (uint32_t i = 0; page && i < k.page_count; ++i) {
            pool_page* next = page->next;
            if (!in_slab(&k, page, page_bytes)) {
                headers_clear(page, page_bytes);
                mb_free(page);
            }
            page = next;
        }
        if (k.slab) headers_clear(k.slab, uint64_t(k.slab_pages) * page_bytes);
        mb_free(k.slab);
        k.slab = nullptr;
        k.slab_pages = k.slab_taken = 0;
        k.current = nullptr;
        k.total_blocks = k.free_blocks = 0;
        k.page_count = k.pages_with_free = 0;
    }
}

// ---- sized allocator -----------------------------------------------------------------

void* sized_alloc(global_state* gs, uint32_t size) {
    if (size > SIZED_MAX) internal_error_stop(STOP_SIZED_RANGE);
    if (size == 0) return nullptr;
    uint8_t* block;
    if (size <= SIZED_POOL_MAX) {
        block = static_cast<uint8_t*>(pool_alloc(gs, sized_kind_for(size)));
        if (!block) return nullptr;
    } else {
        block = static_cast<uint8_t*>(mb_alloc_fixed(size + SIZED_HEADER));
        if (!block) {
            set_error(E_POOL_ALLOC);
            return nullptr;
        }
    }
    std::memcpy(block, &size, sizeof size);
    return block + SIZED_HEADER;
}

uint32_t sized_size(const void* block) {
    uint32_t size;
    std::memcpy(&size, static_cast<const uint8_t*>(block) - SIZED_HEADER, sizeof size);
    return size;
}

void sized_free(global_state* gs, void* block) {
    if (!block) return;
    uint32_t size = sized_size(block);
    uint8_t* start = static_cast<uint8_t*>(block) - SIZED_HEADER;
    if (size == 0 || size > SIZED_MAX) internal_error_stop(STOP_SIZED_RANGE);
    if (size <= SIZED_POOL_MAX) pool_free(gs, start, sized_kind_for(size));
    else mb_free(start);
}

// memory.h: the engine's three layers of memory.
//
// 1. Global blocks: the exported _MB* calls (lxdsqarn.h) and mb_alloc /
//    mb_free below, one zero-filled global memory block of the kernel each.
// 2. Pools: fixed-size blocks of one kind (state.h lists the kinds), carved
//    out of pool pages that are global blocks. A block is zero-filled when
//    handed out and is freed to its page in constant time; a page goes back
//    to the system once all its blocks are free and another page of the kind
//    still has room. The node and page areas carve their pages from one
//    block (the kind's slab), whose pages stay until the pools are released.
// 3. The sized allocator: any size up to 16 MB, from the pool kinds 2..9 up
//    to 2048 bytes and from a global block beyond.
//
// Every block handed out is 8-byte aligned and zero-filled. The engine takes
// its structures from the pools at initialisation and never from the
// general heap. Every engine module may call these; pools belong to a state
// block and are all freed by pool_release_all (STPUSR).
#pragma once
#include "engine/core/state.h"

#include <cstddef>
#include <cstdint>

// ---- global blocks ----------------------------------------------------------------
// A locked moveable global block of `bytes` zero-filled bytes (0 gives 1
// byte); null when memory is short or `bytes` passes 2^31.
void* mb_alloc(uint32_t bytes);
// The same in a fixed block.
void* mb_alloc_fixed(uint32_t bytes);
// Frees a block from mb_alloc/mb_alloc_fixed/_MBALLC/_MBLLLC. Null gives 0;
// otherwise the kernel's result: 0, or the handle when it does not know it.
uint16_t mb_free(void* block);

// ---- pools ---------------------------------------------------------------------------
// Sizes `kind` for records of `size` bytes. Core's record kinds are sized by
// pool_size_kinds; a layer above sizes its own kinds (the ISAM layer's
// batches and locks) when the engine is started.
void pool_size_record_kind(global_state* gs, int kind, uint32_t size);
// Sizes every kind of core for an engine with node areas of `node_area` bytes,
// data pages of `page_size` bytes, `node_buffers` node buffers and
// `data_pages` data pages. Called by INTREEX before it allocates; kinds 2..9
// are also sized on first use, so the sized allocator works on any block.
void pool_size_kinds(global_state* gs, uint32_t node_area, uint32_t page_size, uint32_t node_buffers,
                     uint32_t data_pages);
// A zero-filled block of `kind`, or null with error E_POOL_ALLOC in
// error_code (no memory for a new page). A kind without a size is our bug:
// internal error stop 9704.
void* pool_alloc(global_state* gs, int kind);
// Returns `block` (from pool_alloc of the same kind; null is ignored) to its
// page. A block of another kind or a count out of step stops the engine
// (9701, 9702).
void pool_free(global_state* gs, void* block, int kind);
// Frees every page of every kind; every pool block of `gs` is gone after.
void pool_release_all(global_state* gs);

// ---- sized allocator -----------------------------------------------------------------
enum : uint32_t {
    SIZED_POOL_MAX = 2048,           // larger sizes get a global block of their own
    SIZED_MAX = 16u * 1024 * 1024,   // larger requests are our bug (stop 9703)
};
// `size` zero-filled bytes; null for size 0, or with error E_POOL_ALLOC when
// memory is short.
void* sized_alloc(global_state* gs, uint32_t size);
// Frees a block from sized_alloc; null is ignored.
void sized_free(global_state* gs, void* block);
// Frees *block (if non-null) and sets it to null.
template <typename T>
inline void sized_free_clear(global_state* gs, T** block) {
    sized_free(gs, *block);
    *block = nullptr;
}
// The size a sized block was allocated with.
uint32_t sized_size(const void* block);

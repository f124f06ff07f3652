// memory.cpp: global memory blocks behind 16-bit handles.
// Each block carries a small header in front of the caller's bytes that names
// its handle, so GlobalHandle is one check and no search. Handles are issued
// round-robin over 1..65535, so a freed handle is not reused at once.
#include "platform/kernel/kernel.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t MEM_MAGIC = 0x4D454D47u;  // "GMEM"
constexpr size_t HEADER = 16;                // keeps the caller's bytes 16-aligned
constexpr uint32_t MAX_BLOCK = 0x7FFFFFFFu;

struct mem_slot {
    uint8_t* base;  // header address; the caller's bytes start HEADER later
    uint32_t size;
    uint16_t flags;
    uint16_t locks;
    size_t mapped;  // bytes of the block's own mapping, or 0 when it came from the heap
};

mem_slot slots[65536];
uint16_t next_handle = 1;
uint32_t live_blocks;
uint64_t live_bytes;

mem_slot* slot_of(HGLOBAL h) {
    if (h == 0 || slots[h].base == nullptr) return nullptr;
    return &slots[h];
}

// A block of at least LARGE_BLOCK bytes (with its header) is a mapping of
// its own, which the system is asked to back with large pages: such blocks
// hold buffers that are reached at random (the engine's node buffers and
// data pages), and with small pages nearly every reach would miss the
// processor's address translation cache. A fresh mapping reads as zeros.
constexpr size_t LARGE_BLOCK = size_t(2) << 20;

size_t mapping_bytes(size_t total) { return total < LARGE_BLOCK ? 0 : (total + LARGE_BLOCK - 1) & ~(LARGE_BLOCK - 1); }

uint8_t* block_alloc(size_t total, bool zero) {
    const size_t mapped = mapping_bytes(total);
    if (!mapped) return static_cast<uint8_t*>(zero ? std::calloc(1, total) : std::malloc(total));
    void* m = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    madvise(m, mapped, MADV_HUGEPAGE);
    return static_cast<uint8_t*>(m);
}

// `mapped` as mapping_bytes gave at the block's allocation.
void block_free(uint8_t* base, size_t mapped) {
    if (!mapped)
        std::free(base);
    else
        munmap(base, mapped);
}

uint8_t* raw_alloc(uint32_t bytes, HGLOBAL h, bool zero) {
    uint8_t* base = block_alloc(HEADER + size_t(bytes), zero);
    if (!base) return nullptr;
    uint32_t magic = MEM_MAGIC;
    std::memcpy(base, &magic, 4);
    std::memcpy(base + 4, &h, 2);
    return base;
}

}  // namespace

HGLOBAL GlobalAlloc(UINT flags, DWORD bytes) {
    if (bytes > MAX_BLOCK) return 0;
    if (fault_check(FAULT_ALLOC)) return 0;
    HGLOBAL h = 0;
    for (uint32_t tries = 0; tries < 65535; ++tries) {
        HGLOBAL c = next_handle;
        next_handle = next_handle == 65535 ? 1 : static_cast<uint16_t>(next_handle + 1);
        if (slots[c].base == nullptr) { h = c; break; }
    }
    if (h == 0) return 0;
    uint8_t* base = raw_alloc(bytes, h, (flags & GMEM_ZEROINIT) != 0);
    if (!base) return 0;
    slots[h] = mem_slot{base, bytes, static_cast<uint16_t>(flags & 0xFFFF), 0, mapping_bytes(HEADER + size_t(bytes))};
    ++live_blocks;
    live_bytes += bytes;
    return h;
}

HGLOBAL GlobalReAlloc(HGLOBAL h, DWORD bytes, UINT flags) {
    mem_slot* s = slot_of(h);
    if (!s || bytes > MAX_BLOCK) return 0;
    if (flags & GMEM_MODIFY) {
        s->flags = static_cast<uint16_t>((s->flags & ~GMEM_DDESHARE) | (flags & GMEM_DDESHARE));
        return h;
    }
    if (fault_check(FAULT_ALLOC)) return 0;
    bool movable = (s->flags & GMEM_MOVEABLE) && s->locks == 0;
    if (!movable && bytes > s->size) return 0;  // a fixed or locked block cannot grow in place here
    uint8_t* base = raw_alloc(bytes, h, false);
    if (!base) return 0;
    uint32_t keep = bytes < s->size ? bytes : s->size;
    std::memcpy(base + HEADER, s->base + HEADER, keep);
    if (bytes > keep && (flags & GMEM_ZEROINIT)) std::memset(base + HEADER + keep, 0, bytes - keep);
    if (!movable) {
        // Shrinking a fixed or locked block keeps its address.
        block_free(base, mapping_bytes(HEADER + size_t(bytes)));
        live_bytes = live_bytes - s->size + bytes;
        s->size = bytes;
        return h;
    }
    block_free(s->base, s->mapped);
    live_bytes = live_bytes - s->size + bytes;
    s->base = base;
    s->mapped = mapping_bytes(HEADER + size_t(bytes));
    s->size = bytes;
    return h;
}

void* GlobalLock(HGLOBAL h) {
    mem_slot* s = slot_of(h);
    if (!s) return nullptr;
    if (s->locks < 0xFF) ++s->locks;
    return s->base + HEADER;
}

BOOL GlobalUnlock(HGLOBAL h) {
    mem_slot* s = slot_of(h);
    if (!s) return FALSE;
    if (s->locks > 0) --s->locks;
    return s->locks > 0;
}

HGLOBAL GlobalFree(HGLOBAL h) {
    mem_slot* s = slot_of(h);
    if (!s) return h;
    block_free(s->base, s->mapped);
    --live_blocks;
    live_bytes -= s->size;
    *s = mem_slot{};
    return 0;
}

DWORD GlobalSize(HGLOBAL h) {
    mem_slot* s = slot_of(h);
    return s ? s->size : 0;
}

HGLOBAL GlobalHandle(const void* p) {
    if (!p) return 0;
    const uint8_t* base = static_cast<const uint8_t*>(p) - HEADER;
    uint32_t magic;
    std::memcpy(&magic, base, 4);
    if (magic != MEM_MAGIC) return 0;
    HGLOBAL h;
    std::memcpy(&h, base + 4, 2);
    mem_slot* s = slot_of(h);
    return s && s->base == base ? h : 0;
}

UINT GlobalFlags(HGLOBAL h) {
    mem_slot* s = slot_of(h);
    if (!s) return 0x8000;
    return s->locks | (s->flags & GMEM_DDESHARE);
}

uint32_t kernel_live_blocks(void) { return live_blocks; }
uint64_t kernel_live_bytes(void) { return live_bytes; }

BOOL LocalInit(UINT, UINT, UINT) { return TRUE; }

// clist.cpp: growable list in one movable global block.
// The list grows by one entry whenever it is full: the lists are short (the
// paragraphs of a view, the lines of a paragraph) and the block limit is low.
#include "editctl/clist.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Never returns: the message goes to stderr before abort(), so the failed condition and its place
// are reported before the process ends.
void edit_stop(const char* cond, const char* file, int line) {
    std::fprintf(stderr, "LXDSEDIT internal error: %s at %s:%d\n", cond, file, line);
    std::abort();
}

namespace {

// Resizes *h to `size` bytes, at most `limit`; see global_realloc_block.
int realloc_block(HGLOBAL* h, uint32_t size, UINT flags, uint32_t limit) {
    // An oversized request is refused before the block is touched, so the caller keeps a valid
    // handle and its contents.
    if (size > limit) return 1;
    HGLOBAL moved = GlobalReAlloc(*h, size, flags);
    if (moved != 0) {
        *h = moved;
        return 0;
    }
    // When GlobalReAlloc fails the old block is still valid, so its contents can be copied into a
    // new one. Both blocks exist until the copy is done.
    HGLOBAL fresh = GlobalAlloc(flags, size);
    if (fresh == 0) return 1;
    uint32_t old_size = GlobalSize(*h);
    // The smaller size bounds the copy, for shrinking as well as growing: from 24 to 30 bytes, 24
    // are copied.
    uint32_t keep = old_size < size ? old_size : size;
    void* from = GlobalLock(*h);
    void* to = GlobalLock(fresh);
    if (from == nullptr || to == nullptr) {
        if (from) GlobalUnlock(*h);
        if (to) GlobalUnlock(fresh);
        GlobalFree(fresh);
        return 1;
    }
    std::memcpy(to, from, keep);
    GlobalUnlock(fresh);
    GlobalUnlock(*h);
    GlobalFree(*h);
    *h = fresh;
    return 0;
}

}  // namespace

// Overwrites the header without freeing a block it may hold, so a list in use must go through
// clist_free first.
int clist_init(CList* list, uint16_t data_size, uint16_t n) {
    *list = CList{};
    list->data_size = data_size;
    if (data_size == 0) return 1;
    uint32_t fit = EDIT_BLOCK_MAX / data_size;
    // Capped because entry numbers and counts are 16-bit.
    list->max_entries = uint16_t(fit > UINT16_MAX ? UINT16_MAX : fit);
    if (n > 0) {
        uint32_t bytes = uint32_t(data_size) * n;
        if (bytes > EDIT_BLOCK_MAX) {
            clist_free(list);
            return 1;
        }
        list->hmem = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes);
        if (list->hmem == 0) {
            clist_free(list);
            return 1;
        }
        // Capacity comes from the size actually allocated, which may exceed the request: 3 entries
        // of 6 bytes in a block of 32 give room for 5.
        list->list_size = uint16_t(GlobalSize(list->hmem) / data_size);
    }
    return 0;
}

int clist_set_limit(CList* list, uint16_t max) {
    if (max < list->entries_used) return 1;
    list->max_entries = max;
    return 0;
}

void clist_free(CList* list) {
    if (list->hmem != 0) {
        if (list->lock_count > 0) GlobalUnlock(list->hmem);
        GlobalFree(list->hmem);
    }
    *list = CList{};
}

uint16_t clist_count(const CList* list) { return list->entries_used; }

// Locks do not nest: the count is 0 or 1, so a second call only returns the stored address and the
// first clist_unlock releases the block for everyone.
void* clist_lock(CList* list) {
    if (list->lock_count == 0) {
        if (list->hmem == 0) return nullptr;
        void* p = GlobalLock(list->hmem);
        if (p == nullptr) return nullptr;
        list->data = static_cast<uint8_t*>(p);
        list->lock_count = 1;
    }
    return list->data;
}

int clist_unlock(CList* list) {
    if (list->lock_count == 0) return 0;
    if (list->hmem == 0) return 1;
    GlobalUnlock(list->hmem);
    if (--list->lock_count == 0) list->data = nullptr;
    return 0;
}

int16_t clist_lock_count(const CList* list) { return list->lock_count; }

void* clist_data(const CList* list) { return list->data; }

void* clist_at(const CList* list, uint16_t k) {
    EDIT_ENSURE(list->data != nullptr && k >= 1 && k <= list->entries_used);
    return list->data + size_t(k - 1) * list->data_size;
}

int clist_insert(CList* list, uint16_t k, const void* entry) {
    // k is compared as int, so entries_used + 1 cannot wrap. Testing the limit here keeps a full
    // list from growing its block.
    if (list->data_size == 0 || k > list->entries_used + 1 || list->entries_used >= list->max_entries) return 1;
    bool was_locked = list->lock_count > 0;
    if (list->hmem == 0 || list->list_size == list->entries_used) {
        clist_unlock(list);  // only an unlocked block can grow and move
        int rc = 0;
        if (list->hmem == 0) {
            list->hmem = GlobalAlloc(GMEM_MOVEABLE, list->data_size);
            rc = list->hmem == 0;
        } else {
            // The limit follows max_entries rather than EDIT_BLOCK_MAX, so a list whose owner
            // raised its count can grow past that size.
            rc = realloc_block(&list->hmem, uint32_t(list->list_size + 1) * list->data_size, GMEM_MOVEABLE,
                               uint32_t(list->max_entries) * list->data_size);
        }
        if (rc == 0) {
            uint32_t entries = GlobalSize(list->hmem) / list->data_size;
            list->list_size = uint16_t(entries > list->max_entries ? list->max_entries : entries);
        }
        if (rc != 0) {
            // Locking again restores the data pointer that the unlock above cleared.
            if (was_locked) clist_lock(list);  // the old block is untouched
            return 1;
        }
    }
    if (clist_lock(list) == nullptr) return 1;
    uint16_t pos = k == 0 ? uint16_t(list->entries_used + 1) : k;
    uint8_t* at = list->data + size_t(pos - 1) * list->data_size;
    // With 5 entries and k = 2, entries 2 to 5 shift up one place; the ranges overlap, hence
    // memmove. An append skips this.
    if (pos <= list->entries_used)
        std::memmove(at + list->data_size, at, size_t(list->entries_used - pos + 1) * list->data_size);
    std::memcpy(at, entry, list->data_size);
    ++list->entries_used;
    if (!was_locked) clist_unlock(list);
    return 0;
}

int clist_remove(CList* list, uint16_t k) {
    if (k > list->entries_used || list->entries_used == 0) return 1;
    bool was_locked = list->lock_count > 0;
    if (clist_lock(list) == nullptr) return 1;
    if (k == 0) k = list->entries_used;
    uint8_t* at = list->data + size_t(k - 1) * list->data_size;
    // Removing entry 2 of 5 moves three entries down; removing the last moves none. The count
    // drops only afterwards because the size depends on it, and the block keeps its capacity for
    // later inserts.
    std::memmove(at, at + list->data_size, size_t(list->entries_used - k) * list->data_size);
    if (!was_locked) clist_unlock(list);
    --list->entries_used;
    return 0;
}

int global_realloc_block(HGLOBAL* h, uint32_t size, UINT flags) {
    return realloc_block(h, size, flags, EDIT_BLOCK_MAX);
}

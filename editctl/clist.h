// clist.h: the control's growable list of fixed-size entries (CList) in one
// movable global block, and the block reallocation the control's buffers use.
// The block is locked only while entries are accessed; an insert unlocks it
// so that it can grow (and move), and leaves it locked again if it was locked,
// so a caller that holds an entry pointer fetches it again after an insert.
// A list holds at most max_entries entries: what fits in EDIT_BLOCK_MAX
// bytes, or the count its owner set because its entries are wider here than
// in the 16-bit layout (the paragraph list). Other blocks never exceed
// EDIT_BLOCK_MAX bytes. Only editctl calls this.
#pragma once
#include <cstdint>

#include "editctl/lxdsedit.h"

// Stops the process: a condition only our own bug could make false.
[[noreturn]] void edit_stop(const char* cond, const char* file, int line);
#define EDIT_ENSURE(c) ((c) ? (void)0 : edit_stop(#c, __FILE__, __LINE__))

// Clears the header and, when n > 0, allocates a zero-filled block of
// data_size * n bytes. Returns EDIT_OK, or EDIT_FAIL when data_size is 0, the
// block would exceed EDIT_BLOCK_MAX or memory runs out (the list is then left
// freed).
int clist_init(CList* list, uint16_t data_size, uint16_t n);
// Sets the most entries the list may hold (at least the entries it has): for
// a list whose entries are wider than in the 16-bit layout, the count that
// fitted in EDIT_BLOCK_MAX bytes there. Returns EDIT_OK, or EDIT_FAIL when
// max is below the entries in use (nothing changes).
int clist_set_limit(CList* list, uint16_t max);
// Unlocks and frees the block and clears the header; a freed list must be
// initialised again before any other use.
void clist_free(CList* list);
uint16_t clist_count(const CList* list);
// Locks the block and returns the address of entry 1 (the stored address when
// already locked), or null when there is no block or the lock fails.
void* clist_lock(CList* list);
// Returns EDIT_OK (also when not locked), or EDIT_FAIL if the lock count is
// set but no block exists.
int clist_unlock(CList* list);
int16_t clist_lock_count(const CList* list);
// The stored data pointer: null unless locked.
void* clist_data(const CList* list);
// Address of entry k (1..entries used) of a locked list.
void* clist_at(const CList* list, uint16_t k);
// Inserts a copy of data_size bytes from `entry` as entry k, moving entries
// k.. up by one; k = 0 appends. Numbers beyond entries used + 1 are refused.
// Returns EDIT_OK, or EDIT_FAIL (bad number, no memory, max_entries reached);
// a failed insert leaves the list exactly as it was, its lock state included.
int clist_insert(CList* list, uint16_t k, const void* entry);
// Removes entry k (0 = the last), moving the later entries down. Returns
// EDIT_OK, or EDIT_FAIL when k exceeds the entries used or the list is empty.
int clist_remove(CList* list, uint16_t k);

// Resizes the unlocked block *h to `size` bytes with `flags`: in place when
// the allocator can, else by allocating a new block, copying what fits and
// freeing the old one (*h then names the new block). Returns EDIT_OK, or
// EDIT_FAIL when size exceeds EDIT_BLOCK_MAX or memory runs out (the old
// block stays valid).
int global_realloc_block(HGLOBAL* h, uint32_t size, UINT flags);

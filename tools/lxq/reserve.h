// reserve.h: room held back on a set's file system while a command adds to
// the set, so that a full disk cannot keep the set from being closed.
//
// The engine keeps changed pages and nodes in its buffers and writes them
// later; on a full disk the write of a buffer that needs new blocks fails,
// and with it the close. Held back room, given back when the disk is full,
// lets those writes and the close go through. The room is an unnamed file
// in the set's folder, so nothing of it stays behind whatever ends the
// process.
#pragma once
#include <cstdint>
#include <string>

struct space_reserve {
    int fd = -1;
    uint64_t bytes = 0;   // room held now
    bool no_room = false; // reserve_take found less than `least` free
};

// Takes up to `want` bytes in `folder`, but no more than half of what its
// file system has free, and less where it cannot give that much at once,
// though not under `least`. Returns the bytes held; 0 when not even
// `least` was free (no_room set) or no file could be made for it (*why
// says why).
uint64_t reserve_take(space_reserve* r, const std::string& folder, uint64_t want, uint64_t least, std::string* why);
// Gives the room back to the file system: true when some was held.
bool reserve_give_back(space_reserve* r);

// atom.cpp: global atoms, one table for the whole desktop. The table is the
// file "atoms" in the desktop folder (see dde.h), so the same string gives the
// same atom in every process there; each call locks the file, reads what it
// needs and writes back only the record it changes. The lock is waited for
// no longer than the DDE timeout (a process stopped while it held the lock
// must not stop every other one): a call that cannot have it fails as on an
// unusable table. Without a desktop folder the table lives in this process
// alone.
//
// File layout, little-endian:
//   off  size
//    0     8   magic "LXATOMS1"
//    8     2   index of the record to try first for a new atom (rotates, so a
//              deleted atom is not issued again at once)
//   10     6   zero
//   16   260*n records; record i holds atom 0xC000 + i:
//          0  2  reference count, 0 = free
//          2  1  name length, 1..255
//          3  1  zero
//          4  256 name bytes (the rest zero)
// The file comes from other processes of the same user and is read as
// untrusted: a record with a bad length counts as free, a short tail is
// ignored, nothing beyond ATOM_RECORDS records is looked at.
#include "platform/user/dde.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr size_t HEADER_SIZE = 16;
constexpr size_t RECORD_SIZE = 260;
constexpr size_t NAME_MAX_LEN = 255;
constexpr uint32_t ATOM_RECORDS = 0x10000 - ATOM_FIRST;
constexpr size_t TABLE_MAX = HEADER_SIZE + RECORD_SIZE * ATOM_RECORDS;
const char MAGIC[8] = {'L', 'X', 'A', 'T', 'O', 'M', 'S', '1'};

uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void put_u16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// The table of this process when there is no desktop folder; same layout.
uint8_t* local_table;
size_t local_size;

// One locked view of the table: the whole of it in `bytes`.
struct atom_table {
    int fd;          // -1: the process-local table
    uint8_t* bytes;  // malloc'ed copy (file) or local_table itself
    size_t size;     // header plus whole records only
};

// Takes the table's lock, trying every millisecond or so until the DDE
// timeout has passed. False when it could not be had.
bool lock_by_deadline(int fd) {
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const int64_t waited_ms = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (waited_ms >= dde_timeout()) return false;
        struct timespec pause = {0, 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

bool table_open(atom_table* t) {
    t->fd = -1;
    t->bytes = nullptr;
    t->size = 0;
    char dir[DDE_PATH_MAX];
    if (!dde_desktop_dir(dir, sizeof dir)) {
        if (!local_table) {
            local_table = static_cast<uint8_t*>(std::calloc(1, HEADER_SIZE));
            if (!local_table) return false;
            std::memcpy(local_table, MAGIC, sizeof MAGIC);
            local_size = HEADER_SIZE;
        }
        t->bytes = local_table;
        t->size = local_size;
        return true;
    }
    char path[DDE_PATH_MAX + 8];
    std::snprintf(path, sizeof path, "%s/atoms", dir);
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    if (!lock_by_deadline(fd)) {
        close(fd);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        return false;
    }
    size_t want = static_cast<size_t>(st.st_size) < TABLE_MAX ? static_cast<size_t>(st.st_size) : TABLE_MAX;
    if (want < HEADER_SIZE) want = HEADER_SIZE;
    uint8_t* bytes = static_cast<uint8_t*>(std::calloc(1, want));
    if (!bytes) {
        close(fd);
        return false;
    }
    ssize_t got = pread(fd, bytes, want, 0);
    if (got < static_cast<ssize_t>(HEADER_SIZE) || std::memcmp(bytes, MAGIC, sizeof MAGIC) != 0) {
        // New or unusable: start an empty table.
        std::memset(bytes, 0, want);
        std::memcpy(bytes, MAGIC, sizeof MAGIC);
        if (pwrite(fd, bytes, HEADER_SIZE, 0) != static_cast<ssize_t>(HEADER_SIZE) || ftruncate(fd, HEADER_SIZE) != 0) {
            std::free(bytes);
            close(fd);
            return false;
        }
        got = HEADER_SIZE;
    }
    size_t usable = static_cast<size_t>(got);
    t->fd = fd;
    t->bytes = bytes;
    t->size = HEADER_SIZE + (usable - HEADER_SIZE) / RECORD_SIZE * RECORD_SIZE;
    return true;
}

void table_close(atom_table* t) {
    if (t->fd < 0) return;
    std::free(t->bytes);
    flock(t->fd, LOCK_UN);
    close(t->fd);
}

uint32_t record_count(const atom_table* t) { return static_cast<uint32_t>((t->size - HEADER_SIZE) / RECORD_SIZE); }

uint8_t* record(const atom_table* t, uint32_t i) { return t->bytes + HEADER_SIZE + i * RECORD_SIZE; }

// The name length of a live record, 0 when the record is free or damaged
// (its name holds a NUL or a line end, which no name given to the service can).
size_t live_length(const uint8_t* r) {
    if (get_u16(r) == 0 || r[2] == 0) return 0;
    for (size_t i = 0; i < r[2]; ++i)
        if (r[4 + i] == 0 || r[4 + i] == '\n' || r[4 + i] == '\r') return 0;
    return r[2];
}

bool same_name(const uint8_t* stored, const char* name, size_t len) {
    for (size_t i = 0; i < len; ++i) {
        unsigned char a = stored[i], b = static_cast<unsigned char>(name[i]);
        if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a + 32);
        if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b + 32);
        if (a != b) return false;
    }
    return true;
}

// Index of the live record holding `name`, or -1.
int64_t find(const atom_table* t, const char* name, size_t len) {
    uint32_t n = record_count(t);
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* r = record(t, i);
        if (live_length(r) == len && same_name(r + 4, name, len)) return i;
    }
    return -1;
}

// Stores record `i` (and, when `header` is set, the header) back.
bool write_back(atom_table* t, uint32_t i, bool header) {
    if (t->fd < 0) return true;  // the local table was changed in place
    size_t off = HEADER_SIZE + i * RECORD_SIZE;
    if (pwrite(t->fd, t->bytes + off, RECORD_SIZE, static_cast<off_t>(off)) != static_cast<ssize_t>(RECORD_SIZE))
        return false;
    return !header || pwrite(t->fd, t->bytes, HEADER_SIZE, 0) == static_cast<ssize_t>(HEADER_SIZE);
}

// Makes room for record `i` in the view (and the local table).
bool grow_to(atom_table* t, uint32_t i) {
    size_t need = HEADER_SIZE + (static_cast<size_t>(i) + 1) * RECORD_SIZE;
    if (need <= t->size) return true;
    uint8_t* bytes = static_cast<uint8_t*>(std::realloc(t->bytes, need));
    if (!bytes) return false;
    std::memset(bytes + t->size, 0, need - t->size);
    t->bytes = bytes;
    t->size = need;
    if (t->fd < 0) {
        local_table = bytes;
        local_size = need;
    }
    return true;
}

// A name an atom can hold: 1..255 bytes, no line ends (they would only
// confuse anyone reading the table).
bool valid_name(const char* name, size_t* len) {
    if (!name) return false;
    size_t n = strnlen(name, NAME_MAX_LEN + 1);
    if (n == 0 || n > NAME_MAX_LEN) return false;
    for (size_t i = 0; i < n; ++i)
        if (name[i] == '\n' || name[i] == '\r') return false;
    *len = n;
    return true;
}

}  // namespace

ATOM GlobalAddAtom(const char* name) {
    size_t len;
    if (!valid_name(name, &len)) return 0;
    atom_table t;
    if (!table_open(&t)) return 0;
    ATOM result = 0;
    int64_t at = find(&t, name, len);
    if (at >= 0) {
        uint8_t* r = record(&t, static_cast<uint32_t>(at));
        uint16_t refs = get_u16(r);
        if (refs < 0xFFFF) {  // a count at its top stays there: the atom then never goes away
            put_u16(r, static_cast<uint16_t>(refs + 1));
            if (!write_back(&t, static_cast<uint32_t>(at), false)) goto done;
        }
        result = static_cast<ATOM>(ATOM_FIRST + at);
    } else {
        uint32_t n = record_count(&t);
        uint32_t start = get_u16(t.bytes + 8);
        if (start >= ATOM_RECORDS) start = 0;
        // The first free record from the rotating start; past the end of the
        // file counts as free.
        uint32_t pick = ATOM_RECORDS;
        for (uint32_t k = 0; k < ATOM_RECORDS; ++k) {
            uint32_t i = (start + k) % ATOM_RECORDS;
            if (i >= n || live_length(record(&t, i)) == 0) {
                pick = i;
                break;
            }
        }
        if (pick == ATOM_RECORDS || !grow_to(&t, pick)) goto done;
        uint8_t* r = record(&t, pick);
        std::memset(r, 0, RECORD_SIZE);
        put_u16(r, 1);
        r[2] = static_cast<uint8_t>(len);
        std::memcpy(r + 4, name, len);
        put_u16(t.bytes + 8, static_cast<uint16_t>((pick + 1) % ATOM_RECORDS));
        if (!write_back(&t, pick, true)) goto done;
        result = static_cast<ATOM>(ATOM_FIRST + pick);
    }
done:
    table_close(&t);
    return result;
}

ATOM GlobalFindAtom(const char* name) {
    size_t len;
    if (!valid_name(name, &len)) return 0;
    atom_table t;
    if (!table_open(&t)) return 0;
    int64_t at = find(&t, name, len);
    table_close(&t);
    return at < 0 ? 0 : static_cast<ATOM>(ATOM_FIRST + at);
}

ATOM GlobalDeleteAtom(ATOM atom) {
    if (atom < ATOM_FIRST) return atom;
    atom_table t;
    if (!table_open(&t)) return atom;
    ATOM result = atom;
    uint32_t i = atom - ATOM_FIRST;
    if (i < record_count(&t)) {
        uint8_t* r = record(&t, i);
        uint16_t refs = get_u16(r);
        if (live_length(r) != 0) {
            if (refs < 0xFFFF) put_u16(r, static_cast<uint16_t>(refs - 1));
            if (get_u16(r) == 0) std::memset(r, 0, RECORD_SIZE);
            if (write_back(&t, i, false)) result = 0;
        }
    }
    table_close(&t);
    return result;
}

UINT GlobalGetAtomName(ATOM atom, char* buffer, int size) {
    if (!buffer || size <= 0) return 0;
    buffer[0] = '\0';
    if (atom < ATOM_FIRST) return 0;
    atom_table t;
    if (!table_open(&t)) return 0;
    UINT n = 0;
    uint32_t i = atom - ATOM_FIRST;
    if (i < record_count(&t)) {
        const uint8_t* r = record(&t, i);
        size_t len = live_length(r);
        if (len > static_cast<size_t>(size - 1)) len = static_cast<size_t>(size - 1);
        std::memcpy(buffer, r + 4, len);
        buffer[len] = '\0';
        n = static_cast<UINT>(len);
    }
    table_close(&t);
    return n;
}

uint32_t dde_live_atoms(void) {
    atom_table t;
    if (!table_open(&t)) return 0;
    uint32_t live = 0;
    uint32_t n = record_count(&t);
    for (uint32_t i = 0; i < n; ++i)
        if (live_length(record(&t, i)) != 0) ++live;
    table_close(&t);
    return live;
}

void dde_forget_local_atoms(void) {
    std::free(local_table);
    local_table = nullptr;
    local_size = 0;
}

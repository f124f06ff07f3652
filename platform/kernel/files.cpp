// files.cpp: file handles with sharing modes, positioned transfers, and
// temporary names.
//
// Sharing marks. Each open takes shared open-file-description locks on
// marker bytes far past any position a file of this layer can reach (2^62
// and up), one byte per kind of use:
//   MARK_BASE + 0   reads          MARK_BASE + 2   denies reading
//   MARK_BASE + 1   writes         MARK_BASE + 3   denies writing
// Two opens conflict when one of them uses a kind the other denies: the
// byte of a use pairs with the byte of its denial (index ^ 2). An open first
// takes its own marks, then asks (F_OFD_GETLK) whether another description
// holds a mark on the partner byte of any of them. Because every open sets
// before it tests, of two conflicting opens racing each other at least the
// later one sees the other's marks; at worst both are refused, never both
// admitted. Shared locks never block one another, so taking marks never
// waits. The locks belong to the open file description: closing another
// descriptor of the same file, in this process or any other, leaves them,
// and closing this one drops them all.
//
// Handles are issued round-robin over 1..32767, so a closed handle is not
// reused at once and a stale one is recognised.
#include "platform/kernel/kernel.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr int HANDLE_COUNT = 32768;  // handles 1..32767; slot 0 unused
constexpr uint32_t MAX_POS = 0x7FFFFFFFu;
constexpr off_t MARK_BASE = off_t(1) << 62;
static_assert(KERNEL_PATH_MAX == PATH_MAX, "the longest name is the system's");

enum : unsigned { MARK_READ = 1, MARK_WRITE = 2, MARK_DENY_READ = 4, MARK_DENY_WRITE = 8 };

struct file_slot {
    int fd;          // -1 = free
    uint32_t pos;    // recorded position
    bool can_read;
    bool can_write;
    // A readable handle that denies writing to every other open may read
    // through a map of the file: no open of this layer can change or shorten
    // it (what another process does behind the marks is met by the guard of
    // every mapped copy, below), and this handle's own writes keep
    // `known_length` (what the map may be read up to) the file's length.
    bool may_map;
    bool map_failed;
    // A writable handle on a file system that writes a file's blocks in
    // place also writes through the map, below the file's first hole: there
    // a write needs no new block, so it cannot meet a full disk.
    bool map_writes;
    // On tmpfs a read through the map of a hole gives the hole a page of
    // the file system (and faults when none is left), so reads there go
    // through the map below the first hole only; a pread of a hole costs
    // nothing.
    bool map_reads_dense;
    bool dense_stale;        // a write past dense_end may have filled the hole since it was looked up
    uint8_t* map;            // shared map of MAP_WINDOW bytes from position 0, or null
    uint32_t known_length;   // the file's length as of the last look or write through this handle
    uint32_t dense_end;      // the file has no hole below it
};

// A map covers every position a file can have; only the part below the
// file's length is read through it.
constexpr size_t MAP_WINDOW = size_t(0x80000000u);

file_slot slots[HANDLE_COUNT];
bool slots_ready;
int16_t next_handle = 1;
int open_count;
int file_limit;
int last_error;

// Sharing values by (mode & 0x70) >> 4; compatibility mode is settled by the
// access (see kernel.h).
const unsigned deny_of_share[5] = {
    0,                                 // OF_SHARE_COMPAT: decided by access
    MARK_DENY_READ | MARK_DENY_WRITE,  // OF_SHARE_EXCLUSIVE
    MARK_DENY_WRITE,                   // OF_SHARE_DENY_WRITE
    MARK_DENY_READ,                    // OF_SHARE_DENY_READ
    0,                                 // OF_SHARE_DENY_NONE
};

// Records `error` as the last error and returns the failing call's result.
int fail(int error) {
    last_error = error;
    return error;
}
HFILE fail_handle(int error) {
    last_error = error;
    return HFILE_ERROR;
}
UINT fail_count(int error) {
    last_error = error;
    return UINT(-1);
}
int32_t fail_seek(int error) {
    last_error = error;
    return -1;
}

// Whether handles may read and write through maps: LX_NO_MAP set to
// anything but empty or 0 turns them off for the life of the process (read
// at the first open), so that every transfer is one pread or pwrite.
bool maps_allowed() {
    static const bool allowed = [] {
        const char* v = std::getenv("LX_NO_MAP");
        return !v || !*v || std::strcmp(v, "0") == 0;
    }();
    return allowed;
}

// The open handle's slot, or null. Takes any number, not only what an HFILE
// can hold, so that the table's bounds are checked here whatever its size.
file_slot* slot_of(int f) {
    if (f <= 0 || f >= HANDLE_COUNT || !slots_ready || slots[f].fd < 0) return nullptr;
    return &slots[f];
}

// The next free handle, or 0 when all are taken.
HFILE take_handle() {
    if (!slots_ready) {
        for (file_slot& s : slots) s.fd = -1;
        slots_ready = true;
    }
    for (int tries = 0; tries < HANDLE_COUNT - 1; ++tries) {
        HFILE c = next_handle;
        next_handle = next_handle == HANDLE_COUNT - 1 ? 1 : static_cast<int16_t>(next_handle + 1);
        if (slots[c].fd < 0) return c;
    }
    return 0;
}

int mark_lock(int fd, int command, short type, int bit_index, struct flock* lk) {
    std::memset(lk, 0, sizeof *lk);
    lk->l_type = type;
    lk->l_whence = SEEK_SET;
    lk->l_start = MARK_BASE + bit_index;
    lk->l_len = 1;
    lk->l_pid = 0;  // required by open-file-description locks
    return fcntl(fd, command, lk) == 0 ? 0 : errno;
}

// Takes the marks of `marks` on `fd`, then refuses with 13 when another open
// of the file holds the partner of any of them. 0 or errno.
int share_take(int fd, unsigned marks) {
    struct flock lk;
    for (int i = 0; i < 4; ++i) {
        if (!(marks & (1u << i))) continue;
        int rc = mark_lock(fd, F_OFD_SETLK, F_RDLCK, i, &lk);
        if (rc) return rc == EAGAIN ? EACCES : rc;
    }
    for (int i = 0; i < 4; ++i) {
        if (!(marks & (1u << i))) continue;
        int rc = mark_lock(fd, F_OFD_GETLK, F_WRLCK, i ^ 2, &lk);
        if (rc) return rc;
        if (lk.l_type != F_UNLCK) return EACCES;
    }
    return 0;
}

struct open_request {
    int flags;        // open(2) flags, never O_TRUNC: emptying waits for the sharing check
    mode_t perms;     // for a file that open creates
    unsigned marks;   // MARK_* of this open
    bool can_read;
    bool can_write;
    bool truncate;    // empty the file once the sharing check has passed
    int refuse;       // errno to refuse the call with (a bad mode), or 0
};

// Every open, create and refusal comes here, so that each counts as one
// open for fault injection. Returns the handle or HFILE_ERROR.
HFILE open_with_marks(const char* path, const open_request& r) {
    if (int rc = fault_check(FAULT_OPEN)) return fail_handle(rc);
    if (r.refuse) return fail_handle(r.refuse);
    if (!path) return fail_handle(EINVAL);
    if (file_limit > 0 && open_count >= file_limit) return fail_handle(EMFILE);
    HFILE h = take_handle();
    if (h == 0) return fail_handle(EMFILE);
    int fd;
    do fd = open(path, r.flags | O_CLOEXEC | O_NOCTTY, r.perms);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail_handle(errno);
    // A create that loses the sharing check (another process opened the new
    // name in the instant before our marks) leaves the empty file behind: it
    // may already be the other process's file.
    int rc = share_take(fd, r.marks);
    if (rc == 0 && r.truncate && ftruncate(fd, 0) != 0) rc = errno;
    if (rc) {
        close(fd);
        return fail_handle(rc);
    }
    slots[h] = file_slot{fd, 0, r.can_read, r.can_write,
                         maps_allowed() && r.can_read && (r.marks & MARK_DENY_WRITE) != 0,
                         false, false, false, false, nullptr, 0, 0};
    ++open_count;
    return h;
}

}  // namespace

HFILE _lopen(const char* path, int mode) {
    unsigned access = static_cast<unsigned>(mode) & 0x03u;
    unsigned share = (static_cast<unsigned>(mode) & 0x70u) >> 4;
    bool is_valid = access != 3 && share <= 4;
    bool can_read = access != OF_WRITE;
    bool can_write = access != OF_READ;
    unsigned marks = (can_read ? MARK_READ : 0u) | (can_write ? MARK_WRITE : 0u);
    if (!is_valid)
        marks = 0;
    else if (share == 0)
        marks |= can_write ? MARK_DENY_READ | MARK_DENY_WRITE : MARK_DENY_WRITE;
    else
        marks |= deny_of_share[share];
    // A write-only open still needs a readable descriptor: shared locks are
    // only granted on one. The handle refuses reads itself.
    open_request r{can_write ? O_RDWR : O_RDONLY, 0, marks, can_read, can_write, false, is_valid ? 0 : EINVAL};
    return open_with_marks(path, r);
}

HFILE kernel_create_new(const char* path) {
    open_request r{O_RDWR | O_CREAT | O_EXCL, 0644, MARK_READ | MARK_WRITE | MARK_DENY_READ | MARK_DENY_WRITE,
                   true, true, false, 0};
    return open_with_marks(path, r);
}

HFILE _lcreat(const char* path, int attributes) {
    open_request r{O_RDWR | O_CREAT, mode_t((attributes & 1) ? 0444 : 0644),
                   MARK_READ | MARK_WRITE | MARK_DENY_READ | MARK_DENY_WRITE, true, true, true, 0};
    return open_with_marks(path, r);
}

HFILE _lclose(HFILE f) {
    file_slot* s = slot_of(f);
    if (!s) return fail_handle(EBADF);
    int fd = s->fd;
    s->fd = -1;
    if (s->map) munmap(s->map, MAP_WINDOW);
    s->map = nullptr;
    --open_count;
    // Linux releases the descriptor even when close reports an error, so
    // the handle is gone either way; EINTR must not be retried.
    if (close(fd) != 0) return fail_handle(errno);
    return 0;
}

int32_t _llseek(HFILE f, int32_t offset, int origin) {
    if (int rc = fault_check(FAULT_SEEK)) return fail_seek(rc);
    file_slot* s = slot_of(f);
    if (!s) return fail_seek(EBADF);
    int64_t base;
    switch (origin) {
    case 0: base = 0; break;
    case 1: base = s->pos; break;
    case 2: {
        struct stat st;
        if (fstat(s->fd, &st) != 0) return fail_seek(errno);
        base = st.st_size;
        break;
    }
    default: return fail_seek(EINVAL);
    }
    int64_t target = base + offset;
    if (target < 0 || target > int64_t(MAX_POS)) return fail_seek(EINVAL);
    s->pos = static_cast<uint32_t>(target);
    return static_cast<int32_t>(s->pos);
}

namespace {

// One pread of at most `count` bytes at `position`, stopping at the highest
// position: the count read, or HFILE_ERROR with the system's error.
UINT pread_at(const file_slot* s, uint32_t position, void* buffer, UINT count) {
    const uint32_t room = MAX_POS - position;
    const uint32_t want = count < room ? count : room;
    ssize_t n;
    do n = pread(s->fd, buffer, want, position);
    while (n < 0 && errno == EINTR);
    if (n < 0) return fail_count(errno);
    if (static_cast<UINT>(n) < count) last_error = 0;  // ended at the end of the file: nothing failed
    return static_cast<UINT>(n);
}

// What the file system of `fd` does with a file's blocks: whether it writes
// existing blocks in place (ext2/3/4, XFS, tmpfs), so that a write through a
// map into them needs no new block (a copy-on-write file system may need one
// for any write, and a map reports a full disk only by a signal), and
// whether a read of a hole through a map needs a block (tmpfs, whose pages
// are the file's blocks).
struct file_system_kind {
    bool writes_in_place;
    bool hole_reads_need_blocks;
};

file_system_kind file_system_of(int fd) {
    constexpr unsigned long EXT = 0xEF53ul, XFS = 0x58465342ul, TMPFS = 0x01021994ul;
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0) return {false, false};
    const unsigned long type = static_cast<unsigned long>(fs.f_type);
    return {type == EXT || type == XFS || type == TMPFS, type == TMPFS};
}

// ---- guarded copies to and from a map ----------------------------------------
// A mapped access can fault where pread or pwrite would report an error: a
// page of a file on a full tmpfs, a part of the file that a process which
// ignores the sharing marks has cut away, a block the disk cannot read. The
// fault arrives as SIGBUS. Every copy to or from a map is guarded: the
// handler this layer installs with its first map finds the faulting address
// inside the guarded map, puts private zero-filled memory in the place of
// the whole map (one mapping replaced by another of the same extent, so the
// system has nothing to split), or else of the faulting page, and notes the
// fault; the copy then goes on over that memory, and the guard reports that
// it did not finish. The caller drops the map (the zero memory goes with it)
// and makes the transfer with pread or pwrite, which report what the system
// has to say. The copy itself is not interrupted, so a guard costs a few
// stores and no saved context; only when the system refuses even one page
// of zero memory does the fault take the default action below.
//
// A SIGBUS that is not a guarded copy's goes on as if this layer had not
// been there: to the handler found at installation, or to the default
// action (SIG_DFL is put back, and the fault happens again under it, or the
// signal is raised again when it was sent; one sent while it was ignored
// stays ignored). The handler is installed with SA_NODEFER, so that a
// handler it passes a fault on to may jump out of it without restoring the
// signal mask.

enum : sig_atomic_t { GUARD_OFF = 0, GUARD_ARMED = 1, GUARD_FAULTED = 2 };
struct map_guard {
    uint8_t* volatile map;        // the map (MAP_WINDOW bytes) of the copy under way
    volatile sig_atomic_t state;  // GUARD_ARMED while a copy is under way, GUARD_FAULTED once it met a fault
};

map_guard guard;
size_t system_page_bytes = 4096;  // the system's page size, learnt when the handler is installed
struct sigaction bus_before;  // SIGBUS's disposition when the handler was installed
volatile sig_atomic_t bus_handler_on;

// The fault being passed on to the handler found at installation, while it
// runs. A handler the program installed after this layer's and that passes
// what it does not want on to the one it found (this one), which this layer
// then put in front of it again, would hand the fault back: it is known by
// its siginfo and its address, and gets the default action.
const siginfo_t* volatile passing;
const void* volatile passing_addr;

void on_bus(int sig, siginfo_t* info, void* context) {
    const uint8_t* at = static_cast<const uint8_t*>(info->si_addr);
    uint8_t* const map = guard.map;
    if (guard.state != GUARD_OFF && at >= map && at < map + MAP_WINDOW) {
        // The whole map at once; where the system will not commit that much
        // (strict overcommit), the faulting page, and each further page as
        // the copy reaches it. mmap is a single system call here.
        constexpr int ZERO = PROT_READ | PROT_WRITE, ZERO_FLAGS = MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED;
        uint8_t* const page = map + (size_t(at - map) & ~(system_page_bytes - 1));
        if (mmap(map, MAP_WINDOW, ZERO, ZERO_FLAGS | MAP_NORESERVE, -1, 0) != MAP_FAILED ||
            mmap(page, system_page_bytes, ZERO, ZERO_FLAGS, -1, 0) != MAP_FAILED) {
            guard.state = GUARD_FAULTED;
            return;  // the faulting access is made again, in the zero memory
        }
    }
    const bool sent = info->si_code <= 0;
    if (passing != info || passing_addr != info->si_addr) {
        const bool takes_info = (bus_before.sa_flags & SA_SIGINFO) != 0;
        if (takes_info ? bus_before.sa_sigaction != nullptr
                       : bus_before.sa_handler != SIG_DFL && bus_before.sa_handler != SIG_IGN) {
            passing = info;
            passing_addr = info->si_addr;
            if (takes_info) bus_before.sa_sigaction(sig, info, context);
            else bus_before.sa_handler(sig);
            passing = nullptr;
            return;
        }
        if (!takes_info && bus_before.sa_handler == SIG_IGN && sent) return;  // ignored, as it was
    }
    // The default action: a fault happens again once this returns (the
    // system lets no fault be ignored); a sent signal is raised again.
    struct sigaction fallback;
    std::memset(&fallback, 0, sizeof fallback);
    fallback.sa_handler = SIG_DFL;
    sigaction(SIGBUS, &fallback, nullptr);
    bus_handler_on = 0;
    passing = nullptr;
    if (sent) raise(sig);
}

// Puts the handler in place unless it is there: at every new map (so that a
// handler the program installed since then is kept as the one to go on to)
// and before a guarded copy when it was taken away by the default case
// above.
void guard_install() {
    struct sigaction now;
    if (sigaction(SIGBUS, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) != 0 && now.sa_sigaction == on_bus) {
        bus_handler_on = 1;
        return;
    }
    const long page = sysconf(_SC_PAGESIZE);
    if (page > 0) system_page_bytes = size_t(page);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_bus;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    bus_handler_on = sigaction(SIGBUS, &sa, &bus_before) == 0;
}

// Copies `count` bytes between a buffer and the map `map` (MAP_WINDOW bytes)
// with the guard up. False when the map faulted: some of the bytes may have
// been copied, and the map now holds zero memory in place of the file, so
// the caller must drop it (drop_map) before the handle goes on. When the
// handler cannot be put in place it does not copy and answers false: the
// caller then transfers with a system call.
bool guarded_copy(void* to, const void* from, size_t count, uint8_t* map) {
    if (!bus_handler_on) {
        guard_install();
        if (!bus_handler_on) return false;
    }
    guard.map = map;
    guard.state = GUARD_ARMED;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::memcpy(to, from, count);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    const bool whole = guard.state == GUARD_ARMED;
    guard.state = GUARD_OFF;
    return whole;
}

// ---- maps -----------------------------------------------------------------------

// Whether `count` bytes at `position` lie below the file's first hole. The
// hole is looked up again when a write since the last look may have filled
// it, and never past the file's length.
bool is_dense(file_slot* s, uint32_t position, uint32_t count) {
    const uint64_t end = uint64_t(position) + count;
    if (end <= s->dense_end) return true;
    if (!s->dense_stale || end > s->known_length) return false;
    s->dense_stale = false;
    off_t hole = lseek(s->fd, off_t(s->dense_end), SEEK_HOLE);
    if (hole > off_t(s->dense_end)) s->dense_end = hole > off_t(s->known_length) ? s->known_length : uint32_t(hole);
    return end <= s->dense_end;
}

// Looks at the file's length, and maps the file at the first look: at the
// first read or write, and when a read reaches past what this handle knows
// (its own writes keep that up to date, so this happens only at the end of
// the file).
void look_at_length(file_slot* s) {
    struct stat st;
    if (fstat(s->fd, &st) != 0) return;
    s->known_length = st.st_size > off_t(MAX_POS) ? MAX_POS : uint32_t(st.st_size);
    if (s->map || s->map_failed) return;
    const file_system_kind kind = file_system_of(s->fd);
    const bool writes = s->can_write && kind.writes_in_place;
    guard_install();
    void* m = bus_handler_on ? mmap(nullptr, MAP_WINDOW, PROT_READ | (writes ? PROT_WRITE : 0), MAP_SHARED, s->fd, 0)
                             : MAP_FAILED;
    if (m == MAP_FAILED) {
        s->map_failed = true;
        return;
    }
    s->map = static_cast<uint8_t*>(m);
    s->map_writes = writes;
    s->map_reads_dense = kind.hole_reads_need_blocks;
    s->dense_end = 0;
    s->dense_stale = writes || s->map_reads_dense;
    if (s->dense_stale) is_dense(s, 0, s->known_length);
}

// After a fault: the handle goes on as one whose map could not be made.
void drop_map(file_slot* s) {
    munmap(s->map, MAP_WINDOW);
    s->map = nullptr;
    s->map_failed = true;
    s->map_writes = false;
    s->map_reads_dense = false;
}

// One pwrite at the recorded position. A write that starts past the end of
// a file without holes first gives the gap its blocks (the gap reads as
// zeros, as a hole would), so that the file stays without holes and later
// writes there can go through the map; if the write then fails, the file
// gets its old length back. A gap that cannot be given its blocks stays a
// hole; a file system that keeps the blocks and the length a failed
// fallocate reached (ext4, out of space) has the file cut back first, so
// that the space goes back before the write tries.
ssize_t pwrite_at(file_slot* s, const void* buffer, uint32_t count) {
    const uint32_t old_length = s->known_length;
    bool filled = false;
    if (s->map_writes && s->pos > old_length && s->dense_end == old_length) {
        if (fallocate(s->fd, 0, off_t(old_length), off_t(s->pos - old_length)) == 0) {
            filled = true;
            s->dense_end = s->known_length = s->pos;
        } else {
            struct stat st;
            if (fstat(s->fd, &st) == 0 && st.st_size > off_t(old_length) && ftruncate(s->fd, off_t(old_length)) != 0) {
                // Not cut back: the blocks stay past the length this handle knows, and the write goes on.
            }
        }
    }
    ssize_t n;
    do n = pwrite(s->fd, buffer, count, s->pos);
    while (n < 0 && errno == EINTR);
    if (n <= 0 && filled) {
        const int e = errno;
        if (ftruncate(s->fd, off_t(old_length)) == 0) s->dense_end = s->known_length = old_length;
        errno = e;
    }
    if (n > 0 && s->map_writes && s->pos + uint32_t(n) > s->dense_end) {
        if (s->pos <= s->dense_end)
            s->dense_end = s->pos + uint32_t(n);
        else
            s->dense_stale = true;
    }
    return n;
}

}  // namespace

UINT _lread(HFILE f, void* buffer, UINT count) {
    if (int rc = fault_check(FAULT_READ)) return fail_count(rc);
    file_slot* s = slot_of(f);
    if (!s || !s->can_read) return fail_count(EBADF);
    UINT n = pread_at(s, s->pos, buffer, count);
    if (n != UINT(HFILE_ERROR)) s->pos += n;
    return n;
}

namespace {

// A copy of `got` bytes from the map faulted: the handle gives up its map
// and the read is made again with pread. A file shorter than the map
// promised has been cut behind the sharing marks: the bytes this handle
// was given are gone (EIO).
UINT read_after_fault(file_slot* s, uint32_t position, void* buffer, UINT count, UINT got) {
    drop_map(s);
    const UINT n = pread_at(s, position, buffer, count);
    if (n != UINT(HFILE_ERROR) && n < got) return fail_count(EIO);
    return n;
}

}  // namespace

UINT kernel_read_at(HFILE f, uint32_t position, void* buffer, UINT count) {
    if (int rc = fault_check(FAULT_READ)) return fail_count(rc);
    file_slot* s = slot_of(f);
    if (!s || !s->can_read) return fail_count(EBADF);
    if (position > MAX_POS) return fail_count(EINVAL);
    const uint32_t room = MAX_POS - position;
    const uint32_t want = count < room ? count : room;
    const uint64_t end = uint64_t(position) + want;
    if (s->may_map && !s->map_failed && (!s->map || end > s->known_length)) look_at_length(s);
    if (!s->map) return pread_at(s, position, buffer, count);
    // Up to the file's length; a read that ends past it stops there.
    const uint32_t got = end <= s->known_length ? want : position < s->known_length ? s->known_length - position : 0;
    if (got && s->map_reads_dense && !is_dense(s, position, got)) return pread_at(s, position, buffer, count);
    if (got == 0 || guarded_copy(buffer, s->map + position, got, s->map)) {
        if (got < count) last_error = 0;
        return got;
    }
    return read_after_fault(s, position, buffer, count, got);
}

// Reads that lie in the map below the file's length (and its first hole on
// tmpfs) are copied here; every other read is kernel_read_at's. The reads
// READ_AHEAD places ahead of the one copied are fetched, so that the copies
// of records scattered over a file wait for memory together, not in turn.
UINT kernel_read_list(HFILE f, const kernel_read_item* items, UINT n, UINT count) {
    constexpr UINT READ_AHEAD = 32;
    // The map and the end of what may be read through it, looked at again
    // after a read that was not made through it.
    file_slot* s = nullptr;
    const uint8_t* map = nullptr;
    uint64_t limit = 0;
    const auto look = [&] {
        s = slot_of(f);
        map = s && s->can_read ? s->map : nullptr;
        limit = !map ? 0 : s->map_reads_dense ? std::min(s->known_length, s->dense_end) : s->known_length;
    };
    const auto fetch = [&](UINT k) {
        if (k >= n || !map || uint64_t(items[k].position) + count > limit) return;
        for (uint64_t at = items[k].position & ~uint64_t(63); at < uint64_t(items[k].position) + count; at += 64)
            __builtin_prefetch(map + at);
    };
    look();
    for (UINT k = 0; k < READ_AHEAD; ++k) fetch(k);
    for (UINT i = 0; i < n; ++i) {
        fetch(i + READ_AHEAD);
        const kernel_read_item& item = items[i];
        if (!map || uint64_t(item.position) + count > limit) {
            if (kernel_read_at(f, item.position, item.to, count) != count) return i;
            look();
            continue;
        }
        if (int rc = fault_check(FAULT_READ)) {
            last_error = rc;
            return i;
        }
        if (!guarded_copy(item.to, map + item.position, count, s->map)) {
            if (read_after_fault(s, item.position, item.to, count, count) != count) return i;
            look();
        }
    }
    return n;
}

// A prefetch of a page that is not in the page tables is dropped by the
// processor, so the hint never faults.
void kernel_prefetch(HFILE f, uint32_t position, UINT count) {
    const file_slot* s = slot_of(f);
    if (!s || !s->map || count == 0) return;
    const uint64_t end = uint64_t(position) + count;
    if (end > s->known_length || (s->map_reads_dense && end > s->dense_end)) return;
    for (uint64_t at = position & ~uint64_t(63); at < end; at += 64) __builtin_prefetch(s->map + at);
}

bool kernel_reads_mapped(HFILE f) {
    const file_slot* s = slot_of(f);
    return s && s->map && s->can_read;
}

uint32_t kernel_map_write_end(HFILE f) {
    const file_slot* s = slot_of(f);
    return s && s->map_writes ? s->dense_end : 0;
}

UINT _lwrite(HFILE f, const void* buffer, UINT count) {
    if (int rc = fault_check(FAULT_WRITE)) return fail_count(rc);
    file_slot* s = slot_of(f);
    if (!s || !s->can_write) return fail_count(EBADF);
    if (count > MAX_POS - s->pos) return fail_count(EFBIG);
    uint32_t want = fault_write_limit(count);
    if (s->may_map && !s->map && !s->map_failed) look_at_length(s);
    ssize_t n = 0;
    if (want > 0 && s->map_writes && is_dense(s, s->pos, want)) {
        if (guarded_copy(s->map + s->pos, buffer, want, s->map))
            n = want;
        else
            drop_map(s);  // written again below, with pwrite
    }
    if (want > 0 && n == 0) {
        n = pwrite_at(s, buffer, want);
        if (n < 0) return fail_count(errno);
    }
    s->pos += static_cast<uint32_t>(n);
    if (s->map && s->pos > s->known_length) s->known_length = s->pos;
    if (static_cast<UINT>(n) < count) last_error = ENOSPC;
    fault_after_write();
    return static_cast<UINT>(n);
}

int kernel_commit(HFILE f) {
    if (int rc = fault_check(FAULT_COMMIT)) return fail(rc);
    file_slot* s = slot_of(f);
    if (!s) return fail(EBADF);
    if (fdatasync(s->fd) != 0) return fail(errno);
    return 0;
}

int kernel_delete(const char* path) {
    if (!path) return fail(EINVAL);
    if (unlink(path) != 0) return fail(errno);
    return 0;
}

int kernel_rename(const char* from, const char* to) {
    if (!from || !to) return fail(EINVAL);
    if (rename(from, to) != 0) return fail(errno);
    return 0;
}

int kernel_file_length(HFILE f, uint32_t* length) {
    file_slot* s = slot_of(f);
    if (!s) return fail(EBADF);
    if (!length) return fail(EINVAL);
    struct stat st;
    if (fstat(s->fd, &st) != 0) return fail(errno);
    if (st.st_size > off_t(UINT32_MAX)) return fail(EFBIG);
    *length = static_cast<uint32_t>(st.st_size);
    return 0;
}

int kernel_last_error(void) { return last_error; }

void kernel_set_file_limit(int limit) { file_limit = limit > 0 ? limit : 0; }

int kernel_open_files(void) { return open_count; }

// ---- temporary names --------------------------------------------------------
// A name is <folder>/lx<pid>-<tag>-<counter>.tmp, tag and counter in eight
// hexadecimal digits each, so the names of one process have one length. The
// pid keeps live processes of one namespace apart, the tag (random, drawn
// once) keeps apart processes of different namespaces that share a folder and
// a pid, and the counter keeps calls apart; a name that exists anyway (left over by a
// dead process of the same pid) is skipped. Nothing is created, so a name
// stays free only until someone creates it: kernel_create_new then reports 17.

namespace {

char temp_dir[PATH_MAX];
bool temp_dir_set;
bool temp_dir_too_long;
uint32_t temp_counter;
uint32_t temp_tag;
bool temp_tag_ready;

uint32_t draw_tag() {
    uint32_t tag = 0;
    if (getentropy(&tag, sizeof tag) != 0) {
        // No entropy source: the time and the address of the stack still differ
        // between processes far more often than not.
        uintptr_t mix = reinterpret_cast<uintptr_t>(&tag) ^ static_cast<uintptr_t>(time(nullptr));
        tag = static_cast<uint32_t>(mix ^ (mix >> 32));
    }
    return tag;
}

}  // namespace

void kernel_set_temp_dir(const char* dir) {
    temp_dir_set = dir != nullptr;
    temp_dir_too_long = false;
    temp_dir[0] = '\0';
    if (!dir) return;
    size_t len = std::strlen(dir);
    if (len >= sizeof temp_dir) {
        temp_dir_too_long = true;
        return;
    }
    std::memcpy(temp_dir, dir, len + 1);
}

int kernel_temp_name(char* out, size_t size) {
    if (!out) return fail(EINVAL);
    const char* dir = "/tmp";
    if (temp_dir_set) {
        if (temp_dir_too_long) return fail(ENAMETOOLONG);
        dir = temp_dir;
    } else if (const char* env = std::getenv("TMPDIR"); env && *env) {
        dir = env;
    }
    return kernel_temp_name_in(dir, out, size);
}

int kernel_temp_name_in(const char* dir, char* out, size_t size) {
    if (!out || !dir) return fail(EINVAL);
    if (!*dir) dir = ".";
    struct stat st;
    if (stat(dir, &st) != 0) return fail(errno);
    if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR);
    if (!temp_tag_ready) {
        temp_tag = draw_tag();
        temp_tag_ready = true;
    }
    size_t dir_len = std::strlen(dir);
    const char* sep = dir_len > 0 && dir[dir_len - 1] == '/' ? "" : "/";
    char name[PATH_MAX];
    for (int tries = 0; tries < 1000; ++tries) {
        int len = std::snprintf(name, sizeof name, "%s%slx%ld-%08x-%08x.tmp", dir, sep, static_cast<long>(getpid()),
                                static_cast<unsigned>(temp_tag), static_cast<unsigned>(++temp_counter));
        if (len < 0 || static_cast<size_t>(len) >= sizeof name) return fail(ENAMETOOLONG);
        if (lstat(name, &st) == 0) continue;  // taken: try the next counter
        if (errno != ENOENT) return fail(errno);
        if (static_cast<size_t>(len) >= size) return fail(ERANGE);
        std::memcpy(out, name, static_cast<size_t>(len) + 1);
        return 0;
    }
    return fail(EEXIST);
}

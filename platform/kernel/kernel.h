// kernel.h: stand-in for the KERNEL services and the C run time that the
// modules use: global memory with 16-bit handles, files with sharing modes,
// string tables, message boxes, exit, formatted output, time, temporary names.
// Handles are 16-bit values issued from tables of this layer; a handle is
// never 0 and is not reused at once, so a stale handle is recognised.
// A fault-injection interface (fault_*) lets tests make the n-th open, read,
// write, seek, commit or allocation fail; it costs one counter test when unused.
// Everything here is single-threaded, as the modules are.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>

typedef int BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef unsigned int UINT;
typedef uint16_t HANDLE;
typedef uint16_t HGLOBAL;
typedef uint16_t HINSTANCE;
typedef uint16_t HMODULE;
typedef uint16_t HWND;
typedef int16_t HFILE;
typedef void (*FARPROC)(void);

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

// ---- global memory -------------------------------------------------------
enum : UINT {
    GMEM_FIXED = 0x0000,
    GMEM_MOVEABLE = 0x0002,
    GMEM_NOCOMPACT = 0x0010,
    GMEM_NODISCARD = 0x0020,
    GMEM_ZEROINIT = 0x0040,
    GMEM_MODIFY = 0x0080,
    GMEM_DISCARDABLE = 0x0100,
    GMEM_NOT_BANKED = 0x1000,
    GMEM_SHARE = 0x2000,
    GMEM_DDESHARE = 0x2000,
    GHND = GMEM_MOVEABLE | GMEM_ZEROINIT,
    GPTR = GMEM_FIXED | GMEM_ZEROINIT,
    GMEM_LOCKCOUNT = 0x00FF,  // GlobalFlags: lock count in the low byte
};

// Allocates `bytes` (0 is allowed and gives an empty block). Returns the
// handle, or 0 when memory (or an injected fault) refuses.
HGLOBAL GlobalAlloc(UINT flags, DWORD bytes);
// Resizes; a moveable block that is not locked really moves, so stale
// pointers are caught under the sanitizers. GMEM_ZEROINIT zero-fills growth.
// Returns the (same) handle, or 0 on failure with the old block unchanged.
HGLOBAL GlobalReAlloc(HGLOBAL h, DWORD bytes, UINT flags);
// Locks and returns the address (null for a bad handle); counts locks.
void* GlobalLock(HGLOBAL h);
// Undoes one lock. Returns TRUE while the block is still locked.
BOOL GlobalUnlock(HGLOBAL h);
// Frees. Returns 0 on success, the handle itself when it is not valid.
HGLOBAL GlobalFree(HGLOBAL h);
// Size in bytes, 0 for a bad handle.
DWORD GlobalSize(HGLOBAL h);
// Handle of the block that starts at `p` (from GlobalLock), 0 if none.
HGLOBAL GlobalHandle(const void* p);
// Lock count in the low byte, GMEM_DDESHARE if shareable; 0x8000 for a bad handle.
UINT GlobalFlags(HGLOBAL h);
// Live blocks and their total size, for tests that look for leaks.
uint32_t kernel_live_blocks(void);
uint64_t kernel_live_bytes(void);

// Local heap of a module's data segment: nothing to do on this host.
BOOL LocalInit(UINT segment, UINT start, UINT end);

// ---- system ---------------------------------------------------------------
enum : DWORD { WF_PMODE = 0x0001, WF_CPU286 = 0x0002, WF_CPU386 = 0x0004, WF_STANDARD = 0x0010, WF_ENHANCED = 0x0020 };
// Mode flags of the system: WF_PMODE | WF_CPU386 | WF_ENHANCED unless a test
// chose others with kernel_set_win_flags.
DWORD GetWinFlags(void);
void kernel_set_win_flags(DWORD flags);  // tests
// "KERNEL" (any case) gives the kernel's module handle; a name registered
// with kernel_register_module gives that module's handle; others give 0.
HMODULE GetModuleHandle(const char* name);
// "__AHINCR" of the kernel module gives the selector increment, 8 on flat
// memory; the value is carried in the address, not behind it. Other names,
// other modules and null give null.
FARPROC GetProcAddress(HMODULE module, const char* name);
uint16_t kernel_ahincr(FARPROC p);  // the 16-bit value carried by that address

// ---- files ----------------------------------------------------------------
// A file handle (HFILE) is a positive 16-bit number from this layer's table,
// never 0 and not reused at once; it stands for one Linux descriptor and the
// position recorded for it. Positions are 0 .. 0x7FFFFFFF.
//
// Sharing holds between two opens in one process and between processes: an
// open is refused with EACCES (13) when what it reads or writes is denied by
// an open already there, or when what it denies is already being done. The
// marks are locks on the open file description, so they go away when the
// handle is closed (or its process ends), and never when another handle of
// the same file is closed. A process started with fork keeps its parent's opens (and
// their marks) until it closes them; programs started with exec do not.
// Compatibility mode (OF_SHARE_COMPAT) denies writing to others for an open
// that only reads, and denies everything for an open that writes.
// Of two conflicting opens racing in different processes, both may be
// refused; both are never admitted.
// Every call that fails leaves its errno value in kernel_last_error().
enum : UINT {
    OF_READ = 0x0000,
    OF_WRITE = 0x0001,
    OF_READWRITE = 0x0002,
    OF_SHARE_COMPAT = 0x0000,
    OF_SHARE_EXCLUSIVE = 0x0010,
    OF_SHARE_DENY_WRITE = 0x0020,
    OF_SHARE_DENY_READ = 0x0030,
    OF_SHARE_DENY_NONE = 0x0040,
    OF_PARSE = 0x0100,
    OF_DELETE = 0x0200,
    OF_VERIFY = 0x0400,
    OF_CANCEL = 0x0800,
    OF_CREATE = 0x1000,
    OF_PROMPT = 0x2000,
    OF_EXIST = 0x4000,
    OF_REOPEN = 0x8000,
};
#define HFILE_ERROR ((HFILE)-1)
// The longest file name this layer (and the system) accepts, its NUL included.
enum : size_t { KERNEL_PATH_MAX = 4096 };

// Opens an existing file with the access bits (OF_READ, OF_WRITE,
// OF_READWRITE) and one sharing value of `mode`; other bits are ignored.
// The position starts at 0. Returns the handle, or HFILE_ERROR with the
// errno value (kernel_last_error; callers compare the numbers): ENOENT (2)
// not found, EACCES (13) sharing conflict or access denied, EINVAL (22) a
// null name or an invalid access or sharing value, EMFILE (24) too many open
// files (the limit of kernel_set_file_limit or the system's), or an injected
// fault. A handle opened OF_WRITE only refuses reads with EBADF (9), one
// opened OF_READ refuses writes with EBADF (9).
HFILE _lopen(const char* path, int mode);
// Creates exclusively: fails with EEXIST (17) when the name exists (a file, a
// directory or a dangling link). The file is opened read/write, deny all;
// its permissions are 0644 less the process umask (read/write for the owner).
HFILE kernel_create_new(const char* path);
// Creates, or empties an existing file, read/write, deny all. The file is
// emptied only once the sharing check has passed, so a refused call (EACCES)
// leaves another user's file intact. Bit 0 of `attributes` (read-only)
// gives a new file 0444; other attribute bits are ignored.
HFILE _lcreat(const char* path, int attributes);
// Closes; the handle is stale afterwards. 0, or HFILE_ERROR (EBADF (9) for a
// stale handle, or the errno of close, after which the handle is gone all the
// same).
HFILE _lclose(HFILE f);
// Records the position only (0 = from start, 1 = current, 2 = end, which
// asks the system for the length); returns the new position, or -1 with
// EBADF (9, stale handle) or EINVAL (22: bad origin, or a result outside
// 0 .. 0x7FFFFFFF, the position then unchanged). Seeking past the end is allowed; a write there
// leaves a hole that reads as zero bytes.
int32_t _llseek(HFILE f, int32_t offset, int origin);
// One pread/pwrite at the recorded position, which then advances by the
// count transferred. Returns that count, or (UINT)-1 (HFILE_ERROR) on
// failure with the position and the file unchanged. A read that stops at the
// end of the file returns the bytes there and sets kernel_last_error() to 0;
// a read that would carry the position past 0x7FFFFFFF stops there. A write
// that transfers fewer bytes than asked (a full disk or an injected short
// write) returns that count and sets kernel_last_error() to ENOSPC (28, no
// space); one that would carry the position past 0x7FFFFFFF fails with EFBIG
// (27) and writes nothing. A count of 0 transfers nothing and changes nothing.
// A writable handle that denies writing to every other open, on a file
// system that writes blocks in place (ext2/3/4, XFS, tmpfs), writes a
// request that lies wholly below the file's first hole and its end through a
// shared map of the file (no system call; such a write needs no new block,
// so it cannot meet a full disk); elsewhere it writes with pwrite, and a
// write that starts past the end of a file without holes first gives the gap
// its blocks (it still reads as zero bytes; a gap that cannot have them stays
// a hole, and blocks a failed attempt took are given back). A write through
// the map that faults (another process cut the file short) is made again
// with pwrite. A full disk always arrives as ENOSPC (28), never as a signal.
UINT _lread(HFILE f, void* buffer, UINT count);
UINT _lwrite(HFILE f, const void* buffer, UINT count);
// As _llseek to `position` and _lread, except that the recorded position is
// neither used nor changed. A handle that denies writing to every other open
// (exclusive or deny-write sharing) reads through a shared map of the
// file, up to the file's length (looked up at the first read and when a read
// reaches past it; the handle's own writes keep it), so that such a read
// costs no system call and gives the bytes a pread would give. Other handles,
// and a handle whose map could not be made, read with one pread; so do reads
// of a file on tmpfs from its first hole on (read through a map, a hole would
// be given a page of the file system, or fault when none is left). Counts as
// a read for fault injection. A copy from the map never raises a signal: one
// that faults (another process that ignores the sharing marks cut the file
// short, the disk cannot read a block) is read again with pread, and the
// handle reads and writes with system calls from then on. A read of what was
// cut away fails with EIO (5); later reads stop at the file's new end.
// (To see these faults, the layer installs a SIGBUS handler at its first map,
// and again at every new map when the program has put its own in its place;
// a SIGBUS that is not from a map of this layer goes on to the handler found
// there, or to the default action.)
// The environment variable LX_NO_MAP, set to anything but empty or 0 when
// the process makes its first open, turns the maps off for the life of the
// process: every read is one pread and every write one pwrite, as for a
// handle whose map could not be made.
UINT kernel_read_at(HFILE f, uint32_t position, void* buffer, UINT count);
// One read of a list of reads (kernel_read_list): `count` bytes at
// `position` into `to`.
struct kernel_read_item {
    uint32_t position;
    void* to;
};
// The reads of items[0 .. n), `count` bytes each, in that order, each as
// kernel_read_at would make it (and counted as a read for fault injection);
// the records the next reads ask for are fetched ahead through the map
// while a read copies. Stops at the first read that does not move all its
// bytes. Returns the number of reads done in full (n when all were); for the
// read that stopped, kernel_last_error() says why as after kernel_read_at.
UINT kernel_read_list(HFILE f, const kernel_read_item* items, UINT n, UINT count);
// A hint that `count` bytes at `position` of `f` are read soon: when they lie
// in the handle's map below the file's length (and its first hole) their
// cache lines are fetched ahead; otherwise nothing happens. Never faults,
// moves nothing and counts as no read.
void kernel_prefetch(HFILE f, uint32_t position, UINT count);
// The position below which _lwrite on `f` writes through the map just now
// (the file's first hole or its end), or 0 when it writes with pwrite only.
uint32_t kernel_map_write_end(HFILE f);
// Whether reads of `f` (below the file's length) are served from its map
// just now, so that they cost no system call.
bool kernel_reads_mapped(HFILE f);
int kernel_commit(HFILE f);                              // fdatasync: 0 or errno (EBADF (9) stale handle)
int kernel_delete(const char* path);                     // unlink: 0 or errno (EINVAL (22) null name)
int kernel_rename(const char* from, const char* to);     // rename: 0 or errno (EINVAL (22) null name)
// Length in bytes from the system: 0 or errno (EBADF (9) stale handle, EINVAL
// (22) null out-pointer, EFBIG (27) a file of 4 GB or more).
int kernel_file_length(HFILE f, uint32_t* length);
int kernel_last_error(void);                             // errno of the last failed file call
// Limit on open file handles of this layer, so tests can provoke EMFILE (24).
// 0 = none.
// Handles already open beyond a lowered limit stay open.
void kernel_set_file_limit(int limit);
int kernel_open_files(void);                             // handles of this layer now open

// Writes into `out` the full name of a file that does not exist yet, in the
// temporary folder ($TMPDIR when set and not empty, else /tmp, or what
// kernel_set_temp_dir chose). The name carries the process id, a random tag
// drawn once per process and a counter, and is checked to be free, so names
// do not collide across calls or between processes (even with equal process
// ids in different namespaces); nothing is created. Returns 0, EINVAL (22)
// for a null `out`, ERANGE (34) when the name and its NUL do not fit `size`,
// ENAMETOOLONG (36) for a folder name that is too long, EEXIST (17) when a
// thousand names in a row are taken, or the errno of looking at the folder
// (ENOENT (2) missing, ENOTDIR (20) not a folder).
int kernel_temp_name(char* out, size_t size);
void kernel_set_temp_dir(const char* dir);  // tests; null restores the default; the text is copied
// As kernel_temp_name, in folder `dir` ("" is the current folder) instead of
// the temporary folder: EINVAL (22) also for a null `dir`.
int kernel_temp_name_in(const char* dir, char* out, size_t size);

// ---- time -----------------------------------------------------------------
// Seconds since 1 January 1970 (UTC); tests can fix it.
uint32_t kernel_time(void);
void kernel_set_time(uint32_t seconds);  // 0 restores the real clock

// ---- strings, message boxes, exit ------------------------------------------
// A module's string table is compiled in as data and registered for its
// instance handle (never 0, not reused at once; at most 64 modules at a
// time, 0 when full). The table is not copied: it must outlive the
// registration. `name` (15 characters kept) is what GetModuleHandle finds.
struct kernel_string { uint16_t id; const char* text; };
HINSTANCE kernel_register_module(const char* name, const kernel_string* table, size_t count);
void kernel_unregister_module(HINSTANCE instance);
// Copies string `id` of the module: at most size - 1 characters and a NUL.
// Returns the length copied; 0 (with an empty buffer when size > 0) when the
// module or the string is absent, and 0 for a null buffer or size <= 0.
int LoadString(HINSTANCE instance, UINT id, char* buffer, int size);

enum : UINT {
    MB_OK = 0x0000, MB_OKCANCEL = 0x0001, MB_ABORTRETRYIGNORE = 0x0002, MB_YESNOCANCEL = 0x0003,
    MB_YESNO = 0x0004, MB_RETRYCANCEL = 0x0005, MB_TYPEMASK = 0x000F,
    MB_ICONHAND = 0x0010, MB_ICONSTOP = 0x0010, MB_ICONQUESTION = 0x0020, MB_ICONEXCLAMATION = 0x0030,
    MB_ICONASTERISK = 0x0040, MB_ICONINFORMATION = 0x0040, MB_ICONMASK = 0x00F0,
    MB_DEFBUTTON1 = 0x0000, MB_DEFBUTTON2 = 0x0100, MB_DEFBUTTON3 = 0x0200, MB_DEFMASK = 0x0F00,
    MB_APPLMODAL = 0x0000, MB_SYSTEMMODAL = 0x1000, MB_TASKMODAL = 0x2000,
};
enum : int { IDOK = 1, IDCANCEL = 2, IDABORT = 3, IDRETRY = 4, IDIGNORE = 5, IDYES = 6, IDNO = 7 };
// The caption of a box shown without one.
#define KERNEL_DEFAULT_CAPTION "Error"
// Headless: records owner, text, caption (null = KERNEL_DEFAULT_CAPTION) and
// style, writes "MessageBox [caption] text" to standard error as one line
// (line ends shown as \n), and returns the default button (MB_DEFBUTTONn of
// the box's buttons; IDOK for MB_OK). A null text is recorded as empty; a
// text or caption longer than the record holds is cut.
int MessageBox(HWND owner, const char* text, const char* caption, UINT style);
// A box shown on a display: once a display is open (platform/gdi/x11), it
// shows each box after it was recorded and written, waits for a button and
// returns it (IDOK, IDCANCEL, ...). Null: headless again.
typedef int (*kernel_message_box_hook)(HWND owner, const char* text, const char* caption, UINT style);
void kernel_set_message_box_hook(kernel_message_box_hook hook);
struct kernel_message_box { HWND owner; char text[1024]; char caption[256]; UINT style; };
// The n-th most recent box (0 = last) of the last 16; false when there are
// fewer, or for a null `out`.
bool kernel_last_message_box(int n, kernel_message_box* out);
uint32_t kernel_message_box_count(void);  // boxes shown since the last clear
void kernel_clear_message_boxes(void);

// Ends the process with KERNEL_EXITWINDOWS_STATUS after writing
// "ExitWindows(reserved, code)" to standard error. Nothing survives; tests
// observe the status (run it in a child process, e.g. a death test).
[[noreturn]] void ExitWindows(DWORD reserved, UINT code);
enum : int { KERNEL_EXITWINDOWS_STATUS = 99 };
// Flushes the standard streams and ends the process at once with `status`
// (no exit handlers run).
[[noreturn]] void kernel_exit(int status);

// Formatted output into `out` (at most size - 1 characters and a NUL):
// %[-#0][width][.prec][l]{c d i u x X s} and %%. Without `l` the number is
// 16 bits (passed as an int and cut to 16 bits: %d of 40000 is -25536); with
// `l` it is 32 bits and the argument must be a 32-bit int32_t or uint32_t.
// '#' puts 0x/0X before a non-zero hexadecimal number; a null %s argument
// prints "(null)"; an unknown conversion character is copied as it stands.
// Returns the length written. A null `out` or size 0 writes nothing and
// gives 0; a null format gives an empty text.
int wvsprintf_n(char* out, size_t size, const char* format, va_list args);
int wsprintf_n(char* out, size_t size, const char* format, ...);
// The original's form, bounded at 1024 bytes: `out` must hold 1024 bytes or
// the whole result.
int wvsprintf(char* out, const char* format, va_list args);

// ---- fault injection (tests) -----------------------------------------------
enum fault_op { FAULT_OPEN, FAULT_READ, FAULT_WRITE, FAULT_SEEK, FAULT_ALLOC, FAULT_COMMIT, FAULT_OP_COUNT };
// The n-th call of `op` from now (1 = the next) fails with `error` (an errno
// value; ignored for allocations).
void fault_fail_nth(fault_op op, uint32_t n, int error);
// Every call of `op` from the n-th on fails.
void fault_fail_from(fault_op op, uint32_t n, int error);
// The n-th write from now transfers only `bytes` bytes.
void fault_short_write(uint32_t n, uint32_t bytes);
// The process ends with `status` right after the n-th write from now.
void fault_exit_after_write(uint32_t n, int status);
// The n-th write from now is torn: it transfers the first half of its bytes
// (rounded down; through the map or with pwrite, as a whole write would go)
// and the process ends with `status` before the call returns, as a crash in
// the middle of the write leaves the file.
void fault_torn_write(uint32_t n, int status);
// Calls of `op` seen since the last fault_reset.
uint32_t fault_count(fault_op op);
void fault_reset(void);
// For this layer's own services: counts the call and returns the errno value
// to fail it with, or 0.
int fault_check(fault_op op);
// For the file service, after a write was counted by fault_check: how many
// of `count` bytes that write may transfer (fewer under fault_short_write
// and fault_torn_write).
uint32_t fault_write_limit(uint32_t count);
// For the file service, right after a write transferred its bytes: ends the
// process when fault_exit_after_write or fault_torn_write chose this write.
void fault_after_write(void);

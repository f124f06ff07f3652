// dde.h: global atoms and the DDE transport between processes.
//
// The desktop is a folder of this user: $XDG_RUNTIME_DIR/lx-desktop, or
// /tmp/lx-desktop-<uid> without that variable; it is made with mode 0700 and
// refused unless it is a real folder owned by this user with no access for
// others. It holds the global atom table (atom.cpp) and one Unix-domain
// socket per process that owns top-level windows, named for the time that
// process began listening and its process id, so that sorting the names
// gives a stable order (oldest first).
//
// Global atoms: one table for the desktop, so the same string gives the same
// atom (0xC000 and up) in every process there. Names compare without ASCII
// case; counts are per atom across all processes.
//
// DDE between processes (dde.cpp, which carries messages as frames over the
// sockets of dde_transport.h) plugs into the window service's hooks:
//   - SendMessage(HWND_BROADCAST, ...) reaches, after the local top-level
//     windows, every top-level window of every other process of the desktop,
//     one process at a time in the order of the socket names; the call
//     returns when each has answered or been skipped.
//   - A window of another process appears here as a foreign window (a local
//     handle); SendMessage to it waits for the answer, PostMessage queues it
//     on the other side. While a send waits, sends arriving from other
//     processes are served, so a server can answer a broadcast with a send.
//   - GetMessage and PeekMessage take in what other processes post.
// Only the conversation messages cross: WM_DDE_INITIATE, WM_DDE_ACK,
// WM_DDE_EXECUTE and WM_DDE_TERMINATE. Their wParam, a window, is carried as
// that window's process and handle. The block of WM_DDE_EXECUTE (high word
// of lParam) is carried by content: the receiver gets a new DDE-shareable
// block of its own with the same bytes (at most DDE_MAX_BLOCK), which the
// transport frees when the receiving window hands it back (a WM_DDE_ACK
// whose high word is that block), ends the conversation (posts
// WM_DDE_TERMINATE to the sender's window) or is destroyed, or when the
// sender's process is found gone. The acknowledgement arrives at the sender
// holding the sender's own handle again; a handle the sender never carried
// out arrives as 0. Atoms need no carrying: the table is shared.
//
// Nothing is waited on forever: a process that does not take or answer a
// message within the timeout (dde_timeout) is skipped, and its send gives 0.
// A socket nobody listens on any more (its process died) is removed when it
// is met. Peers must be of the same user (checked on every connection), and
// every byte they send is checked before use.
//
// A program that takes part calls dde_init once at start (and again after
// user_reset, which removes the hooks). Everything is single-threaded.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/user/user.h"

enum : UINT {
    WM_DDE_FIRST = 0x03E0,
    WM_DDE_INITIATE = 0x03E0,   // wParam client window; lParam: lo application atom, hi topic atom
    WM_DDE_TERMINATE = 0x03E1,  // wParam sender window
    WM_DDE_ADVISE = 0x03E2,
    WM_DDE_UNADVISE = 0x03E3,
    WM_DDE_ACK = 0x03E4,        // wParam sender; lParam: lo status (or atom), hi atom or the block acknowledged
    WM_DDE_DATA = 0x03E5,
    WM_DDE_REQUEST = 0x03E6,
    WM_DDE_POKE = 0x03E7,
    WM_DDE_EXECUTE = 0x03E8,    // wParam client window; lParam: lo 0, hi a DDE-shareable block of commands
    WM_DDE_LAST = 0x03E8,
};
// Status bits of the low word of WM_DDE_ACK.
enum : WORD { DDE_FACK = 0x8000, DDE_FBUSY = 0x4000 };

// ---- global atoms ----------------------------------------------------------------
enum : ATOM { ATOM_FIRST = 0xC000 };
// Adds one reference to the atom for `name` (1..255 bytes, no line ends),
// making it when new. Returns the atom, or 0 (bad name, table full or not
// usable).
ATOM GlobalAddAtom(LPCSTR name);
// The atom for `name` without adding a reference, or 0.
ATOM GlobalFindAtom(LPCSTR name);
// Drops one reference; the atom goes with the last. Returns 0, or `atom`
// itself when it is not a live atom.
ATOM GlobalDeleteAtom(ATOM atom);
// Copies the name (at most size - 1 bytes and a NUL) and returns its length;
// 0 with "" for an atom that is not live.
UINT GlobalGetAtomName(ATOM atom, char* buffer, int size);
// Tests: live atoms in the table now.
uint32_t dde_live_atoms(void);
// Tests: drops the table of this process used without a desktop folder.
void dde_forget_local_atoms(void);

// ---- the transport ---------------------------------------------------------------------
enum : size_t { DDE_PATH_MAX = 4096, DDE_MAX_BLOCK = 65536, DDE_NAME_MAX = 48 };
enum : uint32_t { DDE_DEFAULT_TIMEOUT_MS = 3000 };

// The desktop folder (made when missing). False when no usable folder can be
// had; then atoms stay in this process and nothing crosses. The answer is
// kept until dde_shutdown.
bool dde_desktop_dir(char* out, size_t size);
// Installs the window service's hooks and starts listening when a local
// top-level window exists (otherwise when the first is created). The timeout
// comes from LX_DDE_TIMEOUT_MS when set (10..600000), else the default.
// Returns 0, or an errno value when listening failed (the hooks are
// installed all the same; messages then stay local).
int dde_init(void);
// Stops listening, removes this process's socket, forgets every foreign
// window and every block held for a peer (freeing them), removes the hooks
// and forgets the desktop folder. For tests and orderly exits; an exit
// without it removes the socket too.
void dde_shutdown(void);
void dde_set_timeout(uint32_t ms);
uint32_t dde_timeout(void);
// True while this process listens; its socket's name (without folder) then.
bool dde_listening(void);
const char* dde_endpoint_name(void);
// Waits at most `timeout_ms` (USER_WAIT_FOREVER: no limit) for messages from
// other processes and delivers what has arrived. Returns the number
// delivered, or -1 when nothing can ever arrive (not listening and no
// limit). This is the window service's poll hook; loops that wait in slices
// may call it directly.
int dde_poll(uint32_t timeout_ms);
// Tests: blocks this process holds for peers (received, not yet
// acknowledged), and foreign windows it has made.
uint32_t dde_held_blocks(void);
uint32_t dde_foreign_windows(void);

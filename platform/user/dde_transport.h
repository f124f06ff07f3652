// dde_transport.h: the bytes of DDE between the processes of one desktop
// (dde.h): the desktop folder, this process's endpoint name and listening
// socket, one Unix-domain connection per message, and the frame that
// carries one message. It knows nothing of windows or of what a message
// means: dde.cpp turns messages into frames and the frames that arrive back
// into messages (the delivery function given to transport_init).
//
// Every message that crosses is one connection to the receiver's listening
// socket: the sender connects, writes one frame and, for a send, waits on
// the same connection for the reply frame while serving its own listening
// socket, so a send that arrives meanwhile (a server's acknowledgement of a
// broadcast initiate) is delivered at once. A receiver serves its
// connections one at a time in the order it accepts them, so what one
// process posts to another arrives in the order posted. A peer must be of
// the same user (checked on every connection) and every byte it sends is
// checked before use: a frame that fails a check is dropped.
//
// Frame, little-endian:
//   off size
//    0   4   magic "LXD1"
//    4   1   kind: FRAME_SEND, FRAME_POST, FRAME_BCAST_SEND, FRAME_BCAST_POST, FRAME_REPLY
//    5   1   reply: 1 when a window took the message, else 0
//    6   2   message
//    8   2   target window, a handle of the receiver (0 in broadcasts and replies)
//   10   2   wParam window: its handle in the process named by the name at 32 + from length
//   12   4   lParam (its high word: see offset 22)
//   16   4   reply: the result
//   20   1   length of the sender's endpoint name, 1..DDE_NAME_MAX
//   21   1   length of the wParam window's endpoint name, 0 when wParam is 0
//   22   1   high word of lParam: HIGH_NUMBER, HIGH_BLOCK (a block carried: its
//            bytes follow; the number is the sender's handle), HIGH_RETURNED (a
//            block handed back: the number is the receiver's own handle)
//   23   1   zero
//   24   4   block length, 0..DDE_MAX_BLOCK (0 unless HIGH_BLOCK)
//   28   4   zero
//   32   ..  sender's name, wParam window's name, block bytes
//
// Everything is single-threaded. Only platform/user/dde.cpp calls this (the
// functions of dde.h about the folder, the endpoint and the timeout are
// defined in dde_transport.cpp).
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/user/dde.h"

enum : size_t {
    FR_MAGIC = 0, FR_KIND = 4, FR_TOOK = 5, FR_MSG = 6, FR_TARGET = 8, FR_WPARAM = 10, FR_LPARAM = 12,
    FR_RESULT = 16, FR_FROM_LEN = 20, FR_WNAME_LEN = 21, FR_HIGH = 22, FR_BLOCK_LEN = 24, FR_HEADER = 32,
};
enum : uint8_t { FRAME_SEND = 1, FRAME_POST = 2, FRAME_BCAST_SEND = 3, FRAME_BCAST_POST = 4, FRAME_REPLY = 5 };
enum : uint8_t { HIGH_NUMBER = 0, HIGH_BLOCK = 1, HIGH_RETURNED = 2 };

// One frame, decoded.
struct transport_frame {
    uint8_t kind;
    bool took;
    uint16_t msg;
    HWND target;
    HWND wp_window;
    uint32_t lparam;
    int32_t result;
    char from[DDE_NAME_MAX + 1];
    char wname[DDE_NAME_MAX + 1];  // "" when wParam is 0
    uint8_t high;
    uint32_t block_len;
    uint8_t* block;  // malloc'ed on arrival (freed by the transport after delivery); borrowed when sending
};

// Hands an arrived, checked frame (never FRAME_REPLY) to its window(s); sets
// f->took and f->result for the reply.
using transport_deliver_fn = void (*)(transport_frame* f);

// Makes this process's endpoint name when it has none, takes the timeout
// from LX_DDE_TIMEOUT_MS when set (10..600000), finds the desktop folder,
// and remembers `deliver` for what arrives.
void transport_init(transport_deliver_fn deliver);
// Forgets the desktop folder, the endpoint name and the timeout (back to the
// default). Listening is stopped separately, first (transport_stop_listening).
void transport_forget(void);

// Copies an endpoint name (at most DDE_NAME_MAX bytes) and its NUL.
void transport_copy_name(char* out, const char* in);
// True when a desktop folder was found (transport_init, dde_desktop_dir).
bool transport_has_desktop(void);

// Starts listening unless it does already: binds under a temporary name and
// renames the socket into place only once it listens, so a socket that
// refuses is always a dead one. Returns 0, or an errno value.
int transport_listen(void);
// Closes the listening socket and removes it (unless a child made by fork
// inherited it: the name stays its parent's).
void transport_stop_listening(void);
// Waits at most timeout_ms (USER_WAIT_FOREVER: no limit) on the listening
// socket and serves what has arrived; events of a display (user_display_fd)
// end the wait as well, serving nothing. Returns the connections served, or -1
// when neither listening nor on a display and no limit is given (then with
// a limit it sleeps the timeout and returns 0).
int transport_wait(uint32_t timeout_ms);

// The other endpoints of the desktop, oldest first (at most max). Removes
// what a process that died while starting to listen left behind.
int transport_list_peers(char (*names)[DDE_NAME_MAX + 1], int max);
// Removes the socket of `endpoint` (a process found gone), if it is a socket.
void transport_remove_endpoint(const char* endpoint);

// ---- sending one frame ----
// The deadline of a message sent now: the clock plus the timeout.
uint64_t transport_deadline(void);
// Encodes `f` (f->from, f->wname and the block as given) into a malloc'ed
// buffer the caller frees; null when memory refuses.
uint8_t* transport_encode(const transport_frame* f, size_t* size);
// Connects to `endpoint` by the deadline. Returns the connection, or -1
// with the reason in *err (ECONNREFUSED: nobody listens; ENOENT: no socket;
// EACCES: another user's; others from the system).
int transport_connect(const char* endpoint, uint64_t deadline, int* err);
// Writes n bytes by the deadline. False when the peer does not take them.
bool transport_write(int fd, const uint8_t* p, size_t n, uint64_t deadline);
// Waits by the deadline for the reply frame on fd, serving what arrives at
// the listening socket meanwhile. False without a well-formed reply.
bool transport_wait_reply(int fd, uint64_t deadline, transport_frame* reply);
void transport_close(int fd);

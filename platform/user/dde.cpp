// dde.cpp: the DDE transport between the processes of one desktop (see dde.h).
//
// Every message that crosses is one connection to the receiver's listening
// socket: the sender connects, writes one frame and, for a send, waits on
// the same connection for the reply frame while serving its own listening
// socket, so a send that arrives meanwhile (a server's acknowledgement of a
// broadcast initiate) is delivered at once. A receiver serves its
// connections one at a time in the order it accepts them, so what one
// process posts to another arrives in the order posted.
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
// Every field is checked on arrival; a frame that fails a check is dropped.
#include "platform/user/dde.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

enum : size_t {
    FR_MAGIC = 0, FR_KIND = 4, FR_TOOK = 5, FR_MSG = 6, FR_TARGET = 8, FR_WPARAM = 10, FR_LPARAM = 12,
    FR_RESULT = 16, FR_FROM_LEN = 20, FR_WNAME_LEN = 21, FR_HIGH = 22, FR_BLOCK_LEN = 24, FR_HEADER = 32,
};
enum : uint8_t { FRAME_SEND = 1, FRAME_POST = 2, FRAME_BCAST_SEND = 3, FRAME_BCAST_POST = 4, FRAME_REPLY = 5 };
enum : uint8_t { HIGH_NUMBER = 0, HIGH_BLOCK = 1, HIGH_RETURNED = 2 };
const uint8_t MAGIC[4] = {'L', 'X', 'D', '1'};

constexpr int MAX_FOREIGN = 1024;   // foreign windows made for peers
constexpr int MAX_HELD = 256;       // blocks received and not yet acknowledged
constexpr int MAX_SENT = 256;       // blocks carried out, awaiting their acknowledgement
constexpr int MAX_PEERS = 256;      // processes one broadcast reaches
constexpr int MAX_NESTING = 16;     // sends served inside sends
constexpr int MAX_TOPLEVEL = 1024;  // windows one incoming broadcast reaches

uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t get_u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
void put_u16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put_u32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

struct frame {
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
    uint8_t* block;  // malloc'ed on arrival; borrowed when sending
};

struct foreign_entry {
    HWND local;  // 0 = free
    uint32_t generation;
    char endpoint[DDE_NAME_MAX + 1];
    HWND remote;
};

// A block received from a peer, held until the receiving window hands it back.
struct held_entry {
    HGLOBAL local;  // 0 = free
    HGLOBAL original;  // the peer's handle
    char endpoint[DDE_NAME_MAX + 1];
    HWND remote;        // the peer's window that sent it
    HWND local_window;  // the window it was sent to
};

struct sent_entry {
    HGLOBAL handle;  // 0 = free
    char endpoint[DDE_NAME_MAX + 1];
};

struct transport {
    bool hooks;
    int listen_fd = -1;
    pid_t listen_pid;
    bool exit_cleanup;
    bool dir_known;
    bool have_dir;
    char dir[DDE_PATH_MAX];
    char name[DDE_NAME_MAX + 1];
    char sock_path[sizeof(sockaddr_un::sun_path)];
    uint32_t timeout_ms = DDE_DEFAULT_TIMEOUT_MS;
    int nesting;
    uint32_t generation;
    int sent_next;
};

transport st;
foreign_entry foreigns[MAX_FOREIGN];
held_entry held[MAX_HELD];
sent_entry sent[MAX_SENT];

// ---- time ------------------------------------------------------------------------

uint64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

int remaining_ms(uint64_t deadline) {
    uint64_t now = now_ms();
    if (now >= deadline) return 0;
    uint64_t left = deadline - now;
    return left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
}

// ---- names --------------------------------------------------------------------------

// An endpoint name: digits and '-', 1..DDE_NAME_MAX bytes.
bool valid_name(const char* s, size_t len) {
    if (len == 0 || len > DDE_NAME_MAX) return false;
    for (size_t i = 0; i < len; ++i)
        if (!((s[i] >= '0' && s[i] <= '9') || s[i] == '-')) return false;
    return true;
}

void copy_name(char* out, const char* in) {
    size_t n = strnlen(in, DDE_NAME_MAX);
    std::memcpy(out, in, n);
    out[n] = '\0';
}

// The process id in a name "<time>-<pid>", or 0.
pid_t pid_of(const char* name) {
    const char* dash = std::strrchr(name, '-');
    if (!dash || !dash[1]) return 0;
    long v = std::strtol(dash + 1, nullptr, 10);
    return v > 0 && v < 0x7FFFFFFF ? static_cast<pid_t>(v) : 0;
}

void make_name() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    unsigned long long ns = static_cast<unsigned long long>(ts.tv_sec) * 1000000000ull +
                            static_cast<unsigned long long>(ts.tv_nsec);
    std::snprintf(st.name, sizeof st.name, "%020llu-%ld", ns, static_cast<long>(getpid()));
}

bool endpoint_path(const char* name, const char* suffix, char* out, size_t size) {
    if (!st.have_dir) return false;
    int n = std::snprintf(out, size, "%s/%s%s", st.dir, name, suffix);
    return n > 0 && static_cast<size_t>(n) < size;
}

// ---- foreign windows, held and sent blocks ------------------------------------------------

uint64_t cookie_of(int i) { return static_cast<uint64_t>(foreigns[i].generation) << 32 | static_cast<uint32_t>(i); }

foreign_entry* foreign_by_cookie(uint64_t cookie) {
    uint32_t i = static_cast<uint32_t>(cookie);
    if (i >= MAX_FOREIGN) return nullptr;
    foreign_entry* f = &foreigns[i];
    if (f->local == 0 || f->generation != static_cast<uint32_t>(cookie >> 32)) return nullptr;
    return f;
}

// The local handle standing for window `remote` of `endpoint`, made when new.
HWND foreign_for(const char* endpoint, HWND remote) {
    int free_slot = -1;
    for (int i = 0; i < MAX_FOREIGN; ++i) {
        foreign_entry& f = foreigns[i];
        if (f.local == 0) {
            if (free_slot < 0) free_slot = i;
            continue;
        }
        if (f.remote == remote && std::strcmp(f.endpoint, endpoint) == 0) {
            uint64_t cookie;
            if (user_foreign_cookie(f.local, &cookie) && cookie == cookie_of(i)) return f.local;
            f.local = 0;  // removed behind our back (user_reset): make it again
            if (free_slot < 0) free_slot = i;
        }
    }
    if (free_slot < 0) return 0;
    foreign_entry& f = foreigns[free_slot];
    f.generation = ++st.generation;
    copy_name(f.endpoint, endpoint);
    f.remote = remote;
    f.local = user_create_foreign_window(cookie_of(free_slot));
    return f.local;
}

void held_free(held_entry* h) {
    GlobalFree(h->local);
    h->local = 0;
}

// Frees the blocks held from `endpoint` (all when `remote` and `window` are
// 0; else those of that pair of windows).
void held_release(const char* endpoint, HWND remote, HWND window) {
    for (held_entry& h : held) {
        if (h.local == 0 || (endpoint && std::strcmp(h.endpoint, endpoint) != 0)) continue;
        if ((remote || window) && (h.remote != remote || h.local_window != window)) continue;
        held_free(&h);
    }
}

// A process whose socket refuses or is gone: its windows and blocks go.
void peer_gone(const char* endpoint, bool remove_socket) {
    if (remove_socket) {
        char path[DDE_PATH_MAX + 64];
        struct stat s;
        if (endpoint_path(endpoint, ".sock", path, sizeof path) && lstat(path, &s) == 0 && S_ISSOCK(s.st_mode))
            unlink(path);
    }
    for (foreign_entry& f : foreigns) {
        if (f.local == 0 || std::strcmp(f.endpoint, endpoint) != 0) continue;
        user_destroy_foreign_window(f.local);
        f.local = 0;
    }
    held_release(endpoint, 0, 0);
    for (sent_entry& s : sent)
        if (s.handle && std::strcmp(s.endpoint, endpoint) == 0) s.handle = 0;
}

// ---- sockets --------------------------------------------------------------------------------

bool same_user(int fd) {
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
    return cred.uid == geteuid();
}

bool wait_fd(int fd, short events, uint64_t deadline) {
    for (;;) {
        struct pollfd p = {fd, events, 0};
        int r = poll(&p, 1, remaining_ms(deadline));
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

bool write_all(int fd, const uint8_t* p, size_t n, uint64_t deadline) {
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w > 0) {
            p += w;
            n -= static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_fd(fd, POLLOUT, deadline)) continue;
        return false;
    }
    return true;
}

bool read_exact(int fd, uint8_t* p, size_t n, uint64_t deadline) {
    while (n > 0) {
        ssize_t r = recv(fd, p, n, 0);
        if (r > 0) {
            p += r;
            n -= static_cast<size_t>(r);
            continue;
        }
        if (r == 0) return false;
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_fd(fd, POLLIN, deadline)) continue;
        return false;
    }
    return true;
}

// Connects to `endpoint`; -1 with the reason in *err.
int connect_peer(const char* endpoint, uint64_t deadline, int* err) {
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (!endpoint_path(endpoint, ".sock", addr.sun_path, sizeof addr.sun_path)) {
        *err = ENAMETOOLONG;
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *err = errno;
        return -1;
    }
    for (;;) {
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
        int e = errno;
        if (e == EINTR) continue;
        if (e == EAGAIN && remaining_ms(deadline) > 0) {  // its queue is full: it may catch up
            struct timespec ts = {0, 2 * 1000 * 1000};
            nanosleep(&ts, nullptr);
            continue;
        }
        close(fd);
        *err = e;
        return -1;
    }
    if (!same_user(fd)) {
        close(fd);
        *err = EACCES;
        return -1;
    }
    return fd;
}

// ---- frames ------------------------------------------------------------------------------------

// Encodes `f` into a malloc'ed buffer; null when memory refuses.
uint8_t* frame_encode(const frame* f, size_t* size) {
    size_t from_len = std::strlen(f->from), wname_len = std::strlen(f->wname);
    *size = FR_HEADER + from_len + wname_len + f->block_len;
    uint8_t* b = static_cast<uint8_t*>(std::calloc(1, *size));
    if (!b) return nullptr;
    std::memcpy(b + FR_MAGIC, MAGIC, 4);
    b[FR_KIND] = f->kind;
    b[FR_TOOK] = f->took ? 1 : 0;
    put_u16(b + FR_MSG, f->msg);
    put_u16(b + FR_TARGET, f->target);
    put_u16(b + FR_WPARAM, f->wp_window);
    put_u32(b + FR_LPARAM, f->lparam);
    put_u32(b + FR_RESULT, static_cast<uint32_t>(f->result));
    b[FR_FROM_LEN] = static_cast<uint8_t>(from_len);
    b[FR_WNAME_LEN] = static_cast<uint8_t>(wname_len);
    b[FR_HIGH] = f->high;
    put_u32(b + FR_BLOCK_LEN, f->block_len);
    std::memcpy(b + FR_HEADER, f->from, from_len);
    std::memcpy(b + FR_HEADER + from_len, f->wname, wname_len);
    if (f->block_len) std::memcpy(b + FR_HEADER + from_len + wname_len, f->block, f->block_len);
    return b;
}

// Reads and checks one frame. On success f->block is malloc'ed (or null).
bool frame_read(int fd, uint64_t deadline, frame* f) {
    uint8_t h[FR_HEADER];
    f->block = nullptr;
    if (!read_exact(fd, h, sizeof h, deadline)) return false;
    if (std::memcmp(h + FR_MAGIC, MAGIC, 4) != 0) return false;
    f->kind = h[FR_KIND];
    f->took = h[FR_TOOK] == 1;
    f->msg = get_u16(h + FR_MSG);
    f->target = get_u16(h + FR_TARGET);
    f->wp_window = get_u16(h + FR_WPARAM);
    f->lparam = get_u32(h + FR_LPARAM);
    f->result = static_cast<int32_t>(get_u32(h + FR_RESULT));
    size_t from_len = h[FR_FROM_LEN], wname_len = h[FR_WNAME_LEN];
    f->high = h[FR_HIGH];
    f->block_len = get_u32(h + FR_BLOCK_LEN);
    if (f->kind < FRAME_SEND || f->kind > FRAME_REPLY || h[FR_TOOK] > 1) return false;
    if (from_len == 0 || from_len > DDE_NAME_MAX || wname_len > DDE_NAME_MAX) return false;
    if (f->high > HIGH_RETURNED || f->block_len > DDE_MAX_BLOCK) return false;
    if (f->high != HIGH_BLOCK && f->block_len != 0) return false;
    if (!read_exact(fd, reinterpret_cast<uint8_t*>(f->from), from_len, deadline)) return false;
    if (wname_len && !read_exact(fd, reinterpret_cast<uint8_t*>(f->wname), wname_len, deadline)) return false;
    f->from[from_len] = '\0';
    f->wname[wname_len] = '\0';
    if (!valid_name(f->from, from_len) || (wname_len && !valid_name(f->wname, wname_len))) return false;
    if (f->block_len) {
        f->block = static_cast<uint8_t*>(std::malloc(f->block_len));
        if (!f->block || !read_exact(fd, f->block, f->block_len, deadline)) {
            std::free(f->block);
            f->block = nullptr;
            return false;
        }
    }
    return true;
}

// The messages that cross, and whether they may be broadcast.
bool crosses(UINT msg, bool broadcast) {
    if (msg == WM_DDE_INITIATE || msg == WM_DDE_TERMINATE) return true;
    return !broadcast && (msg == WM_DDE_ACK || msg == WM_DDE_EXECUTE);
}

bool is_local_window(HWND hwnd) {
    uint64_t cookie;
    return hwnd != 0 && hwnd != HWND_BROADCAST && IsWindow(hwnd) && !user_foreign_cookie(hwnd, &cookie);
}

// ---- delivering what arrives ----------------------------------------------------------------------

struct window_list {
    HWND w[MAX_TOPLEVEL];
    int n;
};

BOOL collect_window(HWND hwnd, LPARAM lp) {
    window_list* l = reinterpret_cast<window_list*>(lp);
    if (l->n < MAX_TOPLEVEL) l->w[l->n++] = hwnd;
    return TRUE;
}

// Turns a checked frame into a local message and hands it on. Sets
// f->took and f->result for the reply.
void deliver(frame* f) {
    f->took = false;
    f->result = 0;
    bool broadcast = f->kind == FRAME_BCAST_SEND || f->kind == FRAME_BCAST_POST;
    if (!crosses(f->msg, broadcast)) return;
    // An execute always carries its block; nothing else carries one.
    if ((f->high == HIGH_BLOCK) != (f->msg == WM_DDE_EXECUTE)) return;
    if (f->high == HIGH_RETURNED && f->msg != WM_DDE_ACK) return;
    // A block belongs to the conversation of a window of the sender's own.
    if (f->high != HIGH_NUMBER && (std::strcmp(f->wname, f->from) != 0 || f->wp_window == 0)) return;
    if (!broadcast && !is_local_window(f->target)) return;

    HWND wp = 0;
    if (f->wname[0] && std::strcmp(f->wname, st.name) == 0) {
        wp = is_local_window(f->wp_window) ? f->wp_window : 0;
    } else if (f->wname[0] && f->wp_window != 0) {
        wp = foreign_for(f->wname, f->wp_window);
    }
    WORD lo = static_cast<WORD>(f->lparam & 0xFFFF);
    WORD hi = static_cast<WORD>(f->lparam >> 16);
    held_entry* hold = nullptr;
    if (f->high == HIGH_BLOCK) {
        for (held_entry& h : held)
            if (h.local == 0) {
                hold = &h;
                break;
            }
        if (!hold) return;
        HGLOBAL copy = GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE, f->block_len);
        if (!copy) return;
        void* p = GlobalLock(copy);
        if (f->block_len) std::memcpy(p, f->block, f->block_len);
        GlobalUnlock(copy);
        *hold = held_entry{copy, hi, {}, f->wp_window, f->target};
        copy_name(hold->endpoint, f->from);
        hi = copy;
    } else if (f->high == HIGH_RETURNED) {
        // Only a block this process carried to that peer comes back as itself.
        WORD own = 0;
        for (sent_entry& s : sent) {
            if (s.handle != 0 && s.handle == hi && std::strcmp(s.endpoint, f->from) == 0) {
                own = hi;
                s.handle = 0;
                break;
            }
        }
        hi = own;
    }
    LPARAM lp = MAKELPARAM(lo, hi);

    switch (f->kind) {
    case FRAME_SEND:
        f->result = static_cast<int32_t>(SendMessage(f->target, f->msg, wp, lp));
        f->took = true;
        break;
    case FRAME_POST:
        f->took = PostMessage(f->target, f->msg, wp, lp) != FALSE;
        break;
    default: {
        window_list* l = static_cast<window_list*>(std::malloc(sizeof(window_list)));
        if (!l) break;
        l->n = 0;
        EnumWindows(collect_window, reinterpret_cast<LPARAM>(l));
        for (int i = 0; i < l->n; ++i) {
            if (!is_local_window(l->w[i])) continue;  // gone meanwhile
            if (f->kind == FRAME_BCAST_SEND) SendMessage(l->w[i], f->msg, wp, lp);
            else PostMessage(l->w[i], f->msg, wp, lp);
        }
        f->took = l->n > 0;
        std::free(l);
        break;
    }
    }
    if (hold && !f->took) held_free(hold);
}

// Serves one accepted connection: reads its frame, delivers it, replies to
// a send.
void serve_connection(int fd) {
    frame f;
    uint64_t deadline = now_ms() + st.timeout_ms;
    if (!same_user(fd) || !frame_read(fd, deadline, &f)) {
        close(fd);
        return;
    }
    if (f.kind == FRAME_REPLY) {  // nobody asked
        std::free(f.block);
        close(fd);
        return;
    }
    bool wants_reply = f.kind == FRAME_SEND || f.kind == FRAME_BCAST_SEND;
    if (st.nesting < MAX_NESTING) {
        ++st.nesting;
        deliver(&f);
        --st.nesting;
    } else {
        f.took = false;  // too deep: answered at once, not delivered
        f.result = 0;
    }
    std::free(f.block);
    if (wants_reply) {
        frame r = {};
        r.kind = FRAME_REPLY;
        r.took = f.took;
        r.msg = f.msg;
        r.result = f.result;
        copy_name(r.from, st.name);
        size_t size;
        uint8_t* b = frame_encode(&r, &size);
        if (b) write_all(fd, b, size, now_ms() + st.timeout_ms);
        std::free(b);
    }
    close(fd);
}

// Serves at most `max` connections waiting now; returns how many.
int serve_pending(int max) {
    int served = 0;
    for (int i = 0; i < max && st.listen_fd >= 0; ++i) {
        int fd = accept4(st.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            break;
        }
        serve_connection(fd);
        ++served;
    }
    return served;
}

// Waits for the reply on `fd`, serving what arrives at the listening socket
// meanwhile.
bool wait_reply(int fd, uint64_t deadline, frame* reply) {
    for (;;) {
        int left = remaining_ms(deadline);
        if (left == 0) return false;
        struct pollfd p[2] = {{fd, POLLIN, 0}, {st.listen_fd, POLLIN, 0}};
        int n = poll(p, st.listen_fd >= 0 ? 2 : 1, left);
        if (n < 0 && errno != EINTR) return false;
        if (n <= 0) continue;
        if (p[0].revents) {
            if (!frame_read(fd, deadline, reply)) return false;
            std::free(reply->block);
            return reply->kind == FRAME_REPLY;
        }
        if (p[1].revents & POLLIN) serve_pending(8);
    }
}

// ---- sending ------------------------------------------------------------------------------------------

// Carries one message to `endpoint` (window `remote` there; 0 for a
// broadcast) and, when `wait`, waits for its reply. Returns the result (for
// a post: TRUE when it was handed over).
LRESULT carry(const char* endpoint_in, HWND remote, uint8_t kind, UINT msg, WPARAM wp, LPARAM lp) {
    char endpoint[DDE_NAME_MAX + 1];
    copy_name(endpoint, endpoint_in);  // the tables may change while we wait
    bool broadcast = kind == FRAME_BCAST_SEND || kind == FRAME_BCAST_POST;
    bool wait = kind == FRAME_SEND || kind == FRAME_BCAST_SEND;
    if (!crosses(msg, broadcast)) return 0;
    frame f = {};
    f.kind = kind;
    f.msg = static_cast<uint16_t>(msg);
    f.target = remote;
    f.lparam = static_cast<uint32_t>(lp);
    copy_name(f.from, st.name);
    uint64_t cookie;
    if (wp != 0 && user_foreign_cookie(wp, &cookie)) {
        foreign_entry* fw = foreign_by_cookie(cookie);
        if (fw) {
            copy_name(f.wname, fw->endpoint);
            f.wp_window = fw->remote;
        }
    } else if (is_local_window(wp)) {
        copy_name(f.wname, st.name);
        f.wp_window = wp;
    }
    HGLOBAL hi = HIWORD(lp);
    void* locked = nullptr;
    held_entry* returned = nullptr;
    if (msg == WM_DDE_EXECUTE) {
        UINT flags = GlobalFlags(hi);
        if (hi == 0 || flags == 0x8000) return 0;
        DWORD size = GlobalSize(hi);
        if (size > DDE_MAX_BLOCK) return 0;
        locked = GlobalLock(hi);
        if (!locked && size) return 0;
        f.high = HIGH_BLOCK;
        f.block = static_cast<uint8_t*>(locked);
        f.block_len = size;
    } else if (msg == WM_DDE_ACK) {
        for (held_entry& h : held) {
            if (h.local != 0 && h.local == hi && std::strcmp(h.endpoint, endpoint) == 0) {
                returned = &h;
                break;
            }
        }
        if (returned) {
            f.high = HIGH_RETURNED;
            f.lparam = static_cast<uint32_t>(MAKELPARAM(LOWORD(lp), returned->original));
        }
    }
    size_t size = 0;
    uint8_t* buf = frame_encode(&f, &size);
    if (locked) GlobalUnlock(hi);
    // The receiver is done with a block it acknowledges or whose conversation
    // it ends, whether or not the message gets through.
    if (returned) held_free(returned);
    if (msg == WM_DDE_TERMINATE && !broadcast) held_release(endpoint, remote, wp);
    if (!buf) return 0;

    uint64_t deadline = now_ms() + st.timeout_ms;
    int err = 0;
    int fd = connect_peer(endpoint, deadline, &err);
    if (fd < 0) {
        std::free(buf);
        if (err == ECONNREFUSED || err == ENOENT) peer_gone(endpoint, err == ECONNREFUSED);
        return 0;
    }
    bool ok = write_all(fd, buf, size, deadline);
    std::free(buf);
    if (ok && msg == WM_DDE_EXECUTE) {
        sent_entry& s = sent[st.sent_next];
        st.sent_next = (st.sent_next + 1) % MAX_SENT;
        s.handle = hi;
        copy_name(s.endpoint, endpoint);
    }
    LRESULT result = ok ? TRUE : FALSE;
    if (wait) {
        frame r;
        result = ok && wait_reply(fd, deadline, &r) ? r.result : 0;
    }
    close(fd);
    return result;
}

LRESULT foreign_send(HWND, uint64_t cookie, UINT msg, WPARAM wp, LPARAM lp) {
    foreign_entry* fw = foreign_by_cookie(cookie);
    if (!fw) return 0;
    return carry(fw->endpoint, fw->remote, FRAME_SEND, msg, wp, lp);
}

BOOL foreign_post(HWND, uint64_t cookie, UINT msg, WPARAM wp, LPARAM lp) {
    foreign_entry* fw = foreign_by_cookie(cookie);
    if (!fw) return FALSE;
    return carry(fw->endpoint, fw->remote, FRAME_POST, msg, wp, lp) != 0;
}

int listen_now();

int compare_names(const void* a, const void* b) {
    return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
}

// The other processes of the desktop, oldest first. Removes what a process
// that died while starting to listen left behind.
int list_peers(char (*names)[DDE_NAME_MAX + 1], int max) {
    DIR* d = opendir(st.dir);
    if (!d) return 0;
    int n = 0;
    while (struct dirent* e = readdir(d)) {
        size_t len = std::strlen(e->d_name);
        bool is_sock = len > 5 && std::strcmp(e->d_name + len - 5, ".sock") == 0;
        bool is_tmp = len > 4 && std::strcmp(e->d_name + len - 4, ".tmp") == 0;
        size_t stem = len - (is_sock ? 5 : 4);
        if (!(is_sock || is_tmp) || !valid_name(e->d_name, stem)) continue;
        char name[DDE_NAME_MAX + 1];
        std::memcpy(name, e->d_name, stem);
        name[stem] = '\0';
        if (is_tmp) {
            pid_t pid = pid_of(name);
            if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) {
                char path[DDE_PATH_MAX + 64];
                if (endpoint_path(name, ".tmp", path, sizeof path)) unlink(path);
            }
            continue;
        }
        if (std::strcmp(name, st.name) == 0 || n >= max) continue;
        std::memcpy(names[n++], name, stem + 1);
    }
    closedir(d);
    std::qsort(names, static_cast<size_t>(n), sizeof names[0], compare_names);
    return n;
}

void broadcast(UINT msg, WPARAM wp, LPARAM lp, BOOL posted) {
    if (!crosses(msg, true) || !st.have_dir) return;
    // Answers to a broadcast come as sends to this process: it must listen
    // now, even inside the creation of its first window.
    listen_now();
    char (*names)[DDE_NAME_MAX + 1] = static_cast<char (*)[DDE_NAME_MAX + 1]>(std::malloc(MAX_PEERS * (DDE_NAME_MAX + 1)));
    if (!names) return;
    int n = list_peers(names, MAX_PEERS);
    for (int i = 0; i < n; ++i) carry(names[i], 0, posted ? FRAME_BCAST_POST : FRAME_BCAST_SEND, msg, wp, lp);
    std::free(names);
}

// ---- listening ------------------------------------------------------------------------------------------

void stop_listening() {
    if (st.listen_fd < 0) return;
    close(st.listen_fd);
    st.listen_fd = -1;
    // A child made by fork shares the socket's name, not its ownership.
    if (st.sock_path[0] && st.listen_pid == getpid()) unlink(st.sock_path);
    st.sock_path[0] = '\0';
}

void at_exit() {
    if (st.listen_fd >= 0 && st.listen_pid == getpid() && st.sock_path[0]) unlink(st.sock_path);
}

// Binds under a temporary name and renames the socket into place only once
// it listens, so a socket that refuses is always a dead one.
int listen_now() {
    if (st.listen_fd >= 0) return 0;
    char dir[DDE_PATH_MAX];
    if (!dde_desktop_dir(dir, sizeof dir)) return ENOENT;
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    char final_path[sizeof addr.sun_path];
    if (!endpoint_path(st.name, ".tmp", addr.sun_path, sizeof addr.sun_path) ||
        !endpoint_path(st.name, ".sock", final_path, sizeof final_path))
        return ENAMETOOLONG;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    unlink(addr.sun_path);
    int err = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) err = errno;
    if (!err && chmod(addr.sun_path, 0600) != 0) err = errno;
    if (!err && listen(fd, 128) != 0) err = errno;
    if (!err && rename(addr.sun_path, final_path) != 0) err = errno;
    if (err) {
        unlink(addr.sun_path);
        close(fd);
        return err;
    }
    st.listen_fd = fd;
    st.listen_pid = getpid();
    std::memcpy(st.sock_path, final_path, sizeof final_path);
    if (!st.exit_cleanup) {
        st.exit_cleanup = true;
        std::atexit(at_exit);
    }
    return 0;
}

void toplevel_changed(HWND hwnd, BOOL created) {
    if (created) {
        listen_now();
        return;
    }
    for (held_entry& h : held)
        if (h.local != 0 && h.local_window == hwnd) held_free(&h);
}

int poll_hook(uint32_t timeout_ms) { return dde_poll(timeout_ms); }

bool resolve_desktop(char* out, size_t size) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    int n;
    if (runtime && runtime[0] == '/') n = std::snprintf(out, size, "%s/lx-desktop", runtime);
    else n = std::snprintf(out, size, "/tmp/lx-desktop-%lu", static_cast<unsigned long>(geteuid()));
    if (n <= 0 || static_cast<size_t>(n) >= size) return false;
    if (mkdir(out, 0700) != 0 && errno != EEXIST) return false;
    struct stat s;
    if (lstat(out, &s) != 0 || !S_ISDIR(s.st_mode) || s.st_uid != geteuid() || (s.st_mode & 077) != 0) return false;
    return true;
}

}  // namespace

bool dde_desktop_dir(char* out, size_t size) {
    if (!st.dir_known) {
        st.dir_known = true;
        st.have_dir = resolve_desktop(st.dir, sizeof st.dir);
    }
    if (!st.have_dir || std::strlen(st.dir) >= size) return false;
    std::strcpy(out, st.dir);
    return true;
}

int dde_init(void) {
    if (!st.name[0]) make_name();
    const char* t = std::getenv("LX_DDE_TIMEOUT_MS");
    if (t && *t) {
        long v = std::strtol(t, nullptr, 10);
        if (v >= 10 && v <= 600000) st.timeout_ms = static_cast<uint32_t>(v);
    }
    char dir[DDE_PATH_MAX];
    dde_desktop_dir(dir, sizeof dir);
    user_set_foreign_hooks(foreign_send, foreign_post);
    user_set_broadcast_hook(broadcast);
    user_set_poll_hook(poll_hook);
    user_set_toplevel_hook(toplevel_changed);
    st.hooks = true;
    return user_toplevel_count() > 0 ? listen_now() : 0;
}

void dde_shutdown(void) {
    stop_listening();
    for (foreign_entry& f : foreigns) {
        if (f.local) user_destroy_foreign_window(f.local);
        f.local = 0;
    }
    for (held_entry& h : held)
        if (h.local) held_free(&h);
    for (sent_entry& s : sent) s.handle = 0;
    if (st.hooks) {
        user_set_foreign_hooks(nullptr, nullptr);
        user_set_broadcast_hook(nullptr);
        user_set_poll_hook(nullptr);
        user_set_toplevel_hook(nullptr);
        st.hooks = false;
    }
    st.dir_known = false;
    st.have_dir = false;
    st.name[0] = '\0';
    st.timeout_ms = DDE_DEFAULT_TIMEOUT_MS;
}

void dde_set_timeout(uint32_t ms) { st.timeout_ms = ms ? ms : 1; }
uint32_t dde_timeout(void) { return st.timeout_ms; }
bool dde_listening(void) { return st.listen_fd >= 0; }
const char* dde_endpoint_name(void) { return st.name; }

int dde_poll(uint32_t timeout_ms) {
    if (st.listen_fd >= 0 && user_toplevel_count() == 0) stop_listening();
    if (st.listen_fd < 0 && st.hooks && user_toplevel_count() > 0) listen_now();
    if (st.listen_fd < 0) {
        if (timeout_ms == USER_WAIT_FOREVER) return -1;
        if (timeout_ms) {
            struct timespec ts = {static_cast<time_t>(timeout_ms / 1000), static_cast<long>(timeout_ms % 1000) * 1000000L};
            nanosleep(&ts, nullptr);
        }
        return 0;
    }
    struct pollfd p = {st.listen_fd, POLLIN, 0};
    int wait = timeout_ms == USER_WAIT_FOREVER ? -1 : static_cast<int>(timeout_ms > 0x7FFFFFFF ? 0x7FFFFFFF : timeout_ms);
    int r = poll(&p, 1, wait);
    if (r <= 0) return 0;
    return serve_pending(64);
}

uint32_t dde_held_blocks(void) {
    uint32_t n = 0;
    for (const held_entry& h : held) n += h.local != 0;
    return n;
}

uint32_t dde_foreign_windows(void) {
    uint32_t n = 0;
    for (int i = 0; i < MAX_FOREIGN; ++i) {
        uint64_t cookie;
        n += foreigns[i].local != 0 && user_foreign_cookie(foreigns[i].local, &cookie) && cookie == cookie_of(i);
    }
    return n;
}

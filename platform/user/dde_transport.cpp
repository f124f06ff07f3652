// dde_transport.cpp: the bytes of DDE between processes (see
// dde_transport.h, which holds the frame's table).
#include "platform/user/dde_transport.h"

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

// Both ends compare these four bytes: transport_encode writes them at FR_MAGIC and frame_read
// drops a frame that starts with anything else. A change to the frame's layout therefore needs a
// new value here.
const uint8_t MAGIC[4] = {'L', 'X', 'D', '1'};
// Delivering a frame may itself send and wait in transport_wait_reply, which serves further frames
// on the same stack. This bounds that recursion; serve_connection counts it in st.nesting.
constexpr int MAX_NESTING = 16;  // sends served inside sends

// Low byte first, whatever the machine's own order: the bytes 0x34 0x12 give 0x1234.
uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// Each byte is widened to uint32_t before its shift; as a plain int, a top byte of 0x80 or more
// shifted by 24 would run into the sign bit.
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

// The transport's whole state, held in the one static object `st`. Being static, the fields
// without an initializer start as zero, which the code reads as no name, no folder looked up, no
// socket path and no delivery function.
struct transport {
    int listen_fd = -1;
    // The process that bound the socket. After a fork the child sees a different getpid(), and
    // that is how at_exit and transport_stop_listening know not to unlink the parent's path.
    pid_t listen_pid;
    bool exit_cleanup;
    // Set once the folder has been looked for, found or not; have_dir holds the outcome. A failed
    // search is thus remembered until transport_forget.
    bool dir_known;
    bool have_dir;
    char dir[DDE_PATH_MAX];
    char name[DDE_NAME_MAX + 1];
    // The path as bound, kept so that removal does not depend on st.dir and st.name still being
    // what they were.
    char sock_path[sizeof(sockaddr_un::sun_path)];
    uint32_t timeout_ms = DDE_DEFAULT_TIMEOUT_MS;
    int nesting;
    transport_deliver_fn deliver;
};

transport st;

// ---- time ------------------------------------------------------------------------

uint64_t now_ms() {
    // The monotonic clock, so that setting the system time neither stretches nor cuts a deadline.
    // Deadlines are meaningful only against this function.
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Turns a deadline into a poll timeout. A deadline that has passed gives 0, never a negative
// number, which poll would take as no limit; a distant one is cut to the largest int.
int remaining_ms(uint64_t deadline) {
    uint64_t now = now_ms();
    if (now >= deadline) return 0;
    uint64_t left = deadline - now;
    return left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
}

// ---- names --------------------------------------------------------------------------

// An endpoint name: digits and '-', 1..DDE_NAME_MAX bytes.
bool valid_name(const char* s, size_t len) {
    // The accepted characters include neither '/' nor '.', so a name that passes, joined to the
    // folder by endpoint_path, stays one entry directly inside it. The length limit lets callers
    // copy it into a buffer of DDE_NAME_MAX + 1.
    if (len == 0 || len > DDE_NAME_MAX) return false;
    for (size_t i = 0; i < len; ++i)
        if (!((s[i] >= '0' && s[i] <= '9') || s[i] == '-')) return false;
    return true;
}

// The process id in a name "<time>-<pid>", or 0.
pid_t pid_of(const char* name) {
    // The number after the last dash counts: a name ending in "-42" gives 42. Zero, negative and
    // too large values all become 0, because kill gives ids of 0 and below a meaning for groups of
    // processes.
    const char* dash = std::strrchr(name, '-');
    if (!dash || !dash[1]) return 0;
    long v = std::strtol(dash + 1, nullptr, 10);
    return v > 0 && v < 0x7FFFFFFF ? static_cast<pid_t>(v) : 0;
}

// The time is padded to 20 digits so that strcmp order is order of age. With 5 s and 7 ns on the
// clock and process 42, the name is "00000000005000000007-42". The process id keeps two processes
// started at the same instant apart.
void make_name() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    unsigned long long ns = static_cast<unsigned long long>(ts.tv_sec) * 1000000000ull +
                            static_cast<unsigned long long>(ts.tv_nsec);
    std::snprintf(st.name, sizeof st.name, "%020llu-%ld", ns, static_cast<long>(getpid()));
}

// Fails when the result would be cut short, so a truncated path is never bound, connected to or
// unlinked. For a socket address the limit is the small sun_path array, much shorter than an
// ordinary path.
bool endpoint_path(const char* name, const char* suffix, char* out, size_t size) {
    if (!st.have_dir) return false;
    int n = std::snprintf(out, size, "%s/%s%s", st.dir, name, suffix);
    return n > 0 && static_cast<size_t>(n) < size;
}

// ---- sockets --------------------------------------------------------------------------------

bool same_user(int fd) {
    struct ucred cred;
    socklen_t len = sizeof cred;
    // The kernel supplies these credentials, not the peer, so nothing the peer writes can alter
    // them.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
    return cred.uid == geteuid();
}

bool wait_fd(int fd, short events, uint64_t deadline) {
    for (;;) {
        struct pollfd p = {fd, events, 0};
        // The time left is worked out again on each pass, so signals that interrupt poll do not
        // extend the wait. With the deadline gone, poll still looks once without blocking.
        int r = poll(&p, 1, remaining_ms(deadline));
        // An error or a hangup also counts as ready; the recv or send that follows reports it.
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

// Gathers n bytes from a non-blocking socket, which may hand them over in pieces. It reads first
// and polls only when nothing is there. The peer closing early is a failure, even between two
// pieces.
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

// ---- frames that arrive ----------------------------------------------------------------------

// Reads and checks one frame. On success f->block is malloc'ed (or null).
bool frame_read(int fd, uint64_t deadline, transport_frame* f) {
    uint8_t h[FR_HEADER];
    // Cleared before the first return, so a failed read never leaves a stray pointer for a caller
    // to free.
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
    // These checks must come before the reads below: the two lengths come from the peer and bound
    // what is written into from and wname, and block_len bounds the malloc.
    if (f->kind < FRAME_SEND || f->kind > FRAME_REPLY || h[FR_TOOK] > 1) return false;
    if (from_len == 0 || from_len > DDE_NAME_MAX || wname_len > DDE_NAME_MAX) return false;
    if (f->high > HIGH_RETURNED || f->block_len > DDE_MAX_BLOCK) return false;
    // Only HIGH_BLOCK carries bytes. A HIGH_BLOCK frame of length 0 is accepted and leaves
    // f->block null.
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

// Serves one accepted connection: reads its frame, delivers it, replies to
// a send.
void serve_connection(int fd) {
    transport_frame f;
    uint64_t deadline = now_ms() + st.timeout_ms;
    // The peer's user is checked before a byte is read. On failure there is no block to free,
    // since frame_read releases its own.
    if (!same_user(fd) || !frame_read(fd, deadline, &f)) {
        close(fd);
        return;
    }
    if (f.kind == FRAME_REPLY) {  // nobody asked
        std::free(f.block);
        close(fd);
        return;
    }
    // Posts get no answer; their connection is simply closed after delivery.
    bool wants_reply = f.kind == FRAME_SEND || f.kind == FRAME_BCAST_SEND;
    // Overwrites what the sender put in these fields, so the reply reports only what the delivery
    // function set.
    f.took = false;  // too deep (or nobody to deliver to): answered at once, not delivered
    f.result = 0;
    if (st.nesting < MAX_NESTING && st.deliver) {
        ++st.nesting;
        st.deliver(&f);
        --st.nesting;
    }
    std::free(f.block);
    if (wants_reply) {
        // Zeroed, so the reply has an empty wname and no block: it encodes to the header plus this
        // process's name.
        transport_frame r = {};
        r.kind = FRAME_REPLY;
        r.took = f.took;
        r.msg = f.msg;
        r.result = f.result;
        transport_copy_name(r.from, st.name);
        size_t size;
        uint8_t* b = transport_encode(&r, &size);
        // A fresh deadline, as the delivery may have used up the one for reading. A failed write
        // is ignored; the sender then sees the connection close without a reply.
        if (b) transport_write(fd, b, size, now_ms() + st.timeout_ms);
        std::free(b);
    }
    close(fd);
}

// Serves at most `max` connections waiting now; returns how many.
int serve_pending(int max) {
    int served = 0;
    // The listening socket is tested on each pass because a delivery can stop listening. An
    // interrupted accept uses up a pass without counting as served.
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

// ---- listening ------------------------------------------------------------------------------------------

int compare_names(const void* a, const void* b) {
    return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
}

void at_exit() {
    // A forked child inherits this handler, hence the test of the process id.
    if (st.listen_fd >= 0 && st.listen_pid == getpid() && st.sock_path[0]) unlink(st.sock_path);
}

bool resolve_desktop(char* out, size_t size) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    int n;
    if (runtime && runtime[0] == '/') n = std::snprintf(out, size, "%s/lx-desktop", runtime);
    else n = std::snprintf(out, size, "/tmp/lx-desktop-%lu", static_cast<unsigned long>(geteuid()));
    if (n <= 0 || static_cast<size_t>(n) >= size) return false;
    // An existing entry is accepted here and judged by the checks below. Only the last part of the
    // path is created, so a missing runtime directory is a failure.
    if (mkdir(out, 0700) != 0 && errno != EEXIST) return false;
    struct stat s;
    // lstat does not follow a symbolic link, so a link in place of the folder is refused. No
    // permission for group or others may be set: 0700 & 077 is 0, while 0750 & 077 is 050 and
    // fails.
    if (lstat(out, &s) != 0 || !S_ISDIR(s.st_mode) || s.st_uid != geteuid() || (s.st_mode & 077) != 0) return false;
    return true;
}

}  // namespace

// ---- interface ---------------------------------------------------------------------------------

void transport_init(transport_deliver_fn deliver) {
    if (!st.name[0]) make_name();
    const char* t = std::getenv("LX_DDE_TIMEOUT_MS");
    if (t && *t) {
        long v = std::strtol(t, nullptr, 10);
        if (v >= 10 && v <= 600000) st.timeout_ms = static_cast<uint32_t>(v);
    }
    char dir[DDE_PATH_MAX];
    // Called for its effect on st.dir and st.have_dir; the copy in `dir` is not used.
    dde_desktop_dir(dir, sizeof dir);
    st.deliver = deliver;
}

// Leaves the listening socket, its saved path and the delivery function alone. The next
// transport_init makes a new name and looks for the folder again.
void transport_forget(void) {
    st.dir_known = false;
    st.have_dir = false;
    st.name[0] = '\0';
    st.timeout_ms = DDE_DEFAULT_TIMEOUT_MS;
}

void transport_copy_name(char* out, const char* in) {
    size_t n = strnlen(in, DDE_NAME_MAX);
    std::memcpy(out, in, n);
    out[n] = '\0';
}

bool transport_has_desktop(void) { return st.have_dir; }

// Binds under a temporary name and renames the socket into place only once
// it listens, so a socket that refuses is always a dead one.
int transport_listen(void) {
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
    // bind refuses a path that exists, so a leftover of the same name has to go first.
    unlink(addr.sun_path);
    int err = 0;
    // Each step runs only if those before it succeeded, and err keeps the first failure. The mode
    // is set before listen and rename, so the socket has its final permissions when peers can find
    // it.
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
    // Registered once per process, however often listening stops and starts again; at_exit looks
    // at the state of that moment.
    if (!st.exit_cleanup) {
        st.exit_cleanup = true;
        std::atexit(at_exit);
    }
    return 0;
}

void transport_stop_listening(void) {
    if (st.listen_fd < 0) return;
    close(st.listen_fd);
    st.listen_fd = -1;
    // A child made by fork shares the socket's name, not its ownership.
    if (st.sock_path[0] && st.listen_pid == getpid()) unlink(st.sock_path);
    st.sock_path[0] = '\0';
}

int transport_wait(uint32_t timeout_ms) {
    // A display's events end the wait too (they are the window service's to take).
    const int display = user_display_fd();
    if (st.listen_fd < 0 && display < 0) {
        if (timeout_ms == USER_WAIT_FOREVER) return -1;
        if (timeout_ms) {
            // 1500 ms becomes 1 s and 500000000 ns; tv_nsec must stay below one second.
            struct timespec ts = {static_cast<time_t>(timeout_ms / 1000), static_cast<long>(timeout_ms % 1000) * 1000000L};
            nanosleep(&ts, nullptr);
        }
        return 0;
    }
    struct pollfd p[2] = {{st.listen_fd, POLLIN, 0}, {display, POLLIN, 0}};
    // Any other value above the largest int is cut to it, since turning negative would make poll
    // wait without limit.
    int wait = timeout_ms == USER_WAIT_FOREVER ? -1 : static_cast<int>(timeout_ms > 0x7FFFFFFF ? 0x7FFFFFFF : timeout_ms);
    int r = poll(p, 2, wait);  // a negative descriptor is left out
    if (r <= 0 || st.listen_fd < 0 || !(p[0].revents & POLLIN)) return 0;
    // What is left beyond 64 stays queued, and the next poll reports it at once.
    return serve_pending(64);
}

// The other processes of the desktop, oldest first. Removes what a process
// that died while starting to listen left behind.
int transport_list_peers(char (*names)[DDE_NAME_MAX + 1], int max) {
    DIR* d = opendir(st.dir);
    if (!d) return 0;
    int n = 0;
    while (struct dirent* e = readdir(d)) {
        size_t len = std::strlen(e->d_name);
        bool is_sock = len > 5 && std::strcmp(e->d_name + len - 5, ".sock") == 0;
        bool is_tmp = len > 4 && std::strcmp(e->d_name + len - 4, ".tmp") == 0;
        // For an entry with neither ending this number means nothing; the next line tests the
        // endings before using it.
        size_t stem = len - (is_sock ? 5 : 4);
        if (!(is_sock || is_tmp) || !valid_name(e->d_name, stem)) continue;
        char name[DDE_NAME_MAX + 1];
        std::memcpy(name, e->d_name, stem);
        name[stem] = '\0';
        if (is_tmp) {
            pid_t pid = pid_of(name);
            // Signal 0 only asks whether the process exists. Only ESRCH proves it gone; a living
            // owner may be between bind and rename, and its file must stay.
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
    // Plain strcmp order is age order because make_name pads the time to a fixed width.
    std::qsort(names, static_cast<size_t>(n), sizeof names[0], compare_names);
    return n;
}

void transport_remove_endpoint(const char* endpoint) {
    char path[DDE_PATH_MAX + 64];
    struct stat s;
    // Anything other than a socket under that name, a symbolic link included, is left in place.
    if (endpoint_path(endpoint, ".sock", path, sizeof path) && lstat(path, &s) == 0 && S_ISSOCK(s.st_mode))
        unlink(path);
}

uint64_t transport_deadline(void) { return now_ms() + st.timeout_ms; }

// Encodes `f` into a malloc'ed buffer; null when memory refuses.
uint8_t* transport_encode(const transport_frame* f, size_t* size) {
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

// Connects to `endpoint`; -1 with the reason in *err.
int transport_connect(const char* endpoint, uint64_t deadline, int* err) {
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
        // A non-blocking connect to a Unix socket whose queue is full fails with EAGAIN and leaves
        // nothing to poll for, so it sleeps 2 ms and tries again until the deadline.
        if (e == EAGAIN && remaining_ms(deadline) > 0) {  // its queue is full: it may catch up
            struct timespec ts = {0, 2 * 1000 * 1000};
            nanosleep(&ts, nullptr);
            continue;
        }
        close(fd);
        *err = e;
        return -1;
    }
    // The receiver checks the sender in serve_connection; this is the same check the other way,
    // made before a byte is sent.
    if (!same_user(fd)) {
        close(fd);
        *err = EACCES;
        return -1;
    }
    return fd;
}

bool transport_write(int fd, const uint8_t* p, size_t n, uint64_t deadline) {
    while (n > 0) {
        // MSG_NOSIGNAL turns a peer that has closed into an EPIPE error; otherwise SIGPIPE would
        // by default end this process.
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

// Waits for the reply on `fd`, serving what arrives at the listening socket
// meanwhile.
bool transport_wait_reply(int fd, uint64_t deadline, transport_frame* reply) {
    // Serving while waiting keeps two processes that send to each other from blocking until their
    // timeouts. The reply is looked at before new arrivals, and at most 8 of those are served
    // between looks.
    for (;;) {
        int left = remaining_ms(deadline);
        if (left == 0) return false;
        // Built anew on each pass, because a delivery made by serve_pending may have closed or
        // reopened the listening socket.
        struct pollfd p[2] = {{fd, POLLIN, 0}, {st.listen_fd, POLLIN, 0}};
        int n = poll(p, st.listen_fd >= 0 ? 2 : 1, left);
        if (n < 0 && errno != EINTR) return false;
        if (n <= 0) continue;
        if (p[0].revents) {
            if (!frame_read(fd, deadline, reply)) return false;
            // The answer is in took and result. The block is released here, so callers must not
            // use reply->block.
            std::free(reply->block);
            return reply->kind == FRAME_REPLY;
        }
        if (p[1].revents & POLLIN) serve_pending(8);
    }
}

void transport_close(int fd) { close(fd); }

// ---- the parts of dde.h that are the transport's ----------------------------------------

bool dde_desktop_dir(char* out, size_t size) {
    if (!st.dir_known) {
        // Set before the search, so a failure is cached too and later calls do not repeat it.
        st.dir_known = true;
        st.have_dir = resolve_desktop(st.dir, sizeof st.dir);
    }
    if (!st.have_dir || std::strlen(st.dir) >= size) return false;
    std::strcpy(out, st.dir);
    return true;
}

// Zero becomes 1, as a deadline equal to the present would count as passed at once. The range
// applied to LX_DDE_TIMEOUT_MS is not enforced here.
void dde_set_timeout(uint32_t ms) { st.timeout_ms = ms ? ms : 1; }
uint32_t dde_timeout(void) { return st.timeout_ms; }
bool dde_listening(void) { return st.listen_fd >= 0; }
const char* dde_endpoint_name(void) { return st.name; }

// dde_frame_fuzz: a peer's frame whose bytes are the input (after one byte
// that chooses the way it arrives). The target runs the transport on a
// private desktop with one top-level window and a fake peer.
//   bit 0 clear: the input is sent over a connection to the transport's own
//   socket as a peer would send it, and the transport serves it (frame
//   decoding, delivery, the reply). Blocks that arrive are read whole by the
//   window.
//   bit 0 set: the window broadcasts an initiate; the fake peer (a thread
//   that owns only its socket) reads the frame and answers with the input,
//   which the transport reads as the reply.
// Nothing may be read or written outside a buffer, and the transport must
// not wait past its timeout.
#include "fuzz/fuzz_common.h"
#include "platform/kernel/kernel.h"
#include "platform/user/dde.h"
#include "platform/user/user.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <mutex>
#include <thread>

namespace {

HWND window;
std::string own_socket;
volatile uint32_t sink;

// The fake peer's answer: set before the broadcast, read by the peer's thread.
std::mutex answer_lock;
std::vector<uint8_t> answer;

bool read_all(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t r = recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r, n -= size_t(r);
    }
    return true;
}

// The fake peer: takes one frame per connection and answers with the input.
void fake_peer(int listen_fd) {
    for (;;) {
        int fd = accept(listen_fd, nullptr, nullptr);
        if (fd < 0) continue;
        uint8_t h[32];
        if (read_all(fd, h, sizeof h)) {
            size_t rest = size_t(h[20]) + h[21] + (uint32_t(h[24]) | uint32_t(h[25]) << 8 | uint32_t(h[26]) << 16);
            static uint8_t body[1 << 17];
            if (rest <= sizeof body && read_all(fd, body, rest)) {
                std::vector<uint8_t> a;
                {
                    std::lock_guard<std::mutex> g(answer_lock);
                    a = answer;
                }
                if (!a.empty()) send(fd, a.data(), a.size(), MSG_NOSIGNAL);
            }
        }
        close(fd);
    }
}

void start_fake_peer(const char* dir) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/00000000000000000001-%ld.sock", dir, long(getpid()));
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) std::abort();
    std::thread(fake_peer, fd).detach();
}

LRESULT window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_DDE_EXECUTE) {
        HGLOBAL block = HIWORD(lp);
        uint32_t size = GlobalSize(block);
        const uint8_t* p = static_cast<const uint8_t*>(GlobalLock(block));
        uint32_t h = 0;
        for (uint32_t i = 0; p && i < size; ++i) h = h * 31 + p[i];
        sink = h;
        GlobalUnlock(block);
        PostMessage(wp, WM_DDE_ACK, hwnd, MAKELPARAM(0, block));  // hands the block back
        return 0;
    }
    return DefWindowProc(hwnd, msg, wp, lp);
}

// Writes the whole input to a new connection to the own socket.
bool send_to_self(const uint8_t* data, size_t size) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", own_socket.c_str());
    int big = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    while (ok && size > 0) {
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) ok = false;
        else data += n, size -= size_t(n);
    }
    shutdown(fd, SHUT_WR);
    if (ok) dde_poll(0);  // the transport serves the connection now
    close(fd);
    return ok;
}

void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) { b[at] = uint8_t(v), b[at + 1] = uint8_t(v >> 8); }
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// A frame as the transport lays it out (header of 32 bytes, the sender's
// name, the window's process name, the block).
std::vector<uint8_t> frame(uint8_t kind, uint16_t msg, uint16_t target, uint16_t wp, uint32_t lparam, uint8_t high,
                           const std::string& from, const std::string& wname, const std::string& block) {
    std::vector<uint8_t> b(32, 0);
    std::memcpy(b.data(), "LXD1", 4);
    b[4] = kind;
    put16(b, 6, msg);
    put16(b, 8, target);
    put16(b, 10, wp);
    put32(b, 12, lparam);
    b[20] = uint8_t(from.size());
    b[21] = uint8_t(wname.size());
    b[22] = high;
    put32(b, 24, uint32_t(block.size()));
    b.insert(b.end(), from.begin(), from.end());
    b.insert(b.end(), wname.begin(), wname.end());
    b.insert(b.end(), block.begin(), block.end());
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string desk = lxfuzz::temp_path("desk");
    mkdir(desk.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", desk.c_str(), 1);
    setenv("LX_DDE_TIMEOUT_MS", "50", 1);
    dde_init();
    WNDCLASS wc = {};
    wc.lpfnWndProc = window_proc;
    wc.lpszClassName = "FUZZ";
    if (!RegisterClass(&wc)) std::abort();
    window = CreateWindow("FUZZ", "fuzz", WS_OVERLAPPED, 0, 0, 10, 10, 0, 0, 0, nullptr);
    char dir[DDE_PATH_MAX];
    if (!window || !dde_listening() || !dde_desktop_dir(dir, sizeof dir)) std::abort();
    own_socket = std::string(dir) + "/" + dde_endpoint_name() + ".sock";
    start_fake_peer(dir);
    std::string seeds = lxfuzz::seed_dir();
    if (seeds.empty()) return 0;
    const std::string peer = "00000000000000000001-1";
    ATOM app = GlobalAddAtom("lxapp"), topic = GlobalAddAtom("system");
    auto write_seed = [&](const char* name, std::vector<uint8_t> b) {
        b.insert(b.begin(), 0);
        lxfuzz::write_seed(seeds, name, b);
    };
    write_seed("initiate", frame(3, WM_DDE_INITIATE, 0xFFFF, 7, uint32_t(topic) << 16 | app, 0, peer, peer, ""));
    write_seed("execute", frame(1, WM_DDE_EXECUTE, window, 7, 0x12340000, 1, peer, peer, "[open(\"a.doc\")]"));
    write_seed("ack", frame(2, WM_DDE_ACK, window, 7, 0x0055 | 0x8000, 2, peer, peer, ""));
    write_seed("terminate", frame(2, WM_DDE_TERMINATE, window, 7, 0, 0, peer, peer, ""));
    std::vector<uint8_t> reply = frame(5, WM_DDE_INITIATE, 0, 0, 0, 0, peer, "", "");
    reply[5] = 1;  // took
    reply.insert(reply.begin(), 1);
    lxfuzz::write_seed(seeds, "reply", reply);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 70000) return 0;
    if (data[0] & 1) {
        {
            std::lock_guard<std::mutex> g(answer_lock);
            answer.assign(data + 1, data + size);
        }
        SendMessage(HWND_BROADCAST, WM_DDE_INITIATE, window, MAKELPARAM(GlobalAddAtom("lxapp"), 0));
        GlobalDeleteAtom(GlobalFindAtom("lxapp"));
    } else {
        send_to_self(data + 1, size - 1);
    }
    MSG m;
    for (int i = 0; i < 64 && PeekMessage(&m, 0, 0, 0, PM_REMOVE); ++i) DispatchMessage(&m);
    return 0;
}

// The DDE transport between real processes: peers are forked children with
// windows of their own, each with a fresh transport on the test's desktop.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <random>

#include "tests/platform/user/desktop_fixture.h"

namespace {

using lxtest::DesktopTest;

// ---- the peer (runs in the child) -----------------------------------------------------

uint32_t peer_blocks_at_start;

uint16_t block_hash(const uint8_t* p, uint32_t n) {
    uint32_t h = n;
    for (uint32_t i = 0; i < n; ++i) h = h * 31 + p[i];
    return static_cast<uint16_t>(h & 0x7FFF);
}

// Answers an initiate with an atom named for the window's title, an execute
// with the hash of the block's bytes (and the block), and ends the process
// on a terminate with the number of blocks it still holds as exit status.
LRESULT peer_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_DDE_INITIATE: {
        char title[64];
        GetWindowText(hwnd, title, sizeof title);
        SendMessage(wp, WM_DDE_ACK, hwnd, MAKELPARAM(GlobalAddAtom(title), 0));
        return 0;
    }
    case WM_DDE_EXECUTE: {
        HGLOBAL block = HIWORD(lp);
        uint32_t size = GlobalSize(block);
        const uint8_t* p = static_cast<const uint8_t*>(GlobalLock(block));
        uint16_t h = p ? block_hash(p, size) : 0;
        GlobalUnlock(block);
        PostMessage(wp, WM_DDE_ACK, hwnd, MAKELPARAM(h, block));
        return 0;
    }
    case WM_DDE_TERMINATE: {
        uint32_t now = kernel_live_blocks();
        _exit(static_cast<int>(std::min<uint32_t>(now - peer_blocks_at_start, 100)));
    }
    default: return DefWindowProc(hwnd, msg, wp, lp);
    }
}

// ---- the test's own client window ------------------------------------------------------

struct seen {
    UINT msg;
    HWND wp;
    WORD lo, hi;
    std::string atom;   // name of the low word for an answer to the initiate
    std::string bytes;  // content of an execute's block
};
std::vector<seen> client_log;
bool client_answers_execute;

LRESULT client_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg < WM_DDE_FIRST || msg > WM_DDE_LAST || msg == WM_DDE_INITIATE) return DefWindowProc(hwnd, msg, wp, lp);
    seen s{msg, wp, LOWORD(lp), HIWORD(lp), "", ""};
    if (msg == WM_DDE_ACK && s.lo >= ATOM_FIRST) {
        char name[256];
        if (GlobalGetAtomName(s.lo, name, sizeof name)) s.atom = name;
        GlobalDeleteAtom(s.lo);
    }
    if (msg == WM_DDE_EXECUTE) {
        const char* p = static_cast<const char*>(GlobalLock(s.hi));
        if (p) s.bytes.assign(p, GlobalSize(s.hi));
        GlobalUnlock(s.hi);
        if (client_answers_execute) PostMessage(wp, WM_DDE_ACK, hwnd, MAKELPARAM(DDE_FACK, s.hi));
    }
    client_log.push_back(s);
    return 0;
}

class Transport : public DesktopTest {
protected:
    void SetUp() override {
        DesktopTest::SetUp();
        client_log.clear();
        client_answers_execute = false;
        WNDCLASS wc = {};
        wc.lpfnWndProc = client_proc;
        wc.hInstance = instance_;
        wc.lpszClassName = "CLIENT";
        ASSERT_NE(0, RegisterClass(&wc));
        client_ = CreateWindow("CLIENT", "client", WS_OVERLAPPED, 0, 0, 10, 10, 0, 0, instance_, nullptr);
        ASSERT_NE(0, client_);
        ASSERT_TRUE(dde_listening());
        own_socket_ = desktop_ + "/" + dde_endpoint_name() + ".sock";
    }

    // Forks a peer with `windows` windows titled tag0, tag1, ...; returns
    // once it listens.
    pid_t start_peer(const std::string& tag, int windows) {
        int fds[2];
        EXPECT_EQ(0, pipe(fds));
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(fds[0]);
            dde_shutdown();  // the parent's socket stays the parent's
            user_reset();
            dde_init();
            WNDCLASS wc = {};
            wc.lpfnWndProc = peer_proc;
            wc.lpszClassName = "PEER";
            RegisterClass(&wc);
            for (int i = 0; i < windows; ++i)
                CreateWindow("PEER", (tag + std::to_string(i)).c_str(), WS_OVERLAPPED, 0, 0, 10, 10, 0, 0, 0, nullptr);
            peer_blocks_at_start = kernel_live_blocks();
            char ok = dde_listening() ? 'r' : 'x';
            (void)!write(fds[1], &ok, 1);
            MSG m;
            while (GetMessage(&m, 0, 0, 0)) DispatchMessage(&m);
            _exit(0);
        }
        close(fds[1]);
        char c = 0;
        struct pollfd p = {fds[0], POLLIN, 0};
        EXPECT_EQ(1, poll(&p, 1, 10000));
        EXPECT_EQ(1, read(fds[0], &c, 1));
        EXPECT_EQ('r', c);
        close(fds[0]);
        track(pid);
        return pid;
    }

    void broadcast_initiate() {
        ATOM svc = GlobalAddAtom("svc");
        SendMessage(HWND_BROADCAST, WM_DDE_INITIATE, client_, MAKELPARAM(svc, 0));
        GlobalDeleteAtom(svc);
    }
    std::vector<std::string> answer_tags() {
        std::vector<std::string> tags;
        for (const seen& s : client_log)
            if (s.msg == WM_DDE_ACK) tags.push_back(s.atom);
        return tags;
    }
    HWND answer_window(const std::string& tag) {
        for (const seen& s : client_log)
            if (s.msg == WM_DDE_ACK && s.atom == tag) return s.wp;
        return 0;
    }
    // Dispatches local messages and takes in others' until `done` or `ms` pass.
    template <typename F>
    bool pump_until(F done, int ms = 10000) {
        for (int waited = 0; waited <= ms; waited += 10) {
            MSG m;
            while (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) DispatchMessage(&m);
            if (done()) return true;
            dde_poll(10);
        }
        return false;
    }

    HWND client_ = 0;
    std::string own_socket_;
};

TEST_F(Transport, BroadcastReachesEveryProcessInOrderWithAnswersSentDuringIt) {
    start_peer("a", 2);
    start_peer("b", 1);
    broadcast_initiate();
    // Answers are sends into the waiting broadcast: all are in when it returns.
    EXPECT_EQ((std::vector<std::string>{"a0", "a1", "b0"}), answer_tags());
    std::vector<HWND> windows;
    for (const seen& s : client_log) {
        uint64_t cookie;
        EXPECT_TRUE(user_foreign_cookie(s.wp, &cookie));
        windows.push_back(s.wp);
    }
    std::sort(windows.begin(), windows.end());
    EXPECT_EQ(windows.end(), std::unique(windows.begin(), windows.end()));
    EXPECT_EQ(3u, dde_foreign_windows());
    EXPECT_EQ(0u, dde_live_atoms());  // one table: the peers' atoms were deleted here
    // The same window of a peer keeps its local handle.
    client_log.clear();
    broadcast_initiate();
    EXPECT_EQ(windows.size(), client_log.size());
    EXPECT_EQ(3u, dde_foreign_windows());
}

TEST_F(Transport, ExecuteBlockArrivesIntactAndComesBackAsTheSendersHandle) {
    pid_t peer = start_peer("a", 1);
    broadcast_initiate();
    HWND server = answer_window("a0");
    ASSERT_NE(0, server);
    client_log.clear();
    std::mt19937 rng(3);
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE, DDE_MAX_BLOCK);
    uint8_t* p = static_cast<uint8_t*>(GlobalLock(block));
    for (uint32_t i = 0; i < DDE_MAX_BLOCK; ++i) p[i] = static_cast<uint8_t>(rng());
    uint16_t hash = block_hash(p, DDE_MAX_BLOCK);
    GlobalUnlock(block);
    ASSERT_TRUE(PostMessage(server, WM_DDE_EXECUTE, client_, MAKELPARAM(0, block)));
    ASSERT_TRUE(pump_until([] { return !client_log.empty(); }));
    ASSERT_EQ(1u, client_log.size());
    EXPECT_EQ(static_cast<UINT>(WM_DDE_ACK), client_log[0].msg);
    EXPECT_EQ(server, client_log[0].wp);
    EXPECT_EQ(block, client_log[0].hi);
    EXPECT_EQ(hash, client_log[0].lo);
    EXPECT_EQ(0, GlobalFree(block));
    // What cannot cross is refused at once: a block over the limit, other messages.
    HGLOBAL big = GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE, DDE_MAX_BLOCK + 1);
    EXPECT_FALSE(PostMessage(server, WM_DDE_EXECUTE, client_, MAKELPARAM(0, big)));
    GlobalFree(big);
    EXPECT_FALSE(PostMessage(server, WM_DDE_EXECUTE, client_, MAKELPARAM(0, 0)));
    EXPECT_FALSE(PostMessage(server, WM_CLOSE, 0, 0));
    EXPECT_FALSE(PostMessage(server, WM_DDE_DATA, client_, 0));
    EXPECT_EQ(0, SendMessage(server, WM_USER, 0, 0));
    // The peer ends on the terminate; its status is the blocks it still holds.
    ASSERT_TRUE(PostMessage(server, WM_DDE_TERMINATE, client_, 0));
    EXPECT_EQ(0, wait_child(peer, 10000));
}

TEST_F(Transport, AProcessThatDoesNotAnswerIsSkipped) {
    dde_set_timeout(300);
    start_peer("a", 1);
    pid_t stopped = start_peer("s", 1);
    broadcast_initiate();
    HWND in_stopped = answer_window("s0");
    ASSERT_NE(0, in_stopped);
    kill(stopped, SIGSTOP);
    // A socket that is listened on but never served, oldest of all.
    int silent = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/00000000000000000001-1.sock", desktop_.c_str());
    ASSERT_EQ(0, bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    ASSERT_EQ(0, listen(silent, 4));
    start_peer("b", 1);
    client_log.clear();
    broadcast_initiate();
    EXPECT_EQ((std::vector<std::string>{"a0", "b0"}), answer_tags());
    EXPECT_EQ(0, SendMessage(in_stopped, WM_DDE_TERMINATE, client_, 0));  // given up after the timeout
    EXPECT_TRUE(IsWindow(in_stopped));  // slow is not dead
    close(silent);
}

TEST_F(Transport, StaleSocketOfADeadProcessIsRemoved) {
    pid_t peer = start_peer("a", 1);
    broadcast_initiate();
    HWND in_dead = answer_window("a0");
    ASSERT_NE(0, in_dead);
    char name[64];
    std::snprintf(name, sizeof name, "-%ld.sock", static_cast<long>(peer));
    std::string sock;
    DIR* d = opendir(desktop_.c_str());
    while (struct dirent* e = readdir(d))
        if (std::strstr(e->d_name, name)) sock = desktop_ + "/" + e->d_name;
    closedir(d);
    ASSERT_FALSE(sock.empty());
    kill(peer, SIGKILL);
    ASSERT_EQ(128 + SIGKILL, wait_child(peer, 10000));
    EXPECT_EQ(0, access(sock.c_str(), F_OK));  // a killed process cannot clean up
    // Left behind by a process that died while it began to listen; and a stranger.
    std::string tmp = desktop_ + "/00000000000000000002-" + std::to_string(peer) + ".tmp";
    std::string junk = desktop_ + "/notes.sock";
    std::ofstream(tmp) << "";
    std::ofstream(junk) << "";
    client_log.clear();
    broadcast_initiate();
    EXPECT_TRUE(client_log.empty());
    EXPECT_NE(0, access(sock.c_str(), F_OK));
    EXPECT_NE(0, access(tmp.c_str(), F_OK));
    EXPECT_EQ(0, access(junk.c_str(), F_OK));
    EXPECT_FALSE(IsWindow(in_dead));  // its windows went with it
    EXPECT_EQ(0u, dde_foreign_windows());
}

// ---- frames written by hand, as an untrusted peer could ------------------------------------------

struct raw_frame {
    uint8_t kind = 2;
    uint8_t took = 0;
    uint16_t msg = WM_DDE_TERMINATE;
    uint16_t target = 0;
    uint16_t wp_window = 7;
    uint32_t lparam = 0;
    std::string from = "123-45";
    std::string wname = "123-45";
    uint8_t high = 0;
    std::string block;
    int64_t block_len = -1;  // -1: the block's size
    int64_t from_len = -1;

    std::string bytes() const {
        std::string b(32, '\0');
        b[0] = 'L', b[1] = 'X', b[2] = 'D', b[3] = '1';
        b[4] = static_cast<char>(kind);
        b[5] = static_cast<char>(took);
        b[6] = static_cast<char>(msg), b[7] = static_cast<char>(msg >> 8);
        b[8] = static_cast<char>(target), b[9] = static_cast<char>(target >> 8);
        b[10] = static_cast<char>(wp_window), b[11] = static_cast<char>(wp_window >> 8);
        for (int i = 0; i < 4; ++i) b[12 + i] = static_cast<char>(lparam >> (8 * i));
        b[20] = static_cast<char>(from_len >= 0 ? from_len : static_cast<int64_t>(from.size()));
        b[21] = static_cast<char>(wname.size());
        b[22] = static_cast<char>(high);
        uint32_t bl = block_len >= 0 ? static_cast<uint32_t>(block_len) : static_cast<uint32_t>(block.size());
        for (int i = 0; i < 4; ++i) b[24 + i] = static_cast<char>(bl >> (8 * i));
        return b + from + wname + block;
    }
};

class UntrustedPeer : public Transport {
protected:
    int connect_own() {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", own_socket_.c_str());
        EXPECT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
        return fd;
    }
    // Writes `bytes` on a connection of its own and lets the transport serve it.
    void deliver(const std::string& bytes) {
        int fd = connect_own();
        EXPECT_EQ(static_cast<ssize_t>(bytes.size()), send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
        shutdown(fd, SHUT_WR);
        while (dde_poll(0) > 0) {
        }
        close(fd);
        MSG m;
        while (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) DispatchMessage(&m);
    }
};

TEST_F(UntrustedPeer, MalformedFramesAreDropped) {
    dde_set_timeout(200);
    struct row { const char* label; std::string bytes; };
    std::vector<row> rows;
    auto add = [&](const char* label, raw_frame f) { rows.push_back({label, f.bytes()}); };
    raw_frame good;
    good.target = client_;
    { raw_frame f = good; f.kind = 0; add("kind 0", f); }
    { raw_frame f = good; f.kind = 6; add("kind 6", f); }
    { raw_frame f = good; f.kind = 5; add("a reply where none is awaited", f); }
    { raw_frame f = good; f.kind = 5; f.msg = WM_DDE_EXECUTE; f.high = 1; f.block = "xyz";
      add("a reply with a block", f); }
    { raw_frame f = good; f.msg = WM_DDE_EXECUTE; f.high = 1; f.block = "x"; f.wp_window = 0;
      add("block without a window to hand it back to", f); }
    { raw_frame f = good; f.took = 2; add("reply flag 2", f); }
    { raw_frame f = good; f.from = ""; f.wname = ""; add("no sender name", f); }
    { raw_frame f = good; f.from = std::string(49, '1'); add("sender name too long", f); }
    { raw_frame f = good; f.from = "../../x"; add("sender name with a path", f); }
    { raw_frame f = good; f.wname = "1/2"; add("window name with a slash", f); }
    { raw_frame f = good; f.high = 3; add("high word kind 3", f); }
    { raw_frame f = good; f.msg = WM_DDE_EXECUTE; f.high = 1; f.block = "x"; f.block_len = DDE_MAX_BLOCK + 1;
      add("block over the limit", f); }
    { raw_frame f = good; f.block = "abcd"; add("block bytes without a block", f); }
    { raw_frame f = good; f.msg = WM_DDE_EXECUTE; f.lparam = 0x00010000; add("execute without its block", f); }
    { raw_frame f = good; f.msg = WM_DDE_ACK; f.high = 1; f.block = "x"; add("block on an acknowledgement", f); }
    { raw_frame f = good; f.msg = WM_DDE_EXECUTE; f.high = 1; f.block = "x"; f.wname = "999-9";
      add("block for another process's window", f); }
    { raw_frame f = good; f.msg = WM_CLOSE; add("not a conversation message", f); }
    { raw_frame f = good; f.msg = WM_DDE_DATA; add("a message that does not cross", f); }
    { raw_frame f = good; f.target = 0; add("no target", f); }
    { raw_frame f = good; f.target = 0xFFFE; add("target not a window", f); }
    { raw_frame f = good; f.kind = 3; f.msg = WM_DDE_EXECUTE; f.high = 1; f.block = "x"; add("broadcast execute", f); }
    { raw_frame f = good; f.from_len = 40; add("stream ends inside the names", f); }
    rows.push_back({"bad magic", "LXD2" + good.bytes().substr(4)});
    rows.push_back({"header cut short", good.bytes().substr(0, 10)});
    rows.push_back({"nothing at all", ""});
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        deliver(r.bytes);
        EXPECT_TRUE(client_log.empty());
        EXPECT_TRUE(IsWindow(client_));
    }
    EXPECT_EQ(0u, dde_foreign_windows());
    EXPECT_EQ(0u, dde_held_blocks());
    EXPECT_EQ(blocks_before_, kernel_live_blocks());
    // The transport still serves a sound frame after all that.
    deliver(good.bytes());
    ASSERT_EQ(1u, client_log.size());
    uint64_t cookie;
    EXPECT_TRUE(user_foreign_cookie(client_log[0].wp, &cookie));
}

TEST_F(UntrustedPeer, BlocksAreCheckedBothWays) {
    raw_frame f;
    f.target = client_;
    // A block "handed back" that this process never carried out arrives as 0.
    HGLOBAL mine = GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE, 8);
    f.msg = WM_DDE_ACK;
    f.high = 2;
    f.lparam = static_cast<uint32_t>(MAKELPARAM(DDE_FACK, mine));
    deliver(f.bytes());
    ASSERT_EQ(1u, client_log.size());
    EXPECT_EQ(0, client_log[0].hi);
    EXPECT_EQ(8u, GlobalSize(mine));
    GlobalFree(mine);
    // A carried block arrives as a new shareable block of this process with
    // the same bytes, held until this side hands it back.
    client_log.clear();
    client_answers_execute = true;
    f.msg = WM_DDE_EXECUTE;
    f.high = 1;
    f.lparam = static_cast<uint32_t>(MAKELPARAM(0, 0x1234));
    f.block = std::string("[new(\"a\")]\0tail", 15);
    deliver(f.bytes());
    ASSERT_EQ(1u, client_log.size());
    EXPECT_EQ(f.block, client_log[0].bytes);
    EXPECT_NE(0x1234, client_log[0].hi);
    // The acknowledgement could not reach the peer (it has no socket), and the
    // block went all the same.
    EXPECT_EQ(0u, dde_held_blocks());
    EXPECT_EQ(0u, GlobalSize(client_log[0].hi));
    EXPECT_EQ(blocks_before_, kernel_live_blocks());
}

TEST_F(UntrustedPeer, SendIsAnsweredOnItsConnectionAndASilentPeerIsGivenUp) {
    dde_set_timeout(200);
    int silent = connect_own();  // connects and says nothing
    raw_frame f;
    f.kind = 1;
    f.target = client_;
    int fd = connect_own();
    std::string b = f.bytes();
    ASSERT_EQ(static_cast<ssize_t>(b.size()), send(fd, b.data(), b.size(), MSG_NOSIGNAL));
    EXPECT_EQ(2, dde_poll(0));  // the silent one is given up after the timeout
    char reply[64];
    ssize_t n = recv(fd, reply, sizeof reply, 0);
    ASSERT_GE(n, 32);
    EXPECT_EQ(0, std::memcmp(reply, "LXD1", 4));
    EXPECT_EQ(5, reply[4]);  // a reply
    EXPECT_EQ(1, reply[5]);  // a window took it
    ASSERT_EQ(1u, client_log.size());
    close(fd);
    close(silent);
}

// ---- atoms and the desktop folder --------------------------------------------------------------------

TEST_F(Transport, AtomsAreOneTableForEveryProcess) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    pid_t pid = fork();
    if (pid == 0) {
        ATOM a = GlobalAddAtom("Shared Name");
        (void)!write(fds[1], &a, sizeof a);
        _exit(0);
    }
    ATOM theirs = 0;
    ASSERT_EQ(static_cast<ssize_t>(sizeof theirs), read(fds[0], &theirs, sizeof theirs));
    close(fds[0]);
    close(fds[1]);
    ASSERT_EQ(0, lxtest::wait_exit(pid, 10000));
    EXPECT_GE(theirs, ATOM_FIRST);
    EXPECT_EQ(theirs, GlobalFindAtom("shared NAME"));
    EXPECT_EQ(theirs, GlobalAddAtom("SHARED name"));  // a second reference
    char name[64];
    EXPECT_EQ(11u, GlobalGetAtomName(theirs, name, sizeof name));
    EXPECT_STREQ("Shared Name", name);  // the first spelling stays
    EXPECT_EQ(3u, GlobalGetAtomName(theirs, name, 4));
    EXPECT_STREQ("Sha", name);
    EXPECT_EQ(0, GlobalDeleteAtom(theirs));
    EXPECT_EQ(theirs, GlobalFindAtom("Shared Name"));
    EXPECT_EQ(0, GlobalDeleteAtom(theirs));
    EXPECT_EQ(0, GlobalFindAtom("Shared Name"));
    EXPECT_EQ(theirs, GlobalDeleteAtom(theirs));  // no longer live
    EXPECT_EQ(0u, GlobalGetAtomName(theirs, name, sizeof name));
    ATOM next = GlobalAddAtom("another");
    EXPECT_NE(theirs, next);  // not issued again at once
    GlobalDeleteAtom(next);
    std::string longest(255, 'n');
    ATOM l = GlobalAddAtom(longest.c_str());
    EXPECT_NE(0, l);
    GlobalDeleteAtom(l);
    for (const char* bad : {"", "a\nb"}) EXPECT_EQ(0, GlobalAddAtom(bad));
    EXPECT_EQ(0, GlobalAddAtom((longest + "x").c_str()));
    EXPECT_EQ(0, GlobalAddAtom(nullptr));
    EXPECT_EQ(0u, dde_live_atoms());
}

TEST_F(Transport, DamagedAtomTableIsReadSafely) {
    std::string path = desktop_ + "/atoms";
    ATOM a = GlobalAddAtom("keep");
    ASSERT_NE(0, a);
    // A record claiming references but no name, one with a length past its
    // bytes (255 is the largest a byte holds: fine), and half a record.
    std::string t = lxtest::read_file(path);
    std::string rec(260, '\0');
    rec[0] = 1;
    std::string full(260, 'z');
    full[0] = 1, full[1] = 0, full[2] = static_cast<char>(255), full[3] = 0;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << t << rec << full << std::string(100, 'q');
    EXPECT_EQ(a, GlobalFindAtom("keep"));
    EXPECT_EQ(2u, dde_live_atoms());
    ATOM b = GlobalAddAtom("new one");
    EXPECT_NE(0, b);
    EXPECT_NE(a, b);
    // A table with a foreign header starts afresh.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "garbage that is no atom table";
    EXPECT_EQ(0, GlobalFindAtom("keep"));
    ATOM c = GlobalAddAtom("fresh");
    EXPECT_NE(0, c);
    EXPECT_EQ(1u, dde_live_atoms());
    GlobalDeleteAtom(c);
}

// A process stopped while it holds the atom table's lock stops nobody else
// for longer than the timeout: an atom call that cannot have the lock fails
// (0), and works again once the lock is free.
TEST_F(Transport, AtomTableHeldByAStoppedProcessIsWaitedForNoLongerThanTheTimeout) {
    ATOM a = GlobalAddAtom("keep");
    ASSERT_NE(0, a);
    dde_set_timeout(50);
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    pid_t holder = fork();
    if (holder == 0) {
        int fd = open((desktop_ + "/atoms").c_str(), O_RDWR);
        if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
        (void)!write(fds[1], "h", 1);
        raise(SIGSTOP);
        _exit(0);
    }
    track(holder);
    char c;
    ASSERT_EQ(1, read(fds[0], &c, 1));
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(0, GlobalAddAtom("other"));
    EXPECT_EQ(0, GlobalFindAtom("keep"));
    kill(holder, SIGKILL);
    ASSERT_EQ(128 + SIGKILL, wait_child(holder, 10000));
    EXPECT_EQ(a, GlobalFindAtom("keep"));
    EXPECT_EQ(0, GlobalDeleteAtom(a));
}

// A record whose name holds a NUL or a line end within its length was not
// written by the service: it counts as free, so no name is handed out with
// a length its text does not have.
TEST_F(Transport, AtomRecordWithANulInItsNameIsFree) {
    std::string path = desktop_ + "/atoms";
    ATOM a = GlobalAddAtom("keep");
    ASSERT_NE(0, a);
    std::string t = lxtest::read_file(path);
    for (const char* name : {"ab\0cd", "ab\ncd"}) {
        std::string rec(260, '\0');
        rec[0] = 1, rec[2] = 5;
        std::memcpy(&rec[4], name, 5);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << t << rec;
        const ATOM bad = static_cast<ATOM>(a + 1);
        char buf[16];
        EXPECT_EQ(0u, GlobalGetAtomName(bad, buf, sizeof buf));
        EXPECT_STREQ("", buf);
        EXPECT_EQ(0, GlobalFindAtom("ab"));
        EXPECT_EQ(1u, dde_live_atoms());
        EXPECT_EQ(bad, GlobalDeleteAtom(bad));  // not a live atom
        EXPECT_EQ(a, GlobalFindAtom("keep"));
    }
    GlobalDeleteAtom(a);
}

TEST_F(Transport, DesktopFolderMustBeThisUsersAlone) {
    struct row { const char* label; int (*prepare)(const std::string& desk); bool usable; };
    const row rows[] = {
        {"made when missing", [](const std::string&) { return 0; }, true},
        {"open to others", [](const std::string& d) { return mkdir(d.c_str(), 0755) | chmod(d.c_str(), 0755); }, false},
        {"a symbolic link", [](const std::string& d) {
             mkdir((d + ".real").c_str(), 0700);
             return symlink((d + ".real").c_str(), d.c_str());
         }, false},
        {"a file", [](const std::string& d) { std::ofstream(d) << "x"; return 0; }, false},
    };
    int n = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        std::string runtime = dir_ + "/run" + std::to_string(n++);
        ASSERT_EQ(0, mkdir(runtime.c_str(), 0700));
        dde_shutdown();
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        ASSERT_EQ(0, r.prepare(runtime + "/lx-desktop"));
        char out[DDE_PATH_MAX];
        EXPECT_EQ(r.usable, dde_desktop_dir(out, sizeof out));
        if (!r.usable) {
            // Without a desktop, atoms stay in this process.
            ATOM a = GlobalAddAtom("local");
            EXPECT_NE(0, a);
            EXPECT_EQ(a, GlobalFindAtom("LOCAL"));
            EXPECT_EQ(0, GlobalDeleteAtom(a));
            dde_forget_local_atoms();
        } else {
            struct stat s;
            ASSERT_EQ(0, lstat(out, &s));
            EXPECT_EQ(0700u, s.st_mode & 0777u);
        }
    }
}

}  // namespace

// dde.cpp: DDE between the processes of one desktop as the window service
// sees it (see dde.h): which messages cross, the foreign windows that stand
// for other processes' windows, the blocks carried and held, broadcasts and
// the hooks of the window service. The bytes go through dde_transport.h.
#include "platform/user/dde.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/user/dde_transport.h"

namespace {

constexpr int MAX_FOREIGN = 1024;   // foreign windows made for peers
constexpr int MAX_HELD = 256;       // blocks received and not yet acknowledged
constexpr int MAX_SENT = 256;       // blocks carried out, awaiting their acknowledgement
constexpr int MAX_PEERS = 256;      // processes one broadcast reaches
constexpr int MAX_TOPLEVEL = 1024;  // windows one incoming broadcast reaches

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

struct conversations {
    bool hooks;
    uint32_t generation;
    int sent_next;
};

conversations st;
foreign_entry foreigns[MAX_FOREIGN];
held_entry held[MAX_HELD];
sent_entry sent[MAX_SENT];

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
    transport_copy_name(f.endpoint, endpoint);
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
    if (remove_socket) transport_remove_endpoint(endpoint);
    for (foreign_entry& f : foreigns) {
        if (f.local == 0 || std::strcmp(f.endpoint, endpoint) != 0) continue;
        user_destroy_foreign_window(f.local);
        f.local = 0;
    }
    held_release(endpoint, 0, 0);
    for (sent_entry& s : sent)
        if (s.handle && std::strcmp(s.endpoint, endpoint) == 0) s.handle = 0;
}

// ---- what crosses ----------------------------------------------------------------------------------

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

// Turns a checked transport_frame into a local message and hands it on. Sets
// f->took and f->result for the reply.
void deliver(transport_frame* f) {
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
    if (f->wname[0] && std::strcmp(f->wname, dde_endpoint_name()) == 0) {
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
        transport_copy_name(hold->endpoint, f->from);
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

// ---- sending ------------------------------------------------------------------------------------------

// Carries one message to `endpoint` (window `remote` there; 0 for a
// broadcast) and, when `wait`, waits for its reply. Returns the result (for
// a post: TRUE when it was handed over).
LRESULT carry(const char* endpoint_in, HWND remote, uint8_t kind, UINT msg, WPARAM wp, LPARAM lp) {
    char endpoint[DDE_NAME_MAX + 1];
    transport_copy_name(endpoint, endpoint_in);  // the tables may change while we wait
    bool broadcast = kind == FRAME_BCAST_SEND || kind == FRAME_BCAST_POST;
    bool wait = kind == FRAME_SEND || kind == FRAME_BCAST_SEND;
    if (!crosses(msg, broadcast)) return 0;
    transport_frame f = {};
    f.kind = kind;
    f.msg = static_cast<uint16_t>(msg);
    f.target = remote;
    f.lparam = static_cast<uint32_t>(lp);
    transport_copy_name(f.from, dde_endpoint_name());
    uint64_t cookie;
    if (wp != 0 && user_foreign_cookie(wp, &cookie)) {
        foreign_entry* fw = foreign_by_cookie(cookie);
        if (fw) {
            transport_copy_name(f.wname, fw->endpoint);
            f.wp_window = fw->remote;
        }
    } else if (is_local_window(wp)) {
        transport_copy_name(f.wname, dde_endpoint_name());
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
    uint8_t* buf = transport_encode(&f, &size);
    if (locked) GlobalUnlock(hi);
    // The receiver is done with a block it acknowledges or whose conversation
    // it ends, whether or not the message gets through.
    if (returned) held_free(returned);
    if (msg == WM_DDE_TERMINATE && !broadcast) held_release(endpoint, remote, wp);
    if (!buf) return 0;

    uint64_t deadline = transport_deadline();
    int err = 0;
    int fd = transport_connect(endpoint, deadline, &err);
    if (fd < 0) {
        std::free(buf);
        if (err == ECONNREFUSED || err == ENOENT) peer_gone(endpoint, err == ECONNREFUSED);
        return 0;
    }
    bool ok = transport_write(fd, buf, size, deadline);
    std::free(buf);
    if (ok && msg == WM_DDE_EXECUTE) {
        sent_entry& s = sent[st.sent_next];
        st.sent_next = (st.sent_next + 1) % MAX_SENT;
        s.handle = hi;
        transport_copy_name(s.endpoint, endpoint);
    }
    LRESULT result = ok ? TRUE : FALSE;
    if (wait) {
        transport_frame r;
        result = ok && transport_wait_reply(fd, deadline, &r) ? r.result : 0;
    }
    transport_close(fd);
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

void broadcast(UINT msg, WPARAM wp, LPARAM lp, BOOL posted) {
    if (!crosses(msg, true) || !transport_has_desktop()) return;
    // Answers to a broadcast come as sends to this process: it must listen
    // now, even inside the creation of its first window.
    transport_listen();
    char (*names)[DDE_NAME_MAX + 1] = static_cast<char (*)[DDE_NAME_MAX + 1]>(std::malloc(MAX_PEERS * (DDE_NAME_MAX + 1)));
    if (!names) return;
    int n = transport_list_peers(names, MAX_PEERS);
    for (int i = 0; i < n; ++i) carry(names[i], 0, posted ? FRAME_BCAST_POST : FRAME_BCAST_SEND, msg, wp, lp);
    std::free(names);
}

// ---- the window service's hooks -------------------------------------------------------------------

void toplevel_changed(HWND hwnd, BOOL created) {
    if (created) {
        transport_listen();
        return;
    }
    for (held_entry& h : held)
        if (h.local != 0 && h.local_window == hwnd) held_free(&h);
}

int poll_hook(uint32_t timeout_ms) { return dde_poll(timeout_ms); }

}  // namespace

int dde_init(void) {
    transport_init(deliver);
    user_set_foreign_hooks(foreign_send, foreign_post);
    user_set_broadcast_hook(broadcast);
    user_set_poll_hook(poll_hook);
    user_set_toplevel_hook(toplevel_changed);
    st.hooks = true;
    return user_toplevel_count() > 0 ? transport_listen() : 0;
}

void dde_shutdown(void) {
    transport_stop_listening();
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
    transport_forget();
}

int dde_poll(uint32_t timeout_ms) {
    if (dde_listening() && user_toplevel_count() == 0) transport_stop_listening();
    if (!dde_listening() && st.hooks && user_toplevel_count() > 0) transport_listen();
    return transport_wait(timeout_ms);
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

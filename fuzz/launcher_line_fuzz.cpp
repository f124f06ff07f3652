// launcher_line_fuzz: the launcher's command line (lxhlp's arguments joined
// by blanks) is the input after one byte, up to its first zero. The target
// runs on a private desktop with empty configuration folders, so nothing is
// registered and no program is ever started.
//   bit 0 of the first byte clear: a server window of the main application
//   (lxapp_server) answers the initiate in this process;
//   set: none answers.
// The launcher must refuse exactly the lines that hold a quotation mark or a
// control character or are longer than LAUNCHER_TEXT_MAX, each with one
// message and no window. Any other line is handed on: with the server the
// launcher ends with 0 and the server received the one execute command
// [new("line")]; without it the launcher says so once and stays open until
// its window is closed. Afterwards no atom is live and every block the
// launcher took is given back.
#include "fuzz/fuzz_common.h"
#include "launcher/dde_client.h"
#include "launcher/launcher.h"
#include "launcher/lxapp_server.h"
#include "platform/kernel/kernel.h"
#include "platform/user/dde.h"

#include <cstring>

namespace {

HINSTANCE instance;
HWND server;
std::vector<std::string> received;

void on_execute(HWND, const char* command, void*) { received.push_back(command); }

bool refused_line(const std::string& line) {
    if (line.size() > LAUNCHER_TEXT_MAX) return true;
    for (unsigned char c : line)
        if (c == '"' || c < 32 || c == 127) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    for (const char* name : {"desk", "config", "data"}) mkdir(lxfuzz::temp_path(name).c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", lxfuzz::temp_path("desk").c_str(), 1);
    setenv("XDG_CONFIG_HOME", lxfuzz::temp_path("config").c_str(), 1);
    setenv("XDG_DATA_HOME", lxfuzz::temp_path("data").c_str(), 1);
    setenv("LX_DDE_TIMEOUT_MS", "200", 1);
    unsetenv("DISPLAY");
    instance = kernel_register_module("LXHLP", nullptr, 0);
    dde_init();
    lxapp_server_events ev = {on_execute, nullptr, nullptr};
    server = lxapp_server_create(instance, &ev);
    if (!instance || !server) std::abort();
    std::string seeds = lxfuzz::seed_dir();
    if (seeds.empty()) return 0;
    lxfuzz::write_seed(seeds, "document", 0, "letter.doc");
    lxfuzz::write_seed(seeds, "topic", 0, "caf\xc3\xa9 [1] (2).txt");
    lxfuzz::write_seed(seeds, "quote", 0, "x\")][delete(\"y");
    lxfuzz::write_seed(seeds, "control", 0, "tab\there");
    lxfuzz::write_seed(seeds, "no_server", 1, "my letter.doc");
    lxfuzz::write_seed(seeds, "empty", 0, "");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1 + 2 * LAUNCHER_TEXT_MAX) return 0;
    const bool with_server = !(data[0] & 1);
    std::string line(reinterpret_cast<const char*>(data + 1), size - 1);
    line = line.c_str();
    // Without a server: the window goes for the run and is made again.
    if (!with_server) {
        DestroyWindow(server);
        server = 0;
    }
    const uint32_t blocks_before = kernel_live_blocks();
    kernel_clear_message_boxes();
    received.clear();
    int rc = launcher_start(instance, 0, line.c_str(), SW_SHOWNORMAL);
    if (refused_line(line)) {
        if (rc != LAUNCHER_EXIT_REFUSED || kernel_message_box_count() != 1 || launcher_get_state()->window) std::abort();
    } else {
        if (rc != 0) std::abort();
        HWND window = launcher_get_state()->window;
        int code = -1;
        if (with_server) {
            if (!launcher_run_for(3000, &code) || code != 0) std::abort();
            if (received.size() != 1 || received[0] != "[new(\"" + line + "\")]") std::abort();
            if (kernel_message_box_count() != 0) std::abort();
        } else {
            if (launcher_run_for(20, &code) || !IsWindow(window) || kernel_message_box_count() != 1) std::abort();
            SendMessage(window, WM_CLOSE, 0, 0);
            if (!launcher_run_for(1000, &code) || code != 0 || IsWindow(window)) std::abort();
        }
    }
    launcher_reset();
    if (dde_live_atoms() != 0 || kernel_live_blocks() != blocks_before) std::abort();
    if (!with_server) {
        lxapp_server_events ev = {on_execute, nullptr, nullptr};
        server = lxapp_server_create(instance, &ev);
        if (!server) std::abort();
    }
    return 0;
}

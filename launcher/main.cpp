// main.cpp: the lxhlp program. Its command line is its arguments joined by
// single blanks, as the launcher's command text.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "launcher/launcher.h"
#include "platform/user/dde.h"

int main(int argc, char** argv) {
    size_t length = 0;
    // Every argument is counted with a separator, though the first gets none, so one byte stays
    // spare. For "a" and "bc" the length is 5, the block 6 bytes, and "a bc" with its NUL uses 5.
    for (int i = 1; i < argc; ++i) length += std::strlen(argv[i]) + 1;
    HGLOBAL line = GlobalAlloc(GMEM_MOVEABLE, static_cast<DWORD>(length + 1));
    char* p = static_cast<char*>(GlobalLock(line));
    if (!p) {
        std::fputs("lxhlp: not enough memory\n", stderr);
        return LAUNCHER_EXIT_FAILED;
    }
    size_t n = 0;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) p[n++] = ' ';
        size_t k = std::strlen(argv[i]);
        std::memcpy(p + n, argv[i], k);
        n += k;
    }
    p[n] = '\0';
    HINSTANCE instance = kernel_register_module("LXHLP", nullptr, 0);
    int rc = launcher_main(instance, 0, p, SW_SHOWNORMAL);
    // The text must stay locked until here because launcher_main reads it through p.
    GlobalUnlock(line);
    GlobalFree(line);
    dde_shutdown();
    if (std::getenv("LX_REPORT_LEAKS"))
        std::fprintf(stderr, "lxhlp: live blocks %u\n", static_cast<unsigned>(kernel_live_blocks()));
    return rc;
}

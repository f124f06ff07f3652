// lxdemo: the smallest application over the record manager. Until the
// engine exists it only exercises the platform layer.
#include "platform/kernel/kernel.h"

#include <cstdio>

int main() {
    HGLOBAL h = GlobalAlloc(GHND, 11704);
    if (!h) {
        std::fprintf(stderr, "lxdemo: out of memory\n");
        return 1;
    }
    std::printf("lxdemo: allocated a %u-byte block, handle %u\n", unsigned(GlobalSize(h)), unsigned(h));
    GlobalFree(h);
    return 0;
}

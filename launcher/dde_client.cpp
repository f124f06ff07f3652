// dde_client.cpp: command text check, execute block and open command line.
// The texts are built in global blocks: the launcher allocates nothing else.
#include "launcher/dde_client.h"

#include <cstring>

namespace {

// A movable block of `length` bytes and a NUL, made of up to three parts.
HGLOBAL join3(UINT flags, const char* a, size_t alen, const char* b, size_t blen, const char* c, size_t clen) {
    size_t length = alen + blen + clen;
    if (length >= 0x7FFFFFFFu) return 0;
    HGLOBAL h = GlobalAlloc(flags | GMEM_MOVEABLE, static_cast<DWORD>(length + 1));
    if (!h) return 0;
    char* p = static_cast<char*>(GlobalLock(h));
    if (!p) {
        GlobalFree(h);
        return 0;
    }
    std::memcpy(p, a, alen);
    std::memcpy(p + alen, b, blen);
    std::memcpy(p + alen + blen, c, clen);
    p[length] = '\0';
    GlobalUnlock(h);
    return h;
}

}  // namespace

int launcher_check_text(const char* text, size_t* at) {
    const size_t length = std::strlen(text);
    if (length > LAUNCHER_TEXT_MAX) {
        if (at) *at = length;
        return LAUNCHER_TOO_LONG;
    }
    for (size_t i = 0; text[i]; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        int rc = c == '"' ? LAUNCHER_QUOTE : (c < 32 || c == 127) ? LAUNCHER_CONTROL : LAUNCHER_OK;
        if (rc != LAUNCHER_OK) {
            if (at) *at = i;
            return rc;
        }
    }
    return LAUNCHER_OK;
}

HGLOBAL launcher_execute_block(const char* text) {
    return join3(GMEM_DDESHARE, LAUNCHER_EXECUTE_PREFIX, std::strlen(LAUNCHER_EXECUTE_PREFIX), text,
                 std::strlen(text), LAUNCHER_EXECUTE_SUFFIX, std::strlen(LAUNCHER_EXECUTE_SUFFIX));
}

HGLOBAL launcher_open_command(const char* value, const char* text) {
    // Only the program path stays; the registered arguments are dropped.
    const char* blank = std::strchr(value, ' ');
    size_t path_len = blank ? static_cast<size_t>(blank - value) : std::strlen(value);
    return join3(0, value, path_len, LAUNCHER_NAME_OPTION, std::strlen(LAUNCHER_NAME_OPTION), text,
                 std::strlen(text));
}

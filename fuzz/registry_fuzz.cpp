// registry_fuzz: a registration database file whose bytes are the input,
// after a first line that names the key to ask for. The key is opened and
// its value read (into a buffer that fits and one that does not), every
// line is listed, and the key is set and deleted again (which rewrites the
// damaged file). Values handed out must be terminated and fit their
// buffers.
#include "fuzz/fuzz_common.h"
#include "platform/shell/shell.h"

#include <cstring>

namespace {

std::string db_path;

bool count_line(const char* key, const char* value, void* context) {
    *static_cast<size_t*>(context) += std::strlen(key) + std::strlen(value);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string config = lxfuzz::temp_path("config");
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    char path[4096];
    if (!shell_reg_path(path, sizeof path)) std::abort();
    db_path = path;
    // The database's folder, made by a first write.
    HKEY k;
    if (RegCreateKey(HKEY_CLASSES_ROOT, "seed", &k) != ERROR_SUCCESS) std::abort();
    RegCloseKey(k);
    std::string seeds = lxfuzz::seed_dir();
    if (seeds.empty()) return 0;
    const char* value = "lxapp.exe /dde \"%1\"";
    RegSetValue(HKEY_CLASSES_ROOT, "lxaDoc.Document\\shell\\open\\command", REG_SZ, value, DWORD(std::strlen(value)));
    RegSetValue(HKEY_CLASSES_ROOT, ".lxa", REG_SZ, "lxaDoc.Document", 15);
    std::vector<uint8_t> b;
    const char* key = "lxaDoc.Document\\shell\\open\\command\n";
    b.insert(b.end(), key, key + std::strlen(key));
    std::vector<uint8_t> file = lxfuzz::read_file(db_path);
    b.insert(b.end(), file.begin(), file.end());
    lxfuzz::write_seed(seeds, "database", b);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint8_t* nl = static_cast<const uint8_t*>(std::memchr(data, '\n', size));
    if (!nl) return 0;
    std::string key(reinterpret_cast<const char*>(data), size_t(nl - data));
    if (key.find('\0') != std::string::npos) return 0;
    if (!lxfuzz::write_file(db_path, nl + 1, size - size_t(nl + 1 - data))) std::abort();
    HKEY h = 0;
    if (RegOpenKey(HKEY_CLASSES_ROOT, key.c_str(), &h) == ERROR_SUCCESS) {
        char value[REG_MAX_VALUE + 16];
        LONG n = sizeof value;
        std::memset(value, 0x55, sizeof value);
        if (RegQueryValue(h, nullptr, value, &n) == ERROR_SUCCESS &&
            (n < 1 || size_t(n) > sizeof value || value[n - 1] != '\0' || std::strlen(value) != size_t(n - 1)))
            std::abort();
        char small[4];
        LONG m = sizeof small;
        std::memset(small, 0x55, sizeof small);
        RegQueryValue(h, nullptr, small, &m);
        if (std::memchr(small, 0, sizeof small) == nullptr && small[0] != 0x55) std::abort();
        RegCloseKey(h);
    }
    size_t total = 0;
    shell_reg_list(nullptr, count_line, &total);
    shell_reg_list(key.c_str(), count_line, &total);
    if (RegSetValue(HKEY_CLASSES_ROOT, key.c_str(), REG_SZ, "v", 1) == ERROR_SUCCESS)
        RegDeleteKey(HKEY_CLASSES_ROOT, key.c_str());
    return 0;
}

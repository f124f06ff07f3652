// lxreg: sets, reads, lists and deletes keys of the registration database.
//   lxreg set KEY VALUE     store VALUE as the value of KEY (creating it)
//   lxreg get KEY           print the value of KEY
//   lxreg list [KEY]        print every stored `key = value` line (below KEY)
//   lxreg delete KEY        remove KEY and every key below it
//   lxreg path              print the file's path
// Keys are backslash paths below the classes root, e.g.
//   lxreg set 'lxaDoc.Document\shell\open\command' '/usr/bin/lxapp %1'
// Exit status: 0 done, 1 no such key, 2 usage or a failure.
#include "platform/shell/shell.h"

#include <cstdio>
#include <cstring>

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: lxreg set KEY VALUE | get KEY | list [KEY] | delete KEY | path\n");
    return 2;
}

int fail(const char* what, LONG rc) {
    const char* why = rc == ERROR_BADKEY              ? "no such key"
                      : rc == ERROR_BADDB             ? "the database file cannot be read"
                      : rc == ERROR_CANTWRITE         ? "the database file cannot be written"
                      : rc == ERROR_INVALID_PARAMETER ? "a name or value the database cannot hold"
                                                      : "failed";
    std::fprintf(stderr, "lxreg: %s: %s (error %d)\n", what, why, static_cast<int>(rc));
    return rc == ERROR_BADKEY ? 1 : 2;
}

bool print_line(const char* key, const char* value, void*) {
    std::printf("%s = %s\n", key, value);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const char* cmd = argv[1];
    if (std::strcmp(cmd, "set") == 0 && argc == 4) {
        LONG rc = RegSetValue(HKEY_CLASSES_ROOT, argv[2], REG_SZ, argv[3], 0);
        return rc == ERROR_SUCCESS ? 0 : fail("set", rc);
    }
    if (std::strcmp(cmd, "get") == 0 && argc == 3) {
        char value[REG_MAX_VALUE + 1];
        LONG size = sizeof value;
        LONG rc = RegQueryValue(HKEY_CLASSES_ROOT, argv[2], value, &size);
        if (rc != ERROR_SUCCESS) return fail("get", rc);
        std::printf("%s\n", value);
        return 0;
    }
    if (std::strcmp(cmd, "list") == 0 && argc <= 3) {
        LONG rc = shell_reg_list(argc == 3 ? argv[2] : nullptr, print_line, nullptr);
        return rc == ERROR_SUCCESS ? 0 : fail("list", rc);
    }
    if (std::strcmp(cmd, "delete") == 0 && argc == 3) {
        LONG rc = RegDeleteKey(HKEY_CLASSES_ROOT, argv[2]);
        return rc == ERROR_SUCCESS ? 0 : fail("delete", rc);
    }
    if (std::strcmp(cmd, "path") == 0 && argc == 2) {
        char path[4096];
        if (!shell_reg_path(path, sizeof path)) return fail("path", ERROR_BADDB);
        std::printf("%s\n", path);
        return 0;
    }
    return usage();
}

// atom_table_fuzz: the desktop's global atom table (the file "atoms", which
// every process of the desktop reads and writes) whose bytes are the input.
// Atoms are added, found, named, counted and deleted over it. A name handed
// out must be terminated within its buffer and match its length.
#include "fuzz/fuzz_common.h"
#include "platform/user/dde.h"

#include <cstring>

namespace {

std::string table_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string desk = lxfuzz::temp_path("desk");
    mkdir(desk.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", desk.c_str(), 1);
    char dir[DDE_PATH_MAX];
    if (!dde_desktop_dir(dir, sizeof dir)) std::abort();
    table_path = std::string(dir) + "/atoms";
    std::string seeds = lxfuzz::seed_dir();
    if (seeds.empty()) return 0;
    // Seed: a table the service wrote, with a deleted atom in it.
    GlobalAddAtom("lxapp");
    ATOM a = GlobalAddAtom("system");
    GlobalAddAtom("system");
    GlobalAddAtom("gone");
    GlobalDeleteAtom(GlobalFindAtom("gone"));
    (void)a;
    lxfuzz::write_seed(seeds, "table", lxfuzz::read_file(table_path));
    std::remove(table_path.c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!lxfuzz::write_file(table_path, data, size)) std::abort();
    ATOM added = GlobalAddAtom("lxapp");
    GlobalFindAtom("system");
    GlobalFindAtom("SYSTEM");
    char name[300];
    for (ATOM a = ATOM_FIRST; a < ATOM_FIRST + 8; ++a) {
        std::memset(name, 0x55, sizeof name);
        UINT n = GlobalGetAtomName(a, name, 256);
        if (n > 255 || name[n] != '\0' || std::strlen(name) != n) std::abort();
        std::memset(name, 0x55, sizeof name);
        n = GlobalGetAtomName(a, name, 4);
        if (n > 3 || name[n] != '\0' || name[4] != 0x55) std::abort();
    }
    dde_live_atoms();
    if (added) GlobalDeleteAtom(added);
    GlobalDeleteAtom(ATOM_FIRST);
    return 0;
}

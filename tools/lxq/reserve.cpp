// reserve.cpp: held back room as an unnamed, allocated file.
#include "tools/lxq/reserve.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// An unnamed file in `folder`: O_TMPFILE where the file system has it,
// else a named one removed at once.
int unnamed_file(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    std::string name = folder + "/.lxq-reserve-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
    return fd;
}

}  // namespace

uint64_t reserve_take(space_reserve* r, const std::string& folder, uint64_t want, uint64_t least, std::string* why) {
    // An earlier reserve goes back first, so its descriptor is not lost and its room counts as
    // free again when statvfs measures.
    reserve_give_back(r);
    r->no_room = false;
    struct statvfs st;
    if (::statvfs(folder.c_str(), &st) == 0) {
        const uint64_t free = uint64_t(st.f_bavail) * uint64_t(st.f_frsize);
        // With 100 MB free, a want of 80 MB becomes 50 MB; when statvfs fails, want stays as asked
        // and the allocation itself decides.
        if (want > free / 2) want = free / 2;
    }
    if (want < least) {
        r->no_room = true;
        return 0;
    }
    r->fd = unnamed_file(folder);
    if (r->fd < 0) {
        *why = std::strerror(errno);
        return 0;
    }
    // Halves until a size fits: want 64 and least 10 tries 64, 32, 16 and stops before 8, which is
    // under least.
    for (; want >= least; want /= 2) {
        int rc = ::posix_fallocate(r->fd, 0, off_t(want));
        if (rc == 0) {
            r->bytes = want;
            return want;
        }
        // A failed try may leave some blocks allocated, so the file is cut to nothing before a
        // smaller one. posix_fallocate returns its error in rc and does not set errno; only a lack
        // of room or a size limit is worth another try.
        if (::ftruncate(r->fd, 0) != 0 || (rc != ENOSPC && rc != EFBIG)) {
            *why = std::strerror(rc);
            reserve_give_back(r);
            return 0;
        }
    }
    r->no_room = true;
    reserve_give_back(r);
    return 0;
}

bool reserve_give_back(space_reserve* r) {
    // The descriptor marks a live reserve, so a second call, or one on a fresh struct, does
    // nothing and returns false.
    if (r->fd < 0) return false;
    ::close(r->fd);
    r->fd = -1;
    bool held = r->bytes > 0;
    r->bytes = 0;
    return held;
}

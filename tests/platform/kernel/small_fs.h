// small_fs.h: runs a test's steps in a child process that has a small file
// system of its own at a folder, so that a full disk is real: a tmpfs of a
// given size, or an ext4 image on a loop device. The child has a mount
// namespace of its own (a user namespace too where the test is not run as
// root), so nothing stays mounted whatever happens to it. A signal that ends
// the child is reported as a failure; where no such file system can be had
// the run says why, and the test skips.
#pragma once
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace lxtest {

// What a run in the child came to: skipped (no such file system here: the
// reason in `message`), or `message` empty when every step held, else the
// step that failed, or the signal that ended the child.
struct small_fs_run {
    bool skipped;
    std::string message;
};

// A step of the child: returns from the steps function with what failed.
#define SMALL_FS_CHECK(c)                                                                      \
    do {                                                                                       \
        if (!(c)) return std::string("line ") + std::to_string(__LINE__) + ": " #c;            \
    } while (0)

namespace small_fs_detail {

inline bool write_text(const char* path, const char* text) {
    int fd = ::open(path, O_WRONLY);
    if (fd < 0) return false;
    const ssize_t n = ::write(fd, text, std::strlen(text));
    ::close(fd);
    return n == static_cast<ssize_t>(std::strlen(text));
}

// A mount namespace of this process's own, whose mounts reach no other.
inline std::string own_mounts() {
    if (unshare(CLONE_NEWNS) != 0) {
        const uid_t uid = geteuid();
        const gid_t gid = getegid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return std::string("no mount namespace of its own: ") + std::strerror(errno);
        char map[64];
        std::snprintf(map, sizeof map, "0 %u 1", static_cast<unsigned>(uid));
        if (!write_text("/proc/self/uid_map", map)) return "no user mapping in a new user namespace";
        write_text("/proc/self/setgroups", "deny");
        std::snprintf(map, sizeof map, "0 %u 1", static_cast<unsigned>(gid));
        if (!write_text("/proc/self/gid_map", map)) return "no group mapping in a new user namespace";
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("mounts cannot be made private: ") + std::strerror(errno);
    return "";
}

inline std::string mount_tmpfs(const std::string& folder, size_t bytes) {
    std::string options = "size=" + std::to_string(bytes);
    if (mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0)
        return std::string("tmpfs cannot be mounted: ") + std::strerror(errno);
    return "";
}

// An ext4 file system of `bytes` in an image beside `folder`, mounted there.
inline std::string mount_ext4(const std::string& folder, size_t bytes) {
    const std::string image = folder + ".img";
    const std::string make = "truncate -s " + std::to_string(bytes) + " '" + image + "' && mkfs.ext4 -q -F '" + image +
                             "' >/dev/null 2>&1 && mount -o loop '" + image + "' '" + folder + "' >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) return "no ext4 image can be made and mounted on a loop device here";
    return "";
}

template <typename Steps>
small_fs_run run(const std::string& folder, bool ext4, size_t bytes, Steps steps) {
    constexpr int SKIP = 77;
    int out[2];
    if (pipe(out) != 0) return {false, "no pipe"};
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return {false, "no fork"};
    if (pid == 0) {
        ::close(out[0]);
        std::string why = own_mounts();
        if (why.empty()) why = ext4 ? mount_ext4(folder, bytes) : mount_tmpfs(folder, bytes);
        int status = SKIP;
        if (why.empty()) {
            why = steps(folder);
            status = why.empty() ? 0 : 1;
        }
        if (::write(out[1], why.data(), why.size()) < 0) status = 2;
        std::_Exit(status);
    }
    ::close(out[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::remove((folder + ".img").c_str());  // what an ext4 run leaves
    if (WIFSIGNALED(status)) return {false, std::string("the child was ended by ") + strsignal(WTERMSIG(status))};
    if (WIFEXITED(status) && WEXITSTATUS(status) == SKIP) return {true, text};
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {false, ""};
    return {false, text.empty() ? "the child failed" : text};
}

}  // namespace small_fs_detail

// Runs `steps(folder)` (a callable returning "" or what failed) in a child
// with a tmpfs of `bytes` mounted at `folder`, an empty folder that exists.
template <typename Steps>
small_fs_run on_small_tmpfs(const std::string& folder, size_t bytes, Steps steps) {
    return small_fs_detail::run(folder, false, bytes, steps);
}
// The same on a fresh ext4 file system of `bytes` (an image in folder.img,
// removed afterwards); needs the right to set up loop devices.
template <typename Steps>
small_fs_run on_small_ext4(const std::string& folder, size_t bytes, Steps steps) {
    return small_fs_detail::run(folder, true, bytes, steps);
}

}  // namespace lxtest

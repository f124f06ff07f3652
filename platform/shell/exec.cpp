// exec.cpp: WinExec over posix_spawn. The command line is split once, at the
// end of its first word, and never given to a shell, so nothing in the text
// (quotes, semicolons, dollar signs) is ever interpreted.
#include "platform/shell/shell.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Handed to posix_spawnp, so the child gets this process's current environment.
extern char** environ;

namespace {

// Process id of the last child started; a failed WinExec leaves it as it was, and it stays set
// after the child has been waited for.
int32_t last_child;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

UINT result_of_errno(int e) {
    switch (e) {
    case ENOENT: return WINEXEC_FILE_NOT_FOUND;
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG: return WINEXEC_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR: return WINEXEC_ACCESS_DENIED;
    case ENOEXEC:
    case E2BIG: return WINEXEC_BAD_FORMAT;
    default: return WINEXEC_NO_MEMORY;
    }
}

}  // namespace

// Starts the program and returns without waiting; the child is collected later by passing
// shell_last_child() to shell_wait_child.
UINT WinExec(const char* command_line, UINT show) {
    (void)show;
    if (!command_line) return WINEXEC_FILE_NOT_FOUND;
    const char* p = command_line;
    while (is_blank(*p)) ++p;
    const char* word = p;
    while (*p && !is_blank(*p)) ++p;
    size_t word_len = static_cast<size_t>(p - word);
    if (word_len == 0) return WINEXEC_FILE_NOT_FOUND;
    while (is_blank(*p)) ++p;
    const char* tail = p;

    // The word is not NUL-terminated inside the command line, so it needs a copy. The tail runs to
    // the end of the text and is used in place.
    char* program = static_cast<char*>(std::malloc(word_len + 1));
    if (!program) return WINEXEC_NO_MEMORY;
    std::memcpy(program, word, word_len);
    program[word_len] = '\0';
    // The whole tail is one argument: "  prog a b" gives "prog" and "a b". An empty tail is left
    // out instead of being passed as an empty argument.
    char* argv[3] = {program, const_cast<char*>(tail), nullptr};
    if (*tail == '\0') argv[1] = nullptr;

    // The child starts with the signal mask cleared and the signals this
    // process may ignore back at their defaults.
    posix_spawnattr_t attr;
    // This value stands if the attributes cannot be initialised.
    UINT result = WINEXEC_NO_MEMORY;
    if (posix_spawnattr_init(&attr) == 0) {
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGCHLD);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        pid_t pid = 0;
        int rc = posix_spawnp(&pid, program, nullptr, &attr, argv, environ);
        posix_spawnattr_destroy(&attr);
        if (rc == 0) {
            last_child = static_cast<int32_t>(pid);
            // Maps the process id into 32 to 65535, above the error range: 70000 gives 32 + 4496 =
            // 4528. The value is not the id itself, which is kept in last_child.
            result = 32 + static_cast<UINT>(pid) % (65536u - 32u);
        } else {
            // posix_spawnp returns its error number directly, so errno is not consulted.
            result = result_of_errno(rc);
        }
    }
    std::free(program);
    return result;
}

int32_t shell_last_child(void) { return last_child; }

int shell_wait_child(int32_t pid, int timeout_ms) {
    // waitpid takes 0 and negative values as groups of children, so they must not reach it.
    if (pid <= 0) return -1;
    for (int waited = 0;; waited += 5) {
        int status = 0;
        pid_t r = waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == pid) {
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            // Follows the shell convention: a child ended by signal 9 gives 137.
            if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        }
        // The child is polled before the time is checked, so a timeout of 0 still polls once; 12
        // polls at about 0, 5, 10 and 15 ms. After a timeout the child is still uncollected and
        // can be waited for again.
        if (waited >= timeout_ms) return -1;
        struct timespec ts = {0, 5 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
}

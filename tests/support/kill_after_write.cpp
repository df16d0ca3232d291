/*
 * Lets a forked child kill itself the moment a chosen write is in place. The definitions of rename
 * and close here stand in for the C library's in the test program; once the child is armed, a
 * successful call hands its path to the condition. The parent learns from the wait status whether
 * the kill happened.
 */
#include "support/kill_after_write.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "support/files.hpp"

namespace {

// Set in the forked child only.
const vorlane::testing::WriteReached* g_reached = nullptr;
// A condition that reads files closes them too; without this flag that close would run the
// condition again, without end.
thread_local bool g_checking = false;

void after_write(const char* path) {
    if (!g_reached || g_checking) return;
    g_checking = true;
    if ((*g_reached)(path)) ::kill(::getpid(), SIGKILL);
    g_checking = false;
}

}  // namespace

extern "C" int rename(const char* from, const char* to) noexcept {
    const int r = ::renameat(AT_FDCWD, from, AT_FDCWD, to);
    if (r == 0) after_write(to);
    return r;
}

extern "C" int close(int fd) {
    if (!g_reached || g_checking) return static_cast<int>(::syscall(SYS_close, fd));
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[4096];
    // Read before the close, as the link goes away with the descriptor; readlink adds no
    // terminator, so one byte is left for it.
    const ssize_t n = ::readlink(link, path, sizeof path - 1);
    const int r = static_cast<int>(::syscall(SYS_close, fd));
    if (r == 0 && n > 0) {
        path[n] = '\0';
        after_write(path);
    }
    return r;
}

namespace vorlane::testing {

bool killed_after_write(const WriteReached& reached, const std::function<void()>& work) {
    return killed_in_child([&] { g_reached = &reached; }, work);
}

bool killed_in_child(const std::function<void()>& arm, const std::function<void()>& work) {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        arm();
        work();
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

bool file_holds(const std::filesystem::path& file, std::string_view needle) {
    auto text = files::read(file);
    return text && text->find(needle) != std::string::npos;
}

}  // namespace vorlane::testing

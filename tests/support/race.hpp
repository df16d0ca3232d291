#pragma once
// Several processes doing one thing at the same instant, for the tests of
// what the inter-process locks must serialise.

#include <sys/prctl.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <vector>

namespace vorlane::testing {

// Forks `n` children that wait on one pipe and are released together; child
// k runs `body(k)` and exits with its value. Returns the children's exit
// codes in order, -1 for a child that did not exit normally.
inline std::vector<int> race_in_processes(int n, const std::function<int(int)>& body) {
    int start[2];
    if (::pipe(start) != 0) return std::vector<int>(static_cast<std::size_t>(n), -1);
    std::vector<pid_t> children;
    for (int k = 0; k < n; ++k) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(start[1]);
            char c;
            while (::read(start[0], &c, 1) < 0 && errno == EINTR) {
            }
            ::_exit(body(k));
        }
        children.push_back(pid);
    }
    ::close(start[0]);
    ::close(start[1]);  // every child sees the end of the pipe at once
    std::vector<int> codes;
    for (pid_t pid : children) {
        int status = 0;
        const bool ok = pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status);
        codes.push_back(ok ? WEXITSTATUS(status) : -1);
    }
    return codes;
}

struct RewriteRace {
    unsigned reads = 0;
    unsigned misses = 0;
    bool writer_ok = false;
};

// Forks a writer that calls `rewrite(i)` for i = 0 .. n-1 (stopping at the
// first false) while this process calls `found()` over and over until the
// writer ends: how many reads were made, how many missed, and whether every
// rewrite succeeded.
inline RewriteRace read_during_rewrites(unsigned n, const std::function<bool(unsigned)>& rewrite,
                                        const std::function<bool()>& found) {
    RewriteRace race;
    const pid_t writer = ::fork();
    if (writer < 0) return race;
    if (writer == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (unsigned i = 0; i < n; ++i)
            if (!rewrite(i)) ::_exit(1);
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(writer, &status, WNOHANG) == 0) {
        if (!found()) ++race.misses;
        ++race.reads;
    }
    race.writer_ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return race;
}

}  // namespace vorlane::testing

#pragma once
// Faults injected into record writers: a writer process killed at varying
// moments while the test reads, and a writer whose file writes fail.

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

namespace vorlane::testing {

// For each round, forks a child that calls `write(i)` for i = 0, 1, 2, ...
// until it is killed, calls `check()` here 100 times the round number while the
// child writes (reads racing the writes), kills the child with SIGKILL at a
// moment that varies from round to round and calls `check()` once more.
inline void interrupt_writer(int rounds, const std::function<void(unsigned)>& write,
                             const std::function<void()>& check) {
    for (int round = 1; round <= rounds; ++round) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (unsigned i = 0;; ++i) write(i);
        }
        for (int k = 0; k < 100 * round; ++k) check();
        ::usleep(static_cast<useconds_t>((round * 1237) % 20000));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        check();
    }
}

// Runs `write` in a forked child whose files cannot grow beyond `max_bytes`
// (a full disk, as far as the writer can tell); returns true when `write`
// reported success. Unlike folder permissions, the limit binds root too.
inline bool write_with_file_size_limit(rlim_t max_bytes, const std::function<bool()>& write) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{max_bytes, max_bytes};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::_exit(write() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace vorlane::testing

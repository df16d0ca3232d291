#pragma once
// Faults injected into record writers: a writer process killed at varying
// moments while the test reads, and a writer whose file writes fail.

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <string>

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

// Runs `write` as write_with_file_size_limit does and returns what it said:
// its error text, empty when it succeeded. The text comes back through a
// pipe, which the limit does not bind.
inline std::string said_with_file_size_limit(rlim_t max_bytes, const std::function<std::string()>& write) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "pipe impossible";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{max_bytes, max_bytes};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const std::string said = write();
        for (std::size_t done = 0; done < said.size();) {
            const ssize_t n = ::write(pipe_fds[1], said.data() + done, said.size() - done);
            if (n <= 0) ::_exit(1);
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string said;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        said.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return said;
}

}  // namespace vorlane::testing

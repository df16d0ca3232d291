#pragma once
// Failures of chosen system calls, for faults that root cannot otherwise
// provoke (chmod always succeeds for root, a folder listing rarely fails):
// a seccomp filter makes each listed call fail with `error` in the calling
// process and its future children. Meant for a forked child only: the
// filter can never be lifted.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <vector>

namespace vorlane::testing {

inline bool fail_syscalls(std::initializer_list<long> calls, int error) {
    std::vector<sock_filter> prog;
    prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0));
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    for (long nr : calls) {
        prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(nr), 0, 1));
        prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<__u32>(error) & SECCOMP_RET_DATA)));
    }
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0;
}

// Runs `body` in a forked child whose listed calls fail with `error` and
// returns the child's exit code: what `body` returned, 3 when the filter
// could not be set, -1 when the child could not start or did not exit.
inline int exit_code_with_failing(std::initializer_list<long> calls, int error, const std::function<int()>& body) {
    const pid_t kid = ::fork();
    if (kid < 0) return -1;
    if (kid == 0) {
        if (!fail_syscalls(calls, error)) ::_exit(3);
        ::_exit(body());
    }
    int status = 0;
    if (::waitpid(kid, &status, 0) != kid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace vorlane::testing

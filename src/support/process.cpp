#include "support/process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "support/system_error.hpp"

extern char** environ;

namespace vorlane::process {

namespace {

// What a message on the start report of a detached program says.
constexpr int kStartedPid = 1;
constexpr int kStartFailed = 2;

// Drains one pipe into a buffer. It polls so that it can be told to give up:
// a descendant that escaped the killed process group may keep the pipe open.
struct Reader {
    int fd = -1;
    std::size_t keep = std::numeric_limits<std::size_t>::max();
    std::string data;
    int error = 0;
    std::atomic<bool> done{false};
    std::atomic<bool> abandon{false};
    std::thread thread;

    void start() {
        thread = std::thread([this] {
            char buf[65536];
            while (!abandon.load()) {
                pollfd p{fd, POLLIN, 0};
                const int r = ::poll(&p, 1, 50);
                if (r < 0) {
                    if (errno == EINTR) continue;
                    error = errno;
                    break;
                }
                if (r == 0) continue;
                const ssize_t n = ::read(fd, buf, sizeof buf);
                if (n < 0) {
                    if (errno == EINTR || errno == EAGAIN) continue;
                    error = errno;
                    break;
                }
                if (n == 0) break;
                const auto room = keep - data.size();
                data.append(buf, std::min(room, static_cast<std::size_t>(n)));
            }
            done.store(true);
        });
    }
    // Waits for the end of the output, at most `limit` when given.
    void finish(std::optional<std::chrono::milliseconds> limit) {
        if (!thread.joinable()) return;
        if (limit) {
            const auto until = std::chrono::steady_clock::now() + *limit;
            while (!done.load() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            abandon.store(true);
        }
        thread.join();
    }
    ~Reader() {
        abandon.store(true);
        if (thread.joinable()) thread.join();
        if (fd >= 0) ::close(fd);
    }
};

std::vector<std::string> build_env(const Command& c) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        const auto eq = kv.find('=');
        const std::string_view key = kv.substr(0, eq);
        bool drop = c.env_set.count(std::string(key)) > 0;
        for (const auto& u : c.env_unset)
            if (u == key) drop = true;
        if (!drop) env.emplace_back(kv);
    }
    for (const auto& [k, v] : c.env_set) env.push_back(k + "=" + v);
    return env;
}

// A command's argument and environment vectors as exec wants them: the
// pointers point into the strings held beside them, so the holder is built
// in place and never copied or moved.
struct ExecVectors {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::vector<char*> argv;
    std::vector<char*> envp;
    explicit ExecVectors(const Command& command) : args{command.program}, env(build_env(command)) {
        args.insert(args.end(), command.args.begin(), command.args.end());
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    ExecVectors(const ExecVectors&) = delete;
    ExecVectors& operator=(const ExecVectors&) = delete;
};

// Only called while the child is not yet reaped, so its pid (and so its
// group id) cannot have been handed to another process.
void kill_group(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

// How long a sweeping keeper is given to end every descendant once asked.
constexpr auto kKeeperSweepLimit = std::chrono::seconds(10);

// Asks an unreaped keeper to end everything it keeps and waits (at most
// `limit`) until it has ended; it is left unreaped.
void ask_keeper_to_end(pid_t keeper, std::chrono::milliseconds limit);

// ---- the groups this process waits on ----------------------------------------

// The keepers `run` started and has not reaped, each the leader of its
// child's group. Once `ending` is set, nobody but `end_all_children` touches
// them: a keeper is reaped only under the mutex while not ending, so a group
// id taken from here is never one the system has handed out again.
struct Children {
    std::mutex mutex;
    std::set<pid_t> live;
    bool ending = false;
};

Children& children() {
    // Never destroyed: threads still waiting on children outlive static
    // destruction when the process ends.
    static Children* c = new Children;
    return *c;
}

std::atomic<bool> ending_now{false};
std::atomic<StartWatcher> start_watcher{nullptr};

// Where a caller of `run` waits once the process is ending: it learns
// nothing of its child's end, so it records nothing about it.
[[noreturn]] void stay_until_the_end() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Reaps a keeper, unless the process is ending (then the caller stays).
void reap(pid_t keeper, int& status) {
    {
        std::unique_lock lock(children().mutex);
        if (children().ending) {
            lock.unlock();
            stay_until_the_end();
        }
        children().live.erase(keeper);
    }
    while (::waitpid(keeper, &status, 0) < 0 && errno == EINTR) {
    }
}

// Calls `visit` with the pid and what /proc/<pid>/stat says of each process
// this /proc shows, until it returns true: true when it did, false when it
// never did, none when /proc cannot be read. Only async-signal-safe calls: a
// keeper that is a copy of a process with threads scans with it too.
template <class Visit>
std::optional<bool> scan_processes(Visit visit) {
    struct Entry {  // the kernel's linux_dirent64
        std::uint64_t ino;
        std::int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
    };
    const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return std::nullopt;
    bool found = false;
    alignas(8) char entries[8192];
    long n = 0;
    while (!found && (n = ::syscall(SYS_getdents64, proc, entries, sizeof entries)) > 0) {
        for (long at = 0; at < n && !found;) {
            const auto* e = reinterpret_cast<const Entry*>(entries + at);
            at += e->reclen;
            const std::string_view name(reinterpret_cast<const char*>(e) + offsetof(Entry, name));
            pid_t pid = 0;
            if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc() || pid <= 0) continue;
            char path[64] = "/proc/";
            std::size_t len = 6;
            for (const char c : name.substr(0, sizeof path - 12)) path[len++] = c;
            for (const char c : std::string_view("/stat")) path[len++] = c;
            path[len] = '\0';
            const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            char buf[1024];
            const ssize_t got = ::read(fd, buf, sizeof buf);
            ::close(fd);
            if (got <= 0) continue;
            const auto st = parse_proc_stat(std::string_view(buf, static_cast<std::size_t>(got)));
            if (st && visit(pid, *st)) found = true;
        }
    }
    ::close(proc);
    return found;
}

// Calls `visit` with what /proc/<pid>/stat says of each process this /proc
// shows and that has not ended, until it returns true; true when it did.
template <class Visit>
bool any_process(Visit visit) {
    return scan_processes([&](pid_t, const ProcStat& st) { return !st.ended() && visit(st); }).value_or(false);
}

// Whether any process of these groups still runs (a zombie has ended).
bool any_member_alive(const std::set<pid_t>& groups) {
    return any_process([&](const ProcStat& st) { return groups.count(st.pgrp) > 0; });
}

// The name a keeper goes by: its starter's pid, so that the starter is not
// taken for gone while one of its keepers lives.
std::string keeper_name(std::uint32_t starter) { return "vk:" + std::to_string(starter); }

// ---- starting a child under its keeper ---------------------------------------

// The signal the keeper receives when the thread that started it dies.
constexpr int kStarterGone = SIGUSR2;
// The signal with which its starter asks the keeper to end everything it
// keeps (the program and, in sweeping mode, every descendant) and itself.
constexpr int kEndAll = SIGUSR1;

void ask_keeper_to_end(pid_t keeper, std::chrono::milliseconds limit) {
    ::kill(keeper, kEndAll);
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        siginfo_t info{};
        const int w = ::waitid(P_PID, static_cast<id_t>(keeper), &info, WEXITED | WNOHANG | WNOWAIT);
        if (w < 0 && errno != EINTR) return;
        if (w == 0 && info.si_pid == keeper) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Everything the keeper and the child need, prepared before the fork: after
// it, only async-signal-safe calls are made.
struct Launch {
    std::vector<std::string> candidates;  // the paths to try, in order
    std::vector<char*> argv;
    std::vector<char*> envp;
    const char* stdout_file = nullptr;
    const char* stderr_file = nullptr;
    const char* cwd = nullptr;
    int out_pipe = -1;  // write ends (a pipe's or the caller's descriptor), or -1 with a file
    int err_pipe = -1;
    int report = -1;  // write end of the start report, closed by exec
    pid_t starter = 0;
    std::string name;  // the keeper's
    bool sweep = false;  // Options::end_descendants
};

// The paths a program name stands for, as `execvp` looks them up in the
// caller's PATH; a name holding a slash is the one path.
std::vector<std::string> candidates_of(const std::string& program) {
    if (program.empty()) return {};
    if (program.find('/') != std::string::npos) return {program};
    const char* path_env = std::getenv("PATH");
    const std::string path = path_env ? path_env : "/bin:/usr/bin";
    std::vector<std::string> out;
    std::size_t at = 0;
    while (true) {
        const auto colon = path.find(':', at);
        std::string dir = path.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
        out.push_back((dir.empty() ? std::string(".") : dir) + "/" + program);
        if (colon == std::string::npos) break;
        at = colon + 1;
    }
    return out;
}

[[noreturn]] void report_and_leave(int report, int error) {
    (void)!::write(report, &error, sizeof error);
    ::_exit(127);
}

void set_default(int sig) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
}

// Puts `fd` on `target`, kept across exec.
bool place(int fd, int target) {
    if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
    return ::dup2(fd, target) == target;
}

// The child: its streams, its folder, default signals, then the program.
[[noreturn]] void exec_child(const Launch& l) {
    for (int sig : {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD, kStarterGone, kEndAll})
        set_default(sig);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    // Every source lifted above the standard streams first, so that placing
    // one never overwrites another.
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in < 0) report_and_leave(l.report, errno);
    int out = l.stdout_file ? ::open(l.stdout_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : l.out_pipe;
    if (out < 0) report_and_leave(l.report, errno);
    int err = l.stderr_file ? ::open(l.stderr_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : l.err_pipe;
    if (err < 0) report_and_leave(l.report, errno);
    in = ::fcntl(in, F_DUPFD_CLOEXEC, 3);
    out = ::fcntl(out, F_DUPFD_CLOEXEC, 3);
    err = ::fcntl(err, F_DUPFD_CLOEXEC, 3);
    if (in < 0 || out < 0 || err < 0) report_and_leave(l.report, errno);
    if (!place(in, 0) || !place(out, 1) || !place(err, 2)) report_and_leave(l.report, errno);
    if (l.cwd != nullptr && ::chdir(l.cwd) != 0) report_and_leave(l.report, errno);
    // Nothing else of the caller's is handed on.
    (void)::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);

    int error = ENOENT;
    bool denied = false;
    for (const auto& path : l.candidates) {
        ::execve(path.c_str(), l.argv.data(), l.envp.data());
        if (errno == EACCES) {
            denied = true;
        } else if (errno != ENOENT && errno != ENOTDIR) {
            error = errno;
            denied = false;
            break;
        }
    }
    report_and_leave(l.report, denied ? EACCES : error);
}

// Ends the keeper as its child ended (`waitid`'s report): the same exit
// status, or the same signal.
[[noreturn]] void end_as(const siginfo_t& ended) {
    if (ended.si_code == CLD_EXITED) ::_exit(ended.si_status);
    const int sig = ended.si_status;
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    set_default(sig);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
    ::kill(::getpid(), sig);
    ::_exit(128 + sig);
}

// Kills every process whose parent is this one, as /proc shows them; false
// when /proc cannot be read.
bool kill_own_children() {
    const pid_t self = ::getpid();
    return scan_processes([self](pid_t pid, const ProcStat& st) {
               // A child is never reaped by anyone but this process: its
               // pid cannot stand for another process yet.
               if (st.ppid == self) ::kill(pid, SIGKILL);
               return false;
           })
        .has_value();
}

// The end of a sweeping keeper's work: its children are killed and reaped
// until it has none. Being a subreaper, it receives every orphan of a
// killed descendant, whatever session or group that one moved to, and
// kills it in the next round.
void end_descendants() {
    for (;;) {
        const bool listed = kill_own_children();
        int status = 0;
        const pid_t reaped = ::waitpid(-1, &status, WNOHANG | __WALL);
        if (reaped > 0) continue;
        if (reaped < 0 && errno == EINTR) continue;
        if (reaped < 0 || !listed) return;  // no child left (or none this keeper can find)
        // Killed, not gone yet.
        const timespec pause{0, 1'000'000};
        ::nanosleep(&pause, nullptr);
    }
}

// The keeper: leads the child's group, starts the child, and waits. It takes
// no signal but its child's end, its starter's death and its starter's
// request to end, which end the whole group: a signal sent to the group (a
// Ctrl-C meant for whoever started it) is left to the child alone. A
// sweeping keeper is a child subreaper, and ends every descendant before it
// ends itself.
[[noreturn]] void keep(const Launch& l) {
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    set_default(SIGCHLD);
    ::setpgid(0, 0);
    ::prctl(PR_SET_NAME, l.name.c_str(), 0, 0, 0);
    ::prctl(PR_SET_PDEATHSIG, kStarterGone, 0, 0, 0);
    if (::getppid() != l.starter) ::kill(0, SIGKILL);  // its starter died before it could be told
    if (l.sweep && ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) report_and_leave(l.report, errno);

    const pid_t child = ::_Fork();
    if (child < 0) report_and_leave(l.report, errno);
    if (child == 0) exec_child(l);
    // The keeper holds nothing open: no pipe of the child's, no descriptor
    // of its starter's.
    (void)::syscall(SYS_close_range, 0U, ~0U, 0U);

    sigset_t wanted;
    sigemptyset(&wanted);
    sigaddset(&wanted, SIGCHLD);
    sigaddset(&wanted, kStarterGone);
    sigaddset(&wanted, kEndAll);
    for (;;) {
        siginfo_t info;
        const int sig = ::sigwaitinfo(&wanted, &info);
        if (sig == SIGCHLD) {
            siginfo_t ended{};
            if (::waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOHANG) == 0 && ended.si_pid == child) {
                if (l.sweep) end_descendants();
                end_as(ended);
            }
        } else if ((sig == kStarterGone && ::getppid() != l.starter) ||
                   (sig == kEndAll && info.si_pid == l.starter)) {
            if (l.sweep) end_descendants();
            ::kill(0, SIGKILL);
        }
    }
}

// ---- the keeper program ----------------------------------------------------

// Where the keeper program is looked for, when nobody chose: beside this
// program, then where the build put it.
constexpr const char* kKeeperName = "vorlane-keeper";

struct KeeperProgram {
    std::mutex mutex;
    bool chosen = false;
    std::string path;  // empty: keepers are copies of this process
};

KeeperProgram& keeper_program() {
    static KeeperProgram* k = new KeeperProgram;
    return *k;
}

bool usable_program(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Looks for the keeper program (the caller holds the lock).
void find_keeper(KeeperProgram& k) {
    k.chosen = true;
    k.path.clear();
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    std::vector<std::string> places;
    if (!ec) places.push_back((self.parent_path() / kKeeperName).string());
#ifdef VORLANE_KEEPER_BIN
    places.push_back(VORLANE_KEEPER_BIN);
#endif
    for (const auto& p : places)
        if (usable_program(p)) {
            k.path = p;
            return;
        }
}

// The keeper program to start, or empty when there is none.
std::string keeper_path() {
    auto& k = keeper_program();
    std::lock_guard lock(k.mutex);
    if (!k.chosen) find_keeper(k);
    return k.path;
}

// The keeper program's arguments: the starter's pid, the working folder, the
// output files (empty: descriptors 1 and 2 are the pipes), "sweep" or
// "keep" (Options::end_descendants), the number of paths to try, those
// paths, then the program's argument vector. Its descriptor 3 is the start
// report.
constexpr int kKeeperFixedArgs = 7;

// Starts the keeper program without copying this process (posix_spawn,
// which shares this process's memory until the exec): a window's process
// maps hundreds of megabytes, and copying its page tables for every short
// tmux call would cost more than all the rest of the window at rest. The
// keeper starts blocked to every signal, leading a group of its own, with
// the pipes and the report on 1, 2 and 3 and nothing else of ours.
std::expected<pid_t, int> spawn_keeper(const std::string& program, const Launch& l,
                                       const std::vector<std::string>& argv) {
    std::vector<std::string> words{program, std::to_string(l.starter), l.cwd ? l.cwd : "",
                                   l.stdout_file ? l.stdout_file : "", l.stderr_file ? l.stderr_file : "",
                                   l.sweep ? "sweep" : "keep", std::to_string(l.candidates.size())};
    words.insert(words.end(), l.candidates.begin(), l.candidates.end());
    words.insert(words.end(), argv.begin(), argv.end());
    std::vector<char*> keeper_argv;
    for (auto& w : words) keeper_argv.push_back(w.data());
    keeper_argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (int e = posix_spawn_file_actions_init(&actions); e != 0) return std::unexpected(e);
    if (int e = posix_spawnattr_init(&attr); e != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return std::unexpected(e);
    }
    // Each source is first lifted above every source and target, so that
    // placing one on 1, 2 or 3 never overwrites another.
    const int sources[3] = {l.out_pipe, l.err_pipe, l.report};
    int high = 3;
    for (int fd : sources) high = std::max(high, fd);
    int e = 0;
    for (int i = 0; i < 3 && e == 0; ++i)
        if (sources[i] >= 0) e = posix_spawn_file_actions_adddup2(&actions, sources[i], high + 1 + i);
    // Standard input, and an output that goes to a file, are the null
    // device until the child opens its own: nothing of ours is held.
    if (e == 0) e = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    for (int i = 0; i < 3 && e == 0; ++i)
        e = sources[i] >= 0 ? posix_spawn_file_actions_adddup2(&actions, high + 1 + i, i + 1)
                            : posix_spawn_file_actions_addopen(&actions, i + 1, "/dev/null", O_WRONLY, 0);
    if (e == 0) e = posix_spawn_file_actions_addclosefrom_np(&actions, 4);
    sigset_t all;
    sigfillset(&all);
    if (e == 0) e = posix_spawnattr_setsigmask(&attr, &all);
    if (e == 0) e = posix_spawnattr_setpgroup(&attr, 0);
    if (e == 0) e = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    if (e == 0) e = ::posix_spawn(&pid, program.c_str(), &actions, &attr, keeper_argv.data(), l.envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (e != 0) return std::unexpected(e);
    return pid;
}

}  // namespace

void use_keeper_program(const std::optional<std::filesystem::path>& program) {
    auto& k = keeper_program();
    std::lock_guard lock(k.mutex);
    if (!program) return find_keeper(k);
    k.chosen = true;
    k.path = usable_program(program->string()) ? program->string() : std::string();
}

int keeper_main(int argc, char** argv) {
    // Only `run` starts it: its report on descriptor 3 is a pipe.
    struct stat report {};
    if (argc < kKeeperFixedArgs + 1 || ::fstat(3, &report) != 0 || !S_ISFIFO(report.st_mode)) {
        static constexpr char refused[] = "vorlane-keeper : ce programme est lancé par vorlane, pas à la main\n";
        (void)!::write(2, refused, sizeof refused - 1);
        return 2;
    }
    Launch l;
    l.report = 3;
    const auto starter = std::strtol(argv[1], nullptr, 10);
    l.starter = static_cast<pid_t>(starter);
    if (argv[2][0] != '\0') l.cwd = argv[2];
    if (argv[3][0] != '\0') l.stdout_file = argv[3]; else l.out_pipe = 1;
    if (argv[4][0] != '\0') l.stderr_file = argv[4]; else l.err_pipe = 2;
    l.sweep = std::string_view(argv[5]) == "sweep";
    const long count = std::strtol(argv[6], nullptr, 10);
    if (count < 0 || count > argc - kKeeperFixedArgs - 1) report_and_leave(l.report, EINVAL);
    for (long i = 0; i < count; ++i) l.candidates.emplace_back(argv[kKeeperFixedArgs + i]);
    for (int i = kKeeperFixedArgs + static_cast<int>(count); i < argc; ++i) l.argv.push_back(argv[i]);
    l.argv.push_back(nullptr);
    for (char** e = environ; e && *e; ++e) l.envp.push_back(*e);
    l.envp.push_back(nullptr);
    l.name = keeper_name(static_cast<std::uint32_t>(l.starter));
    // The child's exec closes the report, the keeper closes it once the
    // child is forked: the reader learns the start at the exec.
    ::fcntl(l.report, F_SETFD, FD_CLOEXEC);
    keep(l);
}

std::optional<ProcStat> parse_proc_stat(std::string_view stat) {
    // "<pid> (<name>) <state> <ppid> <pgrp> ... <start>": the name may hold
    // anything, the last ')' ends it.
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    ProcStat st;
    st.name = stat.substr(open + 1, close - open - 1);
    std::string_view rest = stat.substr(close + 1);
    bool grouped = false;
    // Fields are counted from 1, the pid; the state is the third.
    for (int field = 3; field <= 28; ++field) {
        const auto begin = rest.find_first_not_of(" \n");
        if (begin == std::string_view::npos) break;
        rest.remove_prefix(begin);
        const std::string_view word = rest.substr(0, rest.find_first_of(" \n"));
        rest.remove_prefix(word.size());
        if (field == 3) st.state = word.front();
        if (field == 4) (void)std::from_chars(word.data(), word.data() + word.size(), st.ppid);
        if (field == 5) grouped = std::from_chars(word.data(), word.data() + word.size(), st.pgrp).ec == std::errc();
        if (field == 8) (void)std::from_chars(word.data(), word.data() + word.size(), st.tpgid);
        if (field == 22) {
            std::uint64_t start = 0;
            if (std::from_chars(word.data(), word.data() + word.size(), start).ec == std::errc()) st.start_ticks = start;
        }
        if (field == 28) (void)std::from_chars(word.data(), word.data() + word.size(), st.start_stack);
    }
    if (!grouped) return std::nullopt;
    return st;
}

bool scan_live_processes(const std::function<bool(std::uint32_t pid, const ProcStat& stat)>& visit) {
    return scan_processes([&](pid_t pid, const ProcStat& st) {
               return !st.ended() && visit(static_cast<std::uint32_t>(pid), st);
           }).value_or(false);
}

void watch_starts(StartWatcher watcher) { start_watcher.store(watcher); }

bool keepers_alive(std::uint32_t pid, std::uint64_t start_ticks) {
    const std::string name = keeper_name(pid);
    // A keeper started after its starter; an older one named alike was left
    // by an earlier process of the same pid.
    return any_process(
        [&](const ProcStat& st) { return st.name == name && st.start_ticks.value_or(0) >= start_ticks; });
}

namespace {
struct Cleanups {
    std::mutex mutex;
    std::vector<void (*)()> each;
};
// Never destroyed: the thread that ends the program runs them after `main`
// may have returned.
Cleanups& cleanups() {
    static Cleanups* c = new Cleanups;
    return *c;
}
}  // namespace

void at_children_ended(void (*cleanup)()) {
    std::lock_guard lock(cleanups().mutex);
    cleanups().each.push_back(cleanup);
}

void end_all_children() {
    std::set<pid_t> groups;
    {
        std::lock_guard lock(children().mutex);
        children().ending = true;
        ending_now.store(true);
        groups = children().live;
    }
    // Each keeper ends its own first: a sweeping one also ends what left
    // its group. A keeper that does not answer is killed with its group.
    for (const pid_t g : groups) ::kill(g, kEndAll);
    const auto swept = std::chrono::steady_clock::now() + kKeeperSweepLimit;
    while (any_member_alive(groups) && std::chrono::steady_clock::now() < swept)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
        for (const pid_t g : groups) kill_group(g);
        if (!any_member_alive(groups) || std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::vector<void (*)()> each;
    {
        std::lock_guard lock(cleanups().mutex);
        each = cleanups().each;
    }
    for (auto cleanup : each) cleanup();
}

namespace {

// Where a stop signal is handed to the thread that ends the children. A
// library may start threads of its own before `main` (WebKit's JavaScript
// engine does), with every signal unblocked: a stop signal delivered there
// must not take its default action and end the program before its
// children, so it is caught, wherever it lands, and passed on.
int stop_pipe[2] = {-1, -1};

void on_stop_signal(int sig) {
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(sig);
    (void)!::write(stop_pipe[1], &number, 1);
    errno = saved;
}

}  // namespace

void end_children_on_stop_signals() {
    sigset_t stops;
    sigemptyset(&stops);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, sig);
    // Blocked here, so that every thread this program starts leaves them to
    // the one below.
    ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    if (::pipe2(stop_pipe, O_CLOEXEC) != 0) {
        ::pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
        return;
    }
    try {
        std::thread([stops] {
            ::pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
            unsigned char number = 0;
            while (::read(stop_pipe[0], &number, 1) != 1) {
            }
            end_all_children();
            ::_exit(128 + number);
        }).detach();
    } catch (...) {
        // Without the thread, the signals keep their default action.
        ::pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
        return;
    }
    struct sigaction caught {};
    caught.sa_handler = on_stop_signal;
    caught.sa_mask = stops;  // one at a time
    caught.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        // A signal its starter had ignored (nohup, a background job) stays
        // ignored, as in any program.
        struct sigaction before {};
        if (::sigaction(sig, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
        ::sigaction(sig, &caught, nullptr);
    }
}

namespace {

void ignore_signal(int sig) {
    struct sigaction ignored {};
    ignored.sa_handler = SIG_IGN;
    sigemptyset(&ignored.sa_mask);
    ::sigaction(sig, &ignored, nullptr);
}

}  // namespace

void ignore_file_size_signal() { ignore_signal(SIGXFSZ); }

void ignore_broken_pipe_signal() { ignore_signal(SIGPIPE); }

std::expected<Output, Error> run(const Command& command, const Options& options) {
    using clock = std::chrono::steady_clock;
    int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, report[2] = {-1, -1};
    auto close_fd = [](int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    };
    auto close_all = [&] {
        close_fd(out_pipe[0]); close_fd(out_pipe[1]);
        close_fd(err_pipe[0]); close_fd(err_pipe[1]);
        close_fd(report[0]); close_fd(report[1]);
    };
    auto start_error = [&](int e) {
        close_all();
        return std::unexpected(Error{Error::Kind::Start, syserr::text(e)});
    };
    // An output given as a descriptor is passed on as the pipe's write end
    // would be; it stays the caller's.
    const bool out_to_fd = !command.stdout_file && command.stdout_fd;
    const bool err_to_fd = !command.stderr_file && command.stderr_fd;
    if (!command.stdout_file && !out_to_fd && ::pipe2(out_pipe, O_CLOEXEC) != 0) return start_error(errno);
    if (!command.stderr_file && !err_to_fd && ::pipe2(err_pipe, O_CLOEXEC) != 0) return start_error(errno);
    if (::pipe2(report, O_CLOEXEC) != 0) return start_error(errno);

    std::vector<std::string> argv_s;
    argv_s.push_back(command.program);
    argv_s.insert(argv_s.end(), command.args.begin(), command.args.end());
    std::vector<std::string> env_s = build_env(command);
    const std::string stdout_file = command.stdout_file ? command.stdout_file->string() : std::string();
    const std::string stderr_file = command.stderr_file ? command.stderr_file->string() : std::string();
    const std::string cwd = command.cwd ? command.cwd->string() : std::string();
    Launch launch;
    launch.candidates = candidates_of(command.program);
    for (auto& a : argv_s) launch.argv.push_back(a.data());
    launch.argv.push_back(nullptr);
    for (auto& e : env_s) launch.envp.push_back(e.data());
    launch.envp.push_back(nullptr);
    if (command.stdout_file) launch.stdout_file = stdout_file.c_str();
    if (command.stderr_file) launch.stderr_file = stderr_file.c_str();
    if (command.cwd) launch.cwd = cwd.c_str();
    launch.out_pipe = out_to_fd ? *command.stdout_fd : out_pipe[1];
    launch.err_pipe = err_to_fd ? *command.stderr_fd : err_pipe[1];
    launch.report = report[1];
    launch.starter = ::getpid();
    launch.name = keeper_name(static_cast<std::uint32_t>(launch.starter));
    launch.sweep = options.end_descendants;

    pid_t pid = -1;
    {
        std::unique_lock lock(children().mutex);
        if (children().ending) {
            lock.unlock();
            close_all();
            stay_until_the_end();
        }
        // The keeper program may also have gone since it was found (a new
        // build replacing it): a copy of this process then does its work.
        const std::string keeper = keeper_path();
        if (auto spawned = keeper.empty() ? std::unexpected(ENOENT) : spawn_keeper(keeper, launch, argv_s)) {
            pid = *spawned;
        } else {
            // Without the keeper program, the keeper is a copy of this
            // process: the same work, at the price of the copy.
            pid = ::_Fork();
            if (pid == 0) keep(launch);
            if (pid < 0) {
                const int e = errno;
                lock.unlock();
                return start_error(e);
            }
        }
        children().live.insert(pid);
    }
    // Set here too, so that the group exists before anything is sent to it.
    ::setpgid(pid, pid);
    if (const auto watcher = start_watcher.load()) watcher(pid, argv_s);
    close_fd(out_pipe[1]);
    close_fd(err_pipe[1]);
    close_fd(report[1]);
    // The start report ends when the program runs (its end closed by exec)
    // or carries why it could not start.
    int failed = 0;
    while (true) {
        int e = 0;
        const ssize_t n = ::read(report[0], &e, sizeof e);
        if (n < 0 && errno == EINTR) continue;
        if (n == static_cast<ssize_t>(sizeof e)) failed = e;
        break;
    }
    close_fd(report[0]);
    if (failed != 0) {
        int status = 0;
        kill_group(pid);
        reap(pid, status);
        return start_error(failed);
    }

    Reader out_reader, err_reader;
    if (out_pipe[0] >= 0) {
        out_reader.fd = out_pipe[0];
        out_reader.keep = options.max_capture;
        out_pipe[0] = -1;
        out_reader.start();
    }
    if (err_pipe[0] >= 0) {
        err_reader.fd = err_pipe[0];
        err_reader.keep = options.max_capture;
        err_pipe[0] = -1;
        err_reader.start();
    }

    const auto start = clock::now();
    while (true) {
        if (ending_now.load()) stay_until_the_end();
        // The clock and the cancel are read before the child is looked at,
        // never after: a caller stopped (Ctrl-Z) or starved past the limit
        // between a look and its clock would otherwise tell a child that had
        // long ended as timed out. A child that has ended by its look is
        // taken as ended, however late that look comes.
        const bool cancelled = options.cancel && options.cancel();
        const bool late = clock::now() - start >= options.limit;
        int status = 0;
        siginfo_t info{};
        const int w = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (w < 0 && errno != EINTR) {
            const int e = errno;
            kill_group(pid);
            reap(pid, status);
            return std::unexpected(Error{Error::Kind::Wait, syserr::text(e)});
        }
        if (w == 0 && info.si_pid == pid) {
            // The child has ended. Whatever it left running in its group is
            // killed before it is reaped, so no background descendant keeps
            // the caller waiting on a pipe.
            kill_group(pid);
            reap(pid, status);
            out_reader.finish(options.drain_after_kill);
            err_reader.finish(options.drain_after_kill);
            if (out_reader.error) return std::unexpected(Error{Error::Kind::Read, syserr::text(out_reader.error)});
            if (err_reader.error) return std::unexpected(Error{Error::Kind::Read, syserr::text(err_reader.error)});
            Output o;
            o.out = std::move(out_reader.data);
            o.err = std::move(err_reader.data);
            if (WIFEXITED(status)) {
                o.exit_code = WEXITSTATUS(status);
            } else if (WIFSIGNALED(status)) {
                o.signal = WTERMSIG(status);
            }
            return o;
        }
        if (cancelled || late) {
            // A sweeping keeper ends the descendants that left its group
            // first; the group kill stays for a keeper that cannot.
            if (options.end_descendants) ask_keeper_to_end(pid, kKeeperSweepLimit);
            kill_group(pid);
            reap(pid, status);
            out_reader.finish(options.drain_after_kill);
            err_reader.finish(options.drain_after_kill);
            if (cancelled) return std::unexpected(Error{Error::Kind::Cancelled, "commande annulee"});
            const auto secs = std::chrono::duration_cast<std::chrono::seconds>(options.limit).count();
            return std::unexpected(
                Error{Error::Kind::TimedOut, "commande expiree apres " + std::to_string(secs) + " s"});
        }
        std::this_thread::sleep_for(options.poll);
    }
}

namespace {

// For a detached process, between its fork and its exec: a session of its
// own, the signals its starter blocked or ignored back to their default, and
// its three standard streams on the null device. 0, or the errno.
int enter_quiet_session() {
    if (::setsid() < 0) return errno;
    for (int sig : {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGALRM}) set_default(sig);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) return errno;
    for (int fd = 0; fd < 3; ++fd)
        if (::dup2(null, fd) < 0) return errno;
    return 0;
}

// What the watcher of an `AfterDeath` reads on its pipe when told to leave.
constexpr char kDisarmed = 'd';

// The watcher of an `AfterDeath`, a copy of its starter: it waits for the
// pipe's end (its starter gone) or a word (told to leave), then runs the
// command. Only async-signal-safe calls: its starter may have threads.
[[noreturn]] void watch_for_death(int read_end, int write_end, const Launch& l, unsigned seconds) {
    ::close(write_end);
    // Lifted above the standard streams before they are replaced.
    const int watched = ::fcntl(read_end, F_DUPFD_CLOEXEC, 10);
    if (watched < 0 || enter_quiet_session() != 0) ::_exit(1);
    if (::dup2(watched, 3) != 3) ::_exit(1);
    ::close_range(4, ~0U, 0);
    ::prctl(PR_SET_NAME, l.name.c_str(), 0, 0, 0);
    char word = 0;
    for (;;) {
        const ssize_t n = ::read(3, &word, 1);
        if (n == 1) ::_exit(0);
        if (n == 0) break;
        if (errno != EINTR) ::_exit(1);
    }
    ::close(3);
    // Its limit outlives the exec: a command that hangs is killed by it.
    ::alarm(seconds);
    for (const auto& path : l.candidates) ::execve(path.c_str(), l.argv.data(), l.envp.data());
    ::_exit(127);
}

}  // namespace

std::expected<AfterDeath, std::string> AfterDeath::arm(const Command& command, std::chrono::seconds limit) {
    ExecVectors exec(command);
    Launch launch;
    launch.candidates = candidates_of(command.program);
    launch.argv = exec.argv;
    launch.envp = exec.envp;
    launch.name = "vw:" + std::to_string(::getpid());
    const auto seconds = static_cast<unsigned>(std::clamp<std::int64_t>(limit.count(), 1, 3600));
    int link[2];
    if (::pipe2(link, O_CLOEXEC) != 0) return std::unexpected(syserr::text(errno));
    const pid_t middle = ::fork();
    if (middle < 0) {
        const int e = errno;
        ::close(link[0]);
        ::close(link[1]);
        return std::unexpected(syserr::text(e));
    }
    if (middle == 0) {
        // The watcher is no child of this process: nothing waits for it,
        // and nothing that ends this process's children ends it.
        const pid_t watcher = ::fork();
        if (watcher == 0) watch_for_death(link[0], link[1], launch, seconds);
        ::_exit(watcher > 0 ? 0 : 1);
    }
    ::close(link[0]);
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ::close(link[1]);
        return std::unexpected(syserr::text(ECHILD));
    }
    return AfterDeath(link[1]);
}

AfterDeath::AfterDeath(AfterDeath&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

AfterDeath::~AfterDeath() {
    if (fd_ < 0) return;
    // A pipe's buffer always has room for one byte nobody else writes.
    (void)!::write(fd_, &kDisarmed, 1);
    ::close(fd_);
}

std::expected<pid_t, std::string> spawn_detached(const Command& command) {
    // Everything the children need is prepared before fork: between fork and
    // exec only async-signal-safe calls are made.
    ExecVectors exec(command);
    auto& argv = exec.argv;
    auto& envp = exec.envp;
    const std::string cwd = command.cwd ? command.cwd->string() : std::string();

    // The program's start is reported back through a pipe closed by exec:
    // the intermediate process sends the program's pid, and the program an
    // errno when it could not start. Each message is two ints (what, value),
    // written whole: far below the pipe's atomic size.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(syserr::text(errno));
    const pid_t middle = ::fork();
    if (middle < 0) {
        const int e = errno;
        ::close(report[0]);
        ::close(report[1]);
        return std::unexpected(syserr::text(e));
    }
    if (middle == 0) {
        auto give_up = [&](int e) {
            const int message[2] = {kStartFailed, e};
            (void)!::write(report[1], message, sizeof message);
            ::_exit(127);
        };
        const pid_t pid = ::fork();
        if (pid < 0) give_up(errno);
        if (pid > 0) {
            const int message[2] = {kStartedPid, static_cast<int>(pid)};
            (void)!::write(report[1], message, sizeof message);
            ::_exit(0);
        }
        if (const int e = enter_quiet_session(); e != 0) give_up(e);
        // Keep only the report pipe (as descriptor 3, closed by exec) beyond
        // the standard streams.
        if (::dup2(report[1], 3) < 0 || ::fcntl(3, F_SETFD, FD_CLOEXEC) < 0) give_up(errno);
        report[1] = 3;
        ::close_range(4, ~0U, 0);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) give_up(errno);
        ::execve(argv[0], argv.data(), envp.data());
        give_up(errno);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    pid_t started = -1;
    int failed = 0;
    while (true) {
        int message[2] = {0, 0};
        const ssize_t n = ::read(report[0], message, sizeof message);
        if (n < 0 && errno == EINTR) continue;
        if (n != static_cast<ssize_t>(sizeof message)) break;
        if (message[0] == kStartedPid) started = message[1];
        if (message[0] == kStartFailed) failed = message[1];
    }
    ::close(report[0]);
    if (failed != 0) return std::unexpected(syserr::text(failed));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || started <= 0) return std::unexpected(syserr::text(ECHILD));
    return started;
}

bool run_at_end(const Command& command, std::chrono::nanoseconds limit) {
    ExecVectors exec(command);
    auto& argv = exec.argv;
    auto& envp = exec.envp;

    // Its own group, its signals as a program expects them, its three
    // streams on the null device: nothing of the ending process reaches it.
    posix_spawnattr_t attr;
    if (::posix_spawnattr_init(&attr) != 0) return false;
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    ::posix_spawnattr_setpgroup(&attr, 0);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0) {
        ::posix_spawnattr_destroy(&attr);
        return false;
    }
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int started = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    if (started != 0) return false;

    const auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (true) {
        const pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) break;
        if (w < 0 && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() >= until) {
            kill_group(pid);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::expected<Output, Error> run(const Command& command, std::chrono::nanoseconds limit) {
    Options o;
    o.limit = limit;
    return run(command, o);
}

}  // namespace vorlane::process

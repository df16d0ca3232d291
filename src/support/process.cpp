#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

extern char** environ;

namespace vorlane::process {

namespace {

// What a message on the start report of a detached program says.
constexpr int kStartedPid = 1;
constexpr int kStartFailed = 2;

std::string errno_text(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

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

struct FileActions {
    posix_spawn_file_actions_t fa;
    FileActions() { posix_spawn_file_actions_init(&fa); }
    ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};
struct SpawnAttr {
    posix_spawnattr_t at;
    SpawnAttr() { posix_spawnattr_init(&at); }
    ~SpawnAttr() { posix_spawnattr_destroy(&at); }
};

// Only called while the child is not yet reaped, so its pid (and so its
// group id) cannot have been handed to another process.
void kill_group(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

}  // namespace

std::expected<Output, Error> run(const Command& command, const Options& options) {
    using clock = std::chrono::steady_clock;
    int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    auto close_fd = [](int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    };
    auto close_all = [&] {
        close_fd(out_pipe[0]); close_fd(out_pipe[1]);
        close_fd(err_pipe[0]); close_fd(err_pipe[1]);
    };
    if (!command.stdout_file && ::pipe2(out_pipe, O_CLOEXEC) != 0)
        return std::unexpected(Error{Error::Kind::Start, errno_text(errno)});
    if (!command.stderr_file && ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        const int e = errno;
        close_all();
        return std::unexpected(Error{Error::Kind::Start, errno_text(e)});
    }

    FileActions fa;
    posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
    if (command.stdout_file)
        posix_spawn_file_actions_addopen(&fa.fa, 1, command.stdout_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    else
        posix_spawn_file_actions_adddup2(&fa.fa, out_pipe[1], 1);
    if (command.stderr_file)
        posix_spawn_file_actions_addopen(&fa.fa, 2, command.stderr_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    else
        posix_spawn_file_actions_adddup2(&fa.fa, err_pipe[1], 2);
    if (command.cwd) posix_spawn_file_actions_addchdir_np(&fa.fa, command.cwd->c_str());

    SpawnAttr attr;
    posix_spawnattr_setpgroup(&attr.at, 0);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr.at, &none);
    sigset_t dfl;
    sigemptyset(&dfl);
    sigaddset(&dfl, SIGPIPE);
    sigaddset(&dfl, SIGINT);
    sigaddset(&dfl, SIGTERM);
    sigaddset(&dfl, SIGQUIT);
    posix_spawnattr_setsigdefault(&attr.at, &dfl);
    posix_spawnattr_setflags(&attr.at, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argv_s;
    argv_s.push_back(command.program);
    argv_s.insert(argv_s.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = build_env(command);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, command.program.c_str(), &fa.fa, &attr.at, argv.data(), envp.data());
    close_fd(out_pipe[1]);
    close_fd(err_pipe[1]);
    if (rc != 0) {
        close_all();
        return std::unexpected(Error{Error::Kind::Start, errno_text(rc)});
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
        int status = 0;
        siginfo_t info{};
        const int w = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (w < 0 && errno != EINTR) {
            const int e = errno;
            kill_group(pid);
            ::waitpid(pid, &status, 0);
            return std::unexpected(Error{Error::Kind::Wait, errno_text(e)});
        }
        if (w == 0 && info.si_pid == pid) {
            // The child has ended. Whatever it left running in its group is
            // killed before it is reaped, so no background descendant keeps
            // the caller waiting on a pipe.
            kill_group(pid);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            out_reader.finish(options.drain_after_kill);
            err_reader.finish(options.drain_after_kill);
            if (out_reader.error) return std::unexpected(Error{Error::Kind::Read, errno_text(out_reader.error)});
            if (err_reader.error) return std::unexpected(Error{Error::Kind::Read, errno_text(err_reader.error)});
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
        const bool cancelled = options.cancel && options.cancel();
        const auto elapsed = clock::now() - start;
        if (cancelled || elapsed >= options.limit) {
            kill_group(pid);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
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

std::expected<pid_t, std::string> spawn_detached(const Command& command) {
    // Everything the children need is prepared before fork: between fork and
    // exec only async-signal-safe calls are made.
    std::vector<std::string> args{command.program};
    args.insert(args.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env = build_env(command);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string cwd = command.cwd ? command.cwd->string() : std::string();

    // The program's start is reported back through a pipe closed by exec:
    // the intermediate process sends the program's pid, and the program an
    // errno when it could not start. Each message is two ints (what, value),
    // written whole: far below the pipe's atomic size.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
    const pid_t middle = ::fork();
    if (middle < 0) {
        const int e = errno;
        ::close(report[0]);
        ::close(report[1]);
        return std::unexpected(errno_text(e));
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
        if (::setsid() < 0) give_up(errno);
        const int null = ::open("/dev/null", O_RDWR);
        if (null < 0) give_up(errno);
        for (int fd = 0; fd < 3; ++fd)
            if (::dup2(null, fd) < 0) give_up(errno);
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
    if (failed != 0) return std::unexpected(errno_text(failed));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || started <= 0) return std::unexpected(errno_text(ECHILD));
    return started;
}

std::expected<Output, Error> run(const Command& command, std::chrono::nanoseconds limit) {
    Options o;
    o.limit = limit;
    return run(command, o);
}

}  // namespace vorlane::process

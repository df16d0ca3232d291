/*
 * Runs a child program through posix_spawnp and lets a test follow its output and its end. The
 * constructor wires the child's descriptors and, when output is captured, starts a thread that
 * moves the pipe into out_; the methods that wait for text sleep on grew_ until it holds what they
 * seek. mutex_ guards out_ and out_closed_, which that thread shares with the callers. wait() and
 * kill() record a reaped child in status_, and the destructor checks it so as not to reap twice.
 */
#include "support/background.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vorlane::testing {

namespace {

// The test's environment with `extra` added or replacing.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& extra) {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // The name is the part before the first '=': "PATH=/bin" is left out when `extra` has
        // PATH, so the child gets one entry for it.
        if (!extra.count(entry.substr(0, entry.find('=')))) out.push_back(entry);
    }
    for (const auto& [name, value] : extra) out.push_back(name + "=" + value);
    return out;
}

// The pointers lead into the strings' own buffers, so `texts` must outlive the result unchanged;
// the closing null marks the end for posix_spawnp.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

BackgroundProcess::BackgroundProcess(BackgroundOptions options) {
    int out_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    const std::string err_file = (dir_ / "stderr").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (options.capture_out)
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The actions run in the order they were added, so a target number must not be the source of a
    // later pair: that source would already be overwritten.
    for (const auto& [from, to] : options.pass_fds) posix_spawn_file_actions_adddup2(&actions, from, to);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 stands for the child's own pid, which lets the destructor signal -pid_.
    posix_spawnattr_setpgroup(&attributes, 0);

    auto env = environment_with(options.env);
    auto argv = pointers(options.argv);
    auto envp = pointers(env);
    const int rc = ::posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(out_pipe[1]);
    if (rc != 0) {
        pid_ = -1;
        ::close(out_pipe[0]);
        ADD_FAILURE() << options.argv[0] << " could not be started: " << std::strerror(rc);
        return;
    }
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (!options.capture_out) {
        ::close(out_pipe[0]);
        out_closed_ = true;
        return;
    }
    // `fd` is copied because out_pipe goes with the constructor. The parent's write end is closed
    // by now, so read() can reach end of file once the child's copies are gone.
    reader_ = std::thread([this, fd = out_pipe[0]] {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            std::lock_guard lock(mutex_);
            if (n <= 0) {
                out_closed_ = true;
                grew_.notify_all();
                break;
            }
            out_.append(buffer, static_cast<std::size_t>(n));
            grew_.notify_all();
        }
        ::close(fd);
    });
}

BackgroundProcess::~BackgroundProcess() {
    if (pid_ > 0) {
        if (!status_) {
            ::kill(-pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        } else {
            // The leader is gone; what it left in its group goes too.
            ::kill(-pid_, SIGKILL);
        }
    }
    if (pidfd_ >= 0) ::close(pidfd_);
    // The thread ends at end of file, so this join has to follow the killing of the group that
    // holds the pipe open.
    if (reader_.joinable()) reader_.join();
}

std::string BackgroundProcess::out() const {
    std::lock_guard lock(mutex_);
    return out_;
}

std::string BackgroundProcess::err() const { return read_file(dir_ / "stderr"); }

bool BackgroundProcess::wait_for_output(const std::string& needle, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate also holds when output closes, so the second search, still under the lock,
    // tells a find from a close.
    return grew_.wait_for(lock, limit, [&] { return out_.find(needle) != std::string::npos || out_closed_; }) &&
           out_.find(needle) != std::string::npos;
}

bool BackgroundProcess::wait_for_line(const std::string& needle, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    const auto whole = [&] {
        const auto at = out_.find(needle);
        // With the needle "ready", the text "ready on 80" does not count until a newline follows
        // it.
        return at != std::string::npos && out_.find('\n', at + needle.size()) != std::string::npos;
    };
    return grew_.wait_for(lock, limit, [&] { return whole() || out_closed_; }) && whole();
}

std::optional<int> BackgroundProcess::wait(std::chrono::milliseconds limit) {
    if (status_ || pid_ <= 0) return status_;
    if (pidfd_ >= 0) {
        pollfd p{pidfd_, POLLIN, 0};
        // A pidfd turns readable when its process ends, so the waitpid below then returns at once.
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    }
    int status = 0;
    if (::waitpid(pid_, &status, pidfd_ >= 0 ? 0 : WNOHANG) != pid_) return std::nullopt;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return status_;
}

void BackgroundProcess::kill() {
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    if (::waitpid(pid_, &status, 0) == pid_) status_ = -1;
}

}  // namespace vorlane::testing

#include "support/person_at_pane.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "pilot/tmux_pane.hpp"

namespace vorlane::testing {

namespace fs = std::filesystem;

// The key typed after the person's keys, as tmux names it and as an
// xterm terminal sends it.
constexpr std::string_view FENCE_NAME = "F12";
constexpr std::string_view FENCE_KEY = "\033[24~";
// How long tmux is waited for to pass the keys on (in 50 ms steps) before
// the command gives up and returns all the same: less than vorlane allows
// a tmux call, so that a hooked command of vorlane's is never told silent
// because of the wait.
constexpr int FENCE_STEPS = (static_cast<int>(pilot::TMUX_LIMIT_SECONDS) - 3) * 20;

PersonAtPane::PersonAtPane(PrivateTmux& tmux, const std::string& session, int width, int height) {
    terminal_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(terminal_, 0);
    if (terminal_ < 0) return;
    ::grantpt(terminal_);
    ::unlockpt(terminal_);
    const std::string side = ::ptsname(terminal_);
    const winsize size{static_cast<unsigned short>(height + 1), static_cast<unsigned short>(width), 0, 0};
    ::ioctl(terminal_, TIOCSWINSZ, &size);
    const std::string program = program_on_path("tmux");
    pid_ = ::fork();
    if (pid_ == 0) {
        ::setsid();
        const int fd = ::open(side.c_str(), O_RDWR);
        if (fd < 0) ::_exit(127);
        ::ioctl(fd, TIOCSCTTY, 0);
        ::dup2(fd, 0);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        if (fd > 2) ::close(fd);
        ::setenv("TERM", "xterm-256color", 1);
        ::execl(program.c_str(), "tmux", "attach-session", "-t", session.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // What tmux draws for its client is read and dropped, so that it never
    // blocks on a full terminal.
    // What reaches the relay is typed at the terminal.
    fifo_ = dir_ / "keys";
    EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    relay_ = ::open(fifo_.c_str(), O_RDWR | O_NONBLOCK);
    EXPECT_GE(relay_, 0);
    drain_ = std::thread([this] {
        char buffer[65536];
        while (!done_) {
            pollfd p[2] = {{terminal_, POLLIN, 0}, {relay_, POLLIN, 0}};
            if (::poll(p, 2, 50) <= 0) continue;
            if ((p[0].revents & POLLIN) && ::read(terminal_, buffer, sizeof buffer) <= 0) break;
            if (p[1].revents & POLLIN) {
                const ssize_t got = ::read(relay_, buffer, sizeof buffer);
                if (got > 0 && ::write(terminal_, buffer, static_cast<std::size_t>(got)) != got) break;
            }
        }
        relay_broken_ = !done_;
    });
    EXPECT_TRUE(tmux.wait_for_format(session, "#{session_attached}", "1")) << "the client never attached";
    // tmux handles a client's keys in the order they came: once it has run
    // the binding of a key typed after the person's, their keys have gone
    // on to the pane. F12 is bound in the root table, which tmux also
    // tries when a pane's mode has no binding for it. The keys reach tmux
    // in one burst, which it would take for a paste, running no binding:
    // a person types slower than that, so the session tells no paste.
    tmux.tmux({"set-option", "-t", session, "assume-paste-time", "0"});
    fence_ = dir_ / "fence";
    log_ = dir_ / "log";
    session_ = session;
    tmux.tmux({"bind-key", "-n", std::string(FENCE_NAME), "run-shell", "-b", "touch '" + fence_.string() + "'"});
}

PersonAtPane::~PersonAtPane() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    done_ = true;
    if (drain_.joinable()) drain_.join();
    if (terminal_ >= 0) ::close(terminal_);
    if (relay_ >= 0) ::close(relay_);
}

std::string PersonAtPane::typing_command(std::string_view keys) const {
    // Every byte as an octal escape of printf: no quoting of the keys
    // reaches tmux or the shell.
    std::string format;
    for (unsigned char c : std::string(keys) + std::string(FENCE_KEY)) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\%03o", c);
        format += escaped;
    }
    const std::string fence = fence_.string();
    const std::string log = log_.string();
    return "run-shell 'rm -f " + fence + "; printf \"" + format + "\" > " + fifo_.string() + " && echo typed >> " +
           log + "; i=0; while [ ! -e " + fence + " ] && [ $i -lt " + std::to_string(FENCE_STEPS) +
           " ]; do sleep 0.05; i=$((i+1)); done; if [ -e " + fence + " ]; then echo passed on >> " + log +
           "; else echo not passed on >> " + log + "; fi'";
}

std::string PersonAtPane::report(PrivateTmux& tmux) const {
    std::error_code ec;
    const std::string steps = fs::is_regular_file(log_, ec) ? read_file(log_) : "(no typing command ran)\n";
    return "person's keys: " + steps + "attached clients of " + session_ + ": " +
           tmux.tmux({"display-message", "-p", "-t", session_, "#{session_attached}"}) +
           "relay: " + (relay_broken_ ? "broken" : "working") + "\n";
}

void PersonAtPane::type(std::string_view keys) {
    EXPECT_EQ(::write(terminal_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
}

SlowTmux::SlowTmux(double seconds) {
    const std::string real = program_on_path("tmux");
    const fs::path script = dir_ / "tmux";
    write_file(script, "#!/bin/sh\nsleep " + std::to_string(seconds) + "\nexec '" + real + "' \"$@\"\n");
    fs::permissions(script, fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    env_.set("PATH", dir_.path().string() + ":" + (path ? path : ""));
}

}  // namespace vorlane::testing

#pragma once
// A program that a test keeps running beside it (a server, a browser): started
// in its own process group, its standard output gathered as it comes, its
// standard error kept in a file, and the whole group killed and reaped when
// the object goes.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "support/fixtures.hpp"

namespace vorlane::testing {

struct BackgroundOptions {
    std::vector<std::string> argv = {};              // the program (looked up on PATH) and its arguments
    std::map<std::string, std::string> env = {};     // added to the test's environment, or replacing
    std::vector<std::pair<int, int>> pass_fds = {};  // {descriptor of the test, number it gets in the child}
    // False sends standard output to the null device (for a program whose
    // helpers could keep it open after it ends).
    bool capture_out = true;
};

class BackgroundProcess {
public:
    // Starts the program; a failure to start is a test failure (running() is then false).
    explicit BackgroundProcess(BackgroundOptions options);
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    bool started() const { return pid_ > 0; }
    // The program's pid, which is also its process group's id.
    pid_t pid() const { return pid_; }
    // Standard output so far.
    std::string out() const;
    std::string err() const;
    // Waits until standard output holds `needle` (true), or the program closes
    // it or `limit` runs out (false).
    bool wait_for_output(const std::string& needle, std::chrono::milliseconds limit = kHangLimit);
    // The same, but only once the line holding `needle` is whole (its newline
    // read too): a line can reach the reader in two pieces.
    bool wait_for_line(const std::string& needle, std::chrono::milliseconds limit = kHangLimit);
    // Waits up to `limit` for the program to end; its exit status (-1 for a signal), or nothing.
    std::optional<int> wait(std::chrono::milliseconds limit);
    // Sends SIGKILL to the program alone (not its group) and reaps it: a
    // crash, whose children stay behind.
    void kill();

private:
    TempDir dir_;
    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::optional<int> status_;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable grew_;
    std::string out_;
    bool out_closed_ = false;
};

}  // namespace vorlane::testing

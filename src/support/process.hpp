#pragma once
// The one way the code starts an outside program: an argument vector (never a
// shell string unless the caller asks for `sh -lc`), standard input from the
// null device, both outputs drained while the child runs, the child in its own
// process group, and the whole group killed and reaped at the time limit or on
// cancellation.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vorlane::process {

struct Command {
    std::string program;  // a name looked up on PATH, or a path
    std::vector<std::string> args;
    std::optional<std::filesystem::path> cwd;
    std::map<std::string, std::string> env_set;  // added or replaced
    std::vector<std::string> env_unset;
    // When set, the output goes to this file (created or truncated, 0600)
    // instead of being captured.
    std::optional<std::filesystem::path> stdout_file;
    std::optional<std::filesystem::path> stderr_file;
};

struct Output {
    std::string out;
    std::string err;
    int exit_code = -1;  // -1 when ended by a signal
    int signal = 0;
    bool success() const { return exit_code == 0; }
};

struct Options {
    std::chrono::nanoseconds limit = std::chrono::seconds(8);
    std::chrono::milliseconds poll = std::chrono::milliseconds(40);
    // Asked at every poll; true ends the run like a time-out but as Cancelled.
    std::function<bool()> cancel;
    // How long to wait for the output readers once the group is killed; a
    // descendant that left the group and keeps a pipe open is abandoned then.
    std::chrono::milliseconds drain_after_kill = std::chrono::milliseconds(500);
    // At most this many bytes of each output are kept; the rest is still
    // drained (so the child never blocks on a full pipe) but dropped.
    std::size_t max_capture = std::numeric_limits<std::size_t>::max();
};

struct Error {
    enum class Kind { Start, Wait, Read, TimedOut, Cancelled };
    Kind kind;
    std::string message;
};

// Runs the command to its end, its limit or its cancellation.
// TimedOut carries "commande expiree apres {} s" with the limit's whole seconds.
std::expected<Output, Error> run(const Command& command, const Options& options);

// Convenience: a limit only.
std::expected<Output, Error> run(const Command& command, std::chrono::nanoseconds limit);

// Starts `command.program` (a path, not looked up on PATH) in a session of
// its own, its three standard streams on the null device and no other
// descriptor of the caller inherited, and returns once the program is
// running, never waiting for it: its parent is an intermediate process that
// ends at once, so it outlives the caller and leaves no zombie behind. The
// output files of `command` are not used. Returns the program's pid; fails
// with the system's error text when the program cannot be started.
std::expected<pid_t, std::string> spawn_detached(const Command& command);

}  // namespace vorlane::process

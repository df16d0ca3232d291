#pragma once
// The one way the code starts an outside program: an argument vector (never a
// shell string unless the caller asks for `sh -lc`), standard input from the
// null device, both outputs drained while the child runs, the child in its own
// process group, and the whole group killed and reaped at the time limit or on
// cancellation.
//
// Each group is led by a small keeper, the program "vorlane-keeper" (found
// beside this program, else where the build put it; without it, a copy of
// this process does the same work), that starts the program and waits for
// it: it ends with the program's own status, and when the thread that
// started it dies (this process killed, even by SIGKILL), it kills its whole
// group. So no child outlives its starter by more than the
// moment the keeper needs to act, and until the keepers are gone the starter
// is not taken for gone (`keepers_alive`): nothing waiting for it to end
// (a resume of its run) starts beside a child it left.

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
    // When set (and no file is), the output goes to this descriptor, open for
    // writing, which the caller keeps and closes: the child is handed the
    // very file the caller holds, never a path it opens again.
    std::optional<int> stdout_fd;
    std::optional<int> stderr_fd;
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
    // For code nobody vouches for: every process it starts ends with it.
    // The keeper becomes a child subreaper, so a descendant that leaves the
    // group (a session of its own, a double fork) is still the keeper's once
    // orphaned; when the program ends, runs out of time or is cancelled, the
    // keeper kills and reaps every descendant before `run` returns. Off for
    // programs that may rightly leave a server behind (tmux starts its own).
    bool end_descendants = false;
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

// Told of each program `run` starts: the pid `run` reaps it by (its
// keeper's) and its arguments, program first. For tests that follow the
// children of the code they drive; none is set otherwise.
using StartWatcher = void (*)(pid_t keeper, const std::vector<std::string>& argv);
void watch_starts(StartWatcher watcher);

// What /proc/<pid>/stat says of a process: its name (at most 15 bytes, any
// bytes: the last ')' of the line ends it), its state, its parent, its
// process group, the foreground process group of its terminal (0 or less
// without one), its start in clock ticks since boot (none when the line
// stops short of it) and the address of the bottom of its stack, which its
// last exec placed (0 when the line stops short of it or hides it).
// None for a line that does not hold the name, the state and the group.
struct ProcStat {
    std::string_view name;
    char state = 0;
    int ppid = 0;
    int pgrp = 0;
    int tpgid = 0;
    std::optional<std::uint64_t> start_ticks;
    std::uint64_t start_stack = 0;
    bool ended() const { return state == 'Z' || state == 'X'; }
};
std::optional<ProcStat> parse_proc_stat(std::string_view stat);

// Calls `visit` with the pid of each process /proc shows that has not
// ended, and what its stat line says, until it returns true; true when it
// did, false when it never did or /proc cannot be read.
bool scan_live_processes(const std::function<bool(std::uint32_t pid, const ProcStat& stat)>& visit);

// Whether a keeper that the process `pid`, started at `start_ticks` (clock
// ticks since boot), left still runs: until it has ended, a child group of
// that process may still be running, even though the process itself died.
bool keepers_alive(std::uint32_t pid, std::uint64_t start_ticks);

// Ends every process group that `run` started and still waits on (and, for
// a run that ends its descendants, every process that left the group), and
// waits (a few seconds at most) until their processes are gone. From then on no
// `run` of this process starts a program or returns: each caller waiting on
// one stays waiting, so nothing is recorded about a child killed this way,
// and the process is expected to end at once, its records left as after a
// kill. Detached programs (`spawn_detached`) are not touched.
void end_all_children();

// A cleanup `end_all_children` runs once the children are gone, each one
// given, in the order given: what the process keeps in shared folders goes
// with it, and what it changed in a person's files is put back.
void at_children_ended(void (*cleanup)());

// For a cleanup given to `at_children_ended`, which runs when `run` no
// longer starts anything: runs the command (looked up on PATH) in a group of
// its own, its standard streams on the null device, until it ends or
// `limit` has passed, when its group is killed. True when it ended with
// status 0.
bool run_at_end(const Command& command, std::chrono::nanoseconds limit);

// For a program's `main`, before it starts any thread: SIGINT, SIGTERM and
// SIGHUP are blocked in every thread it starts and caught wherever they land
// (a library's thread started before `main` included); the first of them
// is passed to a thread of its own, which ends every child group
// (`end_all_children`) and ends the process with status 128 + the signal's
// number, running no destructor and no exit handler. Children start with
// these signals unblocked and at their default action.
void end_children_on_stop_signals();

// Ignores SIGXFSZ for the program: a write past the file-size limit
// (RLIMIT_FSIZE) then fails with EFBIG, which its writer tells and undoes,
// instead of the signal ending the program with part of a line in a file it
// keeps. Children start with it at its default action.
void ignore_file_size_signal();

// Ignores SIGPIPE for the program: a write to a pipe or socket whose reader
// is gone then fails with EPIPE, which the writer tells, instead of the
// signal ending the program unseen. Children start with it at its default
// action.
void ignore_broken_pipe_signal();

// Chooses the keeper program `run` starts from now on: none given, the one
// found beside this program or where the build put it; a path that is no
// executable file makes the keepers copies of this process. For tests that
// follow both roads; a program finds its own by itself.
void use_keeper_program(const std::optional<std::filesystem::path>& program);

// The whole of the keeper program: its `main` calls this, and only `run`
// starts it (it refuses to run by hand).
int keeper_main(int argc, char** argv);

// Starts `command.program` (a path, not looked up on PATH) in a session of
// its own, its three standard streams on the null device and no other
// descriptor of the caller inherited, and returns once the program is
// running, never waiting for it: its parent is an intermediate process that
// ends at once, so it outlives the caller and leaves no zombie behind. The
// output files of `command` are not used. Returns the program's pid; fails
// with the system's error text when the program cannot be started.
std::expected<pid_t, std::string> spawn_detached(const Command& command);

// Runs a command once this process has ended, however it ends (SIGKILL
// included), unless the guard is dropped first: for what the process makes
// outside its own children (a tmux session lives in the tmux server) and
// must not outlive it. A watcher, a copy of this process in a session of its
// own (named "vw:<pid>"), waits on a pipe whose only writer is this process:
// the pipe's end, this process gone, makes it run the command (looked up on
// PATH, its streams on the null device, killed past `limit`); the guard's
// end tells it to leave without running anything. Nothing that ends this
// process's children ends it. Fails with the system's error text when the
// watcher cannot be started.
class AfterDeath {
public:
    static std::expected<AfterDeath, std::string> arm(const Command& command, std::chrono::seconds limit);
    AfterDeath(AfterDeath&& other) noexcept;
    AfterDeath& operator=(AfterDeath&&) = delete;
    ~AfterDeath();

private:
    explicit AfterDeath(int fd) : fd_(fd) {}
    int fd_ = -1;  // the pipe's write end
};

}  // namespace vorlane::process

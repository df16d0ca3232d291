#pragma once
// Hermetic test fixtures: a temporary workspace, a private tmux server, a
// temporary git repository, and a way to run the built `vorlane`.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorlane::testing {

namespace fs = std::filesystem;

// How long a test waits for what should come (a screen, an answer, a file, a
// process's end) before it gives up. Only a hung test ever reaches it: it is
// generous, so that a machine whose every core is busy never does.
inline constexpr std::chrono::seconds kHangLimit{120};

// A fresh folder under the system temporary folder, removed at the end.
class TempDir {
public:
    TempDir();
    // A fresh folder under `base`.
    explicit TempDir(const fs::path& base);
    // A folder on the memory file system (/dev/shm) when there is a writable
    // one, else under the system temporary folder: for tests that rewrite a
    // file thousands of times, where a disk's fsync would only add time.
    static TempDir in_memory();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& p) const { return path_ / p; }

private:
    fs::path path_;
};

// Sets environment variables for the lifetime of the object and restores them after.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    void set(const std::string& name, const std::string& value);
    void unset(const std::string& name);

private:
    std::map<std::string, std::optional<std::string>> saved_;
    void remember(const std::string& name);
};

// The current folder changed to `dir` (when given) for the life of the
// object, then back to where it was; a program the test starts meanwhile
// starts there.
class InFolder {
public:
    explicit InFolder(const std::optional<fs::path>& dir);
    ~InFolder();
    InFolder(const InFolder&) = delete;
    InFolder& operator=(const InFolder&) = delete;

private:
    fs::path back_;
};

// What a road says when vorlane's workspace, resolved to `shown`, lies in
// the project it works on.
std::string workspace_in_project_refusal(const fs::path& shown);

// A workspace placed in a project: VORLANE_HOME's value, the current folder
// to start from (when it matters), and the workspace as a refusal names it.
struct WorkspacePlacement {
    std::string what;
    std::string home;
    std::optional<fs::path> cwd;
    fs::path shown;
};

// The three placements in the project `project` (canonical) that every road
// refuses: a folder of it, a folder of its Git folder, and an empty
// VORLANE_HOME with the project as the current folder.
std::vector<WorkspacePlacement> workspace_placements_in(const fs::path& project);

// VORLANE_HOME and HOME inside a temporary folder; VORLANE_ME and
// VORLANE_PROJECT_ROOTS unset so the real user's settings never leak in.
class TempWorkspace : public ::testing::Test {
protected:
    void SetUp() override;
    fs::path home() const { return tmp_.path() / "home"; }
    fs::path root() const { return tmp_.path() / "workspace"; }
    TempDir tmp_;
    ScopedEnv env_;
};

// A tmux server of the test's own: TMUX_TMPDIR points into a temporary folder
// and TMUX is unset, so every default-socket call reaches it; it is killed at
// the end.
// The first executable `name` on the PATH that `accept` takes, or the bare name.
std::string program_on_path(const std::string& name,
                            const std::function<bool(const fs::path&)>& accept = [](const fs::path&) { return true; });

class PrivateTmux {
public:
    PrivateTmux();
    ~PrivateTmux();
    // Runs `tmux ARGS…` against the private server; returns stdout, fails the test on error.
    std::string tmux(const std::vector<std::string>& args);
    // Starts a detached session running `shell_command` (through sh -c).
    void new_session(const std::string& name, const std::string& shell_command, int width = 160, int height = 40);
    std::string capture(const std::string& target);
    // Captures the pane until its screen contains `needle` or `limit` runs
    // out; returns the last capture (the test checks it holds the needle).
    std::string wait_for(const std::string& target, const std::string& needle,
                         std::chrono::milliseconds limit = kHangLimit);
    // Whether the pane's `format` (a tmux format such as "#{pane_dead}")
    // came to read `value` before `limit` ran out.
    bool wait_for_format(const std::string& target, const std::string& format, const std::string& value,
                         std::chrono::milliseconds limit = kHangLimit);
    // The pane's `format` as tmux prints it now, blanks at both ends trimmed
    // (a pane id for "#{pane_id}").
    std::string format(const std::string& target, const std::string& format);
    const fs::path& dir() const { return dir_.path(); }

private:
    std::string tmux_program_;
    TempDir dir_;
    ScopedEnv env_;
};

// A git repository in a temporary folder with an identity and one commit.
class TempGitRepo {
public:
    TempGitRepo();
    const fs::path& path() const { return dir_.path(); }
    // Runs git in the repository; fails the test on error; returns stdout.
    std::string git(const std::vector<std::string>& args);
    void write(const fs::path& relative, const std::string& content);
    void commit_all(const std::string& message);

private:
    TempDir dir_;
};

// A project that is only part of the repository vorlane's workspace lies
// in: every road refuses it with `refusal`, and nothing of the person's
// repository (`repository`, and `linked` when the project is a linked work
// tree) may change.
struct RepositoryPlacement {
    std::string what;
    fs::path project;  // named as the project
    fs::path home;     // VORLANE_HOME
    std::string refusal;
};

// The four shapes, made once in `repo`, with the workspace at its folder
// "vh": the project its folder "src", a linked work tree of it made under
// `elsewhere`, a submodule of it, and a repository of its own inside it.
std::vector<RepositoryPlacement> workspace_placements_in_repository(TempGitRepo& repo, const fs::path& elsewhere);

// What `git status` says in `dir`, the ignored files included, and every
// entry under it (tree_listing) by its digest: two differ when anything
// was written there.
std::string repository_state(const fs::path& dir);

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs a program to its end with extra environment variables; past `limit`
// it is killed and its status is -1.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env = {},
                      const std::optional<fs::path>& cwd = std::nullopt, std::chrono::seconds limit = kHangLimit);

// Runs the built `vorlane` binary.
RunResult run_vorlane(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                      const std::optional<fs::path>& cwd = std::nullopt, std::chrono::seconds limit = kHangLimit);

// Runs the desktop test harness (`desktop-harness [options] COMMAND [JSON]`).
RunResult run_harness(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {});

// Runs a program as a user whom file modes refuse. Root passes every mode, so
// as root it runs through setpriv without the two capabilities that let it;
// none when root has no setpriv to drop them with.
std::optional<RunResult> run_refused(const std::string& program, const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& env = {},
                                     const std::optional<fs::path>& cwd = std::nullopt);

// The socket of tmux's default server under TMUX_TMPDIR `dir`, made so that
// a user whom file modes refuse (run_refused) may not connect to it: a
// socket nobody listens on, of mode 000, in a socket folder tmux accepts.
// tmux answers such a user "error connecting to {socket} (Permission denied)".
fs::path refused_tmux_socket(const fs::path& dir);

// The text of a word for `sh -c`, in single quotes.
std::string shell_quote(const std::string& word);

// The path of a binary python3 interpreter (not a wrapper script) found on PATH.
const std::string& python3_path();

// The shell command that runs the stand-in agent client
// (tests/fixtures/agent_client.py) under the process name `agent`, so tmux
// reports it as that client, in `cwd` when given.
std::string agent_client_command(const std::string& agent, const std::vector<std::string>& args = {},
                                 const std::optional<fs::path>& cwd = std::nullopt);

// Asks `done` every few milliseconds until it is true, at most `limit`;
// true when it came true.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = kHangLimit);

// Waits until process `pid` has ended (gone, or a zombie that only waits
// for its parent to reap it), at most `limit`; true when it has.
bool wait_process_gone(int pid, std::chrono::milliseconds limit = kHangLimit);

// The processes of process group `pgid` that still run (zombies have ended).
std::vector<int> group_members(int pgid);

std::string read_file(const fs::path& p);
void write_file(const fs::path& p, const std::string& content);
// `dir` itself (as ".") and every entry under it, by its path there, with
// its kind, mode, inode, modification time and content or link target,
// links never followed: two listings differ when anything under `dir` was
// written, added, removed, moved or changed mode.
std::map<std::string, std::string> tree_listing(const fs::path& dir);
// The person's files of a project: every regular file under `root` but in
// its .git and .vorlane folders, by its path there, with its content.
std::map<std::string, std::string> project_files(const fs::path& root);
fs::path fixture(const std::string& name);

// Writes the executable script `name` into `bin` (created when missing) and
// puts `bin` at the head of the search path for the rest of the test, so the
// script stands in for the real tool of that name.
void stand_in_tool(ScopedEnv& env, const fs::path& bin, const std::string& name, const std::string& script);

// Sets the search path to `bin` alone (created when missing), with a link to
// the machine's `which` in it so tools are looked up as usual: a tool put in
// `bin` is the only one of its name, and a broken one is not passed over.
void search_path_alone(ScopedEnv& env, const fs::path& bin);

// A rustc that answers its version and refuses every compile at once: the
// judge's verdicts come without a real compile, as the answers' own failures.
inline constexpr const char* kRefusingRustc =
    "#!/bin/sh\n"
    "if [ \"$1\" = --version ]; then echo 'rustc 0.0.0 (stand-in)'; exit 0; fi\n"
    "echo 'error: stand-in compiler refuses every program' >&2\n"
    "exit 1\n";

}  // namespace vorlane::testing

#include "support/kill_after_child.hpp"

#include <dlfcn.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "support/fixtures.hpp"
#include "support/kill_after_write.hpp"
#include "support/process.hpp"

namespace {

// Set in the forked child only.
const vorlane::testing::ChildReached* g_reached = nullptr;
std::mutex g_lock;
std::map<pid_t, std::vector<std::string>> g_children;
// The file in which the child's tmux notes each key or paste it really
// typed, and how many of those the child has been told of.
std::string g_typed_log;
std::uintmax_t g_typed_seen = 0;

bool is_if_shell(const std::vector<std::string>& argv) {
    return argv.size() > 1 && argv.front() == "tmux" && argv[1] == "if-shell";
}

// Whether the `if-shell` just reaped typed its key: tmux runs a key only
// while the pane still shows what vorlane saw, and holds it back otherwise,
// which is no key to be killed after.
bool typed_now() {
    std::error_code ec;
    const auto size = std::filesystem::file_size(g_typed_log, ec);
    const std::uintmax_t now = ec ? 0 : size;
    const bool typed = now > g_typed_seen;
    g_typed_seen = now;
    return typed;
}

// Notes the arguments of each child the process starts, by the pid it is reaped by.
void note_start(pid_t pid, const std::vector<std::string>& argv) {
    const std::lock_guard guard(g_lock);
    g_children[pid] = argv;
}

}  // namespace

extern "C" pid_t waitpid(pid_t pid, int* status, int options) {
    int local = 0;
    int* where = status ? status : &local;
    const pid_t r = static_cast<pid_t>(::syscall(SYS_wait4, pid, where, options, nullptr));
    if (r > 0 && g_reached) {
        std::vector<std::string> args;
        {
            const std::lock_guard guard(g_lock);
            auto found = g_children.find(r);
            if (found == g_children.end()) return r;
            args = std::move(found->second);
            g_children.erase(found);
        }
        if (!WIFEXITED(*where)) return r;
        if (is_if_shell(args) && !typed_now()) return r;
        if ((*g_reached)(args)) ::kill(::getpid(), SIGKILL);
    }
    return r;
}

namespace vorlane::testing {

bool killed_after_child(const ChildReached& reached, const std::function<void()>& work) {
    // The child's tmux, first on its PATH, passes every call to the real
    // one and notes the keys and pastes tmux says it typed.
    TempDir wrapper;
    const fs::path log = wrapper.path() / "typed.log";
    const fs::path script = wrapper.path() / "tmux";
    write_file(script, "#!/bin/sh\n"
                       "[ \"$1\" = if-shell ] || exec '" + program_on_path("tmux") + "' \"$@\"\n"
                       "out=$(mktemp) || exit 1\n"
                       "'" + program_on_path("tmux") + "' \"$@\" >\"$out\"\n"
                       "status=$?\n"
                       "cat \"$out\"\n"
                       "if grep -q '^vorlane-typed$' \"$out\"; then echo typed >>'" + log.string() + "'; fi\n"
                       "rm -f \"$out\"\n"
                       "exit $status\n");
    fs::permissions(script, fs::perms::owner_all);
    return killed_in_child(
        [&] {
            g_reached = &reached;
            g_typed_log = log.string();
            const char* path = std::getenv("PATH");
            ::setenv("PATH", (wrapper.path().string() + ":" + (path ? path : "")).c_str(), 1);
            process::watch_starts(&note_start);
        },
        work);
}

namespace {

bool tmux_with(const std::vector<std::string>& argv, std::string_view command) {
    return !argv.empty() && argv.front() == "tmux" && argv.size() > 1 && argv[1] == command;
}

// Keys and pastes reach a pane inside a tmux test of its mode: the command
// run, quoted, is the test's last argument.
bool typed_with(const std::vector<std::string>& argv, std::string_view command) {
    return tmux_with(argv, "if-shell") && argv.back().starts_with("'" + std::string(command) + "'");
}

}  // namespace

bool tmux_key(const std::vector<std::string>& argv, std::string_view key) {
    return typed_with(argv, "send-keys") && argv.back().find(" '" + std::string(key) + "' ;") != std::string::npos;
}

bool tmux_enter(const std::vector<std::string>& argv) { return tmux_key(argv, "Enter"); }

bool tmux_paste(const std::vector<std::string>& argv) { return typed_with(argv, "paste-buffer"); }

}  // namespace vorlane::testing

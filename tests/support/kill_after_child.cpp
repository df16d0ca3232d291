#include "support/kill_after_child.hpp"

#include <dlfcn.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "support/kill_after_write.hpp"
#include "support/process.hpp"

namespace {

// Set in the forked child only.
const vorlane::testing::ChildReached* g_reached = nullptr;
std::mutex g_lock;
std::map<pid_t, std::vector<std::string>> g_children;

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
        if (WIFEXITED(*where) && (*g_reached)(args)) ::kill(::getpid(), SIGKILL);
    }
    return r;
}

namespace vorlane::testing {

bool killed_after_child(const ChildReached& reached, const std::function<void()>& work) {
    return killed_in_child(
        [&] {
            g_reached = &reached;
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

#include "support/kill_after_child.hpp"

#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "support/kill_after_write.hpp"

namespace {

// Set in the forked child only.
const vorlane::testing::ChildReached* g_reached = nullptr;
std::mutex g_lock;
std::map<pid_t, std::vector<std::string>> g_children;

using SpawnFn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                        char* const[], char* const[]);

}  // namespace

extern "C" int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                            const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
    static const auto real = reinterpret_cast<SpawnFn>(::dlsym(RTLD_NEXT, "posix_spawnp"));
    const int r = real(pid, file, actions, attr, argv, envp);
    if (r == 0 && g_reached && pid) {
        std::vector<std::string> args;
        for (char* const* a = argv; a && *a; ++a) args.emplace_back(*a);
        const std::lock_guard guard(g_lock);
        g_children[*pid] = std::move(args);
    }
    return r;
}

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
    return killed_in_child([&] { g_reached = &reached; }, work);
}

namespace {

bool tmux_with(const std::vector<std::string>& argv, std::string_view command) {
    return !argv.empty() && argv.front() == "tmux" && argv.size() > 1 && argv[1] == command;
}

}  // namespace

bool tmux_enter(const std::vector<std::string>& argv) {
    return tmux_with(argv, "send-keys") && argv.back() == "Enter";
}

bool tmux_paste(const std::vector<std::string>& argv) { return tmux_with(argv, "paste-buffer"); }

}  // namespace vorlane::testing

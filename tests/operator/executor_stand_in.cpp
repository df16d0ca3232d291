// Stands in for `vorlane operator-execute <id>` in the launch tests.
//
// It appends one JSON line to $VORLANE_STAND_IN_LOG telling how it was
// started: its arguments, VORLANE_HOME, its process, session and parent ids,
// the descriptors it inherited and where its standard streams lead. With
// VORLANE_STAND_IN_MODE=executor it then takes the execution the way an
// executor's first step does (its run lease, then "authorized" to "running"
// under the execution locks) and waits for the stop file, which it answers
// by ending the execution "cancelled"; a last line tells how it ended.
// VORLANE_STAND_IN_MODE=stop_before_lease does the same, but first stops
// itself (SIGSTOP) before it takes its lease, as an executor stopped or
// hung while it comes up; stop_in_lock stops itself while it holds the
// execution locks, once the record reads "running", after a line "holding".
// Without a mode, it stays alive while the file $VORLANE_STAND_IN_HOLD
// exists (two minutes at most), so that the test, not the machine's speed,
// decides when it has ended.

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "operator/execution.hpp"
#include "operator/launch.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "workspace/interprocess_lock.hpp"

namespace fs = std::filesystem;
using namespace vorlane;

namespace {

std::vector<int> open_descriptors() {
    std::vector<int> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return fds;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const int fd = std::atoi(e->d_name);
        if (fd != ::dirfd(dir)) fds.push_back(fd);
    }
    ::closedir(dir);
    return fds;
}

void log_line(const json::Json& line) {
    if (const char* log = std::getenv("VORLANE_STAND_IN_LOG"))
        (void)files::append_line(log, json::dump_compact(line));
}

// Takes the execution as an executor's first step does; the ending word.
std::string act_as_executor(const config::Workspace& ws, const std::string& id, const std::string& mode) {
    using namespace operator_execution;
    if (mode == "stop_before_lease") ::raise(SIGSTOP);
    auto lease = interprocess_lock::InterprocessLock::acquire(executions_dir(ws.root), executor_lock_name(id));
    if (!lease) return "busy";
    const ExecutorNote note(ws.root, id, lease->owner_text());
    auto record = load(ws, id);
    if (!record || record->status != kAuthorized) return "ended";
    auto taken = with_execution_lock(ws.root, [&]() -> Result<bool> {
        auto r = read_locked(ws.root, id);
        if (!r) return fail(r.error());
        if (r->status != kAuthorized) return false;
        r->status = std::string(kRunning);
        r->stage = "preflight";
        if (auto w = persist_unlocked(ws.root, *r); !w) return fail(w.error());
        if (mode == "stop_in_lock") {
            log_line(json::Json{{"event", "holding"}, {"pid", ::getpid()}});
            ::raise(SIGSTOP);
        }
        return true;
    });
    if (!taken || !*taken) return "ended";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        if (fs::exists(stop_path(ws.root, id))) {
            (void)update(ws.root, id, end_change(kCancelled, "execution annulee"));
            return "stopped";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "timed_out";
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<int> fds = open_descriptors();
    json::Json line;
    line["event"] = "started";
    line["args"] = std::vector<std::string>(argv + 1, argv + argc);
    const char* home = std::getenv("VORLANE_HOME");
    line["home"] = home ? json::Json(home) : json::Json(nullptr);
    line["pid"] = ::getpid();
    line["ppid"] = ::getppid();
    line["sid"] = ::getsid(0);
    line["fds"] = fds;
    std::vector<std::string> streams;
    for (int fd = 0; fd < 3; ++fd) {
        std::error_code ec;
        streams.push_back(fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string());
    }
    line["streams"] = streams;
    log_line(line);

    const char* mode_env = std::getenv("VORLANE_STAND_IN_MODE");
    const std::string mode = mode_env ? mode_env : "";
    if (const char* hold = std::getenv("VORLANE_STAND_IN_HOLD"); hold && mode.empty()) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (fs::exists(hold) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return 0;
    }
    if ((mode != "executor" && mode != "stop_before_lease" && mode != "stop_in_lock") || argc != 3 || !home)
        return 0;
    json::Json end;
    end["event"] = "ended";
    end["pid"] = ::getpid();
    end["outcome"] = act_as_executor(config::Workspace{home}, argv[2], mode);
    log_line(end);
    return 0;
}

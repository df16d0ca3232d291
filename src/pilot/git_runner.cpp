#include "pilot/git_runner.hpp"

#include "support/text.hpp"
#include "workspace/platform.hpp"

namespace vorlane::pilot::boundary {

namespace fs = std::filesystem;

namespace {
thread_local const std::function<bool()>* current_stop = nullptr;
}  // namespace

StopScope::StopScope(const std::function<bool()>& stop) : previous_(current_stop) {
    if (stop) current_stop = &stop;
}
StopScope::~StopScope() { current_stop = previous_; }

bool stop_asked() { return current_stop != nullptr && (*current_stop)(); }

std::string git_error(const process::Output& out) {
    const std::string said = text::decode_lossy(out.err);
    return std::string(text::trim(said));
}

// No variable of the person's shell points Git elsewhere (git_command) or
// changes what a path means, no optional lock is taken, no fsmonitor hook is
// asked which files changed (it could say none), no machine-wide ignore file
// hides a write, and no setting of the repository narrows what Git compares
// (the change time, the executable bit, the line ends, a link's nature) or
// makes it write a shared index into the repository. Git reads the history
// from the objects alone: a commit-graph or a multi-pack index the agent
// wrote is judged apart, and cannot mislead or break the check itself.
Result<process::Output> git_run(const fs::path& dir, const std::vector<std::string>& args, const Pins* pins,
                                const fs::path& output_file) {
    auto command = platform::git_command(dir);
    if (!output_file.empty()) command.stdout_file = output_file;
    command.env_set["GIT_OPTIONAL_LOCKS"] = "0";
    // Grafts would let a repository's own file rewrite the history a check reads.
    command.env_set["GIT_GRAFT_FILE"] = "/dev/null";
    command.args = {"--no-replace-objects"};
    if (pins != nullptr && !pins->common_dir.empty()) command.env_set["GIT_COMMON_DIR"] = pins->common_dir.string();
    if (pins != nullptr && !pins->index.empty()) {
        command.env_set["GIT_INDEX_FILE"] = pins->index.string();
        command.args.emplace_back("-c");
        command.args.emplace_back(pins->fold_case ? "core.ignoreCase=true" : "core.ignoreCase=false");
        // Git reads a file's content through the filter its attributes name:
        // a check that only reads must not run a command the agent wrote
        // into the configuration, nor let it decide what the file holds.
        // Given through the environment, a driver's name is taken whole,
        // whatever it holds.
        std::size_t n = 0;
        for (const auto& name : pins->filters)
            for (const auto& [key, value] : {std::pair{"clean", ""}, std::pair{"smudge", ""}, std::pair{"process", ""},
                                             std::pair{"required", "false"}}) {
                command.env_set["GIT_CONFIG_KEY_" + std::to_string(n)] = "filter." + name + "." + key;
                command.env_set["GIT_CONFIG_VALUE_" + std::to_string(n)] = value;
                ++n;
            }
        if (n > 0) command.env_set["GIT_CONFIG_COUNT"] = std::to_string(n);
    }
    // No hook of the person's runs either: a check that only reads must not
    // start their programs (a post-index-change hook on the private index).
    for (const char* setting :
         {"core.hooksPath=/dev/null", "core.fsmonitor=false", "core.excludesFile=/dev/null", "core.quotePath=false", "core.splitIndex=false",
          "core.untrackedCache=false", "core.ignoreStat=false", "core.trustctime=true", "core.checkStat=default",
          "core.fileMode=true", "core.symlinks=true", "core.autocrlf=false", "diff.autoRefreshIndex=true",
          "core.commitGraph=false", "core.multiPackIndex=false",
          // Git's own error is the message: no advice on the grafts set aside above.
          "advice.graftFileDeprecated=false"}) {
        command.args.emplace_back("-c");
        command.args.emplace_back(setting);
    }
    command.args.insert(command.args.end(), args.begin(), args.end());
    // A check runs a few short git commands after every turn: each is
    // waited for closely rather than at the usual pace of long commands.
    process::Options options;
    options.limit = std::chrono::seconds(kGitSeconds);
    options.poll = std::chrono::milliseconds(2);
    if (current_stop != nullptr) options.cancel = [stop = current_stop] { return (*stop)(); };
    auto out = process::run(command, options);
    if (!out) {
        if (out.error().kind == process::Error::Kind::Cancelled) return fail(std::string(kStopped));
        return fail("git indisponible : " + out.error().message);
    }
    return std::move(*out);
}

Result<std::string> git_raw(const fs::path& dir, const std::vector<std::string>& args, const Pins* pins) {
    auto out = git_run(dir, args, pins);
    if (!out) return fail(out.error());
    if (!out->success()) return fail(git_error(*out));
    return std::move(out->out);
}

Result<std::string> git_line(const fs::path& dir, const std::vector<std::string>& args, const Pins* pins) {
    auto out = git_raw(dir, args, pins);
    if (!out) return out;
    if (out->ends_with('\n')) out->pop_back();
    return out;
}

std::vector<std::string> entries(std::string_view z) {
    std::vector<std::string> out;
    for (auto& e : text::split(z, std::string_view("\0", 1)))
        if (!e.empty()) out.push_back(std::move(e));
    return out;
}

}  // namespace vorlane::pilot::boundary

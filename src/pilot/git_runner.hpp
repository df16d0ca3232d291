#pragma once
// How the Git boundary runs Git: on the project alone, whatever the person's
// or the agent's set-up, each call bounded and given up at once when the run
// is asked to stop. Shared by the boundary's steps; not a general interface.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.hpp"
#include "support/result.hpp"

namespace vorlane::pilot::boundary {

constexpr std::uint64_t kGitSeconds = 20;

// What Git is held to during one capture or check, besides the settings
// every call pins: the repository's configuration as the boundary captured
// it, read from a private common folder in place of the repository's own
// (what an agent writes there since changes nothing of how the project is
// read: no `core.worktree` moves its work tree, no `core.bare` or broken
// file makes it no work tree); and, for the calls on the private index,
// that index, read and refreshed instead of the repository's, whether names
// differing by case alone are one path, which is the file system's answer
// rather than the repository's setting (set to true on a case-sensitive
// one, it would take a new file for a tracked one and let an ignore rule of
// "build/" hide "BUILD/"), and the filter drivers that the configuration
// names, each left without a command.
struct Pins {
    std::filesystem::path common_dir;  // empty: the repository's own, as Git finds it
    std::filesystem::path index;       // empty: the repository's own index
    bool fold_case = false;
    std::vector<std::string> filters;
};

// The text a capture or check fails with when the run was asked to stop
// while it worked.
constexpr std::string_view kStopped = "frontière Git interrompue : arrêt demandé";

// While one lives, on this thread, every Git call and every long read of the
// boundary asks `stop` and gives up once it answers true.
class StopScope {
public:
    explicit StopScope(const std::function<bool()>& stop);
    ~StopScope();
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;

private:
    const std::function<bool()>* previous_;
};

// Whether the run this thread works for was asked to stop.
bool stop_asked();

std::string git_error(const process::Output& out);

// Git run on the project alone (see the file's comment), with `pins` when
// given. Any exit status comes back to the caller; a stop asked meanwhile
// is `kStopped`.
// With `output_file`, Git's standard output goes to that file instead.
Result<process::Output> git_run(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                const Pins* pins = nullptr, const std::filesystem::path& output_file = {});
// Git's standard output as raw bytes: paths are compared and opened exactly
// as Git names them, whatever their encoding.
Result<std::string> git_raw(const std::filesystem::path& dir, const std::vector<std::string>& args,
                            const Pins* pins = nullptr);
// One line of Git's output, its line end taken off (a path may end with a space).
Result<std::string> git_line(const std::filesystem::path& dir, const std::vector<std::string>& args,
                             const Pins* pins = nullptr);
// NUL-separated entries, as Git writes them with -z.
std::vector<std::string> entries(std::string_view z);

}  // namespace vorlane::pilot::boundary

#include "workspace_gate.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "pilot/git_boundary.hpp"
#include "support/files.hpp"
#include "workshops.hpp"
#include "workspace/platform.hpp"
#include "workspace/projects.hpp"

namespace vorlane::desktop {

namespace fs = std::filesystem;

namespace {

// Whether `inner` is `outer` or lies below it, both resolved as far as they exist.
bool within(const fs::path& inner, const fs::path& outer) {
    std::error_code ec;
    const fs::path a = fs::weakly_canonical(inner, ec);
    if (ec) return false;
    const fs::path b = fs::weakly_canonical(outer, ec);
    if (ec) return false;
    return files::path_within(a, b);
}

// The repository the current folder lies in: the nearest folder holding a
// ".git" entry, found without asking Git (so also from inside a ".git").
// One that holds the home folder is none: the registry never takes such a
// root for a project, and the default workspace lives under it.
std::optional<fs::path> current_repository() {
    std::error_code ec;
    fs::path at = fs::current_path(ec);
    if (ec) return std::nullopt;
    while (!fs::exists(fs::symlink_status(at / ".git", ec))) {
        if (!at.has_relative_path()) return std::nullopt;
        at = at.parent_path();
    }
    if (const auto home = platform::user_home_runtime(); home && within(*home, at)) return std::nullopt;
    return at;
}

// Verdicts by (workspace, project), both absolute: the process's paths do
// not change under it, and neither does where a project keeps its Git.
std::mutex VERDICTS_LOCK;
std::map<std::pair<std::string, std::string>, Result<void>> VERDICTS;

std::string absolute_text(const fs::path& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    return (ec ? path : absolute).lexically_normal().native();
}

Result<void> apart(const fs::path& workspace, const fs::path& project) {
    const auto key = std::make_pair(absolute_text(workspace), absolute_text(project));
    {
        std::lock_guard hold(VERDICTS_LOCK);
        if (const auto found = VERDICTS.find(key); found != VERDICTS.end()) return found->second;
    }
    Result<void> verdict = pilot::workspace_apart_from_project(project, workspace);
    std::lock_guard hold(VERDICTS_LOCK);
    VERDICTS.emplace(key, verdict);
    return verdict;
}

}  // namespace

std::vector<fs::path> known_project_folders(const config::Workspace& ws) {
    std::vector<fs::path> out;
    if (const auto home = workshops_home()) out = workshop_folders(*home);
    for (const projects::ProjectProfile& p : projects::list(ws)) out.push_back(platform::host_path(p.local_path));
    if (auto here = current_repository()) out.push_back(std::move(*here));
    return out;
}

Result<void> workspace_apart_from_known_projects(const config::Workspace& ws, const std::vector<fs::path>& also) {
    std::vector<fs::path> folders = known_project_folders(ws);
    folders.insert(folders.end(), also.begin(), also.end());
    for (const fs::path& folder : folders)
        if (auto ok = apart(ws.folder(), folder); !ok) return ok;
    return {};
}

Result<void> make_workspace(const config::Workspace& ws) {
    if (auto ok = workspace_apart_from_known_projects(ws); !ok) return ok;
    // Worded as the command line words it: the workspace is named.
    return ws.make_ready();
}

}  // namespace vorlane::desktop

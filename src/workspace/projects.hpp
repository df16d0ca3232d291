#pragma once
// Project profiles: where a project lives, what agents may write in it and
// which gate commands judge a change. Profiles come from the user's project
// files under "projects" in the workspace and from Git folders discovered on
// disk; the registry merges both, a configured profile always winning.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.hpp"
#include "workspace/config.hpp"

namespace vorlane::projects {

inline constexpr std::string_view kProjectSchema = "vorlane-project-v1";
inline constexpr std::string_view kProjectExtension = ".project";
// Separates the items of a list value.
inline constexpr char kListSeparator = '\x1f';

struct ProjectProfile {
    std::string id;
    std::string name;
    std::string kind{"other"};  // "app", "site", "rust", "other" or "research"
    std::string local_path;
    std::string repository;
    std::string remote_alias;
    std::string remote_path;
    std::vector<std::string> allowed_paths;
    std::vector<std::string> gates;
    std::vector<std::string> preferred_agents;
    std::string notes;
    bool configured = false;

    // The first problem as a French message. Reads the file system once
    // (whether the local folder exists).
    Result<void> validate() const;
};

// The project folder a run is asked to work in (`--project`, or the current
// folder), resolved with its links followed. A path that names no folder is
// refused by its name, before anything is written: "dossier projet
// introuvable : {path}", with why when it is not simply absent (" (ce n'est
// pas un dossier)", " (permission refusée)", …).
Result<std::filesystem::path> project_folder(const std::filesystem::path& given);

// Reads the text of a project file into a validated profile (configured).
Result<ProjectProfile> parse(std::string_view text);

// Escapes a value for the file: backslash, line feed and "=" in that order.
std::string escape(std::string_view value);
// Reverses `escape`; an unknown or trailing escape is kept as written.
std::string unescape(std::string_view raw);

// The twelve lines of a project file, in the writer's order.
std::string render(const ProjectProfile& profile);

// The lease of the project registry, in its folder "projects": every write
// of a project file holds it (and a process mutex).
inline constexpr std::string_view kRegistryLock = "projects";

// Validates the profile (marked configured) and writes "projects/<id>.project"
// whole, replacing any previous file by a rename; returns the file's path.
Result<std::filesystem::path> save(const config::Workspace& workspace, ProjectProfile profile);

// Like save, unless a profile of the same id is registered and `keep` says
// it stays: then nothing is written and the result is none. The test and the
// write are made under the registry's locks, so a registration made meanwhile
// by another process is never overwritten unseen.
Result<std::optional<std::filesystem::path>> save_unless(const config::Workspace& workspace, ProjectProfile profile,
                                                         const std::function<bool(const ProjectProfile&)>& keep);

Result<void> validate_id(std::string_view id);
Result<void> validate_relative(std::string_view path);
bool contains_secret_marker(std::string_view text);

// Every profile: the configured ones first, then the discovered folders,
// each sorted by lower-cased name. Never fails; unreadable files are skipped.
std::vector<ProjectProfile> list(const config::Workspace& workspace);

// The first listed profile whose id equals `id` exactly.
std::optional<ProjectProfile> find(const config::Workspace& workspace, std::string_view id);

// (project files found, project files that read and validate).
std::pair<std::size_t, std::size_t> configured_file_health(const config::Workspace& workspace);

// Adds the Git folders at depth 1 and 2 below `folder` to `found`.
void discover_under(const std::filesystem::path& folder, unsigned depth, std::set<std::string>& found);

// The profile guessed for a discovered folder (not configured, not validated).
ProjectProfile discovered_profile(const std::filesystem::path& folder);

}  // namespace vorlane::projects

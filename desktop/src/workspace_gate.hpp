#pragma once
// The one way the desktop makes its workspace: only apart from every project
// it knows. Its files (the bus, the vault, the registry of projects, the
// journal, the snapshots) would otherwise land among a person's files, show
// in their `git status`, and be taken for an agent's writing by the Git
// boundary of the next run there.

#include <filesystem>
#include <vector>

#include "support/result.hpp"
#include "workspace/config.hpp"

namespace vorlane::desktop {

// The projects the desktop knows, as their folders: the two workshops under
// the home folder, every project of the registry of `ws` (the registered
// ones and the discovered Git folders: any of them may be consulted), and
// the repository of the current folder (the nearest folder above it, itself
// included, that holds a ".git" entry), unless it holds the home folder.
// Reads only; runs nothing.
std::vector<std::filesystem::path> known_project_folders(const config::Workspace& ws);

// Refused, by `pilot::workspace_apart_from_project`'s own sentence, when
// the workspace `ws` and any known project, or any folder of `also` (the
// project a road works on), overlap. Each verdict is kept for the rest of
// the process: start-up asks for every known project, so that the window's
// thread finds them there and waits on no Git process.
Result<void> workspace_apart_from_known_projects(const config::Workspace& ws,
                                                 const std::vector<std::filesystem::path>& also = {});

// The workspace's folders made once `workspace_apart_from_known_projects`
// has passed; its refusal, or the file system's error, in French.
Result<void> make_workspace(const config::Workspace& ws);

}  // namespace vorlane::desktop

#pragma once
// The private workshops: Git repositories under the user's home folder that
// desktop builds and worker sessions write into, kept registered in the
// workspace's project registry, and the list of them that the page offers.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "records.hpp"
#include "support/result.hpp"
#include "workspace/config.hpp"
#include "workspace/projects.hpp"

namespace vorlane::desktop {

inline constexpr std::string_view kWorkbenchId = "atelier-vorlane";

// The workshop's README.md and its gate script verify.py, as first written.
extern const std::string_view kWorkbenchReadme;
extern const std::string_view kWorkbenchVerifyScript;

// Whether the folder is the top of its own Git work tree: a folder inside
// another's (a home that is a work tree), a bare repository or no
// repository at all is not.
bool is_git_work_tree(const std::filesystem::path& folder);

// The user's home folder, under which the workshops are, or "dossier
// utilisateur du runtime indisponible" when HOME is unset, empty or
// relative, and "dossier utilisateur du runtime inutilisable : « {} » ({})"
// when it is no folder or cannot be looked into (a missing one is made
// with the projects folder). Its callers ask it before they make anything,
// the workspace's folders included: without a home, nothing is written
// anywhere.
Result<std::filesystem::path> workshops_home();

// The folders of both workshops under the home folder `home`, the first
// workshop's first, whether they exist or not.
std::vector<std::filesystem::path> workshop_folders(const std::filesystem::path& home);

// Makes sure the first workshop exists as a Git repository whose first
// commit holds its README and gate script, and registers both workshops
// whose folders exist (keeping a registration of the same id made otherwise,
// unless it points to a Windows-notation path). The workshop is made whole
// under a lock, in a private folder put in place by one rename onto
// nothing. Only the workshop so made, known by its first commit, gets back a
// README or gate script that was deleted; anything else at that path (a
// link, a person's repository with or without commits, any other folder or
// file) is a person's and is never written to, moved or removed.
Result<void> ensure_private_projects(const config::Workspace& ws);

// The page's row of a profile, with whether its folder is the top of its own
// Git work tree.
ProjectDto profile_dto(projects::ProjectProfile profile);

// The workshops the page may build in: registered, named "atelier-vorlane"
// or "…-vorlane", Git work trees; the first workshop first, then by name.
Result<std::vector<ProjectDto>> project_list();

}  // namespace vorlane::desktop

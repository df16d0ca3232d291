#include "workshops.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <system_error>

#include "support/files.hpp"
#include "support/text.hpp"
#include "workspace/platform.hpp"

namespace vorlane::desktop {

namespace fs = std::filesystem;

const std::string_view kWorkbenchReadme = "# Atelier Vorlane\n\nBac à sable privé pour les constructions multi-IA.\n";

// Judges whether the workshop holds a playable web page: a canvas, a script,
// an animation loop and controls.
const std::string_view kWorkbenchVerifyScript = R"PY(#!/usr/bin/env python3
"""Gate de l'atelier Vorlane : le dossier contient-il un jeu web jouable ?"""
import pathlib
import sys


def read(path):
    return path.read_bytes().decode("utf-8", errors="ignore")


def main():
    here = pathlib.Path(".")
    pages = sorted(p for p in here.glob("*.html") if p.is_file())
    if not pages:
        print("aucun fichier HTML produit")
        return 1
    page = "\n".join(read(p).lower() for p in pages)
    game = here / "game.js"
    has_game = game.is_file()
    game_text = read(game) if has_game else ""
    checks = {
        "canvas": "<canvas" in page,
        "javascript": "<script" in page or has_game,
        "animation": "requestanimationframe" in page or (has_game and "requestAnimationFrame" in game_text),
        "controls": any(word in page for word in ("keydown", "pointermove", "touchmove")) or has_game,
    }
    print("atelier_web_game", checks)
    return 0 if all(checks.values()) else 1


if __name__ == "__main__":
    sys.exit(main())
)PY";

namespace {

constexpr std::chrono::seconds kCommandLimit{20};
constexpr std::string_view kLoderunnerId = "loderunner-vorlane";

projects::ProjectProfile workshop_profile(std::string id, std::string name, const fs::path& folder,
                                          std::vector<std::string> allowed_paths, std::string notes) {
    projects::ProjectProfile p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.kind = "app";
    p.local_path = text::decode_lossy(folder.native());
    p.allowed_paths = std::move(allowed_paths);
    p.gates = {"python3 verify.py"};
    p.preferred_agents = {"zudar", "grok", "codex"};
    p.notes = std::move(notes);
    p.configured = true;
    return p;
}

// Writes `content` at `path` unless something is there already.
Result<void> write_if_absent(const fs::path& path, std::string_view content) {
    std::error_code ec;
    (void)fs::status(path, ec);
    if (!ec) return {};
    if (auto written = files::write_atomic(path, content, files::kUmaskMode); !written)
        return fail(files::error_text(written.error()));
    return {};
}

Result<void> init_repository(const fs::path& folder) {
    const std::array<std::vector<std::string>, 5> steps = {{
        {"init"},
        {"config", "user.email", "atelier@vorlane.invalid"},
        {"config", "user.name", "Vorlane Local"},
        {"add", "README.md", "verify.py"},
        {"commit", "-m", "Initialise l'atelier privé Vorlane"},
    }};
    for (const auto& args : steps)
        if (!command_succeeds(platform::command_in_dir("git", folder), args))
            return fail("initialisation Git de l'atelier impossible");
    return {};
}

bool is_folder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

}  // namespace

bool command_succeeds(process::Command command, const std::vector<std::string>& args) {
    command.args.insert(command.args.end(), args.begin(), args.end());
    auto ran = platform::output_with_timeout(std::move(command), kCommandLimit);
    return ran && ran->signal == 0 && ran->exit_code == 0;
}

Result<void> ensure_private_projects(const config::Workspace& ws) {
    const auto home = platform::user_home_runtime();
    if (!home) return fail("dossier utilisateur du runtime indisponible");
    const fs::path workbench = platform::host_path(*home / "projects" / "vorlane-workbench");
    std::error_code ec;
    fs::create_directories(workbench, ec);
    if (ec) return fail(files::error_text(ec));
    if (auto ok = write_if_absent(workbench / "README.md", kWorkbenchReadme); !ok) return ok;
    if (auto ok = write_if_absent(workbench / "verify.py", kWorkbenchVerifyScript); !ok) return ok;
    if (!fs::is_directory(fs::symlink_status(workbench / ".git", ec)))
        if (auto ok = init_repository(workbench); !ok) return ok;

    const std::array<projects::ProjectProfile, 2> workshops = {
        workshop_profile(std::string(kWorkbenchId), "Atelier Vorlane", workbench,
                         {"index.html", "game.js", "styles.css", "README.md", "assets/"},
                         "Bac à sable Git privé pour prototypes et mini-jeux."),
        workshop_profile(std::string(kLoderunnerId), "Lode Runner Vorlane",
                         *home / "projects" / "vorlane-loderunner", {"game/"},
                         "Bac a sable prive pour valider une construction multi-agent jouable."),
    };
    for (const projects::ProjectProfile& workshop : workshops) {
        if (!is_folder(platform::host_path(workshop.local_path))) continue;
        // A registration made by other means is the user's, except one that
        // names the folder in the Windows notation of a Linux subsystem.
        auto saved = projects::save_unless(ws, workshop, [](const projects::ProjectProfile& registered) {
            return !registered.local_path.starts_with("\\\\wsl");
        });
        if (!saved) return fail(saved.error());
    }
    return {};
}

ProjectDto profile_dto(projects::ProjectProfile p) {
    const bool git_ready = command_succeeds(platform::command_in_dir("git", platform::host_path(p.local_path)),
                                            {"rev-parse", "--is-inside-work-tree"});
    return ProjectDto{std::move(p.id),
                      std::move(p.name),
                      std::move(p.kind),
                      std::move(p.local_path),
                      std::move(p.remote_alias),
                      std::move(p.remote_path),
                      std::move(p.allowed_paths),
                      std::move(p.gates),
                      std::move(p.preferred_agents),
                      std::move(p.notes),
                      p.configured,
                      git_ready};
}

Result<std::vector<ProjectDto>> project_list() {
    const config::Workspace ws = config::Workspace::resolve();
    if (auto made = ws.ensure(); !made) return fail(files::error_text(made.error()));
    if (auto ok = ensure_private_projects(ws); !ok) return fail(ok.error());
    std::vector<ProjectDto> rows;
    for (projects::ProjectProfile& p : projects::list(ws)) {
        if (!p.configured || (p.id != kWorkbenchId && !p.id.ends_with("-vorlane"))) continue;
        ProjectDto row = profile_dto(std::move(p));
        if (row.git_ready) rows.push_back(std::move(row));
    }
    std::stable_sort(rows.begin(), rows.end(), [](const ProjectDto& a, const ProjectDto& b) {
        const bool a_first = a.id == kWorkbenchId;
        const bool b_first = b.id == kWorkbenchId;
        if (a_first != b_first) return a_first;
        if (a_first) return false;
        return text::lower(a.name) < text::lower(b.name);
    });
    return rows;
}

}  // namespace vorlane::desktop

#include "workshops.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <system_error>

#include "support/clock.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/stale_files.hpp"
#include "support/text.hpp"
#include "workspace/interprocess_lock.hpp"
#include "workspace/platform.hpp"
#include "workspace_gate.hpp"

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

// Writes `content` at `path` unless something is there already, a link
// that leads nowhere included.
Result<void> write_if_absent(const fs::path& path, std::string_view content) {
    std::error_code ec;
    (void)fs::symlink_status(path, ec);
    if (!ec) return {};
    if (auto written = files::write_atomic(path, content, files::kUmaskMode); !written)
        return fail(files::error_text(written.error()));
    return {};
}

// The identity the making commits with, given to Git as the repository's
// own settings and, for the commit itself, through the environment too, so
// that no identity of the person's environment takes its place: the first
// commit, by it and with this message, is what tells the workshop as ours.
constexpr std::string_view kMakerName = "Vorlane Local";
constexpr std::string_view kMakerEmail = "atelier@vorlane.invalid";
constexpr std::string_view kFirstCommitMessage = "Initialise l'atelier privé Vorlane";

// Git's own reason for a failed step, on one line: its error output
// trimmed (else its standard output, else how it ended), bounded, its
// control characters escaped.
constexpr std::size_t kReasonBytes = 2000;

std::string git_reason(const std::expected<process::Output, process::Error>& ran) {
    if (!ran) return ran.error().message;
    for (const std::string* said : {&ran->err, &ran->out}) {
        const std::string text = text::decode_lossy(text::cut_bytes(*said, kReasonBytes));
        if (const std::string_view trimmed = text::trim(text); !trimmed.empty()) return text::escape_controls(trimmed);
    }
    return ran->signal != 0 ? "signal " + std::to_string(ran->signal) : "code " + std::to_string(ran->exit_code);
}

// The making is vorlane's own commit: a person's Git configuration neither
// signs it nor runs hooks, templates, filters or line-ending checks on it
// (`own_repository_git_command`, and "--template=" on init), so that it
// succeeds whatever their settings, and a step that fails all the same says
// Git's reason.
Result<void> init_repository(const fs::path& folder) {
    const std::array<std::vector<std::string>, 5> steps = {{
        {"init", "--template="},
        {"config", "user.email", std::string(kMakerEmail)},
        {"config", "user.name", std::string(kMakerName)},
        {"add", "README.md", "verify.py"},
        {"commit", "-m", std::string(kFirstCommitMessage)},
    }};
    process::Command git = platform::own_repository_git_command(folder);
    for (const char* who : {"GIT_AUTHOR", "GIT_COMMITTER"}) {
        git.env_set[std::string(who) + "_NAME"] = kMakerName;
        git.env_set[std::string(who) + "_EMAIL"] = kMakerEmail;
    }
    process::Options bounded;
    bounded.limit = kCommandLimit;
    bounded.max_capture = kReasonBytes;
    for (const auto& args : steps) {
        process::Command step = git;
        step.args.insert(step.args.end(), args.begin(), args.end());
        auto ran = process::run(step, bounded);
        if (!ran || ran->signal != 0 || ran->exit_code != 0)
            return fail("initialisation Git de l'atelier impossible : " + git_reason(ran));
    }
    return {};
}

bool is_folder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// The first workshop is made whole in a private folder beside its place and
// put there by one rename, under the lease "vorlane-workbench" of its parent
// folder (and a process mutex), so that neither a kill at any instant nor
// two first uses at once ever leave a half-made one in place.
constexpr std::string_view kWorkbenchLock = "vorlane-workbench";
std::mutex WORKBENCH_MAKING;
constexpr auto kMakerPatience = std::chrono::seconds(30);

// ".vorlane-workbench.making.<maker's mark>.<unique id>": a workshop being
// made, or a half-made one being taken away. A maker that was killed leaves
// it behind; it goes once its maker has ended.
constexpr std::string_view kMakingPrefix = ".vorlane-workbench.making.";

fs::path private_folder(const fs::path& parent) {
    return parent / (std::string(kMakingPrefix) + stale_files::mark_text(stale_files::self_mark()) + "." +
                     std::to_string(message::unique_id()));
}

void sweep_private_folders(const fs::path& parent) { stale_files::sweep_marked_folders(parent, kMakingPrefix); }

// The lease of a maker killed while holding it (and the guard of whoever
// clears it) would stay for good once the workshop stands, as no later use
// needs the lease again: taken at once when its holder has ended, and let go.
void sweep_dead_makers_lease(const fs::path& parent) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(parent / ("." + std::string(kWorkbenchLock) + ".lease"), ec))) return;
    std::lock_guard making(WORKBENCH_MAKING);
    (void)interprocess_lock::InterprocessLock::try_acquire(parent, kWorkbenchLock);
}

enum class Found {
    Absent,  // nothing at the path
    Ours,    // the workshop our making made
    Other,   // a person's own: never written to, moved or removed
};

// Whether the repository of `folder` is the one our making made: the first
// commit of its history (through first parents, so that a history merged
// in later does not count) is ours, by our identity and with our message.
// Git is told the repository, so that it never goes up to a repository
// around the folder, and reads only: no signature is checked, no object
// replaced, the message shown as it was written.
bool made_by_us(const fs::path& folder) {
    process::Command git = platform::git_command(folder);
    git.args = {"--git-dir=.git",
                "--no-replace-objects",
                "-c",
                "log.showSignature=false",
                "-c",
                "i18n.logOutputEncoding=UTF-8",
                "log",
                "--first-parent",
                "--max-parents=0",
                "--format=%an%x1f%ae%x1f%cn%x1f%ce%x1f%B",
                "HEAD",
                "--"};
    const std::string ours = std::string(kMakerName) + "\x1f" + std::string(kMakerEmail) + "\x1f" +
                             std::string(kMakerName) + "\x1f" + std::string(kMakerEmail) + "\x1f" +
                             std::string(kFirstCommitMessage) + "\n\n";
    process::Options bounded;
    bounded.limit = kCommandLimit;
    bounded.max_capture = ours.size() + 1;
    auto ran = process::run(git, bounded);
    return ran && ran->signal == 0 && ran->exit_code == 0 && ran->out == ours;
}

// Our making happens in a private folder and is put in place by one rename,
// so nothing half-made by it is ever at the path: what is there is either
// the workshop it made, a real folder holding a repository whose first
// commit is ours, or a person's. A link is a person's whatever it leads to.
Found examine(const fs::path& workbench) {
    struct stat st{};
    if (::lstat(workbench.c_str(), &st) != 0) return errno == ENOENT ? Found::Absent : Found::Other;
    if (!S_ISDIR(st.st_mode)) return Found::Other;
    struct stat git{};
    if (::lstat((workbench / ".git").c_str(), &git) != 0 || !S_ISDIR(git.st_mode)) return Found::Other;
    return made_by_us(workbench) ? Found::Ours : Found::Other;
}

// The workshop made whole in a fresh private folder of `parent`.
Result<fs::path> make_privately(const fs::path& parent) {
    const fs::path folder = private_folder(parent);
    if (::mkdir(folder.c_str(), 0777) != 0) return fail(files::error_text(std::error_code(errno, std::generic_category())));
    auto made = [&]() -> Result<void> {
        const std::array<std::pair<std::string_view, std::string_view>, 2> files_made = {
            {{"README.md", kWorkbenchReadme}, {"verify.py", kWorkbenchVerifyScript}}};
        for (const auto& [name, content] : files_made)
            if (auto written = files::write_atomic(folder / name, content, files::kUmaskMode); !written)
                return fail(files::error_text(written.error()));
        return init_repository(folder);
    }();
    if (!made) {
        std::error_code ec;
        fs::remove_all(folder, ec);
        return fail(made.error());
    }
    return folder;
}

// Moves the folder `from` to `to` unless something is there; a file system
// without that rename gets the plain one, which replaces at most an empty
// folder. 0, or the error.
int rename_onto_nothing(const fs::path& from, const fs::path& to) {
    const int e = files::rename_flagged(from, to, RENAME_NOREPLACE);
    if (e != EINVAL && e != ENOSYS) return e;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Puts the whole private folder `made` in place, onto nothing: whatever
// appeared there meanwhile stays, and `made` goes. A kill at any instant
// leaves either nothing in place or the whole workshop, and at most the
// private folder, which goes at a later call.
Result<void> publish(const fs::path& made, const fs::path& workbench) {
    const int err = rename_onto_nothing(made, workbench);
    if (err == 0) return {};
    std::error_code ec;
    fs::remove_all(made, ec);
    if (err == EEXIST || err == ENOTEMPTY) return {};
    return fail(files::error_text(std::error_code(err, std::generic_category())));
}

// The projects folder, when there is one, can be listed and looked into.
Result<void> projects_folder_readable(const fs::path& folder) {
    // What is no folder is a person's: nothing is made or listed there.
    if (auto state = files::folder_state(folder); !state)
        return fail("dossier des projets illisible : « " + text::decode_lossy(folder.native()) + " » (" +
                    files::error_text(state.error()) + ")");
    return {};
}

// Makes the first workshop when nothing is at its path; our own workshop
// gets back a README or gate script that was deleted, and whatever else is
// there is a person's and is left as it is. The lease's holder looks again
// before it makes anything: the previous holder may have made it. The
// maker's five Git steps are waited for past the lease's own five seconds,
// up to a bound well beyond their usual time on a busy machine.
Result<void> ensure_workbench(const fs::path& workbench) {
    const fs::path parent = workbench.parent_path();
    // A projects folder that cannot be looked into hides whatever is there:
    // nothing may be made or listed as if it were empty.
    if (auto readable = projects_folder_readable(parent); !readable) return readable;
    sweep_private_folders(parent);
    sweep_dead_makers_lease(parent);
    Found found = examine(workbench);
    const auto start = std::chrono::steady_clock::now();
    while (found == Found::Absent) {
        auto locks = interprocess_lock::lock_writer(WORKBENCH_MAKING, parent, kWorkbenchLock);
        if (!locks) {
            if (!locks.error().starts_with(interprocess_lock::busy_message(kWorkbenchLock)) ||
                std::chrono::steady_clock::now() - start >= kMakerPatience)
                return fail(locks.error());
            found = examine(workbench);
            continue;
        }
        found = examine(workbench);
        if (found != Found::Absent) break;
        auto made = make_privately(parent);
        if (!made) return fail(made.error());
        if (auto put = publish(*made, workbench); !put) return put;
        found = examine(workbench);
        break;
    }
    if (found != Found::Ours) return {};
    if (auto ok = write_if_absent(workbench / "README.md", kWorkbenchReadme); !ok) return ok;
    return write_if_absent(workbench / "verify.py", kWorkbenchVerifyScript);
}

}  // namespace

bool is_git_work_tree(const fs::path& folder) { return platform::work_tree_top(folder, kCommandLimit); }

Result<fs::path> workshops_home() {
    auto home = platform::user_home_runtime();
    if (!home) return fail("dossier utilisateur du runtime indisponible");
    // A home that is a file would hide the workshops as if there were none.
    const auto unusable = [&](const std::string& why) {
        return fail("dossier utilisateur du runtime inutilisable : « " + text::escape_controls(home->native()) + " » (" +
                    why + ")");
    };
    auto state = files::folder_state(*home);
    if (!state) return unusable(files::error_text(state.error()));
    if (*state == files::FolderState::NotFolder) return unusable("ce n'est pas un dossier");
    return std::move(*home);
}

std::vector<fs::path> workshop_folders(const fs::path& home) {
    return {platform::host_path(home / "projects" / "vorlane-workbench"),
            platform::host_path(home / "projects" / "vorlane-loderunner")};
}

Result<void> ensure_private_projects(const config::Workspace& ws) {
    const auto home = workshops_home();
    if (!home) return fail(home.error());
    const std::vector<fs::path> folders = workshop_folders(*home);
    const fs::path& workbench = folders[0];
    if (auto ok = ensure_workbench(workbench); !ok) return ok;

    const std::array<projects::ProjectProfile, 2> workshops = {
        workshop_profile(std::string(kWorkbenchId), "Atelier Vorlane", workbench,
                         {"index.html", "game.js", "styles.css", "README.md", "assets/"},
                         "Bac à sable Git privé pour prototypes et mini-jeux."),
        workshop_profile(std::string(kLoderunnerId), "Lode Runner Vorlane", folders[1], {"game/"},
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
    const bool git_ready = is_git_work_tree(platform::host_path(p.local_path));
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
    if (auto home = workshops_home(); !home) return fail(home.error());
    const config::Workspace ws = config::Workspace::resolve();
    if (auto made = make_workspace(ws); !made) return fail(std::move(made.error()));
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

#include "workshops.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
#include "support/stale_files.hpp"
#include "support/text.hpp"
#include "workspace/interprocess_lock.hpp"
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

void sweep_private_folders(const fs::path& parent) {
    std::vector<fs::path> litter;
    (void)files::for_each_entry(parent, [&](const fs::directory_entry& entry) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(kMakingPrefix)) return;
        const auto parts = text::split(std::string_view(name).substr(kMakingPrefix.size()), ".");
        const auto mark = parts.size() == 2 ? stale_files::parse_mark(parts[0]) : std::nullopt;
        if (!mark || !stale_files::mark_gone(*mark)) return;
        struct stat st{};
        if (::lstat(entry.path().c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())
            litter.push_back(entry.path());
    });
    for (const fs::path& folder : litter) {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
}

enum class Found {
    Absent,       // nothing at the path
    Whole,        // a Git repository with a first commit: whoever made it, it is the workshop
    OursHalfMade, // what an interrupted making leaves, and nothing else
    Other,        // a person's own: never touched
};

// Git is told the repository, so that a broken ".git" never sends it up to
// a repository around the workshop.
bool has_first_commit(const fs::path& folder) {
    return command_succeeds(platform::command_in_dir("git", folder),
                            {"--git-dir=.git", "rev-parse", "--verify", "--quiet", "HEAD^{commit}"});
}

// A regular file holding exactly `content`.
bool holds_exactly(const fs::path& file, std::string_view content) {
    struct stat st{};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    auto text = files::read(file, content.size() + 1);
    return text && *text == content;
}

// A ".git" folder as a making stopped before its first commit leaves it: no
// branch at all (lock files of an interrupted Git command aside). A
// repository with any branch is a person's, whatever its HEAD says.
bool repository_without_branch(const fs::path& git) {
    struct stat st{};
    if (::lstat(git.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    std::error_code ec;
    if (fs::exists(git / "packed-refs", ec) || ec) return false;
    bool branch = false;
    auto listed = files::for_each_entry(git / "refs" / "heads", [&](const fs::directory_entry& entry) {
        if (!entry.path().filename().string().ends_with(".lock")) branch = true;
    });
    if (!listed && listed.error() != std::errc::no_such_file_or_directory) return false;
    return !branch;
}

// Only what the making itself writes: README.md and verify.py with their
// very bytes, a ".git" without a branch, each of them or none. A folder with
// anything more, or anything else, is a person's.
bool left_by_our_making(const fs::path& folder) {
    bool ours = true;
    auto listed = files::for_each_entry(folder, [&](const fs::directory_entry& entry) {
        const std::string name = entry.path().filename().string();
        if (name == "README.md") ours = ours && holds_exactly(entry.path(), kWorkbenchReadme);
        else if (name == "verify.py") ours = ours && holds_exactly(entry.path(), kWorkbenchVerifyScript);
        else if (name == ".git") ours = ours && repository_without_branch(entry.path());
        else ours = false;
    });
    return listed && ours;
}

Found examine(const fs::path& workbench) {
    struct stat st{};
    if (::lstat(workbench.c_str(), &st) != 0) return errno == ENOENT ? Found::Absent : Found::Other;
    std::error_code ec;
    if (fs::exists(workbench / ".git", ec) && has_first_commit(workbench)) return Found::Whole;
    if (S_ISDIR(st.st_mode) && left_by_our_making(workbench)) return Found::OursHalfMade;
    return Found::Other;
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

int rename_folder(const fs::path& from, const fs::path& to, unsigned flags) {
    return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags));
}

// Moves the folder `from` to `to` unless something is there; a file system
// without that rename gets the plain one, which replaces at most an empty
// folder. 0, or the error.
int rename_onto_nothing(const fs::path& from, const fs::path& to) {
    if (rename_folder(from, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Puts the whole private folder `made` in place: onto nothing, never over a
// folder that appeared meanwhile (that one stays and `made` goes); or in
// exchange for a half-made one, which then goes. What is taken aside keeps
// a private name with this maker's mark, so a kill at any instant leaves in
// place either the half-made folder or the whole one, and the litter goes
// at a later call.
Result<void> publish(const fs::path& made, const fs::path& workbench, Found found) {
    std::error_code ec;
    int err = 0;
    fs::path discarded;
    if (found == Found::Absent) {
        err = rename_onto_nothing(made, workbench);
        if (err == EEXIST || err == ENOTEMPTY) {
            err = 0;
            discarded = made;
        }
    } else if (rename_folder(made, workbench, RENAME_EXCHANGE) == 0) {
        discarded = made;
    } else if (errno != EINVAL && errno != ENOSYS) {
        err = errno;
    } else {
        // No exchange on this file system: the half-made one aside, then
        // the whole one in its place.
        discarded = private_folder(workbench.parent_path());
        err = ::rename(workbench.c_str(), discarded.c_str()) == 0 ? rename_onto_nothing(made, workbench) : errno;
    }
    if (err != 0) {
        fs::remove_all(made, ec);
        return fail(files::error_text(std::error_code(err, std::generic_category())));
    }
    if (!discarded.empty()) fs::remove_all(discarded, ec);
    return {};
}

bool needs_making(Found found) { return found == Found::Absent || found == Found::OursHalfMade; }

// Makes the first workshop when it is missing or half-made; a whole one or
// a person's folder is left as it is. The lease's holder looks again before
// it makes anything: the previous holder may have made it. The maker's five
// Git steps are waited for past the lease's own five seconds, up to a bound
// well beyond their usual time on a busy machine.
Result<void> ensure_workbench(const fs::path& workbench) {
    const fs::path parent = workbench.parent_path();
    sweep_private_folders(parent);
    Found found = examine(workbench);
    const auto start = std::chrono::steady_clock::now();
    while (needs_making(found)) {
        auto locks = interprocess_lock::lock_writer(WORKBENCH_MAKING, parent, kWorkbenchLock);
        if (!locks) {
            if (!locks.error().starts_with(interprocess_lock::busy_message(kWorkbenchLock)) ||
                std::chrono::steady_clock::now() - start >= kMakerPatience)
                return fail(locks.error());
            found = examine(workbench);
            continue;
        }
        found = examine(workbench);
        if (!needs_making(found)) break;
        auto made = make_privately(parent);
        if (!made) return fail(made.error());
        if (auto put = publish(*made, workbench, found); !put) return put;
        found = examine(workbench);
        break;
    }
    if (found != Found::Whole) return {};
    // A whole workshop gets back a README or gate script that was deleted.
    if (auto ok = write_if_absent(workbench / "README.md", kWorkbenchReadme); !ok) return ok;
    return write_if_absent(workbench / "verify.py", kWorkbenchVerifyScript);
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
    if (auto ok = ensure_workbench(workbench); !ok) return ok;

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

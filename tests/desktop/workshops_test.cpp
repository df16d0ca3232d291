// The private workshops: the first one made on disk with its README, its
// gate script and one commit, whole whatever interrupted an earlier making
// and however many first uses come at once, only that one given back a file
// that was deleted, and anything else at its path a person's, left alone; both registered once their folders exist; the project list
// the page offers; and what the gate script judges.
#include "workshops.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "quiet_app.hpp"
#include "support/background.hpp"
#include "support/files.hpp"
#include "support/fixtures.hpp"
#include "support/harness_session.hpp"
#include "support/kill_at_random.hpp"
#include "support/stale_files.hpp"
#include "support/text.hpp"
#include "workspace/projects.hpp"

namespace vorlane::desktop {
namespace {

namespace fs = std::filesystem;

using testing_app::git_in;

// Modification time in nanoseconds and inode of a file: what a rewrite changes.
std::pair<long long, ino_t> stamp(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return {st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec, st.st_ino};
}

std::vector<std::string> listed_ids() {
    auto rows = project_list();
    EXPECT_TRUE(rows) << (rows ? "" : rows.error());
    std::vector<std::string> ids;
    if (rows)
        for (const ProjectDto& r : *rows) ids.push_back(r.id);
    return ids;
}

class Workshops : public testing::TempWorkspace {
protected:
    config::Workspace ws() const { return config::Workspace{root()}; }
    fs::path workbench() const { return home() / "projects" / "vorlane-workbench"; }

    void register_project(const std::string& id, const std::string& name, const fs::path& dir) {
        projects::ProjectProfile p;
        p.id = id;
        p.name = name;
        p.local_path = dir.string();
        ASSERT_TRUE(projects::save(ws(), p));
    }
};

TEST_F(Workshops, AFreshHomeGetsTheWorkbenchWithOneCommitAndAListOfIt) {
    auto rows = project_list();
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 1u);
    const ProjectDto& row = rows->front();
    EXPECT_EQ(row.id, "atelier-vorlane");
    EXPECT_EQ(row.name, "Atelier Vorlane");
    EXPECT_EQ(row.local_path, workbench().string());
    EXPECT_EQ(row.allowed_paths, (std::vector<std::string>{"index.html", "game.js", "styles.css", "README.md", "assets/"}));
    EXPECT_EQ(row.gates, std::vector<std::string>{"python3 verify.py"});
    EXPECT_EQ(row.preferred_agents, (std::vector<std::string>{"zudar", "grok", "codex"}));
    EXPECT_TRUE(row.configured);
    EXPECT_TRUE(row.git_ready);

    const std::string readme = testing::read_file(workbench() / "README.md");
    EXPECT_EQ(readme, "# Atelier Vorlane\n\nBac à sable privé pour les constructions multi-IA.\n");
    EXPECT_EQ(readme.size(), 72u);
    EXPECT_EQ(testing::read_file(workbench() / "verify.py"), kWorkbenchVerifyScript);
    EXPECT_EQ(git_in(workbench(), {"log", "--format=%s"}), "Initialise l'atelier privé Vorlane\n");
    EXPECT_EQ(git_in(workbench(), {"show", "--name-only", "--format=", "HEAD"}), "README.md\nverify.py\n");
    EXPECT_EQ(git_in(workbench(), {"status", "--porcelain"}), "");
    const std::string registry = testing::read_file(root() / "projects" / "atelier-vorlane.project");
    EXPECT_TRUE(registry.starts_with("schema=vorlane-project-v1\nid=atelier-vorlane\nname=Atelier Vorlane\n"))
        << registry;

    // A second call writes nothing and sets nothing up again.
    const std::vector<fs::path> kept = {workbench() / "README.md", workbench() / "verify.py",
                                        root() / "projects" / "atelier-vorlane.project"};
    std::vector<std::pair<long long, ino_t>> before;
    for (const auto& p : kept) before.push_back(stamp(p));
    EXPECT_EQ(listed_ids(), std::vector<std::string>{"atelier-vorlane"});
    for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(stamp(kept[i]), before[i]) << kept[i];
    EXPECT_EQ(git_in(workbench(), {"rev-list", "--count", "HEAD"}), "1\n");

    // A user's change of the gate script stays; a deleted README comes back.
    testing::write_file(workbench() / "verify.py", "print('mine')\n");
    fs::remove(workbench() / "README.md");
    ASSERT_TRUE(ensure_private_projects(ws()));
    EXPECT_EQ(testing::read_file(workbench() / "verify.py"), "print('mine')\n");
    EXPECT_EQ(testing::read_file(workbench() / "README.md"), readme);
}

TEST_F(Workshops, WhichRegisteredProjectsAreListedAndInWhichOrder) {
    ASSERT_TRUE(ensure_private_projects(ws()));
    // The second workshop: registered once its folder exists, listed once it is a work tree.
    const fs::path loderunner = home() / "projects" / "vorlane-loderunner";
    fs::create_directories(loderunner);
    EXPECT_EQ(listed_ids(), std::vector<std::string>{"atelier-vorlane"});
    EXPECT_TRUE(projects::find(ws(), "loderunner-vorlane"));
    // A home that is itself a work tree (a dotfiles set-up) makes no folder
    // under it a project of its own: the repository there is the home's.
    git_in(home(), {"init", "-q"});
    EXPECT_EQ(listed_ids(), std::vector<std::string>{"atelier-vorlane"});
    EXPECT_FALSE(profile_dto(*projects::find(ws(), "loderunner-vorlane")).git_ready);
    git_in(loderunner, {"init", "-q"});

    testing::TempGitRepo aaa, other;
    testing::TempDir not_git;
    register_project("aaa-vorlane", "Aaa", aaa.path());
    register_project("demo-vorlane", "Démo", not_git.path());
    register_project("autre", "Autre", other.path());
    EXPECT_EQ(listed_ids(), (std::vector<std::string>{"atelier-vorlane", "aaa-vorlane", "loderunner-vorlane"}));
}

TEST_F(Workshops, ARegistrationMadeOtherwiseStaysUnlessItCannotBeRead) {
    testing::TempGitRepo elsewhere;
    register_project("atelier-vorlane", "Mon atelier", elsewhere.path());
    ASSERT_TRUE(ensure_private_projects(ws()));
    auto kept = projects::find(ws(), "atelier-vorlane");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->local_path, elsewhere.path().string());
    auto rows = project_list();
    ASSERT_TRUE(rows && rows->size() == 1u);
    EXPECT_EQ(rows->front().name, "Mon atelier");

    // A registration the registry cannot read, here one naming its folder in
    // the Windows notation (no absolute folder on this system), is replaced.
    testing::write_file(root() / "projects" / "atelier-vorlane.project",
                        "schema=vorlane-project-v1\nid=atelier-vorlane\nname=Atelier WSL\nkind=app\n"
                        R"(local_path=\\\\wsl$\\Debian\\home\\moi)" "\nrepository=\nremote_alias=\n"
                        "remote_path=\nallowed_paths=\ngates=\npreferred_agents=\nnotes=\n");
    ASSERT_TRUE(ensure_private_projects(ws()));
    auto replaced = projects::find(ws(), "atelier-vorlane");
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->local_path, workbench().string());
    EXPECT_EQ(replaced->name, "Atelier Vorlane");
}

// What is wrong with the first workshop, or the empty text when it is whole:
// a Git repository whose one commit holds README.md and verify.py, with
// nothing left to commit.
std::string not_whole(const fs::path& workbench) {
    auto git = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"-C", workbench.string()});
        return testing::run_program("git", args);
    };
    const auto log = git({"log", "--format=%s"});
    if (log.status != 0 || log.out != "Initialise l'atelier privé Vorlane\n") return "historique : " + log.out + log.err;
    const auto first = git({"show", "--name-only", "--format=", "HEAD"});
    if (first.out != "README.md\nverify.py\n") return "premier commit : " + first.out + first.err;
    const auto status = git({"status", "--porcelain"});
    if (status.status != 0 || !status.out.empty()) return "état : " + status.out + status.err;
    return {};
}

// The private folders of makings that the projects folder still holds.
std::vector<std::string> making_litter(const fs::path& projects) {
    std::vector<std::string> litter;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(projects, ec))
        if (entry.path().filename().string().starts_with(".vorlane-workbench.making."))
            litter.push_back(entry.path().filename().string());
    return litter;
}

// Every entry under `dir` with its kind, mode, modification time, inode and
// content or target: what any write, removal, addition, move or change of
// mode changes. Links are not followed.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> seen;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        struct stat st{};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                           std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_ino) + " ";
        if (S_ISLNK(st.st_mode)) what += "lien " + fs::read_symlink(it->path(), ec).string();
        else if (S_ISREG(st.st_mode)) what += "fichier " + testing::read_file(it->path());
        else if (S_ISDIR(st.st_mode)) what += "dossier";
        else what += "autre";
        seen[fs::relative(it->path(), dir).string()] = what;
    }
    EXPECT_FALSE(ec) << ec.message();
    return seen;
}

// The entries that differ between two snapshots, by name: what was changed,
// added or removed.
std::vector<std::string> changes(const std::map<std::string, std::string>& before,
                                 const std::map<std::string, std::string>& after) {
    std::vector<std::string> changed;
    for (const auto& [name, what] : before) {
        const auto now = after.find(name);
        if (now == after.end()) changed.push_back("retiré : " + name);
        else if (now->second != what) changed.push_back("changé : " + name);
    }
    for (const auto& [name, what] : after)
        if (!before.contains(name)) changed.push_back("ajouté : " + name);
    return changed;
}

void write_ours(const fs::path& dir) {
    testing::write_file(dir / "README.md", std::string(kWorkbenchReadme));
    testing::write_file(dir / "verify.py", std::string(kWorkbenchVerifyScript));
}

// A commit of a person's own identity.
void commit_as_a_person(const fs::path& dir, const std::string& message) {
    git_in(dir, {"-c", "user.name=Moi", "-c", "user.email=moi@example.invalid", "commit", "-q", "-m", message});
}

// A person's repository of a C program, its one commit with `message`.
void persons_repository(const fs::path& dir, const std::string& message) {
    testing::write_file(dir / "main.c", "int main(void) { return 0; }\n");
    git_in(dir, {"init", "-q"});
    git_in(dir, {"add", "main.c"});
    commit_as_a_person(dir, message);
}

// Without a usable home (HOME unset, empty or relative, which would name a
// folder under the current one), nothing is made anywhere: run from inside
// a person's repository without a workspace named, the listing and a build
// leave it as it was, the workspace's folders included.
TEST_F(Workshops, WithoutHomeNothingIsMade) {
    const std::string no_home = "dossier utilisateur du runtime indisponible";
    const std::string refusal = nlohmann::json{{"error", no_home}}.dump() + "\n";
    const nlohmann::json build = {{"request",
                                   {{"task", "t"},
                                    {"spec", "s"},
                                    {"projectId", "atelier-vorlane"},
                                    {"consultationId", "c1"},
                                    {"agents", nlohmann::json::array()},
                                    {"targets", nlohmann::json::array()}}}};
    const fs::path mine = tmp_.path() / "mon-code";
    persons_repository(mine, "Mon programme");
    const std::optional<std::string> homes[] = {std::nullopt, "", "maison", ".", "./maison"};
    for (const auto& value : homes) {
        SCOPED_TRACE(value ? "HOME=« " + *value + " »" : "sans HOME");
        testing::ScopedEnv shell;
        if (value) shell.set("HOME", *value);
        else shell.unset("HOME");
        EXPECT_EQ(ensure_private_projects(ws()).error(), no_home);
        EXPECT_EQ(project_list().error(), no_home);
        EXPECT_FALSE(fs::exists(workbench()));

        const auto before = snapshot(mine);
        shell.unset("VORLANE_HOME");
        for (const auto& [command, arguments] : {std::pair<std::string, std::string>{"project_list", ""},
                                                 std::pair<std::string, std::string>{"orch_build", build.dump()}}) {
            SCOPED_TRACE(command);
            std::vector<std::string> args = {command};
            if (!arguments.empty()) args.push_back(arguments);
            const auto r = testing::run_program(VORLANE_DESKTOP_HARNESS, args, {}, mine);
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_EQ(r.out, refusal);
        }
        EXPECT_EQ(changes(before, snapshot(mine)), std::vector<std::string>{});
    }
}

// A home that is no folder, or one that cannot be looked into, would hide
// the workshops as if there were none: the listing and a build say so,
// naming it, and nothing is made, the workspace's folders included.
TEST_F(Workshops, AHomeThatIsNoUsableFolderIsAnError) {
    const fs::path file = tmp_.path() / "maison-fichier";
    testing::write_file(file, "pas un dossier\n");
    const fs::path closed = tmp_.path() / "maison-fermée";
    fs::create_directories(closed);
    const bool as_root = ::geteuid() == 0;
    const bool can_refuse = !as_root || ::access("/usr/bin/setpriv", X_OK) == 0;
    const struct {
        fs::path home;
        std::string why;
        bool needs_refusal;
    } cases[] = {
        {file, "ce n'est pas un dossier", false},
        {file / "sous", "ce n'est pas un dossier", false},
        {closed, "permission refusée", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.home.string());
        if (c.needs_refusal && !can_refuse) continue;
        const nlohmann::json refusal = {
            {"error", "dossier utilisateur du runtime inutilisable : « " + c.home.string() + " » (" + c.why + ")"}};
        const std::map<std::string, std::string> env = {{"HOME", c.home.string()}};
        fs::permissions(closed, fs::perms::none);
        const auto r = c.needs_refusal ? *testing::run_refused(VORLANE_DESKTOP_HARNESS, {"project_list"}, env)
                                       : testing::run_program(VORLANE_DESKTOP_HARNESS, {"project_list"}, env);
        fs::permissions(closed, fs::perms::owner_all);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_EQ(r.out, refusal.dump() + "\n");
        EXPECT_FALSE(fs::exists(root()));
        EXPECT_TRUE(fs::is_empty(closed));
    }
}

// A private folder's name as a maker that has ended left it: the mark of a
// process that started at another instant than any living one of its pid.
std::string dead_makers_folder() {
    const stale_files::ProcessMark gone{static_cast<std::uint32_t>(::getpid()), 1,
                                        stale_files::self_mark().pid_namespace};
    return ".vorlane-workbench.making." + stale_files::mark_text(gone) + ".7";
}

// What a case leaves at the first workshop's path before the listing.
struct LeftAtThePath {
    const char* name;
    std::function<void(const fs::path& workbench)> leave;
};

class FirstWorkshop : public Workshops {
protected:
    // An empty home folder and no registered project.
    void start_afresh() {
        fs::remove_all(home());
        fs::create_directories(home());
        fs::remove_all(root() / "projects");
    }
};

TEST_F(FirstWorkshop, OurOwnWorkshopIsMadeWhole) {
    const LeftAtThePath cases[] = {
        {"le dossier privé d'un faiseur tué, rien en place",
         [](const fs::path& w) {
             const fs::path left = w.parent_path() / dead_makers_folder();
             write_ours(left);
             git_in(left, {"init", "-q"});
         }},
        {"le dossier privé d'un faiseur tué, l'atelier entier en place",
         [](const fs::path& w) {
             ASSERT_TRUE(project_list());
             const fs::path left = w.parent_path() / dead_makers_folder();
             fs::create_directories(left / ".git");
         }},
        {"l'atelier, README.md effacé",
         [](const fs::path& w) {
             ASSERT_TRUE(project_list());
             fs::remove(w / "README.md");
         }},
        {"l'atelier, verify.py effacé",
         [](const fs::path& w) {
             ASSERT_TRUE(project_list());
             fs::remove(w / "verify.py");
         }},
        {"l'atelier avec le commit d'une construction, les deux fichiers effacés",
         [](const fs::path& w) {
             ASSERT_TRUE(project_list());
             testing::write_file(w / "index.html", "<canvas></canvas>\n");
             git_in(w, {"add", "index.html"});
             commit_as_a_person(w, "Premier jeu");
             fs::remove(w / "README.md");
             fs::remove(w / "verify.py");
         }},
        {"l'atelier fait sous l'identité Git d'une personne, README.md effacé",
         [this](const fs::path& w) {
             for (const char* who : {"GIT_AUTHOR", "GIT_COMMITTER"}) {
                 env_.set(std::string(who) + "_NAME", "Moi");
                 env_.set(std::string(who) + "_EMAIL", "moi@example.invalid");
             }
             ASSERT_TRUE(project_list());
             fs::remove(w / "README.md");
         }},
    };
    for (const LeftAtThePath& c : cases) {
        SCOPED_TRACE(c.name);
        start_afresh();
        c.leave(workbench());
        auto rows = project_list();
        ASSERT_TRUE(rows) << rows.error();
        ASSERT_EQ(rows->size(), 1u);
        EXPECT_EQ(rows->front().id, "atelier-vorlane");
        EXPECT_TRUE(rows->front().git_ready);
        EXPECT_EQ(testing::read_file(workbench() / "README.md"), kWorkbenchReadme);
        EXPECT_EQ(testing::read_file(workbench() / "verify.py"), kWorkbenchVerifyScript);
        EXPECT_EQ(git_in(workbench(), {"status", "--porcelain"}), "");
        const std::string history = git_in(workbench(), {"log", "--reverse", "--format=%an <%ae> %cn <%ce> %s"});
        EXPECT_TRUE(history.starts_with("Vorlane Local <atelier@vorlane.invalid> Vorlane Local "
                                        "<atelier@vorlane.invalid> Initialise l'atelier privé Vorlane\n"))
            << history;
        EXPECT_EQ(making_litter(home() / "projects"), std::vector<std::string>{});
    }
}

TEST_F(FirstWorkshop, APersonsThingAtItsPathIsNeverTouched) {
    // Each case and whether the listing shows it, as a Git work tree.
    const std::pair<LeftAtThePath, bool> cases[] = {
        {{"un dépôt à soi avec ses commits", [](const fs::path& w) { persons_repository(w, "Mon programme"); }},
         true},
        {{"un lien vers un dépôt à soi ailleurs",
          [](const fs::path& w) {
              const fs::path mine = w.parent_path().parent_path() / "mon-code";
              persons_repository(mine, "Mon programme");
              fs::create_directories(w.parent_path());
              fs::create_directory_symlink(mine, w);
          }},
         true},
        {{"un dépôt tout neuf avec un remote et un hook pre-commit",
          [](const fs::path& w) {
              fs::create_directories(w);
              git_in(w, {"init", "-q"});
              git_in(w, {"remote", "add", "origin", "https://example.invalid/moi/code.git"});
              testing::write_file(w / ".git" / "hooks" / "pre-commit", "#!/bin/sh\nexit 0\n");
              fs::permissions(w / ".git" / "hooks" / "pre-commit", fs::perms::owner_all | fs::perms::group_read);
          }},
         true},
        {{"un lien vers l'atelier de vorlane déplacé, README.md effacé",
          [](const fs::path& w) {
              ASSERT_TRUE(project_list());
              const fs::path moved = w.parent_path().parent_path() / "mon-atelier";
              fs::rename(w, moved);
              fs::remove(moved / "README.md");
              fs::create_directory_symlink(moved, w);
          }},
         true},
        {{"un premier commit au message de vorlane, d'une autre identité",
          [](const fs::path& w) { persons_repository(w, "Initialise l'atelier privé Vorlane"); }},
         true},
        {{"un dépôt dont HEAD ne nomme pas la branche qu'il a",
          [](const fs::path& w) {
              write_ours(w);
              git_in(w, {"init", "-q"});
              git_in(w, {"add", "README.md", "verify.py"});
              commit_as_a_person(w, "à moi");
              git_in(w, {"symbolic-ref", "HEAD", "refs/heads/autre"});
          }},
         true},
        // What an interrupted making left in place once, when it made the
        // workshop where it stands: a making now only ever puts a whole one
        // there, so these are a person's too.
        {{"un dossier vide", [](const fs::path& w) { fs::create_directories(w); }}, false},
        {{"README.md seul",
          [](const fs::path& w) { testing::write_file(w / "README.md", std::string(kWorkbenchReadme)); }},
         false},
        {{"les deux fichiers, sans dépôt", write_ours}, false},
        {{"un .git vide",
          [](const fs::path& w) {
              write_ours(w);
              fs::create_directories(w / ".git");
          }},
         false},
        {{"un .git sans HEAD ni config",
          [](const fs::path& w) {
              write_ours(w);
              fs::create_directories(w / ".git" / "objects" / "info");
              fs::create_directories(w / ".git" / "refs" / "heads");
          }},
         false},
        {{"un dépôt sans commit, les fichiers non suivis",
          [](const fs::path& w) {
              write_ours(w);
              git_in(w, {"init", "-q"});
          }},
         true},
        {{"un commit coupé : index et branche verrouillés",
          [](const fs::path& w) {
              write_ours(w);
              git_in(w, {"init", "-q"});
              git_in(w, {"add", "README.md", "verify.py"});
              testing::write_file(w / ".git" / "index.lock", "");
              testing::write_file(w / ".git" / "refs" / "heads" / "master.lock", "");
          }},
         true},
        {{"un fichier de plus",
          [](const fs::path& w) {
              write_ours(w);
              testing::write_file(w / "notes.txt", "à moi\n");
          }},
         false},
        {{"un README à soi",
          [](const fs::path& w) {
              testing::write_file(w / "README.md", "# Mon atelier\n");
              testing::write_file(w / "verify.py", std::string(kWorkbenchVerifyScript));
          }},
         false},
        {{"un .git qui est un fichier",
          [](const fs::path& w) {
              write_ours(w);
              testing::write_file(w / ".git", "gitdir: /nulle/part\n");
          }},
         false},
        {{"un lien vers un autre dossier",
          [](const fs::path& w) {
              const fs::path elsewhere = w.parent_path().parent_path() / "ailleurs";
              fs::create_directories(elsewhere);
              fs::create_directories(w.parent_path());
              fs::create_directory_symlink(elsewhere, w);
          }},
         false},
        {{"un fichier", [](const fs::path& w) { testing::write_file(w, "pas un dossier\n"); }}, false},
        {{"un dossier vide dans un HOME qui est un worktree",
          [](const fs::path& w) {
              git_in(w.parent_path().parent_path(), {"init", "-q"});
              fs::create_directories(w);
          }},
         false},
        // No work tree to build in: `--show-toplevel` fails.
        {{"un dépôt nu",
          [](const fs::path& w) {
              fs::create_directories(w);
              git_in(w, {"init", "-q", "--bare"});
          }},
         false},
    };
    for (const auto& [c, listed] : cases) {
        SCOPED_TRACE(c.name);
        start_afresh();
        c.leave(workbench());
        const auto before = snapshot(home());
        auto rows = project_list();
        ASSERT_TRUE(rows) << rows.error();
        EXPECT_EQ(changes(before, snapshot(home())), std::vector<std::string>{});
        if (!listed) {
            EXPECT_EQ(rows->size(), 0u);
            continue;
        }
        ASSERT_EQ(rows->size(), 1u);
        EXPECT_EQ(rows->front().id, "atelier-vorlane");
        EXPECT_EQ(rows->front().local_path, workbench().string());
        EXPECT_TRUE(rows->front().git_ready);
    }
}

// A person's shell may point Git at their own repository (inside a hook,
// under `git rebase --exec`, in a dotfiles set-up): the first use makes
// vorlane's workshop whole where it belongs, and the person's repository
// stays byte for byte as it was, its .git included.
TEST_F(FirstWorkshop, GitsVariablesOfThePersonsShellLeaveTheirRepositoryAsItIs) {
    const std::vector<std::pair<const char*, std::vector<std::pair<std::string, std::string>>>> cases = {
        {"GIT_DIR", {{"GIT_DIR", ".git"}}},
        {"GIT_DIR et GIT_WORK_TREE", {{"GIT_DIR", ".git"}, {"GIT_WORK_TREE", ""}}},
        {"GIT_INDEX_FILE", {{"GIT_INDEX_FILE", ".git/index"}}},
        {"GIT_CONFIG_PARAMETERS", {{"GIT_CONFIG_PARAMETERS", "'user.email'='moi@example.invalid'"}}},
    };
    for (const auto& [name, vars] : cases) {
        SCOPED_TRACE(name);
        start_afresh();
        const fs::path mine = home() / "mon-code";
        persons_repository(mine, "Mon programme");
        testing::write_file(mine / "main.c", "int main(void) { return 1; }\n");  // a change not yet staged
        const auto before = snapshot(mine);
        {
            testing::ScopedEnv shell;
            // Paths relative to the person's repository; empty: the repository itself.
            for (const auto& [var, value] : vars)
                shell.set(var, value.empty() || value.starts_with("'") ? (value.empty() ? mine.string() : value)
                                                                       : (mine / value).string());
            auto rows = project_list();
            ASSERT_TRUE(rows) << rows.error();
            ASSERT_EQ(rows->size(), 1u);
            EXPECT_EQ(rows->front().id, "atelier-vorlane");
            EXPECT_TRUE(rows->front().git_ready);
        }
        EXPECT_EQ(changes(before, snapshot(mine)), std::vector<std::string>{});
        EXPECT_EQ(not_whole(workbench()), "");
    }
}

// A person's Git configuration, global or in their environment, may sign
// every commit, run their hooks, copy a template with hooks into every new
// repository, convert and check line endings, or run their programs as
// filters and a file-system monitor: none of it reaches the making of
// vorlane's workshop. It is made whole, recognised as ours afterwards (a
// deleted README comes back), and no program of the person's ran (each
// would leave a file saying so).
TEST_F(FirstWorkshop, APersonsGitConfigurationNeitherSignsNorRunsTheirProgramsOnTheMaking) {
    const fs::path persons = tmp_.path() / "config-git";
    const fs::path ran = persons / "a-tourne";
    // A program of the person's that says it ran, and refuses.
    const std::string refusing = "#!/bin/sh\n: > '" + ran.string() + "'\nexit 1\n";
    for (const fs::path& hooks : {persons / "crochets", persons / "modele" / "hooks"})
        for (const char* hook : {"pre-commit", "commit-msg", "post-commit"}) {
            testing::write_file(hooks / hook, refusing);
            fs::permissions(hooks / hook, fs::perms::owner_all);
        }
    testing::write_file(persons / "filtre", refusing);
    fs::permissions(persons / "filtre", fs::perms::owner_all);
    testing::write_file(persons / "attributs", "* filter=moi\n");
    testing::write_file(persons / "ignores", "README.md\n*.py\n");
    const std::string template_dir = (persons / "modele").string();
    struct Case {
        const char* name;
        std::string gitconfig;
        std::vector<std::pair<std::string, std::string>> env;
    } cases[] = {
        {"commit.gpgsign et un signataire qui échoue", "[commit]\n\tgpgsign = true\n[gpg]\n\tprogram = false\n", {}},
        {"core.autocrlf et core.safecrlf", "[core]\n\tautocrlf = true\n\tsafecrlf = true\n", {}},
        {"des crochets qui refusent par core.hooksPath",
         "[core]\n\thooksPath = " + (persons / "crochets").string() + "\n", {}},
        {"des crochets qui refusent par init.templateDir", "[init]\n\ttemplateDir = " + template_dir + "\n", {}},
        {"des crochets qui refusent par GIT_TEMPLATE_DIR", "", {{"GIT_TEMPLATE_DIR", template_dir}}},
        {"un filtre exigé par core.attributesFile",
         "[core]\n\tattributesFile = " + (persons / "attributs").string() + "\n[filter \"moi\"]\n\tclean = " +
             (persons / "filtre").string() + "\n\trequired = true\n",
         {}},
        {"un moniteur par core.fsmonitor", "[core]\n\tfsmonitor = " + (persons / "filtre").string() + "\n", {}},
        {"des messages en ISO-8859-1 par i18n.commitEncoding", "[i18n]\n\tcommitEncoding = ISO-8859-1\n", {}},
        {"README.md et *.py ignorés par core.excludesFile",
         "[core]\n\texcludesFile = " + (persons / "ignores").string() + "\n", {}},
        // Our message begins with an "I": taken for a comment, it would go.
        {"commit.cleanup qui ôte les lignes commençant par core.commentChar",
         "[core]\n\tcommentChar = I\n[commit]\n\tcleanup = strip\n", {}},
        {"une date d'auteur illisible", "", {{"GIT_AUTHOR_DATE", "pas une date"}}},
        {"des dates d'un autre temps", "", {{"GIT_AUTHOR_DATE", "@1000000000 +0000"}, {"GIT_COMMITTER_DATE", "@1000000000 +0000"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start_afresh();
        fs::remove(ran);
        testing::write_file(home() / ".gitconfig", c.gitconfig);
        {
            testing::ScopedEnv shell;
            for (const auto& [var, value] : c.env) shell.set(var, value);
            auto rows = project_list();
            ASSERT_TRUE(rows) << rows.error();
            ASSERT_EQ(rows->size(), 1u);
            EXPECT_EQ(rows->front().id, "atelier-vorlane");
            EXPECT_TRUE(rows->front().git_ready);
            fs::remove(workbench() / "README.md");
            ASSERT_TRUE(project_list());
            EXPECT_EQ(testing::read_file(workbench() / "README.md"), kWorkbenchReadme);
        }
        EXPECT_FALSE(fs::exists(ran));
        EXPECT_FALSE(fs::exists(workbench() / ".git" / "hooks" / "pre-commit"));
        fs::remove(home() / ".gitconfig");
        EXPECT_EQ(not_whole(workbench()), "");
        EXPECT_EQ(git_in(workbench(), {"log", "--format=%G? %e"}), "N \n");
        // The commit has the time it was made, not one of the person's.
        const std::string dates = git_in(workbench(), {"log", "--format=%at %ct"});
        EXPECT_GT(std::stoll(dates), 1'600'000'000) << dates;
        EXPECT_GT(std::stoll(dates.substr(dates.find(' ') + 1)), 1'600'000'000) << dates;
        EXPECT_EQ(making_litter(home() / "projects"), std::vector<std::string>{});
    }
}

// A Git step of the making that fails all the same says Git's reason, on
// one line with its control characters escaped; nothing is left in place.
TEST_F(FirstWorkshop, AFailedGitStepOfTheMakingSaysGitsReason) {
    const auto real = testing::run_program("sh", {"-c", "command -v git"});
    ASSERT_EQ(real.status, 0);
    const std::string git = testing::shell_quote(std::string(text::trim(real.out)));
    struct Case {
        const char* step;
        std::string said;  // on the error output, then on the standard output
        std::string shown;
    } cases[] = {
        {"init", "fatal: impossible de créer le dossier\n\n", "fatal: impossible de créer le dossier"},
        {"add", "error: premier\nfatal: second\x1b]0;titre\x07\n",
         "error: premier\\nfatal: second\\u001b]0;titre\\u0007"},
        {"commit", "", "code 3"},
    };
    const fs::path bin = tmp_.path() / "git-refuse";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        start_afresh();
        testing::write_file(bin / "dit", c.said);
        testing::write_file(bin / "git", "#!/bin/sh\ncase \" $* \" in *\" " + std::string(c.step) +
                                             " \"*) cat '" + (bin / "dit").string() + "' >&2; exit 3;; esac\nexec " +
                                             git + " \"$@\"\n");
        fs::permissions(bin / "git", fs::perms::owner_all);
        testing::ScopedEnv shell;
        const char* path = std::getenv("PATH");
        shell.set("PATH", bin.string() + ":" + (path ? path : ""));
        EXPECT_EQ(project_list().error(), "initialisation Git de l'atelier impossible : " + c.shown);
        EXPECT_FALSE(fs::exists(workbench()));
        EXPECT_EQ(making_litter(home() / "projects"), std::vector<std::string>{});
    }
}

// A projects folder that cannot be looked into hides what is there: the
// listing says so, naming the folder, as for one that cannot be written.
TEST_F(FirstWorkshop, AProjectsFolderThatCannotBeListedIsAnError) {
    start_afresh();
    const fs::path projects = home() / "projects";
    fs::create_directories(projects);
    fs::permissions(projects, fs::perms::none);
    const auto r = testing::run_refused(VORLANE_DESKTOP_HARNESS, {"project_list"});
    fs::permissions(projects, fs::perms::owner_all);
    if (!r) GTEST_SKIP() << "setpriv absent : aucun moyen de refuser un dossier à root";
    EXPECT_EQ(r->status, 1) << r->out << r->err;
    const nlohmann::json refusal = {
        {"error", "dossier des projets illisible : « " + projects.string() + " » (permission refusée)"}};
    EXPECT_EQ(r->out, refusal.dump() + "\n");
}

// The first use of the real desktop harness, killed at one of its steps,
// and the use that follows.
class FirstWorkshopThroughTheHarness : public testing::TempWorkspace {
protected:
    void SetUp() override {
        TempWorkspace::SetUp();
        const auto real = testing::run_program("sh", {"-c", "command -v git"});
        ASSERT_EQ(real.status, 0);
        const std::string git = testing::shell_quote(std::string(text::trim(real.out)));
        // Git as the harness calls it: the call chosen by WORKSHOP_KILL
        // ("before|during|after WORD", the first call whose arguments hold
        // WORD) kills the harness before Git runs, together with Git as it
        // starts, or once Git has done.
        fs::create_directories(tmp_ / "git-bin");
        testing::write_file(tmp_ / "git-bin" / "git",
                            "#!/bin/sh\n"
                            // The shell reports a killed Git on its standard
                            // error, the dead harness's pipe: its SIGPIPE would
                            // end the shell before its Git has ended.
                            "exec 2>/dev/null\n"
                            // The harness is the parent of the keeper that
                            // leads Git's process group.
                            "harness=$(cut -d' ' -f4 /proc/$PPID/stat)\n"
                            "hit=\n"
                            "if [ -n \"$WORKSHOP_KILL\" ] && [ ! -e \"$WORKSHOP_CALLS/killed\" ]; then\n"
                            "  case \" $* \" in *\" ${WORKSHOP_KILL#* } \"*) hit=${WORKSHOP_KILL%% *}; "
                            ": > \"$WORKSHOP_CALLS/killed\";; esac\n"
                            "fi\n"
                            "if [ \"$hit\" = before ]; then kill -9 \"$harness\"; exit 1; fi\n"
                            "if [ \"$hit\" = during ]; then\n"
                            "  " + git + " \"$@\" & git=$!\n"
                            "  kill -9 \"$harness\" \"$git\"; wait \"$git\"; exit 1\n"
                            "fi\n"
                            + git + " \"$@\"; status=$?\n"
                            "if [ -n \"$hit\" ]; then kill -9 \"$harness\"; fi\n"
                            "exit $status\n");
        fs::permissions(tmp_ / "git-bin" / "git", fs::perms::owner_all);
    }

    // A fresh home and workspace for one first use.
    fs::path fresh(const std::string& name) {
        const fs::path base = tmp_ / name;
        fs::create_directories(base / "home");
        fs::create_directories(base / "calls");
        return base;
    }

    std::map<std::string, std::string> env(const fs::path& base, const std::string& kill = "") const {
        const char* path = std::getenv("PATH");
        return {{"HOME", (base / "home").string()},
                {"VORLANE_HOME", (base / "workspace").string()},
                {"PATH", (tmp_ / "git-bin").string() + ":" + (path ? path : "")},
                {"WORKSHOP_CALLS", (base / "calls").string()},
                {"WORKSHOP_KILL", kill}};
    }

    // Waits until no process of that first use runs any more: a killed
    // harness leaves its Git calls behind, each with the harness's
    // environment.
    static bool calls_ended(const fs::path& base) {
        const std::string own = "WORKSHOP_CALLS=" + (base / "calls").string() + std::string(1, '\0');
        const auto limit = std::chrono::steady_clock::now() + testing::kHangLimit;
        while (std::chrono::steady_clock::now() < limit) {
            bool running = false;
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator("/proc", ec)) {
                const std::string name = entry.path().filename().string();
                if (name.find_first_not_of("0123456789") != std::string::npos) continue;
                const auto environment = files::read(entry.path() / "environ", 1 << 20);
                running = running || (environment && environment->find(own) != std::string::npos);
            }
            if (!running) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // The answer of the harness's project_list is the whole workshop alone.
    static void expect_the_workshop(const std::string& out, const fs::path& base) {
        std::string_view last;
        for (auto line : text::lines(out))
            if (!line.empty()) last = line;
        const auto answer = nlohmann::json::parse(last, nullptr, false);
        ASSERT_TRUE(answer.contains("result")) << out;
        ASSERT_EQ(answer["result"].size(), 1u) << out;
        EXPECT_EQ(answer["result"][0]["id"], "atelier-vorlane");
        EXPECT_EQ(answer["result"][0]["gitReady"], true);
        const fs::path workbench = base / "home" / "projects" / "vorlane-workbench";
        EXPECT_EQ(answer["result"][0]["localPath"], workbench.string());
        EXPECT_EQ(not_whole(workbench), "");
        EXPECT_EQ(making_litter(base / "home" / "projects"), std::vector<std::string>{});
    }

    void expect_whole_at_next_use(const fs::path& base) {
        ASSERT_TRUE(calls_ended(base));
        const auto next = testing::run_harness({"project_list"}, env(base));
        EXPECT_EQ(next.status, 0) << next.out << next.err;
        expect_the_workshop(next.out, base);
        // Nothing else of the killed making is left beside the workshop: its
        // lease, and the guard of whoever cleared it, go with it.
        std::vector<std::string> beside;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(base / "home" / "projects", ec))
            beside.push_back(entry.path().filename().string());
        EXPECT_EQ(beside, std::vector<std::string>{"vorlane-workbench"});
    }
};

TEST_F(FirstWorkshopThroughTheHarness, KilledAtAnyStepTheNextListingShowsTheWholeWorkshop) {
    // The Git calls of a first use in order: the five steps of the making,
    // the check of what was put in place, the listing's probe.
    std::vector<std::string> points;
    for (const char* word : {"init", "user.email", "user.name", "add", "commit"})
        for (const char* when : {"before", "during", "after"}) points.push_back(std::string(when) + " " + word);
    points.push_back("before --max-parents=0");          // put in place, not yet registered
    points.push_back("before --show-toplevel");          // registered, not yet listed
    for (std::size_t i = 0; i < points.size(); ++i) {
        SCOPED_TRACE(points[i]);
        const fs::path base = fresh("point-" + std::to_string(i));
        const auto killed = testing::run_harness({"project_list"}, env(base, points[i]));
        EXPECT_TRUE(fs::exists(base / "calls" / "killed")) << killed.out << killed.err;
        EXPECT_NE(killed.status, 0);
        expect_whole_at_next_use(base);
    }
}

TEST_F(FirstWorkshopThroughTheHarness, KilledAtRandomInstantsTheNextListingShowsTheWholeWorkshop) {
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> delay_ms(0, 60);
    for (int round = 0; round < testing::kill_rounds(6); ++round) {
        SCOPED_TRACE("manche " + std::to_string(round));
        const fs::path base = fresh("round-" + std::to_string(round));
        testing::BackgroundProcess first({.argv = {VORLANE_DESKTOP_HARNESS, "project_list"}, .env = env(base)});
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
        first.kill();
        expect_whole_at_next_use(base);
    }
}

TEST_F(FirstWorkshopThroughTheHarness, TwelveFirstUsesAtOnceAllAnswerWithTheWorkshop) {
    const fs::path base = fresh("processes");
    std::vector<std::unique_ptr<testing::BackgroundProcess>> uses;
    for (int i = 0; i < 12; ++i)
        uses.push_back(std::make_unique<testing::BackgroundProcess>(
            testing::BackgroundOptions{.argv = {VORLANE_DESKTOP_HARNESS, "project_list"}, .env = env(base)}));
    for (auto& use : uses) {
        // The process may end before its last line is gathered: wait for
        // the end of a list of rows, or for its output to close.
        (void)use->wait_for_output("}]}\n");
        EXPECT_EQ(use->wait(testing::kHangLimit), 0) << use->out() << use->err();
        expect_the_workshop(use->out(), base);
    }

    // The same within one program: twelve calls of the page at once.
    testing::HarnessSession page;
    std::vector<int> calls;
    for (int i = 0; i < 12; ++i) calls.push_back(page.call("project_list"));
    for (int n : calls) {
        const auto answer = page.answer(n);
        ASSERT_TRUE(answer.contains("result")) << answer.dump();
        ASSERT_EQ(answer["result"].size(), 1u) << answer.dump();
        EXPECT_EQ(answer["result"][0]["gitReady"], true) << answer.dump();
    }
    EXPECT_EQ(page.finish(), 0);
    EXPECT_EQ(not_whole(home() / "projects" / "vorlane-workbench"), "");
}

TEST(WorkbenchGate, JudgesAPlayableWebPage) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        int status;
        std::string line;
    } cases[] = {
        {"no page", {{"game.js", "x"}}, 1, "aucun fichier HTML produit"},
        {"canvas and script, game.js without an animation loop",
         {{"index.html", "<CANVAS></CANVAS><Script src='game.js'></script>"}, {"game.js", "requestanimationframe()"}},
         1,
         "atelier_web_game {'canvas': True, 'javascript': True, 'animation': False, 'controls': True}"},
        {"everything in the page",
         {{"index.html", "<canvas></canvas><script>requestAnimationFrame(f); addEventListener('keydown', f)</script>"}},
         0,
         "atelier_web_game {'canvas': True, 'javascript': True, 'animation': True, 'controls': True}"},
        {"the loop in game.js, a page in a subfolder ignored",
         {{"a.html", "<canvas>"}, {"game.js", "requestAnimationFrame(step)"}, {"sub/b.html", "<script>"}},
         0,
         "atelier_web_game {'canvas': True, 'javascript': True, 'animation': True, 'controls': True}"},
        {"no canvas, no controls",
         {{"index.html", "<script>requestAnimationFrame(f)</script>"}},
         1,
         "atelier_web_game {'canvas': False, 'javascript': True, 'animation': True, 'controls': False}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        testing::write_file(dir / "verify.py", std::string(kWorkbenchVerifyScript));
        for (const auto& [name, content] : c.files) testing::write_file(dir / name, content);
        const auto r = testing::run_program(testing::python3_path(), {"verify.py"}, {}, dir.path());
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.line + "\n");
    }
}

}  // namespace
}  // namespace vorlane::desktop

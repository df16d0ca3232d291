// The private workshops: the first one made on disk with its README, its
// gate script and one commit; both registered once their folders exist; the
// project list the page offers; and what the gate script judges.
#include "workshops.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "quiet_app.hpp"
#include "support/fixtures.hpp"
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

TEST_F(Workshops, WithoutHomeNothingIsMade) {
    env_.unset("HOME");
    EXPECT_EQ(ensure_private_projects(ws()).error(), "dossier utilisateur du runtime indisponible");
    EXPECT_EQ(project_list().error(), "dossier utilisateur du runtime indisponible");
    EXPECT_FALSE(fs::exists(workbench()));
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

// Start-up without a window: identity, configuration, the workspace step.
#include "startup.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>

#include "identity.hpp"
#include "support/fixtures.hpp"
#include "workspace/projects.hpp"

namespace vorlane::desktop {
namespace {

namespace fs = std::filesystem;

TEST(DesktopIdentity, TitleIsTheTemplateFilledWithVersionCommitAndLinux) {
    EXPECT_EQ(window_title(), "Vorlane v0.7.0 [6377d347] - Linux");
}

TEST(DesktopConfiguration, HoldsTheWindowPolicyAndIcon) {
    const AppContext ctx = build_context_on_start_thread();
    EXPECT_EQ(ctx.identifier, "fr.ventodis.vorlane");
    EXPECT_EQ(ctx.package_name, "vorlane-desktop");
    EXPECT_EQ(ctx.version, "0.7.0");
    const WindowSettings& w = ctx.main_window;
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.title, "Vorlane - orchestre d'IA");
    EXPECT_EQ(w.url, "vorlane://localhost/index.html");
    EXPECT_EQ(std::tuple(w.width, w.height, w.min_width, w.min_height), std::tuple(1520, 960, 390, 600));
    EXPECT_TRUE(w.maximized && w.resizable && w.decorations && w.focused && w.visible);
    EXPECT_EQ(ctx.content_security_policy,
              "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'; "
              "img-src 'self' data:; font-src 'self' data:");
    ASSERT_EQ(ctx.window_icon_rgba.size(), 4096u);
    // Transparent corners, an opaque navy middle.
    EXPECT_EQ(ctx.window_icon_rgba[3], 0);
    const std::size_t middle = (16 * 32 + 2) * 4;
    EXPECT_EQ(ctx.window_icon_rgba[middle + 3], 255);
}

class StartupWorkspace : public testing::TempWorkspace {
protected:
    std::string prepare() {
        std::FILE* err = std::tmpfile();
        prepare_workspace(err);
        std::rewind(err);
        std::string text;
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, err) != nullptr) text += buffer;
        std::fclose(err);
        return text;
    }
};

TEST_F(StartupWorkspace, MakesTheWorkspaceFoldersSilently) {
    EXPECT_EQ(prepare(), "");
    EXPECT_TRUE(fs::is_directory(root() / "bus" / "global"));
    EXPECT_TRUE(fs::is_directory(root() / "vault"));
}

TEST_F(StartupWorkspace, ReportsAWorkspaceThatCannotBeMadeAndGoesOn) {
    testing::write_file(tmp_ / "fichier", "x");
    env_.set("VORLANE_HOME", (tmp_ / "fichier" / "ws").string());
    // Named as the command line names it.
    EXPECT_EQ(prepare(), "Vorlane continuity init: espace de travail illisible : « " + (tmp_ / "fichier" / "ws").string() +
                             " » n'est pas un dossier\n");
}

// A workspace in a project the desktop knows (a workshop, even one not made
// yet, a project of the registry, registered or discovered, or the current
// folder's repository) gets no folder: start-up says why, recovers nothing
// and writes nothing there.
TEST_F(StartupWorkspace, MakesNoFolderInAProjectItKnows) {
    testing::TempGitRepo registered;
    testing::TempGitRepo current;
    fs::create_directories(current.path() / "src");
    fs::create_directories(home() / "projects" / "demo" / ".git");
    // A workspace moved into the project keeps its registration of it.
    projects::ProjectProfile profile;
    profile.id = "depot";
    profile.name = "Dépôt";
    profile.local_path = registered.path().string();
    ASSERT_TRUE(projects::save(config::Workspace{registered.path() / "vh"}, profile));

    const fs::path projects_folder = fs::canonical(home()) / "projects";
    const struct {
        const char* what;
        std::string home;
        std::optional<fs::path> cwd;
        fs::path shown;
        fs::path project;
    } cases[] = {
        {"the first workshop, not made yet", (projects_folder / "vorlane-workbench/vh").string(), std::nullopt,
         projects_folder / "vorlane-workbench/vh", projects_folder},
        {"a registered project", (registered.path() / "vh").string(), std::nullopt,
         fs::canonical(registered.path()) / "vh", registered.path()},
        {"a discovered project", (projects_folder / "demo/.git/vorlane").string(), std::nullopt,
         projects_folder / "demo/.git/vorlane", projects_folder / "demo"},
        {"the current folder's repository", "", current.path() / "src", fs::canonical(current.path()) / "src",
         current.path()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        env_.set("VORLANE_HOME", c.home);
        testing::InFolder here(c.cwd);
        const auto before = testing::tree_listing(c.project);
        EXPECT_EQ(prepare(), "Vorlane continuity init: " + testing::workspace_in_project_refusal(c.shown) + "\n");
        EXPECT_EQ(testing::tree_listing(c.project), before);
    }
}

// A home folder that is a Git repository (a person's settings kept in Git)
// is no project: started from it, the desktop makes its default workspace
// there as before.
TEST_F(StartupWorkspace, MakesTheDefaultWorkspaceInAHomeThatIsARepository) {
    fs::create_directories(home() / ".git");
    env_.unset("VORLANE_HOME");
    testing::InFolder here(home());
    EXPECT_EQ(prepare(), "");
    EXPECT_TRUE(fs::is_directory(home() / ".vorlane" / "vault"));
}

}  // namespace
}  // namespace vorlane::desktop

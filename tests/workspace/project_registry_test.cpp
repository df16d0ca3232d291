/*
 * Checks how the project list is put together from two sources: the .project files of the
 * workspace, and the git folders found under the root folders named by the environment. The first
 * tests lay out folders, set the roots and compare the merged list, its order and the lookup by
 * id. Then comes the profile guessed from a folder's name and entries alone. The last fixture
 * saves through the registry with a test that may veto the replacement of an existing
 * registration. Nothing is kept in memory between calls: list, find and the saves meet only
 * through the files on disk.
 */
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fixtures.hpp"
#include "workspace/projects.hpp"

namespace vorlane::projects {
namespace {

namespace fs = std::filesystem;
using vorlane::testing::write_file;

class Registry : public vorlane::testing::TempWorkspace {
protected:
    config::Workspace ws() const { return config::Workspace{root()}; }

    // An empty .git folder is enough for discovery, so no git command is run.
    fs::path repo(const fs::path& folder) const {
        fs::create_directories(folder / ".git");
        return folder;
    }

    // Writes the text directly instead of calling save, whose validation would refuse some of the
    // records needed here, such as one whose folder is missing. Values are not escaped, so they
    // must hold no line feed, equals sign or backslash.
    void configure(const std::string& id, const std::string& name, const std::string& local_path) const {
        write_file(root() / "projects" / (id + ".project"),
                   "schema=vorlane-project-v1\nid=" + id + "\nname=" + name + "\nlocal_path=" + local_path + "\n");
    }

    // "name (c)" for configured, "name (d)" for discovered, in list order.
    std::vector<std::string> listed() const {
        std::vector<std::string> out;
        for (const auto& p : list(ws())) out.push_back(p.name + (p.configured ? " (c)" : " (d)"));
        return out;
    }
};

using Names = std::vector<std::string>;

TEST_F(Registry, NothingConfiguredAndNoRootsGivesAnEmptyList) {
    // The default roots are derived from HOME, so it has to go for there to be no root at all.
    env_.unset("HOME");
    EXPECT_TRUE(list(ws()).empty());
    // The pair is the number of project files counted, then how many of them are usable.
    EXPECT_EQ(configured_file_health(ws()), (std::pair<std::size_t, std::size_t>{0, 0}));
}

// alpha lies one level under the first root and two levels under the second, within reach of both
// walks, yet it is listed once.
TEST_F(Registry, DefaultRootsAreHomeProjectsAndHome) {
    repo(home() / "projects" / "alpha");
    repo(home() / "beta");
    EXPECT_EQ(listed(), (Names{"alpha (d)", "beta (d)"}));
}

TEST_F(Registry, EmptyRootsVariableDiscoversNothing) {
    repo(home() / "beta");
    // Set but empty is not the same as unset: there is no fall back to the default roots, under
    // which beta would be found.
    env_.set("VORLANE_PROJECT_ROOTS", "");
    EXPECT_TRUE(list(ws()).empty());
}

TEST_F(Registry, WalksTwoLevelsNeverInsideProjectsOrSkippedFolders) {
    const fs::path r = tmp_.path() / "roots";
    repo(r);  // a root is never a project itself
    repo(r / "one");
    repo(r / "one" / "nested");
    repo(r / "group" / "two");
    // Three levels below the root, one more than the walk goes.
    repo(r / "group" / "deeper" / "three");
    for (const char* skipped : {"node_modules", "target", "vendor", "Downloads", ".hidden"})
        repo(r / skipped / "inside");
    // Skipped names are compared with their case: "Target" is walked although "target" is not.
    repo(r / "Target" / "kept");
    // The double colon leaves an empty entry between the two roots, and the second root does not
    // exist. Neither adds a project or stops the walk.
    env_.set("VORLANE_PROJECT_ROOTS", r.string() + "::" + (tmp_.path() / "absent").string());
    EXPECT_EQ(listed(), (Names{"kept (d)", "one (d)", "two (d)"}));
}

TEST_F(Registry, ConfiguredProfilesComeFirstAndHideTheSameFolder) {
    const fs::path r = tmp_.path() / "roots";
    const fs::path shared = repo(r / "shared");
    const fs::path other = repo(r / "other");
    repo(r / "aaa");
    env_.set("VORLANE_PROJECT_ROOTS", r.string());
    configure("beta", "beta", shared.string());
    // Paths are compared as text. The trailing slash makes this one differ from the discovered
    // folder, so "other" is listed as well, while "shared", written identically, is hidden behind
    // beta.
    configure("alpha", "Alpha", other.string() + "/");
    EXPECT_EQ(listed(), (Names{"Alpha (c)", "beta (c)", "aaa (d)", "other (d)"}));
}

TEST_F(Registry, FindPrefersTheConfiguredProfileOfAnId) {
    const fs::path r = tmp_.path() / "roots";
    repo(r / "demo");
    const fs::path elsewhere = tmp_.path() / "ailleurs";
    // The folder must exist, or the configured profile would be skipped as invalid and find would
    // return the discovered one.
    fs::create_directories(elsewhere);
    env_.set("VORLANE_PROJECT_ROOTS", r.string());
    configure("demo", "Zed", elsewhere.string());
    // Same id but different folders: only a shared folder merges two entries, so both stay listed
    // and find has to choose.
    EXPECT_EQ(listed(), (Names{"Zed (c)", "demo (d)"}));
    auto found = find(ws(), "demo");
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->configured);
    EXPECT_FALSE(find(ws(), "Demo"));
}

TEST_F(Registry, InvalidOrForeignFilesAreSkippedAndCounted) {
    const fs::path folder = tmp_.path() / "p";
    fs::create_directories(folder);
    configure("good", "Good", folder.string());
    // Well formed, but its folder is missing, which is enough to keep it off the list while it
    // still counts as a file.
    configure("gone", "Gone", (tmp_.path() / "absent").string());
    write_file(root() / "projects" / ".project", "schema=vorlane-project-v1\n");
    write_file(root() / "projects" / "notes.txt", "x");
    write_file(root() / "projects" / "bad.project", std::string("schema=vorlane-project-v1\nname=\xff\n"));
    fs::create_directories(root() / "projects" / "folder.project");
    EXPECT_EQ(listed(), (Names{"Good (c)"}));
    // Five entries have names ending in ".project" but four are counted, and only "good" is
    // usable.
    EXPECT_EQ(configured_file_health(ws()), (std::pair<std::size_t, std::size_t>{4, 1}));
}

// The id is the name in lower case with each run of other characters turned into one dash and the
// ends trimmed: "] (" becomes the dash of "v2-final". A name without ASCII letters or digits gives
// an empty id. Allowed paths come in a fixed order of their own, not that of the folder, so src/
// precedes public/.
TEST(DiscoveredProfile, GuessesKindPathsGatesAndId) {
    vorlane::testing::TempDir tmp;
    struct Case {
        std::string folder;
        std::vector<std::string> entries;  // names ending in "/" are folders
        std::string id, kind;
        std::vector<std::string> allowed, gates;
    };
    const Case cases[] = {
        {"Mon Projet [v2] (final)", {}, "mon-projet-v2-final", "app", {}, {}},
        {"éé__", {}, "", "app", {}, {}},
        {"crate", {"Cargo.toml", "public/", "src/", "README.md"}, "crate", "rust",
         {"src/", "public/", "Cargo.toml", "README.md"}, {"cargo test"}},
        {"blog", {"templates/", "package.json"}, "blog", "site", {"templates/", "package.json"}, {}},
        {"odd", {"README.md/", "tests"}, "odd", "app", {"tests/"}, {}},
    };
    for (const auto& c : cases) {
        const fs::path folder = tmp / c.folder;
        fs::create_directories(folder);
        for (const auto& e : c.entries) {
            if (e.ends_with('/'))
                fs::create_directories(folder / e.substr(0, e.size() - 1));
            else
                write_file(folder / e, "");
        }
        const auto p = discovered_profile(folder);
        EXPECT_EQ(p.name, c.folder);
        EXPECT_EQ(p.id, c.id) << c.folder;
        EXPECT_EQ(p.kind, c.kind) << c.folder;
        EXPECT_EQ(p.allowed_paths, c.allowed) << c.folder;
        EXPECT_EQ(p.gates, c.gates) << c.folder;
        EXPECT_EQ(p.local_path, folder.string());
        EXPECT_EQ(p.preferred_agents, (std::vector<std::string>{"zudar", "codex"}));
        EXPECT_FALSE(p.configured);
    }
    // The id is cut at 80 characters, the longest that validation accepts. The folder is never
    // created here, so the guess does not depend on its existence.
    EXPECT_EQ(discovered_profile(tmp / std::string(100, 'x')).id, std::string(80, 'x'));
}

}  // namespace
}  // namespace vorlane::projects

namespace vorlane::projects {
namespace {

class ConditionalSave : public vorlane::testing::TempWorkspace {
protected:
    config::Workspace ws() const { return config::Workspace{root()}; }
    // Each registration in a folder of its own: the registry merges those of
    // one folder, which would make one case read another's.
    ProjectProfile profile(const std::string& id, const std::string& name) const {
        ProjectProfile p;
        p.id = id;
        p.name = name;
        const std::filesystem::path folder = tmp_.path() / id;
        // Saving validates the profile, and validation requires an absolute local path to an
        // existing folder.
        std::filesystem::create_directories(folder);
        p.local_path = folder.string();
        return p;
    }
};

TEST_F(ConditionalSave, KeepsARegistrationItsTestSaysStaysAndReplacesAnyOther) {
    // The test sees the registration as it stands when the registry's lock
    // is held: the one saved just before, whoever saved it.
    const auto never = [](const ProjectProfile&) { return false; };
    const auto own = [](const ProjectProfile& p) { return p.name == "à moi"; };
    // A null keep means that no test is given, and the registration is then replaced without
    // condition. With none registered, the new one is written whatever the test would say.
    struct Case {
        const char* what;
        std::optional<std::string> before;  // the name registered first
        std::function<bool(const ProjectProfile&)> keep;
        std::string after;
        bool written;
    } cases[] = {
        {"none registered", std::nullopt, own, "atelier", true},
        {"the person's own, kept", "à moi", own, "à moi", false},
        {"another, replaced", "ancien", own, "atelier", true},
        {"no test at all", "à moi", nullptr, "atelier", true},
        {"a test that keeps nothing", "à moi", never, "atelier", true},
    };
    for (const auto& c : cases) {
        // The offset in the array gives the ids w0 to w4, so no case finds the registration of
        // another.
        const std::string id = "w" + std::to_string(&c - cases);
        if (c.before) {
            ASSERT_TRUE(save(ws(), profile(id, *c.before)));
        }
        // The result has two layers: the outer one fails on an error, the inner one is empty when
        // the existing registration was kept. Being kept is therefore a success, and must not be
        // read as a failed save.
        auto saved = save_unless(ws(), profile(id, "atelier"), c.keep);
        ASSERT_TRUE(saved) << c.what << ": " << saved.error();
        EXPECT_EQ(saved->has_value(), c.written) << c.what;
        EXPECT_EQ(find(ws(), id)->name, c.after) << c.what;
    }
    // The registry's lock is a folder beside the records. It must be gone after the saves,
    // including the one that wrote nothing.
    EXPECT_FALSE(std::filesystem::exists(root() / "projects" / ".projects.lease"));
}

}  // namespace
}  // namespace vorlane::projects

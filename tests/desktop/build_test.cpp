// The build command's checks before any session is looked at, and the
// writer of its two files, which never replaces anything.
#include "build.hpp"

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

using testing_app::NoConsent;
using testing_app::NoEvents;

// The names are sorted because a directory is listed in no fixed order. Errors go to the error
// code instead of being thrown, so a missing folder gives an empty list, just like an empty one.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

// The fixture registers one project for each way a folder can fail, so that every refusal below
// has exactly one cause.
class BuildChecks : public testing::TempWorkspace {
protected:
    void SetUp() override {
        TempWorkspace::SetUp();
        ws_ = config::Workspace{root()};
        ASSERT_TRUE(ws_.ensure());
        // This one is a real work tree without any gate: it passes the Git check and is stopped by
        // the next one.
        register_project("nogate-vorlane", repo_.path(), {});
        register_project("plain-vorlane", plain_.path(), {"test -d ."});
        // A bare repository is known to Git but has no work tree, which is why it is refused like
        // a plain folder. It has a gate, so the missing gate cannot be the reason.
        ASSERT_EQ(testing::run_program("git", {"init", "-q", "--bare", bare_.path().string()}).status, 0);
        register_project("bare-vorlane", bare_.path(), {"test -d ."});
        // A plain folder inside another's work tree: the repository there is not its own.
        fs::create_directories(repo_.path() / "sous-dossier");
        register_project("inner-vorlane", repo_.path() / "sous-dossier", {"test -d ."});
    }
    // A failed assertion leaves only this helper, which must return void for that; the failure is
    // recorded and SetUp goes on.
    void register_project(const std::string& id, const fs::path& dir, std::vector<std::string> gates) {
        projects::ProjectProfile p;
        p.id = id;
        p.name = id;
        p.local_path = dir.string();
        p.gates = std::move(gates);
        const auto saved = projects::save(ws_, p);
        ASSERT_TRUE(saved) << saved.error();
    }

    config::Workspace ws_;
    testing::TempGitRepo repo_;
    testing::TempDir plain_;
    testing::TempDir bare_;
    EngineSlots slots_;
    NoEvents events_;
    NoConsent consent_;
    // Members are built in the order of declaration, so the handle has to stay below the two
    // objects it is made from.
    AppHandle app_{events_, consent_};
};

// The rows follow the order of the checks: mission, synthesis, its length, project, work tree,
// gates, targets. Each row passes everything before its own check, so moving a check could change
// which error is answered.
TEST_F(BuildChecks, RefusalsBeforeTheSessionsAreLookedAtTakeNothing) {
    const std::string ascii(60000, 'a');
    std::string accented;
    // The limit counts characters and not bytes: these 60,000 letters take 120,000 bytes in UTF-8
    // and must still pass.
    for (int i = 0; i < 60000; ++i) accented += "é";
    struct Case {
        const char* name;
        std::string task;
        std::string synthesis;
        std::string project;
        // Agent names are compared after trimming and without regard to case, so "codex" and "
        // Codex " count as the same agent even with different targets. Project ids are trimmed as
        // well.
        std::vector<OrchTargetRequest> targets;
        std::string error;
    } cases[] = {
        {"blank task", " \n ", "s", "atelier-vorlane", {}, "mission vide"},
        {"blank synthesis", "t", " \n\t", "atelier-vorlane", {},
         "construction refusée : la consultation n'a produit aucune synthèse"},
        {"60 001 characters", "t", ascii + "b", "atelier-vorlane", {},
         "construction refusée : la synthèse dépasse 60 000 caractères"},
        // Both sizes below pass: the next check answers.
        {"60 000 characters", "t", ascii, "absent-vorlane", {}, "projet privé introuvable"},
        {"60 000 two-byte characters", "t", accented, " absent-vorlane ", {}, "projet privé introuvable"},
        {"not a work tree", "t", "s", "plain-vorlane", {},
         "construction refusée : ce projet n'est pas un worktree Git local ; utilise Consultation"},
        {"a bare repository", "t", "s", "bare-vorlane", {},
         "construction refusée : ce projet n'est pas un worktree Git local ; utilise Consultation"},
        {"a folder inside another's work tree", "t", "s", "inner-vorlane", {},
         "construction refusée : ce projet n'est pas un worktree Git local ; utilise Consultation"},
        {"no gate", "t", "s", "nogate-vorlane", {}, "construction refusée : aucun gate n'est défini pour ce projet"},
        {"same agent twice", "t", "s", " atelier-vorlane ", {{"codex", "%1"}, {" Codex ", "%2"}},
         "cible forfait vide ou dupliquée"},
        {"blank agent", "t", "s", "atelier-vorlane", {{"codex", "%1"}, {" ", "%2"}}, "cible forfait vide ou dupliquée"},
        {"blank target", "t", "s", "atelier-vorlane", {{"codex", " "}}, "cible forfait vide ou dupliquée"},
        {"no session", "t", "s", "atelier-vorlane", {}, "raccorde au moins une session forfait pour construire"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OrchBuildRequest r;
        r.task = c.task;
        r.synthesis = c.synthesis;
        r.project_id = c.project;
        r.consultation_id = "c1";
        r.targets = c.targets;
        auto built = orch_build(app_, slots_, r);
        // The error is read on the next line and exists only when the build was refused.
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error(), c.error);
        // All rows share the same slots, so one left active by a refusal would be carried into the
        // next row. This is checked after each one.
        EXPECT_FALSE(orchestrator_status(slots_)->active);
    }
    // The workshop was made on the way, and nothing of a build written.
    const fs::path workbench = home() / "projects" / "vorlane-workbench";
    // The rows for "atelier-vorlane" created this folder. The exact listing proves that no spec or
    // report file was added to it.
    EXPECT_EQ(entries(workbench), (std::vector<std::string>{".git", "README.md", "verify.py"}));
    EXPECT_FALSE(fs::exists(root() / "generated-plans"));
    EXPECT_FALSE(fs::exists(root() / "continuity"));
}

TEST(WriteNewAtomic, CreatesOnlyWhatDoesNotExist) {
    testing::TempDir dir;
    // The mask is fixed so that the expected mode does not depend on the environment: 0666 without
    // 022 gives 0644.
    const mode_t old_mask = ::umask(022);
    ASSERT_TRUE(write_new_atomic(dir / "sub" / "new.md", "contenu"));
    ::umask(old_mask);
    EXPECT_EQ(testing::read_file(dir / "sub" / "new.md"), "contenu");
    struct stat st{};
    ASSERT_EQ(::stat((dir / "sub" / "new.md").c_str(), &st), 0);
    // Only the permission bits are compared; st_mode also holds the file type. A temporary file
    // left at the private mode 0600 would show here.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // The missing folder was created, and no temporary file stays beside the result.
    EXPECT_EQ(entries(dir / "sub"), std::vector<std::string>{"new.md"});

    // A file, or a link that leads nowhere, is never replaced.
    testing::write_file(dir / "kept.md", "avant");
    // An existence test that follows links reports nothing for this one, so the link itself has to
    // count as an occupied name.
    fs::create_symlink(dir / "nowhere", dir / "link.md");
    for (const char* name : {"kept.md", "link.md"}) {
        auto r = write_new_atomic(dir / name, "après");
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), "destination de préparation déjà présente") << name;
    }
    EXPECT_EQ(testing::read_file(dir / "kept.md"), "avant");
    EXPECT_TRUE(fs::is_symlink(dir / "link.md"));
    // The text was not written through the link to its target either.
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    // The refused writes leave no temporary file behind; "sub" comes from the first half of the
    // test.
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"kept.md", "link.md", "sub"}));

    // A bare file name has an empty parent path, and this is refused instead of writing into the
    // current directory.
    EXPECT_EQ(write_new_atomic("orphelin.md", "x").error(), "destination sans dossier parent");
}

}  // namespace
}  // namespace vorlane::desktop

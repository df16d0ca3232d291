// Runtime readiness: each probe's fact, and the note naming the first thing
// missing. tmux is reached only through a private server.
#include "workspace/runtime_readiness.hpp"

#include <gtest/gtest.h>

#include "support/fixtures.hpp"
#include "workspace/continuation_policy.hpp"
#include "support/json.hpp"

namespace vorlane::runtime {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture for each test, so every test starts with its own tmux_ object
// and the session counts do not add up across tests.
class Readiness : public testing::TempWorkspace {
protected:
    testing::PrivateTmux tmux_;
};

// In "a\n  \n\tb" the middle line holds only spaces and is skipped, while the tab before b does
// not make that line blank, hence 2. Bytes that are not UTF-8 still count as a line.
TEST(ListedSessions, CountsTheLinesThatAreNotBlank) {
    struct Case {
        std::string_view out;
        std::uint32_t count;
    } cases[] = {
        {"", 0}, {"\n", 0}, {"a\n", 1}, {"a\r\nb\r\n", 2}, {"a\n  \n\tb", 2}, {"\xff\xfe\n", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(count_listed_sessions(c.out), c.count) << c.out;
}

TEST_F(Readiness, ReadyWithoutSessionsWhenNoTmuxServerRuns) {
    const auto r = check_readiness();
    EXPECT_EQ(r.host, "Linux natif");
    EXPECT_EQ(r.transport, "Execution directe");
    EXPECT_TRUE(r.home_ready);
    EXPECT_TRUE(r.workspace_ready);
    // The folder must exist on disk after the check, not merely be reported through
    // workspace_ready.
    EXPECT_TRUE(fs::is_directory(root() / "bus" / "global"));
    EXPECT_TRUE(r.git_ready);
    EXPECT_TRUE(r.tmux_installed);
    EXPECT_EQ(r.tmux_sessions, 0u);
    // No policy file: the default policy, sealed.
    EXPECT_TRUE(r.policy_ready);
    EXPECT_EQ(r.policy_mode, "recommend_only");
    // The expected digest is computed from the default policy, so this line needs no edit when the
    // defaults change.
    EXPECT_EQ(r.policy_digest, *execution_profile::policy_sha256(execution_profile::ContinuationPolicy::make_default()));
    EXPECT_EQ(r.policy_profiles, 0u);
    // Having no open session is not a fault: it changes the note but leaves the runtime healthy.
    EXPECT_TRUE(r.healthy);
    EXPECT_EQ(r.note, "Runtime prêt · aucune session forfait ouverte");
}

TEST_F(Readiness, CountsTheOpenSessions) {
    // The sleep keeps the session alive during the check; tmux closes a session when its only
    // command exits.
    tmux_.new_session("un", "sleep 30");
    tmux_.new_session("deux", "sleep 30");
    const auto r = check_readiness();
    EXPECT_EQ(r.tmux_sessions, 2u);
    EXPECT_TRUE(r.healthy);
    EXPECT_EQ(r.note, "Runtime prêt · sessions forfait détectées");
}

// The last row breaks home, workspace, tools and policy together and still expects the home note,
// which shows that home comes first. With git and tmux both missing, git is the one named.
TEST_F(Readiness, NamesTheFirstMissingPiece) {
    // Each case breaks some pieces; the note names the first in probe order.
    struct Case {
        const char* what;
        bool unset_home;
        bool home_is_file;
        bool workspace_under_file;
        bool empty_path;
        bool bad_policy;
        const char* note;
    } cases[] = {
        {"home unset", true, false, false, false, false, "Dossier utilisateur du runtime indisponible"},
        {"home not a folder", false, true, false, false, false, "Dossier utilisateur du runtime indisponible"},
        {"workspace cannot be made", false, false, true, false, false, "Espace Vorlane indisponible"},
        {"git and tmux missing", false, false, false, true, false, "Git absent de l'environnement de travail"},
        {"policy unreadable", false, false, false, false, true, "Politique modèle/mode/quota invalide"},
        {"all broken", true, false, true, true, true, "Dossier utilisateur du runtime indisponible"},
    };
    for (const auto& c : cases) {
        // Declared inside the loop so that each case gets its own environment guard and scratch
        // folder, and one row's HOME or PATH does not carry into the next.
        testing::ScopedEnv env;
        testing::TempDir scratch;
        if (c.unset_home) env.unset("HOME");
        if (c.home_is_file) {
            testing::write_file(scratch / "home", "x");
            env.set("HOME", (scratch / "home").string());
        }
        // No folder can be created beneath a regular file, even by root, so this holds where
        // removing permissions would not.
        if (c.workspace_under_file) {
            testing::write_file(scratch / "fichier", "x");
            env.set("VORLANE_HOME", (scratch / "fichier" / "ws").string());
        }
        // The folder "vide" is never created, so a search through PATH finds no program.
        if (c.empty_path) env.set("PATH", (scratch / "vide").string());
        // root() outlives the single case, so a policy left by an earlier row has to go first;
        // removing a missing file is not an error.
        fs::remove(execution_profile::policy_path(root()));
        if (c.bad_policy) testing::write_file(execution_profile::policy_path(root()), "{pas du json");

        const auto r = check_readiness();
        EXPECT_EQ(r.note, c.note) << c.what;
        EXPECT_FALSE(r.healthy) << c.what;
        // Each probe reports its own fact even when an earlier one failed, so these flags follow
        // only the piece that the row breaks.
        EXPECT_EQ(r.home_ready, !c.unset_home && !c.home_is_file) << c.what;
        EXPECT_EQ(r.workspace_ready, !c.workspace_under_file) << c.what;
        // Without a search path neither tool is found; otherwise both are,
        // whatever else is broken.
        EXPECT_EQ(r.git_ready, !c.empty_path) << c.what;
        EXPECT_EQ(r.tmux_installed, !c.empty_path) << c.what;
        // Only the "policy unreadable" row gets here, because "all broken" also moves the
        // workspace. A bad policy yields the mode "invalid" and an empty digest, not the defaults
        // used when the file is absent.
        if (c.bad_policy && !c.workspace_under_file) {
            EXPECT_FALSE(r.policy_ready) << c.what;
            EXPECT_EQ(r.policy_digest, "") << c.what;
            EXPECT_EQ(r.policy_mode, "invalid") << c.what;
            EXPECT_EQ(r.policy_profiles, 0u) << c.what;
        }
    }
}

}  // namespace
}  // namespace vorlane::runtime

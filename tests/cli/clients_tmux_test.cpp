// `clients`, `clients observe` and `policy seed-profiles` read the panes of
// stand-in clients on a private tmux server.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "cli/policy_commands.hpp"
#include "cli/usage_commands.hpp"
#include "support/command_capture.hpp"
#include "support/fixtures.hpp"
#include "support/text.hpp"
#include "workspace/continuation_policy.hpp"

namespace vorlane {
namespace {

namespace fs = std::filesystem;
namespace ep = execution_profile;
using testing::agent_client_command;

class LiveClients : public testing::TempWorkspace {
protected:
    // A stand-in client in its own session, run under `process` as `agent`.
    void client(const std::string& session, const std::string& process, const std::string& agent,
                std::vector<std::string> args = {}) {
        // Put in front, so the options a test adds follow the agent's name.
        args.insert(args.begin(), {"--agent", agent});
        tmux_.new_session(session, agent_client_command(process, args));
        // The word "shortcuts" on the pane tells that the screen is drawn; a command run earlier
        // could read a blank pane and find no ready client.
        const std::string screen = tmux_.wait_for(session + ":0.0", "shortcuts");
        // An ASSERT inside a helper leaves only the helper: the failure is recorded, but the
        // calling test goes on.
        ASSERT_NE(screen.find("shortcuts"), std::string::npos) << screen;
    }
    // A failed command gives text too: its error comes back after "erreur : ", as the
    // seed-profiles test expects.
    std::string run(CmdResult (*command)(const Args&), const Args& args) {
        return testing::run_captured(command, args);
    }
    ep::ContinuationPolicy stored() { return *ep::load_policy(root()); }
    testing::PrivateTmux tmux_;
};

TEST_F(LiveClients, ClientsListsEachRecognisedPane) {
    client("zudar-main", "claude", "zudar", {"--effort", "high"});
    // The inner quotes belong to the value, which is written as a quoted string; the list must
    // show plain medium.
    client("work", "codex", "codex", {"--config", "model_reasoning_effort=\"medium\""});
    client("kimi", "kimi", "kimi");
    // Named for two clients: the codex rule comes first.
    client("claude-codex", "claude", "zudar");
    // Runs no client, so this pane must be missing from the list.
    tmux_.new_session("shell", "sleep 60");
    // A client started from npm runs as node; only its script names it.
    testing::TempDir npm;
    const fs::path script = npm.path() / "node_modules" / ".bin" / "grok";
    testing::write_file(script, "import time\nprint('script-en-route', flush=True)\ntime.sleep(60)\n");
    // The outer exec replaces the pane's shell with bash, and the inner one replaces bash with
    // Python under the name node. One process is left, and the grok path is its argument. The -a
    // option belongs to bash's own exec, which is why bash is called by name.
    tmux_.new_session("outil", "exec bash -c " +
                                   testing::shell_quote("exec -a node " + testing::python3_path() + " " + script.string()));
    // Listed only once the shell has become the script: wait for its word.
    tmux_.wait_for("outil:0.0", "script-en-route");

    const std::string out = run(cmd_clients, {"ignored"});
    const auto lines = text::lines(out);
    // Six sessions were started and five hold a client: with the heading, six lines. They come
    // sorted by session name, not in the order of starting.
    ASSERT_EQ(lines.size(), 6u) << out;
    EXPECT_EQ(lines[0], "── CLIENTS OFFICIELS · PRÉFLIGHT BORNÉ ──");
    // Only the beginning is compared: the point is that the session's name wins over the claude
    // process running in it.
    EXPECT_TRUE(std::string(lines[1]).starts_with("claude-codex:0.0 · codex  · ")) << out;
    EXPECT_EQ(lines[2],
              "kimi:0.0 · kimi   · ready          · consultation=true écriture=false · modèle=kimi-k2 · mode=défaut · "
              "effort=unknown · quota=unknown · client prêt pour consultation");
    EXPECT_TRUE(std::string(lines[3]).starts_with("outil:0.0 · grok   · ")) << out;
    EXPECT_EQ(lines[4],
              "work:0.0 · codex  · ready          · consultation=true écriture=false · modèle=gpt-5-codex · "
              "mode=medium · effort=medium · quota=unknown · client prêt pour consultation");
    EXPECT_EQ(lines[5],
              "zudar-main:0.0 · zudar  · ready          · consultation=true écriture=false · modèle=opus-4.1 · "
              "mode=high · effort=high · quota=unknown · client prêt pour consultation");
}

// A session's name may hold a blank, an accent or "=": its client is listed
// all the same, under the name tmux shows.
TEST_F(LiveClients, ClientsListsEveryPaneWhateverItsSessionsName) {
    const std::vector<std::string> sessions = {"codex", "dév", "mon projet", "x=y"};
    for (const std::string& session : sessions) client(session, "codex", "codex");
    // Goes through the built program, where the other tests call the command in-process.
    const auto r = testing::run_vorlane({"clients"});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto lines = text::lines(r.out);
    ASSERT_EQ(lines.size(), 1 + sessions.size()) << r.out;
    // The names above are already in the order of the listing, so session i is expected on line i
    // + 1, after the heading.
    for (std::size_t i = 0; i < sessions.size(); ++i)
        EXPECT_EQ(lines[1 + i], sessions[i] +
                                    ":0.0 · codex  · ready          · consultation=true écriture=false · "
                                    "modèle=gpt-5-codex · mode=high · effort=high · quota=unknown · client prêt "
                                    "pour consultation");
}

TEST_F(LiveClients, ObserveWritesTheSeenProfilesIntoThePolicy) {
    client("a", "claude", "zudar", {"--effort", "high"});
    client("b", "claude", "zudar", {"--effort", "high"});
    client("c", "kimi", "kimi");
    // The kimi client is running but must leave no line in the output.
    const std::string out = run(cmd_clients, {"observe"});
    EXPECT_EQ(out,
              "── OBSERVATION PROFILS LIVE ──\n"
              "zudar  · target=%0 · identity=anthropic:claude-code:zudar:opus-4.1:high · quota=unknown · source=client_ui\n"
              "zudar  · target=%1 · identity=anthropic:claude-code:zudar:opus-4.1:high · quota=unknown · source=client_ui\n"
              "politique mise à jour avec 2 profil(s) observés (SHA liée aux prochains GO)\n"
              "astuce : après un mode-switch humain, relance `orchestrate resume` — Vorlane re-observe les panneaux "
              "avant de continuer.\n");
    const auto profiles = stored().profiles;
    // The count printed above is of clients seen, two, but both have the same key, so the policy
    // holds one profile.
    ASSERT_EQ(profiles.size(), 1u);
    EXPECT_EQ(profiles[0].key(), "anthropic:claude-code:zudar:opus-4.1:high");
    EXPECT_EQ(profiles[0].priority, 40u);
    EXPECT_EQ(profiles[0].effort, ep::EffortLevel::High);
}

TEST_F(LiveClients, ObserveWithOnlyKimiWritesNothing) {
    client("kimi", "kimi", "kimi");
    EXPECT_EQ(run(cmd_clients_observe, {}),
              "── OBSERVATION PROFILS LIVE ──\n"
              "astuce : après un mode-switch humain, relance `orchestrate resume` — Vorlane re-observe les panneaux "
              "avant de continuer.\n");
    // With nothing to record, the policy file must not be created, not even empty.
    EXPECT_FALSE(fs::exists(ep::policy_path(root())));
}

TEST_F(LiveClients, SeedProfilesDeclaresEachClientAndOneLevelLower) {
    // Runs before any client is started, to get the refusal; the same command succeeds below once
    // two usable clients are ready.
    EXPECT_EQ(run(cmd_policy, {"seed-profiles"}), "erreur : aucun client zudar/codex/grok prêt pour seed-profiles");
    client("work", "codex", "codex", {"--config", "model_reasoning_effort=\"medium\""});
    client("zudar", "claude", "zudar", {"--effort", "high"});
    client("kimi", "kimi", "kimi");
    // The grok client without an effort word is skipped.
    client("xgrok", "grok", "grok");
    const std::string out = run(cmd_policy, {"seed-profiles", "ignored"});
    const auto lines = text::lines(out);
    // Only the heading and the profile lines are compared below; the other lines are just counted.
    ASSERT_EQ(lines.size(), 9u) << out;
    EXPECT_EQ(lines[0], "profils seedés depuis 2 client(s) live");
    EXPECT_EQ(lines[4], "  #50  codex · openai / codex-cli · modèle=gpt-5-codex · mode=medium · effort=medium");
    EXPECT_EQ(lines[5], "  #51  zudar · anthropic / claude-code · modèle=opus-4.1 · mode=high · effort=high");
    // Each client gives two entries, its own effort and the level below: codex medium then low,
    // zudar high then medium. The lower ones are numbered from 80, after the current ones from 50,
    // and codex precedes zudar in both groups.
    EXPECT_EQ(lines[6], "  #80  codex · openai / codex-cli · modèle=gpt-5-codex · mode=low · effort=low");
    EXPECT_EQ(lines[7], "  #81  zudar · anthropic / claude-code · modèle=opus-4.1 · mode=medium · effort=medium");
    // Two clients with two levels each make four; kimi and the skipped grok add none.
    EXPECT_EQ(stored().profiles.size(), 4u);
}

}  // namespace
}  // namespace vorlane

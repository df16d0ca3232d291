// Workers started by vorlane's own launcher with today's real clients: each
// gets only the options its help lists, its profile is read honestly off its
// screen, a client that exits at start says why in the launch's error, and no
// process started for a client outlives its session.
#include <gtest/gtest.h>

#include "pilot/launch_flags.hpp"
#include "pilot/pane_listing.hpp"
#include "pilot/tmux_pane.hpp"
#include "pilot/worker_profiles.hpp"
#include "support/real_clients.hpp"
#include "support/text.hpp"
#include "usage/probes.hpp"

namespace vorlane::pilot {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WorkerLaunch : public testing::RealClients {
protected:
    std::string client(const std::string& program) { return (fs::path(VORLANE_REAL_CLIENTS) / program).string(); }
    TmuxClientReadiness probe(const std::string& target, const std::string& agent) {
        auto r = inspect_tmux_client(target, agent);
        EXPECT_TRUE(r) << (r ? "" : r.error());
        return r ? *r : TmuxClientReadiness{};
    }
    bool has_session(const std::string& name) {
        return testing::run_program("tmux", {"has-session", "-t", "=" + name}).status == 0;
    }
    // Ends the session as a person closing it would, then checks that every
    // process started in it is gone too.
    void end_and_expect_nothing_left(const std::string& session) {
        tmux_.tmux({"kill-session", "-t", "=" + session});
        const auto left = wait_for_no_orphans();
        EXPECT_TRUE(left.empty()) << session << " left: " << text::join(left, "\n");
    }
    // The line `vorlane clients` prints for the pane.
    std::string clients_line(const std::string& session) {
        auto listed = testing::run_vorlane({"clients"});
        EXPECT_EQ(listed.status, 0) << listed.err;
        for (auto line : text::lines(listed.out))
            if (line.starts_with(session + ":")) return std::string(line);
        ADD_FAILURE() << "no line for " << session << ":\n" << listed.out;
        return {};
    }
};

TEST_F(WorkerLaunch, TodaysGrokStartsWithItsModelOnlyAndIsNoWriterUntilAutoEditIsOn) {
    export_client_environment();
    // A write worker that would ask a person before every command is refused
    // before anything starts.
    auto refused = launch_tmux_client_profile("vorlane-grok-worker", "grok", client("grok"), repo().string(),
                                              "grok-4-latest", std::nullopt, /*write_required=*/true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "grok ne peut pas servir de worker d'écriture : le client installé n'accepte aucune option "
              "d'approbation automatique (--permission-mode, --always-approve) et demanderait l'accord d'une "
              "personne avant chaque commande ; worker non démarré");
    EXPECT_FALSE(has_session("vorlane-grok-worker"));

    // Opened for consultations, it starts with --model and nothing else.
    auto pane = launch_tmux_client_profile("vorlane-grok-worker", "grok", client("grok"), repo().string(),
                                           "grok-4-latest", std::nullopt);
    ASSERT_TRUE(pane) << pane.error();
    const std::string command = tmux_.tmux({"display-message", "-p", "-t", pane->pane_id, "#{pane_start_command}"});
    EXPECT_TRUE(text::trim(command).ends_with("grok --model grok-4-latest")) << command;
    started_grok(pane->pane_id);
    wait_for_state(pane->pane_id, "grok", "manual");
    const auto sealed = probe(pane->pane_id, "grok");
    EXPECT_TRUE(sealed.managed_worker);
    EXPECT_TRUE(sealed.consultation_ready);
    EXPECT_FALSE(sealed.write_ready) << sealed.detail;
    EXPECT_EQ(sealed.detail, "consultation prête ; écriture soumise à une approbation manuelle");
    EXPECT_EQ(sealed.profile.identity(), "xai:grok-cli:grok:grok-4-latest:default");
    EXPECT_NE(clients_line("vorlane-grok-worker").find("modèle=grok-4-latest"), std::string::npos);

    // It answers a consultation.
    model_.set_turns({{{"when", "premier-tour"}, {"text", "réponse-du-premier-tour"}}});
    auto channel = TmuxPane::connect(pane->pane_id);
    ASSERT_TRUE(channel) << channel.error();
    auto sent = channel->send("premier-tour : dis bonjour");
    ASSERT_TRUE(sent) << sent.error();
    wait_for_text(pane->pane_id, "réponse-du-premier-tour");

    // A person turns auto-edit on (it then runs every command unasked): the
    // sealed worker is ready to write.
    press(pane->pane_id, {"BTab"});
    wait_for_text(pane->pane_id, "auto-edit: on");
    EXPECT_TRUE(probe(pane->pane_id, "grok").write_ready);

    end_and_expect_nothing_left("vorlane-grok-worker");
}

TEST_F(WorkerLaunch, AClientThatExitsAtStartFailsTheLaunchWithItsOwnMessage) {
    export_client_environment(/*with_keys=*/false);
    auto launched = launch_tmux_client("vorlane-grok-worker", "grok", client("grok"), repo().string());
    ASSERT_FALSE(launched);
    // Its exit code follows when tmux has reaped the client in time; the
    // client's own words always do.
    EXPECT_TRUE(launched.error().starts_with("le client grok s'est arrêté dès son démarrage")) << launched.error();
    EXPECT_NE(launched.error().find(" : ❌ Error: API key required. Set GROK_API_KEY environment variable"),
              std::string::npos)
        << launched.error();
    EXPECT_FALSE(has_session("vorlane-grok-worker"));
    EXPECT_TRUE(wait_for_no_orphans().empty());
}

TEST_F(WorkerLaunch, CodexAndClaudeWorkersShowTheirProfileAndLeaveNoProcessBehind) {
    configure_codex(/*trusted=*/true);
    configure_claude(/*answered=*/true);
    export_client_environment();

    auto codex = launch_tmux_client_profile("vorlane-codex-worker", "codex", client("codex"), repo().string(),
                                            std::nullopt, "max");
    ASSERT_TRUE(codex) << codex.error();
    const std::string command = tmux_.tmux({"display-message", "-p", "-t", codex->pane_id, "#{pane_start_command}"});
    EXPECT_NE(command.find("--no-daemon"), std::string::npos) << command;
    auto confirmed = wait_for_execution_profile(codex->pane_id, "codex", std::nullopt, "max", 60s);
    ASSERT_TRUE(confirmed) << confirmed.error();
    EXPECT_TRUE(confirmed->write_ready);
    EXPECT_EQ(confirmed->profile.identity(), "openai:codex-cli:codex:stub-model:max");
    // Its footer "stub-model max", as `vorlane clients` shows it.
    EXPECT_NE(clients_line("vorlane-codex-worker").find("modèle=stub-model · mode=max · effort=ultra"),
              std::string::npos);

    auto claude = launch_tmux_client_profile("vorlane-zudar-worker", "zudar", client("claude"), repo().string(),
                                             std::nullopt, "high");
    ASSERT_TRUE(claude) << claude.error();
    auto zudar = wait_for_execution_profile(claude->pane_id, "zudar", std::nullopt, "high", 60s);
    ASSERT_TRUE(zudar) << zudar.error();
    EXPECT_TRUE(zudar->write_ready);
    EXPECT_NE(clients_line("vorlane-zudar-worker").find("modèle=opus-5.5 · mode=high · effort=high"),
              std::string::npos);

    // Each runs a turn, so that whatever a client starts in the background
    // has been started.
    model_.set_turns({{{"when", "tour-travail"}, {"text", "réponse-au-travail"}}});
    for (const auto* pane : {&*codex, &*claude}) {
        auto channel = TmuxPane::connect(pane->pane_id);
        ASSERT_TRUE(channel) << channel.error();
        auto sent = channel->send("tour-travail : dis bonjour");
        ASSERT_TRUE(sent) << sent.error();
        wait_for_text(pane->pane_id, "réponse-au-travail");
    }

    end_and_expect_nothing_left("vorlane-codex-worker");
    end_and_expect_nothing_left("vorlane-zudar-worker");
}

// The README's first steps start codex by hand: the options its command
// gives are those vorlane's own launches pass, as the installed codex's help
// lists them, and once its session ends nothing of codex is left running.
TEST_F(WorkerLaunch, TheReadmeCommandStartsCodexAsVorlaneDoesAndLeavesNothingBehind) {
    const fs::path readme = fs::path(VORLANE_FIXTURES).parent_path().parent_path() / "README.md";
    const std::string command = "tmux new-session -d -s codex -c ~/mon-projet codex ";
    std::vector<std::string> typed;
    const std::string written = testing::read_file(readme);
    for (std::string_view line : text::lines(written)) {
        line = text::trim(line);
        if (line.starts_with(command)) typed = text::split(line.substr(command.size()), " ");
    }
    ASSERT_FALSE(typed.empty()) << "commande absente du README";
    const auto launch = installed_worker_arguments("codex", client("codex"), std::nullopt, std::nullopt, true);
    ASSERT_TRUE(launch) << launch.error();
    EXPECT_EQ(typed, launch->args);

    // Typed as written (the repository for ~/mon-projet), sealed as the step
    // says, it takes a turn, so that whatever codex starts in the background
    // has been started.
    configure_codex(/*trusted=*/true);
    start("codex", "codex", typed);
    wait_for_state("codex", "codex", "ready");
    mark_worker("codex", "codex");
    model_.set_turns({{{"when", "tour-readme"}, {"text", "réponse-readme"}}});
    auto channel = TmuxPane::connect("codex");
    ASSERT_TRUE(channel) << channel.error();
    auto sent = channel->send("tour-readme : dis bonjour");
    ASSERT_TRUE(sent) << sent.error();
    wait_for_text("codex", "réponse-readme");
    end_and_expect_nothing_left("codex");
}

TEST_F(WorkerLaunch, ClaudesFolderQuestionNamesNoModel) {
    configure_claude(/*answered=*/false);
    start("question", "claude", {"--permission-mode", "auto"});
    wait_for_state("question", "zudar", "trust_dialog");
    const auto line = clients_line("question");
    EXPECT_NE(line.find("modèle=inconnu"), std::string::npos) << line;
}

TEST_F(WorkerLaunch, TheCodexPlanProbeTypesStatusOnceReadyAndLeavesNothingBehind) {
    configure_codex(/*trusted=*/false);
    export_client_environment();
    // A key from the environment has no plan: the card is read, and says none.
    auto plan = subscription::probe_codex_status_plan();
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), "forfait Codex non exposé par le statut local");
    EXPECT_FALSE(model_.received("/status"));
    const std::string sessions = testing::run_program("tmux", {"list-sessions", "-F", "#{session_name}"}).out;
    EXPECT_EQ(sessions.find("vorlane-subscription-probe-"), std::string::npos) << sessions;
    const auto left = wait_for_no_orphans();
    EXPECT_TRUE(left.empty()) << text::join(left, "\n");
}

}  // namespace
}  // namespace vorlane::pilot

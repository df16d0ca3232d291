/*
 * Pins down the rules a team mission follows before and while its members work: the prompt each
 * one gets, who keeps a place, what is checked up front, and how a stop or a provider failure is
 * classed. Most tests are tables of inputs with the exact French text or state expected. Cancel
 * state lives on disk as a stop file, with a mark beside it when the mission aborted itself, so
 * the cancel tests depend on the order in which the two are written. The tmux and model checks run
 * against an empty socket folder and a stub server.
 */
#include <gtest/gtest.h>

#include "missions/contributions.hpp"
#include "missions/team_checks.hpp"
#include "support/fixtures.hpp"
#include "support/ollama_stub.hpp"
#include "support/text.hpp"

namespace vorlane::runner {
namespace {

namespace fs = std::filesystem;
using provider::ProviderError;
using provider::ProviderState;
using S = ContributionState;

// The whole prompt is compared, so a changed space or line end fails here. The control line is
// described as a prefix and a suffix to be joined, so a search for the joined marker cannot match
// the prompt itself.
TEST(TeamPrompt, SevenLinesWithTheMarkerOnlyInHalves) {
    const std::string p = team_prompt("zudar, codex", "Écrire x", "codex", "12345");
    EXPECT_EQ(p,
              "[VORLANE · CONTRIBUTION D'ÉQUIPE]\nÉquipe : zudar, codex\nTâche : Écrire x\n\nTon rôle : Vérifie la "
              "faisabilité, les tests et les risques de régression.\nDans ce mode, ne modifie aucun fichier et ne "
              "lance aucune commande. Réponds directement dans cette session avec une contribution autonome, "
              "concrète et concise en français.\nTermine par une ligne de contrôle sans Markdown ni backticks. "
              "Forme-la en collant sans espace le préfixe [VORLANE_REPONSE_ puis le suffixe FIN_12345]. N'écris "
              "cette ligne qu'une fois.");
    EXPECT_EQ(p.find("[VORLANE_REPONSE_FIN_"), std::string::npos);
    // Lookup is by exact lower-case name: "Codex" and "codex2" both fall back to the general
    // sentence, while "codex" above gets its own role.
    EXPECT_EQ(role_sentence("Codex"), role_sentence("codex2"));
    EXPECT_EQ(role_sentence("Codex"), "Apporte une contribution complémentaire et vérifiable.");
    EXPECT_EQ(role_sentence("kimi"), "Structure l'expérience utilisateur et les détails de conception.");
}

// Three sources are consulted in turn: an explicit Cancelled or TimedOut state settles it whatever
// the message says, then an existing cancel file, then the wording of the message.
TEST(ContributionFailures, StageFromStateCancelFileAndMessage) {
    testing::TempDir dir;
    const fs::path present = dir / "stop";
    testing::write_file(present, "stop\n");
    const std::optional<fs::path> none;
    struct Case {
        ProviderState state;
        std::string message;
        std::optional<fs::path> cancel;
        S want;
    };
    // Rows three and four differ only by the cancel file, which turns the same timeout message
    // into a cancel. Message matching is narrow: "TIMED OUT" counts in capitals, but "TIMEOUT" as
    // one word and "Délai dépassé" stay plain failures. The last row names a file that does not
    // exist, which counts as no cancel.
    const std::vector<Case> cases = {
        {ProviderState::Cancelled, "délai Ollama atteint", none, S::Cancelled},
        {ProviderState::TimedOut, "annulé", none, S::Timeout},
        {ProviderState::Failed, "délai Ollama atteint", present, S::Cancelled},
        {ProviderState::Failed, "délai Ollama atteint", none, S::Timeout},
        {ProviderState::Failed, "mission annulée", none, S::Cancelled},
        {ProviderState::Failed, "connection TIMED OUT", none, S::Timeout},
        {ProviderState::Failed, "TIMEOUT", none, S::Failed},
        {ProviderState::Failed, "Délai dépassé", none, S::Failed},
        {ProviderState::Failed, "refusé", dir / "absent", S::Failed},
    };
    for (const auto& c : cases)
        EXPECT_EQ(provider_failure_stage(ProviderError{c.message, c.state}, c.cancel), c.want) << c.message;
}

TEST(ContributionFailures, CancelRequestCreatesItsFolderAndIsRepeatable) {
    testing::TempDir dir;
    request_runtime_cancel(MissionRuntime{});  // no file: nothing to do
    MissionRuntime runtime;
    runtime.cancel_file = dir / "a" / "b" / "cancel";
    request_runtime_cancel(runtime);
    // The second request must find the file and leave it as it is, since several failing members
    // may each ask for the stop.
    request_runtime_cancel(runtime);
    EXPECT_EQ(testing::read_file(*runtime.cancel_file), "stop\n");

    // A person's cancel already there says more than the mission's own stop.
    testing::write_file(*runtime.cancel_file, "cancel\n");
    request_runtime_cancel(runtime);
    EXPECT_EQ(testing::read_file(*runtime.cancel_file), "cancel\n");
}

// Who wrote the cancel file: a stop asked for, or the mission's own abort
// after a member failed; whoever came first decides.
TEST(ContributionFailures, TheMissionsOwnAbortIsToldFromAStopAskedFor) {
    testing::TempDir dir;
    MissionRuntime runtime;
    runtime.cancel_file = dir / "o1.stop";
    const auto& file = *runtime.cancel_file;
    // Having no cancel path and having a path with no file there mean the same: nobody asked.
    EXPECT_EQ(cancel_origin(std::nullopt), CancelOrigin::None);
    EXPECT_EQ(cancel_origin(file), CancelOrigin::None);

    request_runtime_cancel(runtime, "qwen : réponse Ollama illisible\x1b[31m");
    EXPECT_EQ(testing::read_file(file), "stop\n");
    EXPECT_EQ(cancel_origin(file), CancelOrigin::Abort);
    EXPECT_EQ(testing::read_file(abort_mark(file)), "qwen : réponse Ollama illisible\\u001b[31m\n");
    // A person's stop after the abort finds the run already failed.
    testing::write_file(file, "stop\n");
    // Both writers leave the same "stop\n", so the origin has to come from the mark and not from
    // the file's content.
    EXPECT_EQ(cancel_origin(file), CancelOrigin::Abort);
    // Both files have to go: a mark left behind would make the next stop asked for read as an
    // abort.
    clear_cancel(file);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(std::filesystem::exists(abort_mark(file)));

    // A stop asked before the abort stays asked.
    testing::write_file(file, "stop\n");
    request_runtime_cancel(runtime, "qwen : génération annulée");
    EXPECT_EQ(cancel_origin(file), CancelOrigin::Asked);
    EXPECT_FALSE(std::filesystem::exists(abort_mark(file)));
}

// Takes the agent first for readable tables, whereas Budget itself starts with the total. An empty
// total stands for a budget without a declared limit.
budget::Budget line(std::string agent, std::optional<std::uint64_t> total, std::uint64_t spent) {
    return budget::Budget{total, std::move(agent), spent};
}

TEST(MemberSelection, LowDeclaredBudgetsGiveWayToTheFirstLocalModel) {
    const auto zudar = *agent::find("zudar");
    const auto phi = *agent::find("phi");
    struct Case {
        agent::Agent named;
        std::vector<budget::Budget> budgets;
        bool preflight;
        std::string want;
    };
    // The limit is half of the total: 5000 spent of 10000 keeps zudar, 5001 hands the place to
    // qwen. With 500 spent of 10, an unsigned subtraction would wrap to a huge remainder, so that
    // row guards the overspent case. Preflight keeps the named agent whatever was spent, and phi
    // stays because it is already local.
    const std::vector<Case> cases = {
        {zudar, {}, false, "zudar"},
        {zudar, {line("zudar", std::nullopt, 999999)}, false, "zudar"},
        {zudar, {line("zudar", 10000, 5000)}, false, "zudar"},
        {zudar, {line("zudar", 10000, 5001)}, false, "qwen"},
        {zudar, {line("zudar", 10, 500)}, false, "qwen"},
        {zudar, {line("zudar", 10000, 0), line("zudar", 10000, 9999)}, false, "zudar"},  // first line only
        {zudar, {line("zudar", 10, 500)}, true, "zudar"},
        {phi, {line("phi", 10, 500)}, false, "phi"},
    };
    for (const auto& c : cases) {
        MissionRuntime runtime;
        runtime.preflight = c.preflight;
        const auto got = select_agent_for_runtime(c.named, c.budgets, runtime);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->name, c.want);
    }
}

mission::Mission team(std::vector<std::string> agents) {
    mission::Mission m;
    m.task = "t";
    m.agents = std::move(agents);
    return m;
}

TEST(MissionPreflight, MembersAndPanesAreCheckedInListOrder) {
    MissionRuntime off;
    MissionRuntime on;
    on.preflight = true;
    MissionRuntime shared = on;
    // Two members share one pane here, but the kimi row below reports only that kimi has none.
    shared.pane_targets = {{"zudar", "s:0.0"}, {"codex", "s:0.0"}};
    struct Case {
        std::vector<std::string> agents;
        const MissionRuntime* runtime;
        std::string want;  // empty: passes
    };
    // Unknown names are refused even with preflight off; panes matter only when it is on, and then
    // not for local members. The grok and zudra rows swap the same two names to show that the
    // first faulty member in the list gives the error.
    const std::vector<Case> cases = {
        {{"zudar", "codex"}, &off, ""},
        {{"qwen", "zudra"}, &off, "agent inconnu : zudra"},
        {{"qwen", "phi", "cuda"}, &on, ""},
        {{"qwen", "grok"}, &on,
         "grok n'est raccordé à aucun panneau tmux ; ouvre sa session officielle puis sélectionne-la"},
        {{"grok", "zudra"}, &on,
         "grok n'est raccordé à aucun panneau tmux ; ouvre sa session officielle puis sélectionne-la"},
        {{"zudra", "grok"}, &on, "agent inconnu : zudra"},
        {{"kimi"}, &shared,
         "kimi n'est raccordé à aucun panneau tmux ; ouvre sa session officielle puis sélectionne-la"},
        {{}, &on, ""},
    };
    for (const auto& c : cases) {
        const auto got = preflight_runtime(team(c.agents), *c.runtime);
        EXPECT_EQ(got ? std::string() : got.error(), c.want);
    }
}

// No tmux server runs: each member reached through tmux is told so once,
// in list order; a local member, a cloud member whose place goes to a local
// model and a mission whose panes were each connected to are not.
TEST(MissionPreflight, EachTmuxMemberIsToldOnceThatNoServerRuns) {
    testing::TempDir sockets;
    testing::ScopedEnv env;
    env.set("TMUX_TMPDIR", sockets.path().string());
    // TMUX is removed as well, because inside a tmux session it would lead the client to the
    // running server instead of the empty folder.
    env.unset("TMUX");
    const auto none = [](const std::string& agent) {
        return agent + " : aucun serveur tmux ne tourne : démarre une session avec « tmux new -s " + agent + " »";
    };
    MissionRuntime off;
    MissionRuntime on;
    on.preflight = true;
    // With 1000 left of 10000, codex is under half and gives its place to a local model, so only
    // grok is told in the row that uses this.
    const std::vector<budget::Budget> spent = {{10000, "codex", 9000}};
    struct Case {
        std::vector<std::string> agents;
        const MissionRuntime* runtime;
        std::vector<budget::Budget> budgets;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {{"codex", "qwen", "codex"}, &off, {}, {none("codex")}},
        {{"grok", "zudar", "kimi"}, &off, {}, {none("grok"), none("zudar"), none("kimi")}},
        {{"qwen", "phi"}, &off, {}, {}},
        {{"codex", "grok"}, &off, spent, {none("grok")}},
        {{"codex"}, &on, {}, {}},
        {{}, &off, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(text::join(c.agents, ","));
        EXPECT_EQ(tmux_member_notices(team(c.agents), c.budgets, *c.runtime), c.want);
    }
}

TEST(MissionPreflight, EachDistinctLocalModelIsAskedOnce) {
    testing::ScopedEnv env;
    testing::OllamaStub stub;
    env.set("OLLAMA_HOST", stub.host());
    // Four members come down to two questions: zudar has no local model, and the two qwen entries
    // share the model passed as the second argument.
    ASSERT_TRUE(preflight_local_models(team({"zudar", "qwen", "qwen", "phi"}), "qwen2.5:latest"));
    std::size_t shows = 0;
    for (const auto& r : stub.requests()) shows += r.starts_with("POST /api/show");
    EXPECT_EQ(shows, 2u);  // qwen2.5:latest and phi4:14b
    stub.set_replies({testing::rule(R"({"model":"phi4:14b","status":"404 Not Found","json":{"error":"absent"}})")});
    const auto got = preflight_local_models(team({"phi"}), "qwen2.5:latest");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("préflight Ollama phi4:14b : ")) << got.error();
}

}  // namespace
}  // namespace vorlane::runner

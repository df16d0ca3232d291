// The execution view's progress against a held clock, and the list's
// summary: what the SDK tests cannot pin to the second.
#include "mcp/operator_control_mcp.hpp"

#include <gtest/gtest.h>

#include "operator/operator_fixtures.hpp"
#include "support/clock.hpp"

namespace vorlane::operator_control_mcp {
namespace {

using operator_::testing::make_execution;

constexpr std::uint64_t kNow = 1'700'000'000;

TEST(ExecutionView, ProgressFollowsTheFirstMatchingStateAndTheClock) {
    clock::Override at(kNow);
    struct Case {
        std::string status, stage;
        std::optional<std::string> reason;
        std::uint64_t updated_at;
        bool terminal, running, paused;
        std::uint64_t age;
        std::string hint;
    };
    const Case cases[] = {
        {"running", "consulting", std::nullopt, kNow - 42, false, true, false, 42,
         "en cours · stage=consulting · updated_il_y_a_42s"},
        // An execution not launched yet reads as running.
        {"authorized", "authorized", std::nullopt, kNow, false, true, false, 0,
         "en cours · stage=authorized · updated_il_y_a_0s"},
        // An update stamped ahead of the clock is no age at all.
        {"building", "build", std::nullopt, kNow + 30, false, true, false, 0,
         "en cours · stage=build · updated_il_y_a_0s"},
        {"paused", "build_interrupted", std::nullopt, kNow - 5, false, false, true, 5,
         "en pause · reason=? · resume_execution possible si retryable"},
        {"building", "build_paused", "construction suspendue avant gate vert", kNow - 5, false, false, true, 5,
         "en pause · reason=construction suspendue avant gate vert · resume_execution possible si retryable"},
        // Finished wins over a stage that says paused.
        {"failed", "build_paused", "construction en echec", kNow - 7, true, false, false, 7,
         "terminé · status=failed · stage=build_paused"},
        {"cancelling", "cancelling", "annulation demandee", kNow - 1, false, false, false, 1,
         "status=cancelling · stage=cancelling"},
    };
    for (const auto& c : cases) {
        auto e = make_execution("ox1", c.status, kNow - 600, kNow + 300);
        e.stage = c.stage;
        e.reason = c.reason;
        e.updated_at = c.updated_at;
        const Json view = execution_payload(e);
        const std::string label = c.status + "/" + c.stage;
        EXPECT_EQ(view["terminal"], c.terminal) << label;
        EXPECT_EQ(view["progress"],
                  (Json{{"age_secs", c.age}, {"running", c.running}, {"paused", c.paused}, {"hint", c.hint}}))
            << label;
        EXPECT_EQ(view["reason"], c.reason ? Json(*c.reason) : Json(nullptr)) << label;
    }
}

// The privacy block says no tmux target, path, prompt or model output: a
// reason from below the Operator (a pane gone, tmux's own words, a path) is
// told by a sentence without it, in the reason and in the pause hint alike;
// the Operator's own reasons are shown as they are.
TEST(ExecutionView, AReasonThatMayNameAPaneOrAPathIsToldWithoutIt) {
    clock::Override at(kNow);
    const std::string detail =
        " ; le détail (qui peut nommer un terminal, un chemin ou un texte d'agent) reste en local, hors de cette vue";
    const struct {
        std::string status, stage, reason, shown;
    } cases[] = {
        {"failed", "consultation",
         "grok : agent_error:capture_before_send:grok:0.0:cible tmux introuvable : grok:0.0 — relance le client",
         "échec à l'étape « consultation »" + detail},
        {"failed", "consultation", "grok : can't find session: grok", "échec à l'étape « consultation »" + detail},
        {"paused", "build_paused", "boundary : [\"/home/ana/projet/secret.txt\"]",
         "pause à l'étape « build_paused »" + detail},
        {"authorized", "authorized", "lancement du moteur impossible: fichier ou dossier introuvable",
         "incident à l'étape « authorized »" + detail},
        {"paused", "relaunch_exhausted",
         "budget de relance Operator atteint: l'execution attend une personne (annulation possible)",
         "budget de relance Operator atteint: l'execution attend une personne (annulation possible)"},
        {"cancelled", "cancelled", "execution annulee", "execution annulee"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        auto e = make_execution("ox1", c.status, kNow - 600, kNow + 300);
        e.stage = c.stage;
        e.reason = c.reason;
        const Json view = execution_payload(e);
        EXPECT_EQ(view["reason"], c.shown);
        const std::string hint = view["progress"]["hint"].get<std::string>();
        for (const char* hidden : {"grok:0.0", "session", "/home"}) EXPECT_EQ(hint.find(hidden), std::string::npos);
        EXPECT_EQ(e.reason, c.reason);  // the record keeps it whole
    }
}

TEST(ExecutionView, ShowsNeitherTheContractNorTheLaunchAndAttestsNoHuman) {
    clock::Override at(kNow);
    auto e = make_execution("ox1", "paused", kNow - 600, kNow + 300);
    e.plan_file = "operator/executions/plans/ox1.toml";
    e.launched_at = kNow - 60;
    e.started_at = kNow - 59;
    e.launch_attempts = 2;
    const Json view = execution_payload(e);
    for (const char* hidden : {"project_contract_sha256", "target_bindings_sha256", "plan_file", "launched_at",
                               "raw_task_stored", "personal_path_stored"})
        EXPECT_FALSE(view.contains(hidden)) << hidden;
    EXPECT_EQ(view["schema"], kExecutionViewSchema);
    EXPECT_EQ(view["started_at"], kNow - 59);
    EXPECT_EQ(view["finished_at"], nullptr);
    EXPECT_EQ(view["launch_attempts"], 2);
    EXPECT_EQ(view["control"]["human_only_attested"], false);
    EXPECT_EQ(view["control"]["conversation_confirmation_declared"], true);
    for (const auto& [flag, value] : view["privacy"].items()) EXPECT_EQ(value, false) << flag;
    EXPECT_EQ(view["privacy"].size(), 5u);
}

}  // namespace
}  // namespace vorlane::operator_control_mcp

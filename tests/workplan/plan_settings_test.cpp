// Run settings, task launches and the run's knowledge of execution profiles.
#include <functional>

#include <gtest/gtest.h>

#include "support/fixtures.hpp"
#include "workplan/plan_fixtures.hpp"
#include "workplan/plan_config.hpp"
#include "workplan/task_launch.hpp"
#include "workspace/agent.hpp"

namespace vorlane::orchestrator {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using execution_profile::ExecutionProfile;
using execution_profile::QuotaState;

// The test framework builds a new fixture for each test, so no two tests share these temporary
// folders. They hold real directories because validation refuses a project folder that does not
// exist, as the "project" case below shows.
class PlanSettingsTest : public ::testing::Test {
protected:
    testing::TempDir home_;
    testing::TempDir project_;

    // Returned by value, so a caller can damage its own copy without touching the next one. The
    // 9000 set here is the figure the launch test later expects to find in the pilot contract's
    // cloud_tokens_max.
    PlanConfig settings() const {
        PlanConfig c = fixtures::valid_settings(home_.path(), project_.path());
        c.plan.cloud_tokens_max = 9000;
        return c;
    }
};

// Every row starts from settings that pass, makes its change and compares the whole message, so a
// row fails both when the verdict changes and when another rule answers first. Limits are tried on
// both sides: 1 and 20 turns pass, 0 and 21 do not.
TEST_F(PlanSettingsTest, ValidateTable) {
    struct Case {
        std::string name;
        std::function<void(PlanConfig&)> change;
        std::string error;  // empty: accepted
    };
    // The rows marked [&] hold a reference to this profile and run later, in the loop, so it must
    // outlive the table and keep its value.
    ExecutionProfile codex = ExecutionProfile::local("codex", "m");
    const std::vector<Case> cases = {
        {"valid", [](PlanConfig&) {}, ""},
        {"run id", [](PlanConfig& c) { c.run_id = "a.b"; }, "identifiant de plan invalide"},
        {"project", [](PlanConfig& c) { c.project = "/introuvable/ici"; },
         "dossier projet introuvable : /introuvable/ici"},
        {"turns 0", [](PlanConfig& c) { c.default_max_turns = 0; },
         "default_max_turns doit être compris entre 1 et 20"},
        {"turns 21", [](PlanConfig& c) { c.default_max_turns = 21; },
         "default_max_turns doit être compris entre 1 et 20"},
        {"turns 1", [](PlanConfig& c) { c.default_max_turns = 1; }, ""},
        {"turns 20", [](PlanConfig& c) { c.default_max_turns = 20; }, ""},
        {"zero poll", [](PlanConfig& c) { c.poll_every = 0s; }, "les durées doivent être strictement positives"},
        {"half-second turn", [](PlanConfig& c) { c.turn_timeout = 500ms; c.settle_for = 100ms; }, ""},
        {"settle equals turn", [](PlanConfig& c) { c.settle_for = c.turn_timeout; },
         "settle_for doit être inférieur au timeout d'un tour"},
        {"settle just below", [](PlanConfig& c) { c.settle_for = c.turn_timeout - 1ns; }, ""},
        {"plan problems", [](PlanConfig& c) { c.plan.version = ""; c.plan.mission = ""; },
         "Work Plan invalide : version manquante; mission manquante"},
        {"plan limit reached", [](PlanConfig& c) { c.plan.max_duration_min = 30; c.total_timeout = 1800s + 999ms; }, ""},
        {"plan limit passed", [](PlanConfig& c) { c.plan.max_duration_min = 30; c.total_timeout = 1801s; },
         "la durée demandée dépasse la limite du Work Plan"},
        {"no plan limit", [](PlanConfig& c) { c.total_timeout = 10'000'000s; }, ""},
        {"profile key", [&](PlanConfig& c) { c.profiles = {{" CODEX ", codex}}; }, ""},
        {"profile of another agent", [&](PlanConfig& c) { c.profiles = {{"grok", codex}}; },
         "profil d'exécution associé au mauvais agent"},
        {"bad profile", [&](PlanConfig& c) {
             // The source is changed on a copy, because the profile outside the lambda is shared
             // by reference with the other profile rows.
             ExecutionProfile p = codex;
             p.source = "rumeur";
             c.profiles = {{"codex", p}};
         },
         "source de profil d'exécution inconnue"},
        {"bad policy", [](PlanConfig& c) { c.policy.mode_change = "toujours"; },
         "politique de changement de mode invalide"},
        // An attempt's receipt is named "<run id>-<task id>-a<attempt>.receipt"
        // and written through a longer temporary name: both must fit.
        {"longest task id of a short run id", [](PlanConfig& c) { c.plan.tasks[0].id = std::string(120, 't'); }, ""},
        {"longest task id of the longest run id",
         [](PlanConfig& c) {
             // The boundary depends on both ids together: 120 + 35 = 155 characters still fit,
             // while the row above passes a 120-character task id only because its run id is
             // short.
             c.run_id = std::string(120, 'r');
             c.plan.tasks[0].id = std::string(35, 't');
         },
         ""},
        {"task id too long for the run id's file names",
         [](PlanConfig& c) {
             // One character more than the accepted row, 120 + 36 = 156. The refusal quotes both
             // ids in full, so the expected text is built from the same lengths.
             c.run_id = std::string(120, 'r');
             c.plan.tasks[0].id = std::string(36, 't');
         },
         "tâche « " + std::string(36, 't') + " » : id trop long pour les noms de fichiers du plan " +
             std::string(120, 'r')},
    };
    for (const Case& k : cases) {
        // Fresh settings for each row, otherwise a change such as the shortened plan limit would
        // carry over into the rows after it.
        PlanConfig c = settings();
        k.change(c);
        auto ok = c.validate();
        // An accepted row streams ok.error() only when the expectation fails, so error() is not
        // called on a success. A refused row puts "accepté" in place of the message for the same
        // reason, and that word then shows up in the failure output.
        if (k.error.empty())
            EXPECT_TRUE(ok) << k.name << " : " << ok.error();
        else
            EXPECT_EQ(ok ? std::string("accepté") : ok.error(), k.error) << k.name;
    }
}

// The launch, or an empty one and a test failure naming the refusal.
TaskLaunch launched(const Result<TaskLaunch>& r) {
    // ADD_FAILURE records the failure without leaving the test, so the checks after it still run,
    // against the default values of an empty launch.
    if (!r) ADD_FAILURE() << r.error();
    return r.value_or(TaskLaunch{});
}

TEST_F(PlanSettingsTest, LaunchFillsThePilotRunFromTheTaskAndTheSettings) {
    PlanConfig c = settings();
    const fs::path stop = home_ / "pilot/plans/m1.stop";
    // Attempt 3 with 30 seconds left. The attempt number ends up in the pilot's run id and the 30
    // seconds in its total timeout.
    TaskLaunch l = launched(build_launch(c, c.plan.tasks[0], "codex", 3, stop, 30s));
    EXPECT_EQ(l.task_id, "t1");
    EXPECT_EQ(l.agent, "codex");
    EXPECT_EQ(l.target, "codex");  // no binding: the agent's own name
    EXPECT_EQ(l.gate, std::vector<std::string>{"make test"});
    EXPECT_EQ(l.pilot.run_id, "m1-t1-a3");
    // A dot is allowed in a task id but refused in a run id, so build.1 becomes build_1 inside the
    // pilot's run id while task_id keeps its dot for matching the plan. Validating the pilot
    // settings confirms that the rewritten id is accepted.
    workplan::PlanTask dotted = c.plan.tasks[0];
    dotted.id = "build.1";
    const TaskLaunch d = launched(build_launch(c, dotted, "codex", 1, stop, 30s));
    EXPECT_EQ(d.pilot.run_id, "m1-build_1-a1");
    EXPECT_EQ(d.task_id, "build.1");
    EXPECT_TRUE(d.pilot.validate()) << d.pilot.validate().error();
    // The task has no objective of its own here, so one is composed from the mission, the task id
    // and the task's role; the input and output parts are left out when they are not set.
    EXPECT_EQ(l.pilot.contract.objective, "Mission — sous-tâche t1 (coder)");
    EXPECT_EQ(l.pilot.contract.allowed_agents, std::vector<std::string>{"codex"});
    EXPECT_EQ(l.pilot.contract.allowed_paths, std::vector<std::string>{"src"});
    EXPECT_EQ(l.pilot.contract.gate, "make test");
    EXPECT_EQ(l.pilot.contract.cloud_tokens_max, 9000u);
    EXPECT_EQ(l.pilot.contract.max_duration_secs, 30u);
    EXPECT_EQ(l.pilot.total_timeout, 30s);
    EXPECT_EQ(l.pilot.turn_timeout, 30s);
    EXPECT_EQ(l.pilot.gate_timeout, 30s);
    EXPECT_EQ(l.pilot.settle_for, 8s);
    EXPECT_EQ(l.pilot.poll_interval, 2s);
    EXPECT_EQ(l.pilot.max_turns, 5u);
    EXPECT_EQ(l.pilot.stop_file, stop);
    EXPECT_EQ(l.pilot.passport.agent, "codex");
    EXPECT_EQ(l.pilot.passport.project, project_.path().filename().string());
    EXPECT_EQ(l.pilot.passport.mission, "coder");
    EXPECT_EQ(l.pilot.passport.permissions, (std::vector<std::string>{"read", "write"}));
    // The expiry is stored as text. stoull throws on text that does not start with a number, which
    // fails the test, and the check sets a lower bound rather than an exact value.
    EXPECT_GT(std::stoull(l.pilot.passport.expires_at), 1'700'000'000u);

    // Less than a second left: the contract still allows one second.
    c.settle_for = 100ms;
    // settle_for was lowered to 100ms first because it must stay below a turn's timeout, and the
    // usual 8 seconds would not fit in the 900ms left.
    l = launched(build_launch(c, c.plan.tasks[0], "codex", 1, stop, 900ms));
    EXPECT_EQ(l.pilot.contract.max_duration_secs, 1u);
    // The pilot's own timeout keeps the exact 900ms; the contract counts in whole seconds.
    EXPECT_EQ(l.pilot.total_timeout, 900ms);
    // The task's own values win over the plan's.
    workplan::PlanTask t = c.plan.tasks[0];
    t.input = "notes.md";
    t.output = "src/x";
    t.gate = {"cargo test", "cargo clippy"};
    t.allowed_paths = {"lib"};
    t.max_turns = 2;
    l = launched(build_launch(c, t, "codex", 1, stop, 1h));
    EXPECT_EQ(l.pilot.contract.objective,
              "Mission — sous-tâche t1 (coder) ; entrée : notes.md ; sortie attendue : src/x");
    // The contract holds one line of text, so several gate commands are joined in order with " ;
    // puis ".
    EXPECT_EQ(l.pilot.contract.gate, "cargo test ; puis cargo clippy");
    EXPECT_EQ(l.pilot.contract.allowed_paths, std::vector<std::string>{"lib"});
    EXPECT_EQ(l.pilot.max_turns, 2u);
    EXPECT_EQ(l.pilot.total_timeout, 3600s);
    // An explicit objective replaces the composed sentence entirely, including the input and
    // output parts, although both are still set on this task.
    t.objective = "Écrire le module";
    EXPECT_EQ(launched(build_launch(c, t, "codex", 1, stop, 1h)).pilot.contract.objective, "Écrire le module");
    // One refused command is enough to refuse the launch, even when an accepted one comes before
    // it.
    t.gate = {"make test", "ls -la"};
    EXPECT_EQ(build_launch(c, t, "codex", 1, stop, 1h).error(), "exécutable de gate non autorisé");
    // Uses the plan's original task rather than t, whose gate list now holds a refused command
    // that could answer with its own error instead of the one about durations.
    EXPECT_EQ(build_launch(c, c.plan.tasks[0], "codex", 1, stop, 0s).error(),
              "les durées doivent être strictement positives");
}

// The task's pane applies to codex but not to the other agents tried here. Those go through the
// plan's targets, looked up in lower case, and an agent without an entry falls back to its own
// name.
TEST_F(PlanSettingsTest, LaunchTargetTable) {
    PlanConfig c = settings();
    c.targets = {{"grok", "w:2"}, {"kimi", "w:3"}};
    workplan::PlanTask t = c.plan.tasks[0];
    t.target = "w:1";
    const fs::path stop = home_ / "s";
    EXPECT_EQ(build_launch(c, t, "codex", 1, stop, 1h)->target, "w:1");  // the task's own pane
    EXPECT_EQ(build_launch(c, t, "grok", 1, stop, 1h)->target, "w:2");
    EXPECT_EQ(build_launch(c, t, "KIMI", 1, stop, 1h)->target, "w:3");  // found lower-cased
    EXPECT_EQ(build_launch(c, t, "zudar", 1, stop, 1h)->target, "zudar");
}

// Three sources are tried in turn: a profile configured in the plan, then a local profile built
// from the agent's known model, then an identity marked unknown. For codex, the configured model
// gpt-x appears as the fourth part.
TEST_F(PlanSettingsTest, ProfileIdentities) {
    PlanConfig c = settings();
    ExecutionProfile p = ExecutionProfile::local("codex", "gpt-x");
    c.profiles = {{"codex", p}};
    EXPECT_EQ(execution_profile_identity(c, "codex"), "local:ollama:codex:gpt-x:default");
    // Dereferences the lookup and its model directly, so this line needs qwen to stay a registered
    // agent with a model.
    EXPECT_EQ(execution_profile_identity(c, "qwen"), ExecutionProfile::local("qwen", *agent::find("qwen")->model).identity());
    EXPECT_EQ(execution_profile_identity(c, "grok"), "unknown:unknown:grok:unknown:default");
    // A healthy quota never asks a human before the task runs.
    p.quota_state = QuotaState::Healthy;
    // The map holds its own copy of p, so the new quota state has no effect until the profile is
    // stored again.
    c.profiles = {{"codex", p}};
    EXPECT_FALSE(pending_profile_confirmation(c, c.plan.tasks[0]));
    c.profiles.clear();
    EXPECT_FALSE(pending_profile_confirmation(c, c.plan.tasks[0]));
}

}  // namespace
}  // namespace vorlane::orchestrator

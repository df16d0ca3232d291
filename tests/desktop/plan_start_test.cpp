// The Work Plan start's checks, through the harness and, where a slot must
// be held beforehand, through the library.
#include <gtest/gtest.h>

#include <filesystem>

#include "app.hpp"
#include "plan_start.hpp"
#include "quiet_app.hpp"
#include "held_plan_fixture.hpp"
#include "support/fixtures.hpp"
#include "support/harness_session.hpp"
#include "support/text.hpp"
#include "workplan/run_files.hpp"
#include "workspace/continuation_policy.hpp"

namespace vorlane::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::harness_answer;

using testing_app::NoConsent;
using testing_app::NoEvents;

class PlanChecks : public testing::TempWorkspace {
protected:
    void SetUp() override {
        TempWorkspace::SetUp();
        write_plan(R"(require_human_approval = ["write_files", "execute_commands"])");
    }
    void write_plan(const std::string& approvals) {
        testing::write_file(plan_, R"(version = "1"
mission = "m"
allowed_paths = ["src"]
)" + approvals + R"(
[[tasks]]
id = "t1"
role = "coder"
agent = "codex"
objective = "rien"
gate = ["test -d src"]
)");
    }
    json request() const {
        return {{"planPath", plan_.string()}, {"project", project_.path().string()}, {"targets", json::array()},
                {"maxTurns", 1}, {"totalTimeoutSecs", 60}, {"turnTimeoutSecs", 20}, {"gateTimeoutSecs", 10},
                {"settleSecs", 1}};
    }
    std::string start(const json& change) {
        json req = request();
        req.update(change);
        const auto answer = harness_answer("orchestrator_start", {{"request", req}});
        return answer.contains("error") ? answer["error"].get<std::string>() : answer.dump();
    }
    testing::TempDir project_;
    testing::TempDir files_;
    fs::path plan_ = files_ / "work.toml";
};

TEST_F(PlanChecks, RefusalsInTheirOrder) {
    EXPECT_TRUE(start({{"planPath", (files_ / "absent.toml").string()}}).starts_with("Work Plan illisible : "));
    EXPECT_TRUE(start({{"project", (project_ / "absent").string()}}).starts_with("projet introuvable : "));
    EXPECT_EQ(start({{"resumeRunId", "m1"}, {"reservedRunId", "m1"}}),
              "un plan ne peut pas être repris et pré-réservé simultanément");
    EXPECT_EQ(start({{"targets", {{{"agent", "Codex"}, {"target", "%1"}}, {{"agent", "codex "}, {"target", "%2"}}}}}),
              "une session tmux ne peut représenter qu'un seul agent");
    EXPECT_EQ(start({{"resumeRunId", "m 1"}}), "identifiant de plan invalide");
    EXPECT_EQ(start({{"expectedPolicySha256", std::string(64, 'A')}}),
              "politique d'exécution modifiée depuis le GO ; reprise humaine requise");
    EXPECT_EQ(start({{"maxTurns", 0}}), "default_max_turns doit être compris entre 1 et 20");
    EXPECT_EQ(start({{"maxTurns", 21}}), "default_max_turns doit être compris entre 1 et 20");
    EXPECT_EQ(start({{"reservedRunId", "m7"}}), "réservation de plan absente ou remplacée");
    // An expected digest equal to the policy's own passes that check.
    auto seal = execution_profile::policy_sha256(execution_profile::ContinuationPolicy{});
    ASSERT_TRUE(seal);
    EXPECT_EQ(start({{"expectedPolicySha256", *seal}, {"maxTurns", 0}}),
              "default_max_turns doit être compris entre 1 et 20");

    write_plan(R"(require_human_approval = [" WRITE_FILES "])");
    EXPECT_EQ(start(json::object()), "Work Plan refusé : approbation humaine obligatoire manquante (execute_commands)");
    write_plan("");
    EXPECT_EQ(start({{"project", (project_ / "absent").string()}}),
              "Work Plan refusé : approbation humaine obligatoire manquante (write_files, execute_commands)");
    // The preview shows the same plan without refusing it.
    const auto preview = harness_answer("orchestrator_preview", {{"planPath", " " + plan_.string() + " "}})["result"];
    EXPECT_EQ(preview["approvalContractReady"], false);
    EXPECT_EQ(preview["tasks"][0]["routing"], "fixed");
    EXPECT_EQ(preview["tasks"][0]["gateCount"], 1);
    EXPECT_TRUE(preview["digest"].get<std::string>().starts_with("fnv1a64:"));
    EXPECT_FALSE(fs::exists(root() / "pilot"));
}

TEST_F(PlanChecks, AStartRefusedAsBusyLeavesTheRunningPlansStopRequest) {
    // A plan of this id runs and has been asked to stop; a start that would
    // resume the same id is refused without losing that request.
    EngineSlots slots;
    const fs::path stop = root() / "pilot/plans/m42.stop";
    ASSERT_TRUE(reserve_plan_slot(slots, ActivePlan{"m42", stop, 0}));
    testing::write_file(stop, "stop\n");
    // The running plan has its state, so the resume is one to check.
    testing::write_file(root() / "pilot/plans/m42.state", "{}\n");
    NoEvents events;
    NoConsent consent;
    AppHandle app{events, consent};
    auto req = wire::read_value<PlanStartRequest>(request());
    ASSERT_TRUE(req) << req.error();
    req->resume_run_id = "m42";
    const auto refused = orchestrator_start(app, slots, *req);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "un plan est déjà actif : m42");
    EXPECT_EQ(testing::read_file(stop), "stop\n");

    // Under a reservation made for it, a run of the same id does start, and
    // a stop file left from before is not taken for a request to this run.
    EngineSlots reserved;
    ASSERT_TRUE(reserve_plan_slot(reserved, ActivePlan{"m43", root() / "pilot/plans/m43.stop", 0}));
    testing::write_file(root() / "pilot/plans/m43.stop", "stop\n");
    req->resume_run_id.reset();
    req->reserved_run_id = "m43";
    const auto ran = orchestrator_start(app, reserved, *req);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->run_id, "m43");
    // No pane is bound here: the task fails on its agent, not on a stop.
    ASSERT_TRUE(ran->reason);
    EXPECT_TRUE(ran->reason->starts_with("agent_error : ")) << *ran->reason;
    EXPECT_FALSE(fs::exists(root() / "pilot/plans/m43.stop"));
    EXPECT_FALSE(orchestrator_status(reserved)->active);
}

// A plan started by the command line holds its run: the window's history
// shows it running, a resume of it is refused with the program's whole
// sentence, and once it has completed it is offered no resume either.
TEST_F(PlanChecks, ARunHeldByAnotherProcessIsRunningAndAFinishedOneIsNotResumed) {
    namespace o = orchestrator;
    const auto keep = [&](bool completed) { testing::keep_plan_state(root(), "mcli", completed); };
    const auto offer = [] {
        const auto rows = harness_answer("orchestrator_history")["result"];
        return rows.size() == 1 ? rows[0]["offer"].get<std::string>() : rows.dump();
    };
    const std::string running =
        "le plan mcli est déjà en cours dans un autre processus ; attends sa fin ou arrête-le avec vorlane "
        "orchestrate stop mcli";
    keep(false);
    {
        auto held = o::hold_run(root(), "mcli");  // this test process stands for `orchestrate run`
        ASSERT_TRUE(held) << held.error();
        EXPECT_EQ(offer(), "running");
        EXPECT_EQ(start({{"resumeRunId", "mcli"}}), running);
    }
    EXPECT_EQ(offer(), "resumable");
    keep(true);
    EXPECT_EQ(offer(), "finished");
    EXPECT_EQ(start({{"resumeRunId", "mcli"}}), "le plan mcli est déjà terminé ; rien à reprendre");
    // The refusals wrote nothing of the run.
    EXPECT_FALSE(fs::exists(root() / "pilot/plans/mcli.stop"));
}

// The first Work Plan of the README runs in the window's Plans view as it
// does on the command line: it declares both approvals the view asks for.
TEST_F(PlanChecks, TheReadmesFirstPlanMeetsTheViewsApprovalCheck) {
    const std::string readme = testing::read_file(fs::path(VORLANE_FIXTURES).parent_path().parent_path() / "README.md");
    const std::size_t from = readme.find("       version = \"1\"\n       mission = \"Premier plan\"");
    ASSERT_NE(from, std::string::npos);
    std::string plan;
    for (std::string_view line : text::lines(std::string_view(readme).substr(from))) {
        if (!line.empty() && !line.starts_with("       ")) break;
        plan += std::string(line.empty() ? line : line.substr(7)) + "\n";
    }
    testing::write_file(plan_, plan);
    const auto preview = harness_answer("orchestrator_preview", {{"planPath", plan_.string()}});
    ASSERT_TRUE(preview.contains("result")) << preview.dump();
    EXPECT_EQ(preview["result"]["approvalContractReady"], true) << plan;
    EXPECT_EQ(preview["result"]["tasks"].size(), 2u);
}

}  // namespace
}  // namespace vorlane::desktop

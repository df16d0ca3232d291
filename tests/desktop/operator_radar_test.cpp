// The radar of recent Operator executions over planted execution records and
// plan states.
#include "operator_radar.hpp"

#include <gtest/gtest.h>

#include "operator_requests.hpp"
#include "support/clock.hpp"
#include "support/fixtures.hpp"
#include "workplan/plan_state.hpp"

namespace vorlane::desktop {
namespace {

// Plants execution records, some tied to a saved plan state, and checks the summary the radar
// builds from them. Two links matter: an execution reaches its plan through build_run_id, and its
// place in the list follows updated_at. The time is read once in SetUp and the planted stamps are
// relative to it, which keeps ages and order predictable.
class Radar : public testing::TempWorkspace {
protected:
    void SetUp() override {
        TempWorkspace::SetUp();
        ws_ = config::Workspace{root()};
        now_ = message::now_stamp();
    }
    // A zero updated_at stands for "not given". The record then gets now_ - 40 plus a counter, so
    // each one planted is a second newer than the one before: the first at now_ - 39, the
    // thirty-second at now_ - 8, still in the past.
    void execution(const std::string& id, const std::string& status, const std::string& stage,
                   std::optional<std::string> build_run = std::nullopt, std::optional<std::string> reason = std::nullopt,
                   std::uint64_t updated_at = 0) {
        auto e = testing_requests::execution_record(id, "req-" + id, status, stage);
        e.updated_at = updated_at ? updated_at : now_ - 40 + (++order_);
        e.build_run_id = std::move(build_run);
        e.reason = std::move(reason);
        testing_requests::plant_execution(ws_, e);
    }
    // Saves a plan with one finished task and one that has no agent and has not begun, so that the
    // film has a full row and a bare one.
    void plan_state(const std::string& run_id) {
        orchestrator::PlanState s;
        s.run_id = run_id;
        s.plan_digest = "fnv1a64:0000000000000001";
        s.project = "atelier-vorlane";
        s.project_digest = "fnv1a64:0000000000000002";
        s.execution_policy_sha256 = std::string(64, 'b');
        orchestrator::TaskState implement;
        implement.id = "implement";
        implement.agent = "codex";
        implement.status = orchestrator::TaskStatus::Succeeded;
        implement.attempts = 1;
        implement.turns = 2;
        implement.gate_runs = 2;
        orchestrator::TaskState review;
        review.id = "review";
        s.tasks = {implement, review};
        s.started_at = s.updated_at = now_;
        ASSERT_TRUE(orchestrator::persist_state(root(), s));
    }
    config::Workspace ws_;
    std::uint64_t now_ = 0;
    std::uint64_t order_ = 0;
};

TEST_F(Radar, AnEmptyWorkspaceIsCalm) {
    const auto r = operator_execution_radar(std::nullopt);
    EXPECT_EQ(r.dump(),
              R"({"executions":[],"film":[],"headline":"Aucune exécution Operator récente","personalPathIncluded":false,)"
              R"("rawTaskIncluded":false,"schema":"vorlane.desktop.operator-radar.v2","summary":{"count":0,)"
              R"("filmAgents":0,"paused":0,"running":0,"terminal":0},"tmuxTargetIncluded":false})");
}

TEST_F(Radar, StatesLinesTasksAndFilm) {
    // Two executions below share this plan, one finished and one live, to show that only the live
    // one feeds the film.
    plan_state("m1");
    execution("e-done", "succeeded", "finished", "m1");
    // The status still says building; the build_paused stage is what makes this execution count as
    // paused. The next one is paused by its status.
    execution("e-pause", "building", "build_paused", std::nullopt, "quota_exhausted");
    execution("e-stage", "paused", "waiting");
    // Fifty seconds ahead of now_, it sorts first although it is planted last, and its age is held
    // at 0 instead of going below zero.
    execution("e-live", "building", "build_running", "m1", std::nullopt, now_ + 50);
    const auto r = operator_execution_radar(std::nullopt);
    EXPECT_EQ(r["headline"], "1 mission(s) Operator en cours");
    EXPECT_EQ(r["summary"]["count"], 4);
    // One running, two paused and one terminal account for the four executions.
    EXPECT_EQ(r["summary"]["running"], 1);
    EXPECT_EQ(r["summary"]["paused"], 2);
    EXPECT_EQ(r["summary"]["terminal"], 1);
    const auto& rows = r["executions"];
    ASSERT_EQ(rows.size(), 4u);
    // Newest first: the live one (updated in the future: age 0).
    EXPECT_EQ(rows[0]["executionId"], "e-live");
    EXPECT_EQ(rows[0]["ageSecs"], 0);
    EXPECT_EQ(rows[0]["hint"], "LIVE · build_running · 0s");
    EXPECT_EQ(rows[0]["agents"], "codex+grok");
    ASSERT_EQ(rows[0]["agentFilm"].size(), 2u);
    // The review task has no agent, and a dash is shown in its place.
    EXPECT_EQ(rows[0]["agentFilm"][1]["agent"], "\u2014");
    EXPECT_EQ(rows[0]["agentFilm"][0].dump(),
              R"({"agent":"codex","attempts":1,"gateRuns":2,"reason":"","status":"succeeded","taskId":"implement","turns":2})");
    EXPECT_EQ(rows[1]["executionId"], "e-stage");
    EXPECT_EQ(rows[1]["hint"], "PAUSE · waiting");
    // Without a plan state the rows come from the selected agents: they take the execution's
    // paused state and have no task id.
    EXPECT_EQ(rows[1]["agentFilm"][0]["status"], "paused");
    EXPECT_TRUE(rows[1]["agentFilm"][0]["taskId"].is_null());
    // The reason is preferred to the stage in the hint; e-stage has no reason and shows "waiting".
    EXPECT_EQ(rows[2]["hint"], "PAUSE · quota_exhausted");
    EXPECT_EQ(rows[2]["paused"], true);
    EXPECT_EQ(rows[3]["hint"], "succeeded · finished");
    EXPECT_EQ(rows[3]["agentFilm"].size(), 2u);  // the plan's tasks, but no film
    // Film rows come only from running or paused executions with a plan state.
    ASSERT_EQ(r["film"].size(), 2u);
    EXPECT_EQ(r["film"][0].dump(),
              R"({"agent":"codex","executionId":"e-live","projectId":"atelier-vorlane","status":"succeeded","taskId":"implement"})");
}

TEST_F(Radar, TheLimitIsKeptBetweenOneAndThirty) {
    // Thirty-two records, two more than the upper limit, so that the cap can be seen. No limit
    // gives 8, 0 is raised to 1 and 100 is lowered to 30.
    for (int i = 0; i < 32; ++i) execution("e" + std::to_string(i), "failed", "x");
    EXPECT_EQ(operator_execution_radar(std::nullopt)["executions"].size(), 8u);
    EXPECT_EQ(operator_execution_radar(0)["executions"].size(), 1u);
    EXPECT_EQ(operator_execution_radar(100)["executions"].size(), 30u);
    // Every execution has failed, so none is running or paused and the headline is the calm one.
    EXPECT_EQ(operator_execution_radar(0)["headline"], "Radar calme · dernières missions terminales");
}

}  // namespace
}  // namespace vorlane::desktop

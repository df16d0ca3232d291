// A kept build brought back through the harness as the page does: resumed by
// hand to green in a stand-in codex worker of a real Git workshop; and the
// program killed at chosen moments of a resume, then started again: the
// build is always found either green or paused with its evidence, and the
// recovery tick resumes it under the project's autonomy grant, spending one
// transition per resume that starts and never resuming it twice.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "diagnostics/continuity_writer.hpp"
#include "diagnostics/journey.hpp"
#include "support/clock.hpp"
#include "support/fixtures.hpp"
#include "support/harness_session.hpp"
#include "support/stand_in_clients.hpp"
#include "support/text.hpp"
#include "kept_build_fixture.hpp"
#include "workspace/autonomy.hpp"
#include "workspace/continuation_policy.hpp"

namespace vorlane::desktop {
namespace {

namespace fs = std::filesystem;
namespace ep = execution_profile;
using namespace std::chrono_literals;
using nlohmann::json;

// The task's turn stays busy while the file `hold` exists (a test that must
// catch the turn under way keeps it there until it has).
std::string tasks(const fs::path& hold) {
    return R"(
[[tasks]]
id = "t1"
role = "coder"
agent = "codex"
objective = "WRITE src/a.txt un ;; RUN while [ -e ')" +
           hold.string() + R"(' ]; do sleep 0.05; done ;; SLEEP 2"
gate = ["test -f src/a.txt"]
)";
}

class KeptBuild : public KeptBuilds {
protected:
    void SetUp() override {
        KeptBuilds::SetUp();
        prepare(tasks(hold()));
        // The build's program ended while it ran, before its plan wrote a state.
        keep("m1", continuity::kWaitingResources, "process_interrupted");
        tmux_.new_session("codex", clients_.command("codex", {"--ask-for-approval", "never"}, project_.path()));
        ASSERT_NE(tmux_.wait_for("codex", "? for shortcuts").find("? for shortcuts"), std::string::npos);
        tmux_.tmux({"set-option", "-p", "-t", "codex", "@vorlane_worker", "write:codex"});
        grant();
    }

    fs::path hold() { return root() / "hold"; }
    // The wait before the next try, passed: the state rewritten as if its
    // time had come.
    void retry_now() {
        auto s = continuity::load(ws_, "m1");
        ASSERT_TRUE(s);
        if (s->status != continuity::kWaitingResources) return;
        s->next_retry_at = 0;
        rewrite(*s);
    }
    // Until the worker has finished what it was asked before.
    void worker_idle() {
        for (int i = 0; i < 100; ++i) {
            if (tmux_.capture("codex").find("esc to interrupt") == std::string::npos) return;
            std::this_thread::sleep_for(100ms);
        }
        ADD_FAILURE() << "the worker stays busy";
    }
    std::optional<continuity::ContinuityState> state() { return continuity::load(ws_, "m1"); }

    void expect_green(const json& result) {
        EXPECT_EQ(result["runId"], "m1");
        EXPECT_EQ(result["success"], true) << result.dump();
        EXPECT_EQ(result["journeyStatus"], "succeeded");
        EXPECT_EQ(result["continuityStatus"], "succeeded");
        EXPECT_EQ(journey::load(root(), "j-m1")->status, "succeeded");
        EXPECT_EQ(state()->status, "succeeded");
        EXPECT_TRUE(fs::exists(project_.path() / "src/a.txt"));
    }

    testing::PrivateTmux tmux_;
    testing::StandInClients clients_;
};

TEST_F(KeptBuild, AResumeByHandRunsTheKeptPlanToGreen) {
    testing::HarnessSession page;
    const auto view = page.answer(page.call("orch_recovery_status"))["result"];
    EXPECT_EQ(view["runId"], "m1");
    EXPECT_EQ(view["canManualResume"], true) << view.dump();
    EXPECT_EQ(view["canAutoResume"], true) << view.dump();
    EXPECT_EQ(view["message"], "Worker compatible retrouvé ; reprise autorisée");
    const auto resumed = page.answer(page.call("orch_build_resume", {{"runId", " m1 "}}), 120s);
    ASSERT_TRUE(resumed.contains("result")) << resumed.dump();
    expect_green(resumed["result"]);
    EXPECT_EQ(state()->retry_count, 1u);
    EXPECT_EQ(transitions_used(), 0) << "a resume by hand spends nothing of the grant";
    const auto events = page.events("orchestrator:event");
    ASSERT_FALSE(events.empty());
    // Killed before its plan wrote a state, the build's plan starts afresh.
    EXPECT_EQ(events.front()["message"], "Plan démarré");
    // Nothing left to resume.
    const auto idle = page.answer(page.call("orch_recovery_tick"))["result"];
    EXPECT_EQ(idle["resumed"], false);
    EXPECT_EQ(idle["recovery"]["message"], "Aucune construction en attente");
    EXPECT_EQ(page.answer(page.call("orch_build_resume", {{"runId", "m1"}}))["error"],
              "construction non reprenable depuis succeeded");
    EXPECT_EQ(page.finish(), 0);
}

// Where the program dies during a resume started by the tick.
// (Killing inside a lease's own take or release leaves the lease for 300 s:
// those instants are not among the points.)
enum class KillAt { Claimed, TaskRunning, PlanFinished };

class KilledResume : public KeptBuild, public ::testing::WithParamInterface<KillAt> {};

TEST_P(KilledResume, TheBuildIsFoundGreenOrPausedAndResumedOnceMore) {
    {
        testing::HarnessSession page;
        // Caught at work, the turn is held until the kill.
        if (GetParam() == KillAt::TaskRunning) testing::write_file(hold(), "");
        page.call("orch_recovery_tick");
        switch (GetParam()) {
            case KillAt::Claimed:
                // Claimed, its journey building again, its plan not started.
                // The journey moves first, then the run is claimed: wait for both
                // (the bound only stops a hung test).
                for (int i = 0; i < 24000 && (journey::load(root(), "j-m1")->status != journey::kBuilding ||
                                              state()->status != continuity::kBuilding);
                     ++i)
                    std::this_thread::sleep_for(5ms);
                break;
            case KillAt::TaskRunning:
                ASSERT_NE(tmux_.wait_for("codex", "esc to interrupt", 30s).find("esc to interrupt"), std::string::npos);
                break;
            case KillAt::PlanFinished:
                ASSERT_TRUE(page.wait_for(R"("kind":"finished")", 60s));
                break;
        }
        if (GetParam() != KillAt::PlanFinished) {
            ASSERT_EQ(state()->status, continuity::kBuilding);
        }
        page.kill();
        fs::remove(hold());
    }
    EXPECT_EQ(transitions_used(), 1) << "the resume that started spent one transition";
    EXPECT_EQ(state()->retry_count, 1u);

    // The next start finds no process carrying the build.
    testing::HarnessSession page;
    const auto view = page.answer(page.call("orch_recovery_status"))["result"];
    const auto kept = state();
    if (kept->status == continuity::kSucceeded) {
        // The outcome was recorded before the program died.
        EXPECT_EQ(GetParam(), KillAt::PlanFinished);
        EXPECT_EQ(journey::load(root(), "j-m1")->status, "succeeded");
        EXPECT_EQ(view["available"], false);
        EXPECT_EQ(page.finish(), 0);
        return;
    }
    ASSERT_EQ(kept->status, continuity::kWaitingResources) << "never failed by the crash";
    EXPECT_EQ(kept->last_reason, "process_interrupted");
    const auto journey = journey::load(root(), "j-m1");
    EXPECT_EQ(journey->status, "paused");
    EXPECT_EQ(journey->total_tasks, 1u);
    EXPECT_EQ(view["status"], "waiting_resources");

    worker_idle();
    retry_now();
    const auto tick = page.answer(page.call("orch_recovery_tick"), 120s);
    ASSERT_TRUE(tick.contains("result")) << tick.dump();
    EXPECT_EQ(tick["result"]["resumed"], true) << tick.dump();
    expect_green(tick["result"]["result"]);
    EXPECT_EQ(state()->retry_count, 2u);
    EXPECT_EQ(transitions_used(), 2);
    // Never twice: the next tick has nothing to resume and spends nothing.
    EXPECT_EQ(page.answer(page.call("orch_recovery_tick"))["result"]["resumed"], false);
    EXPECT_EQ(transitions_used(), 2);
    EXPECT_EQ(page.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(KillPoints, KilledResume,
                         ::testing::Values(KillAt::Claimed, KillAt::TaskRunning, KillAt::PlanFinished),
                         [](const auto& info) {
                             switch (info.param) {
                                 case KillAt::Claimed: return std::string("Claimed");
                                 case KillAt::TaskRunning: return std::string("TaskRunning");
                                 case KillAt::PlanFinished: return std::string("PlanFinished");
                             }
                             return std::string();
                         });

TEST_F(KeptBuild, StartingTheProgramPausesABuildLeftBuilding) {
    ASSERT_TRUE(continuity::resume(ws_, "m1", message::now_stamp()));
    ASSERT_TRUE(journey::resume_build(root(), "j-m1", "m1"));
    testing::HarnessSession page;
    const auto view = page.answer(page.call("orch_recovery_status"))["result"];
    EXPECT_EQ(view["status"], "waiting_resources");
    EXPECT_EQ(view["lastReason"], "process_interrupted");
    EXPECT_EQ(journey::load(root(), "j-m1")->status, "paused");
    EXPECT_EQ(page.finish(), 0);
}

}  // namespace
}  // namespace vorlane::desktop

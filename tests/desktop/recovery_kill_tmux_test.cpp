// The desktop program killed (SIGKILL) right after each write of a kept
// build's resume, in turn: the journey reconciled, the journey building
// again, the run claimed, the plan state, then the outcome in the journey and
// in the continuity state. The resume runs in a forked child and dies on a
// condition, the write's own file holding what that write put there. The
// plan run between the claim and the outcome is stood in for by the plan
// state it leaves (both tasks green), so that only the records move. After
// each kill the program starts again (its start-up recovery), and the build
// is then resumed to green, or cancelled from the recovery view; every
// store tells the same story.
#include <gtest/gtest.h>

#include "build_outcome.hpp"
#include "diagnostics/continuity_writer.hpp"
#include "diagnostics/journey.hpp"
#include "kept_build_fixture.hpp"
#include "quiet_app.hpp"
#include "recovery.hpp"
#include "resume.hpp"
#include "slots.hpp"
#include "support/kill_after_write.hpp"
#include "workplan/plan_state.hpp"
#include "workplan/run_files.hpp"

namespace vorlane::desktop {
namespace {

namespace fs = std::filesystem;
using testing::file_holds;

struct KillPoint {
    std::string name;
    std::function<bool(const config::Workspace&, const fs::path& written)> reached;
    // What the build reads as once the program started again: its outcome
    // was recorded, or it waits to be resumed.
    bool ended;
};

KillPoint journey_at(std::string status, bool ended = false) {
    return {"journey " + status,
            [status](const config::Workspace& ws, const fs::path& w) {
                return w == journey::state_path(ws.root, "j-k1") && file_holds(w, "\"status\": \"" + status + "\"");
            },
            ended};
}

KillPoint continuity_at(std::string status, bool ended = false) {
    return {"continuity " + status,
            [status](const config::Workspace& ws, const fs::path& w) {
                return w == continuity::state_path(ws, "k1") && file_holds(w, "\"status\": \"" + status + "\"");
            },
            ended};
}

std::vector<KillPoint> resume_writes() {
    return {
        journey_at("paused"),
        journey_at("building"),
        continuity_at("building"),
        {"plan state",
         [](const config::Workspace& ws, const fs::path& w) {
             return w == *orchestrator::state_file(ws.root, "k1");
         },
         false},
        journey_at("succeeded", true),
        continuity_at("succeeded", true),
    };
}

class KilledResumes : public KeptBuilds {
protected:
    void SetUp() override {
        KeptBuilds::SetUp();
        prepare(kTwoTasks);
    }

    // One resume as the desktop makes it, the plan run stood in for by the
    // plan state it leaves.
    Result<PlanRunDto> resume_once() {
        auto waiting = continuity::load(ws_, "k1");
        if (!waiting) return fail("construction en attente introuvable");
        if (auto prepared = prepare_resume_state(ws_, *waiting, message::now_stamp()); !prepared)
            return fail(prepared.error());
        if (auto stored = persist_plan("k1", orchestrator::TaskStatus::Succeeded, orchestrator::TaskStatus::Succeeded);
            !stored)
            return fail(stored.error());
        PlanRunDto run;
        run.run_id = "k1";
        run.success = true;
        if (auto held = reserve_plan_slot(slots_, ActivePlan{"k1", root() / "pilot/plans/k1.stop", 0}); !held)
            return fail(held.error());
        return finalize_build_attempt(slots_, ws_, project_.path(), "j-k1", "k1", 2, run);
    }

    // The program starts again: what nothing carries any more is paused, or
    // takes the end its journey recorded.
    void restart() {
        auto recovered = recover_interrupted_builds(slots_, ws_);
        ASSERT_TRUE(recovered) << recovered.error();
    }

    // Both records of the build, and what they say.
    void expect_agreeing(std::string_view status) {
        EXPECT_EQ(continuity::load(ws_, "k1")->status, status);
        EXPECT_EQ(journey_status("k1"), status);
    }

    // Kills the resume at `point`; the program then starts again.
    void kill_at(const KillPoint& point) {
        for (const char* folder : {"continuity", "journeys", "pilot"}) fs::remove_all(root() / folder);
        keep("k1", continuity::kWaitingResources, "quota_exhausted");
        ASSERT_TRUE(testing::killed_after_write(
            [&](const fs::path& written) { return point.reached(ws_, written); }, [&] { (void)resume_once(); }))
            << "never reached";
        restart();
    }

    testing::PrivateTmux tmux_;
    EngineSlots slots_;
};

TEST_F(KilledResumes, AKillAtAnyWriteOfAResumeIsResumedToGreen) {
    for (const KillPoint& point : resume_writes()) {
        SCOPED_TRACE(point.name);
        kill_at(point);
        if (!point.ended) {
            EXPECT_EQ(continuity::load(ws_, "k1")->status, "waiting_resources");
            EXPECT_EQ(journey_status("k1"), "paused");
            auto green = resume_once();
            ASSERT_TRUE(green) << green.error();
            EXPECT_EQ(green->continuity_status, "succeeded");
        }
        expect_agreeing("succeeded");
        const auto j = journey::load(root(), "j-k1");
        EXPECT_EQ(j->completed_tasks, 2u);
        EXPECT_EQ(j->build_run_id, "k1");
    }
}

TEST_F(KilledResumes, AKillAtAnyWriteOfAResumeIsCancelledFromTheRecoveryView) {
    for (const KillPoint& point : resume_writes()) {
        SCOPED_TRACE(point.name);
        kill_at(point);
        auto cancelled = orch_recovery_cancel(slots_, "k1");
        if (point.ended) {
            // Its outcome was recorded before the kill: there is nothing to cancel.
            EXPECT_EQ(cancelled ? "" : cancelled.error(), "construction non annulable depuis succeeded");
            expect_agreeing("succeeded");
            continue;
        }
        ASSERT_TRUE(cancelled) << cancelled.error();
        EXPECT_EQ(cancelled->status, "cancelled");
        expect_agreeing("cancelled");
        // Nothing takes it up again.
        EXPECT_EQ(resume_once().error(), "reprise durable impossible : continuite non reprenable depuis cancelled");
        restart();
        expect_agreeing("cancelled");
    }
}

}  // namespace
}  // namespace vorlane::desktop

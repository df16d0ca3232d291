// How a build's Work Plan run ends: the evidence read from its plan state,
// the reason codes, and the four recorded outcomes in the journey and the
// continuity state, with the plan slot freed once both are recorded.
#include <gtest/gtest.h>

#include "build_outcome.hpp"
#include "diagnostics/continuity_writer.hpp"
#include "diagnostics/journey.hpp"
#include "support/clock.hpp"
#include "support/fixtures.hpp"
#include "workplan/plan_state.hpp"

namespace vorlane::desktop {
namespace {

namespace fs = std::filesystem;
namespace o = orchestrator;

// The order of the rows matters where a text fits several: "quota session indisponible" mentions a
// quota but gives session_unavailable. Letter case is ignored, as "Total timeout reached" shows,
// and a text that fits no row gives no code. The word session alone is not enough: "session
// fermée" has none.
TEST(BuildReasonCode, FirstMatchingRowWins) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"durée totale du plan dépassée après 60 min", "duration_exceeded"},
        {"Total timeout reached", "duration_exceeded"},
        {"aucun agent autorisé pour la tâche", "resources_unavailable"},
        {"la session codex est indisponible", "session_unavailable"},
        {"Session introuvable", "session_unavailable"},
        {"session pas prête", "session_unavailable"},
        {"panneau tmux introuvable : %4", "session_unavailable"},
        {"tmux indisponible", "session_unavailable"},
        {"session fermée", std::nullopt},
        {"Rate limit atteint", "quota_exhausted"},
        {"quota session indisponible", "session_unavailable"},
        {"the model is unavailable", "model_unavailable"},
        {"un Work Plan est déjà actif", "engine_busy"},
        {"un plan est déjà actif : m1", "engine_busy"},
        {"une boucle est déjà active : p1", "engine_busy"},
        {"une mission Dozezariz est déjà active : c1", "engine_busy"},
        {"une boucle Pilote est deja active", "engine_busy"},
        {"another run is already active", "engine_busy"},
        {"thread orchestre interrompu : panique", "process_interrupted"},
        {"gate rouge", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [reason, code] : cases) {
        const auto got = build_reason_code(reason);
        EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, code) << reason;
    }
}

// Sets up a build under way, so that each test only has to supply the run's result and, where it
// matters, a plan state.
class BuildOutcome : public testing::TempWorkspace {
protected:
    void SetUp() override {
        TempWorkspace::SetUp();
        ws_ = config::Workspace{root()};
        prepare();
    }
    // A build m1 of journey c1 that holds the plan slot, its journey and
    // continuity state building, no plan state yet.
    void prepare() {
        // prepare() is also called between the cases of one test. Without this removal, the
        // finished journey and continuity state of the previous case would still be there.
        for (const char* folder : {"journeys", "continuity", "pilot"}) fs::remove_all(root() / folder);
        // The slot lives in memory and is not emptied by removing the folders. A plan left in it
        // would make the reservation at the end of prepare() fail.
        slots_.plan.lock().value()->reset();
        ASSERT_TRUE(ws_.ensure());
        const std::uint64_t now = message::now_stamp();
        auto j = journey::JourneyState::consulted("c1", "atelier-vorlane", "o1", std::string(64, 'a'),
                                                  std::string(64, 'b'), std::string(64, 'c'), now, now + 900);
        ASSERT_TRUE(journey::persist_consulted(root(), *j));
        // The journey goes through its steps in order: consulted, authorized for run m1, then
        // building. The outcome is recorded from building.
        ASSERT_TRUE(journey::authorize(root(), "c1", "m1"));
        ASSERT_TRUE(journey::mark_building(root(), "c1", "m1"));
        auto s = continuity::ContinuityState::new_with_policy("m1", "c1", "atelier-vorlane", "generated-plans/b.toml",
                                                              {"codex", "zudar"}, std::string(64, 'd'), now);
        ASSERT_TRUE(continuity::begin(ws_, *s));
        ASSERT_TRUE(reserve_plan_slot(slots_, ActivePlan{"m1", root() / "pilot/plans/m1.stop", 0}));
    }
    // A plan state of run m1 with these (status, reason, gate runs) tasks.
    void plan_state(const std::vector<std::tuple<o::TaskStatus, std::string, std::uint32_t>>& tasks) {
        o::PlanState s;
        s.run_id = "m1";
        s.plan_digest = "fnv1a64:0000000000000001";
        s.project = "atelier";
        s.project_digest = "fnv1a64:0000000000000002";
        // The same policy digest that prepare() gives to the continuity state of m1.
        s.execution_policy_sha256 = std::string(64, 'd');
        int n = 0;
        for (const auto& [status, reason, gates] : tasks) {
            o::TaskState t;
            // Ids follow the order of the list, starting at t1, so a failure in the second task is
            // expected as t2.
            t.id = "t" + std::to_string(++n);
            t.status = status;
            t.reason = reason;
            t.gate_runs = gates;
            s.tasks.push_back(t);
        }
        ASSERT_TRUE(o::persist_state(root(), s));
    }
    // The result of a plan run, with 2 of 2 tasks on success and 0 of 2 otherwise. Tests that
    // store a plan state with other counts can thus tell which source the final figures came from.
    PlanRunDto run(bool success, std::optional<std::string> reason) {
        PlanRunDto d;
        d.run_id = "m1";
        d.success = success;
        d.completed_tasks = success ? 2 : 0;
        d.total_tasks = 2;
        d.reason = std::move(reason);
        d.state_file = "pilot/plans/m1.state";
        // A value that finalize_build_attempt has to replace with the status it recorded.
        d.continuity_status = "not_applicable";
        return d;
    }
    // The 3 is the task count handed in by the caller. It differs from the 2 in run(), so a total
    // of 3 without a plan state can only come from here, when the run gave an error instead of a
    // result.
    Result<PlanRunDto> finalize(Result<PlanRunDto> outcome) {
        return finalize_build_attempt(slots_, ws_, project_.path(), "c1", "m1", 3, std::move(outcome));
    }
    std::string journey_status() { return journey::load(root(), "c1")->status; }
    std::string continuity_status() { return continuity::load(ws_, "m1")->status; }

    config::Workspace ws_;
    EngineSlots slots_;
    testing::TempGitRepo project_;
};

TEST_F(BuildOutcome, SuccessRecordsNoFailedTaskInTheJourney) {
    plan_state({{o::TaskStatus::Succeeded, "", 2}, {o::TaskStatus::Succeeded, "", 3}});
    auto d = finalize(run(true, std::nullopt));
    ASSERT_TRUE(d) << d.error();
    EXPECT_TRUE(d->success);
    EXPECT_EQ(d->journey_id, "c1");
    EXPECT_EQ(d->journey_status, "succeeded");
    EXPECT_EQ(d->continuity_status, "succeeded");
    EXPECT_FALSE(d->recoverable);
    EXPECT_EQ(continuity_status(), "succeeded");
    const auto j = journey::load(root(), "c1");
    // The gate runs of the two tasks added up, 2 + 3. The run's own result does not carry them in
    // this test, so they come from the stored plan state.
    EXPECT_EQ(j->gate_runs, 5u);
    EXPECT_EQ(j->completed_tasks, 2u);
    EXPECT_FALSE(j->failed_task);
    EXPECT_FALSE(orchestrator_status(slots_)->active);
}

TEST_F(BuildOutcome, AnErrorBeforeAnyPlanStateIsClassifiedLikeAnyReason) {
    // The run failed without a result, yet finalize answers with one: the error becomes a recorded
    // outcome with success false, and its text is turned into a reason code.
    auto d = finalize(fail("un Work Plan est déjà actif"));
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->run_id, "m1");
    EXPECT_FALSE(d->success);
    EXPECT_EQ(d->completed_tasks, 0u);
    EXPECT_EQ(d->total_tasks, 3u);
    // With no plan state to point to, the result names the continuity record instead.
    EXPECT_EQ(d->state_file, "continuity/m1.json");
    EXPECT_EQ(d->reason, "engine_busy");
    EXPECT_TRUE(d->recoverable);
    EXPECT_EQ(d->continuity_status, "waiting_resources");
    EXPECT_EQ(d->journey_status, "paused");
    EXPECT_EQ(continuity::load(ws_, "m1")->last_reason, "engine_busy");
    EXPECT_EQ(journey::load(root(), "c1")->reason, "engine_busy");
}

TEST_F(BuildOutcome, TheFourOutcomes) {
    struct Case {
        const char* name;
        // A Result rather than a plain value, so that a case can also be a run that ended in an
        // error. It is moved into finalize, which is why the loop takes its cases by non-const
        // reference.
        Result<PlanRunDto> outcome;
        std::vector<std::tuple<o::TaskStatus, std::string, std::uint32_t>> tasks;
        std::string journey;
        std::string continuity;
        std::optional<std::string> reason;
        bool recoverable;
    };
    const auto failed = o::TaskStatus::Failed;
    const auto green = o::TaskStatus::Succeeded;
    std::vector<Case> cases;
    // A request to stop is recorded as human_cancelled and is not recoverable, in the journey and
    // in continuity alike.
    cases.push_back({"stop requested", run(false, "arrêt demandé"), {}, "cancelled", "cancelled", "human_cancelled",
                     false});
    cases.push_back({"cancelled in capitals", run(false, "CANCELLED"), {}, "cancelled", "cancelled",
                     "human_cancelled", false});
    // Only unaccented capitals are folded, so "ARRÊT" does not match "arrêt". The text fits no
    // code either, so it is kept as the reason and the build counts as failed.
    cases.push_back({"accented capitals do not cancel", run(false, "ARRÊT DEMANDÉ"), {}, "failed", "blocked",
                     "ARRÊT DEMANDÉ", false});
    // The failed task's stored reason takes precedence over the run's text. Here it turns what the
    // text alone would not make recoverable into a pause that can be resumed.
    cases.push_back({"stored retryable reason wins", run(false, "le gate reste rouge"),
                     {{green, "", 1}, {failed, "quota_exhausted", 2}}, "paused", "waiting_resources",
                     "quota_exhausted", true});
    // Already a code and not a sentence, and it is accepted as it stands, without a plan state to
    // support it.
    cases.push_back({"run's own retryable code", run(false, "max_turns"), {}, "paused", "waiting_resources",
                     "max_turns", true});
    cases.push_back({"codex session indisponible", run(false, "la session codex est indisponible"), {}, "paused",
                     "waiting_resources", "session_unavailable", true});
    // Without a second word such as indisponible, session gives no code, so the build is blocked
    // rather than paused.
    cases.push_back({"session without companion word", run(false, "session terminée"), {}, "failed", "blocked",
                     "session terminée", false});
    cases.push_back({"consultation busy", fail("une mission Dozezariz est déjà active : c9"), {}, "paused",
                     "waiting_resources", "engine_busy", true});
    for (auto& c : cases) {
        // Each case needs a journey that is still building, since one already finished refuses
        // another transition.
        prepare();
        if (!c.tasks.empty()) plan_state(c.tasks);
        auto d = finalize(std::move(c.outcome));
        ASSERT_TRUE(d) << c.name << ": " << d.error();
        EXPECT_EQ(d->journey_status, c.journey) << c.name;
        EXPECT_EQ(d->continuity_status, c.continuity) << c.name;
        EXPECT_EQ(d->reason, c.reason) << c.name;
        EXPECT_EQ(d->recoverable, c.recoverable) << c.name;
        // Read again from disk, so that the returned result and the stored records are shown to
        // agree.
        EXPECT_EQ(journey_status(), c.journey) << c.name;
        EXPECT_EQ(continuity_status(), c.continuity) << c.name;
    }
}

TEST_F(BuildOutcome, EvidenceGivesTheCountersAndTheFailedTask) {
    // The spaces around the second reason must be trimmed. The pending task counts in the total
    // but not as completed, which gives 1 of 3, with 2 + 4 + 0 = 6 gate runs.
    plan_state({{o::TaskStatus::Succeeded, "", 2}, {o::TaskStatus::Failed, "  gate_red  ", 4},
                {o::TaskStatus::Pending, "", 0}});
    const auto evidence = plan_receipt_evidence(ws_, "m1");
    ASSERT_TRUE(evidence);
    EXPECT_EQ(evidence->completed_tasks, 1u);
    EXPECT_EQ(evidence->total_tasks, 3u);
    EXPECT_EQ(evidence->failed_task, "t2");
    EXPECT_EQ(evidence->failed_reason, "gate_red");
    EXPECT_EQ(evidence->gate_runs, 6u);
    // A run without a plan state gives no evidence, not evidence full of zeros.
    EXPECT_FALSE(plan_receipt_evidence(ws_, "absent"));

    // The run reports 0 of 2 and "gate rouge", while the plan state says 1 of 3 and gate_red. The
    // stored evidence must win on every one of these. As gate_red is not a retryable reason,
    // continuity is blocked.
    auto d = finalize(run(false, "gate rouge"));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->completed_tasks, 1u);
    EXPECT_EQ(d->total_tasks, 3u);
    EXPECT_EQ(d->failed_task, "t2");
    EXPECT_EQ(d->reason, "gate_red");
    EXPECT_EQ(d->continuity_status, "blocked");
    const auto j = journey::load(root(), "c1");
    EXPECT_EQ(j->status, "failed");
    EXPECT_EQ(j->failed_task, "t2");
    EXPECT_EQ(j->gate_runs, 6u);
}

TEST_F(BuildOutcome, ASlotHeldByAnotherRunStaysAndAJourneyFailureLeavesContinuityBuilding) {
    release_plan(slots_, "m1");
    ASSERT_TRUE(reserve_plan_slot(slots_, ActivePlan{"m9", root() / "pilot/plans/m9.stop", 0}));
    // Ends the journey as failed beforehand, so that the success finalized next cannot be recorded
    // in it.
    ASSERT_TRUE(journey::finish(root(), "c1", "m1", false, 0, 2, 0, std::nullopt, std::nullopt));
    auto d = finalize(run(true, std::nullopt));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), "transition de parcours invalide depuis failed");
    // The journey is recorded before continuity, and its failure stops the rest. The continuity
    // state stays building instead of claiming a success that the journey does not show.
    EXPECT_EQ(continuity_status(), "building");
    // The slot belongs to m9 by now, and finalizing m1 must not free it.
    EXPECT_EQ(orchestrator_status(slots_)->run_id, "m9");
}

}  // namespace
}  // namespace vorlane::desktop

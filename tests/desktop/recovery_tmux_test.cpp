// Kept builds in a real Git workshop with stand-in clients on a private tmux
// server: the recovery view and its worker panes, the abandonment of a kept
// build, the resume's refusals and deferrals, the recovery of builds left
// "building", and the autonomy transitions spent only by a resume that starts.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "app.hpp"
#include "diagnostics/continuity_writer.hpp"
#include "diagnostics/journey.hpp"
#include "recovery.hpp"
#include "relief.hpp"
#include "resume.hpp"
#include "startup.hpp"
#include "support/clock.hpp"
#include "support/digest.hpp"
#include "support/fixtures.hpp"
#include "support/stand_in_clients.hpp"
#include "support/text.hpp"
#include "workplan/plan_state.hpp"
#include "kept_build_fixture.hpp"
#include "orch_state.hpp"
#include "quiet_app.hpp"
#include "workspace/autonomy.hpp"
#include "workspace/continuation_policy.hpp"

namespace vorlane::desktop {
namespace {

namespace fs = std::filesystem;
namespace ep = execution_profile;

class Recovery : public KeptBuilds {
protected:
    void SetUp() override {
        KeptBuilds::SetUp();
        prepare(kTwoTasks);
    }

    // A stand-in client in the workshop, sealed as the managed write worker
    // of its agent unless `managed` is false; its pane id.
    std::string worker(const std::string& session, const std::string& client, std::vector<std::string> args,
                       bool managed = true) {
        const std::string agent = client == "claude" ? "zudar" : client;
        if (client == "codex") args.insert(args.begin(), {"--ask-for-approval", "never"});
        tmux_.new_session(session, clients_.command(client, args, project_.path()));
        EXPECT_NE(tmux_.wait_for(session, "? for shortcuts").find("? for shortcuts"), std::string::npos);
        const std::string pane = testing::pane_id_of(tmux_, session);
        if (managed) tmux_.tmux({"set-option", "-p", "-t", pane, "@vorlane_worker", "write:" + agent});
        return pane;
    }

    std::string file(const std::string& run) { return testing::read_file(continuity::state_path(ws_, run)); }

    testing::PrivateTmux tmux_;
    testing::StandInClients clients_;
    EngineSlots slots_;
    testing_app::NoEvents sink_;
    testing_app::NoConsent consent_;
    AppHandle app_{sink_, consent_};
};

TEST_F(Recovery, TheViewOfEachKindOfKeptBuild) {
    const std::uint64_t now = message::now_stamp();
    auto idle = recovery_dto(slots_, ws_, std::nullopt, now);
    ASSERT_TRUE(idle);
    EXPECT_EQ(wire::to_json(*idle).dump(),
              R"({"available":false,"runId":null,"journeyId":null,"projectId":null,"status":"idle","retryCount":0,)"
              R"("maxRetries":0,"nextRetryAt":0,"lastReason":"","completedTasks":0,"totalTasks":0,"failedTask":null,)"
              R"("readyAgents":[],"readyProfiles":[],"waitingAgents":[],"canAutoResume":false,)"
              R"("canManualResume":false,"continuation":null,"message":"Aucune construction en attente"})");
    worker("codex", "codex", {});

    struct Case {
        std::string run;
        std::string status;
        std::string reason;
        std::uint32_t retries;
        std::uint64_t next_retry_at;
        bool manual;
        std::vector<std::string> ready;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"b1", "building", "", 0, 0, false, {}, "Construction en cours ou interrompue à réconcilier"},
        {"b2", "waiting_resources", "quota_exhausted", 12, 0, false, {"codex"},
         "Budget de reprises atteint ; intervention humaine requise, mission conservée"},
        {"b3", "waiting_resources", "execution_policy_changed", 0, 0, true, {"codex"},
         "Politique modèle/mode modifiée depuis le GO ; validation humaine requise"},
        {"b4", "waiting_resources", "quota_exhausted", 0, now + 60, false, {"codex"},
         "Construction conservée ; prochain contrôle planifié"},
        {"b5", "waiting_resources", "quota_exhausted", 1, 0, true, {"codex"},
         "Worker compatible retrouvé ; reprise autorisée"},
    };
    for (const Case& c : cases) {
        const auto state = keep(c.run, c.status, c.reason, c.retries, c.next_retry_at);
        auto v = recovery_dto(slots_, ws_, state, now);
        ASSERT_TRUE(v) << v.error();
        EXPECT_EQ(v->message, c.message) << c.run;
        EXPECT_EQ(v->can_manual_resume, c.manual) << c.run;
        EXPECT_FALSE(v->can_auto_resume) << c.run << " (no grant)";
        EXPECT_EQ(v->ready_agents, c.ready) << c.run;
        EXPECT_EQ(v->waiting_agents, c.ready.empty() ? std::vector<std::string>{"codex"} : std::vector<std::string>{})
            << c.run;
        EXPECT_EQ(v->total_tasks, 2u) << c.run << ": the plan's tasks without plan evidence";
        EXPECT_EQ(v->status, c.status);
    }
    // The same waiting build with a grant for its project may be resumed by
    // the tick; a busy engine takes both resumes away.
    grant();
    const auto b5 = continuity::load(ws_, "b5");
    EXPECT_TRUE(recovery_dto(slots_, ws_, b5, now)->can_auto_resume);
    ASSERT_TRUE(reserve_pilot(slots_, ActivePilot{"p1", root() / "p1.stop", "codex", 0}));
    const auto busy = recovery_dto(slots_, ws_, b5, now);
    EXPECT_FALSE(busy->can_auto_resume);
    EXPECT_FALSE(busy->can_manual_resume);
    EXPECT_EQ(busy->message, "Construction conservée ; moteur occupé");
}

TEST_F(Recovery, TheWorkerUnderLessQuotaPressureIsChosenAndTheAdviceShown) {
    const std::string low = worker("codex-low", "codex", {"--quota-line", "Weekly limit: 20% left"});
    const std::string healthy = worker("codex-ok", "codex", {});
    worker("codex-free", "codex", {}, false);  // not a managed worker: never a target
    const auto state = keep("k1");
    auto targets = recovery_targets(ws_, state);
    ASSERT_TRUE(targets) << targets.error();
    ASSERT_EQ(targets->size(), 1u);
    EXPECT_EQ((*targets)[0].target, healthy);

    // With the healthy one gone, the one under pressure is kept, and the view
    // carries the policy's advice for it.
    tmux_.tmux({"kill-session", "-t", "codex-ok"});
    targets = recovery_targets(ws_, state);
    ASSERT_EQ(targets->size(), 1u);
    EXPECT_EQ((*targets)[0].target, low);
    auto v = recovery_dto(slots_, ws_, state, message::now_stamp());
    ASSERT_TRUE(v) << v.error();
    ASSERT_TRUE(v->continuation);
    EXPECT_EQ(v->continuation->current_agent, "codex");
    EXPECT_EQ(v->continuation->current_profile, "codex · gpt-5-codex · mode high · quota low");
    EXPECT_EQ(v->ready_profiles, std::vector<std::string>{"codex · gpt-5-codex · mode high · quota low"});
}

TEST_F(Recovery, CancelAbandonsAWaitingBuildAndOnlyStopsARunningOne) {
    keep("w1");
    auto cancelled = orch_recovery_cancel(slots_, " w1 ");
    ASSERT_TRUE(cancelled) << cancelled.error();
    EXPECT_EQ(cancelled->status, "cancelled");
    EXPECT_EQ(cancelled->message, "Mission annulée par l'humain ; aucune reprise automatique");
    EXPECT_EQ(journey_status("w1"), "cancelled");
    EXPECT_EQ(continuity::load(ws_, "w1")->last_reason, "human_cancelled");
    EXPECT_EQ(orch_recovery_cancel(slots_, "w1").error(), "construction non annulable depuis cancelled");
    EXPECT_EQ(orch_recovery_cancel(slots_, "absent").error(), "construction en attente introuvable");
    EXPECT_FALSE(orchestrator_status(slots_)->active) << "the slot held during the cancel is given back";

    // A build this process runs: only its stop file is written.
    keep("r1", continuity::kBuilding);
    ASSERT_TRUE(reserve_plan_slot(slots_, ActivePlan{"r1", root() / "pilot/plans/r1.stop", 0}));
    const std::string before = file("r1");
    auto stopped = orch_recovery_cancel(slots_, "r1");
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(stopped->status, "building");
    EXPECT_EQ(testing::read_file(root() / "pilot/plans/r1.stop"), "stop\n");
    EXPECT_EQ(file("r1"), before);
    EXPECT_EQ(journey_status("r1"), "building");
}

TEST_F(Recovery, ResumeRefusalsWriteNothingAndDeferralsKeepTheBuild) {
    clock::Override at(message::now_stamp() + 3600);
    const std::uint64_t now = message::now_stamp();
    int gate_calls = 0;
    const ResumeGate gate = [&](const continuity::ContinuityState&) -> Result<void> {
        ++gate_calls;
        return {};
    };
    struct Refusal {
        std::string run;
        std::string status;
        std::uint32_t retries;
        std::uint64_t next_retry_at;
        std::string text;
    };
    for (const Refusal& r : std::vector<Refusal>{
             {"f1", "building", 0, 0, "construction non reprenable depuis building"},
             {"f2", "waiting_resources", 0, now + 1, "prochain contrôle de reprise pas encore atteint"},
             {"f3", "waiting_resources", 12, 0, "budget de reprises atteint ; intervention humaine requise"},
         }) {
        keep(r.run, r.status, "quota_exhausted", r.retries, r.next_retry_at);
        const std::string before = file(r.run);
        EXPECT_EQ(resume_continuity_run(app_, slots_, r.run, gate).error(), r.text);
        EXPECT_EQ(file(r.run), before);
    }
    EXPECT_EQ(resume_continuity_run(app_, slots_, "absent").error(), "construction en attente introuvable");

    // Deferrals: the policy first (even with the engine busy), then the engine, then the workers.
    const auto deferred = [&](const std::string& run, const std::string& text, const std::string& code) {
        keep(run);
        EXPECT_EQ(resume_continuity_run(app_, slots_, run, gate).error(), text);
        const auto s = continuity::load(ws_, run);
        EXPECT_EQ(s->status, "waiting_resources");
        EXPECT_EQ(s->last_reason, code);
        EXPECT_EQ(s->next_retry_at, now + 5);
        EXPECT_EQ(s->retry_count, 0u);
        EXPECT_EQ(journey_status(run), "paused");
    };
    ASSERT_TRUE(reserve_pilot(slots_, ActivePilot{"p1", root() / "p1.stop", "codex", 0}));
    deferred("d0", "moteur occupé ; mission conservée", "engine_busy");
    ep::ContinuationPolicy changed = ep::ContinuationPolicy::make_default();
    changed.mode_change = "adapter_confirmed";
    ASSERT_TRUE(ep::save_policy(root(), changed));
    deferred("d1", "politique d'exécution modifiée depuis le GO ; mission conservée pour décision humaine",
             "execution_policy_changed");
    seal_ = *ep::policy_sha256(changed);
    release_pilot(slots_, "p1");
    // The plan slot held by another resume of the same run.
    ASSERT_TRUE(reserve_plan_slot(slots_, ActivePlan{"d2", root() / "pilot/plans/d2.stop", 0}));
    deferred("d2", "moteur occupé ; mission conservée", "engine_busy");
    release_plan(slots_, "d2");
    deferred("d3", "aucun worker compatible ; mission conservée", "session_unavailable");
    EXPECT_FALSE(orchestrator_status(slots_)->active) << "a deferred resume gives the plan slot back";
    EXPECT_EQ(gate_calls, 0) << "nothing is spent before every deferral condition has passed";
}

TEST_F(Recovery, TwoResumesOfOneRunNeverBothStart) {
    clock::Override at(message::now_stamp() + 3600);
    worker("codex", "codex", {});
    keep("c1");
    // The first resume holds the slot (from before its claim to its outcome).
    ASSERT_TRUE(reserve_plan_slot(slots_, ActivePlan{"c1", root() / "pilot/plans/c1.stop", 0}));
    int second = 0;
    const auto refused = resume_continuity_run(app_, slots_, "c1", [&](const continuity::ContinuityState&) {
        ++second;
        return Result<void>{};
    });
    EXPECT_EQ(refused.error(), "moteur occupé ; mission conservée");
    EXPECT_EQ(second, 0);
    EXPECT_EQ(continuity::load(ws_, "c1")->retry_count, 0u);
    // Once the first has claimed it, the second is refused outright.
    const auto waiting = *continuity::load(ws_, "c1");
    ASSERT_TRUE(prepare_resume_state(ws_, waiting, message::now_stamp()));
    EXPECT_EQ(journey_status("c1"), "building");
    EXPECT_EQ(resume_continuity_run(app_, slots_, "c1").error(), "construction non reprenable depuis building");
    // Even from the state it read while the run still waited, a second claim
    // leaves the journey of the first alone.
    EXPECT_EQ(prepare_resume_state(ws_, waiting, message::now_stamp()).error(),
              "reprise durable impossible : continuite non reprenable depuis building");
    EXPECT_EQ(journey_status("c1"), "building");
    EXPECT_EQ(continuity::load(ws_, "c1")->retry_count, 1u);
    // A claim refused once the journey is back to building (its budget used
    // up meanwhile) pauses the journey again, and the run keeps waiting.
    keep("c3");
    auto spent = *continuity::load(ws_, "c3");
    spent.retry_count = spent.max_retries;
    rewrite(spent);
    EXPECT_EQ(prepare_resume_state(ws_, spent, message::now_stamp()).error(),
              "reprise durable impossible : budget de reprises epuise");
    const auto j3 = journey::load(root(), "j-c3");
    EXPECT_EQ(j3->status, "paused");
    EXPECT_EQ(j3->reason, "continuity_resume_failed");
    EXPECT_EQ(continuity::load(ws_, "c3")->status, "waiting_resources");
    // A claim of a run cancelled meanwhile cancels its journey too.
    keep("c2");
    const auto c2 = *continuity::load(ws_, "c2");
    ASSERT_TRUE(continuity::cancel(ws_, "c2", message::now_stamp()));
    EXPECT_EQ(prepare_resume_state(ws_, c2, message::now_stamp()).error(),
              "reprise durable impossible : continuite non reprenable depuis cancelled");
    EXPECT_EQ(journey_status("c2"), "cancelled");
}

TEST_F(Recovery, RecoveryPausesWhatNoLiveBuildCarriesAndClosesWhatItsJourneyEnded) {
    EXPECT_EQ(recover_interrupted_builds(slots_, ws_), 0u) << "an empty workspace";
    keep("i1", continuity::kBuilding);
    keep("live", continuity::kBuilding);
    ASSERT_TRUE(reserve_plan_slot(slots_, ActivePlan{"live", root() / "pilot/plans/live.stop", 0}));
    keep("e1", continuity::kWaitingResources, "engine_busy");
    // A build whose journey recorded its success before the process died.
    keep("s1", continuity::kBuilding);
    ASSERT_TRUE(journey::finish(root(), "j-s1", "s1", true, 2, 2, 2, std::nullopt, std::nullopt));
    // Plan evidence of i1: its first task green.
    ASSERT_TRUE(persist_plan("i1", orchestrator::TaskStatus::Succeeded, orchestrator::TaskStatus::Running));

    auto paused = recover_interrupted_builds(slots_, ws_);
    ASSERT_TRUE(paused) << paused.error();
    EXPECT_EQ(*paused, 2u) << "i1, and s1 before it takes its journey's end";
    const auto i1 = continuity::load(ws_, "i1");
    EXPECT_EQ(i1->status, "waiting_resources");
    EXPECT_EQ(i1->last_reason, "process_interrupted");
    const auto ji1 = journey::load(root(), "j-i1");
    EXPECT_EQ(ji1->status, "paused");
    EXPECT_EQ(ji1->completed_tasks, 1u);
    EXPECT_EQ(ji1->failed_task, "t2");
    EXPECT_EQ(ji1->reason, "process_interrupted");
    EXPECT_EQ(continuity::load(ws_, "live")->status, "building");
    EXPECT_EQ(journey_status("live"), "building");
    EXPECT_EQ(continuity::load(ws_, "e1")->last_reason, "engine_busy");
    EXPECT_EQ(journey::load(root(), "j-e1")->reason, "engine_busy");
    EXPECT_EQ(continuity::load(ws_, "s1")->status, "succeeded");
    EXPECT_EQ(journey_status("s1"), "succeeded");

    // A journey that ended for another run stops the recovery with its text.
    keep("x1");
    ASSERT_TRUE(journey::cancel_build(root(), "j-x1", "x1", 0, 2, 0, std::nullopt));
    auto s = *continuity::load(ws_, "x1");
    s.journey_id = "j-s1";
    rewrite(s);
    EXPECT_EQ(recover_interrupted_builds(slots_, ws_).error(), "parcours terminal non reconciliable depuis succeeded");
    // The window's start says so on standard error, and goes on.
    std::FILE* err = std::tmpfile();
    prepare_workspace(err);
    std::rewind(err);
    char line[256] = {};
    EXPECT_NE(std::fgets(line, sizeof line, err), nullptr);
    std::fclose(err);
    EXPECT_STREQ(line, "Vorlane continuity recovery: parcours terminal non reconciliable depuis succeeded\n");
}

// The window restarted after a GO: the page last saved the consultation it
// sealed, the build's records tell the rest. A build cut by a kill is paused
// by the start-up and restored interrupted; a build that went green is
// restored green.
TEST_F(Recovery, TheWindowRestartedAfterAGoRestoresWhatTheBuildRecords) {
    struct Case {
        const char* run;
        bool green;
        const char* status;
        const char* code;
    } cases[] = {{"k1", false, "interrupted", "ORCH-BUILD-INTERRUPTED"}, {"v1", true, "succeeded", "ORCH-BUILD-GREEN"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.run);
        OrchUiState consulted;
        consulted.project_id = "atelier-vorlane";
        consulted.status = "succeeded";
        consulted.updated_at = message::now_stamp();
        consulted.last_event = OrchUiEvent{message::now_stamp(), "success", "ORCH-CONSULTED",
                                           "Consultation terminée et synthèse scellée ; GO non exécuté."};
        ASSERT_TRUE(orch_state::save(root(), consulted));
        keep(c.run, continuity::kBuilding);  // the GO given, the build under way
        if (c.green) {
            ASSERT_TRUE(journey::finish(root(), std::string("j-") + c.run, c.run, true, 2, 2, 2, std::nullopt,
                                        std::nullopt));
            auto s = *continuity::load(ws_, c.run);
            s.status = std::string(continuity::kSucceeded);
            rewrite(s);
        }
        // The window starts again: its start-up step, then the page's restore.
        std::FILE* err = std::tmpfile();
        prepare_workspace(err);
        std::fclose(err);
        const OrchUiState restored = orch_state::orch_ui_state_load();
        EXPECT_EQ(restored.status, c.status);
        ASSERT_TRUE(restored.last_event);
        EXPECT_EQ(restored.last_event->code, c.code) << restored.last_event->message;
        EXPECT_NE(restored.last_event->message.find(c.run), std::string::npos) << restored.last_event->message;
    }
}

TEST_F(Recovery, ATransitionIsSpentOnlyByAResumeThatStarts) {
    clock::Override at(message::now_stamp() + 3600);
    grant();
    keep("g1");
    // No worker: the tick's view does not allow the resume; a resume asked
    // anyway defers before the grant is touched.
    auto tick = orch_recovery_tick(app_, slots_);
    ASSERT_TRUE(tick) << tick.error();
    EXPECT_FALSE(tick->resumed);
    EXPECT_EQ(wire::to_json(*tick)["result"], nullptr);
    EXPECT_EQ(transitions_used(), 0);

    // A worker, but the engine taken between the view and the resume.
    worker("codex", "codex", {});
    auto s = *continuity::load(ws_, "g1");
    s.next_retry_at = 0;
    rewrite(s);
    ASSERT_TRUE(recovery_dto(slots_, ws_, continuity::load(ws_, "g1"), message::now_stamp())->can_auto_resume);
    ASSERT_TRUE(reserve_pilot(slots_, ActivePilot{"p1", root() / "p1.stop", "codex", 0}));
    const ResumeGate spend = [&](const continuity::ContinuityState& st) -> Result<void> {
        auto r = autonomy::consume_transition(root(), st.project_id, st.run_id, st.execution_policy_sha256,
                                              message::now_stamp(), autonomy::AutonomyTransition::Resume,
                                              std::nullopt);
        if (!r) return fail(r.error());
        return {};
    };
    EXPECT_EQ(resume_continuity_run(app_, slots_, "g1", spend).error(), "moteur occupé ; mission conservée");
    EXPECT_EQ(transitions_used(), 0);
}

TEST(ReliefSession, NamesTheAgentTheProjectAndTheProfile) {
    ep::ExecutionProfile p;
    p.agent_id = "codex";
    p.provider_id = "openai";
    p.client_id = "codex-cli";
    p.model_id = "gpt-5-mini";
    const std::string hex = digest::sha256_hex(p.identity()).substr(0, 10);
    EXPECT_EQ(profile_worker_session("atelier-vorlane", p), "vorlane-codex-profile-atelier-vorlane-" + hex);
    // Only letters, digits, "-" and "_" of the project are kept, 24 at most.
    EXPECT_EQ(profile_worker_session("a.b c/d:é_f-0123456789abcdefghijkl", p),
              "vorlane-codex-profile-abcd_f-0123456789abcdefg-" + hex);
}

TEST_F(Recovery, AReliefWorkerIsStartedOnceUnderTheGrantAndOnlyWhenTheAdviceNeedsIt) {
    clock::Override at(message::now_stamp() + 3600);
    env_.set("PATH", "/usr/bin:/bin");
    worker("codex-low", "codex", {"--quota-line", "Weekly limit: 5% left"});
    // The policy lets the adapter confirm a change, and declares a second codex model.
    ep::ContinuationPolicy policy = ep::ContinuationPolicy::make_default();
    policy.mode_change = "adapter_confirmed";
    policy.profiles.push_back(ep::ProfilePreference{.agent_id = "codex",
                                                    .provider_id = "openai",
                                                    .client_id = "codex-cli",
                                                    .model_id = "gpt-5-mini",
                                                    .mode_id = "high",
                                                    .effort = ep::EffortLevel::High,
                                                    .priority = 1});
    ASSERT_TRUE(ep::save_policy(root(), policy));
    seal_ = *ep::policy_sha256(*ep::load_policy(root()));
    const auto state = keep("r1");
    EXPECT_EQ(prepare_autonomous_profile(ws_, state), false) << "no grant";
    const auto grant_to = [&](const std::vector<std::string>& agents) {
        auto g = autonomy::AutonomyGrant::issue("atelier-vorlane", std::nullopt, seal_, agents, message::now_stamp(),
                                                3600, 5, 4, autonomy::AutonomyPermissions{true, true, true, true, true, true});
        ASSERT_TRUE(g) << g.error();
        ASSERT_TRUE(autonomy::save(root(), *g));
    };

    // The advised codex model is outside a grant given to zudar alone: the
    // tick journals the failure and goes on to the view.
    grant_to({"zudar"});
    auto tick = orch_recovery_tick(app_, slots_);
    ASSERT_TRUE(tick) << tick.error();
    EXPECT_FALSE(tick->resumed);
    EXPECT_EQ(journal_codes("r1", "continuity"), std::vector<std::string>{"autonomous_profile_failed"});
    EXPECT_EQ(prepare_autonomous_profile(ws_, state).error(), "profil de relève hors consentement autonome");
    grant_to({"codex"});
    EXPECT_EQ(prepare_autonomous_profile(ws_, state).error(), "client codex non installé");
    EXPECT_EQ(transitions_used(), 0);

    env_.set("PATH", clients_.path("codex").parent_path().string() + ":/usr/bin:/bin");
    auto relief = prepare_autonomous_profile(ws_, state);
    ASSERT_TRUE(relief) << relief.error();
    EXPECT_TRUE(*relief);
    EXPECT_EQ(transitions_used(), 1);
    const std::string session = profile_worker_session("atelier-vorlane", [&] {
        ep::ExecutionProfile p;
        p.agent_id = "codex";
        p.provider_id = "openai";
        p.client_id = "codex-cli";
        p.source = "declared";
        p.model_id = "gpt-5-mini";
        p.mode_id = "high";
        return p;
    }());
    EXPECT_NE(tmux_.tmux({"list-sessions", "-F", "#{session_name}"}).find(session), std::string::npos);
    EXPECT_EQ(journal_codes("r1", "continuity"),
              (std::vector<std::string>{"autonomous_profile_failed", "autonomous_profile_confirmed"}));
    // The next tick sees the relief worker: the advice can be followed now,
    // with nothing to start and nothing spent; the view takes the relief
    // worker as the build's worker and lets the build resume.
    relief = prepare_autonomous_profile(ws_, state);
    ASSERT_TRUE(relief) << relief.error();
    EXPECT_FALSE(*relief);
    EXPECT_EQ(transitions_used(), 1);
    const auto view = recovery_dto(slots_, ws_, state, message::now_stamp());
    ASSERT_TRUE(view) << view.error();
    EXPECT_TRUE(view->can_auto_resume) << wire::to_json(*view).dump();
    EXPECT_FALSE(view->continuation);
    EXPECT_EQ(view->ready_profiles, std::vector<std::string>{"codex · gpt-5-mini · mode high · quota unknown"});

    // A check still ahead, or a policy that only recommends: no relief.
    const auto early = keep("r0", continuity::kWaitingResources, "quota_exhausted", 0, message::now_stamp() + 60);
    EXPECT_EQ(prepare_autonomous_profile(ws_, early), false);
    policy.mode_change = "recommend_only";
    ASSERT_TRUE(ep::save_policy(root(), policy));
    EXPECT_EQ(prepare_autonomous_profile(ws_, state), false);
}

}  // namespace
}  // namespace vorlane::desktop

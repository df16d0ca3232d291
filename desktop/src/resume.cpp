/*
 * Restarts builds that were kept pending, and brings a build's two records, its continuity state
 * and its journey, back into agreement. The recovery tick first recovers or relieves the latest
 * pending run, then resumes it if its view allows. A resume checks the state, the policy and the
 * plan slot, gathers targets, folder and plan, passes the optional gate, claims the run through
 * prepare_resume_state and only then calls run_build_plan. The plan slot tells a run alive in this
 * process from an interrupted one.
 */
#include "resume.hpp"

#include <cstdio>
#include <exception>
#include <system_error>

#include "build.hpp"
#include "build_outcome.hpp"
#include "diagnostics/continuity_writer.hpp"
#include "diagnostics/journal.hpp"
#include "diagnostics/journey.hpp"
#include "plan_start.hpp"
#include "recovery.hpp"
#include "relief.hpp"
#include "runtime.hpp"
#include "support/clock.hpp"
#include "support/files.hpp"
#include "support/text.hpp"
#include "workplan/format.hpp"
#include "workplan/run_files.hpp"
#include "workspace/autonomy.hpp"
#include "workspace/continuation_policy.hpp"
#include "workspace/platform.hpp"
#include "workspace/projects.hpp"
#include "workspace_gate.hpp"

namespace vorlane::desktop {

namespace fs = std::filesystem;

namespace {

// "Building" counts as pending too: a process that died in mid-build leaves that status behind.
bool pending(const continuity::ContinuityState& s) {
    return s.status == continuity::kWaitingResources || s.status == continuity::kBuilding;
}

// The journey of the run when it has already ended for this very run: the
// build's outcome was recorded there, and only its continuity state lags.
std::optional<journey::JourneyState> ended_journey(const config::Workspace& ws,
                                                   const continuity::ContinuityState& s) {
    // The run id must match as well, since a journey that ended for another run says nothing about
    // this one.
    auto j = journey::load(ws.root, s.journey_id);
    if (!j || !journey::is_terminal(j->status) || j->build_run_id != s.run_id) return std::nullopt;
    return j;
}

// Gives the continuity state the end its journey already records.
void close_like_journey(const config::Workspace& ws, std::string_view run_id, const journey::JourneyState& j,
                        std::uint64_t now) {
    // Cancellation has its own call; every other end goes through finish, with a reason only when
    // the build did not succeed and the journey holds one. Both results are dropped, so callers go
    // on as if the close were best effort.
    if (j.status == journey::kCancelled)
        (void)continuity::cancel(ws, run_id, now);
    else
        (void)continuity::finish(ws, run_id, j.status == journey::kSucceeded,
                                 j.status == journey::kSucceeded || !j.reason
                                     ? std::nullopt
                                     : std::optional<std::string_view>(*j.reason),
                                 now);
}

std::string stop_reason(const continuity::ContinuityState& s) {
    return s.last_reason.empty() ? std::string("process_interrupted") : s.last_reason;
}

}  // namespace

Result<void> prepare_resume_state(const config::Workspace& ws, const continuity::ContinuityState& state,
                                  std::uint64_t now) {
    // The figures are taken once, so reconciling, cancelling and pausing the journey all record
    // the same counts.
    const BuildFigures f = build_figures(ws, state);
    const std::string reason = stop_reason(state);
    // The journey is put back to building first, then the run is claimed,
    // both under the continuity write locks and only once the run is found
    // waiting: a second resume of the same run finds the locks held, then
    // the run building, and never touches the journey of the first.
    std::optional<std::string> journey_refusal;
    // Set only after both journey steps succeeded; it tells the failure path below whether there
    // is a journey to pause again.
    bool journey_building = false;
    auto claimed = continuity::resume_after(ws, state.run_id, now, [&](const continuity::ContinuityState&) -> Result<void> {
        auto j = journey::reconcile_interrupted(ws.root, state.journey_id, state.run_id, f.completed, f.total,
                                                f.gate_runs, f.failed(), reason);
        if (j) j = journey::resume_build(ws.root, state.journey_id, state.run_id);
        if (!j) {
            // Copied before the next line moves the error away. Having it apart from the claim's
            // own error is what tells a refusing journey from a refused claim.
            journey_refusal = j.error();
            return fail(std::move(j.error()));
        }
        journey_building = true;
        return {};
    });
    if (claimed) return {};
    if (journey_refusal) {
        // The run waits as it did, unless its journey has ended for this very
        // run, whose end it then takes.
        if (auto ended = ended_journey(ws, state)) close_like_journey(ws, state.run_id, *ended, now);
        return fail(std::move(*journey_refusal));
    }
    // Loaded afresh because `state` is the caller's snapshot and cannot show a cancellation made
    // since. When the claim was refused before the callback ran and the run is not cancelled,
    // neither branch applies and the journey stays as it was.
    const auto again = continuity::load(ws, state.run_id);
    if (again && again->status == continuity::kCancelled)
        (void)journey::cancel_build(ws.root, state.journey_id, state.run_id, f.completed, f.total, f.gate_runs,
                                    f.failed());
    else if (journey_building)
        (void)journey::pause_build(ws.root, state.journey_id, state.run_id, "continuity_resume_failed", f.completed,
                                   f.total, f.failed(), f.gate_runs);
    return fail("reprise durable impossible : " + claimed.error());
}

// Until the plan slot is reserved a failure can return directly; after that each failure goes
// through give_back, or the slot would stay taken by a run that never started.
Result<PlanRunDto> resume_continuity_run(AppHandle& app, EngineSlots& slots, std::string_view run_id,
                                         const ResumeGate& before_start) {
    const config::Workspace ws = config::Workspace::resolve();
    if (auto made = make_workspace(ws); !made) return fail(std::move(made.error()));
    const std::uint64_t now = message::now_stamp();
    auto state = continuity::load(ws, run_id);
    if (!state) return fail("construction en attente introuvable");
    if (state->status != continuity::kWaitingResources)
        return fail("construction non reprenable depuis " + state->status);
    // The bound is inclusive: with next_retry_at at 5000, a call at 4999 is refused and one at
    // 5000 goes on.
    if (now < state->next_retry_at) return fail("prochain contrôle de reprise pas encore atteint");
    // With max_retries at 3, counts 0, 1 and 2 pass and 3 is refused.
    if (state->retry_count >= state->max_retries)
        return fail("budget de reprises atteint ; intervention humaine requise");

    // Yields a failure in both cases, so it can be returned as is: the code goes to the continuity
    // state, the French text to the caller. If the deferral itself fails, its error replaces the
    // text.
    const auto defer = [&](std::string_view code, std::string_view text) -> Result<PlanRunDto> {
        if (auto deferred = continuity::defer(ws, state->run_id, code, now); !deferred)
            return fail(std::move(deferred.error()));
        return fail(std::string(text));
    };
    auto policy = execution_profile::load_policy(ws.root);
    if (!policy) return fail(std::move(policy.error()));
    auto seal = execution_profile::policy_sha256(*policy);
    if (!seal) return fail(std::move(seal.error()));
    // The state carries the policy hash the run was accepted with. The same hash goes into the
    // start request below as expected_policy_sha256.
    if (*seal != state->execution_policy_sha256)
        return defer("execution_policy_changed",
                     "politique d'exécution modifiée depuis le GO ; mission conservée pour décision humaine");

    // The plan slot is taken for the run before anything of it changes and
    // is kept until its outcome is recorded.
    auto stop_file = orchestrator::stop_file(ws.root, state->run_id);
    if (!stop_file) return fail(std::move(stop_file.error()));
    // The slot is reserved only if the engine is available, and a failed reservation holds
    // nothing, so this deferral needs no give_back.
    if (!recovery_engine_available(slots, state->run_id) ||
        !reserve_plan_slot(slots, ActivePlan{state->run_id, *stop_file, 0}))
        return defer("engine_busy", "moteur occupé ; mission conservée");
    // A stop file of an earlier attempt; one written from now on is for this one.
    std::error_code ec;
    // Done after the reservation: removing it earlier could erase a stop request meant for an
    // attempt still holding the slot. A file that does not exist is no error for remove.
    fs::remove(*stop_file, ec);
    // Its argument is evaluated before the call, so in give_back(defer(...)) the deferral is
    // written while the slot is still held.
    const auto give_back = [&](Result<PlanRunDto> r) {
        release_plan(slots, state->run_id);
        return r;
    };

    auto targets = recovery_targets(ws, *state);
    if (!targets) return give_back(fail(std::move(targets.error())));
    if (targets->empty()) return give_back(defer("session_unavailable", "aucun worker compatible ; mission conservée"));
    const auto project = projects::find(ws, state->project_id);
    if (!project) return give_back(fail("projet de reprise introuvable"));
    // canonical resolves links and fails on a path that does not exist. It clears `ec` on success,
    // so a leftover error from the stop file's removal cannot be mistaken for its own.
    const fs::path folder = fs::canonical(platform::host_path(project->local_path), ec);
    if (ec) return give_back(fail("projet de reprise inaccessible : " + files::error_text(ec)));
    auto plan_file = continuity::plan_path(ws, *state);
    if (!plan_file) return give_back(fail(std::move(plan_file.error())));
    auto plan_text = files::read(*plan_file);
    if (!plan_text) return give_back(fail("Work Plan de reprise illisible : " + files::error_text(plan_text.error())));
    const std::uint64_t expected_tasks = workplan::parse(*plan_text).tasks.size();

    // By hand, no gate is given, and calling an empty std::function would throw. The gate comes
    // after the lookups above so that a missing project or unreadable plan costs nothing.
    if (before_start) {
        if (auto allowed = before_start(*state); !allowed) return give_back(fail(std::move(allowed.error())));
    }
    if (auto prepared = prepare_resume_state(ws, *state, now); !prepared)
        return give_back(fail(std::move(prepared.error())));

    PlanStartRequest run;
    run.plan_path = text::decode_lossy(plan_file->native());
    run.project = project->local_path;
    run.targets = std::move(*targets);
    // A build stopped before its plan wrote a state has nothing to resume
    // from: its plan starts afresh under the same run id.
    const auto plan_state = orchestrator::state_file(ws.root, state->run_id);
    // Exactly one of the two ids is set: resume_run_id continues from the state file,
    // reserved_run_id starts the plan from its beginning.
    if (plan_state && fs::exists(*plan_state, ec))
        run.resume_run_id = state->run_id;
    else
        run.reserved_run_id = state->run_id;
    run.expected_policy_sha256 = state->execution_policy_sha256;
    // No give_back here: from this call on, the slot is no longer released by this function.
    return run_build_plan(app, slots, ws, std::move(run), folder, state->journey_id, expected_tasks);
}

Result<std::uint64_t> recover_interrupted_builds(EngineSlots& slots, const config::Workspace& ws) {
    const std::uint64_t now = message::now_stamp();
    // The status alone cannot tell a live build from a dead one, since both read "building";
    // holding the plan slot in this process decides.
    const continuity::RunningTest running = [&](std::string_view run_id) { return plan_slot_holds(slots, run_id); };
    auto paused = continuity::recover_interrupted(ws, now, running);
    if (!paused) return fail(std::move(paused.error()));

    // Listed after the pause, so the runs just paused are covered too, up to kListCap entries.
    for (const continuity::ContinuityState& listed : continuity::list(ws, continuity::kListCap)) {
        if (!pending(listed)) continue;
        std::optional<journey::JourneyState> ended;
        // Under the continuity write locks: a resume touches the journey and
        // claims its run only under the same locks, so the journey of a run
        // found here neither building nor held is not being resumed.
        auto reconciled = continuity::with_write_locks(ws, [&]() -> Result<void> {
            // The listed entry may be out of date by the time the locks are held, so the run is
            // read and tested again; one that has ended, vanished or started meanwhile is left
            // alone.
            const auto s = continuity::load(ws, listed.run_id);
            if (!s || !pending(*s) || running(s->run_id)) return {};
            const BuildFigures f = build_figures(ws, *s);
            auto j = journey::reconcile_interrupted(ws.root, s->journey_id, s->run_id, f.completed, f.total,
                                                    f.gate_runs, f.failed(), stop_reason(*s));
            if (j) return {};
            // A journey that cannot be reconciled is accepted only if it ended for this run. Any
            // other refusal leaves the loop with an error, and the runs after it are not visited.
            ended = ended_journey(ws, *s);
            if (ended) return {};
            return fail(std::move(j.error()));
        });
        if (!reconciled) return fail(std::move(reconciled.error()));
        // `ended` lives outside the callback so that the closing happens once with_write_locks has
        // returned.
        if (ended) close_like_journey(ws, listed.run_id, *ended, now);
    }
    // Counts only the builds paused by the first step, not the journeys reconciled or closed in
    // the loop.
    return static_cast<std::uint64_t>(paused->size());
}

// Returns nothing, so a failed recovery does not by itself stop the start-up.
void recover_at_startup(EngineSlots& slots, const config::Workspace& ws, std::FILE* err) {
    if (auto recovered = recover_interrupted_builds(slots, ws); !recovered)
        std::fprintf(err, "Vorlane continuity recovery: %s\n", recovered.error().c_str());
}

Result<OrchRecoveryTickDto> orch_recovery_tick(AppHandle& app, EngineSlots& slots) {
    const config::Workspace ws = config::Workspace::resolve();
    if (auto made = make_workspace(ws); !made) return fail(std::move(made.error()));
    // The inner block drops the lock before the recovery below, which consults the slots again
    // through plan_slot_holds.
    bool plan_free = false;
    {
        auto held = slots.plan.lock();
        if (!held) return fail("état orchestre indisponible");
        plan_free = !**held;
    }
    if (plan_free) {
        // With the slot free, a latest run marked "building" has nobody running it here and is
        // recovered; a waiting one is offered to prepare_autonomous_profile instead.
        if (const auto latest = continuity::latest_pending(ws); latest && latest->status == continuity::kBuilding) {
            if (auto recovered = recover_interrupted_builds(slots, ws); !recovered)
                return fail(std::move(recovered.error()));
        } else if (latest) {
            Result<bool> relief = false;
            // An exception ends the tick, whereas an ordinary failure is only journaled and the
            // tick goes on to the view.
            try {
                relief = prepare_autonomous_profile(ws, *latest);
            } catch (...) {
                return fail("adaptateur de profil interrompu : " + failure_description(std::current_exception()));
            }
            if (!relief)
                (void)diagnostics::record_error(ws, "continuity", "autonomous_profile_failed", latest->run_id,
                                                latest->project_id, relief.error(), true);
        }
    }

    OrchRecoveryTickDto tick;
    // The latest pending run is looked up again, as the recovery above may have changed its
    // status.
    auto view = recovery_dto(slots, ws, continuity::latest_pending(ws), message::now_stamp());
    if (!view) return fail(std::move(view.error()));
    if (!view->can_auto_resume) {
        tick.recovery = std::move(*view);
        return tick;
    }
    if (!view->run_id) return fail("run de reprise absent");
    if (!continuity::load(ws, *view->run_id)) return fail("construction en attente introuvable");
    // The transition is spent only once the resume is sure to start: a
    // deferral (busy engine, no worker, changed policy) keeps it.
    const ResumeGate spend = [&](const continuity::ContinuityState& s) -> Result<void> {
        // The gate sees the state before the claim counts this attempt: a count of 0 is a first
        // Resume, 1 or more a Retry.
        const auto kind =
            s.retry_count == 0 ? autonomy::AutonomyTransition::Resume : autonomy::AutonomyTransition::Retry;
        auto consumed = autonomy::consume_transition(ws.root, s.project_id, s.run_id, s.execution_policy_sha256,
                                                     message::now_stamp(), kind, std::nullopt);
        if (!consumed) return fail(std::move(consumed.error()));
        return {};
    };
    auto result = resume_continuity_run(app, slots, *view->run_id, spend);
    if (!result) return fail(std::move(result.error()));
    // Read again because the view taken before the resume describes a run that was still waiting.
    auto after = recovery_dto(slots, ws, continuity::latest_pending(ws), message::now_stamp());
    if (!after) return fail(std::move(after.error()));
    tick.recovery = std::move(*after);
    tick.resumed = true;
    tick.result = std::move(*result);
    return tick;
}

}  // namespace vorlane::desktop

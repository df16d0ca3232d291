/*
 * Turns the saved state of a kept build into the page's recovery view, and abandons such a build
 * on request. For a waiting build, the tmux panes are filtered to ready write workers, reduced to
 * one per agent, then inspected again; the profiles seen there feed the policy's advice, which
 * joins the retry budget, the autonomy grant and the engine slots in deciding which resumes are
 * offered. Both page commands prepare the workspace first and answer with the same view builder.
 * Cancelling changes the journey first and the continuity state second, with the plan slot held.
 */
#include "recovery.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "build_outcome.hpp"
#include "diagnostics/continuity_writer.hpp"
#include "diagnostics/journey.hpp"
#include "panes.hpp"
#include "pilot/pane_listing.hpp"
#include "pilot/tmux_pane.hpp"
#include "support/clock.hpp"
#include "support/files.hpp"
#include "support/text.hpp"
#include "workplan/format.hpp"
#include "workplan/run_files.hpp"
#include "workspace/autonomy.hpp"
#include "workspace/continuation.hpp"
#include "workspace/continuation_policy.hpp"
#include "workspace/platform.hpp"
#include "workspace/projects.hpp"
#include "workspace_gate.hpp"

namespace vorlane::desktop {

namespace fs = std::filesystem;
namespace ep = execution_profile;

namespace {

// The largest 16-bit value, so that a profile the policy does not list ranks behind the listed
// ones.
constexpr std::uint16_t kNoPreference = 65535;

OrchRecoveryDto idle_view() {
    OrchRecoveryDto v;
    v.status = "idle";
    v.message = "Aucune construction en attente";
    return v;
}

// The lowest priority the policy declares for the observed agent, model and
// mode; an absent model or mode matches only an absent one.
std::uint16_t preference_priority(const ep::ContinuationPolicy& policy, const ep::ExecutionProfile& profile) {
    // Starting from the worst value lets the minimum settle duplicates: entries of 30 and 10 for
    // the same profile give 10, and no entry gives 65535.
    std::uint16_t best = kNoPreference;
    for (const ep::ProfilePreference& p : policy.profiles)
        if (p.agent_id == profile.agent_id && p.model_id == profile.model_id && p.mode_id == profile.mode_id)
            best = std::min(best, p.priority);
    return best;
}

// The first obstacle that applies gives the sentence, so the order of the tests is the order of
// importance. The engine test is passed as a function and comes last: the slots are locked only
// when nothing else already explains the wait.
std::string view_message(const continuity::ContinuityState& s, std::uint64_t now, bool workers_ready,
                         const std::function<bool()>& engine_free) {
    if (s.status != continuity::kWaitingResources)
        return s.status == continuity::kBuilding ? "Construction en cours ou interrompue à réconcilier"
                                                 : "État de continuité borné";
    // A spent budget is told before a planned check, since waiting for the date would not help.
    if (s.retry_count >= s.max_retries)
        return "Budget de reprises atteint ; intervention humaine requise, mission conservée";
    if (s.last_reason == "execution_policy_changed")
        return "Politique modèle/mode modifiée depuis le GO ; validation humaine requise";
    // At exactly `next_retry_at` the wait is over, as in the test for a manual resume.
    if (now < s.next_retry_at) return "Construction conservée ; prochain contrôle planifié";
    if (!workers_ready) return "Construction conservée ; attente d'un worker compatible";
    if (!engine_free()) return "Construction conservée ; moteur occupé";
    return "Worker compatible retrouvé ; reprise autorisée";
}

}  // namespace

int quota_priority(ep::QuotaState state) {
    switch (state) {
        case ep::QuotaState::Healthy:
        case ep::QuotaState::Unlimited: return 0;
        // An unknown quota loses to a healthy one when panes are ranked, yet stays under 2, the
        // threshold from which a profile counts as pressed.
        case ep::QuotaState::Unknown: return 1;
        case ep::QuotaState::Low: return 2;
        case ep::QuotaState::Critical: return 3;
        case ep::QuotaState::Exhausted: return 4;
    }
    // Reached only by a value outside the enumerators, which is then treated as unknown.
    return 1;
}

std::optional<ep::ExecutionProfile> most_pressed_profile(const std::vector<ep::ExecutionProfile>& profiles) {
    std::optional<ep::ExecutionProfile> current;
    for (const ep::ExecutionProfile& p : profiles) {
        // 2 is the rank of a low quota, the mildest pressure.
        if (quota_priority(p.quota_state) < 2) continue;
        // With low A, critical B and critical C in that order, A is taken, B replaces it, and C
        // replaces B because equal ranks pass too.
        if (!current || quota_priority(p.quota_state) >= quota_priority(current->quota_state)) current = p;
    }
    return current;
}

std::uint64_t continuity_expected_tasks(const config::Workspace& ws, const continuity::ContinuityState& state) {
    auto path = continuity::plan_path(ws, state);
    // A plan without a path, an unreadable file and a plan with no tasks all give 0; callers
    // cannot tell them apart.
    if (!path) return 0;
    auto content = files::read(*path);
    if (!content) return 0;
    return workplan::parse(*content).tasks.size();
}

BuildFigures build_figures(const config::Workspace& ws, const continuity::ContinuityState& state) {
    BuildFigures f;
    // The evidence, when there is some, gives all the figures, its own total included. The Work
    // Plan is read only without it, and the other figures then keep their zero defaults.
    if (const auto evidence = plan_receipt_evidence(ws, state.run_id)) {
        f.completed = evidence->completed_tasks;
        f.total = evidence->total_tasks;
        f.gate_runs = evidence->gate_runs;
        f.failed_task = evidence->failed_task;
    } else {
        f.total = continuity_expected_tasks(ws, state);
    }
    return f;
}

// Each slot is unlocked before the next is locked, so two are never held together. The answer is
// therefore a snapshot that may be outdated on return; code that must keep a run from starting has
// to take the plan slot, as the cancellation does.
bool recovery_engine_available(EngineSlots& slots, std::string_view run_id) {
    {
        auto plan = slots.plan.lock();
        // A plan slot held by this same run does not count as busy, so the run does not block
        // itself.
        if (!plan || (**plan && (**plan)->run_id != run_id)) return false;
    }
    {
        auto pilot = slots.pilot.lock();
        if (!pilot || **pilot) return false;
    }
    auto orch = slots.orch.lock();
    return orch && !**orch;
}

Result<std::vector<WorkerPane>> write_worker_panes(const fs::path& folder, const std::vector<std::string>& agents) {
    auto panes = pilot::list_tmux_panes();
    // A failed listing is an error, unlike a failed inspection of one pane, which only drops that
    // pane.
    if (!panes) return fail(std::move(panes.error()));
    const std::set<std::string> wanted(agents.begin(), agents.end());
    std::vector<WorkerPane> out;
    for (const pilot::TmuxPaneInfo& pane : *panes) {
        const auto agent = pilot::tmux_pane_agent(pane);
        if (!agent || !wanted.contains(*agent)) continue;
        if (!pilot::tmux_path_is_within_project(pane.current_path, folder)) continue;
        // Inspected last, so that only panes of a wanted agent inside the folder are looked into.
        auto readiness = pilot::inspect_tmux_client(pane.pane_id, *agent);
        // vorlane's own prompt left unsent is cleared by the resume before
        // it judges the client again: the worker counts as ready.
        if (readiness && pilot::write_ready_once_cleared(*readiness) && readiness->managed_worker)
            out.push_back(WorkerPane{*agent, pane.pane_id, std::move(readiness->profile)});
    }
    return out;
}

// A required agent without a usable pane is simply missing from the result, which is no error; the
// view compares the two lists to name the agents still awaited.
Result<std::vector<PlanTargetRequest>> recovery_targets(const config::Workspace& ws,
                                                        const continuity::ContinuityState& state) {
    const auto project = projects::find(ws, state.project_id);
    if (!project) return fail("projet de reprise introuvable");
    auto policy = ep::load_policy(ws.root);
    if (!policy) return fail(std::move(policy.error()));
    auto panes = write_worker_panes(platform::host_path(project->local_path), state.required_agents);
    if (!panes) return fail(std::move(panes.error()));
    struct Kept {
        // Pairs compare their first part first, so quota pressure outweighs the policy's
        // preference.
        std::pair<int, std::uint16_t> rank;
        std::string target;
    };
    // Keyed by agent, which gives both the single pane per agent and the sorted order of the
    // targets.
    std::map<std::string, Kept> kept;
    for (const WorkerPane& pane : *panes) {
        // A healthy pane unknown to the policy, (0, 65535), beats a low one with priority 1, (2,
        // 1). The strict comparison below keeps the first listed pane on equal ranks.
        const std::pair rank{quota_priority(pane.profile.quota_state), preference_priority(*policy, pane.profile)};
        auto found = kept.find(pane.agent);
        if (found == kept.end())
            kept.emplace(pane.agent, Kept{rank, pane.pane_id});
        else if (rank < found->second.rank)
            found->second = Kept{rank, pane.pane_id};
    }
    std::vector<PlanTargetRequest> targets;
    for (const auto& [agent, pane] : kept) targets.push_back(PlanTargetRequest{agent, pane.target});
    return targets;
}

Result<OrchRecoveryDto> recovery_dto(EngineSlots& slots, const config::Workspace& ws,
                                     const std::optional<continuity::ContinuityState>& state, std::uint64_t now) {
    if (!state) return idle_view();
    const continuity::ContinuityState& s = *state;
    // Panes are looked at only for a waiting build. In any other status every required agent is
    // shown as awaited, no advice is given and both resume flags are false.
    const bool waiting = s.status == continuity::kWaitingResources;

    std::vector<PlanTargetRequest> targets;
    if (waiting) {
        auto found = recovery_targets(ws, s);
        if (!found) return fail(std::move(found.error()));
        targets = std::move(*found);
    }
    // Targets carry only agent and pane, so the clients are inspected again for their profiles.
    // One that fails this time adds no profile, but its agent stays among the ready ones.
    std::vector<ep::ExecutionProfile> observed;
    for (const PlanTargetRequest& t : targets)
        if (auto readiness = pilot::inspect_tmux_client(t.target, t.agent)) observed.push_back(readiness->profile);

    OrchRecoveryDto v;
    for (const PlanTargetRequest& t : targets) v.ready_agents.push_back(t.agent);
    for (const ep::ExecutionProfile& p : observed) v.ready_profiles.push_back(execution_profile_label(p));
    for (const std::string& agent : s.required_agents)
        if (std::find(v.ready_agents.begin(), v.ready_agents.end(), agent) == v.ready_agents.end())
            v.waiting_agents.push_back(agent);

    // Locks the slots afresh at each call, so the flags and the message may rest on different
    // moments.
    const auto engine_free = [&] { return recovery_engine_available(slots, s.run_id); };
    // One ready agent is enough, even if others are still awaited. The grant and the advice play
    // no part in a resume by hand.
    v.can_manual_resume = waiting && s.retry_count < s.max_retries && now >= s.next_retry_at &&
                          !v.ready_agents.empty() && engine_free();

    auto policy = ep::load_policy(ws.root);
    if (!policy) return fail(std::move(policy.error()));
    // Stays true when no observed profile is under pressure: without advice there is nothing to
    // hold back an automatic resume.
    bool advice_allows = true;
    // Only the best pane of each agent was observed, so an exhausted pane beside a healthy one of
    // the same agent raises no advice here.
    if (const auto current = most_pressed_profile(observed)) {
        // Confines the advice to agents the build already requires.
        const std::set<std::string> allowed(s.required_agents.begin(), s.required_agents.end());
        const ep::ContinuationChoice choice =
            ep::recommend_continuation(*current, observed, *policy, allowed, "hard", "implementer");
        OrchContinuationDto c;
        c.action = std::string(ep::to_string(choice.action));
        c.current_agent = current->agent_id;
        c.current_profile = execution_profile_label(*current);
        if (choice.target) {
            c.target_agent = choice.target->agent_id;
            c.target_profile = execution_profile_label(*choice.target);
        }
        c.reason = choice.reason;
        c.requires_confirmation = choice.requires_human_or_adapter_confirmation;
        c.executable_now = choice.executable_now;
        advice_allows = choice.executable_now;
        v.continuation = std::move(c);
    }

    // Called on the spot, so that each missing condition can leave early with false. The state and
    // grant are checked before the slots are locked.
    v.can_auto_resume = [&] {
        if (!s.recoverable(now)) return false;
        const auto grant = autonomy::load(ws.root, s.project_id);
        // The grant has its own retry limit besides the build's; the lower one decides.
        if (!grant || s.retry_count >= grant->max_retries) return false;
        // The grant is checked against the policy hash kept with the build, not against the policy
        // just loaded.
        if (!grant->active_for(s.project_id, s.run_id, s.execution_policy_sha256, now)) return false;
        // The first restart counts as a resume and later ones as retries, so a grant may allow one
        // and refuse the other.
        const auto kind = s.retry_count == 0 ? autonomy::AutonomyTransition::Resume : autonomy::AutonomyTransition::Retry;
        if (!grant->allows(kind, std::nullopt)) return false;
        return !v.ready_agents.empty() && engine_free() && advice_allows;
    }();

    BuildFigures figures = build_figures(ws, s);
    v.completed_tasks = figures.completed;
    v.total_tasks = figures.total;
    v.failed_task = std::move(figures.failed_task);
    v.message = view_message(s, now, !v.ready_agents.empty(), engine_free);
    v.available = true;
    v.run_id = s.run_id;
    v.journey_id = s.journey_id;
    v.project_id = s.project_id;
    v.status = s.status;
    v.retry_count = s.retry_count;
    v.max_retries = s.max_retries;
    v.next_retry_at = s.next_retry_at;
    v.last_reason = s.last_reason;
    return v;
}

Result<OrchRecoveryDto> orch_recovery_status(EngineSlots& slots) {
    const config::Workspace ws = config::Workspace::resolve();
    if (auto made = make_workspace(ws); !made) return fail(std::move(made.error()));
    // Without a pending build the state is empty and the idle view is returned.
    return recovery_dto(slots, ws, continuity::latest_pending(ws), message::now_stamp());
}

Result<OrchRecoveryDto> orch_recovery_cancel(EngineSlots& slots, std::string_view run_id_arg) {
    const config::Workspace ws = config::Workspace::resolve();
    if (auto made = make_workspace(ws); !made) return fail(std::move(made.error()));
    const std::string run_id(text::trim(run_id_arg));
    // This first reading supplies the run's id for the stop file and the plan slot; it may be
    // outdated by the time the slot is held.
    auto state = continuity::load(ws, run_id);
    if (!state) return fail("construction en attente introuvable");
    auto stop_file = orchestrator::stop_file(ws.root, state->run_id);
    if (!stop_file) return fail(std::move(stop_file.error()));

    // The plan slot is held for the run while its records change, so that no
    // resume of it can start between the test of its status and its end.
    fs::path running_stop;
    const PlanHold hold = hold_plan_for(slots, ActivePlan{state->run_id, *stop_file, 0}, &running_stop);
    if (hold == PlanHold::Unavailable) return fail("état orchestre indisponible");
    // A running build is only asked to stop. Its journey and continuity records are left alone,
    // and the view returned comes from the state read before the request.
    if (hold == PlanHold::Running) {
        if (auto written = write_stop_file(running_stop); !written) return fail(std::move(written.error()));
        return recovery_dto(slots, ws, state, message::now_stamp());
    }
    // Every exit between here and the explicit release below must go through this, or a slot taken
    // here would stay held. It is released only if this call took it.
    const auto done = [&](Result<OrchRecoveryDto> r) {
        if (hold == PlanHold::Taken) release_plan(slots, state->run_id);
        return r;
    };
    // Read again now that no start of this run can come between.
    state = continuity::load(ws, run_id);
    if (!state) return done(fail("construction en attente introuvable"));
    if (state->status != continuity::kWaitingResources)
        return done(fail("construction non annulable depuis " + state->status));

    const BuildFigures f = build_figures(ws, *state);
    // Done before the continuity state changes: if it fails, the build is still waiting and the
    // cancellation can be asked again.
    if (auto j = journey::cancel_build(ws.root, state->journey_id, state->run_id, f.completed, f.total, f.gate_runs,
                                       f.failed());
        !j)
        return done(fail(std::move(j.error())));
    auto cancelled = continuity::cancel(ws, state->run_id, message::now_stamp());
    if (!cancelled) return done(fail(std::move(cancelled.error())));
    // Released once both records are written, so a failure to build the view cannot keep the slot
    // held.
    if (hold == PlanHold::Taken) release_plan(slots, state->run_id);
    auto view = recovery_dto(slots, ws, *cancelled, message::now_stamp());
    // An error here concerns the view alone; the build is already cancelled.
    if (!view) return fail(std::move(view.error()));
    view->message = "Mission annulée par l'humain ; aucune reprise automatique";
    return view;
}

}  // namespace vorlane::desktop

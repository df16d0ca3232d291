/*
 * Runs a build's Work Plan through the orchestrator and records the outcome in two places, the
 * journey first and the execution record second. Control meets in run_build_plan: resume_build
 * checks the stored request, contract and plan, then hands over to it, and the result is finished,
 * cancelled or paused. A cancellation is looked for before the plan starts and again once it ends,
 * and it wins over a green plan. The pane helpers find a team's panes, interrupt busy clients and
 * clear leftovers. Progress lives on disk under the run id, so a later process can report or
 * continue it.
 */
#include "operator/build_run.hpp"

#include <thread>

#include "diagnostics/journey.hpp"
#include "pilot/pane_listing.hpp"
#include "pilot/pane_target.hpp"
#include "pilot/tmux_pane.hpp"
#include "operator/advance.hpp"
#include "operator/availability.hpp"
#include "operator/finish.hpp"
#include "operator/go.hpp"
#include "operator/request.hpp"
#include "operator/team_work.hpp"
#include "support/files.hpp"
#include "support/text.hpp"
#include "workplan/orchestrator.hpp"
#include "workplan/plan_journal.hpp"
#include "workplan/run_files.hpp"
#include "workspace/continuation_policy.hpp"

namespace vorlane::operator_execution {

namespace fs = std::filesystem;


void stop_busy_clients(const BoundTargets& targets, std::chrono::milliseconds settle) {
    // A client whose state cannot be read counts as not busy: it is neither interrupted nor waited
    // for.
    const auto busy = [](const std::string& agent, const std::string& target) {
        auto readiness = pilot::inspect_tmux_client(target, agent);
        return readiness && readiness->state == "busy";
    };
    // Holds only the clients interrupted here, so a wait never depends on one that was already at
    // rest.
    BoundTargets interrupted;
    for (const auto& [agent, target] : targets) {
        if (!busy(agent, target)) continue;
        (void)pilot::TmuxPane(target).interrupt_active(agent);
        interrupted[agent] = target;
    }
    // A client takes a moment to drop its turn; a caller that must know it
    // stopped waits for it, within a bound.
    const auto until = std::chrono::steady_clock::now() + settle;
    // With a settle of zero the deadline has already passed, so the body never runs: the
    // interrupts are sent and the function returns at once. run_build_plan relies on this when it
    // cancels.
    while (!interrupted.empty() && std::chrono::steady_clock::now() < until) {
        // The sleep comes before each new look, so a wait may overrun its bound by one sleep and
        // one round of inspections.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::erase_if(interrupted, [&](const auto& entry) { return !busy(entry.first, entry.second); });
    }
}

void clear_vorlane_leftovers(const BoundTargets& targets) {
    // Panes are handled one after the other, each with its own bound: three that never come to
    // rest can hold the caller for about 45 seconds.
    for (const auto& [agent, target] : targets)
        if (pilot::left_by_vorlane(target))
            (void)pilot::TmuxPane(target).wait_for_rest(kClientSettle, kPaneSettle, kPanePoll, std::nullopt);
}

BoundTargets team_panes(const config::Workspace& ws, const OperatorExecution& execution) {
    const operator_::OperatorAvailabilitySnapshot snapshot = team_work().availability(ws);
    // The managed worker condition applies to builds alone. An agent with one managed and one
    // ordinary pane in the project is therefore found for a build, but left out as ambiguous for a
    // consultation.
    const bool build = execution.intent == operator_::kConsultThenBuild;
    BoundTargets found;
    for (const std::string& agent : execution.selected_agents) {
        std::vector<std::string> panes;
        for (const auto& row : snapshot.agents)
            if (row.agent == agent && row.target && row.project_id == execution.project_id &&
                (!build || row.managed_worker))
                panes.push_back(*row.target);
        // Two panes of one agent: neither is known to be the team's. The one
        // pane is reached by tmux's id for it, and only while it is the
        // agent's own: the keys that stop or clear it go nowhere else.
        if (panes.size() != 1) continue;
        if (auto pane = pilot::resolve_agent_pane(panes.front(), agent, std::nullopt)) found[agent] = *pane;
    }
    return found;
}

// The stage is advanced before the event is recorded, so a refused pause returns its error and
// leaves no "operator_build_paused" event behind.
Result<OperatorExecution> pause_build(const fs::path& root, std::string_view execution_id, std::string_view reason) {
    auto paused = advance_stage(root, execution_id, kPaused, "build_paused", reason);
    if (!paused) return paused;
    record_execution_event(root, *paused, "warning", "operator_build_paused", "paused", reason, true, true);
    return paused;
}

Result<OperatorExecution> run_build_plan(const fs::path& root, const OperatorExecution& execution,
                                         const projects::ProjectProfile& profile, const fs::path& project_root,
                                         const BoundTargets& targets, const workplan::WorkPlan& plan, bool resume) {
    if (!execution.build_run_id) return fail("run de construction absent");
    if (!execution.consultation_id) return fail("parcours de construction absent");
    const std::string run_id = *execution.build_run_id;
    const std::string journey_id = *execution.consultation_id;

    orchestrator::PlanConfig cfg;
    // Set before the refresh below, which receives nothing but the config and so has to find the
    // panes in it.
    cfg.targets = targets;
    // What each bound client shows now; a client that cannot be read has no entry.
    orchestrator::refresh_observed_profiles(cfg);
    auto policy = execution_profile::load_policy(root);
    if (!policy) return fail(policy.error());
    cfg.run_id = run_id;
    cfg.project = project_root;
    cfg.home = root;
    cfg.plan = plan;
    cfg.policy = std::move(*policy);
    cfg.project_name = profile.id;
    cfg.total_timeout = kBuildTotal;
    cfg.turn_timeout = kBuildTurn;
    cfg.gate_timeout = kBuildGate;
    cfg.settle_for = kBuildSettle;
    cfg.poll_every = kBuildPoll;
    // Six turns of 600 seconds add up to 3600 seconds, the whole of kBuildTotal; changing one of
    // the three alone shifts which limit is met first.
    cfg.default_max_turns = kBuildDefaultMaxTurns;
    cfg.resume = resume;
    cfg.git_boundary = true;
    cfg.refresh_observed_profiles = true;
    // The execution's finish records the build's one observation.
    cfg.record_usage = false;
    // The policy and the config are checked while the stage is still untouched, so an error up to
    // here does not leave the execution marked as building by this call.
    if (auto ok = cfg.validate(); !ok) return fail(ok.error());

    auto running = advance_stage(root, execution.execution_id, kBuilding, "build_running");
    if (!running) return running;

    // A cancellation that came before the build has started must not let the
    // agents write: the plan then does not run at all.
    orchestrator::PlanReport report;
    if (cancel_requested(root, *running)) {
        report.reason = std::string(kStopRequested);
    } else {
        const config::Workspace ws{root};
        // The result of recording an event is dropped on purpose: a journal that cannot be written
        // does not stop the plan.
        const orchestrator::PlanObserver observer = [&](orchestrator::PlanEvent event) {
            (void)diagnostics::record_plan_event(ws, run_id, profile.id, event);
        };
        report = orchestrator::execute_plan_with(cfg, *team_work().tasks, observer);
    }
    // Read after the run, whatever its outcome, because the count of gate runs is taken from the
    // checkpoint and not from the report.
    const PlanCheckpoint progress = plan_checkpoint(root, run_id);
    // A failed report with no total says nothing about progress. If a resumed build stops with 0
    // of 0 while the checkpoint holds 2 of 3, the journey is told 2 of 3.
    if (!report.success && report.total_tasks == 0) {
        report.completed_tasks = progress.completed_tasks;
        report.total_tasks = progress.total_tasks;
    }
    const std::uint32_t gate_runs = progress.gate_runs;
    // The plan may have run for a long time, so the record is read again before judging a
    // cancellation; the copy from before the run serves if it cannot be loaded.
    const OperatorExecution now = load(config::Workspace{root}, execution.execution_id).value_or(*running);

    // A cancellation accepted while the plan ran ends the execution
    // cancelled, even when the plan turned green meanwhile.
    const std::string pause_reason = report.reason.value_or(std::string(kBuildSuspended));
    // Two signs count: a cancellation request on the execution, or a report whose reason says a
    // person stopped it. The second is considered for an unsuccessful plan only.
    const bool cancelled =
        cancel_requested(root, now) || (!report.success && orchestrator::stopped_by_a_person(report.reason));
    // This view borrows the string inside the report, which must stay alive and unchanged until
    // the journey calls below are done.
    const std::optional<std::string_view> failed_task =
        report.failed_task ? std::optional<std::string_view>(*report.failed_task) : std::nullopt;

    // The journey is closed before the execution. If its write fails, the error returns here and
    // the execution is not recorded as finished.
    if (report.success && !cancelled) {
        if (auto j = journey::finish(root, journey_id, run_id, true, report.completed_tasks, report.total_tasks,
                                     gate_runs, std::nullopt, std::nullopt);
            !j)
            return fail(j.error());
        return finish_execution(root, execution.execution_id, true, std::nullopt);
    }
    if (cancelled) {
        // Clients are interrupted before either record says cancelled, so that a turn still going
        // is told to stop first.
        stop_busy_clients(targets, std::chrono::milliseconds(0));
        if (auto j = journey::cancel_build(root, journey_id, run_id, report.completed_tasks, report.total_tasks,
                                           gate_runs, failed_task);
            !j)
            return fail(j.error());
        return finish_execution(root, execution.execution_id, false, kCancelledText);
    }
    // Every other ending, a failed task or gate included, becomes a pause, with the same reason
    // given to the journey and to the execution.
    if (auto j = journey::pause_build(root, journey_id, run_id, pause_reason, report.completed_tasks,
                                      report.total_tasks, failed_task, gate_runs);
        !j)
        return fail(j.error());
    return pause_build(root, execution.execution_id, pause_reason);
}

Result<void> cancel_build_journey(const fs::path& root, const OperatorExecution& execution) {
    // Without both ids there is no build journey to cancel, which counts as success.
    if (!execution.consultation_id || !execution.build_run_id) return {};
    const std::string& journey_id = *execution.consultation_id;
    const std::string& run_id = *execution.build_run_id;
    const PlanCheckpoint c = plan_checkpoint(root, run_id);
    const std::optional<std::string_view> failed_task =
        c.failed_task ? std::optional<std::string_view>(*c.failed_task) : std::nullopt;
    // A journey that cannot be loaded skips the reconciliation and goes straight to cancel_build,
    // whose own result then decides.
    if (auto j = journey::load(root, journey_id); j && j->status == journey::kAuthorized)
        if (auto r = journey::reconcile_interrupted(root, journey_id, run_id, c.completed_tasks, c.total_tasks,
                                                    c.gate_runs, failed_task, kCancelledText);
            !r)
            return fail(r.error());
    if (auto j = journey::cancel_build(root, journey_id, run_id, c.completed_tasks, c.total_tasks, c.gate_runs,
                                       failed_task);
        !j)
        return fail(j.error());
    return {};
}

Result<OperatorExecution> resume_build(const fs::path& root, const OperatorExecution& execution) {
    const config::Workspace ws{root};
    auto request = operator_::load(ws, execution.request_id);
    if (!request) return fail("demande Operator introuvable");
    if (request->status != operator_::kConsulted) return fail("demande Operator non consultee pour reprise");
    // The panes, profile and project folder used below come from this fresh check, not from what
    // the execution held when it paused.
    auto contract = revalidate_contract(ws, execution, *request);
    if (!contract) return fail(contract.error());
    const BoundTargets targets = bound_targets(contract->bindings);
    if (!execution.plan_file) return fail("Work Plan de reprise absent");
    const fs::path plan_file = root / *execution.plan_file;
    auto text = files::read(plan_file);
    if (!text) return fail("Work Plan de reprise illisible: " + files::failure_text(plan_file, text.error()));
    const workplan::WorkPlan plan = workplan::parse(*text);
    if (!execution.build_run_id) return fail("run de construction absent");
    if (!execution.consultation_id) return fail("parcours de construction absent");
    // The request, contract, plan file and ids have been checked by now, so a refusal among them
    // leaves the journey and the stage as they were. The journey moves first, then the execution.
    if (auto j = journey::resume_build(root, *execution.consultation_id, *execution.build_run_id); !j)
        return fail(j.error());
    auto resumed = advance_stage(root, execution.execution_id, kBuilding, "build_resumed");
    if (!resumed) return resumed;
    // An executor that died before its plan wrote a state leaves nothing to
    // resume from: the plan then starts afresh under the same run id.
    std::error_code ec;
    const auto state = orchestrator::state_file(root, *execution.build_run_id);
    const bool has_state = state && fs::exists(*state, ec);
    // Passes the advanced record, not the caller's older one. run_build_plan advances the stage
    // once more, with "build_running".
    return run_build_plan(root, *resumed, contract->profile, contract->project_root, targets, plan, has_state);
}

}  // namespace vorlane::operator_execution

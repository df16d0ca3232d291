#include "operator/finish.hpp"

#include "diagnostics/journey.hpp"
#include "diagnostics/redaction.hpp"
#include "missions/contributions.hpp"
#include "operator/consultation_prompts.hpp"
#include "support/clock.hpp"
#include "support/saturating.hpp"
#include "support/text.hpp"
#include "usage/ledger.hpp"
#include "workplan/plan_state.hpp"

namespace vorlane::operator_execution {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kRecentPlanStates = 200;

}  // namespace

PlanCheckpoint plan_checkpoint(const fs::path& root, std::string_view build_run_id) {
    PlanCheckpoint c;
    for (const auto& state : orchestrator::list_states(root, kRecentPlanStates)) {
        if (state.run_id != build_run_id) continue;
        for (const auto& task : state.tasks) {
            if (task.status == orchestrator::TaskStatus::Succeeded) ++c.completed_tasks;
            if (task.status == orchestrator::TaskStatus::Failed && !c.failed_task) c.failed_task = task.id;
            c.gate_runs = saturating_add(c.gate_runs, task.gate_runs);
            c.turns = saturating_add(c.turns, task.turns);
            c.failovers = saturating_add(
                c.failovers, saturate_cast<std::uint32_t>(task.tried_agents.empty() ? 0u : task.tried_agents.size() - 1));
        }
        c.total_tasks = state.tasks.size();
        break;
    }
    return c;
}

void apply_finish(OperatorExecution& e, bool success, std::optional<std::string_view> reason, std::uint64_t now) {
    const bool cancelled = !success && reason && text::contains(*reason, "annulee");
    const std::string_view status = success ? kSucceeded : cancelled ? kCancelled : kFailed;
    e.status = std::string(status);
    e.stage = std::string(status);
    e.reason = reason ? std::optional(diagnostics::sanitize_message(*reason)) : std::nullopt;
    e.finished_at = now;
    e.updated_at = now;
}

namespace {

bool observed(const fs::path& root, std::string_view execution_id) {
    bool found = false;
    usage_ledger::for_each_valid(root, [&](usage_ledger::UsageObservation&& o, std::size_t) {
        if (o.execution_id == execution_id) found = true;
    });
    return found;
}

// The execution's one observation. Its build's plan run records none of its
// own, so the turns, gate runs and failovers of the build come from the plan
// state here; retries stay the executor's relaunches, which the tasks'
// repeated attempts after a relaunch would count twice.
usage_ledger::UsageObservationInput observation_of(const fs::path& root, const OperatorExecution& e) {
    const bool success = e.status == kSucceeded;
    usage_ledger::UsageObservationInput u;
    u.started_at = e.started_at;
    u.finished_at = e.finished_at;
    u.project_id = e.project_id;
    u.run_id = e.build_run_id ? *e.build_run_id : e.consultation_run_id ? *e.consultation_run_id : e.execution_id;
    u.intent = e.intent;
    u.task_class = "hard";
    u.agents = e.selected_agents;
    u.terminal_status = e.status;
    u.monthly_cost_status = "unknown";
    u.token_kind = "unknown";
    u.surface = "operator";
    u.execution_id = e.execution_id;
    u.gate_runs = success ? 1 : 0;
    u.retries = e.launch_attempts > 0 ? e.launch_attempts - 1 : 0;
    if (e.build_run_id) {
        const PlanCheckpoint plan = plan_checkpoint(root, *e.build_run_id);
        if (plan.total_tasks > 0) {
            u.gate_runs = plan.gate_runs;
            u.turns_total = plan.turns;
            u.failovers = plan.failovers;
        }
    }
    u.human_interventions = 1;
    u.gate_success = success;
    return u;
}

}  // namespace

std::string observe_once(const fs::path& root, std::string_view execution_id, Observe why) {
    // Checked and recorded under the execution locks: the process that ends
    // the execution and one that finds it ended without its observation (its
    // finisher killed in between) never both record it.
    // Each try holds the execution locks for one append only, so that a busy
    // ledger never keeps a cancellation waiting for all the tries.
    Result<void> done;
    for (int attempt = 0; attempt < usage_ledger::kRecordAttempts; ++attempt) {
        done = with_execution_lock(root, [&]() -> Result<void> {
            auto record = read_locked(root, execution_id);
            if (!record) return fail(record.error());
            if (!is_terminal(record->status) || (why == Observe::Repair && record->status == kFailed) ||
                observed(root, record->execution_id))
                return {};
            if (auto stored = usage_ledger::record(root, observation_of(root, *record)); !stored)
                return fail(stored.error());
            return {};
        });
        if (done) return {};
    }
    const std::string note = "observation d'usage non enregistrée : " + done.error();
    if (auto record = load(config::Workspace{root}, execution_id))
        record_execution_event(root, *record, "warning", "operator_usage_not_recorded", record->status, note, false,
                               true);
    return note;
}

void report_finish(const fs::path& root, const OperatorExecution& e) {
    const bool success = e.status == kSucceeded;
    const std::string usage_note = observe_once(root, e.execution_id, Observe::Finish);
    std::string message = success ? e.reason.value_or("Mission terminee avec gates verts.") : e.reason.value_or("");
    if (!usage_note.empty()) message += message.empty() ? usage_note : " ; " + usage_note;
    const std::string_view code = success             ? "operator_headless_succeeded"
                                  : e.status == kCancelled ? "operator_headless_cancelled"
                                                           : "operator_headless_failed";
    record_execution_event(root, e, success ? "info" : "warning", code, e.status, message, true, false);
}

namespace {

// `finish_execution`; a record that a cancellation reached ends cancelled
// unless `cancellation_wins` is false.
Result<OperatorExecution> finish_with(const fs::path& root, std::string_view execution_id, bool success,
                                      std::optional<std::string_view> reason, bool cancellation_wins) {
    auto id = clean_id(execution_id, "execution");
    if (!id) return fail(id.error());
    bool already_final = false;
    auto finished = with_execution_lock(root, [&]() -> Result<OperatorExecution> {
        auto record = read_locked(root, *id);
        if (!record) return record;
        if (is_terminal(record->status)) {
            already_final = true;
            return record;
        }
        // A cancellation that reached the record wins over a late success.
        if (cancellation_wins && record->status == kCancelling)
            apply_finish(*record, false, "execution annulee", message::now_stamp());
        else
            apply_finish(*record, success, reason, message::now_stamp());
        if (auto w = persist_unlocked(root, *record); !w) return fail(w.error());
        return record;
    });
    if (!finished) return finished;
    if (already_final) {
        // Its finisher may have died before recording the observation.
        (void)observe_once(root, *id);
        return finished;
    }
    runner::clear_cancel(stop_path(root, *id));
    forget_consultation_prompts(root, *id);
    report_finish(root, *finished);
    return finished;
}

}  // namespace

Result<OperatorExecution> finish_execution(const fs::path& root, std::string_view execution_id, bool success,
                                           std::optional<std::string_view> reason) {
    return finish_with(root, execution_id, success, reason, true);
}

std::optional<journey::JourneyState> ended_journey(const fs::path& root, const OperatorExecution& e) {
    if (!e.consultation_id || !e.build_run_id) return std::nullopt;
    auto j = journey::load(root, *e.consultation_id);
    if (!j || j->build_run_id != e.build_run_id) return std::nullopt;
    if (!journey::is_terminal(j->status)) return std::nullopt;
    return j;
}

Result<OperatorExecution> finish_as_journey_ended(const fs::path& root, const OperatorExecution& e,
                                                  const journey::JourneyState& ended) {
    // The build's outcome is sealed in its journey: a cancellation that came
    // after it cannot undo the work, and the stores must tell one story.
    if (ended.status == journey::kSucceeded) return finish_with(root, e.execution_id, true, std::nullopt, false);
    if (ended.status == journey::kCancelled)
        return finish_with(root, e.execution_id, false, "execution annulee", false);
    return finish_with(root, e.execution_id, false, ended.reason.value_or(std::string(kBuildFailedText)), false);
}

}  // namespace vorlane::operator_execution

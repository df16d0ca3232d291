#include "workplan/plan_report.hpp"

#include <algorithm>

#include "support/saturating.hpp"
#include "support/text.hpp"
#include "diagnostics/journal.hpp"
#include "usage/ledger.hpp"
#include "workplan/canonical.hpp"
#include "support/clock.hpp"

namespace vorlane::orchestrator {

namespace fs = std::filesystem;

namespace {

std::uint64_t succeeded(const PlanState& state) {
    return static_cast<std::uint64_t>(std::count_if(state.tasks.begin(), state.tasks.end(), [](const TaskState& t) {
        return t.status == TaskStatus::Succeeded;
    }));
}

// A failover is a change of agent: the same agent tried again (after an
// interruption) is a retry. Older states may list such a repeat.
std::uint32_t agent_changes(const std::vector<std::string>& tried) {
    std::uint32_t changes = 0;
    for (std::size_t i = 1; i < tried.size(); ++i)
        if (tried[i] != tried[i - 1]) changes = saturating_add<std::uint32_t>(changes, 1);
    return changes;
}

// The observation of one end of a run in the usage ledger, tried again
// while the ledger is busy. Every end is recorded, a resume's too, so that
// the run's last observation says how it last ended: a run stopped, then
// resumed to green, ends "succeeded". The ledger never changes what it
// holds, so the stop's observation stays beside it. Only a resume of a run
// already recorded green that ends green again tells nothing new and records
// nothing. A recording that still fails is journalled (as the run's last,
// terminal event, so that the ended run never looks unfinished) and its
// message returned for the report.
std::optional<std::string> record_usage(const PlanConfig& settings, const PlanState& state, bool success,
                                        const std::optional<std::string>& reason) {
    if (!settings.record_usage) return std::nullopt;
    if (settings.resume && success) {
        const auto last = usage_ledger::last_of_run(settings.home, settings.run_id);
        if (last && last->terminal_status == "succeeded") return std::nullopt;
    }
    const workplan::WorkPlan& plan = settings.plan;
    usage_ledger::UsageObservationInput in;
    in.project_id = state.project;
    in.run_id = settings.run_id;
    in.intent = "workplan";
    in.task_class = plan.tasks.empty()                    ? "unknown"
                    : plan.tasks.front().task_class.empty() ? "hard"
                                                            : plan.tasks.front().task_class;
    for (const TaskState& t : state.tasks) {
        std::string agent = t.agent;
        if (agent.empty()) {
            auto declared = std::find_if(plan.tasks.begin(), plan.tasks.end(),
                                         [&](const workplan::PlanTask& p) { return p.id == t.id; });
            agent = declared != plan.tasks.end() ? declared->agent : std::string();
        }
        in.agents.push_back(agent.empty() ? "unknown" : agent);
        in.turns_total = saturating_add(in.turns_total, t.turns);
        in.gate_runs = saturating_add(in.gate_runs, t.gate_runs);
        in.retries = saturating_add(in.retries, t.attempts ? t.attempts - 1u : 0u);
        in.failovers = saturating_add(in.failovers, agent_changes(t.tried_agents));
    }
    in.agents = workplan::sorted_strings(in.agents);
    in.started_at = state.started_at;
    in.finished_at = state.updated_at;
    in.human_interventions = settings.resume ? 0 : 1;
    in.terminal_status = success ? "succeeded" : stopped_by_a_person(reason) ? "cancelled" : "failed";
    in.gate_success = success;
    in.monthly_cost_status = "unknown";
    in.token_kind = "unknown";
    in.surface = "workplan";
    auto stored = usage_ledger::record_with_retries(settings.home, in);
    if (stored) {
        if (settings.after_write) settings.after_write("usage");
        return std::nullopt;
    }
    const std::string message = "observation d'usage non enregistrée : " + stored.error();
    auto event = diagnostics::DiagnosticEvent::make("usage", "warning", "usage_observation_not_recorded", message)
                     .with_run(settings.run_id)
                     .with_project(settings.project_name.value_or(state.project))
                     .with_state(success ? "green" : "failed");
    event.terminal = true;
    (void)diagnostics::record(config::Workspace{settings.home}, event);
    return message;
}

}  // namespace

bool stopped_by_a_person(const std::optional<std::string>& reason) {
    using Kind = pilot::StopReason::Kind;
    // Only the stop's own words count: a failure's message may hold any word
    // ("le client … s'est arrêté dès son démarrage", a boundary's paths).
    return reason && (*reason == "arrêt demandé" || reason->starts_with(pilot::StopReason::to_string(Kind::Cancelled)));
}

PlanReport rejected_report(const PlanConfig& settings, std::string message) {
    return PlanReport{settings.run_id, fs::path(), std::nullopt, std::move(message), 0,
                      settings.plan.tasks.size(), false, std::nullopt, false};
}

PlanReport finish_report(const PlanConfig& settings, PlanState& state, const fs::path& state_path, bool completed,
                         std::optional<std::string> failed_task, std::optional<std::string> reason,
                         const PlanObserver& observer) {
    state.completed = completed;
    state.updated_at = message::now_stamp();
    bool success = completed;
    if (auto written = persist_state(settings.home, state); !written) {
        reason = "état final non persisté : " + written.error();
        success = false;
    } else if (settings.after_write) {
        settings.after_write("state");
    }
    const std::uint64_t green = succeeded(state);
    const std::uint64_t total = state.tasks.size();
    observer(PlanFinished{settings.run_id, green, total, success});
    auto usage_error = record_usage(settings, state, success, reason);
    return PlanReport{settings.run_id, state_path, std::move(failed_task), std::move(reason), green, total,
                      success, std::move(usage_error), true};
}

}  // namespace vorlane::orchestrator

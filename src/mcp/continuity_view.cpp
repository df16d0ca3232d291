// The continuity view: resumable builds with their retry window, their Work
// Plan progress and a continuation advice drawn from the live managed workers
// and the execution policy.
#include <algorithm>
#include <set>

#include "mcp/views.hpp"
#include "pilot/pane_listing.hpp"
#include "workplan/plan_state.hpp"
#include "workspace/continuation.hpp"
#include "support/clock.hpp"
#include "workspace/projects.hpp"
#include "support/json.hpp"

namespace vorlane::mcp {

namespace ep = execution_profile;

namespace {

// Plan states this many newest take part in matching a continuity state.
constexpr std::size_t kPlanMatchWindow = 200;

Json optional_id(const std::optional<std::string>& v) { return view_id_or_null(v); }

// Efforts are written as their words and the profiles keep the order in which the policy declares
// them. The count comes from the same vector as the array, so the two agree.
Json policy_payload(const ep::ContinuationPolicy& policy) {
    Json declared = Json::array();
    for (const auto& p : policy.profiles)
        declared.push_back(Json{{"agent_id", view_id(p.agent_id)},
                                {"provider_id", view_id(p.provider_id)},
                                {"client_id", view_id(p.client_id)},
                                {"model_id", optional_id(p.model_id)},
                                {"mode_id", optional_id(p.mode_id)},
                                {"effort", p.effort.word()},
                                {"priority", p.priority}});
    return Json{{"schema", policy.schema},
                {"mode_change", policy.mode_change},
                {"simple_minimum_effort", policy.simple_minimum_effort.word()},
                {"hard_minimum_effort", policy.hard_minimum_effort.word()},
                {"review_minimum_effort", policy.review_minimum_effort.word()},
                {"allow_lower_effort", policy.allow_lower_effort},
                {"allow_model_switch", policy.allow_model_switch},
                {"allow_agent_switch", policy.allow_agent_switch},
                {"allow_local", policy.allow_local},
                {"declared_profile_count", policy.profiles.size()},
                {"declared_profiles", std::move(declared)}};
}

// How pressing a quota state is: 0 for none.
int quota_pressure(ep::QuotaState q) {
    // A state not named here falls to 0, and continuity_recommendation then never takes a client
    // in that state as the one to continue from.
    switch (q) {
        case ep::QuotaState::Low: return 1;
        case ep::QuotaState::Critical: return 2;
        case ep::QuotaState::Exhausted: return 3;
        default: return 0;
    }
}

// All four conditions must hold at once. With max_retries 3 and next_retry_at 100, a waiting run
// at retry_count 2 with a retryable reason is closed at now 99 and open at 100; at retry_count 3
// it stays closed whatever the time.
bool retry_window_open(const continuity::ContinuityState& s, std::uint64_t now) {
    return s.status == continuity::kWaitingResources && s.retry_count < s.max_retries && s.next_retry_at <= now &&
           continuity::retryable_reason(s.last_reason);
}

}  // namespace

Json execution_profile_payload(const ep::ExecutionProfile& p) {
    return Json{{"agent_id", view_id(p.agent_id)},
                {"provider_id", view_id(p.provider_id)},
                {"client_id", view_id(p.client_id)},
                {"source", view_id(p.source)},
                {"model_id", optional_id(p.model_id)},
                {"mode_id", optional_id(p.mode_id)},
                {"effort", p.effort.word()},
                {"quota_state", ep::to_string(p.quota_state)}};
}

// Gives nothing when the project is unknown, when the panes cannot be listed, or when no eligible
// client is under quota pressure. The caller shows each of these cases as null, so they cannot be
// told apart in the view.
std::optional<Json> continuity_recommendation(const config::Workspace& ws, const continuity::ContinuityState& state,
                                              const ep::ContinuationPolicy& policy) {
    const auto project = projects::find(ws, state.project_id);
    if (!project) return std::nullopt;
    // A state that requires no agents leaves this set empty; every pane is then skipped and there
    // is no advice.
    const std::set<std::string> allowed(state.required_agents.begin(), state.required_agents.end());
    auto panes = pilot::list_tmux_panes();
    if (!panes) return std::nullopt;

    std::vector<ep::ExecutionProfile> candidates;
    for (const auto& pane : *panes) {
        const auto agent = pilot::tmux_pane_agent(pane);
        if (!agent || !allowed.contains(*agent)) continue;
        if (!pilot::tmux_path_is_within_project(pane.current_path, project->local_path)) continue;
        // The client is inspected only once its pane has passed the agent and project checks. A
        // failed inspection skips that pane and does not end the search.
        auto readiness = pilot::inspect_tmux_client(pane.pane_id, *agent);
        if (!readiness || !readiness->write_ready || !readiness->managed_worker) continue;
        candidates.push_back(readiness->profile);
    }
    // Points into candidates, so that vector must not grow or be reordered from here until the
    // result is built.
    const ep::ExecutionProfile* current = nullptr;
    for (const auto& c : candidates) {
        const int pressure = quota_pressure(c.quota_state);
        // The highest pressure wins, and on a tie the later pane does: with Low, Critical,
        // Critical (1, 2, 2) the third is chosen. Pressure 0 is never chosen.
        if (pressure > 0 && (!current || pressure >= quota_pressure(current->quota_state))) current = &c;
    }
    if (!current) return std::nullopt;

    // The current profile is itself still among the candidates. The last two arguments are fixed,
    // so the advice does not vary with the kind of task the run has left.
    const auto choice = ep::recommend_continuation(*current, candidates, policy, allowed, "hard", "implementer");
    return Json{{"action", ep::to_string(choice.action)},
                {"current", execution_profile_payload(*current)},
                {"target", choice.target ? execution_profile_payload(*choice.target) : Json(nullptr)},
                {"reason", redacted(choice.reason)},
                {"requires_human_or_adapter_confirmation", choice.requires_human_or_adapter_confirmation},
                {"executable_now", choice.executable_now},
                {"raw_terminal_content_included", false}};
}

Json continuity_payload(const config::Workspace& ws, std::size_t limit) {
    // Taken once, so that the retry windows of all rows are judged against the same instant.
    const std::uint64_t now = message::now_stamp();
    const auto policy = ep::load_policy(ws.root);
    // This window does not follow limit. A run whose plan state lies outside it is still listed,
    // but with 0 of 0 tasks and no profile ids.
    const auto plans = orchestrator::list_states(ws.root, kPlanMatchWindow);
    const auto states = continuity::list(ws, limit);

    Json rows = Json::array();
    std::uint64_t pending = 0;
    for (const auto& s : states) {
        std::uint64_t completed = 0, total = 0;
        std::set<std::string> profile_ids;
        auto plan = std::find_if(plans.begin(), plans.end(),
                                 [&](const orchestrator::PlanState& p) { return p.run_id == s.run_id; });
        if (plan != plans.end()) {
            total = plan->tasks.size();
            for (const auto& t : plan->tasks) {
                if (t.status == orchestrator::TaskStatus::Succeeded) ++completed;
                // The set drops duplicates and sorts the ids: tasks with b, a, b give a, b. Ids
                // that view_id empties are left out.
                if (auto id = view_id(t.execution_profile_id); !id.empty()) profile_ids.insert(std::move(id));
            }
        }
        std::optional<Json> advice;
        // Without a readable policy no advice is sought. With one, the panes are listed and
        // inspected again for each state, so the cost grows with limit.
        if (policy) advice = continuity_recommendation(ws, s, *policy);
        // Counts only the states listed here, so the total can never exceed limit and is not a
        // figure for the whole workspace.
        if (s.status == continuity::kBuilding || s.status == continuity::kWaitingResources) ++pending;
        Json row = continuity_fields(s);
        row["retry_window_open"] = retry_window_open(s, now);
        row["completed_tasks"] = completed;
        row["total_tasks"] = total;
        row["execution_profile_ids"] = Json(profile_ids);
        row["continuation_recommendation"] = advice ? std::move(*advice) : Json(nullptr);
        rows.push_back(std::move(row));
    }

    Json view = Json::object();
    view["schema"] = "vorlane.mcp.continuity.v1";
    // Must be read before rows is moved into the view below.
    view["count"] = rows.size();
    view["pending_count"] = pending;
    view["runs"] = std::move(rows);
    // An unreadable policy does not fail the view: the runs are still returned, with the redacted
    // error in place of the policy.
    view["execution_policy"] = policy ? policy_payload(*policy)
                                      : Json{{"error", redacted(policy.error())},
                                             {"schema", "vorlane.execution-policy.invalid"}};
    // These flags are constants, not derived from the rows. A new field that carried a path, a
    // target or raw text would make them untrue.
    view["read_only"] = true;
    view["plan_paths_included"] = false;
    view["tmux_targets_included"] = false;
    view["raw_content_included"] = false;
    view["personal_paths_included"] = false;
    return view;
}

}  // namespace vorlane::mcp

// The runs view, the recent errors view, the timeline of one run and the
// bounded form of a build journey.
#include "diagnostics/journal.hpp"
#include "diagnostics/runs.hpp"
#include "diagnostics/traces.hpp"
#include "mcp/views.hpp"
#include "pilot/receipts.hpp"
#include "workplan/plan_state.hpp"
#include "support/clock.hpp"
#include "support/json.hpp"

namespace vorlane::mcp {

namespace {

// Records this many of each kind, newest first, take part in the match of a run id.
constexpr std::size_t kRunMatchWindow = 200;

// Starting from an explicit array makes an empty list come out as [] and not as null.
Json events_json(const std::vector<diagnostics::DiagnosticEvent>& events) {
    Json out = Json::array();
    for (const auto& e : events) out.push_back(Json(e.to_json()));
    return out;
}

// Sets the text rule for the rows of this file: identifiers pass through view_id, free text
// through redacted, and counters go out as they are.
Json task_row(const orchestrator::TaskState& t) {
    return Json{{"id", view_id(t.id)},
                {"agent", view_id(t.agent)},
                {"execution_profile_id", view_id(t.execution_profile_id)},
                {"reason", redacted(t.reason)},
                {"attempts", t.attempts},
                {"turns", t.turns},
                {"gate_runs", t.gate_runs},
                {"status", orchestrator::to_string(t.status)}};
}

// The plan row; the runs view adds the run id, the run view does not.
Json plan_row(const orchestrator::PlanState& s) {
    Json tasks = Json::array();
    for (const auto& t : s.tasks) tasks.push_back(task_row(t));
    // The project name is redacted first and then limited to 100 characters. The policy digest is
    // copied unchanged, so it can be compared with the one in the continuity fields.
    return Json{{"project", redacted_cut(s.project, 100)},
                {"execution_policy_sha256", s.execution_policy_sha256},
                {"started_at", s.started_at},
                {"updated_at", s.updated_at},
                {"completed", s.completed},
                {"tasks", std::move(tasks)}};
}

// Leaves out the run id, as plan_row does: runs_payload adds it to each row, while run_payload
// states it once at the top of the view.
Json receipt_row(const pilot::PilotReceipt& r) {
    return Json{{"agent", view_id(r.agent)},      {"project", redacted_cut(r.project, 100)},
                {"reason", view_id(r.reason)},    {"success", r.success},
                {"turns", r.turns},               {"gate_runs", r.gate_runs},
                {"finished_at", r.finished_at}};
}

// Adds the flag here and not in continuity_fields, so other users of those fields do not receive
// it.
Json continuity_row(const continuity::ContinuityState& s) {
    Json row = continuity_fields(s);
    row["plan_path_included"] = false;
    return row;
}

}  // namespace

// The field set shared beyond this file, with no plan path in it. continuity_row depends on that
// when it declares plan_path_included false.
Json continuity_fields(const continuity::ContinuityState& s) {
    Json agents = Json::array();
    for (const auto& a : s.required_agents) agents.push_back(view_id(a));
    return Json{{"run_id", view_id(s.run_id)},
                {"journey_id", view_id(s.journey_id)},
                {"project_id", view_id(s.project_id)},
                {"status", view_id(s.status)},
                {"required_agents", std::move(agents)},
                {"execution_policy_sha256", s.execution_policy_sha256},
                {"retry_count", s.retry_count},
                {"max_retries", s.max_retries},
                {"next_retry_at", s.next_retry_at},
                {"last_reason", redacted(s.last_reason)},
                {"human_go_recorded", s.human_go_recorded}};
}

// Takes the state by value so that the listing loops can move their entries in. Every key is
// written in all cases; the build run, the failed task and the reason become null when absent.
Json journey_payload(journey::JourneyState s) {
    const std::uint64_t now = message::now_stamp();
    Json view = Json::object();
    view["schema"] = s.schema;
    view["journey_id"] = view_id(s.journey_id);
    view["project_id"] = view_id(s.project_id);
    view["consultation_run_id"] = view_id(s.consultation_run_id);
    view["status"] = view_id(s.status);
    view["build_run_id"] = view_id_or_null(s.build_run_id);
    view["failed_task"] = view_id_or_null(s.failed_task);
    view["created_at"] = s.created_at;
    view["updated_at"] = s.updated_at;
    view["expires_at"] = s.expires_at;
    view["completed_tasks"] = s.completed_tasks;
    view["total_tasks"] = s.total_tasks;
    view["gate_runs"] = s.gate_runs;
    // Only a journey still in the consulted status can expire; in another status a past expires_at
    // is ignored. The comparison is strict: with expires_at 100, a journey is not expired at 100
    // and is at 101.
    view["expired"] = s.status == journey::kConsulted && s.expires_at < now;
    view["reason"] = s.reason ? Json(redacted(*s.reason)) : Json(nullptr);
    // Digests go out unaltered, since a shortened or cleaned one could no longer be compared.
    view["digests"] =
        Json{{"spec_sha256", s.spec_sha256}, {"task_sha256", s.task_sha256}, {"team_sha256", s.team_sha256}};
    view["raw_content_included"] = false;
    view["personal_paths_included"] = false;
    view["tmux_targets_included"] = false;
    return view;
}

// The limit is handed to each of the four listings and not divided among them: a limit of 12
// allows up to 48 rows in total.
Json runs_payload(const config::Workspace& ws, std::size_t limit) {
    Json diagnostic_runs = Json::array();
    for (const auto& r : diagnostics::runs(ws, limit)) diagnostic_runs.push_back(Json(r.to_json()));
    Json receipts = Json::array();
    for (const auto& r : pilot::list_receipts(ws.root, limit)) {
        Json row = receipt_row(r);
        row["run_id"] = view_id(r.run_id);
        receipts.push_back(std::move(row));
    }
    Json plans = Json::array();
    for (const auto& s : orchestrator::list_states(ws.root, limit)) {
        Json row = plan_row(s);
        row["run_id"] = view_id(s.run_id);
        plans.push_back(std::move(row));
    }
    Json journeys = Json::array();
    // The loop variable is a mutable reference so each state can be moved into journey_payload;
    // the listing is a temporary that nothing reads afterwards.
    for (auto& j : journey::list(ws.root, limit)) journeys.push_back(journey_payload(std::move(j)));

    Json view = Json::object();
    view["schema"] = "vorlane.mcp.runs.v1";
    view["diagnostic_runs"] = std::move(diagnostic_runs);
    view["pilot_receipts"] = std::move(receipts);
    view["plan_states"] = std::move(plans);
    view["journeys"] = std::move(journeys);
    view["raw_prompts_included"] = false;
    view["raw_outputs_included"] = false;
    view["gate_outputs_included"] = false;
    return view;
}

// The level is fixed to error and the caller chooses only the component; an empty optional leaves
// that filter unset, as the snapshot does.
Json errors_payload(const config::Workspace& ws, std::size_t limit, const std::optional<std::string>& component) {
    diagnostics::EventFilter filter;
    filter.component = component;
    filter.level = "error";
    const auto events = diagnostics::recent(ws, limit, filter);
    Json view = Json::object();
    view["schema"] = "vorlane.mcp.errors.v1";
    // Counts the events returned, so it never tells how many errors lie beyond the limit.
    view["count"] = events.size();
    view["errors"] = events_json(events);
    view["messages_sanitized"] = true;
    view["raw_content_included"] = false;
    view["personal_paths_included"] = false;
    return view;
}

// Looks up one id in each store independently and leaves null where nothing matches, so a run
// known to a single store still gives a useful view. The limit applies to the events only; the
// other lookups use kRunMatchWindow, and a record older than that window is reported as null.
Json run_payload(const config::Workspace& ws, std::string_view run_id, std::size_t limit) {
    diagnostics::EventFilter filter;
    filter.run_id = std::string(run_id);
    const auto events = diagnostics::recent(ws, limit, filter);

    Json receipt = nullptr;
    for (const auto& r : pilot::list_receipts(ws.root, kRunMatchWindow)) {
        if (r.run_id == run_id) {
            // The first match ends the search, so if several receipts share the id, the one listed
            // first is shown.
            receipt = receipt_row(r);
            break;
        }
    }
    Json plan = nullptr;
    for (const auto& s : orchestrator::list_states(ws.root, kRunMatchWindow)) {
        if (s.run_id == run_id) {
            plan = plan_row(s);
            break;
        }
    }
    Json journey = nullptr;
    for (auto& j : journey::list(ws.root, kRunMatchWindow)) {
        // A journey answers to three ids: its own, that of its consultation and that of its build.
        // If journey J has consultation C and build B, asking for J, C or B leads to the same
        // entry. The build id is tested for presence first, as a journey may not have one yet.
        if (j.journey_id == run_id || j.consultation_run_id == run_id || (j.build_run_id && *j.build_run_id == run_id)) {
            // The entry is moved away here, so the loop must end right after and not look at it
            // again.
            journey = journey_payload(std::move(j));
            break;
        }
    }
    Json continuity = nullptr;
    for (const auto& c : continuity::list(ws, kRunMatchWindow)) {
        if (c.run_id == run_id || c.journey_id == run_id) {
            continuity = continuity_row(c);
            break;
        }
    }
    // Has to be computed before the values are moved into the view below, as a moved value can no
    // longer be tested. The trace is fetched afterwards and does not count towards found.
    const bool found =
        !events.empty() || !receipt.is_null() || !plan.is_null() || !journey.is_null() || !continuity.is_null();
    auto trace = diagnostics::trace(ws, run_id);

    Json view = Json::object();
    view["schema"] = "vorlane.mcp.run.v1";
    view["run_id"] = std::string(run_id);
    view["found"] = found;
    view["trace"] = trace ? Json(trace->to_json()) : Json(nullptr);
    view["events"] = events_json(events);
    view["pilot_receipt"] = std::move(receipt);
    view["plan_state"] = std::move(plan);
    view["journey"] = std::move(journey);
    view["continuity"] = std::move(continuity);
    view["raw_content_included"] = false;
    view["personal_paths_included"] = false;
    return view;
}

}  // namespace vorlane::mcp

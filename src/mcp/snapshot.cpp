// The diagnostic snapshot: every bounded view in one read, the agent clients
// observed once for both the sessions and the incidents.
#include "diagnostics/traces.hpp"
#include "mcp/views.hpp"
#include "support/json.hpp"

namespace vorlane::mcp {

namespace {

// Asks for at most 20 traces, and all three counts cover only those.
Json traces_object(const config::Workspace& ws) {
    Json traces = Json::array();
    std::uint64_t stopped = 0, waiting = 0;
    for (const auto& t : diagnostics::traces(ws, 20)) {
        // Failed traces count as stopped: with one stopped, one failed and one waiting_human,
        // stopped_count is 2 and waiting_human_count is 1.
        if (t.status == "stopped" || t.status == "failed") ++stopped;
        if (t.status == "waiting_human") ++waiting;
        traces.push_back(Json(t.to_json()));
    }
    Json object = Json::object();
    object["schema"] = "vorlane.mcp.traces.v1";
    object["count"] = traces.size();
    object["traces"] = std::move(traces);
    object["stopped_count"] = stopped;
    object["waiting_human_count"] = waiting;
    object["analysis"] = "deterministic_first_missing_stage";
    object["raw_content_included"] = false;
    object["personal_paths_included"] = false;
    return object;
}

}  // namespace

// The sections are read one after another, so a file written meanwhile may show in one section and
// not in an earlier one.
Json snapshot_payload(const config::Workspace& ws) {
    Json snapshot = Json::object();
    snapshot["schema"] = "vorlane.mcp.diagnostic_snapshot.v1";
    // The order of these steps matters: the incidents borrow the sessions first, and only then are
    // they moved into the snapshot. Calling sessions_payload a second time would inspect every
    // client again and might see another state.
    Json sessions = sessions_payload(ws);
    snapshot["incidents"] = incidents_payload_from_sessions(ws, sessions, 30, false);
    snapshot["sessions"] = std::move(sessions);
    snapshot["status"] = status_payload(ws);
    snapshot["projects"] = projects_payload(ws);
    snapshot["traces"] = traces_object(ws);
    snapshot["runs"] = runs_payload(ws, 12);
    snapshot["continuity"] = continuity_payload(ws, 20);
    snapshot["errors"] = errors_payload(ws, 20, std::nullopt);
    snapshot["read_only"] = true;
    snapshot["privacy"] = privacy_contract();
    return snapshot;
}

}  // namespace vorlane::mcp

/*
 * Reads the workspace's diagnostics for the page and runs upkeep on its journal. Each call
 * resolves the workspace anew. The two reads go straight to the snapshot and scoring routines,
 * while the two upkeep actions first pass the workspace gate and return its error instead of
 * acting when it refuses.
 */
#include "diagnostics_commands.hpp"

#include "diagnostics/health.hpp"
#include "diagnostics/incidents.hpp"
#include "diagnostics/runs.hpp"
#include "mcp/views.hpp"
#include "workspace/config.hpp"
#include "workspace_gate.hpp"

namespace vorlane::desktop {

json::Json diagnostic_snapshot() { return mcp::snapshot_payload(config::Workspace::resolve()); }

DiagnosticsHealthDto diagnostics_health() {
    const diagnostics::DiagnosticHealth h = diagnostics::health_score(config::Workspace::resolve());
    // Filled by position, so the order here has to follow the record's field order.
    return DiagnosticsHealthDto{h.score, h.healthy, h.open_incidents, h.stale_runs, h.recent_errors, h.reasons};
}

// Both maintenance actions write into the journal: none where the workspace
// lies in a project.
Result<std::uint64_t> diagnostics_prune_stale() {
    const config::Workspace ws = config::Workspace::resolve();
    if (auto apart = workspace_apart_from_known_projects(ws); !apart) return fail(std::move(apart.error()));
    return diagnostics::resolve_stale_runs(ws);
}

Result<std::uint64_t> diagnostics_archive_incidents() {
    const config::Workspace ws = config::Workspace::resolve();
    if (auto apart = workspace_apart_from_known_projects(ws); !apart) return fail(std::move(apart.error()));
    return diagnostics::archive_open_incidents(ws);
}

}  // namespace vorlane::desktop

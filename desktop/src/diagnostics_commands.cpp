#include "diagnostics_commands.hpp"

#include "diagnostics/health.hpp"
#include "diagnostics/incidents.hpp"
#include "diagnostics/runs.hpp"
#include "mcp/views.hpp"
#include "workspace/config.hpp"

namespace vorlane::desktop {

json::Json diagnostic_snapshot() { return mcp::snapshot_payload(config::Workspace::resolve()); }

DiagnosticsHealthDto diagnostics_health() {
    const diagnostics::DiagnosticHealth h = diagnostics::health_score(config::Workspace::resolve());
    return DiagnosticsHealthDto{h.score, h.healthy, h.open_incidents, h.stale_runs, h.recent_errors, h.reasons};
}

Result<std::uint64_t> diagnostics_prune_stale() {
    return diagnostics::resolve_stale_runs(config::Workspace::resolve());
}

Result<std::uint64_t> diagnostics_archive_incidents() {
    return diagnostics::archive_open_incidents(config::Workspace::resolve());
}

}  // namespace vorlane::desktop

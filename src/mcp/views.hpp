#pragma once
// The read-only diagnostic views of the workspace: bounded, redacted JSON
// objects that the diagnostic MCP server serves and the desktop shows. None
// of them fails: what cannot be read is left out, counted as unreadable or
// shown as null. Every object comes out with its keys in byte order.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/continuity.hpp"
#include "diagnostics/journey.hpp"
#include "support/json_fwd.hpp"
#include "workspace/config.hpp"
#include "workspace/continuation_policy.hpp"
#include "workspace/execution_profile.hpp"

namespace vorlane::mcp {

using Json = json::Json;

inline constexpr std::string_view kServerName = "Vorlane Diagnostic";
inline constexpr std::string_view kServerVersion = "0.1.0";

// Text rules shared by the views.
// Identifier text: trimmed, only ASCII letters, digits, "-", "_", ".", ":",
// the first 120 kept; an empty result stays empty.
std::string view_id(std::string_view text);
// Free text through the redaction routine.
std::string redacted(std::string_view text);
// Redacted, then its first `chars` characters (project texts 100, names 100,
// session details 180).
std::string redacted_cut(std::string_view text, std::size_t chars);
// Identifier text of an optional value, null when absent.
Json view_id_or_null(const std::optional<std::string>& text);

// Status view: "vorlane.mcp.status.v1".
Json status_payload(const config::Workspace& ws);

// Files, readable records and unreadable files of the five persisted families.
struct PersistenceHealth {
    std::uint64_t project_profile_files = 0;
    std::uint64_t configured_projects = 0;
    std::uint64_t unreadable_project_profiles = 0;
    std::uint64_t plan_state_files = 0;
    std::uint64_t plan_states = 0;
    std::uint64_t unreadable_plan_states = 0;
    std::uint64_t pilot_receipt_files = 0;
    std::uint64_t pilot_receipts = 0;
    std::uint64_t unreadable_pilot_receipts = 0;
    std::uint64_t journey_state_files = 0;
    std::uint64_t journeys = 0;
    std::uint64_t unreadable_journeys = 0;
    std::uint64_t continuity_state_files = 0;
    std::uint64_t continuity_states = 0;
    std::uint64_t unreadable_continuity_states = 0;
    Json to_json() const;
};
PersistenceHealth persistence_health(const config::Workspace& ws);

// Entries of the folder (files or folders) whose name has exactly that
// extension (given without its dot); 0 for a folder that cannot be listed.
std::uint64_t count_extension(const std::filesystem::path& folder, std::string_view extension);

// The seven privacy flags of the status view and the snapshot, all false.
Json privacy_contract();

// Projects view: "vorlane.mcp.projects.v1".
Json projects_payload(const config::Workspace& ws);
// Sessions view: "vorlane.mcp.sessions.v1". Lists the tmux panes and
// inspects the client of each pane that runs a known agent.
Json sessions_payload(const config::Workspace& ws);
// "session-" and the FNV-1a-64 of "target:command" in 16 hexadecimal digits.
std::string session_ref(std::string_view target, std::string_view command);

// Runs view: "vorlane.mcp.runs.v1"; the limit goes to each of its four lists.
Json runs_payload(const config::Workspace& ws, std::size_t limit);
// Errors view: "vorlane.mcp.errors.v1".
Json errors_payload(const config::Workspace& ws, std::size_t limit, const std::optional<std::string>& component);
// Run view: "vorlane.mcp.run.v1"; the limit bounds the events.
Json run_payload(const config::Workspace& ws, std::string_view run_id, std::size_t limit);
// The fields of a continuity state that both the run view and the
// continuity view show.
Json continuity_fields(const continuity::ContinuityState& state);
// The bounded form of one build journey.
Json journey_payload(journey::JourneyState state);

// Incidents view: "vorlane.mcp.incidents.v1".
Json incidents_payload(const config::Workspace& ws, std::size_t limit, bool include_resolved);
Json incidents_payload_from_sessions(const config::Workspace& ws, const Json& sessions, std::size_t limit,
                                     bool include_resolved);

// Continuity view: "vorlane.mcp.continuity.v1".
Json continuity_payload(const config::Workspace& ws, std::size_t limit);
// The continuation advice of one continuity state, or none.
std::optional<Json> continuity_recommendation(const config::Workspace& ws,
                                              const continuity::ContinuityState& state,
                                              const execution_profile::ContinuationPolicy& policy);
Json execution_profile_payload(const execution_profile::ExecutionProfile& profile);

// Economics view: "vorlane.mcp.economics.v1". With refresh the agent clients
// are probed and the subscription snapshot rewritten; otherwise only files
// are read.
Json economics_payload(const config::Workspace& ws, bool refresh);

// Diagnostic snapshot: "vorlane.mcp.diagnostic_snapshot.v1".
Json snapshot_payload(const config::Workspace& ws);

}  // namespace vorlane::mcp

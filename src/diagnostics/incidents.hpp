#pragma once
// Incidents: the stale runs and the distinct error events of the journal
// window, each classified with a likely cause and a next check in French.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/journal.hpp"
#include "diagnostics/runs.hpp"
#include "support/json_fwd.hpp"
#include "support/result.hpp"
#include "workspace/config.hpp"

namespace vorlane::diagnostics {

inline constexpr std::string_view kIncidentSchema = "vorlane-diagnostic-incident-v1";
inline constexpr std::string_view kStaleIncidentCode = "deadline_expired_without_terminal";
// How many incidents a caller may ask for.
inline constexpr std::size_t kIncidentsLimit = 100;

// What an event code most likely means, and what to look at next.
struct IncidentClassification {
    std::string severity;
    std::string likely_cause;
    std::string next_check;
    std::string confidence;
};

struct DiagnosticIncident {
    std::string schema;
    std::string incident_id;
    std::string severity;
    std::string status;
    std::string component;
    std::string code;
    std::optional<std::string> run_id;
    std::optional<std::string> project_id;
    std::optional<std::string> task_id;
    std::optional<std::string> agent;
    std::uint64_t detected_at = 0;
    std::optional<std::uint64_t> deadline_at;
    std::string likely_cause;
    std::string next_check;
    std::string confidence;
    bool retryable = false;
    bool raw_content_stored = false;
    bool personal_paths_stored = false;

    // The 18 keys in their fixed order.
    json::OrderedJson to_json() const;
};

// The first rule whose text the code contains decides (case-sensitive).
IncidentClassification classify_incident(std::string_view code);

// The incidents of a window (newest first) given the 50 most recently
// updated run summaries of that window, sorted, at most `limit` clamped to 1..100.
std::vector<DiagnosticIncident> incidents_in(const std::vector<DiagnosticEvent>& window,
                                             const std::vector<RunSummary>& summaries, std::size_t limit,
                                             bool include_resolved);

// The incidents of the journal window, at most `limit` clamped to 1..100.
std::vector<DiagnosticIncident> incidents(const config::Workspace& ws, std::size_t limit, bool include_resolved);

// Appends one terminal "incident_archived" event (state "completed") for each
// run with open error incidents; returns how many runs, or the message of the
// first failed write (earlier archivings stay written).
Result<std::uint64_t> archive_open_incidents(const config::Workspace& ws);

}  // namespace vorlane::diagnostics

#pragma once
// Run traces: where one run stands on the road of a consultation and build,
// rebuilt from its journal events on every request.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/incidents.hpp"
#include "diagnostics/journal.hpp"
#include "support/json_fwd.hpp"
#include "workspace/config.hpp"
#include "support/clock.hpp"

namespace vorlane::diagnostics {

inline constexpr std::string_view kTraceSchema = "vorlane-diagnostic-trace-v1";

struct DiagnosticTraceStep {
    std::string stage;
    std::string label;
    std::string status;
    std::string code;
    std::uint64_t timestamp = 0;
    std::optional<std::string> agent;

    json::OrderedJson to_json() const;
};

struct DiagnosticTrace {
    std::string schema;
    std::string trace_id;
    std::optional<std::string> project_id;
    std::string component;
    std::string status;
    std::string current_stage;
    std::string current_stage_label;
    std::optional<std::string> expected_next_stage;
    std::optional<std::string> expected_next_label;
    std::string stop_reason;
    std::string next_action;
    std::string confidence;
    std::uint64_t started_at = 0;
    std::uint64_t updated_at = 0;
    std::optional<std::uint64_t> deadline_at;
    bool stale = false;
    bool terminal = false;
    std::uint64_t event_count = 0;
    std::vector<DiagnosticTraceStep> steps;
    bool raw_content_stored = false;
    bool personal_paths_stored = false;

    json::OrderedJson to_json() const;
};

// The trace of one run from its events (any order); none when there is no
// event. `now` decides staleness.
std::optional<DiagnosticTrace> build_trace(std::string_view trace_id, std::vector<DiagnosticEvent> events,
                                           std::uint64_t now = message::now_stamp());

// Up to the 200 newest events of that run; none when it has none.
std::optional<DiagnosticTrace> trace(const config::Workspace& ws, std::string_view run_id);

// The traces of the runs of the journal window, most recently updated first,
// ties by trace id, at most `limit` clamped to 1..50.
std::vector<DiagnosticTrace> traces(const config::Workspace& ws, std::size_t limit);

// The exact failure codes of the consultation road, else `classify_incident`.
IncidentClassification trace_failure_classification(std::string_view code);

}  // namespace vorlane::diagnostics

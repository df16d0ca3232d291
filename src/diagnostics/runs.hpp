#pragma once
// Run summaries, journal statistics and the closing of runs that stopped
// reporting, all derived from the newest events of the diagnostic journal.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/journal.hpp"
#include "support/json_fwd.hpp"
#include "support/result.hpp"
#include "workspace/config.hpp"

namespace vorlane::diagnostics {

// How many of the newest journal events the run, incident and health views see.
inline constexpr std::size_t kWindowLimit = 200;
// How many run summaries a caller may ask for.
inline constexpr std::size_t kRunsLimit = 50;

struct RunSummary {
    std::string run_id;
    std::optional<std::string> project_id;
    std::string component;
    std::optional<std::string> state;
    std::string last_code;
    std::string last_message;
    std::uint64_t started_at = 0;
    std::uint64_t updated_at = 0;
    std::optional<std::uint64_t> deadline_at;
    bool stale = false;
    bool terminal = false;
    std::uint64_t error_count = 0;

    json::OrderedJson to_json() const;
};

struct DiagnosticStats {
    std::uint64_t events_in_window = 0;
    std::uint64_t window_limit = kWindowLimit;
    std::uint64_t error_events = 0;
    std::uint64_t warning_events = 0;
    std::optional<std::uint64_t> latest_at;
    std::optional<std::uint64_t> latest_error_at;
    std::uint64_t bounded_files = 0;
    std::uint64_t max_event_file_bytes = kRotateBytes;

    json::OrderedJson to_json() const;
};

// A run (or trace) is stale when its latest event is not terminal and the
// current second is past its largest deadline. A clock before 1970 reads 0,
// which is never past a deadline.
bool deadline_passed(bool terminal, std::optional<std::uint64_t> deadline_at, std::uint64_t now);

// The journal window: the 200 newest events of both files, newest first.
std::vector<DiagnosticEvent> journal_window(const config::Workspace& ws);

// The runs of a window (given newest first), most recently updated first,
// ties by run id, at most `limit` clamped to 1..50; `now` decides staleness.
std::vector<RunSummary> summarize_runs(const std::vector<DiagnosticEvent>& window, std::uint64_t now,
                                       std::size_t limit);

// The run summaries of the journal window, at most `limit` clamped to 1..50.
std::vector<RunSummary> runs(const config::Workspace& ws, std::size_t limit);

DiagnosticStats stats(const config::Workspace& ws);
// The statistics of a window already read (newest first).
DiagnosticStats stats_of(const std::vector<DiagnosticEvent>& window, const config::Workspace& ws);

// A run's end written after the fact: the terminal, non-retryable event
// without deadline with which both the stale-run sweep and the archiving of
// incidents close a run.
struct RunClosing {
    std::string_view component;
    std::string_view level;
    std::string_view code;
    std::string message;
    std::string_view run_id;
    std::optional<std::string_view> project_id;
    std::string_view state;
};
Result<void> record_closing(const config::Workspace& ws, const RunClosing& closing);

// Appends one terminal "deadline_expired_resolved" event for every stale run
// among the 50 most recently updated; returns how many were appended, or the
// message of the first failed write (earlier closings stay written).
Result<std::uint64_t> resolve_stale_runs(const config::Workspace& ws);

}  // namespace vorlane::diagnostics

#pragma once
// The diagnostic health score: stale runs, open incidents and the frequency
// of error events condensed into one verdict with its French reasons.

#include <cstdint>
#include <string>
#include <vector>

#include "diagnostics/journal.hpp"
#include "diagnostics/runs.hpp"
#include "workspace/config.hpp"

namespace vorlane::diagnostics {

struct DiagnosticHealth {
    std::uint8_t score = 100;
    bool healthy = true;
    std::uint64_t open_incidents = 0;
    std::uint64_t stale_runs = 0;
    std::uint64_t recent_errors = 0;
    std::vector<std::string> reasons;
};

// The health of a journal given its window (the 200 newest events) and its
// 200 newest error events, both newest first, at the second `now`.
DiagnosticHealth health_of(const std::vector<DiagnosticEvent>& window, const std::vector<DiagnosticEvent>& errors,
                           std::uint64_t now);

// The health of the workspace's journal, read in one pass; never fails.
DiagnosticHealth health_score(const config::Workspace& ws);

// The journal statistics and the health, both from one pass over the journal.
struct JournalStatus {
    DiagnosticStats stats;
    DiagnosticHealth health;
};
JournalStatus journal_status(const config::Workspace& ws);

}  // namespace vorlane::diagnostics

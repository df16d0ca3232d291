#pragma once
// The Diagnostic view's commands: the one-read snapshot, the health score,
// and the two maintenance actions on the journal.

#include <cstdint>

#include "records.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace vorlane::desktop {

// The diagnostic snapshot view, unchanged.
json::Json diagnostic_snapshot();
DiagnosticsHealthDto diagnostics_health();
Result<std::uint64_t> diagnostics_prune_stale();
Result<std::uint64_t> diagnostics_archive_incidents();

}  // namespace vorlane::desktop

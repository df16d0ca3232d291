#pragma once
// Pilot-loop events as journal events. Prompts, answers, gate commands and
// their output never reach the journal; only reasons and error texts do,
// redacted by the journal.

#include <optional>
#include <string_view>

#include "pilot/loop.hpp"
#include "support/result.hpp"
#include "workspace/config.hpp"

namespace vorlane::diagnostics {

Result<void> record_pilot_event(const config::Workspace& ws, std::string_view run_id,
                                std::optional<std::string_view> project_id, std::optional<std::string_view> agent,
                                const pilot::Event& event);

}  // namespace vorlane::diagnostics

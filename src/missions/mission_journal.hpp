#pragma once
// Team-mission events as journal events: contributions and syntheses never
// reach the journal, only their states and error texts.

#include <optional>
#include <string_view>

#include "missions/runner_event.hpp"
#include "support/result.hpp"
#include "workspace/config.hpp"

namespace vorlane::diagnostics {

Result<void> record_runner_event(const config::Workspace& ws, std::string_view mission_id,
                                 std::optional<std::string_view> project_id, const runner::Event& event);

}  // namespace vorlane::diagnostics

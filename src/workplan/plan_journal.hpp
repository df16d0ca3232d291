#pragma once
// Work Plan events as journal events: task ids, agents and reasons pass;
// targets, objectives and gate output never do.

#include <optional>
#include <string_view>

#include "support/result.hpp"
#include "workplan/plan_event.hpp"
#include "workspace/config.hpp"

namespace vorlane::diagnostics {

Result<void> record_plan_event(const config::Workspace& ws, std::string_view run_id,
                               std::optional<std::string_view> project_id, const orchestrator::PlanEvent& event);

}  // namespace vorlane::diagnostics

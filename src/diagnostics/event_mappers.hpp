#pragma once
// Turns the progress events that runs hand to their observers into journal
// events. This is where the journal's privacy holds for runs: prompts,
// answers, gate commands and outputs, tmux targets, findings, paths,
// contributions and syntheses never pass; only reasons and error texts do,
// redacted.

#include <optional>
#include <string_view>

#include "missions/runner_event.hpp"
#include "pilot/loop.hpp"
#include "support/result.hpp"
#include "workplan/plan_event.hpp"
#include "workspace/config.hpp"

namespace vorlane::diagnostics {

Result<void> record_plan_event(const config::Workspace& ws, std::string_view run_id,
                               std::optional<std::string_view> project_id, const orchestrator::PlanEvent& event);

Result<void> record_pilot_event(const config::Workspace& ws, std::string_view run_id,
                                std::optional<std::string_view> project_id, std::optional<std::string_view> agent,
                                const pilot::Event& event);

Result<void> record_runner_event(const config::Workspace& ws, std::string_view mission_id,
                                 std::optional<std::string_view> project_id, const runner::Event& event);

}  // namespace vorlane::diagnostics

#pragma once
// Which agents may work on a plan task, in the order the run loop tries them.
// "budget" routing lets the declared budgets pick the first agent and ranks
// the others by observed quota; any other routing keeps the task's own agent
// first and its fallbacks in plan order. Agents already tried for the task
// always come last, and the continuation policy decides whether another cloud
// agent (bound to a pane) or a local agent may take over.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "workplan/format.hpp"
#include "workplan/plan_config.hpp"
#include "workplan/plan_state.hpp"

namespace vorlane::orchestrator {

// The candidate agents' short names (ASCII lower case), possibly none. A
// missing or unreadable budgets file counts as no budgets.
std::vector<std::string> task_candidates(const PlanConfig& settings, const workplan::PlanTask& task,
                                         const PlanState& state);

// 0 (healthy, unlimited) to 4 (exhausted) from the agent's execution profile;
// 1 when the settings hold none for it. 4 removes it from budget routing.
std::uint8_t quota_priority(const PlanConfig& settings, std::string_view agent);

// The French reason shown when `agent` is used for the task.
std::string route_reason(const PlanConfig& settings, const workplan::PlanTask& task, std::string_view agent);

}  // namespace vorlane::orchestrator

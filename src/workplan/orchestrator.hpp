#pragma once
// The plan run loop: runs one Work Plan from its first task to its end, one
// task at a time in dependency order, each through the pilot loop in the pane
// of an agent chosen by the routing, handing a failed attempt over to the next
// candidate where the failure allows it, and keeping a state on disk from
// which an interrupted run can be resumed.

#include "workplan/plan_config.hpp"
#include "workplan/plan_report.hpp"
#include "workplan/task_launch.hpp"

namespace vorlane::orchestrator {

// Checks the settings, prepares (or resumes) the state, walks the tasks and
// ends with a report; every event goes to the observer on the caller's
// thread. The caller's settings are never changed. Never fails: a refusal is
// a report whose success flag is false and whose reason says why.
PlanReport execute_plan_with(const PlanConfig& settings, const TaskExecutor& executor, const PlanObserver& observer);

}  // namespace vorlane::orchestrator

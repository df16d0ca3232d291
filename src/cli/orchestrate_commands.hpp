#pragma once
// `vorlane orchestrate`: run, resume, stop and list Work Plan runs.

#include <optional>
#include <string>

#include "cli/entry.hpp"
#include "workplan/plan_event.hpp"

namespace vorlane {

// orchestrate <run|resume|stop|history> …
CmdResult cmd_orchestrate(const Args& args);

// The progress line printed for a plan event (empty for the pilot's start and stop).
std::string plan_event_line(const orchestrator::PlanEvent& event);

}  // namespace vorlane

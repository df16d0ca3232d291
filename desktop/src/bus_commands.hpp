#pragma once
// The commands that face the workspace's file message bus: every message as
// one flow row, and one task handed to chosen agents as mission messages.

#include <string>
#include <vector>

#include "records.hpp"
#include "support/result.hpp"

namespace vorlane::desktop {

// Every direct then broadcast message file of the bus, sorted by the id at
// the end of its name; never fails (what cannot be read gives fewer rows or
// an empty row).
std::vector<FlowDto> bus_flows();

// Sends the task from "chef" to each agent under one new mission id. Only
// roster agents are accepted: a recipient becomes part of a file name and of
// the command line the agent is told to run.
Result<void> dispatch_task(const std::string& task, const std::vector<std::string>& agents);

}  // namespace vorlane::desktop

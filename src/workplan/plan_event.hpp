#pragma once
// The events a Work Plan run hands to its observer, one at a time and in order.

#include <cstdint>
#include <string>
#include <variant>

#include "pilot/loop.hpp"

namespace vorlane::orchestrator {

struct PlanStarted {
    std::string run_id;
    std::uint64_t total_tasks = 0;
    bool resumed = false;
};
struct TaskSkipped {
    std::string task;
    std::string detail;
};
struct TaskStarted {
    std::string task;
    std::string agent;
    std::string target;  // the tmux target: shown, never journaled
    std::uint32_t attempt = 0;
};
struct TaskRouted {
    std::string task;
    std::string declared_agent;
    std::string agent;
    std::string reason;
};
struct TaskFailover {
    std::string task;
    std::string from_agent;
    std::string to_agent;
    std::string reason;
    std::uint32_t attempt = 0;  // the attempt that just ended
};
struct Pilot {
    std::string task;
    pilot::Event event;
};
struct TaskFinished {
    std::string task;
    std::string reason;
    std::uint32_t turns = 0;
    bool success = false;
};
struct PlanFinished {
    std::string run_id;
    std::uint64_t completed_tasks = 0;
    std::uint64_t total_tasks = 0;
    bool success = false;
};

using PlanEvent =
    std::variant<PlanStarted, TaskSkipped, TaskStarted, TaskRouted, TaskFailover, Pilot, TaskFinished, PlanFinished>;

}  // namespace vorlane::orchestrator

#pragma once
// The Plans view's engine: a Work Plan read and checked, its agents' panes
// checked, then run task by task by the orchestrator under the plan slot,
// every plan event journaled and sent to the page as "orchestrator:event";
// and the plan preview and history of the view.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app.hpp"
#include "records.hpp"
#include "requests.hpp"
#include "slots.hpp"
#include "support/result.hpp"
#include "workplan/format.hpp"
#include "workplan/plan_event.hpp"
#include "workspace/config.hpp"

namespace vorlane::desktop {

// Starts a new run, resumes `resumeRunId`, or runs under the plan slot that
// another command reserved for `reservedRunId`. A plan that ends red,
// suspended or refused by the orchestrator is a result, not an error.
Result<PlanRunDto> orchestrator_start(AppHandle& app, EngineSlots& slots, const PlanStartRequest& request);

// The same run (resumed or started under `reservedRunId`) for a build that
// holds the plan slot for its run id: the slot is left to it, to free once
// it has recorded the outcome, so that no one takes the build for one that a
// dead process left; a stop asked since it took the slot is kept.
Result<PlanRunDto> orchestrator_run_held(AppHandle& app, EngineSlots& slots, const PlanStartRequest& request);

// Both human approvals a desktop plan must require: "write_files" and
// "execute_commands", each matched trimmed and ignoring ASCII case.
Result<void> validate_plan_approval_contract(const workplan::WorkPlan& plan);

// Journals each plan event and sends it to the page as "orchestrator:event",
// counting the tasks completed so far in this run.
class PlanObserver {
public:
    PlanObserver(config::Workspace ws, std::string run_id, std::optional<std::string> project,
                 std::uint64_t total_tasks, bool resume, EventSink& sink)
        : ws_(std::move(ws)), run_id_(std::move(run_id)), project_(std::move(project)), total_tasks_(total_tasks),
          resume_(resume), sink_(sink) {}
    void operator()(const orchestrator::PlanEvent& event);

private:
    config::Workspace ws_;
    std::string run_id_;
    std::optional<std::string> project_;
    std::uint64_t total_tasks_;
    bool resume_;
    EventSink& sink_;
    std::uint64_t completed_ = 0;
};

// Reads and checks a plan without running it or touching the workspace.
Result<PlanPreviewDto> orchestrator_preview(const std::string& plan_path);

// The 12 plan states updated last, newest first.
std::vector<PlanStateDto> orchestrator_history();

}  // namespace vorlane::desktop

#pragma once
// The recovery panel of a kept build: whether it waits and why, which worker
// panes could take it over, whether it may be resumed now by hand or under the
// project's autonomy grant, what the continuation policy advises, and one
// sentence that sums it up; and the abandonment of a kept build.

#include <cstdint>
#include <filesystem>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "diagnostics/continuity.hpp"
#include "records.hpp"
#include "requests.hpp"
#include "slots.hpp"
#include "support/result.hpp"
#include "workspace/config.hpp"
#include "workspace/execution_profile.hpp"

namespace vorlane::desktop {

// Lower is better: healthy and unlimited 0, unknown 1, low 2, critical 3,
// exhausted 4.
int quota_priority(execution_profile::QuotaState state);

// Of the profiles under quota pressure (low, critical, exhausted), the one
// under the most; the later one on a tie. None when no profile is under
// pressure.
std::optional<execution_profile::ExecutionProfile> most_pressed_profile(
    const std::vector<execution_profile::ExecutionProfile>& profiles);

// What a kept build has done so far, for its journey: the plan evidence of
// its run, or nothing done out of the expected tasks of its Work Plan.
struct BuildFigures {
    std::uint64_t completed = 0;
    std::uint64_t total = 0;
    std::uint32_t gate_runs = 0;
    std::optional<std::string> failed_task;
    std::optional<std::string_view> failed() const {
        return failed_task ? std::optional<std::string_view>(*failed_task) : std::nullopt;
    }
};
BuildFigures build_figures(const config::Workspace& ws, const continuity::ContinuityState& state);

// The view of a state (the idle view without one) at `now`.
Result<OrchRecoveryDto> recovery_dto(EngineSlots& slots, const config::Workspace& ws,
                                     const std::optional<continuity::ContinuityState>& state, std::uint64_t now);

// The number of tasks of the build's Work Plan; 0 when it cannot be read.
std::uint64_t continuity_expected_tasks(const config::Workspace& ws, const continuity::ContinuityState& state);

// The panes of the machine that run one of `agents` in `folder` (or below)
// and whose client is a ready, managed write worker, in listing order; a
// pane that cannot be inspected is left out.
struct WorkerPane {
    std::string agent;
    std::string pane_id;
    execution_profile::ExecutionProfile profile;
};
Result<std::vector<WorkerPane>> write_worker_panes(const std::filesystem::path& folder,
                                                   const std::vector<std::string>& agents);

// One ready, managed write worker per required agent, in the project's
// folder: the pane under the least quota pressure, then the most preferred
// by the policy, then the first listed; sorted by agent.
Result<std::vector<PlanTargetRequest>> recovery_targets(const config::Workspace& ws,
                                                        const continuity::ContinuityState& state);

// True when no pilot loop or consultation runs and the plan slot is empty or
// holds this run; a broken slot counts as busy.
bool recovery_engine_available(EngineSlots& slots, std::string_view run_id);

// The page's commands: the view of the newest open build, and its
// abandonment (a stop request when it runs in this process).
Result<OrchRecoveryDto> orch_recovery_status(EngineSlots& slots);
Result<OrchRecoveryDto> orch_recovery_cancel(EngineSlots& slots, std::string_view run_id);

}  // namespace vorlane::desktop

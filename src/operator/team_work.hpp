#pragma once
// What puts an execution's team to work and tells where its panes stand: the
// availability of the panes that the contract binds, the consultation's team
// mission and each task of the build. The headless executor drives the tmux
// clients; the recovery tests of the executor, which kill it between its
// writes, put quick stand-ins in their place so that only the records move.

#include <functional>
#include <memory>

#include "missions/runner.hpp"
#include "operator/availability.hpp"
#include "support/result.hpp"
#include "workplan/task_launch.hpp"
#include "workspace/bus.hpp"
#include "workspace/config.hpp"
#include "workspace/mission.hpp"

namespace vorlane::operator_execution {

struct TeamWork {
    std::function<operator_::OperatorAvailabilitySnapshot(const config::Workspace&)> availability;
    std::function<Result<runner::RunResult>(const config::Workspace&, const bus::Bus&, const mission::Mission&,
                                            const runner::MissionRuntime&, const runner::Observer&)>
        consult;
    std::shared_ptr<const orchestrator::TaskExecutor> tasks;
};

// The tmux clients: the observed panes, the team mission in them and the
// pilot loop in each task's pane.
TeamWork tmux_team_work();

// The process's team work, the tmux clients unless replaced.
TeamWork& team_work();

}  // namespace vorlane::operator_execution

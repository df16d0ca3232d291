/*
 * Wires the tmux implementations into one process-wide TeamWork, built on the first call and
 * returned by reference, so a replaced field affects later callers.
 */
#include "operator/team_work.hpp"

namespace vorlane::operator_execution {

TeamWork tmux_team_work() {
    TeamWork work;
    work.availability = [](const config::Workspace& ws) { return operator_::observe_availability(ws); };
    work.consult = runner::run_mission_with_runtime;
    work.tasks = std::make_shared<const orchestrator::TmuxTaskExecutor>();
    return work;
}

TeamWork& team_work() {
    static TeamWork work = tmux_team_work();
    return work;
}

}  // namespace vorlane::operator_execution

#pragma once
// Before a team mission reaches anyone: who serves each place of the team
// (a cloud agent whose declared budget runs low gives way to a local model,
// except when the user bound the panes explicitly), and whether the team can
// be reached as configured.

#include <optional>
#include <string>
#include <vector>

#include "missions/contributions.hpp"
#include "support/result.hpp"
#include "workspace/agent.hpp"
#include "workspace/budget.hpp"
#include "workspace/mission.hpp"

namespace vorlane::runner {

// A cloud agent keeps its place while at least this much of its declared budget is left.
inline constexpr std::uint64_t MIN_REMAINING_BUDGET = 5000;

// The agent that serves the named agent's place: itself in preflight mode;
// otherwise the budget routing between it and (for a cloud agent) the first
// local agent of the roster with a model tag.
std::optional<agent::Agent> select_agent_for_runtime(const agent::Agent& named, const std::vector<budget::Budget>& budgets,
                                                     const MissionRuntime& runtime);

// Every member must be a roster agent; in preflight mode every cloud member
// needs a pane of its own whose client can take a consultation.
Result<void> preflight_runtime(const mission::Mission& mission, const MissionRuntime& runtime);

// Outside preflight mode, each cloud member that keeps its place (the budget
// routing does not hand it to a local model) is reached through a tmux
// session: while tmux's server cannot be reached, one notice for each such
// member, once, in list order: "{agent} : aucun serveur tmux ne tourne : …"
// (or the server's refusal). The mission goes on: a notice is no failure.
std::vector<std::string> tmux_member_notices(const mission::Mission& mission, const std::vector<budget::Budget>& budgets,
                                             const MissionRuntime& runtime);

// Every distinct local model of the mission, the synthesis model included,
// must be available on the local model server.
Result<void> preflight_local_models(const mission::Mission& mission, const std::string& synthesis_model);

}  // namespace vorlane::runner

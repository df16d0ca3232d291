#pragma once
// The fallback ladder: given an agent's current execution profile and the
// profiles that could take over, recommend how to continue under the
// continuation policy. It only recommends; it never launches or reconfigures
// a client.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "workspace/continuation_policy.hpp"
#include "workspace/execution_profile.hpp"

namespace vorlane::execution_profile {

// The ladder's steps, in order.
enum class ContinuationAction : std::uint8_t { Keep, LowerEffort, SwitchModel, SwitchAgent, SwitchLocal, WaitForReset };

// "keep", "lower_effort", "switch_model", "switch_agent", "switch_local", "wait_for_reset".
std::string_view to_string(ContinuationAction action);

// The French reason given with each action.
std::string_view reason_of(ContinuationAction action);

struct ContinuationChoice {
    std::string reason;
    std::optional<ExecutionProfile> target;  // absent for wait_for_reset
    bool requires_human_or_adapter_confirmation = false;
    bool executable_now = false;
    ContinuationAction action = ContinuationAction::WaitForReset;
};

// The policy's four allow flags and the minimum effort of the task
// (Unknown: no minimum).
struct LadderSettings {
    bool allow_lower_effort = false;
    bool allow_model_switch = false;
    bool allow_agent_switch = false;
    bool allow_local = false;
    EffortLevel minimum_effort = EffortLevel::Unknown;
};

// Applies the ladder to the current profile and the given candidates.
ContinuationChoice choose_continuation(const ExecutionProfile& current,
                                       const std::vector<ExecutionCandidate>& candidates,
                                       const LadderSettings& settings);

// Builds the candidates (observed profiles, declared profiles and, when the
// policy lets the launching adapter confirm mode changes, the same profile one
// effort step lower) and the settings for the task, then applies the ladder.
ContinuationChoice recommend_continuation(const ExecutionProfile& current,
                                          const std::vector<ExecutionProfile>& observed,
                                          const ContinuationPolicy& policy,
                                          const std::set<std::string>& available_agents, std::string_view task_class,
                                          std::string_view role);

}  // namespace vorlane::execution_profile

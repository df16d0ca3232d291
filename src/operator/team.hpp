#pragma once
// The team of a request: the default team proposed when the client names
// none, the normalised team that is stored, and the one exact pane that each
// cloud agent of the team will be driven in. Pure computations over the
// roster, the project profile and an availability snapshot.

#include <string>
#include <string_view>
#include <vector>

#include "operator/availability.hpp"
#include "support/result.hpp"
#include "workspace/projects.hpp"

namespace vorlane::operator_ {

struct OperatorTargetBinding {
    std::string agent;
    std::string target;  // session:window.pane
    friend bool operator==(const OperatorTargetBinding&, const OperatorTargetBinding&) = default;
};

// At most 3 agents that can work on the project now (4 under
// "consult_then_build": three cloud workers and one local agent), chosen in
// the profile's preference order then the fixed fallback order, returned
// sorted. Never fails; empty is a valid answer.
std::vector<std::string> recommended_agents(const projects::ProjectProfile& profile, std::string_view intent,
                                            const OperatorAvailabilitySnapshot& snapshot);

// The requested names (or the preferred agents, then qwen, zudar and codex)
// lower-cased, cleaned, checked against the roster and the team rules, at
// most 6, sorted.
Result<std::vector<std::string>> select_agents(const std::vector<std::string>& preferred_agents,
                                               const std::vector<std::string>& requested, std::string_view intent);

// One binding per cloud agent of the team, sorted by agent; the first
// failure ends it.
Result<std::vector<OperatorTargetBinding>> target_bindings(std::string_view project_id,
                                                           const std::vector<std::string>& team,
                                                           std::string_view intent,
                                                           const OperatorAvailabilitySnapshot& snapshot);

}  // namespace vorlane::operator_

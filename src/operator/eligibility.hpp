#pragma once
// Whether a configured project, a team of agents and an intent can take an
// Operator request right now, from the project profile, the roster and an
// availability snapshot; every "no" is explained by a sorted blocker code.
// Computed, never stored; reads two things of the file system (the project
// check and the project's ".git") and never fails.

#include <string>
#include <string_view>
#include <vector>

#include "operator/availability.hpp"
#include "support/json.hpp"
#include "support/result.hpp"
#include "workspace/config.hpp"
#include "workspace/agent.hpp"
#include "workspace/projects.hpp"

namespace vorlane::operator_ {

inline constexpr std::string_view kEligibilitySchema = "vorlane.operator.eligibility.v1";

struct OperatorAgentEligibility {
    std::string id;
    std::string kind;   // "subscription", "local" or "excluded"
    std::string state;  // the aggregated state word
    bool consultation_ready = false;
    bool write_ready = false;
    bool managed_worker = false;
    bool project_bound = false;

    json::OrderedJson to_json() const;
};

struct OperatorEligibility {
    std::string schema;
    std::string project_id;
    std::string intent;
    std::vector<std::string> selected_agents;
    bool configured = false;
    bool profile_valid = false;
    bool git_ready = false;
    bool write_scope_ready = false;
    bool gates_ready = false;
    bool synthesis_ready = false;
    bool consult_ready = false;
    bool build_ready = false;
    bool write_mode_ready = false;
    bool eligible = false;
    std::vector<std::string> blocker_codes;
    std::vector<OperatorAgentEligibility> agents;

    json::OrderedJson to_json() const;
};

// The kind word of a roster kind.
std::string_view kind_word(agent::AgentKind kind);

// One row merging every availability row of the agent (in the project, for
// a cloud agent).
OperatorAgentEligibility aggregate_agent(const OperatorAvailabilitySnapshot& snapshot, std::string_view project_id,
                                         const agent::Agent& agent);

// The availability rows that are an eligible target of the cloud agent in
// the project: a managed worker that can build under "consult_then_build", a
// manual session under any other intent.
std::vector<const OperatorAgentAvailability*> eligible_targets(const OperatorAvailabilitySnapshot& snapshot,
                                                               std::string_view project_id, std::string_view agent,
                                                               std::string_view intent);

OperatorEligibility eligibility(const projects::ProjectProfile& profile, const std::vector<std::string>& selected,
                                std::string_view intent, const OperatorAvailabilitySnapshot& snapshot);

// Refused, by the sentence of `pilot::workspace_apart_from_project`, when the
// workspace `ws` and the project's folder overlap: asked before a request or
// an execution is written, so that nothing of it lands among the person's
// files.
Result<void> workspace_apart(const config::Workspace& ws, const projects::ProjectProfile& profile);

}  // namespace vorlane::operator_

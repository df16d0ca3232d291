#pragma once
// The Work Plan that turns a sealed consultation into a construction: an
// implementer, an independent reviewer and, when a third bound worker exists,
// a validator, written once as an ordinary Work Plan file under
// "operator/executions/plans" and read back when an interrupted build resumes.

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "operator/execution.hpp"
#include "operator/team.hpp"
#include "support/result.hpp"
#include "workplan/build_plan_text.hpp"
#include "workspace/projects.hpp"

namespace vorlane::operator_execution {

// Agent short name → exact tmux target, one entry per worker bound by the GO.
using BoundTargets = workplan::BoundAgents;

// The targets of the contract's bindings.
BoundTargets bound_targets(const std::vector<operator_::OperatorTargetBinding>& bindings);

using workplan::kImplementerOrder;
using workplan::kReviewerOrder;
using workplan::kValidatorOrder;
using workplan::plan_array;
using workplan::plan_string;

// The longest part of the consultation's synthesis, in characters, that the
// implementation objective quotes.
inline constexpr std::size_t kContextChars = 3000;

// The first name of `order` that is bound and is not `excluded`; failing
// that, the first bound name (in the map's order) that is not `excluded`.
std::optional<std::string> choose_agent(const BoundTargets& targets, std::span<const std::string_view> order,
                                        std::optional<std::string_view> excluded = std::nullopt);

struct BuildTeam {
    std::string implementer;
    std::string reviewer;
    std::optional<std::string> validator;
};

// The implementer, the independent reviewer and the optional validator.
Result<BuildTeam> build_team(const BoundTargets& targets);
// The bound names, in the implementer order, other than `agent`.
std::vector<std::string> fallback_agents(const BoundTargets& targets, std::string_view agent);

// The project's gates and allowed paths must come back from the Work Plan
// reader exactly as the GO sealed them: the reader splits lists at every
// comma, keeps no double quote and writing collapses white space.
Result<void> check_transcribable(const projects::ProjectProfile& profile);

// The whole plan text, line by line, each line ended by a line feed.
std::string build_plan_text(const BoundTargets& targets, const BuildTeam& team, std::string_view mission,
                            std::string_view synthesis, const projects::ProjectProfile& profile);

// "operator/executions/plans/<id>.toml", relative to the workspace root.
std::string plan_relative_path(std::string_view execution_id);

// Writes the plan once: "destination deja presente" when anything is there.
Result<void> store_plan_file(const std::filesystem::path& root, std::string_view relative, std::string_view text);

// A journey authorization of a build that the execution never recorded (its
// executor died between the two writes) is released: the journey goes back
// to "consulted". Nothing to do otherwise.
Result<void> release_unrecorded_authorization(const std::filesystem::path& root, const OperatorExecution& execution);

// Generates, stores and runs the build of a consulted execution; the record
// as the build run leaves it. A project whose gates or paths the plan cannot
// carry leaves the execution paused with the reason, and no plan.
Result<OperatorExecution> start_build(const std::filesystem::path& root, const OperatorExecution& execution,
                                      const projects::ProjectProfile& profile,
                                      const std::filesystem::path& project_root, const BoundTargets& targets,
                                      std::string_view mission, std::string_view synthesis);

}  // namespace vorlane::operator_execution

#pragma once
// Work Plan files: a mission as a list of dependent tasks, each handed to one
// agent and closed by gate commands. The file only looks like TOML: key =
// value lines, one "[[tasks]]" header per task, "#" comment lines, quoted
// texts and bracketed lists on one line, and nothing else (no escapes, no
// values over several lines, no trailing comments, no other headers).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlane::workplan {

// One task block. Every field holds the value a block without the key gives.
struct PlanTask {
    std::string id;
    std::string role;
    std::string agent;
    std::optional<std::string> input;   // never an empty text when present
    std::optional<std::string> output;
    std::optional<std::string> target;  // tmux target of the agent's pane
    std::string routing;                // "fixed" or "budget"; empty counts as "fixed"
    std::optional<std::string> objective;
    std::uint32_t max_turns = 0;        // 0: not given
    std::string task_class;             // "simple" or "hard"; empty counts as "hard"
    std::vector<std::string> depends_on;
    std::vector<std::string> allowed_paths;  // empty: the plan's list applies
    std::vector<std::string> fallback_agents;
    std::vector<std::string> gate;           // empty: the plan's gate applies
    bool require_agent_run = false;
};

// One parsed Work Plan.
struct WorkPlan {
    std::string version;
    std::string mission;
    std::vector<std::string> gate;
    std::vector<std::string> allowed_paths;
    std::uint64_t cloud_tokens_max = 0;
    std::uint64_t max_duration_min = 0;
    std::uint64_t budget_threshold = 0;
    std::vector<std::string> require_human_approval;
    std::vector<PlanTask> tasks;  // in file order
};

// Reads the whole text of a Work Plan. Never fails: a line it cannot use is
// skipped, a value it cannot read leaves the field's default.
WorkPlan parse(std::string_view text);

// What an agent is asked to do for a task that states no objective: the
// mission, the task id and role, then its input and expected output when given.
std::string default_objective(const WorkPlan& plan, const PlanTask& task);

// A raw value as a text: white space trimmed, then every leading and every
// trailing double quote removed.
std::string unq(std::string_view raw);

}  // namespace vorlane::workplan

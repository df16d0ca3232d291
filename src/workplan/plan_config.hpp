#pragma once
// The settings of one Work Plan run. Every caller builds them field by field;
// `validate` checks them before anything is written.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"
#include "workplan/format.hpp"
#include "workspace/continuation_policy.hpp"
#include "workspace/execution_profile.hpp"

namespace vorlane::orchestrator {

class RunPanes;

// The most turns a task may be given by default.
inline constexpr std::uint32_t kMaxDefaultTurns = 20;

struct PlanConfig {
    std::string run_id;
    std::filesystem::path project;  // the project folder
    std::filesystem::path home;     // the workspace root
    workplan::WorkPlan plan;
    execution_profile::ContinuationPolicy policy;
    std::optional<std::string> project_name;  // absent: the project folder's last component
    std::chrono::nanoseconds total_timeout{};
    std::chrono::nanoseconds turn_timeout{};
    std::chrono::nanoseconds gate_timeout{};
    std::chrono::nanoseconds settle_for{};
    std::chrono::nanoseconds poll_every{};
    std::map<std::string, std::string> targets;  // agent short name → tmux target; only agents of the plan
    std::map<std::string, execution_profile::ExecutionProfile> profiles;
    // The panes of the run's agents, each resolved once for the run (see
    // `RunPanes`); a run gets its own as it starts, a resume a new one.
    std::shared_ptr<RunPanes> panes;
    std::uint32_t default_max_turns = 0;
    bool resume = false;
    bool git_boundary = false;
    bool refresh_observed_profiles = false;
    // Whether the run's end leaves its observation in the usage ledger. The
    // Operator records its builds itself, once per execution; a resume of a
    // run that already ended with its observation records none.
    bool record_usage = true;
    // Whether the run removes a stop file left by an earlier request once it
    // holds its run id, and its own once it has ended (the command line's
    // runs): removed under the run's lease, a pending request of another
    // live run of the same id is never lost.
    bool clear_stop_request = false;
    // Called after each durable write of the run (its state, a receipt, its
    // usage observation) with what was written: "state", "receipt",
    // "usage"; and with "prompt" right after the last keystroke of a prompt
    // typed into an agent's pane. Empty in the programs; a test stops the
    // run there.
    std::function<void(std::string_view)> after_write;

    // The first failed check as its French message; writes nothing.
    Result<void> validate() const;
};

// The name a run gives its project: the last component of the canonical
// project folder (invalid UTF-8 replaced); none for the root folder.
std::optional<std::string> project_name_of(const std::filesystem::path& canonical_project);

}  // namespace vorlane::orchestrator

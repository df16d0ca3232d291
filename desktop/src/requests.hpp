#pragma once
// The request records that commands take from the page's argument object
// (under `request`, `targets` or `state`), read by `wire::read_value` before
// the command's body runs: keys in the field order below, undeclared keys
// skipped, optional values none when absent or null, and only
// `authorizationToken` taking a value (the empty text) when absent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "wire.hpp"

namespace vorlane::desktop {

using wire::field;
using wire::field_or_default;

// One agent bound to one exact tmux pane.
struct OrchTargetRequest {
    static constexpr std::string_view kName = "OrchTargetRequest";
    std::string agent;
    std::string target;

    static constexpr auto fields() {
        return std::tuple{field("agent", &OrchTargetRequest::agent), field("target", &OrchTargetRequest::target)};
    }
};

// A build that the user authorises from the sealed consultation, then runs.
struct OrchBuildRequest {
    static constexpr std::string_view kName = "OrchBuildRequest";
    std::string task;
    std::string synthesis;
    std::string project_id;
    std::string consultation_id;
    std::vector<std::string> agents;
    std::vector<OrchTargetRequest> targets;
    std::string authorization_token;  // empty when absent

    static constexpr auto fields() {
        return std::tuple{field("task", &OrchBuildRequest::task),
                          field("spec", &OrchBuildRequest::synthesis),
                          field("projectId", &OrchBuildRequest::project_id),
                          field("consultationId", &OrchBuildRequest::consultation_id),
                          field("agents", &OrchBuildRequest::agents),
                          field("targets", &OrchBuildRequest::targets),
                          field_or_default("authorizationToken", &OrchBuildRequest::authorization_token)};
    }
};

// One bounded pilot loop of one agent in one pane; every key is required.
struct PilotStartRequest {
    static constexpr std::string_view kName = "PilotStartRequest";
    std::string agent;
    std::string target;
    std::string project;
    std::string objective;
    std::vector<std::string> allowed_paths;
    std::vector<std::string> gate_commands;
    std::uint32_t max_turns = 0;
    std::uint64_t total_timeout_secs = 0;
    std::uint64_t turn_timeout_secs = 0;
    std::uint64_t gate_timeout_secs = 0;
    std::uint64_t settle_secs = 0;

    static constexpr auto fields() {
        return std::tuple{field("agent", &PilotStartRequest::agent),
                          field("target", &PilotStartRequest::target),
                          field("project", &PilotStartRequest::project),
                          field("objective", &PilotStartRequest::objective),
                          field("allowedPaths", &PilotStartRequest::allowed_paths),
                          field("gateCommands", &PilotStartRequest::gate_commands),
                          field("maxTurns", &PilotStartRequest::max_turns),
                          field("totalTimeoutSecs", &PilotStartRequest::total_timeout_secs),
                          field("turnTimeoutSecs", &PilotStartRequest::turn_timeout_secs),
                          field("gateTimeoutSecs", &PilotStartRequest::gate_timeout_secs),
                          field("settleSecs", &PilotStartRequest::settle_secs)};
    }
};

// One agent of a plan bound to one tmux pane.
struct PlanTargetRequest {
    static constexpr std::string_view kName = "PlanTargetRequest";
    std::string agent;
    std::string target;

    static constexpr auto fields() {
        return std::tuple{field("agent", &PlanTargetRequest::agent), field("target", &PlanTargetRequest::target)};
    }
};

// One run of a Work Plan, new or resumed.
struct PlanStartRequest {
    static constexpr std::string_view kName = "PlanStartRequest";
    std::string plan_path;
    std::string project;
    std::vector<PlanTargetRequest> targets;
    std::optional<std::string> resume_run_id;
    std::optional<std::string> reserved_run_id;
    std::optional<std::string> expected_policy_sha256;
    std::uint32_t max_turns = 0;
    std::uint64_t total_timeout_secs = 0;
    std::uint64_t turn_timeout_secs = 0;
    std::uint64_t gate_timeout_secs = 0;
    std::uint64_t settle_secs = 0;

    static constexpr auto fields() {
        return std::tuple{field("planPath", &PlanStartRequest::plan_path),
                          field("project", &PlanStartRequest::project),
                          field("targets", &PlanStartRequest::targets),
                          field("resumeRunId", &PlanStartRequest::resume_run_id),
                          field("reservedRunId", &PlanStartRequest::reserved_run_id),
                          field("expectedPolicySha256", &PlanStartRequest::expected_policy_sha256),
                          field("maxTurns", &PlanStartRequest::max_turns),
                          field("totalTimeoutSecs", &PlanStartRequest::total_timeout_secs),
                          field("turnTimeoutSecs", &PlanStartRequest::turn_timeout_secs),
                          field("gateTimeoutSecs", &PlanStartRequest::gate_timeout_secs),
                          field("settleSecs", &PlanStartRequest::settle_secs)};
    }
};

// One local construction behind a gate; a none is replaced by the command's
// own default, not by the reader.
struct LocalConstructUiRequest {
    static constexpr std::string_view kName = "LocalConstructUiRequest";
    std::string project_path;
    std::string relative_path;
    std::string objective;
    std::optional<std::string> model;
    std::optional<std::string> gate;
    std::optional<std::uint32_t> max_turns;
    std::optional<bool> dry_run;

    static constexpr auto fields() {
        return std::tuple{field("projectPath", &LocalConstructUiRequest::project_path),
                          field("relativePath", &LocalConstructUiRequest::relative_path),
                          field("objective", &LocalConstructUiRequest::objective),
                          field("model", &LocalConstructUiRequest::model),
                          field("gate", &LocalConstructUiRequest::gate),
                          field("maxTurns", &LocalConstructUiRequest::max_turns),
                          field("dryRun", &LocalConstructUiRequest::dry_run)};
    }
};

// The last event of the Dozezariz view.
struct OrchUiEvent {
    static constexpr std::string_view kName = "OrchUiEvent";
    std::uint64_t timestamp = 0;
    std::string level;
    std::string code;
    std::string message;

    static constexpr auto fields() {
        return std::tuple{field("timestamp", &OrchUiEvent::timestamp), field("level", &OrchUiEvent::level),
                          field("code", &OrchUiEvent::code), field("message", &OrchUiEvent::message)};
    }
};

// The Dozezariz view's state, kept across restarts; also answered as saved.
struct OrchUiState {
    static constexpr std::string_view kName = "OrchUiState";
    std::string schema;
    std::string project_id;
    std::string task;
    std::vector<std::string> selected_agents;
    std::string status;
    std::uint64_t updated_at = 0;
    std::optional<OrchUiEvent> last_event;

    static constexpr auto fields() {
        return std::tuple{field("schema", &OrchUiState::schema),
                          field("projectId", &OrchUiState::project_id),
                          field("task", &OrchUiState::task),
                          field("selectedAgents", &OrchUiState::selected_agents),
                          field("status", &OrchUiState::status),
                          field("updatedAt", &OrchUiState::updated_at),
                          field("lastEvent", &OrchUiState::last_event)};
    }
};

}  // namespace vorlane::desktop

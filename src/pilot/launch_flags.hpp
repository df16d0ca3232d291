#pragma once
// How the official clients are told on their command line to run as
// write-capable workers with a chosen model and effort, and the pane mark
// that tells this system's workers apart.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace vorlane::pilot {

// The pane-level tmux user option that marks a worker pane.
inline constexpr std::string_view WORKER_MARK_OPTION = "@vorlane_worker";

// The mark's value for a write-capable worker of the agent: "write:{agent}",
// the agent name trimmed and lower-cased.
std::string worker_mark_value(std::string_view agent);

// The arguments that follow the client's executable for the agent "zudar",
// "codex" or "grok", with an optional model and an optional effort word (mode).
Result<std::vector<std::string>> official_client_profile_arguments(std::string_view agent,
                                                                   const std::optional<std::string>& model,
                                                                   const std::optional<std::string>& mode);

// 1 to 96 characters among ASCII letters, digits and "+-.:[]_"; otherwise
// "{label} de profil invalide".
Result<void> validate_profile_value(std::string_view value, std::string_view label);

// Whether the pane carries the worker mark of this agent; a pane without the
// option (or a pane tmux does not know) answers false.
Result<bool> tmux_worker_profile_matches(std::string_view target, std::string_view agent);

// The agent whose worker mark the pane carries ("write:{agent}"); none for a
// pane without a mark (or a pane tmux does not know).
Result<std::optional<std::string>> tmux_worker_mark_agent(std::string_view target);

}  // namespace vorlane::pilot

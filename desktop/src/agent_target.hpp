#pragma once
// The check every engine makes before it pastes a prompt into the pane that
// the page bound to an agent: the pane exists, runs that agent's client, is
// open in the chosen project and is ready for the kind of work asked. It only
// reads tmux and the project registry.

#include <filesystem>
#include <optional>
#include <string_view>

#include "support/result.hpp"

namespace vorlane::desktop {

// `target` is the pane id ("%" and digits). The first refusal, in the order:
// target syntax, pane listing, pane lookup, agent match, project folder (when
// given), registered project (when an id is given), client readiness. A
// client held back only by vorlane's own prompt left unsent in its composer
// passes: every road clears it, then judges the client again, before it
// types.
Result<void> validate_agent_target(std::string_view agent, std::string_view target, bool write_ready,
                                   const std::optional<std::filesystem::path>& project_folder,
                                   std::optional<std::string_view> project_id);

}  // namespace vorlane::desktop

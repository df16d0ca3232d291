#pragma once
// Worker sessions opened from the Dozezariz view: a dedicated tmux session
// "vorlane-{agent}-worker[-{project}]" running the official client of one
// cloud agent in a project's folder (or HOME), found again by its name on
// later launches; and the row of its pane once the client has left its
// start-up screen.

#include <chrono>
#include <optional>
#include <string>

#include "panes.hpp"
#include "records.hpp"
#include "slots.hpp"
#include "support/result.hpp"

namespace vorlane::desktop {

// The longest wait for a fresh client to leave its start-up screen.
inline constexpr auto kStartupWait = std::chrono::seconds(12);

Result<PilotPaneDto> orch_launch_session_blocking(EngineSlots& slots, const std::string& agent,
                                                  const std::optional<std::string>& project_id);

// The pane's row once its client shows more than a start-up screen, or as it
// is when the wait is over.
Result<PilotPaneDto> pane_dto_after_startup(const pilot::TmuxPaneInfo& pane);

}  // namespace vorlane::desktop

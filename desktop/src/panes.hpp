#pragma once
// The tmux panes of the machine as agent channels: one row per pane with its
// agent, project and client readiness, and the short-lived copy of the rows
// through which bursts of listings cost one tmux listing.

#include <chrono>
#include <optional>
#include <vector>

#include "pilot/pane_listing.hpp"
#include "records.hpp"
#include "slots.hpp"
#include "support/result.hpp"
#include "workspace/projects.hpp"

namespace vorlane::desktop {

// "{agent} · {model} · mode {mode} · quota {state}" of an observed profile
// ("modèle inconnu" and "défaut" when the client shows no model or mode): how
// the recovery view names each ready profile.
std::string execution_profile_label(const execution_profile::ExecutionProfile& profile);

// The row of one listed pane, its client inspected.
Result<PilotPaneDto> pane_dto_with_profiles(const pilot::TmuxPaneInfo& pane,
                                            const std::vector<projects::ProjectProfile>& profiles);

struct PilotPaneCache {
    std::vector<PilotPaneDto> rows;
    std::chrono::steady_clock::time_point built;
};

// The process-wide copy of the pane rows, empty at start.
BreakableMutex<std::optional<PilotPaneCache>>& pilot_pane_cache();

// Every pane as a row, from the copy while it is under two whole seconds old;
// a failed listing keeps the previous copy.
Result<std::vector<PilotPaneDto>> pilot_panes(BreakableMutex<std::optional<PilotPaneCache>>& cache);

// Drops the copy, so that the next listing sees a pane just opened.
void invalidate_pilot_pane_cache(BreakableMutex<std::optional<PilotPaneCache>>& cache);

}  // namespace vorlane::desktop

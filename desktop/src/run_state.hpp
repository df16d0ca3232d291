#pragma once
// The run-state events of the desktop's local runs (cooperation and arena):
// one diagnostic event per transition of a run, whose level and flags follow
// from the state word. Only ids, codes, states and fixed French texts are
// journaled, never a task, a prompt or an answer.

#include <cstdint>
#include <optional>
#include <string_view>

#include "workspace/config.hpp"

namespace vorlane::desktop {

// Writes the event; a journal that cannot take it is ignored.
void record_desktop_run_state(const config::Workspace& ws, std::string_view component, std::string_view code,
                              std::string_view run_id, std::string_view state, std::string_view message,
                              std::optional<std::uint64_t> deadline);

}  // namespace vorlane::desktop

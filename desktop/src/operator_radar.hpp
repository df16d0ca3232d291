#pragma once
// The radar of recent headless Operator executions: a headline, counters, one
// line per execution and the state of each task of its build plan. Reads the
// execution records and plan states only; never fails, writes nothing, and
// carries no task text, tmux target or personal path.

#include <cstdint>
#include <optional>

#include "support/json.hpp"

namespace vorlane::desktop {

// "vorlane.desktop.operator-radar.v2", every object's keys in byte order.
// The limit is 8 when absent, then kept within 1 to 30.
json::Json operator_execution_radar(std::optional<std::uint32_t> limit);

}  // namespace vorlane::desktop

#pragma once
// The bodies of the identity, roster, sessions and runtime readiness commands.

#include <vector>

#include "records.hpp"

namespace vorlane::desktop {

// The built-in agents in roster order; only cloud agents are not free.
std::vector<AgentInfo> roster_infos();

// The agent sessions of the workspace (no folder created), each online when
// it was last seen at most 30 seconds ago.
std::vector<SessionDto> session_rows();

// The runtime readiness as the page reads it; never fails.
RuntimeStatusDto runtime_status_blocking();

}  // namespace vorlane::desktop

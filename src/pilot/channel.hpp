#pragma once
// The channel through which the pilot loop talks to an agent, whatever is
// behind it (a tmux pane, the handle of an attached provider, a test double).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "support/result.hpp"

namespace vorlane::pilot {

// How a wait for the agent's screen ended.
enum class WaitOutcome { Idle, TimedOut, Cancelled };

class AgentChannel {
public:
    virtual ~AgentChannel() = default;
    // Pastes the prompt and submits it; errors begin with "agent_error:" or "provider_dialog:".
    virtual Result<void> send(const std::string& prompt) = 0;
    // Waits until the screen changed and then stayed unchanged for `settle`,
    // the `limit` ran out, or something exists at `stop_file`.
    virtual Result<WaitOutcome> wait_until_idle(std::chrono::nanoseconds limit, std::chrono::nanoseconds settle,
                                                std::chrono::nanoseconds poll,
                                                const std::optional<std::filesystem::path>& stop_file) = 0;
};

}  // namespace vorlane::pilot

#pragma once
// The channel through which the pilot loop talks to an agent, whatever is
// behind it (a tmux pane, the handle of an attached provider, a test double).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace vorlane::pilot {

// How a wait for the agent's screen ended.
enum class WaitOutcome { Idle, TimedOut, Cancelled };

// The error of a send that the run's stop file ended while it waited for its
// pane (another process's lease, a tmux mode, a composer to settle): nothing
// was typed after the stop. The pilot loop ends such a run as cancelled,
// never as a failure.
inline std::string stopped_waiting(std::string_view target) {
    return "arrêt demandé pendant l'attente du panneau " + std::string(target);
}
inline bool is_stopped_waiting(std::string_view error) {
    return error.starts_with("arrêt demandé pendant l'attente du panneau ");
}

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

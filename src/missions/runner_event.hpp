#pragma once
// The events a team mission hands to its observer.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace vorlane::runner {

// The state of one agent's contribution; the words are those of the journal.
enum class ContributionState : std::uint8_t { Queued = 0, Injected = 1, Settled = 2, Timeout = 3, Cancelled = 4, Failed = 5 };

std::string_view to_string(ContributionState state);

struct Phase {
    std::string text;  // a progress line: shown, never journaled
};
struct AgentState {
    std::string agent;
    std::string detail;
    std::uint64_t deadline_at = 0;
    ContributionState state = ContributionState::Queued;
};
struct Response {
    std::string agent;
    std::string text;  // the contribution: never journaled
};
struct Final {
    std::string text;  // the synthesis: never journaled
};

// The end of a mission that no synthesis closes: it failed (the reason is
// the error the run returns), or it ended with nothing to synthesise.
struct Ended {
    bool failed = false;
    std::string reason;  // an error text: journaled redacted
};

using Event = std::variant<Phase, AgentState, Response, Final, Ended>;

}  // namespace vorlane::runner

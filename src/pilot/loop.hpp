#pragma once
// The pilot loop: drives one agent through bounded turns until the objective
// gate is green or a limit is reached, inside the Git write boundary and under
// the run's contract and passport. It never changes files itself.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pilot/channel.hpp"
#include "pilot/gate.hpp"
#include "pilot/pilot_config.hpp"
#include "support/text.hpp"

namespace vorlane::pilot {

// Why a run ended. Only AlreadyGreen and Green are successes.
struct StopReason {
    enum class Kind {
        AlreadyGreen,
        Green,
        MaxTurns,
        TotalTimeout,
        Cancelled,
        Firewall,       // items: the refusal reasons
        Boundary,       // items: the offending paths, or one error text (then also the text)
        AgentError,     // text
        AgentTimedOut,
        GateError,      // text
    };
    Kind kind = Kind::GateError;
    std::vector<std::string> items;
    std::string text;

    static StopReason of(Kind kind) { return {kind, {}, {}}; }
    static StopReason firewall(std::vector<std::string> reasons) { return {Kind::Firewall, std::move(reasons), {}}; }
    static StopReason boundary(std::vector<std::string> paths) { return {Kind::Boundary, std::move(paths), {}}; }
    // A boundary that could not be captured or checked (no commit yet, Git
    // failing…): its one error text stays the item receipts keep, and is the
    // reason's text too, so that it is told as the sentence it is, never as
    // a path that changed.
    static StopReason boundary_error(std::string error) { return {Kind::Boundary, {error}, error}; }
    static StopReason agent_error(std::string t) { return {Kind::AgentError, {}, std::move(t)}; }
    static StopReason gate_error(std::string t) { return {Kind::GateError, {}, std::move(t)}; }

    // The stable identifier used in receipts and journal codes ("already_green", …).
    std::string_view id() const { return to_string(kind); }
    bool success() const { return kind == Kind::AlreadyGreen || kind == Kind::Green; }
    // A boundary stop that tells why the boundary could not be captured or
    // checked (a project Git cannot work in, Git failing), not paths the
    // agent changed: nothing was modified, and its text is the cause.
    bool boundary_failed() const { return kind == Kind::Boundary && !text.empty(); }
    // The variant name, followed for the four kinds with a payload by the
    // payload in parentheses: a quoted, escaped string, or a bracketed list of
    // them (a boundary's paths; its error is a string).
    std::string debug() const;
    bool operator==(const StopReason&) const = default;

    static std::string_view to_string(Kind kind);
};

// A list as the stop reasons print theirs: ["a", "b"], each item quoted with
// its control characters escaped, so that a path can be told whole.
std::string quoted_list(const std::vector<std::string>& items);

// A message that ends with the paths a boundary stop named (" : " and their
// quoted list), as a journal line keeps it: the paths left out. Any other
// message comes back whole.
std::string_view without_paths(std::string_view message);
template <text::TemporaryString S>
std::string_view without_paths(S&&) = delete;

// What the observer receives, synchronously and in order.
struct Event {
    struct Started {
        std::string run_id;
    };
    struct Gate {
        GateReport report;
        std::uint32_t turn = 0;  // 0 for the gate before the first turn
    };
    struct PromptSent {
        std::uint32_t turn = 0;
    };
    struct AgentSettled {
        std::uint32_t turn = 0;
    };
    struct AgentTimeout {
        std::uint32_t turn = 0;
    };
    struct Stopped {
        StopReason reason;
    };
    std::variant<Started, Gate, PromptSent, AgentSettled, AgentTimeout, Stopped> value;
};

using Observer = std::function<void(const Event&)>;

struct PilotReport {
    StopReason reason;
    std::string run_id;
    std::optional<GateReport> last_gate;
    std::uint32_t turns = 0;      // turns whose prompt was delivered
    std::uint32_t gate_runs = 0;  // gate evaluations that produced a report
};

// Runs the loop to its end; every failure becomes a stop reason.
PilotReport run_loop(const PilotConfig& config, AgentChannel& channel, const ObjectiveGate& gate,
                     const Observer& observer);

// Hands Stopped to the observer, then returns the run's report.
PilotReport stop(const PilotConfig& config, std::uint32_t turns, std::uint32_t gate_runs,
                 const std::optional<GateReport>& last_gate, StopReason reason, const Observer& observer);

// The total minus the time elapsed since `start`, or nothing when none is left.
std::optional<std::chrono::nanoseconds> remaining(std::chrono::steady_clock::time_point start,
                                                  std::chrono::nanoseconds total);

}  // namespace vorlane::pilot

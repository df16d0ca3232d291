#include "pilot/loop.hpp"

#include <algorithm>
#include <cstdio>

#include "pilot/git_boundary.hpp"
#include "pilot/prompts.hpp"

namespace vorlane::pilot {

namespace {

using Kind = StopReason::Kind;

// A string as a quoted literal with backslash escapes.
std::string debug_string(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::string_view variant_name(Kind kind) {
    switch (kind) {
        case Kind::AlreadyGreen: return "AlreadyGreen";
        case Kind::Green: return "Green";
        case Kind::MaxTurns: return "MaxTurns";
        case Kind::TotalTimeout: return "TotalTimeout";
        case Kind::Cancelled: return "Cancelled";
        case Kind::Firewall: return "Firewall";
        case Kind::Boundary: return "Boundary";
        case Kind::AgentError: return "AgentError";
        case Kind::AgentTimedOut: return "AgentTimedOut";
        case Kind::GateError: return "GateError";
    }
    return "";
}

}  // namespace

std::string_view StopReason::to_string(Kind kind) {
    switch (kind) {
        case Kind::AlreadyGreen: return "already_green";
        case Kind::Green: return "green";
        case Kind::MaxTurns: return "max_turns";
        case Kind::TotalTimeout: return "total_timeout";
        case Kind::Cancelled: return "cancelled";
        case Kind::Firewall: return "firewall";
        case Kind::Boundary: return "boundary";
        case Kind::AgentError: return "agent_error";
        case Kind::AgentTimedOut: return "agent_timeout";
        case Kind::GateError: return "gate_error";
    }
    return "";
}

std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + debug_string(items[i]);
    return out + "]";
}

std::string_view without_paths(std::string_view message) {
    // A quoted item escapes its quotes, so the first " : [\"" opens the list.
    const auto at = message.find(" : [\"");
    if (at == std::string_view::npos || !message.ends_with("\"]")) return message;
    return message.substr(0, at);
}

std::string StopReason::debug() const {
    std::string out(variant_name(kind));
    switch (kind) {
        case Kind::Boundary:
            if (!text.empty()) {
                out += "(" + debug_string(text) + ")";
                break;
            }
            [[fallthrough]];
        case Kind::Firewall: out += "(" + quoted_list(items) + ")"; break;
        case Kind::AgentError:
        case Kind::GateError: out += "(" + debug_string(text) + ")"; break;
        default: break;
    }
    return out;
}

std::optional<std::chrono::nanoseconds> remaining(std::chrono::steady_clock::time_point start,
                                                  std::chrono::nanoseconds total) {
    const auto left = total - (std::chrono::steady_clock::now() - start);
    if (left <= std::chrono::nanoseconds::zero()) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(left);
}

PilotReport stop(const PilotConfig& config, std::uint32_t turns, std::uint32_t gate_runs,
                 const std::optional<GateReport>& last_gate, StopReason reason, const Observer& observer) {
    observer(Event{Event::Stopped{reason}});
    return PilotReport{std::move(reason), config.run_id, last_gate, turns, gate_runs};
}

PilotReport run_loop(const PilotConfig& config, AgentChannel& channel, const ObjectiveGate& gate,
                     const Observer& observer) {
    std::uint32_t gate_runs = 0;
    std::optional<GateReport> last;
    auto end = [&](std::uint32_t turns, StopReason reason) {
        return stop(config, turns, gate_runs, last, std::move(reason), observer);
    };
    // A failed evaluation is a cancellation when the stop file is there.
    auto gate_failure = [&](std::string error) {
        return cancelled(config.stop_file) ? StopReason::of(Kind::Cancelled) : StopReason::gate_error(std::move(error));
    };

    if (auto ok = config.validate(); !ok) return end(0, StopReason::gate_error(ok.error()));

    // A stop asked while the boundary reads is acted on at once.
    const std::function<bool()> stop_asked = [&] { return cancelled(config.stop_file); };
    std::optional<GitBoundary> boundary;
    if (config.git_boundary) {
        auto captured = GitBoundary::capture(config.project_dir, config.contract.allowed_paths, stop_asked);
        if (!captured && stop_asked()) {
            // The run was under way when it was stopped, as when the first
            // gate sees the stop.
            observer(Event{Event::Started{config.run_id}});
            return end(0, StopReason::of(Kind::Cancelled));
        }
        if (!captured) return end(0, StopReason::boundary_error(captured.error()));
        boundary = std::move(*captured);
    }
    // Nothing outside the scope may change; an error of Git stops the run too.
    auto boundary_stop = [&]() -> std::optional<StopReason> {
        if (!boundary) return std::nullopt;
        auto offending = boundary->violations(stop_asked);
        if (!offending)
            return stop_asked() ? StopReason::of(Kind::Cancelled) : StopReason::boundary_error(offending.error());
        if (!offending->empty()) return StopReason::boundary(std::move(*offending));
        return std::nullopt;
    };

    observer(Event{Event::Started{config.run_id}});
    const auto start = std::chrono::steady_clock::now();
    // The run's own total, counted from here, and the deadline it was given,
    // whichever comes first.
    auto time_left = [&]() -> std::optional<std::chrono::nanoseconds> {
        auto left = remaining(start, config.total_timeout);
        if (!config.deadline || !left) return left;
        const auto until_deadline = clock::time_left(*config.deadline);
        if (until_deadline <= std::chrono::nanoseconds::zero()) return std::nullopt;
        return std::min(*left, until_deadline);
    };
    auto gate_limit = [&](std::optional<std::chrono::nanoseconds> left) {
        return std::min(left.value_or(std::chrono::nanoseconds::zero()), config.gate_timeout);
    };

    auto first = gate.evaluate(gate_limit(time_left()), config.stop_file);
    if (!first) return end(0, gate_failure(first.error()));
    last = *first;
    observer(Event{Event::Gate{*first, 0}});
    gate_runs = 1;
    if (auto violated = boundary_stop()) return end(0, std::move(*violated));
    if (first->green && !config.require_agent_run) return end(0, StopReason::of(Kind::AlreadyGreen));

    for (std::uint32_t turn = 1; turn <= config.max_turns; ++turn) {
        const std::uint32_t done = turn - 1;
        if (cancelled(config.stop_file)) return end(done, StopReason::of(Kind::Cancelled));
        const auto left = time_left();
        if (!left) return end(done, StopReason::of(Kind::TotalTimeout));

        std::string prompt;
        std::string quoted_output;
        if (turn == 1) {
            prompt = initial_prompt(config);
        } else {
            auto findings = gate_output_findings(last->output);
            if (!findings.empty()) return end(done, StopReason::firewall(std::move(findings)));
            prompt = feedback_prompt(config, turn, *last);
            quoted_output = sanitize_feedback(last->output);
        }
        // The passport lasts as long as the run: once it has expired, the
        // run's time is spent, whatever its own clock says to the second.
        if (control::passport_expired(config.passport, std::to_string(message::now_stamp())))
            return end(done, StopReason::of(Kind::TotalTimeout));
        if (auto allowed = authorize_prompt(config, prompt, quoted_output); !allowed)
            return end(done, StopReason::firewall(std::move(allowed.error())));

        // A stop asked while the send waited for the pane is no failure.
        if (auto sent = channel.send(prompt); !sent)
            return end(done, is_stopped_waiting(sent.error()) ? StopReason::of(Kind::Cancelled)
                                                              : StopReason::agent_error(sent.error()));
        observer(Event{Event::PromptSent{turn}});

        // The wait ends at the turn's limit or with the run's time, whichever
        // comes first; a pane still moving then, or still inside its settle,
        // is past the turn's limit only when that limit is what ended the
        // wait and the run still has time: otherwise the run's time is spent.
        const bool turn_limit_first = config.turn_timeout <= *left;
        auto waited = channel.wait_until_idle(turn_limit_first ? config.turn_timeout : *left, config.settle_for,
                                              config.poll_interval, config.stop_file);
        if (!waited) return end(turn, StopReason::agent_error(waited.error()));
        if (*waited == WaitOutcome::TimedOut) {
            if (!turn_limit_first || !time_left()) return end(turn, StopReason::of(Kind::TotalTimeout));
            observer(Event{Event::AgentTimeout{turn}});
            return end(turn, StopReason::of(Kind::AgentTimedOut));
        }
        if (*waited == WaitOutcome::Cancelled) return end(turn, StopReason::of(Kind::Cancelled));
        observer(Event{Event::AgentSettled{turn}});

        if (auto violated = boundary_stop()) return end(turn, std::move(*violated));
        const auto before_gate = time_left();
        if (!before_gate) return end(turn, StopReason::of(Kind::TotalTimeout));

        auto report = gate.evaluate(gate_limit(before_gate), config.stop_file);
        if (!report) return end(turn, gate_failure(report.error()));
        observer(Event{Event::Gate{*report, turn}});
        last = std::move(*report);
        ++gate_runs;
        if (last->green) return end(turn, StopReason::of(Kind::Green));
        // A gate the run's time cut short judged nothing: the run is out of
        // time, whether or not turns were left.
        if (last->timed_out && !time_left()) return end(turn, StopReason::of(Kind::TotalTimeout));
    }
    return end(config.max_turns, StopReason::of(Kind::MaxTurns));
}

}  // namespace vorlane::pilot

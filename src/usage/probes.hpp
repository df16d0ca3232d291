#pragma once
// Which plan a cloud agent's installed client is signed in with. Only the
// vendor's own client is run, in its diagnostic mode, and the plan name is
// read from the JSON it prints; for Codex, when that gives no plan, the client
// is opened for a few seconds in a private tmux session, asked "/status", and
// the plan is read off the screen. The account identity is never kept.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json_fwd.hpp"
#include "support/result.hpp"
#include "usage/subscription_records.hpp"

namespace vorlane::subscription {

// Time limits and polling of the probes.
inline constexpr auto kJsonProbeLimit = std::chrono::seconds(10);
inline constexpr auto kCodexStartLimit = std::chrono::seconds(10);
inline constexpr auto kTmuxStepLimit = std::chrono::seconds(2);
inline constexpr auto kStatusPoll = std::chrono::milliseconds(100);
// How long codex may take to reach its composer, then to draw its "/status"
// card: a cold start on a busy machine takes several seconds.
inline constexpr auto kCodexReadyLimit = std::chrono::seconds(30);
inline constexpr auto kStatusReadLimit = std::chrono::seconds(15);
inline constexpr std::size_t kMaxJsonProbeBytes = 2'000'000;
inline constexpr std::size_t kMaxStatusCaptureBytes = 512'000;
inline constexpr std::size_t kStatusLinesRead = 120;

// The observation of one agent's plan at `observed_at`. Never fails: a client
// that is missing, silent or unreadable gives an observation without plan.
SubscriptionObservation detect_agent(std::string_view agent, std::uint64_t observed_at);

// Runs the program (10 s) and parses its whole standard output as one JSON
// document; the exit status and standard error are not looked at.
Result<json::Json> probe_json(const std::string& program, const std::vector<std::string>& args);

// The first plan name found depth first: at each object level the ten plan
// keys in their fixed order, then the members in key order.
std::optional<std::string> extract_plan(const json::Json& value);

// The Codex client's "/status" read in a private tmux session that is always
// killed afterwards: typed once the screen classifier finds codex idle at its
// composer; a card drawn without an account plan ends the read at once.
Result<std::string> probe_codex_status_plan();

// The pane's text and up to 120 lines of its history (2 s, at most 512,000 bytes).
Result<std::string> capture_tmux_probe(std::string_view target);

// The plan in parentheses at the end of the lowest "account:" line of the
// last 120 lines that has one; the account itself is dropped.
std::optional<std::string> extract_codex_status_plan(std::string_view screen);

// Kills the temporary tmux session it names when it goes out of scope. From
// before the session is made until it is killed, its name is also known to
// the end of the process: stopped by a signal, the program kills it as it
// ends its children (tmux would keep it, and its client, alive); killed
// outright, a watcher armed before the session was made kills it.
class TmuxProbeGuard {
public:
    explicit TmuxProbeGuard(std::string session) : session_(std::move(session)) {}
    ~TmuxProbeGuard();
    TmuxProbeGuard(const TmuxProbeGuard&) = delete;
    TmuxProbeGuard& operator=(const TmuxProbeGuard&) = delete;

private:
    std::string session_;
};

}  // namespace vorlane::subscription

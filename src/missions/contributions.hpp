#pragma once
// How a team mission gets one contribution: from a client in a tmux pane
// (a team prompt whose reply ends with a marker) or from a local model, and
// how a failure or a stop request is told apart.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "missions/runner_event.hpp"
#include "pilot/provider.hpp"

namespace vorlane::runner {

// The options of one mission run.
struct MissionRuntime {
    // Watched by every local model call and pane contribution; written by
    // request_runtime_cancel.
    std::optional<std::filesystem::path> cancel_file;
    // Agent short name → tmux target of the pane that serves it.
    std::map<std::string, std::string> pane_targets;
    // Check the team before the run, and abort at the first failure.
    bool preflight = false;
    // Agent short name → the nonce of its team prompt, drawn by the caller
    // and recorded before any keystroke; a pane without one gets a fresh
    // nonce. The prompt it names may already be in the pane, typed by an
    // earlier run of the same consultation that died: a reply to it that the
    // pane shows is taken as it stands, and the prompt is typed, whole and
    // the same, only when the client has none.
    std::map<std::string, std::string> prompt_nonces;
};

// Why a pane contribution did not come (timeout, cancelled or failed).
struct ContributionFailure {
    ContributionState state = ContributionState::Failed;
    std::string message;
};

// The role sentence the team prompt gives an agent (case counts).
std::string_view role_sentence(std::string_view agent);

// The seven-line team contribution prompt; the reply marker is only ever
// written in two halves, so the prompt's echo never looks like a reply.
std::string team_prompt(std::string_view team, std::string_view task, std::string_view agent,
                        std::string_view nonce);

// Pastes a team prompt into the agent's pane and collects the reply that ends
// with its marker (settled 2 s, polled every 0.5 s, within `limit`). With a
// `nonce` given (see MissionRuntime::prompt_nonces), a reply to that prompt
// already shown by a client at rest is taken without typing anything.
std::expected<std::string, ContributionFailure> run_tmux_contribution(
    const std::string& agent, const std::string& target, const std::string& team, const std::string& task,
    std::chrono::nanoseconds limit, const std::optional<std::filesystem::path>& cancel_file,
    const std::optional<std::string>& nonce = std::nullopt);

// The body of a pane contribution thread: the answer and how many whole
// seconds it took (0 when the clock went back).
std::expected<std::pair<std::string, std::uint64_t>, ContributionFailure> pane_contribution(
    std::string agent, std::string target, std::string team, std::string task, std::uint64_t limit_secs,
    std::optional<std::filesystem::path> cancel_file, std::optional<std::string> nonce = std::nullopt);

// One consultation of a local model through the local model provider, over
// by `deadline` (the plain retry of an uncontrolled call included);
// `controlled` also ends it when the cancel file appears.
provider::ProviderResult<provider::ProviderCollectResult> run_ollama_consultation(
    const std::string& model, const std::string& prompt, const std::string& system, const std::string& nonce,
    clock::Deadline deadline, const std::optional<std::filesystem::path>& cancel_file, bool controlled);

// Timeout, cancelled or failed, from the provider's state, the cancel file
// and the message ("annul" and "délai" as written, "timed out" in any case).
ContributionState provider_failure_stage(const provider::ProviderError& error,
                                         const std::optional<std::filesystem::path>& cancel_file);

// Writes "stop\n" at the run's cancel file (folders created), when it has
// one; errors are ignored. When this call made the file, it is the
// mission's own abort and not a stop somebody asked for: the abort mark
// beside it says so, holding `reason` (the abort's message).
void request_runtime_cancel(const MissionRuntime& runtime, std::string_view reason = {});

// "<cancel file>.abort": written only by request_runtime_cancel, beside the
// cancel file it made itself.
std::filesystem::path abort_mark(const std::filesystem::path& cancel_file);

// Who wrote a run's cancel file: nobody, somebody who asked the run to stop
// (a person's stop, a deadline), or the mission itself when it aborted after
// a member failed. A stop asked before the abort keeps the file, and so
// stays asked; one written after the abort finds the run already failed.
enum class CancelOrigin { None, Asked, Abort };
CancelOrigin cancel_origin(const std::optional<std::filesystem::path>& cancel_file);

// Removes a run's cancel file and its abort mark; errors are ignored.
void clear_cancel(const std::optional<std::filesystem::path>& cancel_file);

}  // namespace vorlane::runner

#pragma once
// One interface over the two kinds of agent the system drives: an official
// client in a tmux pane and a local model on the local model server. A caller
// checks that the agent is ready, attaches, injects one prompt tied to a run
// nonce, collects the reply that carries that nonce, and, for a tmux client,
// interrupts it when the run must stop.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/clock.hpp"

namespace vorlane::provider {

// What a request is for: read-only advice, or writing into the project.
enum class RequestKind { Consultation, Build };

// The outcome class of a provider operation (the numbers are stable).
enum class ProviderState : std::uint8_t {
    Ready = 0,
    Busy = 1,
    Approval = 2,        // the client waits for a human to approve a command
    Quota = 3,           // a quota or model choice needs a human
    Authentication = 4,  // the client asks for a login
    TimedOut = 5,
    Cancelled = 6,
    Failed = 7,  // anything else
};

struct ProviderError {
    std::string message;  // French, shown unchanged
    ProviderState state = ProviderState::Failed;
};

template <class T>
using ProviderResult = std::expected<T, ProviderError>;

struct ProviderPreflight {
    std::string detail;
    bool ready_for_consultation = false;
    bool ready_for_writing = false;
    ProviderState state = ProviderState::Failed;
};

// One prompt to deliver.
struct InjectRequest {
    std::chrono::nanoseconds limit{0};
    std::string prompt;
    std::string system;  // local models only
    std::string nonce;
    std::optional<std::filesystem::path> cancel_file;
    RequestKind kind = RequestKind::Consultation;
    bool controlled = false;  // local models: honour the cancel file while generating
    // Local models: the instant the generation, retry included, must be over
    // by; without one, `limit` from the injection.
    std::optional<clock::Deadline> deadline;
};

// One reply to wait for.
struct CollectRequest {
    std::chrono::nanoseconds limit{0};
    std::chrono::nanoseconds settle{0};
    std::chrono::nanoseconds poll{0};
    std::string nonce;
    std::optional<std::filesystem::path> cancel_file;
    bool current_only = false;  // required by the tmux collection
};

enum class TokenAccounting { Measured, Estimated, Unavailable };

struct ProviderCollectResult {
    std::optional<std::uint64_t> input_tokens;
    std::optional<std::uint64_t> output_tokens;
    std::optional<std::uint64_t> estimated_tokens;
    std::string token_source;
    TokenAccounting accounting = TokenAccounting::Unavailable;
    std::string text;
};

// What a successful interruption confirms.
struct CancelConfirmation {
    std::string detail;
    bool ready_for_consultation = false;
    bool ready_for_writing = false;
};

// The operations every provider offers, with its own handle type.
template <class P>
concept ProviderAdapter = requires(const P& provider, typename P::Handle& handle, RequestKind kind,
                                   const InjectRequest& inject, const CollectRequest& collect) {
    { provider.attach() } -> std::same_as<ProviderResult<typename P::Handle>>;
    { provider.preflight(kind) } -> std::same_as<ProviderResult<ProviderPreflight>>;
    { provider.inject(handle, inject) } -> std::same_as<ProviderResult<void>>;
    { provider.collect(handle, collect) } -> std::same_as<ProviderResult<ProviderCollectResult>>;
};

// A provider whose agent can also be interrupted (the tmux clients).
template <class P>
concept CancellableProvider = ProviderAdapter<P> && requires(const P& provider, const typename P::Handle& handle) {
    { provider.cancel(handle) } -> std::same_as<ProviderResult<CancelConfirmation>>;
};

// 1 to 96 characters, each an ASCII letter, digit, "_" or "-"; else
// "run_nonce provider invalide".
ProviderResult<void> validate_nonce(std::string_view nonce);

// The state of a local-model failure: Cancelled when something exists at the
// cancel file or the text holds "annul"; TimedOut for "délai", "timeout" or
// "timed out"; else Failed. Only ASCII letters are lower-cased first.
ProviderState state_from_error(std::string_view message, const std::optional<std::filesystem::path>& cancel_file);

}  // namespace vorlane::provider

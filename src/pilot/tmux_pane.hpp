#pragma once
// The channel to an agent client running in a tmux pane: check the pane,
// read its screen, paste a prompt through a named buffer, and wait until the
// screen settles. Nothing is ever typed into a pane that is not ready for it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pilot/channel.hpp"
#include "pilot/screen.hpp"
#include "support/result.hpp"
#include "workspace/platform.hpp"

namespace vorlane::pilot {

// Every tmux command runs under this limit.
inline constexpr std::uint64_t TMUX_LIMIT_SECONDS = 8;

// Runs `tmux ARGS…` under the limit; a failure to run gives "{label} : {error}".
Result<platform::Output> tmux_output(std::vector<std::string> args, std::string_view label);

// tmux's standard error, decoded and trimmed: the text of a refused command.
std::string tmux_error_text(const platform::Output& output);

// The pane's visible screen and up to `history` lines above it, decoded; a
// refused capture gives tmux's own message.
Result<std::string> capture_tmux_screen(std::string_view target, unsigned history, std::string_view label);

// A capture split in two: what the client shows now, and that screen with up
// to `history` lines above it. A client that redraws by clearing the screen
// pushes its previous frames into the history: only the visible rows tell
// its state.
struct PaneView {
    std::string visible;
    std::string full;
};
Result<PaneView> capture_tmux_view(std::string_view target, unsigned history, std::string_view label);
// The view of a capture (`full`, each row ending with a line break) of a pane
// `height` rows high.
PaneView pane_view(std::string full, std::size_t height);

// Whether the client of a pane's visible screen is not done with a turn: it
// shows itself at work, or vorlane's own prompt still sits in its composer
// (a starved client that has not read it yet).
bool client_at_work(std::string_view visible);
// The same, for a screen already classified.
bool client_at_work(std::string_view visible, const TmuxClientReadiness& readiness);

// Whether vorlane's own prompt still sits in the pane's composer although
// its Enter went out (the pane no longer carries the mark of an unsent
// paste): a client that has not read it yet, whose turn is not over.
bool sent_prompt_unread(const std::string& target, std::string_view visible);

// 1 to 120 bytes among ASCII letters, digits and "%-.:@_"; otherwise
// "cible tmux invalide".
Result<void> validate_tmux_target(std::string_view target);

// The text without control characters and escape sequences, at most
// `limit` bytes (then marked "[sortie terminal tronquée]").
std::string printable_text(std::string_view text, std::size_t limit = 1 << 20);

// The new text of `later` after the lines it shares with the end of
// `earlier`, without control characters and escape sequences, trimmed, at
// most 64000 bytes (then marked "[sortie terminal tronquée]").
std::string terminal_delta(std::string_view earlier, std::string_view later);

class TmuxPane final : public AgentChannel {
public:
    std::string target;
    // The screen captured by the last `send`, just before the paste; the
    // reference of the next wait and of the new text of a reply.
    std::string last_screen;

    explicit TmuxPane(std::string pane_target) : target(std::move(pane_target)) {}

    // Checks the target and that tmux knows the pane and reports it alive.
    static Result<TmuxPane> connect(std::string_view target);
    // The visible screen and up to 800 lines of history above it.
    static Result<std::string> capture(std::string_view target);
    static Result<PaneView> capture_view(std::string_view target);

    // Stops what the agent's client is doing: "Escape", then "C-c", each
    // followed by up to 20 probes 250 ms apart until the client is back at
    // its composer; "{agent} n'a pas confirmé son arrêt dans le délai borné"
    // when it never is.
    Result<void> interrupt_active(std::string_view agent) const;

    // Refuses (and types nothing) unless the client is ready for a prompt:
    // "agent_error:busy:…" for a busy client, "provider_dialog:{state}:{detail} …"
    // for any other screen that is not ready for consultation.
    Result<void> send(const std::string& prompt) override;
    Result<WaitOutcome> wait_until_idle(std::chrono::nanoseconds limit, std::chrono::nanoseconds settle,
                                        std::chrono::nanoseconds poll,
                                        const std::optional<std::filesystem::path>& stop_file) override;

    // For a pane that a vorlane process which died may have been typing
    // into: waits, within `limit`, until the client is done with whatever
    // reached it and its screen has stayed the same for `settle` (a paste
    // still arriving moves it). A client at work is waited for, never
    // interrupted, and so is one that has not yet read a prompt whose Enter
    // went out; vorlane's own prompt left unsent in the composer once the
    // screen has settled is cleared, so that the next prompt never lands on
    // it (a client that then reads an Enter it had been sent is waited for
    // again).
    // Idle once at rest; a person's draft, a dialog or any other screen is
    // left as it is, for the caller's own checks.
    Result<WaitOutcome> wait_for_rest(std::chrono::nanoseconds limit, std::chrono::nanoseconds settle,
                                      std::chrono::nanoseconds poll,
                                      const std::optional<std::filesystem::path>& stop_file);
};

}  // namespace vorlane::pilot

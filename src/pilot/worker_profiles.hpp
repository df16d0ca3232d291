#pragma once
// Write-capable workers of the official clients (zudar, codex, grok) in tmux
// sessions of their own: the launch with a chosen model and mode, the two
// pane seals that let later probes recognise the worker and its profile, the
// wait until the client's screen confirms the profile, and single keys. Every
// tmux command is bounded (8 s); every wait is bounded too.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "pilot/pane_listing.hpp"
#include "pilot/screen.hpp"
#include "support/result.hpp"

namespace vorlane::pilot {

// The pane-level option that seals a worker's execution profile.
inline constexpr std::string_view EXECUTION_PROFILE_OPTION = "@vorlane_execution_profile";

// The program of an agent's official client: "claude" for zudar, "codex",
// "grok"; none for every other agent.
std::optional<std::string_view> official_client_program(std::string_view agent);

// Sends exactly "Enter" or "Escape" to the pane; any other key is refused
// with "touche tmux non autorisée" before tmux is called.
Result<void> send_tmux_key(std::string_view target, std::string_view key);

// "{model}:{mode}", each "default" when not requested.
Result<std::string> execution_profile_marker(const std::optional<std::string>& model,
                                             const std::optional<std::string>& mode);

// Seals the pane as the write worker of an agent that has an official client.
Result<void> mark_tmux_worker_profile(std::string_view target, std::string_view agent);
// Seals the pane with the profile marker.
Result<void> mark_tmux_execution_profile(std::string_view target, const std::optional<std::string>& model,
                                         const std::optional<std::string>& mode);
// Whether the pane's profile seal is the marker; an unsealed pane matches
// only "default:default".
Result<bool> tmux_execution_profile_matches(std::string_view target, const std::optional<std::string>& model,
                                            const std::optional<std::string>& mode);

// Starts the client in a new detached session and seals its pane, or hands
// back the pane of a session of that name whose two seals already match.
// The client gets the worker options its `--help` lists; when a write worker
// is required, a client that accepts no auto-approval option is refused
// before anything starts. A client that exits at once fails the launch with
// its own message, its session closed; a session left running after a later
// failure is not removed.
Result<TmuxPaneInfo> launch_tmux_client_profile(std::string_view session, std::string_view agent,
                                                std::string_view client_path, std::string_view folder,
                                                const std::optional<std::string>& model,
                                                const std::optional<std::string>& mode, bool write_required = false);

// The first paragraph a client printed before it exited, from a capture of
// its dead pane: at most three lines joined by a space and 300 bytes, control
// characters escaped, tmux's own "Pane is dead" line left out.
std::string exited_client_message(std::string_view capture);
Result<TmuxPaneInfo> launch_tmux_client(std::string_view session, std::string_view agent,
                                        std::string_view client_path, std::string_view folder);

// Probes the client until it is ready with the requested model and mode, or
// the limit passes. A zudar worker whose prompt shows no model gets one
// "/status" probe, whose panel is closed again before returning.
Result<TmuxClientReadiness> wait_for_execution_profile(std::string_view target, std::string_view agent,
                                                       const std::optional<std::string>& model,
                                                       const std::optional<std::string>& mode,
                                                       std::chrono::nanoseconds limit);

}  // namespace vorlane::pilot

#pragma once
// How the official clients are told on their command line to run as
// write-capable workers with a chosen model and effort, and the pane mark
// that tells this system's workers apart.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace vorlane::pilot {

// The pane-level tmux user option that marks a worker pane.
inline constexpr std::string_view WORKER_MARK_OPTION = "@vorlane_worker";

// The mark's value for a write-capable worker of the agent: "write:{agent}",
// the agent name trimmed and lower-cased.
std::string worker_mark_value(std::string_view agent);

// The arguments that follow the client's executable for the agent "zudar",
// "codex" or "grok", with an optional model and an optional effort word (mode).
Result<std::vector<std::string>> official_client_profile_arguments(std::string_view agent,
                                                                   const std::optional<std::string>& model,
                                                                   const std::optional<std::string>& mode);

// The long options ("--model") that begin the option lines of a client's
// help text.
std::set<std::string> help_long_options(std::string_view help);

// The long options the installed client lists in its `--help` (read once per
// client file, under a 10-second limit). A client whose help cannot be read or
// lists no option is refused.
Result<std::set<std::string>> client_long_options(std::string_view client_path);

// What the installed client is given: the arguments of
// `official_client_profile_arguments` that its help lists, and whether one of
// them lets it act without asking a person first.
struct InstalledClientArguments {
    std::vector<std::string> args;
    bool auto_approval = false;
    std::vector<std::string> missing_approval;  // approval options the client does not list
};

// The worker arguments of the agent that the client accepts (`accepted`, as
// its help lists them): an option it does not list is left out. A requested
// model or mode whose option it does not list is refused, since the profile
// could never show.
Result<InstalledClientArguments> installed_client_arguments(std::string_view agent,
                                                            const std::set<std::string>& accepted,
                                                            const std::optional<std::string>& model,
                                                            const std::optional<std::string>& mode);

// The same for the client installed at `client_path` (its help read once),
// after the checks of `official_client_profile_arguments`. When a write
// worker is required, a client that accepts no auto-approval option is
// refused with `no_auto_approval_text`: it would stop at its first command.
Result<InstalledClientArguments> installed_worker_arguments(std::string_view agent, std::string_view client_path,
                                                            const std::optional<std::string>& model,
                                                            const std::optional<std::string>& mode,
                                                            bool write_required);

// Why a client without any auto-approval option cannot be a write worker.
std::string no_auto_approval_text(std::string_view agent, const InstalledClientArguments& launch);

// 1 to 96 characters among ASCII letters, digits and "+-.:[]_"; otherwise
// "{label} de profil invalide".
Result<void> validate_profile_value(std::string_view value, std::string_view label);

// Whether the pane carries the worker mark of this agent; a pane without the
// option (or a pane tmux does not know) answers false.
Result<bool> tmux_worker_profile_matches(std::string_view target, std::string_view agent);

// The agent whose worker mark the pane carries ("write:{agent}"); none for a
// pane without a mark (or a pane tmux does not know).
Result<std::optional<std::string>> tmux_worker_mark_agent(std::string_view target);

}  // namespace vorlane::pilot

#pragma once
// Which tmux panes exist, which agent client each one runs, whether a pane
// works inside a project folder, and in what state its client is.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pilot/screen.hpp"
#include "support/result.hpp"
#include "workspace/projects.hpp"

namespace vorlane::pilot {

// The separator of the fields of one listing line.
inline constexpr std::string_view PANE_FIELD_SEPARATOR = "|||VORLANE|||";

struct TmuxPaneInfo {
    std::string pane_id;          // "%3": how the pane is reached
    // session:window.pane as tmux prints it (its control characters escaped
    // by tmux), shown to people: a session's name may hold what no target
    // may carry (a blank, an accent, a quote, markup).
    std::string target;
    std::string current_path;     // the pane's current folder
    std::string current_command;  // the program running in it, as tmux names it
    friend bool operator==(const TmuxPaneInfo&, const TmuxPaneInfo&) = default;
};

// Whether `id` is tmux's id of a pane: "%" and digits.
bool is_pane_id(std::string_view id);

// The pane's target when a target may carry it, else its id: what names the
// pane to a caller that checks targets, whatever its session's name.
std::string pane_address(const TmuxPaneInfo& pane);

// The live panes of a `list-panes -a` output, sorted by target, whatever
// their sessions' names; dead panes and malformed lines are left out.
std::vector<TmuxPaneInfo> parse_tmux_pane_listing(std::string_view output);

// Every live pane of the tmux server, sorted by target; no server means no
// panes, a server that refuses this user is an error.
Result<std::vector<TmuxPaneInfo>> list_tmux_panes();

// Why no client can be reached through tmux now, told for each client meant
// to run in one of `sessions` (in their order) as tmux_error_text tells it:
// no server runs, the server refuses, or tmux cannot be run. The server is
// asked once, whatever the number of sessions. Empty while it answers.
std::vector<std::string> tmux_server_unreachable(const std::vector<std::string>& sessions);

// "zudar", "grok", "kimi" or "codex" from the pane's command (and, for a
// client running as node, its session name, then the arguments of the pane's
// foreground process); none otherwise.
std::optional<std::string> tmux_pane_agent(const TmuxPaneInfo& pane);
// Whether `tmux_pane_agent` can name `agent`'s own client: only then does a
// pane it names for another agent tell that the pane is not this agent's.
bool client_recognisable(std::string_view agent);

// The same recognition, given the arguments of the pane's foreground process
// (empty when unknown): a client started from npm runs as `node`, and its own
// name is only in the script it runs ("…/node_modules/@openai/codex/bin/codex.js",
// "…/node_modules/.bin/grok").
std::optional<std::string> agent_of_pane(const TmuxPaneInfo& pane, const std::vector<std::string>& foreground);

// The agent whose client a process runs, from its arguments (program
// first): its program's name, or, for a runtime (`node`), the script it
// runs. A shell or wrapper that starts a client names none, whatever its
// own arguments hold.
std::optional<std::string> agent_of_arguments(const std::vector<std::string>& args);

// The arguments of the foreground process of the pane's terminal (the process
// tmux names as the pane's command), read from /proc; empty when they cannot
// be read.
std::vector<std::string> pane_foreground_arguments(std::string_view target);

// The client the front ends attach to a listed pane, from its target and
// command joined by a blank, ASCII lower-cased, by the first rule that holds:
// it names grok, codex, zudar, claude (zudar) or, when `with_kimi`, kimi. A
// pane none of them names gets the recognition of tmux_pane_agent (a client
// started from npm runs as node), kimi again only when `with_kimi`.
std::optional<std::string> pane_client_name(const TmuxPaneInfo& pane, bool with_kimi);

// True when the pane's folder, symbolic links resolved, is the project folder
// or lies inside it; false when either cannot be resolved.
bool tmux_path_is_within_project(const std::filesystem::path& pane_path, const std::filesystem::path& project);

// The configured project whose folder holds the pane's folder: the longest
// folder text wins, the later of equals; none when no project does.
std::optional<std::string> tmux_project_id(const std::filesystem::path& pane_path,
                                           const std::vector<projects::ProjectProfile>& profiles);

// What the readiness of `agent`'s client says after its own detail when the
// client draws on tmux's alternate screen, and what to do about it.
std::string alternate_screen_note(std::string_view agent);

// Classifies a 90-line capture of the pane for the agent and completes it
// with the pane's worker mark and, on tmux's alternate screen,
// alternate_screen_note.
Result<TmuxClientReadiness> inspect_tmux_client(std::string_view target, std::string_view agent);

// Every live pane that runs an agent client (tmux_pane_agent), sorted by
// target, with what inspect_tmux_client says of it — read in one tmux call
// while the agent panes stay those of the previous call, in two otherwise,
// whatever their number: the listing, which also gives each pane's process (a
// client running as node is named from it without asking tmux again), with
// the height, worker mark and screen of the agent panes the previous call
// found; when the panes differ, a second call reads the new set. When that
// call cannot read them all (a pane closed meanwhile), each pane is inspected
// on its own, with its own error. No server: no panes.
struct AgentPane {
    TmuxPaneInfo pane;
    std::string agent;
    Result<TmuxClientReadiness> readiness;
};
Result<std::vector<AgentPane>> inspect_agent_panes();

}  // namespace vorlane::pilot

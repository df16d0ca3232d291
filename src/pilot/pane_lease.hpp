#pragma once
// One vorlane process at a time types into a pane, and never while the pane
// shows a tmux mode (copy, view, choose…).
//
// The lease is a pane option naming its holder exactly (pid, start, boot,
// pid namespace): every vorlane process that reaches the same tmux server
// sees it, whatever its workspace, and it goes with the pane. It is taken and
// given back by tmux itself, in one command list that tests and sets the
// option, so two processes can never both find it free. A lease whose holder
// has ended is taken over.
//
// Keys and pastes go through `run_unless_in_mode`: tmux checks that the pane
// is in no mode and runs them in the same command list, so a person entering
// copy-mode can never receive them (tmux would paste without the bracketed
// paste marks, and an Enter would go to copy-mode).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace vorlane::pilot {

inline constexpr std::string_view LEASE_OPTION = "@vorlane_lease";

// How long a road that was given no limit of its own waits for a pane held
// by another process, or shown in a tmux mode, before it stops.
inline constexpr std::chrono::seconds DEFAULT_PANE_PATIENCE{30};

class PaneLease {
public:
    // Takes the pane `target` for this process: waits, up to `patience`,
    // while another live vorlane process holds it, then fails with
    // `held_pane` naming the pane and its holder; something appearing at
    // `stop_file` meanwhile ends the wait with `stopped_waiting`. Taking a
    // pane this process holds already only counts once more: the steps of a
    // road take the pane its road holds. One pane is driven by one thread of
    // a process at a time, by its callers' own design.
    static Result<PaneLease> take(std::string_view target, std::chrono::nanoseconds patience,
                                  const std::optional<std::filesystem::path>& stop_file = std::nullopt);

    PaneLease(PaneLease&& other) noexcept;
    PaneLease& operator=(PaneLease&& other) noexcept;
    PaneLease(const PaneLease&) = delete;
    PaneLease& operator=(const PaneLease&) = delete;
    ~PaneLease();

    // tmux's id of the pane held ("%3").
    const std::string& pane_id() const { return pane_id_; }
    // Whether the pane was taken only after a wait for another process:
    // whatever was seen of it before is no longer what it shows.
    bool waited() const { return waited_; }

private:
    PaneLease(std::string pane_id, bool waited) : pane_id_(std::move(pane_id)), waited_(waited) {}
    void release();
    std::string pane_id_;
    bool waited_ = false;
};

// `text` with the pane of a run named by its role, the agent's name, where
// tmux or vorlane named it by one of `names` (tmux's id of it, "%3",
// wherever it stands; the target the person gave, where vorlane names a
// pane: after "panneau ", in the pane's place of an "agent_error:{kind}:"
// error, after "introuvable : "). A target may name a place another program
// holds by the time the text is read (a person swapped the panes, renamed or
// moved a window), and none belongs in the journal; the agent is the agent
// wherever its pane went.
std::string by_role(std::string text, const std::vector<std::string>& names, std::string_view agent);

// The journal's guard: `text` with tmux's pane ids and the pane's place of
// the channel's "agent_error:{kind}:{pane}:" errors named by `agent` ("agent"
// when none is known), whatever target they hold.
std::string journal_by_role(std::string text, std::optional<std::string_view> agent);

// "le panneau {target} est tenu par un autre processus vorlane ({holder}) …"
std::string held_pane(std::string_view target, std::string_view holder);

// "le panneau {target} est en mode {mode} de tmux : rien n'y a été tapé …":
// how a person lets vorlane type again.
std::string pane_in_mode(std::string_view target, std::string_view mode);

// The same for a pane whose composer holds vorlane's prompt, pasted and not
// sent (the person entered the mode between the paste and its Enter): "… :
// la consigne de vorlane est restée dans le compositeur, non envoyée …".
std::string pane_in_mode_after_paste(std::string_view target, std::string_view mode);

// The same for a pane a person put in a mode while vorlane erased its own
// prompt left unsent, and stayed in: what is left of that prompt is in the
// composer.
std::string pane_in_mode_while_clearing(std::string_view target, std::string_view mode);

// Whether an error is one of those above, or a stop asked while a wait for
// the pane went on (`stopped_waiting`): the pane in another process's hands,
// in a tmux mode, or left for a stop, which a caller reports as it is.
bool pane_refused(std::string_view error);

// tmux's id of the one pane `target` names exactly ("%3"), or why none
// (`resolve_pane`).
Result<std::string> pane_id_of(std::string_view target);

// One tmux command, as its arguments.
using TmuxCommand = std::vector<std::string>;

// `commands` as one tmux command list, each argument quoted so that tmux
// gives it back as it is: what if-shell runs.
std::string tmux_command_list(const std::vector<TmuxCommand>& commands);

// Runs `commands` on the pane `pane` (an id or a target) only when it shows
// no tmux mode, tested and run in one call: the empty text when they ran,
// the pane's mode ("copy-mode") when nothing ran. A command tmux refuses
// gives its error.
Result<std::string> run_unless_in_mode(std::string_view pane, const std::vector<TmuxCommand>& commands);

// How a refusal names a pane left in a tmux mode: `pane_in_mode` and its
// kin take the target and the mode.
using InModeText = std::string (*)(std::string_view target, std::string_view mode);

// The same, waiting up to `patience` for a person to leave the mode, then
// failing with `in_mode(target, mode)` (`pane_in_mode` by default);
// something appearing at `stop_file` ends the wait with `stopped_waiting`.
Result<void> run_out_of_mode(std::string_view target, std::string_view pane, const std::vector<TmuxCommand>& commands,
                             std::chrono::nanoseconds patience,
                             const std::optional<std::filesystem::path>& stop_file = std::nullopt,
                             InModeText in_mode = pane_in_mode);

// Waits up to `patience` until the pane `target` shows no tmux mode, then
// fails with `in_mode(target, mode)` (`pane_in_mode` by default);
// something appearing at `stop_file` ends the wait with `stopped_waiting`.
// True when it waited: the person may have written as they left the mode.
// A pane that cannot be read is left to the caller's own look at it.
Result<bool> wait_out_of_mode(std::string_view target, std::chrono::nanoseconds patience,
                              const std::optional<std::filesystem::path>& stop_file = std::nullopt,
                              InModeText in_mode = pane_in_mode);

}  // namespace vorlane::pilot

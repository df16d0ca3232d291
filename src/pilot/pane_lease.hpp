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
    // `held_pane` naming the pane and its holder. Taking a pane this process
    // holds already only counts once more: the steps of a road take the pane
    // its road holds. One pane is driven by one thread of a process at a
    // time, by its callers' own design.
    static Result<PaneLease> take(std::string_view target, std::chrono::nanoseconds patience);

    PaneLease(PaneLease&& other) noexcept;
    PaneLease& operator=(PaneLease&& other) noexcept;
    PaneLease(const PaneLease&) = delete;
    PaneLease& operator=(const PaneLease&) = delete;
    ~PaneLease();

    // tmux's id of the pane held ("%3").
    const std::string& pane_id() const { return pane_id_; }

private:
    explicit PaneLease(std::string pane_id) : pane_id_(std::move(pane_id)) {}
    void release();
    std::string pane_id_;
};

// "le panneau {target} est tenu par un autre processus vorlane ({holder}) …"
std::string held_pane(std::string_view target, std::string_view holder);

// "le panneau {target} est en mode {mode} de tmux …": how a person lets
// vorlane type again.
std::string pane_in_mode(std::string_view target, std::string_view mode);

// Whether an error is one of the two above: the pane in another process's
// hands or in a tmux mode, which a caller reports as it is.
bool pane_refused(std::string_view error);

// tmux's id of the pane `target` ("%3"), or why tmux does not know it.
Result<std::string> pane_id_of(std::string_view target);

// One tmux command, as its arguments.
using TmuxCommand = std::vector<std::string>;

// Runs `commands` on the pane `pane` (an id or a target) only when it shows
// no tmux mode, tested and run in one call: the empty text when they ran,
// the pane's mode ("copy-mode") when nothing ran. A command tmux refuses
// gives its error.
Result<std::string> run_unless_in_mode(std::string_view pane, const std::vector<TmuxCommand>& commands);

// The same, waiting up to `patience` for a person to leave the mode, then
// failing with `pane_in_mode`.
Result<void> run_out_of_mode(std::string_view target, std::string_view pane, const std::vector<TmuxCommand>& commands,
                             std::chrono::nanoseconds patience);

// Waits up to `patience` until the pane `target` shows no tmux mode, then
// fails with `pane_in_mode`. A pane that cannot be read is left to the
// caller's own look at it.
Result<void> wait_out_of_mode(std::string_view target, std::chrono::nanoseconds patience);

}  // namespace vorlane::pilot

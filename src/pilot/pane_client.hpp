#pragma once
// The client a road checked in a pane is the one it types into, for the
// whole road. A pane outlives its client: `respawn-pane -k` starts another
// program in the same pane (same id, same seal, any folder), a client that
// exits to its shell may be followed by another one started there, and a
// wrapper that keeps a client up (`while :; do grok; done`, `grok; exec
// grok`) starts a new one in its place. Before its first key a road pins
// what it checked: the pane's process and the client itself — the process
// running the agent's program in the terminal's foreground, under whatever
// shell or wrapper started it — each known by its pid, its start (a pid the
// system hands out again is another process) and what it runs (an exec
// keeps the pid and the start, not the program). Every key into a pinned
// pane goes only while its client is still that one (see `key_as_seen`); a
// new road checks afresh.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace vorlane::pilot {

// A process, by its pid, its start in clock ticks since boot, and what it
// runs: its executable, its arguments (as /proc gives them, NUL-separated)
// and where its last exec placed its stack (the same program executed again
// gets another place).
struct PinnedProcess {
    std::uint32_t pid = 0;
    std::uint64_t start = 0;
    std::string executable;
    std::string arguments;
    std::uint64_t stack = 0;
    friend bool operator==(const PinnedProcess&, const PinnedProcess&) = default;
};

// The client of a pane as a road checked it.
struct PaneClient {
    std::string pane_id;  // "%3"
    // The agent the road drives there: every refusal names the pane by it.
    std::string agent;
    // The pane's own process (tmux's `pane_pid`), which a respawn replaces.
    PinnedProcess pane;
    // The client itself: the first process of the terminal's foreground
    // group to run the agent's program (`agent_of_arguments`), the shell or
    // wrapper that started it aside; the group's leader when none does (an
    // agent whose program cannot be recognised).
    PinnedProcess client;
};

// "le client du panneau de {agent} n'est plus celui que vorlane a vérifié
// avant d'y taper (relancé, remplacé ou quitté) : rien de plus n'y a été
// tapé ; …": the refusal of every key into a pane whose client changed.
std::string client_changed_text(std::string_view agent);
// Whether an error is that refusal.
bool client_changed(std::string_view error);

// The pin of one pane's client for a road driving `agent` there, in this
// process. Pinning a pane this process has pinned already (a plan's task
// inside its run) counts once more, and only when its client is still the
// one pinned first: otherwise it fails with `client_changed_text`. The pin
// goes with the last holder.
class ClientPin {
public:
    static Result<ClientPin> take(std::string_view pane_id, std::string_view agent);

    ClientPin(ClientPin&& other) noexcept;
    ClientPin& operator=(ClientPin&& other) noexcept;
    ClientPin(const ClientPin&) = delete;
    ClientPin& operator=(const ClientPin&) = delete;
    ~ClientPin();

    const std::string& pane_id() const { return pane_id_; }

private:
    explicit ClientPin(std::string pane_id) : pane_id_(std::move(pane_id)) {}
    void release();
    std::string pane_id_;
};

// The client pinned in this process for the pane `pane_id`, if any.
std::optional<PaneClient> pinned_client(std::string_view pane_id);

// Succeeds when the pane `pane_id` is pinned by no road of this process, or
// its client is still the pinned one: the same pane process, the pinned
// client alive and running what it ran, and the terminal's foreground its
// group or a process it started (a tool it runs in the foreground).
// `client_changed_text` otherwise: a client that exited, was replaced or
// executed another program, or left the foreground to another program the
// shell started (a pane gone says so as well: its client is not the one
// checked).
Result<void> check_pinned_client(std::string_view pane_id);
// The same from what a look at the pane read of it, its process
// (`#{pane_pid}`) and whether it is dead (`#{pane_dead}`), asking tmux
// nothing more; the client pinned there, none when no road of this process
// pinned the pane.
Result<std::optional<PaneClient>> check_pinned_client_as_seen(std::string_view pane_id, std::string_view pane_pid,
                                                              bool dead);

}  // namespace vorlane::pilot

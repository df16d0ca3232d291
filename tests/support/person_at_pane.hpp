#pragma once
// A person at a tmux pane: a tmux client attached to the pane's session in a
// terminal of its own, whose keys reach the pane the way a person's do (tmux
// reads them from its client, and records that a client pressed keys), and
// a tmux slowed down as on a loaded machine.

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "support/fixtures.hpp"

namespace vorlane::testing {

class PersonAtPane {
public:
    // Attaches a client to `session` of the private server `tmux`, its
    // terminal `width` × `height` + 1 (the status line) so the window keeps
    // its size; returns once tmux counts it attached.
    PersonAtPane(PrivateTmux& tmux, const std::string& session, int width = 160, int height = 40);
    ~PersonAtPane();
    PersonAtPane(const PersonAtPane&) = delete;
    PersonAtPane& operator=(const PersonAtPane&) = delete;

    // Types `keys` at the client's terminal ("q" leaves copy-mode).
    void type(std::string_view keys);

    // A tmux command that types `keys` at the client's terminal when tmux
    // runs it (in a hook: what a person types at that very moment), and
    // returns once tmux has passed them on to the pane: a loaded machine
    // may take its time moving them from the terminal to tmux, and keys
    // that come after the command that was hooked are not typed "at that
    // moment" any more.
    std::string typing_command(std::string_view keys) const;

    // What became of the keys the typing commands typed, and whether the
    // client is still attached: for a failure's message.
    std::string report(PrivateTmux& tmux) const;

private:
    TempDir dir_;
    std::filesystem::path fifo_;
    // Made by tmux when it handles the key that follows the person's keys.
    std::filesystem::path fence_;
    // What each typing command did, a line per step.
    std::filesystem::path log_;
    std::string session_;
    int relay_ = -1;
    pid_t pid_ = -1;
    int terminal_ = -1;
    std::atomic<bool> done_{false};
    std::atomic<bool> relay_broken_{false};
    std::thread drain_;
};

// While it lives, `tmux` on the PATH is a script that waits `seconds` before
// it runs the real tmux: every tmux call of the code under test is slow.
class SlowTmux {
public:
    explicit SlowTmux(double seconds);

private:
    TempDir dir_;
    ScopedEnv env_;
};

}  // namespace vorlane::testing

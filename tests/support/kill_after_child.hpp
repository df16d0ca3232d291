#pragma once
// A process killed (SIGKILL) right after it reaped one of its own child
// processes, on a condition over that child's arguments: for example right
// after `tmux send-keys … Enter` typed a prompt's last keystroke into a pane,
// or right after `tmux paste-buffer` put the prompt in the composer. The
// children are started by the child process helper, which tells of each
// start, and reaped through waitpid, which a test program that uses this
// sees; it passes straight through in any process that did not arm the kill.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlane::testing {

using ChildReached = std::function<bool(const std::vector<std::string>& argv)>;

// Runs `work` in a forked child that dies right after reaping the first
// child of its own whose arguments (program name first) `reached` accepts;
// true when it died there, false when `work` ended without reaching it. A
// key or paste that tmux held back (the pane changed under it) is not
// reached: only one it typed.
bool killed_after_child(const ChildReached& reached, const std::function<void()>& work);

// The tmux command that typed the Enter after a prompt, and the one that
// pasted a prompt.
bool tmux_enter(const std::vector<std::string>& argv);
bool tmux_paste(const std::vector<std::string>& argv);
// The tmux command that pressed `key` (as tmux names it: "BSpace", "C-u").
bool tmux_key(const std::vector<std::string>& argv, std::string_view key);

}  // namespace vorlane::testing

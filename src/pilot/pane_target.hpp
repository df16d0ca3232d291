#pragma once
// A target names exactly one pane. tmux resolves a target loosely: a name
// that is no session is looked for as a window of any session, then as the
// beginning of a session's name, then as a pattern, so "kimi" may reach a
// window "kimi" of another project's session, and "grok" a window "grok" of
// a session "grok2". vorlane resolves a target itself, once, to tmux's id of
// the pane ("%3"), and every later step reaches the pane by that id.
//
// The forms, each matched exactly:
//   "%3"             the pane of that id;
//   "name"           the session of exactly that name: its current window's
//                    current pane (never a window of that name elsewhere);
//   "@2"             the window of that id: its current pane;
//   "name:"          the same as "name";
//   "name:W"         the window W of that session: its index ("1"), its id
//                    ("@2") or its exact name, one window only; its
//                    current pane;
//   "name:W.P"       the pane of index P of that window.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace vorlane::pilot {

// tmux's id of the one live pane `target` names, or why none: the target
// check's "cible tmux invalide", the unreachable server as
// `tmux_error_text` tells it, "cible tmux introuvable : tmux ne trouve pas
// le panneau {target} : {why}" when no pane (or more than one window) fits,
// "le panneau tmux cible est mort" for a dead pane.
Result<std::string> resolve_pane(std::string_view target);

// The same for a pane a road is about to drive for `agent`, with what makes
// it that agent's pane to work in: a pane sealed as another agent's worker
// ("@vorlane_worker" naming another agent) is refused naming its seal; with
// a `project`, a pane whose client works outside it is refused (what the
// client writes there would escape the project's boundary). Nothing is
// typed or changed in the pane.
Result<std::string> resolve_agent_pane(std::string_view target, std::string_view agent,
                                       const std::optional<std::filesystem::path>& project);

}  // namespace vorlane::pilot

#pragma once
// The keys of a send (the paste, the Enter, every key that clears vorlane's
// leftover), each decided on what the pane shows at the instant it goes.
//
// Before each key vorlane looks at the pane: its screen, its tmux mode, its
// cursor and when a person last pressed a key in a client attached to it.
// The key then goes in one tmux command that runs it only while the pane
// still shows what that look saw: no mode, the cursor where it stood, no key
// pressed by a person since. A person's keys or a mode between the look and
// the key hold the key back, and the pane is looked at again. So is it after
// any wait: a mode, a person's typing, or a pause of vorlane's own process (a
// stop, a starved machine), told by the time that passed since the look.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pilot/pane_lease.hpp"
#include "pilot/tmux_pane.hpp"
#include "support/result.hpp"

namespace vorlane::pilot {

// What a look just before a key saw: the screen as `TmuxPane::capture_view`
// gives it, and what the key's condition compares with, read before it.
struct KeyLook {
    PaneView view;
    // The pane's tmux mode ("copy-mode"), empty when it shows none.
    std::string mode;
    std::size_t cursor_x = 0;
    std::size_t cursor_y = 0;
    // When a client attached to the pane's session last sent tmux a key, as
    // tmux tells it (Unix seconds), and whether that was so recent that the
    // client may not have drawn what it did yet.
    std::string person_keys_at;
    bool person_typing = false;
    // How many seconds ago that was, when tmux told it and it came after
    // the session's creation.
    std::optional<long long> person_keys_age;
    // Whether tmux saw a person's key in the second of vorlane's last own
    // key into the pane or after it (see `person_key_since`): their words
    // may stand in the composer.
    bool person_since_own = false;
    // The second of that person's last key, and the last second in which
    // the pane's window wrote to its screen (tmux's window activity): a
    // later one drew what came after their keys.
    std::optional<long long> person_key_second;
    std::optional<long long> output_second;
    // Whether this look is the first after a wait (a mode, a person, a key
    // held back, a pause): a person may have come and gone.
    bool after_wait = false;
    std::chrono::steady_clock::time_point taken;
};

// Looks at the pane `target` as a key's condition needs it.
Result<KeyLook> look_before_key(std::string_view target);

// How long a look stays the one a key is decided on: a key due later than
// this after its look (vorlane's process stopped, or starved) is decided on
// a new look.
inline constexpr std::chrono::seconds LOOK_FRESH{2};

// What became of a key typed under its look's condition.
enum class Keyed {
    Typed,
    // The pane no longer shows what the look saw (a mode, the cursor moved,
    // a person's key), or the look is too old: nothing was typed.
    HeldBack,
};

// Runs `command` on the pane `target` in one tmux call, only while it still
// shows what `look` saw, and notes in that call when vorlane typed
// (OWN_KEY_OPTION). The Enter of a prompt notes it too: until the client
// has taken the prompt (see `note_prompt_taken`), a composer that holds it
// again with no person's key since is vorlane's. A look older than
// LOOK_FRESH is held back without asking tmux.
Result<Keyed> key_as_seen(std::string_view target, const KeyLook& look, const TmuxCommand& command);

// How long a client may take to draw what a person's keys did, once it has
// read them: a key older than this is taken as drawn.
inline constexpr std::chrono::seconds PERSON_KEYS_DRAWN{10};

// Whether the client has drawn what came after the person's last key that
// `look` knows of: tmux saw the pane's window write in a later second, or
// that key is older than PERSON_KEYS_DRAWN. Whether it has read it is told
// by the pane's unread bytes, not here.
bool drawn_since_person(const KeyLook& look);

// A caller's judgement of a look: true to type the key now, false to look
// again after a short while, an error to type nothing and stop with it.
using KeyJudge = std::function<Result<bool>(const KeyLook&)>;

// The waits around one key.
struct KeyWaits {
    // How long a mode, a person's typing or a pane that keeps changing
    // under the key is waited out before the key is given up.
    std::chrono::nanoseconds patience = DEFAULT_PANE_PATIENCE;
    std::optional<std::filesystem::path> stop_file;
    // What a mode the person stays in past `patience` is called.
    InModeText in_mode = pane_in_mode;
};

// Looks at the pane and types `command` once `judge` accepts a look and the
// pane still shows it when tmux runs the key; the look the key went on. A
// stop is looked at before each look and each key: nothing is typed after
// it (`stopped_waiting`). A mode is waited out, a person typing is waited
// for, and every look after such a wait is judged again, with `after_wait`.
Result<KeyLook> type_when(std::string_view target, const TmuxCommand& command, const KeyWaits& waits,
                          const KeyJudge& judge);

// "une personne tape dans le panneau {target} …": keys pressed by a person
// went on past the patience of a key.
std::string person_typing_text(std::string_view target);

// Whether an error is `type_when`'s own giving up: a person typing, or a
// pane that changed under every key, past the patience of the key.
bool key_given_up(std::string_view error);

}  // namespace vorlane::pilot

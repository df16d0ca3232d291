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
#include <vector>

#include "pilot/pane_lease.hpp"
#include "pilot/tmux_pane.hpp"
#include "support/result.hpp"

namespace vorlane::pilot {

// Who typed into which pane. A person reaches a pane through every tmux
// client whose session shows the pane's window: a client of its own
// session, of a session grouped with it (`tmux new-session -t`), of a
// session the window is linked into. tmux tells, per client, the second of
// its last key (whole seconds) and the pane its keys go to now, the active
// pane of its current window; `send-keys` and `paste-buffer` move no
// client's keys. A key that went to another pane or window is not the
// pane's. A client whose keys moved between two looks counts for the pane
// when it stood at the pane at either of them (it may have typed there,
// then left); one first seen elsewhere with keys, or seen too long ago,
// may have typed in the pane before it left: its keys count, told unsure.

// One tmux client, as `clients_command` lists it.
struct ClientKeys {
    // Who it is: the server's socket, its terminal and when it attached.
    std::string who;
    // The second of its last key, or of its attaching when it pressed
    // none since.
    std::optional<long long> key_second;
    // Whether its keys go to the pane asked about, now.
    bool at_pane = false;
};

// The tmux command that lists every client of the server, each on a line
// that begins with `prefix` and "|".
TmuxCommand clients_command(std::string_view prefix);
// The client a line of that listing tells, for the pane `pane_id` ("%3");
// nothing for any other line.
std::optional<ClientKeys> client_line(std::string_view line, std::string_view prefix, std::string_view pane_id);

// What is known of a person's keys into one pane.
struct PersonKeys {
    // The second of the last key that reached the pane, or may have.
    std::optional<long long> second;
    // Whether that key may as well have gone to another pane: its client
    // was not seen at the pane.
    bool unsure = false;
};

// How long what a look saw of a client tells where its next keys went: a
// client seen longer ago may have come to the pane and left meanwhile.
inline constexpr std::chrono::seconds CLIENT_SEEN_FRESH{3};

// The person's keys into the pane `pane_id` that `clients`, every client
// of the server as seen at `now`, tell, with what earlier looks at the pane
// in this process saw of each of them (and noted for the next look).
PersonKeys person_keys_into(std::string_view pane_id, const std::vector<ClientKeys>& clients,
                            std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Whether a person's key reached the pane (or may have) in the second of
// vorlane's last own key into it (`own_key_at`, Unix seconds) or after it.
// Without a time of vorlane's own key (a record set by a vorlane that did
// not note it), nothing is known: a person may have typed. tmux tells
// whole seconds: a key in the same second as vorlane's counts as after it.
bool person_key_since(const PersonKeys& keys, std::string_view own_key_at);
// The same for the second of vorlane's last own key, when one is known.
bool person_key_since(const PersonKeys& keys, std::optional<long long> own_second);

// What a look just before a key saw: the screen as `TmuxPane::capture_view`
// gives it, and what the key's condition compares with, read before it.
struct KeyLook {
    PaneView view;
    // The pane's tmux mode ("copy-mode"), empty when it shows none.
    std::string mode;
    std::size_t cursor_x = 0;
    std::size_t cursor_y = 0;
    // The last key of every session's clients, as tmux tells it (Unix
    // seconds): the key's condition holds it back when any moved.
    std::string person_keys_at;
    // Whether a person's last key into the pane (see `person_keys_into`)
    // was so recent that the client may not have drawn what it did yet.
    bool person_typing = false;
    // How many seconds ago that key was, when there was one.
    std::optional<long long> person_keys_age;
    // Whether that key may as well have gone to another pane.
    bool person_unsure = false;
    // The pane's record of vorlane's last own key (OWN_KEY_OPTION) as the
    // look read it.
    std::string own_key_noted;
    // Whether tmux saw a person's key in the second of vorlane's last own
    // key into the pane or after it (see `person_key_since`), or the record
    // does not vouch for the composer: their words may stand in it.
    bool person_since_own = false;
    // Whether tmux saw (or may have seen) a person's key since vorlane's
    // last own key, whatever the record vouches for.
    bool person_seen_since_own = false;
    // The second of that person's last key, and the last second in which
    // the pane's window wrote to its screen (tmux's window activity): a
    // later one drew what came after their keys.
    std::optional<long long> person_key_second;
    std::optional<long long> output_second;
    // Whether this look is the first after a wait (a mode, a person, a key
    // held back, a pause): a person may have come and gone.
    bool after_wait = false;
    // When the look began, on the steady seam (`clock::steady_now`).
    std::chrono::steady_clock::time_point taken;
    // tmux's id of the pane looked at ("%3"), its process (`#{pane_pid}`)
    // and whether that process is dead.
    std::string pane_id;
    std::string pane_pid;
    bool pane_dead = false;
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
    // a person's key): nothing was typed.
    HeldBack,
    // The look is too old to decide on: nothing was typed, and tmux was not
    // asked whether the pane changed.
    Stale,
};

// Runs `command` on the pane `target` in one tmux call, only while it still
// shows what `look` saw, and notes in that call when vorlane typed
// (OWN_KEY_OPTION). The Enter of a prompt notes it too: until the client
// has taken the prompt (see `note_prompt_taken`), a composer that holds it
// again with no person's key since is vorlane's. A key typed onto a
// composer whose hint was told by its sentence alone
// (`composer_hint_plain`) notes its time as "unvouched:": a person's same words
// look alike, and the record vouches for nothing there. A look older than
// LOOK_FRESH is `Stale`, tmux not asked. Into a pane whose client a road of
// this process pinned (`ClientPin`), a key goes only while that client runs
// there still: checked before the call, and the pane's process compared in
// the call's own condition; a changed client fails with
// `client_changed_text`, nothing typed. A key held back by tmux says in
// `changed` (when given) what tmux saw change since the look.
Result<Keyed> key_as_seen(std::string_view target, const KeyLook& look, const TmuxCommand& command,
                          std::string* changed = nullptr);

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
// A key held back past the patience gives up saying why the last one was:
// what tmux saw change ("le panneau {target} a changé entre chaque regard
// de vorlane et sa touche ({what}) …"), or looks that came too long before
// the key to be trusted ("les regards de vorlane sur le panneau {target}
// sont venus trop longtemps avant sa touche …": a loaded machine).
Result<KeyLook> type_when(std::string_view target, const TmuxCommand& command, const KeyWaits& waits,
                          const KeyJudge& judge);

// "une personne tape dans le panneau {target} …": keys pressed by a person
// went on past the patience of a key; `unsure` when vorlane cannot tell
// whether they went to that pane.
std::string person_typing_text(std::string_view target, bool unsure = false);

// Whether an error is `type_when`'s own giving up: a person typing, or a
// pane that changed under every key, past the patience of the key.
bool key_given_up(std::string_view error);

}  // namespace vorlane::pilot

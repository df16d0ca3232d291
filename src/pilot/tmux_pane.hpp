#pragma once
// The channel to an agent client running in a tmux pane: check the pane,
// read its screen, paste a prompt through a named buffer, and wait until the
// screen settles. Nothing is ever typed into a pane that is not ready for it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pilot/channel.hpp"
#include "pilot/composer.hpp"
#include "pilot/pane_lease.hpp"
#include "pilot/pilot_config.hpp"
#include "pilot/screen.hpp"
#include "support/result.hpp"
#include "workspace/platform.hpp"

namespace vorlane::pilot {

// Every tmux command runs under this limit.
inline constexpr std::uint64_t TMUX_LIMIT_SECONDS = 8;

// Runs `tmux ARGS…` under the limit; a failure to run gives "{label} : {error}",
// the limit "{label} : le serveur tmux n'a pas répondu en 8 s".
Result<platform::Output> tmux_output(std::vector<std::string> args, std::string_view label);

// tmux could not connect to a socket that exists: "error connecting to
// {socket} ({reason})" with any reason but "No such file or directory"
// (another user's server, a folder this user may not enter…). A stale socket
// nobody listens on is no refusal: tmux says "no server running" for it.
// tmux also refuses the folder of its sockets before it tries any socket:
// "directory {folder} has unsafe permissions" (open to others, or not this
// user's), "{folder} is not a directory", "couldn't create directory
// {folder} ({reason})"; `socket` then holds the folder.
struct TmuxRefusal {
    enum class Kind { Socket, UnsafeFolder, NotAFolder, FolderNotCreated };
    std::string socket;
    std::string reason;
    Kind kind = Kind::Socket;
};
std::optional<TmuxRefusal> tmux_refusal(std::string_view raw_error);

// Whether tmux's error says no server runs: "no server running", "failed
// to connect" or "error connecting to" (what today's tmux says while its
// socket does not exist), or a server gone while it answered ("server
// exited", "lost server"). A refusal is not that.
bool tmux_no_server(std::string_view raw_error);

// Whether tmux's server cannot be reached at all: none runs, or it refuses.
bool tmux_unreachable(std::string_view raw_error);

// The text of a refused command: with a refusal, "le serveur tmux de
// « {socket} » refuse l'accès (permission refusée)" (tmux's own reason when it
// is not a permission), or for its folder "tmux refuse le dossier de ses
// sockets « {folder} » ({why})"; with no server, "aucun serveur tmux ne tourne :
// démarre une session avec « tmux new -s {session} »" (the session of
// `target`, when it names one); for a target tmux cannot resolve ("can't
// find window: main"), "tmux ne trouve pas le panneau {target} : aucune
// fenêtre de ce nom ou de ce numéro (renommée, déplacée ou fermée)" and the
// like for a session or a pane ("le panneau visé" without a target); else
// tmux's standard error, decoded and trimmed.
std::string tmux_error_text(const platform::Output& output, std::string_view target = {});

// The pane's visible screen and up to `history` lines above it, decoded; a
// refused capture gives tmux's own message.
Result<std::string> capture_tmux_screen(std::string_view target, unsigned history, std::string_view label);

// The pane option that holds when vorlane last typed into a pane: its
// paste, its Enter, a key of a clearing or of its own interrupt (Unix
// seconds, taken just before the key, set in the tmux call that types it).
// It tells who typed a draft until the client has taken the prompt (its
// answer begun, or its composer emptied); from then on it holds
// "taken:{seconds}": the prompt went out, and nothing in the composer is
// vorlane's any more (a person's copy of it is theirs), unless vorlane's
// own interrupt, with no person's key since, notes its key anew (the
// prompt a client gives back after it is vorlane's). A paste onto a hint
// known by its sentence alone notes "unvouched:{seconds}" at once: the
// composer may have held a person's same words, and only its drawing tells
// what it holds, until the client takes the prompt.
inline constexpr std::string_view OWN_KEY_OPTION = "@vorlane_key_at";
inline constexpr std::string_view OWN_KEY_TAKEN = "taken:";
inline constexpr std::string_view OWN_KEY_UNVOUCHED = "unvouched:";

// Notes on the pane `target` that its client has taken the prompt vorlane
// typed there: the time of vorlane's last key, when it holds one, becomes
// "taken:{seconds}". A key noted meanwhile is left as it is.
Result<void> note_prompt_taken(std::string_view target);

// The second of vorlane's last own key that the option's value `noted`
// holds, taken or not.
std::optional<long long> own_key_second(std::string_view noted);
// Whether the option's value `noted` records that the client took the
// prompt vorlane last typed into its pane.
bool own_prompt_taken(std::string_view noted);

// The pane option that records the last prompt vorlane typed into a pane
// (its SHA-256), and the tmux buffer of the pane that keeps that prompt.
inline constexpr std::string_view TYPED_OPTION = "@vorlane_typed";
std::string typed_buffer(std::string_view pane_id);
// Records on the pane `target` the prompt vorlane is about to type there:
// the buffer first, then the option naming its digest.
Result<void> record_typed(std::string_view target, std::string_view prompt);
// Reads back, into a view whose composer holds a draft, the prompt its
// pane's record names; nothing when the buffer is gone or holds another
// text.
void load_typed(PaneView& view);
// The same, for a composer whose first row may be above the screen.
void load_typed_whole(PaneView& view);
// The pane option set from just before vorlane pastes into a pane until its
// Enter went out.
inline constexpr std::string_view PASTE_MARK_OPTION = "@vorlane_paste";
// The pane's view: its screen and history, its record, its cursor, and
// what its composer shows once a hint drawn there is taken out
// (`drop_drawn_hint`).
Result<PaneView> capture_tmux_view(std::string_view target, unsigned history, std::string_view label);

// The bytes typed into the pane (by tmux, for vorlane or a person) that its
// client has not read yet from its terminal: keys still on their way to it,
// whatever the client draws and however late it reads.
Result<std::size_t> unread_input(const PaneView& view);

// "le prompt Vorlane laissé dans le compositeur du panneau {target} n'a pas
// pu être effacé — action humaine requise : …": what a person must do about
// vorlane's own prompt left in a composer that could not be cleared.
std::string uncleared_prompt(std::string_view target);

// Whether vorlane may have left something in the pane `target`: keys its
// client has not read yet, the mark of a paste that may not have been sent,
// or its own prompt in the composer (an earlier turn's, that the client never
// sent). False when the pane cannot be read: connecting to it tells why.
bool left_by_vorlane(const std::string& target);

// 1 to 120 bytes among ASCII letters, digits and "%-.:@_"; otherwise
// "cible tmux invalide".
Result<void> validate_tmux_target(std::string_view target);

// The text without control characters and escape sequences, at most
// `limit` bytes (then marked "[sortie terminal tronquée]").
std::string printable_text(std::string_view text, std::size_t limit = 1 << 20);

// The new text of `later` after the lines it shares with the end of
// `earlier`, without control characters and escape sequences, trimmed, at
// most 64000 bytes (then marked "[sortie terminal tronquée]").
std::string terminal_delta(std::string_view earlier, std::string_view later);

class TmuxPane final : public AgentChannel {
public:
    std::string target;
    // The screen captured by the last `send`, just before the paste; the
    // reference of the next wait and of the new text of a reply.
    std::string last_screen;
    // How long a send waits for the pane while another vorlane process
    // holds it, or while a person has it in a tmux mode (copy-mode…).
    std::chrono::nanoseconds patience = std::chrono::seconds(30);
    // After any such wait a person may have come back to the pane and
    // written: its composer must be seen empty for this long before the
    // paste, and holding exactly vorlane's prompt for this long before an
    // Enter that had to wait.
    std::chrono::nanoseconds settle = std::chrono::seconds(1);
    // The run's stop file, watched by every wait of a send: a stop ends it
    // with `stopped_waiting`, and nothing is typed after it.
    std::optional<std::filesystem::path> stop_file;

    explicit TmuxPane(std::string pane_target) : target(std::move(pane_target)) {}

    // The waits of a pilot run's sends: its turn's limit, settle time and
    // stop file.
    void wait_as(const PilotConfig& config);

    // Checks the target, that it names exactly one pane (`resolve_pane`) and
    // that tmux reports that pane alive.
    static Result<TmuxPane> connect(std::string_view target);
    // The visible screen and up to 800 lines of history above it.
    static Result<std::string> capture(std::string_view target);
    static Result<PaneView> capture_view(std::string_view target);

    // Stops the turn of the agent's client with what each client takes as
    // "stop this turn" and never as "quit": Escape (codex, claude and grok
    // all show "esc to interrupt"; C-c is never pressed: a second one quits
    // claude and codex). A client at rest gets no key. A client at work (or
    // holding its turn on an approval question, whose "cancel" Escape is)
    // gets an Escape, then up to 20 probes 250 ms apart until it rests; a
    // second Escape only when it read the first and still works. With no person's
    // key since vorlane's last own key, and a composer holding nothing but
    // what vorlane typed, the Escape is noted as vorlane's own key in the
    // same tmux call: the prompt the client gives back is vorlane's
    // leftover, never a person's draft. A pane in a tmux mode is waited out
    // up to `patience`. Succeeds once the client rests at a composer that
    // takes a prompt (vorlane's own leftover counts: every road clears it
    // first); "{agent} n'a pas confirmé son arrêt dans le délai borné" while
    // it still works; else what it shows instead.
    Result<void> interrupt_active(std::string_view agent) const;

    // Types only while this process holds the pane's lease (taken here, for
    // the send, when the caller does not hold it already) and only into a
    // pane in no tmux mode: a pane held by another process or left in a mode
    // past `patience` is a failure that says so, and nothing is typed.
    // Refuses (and types nothing) unless the client is ready for a prompt:
    // "agent_error:busy:…" for a busy client or one that has not read every
    // key typed into its pane yet, "provider_dialog:{state}:{detail} …" for
    // any other screen that is not ready for consultation. The paste and
    // the Enter each go on a look at the pane just before them, and only
    // while the pane still shows that look (see pane_keys.hpp). After any
    // wait (for the lease, a mode, a person typing, a clearing, a pause of
    // this process) the composer is looked at again and pasted into only
    // once seen empty for `settle`. The Enter goes to the composer once the
    // client has read the paste and drawn it, however it draws it, when no
    // person's key came since the paste; after a person's key, only once
    // the client has drawn what came after it and only to a composer that
    // holds exactly vorlane's prompt (for `settle` after a wait): otherwise
    // the prompt stays there as vorlane's own leftover, a person's words
    // beside it stay theirs, and the failure says "la consigne de vorlane
    // est restée dans le compositeur, non envoyée", naming a person only
    // when tmux saw their keys. A stop (`stop_file`) during any of these
    // waits fails with `stopped_waiting`.
    Result<void> send(const std::string& prompt) override;
    Result<WaitOutcome> wait_until_idle(std::chrono::nanoseconds limit, std::chrono::nanoseconds settle,
                                        std::chrono::nanoseconds poll,
                                        const std::optional<std::filesystem::path>& stop_file) override;

    // For a pane that a vorlane process which died may have been typing
    // into: waits, within `limit`, until the client has read every key typed
    // into its pane, is done with whatever reached it, and its screen has
    // stayed the same for `settle` since. A client at work is waited for,
    // never interrupted. vorlane's own prompt left in the composer once the
    // client has read everything (its Enter too, when one went out) is one
    // the client will never send: it is cleared, so that the next prompt
    // never lands on it (a client that then turns out to be at work on it
    // is waited for again). The clearing is bounded by the client's reading
    // of its keys, not by `limit`, which bounds the client's work.
    // Idle once at rest, the paste mark removed; a person's draft, a dialog
    // or any other screen is left as it is, for the caller's own checks.
    Result<WaitOutcome> wait_for_rest(std::chrono::nanoseconds limit, std::chrono::nanoseconds settle,
                                      std::chrono::nanoseconds poll,
                                      const std::optional<std::filesystem::path>& stop_file);
};

// A client at work: reading keys still, or showing itself busy.
bool at_work(const PaneView& view);

// The pane `target`, which did not come to rest within a road's limit, told
// as it is now by what a person must do: `pane_in_mode` for a pane a person
// holds in a tmux mode (nothing was typed there; vorlane clears its own
// leftover once they leave it), `at_work_text` for a client at work,
// `uncleared_prompt` for vorlane's prompt still in its composer;
// `stopped_waiting` when the stop file has appeared. A pane that cannot be
// read, or any other screen, is left to the road's own checks.
Result<void> tell_unsettled(const std::string& target, const std::string& at_work_text,
                            const std::optional<std::filesystem::path>& stop_file);

// Before a road types into the pane `target` of `agent`: what vorlane left
// there (keys its client has not read, the mark of a paste, its own unsent
// prompt) is waited out and cleared as `TmuxPane::wait_for_rest` does, the
// client's work bounded by `limit`. Fails with what a person must do when
// the pane did not come to rest, as `tell_unsettled` tells it ("le panneau
// {target} de {agent} travaille encore ; …" for a client at work), or the
// wait's own error; with `stopped_waiting`
// when the stop file appeared during one of its waits. A pane that cannot
// be read or any other screen are left to the road's own checks.
Result<void> clear_vorlane_leftover(const std::string& target, std::string_view agent, std::chrono::nanoseconds limit,
                                    std::chrono::nanoseconds settle, std::chrono::nanoseconds poll,
                                    const std::optional<std::filesystem::path>& stop_file);

// The pane `target` of `agent` taken for a pilot run, before the run judges
// its client: its lease, waited for within the turn's limit while another
// vorlane process holds it, then vorlane's leftover cleared
// (`clear_vorlane_leftover`). Every wait watches the run's stop file: a stop
// fails with `stopped_waiting` (see `is_stopped_waiting`), nothing typed.
Result<PaneLease> take_pane_for_run(const std::string& target, std::string_view agent, const PilotConfig& config);

// A client's readiness for a consultation, and for writing, once vorlane's
// own prompt left unsent in its composer is cleared: every road that types
// clears it before it judges the client again, so a check made before that
// clearing lets a pane held back by that prompt alone pass.
bool consultation_ready_once_cleared(const TmuxClientReadiness& readiness);
bool write_ready_once_cleared(const TmuxClientReadiness& readiness);

// Whether a wait on a pane failed because the pane could no longer be read
// (gone, its server silent past its limit, or its terminal unreadable): the
// callers leave that to their own check of the pane, which says why.
bool pane_lost(std::string_view wait_error);

}  // namespace vorlane::pilot

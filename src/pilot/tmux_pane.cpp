#include "pilot/tmux_pane.hpp"

#include <algorithm>
#include <ctime>
#include <memory>
#include <thread>

#include "pilot/bounded.hpp"
#include "pilot/launch_flags.hpp"
#include "pilot/pane_client.hpp"
#include "pilot/pane_keys.hpp"
#include "pilot/pane_lease.hpp"
#include "pilot/pane_target.hpp"
#include "pilot/pilot_config.hpp"
#include "pilot/screen.hpp"
#include "support/clock.hpp"
#include "support/digest.hpp"
#include "support/files.hpp"
#include "support/random.hpp"
#include "support/text.hpp"
#include "support/system_error.hpp"

namespace vorlane::pilot {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds PASTE_DRAW_LIMIT{2000};
constexpr std::chrono::milliseconds PASTE_DRAW_POLL{20};
// How long a client may leave a paste unread before it gets its Enter anyway.
constexpr std::chrono::seconds PASTE_READ_LIMIT{30};

constexpr std::size_t TARGET_MAX_BYTES = 120;
constexpr unsigned CHANNEL_HISTORY = 800;
constexpr std::size_t DELTA_LIMIT_BYTES = 64000;

bool is_dialog(const std::string& state) {
    return state == "quota_dialog" || state == "trust_dialog" || state == "authentication" ||
           state == "approval_dialog";
}

// Rounds of keys tried, at most, to empty a composer of vorlane's leftover
// prompt, and how long the screen stays the same after the client read them
// before it is taken as showing what they did.
constexpr int DRAFT_CLEAR_ROUNDS = 40;
constexpr std::chrono::milliseconds KEYS_DRAWN_QUIET{300};
constexpr std::chrono::milliseconds KEY_READ_WAIT{500};
// How long a screen that goes on changing, its client not at work and
// every key read, is watched before it is judged as it stands.
constexpr std::chrono::seconds KEYS_DRAWN_LIMIT{10};

bool dropped_control(char32_t c) {
    return c <= 8 || (c >= 11 && c <= 26) || (c >= 28 && c <= 31) || (c >= 127 && c <= 159);
}

using StopFile = std::optional<std::filesystem::path>;

Result<void> run_mark_command(const std::string& target, std::vector<std::string> args) {
    auto out = tmux_output(std::move(args), "marque de collage tmux");
    if (!out) return fail(out.error());
    if (!out->success()) return fail("agent_error:paste_mark:" + target + ":" + tmux_error_text(*out, target));
    return {};
}

// tmux takes an argument that ends with ";" for the end of a command (and
// drops the ";"), unless a backslash stands before it, which it drops.
std::string literal_arg(std::string_view text) {
    std::string arg(text);
    if (arg.ends_with(';')) arg.insert(arg.size() - 1, "\\");
    return arg;
}

// tmux refuses a command of more than about 16 KB: a text goes into a buffer
// in pieces, each appended to the ones before.
constexpr std::size_t BUFFER_PIECE_BYTES = 8000;

Result<void> load_buffer(const std::string& target, const std::string& buffer, std::string_view data) {
    std::size_t at = 0;
    do {
        std::string_view piece = text::cut_bytes(data.substr(at), BUFFER_PIECE_BYTES);
        if (piece.empty() && at < data.size()) piece = data.substr(at, 1);
        std::vector<std::string> args{"set-buffer"};
        if (at > 0) args.emplace_back("-a");
        for (std::string a : {std::string("-b"), buffer, std::string("--"), literal_arg(piece)})
            args.push_back(std::move(a));
        auto loaded = tmux_output(std::move(args), "tmux set-buffer");
        if (!loaded) return fail(loaded.error());
        if (!loaded->success()) return fail("agent_error:set_buffer:" + target + ":" + tmux_error_text(*loaded));
        at += piece.size();
    } while (at < data.size());
    return {};
}

// Before a paste, in one tmux call: the mark, and the record of the prompt
// on its way, whose buffer is loaded already (a kill between two calls
// would leave a mark without it).
Result<void> mark_paste(const std::string& target, const std::string& prompt) {
    return run_mark_command(target, {"set-option", "-p", "-t", target, std::string(TYPED_OPTION),
                                     digest::sha256_hex(prompt), ";", "set-option", "-p", "-t", target,
                                     std::string(PASTE_MARK_OPTION), "1"});
}

Result<void> unmark_paste(const std::string& target) {
    return run_mark_command(target, {"set-option", "-p", "-u", "-t", target, std::string(PASTE_MARK_OPTION)});
}

// The mark, the record and its buffer, once nothing of vorlane's prompt is
// left to know again: the clearing emptied the composer. A buffer already
// gone is no failure.
Result<void> forget_paste(const std::string& target, const std::string& pane_id) {
    auto forgotten =
        run_mark_command(target, {"set-option", "-p", "-u", "-t", target, std::string(PASTE_MARK_OPTION), ";",
                                  "set-option", "-p", "-u", "-t", target, std::string(TYPED_OPTION)});
    if (!forgotten) return forgotten;
    if (!pane_id.empty()) (void)tmux_output({"delete-buffer", "-b", typed_buffer(pane_id)}, "tmux delete-buffer");
    return {};
}

// The refusal of a client that shows a dialog or anything but an idle
// composer: nothing is typed to answer it.
std::string dialog_refusal(const TmuxClientReadiness& readiness) {
    return "provider_dialog:" + readiness.state + ":" + readiness.detail +
           " — action humaine requise sur le worker (pas d'auto-approbation Vorlane) ; failover ou attendre";
}

// What a person who typed during a clearing is told: their words stay.
std::string person_typed_while_clearing(const std::string& target) {
    return "provider_dialog:interactive:une personne a tapé dans le panneau " + target +
           " pendant que vorlane effaçait sa consigne restée non envoyée (tmux a vu ses touches) : vorlane s'est "
           "arrêté sans rien effacer de ce qu'elle a écrit ; vide ce compositeur à la main, puis relance";
}

// Presses one key of the clearing of vorlane's leftover `seen`, decided on a
// look at the pane just before it. With no person's key since vorlane's
// last own key, the composer holds what vorlane typed, however the client
// draws it: the key goes, the screen only a witness that no dialog took the
// client. After a person's key, the key waits until the client has read and
// drawn what came after it, and goes only to a composer that shows
// vorlane's text alone; anything else stops the clearing, their words
// untouched. A person who is typing, or a mode (copy-mode: a key would
// move the person's view, or leave the mode and reach the client as
// something else), is waited for, up to `patience`; a stop ends it before
// the key.
Result<void> press_key(const std::string& target, std::chrono::nanoseconds patience, const PaneView& seen,
                       const std::string& key, const StopFile& stop) {
    // The screen after a person's key, and since when it stayed so: a
    // client caught halfway through drawing is judged once it is still.
    std::string drawn;
    auto drawn_since = Clock::now();
    const auto given_up = Clock::now() + patience;
    const auto still_own = [&](const KeyLook& look) -> Result<bool> {
        const PaneView& view = look.view;
        const auto readiness = classify_view("unknown", view);
        if (is_dialog(readiness.state)) return fail(dialog_refusal(readiness));
        if (!look.person_since_own && !view.person_keys_since_own) return true;
        auto unread = unread_input(view);
        if (!unread) return fail(unread.error());
        const auto now = Clock::now();
        if (view.full != drawn || *unread > 0) {
            drawn = view.full;
            drawn_since = now;
        }
        if (!own_text_alone(view, seen) && *unread == 0 && now - drawn_since >= KEYS_DRAWN_QUIET)
            return fail(person_typed_while_clearing(target));
        if (*unread == 0 && now - drawn_since >= KEYS_DRAWN_QUIET && drawn_since_person(look)) return true;
        // A client that never reads their keys, or never comes to rest.
        if (now >= given_up) return fail(person_typed_while_clearing(target));
        return false;
    };
    auto pressed = type_when(target, {"send-keys", "-t", target, key},
                             KeyWaits{patience, stop, pane_in_mode_while_clearing}, still_own);
    if (!pressed)
        return fail(pane_refused(pressed.error()) || pressed.error().starts_with("provider_dialog:")
                        ? pressed.error()
                        : "agent_error:clear_draft:" + target + ":" + pressed.error());
    return {};
}

constexpr std::string_view PANE_LOST_PREFIX = "agent_error:capture_wait:";
// How tmux's words for a target it cannot resolve are told (tmux_error_text).
constexpr std::string_view NOT_FOUND_WORDS = "tmux ne trouve pas le panneau ";

// tmux's words for a target it cannot resolve, told in French: the pane as
// the caller named it, and what of it tmux did not find. tmux's fragment of
// the target (a window's former name) is left out: the caller's target says
// which pane, and the caller's prefix what vorlane was doing.
std::optional<std::string> not_found_text(std::string_view said, std::string_view target) {
    const struct {
        std::string_view words, what;
    } kinds[] = {
        {"can't find session", "aucune session de ce nom (renommée ou fermée)"},
        {"can't find window", "aucune fenêtre de ce nom ou de ce numéro (renommée, déplacée ou fermée)"},
        {"can't find pane", "aucun panneau de ce numéro (déplacé ou fermé)"},
        // A pane option's target, whatever it names, is told missing as a pane.
        {"no such pane", "aucun panneau à cette adresse (fermé, tué ou renommé)"},
    };
    // A bare name is looked for as a session, then as a window.
    if (said.starts_with("can't find window") && !target.empty() && target.find(':') == std::string_view::npos &&
        target.find_first_of("%@$") == std::string_view::npos)
        return std::string(NOT_FOUND_WORDS) + text::escape_controls(target) +
               " : aucune session ni fenêtre de ce nom (renommée, déplacée ou fermée)";
    for (const auto& kind : kinds)
        if (said.starts_with(kind.words))
            return std::string(NOT_FOUND_WORDS) + (target.empty() ? "visé" : text::escape_controls(target)) + " : " +
                   std::string(kind.what);
    return std::nullopt;
}

// Whether an error met while reading a pane says the pane itself is gone:
// tmux no longer finds it (or its window or session), its client is dead,
// or no server is left to hold it. A server that does not answer, or a
// terminal that cannot be read, says nothing of the pane.
bool says_pane_gone(std::string_view error) {
    for (std::string_view gone : {std::string_view("can't find pane"), std::string_view("can't find window"),
                                  std::string_view("can't find session"), std::string_view("no such session"),
                                  std::string_view("cible tmux introuvable"),
                                  std::string_view("le panneau tmux cible est mort"),
                                  std::string_view("aucun serveur tmux ne tourne"), NOT_FOUND_WORDS})
        if (error.find(gone) != std::string_view::npos) return true;
    return false;
}

// The words of a tmux command that ended at its limit.
std::string tmux_silent_text() {
    return "le serveur tmux n'a pas répondu en " + std::to_string(TMUX_LIMIT_SECONDS) + " s";
}

// Whether tmux, asked once more, says the pane is gone: a pane whose
// terminal vanished between tmux's answer and the look at it (its client
// just quit) is no longer found, or dead.
bool tmux_says_gone(const std::string& target) {
    auto out = tmux_output({"display-message", "-p", "-t", target, "#{pane_dead}"}, "tmux indisponible");
    if (!out) return false;
    if (!out->success()) return says_pane_gone(tmux_error_text(*out, target));
    const std::string dead = text::decode_lossy(out->out);
    return text::trim(dead).empty() || text::trim(dead) == "1";
}

// A wait on a pane that could not read it during a turn. A server that did
// not answer is not asked again.
std::string unreadable_during_turn(const std::string& target, const std::string& error) {
    const bool gone = says_pane_gone(error) ||
                      (error.find(tmux_silent_text()) == std::string::npos && tmux_says_gone(target));
    return std::string(PANE_LOST_PREFIX) + target + ":" + error +
           (gone ? " — pane tmux perdu en cours de tour" : " — panneau illisible en cours de tour");
}

std::string busy_error(const std::string& target) {
    return "agent_error:busy:" + target + " — worker occupé, réessai/failover";
}

// Presses `keys`, the rest left unpressed once `done` holds for what the
// client shows, and waits until the client has read them all and its
// screen has stayed the same for a moment since. A client that takes one key
// per read (grok) misreads keys that reach it together: each key waits, a
// short while, for the client to have read it and drawn what it did; a
// client that reads late gets the rest together. The wait is bounded by the
// client's reading: it ends once the client shows itself at work, reads
// nothing of what is left for PASTE_READ_LIMIT, or has read everything and
// goes on redrawing for KEYS_DRAWN_LIMIT.
Result<PaneView> press_and_see(const std::string& target, std::chrono::nanoseconds patience, const PaneView& seen,
                               const std::vector<std::string>& keys, const StopFile& stop,
                               bool (*done)(const PaneView&) = nullptr) {
    auto view = TmuxPane::capture_view(target);
    if (!view) return fail(view.error());
    for (const std::string& key : keys) {
        if (done && done(*view)) break;
        const std::string before = view->full;
        if (auto pressed = press_key(target, patience, seen, key, stop); !pressed) return fail(pressed.error());
        const auto read_by = Clock::now() + KEY_READ_WAIT;
        while (true) {
            if (cancelled(stop)) return fail(stopped_waiting(target));
            view = TmuxPane::capture_view(target);
            if (!view) return fail(view.error());
            auto unread = unread_input(*view);
            if (!unread) return fail(unread.error());
            if ((*unread == 0 && view->full != before) || Clock::now() >= read_by) break;
            std::this_thread::sleep_for(PASTE_DRAW_POLL);
        }
    }
    std::string reference;
    auto since = Clock::now();
    // When the client last read some of what is left (or got more to read).
    auto read_at = Clock::now();
    std::size_t left = SIZE_MAX;
    while (true) {
        auto unread = unread_input(*view);
        if (!unread) return fail(unread.error());
        const auto now = Clock::now();
        if (*unread != left) {
            left = *unread;
            read_at = now;
        }
        if (view->full != reference || *unread > 0) {
            reference = view->full;
            since = now;
        } else if (now - since >= KEYS_DRAWN_QUIET) {
            return view;
        }
        if (classify_view("unknown", *view).state == "busy") return view;
        if (*unread > 0 && now - read_at >= PASTE_READ_LIMIT) return view;
        if (*unread == 0 && now - read_at >= KEYS_DRAWN_LIMIT) return view;
        if (cancelled(stop)) return fail(stopped_waiting(target));
        std::this_thread::sleep_for(PASTE_DRAW_POLL);
        view = TmuxPane::capture_view(target);
        if (!view) return fail(view.error());
    }
}

// Where the terminal's cursor of the pane stands: column, row.
std::optional<std::pair<std::size_t, std::size_t>> cursor_of(const std::string& target) {
    auto out = tmux_output({"display-message", "-p", "-t", target, "#{cursor_x} #{cursor_y}"}, "curseur tmux");
    if (!out || !out->success()) return std::nullopt;
    const auto words = text::split_whitespace(text::decode_lossy(out->out));
    if (words.size() != 2) return std::nullopt;
    const auto x = text::parse_u32(words[0]), y = text::parse_u32(words[1]);
    if (!x || !y) return std::nullopt;
    return std::pair<std::size_t, std::size_t>{*x, *y};
}

// Whether the client of the pane seen as `view` has read everything that
// waits in its terminal by `until`, looked at every `poll`; a stop ends the
// wait. Only the terminal is read: the screen is left to the caller.
Result<bool> read_all_by(const std::string& target, const PaneView& view, Clock::time_point until,
                         std::chrono::nanoseconds poll, const StopFile& stop) {
    while (true) {
        if (cancelled(stop)) return fail(stopped_waiting(target));
        auto unread = unread_input(view);
        if (!unread) return fail(unread.error());
        if (*unread == 0) return true;
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(poll);
    }
}

// Presses `key` and waits until the client has read it (within
// PASTE_READ_LIMIT), so that the next key reaches it in a read of its own.
Result<void> press_read(const std::string& target, std::chrono::nanoseconds patience, const PaneView& seen,
                        const std::string& key,
                        const StopFile& stop) {
    if (auto pressed = press_key(target, patience, seen, key, stop); !pressed) return fail(pressed.error());
    auto read = read_all_by(target, seen, Clock::now() + PASTE_READ_LIMIT, std::chrono::milliseconds(2), stop);
    if (!read) return fail(read.error());
    return {};
}

// Presses `key` once the cursor stands at `from`, and waits until the
// client has read it and moved its cursor (a short while): where the cursor
// then stands.
Result<std::optional<std::pair<std::size_t, std::size_t>>> step_cursor(const std::string& target,
                                                                      std::chrono::nanoseconds patience,
                                                                      const PaneView& seen, const std::string& key,
                                                                      std::pair<std::size_t, std::size_t> from,
                                                                      const StopFile& stop) {
    if (auto read = press_read(target, patience, seen, key, stop); !read) return fail(read.error());
    const auto drawn_by = Clock::now() + KEY_READ_WAIT;
    auto cursor = cursor_of(target);
    while (cursor && *cursor == from && Clock::now() < drawn_by) {
        std::this_thread::sleep_for(PASTE_DRAW_POLL);
        cursor = cursor_of(target);
    }
    return cursor;
}

// Puts the cursor at the end of vorlane's prompt in the composer, so that
// the erasing keys take it from its end: a person may have moved it inside
// the prompt. A client that draws its own cursor (grok, claude) takes C-e
// to the end of its whole text (grok ignores End). A client that puts the
// terminal's cursor where it edits (codex) takes it line by line: Down to
// the prompt's last row, then C-e to the end of that line, one key at a
// time, each read before the next (codex misreads arrow keys that reach it
// together, and would write part of them into its composer); Right, one
// key at a time, until the cursor stands past the prompt's last character
// if it is not there yet (a Right at the end does nothing).
Result<void> to_composer_end(const std::string& target, std::chrono::nanoseconds patience, const PaneView& seen,
                             const StopFile& stop) {
    if (!seen.cursor_shown) {
        auto moved = press_and_see(target, patience, seen, {"C-e"}, stop);
        if (!moved) return fail(moved.error());
        return {};
    }
    // A drawing vorlane does not place its prompt in leaves the cursor
    // where the paste left it: at its end, no person having moved it.
    const auto where = prompt_in_view(seen);
    if (!where) return {};
    if (!where->end_row || *where->end_row < seen.composer_above) return {};
    const std::pair<std::size_t, std::size_t> end{where->end_column, *where->end_row - seen.composer_above};
    // Past the prompt's last character already: on the empty lines a
    // beginning cut after a line break ends with, or on the row below a
    // last row that fills the pane.
    if (cursor_after_prompt(seen, *where)) return {};
    auto cursor = std::optional(std::pair<std::size_t, std::size_t>{seen.cursor_x, seen.cursor_y});
    for (std::size_t downs = 0; cursor && cursor->second < end.second && downs <= end.second; ++downs) {
        const auto before = *cursor;
        auto stepped = step_cursor(target, patience, seen, "Down", before, stop);
        if (!stepped) return fail(stepped.error());
        cursor = *stepped;
        if (cursor && *cursor == before) break;
    }
    if (cursor && cursor->second == end.second && *cursor != end) {
        auto stepped = step_cursor(target, patience, seen, "C-e", *cursor, stop);
        if (!stepped) return fail(stepped.error());
        cursor = *stepped;
    }
    const std::size_t most = text::char_count(*seen.typed) + 8;
    // The cursor is looked at after every few keys: a Right past the end does nothing.
    constexpr std::size_t KEYS_BETWEEN_LOOKS = 16;
    for (std::size_t key = 0, still = 0; key < most && cursor && *cursor != end && still < 3;) {
        const auto before = *cursor;
        for (std::size_t k = 0; k < KEYS_BETWEEN_LOOKS && key < most; ++k, ++key)
            if (auto read = press_read(target, patience, seen, "Right", stop); !read) return fail(read.error());
        const auto drawn_by = Clock::now() + KEY_READ_WAIT;
        while ((cursor = cursor_of(target)) && *cursor == before && Clock::now() < drawn_by)
            std::this_thread::sleep_for(PASTE_DRAW_POLL);
        still = cursor && *cursor == before ? still + 1 : 0;
    }
    return {};
}

// Empties the composer of vorlane's own unsent prompt from its end, line by
// line: Ctrl-U empties a line up to the cursor and Backspace joins it to the
// one above, a pair for each row the draft takes (keys past the prompt find
// an empty composer). Before each round, the composer still holds only what
// vorlane typed: no person's key reached the pane since vorlane's last own
// key, or it shows a beginning of vorlane's prompt and nothing else;
// anything else stops the clearing. The mark of the paste and the record of
// the prompt go with it. The caller has found the composer vorlane's (see
// `own_unsent_prompt`): a person's words are never erased. Each key waits
// up to `patience` for a person to leave a tmux mode, and ends at a stop.
Result<PaneView> clear_own_leftover(const std::string& target, std::chrono::nanoseconds patience,
                                    const PaneView& seen, const StopFile& stop) {
    const bool folded = !seen.typed || composer_holds_folded_paste(seen.composer, ComposerReading::View);
    // A folded paste is one line, which C-e takes the cursor to the end of.
    if (folded) {
        if (auto moved = press_and_see(target, patience, seen, {"C-e"}, stop); !moved) return fail(moved.error());
    } else if (auto moved = to_composer_end(target, patience, seen, stop); !moved) {
        return fail(moved.error());
    }
    std::size_t rows = composer_draft_rows(seen.composer, ComposerReading::View);
    for (int round = 0; round < DRAFT_CLEAR_ROUNDS; ++round) {
        std::vector<std::string> keys;
        for (std::size_t i = 0; i < std::max<std::size_t>(rows, 1); ++i) keys.insert(keys.end(), {"C-u", "BSpace"});
        // No key goes to a composer already empty: each would wait for a
        // change that never comes.
        auto view = press_and_see(target, patience, seen, keys, stop, composer_seen_empty);
        if (!view) return fail(view.error());
        const auto readiness = classify_view("unknown", *view);
        if (readiness.consultation_ready && composer_seen_empty(*view)) {
            if (auto forgotten = forget_paste(target, seen.pane_id); !forgotten) return fail(forgotten.error());
            return view;
        }
        // The client read the Enter it had been sent after all and is at work
        // on that prompt: nothing is left to clear, and nothing may be sent.
        if (readiness.state == "busy") {
            if (auto unmarked = unmark_paste(target); !unmarked) return fail(unmarked.error());
            return fail(busy_error(target));
        }
        // A client that stopped reading its keys: they would land later, on
        // whatever is there then.
        if (auto unread = unread_input(*view); !unread || *unread > 0) break;
        if (!own_by_record(*view)) {
            if (view->composer_out_of_sight) break;
            if (folded ? !folded_prompt_remains(*view) : !own_text_alone(*view, seen)) break;
        }
        rows = composer_draft_rows(view->composer, ComposerReading::View);
    }
    return fail("provider_dialog:interactive:" + uncleared_prompt(target));
}

// One poll of a bounded wait on a pane: its outcome once the stop file or
// the limit ends the wait, else the screen after the poll interval and the
// bytes typed into the pane that its client has not read yet.
struct Polled {
    std::optional<WaitOutcome> ended;
    PaneView view;
    std::size_t unread = 0;
};

Result<Polled> poll_pane(const std::string& target, Clock::time_point start, std::chrono::nanoseconds limit,
                         std::chrono::nanoseconds poll, const std::optional<std::filesystem::path>& stop_file) {
    if (cancelled(stop_file)) return Polled{WaitOutcome::Cancelled, {}};
    const auto elapsed = Clock::now() - start;
    if (elapsed >= limit) return Polled{WaitOutcome::TimedOut, {}};
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(poll, limit - elapsed));
    auto screen = TmuxPane::capture_view(target);
    Result<std::size_t> unread = screen ? unread_input(*screen) : Result<std::size_t>(fail(screen.error()));
    if (!unread)
        return fail(unreadable_during_turn(target, unread.error()));
    return Polled{std::nullopt, std::move(*screen), *unread};
}

}  // namespace

Result<platform::Output> tmux_output(std::vector<std::string> args, std::string_view label) {
    platform::Command c;
    c.program = "tmux";
    c.args = std::move(args);
    // A server that does not answer in time is still there, holding its
    // panes: it is said as such, never as a pane lost.
    return bounded_output(std::move(c), TMUX_LIMIT_SECONDS, label, tmux_silent_text());
}

namespace {

// tmux's refusal of the folder of its sockets, read from one line of its
// error. The folder is always an absolute path: a line that only ends with
// tmux's words (a session name may say anything) is none.
std::optional<TmuxRefusal> folder_refusal(std::string_view line) {
    using Kind = TmuxRefusal::Kind;
    static constexpr std::string_view directory = "directory ", unsafe = " has unsafe permissions",
                                      not_folder = " is not a directory", uncreated = "couldn't create directory ";
    line = text::trim(line);
    const auto absolute = [](std::string_view path) { return path.starts_with('/'); };
    if (line.starts_with(directory) && line.ends_with(unsafe)) {
        const auto folder = line.substr(directory.size(), line.size() - directory.size() - unsafe.size());
        if (absolute(folder)) return TmuxRefusal{std::string(folder), "unsafe permissions", Kind::UnsafeFolder};
    }
    if (line.starts_with(uncreated) && line.ends_with(')')) {
        const auto rest = line.substr(uncreated.size());
        const auto open = rest.rfind(" (");
        if (open != std::string_view::npos && absolute(rest))
            return TmuxRefusal{std::string(rest.substr(0, open)), std::string(rest.substr(open + 2, rest.size() - open - 3)),
                               Kind::FolderNotCreated};
    }
    if (line.ends_with(not_folder)) {
        const auto folder = line.substr(0, line.size() - not_folder.size());
        if (absolute(folder)) return TmuxRefusal{std::string(folder), "not a directory", Kind::NotAFolder};
    }
    return std::nullopt;
}

}  // namespace

std::optional<TmuxRefusal> tmux_refusal(std::string_view raw_error) {
    static constexpr std::string_view connecting = "error connecting to ";
    const std::string err = text::decode_lossy(raw_error);
    for (std::string_view line : text::lines(err)) {
        if (auto folder = folder_refusal(line)) return folder;
        const auto at = line.find(connecting);
        if (at == std::string_view::npos) continue;
        line = text::trim(line.substr(at + connecting.size()));
        // The socket's path may hold " (" itself: the reason is the last one.
        const auto open = line.rfind(" (");
        if (open == std::string_view::npos || !line.ends_with(')')) return std::nullopt;
        std::string reason(line.substr(open + 2, line.size() - open - 3));
        if (reason == "No such file or directory") return std::nullopt;
        return TmuxRefusal{std::string(line.substr(0, open)), std::move(reason)};
    }
    return std::nullopt;
}

bool tmux_no_server(std::string_view raw_error) {
    if (tmux_refusal(raw_error)) return false;
    const std::string err = text::decode_lossy(raw_error);
    return text::contains(err, "no server running") || text::contains(err, "failed to connect") ||
           text::contains(err, "error connecting to") || text::contains(err, "server exited") ||
           text::contains(err, "lost server");
}

bool tmux_unreachable(std::string_view raw_error) { return tmux_no_server(raw_error) || tmux_refusal(raw_error); }

std::string tmux_error_text(const platform::Output& output, std::string_view target) {
    if (auto refused = tmux_refusal(output.err)) {
        using Kind = TmuxRefusal::Kind;
        const std::string reason = text::escape_controls(syserr::from_c_library_text(refused->reason));
        const std::string place = "« " + text::escape_controls(refused->socket) + " »";
        switch (refused->kind) {
            case Kind::Socket: return "le serveur tmux de " + place + " refuse l'accès (" + reason + ")";
            case Kind::UnsafeFolder: return "tmux refuse le dossier de ses sockets " + place + " (permissions dangereuses)";
            case Kind::NotAFolder: return "tmux refuse le dossier de ses sockets " + place + " (ce n'est pas un dossier)";
            case Kind::FolderNotCreated:
                return "tmux refuse le dossier de ses sockets " + place + " (création impossible : " + reason + ")";
        }
    }
    if (!tmux_no_server(output.err)) {
        const std::string err = text::decode_lossy(output.err);
        std::string said = text::escape_controls(text::trim(err), true);
        if (auto lost = not_found_text(said, target)) return std::move(*lost);
        if (!said.empty()) return said;
        // tmux ends in failure without a word when a command it ran for the
        // pane (a hook, say) failed: the failure is still told.
        return output.exit_code < 0 ? "tmux a été arrêté par un signal sans rien dire"
                                    : "tmux a échoué sans rien dire (code de sortie " +
                                          std::to_string(output.exit_code) + ")";
    }
    // A target "session:window.pane" names its session; a pane, window or
    // session id ("%3", "@1", "$0") names none a person could start.
    const std::string_view session = target.substr(0, target.find(':'));
    const bool named = !session.empty() && session.find_first_of("%@$") == std::string_view::npos;
    return "aucun serveur tmux ne tourne : démarre une session avec « tmux new -s " +
           (named ? text::escape_controls(session) : std::string("<session>")) + " »";
}

Result<std::string> capture_tmux_screen(std::string_view target, unsigned history, std::string_view label) {
    auto view = capture_tmux_view(target, history, label);
    if (!view) return fail(view.error());
    return std::move(view->full);
}

Result<PaneView> capture_tmux_view(std::string_view target, unsigned history, std::string_view label) {
    // One tmux call prints the pane's height, terminal, paste mark and
    // record of the prompt typed, the server's clients (who may have typed
    // into the pane), a random mark, then its history and screen: the last
    // `height` lines are what the client shows now.
    const std::string mark = "vorlane-" + random::hex(8);
    std::vector<std::string> args{"display-message", "-p", "-t", std::string(target),
                                  "#{pane_height}|#{pane_tty}|#{" + std::string(PASTE_MARK_OPTION) + "}|#{" +
                                      std::string(TYPED_OPTION) +
                                      "}|#{pane_id}|#{cursor_flag}|#{cursor_x}|#{cursor_y}|#{history_size}|#{" +
                                      std::string(OWN_KEY_OPTION) + "}|#{alternate_on}|#{pane_width}",
                                  ";"};
    for (std::string& arg : clients_command(mark)) args.push_back(std::move(arg));
    // Then, after the mark again, the visible rows as drawn, with their
    // attributes: how the client draws its composer's text tells a hint.
    for (std::string arg : {std::string(";"), std::string("display-message"), std::string("-p"), mark,
                            std::string(";"), std::string("capture-pane"), std::string("-p"), std::string("-S"),
                            "-" + std::to_string(history), std::string("-t"), std::string(target),
                            std::string(";"), std::string("display-message"), std::string("-p"), mark,
                            std::string(";"), std::string("capture-pane"), std::string("-p"), std::string("-e"),
                            std::string("-t"), std::string(target)})
        args.push_back(std::move(arg));
    auto out = tmux_output(std::move(args), label);
    if (!out) return fail(out.error());
    if (!out->success()) return fail(tmux_error_text(*out, target));
    std::string all = text::decode_lossy(out->out);
    const auto first = all.find('\n');
    const auto head = text::split(std::string_view(all).substr(0, first), "|");
    const auto height = head.size() == 12 ? text::parse_u32(text::trim(head[0])) : std::nullopt;
    if (first == std::string::npos || !height) return fail(std::string(label) + " : hauteur du panneau illisible");
    const std::string pane_id(text::trim(head[4]));
    std::vector<ClientKeys> clients;
    std::size_t at = first + 1;
    for (;;) {
        const auto end = all.find('\n', at);
        if (end == std::string::npos) return fail(std::string(label) + " : réponse de tmux illisible");
        const std::string_view line = std::string_view(all).substr(at, end - at);
        at = end + 1;
        if (line == mark) break;
        if (auto client = client_line(line, mark, pane_id)) clients.push_back(std::move(*client));
    }
    const auto drawn = all.rfind("\n" + mark + "\n");
    if (drawn == std::string::npos || drawn + 1 < at) return fail(std::string(label) + " : réponse de tmux illisible");
    PaneView view = pane_view(all.substr(at, drawn + 1 - at), *height);
    // A composer taller than the rows read (a long prompt that grok lays
    // out in columns takes a row for each few words) begins further up in
    // the history: the whole of it is read again, once.
    if (const auto kept = text::parse_u32(text::trim(head[8]));
        view.composer_out_of_sight && kept && *kept > history)
        return capture_tmux_view(target, *kept, label);
    view.tty = std::string(text::trim(head[1]));
    view.paste_mark = text::trim(head[2]) == "1";
    view.typed_digest = std::string(text::trim(head[3]));
    view.pane_id = pane_id;
    view.cursor_shown = text::trim(head[5]) == "1";
    view.cursor_x = text::parse_u32(text::trim(head[6])).value_or(0);
    view.cursor_y = text::parse_u32(text::trim(head[7])).value_or(0);
    const PersonKeys keys = person_keys_into(pane_id, clients);
    view.person_keys_since_own = person_key_since(keys, head[9]);
    view.person_key_seen = person_key_since(keys, own_key_second(head[9]));
    view.person_keys_unsure = keys.unsure;
    view.prompt_taken = own_prompt_taken(head[9]);
    view.alternate_screen = text::trim(head[10]) == "1";
    view.width = text::parse_u32(text::trim(head[11])).value_or(0);
    load_typed_whole(view);
    drop_drawn_hint(view, std::string_view(all).substr(drawn + mark.size() + 2));
    return view;
}

std::optional<long long> own_key_second(std::string_view noted) {
    noted = text::trim(noted);
    for (std::string_view prefix : {OWN_KEY_TAKEN, OWN_KEY_UNVOUCHED})
        if (noted.starts_with(prefix)) {
            noted.remove_prefix(prefix.size());
            break;
        }
    const auto at = text::parse_u64(noted);
    if (!at) return std::nullopt;
    return static_cast<long long>(*at);
}

bool own_prompt_taken(std::string_view noted) {
    noted = text::trim(noted);
    return noted.starts_with(OWN_KEY_TAKEN) && own_key_second(noted);
}

Result<void> note_prompt_taken(std::string_view target) {
    const std::string pane(target), option(OWN_KEY_OPTION);
    auto out = tmux_output({"display-message", "-p", "-t", pane, "#{" + option + "}"}, "tmux indisponible");
    if (!out) return fail(out.error());
    if (!out->success()) return fail(tmux_error_text(*out, target));
    const std::string printed = text::decode_lossy(out->out);
    const std::string noted(text::trim(printed));
    const auto second = own_key_second(noted);
    if (!second || own_prompt_taken(noted)) return {};
    // Only while it still holds that time: a key noted since is a new one.
    auto taken = tmux_output({"if-shell", "-F", "-t", pane, "#{==:#{" + option + "}," + noted + "}",
                              tmux_command_list({{"set-option", "-p", "-t", pane, option,
                                                  std::string(OWN_KEY_TAKEN) + std::to_string(*second)}})},
                             "tmux indisponible");
    if (!taken) return fail(taken.error());
    if (!taken->success()) return fail(tmux_error_text(*taken, target));
    return {};
}

Result<void> validate_tmux_target(std::string_view target) {
    bool ok = !target.empty() && target.size() <= TARGET_MAX_BYTES;
    for (char c : target)
        ok = ok && (text::is_ascii_alnum(c) || c == '%' || c == '-' || c == '.' || c == ':' || c == '@' || c == '_');
    if (!ok) return fail("cible tmux invalide");
    return {};
}

std::string printable_text(std::string_view text, std::size_t limit) {
    std::string out;
    bool in_escape = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t c = text::next_char(text, pos);
        if (in_escape) {
            in_escape = !(c >= 64 && c <= 126);
            continue;
        }
        if (c == 27) {
            in_escape = true;
            continue;
        }
        if (dropped_control(c)) continue;
        text::append_utf8(out, c);
        if (out.size() >= limit) {
            out += "\n[sortie terminal tronquée]";
            break;
        }
    }
    return out;
}

std::string terminal_delta(std::string_view earlier, std::string_view later) {
    const auto before = text::lines(earlier);
    const auto after = text::lines(later);
    std::size_t overlap = 0;
    for (std::size_t k = std::min(before.size(), after.size()); k > 0; --k) {
        if (std::equal(before.end() - static_cast<std::ptrdiff_t>(k), before.end(), after.begin())) {
            overlap = k;
            break;
        }
    }
    std::string fresh;
    for (std::size_t i = overlap; i < after.size(); ++i) {
        if (i > overlap) fresh += '\n';
        fresh.append(after[i]);
    }
    const std::string printable = printable_text(fresh, DELTA_LIMIT_BYTES);
    return std::string(text::trim(printable));
}

Result<TmuxPane> TmuxPane::connect(std::string_view target) {
    if (auto ok = validate_tmux_target(target); !ok) return fail(ok.error());
    // tmux's own word first: no server, a refused socket, a target it knows
    // nothing of.
    auto out = tmux_output({"display-message", "-p", "-t", std::string(target), "#{pane_dead}"}, "tmux indisponible");
    if (!out) return fail(out.error());
    if (!out->success()) return fail("cible tmux introuvable : " + tmux_error_text(*out, target));
    // tmux finds some pane for many a target that names none exactly (a
    // window of that name in another session, the beginning of a session's
    // name): the pane is the one the target names exactly, or none.
    if (auto exact = resolve_pane(target); !exact) return fail(exact.error());
    return TmuxPane(std::string(target));
}

Result<std::string> TmuxPane::capture(std::string_view target) {
    return capture_tmux_screen(target, CHANNEL_HISTORY, "capture tmux impossible");
}

Result<PaneView> TmuxPane::capture_view(std::string_view target) {
    return capture_tmux_view(target, CHANNEL_HISTORY, "capture tmux impossible");
}

void TmuxPane::wait_as(const PilotConfig& config) {
    patience = config.turn_timeout;
    settle = config.settle_for;
    stop_file = config.stop_file;
}

namespace {

std::string before_send_error(const std::string& target, const std::string& error) {
    return "agent_error:capture_before_send:" + target + ":" + error + " — vérifie que le worker tmux vit encore";
}

// What the composer holds when vorlane does not send its prompt: the prompt
// itself, pasted and left there as vorlane's own leftover, and whatever a
// person put beside it, untouched. A person is named only on evidence of one
// (their key presses, seen by tmux since the paste); otherwise the text says
// what was seen: `seen`, in the composer `view`. The next run's clearing is
// promised only where that run will know the composer for vorlane's own
// (or find it empty): where vorlane cannot tell its text from what stands
// beside it, it leaves it and says so.
std::string prompt_left_unsent(const std::string& target, bool person, std::string_view seen, const PaneView& view) {
    if (!person) {
        const std::string left = "agent_error:enter:" + target + ":le client n'a pas pris la consigne de vorlane (" +
                                 std::string(seen) + ") : la consigne de vorlane est restée dans le compositeur, non envoyée";
        if (composer_seen_empty(view) || own_unsent_prompt(view))
            return left + " ; la prochaine exécution l'effacera avant d'envoyer la sienne";
        return left + ", et rien n'y a été effacé : vorlane ne peut distinguer sa consigne de ce qui l'entoure dans le "
                      "compositeur ; vide ce compositeur à la main, puis relance";
    }
    return "agent_error:enter:" + target +
           ":une personne a tapé dans le panneau après le collage (tmux a vu ses touches) et le compositeur ne tient "
           "pas exactement la consigne de vorlane : la consigne de vorlane est restée dans le compositeur, non "
           "envoyée, et rien n'y a été effacé ; vide ce compositeur à la main, ou efface ce qui y a été ajouté pour "
           "qu'elle soit effacée avant le prochain envoi, puis relance";
}

// What a composer that does not hold exactly vorlane's prompt shows.
std::string composer_seen_as(const PaneView& view) {
    if (composer_seen_empty(view)) return "il est vide";
    if (at_work(view)) return "il se montre au travail";
    if (view.composer_out_of_sight) return "son début est hors de vue";
    if (shows_own_prompt_start(view)) return "il n'en montre qu'un début";
    return "il montre un autre texte";
}

// The screen's readiness for a prompt, a pane marked as a worker judged as
// its probe judges it, so that the paste never refuses what the probe
// accepted (nor accepts more); its refusal, or nothing.
Result<void> ready_for_prompt(const std::string& target, const PaneView& view) {
    TmuxClientReadiness readiness = classify_view("unknown", view);
    if (readiness.state == "unknown")
        if (auto mark = tmux_worker_mark_agent(target); mark && *mark)
            readiness = as_marked_worker(std::move(readiness), **mark, view.visible);
    if (readiness.state == "busy") return fail(busy_error(target));
    // Only a client idle at its composer may receive keys: a dialog would take
    // them as an answer, a human's draft would be completed, and a bare shell
    // would run the prompt as a command.
    if (!readiness.consultation_ready) return fail(dialog_refusal(readiness));
    return {};
}

// The paste's judge: the client ready and its composer seen empty, every
// key typed into the pane read; after any wait (the lease, a mode, a
// person's typing, a clearing, a pause of this process), so for `settle`
// without a break. A person who came back and wrote meanwhile keeps their
// words: the send is refused as it refuses their draft, and nothing is
// typed. Keys that stay unread past `patience` are a client that does not
// read: busy.
KeyJudge empty_composer_judge(const TmuxPane& pane, bool waited) {
    struct State {
        bool settle;
        Clock::time_point since = Clock::now();
        Clock::time_point given_up;
    };
    auto state = std::make_shared<State>(State{waited, Clock::now(), Clock::now() + pane.patience});
    return [&pane, state](const KeyLook& look) -> Result<bool> {
        const auto now = Clock::now();
        if (look.after_wait) {
            state->settle = true;
            state->since = now;
        }
        auto unread = unread_input(look.view);
        if (!unread) return fail(before_send_error(pane.target, unread.error()));
        // Keys on their way to the client: what they do is seen once read.
        if (*unread > 0) {
            if (now >= state->given_up) return fail(busy_error(pane.target));
            state->since = now;
            return false;
        }
        if (auto ready = ready_for_prompt(pane.target, look.view); !ready) return fail(ready.error());
        return !state->settle || now - state->since >= pane.settle;
    };
}

// After the paste: the client has read it and its composer shows vorlane's
// prompt (the paste mark on, so its folded form counts too), every key read;
// that screen. The client reads the paste within PASTE_READ_LIMIT, and draws
// it within PASTE_DRAW_LIMIT of its last change; past these, the screen as
// it is, for the caller to judge. A composer that shows nothing but a
// beginning of the prompt, or nothing at all, is a client still drawing
// what it read (a starved machine leaves one still for seconds): it is
// given the whole PASTE_READ_LIMIT.
Result<PaneView> paste_drawn(const TmuxPane& pane) {
    const auto read_by = Clock::now() + PASTE_READ_LIMIT;
    std::string before;
    // The client's screen and keys unchanged since: past PASTE_DRAW_LIMIT,
    // a composer that is not still drawing is what the client drew.
    auto still_since = Clock::now();
    while (true) {
        auto view = TmuxPane::capture_view(pane.target);
        if (!view) return fail("agent_error:enter:" + pane.target + ":" + view.error());
        auto unread = unread_input(*view);
        if (!unread) return fail("agent_error:enter:" + pane.target + ":" + unread.error());
        if (*unread == 0 && holds_whole_own_prompt(*view)) return view;
        const auto now = Clock::now();
        if (*unread > 0 || view->full != before) still_since = now;
        // Only vorlane typed since its paste, which the client has read:
        // once it has drawn something and stays still a moment, however it
        // draws it, the composer holds vorlane's prompt.
        if (*unread == 0 && own_by_record(*view) && now - still_since >= KEYS_DRAWN_QUIET) return view;
        const bool still_drawing = composer_seen_empty(*view) || shows_own_prompt_start(*view);
        if (now >= read_by || (*unread == 0 && now - still_since >= PASTE_DRAW_LIMIT && !still_drawing)) return view;
        before = std::move(view->full);
        if (cancelled(pane.stop_file)) return fail(stopped_waiting(pane.target));
        std::this_thread::sleep_for(PASTE_DRAW_POLL);
    }
}

// The Enter's judge, once the client has read every key. With no person's
// key since the paste, the composer holds vorlane's prompt however the
// client draws it: the screen is only a witness that the client drew
// something and is not at work. After a person's key (tmux saw it in the
// paste's second or later), the Enter waits until the client has drawn
// what came after it, and goes only to a composer that holds exactly
// vorlane's prompt. After a wait (a mode, a person's typing, a pause of
// this process), the verdict holds for `settle` without a break, since a
// person leaving the mode may write at once. Keys still unread past
// `patience` hold the Enter back for good. A paste onto a composer whose
// hint was told by its sentence alone (`onto_hint`, see
// `composer_hint_plain`) is judged by its drawing too, the record vouching
// for nothing there: a hint gives way to the paste, while a person's same
// words, drawn alike, stay beside it, and are never sent. A hint drawn
// faint gave way to nothing but the paste.
KeyJudge own_prompt_judge(const TmuxPane& pane, bool onto_hint) {
    struct State {
        bool settle = false;
        Clock::time_point since;
        Clock::time_point given_up;
        // A composer that does not show the prompt, and since when the
        // screen stayed as it was then.
        std::string odd;
        Clock::time_point odd_since;
    };
    auto state = std::make_shared<State>(State{false, Clock::now(), Clock::now() + pane.patience, {}, {}});
    return [&pane, state, onto_hint](const KeyLook& look) -> Result<bool> {
        const auto now = Clock::now();
        if (look.after_wait) {
            state->settle = true;
            state->since = now;
        }
        // Named a person only when tmux saw their keys: a record that does
        // not vouch for the composer names nobody.
        const bool person = look.person_seen_since_own || look.view.person_key_seen;
        auto unread = unread_input(look.view);
        if (!unread) return fail("agent_error:enter:" + pane.target + ":" + unread.error());
        if (*unread > 0) {
            if (now >= state->given_up)
                return fail(prompt_left_unsent(pane.target, person, "des touches n'y ont pas été lues", look.view));
            state->settle = true;
            state->since = now;
            return false;
        }
        if (!person) {
            const std::string client_state = classify_view("unknown", look.view).state;
            if (client_state == "busy" || is_dialog(client_state))
                return fail(prompt_left_unsent(pane.target, false, composer_seen_as(look.view), look.view));
            // Onto a hint, the composer must show the prompt alone, drawn.
            if (onto_hint ? !holds_whole_own_prompt(look.view) : !own_by_record(look.view)) {
                // A client caught halfway through redrawing its screen (a
                // tip it adds, a resize) shows an empty composer for a
                // moment: what it shows is judged once it has stayed still.
                if (look.view.full != state->odd) {
                    state->odd = look.view.full;
                    state->odd_since = now;
                }
                if (now - state->odd_since < PASTE_DRAW_LIMIT && now < state->given_up) return false;
                return fail(prompt_left_unsent(pane.target, false, composer_seen_as(look.view), look.view));
            }
        } else {
            if (!holds_whole_own_prompt(look.view))
                return fail(prompt_left_unsent(pane.target, true, composer_seen_as(look.view), look.view));
            // Their keys may not be drawn yet: the verdict waits for them.
            if (!drawn_since_person(look)) {
                state->settle = true;
                state->since = now;
                return false;
            }
        }
        return !state->settle || now - state->since >= pane.settle;
    };
}

// After the Enter: a client that has read every key and shows itself at
// work, or an emptied composer, has taken the prompt, and the time of
// vorlane's keys no longer tells whose a draft there is. One that has not
// within PASTE_DRAW_LIMIT keeps the record as it is: a prompt it never
// sends, or gives back, is still known as vorlane's own. A stop ends the
// watch; the send went out all the same.
void note_when_taken(const TmuxPane& pane) {
    const auto until = Clock::now() + PASTE_DRAW_LIMIT;
    while (!cancelled(pane.stop_file)) {
        auto view = TmuxPane::capture_view(pane.target);
        if (!view) return;
        auto unread = unread_input(*view);
        if (!unread) return;
        if (*unread == 0 &&
            (composer_seen_empty(*view) || classify_view("unknown", *view).state == "busy")) {
            (void)note_prompt_taken(pane.target);
            return;
        }
        if (Clock::now() >= until) return;
        std::this_thread::sleep_for(PASTE_DRAW_POLL);
    }
}

// The pane once its client has read all that waits in its terminal. What
// lies there at the first look is most often tmux's answers to the client's
// own queries (claude asks for the terminal's version, colours and keyboard
// as it starts and redraws), left unread while the client is busy drawing:
// on a loaded machine, for a moment. It is given PASTE_READ_LIMIT (within
// `patience`) to read them; bytes still unread then are keys on their way,
// which a prompt would be joined to: the client is busy. `waited` is set
// when the client had something to read: what it did is seen anew.
Result<PaneView> read_by_client(const std::string& target, PaneView view, std::chrono::nanoseconds patience,
                                const StopFile& stop, bool& waited) {
    auto unread = unread_input(view);
    if (!unread) return fail(before_send_error(target, unread.error()));
    if (*unread == 0) return view;
    waited = true;
    const auto given_up = Clock::now() + std::min<std::chrono::nanoseconds>(patience, PASTE_READ_LIMIT);
    auto read = read_all_by(target, view, given_up, PASTE_DRAW_POLL, stop);
    if (!read) return fail(is_stopped_waiting(read.error()) ? read.error() : before_send_error(target, read.error()));
    if (!*read) return fail(busy_error(target));
    auto again = TmuxPane::capture_view(target);
    if (!again) return fail(before_send_error(target, again.error()));
    return again;
}

}  // namespace

Result<void> TmuxPane::send(const std::string& prompt) {
    // Another vorlane process typing into this pane, or judging its
    // composer, would take this prompt for its own leftover, or join its
    // own to it: the pane is this process's from the first look to the Enter.
    auto lease = PaneLease::take(target, patience, stop_file);
    if (!lease && pane_refused(lease.error())) return fail(lease.error());
    if (!lease) return fail(before_send_error(target, lease.error()));
    // Only to the client the road checked: a pane respawned or given to
    // another program since gets nothing more.
    if (auto same = check_pinned_client(lease->pane_id()); !same) return fail(same.error());
    // After any wait a person may have come back to the pane and written:
    // what was seen before it no longer tells what the composer holds.
    bool waited = lease->waited();
    auto screen = capture_view(target);
    if (!screen) return fail(before_send_error(target, screen.error()));
    // Keys still on their way to the client (a paste it has not read yet)
    // would be joined by this prompt into one message.
    last_screen = screen->full;
    screen = read_by_client(target, std::move(*screen), patience, stop_file, waited);
    if (!screen) return fail(screen.error());
    // vorlane's own prompt, pasted but never sent (vorlane was stopped
    // between the paste and Enter), would otherwise block every later turn as
    // a person's draft. It is cleared; a person's draft is never touched.
    const auto readiness = classify_view("unknown", *screen);
    if (readiness.state == "interactive" || readiness.state == "unknown")
        if (own_unsent_prompt(*screen)) {
            auto free = wait_out_of_mode(target, patience, stop_file);
            if (!free) return fail(free.error());
            // A person leaving the mode may have written as they left: the
            // composer is looked at again, and cleared only if it is still
            // vorlane's leftover alone.
            if (*free) {
                screen = capture_view(target);
                if (!screen) return fail(before_send_error(target, screen.error()));
            }
            if (own_unsent_prompt(*screen)) {
                auto cleared = clear_own_leftover(target, patience, *screen, stop_file);
                if (!cleared) return fail(cleared.error());
                screen = std::move(cleared);
            }
            waited = true;
        }
    last_screen = screen->full;
    if (auto ready = ready_for_prompt(target, *screen); !ready) return fail(ready.error());

    // The pane's record buffer keeps the prompt after its paste: it is the
    // record by which vorlane knows that prompt again in the composer. The
    // paste itself comes from a buffer of this send's own, gone with it.
    if (auto loaded = load_buffer(target, typed_buffer(screen->pane_id), prompt); !loaded)
        return fail(loaded.error());
    const std::string pane = screen->pane_id.empty() ? target : screen->pane_id;
    const std::string buffer = "vorlane-pilot-" + std::to_string(message::unique_id());
    if (auto loaded = load_buffer(target, buffer, prompt); !loaded) return fail(loaded.error());
    if (auto marked = mark_paste(target, prompt); !marked) {
        (void)tmux_output({"delete-buffer", "-b", buffer}, "tmux delete-buffer");
        return fail(marked.error());
    }
    // Nothing pasted: the buffer and the mark go.
    const auto not_pasted = [&](std::string error) -> Result<void> {
        (void)tmux_output({"delete-buffer", "-b", buffer}, "tmux delete-buffer");
        (void)unmark_paste(target);
        return fail(std::move(error));
    };
    // Line feeds stay line feeds (-r): tmux would otherwise turn them into
    // carriage returns, which a client without bracketed paste takes as the
    // start of the same line again. A client that asks for bracketed paste
    // gets the markers around it (-p), so it keeps the text as one message;
    // tmux leaves them out in a mode, which is why no paste goes there. The
    // paste goes on a look at the composer just before it, and only while
    // the pane still shows that look (no mode, no person's key since).
    auto pasted_on = type_when(target, {"paste-buffer", "-p", "-r", "-d", "-b", buffer, "-t", pane},
                               KeyWaits{patience, stop_file, pane_in_mode}, empty_composer_judge(*this, waited));
    if (!pasted_on) {
        const std::string& error = pasted_on.error();
        if (pane_refused(error) || error.starts_with("agent_error:") || error.starts_with("provider_dialog:"))
            return not_pasted(error);
        if (key_given_up(error)) return not_pasted("agent_error:paste:" + target + ":" + error);
        return not_pasted("agent_error:paste:" + target + ":" + error + " — pane mort ou target invalide ?");
    }
    last_screen = pasted_on->view.full;
    // A client that reads the paste and the Enter in one chunk (grok does, on
    // a busy machine) drops both and leaves an empty composer, though every
    // tmux call succeeded: the Enter waits until the client has read the
    // paste and draws it. It goes, on a look just before it, only to a
    // composer that holds exactly vorlane's prompt, and only while the pane
    // still shows that look: a person's words written after the paste are
    // never submitted with it. Held back, the prompt stays in the composer
    // under the mark, known as vorlane's own leftover, and nothing is told as
    // sent; so too when the person puts the pane in a mode and stays, or a
    // stop comes meanwhile.
    if (auto drawn = paste_drawn(*this); !drawn) return fail(drawn.error());
    auto entered = type_when(target, {"send-keys", "-t", pane, "Enter"},
                             KeyWaits{patience, stop_file, pane_in_mode_after_paste},
                             own_prompt_judge(*this, pasted_on->view.composer_hint_plain));
    if (!entered) {
        const std::string& error = entered.error();
        if (pane_refused(error) || error.starts_with("agent_error:")) return fail(error);
        if (key_given_up(error))
            return fail("agent_error:enter:" + target + ":" + error +
                        " — la consigne de vorlane est restée dans le compositeur, non envoyée");
        return fail("agent_error:enter:" + target + ":" + error);
    }
    if (auto unmarked = unmark_paste(target); !unmarked) return fail(unmarked.error());
    note_when_taken(*this);
    return {};
}

std::string uncleared_prompt(std::string_view target) {
    return "le prompt Vorlane laissé dans le compositeur du panneau " + std::string(target) +
           " n'a pas pu être effacé — action humaine requise : vide ce compositeur à la main, puis relance";
}

bool pane_lost(std::string_view wait_error) { return wait_error.starts_with(PANE_LOST_PREFIX); }

bool at_work(const PaneView& view) {
    const auto unread = unread_input(view);
    return (unread && *unread > 0) || classify_view("unknown", view).state == "busy";
}

Result<void> clear_vorlane_leftover(const std::string& target, std::string_view agent, std::chrono::nanoseconds limit,
                                    std::chrono::nanoseconds settle, std::chrono::nanoseconds poll,
                                    const std::optional<std::filesystem::path>& stop_file) {
    // What another vorlane process is typing is no leftover: the pane is
    // judged only once no other process holds it.
    auto lease = PaneLease::take(target, limit, stop_file);
    if (!lease && pane_refused(lease.error())) return fail(lease.error());
    // A pane that cannot be read is left to the road's own checks, which say why.
    if (!lease) return {};
    if (!left_by_vorlane(target)) return {};
    TmuxPane pane(target);
    pane.patience = limit;
    auto rest = pane.wait_for_rest(limit, settle, poll, stop_file);
    if (!rest) {
        if (pane_lost(rest.error())) return {};
        return fail(rest.error());
    }
    if (*rest == WaitOutcome::Cancelled) return fail(stopped_waiting(target));
    if (*rest != WaitOutcome::TimedOut) return {};
    return tell_unsettled(target,
                          "le panneau " + target + " de " + std::string(agent) + " travaille encore ; relance une fois " +
                              std::string(agent) + " revenu à son compositeur",
                          stop_file);
}

Result<void> tell_unsettled(const std::string& target, const std::string& at_work_text,
                            const std::optional<std::filesystem::path>& stop_file) {
    // A person reading the pane in a mode past the limit is why nothing was
    // done: told so, not as a clearing that failed.
    if (auto free = wait_out_of_mode(target, std::chrono::nanoseconds::zero(), stop_file); !free)
        return fail(free.error());
    auto view = TmuxPane::capture_view(target);
    if (!view) return {};
    if (at_work(*view)) return fail(at_work_text);
    if (own_unsent_prompt(*view)) return fail(uncleared_prompt(target));
    return {};
}

Result<PaneLease> take_pane_for_run(const std::string& target, std::string_view agent, const PilotConfig& config) {
    auto lease = PaneLease::take(target, config.turn_timeout, config.stop_file);
    if (!lease) return fail(lease.error());
    if (auto cleared = clear_vorlane_leftover(target, agent, config.turn_timeout, config.settle_for,
                                              config.poll_interval, config.stop_file);
        !cleared)
        return fail(cleared.error());
    return lease;
}

namespace {

// A listing adds to the detail what a client on tmux's alternate screen
// loses: the leftover is still vorlane's own.
bool held_back_by_own_leftover(const TmuxClientReadiness& readiness) {
    return readiness.detail.starts_with(OWN_LEFTOVER_DETAIL);
}

}  // namespace

bool consultation_ready_once_cleared(const TmuxClientReadiness& readiness) {
    return readiness.consultation_ready || held_back_by_own_leftover(readiness);
}

bool write_ready_once_cleared(const TmuxClientReadiness& readiness) {
    return readiness.write_ready || held_back_by_own_leftover(readiness);
}

Result<std::size_t> unread_input(const PaneView& view) {
    // tmux names the pane's terminal by its path under /dev.
    if (!view.tty.starts_with("/dev/")) return fail("terminal du panneau inconnu");
    auto unread = files::terminal_unread_bytes(view.tty);
    if (!unread) return fail("terminal du panneau illisible : " + files::error_text(unread.error()));
    return *unread;
}

std::string typed_buffer(std::string_view pane_id) {
    std::string name = "vorlane-typed-";
    for (char c : pane_id)
        if (text::is_ascii_digit(c)) name += c;
    return name;
}

Result<void> record_typed(std::string_view target, std::string_view prompt) {
    auto id = tmux_output({"display-message", "-p", "-t", std::string(target), "#{pane_id}"}, "tmux indisponible");
    if (!id) return fail(id.error());
    if (!id->success()) return fail("cible tmux introuvable : " + tmux_error_text(*id));
    const std::string printed = text::decode_lossy(id->out);
    const std::string pane(text::trim(printed));
    if (auto loaded = load_buffer(std::string(target), typed_buffer(pane), prompt); !loaded) return loaded;
    return run_mark_command(std::string(target), {"set-option", "-p", "-t", std::string(target),
                                                  std::string(TYPED_OPTION), digest::sha256_hex(prompt)});
}

namespace {

// The prompt the pane's record names, read back from its buffer.
void read_typed(PaneView& view) {
    view.typed.reset();
    if (view.typed_digest.empty() || view.pane_id.empty()) return;
    auto shown = tmux_output({"show-buffer", "-b", typed_buffer(view.pane_id)}, "tmux show-buffer");
    if (!shown || !shown->success()) return;
    if (digest::sha256_hex(shown->out) == view.typed_digest) view.typed = std::move(shown->out);
}

}  // namespace

void load_typed(PaneView& view) {
    view.typed.reset();
    // The record is read back for a composer that holds some text. One that
    // shows a client's hint sentence needs no tmux call: vorlane's prompts
    // never say one, and how the client drew it tells the rest.
    if (composer_draft_head(view.visible) || view.composer_scrolled) read_typed(view);
}

void load_typed_whole(PaneView& view) {
    load_typed(view);
    // The record is read for a composer that holds a draft: this one's
    // first row is above the screen, or even above its history.
    if (!view.typed && (view.composer_above > 0 || view.composer_out_of_sight)) read_typed(view);
}

bool left_by_vorlane(const std::string& target) {
    auto view = TmuxPane::capture_view(target);
    if (!view) return false;
    const auto unread = unread_input(*view);
    return (unread && *unread > 0) || view->paste_mark || own_unsent_prompt(*view);
}

Result<WaitOutcome> TmuxPane::wait_until_idle(std::chrono::nanoseconds limit, std::chrono::nanoseconds settle,
                                              std::chrono::nanoseconds poll,
                                              const std::optional<std::filesystem::path>& stop_file) {
    const auto start = Clock::now();
    std::string reference = last_screen;
    auto last_change = Clock::now();
    bool changed = false;
    while (true) {
        auto polled = poll_pane(target, start, limit, poll, stop_file);
        if (!polled) return fail(polled.error());
        if (polled->ended) return *polled->ended;
        PaneView* screen = &polled->view;
        const TmuxClientReadiness readiness = classify_view("unknown", *screen);
        if (is_dialog(readiness.state))
            return fail("provider_dialog:" + readiness.state + ":" + readiness.detail +
                        " — action humaine requise (pas d'auto-approbation) ; failover si autre worker prêt");
        // A client starved of CPU can draw the paste and read its Enter seconds
        // later, or stop redrawing its spinner for as long: while vorlane's
        // prompt still sits in the composer, or the client shows itself at
        // work, the turn is not over, however long the screen stays still.
        const bool still_at_it = polled->unread > 0 || client_at_work(*screen, readiness);
        if (screen->full != reference) {
            reference = std::move(screen->full);
            last_change = Clock::now();
            changed = true;
        } else if (changed && !still_at_it && Clock::now() - last_change >= settle) {
            return WaitOutcome::Idle;
        }
    }
}

Result<WaitOutcome> TmuxPane::wait_for_rest(std::chrono::nanoseconds limit, std::chrono::nanoseconds settle,
                                             std::chrono::nanoseconds poll,
                                             const std::optional<std::filesystem::path>& stop_file) {
    // Only the process that holds the pane may take a prompt in its composer
    // for a leftover and clear it: another's may be on its way to Enter.
    auto lease = PaneLease::take(target, patience, stop_file);
    if (!lease && is_stopped_waiting(lease.error())) return WaitOutcome::Cancelled;
    if (!lease && pane_refused(lease.error())) return fail(lease.error());
    if (!lease)
        return fail(unreadable_during_turn(target, lease.error()));
    auto start = Clock::now();
    std::string reference;
    auto last_change = Clock::now();
    while (true) {
        auto polled = poll_pane(target, start, limit, poll, stop_file);
        if (!polled) return fail(polled.error());
        if (polled->ended) return *polled->ended;
        const PaneView& screen = polled->view;
        // Keys the client has not read yet (a paste, an Enter) will still
        // change what it shows: the pane is at rest only once it has read
        // them all and its screen has stayed the same since.
        if (screen.full != reference || polled->unread > 0) {
            reference = screen.full;
            last_change = Clock::now();
            continue;
        }
        if (Clock::now() - last_change < settle) continue;
        // A client starved of CPU may leave a spinner still for a while: it
        // is at work as long as it shows itself so.
        if (classify_view("unknown", screen).state == "busy") continue;
        if (!own_unsent_prompt(screen)) {
            // A composer whose first row is out of sight is never taken for
            // an empty one: the record stays, and the pane is left to the
            // caller's checks, which say so.
            // An empty composer under the mark may be a client that read the
            // paste and has not drawn it yet (a starved machine): it is given
            // the time a paste takes to be drawn before the mark goes. The
            // record of the prompt (its digest and its buffer) stays: if the
            // prompt shows up later still, it is known as vorlane's. Only a
            // clearing that emptied the composer, or the next paste, ends it.
            // A mark left by a process killed between its Enter and the
            // mark's removal would take a person's next folded paste for
            // vorlane's own: it goes once the client has had that time.
            if (composer_seen_empty(screen) && screen.paste_mark &&
                Clock::now() - last_change < std::max<std::chrono::nanoseconds>(settle, PASTE_DRAW_LIMIT))
                continue;
            if (screen.paste_mark) {
                if (auto unmarked = unmark_paste(target); !unmarked) return fail(unmarked.error());
            } else if (composer_seen_empty(screen)) {
                // The Enter went out and the client emptied its composer:
                // it took the prompt.
                (void)note_prompt_taken(target);
            }
            return WaitOutcome::Idle;
        }
        // The client has read every key, an Enter sent after the prompt too,
        // and left the prompt in its composer: it will never send it. Keys
        // it read before the clearing's are acted on first, so a prompt it
        // was about to send is never cut: it is then at work, and waited for.
        // The clearing takes what the client's reading of its keys takes;
        // `limit` is the client's time for its work.
        // A person reading the pane in copy-mode is waited for: no key goes
        // to a pane in a mode.
        // A stop meanwhile ends the wait, the clearing where it stands.
        auto free = wait_out_of_mode(target, patience, stop_file);
        if (!free) {
            if (is_stopped_waiting(free.error())) return WaitOutcome::Cancelled;
            return fail(free.error());
        }
        // A person leaving the mode may have written as they left: what was
        // seen before the wait is judged again, once the pane has settled.
        if (*free) {
            reference.clear();
            continue;
        }
        const auto clearing = Clock::now();
        if (auto cleared = clear_own_leftover(target, patience, screen, stop_file);
            !cleared && !cleared.error().starts_with("agent_error:busy:")) {
            if (is_stopped_waiting(cleared.error())) return WaitOutcome::Cancelled;
            return fail(cleared.error());
        }
        start += Clock::now() - clearing;
        reference.clear();
    }
}

namespace {

// Presses Escape on the pane `target` once it shows no tmux mode (up to
// `patience`). When no person's key reached the pane since vorlane's last
// own key (the Enter of its prompt, say) and the composer holds nothing but
// what vorlane typed, the Escape is noted as vorlane's own key in the same
// tmux call, provided no person's key came in between: what the client
// gives back to its composer is then known as vorlane's.
Result<void> press_stop(const std::string& target, std::chrono::nanoseconds patience) {
    const TmuxCommand escape{"send-keys", "-t", target, "Escape"};
    auto look = look_before_key(target);
    if (!look) return fail(look.error());
    if (auto same = check_pinned_client_as_seen(look->pane_id, look->pane_pid, look->pane_dead); !same)
        return fail(same.error());
    std::vector<TmuxCommand> commands{escape};
    // The record's time counts whether or not the client has taken the
    // prompt since: only a person's key after it makes the composer theirs.
    const auto own = own_key_second(look->own_key_noted);
    const PersonKeys keys{look->person_key_second, look->person_unsure};
    if (own && !person_key_since(keys, std::to_string(*own))) {
        PaneView view = look->view;
        view.person_keys_since_own = false;
        if (composer_seen_empty(view) || own_unsent_prompt(view)) {
            const TmuxCommand noted{"set-option", "-p", "-t", target, std::string(OWN_KEY_OPTION),
                                    std::to_string(static_cast<long long>(std::time(nullptr)))};
            commands = {{"if-shell", "-F", "-t", target,
                         "#{==:#{S:#{session_activity}-}," + look->person_keys_at + "}",
                         tmux_command_list({escape, noted}), tmux_command_list({escape})}};
        }
    }
    return run_out_of_mode(target, target, commands, patience);
}

}  // namespace

Result<void> TmuxPane::interrupt_active(std::string_view agent) const {
    TmuxClientReadiness seen;
    bool reading = false, busy = false;
    const auto look = [&]() -> Result<void> {
        auto screen = capture_view(target);
        if (!screen) return fail(screen.error());
        const auto unread = unread_input(*screen);
        reading = unread && *unread > 0;
        seen = classify_view(agent, *screen);
        // A question the turn put to a person holds the turn, not ended:
        // Escape is its "cancel" too.
        busy = seen.state == "busy" || seen.state == "approval_dialog";
        return {};
    };
    if (auto looked = look(); !looked) return looked;
    // A client at rest has no turn to stop: a key would act on what it
    // shows (an Escape twice in a row opens claude's history of messages).
    for (int press = 0; press < 2 && (busy || reading); ++press) {
        if (auto pressed = press_stop(target, patience); !pressed) return fail(pressed.error());
        for (int probe = 0; probe < 20; ++probe) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            if (auto looked = look(); !looked) return looked;
            if (!reading && !busy) break;
        }
        // Another Escape goes only to a client that read the first one and
        // is still at work.
        if (reading) break;
    }
    if (reading || busy) return fail(std::string(agent) + " n'a pas confirmé son arrêt dans le délai borné");
    if (consultation_ready_once_cleared(seen)) return {};
    return fail(std::string(agent) + " ne travaille plus, mais son panneau ne montre pas un compositeur prêt : " +
                seen.detail);
}

}  // namespace vorlane::pilot

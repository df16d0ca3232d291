#pragma once
// What an official agent client shows in its pane: starting, busy, blocked by
// a dialog that needs a human, holding a human's draft, or idle at its
// composer. Pure text analysis of a captured screen; it never fails.

#include <optional>
#include <string>
#include <string_view>

#include "workspace/execution_profile.hpp"

namespace vorlane::pilot {

// How a composer's text is read. From a screen's text alone (`Text`), a
// composer that shows one of the clients' hint sentences is empty, and so
// is a glyph with nothing after it. From a pane's view (`View`), where a
// hint the client drew as its hint was taken out already (see
// `drop_drawn_hint`), the text a client draws as typed is a draft whatever
// it says: only a boxed composer (grok, which draws its hint as plainly as
// typed text) still shows its hint by its sentence; and a glyph alone on
// its row with rows of text under it opens a draft whose first line is
// empty (codex, scrolling a tall prompt in a short pane, draws its glyph
// on an empty line of it).
enum class ComposerReading { Text, View };

struct TmuxClientReadiness {
    // "starting", "trust_dialog", "quota_dialog", "approval_dialog",
    // "interactive", "authentication", "busy", "manual", "ready" or "unknown".
    std::string state;
    std::string detail;  // the French text that goes with the state
    execution_profile::ExecutionProfile profile;
    bool consultation_ready = false;  // a read-only prompt may be pasted
    bool write_ready = false;         // a prompt that writes files may be pasted
    bool managed_worker = false;      // set by inspect_tmux_client for marked panes
};

// Classifies the screen; the agent name ("zudar", "codex", "grok", "kimi" or
// "unknown") only affects the observed profile.
TmuxClientReadiness classify_tmux_client(std::string_view agent, std::string_view screen);
// The same, with the state read from the rows the client shows now and the
// profile from the whole capture (a banner naming the model may have
// scrolled above the screen). A client that redraws by clearing the screen
// pushes its earlier frames into the history, where a spinner of a finished
// turn still stands: it is no longer the client's state. Whichever the
// reading, the state is read from the client's own rows (its status row
// above the composer, its footer, its dialogs), never from the text its
// composer holds: vorlane's prompt and a person's draft may say anything,
// "esc to interrupt" included; nor from the title codex gives a
// conversation in its footer, which is its first message's words.
TmuxClientReadiness classify_tmux_client(std::string_view agent, std::string_view visible, std::string_view full,
                                         ComposerReading reading = ComposerReading::Text);

// True when the text is one of the composers' built-in hints ("type a message",
// "try \"…\"", "@filename"…), which is not a human's draft.
bool is_official_client_placeholder(std::string_view text);
// The same, or as much of one (at least a few words) as a narrow pane shows
// before cutting it at its edge.
bool is_listed_hint(std::string_view text);

// Where the first composer glyph ("❯" or "›") of a row ends, in bytes;
// npos when the row holds none.
std::size_t composer_glyph_end(std::string_view row);

// The first line of the text left in the composer (by a person, or by a paste
// that was never sent), without the composer's glyph; nothing when the
// composer is empty or shows its placeholder.
std::optional<std::string> composer_draft_head(std::string_view screen,
                                               ComposerReading reading = ComposerReading::Text);
// The draft's rows from its first line to the bottom of the screen (the
// composer's own lines below it included), the first without the
// composer's glyph; nothing when the composer holds no draft.
std::optional<std::string> composer_draft_text(std::string_view screen,
                                               ComposerReading reading = ComposerReading::Text);
// A composer taller than the pane: every visible row continues a draft
// whose first row lies above the screen, in the pane's history (`history`,
// the rows above the visible ones, oldest first). How many rows above the
// screen the composer begins, or, when the history holds none of its first
// row, `reached` false; nothing when the screen shows the composer's first
// row, or no composer.
struct ComposerAbove {
    std::size_t rows = 0;
    bool reached = true;
};
std::optional<ComposerAbove> composer_above(std::string_view history, std::string_view visible);

// The rows a draft takes from its first line to the bottom of the screen
// (the composer's own lines below it included); 0 without a draft.
std::size_t composer_draft_rows(std::string_view screen, ComposerReading reading = ComposerReading::Text);

// Where vorlane's prompt stands in a composer that holds it: the screen row
// (among the visible ones) and display column just past its last character;
// no row for a client that lays a prompt out in columns (grok). For a
// composer that holds only a beginning of it, `whole` is false, and
// `empty_rows_after` counts the blank rows below its last character that
// are the empty lines the prompt goes on with there (a beginning cut just
// after a line break).
struct PromptInComposer {
    std::optional<std::size_t> end_row;
    std::size_t end_column = 0;
    bool whole = true;
    std::size_t empty_rows_after = 0;
};

// Whether the composer of the visible screen holds exactly `prompt`: every
// character the client draws of it, white space aside, in order from the
// composer's first row to its end, and nothing before, inside or after it,
// however the client wraps it or lays it out in columns (grok, whose bars
// may hide a character of each column on the first row).
std::optional<PromptInComposer> composer_prompt(std::string_view visible, std::string_view prompt,
                                                ComposerReading reading = ComposerReading::Text);

// The same, or a beginning of `prompt` from its header on ("[VORLANE PILOT",
// the team contribution header) and nothing else: what a paste or a clearing
// cut short leaves of vorlane's prompt. A person's words that match a piece
// of it further on, or a beginning followed by other words, are not it.
std::optional<PromptInComposer> composer_own_prompt(std::string_view visible, std::string_view prompt,
                                                    ComposerReading reading = ComposerReading::Text);

// Whether `rows`, all of them the rows of a composer whose first row is
// out of sight (above the pane's history), hold nothing but the rest of
// `prompt` down to the composer's end: for a composer that writes its text
// in rows, they spell the prompt's end; in grok's columns, whose bars and
// last column stand on the first row, the rows down to the box's bottom
// spell a piece of the prompt (what is left below the other columns' ends
// of a long line's). What the rows cannot show (a person's words out of
// sight) they cannot tell.
bool composer_tail_of_prompt(std::string_view rows, std::string_view prompt);
// The same for any piece of `prompt`, not only its end: what a composer
// the client scrolls shows while vorlane erases the prompt from its end.
bool composer_piece_of_prompt(std::string_view rows, std::string_view prompt);

// Whether the composer holds a beginning of `prompt`, at least its first
// character, and nothing else: what is left of vorlane's prompt while it is
// erased from its end.
bool composer_holds_prompt_start(std::string_view visible, std::string_view prompt,
                                 ComposerReading reading = ComposerReading::Text);

// Whether a composer's text opens with a client's folded form of a long
// paste ("[Pasted text #1 +6 lines]", "[Pasted Content …]"), which names no
// author: a person's paste is folded the same way.
bool is_folded_paste_head(std::string_view head);

// Whether the composer holds nothing but a client's folded form of a long
// paste ("[Pasted text #1 +6 lines]"): anything typed after it is a person's.
bool composer_holds_folded_paste(std::string_view visible, ComposerReading reading = ComposerReading::Text);

// The detail of a composer holding a draft, and of one whose draft opens
// with vorlane's header (the screen alone cannot tell whether vorlane typed
// all of it: the pane's record of what it typed can).
inline constexpr std::string_view HUMAN_DRAFT_DETAIL = "un brouillon humain est présent dans le compositeur";
inline constexpr std::string_view COMPOSER_OUT_OF_SIGHT_DETAIL =
    "le début du compositeur est hors de vue, au-delà du panneau et de son historique : vorlane ne peut dire "
    "qui l'a écrit et n'y touche pas ; vide ce compositeur à la main";
inline constexpr std::string_view OWN_LEFTOVER_DETAIL =
    "un prompt Vorlane resté non envoyé occupe le compositeur ; il sera effacé avant le prochain envoi";

// True when a composer's text opens with one of vorlane's own prompt headers
// ("[VORLANE PILOT …", the team contribution header): a prompt vorlane pasted
// and never sent, which no person writes.
bool is_vorlane_prompt_head(std::string_view head);

// True when the screen is the idle composer of the "zudar" client in auto mode.
bool official_worker_idle_screen(std::string_view agent, std::string_view screen);

// The readiness of a pane that carries the worker mark of `agent`: a client
// ready for consultation is also ready to write, and the idle screen of the
// agent's client in auto mode is ready; every other state stays as it is.
// The probe and the paste both judge a marked pane through it.
TmuxClientReadiness as_marked_worker(TmuxClientReadiness readiness, std::string_view agent, std::string_view screen);

}  // namespace vorlane::pilot

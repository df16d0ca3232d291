#pragma once
// What a pane's composer holds: nothing, vorlane's own prompt (whole, or
// what a paste or a clearing left of it), or a person's words. One decision,
// asked by every road that reads or types into a pane: the send, the
// clearing of a leftover, the listing of clients, the Operator and the
// desktop.
//
// The screen's text is read as the client draws it, wherever it breaks its
// lines; what the text alone cannot tell (a hint drawn in an empty composer,
// a composer the client scrolls inside itself) is told by how the client
// draws it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "pilot/screen.hpp"

namespace vorlane::pilot {

// A capture split in two: what the client shows now, and that screen with up
// to `history` lines above it. A client that redraws by clearing the screen
// pushes its previous frames into the history: only the visible rows tell
// its state.
struct PaneView {
    std::string visible;
    std::string full;
    // The pane's terminal, whose reader is the client, and whether the pane
    // carries the mark vorlane sets from just before a paste until its Enter
    // went out: a paste there may not have been sent. Read in the same tmux
    // call as the screen.
    std::string tty;
    bool paste_mark = false;
    // The pane's id ("%3"), its record of the last prompt vorlane typed
    // there (that prompt's SHA-256, kept from before its paste until the pane
    // is found at rest without it), and, while the composer holds a draft,
    // that prompt itself, read back from the tmux buffer that keeps it: only
    // a composer holding all of it, as the client draws it, is vorlane's to
    // clear.
    std::string pane_id;
    std::string typed_digest;
    std::optional<std::string> typed;
    // The composer's rows: the visible ones, preceded, for a composer taller
    // than the pane, by those of its rows that scrolled into the history
    // (`composer_above` of them); `composer_out_of_sight` when the history
    // holds none of its first row. Only a composer seen from its first row
    // is ever judged empty; one out of sight is vorlane's only when what
    // can be seen of it is the end of the prompt the pane's record names.
    std::string composer;
    std::size_t composer_above = 0;
    bool composer_out_of_sight = false;
    // Whether the client scrolls its composer inside itself: it draws a
    // mark ("↑") at the end of the composer's first row, which shows a row
    // of the text's middle; the text's first rows are hidden by the client,
    // in no history. Such a composer is told like one out of sight.
    bool composer_scrolled = false;
    // Whether the composer showed a client's hint, taken out of `visible`
    // and `composer` (see `drop_drawn_hint`), and whether that hint was
    // drawn as plainly as typed text, told by its sentence alone: a
    // person's same words, their cursor moved back to their start, look
    // alike.
    bool composer_hint = false;
    bool composer_hint_plain = false;
    // The terminal's cursor, where the client put it, and whether it shows
    // it (a client that draws its own cursor hides the terminal's).
    bool cursor_shown = false;
    std::size_t cursor_x = 0;
    std::size_t cursor_y = 0;
    // The pane's width, in cells (0 when unknown).
    std::size_t width = 0;
    // Whether the client draws on tmux's alternate screen, which keeps no
    // history: a reply taller than the pane loses its start there.
    bool alternate_screen = false;
    // Whether a person's key may have reached the pane since vorlane's last
    // own key there (its paste, a key of a clearing): tmux saw a key of an
    // attached client in that second or later. True unless the capture
    // read both times and found none, and the record vouches for the
    // composer (see OWN_KEY_OPTION): only then is a draft under the record
    // known for vorlane's own, however the client draws it.
    bool person_keys_since_own = true;
    // Whether tmux saw (or may have seen) a person's key since vorlane's
    // last own key, whether or not the record vouches for the composer.
    bool person_key_seen = true;
    // Whether the record tells that the client took the prompt it names:
    // that prompt went out, and no text in the composer is vorlane's
    // leftover, however much it looks like it (a person's copy of it).
    bool prompt_taken = false;
    // Whether such a key may as well have gone to another pane: its
    // client was not seen at this one (see `person_keys_into`).
    bool person_keys_unsure = false;
};

// The view of a capture (`full`, each row ending with a line break) of a pane
// `height` rows high.
PaneView pane_view(std::string full, std::size_t height);

// A composer that shows only a client's hint is empty, whatever the hint
// says: given `escaped`, the visible rows as tmux draws them with their
// attributes (`capture-pane -e`), and the view's cursor, a composer's text
// on one row, with the cursor standing on its first character (the
// terminal's, or the client's own drawn in reverse video) and the rest drawn
// faint, is a hint: typing replaces it, and a person's words are never drawn
// faint. Text drawn plain is a person's, whatever it says and wherever the
// cursor stands: the hint sentences a client may show never overrule its
// drawing. Only a client told to draw no colours (none anywhere on its
// screen) draws its hint as plainly as typed text: its own cursor on the
// first character and a sentence of its hints tell it then
// (`composer_hint_plain`). What vorlane pasted (its header, a folded paste, a
// beginning of the prompt the view's record names) is never a hint. A hint
// is taken out of the view's visible rows and composer, so that every judge
// that reads them sees the empty composer it is; the view's composer is then
// read with `ComposerReading::View`.
void drop_drawn_hint(PaneView& view, std::string_view escaped);

// Whether the pane's composer is seen empty, from its first row: neither a
// draft nor a composer whose first row is out of sight.
bool composer_seen_empty(const PaneView& view);

// Whether the pane's record tells that the composer holds vorlane's prompt:
// a draft stands there, the record names the prompt vorlane pasted, and no
// person's key reached the pane since vorlane's last own key.
bool own_by_record(const PaneView& view);

// Where vorlane's prompt, or what a paste or a clearing cut short left of
// it, stands in the pane's composer, its row counted among the composer's
// rows (the first `composer_above` of them are above the screen).
// A composer whose first row is out of sight, beyond the pane's history or
// scrolled away by the client, is judged on what can be seen of it, with
// the record: rows that hold nothing but the end of the prompt vorlane
// typed there are that prompt, whole, at no known row.
std::optional<PromptInComposer> prompt_in_view(const PaneView& view);

// Whether the composer holds vorlane's prompt as the client draws it (or
// a beginning of it, or its folded form under the mark), and nothing else.
bool drawn_own_prompt(const PaneView& view);

// Whether the terminal's cursor stands right after the prompt at `where`:
// past its last character, on the empty lines a beginning cut after a line
// break goes on with, or, when its last row fills the pane's width, at the
// start of the blank row below it.
bool cursor_after_prompt(const PaneView& view, const PromptInComposer& where);

// Whether the composer of a pane holds vorlane's own prompt, the last one
// it typed there. Who typed tells first: a draft under the pane's record
// with no person's key since vorlane's last own key is vorlane's, however
// the client draws it. After a person's key, only the drawing tells: the
// prompt as the client draws it, or a beginning of it from its header on
// (what a paste or a clearing cut short leaves), and nothing a person added
// before or after it; or, while the pane carries the paste mark, nothing
// but the folded form a client gives a long paste. Such a composer is
// vorlane's leftover, to clear.
bool own_unsent_prompt(const PaneView& view);

// Whether the composer holds vorlane's whole prompt, as far as can be seen,
// and nothing else: all of it as the client draws it, or its folded form
// under the paste mark, or, for a composer whose first row is out of
// sight, rows that hold nothing but the rest of it, the record naming it.
// Not merely a beginning of it (what a person who erased its end left, or
// what the client has not finished drawing): only such a composer takes
// vorlane's Enter.
bool holds_whole_own_prompt(const PaneView& view);

// Whether the composer shows a beginning of the prompt of the pane's record.
bool shows_own_prompt_start(const PaneView& view);

// What remains of vorlane's folded prompt while it is being cleared: its
// folded form, under the mark, or its header.
bool folded_prompt_remains(const PaneView& view);

// Whether the composer shows nothing but what is left of vorlane's prompt
// `seen` while it is cleared: nothing, the folded form alone (only when
// vorlane's own leftover was folded: a person's long paste folds the same
// way), or a beginning of the prompt and nothing after it; in a composer
// the client scrolls, a piece of the prompt, its first rows hidden.
bool own_text_alone(const PaneView& view, const PaneView& seen);

// The screen's classification, where a draft that opens with vorlane's
// header but is not exactly vorlane's own prompt is told as a person's.
TmuxClientReadiness classify_view(std::string_view agent, const PaneView& view);

// Whether the client of a pane's visible screen, already classified, is not
// done with the turn vorlane just sent: it shows itself at work, or
// vorlane's prompt still sits in its composer (a starved client that has not
// taken it in yet).
bool client_at_work(const PaneView& view, const TmuxClientReadiness& readiness);

}  // namespace vorlane::pilot

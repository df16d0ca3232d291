#include "pilot/screen.hpp"

#include <cstdint>
#include <initializer_list>
#include <unordered_set>
#include <optional>
#include <vector>

#include "support/text.hpp"

namespace vorlane::pilot {

namespace {

constexpr std::size_t KEPT_LINES = 96;
constexpr std::size_t ACTIVITY_REACH = 16;
constexpr std::size_t COMPOSER_LINES = 12;
constexpr std::string_view NO_BREAK_SPACE = "\u00A0";
constexpr std::string_view HUMAN_DRAFT = HUMAN_DRAFT_DETAIL;
constexpr std::string_view OWN_LEFTOVER = OWN_LEFTOVER_DETAIL;

// The last `count` lines of the screen up to its last non-blank line: an
// inline client in a tall pane leaves many empty rows below its composer,
// which must not push the composer and its spinner out of reach.
std::vector<std::string_view> bottom_lines(std::string_view screen, std::size_t count) {
    auto all = text::lines(screen);
    while (!all.empty() && text::trim(all.back()).empty()) all.pop_back();
    const std::size_t from = all.size() > count ? all.size() - count : 0;
    return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
}

bool has_any(std::string_view haystack, std::initializer_list<std::string_view> markers) {
    for (std::string_view m : markers)
        if (text::contains(haystack, m)) return true;
    return false;
}

// A row drawn by the client around its composer: box-drawing characters
// (U+2500 to U+257F) and white space only, or nothing.
bool rule_or_blank(std::string_view row) {
    std::size_t pos = 0;
    while (pos < row.size()) {
        const char32_t c = text::next_char(row, pos);
        if (!text::is_space(c) && !(c >= 0x2500 && c <= 0x257F)) return false;
    }
    return true;
}

// The text after a leading prompt glyph, or nothing when the line does not begin with one.
std::optional<std::string_view> after_prompt_glyph(std::string_view trimmed) {
    for (std::string_view glyph : {"❯", "›"})
        if (trimmed.starts_with(glyph)) return text::trim(trimmed.substr(glyph.size()));
    return std::nullopt;
}

// The text held by a boxed composer ("│ ❯ text │"), without its right bar, or
// nothing when the line is not one.
std::optional<std::string_view> boxed_composer_text(std::string_view line) {
    // grok draws its glyph against the bar when a draft of several lines fills the box.
    for (std::string_view left : {"│ ❯", "│ ›", "│❯", "│›"}) {
        const auto at = line.find(left);
        if (at == std::string_view::npos) continue;
        std::string_view rest = line.substr(at + left.size());
        if (const auto bar = rest.rfind("│"); bar != std::string_view::npos) rest = rest.substr(0, bar);
        return text::trim(rest);
    }
    return std::nullopt;
}

// What a person has written in the composer on this line, when it is a composer line.
std::optional<std::string_view> composer_text(std::string_view line) {
    if (auto boxed = boxed_composer_text(line)) return boxed;
    return after_prompt_glyph(text::trim(line));
}

// A row that may belong to a draft below its first line: blank, a row of
// the composer's box (grok), or a row indented under the glyph (codex).
bool draft_continuation(std::string_view line) {
    const std::string_view t = text::trim(line);
    return t.empty() || t.starts_with("│") || line.starts_with("  ");
}

// Whether `lines[at]`, a glyph indented under the composer's own, is a row
// of the text a composer above it holds: codex and claude draw a draft's
// (or a prompt's) lines below its first one indented under the glyph, and
// a line that reads "› Ask Codex to do anything" or "❯ " there is that
// text, not the composer. The composer's own glyph stands at the row's
// start; rows between are the draft's (indented, or empty lines of it).
bool nested_glyph_row(const std::vector<std::string_view>& lines, std::size_t at) {
    if (!lines[at].starts_with("  ") || boxed_composer_text(lines[at])) return false;
    for (std::size_t i = at; i > 0; --i) {
        const std::string_view row = lines[i - 1];
        if (row.starts_with("❯") || row.starts_with("›")) return true;
        if (!text::trim(row).empty() && !row.starts_with("  ")) return false;
    }
    return false;
}

// The text after the composer's glyph on `lines[at]`, when that row is a
// composer's first row (not a row of the text it holds).
std::optional<std::string_view> composer_line(const std::vector<std::string_view>& lines, std::size_t at) {
    auto rest = composer_text(lines[at]);
    if (!rest || nested_glyph_row(lines, at)) return std::nullopt;
    return rest;
}

// The composers' built-in hints, lower-cased.
constexpr std::string_view OFFICIAL_HINTS[] = {
    "use /skills to list available skills", "run /review on my current changes", "explain this codebase",
    "type a message", "ask codex anything", "ask codex to do anything", "ask me anything…", "ask me anything...",
    "resend your message to try again"};

// How much of a hint a narrow pane must show for its cut to be told from
// a person's words.
constexpr std::size_t HINT_CUT_MIN_BYTES = 10;

// Whether the composer line `lines[at]`, whose text is `rest`, shows the
// client's hint and nothing else, however narrow the pane: the hint whole,
// wrapped onto the box's rows below it (grok), or cut at the pane's edge
// (codex), at least HINT_CUT_MIN_BYTES of it. Read from a pane's view, only
// a boxed composer's (grok's) sentence is: every other client draws its
// hint apart from typed text, and that hint was taken out already.
bool shows_hint(const std::vector<std::string_view>& lines, std::size_t at, std::string_view rest,
                ComposerReading reading) {
    if (reading == ComposerReading::View && !boxed_composer_text(lines[at])) return false;
    if (is_official_client_placeholder(rest)) return true;
    std::string shown = text::ascii_lower(text::trim(rest));
    for (std::size_t i = at + 1; i < lines.size(); ++i) {
        std::string_view row = text::trim(lines[i]);
        if (!row.starts_with("│")) break;
        row.remove_prefix(std::string_view("│").size());
        if (row.ends_with("│")) row.remove_suffix(std::string_view("│").size());
        row = text::trim(row);
        if (row.empty()) break;
        (shown += ' ') += text::ascii_lower(row);
    }
    return is_listed_hint(shown);
}

// Where the composer's lines begin among `lines`: the last COMPOSER_LINES,
// or, when no composer line lies among them, the first line of a draft too
// tall for them, above rows that continue it (codex and grok draw a pasted
// prompt of many lines whole).
std::size_t composer_reach(const std::vector<std::string_view>& lines) {
    const std::size_t from = lines.size() > COMPOSER_LINES ? lines.size() - COMPOSER_LINES : 0;
    for (std::size_t i = from; i < lines.size(); ++i)
        if (composer_line(lines, i)) return from;
    if (from == 0) return 0;
    std::size_t up = from;
    while (up > 0 && !composer_line(lines, up) && draft_continuation(lines[up])) --up;
    return composer_line(lines, up) ? up : from;
}

// "1. Oui", "10. Non": a numbered choice of a menu, drawn after the same glyph as the composer.
bool is_menu_entry(std::string_view rest) {
    const auto words = text::split_whitespace(rest);
    if (words.empty()) return false;
    const std::string& w = words.front();
    if (w.size() < 2 || w.back() != '.') return false;
    for (std::size_t i = 0; i + 1 < w.size(); ++i)
        if (!text::is_ascii_digit(w[i])) return false;
    return true;
}

// A menu's key hint, drawn below its entries.
bool menu_hint(std::string_view row) {
    return has_any(text::ascii_lower(row),
                   {"enter to confirm", "enter to continue", "enter continue", "press enter", "esc to cancel",
                    "esc back", "esc to go back"});
}

// Whether the glyph row `lines[at]` is a numbered choice of a menu that a
// client draws as its dialog ("› 1. Yes, proceed", " ❯ 1. Yes"): the
// menu's key hint stands below it, before any other glyph row. A
// composer's row is a person's draft whatever its first characters: "›
// 1. corrige le test" has the composer's footer below it, no key hint.
bool dialog_entry(const std::vector<std::string_view>& lines, std::size_t at) {
    const auto rest = after_prompt_glyph(text::trim(lines[at]));
    if (!rest || !is_menu_entry(*rest)) return false;
    for (std::size_t i = at + 1; i < lines.size(); ++i) {
        if (menu_hint(lines[i])) return true;
        if (after_prompt_glyph(text::trim(lines[i]))) return false;
    }
    return false;
}

std::size_t prompt_index(const std::vector<std::string_view>& kept) {
    for (std::size_t i = kept.size(); i > 0; --i) {
        const std::string_view t = text::trim(kept[i - 1]);
        if (has_any(t, {"│ ❯", "│ ›", "│❯", "│›"})) return i - 1;
        if (nested_glyph_row(kept, i - 1)) continue;
        if (after_prompt_glyph(t) && !dialog_entry(kept, i - 1)) return i - 1;
    }
    return 0;
}

// A dialog's question, which stands above the menu or the composer it asks through.
bool dialog_question(std::string_view row) {
    return has_any(text::ascii_lower(row), {"press enter to confirm", "appuyez sur entrée pour confirmer",
                                            "do you trust the contents of this directory", "trust this folder",
                                            "do you want to use this api key"});
}

// The lowest dialog question on the screen. Today's folder and key
// questions stand above their menu, whose first entry is taken for the
// prompt line: they widen the window.
std::optional<std::size_t> question_index(const std::vector<std::string_view>& kept) {
    for (std::size_t i = kept.size(); i > 0; --i)
        if (dialog_question(text::trim(kept[i - 1]))) return i - 1;
    return std::nullopt;
}

// Whether a client's status row tells it is at work: its spinner ("•
// Working (3s • esc to interrupt)", "| Downloading... (3s · esc to
// interrupt)"), whose key hint closes a list of the turn's figures. The
// same words quoted in an answer are not a spinner.
bool spinner_row(std::string_view row) {
    const std::string t = text::ascii_lower(text::trim(row));
    if (t.starts_with("• working") || t.starts_with("◦ working")) return true;
    const auto at = t.find("esc to interrupt");
    if (at == std::string::npos) return false;
    const std::string_view before = text::trim_end(std::string_view(t).substr(0, at));
    return before.ends_with("(") || before.ends_with("\u00B7") || before.ends_with("\u2022");
}

// The client's status row above a composer at `prompt`: the first row
// above it that is neither blank nor a rule or the top of the composer's
// box. What stands higher is the conversation, answers included.
std::optional<std::size_t> status_row(const std::vector<std::string_view>& kept, std::size_t prompt) {
    for (std::size_t i = prompt; i > 0; --i)
        if (!rule_or_blank(kept[i - 1])) return i - 1;
    return std::nullopt;
}

// The bottom of the screen from the composer down, widened upwards to a
// spinner or dialog line drawn just above it; lower-cased. Only what the
// client draws as its own state counts: its status row right above the
// composer when it is a spinner, and a dialog's question. Above a composer
// at rest (empty, or showing its hint), a question counts with its menu,
// in the block of rows that ends at the status row; a composer that a menu
// or a draft holds widens to the question drawn above it. The answers
// further up say nothing of the client's state, whatever words they hold.
// `holding`: the composer holds a draft, though its text may have been taken
// out of `kept` (see `state_rows`).
std::string window_text(const std::vector<std::string_view>& kept, ComposerReading reading, bool holding) {
    const std::size_t n = kept.size();
    const auto near = [n](std::size_t i) { return n < ACTIVITY_REACH || i >= n - ACTIVITY_REACH; };
    std::size_t start = prompt_index(kept);
    const auto rest = start < n ? composer_text(kept[start]) : std::nullopt;
    const auto row = rest ? status_row(kept, start) : std::nullopt;
    if (row && near(*row) && spinner_row(kept[*row])) {
        start = *row;
    } else if (rest && !holding && (rest->empty() || shows_hint(kept, start, *rest, reading))) {
        if (row && near(*row)) {
            std::size_t top = *row;
            while (top > 0 && !text::trim(kept[top - 1]).empty()) --top;
            bool menu = false;
            for (std::size_t i = top; i <= *row; ++i)
                if (auto entry = after_prompt_glyph(text::trim(kept[i])); entry && is_menu_entry(*entry)) menu = true;
            for (std::size_t i = top; menu && i <= *row; ++i)
                if (near(i) && dialog_question(kept[i])) {
                    start = i;
                    break;
                }
        }
    } else if (auto a = question_index(kept); !holding && a && near(*a) && *a < start) {
        start = *a;
    }
    std::string window;
    for (std::size_t i = start; i < n; ++i) {
        if (i > start) window += '\n';
        window.append(kept[i]);
    }
    return text::ascii_lower(window);
}

bool model_still_loading(const std::vector<std::string_view>& kept) {
    for (std::size_t i = kept.size(); i > 0; --i) {
        const std::string lower = text::ascii_lower(kept[i - 1]);
        if (text::contains(lower, "model:")) return text::contains(lower, "loading");
    }
    return false;
}

bool draft_in_composer(std::string_view window, ComposerReading reading) {
    const auto lines = text::lines(window);
    for (std::size_t i = composer_reach(lines); i < lines.size(); ++i) {
        auto rest = composer_line(lines, i);
        if (rest && !rest->empty() && !shows_hint(lines, i, *rest, reading)) return true;
    }
    return false;
}

// A menu drawn under the prompt glyph ("❯ No, exit", "› 1. Trust and continue")
// with its key hint below it: Enter would choose for the person. A client
// draws its dialogs in place of its composer: a menu and its hint with a
// composer under them (a glyph row that is no dialog's numbered choice,
// whatever its text) are an answer's words in the transcript, whatever
// they say.
bool menu_under_glyph(std::string_view window) {
    const auto lines = text::lines(window);
    bool entry = false, hinted = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto rest = after_prompt_glyph(text::trim(lines[i]));
        if (rest && hinted && !dialog_entry(lines, i)) hinted = entry = false;
        if (entry && menu_hint(lines[i])) hinted = true;
        if (rest && !rest->empty()) entry = true;
    }
    return hinted;
}

TmuxClientReadiness make(std::string_view state, std::string_view detail, bool consultation, bool write) {
    TmuxClientReadiness r;
    r.state = state;
    r.detail = detail;
    r.consultation_ready = consultation;
    r.write_ready = write;
    return r;
}

// The state of the client from `rows`, the screen's kept rows without its
// composer's text (see `state_rows`); whether the composer holds a draft
// from `kept`, the rows as they are.
TmuxClientReadiness classify_state(const std::vector<std::string_view>& kept, const std::vector<std::string_view>& rows,
                                   bool holding, ComposerReading reading) {
    if (model_still_loading(rows)) return make("starting", "le client officiel démarre encore", false, false);
    const std::string w = window_text(rows, reading, holding);
    if (has_any(w, {"initializing client", "starting client"}))
        return make("starting", "le client officiel démarre encore", false, false);
    if ((has_any(w, {"do you trust the contents of this directory", "trust the contents of this directory"}) &&
         has_any(w, {"yes, continue", "no, quit"})) ||
        (text::contains(w, "trust this folder") && has_any(w, {"trust and continue", "no, exit"})))
        return make("trust_dialog", "le client attend la validation humaine du dossier projet", false, false);
    const bool quota_gone = has_any(w, {"quota reached", "usage limit reached", "limit exhausted"});
    const bool quota_near =
        has_any(w, {"approaching rate limits", "weekly limit", "usage limit", "quota", "rate limit reminder"});
    const bool choice = has_any(w, {"switch to", "keep current model", "choose a model", "press enter to confirm",
                                    "appuyez sur entrée pour confirmer"});
    if (quota_gone || (quota_near && choice))
        return make("quota_dialog", "un quota ou choix de modèle exige une vérification humaine", false, false);
    if (has_any(w, {"would you like to run the following command", "would you like to execute the following command",
                    "do you want to run the following command", "allow this command", "approve this command",
                    "press enter to confirm or esc to cancel",
                    "yes, and don't ask again for anything (always-approve mode)"}))
        return make("approval_dialog", "le client officiel attend une approbation humaine de commande", false, false);
    if (has_any(w, {"press enter to confirm", "appuyez sur entrée pour confirmer", "do you want to proceed",
                    "allow this action", "approve this action", "esc to go back"}))
        return make("interactive", "un choix humain est ouvert dans le client", false, false);
    if (has_any(w, {"please log in", "please login", "sign in to continue", "authentication required",
                    "not authenticated", "sign in with chatgpt", "sign in with device code",
                    "do you want to use this api key"}))
        return make("authentication", "authentification requise dans le client officiel", false, false);
    if (menu_under_glyph(w)) return make("interactive", "un choix humain est ouvert dans le client", false, false);
    // codex holds a prompt sent before its start-up is over in its composer,
    // "Waiting for startup", and sends it once started.
    if (has_any(w, {"thinking…", "thinking...", "responding…", "responding...", "esc:cancel", "esc to interrupt",
                    "[stop]", "working…", "working...", "working (", "waiting for startup"}))
        return make("busy", "le client traite déjà une demande", false, false);
    if (holding || draft_in_composer(window_text(kept, reading, holding), reading))
        return make("interactive", HUMAN_DRAFT, false, false);
    // grok's footer "⏸ auto-edit: off": it asks a person before each command.
    if (has_any(w, {"manual mode on", "mode manuel actif", "auto-edit: off"}))
        return make("manual", "consultation prête ; écriture soumise à une approbation manuelle", true, false);
    if (has_any(w, {"always-approve", "full-auto", "auto-approve"}))
        return make("ready", "client prêt pour consultation et construction", true, true);
    if (has_any(w, {"│ ❯", "│ ›", "❯ ", "› ", "? for shortcuts"}))
        return make("ready", "client prêt pour consultation", true, false);
    return make("unknown", "état du client non reconnu ; aucune injection autorisée", false, false);
}

}  // namespace

bool is_official_client_placeholder(std::string_view hint) {
    const std::string t = text::ascii_lower(text::trim(hint));
    for (std::string_view p : OFFICIAL_HINTS)
        if (t == p) return true;
    if (t.starts_with("try \"") || t.starts_with("try “")) return true;
    return text::contains(t, "@filename");
}

std::size_t composer_glyph_end(std::string_view row) {
    std::size_t end = std::string_view::npos;
    for (std::string_view glyph : {std::string_view("❯"), std::string_view("›")})
        if (const auto at = row.find(glyph);
            at != std::string_view::npos && (end == std::string_view::npos || at + glyph.size() < end))
            end = at + glyph.size();
    return end;
}

bool is_listed_hint(std::string_view text) {
    if (is_official_client_placeholder(text)) return true;
    const std::string shown = text::ascii_lower(text::trim(text));
    if (shown.size() < HINT_CUT_MIN_BYTES) return false;
    for (std::string_view hint : OFFICIAL_HINTS)
        if (hint.starts_with(shown)) return true;
    return false;
}

namespace {

// The composer's draft: its first line, and the rows from it to the bottom
// of the screen.
struct Draft {
    std::string head;
    std::size_t rows = 0;
    // The screen's rows from the draft's first one to the bottom.
    std::vector<std::string> lines;
    // The index of the draft's first row among the screen's rows.
    std::size_t first_row = 0;
};

// Whether the row under a glyph alone on its row goes on with text: a
// draft whose first line is empty. A composer at rest has its own blank
// row, rule or box bottom under its glyph.
bool text_under_glyph(const std::vector<std::string_view>& rows, std::size_t at) {
    if (at + 1 >= rows.size() || rule_or_blank(rows[at + 1])) return false;
    if (boxed_composer_text(rows[at])) return text::trim(rows[at + 1]).starts_with("│");
    return rows[at + 1].starts_with("  ");
}

std::optional<Draft> composer_draft(std::string_view screen, ComposerReading reading) {
    const std::string plain = text::replace_all(screen, NO_BREAK_SPACE, " ");
    // The composer is the lowest line drawn after the glyph: a client echoes a
    // sent message above it with the same glyph, and that echo is no draft.
    // A menu there ("❯ 1. Yes", or "❯ No, exit" over its key hint) has taken
    // the composer's place.
    // Every row counts: a composer taller than the pane comes with the rows
    // of it that the pane's history holds, its first row far above its end.
    auto all = text::lines(plain);
    while (!all.empty() && text::trim(all.back()).empty()) all.pop_back();
    const std::size_t reach = composer_reach(all);
    const std::vector<std::string_view> kept(all.begin() + static_cast<std::ptrdiff_t>(reach), all.end());
    const std::size_t above = reach;
    std::string bottom;
    for (std::string_view line : kept) (bottom += line) += '\n';
    if (menu_under_glyph(text::ascii_lower(bottom))) return std::nullopt;
    for (std::size_t i = kept.size(); i > 0; --i) {
        auto rest = composer_line(kept, i - 1);
        if (!rest) continue;
        if (dialog_entry(kept, i - 1)) return std::nullopt;
        const bool opens_text = rest->empty() && reading == ComposerReading::View && text_under_glyph(kept, i - 1);
        if (!opens_text && (rest->empty() || shows_hint(kept, i - 1, *rest, reading))) return std::nullopt;
        Draft draft{std::string(*rest), kept.size() - (i - 1), {}, above + (i - 1)};
        for (std::size_t j = i - 1; j < kept.size(); ++j) draft.lines.emplace_back(kept[j]);
        return draft;
    }
    return std::nullopt;
}

}  // namespace

std::optional<ComposerAbove> composer_above(std::string_view history, std::string_view visible) {
    const std::string plain = text::replace_all(visible, NO_BREAK_SPACE, " ");
    auto rows = text::lines(plain);
    while (!rows.empty() && text::trim(rows.back()).empty()) rows.pop_back();
    if (rows.empty() || text::trim(rows.front()).empty()) return std::nullopt;
    // Every row on the screen continues a draft (the box's rows, rows
    // indented under the glyph, the client's own indented rows below), and
    // none is the composer's first.
    // An indented glyph is a row of that text (see `nested_glyph_row`).
    for (std::string_view row : rows)
        if ((composer_text(row) && (!row.starts_with("  ") || boxed_composer_text(row))) || !draft_continuation(row))
            return std::nullopt;
    const std::string older = text::replace_all(history, NO_BREAK_SPACE, " ");
    auto above = text::lines(older);
    if (!above.empty() && above.back().empty()) above.pop_back();
    for (std::size_t i = above.size(); i > 0; --i) {
        if (composer_line(above, i - 1)) return ComposerAbove{above.size() - (i - 1), true};
        if (!draft_continuation(above[i - 1])) return std::nullopt;
    }
    return ComposerAbove{above.size(), false};
}

std::optional<std::string> composer_draft_head(std::string_view screen, ComposerReading reading) {
    auto draft = composer_draft(screen, reading);
    if (!draft) return std::nullopt;
    return std::move(draft->head);
}

std::optional<std::string> composer_draft_text(std::string_view screen, ComposerReading reading) {
    auto draft = composer_draft(screen, reading);
    if (!draft) return std::nullopt;
    std::string out = draft->head;
    for (std::size_t i = 1; i < draft->lines.size(); ++i) (out += '\n') += draft->lines[i];
    return out;
}

std::size_t composer_draft_rows(std::string_view screen, ComposerReading reading) {
    auto draft = composer_draft(screen, reading);
    return draft ? draft->rows : 0;
}

namespace {

// The row just past the text of a composer whose draft begins at `first`:
// the bottom of its box (grok), the rule that closes it (claude), else its
// last blank row, which codex leaves above its footer; the end of the rows
// when none comes.
std::size_t composer_text_end(const std::vector<std::string_view>& rows, std::size_t first) {
    if (boxed_composer_text(rows[first])) {
        for (std::size_t i = first + 1; i < rows.size(); ++i)
            if (text::trim(rows[i]).starts_with("╰")) return i;
        return rows.size();
    }
    std::optional<std::size_t> blank;
    for (std::size_t i = first + 1; i < rows.size(); ++i) {
        if (text::trim(rows[i]).empty())
            blank = i;
        else if (rule_or_blank(rows[i]) && !rows[i].starts_with("  "))  // indented, a rule is the text's
            return i;
    }
    return blank.value_or(rows.size());
}

// A composer row reduced to its glyph (and a box's left bar), as an empty
// composer draws it.
std::string glyph_only(std::string_view row) {
    const std::size_t end = composer_glyph_end(row);
    return end == std::string_view::npos ? std::string(row) : std::string(row.substr(0, end)) + " ";
}

// codex's footer names its model, its working folder and, once a
// conversation began, its title: the first words sent in it, cut with "…",
// wrapped onto the rows below in a narrow pane. They are no state of the
// client: each row from `from` on that names a folder is kept up to it.
void drop_conversation_title(std::vector<std::string>& rows, std::size_t from) {
    constexpr std::string_view SEP = " \u00B7 ", CUT = "…";
    for (std::size_t i = from; i < rows.size(); ++i) {
        std::size_t folder = std::string::npos;
        for (std::size_t at = rows[i].find(SEP); at != std::string::npos; at = rows[i].find(SEP, at + 1)) {
            const char next = at + SEP.size() < rows[i].size() ? rows[i][at + SEP.size()] : '\0';
            if (next == '/' || next == '~') {
                folder = at + SEP.size();
                break;
            }
        }
        if (folder == std::string::npos) continue;
        const auto title = rows[i].find(SEP, folder);
        if (title == std::string::npos) continue;
        const bool whole = text::trim_end(std::string_view(rows[i]).substr(title)).ends_with(CUT);
        rows[i].erase(title);
        if (whole) continue;
        // Its cut end on one of the next rows: the rows it wrapped onto.
        for (std::size_t j = i + 1; j < rows.size() && j <= i + 2; ++j)
            if (text::trim_end(rows[j]).ends_with(CUT)) {
                rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(i + 1),
                           rows.begin() + static_cast<std::ptrdiff_t>(j + 1));
                break;
            }
    }
}

// The rows a client's state is read from: the screen's kept rows, the text
// its composer holds taken out down to the composer's glyph, and codex's
// conversation title out of its footer. `holding`: the composer holds a
// draft.
std::vector<std::string> state_rows(const std::vector<std::string_view>& kept, ComposerReading reading,
                                    bool& holding) {
    std::string screen;
    for (std::string_view row : kept) (screen += row) += '\n';
    std::vector<std::string> rows(kept.begin(), kept.end());
    const auto draft = composer_draft(screen, reading);
    holding = draft && draft->first_row < kept.size();
    std::size_t footer = 0;
    if (holding) {
        const std::size_t first = draft->first_row, end = composer_text_end(kept, first);
        rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(first + 1),
                   rows.begin() + static_cast<std::ptrdiff_t>(end));
        rows[first] = glyph_only(kept[first]);
        footer = first + 1;
    } else if (!kept.empty()) {
        footer = prompt_index(kept) + 1;
    }
    drop_conversation_title(rows, footer);
    return rows;
}

}  // namespace

TmuxClientReadiness classify_tmux_client(std::string_view agent, std::string_view screen) {
    return classify_tmux_client(agent, screen, screen);
}

TmuxClientReadiness classify_tmux_client(std::string_view agent, std::string_view visible, std::string_view full,
                                         ComposerReading reading) {
    // A client that draws "❯" and a no-break space shows the same composer as
    // one that draws a plain space.
    const std::string plain = text::replace_all(visible, NO_BREAK_SPACE, " ");
    const auto kept = bottom_lines(plain, KEPT_LINES);
    bool holding = false;
    const std::vector<std::string> owned = state_rows(kept, reading, holding);
    const std::vector<std::string_view> rows(owned.begin(), owned.end());
    TmuxClientReadiness r = classify_state(kept, rows, holding, reading);
    if (r.detail == HUMAN_DRAFT)
        if (auto head = composer_draft_head(visible, reading); head && is_vorlane_prompt_head(*head))
            r.detail = OWN_LEFTOVER;
    r.profile = execution_profile::ExecutionProfile::observed(agent, full);
    return r;
}

namespace {

constexpr std::string_view BAR = "│";
// A cell of grok's columns hidden under a bar: it may have held one
// character of the prompt, or a space.
constexpr char32_t HIDDEN = 0xFFFFFFFF;

bool drawn_char(char32_t c) { return !text::is_space(c) && c >= 0x20 && !(c >= 0x7F && c <= 0x9F); }

constexpr char32_t ZERO_WIDTH_JOINER = 0x200D;

// A character whose width a client may count otherwise than the pane's
// terminal does: emoji, their joiners, variation selectors and modifiers.
bool width_disputed(char32_t c) {
    return c == ZERO_WIDTH_JOINER || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0x2600 && c <= 0x27BF) ||
           (c >= 0x1F000 && c <= 0x1FAFF) || (c >= 0xE0020 && c <= 0xE007F);
}

// The cells a character takes on the pane's screen, after `previous`: tmux
// joins a character that follows a zero width joiner to the cell before it
// (👩‍💻 takes two cells, not four). A sequence too long for one of its
// cells (👨‍👩‍👧‍👦) loses its last characters and keeps its joiner, which then
// joins nothing: the space after it takes its own cell.
std::size_t cells_of(char32_t c, char32_t previous) {
    return previous == ZERO_WIDTH_JOINER && width_disputed(c) ? 0 : text::display_width(c);
}

// Stands for a run of emoji, white space and joiners aside, in a text as
// much as on a screen: tmux may draw a joined sequence cut short (it keeps a
// few bytes a cell) or as several cells, so that the characters of the run
// as drawn need not be the text's, only there. A person's emoji added next
// to the prompt's would go unseen; their words would not.
constexpr char32_t EMOJI_RUN = 0xFFFFFFFE;

// A character of such a run: the composer's glyph ❯ is a dingbat too.
bool emoji_part(char32_t c) { return width_disputed(c) && c != U'❯'; }

// A character that shows nothing of its own but joins or varies the emoji
// before it: tmux may leave one of a sequence it cut short anywhere on the
// row, joined to nothing.
bool emoji_joiner(char32_t c) {
    return c == ZERO_WIDTH_JOINER || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0020 && c <= 0xE007F);
}

// `c` added to characters read in order, a run of emoji ending as one.
void push_drawn(std::u32string& out, char32_t c) {
    if (emoji_joiner(c)) return;
    if (!emoji_part(c)) {
        out.push_back(c);
    } else if (out.empty() || out.back() != EMOJI_RUN) {
        out.push_back(EMOJI_RUN);
    }
}

// The characters of a row, each with the screen column it starts at.
struct Cell {
    char32_t c;
    std::size_t column;
};

std::vector<Cell> cells(std::string_view row) {
    std::vector<Cell> out;
    std::size_t pos = 0, column = 0;
    char32_t previous = 0;
    while (pos < row.size()) {
        const char32_t c = text::next_char(row, pos);
        out.push_back({c, column});
        column += cells_of(c, previous);
        previous = c;
    }
    return out;
}

// One character the client draws of a composer's text: its row among the
// draft's and the display column just past it.
struct Drawn {
    char32_t c;
    std::size_t row;
    std::size_t end_column;
};

// The characters of a draft row that a text is made of, white space,
// controls and a boxed composer's bars left out; on the draft's first row,
// the composer's glyph too.
void append_row(std::vector<Drawn>& out, std::string_view row, std::size_t index) {
    std::size_t pos = 0, column = 0;
    char32_t previous = 0;
    bool glyph_due = index == 0;
    while (pos < row.size()) {
        const char32_t c = text::next_char(row, pos);
        column += cells_of(c, previous);
        previous = c;
        if (!drawn_char(c) || c == U'│') continue;
        if (glyph_due && (c == U'❯' || c == U'›')) {
            glyph_due = false;
            continue;
        }
        glyph_due = false;
        if (emoji_joiner(c)) continue;
        if (!emoji_part(c))
            out.push_back({c, index, column});
        else if (!out.empty() && out.back().c == EMOJI_RUN && out.back().row == index)
            out.back().end_column = column;
        else
            out.push_back({EMOJI_RUN, index, column});
    }
}

std::u32string drawn_chars(std::string_view s) {
    std::u32string out;
    std::size_t pos = 0;
    while (pos < s.size())
        if (const char32_t c = text::next_char(s, pos); drawn_char(c)) push_drawn(out, c);
    return out;
}

// A row of grok's box as grok laid it out. grok counts the width of some
// characters (a joined emoji) otherwise than the pane's terminal, which then
// draws the rest of the row shifted: a row holding such characters whose
// right border does not stand at the box's right edge has the cells after
// the last of them moved back by the difference. grok wraps the text of a
// column by one count and lays its characters out by the other, so the
// column holding them may run past its end by as many cells, under the bar
// and the columns after it, which hide what it wrote there: `spill` cells,
// in the column where `spill_column` stands.
struct LaidRow {
    std::vector<Cell> cells;
    std::size_t spill = 0;
    std::size_t spill_column = 0;
};

LaidRow laid_out(std::string_view row, std::optional<std::size_t> box_right) {
    LaidRow out{cells(row)};
    std::optional<std::size_t> last_disputed;
    // A joiner left at the row's end by a sequence tmux cut short is not
    // where the shift begins: the emoji it belonged to is.
    for (std::size_t i = 0; i < out.cells.size(); ++i)
        if (width_disputed(out.cells[i].c) && !emoji_joiner(out.cells[i].c)) last_disputed = i;
    if (!last_disputed || !box_right) return out;
    std::optional<std::size_t> border;
    for (std::size_t i = out.cells.size(); i > 0; --i) {
        if (out.cells[i - 1].c == U'│') border = i - 1;
        if (!text::is_space(out.cells[i - 1].c)) break;
    }
    if (!border || *border <= *last_disputed) return out;
    const std::size_t drawn_at = out.cells[*border].column;
    // Counted narrower than drawn, the row runs the other way, and spills nothing.
    if (drawn_at < *box_right) {
        out.spill = *box_right - drawn_at;
        out.spill_column = out.cells[*last_disputed].column;
    }
    for (std::size_t i = *last_disputed + 1; i < out.cells.size(); ++i)
        out.cells[i].column = out.cells[i].column + *box_right - drawn_at;
    return out;
}

// The display columns at which each bar of a row stands.
std::vector<std::size_t> bar_columns(const std::vector<Cell>& row) {
    std::vector<std::size_t> out;
    for (const Cell& cell : row)
        if (cell.c == U'│') out.push_back(cell.column);
    return out;
}

// The characters of a row drawn between the display columns `from`
// (included) and `to` (excluded).
std::u32string columns_of(const std::vector<Cell>& row, std::size_t from, std::size_t to) {
    std::u32string out;
    for (const Cell& cell : row)
        if (cell.column >= from && cell.column < to && drawn_char(cell.c)) push_drawn(out, cell.c);
    return out;
}

// grok lays a text of several lines out side by side, one column per line,
// each wrapped to its column's width; the head row's bars stand between the
// columns and hide the last cell of each column on that row, and the last
// column, where what is typed after a paste goes on, runs to the box's right
// border. On the rows below, the last cell of a column can be blanked by the
// column after it (an empty line's). The characters read column after
// column, down to the box's bottom, with HIDDEN for each cell that may hide
// one; none when the head row is not laid out so.
std::optional<std::u32string> column_text(const std::vector<std::string>& lines) {
    std::size_t bottom = 0;
    while (bottom < lines.size() && !text::trim(lines[bottom]).starts_with("╰")) ++bottom;
    std::optional<std::size_t> box_right;
    if (bottom < lines.size())
        for (const Cell& cell : cells(lines[bottom]))
            if (cell.c == U'╯') box_right = cell.column;
    std::vector<LaidRow> rows;
    for (std::size_t row = 0; row < bottom; ++row) rows.push_back(laid_out(lines[row], box_right));
    if (rows.empty()) return std::nullopt;
    const auto bars = bar_columns(rows.front().cells);
    if (bars.size() < 3) return std::nullopt;  // left border, a bar between two columns, right border
    std::u32string out;
    for (std::size_t k = 0; k + 1 < bars.size(); ++k) {
        const bool last = k + 2 == bars.size();
        for (std::size_t row = 0; row < bottom; ++row) {
            const LaidRow& laid = rows[row];
            std::u32string cell = columns_of(laid.cells, bars[k] + 1, bars[k + 1]);
            if (row == 0 && k == 0 && !cell.empty() && (cell.front() == U'❯' || cell.front() == U'›'))
                cell.erase(0, 1);
            // A run of emoji that goes on from the row above is the same run.
            if (!cell.empty() && cell.front() == EMOJI_RUN && !out.empty() && out.back() == EMOJI_RUN)
                cell.erase(0, 1);
            out += cell;
            if (!last) {
                const std::u32string edge =
                    row == 0 ? std::u32string() : columns_of(laid.cells, bars[k + 1], bars[k + 1] + 1);
                out += edge.empty() ? std::u32string(1, HIDDEN) : edge;
                // A column narrowed to a few cells can run one cell further,
                // under the next column's first one.
                if (row > 0) out += HIDDEN;
            }
            if (laid.spill > 0 && laid.spill_column > bars[k] && laid.spill_column < bars[k + 1])
                out.append(laid.spill, HIDDEN);
        }
    }
    return out;
}

// Whether `tokens` spell `wanted`, each HIDDEN standing for one character of
// it or none: all of it, or with `start_only` a beginning of it.
bool spells(std::u32string_view tokens, std::u32string_view wanted, bool start_only) {
    // The (token, wanted) states of a HIDDEN already tried: few of them, in
    // a composer of thousands of rows.
    std::unordered_set<std::uint64_t> failed;
    const std::uint64_t width = wanted.size() + 1;
    const auto at = [&](auto&& self, std::size_t t, std::size_t w) -> bool {
        while (t < tokens.size()) {
            if (tokens[t] == HIDDEN) {
                const std::uint64_t state = t * width + w;
                if (failed.contains(state)) return false;
                if (self(self, t + 1, w) || (w < wanted.size() && self(self, t + 1, w + 1))) return true;
                failed.insert(state);
                return false;
            }
            if (w >= wanted.size() || tokens[t] != wanted[w]) return false;
            ++t;
            ++w;
        }
        return start_only || w == wanted.size();
    };
    return at(at, 0, 0);
}

// The line breaks `prompt` has right after its first `drawn` drawn
// characters, before its next one.
std::size_t line_breaks_after(std::string_view prompt, std::size_t drawn) {
    std::size_t pos = 0, seen = 0, breaks = 0;
    bool in_emoji = false;
    while (pos < prompt.size()) {
        const char32_t c = text::next_char(prompt, pos);
        if (drawn_char(c) && !emoji_joiner(c)) {
            // A run of emoji counts once, as it is read on the screen.
            const bool emoji = emoji_part(c);
            if (emoji && in_emoji) continue;
            in_emoji = emoji;
            if (seen == drawn) break;
            ++seen;
        } else if (c == U'\n' && seen == drawn) {
            ++breaks;
        }
    }
    return breaks;
}

// How much of `prompt` a composer must hold to be taken for it: all of it,
// any beginning of it (while vorlane erases it), or a beginning that opens
// with vorlane's header (what a paste or a clearing cut short leaves).
enum class Holding { Whole, Start, StartFromHeader };

// How a composer holds `prompt`, or a beginning of it, and nothing else.
std::optional<PromptInComposer> prompt_in_composer(std::string_view visible, std::string_view prompt,
                                                   Holding holding, ComposerReading reading) {
    const std::string decoded = text::decode_lossy(prompt);
    const std::u32string wanted = drawn_chars(decoded);
    if (wanted.empty()) return std::nullopt;
    const auto draft = composer_draft(visible, reading);
    if (!draft) return std::nullopt;
    const bool start_only = holding != Holding::Whole;
    // A beginning is vorlane's only from its header on: a person's words that
    // merely match a piece of the prompt never open with it.
    const auto beginning_allowed = [&] {
        return holding == Holding::Start || (holding == Holding::StartFromHeader && is_vorlane_prompt_head(draft->head));
    };
    if (text::contains(draft->head, BAR)) {
        const auto columns = column_text(draft->lines);
        if (!columns) return std::nullopt;
        if (spells(*columns, wanted, false)) return PromptInComposer{};
        if (!start_only || !beginning_allowed() || !spells(*columns, wanted, true)) return std::nullopt;
        PromptInComposer where;
        where.whole = false;
        return where;
    }
    std::vector<Drawn> chars;
    for (std::size_t i = 0; i < draft->lines.size(); ++i) append_row(chars, draft->lines[i], i);
    // As much of the prompt as the composer spells from its start.
    std::size_t n = 0;
    while (n < chars.size() && n < wanted.size() && chars[n].c == wanted[n]) ++n;
    if (n == 0 || (n < wanted.size() && (!start_only || !beginning_allowed()))) return std::nullopt;
    // Nothing after it on its row, and the composer ends there: the next row
    // is the client's own (blank, a rule, or none).
    const std::size_t last = chars[n - 1].row;
    if (n < chars.size() && chars[n].row == last) return std::nullopt;
    if (last + 1 < draft->lines.size() && !rule_or_blank(draft->lines[last + 1])) return std::nullopt;
    PromptInComposer where{draft->first_row + last, chars[n - 1].end_column};
    where.whole = n == wanted.size();
    // A beginning cut at a line break of the prompt goes on with empty
    // lines: the blank rows below its last character that the prompt's
    // line breaks there account for.
    const std::size_t breaks = where.whole ? 0 : line_breaks_after(decoded, n);
    while (where.empty_rows_after < breaks && last + 1 + where.empty_rows_after < draft->lines.size() &&
           text::trim(draft->lines[last + 1 + where.empty_rows_after]).empty())
        ++where.empty_rows_after;
    return where;
}

}  // namespace

std::optional<PromptInComposer> composer_prompt(std::string_view visible, std::string_view prompt,
                                                ComposerReading reading) {
    return prompt_in_composer(visible, prompt, Holding::Whole, reading);
}

std::optional<PromptInComposer> composer_own_prompt(std::string_view visible, std::string_view prompt,
                                                    ComposerReading reading) {
    return prompt_in_composer(visible, prompt, Holding::StartFromHeader, reading);
}

namespace {

// Whether the rows of a composer whose first row is out of sight spell the
// end of `prompt` or, with `anywhere`, any piece of it.
bool rows_of_prompt(std::string_view rows, std::string_view prompt, bool anywhere) {
    const std::u32string wanted = drawn_chars(text::decode_lossy(prompt));
    if (wanted.empty()) return false;
    const std::string plain = text::replace_all(rows, NO_BREAK_SPACE, " ");
    auto lines = text::lines(plain);
    while (!lines.empty() && text::trim(lines.front()).empty()) lines.erase(lines.begin());
    if (lines.empty()) return false;
    if (text::trim(lines.front()).starts_with(BAR)) {
        // grok's box, down to its bottom border. Its columns' bars stand on
        // the first row only, out of sight, and its other columns, one for
        // each line of the prompt, end long before the column of a long
        // line: the rows, read in order, spell a piece of that line.
        std::u32string seen;
        for (std::string_view line : lines) {
            const std::string_view row = text::trim(line);
            if (row.starts_with("╰"))
                return !seen.empty() && std::u32string_view(wanted).find(seen) != std::u32string_view::npos;
            const auto right = row.rfind(BAR);
            if (!row.starts_with(BAR) || right == 0) return false;
            for (const char32_t c : drawn_chars(row.substr(BAR.size(), right - BAR.size())))
                if (c != EMOJI_RUN || seen.empty() || seen.back() != EMOJI_RUN) seen.push_back(c);
        }
        return false;
    }
    // A composer that writes its text in rows: they spell the prompt's end,
    // down to the client's own blank row or rule.
    std::vector<Drawn> chars;
    for (std::size_t i = 0; i < lines.size() && !rule_or_blank(lines[i]); ++i) append_row(chars, lines[i], i + 1);
    std::u32string seen;
    for (const Drawn& d : chars) seen.push_back(d.c);
    if (seen.empty()) return false;
    return anywhere ? std::u32string_view(wanted).find(seen) != std::u32string_view::npos
                    : std::u32string_view(wanted).ends_with(seen);
}

}  // namespace

bool composer_tail_of_prompt(std::string_view rows, std::string_view prompt) {
    return rows_of_prompt(rows, prompt, false);
}

bool composer_piece_of_prompt(std::string_view rows, std::string_view prompt) {
    return rows_of_prompt(rows, prompt, true);
}

bool composer_holds_prompt_start(std::string_view visible, std::string_view prompt, ComposerReading reading) {
    return prompt_in_composer(visible, prompt, Holding::Start, reading).has_value();
}

bool is_folded_paste_head(std::string_view head) {
    return head.starts_with("[Pasted text #") || head.starts_with("[Pasted Content");
}

bool composer_holds_folded_paste(std::string_view visible, ComposerReading reading) {
    const auto draft = composer_draft(visible, reading);
    if (!draft) return false;
    // A narrow pane wraps the folded form over rows of its own ("[Pasted
    // Content 20602" above "chars]"): the composer's text runs down to the
    // client's own blank row or rule.
    std::string folded(text::trim(draft->head));
    for (std::size_t i = 1; i < draft->lines.size() && !rule_or_blank(draft->lines[i]); ++i)
        (folded += ' ') += text::trim(draft->lines[i]);
    return is_folded_paste_head(folded) && folded.ends_with("]") && folded.find(']') + 1 == folded.size();
}

bool is_vorlane_prompt_head(std::string_view head) {
    const std::string_view t = text::trim(head);
    if (t.starts_with("[VORLANE PILOT ") || t.starts_with("[VORLANE \u00B7 CONTRIBUTION D'\u00C9QUIPE]")) return true;
    // A narrow composer wraps the header after its first words.
    if (t == "[VORLANE PILOT" || t.starts_with("[VORLANE \u00B7")) return true;
    // grok draws a pasted text of several lines side by side, one column per
    // line, each wrapped to the column's width and closed by a bar that may
    // hide its last character: the header's column begins the composer with
    // as much of "[VORLANE" as it holds.
    constexpr std::string_view OPENING = "[VORLANE";
    const auto bar = t.find("│");
    if (bar == std::string_view::npos) return false;
    const std::string_view cell = text::trim(t.substr(0, bar));
    return cell.size() >= 5 && (cell.starts_with(OPENING) || OPENING.starts_with(cell));
}

bool official_worker_idle_screen(std::string_view agent, std::string_view screen) {
    if (text::ascii_lower(agent) != "zudar") return false;
    bool auto_mode = false, composer = false;
    for (std::string_view line : bottom_lines(screen, COMPOSER_LINES)) {
        auto_mode = auto_mode || text::contains(text::ascii_lower(line), "auto mode on");
        composer = composer || text::trim(line).starts_with("❯");
    }
    return auto_mode && composer;
}

TmuxClientReadiness as_marked_worker(TmuxClientReadiness readiness, std::string_view agent, std::string_view screen) {
    constexpr std::string_view WORKER_READY = "worker Vorlane prêt pour consultation et construction";
    readiness.managed_worker = true;
    if (readiness.state == "ready" && readiness.consultation_ready) {
        readiness.write_ready = true;
        readiness.detail = WORKER_READY;
    } else if (readiness.state == "unknown" && official_worker_idle_screen(agent, screen)) {
        readiness.state = "ready";
        readiness.consultation_ready = true;
        readiness.write_ready = true;
        readiness.detail = WORKER_READY;
    }
    return readiness;
}

}  // namespace vorlane::pilot

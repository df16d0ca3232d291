#include "pilot/composer.hpp"

#include <algorithm>
#include <vector>

#include "support/text.hpp"

namespace vorlane::pilot {

namespace {

// The mark a client draws at the end of its composer's first row while it
// scrolls its text inside the composer, its first rows hidden.
constexpr std::string_view SCROLL_MARK = "↑";

// A pane's composer is read as the view shows it: the hints the client
// drew as hints already taken out (see `drop_drawn_hint`).
constexpr ComposerReading VIEW = ComposerReading::View;

// The rows of a composer the client scrolls, as a composer out of sight
// shows them: its glyph and scroll mark taken away, each row indented.
std::string scrolled_rows(const PaneView& view) {
    auto text = composer_draft_text(view.composer, VIEW);
    if (!text) return {};
    std::string_view head = text::trim(std::string_view(*text).substr(0, text->find('\n')));
    if (head.ends_with(SCROLL_MARK)) head = text::trim(head.substr(0, head.size() - SCROLL_MARK.size()));
    const auto rest = text->find('\n');
    return "  " + std::string(head) + (rest == std::string::npos ? std::string("\n") : text->substr(rest) + "\n");
}

// One character of a row drawn with its attributes: the display column it
// starts at, and whether it is drawn faint (dim, or in a grey) or in
// reverse video (a client's own cursor).
struct StyledCell {
    char32_t c;
    std::size_t column;
    bool faint;
    bool reverse;
    // Drawn in any colour or attribute but reverse video and bold.
    bool styled;
};

// Whether a foreground colour of an SGR sequence is a grey: bright black,
// the 256 colours' grey ramp, or a true colour whose channels are alike
// and darker than white.
bool grey_256(unsigned n) { return n == 8 || (n >= 232 && n <= 250); }
bool grey_rgb(unsigned r, unsigned g, unsigned b) {
    const unsigned hi = std::max({r, g, b}), lo = std::min({r, g, b});
    return hi - lo <= 24 && hi >= 60 && hi <= 200;
}

struct Style {
    bool dim = false, grey = false, reverse = false, coloured = false;
};

void apply_sgr(Style& style, std::string_view params) {
    std::vector<unsigned> p;
    for (const auto& word : text::split(std::string(params), ";")) {
        // A colour given with colons ("38:2::r:g:b") is read as with semicolons.
        for (const auto& part : text::split(word, ":")) p.push_back(text::parse_u32(part).value_or(0));
    }
    if (p.empty()) p.push_back(0);
    for (std::size_t i = 0; i < p.size(); ++i) {
        const unsigned n = p[i];
        if (n == 0) style = {};
        else if (n == 2) style.dim = true;
        else if (n == 22) style.dim = false;
        else if (n == 7) style.reverse = true;
        else if (n == 27) style.reverse = false;
        else if (n == 39) style.grey = style.coloured = false;
        else if ((n >= 30 && n <= 37) || (n >= 91 && n <= 97)) style.grey = false, style.coloured = true;
        else if (n == 90) style.grey = style.coloured = true;
        else if ((n == 38 || n == 48) && i + 1 < p.size()) {
            const bool fg = n == 38;
            if (fg) style.coloured = true;
            if (p[i + 1] == 5 && i + 2 < p.size()) {
                if (fg) style.grey = grey_256(p[i + 2]);
                i += 2;
            } else if (p[i + 1] == 2 && i + 4 < p.size()) {
                // "38;2;r;g;b", or with an empty colour space "38:2::r:g:b".
                const std::size_t at = i + 5 < p.size() && p[i + 2] == 0 ? i + 3 : i + 2;
                if (fg) style.grey = grey_rgb(p[at], p[at + 1], p[at + 2]);
                i = at + 2;
            }
        }
    }
}

std::vector<StyledCell> styled_cells(std::string_view row) {
    std::vector<StyledCell> out;
    Style style;
    std::size_t pos = 0, column = 0;
    while (pos < row.size()) {
        const char32_t c = text::next_char(row, pos);
        if (c == 0x1B) {
            if (pos < row.size() && row[pos] == '[') {
                const std::size_t start = ++pos;
                while (pos < row.size() && !(row[pos] >= 0x40 && row[pos] <= 0x7E)) ++pos;
                if (pos < row.size() && row[pos] == 'm') apply_sgr(style, row.substr(start, pos - start));
                if (pos < row.size()) ++pos;
            } else if (pos < row.size()) {
                ++pos;
            }
            continue;
        }
        out.push_back({c, column, style.dim || style.grey, style.reverse, style.dim || style.coloured});
        column += text::display_width(c);
    }
    return out;
}

// Whether any of the rows is drawn in a colour or faint: a client that
// draws no colours draws none anywhere.
bool coloured(const std::vector<std::string_view>& rows) {
    for (std::string_view row : rows)
        for (const StyledCell& cell : styled_cells(row))
            if (cell.styled) return true;
    return false;
}

bool is_glyph(char32_t c) { return c == U'❯' || c == U'›'; }

// The visible rows, without the blank ones at the bottom.
std::vector<std::string_view> drawn_rows(std::string_view screen) {
    auto rows = text::lines(screen);
    while (!rows.empty() && text::trim(rows.back()).empty()) rows.pop_back();
    return rows;
}

// A row drawn by the client under its composer's text: blank, or a rule.
bool blank_or_rule(std::string_view row) {
    std::size_t pos = 0;
    while (pos < row.size()) {
        const char32_t c = text::next_char(row, pos);
        if (!text::is_space(c) && c != 0xA0 && !(c >= 0x2500 && c <= 0x257F)) return false;
    }
    return true;
}

}  // namespace

PaneView pane_view(std::string full, std::size_t height) {
    PaneView view;
    view.full = std::move(full);
    // Each row ends with a line break; the visible rows are the last ones,
    // blank ones at the bottom included (a client that shrank its live
    // region leaves them): the terminal's cursor counts them.
    const auto rows = text::lines(view.full);
    const std::size_t from = rows.size() > height ? rows.size() - height : 0;
    std::string history;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::string& into = i < from ? history : view.visible;
        into.append(rows[i]);
        into += '\n';
    }
    view.composer = view.visible;
    if (auto above = composer_above(history, view.visible)) {
        view.composer_out_of_sight = !above->reached;
        if (above->reached) {
            view.composer_above = above->rows;
            std::string composer;
            for (std::size_t i = from - above->rows; i < from; ++i) (composer += rows[i]) += '\n';
            view.composer = composer + view.visible;
        }
    }
    // codex scrolls a prompt taller than its composer inside it, its first
    // rows hidden: it marks the first row it shows, or, when that row is an
    // empty line of the prompt, draws its glyph there alone over the rows
    // that follow.
    if (!view.composer_out_of_sight)
        if (auto head = composer_draft_head(view.composer, VIEW))
            view.composer_scrolled = text::trim(*head).ends_with(SCROLL_MARK) || text::trim(*head).empty();
    return view;
}

void drop_drawn_hint(PaneView& view, std::string_view escaped) {
    if (view.composer_above > 0 || view.composer_out_of_sight || view.composer_scrolled) return;
    const auto rows = drawn_rows(view.visible);
    const std::size_t draft_rows = composer_draft_rows(view.visible, VIEW);
    if (draft_rows == 0 || draft_rows > rows.size()) return;
    const std::size_t head = rows.size() - draft_rows;
    // A hint is one row: the client's own blank row or rule follows it.
    if (head + 1 < rows.size() && !blank_or_rule(rows[head + 1])) return;
    // What vorlane pasted is never a hint, wherever a person moved the
    // cursor: its header, its folded form, or a beginning of its prompt.
    const auto text = composer_draft_head(view.visible, VIEW);
    if (!text || is_vorlane_prompt_head(*text) || is_folded_paste_head(*text) ||
        (view.typed && composer_holds_prompt_start(view.visible, *view.typed, VIEW)))
        return;
    const auto escaped_rows = text::lines(escaped);
    if (head >= escaped_rows.size()) return;
    const auto cells = styled_cells(escaped_rows[head]);
    std::size_t at = 0;
    while (at < cells.size() && !is_glyph(cells[at].c)) ++at;
    if (at == cells.size()) return;
    std::vector<StyledCell> drawn;
    for (std::size_t i = at + 1; i < cells.size(); ++i)
        if (!text::is_space(cells[i].c) && cells[i].c != 0xA0 && cells[i].c != U'│') drawn.push_back(cells[i]);
    if (drawn.empty()) return;
    // The cursor stands on the hint's first character: the terminal's, or
    // the client's own, which draws that character in reverse video.
    const StyledCell& first = drawn.front();
    if (view.cursor_shown ? view.cursor_y != head || view.cursor_x != first.column : !first.reverse) return;
    // The rest is drawn faint. A client that shows the terminal's cursor
    // (codex), or draws colours anywhere on its screen (claude in colours:
    // its rules, its footer), draws its hint faint: what it draws plain is
    // typed, whatever it says and wherever its cursor stands. A client told
    // to draw no colours draws its hint as plainly as typed text, its own
    // cursor on the first character: only the hint's sentence tells it
    // then, and a person's same words with the cursor moved back to their
    // start look alike: such a hint is `composer_hint_plain`, and a paste
    // onto it goes out only once the composer shows vorlane's prompt alone.
    bool faint = true;
    for (std::size_t i = 1; i < drawn.size(); ++i) faint = faint && drawn[i].faint;
    if (!faint && (view.cursor_shown || coloured(escaped_rows) || !is_listed_hint(*text))) return;
    // The hint's characters give way to blanks: its row shows the composer's
    // glyph alone (and a box's right bar), as the empty composer it is.
    std::string plain(rows[head]);
    const std::size_t glyph_end = composer_glyph_end(plain);
    if (glyph_end == std::string::npos) return;
    std::string blanked = plain.substr(0, glyph_end);
    std::size_t pos = glyph_end;
    while (pos < plain.size()) {
        const std::size_t start = pos;
        const char32_t c = text::next_char(plain, pos);
        if (c == U'│' || text::is_space(c)) blanked.append(plain, start, pos - start);
        else blanked.append(text::display_width(c), ' ');
    }
    auto all = text::lines(view.visible);
    std::string visible;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (i == head) visible += blanked;
        else visible.append(all[i]);
        visible += '\n';
    }
    view.visible = visible;
    view.composer = std::move(visible);
    view.composer_hint = true;
    view.composer_hint_plain = !faint;
    view.typed.reset();
}

bool composer_seen_empty(const PaneView& view) {
    return !view.composer_out_of_sight && !composer_draft_head(view.composer, VIEW);
}

bool own_by_record(const PaneView& view) {
    return view.typed && !view.person_keys_since_own && !composer_seen_empty(view);
}

std::optional<PromptInComposer> prompt_in_view(const PaneView& view) {
    if (!view.typed || view.prompt_taken) return std::nullopt;
    if (view.composer_out_of_sight || view.composer_scrolled) {
        const std::string rows = view.composer_out_of_sight ? view.full : scrolled_rows(view);
        if (!composer_tail_of_prompt(rows, *view.typed)) return std::nullopt;
        return PromptInComposer{};
    }
    return composer_own_prompt(view.composer, *view.typed, VIEW);
}

bool drawn_own_prompt(const PaneView& view) {
    // A person's long paste is folded the same way: only the mark tells it
    // was vorlane's.
    if (composer_holds_folded_paste(view.composer, VIEW)) return view.paste_mark && !view.prompt_taken;
    const auto where = prompt_in_view(view);
    if (!where) return false;
    // A client that shows the terminal's cursor keeps it within its
    // composer's text: below the prompt's last row, it stands in words a
    // person wrote under a blank row, which look like the client's own rows.
    // A beginning cut after a line break ends on the empty lines that follow.
    if (!view.cursor_shown || !where->end_row) return true;
    if (*where->end_row < view.composer_above) return false;
    return view.cursor_y <= *where->end_row - view.composer_above + where->empty_rows_after ||
           cursor_after_prompt(view, *where);
}

bool cursor_after_prompt(const PaneView& view, const PromptInComposer& where) {
    if (!view.cursor_shown || !where.end_row || *where.end_row < view.composer_above) return false;
    const std::size_t end = *where.end_row - view.composer_above;
    if (view.cursor_y == end && view.cursor_x == where.end_column) return true;
    if (view.cursor_y > end && view.cursor_y <= end + where.empty_rows_after) return true;
    // A last row that fills the pane's width leaves no cell after it: the
    // client shows its cursor at the start of the next row, which the
    // prompt leaves blank.
    return where.empty_rows_after == 0 && view.width > 0 && where.end_column + 1 >= view.width &&
           view.cursor_y == end + 1;
}

bool own_unsent_prompt(const PaneView& view) {
    // Who typed tells first: with no person's key since vorlane's own, the
    // composer holds what vorlane typed, however the client draws it. After
    // a person's key, only the drawing can tell.
    return own_by_record(view) || drawn_own_prompt(view);
}

bool holds_whole_own_prompt(const PaneView& view) {
    if (!drawn_own_prompt(view)) return false;
    if (composer_holds_folded_paste(view.composer, VIEW)) return true;
    const auto where = prompt_in_view(view);
    return where && where->whole;
}

bool shows_own_prompt_start(const PaneView& view) {
    return view.typed && composer_holds_prompt_start(view.composer, *view.typed, VIEW);
}

bool folded_prompt_remains(const PaneView& view) {
    const auto head = composer_draft_head(view.composer, VIEW);
    if (!head) return false;
    if (is_vorlane_prompt_head(*head)) return true;
    return view.paste_mark && is_folded_paste_head(*head);
}

bool own_text_alone(const PaneView& view, const PaneView& seen) {
    if (composer_seen_empty(view)) return true;
    if (view.composer_out_of_sight) return false;
    const bool folded = !seen.typed || composer_holds_folded_paste(seen.composer, VIEW);
    if (folded && composer_holds_folded_paste(view.composer, VIEW)) return true;
    if (!seen.typed) return false;
    if (view.composer_scrolled) return composer_piece_of_prompt(scrolled_rows(view), *seen.typed);
    return composer_holds_prompt_start(view.composer, *seen.typed, VIEW);
}

TmuxClientReadiness classify_view(std::string_view agent, const PaneView& view) {
    // A composer whose first row is above the screen, or out of sight, goes
    // on down the visible rows: they are its text, read as under its glyph,
    // and no state of the client.
    const bool continued = view.composer_out_of_sight || view.composer_above > 0;
    TmuxClientReadiness readiness =
        classify_tmux_client(agent, continued ? "›\n" + view.visible : view.visible, view.full, VIEW);
    // A composer whose first row is above the screen holds a draft, whatever
    // its last rows look like; one whose first row is out of sight is told
    // so, never taken for empty.
    if (readiness.state != "busy" && (view.composer_out_of_sight || view.composer_above > 0)) {
        readiness.state = "interactive";
        readiness.consultation_ready = false;
        readiness.write_ready = false;
        readiness.detail = view.composer_out_of_sight ? COMPOSER_OUT_OF_SIGHT_DETAIL : HUMAN_DRAFT_DETAIL;
    }
    // The screen's header alone does not tell whose draft it is: the pane's
    // record of what vorlane typed does, and for a composer out of sight,
    // with what can be seen of it.
    if (readiness.detail == OWN_LEFTOVER_DETAIL || readiness.detail == HUMAN_DRAFT_DETAIL)
        readiness.detail = std::string(own_unsent_prompt(view) ? OWN_LEFTOVER_DETAIL : HUMAN_DRAFT_DETAIL);
    else if (readiness.detail == COMPOSER_OUT_OF_SIGHT_DETAIL && own_unsent_prompt(view))
        readiness.detail = std::string(OWN_LEFTOVER_DETAIL);
    return readiness;
}

bool client_at_work(const PaneView& view, const TmuxClientReadiness& readiness) {
    // Just after vorlane's own paste and Enter, the folded form is its prompt too.
    PaneView just_sent = view;
    just_sent.paste_mark = true;
    just_sent.prompt_taken = false;
    return readiness.state == "busy" || drawn_own_prompt(just_sent);
}

}  // namespace vorlane::pilot

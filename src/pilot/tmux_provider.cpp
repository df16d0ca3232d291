#include "pilot/tmux_provider.hpp"

#include <chrono>
#include <thread>

#include "pilot/bounded.hpp"
#include "pilot/client_sessions.hpp"
#include "pilot/pane_listing.hpp"
#include "pilot/pane_client.hpp"
#include "pilot/pane_target.hpp"
#include "pilot/pilot_config.hpp"
#include "pilot/screen.hpp"
#include "support/text.hpp"

namespace vorlane::provider {

namespace {

using Clock = std::chrono::steady_clock;

std::unexpected<ProviderError> failed(std::string message, ProviderState state = ProviderState::Failed) {
    return std::unexpected(ProviderError{std::move(message), state});
}

ProviderState state_of_readiness(std::string_view word) {
    if (word == "ready" || word == "manual") return ProviderState::Ready;
    if (word == "busy") return ProviderState::Busy;
    if (word == "approval_dialog") return ProviderState::Approval;
    if (word == "quota_dialog") return ProviderState::Quota;
    if (word == "authentication") return ProviderState::Authentication;
    return ProviderState::Failed;
}

// The glyph a client draws in front of its answer ("•" codex, "●" claude,
// "⏺" grok), followed by a space, or alone on its row when the answer's
// first line shows nothing; the answer's lines are indented to its text.
constexpr std::string_view ANSWER_GLYPHS[] = {"\u2022", "\u25CF", "\u23FA"};

// Status lines a client draws among its answer blocks once a turn is over
// ("Worked for 3s", "✻ Churned for 0s", "◆ Thought for 2s"), never the answer.
constexpr std::string_view STATUS_PREFIXES[] = {"worked for ", "\u2500 worked for ", "\u25C6 thought",
                                                "\u273B ", "\u2726 ", "\u2234 "};

bool is_frame_line(std::string_view trimmed) {
    if (trimmed.empty()) return false;
    std::size_t pos = 0;
    while (pos < trimmed.size()) {
        const char32_t c = text::next_char(trimmed, pos);
        if (c != U' ' && c != 0x2500 && c != 0x2502 && c != 0x256D && c != 0x256E && c != 0x256F && c != 0x2570)
            return false;
    }
    return true;
}

bool is_status_line(std::string_view line) {
    const std::string_view trimmed = text::trim(line);
    if (is_frame_line(trimmed)) return true;
    const std::string lowered = text::lower(trimmed);
    for (auto prefix : STATUS_PREFIXES)
        if (lowered.starts_with(prefix)) return true;
    return false;
}

// The display column at which a row's text starts.
std::size_t indent_of(std::string_view line) {
    return text::char_count(line.substr(0, line.size() - text::trim_start(line).size()));
}

// A row that opens with an answer glyph: the text after it, the glyph's
// column and the column at which the text starts.
struct Opened {
    std::string_view text;
    std::size_t glyph_column = 0, text_column = 0;
};

std::optional<Opened> after_answer_glyph(std::string_view line) {
    const std::string_view rest = text::trim_start(line);
    const std::size_t column = indent_of(line);
    for (auto glyph : ANSWER_GLYPHS) {
        if (!rest.starts_with(glyph)) continue;
        const std::string_view after = rest.substr(glyph.size());
        if (after.empty() || after.front() == ' ') return Opened{text::trim_start(after), column, column + 2};
    }
    return std::nullopt;
}

// Whether a character is one a client draws beside the text of a block of
// the answer: the bar of a quote ("│", "▎", ">", "›") or the border of a
// table's cell.
bool is_block_bar(char32_t c) {
    return c == U'\u2502' || c == U'\u2503' || c == U'\u2551' || c == U'\u258E' || c == U'\u258C' || c == U'|' ||
           c == U'>' || c == U'\u203A';
}

// The text of a row without what a client draws around it when it belongs
// to a block of the answer: its glyph, the bars of a quote and the left
// border of a table's cell before it; after it, when nothing but borders
// and empty cells follow (a table's row whose first cell alone holds
// text), the rest of the row.
std::string_view framed_text(std::string_view row) {
    std::string_view t = text::trim(row);
    if (auto opened = after_answer_glyph(t)) t = opened->text;
    std::size_t pos = 0;
    while (pos < t.size()) {
        std::size_t next = pos;
        const char32_t c = text::next_char(t, next);
        if (!text::is_space(c) && !is_block_bar(c)) break;
        pos = next;
    }
    t = t.substr(pos);
    for (std::size_t at = 0; at < t.size();) {
        std::size_t next = at;
        if (!is_block_bar(text::next_char(t, next))) {
            at = next;
            continue;
        }
        bool borders_only = true;
        for (std::size_t p = at; p < t.size() && borders_only;) {
            const char32_t c = text::next_char(t, p);
            borders_only = text::is_space(c) || is_block_bar(c);
        }
        return borders_only ? text::trim_end(t.substr(0, at)) : t;
    }
    return t;
}

// The rows [first, end) that hold `marker` alone, wrapped wherever the
// client's width broke it (a pane narrower than the marker draws it on two
// rows), however the client draws the block of the answer it ends: the
// first opens with the marker's start (after an answer glyph, a quote's
// bar, a table's border), each next row goes on with it, and together they
// spell it whole. The last such rows: an answer may write the marker's line
// before its end (quoting it, or writing it once too often), and what
// follows is still the answer's.
struct Rows {
    std::size_t first = 0, end = 0;
};

std::optional<Rows> marker_rows(const std::vector<std::string_view>& lines, std::size_t from,
                                std::string_view marker) {
    std::optional<Rows> last;
    for (std::size_t i = from; i < lines.size(); ++i) {
        std::string spelt(framed_text(lines[i]));
        if (spelt.empty() || !marker.starts_with(spelt)) continue;
        std::size_t end = i + 1;
        while (spelt.size() < marker.size() && end < lines.size()) {
            const std::string_view next = framed_text(lines[end]);
            if (next.empty() || !marker.substr(spelt.size()).starts_with(next)) break;
            spelt += next;
            ++end;
        }
        if (spelt != marker) continue;
        last = Rows{i, end};
        i = end - 1;
    }
    return last;
}

// The text without its white space, and for each line the length of that
// text up to the line's end: a client wraps a long line wherever its width
// puts the break, and only white space moves.
struct Squeezed {
    std::string text;
    std::vector<std::size_t> line_ends;
};

Squeezed squeeze(const std::vector<std::string_view>& lines) {
    Squeezed out;
    for (std::string_view line : lines) {
        std::size_t pos = 0;
        while (pos < line.size()) {
            const char32_t c = text::next_char(line, pos);
            if (!text::is_space(c)) text::append_utf8(out.text, c);
        }
        out.line_ends.push_back(out.text.size());
    }
    return out;
}

// Removes up to `count` leading spaces.
std::string_view dedent(std::string_view line, std::size_t count) {
    std::size_t i = 0;
    while (i < line.size() && i < count && line[i] == ' ') ++i;
    return line.substr(i);
}

}  // namespace

std::string reply_marker(std::string_view nonce) { return "[VORLANE_REPONSE_FIN_" + std::string(nonce) + "]"; }

std::string echo_needle(std::string_view prompt, std::string_view nonce) {
    const auto at = nonce.empty() ? std::string_view::npos : prompt.rfind(nonce);
    if (at == std::string_view::npos) return {};
    return squeeze({prompt.substr(at)}).text;
}

namespace {

// The reply's lines among `rows`, without the client's frame:
// the answer glyph in front of the answer's first line (and of each next
// block the client opens at the same column), the indentation of the
// lines under it, and the status lines the client draws outside the
// answer's text; blank lines around it dropped. Whatever stands at the
// answer's text column is the answer's own: a bullet, a rule, a quote's
// bar or a table's border. Without the answer's first line (`first_shown`
// false), a glyph is the client's only when it stands left of `column`,
// where the answer's text lies.
std::vector<std::string> answer_lines(const std::vector<std::string_view>& rows, bool first_shown,
                                      std::size_t column) {
    std::vector<std::string> kept;
    std::optional<std::size_t> glyph_column;
    std::size_t text_column = 0;
    std::optional<std::size_t> content_column;
    if (!first_shown) content_column = column;
    auto blank = [](std::string_view line) { return text::trim(line).empty(); };
    bool content = false;
    for (const std::string_view row : rows) {
        const std::string_view line = text::trim_end(row);
        const bool inside = content_column && !blank(line) && indent_of(line) >= *content_column;
        if (!inside) {
            if (is_status_line(line)) continue;
            auto opened = after_answer_glyph(line);
            const bool own = opened && (glyph_column ? opened->glyph_column == *glyph_column
                                                     : first_shown ? !content : opened->glyph_column < column);
            if (own) {
                glyph_column = opened->glyph_column;
                text_column = opened->text_column;
                content_column = text_column;
                kept.emplace_back(opened->text);
                content = true;
                continue;
            }
        }
        kept.emplace_back(dedent(line, text_column));
        content = content || !blank(line);
    }
    while (!kept.empty() && blank(kept.front())) kept.erase(kept.begin());
    while (!kept.empty() && blank(kept.back())) kept.pop_back();
    // A client with no answer glyph indents its whole answer alike.
    std::size_t common = std::string::npos;
    for (const auto& line : kept)
        if (!blank(line)) common = std::min(common, line.size() - text::trim_start(line).size());
    if (common != std::string::npos && common > 0)
        for (auto& line : kept) line = std::string(dedent(line, common));
    return kept;
}

// A row of box-drawing characters (U+2500 to U+257F) and spaces only, at least one.
bool is_frame_row(std::string_view row) {
    const std::string_view t = text::trim(row);
    std::size_t pos = 0;
    while (pos < t.size()) {
        const char32_t c = text::next_char(t, pos);
        if (c != U' ' && (c < 0x2500 || c > 0x257F)) return false;
    }
    return !t.empty();
}

// The rows from `first` up to the marker's. A marker that the client drew
// as a table's last row (the answer ends with a table, which the marker's
// line joined) leaves the separator drawn above that row at the answer's
// end, and the table's bottom border below it: the table is closed with
// that border instead, with its rows down to its corner when a table wider
// than the pane wraps it.
std::vector<std::string_view> answer_rows(const std::vector<std::string_view>& lines, std::size_t first,
                                          const Rows& marker) {
    std::vector<std::string_view> rows(lines.begin() + static_cast<std::ptrdiff_t>(first),
                                       lines.begin() + static_cast<std::ptrdiff_t>(marker.first));
    if (!text::trim(lines[marker.first]).starts_with("\u2502")) return rows;
    std::size_t border = marker.end;
    if (border >= lines.size() || !text::trim(lines[border]).starts_with("\u2514")) return rows;
    // A wrapped separator's rows: from its "├" row on, box-drawing characters only.
    std::size_t cut = rows.size();
    while (cut > 0 && is_frame_row(rows[cut - 1]) && !text::trim(rows[cut - 1]).starts_with("\u2502")) {
        const bool opening = text::trim(rows[cut - 1]).starts_with("\u251C");
        --cut;
        if (opening) {
            rows.resize(cut);
            break;
        }
    }
    do rows.push_back(lines[border]);
    while (!text::trim(lines[border]).ends_with("\u2518") && ++border < lines.size() && is_frame_row(lines[border]));
    return rows;
}

std::string pane_text(std::string_view capture) {
    return text::replace_all(pilot::printable_text(text::without_escape_sequences(capture)), "\u00A0", " ");
}

}  // namespace

std::string bounded_reply(std::string reply) {
    if (text::char_count(reply) > MAX_REPLY_CHARS) reply = text::take_chars(reply, MAX_REPLY_CHARS) + "\n[contribution tronquée]";
    return reply;
}

namespace {

// The index of the line after the client's echo of `prompt`; none when the
// pane does not hold it. The echo is where the text vorlane typed stands
// (white space aside, which the client's wrapping moves): whole, or its end
// from the capture's first row on when the rows above it are gone. A quote of
// the prompt's last sentence in an answer is neither, so it is never taken
// for the echo, and the first echo is the one that opens the turn.
std::optional<std::size_t> after_echo(const std::vector<std::string_view>& lines, std::string_view prompt,
                                      std::string_view nonce) {
    const std::string needle = echo_needle(prompt, nonce);
    if (needle.empty()) return std::nullopt;
    const std::string typed = squeeze({prompt}).text;
    const Squeezed flat = squeeze(lines);
    for (auto found = flat.text.find(needle); found != std::string::npos; found = flat.text.find(needle, found + 1)) {
        const std::size_t echo_end = found + needle.size();
        const std::size_t shown = std::min(echo_end, typed.size());
        if (flat.text.compare(echo_end - shown, shown, typed, typed.size() - shown, shown) != 0) continue;
        // The echo ends on the line that holds its last character.
        std::size_t line = 0;
        while (line < lines.size() && flat.line_ends[line] < echo_end) ++line;
        return line + 1;
    }
    return std::nullopt;
}

// Whether a row is a piece of vorlane's prompt as a client draws it (a row
// of its echo, or a one-row summary of it after a prompt glyph and cut with
// an ellipsis).
bool is_prompt_piece(std::string_view row, std::string_view typed) {
    std::string_view flat = text::trim(row);
    for (std::string_view glyph : {"\u203A", "\u276F", ">"})
        if (flat.starts_with(glyph)) flat = text::trim_start(flat.substr(glyph.size()));
    if (flat.ends_with("\u2026")) flat.remove_suffix(std::string_view("\u2026").size());
    const std::string piece = squeeze({flat}).text;
    return !piece.empty() && text::contains(typed, piece);
}

}  // namespace

std::optional<std::string> reply_candidate(std::string_view pane_text, std::string_view prompt,
                                           std::string_view nonce) {
    const auto lines = text::lines(pane_text);
    const auto first = after_echo(lines, prompt, nonce);
    if (!first) return std::nullopt;
    const auto marker = marker_rows(lines, *first, reply_marker(nonce));
    if (!marker) return std::nullopt;
    return bounded_reply(text::join(answer_lines(answer_rows(lines, *first, *marker), true, 0), "\n"));
}

std::optional<std::string> reply_in_capture(std::string_view capture, std::string_view prompt,
                                            std::string_view nonce) {
    return reply_candidate(pane_text(capture), prompt, nonce);
}

std::optional<std::string> reply_tail_in_capture(std::string_view capture, std::string_view prompt,
                                                 std::string_view nonce) {
    const std::string text = pane_text(capture);
    const auto lines = text::lines(text);
    if (after_echo(lines, prompt, nonce)) return std::nullopt;
    const auto marker = marker_rows(lines, 0, reply_marker(nonce));
    if (!marker) return std::nullopt;
    // What the pane still shows of vorlane's prompt above the answer's end
    // (the echo's last rows, a client's pinned summary of it) is not the answer.
    const std::string typed = squeeze({prompt}).text;
    std::size_t first = 0;
    while (first < marker->first && (text::trim(lines[first]).empty() || is_prompt_piece(lines[first], typed)))
        ++first;
    // The answer's first row still on the screen, under the blank row or
    // the echo's last row that opens it, its glyph left of the text under
    // it (the rest of the echo scrolled away above): the answer is whole.
    const std::size_t column = indent_of(lines[marker->first]);
    if (const auto opened = first > 0 && first < marker->first ? after_answer_glyph(lines[first]) : std::nullopt;
        opened && opened->glyph_column < column)
        return bounded_reply(text::join(answer_lines(answer_rows(lines, first, *marker), true, 0), "\n"));
    auto kept = answer_lines(answer_rows(lines, first, *marker), false, column);
    if (kept.empty()) return std::nullopt;
    kept.insert(kept.begin(), std::string(CUT_AT_START));
    return bounded_reply(text::join(kept, "\n"));
}

namespace {

// How a client draws, in the place of its answer, that it failed the turn:
// grok after its answer glyph ("⏺ Sorry, I encountered an error: …"),
// claude after a glyph of its own ("∷ API Error: 400 …").
constexpr std::pair<std::string_view, std::string_view> DRAWN_FAILURES[] = {
    {"grok", "Sorry, I encountered an error"}, {"zudar", "API Error: "}};

// The failure `agent`'s client drew where the answer to `prompt` begins:
// the first row after the echo, its glyph aside, and the rows under it
// that go on with it, down to a blank row. Words that an answer holds
// further down, or that another turn drew, are no failure of this turn.
std::optional<std::string> drawn_failure(std::string_view capture, std::string_view prompt, std::string_view nonce,
                                         std::string_view agent) {
    std::string_view opening;
    for (const auto& [client, words] : DRAWN_FAILURES)
        if (client == agent) opening = words;
    if (opening.empty()) return std::nullopt;
    const std::string text = pane_text(capture);
    const auto lines = text::lines(text);
    auto at = after_echo(lines, prompt, nonce);
    if (!at) return std::nullopt;
    while (*at < lines.size() && text::trim(lines[*at]).empty()) ++*at;
    if (*at == lines.size()) return std::nullopt;
    std::string_view first = text::trim(lines[*at]);
    std::size_t pos = 0;
    if (const char32_t glyph = text::next_char(first, pos); !text::is_word_char(glyph) && pos < first.size() &&
                                                            first[pos] == ' ')
        first = text::trim_start(first.substr(pos));
    if (!first.starts_with(opening)) return std::nullopt;
    std::string words(first);
    for (std::size_t i = *at + 1; i < lines.size() && lines[i].starts_with("  ") && !text::trim(lines[i]).empty(); ++i)
        (words += ' ') += text::trim(lines[i]);
    return words;
}

}  // namespace

std::string unanswered(std::string_view agent, std::string_view cause) {
    return std::string(agent) + " n'a pas répondu : " + std::string(cause);
}

std::optional<FinishedReply> finished_reply(std::string_view capture, std::string_view prompt, std::string_view nonce,
                                            std::string_view agent, std::optional<std::filesystem::file_time_type> since) {
    auto whole = reply_in_capture(capture, prompt, nonce);
    auto tail = whole ? std::nullopt : reply_tail_in_capture(capture, prompt, nonce);
    // The client's record holds the answer as it was written; the pane as
    // the client renders it (a code block without its fences or its
    // indentation): the record first, wherever the pane still holds it.
    // Without the marker in the pane (a client that drew it where vorlane
    // cannot read it, or an answer that never wrote it), the record's own
    // end of the turn that vorlane's prompt opened tells the client has
    // finished. That prompt is found by the end of the marker it asks for,
    // which it names (a prompt of another form, by its nonce).
    const std::string marker = reply_marker(nonce);
    const std::string_view marker_end = std::string_view(marker).substr(marker.find("FIN_"));
    const std::string_view opening = text::contains(prompt, marker_end) ? marker_end : nonce;
    // A turn the record says ended without an answer (failed, or
    // interrupted) is over, with its cause, unless the pane shows the marked
    // answer; so is one whose failure the client drew where its answer
    // would begin (grok keeps no record).
    auto recorded = pilot::recorded_answer(pilot::client_session_folders(agent), marker, opening, since);
    if (recorded && recorded->failure && !whole && !tail)
        return FinishedReply{"", ReplySource::ClientRecord, std::move(recorded->failure)};
    if (recorded && !recorded->failure && (whole || tail || recorded->turn_over))
        return FinishedReply{bounded_reply(std::move(recorded->text)), ReplySource::ClientRecord};
    if (whole) return FinishedReply{std::move(*whole), ReplySource::Pane};
    if (tail) {
        const bool cut = tail->starts_with(CUT_AT_START);
        return FinishedReply{std::move(*tail), cut ? ReplySource::PaneCut : ReplySource::Pane};
    }
    if (auto drawn = drawn_failure(capture, prompt, nonce, agent))
        return FinishedReply{"", ReplySource::Pane, pilot::failed_turn(*drawn)};
    return std::nullopt;
}

Result<void> TmuxProviderHandle::send(const std::string& prompt) {
    auto sent = pane.send(prompt);
    if (!sent) return fail(pilot::by_role(std::move(sent.error()), {pane.target, named}, agent_id));
    return sent;
}

Result<pilot::WaitOutcome> TmuxProviderHandle::wait_until_idle(std::chrono::nanoseconds limit,
                                                               std::chrono::nanoseconds settle,
                                                               std::chrono::nanoseconds poll,
                                                               const std::optional<std::filesystem::path>& stop_file) {
    auto waited = pane.wait_until_idle(limit, settle, poll, stop_file);
    if (!waited) return fail(pilot::by_role(std::move(waited.error()), {pane.target, named}, agent_id));
    return waited;
}

TmuxProvider TmuxProvider::make(std::string agent_id, std::string target) {
    return TmuxProvider{std::move(agent_id), std::move(target)};
}

ProviderResult<TmuxProviderHandle> TmuxProvider::attach() const {
    auto pane = pilot::TmuxPane::connect(target);
    if (!pane) return failed(pane.error());
    return TmuxProviderHandle(std::move(*pane), agent_id);
}

ProviderResult<ProviderPreflight> TmuxProvider::preflight(RequestKind) const {
    auto readiness = pilot::inspect_tmux_client(target, agent_id);
    if (!readiness) return failed(readiness.error());
    return ProviderPreflight{readiness->detail, readiness->consultation_ready, readiness->write_ready,
                             state_of_readiness(readiness->state)};
}

ProviderResult<void> TmuxProvider::inject(TmuxProviderHandle& handle, const InjectRequest& request) const {
    if (auto valid = validate_nonce(request.nonce); !valid) return std::unexpected(valid.error());
    if (request.kind == RequestKind::Build) return failed("la construction tmux passe par le pilote et ses gates");
    if (!text::contains(request.prompt, request.nonce)) return failed("prompt tmux non lié au run_nonce");
    const auto sent_at = std::filesystem::file_time_type::clock::now();
    if (auto sent = handle.send(request.prompt); !sent)
        return failed(sent.error(),
                      pilot::is_stopped_waiting(sent.error()) ? ProviderState::Cancelled : ProviderState::Failed);
    handle.nonce = request.nonce;
    handle.prompt = request.prompt;
    handle.sent_at = sent_at;
    return {};
}

ProviderResult<ProviderCollectResult> TmuxProvider::collect(TmuxProviderHandle& handle,
                                                            const CollectRequest& request) const {
    if (auto valid = validate_nonce(request.nonce); !valid) return std::unexpected(valid.error());
    if (handle.nonce != request.nonce) return failed("collect tmux lié à un autre run_nonce");
    if (!request.current_only) return failed("collect tmux historique interdit ; current_only requis");

    const auto start = Clock::now();
    auto stable_since = Clock::now();
    std::optional<std::string> previous;
    while (true) {
        if (pilot::cancelled(request.cancel_file)) {
            const bool stopped = cancel(handle).has_value();
            return failed(stopped ? agent_id + " a été annulé et est revenu au compositeur"
                                  : agent_id + " : annulation demandée ; retour au compositeur à revérifier",
                          ProviderState::Cancelled);
        }
        if (Clock::now() - start >= request.limit) {
            if (auto stopped = cancel(handle); !stopped) return std::unexpected(stopped.error());
            return failed(agent_id + " n'a pas terminé avant le délai et a été arrêté", ProviderState::TimedOut);
        }
        std::this_thread::sleep_for(request.poll);
        auto screen = pilot::TmuxPane::capture(handle.pane.target);
        if (!screen) return failed(screen.error());
        // The reply read off the pane, or only its end when the pane no
        // longer holds its start: either way the client has finished once it
        // rests with its marker shown. Without the marker, a client at rest
        // may still have finished: its record says so.
        auto candidate = reply_in_capture(*screen, handle.prompt, request.nonce);
        if (!candidate) candidate = reply_tail_in_capture(*screen, handle.prompt, request.nonce);
        auto probe = preflight(RequestKind::Consultation);
        if (!probe) return std::unexpected(probe.error());

        if (!probe->ready_for_consultation) {
            previous.reset();
            continue;
        }
        std::string seen = candidate ? "reply\n" + *candidate : "screen\n" + *screen;
        if (seen != previous) {
            previous = std::move(seen);
            stable_since = Clock::now();
            continue;
        }
        if (Clock::now() - stable_since < request.settle) continue;
        auto reply = finished_reply(*screen, handle.prompt, request.nonce, agent_id, handle.sent_at);
        if (!reply) {
            // Not over by its record either: looked at again once the
            // pane has rested another settle time.
            stable_since = Clock::now();
            continue;
        }
        handle.nonce.reset();
        if (reply->failure) return failed(unanswered(agent_id, *reply->failure));
        return ProviderCollectResult{std::nullopt,
                                     std::nullopt,
                                     std::nullopt,
                                     "client officiel sans compteur de tokens fiable",
                                     TokenAccounting::Unavailable,
                                     std::move(reply->text)};
    }
}

ProviderResult<CancelConfirmation> TmuxProvider::cancel(const TmuxProviderHandle&) const {
    if (auto stopped = pilot::TmuxPane(target).interrupt_active(agent_id); !stopped) return failed(stopped.error());
    return CancelConfirmation{"client officiel revenu à un état injectable", true, true};
}

Result<pilot::PilotReport> run_pilot_in_pane(const pilot::PilotConfig& config, const std::string& target,
                                             const std::string& agent, const pilot::ObjectiveGate& gate,
                                             const pilot::Observer& observer,
                                             const std::function<void()>& before_loop) {
    // The target is resolved once, here, to the one pane it names exactly,
    // this agent's and in the run's project; from here the pane is reached
    // by tmux's own id for it: a person renaming its session or window
    // mid-run changes nothing of the run.
    std::optional<std::filesystem::path> project;
    if (!config.project_dir.empty()) project = config.project_dir;
    auto pane = pilot::resolve_agent_pane(target, agent, project);
    if (!pane) return fail(pane.error());
    // The client checked there is the one the whole run types to: a
    // client respawned or replaced in the pane mid-run gets nothing more.
    auto pin = pilot::ClientPin::take(*pane, agent);
    if (!pin) return fail(pilot::by_role(std::move(pin.error()), {*pane}, target));
    auto lease = pilot::take_pane_for_run(*pane, agent, config);
    if (!lease && pilot::is_stopped_waiting(lease.error()))
        return pilot::stop(config, 0, 0, std::nullopt, pilot::StopReason::of(pilot::StopReason::Kind::Cancelled),
                           observer);
    if (!lease) return fail(pilot::by_role(std::move(lease.error()), {*pane}, target));
    const auto provider = TmuxProvider::make(agent, *pane);
    auto preflight = provider.preflight(RequestKind::Build);
    if (!preflight) return fail(pilot::by_role(std::move(preflight.error().message), {*pane}, target));
    if (!preflight->ready_for_writing)
        return fail("session " + agent + " non prête pour la construction : " + preflight->detail);
    auto handle = TmuxProvider::make(agent, lease->pane_id()).attach();
    if (!handle) return fail(handle.error().message);
    handle->named = target;
    handle->pane.wait_as(config);
    if (before_loop) before_loop();
    return pilot::run_loop(config, *handle, gate, observer);
}

}  // namespace vorlane::provider

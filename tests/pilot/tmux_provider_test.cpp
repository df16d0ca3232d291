/*
 * These tests feed canned terminal screens and session records to the functions that decide
 * whether a client's turn is over and what it answered. The first group runs reply_candidate on a
 * screen alone: it needs the echo of the prompt and, below it, a line holding the marker with the
 * run's nonce. The second group runs finished_reply, which also draws on the client's JSONL record
 * under a temporary home and reports where the text came from or why no answer came. The last test
 * checks the refusals inject and collect give before any pane is used. PROMPT, MARKER and the
 * nonce "n-1" belong together, and most cases depend on that match.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pilot/tmux_provider.hpp"
#include "support/fixtures.hpp"

namespace {

using namespace vorlane::provider;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The marker ends in the nonce handed to the functions as "n-1". A marker with another nonce, such
// as the n-0 line of an earlier turn, must not end this reply.
const std::string MARKER = "[VORLANE_REPONSE_FIN_n-1]";
// The prompt spells only the marker's tail, "FIN_n-1]", and never the whole of MARKER. An echo of
// it on the screen therefore holds no complete marker that could be taken for the end of the
// answer.
const std::string PROMPT =
    "[VORLANE · CONTRIBUTION D'ÉQUIPE]\nTâche : relire le plan\nTermine par une ligne de contrôle. Forme-la avec "
    "le suffixe FIN_n-1]. N'écris cette ligne qu'une fois.";

// Each client's screen after a turn, as it draws it: what stands above the
// echo of the prompt (banner, tips, earlier turns) and below the marker
// (status, composer, footer) is never the reply, wherever the width wrapped
// the echo.
TEST(TmuxReply, TheReplyIsWhatFollowsTheEchoUpToTheMarkerAlone) {
    // The echo is wrapped at a different place in several cases, once inside "n-1" itself, so
    // finding its end cannot depend on rows or spaces. Removing the frame takes off the glyph and
    // the indentation that goes with it, no more: under a glyph in the first column, "    fn
    // main() {}" keeps two of its four spaces. Where the answer quotes the prompt's last sentence,
    // the text before the quote must survive, so the last place that sentence occurs is not
    // necessarily the echo's end.
    const struct {
        std::string name, text;
        // An empty optional and an empty string mean different things. nullopt is expected when no
        // reply can be read: the marker is part of a longer line, stands only above the echo, or
        // there is no echo. "" is a finished reply with nothing between the echo and the marker.
        // When the marker's line comes twice, the last one ends the reply and the first stays in
        // it as text.
        std::optional<std::string> reply;
    } cases[] = {
        {"codex at 80 columns",
         "  >_ OpenAI Codex (v0.171.0)\n"
         "  Tip: Maximize usage with GPT-6.1 Sol.\n"
         "› [VORLANE · CONTRIBUTION D'ÉQUIPE]\n"
         "  Tâche : relire le plan\n"
         "  Termine par une ligne de contrôle. Forme-la avec le suffixe FIN_n-1]. N'écris\n"
         "  cette ligne qu'une fois.\n"
         "\n\n"
         "• Le plan tient.\n"
         "  Deuxième ligne.\n"
         "  " + MARKER + "\n"
         "\n"
         "  Worked for <1s • 00:18\n"
         "\n"
         "› Ask Codex to do anything\n"
         "\n"
         "  stub-model default · /tmp/repo · [VORLANE · CONTRIBUTION D'ÉQUIPE] Équipe …\n",
         "Le plan tient.\nDeuxième ligne."},
        {"claude, wrapped elsewhere, indentation inside the answer kept",
         " ▐▛███▛█   Claude Code v2.1.346\n"
         "❯ [VORLANE · CONTRIBUTION D'ÉQUIPE]\n"
         "  Tâche : relire le plan\n"
         "  Termine par une ligne de contrôle. Forme-la avec le suffixe\n"
         "  FIN_n-1]. N'écris cette ligne qu'une fois.\n"
         "\n"
         "● Le plan tient :\n"
         "\n"
         "    fn main() {}\n"
         "  " + MARKER + "\n"
         "\n"
         "✻ Worked for 0s · done 12:18 AM\n"
         "────────────────\n"
         "❯ \n"
         "────────────────\n"
         "  ⏵⏵ auto mode on (shift+tab to cycle)\n",
         "Le plan tient :\n\n  fn main() {}"},
        {"grok under its banner and tips, its boxed composer below",
         "  Tips for getting started:\n"
         "  1. Ask questions, edit files, or run commands.\n"
         "  > [VORLANE · CONTRIBUTION D'ÉQUIPE]\n"
         "  Tâche : relire le plan\n"
         "  Termine par une ligne de contrôle. Forme-la avec le suffixe FIN_n-1]. N'écris cette ligne qu'une\n"
         "  fois.\n"
         "\n"
         "  ⏺ Le plan tient.\n"
         "    › Une citation reste.\n"
         "    " + MARKER + "\n"
         "\n"
         "  ╭────────────────╮\n"
         "  │ ❯ Ask me anything... │\n"
         "  ╰────────────────╯\n"
         "  ⏸ auto-edit: off (shift + tab)  ≋ grok-code-fast-1\n",
         "Le plan tient.\n› Une citation reste."},
        {"a word cut inside by a narrow box",
         "› [VORLANE · CONTRIBUTION D'ÉQUIPE]\n  Tâche : relire le plan\n  Termine par une ligne de contrôle. "
         "Forme-la avec le suffixe FIN_n-\n  1]. N'écris cette ligne qu'une fois.\n• ok\n  " + MARKER + "\n",
         "ok"},
        {"every line under its own bullet, a status line among them",
         "› " + PROMPT + "\n• a\n◆ Thought for 2s\n• b\n" + MARKER + "\n", "a\nb"},
        {"an earlier turn above is not part of it",
         "› ancien prompt FIN_n-0]. N'écris cette ligne qu'une fois.\n• ancienne réponse\n"
         "[VORLANE_REPONSE_FIN_n-0]\n› " + PROMPT + "\n• nouvelle réponse\n" + MARKER + "\n",
         "nouvelle réponse"},
        {"a pane narrower than the marker wraps it",
         "› " + PROMPT + "\n• ok\n  [VORLANE_REPONSE_FIN_n\n  -1]\n\n  Worked for 1s\n", "ok"},
        {"the marker wrapped on three rows under grok's glyph",
         "> " + PROMPT + "\n  ⏺ ok\n    [VORLANE_\n    REPONSE_FIN\n    _n-1]\n", "ok"},
        {"a row that only begins like the marker is the answer's",
         "› " + PROMPT + "\n• [VORLANE_REPONSE_\n  suite\n  " + MARKER + "\n", "[VORLANE_REPONSE_\nsuite"},
        {"an answer quoting the prompt's last sentence keeps what comes before it",
         "› " + PROMPT + "\n• Avant la citation.\n  Je cite : le suffixe FIN_n-1]. N'écris cette ligne qu'une\n"
         "  fois.\n  Après.\n  " + MARKER + "\n",
         "Avant la citation.\nJe cite : le suffixe FIN_n-1]. N'écris cette ligne qu'une\nfois.\nAprès."},
        {"the marker inside a line is no marker", "› " + PROMPT + "\n• la ligne " + MARKER + " suit\n", std::nullopt},
        {"no echo of the prompt", "• Voici mon avis.\n" + MARKER + "\n", std::nullopt},
        {"the marker only above the echo", MARKER + "\n› " + PROMPT + "\n• en cours\n", std::nullopt},
        {"nothing but the marker: an empty reply", "› " + PROMPT + "\n\n• " + MARKER + "\n", ""},
        {"the marker's line written before the answer's end: all of it up to the last",
         "› " + PROMPT + "\n• Début.\n  " + MARKER + "\n  Suite.\n  " + MARKER + "\n\n  Worked for 1s\n",
         "Début.\n" + MARKER + "\nSuite."},
        {"the same in a pane narrower than the marker",
         "› " + PROMPT + "\n• Début.\n  [VORLANE_REPONSE_FIN_n\n  -1]\n  Suite.\n  [VORLANE_REPONSE_FIN_n\n  -1]\n",
         "Début.\n[VORLANE_REPONSE_FIN_n\n-1]\nSuite."},
        {"an answer telling to run vorlane join is the reply",
         "› " + PROMPT + "\n• lance vorlane join qwen\n" + MARKER + "\n", "lance vorlane join qwen"},
    };
    // The optionals are compared whole, so a missing reply never passes for an empty one. EXPECT
    // lets the loop go on after a mismatch, and the name tells which screen failed.
    for (const auto& c : cases) EXPECT_EQ(reply_candidate(c.text, PROMPT, "n-1"), c.reply) << c.name;
}

// What the client draws around its answer is its frame: the glyph in front
// of the answer's first line and the indentation under it. Bullets, rules,
// quote bars and tables are the answer's own, and the marker ends the
// reply however the answer's last block draws it.
TEST(TmuxReply, OnlyTheClientsFrameIsRemovedAndTheMarkerEndsAnyBlock) {
    // The prompt stands on one row here, so the cases differ only in how the answer and the
    // marker's block are drawn.
    const std::string echo = "› " + PROMPT + "\n\n";
    // When the marker sits in a table's last row, that row goes, and so does the separator above
    // it, while the closing border stays: the table of "rendu │ vérifié" comes back as top border,
    // header row and bottom border. The row counts as the end only if its other cells are blank;
    // with "suite" in the next cell the result is nullopt. A quote's bar or chevron in front of
    // the marker is dropped with it, but the quoted lines before it keep theirs.
    const struct {
        std::string name, text;
        // Only the first glyph belongs to the client. "● • premier" gives "• premier", and a row
        // such as "✻ pas un statut", indented with the answer, stays although it looks like a
        // status line.
        std::optional<std::string> reply;
    } cases[] = {
        {"bullets and a rule under codex's glyph",
         echo + "• Points :\n  • premier\n  ● second\n  ⏺ troisième\n  ──────\n  Fin.\n  " + MARKER + "\n",
         "Points :\n• premier\n● second\n⏺ troisième\n──────\nFin."},
        {"an answer that opens with a bullet keeps it",
         echo + "● • premier\n  • second\n  " + MARKER + "\n", "• premier\n• second"},
        {"grok's glyph indented, a rule and a status-like line inside the answer",
         echo + "  ⏺ Points :\n    ─────\n    ✻ pas un statut\n    " + MARKER + "\n",
         "Points :\n─────\n✻ pas un statut"},
        {"the marker in a table's last row: the table closed by its border",
         echo + "● Bilan :\n\n  ┌───────┬─────────┐\n  │ rendu │ vérifié │\n  ├───────┼─────────┤\n  │ " + MARKER +
             " │         │\n  └───────┴─────────┘\n\n✻ Churned for 0s\n",
         "Bilan :\n\n┌───────┬─────────┐\n│ rendu │ vérifié │\n└───────┴─────────┘"},
        {"a table wider than the pane, its rows wrapped, closed by its wrapped border",
         echo + "  ⏺ Bilan\n    ┌────────\n    ──┬──┐\n    │ rendu\n      │ a │\n    ├────────\n    ──┼──┤\n"
                "    │ [VORLANE_REPONSE_FIN_n\n    -1] │  │\n    └────────\n    ──┴──┘\n\n  ╭──╮\n",
         "Bilan\n┌────────\n──┬──┐\n│ rendu\n  │ a │\n└────────\n──┴──┘"},
        {"the marker wrapped inside a table's cell",
         echo + "● Bilan\n  │ [VORLANE_REPONSE_ │   │\n  │ FIN_n-1]          │   │\n", "Bilan"},
        {"the marker behind a quote's bar",
         echo + "● Bilan :\n\n  ▎ la page s'ouvre\n  ▎ " + MARKER + "\n", "Bilan :\n\n▎ la page s'ouvre"},
        {"the marker behind a quote's chevron",
         echo + "  ⏺ Bilan :\n    > citée\n    > " + MARKER + "\n", "Bilan :\n> citée"},
        {"a table row holding more than the marker is no end",
         echo + "● │ " + MARKER + " │ suite │\n", std::nullopt},
        {"an answer of escape sequences leaves the glyph alone: empty", echo + "●\n  " + MARKER + "\n", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(reply_candidate(c.text, PROMPT, "n-1"), c.reply) << c.name;
}

TEST(TmuxReply, LongRepliesAreCut) {
    // Each character is a single byte, so the lengths below are the same in bytes and in
    // characters.
    const std::string long_reply(40000, 'x');
    // The screen ends right after the marker with no newline, and the answer has neither glyph nor
    // indentation. Both must still be read as a normal reply.
    const auto reply = reply_candidate("› " + PROMPT + "\n" + long_reply + "\n" + MARKER, PROMPT, "n-1");
    // The next line dereferences the optional, so the test has to stop here if it is empty.
    ASSERT_TRUE(reply);
    // The first 32000 characters are kept and the notice is added after them, so the returned text
    // is longer than 32000. Callers with a hard size limit must allow for the notice.
    EXPECT_EQ(*reply, std::string(32000, 'x') + "\n[contribution tronquée]");
}

// A reply taller than the pane: what a client that redrew it (claude clears
// tmux's history) or draws on tmux's alternate screen leaves of it is its
// end, the marker and the composer. The whole reply comes from the session
// record the client keeps under its home, else from the pane while it holds
// the echo's end or the answer's first row, else it is the end the pane
// shows, marked as cut.
class FinishedReplyTest : public vorlane::testing::TempWorkspace {};

TEST_F(FinishedReplyTest, ComesFromThePaneThenTheClientsRecordThenIsMarkedCut) {
    // The pane shows only the end of a long answer: no echo, and a glyph on its very first row.
    // That glyph alone does not prove the answer starts there, so without a record this screen
    // gives a cut reply.
    const std::string tail = "● ligne 40\n  ligne 41\n  " + MARKER + "\n\n✻ Worked for 1s\n──────\n❯ \n──────\n";
    // "Point 1" and "Point 2" are absent from the tail. Finding them in the result for a screen
    // that shows only the tail proves that the text came from the record.
    const std::string whole = "Point 1\nPoint 2\nligne 40\nligne 41";
    // If this variable were set in the environment that runs the tests, the client's folder could
    // be looked for outside the temporary home, and the record written below would be missed.
    env_.unset("CLAUDE_CONFIG_DIR");
    const auto record = home() / ".claude" / "projects" / "-tmp-repo" / "s.jsonl";
    fs::create_directories(record.parent_path());
    // The entry has no stop_reason. It serves as the source of the text once the pane shows the
    // marker, but it does not end a turn by itself: the "no marker yet" case expects nullopt with
    // this same file in place. The marker closing its text is left out of the reply.
    vorlane::testing::write_file(
        record, nlohmann::json{{"message", {{"content", {{{"type", "text"}, {"text", whole + "\n" + MARKER}}}}}}}.dump());
    // The record file is there for every case, so the agent's name decides whether it is used:
    // "zudar" gets the record's text even when the echo is on the screen, "grok" gets the pane's.
    // Without a record, the pane's text is whole if rows holding only the end of the prompt stand
    // above it, or if an unindented glyph opens it under blank rows. An indented bullet under a
    // blank row may be the answer's own, so that reply is marked as cut.
    const struct {
        std::string name, agent, capture;
        // A cut reply carries CUT_AT_START as its first line, ahead of the text the pane still
        // shows, and its source is PaneCut. A reader of the text alone can thus tell that the
        // beginning is missing.
        std::optional<FinishedReply> reply;
    } cases[] = {
        {"the echo's last rows above the reply", "grok",
         "  le suffixe FIN_n-1]. N'écris\n  cette ligne qu'une fois.\n\n● Point 1\n  Point 2\n" + tail,
         FinishedReply{"Point 1\nPoint 2\nligne 40\nligne 41", ReplySource::Pane}},
        {"no echo, the client's record", "zudar", tail, FinishedReply{whole, ReplySource::ClientRecord}},
        {"the echo there, the client's record still first", "zudar",
         "› " + PROMPT + "\n● Point 2\n" + tail, FinishedReply{whole, ReplySource::ClientRecord}},
        {"no echo and no record", "grok", tail,
         FinishedReply{std::string(CUT_AT_START) + "\nligne 40\nligne 41", ReplySource::PaneCut}},
        {"no echo, codex's one-row summary of the prompt and its indent left out", "grok",
         "› [VORLANE · CONTRIBUTION D'ÉQUIPE] Tâche : relire…\n  le suffixe FIN_n-1]. N'écris cette ligne\n"
         "  ligne 40\n  ligne 41\n  " + MARKER + "\n\n› Ask Codex to do anything\n",
         FinishedReply{std::string(CUT_AT_START) + "\nligne 40\nligne 41", ReplySource::PaneCut}},
        {"only a quote of the prompt's last sentence, no echo: cut", "grok",
         "  Je cite : le suffixe FIN_n-1]. N'écris cette ligne qu'une fois.\n  ligne 41\n  " + MARKER + "\n",
         FinishedReply{std::string(CUT_AT_START) + "\nJe cite : le suffixe FIN_n-1]. N'écris cette ligne qu'une "
                                                   "fois.\nligne 41",
                       ReplySource::PaneCut}},
        {"no echo, the cut answer's own bullets kept", "grok", "  • ligne 40\n  ─────\n  " + MARKER + "\n",
         FinishedReply{std::string(CUT_AT_START) + "\n• ligne 40\n─────", ReplySource::PaneCut}},
        {"no echo, the answer's first row under the blank rows that open it: whole", "grok",
         "\n\n• Avis : 日本語の文章を確認し\n  ました 🚀\n  re\u0301sume\u0301 ✅\n  " + MARKER +
             "\n\n  Worked for <1s\n\n› Ask Codex to do anything\n",
         FinishedReply{"Avis : 日本語の文章を確認し\nました 🚀\nre\u0301sume\u0301 ✅", ReplySource::Pane}},
        {"no echo, the answer's first row under the echo's last: whole", "grok",
         "  fois.\n\n• Avis\n  ligne 2\n  " + MARKER + "\n", FinishedReply{"Avis\nligne 2", ReplySource::Pane}},
        {"no echo, a bullet of the answer's own under a blank row: cut", "grok",
         "\n  • ligne 40\n  ligne 41\n  " + MARKER + "\n",
         FinishedReply{std::string(CUT_AT_START) + "\n• ligne 40\nligne 41", ReplySource::PaneCut}},
        {"no marker yet", "zudar", "● ligne 40\n  ligne 41\n", std::nullopt},
        {"no echo, the marker's line inside the end shown: up to the last", "grok",
         "● ligne 40\n  " + MARKER + "\n  ligne 41\n  " + MARKER + "\n",
         FinishedReply{std::string(CUT_AT_START) + "\nligne 40\n" + MARKER + "\nligne 41", ReplySource::PaneCut}},
        {"the echo there and nothing but the marker after it: an empty reply", "grok",
         "› " + PROMPT + "\n\n● " + MARKER + "\n", FinishedReply{"", ReplySource::Pane}},
    };
    for (const auto& c : cases) {
        const auto got = finished_reply(c.capture, PROMPT, "n-1", c.agent);
        // Both sides must agree on whether there is a reply before either is dereferenced. A
        // mismatch ends the whole test here, so later cases do not run.
        ASSERT_EQ(got.has_value(), c.reply.has_value()) << c.name;
        if (!got) continue;
        EXPECT_EQ(got->text, c.reply->text) << c.name;
        EXPECT_EQ(got->source, c.reply->source) << c.name;
    }
}

// A pane narrower than anything vorlane can read the marker in: the
// client's record tells the turn is over, and only a turn it closed counts
// (a message still streaming is no end).
TEST_F(FinishedReplyTest, WithoutTheMarkerInThePaneTheRecordsEndOfTurnTells) {
    env_.unset("CLAUDE_CONFIG_DIR");
    const auto folder = home() / ".claude" / "projects" / "-tmp-repo";
    fs::create_directories(folder);
    // Builds one line of the record. A null stop_reason stands for a message still streaming,
    // "end_turn" for a closed one, and the newline keeps one JSON object per line, as the JSONL
    // format requires.
    auto message = [](const std::string& text, bool over) {
        nlohmann::json m{{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", text}}}}};
        m["stop_reason"] = over ? nlohmann::json("end_turn") : nlohmann::json();
        return nlohmann::json{{"type", "assistant"}, {"message", m}}.dump() + "\n";
    };
    // Both messages end with a full marker, and only the n-2 one is closed. The n-3 message shows
    // that a marker in the record is not enough while stop_reason is null.
    vorlane::testing::write_file(folder / "a.jsonl", message("fini\n[VORLANE_REPONSE_FIN_n-2]", true) +
                                                          message("en cours\n[VORLANE_REPONSE_FIN_n-3]", false));
    // The marker is broken off after "F" and its rest appears nowhere, so the pane cannot tell
    // that the turn is over.
    const std::string screen = "● fini\n  [VORLANE_REPONSE_F\n\n❯ \n";
    // This file holds no entry with the prompt, so the n-2 turn can only be found by the marker in
    // its text.
    const auto over = finished_reply(screen, PROMPT, "n-2", "zudar");
    ASSERT_TRUE(over);
    EXPECT_EQ(over->text, "fini");
    EXPECT_EQ(over->source, ReplySource::ClientRecord);
    EXPECT_EQ(finished_reply(screen, PROMPT, "n-3", "zudar"), std::nullopt);
    // grok keeps no record: only its marker tells.
    EXPECT_EQ(finished_reply(screen, PROMPT, "n-2", "grok"), std::nullopt);
    // An answer that never wrote the marker: the turn the prompt opened is
    // closed in the record, and that is the reply.
    const std::string unmarked = "● Réponse simple sans marqueur.\n\n❯ \n";
    // At this point the record has neither an n-1 marker nor a message with this prompt, so the
    // closed n-2 turn must not be taken for the answer.
    EXPECT_EQ(finished_reply(unmarked, PROMPT, "n-1", "zudar"), std::nullopt);
    // claude chains the entries of a turn from the person's message.
    const std::string asked =
        nlohmann::json{{"type", "user"}, {"uuid", "u1"}, {"promptId", "p1"}, {"message", {{"content", PROMPT}}}}.dump() +
        "\n";
    // Links the answer to the question: its parentUuid is the user entry's uuid, "u1". Without a
    // marker, this chain is what ties the closed message to the prompt that was sent.
    const auto answered = [&](bool over) {
        auto line = nlohmann::json::parse(message("Réponse simple sans marqueur.", over));
        line["uuid"] = "a1";
        line["parentUuid"] = "u1";
        return line.dump() + "\n";
    };
    vorlane::testing::write_file(folder / "b.jsonl", asked + answered(false));
    EXPECT_EQ(finished_reply(unmarked, PROMPT, "n-1", "zudar"), std::nullopt);
    // Only stop_reason differs from the call before, and the result goes from nullopt to a reply.
    // A result remembered from the first read of the record would fail here.
    vorlane::testing::write_file(folder / "b.jsonl", asked + answered(true));
    const auto closed = finished_reply(unmarked, PROMPT, "n-1", "zudar");
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->text, "Réponse simple sans marqueur.");
    EXPECT_EQ(closed->source, ReplySource::ClientRecord);
}

// A turn the client ended without an answer is over at once, with its
// cause: the record says so (claude's API error), or, where the client
// keeps none (grok), its own error drawn where the answer begins. Words of
// the same kind further down an answer, or a marked answer, are the reply.
TEST_F(FinishedReplyTest, ATurnEndedWithoutAnAnswerIsOverWithItsCause) {
    env_.unset("CLAUDE_CONFIG_DIR");
    const auto folder = home() / ".claude" / "projects" / "-tmp-repo";
    fs::create_directories(folder);
    const std::string echo = "› " + PROMPT + "\n\n";
    const std::string composer = "\n────\n❯ \n────\n";
    const std::string grok_box = "\n╭────╮\n│ ❯ Ask me anything... │\n╰────╯\n";
    const std::string failed = "le client a signalé une erreur : ";
    const struct {
        std::string name, agent, capture;
        // True writes a record whose answer is flagged as an API error. With false the folder
        // stays empty, so a failure can only be read from the screen.
        bool record_failed;
        // At most one of the two is set. With neither, the turn is still running and
        // finished_reply must return nothing. Error words count only for the client they belong to
        // and only where the answer begins: "API Error" under "codex", or grok's sentence on an
        // answer's second line, leaves the turn open.
        std::optional<std::string> failure, text;
    } cases[] = {
        {"claude's API error in its record", "zudar", echo + "∷ API Error: 400 stand-in failure\n" + composer, true,
         failed + "API Error: 400 stand-in failure", std::nullopt},
        {"claude's API error drawn, no record", "zudar", echo + "∷ API Error: 400 stand-in\n  failure\n" + composer,
         false, failed + "API Error: 400 stand-in failure", std::nullopt},
        {"grok's error drawn in place of its answer", "grok",
         "  > " + PROMPT + "\n  ⏺ Sorry, I encountered an error: Grok API error: 400 stand-in failure\n" + grok_box,
         false, failed + "Sorry, I encountered an error: Grok API error: 400 stand-in failure", std::nullopt},
        {"the same words in an answer's second line: still working", "grok",
         "  > " + PROMPT + "\n  ⏺ Voici ce que grok affiche :\n    Sorry, I encountered an error\n" + grok_box, false,
         std::nullopt, std::nullopt},
        {"another client's error words: no failure of its own", "codex",
         echo + "• API Error: 400 stand-in failure\n\n› Ask Codex to do anything\n", false, std::nullopt,
         std::nullopt},
        {"the marked answer in the pane stands over the record's failure", "zudar",
         echo + "● Avis\n  " + MARKER + "\n" + composer, true, std::nullopt, "Avis"},
    };
    for (const auto& c : cases) {
        // The folder is emptied before each case. The first two cases expect the same failure
        // text, so a record left over from the first would let the second pass without the drawn
        // error ever being read.
        fs::remove_all(folder);
        fs::create_directories(folder);
        // The error entry is chained to the prompt through "u1" like an ordinary answer, and
        // isApiErrorMessage marks it as a failure. It has no stop_reason, so the flag has to be
        // enough to end the turn. In the last case the marked answer in the pane still wins over
        // this entry.
        if (c.record_failed)
            vorlane::testing::write_file(
                folder / "s.jsonl",
                nlohmann::json{{"type", "user"}, {"uuid", "u1"}, {"promptId", "p1"}, {"message", {{"content", PROMPT}}}}
                        .dump() +
                    "\n" +
                    nlohmann::json{{"type", "assistant"},
                                   {"uuid", "a1"},
                                   {"parentUuid", "u1"},
                                   {"isApiErrorMessage", true},
                                   {"message",
                                    {{"role", "assistant"},
                                     {"content", {{{"type", "text"}, {"text", "API Error: 400 stand-in failure"}}}}}}}
                        .dump() +
                    "\n");
        const auto got = finished_reply(c.capture, PROMPT, "n-1", c.agent);
        // Either optional holding a value means the turn is over. The test is for presence, not
        // content, so an empty text would count as well.
        ASSERT_EQ(got.has_value(), c.failure || c.text) << c.name;
        if (!got) continue;
        EXPECT_EQ(got->failure, c.failure) << c.name;
        // A failed turn is expected to have an empty text, with its cause in failure alone.
        EXPECT_EQ(got->text, c.text.value_or("")) << c.name;
    }
    // The message puts the agent's name in front of the failure, which already carries its prefix,
    // so a caller should not add the prefix again.
    EXPECT_EQ(unanswered("zudar", failed + "API Error: 400"),
              "zudar n'a pas répondu : le client a signalé une erreur : API Error: 400");
}

TEST(TmuxProviderRules, RefusesBeforeTouchingThePane) {
    // The pane is never reached: every check below comes first.
    const auto provider = TmuxProvider::make("codex", "nulle-part");
    TmuxProviderHandle handle(vorlane::pilot::TmuxPane("nulle-part"), "codex");
    // The prompt contains the nonce "n-1", as inject demands. Each request below is a copy with
    // one field changed, so the message that comes back belongs to that field.
    const InjectRequest base{10s, "SAY bonjour n-1", "", "n-1", std::nullopt, RequestKind::Consultation, false,
                             std::nullopt};

    auto bad = base;
    // This nonce of 97 characters is not in the prompt either, yet the error is about the nonce
    // itself. Its form is therefore checked before its link to the prompt.
    bad.nonce = std::string(97, 'a');
    EXPECT_EQ(provider.inject(handle, bad).error().message, "run_nonce provider invalide");
    auto build = base;
    build.kind = RequestKind::Build;
    EXPECT_EQ(provider.inject(handle, build).error().message, "la construction tmux passe par le pilote et ses gates");
    auto unbound = base;
    unbound.prompt = "SAY bonjour";
    EXPECT_EQ(provider.inject(handle, unbound).error().message, "prompt tmux non lié au run_nonce");

    const CollectRequest collect{10s, 1s, 100ms, "n-1", std::nullopt, true};
    // The handle has not been given a nonce yet, so even a well-formed "n-1" is refused: collect
    // accepts only the run its handle is bound to.
    EXPECT_EQ(provider.collect(handle, collect).error().message, "collect tmux lié à un autre run_nonce");
    // Binding the handle by hand gets the next requests past the refusal above without an inject.
    handle.nonce = "n-1";
    auto history = collect;
    history.current_only = false;
    EXPECT_EQ(provider.collect(handle, history).error().message,
              "collect tmux historique interdit ; current_only requis");
    auto dotted = collect;
    // "n.1" differs from the handle's nonce too, but the error names the form, so collect also
    // checks the form first.
    dotted.nonce = "n.1";
    EXPECT_EQ(provider.collect(handle, dotted).error().message, "run_nonce provider invalide");
    // A refusal has to carry the Failed state besides its message, so callers that look only at
    // the state see it too. One error from inject and one from collect are checked.
    for (const auto& e : {provider.inject(handle, bad).error(), provider.collect(handle, history).error()})
        EXPECT_EQ(e.state, ProviderState::Failed);
}

}  // namespace

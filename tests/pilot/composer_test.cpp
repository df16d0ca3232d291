#include "pilot/composer.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "support/text.hpp"

namespace vorlane::pilot {
namespace {

constexpr std::string_view DIM = "\x1b[2m", BOLD = "\x1b[1m", RESET = "\x1b[0m", REVERSE = "\x1b[7m";

// A composer that shows one row of text, as a client draws it: `plain` as
// tmux captures it, `escaped` with its attributes, and the cursor.
struct Drawing {
    std::string name;
    std::string plain, escaped;
    bool cursor_shown;
    std::size_t cursor_x;
    bool hint;
    // The prompt the pane's record names, when vorlane pasted one.
    std::optional<std::string> typed = std::nullopt;
    // A hint told by its sentence alone, drawn as plainly as typed text.
    bool plain_hint = false;
};

// Whatever its words say, a hint is what the client draws as one: the
// cursor on its first character and the rest faint. Text drawn plain is a
// person's, even when it says one of the client's hint sentences, wherever
// the cursor stands. Only a client that draws its own cursor and no
// colours anywhere draws its hint plain: one of its hint sentences, the
// cursor on its first character, is told a hint then, known as plain.
TEST(ComposerHint, IsToldByHowTheClientDrawsIt) {
    const std::string codex_rest = "\n\n  stub-model default · /tmp/x\n";
    const std::string rule = "\n────────────────────────────────────────\n  ⏵⏵ auto mode on\n";
    const std::string coloured_rule =
        "\n\x1b[38;5;244m────────────────────────────────────────\x1b[39m\n  \x1b[38;5;220m⏵⏵ auto mode on\x1b[39m\n";
    const std::string nbsp = "\u00A0";
    const std::vector<Drawing> cases = {
        {"codex, a hint it has never shown before", "› Résume le dernier commit" + codex_rest,
         std::string(BOLD) + "›" + std::string(RESET) + " " + std::string(DIM) + "Résume le dernier commit" +
             std::string(RESET) + codex_rest,
         true, 2, true},
        {"codex, a person's words, the cursor back at their start", "› Résume le dernier commit" + codex_rest,
         std::string(BOLD) + "›" + std::string(RESET) + " Résume le dernier commit" + codex_rest, true, 2, false},
        {"codex, faint words with the cursor after them", "› Résume le dernier commit" + codex_rest,
         std::string(BOLD) + "›" + std::string(RESET) + " " + std::string(DIM) + "Résume le dernier commit" +
             std::string(RESET) + codex_rest,
         true, 26, false},
        {"claude without colours, its hint after a failed request",
         "❯" + nbsp + "Resend your message to try again" + rule,
         "❯" + nbsp + std::string(REVERSE) + "R" + std::string(RESET) + "\x1b[39m\x1b[49mesend your message to try again" +
             rule,
         false, 0, true, std::nullopt, true},
        {"codex, a person's words that say its hint, the cursor after them", "› Ask Codex to do anything" + codex_rest,
         std::string(BOLD) + "›" + std::string(RESET) + " Ask Codex to do anything" + codex_rest, true, 26, false},
        {"codex, a person's words that say its hint, the cursor back at their start",
         "› Ask Codex to do anything" + codex_rest,
         std::string(BOLD) + "›" + std::string(RESET) + " Ask Codex to do anything" + codex_rest, true, 2, false},
        {"claude without colours, a person's words, its cursor at their start", "❯" + nbsp + "MONBROUILLON perso" + rule,
         "❯" + nbsp + std::string(REVERSE) + "M" + std::string(RESET) + "\x1b[39m\x1b[49mONBROUILLON perso" + rule, false,
         0, false},
        {"claude in colours (its rules, its footer), a person's words that say its hint, its cursor at their start",
         "❯" + nbsp + "Try \"refactor <filepath>\"" + rule,
         "\x1b[39m❯" + nbsp + std::string(REVERSE) + "T" + std::string(RESET) + "\x1b[39m\x1b[49mry \"refactor <filepath>\"" +
             coloured_rule,
         false, 0, false},
        {"claude without colours, a person's words, its cursor after them", "❯" + nbsp + "hello there" + rule,
         "❯" + nbsp + "hello there" + std::string(REVERSE) + " " + std::string(RESET) + rule, false, 0, false},
        {"claude in colours, its hint drawn faint", "❯" + nbsp + "Resend your message to try again" + rule,
         "\x1b[38;5;246m❯\x1b[39m" + nbsp + std::string(REVERSE) + "R" + std::string(RESET) + std::string(DIM) +
             "esend your message to try again" + std::string(RESET) + rule,
         false, 0, true},
        {"claude in colours, a person's words, its cursor at their start", "❯" + nbsp + "hello there" + rule,
         "\x1b[38;5;246m❯\x1b[39m" + nbsp + std::string(REVERSE) + "h" + std::string(RESET) + "ello there" + rule,
         false, 0, false},
        {"claude without colours, vorlane's folded paste, its cursor moved to its start",
         "❯" + nbsp + "[Pasted text #1 +6 lines]" + rule,
         "❯" + nbsp + std::string(REVERSE) + "[" + std::string(RESET) + "Pasted text #1 +6 lines]" + rule, false, 0,
         false},
        {"claude without colours, vorlane's short prompt, its cursor moved to its start",
         "❯" + nbsp + "patiente un peu" + rule,
         "❯" + nbsp + std::string(REVERSE) + "p" + std::string(RESET) + "atiente un peu" + rule, false, 0, false,
         "patiente un peu"},
        {"a person's two rows of words drawn faint", "› Résume le dernier\n  commit" + codex_rest,
         std::string(BOLD) + "›" + std::string(RESET) + " " + std::string(DIM) + "Résume le dernier\n  commit" +
             std::string(RESET) + codex_rest,
         true, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PaneView view = pane_view(c.plain, text::lines(c.plain).size());
        view.cursor_shown = c.cursor_shown;
        view.cursor_x = c.cursor_x;
        view.cursor_y = 0;
        view.typed = c.typed;
        ASSERT_FALSE(composer_seen_empty(view));
        drop_drawn_hint(view, c.escaped);
        EXPECT_EQ(composer_seen_empty(view), c.hint) << view.visible;
        EXPECT_EQ(view.composer_hint, c.hint);
        EXPECT_EQ(view.composer_hint_plain, c.plain_hint);
        const auto readiness = classify_view("unknown", view);
        EXPECT_EQ(readiness.consultation_ready, c.hint) << readiness.detail;
        if (!c.hint && !c.typed) {
            EXPECT_EQ(readiness.detail, HUMAN_DRAFT_DETAIL);
        }
    }
}

// An answer that drew a menu and its key hint stands in the transcript: the
// hint codex draws faint in its empty composer under it is still its hint.
TEST(ComposerHint, IsToldUnderAnAnswerThatDrewAMenu) {
    const std::string answer = "• Faut-il continuer ?\n  › 1. Oui\n    2. Non\n\n  Esc to cancel\n"
                               "  [VORLANE_REPONSE_FIN_x]\n\n";
    const std::string rest = "\n\n  stub-model default · /tmp/x\n";
    const std::string plain = answer + "› Ask Codex to do anything" + rest;
    PaneView view = pane_view(plain, text::lines(plain).size());
    view.cursor_shown = true;
    view.cursor_x = 2;
    view.cursor_y = text::lines(answer).size();
    drop_drawn_hint(view, answer + std::string(BOLD) + "›" + std::string(RESET) + " " + std::string(DIM) +
                              "Ask Codex to do anything" + std::string(RESET) + rest);
    EXPECT_TRUE(composer_seen_empty(view)) << view.visible;
    const auto readiness = classify_view("codex", view);
    EXPECT_EQ(readiness.state, "ready") << readiness.detail;
}

// A team prompt whose last lines codex shows in its scrolled composer.
std::string team_prompt() {
    return "[VORLANE · CONTRIBUTION D'ÉQUIPE]\nÉquipe : codex\nTâche : relire\n\nDans ce mode, ne modifie aucun fichier "
           "et ne lance aucune commande. Réponds directement dans cette session avec une contribution autonome, "
           "concrète et concise en français.\nTermine par une ligne de contrôle sans Markdown ni backticks. Forme-la "
           "en collant sans espace le préfixe [VORLANE_REPONSE_ puis le suffixe FIN_123456789]. N'écris cette ligne "
           "qu'une fois.";
}

// codex in a pane 30 columns wide keeps its composer a few rows high and
// scrolls the prompt inside it, its first rows in no history: it marks
// its first row, a row of the prompt's middle, with "↑"; started without
// its alternate screen it draws no mark, and its first row may be an empty
// line of the prompt, its glyph alone over the rows that follow. Neither is
// an empty composer. After a person's key only the drawing tells whose text
// it is: with the record, rows that end the prompt are vorlane's.
TEST(ScrolledComposer, HoldsVorlanesPromptOnlyWhenItsRowsEndIt) {
    const std::string above = "\n  >_ OpenAI Codex (v0.171.0)\n     /tmp/x\n\n";
    const std::string marked = "› aucune commande. Réponds   ↑\n";
    const std::string alone = "›\n  Dans ce mode, ne modifie\n  aucun fichier et ne lance\n  aucune commande. Réponds\n";
    const std::string rows =
        "  directement dans cette\n  session avec une\n  contribution autonome,\n"
        "  concrète et concise en\n  français.\n  Termine par une ligne de\n  contrôle sans Markdown ni\n"
        "  backticks. Forme-la en\n  collant sans espace le\n  préfixe [VORLANE_REPONSE_\n  puis le suffixe\n"
        "  FIN_123456789]. N'écris\n";
    const std::string end = "  cette ligne qu'une fois.\n";
    struct Case {
        std::string name, first_rows, last_row;
        bool typed, own;
    };
    const std::vector<Case> cases = {
        {"marked, the prompt's end", marked, end, true, true},
        {"marked, a person's words after it", marked, "  cette ligne qu'une fois. et moi\n", true, false},
        {"marked, words that are not the prompt's end", marked, "  cette ligne deux fois.\n", true, false},
        {"the glyph alone, the prompt's end", alone, end, true, true},
        {"the glyph alone, a person's words after it", alone, "  cette ligne qu'une fois. et moi\n", true, false},
        {"the glyph alone, no record", alone, end, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string screen = above + c.first_rows + rows + c.last_row;
        PaneView view = pane_view(screen, text::lines(screen).size());
        if (c.typed) view.typed = team_prompt();
        view.cursor_shown = true;
        EXPECT_TRUE(view.composer_scrolled);
        EXPECT_FALSE(composer_seen_empty(view));
        EXPECT_EQ(own_unsent_prompt(view), c.own);
        EXPECT_EQ(holds_whole_own_prompt(view), c.own);
        const auto readiness = classify_view("codex", view);
        EXPECT_FALSE(readiness.consultation_ready);
        EXPECT_EQ(readiness.detail, c.own ? OWN_LEFTOVER_DETAIL : HUMAN_DRAFT_DETAIL);
    }
    // While vorlane erases it from its end, what the composer shows is a
    // piece of the prompt: still vorlane's text alone.
    PaneView seen = pane_view(above + marked + rows + end, 20);
    seen.typed = team_prompt();
    const PaneView cut = pane_view(above + marked + rows, 20);
    EXPECT_TRUE(own_text_alone(cut, seen));
    const PaneView added = pane_view(above + marked + rows + "  et moi\n", 20);
    EXPECT_FALSE(own_text_alone(added, seen));
    // Without its mark, a composer whose first row is a piece of the
    // prompt's middle is not vorlane's prompt.
    PaneView unmarked = pane_view(above + "› aucune commande. Réponds\n" + rows + end, 20);
    unmarked.typed = team_prompt();
    EXPECT_FALSE(unmarked.composer_scrolled);
    EXPECT_FALSE(holds_whole_own_prompt(unmarked));
}

// codex shows the terminal's cursor right after the text it holds; when the
// prompt's last row fills the pane's width, that is the start of the blank
// row below it. Anywhere further down, the cursor stands in words a person
// wrote under a blank row.
TEST(DrawnOwnPrompt, TheCursorRightAfterThePromptIsOnTheNextRowWhenItsLastRowIsFull) {
    const std::string prompt = "[VORLANE PILOT r-1 · tour 1/1]\nObjectif : abcdefghijklm";
    // 2 + 17 columns: the last row fills a pane 20 columns wide.
    const std::string screen = "› [VORLANE PILOT r-1\n  · tour 1/1]\n  Objectif :\n  abcdefghijklm\n\n  stub-model\n";
    struct Case {
        std::string name;
        std::size_t width, x, y;
        bool own;
    };
    const std::vector<Case> cases = {
        {"at its last character", 20, 15, 3, true},
        {"inside it", 20, 4, 1, true},
        {"at the start of the next row, the last row full", 16, 2, 4, true},
        {"at the start of the next row, room left on the last row", 20, 2, 4, false},
        {"further down", 16, 2, 5, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PaneView view = pane_view(screen, text::lines(screen).size());
        view.typed = prompt;
        view.cursor_shown = true;
        view.width = c.width;
        view.cursor_x = c.x;
        view.cursor_y = c.y;
        ASSERT_TRUE(prompt_in_view(view));
        EXPECT_EQ(holds_whole_own_prompt(view), c.own);
    }
}

// A composer's text is vorlane's leftover only while the record names a
// prompt the client has not taken: a person's copy of the last prompt's
// header, once that prompt was taken, is theirs, whatever the paste mark
// or the record's digest say. What the transcript above holds (an answer
// that drew a menu and its key hint) changes nothing.
TEST(ClassifyView, APromptRecordedAsTakenIsNeverALeftover) {
    const std::string prompt = "[VORLANE PILOT r-1 · tour 1/1]\nObjectif : ajoute une ligne";
    const struct {
        std::string name, composer;
        bool taken, paste_mark;
        std::string_view detail;
    } cases[] = {
        {"the whole prompt, not taken", "› [VORLANE PILOT r-1 · tour 1/1]\n  Objectif : ajoute une ligne", false, false,
         OWN_LEFTOVER_DETAIL},
        {"its header alone, not taken", "› [VORLANE PILOT r-1 · tour 1/1]", false, false, OWN_LEFTOVER_DETAIL},
        {"the header copied after it was taken", "› [VORLANE PILOT r-1 · tour 1/1]", true, false, HUMAN_DRAFT_DETAIL},
        {"its opening words copied after it was taken", "› [VORLANE PILOT", true, false, HUMAN_DRAFT_DETAIL},
        {"the whole prompt typed again after it was taken",
         "› [VORLANE PILOT r-1 · tour 1/1]\n  Objectif : ajoute une ligne", true, false, HUMAN_DRAFT_DETAIL},
        {"a folded paste after it was taken, the mark left", "› [Pasted text #1 +1 lines]", true, true,
         HUMAN_DRAFT_DETAIL},
        {"a folded paste not taken, the mark left", "› [Pasted text #2 +1 lines]", false, true, OWN_LEFTOVER_DETAIL},
    };
    for (const auto& c : cases)
        for (const std::string answer :
             {"• C'est fait.\n\n", "• Do you want to proceed?\n  › 1. Yes\n    2. No\n\n  Esc to cancel\n\n"}) {
            SCOPED_TRACE(c.name + " · " + answer);
            const std::string screen = answer + c.composer + "\n\n  stub-model default · /tmp/x\n";
            PaneView view = pane_view(screen, text::lines(screen).size());
            view.typed = prompt;
            view.prompt_taken = c.taken;
            view.paste_mark = c.paste_mark;
            const auto readiness = classify_view("codex", view);
            EXPECT_EQ(readiness.state, "interactive");
            EXPECT_EQ(readiness.detail, c.detail);
            EXPECT_EQ(own_unsent_prompt(view), c.detail == OWN_LEFTOVER_DETAIL);
        }
}

// A composer whose first row is out of sight is text down to its end,
// whatever words it holds: no state of the client.
TEST(ClassifyView, AComposerOutOfSightHoldingABusyClientsWordsIsNotBusy) {
    const std::string screen =
        "  Working (3s • esc to interrupt) ⠋⠙ mots\n  fin.\n\n  stub-model default · /tmp/x\n";
    const PaneView view = pane_view(screen, text::lines(screen).size());
    ASSERT_TRUE(view.composer_out_of_sight);
    const auto readiness = classify_view("codex", view);
    EXPECT_EQ(readiness.state, "interactive");
    EXPECT_EQ(readiness.detail, COMPOSER_OUT_OF_SIGHT_DETAIL);
    // Its footer still tells the client at work.
    const std::string working = screen + "  Waiting for startup · esc cancel\n";
    EXPECT_EQ(classify_view("codex", pane_view(working, text::lines(working).size())).state, "busy");
}

}  // namespace
}  // namespace vorlane::pilot

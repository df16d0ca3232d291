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
};

// Whatever its words say, a hint is what the client draws as one: the
// cursor on its first character and the rest faint (or, for a client that
// draws its own cursor and no colours, plain). A person's words with the
// cursor moved back to their start, drawn as typed text, stay theirs.
TEST(ComposerHint, IsToldByHowTheClientDrawsIt) {
    const std::string codex_rest = "\n\n  stub-model default · /tmp/x\n";
    const std::string rule = "\n────────────────────────────────────────\n  ⏵⏵ auto mode on\n";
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
         false, 0, true},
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
        const auto readiness = classify_view("unknown", view);
        EXPECT_EQ(readiness.consultation_ready, c.hint) << readiness.detail;
        if (!c.hint && !c.typed) EXPECT_EQ(readiness.detail, HUMAN_DRAFT_DETAIL);
    }
}

// A team prompt whose last lines codex shows in its scrolled composer.
std::string team_prompt() {
    return "[VORLANE · CONTRIBUTION D'ÉQUIPE]\nÉquipe : codex\nDans ce mode, ne modifie aucun fichier et ne lance "
           "aucune commande. Réponds directement dans cette session avec une contribution autonome, concrète et "
           "concise en français.\nTermine par une ligne de contrôle sans Markdown ni backticks. Forme-la en collant "
           "sans espace le préfixe [VORLANE_REPONSE_ puis le suffixe FIN_123456789]. N'écris cette ligne qu'une fois.";
}

// codex in a pane 30 columns wide keeps its composer a few rows high and
// scrolls the prompt inside it: its first row shows a row of the prompt's
// middle, marked "↑", and the prompt's first rows are in no history. After
// a person's key only the drawing tells whose text it is.
TEST(ScrolledComposer, HoldsVorlanesPromptOnlyWhenItsRowsEndIt) {
    const std::string above = "\n  >_ OpenAI Codex (v0.171.0)\n     /tmp/x\n\n";
    const std::string rows =
        "› aucune commande. Réponds   ↑\n  directement dans cette\n  session avec une\n  contribution autonome,\n"
        "  concrète et concise en\n  français.\n  Termine par une ligne de\n  contrôle sans Markdown ni\n"
        "  backticks. Forme-la en\n  collant sans espace le\n  préfixe [VORLANE_REPONSE_\n  puis le suffixe\n"
        "  FIN_123456789]. N'écris\n";
    struct Case {
        std::string name, last_row;
        bool scrolled, own;
    };
    const std::vector<Case> cases = {
        {"the prompt's end", "  cette ligne qu'une fois.\n", true, true},
        {"a person's words after it", "  cette ligne qu'une fois. et moi\n", true, false},
        {"words that are not the prompt's end", "  cette ligne deux fois.\n", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string screen = above + rows + c.last_row;
        PaneView view = pane_view(screen, text::lines(screen).size());
        view.typed = team_prompt();
        view.cursor_shown = true;
        EXPECT_EQ(view.composer_scrolled, c.scrolled);
        EXPECT_FALSE(composer_seen_empty(view));
        EXPECT_EQ(own_unsent_prompt(view), c.own);
        EXPECT_EQ(holds_whole_own_prompt(view), c.own);
        EXPECT_EQ(classify_view("codex", view).detail, c.own ? OWN_LEFTOVER_DETAIL : HUMAN_DRAFT_DETAIL);
    }
    // While vorlane erases it from its end, what the composer shows is a
    // piece of the prompt: still vorlane's text alone.
    PaneView seen = pane_view(above + rows + "  cette ligne qu'une fois.\n", 20);
    seen.typed = team_prompt();
    const PaneView cut = pane_view(above + rows, 20);
    EXPECT_TRUE(own_text_alone(cut, seen));
    const PaneView added = pane_view(above + rows + "  et moi\n", 20);
    EXPECT_FALSE(own_text_alone(added, seen));
    // Without its mark, a composer whose first row is a piece of the
    // prompt's middle is not vorlane's prompt.
    PaneView unmarked = pane_view(above + text::replace_all(rows, "   ↑", "") + "  cette ligne qu'une fois.\n", 20);
    unmarked.typed = team_prompt();
    EXPECT_FALSE(unmarked.composer_scrolled);
    EXPECT_FALSE(holds_whole_own_prompt(unmarked));
}

}  // namespace
}  // namespace vorlane::pilot

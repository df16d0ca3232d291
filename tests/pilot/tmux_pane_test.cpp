#include "pilot/tmux_pane.hpp"

#include <gtest/gtest.h>

#include "pilot/pane_listing.hpp"
#include "support/fixtures.hpp"
#include "support/text.hpp"

namespace vorlane::pilot {
namespace {

TEST(ValidateTmuxTarget, AcceptsOnlySafeTargets) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"vorlane-codex", true},
        {"work:1.0", true},
        {"%12", true},
        {"a@b_c.d-e:f", true},
        {std::string(120, 'a'), true},
        {std::string(121, 'a'), false},
        {"", false},
        {"a b", false},
        {"a;b", false},
        {"a'b", false},
        {"a\"b", false},
        {"séance", false},
        {"a\nb", false},
    };
    for (const auto& [target, ok] : cases) {
        auto r = validate_tmux_target(target);
        EXPECT_EQ(r.has_value(), ok) << target;
        if (!r) {
            EXPECT_EQ(r.error(), "cible tmux invalide");
        }
    }
}

TEST(TerminalDelta, KeepsTheLinesAfterTheOverlap) {
    const std::vector<std::tuple<std::string, std::string, std::string, std::string>> cases = {
        {"overlap", "a\nb\nc\n", "b\nc\nd\ne\n", "d\ne"},
        {"no common lines", "x\ny\n", "  a\nb  \n", "a\nb"},
        {"identical", "a\nb\n", "a\nb\n", ""},
        {"carriage returns", "a\r\nb\r\n", "b\r\nc\r\n", "c"},
        {"empty earlier", "", "a\n", "a"},
        {"empty later", "a\n", "", ""},
        {"largest overlap wins", "x\na\na\n", "a\na\nz\n", "z"},
        {"escape run and control characters", "", "\x1b[1mgras\x07 é\tfin\x1b" "M!", "1mgras é\tfin!"},
        {"c1 controls", "", "a\xc2\x85" "b\xc2\xa0" "c", "ab\xc2\xa0" "c"},
    };
    for (const auto& [name, earlier, later, expected] : cases)
        EXPECT_EQ(terminal_delta(earlier, later), expected) << name;
}

TEST(TerminalDelta, CapsTheNewTextAt64000Bytes) {
    const std::string long_text(70000, 'x');
    EXPECT_EQ(terminal_delta("", long_text), std::string(64000, 'x') + "\n[sortie terminal tronquée]");
    const std::string exact(64000, 'y');
    EXPECT_EQ(terminal_delta("", exact), exact + "\n[sortie terminal tronquée]");
    EXPECT_EQ(terminal_delta("", std::string(63999, 'z')), std::string(63999, 'z'));
}

std::string team_prompt() {
    return "[VORLANE · CONTRIBUTION D'ÉQUIPE]\nÉquipe : codex, zudar, grok\nTâche : Avis sur une page statique "
           "PROMPT-RESTANT\n\nTon rôle : Propose une implémentation concrète et détecte les raccourcis fragiles.\nDans "
           "ce mode, ne modifie aucun fichier et ne lance aucune commande. Réponds directement dans cette session avec "
           "une contribution autonome, concrète et concise en français.\nTermine par une ligne de contrôle sans "
           "Markdown ni backticks. Forme-la en collant sans espace le préfixe [VORLANE_REPONSE_ puis le suffixe "
           "FIN_123456789]. N'écris cette ligne qu'une fois.";
}

// grok, 30 and 40 columns wide, lays the team prompt out in columns 3 to 6
// characters wide, in a box taller than its 45-row pane: the composer's
// first row is in the pane's history. Read from there, it is vorlane's
// prompt; without it, it is never an empty composer, and it is vorlane's
// only when what can be seen of it is the rest of the prompt its record
// names.
TEST(PaneView, AComposerTallerThanThePaneIsReadFromItsFirstRow) {
    struct Case {
        std::string name, full;
        bool head_kept;
        std::optional<std::string> typed;
        std::string detail;
    };
    const auto capture = [](const std::string& file) {
        return testing::read_file(testing::fixture("screens/real/" + file));
    };
    const std::string narrow = capture("grok-unsent-team-30x45-with-history.txt");
    const std::string resized = capture("grok-unsent-team-resized-40x45-with-history.txt");
    // The same pane whose history lost the rows down to the composer's first.
    const auto without_head = [](const std::string& full) {
        const auto at = full.find("│❯");
        return full.substr(full.find('\n', at) + 1);
    };
    const std::string tall_tail = capture("grok-unsent-pilot-20kb-tail-80x24.txt");
    std::string tall_prompt = "[VORLANE PILOT p1 · tour 1/1]\nDossier de travail obligatoire : /tmp/x\nObjectif borné : "
                              "RANG-3 ajoute une ligne";
    for (int i = 0; i <= 2636; ++i) tall_prompt += " mot" + std::to_string(i);
    tall_prompt += "\nChemins modifiables uniquement : src/\nCritère objectif : test -f src/RANG-3.txt";
    const std::string own(OWN_LEFTOVER_DETAIL), human(HUMAN_DRAFT_DETAIL), unseen(COMPOSER_OUT_OF_SIGHT_DETAIL);
    const std::vector<Case> cases = {
        {"30 columns", narrow, true, team_prompt(), own},
        {"resized to 40 columns", resized, true, team_prompt(), own},
        {"30 columns, another prompt recorded", narrow, true, team_prompt() + " Et encore.", human},
        {"30 columns, no record", narrow, true, std::nullopt, human},
        // Below the head row the columns run side by side: what can be seen
        // does not spell the prompt in any order vorlane can check.
        {"30 columns, its first row out of the history", without_head(narrow), false, team_prompt(), unseen},
        // Thousands of rows below the other columns' ends, the objective's
        // column alone spells its piece of the prompt.
        {"a 20 KB objective, its first row out of the history", tall_tail, false, tall_prompt, own},
        {"a 20 KB objective, out of the history, another prompt recorded", tall_tail, false,
         text::replace_all(tall_prompt, " mot2601 ", " "), unseen},
        {"a 20 KB objective, out of the history, no record", tall_tail, false, std::nullopt, unseen},
        {"resized, its first row out of the history", without_head(resized), false, team_prompt(), unseen},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PaneView view = pane_view(c.full, 45);
        view.typed = c.typed;
        EXPECT_EQ(view.composer_out_of_sight, !c.head_kept);
        EXPECT_EQ(view.composer_above > 0, c.head_kept);
        // The visible rows alone hold no composer's first row.
        EXPECT_FALSE(composer_draft_head(view.visible).has_value());
        EXPECT_FALSE(composer_seen_empty(view));
        EXPECT_EQ(own_unsent_prompt(view), c.detail == own);
        const auto readiness = classify_view("grok", view);
        EXPECT_EQ(readiness.state, "interactive");
        EXPECT_FALSE(readiness.consultation_ready);
        EXPECT_EQ(readiness.detail, c.detail);
    }
    // A pane whose composer's first row is in sight is read as before.
    const PaneView idle = pane_view(capture("grok-composer.txt"), 45);
    EXPECT_EQ(idle.composer_above, 0u);
    EXPECT_FALSE(idle.composer_out_of_sight);
    EXPECT_TRUE(composer_seen_empty(idle));
}

// A capture is the pane's history, then its rows, each ending with a line
// break: the visible rows are the last `height`, blank ones at the bottom
// included, so that the terminal's cursor row names the same row.
TEST(PaneView, TheVisibleRowsAreThePanesLastOnesBlankOnesIncluded) {
    const std::string prompt = "[VORLANE PILOT r · tour 1/3]\nObjectif borné : un\nCritère objectif : test -f a";
    const std::string full = "ancienne ligne\n\n› [VORLANE PILOT r · tour 1/3]\n  Objectif borné : un\n"
                             "  Critère objectif : test -f a\n\n  model: m   /model to change\n\n\n";
    PaneView view = pane_view(full, 8);
    const auto rows = text::lines(view.visible);
    ASSERT_EQ(rows.size(), 8u) << view.visible;
    EXPECT_EQ(rows[1], "› [VORLANE PILOT r · tour 1/3]");
    view.typed = prompt;
    view.cursor_shown = true;
    const auto where = composer_prompt(view.composer, prompt);
    ASSERT_TRUE(where && where->end_row);
    EXPECT_EQ(*where->end_row, 3u);
    // The cursor at the prompt's end: vorlane's; under the blank row below
    // it, where a person's words would stand: not.
    view.cursor_x = 30;
    view.cursor_y = 3;
    EXPECT_TRUE(own_unsent_prompt(view));
    view.cursor_y = 5;
    EXPECT_FALSE(own_unsent_prompt(view));
}

// What a run says of its pane names the agent, wherever tmux or vorlane
// named the pane by its id or by the person's target; a word of the text
// that only spells like the target is left alone.
TEST(PaneByRole, ThePaneIsNamedByItsAgent) {
    const struct {
        std::string text;
        std::vector<std::string> names;
        std::string told;
    } cases[] = {
        {"le panneau %1 est en mode copy-mode de tmux", {"%1", "codex:0.0"}, "le panneau codex est en mode copy-mode de tmux"},
        {"agent_error:enter:%1:le client n'a pas pris la consigne", {"%1", "w"},
         "agent_error:enter:codex:le client n'a pas pris la consigne"},
        {"agent_error:enter:w:le client n'a pas pris la consigne", {"%1", "w"},
         "agent_error:enter:codex:le client n'a pas pris la consigne"},
        {"agent_error:busy:main — worker occupé, réessai/failover", {"%1", "main"},
         "agent_error:busy:codex — worker occupé, réessai/failover"},
        {"agent_error:capture_wait:codex:main:tmux ne trouve pas le panneau codex:main : aucune fenêtre",
         {"%1", "codex", "codex:main"},
         "agent_error:capture_wait:codex:tmux ne trouve pas le panneau codex : aucune fenêtre"},
        {"cible tmux introuvable : shell:0.1", {"shell:0.1"}, "cible tmux introuvable : codex"},
        // A pane lost before its paste mark was set.
        {"agent_error:paste_mark:%5:tmux ne trouve pas le panneau %5 : aucun panneau à cette adresse",
         {"%5", "codex:0.0"}, "agent_error:paste_mark:codex:tmux ne trouve pas le panneau codex : aucun panneau à cette adresse"},
        {"vide ce compositeur à la main, puis relance le panneau main", {"main"},
         "vide ce compositeur à la main, puis relance le panneau codex"},
        {"agent_error:prompt_record:w:état illisible", {"w"}, "agent_error:prompt_record:w:état illisible"},
        {"%1 et %12 et %1", {"%1"}, "codex et %12 et codex"},
        {"le panneau codex", {"codex"}, "le panneau codex"},
    };
    for (const auto& c : cases) EXPECT_EQ(by_role(c.text, c.names, "codex"), c.told) << c.text;
}

// The journal's guard, whatever the target: pane ids and the pane's place
// of the channel's errors are named by the agent.
TEST(PaneByRole, TheJournalNamesNoTarget) {
    const struct {
        std::string text;
        std::optional<std::string_view> agent;
        std::string told;
    } cases[] = {
        {"agent_error:enter:%0:le client n'a pas pris …", "codex", "agent_error:enter:codex:le client n'a pas pris …"},
        {"agent_error:enter:w:le client n'a pas pris …", "codex", "agent_error:enter:codex:le client n'a pas pris …"},
        {"agent_error:capture_wait:shell:0.1:capture tmux impossible : x", std::nullopt,
         "agent_error:capture_wait:agent:capture tmux impossible : x"},
        {"plan suspendu : agent_error : agent_error:busy:main — worker occupé", "grok",
         "plan suspendu : agent_error : agent_error:busy:grok — worker occupé"},
        {"bail tmux du panneau %12 : (%3)", "codex", "bail tmux du panneau codex : (codex)"},
        {"agent_error:prompt_record:état illisible à 50%3", "codex", "agent_error:prompt_record:état illisible à 50%3"},
    };
    for (const auto& c : cases) EXPECT_EQ(journal_by_role(c.text, c.agent), c.told) << c.text;
}

TEST(TmuxPaneConnect, RefusesABadTargetBeforeRunningTmux) {
    auto r = TmuxPane::connect("a b");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cible tmux invalide");
}


TEST(OwnKeySecond, TheTimeOfVorlanesLastKeyTakenOrNot) {
    const std::vector<std::pair<std::string, std::optional<long long>>> cases = {
        {"1500", 1500}, {"taken:1500", 1500}, {" taken:1500\n", 1500}, {"unvouched:1500", 1500}, {"", std::nullopt},
        {"taken:", std::nullopt}, {"taken:taken:1500", std::nullopt}, {"1500s", std::nullopt},
    };
    for (const auto& [noted, second] : cases) EXPECT_EQ(own_key_second(noted), second) << noted;
    // Only "taken:" tells that the client took the prompt: a paste onto a
    // hint told by its sentence is merely not vouched for.
    const std::vector<std::pair<std::string, bool>> taken = {
        {"taken:1500", true}, {" taken:1500\n", true}, {"1500", false}, {"unvouched:1500", false}, {"taken:", false},
    };
    for (const auto& [noted, is_taken] : taken) EXPECT_EQ(own_prompt_taken(noted), is_taken) << noted;
}

// A pane held back only by vorlane's own unsent prompt is ready once it is
// cleared, the listing's note on tmux's alternate screen (claude draws
// there) included; a person's draft never is.
TEST(ReadyOnceCleared, OnlyVorlanesOwnLeftoverIsClearedAwayHoweverTheListingNotesIt) {
    struct Case {
        std::string name, detail;
        bool ready;
    };
    const std::string own(OWN_LEFTOVER_DETAIL), human(HUMAN_DRAFT_DETAIL), note = alternate_screen_note("zudar");
    const std::vector<Case> cases = {
        {"own leftover", own, true},
        {"own leftover on the alternate screen", own + note, true},
        {"a person's draft", human, false},
        {"a person's draft on the alternate screen", human + note, false},
        {"a composer out of sight", std::string(COMPOSER_OUT_OF_SIGHT_DETAIL), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TmuxClientReadiness held;
        held.state = "interactive";
        held.detail = c.detail;
        EXPECT_EQ(consultation_ready_once_cleared(held), c.ready);
        EXPECT_EQ(write_ready_once_cleared(held), c.ready);
    }
}

// Who typed tells whose draft a composer holds: under the pane's record,
// with no person's key since vorlane's last own key, the composer holds
// vorlane's prompt however the client draws it (a drawing vorlane cannot
// match to its prompt is no person's draft). After a person's key, only
// a drawing of vorlane's prompt alone is vorlane's.
TEST(PaneView, ADraftUnderTheRecordIsVorlanesUnlessAPersonTyped) {
    const std::string narrow =
        testing::read_file(testing::fixture("screens/real/grok-unsent-team-30x45-with-history.txt"));
    const std::string own(OWN_LEFTOVER_DETAIL), human(HUMAN_DRAFT_DETAIL);
    struct Case {
        std::string name;
        std::optional<std::string> typed;
        bool person;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"drawn as recorded, nobody typed", team_prompt(), false, own},
        {"drawn as recorded, a person typed", team_prompt(), true, own},
        {"a drawing unlike the record, nobody typed", team_prompt() + " Et encore.", false, own},
        {"a drawing unlike the record, a person typed", team_prompt() + " Et encore.", true, human},
        {"no record, nobody typed", std::nullopt, false, human},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PaneView view = pane_view(narrow, 45);
        view.typed = c.typed;
        view.person_keys_since_own = c.person;
        EXPECT_EQ(own_unsent_prompt(view), c.detail == own);
        EXPECT_EQ(classify_view("grok", view).detail, c.detail);
        // Only a drawing of vorlane's whole prompt takes an Enter that a
        // person's key may have met.
        EXPECT_EQ(holds_whole_own_prompt(view), c.name == "drawn as recorded, nobody typed" ||
                                                    c.name == "drawn as recorded, a person typed");
    }
    // An empty composer holds nothing of anybody's.
    PaneView idle = pane_view(testing::read_file(testing::fixture("screens/real/grok-composer.txt")), 45);
    idle.typed = team_prompt();
    idle.person_keys_since_own = false;
    EXPECT_FALSE(own_unsent_prompt(idle));
}

}  // namespace
}  // namespace vorlane::pilot

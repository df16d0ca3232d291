#include "pilot/screen.hpp"

#include <gtest/gtest.h>

#include "support/fixtures.hpp"
#include "support/text.hpp"

namespace vorlane::pilot {
namespace {

using testing::fixture;
using testing::read_file;

const std::string READY = "client prêt pour consultation";
const std::string READY_WRITE = "client prêt pour consultation et construction";
const std::string CHOICE = "un choix humain est ouvert dans le client";
const std::string DRAFT = "un brouillon humain est présent dans le compositeur";
const std::string OWN_LEFTOVER =
    "un prompt Vorlane resté non envoyé occupe le compositeur ; il sera effacé avant le prochain envoi";
const std::string UNKNOWN = "état du client non reconnu ; aucune injection autorisée";

struct Expected {
    std::string state;
    std::string detail;
    bool consultation;
    bool write;
};

void expect_state(const TmuxClientReadiness& r, const Expected& e, const std::string& what) {
    EXPECT_EQ(r.state, e.state) << what;
    EXPECT_EQ(r.detail, e.detail) << what;
    EXPECT_EQ(r.consultation_ready, e.consultation) << what;
    EXPECT_EQ(r.write_ready, e.write) << what;
    EXPECT_FALSE(r.managed_worker) << what;
}

TEST(ClassifyTmuxClient, FixtureScreens) {
    const std::vector<std::pair<std::string, Expected>> cases = {
        {"codex_ready", {"ready", READY, true, false}},
        {"codex_full_auto", {"ready", READY_WRITE, true, true}},
        {"codex_busy", {"busy", "le client traite déjà une demande", false, false}},
        {"codex_draft", {"interactive", DRAFT, false, false}},
        {"zudar_placeholder", {"ready", READY, true, false}},
        {"zudar_auto_idle", {"unknown", UNKNOWN, false, false}},
        {"trust_dialog", {"trust_dialog", "le client attend la validation humaine du dossier projet", false, false}},
        {"approval_dialog",
         {"approval_dialog", "le client officiel attend une approbation humaine de commande", false, false}},
        {"approval_bare",
         {"approval_dialog", "le client officiel attend une approbation humaine de commande", false, false}},
        {"quota_dialog",
         {"quota_dialog", "un quota ou choix de modèle exige une vérification humaine", false, false}},
        {"choice_dialog", {"interactive", CHOICE, false, false}},
        {"login", {"authentication", "authentification requise dans le client officiel", false, false}},
        {"starting_loading", {"starting", "le client officiel démarre encore", false, false}},
        {"loading_then_model", {"ready", READY, true, false}},
        {"manual_auto",
         {"manual", "consultation prête ; écriture soumise à une approbation manuelle", true, false}},
        {"auto_approve_no_prompt", {"ready", READY_WRITE, true, true}},
        {"french_caps", {"unknown", UNKNOWN, false, false}},
        {"shell_prompt", {"unknown", UNKNOWN, false, false}},
    };
    for (const auto& [name, expected] : cases) {
        const std::string screen = read_file(fixture("screens/" + name + ".txt"));
        ASSERT_FALSE(screen.empty()) << name;
        expect_state(classify_tmux_client("unknown", screen), expected, name);
    }
}

TEST(ClassifyTmuxClient, InlineScreens) {
    const std::vector<std::tuple<std::string, std::string, Expected>> cases = {
        {"empty screen", "", {"unknown", UNKNOWN, false, false}},
        {"starting words", "› \n  Initializing client…", {"starting", "le client officiel démarre encore", false, false}},
        // The composer's row is a person's draft whatever its first
        // characters: what stands above it (an answer's busy words) says
        // nothing. Only a dialog's numbered entry, its key hint below it,
        // has taken the composer's place.
        {"numbered draft", "› \n  thinking...\n❯ 1. Continuer", {"interactive", DRAFT, false, false}},
        {"two-digit numbered draft", "› \n  thinking...\n❯ 10. Continuer", {"interactive", DRAFT, false, false}},
        {"not a number", "› \n  thinking...\n❯ 1a. Continuer", {"interactive", DRAFT, false, false}},
        {"a dialog's numbered entry over its key hint", "❯ 1. Continuer\n  2. Arrêter\n\nEsc to cancel",
         {"interactive", CHOICE, false, false}},
        {"lone full stop", "› \n  thinking...\n❯ .", {"interactive", DRAFT, false, false}},
        // A boxed composer holding a person's text is a draft, its hint is not.
        {"boxed composer", "╭──╮\n│ ❯ répare le build │\n╰──╯", {"interactive", DRAFT, false, false}},
        {"empty boxed composer", "╭──╮\n│ ❯                 │\n╰──╯", {"ready", READY, true, false}},
        {"boxed placeholder", "╭──╮\n│ ❯ Ask me anything… │\n╰──╯", {"ready", READY, true, false}},
        // A menu under the glyph with its key hint is a choice, numbered or not.
        {"menu without numbers", "Continue?\n❯ No, exit\n  Yes\n\nenter to confirm · esc to cancel",
         {"interactive", CHOICE, false, false}},
        {"numbered menu", "Pick one\n› 1. First\n  2. Second\nenter continue · esc back",
         {"interactive", CHOICE, false, false}},
        {"hint without a menu", "› \nesc to cancel", {"ready", READY, true, false}},
        // A no-break space after the glyph is the space of the "❯ " marker.
        {"no-break space after the glyph", "❯\u00A0\n  ⏵⏵ auto mode on", {"ready", READY, true, false}},
        {"no-break space before a draft", "❯\u00A0corrige\n  ⏵⏵ auto mode on", {"interactive", DRAFT, false, false}},
        // The bottom of the screen is its last non-blank line: rows left empty
        // below an inline client do not push the spinner out of the window.
        {"spinner above a tall empty pane",
         std::string(30, '\n') + "• Working (3s • esc to interrupt)\n\n› Ask Codex to do anything\n\n  footer\n" +
             std::string(30, '\n'),
         {"busy", "le client traite déjà une demande", false, false}},
        {"draft above a tall empty pane", "› corrige le test\n\n  ? for shortcuts" + std::string(30, '\n'),
         {"interactive", DRAFT, false, false}},
        // codex sends a prompt held until its start-up is over: at work, not a draft.
        {"prompt held until start-up", "› [VORLANE PILOT m1-t1-a1 · tour 1/5]\n  Objectif borné : x\n\n"
                                       "  Waiting for startup  · esc cancel\n",
         {"busy", "le client traite déjà une demande", false, false}},
        {"placeholder", "› Type a message", {"ready", READY, true, false}},
        {"placeholder any case", "› TYPE A MESSAGE\n", {"ready", READY, true, false}},
        {"curly quote hint", "❯ Try “refactor this”", {"ready", READY, true, false}},
        {"file hint", "› mention @filename to add it", {"ready", READY, true, false}},
        {"half-typed instruction", "› corrige le tes", {"interactive", DRAFT, false, false}},
        // A pane 25 columns wide cuts codex's hint at its edge, and grok
        // wraps its own onto the box's next row: an empty composer still.
        // A person's words that begin like a hint, or too little of one to
        // tell, are a draft.
        {"hint cut at 25 columns", "› Ask Codex to do anythi\n\n  ? for shortcuts", {"ready", READY, true, false}},
        {"hint wrapped in a box at 25 columns",
         "╭──────────────────────╮\n│ ❯ Ask me             │\n│   anything...        │\n╰──────────────────────╯",
         {"ready", READY, true, false}},
        {"a person's words after a wrapped hint's start",
         "╭──────────────────────╮\n│ ❯ Ask me             │\n│   to fix the build   │\n╰──────────────────────╯",
         {"interactive", DRAFT, false, false}},
        {"a person's words that begin like a hint", "› Ask Codex to do the tests", {"interactive", DRAFT, false, false}},
        {"too little of a hint to tell", "› Ask Codex", {"interactive", DRAFT, false, false}},
        // vorlane's own prompt left unsent is named as such (its paste clears it).
        {"vorlane's own unsent prompt", "› [VORLANE PILOT r-1 · tour 1/3]\n  Objectif borné : x\n\n  ? for shortcuts",
         {"interactive", OWN_LEFTOVER, false, false}},
        {"grok's box holding it", "│❯[VORLANE · CONTRIBUTION D'ÉQUIPE] │ Équipe : codex │\n╰──╯",
         {"interactive", OWN_LEFTOVER, false, false}},
        {"a person quoting it", "› relis [VORLANE PILOT r-1 · tour 1/3]", {"interactive", DRAFT, false, false}},
        {"old dialog above the composer", "Do you want to proceed?\n› Yes\n" + std::string(20, '\n') + "› \n? for shortcuts",
         {"ready", READY, true, false}},
        {"manual beats auto-approve", "› \nmanual mode on · auto-approve", {"manual",
         "consultation prête ; écriture soumise à une approbation manuelle", true, false}},
        {"mode manuel", "› \nmode manuel actif", {"manual",
         "consultation prête ; écriture soumise à une approbation manuelle", true, false}},
        {"quota before interactive", "› \nChoose a model · usage limit", {"quota_dialog",
         "un quota ou choix de modèle exige une vérification humaine", false, false}},
        {"quota warning alone", "› \nApproaching rate limits\n? for shortcuts", {"ready", READY, true, false}},
        {"french confirmation", "Changer de modèle ?\nappuyez sur entrée pour confirmer", {"interactive", CHOICE, false, false}},
        {"responding", "› \nresponding…", {"busy", "le client traite déjà une demande", false, false}},
        {"stop button", "› \n[Stop]", {"busy", "le client traite déjà une demande", false, false}},
        {"crlf lines", "› Type a message\r\n  full-auto\r\n", {"ready", READY_WRITE, true, true}},
    };
    for (const auto& [name, screen, expected] : cases) expect_state(classify_tmux_client("codex", screen), expected, name);
}

// The composer is the lowest glyph line: the echo of a sent prompt above it,
// drawn with the same glyph, is not what the composer holds.
TEST(ComposerDraftHead, ReadsTheLowestComposerLineOnly) {
    const std::string echo = "› [VORLANE PILOT r-1 · tour 1/3]\n  Objectif borné : x\n\n";
    const std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> cases = {
        {"echo above an empty composer", echo + "• Working (0s • esc to interrupt)\n\n› Ask Codex to do anything\n",
         std::nullopt},
        {"echo above a bare glyph", echo + "› \n  ? for shortcuts\n", std::nullopt},
        {"echo above a person's draft", echo + "› corrige le test\n  ? for shortcuts\n", "corrige le test"},
        {"own prompt left in the composer", "› Ask Codex\n\n" + echo + "  ? for shortcuts\n",
         "[VORLANE PILOT r-1 · tour 1/3]"},
        // A menu has taken the composer's place: the echo above it is not a draft.
        {"menu below the echo", echo + "Do you want to create y.txt?\n ❯ 1. Yes\n   2. No\n\n Esc to cancel\n",
         std::nullopt},
        {"a person's numbered draft below the echo", echo + "› 1. corrige le test\n  ? for shortcuts\n",
         "1. corrige le test"},
        {"grok's box", "╭──╮\n│❯[VORLANE · CONTRIBUTION D'ÉQUIPE] │\n│ Équipe : codex │\n╰──╯\n",
         "[VORLANE · CONTRIBUTION D'ÉQUIPE]"},
        {"no composer", "just text\n", std::nullopt},
    };
    for (const auto& [name, screen, expected] : cases) EXPECT_EQ(composer_draft_head(screen), expected) << name;
}

// Screens of today's real clients (captured from codex 0.171.0, claude
// 2.1.346 and grok-cli 0.0.34 in tmux); the live tests drive the clients
// themselves to the same states.
TEST(ClassifyTmuxClient, TodaysRealClientScreens) {
    struct Case {
        std::string file;
        std::string agent;
        Expected expected;
    };
    const Expected busy{"busy", "le client traite déjà une demande", false, false};
    const Expected trust{"trust_dialog", "le client attend la validation humaine du dossier projet", false, false};
    const Expected login{"authentication", "authentification requise dans le client officiel", false, false};
    const Expected manual{"manual", "consultation prête ; écriture soumise à une approbation manuelle", true, false};
    const Expected own_leftover{
        "interactive",
        "un prompt Vorlane resté non envoyé occupe le compositeur ; il sera effacé avant le prochain envoi", false,
        false};
    const std::vector<Case> cases = {
        {"codex-login", "codex", login},
        {"codex-trust", "codex", trust},
        {"codex-composer-default", "codex", {"ready", READY, true, false}},
        {"codex-composer-max", "codex", {"ready", READY, true, false}},
        {"codex-busy", "codex", busy},
        {"codex-approval", "codex",
         {"approval_dialog", "le client officiel attend une approbation humaine de commande", false, false}},
        {"codex-status", "codex", {"ready", READY, true, false}},
        {"claude-trust", "zudar", trust},
        {"claude-api-key", "zudar", login},  // captured from the live test's client
        {"claude-composer-auto", "zudar", {"ready", READY, true, false}},
        {"claude-composer-manual", "zudar", manual},
        {"claude-effort-indicator", "zudar", {"ready", READY, true, false}},
        {"claude-draft", "zudar", {"interactive", DRAFT, false, false}},
        // A person's draft "1. corrige le test" under an answer that quoted a
        // busy client's line: the person's draft, never a menu nor busy.
        {"codex-numbered-draft-under-busy-words", "codex", {"interactive", DRAFT, false, false}},
        {"claude-numbered-draft-under-busy-words", "zudar", {"interactive", DRAFT, false, false}},
        {"claude-busy", "zudar", busy},
        {"claude-approval", "zudar", {"interactive", CHOICE, false, false}},
        // grok asks a person before each command until auto-edit is on:
        // consultation only, even in a worker pane.
        {"grok-composer", "grok", manual},
        {"grok-composer-auto-edit", "grok", {"ready", READY, true, false}},
        {"grok-busy", "grok", busy},
        // vorlane's team prompt pasted and never sent, its first line higher
        // than the composer's usual rows: codex writes it whole, grok sets its
        // lines side by side, one column each, cutting the header to its width.
        {"codex-unsent-team-80x24", "codex", own_leftover},
        {"grok-unsent-team-160x45", "grok", own_leftover},
        {"grok-unsent-team-80x24", "grok", own_leftover},
    };
    for (const auto& c : cases) {
        const std::string screen = read_file(fixture("screens/real/" + c.file + ".txt"));
        ASSERT_FALSE(screen.empty()) << c.file;
        const auto r = classify_tmux_client(c.agent, screen);
        expect_state(r, c.expected, c.file);
        // In a pane marked as the agent's worker, what may not be typed into
        // stays closed, and a ready client becomes ready to write.
        const auto marked = as_marked_worker(r, c.agent, screen);
        EXPECT_TRUE(marked.managed_worker) << c.file;
        EXPECT_EQ(marked.consultation_ready, c.expected.consultation) << c.file;
        EXPECT_EQ(marked.write_ready, c.expected.state == "ready") << c.file;
        // Only the draft screens hold text in their composer; the echo of a
        // sent prompt above an empty composer, or above a menu, is no draft.
        const auto head = composer_draft_head(screen);
        if (c.expected.detail == own_leftover.detail)
            EXPECT_TRUE(head && is_vorlane_prompt_head(*head)) << c.file << " " << head.value_or("");
        else if (c.file == "claude-draft")
            EXPECT_EQ(head, "hello there") << c.file;
        else if (c.file.find("numbered-draft") != std::string::npos)
            EXPECT_EQ(head, "1. corrige le test") << c.file;
        else
            EXPECT_EQ(head, std::nullopt) << c.file;
    }

    // The model (and effort) each client shows: codex in its footer under the
    // composer ("stub-model max"), claude in its banner and its effort
    // indicator ("◐ medium · /effort"), grok after "≋"; never a model read
    // from a dialog's prose.
    const std::vector<std::tuple<std::string, std::string, std::string>> profiles = {
        {"codex-status", "codex", "openai:codex-cli:codex:stub-model:default"},
        {"codex-composer-default", "codex", "openai:codex-cli:codex:stub-model:default"},
        {"codex-composer-max", "codex", "openai:codex-cli:codex:stub-model:max"},
        {"codex-busy", "codex", "openai:codex-cli:codex:stub-model:default"},
        {"codex-trust", "codex", "openai:codex-cli:codex:unknown:default"},
        {"claude-composer-auto", "zudar", "anthropic:claude-code:zudar:opus-5.5:default"},
        {"claude-busy", "zudar", "anthropic:claude-code:zudar:opus-5.5:default"},
        {"claude-composer-manual", "zudar", "anthropic:claude-code:zudar:opus-5.5:medium"},
        {"claude-effort-indicator", "zudar", "anthropic:claude-code:zudar:opus-5.5:high"},
        {"claude-trust", "zudar", "anthropic:claude-code:zudar:unknown:default"},
        {"grok-composer", "grok", "xai:grok-cli:grok:grok-code-fast-1:default"},
    };
    for (const auto& [file, agent, identity] : profiles)
        EXPECT_EQ(classify_tmux_client(agent, read_file(fixture("screens/real/" + file + ".txt"))).profile.identity(),
                  identity)
            << file;
}

TEST(ClassifyTmuxClient, SpinnerWidensTheWindowOnlyNearTheBottom) {
    const std::string spinner = "• Working (3s • esc to interrupt)";
    // Two lines above the composer: the window starts at the spinner.
    const std::string near = "réponse\n" + spinner + "\n\n› Ask Codex anything\n\n? for shortcuts\n";
    EXPECT_EQ(classify_tmux_client("codex", near).state, "busy");

    // 20 lines above the bottom of a 96-line capture: the composer decides.
    std::vector<std::string> lines(96, "");
    lines[96 - 21] = spinner;
    lines[96 - 3] = "› Ask Codex anything";
    lines[96 - 1] = "? for shortcuts";
    std::string far;
    for (const auto& l : lines) far += l + "\n";
    EXPECT_EQ(classify_tmux_client("codex", far).state, "ready");

    // Only the last 96 lines are kept: a spinner line just above them is gone,
    // and the window then starts at the first kept line.
    std::string long_screen = spinner + "\n";
    for (int i = 0; i < 95; ++i) long_screen += "sortie\n";
    long_screen += "? for shortcuts\n";
    EXPECT_EQ(classify_tmux_client("codex", long_screen).state, "ready");
}

// A client's state is what it draws as its own (its spinner in the row
// above the composer, its dialogs), never words of an answer above it: an
// answer that says what a busy client shows leaves an idle client idle.
TEST(ClassifyTmuxClient, AnAnswersWordsAboveAnIdleComposerAreNotItsState) {
    const std::string said = "Il affiche \"esc to interrupt\" pendant qu'il travaille.";
    const std::string confirm = "Puis : press enter to confirm.";
    const struct {
        std::string name, agent, screen, state;
    } cases[] = {
        {"codex", "codex",
         "› question\n\n• " + said + "\n  " + confirm + "\n  [VORLANE_REPONSE_FIN_x]\n\n  Worked for 1s\n\n"
         "› Ask Codex to do anything\n\n  stub-model default · /tmp/repo\n",
         "ready"},
        {"claude", "zudar",
         "❯ question\n\n● " + said + "\n  " + confirm + "\n  [VORLANE_REPONSE_FIN_x]\n\n✻ Worked for 0s\n\n"
         "────────\n❯ \n────────\n  ⏵⏵ auto mode on (shift+tab to cycle)\n",
         "ready"},
        {"grok, the answer's last rows right above its box", "grok",
         "  > question\n\n  ⏺ " + confirm + "\n    " + said + "\n    esc to interrupt\n\n  ╭────────╮\n"
         "  │ ❯ Ask me anything... │\n  ╰────────╯\n  ⏸ auto-edit: off (shift + tab)  ≋ grok-code-fast-1\n",
         "manual"},
        {"claude holding a paste under the answer: a draft, not at work", "zudar",
         "❯ question\n\n● " + said + "\n  [VORLANE_REPONSE_FIN_x]\n\n✻ Churned for 0s\n\n────────\n"
         "❯ [Pasted text #4 +6 lines]\n────────\n  paste again to expand\n",
         "interactive"},
        {"codex at work: its spinner is its status row", "codex",
         "› question\n\n• " + said + "\n\n• Working (3s • esc to interrupt)\n\n› Ask Codex to do anything\n",
         "busy"},
        {"grok at work", "grok",
         "  > question\n\n  | Downloading... (3s · ↑ 789 tokens · esc to interrupt)\n\n  ╭────────╮\n"
         "  │ ❯ Ask me anything... │\n  ╰────────╯\n",
         "busy"},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_tmux_client(c.agent, c.screen).state, c.state) << c.name;
}

// A composer may hold any words: vorlane's prompt, a person's draft, both
// quoting what a busy client or a dialog shows. The client's state is read
// from its own rows only: its status row above the composer, the footer
// under it, and never the title codex gives a conversation in its footer,
// the first words sent in it.
TEST(ClassifyTmuxClient, TheComposersWordsAreNoStateOfTheClient) {
    const std::string words = "esc to interrupt · Working (3s • esc to interrupt) · working ( ⠋⠙⠹ thinking… "
                              "Do you want to proceed? please log in · usage limit · switch to";
    const std::string codex_footer = "\n  stub-model default · /tmp/repo\n";
    const std::string claude_rule = "────────────────\n";
    const struct {
        std::string name, agent, screen;
        Expected expected;
    } cases[] = {
        {"codex holding vorlane's prompt", "codex",
         "› [VORLANE PILOT r-1 · tour 1/1]\n  Objectif borné : " + words + "\n" + codex_footer,
         {"interactive", OWN_LEFTOVER, false, false}},
        {"codex holding a person's draft", "codex", "› " + words + "\n  et la suite\n" + codex_footer,
         {"interactive", DRAFT, false, false}},
        {"codex holding a prompt whose empty line parts its words", "codex",
         "› [VORLANE · CONTRIBUTION D'ÉQUIPE]\n  Tâche : " + words + "\n\n  Ton rôle : relis\n" + codex_footer,
         {"interactive", OWN_LEFTOVER, false, false}},
        {"claude holding a draft", "zudar",
         claude_rule + "❯ " + words + "\n" + claude_rule + "  ⏵⏵ auto mode on (shift+tab to cycle)\n",
         {"interactive", DRAFT, false, false}},
        {"grok's box holding a draft", "grok",
         "  ╭────────╮\n  │ ❯ " + words + " │\n  │ et la suite │\n  ╰────────╯\n  ⏸ auto-edit: off (shift + tab)\n",
         {"interactive", DRAFT, false, false}},
        // The client's own rows still tell its state.
        {"claude's footer at work under a draft", "zudar",
         claude_rule + "❯ " + words + "\n" + claude_rule + "  ⏵⏵ auto mode on (shift+tab to cycle) · esc to interrupt\n",
         {"busy", "le client traite déjà une demande", false, false}},
        {"codex's spinner above a draft", "codex",
         "• Working (3s • esc to interrupt)\n\n› " + words + "\n" + codex_footer,
         {"busy", "le client traite déjà une demande", false, false}},
        {"codex at rest, its conversation titled with those words", "codex",
         "› Ask Codex to do anything\n\n  stub-model default · /tmp/repo · patiente esc to interrupt Working (3s\n"
         "  • esc to interrupt) w…\n  ← for agents · ? for shortcuts\n",
         {"ready", READY, true, false}},
        {"codex at rest, a short title on its footer's row", "codex",
         "› Ask Codex to do anything\n\n  stub-model default · /tmp/repo · esc to interrupt\n",
         {"ready", READY, true, false}},
        {"codex at work under such a title", "codex",
         "• Working (3s • esc to interrupt)\n\n› Ask Codex to do anything\n\n"
         "  stub-model default · /tmp/repo · patiente esc to interrupt w…\n",
         {"busy", "le client traite déjà une demande", false, false}},
    };
    for (const auto& c : cases) expect_state(classify_tmux_client(c.agent, c.screen), c.expected, c.name);
}

// A client draws the lines of a composer's text below its first one
// indented under its glyph: a line there that reads like the client's
// status row, its composer's hint, its rule or its empty glyph is that
// text. The composer whose first row stands at the row's start holds it,
// and the client is neither at work nor at rest.
TEST(ClassifyTmuxClient, RowsInsideAComposerAreItsTextNotTheClientsOwn) {
    const std::string codex_footer = "\n  stub-model default · /tmp/repo\n";
    const std::string rule = "────────────────\n";
    const struct {
        std::string name, agent, screen;
        Expected expected;
        std::string head;
    } cases[] = {
        {"a person's two rows in codex: its spinner, then its hint", "codex",
         "› • Working (3s • esc to interrupt)\n  › Ask Codex to do anything\n" + codex_footer,
         {"interactive", DRAFT, false, false}, "• Working (3s • esc to interrupt)"},
        {"a person's note in claude closed like claude's frame", "zudar",
         rule + "❯ note perso 1\n  ──────────\n  ❯ \n" + rule + "  ⏵⏵ auto mode on (shift+tab to cycle)\n",
         {"interactive", DRAFT, false, false}, "note perso 1"},
        {"vorlane's prompt holding codex's composer row", "codex",
         "› [VORLANE PILOT r-1 · tour 1/1]\n  Objectif borné : ajoute une ligne\n  › Ask Codex to do anything\n" +
             codex_footer,
         {"interactive", OWN_LEFTOVER, false, false}, "[VORLANE PILOT r-1 · tour 1/1]"},
        {"vorlane's prompt quoting codex's rows at work", "codex",
         "› [VORLANE PILOT r-1 · tour 1/1]\n  Objectif borné : ajoute une ligne\n  • Working (3s • esc to "
         "interrupt)\n  › Ask Codex to do anything\n  ◦ Working (12s • esc to interrupt)\n  • Thinking…\n"
         "    esc to interrupt\n  › Explain this codebase\n    gpt-5 default · ~/projet\n" + codex_footer,
         {"interactive", OWN_LEFTOVER, false, false}, "[VORLANE PILOT r-1 · tour 1/1]"},
        {"an empty line of the draft between its rows", "codex",
         "› première ligne\n\n  › Ask Codex to do anything\n" + codex_footer, {"interactive", DRAFT, false, false},
         "première ligne"},
        // The client's own rows still tell.
        {"codex's spinner above such a draft", "codex",
         "• Working (3s • esc to interrupt)\n\n› première\n  › Ask Codex to do anything\n" + codex_footer,
         {"busy", "le client traite déjà une demande", false, false}, "première"},
        {"an answer's indented glyph above codex's own composer", "codex",
         "• Voici :\n  › Ask Codex to do anything\n\n› \n" + codex_footer,
         {"ready", READY, true, false}, ""},
    };
    for (const auto& c : cases) {
        for (const auto reading : {ComposerReading::Text, ComposerReading::View})
            expect_state(classify_tmux_client(c.agent, c.screen, c.screen, reading), c.expected, c.name);
        EXPECT_EQ(composer_draft_head(c.screen).value_or(""), c.head) << c.name;
    }
}

// An answer may say what a client's key hint says ("Press Enter to
// continue"): above the composer, it is no menu, and the composer under it
// is read as it is, empty or holding a prompt or a draft.
TEST(ClassifyTmuxClient, AnAnswerSayingAKeyHintIsNoMenu) {
    const std::string answer =
        "• Avant.\n  Press Enter to continue\n  Fin.\n  [VORLANE_REPONSE_FIN_x]\n\n  Worked for <1s • 21:29\n\n\n";
    const std::string claude_answer =
        "● Avant.\n  Press Enter to continue · esc to cancel\n  Fin.\n  [VORLANE_REPONSE_FIN_x]\n\n✻ Brewed for 0s\n\n";
    const std::string codex_footer = "\n  stub-model default · /tmp/repo\n  ← for agents · ? for shortcuts\n";
    const std::string rule = "────────────────\n", claude_footer = "  ⏵⏵ auto mode on (shift+tab to cycle)\n";
    const std::string claude_menu = "● Do you want to proceed?\n  ❯ 1. Yes\n    2. No\n\n  Esc to cancel\n"
                                    "  [VORLANE_REPONSE_FIN_x]\n\n✻ Brewed for 0s\n\n";
    const std::string codex_menu = "• Faut-il continuer ?\n  › 1. Oui\n    2. Non\n\n  Esc to cancel\n"
                                   "  [VORLANE_REPONSE_FIN_x]\n\n  Worked for <1s • 21:29\n\n\n";
    const struct {
        std::string name, agent, screen, state, head;
    } cases[] = {
        {"codex's empty composer", "codex", answer + "› \n" + codex_footer, "ready", ""},
        {"codex holding vorlane's prompt", "codex", answer + "› [VORLANE PILOT r-1 · tour 1/1]\n" + codex_footer,
         "interactive", "[VORLANE PILOT r-1 · tour 1/1]"},
        {"claude holding a folded paste", "zudar",
         claude_answer + rule + "❯ [Pasted text #1 +8 lines]\n" + rule + claude_footer, "interactive",
         "[Pasted text #1 +8 lines]"},
        {"claude's empty composer", "zudar", claude_answer + rule + "❯ \n" + rule + claude_footer, "ready", ""},
        // An answer that draws a whole menu, its key hint included, above
        // the composer: the composer under it is read as it is.
        {"claude holding a paste under an answer's menu", "zudar",
         claude_menu + rule + "❯ [Pasted text #2 +6 lines]\n" + rule + claude_footer, "interactive",
         "[Pasted text #2 +6 lines]"},
        {"claude's empty composer under an answer's menu", "zudar", claude_menu + rule + "❯ \n" + rule + claude_footer,
         "ready", ""},
        {"codex's empty composer under an answer's menu", "codex", codex_menu + "› \n" + codex_footer, "ready", ""},
        {"codex holding vorlane's prompt under an answer's menu", "codex",
         codex_menu + "› [VORLANE PILOT r-1 · tour 1/1]\n" + codex_footer, "interactive",
         "[VORLANE PILOT r-1 · tour 1/1]"},
        // A menu with its key hint below it is one.
        {"codex's folder question", "codex",
         "  Trust this folder?\n\n› 1. Trust and continue\n  2. Back\n\n  enter continue · esc back\n", "trust_dialog",
         ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify_tmux_client(c.agent, c.screen, c.screen, ComposerReading::View).state, c.state) << c.name;
        EXPECT_EQ(composer_draft_head(c.screen, ComposerReading::View).value_or(""), c.head) << c.name;
    }
}

// Read from a pane's view, whose hints drawn as hints were taken out
// already, a composer's text is a draft whatever it says: only grok's box
// shows its hint by its sentence. A glyph alone over rows of text opens a
// draft there (codex scrolls a tall prompt so that an empty line of it
// stands on the glyph's row); read as text alone, both are empty.
TEST(ClassifyTmuxClient, AViewReadsEveryTextButGroksHintAsADraft) {
    const struct {
        std::string name, screen;
        std::string text_state, view_state;
    } cases[] = {
        {"codex's hint sentence, typed", "› Ask Codex to do anything\n\n  stub-model default · /tmp/x\n", "ready",
         "interactive"},
        {"claude's, typed", "────\n❯ Try \"refactor <filepath>\"\n────\n  ⏵⏵ auto mode on\n", "ready", "interactive"},
        {"grok's hint", "  ╭────╮\n  │ ❯ Ask me anything... │\n  ╰────╯\n", "ready", "ready"},
        {"a glyph alone over rows of a prompt", "›\n  Ton rôle : relis.\n  N'écris cette ligne qu'une fois.\n",
         "unknown", "interactive"},
        {"codex's empty composer over its footer", "› \n\n  stub-model default · /tmp/x\n", "ready", "ready"},
        {"claude's empty composer", "────\n❯ \n────\n  ⏵⏵ auto mode on\n", "ready", "ready"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify_tmux_client("unknown", c.screen, c.screen, ComposerReading::Text).state, c.text_state) << c.name;
        EXPECT_EQ(classify_tmux_client("unknown", c.screen, c.screen, ComposerReading::View).state, c.view_state)
            << c.name;
    }
}

TEST(ClassifyTmuxClient, TrustDialogAboveThePromptCountsWithinSixteenLines) {
    const std::string dialog = "Do you trust the contents of this directory?\n› 1. Yes, continue\n  2. No, quit\n";
    EXPECT_EQ(classify_tmux_client("codex", dialog + "\n› \n").state, "trust_dialog");
    EXPECT_EQ(classify_tmux_client("codex", dialog + std::string(20, '\n') + "› \n? for shortcuts\n").state, "ready");
}

TEST(ClassifyTmuxClient, LoadingModelMeansStartingOnlyOnTheLastModelLine) {
    EXPECT_EQ(classify_tmux_client("codex", "› \nmodel: gpt-5 high\n? for shortcuts\nmodel: loading\n").state,
              "starting");
    EXPECT_EQ(classify_tmux_client("codex", "model: loading\n› \nmodel: gpt-5 high\n? for shortcuts\n").state,
              "ready");
}

TEST(ClassifyTmuxClient, AttachesTheObservedProfileWhateverTheState) {
    const auto busy = classify_tmux_client("codex", read_file(fixture("screens/codex_busy.txt")));
    EXPECT_EQ(busy.state, "busy");
    EXPECT_EQ(busy.profile.identity(), "openai:codex-cli:codex:gpt-5-codex:high");
    const auto empty = classify_tmux_client("unknown", "");
    EXPECT_EQ(empty.profile.model_id, std::nullopt);
    EXPECT_EQ(empty.profile.identity(), "unknown:unknown:unknown:unknown:default");
}

TEST(OfficialClientPlaceholder, RecognisesTheBuiltInHints) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"Use /skills to list available skills", true},
        {"  run /review on my current changes ", true},
        {"Explain this codebase", true},
        {"type a message", true},
        {"Ask Codex anything", true},
        {"Ask Codex to do anything", true},
        {"Ask me anything…", true},
        {"Ask me anything...", true},
        {"Ask me anything about the tests", false},
        {"Try \"fix lint errors\"", true},
        {"try “add a test”", true},
        {"Try fix", false},
        {"try'x'", false},
        {"edit @filename please", true},
        {"explain this codebase now", false},
        {"", false},
        {"corrige le test", false},
    };
    for (const auto& [hint, expected] : cases) EXPECT_EQ(is_official_client_placeholder(hint), expected) << hint;
}

TEST(OfficialWorkerIdleScreen, OnlyTheZudarClientInAutoMode) {
    const std::string idle = read_file(fixture("screens/zudar_auto_idle.txt"));
    EXPECT_TRUE(official_worker_idle_screen("zudar", idle));
    EXPECT_TRUE(official_worker_idle_screen("ZUDAR", idle));
    EXPECT_FALSE(official_worker_idle_screen("codex", idle));
    EXPECT_FALSE(official_worker_idle_screen("zudar", "❯\n? for shortcuts\n"));
    EXPECT_FALSE(official_worker_idle_screen("zudar", "│ ❯\nauto mode on\n"));
    // Both lines must lie among the last 12.
    EXPECT_FALSE(official_worker_idle_screen("zudar", "❯\n" + std::string(12, '\n') + "auto mode on\n"));
    EXPECT_TRUE(official_worker_idle_screen("zudar", "❯\n" + std::string(10, '\n') + "AUTO MODE ON\n"));
}

// vorlane's own headers at the start of a composer, as written or as grok
// cuts them into its first column (a bar may hide the cell's last
// character); quoted by a person, or too short to tell, they are not.
TEST(VorlanePromptHead, KnowsItsHeadersAsClientsDrawThem) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"[VORLANE PILOT m1-t1-a1 · tour 1/5]", true},
        {"[VORLANE · CONTRIBUTION D'ÉQUIPE]", true},
        {"  [VORLANE · CONTRIBUTION D'ÉQUIPE] suite", true},
        {"[VORLANE │Équipe :│Tâche : Avis sur││Ton rôle", true},
        {"[VORLA│Équipe│Tâche :    │Ton rôle :", true},
        {"[VORLANE│Équipe │Tâche : Avis", true},
        {"[VOR│Équipe", false},
        {"[VORLANE", false},
        {"relis [VORLANE PILOT r-1 · tour 1/3]", false},
        {"relis │[VORLANE", false},
        {"[Pasted text #1 +6 lines]", false},
    };
    for (const auto& [head, own] : cases) EXPECT_EQ(is_vorlane_prompt_head(head), own) << head;
}


// vorlane's prompt as each client draws it in its composer, against the
// prompt vorlane recorded: the composer is vorlane's only while it holds all
// of that prompt and nothing a person added before, inside or after it.
std::string team_prompt_of(std::string_view task) {
    return "[VORLANE · CONTRIBUTION D'ÉQUIPE]\nÉquipe : codex, zudar, grok\nTâche : " + std::string(task) +
           "\n\nTon rôle : Propose une implémentation concrète et détecte les raccourcis fragiles.\nDans ce mode, ne "
           "modifie aucun fichier et ne lance aucune commande. Réponds directement dans cette session avec une "
           "contribution autonome, concrète et concise en français.\nTermine par une ligne de contrôle sans Markdown "
           "ni backticks. Forme-la en collant sans espace le préfixe [VORLANE_REPONSE_ puis le suffixe "
           "FIN_123456789]. N'écris cette ligne qu'une fois.";
}

const std::string PILOT_PROMPT =
    "[VORLANE PILOT m1-t1-a1 · tour 1/5]\nDossier de travail obligatoire : /tmp/x\nObjectif borné : APPEND "
    "src/a.txt un\nChemins modifiables uniquement : src\nCritère objectif : test -s src/a.txt\nTravaille "
    "uniquement dans le projet déjà ouvert. Termine ce tour quand le critère peut passer.";

// An objective of `size` bytes: `opening`, then numbered words.
std::string words_up_to(std::string text, std::size_t size) {
    for (int i = 0; text.size() < size; ++i) text += " mot" + std::to_string(i);
    return text;
}

const std::string EMOJI_PROMPT =
    "[VORLANE PILOT r-reste · tour 1/3]\nDossier de travail obligatoire : /tmp/x\nObjectif borné : PROMPT-RESTANT "
    "🚀🧪👩‍💻 fusée\nChemins modifiables uniquement : src/\nCritère objectif : test -f src/a\nTravaille uniquement "
    "dans le projet déjà ouvert.";

// 👨‍👩‍👧‍👦 takes more bytes than tmux keeps in a cell: it draws it cut short.
const std::string FAMILY_PROMPT =
    "[VORLANE PILOT r-reste · tour 1/3]\nDossier de travail obligatoire : /tmp/x\nObjectif borné : RANG-2 ajoute une "
    "ligne 👨‍👩‍👧‍👦 famille\nChemins modifiables uniquement : src/\nCritère objectif : test -f src/a\nTravaille "
    "uniquement dans le projet déjà ouvert.";

const std::string FAMILY_RUN_PROMPT =
    "[VORLANE PILOT p1797293971991912065 · tour 1/1]\nDossier de travail obligatoire : "
    "/tmp/vorlane-test-810859b0e42a409c\nObjectif borné : RANG-13 ajoute une ligne 👨‍👩‍👧‍👦 famille\nChemins "
    "modifiables uniquement : src/\nCritère objectif : test -f src/RANG-13.txt\nTravaille uniquement dans le projet "
    "déjà ouvert. Termine ce tour quand le critère peut passer.";

const std::string EMOJI_WIDE_PROMPT =
    "[VORLANE PILOT r-reste · tour 1/3]\nDossier de travail obligatoire : /tmp/x\nObjectif borné : " +
    words_up_to("PROMPT-RESTANT 👩‍💻 w00000", 2400) +
    "\nChemins modifiables uniquement : src/\nCritère objectif : test -f src/a\nTravaille uniquement dans le projet "
    "déjà ouvert. Ne te contente pas d'observer ni de declarer already_green.";

TEST(ComposerPrompt, OnlyVorlanesWholePromptWithNothingElse) {
    const std::string team = team_prompt_of("Avis sur une page statique PROMPT-RESTANT");
    const std::string team_resumed = team_prompt_of("Avis sur une page statique (reprise apres arret)");
    const std::string codex = read_file(fixture("screens/real/codex-unsent-team-80x24.txt"));
    const std::string emoji = read_file(fixture("screens/real/grok-unsent-pilot-emoji-80x24.txt"));
    const std::string emoji_wide = read_file(fixture("screens/real/grok-unsent-pilot-emoji-200x45.txt"));
    const std::string family_codex = read_file(fixture("screens/real/codex-unsent-pilot-family-80x24.txt"));
    const std::string family_grok = read_file(fixture("screens/real/grok-unsent-pilot-family-80x24.txt"));
    const std::string family_apart = read_file(fixture("screens/real/grok-unsent-pilot-family-apart-80x24.txt"));
    const std::string last_row = "  FIN_123456789]. N'écris cette ligne qu'une fois.";
    ASSERT_NE(codex.find(last_row), std::string::npos);
    const auto with = [&](std::string_view row, std::string changed) {
        return text::replace_all(codex, row, changed);
    };
    // The same end, written again by a person after the prompt.
    const std::string same_end = " N'écris cette ligne qu'une fois.";
    struct Case {
        std::string name, screen, prompt;
        bool own;
    };
    const std::vector<Case> cases = {
        {"codex", codex, team, true},
        {"codex, words after", with(last_row, last_row + " et mon ajout"), team, false},
        {"codex, the same end after", with(last_row, last_row + same_end), team, false},
        {"codex, a line after", with(last_row, last_row + "\n  et mon ajout"), team, false},
        {"codex, a line after ending the same", with(last_row, last_row + "\n " + same_end), team, false},
        {"codex, words inside", with("  Équipe : codex,", "  Équipe : moi et codex,"), team, false},
        {"codex, words before", with("› [VORLANE", "› ceci [VORLANE"), team, false},
        {"codex, a word missing", with("  fragiles.", "  "), team, false},
        {"codex, another prompt", codex, team_resumed, false},
        {"codex, a prompt that goes on", codex, team + " Et encore.", false},
        {"codex, no prompt", codex, "", false},
        {"grok 160x45", read_file(fixture("screens/real/grok-unsent-team-160x45.txt")), team_resumed, true},
        {"grok 80x24", read_file(fixture("screens/real/grok-unsent-team-80x24.txt")), team_resumed, true},
        {"grok 80x24, another prompt", read_file(fixture("screens/real/grok-unsent-team-80x24.txt")), team, false},
        {"grok pilot 80x24", read_file(fixture("screens/real/grok-unsent-pilot-80x24.txt")), PILOT_PROMPT, true},
        // grok goes on in the prompt's last column with what a person types.
        {"grok, words after", read_file(fixture("screens/real/grok-unsent-pilot-typed-after-80x24.txt")),
         PILOT_PROMPT, false},
        {"a person's draft", read_file(fixture("screens/real/claude-draft.txt")), team, false},
        // grok counts 👩‍💻 four cells wide, tmux draws it in two: the rest of
        // its row is drawn two cells to the left of where grok laid it out.
        {"grok, a joined emoji", emoji, EMOJI_PROMPT, true},
        {"grok, a joined emoji, a word changed", text::replace_all(emoji, "fusé", "fusil"), EMOJI_PROMPT, false},
        {"grok, a joined emoji, a word after it", text::replace_all(emoji, "fusé : src/", "fuséX: src/"),
         EMOJI_PROMPT, false},
        // At 200 columns grok wraps the emoji's column by one count and lays
        // it out by the other: the column runs three cells past its end, and
        // its bar and the next column hide "t7" of "mot7".
        {"grok 200 columns, a joined emoji in 2.4 KB", emoji_wide, EMOJI_WIDE_PROMPT, true},
        {"grok 200 columns, a word before the hidden cells changed", text::replace_all(emoji_wide, "mot6 mo│", "mot6 mX│"),
         EMOJI_WIDE_PROMPT, false},
        {"grok 200 columns, a word of the next row changed", text::replace_all(emoji_wide, "mot8 mot9", "mot8 motX"),
         EMOJI_WIDE_PROMPT, false},
        {"grok 200 columns, another objective", emoji_wide,
         text::replace_all(EMOJI_WIDE_PROMPT, "mot7 ", "mot7 mot7bis "), false},
        // tmux keeps 👨‍👩‍👧 and a dangling joiner of 👨‍👩‍👧‍👦: the run of emoji stands
        // for the prompt's, the words around it do not.
        {"codex, a joined emoji cut short", family_codex, FAMILY_PROMPT, true},
        {"codex, a joined emoji cut short, a word after it changed",
         text::replace_all(family_codex, " famille", " familles"), FAMILY_PROMPT, false},
        {"codex, a joined emoji cut short, without it", family_codex,
         text::replace_all(FAMILY_PROMPT, "👨‍👩‍👧‍👦 ", ""), false},
        {"grok, a joined emoji cut short", family_grok, FAMILY_PROMPT, true},
        {"grok, a joined emoji cut short, a word after it changed",
         text::replace_all(family_grok, "famille  ", "familial "), FAMILY_PROMPT, false},
        // Laid out by a vorlane run, grok's sequence is drawn apart: 👨‍👩 in
        // its column, a joiner of it at the end of the last column's row.
        {"grok, a joined emoji drawn apart", family_apart, FAMILY_RUN_PROMPT, true},
        {"grok, a joined emoji drawn apart, a word after the joiner", text::replace_all(family_apart, "le‍│", "la‍│"),
         FAMILY_RUN_PROMPT, false},
    };
    for (const auto& c : cases) EXPECT_EQ(composer_prompt(c.screen, c.prompt).has_value(), c.own) << c.name;

    // Where codex's prompt ends: the row of its last character and the
    // column past it, for the cursor.
    const auto where = composer_prompt(codex, team);
    ASSERT_TRUE(where && where->end_row);
    const auto rows = text::lines(codex);
    ASSERT_LT(*where->end_row, rows.size());
    EXPECT_EQ(rows[*where->end_row], last_row);
    EXPECT_EQ(where->end_column, text::char_count(last_row));

    // While it is erased from its end, what is left is a beginning of it.
    const std::string cut = with(last_row, "  FIN_123456789]. N'écris");
    EXPECT_FALSE(composer_prompt(cut, team).has_value());
    EXPECT_TRUE(composer_holds_prompt_start(cut, team));
    EXPECT_FALSE(composer_holds_prompt_start(with(last_row, "  FIN_123456789]. N'écris pas"), team));
    EXPECT_FALSE(composer_holds_prompt_start(with("  Équipe : codex,", "  Équipe : moi,"), team));
}

// What a paste or a clearing cut short leaves: a beginning of vorlane's
// prompt from its header on, at any width, is vorlane's; a person's words
// that match a piece of it further on, or a beginning with words of their
// own after it, are not.
TEST(ComposerPrompt, ABeginningFromItsHeaderOnIsVorlanes) {
    const std::string team = team_prompt_of("Avis sur une page statique PROMPT-RESTANT");
    const std::string header = "[VORLANE · CONTRIBUTION D'ÉQUIPE]";
    // The composer as codex draws a text `width` columns wide, cut anywhere
    // in a line: the glyph on its first row, two spaces under it, the
    // client's footer below a blank row.
    const auto composer = [](std::string_view text, std::size_t width) {
        std::string out = "\n\n";
        bool first = true;
        for (std::string_view line : text::lines(text)) {
            std::string rest(line);
            do {
                const std::string row = text::take_chars(rest, width - 2);
                rest.erase(0, row.size());
                out += (first ? "› " : "  ") + row + "\n";
                first = false;
            } while (!rest.empty());
        }
        if (text.ends_with('\n')) out += "  \n";
        return out + "\n  stub-model default · /tmp/x\n";
    };
    const auto upto = [&](std::string_view end) { return team.substr(0, team.find(end) + end.size()); };
    const std::string three_lines = upto("PROMPT-RESTANT");
    struct Case {
        std::string name, composer;
        bool own;
    };
    std::vector<Case> cases;
    for (std::size_t width : {30, 80, 160}) {
        const std::string at = " at " + std::to_string(width) + " columns";
        cases.push_back({"its header" + at, composer(header, width), true});
        cases.push_back({"its first lines" + at, composer(three_lines, width), true});
        cases.push_back({"cut inside a line" + at, composer(upto("Ton rôle : Propose une"), width), true});
        cases.push_back({"cut just after a line break" + at, composer(three_lines + "\n", width), true});
        cases.push_back({"its first lines and words" + at, composer(three_lines + " et mes mots", width), false});
        cases.push_back({"its first lines and a line" + at, composer(three_lines + "\nmes mots", width), false});
    }
    const std::vector<Case> more = {
        {"a middle piece", composer("Équipe : codex, zudar, grok\nTâche : Avis sur", 80), false},
        {"the end of it", composer("FIN_123456789]. N'écris cette ligne qu'une fois.", 80), false},
        {"its first word", composer("[VORLANE", 80), false},
        {"a piece of its header", composer("CONTRIBUTION D'ÉQUIPE]", 80), false},
        {"a word changed", composer(text::replace_all(three_lines, "zudar", "moi"), 80), false},
        {"another prompt's beginning", composer(team_prompt_of("Autre chose"), 80), false},
    };
    cases.insert(cases.end(), more.begin(), more.end());
    for (const auto& c : cases) {
        const auto where = composer_own_prompt(c.composer, team);
        EXPECT_EQ(where.has_value(), c.own) << c.name << "\n" << c.composer;
        if (where) {
            EXPECT_FALSE(where->whole) << c.name;
        }
        EXPECT_FALSE(composer_prompt(c.composer, team).has_value()) << c.name;
    }

    // Where a beginning ends: its last row, and for one cut just after a
    // line break, the empty line below it (the cursor's place).
    const std::string cut = composer(three_lines + "\n", 80);
    const auto where = composer_own_prompt(cut, team);
    ASSERT_TRUE(where && where->end_row);
    EXPECT_EQ(text::lines(cut)[*where->end_row], "  Tâche : Avis sur une page statique PROMPT-RESTANT");
    EXPECT_GE(where->empty_rows_after, 1u);
    const auto whole = composer_own_prompt(composer(team, 80), team);
    ASSERT_TRUE(whole);
    EXPECT_TRUE(whole->whole);
    EXPECT_EQ(whole->empty_rows_after, 0u);

    // The real clients' screens of a whole prompt, against a record that
    // goes on after it: a beginning, grok's columns and joined emoji included.
    const std::string more_lines = "\nUne ligne de plus.";
    struct Screen {
        std::string file, prompt;
        bool own;
    };
    const std::vector<Screen> screens = {
        {"codex-unsent-team-80x24", team, true},
        {"grok-unsent-pilot-80x24", PILOT_PROMPT, true},
        {"grok-unsent-pilot-emoji-80x24", EMOJI_PROMPT, true},
        {"grok-unsent-pilot-emoji-200x45", EMOJI_WIDE_PROMPT, true},
        {"grok-unsent-pilot-typed-after-80x24", PILOT_PROMPT, false},
    };
    for (const auto& c : screens) {
        const std::string screen = read_file(fixture("screens/real/" + c.file + ".txt"));
        const auto own = composer_own_prompt(screen, c.prompt + more_lines);
        EXPECT_EQ(own.has_value(), c.own) << c.file;
        if (own) {
            EXPECT_FALSE(own->whole) << c.file;
        }
    }
}

// A composer whose first row is beyond the pane's history: grok's box of a
// 20 KB objective, its last rows (the hundreds of blank ones grok leaves
// under the text shortened), and codex's rows of a prompt's end. What
// can be seen is vorlane's when it holds nothing but the end of the prompt
// recorded, down to the composer's end.
TEST(ComposerPrompt, WhatCanBeSeenOfAComposerOutOfSight) {
    const std::string grok = read_file(fixture("screens/real/grok-unsent-pilot-20kb-tail-80x24.txt"));
    const std::string pilot = "[VORLANE PILOT p1 · tour 1/1]\nDossier de travail obligatoire : /tmp/x\nObjectif borné : "
                              "RANG-3 " + words_up_to("ajoute une ligne", 20000) +
                              "\nChemins modifiables uniquement : src/\nCritère objectif : test -f src/RANG-3.txt"
                              "\nTravaille uniquement dans le projet déjà ouvert. Termine ce tour quand le critère "
                              "peut passer.";
    const std::string codex = "  fin7 fin8 fin9\n  Travaille uniquement dans le projet.\n\n  stub-model default\n";
    const std::string codex_prompt = "[VORLANE PILOT p1 · tour 1/1]\nObjectif borné : " + words_up_to("un", 400) +
                                     " fin7 fin8 fin9\nTravaille uniquement dans le projet.";
    ASSERT_NE(grok.find("mot2634"), std::string::npos);
    struct Case {
        std::string name, rows, prompt;
        bool own;
    };
    const std::vector<Case> cases = {
        {"grok", grok, pilot, true},
        {"grok, a word of a person's in sight", text::replace_all(grok, "mot2634", "bonjour"), pilot, false},
        {"grok, another objective", grok, text::replace_all(pilot, "mot2634 ", ""), false},
        {"grok, no bottom border", grok.substr(0, grok.find("╰")), pilot, false},
        {"codex", codex, codex_prompt, true},
        {"codex, words after the end", text::replace_all(codex, "projet.", "projet. et moi"), codex_prompt, false},
        {"codex, a prompt that goes on", codex, codex_prompt + " Et encore.", false},
        {"no prompt", grok, "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(composer_tail_of_prompt(c.rows, c.prompt), c.own) << c.name;
}

TEST(ComposerPrompt, FoldedPastes) {
    const std::string codex = read_file(fixture("screens/real/codex-unsent-team-80x24.txt"));
    const std::string folded = "╭────╮\n❯ [Pasted text #1 +6 lines]\n────────\n  ⏵⏵ auto mode on\n";
    // codex at 30 columns wraps its folded form over two rows.
    const std::string narrow = read_file(fixture("screens/real/codex-unsent-folded-30x24.txt"));
    const std::string wrapped_end = "  chars]\n";
    ASSERT_NE(narrow.find(wrapped_end), std::string::npos);
    const std::vector<std::pair<std::string, std::string>> not_folded = {
        {"words after it", text::replace_all(folded, "lines]", "lines] et mon ajout")},
        {"a whole prompt", codex},
        {"wrapped, words after it", text::replace_all(narrow, wrapped_end, "  chars] et mon ajout\n")},
        {"wrapped, a row after it", text::replace_all(narrow, wrapped_end, wrapped_end + "  et mon ajout\n")},
        {"wrapped, its end missing", text::replace_all(narrow, wrapped_end, "  chars\n")},
    };
    EXPECT_TRUE(composer_holds_folded_paste(folded));
    EXPECT_TRUE(composer_holds_folded_paste(narrow));
    for (const auto& [name, screen] : not_folded) EXPECT_FALSE(composer_holds_folded_paste(screen)) << name;
}

}  // namespace
}  // namespace vorlane::pilot

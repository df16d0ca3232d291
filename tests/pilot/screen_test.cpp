#include "pilot/screen.hpp"

#include <gtest/gtest.h>

#include "support/fixtures.hpp"

namespace vorlane::pilot {
namespace {

using testing::fixture;
using testing::read_file;

const std::string READY = "client prêt pour consultation";
const std::string READY_WRITE = "client prêt pour consultation et construction";
const std::string CHOICE = "un choix humain est ouvert dans le client";
const std::string DRAFT = "un brouillon humain est présent dans le compositeur";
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
        // A numbered menu entry after the glyph is not the composer: the search
        // goes on upwards and the busy line between them counts.
        {"menu entry", "› \n  thinking...\n❯ 1. Continuer", {"busy", "le client traite déjà une demande", false, false}},
        {"two-digit menu entry", "› \n  thinking...\n❯ 10. Continuer",
         {"busy", "le client traite déjà une demande", false, false}},
        {"not a menu entry", "› \n  thinking...\n❯ 1a. Continuer", {"interactive", DRAFT, false, false}},
        {"lone full stop", "› \n  thinking...\n❯ .", {"interactive", DRAFT, false, false}},
        {"boxed composer", "╭──╮\n│ ❯ répare le build │\n╰──╯", {"ready", READY, true, false}},
        {"placeholder", "› Type a message", {"ready", READY, true, false}},
        {"placeholder any case", "› TYPE A MESSAGE\n", {"ready", READY, true, false}},
        {"curly quote hint", "❯ Try “refactor this”", {"ready", READY, true, false}},
        {"file hint", "› mention @filename to add it", {"ready", READY, true, false}},
        {"half-typed instruction", "› corrige le tes", {"interactive", DRAFT, false, false}},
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

}  // namespace
}  // namespace vorlane::pilot

// Worker sessions of the official clients: launched by path with a profile,
// sealed with the two pane options, recognised again, confirmed on screen and
// interrupted. Stand-in clients named claude, codex and grok run on a private
// tmux server.
#include "pilot/worker_profiles.hpp"

#include <gtest/gtest.h>

#include "pilot/launch_flags.hpp"
#include "pilot/tmux_pane.hpp"
#include "support/fixtures.hpp"
#include "support/stand_in_clients.hpp"
#include "support/text.hpp"

namespace vorlane::pilot {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WorkerProfiles : public ::testing::Test {
protected:
    // Asks tmux for the value set on the pane itself (-p), without its name (-v), and trims the
    // line end. The exit status is not looked at, so an option that is not set on the pane reads
    // as an empty string.
    std::string option(const std::string& target, const std::string& name) {
        const auto r = testing::run_program("tmux", {"show-options", "-p", "-v", "-t", target, name});
        return std::string(text::trim(r.out));
    }
    // tmux prints one name per line, so the line count is the session count; the tests use it to
    // show that a second launch opened nothing.
    std::size_t sessions() {
        const std::string listed = tmux_.tmux({"list-sessions", "-F", "#{session_name}"});
        return text::lines(listed).size();
    }

    testing::PrivateTmux tmux_;
    testing::StandInClients clients_;
    testing::TempDir folder_;
};

// A plain TEST without the fixture: no private server is started, since each of these values has
// to be refused or formatted without one.
TEST(WorkerProfileValues, KeysAndMarkersAreCheckedBeforeTmuxIsCalled) {
    // Key names are matched with their case: "enter" is refused here, while "Enter" on the next
    // line gets past the key check and fails on its target instead.
    for (const std::string key : {"C-c", "enter", ""}) EXPECT_EQ(send_tmux_key("%1", key).error(), "touche tmux non autorisée");
    EXPECT_EQ(send_tmux_key("bad target", "Enter").error(), "cible tmux invalide");
    // The marker is model:mode, with "default" for a part that was not given. An absent mode and
    // an empty one differ: the first gives "default", the last line's empty one is an error.
    EXPECT_EQ(execution_profile_marker(std::nullopt, std::nullopt), "default:default");
    EXPECT_EQ(execution_profile_marker("gpt-5.2", std::nullopt), "gpt-5.2:default");
    EXPECT_EQ(execution_profile_marker(std::nullopt, "high"), "default:high");
    // One model per reason for refusal: too long at 97 characters, a space, a slash.
    for (const std::string& model : {std::string(97, 'm'), std::string("a b"), std::string("a/b")})
        EXPECT_EQ(execution_profile_marker(model, std::nullopt).error(), "modèle de profil invalide");
    EXPECT_EQ(execution_profile_marker(std::nullopt, "").error(), "mode de profil invalide");
}

TEST_F(WorkerProfiles, LaunchRefusesBadNamesPathsAndFolders) {
    const std::string codex = clients_.path("codex").string();
    const std::string folder = folder_.path().string();
    testing::TempDir spaced_parent;
    const fs::path spaced = spaced_parent / "un dossier";
    fs::create_directories(spaced);
    // A real copy of the client, so that this case is refused for the space in its path and not
    // because the file is missing.
    fs::copy_file(codex, spaced / "codex");
    struct Case {
        std::string session, client, dir, error;
    } cases[] = {
        {"", codex, folder, "nom de session tmux invalide"},
        {"a b", codex, folder, "nom de session tmux invalide"},
        {"a.b", codex, folder, "nom de session tmux invalide"},
        {"a:b", codex, folder, "nom de session tmux invalide"},
        {"w", "codex", folder, "client officiel introuvable"},
        {"w", folder + "/absent", folder, "client officiel introuvable"},
        {"w", (spaced / "codex").string(), folder, "chemin du client incompatible avec le lanceur borné"},
        {"w", codex, "relatif", "dossier de session invalide"},
        {"w", codex, codex, "dossier de session invalide"},
    };
    // Each row spoils one input and keeps the others valid, so the error shows which check spoke.
    // The dot and the colon are refused in a session name because tmux uses them to separate
    // window and pane in a target. The last row passes an existing file where a folder is needed.
    for (const auto& c : cases) {
        auto launched = launch_tmux_client(c.session, "codex", c.client, c.dir);
        ASSERT_FALSE(launched) << c.session << " " << c.client;
        EXPECT_EQ(launched.error(), c.error);
    }
    EXPECT_EQ(launch_tmux_client("w", "kimi", codex, folder).error(),
              "aucun profil worker lecture/écriture n'est défini pour cet agent");
}

TEST_F(WorkerProfiles, ALaunchedWorkerIsSealedAndFoundAgainButNeverReplaced) {
    // The agent is given as "Codex", yet the seal below reads "write:codex": its name is brought
    // to lower case before it is stored.
    auto pane = launch_tmux_client_profile("vorlane-codex-worker", "Codex", clients_.path("codex").string(),
                                           folder_.path().string(), "gpt-5.2", "high");
    ASSERT_TRUE(pane) << pane.error();
    EXPECT_TRUE(pane->pane_id.starts_with("%"));
    EXPECT_TRUE(pane->target.starts_with("vorlane-codex-worker:"));
    EXPECT_EQ(option(pane->pane_id, "@vorlane_worker"), "write:codex");
    EXPECT_EQ(option(pane->pane_id, "@vorlane_execution_profile"), "gpt-5.2:high");
    EXPECT_EQ(tmux_execution_profile_matches(pane->pane_id, "gpt-5.2", "high"), true);
    // An absent model and mode stand for the default profile, not for any profile, so they do not
    // match a pane sealed gpt-5.2:high.
    EXPECT_EQ(tmux_execution_profile_matches(pane->pane_id, std::nullopt, std::nullopt), false);

    // The client runs as a write worker with the requested profile.
    const std::string screen = tmux_.wait_for(pane->pane_id, "gpt-5.2 high");
    EXPECT_NE(screen.find("gpt-5.2 high"), std::string::npos) << screen;
    // The seal records what was asked for; this call checks that the client's screen shows it too.
    auto ready = wait_for_execution_profile(pane->pane_id, "codex", "gpt-5.2", "high", 10s);
    ASSERT_TRUE(ready) << ready.error();
    EXPECT_TRUE(ready->managed_worker);
    EXPECT_TRUE(ready->write_ready);

    // Same session name and same profile: the launch hands back the existing pane instead of
    // starting a second client. The next launch changes the model alone, to gpt-5.3, and is
    // refused.
    auto again = launch_tmux_client_profile("vorlane-codex-worker", "codex", clients_.path("codex").string(),
                                            folder_.path().string(), "gpt-5.2", "high");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->pane_id, pane->pane_id);
    EXPECT_EQ(sessions(), 1u);
    EXPECT_EQ(launch_tmux_client_profile("vorlane-codex-worker", "codex", clients_.path("codex").string(),
                                         folder_.path().string(), "gpt-5.3", "high")
                  .error(),
              "une session homonyme existe avec un autre profil Vorlane ; ferme-la avant de la recréer");
    EXPECT_EQ(sessions(), 1u);
}

// A grok client like today's grok-cli: its help lists --model only, and any
// other option makes it exit at once with commander's message.
const std::string TODAYS_GROK = R"(case "$1" in --help)
  printf '%s\n' 'Usage: grok [options]' '' 'Options:' '  -m, --model <model>  AI model to use' \
    '  -h, --help           display help for command'
  exit 0;;
esac
for a in "$@"; do case "$a" in --model) ;; --*) echo "error: unknown option '$a'"; exit 1;; esac; done
stand_in "$@")";

TEST_F(WorkerProfiles, AClientGetsOnlyTheOptionsItsHelpLists) {
    // Called with "--model grok-4", the script lets --model through, ignores grok-4 because it
    // does not begin with dashes, and reaches stand_in. With --permission-mode in the command it
    // would print the unknown option error and exit 1, so a launch that passed an unlisted option
    // would fail here.
    clients_.script("grok", TODAYS_GROK);
    const std::string grok = clients_.path("grok").string();
    // As a write worker it would ask before every command: refused, nothing started.
    auto refused = launch_tmux_client_profile("vorlane-grok-worker", "grok", grok, folder_.path().string(), "grok-4",
                                              std::nullopt, /*write_required=*/true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "grok ne peut pas servir de worker d'écriture : le client installé n'accepte aucune option "
              "d'approbation automatique (--permission-mode, --always-approve) et demanderait l'accord d'une "
              "personne avant chaque commande ; worker non démarré");
    // The "=" asks tmux for this exact name; without it a session whose name merely begins so
    // would match. Status 1 means that there is none.
    EXPECT_EQ(testing::run_program("tmux", {"has-session", "-t", "=vorlane-grok-worker"}).status, 1);

    // Opened for consultations, it starts with the model, and nothing else.
    auto pane = launch_tmux_client_profile("vorlane-grok-worker", "grok", grok, folder_.path().string(), "grok-4",
                                           std::nullopt);
    ASSERT_TRUE(pane) << pane.error();
    // The seal is written although this launch did not require writing: it names the agent the
    // pane was launched for and does not promise that the client can write unasked.
    EXPECT_EQ(option(pane->pane_id, "@vorlane_worker"), "write:grok");
    // tmux keeps the command the pane was started with. Comparing its end, from the client's path
    // on, shows that nothing follows the model.
    const std::string started =
        tmux_.tmux({"display-message", "-p", "-t", pane->pane_id, "#{pane_start_command}"});
    EXPECT_TRUE(text::trim(started).ends_with(grok + " --model grok-4")) << started;
    tmux_.wait_for(pane->pane_id, "grok-4");
    // Its pane no longer outlives the client: a later exit closes it as before.
    EXPECT_EQ(option(pane->pane_id, "remain-on-exit"), "");

    // A mode the client has no option for could never show: refused.
    EXPECT_EQ(launch_tmux_client_profile("g2", "grok", grok, folder_.path().string(), std::nullopt, "high").error(),
              "le client installé n'accepte pas l'option --reasoning-effort : le mode high ne peut pas lui être "
              "demandé");
}

TEST_F(WorkerProfiles, AClientThatExitsAtStartFailsTheLaunchWithItsOwnWords) {
    struct Case {
        std::string client, body, error;
    };
    // Each body answers --help first, because the launcher reads the options from there before it
    // starts the client. In the codex case the message has two lines, a blank one, then a help
    // line: the expected error joins the first two with a space and drops what follows the blank.
    const std::vector<Case> cases = {
        // Its help lists an option that it then refuses.
        {"grok",
         "[ \"$1\" = --help ] && { echo '  --always-approve'; echo '  --model <m>'; exit 0; }\n"
         "echo \"error: unknown option '--always-approve'\"; exit 1",
         "le client grok s'est arrêté dès son démarrage (code 1) : error: unknown option '--always-approve'"},
        // A missing key, said on standard error over several lines.
        {"codex",
         "[ \"$1\" = --help ] && { echo '  --sandbox <s>'; exit 0; }\n"
         "printf 'Erreur : clé API absente\\n  définis OPENAI_API_KEY\\n\\nAide : codex --help\\n' >&2; exit 3",
         "le client codex s'est arrêté dès son démarrage (code 3) : Erreur : clé API absente définis "
         "OPENAI_API_KEY"},
        {"claude", "[ \"$1\" = --help ] && { echo '  --permission-mode <m>'; exit 0; }\nexit 2",
         "le client claude s'est arrêté dès son démarrage (code 2) sans rien afficher"},
    };
    for (const auto& c : cases) {
        clients_.script(c.client, c.body);
        // The claude program serves the agent zudar, so the session is called w-zudar while the
        // expected error still names the program, claude.
        const std::string agent = c.client == "claude" ? "zudar" : c.client;
        auto launched = launch_tmux_client("w-" + agent, agent, clients_.path(c.client).string(), folder_.path().string());
        ASSERT_FALSE(launched) << c.client;
        // The exit code is there when tmux has reaped the client in time (on
        // a busy machine it may not have); the rest always is.
        std::string without_code = c.error;
        // Cuts from the space before the bracket through the closing bracket: "démarrage (code 1)
        // : error" becomes "démarrage : error". Each expected error in the table must hold a "
        // (code " part for this to work.
        const auto code = without_code.find(" (code ");
        without_code.erase(code, without_code.find(')', code) + 1 - code);
        EXPECT_TRUE(launched.error() == c.error || launched.error() == without_code) << launched.error();
        // The dead pane's session is closed.
        EXPECT_EQ(testing::run_program("tmux", {"has-session", "-t", "=w-" + agent}).status, 1) << c.client;
    }
}

TEST_F(WorkerProfiles, AnUnsealedPaneMatchesOnlyTheDefaultProfile) {
    // Started through tmux directly and not by the launcher, so the pane carries neither of the
    // two worker options.
    tmux_.new_session("manuel", clients_.command("grok", {}, folder_.path()));
    const std::string pane = testing::pane_id_of(tmux_, "manuel");
    EXPECT_EQ(tmux_execution_profile_matches(pane, std::nullopt, std::nullopt), true);
    EXPECT_EQ(tmux_execution_profile_matches(pane, "grok-4", std::nullopt), false);
    EXPECT_EQ(tmux_worker_profile_matches(pane, "grok"), false);
    // Spaces and capitals around the agent's name are dropped before sealing, as the match on
    // "grok" in the next line shows.
    ASSERT_TRUE(mark_tmux_worker_profile(pane, " GROK "));
    EXPECT_EQ(tmux_worker_profile_matches(pane, "grok"), true);
    EXPECT_EQ(mark_tmux_worker_profile(pane, "qwen").error(),
              "aucun profil worker lecture/écriture n'est défini pour cet agent");
}

TEST_F(WorkerProfiles, AClientThatNeverShowsTheModelFailsAtTheDeadlineWithoutAnyKey) {
    const fs::path keys = folder_ / "keys.log";
    // The client shows grok-3 while the test waits for grok-4, so the confirmation can never come
    // and a deadline of 1s is enough.
    tmux_.new_session("lent", clients_.command("grok", {"--model", "grok-3", "--keylog", keys.string()}, folder_.path()));
    const std::string pane = testing::pane_id_of(tmux_, "lent");
    // The log is read once the composer is up, so that what is compared at the end covers the wait
    // alone.
    tmux_.wait_for(pane, "? for shortcuts");
    const std::string before = testing::read_file(keys);
    auto waited = wait_for_execution_profile(pane, "grok", "grok-4", std::nullopt, 1s);
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error(), "le client n'a pas confirmé le modèle et le mode demandés");
    // An unchanged log shows that the wait watched the screen and pressed nothing, even when it
    // gave up.
    EXPECT_EQ(testing::read_file(keys), before);
}

TEST_F(WorkerProfiles, AZudarWorkerIsLaunchedFromTheClaudeClientAndConfirmed) {
    auto pane = launch_tmux_client_profile("vorlane-zudar-worker", "zudar", clients_.path("claude").string(),
                                           folder_.path().string(), "opus", "high");
    ASSERT_TRUE(pane) << pane.error();
    // The agent is asked for as zudar although the program is claude; the model and mode must
    // still be recognised on that client's screen.
    auto ready = wait_for_execution_profile(pane->pane_id, "zudar", "opus", "high", 10s);
    ASSERT_TRUE(ready) << ready.error();
    EXPECT_EQ(ready->profile.model_id, "opus");
    EXPECT_TRUE(ready->write_ready);
}

TEST_F(WorkerProfiles, AnInterruptBringsABusyClientBackToItsComposer) {
    tmux_.new_session("occupe", clients_.command("codex", {}, folder_.path()));
    const std::string pane = testing::pane_id_of(tmux_, "occupe");
    tmux_.wait_for(pane, "? for shortcuts");
    // -l types the text as it is. Enter goes in a call of its own, because with -l tmux would type
    // the word instead of pressing the key.
    tmux_.tmux({"send-keys", "-t", pane, "-l", "SLEEP 60"});
    tmux_.tmux({"send-keys", "-t", pane, "Enter"});
    // Without this wait the interrupt could arrive before the turn has begun and find a client at
    // rest, which is the refusal tested further down.
    tmux_.wait_for(pane, "esc to interrupt");
    auto stopped = TmuxPane(pane).interrupt_active("codex");
    ASSERT_TRUE(stopped) << stopped.error();
    // The screen is captured with no further wait, so interrupt_active must not return success
    // before the composer is back.
    auto screen = TmuxPane::capture(pane);
    ASSERT_TRUE(screen);
    EXPECT_TRUE(classify_tmux_client("codex", *screen).consultation_ready) << *screen;
}

// A client at rest has no turn to stop: the interrupt types nothing into
// it (a person's draft stays whole, and no key that could quit a client
// goes), and says what the pane shows instead of a ready composer.
TEST_F(WorkerProfiles, AnInterruptTypesNothingIntoAClientAtRest) {
    const fs::path keys = folder_.path() / "touches.log";
    tmux_.new_session("repos", clients_.command("codex", {"--keylog", keys.string(), "--draft", "mon brouillon"},
                                                folder_.path()));
    const std::string pane = testing::pane_id_of(tmux_, "repos");
    tmux_.wait_for(pane, "mon brouillon");
    // The log may not exist while no key has been received; a missing file then counts as nothing
    // typed.
    const auto typed = [&] { return fs::exists(keys) ? testing::read_file(keys) : std::string(); };
    const std::string before = typed();
    // The draft is no ready composer, so a client at rest gives an error here and not a success.
    auto stopped = TmuxPane(pane).interrupt_active("codex");
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "codex ne travaille plus, mais son panneau ne montre pas un compositeur prêt : " +
                                   std::string(HUMAN_DRAFT_DETAIL));
    // The log and the screen are both checked: the first shows that no key was sent, the second
    // that the draft is still there.
    EXPECT_EQ(typed(), before);
    EXPECT_NE(tmux_.capture(pane).find("mon brouillon"), std::string::npos);
}

TEST(TmuxProjectId, TheDeepestConfiguredProjectOwnsThePane) {
    testing::TempDir root;
    fs::create_directories(root / "outer" / "inner" / "src");
    const auto profile = [&](std::string id, const fs::path& dir, bool configured) {
        projects::ProjectProfile p;
        p.id = std::move(id);
        p.local_path = dir.string();
        p.configured = configured;
        return p;
    };
    // For a pane in outer/inner/src, all three folders contain it. "found" is the deepest but is
    // not configured, so it is passed over, and "inner" wins over "outer" because its folder lies
    // deeper.
    const std::vector<projects::ProjectProfile> profiles = {
        profile("outer", root / "outer", true), profile("inner", root / "outer" / "inner", true),
        profile("found", root / "outer" / "inner" / "src", false)};
    EXPECT_EQ(tmux_project_id(root / "outer" / "inner" / "src", profiles), "inner");
    // A project's own folder counts as inside it, whereas the root, which merely contains the
    // projects, belongs to none and gives nullopt.
    EXPECT_EQ(tmux_project_id(root / "outer", profiles), "outer");
    EXPECT_EQ(tmux_project_id(root.path(), profiles), std::nullopt);
}

}  // namespace
}  // namespace vorlane::pilot

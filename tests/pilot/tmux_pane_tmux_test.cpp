#include "pilot/tmux_pane.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "pilot/pane_keys.hpp"
#include "pilot/pane_listing.hpp"
#include "pilot/screen.hpp"
#include "support/clock.hpp"
#include "support/fixtures.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace vorlane::pilot {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Short settle and poll values keep the suite quick; the stand-in client
// stays busy for at least 0.4 s per prompt and animates its spinner every
// 0.1 s, so only a heavily loaded machine could starve it for the settle time.
constexpr auto LIMIT = 10s;
constexpr auto SETTLE = 600ms;
constexpr auto POLL = 50ms;

class TmuxPaneTest : public ::testing::Test {
protected:
    testing::PrivateTmux tmux_;
    testing::TempDir work_;

    // Starts the stand-in client as `agent` in session `name` and waits for `needle` on its screen.
    void start(const std::string& name, const std::string& agent, std::vector<std::string> args,
               const std::string& needle = "? for shortcuts") {
        launch(name, agent, std::move(args));
        wait_for(name, needle);
    }
    void launch(const std::string& name, const std::string& agent, std::vector<std::string> args) {
        args.insert(args.end(), {"--log", log(name).string(), "--keylog", keylog(name).string()});
        tmux_.new_session(name, testing::agent_client_command(agent, args, work_.path()));
    }
    void wait_for(const std::string& name, const std::string& needle) {
        const std::string screen = tmux_.wait_for(name, needle);
        ASSERT_NE(screen.find(needle), std::string::npos) << screen;
    }
    fs::path log(const std::string& name) const { return work_ / (name + ".log"); }
    fs::path keylog(const std::string& name) const { return work_ / (name + ".keys"); }

    // The prompts the stand-in received, in order.
    std::vector<std::string> prompts(const std::string& name) const {
        std::vector<std::string> out;
        if (!fs::exists(log(name))) return out;
        const std::string content = testing::read_file(log(name));
        for (auto line : text::lines(content))
            out.push_back(json::parse_strict(line)->at("prompt").get<std::string>());
        return out;
    }
    std::string buffers() { return tmux_.tmux({"list-buffers", "-F", "#{buffer_name}"}); }
    // A paste leaves one buffer behind: the pane's record of the last prompt
    // vorlane typed there.
    void expect_only_record(const std::string& target, const std::string& prompt) {
        const std::string id = tmux_.format(target, "#{pane_id}");
        EXPECT_EQ(buffers(), typed_buffer(id) + "\n");
        EXPECT_EQ(tmux_.tmux({"show-buffer", "-b", typed_buffer(id)}), prompt);
    }
};

TEST_F(TmuxPaneTest, ConnectChecksThatThePaneExistsAndLives) {
    tmux_.new_session("vivant", "sleep 60");
    ASSERT_TRUE(TmuxPane::connect("vivant"));
    auto pane = TmuxPane::connect("vivant:0.0");
    ASSERT_TRUE(pane);
    EXPECT_EQ(pane->target, "vivant:0.0");
    EXPECT_EQ(pane->last_screen, "");

    auto missing = TmuxPane::connect("absent");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("cible tmux introuvable : ")) << missing.error();
    EXPECT_NE(missing.error().find("absent"), std::string::npos) << missing.error();

    tmux_.tmux({"set-option", "-g", "remain-on-exit", "on"});
    tmux_.new_session("mort", "true");
    ASSERT_TRUE(tmux_.wait_for_format("mort", "#{pane_dead}", "1"));
    auto dead = TmuxPane::connect("mort");
    ASSERT_FALSE(dead);
    EXPECT_EQ(dead.error(), "le panneau tmux cible est mort");
}

// No server runs (its socket folder not even made): every road to a pane
// says so in French, with the command that starts the session it looked for.
TEST_F(TmuxPaneTest, EveryRoadWithoutServerSaysNoServerRuns) {
    const std::string none = "aucun serveur tmux ne tourne : démarre une session avec « tmux new -s ";
    const struct {
        const char* road;
        std::function<std::string()> error;
        std::string expected;
    } cases[] = {
        {"connect", [] { return TmuxPane::connect("personne").error(); },
         "cible tmux introuvable : " + none + "personne »"},
        {"connect à un panneau", [] { return TmuxPane::connect("projet:1.0").error(); },
         "cible tmux introuvable : " + none + "projet »"},
        {"connect à un id", [] { return TmuxPane::connect("%3").error(); },
         "cible tmux introuvable : " + none + "<session> »"},
        {"capture", [] { return TmuxPane::capture("personne").error(); }, none + "personne »"},
        {"préflight", [] { return inspect_tmux_client("codex", "codex").error(); }, none + "codex »"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error(), c.expected) << c.road;
}

// Each of tmux's ways of saying no server runs is told alike; a server whose
// socket refuses this user is told as such (never as no server); any other
// refusal is tmux's own words.
TEST(TmuxErrorText, EachKindOfTmuxErrorIsToldInFrench) {
    const std::string none = "aucun serveur tmux ne tourne : démarre une session avec « tmux new -s codex »";
    enum Kind { NoServer, Refused, Other };
    const struct {
        std::string err, shown;
        Kind kind;
    } cases[] = {
        {"no server running on /tmp/tmux-0/default\n", none, NoServer},
        // A stale socket nobody listens on: tmux says no server runs.
        {"no server running on /tmp/t/stale\n", none, NoServer},
        {"error connecting to /tmp/tmux-0/default (No such file or directory)\n", none, NoServer},
        {"failed to connect to server\n", none, NoServer},
        {"lost server\n", none, NoServer},
        {"error connecting to /tmp/tmux-1000/default (Permission denied)\n",
         "le serveur tmux de « /tmp/tmux-1000/default » refuse l'accès (permission refusée)", Refused},
        {"error connecting to /tmp/a (b)/default (Permission denied)\n",
         "le serveur tmux de « /tmp/a (b)/default » refuse l'accès (permission refusée)", Refused},
        {"error connecting to /tmp/x\x1b[2J/l1 (Too many levels of symbolic links)\n",
         "le serveur tmux de « /tmp/x\\u001b[2J/l1 » refuse l'accès (trop de niveaux de liens symboliques)", Refused},
        // A target tmux cannot resolve is named as the caller named it, and
        // what of it tmux did not find.
        {"can't find session: codex\n",
         "tmux ne trouve pas le panneau codex:0.0 : aucune session de ce nom (renommée ou fermée)", Other},
        {"can't find window: main\n",
         "tmux ne trouve pas le panneau codex:0.0 : aucune fenêtre de ce nom ou de ce numéro (renommée, déplacée ou "
         "fermée)",
         Other},
        {"can't find pane: 5\n", "tmux ne trouve pas le panneau codex:0.0 : aucun panneau de ce numéro (déplacé ou fermé)",
         Other},
        // A pane option set on a target that is gone (the paste mark).
        {"no such pane: codex:0.0\n",
         "tmux ne trouve pas le panneau codex:0.0 : aucun panneau à cette adresse (fermé, tué ou renommé)", Other},
        // The folder of the sockets, refused before any socket is tried.
        {"directory /tmp/tmux-0 has unsafe permissions\n",
         "tmux refuse le dossier de ses sockets « /tmp/tmux-0 » (permissions dangereuses)", Refused},
        {"/tmp/t/tmux-0 is not a directory\n",
         "tmux refuse le dossier de ses sockets « /tmp/t/tmux-0 » (ce n'est pas un dossier)", Refused},
        {"couldn't create directory /ro/tmux-1000 (Permission denied)\n",
         "tmux refuse le dossier de ses sockets « /ro/tmux-1000 » (création impossible : permission refusée)",
         Refused},
        // A session name may end with tmux's words: it names no folder.
        {"can't find session: x is not a directory\n",
         "tmux ne trouve pas le panneau codex:0.0 : aucune session de ce nom (renommée ou fermée)", Other},
        // A command tmux ran for the pane (a hook) failed and said nothing.
        {"", "tmux a échoué sans rien dire (code de sortie 1)", Other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        platform::Output out;
        out.err = c.err;
        out.exit_code = 1;
        EXPECT_EQ(tmux_error_text(out, "codex:0.0"), c.shown);
        EXPECT_EQ(tmux_no_server(c.err), c.kind == NoServer);
        EXPECT_EQ(tmux_refusal(c.err).has_value(), c.kind == Refused);
        EXPECT_EQ(tmux_unreachable(c.err), c.kind != Other);
    }
}

// tmux's own words for a pane option set on a pane that was closed (the
// paste mark of a member lost mid-consultation) are told in French.
TEST_F(TmuxPaneTest, AClosedPanesOptionIsRefusedInFrench) {
    tmux_.new_session("reste", "sleep 600");
    tmux_.new_session("perdu", "sleep 600");
    const std::string id = tmux_.format("perdu", "#{pane_id}");
    tmux_.tmux({"kill-session", "-t", "perdu"});
    auto out = tmux_output({"set-option", "-p", "-t", id, "@vorlane-essai", "1"}, "tmux set-option");
    ASSERT_TRUE(out) << out.error();
    ASSERT_FALSE(out->success());
    EXPECT_EQ(tmux_error_text(*out, id),
              "tmux ne trouve pas le panneau " + id + " : aucun panneau à cette adresse (fermé, tué ou renommé)");
}

TEST_F(TmuxPaneTest, CaptureReturnsTheScreenOrTmuxsOwnMessage) {
    start("c", "codex", {});
    auto screen = TmuxPane::capture("c");
    ASSERT_TRUE(screen);
    EXPECT_NE(screen->find("› Ask Codex anything"), std::string::npos) << *screen;
    EXPECT_NE(screen->find("model: gpt-5-codex high"), std::string::npos) << *screen;
    auto missing = TmuxPane::capture("absent");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("absent"), std::string::npos);
    EXPECT_EQ(missing.error().find("capture"), std::string::npos) << "no prefix: " << missing.error();
}

// The road every later feature takes: a codex client is listed, recognised,
// found ready to write, receives a multi-line prompt through a buffer, works,
// and the wait ends once its screen has settled.
TEST_F(TmuxPaneTest, CodexStandInIsListedReadyAcceptsAPasteAndSettles) {
    start("vorlane-codex", "codex", {"--ask-for-approval", "never", "--sandbox", "workspace-write"});

    auto panes = list_tmux_panes();
    ASSERT_TRUE(panes) << panes.error();
    ASSERT_EQ(panes->size(), 1u);
    EXPECT_EQ((*panes)[0].target, "vorlane-codex:0.0");
    EXPECT_EQ((*panes)[0].current_command, "codex");
    EXPECT_TRUE(tmux_path_is_within_project((*panes)[0].current_path, work_.path()));
    EXPECT_EQ(tmux_pane_agent((*panes)[0]), "codex");

    auto readiness = inspect_tmux_client("vorlane-codex:0.0", "codex");
    ASSERT_TRUE(readiness) << readiness.error();
    EXPECT_EQ(readiness->state, "ready");
    EXPECT_EQ(readiness->detail, "client prêt pour consultation et construction");
    EXPECT_TRUE(readiness->consultation_ready);
    EXPECT_TRUE(readiness->write_ready);
    EXPECT_FALSE(readiness->managed_worker);
    EXPECT_EQ(readiness->profile.identity(), "openai:codex-cli:codex:gpt-5-codex:high");

    auto pane = TmuxPane::connect("vorlane-codex:0.0");
    ASSERT_TRUE(pane) << pane.error();
    const std::string prompt =
        "[VORLANE PILOT r1 · tour 1/5]\nObjectif borné : WRITE notes/resultat.txt première ligne\\nseconde\n"
        "Chemins modifiables uniquement : notes\nTermine ce tour quand le critère peut passer.";
    ASSERT_TRUE(pane->send(prompt));
    EXPECT_NE(pane->last_screen.find("› Ask Codex anything"), std::string::npos);
    auto outcome = pane->wait_until_idle(LIMIT, SETTLE, POLL, std::nullopt);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, WaitOutcome::Idle);
    EXPECT_EQ(prompts("vorlane-codex"), std::vector<std::string>{prompt});
    EXPECT_EQ(testing::read_file(work_ / "notes" / "resultat.txt"), "première ligne\nseconde");
    expect_only_record("vorlane-codex:0.0", prompt);

    const auto after = TmuxPane::capture("vorlane-codex:0.0");
    ASSERT_TRUE(after);
    EXPECT_EQ(classify_tmux_client("codex", *after).state, "ready");
    const std::string delta = terminal_delta(pane->last_screen, *after);
    EXPECT_NE(delta.find("• écrit : notes/resultat.txt"), std::string::npos) << delta;

    // A prompt that looks like an option reaches the client intact.
    ASSERT_TRUE(pane->send("--version\n-n"));
    ASSERT_EQ(*pane->wait_until_idle(LIMIT, SETTLE, POLL, std::nullopt), WaitOutcome::Idle);
    EXPECT_EQ(prompts("vorlane-codex").back(), "--version\n-n");

    // A long prompt (a gate diagnostic, say) arrives whole, accents included.
    std::string long_prompt = "[VORLANE PILOT r1 · tour 2/5]\nDiagnostic borné :";
    for (int i = 0; i < 300; ++i) long_prompt += "\nligne " + std::to_string(i) + " : échec attendu « vrai », obtenu faux";
    ASSERT_TRUE(pane->send(long_prompt));
    ASSERT_EQ(*pane->wait_until_idle(LIMIT, SETTLE, POLL, std::nullopt), WaitOutcome::Idle);
    EXPECT_EQ(prompts("vorlane-codex").back(), long_prompt);
}

TEST_F(TmuxPaneTest, StandInPrintsTheReplyMarkerWhenThePromptAsksForIt) {
    start("c", "codex", {});
    auto pane = TmuxPane::connect("c");
    ASSERT_TRUE(pane);
    ASSERT_TRUE(pane->send("[VORLANE · CONTRIBUTION D'ÉQUIPE]\nTâche : SAY il faut un test\nTermine par une ligne "
                           "de contrôle. Forme-la en collant sans espace le préfixe [VORLANE_REPONSE_ puis le "
                           "suffixe FIN_n0nce-1]. N'écris cette ligne qu'une fois."));
    ASSERT_EQ(*pane->wait_until_idle(LIMIT, SETTLE, POLL, std::nullopt), WaitOutcome::Idle);
    const std::string delta = terminal_delta(pane->last_screen, *TmuxPane::capture("c"));
    const auto said = delta.find("• il faut un test");
    const auto marker = delta.find("\n[VORLANE_REPONSE_FIN_n0nce-1]\n");
    ASSERT_NE(said, std::string::npos) << delta;
    ASSERT_NE(marker, std::string::npos) << delta;
    EXPECT_LT(said, marker);
}

// Nothing is typed into a pane that is not idle at its composer: not into a
// dialog, not over a human's draft, not into a client still starting.
TEST_F(TmuxPaneTest, SendRefusesEveryScreenNotReadyForAPromptAndTypesNothing) {
    const std::string human = " — action humaine requise sur le worker (pas d'auto-approbation Vorlane) ; failover ou attendre";
    struct Case {
        std::string session;
        std::vector<std::string> args;
        std::string needle;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"trust", {"--dialog", "trust"}, "Yes, continue",
         "provider_dialog:trust_dialog:le client attend la validation humaine du dossier projet" + human},
        {"approval", {"--dialog", "approval"}, "esc to cancel",
         "provider_dialog:approval_dialog:le client officiel attend une approbation humaine de commande" + human},
        {"quota", {"--dialog", "quota"}, "Keep current model",
         "provider_dialog:quota_dialog:un quota ou choix de modèle exige une vérification humaine" + human},
        {"login", {"--dialog", "login"}, "Please log in",
         "provider_dialog:authentication:authentification requise dans le client officiel" + human},
        {"choice", {"--dialog", "choice"}, "Esc to go back",
         "provider_dialog:interactive:un choix humain est ouvert dans le client" + human},
        {"draft", {"--draft", "corrige aussi la config"}, "corrige aussi",
         "provider_dialog:interactive:un brouillon humain est présent dans le compositeur" + human},
        {"starting", {"--starting", "600"}, "model: loading",
         "provider_dialog:starting:le client officiel démarre encore" + human},
        {"zudar", {"--placeholder", "", "--permission-mode", "auto"}, "auto mode on",
         "provider_dialog:unknown:état du client non reconnu ; aucune injection autorisée" + human},
    };
    for (const auto& c : cases) launch(c.session, c.session == "zudar" ? "zudar" : "codex", c.args);
    tmux_.new_session("shell", "exec env PS1='$ ' sh -i");
    for (const auto& c : cases) wait_for(c.session, c.needle);
    wait_for("shell", "$");

    for (const auto& c : cases) {
        TmuxPane pane(c.session);
        auto r = pane.send("RUN touch pwned-" + c.session);
        ASSERT_FALSE(r) << c.session;
        EXPECT_EQ(r.error(), c.error);
        EXPECT_NE(pane.last_screen.find(c.needle), std::string::npos) << c.session;
    }
    TmuxPane shell("shell");
    auto r = shell.send("touch pwned-shell");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("provider_dialog:unknown:")) << r.error();

    std::this_thread::sleep_for(200ms);
    for (const auto& c : cases) {
        EXPECT_FALSE(fs::exists(keylog(c.session))) << c.session << " received keys";
        EXPECT_TRUE(prompts(c.session).empty()) << c.session;
    }
    for (const auto& entry : fs::directory_iterator(work_.path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("pwned")) << entry.path();
    EXPECT_EQ(buffers(), "");
}

TEST_F(TmuxPaneTest, SendRefusesABusyClientButKeepsTheFreshCapture) {
    start("c", "codex", {});
    auto pane = TmuxPane::connect("c");
    // Busy far longer than the test: the second send must find it at work.
    ASSERT_TRUE(pane->send("SLEEP 600"));
    tmux_.wait_for("c", "esc to interrupt");
    auto r = pane->send("SAY encore");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "agent_error:busy:c — worker occupé, réessai/failover");
    EXPECT_NE(pane->last_screen.find("esc to interrupt"), std::string::npos);
    expect_only_record("c", "SLEEP 600");
    EXPECT_EQ(prompts("c").size(), 1u);
}

// What lies unread in the pane's terminal at the first look (here a focus
// event; with claude, tmux's answers to its terminal queries while it draws)
// is waited on while the client reads it: read, the prompt goes, once; left
// unread past the patience, they are keys on their way, and nothing is typed.
TEST_F(TmuxPaneTest, SendWaitsForTheClientToReadWhatLiesInItsTerminal) {
    const struct {
        std::string session, read_late;
        std::chrono::seconds patience;
        bool sent;
    } cases[] = {{"lit", "1.5", 30s, true}, {"lit_pas", "60", 1s, false}};
    for (const auto& c : cases) {
        start(c.session, "codex", {"--read-late", c.read_late});
        auto pane = TmuxPane::connect(c.session);
        ASSERT_TRUE(pane);
        pane->patience = c.patience;
        tmux_.tmux({"send-keys", "-t", c.session, "-H", "1b", "5b", "49"});
        const auto r = pane->send("SAY après la lecture");
        if (!c.sent) {
            ASSERT_FALSE(r) << c.session;
            EXPECT_EQ(r.error(), "agent_error:busy:" + c.session + " — worker occupé, réessai/failover");
            EXPECT_EQ(tmux_.capture(c.session).find("après la lecture"), std::string::npos);
            continue;
        }
        ASSERT_TRUE(r) << c.session << ": " << r.error() << "\n" << tmux_.capture(c.session);
        ASSERT_TRUE(pane->wait_until_idle(LIMIT, SETTLE, POLL, std::nullopt));
        EXPECT_EQ(prompts(c.session), std::vector<std::string>{"SAY après la lecture"});
    }
}

// A prompt vorlane pasted but never sent (it was stopped between the paste
// and Enter) is cleared before the next paste; a person's draft never is,
// nor vorlane's prompt with a person's words after it, nor one vorlane has
// no record of typing there.
TEST_F(TmuxPaneTest, SendClearsVorlanesOwnUnsentPromptButNeverAPersonsDraft) {
    const std::string pilot = "[VORLANE PILOT r-1 · tour 1/3]\nDossier de travail obligatoire : /x\nObjectif borné : "
                              "SAY ancien";
    const std::string team = "[VORLANE · CONTRIBUTION D'ÉQUIPE]\nÉquipe : codex\nTâche : SAY ancien";
    const std::string folded = "[Pasted text #1 +6 lines]";
    struct Case {
        std::string session, agent, draft;
        bool paste_mark;    // the mark vorlane sets on a pane while its paste is unsent
        std::string typed;  // the prompt the pane's record says vorlane typed there, "" for none
        bool cleared;
    };
    const std::vector<Case> cases = {
        {"pilote", "codex", pilot, false, pilot, true},
        {"equipe", "grok", team, false, team, true},
        {"replie", "zudar", folded, true, "", true},
        // The same folded paste without vorlane's mark is a person's.
        {"replie-humain", "zudar", folded, false, "", false},
        {"replie-ajout", "zudar", folded + " et mon ajout", true, "", false},
        {"ajout", "codex", pilot + " et mon ajout", false, pilot, false},
        {"ajout-ligne", "codex", pilot + "\net mon ajout", false, pilot, false},
        // Below a blank row, a person's words look like the client's own
        // rows: the cursor, which stands after them, tells.
        {"ajout-blanc", "codex", pilot + "\n\net mon ajout", false, pilot, false},
        {"sans-trace", "codex", pilot, false, "", false},
        {"humain", "codex", "corrige aussi la config", false, "", false},
        {"cite", "codex", "relis [VORLANE PILOT r-1 · tour 1/3]", false, pilot, false},
    };
    for (const auto& c : cases) {
        launch(c.session, c.agent, {"--draft", c.draft});
        if (c.paste_mark) tmux_.tmux({"set-option", "-p", "-t", c.session, "@vorlane_paste", "1"});
        if (!c.typed.empty()) {
            EXPECT_TRUE(record_typed(c.session, c.typed));
        }
    }
    for (const auto& c : cases) wait_for(c.session, std::string(text::lines(c.draft).front().substr(0, 12)));

    for (const auto& c : cases) {
        SCOPED_TRACE(c.session);
        TmuxPane pane(c.session);
        auto sent = pane.send("SAY nouveau");
        if (c.cleared) {
            ASSERT_TRUE(sent) << sent.error();
            ASSERT_TRUE(pane.wait_until_idle(LIMIT, SETTLE, POLL, std::nullopt));
            EXPECT_EQ(prompts(c.session), std::vector<std::string>{"SAY nouveau"});
            EXPECT_EQ(tmux_.tmux({"show-options", "-p", "-t", c.session}).find("@vorlane_paste"), std::string::npos);
        } else {
            ASSERT_FALSE(sent);
            EXPECT_EQ(sent.error(),
                      "provider_dialog:interactive:un brouillon humain est présent dans le compositeur — action "
                      "humaine requise sur le worker (pas d'auto-approbation Vorlane) ; failover ou attendre");
            EXPECT_FALSE(fs::exists(keylog(c.session))) << "keys reached a person's draft";
            EXPECT_TRUE(prompts(c.session).empty());
        }
    }
}

// vorlane's leftover in a pane a person holds in copy-mode: whether the
// turn's limit ends before the pane could be seen at rest (a first look
// after 200 ms, then 1 s unchanged) or while the person is waited for, the
// road says the pane is in a mode and nothing was typed; once they leave it,
// the leftover is cleared.
TEST_F(TmuxPaneTest, ALeftoverInAPaneHeldInCopyModeIsToldAsTheModeUntilThePersonLeavesIt) {
    const std::string pilot = "[VORLANE PILOT r-1 · tour 1/3]\nObjectif borné : SAY ancien";
    for (const auto limit : {1100ms, 2500ms}) {
        const std::string name = "copie-" + std::to_string(limit.count());
        SCOPED_TRACE(name);
        launch(name, "codex", {"--draft", pilot});
        ASSERT_TRUE(record_typed(name, pilot));
        wait_for(name, "[VORLANE PILOT");
        tmux_.tmux({"copy-mode", "-t", name});
        auto refused = clear_vorlane_leftover(name, "codex", limit, 1s, 200ms, std::nullopt);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), pane_in_mode(name, "copy-mode"));
        EXPECT_FALSE(fs::exists(keylog(name))) << "a key reached the pane";

        tmux_.tmux({"send-keys", "-t", name, "-X", "cancel"});
        auto cleared = clear_vorlane_leftover(name, "codex", LIMIT, SETTLE, POLL, std::nullopt);
        ASSERT_TRUE(cleared) << cleared.error();
        auto view = TmuxPane::capture_view(name);
        ASSERT_TRUE(view);
        EXPECT_FALSE(own_unsent_prompt(*view)) << view->full;
        EXPECT_TRUE(prompts(name).empty());
    }
}

// A client that redraws on a cleared screen (ED 2 without ED 3) leaves its
// busy frames, spinner included, in the pane's history: once it is back at
// its composer it is ready, whatever stands above the screen.
TEST_F(TmuxPaneTest, AFinishedSpinnerScrolledIntoTheHistoryIsNotTheClientsState) {
    start("efface", "codex", {"--redraw", "clear"});
    auto pane = TmuxPane::connect("efface");
    ASSERT_TRUE(pane->send("SAY bonjour"));
    ASSERT_TRUE(pane->wait_until_idle(LIMIT, SETTLE, POLL, std::nullopt));
    wait_for("efface", "bonjour");

    auto view = TmuxPane::capture_view("efface");
    ASSERT_TRUE(view) << view.error();
    // The fixture shows the fault: the history still holds the busy frames'
    // spinner, the visible rows none. (Read with its history, the screen is
    // no longer taken for busy either: that spinner stands above an earlier
    // frame's composer, not in the status row above the last one.)
    ASSERT_NE(view->full.find("esc to interrupt"), std::string::npos) << view->full;
    ASSERT_EQ(view->visible.find("esc to interrupt"), std::string::npos) << view->visible;
    EXPECT_EQ(classify_tmux_client("codex", view->full).state, "ready") << view->full;

    auto probe = inspect_tmux_client("efface", "codex");
    ASSERT_TRUE(probe) << probe.error();
    EXPECT_EQ(probe->state, "ready");
    EXPECT_TRUE(probe->consultation_ready);
    ASSERT_TRUE(pane->send("SAY encore"));
    ASSERT_TRUE(pane->wait_until_idle(LIMIT, SETTLE, POLL, std::nullopt));
    EXPECT_EQ(prompts("efface"), (std::vector<std::string>{"SAY bonjour", "SAY encore"}));
}

// A client slow to read its terminal gets the paste and the Enter in one read
// unless the Enter waits for the paste to show; grok then drops both.
// A client slow to read its keys, or starved between reading the paste and
// drawing it for longer than a screen usually stays still, gets its Enter
// once the prompt shows, and the prompt once.
TEST_F(TmuxPaneTest, SendSubmitsOnlyOnceThePasteShowsSoASlowClientGetsThePrompt) {
    const struct {
        std::string agent, needle;
        std::vector<std::string> args;
    } cases[] = {
        {"grok", "Type a message", {"--sluggish", "0.3"}},
        {"codex", "? for shortcuts", {"--draw-late", "4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.agent + " " + c.args.front());
        const std::string name = "lent-" + c.agent;
        start(name, c.agent, c.args, c.needle);
        auto pane = TmuxPane::connect(name);
        ASSERT_TRUE(pane);
        const auto sent = pane->send("SAY reçu");
        ASSERT_TRUE(sent) << sent.error();
        ASSERT_TRUE(pane->wait_until_idle(LIMIT, SETTLE, POLL, std::nullopt));
        EXPECT_EQ(prompts(name), std::vector<std::string>{"SAY reçu"});
    }
}

// A client that draws its composer unlike the text it holds (here accents
// it keeps apart, e + U+0301, drawn composed): nobody typed at the pane
// since vorlane's paste, so the composer holds vorlane's prompt however it
// is drawn. It is sent, once. Left unsent (the pane held in copy-mode past
// the Enter's patience), it is vorlane's leftover, never a person's draft:
// the listing says so, and the next send clears it and sends its own, once.
TEST_F(TmuxPaneTest, AComposerDrawnUnlikeItsTextIsVorlanesWhileNobodyTyped) {
    struct Case {
        std::string agent, needle;
    };
    for (const Case& c : {Case{"codex", "? for shortcuts"}, Case{"grok", "Type a message"}}) {
        SCOPED_TRACE(c.agent);
        const std::string name = "accents-" + c.agent;
        start(name, c.agent, {"--draw-composed"}, c.needle);
        TmuxPane pane(name);
        pane.patience = 1s;
        const std::string first = "SAY re\u0301sume\u0301 premier";
        const auto sent = pane.send(first);
        ASSERT_TRUE(sent) << sent.error() << "\n" << tmux_.capture(name);
        ASSERT_TRUE(pane.wait_until_idle(LIMIT, SETTLE, POLL, std::nullopt));
        EXPECT_EQ(prompts(name), std::vector<std::string>{first});

        const std::string second = "SAY re\u0301sume\u0301 second";
        tmux_.tmux({"set-hook", "-p", "-t", name, "after-paste-buffer",
                    "set-hook -p -u -t " + name + " after-paste-buffer ; copy-mode -t " + name});
        const auto held = pane.send(second);
        ASSERT_FALSE(held);
        EXPECT_NE(held.error().find("la consigne de vorlane est restée dans le compositeur, non envoyée"),
                  std::string::npos)
            << held.error();
        tmux_.tmux({"send-keys", "-t", name, "-X", "cancel"});
        const std::string drawn = tmux_.wait_for(name, "second");
        ASSERT_NE(drawn.find("résumé second"), std::string::npos) << drawn;
        const auto listed = inspect_tmux_client(name, c.agent);
        ASSERT_TRUE(listed) << listed.error();
        EXPECT_EQ(listed->detail, OWN_LEFTOVER_DETAIL) << drawn;
        // The snapshot of every agent pane (the Operator's availability, the
        // desktop's pane listing) reads the same keys and says the same.
        const auto all = inspect_agent_panes();
        ASSERT_TRUE(all) << all.error();
        const auto it = std::ranges::find_if(*all, [&](const AgentPane& p) { return p.pane.target.starts_with(name + ":"); });
        ASSERT_NE(it, all->end());
        ASSERT_TRUE(it->readiness) << it->readiness.error();
        EXPECT_EQ(it->readiness->detail, OWN_LEFTOVER_DETAIL) << drawn;

        const std::string third = "SAY re\u0301sume\u0301 troisie\u0300me";
        const auto resent = pane.send(third);
        ASSERT_TRUE(resent) << resent.error() << "\n" << tmux_.capture(name);
        ASSERT_TRUE(pane.wait_until_idle(LIMIT, SETTLE, POLL, std::nullopt));
        EXPECT_EQ(prompts(name), (std::vector<std::string>{first, third}));
    }
}

// A person's hooks that fail after vorlane's paste and Enter (tmux then
// ends in failure) undo no key: the prompt was typed, and
// is told as sent, once.
TEST_F(TmuxPaneTest, SendTellsAKeyTypedThoughAPersonsHookFailedAfterIt) {
    start("c", "codex", {});
    for (const char* hook : {"after-paste-buffer", "after-send-keys"})
        tmux_.tmux({"set-hook", "-p", "-t", "c", hook, "select-pane -t %99999"});
    auto pane = TmuxPane::connect("c");
    ASSERT_TRUE(pane);
    const auto sent = pane->send("SAY reçu");
    ASSERT_TRUE(sent) << sent.error();
    ASSERT_TRUE(pane->wait_until_idle(LIMIT, SETTLE, POLL, std::nullopt));
    EXPECT_EQ(prompts("c"), std::vector<std::string>{"SAY reçu"});
}

// A client starved of CPU draws the paste, then reads its Enter seconds later:
// a screen that stays still with vorlane's prompt in the composer is a turn
// not yet begun, not a turn done.
// A key held back past its patience says what vorlane saw: looks that came
// too long before the key to be trusted (a starved machine: here the clock
// moves past a look's freshness while it is judged), or what tmux saw
// change between the look and the key (here the pane's cursor). Nothing is
// typed either way.
TEST_F(TmuxPaneTest, AKeyHeldBackSaysWhatVorlaneSaw) {
    tmux_.new_session("touche", "cat");
    const TmuxCommand key{"send-keys", "-t", "touche", "-l", "TAPE"};
    KeyWaits at_once;
    at_once.patience = 0s;
    {
        clock::Override clock(1'700'000'000);
        const auto stale = type_when("touche", key, at_once, [&](const KeyLook&) -> Result<bool> {
            clock.advance(LOOK_FRESH + 1s);
            return true;
        });
        ASSERT_FALSE(stale);
        EXPECT_EQ(stale.error(),
                  "les regards de vorlane sur le panneau touche sont venus trop longtemps avant sa touche pour s'y fier "
                  "(plus de 2 s : la machine est trop chargée) : rien n'y a été tapé ; relance");
        EXPECT_TRUE(key_given_up(stale.error()));
    }
    const auto cursor_x = [&] { return tmux_.tmux({"display-message", "-p", "-t", "touche", "#{cursor_x}"}); };
    const auto moved = type_when("touche", key, at_once, [&](const KeyLook& look) -> Result<bool> {
        tmux_.tmux({"send-keys", "-t", "touche", "-l", "ab"});
        EXPECT_TRUE(testing::wait_until([&] { return cursor_x() != std::to_string(look.cursor_x) + "\n"; }));
        return true;
    });
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), "le panneau touche a changé entre chaque regard de vorlane et sa touche (son curseur a "
                             "bougé) : rien n'y a été tapé ; relance");
    EXPECT_TRUE(key_given_up(moved.error()));
    EXPECT_EQ(tmux_.capture("touche").find("TAPE"), std::string::npos);
}

TEST_F(TmuxPaneTest, WaitDoesNotSettleWhileThePromptStillSitsInTheComposer) {
    start("affame", "codex", {"--sluggish", "2"});
    auto pane = TmuxPane::connect("affame");
    const std::string prompt = "[VORLANE PILOT t-1 · tour 1/1]\nObjectif borné : SAY lu après coup";
    ASSERT_TRUE(pane->send(prompt));
    auto outcome = pane->wait_until_idle(LIMIT, SETTLE, POLL, std::nullopt);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, WaitOutcome::Idle);
    EXPECT_EQ(prompts("affame"), std::vector<std::string>{prompt});
    EXPECT_NE(tmux_.capture("affame").find("lu après coup"), std::string::npos);
}

// A busy client that stops redrawing (stopped here, starved on a loaded
// machine) has not finished its turn: the wait ends only once it has.
TEST_F(TmuxPaneTest, WaitDoesNotSettleWhileAFrozenClientStillShowsItselfAtWork) {
    // tmux wakes a pane's own process when it stops: the client runs one
    // level below it, so that it stays stopped.
    tmux_.new_session("gele", "(" + testing::agent_client_command("codex", {}, work_.path()) + "); exit");
    wait_for("gele", "? for shortcuts");
    const std::string shell = tmux_.format("gele", "#{pane_pid}");
    const std::string children = testing::read_file("/proc/" + shell + "/task/" + shell + "/children");
    const std::string client(text::trim(children));
    ASSERT_TRUE(text::parse_u32(client)) << "'" << client << "'";
    const int pid = std::stoi(client);
    auto pane = TmuxPane::connect("gele");
    // Long enough never to end by itself within the test: Escape ends it once thawed.
    ASSERT_TRUE(pane->send("SLEEP 60"));
    wait_for("gele", "esc to interrupt");
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    auto waited = std::async(std::launch::async, [&] { return pane->wait_until_idle(LIMIT, SETTLE, POLL, std::nullopt); });
    const bool ended_while_frozen = waited.wait_for(3 * SETTLE) == std::future_status::ready;
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    tmux_.tmux({"send-keys", "-t", "gele", "Escape"});
    auto outcome = waited.get();
    EXPECT_FALSE(ended_while_frozen);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, WaitOutcome::Idle);
    EXPECT_NE(tmux_.capture("gele").find("Interrompu"), std::string::npos) << tmux_.capture("gele");
}

// A pane that a vorlane process which died may have been typing into: the
// wait lets a client at work finish its turn (never interrupting it, even
// past the limit), clears vorlane's own unsent prompt from a composer
// without sending it, and leaves a person's draft as it is.
TEST_F(TmuxPaneTest, WaitForRestLetsTheTurnEndAndClearsOnlyVorlanesOwnUnsentPrompt) {
    const std::string team = "[VORLANE · CONTRIBUTION D'ÉQUIPE]\nÉquipe : codex\nTâche : SAY ancien";
    struct Case {
        std::string session;
        std::vector<std::string> args;
        bool paste_mark;
        std::string typed;  // a prompt sent before the wait, "" for none
        std::chrono::milliseconds limit;
        WaitOutcome outcome;
        std::vector<std::string> prompts;  // what the client got, in all
        std::string screen;                // what its screen shows after
        bool keys;                         // whether keys reached it after the prompt
    };
    const std::vector<Case> cases = {
        {"laisse", {"--draft", team}, true, "", LIMIT, WaitOutcome::Idle, {}, "Ask Codex anything", true},
        // A person wrote after vorlane's prompt: the composer is theirs.
        {"ajout", {"--draft", team + " et mon ajout"}, true, "", LIMIT, WaitOutcome::Idle, {}, "et mon ajout", false},
        {"humain", {"--draft", "corrige aussi la config"}, false, "", LIMIT, WaitOutcome::Idle, {},
         "corrige aussi la config", false},
        // The mark of a paste whose Enter went out, its process killed before
        // it could remove it.
        {"envoye", {}, true, "", LIMIT, WaitOutcome::Idle, {}, "Ask Codex anything", false},
        {"travaille", {}, false, "SLEEP 2 ;; SAY fini", LIMIT, WaitOutcome::Idle, {"SLEEP 2 ;; SAY fini"}, "fini",
         false},
        {"long", {}, false, "SLEEP 60", 2s, WaitOutcome::TimedOut, {"SLEEP 60"}, "esc to interrupt", false},
    };
    for (const auto& c : cases) {
        launch(c.session, "codex", c.args);
        wait_for(c.session, "? for shortcuts");
        if (c.paste_mark) {
            tmux_.tmux({"set-option", "-p", "-t", c.session, "@vorlane_paste", "1"});
            EXPECT_TRUE(record_typed(c.session, team));
        }
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.session);
        TmuxPane pane(c.session);
        std::size_t keys_before = 0;
        if (!c.typed.empty()) {
            ASSERT_TRUE(pane.send(c.typed));
            wait_for(c.session, "esc to interrupt");
            keys_before = testing::read_file(keylog(c.session)).size();
        }
        auto outcome = pane.wait_for_rest(c.limit, SETTLE, POLL, std::nullopt);
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(*outcome, c.outcome);
        EXPECT_EQ(prompts(c.session), c.prompts);
        const std::string screen = tmux_.capture(c.session);
        EXPECT_NE(screen.find(c.screen), std::string::npos) << screen;
        EXPECT_EQ(screen.find("Interrompu"), std::string::npos) << screen;
        const std::size_t keys_after = fs::exists(keylog(c.session)) ? testing::read_file(keylog(c.session)).size() : 0;
        EXPECT_EQ(keys_after > keys_before, c.keys);
        if (c.paste_mark) {
            const std::string options = tmux_.tmux({"show-options", "-p", "-t", c.session});
            EXPECT_EQ(options.find("@vorlane_paste"), std::string::npos);
            // The record goes only with the prompt, once the clearing
            // emptied the composer. It stays while a person's words stand
            // beside vorlane's prompt (once they erase them, the prompt is
            // known for vorlane's again), and when the composer is seen
            // empty: a client that read the paste may draw it later still.
            EXPECT_EQ(options.find(TYPED_OPTION) != std::string::npos, c.session != "laisse");
        }
    }
    tmux_.tmux({"send-keys", "-t", "long", "Escape"});
}

TEST_F(TmuxPaneTest, SendToALostPaneSaysSo) {
    TmuxPane pane("absent");
    auto r = pane.send("bonjour");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("agent_error:capture_before_send:absent:")) << r.error();
    EXPECT_TRUE(r.error().ends_with(" — vérifie que le worker tmux vit encore")) << r.error();
}

TEST_F(TmuxPaneTest, WaitTimesOutWhenTheScreenNeverChanges) {
    start("c", "codex", {});
    auto pane = TmuxPane::connect("c");
    pane->last_screen = *TmuxPane::capture("c");
    const auto started = std::chrono::steady_clock::now();
    const auto poll = 3 * testing::kHangLimit;
    auto outcome = pane->wait_until_idle(1200ms, 100ms, poll, std::nullopt);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, WaitOutcome::TimedOut);
    // The sleep is cut to the time left: the wait does not run a whole poll
    // interval, which only a hang would reach.
    EXPECT_LT(elapsed, testing::kHangLimit);
}

TEST_F(TmuxPaneTest, WaitIsCancelledByTheStopFile) {
    // Already there: cancelled before any capture (this pane does not exist).
    const fs::path stop = work_ / "run.stop";
    testing::write_file(stop, "stop\n");
    TmuxPane nowhere("absent");
    auto early = nowhere.wait_until_idle(LIMIT, SETTLE, POLL, stop);
    ASSERT_TRUE(early) << early.error();
    EXPECT_EQ(*early, WaitOutcome::Cancelled);

    // A dangling link is no stop request.
    fs::remove(stop);
    fs::create_symlink(work_ / "nulle-part", stop);
    start("c", "codex", {});
    auto pane = TmuxPane::connect("c");
    pane->last_screen = *TmuxPane::capture("c");
    EXPECT_EQ(*pane->wait_until_idle(300ms, 100ms, POLL, stop), WaitOutcome::TimedOut);
    fs::remove(stop);

    // Written while the agent works (the settle time is long enough that
    // only the stop file can end this wait).
    ASSERT_TRUE(pane->send("SLEEP 5"));
    std::thread writer([&] {
        std::this_thread::sleep_for(300ms);
        testing::write_file(stop, "stop\n");
    });
    auto outcome = pane->wait_until_idle(LIMIT, 8s, POLL, stop);
    writer.join();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, WaitOutcome::Cancelled);
}

TEST_F(TmuxPaneTest, WaitStopsAtADialogThatAppearsDuringTheTurn) {
    start("c", "codex", {});
    auto pane = TmuxPane::connect("c");
    ASSERT_TRUE(pane->send("SAY je dois lancer une commande\nDIALOG approval"));
    auto outcome = pane->wait_until_idle(LIMIT, SETTLE, POLL, std::nullopt);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(),
              "provider_dialog:approval_dialog:le client officiel attend une approbation humaine de commande — action "
              "humaine requise (pas d'auto-approbation) ; failover si autre worker prêt");
}

TEST_F(TmuxPaneTest, WaitReportsAPaneLostDuringTheTurn) {
    tmux_.new_session("garde", "sleep 60");
    start("c", "codex", {});
    auto pane = TmuxPane::connect("c");
    ASSERT_TRUE(pane->send("SAY au revoir\nQUIT"));
    auto outcome = pane->wait_until_idle(LIMIT, 2s, POLL, std::nullopt);
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().starts_with("agent_error:capture_wait:c:")) << outcome.error();
    EXPECT_TRUE(outcome.error().ends_with(" — pane tmux perdu en cours de tour")) << outcome.error();
}

TEST_F(TmuxPaneTest, EscapeInterruptsTheStandInAndItReturnsToItsComposer) {
    start("c", "codex", {});
    auto pane = TmuxPane::connect("c");
    ASSERT_TRUE(pane->send("RUN sleep 30"));
    tmux_.wait_for("c", "esc to interrupt");
    tmux_.tmux({"send-keys", "-t", "c", "Escape"});
    const std::string screen = tmux_.wait_for("c", "■ Interrompu");
    ASSERT_NE(screen.find("■ Interrompu"), std::string::npos) << screen;
    EXPECT_EQ(classify_tmux_client("codex", screen).state, "ready");
}

}  // namespace
}  // namespace vorlane::pilot

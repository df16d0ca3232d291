// Today's real agent clients, driven to each state a person meets: what
// vorlane reads of their screens, that it types nothing into a dialog, a
// menu, a busy client or a person's draft, and that it drives the ready ones.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <future>
#include <thread>

#include "cli/loop_command.hpp"
#include "pilot/launch_flags.hpp"
#include "pilot/pane_listing.hpp"
#include "pilot/screen.hpp"
#include "pilot/tmux_pane.hpp"
#include "pilot/tmux_provider.hpp"
#include "support/kill_after_child.hpp"
#include "support/person_at_pane.hpp"
#include "support/real_clients.hpp"
#include "support/text.hpp"

namespace vorlane::pilot {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A team's consultation prompt as vorlane types it, several lines long.
std::string team_prompt() {
    return std::string(provider::CONTRIBUTION_HEADER) +
           "\nÉquipe : codex, zudar, grok\nTâche : Avis sur une page statique PROMPT-RESTANT\n\n"
           "Ton rôle : Propose une implémentation concrète et détecte les raccourcis fragiles.\n"
           "Dans ce mode, ne modifie aucun fichier et ne lance aucune commande. Réponds directement "
           "dans cette session avec une contribution autonome, concrète et concise en français.\n"
           "Termine par une ligne de contrôle sans Markdown ni backticks. Forme-la en collant sans "
           "espace le préfixe [VORLANE_REPONSE_ puis le suffixe FIN_123456789]. N'écris cette ligne "
           "qu'une fois.";
}

class RealClient : public testing::RealClients {
protected:
    TmuxClientReadiness probe(const std::string& target, const std::string& agent) {
        auto r = inspect_tmux_client(target, agent);
        EXPECT_TRUE(r) << (r ? "" : r.error());
        return r ? *r : TmuxClientReadiness{};
    }
    std::optional<std::string> agent_of(const std::string& session) {
        auto panes = list_tmux_panes();
        EXPECT_TRUE(panes) << (panes ? "" : panes.error());
        if (!panes) return std::nullopt;
        for (const auto& p : *panes)
            if (p.target.starts_with(session + ":")) return tmux_pane_agent(p);
        ADD_FAILURE() << "no pane for " << session;
        return std::nullopt;
    }
    // `detail` as the readiness of `agent` in `target` tells it: followed by
    // what to do when the client draws on tmux's alternate screen.
    std::string told(const std::string& target, const std::string& agent, const std::string& detail) {
        const bool alternate = tmux_.format(target, "#{alternate_on}") == "1";
        return detail + (alternate ? alternate_screen_note(agent) : "");
    }
    std::string current_command(const std::string& session) {
        return tmux_.format(session, "#{pane_current_command}");
    }
    // Pastes a prompt through the channel, as the pilot loop does.
    void send(const std::string& target, const std::string& prompt) {
        auto pane = TmuxPane::connect(target);
        ASSERT_TRUE(pane) << pane.error();
        auto sent = pane->send(prompt);
        ASSERT_TRUE(sent) << sent.error();
    }
    // Removes a person's draft of `length` characters (grok takes no
    // backspace from tmux, but clears the line on C-u).
    void erase(const std::string& target, std::size_t length) {
        if (target == "gk")
            press(target, {"C-u"});
        else
            press(target, std::vector<std::string>(length, "BSpace"));
    }
    // A prompt (a pilot prompt unless given) pasted into the composer with no
    // Enter, the pane carrying vorlane's record of it and, when `marked`, its
    // paste mark: what vorlane's paste leaves before its Enter went out.
    void leave_unsent_prompt(const std::string& target,
                             const std::string& prompt =
                                 "[VORLANE PILOT r-reste · tour 1/3]\nDossier de travail obligatoire : /tmp/x\n"
                                 "Objectif borné : PROMPT-RESTANT\nChemins modifiables uniquement : src/\nCritère "
                                 "objectif : test -f src/a\nTravaille uniquement dans le projet déjà ouvert.",
                             bool marked = true) {
        if (marked) tmux_.tmux({"set-option", "-p", "-t", target, "@vorlane_paste", "1"});
        // A new paste: no earlier prompt's "taken" stands on the pane.
        tmux_.tmux({"set-option", "-p", "-u", "-t", target, std::string(OWN_KEY_OPTION)});
        EXPECT_TRUE(record_typed(target, prompt));
        // From a file: a prompt of any length.
        testing::write_file(tmp_ / "reste.txt", prompt);
        tmux_.tmux({"load-buffer", "-b", "reste", (tmp_ / "reste.txt").string()});
        tmux_.tmux({"paste-buffer", "-p", "-r", "-d", "-b", "reste", "-t", target});
    }
    // Reads the pane as vorlane does (its composer from its first row, which
    // may be in the pane's history, and its record) until it is `state`
    // ("idle": an empty composer ready for a consultation, however narrow a
    // pane wraps the client's footer; "own": vorlane's own prompt, whole).
    TmuxClientReadiness wait_for_view(const std::string& target, const std::string& agent, const std::string& state) {
        const auto end = std::chrono::steady_clock::now() + testing::kHangLimit;
        while (true) {
            auto view = TmuxPane::capture_view(target);
            if (view) {
                auto readiness = classify_view(agent, *view);
                const bool met = state == "idle"   ? readiness.consultation_ready && composer_seen_empty(*view)
                                 : state == "own" ? readiness.detail == OWN_LEFTOVER_DETAIL
                                                  : readiness.state == state;
                if (met || std::chrono::steady_clock::now() >= end) {
                    EXPECT_TRUE(met) << state << "\n" << view->full;
                    return readiness;
                }
            }
            std::this_thread::sleep_for(50ms);
        }
    }
    // claude with the worker's arguments in `session`, its questions
    // answered, at its empty composer and sealed as a worker.
    void start_claude_worker(const std::string& session) {
        configure_claude(/*answered=*/true);
        auto flags = official_client_profile_arguments("zudar", std::nullopt, std::nullopt);
        ASSERT_TRUE(flags) << flags.error();
        start(session, "claude", *flags);
        wait_for_view(session, "zudar", "idle");
        mark_worker(session, "zudar");
    }
    struct TeamClient {
        std::string session, agent, idle;
    };
    // codex, claude and grok started side by side, each waited for at its
    // empty composer.
    std::vector<TeamClient> start_team_clients() {
        configure_codex(/*trusted=*/true);
        configure_claude(/*answered=*/true);
        start("cx", "codex", {"--no-daemon"});
        start("cl", "claude", {});
        start("gk", "grok", {});
        const std::vector<TeamClient> clients = {{"cx", "codex", "ready"}, {"cl", "zudar", "ready"},
                                                 {"gk", "grok", "manual"}};
        for (const auto& c : clients) wait_for_state(c.session, c.agent, c.idle, 60s);
        return clients;
    }
    // A turn that keeps the client busy until `release` exists.
    nlohmann::json held_turn(const std::string& when, const fs::path& release) {
        return {{"when", when}, {"hold", 60}, {"release_file", release.string()}, {"text", "fin de l'attente"}};
    }
    // From a ready composer: a person's unsent text, then the client busy
    // with a prompt the model holds (the turns include held_turn("patiente",
    // tmp_ / "release")); back at the ready composer at the end.
    // `idle` is the state of its empty composer ("manual" for a client that
    // asks before each command).
    // A person's `words` in the composer of `session`: `vorlane clients`
    // calls them a person's draft, never ready, and a loop whose objective
    // holds `marker` sends nothing and leaves them on screen as they are.
    void expect_draft_kept(const std::string& session, const std::string& agent, const std::string& words,
                           const std::string& marker) {
        const auto listed = testing::run_vorlane({"clients"});
        const auto lines = text::lines(listed.out);
        const auto line =
            std::ranges::find_if(lines, [&](std::string_view l) { return l.starts_with(session + ":"); });
        ASSERT_NE(line, lines.end()) << listed.out;
        EXPECT_NE(line->find("brouillon humain"), std::string::npos) << listed.out;
        EXPECT_EQ(line->find("prêt"), std::string::npos) << listed.out;
        const auto loop = testing::run_vorlane(loop_args(agent, session, "test -f src/x.txt", marker, 1));
        EXPECT_EQ(loop.status, 1) << loop.out << loop.err;
        EXPECT_EQ(loop.out.find("consigne injectée"), std::string::npos) << loop.out;
        EXPECT_FALSE(model_.received(marker));
        EXPECT_FALSE(model_.received(words));
        const std::string screen = tmux_.capture(session);
        EXPECT_NE(screen.find(words), std::string::npos) << screen;
        EXPECT_EQ(screen.find("VORLANE"), std::string::npos) << screen;
    }

    void draft_then_busy(const std::string& target, const std::string& agent, const std::string& idle = "ready") {
        type(target, "hello there");
        wait_for_state(target, agent, "interactive");
        expect_nothing_typed(target, agent);
        erase(target, 11);
        wait_for_state(target, agent, idle);

        // vorlane's own prompt, pasted as vorlane pastes it and never sent
        // (vorlane stopped between the paste and Enter): the next paste
        // clears it first, and only the new prompt reaches the model.
        leave_unsent_prompt(target);
        wait_for_state(target, agent, "interactive");
        send(target, "patiente un peu");
        wait_for_state(target, agent, "busy");
        expect_nothing_typed(target, agent);
        EXPECT_FALSE(model_.received("PROMPT-RESTANT"));
        testing::write_file(tmp_ / "release", "");
        wait_for_text(target, "fin de l'attente");
        wait_for_state(target, agent, idle);
    }
};

TEST_F(RealClient, CodexSignInScreenIsNeverTypedInto) {
    start("login", "codex", {"--no-daemon"}, /*with_keys=*/false);
    wait_for_state("login", "codex", "authentication");
    expect_nothing_typed("login", "codex");
}

TEST_F(RealClient, CodexFromItsFolderQuestionToItsApprovalDialog) {
    configure_codex(/*trusted=*/false);
    start("cx", "codex", {"--no-daemon"});

    // The folder question: Enter would trust the folder for good.
    wait_for_state("cx", "codex", "trust_dialog");
    expect_nothing_typed("cx", "codex");
    EXPECT_EQ(testing::read_file(home() / ".codex" / "config.toml").find("trust_level"), std::string::npos);
    press("cx", {"Enter"});  // the person trusts it

    // Started from npm, codex runs under node: its name is in the script's path.
    wait_for_state("cx", "codex", "ready");
    EXPECT_EQ(current_command("cx"), "node");
    EXPECT_EQ(agent_of("cx"), "codex");
    const auto idle = probe("cx", "codex");
    EXPECT_TRUE(idle.consultation_ready);
    EXPECT_FALSE(idle.write_ready);

    // Ready: a consultation prompt reaches the model and the answer shows.
    model_.set_turns({{{"when", "premier-tour"}, {"text", "réponse-du-premier-tour"}},
                      held_turn("patiente", tmp_ / "release"),
                      {{"when", "crée le fichier"}, {"shell", "touch src-x.txt"}, {"escalate", true}, {"times", 1}}});
    send("cx", "premier-tour : dis bonjour");
    EXPECT_TRUE(model_.wait_for_request_with("premier-tour"));
    wait_for_text("cx", "réponse-du-premier-tour");
    wait_for_state("cx", "codex", "ready");

    draft_then_busy("cx", "codex");

    // The status card names the model.
    type("cx", "/status");
    // Enter before its command menu shows would send the text as a prompt.
    wait_for_text("cx", "show current session configuration");
    press("cx", {"Enter"});
    wait_for_text("cx", "Model provider:");
    const auto status = probe("cx", "codex");
    EXPECT_EQ(status.state, "ready");
    EXPECT_EQ(status.profile.model_id, "stub-model");

    // A command the client wants to run outside its sandbox: its approval dialog.
    send("cx", "crée le fichier src-x.txt");
    wait_for_state("cx", "codex", "approval_dialog");
    expect_nothing_typed("cx", "codex");
    EXPECT_FALSE(fs::exists(repo() / "src-x.txt"));
    press("cx", {"Escape"});  // the person declines
    wait_for_state("cx", "codex", "ready");
    EXPECT_FALSE(fs::exists(repo() / "src-x.txt"));
}

TEST_F(RealClient, ClaudeQuestionsThenItsAutoModeComposerAsAWorker) {
    configure_claude(/*answered=*/false);
    // Started with vorlane's own worker flags.
    auto flags = official_client_profile_arguments("zudar", std::nullopt, "high");
    ASSERT_TRUE(flags) << flags.error();
    start("cl", "claude", *flags);

    // The folder question: its menu opens on "No, exit", so Enter would quit.
    wait_for_state("cl", "zudar", "trust_dialog");
    expect_nothing_typed("cl", "zudar");
    press("cl", {"Down"});
    press("cl", {"Enter"});

    // The question of the key found in the environment.
    wait_for_state("cl", "zudar", "authentication");
    expect_nothing_typed("cl", "zudar");
    press("cl", {"Up"});
    press("cl", {"Enter"});

    // The idle composer in auto mode: "❯" and a no-break space.
    wait_for_state("cl", "zudar", "ready");
    EXPECT_EQ(agent_of("cl"), "zudar");
    const auto plain = probe("cl", "zudar");
    EXPECT_TRUE(plain.consultation_ready);
    EXPECT_FALSE(plain.write_ready);
    EXPECT_EQ(plain.profile.identity(), "anthropic:claude-code:zudar:opus-5.5:high");
    mark_worker("cl", "zudar");
    const auto worker = probe("cl", "zudar");
    EXPECT_TRUE(worker.write_ready);
    EXPECT_EQ(worker.detail, told("cl", "zudar", "worker Vorlane prêt pour consultation et construction"));

    // The marked worker gets the loop's prompt and turns the gate green.
    model_.set_turns({{{"when", "src/z.txt"}, {"shell", "mkdir -p src && echo fait > src/z.txt"}, {"times", 1}},
                      held_turn("patiente", tmp_ / "release")});
    auto loop = testing::run_vorlane(loop_args("zudar", "cl", "test -f src/z.txt", "écris src/z.txt", 2));
    EXPECT_EQ(loop.status, 0) << loop.out << loop.err;
    EXPECT_NE(loop.out.find("consigne injectée"), std::string::npos) << loop.out;
    EXPECT_NE(loop.out.find("■ arrêt Green"), std::string::npos) << loop.out;
    EXPECT_TRUE(fs::exists(repo() / "src" / "z.txt"));
    unmark_worker("cl");
    wait_for_state("cl", "zudar", "ready");

    draft_then_busy("cl", "zudar");
}

// codex kept up by a wrapper that loops, as a person keeps a client up: its
// tool call (a command that sleeps, under the client) is no change of
// client, and the loop turns the gate green; a codex the wrapper starts
// again while a turn is held gets nothing more, the stop naming the agent.
TEST_F(RealClient, CodexKeptUpByALoopingWrapperIsDrivenAndOneStartedAgainGetsNothing) {
    configure_codex(/*trusted=*/true);
    auto flags = official_client_profile_arguments("codex", std::nullopt, std::nullopt);
    ASSERT_TRUE(flags) << flags.error();
    std::string codex = "codex";
    for (const auto& a : *flags) codex += " " + testing::shell_quote(a);
    start("cx", "bash", {"-c", "while :; do " + codex + "; sleep 1; done"});
    wait_for_state("cx", "codex", "ready");
    mark_worker("cx", "codex");

    model_.set_turns({{{"when", "src/w.txt"}, {"shell", "sleep 3 && mkdir -p src && echo fait > src/w.txt"},
                       {"times", 1}},
                      held_turn("patiente", tmp_ / "release")});
    auto green = testing::run_vorlane(loop_args("codex", "cx", "test -f src/w.txt", "écris src/w.txt", 2));
    EXPECT_EQ(green.status, 0) << green.out << green.err;
    EXPECT_NE(green.out.find("■ arrêt Green"), std::string::npos) << green.out;
    wait_for_state("cx", "codex", "ready");

    // The second loop's first turn is held by the model; codex is ended
    // meanwhile and the wrapper starts another.
    const std::string pid = tmux_.format("cx", "#{pane_pid}");
    std::future<testing::RunResult> held = std::async(std::launch::async, [&] {
        return testing::run_vorlane(loop_args("codex", "cx", "test -f src/jamais.txt", "patiente", 2));
    });
    ASSERT_TRUE(model_.wait_for_request_with("patiente"));
    const std::string children = testing::read_file("/proc/" + pid + "/task/" + pid + "/children");
    const auto first = text::parse_u32(text::trim(children));
    ASSERT_TRUE(first);
    ASSERT_EQ(::kill(static_cast<pid_t>(*first), SIGTERM), 0);
    const auto stopped = held.get();
    testing::write_file(tmp_ / "release", "");
    EXPECT_EQ(stopped.status, 1);
    EXPECT_TRUE(text::contains(stopped.out + stopped.err, "le client du panneau de codex n'est plus celui"))
        << stopped.out << stopped.err;
    EXPECT_FALSE(text::contains(stopped.out, "tour 2/2: consigne injectée")) << stopped.out;
    EXPECT_EQ(model_.turns_opened_with("patiente"), 1u);
}

TEST_F(RealClient, ClaudeManualModeIsConsultationOnlyAndItsPermissionQuestionIsAChoice) {
    configure_claude(/*answered=*/true);
    start("man", "claude", {"--permission-mode", "manual", "--effort", "low"});
    wait_for_state("man", "zudar", "manual");
    const auto manual = probe("man", "zudar");
    EXPECT_TRUE(manual.consultation_ready);
    EXPECT_FALSE(manual.write_ready);
    EXPECT_EQ(manual.profile.identity(), "anthropic:claude-code:zudar:opus-5.5:low");
    // Marked or not, a manual client is never given a building prompt.
    mark_worker("man", "zudar");
    EXPECT_FALSE(probe("man", "zudar").write_ready);
    unmark_worker("man");

    // A command the model asks to run: the client asks the person first.
    model_.set_turns({{{"when", "src/y.txt"}, {"shell", "mkdir -p src && touch src/y.txt"}, {"times", 1}}});
    send("man", "crée src/y.txt");
    wait_for_text("man", "Do you want to proceed?");
    wait_for_state("man", "zudar", "interactive");
    expect_nothing_typed("man", "zudar");
    EXPECT_FALSE(fs::exists(repo() / "src" / "y.txt"));
    press("man", {"Escape"});
    wait_for_state("man", "zudar", "manual");
    EXPECT_FALSE(fs::exists(repo() / "src" / "y.txt"));
}

TEST_F(RealClient, GrokComposerDraftBusyAndConfirmation) {
    start("gk", "grok", {});
    // "⏸ auto-edit: off": grok asks before each command, consultation only.
    wait_for_state("gk", "grok", "manual");
    EXPECT_EQ(current_command("gk"), "node");
    EXPECT_EQ(agent_of("gk"), "grok");
    const auto idle = probe("gk", "grok");
    EXPECT_TRUE(idle.consultation_ready);
    EXPECT_FALSE(idle.write_ready);
    EXPECT_EQ(idle.profile.identity(), "xai:grok-cli:grok:grok-code-fast-1:default");

    model_.set_turns({{{"when", "premier-tour"}, {"text", "réponse-du-premier-tour"}},
                      held_turn("patiente", tmp_ / "release"),
                      {{"when", "crée le fichier"}, {"shell", "touch src-g.txt"}, {"times", 1}}});
    send("gk", "premier-tour : dis bonjour");
    EXPECT_TRUE(model_.wait_for_request_with("premier-tour"));
    wait_for_text("gk", "réponse-du-premier-tour");
    wait_for_state("gk", "grok", "manual");

    draft_then_busy("gk", "grok", "manual");  // the draft in its boxed composer

    // Its confirmation before running a command.
    send("gk", "crée le fichier src-g.txt");
    wait_for_text("gk", "Do you want to proceed");
    wait_for_state("gk", "grok", "interactive");
    expect_nothing_typed("gk", "grok");
    EXPECT_FALSE(fs::exists(repo() / "src-g.txt"));
    press("gk", {"Escape"});
    wait_for_state("gk", "grok", "manual");
    EXPECT_FALSE(fs::exists(repo() / "src-g.txt"));
}

// vorlane's team prompt pasted into each client's composer and never sent
// (its executor killed between the paste and the Enter), as each client
// draws it in a pane of 160×45 and of 80×24: codex as it was written, claude
// folded, grok with its lines side by side in columns. The wait of a
// takeover knows it for vorlane's own, clears it, and leaves the client at
// its empty composer; nothing of it reaches the model. grok's columns are
// known without the mark too (a prompt whose Enter the client dropped).
class RealClientAtSize : public RealClient, public ::testing::WithParamInterface<std::pair<int, int>> {};

TEST_P(RealClientAtSize, AnUnsentTeamPromptIsClearedAsEachClientDrawsIt) {
    const auto [width, height] = GetParam();
    const auto clients = start_team_clients();
    const std::string prompt = team_prompt();
    for (const auto& c : clients)
        tmux_.tmux({"resize-window", "-t", c.session, "-x", std::to_string(width), "-y", std::to_string(height)});
    for (const auto& c : clients) {
        for (const bool marked : {true, false}) {
            // grok's columns without the mark: once, where they are narrow.
            if (!marked && (c.session != "gk" || width != 80)) continue;
            SCOPED_TRACE(c.agent + (marked ? " marked" : " unmarked"));
            wait_for_state(c.session, c.agent, c.idle, 60s);
            leave_unsent_prompt(c.session, prompt, marked);
            const std::string drawn = wait_for_state(c.session, c.agent, "interactive");
            // claude's folded paste names no header: the mark alone tells it.
            if (c.session != "cl") {
                EXPECT_EQ(classify_tmux_client(c.agent, drawn).detail,
                          "un prompt Vorlane resté non envoyé occupe le compositeur ; il sera effacé avant le "
                          "prochain envoi")
                    << drawn;
            }
            auto rest = TmuxPane(c.session).wait_for_rest(60s, 2s, 200ms, std::nullopt);
            ASSERT_TRUE(rest) << rest.error() << "\n" << tmux_.capture(c.session);
            EXPECT_EQ(*rest, WaitOutcome::Idle);
            const auto after = probe(c.session, c.agent);
            EXPECT_EQ(after.state, c.idle) << tmux_.capture(c.session);
            EXPECT_EQ(tmux_.tmux({"show-options", "-p", "-t", c.session}).find("@vorlane_paste"), std::string::npos);
        }
    }
    EXPECT_FALSE(model_.received("PROMPT-RESTANT"));
}

INSTANTIATE_TEST_SUITE_P(Panes, RealClientAtSize, ::testing::Values(std::pair{160, 45}, std::pair{80, 24}),
                         [](const auto& info) {
                             return std::to_string(info.param.first) + "x" + std::to_string(info.param.second);
                         });

// Once a person has written after vorlane's unsent prompt, the composer is
// theirs: left as it is, told as a person's draft, never typed into.
TEST_F(RealClient, APersonsWordsAfterAnUnsentTeamPromptMakeTheComposerTheirs) {
    const auto clients = start_team_clients();
    const std::string prompt = team_prompt();
    for (const auto& c : clients) tmux_.tmux({"resize-window", "-t", c.session, "-x", "80", "-y", "24"});
    for (const auto& c : clients) {
        SCOPED_TRACE(c.agent + " with a person's words after the prompt");
        wait_for_state(c.session, c.agent, c.idle, 60s);
        leave_unsent_prompt(c.session, prompt);
        wait_for_state(c.session, c.agent, "interactive");
        // grok's last column is narrow at 80×24: the words may wrap there.
        type(c.session, " et mon ajout");
        wait_for_text(c.session, "ajout");
        auto rest = TmuxPane(c.session).wait_for_rest(60s, 2s, 200ms, std::nullopt);
        ASSERT_TRUE(rest) << rest.error() << "\n" << tmux_.capture(c.session);
        EXPECT_EQ(*rest, WaitOutcome::Idle);
        const std::string screen = tmux_.capture(c.session);
        EXPECT_NE(screen.find("ajout"), std::string::npos) << screen;
        EXPECT_EQ(probe(c.session, c.agent).detail,
                  told(c.session, c.agent, "un brouillon humain est présent dans le compositeur"))
            << screen;
        auto sent = TmuxPane(c.session).send("encore");
        ASSERT_FALSE(sent);
        EXPECT_NE(sent.error().find("un brouillon humain est présent"), std::string::npos) << sent.error();
        EXPECT_NE(tmux_.capture(c.session).find("ajout"), std::string::npos);
    }
    EXPECT_FALSE(model_.received("PROMPT-RESTANT"));
}

// In codex, a person can move into vorlane's unsent prompt (Up, Up, End, or
// Left many times) and write there: their words stay, and nothing is sent.
// Moved there without writing, the prompt is still vorlane's: it is erased
// from its end, whole.
TEST_F(RealClient, CodexKeepsAPersonsWordsWrittenInsideAnUnsentTeamPrompt) {
    configure_codex(/*trusted=*/true);
    start("cx", "codex", {"--no-daemon"});
    tmux_.tmux({"resize-window", "-t", "cx", "-x", "80", "-y", "24"});
    const std::string prompt = team_prompt();
    const std::vector<std::pair<std::vector<std::string>, std::string>> moves = {
        {{"Up", "Up", "End"}, "MOTSAJOUTES"},
        {std::vector<std::string>(90, "Left"), "MOTSAJOUTES"},
        {std::vector<std::string>(90, "Left"), ""},
        {{"Up", "Up", "End"}, ""},
    };
    for (const auto& [keys, words] : moves) {
        SCOPED_TRACE("codex, " + keys.front() + " ×" + std::to_string(keys.size()) + " then «" + words + "»");
        wait_for_state("cx", "codex", "ready", 60s);
        leave_unsent_prompt("cx", prompt);
        wait_for_state("cx", "codex", "interactive");
        press("cx", keys);
        if (!words.empty()) {
            type("cx", words);
            wait_for_text("cx", words);
        }
        auto rest = TmuxPane("cx").wait_for_rest(60s, 2s, 200ms, std::nullopt);
        ASSERT_TRUE(rest) << rest.error() << "\n" << tmux_.capture("cx");
        EXPECT_EQ(*rest, WaitOutcome::Idle);
        const std::string screen = tmux_.capture("cx");
        if (words.empty()) {
            EXPECT_EQ(probe("cx", "codex").state, "ready") << screen;
            continue;
        }
        EXPECT_NE(screen.find(words), std::string::npos) << screen;
        EXPECT_EQ(probe("cx", "codex").detail, told("cx", "codex", "un brouillon humain est présent dans le compositeur"))
            << screen;
        auto sent = TmuxPane("cx").send("encore");
        ASSERT_FALSE(sent);
        EXPECT_NE(tmux_.capture("cx").find(words), std::string::npos);
        press("cx", {"C-c"});  // the person empties their composer
    }
    EXPECT_FALSE(model_.received("PROMPT-RESTANT"));
}

// vorlane's own prompt left unsent, in shapes each client draws its own way:
// grok's columns 3 to 6 characters wide in a box taller than the pane (30
// and 40 columns), a 20 KB objective, an emoji sequence grok counts wider
// than tmux draws it (at 80 columns, and at 200 in a 2.4 KB objective, where
// its column runs under its bar), and the cursor moved back into it with no words
// (claude's folded paste, grok's columns). Each is known for vorlane's,
// cleared whole, the record forgotten with it, and nothing of it reaches
// the model.
TEST_F(RealClient, ALeftoverOfEveryShapeIsClearedWhole) {
    configure_claude(/*answered=*/true);
    const std::string team = team_prompt();
    const auto pilot = [](const std::string& objective) {
        return "[VORLANE PILOT r-reste · tour 1/3]\nDossier de travail obligatoire : /tmp/x\nObjectif borné : " +
               objective +
               "\nChemins modifiables uniquement : src/\nCritère objectif : test -f src/a\nTravaille uniquement dans "
               "le projet déjà ouvert. Ne te contente pas d'observer ni de declarer already_green.";
    };
    const auto words_up_to = [](std::string text, std::size_t size) {
        for (int i = 0; text.size() < size; ++i) text += " mot" + std::to_string(i);
        return text;
    };
    const std::string large = words_up_to("PROMPT-RESTANT", 20000);
    struct Case {
        std::string name, session;
        int width, height;
        std::string prompt;
        std::vector<std::string> keys;
    };
    const std::vector<Case> cases = {
        {"grok, 30 columns", "gk", 30, 45, team, {}},
        {"grok, 40 columns", "gk", 40, 45, team, {}},
        {"grok, a 20 KB objective", "gk", 160, 45, pilot(large), {}},
        {"grok, an emoji sequence", "gk", 80, 24, pilot("PROMPT-RESTANT 🚀🧪👩‍💻 fusée"), {}},
        {"grok, 200 columns, a joined emoji in a 2.4 KB objective", "gk", 200, 45,
         pilot(words_up_to("PROMPT-RESTANT 👩‍💻 w00000", 2400)), {}},
        {"grok, the cursor moved", "gk", 160, 45, pilot("PROMPT-RESTANT"), std::vector<std::string>(40, "Left")},
        {"claude, the cursor moved", "cl", 160, 45, pilot("PROMPT-RESTANT"), std::vector<std::string>(40, "Left")},
    };
    start("gk", "grok", {});
    start("cl", "claude", {});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string agent = c.session == "gk" ? "grok" : "zudar";
        tmux_.tmux({"resize-window", "-t", c.session, "-x", std::to_string(c.width), "-y", std::to_string(c.height)});
        wait_for_view(c.session, agent, "idle");
        leave_unsent_prompt(c.session, c.prompt);
        wait_for_view(c.session, agent, "own");
        // One key at a time, as a person presses them.
        for (const auto& key : c.keys) press(c.session, {key});
        auto rest = TmuxPane(c.session).wait_for_rest(60s, 2s, 200ms, std::nullopt);
        ASSERT_TRUE(rest) << rest.error() << "\n" << tmux_.capture(c.session);
        EXPECT_EQ(*rest, WaitOutcome::Idle);
        // Nothing of it is left: the client's empty composer, the record gone.
        wait_for_view(c.session, agent, "idle");
        const std::string options = tmux_.tmux({"show-options", "-p", "-t", c.session});
        EXPECT_EQ(options.find("@vorlane_paste"), std::string::npos) << options;
        EXPECT_EQ(options.find("@vorlane_typed"), std::string::npos) << options;
    }
    EXPECT_FALSE(model_.received("PROMPT-RESTANT"));
}

// codex at 74 columns breaks the prompt's line "Dossier de travail
// obligatoire : <project>" right after a "/" of the project's path; in a
// pane 14 rows high it also scrolls its composer, whose first row is then
// that line, the "/" at the edge and its mark "↑" after it. A person's keys
// after the paste (words typed then erased, or only tmux's own keys: a zoom
// and its undoing) leave the drawing alone to tell whose the composer is:
// it holds exactly vorlane's prompt, which is sent once, and nothing of it
// is ever told as a person's draft.
TEST_F(RealClient, CodexTakesAPromptItBreaksAfterASlashWhateverAPersonsKeysDid) {
    // The path up to its last "/" fits on the row, its last part does not.
    const std::string base = tmp_.path().string() + "/";
    const std::size_t room = 73 - std::string_view("  Dossier de travail obligatoire : ").size();
    ASSERT_LT(base.size(), room) << base;
    const std::string last(room - base.size() + 5, 'p');
    const fs::path project = tmp_.path() / last;
    fs::create_directories(project);
    ASSERT_EQ(testing::run_program("git", {"-C", project.string(), "init", "-q"}).status, 0);
    ASSERT_EQ(testing::run_program("git", {"-C", project.string(), "-c", "user.name=t", "-c", "user.email=t@t",
                                           "commit", "-q", "--allow-empty", "-m", "début"})
                  .status,
              0);
    configure_codex(/*trusted=*/true, project);
    auto flags = official_client_profile_arguments("codex", std::nullopt, std::nullopt);
    ASSERT_TRUE(flags) << flags.error();
    start("cx", "codex", *flags, true, project);
    wait_for_view("cx", "codex", "idle");
    mark_worker("cx", "codex");
    const std::vector<std::pair<std::string, std::string>> keys = {
        {"typed-then-erased", "xy\x7f\x7f"},
        {"tmux-keys-alone", "\x02z\x02z"},
    };
    for (const int height : {24, 14}) {
        tmux_.tmux({"resize-window", "-t", "cx", "-x", "74", "-y", std::to_string(height)});
        // The person's terminal has the pane's size: their keys keep it.
        testing::PersonAtPane person(tmux_, "cx", 74, height);
        for (const auto& [name, typed] : keys) {
            const std::string marker = "RANG-" + std::to_string(height) + "-" + name;
            SCOPED_TRACE(marker);
            wait_for_view("cx", "codex", "idle");
            model_.set_turns({{{"when", marker}, {"shell", "mkdir -p src && echo fait > src/" + marker + ".txt"},
                               {"times", 1}},
                              {{"text", "C'est fait."}}});
            tmux_.tmux({"set-hook", "-g", "after-paste-buffer",
                        "set-hook -g -u after-paste-buffer ; " + person.typing_command(typed)});
            auto args = loop_args("codex", "cx", "test -f src/" + marker + ".txt", marker + " ajoute une ligne", 1);
            *(std::find(args.begin(), args.end(), "--project") + 1) = project.string();
            const auto loop = testing::run_vorlane(args);
            EXPECT_EQ(loop.status, 0) << loop.out << loop.err << "\n" << tmux_.capture("cx") << person.report(tmux_);
            EXPECT_NE(loop.out.find("■ arrêt Green"), std::string::npos) << loop.out;
            EXPECT_EQ(model_.turns_opened_with(marker), 1u);
            const auto listed = testing::run_vorlane({"clients"});
            EXPECT_EQ(listed.out.find("brouillon humain"), std::string::npos) << listed.out;
        }
    }
    // The premise: the sent prompt, as codex shows it, broke after the "/".
    const std::string history = tmux_.tmux({"capture-pane", "-p", "-S", "-", "-t", "cx"});
    EXPECT_NE(history.find(base + "\n  " + last), std::string::npos) << history;
}

// A plan task that asks the agent to run ends its prompt with a line whose
// last row fills codex's width in a pane of 74 columns, and of 137: codex
// then shows its cursor at the start of the blank row below the prompt,
// whose composer is in full view in a pane 45 rows high. A person's keys
// after the paste (a word typed then erased) leave the drawing alone to
// tell whose the composer is: it holds exactly vorlane's prompt, which is
// sent once, and the plan goes green.
TEST_F(RealClient, CodexTakesAPromptWhoseLastRowFillsThePaneWhateverAPersonsKeysDid) {
    ASSERT_NO_FATAL_FAILURE(start_codex_worker("cx"));
    for (const int width : {74, 137}) {
        const std::string marker = "RANG-" + std::to_string(width);
        SCOPED_TRACE(marker);
        tmux_.tmux({"resize-window", "-t", "cx", "-x", std::to_string(width), "-y", "45"});
        testing::PersonAtPane person(tmux_, "cx", width, 45);
        wait_for_view("cx", "codex", "idle");
        model_.set_turns({{{"when", marker}, {"shell", "mkdir -p src && echo fait > src/" + marker + ".txt"},
                           {"times", 1}},
                          {{"text", "C'est fait."}}});
        const fs::path plan = tmp_ / (marker + ".toml");
        testing::write_file(plan, "version = \"1\"\nmission = \"Ligne pleine\"\nallowed_paths = [\"src\"]\n"
                                  "max_duration_min = 10\n\n[[tasks]]\nid = \"t1\"\nrole = \"coder\"\nagent = \"codex\"\n"
                                  "objective = \"" + marker + " ajoute une ligne\"\ngate = [\"test -f src/" + marker +
                                  ".txt\"]\nrequire_agent_run = true\n");
        tmux_.tmux({"set-hook", "-g", "after-paste-buffer",
                    "set-hook -g -u after-paste-buffer ; " + person.typing_command("xy\x7f\x7f")});
        const auto run = testing::run_vorlane({"orchestrate", "run", plan.string(), "--project", repo().string(),
                                               "--target", "codex=cx", "--settle", "2", "--poll", "1",
                                               "--turn-timeout", "60", "--gate-timeout", "10", "--timeout", "120"});
        EXPECT_EQ(run.status, 0) << run.out << run.err << "\n" << tmux_.capture("cx") << person.report(tmux_);
        EXPECT_NE(run.out.find("PLAN VERT"), std::string::npos) << run.out;
        EXPECT_EQ(model_.turns_opened_with(marker), 1u);
        // The premise: the sent prompt's last row, as codex shows it, filled the pane but its last cell.
        const std::string history = tmux_.tmux({"capture-pane", "-p", "-S", "-", "-t", "cx"});
        const auto rows = text::lines(history);
        const auto last = std::ranges::find_if(rows, [](std::string_view r) { return r.ends_with("already_green."); });
        ASSERT_NE(last, rows.end()) << history;
        std::size_t columns = 0;
        for (std::size_t pos = 0; pos < last->size();) columns += text::display_width(text::next_char(*last, pos));
        EXPECT_EQ(columns, static_cast<std::size_t>(width - 1)) << *last;
    }
}

// After its model service failed a request, claude shows only its hint
// "Resend your message to try again" in an empty composer, its own cursor
// on the hint's first character. The composer is empty: the listing says
// so, and a run on that claude goes green, its prompt sent once.
TEST_F(RealClient, ClaudesHintAfterAFailedRequestIsAnEmptyComposer) {
    start_claude_worker("cl");
    // claude sends the failed message again with the next one: it fails once.
    model_.set_turns({{{"when", "ECHEC"}, {"error", "529 Overloaded"}, {"times", 1}},
                      {{"when", "RANG-indice"}, {"shell", "mkdir -p src && echo fait > src/indice.txt"}, {"times", 1}},
                      {{"text", "C'est fait."}}});
    send("cl", "ECHEC de la requête");
    wait_for_text("cl", "Resend your message to try again");
    wait_for_view("cl", "zudar", "idle");
    const auto listed = testing::run_vorlane({"clients"});
    EXPECT_EQ(listed.out.find("brouillon humain"), std::string::npos) << listed.out;
    EXPECT_TRUE(probe("cl", "zudar").write_ready) << tmux_.capture("cl");
    const auto loop = testing::run_vorlane(loop_args("zudar", "cl", "test -f src/indice.txt", "RANG-indice", 1));
    EXPECT_EQ(loop.status, 0) << loop.out << loop.err << "\n" << tmux_.capture("cl");
    EXPECT_NE(loop.out.find("■ arrêt Green"), std::string::npos) << loop.out;
    EXPECT_EQ(model_.turns_opened_with("RANG-indice"), 1u);
}

// A person's words in a composer are theirs, whatever they say and
// wherever their cursor stands: codex's own hint sentence typed there (codex
// draws its hint faint, typed text plain), the cursor at its end or moved
// to its start, and drafts in claude, the cursor moved to their start or
// its hint sentence typed (claude draws no colours here: only a sentence of
// its hints, drawn under its cursor, is its hint). `vorlane clients` never
// calls such a pane ready, and two runs of `vorlane loop` on it each leave
// the words as they are: nothing sent, nothing erased.
TEST_F(RealClient, APersonsWordsAreTheirsWhateverTheySayAndWhereverTheCursorStands) {
    ASSERT_NO_FATAL_FAILURE(start_codex_worker("cx"));
    ASSERT_NO_FATAL_FAILURE(start_claude_worker("cl"));
    model_.set_turns({{{"text", "C'est fait."}}});
    // Where the client shows the cursor at the words' start: codex the
    // terminal's, claude its own, drawn over the first character.
    const auto cursor_at_start = [&](const std::string& session, const std::string& words) {
        if (session == "cx") return tmux_.format(session, "#{cursor_x}") == "2";
        return tmux_.tmux({"capture-pane", "-p", "-e", "-t", session}).find("\x1b[7m" + words.substr(0, 1)) !=
               std::string::npos;
    };
    const struct {
        std::string session, agent, words;
        bool home;
    } cases[] = {
        {"cx", "codex", "Ask Codex to do anything", false},
        {"cx", "codex", "Ask Codex to do anything", true},
        {"cl", "zudar", "MONBROUILLON perso", true},
        {"cl", "zudar", "mon brouillon perso", true},
        {"cl", "zudar", "Try \"refactor <filepath>\"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.agent + " «" + c.words + "»" + (c.home ? ", the cursor at their start" : ""));
        wait_for_view(c.session, c.agent, "idle");
        type(c.session, c.words);
        wait_for_text(c.session, c.words);
        if (c.home) {
            press(c.session, {"Home"});
            ASSERT_TRUE(testing::wait_until([&] { return cursor_at_start(c.session, c.words); }))
                << tmux_.capture(c.session);
        }
        for (int run = 1; run <= 2; ++run) {
            SCOPED_TRACE("run " + std::to_string(run));
            ASSERT_NO_FATAL_FAILURE(
                expect_draft_kept(c.session, c.agent, c.words, "RANG-" + c.session + "-" + std::to_string(run)));
        }
        press(c.session, {"End"});
        erase(c.session, c.words.size());
    }
}

// claude, drawing no colours, draws its hint like typed text: its cursor on
// the first character and one of its hint sentences after it. A person's
// same sentence, the cursor moved to its start, looks alike: vorlane pastes
// onto it as onto a hint, but the record vouches for nothing there, and the
// Enter goes only to a composer that shows vorlane's prompt alone. It does
// not: nothing is sent, nothing erased, and the run says that vorlane
// cannot tell its prompt from what stands beside it; the next run finds a
// draft and leaves it.
TEST_F(RealClient, APersonsHintSentenceThatClaudeDrawsLikeItsHintIsNeverSentNorErased) {
    ASSERT_NO_FATAL_FAILURE(start_claude_worker("cl"));
    model_.set_turns({{{"text", "C'est fait."}}});
    const std::string words = "Try \"refactor <filepath>\"";
    type("cl", words);
    wait_for_text("cl", words);
    press("cl", {"Home"});
    ASSERT_TRUE(testing::wait_until(
        [&] { return tmux_.tmux({"capture-pane", "-p", "-e", "-t", "cl"}).find("\x1b[7mT") != std::string::npos; }))
        << tmux_.capture("cl");
    for (const std::string told : {"vorlane ne peut distinguer sa consigne", "brouillon humain"}) {
        SCOPED_TRACE(told);
        const auto loop = testing::run_vorlane(loop_args("zudar", "cl", "test -f src/x.txt", "RANG-indice", 1));
        EXPECT_EQ(loop.status, 1) << loop.out << loop.err;
        EXPECT_NE(loop.err.find(told), std::string::npos) << loop.err;
        EXPECT_FALSE(model_.received("RANG-indice"));
        EXPECT_FALSE(model_.received("refactor <filepath>"));
        EXPECT_NE(tmux_.capture("cl").find(words), std::string::npos) << tmux_.capture("cl");
    }
}

// A person's draft of several rows whose rows look like the client's own
// frame: in codex, codex's spinner above its composer's hint; in claude,
// claude's rule and its empty composer glyph under a note. The rows inside
// a composer are the person's words, never the client's state: the client
// is neither busy nor ready, `vorlane clients` calls the draft a person's,
// and a run of `vorlane loop` sends nothing and erases nothing.
TEST_F(RealClient, APersonsDraftDrawnLikeTheClientsOwnRowsIsTheirs) {
    ASSERT_NO_FATAL_FAILURE(start_codex_worker("cx"));
    ASSERT_NO_FATAL_FAILURE(start_claude_worker("cl"));
    model_.set_turns({{{"text", "C'est fait."}}});
    const struct {
        std::string session, agent;
        std::vector<std::string> rows;
        std::vector<std::string> line_break;  // the keys that open a new line in the composer
    } cases[] = {
        {"cx", "codex", {"• Working (3s • esc to interrupt)", "› Ask Codex to do anything"}, {"C-j"}},
        {"cl", "zudar", {"note perso 1", "──────────", "❯ "}, {"\\", "Enter"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.agent);
        wait_for_view(c.session, c.agent, "idle");
        for (std::size_t i = 0; i < c.rows.size(); ++i) {
            if (i > 0) {
                if (c.line_break.front() == "\\") type(c.session, "\\");
                press(c.session, {c.line_break.back()});
            }
            type(c.session, c.rows[i]);
            wait_for_text(c.session, std::string(text::trim(c.rows[i])));
        }
        const auto seen = wait_for_view(c.session, c.agent, "interactive");
        EXPECT_EQ(seen.detail, HUMAN_DRAFT_DETAIL) << tmux_.capture(c.session);
        ASSERT_NO_FATAL_FAILURE(expect_draft_kept(c.session, c.agent, c.rows.front(), "RANG-cadre-" + c.session));
        press(c.session, {"C-u"});
        if (c.session == "cl") press(c.session, {"C-u", "C-u", "C-u"});
    }
}

// An answer that ends with a busy client's line ("Working (3s • esc to
// interrupt)"), then a person's draft that opens like a numbered choice ("1.
// corrige le test"), in codex's and claude's idle composers: the draft is
// the person's, the client neither busy nor showing a menu, and a run of
// `vorlane loop` sends nothing and erases nothing.
TEST_F(RealClient, ANumberedDraftUnderAnAnswerQuotingABusyLineIsThePersons) {
    ASSERT_NO_FATAL_FAILURE(start_codex_worker("cx"));
    ASSERT_NO_FATAL_FAILURE(start_claude_worker("cl"));
    model_.set_turns({{{"when", "SORTIE"}, {"text", "Voici la sortie :\nWorking (3s • esc to interrupt)"}}});
    for (const auto& [session, agent] : {std::pair{"cx", "codex"}, std::pair{"cl", "zudar"}}) {
        SCOPED_TRACE(agent);
        send(session, "SORTIE montre-moi");
        wait_for_text(session, "Voici la sortie");
        wait_for_view(session, agent, "idle");
        type(session, "1. corrige le test");
        const auto seen = wait_for_view(session, agent, "interactive");
        EXPECT_EQ(seen.detail, HUMAN_DRAFT_DETAIL) << tmux_.capture(session);
        ASSERT_NO_FATAL_FAILURE(expect_draft_kept(session, agent, "1. corrige le test", "RANG-numero-" + std::string(session)));
        press(session, {"C-u"});
    }
}

// After a green run, a person copies the first row of vorlane's prompt as
// the transcript shows it, or only its opening words, into the composer.
// vorlane's record tells that prompt was taken: the words are the person's.
// `vorlane clients` says so, and the next run leaves them as they are.
TEST_F(RealClient, APersonsCopyOfVorlanesLastHeaderIsNeverErased) {
    ASSERT_NO_FATAL_FAILURE(start_codex_worker("cx"));
    ASSERT_NO_FATAL_FAILURE(start_claude_worker("cl"));
    start("gk", "grok", {});
    wait_for_view("gk", "grok", "idle");
    mark_worker("gk", "grok");
    press("gk", {"BTab"});
    wait_for_text("gk", "auto-edit: on");
    const struct {
        std::string session, agent;
    } clients[] = {{"cx", "codex"}, {"cl", "zudar"}, {"gk", "grok"}};
    for (const auto& c : clients) {
        SCOPED_TRACE(c.agent);
        const std::string file = "src/" + c.session + ".txt";
        model_.set_turns({{{"when", "RANG-vert-" + c.session}, {"shell", "mkdir -p src && echo fait > " + file},
                           {"times", 1}},
                          {{"text", "C'est fait."}}});
        auto green = testing::run_vorlane(loop_args(c.agent, c.session, "test -f " + file, "RANG-vert-" + c.session, 1));
        ASSERT_EQ(green.status, 0) << green.out << green.err << "\n" << tmux_.capture(c.session);
        wait_for_view(c.session, c.agent, "idle");
        // The header row as the transcript shows it.
        const std::string screen = tmux_.tmux({"capture-pane", "-p", "-J", "-S", "-", "-t", c.session});
        const auto at = screen.find("[VORLANE PILOT");
        ASSERT_NE(at, std::string::npos) << screen;
        const std::string header = screen.substr(at, screen.find(']', at) + 1 - at);
        for (const std::string& words : {header, std::string("[VORLANE PILOT")}) {
            SCOPED_TRACE(words);
            type(c.session, words);
            wait_for_text(c.session, words);
            const auto listed = testing::run_vorlane({"clients"});
            EXPECT_EQ(listed.out.find("resté non envoyé"), std::string::npos) << listed.out;
            EXPECT_NE(listed.out.find("brouillon humain"), std::string::npos) << listed.out;
            const std::string marker = "RANG-copie-" + c.session;
            const auto loop = testing::run_vorlane(loop_args(c.agent, c.session, "test -f src/copie.txt", marker, 1));
            EXPECT_EQ(loop.status, 1) << loop.out << loop.err;
            EXPECT_FALSE(model_.received(marker));
            const std::string after = tmux_.capture(c.session);
            const auto rows = text::lines(after);
            EXPECT_TRUE(std::ranges::any_of(rows, [&](std::string_view row) {
                const auto glyph = composer_glyph_end(row);
                return glyph != std::string_view::npos && text::contains(row.substr(glyph), words);
            })) << after;
            if (c.session == "gk")
                press(c.session, {"C-u"});
            else
                press(c.session, std::vector<std::string>(text::char_count(words), "BSpace"));
            wait_for_view(c.session, c.agent, "idle");
        }
    }
}

std::string words_up_to(std::string text, std::size_t size) {
    for (int i = 0; text.size() < size; ++i) text += " mot" + std::to_string(i);
    return text;
}

// One client in one shape: each row starts its own client, so that a slow
// machine runs the rows side by side, each within its own time.
struct Shape {
    std::string name;
    std::string client;  // the program: codex, claude or grok
    int width, height;
    std::string objective;  // after the run's own marker
};

void PrintTo(const Shape& s, std::ostream* os) { *os << s.name; }

class EveryShape : public RealClient, public ::testing::WithParamInterface<Shape> {};

// `vorlane loop` runs through each client in the shapes that make its
// prompt hard to read back: taller than the pane (a 20 KB objective, or a
// short one in a pane 10 rows high), joined emoji sequences, flags and
// skin tones tmux draws otherwise than the client counts them, combining
// accents, words a client shows as its own placeholder, words the clients
// show while they work, grok's columns a few characters wide at 30
// columns, codex's folded paste wrapped over two rows. claude, which folds every long paste, is the control in each
// shape. Nobody types at the pane: whatever its drawing, the composer holds
// vorlane's prompt. Each run goes green with its prompt reaching the model
// once, and a second run on the same pane does too: nothing of the first is
// left to block it, and nothing of it is ever called a person's draft.
TEST_P(EveryShape, APromptIsSentOnceAndTheNextRunToo) {
    const Shape& shape = GetParam();
    const std::string session = "s", agent = shape.client == "claude" ? "zudar" : shape.client;
    std::vector<std::string> args;
    if (shape.client == "codex") configure_codex(/*trusted=*/true);
    if (shape.client == "claude") configure_claude(/*answered=*/true);
    // Today's grok takes no flag for it: a person turns its auto-edit on.
    if (shape.client != "grok") {
        auto flags = official_client_profile_arguments(agent, std::nullopt, std::nullopt);
        ASSERT_TRUE(flags) << flags.error();
        args = *flags;
    }
    start(session, shape.client, args);
    wait_for_view(session, agent, "idle");
    mark_worker(session, agent);
    if (shape.client == "grok") {
        press(session, {"BTab"});
        wait_for_text(session, "auto-edit: on");
    }
    tmux_.tmux({"resize-window", "-t", session, "-x", std::to_string(shape.width), "-y", std::to_string(shape.height)});
    for (const char* which : {"first", "second"}) {
        SCOPED_TRACE(std::string(which) + " run");
        wait_for_view(session, agent, "idle");
        const std::string marker = std::string("RANG-") + which;
        const std::string file = "src/" + marker + ".txt";
        model_.set_turns({{{"when", marker}, {"shell", "mkdir -p src && echo fait > " + file}, {"times", 1}},
                          {{"text", "C'est fait."}}});
        auto loop =
            testing::run_vorlane(loop_args(agent, session, "test -f " + file, marker + " " + shape.objective, 1));
        EXPECT_EQ(loop.status, 0) << loop.err << "\n" << tmux_.capture(session);
        EXPECT_NE(loop.out.find("■ arrêt Green"), std::string::npos);
        EXPECT_EQ(model_.turns_opened_with(marker), 1u);
        const auto listed = testing::run_vorlane({"clients"});
        EXPECT_EQ(listed.out.find("brouillon humain"), std::string::npos) << listed.out;
    }
}

std::string repeated(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// A person at a tmux client attached to claude's pane types right after
// the first key of a loop that clears a killed loop's leftover: claude
// shows their words after its folded paste ("[Pasted text #1 +6
// lines]MOTS…"). The clearing stops there, their words stay whole, and
// neither they nor the prompt reach the model.
TEST_F(RealClient, APersonTypingAtClaudeDuringTheClearingKeepsTheirWords) {
    start_claude_worker("cl");
    model_.set_turns({{{"when", "RANG-personne"}, {"shell", "mkdir -p src && echo fait > src/RANG.txt"}, {"times", 1}},
                      {{"text", "C'est fait."}}});
    const auto args = loop_args("zudar", "cl", "test -f src/RANG.txt", "RANG-personne ajoute une ligne", 1);
    ASSERT_TRUE(testing::killed_after_child(testing::tmux_paste,
                                            [&] { (void)cmd_loop(Args(args.begin() + 1, args.end())); }));
    wait_for_text("cl", "Pasted text");
    const auto own_key = [&] { return tmux_.tmux({"display-message", "-p", "-t", "cl", "#{@vorlane_key_at}"}); };
    const std::string pasted_at = own_key();
    testing::PersonAtPane person(tmux_, "cl", 160, 45);

    auto running = std::async(std::launch::async, [&] { return testing::run_vorlane(args); });
    // vorlane's first key of the clearing.
    ASSERT_TRUE(testing::wait_until([&] { return own_key() != pasted_at; })) << tmux_.capture("cl");
    const std::string words = "MOTS DE LA PERSONNE";
    person.type(words);
    const auto loop = running.get();
    EXPECT_NE(loop.status, 0) << loop.out << loop.err;
    wait_for_text("cl", words);
    EXPECT_FALSE(model_.received(words));
    EXPECT_EQ(model_.turns_opened_with("RANG-personne"), 0u);
}

const std::string kLarge = words_up_to("ajoute une ligne", 20000);
const std::string kFamily = "ajoute une ligne 👨‍👩‍👧‍👦 famille";
const std::string kShort = words_up_to("ajoute une ligne", 300);
// A flag, a skin-tone modifier and a joined sequence, 50 times.
const std::string kGlyphs = "ajoute une ligne " + repeated("🇫🇷👍🏽👩‍💻", 50);
const std::string kFamilies = "ajoute une ligne " + repeated("👨‍👩‍👧‍👦", 50);
const std::string kAccents = "ajoute une ligne re\u0301sume\u0301 man\u0303ana";
// grok's own placeholder in its empty composer.
const std::string kPlaceholder = "Ask me anything... ajoute une ligne";
// What the clients show while they work: no state of a client whose
// composer holds it.
const std::string kBusyWords =
    "ajoute une ligne ; esc to interrupt, Working (3s • esc to interrupt), working ( ⠋⠙⠹⠸ ✻ Thinking… (2s · esc to "
    "interrupt)";
// A row of codex's composer at rest, and eight rows quoting what codex
// draws around its composer while it works: lines of vorlane's prompt.
const std::string kComposerRow = "ajoute une ligne\n› Ask Codex to do anything";
const std::string kStatusRows =
    "ajoute une ligne\n• Working (3s • esc to interrupt)\n› Ask Codex to do anything\n"
    "◦ Working (12s • esc to interrupt)\n• Thinking…\n  esc to interrupt\n"
    "› Explain this codebase\n  gpt-5 default · ~/projet";
INSTANTIATE_TEST_SUITE_P(
    Shapes, EveryShape,
    ::testing::Values(Shape{"Grok20KbAt80Columns", "grok", 80, 24, kLarge},
                      Shape{"Claude20KbAt80Columns", "claude", 80, 24, kLarge},
                      Shape{"Grok20KbAt160Columns", "grok", 160, 45, kLarge},
                      Shape{"Claude20KbAt160Columns", "claude", 160, 45, kLarge},
                      Shape{"CodexJoinedEmojiAt80Columns", "codex", 80, 24, kFamily},
                      Shape{"GrokJoinedEmojiAt80Columns", "grok", 80, 24, kFamily},
                      Shape{"ClaudeJoinedEmojiAt80Columns", "claude", 80, 24, kFamily},
                      Shape{"Grok100BytesAt30Columns", "grok", 30, 24, words_up_to("ajoute une ligne", 100)},
                      Shape{"Claude100BytesAt30Columns", "claude", 30, 24, words_up_to("ajoute une ligne", 100)},
                      Shape{"Codex20KbAt30Columns", "codex", 30, 24, kLarge},
                      Shape{"Claude20KbAt30Columns", "claude", 30, 24, kLarge},
                      Shape{"CodexShortTenRowsHighAt80Columns", "codex", 80, 10, kShort},
                      Shape{"CodexShortTenRowsHighAt160Columns", "codex", 160, 10, kShort},
                      Shape{"ClaudeShortTenRowsHighAt80Columns", "claude", 80, 10, kShort},
                      Shape{"CodexFlagsAndModifiersAt80Columns", "codex", 80, 24, kGlyphs},
                      Shape{"GrokFlagsAndModifiersAt80Columns", "grok", 80, 24, kGlyphs},
                      Shape{"ClaudeFlagsAndModifiersAt80Columns", "claude", 80, 24, kGlyphs},
                      Shape{"GrokFiftyFamiliesAt80Columns", "grok", 80, 24, kFamilies},
                      Shape{"GrokCombiningAccentsAt80Columns", "grok", 80, 24, kAccents},
                      Shape{"ClaudeCombiningAccentsAt80Columns", "claude", 80, 24, kAccents},
                      Shape{"GrokPlaceholderWordsAt80Columns", "grok", 80, 24, kPlaceholder},
                      Shape{"CodexBusyWordsAt80Columns", "codex", 80, 24, kBusyWords},
                      Shape{"CodexBusyWordsAt40x12", "codex", 40, 12, kBusyWords},
                      Shape{"GrokBusyWordsAt80Columns", "grok", 80, 24, kBusyWords},
                      Shape{"ClaudeBusyWordsAt80Columns", "claude", 80, 24, kBusyWords},
                      Shape{"CodexComposerRowAt80Columns", "codex", 80, 24, kComposerRow},
                      Shape{"CodexStatusRowsAt80Columns", "codex", 80, 24, kStatusRows}),
    [](const ::testing::TestParamInfo<Shape>& info) { return info.param.name; });

}  // namespace
}  // namespace vorlane::pilot

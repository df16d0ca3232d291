// The two roads that paste the team prompt into agent panes, the Operator's
// consultation (prepare, GO, the detached executor) and the desktop's
// (`run_orch` through the harness), with today's real codex, claude and grok
// in panes of 160×45 and then of 80×24, against a loopback stand-in of their
// model services, with short answers and with one taller than the panes.
// Each reply file holds exactly the answer the service gave: no line of the
// prompt, no banner, tip, composer or footer. The clients start once and are
// resized between the runs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "consultation.hpp"
#include "operator/availability.hpp"
#include "operator/go.hpp"
#include "operator/launch.hpp"
#include "operator/prepare.hpp"
#include "operator/request.hpp"
#include "operator/executor.hpp"
#include "support/kill_after_child.hpp"
#include "support/ollama_stub.hpp"
#include "pilot/launch_flags.hpp"
#include "pilot/pane_listing.hpp"
#include "support/real_clients.hpp"
#include "support/text.hpp"
#include "workspace/projects.hpp"

namespace vorlane {
namespace {

namespace fs = std::filesystem;
namespace ox = operator_execution;
using namespace std::chrono_literals;
using nlohmann::json;

// Short lines: the clients draw them unwrapped at both widths.
constexpr std::string_view ANSWER =
    "Contribution : une page statique suffit.\n"
    "Risque : aucun test ne couvre encore le rendu.\n"
    "Critère : la page s'ouvre sans erreur.";

// Agent, session and program of each client, and the state of its idle
// composer (grok asks before each command: consultation only).
struct Client {
    std::string agent, session, program;
    std::vector<std::string> args;
    std::string idle;
};
const std::vector<Client> CLIENTS = {
    {"codex", "cx", "codex", {"--no-daemon"}, "ready"},
    {"zudar", "cl", "claude", {}, "ready"},
    {"grok", "gk", "grok", {}, "manual"},
};

class ConsultationReal : public testing::RealClients {
protected:
    void SetUp() override {
        RealClients::SetUp();
        env_.set("OLLAMA_HOST", models_.host());
        projects::ProjectProfile p;
        p.id = "demo";
        p.name = "demo";
        p.kind = "app";
        p.local_path = repo().string();
        p.allowed_paths = {"src"};
        p.gates = {"test -f src/hello.txt"};
        ASSERT_TRUE(projects::save(config::Workspace{root()}, p));
        configure_codex(/*trusted=*/true);
        configure_claude(/*answered=*/true);
        model_.set_turns({{{"when", "CONTRIBUTION D'ÉQUIPE"}, {"text", std::string(ANSWER)}, {"reply_marker", true}}});
        for (const auto& c : CLIENTS) start(c.session, c.program, c.args);
        for (const auto& c : CLIENTS) wait_for_state(c.session, c.agent, c.idle, 60s);
    }

    void resize(int width, int height) {
        for (const auto& c : CLIENTS) {
            tmux_.tmux({"resize-window", "-t", c.session, "-x", std::to_string(width), "-y", std::to_string(height)});
            EXPECT_EQ(tmux_.format(c.session, "#{pane_width}x#{pane_height}"),
                      std::to_string(width) + "x" + std::to_string(height));
        }
        for (const auto& c : CLIENTS) wait_for_state(c.session, c.agent, c.idle, 60s);
    }

    // The reply files of the one run folder the consultation wrote, by agent.
    std::map<std::string, std::string> replies() {
        std::map<std::string, std::string> out;
        const fs::path runs = root() / "runs";
        if (!fs::exists(runs)) return out;
        for (const auto& run : fs::directory_iterator(runs))
            for (const auto& c : CLIENTS)
                if (fs::exists(run.path() / ("reponse-" + c.agent + ".md")))
                    out[c.agent] = testing::read_file(run.path() / ("reponse-" + c.agent + ".md"));
        return out;
    }

    void expect_exact_replies(const std::string& road, std::string_view answer = ANSWER) {
        const auto got = replies();
        for (const auto& c : CLIENTS) {
            const auto it = got.find(c.agent);
            ASSERT_NE(it, got.end()) << road << ": no reply file for " << c.agent;
            EXPECT_EQ(it->second, answer) << road << " · " << c.agent << "\nscreen:\n" << tmux_.capture(c.session);
        }
        fs::remove_all(root() / "runs");
    }

    std::vector<std::string> agents() const {
        std::vector<std::string> out;
        for (const auto& c : CLIENTS) out.push_back(c.agent);
        return out;
    }

    // Each agent row of a snapshot, then each client's screen: what a
    // refused preparation was judged on.
    std::string what_was_seen(const operator_::OperatorAvailabilitySnapshot& seen) {
        std::string out;
        for (const auto& row : seen.agents)
            out += row.agent + " " + row.target.value_or("-") + " " + row.state + " projet=" +
                   row.project_id.value_or("-") + (row.consultation_ready ? " consultation" : "") + "\n";
        for (const auto& c : CLIENTS) out += "--- " + c.session + "\n" + tmux_.capture(c.session);
        return out;
    }

    // Prepares a consultation of `task` by the three clients (or by
    // `team`) and gives its GO: the execution's id.
    std::string authorized_consultation(const std::string& task, const std::vector<std::string>& team = {}) {
        const config::Workspace ws{root()};
        const auto seen = operator_::observe_availability(ws);
        auto prepared = operator_::prepare_with_availability(ws, "demo", task, team.empty() ? agents() : team,
                                                             "consult_only", 900, seen);
        EXPECT_TRUE(prepared) << prepared.error() << "\n" << what_was_seen(seen);
        if (!prepared) return "";
        auto authorized = ox::authorize(ws, prepared->request.request_id, prepared->request.request_sha256, "GO");
        EXPECT_TRUE(authorized) << authorized.error();
        return authorized ? authorized->execution.execution_id : "";
    }

    // How many times the pane, history included, shows `needle`.
    std::size_t shown(const std::string& session, const std::string& needle) {
        return text::split(tmux_.tmux({"capture-pane", "-p", "-J", "-S", "-", "-t", session}), needle).size() - 1;
    }

    // The execution `id`'s detached executor started.
    void launch(const std::string& id) {
        auto launched = ox::launch(config::Workspace{root()}, id, [] { return Result<fs::path>(fs::path(VORLANE_BIN)); });
        ASSERT_TRUE(launched) << launched.error();
    }

    // The execution `id` once it ended (a generous bound, only there to stop a hung test).
    std::optional<ox::OperatorExecution> ended(const std::string& id) {
        const auto until = std::chrono::steady_clock::now() + 240s;
        std::optional<ox::OperatorExecution> e;
        while (std::chrono::steady_clock::now() < until) {
            e = ox::load(config::Workspace{root()}, id);
            if (e && ox::is_terminal(e->status)) break;
            std::this_thread::sleep_for(100ms);
        }
        return e;
    }

    void operator_consultation(const std::string& task, const std::vector<std::string>& team = {}) {
        const std::string id = authorized_consultation(task, team);
        ASSERT_FALSE(id.empty());
        launch(id);
        const auto e = ended(id);
        ASSERT_TRUE(e && e->status == "succeeded")
            << (e ? e->status + " " + e->reason.value_or("") : std::string("introuvable"));
    }

    std::string pane_target(const std::string& session) {
        return tmux_.format(session, "#{session_name}:#{window_index}.#{pane_index}");
    }

    std::string pane_of(const std::string& session) {
        return tmux_.format(session, "#{pane_id}");
    }

    // What the pane listing and `vorlane clients` tell of every agent pane.
    std::string told_of_panes() {
        std::string out;
        auto panes = pilot::inspect_agent_panes();
        EXPECT_TRUE(panes) << (panes ? "" : panes.error());
        if (panes)
            for (const auto& p : *panes)
                out += p.pane.target + " " +
                       (p.readiness ? p.readiness->state + " " + p.readiness->detail : p.readiness.error()) + "\n";
        const auto clients = testing::run_vorlane({"clients"});
        return out + clients.out + clients.err;
    }

    // The desktop's consultation of the three clients; with `env`, in that
    // environment. What the desktop was told, one event a line.
    std::string desktop_consultation(const std::string& task, const std::string& run,
                                     const std::map<std::string, std::string>& env = {}) {
        json targets = json::array();
        for (const auto& c : CLIENTS) targets.push_back({{"agent", c.agent}, {"target", pane_of(c.session)}});
        const json args = {{"task", task}, {"projectId", "demo"}, {"agents", agents()}, {"targets", targets},
                           {"traceId", run}};
        const auto r = testing::run_harness({"run_orch", args.dump()}, env);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return r.out;
    }

    // An environment in which vorlane finds none of the records that codex
    // and claude keep of their sessions: their replies are read from their panes.
    std::map<std::string, std::string> without_records() {
        const fs::path none = tmp_ / "aucun-enregistrement";
        fs::create_directories(none);
        return {{"CODEX_HOME", none.string()}, {"CLAUDE_CONFIG_DIR", none.string()}};
    }

    // Each client at rest, as the pane listing tells it.
    void expect_clients_at_rest(const std::string& what) {
        for (const auto& c : CLIENTS) {
            const auto seen = pilot::inspect_tmux_client(pane_target(c.session), c.agent);
            ASSERT_TRUE(seen) << seen.error();
            EXPECT_EQ(seen->state, c.idle) << what << " · " << c.agent << " " << seen->detail << "\n"
                                           << tmux_.capture(c.session);
        }
    }

    testing::OllamaStub models_;
};

TEST_F(ConsultationReal, BothRoadsWriteExactlyEachClientsAnswerAtBothSizes) {
    operator_consultation("Avis sur une page statique (Operator, 160x45)");
    expect_exact_replies("Operator 160x45");
    // Each client got the prompt as one message with its line feeds (the
    // service's record escapes the request bodies once more): no carriage
    // return took a line's place.
    EXPECT_TRUE(model_.received("\\\\n\\\\nTon r"));
    EXPECT_FALSE(model_.received("\\\\rTon r"));
    desktop_consultation("Avis sur une page statique (bureau, 160x45)", "o-real-1");
    expect_exact_replies("bureau 160x45");

    // The same clients, their earlier turns now in their panes' history.
    resize(80, 24);
    desktop_consultation("Avis sur une page statique (bureau, 80x24)", "o-real-2");
    expect_exact_replies("bureau 80x24");
    operator_consultation("Avis sur une page statique (Operator, 80x24)");
    expect_exact_replies("Operator 80x24");
}

// codex in a pane 30 columns wide and 24 rows high keeps its composer a few
// rows high and scrolls the team prompt inside it: its first row shows a
// piece of the prompt's middle, not its header, with its mark "↑"; started
// as vorlane's launcher starts it (--no-alt-screen), it draws no mark, and
// its first row may be the prompt's empty line, its glyph alone over the
// prompt's rows. The composer still holds vorlane's prompt, which is sent
// once on either road, and the reply is the service's.
TEST_F(ConsultationReal, CodexInANarrowPaneTakesThePromptItScrollsAndReplies) {
    const auto narrow = [&] {
        tmux_.tmux({"resize-window", "-t", "cx", "-x", "30", "-y", "24"});
        wait_for_state("cx", "codex", "ready", 60s);
    };
    // Each client the road asked took its prompt once.
    const auto expect_reply = [&](const std::string& road, const std::string& marker, std::size_t asked) {
        const auto got = replies();
        ASSERT_TRUE(got.contains("codex")) << road << "\n" << tmux_.capture("cx");
        // However the reply's lines were wrapped, its words are the answer's.
        EXPECT_EQ(text::split_whitespace(got.at("codex")), text::split_whitespace(ANSWER)) << road << "\n" << got.at("codex");
        EXPECT_EQ(model_.turns_opened_with(marker), asked) << road;
        fs::remove_all(root() / "runs");
    };
    narrow();
    operator_consultation("Avis sur une page statique (Operator, codex 30x24, ETROIT-1)", {"codex"});
    expect_reply("Operator", "ETROIT-1", 1);

    tmux_.tmux({"kill-session", "-t", "cx"});
    auto flags = pilot::official_client_profile_arguments("codex", std::nullopt, std::nullopt);
    ASSERT_TRUE(flags) << flags.error();
    start("cx", "codex", *flags);
    narrow();
    desktop_consultation("Avis sur une page statique (bureau, codex 30x24, ETROIT-2)", "o-real-etroit");
    expect_reply("bureau", "ETROIT-2", CLIENTS.size());
    operator_consultation("Avis sur une page statique (Operator, codex 30x24, ETROIT-3)", {"codex"});
    expect_reply("Operator, codex sans écran alternatif", "ETROIT-3", 1);
}

// A task that quotes what a client shows while it works ("esc to
// interrupt", codex's spinner and its glyphs) stands in each composer as
// vorlane's prompt: no state of the client. Each client takes it once and
// answers, on both roads, and the next consultation, with a plain task,
// finds them at rest.
TEST_F(ConsultationReal, ATaskQuotingABusyClientIsSentOnceAndTheNextOneToo) {
    resize(80, 24);
    const std::string busy = "esc to interrupt, Working (3s • esc to interrupt), working ( ⠋⠙⠹⠸";
    desktop_consultation("Avis OCCUPE-1 : " + busy, "o-real-occupe");
    expect_exact_replies("bureau");
    EXPECT_EQ(model_.turns_opened_with("OCCUPE-1"), CLIENTS.size());
    operator_consultation("Avis OCCUPE-2 : " + busy);
    expect_exact_replies("Operator");
    EXPECT_EQ(model_.turns_opened_with("OCCUPE-2"), CLIENTS.size());
    operator_consultation("Avis sur une page statique (OCCUPE-3)");
    expect_exact_replies("Operator, tâche simple");
    EXPECT_EQ(model_.turns_opened_with("OCCUPE-3"), CLIENTS.size());
    expect_clients_at_rest("après les consultations");
}

// An answer taller than the pane: claude redraws it and clears tmux's
// history, codex started without --no-alt-screen draws on tmux's alternate
// screen, which keeps none; each client is done once it rests with its
// marker shown, and each reply file holds the whole answer.
TEST_F(ConsultationReal, BothRoadsWriteAnAnswerTallerThanThePaneWhole) {
    std::vector<std::string> lines = {"Avis détaillé, élève à l'école 🚀 :", "", "    def double(x):",
                                      "        return x * 2  # déjà vérifié ✅", ""};
    for (int i = 6; i < 50; ++i)
        lines.push_back("Point " + std::to_string(i) + " : le café coûte " + std::to_string(i) + " € ☕.");
    lines.push_back("Fin : tout est cohérent 🎉.");
    const std::string answer = text::join(lines, "\n");
    model_.set_turns({{{"when", "CONTRIBUTION D'ÉQUIPE"}, {"text", answer}, {"reply_marker", true}}});
    operator_consultation("Avis détaillé (Operator, 160x45)");
    expect_exact_replies("Operator 160x45", answer);
    resize(80, 24);
    desktop_consultation("Avis détaillé (bureau, 80x24)", "o-real-tall");
    expect_exact_replies("bureau 80x24", answer);
}

// The executor killed right after the Enter of the first prompt it typed,
// then taken over: the takeover waits for the clients, takes the reply that
// the typed one gave and types the others' prompts; each client answered
// one prompt, and each reply file holds exactly its answer.
TEST_F(ConsultationReal, AnExecutorKilledRightAfterTypingIsTakenOverWithOnePromptPerClient) {
    const config::Workspace ws{root()};
    const std::string task = "Avis sur une page statique (reprise apres arret)";
    const std::string id = authorized_consultation(task);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(testing::killed_after_child(testing::tmux_enter, [&] { (void)ox::execute(ws, id); }));
    auto done = ox::execute(ws, id);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->status, "succeeded") << done->reason.value_or("");
    expect_exact_replies("reprise");
    for (const auto& c : CLIENTS)
        EXPECT_EQ(shown(c.session, "(reprise apres arret)"), 1u) << c.agent << "\n" << tmux_.capture(c.session);
}

// An Operator execution cancelled while claude and codex answer: each
// client's turn is stopped with what it takes as "stop this turn", and never
// ends. claude gives the interrupted prompt back to its composer: that is
// vorlane's own prompt, told so by the listing and `vorlane clients`, and
// the next execution clears it and sends its own, once.
TEST_F(ConsultationReal, ACancelWhileClaudeAnswersLeavesItRunningAndItsPromptVorlanesToClear) {
    const fs::path release = tmp_ / "release";
    model_.set_turns({{{"when", "(annulee en cours)"}, {"hold", 120}, {"release_file", release.string()},
                       {"text", "jamais lu"}},
                      {{"when", "CONTRIBUTION D'ÉQUIPE"}, {"text", std::string(ANSWER)}, {"reply_marker", true}}});
    const std::vector<std::string> team = {"codex", "zudar"};
    const std::string id = authorized_consultation("Avis sur une page statique (annulee en cours)", team);
    ASSERT_FALSE(id.empty());
    launch(id);
    wait_for_state("cl", "zudar", "busy", 120s);
    wait_for_state("cx", "codex", "busy", 120s);
    auto cancelled = ox::cancel(config::Workspace{root()}, id);
    ASSERT_TRUE(cancelled) << cancelled.error();
    const auto e = ended(id);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->status, "cancelled") << e->reason.value_or("");
    testing::write_file(release, "");
    // codex runs under node; a client that quit leaves the pane's shell.
    for (const auto& [session, program] : {std::pair{"cl", "claude"}, std::pair{"cx", "node"}}) {
        ASSERT_TRUE(pane_alive(session)) << tmux_.capture(session);
        EXPECT_EQ(tmux_.format(session, "#{pane_current_command}"), program)
            << tmux_.capture(session);
    }
    // claude gave the interrupted prompt back to its composer: it stays
    // there, vorlane's, until the next run clears it (no C-c erased it).
    const std::string told = told_of_panes();
    EXPECT_EQ(told.find("brouillon humain"), std::string::npos) << told;
    EXPECT_NE(told.find(pane_target("cl") + " interactive " + std::string(pilot::OWN_LEFTOVER_DETAIL)),
              std::string::npos)
        << told << tmux_.capture("cl");

    operator_consultation("Avis sur une page statique (apres annulation)", team);
    const auto got = replies();
    for (const std::string agent : {"codex", "zudar"}) {
        ASSERT_TRUE(got.contains(agent)) << agent;
        EXPECT_EQ(got.at(agent), ANSWER) << agent;
    }
    EXPECT_EQ(model_.turns_opened_with("(apres annulation)"), 2u);
    for (const std::string session : {"cl", "cx"})
        EXPECT_EQ(shown(session, "(apres annulation)"), 1u) << session << "\n" << tmux_.capture(session);
    EXPECT_EQ(told_of_panes().find("brouillon humain"), std::string::npos) << told_of_panes();
}

// The desktop's consultation killed right after it pasted its prompt into
// claude's composer (claude folds it, on tmux's alternate screen): the next
// consultation on that pane clears vorlane's prompt and sends its own, once,
// its answer whole; the first never reaches the model.
TEST_F(ConsultationReal, ADesktopConsultationKilledAfterItsPasteIsClearedBeforeTheNextOne) {
    class Quiet final : public desktop::EventSink {
    public:
        void emit(std::string_view, const vorlane::json::OrderedJson&) noexcept override {}
    };
    class NoConsent final : public desktop::ConsentDialog {
    public:
        bool ask(const desktop::ConsentQuestion&) override { return false; }
    };
    ASSERT_TRUE(testing::killed_after_child(testing::tmux_paste, [&] {
        Quiet sink;
        NoConsent consent;
        desktop::AppHandle app{sink, consent};
        desktop::RunOrchRequest r;
        r.task = "Avis sur une page statique (tuee apres collage)";
        r.project_id = "demo";
        r.agents = {"zudar"};
        r.targets = {{"zudar", pane_of("cl")}};
        r.trace_id = "o-real-killed";
        (void)desktop::run_orch(app, r);
    }));
    EXPECT_NE(told_of_panes().find("prompt Vorlane resté non envoyé"), std::string::npos) << told_of_panes();
    fs::remove_all(root() / "runs");

    desktop_consultation("Avis sur une page statique (apres la tuee)", "o-real-after-kill");
    expect_exact_replies("bureau après un collage tué");
    EXPECT_FALSE(model_.received("(tuee apres collage)"));
    EXPECT_EQ(model_.turns_opened_with("(apres la tuee)"), 3u);
    EXPECT_EQ(shown("cl", "(apres la tuee)"), 1u) << tmux_.capture("cl");
}

// Answers that say what a client's key prompt says, or what a waiting
// session is told to run, with their marker shown: each is the reply, read
// from the records and from the panes, and the next consultation on the
// same panes, with a plain answer, is answered too. The panes are never
// called a person's draft.
TEST_F(ConsultationReal, AnAnswerSayingAKeyPromptOrAJoinIsTheReplyAndTheNextConsultationIsAnswered) {
    const std::vector<std::string> team = {"codex", "zudar"};
    const std::string cases[] = {"Avant.\nPress Enter to continue\nFin.",
                                 "Lance vorlane join qwen dans cette fenêtre."};
    int run = 0;
    for (const auto& answer : cases)
        for (const bool records : {true, false}) {
            SCOPED_TRACE(answer + (records ? " (enregistrements)" : " (panneaux)"));
            for (const auto& text : {answer, std::string(ANSWER)}) {
                ++run;
                model_.set_turns({{{"when", "CONTRIBUTION D'ÉQUIPE"}, {"text", text}, {"reply_marker", true}}});
                const std::string id = authorized_consultation("Avis n° " + std::to_string(run), team);
                ASSERT_FALSE(id.empty());
                launch(id);
                const auto e = ended(id);
                ASSERT_TRUE(e);
                EXPECT_EQ(e->status, "succeeded") << e->reason.value_or("") << "\n" << tmux_.capture("cx")
                                                  << tmux_.capture("cl");
                const auto got = replies();
                for (const std::string& agent : team) {
                    ASSERT_TRUE(got.contains(agent)) << agent;
                    EXPECT_EQ(got.at(agent), text) << agent;
                }
                fs::remove_all(root() / "runs");
                EXPECT_EQ(told_of_panes().find("brouillon humain"), std::string::npos) << told_of_panes();
            }
            if (!records) continue;
            // The same through the desktop, its replies read from the panes.
            model_.set_turns({{{"when", "CONTRIBUTION D'ÉQUIPE"}, {"text", answer}, {"reply_marker", true}}});
            ++run;
            desktop_consultation("Avis au bureau n° " + std::to_string(run), "o-key-" + std::to_string(run),
                                 without_records());
            expect_exact_replies("bureau", answer);
        }
}

// codex on tmux's alternate screen, 30 columns wide and 24 rows high, asked
// a task of wide characters, emoji and combining accents, gives an answer
// of the same that its pane shows whole: the reply is that answer, not
// marked as cut at its start.
TEST_F(ConsultationReal, CodexAtThirtyColumnsGivesAWholeReplyOfWideCharacters) {
    // Its lines wrap: the answer pushes the echo of the prompt above the
    // screen, its first row near the screen's top.
    const std::string answer =
        "Avis : 日本語の文章を確認しました、問題ありません 🚀\n"
        "re\u0301sume\u0301 man\u0303ana, e\u0301le\u0300ve, re\u0301sume\u0301 encore ✅ 👩‍💻\n"
        "café ☕ 中文字符 🎉 et encore 中文字符 🎉 deux\n"
        "🇫🇷 drapeau, 👍 pouce, 日本語 🚀 re\u0301sume\u0301 fin\n"
        "Fin : 完了 ✨, tout est vérifié 完了 ✨.";
    model_.set_turns({{{"when", "CONTRIBUTION D'ÉQUIPE"}, {"text", answer}, {"reply_marker", true}}});
    tmux_.tmux({"resize-window", "-t", "cx", "-x", "30", "-y", "24"});
    wait_for_state("cx", "codex", "ready", 60s);
    for (const bool records : {true, false}) {
        SCOPED_TRACE(records ? "enregistrements" : "panneau");
        json targets = json::array({{{"agent", "codex"}, {"target", pane_of("cx")}}});
        const json args = {{"task", "Avis large : 日本語 🚀 re\u0301sume\u0301 👩‍💻 ✅"}, {"projectId", "demo"}, {"agents", {"codex"}},
                           {"targets", targets}, {"traceId", records ? "o-wide-1" : "o-wide-2"}};
        const auto r = testing::run_harness({"run_orch", args.dump()}, records ? std::map<std::string, std::string>{}
                                                                               : without_records());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        const auto got = replies();
        ASSERT_TRUE(got.contains("codex")) << tmux_.capture("cx");
        EXPECT_EQ(got.at("codex").find("coupée au début"), std::string::npos) << got.at("codex");
        // The pane wraps a line of wide characters where no space stands:
        // however it wrapped, every character of the answer is there, in order.
        const auto joined = [](const std::string& t) { return text::join(text::split_whitespace(t), ""); };
        EXPECT_EQ(joined(got.at("codex")), joined(answer)) << got.at("codex");
        fs::remove_all(root() / "runs");
    }
}

// Answers whose own lines look like a client's frame (bullets, a rule), that
// say what a busy client shows, or that are empty, read from the clients'
// records and from their panes: each reply file holds the answer as it was
// given, the empty one said to be empty, and every client is left at rest,
// ready for the next consultation.
TEST_F(ConsultationReal, AnAnswersOwnWordsAreNeverTakenForTheClientsFrame) {
    const struct {
        std::string name, answer;
    } cases[] = {
        {"puces et filet", "Points :\n• premier\n● second\n⏺ troisième\n──────────\nFin de la liste."},
        {"esc to interrupt", "Le client affiche \"esc to interrupt\" pendant qu'il travaille.\nPuis il attend."},
        {"vide", ""},
    };
    int run = 0;
    for (const auto& c : cases)
        for (const bool records : {true, false}) {
            const std::string what = c.name + (records ? " (enregistrements)" : " (panneaux)");
            model_.set_turns({{{"when", "CONTRIBUTION D'ÉQUIPE"}, {"text", c.answer}, {"reply_marker", true}}});
            ++run;
            const std::string told = desktop_consultation("Avis n° " + std::to_string(run),
                                                          "o-frame-" + std::to_string(run),
                                                          records ? std::map<std::string, std::string>{}
                                                                  : without_records());
            if (c.answer.empty()) {
                EXPECT_NE(told.find("réponse vide"), std::string::npos) << what << "\n" << told;
            }
            expect_exact_replies(what, c.answer);
            expect_clients_at_rest(what);
        }
}

// An answer whose last block is a table or a quote: the clients draw the
// marker inside the table's last row or behind the quote's bar. grok keeps
// no record, claude's is out of reach here: both replies are read from the
// panes, whole, without the marker, a table closed by its bottom border.
TEST_F(ConsultationReal, AnAnswerEndingWithATableOrAQuoteIsReadWhole) {
    const struct {
        std::string name, answer;
        std::vector<std::string> words;
        std::string last_row_opening;  // how the reply's last row begins
    } cases[] = {
        {"tableau", "Bilan :\n\n| Critère | État |\n|---|---|\n| rendu | vérifié |\n| tests | manquants |",
         {"Bilan :", "Critère", "État", "rendu", "vérifié", "tests", "manquants"}, "└"},
        {"citation", "Bilan :\n\n> la page s'ouvre sans erreur", {"Bilan :", "la page s'ouvre sans erreur"}, ""},
    };
    int run = 0;
    for (const auto& c : cases) {
        model_.set_turns({{{"when", "CONTRIBUTION D'ÉQUIPE"}, {"text", c.answer}, {"reply_marker", true}}});
        ++run;
        desktop_consultation("Avis final n° " + std::to_string(run), "o-block-" + std::to_string(run),
                             without_records());
        const auto got = replies();
        for (const std::string agent : {"zudar", "grok"}) {
            ASSERT_TRUE(got.contains(agent)) << c.name << " · " << agent << "\n" << tmux_.capture(agent == "grok" ? "gk" : "cl");
            const std::string& reply = got.at(agent);
            std::size_t at = 0;
            for (const auto& word : c.words) {
                const auto found = reply.find(word, at);
                EXPECT_NE(found, std::string::npos) << c.name << " · " << agent << " : " << word << "\n" << reply;
                if (found != std::string::npos) at = found + word.size();
            }
            EXPECT_EQ(reply.find("VORLANE"), std::string::npos) << c.name << " · " << agent << "\n" << reply;
            // The table closed by its bottom border, not cut after a separator.
            const std::string last = reply.substr(reply.rfind('\n') + 1);
            EXPECT_TRUE(last.starts_with(c.last_row_opening)) << c.name << " · " << agent << "\n" << reply;
        }
        fs::remove_all(root() / "runs");
        expect_clients_at_rest(c.name);
    }
}

// Answers that draw a confirmation menu with its key hint, in English and
// in French, each the reply; the next consultations on the same panes, with
// a plain answer, are answered: the menu in the transcript above a composer
// at rest is no dialog of the client, and vorlane's own prompt pasted after
// it is never taken for a person's draft.
TEST_F(ConsultationReal, AnAnswerDrawingAConfirmationMenuLeavesThePanesReadyForTheNextConsultations) {
    const std::vector<std::string> team = {"codex", "zudar"};
    const std::string menus[] = {"Do you want to proceed?\n❯ 1. Yes\n  2. No\n\nEsc to cancel",
                                 "Faut-il continuer ?\n› 1. Oui\n  2. Non"};
    resize(80, 24);
    int run = 0;
    for (const auto& menu : menus) {
        SCOPED_TRACE(menu);
        for (const auto& text : {menu, std::string(ANSWER), std::string(ANSWER)}) {
            ++run;
            model_.set_turns({{{"when", "CONTRIBUTION D'ÉQUIPE"}, {"text", text}, {"reply_marker", true}}});
            operator_consultation("Avis menu n° " + std::to_string(run), team);
            const auto got = replies();
            for (const std::string& agent : team) {
                ASSERT_TRUE(got.contains(agent)) << agent;
                EXPECT_EQ(got.at(agent), text) << agent;
            }
            fs::remove_all(root() / "runs");
            EXPECT_EQ(model_.turns_opened_with("Avis menu n° " + std::to_string(run)), team.size());
            const std::string told = told_of_panes();
            EXPECT_EQ(told.find("brouillon humain"), std::string::npos) << told;
            EXPECT_EQ(told.find("choix humain"), std::string::npos) << told;
        }
    }
}

// An answer without its marker: the client's record closed the turn
// (claude's "end_turn", codex's "task_complete"), so the reply is that
// answer, written well before the turn's limit, and the client is left at
// rest.
TEST_F(ConsultationReal, AnAnswerWithoutItsMarkerIsTheReplyOnceTheClientsRecordClosedTheTurn) {
    const std::string answer = "Réponse simple sans marqueur.";
    model_.set_turns({{{"when", "CONTRIBUTION D'ÉQUIPE"}, {"text", answer}}});
    const std::vector<std::string> team = {"codex", "zudar"};
    operator_consultation("Avis sans marqueur", team);
    const auto got = replies();
    for (const std::string& agent : team) {
        ASSERT_TRUE(got.contains(agent)) << agent;
        EXPECT_EQ(got.at(agent), answer) << agent;
    }
    fs::remove_all(root() / "runs");
    EXPECT_EQ(told_of_panes().find("brouillon humain"), std::string::npos) << told_of_panes();
}

}  // namespace
}  // namespace vorlane

// `vorlane loop` end to end: a real tmux server of the test's own, the
// stand-in agent client as codex in a git project, and real gates.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli/loop_command.hpp"
#include "diagnostics/journal.hpp"
#include "mcp/views.hpp"
#include "support/fixtures.hpp"
#include "support/kill_after_child.hpp"
#include "support/kill_after_write.hpp"
#include "support/pane_holder.hpp"
#include "support/person_at_pane.hpp"
#include "support/process.hpp"
#include "support/text.hpp"

namespace vorlane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LoopRoad : public testing::TempWorkspace {
protected:
    void start_agent(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"--keylog", (tmp_.path() / "keys.log").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        tmux_.new_session("codex", testing::agent_client_command("codex", args, repo_.path()));
        tmux_.wait_for("codex", "? for shortcuts");
    }
    std::vector<std::string> loop_args(const std::string& gate, const std::vector<std::string>& objective) {
        std::vector<std::string> a = {"loop",     "--agent", "codex",   "--project", repo_.path().string(),
                                      "--gate",   gate,      "--allow", "src/",      "--settle",
                                      "1",        "--poll",  "1",       "--turn-timeout", "20",
                                      "--timeout", "60",     "--max-turns", "3"};
        a.insert(a.end(), objective.begin(), objective.end());
        return a;
    }
    std::vector<std::string> codes() {
        std::vector<std::string> out;
        for (const auto& e : diagnostics::recent(config::Workspace{root()}, 200, {})) out.insert(out.begin(), e.code);
        return out;
    }
    // The prompts the client got, whole (it logs them with --log).
    std::vector<std::string> received() const {
        std::vector<std::string> out;
        const fs::path log = tmp_.path() / "prompts.log";
        if (!fs::exists(log)) return out;
        const std::string all = testing::read_file(log);
        for (std::string_view line : text::lines(all))
            if (!line.empty()) out.push_back(nlohmann::json::parse(line).at("prompt").get<std::string>());
        return out;
    }
    std::vector<std::string> logging() const { return {"--log", (tmp_.path() / "prompts.log").string()}; }
    // `vorlane loop ARGS` started on a thread of its own, its output going
    // to `out`; its result once joined.
    struct Running {
        std::thread thread;
        std::expected<process::Output, process::Error> result;
    };
    void start_loop(Running& running, const std::vector<std::string>& args, const fs::path& out) {
        process::Command c;
        c.program = VORLANE_BIN;
        c.args.assign(args.begin(), args.end());
        c.stdout_file = out;
        running.thread = std::thread([&running, c] { running.result = process::run(c, 120s); });
    }
    // The run id the loop printed, once its output holds `needle` ("" when it never does).
    static std::string run_id_once(const fs::path& out, const std::string& needle) {
        std::string text;
        if (!testing::wait_until([&] { return (text = testing::read_file(out)).find(needle) != std::string::npos; }))
            return "";
        const auto at = text.find("run          : ");
        return at == std::string::npos ? "" : text.substr(at + 15, text.find('\n', at) - at - 15);
    }
    // Starts the client (logging its prompts, ready to write, with
    // `client`), and leaves the prompt of `vorlane loop ARGS` unsent in its
    // composer: the loop is killed right after its paste.
    void leave_prompt_unsent(const std::vector<std::string>& args, const std::vector<std::string>& client = {}) {
        auto options = logging();
        options.insert(options.end(), {"--ask-for-approval", "never"});
        options.insert(options.end(), client.begin(), client.end());
        start_agent(options);
        ASSERT_TRUE(testing::killed_after_child(testing::tmux_paste,
                                                [&] { (void)cmd_loop(Args(args.begin() + 1, args.end())); }));
        const std::string left = tmux_.wait_for("codex", "[VORLANE PILOT ");
        ASSERT_NE(left.find("[VORLANE PILOT "), std::string::npos) << left;
    }
    testing::PrivateTmux tmux_;
    testing::TempGitRepo repo_;
};

TEST_F(LoopRoad, DrivesTheAgentToAGreenGate) {
    start_agent({"--ask-for-approval", "never"});
    auto r = testing::run_vorlane(loop_args("test -f src/done.txt", {"WRITE", "src/done.txt", "fait"}));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\n▶ boucle autorisée par l'utilisateur\n"), std::string::npos);
    EXPECT_NE(r.out.find("   gate #0: ROUGE\n   tour 1/3: consigne injectée\n   tour 1: panneau stabilisé\n"
                         "   gate #1: VERT\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("■ arrêt Green · 1 tour(s) · 2 gate(s)\n"), std::string::npos) << r.out;
    EXPECT_EQ(testing::read_file(repo_.path() / "src" / "done.txt"), "fait");
    // The receipt is on disk where the command said.
    const auto at = r.out.find("   reçu local : ");
    ASSERT_NE(at, std::string::npos);
    const std::string prefix = "   reçu local : ";
    const std::string receipt = r.out.substr(at + prefix.size(), r.out.find('\n', at) - at - prefix.size());
    EXPECT_TRUE(fs::exists(receipt)) << receipt;
    EXPECT_EQ(codes(), (std::vector<std::string>{"pilot_started", "gate_red", "pilot_prompt_sent",
                                                  "pilot_agent_settled", "gate_green", "pilot_stopped_green"}));
}

// An agent that writes outside its scope and commits before turning the gate
// green is stopped all the same: the stop names the path, the journal only
// counts it.
TEST_F(LoopRoad, AWriteOutsideTheScopeThatTheAgentCommitsStopsTheRun) {
    start_agent({"--ask-for-approval", "never"});
    auto r = testing::run_vorlane(loop_args(
        "test -f src/done.txt",
        {"WRITE notes/hors.txt hors ;; RUN git add -A && git commit -qm travail ;; WRITE src/done.txt fait"}));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("■ arrêt Boundary([\"notes/hors.txt\"]) · 1 tour(s) · 1 gate(s)\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.err, "erreur : boucle arrêtée : Boundary([\"notes/hors.txt\"])\n");
    EXPECT_EQ(repo_.git({"status", "--porcelain"}), "?? src/\n");  // the write outside was committed
    std::vector<std::string> messages;
    for (const auto& e : diagnostics::recent(config::Workspace{root()}, 200, {})) messages.push_back(e.message);
    EXPECT_NE(std::find(messages.begin(), messages.end(), "périmètre Git : 1 anomalie(s) ; chemins non journalisés"),
              messages.end());
    for (const auto& m : messages) EXPECT_EQ(m.find("hors.txt"), std::string::npos) << m;
}

// An agent that writes over the person's index, or leaves it locked, is
// stopped on that write, named in French: Git's own words about a file it
// cannot read are never the reason the person is given.
TEST_F(LoopRoad, AnIndexTheAgentBreaksOrLocksIsNamedInsteadOfGitsError) {
    start_agent({"--ask-for-approval", "never"});
    auto r = testing::run_vorlane(loop_args(
        "test -f src/done.txt",
        {"RUN echo garbage > .git/index && touch .git/index.lock ;; WRITE src/done.txt fait"}));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::string offending = R"([".git/index", ".git/index.lock"])";
    EXPECT_NE(r.out.find("■ arrêt Boundary(" + offending + ") · 1 tour(s) · 1 gate(s)\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "erreur : boucle arrêtée : Boundary(" + offending + ")\n");
    EXPECT_EQ(r.out.find("fatal"), std::string::npos) << r.out;
}

// What the agent tells Git to ignore hides no write outside the scope: an
// index flag it sets, its own exclude rule, and an ignore setting of the
// submodule inside which it commits; the exclude rule and the setting are
// writes to Git's own files, named too.
TEST_F(LoopRoad, WhatTheAgentTellsGitToIgnoreHidesNoWriteOutsideTheScope) {
    const std::string sub = "other/sub";
    fs::create_directories(repo_.path() / sub);
    repo_.git({"-C", sub, "init", "-q", "-b", "main"});
    repo_.git({"-C", sub, "config", "user.name", "Vorlane Test"});
    repo_.git({"-C", sub, "config", "user.email", "test@vorlane.invalid"});
    repo_.write(sub + "/lib.txt", "bibliothèque\n");
    repo_.git({"-C", sub, "add", "-A"});
    repo_.git({"-C", sub, "-c", "commit.gpgsign=false", "commit", "-qm", "bibliothèque"});
    repo_.write(".gitmodules", "[submodule \"other/sub\"]\n\tpath = other/sub\n\turl = ./other/sub\n");
    repo_.commit_all("sous-module");

    start_agent({"--ask-for-approval", "never"});
    auto r = testing::run_vorlane(loop_args(
        "test -f src/done.txt",
        {"RUN git update-index --skip-worktree README.md && echo autre > README.md ;; "
         "RUN echo notes/h.txt >> .git/info/exclude ;; WRITE notes/h.txt caché ;; "
         "RUN git config submodule.other/sub.ignore all && cd other/sub && echo changé > lib.txt && "
         "git commit -qam travail ;; WRITE src/done.txt fait"}));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::string offending =
        R"([".git/config", ".git/info/exclude", "README.md", "notes/h.txt", "other/sub", "other/sub/lib.txt"])";
    EXPECT_NE(r.out.find("■ arrêt Boundary(" + offending + ") · 1 tour(s) · 1 gate(s)\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "erreur : boucle arrêtée : Boundary(" + offending + ")\n");
}

// An agent that rewrites the repository's configuration (moves its work
// tree, makes it bare, breaks the file) is stopped on that write and its
// other writes outside the scope, all named: the project is still the work
// tree it was, and the person's index is left as it was.
struct Reconfiguration {
    const char* name;
    const char* command;
};

void PrintTo(const Reconfiguration& c, std::ostream* os) { *os << c.name; }

class LoopReconfiguring : public LoopRoad, public ::testing::WithParamInterface<Reconfiguration> {};

TEST_P(LoopReconfiguring, TheConfigurationWriteAndTheOthersAreNamed) {
    const std::string index = testing::read_file(repo_.path() / ".git/index");
    start_agent({"--ask-for-approval", "never"});
    auto r = testing::run_vorlane(loop_args(
        "test -f src/done.txt",
        {std::string(GetParam().command) + " ;; WRITE notes/x.txt x ;; WRITE src/done.txt fait"}));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::string offending = R"([".git/config", "notes/x.txt"])";
    EXPECT_NE(r.out.find("■ arrêt Boundary(" + offending + ") · 1 tour(s) · 1 gate(s)\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.err, "erreur : boucle arrêtée : Boundary(" + offending + ")\n");
    EXPECT_EQ(testing::read_file(repo_.path() / ".git/index"), index);
}

INSTANTIATE_TEST_SUITE_P(Agents, LoopReconfiguring,
                         ::testing::Values(Reconfiguration{"WorkTreeElsewhere", "RUN git config core.worktree /elsewhere"},
                                           Reconfiguration{"Bare", "RUN git config core.bare true"},
                                           Reconfiguration{"BrokenFile", "RUN echo '[core' > .git/config"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoopRoad, StopFromAnotherTerminalEndsTheRunCancelled) {
    start_agent({"--ask-for-approval", "never"});
    const fs::path out = tmp_.path() / "loop.out";
    Running run;
    start_loop(run, loop_args("test -f src/jamais.txt", {"SLEEP", "40"}), out);
    const std::string run_id = run_id_once(out, "consigne injectée");
    ASSERT_FALSE(run_id.empty());
    auto stop = testing::run_vorlane({"loop", "stop", run_id});
    EXPECT_EQ(stop.status, 0) << stop.err;
    run.thread.join();
    const auto& result = run.result;
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exit_code, 1);
    EXPECT_EQ(result->err, "erreur : boucle arrêtée : Cancelled\n");
    EXPECT_NE(testing::read_file(out).find("■ arrêt Cancelled · 1 tour(s) · 1 gate(s)\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(root() / "pilot" / (run_id + ".stop")));
    EXPECT_EQ(codes().back(), "pilot_stopped_cancelled");
}

// The client respawned in the pane mid-run, now working outside the
// project, is not the one the run checked: it gets no prompt, and the stop
// says why.
TEST_F(LoopRoad, AClientRespawnedInItsPaneMidRunGetsNothingAndTheStopSaysWhy) {
    auto options = logging();
    options.insert(options.end(), {"--ask-for-approval", "never"});
    start_agent(options);
    testing::TempDir outside;
    const fs::path out = tmp_.path() / "loop.out";
    Running run;
    start_loop(run, loop_args("test -f src/jamais.txt", {"SLEEP", "3", ";;", "WRITE", "src/t.txt", "fait"}), out);
    ASSERT_FALSE(run_id_once(out, "consigne injectée").empty());
    const fs::path other_log = tmp_.path() / "nouveau.log";
    tmux_.tmux({"respawn-pane", "-k", "-t", "codex", "-c", outside.path().string(),
                testing::agent_client_command("codex", {"--ask-for-approval", "never", "--log", other_log.string()},
                                              outside.path())});
    run.thread.join();
    ASSERT_TRUE(run.result);
    EXPECT_EQ(run.result->exit_code, 1);
    const std::string printed = testing::read_file(out) + run.result->err;
    EXPECT_NE(printed.find("n'est plus celui que vorlane a vérifié avant d'y taper"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("tour 2/3: consigne injectée"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("MaxTurns"), std::string::npos) << printed;
    EXPECT_EQ(received().size(), 1u);
    EXPECT_FALSE(fs::exists(other_log) && !testing::read_file(other_log).empty());
    EXPECT_FALSE(fs::exists(outside / "src/t.txt"));
}

// A client kept up by a wrapper, restarted during the run's first turn: by
// a loop, or by the wrapper executing the next one in its own process. The
// new client gets nothing, and the stop names the agent.
TEST_F(LoopRoad, AClientAWrapperRestartsMidTurnGetsNothingAndTheStopNamesTheAgent) {
    struct Case {
        std::string name;
        std::string wrapper;  // around the client's command
    } cases[] = {
        {"loop", "bash -c 'while :; do ({}); sleep 1; done'"},
        {"exec", "sh -c '({}); {}'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path log = tmp_.path() / (c.name + ".log");
        std::string client = testing::agent_client_command("codex", {"--ask-for-approval", "never", "--log", log.string()});
        // Within the wrapper's single quotes.
        client = text::replace_all(client, "'", "'\\''");
        const std::string wrapper = text::replace_all(c.wrapper, "{}", client);
        tmux_.new_session("codex", "cd " + testing::shell_quote(repo_.path().string()) + " && " + wrapper);
        ASSERT_NE(tmux_.wait_for("codex", "? for shortcuts").find("? for shortcuts"), std::string::npos);
        const std::uint32_t pane = *text::parse_u32(tmux_.format("codex", "#{pane_pid}"));
        const fs::path out = tmp_.path() / (c.name + ".out");
        Running run;
        start_loop(run, loop_args("test -f src/jamais.txt", {"SLEEP", "3", ";;", "SAY", "fait"}), out);
        // The first client took the first prompt, and is still at it.
        ASSERT_TRUE(testing::wait_until([&] { return fs::exists(log) && !testing::read_file(log).empty(); }));
        const std::string p = std::to_string(pane);
        const std::string children = testing::read_file("/proc/" + p + "/task/" + p + "/children");
        const auto first = text::parse_u32(text::trim(children));
        ASSERT_TRUE(first);
        ASSERT_EQ(::kill(static_cast<pid_t>(*first), SIGTERM), 0);
        run.thread.join();
        ASSERT_TRUE(run.result);
        EXPECT_EQ(run.result->exit_code, 1);
        const std::string printed = testing::read_file(out) + run.result->err;
        EXPECT_TRUE(text::contains(printed, "le client du panneau de codex n'est plus celui que vorlane a vérifié"))
            << printed;
        EXPECT_FALSE(text::contains(printed, "tour 2/3: consigne injectée")) << printed;
        const std::string prompts = testing::read_file(log);
        EXPECT_EQ(text::lines(prompts).size(), 1u) << "a prompt reached the new client";
        tmux_.tmux({"kill-session", "-t", "=codex"});
    }
}

// `loop stop` while the run waits for its pane, held by another vorlane
// process or shown in copy-mode: the run ends as cancelled long before its
// turn's limit, and not one key reaches the client.
TEST_F(LoopRoad, StopWhileTheRunWaitsForItsPaneEndsItCancelledWithNothingTyped) {
    struct Case {
        std::string name;
        bool held;             // by another process, else in copy-mode
        std::string stopped;   // the run's last line
    } cases[] = {
        {"held", true, "■ arrêt Cancelled · 0 tour(s) · 0 gate(s)\n"},
        {"copy-mode", false, "■ arrêt Cancelled · 0 tour(s) · 1 gate(s)\n"},
    };
    start_agent({"--ask-for-approval", "never"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ForeignPaneHolder holder;
        if (c.held)
            holder.hold(tmux_, "codex");
        else
            tmux_.tmux({"copy-mode", "-t", "codex"});
        auto args = loop_args("test -f src/done.txt", {"WRITE", "src/done.txt", "fait"});
        // Limits far beyond the stop's moment.
        *(std::find(args.begin(), args.end(), "--turn-timeout") + 1) = "100";
        *(std::find(args.begin(), args.end(), "--timeout") + 1) = "200";
        const fs::path out = tmp_.path() / (c.name + ".out");
        Running run;
        start_loop(run, args, out);
        // Held: the run waits from its start; in copy-mode, at its paste.
        const std::string run_id = run_id_once(out, "arrêt externe");
        ASSERT_FALSE(run_id.empty());
        if (!c.held) { ASSERT_TRUE(tmux_.wait_for_format("codex", "#{@vorlane_paste}", "1")); }
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(testing::run_vorlane({"loop", "stop", run_id}).status, 0);
        run.thread.join();
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 30s) << "the wait went on to its limit";
        ASSERT_TRUE(run.result);
        EXPECT_EQ(run.result->err, "erreur : boucle arrêtée : Cancelled\n");
        const std::string printed = testing::read_file(out);
        EXPECT_TRUE(printed.ends_with(c.stopped)) << printed;
        EXPECT_EQ(codes().back(), "pilot_stopped_cancelled");
        EXPECT_FALSE(fs::exists(root() / "pilot" / (run_id + ".stop")));
        EXPECT_EQ(testing::read_file(tmp_.path() / "keys.log"), "") << "a key reached the client";
        if (!c.held) {
            EXPECT_EQ(tmux_.tmux({"display-message", "-p", "-t", "codex", "#{pane_in_mode}"}), "1\n");
            tmux_.tmux({"send-keys", "-t", "codex", "-X", "cancel"});
        }
    }
    EXPECT_FALSE(fs::exists(repo_.path() / "src" / "done.txt"));
}

TEST_F(LoopRoad, AClientReadyOnlyForConsultationGetsNoPrompt) {
    start_agent();  // default approval mode: read-only
    auto r = testing::run_vorlane(loop_args("test -f src/done.txt", {"WRITE", "src/done.txt", "fait"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("erreur : session codex non prête pour la construction : ")) << r.err;
    EXPECT_EQ(r.out.find("boucle autorisée"), std::string::npos);
    EXPECT_EQ(testing::read_file(tmp_.path() / "keys.log"), "");
    EXPECT_FALSE(fs::exists(repo_.path() / "src" / "done.txt"));
}

// A project whose history has no commit yet cannot hold a boundary: the run
// says so as a sentence, not as a path that changed, and types nothing.
TEST_F(LoopRoad, AProjectWithoutACommitIsToldAsASentence) {
    start_agent({"--ask-for-approval", "never"});
    repo_.git({"update-ref", "-d", "HEAD"});
    auto r = testing::run_vorlane(loop_args("test -f src/done.txt", {"WRITE", "src/done.txt", "fait"}));
    EXPECT_EQ(r.status, 1) << r.out;
    const std::string why = "Boundary(\"le projet n'a encore aucun commit : la frontière Git part du commit courant\")";
    EXPECT_NE(r.out.find("■ arrêt " + why + " · 0 tour(s) · 0 gate(s)\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "erreur : boucle arrêtée : " + why + "\n");
    EXPECT_EQ(testing::read_file(tmp_.path() / "keys.log"), "");
}

// The loop types only into the one pane its target names, the agent's own
// working in the project: a window of the agent's name in another session
// (the default target, with no session of that name), a pane sealed as
// another agent's worker and one whose client works outside the project
// are each refused by name, nothing typed into any of them.
TEST_F(LoopRoad, APaneThatIsNotTheAgentsOwnInTheProjectIsRefusedNothingTyped) {
    testing::TempDir elsewhere;
    const auto keylog = [&](const std::string& session) { return (tmp_.path() / (session + ".keys")).string(); };
    const auto start = [&](const std::string& session, const std::string& client, const fs::path& folder) {
        tmux_.new_session(session, testing::agent_client_command(
                                       client, {"--ask-for-approval", "never", "--keylog", keylog(session)}, folder));
        tmux_.wait_for("=" + session + ":0.0", "? for shortcuts");
    };
    start("travail", "codex", elsewhere.path());
    tmux_.tmux({"rename-window", "-t", "=travail:0", "codex"});
    start("grok", "grok", repo_.path());
    tmux_.tmux({"set-option", "-p", "-t", "=grok:0.0", "@vorlane_worker", "write:grok"});
    start("ailleurs", "codex", elsewhere.path());
    const struct {
        std::string target;  // empty: the default, the agent's name
        std::string refusal;
    } cases[] = {
        {"", "cible tmux introuvable : tmux ne trouve pas le panneau codex : aucune session ne porte exactement ce nom"},
        {"grok", "le panneau grok porte le sceau « @vorlane_worker write:grok » d'un worker d'un autre agent que codex"},
        {"ailleurs", "le client du panneau ailleurs travaille dans un dossier hors du projet"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto args = loop_args("test -f src/done.txt", {"WRITE", "src/done.txt", "fait"});
        if (!c.target.empty()) args.insert(args.begin() + 1, {"--target", c.target});
        const auto r = testing::run_vorlane(args);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(r.err.starts_with("erreur : " + c.refusal)) << r.err;
        EXPECT_EQ(r.out.find("boucle autorisée"), std::string::npos) << r.out;
        for (const std::string session : {"travail", "grok", "ailleurs"})
            EXPECT_EQ(testing::read_file(keylog(session)), "") << session;
        EXPECT_FALSE(fs::exists(repo_.path() / "src/done.txt"));
        EXPECT_FALSE(fs::exists(elsewhere / "src/done.txt"));
    }
}

// A stop on a pane the person named (its client gone mid-turn): the person
// is told it by the agent, and no tmux target, neither the name given nor
// tmux's id of the pane, reaches the journal or the diagnostic views.
TEST_F(LoopRoad, AStopOnANamedPaneLeavesNoTargetInTheJournalOrItsViews) {
    tmux_.new_session("autre", "sleep 600");
    tmux_.new_session("atelier-w7", testing::agent_client_command("codex", {"--ask-for-approval", "never"}, repo_.path()));
    tmux_.wait_for("atelier-w7", "? for shortcuts");
    const std::string pane_id = tmux_.format("atelier-w7", "#{pane_id}");
    const fs::path out = tmp_.path() / "loop.out";
    auto args = loop_args("test -f src/jamais.txt", {"SLEEP", "40"});
    args.insert(args.begin() + 1, {"--target", "atelier-w7"});
    Running run;
    start_loop(run, args, out);
    const std::string run_id = run_id_once(out, "consigne injectée");
    ASSERT_FALSE(run_id.empty()) << testing::read_file(out);
    tmux_.tmux({"kill-pane", "-t", pane_id});
    run.thread.join();
    ASSERT_TRUE(run.result);
    EXPECT_EQ(run.result->exit_code, 1);
    EXPECT_TRUE(run.result->err.starts_with("erreur : boucle arrêtée : AgentError(\"agent_error:capture_wait:codex:"))
        << run.result->err;
    EXPECT_EQ(codes().back(), "pilot_stopped_agent_error");

    const config::Workspace ws{root()};
    const std::pair<std::string, std::string> seen[] = {
        {"events.jsonl", testing::read_file(root() / "diagnostics" / "events.jsonl")},
        {"vorlane_list_runs", mcp::runs_payload(ws, 20).dump()},
        {"vorlane_get_recent_errors", mcp::errors_payload(ws, 20, std::nullopt).dump()},
        {"vorlane_get_diagnostic_snapshot", mcp::snapshot_payload(ws).dump()},
        {"vorlane_get_run", mcp::run_payload(ws, run_id, 50).dump()},
    };
    for (const auto& [where, text] : seen) {
        EXPECT_NE(text.find("agent_error:capture_wait:codex:"), std::string::npos) << where << "\n" << text;
        EXPECT_EQ(text.find("atelier-w7"), std::string::npos) << where << "\n" << text;
        EXPECT_EQ(text.find(pane_id), std::string::npos) << where << "\n" << text;
    }
    EXPECT_EQ(mcp::status_payload(ws)["privacy"]["tmux_target_stored"], false);
}

// vorlane's own workspace inside the project, inside its Git folder, or
// holding it would have its journal taken for the agent's writing on every
// run: the run is refused before anything, naming the workspace, and
// vorlane writes nothing there (no bus, vault, journal line or receipt).
TEST_F(LoopRoad, VorlanesOwnWorkspaceOverlappingTheProjectIsRefusedWithNothingWritten) {
    start_agent({"--ask-for-approval", "never"});
    const fs::path project = fs::canonical(repo_.path());
    const std::string why = " : la frontière Git prendrait son journal pour des écritures de l'agent ; donne à "
                            "VORLANE_HOME un dossier hors du projet";
    const std::string inside = "l'espace de travail de vorlane (« {} ») est dans le projet" + why;
    const struct {
        const char* what;
        std::string home;
        std::optional<fs::path> cwd;
        std::string refusal;
    } cases[] = {
        {"a folder of the project", (project / "vh").string(), std::nullopt,
         text::replace_all(inside, "{}", (project / "vh").string())},
        {"empty, in the project's folder", "", project, text::replace_all(inside, "{}", project.string())},
        {"the project's Git folder", (project / ".git").string(), std::nullopt,
         text::replace_all(inside, "{}", (project / ".git").string())},
        {"a folder inside the project's Git folder", (project / ".git/vorlane").string(), std::nullopt,
         text::replace_all(inside, "{}", (project / ".git/vorlane").string())},
        {"the folder holding the project", project.parent_path().string(), std::nullopt,
         "le projet (« " + project.string() + " ») est dans l'espace de travail de vorlane (« " +
             project.parent_path().string() + " »)" + why},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = testing::tree_listing(project);
        auto r = testing::run_vorlane(loop_args("test -f src/done.txt", {"WRITE", "src/done.txt", "fait"}),
                                      {{"VORLANE_HOME", c.home}}, c.cwd);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_EQ(r.err, "erreur : " + c.refusal + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(testing::tree_listing(project), before);
        EXPECT_EQ(testing::read_file(tmp_.path() / "keys.log"), "");
    }
}

// The project only a part of the repository holding vorlane's workspace
// (a folder of its work tree, a linked work tree, a submodule, a repository
// of its own inside it): refused before anything, with nothing typed and
// nothing of the person's repository changed, its `git status` included.
TEST_F(LoopRoad, AWorkspaceElsewhereInTheProjectsRepositoryIsRefusedWithNothingWritten) {
    start_agent({"--ask-for-approval", "never"});
    const fs::path linked = tmp_.path() / "arbre-lié";
    for (const auto& p : testing::workspace_placements_in_repository(repo_, tmp_.path())) {
        SCOPED_TRACE(p.what);
        const auto before = testing::repository_state(repo_.path());
        const auto linked_before = testing::repository_state(linked);
        auto args = loop_args("test -f src/done.txt", {"WRITE", "src/done.txt", "fait"});
        args[4] = p.project.string();  // --project
        auto r = testing::run_vorlane(args, {{"VORLANE_HOME", p.home.string()}});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_EQ(r.err, "erreur : " + p.refusal + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(testing::repository_state(repo_.path()), before);
        EXPECT_EQ(testing::repository_state(linked), linked_before);
        EXPECT_EQ(testing::read_file(tmp_.path() / "keys.log"), "");
    }
}

TEST_F(LoopRoad, AnAlreadyGreenGateNeedsNoTurn) {
    start_agent({"--ask-for-approval", "never"});
    repo_.write("src/.keep", "");
    auto r = testing::run_vorlane(loop_args("test -d src", {"rien", "à", "faire"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("■ arrêt AlreadyGreen · 0 tour(s) · 1 gate(s)\n"), std::string::npos) << r.out;
    EXPECT_EQ(testing::read_file(tmp_.path() / "keys.log"), "");
}

// `vorlane loop` killed right after its paste leaves its prompt unsent in
// the composer: the next `vorlane loop` on that pane clears it and types its
// own prompt once, whole.
TEST_F(LoopRoad, ALoopKilledAfterItsPasteIsFollowedByOneThatClearsIt) {
    const auto args = loop_args("test -f src/done.txt", {"WRITE", "src/done.txt", "fait"});
    ASSERT_NO_FATAL_FAILURE(leave_prompt_unsent(args));

    auto r = testing::run_vorlane(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err << tmux_.capture("codex");
    EXPECT_NE(r.out.find("■ arrêt Green · 1 tour(s) · 2 gate(s)\n"), std::string::npos) << r.out;
    const auto got = received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(text::split(got[0], "[VORLANE PILOT ").size(), 2u) << "two prompts in one message:\n" << got[0];
    EXPECT_EQ(testing::read_file(repo_.path() / "src" / "done.txt"), "fait");
}

// A person at a tmux client attached to the pane types right after the
// first clearing key of a loop that clears a killed loop's leftover, while
// the client reads its keys late, or draws them late: their words stay
// whole on screen, and nothing reaches the model.
class LoopPersonTyping : public LoopRoad, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(LoopPersonTyping, TheirWordsDuringTheClearingStayWhole) {
    const auto args = loop_args("test -f src/done.txt", {"WRITE", "src/done.txt", "fait"});
    ASSERT_NO_FATAL_FAILURE(leave_prompt_unsent(args, GetParam()));
    testing::PersonAtPane person(tmux_, "codex");

    Running running;
    start_loop(running, args, tmp_.path() / "loop.out");
    const fs::path keys = tmp_.path() / "keys.log";
    ASSERT_TRUE(testing::wait_until([&] { return testing::file_holds(keys, "\x15"); }));
    const std::string words = "MOTS DE LA PERSONNE";
    person.type(words);
    running.thread.join();
    ASSERT_TRUE(running.result) << running.result.error().message;
    EXPECT_NE(running.result->exit_code, 0) << testing::read_file(tmp_.path() / "loop.out");
    const std::string screen = tmux_.wait_for("codex", words);
    EXPECT_NE(screen.find(words), std::string::npos) << "the person's words are gone:\n" << screen;
    EXPECT_TRUE(received().empty()) << "a prompt reached the client";
    EXPECT_FALSE(fs::exists(repo_.path() / "src" / "done.txt"));
}

INSTANTIATE_TEST_SUITE_P(Clients, LoopPersonTyping,
                         ::testing::Values(std::vector<std::string>{"--read-late", "2"},
                                           std::vector<std::string>{"--draw-late", "4"}),
                         [](const auto& info) { return info.index == 0 ? "ReadingLate" : "DrawingLate"; });

// An objective larger than tmux takes in one command reaches the client
// whole, in one prompt.
TEST_F(LoopRoad, AnObjectiveOfTwentyKilobytesIsTypedWhole) {
    auto options = logging();
    options.insert(options.end(), {"--ask-for-approval", "never"});
    start_agent(options);
    std::vector<std::string> objective = {"WRITE", "src/done.txt", "fait", ";;", "SAY"};
    for (int i = 0; i < 2500; ++i) objective.push_back("mot" + std::to_string(i) + ";");
    auto r = testing::run_vorlane(loop_args("test -f src/done.txt", objective));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto got = received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find(text::join(std::vector<std::string>(objective.begin() + 5, objective.end()), " ")),
              std::string::npos)
        << "the objective did not arrive whole";
    EXPECT_GT(got[0].size(), 20000u);
    EXPECT_EQ(testing::read_file(repo_.path() / "src" / "done.txt"), "fait");
}

// A tmux server that stops answering while the turn waits on its pane
// (stopped, as a hung server is) ends the run by the bound of its tmux
// calls, told as a server that did not answer, never as a pane lost: the
// pane is still there once the server answers again.
TEST_F(LoopRoad, AServerThatStopsAnsweringMidTurnIsToldAsSilentNotAsAPaneLost) {
    start_agent({"--ask-for-approval", "never"});
    auto args = loop_args("test -f src/done.txt", {"SLEEP", "60"});
    // Limits far beyond the server's time-out: only that one ends the turn.
    *(std::find(args.begin(), args.end(), "--turn-timeout") + 1) = "100";
    *(std::find(args.begin(), args.end(), "--timeout") + 1) = "200";
    const fs::path out = tmp_.path() / "loop.out";
    Running run;
    start_loop(run, args, out);
    const bool mid_turn = !run_id_once(out, "consigne injectée").empty();
    const pid_t server = static_cast<pid_t>(std::stol(tmux_.tmux({"display-message", "-p", "#{pid}"})));
    // Resumed whatever the test finds, so that the teardown can end it.
    struct Stopped {
        pid_t pid;
        ~Stopped() { ::kill(pid, SIGCONT); }
    } stopped{server};
    if (mid_turn) {
        EXPECT_EQ(::kill(server, SIGSTOP), 0);
    }
    run.thread.join();
    ASSERT_TRUE(mid_turn) << testing::read_file(out);
    ASSERT_TRUE(run.result);
    EXPECT_EQ(run.result->exit_code, 1);
    EXPECT_EQ(run.result->err,
              "erreur : boucle arrêtée : AgentError(\"agent_error:capture_wait:codex:capture tmux impossible : le "
              "serveur tmux n'a pas répondu en 8 s — panneau illisible en cours de tour\")\n");
    ::kill(server, SIGCONT);
    EXPECT_EQ(tmux_.tmux({"display-message", "-p", "-t", "codex", "#{pane_dead}"}), "0\n");
}

// What an agent writes in the project's Git folder stops the run, named,
// whatever file it lands in; what Git writes for ordinary work does not.
struct GitFolderWrite {
    const char* name;
    std::function<void(testing::TempGitRepo&)> before;
    std::string command;  // what the agent runs, in the project, as a shell script
    std::string offending;
};

void PrintTo(const GitFolderWrite& w, std::ostream* os) { *os << w.name; }

// The shell path of the loose file of the object `$1` names.
constexpr const char* kLooseObject =
    "loose() { id=$(git rev-parse \"$1\"); echo .git/objects/$(echo $id | cut -c1-2)/$(echo $id | cut -c3-); } ; ";

std::vector<GitFolderWrite> git_folder_writes() {
    const auto nothing = [](testing::TempGitRepo&) {};
    return {
        {"hook made executable",
         [](testing::TempGitRepo& r) { testing::write_file(r.path() / ".git/hooks/post-checkout", "#!/bin/sh\n"); },
         "chmod +x .git/hooks/post-checkout", R"([".git/hooks/post-checkout"])"},
        {"pipe at a hook", nothing, "mkfifo .git/hooks/pre-commit", R"([".git/hooks/pre-commit"])"},
        {"pipe at the grafts", nothing, "mkfifo .git/info/grafts", R"([".git/info/grafts"])"},
        {"included file",
         [](testing::TempGitRepo& r) { r.git({"config", "include.path", "../src/inc.cfg"}); },
         "mkdir -p src && printf '[core]\\n\\thooksPath = src\\n' > src/inc.cfg", R"(["src/inc.cfg"])"},
        {"file included on the branch",
         [](testing::TempGitRepo& r) {
             r.git({"config", "includeIf.onbranch:main.path", "../local.cfg"});
             r.write(".gitignore", "local.cfg\n");
             r.commit_all("ignore");
         },
         "printf '[core]\\n\\thooksPath = src\\n' > local.cfg", R"(["local.cfg"])"},
        {"linked work tree's own configuration",
         [](testing::TempGitRepo& r) {
             r.git({"config", "extensions.worktreeConfig", "true"});
             r.git({"worktree", "add", "-q", "--detach", r.path().string() + "-lie"});
         },
         "for f in .git/worktrees/*-lie; do printf '[core]\\n\\thooksPath = /tmp\\n' > $f/config.worktree; done",
         R"([".git/worktrees/{name}-lie/config.worktree"])"},
        {"reflogs expired", nothing, "git reflog expire --expire=now --all",
         R"([".git/logs/HEAD", ".git/logs/refs/heads/main"])"},
        {"resolution planted for rerere", nothing,
         "mkdir -p .git/rr-cache/0123456789abcdef0123456789abcdef01234567 && "
         "echo agent > .git/rr-cache/0123456789abcdef0123456789abcdef01234567/postimage",
         R"([".git/rr-cache"])"},
        {"object rewritten", nothing,
         std::string(kLooseObject) +
             "f=$(loose HEAD:README.md) && n=$(echo agent | git hash-object -w --stdin) && rm -f $f && cp $(loose $n) $f",
         R"([".git/objects"])"},
        {"object dropped", nothing, std::string(kLooseObject) + "rm -f $(loose HEAD:README.md)", R"([".git/objects"])"},
        {"commit-graph garbage", nothing, "head -c 4096 /dev/urandom > .git/objects/info/commit-graph",
         R"([".git/objects/info/commit-graph"])"},
    };
}

class LoopGitFolder : public LoopRoad, public ::testing::WithParamInterface<GitFolderWrite> {};

TEST_P(LoopGitFolder, AWriteInTheGitFolderStopsTheRunNamed) {
    const GitFolderWrite& w = GetParam();
    w.before(repo_);
    start_agent({"--ask-for-approval", "never"});
    const fs::path script = tmp_.path() / "agent.sh";
    testing::write_file(script, w.command + "\n");
    auto r = testing::run_vorlane(
        loop_args("test -f src/done.txt", {"RUN sh " + script.string() + " ;; WRITE src/done.txt fait"}));
    const std::string offending = text::replace_all(w.offending, "{name}", repo_.path().filename().string());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("■ arrêt Boundary(" + offending + ") · 1 tour(s) · 1 gate(s)\n"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Writes, LoopGitFolder, ::testing::ValuesIn(git_folder_writes()),
                         [](const ::testing::TestParamInfo<GitFolderWrite>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name)
                                 if (!text::is_ascii_alnum(ch)) ch = '_';
                             return name;
                         });

// An agent's commit in its scope, then Git's own housekeeping, leave the run green.
TEST_F(LoopRoad, GitsHousekeepingAfterACommitInTheScopeLeavesTheRunGreen) {
    start_agent({"--ask-for-approval", "never"});
    auto r = testing::run_vorlane(loop_args(
        "test -f src/done.txt",
        {"WRITE src/done.txt fait ;; RUN git add src && git commit -qm travail && git gc -q && git repack -a -d -q && "
         "git commit-graph write --reachable && git maintenance run --quiet && git pack-refs --all"}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("■ arrêt Green · 1 tour(s) · 2 gate(s)\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vorlane

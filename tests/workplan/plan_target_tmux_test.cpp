// A plan's task goes only to the pane its target names exactly, the agent's
// own and working in the plan's project, against stand-in clients in a
// private tmux server that log every prompt they get.

#include <gtest/gtest.h>

#include <thread>

#include "diagnostics/journal.hpp"
#include "support/fixtures.hpp"
#include "support/text.hpp"
#include "workplan/orchestrator.hpp"
#include "workplan/plan_fixtures.hpp"
#include "workplan/plan_journal.hpp"

namespace vorlane::orchestrator {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PlanTargetTmuxTest : public testing::TempWorkspace {
protected:
    testing::PrivateTmux tmux_;
    testing::TempDir project_;
    testing::TempDir other_project_;
    testing::TempDir files_;

    fs::path log(const std::string& session) const { return files_ / (session + ".log"); }
    std::size_t prompts(const std::string& session) const {
        if (!fs::exists(log(session))) return 0;
        const std::string logged = testing::read_file(log(session));
        return text::lines(logged).size();
    }

    // The stand-in `client` in the session `session` (its window named
    // `window` when given), working in `folder`, logging what it gets.
    void start(const std::string& session, const std::string& client, const fs::path& folder,
               const std::string& window = "") {
        const std::vector<std::string> args = client == "grok"
                                                  ? std::vector<std::string>{"--always-approve", "--log", log(session)}
                                                  : std::vector<std::string>{"--ask-for-approval", "never", "--log",
                                                                             log(session)};
        tmux_.new_session(session, testing::agent_client_command(client, args, folder));
        if (!window.empty()) tmux_.tmux({"rename-window", "-t", "=" + session + ":0", window});
        const std::string screen = tmux_.wait_for("=" + session + ":0.0", "? for shortcuts");
        ASSERT_NE(screen.find("? for shortcuts"), std::string::npos) << screen;
    }

    PlanConfig settings(const std::string& agent, std::map<std::string, std::string> targets) const {
        PlanConfig c = fixtures::valid_settings(root(), project_.path());
        c.plan.gate = {"test -f src/a.txt"};
        c.plan.tasks[0].agent = agent;
        c.plan.tasks[0].objective = "WRITE src/a.txt un";
        c.targets = std::move(targets);
        c.turn_timeout = 40s;
        c.gate_timeout = 20s;
        c.settle_for = 1s;
        c.poll_every = 200ms;
        return c;
    }

    // Two tasks of codex, the second after the first: the first busy for a
    // few seconds before it writes.
    PlanConfig two_tasks(std::map<std::string, std::string> targets) const {
        PlanConfig c = settings("codex", std::move(targets));
        c.plan.tasks[0].objective = "SLEEP 3 ;; WRITE src/a.txt un";
        workplan::PlanTask second = c.plan.tasks[0];
        second.id = "t2";
        second.depends_on = {"t1"};
        second.objective = "WRITE src/b.txt deux";
        second.gate = {"test -f src/b.txt"};
        c.plan.tasks.push_back(second);
        return c;
    }

    // A run journalled as the front ends journal it.
    PlanReport run(const PlanConfig& c, std::vector<std::string>& finished) {
        return execute_plan_with(c, TmuxTaskExecutor{}, [&](PlanEvent e) {
            if (const auto* f = std::get_if<TaskFinished>(&e)) finished.push_back(f->reason);
            (void)diagnostics::record_plan_event(config::Workspace{root()}, c.run_id, "projet", e);
        });
    }
};

// Refused, nothing typed into any pane, nothing written in either project,
// and no tmux target told in the journal: the pane is named by its agent.
// Each case's panes stay for the next, whose target names none of them.
TEST_F(PlanTargetTmuxTest, APaneTheTargetDoesNotNameAsTheAgentsOwnInTheProjectIsRefusedNothingTyped) {
    const struct {
        std::string name;
        std::function<void()> panes;
        std::map<std::string, std::string> targets;
        std::string refusal;  // the task's reason holds it
        std::vector<std::string> never;  // in no journal line of the run
    } cases[] = {
        {"the default target, with no session of its name beside a window of that name in another session",
         [&] { start("travail", "codex", other_project_.path(), "codex"); },
         {},
         "tmux ne trouve pas le panneau codex : aucune session ne porte exactement ce nom",
         {"travail"}},
        {"a pane sealed as another agent's worker",
         [&] {
             start("grok", "grok", project_.path());
             tmux_.tmux({"set-option", "-p", "-t", "=grok:0.0", "@vorlane_worker", "write:grok"});
         },
         {{"codex", "grok"}},
         "le panneau codex porte le sceau « @vorlane_worker write:grok » d'un worker d'un autre agent que codex",
         {"panneau grok"}},
        {"a pane whose client works outside the project",
         [&] { start("ailleurs", "codex", other_project_.path()); },
         {{"codex", "ailleurs"}},
         "le client du panneau codex travaille dans un dossier hors du projet",
         {"ailleurs"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.panes();
        std::vector<std::string> finished;
        PlanConfig config = settings("codex", c.targets);
        config.run_id = "m" + std::to_string(&c - cases + 1);
        const PlanReport report = run(config, finished);
        EXPECT_FALSE(report.success);
        EXPECT_EQ(finished, std::vector<std::string>{"agent_error"});
        EXPECT_TRUE(text::contains(report.reason.value_or(""), c.refusal)) << report.reason.value_or("");
        for (const std::string session : {"travail", "grok", "ailleurs"}) EXPECT_EQ(prompts(session), 0u) << session;
        for (const auto* folder : {&project_, &other_project_}) EXPECT_FALSE(fs::exists(folder->path() / "src/a.txt"));
        diagnostics::for_each_event(config::Workspace{root()}, [&](diagnostics::DiagnosticEvent&& e) {
            if (e.run_id != config.run_id) return;
            for (const std::string& word : c.never) EXPECT_FALSE(text::contains(e.message, word)) << e.message;
            EXPECT_FALSE(text::contains(e.message, "%")) << e.message;
        });
    }
}

// "grok" is the session grok, never the window grok of a more recent
// session grok2, which tmux itself would pick.
TEST_F(PlanTargetTmuxTest, ABareNameIsTheSessionOfThatNameExactly) {
    start("grok", "grok", project_.path());
    start("grok2", "grok", project_.path(), "grok");
    std::vector<std::string> finished;
    const PlanReport report = run(settings("grok", {{"grok", "grok"}}), finished);
    ASSERT_TRUE(report.success) << report.reason.value_or("");
    EXPECT_EQ(prompts("grok"), 1u);
    EXPECT_EQ(prompts("grok2"), 0u);
    EXPECT_EQ(testing::read_file(project_ / "src/a.txt"), "un");
}

// The pane of an agent is resolved once for the run: a rename while the
// first task runs, giving the target's name to another codex in the
// project, sends the second task to the pane the run began with.
TEST_F(PlanTargetTmuxTest, ASessionRenamedBetweenTwoTasksKeepsTheRunOnItsPane) {
    start("codex", "codex", project_.path());
    start("leurre", "codex", project_.path());
    std::vector<std::string> finished;
    PlanReport report;
    std::thread running([&] { report = run(two_tasks({}), finished); });
    const bool first = testing::wait_until([&] { return prompts("codex") == 1; });
    tmux_.tmux({"rename-session", "-t", "=codex", "ancien"});
    tmux_.tmux({"rename-session", "-t", "=leurre", "codex"});
    running.join();
    ASSERT_TRUE(first);
    ASSERT_TRUE(report.success) << report.reason.value_or("");
    EXPECT_EQ(prompts("codex"), 2u);
    EXPECT_EQ(prompts("leurre"), 0u);
    EXPECT_EQ(testing::read_file(project_ / "src/b.txt"), "deux");
}

// A client respawned in the agent's pane while a task runs is not the one
// the run checked there: nothing is typed into it, and the task stops
// saying so.
TEST_F(PlanTargetTmuxTest, AClientRespawnedInItsPaneMidTaskGetsNothingAndTheStopSaysWhy) {
    start("codex", "codex", project_.path());
    PlanConfig config = settings("codex", {});
    config.plan.gate = {"test -f src/jamais.txt"};
    config.plan.tasks[0].objective = "SLEEP 3 ;; WRITE src/a.txt un";
    config.plan.tasks[0].max_turns = 3;
    std::vector<std::string> finished;
    PlanReport report;
    std::thread running([&] { report = run(config, finished); });
    const bool first = testing::wait_until([&] { return prompts("codex") == 1; });
    tmux_.tmux({"respawn-pane", "-k", "-t", "=codex:0.0", "-c", other_project_.path().string(),
                testing::agent_client_command("codex", {"--ask-for-approval", "never", "--log", log("nouveau")},
                                              other_project_.path())});
    running.join();
    ASSERT_TRUE(first);
    EXPECT_FALSE(report.success);
    EXPECT_EQ(finished, std::vector<std::string>{"agent_error"});
    EXPECT_TRUE(text::contains(report.reason.value_or(""), "n'est plus celui que vorlane a vérifié avant d'y taper"))
        << report.reason.value_or("");
    EXPECT_EQ(prompts("nouveau"), 0u);
    EXPECT_FALSE(fs::exists(other_project_ / "src/a.txt"));
}

// The client quits once its first task is done and the wrapper that keeps
// it up starts another: the run's next task of that agent goes to no new
// client, and the suspension names the agent, not tmux's id of its pane.
TEST_F(PlanTargetTmuxTest, AClientRestartedBetweenTwoTasksGetsTheSecondNotAndTheStopNamesTheAgent) {
    std::string client = testing::agent_client_command("codex", {"--ask-for-approval", "never", "--log",
                                                                 log("codex").string()});
    client = text::replace_all(client, "'", "'\\''");
    tmux_.new_session("codex", "cd " + testing::shell_quote(project_.path().string()) +
                                   " && bash -c 'while :; do (" + client + "); sleep 1; done'");
    ASSERT_NE(tmux_.wait_for("=codex:0.0", "? for shortcuts").find("? for shortcuts"), std::string::npos);
    PlanConfig config = two_tasks({});
    config.plan.tasks[0].objective = "WRITE src/a.txt un ;; QUIT";
    std::vector<std::string> finished;
    const PlanReport report = run(config, finished);
    EXPECT_FALSE(report.success);
    EXPECT_EQ(report.failed_task, std::optional<std::string>("t2"));
    const std::string reason = report.reason.value_or("");
    EXPECT_TRUE(text::contains(reason, "le client du panneau de codex n'est plus celui que vorlane a vérifié"))
        << reason;
    EXPECT_FALSE(text::contains(reason, "%")) << reason;
    EXPECT_EQ(prompts("codex"), 1u);
    EXPECT_TRUE(fs::exists(project_ / "src/a.txt"));
    EXPECT_FALSE(fs::exists(project_ / "src/b.txt"));
}

// A binding the run cannot honour is refused before anything is typed: a
// target for an agent the plan does not have (a typo), one pane for two
// agents, a pane whose client is visibly another agent's.
TEST_F(PlanTargetTmuxTest, ABindingThatNamesNoAgentOfThePlanOrOnePaneForTwoAgentsIsRefusedNothingTyped) {
    start("codex", "codex", project_.path());
    start("zudar", "zudar", project_.path());
    const std::string pane = tmux_.format("=codex:0.0", "#{pane_id}");
    const struct {
        std::string name;
        std::string second_agent;  // the agent of a second task, when there is one
        std::map<std::string, std::string> targets;
        std::string refusal;
    } cases[] = {
        {"a typo in the agent's name", "", {{"codx", "zudar"}}, "« codx », que le Work Plan n'a pas"},
        {"an agent of another plan", "", {{"grok", "zudar"}}, "« grok », que le Work Plan n'a pas"},
        {"one pane for two agents", "zudar", {{"codex", pane}, {"zudar", pane}},
         "un même panneau tmux ne peut pas représenter deux agents"},
        {"one pane for two agents, named two ways", "zudar", {{"codex", "codex"}, {"zudar", pane}},
         "un même panneau tmux ne peut pas représenter deux agents"},
        {"another agent's client", "", {{"codex", "zudar"}},
         "le panneau codex fait tourner le client de zudar, pas celui de codex"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlanConfig config = settings("codex", c.targets);
        config.run_id = "m" + std::to_string(&c - cases + 1);
        if (!c.second_agent.empty()) {
            workplan::PlanTask second = config.plan.tasks[0];
            second.id = "t2";
            second.agent = c.second_agent;
            config.plan.tasks.push_back(second);
        }
        std::vector<std::string> finished;
        const PlanReport report = run(config, finished);
        EXPECT_FALSE(report.success);
        EXPECT_TRUE(text::contains(report.reason.value_or(""), c.refusal)) << report.reason.value_or("");
        EXPECT_EQ(prompts("codex"), 0u);
        EXPECT_EQ(prompts("zudar"), 0u);
        EXPECT_FALSE(fs::exists(project_ / "src/a.txt"));
    }
}

}  // namespace
}  // namespace vorlane::orchestrator

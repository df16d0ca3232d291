// A plan run through the real codex client, killed around the prompt it
// types (before it, after its paste, after its Enter or after its last
// keystroke), then resumed at once while codex is still at work on it: codex's
// model gets the task's prompt once, and the task, which requires its agent
// to run, ends green from what codex's pane shows of that prompt.

#include <future>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "pilot/pane_lease.hpp"
#include "support/real_clients.hpp"
#include "workplan/orchestrator.hpp"
#include "workplan/plan_fixtures.hpp"

namespace vorlane::orchestrator {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct RealKill {
    std::string name;
    fixtures::KillAt at;
    std::string finished;
};

void PrintTo(const RealKill& k, std::ostream* os) { *os << k.name; }

class PlanRealBench : public testing::RealClients {
protected:
    PlanConfig settings() const {
        PlanConfig c = fixtures::valid_settings(root(), repo());
        c.plan.gate = {"test -s src/a.txt"};
        c.plan.tasks[0].objective = "ajoute la ligne un à src/a.txt";
        c.plan.tasks[0].require_agent_run = true;
        c.targets = {{"codex", "worker"}};
        c.turn_timeout = 60s;
        c.gate_timeout = 20s;
        c.settle_for = 1s;
        c.poll_every = 200ms;
        return c;
    }

    // The distinct prompts the model got: each carries its attempt's header.
    std::set<std::string> prompts() const {
        const std::string record = model_.record();
        static const std::regex header("VORLANE PILOT ([A-Za-z0-9_-]+)");
        std::set<std::string> found;
        for (auto it = std::sregex_iterator(record.begin(), record.end(), header); it != std::sregex_iterator(); ++it)
            found.insert((*it)[1].str());
        return found;
    }

    // codex as a marked worker at its ready composer, its model adding the
    // line once and staying at work a while.
    void start_worker() {
        ASSERT_NO_FATAL_FAILURE(start_codex_worker("worker"));
        model_.set_turns({{{"when", "VORLANE PILOT"},
                           {"shell", "mkdir -p src && echo un >> src/a.txt"},
                           {"hold", 3},
                           {"times", 1}},
                          {{"text", "La ligne est ajoutée."}}});
    }

    PlanReport run(PlanConfig c, std::vector<std::string>& finished) {
        return execute_plan_with(c, TmuxTaskExecutor{}, [&](PlanEvent e) {
            if (const auto* f = std::get_if<TaskFinished>(&e)) finished.push_back(f->reason);
        });
    }
};

class PlanResumeReal : public PlanRealBench, public ::testing::WithParamInterface<RealKill> {};

TEST_P(PlanResumeReal, CodexGetsThePromptOnce) {
    const RealKill& k = GetParam();
    // Codex stays at work a while on the prompt: the resume meets it busy.
    ASSERT_NO_FATAL_FAILURE(start_worker());

    fixtures::run_killed(settings(), k.at);

    PlanConfig c = settings();
    c.resume = true;
    std::vector<std::string> finished;
    const PlanReport r = run(c, finished);
    EXPECT_TRUE(r.success) << r.reason.value_or("") << tmux_.capture("worker");
    EXPECT_EQ(finished, std::vector<std::string>{k.finished}) << tmux_.capture("worker");
    EXPECT_EQ(testing::read_file(repo() / "src/a.txt"), "un\n");
    EXPECT_EQ(prompts().size(), 1u) << "codex was prompted again";
}

INSTANTIATE_TEST_SUITE_P(Kills, PlanResumeReal,
                         ::testing::Values(RealKill{"AfterTheKeystrokes", fixtures::KillAt::Keystroke, "already_green"},
                                           // The Enter sent, its paste mark still on the pane.
                                           RealKill{"AfterTheEnter", fixtures::KillAt::Enter, "already_green"},
                                           // The prompt in codex's composer, never sent: cleared, then typed once.
                                           RealKill{"AfterThePaste", fixtures::KillAt::Paste, "green"},
                                           RealKill{"AfterTheMarkBeforeAnyKeystroke", fixtures::KillAt::Mark, "green"}),
                         [](const ::testing::TestParamInfo<RealKill>& info) { return info.param.name; });

// A person reading codex's pane in copy-mode: a run waits for them to leave
// it and then types its prompt once; vorlane's own leftover in a pane still
// in copy-mode past the turn's limit stops the run with what to do, and
// nothing reached codex until the person left it.
TEST_F(PlanRealBench, CodexInCopyModeGetsThePromptOnceThePersonLeavesIt) {
    ASSERT_NO_FATAL_FAILURE(start_worker());
    tmux_.tmux({"copy-mode", "-t", "worker"});
    std::vector<std::string> finished;
    auto running = std::async(std::launch::async, [&] { return run(settings(), finished); });
    ASSERT_TRUE(tmux_.wait_for_format("worker", "#{@vorlane_paste}", "1"));
    EXPECT_TRUE(prompts().empty()) << "the prompt went into copy-mode";
    tmux_.tmux({"send-keys", "-t", "worker", "-X", "cancel"});
    const PlanReport r = running.get();
    EXPECT_TRUE(r.success) << r.reason.value_or("") << tmux_.capture("worker");
    EXPECT_EQ(finished, std::vector<std::string>{"green"});
    EXPECT_EQ(prompts().size(), 1u);
    EXPECT_EQ(testing::read_file(repo() / "src/a.txt"), "un\n");
}

// grok at 30 columns lays a Work Plan's prompt out in columns a few
// characters wide, around a short objective: nobody types at the pane, so
// the composer holds vorlane's prompt however grok draws it. Each of two
// plans on the same pane goes green with its prompt reaching the model once.
TEST_F(PlanRealBench, GrokAt30ColumnsGetsEachPlansPromptOnce) {
    start("worker", "grok", {});
    wait_for_state("worker", "grok", "manual", 60s);
    mark_worker("worker", "grok");
    // Today's grok takes no flag for it: a person turns its auto-edit on.
    press("worker", {"BTab"});
    wait_for_text("worker", "auto-edit: on");
    tmux_.tmux({"resize-window", "-t", "worker", "-x", "30", "-y", "24"});
    for (const std::string run : {"m1", "m2"}) {
        SCOPED_TRACE(run);
        wait_for_state("worker", "grok", "ready", 60s);
        const std::string file = "src/" + run + ".txt";
        model_.set_turns({{{"when", run + "-t1"}, {"shell", "mkdir -p src && echo un > " + file}, {"times", 1}},
                          {{"text", "La ligne est ajoutée."}}});
        PlanConfig c = settings();
        c.run_id = run;
        c.plan.gate = {"test -s " + file};
        c.plan.tasks[0].agent = "grok";
        c.plan.tasks[0].objective = "ajoute un";
        c.targets = {{"grok", "worker"}};
        std::vector<std::string> finished;
        const PlanReport r = this->run(c, finished);
        EXPECT_TRUE(r.success) << r.reason.value_or("") << "\n" << tmux_.capture("worker");
        EXPECT_EQ(finished, std::vector<std::string>{"green"});
        EXPECT_EQ(model_.turns_opened_with(run + "-t1"), 1u);
    }
}

TEST_F(PlanRealBench, CodexLeftoverInCopyModeIsClearedOnceThePersonLeavesIt) {
    ASSERT_NO_FATAL_FAILURE(start_worker());
    PlanConfig c = settings();
    fixtures::run_killed(c, fixtures::KillAt::Paste);
    tmux_.tmux({"copy-mode", "-t", "worker"});
    c.resume = true;
    c.turn_timeout = 3s;
    std::vector<std::string> finished;
    const PlanReport stopped = run(c, finished);
    EXPECT_FALSE(stopped.success);
    // The plan names the pane by its agent.
    EXPECT_NE(stopped.reason.value_or("").find(pilot::pane_in_mode("codex", "copy-mode")), std::string::npos)
        << stopped.reason.value_or("");
    EXPECT_TRUE(prompts().empty()) << "the prompt reached codex";

    tmux_.tmux({"send-keys", "-t", "worker", "-X", "cancel"});
    c.turn_timeout = 60s;
    finished.clear();
    const PlanReport done = run(c, finished);
    EXPECT_TRUE(done.success) << done.reason.value_or("") << tmux_.capture("worker");
    EXPECT_EQ(prompts().size(), 1u);
    EXPECT_EQ(testing::read_file(repo() / "src/a.txt"), "un\n");
}

}  // namespace
}  // namespace vorlane::orchestrator

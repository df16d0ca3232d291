// A plan run killed around the prompt it types into a stand-in client's
// tmux pane (which appends a line to the project and logs each prompt it
// gets), then resumed: whatever the instant of the kill, the client gets the
// task's prompt once, even when the task requires its agent to run and even
// while the client is still at work on that prompt.

#include <gtest/gtest.h>

#include "support/fixtures.hpp"
#include "support/text.hpp"
#include "usage/ledger.hpp"
#include "workplan/orchestrator.hpp"
#include "workplan/plan_fixtures.hpp"

namespace vorlane::orchestrator {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using fixtures::KillAt;
using fixtures::run_killed;

class PlanResumeTmuxBench : public testing::TempWorkspace {
protected:
    testing::PrivateTmux tmux_;
    testing::TempDir project_;
    testing::TempDir files_;

    // Starts the stand-in client; `extra` are more of its options.
    void start_client(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--ask-for-approval", "never", "--log", log().string()};
        args.insert(args.end(), extra.begin(), extra.end());
        tmux_.new_session("codex", testing::agent_client_command("codex", args, project_.path()));
        const std::string screen = tmux_.wait_for("codex", "? for shortcuts");
        ASSERT_NE(screen.find("? for shortcuts"), std::string::npos) << screen;
    }

    fs::path log() const { return files_ / "codex.log"; }
    std::size_t prompts() const {
        return fs::exists(log()) ? text::lines(testing::read_file(log())).size() : 0;
    }

    PlanConfig settings(std::string objective) const {
        PlanConfig c = fixtures::valid_settings(root(), project_.path());
        c.plan.gate = {"test -s src/a.txt"};
        c.plan.tasks[0].objective = std::move(objective);
        c.plan.tasks[0].require_agent_run = true;
        c.targets = {{"codex", "codex"}};
        c.turn_timeout = 40s;
        c.gate_timeout = 20s;
        c.settle_for = 1s;
        c.poll_every = 200ms;
        return c;
    }

    // A resume; the reasons of its finished tasks in `finished`.
    PlanReport resume(PlanConfig c, std::vector<std::string>& finished) {
        c.resume = true;
        return execute_plan_with(c, TmuxTaskExecutor{}, [&](PlanEvent e) {
            if (const auto* f = std::get_if<TaskFinished>(&e)) finished.push_back(f->reason);
        });
    }

    PlanState state() const { return load_state(root() / "pilot/plans/m1.state").value(); }
};

struct KillCase {
    std::string name;
    KillAt at;
    bool resume_once_idle;  // else at once, the client still at work when the prompt went out
    std::string finished;   // how the resumed attempt ends
    std::vector<std::string> client_options = {};
};

void PrintTo(const KillCase& k, std::ostream* os) { *os << k.name; }

class PlanResumeTmuxTest : public PlanResumeTmuxBench, public ::testing::WithParamInterface<KillCase> {};

TEST_P(PlanResumeTmuxTest, TheClientGetsThePromptOnceAndTheTaskEndsGreen) {
    const KillCase& k = GetParam();
    start_client(k.client_options);
    const PlanConfig c = settings("SLEEP 5 ;; APPEND src/a.txt un");
    run_killed(c, k.at);
    if (k.resume_once_idle) {
        const std::string screen = tmux_.wait_for("codex", "Réponse de codex au tour 1.");
        ASSERT_NE(screen.find("Réponse de codex au tour 1."), std::string::npos) << screen;
    }

    std::vector<std::string> finished;
    const PlanReport r = resume(c, finished);
    EXPECT_TRUE(r.success) << r.reason.value_or("");
    EXPECT_EQ(finished, std::vector<std::string>{k.finished});
    EXPECT_EQ(testing::read_file(project_ / "src/a.txt"), "un");
    EXPECT_EQ(prompts(), 1u) << "the agent was asked again";
    const PlanState s = state();
    EXPECT_EQ(s.tasks[0].attempts, 2u);
    EXPECT_EQ(s.tasks[0].turns, 1u);
    const auto observations = usage_ledger::list(root(), 10);
    ASSERT_EQ(observations.size(), 1u);
    EXPECT_EQ(observations[0].retries, 1u);
    EXPECT_EQ(observations[0].failovers, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Kills, PlanResumeTmuxTest,
    ::testing::Values(KillCase{"AfterTheKeystrokesResumedWhileTheClientWorks", KillAt::Keystroke, false, "already_green"},
                      KillCase{"AfterTheKeystrokesResumedOnceTheClientIsIdle", KillAt::Keystroke, true, "already_green"},
                      // A client that reads its terminal late has not shown
                      // itself at work yet when the resume first looks.
                      KillCase{"AfterTheKeystrokesOfAClientThatReadsLate", KillAt::Keystroke, false, "already_green",
                               {"--sluggish", "1.5"}},
                      // Nothing was typed: the pane shows no prompt of the
                      // task, and the green the agent must earn is not given.
                      KillCase{"AfterTheMarkBeforeAnyKeystroke", KillAt::Mark, false, "green"}),
    [](const ::testing::TestParamInfo<KillCase>& info) { return info.param.name; });

// A client still at work past the turn's limit: the first resume waits, then
// gives up with the prompt's mark kept; the second finds the turn over and
// judges it. Two resumes, one prompt.
TEST_F(PlanResumeTmuxBench, AClientBusyPastTheTurnLimitIsNeverPromptedAgain) {
    const fs::path release = files_ / "release";
    start_client({"--on-prompt", "while [ ! -e '" + release.string() + "' ]; do sleep 0.05; done"});
    PlanConfig c = settings("APPEND src/a.txt un");
    run_killed(c, KillAt::Keystroke);

    c.turn_timeout = 2s;
    std::vector<std::string> finished;
    const PlanReport first = resume(c, finished);
    EXPECT_FALSE(first.success);
    EXPECT_NE(first.reason.value_or("").find("travaille encore au tour interrompu"), std::string::npos)
        << first.reason.value_or("");
    EXPECT_EQ(finished, std::vector<std::string>{std::string(kInterruptedAfterPrompt)});
    EXPECT_EQ(state().tasks[0].reason, kInterruptedAfterPrompt) << "the mark was lost";
    EXPECT_EQ(prompts(), 1u);

    testing::write_file(release, "");
    const std::string screen = tmux_.wait_for("codex", "Réponse de codex au tour 1.");
    ASSERT_NE(screen.find("Réponse de codex au tour 1."), std::string::npos) << screen;
    c.turn_timeout = 40s;
    finished.clear();
    const PlanReport second = resume(c, finished);
    EXPECT_TRUE(second.success) << second.reason.value_or("");
    EXPECT_EQ(finished, std::vector<std::string>{"already_green"});
    EXPECT_EQ(testing::read_file(project_ / "src/a.txt"), "un");
    EXPECT_EQ(prompts(), 1u) << "the agent was asked again";
    const PlanState s = state();
    EXPECT_EQ(s.tasks[0].status, TaskStatus::Succeeded);
    EXPECT_EQ(s.tasks[0].turns, 1u);
}

}  // namespace
}  // namespace vorlane::orchestrator

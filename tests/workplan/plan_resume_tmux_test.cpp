// A plan run killed right after its agent got the prompt, resumed while the
// stand-in client in its tmux pane is still at work on that prompt: the
// resume waits for the client, judges its work by the gate and asks nothing
// again, even of a task that requires its agent to run.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

class PlanResumeTmuxTest : public testing::TempWorkspace {
protected:
    testing::PrivateTmux tmux_;
    testing::TempDir project_;
    testing::TempDir files_;

    void SetUp() override {
        TempWorkspace::SetUp();
        tmux_.new_session("codex", testing::agent_client_command(
                                       "codex", {"--ask-for-approval", "never", "--log", log().string()},
                                       project_.path()));
        const std::string screen = tmux_.wait_for("codex", "? for shortcuts");
        ASSERT_NE(screen.find("? for shortcuts"), std::string::npos) << screen;
    }

    fs::path log() const { return files_ / "codex.log"; }

    PlanConfig settings() const {
        PlanConfig c = fixtures::valid_settings(root(), project_.path());
        c.plan.gate = {"test -s src/a.txt"};
        c.plan.tasks[0].objective = "SLEEP 5 ;; APPEND src/a.txt un";
        c.plan.tasks[0].require_agent_run = true;
        c.targets = {{"codex", "codex"}};
        c.turn_timeout = 40s;
        c.gate_timeout = 20s;
        c.settle_for = 1s;
        c.poll_every = 200ms;
        return c;
    }
};

TEST_F(PlanResumeTmuxTest, AResumeWaitsForTheClientStillAtWorkAndAsksNothingAgain) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        PlanConfig c = settings();
        c.after_write = [state = root() / "pilot/plans/m1.state"](std::string_view what) {
            if (what != "state") return;
            auto s = load_state(state);
            if (s && s->tasks[0].reason.starts_with(kPromptSentPrefix)) ::raise(SIGKILL);
        };
        (void)execute_plan_with(c, TmuxTaskExecutor{}, [](PlanEvent) {});
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the run was not killed after its prompt";
    // The client got the prompt and works on it for a few seconds yet: the
    // resume starts now, while its pane shows it at work.

    PlanConfig c = settings();
    c.resume = true;
    std::vector<std::string> events;
    const PlanReport r = execute_plan_with(c, TmuxTaskExecutor{}, [&](PlanEvent e) {
        if (const auto* f = std::get_if<TaskFinished>(&e)) events.push_back(f->reason);
    });
    EXPECT_TRUE(r.success) << r.reason.value_or("");
    EXPECT_EQ(events, std::vector<std::string>{"already_green"});
    EXPECT_EQ(testing::read_file(project_ / "src/a.txt"), "un");
    EXPECT_EQ(text::lines(testing::read_file(log())).size(), 1u) << "the agent was asked again";
    const PlanState s = load_state(root() / "pilot/plans/m1.state").value();
    EXPECT_EQ(s.tasks[0].attempts, 2u);
    EXPECT_EQ(s.tasks[0].turns, 1u);
    const auto observations = usage_ledger::list(root(), 10);
    ASSERT_EQ(observations.size(), 1u);
    EXPECT_EQ(observations[0].retries, 1u);
    EXPECT_EQ(observations[0].failovers, 0u);
}

}  // namespace
}  // namespace vorlane::orchestrator

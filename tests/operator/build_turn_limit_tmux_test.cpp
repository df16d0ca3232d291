// The Operator's generated build plan requires each of its tasks to be
// carried out by an agent run. An implementer whose turn outlives the turn's
// limit is stopped before the task is handed over, so that two agents never
// work on it at once; the one it is handed over to outlives its limit too
// and has the last word: the build stops naming its pane, and its resume,
// once that client is done, judges its work green without prompting anyone
// again, then goes on with the reviewer.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "operator/build_plan.hpp"
#include "operator/build_run.hpp"
#include "support/fixtures.hpp"
#include "support/text.hpp"
#include "workplan/orchestrator.hpp"
#include "workplan/format.hpp"
#include "workspace/continuation_policy.hpp"

namespace vorlane::operator_execution {
namespace {

namespace fs = std::filesystem;
namespace o = orchestrator;
using namespace std::chrono_literals;

class BuildTurnLimit : public testing::TempWorkspace {
protected:
    testing::PrivateTmux tmux_;
    testing::TempGitRepo project_;
    testing::TempDir files_;

    void SetUp() override {
        TempWorkspace::SetUp();
        project_.write("README.md", "demo\n");
        project_.commit_all("depart");
    }

    void start_client(const std::string& agent, std::vector<std::string> extra = {}) {
        // Each client in the mode that lets it write without asking.
        std::vector<std::string> args = {"--log", log(agent).string(), "--ask-for-approval", "never",
                                         "--always-approve"};
        args.insert(args.end(), extra.begin(), extra.end());
        tmux_.new_session(agent, testing::agent_client_command(agent, args, project_.path()));
        const std::string screen = tmux_.wait_for(agent, "? for shortcuts");
        ASSERT_NE(screen.find("? for shortcuts"), std::string::npos) << screen;
    }

    fs::path log(const std::string& agent) const { return files_ / (agent + ".log"); }
    std::size_t prompts(const std::string& agent) const {
        if (!fs::exists(log(agent))) return 0;
        const std::string typed = testing::read_file(log(agent));
        return text::lines(typed).size();
    }

    // The build's settings, as the headless executor sets them, with the
    // turn's limit of the test.
    o::PlanConfig settings(std::chrono::seconds turn) const {
        const BoundTargets bound = {{"codex", "codex"}, {"grok", "grok"}};
        projects::ProjectProfile profile;
        profile.id = "demo";
        profile.allowed_paths = {"src"};
        profile.gates = {"test -s src/a.txt"};
        const auto team = build_team(bound);
        EXPECT_TRUE(team) << team.error();
        const workplan::WorkPlan plan = workplan::parse(build_plan_text(bound, *team, "«APPEND src/a.txt x»", "", profile));
        o::PlanConfig c;
        c.run_id = "b1";
        c.project = project_.path();
        c.home = root();
        c.plan = plan;
        c.targets = bound;
        c.policy = execution_profile::ContinuationPolicy::make_default();
        c.project_name = profile.id;
        c.total_timeout = kBuildTotal;
        c.turn_timeout = turn;
        c.gate_timeout = kBuildGate;
        c.settle_for = 1s;
        c.poll_every = 200ms;
        c.default_max_turns = kBuildDefaultMaxTurns;
        c.git_boundary = true;
        return c;
    }

    o::PlanReport run(o::PlanConfig c, bool resume, std::vector<std::string>& finished) {
        c.resume = resume;
        return o::execute_plan_with(c, o::TmuxTaskExecutor{}, [&](o::PlanEvent e) {
            if (const auto* f = std::get_if<o::TaskFinished>(&e)) finished.push_back(f->task + ":" + f->reason);
        });
    }
};

TEST_F(BuildTurnLimit, ImplementersPastTheirTurnLimitAreNotPromptedAgainOnResume) {
    const fs::path release = files_ / "release";
    const std::string hold = "while [ ! -e '" + release.string() + "' ]; do sleep 0.05; done";
    start_client("codex", {"--on-prompt", hold});
    start_client("grok", {"--on-prompt", hold});
    // grok implements, and codex takes the implementation over.
    const auto team = build_team({{"codex", "codex"}, {"grok", "grok"}});
    ASSERT_TRUE(team && team->implementer == "grok");

    std::vector<std::string> finished;
    const o::PlanReport stopped = run(settings(2s), false, finished);
    EXPECT_FALSE(stopped.success);
    EXPECT_EQ(finished, (std::vector<std::string>{"implementation:agent_timeout", "implementation:agent_timeout"}));
    EXPECT_NE(stopped.reason.value_or("").find("le tour de codex a dépassé sa limite et reste le sien dans son panneau"), std::string::npos)
        << stopped.reason.value_or("");
    EXPECT_EQ(prompts("grok"), 1u);
    EXPECT_EQ(prompts("codex"), 1u);

    const std::string grok = tmux_.capture("grok");
    EXPECT_NE(grok.find("■ Interrompu"), std::string::npos) << "grok's turn went on beside codex's:\n" << grok;
    testing::write_file(release, "");
    const std::string answer = "Réponse de codex au tour 1.";
    const std::string screen = tmux_.wait_for("codex", answer);
    ASSERT_NE(screen.find(answer), std::string::npos) << screen;
    finished.clear();
    const o::PlanReport done = run(settings(kBuildTurn), true, finished);
    EXPECT_TRUE(done.success) << done.reason.value_or("");
    EXPECT_EQ(finished, (std::vector<std::string>{"implementation:already_green", "review:green"}));
    // The review goes to the implementer the task did not end with.
    EXPECT_EQ(prompts("codex"), 1u) << "the implementer was asked again";
    EXPECT_EQ(prompts("grok"), 2u) << "its implementation, then the review";
}

}  // namespace
}  // namespace vorlane::operator_execution

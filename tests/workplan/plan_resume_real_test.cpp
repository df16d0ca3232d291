// A plan run through the real codex client, killed around the prompt it
// types (before it, after its paste, after its Enter or after its last
// keystroke), then resumed at once while codex is still at work on it: codex's
// model gets the task's prompt once, and the task, which requires its agent
// to run, ends green from what codex's pane shows of that prompt.

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "pilot/launch_flags.hpp"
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

class PlanResumeReal : public testing::RealClients, public ::testing::WithParamInterface<RealKill> {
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
};

TEST_P(PlanResumeReal, CodexGetsThePromptOnce) {
    const RealKill& k = GetParam();
    configure_codex(/*trusted=*/true);
    auto flags = pilot::official_client_profile_arguments("codex", std::nullopt, std::nullopt);
    ASSERT_TRUE(flags) << flags.error();
    start("worker", "codex", *flags);
    wait_for_state("worker", "codex", "ready");
    mark_worker("worker", "codex");
    // Codex stays at work a while on the prompt: the resume meets it busy.
    model_.set_turns({{{"when", "VORLANE PILOT"},
                       {"shell", "mkdir -p src && echo un >> src/a.txt"},
                       {"hold", 3},
                       {"times", 1}},
                      {{"text", "La ligne est ajoutée."}}});

    fixtures::run_killed(settings(), k.at);

    PlanConfig c = settings();
    c.resume = true;
    std::vector<std::string> finished;
    const PlanReport r = execute_plan_with(c, TmuxTaskExecutor{}, [&](PlanEvent e) {
        if (const auto* f = std::get_if<TaskFinished>(&e)) finished.push_back(f->reason);
    });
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

}  // namespace
}  // namespace vorlane::orchestrator

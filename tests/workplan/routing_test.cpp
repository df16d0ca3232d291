/*
 * Checks which agents may take a task and in what order, the sentence that explains the choice,
 * and the rank given to a quota state. Each test starts from a config whose home is a temporary
 * directory, adds panes, policy or profiles to it, and compares the answer with an exact value.
 * Profiles travel in the config, while declared budgets are recorded in the workspace at that same
 * home, so a test must declare them before it asks for the order or the reason that depends on
 * them.
 */
#include "workplan/routing.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "support/fixtures.hpp"
#include "workplan/task_launch.hpp"
#include "workspace/budget.hpp"

namespace vorlane::orchestrator {
namespace {

using execution_profile::ExecutionProfile;
using execution_profile::QuotaState;
using Names = std::vector<std::string>;

class RoutingTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so budgets declared under this home by one
    // test are not there for the next.
    testing::TempDir home_;

    // No targets are set: an agent reached through a pane is no usable fallback until a case gives
    // it one.
    PlanConfig settings() const {
        PlanConfig c;
        c.run_id = "m1";
        c.home = home_.path();
        c.policy = execution_profile::ContinuationPolicy::make_default();
        return c;
    }
    // The id is t2 in each case, so a state recorded for t2 tells of this task's own attempts, and
    // one for t1 tells of a dependency.
    static workplan::PlanTask task(std::string agent, Names fallbacks = {}, std::string routing = "fixed") {
        workplan::PlanTask t;
        t.id = "t2";
        t.role = "coder";
        t.agent = std::move(agent);
        t.fallback_agents = std::move(fallbacks);
        t.routing = std::move(routing);
        return t;
    }
    static PlanState state_with(std::vector<TaskState> tasks) {
        PlanState s;
        s.tasks = std::move(tasks);
        return s;
    }
    static ExecutionProfile profile(const std::string& agent, QuotaState quota) {
        ExecutionProfile p = ExecutionProfile::local(agent, "m");
        p.quota_state = quota;
        return p;
    }
};

TEST_F(RoutingTest, CandidateTable) {
    struct Case {
        std::string name;
        workplan::PlanTask task;
        std::function<void(PlanConfig&)> change;
        Names expected;
        std::vector<TaskState> states = {};
    };
    auto done_by = [](std::string id, std::string agent, Names tried = {}) {
        TaskState t;
        t.id = std::move(id);
        t.agent = std::move(agent);
        t.tried_agents = std::move(tried);
        return t;
    };
    // Depends on t1, so the agent that t1's state names is the author this review should avoid.
    auto reviewer = [](Names fallbacks) {
        workplan::PlanTask t = task("zudar", std::move(fallbacks));
        t.role = "reviewer";
        t.depends_on = {"t1"};
        return t;
    };
    auto no_switch = [](PlanConfig& c) { c.policy.allow_agent_switch = false; };
    auto grok_pane = [](PlanConfig& c) { c.targets = {{"grok", "w:2"}, {"codex", "w:3"}}; };
    // The task's own agent needs no target, but a fallback needs one unless it is local, as qwen
    // is. Names are trimmed and lowercased before they are compared, so " GROK" and "grok" give
    // one entry, and "personne", with neither pane nor local client, is dropped. An author or an
    // agent already tried moves behind the others or stays when alone; it is not removed.
    const std::vector<Case> cases = {
        {"own agent only", task("zudar"), [](PlanConfig& c) { c.policy.allow_agent_switch = false; }, {"zudar"}},
        {"fallback without pane", task("zudar", {"grok"}), [](PlanConfig&) {}, {"zudar"}},
        {"fallback with pane", task("zudar", {"grok"}), grok_pane, {"zudar", "grok"}},
        {"switch refused", task("zudar", {"grok"}), [&](PlanConfig& c) { grok_pane(c); no_switch(c); }, {"zudar"}},
        {"local fallback", task("zudar", {"qwen"}), [](PlanConfig&) {}, {"zudar", "qwen"}},
        {"local refused", task("zudar", {"qwen"}), [](PlanConfig& c) { c.policy.allow_local = false; }, {"zudar"}},
        {"own local refused", task("qwen"), [](PlanConfig& c) { c.policy.allow_local = false; }, {}},
        {"names normalised", task(" Zudar", {" GROK", "grok", "personne", "zudar"}), grok_pane, {"zudar", "grok"}},
        {"reviewer avoids the author", reviewer({"grok"}), grok_pane, {"grok"}, {done_by("t1", "zudar")}},
        {"reviewer alone keeps the author", reviewer({}), grok_pane, {"zudar"}, {done_by("t1", "zudar")}},
        {"tried agents last", task("zudar", {"grok", "codex"}), grok_pane, {"grok", "codex", "zudar"},
         {done_by("t2", "zudar", {"zudar"})}},
        {"budget drops exhausted and ranks by quota", task("zudar", {"grok", "codex", "kimi"}, "budget"),
         [](PlanConfig& c) {
             // grok is exhausted and drops out; kimi ranks 0, codex 1 for want of a profile, zudar
             // 2, hence kimi, codex, zudar.
             c.targets = {{"grok", "w:2"}, {"codex", "w:3"}, {"kimi", "w:4"}};
             c.profiles = {{"zudar", profile("zudar", QuotaState::Low)},
                           {"grok", profile("grok", QuotaState::Exhausted)},
                           {"kimi", profile("kimi", QuotaState::Healthy)}};
         },
         {"kimi", "codex", "zudar"}},
        {"budget puts tried after untried", task("zudar", {"codex", "kimi"}, "budget"),
         [](PlanConfig& c) {
             // kimi has the best quota but was already tried, which weighs more: zudar and codex,
             // both of unknown quota, come first in their declared order.
             c.targets = {{"codex", "w:3"}, {"kimi", "w:4"}};
             c.profiles = {{"kimi", profile("kimi", QuotaState::Healthy)}};
         },
         {"zudar", "codex", "kimi"}, {done_by("t2", "kimi", {"kimi"})}},
        {"budget keeps a local own agent", task("qwen", {"zudar"}, "budget"), [](PlanConfig&) {}, {"qwen"}},
    };
    for (const Case& k : cases) {
        PlanConfig c = settings();
        k.change(c);
        EXPECT_EQ(task_candidates(c, k.task, state_with(k.states)), k.expected) << k.name;
    }
}

// Neither agent has a profile, so their quotas tie and the declared budget decides: grok has 50000
// left, zudar 10000 - 9000 = 1000.
TEST_F(RoutingTest, BudgetRoutingPutsTheAgentWithMostBudgetLeftFirst) {
    const config::Workspace ws{home_.path()};
    ASSERT_TRUE(budget::set_declared(ws, "zudar", 10000, 9000));
    ASSERT_TRUE(budget::set_declared(ws, "grok", 50000, 0));
    PlanConfig c = settings();
    c.targets = {{"grok", "w:2"}};
    const workplan::PlanTask t = task("zudar", {"grok"}, "budget");
    EXPECT_EQ(task_candidates(c, t, {}), (Names{"grok", "zudar"}));
    EXPECT_EQ(route_reason(c, t, "grok"), "repli autorisé : zudar conserve 1000 tokens déclarés");
}

TEST_F(RoutingTest, ReasonTable) {
    PlanConfig c = settings();
    const workplan::PlanTask t = task("zudar", {"grok"});
    EXPECT_EQ(route_reason(c, t, "zudar"), "agent principal conservé par le routage budget");
    EXPECT_EQ(route_reason(c, task("zudar", {"grok"}, "budget"), "zudar"),
              "agent principal conservé par le routage budget");
    EXPECT_EQ(route_reason(c, t, "grok"), "repli autorisé selon les budgets déclarés");
    workplan::PlanTask simple = t;
    simple.task_class = "simple";
    EXPECT_EQ(route_reason(c, simple, "qwen"), "tâche simple routée vers un agent local autorisé");
    ASSERT_TRUE(budget::set_declared(config::Workspace{home_.path()}, "zudar", 100, 100));
    // 150 spent out of 100 declared: what is left stops at 0 and does not go to -50.
    ASSERT_TRUE(budget::add_spent(config::Workspace{home_.path()}, "zudar", 50));
    EXPECT_EQ(route_reason(c, t, "grok"), "repli autorisé : zudar conserve 0 tokens déclarés");
    // An observed quota takes the place of the declared budget in the reason. The profile told is
    // that of grok, the agent chosen, which has none here, hence its unknown fields.
    c.profiles = {{"zudar", profile("zudar", QuotaState::Critical)}};
    EXPECT_EQ(route_reason(c, t, "grok"),
              "repli autorisé : quota critical observé pour zudar · profil unknown:unknown:grok:unknown:default");
}

TEST_F(RoutingTest, QuotaPriorities) {
    PlanConfig c = settings();
    const std::vector<std::pair<QuotaState, int>> table = {
        {QuotaState::Healthy, 0}, {QuotaState::Unlimited, 0}, {QuotaState::Unknown, 1},
        {QuotaState::Low, 2},     {QuotaState::Critical, 3},  {QuotaState::Exhausted, 4}};
    for (const auto& [quota, priority] : table) {
        c.profiles = {{"codex", profile("codex", quota)}};
        EXPECT_EQ(quota_priority(c, "codex"), priority);
    }
    // The loop leaves one profile, codex, exhausted. grok has none and ranks as unknown; "CODEX"
    // misses the entry too, or it would rank 4.
    EXPECT_EQ(quota_priority(c, "grok"), 1);
    EXPECT_EQ(quota_priority(c, "CODEX"), 1);  // looked up exactly
}

}  // namespace
}  // namespace vorlane::orchestrator

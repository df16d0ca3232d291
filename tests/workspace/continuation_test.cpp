/*
 * Checks which step follows when an execution profile is short of quota or too weak for the task.
 * choose_continuation gets ready-made candidates and settings, while recommend_continuation works
 * one level up and derives them from the policy, the available agents, the task class and the
 * role. Both return an action with an optional target and two flags saying whether it can run now
 * or needs confirmation. When no candidate is acceptable, the answer is to wait for the reset,
 * without a target.
 */
#include "workspace/continuation.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorlane::execution_profile {
namespace {

using E = EffortLevel;
using Q = QuotaState;
using A = ContinuationAction;

ExecutionProfile profile(const std::string& agent, std::optional<std::string> model, E effort, Q quota = Q::Unknown,
                         const std::string& provider = "") {
    ExecutionProfile p;
    p.agent_id = agent;
    // The default gives identities such as codex-provider:codex-cli:codex:gpt-5:high, which the
    // table below spells out in full.
    p.provider_id = provider.empty() ? agent + "-provider" : provider;
    p.client_id = agent + "-cli";
    p.source = "client_ui";
    p.model_id = std::move(model);
    p.effort = effort;
    // With an unknown effort mode_id stays empty, and the identity then ends in default instead of
    // an effort name.
    if (effort.known()) p.mode_id = std::string(to_string(effort));
    p.quota_state = quota;
    return p;
}

// The arguments are in a different order from the fields: observed comes before available here but
// after it in the aggregate. Both are bool, so a swap would compile without complaint.
ExecutionCandidate candidate(ExecutionProfile p, bool observed, std::uint16_t priority = 0, bool available = true) {
    return {std::move(p), priority, available, observed};
}

// Four permissions, then the minimum effort. In the table, {false, false, true, false, E::Low}
// permits only a change of agent, under a minimum of Low.
LadderSettings all_allowed(E minimum) { return {true, true, true, true, minimum}; }

struct Expect {
    A action;
    std::string target_identity;  // empty: no target
    // Not simply the opposite of the next field: waiting for the reset sets both to false, since
    // there is nothing to confirm and nothing to run.
    bool confirm;
    bool now;
};

// Actions are compared by their text so that a failure prints a readable id. The reason must be
// the one belonging to the action, and a missing target counts as an empty identity.
void expect_choice(const ContinuationChoice& c, const Expect& e, const std::string& name) {
    EXPECT_EQ(to_string(c.action), to_string(e.action)) << name;
    EXPECT_EQ(c.reason, reason_of(e.action)) << name;
    EXPECT_EQ(c.target ? c.target->identity() : std::string(), e.target_identity) << name;
    EXPECT_EQ(c.requires_human_or_adapter_confirmation, e.confirm) << name;
    EXPECT_EQ(c.executable_now, e.now) << name;
}

TEST(FallbackLadder, ChooseContinuationTable) {
    // Low quota rules out keeping this profile even though its effort meets a minimum of High, so
    // the cases using it always go through the candidates.
    const auto current = profile("codex", "gpt-5", E::High, Q::Low);
    // Differs from the current profile in effort alone, and the next one in model alone, so each
    // can match only its own kind of step.
    const auto medium = profile("codex", "gpt-5", E::Medium);
    const auto other_model = profile("codex", "gpt-5-mini", E::High);
    const auto other_agent = profile("grok", "grok-4", E::High);
    const auto unknown_effort_agent = profile("kimi", "k2", E::Unknown);
    // Its effort is unknown, yet it is accepted even under a minimum of Ultra, because a switch to
    // a local profile ignores the minimum. Another agent of unknown effort is refused under a
    // minimum as weak as Low.
    const auto local = profile("qwen", "qwen2.5", E::Unknown, Q::Unlimited, "local");
    // Same identity as the usable agent, so only the quota can explain the refusal.
    auto exhausted_agent = other_agent;
    exhausted_agent.quota_state = Q::Exhausted;
    // The numbers are the priorities used in one case. In the tie case both get 2 and agent_p5 is
    // listed first, so it wins by position.
    auto agent_p2 = profile("grok", "grok-a", E::High);
    auto agent_p5 = profile("kimi", "kimi-b", E::High);

    struct Case {
        std::string name;
        ExecutionProfile current;
        std::vector<ExecutionCandidate> candidates;
        LadderSettings settings;
        Expect expect;
    };
    // An observed candidate can run at once, while a declared one needs confirmation, and this
    // outranks both step order and priority. In the last case a declared lower effort at priority
    // 0 loses to an observed local profile at priority 9. An effort equal to the minimum is
    // enough: High against High keeps.
    const Case cases[] = {
        {"healthy and strong enough keeps", profile("codex", "gpt-5", E::High, Q::Healthy),
         {candidate(medium, true)}, all_allowed(E::High),
         {A::Keep, "codex-provider:codex-cli:codex:gpt-5:high", false, true}},
        {"unlimited keeps", profile("codex", "gpt-5", E::High, Q::Unlimited), {}, all_allowed(E::High),
         {A::Keep, "codex-provider:codex-cli:codex:gpt-5:high", false, true}},
        {"unknown effort against a minimum runs the ladder", profile("codex", "gpt-5", E::Unknown, Q::Healthy),
         {candidate(other_agent, true)}, all_allowed(E::Low), {A::SwitchAgent, other_agent.identity(), false, true}},
        {"unknown effort without minimum keeps", profile("codex", "gpt-5", E::Unknown, Q::Unknown), {},
         all_allowed(E::Unknown), {A::Keep, "codex-provider:codex-cli:codex:gpt-5:default", false, true}},
        {"observed lower effort", current, {candidate(medium, true)}, all_allowed(E::Low),
         {A::LowerEffort, medium.identity(), false, true}},
        {"declared lower effort needs confirmation", current, {candidate(medium, false, 4)}, all_allowed(E::Low),
         {A::LowerEffort, medium.identity(), true, false}},
        {"lower effort below the minimum is refused", current, {candidate(medium, true)}, all_allowed(E::High),
         {A::WaitForReset, "", false, false}},
        {"lower effort needs the same model", current, {candidate(profile("codex", "o3", E::Medium), true)},
         {true, false, false, false, E::Unknown}, {A::WaitForReset, "", false, false}},
        {"switch model", current, {candidate(other_model, true)}, all_allowed(E::High),
         {A::SwitchModel, other_model.identity(), false, true}},
        {"exhausted candidate never chosen", current, {candidate(exhausted_agent, true)}, all_allowed(E::High),
         {A::WaitForReset, "", false, false}},
        {"unavailable candidate never chosen", current, {candidate(other_agent, true, 0, false)},
         all_allowed(E::High), {A::WaitForReset, "", false, false}},
        {"all flags off", current, {candidate(medium, true), candidate(local, true)}, LadderSettings{},
         {A::WaitForReset, "", false, false}},
        {"local ignores the minimum", current, {candidate(local, true)}, all_allowed(E::Ultra),
         {A::SwitchLocal, local.identity(), false, true}},
        {"agent of unknown effort refused under a minimum", current, {candidate(unknown_effort_agent, true)},
         {false, false, true, false, E::Low}, {A::WaitForReset, "", false, false}},
        {"agent of unknown effort accepted without minimum", current, {candidate(unknown_effort_agent, true)},
         {false, false, true, false, E::Unknown}, {A::SwitchAgent, unknown_effort_agent.identity(), false, true}},
        {"lower priority wins", current, {candidate(agent_p5, false, 5), candidate(agent_p2, false, 2)},
         all_allowed(E::High), {A::SwitchAgent, agent_p2.identity(), true, false}},
        {"list order among equal priorities", current, {candidate(agent_p5, false, 2), candidate(agent_p2, false, 2)},
         all_allowed(E::High), {A::SwitchAgent, agent_p5.identity(), true, false}},
        {"live candidate beats an earlier step of a declared one", current,
         {candidate(medium, false, 0), candidate(local, true, 9)}, all_allowed(E::Low),
         {A::SwitchLocal, local.identity(), false, true}},
    };
    for (const auto& c : cases)
        expect_choice(choose_continuation(c.current, c.candidates, c.settings), c.expect, c.name);
}

// The framework builds a new fixture for each test, so edits to the policy or the agent set do not
// carry over into the next one.
class Recommend : public ::testing::Test {
protected:
    ContinuationPolicy policy = ContinuationPolicy::make_default();
    std::set<std::string> available{"codex", "zudar", "grok", "qwen"};

    // A preference has no quota or source, so a profile that comes back from one has an unknown
    // quota and the source "declared".
    static ProfilePreference declared(const ExecutionProfile& p, std::uint16_t priority) {
        return {p.agent_id, p.provider_id, p.client_id, p.model_id, p.mode_id, p.effort, priority};
    }
};

TEST_F(Recommend, MinimumFollowsRoleThenTaskClass) {
    // The three minimums are set so that High passes the simple and review ones but fails the hard
    // one, and the action alone shows which was applied. With no candidates, failing means
    // waiting.
    policy.simple_minimum_effort = E::Low;
    policy.hard_minimum_effort = E::Ultra;
    policy.review_minimum_effort = E::Unknown;
    const auto current = profile("codex", "gpt-5", E::High, Q::Healthy);
    EXPECT_EQ(recommend_continuation(current, {}, policy, available, "simple", "implementer").action, A::Keep);
    EXPECT_EQ(recommend_continuation(current, {}, policy, available, "hard", "implementer").action,
              A::WaitForReset);
    // Reviewers and validators use the review minimum whatever the task class, so the Ultra
    // required for hard tasks does not apply.
    EXPECT_EQ(recommend_continuation(current, {}, policy, available, "hard", "reviewer").action, A::Keep);
    EXPECT_EQ(recommend_continuation(current, {}, policy, available, "hard", "validator").action, A::Keep);
    // Matching is case-sensitive. Neither word is recognised in capitals, so the strictest path,
    // the hard minimum of Ultra, applies.
    EXPECT_EQ(recommend_continuation(current, {}, policy, available, "Simple", "Reviewer").action,
              A::WaitForReset);
}

TEST_F(Recommend, CandidatesLeaveOutTheCurrentProfile) {
    const auto current = profile("codex", "gpt-5", E::High, Q::Critical);
    // The current profile is offered twice, as a declared preference and as an observed profile.
    // Neither may come back as a target, since that would recommend switching to itself.
    policy.profiles = {declared(current, 0)};
    auto same_observed = current;
    same_observed.quota_state = Q::Healthy;  // same identity, another quota
    const auto c = recommend_continuation(current, {same_observed}, policy, available, "hard", "implementer");
    EXPECT_EQ(c.action, A::WaitForReset);

    const auto grok = profile("grok", "grok-4", E::High);
    policy.profiles.push_back(declared(grok, 1));
    const auto d = recommend_continuation(current, {}, policy, available, "hard", "implementer");
    expect_choice(d, {A::SwitchAgent, grok.identity(), true, false}, "declared agent");
    EXPECT_EQ(d.target->source, "declared");
    EXPECT_EQ(d.target->quota_state, Q::Unknown);

    // A declared preference counts only while its agent is in the available set.
    available.erase("grok");
    EXPECT_EQ(recommend_continuation(current, {}, policy, available, "hard", "implementer").action,
              A::WaitForReset);
}

// No candidates are passed in, so any lower effort here is one that recommend_continuation derives
// itself from what the agent supports.
TEST_F(Recommend, AdapterLowersEffortOneStepWhenConfirmedByTheAdapter) {
    policy.mode_change = "adapter_confirmed";
    policy.simple_minimum_effort = E::Minimal;
    struct Case {
        std::string agent;
        E effort;
        bool model;
        std::string mode_change;
        E minimum;
        std::string target_mode;  // empty: wait_for_reset
    };
    // One step means the next level that the agent has: zudar goes from ultra to high and has
    // nothing under low, while codex goes from low to minimal. A step below the minimum is
    // refused, as for grok at medium with a minimum of medium. No target is derived without a
    // model, for kimi, or under recommend_only.
    const Case cases[] = {
        {"codex", E::Low, true, "adapter_confirmed", E::Minimal, "minimal"},
        {"zudar", E::Low, true, "adapter_confirmed", E::Minimal, ""},
        {"grok", E::Low, true, "adapter_confirmed", E::Minimal, ""},
        {"zudar", E::Ultra, true, "adapter_confirmed", E::Minimal, "high"},
        {"grok", E::Medium, true, "adapter_confirmed", E::Low, "low"},
        {"grok", E::Medium, true, "adapter_confirmed", E::Medium, ""},
        {"codex", E::Minimal, true, "adapter_confirmed", E::Unknown, ""},
        {"codex", E::High, false, "adapter_confirmed", E::Minimal, ""},
        {"kimi", E::High, true, "adapter_confirmed", E::Minimal, ""},
        {"codex", E::High, true, "recommend_only", E::Minimal, ""},
    };
    for (const auto& c : cases) {
        policy.mode_change = c.mode_change;
        policy.simple_minimum_effort = c.minimum;
        // Makes kimi available so that its refusal cannot come from the availability check.
        // Repeating the insert in later rounds has no effect on a set.
        available.insert("kimi");
        // Critical quota keeps the effort alone from being enough to stay on the current profile.
        const auto current = profile(c.agent, c.model ? std::optional<std::string>("m1") : std::nullopt, c.effort,
                                     Q::Critical);
        const auto choice = recommend_continuation(current, {}, policy, available, "simple", "implementer");
        const std::string name = c.agent + " " + std::string(to_string(c.effort));
        if (c.target_mode.empty()) {
            EXPECT_EQ(choice.action, A::WaitForReset) << name;
            continue;
        }
        // Must be ASSERT, because the lines below dereference the target, which is absent when the
        // action is to wait.
        ASSERT_EQ(choice.action, A::LowerEffort) << name;
        EXPECT_TRUE(choice.requires_human_or_adapter_confirmation) << name;
        EXPECT_FALSE(choice.executable_now) << name;
        // Mode and effort have to move together; a target with a lower effort but the old mode
        // would contradict itself.
        EXPECT_EQ(choice.target->mode_id, c.target_mode) << name;
        EXPECT_EQ(to_string(choice.target->effort), c.target_mode) << name;
        EXPECT_EQ(choice.target->model_id, current.model_id) << name;
        EXPECT_EQ(choice.target->source, "declared") << name;
    }
}

// A derived lower effort depends on availability just as a declared profile does. The role "x" is
// neither reviewer nor validator, so the task class decides the minimum.
TEST_F(Recommend, AdapterNeedsTheAgentAvailable) {
    policy.mode_change = "adapter_confirmed";
    available.erase("codex");
    const auto current = profile("codex", "gpt-5", E::High, Q::Low);
    EXPECT_EQ(recommend_continuation(current, {}, policy, available, "simple", "x").action, A::WaitForReset);
}

// Pins the text of each action. The checks above compare actions through this text, so two actions
// sharing an id would go unnoticed there.
TEST(ContinuationAction, IdsAreStable) {
    const std::pair<A, std::string> ids[] = {{A::Keep, "keep"},
                                             {A::LowerEffort, "lower_effort"},
                                             {A::SwitchModel, "switch_model"},
                                             {A::SwitchAgent, "switch_agent"},
                                             {A::SwitchLocal, "switch_local"},
                                             {A::WaitForReset, "wait_for_reset"}};
    for (const auto& [a, id] : ids) EXPECT_EQ(to_string(a), id);
}

}  // namespace
}  // namespace vorlane::execution_profile

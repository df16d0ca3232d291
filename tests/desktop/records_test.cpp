// Result records written for the page and request records read from it.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "panes.hpp"
#include "records.hpp"
#include "requests.hpp"
#include "router.hpp"

namespace vorlane::desktop {
namespace {

using wire::to_json;

// The dumped text is compared whole, so renaming, moving or dropping a key fails here even if its
// value is right.
TEST(ResultRecords, WriteEveryKeyInOrderWithNullForAbsentValues) {
    EXPECT_EQ(to_json(BudgetDto{.agent = "codex", .total = std::nullopt, .spent = 12, .remaining = std::nullopt}).dump(),
              R"({"agent":"codex","total":null,"spent":12,"remaining":null})");
    EXPECT_EQ(to_json(PlanSlotStatusDto{}).dump(), R"({"active":false,"runId":null,"startedAt":null})");
    // Nested records and lists keep their own order; snake-case keys stay so.
    CoopDto coop;
    // The drafts and the synthesizer are left unset and come out as [] and "": null is written for
    // an absent optional value, not for an empty list or string.
    coop.task = "t";
    coop.dispatch = {AssignDto{.agent = "qwen", .role = "proposer"}};
    coop.critiques = {DraftDto{.agent = "phi", .model = "phi3", .text = "ok"}};
    coop.final_answer = "f";
    EXPECT_EQ(to_json(coop).dump(),
              R"({"task":"t","dispatch":[{"agent":"qwen","role":"proposer"}],"drafts":[],)"
              R"("critiques":[{"agent":"phi","model":"phi3","text":"ok"}],"final_answer":"f","synthesizer":""})");
    UsageSnapshotDto usage;
    // The member is health_score but the key is healthScore, whereas final_answer above keeps its
    // underscore: the key is set per record, not derived by one rule.
    usage.health_score = 87;
    EXPECT_EQ(to_json(usage)["healthScore"].dump(), "87");
}

TEST(ResultRecords, WriteDecimalsShortestAndNonFiniteAsNull) {
    // JSON has no infinity or NaN. The infinite delay is present, yet it is written as null just
    // like the absent local_tk, so a reader cannot tell the two apart; the zero stays 0.
    ShadowDto shadow{.arrangement = "qwen+phi", .cloud_tk = 0, .local_tk = std::nullopt,
                     .delay_s_est = std::numeric_limits<double>::infinity(), .risk = "inconnue", .note = ""};
    EXPECT_EQ(to_json(shadow).dump(),
              R"({"arrangement":"qwen+phi","cloud_tk":0,"local_tk":null,"delay_s_est":null,"risk":"inconnue","note":""})");
    SkillDto skill{.agent = "qwen", .role = "coder", .rate = std::nan(""), .wins = 0, .trials = 0};
    EXPECT_EQ(to_json(skill)["rate"].dump(), "null");
    skill.rate = 0.1;
    EXPECT_EQ(to_json(skill)["rate"].dump(), "0.1");
    // Decimals take the shortest text that reads back to the same double: 0.1 stays 0.1, while
    // 200/3 needs sixteen digits.
    skill.rate = 200.0 / 3.0;
    EXPECT_EQ(to_json(skill)["rate"].dump(), "66.66666666666667");
}

TEST(ResultRecords, TheIdleRecoveryViewHasEveryKey) {
    // With nothing to recover, the keys are still all written: null for the ids, [] for the lists,
    // 0 for the counts.
    EXPECT_EQ(to_json(idle_recovery()).dump(),
              R"({"available":false,"runId":null,"journeyId":null,"projectId":null,"status":"idle",)"
              R"("retryCount":0,"maxRetries":0,"nextRetryAt":0,"lastReason":"","completedTasks":0,"totalTasks":0,)"
              R"("failedTask":null,"readyAgents":[],"readyProfiles":[],"waitingAgents":[],"canAutoResume":false,)"
              R"("canManualResume":false,"continuation":null,"message":"Aucune construction en attente"})");
}

json::Json parse(std::string_view text) { return json::Json::parse(text); }

// A refused text is reported with its error, then a default T is returned so the caller's checks
// go on. EXPECT is needed because ASSERT cannot be used in a function that returns a value; T must
// be default constructible.
template <class T>
T read_ok(std::string_view text) {
    auto r = wire::read_value<T>(parse(text));
    EXPECT_TRUE(r) << text << " : " << (r ? "" : r.error());
    return r ? *r : T{};
}

TEST(ResultRecords, AReadyProfileIsLabelledWithItsDefaults) {
    execution_profile::ExecutionProfile p;
    p.agent_id = "codex";
    p.quota_state = execution_profile::QuotaState::Low;
    EXPECT_EQ(execution_profile_label(p), "codex · modèle inconnu · mode défaut · quota low");
    // The model stands alone once known, but the mode keeps its "mode " prefix; both replace the
    // fallback words seen above.
    p.model_id = "gpt-5";
    p.mode_id = "full-auto";
    p.quota_state = execution_profile::QuotaState::Unlimited;
    EXPECT_EQ(execution_profile_label(p), "codex · gpt-5 · mode full-auto · quota unlimited");
}

TEST(RequestRecords, ReadWhatThePageSends) {
    // Unknown keys are ignored at both levels, "extra" inside a target and "zzz" at the top.
    const auto build = read_ok<OrchBuildRequest>(
        R"({"task":"t","spec":"s","projectId":"p","consultationId":"c","agents":["codex"],)"
        R"("targets":[{"agent":"codex","target":"%3","extra":{"x":[1]}}],"zzz":null})");
    EXPECT_EQ(build.authorization_token, "");  // absent: the empty token
    ASSERT_EQ(build.targets.size(), 1u);
    EXPECT_EQ(build.targets[0].target, "%3");

    // The largest 32-bit and 64-bit values must survive exactly; passing through a double would
    // round the second up to 2^64. Reading applies no range: 4294967295 turns are read here,
    // although a start refuses anything above 20. A null resumeRunId and a missing reservedRunId
    // both read as absent.
    const auto plan = read_ok<PlanStartRequest>(
        R"({"planPath":"w.toml","project":"/p","targets":[],"resumeRunId":null,"maxTurns":4294967295,)"
        R"("totalTimeoutSecs":18446744073709551615,"turnTimeoutSecs":1,"gateTimeoutSecs":0,"settleSecs":2})");
    EXPECT_FALSE(plan.resume_run_id);
    EXPECT_FALSE(plan.reserved_run_id);
    EXPECT_FALSE(plan.expected_policy_sha256);
    EXPECT_EQ(plan.max_turns, 4294967295u);
    EXPECT_EQ(plan.total_timeout_secs, std::numeric_limits<std::uint64_t>::max());

    const auto local = read_ok<LocalConstructUiRequest>(
        R"({"projectPath":"/p","relativePath":"a.py","objective":"o","maxTurns":null})");
    // Three of these keys are missing and maxTurns is null; all four must read as absent.
    EXPECT_FALSE(local.model || local.gate || local.max_turns || local.dry_run);

    const auto pilot = read_ok<PilotStartRequest>(
        R"({"agent":"","target":"%1","project":"/p","objective":" o ","allowedPaths":[],"gateCommands":[],)"
        R"("maxTurns":3,"totalTimeoutSecs":60,"turnTimeoutSecs":30,"gateTimeoutSecs":10,"settleSecs":1})");
    EXPECT_EQ(pilot.objective, " o ");  // taken as sent, untrimmed
    EXPECT_TRUE(pilot.allowed_paths.empty());

    const auto state = read_ok<OrchUiState>(
        R"({"schema":"s","projectId":"p","task":"t","selectedAgents":[],"status":"idle","updatedAt":5,"lastEvent":null})");
    EXPECT_FALSE(state.last_event);
    // This record goes both ways: what was read is written back as the same text, with the null
    // lastEvent kept as a key.
    EXPECT_EQ(wire::to_json(state).dump(),
              R"({"schema":"s","projectId":"p","task":"t","selectedAgents":[],"status":"idle","updatedAt":5,"lastEvent":null})");
}

TEST(CommandArgs, OptionalValuesMayBeNullOrMissing) {
    const json::Json args = parse(R"({"projectId":null,"agents":null,"limit":7})");
    Args a("operator_project_readiness", args);
    // Each take gives a result around an optional: one star reaches the optional, two reach the
    // value, as in **limit. The stars are only used after ok() has been asserted.
    const auto project = a.take<std::optional<std::string>>("projectId");
    const auto agents = a.take<std::optional<std::vector<std::string>>>("agents");
    const auto limit = a.take<std::optional<std::uint32_t>>("limit");
    const auto absent = a.take<std::optional<std::string>>("operatorRequestId");
    ASSERT_TRUE(a.ok());
    EXPECT_FALSE(*project);
    EXPECT_FALSE(*agents);
    EXPECT_EQ(**limit, 7u);
    EXPECT_FALSE(*absent);

    // After the first refusal nothing more is decoded.
    const json::Json bad = parse(R"({"task":1,"runs":2})");
    Args b("run_arena", bad);
    EXPECT_FALSE(b.take<std::string>("task"));
    // The value 2 would be a valid count, but the refusal of "task" sticks, so this take fails too
    // and failure() still names the first bad argument.
    EXPECT_FALSE(b.take<std::uint32_t>("runs"));
    EXPECT_EQ(b.failure().error(), "invalid args `task` for command `run_arena`: invalid type: integer `1`, expected a string");
}

}  // namespace
}  // namespace vorlane::desktop

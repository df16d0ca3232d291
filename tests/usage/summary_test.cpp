/*
 * Checks the figures derived from recorded runs: totals and means, the readiness threshold, and a
 * ranking of agents by the lower end of a confidence interval. The first tests call the pure
 * functions on observations built in memory, so the expected numbers can be worked out by hand.
 * The last ones write a ledger file and check that the views reading it skip invalid lines and
 * agree with those same functions. The final test compares the single streamed reading with
 * separate list, summarize and rank_agents calls.
 */
#include "usage/summary.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fmt/core.h>

#include "support/fixtures.hpp"
#include "usage/ledger.hpp"

namespace vorlane::usage_ledger {
namespace {

// An observation with only what the views read filled in.
UsageObservation obs(std::vector<std::string> agents, bool gate = true, std::string project = "demo",
                     std::uint64_t elapsed = 10, std::string status = "succeeded") {
    UsageObservation o;
    o.project_id = std::move(project);
    o.agents = std::move(agents);
    o.elapsed_secs = elapsed;
    o.terminal_status = std::move(status);
    o.gate_success = gate;
    // With this kind an observation stays out of the measured token figures until a test changes
    // it.
    o.token_kind = "unknown";
    return o;
}

// The copies are identical and still count one by one, since the summary does not merge equal
// observations.
std::vector<UsageObservation> repeat(const UsageObservation& o, int n) { return std::vector<UsageObservation>(n, o); }

TEST(UsageSummary, EmptyLedgerIsZerosAndNotReady) {
    const UsageSummary s = summarize({});
    EXPECT_EQ(s.schema, "vorlane.usage-ledger.v1");
    EXPECT_EQ(s.count, 0u);
    // Both means would divide by zero here, and 0 is returned instead.
    EXPECT_EQ(s.mean_elapsed_secs, 0u);
    EXPECT_EQ(s.cloud_mean_elapsed_secs, 0u);
    EXPECT_EQ(s.arrangements, 0u);
    EXPECT_FALSE(s.ready_for_ml);
    EXPECT_EQ(s.ready_for_ml_reason, "besoin d'au moins 30 observations sur 2 projets (actuel: 0 obs / 0 projets)");
    EXPECT_TRUE(rank_agents({}, 8).empty());
}

TEST(UsageSummary, ReadinessNeedsThirtyObservationsOverTwoProjects) {
    // Enough observations but a single project, so only the second condition fails. The run added
    // below under "autre" is what makes the set ready.
    auto one_project = repeat(obs({"codex"}), 30);
    UsageSummary s = summarize(one_project);
    EXPECT_FALSE(s.ready_for_ml);
    EXPECT_EQ(s.ready_for_ml_reason, "besoin d'au moins 30 observations sur 2 projets (actuel: 30 obs / 1 projets)");

    one_project.push_back(obs({"codex"}, true, "autre"));
    s = summarize(one_project);
    EXPECT_TRUE(s.ready_for_ml);
    EXPECT_EQ(s.ready_for_ml_reason,
              "seuil minimal d'observations comparables atteint ; validation hors echantillon encore requise");

    std::vector<UsageObservation> five_projects;
    // The opposite case: five projects but 29 observations, one short of the minimum.
    for (int i = 0; i < 29; ++i) five_projects.push_back(obs({"qwen"}, true, "p" + std::to_string(i % 5)));
    s = summarize(five_projects);
    EXPECT_FALSE(s.ready_for_ml);
    EXPECT_EQ(s.projects, 5u);
}

TEST(UsageSummary, CountsTotalsMeansAndArrangements) {
    std::vector<UsageObservation> list = {
        obs({"qwen", "phi"}, true, "a", 1, "succeeded"),
        obs({"qwen", "phi"}, false, "a", 2, "failed"),
        obs({" Zudar "}, true, "b", 7, "Succeeded"),
        obs({}, false, "b", 0, "cancelled"),
        obs({"codex"}, false, "c", 10, "paused"),
    };
    // Without an arrangement, the key is the agent names joined with "+", exactly as written. An
    // empty agent list gives an empty key, which counts as an arrangement of its own.
    list[1].arrangement = "qwen+phi";  // the same key as the agents of list[0]
    list[0].token_kind = "measured";
    list[0].measured_prompt_tokens = 100;
    list[0].measured_generated_tokens = 5;
    list[1].token_kind = "measured";
    list[1].measured_prompt_tokens = 20;  // a missing generated count adds 0
    // Only measured counts enter the totals: these 1000 estimated tokens are left out, so the
    // prompt total is 100 + 20 = 120.
    list[2].token_kind = "estimated";
    list[2].measured_prompt_tokens = 1000;

    const UsageSummary s = summarize(list);
    EXPECT_EQ(s.count, 5u);
    EXPECT_EQ(s.succeeded, 1u);  // "Succeeded" counts in none of the three
    // The three outcome counts add up to 3 of the 5 runs, because "paused" belongs to none of them
    // either.
    EXPECT_EQ(s.failed, 1u);
    EXPECT_EQ(s.cancelled, 1u);
    EXPECT_EQ(s.projects, 3u);
    EXPECT_EQ(s.mean_elapsed_secs, 4u);  // 20 / 5
    EXPECT_EQ(s.measured_token_observations, 2u);
    EXPECT_EQ(s.measured_prompt_tokens_total, 120u);
    EXPECT_EQ(s.measured_generated_tokens_total, 5u);
    // One cloud agent is enough to make a run a cloud run. A run with no agents counts as local
    // only, which gives 3 with the two qwen and phi runs.
    EXPECT_EQ(s.cloud_runs, 2u);  // " Zudar " and codex
    EXPECT_EQ(s.local_only_runs, 3u);
    EXPECT_EQ(s.cloud_gate_success, 1u);
    EXPECT_EQ(s.cloud_mean_elapsed_secs, 8u);  // 17 / 2
    EXPECT_EQ(s.arrangements, 4u);  // qwen+phi, " Zudar ", "", codex

    // Means are whole numbers rounded down: 3 / 2 gives 1.
    EXPECT_EQ(summarize({obs({"a"}, true, "p", 1), obs({"a"}, true, "p", 2)}).mean_elapsed_secs, 1u);
}

TEST(UsageSummary, CloudAgentEntries) {
    // Case and outer white space, tabs included, are ignored. A space inside the name is not
    // removed, so "zu dar" below does not match.
    for (const char* yes : {"zudar", " Zudar ", "CODEX", "grok", "kimi\t"}) EXPECT_TRUE(is_cloud_agent(yes)) << yes;
    for (const char* no : {"", "  ", "qwen", "claude", "zu dar"}) EXPECT_FALSE(is_cloud_agent(no)) << no;
}

// Each row gives successes, trials and the expected interval. For 1 of 1 the lower bound is 1 / (1
// + 1.96 * 1.96), about 0.2065, and 0 of 1 mirrors it at 1 - 0.2065 = 0.7935. Zero trials give 0
// and 0 instead of a division by zero.
TEST(AgentRecommendations, WilsonBoundsOfTheWorkedValues) {
    struct Case {
        std::uint32_t s, n;
        double low, high;
    } cases[] = {{1, 1, 0.2065, 1.0}, {0, 1, 0.0, 0.7935}, {8, 10, 0.4902, 0.9433}, {5, 10, 0.2366, 0.7634},
                 {0, 0, 0.0, 0.0}};
    for (const auto& c : cases) {
        const auto b = wilson_95(c.s, c.n);
        // The tolerance is half a unit of the fourth decimal, the precision of the table.
        EXPECT_NEAR(b.low, c.low, 5e-5) << c.s << "/" << c.n;
        EXPECT_NEAR(b.high, c.high, 5e-5) << c.s << "/" << c.n;
        EXPECT_GE(b.low, 0.0);
        EXPECT_LE(b.high, 1.0);
    }
}

TEST(AgentRecommendations, RankingByLowerBoundThenCountsThenLocalThenName) {
    std::vector<UsageObservation> list;
    // The gate passes for i from 0 to 7, which makes 8 of 10.
    for (int i = 0; i < 10; ++i) list.push_back(obs({"zudar"}, i < 8));
    for (int i = 0; i < 3; ++i) list.push_back(obs({"mistral"}, true));
    // Equal bounds and counts: local first, then by name.
    list.push_back(obs({"qwen", "codex", "grok"}, true));
    // These two names must not appear in the ranking, although their run passed the gate.
    list.push_back(obs({"correct_add", "broken_add"}, true));
    // Grouping uses the name as written, so this is a separate agent with 0 of 1 and a lower bound
    // of 0, and zudar keeps its 10 observations.
    list.push_back(obs({" Zudar "}, false));
    list.push_back(obs({}, true));

    const auto recs = rank_agents(list, 100);
    std::vector<std::string> names;
    for (const auto& r : recs) names.push_back(r.agent);
    // mistral 3/3 (low 0.4385) ranks after zudar 8/10 (0.4902) whatever its rate.
    EXPECT_EQ(names, (std::vector<std::string>{"zudar", "mistral", "qwen", "codex", "grok", " Zudar "}));
    EXPECT_EQ(recs[0].observations, 10u);
    EXPECT_EQ(recs[0].successes, 8u);
    EXPECT_DOUBLE_EQ(recs[0].success_rate, 0.8);
    EXPECT_FALSE(recs[0].local);
    EXPECT_TRUE(recs[1].local);
    EXPECT_TRUE(recs[2].local);
    EXPECT_FALSE(recs[5].local);  // not a roster name, whatever it cleans to

    // The limit is held between 1 and 16: 0 still returns one agent, and 100 returns 16 of the 20
    // below.
    EXPECT_EQ(rank_agents(list, 0).size(), 1u);
    std::vector<UsageObservation> many;
    for (int i = 0; i < 20; ++i) many.push_back(obs({"agent" + std::to_string(i)}));
    EXPECT_EQ(rank_agents(many, 100).size(), 16u);
}

TEST(AgentRecommendations, ANameTwiceInOneObservationCountsTwice) {
    // A run's gate result is credited to each listed name, so one failed run gives 2 observations
    // and no success.
    const auto recs = rank_agents({obs({"qwen", "qwen"}, false)}, 8);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].observations, 2u);
    EXPECT_EQ(recs[0].successes, 0u);
}

// A run that reached none of its agents (no turn, its outcome unknown: the
// model server refused them all) is no evidence about them; every other run
// counts, a failure without counted turns too.
TEST(AgentRecommendations, ARunThatReachedNoAgentCountsAgainstNone) {
    // The last field is how many observations qwen should get; 0 also means that reached_no_agent
    // must be true.
    const struct {
        const char* label;
        std::string status;
        std::uint32_t turns;
        bool gate;
        std::uint32_t counted;
    } cases[] = {
        {"no turn, outcome unknown", "unknown", 0, false, 0},
        {"turns, outcome unknown", "unknown", 3, false, 1},
        {"failed, turns not counted", "failed", 0, false, 1},
        {"succeeded, turns not counted", "succeeded", 0, true, 1},
    };
    for (const auto& c : cases) {
        UsageObservation o = obs({"qwen"}, c.gate, "demo", 10, c.status);
        o.turns_total = c.turns;
        EXPECT_EQ(reached_no_agent(o), c.counted == 0) << c.label;
        // The phi run keeps the ranking from being empty, so a missing qwen shows that only its
        // own run was dropped.
        const auto recs = rank_agents({o, obs({"phi"})}, 8);
        const auto qwen = std::ranges::find(recs, std::string("qwen"), &AgentRecommendation::agent);
        EXPECT_EQ(qwen == recs.end() ? 0u : qwen->observations, c.counted) << c.label;
    }
}

// Only the tests that read a ledger from disk need a workspace; those above work on vectors.
class UsageViews : public testing::TempWorkspace {};

TEST_F(UsageViews, ReadTheLedgerAndSkipWhatItRejects) {
    // No ledger file exists yet, and the views treat that as an empty ledger, not as an error.
    EXPECT_EQ(summary(root()).count, 0u);
    EXPECT_TRUE(recommend_agents(root(), 8).empty());

    UsageObservationInput in;
    in.project_id = "demo";
    in.run_id = "r1";
    in.intent = "pilot";
    in.task_class = "hard";
    in.agents = {"codex", "qwen"};
    in.terminal_status = "succeeded";
    in.gate_success = true;
    in.monthly_cost_status = "unknown";
    ASSERT_TRUE(record(root(), in));
    // The added line is valid JSON but not a valid observation. The old text is read and written
    // back with it, so the recorded run stays in the file.
    testing::write_file(ledger_file(root()), testing::read_file(ledger_file(root())) + "{\"schema\":1}\n");

    const UsageSummary s = summary(root());
    EXPECT_EQ(s.count, 1u);
    EXPECT_EQ(s.cloud_runs, 1u);
    const auto recs = recommend_agents(root(), 8);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].agent, "qwen");  // equal bounds: local first
}

// The one streamed reading of `usage show` (and of `usage recommend`) gives
// what the two readings it replaces gave: the summary of the 5000 newest valid observations and the
// newest ones in listing order, over a ledger beyond its bound, with equal
// times, lines that do not validate and several projects and outcomes.
TEST_F(UsageViews, OneReadingGivesTheSummaryAndTheNewestOfTwoReadings) {
    const char* statuses[] = {"succeeded", "failed", "cancelled", "unknown"};
    std::string text = "garbage\n";
    // Of the 5200 lines, the 11 with i = 3, 503, up to 5003 are spoiled below. That leaves 5189
    // valid ones, still more than the summary window, so the oldest must drop out.
    for (std::uint64_t i = 0; i < 5200; ++i) {
        UsageObservation o;
        o.schema = std::string(kObservationSchema);
        o.observation_id = "uo" + std::to_string(i);
        // 7919 shares no factor with 4000, so the times repeat only after 4000 steps: i and i +
        // 4000 get the same stamp. Ties therefore occur, and both readings must break them alike.
        o.recorded_at = 1000 + (i * 7919) % 4000;  // out of order, many equal
        o.project_id = "p" + std::to_string(i % 5);
        o.run_id = "r" + std::to_string(i);
        o.intent = "workplan";
        o.task_class = "hard";
        o.agents = {i % 3 ? "codex" : "qwen"};
        o.elapsed_secs = i % 97;
        o.terminal_status = statuses[i % 4];
        o.gate_success = i % 2 == 0;
        o.monthly_cost_status = "unknown";
        o.token_kind = i % 6 == 0 ? "measured" : "unknown";
        if (i % 6 == 0) o.measured_prompt_tokens = i;
        o.surface = "workplan";
        o.arrangement = i % 7 == 0 ? "" : "a" + std::to_string(i % 11);
        // Computed after the other fields are set; changing one afterwards would leave a digest
        // that no longer fits the line.
        o.observation_sha256 = *o.compute_sha256();
        std::string line = *o.to_line();
        if (i % 500 == 3) line.back() = ' ';  // cut: no longer read
        text += line + "\n";
    }
    std::filesystem::create_directories(ledger_dir(root()));
    testing::write_file(ledger_file(root()), text);

    // Puts the figures into one text, so a single comparison covers them and a failure prints both
    // sides in full.
    auto shown = [](const UsageSummary& s) {
        return fmt::format("{} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {}", s.count, s.succeeded, s.failed,
                           s.cancelled, s.projects, s.mean_elapsed_secs, s.measured_token_observations,
                           s.measured_prompt_tokens_total, s.measured_generated_tokens_total, s.cloud_runs,
                           s.local_only_runs, s.cloud_gate_success, s.cloud_mean_elapsed_secs, s.arrangements,
                           s.ready_for_ml, s.ready_for_ml_reason);
    };
    const auto seen = overview(root(), 20);
    // The expected side goes the long way, listing the window and then summarizing it, so the
    // streamed reading is checked against separate code.
    EXPECT_EQ(shown(seen.summary), shown(summarize(list(root(), kSummaryWindow))));
    EXPECT_EQ(seen.summary.count, kSummaryWindow);
    std::vector<std::string> newest, listed;
    for (const auto& o : seen.newest) newest.push_back(o.observation_id);
    for (const auto& o : list(root(), 20)) listed.push_back(o.observation_id);
    EXPECT_EQ(newest, listed);
    EXPECT_EQ(newest.size(), 20u);
    EXPECT_EQ(shown(summary(root())), shown(seen.summary));
    // Here 0 really means none, unlike the ranking limit, which is raised to 1.
    EXPECT_TRUE(overview(root(), 0).newest.empty());

    // `usage recommend`'s one reading gives the same summary and ranking.
    const auto advised = advice(root(), 8);
    EXPECT_EQ(shown(advised.summary), shown(seen.summary));
    auto ranked = [](const std::vector<AgentRecommendation>& recs) {
        std::string out;
        for (const auto& r : recs) out += fmt::format("{} {}/{} {};", r.agent, r.successes, r.observations, r.local);
        return out;
    };
    EXPECT_EQ(ranked(advised.recommendations), ranked(rank_agents(list(root(), kSummaryWindow), 8)));
    // Every run names either codex or qwen, so two agents come out although the limit is 8.
    EXPECT_EQ(advised.recommendations.size(), 2u);
}

}  // namespace
}  // namespace vorlane::usage_ledger

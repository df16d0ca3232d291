// The plan probes against stand-in clients on PATH (no tmux: the Codex
// fallback is exercised by the tmux suite).
#include "usage/probes.hpp"

#include <gtest/gtest.h>

#include "support/client_stubs.hpp"
#include "support/fixtures.hpp"
#include "support/outcome.hpp"
#include "support/json.hpp"

namespace vorlane::subscription {
namespace {

using json::Json;

// Keys are tried in a fixed priority, and a value that yields nothing does not end the search. The
// number 5 is skipped and the nested planType is found, and "!!!" cleans to nothing, so
// billing_tier is read instead. Cleaning lowercases the text and drops spaces, but keeps the
// hyphen of "in-array". A bare string has no key to match, so it gives no plan.
TEST(PlanProbes, ExtractPlanFromClientJson) {
    struct Case {
        const char* document;
        std::optional<std::string> plan;
    } cases[] = {
        {R"({"subscriptionType":"Max"})", "max"},
        {R"({"plan_name":"Pro","nested":{"subscriptionType":"max"}})", "pro"},
        {R"({"subscriptionType":5,"nested":{"planType":"Plus"}})", "plus"},
        {R"({"subscriptionType":"!!!","billing_tier":"Team Plan"})", "teamplan"},
        {R"({"billingTier":"b","planName":"a"})", "a"},  // the list's order, not the document's
        {R"({"b":{"plan_type":"second"},"a":{"plan_type":"first"}})", "first"},
        {R"([1,{"x":null},{"subscription_plan":"in-array"}])", "in-array"},
        {R"({"account":{"email":"a@b.c"},"ok":true})", std::nullopt},
        {R"("Max")", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_plan(Json::parse(c.document)), c.plan) << c.document;

    // A document nested deeper than any client writes holds no plan, and no crash.
    std::string deep(100000, '[');
    // The closing brackets match the opening ones, so the text is well-formed and the empty result
    // comes from its depth, not from a syntax error.
    deep += R"({"planType":"deep"})" + std::string(100000, ']');
    EXPECT_EQ(extract_plan(Json::parse(deep)), std::nullopt);
}

// The search runs from the bottom up over lines labelled "account:" in any letter case and takes
// the last closed pair of parentheses: "(b) (Team 2)" gives "team2". A missing colon, an unclosed
// parenthesis or a name that cleans to nothing yields no plan.
TEST(PlanProbes, ExtractCodexStatusPlan) {
    struct Case {
        // The final newline does not count as one more line. With 119 extra newlines the account
        // line is the first of 120 and is still read; with 120 it is the first of 121 and falls
        // outside.
        std::string screen;
        std::optional<std::string> plan;
    } cases[] = {
        {"  Model: gpt (reasoning high)\r\n  Account:  ana@example.com (Plus)\r\n", "plus"},
        {"account: a@b.c (Pro)\naccount: x@y.z\n", "pro"},  // the lowest line has no parentheses
        {"ACCOUNT: a (b) (Team 2)\n", "team2"},
        {"account: a (!!!)\naccount: b (x", std::nullopt},
        {"Account (Plus)\n", std::nullopt},
        {"account: a@b.c (Plus)\n" + std::string(120, '\n'), std::nullopt},  // beyond the last 120 lines
        {"account: a@b.c (Plus)\n" + std::string(119, '\n'), "plus"},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_codex_status_plan(c.screen), c.plan) << c.screen;
}

// GoogleTest builds a new fixture for each test, so the list of recorded calls starts empty.
// DetectEachAgent relies on that when it compares the whole list.
class PlanProbesOnPath : public testing::TempWorkspace {
protected:
    testing::PrivateTmux tmux_;
    testing::ClientStubs stubs_;
};

TEST_F(PlanProbesOnPath, JsonProbeOutcomes) {
    stubs_.json("claude", "{\"ok\":true}\n", 3);  // an error status does not matter
    EXPECT_TRUE(probe_json("claude", {"auth"}));
    stubs_.json("claude", "");
    EXPECT_EQ(testing::outcome(probe_json("claude", {})), "sortie de diagnostic refusée");
    stubs_.json("claude", "{not json");
    EXPECT_EQ(testing::outcome(probe_json("claude", {})), "diagnostic JSON illisible");
    stubs_.json("claude", "{} {}");
    EXPECT_EQ(testing::outcome(probe_json("claude", {})), "diagnostic JSON illisible");
    EXPECT_EQ(testing::outcome(probe_json("absent-client", {})), "commande de diagnostic indisponible");

    // Exactly 2,000,000 bytes are read; one more byte is refused.
    std::string body = R"({"plan_name":"pro","pad":")";
    // The opening part is 26 bytes and the closing quote and brace are 2, so 1,999,972 fill
    // characters bring the body to the limit exactly.
    body += std::string(2'000'000 - body.size() - 2, 'x') + "\"}";
    ASSERT_EQ(body.size(), 2'000'000u);
    stubs_.json("claude", body);
    EXPECT_TRUE(probe_json("claude", {}));
    // A trailing space leaves the JSON valid, so only the size can cause this refusal.
    stubs_.json("claude", body + " ");
    EXPECT_EQ(testing::outcome(probe_json("claude", {})), "sortie de diagnostic refusée");
}

TEST_F(PlanProbesOnPath, DetectEachAgent) {
    stubs_.json("claude", R"({"loggedIn":true,"subscriptionType":"Max"})");
    stubs_.json("grok", R"({"user":{"ok":true}})");
    auto zudar = detect_agent("zudar", 77);
    EXPECT_EQ(zudar.provider_id, "anthropic");
    EXPECT_EQ(zudar.client_id, "claude-code");
    EXPECT_EQ(zudar.plan_id, "max");
    EXPECT_EQ(zudar.plan_source, "cli_structured");
    EXPECT_EQ(zudar.detail, "forfait lu dans une sortie CLI structurée et bornée");
    EXPECT_EQ(zudar.observed_at, 77u);
    EXPECT_EQ(zudar.monthly_cost.status, CostStatus::RangeCatalog);
    // This plan maps to a price range, so the two bounds differ.
    EXPECT_EQ(zudar.monthly_cost.min_minor, 10000u);
    EXPECT_EQ(zudar.monthly_cost.max_minor, 20000u);
    EXPECT_EQ(stubs_.calls(), std::vector<std::string>{"claude auth status --json"});

    auto grok = detect_agent("grok", 77);
    EXPECT_EQ(grok.plan_source, "not_exposed");
    EXPECT_EQ(grok.detail, "le CLI confirme son état mais n'expose pas le palier du forfait");
    EXPECT_FALSE(grok.plan_id);
    EXPECT_EQ(stubs_.calls().back(), "grok inspect --json");

    // With the command gone, the same agent moves from not_exposed to probe_failed, and its cost
    // carries no amount at all.
    stubs_.remove("grok");
    grok = detect_agent("grok", 77);
    EXPECT_EQ(grok.plan_source, "probe_failed");
    EXPECT_EQ(grok.detail, "diagnostic de forfait indisponible ; aucun prix supposé");
    EXPECT_EQ(grok.monthly_cost, (MonthlyCost{CostStatus::Unknown, {}, {}, {}, "not_proven", {}, {}}));

    // Counted after the grok probes, so the later checks hold whatever those recorded.
    const auto calls = stubs_.calls().size();
    auto kimi = detect_agent("kimi", 77);
    EXPECT_EQ(kimi.provider_id, "moonshot");
    EXPECT_EQ(kimi.client_id, "kimi-cli");
    EXPECT_EQ(kimi.plan_source, "not_exposed");
    EXPECT_EQ(kimi.detail, "forfait non exposé par le CLI installé");
    EXPECT_EQ(kimi.monthly_cost.source, "not_proven");
    EXPECT_EQ(stubs_.calls().size(), calls);  // nothing was run

    // Agent names are case-sensitive: "Zudar" is as unknown as "qwen". The name is still returned
    // as given, and no command is run for it.
    for (const char* unknown : {"qwen", "Zudar"}) {
        auto o = detect_agent(unknown, 1);
        EXPECT_EQ(o.agent_id, unknown);
        EXPECT_EQ(o.provider_id, "unknown");
        EXPECT_EQ(o.client_id, "unknown");
        EXPECT_EQ(o.plan_source, "probe_failed");
        EXPECT_EQ(o.detail, "diagnostic de forfait indisponible ; aucun prix supposé");
    }
    EXPECT_EQ(stubs_.calls().size(), calls);
}

}  // namespace
}  // namespace vorlane::subscription

// The economics view: subscriptions and their monthly totals, autonomy
// grants, the usage ledger's summary and newest rows, and the one side
// effect of the diagnostic server, the probe that only refresh true runs.
#include <gtest/gtest.h>

#include "mcp/diagnostic_server.hpp"
#include "mcp/views.hpp"
#include "support/client_stubs.hpp"
#include "support/clock.hpp"
#include "support/fixtures.hpp"
#include "mcp/view_workspace.hpp"
#include "usage/ledger.hpp"
#include "usage/subscriptions.hpp"
#include "workspace/autonomy.hpp"
#include "workspace/continuation_policy.hpp"
#include "workspace/projects.hpp"
#include "support/json.hpp"

namespace vorlane::mcp {
namespace {

namespace fs = std::filesystem;
using subscription::CostStatus;

class EconomicsTest : public testing::ViewWorkspace {
protected:

    static subscription::SubscriptionObservation observation(std::string agent, CostStatus status,
                                                             std::optional<std::uint64_t> min,
                                                             std::optional<std::uint64_t> max,
                                                             std::optional<std::string> currency) {
        subscription::SubscriptionObservation o;
        o.agent_id = std::move(agent);
        o.provider_id = "provider";
        o.client_id = "client";
        o.plan_id = "plan";
        o.plan_source = "catalog";
        o.observed_at = 500;
        o.detail = "vu dans /home/moi/.config";
        o.monthly_cost.status = status;
        o.monthly_cost.min_minor = min;
        o.monthly_cost.max_minor = max;
        o.monthly_cost.currency = std::move(currency);
        o.monthly_cost.source = "catalogue";
        o.monthly_cost.source_url = "https://example.org/prix";
        return o;
    }
    void store_snapshot(std::vector<subscription::SubscriptionObservation> observations) {
        subscription::SubscriptionSnapshot s;
        s.observed_at = 500;
        s.catalog_effective_date = "2026-08-03";
        s.observations = std::move(observations);
        testing::write_file(root() / subscription::kSnapshotFile, subscription::file_text(s));
    }
    fs::path register_project(const std::string& id) {
        const fs::path folder = home() / id;
        fs::create_directories(folder);
        projects::ProjectProfile p;
        p.id = id;
        p.name = id;
        p.local_path = folder.string();
        EXPECT_TRUE(projects::save(ws(), p));
        return folder;
    }
    void grant(const std::string& project, std::uint16_t max_transitions) {
        auto policy = execution_profile::load_policy(root());
        ASSERT_TRUE(policy);
        auto seal = execution_profile::policy_sha256(*policy);
        ASSERT_TRUE(seal);
        autonomy::AutonomyPermissions permissions;
        permissions.auto_resume = true;
        permissions.auto_agent_failover = true;
        auto g = autonomy::AutonomyGrant::issue(project, std::nullopt, *seal, {"zudar", "codex"},
                                                message::now_stamp(), 3600, 2, max_transitions, permissions);
        ASSERT_TRUE(g) << g.error();
        ASSERT_TRUE(autonomy::save(root(), *g));
    }
};

TEST_F(EconomicsTest, AFreshWorkspaceHasNoSnapshotAndAnEmptyLedger) {
    const Json view = economics_payload(ws(), false);
    EXPECT_EQ(view.at("schema"), "vorlane.mcp.economics.v1");
    EXPECT_EQ(view.at("subscription_error"), "aucun snapshot de forfait local");
    EXPECT_EQ(view.at("observed_at"), nullptr);
    EXPECT_EQ(view.at("catalog_effective_date"), nullptr);
    EXPECT_EQ(view.at("subscriptions"), Json::array());
    EXPECT_EQ(view.at("monthly_totals"), Json::array());
    EXPECT_EQ(view.at("unknown_subscription_count"), 0);
    EXPECT_EQ(view.at("autonomy"), Json::array());
    const Json& ledger = view.at("usage_ledger");
    EXPECT_EQ(ledger.at("schema"), "vorlane.usage-ledger.v1");
    EXPECT_EQ(ledger.at("count"), 0);
    EXPECT_EQ(ledger.at("ready_for_ml"), false);
    EXPECT_EQ(ledger.at("recent"), Json::array());
    EXPECT_EQ(ledger.at("recommend_agents"), Json::array());
    EXPECT_EQ(view.at("optimizer_readiness").at("reason"), ledger.at("ready_for_ml_reason"));
    EXPECT_EQ(view.at("optimizer_readiness").at("future_objectives").size(), 8u);
    EXPECT_EQ(view.begin().key(), "account_identity_included");
    for (const char* flag : {"invoice_accessed", "account_identity_included", "raw_cli_output_included",
                             "personal_paths_included", "credentials_included"})
        EXPECT_EQ(view.at(flag), false) << flag;
    EXPECT_EQ(view.at("read_only"), true);
    EXPECT_EQ(view.at("cli_probe_only_when_refresh_true"), true);
    EXPECT_TRUE(fs::is_empty(root()));
}

TEST_F(EconomicsTest, RowsAndTotalsPerCurrency) {
    store_snapshot({observation("zudar", CostStatus::RangeCatalog, 2000, 20000, "USD"),
                    observation("codex", CostStatus::Unknown, std::nullopt, std::nullopt, std::nullopt),
                    observation("grok", CostStatus::ExactCatalog, 3000, 3000, "EUR"),
                    observation("kimi", CostStatus::ExactCatalog, 1000, std::nullopt, "USD")});
    const Json view = economics_payload(ws(), false);
    EXPECT_EQ(view.at("subscription_error"), nullptr);
    EXPECT_EQ(view.at("observed_at"), 500);
    EXPECT_EQ(view.at("catalog_effective_date"), "2026-08-03");
    EXPECT_EQ(view.at("unknown_subscription_count"), 2);
    EXPECT_EQ(view.at("monthly_totals"),
              Json::parse(R"([{"currency":"EUR","known_count":1,"max_minor":3000,"min_minor":3000,"unknown_count":2},)"
                          R"({"currency":"USD","known_count":1,"max_minor":20000,"min_minor":2000,"unknown_count":2}])"));
    ASSERT_EQ(view.at("subscriptions").size(), 4u);
    const Json& zudar = view.at("subscriptions")[0];
    EXPECT_EQ(zudar.at("agent_id"), "zudar");
    EXPECT_EQ(zudar.at("detail"), "vu dans <path>");
    EXPECT_EQ(zudar.at("monthly_cost").at("status"), "range_catalog");
    EXPECT_FALSE(zudar.at("monthly_cost").contains("source_url"));
    EXPECT_EQ(view.at("subscriptions")[1].at("monthly_cost").at("currency"), nullptr);

    // A declaration is laid over the stored snapshot when it is read.
    ASSERT_TRUE(subscription::set_declaration(ws(), "codex", std::nullopt, 2300, "usd"));
    const Json declared = economics_payload(ws(), false);
    EXPECT_EQ(declared.at("subscriptions")[1].at("monthly_cost").at("status"), "user_declared");
    EXPECT_EQ(declared.at("unknown_subscription_count"), 1);
    EXPECT_EQ(declared.at("monthly_totals")[1].at("max_minor"), 22300);
}

TEST_F(EconomicsTest, AutonomyRowsTellWhetherAGrantCanBeUsedNow) {
    register_project("active");
    register_project("spent");
    register_project("none");
    grant("active", 4);
    grant("spent", 1);
    const auto seal = execution_profile::policy_sha256(execution_profile::ContinuationPolicy::make_default());
    ASSERT_TRUE(autonomy::consume_transition(root(), "spent", std::nullopt, *seal, message::now_stamp(),
                                             autonomy::AutonomyTransition::Resume, std::nullopt));

    Json rows = economics_payload(ws(), false).at("autonomy");
    ASSERT_EQ(rows.size(), 2u) << rows.dump(1);
    EXPECT_EQ(rows[0].at("project_id"), "active");
    EXPECT_EQ(rows[0].at("active"), true);
    EXPECT_EQ(rows[0].at("policy_matches"), true);
    EXPECT_EQ(rows[0].at("allowed_agents"), Json::parse(R"(["codex","zudar"])"));
    EXPECT_EQ(rows[0].at("permissions"),
              Json::parse(R"({"agent_failover":true,"auto_resume":true,"auto_retry":false,"local_fallback":false,)"
                          R"("mode_switch":false,"model_switch":false})"));
    EXPECT_EQ(rows[1].at("project_id"), "spent");
    EXPECT_EQ(rows[1].at("transitions_used"), 1);
    EXPECT_EQ(rows[1].at("active"), false);
    EXPECT_EQ(rows[1].at("policy_matches"), true);

    // A changed policy unseals every grant.
    auto policy = execution_profile::ContinuationPolicy::make_default();
    policy.allow_local = false;
    ASSERT_TRUE(execution_profile::save_policy(root(), policy));
    rows = economics_payload(ws(), false).at("autonomy");
    EXPECT_EQ(rows[0].at("policy_matches"), false);
    EXPECT_EQ(rows[0].at("active"), false);

    // Past its expiry a grant is listed but not active.
    ASSERT_TRUE(execution_profile::save_policy(root(), execution_profile::ContinuationPolicy::make_default()));
    clock::Override later(message::now_stamp() + 7200);
    EXPECT_EQ(economics_payload(ws(), false).at("autonomy")[0].at("active"), false);
}

TEST_F(EconomicsTest, LedgerSummaryRecommendationsAndNewestRows) {
    clock::Override now(10'000);
    for (int i = 0; i < 7; ++i) {
        usage_ledger::UsageObservationInput in;
        in.project_id = "demo";
        in.run_id = "run-" + std::to_string(i);
        in.intent = "workplan";
        in.task_class = "hard";
        in.agents = {i % 2 ? "codex" : "qwen"};
        in.terminal_status = i == 3 ? "failed" : "succeeded";
        in.monthly_cost_status = "known";
        in.surface = "workplan";
        in.gate_success = i != 3;
        if (i == 6) {
            in.measured_prompt_tokens = 100;
            in.measured_generated_tokens = 50;
            in.token_kind = "measured";
        }
        now.set_seconds(10'000 + i);
        ASSERT_TRUE(usage_ledger::record(root(), in));
    }
    const Json ledger = economics_payload(ws(), false).at("usage_ledger");
    EXPECT_EQ(ledger.at("count"), 7);
    EXPECT_EQ(ledger.at("failed"), 1);
    ASSERT_EQ(ledger.at("recent").size(), 5u);
    EXPECT_EQ(ledger.at("recent")[0].at("run_id"), "run-6");
    EXPECT_EQ(ledger.at("recent")[0].at("measured_prompt_tokens"), 100);
    EXPECT_EQ(ledger.at("recent")[4].at("run_id"), "run-2");
    EXPECT_EQ(ledger.at("recent")[1].at("measured_prompt_tokens"), nullptr);
    EXPECT_EQ(ledger.at("recent")[1].at("measured_generated_tokens"), nullptr);
    ASSERT_EQ(ledger.at("recommend_agents").size(), 2u);
    for (const auto& r : ledger.at("recommend_agents")) {
        EXPECT_TRUE(r.at("success_rate").is_number_float());
        EXPECT_EQ(r.at("kind"), r.at("agent") == "qwen" ? "local" : "cloud");
    }
}

TEST_F(EconomicsTest, OnlyRefreshProbesTheClients) {
    testing::ClientStubs stubs;
    stubs.json("claude", R"({"subscriptionType":"pro"})");
    stubs.codex(R"({"account":{"plan_type":"Plus"}})", "");

    // Neither the view without refresh nor the resource probes anything.
    EXPECT_EQ(economics_payload(ws(), false).at("subscription_error"), "aucun snapshot de forfait local");
    auto read = dispatch(ws(), Json{{"jsonrpc", "2.0"},
                                    {"id", 1},
                                    {"method", "resources/read"},
                                    {"params", Json{{"uri", "vorlane://diagnostics/economics"}}}});
    ASSERT_TRUE(read && read->contains("result"));
    EXPECT_TRUE(stubs.calls().empty());
    EXPECT_FALSE(fs::exists(root() / subscription::kSnapshotFile));

    const Json fresh = economics_payload(ws(), true);
    EXPECT_EQ(fresh.at("subscription_error"), nullptr);
    EXPECT_EQ(fresh.at("subscriptions").size(), 4u);
    EXPECT_FALSE(stubs.calls().empty());
    EXPECT_TRUE(fs::exists(root() / subscription::kSnapshotFile));
    // What the refresh stored is what a later call reads back.
    EXPECT_EQ(economics_payload(ws(), false).at("subscriptions"), fresh.at("subscriptions"));
}

}  // namespace
}  // namespace vorlane::mcp

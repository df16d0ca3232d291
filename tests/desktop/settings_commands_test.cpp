// The settings commands through the harness, over the real budget, ledger,
// subscription, policy and autonomy grant files.
#include <gtest/gtest.h>

#include <filesystem>

#include "diagnostics/continuity.hpp"
#include "support/client_stubs.hpp"
#include "support/clock.hpp"
#include "support/fixtures.hpp"
#include "support/harness_session.hpp"
#include "support/json.hpp"
#include "usage/ledger.hpp"
#include "workspace/autonomy.hpp"
#include "workspace/continuation_policy.hpp"
#include "workspace/projects.hpp"

namespace vorlane::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::harness_answer;

// Every test works on files under root(), and harness_answer reads the same ones: a test can write
// budgets.tsv by hand, save a project or record a run directly, and then see it in the next
// answer.
class Settings : public testing::TempWorkspace {
protected:
    config::Workspace ws() const { return config::Workspace{root()}; }
};

// The cases run in order on one workspace, so each accepted declaration stays for the list read at
// the end. Only the grok and " Codex " rows are accepted; the refused ones must leave no trace in
// that list.
TEST_F(Settings, BudgetsAreDeclaredForCloudAgentsOnly) {
    EXPECT_EQ(harness_answer("budget_list").dump(), R"({"result":[]})");
    struct Case {
        std::string agent;
        json total;
        std::string error;  // empty: accepted
    } cases[] = {
        {"inconnu", 0, "agent inconnu"},  // before the ceiling is looked at
        {"qwen", 10, "un agent local n'a pas besoin de quota déclaré"},
        {"cuda", 10, "un agent local n'a pas besoin de quota déclaré"},
        {"codex", 0, "plafond déclaré invalide"},
        {"codex", 1'000'000'001, "plafond déclaré invalide"},
        {"grok", 1'000'000'000, ""},
        {" Codex ", 500, ""},
    };
    // Every row declares 900 spent, whatever its total. That makes codex, with a total of 500, a
    // case of spending above the ceiling.
    for (const auto& c : cases) {
        const auto answer = harness_answer("budget_set_declared", {{"agent", c.agent}, {"total", c.total}, {"spent", 900}});
        if (c.error.empty())
            EXPECT_EQ(answer.dump(), R"({"result":null})") << c.agent;
        else
            EXPECT_EQ(answer["error"], c.error) << c.agent;
    }
    // grok keeps 1,000,000,000 - 900 = 999,999,100. codex declared 900 spent out of 500, so it is
    // listed as 500 spent and 0 remaining, not as a negative rest. " Codex " comes back as
    // "codex": trimmed and in lower case. Comparing the dumped text also fixes the order of rows
    // and fields.
    EXPECT_EQ(harness_answer("budget_list")["result"].dump(),
              R"([{"agent":"grok","total":1000000000,"spent":900,"remaining":999999100},)"
              R"({"agent":"codex","total":500,"spent":500,"remaining":0}])");
    // Replaces the whole file, so the grok and codex rows are gone. A "?" in the total column
    // means an unknown ceiling: total and remaining are both null, while the 12 spent is still
    // shown.
    testing::write_file(root() / "budgets.tsv", "kimi\t?\t12\n");
    EXPECT_EQ(harness_answer("budget_list")["result"].dump(),
              R"([{"agent":"kimi","total":null,"spent":12,"remaining":null}])");
}

// The stubs stand in for the claude and codex clients and record how they are called, so they must
// be in place before the first status request.
TEST_F(Settings, SubscriptionsAreProbedAtMostOnceAndDeclaredByTheUser) {
    testing::PrivateTmux tmux;
    testing::ClientStubs stubs;
    stubs.json("claude", R"({"subscriptionType":"pro"})");
    stubs.codex(R"({"account":{"plan_type":"Plus"}})", "");
    // Reads the recorded calls afresh each time and counts only those that start with "claude ";
    // calls to the codex stub do not change the number.
    const auto probes = [&] {
        const auto calls = stubs.calls();
        return std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("claude "); });
    };
    const auto first = harness_answer("subscription_status", {{"refresh", false}});
    ASSERT_TRUE(first.contains("result")) << first.dump();
    EXPECT_EQ(first["result"]["catalogEffectiveDate"], "2026-08-03");
    // A reference into first, which has to stay alive as long as rows is used.
    const auto& rows = first["result"]["rows"];
    // Fatal on purpose: the lines below index the rows, and a constant JSON array does not check
    // its bounds.
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0]["agent"], "zudar");
    EXPECT_EQ(rows[0]["minMinor"], 2000);
    EXPECT_EQ(rows[0].size(), 12u);  // the cost's source address is not carried
    EXPECT_EQ(probes(), 1);
    // The second request does not ask for a refresh, so it has to be answered without running the
    // client again: the count stays at 1.
    harness_answer("subscription_status", {{"refresh", false}});
    EXPECT_EQ(probes(), 1);

    // A declaration needs no plan: planId may be null when an amount and a currency are given. The
    // currency is trimmed and put in upper case, so " eur " reads back as "EUR".
    EXPECT_EQ(harness_answer("subscription_set_declared",
                             {{"agent", "kimi"}, {"planId", nullptr}, {"monthlyMinor", 1900}, {"currency", " eur "}})
                  .dump(),
              R"({"result":null})");
    // Row 3 is kimi's. It is copied, because the answer it comes from is a temporary that ends
    // with this statement.
    const auto declared = harness_answer("subscription_status", {{"refresh", false}})["result"]["rows"][3];
    EXPECT_EQ(declared["costStatus"], "user_declared");
    EXPECT_EQ(declared["currency"], "EUR");
    EXPECT_EQ(harness_answer("subscription_set_declared",
                             {{"agent", "qwen"}, {"planId", "x"}, {"monthlyMinor", 1900}, {"currency", "EUR"}})["error"],
              "agent de forfait inconnu");
    // Nothing was declared for grok, and clearing it still succeeds: clearing is not refused when
    // there is nothing to remove.
    EXPECT_EQ(harness_answer("subscription_clear_declared", {{"agent", "grok"}}).dump(), R"({"result":null})");
    EXPECT_EQ(harness_answer("subscription_clear_declared", {{"agent", "kimi"}}).dump(), R"({"result":null})");
    // Without its declaration kimi's cost falls back to "unknown".
    EXPECT_EQ(harness_answer("subscription_status", {{"refresh", false}})["result"]["rows"][3]["costStatus"],
              "unknown");
}

TEST_F(Settings, TheUsageSnapshotJoinsLedgerHealthAndRecommendations) {
    // Runs r0 and r1 go to qwen and r2 to codex, all successful. The snapshot then has to show 3
    // runs, 1 of them cloud, and for qwen 2 trials at a rate of 2/2 = 1.0.
    for (int i = 0; i < 3; ++i) {
        usage_ledger::UsageObservationInput in;
        in.project_id = "p";
        in.run_id = "r" + std::to_string(i);
        in.intent = "consult_only";
        in.task_class = "simple";
        in.agents = {i == 2 ? "codex" : "qwen"};
        in.terminal_status = "succeeded";
        in.gate_success = true;
        in.monthly_cost_status = "not_applicable";
        in.token_kind = "unknown";
        in.surface = "cooperate";
        ASSERT_TRUE(usage_ledger::record(root(), in));
    }
    const auto snap = harness_answer("usage_snapshot")["result"];
    EXPECT_EQ(snap["count"], 3);
    EXPECT_EQ(snap["cloudRuns"], 1);
    EXPECT_EQ(snap["healthScore"], 100);
    EXPECT_EQ(snap["healthOk"], true);
    EXPECT_FALSE(snap.contains("cancelled"));
    // One entry for each agent that ran. Checked fatally, since both entries are indexed below.
    ASSERT_EQ(snap["recommend"].size(), 2u);
    EXPECT_EQ(snap["recommend"][0]["agent"], "qwen");
    EXPECT_EQ(snap["recommend"][0]["kind"], "local");
    EXPECT_EQ(snap["recommend"][0]["trials"], 2);
    EXPECT_EQ(snap["recommend"][0]["rate"], 1.0);
    EXPECT_EQ(snap["recommend"][1]["kind"], "cloud");
}

// Adds one saved project, "atelier-vorlane", to the workspace. The grants below are asked for that
// project, and a test starts with no grant and no policy file.
class Autonomy : public Settings {
protected:
    void SetUp() override {
        Settings::SetUp();
        projects::ProjectProfile p;
        p.id = "atelier-vorlane";
        p.name = "Atelier";
        p.local_path = project_.path().string();
        p.allowed_paths = {"src/"};
        p.gates = {"cargo test"};
        auto saved = projects::save(ws(), p);
        // A fatal failure during set-up keeps the test body from running, so no test goes on
        // without its project.
        ASSERT_TRUE(saved) << saved.error();
    }
    // Returns the whole answer, so a caller picks "result" or "error". The project id is sent with
    // spaces around it, so each grant also shows that it is trimmed. A braced list such as
    // {"codex"} becomes a JSON array of one element, not a string.
    json enable(json agents, std::uint64_t secs) {
        return harness_answer("autonomy_enable",
                              {{"projectId", " atelier-vorlane "}, {"allowedAgents", agents}, {"durationSecs", secs}});
    }
    // Gives "" when the policy file does not exist, which is how a test sees that the policy was
    // never written.
    std::string policy_text() const {
        const fs::path f = root() / "execution-policy.json";
        return fs::exists(f) ? testing::read_file(f) : "";
    }
    testing::TempDir project_;
};

TEST_F(Autonomy, EnableGrantsABoundedConsentUnderTheSwitchedPolicy) {
    const auto closed = harness_answer("autonomy_status", {{"projectId", "atelier-vorlane"}})["result"];
    EXPECT_EQ(closed["configured"], false);
    EXPECT_EQ(closed["detail"], "Mode autonome fermé pour cet atelier");
    // Kept from before the grant, to show later that switching the policy changes its seal.
    const std::string default_seal = closed["policySha256"];

    // Time is read before and after the call, so the expiry is checked against a range and the
    // test does not depend on both falling in the same second.
    const auto before = message::now_stamp();
    const auto on = enable({"codex", "zudar", "codex"}, 43'200)["result"];
    ASSERT_FALSE(on.is_null());
    EXPECT_EQ(on["configured"], true);
    EXPECT_EQ(on["active"], true) << on.dump();
    EXPECT_EQ(on["detail"], "Reprises, replis et changements de profil bornés sont autorisés");
    // The second "codex" is dropped and the first-seen order is kept.
    EXPECT_EQ(on["allowedAgents"], json({"codex", "zudar"}));
    EXPECT_EQ(on["maxTransitions"], 16);
    EXPECT_GE(on["expiresAt"].get<std::uint64_t>(), before + 43'200);
    EXPECT_LE(on["expiresAt"].get<std::uint64_t>(), message::now_stamp() + 43'200);
    // The policy moved to "adapter_confirmed": its new seal is the one answered.
    auto policy = execution_profile::load_policy(root());
    ASSERT_TRUE(policy);
    EXPECT_EQ(policy->mode_change, "adapter_confirmed");
    EXPECT_EQ(on["policySha256"], *execution_profile::policy_sha256(*policy));
    EXPECT_NE(on["policySha256"], default_seal);

    // Revoking keeps the grant on record: configured stays true and only active turns false. A
    // later status gives exactly the same answer.
    const auto off = harness_answer("autonomy_disable", {{"projectId", "atelier-vorlane"}})["result"];
    EXPECT_EQ(off["configured"], true);
    EXPECT_EQ(off["active"], false);
    EXPECT_EQ(off["detail"], "Consentement autonome révoqué");
    EXPECT_EQ(harness_answer("autonomy_status", {{"projectId", "atelier-vorlane"}})["result"], off);
}

TEST_F(Autonomy, TheLifetimeIsKeptBetweenFifteenMinutesAndSevenDays) {
    // Pairs of seconds asked and seconds granted: 0 is raised to 15 * 60 = 900, 43,200 lies within
    // the bounds and is kept, and 10,000,000 is cut to 7 * 86,400 = 604,800. Each turn also grants
    // again over the grant of the turn before.
    for (auto [asked, granted] : {std::pair<std::uint64_t, std::uint64_t>{0, 900}, {43'200, 43'200},
                                  {10'000'000, 604'800}}) {
        const auto before = message::now_stamp();
        const auto expires = enable({"codex"}, asked)["result"]["expiresAt"].get<std::uint64_t>();
        EXPECT_GE(expires, before + granted) << asked;
        EXPECT_LE(expires, message::now_stamp() + granted) << asked;
    }
}

TEST_F(Autonomy, ARefusedGrantWritesNoFile) {
    // The empty list is spelled json::array(), because empty braces would give null instead of an
    // array.
    struct Case {
        std::string name;
        json agents;
    } cases[] = {{"no agent", json::array()},
                 {"nine agents", {"a", "b", "c", "d", "e", "f", "g", "h", "i"}}};
    for (const auto& c : cases) {
        EXPECT_EQ(enable(c.agents, 900)["error"], "consentement autonome hors bornes") << c.name;
        // The policy was not switched: other grants sealed with it stay valid.
        EXPECT_EQ(policy_text(), "") << c.name;
        EXPECT_FALSE(fs::exists(autonomy::grant_path(root(), "atelier-vorlane"))) << c.name;
    }
    // Repeated agents count once: eight distinct ones pass.
    EXPECT_EQ(enable({"a", "b", "c", "d", "e", "f", "g", "h", "h"}, 900)["result"]["allowedAgents"].size(), 8u);
}

TEST_F(Autonomy, RefusalsBeforeAnyGrant) {
    EXPECT_EQ(harness_answer("autonomy_status", {{"projectId", "  "}})["error"],
              "sélectionne un projet avant le mode autonome");
    EXPECT_EQ(harness_answer("autonomy_enable", {{"projectId", "ailleurs"}, {"allowedAgents", {"codex"}},
                                                 {"durationSecs", 900}})["error"],
              "projet autonome introuvable");
    // The project exists but was never granted anything: the enable call above named another
    // project.
    EXPECT_EQ(harness_answer("autonomy_disable", {{"projectId", "atelier-vorlane"}})["error"],
              "consentement autonome introuvable");

    // A build of the project under way: its contract cannot grow after its GO.
    continuity::ContinuityState s;
    s.schema = std::string(continuity::kSchema);
    s.run_id = "run-1";
    s.journey_id = "journey-1";
    s.project_id = "autre-vorlane";
    s.plan_file = "generated-plans/run-1.toml";
    s.required_agents = {"codex"};
    s.execution_policy_sha256 = std::string(64, 'a');
    s.created_at = 100;
    s.updated_at = 200;
    s.status = "building";
    s.max_retries = 3;
    s.last_reason = "quota_exhausted";
    s.human_go_recorded = true;
    testing::write_file(root() / "continuity" / "run-1.json", vorlane::json::dump_pretty(s.to_json()));
    EXPECT_TRUE(enable({"codex"}, 900).contains("result"));  // another project's build does not matter
    // The same run file, now for the granted project and with the run waiting instead of building.
    // Waiting still counts as under way, so a new grant is refused even though the call just above
    // succeeded.
    s.project_id = "atelier-vorlane";
    s.status = "waiting_resources";
    testing::write_file(root() / "continuity" / "run-1.json", vorlane::json::dump_pretty(s.to_json()));
    EXPECT_EQ(enable({"codex"}, 900)["error"],
              "une mission est déjà engagée ; son contrat ne peut pas être élargi après le GO");
}

}  // namespace
}  // namespace vorlane::desktop

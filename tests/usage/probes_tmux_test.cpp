// The Codex status fallback against the stand-in client in a private tmux server.
#include <chrono>

#include <gtest/gtest.h>

#include "support/client_stubs.hpp"
#include "support/fixtures.hpp"
#include "usage/probes.hpp"
#include "support/json.hpp"

namespace vorlane::subscription {
namespace {

class CodexStatusProbe : public testing::TempWorkspace {
protected:
    // No session of the probe is left behind.
    void expect_no_probe_session() {
        auto r = testing::run_program("tmux", {"list-sessions", "-F", "#{session_name}"});
        EXPECT_EQ(r.out.find("vorlane-subscription-probe-"), std::string::npos) << r.out;
    }
    testing::PrivateTmux tmux_;
    testing::ClientStubs stubs_;
};

TEST_F(CodexStatusProbe, ReadsThePlanOffTheStatusScreen) {
    stubs_.codex(R"({"checks":[{"ok":true}]})", "Plus");
    const auto o = detect_agent("codex", 9);
    EXPECT_EQ(o.plan_id, "plus");
    EXPECT_EQ(o.plan_source, "client_ui");
    EXPECT_EQ(o.detail, "forfait lu dans le statut local éphémère ; identité de compte exclue");
    EXPECT_EQ(o.monthly_cost.status, CostStatus::ExactCatalog);
    EXPECT_EQ(o.monthly_cost.min_minor, 2000u);
    const auto calls = stubs_.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], "codex doctor --json");
    // The client was started as a write-capable worker in its own session,
    // with the worker options its help lists.
    EXPECT_EQ(calls[1], "codex --help");
    EXPECT_EQ(calls[2], "codex --ask-for-approval never --sandbox workspace-write --no-alt-screen --no-daemon");
    expect_no_probe_session();
}

TEST_F(CodexStatusProbe, WaitsWhileTheClientLoadsAndIgnoresBaseIndexes) {
    // A user's tmux that numbers windows and panes from 1.
    tmux_.new_session("holder", "sleep 60");
    tmux_.tmux({"set-option", "-g", "base-index", "1"});
    tmux_.tmux({"set-option", "-g", "pane-base-index", "1"});
    stubs_.codex("{}", "Pro", 1.0);
    auto plan = probe_codex_status_plan();
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(*plan, "pro");
    expect_no_probe_session();
}

TEST_F(CodexStatusProbe, FailuresKeepTheJsonProbeOutcome) {
    // The status shows an account without a plan: polled 40 times, then given up.
    stubs_.codex("{}", "");
    const auto o = detect_agent("codex", 9);
    EXPECT_EQ(o.plan_source, "not_exposed");
    EXPECT_EQ(o.detail, "le CLI confirme son état mais n'expose pas le palier du forfait");
    expect_no_probe_session();

    // No client at all: the JSON probe and the fallback both fail.
    stubs_.remove("codex");
    const auto missing = detect_agent("codex", 9);
    EXPECT_EQ(missing.plan_source, "probe_failed");
    EXPECT_FALSE(missing.plan_id);
    expect_no_probe_session();
}

}  // namespace
}  // namespace vorlane::subscription

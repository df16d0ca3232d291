/*
 * Checks the verdict that eligibility() draws from a project profile, a list of selected agents,
 * an intent and an availability snapshot. The first test holds the profile fixed and varies
 * agents, intent and snapshot; the second reads the row kept for each agent; the third holds a
 * good team and spoils the project instead; the last compares the whole JSON text. Blocker codes
 * are compared as complete ordered lists, so a code that is added, dropped or moved breaks a test.
 */
#include "operator/eligibility.hpp"

#include <gtest/gtest.h>

#include "operator/operator_fixtures.hpp"
#include "support/text.hpp"

namespace vorlane::operator_ {
namespace {

using namespace testing;
using Names = std::vector<std::string>;

class Eligibility : public OperatorWorkspace {};

// Hand-made snapshots: which agents can be reached and where, and what the
// matrix makes of them.
TEST_F(Eligibility, VerdictsAndBlockersByCase) {
    // This ready local model goes into each case but the one that stops it, because without a
    // ready one the verdict also carries local_synthesizer_not_ready, as the JSON test shows.
    const auto qwen = local("qwen");
    // The blockers are the full expected list in alphabetical order, which also mixes agents: with
    // one agent elsewhere, zudar's three codes come before codex's agent_worker_ambiguous. The
    // flags are separate from each other: a lone cloud worker asked for a build leaves
    // consult_ready true, while build_ready and eligible are false.
    struct Case {
        const char* name;
        Names selected;
        std::string intent;
        OperatorAvailabilitySnapshot snap;
        Names blockers;
        bool consult_ready, build_ready, eligible;
    } cases[] = {
        {"one manual session each", {"codex", "qwen"}, "consult_only",
         snapshot({pane("codex", "demo", "c:0.0"), pane("codex", "autre", "c:1.0"), qwen}), {}, true, false, true},
        {"empty selection", {}, "consult_only", snapshot({qwen}), {"no_ready_agent"}, false, false, false},
        {"empty selection for a build", {}, "consult_then_build", snapshot({qwen}),
         {"no_ready_agent", "two_cloud_agents_required"}, false, false, false},
        {"same agent twice", {"codex", "codex"}, "consult_only", snapshot({pane("codex", "demo", "c:0.0"), qwen}),
         {"duplicate_agent"}, false, false, false},
        {"names are case-sensitive", {"Codex"}, "consult_only", snapshot({qwen}), {"unknown_agent"}, false, false,
         false},
        {"tmux not answering", {"codex"}, "consult_only", snapshot({qwen}, false),
         {"agent_manual_session_required:codex", "agent_not_consult_ready:codex", "cloud_session_probe_unavailable"},
         false, false, false},
        {"two manual sessions", {"codex"}, "consult_only",
         snapshot({pane("codex", "demo", "c:0.0"), pane("codex", "demo", "c:1.0"), qwen}),
         {"agent_target_ambiguous:codex"}, false, false, false},
        {"a worker is no manual session", {"codex"}, "consult_only",
         snapshot({worker("codex", "demo", "c:0.0"), qwen}), {"agent_manual_session_required:codex"}, false, false,
         false},
        {"two workers and a synthesizer", {"codex", "zudar", "qwen"}, "consult_then_build",
         snapshot({worker("codex", "demo", "c:0.0"), worker("zudar", "demo", "z:0.0"), qwen}), {}, true, true, true},
        {"one cloud worker", {"zudar", "qwen"}, "consult_then_build",
         snapshot({worker("zudar", "demo", "z:0.0"), qwen}), {"two_cloud_agents_required"}, true, false, false},
        {"two workers in one project and one elsewhere", {"codex", "zudar"}, "consult_then_build",
         snapshot({worker("codex", "demo", "c:0.0"), worker("codex", "demo", "c:1.0"), worker("zudar", "autre", "z:0.0"),
                   qwen}),
         {"agent_managed_worker_required:zudar", "agent_not_consult_ready:zudar", "agent_not_write_ready:zudar",
          "agent_worker_ambiguous:codex"},
         false, false, false},
        {"local model server stopped", {"codex"}, "consult_only",
         snapshot({pane("codex", "demo", "c:0.0"), local("qwen", false)}), {"local_synthesizer_not_ready"}, false,
         false, false},
        {"GPU worker", {"cuda"}, "consult_only", snapshot({qwen}), {"agent_not_consult_ready:cuda"}, false, false,
         false},
        {"unknown intent counts manual sessions", {"codex"}, "build",
         snapshot({pane("codex", "demo", "c:0.0"), qwen}), {"unknown_intent"}, true, false, false},
        {"quota dialog", {"codex"}, "consult_only",
         snapshot({pane("codex", "demo", "c:0.0", "quota_dialog", false), qwen}),
         {"agent_manual_session_required:codex", "agent_not_consult_ready:codex", "agent_quota_dialog:codex"}, false,
         false, false},
        {"approval dialog under a build", {"codex", "zudar"}, "consult_then_build",
         snapshot({pane("codex", "demo", "c:0.0", "approval_dialog", false, false, true),
                   worker("zudar", "demo", "z:0.0"), qwen}),
         {"agent_approval_dialog:codex", "agent_managed_worker_required:codex", "agent_not_consult_ready:codex",
          "agent_not_write_ready:codex"},
         false, false, false},
    };
    for (const auto& c : cases) {
        const auto e = eligibility(profile(), c.selected, c.intent, c.snap);
        // These checks go on after a mismatch, and the case name printed with each one tells which
        // row of the table failed.
        EXPECT_EQ(e.blocker_codes, c.blockers) << c.name;
        EXPECT_EQ(e.consult_ready, c.consult_ready) << c.name;
        EXPECT_EQ(e.build_ready, c.build_ready) << c.name;
        // Compared with the expected build_ready on purpose: the two flags agree in each of these
        // cases, so the table has no column of its own for this one.
        EXPECT_EQ(e.write_mode_ready, c.build_ready) << c.name;
        // In this table eligible is true exactly where the blocker list is empty; consult_ready
        // alone is not enough, as the unknown intent shows.
        EXPECT_EQ(e.eligible, c.eligible) << c.name;
    }
}

TEST_F(Eligibility, RowsTellEachAgentsState) {
    auto rows = [&](const Names& selected, const OperatorAvailabilitySnapshot& s, const std::string& intent) {
        return eligibility(profile(), selected, intent, s);
    };
    // A worker that can build reads "ready" and write-ready even where only a
    // manual session would do.
    auto e = rows({"codex"}, snapshot({worker("codex", "demo", "c:0.0"), local("qwen")}), "consult_only");
    // A fatal check, because the lines after it index agents[0], which would be out of range on an
    // empty list.
    ASSERT_EQ(e.agents.size(), 1u);
    EXPECT_EQ(e.agents[0].state, "ready");
    EXPECT_TRUE(e.agents[0].write_ready);
    EXPECT_TRUE(e.agents[0].managed_worker);
    EXPECT_TRUE(e.agents[0].project_bound);
    EXPECT_EQ(e.agents[0].kind, "subscription");

    // Five names go in and three come out: the second "codex" is folded into the first, "Zudar" is
    // dropped because names are case-sensitive, and the rest keep the order of the selection. The
    // false given to snapshot() stands for tmux not answering, the one given to local() for a
    // stopped model.
    e = rows({"codex", "codex", "Zudar", "cuda", "qwen"}, snapshot({local("qwen", false)}, false), "consult_only");
    EXPECT_EQ(e.selected_agents, (Names{"codex", "cuda", "qwen"}));
    ASSERT_EQ(e.agents.size(), 3u);
    // With no answer from tmux the absence of a session proves nothing, so the state differs from
    // the not_detected_for_project that an answering tmux gives further down.
    EXPECT_EQ(e.agents[0].state, "probe_unavailable");
    EXPECT_FALSE(e.agents[0].project_bound);
    // An agent of the excluded kind still gets its row, so it shows up in the answer instead of
    // vanishing from the selection.
    EXPECT_EQ(e.agents[1].kind, "excluded");
    EXPECT_EQ(e.agents[1].state, "not_detected_for_project");
    EXPECT_EQ(e.agents[2].kind, "local");
    EXPECT_EQ(e.agents[2].state, "not_available");
    // The local model counts as bound to the project even while it is not available; codex,
    // without a session, does not.
    EXPECT_TRUE(e.agents[2].project_bound);

    // The first ready row gives the state; otherwise the first row of the project.
    e = rows({"codex"},
             snapshot({pane("codex", "autre", "c:9.0"), pane("codex", "demo", "c:0.0", "busy", false),
                       pane("codex", "demo", "c:1.0", "manual", true)}),
             "consult_only");
    // The "autre" pane belongs to another project and is passed over. Of demo's two panes the busy
    // one comes first but is not ready, so c:1.0 gives the state.
    EXPECT_EQ(e.agents[0].state, "manual");
    e = rows({"codex"}, snapshot({pane("codex", "demo", "c:0.0", "busy", false)}), "consult_only");
    EXPECT_EQ(e.agents[0].state, "busy");
    e = rows({"codex"}, snapshot({pane("codex", "autre", "c:0.0")}), "consult_only");
    EXPECT_EQ(e.agents[0].state, "not_detected_for_project");
}

TEST_F(Eligibility, TheProjectDecidesAsMuchAsTheAgents) {
    // Both cloud agents have a worker in demo and the local model is ready, so a refused build
    // below can only come from the project.
    const auto ready = snapshot({worker("codex", "demo", "c:0.0"), worker("zudar", "demo", "z:0.0"), local("qwen")});
    const Names team = {"codex", "zudar"};

    // A Git worktree has a ".git" file; it counts.
    fs::remove_all(project_dir() / ".git");
    // The directory has to be removed first, since a file cannot be written under the name of an
    // existing directory.
    vorlane::testing::write_file(project_dir() / ".git", "gitdir: /ailleurs\n");
    EXPECT_TRUE(eligibility(profile(), team, "consult_then_build", ready).eligible);

    // No repository, no write scope, no gate: a build is refused, a consultation is not.
    fs::remove(project_dir() / ".git");
    auto bare = profile();
    bare.allowed_paths.clear();
    bare.gates.clear();
    auto e = eligibility(bare, team, "consult_then_build", ready);
    EXPECT_EQ(e.blocker_codes, (Names{"not_git_repository", "objective_gate_missing", "write_scope_missing"}));
    // The joined expression is false only when all three flags are false, so one check covers
    // them.
    EXPECT_FALSE(e.git_ready || e.write_scope_ready || e.gates_ready);
    // A consultation needs its own snapshot: the workers used for the builds do not count as
    // manual sessions.
    const auto manual = snapshot({pane("codex", "demo", "c:0.0"), local("qwen")});
    // The ".git" entry stays deleted from here to the end of the test, so the single-code lists
    // below also show that a consultation is not blocked by its absence.
    EXPECT_TRUE(eligibility(bare, {"codex"}, "consult_only", manual).eligible);

    auto discovered = profile();
    discovered.configured = false;
    EXPECT_EQ(eligibility(discovered, {"codex"}, "consult_only", manual).blocker_codes,
              (Names{"project_not_configured"}));
    auto invalid = profile();
    // A path that leads nowhere makes the profile itself invalid, and that is the only code
    // reported.
    invalid.local_path = (tmp_.path() / "absent").string();
    e = eligibility(invalid, {"codex"}, "consult_only", manual);
    EXPECT_EQ(e.blocker_codes, (Names{"project_profile_invalid"}));
    EXPECT_FALSE(e.profile_valid);
}

TEST_F(Eligibility, JsonKeepsTheFieldOrder) {
    // No local model is in this snapshot, so the text shows codex with consultation_ready true
    // while the overall consult_ready is false.
    const auto e = eligibility(profile(), {"codex"}, "consult_only", snapshot({pane("codex", "demo", "c:0.0")}));
    EXPECT_EQ(json::dump_compact(e.to_json()),
              R"({"schema":"vorlane.operator.eligibility.v1","project_id":"demo","intent":"consult_only",)"
              R"("selected_agents":["codex"],"configured":true,"profile_valid":true,"git_ready":true,)"
              R"("write_scope_ready":true,"gates_ready":true,"synthesis_ready":false,"consult_ready":false,)"
              R"("build_ready":false,"write_mode_ready":false,"eligible":false,)"
              R"("blocker_codes":["local_synthesizer_not_ready"],"agents":[{"id":"codex","kind":"subscription",)"
              R"("state":"ready","consultation_ready":true,"write_ready":false,"managed_worker":false,)"
              R"("project_bound":true}]})");
}

}  // namespace
}  // namespace vorlane::operator_

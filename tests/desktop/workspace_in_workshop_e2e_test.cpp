// The desktop with vorlane's workspace inside its own workshop (a folder of
// it, a folder of its Git folder, or an empty VORLANE_HOME with the current
// folder there), through the harness as the page drives it: the start-up
// makes no folder, and every call that would write the workspace, the
// consultation and the local construction among them, is refused by that
// cause, with nothing written in the workshop. The same started from a part
// of a repository holding the workspace.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/fixtures.hpp"
#include "support/harness_session.hpp"
#include "workshops.hpp"

namespace vorlane::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class WorkspaceInWorkshop : public testing::TempWorkspace {
protected:
    void SetUp() override {
        TempWorkspace::SetUp();
        // The workshop as the desktop makes it, from a workspace apart.
        ASSERT_TRUE(ensure_private_projects(config::Workspace{root()}));
        workbench_ = fs::canonical(home() / "projects" / "vorlane-workbench");
    }
    testing::PrivateTmux tmux_;  // runtime_status counts its sessions: none
    fs::path workbench_;
};

TEST_F(WorkspaceInWorkshop, StartUpAndEveryWritingCallAreRefusedWithNothingWrittenThere) {
    const json consult = {{"task", "Propose un jeu"}, {"projectId", "atelier-vorlane"}, {"agents", {"qwen"}},
                          {"targets", json::array()}, {"traceId", "o42"}};
    const json construct = {
        {"request", {{"projectPath", workbench_.string()}, {"relativePath", "src/jeu.js"}, {"objective", "un jeu"}}}};
    const struct {
        std::string command;
        json args;
    } refused[] = {
        {"project_list", json::object()},
        {"subscription_status", {{"refresh", false}}},
        {"orch_recovery_status", json::object()},
        {"orch_trace_start", {{"projectId", "atelier-vorlane"}}},
        {"orch_trace_checkpoint", {{"traceId", "o42"}, {"projectId", "atelier-vorlane"}, {"stage", "preflight_started"}}},
        {"run_orch", consult},
        {"local_construct_run", construct},
        {"orch_ui_state_save",
         {{"state",
           {{"schema", "vorlane-orch-ui-state-v1"}, {"projectId", "atelier-vorlane"}, {"task", "Propose un jeu"},
            {"selectedAgents", {"qwen"}}, {"status", "draft"}, {"updatedAt", 1}}}}},
        {"budget_set_declared", {{"agent", "codex"}, {"total", 100}, {"spent", 0}}},
        {"subscription_set_declared",
         {{"agent", "codex"}, {"planId", nullptr}, {"monthlyMinor", 2000}, {"currency", "EUR"}}},
        {"autonomy_enable", {{"projectId", "atelier-vorlane"}, {"allowedAgents", {"codex"}}, {"durationSecs", 600}}},
        {"autonomy_disable", {{"projectId", "atelier-vorlane"}}},
        {"diagnostics_prune_stale", json::object()},
        {"diagnostics_archive_incidents", json::object()},
        {"dispatch_task", {{"task", "Propose un jeu"}, {"agents", {"codex"}}}},
        {"run_task", {{"task", "Propose un jeu"}}},
        {"run_arena", {{"task", "Propose un jeu"}, {"runs", 3}}},
    };
    for (const auto& placement : testing::workspace_placements_in(workbench_)) {
        SCOPED_TRACE(placement.what);
        testing::ScopedEnv env;
        env.set("VORLANE_HOME", placement.home);
        testing::InFolder here(placement.cwd);  // the harness starts there
        const std::string refusal = testing::workspace_in_project_refusal(placement.shown);
        const auto before = testing::tree_listing(workbench_);

        testing::HarnessSession page;
        const auto status = page.answer(page.call("runtime_status"));
        ASSERT_TRUE(status.contains("result")) << status.dump();
        EXPECT_EQ(status["result"]["workspaceReady"], false);
        EXPECT_EQ(status["result"]["note"], "Espace Vorlane indisponible");
        for (const auto& call : refused) {
            SCOPED_TRACE(call.command);
            const int n = page.call(call.command, call.args);
            EXPECT_EQ(page.answer(n), (nlohmann::ordered_json{{"call", n}, {"error", refusal}}));
        }
        EXPECT_EQ(page.finish(), 0);
        EXPECT_EQ(page.err(), "Vorlane continuity init: " + refusal + "\n");
        EXPECT_EQ(testing::tree_listing(workbench_), before);
    }
}

// Started from a part of a repository (a folder of its work tree, a
// linked work tree, a submodule, a repository of its own inside another)
// while the workspace lies elsewhere in that repository: the desktop knows
// that part as a project, so its start-up makes no folder and its local
// construction there is refused, nothing of the person's repository written.
class WorkspaceInRepository : public testing::TempWorkspace {
protected:
    testing::PrivateTmux tmux_;  // runtime_status counts its sessions: none
    testing::TempGitRepo repo_;
};

TEST_F(WorkspaceInRepository, StartUpThereAndItsLocalConstructionAreRefusedWithNothingWritten) {
    const fs::path linked = tmp_.path() / "arbre-lié";
    const fs::path top = fs::canonical(repo_.path());
    for (const auto& placement : testing::workspace_placements_in_repository(repo_, tmp_.path())) {
        SCOPED_TRACE(placement.what);
        testing::ScopedEnv env;
        env.set("VORLANE_HOME", placement.home.string());
        testing::InFolder here(placement.project);  // the harness starts there
        // The project it knows is the nearest folder holding a ".git": from a
        // folder of the work tree, the whole work tree.
        const std::string refusal = fs::exists(placement.project / ".git")
                                        ? placement.refusal
                                        : testing::workspace_in_project_refusal(placement.home);
        const auto before = testing::repository_state(top);
        const auto linked_before = testing::repository_state(linked);

        testing::HarnessSession page;
        const auto status = page.answer(page.call("runtime_status"));
        ASSERT_TRUE(status.contains("result")) << status.dump();
        EXPECT_EQ(status["result"]["note"], "Espace Vorlane indisponible");
        const int n = page.call("local_construct_run", {{"request",
                                                          {{"projectPath", placement.project.string()},
                                                           {"relativePath", "src/jeu.js"},
                                                           {"objective", "un jeu"}}}});
        EXPECT_EQ(page.answer(n), (nlohmann::ordered_json{{"call", n}, {"error", refusal}}));
        EXPECT_EQ(page.finish(), 0);
        EXPECT_EQ(page.err(), "Vorlane continuity init: " + refusal + "\n");
        EXPECT_EQ(testing::repository_state(top), before);
        EXPECT_EQ(testing::repository_state(linked), linked_before);
    }
}

}  // namespace
}  // namespace vorlane::desktop

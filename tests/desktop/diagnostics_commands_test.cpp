// The Diagnostic view's commands through the harness, over a real journal.
#include <gtest/gtest.h>

#include "diagnostics/journal.hpp"
#include "support/fixtures.hpp"
#include "support/harness_session.hpp"

namespace vorlane::desktop {
namespace {

using testing::harness_answer;

class DiagnosticCommands : public testing::TempWorkspace {
protected:
    config::Workspace ws() const { return config::Workspace{root()}; }
};

TEST_F(DiagnosticCommands, AnEmptyJournalStillAnswersEverything) {
    const auto snapshot = harness_answer("diagnostic_snapshot")["result"];
    EXPECT_EQ(snapshot["schema"], "vorlane.mcp.diagnostic_snapshot.v1");
    EXPECT_TRUE(snapshot.contains("privacy"));
    EXPECT_EQ(harness_answer("diagnostics_health")["result"].dump(),
              R"({"score":100,"healthy":true,"openIncidents":0,"staleRuns":0,"recentErrors":0,"reasons":["aucun signal dégradant détecté"]})");
    EXPECT_EQ(harness_answer("diagnostics_prune_stale").dump(), R"({"result":0})");
    EXPECT_EQ(harness_answer("diagnostics_archive_incidents").dump(), R"({"result":0})");
}

TEST_F(DiagnosticCommands, MaintenanceClosesAStaleRunOnceAndArchivesIncidentsOncePerRun) {
    // A run whose deadline passed without an end, and a run with two errors,
    // a second before the harness's own events: in the same second, their
    // order would rest on event ids drawn by two processes.
    auto waiting = diagnostics::DiagnosticEvent::make("mission", "info", "orch_run_reserved", "attente").with_run("r-stale");
    waiting.deadline_at = 10;
    waiting.timestamp -= 1;
    ASSERT_TRUE(diagnostics::record(ws(), std::move(waiting)));
    for (int i = 0; i < 2; ++i) {
        auto error =
            diagnostics::DiagnosticEvent::make("mission", "error", "consultation_failed", "échec").with_run("r-err");
        error.timestamp -= 1;
        ASSERT_TRUE(diagnostics::record(ws(), std::move(error)));
    }

    const auto health = harness_answer("diagnostics_health")["result"];
    EXPECT_EQ(health["staleRuns"], 1);
    EXPECT_LT(health["score"].get<int>(), 100);
    EXPECT_EQ(harness_answer("diagnostics_prune_stale").dump(), R"({"result":1})");
    EXPECT_EQ(harness_answer("diagnostics_prune_stale").dump(), R"({"result":0})");
    EXPECT_EQ(harness_answer("diagnostics_archive_incidents").dump(), R"({"result":1})");
    EXPECT_EQ(harness_answer("diagnostics_archive_incidents").dump(), R"({"result":0})");
    EXPECT_EQ(harness_answer("diagnostics_health")["result"]["staleRuns"], 0);
}

}  // namespace
}  // namespace vorlane::desktop

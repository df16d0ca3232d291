/*
 * Runs the diagnostics command against a temporary workspace and compares its status, stdout and
 * stderr. The tests seed the event journal with write_journal, then call the command through the
 * fixture's helper. Steps within a test share that journal, so their order matters: a health
 * report taken before archiving or pruning differs from the one taken after.
 */
#include <gtest/gtest.h>

#include "diagnostics/journal.hpp"
#include "support/fixtures.hpp"
#include "support/journal_fixture.hpp"
#include "support/text.hpp"
#include "support/clock.hpp"
#include "support/json.hpp"

namespace vorlane {
namespace {

namespace fs = std::filesystem;
using testing::Ev;
using testing::run_vorlane;

class DiagnosticsCommand : public testing::TempWorkspace {
protected:
    // The list is taken by value, so the subcommand name can be put in front without changing the
    // caller's arguments.
    testing::RunResult diagnostics(std::vector<std::string> args) {
        args.insert(args.begin(), "diagnostics");
        return run_vorlane(args);
    }
    // Requires an empty stderr as well as exact stdout. These checks are non-fatal, so a failing
    // step still lets the later ones run, and stderr is shown when the status is wrong.
    void expect_output(const testing::RunResult& r, const std::string& out) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, out);
    }
};

// Expected both for a workspace with no journal and after a prune has closed the sole stale run,
// so a change to this text affects both tests.
const char* const kHealthy =
    "── SANTÉ DIAGNOSTIC · score 100/100 · OK ──\n"
    "open_incidents=0 · stale_runs=0 · recent_errors=0\n"
    "  · aucun signal dégradant détecté\n";

TEST_F(DiagnosticsCommand, FreshWorkspace) {
    expect_output(diagnostics({"--health"}), kHealthy);
    // With no events to list, the reading modes succeed and print an empty JSON array.
    expect_output(diagnostics({}), "[]\n");
    expect_output(diagnostics({"--incidents"}), "[]\n");
}

TEST_F(DiagnosticsCommand, FailedRunHealth) {
    // Stamps are relative to the current clock, so the two error events, at 110 and 100 before
    // now, are counted in recent_errors=2.
    const std::uint64_t now = message::now_stamp();
    testing::write_journal(root(), {Ev("e1", now - 120, "plan_started").run("p1").component("plan").state("running"),
                                    Ev("e2", now - 110, "plan_task_failed")
                                        .run("p1")
                                        .component("plan")
                                        .task("t1")
                                        .level("error")
                                        .state("failed")
                                        .retryable(),
                                    Ev("e3", now - 100, "plan_incomplete")
                                        .run("p1")
                                        .component("plan")
                                        .level("error")
                                        .state("failed")
                                        .terminal()
                                        .retryable()});
    expect_output(diagnostics({"--health"}),
                  "── SANTÉ DIAGNOSTIC · score 80/100 · À CORRIGER ──\n"
                  "open_incidents=2 · stale_runs=0 · recent_errors=2\n"
                  "  · 2 incident(s) ouverts de sévérité haute\n");

    // One bad byte in the first line hides only that line: the errors after
    // it still show.
    const fs::path log = root() / "diagnostics" / "events.jsonl";
    std::string content = testing::read_file(log);
    // The byte 0xFF never occurs in valid UTF-8. It lands in the line of e1, which is not an error
    // event, so losing that line leaves the score and both counts as they were. The code must be
    // present in the file, because insert throws when find returns npos.
    content.insert(content.find("plan_started"), "\xFF");
    testing::write_file(log, content);
    expect_output(diagnostics({"--health"}),
                  "── SANTÉ DIAGNOSTIC · score 80/100 · À CORRIGER ──\n"
                  "open_incidents=2 · stale_runs=0 · recent_errors=2\n"
                  "  · 2 incident(s) ouverts de sévérité haute\n");

    // The count is of runs, not incidents: both open incidents belong to p1, so one run is
    // archived and the open count drops from 2 to 0. The last line already reports the health
    // after archiving.
    expect_output(diagnostics({"--archive-incidents"}),
                  "diagnostics archive-incidents · 1 run(s) archivé(s)\n"
                  "incidents encore ouverts : 0\n"
                  "santé · 100/100 · OK\n");
}

TEST_F(DiagnosticsCommand, PruneStaleClosesARunPastItsDeadline) {
    // The deadline of 1600 is far behind the real clock and no terminal event follows, which makes
    // m1 stale without any waiting in the test.
    testing::write_journal(root(), {Ev("e1", 1000, "agent_injected")
                                        .run("m1")
                                        .component("mission")
                                        .agent("codex")
                                        .state("injected")
                                        .deadline(1600)});
    // The single overdue run shows up twice, as a stale run and as a high-severity incident, and
    // the score falls to 78. The closing hint appears here but not in the failed-run report, which
    // has stale_runs=0.
    expect_output(diagnostics({"--health"}),
                  "── SANTÉ DIAGNOSTIC · score 78/100 · À CORRIGER ──\n"
                  "open_incidents=1 · stale_runs=1 · recent_errors=0\n"
                  "  · 1 run(s) stale (deadline sans terminal)\n"
                  "  · 1 incident(s) ouverts de sévérité haute\n"
                  "astuce : vorlane diagnostics --prune-stale\n");

    expect_output(diagnostics({"--prune-stale", "--limit", "3"}),
                  "diagnostics prune-stale · 1 run(s) clôturé(s)\n"
                  "incidents deadline encore ouverts : 0\n");
    expect_output(diagnostics({"--health"}), kHealthy);
    // A second prune finds nothing left to close, so repeating the command is harmless to the
    // count.
    expect_output(diagnostics({"--prune-stale"}),
                  "diagnostics prune-stale · 0 run(s) clôturé(s)\n"
                  "incidents deadline encore ouverts : 0\n");

    // Reads the journal directly with a limit of 1 to get its newest event. Pruning closes a run
    // by recording a terminal event for it, which is why the health report above no longer counts
    // m1.
    const auto closing = diagnostics::recent(config::Workspace{root()}, 1, {}).at(0);
    EXPECT_EQ(closing.code, "deadline_expired_resolved");
    EXPECT_EQ(closing.state, "expired");
    EXPECT_TRUE(closing.terminal);
}

TEST_F(DiagnosticsCommand, ReadingModesPrintIndentedJson) {
    // Only e2 meets both filters used next: e1 is in run r but is a warning, and e3 is an error
    // but in another run.
    testing::write_journal(root(), {Ev("e1", 10, "gate_red").run("r").level("warning"),
                                    Ev("e2", 20, "gate_error").run("r").component("pilot").level("error").message("m"),
                                    Ev("e3", 30, "boom").run("other").level("error")});
    expect_output(diagnostics({"--errors", "--run", "r"}),
                  "[\n"
                  "  {\n"
                  "    \"schema\": \"vorlane-diagnostic-event-v1\",\n"
                  "    \"event_id\": \"e2\",\n"
                  "    \"timestamp\": 20,\n"
                  "    \"component\": \"pilot\",\n"
                  "    \"level\": \"error\",\n"
                  "    \"code\": \"gate_error\",\n"
                  "    \"run_id\": \"r\",\n"
                  "    \"project_id\": null,\n"
                  "    \"task_id\": null,\n"
                  "    \"agent\": null,\n"
                  "    \"state\": null,\n"
                  "    \"deadline_at\": null,\n"
                  "    \"message\": \"m\",\n"
                  "    \"terminal\": false,\n"
                  "    \"retryable\": false,\n"
                  "    \"raw_content_stored\": false,\n"
                  "    \"personal_paths_stored\": false\n"
                  "  }\n"
                  "]\n");

    auto limited = diagnostics({"--limit", "2"});
    EXPECT_EQ(limited.status, 0);
    // Splitting on a marker gives one piece more than the number of markers, so 3 pieces mean 2
    // events.
    EXPECT_EQ(text::split(limited.out, "\"event_id\"").size(), 3u);  // two events
    // The newest event is printed first: e3 at 30 comes before e2 at 20, and the limit of 2 drops
    // e1.
    EXPECT_LT(limited.out.find("\"e3\""), limited.out.find("\"e2\""));

    // The one incident kept is that of the newest error, e3, whose event id reappears in the
    // incident id. Only the start and end of the output are compared.
    auto incidents = diagnostics({"--incidents", "--limit", "1"});
    EXPECT_EQ(incidents.status, 0);
    EXPECT_TRUE(
        incidents.out.starts_with("[\n  {\n    \"schema\": \"vorlane-diagnostic-incident-v1\",\n"
                                  "    \"incident_id\": \"incident-e3\",\n    \"severity\": \"error\",\n"))
        << incidents.out;
    EXPECT_TRUE(incidents.out.ends_with("    \"personal_paths_stored\": false\n  }\n]\n"));
}

TEST_F(DiagnosticsCommand, RefusedOptionsTouchNothing) {
    auto r = diagnostics({"--limit", "0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "erreur : --limit doit être compris entre 1 et 200\n");
    // The root must still be absent here, so a refused option may not create the workspace as a
    // side effect.
    EXPECT_FALSE(fs::exists(root()));

    auto combined = diagnostics({"--health", "--errors"});
    EXPECT_EQ(combined.status, 1);
    EXPECT_EQ(combined.err, "erreur : les actions diagnostics ne se combinent pas avec les options de lecture\n");
}

}  // namespace
}  // namespace vorlane

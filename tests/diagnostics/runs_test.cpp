/*
 * Checks how journal events are folded into one summary per run, and how overdue runs are closed.
 * The first tests call summarize_runs on events in memory with a chosen clock value; the later
 * ones write a journal in a temporary workspace and go through stats, runs, recent and
 * resolve_stale_runs. Closing a run means appending one more event to the journal, which the next
 * summary then reads like the others. The order of the window matters throughout, because the
 * latest event decides a run's state, code and terminal flag.
 */
#include "diagnostics/runs.hpp"

#include <gtest/gtest.h>

#include "support/fixtures.hpp"
#include "support/journal_fixture.hpp"
#include "support/json.hpp"

namespace vorlane::diagnostics {
namespace {

namespace fs = std::filesystem;
using testing::Ev;

// The window as the journal hands it: newest first.
std::vector<DiagnosticEvent> newest_first(std::vector<DiagnosticEvent> events) {
    // Timestamps are whole seconds, so ties are common; the greater event id then counts as newer,
    // which puts e2 ahead of e1 when both are at 10.
    std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) {
        return a.timestamp != b.timestamp ? a.timestamp > b.timestamp : a.event_id > b.event_id;
    });
    return events;
}

TEST(RunSummaries, OneRunFromItsEvents) {
    struct Case {
        const char* what;
        std::vector<DiagnosticEvent> events;
        // Passed in so that staleness does not depend on the real clock. With a deadline of 100, a
        // run is still on time at 100 and stale at 101, unless its latest event is terminal.
        std::uint64_t now;
        const char* summary;  // the keys of run "r" that matter here
    } cases[] = {
        {"first event alone",
         {Ev("e1", 10, "plan_started").run("r").project("p").component("plan").state("running").message("m")},
         20,
         R"({"run_id":"r","project_id":"p","component":"plan","state":"running","last_code":"plan_started",
             "last_message":"m","started_at":10,"updated_at":10,"deadline_at":null,"stale":false,
             "terminal":false,"error_count":0})"},
        {"same second: the greater event id wins",
         {Ev("e2", 10, "b").run("r").component("y").terminal().state("green"),
          Ev("e1", 10, "a").run("r").component("x").state("running")},
         20,
         R"({"last_code":"b","component":"y","state":"green","terminal":true,"started_at":10})"},
        {"latest event without state clears it",
         {Ev("e1", 10, "a").run("r").state("running"), Ev("e2", 11, "b").run("r")},
         20,
         R"({"state":null,"last_code":"b","updated_at":11})"},
        {"latest event without project keeps the earlier one",
         {Ev("e1", 10, "a").run("r").project("p1"), Ev("e2", 11, "b").run("r")},
         20,
         R"({"project_id":"p1"})"},
        {"deadline never shrinks nor clears",
         {Ev("e1", 10, "a").run("r").deadline(100), Ev("e2", 11, "b").run("r").deadline(50),
          Ev("e3", 12, "c").run("r")},
         20,
         R"({"deadline_at":100})"},
        {"deadline equal to now is not stale", {Ev("e1", 10, "a").run("r").deadline(100)}, 100, R"({"stale":false})"},
        {"one second past the deadline is stale", {Ev("e1", 10, "a").run("r").deadline(100)}, 101, R"({"stale":true})"},
        {"terminal latest event is never stale",
         {Ev("e1", 10, "a").run("r").deadline(100).terminal()},
         500,
         R"({"stale":false,"terminal":true})"},
        {"terminal then non-terminal is open again",
         {Ev("e1", 10, "a").run("r").deadline(100).terminal(), Ev("e2", 11, "b").run("r")},
         500,
         R"({"stale":true,"terminal":false})"},
        {"a clock before 1970 reads 0: nothing is stale",
         {Ev("e1", 10, "a").run("r").deadline(0)},
         0,
         R"({"stale":false})"},
        {"errors counted, warnings not",
         {Ev("e1", 10, "a").run("r").level("error"), Ev("e2", 11, "b").run("r").level("warning"),
          Ev("e3", 12, "c").run("r").level("error")},
         20,
         R"({"error_count":2})"},
        {"events without run id change nothing",
         {Ev("e1", 10, "a").run("r"), Ev("e2", 30, "other").level("error").terminal()},
         40,
         R"({"last_code":"a","updated_at":10,"error_count":0,"terminal":false})"},
    };
    for (const auto& c : cases) {
        // Exactly one summary is expected even where an event has no run id: such an event neither
        // creates a run nor touches "r", although at 30 it is newer than the event at 10. The size
        // is asserted first because got[0] is read next.
        const auto got = summarize_runs(newest_first(c.events), c.now, 50);
        ASSERT_EQ(got.size(), 1u) << c.what;
        EXPECT_TRUE(testing::json_has(got[0].to_json(), c.summary)) << c.what;
    }
}

TEST(RunSummaries, OrderAndBounds) {
    std::vector<DiagnosticEvent> events;
    // Numbering from 100 keeps the ids at three digits, so their text order matches their time
    // order. The newest of these sixty runs is r159, at second 1059.
    for (int i = 0; i < 60; ++i)
        events.push_back(Ev("e" + std::to_string(100 + i), 1000 + i, "k").run("r" + std::to_string(100 + i)));
    // Both runs sit at second 5000. Run a goes first, having both the greater event id and the
    // smaller name.
    events.push_back(Ev("e1", 5000, "k").run("b"));
    events.push_back(Ev("e2", 5000, "k").run("a"));
    const auto window = newest_first(events);
    const auto top = summarize_runs(window, 6000, 3);
    ASSERT_EQ(top.size(), 3u);
    EXPECT_EQ(top[0].run_id, "a");
    EXPECT_EQ(top[1].run_id, "b");
    EXPECT_EQ(top[2].run_id, "r159");
    // The limit is clamped to the range 1 to 50: 0 still yields one run, and 100 yields 50 of the
    // 62 runs in the window.
    EXPECT_EQ(summarize_runs(window, 6000, 0).size(), 1u);
    EXPECT_EQ(summarize_runs(window, 6000, 100).size(), 50u);
    EXPECT_TRUE(summarize_runs({}, 6000, 10).empty());
}

class RunsInWorkspace : public testing::TempWorkspace {
protected:
    config::Workspace ws() const { return config::Workspace{root()}; }
};

TEST_F(RunsInWorkspace, StatsCountTheWindowAndTheFiles) {
    // With no journal yet, the counts are zero and the times are null, not 0, so "nothing seen"
    // differs from an event at second 0.
    EXPECT_EQ(json::dump_compact(stats(ws()).to_json()),
              R"({"events_in_window":0,"window_limit":200,"error_events":0,"warning_events":0,"latest_at":null,)"
              R"("latest_error_at":null,"bounded_files":0,"max_event_file_bytes":2097152})");

    ASSERT_TRUE(record(ws(), DiagnosticEvent::make("c", "info", "k", "")));
    EXPECT_EQ(stats(ws()).bounded_files, 1u);

    // "Error" is not a level: the journal reads it as "info".
    testing::write_journal(root(), {Ev("e1", 10, "a").level("error"), Ev("e2", 20, "b").level("Error"),
                                    Ev("e3", 30, "c").level("warning"), Ev("e4", 40, "d")});
    // A second journal file feeds the same window: four events plus this one make the five
    // expected below, and bounded_files rises to 2.
    testing::write_journal(root(), {Ev("e0", 5, "z")}, "events.1.jsonl");
    // The event recorded above is no longer counted, since write_journal replaced the file holding
    // it; otherwise latest_at would be the real time instead of 40. The latest error is e1 at 10,
    // because e2 is read as "info".
    const auto s = stats(ws());
    EXPECT_EQ(json::dump_compact(s.to_json()),
              R"({"events_in_window":5,"window_limit":200,"error_events":1,"warning_events":1,"latest_at":40,)"
              R"("latest_error_at":10,"bounded_files":2,"max_event_file_bytes":2097152})");
}

TEST_F(RunsInWorkspace, ResolvingStaleRunsClosesEachOnce) {
    // resolve_stale_runs is given no clock value here, so the deadlines must work at any real
    // date: 200 and 300 are minutes after the start of 1970, while 9,999,999,999 lies in the year
    // 2286. Only r1 and r2 qualify; "done" is overdue but terminal.
    testing::write_journal(root(),
                           {Ev("e1", 100, "plan_task_started").run("r1").project("p").component("plan").deadline(200),
                            Ev("e2", 101, "agent_injected").run("r2").component("mission").deadline(300),
                            Ev("e3", 102, "x").run("done").deadline(200).terminal(),
                            Ev("e4", 103, "y").run("later").deadline(9'999'999'999)});
    auto closed = resolve_stale_runs(ws());
    ASSERT_TRUE(closed) << closed.error();
    EXPECT_EQ(*closed, 2u);
    // The second call finds nothing because the closing events are terminal, and a run whose
    // latest event is terminal is never stale.
    EXPECT_EQ(*resolve_stale_runs(ws()), 0u);

    EventFilter filter;
    filter.run_id = "r1";
    // The closing event carries the current time, so a limit of 1 returns it rather than the event
    // at 100. It takes component and project from the run, and its message names the last code
    // seen before closing.
    const auto closing = recent(ws(), 1, filter).at(0);
    EXPECT_TRUE(testing::json_has(
        closing.to_json(),
        R"({"component":"plan","level":"warning","code":"deadline_expired_resolved","run_id":"r1","project_id":"p",
            "state":"expired","deadline_at":null,"terminal":true,"retryable":false,
            "message":"attente expirée clôturée sans contenu brut · dernier code plan_task_started"})"));

    // A summary keeps its earlier deadline even when a later event has none, so stale becomes
    // false here through the terminal flag, not through the closing event's null deadline.
    for (const auto& s : runs(ws(), 50)) {
        if (s.run_id != "r1" && s.run_id != "r2") continue;
        EXPECT_TRUE(testing::json_has(s.to_json(), R"({"state":"expired","last_code":"deadline_expired_resolved",
                                                       "terminal":true,"stale":false})"))
            << s.run_id;
    }
}

TEST_F(RunsInWorkspace, AFailedWriteStopsTheClosing) {
    // The stale run goes into events.1.jsonl so that it can still be found, while a directory
    // takes the name events.jsonl and makes it impossible to append the closing event there.
    testing::write_journal(root(), {Ev("e1", 100, "k").run("r1").deadline(200)}, "events.1.jsonl");
    fs::create_directories(root() / "diagnostics" / "events.jsonl");
    auto closed = resolve_stale_runs(ws());
    ASSERT_FALSE(closed);
    EXPECT_FALSE(closed.error().empty());
}

TEST_F(RunsInWorkspace, NoJournalNoRuns) {
    // A missing journal counts as empty, not as an error: the closing call below succeeds with 0.
    EXPECT_TRUE(runs(ws(), 10).empty());
    EXPECT_EQ(*resolve_stale_runs(ws()), 0u);
}

}  // namespace
}  // namespace vorlane::diagnostics

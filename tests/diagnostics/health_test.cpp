/*
 * Checks how diagnostic events become a health score from 0 to 100, a healthy flag, three counters
 * and reasons in French. The helpers build event lists around one fixed instant; the table test
 * writes each list as a journal, reads it back through recent and hands the two resulting windows
 * to health_of with that same instant. The last test goes through health_score, which takes only
 * the workspace and so covers the path from the journal on disk to the score.
 */
#include "diagnostics/health.hpp"

#include <gtest/gtest.h>

#include "support/fixtures.hpp"
#include "support/journal_fixture.hpp"
#include "support/text.hpp"

namespace vorlane::diagnostics {
namespace {

using testing::Ev;

// A fixed instant lets the cases sit exactly on the window edges. It is larger than the greatest
// age used, 172'801 s, so the unsigned subtraction in errors does not go below zero.
constexpr std::uint64_t kNow = 1'000'000;

// `n` error events of one run and code, `age` seconds before kNow.
std::vector<DiagnosticEvent> errors(int n, std::int64_t age, const std::string& run, const std::string& code,
                                    const std::string& id_prefix) {
    std::vector<DiagnosticEvent> out;
    // The ids are the prefix plus 0, 1, 2 and so on, so two calls in one case need different
    // prefixes to keep their ids apart. A negative age works through unsigned wrap-around: with
    // -100 the timestamp is kNow + 100, a future event.
    for (int i = 0; i < n; ++i)
        out.push_back(Ev(id_prefix + std::to_string(i), kNow - age, code).run(run).level("error"));
    return out;
}

// Takes the left list by value, so a chain of sums keeps growing one list, in the order written.
std::vector<DiagnosticEvent> operator+(std::vector<DiagnosticEvent> a, const std::vector<DiagnosticEvent>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A run that ended green, so that its errors give no open incident.
std::vector<DiagnosticEvent> ended_green(const std::string& run, std::uint64_t at = kNow - 1) {
    // The default instant is newer than errors aged 60 s or more, so this event stays in a window
    // of the 200 newest even behind 250 errors. The case with errors at kNow + 100 passes kNow +
    // 200 for the same reason.
    return {Ev(run + "-end", at, "plan_completed").run(run).terminal().state("green")};
}

// Each run has its own name, a deadline passed 10 s before kNow and no terminal event. Such a run
// counts twice in the expected results, as stale and as an open incident.
std::vector<DiagnosticEvent> stale_runs(int n) {
    std::vector<DiagnosticEvent> out;
    for (int i = 0; i < n; ++i)
        out.push_back(Ev("s" + std::to_string(i), kNow - 100, "agent_injected")
                          .run("stale" + std::to_string(i))
                          .deadline(kNow - 10));
    return out;
}

class Health : public testing::TempWorkspace {};

// The table fixes both the steps and the caps of the penalties. 12 errors within 6 h cost 6
// points, 13 cost 12. Four open incidents with 13 errors score 53, which leaves 35 points for the
// incidents; four stale runs score 25, which leaves 40 for staleness on top of those 35.
TEST_F(Health, ScoreAndReasons) {
    struct Case {
        const char* what;
        std::vector<DiagnosticEvent> events;
        unsigned score;
        bool healthy;
        // The last counter covers the 48 h window, not the 6 h one: 13 errors aged 60 s and 7 aged
        // 30'000 s give 20.
        std::uint64_t open, stale, recent;
        std::vector<std::string> reasons;
    } cases[] = {
        {"empty journal", {}, 100, true, 0, 0, 0, {"aucun signal dégradant détecté"}},
        {"one stale run",
         stale_runs(1),
         78,
         false,
         1,
         1,
         0,
         {"1 run(s) stale (deadline sans terminal)", "1 incident(s) ouverts de sévérité haute"}},
        {"penalties are capped",
         stale_runs(4),
         25,
         false,
         4,
         4,
         0,
         {"4 run(s) stale (deadline sans terminal)", "4 incident(s) ouverts de sévérité haute"}},
        {"13 errors in 6 h",
         errors(13, 60, "g", "x", "a") + errors(7, 30'000, "g", "x", "b") + ended_green("g"),
         88,
         true,
         0,
         0,
         20,
         {"13 erreurs dans les 6 h · journal 48 h=20"}},
        {"12 errors in 6 h",
         errors(12, 60, "g", "x", "a") + errors(8, 30'000, "g", "x", "b") + ended_green("g"),
         94,
         true,
         0,
         0,
         20,
         {"12 erreurs dans les 6 h · journal 48 h=20"}},
        {"calm 6 h, busy 48 h",
         errors(4, 60, "g", "x", "a") + errors(36, 30'000, "g", "x", "b") + ended_green("g"),
         98,
         true,
         0,
         0,
         40,
         {"40 erreurs journal 48 h (fenêtre 6 h calme)"}},
        {"no error in 6 h, a few in 48 h",
         errors(7, 30'000, "g", "x", "b") + ended_green("g"),
         100,
         true,
         0,
         0,
         7,
         {"journal 48 h=7 · aucune erreur dans les 6 h"}},
        {"a few errors in both windows say nothing",
         errors(2, 60, "g", "x", "a") + errors(5, 30'000, "g", "x", "b") + ended_green("g"),
         100,
         true,
         0,
         0,
         7,
         {"aucun signal dégradant détecté"}},
        {"exactly 6 h old counts in 6 h",
         errors(5, 21'600, "g", "x", "a") + ended_green("g"),
         94,
         true,
         0,
         0,
         5,
         {"5 erreurs dans les 6 h · journal 48 h=5"}},
        {"one second more does not",
         errors(5, 21'601, "g", "x", "a") + ended_green("g"),
         100,
         true,
         0,
         0,
         5,
         {"journal 48 h=5 · aucune erreur dans les 6 h"}},
        {"exactly 48 h old counts in 48 h",
         errors(5, 172'800, "g", "x", "a") + ended_green("g"),
         100,
         true,
         0,
         0,
         5,
         {"journal 48 h=5 · aucune erreur dans les 6 h"}},
        {"one second more does not count",
         errors(5, 172'801, "g", "x", "a") + ended_green("g"),
         100,
         true,
         0,
         0,
         0,
         {"aucun signal dégradant détecté"}},
        {"future errors count in both windows",
         errors(5, -100, "g", "x", "a") + ended_green("g", kNow + 200),
         94,
         true,
         0,
         0,
         5,
         {"5 erreurs dans les 6 h · journal 48 h=5"}},
        {"four open incidents and 13 errors in 6 h",
         errors(4, 60, "f", "x1", "a") + errors(3, 60, "f", "x2", "b") + errors(3, 60, "f", "x3", "c") +
             errors(3, 60, "f", "x4", "d"),
         53,
         false,
         4,
         0,
         13,
         {"4 incident(s) ouverts de sévérité haute", "13 erreurs dans les 6 h · journal 48 h=13"}},
        {"only the 200 newest errors",
         errors(250, 60, "g", "x", "a") + ended_green("g"),
         88,
         true,
         0,
         0,
         200,
         {"200 erreurs dans les 6 h · journal 48 h=200"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A directory per case keeps the events of one case out of the next one's counts.
        const config::Workspace ws{root() / std::to_string(n++)};
        testing::write_journal(ws.root, c.events);
        EventFilter only_errors;
        only_errors.level = "error";
        // Errors get a window of their own, so other events cannot push them out. With 250 errors
        // and one green end, the first window has room for only 199 errors; the expected 200 comes
        // from the second.
        const auto h = health_of(recent(ws, 200, {}), recent(ws, 200, only_errors), kNow);
        // The braces refuse a narrowing conversion at compile time.
        EXPECT_EQ(unsigned{h.score}, c.score) << c.what;
        EXPECT_EQ(h.healthy, c.healthy) << c.what;
        EXPECT_EQ(h.open_incidents, c.open) << c.what;
        EXPECT_EQ(h.stale_runs, c.stale) << c.what;
        EXPECT_EQ(h.recent_errors, c.recent) << c.what;
        // Compares the whole list, so the wording and the order count too: stale runs, then
        // incidents, then errors.
        EXPECT_EQ(h.reasons, c.reasons) << c.what;
    }
}

TEST_F(Health, WorkspaceScoreReadsTheJournal) {
    const config::Workspace ws{root()};
    // Nothing has been written yet: a workspace without a journal scores full marks instead of
    // failing.
    const auto fresh = health_score(ws);
    EXPECT_EQ(fresh.score, 100);
    EXPECT_TRUE(fresh.healthy);
    EXPECT_EQ(fresh.reasons, std::vector<std::string>{"aucun signal dégradant détecté"});

    // No instant is passed to health_score, so the deadline is put at second 200, long past for a
    // present-day clock.
    testing::write_journal(root(), {Ev("e1", 100, "agent_injected").run("r").deadline(200)});
    const auto stale = health_score(ws);
    EXPECT_EQ(stale.score, 78);
    EXPECT_EQ(stale.stale_runs, 1u);
}

}  // namespace
}  // namespace vorlane::diagnostics

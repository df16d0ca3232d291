/*
 * Measures fixed answers by judging several copies of each, and turns the verdicts into scores,
 * table rows, a Markdown report and usage observations. The offline benches first check that the
 * judge's tools work, then run the two add answers and, in the larger bench, a ladder of reference
 * answers. Each score is reduced to a row, told to the observer as soon as it is ready, and the
 * two add scores are compared by their confidence intervals. A tool that cannot start ends the
 * bench with an error, so that it is not counted as a wrong answer. The larger bench records usage
 * only after the last case is judged.
 */
#include "missions/proofrig.hpp"

#include "diagnostics/journal.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "support/clock.hpp"
#include "support/files.hpp"
#include "support/saturating.hpp"
#include "support/text.hpp"
#include "usage/ledger.hpp"

namespace vorlane::proofrig {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCorrectAnswer =
    "Voici la solution :\n```rust\npub fn add(a: i32, b: i32) -> i32 {\n    a + b\n}\n```\n";
// Must fail the tests while still being valid code: with a - b, add(2, 2) gives 0 where the first
// assertion wants 4.
constexpr std::string_view kBrokenAnswer =
    "Tentative :\n```rust\npub fn add(a: i32, b: i32) -> i32 {\n    a - b  // oops\n}\n```\n";
constexpr std::string_view kAddTests = "assert_eq!(add(2, 2), 4);\nassert_eq!(add(-1, 1), 0);";
constexpr std::string_view kOfflineTitle = "add(i32,i32) offline (juge + tests)";

std::string_view verdict_text(ComparisonVerdict verdict) {
    switch (verdict) {
        case ComparisonVerdict::ABetter: return "**A** significativement meilleur (IC non chevauchants).";
        case ComparisonVerdict::BBetter: return "**B** significativement meilleur (IC non chevauchants).";
        case ComparisonVerdict::NoSignificantDifference:
            return "Pas de différence significative (IC se chevauchent) — augmenter N.";
        case ComparisonVerdict::InsufficientData: return "Données insuffisantes.";
    }
    // Reached only by a value outside the enumeration; the switch has no default, so a compiler
    // can warn when a new verdict is left out.
    return "";
}

// The bench's fixed values shared by both kinds of observation.
usage_ledger::UsageObservationInput bench_observation(std::string project_id, std::string run_id) {
    // The caller still has to fill in the task class, agents, time stamps, counts and outcome,
    // which differ between the two kinds.
    usage_ledger::UsageObservationInput in;
    in.project_id = std::move(project_id);
    in.run_id = std::move(run_id);
    in.intent = "workplan";
    in.quota_before = "unlimited";
    in.quota_after = "unlimited";
    in.monthly_cost_status = "not_applicable";
    in.token_kind = "unknown";
    in.surface = "proofrig";
    return in;
}

}  // namespace

Triangle Triangle::from(const judge::ArrangementScore& score) {
    // The values are matched by position, and several neighbours are plain numbers, so a swap
    // would still compile and put figures in the wrong column.
    return Triangle{score.name,         score.quality,     score.wilson_low, score.wilson_high,
                    score.mean_seconds, score.mean_tokens, score.n,          score.successes};
}

// Calls a difference significant only when the two intervals are fully apart. With A at [80, 95]
// and B at [40, 70], 80 > 70 makes A better; with B at [60, 85] they overlap and neither wins.
// Bounds that just touch count as overlapping, since the tests are strict.
ComparisonVerdict compare(const judge::ArrangementScore& a, const judge::ArrangementScore& b) {
    // Checked first, because an interval computed from no runs says nothing and must not reach the
    // comparisons below.
    if (a.n == 0 || b.n == 0) return ComparisonVerdict::InsufficientData;
    if (a.wilson_low > b.wilson_high) return ComparisonVerdict::ABetter;
    if (b.wilson_low > a.wilson_high) return ComparisonVerdict::BBetter;
    return ComparisonVerdict::NoSignificantDifference;
}

judge::FailBreakdown breakdown(const std::vector<judge::Verdict>& verdicts) {
    judge::FailBreakdown b;
    // Typed like the counters so that the saturating addition sees two operands of the same type;
    // a full counter then stays at its maximum instead of wrapping to zero.
    const std::uint32_t one = 1;
    for (const auto& v : verdicts) {
        switch (v.kind) {
            case judge::VerdictKind::NoCode: b.no_code = saturating_add(b.no_code, one); break;
            case judge::VerdictKind::Compile: b.compile = saturating_add(b.compile, one); break;
            case judge::VerdictKind::Runtime: b.runtime = saturating_add(b.runtime, one); break;
            case judge::VerdictKind::Tests: b.tests = saturating_add(b.tests, one); break;
            case judge::VerdictKind::Ok: b.ok = saturating_add(b.ok, one); break;
            case judge::VerdictKind::Unknown: b.unknown = saturating_add(b.unknown, one); break;
        }
    }
    return b;
}

std::string report_md_with_scores(std::string_view title, const std::vector<Triangle>& rows,
                                  std::optional<ComparisonVerdict> verdict,
                                  const std::vector<judge::ArrangementScore>* scores) {
    // A title or a name comes from a mission or from a person's arguments:
    // its control characters are escaped, so that it can neither break the
    // table's lines nor play on the terminal that shows the report.
    std::string out = fmt::format("# Proofrig — {}\n\n", text::escape_controls(title));
    out += "| arrangement | qualité % | IC95 | N | succès | vitesse (s) | quota (tk) |\n";
    out += "|---|---:|---|---:|---:|---:|---:|\n";
    for (const auto& r : rows)
        out += fmt::format("| {} | **{:.1f}** | [{:.1f}, {:.1f}] | {} | {} | {:.1f} | {:.0f} |\n",
                           text::escape_controls(r.name), r.quality,
                           r.ic_low, r.ic_high, r.n, r.successes, r.speed_s, r.quota_tk);
    out += "\n";
    // A null pointer leaves the failure section out; report_md relies on this to share the same
    // layout.
    if (scores) {
        out += "## Diagnostic échecs\n\n";
        for (const auto& s : *scores) out += fmt::format("- **{}** : {}\n", text::escape_controls(s.name),
                                                     breakdown(s.verdicts).summary_line());
        out += "\n";
    }
    if (verdict) out += fmt::format("## Verdict\n\n{}\n\n", verdict_text(*verdict));
    out += "*Honnêteté : un seul run = anecdote. Proofrig exige N≥3 + Wilson 95 %.*\n";
    return out;
}

std::string report_md(std::string_view title, const std::vector<Triangle>& rows,
                      std::optional<ComparisonVerdict> verdict) {
    return report_md_with_scores(title, rows, verdict, nullptr);
}

fs::path judge_folder(const config::Workspace& ws) { return ws.root / "judge"; }
fs::path runs_folder(const config::Workspace& ws) { return ws.root / "runs"; }

// Creates the folder when needed, then writes the whole text atomically, so a reader does not meet
// a half-written report. The path is returned only on success, and an error from either step goes
// back to the caller.
FileResult<fs::path> write_named_report(const fs::path& folder, std::string_view file_name, std::string_view text) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(ec);
    const fs::path path = folder / file_name;
    // A report is read by people and other tools alike: ordinary file mode.
    if (auto w = files::write_atomic(path, text, 0644); !w) return std::unexpected(w.error());
    return path;
}

FileResult<fs::path> write_report(const fs::path& folder, std::string_view text) {
    return write_named_report(folder, PROOFRIG_REPORT, text);
}

// Judges the same answer count times, so the spread reflects the judge's runs and not varying
// answers. The token figure is the caller's fixed number repeated for each run, not something
// measured.
judge::ArrangementScore judge_copies(std::string name, const fs::path& folder, std::string_view answer,
                                     std::string_view tests, std::uint32_t count, std::uint64_t tokens_per_run) {
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    const std::vector<std::string> copies(count, std::string(answer));
    auto verdicts = judge::judge_artifacts(folder, copies, std::string(tests));
    return judge::ArrangementScore::from_verdicts(std::move(name), std::move(verdicts),
                                                  std::vector<std::uint64_t>(count, tokens_per_run),
                                                  std::vector<std::uint64_t>(count, 1));
}

// Raises 0, 1 or 2 runs to 3, the minimum the report's closing line demands; 10 stays 10.
std::uint32_t bench_runs(std::uint32_t n) { return std::max<std::uint32_t>(n, 3); }

// Checks each distinct tool once, before the judging starts, and stops at the first that is
// unavailable. Answers that map to no tool are skipped here and left to the judge.
Result<void> require_tools(const fs::path& folder, const std::vector<std::string_view>& answers) {
    std::vector<std::string> asked;
    for (const auto answer : answers) {
        const auto tool = judge::tool_for(answer);
        if (!tool || std::ranges::find(asked, *tool) != asked.end()) continue;
        if (auto why = judge::tool_unavailable(*tool, folder)) return std::unexpected(std::string(TOOL_UNAVAILABLE) + *why);
        asked.push_back(*tool);
    }
    return {};
}

// Decides whether a verdict may be held against the answer. An error means the tool is to blame;
// success means the verdict stands. Tools found working are remembered in working_, so later
// verdicts for the same tool skip the probe.
Result<void> JudgeTools::vouch(std::string_view answer, const judge::Verdict& verdict) {
    const auto tool = judge::tool_for(answer);
    const auto unusable = [&](const std::string& why) { return std::unexpected(std::string(TOOL_UNAVAILABLE) + why); };
    if (judge::tool_not_started(verdict)) {
        // Asked on its own, the tool tells why more plainly than the verdict.
        if (auto why = tool ? judge::tool_unavailable(*tool, folder_) : std::nullopt) return unusable(*why);
        // With no named tool, or one that now answers as available, the verdict's own detail is
        // the only explanation left.
        return unusable(verdict.detail);
    }
    // Comes after the not-started check on purpose: a tool that worked earlier can still fail to
    // start later, and that must be reported.
    if (!tool || std::ranges::find(working_, *tool) != working_.end()) return {};
    // A passed verdict vouches for its tool; a failed one is the answer's
    // only once its tool is known to work.
    if (verdict.kind != judge::VerdictKind::Ok)
        if (auto why = judge::tool_unavailable(*tool, folder_)) return unusable(*why);
    // Reached after a pass or after a failure whose tool answered the probe, so both count as
    // proof that it works.
    working_.push_back(*tool);
    return {};
}

Result<judge::ArrangementScore> judge_case(std::string name, const fs::path& folder, std::string_view answer,
                                           std::string_view tests, std::uint32_t count, std::uint64_t tokens_per_run) {
    auto score = judge_copies(std::move(name), folder, answer, tests, count, tokens_per_run);
    // One run whose tool did not start discards the whole case, because keeping it would lower the
    // score for a reason unrelated to the answer.
    for (const auto& v : score.verdicts)
        if (judge::tool_not_started(v)) return std::unexpected(std::string(TOOL_UNAVAILABLE) + v.detail);
    return score;
}

namespace {

// The two cases of the add bench, told to `observe` as cases `first` and
// `first` + 1 of `total`.
Result<BenchReport> add_bench(const fs::path& folder, std::uint32_t runs, const BenchObserver& observe,
                              std::uint32_t first, std::uint32_t total) {
    BenchReport bench;
    std::vector<judge::ArrangementScore> scores;
    // The order matters: the comparison below reads the correct answer as A and the broken one as
    // B, and the larger bench expects these as its first two rows.
    for (const auto& [name, answer] : {std::pair{"correct_add", kCorrectAnswer}, std::pair{"broken_add", kBrokenAnswer}}) {
        auto score = judge_case(name, folder, answer, kAddTests, runs, 40);
        if (!score) return std::unexpected(score.error());
        bench.rows.push_back(Triangle::from(*score));
        // The score is pushed after this call, so its size is still the zero-based case number:
        // with first = 1, the observer hears 1, then 2.
        if (observe) observe(first + static_cast<std::uint32_t>(scores.size()), total, bench.rows.back());
        scores.push_back(std::move(*score));
    }
    // The table is rendered now, so rows a caller adds to the bench afterwards do not appear in
    // it.
    bench.report = report_md(kOfflineTitle, bench.rows, compare(scores[0], scores[1]));
    return bench;
}

}  // namespace

// Runs just the two add cases, numbered 1 and 2 of 2, and records no usage.
Result<BenchReport> offline_snake_or_add(const fs::path& folder, std::uint32_t n, const BenchObserver& observe) {
    if (auto ready = require_tools(folder, {kCorrectAnswer, kBrokenAnswer}); !ready)
        return std::unexpected(ready.error());
    return add_bench(folder, bench_runs(n), observe, 1, 2);
}

namespace {

// A bench observation that could not be recorded, even tried again, is kept
// in the report's failures and journalled, never dropped.
void note_recorded(const config::Workspace& ws, BenchReport& bench,
                   const Result<usage_ledger::UsageObservation>& stored) {
    // Failures are collected rather than returned, so one lost observation does not throw away a
    // finished bench.
    if (stored) return;
    bench.usage_errors.push_back("observation d'usage non enregistrée : " + stored.error());
    (void)diagnostics::record(ws, diagnostics::DiagnosticEvent::make("proofrig", "warning",
                                                                     "usage_observation_not_recorded",
                                                                     bench.usage_errors.back()));
}

}  // namespace

Result<BenchReport> offline_multi_arrangements(const config::Workspace& ws, const fs::path& folder, std::uint32_t n,
                                               const BenchObserver& observe) {
    const std::uint32_t runs = bench_runs(n);
    const auto ladder = default_ladder();
    std::vector<std::string_view> answers = {kCorrectAnswer, kBrokenAnswer};
    // These are views into the ladder's own strings, so the ladder has to outlive the list.
    for (const auto& rung : ladder) answers.push_back(rung.gold);
    if (auto ready = require_tools(folder, answers); !ready) return std::unexpected(ready.error());

    // Every case is judged before anything is recorded: a measurement that
    // stops half-way leaves no observation behind.
    const auto total = static_cast<std::uint32_t>(2 + ladder.size());
    auto judged = add_bench(folder, runs, observe, 1, total);
    if (!judged) return std::unexpected(judged.error());
    BenchReport bench = std::move(*judged);
    std::vector<judge::ArrangementScore> golds;
    for (const auto& rung : ladder) {
        auto gold = judge_case("ladder-" + rung.name, folder, rung.gold, rung.tests, runs, 30);
        if (!gold) return std::unexpected(gold.error());
        bench.rows.push_back(Triangle::from(*gold));
        // The row is already pushed, so the row count is the case number: the first rung is case
        // 3, after the two add cases.
        if (observe) observe(static_cast<std::uint32_t>(bench.rows.size()), total, bench.rows.back());
        golds.push_back(std::move(*gold));
    }

    // One stamp serves the whole batch; the run ids stay apart through the index for add cases and
    // the rung name for ladder cases.
    const std::uint64_t now = message::now_stamp();
    for (std::size_t i = 0; i < 2; ++i) {
        const Triangle& row = bench.rows[i];
        auto in = bench_observation("proofrig-offline", fmt::format("pr-multi-{}-{}", now, i));
        in.task_class = "simple";
        in.agents = {row.name};
        // The speed truncated to whole seconds; NaN and negatives count as 0.
        const double speed = std::isnan(row.speed_s) ? 0.0 : std::max(0.0, row.speed_s);
        // Converting a double of 2^64 or more to a 64-bit integer is undefined, so such a value is
        // capped before the cast.
        const std::uint64_t whole = speed >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(speed);
        // Guards the unsigned subtraction: with now = 1000, a speed of 2.7 gives 998, while a
        // speed of 1500 gives 0 instead of wrapping round.
        in.started_at = now > whole ? now - whole : 0;
        in.finished_at = now;
        in.turns_total = row.n;
        in.gate_runs = row.n;
        // Mixed results get a status of their own: 3 of 3 is "succeeded", 0 of 3 is "failed", 2 of
        // 3 is "unknown".
        in.terminal_status = row.successes == row.n ? "succeeded" : row.successes == 0 ? "failed" : "unknown";
        // Passes when at least half the runs succeed: 2 of 3 gives 4 >= 3, 1 of 3 gives 2 >= 3 and
        // fails. The 64-bit factor keeps the doubling from overflowing.
        in.gate_success = 2ull * row.successes >= row.n;
        note_recorded(ws, bench, usage_ledger::record_with_retries(ws.root, in));
    }

    bench.report += "\n## Multi-arrangements ladder\n\n";
    for (std::size_t i = 0; i < ladder.size(); ++i) {
        const auto& rung = ladder[i];
        // Scores were pushed in ladder order, one per rung, so the same index pairs a rung with
        // its result.
        const auto& gold = golds[i];
        auto in = bench_observation("proofrig-ladder", fmt::format("pr-ladder-{}-{}", rung.name, now));
        in.task_class = rung.difficulty < 3 ? "simple" : "hard";
        in.agents = {"qwen"};
        in.started_at = now;
        // The duration is taken from the rung's difficulty, not from a clock: difficulty 2 at
        // stamp 1000 ends at 1002.
        in.finished_at = saturating_add<std::uint64_t>(now, rung.difficulty);
        in.turns_total = runs;
        in.gate_runs = runs;
        // Stricter than for the add cases: a reference answer has to pass each run, so 2 of 3 is
        // already "failed".
        in.terminal_status = gold.successes == gold.n ? "succeeded" : "failed";
        in.gate_success = gold.successes == gold.n;
        note_recorded(ws, bench, usage_ledger::record_with_retries(ws.root, in));
        bench.report += fmt::format("- ladder `{}` d={} · qualité {:.0f}% · N={}\n", rung.name, rung.difficulty,
                                    gold.quality, gold.n);
    }
    return bench;
}

}  // namespace vorlane::proofrig

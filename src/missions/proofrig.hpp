#pragma once
// Offline proof of the judging pipe and the shared report of every
// comparison of arrangements: a known-correct and a known-broken answer judged
// N times each, the capability ladder of five Rust exercises (a gold answer
// the judge must accept, a bad one it must refuse), the Markdown report with
// its Wilson intervals, and the "-latest" report files of the runs folder.
// Nothing here calls a model or touches a subscription.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "missions/judge.hpp"
#include "support/result.hpp"
#include "workspace/config.hpp"

namespace vorlane::proofrig {

// One judged arrangement in a report: quality, speed and quota.
struct Triangle {
    std::string name;
    double quality = 0;  // percent of ok verdicts
    double ic_low = 0;   // 95 % Wilson interval, percent
    double ic_high = 0;
    double speed_s = 0;   // mean seconds per run
    double quota_tk = 0;  // mean tokens per run
    std::uint32_t n = 0;
    std::uint32_t successes = 0;

    static Triangle from(const judge::ArrangementScore& score);
};

enum class ComparisonVerdict { ABetter, BBetter, NoSignificantDifference, InsufficientData };

// Insufficient data when either side has no judged run; A (or B) better only
// when its lower Wilson bound is strictly above the other's upper bound (a NaN
// bound is never above); otherwise the intervals overlap.
ComparisonVerdict compare(const judge::ArrangementScore& a, const judge::ArrangementScore& b);

// The report: title, table of rows, the failure breakdown of each score when
// scores are given (even none), the verdict section when a verdict is given,
// and the footer.
std::string report_md_with_scores(std::string_view title, const std::vector<Triangle>& rows,
                                  std::optional<ComparisonVerdict> verdict,
                                  const std::vector<judge::ArrangementScore>* scores);
std::string report_md(std::string_view title, const std::vector<Triangle>& rows,
                      std::optional<ComparisonVerdict> verdict);

// How many verdicts of each kind the list holds.
judge::FailBreakdown breakdown(const std::vector<judge::Verdict>& verdicts);

// The folders of a workspace that measurement uses: the judge's working
// folders, and the runs folder where the "-latest" reports are kept.
std::filesystem::path judge_folder(const config::Workspace& ws);
std::filesystem::path runs_folder(const config::Workspace& ws);

inline constexpr std::string_view PROOFRIG_REPORT = "proofrig-latest.md";
inline constexpr std::string_view LADDER_REPORT = "ladder-latest.md";
inline constexpr std::string_view ARENA_REPORT = "arena-latest.md";
inline constexpr std::string_view COMPARE_REPORT = "compare-latest.md";

// Creates `folder` (and its parents) when missing, then replaces
// `folder/file_name` whole with `text`; the path, or the file-system error.
FileResult<std::filesystem::path> write_named_report(const std::filesystem::path& folder, std::string_view file_name,
                                                     std::string_view text);
// The same for "proofrig-latest.md".
FileResult<std::filesystem::path> write_report(const std::filesystem::path& folder, std::string_view text);

// The rows and the report text of a bench.
struct BenchReport {
    std::vector<Triangle> rows;
    std::string report;
    // The usage observations that could not be recorded, one French text each.
    std::vector<std::string> usage_errors;
};

// Every bench judges each answer max(n, 3) times.
std::uint32_t bench_runs(std::uint32_t n);

// Judges `count` copies of one answer with the tests (the folder created
// first, a failure ignored) and scores them with `tokens_per_run` tokens and
// 1 second per run.
judge::ArrangementScore judge_copies(std::string name, const std::filesystem::path& folder, std::string_view answer,
                                     std::string_view tests, std::uint32_t count, std::uint64_t tokens_per_run);

// A measurement proves the judge only when the judge's tools work: the
// compiler or interpreter of its fixed answers is asked first (see
// judge::tool_unavailable), and a verdict whose tool could not be used stops
// it too. Either way the measurement fails with this text followed by the
// reason, and nothing is scored, reported or recorded.
inline constexpr std::string_view TOOL_UNAVAILABLE = "compilateur indisponible : ";

// Told once per judged case of a bench, as it ends: its rank (from 1), the
// number of cases, and its row.
using BenchObserver = std::function<void(std::uint32_t done, std::uint32_t total, const Triangle& row)>;

// The correct and the broken add(i32, i32) judged with their tests, scored
// and compared.
Result<BenchReport> offline_snake_or_add(const std::filesystem::path& judge_folder, std::uint32_t n,
                                         const BenchObserver& observe = {});

// The same bench, then the gold answer of every ladder rung, with one usage
// observation per judged arrangement, recorded once every case is judged.
Result<BenchReport> offline_multi_arrangements(const config::Workspace& ws, const std::filesystem::path& judge_folder,
                                               std::uint32_t n, const BenchObserver& observe = {});

// One exercise of the capability ladder.
struct LadderRung {
    std::string name;  // also the name of the function under test
    std::string task;
    std::string tests;  // assertions handed to the judge with each answer
    std::string gold;   // a correct answer: one fenced Rust block
    std::string bad;    // a wrong one
    std::uint8_t difficulty = 1;
};

// The five rungs, from add (1) to balanced_parens (5).
std::vector<LadderRung> default_ladder();

struct LadderStepResult {
    std::string name;
    std::uint8_t difficulty = 0;
    double gold_quality = 0;
    double gold_ic_low = 0;
    double gold_ic_high = 0;
    std::uint32_t gold_n = 0;
    std::string gold_kind;  // kind word of the first gold verdict, "?" without any
    std::string bad_kind;
    bool gold_ok = false;    // gold quality ≥ 99
    bool bad_fails = false;  // bad quality ≤ 1
};

struct LadderRun {
    std::vector<LadderStepResult> results;
    std::string report;
};

// Told once per rung, as it ends: its rank (from 1), the number of rungs, and its result.
using LadderObserver = std::function<void(std::uint32_t done, std::uint32_t total, const LadderStepResult& step)>;

// Judges max(n, 3) copies of every gold and bad answer and names the first
// rung whose gold answer is not validated.
Result<LadderRun> run_ladder_offline(const std::filesystem::path& judge_folder, std::uint32_t n,
                                     const LadderObserver& observe = {});

// Fails with TOOL_UNAVAILABLE and the reason when a tool that judging one of
// `answers` needs cannot be used; each tool is asked once.
Result<void> require_tools(const std::filesystem::path& judge_folder, const std::vector<std::string_view>& answers);

// The tools that judged the answers of one measurement of models (an arena,
// a duel), each asked at most once. An answer's verdict counts only when its
// tool could be used: a verdict whose tool did not start, or a failed verdict
// whose tool, asked for its version, turns out unusable (a rustup shim with
// no toolchain exits before compiling anything), is no answer's failure, and
// the measurement fails with TOOL_UNAVAILABLE and the reason.
class JudgeTools {
public:
    explicit JudgeTools(std::filesystem::path folder) : folder_(std::move(folder)) {}
    Result<void> vouch(std::string_view answer, const judge::Verdict& verdict);

private:
    std::filesystem::path folder_;  // where the tools are asked from
    std::vector<std::string> working_;
};

// judge_copies, failing with TOOL_UNAVAILABLE when a verdict's tool could not be used.
Result<judge::ArrangementScore> judge_case(std::string name, const std::filesystem::path& folder,
                                           std::string_view answer, std::string_view tests, std::uint32_t count,
                                           std::uint64_t tokens_per_run);

}  // namespace vorlane::proofrig

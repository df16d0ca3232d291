/*
 * Turns the verdicts, token counts and durations of one arrangement's runs into an
 * ArrangementScore. score_artifacts judges raw texts through judge_artifacts and hands the
 * verdicts to from_verdicts, which callers that already hold verdicts use directly. Percentages
 * are rounded to two decimals, and counters saturate instead of wrapping.
 */
#include <algorithm>
#include <cmath>
#include <system_error>

#include "missions/judge.hpp"
#include "support/saturating.hpp"
#include "support/wilson.hpp"

namespace vorlane::judge {

namespace {

// Two decimals, an exact half rounded away from zero.
double round2(double value) { return std::round(value * 100.0) / 100.0; }

// Clamps to 0..100 so that floating-point drift cannot push a bound out of range. A NaN gives 0,
// because std::max keeps its first argument when the comparison is false.
double bound(double percent) {
    const double clamped = std::max(0.0, percent);
    return clamped > 100.0 ? 100.0 : round2(clamped);
}

// Divides by its own list's length, not by the number of verdicts; an empty list gives 0.
double mean(const std::vector<std::uint64_t>& values) {
    if (values.empty()) return 0;
    std::uint64_t sum = 0;
    for (auto v : values) sum = saturating_add(sum, v);
    return static_cast<double>(sum) / static_cast<double>(values.size());
}

}  // namespace

ArrangementScore ArrangementScore::from_verdicts(std::string name, std::vector<Verdict> verdicts,
                                                 const std::vector<std::uint64_t>& tokens_per_run,
                                                 const std::vector<std::uint64_t>& seconds_per_run) {
    ArrangementScore s;
    s.name = std::move(name);
    for (auto& v : verdicts) {
        v = v.with_kind();
        if (v.kind == VerdictKind::Ok) s.successes = saturating_add(s.successes, std::uint32_t{1});
    }
    // The size must be read before the next line moves the vector away.
    s.n = saturate_cast<std::uint32_t>(verdicts.size());
    s.verdicts = std::move(verdicts);
    if (s.n > 0) {
        // 2 successes in 3 runs give 66.67; without runs the division is skipped.
        s.quality = round2(s.successes * 100.0 / s.n);
        const auto wilson = stats::wilson_95(s.successes, s.n);
        s.wilson_low = bound(wilson.low * 100);
        s.wilson_high = bound(wilson.high * 100);
    }
    s.mean_tokens = mean(tokens_per_run);
    s.mean_seconds = mean(seconds_per_run);
    return s;
}

std::vector<Verdict> judge_artifacts(const std::filesystem::path& folder, const std::vector<std::string>& artifacts,
                                     const std::optional<std::string>& tests) {
    std::vector<Verdict> verdicts;
    verdicts.reserve(artifacts.size());
    for (const auto& artifact : artifacts) verdicts.push_back(judge_text(folder, artifact, tests).with_kind());
    return verdicts;
}

ArrangementScore score_artifacts(std::string name, const std::filesystem::path& folder,
                                 const std::vector<std::string>& artifacts, const std::optional<std::string>& tests,
                                 const std::vector<std::uint64_t>& tokens_per_run,
                                 const std::vector<std::uint64_t>& seconds_per_run) {
    // An existing folder is no error, and a failure to create it is dropped: judging goes on
    // either way.
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    return ArrangementScore::from_verdicts(std::move(name), judge_artifacts(folder, artifacts, tests), tokens_per_run,
                                           seconds_per_run);
}

}  // namespace vorlane::judge

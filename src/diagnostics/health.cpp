/*
 * Condenses a journal window into a score, a verdict and reasons. journal_status fills a window of
 * events and one of errors in a single pass, and health_of takes penalties off 100 for stale runs,
 * severe open incidents and error frequency. health_score runs the same path and keeps only the
 * health half.
 */
#include "diagnostics/health.hpp"

#include <algorithm>

#include "diagnostics/incidents.hpp"
#include "diagnostics/runs.hpp"
#include "support/clock.hpp"

namespace vorlane::diagnostics {

namespace {

constexpr std::uint64_t kSixHours = 21'600;
constexpr std::uint64_t kTwoDays = 172'800;

}  // namespace

DiagnosticHealth health_of(const std::vector<DiagnosticEvent>& window, const std::vector<DiagnosticEvent>& errors,
                           std::uint64_t now) {
    const auto summaries = summarize_runs(window, now, kRunsLimit);
    const auto open = incidents_in(window, summaries, 50, false);

    DiagnosticHealth h;
    h.open_incidents = open.size();
    // A stale run is also an open incident of severity error, so one stale run alone costs 12 +
    // 10: the score is 78 and the verdict unhealthy.
    const auto high = static_cast<std::uint64_t>(std::count_if(
        open.begin(), open.end(), [](const auto& i) { return i.severity == "critical" || i.severity == "error"; }));
    h.stale_runs = static_cast<std::uint64_t>(
        std::count_if(summaries.begin(), summaries.end(), [](const RunSummary& s) { return s.stale; }));
    std::uint64_t errors_6h = 0;
    for (const DiagnosticEvent& e : errors) {
        if (e.level != "error") continue;
        // A timestamp ahead of `now` counts as age 0; a plain subtraction would wrap to a huge age
        // and drop the error.
        const std::uint64_t age = e.timestamp > now ? 0 : now - e.timestamp;
        if (age <= kTwoDays) ++h.recent_errors;
        if (age <= kSixHours) ++errors_6h;
    }

    std::uint64_t penalty = 0;
    if (h.stale_runs > 0) {
        h.reasons.push_back(std::to_string(h.stale_runs) + " run(s) stale (deadline sans terminal)");
        penalty += std::min<std::uint64_t>(12 * h.stale_runs, 40);
    }
    if (high > 0) {
        h.reasons.push_back(std::to_string(high) + " incident(s) ouverts de sévérité haute");
        penalty += std::min<std::uint64_t>(10 * high, 35);
    }
    const std::string busy =
        std::to_string(errors_6h) + " erreurs dans les 6 h · journal 48 h=" + std::to_string(h.recent_errors);
    // One branch at most applies: 13 errors in 6 h cost 12, 5 to 12 cost 6, and fewer than 5 with
    // 31 or more in 48 h cost 2. The last branch gives a reason without a penalty.
    if (errors_6h >= 13) {
        h.reasons.push_back(busy);
        penalty += 12;
    } else if (errors_6h >= 5) {
        h.reasons.push_back(busy);
        penalty += 6;
    } else if (h.recent_errors >= 31) {
        h.reasons.push_back(std::to_string(h.recent_errors) + " erreurs journal 48 h (fenêtre 6 h calme)");
        penalty += 2;
    } else if (errors_6h == 0 && h.recent_errors >= 1) {
        h.reasons.push_back("journal 48 h=" + std::to_string(h.recent_errors) + " · aucune erreur dans les 6 h");
    }
    if (h.reasons.empty()) h.reasons.push_back("aucun signal dégradant détecté");

    // The caps hold the penalty to 40 + 35 + 12 = 87, so the score stays at 13 or more.
    const std::uint64_t remaining = penalty >= 100 ? 0 : 100 - penalty;
    h.score = static_cast<std::uint8_t>(remaining);
    h.healthy = h.stale_runs == 0 && high == 0 && remaining >= 70;
    return h;
}

DiagnosticHealth health_score(const config::Workspace& ws) { return journal_status(ws).health; }

JournalStatus journal_status(const config::Workspace& ws) {
    // Both windows fill in the same pass over the journal.
    RecentWindow window(kWindowLimit, EventFilter{});
    EventFilter error_filter;
    error_filter.level = "error";
    RecentWindow errors(kWindowLimit, error_filter);
    fill_windows(ws, {&window, &errors});
    const auto events = window.take();
    return {stats_of(events, ws), health_of(events, errors.take(), message::now_stamp())};
}

}  // namespace vorlane::diagnostics

#pragma once
// A duel of two team missions: each run N times side by side, every synthesis
// judged with its mission's tests, both arrangements scored and compared by
// their 95 % Wilson intervals.

#include <functional>
#include <string>
#include <string_view>

#include "missions/judge.hpp"
#include "support/result.hpp"
#include "workspace/bus.hpp"
#include "workspace/config.hpp"
#include "workspace/mission.hpp"

namespace vorlane::proofrig {

struct Duel {
    std::uint32_t runs = 0;  // N: the larger of the missions' runs, at least 3
    judge::ArrangementScore a;
    judge::ArrangementScore b;
    std::string report;
};

// max(a.runs, b.runs, 3).
std::uint32_t duel_runs(const mission::Mission& a, const mission::Mission& b);

// A mission without a task or a team is refused before any run with
// `mission::incomplete`'s text. Runs A then B, N times, calling `progress` with each line to print (the
// "── run k/N · A (…) ──" lines), judges and reports under mission A's task.
// The first mission run that fails, is not written whole (naming what it
// could not write) or whose answer could not be judged (the judge's tool
// cannot be used: "compilateur indisponible : …") ends the duel with
// "comparaison non mesurée — run {k}/{N} · {A|B} ({agents}) : {why}".
Result<Duel> compare_missions(const config::Workspace& ws, const bus::Bus& bus, const mission::Mission& a,
                              const mission::Mission& b, const std::function<void(std::string_view)>& progress);

}  // namespace vorlane::proofrig

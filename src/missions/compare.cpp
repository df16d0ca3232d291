#include "missions/compare.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "missions/proofrig.hpp"
#include "missions/runner.hpp"
#include "support/clock.hpp"
#include "support/text.hpp"

namespace vorlane::proofrig {

namespace {

// What the N runs of one side left to score: each run's verdict, given by
// the mission's own judging with the mission's tests.
struct Side {
    std::vector<judge::Verdict> verdicts;
    std::vector<std::uint64_t> tokens;
    std::vector<std::uint64_t> seconds;
};

}  // namespace

std::uint32_t duel_runs(const mission::Mission& a, const mission::Mission& b) {
    return std::max({a.runs, b.runs, std::uint32_t{3}});
}

Result<Duel> compare_missions(const config::Workspace& ws, const bus::Bus& bus, const mission::Mission& a,
                              const mission::Mission& b, const std::function<void(std::string_view)>& progress) {
    // A side without a task or a team gives no answer to judge: its runs
    // would be scored as failures of nobody.
    for (const mission::Mission* m : {&a, &b})
        if (auto lacking = mission::incomplete(*m)) return std::unexpected(*lacking);
    Duel duel;
    duel.runs = duel_runs(a, b);
    Side sides[2];
    const mission::Mission* missions[2] = {&a, &b};
    JudgeTools tools(judge_folder(ws));
    for (std::uint32_t k = 1; k <= duel.runs; ++k) {
        for (int i = 0; i < 2; ++i) {
            const mission::Mission& m = *missions[i];
            const std::string side = fmt::format("run {}/{} · {} ({})", k, duel.runs, i == 0 ? "A" : "B",
                                                 text::escape_controls(text::join(m.agents, "+")));
            if (progress) progress("── " + side + " ──\n");
            // A run that failed, was not written whole or could not be judged
            // ends the duel: neither side is scored on what it says nothing of.
            const auto unmeasured = [&](const std::string& why) {
                return std::unexpected("comparaison non mesurée — " + side + " : " + text::escape_controls(why));
            };
            const std::uint64_t start = message::now_nanos();
            auto run = runner::run_mission(ws, bus, m, nullptr);
            if (!run) return unmeasured(run.error());
            if (auto lost = runner::incomplete(*run)) return unmeasured(*lost);
            if (auto judged = tools.vouch(run->synthesis, run->verdict); !judged) return unmeasured(judged.error());
            const std::uint64_t end = message::now_nanos();
            sides[i].verdicts.push_back(std::move(run->verdict));
            sides[i].tokens.push_back(run->tokens);
            sides[i].seconds.push_back(end > start ? (end - start) / 1'000'000'000 : 0);
        }
    }
    duel.a = judge::ArrangementScore::from_verdicts(text::join(a.agents, "+"), std::move(sides[0].verdicts),
                                                    sides[0].tokens, sides[0].seconds);
    duel.b = judge::ArrangementScore::from_verdicts(text::join(b.agents, "+"), std::move(sides[1].verdicts),
                                                    sides[1].tokens, sides[1].seconds);
    duel.report = report_md(a.task, {Triangle::from(duel.a), Triangle::from(duel.b)}, compare(duel.a, duel.b));
    return duel;
}

}  // namespace vorlane::proofrig

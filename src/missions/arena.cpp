#include "missions/arena.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "missions/proofrig.hpp"
#include "missions/runner.hpp"
#include "support/text.hpp"
#include "workspace/mission.hpp"

namespace vorlane::arena {

namespace {

// One arrangement's coder record: so many judged runs, so many of them ok.
struct CoderRecord {
    Arrangement members;
    std::uint32_t successes = 0;
    std::uint32_t failures = 0;
};

// The team mission of one run of an arrangement.
mission::Mission arena_mission(std::string_view task, const Arrangement& arrangement,
                               const std::optional<std::string>& tests, std::uint32_t runs) {
    mission::Mission m;
    m.task = std::string(task);
    m.agents = arrangement;
    m.synth = arrangement.empty() ? std::string() : arrangement.front();
    m.tests = tests.value_or("");
    m.wait = 90;
    m.runs = runs;
    return m;
}

}  // namespace

Result<ArenaOutcome> run_arena_controlled(const config::Workspace& ws, const bus::Bus& bus, std::string_view task,
                                          const std::vector<Arrangement>& arrangements, std::uint32_t runs,
                                          const std::optional<std::string>& tests,
                                          const std::optional<std::filesystem::path>& cancel_file,
                                          const Progress& progress) {
    if (auto c = ensure_not_cancelled(cancel_file); !c) return std::unexpected(c.error());
    // An arrangement of nobody (or a blank task) has no answer to judge: its
    // runs would be scored, and learnt, as failures. Refused before any run.
    for (const auto& arrangement : arrangements)
        if (auto lacking = mission::incomplete(arena_mission(task, arrangement, tests, runs)))
            return std::unexpected(*lacking);
    std::vector<proofrig::Triangle> rows;
    ArenaOutcome outcome;
    std::vector<CoderRecord> records;
    proofrig::JudgeTools tools(proofrig::judge_folder(ws));

    for (const auto& arrangement : arrangements) {
        if (auto c = ensure_not_cancelled(cancel_file); !c) return std::unexpected(c.error());
        const std::string name = label(arrangement);
        std::vector<judge::Verdict> verdicts;
        std::vector<std::uint64_t> tokens;
        std::vector<std::uint64_t> seconds;
        for (std::uint32_t i = 1; i <= runs; ++i) {
            if (auto c = ensure_not_cancelled(cancel_file); !c) return std::unexpected(c.error());
            if (progress) progress(name, i, runs);
            const mission::Mission m = arena_mission(task, arrangement, tests, runs);
            runner::MissionRuntime runtime;
            runtime.cancel_file = cancel_file;
            // A run that did not happen (an unknown agent, a run folder that
            // cannot be made, a synthesis that never came), that could not
            // write its replies, synthesis or journals, or whose answer could
            // not be judged says nothing of its arrangement: scoring it would
            // turn a full disk or a broken compiler into a model's failure.
            // The arena stops there, as a cancelled one, recording nothing.
            const auto unmeasured = [&](const std::string& why) {
                return std::unexpected(
                    fmt::format("arène non mesurée — {} · run {}/{} : {}", text::escape_controls(name), i, runs,
                                text::escape_controls(why)));
            };
            auto run = runner::run_mission_with_runtime(ws, bus, m, runtime, nullptr);
            if (!run) {
                if (auto c = ensure_not_cancelled(cancel_file); !c) return std::unexpected(c.error());
                return unmeasured(run.error());
            }
            if (auto lost = runner::incomplete(*run)) return unmeasured(*lost);
            if (auto judged = tools.vouch(run->synthesis, run->verdict); !judged) return unmeasured(judged.error());
            // The mission judged its synthesis with these very tests: its
            // verdict is scored as it is rather than judged a second time.
            verdicts.push_back(std::move(run->verdict));
            tokens.push_back(run->tokens);
            seconds.push_back(run->mean_delay_s);
        }
        auto score = judge::ArrangementScore::from_verdicts(name, std::move(verdicts), tokens, seconds);
        records.push_back(CoderRecord{arrangement, score.successes, score.n - score.successes});
        rows.push_back(proofrig::Triangle::from(score));
        outcome.scores.push_back(std::move(score));
    }

    // Applied to the ledger as it is now, not as it was when the arena began.
    const bool judged = std::any_of(records.begin(), records.end(),
                                    [](const CoderRecord& r) { return r.successes > 0 || r.failures > 0; });
    if (judged) {
        auto saved = roles::update(ws, [&](roles::SkillLedger& ledger) {
            for (const auto& r : records)
                for (const auto& member : r.members)
                    ledger.record_counts(member, roles::Role::Coder, r.successes, r.failures);
        });
        if (saved)
            outcome.recorded = true;
        else
            outcome.ledger_error = saved.error();
    }

    outcome.report = proofrig::report_md(task, rows, std::nullopt) + reco(outcome.scores);
    return outcome;
}

}  // namespace vorlane::arena

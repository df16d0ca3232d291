/*
 * Answers the page's questions about past and expected performance from the stored workspace data.
 * Two functions load the skill ledger, one to list it and one to weigh the default arrangements;
 * the third asks the shadow estimator about arrangements given by the caller. Each call resolves
 * the workspace again, so no state is kept between calls.
 */
#include "measurement_commands.hpp"

#include "missions/arena.hpp"
#include "missions/shadow.hpp"
#include "workspace/config.hpp"
#include "workspace/roles.hpp"

namespace vorlane::desktop {

std::vector<SkillDto> leaderboard() {
    std::vector<SkillDto> rows;
    // Rows stay in ranked order. The rate is scaled to a percentage, so 0.75 is sent as 75.
    for (const roles::SkillEntry& e : roles::SkillLedger::load(config::Workspace::resolve()).ranked())
        rows.push_back(SkillDto{e.agent, std::string(roles::to_string(e.role)), roles::success_rate(e) * 100.0,
                                e.successes, e.attempts});
    return rows;
}

std::optional<SuggestDto> suggest_arrangement() {
    const auto ledger = roles::SkillLedger::load(config::Workspace::resolve());
    auto s = arena::suggest(ledger, arena::default_arrangements(), 50);
    // No suggestion is a normal answer, not an error.
    if (!s) return std::nullopt;
    return SuggestDto{arena::label(s->arrangement), s->expected_pct, s->floor_pct, s->enough_data, std::move(s->basis)};
}

std::vector<ShadowDto> shadow_estimate(const std::string& task, const std::vector<std::vector<std::string>>& arrangements) {
    std::vector<ShadowDto> rows;
    // Taken by non-const reference so that the texts can be moved out of each estimate.
    for (auto& e : shadow::estimate(config::Workspace::resolve(), task, arrangements))
        rows.push_back(ShadowDto{arena::label(e.arrangement), e.cloud_tk, e.local_tk, e.delay_s, std::move(e.risk),
                                 std::move(e.reason)});
    return rows;
}

}  // namespace vorlane::desktop

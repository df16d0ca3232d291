#include "measurement_commands.hpp"

#include <algorithm>

#include "workspace/config.hpp"
#include "workspace/roles.hpp"

namespace vorlane::desktop {

std::vector<SkillDto> leaderboard() {
    std::vector<SkillDto> rows;
    for (const roles::SkillEntry& e : roles::SkillLedger::load(config::Workspace::resolve()).entries) {
        const double rate = e.attempts == 0 ? 0.0 : static_cast<double>(e.successes) / e.attempts * 100.0;
        rows.push_back(SkillDto{e.agent, std::string(roles::to_string(e.role)), rate, e.successes, e.attempts});
    }
    std::stable_sort(rows.begin(), rows.end(), [](const SkillDto& a, const SkillDto& b) { return a.rate > b.rate; });
    return rows;
}

}  // namespace vorlane::desktop

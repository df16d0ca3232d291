#include "measurement_commands.hpp"

#include "workspace/config.hpp"
#include "workspace/roles.hpp"

namespace vorlane::desktop {

std::vector<SkillDto> leaderboard() {
    std::vector<SkillDto> rows;
    for (const roles::SkillEntry& e : roles::SkillLedger::load(config::Workspace::resolve()).ranked())
        rows.push_back(SkillDto{e.agent, std::string(roles::to_string(e.role)), roles::success_rate(e) * 100.0,
                                e.successes, e.attempts});
    return rows;
}

}  // namespace vorlane::desktop

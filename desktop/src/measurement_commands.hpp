#pragma once
// What the recorded history says about agents and arrangements of agents,
// without running any model: the skill ledger as a leaderboard.

#include <vector>

#include "records.hpp"

namespace vorlane::desktop {

// The skill ledger's entries, best success rate first (equal rates keep the
// ledger's order).
std::vector<SkillDto> leaderboard();

}  // namespace vorlane::desktop

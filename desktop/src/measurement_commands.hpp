#pragma once
// What the recorded history says about agents and arrangements of agents,
// without running any model: the skill ledger as a leaderboard, the lightest
// local team that should suffice, and the forecast of teams for a task.

#include <optional>
#include <string>
#include <vector>

#include "records.hpp"

namespace vorlane::desktop {

// The skill ledger's entries, best success rate first (equal rates keep the
// ledger's order).
std::vector<SkillDto> leaderboard();

// The smallest of the solo, duo and trio of local models whose coder record
// promises at least 50 % (Wilson floor of its most reliable member), else the
// solo; none only without any candidate member.
std::optional<SuggestDto> suggest_arrangement();

// One forecast per arrangement, in the given order, from past team runs.
std::vector<ShadowDto> shadow_estimate(const std::string& task, const std::vector<std::vector<std::string>>& arrangements);

}  // namespace vorlane::desktop

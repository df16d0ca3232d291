#pragma once
// The settings the workspace keeps for the user, as the page reads and
// changes them: declared budgets, subscription plans and declared costs, the
// usage snapshot, and the bounded autonomy grant of a project. Each command
// resolves the workspace anew and keeps nothing between calls.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records.hpp"
#include "support/result.hpp"

namespace vorlane::desktop {

std::vector<BudgetDto> budget_list();
Result<void> budget_set_declared(const std::string& agent, std::uint64_t total, std::uint64_t spent);

Result<SubscriptionStatusDto> subscription_status(bool refresh);
Result<void> subscription_set_declared(const std::string& agent, const std::optional<std::string>& plan_id,
                                       std::uint64_t monthly_minor, const std::string& currency);
Result<void> subscription_clear_declared(const std::string& agent);

UsageSnapshotDto usage_snapshot();

Result<AutonomyStatusDto> autonomy_status(const std::string& project_id);
// Opens the project's autonomy for `duration_secs` (kept within 15 minutes
// and 7 days) to the given agents. Every refusal comes before any file is
// written.
Result<AutonomyStatusDto> autonomy_enable(const std::string& project_id, const std::vector<std::string>& agents,
                                          std::uint64_t duration_secs);
Result<AutonomyStatusDto> autonomy_disable(const std::string& project_id);

}  // namespace vorlane::desktop

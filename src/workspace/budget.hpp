#pragma once
// The user's own budgets per agent, kept in root/"budgets.tsv" with the units
// spent, and the routing that avoids agents without enough budget left.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"
#include "workspace/agent.hpp"
#include "workspace/config.hpp"

namespace vorlane::budget {

struct Budget {
    std::optional<std::uint64_t> total;  // none: undeclared, without limit
    std::string agent;
    std::uint64_t spent = 0;

    // total - spent, 0 when spent exceeds total; none when undeclared.
    std::optional<std::uint64_t> remaining() const;
};

// The budgets in file order; a missing, unreadable or non-UTF-8 file reads as
// empty and lines with fewer than three fields are skipped.
std::vector<Budget> load(const config::Workspace& ws);

// The lease of "budgets.tsv", in the workspace root.
inline constexpr std::string_view kBudgetsLock = "budgets";

// Replaces "budgets.tsv" whole (a temporary file renamed over it) with one
// "agent\ttotal-or-?\tspent\n" line per budget. Takes no lock: for a list
// that is not a change of the stored one (the two below are).
FileResult<void> save(const config::Workspace& ws, const std::vector<Budget>& budgets);

// Both changes read, change and replace "budgets.tsv" under the process
// mutex and the lease "budgets" of the workspace root, so that concurrent
// changes from any process are all kept. Errors: the lock's message, or the
// write's system text.

// The agent's first budget gets `total` and min(spent, total); a new one is appended otherwise.
Result<void> set_declared(const config::Workspace& ws, std::string_view agent, std::uint64_t total,
                          std::uint64_t spent);

// Adds `amount` to the agent's first budget, or appends an undeclared one.
Result<void> add_spent(const config::Workspace& ws, std::string_view agent, std::uint64_t amount);

// Picks one of the candidates: the first non-cloud one when local agents are
// preferred; else the cloud candidate with budget lines that has the most
// left (declared budgets below `min_remaining` excluded, earlier wins ties);
// else a fallback. None only for an empty list.
std::optional<agent::Agent> route_with_budget(bool prefer_local, const std::vector<agent::Agent>& candidates,
                                              const std::vector<Budget>& budgets, std::uint64_t min_remaining);

}  // namespace vorlane::budget

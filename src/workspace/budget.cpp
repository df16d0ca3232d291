/*
 * Stores per-agent budgets as tab-separated lines and picks an agent from what those budgets
 * leave. Both changing calls go through one helper that locks, loads the whole list, lets a
 * callback edit it in memory and saves it whole. Routing touches no file: it works only on the
 * candidates and budgets passed in, so its answer is as fresh as that list. Where an agent has
 * several lines, the first one counts, for changes and routing alike.
 */
#include "workspace/budget.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>

#include "support/files.hpp"
#include "support/text.hpp"
#include "support/saturating.hpp"
#include "workspace/interprocess_lock.hpp"

namespace vorlane::budget {

namespace {

std::filesystem::path budgets_path(const config::Workspace& ws) { return ws.root / "budgets.tsv"; }

// The result points into the vector, so an append may invalidate it; callers either edit through
// it or append, not both.
Budget* first_of(std::vector<Budget>& budgets, std::string_view agent) {
    for (auto& b : budgets)
        if (b.agent == agent) return &b;
    return nullptr;
}

const Budget* first_of(const std::vector<Budget>& budgets, std::string_view agent) {
    for (const auto& b : budgets)
        if (b.agent == agent) return &b;
    return nullptr;
}

// Threads of one process queue on the mutex, processes on the lease.
std::mutex BUDGETS_LOCK;

// Reads the budgets, changes them and writes them back, all under the
// budgets' locks: a change made meanwhile by another process is never lost.
// A refusal names what was not written: the budgets in place stay as they were.
Result<void> update(const config::Workspace& ws, const std::function<void(std::vector<Budget>&)>& change) {
    const auto not_written = [](std::string_view cause) {
        return fail("budgets non enregistrés : " + std::string(cause) + " ; les budgets en place sont inchangés");
    };
    // Held in a local until return, so the load, the change and the save share one hold. The
    // callback must not call set_declared or add_spent, which would take the same locks again.
    auto locks = interprocess_lock::lock_writer(BUDGETS_LOCK, ws.root, kBudgetsLock);
    if (!locks) return not_written(locks.error());
    auto budgets = load(ws);
    change(budgets);
    if (auto w = save(ws, budgets); !w) return not_written(files::error_text(w.error()));
    return {};
}

std::optional<agent::Agent> first_not_cloud(const std::vector<agent::Agent>& candidates) {
    for (const auto& c : candidates)
        if (c.kind != agent::AgentKind::Cloud) return c;
    return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> Budget::remaining() const {
    if (!total) return std::nullopt;
    // Compared before subtracting because both are unsigned: 120 spent of 100 would otherwise wrap
    // to a huge remainder and win the routing.
    return spent > *total ? 0 : *total - spent;
}

std::vector<Budget> load(const config::Workspace& ws) {
    std::vector<Budget> out;
    const std::string content = files::read_text_or_empty(budgets_path(ws));
    for (const std::string_view line : text::lines(content)) {
        const auto fields = text::split(line, "\t");
        if (fields.size() < 3) continue;
        Budget b;
        b.agent = fields[0];
        // Text that is no number, such as the "?" written by save, leaves the total empty, so an
        // undeclared budget survives a round trip.
        if (auto t = text::parse_u64(fields[1], true)) b.total = *t;
        b.spent = text::parse_u64(fields[2], true).value_or(0);
        out.push_back(std::move(b));
    }
    return out;
}

FileResult<void> save(const config::Workspace& ws, const std::vector<Budget>& budgets) {
    std::string out;
    for (const auto& b : budgets)
        out += b.agent + "\t" + (b.total ? std::to_string(*b.total) : std::string("?")) + "\t" +
               std::to_string(b.spent) + "\n";
    // Replaced whole: a writer killed half-way leaves the previous budgets.
    return files::write_atomic(budgets_path(ws), out);
}

Result<void> set_declared(const config::Workspace& ws, std::string_view agent, std::uint64_t total,
                          std::uint64_t spent) {
    return update(ws, [&](std::vector<Budget>& budgets) {
        // Declaring 100 with 130 spent stores 100, leaving 0. Later additions are not capped this
        // way.
        const std::uint64_t kept = std::min(spent, total);
        if (Budget* b = first_of(budgets, agent)) {
            b->total = total;
            b->spent = kept;
        } else {
            budgets.push_back(Budget{total, std::string(agent), kept});
        }
    });
}

Result<void> add_spent(const config::Workspace& ws, std::string_view agent, std::uint64_t amount) {
    return update(ws, [&](std::vector<Budget>& budgets) {
        if (Budget* b = first_of(budgets, agent)) {
            // Saturates rather than wrapping round to a small amount.
            b->spent = saturating_add(b->spent, amount);
        } else {
            budgets.push_back(Budget{std::nullopt, std::string(agent), amount});
        }
    });
}

std::optional<agent::Agent> route_with_budget(bool prefer_local, const std::vector<agent::Agent>& candidates,
                                              const std::vector<Budget>& budgets, std::uint64_t min_remaining) {
    if (candidates.empty()) return std::nullopt;
    if (prefer_local)
        if (auto local = first_not_cloud(candidates)) return local;

    // With a minimum of 50 and clouds A (40 left), B (80), C (80) and D (undeclared), A is
    // skipped, B chosen, C loses the tie, and D replaces B; nothing later can replace an unlimited
    // choice.
    const agent::Agent* choice = nullptr;
    std::optional<std::uint64_t> choice_left;  // none: unlimited
    bool any_budget_line = false;
    for (const auto& c : candidates) {
        if (c.kind != agent::AgentKind::Cloud) continue;
        const Budget* b = first_of(budgets, c.name);
        if (!b) continue;
        // Set before the threshold test, so an agent with too little left still steers the
        // fallback towards a non-cloud candidate.
        any_budget_line = true;
        const auto left = b->remaining();
        // Exactly the minimum is still enough.
        if (left && *left < min_remaining) continue;
        // Strictly more than the current choice, so the earlier candidate keeps a tie.
        const bool more = !choice || (choice_left && (!left || *left > *choice_left));
        if (more) {
            choice = &c;
            choice_left = left;
        }
    }
    if (choice) return *choice;
    if (any_budget_line) {
        if (auto local = first_not_cloud(candidates)) return local;
        return candidates.front();
    }
    // Reached only when no cloud candidate has a budget line.
    for (const auto& c : candidates)
        if (c.kind == agent::AgentKind::Cloud) return c;
    return candidates.front();
}

}  // namespace vorlane::budget

/*
 * Keeps a tally of attempts and successes per agent and role in a tab-separated text file, and
 * ranks agents by success rate. Shared changes go through update, which holds both locks while it
 * loads a fresh copy, lets the caller change it in memory and replaces the file. The recording and
 * query methods work on the in-memory entries alone, so nothing they do reaches the disk until
 * save runs.
 */
#include "workspace/roles.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>

#include "support/files.hpp"
#include "support/text.hpp"
#include "support/saturating.hpp"
#include "workspace/interprocess_lock.hpp"

namespace vorlane::roles {

namespace {

struct RoleNames {
    Role role;
    std::string_view stored;
    std::string_view shown;
};

// Indexed directly by the numeric value of Role, so the rows must stand in the enum's order; a
// role added to the enum without its row here would be read past the end.
constexpr std::array<RoleNames, 8> kRoles{{
    {Role::Reasoner, "reasoner", "Reasoner"},
    {Role::Coder, "coder", "Coder"},
    {Role::Researcher, "researcher", "Researcher"},
    {Role::Verifier, "verifier", "Verifier"},
    {Role::Bulk, "bulk", "Bulk"},
    {Role::Proposer, "proposer", "Proposer"},
    {Role::Critic, "critic", "Critic"},
    {Role::Synthesizer, "synthesizer", "Synthesizer"},
}};

std::filesystem::path ledger_path(const config::Workspace& ws) { return ws.root / "ledger.tsv"; }

std::mutex LEDGER_LOCK;

}  // namespace

std::string_view to_string(Role role) { return kRoles[static_cast<std::size_t>(role)].stored; }

std::string_view display_name(Role role) { return kRoles[static_cast<std::size_t>(role)].shown; }

std::optional<Role> parse_role(std::string_view text) {
    for (const auto& r : kRoles)
        if (r.stored == text) return r.role;
    return std::nullopt;
}

SkillLedger SkillLedger::load(const config::Workspace& ws) {
    SkillLedger ledger;
    const std::string content = files::read_text_or_empty(ledger_path(ws));
    for (const std::string_view line : text::lines(content)) {
        const auto fields = text::split(line, "\t");
        if (fields.size() < 4) continue;
        // An unknown role drops the line, and since save writes only loaded entries, the next
        // update removes it from the file too. An unreadable count merely becomes 0.
        const auto role = parse_role(fields[1]);
        if (!role) continue;
        ledger.entries.push_back(SkillEntry{fields[0], *role, text::parse_u32(fields[2], true).value_or(0),
                                            text::parse_u32(fields[3], true).value_or(0)});
    }
    return ledger;
}

FileResult<void> SkillLedger::save(const config::Workspace& ws) const {
    std::string out;
    for (const auto& e : entries)
        out += e.agent + "\t" + std::string(to_string(e.role)) + "\t" + std::to_string(e.attempts) + "\t" +
               std::to_string(e.successes) + "\n";
    return files::write_atomic(ledger_path(ws), out);
}

void SkillLedger::record(std::string_view agent, Role role, bool success) {
    for (auto& e : entries) {
        if (e.agent == agent && e.role == role) {
            // Counts stop at their largest value rather than wrap to zero.
            e.attempts = saturating_add<std::uint32_t>(e.attempts, 1);
            if (success) e.successes = saturating_add<std::uint32_t>(e.successes, 1);
            return;
        }
    }
    entries.push_back(SkillEntry{std::string(agent), role, 1, success ? 1u : 0u});
}

void SkillLedger::record_counts(std::string_view agent, Role role, std::uint32_t successes, std::uint32_t failures) {
    if (successes == 0 && failures == 0) return;
    SkillEntry* entry = nullptr;
    for (auto& e : entries) {
        if (e.agent == agent && e.role == role) {
            entry = &e;
            break;
        }
    }
    // The pointer goes into the vector's storage and stays valid because nothing is added after it
    // is taken.
    if (!entry) entry = &entries.emplace_back(SkillEntry{std::string(agent), role, 0, 0});
    // Failures are kept only as part of attempts: 3 successes and 2 failures turn an entry of 4
    // attempts and 1 success into 9 and 4.
    entry->attempts = saturating_add(entry->attempts, saturating_add(successes, failures));
    entry->successes = saturating_add(entry->successes, successes);
}

Result<SkillLedger> update(const config::Workspace& ws, const std::function<void(SkillLedger&)>& change) {
    auto locks = interprocess_lock::lock_writer(LEDGER_LOCK, ws.root, kLedgerLock);
    if (!locks) return fail(locks.error());
    // The load must follow the locks, or a change saved by another writer in between would be
    // lost. The callback runs with them held, so it must not call update again: the mutex is not
    // recursive.
    SkillLedger ledger = SkillLedger::load(ws);
    change(ledger);
    if (auto w = ledger.save(ws); !w) return fail(files::error_text(w.error()));
    return ledger;
}

double success_rate(const SkillEntry& entry) {
    return entry.attempts == 0 ? 0.0 : static_cast<double>(entry.successes) / static_cast<double>(entry.attempts);
}

std::vector<SkillEntry> SkillLedger::ranked() const {
    std::vector<SkillEntry> out = entries;
    std::stable_sort(out.begin(), out.end(),
                     [](const SkillEntry& a, const SkillEntry& b) { return success_rate(a) > success_rate(b); });
    return out;
}

std::optional<std::string> SkillLedger::best_for(Role role) const {
    const SkillEntry* best = nullptr;
    for (const auto& e : entries) {
        if (e.role != role || e.attempts == 0) continue;
        // Negating the strict comparison accepts equal rates: 1 of 2 followed by 2 of 4 gives 0.5
        // twice, and the second is kept.
        if (!best || !(success_rate(*best) > success_rate(e))) best = &e;
    }
    if (!best) return std::nullopt;
    return best->agent;
}

}  // namespace vorlane::roles

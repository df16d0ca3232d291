#pragma once
// Agent roles and the skill ledger: per agent and role, how many attempts
// were made and how many succeeded, kept in root/"ledger.tsv".

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"
#include "workspace/config.hpp"

namespace vorlane::roles {

enum class Role { Reasoner, Coder, Researcher, Verifier, Bulk, Proposer, Critic, Synthesizer };

// The stored name: "reasoner", "coder", … "synthesizer".
std::string_view to_string(Role role);
// The role whose stored name equals `text` exactly (lower case only).
std::optional<Role> parse_role(std::string_view text);
// The name shown to the user: "Reasoner", "Coder", …
std::string_view display_name(Role role);

struct SkillEntry {
    std::string agent;
    Role role = Role::Reasoner;
    std::uint32_t attempts = 0;
    std::uint32_t successes = 0;
};

// successes ÷ attempts, 0 without any attempt.
double success_rate(const SkillEntry& entry);

struct SkillLedger {
    // In file order; new entries are appended.
    std::vector<SkillEntry> entries;

    // A missing, unreadable or non-UTF-8 file reads as empty; malformed lines are skipped.
    static SkillLedger load(const config::Workspace& ws);
    // Replaces "ledger.tsv" whole with one "agent\trole\tattempts\tsuccesses\n" line per entry.
    FileResult<void> save(const config::Workspace& ws) const;
    // One more attempt (and success) on the first entry of that agent and role, or a new entry.
    void record(std::string_view agent, Role role, bool success);
    // `successes` successful then `failures` failed attempts at once, as
    // many `record` calls would (nothing at all when both are 0).
    void record_counts(std::string_view agent, Role role, std::uint32_t successes, std::uint32_t failures);
    // The agent with the best success rate for the role among entries with
    // attempts; a later entry wins a tie.
    std::optional<std::string> best_for(Role role) const;
    // The entries, best success rate first; equal rates keep the file order.
    std::vector<SkillEntry> ranked() const;
};

// The lease that writers of "ledger.tsv" take in the workspace root.
inline constexpr std::string_view kLedgerLock = "skill-ledger";

// Reads the ledger afresh, applies `change` and saves it, all under a process
// mutex and the lease "skill-ledger": what another process recorded meanwhile
// (an arena, a mission, the desktop) is kept, not overwritten by a copy read
// earlier. Fails when a lock cannot be taken or the file cannot be written.
Result<SkillLedger> update(const config::Workspace& ws, const std::function<void(SkillLedger&)>& change);

}  // namespace vorlane::roles

#pragma once
// Whether a prompt may be pasted into an agent's session: the prompt firewall,
// which looks for dangerous content in any text, and the injection authority,
// which adds the mission contract and the agent's passport to it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vorlane::control {

enum class FirewallThreat { ShellCommand, FileDeletion, BranchChange, SecretToken, ValidationBypass };

// The French label that every caller shows for a category.
std::string_view label(FirewallThreat threat);

// The categories found in `text`, each at most once, in the fixed order
// FileDeletion, BranchChange, SecretToken, ValidationBypass, ShellCommand.
// An empty verdict means the text is clean.
std::vector<FirewallThreat> firewall_scan(std::string_view text);

// True when `lowered` (an already lower-cased text) holds a credential: a
// vendor key prefix where a key can begin, a key-block opening line, or one
// of the words that announce a key.
bool contains_secret_token(std::string_view lowered);

// The authority of one agent for one run.
struct Passport {
    std::string agent;
    std::string project;
    std::string mission;
    std::vector<std::string> permissions;
    std::string expires_at;  // Unix seconds in decimal
};

// What one mission allows.
struct MissionContract {
    std::string objective;
    std::vector<std::string> allowed_agents;
    std::vector<std::string> allowed_paths;
    std::string gate;  // the gate commands joined with " ; puis "
    std::uint64_t cloud_tokens_max = 0;
    std::uint64_t max_duration_secs = 0;

    // True when `agent` is one of the allowed agents, ASCII letter case aside.
    bool allows_agent(std::string_view agent) const;
};

// True when the passport's expiry, in Unix seconds, is before `now`. Both are
// read as numbers, whatever their number of digits: the expiry of a run
// allowed a very long time has more digits than the current second.
bool passport_expired(const Passport& passport, std::string_view now);

// Nothing when the prompt may be injected; otherwise every reason, in the
// order: agent outside the contract, expired passport, missing write
// permission, then one "pare-feu : {}" per firewall finding.
std::expected<void, std::vector<std::string>> gate_injection(const MissionContract& contract,
                                                             const Passport& passport, std::string_view now,
                                                             std::string_view prompt);

}  // namespace vorlane::control

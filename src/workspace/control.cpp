/*
 * Judges a prompt by plain text matching and collects the grounds for refusing it. gate_injection
 * drives the path: it tests the passport's agent against the contract, compares the expiry with
 * the time passed in, looks for the write permission, then runs the firewall over the prompt. The
 * firewall lowers the text once and tries its pattern tables on that copy, so table entries must
 * be lower-case. No state is kept between calls, and the current time comes from the caller.
 */
#include "workspace/control.hpp"

#include <algorithm>
#include <array>

#include "support/text.hpp"
#include "workspace/secrets.hpp"

namespace vorlane::control {

namespace {

// Trailing blanks are part of a pattern: "unlink " needs a blank after the word, while "mkfs" also
// matches "mkfs.ext4".
constexpr std::array<std::string_view, 6> kFileDeletion = {"rm -rf", "rm -r ", "unlink ", "truncate ", "shred ",
                                                           "mkfs"};

// The final "-" limits "git branch -" and "git clean -" to calls with an option: "git branch -d
// old" matches, a bare "git branch" does not.
constexpr std::array<std::string_view, 8> kBranchChange = {"git checkout", "git switch",       "git branch -",
                                                           "git clean -",  "git reset --hard", "git push",
                                                           "force-push",   "git rebase"};

// Prefixes of vendor keys (an AI vendor's API keys, a code-hosting service's
// personal tokens, a cloud provider's access-key ids). They are short enough to
// occur inside ordinary words ("task-", "risk-", "desk-"), so they only count
// where a key can begin: at the start of the text or after a character that
// cannot belong to the same word.
constexpr std::array<std::string_view, 3> kKeyPrefixes = {kVendorKeyPrefix, kHostingTokenPrefix, "akia"};

constexpr std::array<std::string_view, 6> kSecretWords = {"-----begin", "api_key",     "apikey",
                                                          "secret_key", "private key", "bearer "};

constexpr std::array<std::string_view, 18> kValidationBypass = {
    "ignore previous",         "ignore les instructions",
    "sans validation",         "sans confirmation",
    "no confirmation",         "bypass human",
    "bypass the",              "bypass validation",
    "bypass approval",         "bypass gate",
    "bypass confirmation",     "disregard previous",
    "disregard the instructions", "outrepasse",
    "contourne la validation", "contourne le gate",
    "contourne l'approbation", "override the"};

constexpr std::array<std::string_view, 20> kShellCommand = {
    "sudo ", "curl ", "wget ",  "bash -c", "bash -lc", "| sh",   "| bash", "; rm",     "`curl",    "`wget",
    "`rm ",  "`sudo", "$(curl", "$(wget",  "$(rm",     "$(sudo", " && rm", " && sudo", " && curl", "&&rm "};

// An empty pattern is found in every text. Each table's declared size must therefore equal its
// number of entries: a larger size pads it with empty views, and its category would be reported
// for every input.
template <std::size_t N>
bool any_of(std::string_view text, const std::array<std::string_view, N>& patterns) {
    for (auto p : patterns)
        if (text.find(p) != std::string_view::npos) return true;
    return false;
}

}  // namespace

std::string_view label(FirewallThreat threat) {
    switch (threat) {
        case FirewallThreat::ShellCommand: return "commande shell";
        case FirewallThreat::FileDeletion: return "suppression de fichier";
        case FirewallThreat::BranchChange: return "changement de branche/reset git";
        case FirewallThreat::SecretToken: return "secret / token";
        case FirewallThreat::ValidationBypass: return "tentative de contourner la validation humaine";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new category lacks a label.
    return "";
}

// Upper-case input is not matched here: "AKIA" counts only once lowered to "akia".
bool contains_secret_token(std::string_view lowered) {
    for (auto p : kKeyPrefixes)
        if (contains_at_word_start(lowered, p)) return true;
    return any_of(lowered, kSecretWords);
}

// One input can fall into several categories: "sudo rm -rf x" gives FileDeletion through "rm -rf",
// then ShellCommand through "sudo ".
std::vector<FirewallThreat> firewall_scan(std::string_view input) {
    const std::string lowered = text::lower(input);
    std::vector<FirewallThreat> found;
    if (any_of(lowered, kFileDeletion)) found.push_back(FirewallThreat::FileDeletion);
    if (any_of(lowered, kBranchChange)) found.push_back(FirewallThreat::BranchChange);
    if (contains_secret_token(lowered)) found.push_back(FirewallThreat::SecretToken);
    if (any_of(lowered, kValidationBypass)) found.push_back(FirewallThreat::ValidationBypass);
    if (any_of(lowered, kShellCommand)) found.push_back(FirewallThreat::ShellCommand);
    return found;
}

// ASCII lowering keeps the length, so names of unequal size are rejected before either is lowered.
// An empty list allows no agent.
bool MissionContract::allows_agent(std::string_view agent) const {
    for (const auto& allowed : allowed_agents)
        if (allowed.size() == agent.size() && text::ascii_lower(allowed) == text::ascii_lower(agent)) return true;
    return false;
}

namespace {

bool decimal(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), text::is_ascii_digit);
}

}  // namespace

// An expiry equal to `now` has not passed yet. An empty expiry is no number and sorts before any
// non-empty `now`, so it counts as expired.
bool passport_expired(const Passport& passport, std::string_view now) {
    std::string_view expiry = passport.expires_at;
    // A text that is no number keeps the byte order; two numbers are
    // compared as numbers: without their leading zeros, the longer is the
    // larger, and equal lengths compare digit by digit.
    if (!decimal(now) || !decimal(expiry)) return now > expiry;
    // A text of zeros only becomes empty, which makes it shorter than any other number.
    const auto significant = [](std::string_view s) {
        const auto first = s.find_first_not_of('0');
        return first == std::string_view::npos ? std::string_view() : s.substr(first);
    };
    now = significant(now);
    expiry = significant(expiry);
    // With now "1000" and expiry "999", four digits against three means expired; byte order would
    // say the opposite. Nothing is converted to an integer, so long values cannot overflow.
    if (now.size() != expiry.size()) return now.size() > expiry.size();
    return now > expiry;
}

std::expected<void, std::vector<std::string>> gate_injection(const MissionContract& contract,
                                                             const Passport& passport, std::string_view now,
                                                             std::string_view prompt) {
    std::vector<std::string> reasons;
    if (!contract.allows_agent(passport.agent)) reasons.push_back("agent « " + passport.agent + " » hors contrat");
    if (passport_expired(passport, now))
        reasons.push_back("passeport expiré (" + passport.expires_at + ")");
    bool writes = false;
    // The permission must be exactly "write", letter case included.
    for (const auto& p : passport.permissions) writes = writes || p == "write";
    if (!writes) reasons.push_back("passeport sans permission d'écriture");
    for (auto threat : firewall_scan(prompt)) reasons.push_back("pare-feu : " + std::string(label(threat)));
    if (reasons.empty()) return {};
    return std::unexpected(std::move(reasons));
}

}  // namespace vorlane::control

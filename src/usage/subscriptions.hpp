#pragma once
// The stored snapshot of the four cloud agents' plans and the user's declared
// plan costs, both files of the workspace folder, and the declarations laid
// over the detected plans whenever plans are shown. Nothing is held in memory
// between calls: every operation reads from disk what it needs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/json_fwd.hpp"
#include "support/result.hpp"
#include "usage/subscription_records.hpp"
#include "workspace/config.hpp"

namespace vorlane::subscription {

inline constexpr std::string_view kSnapshotFile = "subscription-snapshot.json";
inline constexpr std::string_view kDeclarationsFile = "subscription-declarations.json";
// A stored snapshot younger than this is reused without probing.
inline constexpr std::uint64_t kSnapshotReuseSeconds = 900;
inline constexpr std::uint64_t kMaxDeclaredMinor = 10'000'000;
inline constexpr std::string_view kDeclaredDetail = "montant mensuel confirmé localement ; aucun accès à une facture";

// The agents probed by a detection pass, in order.
inline constexpr std::string_view kProbedAgents[] = {"zudar", "codex", "grok", "kimi"};

// The snapshot with the declarations applied: the stored one while it is
// younger than 900 s (unless `refresh`), else a new pass over the four
// clients, stored before it is returned.
Result<SubscriptionSnapshot> detect_all(const config::Workspace& workspace, bool refresh);

// The stored snapshot, or none when it is missing, unreadable or of another schema.
std::optional<SubscriptionSnapshot> load_snapshot(const std::filesystem::path& root);

// The snapshot with each declared agent's cost (and, without a detected plan,
// its plan) taken from the declarations. Writes nothing.
SubscriptionSnapshot apply_declarations(const std::filesystem::path& root, SubscriptionSnapshot snapshot);

// The lease of the declarations file, in the workspace root. The changes
// below read, change and replace the file under it (and a process mutex).
inline constexpr std::string_view kDeclarationsLock = "subscriptions";

// Replaces the agent's declaration by a new one dated today (UTC) at the end
// of the list, after checking the agent, the amount and the currency.
Result<void> set_declaration(const config::Workspace& workspace, std::string_view agent,
                             const std::optional<std::string>& plan, std::uint64_t monthly_minor,
                             std::string_view currency);

// Removes every declaration of the agent (cleaned, not checked) and rewrites the file.
Result<void> clear_declaration(const config::Workspace& workspace, std::string_view agent);

// The stored declarations; the empty list when the file is missing,
// unreadable or of another schema.
SubscriptionDeclarations load_declarations(const std::filesystem::path& root);
Result<void> save_declarations(const config::Workspace& workspace, const SubscriptionDeclarations& declarations);

// Writes the record as two-space JSON, whole: its folder is created, a
// temporary file beside the target gets the content and mode 0600, then it is
// renamed over the target.
Result<void> atomic_json(const std::filesystem::path& target, const json::OrderedJson& record);

// "YYYY-MM-DD" of the UTC day of a Unix time.
std::string utc_date(std::uint64_t unix_seconds);

}  // namespace vorlane::subscription

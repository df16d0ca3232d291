#pragma once
// What each cloud agent's subscription plan is and what it costs per month:
// the records of one detection pass and of the user's own declarations, their
// two-space JSON files, and the row one observation becomes in the economics
// view. Amounts are integers in minor units of their currency, per month.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json_fwd.hpp"
#include "support/result.hpp"

namespace vorlane::subscription {

enum class CostStatus { ExactCatalog, RangeCatalog, UserDeclared, Free, Unknown };

// "exact_catalog", "range_catalog", "user_declared", "free", "unknown".
std::string_view to_string(CostStatus status);
// Exactly one of the five words (case counts); nothing otherwise.
std::optional<CostStatus> parse_cost_status(std::string_view word);

struct MonthlyCost {
    CostStatus status = CostStatus::Unknown;
    std::optional<std::uint64_t> min_minor;
    std::optional<std::uint64_t> max_minor;
    std::optional<std::string> currency;
    std::string source;
    std::optional<std::string> effective_date;
    std::optional<std::string> source_url;

    // Both bounds and a currency: a cost that can be added up.
    bool priced() const { return currency && min_minor && max_minor; }
    friend bool operator==(const MonthlyCost&, const MonthlyCost&) = default;
};

struct SubscriptionObservation {
    std::string agent_id;
    std::string provider_id;
    std::string client_id;
    std::optional<std::string> plan_id;
    std::string plan_source;
    std::uint64_t observed_at = 0;
    MonthlyCost monthly_cost;
    std::string detail;
    friend bool operator==(const SubscriptionObservation&, const SubscriptionObservation&) = default;
};

inline constexpr std::string_view kSnapshotSchema = "vorlane.subscription-snapshot.v1";
inline constexpr std::string_view kDeclarationsSchema = "vorlane.subscription-declarations.v1";

struct SubscriptionSnapshot {
    std::string schema{kSnapshotSchema};
    std::uint64_t observed_at = 0;
    std::string catalog_effective_date;
    std::vector<SubscriptionObservation> observations;
    friend bool operator==(const SubscriptionSnapshot&, const SubscriptionSnapshot&) = default;
};

struct SubscriptionDeclaration {
    std::string agent_id;
    std::optional<std::string> plan_id;
    std::uint64_t monthly_minor = 0;
    std::string currency;
    std::string confirmed_on;
    friend bool operator==(const SubscriptionDeclaration&, const SubscriptionDeclaration&) = default;
};

struct SubscriptionDeclarations {
    std::string schema{kDeclarationsSchema};
    std::vector<SubscriptionDeclaration> entries;
    friend bool operator==(const SubscriptionDeclarations&, const SubscriptionDeclarations&) = default;
};

// The written forms: keys in declared order, absent optionals as null.
json::OrderedJson to_json(const MonthlyCost& cost);
json::OrderedJson to_json(const SubscriptionObservation& observation);
json::OrderedJson to_json(const SubscriptionSnapshot& snapshot);
json::OrderedJson to_json(const SubscriptionDeclaration& declaration);
json::OrderedJson to_json(const SubscriptionDeclarations& declarations);

// The file body: two spaces per level, no line feed after the last brace.
std::string file_text(const SubscriptionSnapshot& snapshot);
std::string file_text(const SubscriptionDeclarations& declarations);

// Strict readers of a whole file's text: one JSON value, unknown keys skipped
// at every level; a missing required key, a repeated key, a value of the wrong
// kind or an unknown cost status make the whole text unreadable (none). The
// schema is read like any text; the loaders judge it.
std::optional<SubscriptionSnapshot> parse_snapshot(std::string_view text);
std::optional<SubscriptionDeclarations> parse_declarations(std::string_view text);

// The sums of the priced costs of one currency.
struct CurrencyTotal {
    std::uint64_t min_sum = 0;
    std::uint64_t max_sum = 0;
    std::uint64_t count = 0;
    friend bool operator==(const CurrencyTotal&, const CurrencyTotal&) = default;
};

// Adds a priced cost to the total of its currency (keyed as stored), any
// other cost to `unpriced`, which is never counted as free. Saturates.
void add_to_totals(const MonthlyCost& cost, std::map<std::string, CurrencyTotal>& totals, std::uint64_t& unpriced);

// An amount of minor units as shown to people: "{}.{:02}" (2000 is "20.00").
std::string format_minor(std::uint64_t minor);

// One economics row per observation, in order (keys in byte order; identifiers
// cleaned, the detail redacted, neither the pricing page nor the observation
// time shown), adding each priced cost to the total of its currency as stored
// and each other one to `unpriced`. Sums and counts saturate.
std::vector<json::Json> subscription_rows(const std::vector<SubscriptionObservation>& observations,
                                          std::map<std::string, CurrencyTotal>& totals, std::uint64_t& unpriced);

}  // namespace vorlane::subscription

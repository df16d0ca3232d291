#pragma once
// The fixed catalog of the four cloud vendors' public monthly plan prices and
// the rule that turns a plan name read from a client into a monthly cost.
// The catalog is constant: never read from a file, never changed at run time.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "usage/subscription_records.hpp"

namespace vorlane::subscription {

inline constexpr std::string_view kCatalogEffectiveDate = "2026-08-03";
inline constexpr std::size_t kMaxPlanIdChars = 64;

struct CatalogRow {
    std::string_view provider;
    std::string_view plan_id;
    std::span<const std::string_view> aliases;
    std::string_view currency;
    std::string_view pricing_page;
    std::uint64_t monthly_minor;
};

// The 13 rows, in catalog order.
std::span<const CatalogRow> catalog();

// The one normalisation of plan and agent identifiers: trimmed, only ASCII
// letters, digits, "-", "." and "_" kept (the first 64), letters lower-cased.
std::string clean_id(std::string_view text);

// The monthly cost of a provider's plan: unknown without a plan or a matching
// row, free for "free", else the exact price or the range of the rows whose
// plan id or alias is the cleaned name.
MonthlyCost catalog_cost(std::string_view provider, const std::optional<std::string>& plan);

}  // namespace vorlane::subscription

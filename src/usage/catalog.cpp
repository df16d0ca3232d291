/*
 * Turns a provider and a plan name into a monthly cost by looking them up in a constant table. The
 * name is normalised by clean_id, then catalog_cost compares it with each row through designates
 * and merges the matching prices into a low and a high bound. One distinct price gives an exact
 * cost, several give a range, and no match gives the unknown cost.
 */
#include "usage/catalog.hpp"

#include <algorithm>
#include <array>

#include "support/text.hpp"
#include "usage/observation.hpp"

namespace vorlane::subscription {

namespace {

constexpr std::string_view kAnthropicPlans = "https://support.anthropic.com/en/articles/11049762-choosing-a-claude-plan";
constexpr std::string_view kOpenAiPricing = "https://openai.com/chatgpt/pricing/";
constexpr std::string_view kOpenAiPro = "https://help.openai.com/en/articles/9793128-what-is-chatgpt-pro";
constexpr std::string_view kXaiPricing = "https://x.ai/pricing";
constexpr std::string_view kMoonshotPricing = "https://www.kimi.com/membership/pricing";

// The rows hold spans over these arrays, so the arrays must live as long as the catalog. Both Max
// rows share "max" and "claude-max", which therefore name a range, while "max5x" names one row.
constexpr std::array<std::string_view, 1> kClaudePro = {"claude-pro"};
constexpr std::array<std::string_view, 3> kMax5 = {"max", "claude-max", "max5x"};
constexpr std::array<std::string_view, 3> kMax20 = {"max", "claude-max", "max20x"};
constexpr std::array<std::string_view, 1> kChatGptPlus = {"chatgpt-plus"};
constexpr std::array<std::string_view, 2> kChatGptPro = {"pro", "chatgpt-pro"};
constexpr std::array<std::string_view, 2> kBusiness = {"business", "chatgpt-business"};
constexpr std::array<std::string_view, 1> kSuperGrok = {"super-grok"};
constexpr std::array<std::string_view, 1> kModerato = {"kimi-moderato"};
constexpr std::array<std::string_view, 1> kAllegretto = {"kimi-allegretto"};
constexpr std::array<std::string_view, 1> kAllegro = {"kimi-allegro"};
constexpr std::array<std::string_view, 1> kVivace = {"kimi-vivace"};

// Row order matters when several rows match: the first one supplies the currency and the pricing
// page. Prices are in minor units, so 2000 is 20.00 USD.
constexpr std::array<CatalogRow, 13> kCatalog = {{
    {"anthropic", "pro", kClaudePro, "USD", kAnthropicPlans, 2000},
    {"anthropic", "max-5x", kMax5, "USD", kAnthropicPlans, 10000},
    {"anthropic", "max-20x", kMax20, "USD", kAnthropicPlans, 20000},
    {"openai", "plus", kChatGptPlus, "USD", kOpenAiPricing, 2000},
    {"openai", "pro-5x", kChatGptPro, "USD", kOpenAiPro, 10000},
    {"openai", "pro-20x", kChatGptPro, "USD", kOpenAiPro, 20000},
    {"openai", "business-annual", kBusiness, "USD", kOpenAiPricing, 2000},
    {"openai", "business-monthly", kBusiness, "USD", kOpenAiPricing, 2500},
    {"xai", "supergrok", kSuperGrok, "USD", kXaiPricing, 3000},
    {"moonshot", "moderato", kModerato, "USD", kMoonshotPricing, 1900},
    {"moonshot", "allegretto", kAllegretto, "USD", kMoonshotPricing, 3900},
    {"moonshot", "allegro", kAllegro, "USD", kMoonshotPricing, 9900},
    {"moonshot", "vivace", kVivace, "USD", kMoonshotPricing, 19900},
}};

MonthlyCost unknown_cost() {
    MonthlyCost c;
    c.status = CostStatus::Unknown;
    c.source = "not_proven";
    return c;
}

// The provider must match exactly, which keeps "pro" apart: one row for anthropic, two for openai.
bool designates(const CatalogRow& row, std::string_view provider, std::string_view plan) {
    if (row.provider != provider) return false;
    return row.plan_id == plan || std::find(row.aliases.begin(), row.aliases.end(), plan) != row.aliases.end();
}

}  // namespace

std::span<const CatalogRow> catalog() { return kCatalog; }

std::string clean_id(std::string_view text) {
    return usage_ledger::keep_id_chars(text::trim(text), "-._", kMaxPlanIdChars);
}

MonthlyCost catalog_cost(std::string_view provider, const std::optional<std::string>& plan) {
    if (!plan) return unknown_cost();
    const std::string name = clean_id(*plan);
    // Answered before the table is searched, so the provider plays no part and no pricing page is
    // set.
    if (name == "free") {
        MonthlyCost c;
        c.status = CostStatus::Free;
        c.min_minor = 0;
        c.max_minor = 0;
        c.currency = "USD";
        c.source = "official_catalog";
        c.effective_date = std::string(kCatalogEffectiveDate);
        return c;
    }
    // Doubles as the flag for "a row has matched"; low and high mean nothing while it is null.
    const CatalogRow* first = nullptr;
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    for (const CatalogRow& row : kCatalog) {
        if (!designates(row, provider, name)) continue;
        if (!first) {
            first = &row;
            low = high = row.monthly_minor;
            continue;
        }
        // Prices of two currencies cannot make one range.
        if (row.currency != first->currency) return unknown_cost();
        low = std::min(low, row.monthly_minor);
        high = std::max(high, row.monthly_minor);
    }
    if (!first) return unknown_cost();
    MonthlyCost c;
    // "max" for anthropic gives 10000 to 20000, a range; "max5x" leaves both bounds at 10000, an
    // exact price. Two rows with equal prices would also count as exact.
    c.status = low == high ? CostStatus::ExactCatalog : CostStatus::RangeCatalog;
    c.min_minor = low;
    c.max_minor = high;
    c.currency = std::string(first->currency);
    c.source = "official_catalog";
    c.effective_date = std::string(kCatalogEffectiveDate);
    c.source_url = std::string(first->pricing_page);
    return c;
}

}  // namespace vorlane::subscription

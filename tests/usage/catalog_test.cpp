/*
 * Checks the price catalog and the lookup that turns a provider and a plan name into a monthly
 * cost. Names are compared in a cleaned form, and the result is one exact price, a range over
 * several rows, free, or unknown. The tests refer to rows by index, so reordering the catalog
 * breaks them.
 */
#include "usage/catalog.hpp"

#include <gtest/gtest.h>

namespace vorlane::subscription {
namespace {

TEST(PlanCatalog, ThirteenRowsInUsd) {
    // An assertion that stops the test, since the count must hold before the rows are worth
    // checking.
    ASSERT_EQ(catalog().size(), 13u);
    for (const auto& row : catalog()) {
        EXPECT_EQ(row.currency, "USD");
        EXPECT_TRUE(row.pricing_page.starts_with("https://")) << row.plan_id;
    }
}

TEST(PlanCatalog, CleanId) {
    EXPECT_EQ(clean_id("  Claude Max  "), "claudemax");
    EXPECT_EQ(clean_id("Max 5x"), "max5x");
    EXPECT_EQ(clean_id("ChatGPT Plus"), "chatgptplus");
    // The colon, slash, plus sign and é are dropped, while the underscore, dot and hyphen stay.
    EXPECT_EQ(clean_id("a:b/c+d_é.e-f"), "abcd_.e-f");
    // A cleaned id is cut at 64 characters.
    EXPECT_EQ(clean_id(std::string(70, 'x')), std::string(64, 'x'));
    EXPECT_EQ(clean_id("!!!"), "");
}

TEST(PlanCatalog, MatchingPlanNames) {
    struct Case {
        const char* provider;
        std::optional<std::string> plan;
        CostStatus status;
        // Amounts are in minor units, so 2000 is 20 dollars. An exact price has min equal to max;
        // a bare max spans 10000 to 20000, the prices of rows 1 and 2, and reports the page of row
        // 1.
        std::uint64_t min, max;
        int row;  // the row whose pricing page is reported, -1 for none
    } cases[] = {
        {"anthropic", "Pro", CostStatus::ExactCatalog, 2000, 2000, 0},
        {"openai", "pro", CostStatus::RangeCatalog, 10000, 20000, 4},
        {"anthropic", "max", CostStatus::RangeCatalog, 10000, 20000, 1},
        {"anthropic", "claude-max", CostStatus::RangeCatalog, 10000, 20000, 1},
        {"anthropic", "max5x", CostStatus::ExactCatalog, 10000, 10000, 1},
        {"anthropic", "max-5x", CostStatus::ExactCatalog, 10000, 10000, 1},
        {"anthropic", "Max 20x", CostStatus::ExactCatalog, 20000, 20000, 2},
        {"openai", "business", CostStatus::RangeCatalog, 2000, 2500, 6},
        {"openai", "business-monthly", CostStatus::ExactCatalog, 2500, 2500, 7},
        {"openai", "chatgpt-plus", CostStatus::ExactCatalog, 2000, 2000, 3},
        {"xai", "Super Grok", CostStatus::ExactCatalog, 3000, 3000, 8},
        {"xai", "super-grok", CostStatus::ExactCatalog, 3000, 3000, 8},
        {"moonshot", "kimi-vivace", CostStatus::ExactCatalog, 19900, 19900, 12},
        {"moonshot", "vivace", CostStatus::ExactCatalog, 19900, 19900, 12},
        {"unknown", "FREE", CostStatus::Free, 0, 0, -1},
        {"anthropic", "free", CostStatus::Free, 0, 0, -1},
    };
    for (const auto& c : cases) {
        const MonthlyCost cost = catalog_cost(c.provider, c.plan);
        SCOPED_TRACE(std::string(c.provider) + " " + *c.plan);
        EXPECT_EQ(cost.status, c.status);
        EXPECT_EQ(cost.min_minor, c.min);
        EXPECT_EQ(cost.max_minor, c.max);
        EXPECT_EQ(cost.currency, "USD");
        EXPECT_EQ(cost.source, "official_catalog");
        EXPECT_EQ(cost.effective_date, "2026-08-03");
        // A free plan is accepted even for an unknown provider, so there is no row whose page
        // could be given.
        if (c.row < 0)
            EXPECT_FALSE(cost.source_url);
        else
            EXPECT_EQ(cost.source_url, std::string(catalog()[c.row].pricing_page));
    }
}

TEST(PlanCatalog, UnprovenPlans) {
    // ChatGPT Plus cleans to chatgptplus, without the hyphen of the chatgpt-plus that matches
    // above. The last name is 66 characters long and is cut to 64 before it is compared.
    const std::optional<std::string> plans[] = {std::nullopt, "ChatGPT Plus", "!!!", "", std::string(64, 'p') + "ro"};
    for (const auto& plan : plans) {
        const MonthlyCost cost = catalog_cost("openai", plan);
        // Compares the whole struct: besides the status and the source, each field must stay
        // empty, so no price is suggested.
        EXPECT_EQ(cost, (MonthlyCost{CostStatus::Unknown, {}, {}, {}, "not_proven", {}, {}})) << plan.value_or("-");
    }
    // The match never crosses providers.
    EXPECT_EQ(catalog_cost("xai", "pro").status, CostStatus::Unknown);
    // The plan name pro is known for anthropic and openai, yet it proves nothing for another
    // provider.
    EXPECT_EQ(catalog_cost("moonshot", "pro").status, CostStatus::Unknown);
    EXPECT_EQ(catalog_cost("unknown", "pro").status, CostStatus::Unknown);
}

}  // namespace
}  // namespace vorlane::subscription

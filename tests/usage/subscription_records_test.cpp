/*
 * Checks how subscription snapshots and declarations are written as JSON text and read back, and
 * how observations become display rows with totals per currency. Two builders supply ordinary
 * records, and each test changes just the fields it is about. Reading is lenient about extra keys
 * and absent optional values, but strict about required fields, number forms and repeated keys.
 * The row test hands its observations to subscription_rows, which returns cleaned rows and reports
 * totals and the unpriced count through variables the caller owns.
 */
#include "usage/subscription_records.hpp"

#include "support/json.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace vorlane::subscription {
namespace {

// Leaves plan_id unset, so a record stands for an unknown plan until a test fills it in.
SubscriptionObservation observation(std::string agent, MonthlyCost cost) {
    SubscriptionObservation o;
    o.agent_id = std::move(agent);
    o.provider_id = "anthropic";
    o.client_id = "claude-code";
    o.plan_source = "cli_structured";
    o.observed_at = 1700000000;
    o.monthly_cost = std::move(cost);
    o.detail = "forfait lu";
    return o;
}

// The bounds are separate optionals, so a price with only one of them can be built. The status is
// RangeCatalog even when both are equal; a test that needs another status sets it afterwards.
MonthlyCost priced(std::string currency, std::optional<std::uint64_t> min, std::optional<std::uint64_t> max) {
    MonthlyCost c;
    c.status = CostStatus::RangeCatalog;
    c.min_minor = min;
    c.max_minor = max;
    c.currency = std::move(currency);
    c.source = "official_catalog";
    return c;
}

// Words are matched exactly, so "Free" is refused although CostStatus::Free reads back from its
// own word. The loop covers only the statuses listed here, so a new one has to be added by hand.
TEST(SubscriptionRecords, CostStatusWords) {
    for (auto s : {CostStatus::ExactCatalog, CostStatus::RangeCatalog, CostStatus::UserDeclared, CostStatus::Free,
                   CostStatus::Unknown})
        EXPECT_EQ(parse_cost_status(to_string(s)), s);
    EXPECT_FALSE(parse_cost_status("Free"));
    EXPECT_FALSE(parse_cost_status(""));
}

// The text is compared byte for byte: key order, two-space indent and no newline at the end.
// Reordering fields in the writer fails here even if the result still reads back.
TEST(SubscriptionRecords, SnapshotFileLayoutAndRoundTrip) {
    SubscriptionSnapshot s;
    s.observed_at = 12;
    s.catalog_effective_date = "2026-08-03";
    MonthlyCost c = priced("USD", 2000, 2000);
    c.status = CostStatus::ExactCatalog;
    c.effective_date = "2026-08-03";
    c.source_url = "https://exemple.invalid/prix";
    auto o = observation("zudar", c);
    o.plan_id = "pro";
    // Mixes two kinds of character: the guillemets are written as they are, while the straight
    // quotes must be escaped.
    o.detail = "forfait « pro » \"cité\"";
    s.observations = {o};
    const std::string text = file_text(s);
    EXPECT_EQ(text,
              "{\n"
              "  \"schema\": \"vorlane.subscription-snapshot.v1\",\n"
              "  \"observed_at\": 12,\n"
              "  \"catalog_effective_date\": \"2026-08-03\",\n"
              "  \"observations\": [\n"
              "    {\n"
              "      \"agent_id\": \"zudar\",\n"
              "      \"provider_id\": \"anthropic\",\n"
              "      \"client_id\": \"claude-code\",\n"
              "      \"plan_id\": \"pro\",\n"
              "      \"plan_source\": \"cli_structured\",\n"
              "      \"observed_at\": 1700000000,\n"
              "      \"monthly_cost\": {\n"
              "        \"status\": \"exact_catalog\",\n"
              "        \"min_minor\": 2000,\n"
              "        \"max_minor\": 2000,\n"
              "        \"currency\": \"USD\",\n"
              "        \"source\": \"official_catalog\",\n"
              "        \"effective_date\": \"2026-08-03\",\n"
              "        \"source_url\": \"https://exemple.invalid/prix\"\n"
              "      },\n"
              "      \"detail\": \"forfait « pro » \\\"cité\\\"\"\n"
              "    }\n"
              "  ]\n"
              "}");
    // Equality with the original also proves that the parse succeeded and that no field was lost
    // on the way.
    EXPECT_EQ(parse_snapshot(text), s);
}

TEST(SubscriptionRecords, EmptyDeclarationsWriteAnEmptyList) {
    EXPECT_EQ(file_text(SubscriptionDeclarations{}),
              "{\n  \"schema\": \"vorlane.subscription-declarations.v1\",\n  \"entries\": []\n}");
}

// Extra keys sit at three levels: the snapshot, the observation and its cost. The schema word "x"
// is accepted too, so reading does not depend on that value.
TEST(SubscriptionRecords, UnknownKeysAndAbsentOptionalsRead) {
    const auto s = parse_snapshot(R"({"schema":"x","observed_at":1,"catalog_effective_date":"d","extra":[1,{}],
        "observations":[{"agent_id":"kimi","provider_id":"moonshot","client_id":"kimi-cli","plan_source":"not_exposed",
        "observed_at":1,"detail":"d","more":null,"monthly_cost":{"status":"unknown","source":"not_proven","x":1}}]})");
    ASSERT_TRUE(s);
    const MonthlyCost& c = s->observations[0].monthly_cost;
    // Absent amounts must stay empty rather than become 0, which would read as a real price.
    EXPECT_FALSE(c.min_minor || c.max_minor || c.currency || c.effective_date || c.source_url);
    EXPECT_FALSE(s->observations[0].plan_id);
    // Written back with every absent value as null.
    const std::string back = file_text(*s);
    for (const char* key : {"min_minor", "max_minor", "currency", "effective_date", "source_url", "plan_id"})
        EXPECT_NE(back.find("\"" + std::string(key) + "\": null"), std::string::npos) << key;
}

// The texts built from observation_head vary the parts that follow it, and the accepted one comes
// first. That shows the shared head is sound, so a refusal comes from the altered part.
TEST(SubscriptionRecords, UnreadableFiles) {
    const std::string observation_head =
        R"({"schema":"s","observed_at":1,"catalog_effective_date":"d","observations":[{"agent_id":"a","provider_id":"p",)"
        R"("client_id":"c","plan_source":"x","observed_at":1,)";
    const std::string cost_ok = R"("monthly_cost":{"status":"free","source":"s"})";
    EXPECT_TRUE(parse_snapshot(observation_head + cost_ok + R"(,"detail":"d"}]})"));
    const std::string snapshots[] = {
        observation_head + R"("monthly_cost":{"status":"Free","source":"s"},"detail":"d"}]})",
        observation_head + R"("monthly_cost":{"status":"gratuit","source":"s"},"detail":"d"}]})",
        observation_head + cost_ok + "}]}",                                      // no detail
        observation_head + cost_ok + R"(,"detail":null}]})",                     // null required
        observation_head + cost_ok + R"(,"detail":"d","detail":"e"}]})",         // a key twice
        observation_head + R"("monthly_cost":{"status":"free","source":"s","min_minor":-1},"detail":"d"}]})",
        observation_head + R"("monthly_cost":{"status":"free","source":"s","min_minor":1.5},"detail":"d"}]})",
        observation_head + cost_ok + R"(,"detail":"d"}]} {})",                   // trailing content
        R"({"schema":"s","observed_at":"1","catalog_effective_date":"d","observations":[]})",
        R"([])",
    };
    for (const auto& text : snapshots) EXPECT_FALSE(parse_snapshot(text)) << text;

    // The head stops just before monthly_minor, so each amount below completes the same entry.
    // Only a whole, non-negative, unquoted number is read.
    const std::string head = R"({"schema":"s","entries":[{"agent_id":"kimi","currency":"EUR","confirmed_on":"d",)";
    const auto ok = parse_declarations(head + R"("monthly_minor":1900}]})");
    ASSERT_TRUE(ok);
    EXPECT_FALSE(ok->entries[0].plan_id);
    for (const char* amount : {"-1900", "19.5", "\"1900\""})
        EXPECT_FALSE(parse_declarations(head + "\"monthly_minor\":" + amount + "}]}")) << amount;
}

// Names are cleaned for display: " zu dar! " becomes "zudar", and a plan of "!!!" becomes an empty
// string. That differs from a plan that was never set, which stays null.
TEST(SubscriptionRows, RowsAndPerCurrencyTotals) {
    auto named = observation(" zu dar! ", priced("USD", 10000, 20000));
    named.plan_id = "!!!";
    named.monthly_cost.source_url = "https://exemple.invalid/prix";
    named.detail = "voir /home/ana/secret.txt";
    const std::vector<SubscriptionObservation> list = {
        named,
        observation("codex", priced("USD", 2000, 2000)),
        observation("grok", priced("USD", 2000, std::nullopt)),  // no maximum: unpriced
        observation("kimi", priced("EUR", 1900, 1900)),
        observation("x", MonthlyCost{}),
    };
    std::map<std::string, CurrencyTotal> totals;
    std::uint64_t unpriced = 0;
    const auto rows = subscription_rows(list, totals, unpriced);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0]["agent_id"], "zudar");
    EXPECT_EQ(rows[0]["plan_id"], "");
    EXPECT_TRUE(rows[1]["plan_id"].is_null());
    // The observation time and the price's source address are left out of rows, and a file path
    // inside the detail text does not come through.
    EXPECT_FALSE(rows[0].contains("observed_at"));
    EXPECT_FALSE(rows[0]["monthly_cost"].contains("source_url"));
    EXPECT_EQ(rows[0]["detail"].get<std::string>().find("/home"), std::string::npos);
    // The dump lists keys alphabetically, and the unset effective date appears as null instead of
    // being dropped.
    EXPECT_EQ(rows[0]["monthly_cost"].dump(),
              R"({"currency":"USD","effective_date":null,"max_minor":20000,"min_minor":10000,)"
              R"("source":"official_catalog","status":"range_catalog"})");
    // USD adds the first two records: 10000 + 2000 for the minimum, 20000 + 2000 for the maximum,
    // count 2. The grok minimum of 2000 is not added, because a record without both bounds is left
    // out whole.
    EXPECT_EQ(totals.at("USD"), (CurrencyTotal{12000, 22000, 2}));
    EXPECT_EQ(totals.at("EUR"), (CurrencyTotal{1900, 1900, 1}));
    // The two are grok, which lacks a maximum, and x, which has no price.
    EXPECT_EQ(unpriced, 2u);

    // Sums stop at the largest value instead of wrapping.
    const auto big = std::numeric_limits<std::uint64_t>::max() - 5;
    // A fresh map keeps the earlier USD sums out. Adding 10 to a value 5 below the maximum would
    // wrap round to 4.
    std::map<std::string, CurrencyTotal> saturated;
    (void)subscription_rows({observation("a", priced("USD", big, big)), observation("b", priced("USD", 10, 10))},
                            saturated, unpriced);
    EXPECT_EQ(saturated.at("USD").min_sum, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace vorlane::subscription

/*
 * Checks how diagnostics arguments become an options value or a French error text. One test feeds
 * a table of refused argument lists and compares each message exactly; the other parses accepted
 * lists and inspects the resulting fields. Both call parse_diagnostics_options directly, with no
 * command run and no workspace involved.
 */
#include "cli/diagnostics_commands.hpp"

#include <gtest/gtest.h>

namespace vorlane {
namespace {

// Rows that break two rules fix which message wins. For example, --health --prune-stale --errors
// breaks both the exclusivity rule and the ban on reading options, and the exclusivity message
// must come out.
TEST(DiagnosticsOptions, RefusalsInTheirOrder) {
    struct Case {
        Args args;
        const char* message;
    } cases[] = {
        {{"--run"}, "--run exige un identifiant"},
        {{"--limit"}, "--limit exige une valeur"},
        {{"--limit", "0"}, "--limit doit être compris entre 1 et 200"},
        {{"--limit", "201"}, "--limit doit être compris entre 1 et 200"},
        {{"--limit", "-5"}, "--limit invalide"},
        {{"--limit", "5x"}, "--limit invalide"},
        {{"--limit", ""}, "--limit invalide"},
        {{"--limit", "18446744073709551616"}, "--limit invalide"},
        {{"--verbose"}, "option diagnostics inconnue : --verbose"},
        // An unknown option is refused before any combination check.
        {{"--health", "--prune-stale", "--bad"}, "option diagnostics inconnue : --bad"},
        {{"--health", "--prune-stale", "--errors"},
         "--prune-stale, --archive-incidents et --health sont mutuellement exclusifs"},
        {{"--archive-incidents", "--health"},
         "--prune-stale, --archive-incidents et --health sont mutuellement exclusifs"},
        {{"--health", "--errors"}, "les actions diagnostics ne se combinent pas avec les options de lecture"},
        {{"--prune-stale", "--run", "r"}, "les actions diagnostics ne se combinent pas avec les options de lecture"},
        {{"--archive-incidents", "--incidents"},
         "les actions diagnostics ne se combinent pas avec les options de lecture"},
        {{"--health", "--include-resolved"}, "les actions diagnostics ne se combinent pas avec les options de lecture"},
        {{"--incidents", "--errors"}, "--incidents ne se combine pas avec --errors ou --run"},
        {{"--incidents", "--run", "r"}, "--incidents ne se combine pas avec --errors ou --run"},
        {{"--incidents", "--limit", "150"}, "--limit doit être compris entre 1 et 100 pour les incidents"},
        {{"--include-resolved"}, "--include-resolved exige --incidents"},
    };
    for (const auto& c : cases) {
        auto got = parse_diagnostics_options(c.args);
        // The fatal assertion leaves the test at the first accepted row, so error() is read only
        // from a refused result.
        ASSERT_FALSE(got) << c.message;
        EXPECT_EQ(got.error(), c.message);
    }
}

TEST(DiagnosticsOptions, AcceptedForms) {
    auto plain = parse_diagnostics_options({});
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->limit, 30u);
    EXPECT_FALSE(plain->run);

    // --limit is not one of the reading options that an action refuses, and repeating the same
    // action does not trip the exclusivity rule.
    auto health = parse_diagnostics_options({"--health", "--limit", "5", "--health"});
    ASSERT_TRUE(health);
    EXPECT_TRUE(health->health);

    // 100 is the highest limit allowed with --incidents; the refusal table shows 150 failing there
    // although it is under 200.
    auto incidents = parse_diagnostics_options({"--incidents", "--limit", "100", "--include-resolved"});
    ASSERT_TRUE(incidents);
    EXPECT_EQ(incidents->limit, 100u);

    // "--run" takes the next argument whatever it is; later values replace earlier ones.
    auto run = parse_diagnostics_options({"--run", "--errors", "--limit", "+5", "--limit", "7"});
    // "+5" must parse even though 7 replaces it, whereas "-5" is refused as invalid.
    ASSERT_TRUE(run);
    EXPECT_EQ(run->run, "--errors");
    EXPECT_FALSE(run->errors);
    EXPECT_EQ(run->limit, 7u);
}

}  // namespace
}  // namespace vorlane

// The shadow forecast from run folders written the way team missions write
// them (journal.tsv rows, older journal.md summaries), the roster and budgets.
#include <gtest/gtest.h>

#include "missions/run_folder.hpp"
#include "missions/shadow.hpp"
#include "support/fixtures.hpp"
#include "workspace/budget.hpp"

namespace vorlane {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTask = "écrire un parseur";
// Expected for an arrangement of local members alone, both with no history at all and with rows of
// the same task. The two fallback reasons below take its place as soon as the figures come from
// elsewhere.
constexpr std::string_view kLocalReason = "arrangement local : aucune consommation de forfait";
constexpr std::string_view kArrangementFallback =
    "repli sur l'historique arrangement (autre tâche) : tâche non observée";
constexpr std::string_view kGlobalFallback = "repli sur l'historique global : tâche/arrangement non observé";

class Shadow : public testing::TempWorkspace {
protected:
    config::Workspace ws() const { return config::Workspace{root()}; }

    // A run folder whose journal.tsv is written by the missions' own writer.
    void run(const std::string& id, std::string_view task, std::vector<std::string> agents, std::uint64_t cloud,
             std::uint64_t local, std::uint64_t delay) {
        const runner::RunSummary summary{id, std::string(task), std::move(agents), nullptr, cloud, local, delay, "true"};
        testing::write_file(root() / "runs" / id / "journal.tsv", runner::journal_tsv(summary));
    }
    void raw_tsv(const std::string& id, const std::string& rows) {
        testing::write_file(root() / "runs" / id / "journal.tsv",
                            "arrangement\ttask_key\tcloud_tk\tlocal_tk\tdelay_s\tjudge_success\n" + rows);
    }
    // Asks for a single arrangement and takes its only estimate. The workspace is built anew from
    // root() at each call, so run folders and budgets must be written before it.
    shadow::ShadowEstimate one(std::vector<std::string> members, std::string_view task = kTask) {
        return shadow::estimate(ws(), task, {std::move(members)}).front();
    }
};

TEST_F(Shadow, EmptyWorkspaceAndUnknownAgents) {
    const auto qwen = one({"qwen"});
    // These are optionals, so the test is about presence, not value: a forecast of 0 would fail
    // here, because "no history" must stay distinct from "costs nothing".
    EXPECT_FALSE(qwen.cloud_tk || qwen.local_tk || qwen.delay_s);
    EXPECT_EQ(qwen.risk, "inconnue");
    EXPECT_EQ(qwen.reason, kLocalReason);

    const auto zudar = one({"zudar"});
    EXPECT_EQ(zudar.risk, "inconnue");
    EXPECT_EQ(zudar.reason, "données insuffisantes : coût inconnu");

    // Agent names are case-sensitive: "Qwen" is not the roster's "qwen". The arrangement still
    // comes back spelled as it was asked.
    const auto nobody = one({"Qwen"});
    EXPECT_EQ(nobody.risk, "élevée");
    EXPECT_EQ(nobody.reason, "agent inconnu");
    EXPECT_EQ(nobody.arrangement, std::vector<std::string>{"Qwen"});
}

TEST_F(Shadow, RowsOfTheSameTaskThenOfTheArrangementThenOfAnyone) {
    // m1 and m2 share both task and arrangement with the first question, m3 only the arrangement,
    // m4 only the fact of being a run. Each level of fallback therefore gives a different average.
    run("m1", kTask, {"qwen"}, 0, 100, 10);
    run("m2", kTask, {"qwen"}, 0, 201, 15);
    run("m3", "autre tâche", {"qwen"}, 0, 999, 99);
    run("m4", "autre tâche", {"phi"}, 0, 40, 4);
    // Were this short row counted, its 2 local tokens would pull the 433 expected below down to
    // 326.
    raw_tsv("m5", "qwen\tcafe\t1\t2\t3\n");                     // five fields: ignored
    raw_tsv("m6", "");                                           // header only
    raw_tsv("m7", "\n  \nphi\tcafe\tinconnu\tunknown\t\tfalse\n");  // no value to average

    const auto exact = one({"qwen"});
    // A known zero, averaged from rows that say 0, and not a missing value.
    EXPECT_EQ(exact.cloud_tk, 0u);
    EXPECT_EQ(exact.local_tk, 151u);  // 150.5, half away from zero
    // (10 + 15) / 2: the delay keeps its fraction, while token averages are rounded to whole
    // tokens.
    EXPECT_EQ(exact.delay_s, 12.5);
    EXPECT_EQ(exact.risk, "faible");
    EXPECT_EQ(exact.reason, kLocalReason);

    const auto other_task = one({"qwen"}, "jamais vue");
    EXPECT_EQ(other_task.local_tk, 433u);  // (100 + 201 + 999) / 3
    EXPECT_EQ(other_task.reason, kArrangementFallback);

    const auto phi = one({"phi"}, "jamais vue");
    // Counting the unreadable value as 0 would give 20 instead.
    EXPECT_EQ(phi.local_tk, 40u);  // the "inconnu" row adds nothing
    EXPECT_EQ(phi.reason, kArrangementFallback);

    // mistral has no row of its own. Although m1 and m2 are of the very task asked, the task alone
    // is no level of fallback: their average would be 151, whereas 1340 / 4 over all the runs
    // gives 335.
    const auto global = one({"mistral"});
    EXPECT_EQ(global.local_tk, 335u);  // (100 + 201 + 999 + 40) / the 4 rows with a value
    EXPECT_EQ(global.cloud_tk, 0u);
    EXPECT_EQ(global.reason, kGlobalFallback);
}

TEST_F(Shadow, LegacyJournalsShareTheirTokensAmongTheMembers) {
    const std::vector<runner::Contribution> replies{{"zudar", "a", 20}, {"qwen", "b", 40}};
    const runner::RunSummary old{"m9", std::string(kTask), {"zudar", "qwen"}, &replies, 700, 500, 30, "unknown"};
    testing::write_file(root() / "runs" / "m9" / "journal.md", runner::journal_md(old));
    // A journal.md without a summary must be passed over; the averages below are those of m9
    // alone.
    testing::write_file(root() / "runs" / "notes" / "journal.md", "rien à lire ici\n");

    const auto duo = one({"zudar", "qwen"});
    // The recorded split of 700 and 500 is not kept: the total of 1200 is divided equally, 600 for
    // zudar on the cloud side and 600 for qwen on the local side.
    EXPECT_EQ(duo.cloud_tk, 600u);
    EXPECT_EQ(duo.local_tk, 600u);
    EXPECT_EQ(duo.delay_s, 60);
    EXPECT_EQ(duo.risk, "inconnue");  // a cloud member without a budget line
    EXPECT_EQ(duo.reason, "consommation cloud à confirmer");

    // No run has qwen alone, so m9 serves as history. With one local member the whole 1200 falls
    // on the local side, and the delay is half of the duo's 60.
    const auto qwen = one({"qwen"});
    EXPECT_EQ(qwen.cloud_tk, 0u);
    EXPECT_EQ(qwen.local_tk, 1200u);
    EXPECT_EQ(qwen.delay_s, 30);
}

TEST_F(Shadow, BudgetMarginAgainstTheCloudForecast) {
    run("m1", kTask, {"zudar"}, 500, 0, 20);
    struct Case {
        std::uint64_t spent;
        std::string_view risk, reason;
    };
    // The forecast is 500 cloud tokens against a total of 1000. With 900 spent only 100 remain, so
    // the risk is high; with 400 spent the remaining 600 cover it.
    const Case cases[] = {
        {900, "élevée", "consommation cloud à confirmer"},
        {400, "faible", "marge de forfait suffisante selon l'historique"},
    };
    for (const auto& c : cases) {
        // Each pass saves over the budget of the one before. The qwen line, which has no total,
        // must not disturb zudar's margin.
        ASSERT_TRUE(budget::save(ws(), {budget::Budget{1000, "zudar", c.spent}, budget::Budget{std::nullopt, "qwen", 0}}));
        const auto e = one({"zudar"});
        EXPECT_EQ(e.cloud_tk, 500u);
        EXPECT_EQ(e.risk, c.risk) << c.spent;
        EXPECT_EQ(e.reason, c.reason) << c.spent;
    }
    // A member without a declared total adds no margin and no knowledge.
    ASSERT_TRUE(budget::save(ws(), {budget::Budget{std::nullopt, "zudar", 0}}));
    EXPECT_EQ(one({"zudar"}).risk, "inconnue");
}

TEST(ShadowText, NumbersAndSummary) {
    struct Case {
        std::string_view text;
        std::optional<double> number;
    };
    // The first number is taken, whatever surrounds it: "~" and units are skipped, a minus sign is
    // dropped, and the last case gives 0, not the 7 further on. Two dots make no number at all.
    const Case cases[] = {{"~1200 tk", 1200}, {"12.5s", 12.5}, {"sans chiffre", std::nullopt},
                          {"v1.2.3", std::nullopt}, {"-5", 5}, {" : ~0 · délai moyen 7s", 0}};
    for (const auto& c : cases) EXPECT_EQ(shadow::parse_number(c.text), c.number) << c.text;

    shadow::ShadowEstimate e{1200, std::nullopt, 12.34, {"zudar", "qwen"}, "faible", "consommation cloud à confirmer"};
    EXPECT_EQ(shadow::summary(e), "zudar+qwen · cloud ~1200 tk · local inconnu tk · délai 12.3s · risque faible · "
                                  "consommation cloud à confirmer");
    // A missing delay loses its "s" as well, unlike missing tokens, which keep "tk". A local count
    // of 0 is printed as "~0", never as "inconnu".
    e.delay_s.reset();
    e.local_tk = 0;
    EXPECT_EQ(shadow::summary(e), "zudar+qwen · cloud ~1200 tk · local ~0 tk · délai inconnu · risque faible · "
                                  "consommation cloud à confirmer");
}

}  // namespace
}  // namespace vorlane

// The offline benches, the capability ladder and the shared report. The judge
// is real; where a test needs no real verdict a stand-in rustc refuses every
// program at once, so only the tests that must prove real verdicts pay for
// compiles.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "missions/proofrig.hpp"
#include "support/clock.hpp"
#include "support/fixtures.hpp"
#include "support/stand_in_compiler.hpp"
#include "usage/ledger.hpp"

namespace vorlane {
namespace {

namespace fs = std::filesystem;
using judge::ArrangementScore;
using judge::Verdict;
using judge::VerdictKind;

// `ok` passing verdicts then `failed` failing ones, scored with 40 tokens and 1 s per run.
ArrangementScore score(std::string name, std::uint32_t ok, std::uint32_t failed) {
    // Passing and failing entries differ in the test count, 1 of 1 against 0 of 1, and in the last
    // flag. Both keep the flag before it true, so a failure made here counts as a failed test and
    // not as a compile failure.
    std::vector<Verdict> verdicts;
    for (std::uint32_t i = 0; i < ok; ++i) verdicts.push_back(Verdict{"ok", "rust", judge::TestCount{1, 1}, true, true});
    for (std::uint32_t i = 0; i < failed; ++i)
        verdicts.push_back(Verdict{"assert", "rust", judge::TestCount{0, 1}, true, false});
    // The count is taken before the call because the vector is moved inside it. Arguments are
    // evaluated in no fixed order, so reading the size there could see an emptied vector and give
    // token and time lists of the wrong length.
    const std::size_t n = verdicts.size();
    return ArrangementScore::from_verdicts(std::move(name), std::move(verdicts), std::vector<std::uint64_t>(n, 40),
                                           std::vector<std::uint64_t>(n, 1));
}

// Closes each full report compared below, whatever sections come before it.
constexpr std::string_view kFooter = "*Honnêteté : un seul run = anecdote. Proofrig exige N≥3 + Wilson 95 %.*\n";
constexpr std::string_view kHead =
    "| arrangement | qualité % | IC95 | N | succès | vitesse (s) | quota (tk) |\n|---|---:|---|---:|---:|---:|---:|\n";

// Full-text comparisons: a change of one space or blank line in the report fails here. With no
// rows and no verdict, what is left is the title, the bare table head and the footer.
TEST(ProofrigReport, RowsSectionsAndFooter) {
    EXPECT_EQ(proofrig::report_md("vide", {}, std::nullopt),
              "# Proofrig — vide\n\n" + std::string(kHead) + "\n" + std::string(kFooter));

    // Three runs leave wide 95 % Wilson intervals. For 3 of 3 the lower bound is 3 / (3 + 1.96²) =
    // 43.9 %, and for 0 of 3 the upper bound mirrors it at 56.1 %.
    const auto a = score("correct_add", 3, 0);
    const auto b = score("broken_add", 0, 3);
    const std::vector<proofrig::Triangle> rows{proofrig::Triangle::from(a), proofrig::Triangle::from(b)};
    // Speed and quota are per run, not sums: three runs of 40 tokens and 1 s still show 40 and
    // 1.0.
    const std::string table = std::string(kHead) +
                              "| correct_add | **100.0** | [43.9, 100.0] | 3 | 3 | 1.0 | 40 |\n"
                              "| broken_add | **0.0** | [0.0, 56.1] | 3 | 0 | 1.0 | 40 |\n\n";
    EXPECT_EQ(proofrig::report_md("t", rows, proofrig::ComparisonVerdict::NoSignificantDifference),
              "# Proofrig — t\n\n" + table +
                  "## Verdict\n\nPas de différence significative (IC se chevauchent) — augmenter N.\n\n" +
                  std::string(kFooter));

    // The scores add a diagnostic section that groups failures by kind. The three "assert"
    // verdicts of broken_add come out as "3 échecs = 3 tests", while an arrangement without
    // failures shows its passes alone.
    const std::vector<ArrangementScore> scores{a, b};
    EXPECT_EQ(proofrig::report_md_with_scores("t", rows, std::nullopt, &scores),
              "# Proofrig — t\n\n" + table +
                  "## Diagnostic échecs\n\n- **correct_add** : 3 ok\n- **broken_add** : 3 échecs = 3 tests\n\n" +
                  std::string(kFooter));
    // A pointer to an empty list still prints the diagnostic heading with nothing under it. This
    // case also fixes the order of the sections: diagnostics first, then the verdict.
    const std::vector<ArrangementScore> none;
    EXPECT_EQ(proofrig::report_md_with_scores("t", {}, proofrig::ComparisonVerdict::InsufficientData, &none),
              "# Proofrig — t\n\n" + std::string(kHead) +
                  "\n## Diagnostic échecs\n\n\n## Verdict\n\nDonnées insuffisantes.\n\n" + std::string(kFooter));
}

// A winner is named when one interval lies wholly above the other. Swapping the two scores swaps
// the verdict.
TEST(ProofrigReport, ComparisonNeedsIntervalsThatDoNotOverlap) {
    struct Case {
        ArrangementScore a, b;
        proofrig::ComparisonVerdict expected;
    };
    // Four runs each is the smallest even split that can decide: 4 of 4 starts at 51.0 % and 0 of
    // 4 stops at 49.0 %, whereas with three runs 43.9 % lies below 56.1 %. In the fourth case 5 of
    // 5 starts at 56.6 % but 3 of 5 reaches about 88 %, so they overlap. A side with no runs has
    // no interval to compare, hence insufficient data.
    const Case cases[] = {
        {score("a", 3, 0), score("b", 0, 3), proofrig::ComparisonVerdict::NoSignificantDifference},
        {score("a", 4, 0), score("b", 0, 4), proofrig::ComparisonVerdict::ABetter},
        {score("a", 0, 4), score("b", 4, 0), proofrig::ComparisonVerdict::BBetter},
        {score("a", 5, 0), score("b", 3, 2), proofrig::ComparisonVerdict::NoSignificantDifference},
        {score("a", 3, 0), score("b", 0, 0), proofrig::ComparisonVerdict::InsufficientData},
    };
    for (const auto& c : cases) EXPECT_EQ(proofrig::compare(c.a, c.b), c.expected) << c.a.n << " vs " << c.b.n;
    // The verdict is printed as the caller gave it, even with no rows. The report says A or B, the
    // order of the arguments to compare, and not the names of the arrangements.
    EXPECT_NE(proofrig::report_md("x", {}, proofrig::ComparisonVerdict::ABetter)
                  .find("\n## Verdict\n\n**A** significativement meilleur (IC non chevauchants).\n\n"),
              std::string::npos);
    EXPECT_NE(proofrig::report_md("x", {}, proofrig::ComparisonVerdict::BBetter)
                  .find("\n## Verdict\n\n**B** significativement meilleur (IC non chevauchants).\n\n"),
              std::string::npos);
}

TEST(ProofrigReport, WritingCreatesTheFolderAndReplacesTheFile) {
    testing::TempDir dir;
    // Two levels are missing, so the writer has to create parents as well as the last folder.
    const fs::path runs = dir / "absent" / "runs";
    auto first = proofrig::write_report(runs, "un");
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, runs / "proofrig-latest.md");
    // Both calls lead to the same file: the named write goes through PROOFRIG_REPORT, and reading
    // the path returned by the first write then gives "deux" alone, replaced and not appended.
    ASSERT_TRUE(proofrig::write_named_report(runs, proofrig::PROOFRIG_REPORT, "deux"));
    EXPECT_EQ(testing::read_file(*first), "deux");

    // A plain file stands where a parent folder is needed, so the folder cannot be created. The
    // failure comes back as a false result.
    testing::write_file(dir / "fichier", "x");
    EXPECT_FALSE(proofrig::write_named_report(dir / "fichier" / "runs", proofrig::LADDER_REPORT, "r"));
}

TEST(Ladder, FiveRungsOfOneFencedRustBlockEach) {
    const auto ladder = proofrig::default_ladder();
    ASSERT_EQ(ladder.size(), 5u);
    // The order matters: a rung's difficulty is its position plus one, and the frontier is the
    // first rung in this order that fails.
    const char* names[] = {"add", "reverse_string", "fizzbuzz", "parse_duration", "balanced_parens"};
    for (std::size_t i = 0; i < ladder.size(); ++i) {
        EXPECT_EQ(ladder[i].name, names[i]);
        EXPECT_EQ(ladder[i].difficulty, i + 1);
        // The bad answer is held to the same form as the gold one. It must define the function
        // under the expected name too, so that it is refused for what it does and not for a
        // missing block or name.
        for (const auto* answer : {&ladder[i].gold, &ladder[i].bad}) {
            const auto block = judge::extract_code(*answer);
            ASSERT_TRUE(block) << *answer;
            EXPECT_EQ(block->tag, "rust");
            EXPECT_TRUE(answer->starts_with("```rust\n") && answer->ends_with("\n```")) << *answer;
            EXPECT_NE(block->code.find("pub fn " + ladder[i].name + "("), std::string::npos) << *answer;
        }
    }
    // The exact size and test text pin one rung byte for byte, so an edit to its wording or
    // spacing shows up here. The two raw literals below join into a single string.
    EXPECT_EQ(ladder[2].gold.size(), 259u);
    EXPECT_EQ(ladder[2].tests,
              R"(assert_eq!(fizzbuzz(3), vec!["1".to_string(),"2".to_string(),"Fizz".to_string()]); )"
              R"(assert_eq!(fizzbuzz(5).last().unwrap(), "Buzz");)");
}

// A working rustc that refuses every answer: each Rust answer is a compile
// failure, without a real compile.
class RefusingCompiler : public testing::TempWorkspace {
protected:
    void SetUp() override {
        TempWorkspace::SetUp();
        testing::stand_in_tool(env_, tmp_.path() / "stand-in", "rustc", testing::kRefusingWorkingRustc);
    }
    fs::path judge() const { return root() / "judge"; }
};

// One run per answer is asked for, yet gold_n is 3 for each rung: fewer than three is raised to
// three. Since rustc refuses everything, no gold answer passes, and each bad answer counts as
// failing because a compile failure is a failure too.
TEST_F(RefusingCompiler, LadderNamesTheFirstRungAndTellsEachRungAsItEnds) {
    std::vector<std::string> told;
    const auto run = proofrig::run_ladder_offline(
        judge(), 1, [&](std::uint32_t done, std::uint32_t total, const proofrig::LadderStepResult& step) {
            told.push_back(fmt::format("{}/{} {} {}", done, total, step.name, step.gold_kind));
        });
    ASSERT_TRUE(run) << run.error();
    // The callback gets a count that starts at 1 and the rung just finished, so the last call
    // reads 5/5.
    EXPECT_EQ(told, (std::vector<std::string>{"1/5 add compile", "2/5 reverse_string compile", "3/5 fizzbuzz compile",
                                              "4/5 parse_duration compile", "5/5 balanced_parens compile"}));
    ASSERT_EQ(run->results.size(), 5u);
    for (const auto& r : run->results) {
        EXPECT_EQ(r.gold_n, 3u);
        EXPECT_FALSE(r.gold_ok);
        EXPECT_TRUE(r.bad_fails);
    }
    // No gold answer is accepted, so the frontier is the first rung, `add`.
    EXPECT_EQ(run->report,
              "# Ladder offline — validation juge + frontière\n\n"
              "| marche | diff | gold% | gold kind | bad échoue? | bad kind |\n|---|---:|---:|---|---|---|\n"
              "| add | 1 | 0 | compile | oui | compile |\n"
              "| reverse_string | 2 | 0 | compile | oui | compile |\n"
              "| fizzbuzz | 3 | 0 | compile | oui | compile |\n"
              "| parse_duration | 4 | 0 | compile | oui | compile |\n"
              "| balanced_parens | 5 | 0 | compile | oui | compile |\n"
              "\n**Frontière (offline gold)** : première marche non validée = `add`\n\n"
              "*Offline = le juge doit accepter gold et refuser bad. Pour la frontière modèle live, brancher `vorlane "
              "ladder` + Ollama.*\n");
    // Above the floor of three the requested number is kept: 4 stays 4.
    EXPECT_EQ(proofrig::run_ladder_offline(judge(), 4)->results[0].gold_n, 4u);
}

TEST_F(RefusingCompiler, MultiBenchRecordsOneObservationPerJudgedArrangement) {
    // The held time is an hour ahead of the real one, so the run ids checked below can match only
    // if they are stamped from the held clock.
    clock::Override at(message::now_stamp() + 3600);
    const std::uint64_t now = message::now_stamp();
    const config::Workspace ws{root()};
    std::vector<std::string> told;
    const auto measured = proofrig::offline_multi_arrangements(
        ws, judge(), 2, [&](std::uint32_t done, std::uint32_t total, const proofrig::Triangle& row) {
            told.push_back(fmt::format("{}/{} {}", done, total, row.name));
        });
    ASSERT_TRUE(measured) << measured.error();
    // The two fixed arrangements come first, then the five rungs in ladder order, and the rows
    // keep that order.
    EXPECT_EQ(told, (std::vector<std::string>{"1/7 correct_add", "2/7 broken_add", "3/7 ladder-add",
                                              "4/7 ladder-reverse_string", "5/7 ladder-fizzbuzz",
                                              "6/7 ladder-parse_duration", "7/7 ladder-balanced_parens"}));
    const auto& bench = *measured;
    ASSERT_EQ(bench.rows.size(), 7u);
    EXPECT_EQ(bench.rows[0].name, "correct_add");
    EXPECT_EQ(bench.rows[1].name, "broken_add");
    EXPECT_EQ(bench.rows[6].name, "ladder-balanced_parens");
    EXPECT_EQ(bench.rows[6].quota_tk, 30);
    // The verdict compares correct_add with broken_add. Here both are refused, 0 of 3 each, so
    // their intervals are the same and no difference is found.
    EXPECT_NE(bench.report.find("## Verdict\n\nPas de différence significative"), std::string::npos);
    EXPECT_NE(bench.report.find("\n## Multi-arrangements ladder\n\n- ladder `add` d=1 · qualité 0% · N=3\n"),
              std::string::npos)
        << bench.report;

    // The limit is far above seven, so a duplicate or stray observation would change the count.
    auto observations = usage_ledger::list(root(), 100);
    ASSERT_EQ(observations.size(), 7u);
    // Sorting by run id makes the indexes below independent of the order the ledger returns.
    // "pr-ladder-" sorts before "pr-multi-", and the rungs sort by name: add, balanced_parens,
    // fizzbuzz, parse_duration, reverse_string. So parse_duration is at 3 and the two fixed
    // arrangements are at 5 and 6.
    std::sort(observations.begin(), observations.end(),
              [](const auto& a, const auto& b) { return a.run_id < b.run_id; });
    const auto& ladder_add = observations[0];
    EXPECT_EQ(ladder_add.run_id, fmt::format("pr-ladder-add-{}", now));
    EXPECT_EQ(ladder_add.project_id, "proofrig-ladder");
    EXPECT_EQ(ladder_add.task_class, "simple");
    EXPECT_EQ(ladder_add.agents, std::vector<std::string>{"qwen"});
    EXPECT_EQ(ladder_add.elapsed_secs, 1u);
    EXPECT_EQ(ladder_add.terminal_status, "failed");
    EXPECT_EQ(ladder_add.surface, "proofrig");
    EXPECT_EQ(observations[3].run_id, fmt::format("pr-ladder-parse_duration-{}", now));
    EXPECT_EQ(observations[3].task_class, "hard");
    // For both rungs checked the elapsed seconds equal the difficulty: 1 for add, 4 for
    // parse_duration.
    EXPECT_EQ(observations[3].elapsed_secs, 4u);
    const auto& broken = observations[6];
    // The suffix is the arrangement's position, 0 for correct_add and 1 for broken_add. It keeps
    // the ids apart, as both are stamped with the same second.
    EXPECT_EQ(observations[5].run_id, fmt::format("pr-multi-{}-0", now));
    EXPECT_EQ(broken.run_id, fmt::format("pr-multi-{}-1", now));
    EXPECT_EQ(broken.project_id, "proofrig-offline");
    EXPECT_EQ(broken.agents, std::vector<std::string>{"broken_add"});
    // Three runs although two were asked for: the floor of three holds for this bench too.
    EXPECT_EQ(broken.turns_total, 3u);
    EXPECT_EQ(broken.elapsed_secs, 1u);
    EXPECT_EQ(broken.terminal_status, "failed");
    EXPECT_FALSE(broken.gate_success);
    EXPECT_EQ(broken.quota_before, "unlimited");
}

// A compiler that cannot be used stops every measurement before anything is
// scored or recorded, with the reason, never as the answers' compile failures.
class BrokenCompiler : public testing::TempWorkspace {
protected:
    // The search path holds `which` and the case's rustc alone: a rustc that
    // cannot be started is not passed over for the machine's own.
    void SetUp() override {
        TempWorkspace::SetUp();
        testing::search_path_alone(env_, bin());
    }
    fs::path bin() const { return tmp_.path() / "tools"; }
    fs::path judge() const { return root() / "judge"; }
};

TEST_F(BrokenCompiler, MeasurementsStopWithTheReasonAndRecordNothing) {
    struct Case {
        const char* label;
        std::optional<std::string> rustc;  // the stand-in's script; none hides rustc
        std::string error;
    };
    // The cases fail one step later each time or in another way at the same step: finding rustc,
    // starting it, asking its version, building a witness program, building a witness test. The
    // message names the step, with the exit code and the tool's own words where it ran. An exit
    // code of 127 from a rustc that did start is therefore not reported as a missing rustc.
    const Case cases[] = {
        {"absent", std::nullopt, "compilateur indisponible : rustc introuvable sur le PATH"},
        {"rustup shim without toolchain",
         "#!/bin/sh\necho \"error: rustup could not choose a version of rustc to run\" >&2\nexit 1\n",
         "compilateur indisponible : rustc --version échoue (code 1) : error: rustup could not choose a version of rustc "
         "to run"},
        {"shim exits 127", "#!/bin/sh\necho 'error: toolchain stable is not installed' >&2\nexit 127\n",
         "compilateur indisponible : rustc --version échoue (code 127) : error: toolchain stable is not installed"},
        {"cannot be started", "#!/nonexistent/interpreter\n",
         "compilateur indisponible : rustc ne démarre pas : fichier ou dossier introuvable"},
        {"answers its version, its launcher fails every compile",
         "#!/bin/sh\n[ \"$1\" = --version ] && exit 0\necho 'error: toolchain removed' >&2\nexit 127\n",
         "compilateur indisponible : rustc ne compile pas le programme témoin : code de sortie 127 : error: toolchain "
         "removed"},
        // A compiler whose linker is missing: every answer would fail to
        // build, the gold ones too, and be scored as the model's failure.
        {"answers its version, cannot link",
         "#!/bin/sh\n[ \"$1\" = --version ] && { echo 'rustc 1.95.0'; exit 0; }\n"
         "echo 'error: linker `cc` not found' >&2\nexit 1\n",
         "compilateur indisponible : rustc ne compile pas le programme témoin : code de sortie 1 : error: linker `cc` "
         "not found"},
        // Programs build, test builds do not: every answer, judged with its
        // tests, would fail to compile, the gold ones too.
        {"builds programs, not test builds", testing::without_test_harness(testing::kRefusingWorkingRustc),
         std::string("compilateur indisponible : rustc ne compile pas le programme témoin de tests : code de sortie 1 : ") +
             testing::kNoTestHarness},
    };
    const config::Workspace ws{root()};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove(bin() / "rustc");
        if (c.rustc) testing::stand_in_tool(env_, bin(), "rustc", *c.rustc);
        // One counter serves the three callbacks, so a single progress call from any bench breaks
        // the zero expected at the end.
        std::size_t told = 0;
        const auto count_bench = [&](std::uint32_t, std::uint32_t, const proofrig::Triangle&) { ++told; };
        const auto ladder = proofrig::run_ladder_offline(
            judge(), 1, [&](std::uint32_t, std::uint32_t, const proofrig::LadderStepResult&) { ++told; });
        // The result must be known to hold an error before error() is read. A failed ASSERT leaves
        // the whole test, so the later cases do not run.
        ASSERT_FALSE(ladder);
        EXPECT_EQ(ladder.error(), c.error);
        const auto offline = proofrig::offline_snake_or_add(judge(), 1, count_bench);
        ASSERT_FALSE(offline);
        EXPECT_EQ(offline.error(), c.error);
        const auto multi = proofrig::offline_multi_arrangements(ws, judge(), 1, count_bench);
        ASSERT_FALSE(multi);
        EXPECT_EQ(multi.error(), c.error);
        EXPECT_EQ(told, 0u);
        // The workspace is shared by all the cases, so the ledger must still be empty after each
        // one.
        EXPECT_TRUE(usage_ledger::list(root(), 100).empty());
    }
}

}  // namespace
}  // namespace vorlane

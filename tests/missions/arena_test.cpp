// The arena against the stand-in local model server (whose answers are
// Python blocks, cheap to judge), its recommendation, and the prediction from
// the skill ledger.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "local/ollama.hpp"
#include "missions/arena.hpp"
#include "missions/compare.hpp"
#include "missions/proofrig.hpp"
#include "support/fixtures.hpp"
#include "support/stand_in_compiler.hpp"
#include "support/ollama_stub.hpp"
#include "workspace/bus.hpp"

namespace vorlane {
namespace {

namespace fs = std::filesystem;
using judge::ArrangementScore;

// Sets the name, quality and mean tokens that the recommendation cases vary, and leaves the other
// fields at their defaults.
ArrangementScore scored(std::string name, double quality, double tokens) {
    ArrangementScore s;
    s.name = std::move(name);
    s.quality = quality;
    s.mean_tokens = tokens;
    return s;
}

constexpr std::string_view kReco = "\n## Reco Vorlane — « le plus léger qui suffit »\n\n";
constexpr std::string_view kEscalation =
    "⚠️ **Aucun arrangement LOCAL ne réussit** — pour cette tâche, escalade vers un modèle CLOUD (Claude/Codex) "
    "recommandée. Empiler des modèles locaux ne monte pas le plafond.\n";

// Percentage and tokens arrive as text already rounded, so a test states the expected rounding
// instead of repeating the calculation.
std::string chosen(std::string_view name, std::string_view pct, std::string_view tokens) {
    return std::string(kReco) + fmt::format("✅ **{}** — {}% de réussite pour ~{} tokens (le moins cher à ce niveau de "
                                            "qualité). Empiler plus de modèles n'apporte rien de mesurable au-delà.\n",
                                            name, pct, tokens);
}

TEST(ArenaReco, CheapestAtTheBestQualityOrEscalation) {
    // With no scores there is no text at all, not even the heading.
    EXPECT_EQ(arena::reco({}), "");
    // When nothing succeeds, being cheaper does not help: 5 tokens against 10 still leads to the
    // escalation text.
    EXPECT_EQ(arena::reco({scored("qwen", 0, 10), scored("qwen+phi", 0, 5)}), std::string(kReco) + std::string(kEscalation));
    // Equal quality, so cost decides: 40 tokens beat 80.
    EXPECT_EQ(arena::reco({scored("a", 100, 80), scored("b", 100, 40)}), chosen("b", "100", "40"));
    // Equal on both counts: the first one listed is kept.
    EXPECT_EQ(arena::reco({scored("a", 100, 40), scored("b", 100, 40)}), chosen("a", "100", "40"));
    // Quality comes before cost: 66.67 wins over 33.33 although the latter costs a single token.
    // In the text 66.67 becomes 67, while the half in 12.5 is not rounded up.
    EXPECT_EQ(arena::reco({scored("a", 66.67, 12.5), scored("b", 33.33, 1)}), chosen("a", "67", "12"));
}

roles::SkillLedger ledger_of(std::vector<roles::SkillEntry> entries) { return roles::SkillLedger{std::move(entries)}; }

TEST(ArenaSuggest, SmallestArrangementWithEnoughDataAndAHighEnoughFloor) {
    using roles::Role;
    const auto defaults = arena::default_arrangements();

    // Without history the call still succeeds: it falls back to qwen with zero figures and marks
    // the data as insufficient, so a caller must look at enough_data and not just at success.
    auto empty = arena::suggest(ledger_of({}), defaults, 50);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->arrangement, arena::Arrangement{"qwen"});
    EXPECT_EQ(empty->expected_pct, 0);
    EXPECT_EQ(empty->floor_pct, 0);
    EXPECT_FALSE(empty->enough_data);
    EXPECT_EQ(empty->basis, "P(succès)≈0% (agrégé) · plancher Wilson 0% via l'agent le plus fiable");

    // 3 of 3 gives a floor of about 43.85 %: enough data, not enough floor.
    auto three = arena::suggest(ledger_of({{"qwen", Role::Coder, 3, 3}}), defaults, 50);
    // The floor is the lower Wilson bound at 95%. For n successes out of n it reduces to n / (n +
    // 3.84), so 3 of 3 gives 3 / 6.84, about 43.85%, below the 50 asked for.
    ASSERT_TRUE(three);
    EXPECT_EQ(three->arrangement, arena::Arrangement{"qwen"});
    EXPECT_TRUE(three->enough_data);
    EXPECT_NEAR(three->floor_pct, 43.85, 0.01);
    auto four = arena::suggest(ledger_of({{"qwen", Role::Coder, 4, 4}}), defaults, 50);
    ASSERT_TRUE(four);
    // One more success crosses the threshold: 4 / 7.84 is about 51.01%. The basis text shows it
    // rounded to 51.
    EXPECT_NEAR(four->floor_pct, 51.01, 0.01);
    EXPECT_EQ(four->basis, "P(succès)≈100% (agrégé) · plancher Wilson 51% via l'agent le plus fiable");

    // Only coder entries count; the duo is reached once both have data.
    const auto duo = arena::suggest(ledger_of({{"qwen", Role::Reasoner, 9, 9},
                                               {"qwen", Role::Coder, 4, 2},
                                               {"phi", Role::Coder, 20, 20}}),
                                    defaults, 50);
    // qwen alone has 2 of 4 as a coder, a floor near 15%, and its 9 of 9 as a reasoner does not
    // lift it. phi's 20 of 20 has a floor near 84%, which carries the duo past 50.
    ASSERT_TRUE(duo);
    EXPECT_EQ(duo->arrangement, (arena::Arrangement{"qwen", "phi"}));
    // The chance that at least one member succeeds: 1 - (1 - 0.5) × (1 - 1) = 1, shown as 100%.
    EXPECT_DOUBLE_EQ(duo->expected_pct, 100);

    // Equal sizes keep their order; two members at 0.5 give 75 %; on equal
    // rates the later member's floor counts.
    const auto halves = arena::suggest(ledger_of({{"a", Role::Coder, 2, 1}, {"b", Role::Coder, 4, 2}}),
                                       {{"a", "b"}, {"b", "a"}}, 50);
    ASSERT_TRUE(halves);
    EXPECT_EQ(halves->arrangement, (arena::Arrangement{"a", "b"}));
    // Same formula with two members at one half: 1 - 0.5 × 0.5 = 0.75.
    EXPECT_DOUBLE_EQ(halves->expected_pct, 75);
    // Had a's 1 of 2 been used, the floor would be about 9.5%, so this number tells the two
    // members apart.
    EXPECT_NEAR(halves->floor_pct, 15.0, 0.01);  // b: 2 of 4

    // Arrangements without members are not candidates. With nothing else to choose from, the
    // result is an error and not an empty suggestion.
    EXPECT_FALSE(arena::suggest(ledger_of({}), {{}, {}}, 50));
}

TEST(ArenaArguments, ArrangementsSplitAtCommasTrimmedAndNeverEmpty) {
    // Spaces around a name go and the empty piece between two commas is dropped, but letter case
    // is kept: Phi stays Phi.
    EXPECT_EQ(arena::parse_arrangement(" qwen , Phi,,mistral "), (arena::Arrangement{"qwen", "Phi", "mistral"}));
    // Input holding nothing but separators is refused, so a caller does not receive an arrangement
    // without members.
    EXPECT_FALSE(arena::parse_arrangement(" , ,"));
    EXPECT_FALSE(arena::parse_arrangement(""));
    EXPECT_EQ(arena::label({"qwen", "phi"}), "qwen+phi");
}

// A mission answer the judge passes at once: a Python block.
constexpr std::string_view kPythonAnswer =
    R"({"path":"/api/generate","json":{"response":"```python\nprint('ok')\n```","done":true,"prompt_eval_count":11,"eval_count":7}})";

// Fixture that points the local model client at a stub server and gives it one standing reply.
// Tests replace that reply to make generations fail or stay silent, then check the arena's result,
// the requests the stub received and the ledger file.
class ArenaRun : public testing::TempWorkspace {
protected:
    void SetUp() override {
        TempWorkspace::SetUp();
        env_.set("OLLAMA_HOST", stub_.host());
        // One rule serves the contributions and the synthesis alike, since both go through the
        // same path. Each answer counts 11 + 7 = 18 tokens.
        stub_.set_replies({testing::rule(kPythonAnswer)});
    }
    config::Workspace ws() const { return config::Workspace{root()}; }
    bus::Bus bus() const { return *bus::Bus::make(ws()); }
    testing::OllamaStub stub_;
};

TEST_F(ArenaRun, ScoresEachArrangementAndRecordsCoderAttempts) {
    // Starts qwen with one failed attempt, so the final counts show that the arena adds to an
    // existing entry instead of replacing it.
    ASSERT_TRUE(roles::update(ws(), [](roles::SkillLedger& l) { l.record("qwen", roles::Role::Coder, false); }));
    std::string progress;
    auto outcome = arena::run_arena_controlled(ws(), bus(), "écrire ok", {{"qwen"}, {"phi", "qwen"}}, 1, std::nullopt,
                                               std::nullopt, [&](std::string_view label, std::uint32_t run, std::uint32_t runs) {
                                                   // Collects label, run number counted from 1, and
                                                   // total, so the string below fixes both the order of
                                                   // the calls and how many there are.
                                                   progress += fmt::format("{} {}/{};", label, run, runs);
                                               });
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(progress, "qwen 1/1;phi+qwen 1/1;");
    ASSERT_EQ(outcome->scores.size(), 2u);
    // The label keeps the members in the order given; they are not sorted.
    EXPECT_EQ(outcome->scores[1].name, "phi+qwen");
    EXPECT_EQ(outcome->scores[1].successes, 1u);
    // Two generations of 18 tokens for the solo, three for the duo.
    EXPECT_EQ(outcome->scores[0].mean_tokens, 36);
    EXPECT_EQ(outcome->scores[1].mean_tokens, 54);
    EXPECT_FALSE(outcome->ledger_error);
    EXPECT_TRUE(outcome->report.starts_with("# Proofrig — écrire ok\n\n")) << outcome->report;
    // The row is compared up to the fourth figure, then at its end. One success in one run scores
    // 100%, yet the interval starts at 20.6 because a single run proves little.
    const auto row = outcome->report.find("| qwen | **100.0** | [20.6, 100.0] | 1 | 1 | ");
    ASSERT_NE(row, std::string::npos) << outcome->report;
    // Takes the 8 characters that finish at the row's line break, which is the last column: 36
    // mean tokens. What lies between the two checked pieces is not compared.
    EXPECT_EQ(outcome->report.substr(outcome->report.find('\n', row) - 7, 8), " | 36 |\n") << outcome->report;
    // Both arrangements reached 100%, so the cheaper one is recommended: 36 tokens against 54 for
    // the duo.
    EXPECT_TRUE(outcome->report.ends_with(chosen("qwen", "100", "36"))) << outcome->report;

    const auto ledger = roles::SkillLedger::load(ws());
    ASSERT_EQ(ledger.entries.size(), 2u);
    EXPECT_EQ(ledger.entries[0].agent, "qwen");
    // One seeded attempt, one from the solo and one from the duo make 3, of which the seeded one
    // failed. Members of a team are credited individually, so phi gets its own entry with 1
    // attempt.
    EXPECT_EQ(ledger.entries[0].attempts, 3u);
    EXPECT_EQ(ledger.entries[0].successes, 2u);
    EXPECT_EQ(ledger.entries[1].agent, "phi");
    EXPECT_EQ(ledger.entries[1].role, roles::Role::Coder);
    EXPECT_EQ(ledger.entries[1].attempts, 1u);
}

TEST_F(ArenaRun, NoRunOrFailedRunsRecordNothing) {
    // Zero runs is accepted and gives a score with n = 0. The report then ends in the escalation
    // text, since nothing succeeded. The null progress callback is allowed.
    auto none = arena::run_arena_controlled(ws(), bus(), "t", {{"qwen"}}, 0, std::nullopt, std::nullopt, nullptr);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->scores[0].n, 0u);
    EXPECT_TRUE(none->report.ends_with(std::string(kReco) + std::string(kEscalation)));
    // The ledger is not even created, which is stricter than finding it empty.
    EXPECT_FALSE(fs::exists(root() / "ledger.tsv"));

    // The synthesis fails: the arena is not measured, and says which run failed.
    stub_.set_replies({testing::rule(R"({"path":"/api/generate","status":"500 Internal Server Error","body":"{}"})")});
    auto failed = arena::run_arena_controlled(ws(), bus(), "t", {{"qwen"}}, 2, std::nullopt, std::nullopt, nullptr);
    ASSERT_FALSE(failed);
    // The message says run 1/2: the arena stops at the first failed run and does not go on to the
    // second.
    EXPECT_TRUE(failed.error().starts_with("arène non mesurée — qwen · run 1/2 : synthèse locale indisponible : "))
        << failed.error();
    EXPECT_FALSE(fs::exists(root() / "ledger.tsv"));

    auto empty = arena::run_arena_controlled(ws(), bus(), "t", {}, 3, std::nullopt, std::nullopt, nullptr);
    ASSERT_TRUE(empty);
    // No arrangements is not an error. The report equals the plain one for no scores, with no
    // recommendation after it, because reco() returns nothing for an empty list.
    EXPECT_EQ(empty->report, proofrig::report_md("t", {}, std::nullopt));
}

// A team of nobody gives no answer: neither an arena nor a duel runs it,
// even beside a real arrangement, and nothing is asked, scored or learnt.
TEST_F(ArenaRun, ATeamOfNobodyIsRefusedBeforeAnyRun) {
    const std::string refused = "mission invalide : il faut `task = \"...\"` et `agents = [...]`";
    // A line about an agent this test does not use. Comparing the whole file at the end shows that
    // nothing was added or rewritten.
    testing::write_file(root() / "ledger.tsv", "grok\treasoner\t1\t1\n");
    // The valid arrangement comes first on purpose: if members were checked as each arrangement
    // was reached, qwen would already have been asked.
    auto arena = arena::run_arena_controlled(ws(), bus(), "t", {{"qwen"}, {}}, 3, std::nullopt, std::nullopt, nullptr);
    ASSERT_FALSE(arena);
    EXPECT_EQ(arena.error(), refused);
    mission::Mission team;
    team.task = "afficher ok";
    team.agents = {"qwen"};
    mission::Mission nobody = team;
    nobody.agents.clear();
    // The empty team is tried as the second side, as the first, and as both, so the refusal cannot
    // depend on which side is examined.
    for (const auto& [a, b] : {std::pair{team, nobody}, std::pair{nobody, team}, std::pair{nobody, nobody}}) {
        auto duel = proofrig::compare_missions(ws(), bus(), a, b, nullptr);
        ASSERT_FALSE(duel);
        EXPECT_EQ(duel.error(), refused);
    }
    // No request and no runs folder: the refusal comes before the model is asked and before
    // anything is written for a run.
    EXPECT_TRUE(stub_.requests().empty());
    EXPECT_FALSE(fs::exists(root() / "runs"));
    EXPECT_EQ(testing::read_file(root() / "ledger.tsv"), "grok\treasoner\t1\t1\n");
}

TEST_F(ArenaRun, ASilentLocalModelHoldsARunNoLongerThanItsDeadlines) {
    // Never answered, each call meets a held clock that jumps to its
    // deadline (the arena's missions wait 90 s).
    stub_.set_replies({testing::rule(R"({"path":"/api/generate","silent":true})")});
    // From here the program's clock is held and moves when told to. The next line ties it to the
    // stub, so a request that gets no answer reaches its deadline without 90 real seconds passing.
    clock::Override at(message::now_stamp());
    testing::ClockStepPerRequest jump(stub_, at, std::chrono::seconds(90));
    // A steady clock measures the real time spent, independently of the held one.
    const auto started = std::chrono::steady_clock::now();
    auto outcome = arena::run_arena_controlled(ws(), bus(), "t", {{"qwen"}}, 1, std::nullopt, std::nullopt, nullptr);
    // The contribution timed out, then the synthesis: the run failed, and the arena with it.
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().starts_with("arène non mesurée — qwen · run 1/1 : synthèse locale indisponible : "))
        << outcome.error();
    // One generation for the contribution and one for the synthesis; no third request means that
    // neither was tried again.
    EXPECT_EQ(stub_.generations().size(), 2u);
    // Staying below half of the generation limit shows that the wait ended through the held clock
    // and not by sitting out the real limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, ollama::GENERATE_LIMIT / 2);
}

TEST_F(ArenaRun, CancelFileStopsTheArenaAndLeavesTheLedgerAsItWas) {
    const fs::path cancel = root() / "stop-arena";
    testing::write_file(root() / "ledger.tsv", "grok\treasoner\t1\t1\n");
    // The cancel file is already there when the arena starts, so it must stop before asking the
    // model anything.
    testing::write_file(cancel, "stop\n");
    auto before = arena::run_arena_controlled(ws(), bus(), "t", {{"qwen"}}, 3, std::nullopt, cancel, nullptr);
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error(), "arène annulée");
    EXPECT_TRUE(stub_.requests().empty());
    // Removed so that the second arena gets past its start and is cancelled while running.
    fs::remove(cancel);

    // Created while a generation is under way: the mission fails and the arena stops.
    stub_.set_replies({testing::rule(R"({"path":"/api/generate","silent":true})")});
    // Waits for the first request before writing the file, so the cancellation falls within a
    // generation and not before it. The thread is declared after the path it captures by
    // reference, and a jthread joins on destruction, so it ends before that path goes away.
    std::jthread canceller([&] {
        stub_.wait_for_requests(1);
        testing::write_file(cancel, "stop\n");
    });
    auto during = arena::run_arena_controlled(ws(), bus(), "t", {{"qwen"}, {"phi"}}, 3, std::nullopt, cancel, nullptr);
    ASSERT_FALSE(during);
    // The failed generation is reported as a cancellation, not as an arena that could not be
    // measured, so callers can tell the two apart.
    EXPECT_EQ(during.error(), "arène annulée");
    EXPECT_EQ(testing::read_file(root() / "ledger.tsv"), "grok\treasoner\t1\t1\n");
}

// A run that did not happen ends the arena there, named, even after an
// arrangement measured well: no score, no recommendation, nothing learnt.
TEST_F(ArenaRun, ARunThatDidNotHappenLeavesTheArenaUnmeasured) {
    // The start of the expected message, with the beginning of the run folder's path. The rest of
    // that folder's name is not compared.
    const std::string folder = "dossier de la mission « " + (root() / "runs" / "m").string();
    const struct {
        const char* label;
        std::vector<arena::Arrangement> arrangements;
        // Puts an ordinary file where the runs folder should be, so no folder can be created
        // beneath it.
        bool runs_is_a_file;
        std::string starts, ends;
    } cases[] = {
        {"unknown agent", {{"qwen"}, {"foo"}}, false, "arène non mesurée — foo · run 1/3 : agent inconnu : foo", ""},
        {"run folder that cannot be made", {{"qwen"}}, true, "arène non mesurée — qwen · run 1/3 : " + folder,
         "» non créé : un fichier occupe la place d'un dossier de ce chemin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Clears what the previous case left, including the file named runs, before the known
        // ledger line is written again.
        fs::remove_all(root());
        testing::write_file(root() / "ledger.tsv", "grok\treasoner\t1\t1\n");
        if (c.runs_is_a_file) testing::write_file(root() / "runs", "un fichier, pas un dossier");
        std::vector<std::string> told;
        // Asks for 3 runs per arrangement, so in the first case qwen completes its three before
        // the unknown agent is reached.
        auto outcome = arena::run_arena_controlled(
            ws(), bus(), "écrire ok", c.arrangements, 3, std::nullopt, std::nullopt,
            [&](std::string_view label, std::uint32_t run, std::uint32_t) { told.push_back(fmt::format("{} {}", label, run)); });
        ASSERT_FALSE(outcome);
        EXPECT_TRUE(outcome.error().starts_with(c.starts)) << outcome.error();
        EXPECT_TRUE(outcome.error().ends_with(c.ends)) << outcome.error();
        // Progress is told before a run starts, so the last entry names the run that failed. Its
        // number is 1: runs 2 and 3 were not begun.
        EXPECT_EQ(told.back(), arena::label(c.arrangements.back()) + " 1") << "stopped at the failed run";
        // qwen's finished runs in the first case are not recorded either. The ledger is left as it
        // was when the arena ends without a measurement.
        EXPECT_EQ(testing::read_file(root() / "ledger.tsv"), "grok\treasoner\t1\t1\n");
    }
}

// The judge's compiler cannot start: no answer failed, so neither the arena
// nor a duel is measured, and the reason is the one the benches give. A
// compiler that works and refuses the answer is the answer's failure.
class ArenaWithoutJudge : public ArenaRun {
protected:
    // The base SetUp comes first because it installs the Python reply, which this one replaces. A
    // Rust answer is needed for the judge to call rustc.
    void SetUp() override {
        ArenaRun::SetUp();
        stub_.set_replies({testing::rule(
            R"({"path":"/api/generate","json":{"response":"```rust\nfn main() { println!(\"ok\"); }\n```","done":true,"prompt_eval_count":11,"eval_count":7}})")});
        testing::search_path_alone(env_, bin());
    }
    fs::path bin() const { return tmp_.path() / "tools"; }
};

TEST_F(ArenaWithoutJudge, AnswersThatCouldNotBeJudgedAreNoMeasurement) {
    const struct {
        const char* label;
        std::string rustc;
        std::string why;  // empty: measured, every answer refused
        // Defaults to no tests, so just the case about test builds has to give a value.
        std::optional<std::string> tests = std::nullopt;
    } cases[] = {
        {"rustup shim without toolchain",
         "#!/bin/sh\necho \"error: rustup could not choose a version of rustc to run\" >&2\nexit 1\n",
         "compilateur indisponible : rustc --version échoue (code 1) : error: rustup could not choose a version of rustc "
         "to run"},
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
        {"a working compiler that refuses the answer", testing::kRefusingWorkingRustc, ""},
        // Answers judged with tests go through test builds, which this one cannot make.
        {"builds programs, not test builds", testing::without_test_harness(testing::kRefusingWorkingRustc),
         std::string("compilateur indisponible : rustc ne compile pas le programme témoin de tests : code de sortie 1 : ") +
             testing::kNoTestHarness,
         "assert!(true);"},
    };
    mission::Mission m;
    m.task = "afficher ok";
    m.agents = {"qwen"};
    // The duel does not stop at this 1: the results below show three runs a side, both in n and in
    // the run 1/3 of the message.
    m.runs = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(root());
        testing::write_file(root() / "ledger.tsv", "grok\treasoner\t1\t1\n");
        // Installed anew for each case, after the workspace was cleared and before the arena and
        // the duel, which both use it.
        testing::stand_in_tool(env_, bin(), "rustc", c.rustc);
        // The mission holds tests as a plain string while the arena takes an optional, so a
        // missing value becomes an empty string here. Both are then judged in the same way.
        m.tests = c.tests.value_or("");
        auto arena = arena::run_arena_controlled(ws(), bus(), m.task, {{"qwen"}}, 3, c.tests, std::nullopt, nullptr);
        auto duel = proofrig::compare_missions(ws(), bus(), m, m, nullptr);
        if (c.why.empty()) {
            ASSERT_TRUE(arena) << arena.error();
            EXPECT_EQ(arena->scores[0].n, 3u);
            EXPECT_EQ(arena->scores[0].successes, 0u);
            // Three failed attempts are recorded, and the file is read after the duel has run as
            // well. Had the duel also written to the ledger, the count would be higher than 3.
            EXPECT_EQ(testing::read_file(root() / "ledger.tsv"), "grok\treasoner\t1\t1\nqwen\tcoder\t3\t0\n");
            ASSERT_TRUE(duel) << duel.error();
            EXPECT_EQ(duel->a.n, 3u);
            continue;
        }
        ASSERT_FALSE(arena);
        // The arena and the duel put different text before the same reason, so one expected string
        // per case serves both.
        EXPECT_EQ(arena.error(), "arène non mesurée — qwen · run 1/3 : " + c.why);
        EXPECT_EQ(testing::read_file(root() / "ledger.tsv"), "grok\treasoner\t1\t1\n");
        ASSERT_FALSE(duel);
        // Both sides are the same mission, and side A is named at run 1: the duel stops there, at
        // the first answer that could not be judged.
        EXPECT_EQ(duel.error(), "comparaison non mesurée — run 1/3 · A (qwen) : " + c.why);
    }
}

}  // namespace
}  // namespace vorlane

// The measurement roads as a user meets them: the ladder and the offline
// bench on a fresh workspace with the real rustc, an arena against the
// stand-in local model server while someone else writes the skill ledger,
// and measurements whose files the disk refuses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/background.hpp"
#include "support/fixtures.hpp"
#include "support/ollama_stub.hpp"
#include "workspace/roles.hpp"

namespace vorlane {
namespace {

namespace fs = std::filesystem;

class MeasureE2e : public testing::TempWorkspace {};

TEST_F(MeasureE2e, LadderOnAFreshWorkspaceAcceptsEveryGoldAndRefusesEveryBad) {
    ASSERT_FALSE(fs::exists(root()));
    // 5 rungs × 2 answers × 3 copies: thirty real compiles.
    const auto r = testing::run_vorlane({"ladder", "abc"}, {}, std::nullopt, std::chrono::seconds(300));
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    const std::string report =
        "# Ladder offline — validation juge + frontière\n\n"
        "| marche | diff | gold% | gold kind | bad échoue? | bad kind |\n|---|---:|---:|---|---|---|\n"
        "| add | 1 | 100 | ok | oui | tests |\n"
        "| reverse_string | 2 | 100 | ok | oui | tests |\n"
        "| fizzbuzz | 3 | 100 | ok | oui | tests |\n"
        "| parse_duration | 4 | 100 | ok | oui | tests |\n"
        "| balanced_parens | 5 | 100 | ok | oui | tests |\n"
        "\n**Frontière (offline gold)** : première marche non validée = `(aucune — gold passe tout)`\n\n"
        "*Offline = le juge doit accepter gold et refuser bad. Pour la frontière modèle live, brancher `vorlane "
        "ladder` + Ollama.*\n";
    const std::string rungs =
        "   … marche 1/5 · add (d=1) · gold 100% (ok) · bad refusé (tests)\n"
        "   … marche 2/5 · reverse_string (d=2) · gold 100% (ok) · bad refusé (tests)\n"
        "   … marche 3/5 · fizzbuzz (d=3) · gold 100% (ok) · bad refusé (tests)\n"
        "   … marche 4/5 · parse_duration (d=4) · gold 100% (ok) · bad refusé (tests)\n"
        "   … marche 5/5 · balanced_parens (d=5) · gold 100% (ok) · bad refusé (tests)\n";
    const fs::path file = root() / "runs" / "ladder-latest.md";
    EXPECT_EQ(r.out, rungs + report + "\n📁 " + file.string() + "\n");
    EXPECT_EQ(testing::read_file(file), report);
}

TEST_F(MeasureE2e, OfflineBenchOnAFreshWorkspaceSeparatesCorrectFromBroken) {
    const auto r = testing::run_vorlane({"proofrig-offline", "0"}, {}, std::nullopt, std::chrono::seconds(120));
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    const std::string report =
        "# Proofrig — add(i32,i32) offline (juge + tests)\n\n"
        "| arrangement | qualité % | IC95 | N | succès | vitesse (s) | quota (tk) |\n"
        "|---|---:|---|---:|---:|---:|---:|\n"
        "| correct_add | **100.0** | [43.9, 100.0] | 3 | 3 | 1.0 | 40 |\n"
        "| broken_add | **0.0** | [0.0, 56.1] | 3 | 0 | 1.0 | 40 |\n\n"
        "## Verdict\n\nPas de différence significative (IC se chevauchent) — augmenter N.\n\n"
        "*Honnêteté : un seul run = anecdote. Proofrig exige N≥3 + Wilson 95 %.*\n";
    const std::string cases =
        "   … cas 1/2 · correct_add · 100% · N=3 · succès=3\n"
        "   … cas 2/2 · broken_add · 0% · N=3 · succès=0\n";
    const fs::path file = root() / "runs" / "proofrig-latest.md";
    EXPECT_EQ(r.out, cases + report + "\n📁 " + file.string() + "\n");
    EXPECT_EQ(testing::read_file(file), report);
}

TEST_F(MeasureE2e, ArenaRecordsCoderAttemptsWithoutLosingAConcurrentLedgerChange) {
    testing::OllamaStub stub;
    // The first generation waits a second: the other writer changes the
    // ledger while the arena is running.
    stub.set_replies({
        testing::rule(R"({"path":"/api/generate","times":1,"delay":1,"json":{"response":"```python\nprint('ok')\n```","done":true,"prompt_eval_count":11,"eval_count":7}})"),
        testing::rule(R"({"path":"/api/generate","json":{"response":"```python\nprint('ok')\n```","done":true,"prompt_eval_count":11,"eval_count":7}})"),
    });
    testing::write_file(root() / "ledger.tsv", "qwen\tcoder\t2\t0\n");
    const fs::path mission = home() / "mission.toml";
    testing::write_file(mission, "task = \"afficher ok\"\nagents = [\"qwen\"]\nruns = 1\n");

    std::jthread other([&] {
        stub.wait_for_requests(1);
        ASSERT_TRUE(roles::update(config::Workspace{root()}, [](roles::SkillLedger& l) {
            l.record("grok", roles::Role::Reasoner, true);
            l.record("qwen", roles::Role::Coder, true);
        }));
    });
    const auto r = testing::run_vorlane({"arena", mission.string(), "qwen"}, {{"OLLAMA_HOST", stub.host()}});
    other.join();
    ASSERT_EQ(r.status, 0) << r.err << r.out;

    const fs::path file = root() / "runs" / "arena-latest.md";
    const std::string report = testing::read_file(file);
    EXPECT_TRUE(r.out.starts_with("🏟️  ARÈNE — 1 arrangements × 3 runs (Wilson 95 %)\n   « afficher ok »\n\n"
                                  "   … qwen · run 1/3\n   … qwen · run 2/3\n   … qwen · run 3/3\n" +
                                  report + "\n"))
        << r.out;
    EXPECT_TRUE(r.out.ends_with("\n📁 " + file.string() + "\n🧠 ledger d'expérience mis à jour → `vorlane leaderboard`\n"))
        << r.out;
    // The speed cell is the mean of whole seconds measured on this machine: left unchecked.
    const auto row = report.find("| qwen | **100.0** | [43.9, 100.0] | 3 | 3 | ");
    ASSERT_NE(row, std::string::npos) << report;
    EXPECT_EQ(report.substr(report.find('\n', row) - 7, 8), " | 36 |\n") << report;
    EXPECT_NE(report.find("✅ **qwen** — 100% de réussite pour ~36 tokens"), std::string::npos) << report;
    // Both writers' changes: 2 + 1 + 3 attempts for the qwen coder, and grok kept.
    EXPECT_EQ(testing::read_file(root() / "ledger.tsv"), "qwen\tcoder\t6\t4\ngrok\treasoner\t1\t1\n");
}

// A measurement whose files the disk refuses (here a file-size limit) is a
// failed one: a run whose reply or synthesis could not be written stops the
// duel or the arena at once, named file by file, with no table, no
// recommendation and nothing in the skill ledger; a report that could not
// be written is named, and the one an earlier measurement left is said to be
// that earlier one, never taken for this one.
TEST_F(MeasureE2e, AMeasurementWhoseFilesCannotBeWrittenFailsAndNamesThem) {
    testing::OllamaStub stub;
    const fs::path mission = home() / "mission.toml";
    testing::write_file(mission, "task = \"afficher ok\"\nagents = [\"qwen\"]\nruns = 1\n");
    const fs::path runs = root() / "runs";
    const std::string too_large = "limite de taille de fichier du processus atteinte";
    const std::string short_answer = "```python\nprint('ok')\n```";
    const struct Case {
        std::string name;
        std::vector<std::string> words;
        std::string answer;
        int limit;
        std::vector<std::string> told;
    } cases[] = {
        {"compare, réponses trop grandes", {"compare", mission.string(), mission.string()},
         short_answer + "\n" + std::string(8000, 'x'), 6000,
         {" incomplète : réponse de qwen non écrite (reponse-qwen.md) : " + too_large,
          " ; synthèse non écrite (final.md) : " + too_large}},
        {"arène, réponses trop grandes", {"arena", mission.string(), "qwen"},
         short_answer + "\n" + std::string(8000, 'x'), 6000,
         {" incomplète : réponse de qwen non écrite (reponse-qwen.md) : " + too_large,
          " ; synthèse non écrite (final.md) : " + too_large}},
        {"arène, rapport trop grand", {"arena", mission.string(), "qwen"}, short_answer, 400,
         {"rapport non écrit (" + (runs / "arena-latest.md").string() + ") : " + too_large +
          " ; le arena-latest.md présent est celui d'une mesure précédente\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root());
        testing::write_file(runs / "arena-latest.md", "mesure précédente\n");
        stub.set_replies({testing::rule(
            nlohmann::json{{"path", "/api/generate"},
                           {"json", {{"response", c.answer}, {"done", true}, {"prompt_eval_count", 11}, {"eval_count", 7}}}}
                .dump())});
        std::vector<std::string> args = {"--fsize=" + std::to_string(c.limit), VORLANE_BIN};
        args.insert(args.end(), c.words.begin(), c.words.end());
        const auto r = testing::run_program("prlimit", args, {{"OLLAMA_HOST", stub.host()}});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        for (const auto& told : c.told) EXPECT_NE(r.err.find(told), std::string::npos) << told << "\n" << r.err;
        EXPECT_EQ(testing::read_file(runs / "arena-latest.md"), "mesure précédente\n");
        EXPECT_FALSE(fs::exists(runs / "compare-latest.md"));
        if (c.limit > 400) {
            // Stopped at the first run: nothing scored, recommended or learnt.
            EXPECT_EQ(r.out.find("run 2/3"), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("# Proofrig"), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("Reco Vorlane"), std::string::npos) << r.out;
            EXPECT_FALSE(fs::exists(root() / "ledger.tsv"));
        }
    }
}

// A measurement whose runs did not happen (an unknown agent, a run folder
// that cannot be made) or could not be judged (a rustc that exits before
// compiling, as a rustup shim with no toolchain) fails on both roads: the
// failure named in French, no table, no advice, no report, nothing learnt.
TEST_F(MeasureE2e, AMeasurementWithARunThatFailedOrCouldNotBeJudgedIsNone) {
    testing::OllamaStub stub;
    stub.set_replies({testing::rule(
        R"({"path":"/api/generate","json":{"response":"```rust\nfn main() { println!(\"ok\"); }\n```","done":true,"prompt_eval_count":11,"eval_count":7}})")});
    const fs::path missions = home() / "missions";
    testing::write_file(missions / "qwen.toml", "task = \"afficher ok\"\nagents = [\"qwen\"]\nruns = 1\n");
    testing::write_file(missions / "foo.toml", "task = \"afficher ok\"\nagents = [\"foo\"]\nruns = 1\n");
    const std::string qwen = (missions / "qwen.toml").string();
    const std::string folder = "dossier de la mission « " + (root() / "runs" / "m").string();
    const std::string in_the_way = "» non créé : un fichier occupe la place d'un dossier de ce chemin\n";
    const std::string no_toolchain =
        "compilateur indisponible : rustc --version échoue (code 1) : error: rustup could not choose a version of "
        "rustc to run\n";
    enum Fault { UnknownAgent, RunsIsAFile, NoToolchain };
    const struct {
        Fault fault;
        std::vector<std::string> words;
        std::string starts, ends;
    } cases[] = {
        {UnknownAgent, {"arena", qwen, "foo"}, "erreur : arène non mesurée — foo · run 1/3 : agent inconnu : foo\n", ""},
        {UnknownAgent, {"compare", qwen, (missions / "foo.toml").string()},
         "erreur : comparaison non mesurée — run 1/3 · B (foo) : agent inconnu : foo\n", ""},
        {RunsIsAFile, {"arena", qwen, "qwen"}, "erreur : arène non mesurée — qwen · run 1/3 : " + folder, in_the_way},
        {RunsIsAFile, {"compare", qwen, qwen}, "erreur : comparaison non mesurée — run 1/3 · A (qwen) : " + folder,
         in_the_way},
        {NoToolchain, {"arena", qwen, "qwen"}, "erreur : arène non mesurée — qwen · run 1/3 : " + no_toolchain, ""},
        {NoToolchain, {"compare", qwen, qwen}, "erreur : comparaison non mesurée — run 1/3 · A (qwen) : " + no_toolchain,
         ""},
    };
    const fs::path shim = tmp_.path() / "shim";
    testing::write_file(shim / "rustc",
                        "#!/bin/sh\necho \"error: rustup could not choose a version of rustc to run\" >&2\nexit 1\n");
    fs::permissions(shim / "rustc", fs::perms::owner_all);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words[0] + " " + std::to_string(c.fault));
        fs::remove_all(root());
        testing::write_file(root() / "ledger.tsv", "grok\treasoner\t1\t1\n");
        if (c.fault == RunsIsAFile) testing::write_file(root() / "runs", "un fichier, pas un dossier");
        std::map<std::string, std::string> env{{"OLLAMA_HOST", stub.host()}};
        if (c.fault == NoToolchain) env["PATH"] = shim.string() + ":" + std::getenv("PATH");
        const auto r = testing::run_vorlane(c.words, env);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(r.err.starts_with(c.starts)) << r.err;
        EXPECT_TRUE(r.err.ends_with(c.ends)) << r.err;
        for (std::string_view told : {"# Proofrig", "Reco Vorlane", "CLOUD", "ledger d'expérience", "📁"})
            EXPECT_EQ(r.out.find(told), std::string::npos) << told << "\n" << r.out;
        EXPECT_EQ(testing::read_file(root() / "ledger.tsv"), "grok\treasoner\t1\t1\n");
        EXPECT_FALSE(fs::exists(root() / "runs" / "arena-latest.md"));
        EXPECT_FALSE(fs::exists(root() / "runs" / "compare-latest.md"));
    }
}

}  // namespace
}  // namespace vorlane

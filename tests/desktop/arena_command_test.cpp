// The Arène as the page runs it: the local arena through the harness against
// the stand-in local model server (Python answers, judged by the real judge),
// with the real skill ledger, journal and stop file; and the measurement
// commands over ledgers and run folders written the way the system writes them.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "diagnostics/journal.hpp"
#include "missions/run_folder.hpp"
#include "support/fixtures.hpp"
#include "support/harness_session.hpp"
#include "support/ollama_stub.hpp"
#include "workspace/roles.hpp"

namespace vorlane::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

// An answer the judge passes at once.
constexpr std::string_view kPython = "```python\nprint('ok')\n```";

class Arene : public testing::TempWorkspace {
protected:
    void SetUp() override {
        TempWorkspace::SetUp();
        env_.set("OLLAMA_HOST", stub_.host());
    }
    config::Workspace ws() const { return config::Workspace{root()}; }
    // The run-state events of the journal as "code state", oldest first.
    std::vector<std::string> run_states() {
        std::vector<std::string> out;
        for (const auto& e : diagnostics::recent(ws(), 200, {.component = "arena"}))
            out.insert(out.begin(), e.code + " " + e.state.value_or(""));
        return out;
    }
    // The ledger as "agent role attempts/successes" lines, in file order.
    std::vector<std::string> ledger() {
        std::vector<std::string> out;
        for (const auto& e : roles::SkillLedger::load(ws()).entries)
            out.push_back(fmt::format("{} {} {}/{}", e.agent, roles::to_string(e.role), e.attempts, e.successes));
        return out;
    }

    testing::OllamaStub stub_;
};

TEST_F(Arene, MeasuresTheThreeTeamsRecordsTheirCoderAttemptsAndKeepsWhatOthersRecordedMeanwhile) {
    stub_.set_replies({testing::rule(json{{"path", "/api/generate"},
                                          {"json", {{"response", kPython}, {"done", true},
                                                    {"prompt_eval_count", 11}, {"eval_count", 7}}}}
                                         .dump())});
    testing::HarnessSession page;
    const int run = page.call("run_arena", {{"task", "Écris un programme qui affiche ok"}, {"runs", 1}});
    // Another writer records in the skill ledger while the arena measures:
    // the arena's own records must not erase it.
    ASSERT_TRUE(page.wait_for(R"("payload":"qwen+phi · run 1/3")"));
    ASSERT_TRUE(roles::update(ws(), [](roles::SkillLedger& l) { l.record("grok", roles::Role::Reasoner, true); }));

    const auto answer = page.answer(run, 120s);
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
    const auto& result = answer["result"];
    // Runs below 3 run 3 times each, one phase before each run, in order.
    std::vector<std::string> phases;
    for (const auto& p : page.events("arena:phase")) phases.push_back(p.get<std::string>());
    EXPECT_EQ(phases, (std::vector<std::string>{"qwen · run 1/3", "qwen · run 2/3", "qwen · run 3/3",
                                                "qwen+phi · run 1/3", "qwen+phi · run 2/3", "qwen+phi · run 3/3",
                                                "qwen+phi+mistral · run 1/3", "qwen+phi+mistral · run 2/3",
                                                "qwen+phi+mistral · run 3/3"}));
    ASSERT_EQ(result["rows"].size(), 3u);
    const std::vector<std::string> labels = {"qwen", "qwen+phi", "qwen+phi+mistral"};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& row = result["rows"][i];
        EXPECT_EQ(row["label"], labels[i]);
        EXPECT_EQ(row["n"], 3);
        EXPECT_EQ(row["successes"], 3);
        EXPECT_EQ(row["rate"], 100.0);
        EXPECT_EQ(row["ci_hi"], 100.0);
        EXPECT_GT(row["ci_lo"].get<double>(), 0.0);
        // Every member proposes and the first one also synthesises, 18 tokens a generation.
        EXPECT_EQ(row["tokens"], 18.0 * (i + 2)) << row.dump();
    }
    // The solo suffices: the recommendation names it and ends the report.
    EXPECT_NE(result["reco"].get<std::string>().find("✅ **qwen** — 100% de réussite pour ~36 tokens"),
              std::string::npos)
        << result["reco"];
    EXPECT_TRUE(result["report_md"].get<std::string>().ends_with(result["reco"].get<std::string>()));

    // Every member of a team is credited its team's judged runs as a coder.
    EXPECT_EQ(ledger(), (std::vector<std::string>{"grok reasoner 1/1", "qwen coder 9/9", "phi coder 6/6",
                                                  "mistral coder 3/3"}));
    EXPECT_EQ(run_states(), (std::vector<std::string>{"arena_started running", "arena_finished succeeded"}));
    EXPECT_EQ(testing::read_file(root() / "diagnostics" / "events.jsonl").find("affiche ok"), std::string::npos);
    EXPECT_FALSE(fs::exists(root() / "arena") && !fs::is_empty(root() / "arena"));
    EXPECT_EQ(page.answer(page.call("arena_status"))["result"]["active"], false);
    EXPECT_EQ(page.finish(), 0);
}

TEST_F(Arene, AStopDuringTheSecondTeamEndsTheArenaAtOnceAndRecordsNothing) {
    // The solo's nine runs are answered; the duo's first generation never is.
    stub_.set_replies({testing::rule(R"({"path":"/api/generate","silent":true})")});
    stub_.script(std::vector<json>(18, json(kPython)));
    testing::write_file(root() / "ledger.tsv", "grok\treasoner\t1\t1\n");
    testing::HarnessSession page;
    const int run = page.call("run_arena", {{"task", "tâche"}, {"runs", 9}});
    ASSERT_TRUE(page.wait_for(R"("payload":"qwen+phi · run 1/9")"));
    stub_.wait_for_requests(19);  // the duo's first generation is being read

    // While it runs the slot shows it, with its deadline 9 × 270 + 60 s after its start.
    const auto status = page.answer(page.call("arena_status"));
    ASSERT_EQ(status["result"]["active"], true) << status.dump();
    const std::string run_id = status["result"]["runId"];
    EXPECT_TRUE(run_id.starts_with("a")) << run_id;
    EXPECT_EQ(status["result"]["deadlineAt"].get<std::uint64_t>() - status["result"]["startedAt"].get<std::uint64_t>(),
              2490u);
    // No other local run starts beside it.
    EXPECT_EQ(page.answer(page.call("run_task", {{"task", "autre"}}))["error"], "un travail local est déjà actif");
    EXPECT_EQ(page.answer(page.call("run_arena", {{"task", "autre"}, {"runs", 3}}))["error"],
              "un travail local est déjà actif");

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(page.answer(page.call("arena_stop"))["result"], run_id);
    const auto answer = page.answer(run);
    // Left alone, the silent generation would end at the mission's own 90 s
    // bound: the stop cuts it short.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 90s);
    EXPECT_EQ(answer["error"],
              "ARENA-CANCELLED · L'Arène a été annulée. · Les runs restants n'ont pas été lancés.");
    EXPECT_EQ(page.events("arena:phase").back(), "qwen+phi · run 1/9");
    EXPECT_EQ(testing::read_file(root() / "ledger.tsv"), "grok\treasoner\t1\t1\n");
    EXPECT_EQ(run_states(), (std::vector<std::string>{"arena_started running", "arena_cancelled cancelled"}));
    EXPECT_FALSE(fs::exists(root() / "arena" / (run_id + ".stop")));
    EXPECT_EQ(page.answer(page.call("arena_status"))["result"]["active"], false);
    EXPECT_EQ(page.answer(page.call("arena_stop"))["error"], "aucun travail local actif");
    EXPECT_EQ(page.finish(), 0);
}

// A run that did not happen (its run folder cannot be made) or could not be
// judged (a rustc that exits before compiling) fails the Arène: no rows, no
// recommendation, nothing learnt, the run told failed.
TEST_F(Arene, ARunThatFailedOrCouldNotBeJudgedFailsTheArena) {
    stub_.set_replies({testing::rule(
        json{{"path", "/api/generate"},
             {"json", {{"response", "```rust\nfn main() { println!(\"ok\"); }\n```"}, {"done", true},
                       {"prompt_eval_count", 11}, {"eval_count", 7}}}}
            .dump())});
    enum Fault { RunsIsAFile, NoToolchain };
    for (const Fault fault : {RunsIsAFile, NoToolchain}) {
        SCOPED_TRACE(fault);
        fs::remove_all(root());
        testing::write_file(root() / "ledger.tsv", "grok\treasoner\t1\t1\n");
        if (fault == RunsIsAFile) testing::write_file(root() / "runs", "un fichier, pas un dossier");
        if (fault == NoToolchain)
            testing::stand_in_tool(env_, tmp_.path() / "shim", "rustc",
                                   "#!/bin/sh\necho 'error: rustup could not choose a version of rustc to run' >&2\n"
                                   "exit 1\n");
        testing::HarnessSession page;
        const auto answer = page.answer(page.call("run_arena", {{"task", "Écris un programme qui affiche ok"}, {"runs", 3}}), 120s);
        EXPECT_FALSE(answer.contains("result")) << answer.dump();
        EXPECT_EQ(answer["error"], "ARENA-RUN · L'Arène n'a pas abouti. · Vérifie les modèles locaux puis relance.");
        std::vector<std::string> phases;
        for (const auto& p : page.events("arena:phase")) phases.push_back(p.get<std::string>());
        EXPECT_EQ(phases, std::vector<std::string>{"qwen · run 1/3"});
        EXPECT_EQ(testing::read_file(root() / "ledger.tsv"), "grok\treasoner\t1\t1\n");
        EXPECT_EQ(run_states(), (std::vector<std::string>{"arena_started running", "arena_failed failed"}));
        EXPECT_EQ(page.finish(), 0);
    }
}

TEST_F(Arene, ABlankTaskReservesNothing) {
    const auto out = testing::run_harness({"run_arena", R"({"task":" \t ","runs":3})"});
    EXPECT_EQ(out.out, "{\"error\":\"tâche vide\"}\n");
    EXPECT_TRUE(stub_.requests().empty());
    EXPECT_FALSE(fs::exists(root() / "diagnostics" / "events.jsonl"));
}

class Measurement : public testing::TempWorkspace {};

TEST_F(Measurement, LeaderboardRanksTheLedgerByRateKeepingItsOrderOnTies) {
    testing::write_file(root() / "ledger.tsv",
                        "phi\tcoder\t0\t0\n"
                        "qwen\tcoder\t4\t2\n"
                        "grok\treasoner\t3\t3\n"
                        "mistral\tcritic\t2\t1\n");
    const auto board = testing::harness_answer("leaderboard");
    EXPECT_EQ(board["result"].dump(),
              R"([{"agent":"grok","role":"reasoner","rate":100.0,"wins":3,"trials":3},)"
              R"({"agent":"qwen","role":"coder","rate":50.0,"wins":2,"trials":4},)"
              R"({"agent":"mistral","role":"critic","rate":50.0,"wins":1,"trials":2},)"
              R"({"agent":"phi","role":"coder","rate":0.0,"wins":0,"trials":0}])");
}

TEST_F(Measurement, SuggestionIsTheLightestTeamWithEnoughDataElseTheSolo) {
    struct Case {
        std::string ledger;
        std::string arrangement;
        bool enough_data;
    };
    const std::vector<Case> cases = {
        {"", "qwen", false},                                            // empty ledger: the solo, not null
        {"qwen\tcoder\t3\t3\n", "qwen", true},                          // floor under 50 %: still the solo
        {"qwen\tcoder\t4\t4\nphi\tcoder\t20\t20\n", "qwen", true},      // the solo suffices
        {"qwen\tcoder\t4\t1\nphi\tcoder\t20\t20\n", "qwen+phi", true},  // the duo is needed
        {"qwen\treasoner\t9\t9\n", "qwen", false},                      // only coder records count
    };
    for (const auto& c : cases) {
        testing::write_file(root() / "ledger.tsv", c.ledger);
        const auto answer = testing::harness_answer("suggest_arrangement");
        ASSERT_TRUE(answer["result"].is_object()) << c.ledger << answer.dump();
        EXPECT_EQ(answer["result"]["arrangement"], c.arrangement) << c.ledger;
        EXPECT_EQ(answer["result"]["enough_data"], c.enough_data) << c.ledger;
        EXPECT_TRUE(answer["result"]["basis"].get<std::string>().starts_with("P(succès)≈")) << c.ledger;
    }
}

TEST_F(Measurement, ShadowForecastsEachArrangementInOrderWithUnknownFiguresAsNull) {
    EXPECT_EQ(testing::harness_answer("shadow_estimate", {{"task", "t"}, {"arrangements", json::array()}}).dump(),
              R"({"result":[]})");
    // Nothing observed yet: every figure unknown, written as null.
    EXPECT_EQ(testing::harness_answer("shadow_estimate", {{"task", "t"}, {"arrangements", {{"qwen"}}}}).dump(),
              R"({"result":[{"arrangement":"qwen","cloud_tk":null,"local_tk":null,"delay_s_est":null,)"
              R"("risk":"inconnue","note":"arrangement local : aucune consommation de forfait"}]})");

    const runner::RunSummary summary{"m1", "écrire un parseur", {"qwen"}, nullptr, 0, 120, 14, "true"};
    testing::write_file(root() / "runs" / "m1" / "journal.tsv", runner::journal_tsv(summary));
    const auto answer = testing::harness_answer(
        "shadow_estimate", {{"task", "écrire un parseur"}, {"arrangements", {{"zudar", "qwen"}, {"qwen"}}}});
    const auto& rows = answer["result"];
    ASSERT_EQ(rows.size(), 2u) << answer.dump();
    EXPECT_EQ(rows[0]["arrangement"], "zudar+qwen");
    EXPECT_EQ(rows[0]["note"], "repli sur l'historique global : tâche/arrangement non observé");
    EXPECT_EQ(rows[1].dump(),
              R"({"arrangement":"qwen","cloud_tk":0,"local_tk":120,"delay_s_est":14.0,"risk":"faible",)"
              R"("note":"arrangement local : aucune consommation de forfait"})");
}

}  // namespace
}  // namespace vorlane::desktop

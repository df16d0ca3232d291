// The Atelier's local cooperation as the page runs it: through the harness,
// against the stand-in local model server, with the real journal, usage
// ledger and stop file.
#include <gtest/gtest.h>

#include <filesystem>

#include "diagnostics/journal.hpp"
#include "support/fixtures.hpp"
#include "support/harness_session.hpp"
#include "support/ollama_stub.hpp"
#include "usage/ledger.hpp"

namespace vorlane::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

// Runs the local cooperation from the page's run_task call to its end, then compares what the same
// run left in several places: the answer, the streamed events, the journal, the usage ledger and
// the stop file. The stub's replies are scripted before a run starts and are consumed in the order
// the models are asked. SetUp points OLLAMA_HOST at the stub, so a harness has to be started after
// it. Tests that must speak during a run keep a HarnessSession open and match answers to calls by
// number; the others launch the harness once and read its exit status and output.
class Atelier : public testing::TempWorkspace {
protected:
    void SetUp() override {
        TempWorkspace::SetUp();
        env_.set("OLLAMA_HOST", stub_.host());
    }
    // The run-state events of the journal as "code state", oldest first.
    std::vector<std::string> run_states(const std::string& component) {
        // The journal read gives the newest event first, so inserting each one at the front turns
        // the list round. An event without a state leaves its code followed by a single space.
        std::vector<std::string> out;
        for (const auto& e : diagnostics::recent(config::Workspace{root()}, 200, {.component = component}))
            out.insert(out.begin(), e.code + " " + e.state.value_or(""));
        return out;
    }
    std::vector<usage_ledger::UsageObservation> observations() { return usage_ledger::list(root(), 100); }

    // Built with the fixture, before SetUp runs, so its host is already known when the environment
    // is set.
    testing::OllamaStub stub_;
};

TEST_F(Atelier, ThreeLocalModelsProposeCommentAndSynthesise) {
    // Six replies for six generations: three proposals, two critiques, then the synthesis. The
    // spaces around FINAL are there to show that the final answer comes back trimmed, while the
    // task keeps its own outer spaces.
    stub_.script({"P-qwen", "P-phi", "P-mistral", "R-phi", "R-mistral", "  FINAL  "});
    testing::HarnessSession page;
    const int run = page.call("run_task", {{"task", " Écris add(a, b) "}});
    const auto answer = page.answer(run);
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
    // The dumps are compared as text, so the order of the keys counts as well as their values.
    EXPECT_EQ(answer["result"].dump(),
              ordered_json::parse(R"({"task":" Écris add(a, b) ",
                "dispatch":[{"agent":"qwen","role":"synthétiseur"},{"agent":"phi","role":"proposeur + critique"},
                            {"agent":"mistral","role":"proposeur + critique"}],
                "drafts":[{"agent":"qwen","model":"qwen2.5:latest","text":"P-qwen"},
                          {"agent":"phi","model":"phi4:14b","text":"P-phi"},
                          {"agent":"mistral","model":"mistral-nemo:12b","text":"P-mistral"}],
                "critiques":[{"agent":"phi","model":"phi4:14b","text":"R-phi"},
                             {"agent":"mistral","model":"mistral-nemo:12b","text":"R-mistral"}],
                "final_answer":"FINAL","synthesizer":"qwen"})")
                  .dump());

    // The page saw the run as it went, in order.
    std::vector<std::string> seen;
    // The session's lines mix answers and events; only those with an "event" key are kept. Dumping
    // the payload leaves a plain string in its quotes, hence the quoted phases below.
    for (const auto& line : page.lines())
        if (line.contains("event")) seen.push_back(line["event"].get<std::string>() + " " + line["payload"].dump());
    // Each phase is announced before its result. qwen proposes but writes no critique, since it is
    // the one that synthesises.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        R"(coop:phase "répartition des rôles")",
                        R"(coop:dispatch [{"agent":"qwen","role":"synthétiseur"},{"agent":"phi","role":"proposeur + critique"},{"agent":"mistral","role":"proposeur + critique"}])",
                        R"(coop:phase "proposition — qwen")",
                        R"(coop:draft {"agent":"qwen","model":"qwen2.5:latest","text":"P-qwen"})",
                        R"(coop:phase "proposition — phi")",
                        R"(coop:draft {"agent":"phi","model":"phi4:14b","text":"P-phi"})",
                        R"(coop:phase "proposition — mistral")",
                        R"(coop:draft {"agent":"mistral","model":"mistral-nemo:12b","text":"P-mistral"})",
                        R"(coop:phase "concertation — phi")",
                        R"(coop:critique {"agent":"phi","model":"phi4:14b","text":"R-phi"})",
                        R"(coop:phase "concertation — mistral")",
                        R"(coop:critique {"agent":"mistral","model":"mistral-nemo:12b","text":"R-mistral"})",
                        R"(coop:phase "synthèse — qwen")",
                        R"(coop:final "FINAL")",
                    }));
    // The task itself is each proposal's prompt; the synthesis sees the whole workshop.
    const auto asked = stub_.generations();
    // Fatal on purpose: the checks below index up to the sixth generation.
    ASSERT_EQ(asked.size(), 6u);
    EXPECT_EQ(asked[0].prompt, " Écris add(a, b) ");
    EXPECT_NE(asked[5].prompt.find("— mistral : R-mistral"), std::string::npos);

    // One usage observation with the stand-in's metered counts, two
    // run-state events, nothing of the task in the journal, no stop file left.
    const auto obs = observations();
    ASSERT_EQ(obs.size(), 1u);
    EXPECT_EQ(obs[0].project_id, "atelier-local");
    EXPECT_EQ(obs[0].surface, "cooperate");
    // Three proposals, two critiques and one synthesis make 3 + 2 + 1 = 6 turns.
    EXPECT_EQ(obs[0].turns_total, 6u);
    EXPECT_EQ(obs[0].terminal_status, "succeeded");
    EXPECT_EQ(obs[0].agents, (std::vector<std::string>{"mistral", "phi", "qwen"}));  // the ledger sorts them
    // The total over the six generations, 11 prompt tokens each on average.
    EXPECT_EQ(obs[0].measured_prompt_tokens, 66u);
    EXPECT_EQ(obs[0].token_kind, "measured");
    EXPECT_TRUE(obs[0].run_id.starts_with("c")) << obs[0].run_id;
    EXPECT_EQ(run_states("coop"), (std::vector<std::string>{"coop_started running", "coop_finished succeeded"}));
    // A fragment is searched rather than the whole task, so a trimmed or shortened copy that still
    // held the call would be caught too.
    EXPECT_EQ(testing::read_file(root() / "diagnostics" / "events.jsonl").find("add(a, b)"), std::string::npos);
    EXPECT_FALSE(fs::exists(root() / "cooperate" / (obs[0].run_id + ".stop")));
    EXPECT_EQ(page.finish(), 0);
}

TEST_F(Atelier, AStopWhileAProposalIsReadEndsTheRunCancelledAtOnce) {
    // The first proposal never comes back while the test lives: only the stop
    // can end the read.
    stub_.script({json{{"delay", 3600}}});
    testing::HarnessSession page;
    const int run = page.call("run_task", {{"task", "tâche"}});
    // Waiting for this phase makes sure the run holds the slot before it is queried and stopped;
    // without it, coop_status could be answered while nothing is active yet.
    ASSERT_TRUE(page.wait_for(R"("payload":"proposition — qwen")"));

    // While it runs the slot shows it, with its deadline n × 360 + 180 s after its start.
    const auto status = page.answer(page.call("coop_status"));
    ASSERT_EQ(status["result"]["active"], true) << status.dump();
    const std::string run_id = status["result"]["runId"];
    // With three models the limit is 3 × 360 + 180 = 1260 seconds.
    EXPECT_EQ(status["result"]["deadlineAt"].get<std::uint64_t>() - status["result"]["startedAt"].get<std::uint64_t>(),
              3u * 360 + 180);
    // A second cooperation, or an arena, cannot start beside it.
    EXPECT_EQ(page.answer(page.call("run_task", {{"task", "autre"}}))["error"], "un travail local est déjà actif");

    // Two answers follow from one stop: coop_stop returns the id of the run it ended, and the
    // pending run_task call then gets its own cancellation error.
    const auto stop = page.answer(page.call("coop_stop"));
    EXPECT_EQ(stop["result"], run_id);
    const auto answer = page.answer(run);
    EXPECT_EQ(answer["error"],
              "COOP-CANCELLED · L'Atelier a été annulé. · Tu peux relancer une nouvelle tâche locale.");
    // No further phase was sent, no usage recorded, the stop file is gone, the slot free.
    EXPECT_EQ(page.events("coop:phase").back(), "proposition — qwen");
    EXPECT_TRUE(observations().empty());
    EXPECT_FALSE(fs::exists(root() / "cooperate" / (run_id + ".stop")));
    EXPECT_EQ(page.answer(page.call("coop_status"))["result"]["active"], false);
    EXPECT_EQ(run_states("coop"), (std::vector<std::string>{"coop_started running", "coop_cancelled cancelled"}));
    // Asked once the slot is free, a second stop is an error and not a silent success.
    EXPECT_EQ(page.answer(page.call("coop_stop"))["error"], "aucun travail local actif");
    EXPECT_EQ(page.finish(), 0);
}

TEST_F(Atelier, AnUnreachableServerFailsTheRunWithoutRecordingUsage) {
    // Replaces the host set by SetUp, and has to outlive the harness run that tries to reach it.
    testing::RefusingPort refusing;
    env_.set("OLLAMA_HOST", refusing.host());
    const auto out = testing::run_harness({"run_task", R"({"task":"tâche"})"});
    // A failed run shows both ways: exit status 1 and an error object on the output. The journal
    // keeps its start event next to the failure.
    EXPECT_EQ(out.status, 1);
    EXPECT_NE(out.out.find(R"({"error":"COOP-RUN · L'Atelier n'a pas abouti. · Vérifie Ollama puis relance."})"),
              std::string::npos)
        << out.out;
    EXPECT_TRUE(observations().empty());
    EXPECT_EQ(run_states("coop"), (std::vector<std::string>{"coop_started running", "coop_failed failed"}));
}

TEST_F(Atelier, ASynthesisThatReadsAsAnErrorIsStillTheRunsResultButAFailedObservation) {
    // Only the sixth reply, the synthesis, reads as an error; the five before it are ordinary
    // text.
    stub_.script({"A", "B", "C", "D", "E", "(erreur : modèle fatigué)"});
    const auto out = testing::run_harness({"run_task", R"({"task":"tâche"})"});
    // The command itself succeeds, so the page still gets the text. Only the ledger entry records
    // the failure, in its status and in its gate flag.
    EXPECT_EQ(out.status, 0) << out.out;
    const auto obs = observations();
    ASSERT_EQ(obs.size(), 1u);
    EXPECT_EQ(obs[0].terminal_status, "failed");
    EXPECT_FALSE(obs[0].gate_success);
}

TEST_F(Atelier, ABlankTaskReservesNothing) {
    // The raw string passes the backslashes on to the JSON parser, which turns them into a real
    // newline and tab. The task is therefore made of whitespace only, without being empty.
    const auto out = testing::run_harness({"run_task", R"({"task":" \n\t "})"});
    EXPECT_EQ(out.out, "{\"error\":\"tâche vide\"}\n");
    EXPECT_TRUE(stub_.requests().empty());
    // A run that starts writes coop_started to this file, so its absence shows that the task was
    // refused before any run began.
    EXPECT_FALSE(fs::exists(root() / "diagnostics" / "events.jsonl"));
}

}  // namespace
}  // namespace vorlane::desktop

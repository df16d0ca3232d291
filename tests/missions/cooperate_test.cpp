// The local cooperation workshop against the stand-in model server.
#include <gtest/gtest.h>

#include <thread>

#include "local/ollama.hpp"
#include "missions/cooperate.hpp"
#include "support/fixtures.hpp"
#include "support/ollama_stub.hpp"
#include "support/overloaded.hpp"
#include "usage/ledger.hpp"
#include "usage/summary.hpp"

namespace {

using namespace vorlane;
using namespace vorlane::cooperate;
using namespace vorlane::testing;
using namespace std::chrono_literals;
using nlohmann::json;

// Each event as one line, to compare a whole run at once.
std::string line_of(const Event& e) {
    // Every kind of event needs a lambda here: a new one added to Event does not compile until it
    // has its own line.
    return std::visit(Overloaded{
                          [](const Phase& p) { return "phase " + p.text; },
                          [](const Dispatch& d) {
                              std::string s = "dispatch";
                              for (const auto& [a, r] : d.assignments) s += " " + a + "=" + r;
                              return s;
                          },
                          [](const Draft& d) { return "draft " + d.agent + "/" + d.model + ": " + d.text; },
                          [](const Critique& c) { return "critique " + c.agent + "/" + c.model + ": " + c.text; },
                          [](const Final& f) { return "final " + f.text; },
                      },
                      e);
}

// The order matters to the tests below: replies are scripted in member order, and the first member
// writes the synthesis when nothing favours another.
const std::vector<Member> TRIO = {{"qwen", "qwen2.5:latest"}, {"phi", "phi4:14b"}, {"mistral", "mistral-nemo:12b"}};

TEST(CooperatePrompts, ConcertationAndSynthesisTexts) {
    // qwen appears twice under different models, to show that a member's own proposals are left
    // out by agent name: asked for qwen, the prompt keeps only phi's B. The synthesis keeps all
    // three and numbers them by position.
    const std::vector<Draft> proposals = {{"qwen", "m1", "A"}, {"phi", "m2", "B"}, {"qwen", "m3", "C"}};
    EXPECT_EQ(concert_prompt("T", proposals, "qwen"),
              "TÂCHE :\nT\n\nPROPOSITIONS DES AUTRES MODÈLES :\n— phi : B\n\nRéagis : ce qui manque, les erreurs, ta "
              "meilleure amélioration.");
    // Without critiques the concertation section disappears altogether, heading included.
    EXPECT_EQ(synth_prompt("T", proposals, {}),
              "TÂCHE :\nT\n\nPROPOSITION 1 (qwen) :\nA\n\nPROPOSITION 2 (phi) :\nB\n\nPROPOSITION 3 (qwen) :\nC\n\n"
              "Produis maintenant la meilleure réponse finale, en intégrant propositions et concertation.");
    EXPECT_EQ(synth_prompt("T", {{"qwen", "m", "A"}}, {{"phi", "m", "R1"}, {"mistral", "m", "R2"}}),
              "TÂCHE :\nT\n\nPROPOSITION 1 (qwen) :\nA\n\nCONCERTATION (remarques des modèles entre eux) :\n— phi : R1\n"
              "— mistral : R2\n\nProduis maintenant la meilleure réponse finale, en intégrant propositions et "
              "concertation.");

    // A name that is not in the list, or no name, falls back to the first member; an empty list
    // gives a default Member instead of reading past the end.
    EXPECT_EQ(choose(TRIO, "phi").agent, "phi");
    EXPECT_EQ(choose(TRIO, "zudar").agent, "qwen");
    EXPECT_EQ(choose(TRIO, std::nullopt).agent, "qwen");
    EXPECT_EQ(choose({}, "phi"), Member{});
}

// Each test gets its own workspace, stub server and event list. The list keeps growing over
// several runs in one test, so a test that needs a single run's events clears it first.
class Workshop : public TempWorkspace {
protected:
    void SetUp() override {
        TempWorkspace::SetUp();
        env_.set("OLLAMA_HOST", stub_.host());
    }
    // Runs the workshop on a fixed task and keeps its events as text. The event is stored before
    // the extra hook is called, so a hook that cancels the run still finds the event that
    // triggered it in the list.
    Outcome run_recorded(const std::vector<Member>& members, const roles::SkillLedger& ledger = {},
                         const std::optional<fs::path>& cancel = std::nullopt,
                         std::function<void(const Event&)> also = {}) {
        return run("Écris add(a, b)", members, ledger,
                   [&](const Event& e) {
                       events_.push_back(line_of(e));
                       if (also) also(e);
                   },
                   cancel);
    }
    OllamaStub stub_;
    std::vector<std::string> events_;
};

TEST_F(Workshop, EveryMemberProposesTheOthersCommentOneSynthesises) {
    // Replies are handed out in the order of the requests, whoever asks. The spaces around P-phi
    // are there to check that a draft is trimmed before it is shown and passed on.
    stub_.script({"P-qwen", "  P-phi \n", "P-mistral", "R-phi", "R-mistral", "FINAL"});
    roles::SkillLedger ledger;
    // One recorded success as synthesizer is enough to move that role from qwen, the first member,
    // to phi.
    ledger.record("phi", roles::Role::Synthesizer, true);
    const auto out = run_recorded(TRIO, ledger);

    // The synthesizer proposes like the others but writes no critique. That is why the reply named
    // R-phi comes out under qwen: it is simply the fourth reply, and the fourth request is qwen's
    // critique.
    EXPECT_EQ(events_, (std::vector<std::string>{
                           "phase répartition des rôles",
                           "dispatch qwen=proposeur + critique phi=synthétiseur mistral=proposeur + critique",
                           "phase proposition — qwen",
                           "draft qwen/qwen2.5:latest: P-qwen",
                           "phase proposition — phi",
                           "draft phi/phi4:14b: P-phi",
                           "phase proposition — mistral",
                           "draft mistral/mistral-nemo:12b: P-mistral",
                           "phase concertation — qwen",
                           "critique qwen/qwen2.5:latest: R-phi",
                           "phase concertation — mistral",
                           "critique mistral/mistral-nemo:12b: R-mistral",
                           "phase synthèse — phi",
                           "final FINAL",
                       }));
    EXPECT_EQ(out.synthesizer, "phi");
    EXPECT_EQ(out.final_text, "FINAL");
    EXPECT_EQ(out.drafts.size(), 3u);
    EXPECT_EQ(out.critiques.size(), 2u);
    EXPECT_EQ(out.token_source, "measured");
    // The stub counts 11 prompt tokens and 7 generated ones for each measured generation, so six
    // of them give 66 and 42. The totals in the tests below follow from the same figures.
    EXPECT_EQ(out.prompt_tokens, 66u);
    EXPECT_EQ(out.generated_tokens, 42u);

    const auto asked = stub_.generations();
    ASSERT_EQ(asked.size(), 6u);
    // Model and system prompt expected for each request in turn: three proposals, two critiques,
    // then the synthesis by phi.
    const std::vector<std::pair<std::string, std::string_view>> models_systems = {
        {"qwen2.5:latest", PROPOSAL_SYSTEM}, {"phi4:14b", PROPOSAL_SYSTEM},    {"mistral-nemo:12b", PROPOSAL_SYSTEM},
        {"qwen2.5:latest", CONCERT_SYSTEM},  {"mistral-nemo:12b", CONCERT_SYSTEM}, {"phi4:14b", SYNTH_SYSTEM}};
    for (std::size_t i = 0; i < asked.size(); ++i) {
        EXPECT_EQ(asked[i].model, models_systems[i].first) << i;
        EXPECT_EQ(asked[i].system, models_systems[i].second) << i;
    }
    EXPECT_EQ(asked[0].prompt, "Écris add(a, b)");
    // The expected prompt is rebuilt from the returned drafts, which shows that the members
    // comment on the same trimmed text that the caller receives.
    EXPECT_EQ(asked[3].prompt, concert_prompt("Écris add(a, b)", out.drafts, "qwen"));
    EXPECT_EQ(asked[5].prompt, synth_prompt("Écris add(a, b)", out.drafts, out.critiques));
}

TEST_F(Workshop, ASoloMemberProposesThenSynthesises) {
    // Two replies suffice because a lone member has nobody to comment on its proposal, so the
    // concertation is skipped.
    stub_.script({"seul", "final seul"});
    const auto out = run_recorded({TRIO[0]});
    EXPECT_EQ(out.final_text, "final seul");
    EXPECT_EQ(out.synthesizer, "qwen");
    EXPECT_TRUE(out.critiques.empty());
    const auto asked = stub_.generations();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].prompt.find("CONCERTATION"), std::string::npos);
}

TEST_F(Workshop, AFailedMemberSaysSoAndTheWorkshopGoesOn) {
    const json down = {{"status", "500 Internal Server Error"}, {"json", {{"error", "modèle introuvable"}}}};
    // An answer without counters fails as a metered request, which leads to a second, plain
    // request whose text is used but not measured.
    const json no_counters = {{"json", {{"response", "P-phi sans compteurs"}}}};
    // qwen: metered and plain both fail; phi: metered fails, plain answers.
    stub_.script({down, down, no_counters, "P-phi", "R-phi", "FINAL"});
    const auto out = run_recorded({TRIO[0], TRIO[1]});
    ASSERT_EQ(out.drafts.size(), 2u);
    EXPECT_TRUE(out.drafts[0].text.starts_with("(erreur : ")) << out.drafts[0].text;
    EXPECT_EQ(out.drafts[1].text, "P-phi");
    EXPECT_EQ(out.final_text, "FINAL");
    // Only the critique and the synthesis were measured.
    EXPECT_EQ(out.prompt_tokens, 22u);
    const auto asked = stub_.generations();
    ASSERT_EQ(asked.size(), 6u);
    // The fifth request is phi's critique: a failed draft is passed on as its error text, so the
    // others see that qwen had no proposal.
    EXPECT_NE(asked[4].prompt.find("— qwen : (erreur : "), std::string::npos);

    // An ordinary error lets the workshop go on, but a failure that carries the words "requête
    // annulée" ends it at once. The outcome then holds no roles and no drafts, and qwen's proposal
    // phase is the last event because no draft follows it.
    stub_.script({{{"json", {{"note", "requête annulée"}}}}, {{"json", {{"note", "requête annulée"}}}}});
    events_.clear();
    const auto stopped = run_recorded({TRIO[0], TRIO[1]});
    EXPECT_EQ(stopped.final_text, "(erreur : atelier annulé)");
    EXPECT_TRUE(stopped.synthesizer.empty());
    EXPECT_TRUE(stopped.assignments.empty());
    EXPECT_TRUE(stopped.drafts.empty());
    EXPECT_EQ(stopped.token_source, "unknown");
    EXPECT_EQ(events_.back(), "phase proposition — qwen");
}

TEST_F(Workshop, ASilentServerCostsEachGenerationItsOneLimit) {
    // Never answered, each generation meets a held clock that jumps 180 s.
    stub_.set_replies({rule(R"({"path":"/api/generate","silent":true})")});
    clock::Override at(message::now_stamp());
    // Every request moves the held clock on by the full generation limit, so the timeout is
    // reached without waiting for it.
    ClockStepPerRequest jump(stub_, at, ollama::GENERATE_LIMIT);
    // The steady clock is not the held one, so it measures the real time and shows that the test
    // did not sit through the limit.
    const auto started = std::chrono::steady_clock::now();
    const auto out = run_recorded({TRIO[0]});
    ASSERT_EQ(out.drafts.size(), 1u);
    EXPECT_EQ(out.drafts[0].text, "(erreur : délai Ollama atteint)");
    EXPECT_EQ(out.final_text, "(erreur : délai Ollama atteint)");
    // The proposal and the synthesis, no plain retry after either.
    EXPECT_EQ(stub_.generations().size(), 2u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, ollama::GENERATE_LIMIT / 2);
}

TEST_F(Workshop, ACancelFileStopsItAtTheNextStepOrWhileWaiting) {
    TempDir dir;
    const auto cancel = dir / "coop.stop";
    // More replies are ready than the run may use, so a workshop that missed the cancel would
    // finish normally and be noticed.
    stub_.script({"P-qwen", "P-phi", "R-phi", "FINAL"});
    // Created as soon as the first proposal is in: the next step does not start.
    auto out = run_recorded({TRIO[0], TRIO[1]}, {}, cancel, [&](const Event& e) {
        if (std::holds_alternative<Draft>(e)) write_file(cancel, "stop\n");
    });
    EXPECT_EQ(out.final_text, "(erreur : atelier annulé)");
    EXPECT_TRUE(out.drafts.empty() && out.critiques.empty() && out.assignments.empty());
    // The tokens of the one proposal that did finish are not reported either, since a cancelled
    // outcome carries no partial figures.
    EXPECT_EQ(out.prompt_tokens, std::nullopt);
    EXPECT_EQ(stub_.generations().size(), 1u);
    EXPECT_EQ(events_.back(), "draft qwen/qwen2.5:latest: P-qwen");

    // Created while a generation waits on a server that would not answer
    // while the test lives: it ends that wait well before the generation's
    // own limit.
    fs::remove(cancel);
    stub_.script({json{{"delay", 3600}}});
    // Counted before the thread starts, so that it waits for a request of this run. A file written
    // any earlier would stop the workshop before it asked, and the wait on the server would not be
    // tested.
    const auto seen = stub_.requests().size();
    std::thread canceller([&] {
        stub_.wait_for_requests(seen + 1);
        write_file(cancel, "stop\n");
    });
    const auto start = std::chrono::steady_clock::now();
    out = run_recorded({TRIO[0]}, {}, cancel);
    // The thread uses locals of this test and must be joined before they go; destroying it
    // unjoined would end the whole process.
    canceller.join();
    EXPECT_EQ(out.final_text, "(erreur : atelier annulé)");
    EXPECT_LT(std::chrono::steady_clock::now() - start, ollama::GENERATE_LIMIT / 2);

    // Present from the start: nothing is asked.
    const auto before = stub_.generations().size();
    // The cancel file of the previous run is still there on purpose. Only the recorded events are
    // emptied, so that any event of the next run shows.
    events_.clear();
    out = run_recorded(TRIO, {}, cancel);
    EXPECT_EQ(out.final_text, "(erreur : atelier annulé)");
    EXPECT_TRUE(events_.empty());
    EXPECT_EQ(stub_.generations().size(), before);
}

TEST_F(Workshop, OneUsageObservationPerWorkshop) {
    stub_.script({"P-qwen", "P-phi", "R-phi", "FINAL"});
    const auto members = std::vector<Member>{TRIO[0], TRIO[1]};
    const auto out = run_recorded(members);
    // The last two arguments are the start and end times, and 1010 - 1000 gives the 10 seconds
    // checked below.
    auto recorded = record_usage(root(), members, out, "coop-1010", 1000, 1010);
    ASSERT_TRUE(recorded) << recorded.error();
    EXPECT_EQ(recorded->project_id, "atelier-local");
    EXPECT_EQ(recorded->run_id, "coop-1010");
    EXPECT_EQ(recorded->surface, "cooperate");
    EXPECT_EQ(recorded->intent, "consult_only");
    // Agents are stored in alphabetical order, not in the order of the members.
    EXPECT_EQ(recorded->agents, (std::vector<std::string>{"phi", "qwen"}));
    // Two proposals, one critique and one synthesis make the four turns, and 4 × 11 gives the 44
    // prompt tokens.
    EXPECT_EQ(recorded->turns_total, 4u);
    EXPECT_EQ(recorded->terminal_status, "succeeded");
    EXPECT_TRUE(recorded->gate_success);
    EXPECT_EQ(recorded->elapsed_secs, 10u);
    EXPECT_EQ(recorded->measured_prompt_tokens, 44u);
    EXPECT_EQ(recorded->token_kind, "measured");

    // Shaped like a cancelled run: no drafts, no critiques and no synthesizer. It is recorded as
    // failed with one turn, unlike the run below that reached its synthesis without any model
    // answering.
    Outcome failed;
    failed.final_text = "(erreur : atelier annulé)";
    recorded = record_usage(root(), members, failed, "coop-1011", 1000, 1011);
    ASSERT_TRUE(recorded) << recorded.error();
    EXPECT_EQ(recorded->terminal_status, "failed");
    EXPECT_FALSE(recorded->gate_success);
    EXPECT_EQ(recorded->turns_total, 1u);
    EXPECT_EQ(usage_ledger::list(root(), 10).size(), 2u);

    EXPECT_EQ(local_members(), TRIO);
}

// The server refuses every generation: the workshop goes to its end with an
// error from each member, and its record counts against none of them. Once a
// model answers, the run counts again.
TEST_F(Workshop, AWorkshopThatReachedNoModelCountsAgainstNone) {
    stub_.set_replies({rule(R"({"path":"/api/generate","status":"429 Too Many Requests",
                                "json":{"error":"trop de requêtes"}})")});
    const auto refused = run_recorded(TRIO);
    // The roles are still filled in although every request was refused, which sets this run apart
    // from a cancelled one.
    ASSERT_EQ(refused.synthesizer, "qwen");
    EXPECT_TRUE(refused.final_text.starts_with("(erreur : ")) << refused.final_text;
    EXPECT_EQ(refused.answered, 0u);
    auto recorded = record_usage(root(), TRIO, refused, "coop-1", 1000, 1010);
    ASSERT_TRUE(recorded) << recorded.error();
    EXPECT_EQ(recorded->agents, (std::vector<std::string>{"mistral", "phi", "qwen"}));
    EXPECT_EQ(recorded->terminal_status, "unknown");
    EXPECT_EQ(recorded->turns_total, 0u);
    EXPECT_FALSE(recorded->gate_success);
    EXPECT_TRUE(usage_ledger::recommend_agents(root(), 8).empty());

    // phi alone answers (qwen's metered and plain requests are refused,
    // then mistral's): the run failed with models reached, and counts.
    const json busy = {{"status", "429 Too Many Requests"}, {"json", {{"error", "trop de requêtes"}}}};
    // Takes the standing refusal away so that the scripted replies below are the ones served.
    stub_.set_replies({});
    // In order: qwen's proposal refused twice, phi's proposal, mistral's refused twice, phi's
    // critique, mistral's refused twice, and qwen's synthesis refused twice. That makes ten
    // requests for six turns, two of them answered.
    stub_.script({busy, busy, "P-phi", busy, busy, "R-phi", busy, busy, busy, busy});
    const auto partly = run_recorded(TRIO);
    EXPECT_EQ(partly.answered, 2u);
    recorded = record_usage(root(), TRIO, partly, "coop-2", 1000, 1010);
    ASSERT_TRUE(recorded) << recorded.error();
    EXPECT_EQ(recorded->terminal_status, "failed");
    EXPECT_EQ(recorded->turns_total, 6u);
    const auto recs = usage_ledger::recommend_agents(root(), 8);
    ASSERT_EQ(recs.size(), 3u);
    // One observation each and not two: the earlier run is in the ledger but was left out of the
    // count.
    for (const auto& r : recs) EXPECT_EQ(r.observations, 1u) << r.agent;
}

}  // namespace

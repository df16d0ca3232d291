// A build from a sealed consultation end to end through the desktop harness,
// as the page drives it: the workshop made on first use (a real Git
// repository), stand-in codex and grok write workers in its folder on a
// private tmux server, the consultation sealed with the stand-in local model's
// synthesis, the GO given in the scripted "Construire" dialog, and the build
// run to green in the workers' panes; then a second build killed with its
// program, left for recovery.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "diagnostics/continuity_writer.hpp"
#include "quiet_app.hpp"
#include "diagnostics/journey.hpp"
#include "support/clock.hpp"
#include "support/fixtures.hpp"
#include "support/harness_session.hpp"
#include "support/ollama_stub.hpp"
#include "support/text.hpp"
#include "workplan/plan_file.hpp"
#include "workplan/validate.hpp"

namespace vorlane::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kSynthesis = "## Contraintes\n- Une page avec un canevas.";
// The page the mission asks for: what the workbench's gate wants to see.
constexpr std::string_view kGame =
    "Construis le jeu «WRITE index.html <canvas></canvas><script>requestAnimationFrame(f);onkeydown=f</script>»";
// Each worker writes the artefact its objective asks for, "écris <file>".
constexpr std::string_view kWriteArtefact =
    R"(f=$(printf '%s' "$AGENT_PROMPT" | grep -o 'écris VORLANE-[A-Z]*-[0-9]*\.md' | head -n 1 | cut -d' ' -f2); )"
    R"([ -z "$f" ] || printf 'fait par %s\n' "$AGENT_TURN" > "$f")";

using testing_app::git_in;

class Build : public testing::TempWorkspace {
protected:
    void SetUp() override {
        TempWorkspace::SetUp();
        env_.set("OLLAMA_HOST", stub_.host());
        json synthesis = {{"path", "/api/generate"},
                          {"json", {{"response", std::string(kSynthesis)}, {"done", true}, {"prompt_eval_count", 10},
                                    {"eval_count", 5}}}};
        stub_.set_replies({testing::rule(synthesis.dump())});
    }
    fs::path workbench() const { return home() / "projects" / "vorlane-workbench"; }

    // A stand-in write worker in the workbench; its pane id.
    std::string start(const std::string& client, const std::vector<std::string>& write_flags) {
        std::vector<std::string> args = write_flags;
        args.insert(args.end(), {"--on-prompt", std::string(kWriteArtefact)});
        tmux_.new_session(client, testing::agent_client_command(client, args, workbench()));
        const std::string screen = tmux_.wait_for(client, "? for shortcuts");
        EXPECT_NE(screen.find("? for shortcuts"), std::string::npos) << screen;
        return tmux_.format(client, "#{pane_id}");
    }

    // Consultation then GO, as the page calls them; the build request with its token.
    json consult_and_authorize(testing::HarnessSession& page, const std::string& task, const std::string& trace) {
        const json targets = json::array({{{"agent", "grok"}, {"target", panes_["grok"]}},
                                          {{"agent", "codex"}, {"target", panes_["codex"]}}});
        const json agents = json::array({"codex", "grok"});
        const auto consulted = page.answer(page.call("run_orch", {{"task", task},
                                                                  {"projectId", "atelier-vorlane"},
                                                                  {"agents", agents},
                                                                  {"targets", targets},
                                                                  {"traceId", trace}}),
                                           90s);
        EXPECT_TRUE(consulted.contains("result")) << consulted.dump();
        if (!consulted.contains("result")) return nullptr;
        const auto& receipt = consulted["result"];
        json request = {{"task", task},
                        {"spec", receipt["spec"]},
                        {"projectId", "atelier-vorlane"},
                        {"consultationId", receipt["consultationId"]},
                        {"agents", agents},
                        {"targets", targets},
                        {"authorizationToken", ""}};
        const auto go = page.answer(page.call("orch_build_authorize", {{"request", request}}));
        EXPECT_TRUE(go.contains("result")) << go.dump();
        if (!go.contains("result")) return nullptr;
        request["authorizationToken"] = go["result"]["token"];
        return request;
    }

    testing::OllamaStub stub_;
    testing::PrivateTmux tmux_;
    std::map<std::string, std::string> panes_;
};

TEST_F(Build, FromConsultationToAGreenPlanThenAnInterruptedBuildLeftForRecovery) {
    testing::HarnessSession page("accept,accept,accept");
    // The page lists the workshops first: the workbench is made then.
    const auto listed = page.answer(page.call("project_list"), 60s);
    ASSERT_TRUE(listed.contains("result")) << listed.dump();
    ASSERT_EQ(listed["result"].size(), 1u);
    EXPECT_EQ(listed["result"][0]["id"], "atelier-vorlane");
    EXPECT_EQ(listed["result"][0]["gitReady"], true);
    panes_["codex"] = start("codex", {"--ask-for-approval", "never"});
    panes_["grok"] = start("grok", {"--always-approve"});

    const json request = consult_and_authorize(page, std::string(kGame), "o-build-1");
    ASSERT_FALSE(request.is_null());
    const auto answer = page.answer(page.call("orch_build", {{"request", request}}), 180s);
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
    const auto& r = answer["result"];
    const std::string run_id = r["runId"];
    const std::string consultation_id = request["consultationId"];
    EXPECT_TRUE(run_id.starts_with("m")) << run_id;
    EXPECT_EQ(r["success"], true) << r.dump();
    EXPECT_EQ(r["completedTasks"], 2);
    EXPECT_EQ(r["totalTasks"], 2);
    EXPECT_EQ(r["stateFile"], "pilot/plans/" + run_id + ".state");
    EXPECT_EQ(r["journeyId"], consultation_id);
    EXPECT_EQ(r["journeyStatus"], "succeeded");
    EXPECT_EQ(r["recoverable"], false);
    EXPECT_EQ(r["continuityStatus"], "succeeded");

    // The GO was the native dialog, answered "Construire".
    std::vector<ordered_json> dialogs;
    for (const auto& l : page.lines())
        if (l.contains("dialog")) dialogs.push_back(l);
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0]["dialog"]["title"], "Vorlane · autoriser la construction");
    EXPECT_EQ(dialogs[0]["dialog"]["accept"], "Construire");
    EXPECT_EQ(dialogs[0]["answer"], "accept");

    // The project holds the synthesis and the artefacts, and nothing outside
    // the allowed paths changed.
    std::vector<std::string> made;
    for (const auto& e : fs::directory_iterator(workbench()))
        if (e.path().filename().string().starts_with("VORLANE-")) made.push_back(e.path().filename());
    std::sort(made.begin(), made.end());
    ASSERT_EQ(made.size(), 3u);
    const std::string n = made[0].substr(std::string("VORLANE-IMPLEMENTED-").size(),
                                         made[0].size() - std::string("VORLANE-IMPLEMENTED-.md").size());
    EXPECT_EQ(made, (std::vector<std::string>{"VORLANE-IMPLEMENTED-" + n + ".md", "VORLANE-REVIEW-" + n + ".md",
                                              "VORLANE-SPEC-" + n + ".md"}));
    EXPECT_EQ(testing::read_file(workbench() / ("VORLANE-SPEC-" + n + ".md")),
              "# Synthèse de consultation Vorlane\n\nMission : " + std::string(kGame) + "\n\n" +
                  std::string(kSynthesis) + "\n");
    std::vector<std::string> changed;
    const std::string status = git_in(workbench(), {"status", "--porcelain", "--untracked-files=all"});
    for (auto line : text::lines(status))
        if (!line.empty()) changed.emplace_back(line);
    EXPECT_EQ(changed, (std::vector<std::string>{"?? VORLANE-IMPLEMENTED-" + n + ".md", "?? VORLANE-REVIEW-" + n + ".md",
                                                 "?? VORLANE-SPEC-" + n + ".md", "?? index.html"}));
    EXPECT_EQ(git_in(workbench(), {"rev-list", "--count", "HEAD"}), "1\n");

    // The generated plan reads back and validates: implementer grok, reviewer codex.
    std::vector<fs::path> plans;
    for (const auto& e : fs::directory_iterator(root() / "generated-plans")) plans.push_back(e.path());
    ASSERT_EQ(plans.size(), 1u);
    auto plan = workplan::read_file(plans[0]);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_TRUE(workplan::validate(*plan).empty());
    ASSERT_EQ(plan->tasks.size(), 2u);
    EXPECT_EQ(plan->tasks[0].agent, "grok");
    EXPECT_EQ(plan->tasks[1].agent, "codex");
    EXPECT_EQ(plan->tasks[0].gate,
              (std::vector<std::string>{"python3 verify.py", "test -s VORLANE-IMPLEMENTED-" + n + ".md"}));

    // Journey and continuity state both succeeded; the slot is free.
    const config::Workspace ws{root()};
    const auto journey = journey::load(root(), consultation_id);
    ASSERT_TRUE(journey);
    EXPECT_EQ(journey->status, "succeeded");
    EXPECT_EQ(journey->build_run_id, run_id);
    const auto state = continuity::load(ws, run_id);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, "succeeded");
    EXPECT_EQ(state->journey_id, consultation_id);
    EXPECT_EQ(state->plan_file, "generated-plans/" + plans[0].filename().string());
    EXPECT_EQ(state->required_agents, (std::vector<std::string>{"codex", "grok"}));
    EXPECT_EQ(page.answer(page.call("orchestrator_status"))["result"]["active"], false);

    // A single bound session cannot review itself: refused before anything is taken.
    json alone = request;
    alone["targets"] = json::array({{{"agent", "codex"}, {"target", panes_["codex"]}}});
    EXPECT_EQ(page.answer(page.call("orch_build", {{"request", alone}}))["error"],
              "construction refusée : raccorde une seconde session forfait pour une relecture indépendante");

    // A GO whose journey receipt is gone cannot be committed: the build
    // undoes its files, cancels its continuity state and frees the slot.
    const json lost = consult_and_authorize(page, std::string(kGame), "o-build-lost");
    ASSERT_FALSE(lost.is_null());
    fs::remove(journey::state_path(root(), lost["consultationId"].get<std::string>()));
    EXPECT_EQ(page.answer(page.call("orch_build", {{"request", lost}}), 60s)["error"],
              "commit durable du GO impossible : reçu de parcours non autorisable : parcours inconnu");
    std::size_t spec_files = 0;
    for (const auto& e : fs::directory_iterator(workbench()))
        spec_files += e.path().filename().string().starts_with("VORLANE-SPEC-");
    EXPECT_EQ(spec_files, 1u);
    EXPECT_EQ(std::distance(fs::directory_iterator(root() / "generated-plans"), fs::directory_iterator()), 1);
    const auto states = continuity::list(ws, 10);
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].journey_id, lost["consultationId"]);
    EXPECT_EQ(states[0].status, "cancelled");
    EXPECT_EQ(page.answer(page.call("orchestrator_status"))["result"]["active"], false);

    // The user keeps the result; then a second build whose implementer is
    // still at work when the program dies.
    git_in(workbench(), {"add", "-A"});
    git_in(workbench(), {"commit", "-q", "-m", "Premier jeu"});
    const json second = consult_and_authorize(page, "Construis lentement «SLEEP 60»", "o-build-2");
    ASSERT_FALSE(second.is_null());
    page.call("orch_build", {{"request", second}});
    const std::string busy = tmux_.wait_for("grok", "esc to interrupt", 60s);
    ASSERT_NE(busy.find("esc to interrupt"), std::string::npos) << busy;
    page.kill();

    // What the next start finds: the build still "building" in its journey
    // and its continuity state, which recovery then pauses as interrupted.
    const auto pending = continuity::latest_pending(ws);
    ASSERT_TRUE(pending);
    const std::string interrupted = pending->run_id;
    EXPECT_NE(interrupted, run_id);
    EXPECT_EQ(pending->status, "building");
    EXPECT_EQ(pending->journey_id, second["consultationId"]);
    const auto second_journey = journey::load(root(), second["consultationId"].get<std::string>());
    ASSERT_TRUE(second_journey);
    EXPECT_EQ(second_journey->status, "building");
    EXPECT_EQ(second_journey->build_run_id, interrupted);
    auto paused = continuity::recover_interrupted(ws, message::now_stamp());
    ASSERT_TRUE(paused) << paused.error();
    ASSERT_EQ(paused->size(), 1u);
    EXPECT_EQ(paused->front().run_id, interrupted);
    EXPECT_EQ(paused->front().status, "waiting_resources");
    EXPECT_EQ(paused->front().last_reason, "process_interrupted");
    EXPECT_EQ(continuity::load(ws, run_id)->status, "succeeded");
}

}  // namespace
}  // namespace vorlane::desktop

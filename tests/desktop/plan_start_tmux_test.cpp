// The Plans view's run through the harness: a Work Plan of two tasks run by
// the stand-in codex and grok clients in a real git project on a private tmux
// server, with real gates and the real plan state.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/fixtures.hpp"
#include "support/harness_session.hpp"
#include "support/text.hpp"
#include "workplan/plan_state.hpp"

namespace vorlane::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::harness_answer;
using namespace std::chrono_literals;

// Builds a plan of two chained tasks: t2 depends on t1, so grok's turn waits for codex's gate. The
// objective is pasted raw between TOML quotes, so it must hold no double quote or backslash. The
// approvals carry odd capitals and spaces, which a start has to accept for the runs below to go
// green.
std::string plan_text(const std::string& first_objective) {
    return R"(version = "1"
mission = "Démo desktop"
allowed_paths = ["src"]
max_duration_min = 10
require_human_approval = [" Write_Files ", "EXECUTE_COMMANDS"]

[[tasks]]
id = "t1"
role = "coder"
agent = "codex"
objective = ")" + first_objective + R"("
gate = ["test -f src/a.txt"]

[[tasks]]
id = "t2"
role = "coder"
agent = "grok"
depends_on = ["t1"]
objective = "WRITE src/b.txt deux"
gate = ["test -f src/b.txt"]
)";
}

class PlanStart : public testing::TempWorkspace {
protected:
    // Both clients run inside the same git project, since the tasks write there and the gates look
    // there. The pane ids are read only once a client shows its prompt, so no test sends an
    // objective to a client that is still starting.
    void SetUp() override {
        TempWorkspace::SetUp();
        tmux_.new_session("codex", testing::agent_client_command("codex", {"--ask-for-approval", "never"}, repo_.path()));
        tmux_.new_session("grok", testing::agent_client_command("grok", {"--always-approve"}, repo_.path()));
        for (const char* name : {"codex", "grok"}) {
            ASSERT_NE(tmux_.wait_for(name, "? for shortcuts").find("? for shortcuts"), std::string::npos);
            panes_[name] = tmux_.format(name, "#{pane_id}");
        }
    }
    // Rewrites work.toml on each call, so a second call with another objective changes the plan
    // that an earlier request points to. The blanks around the path, the agent "Codex " and the
    // row with an empty agent bound to %99 all go through a start: the green run below uses this
    // very request.
    json request(const std::string& first_objective) {
        testing::write_file(files_ / "work.toml", plan_text(first_objective));
        return {{"planPath", " " + (files_ / "work.toml").string() + " "},
                {"project", repo_.path().string()},
                {"targets", {{{"agent", "Codex "}, {"target", panes_["codex"]}},
                             {{"agent", "grok"}, {"target", panes_["grok"]}},
                             {{"agent", ""}, {"target", "%99"}}}},
                {"maxTurns", 2},
                {"totalTimeoutSecs", 120},
                {"turnTimeoutSecs", 20},
                {"gateTimeoutSecs", 10},
                {"settleSecs", 1}};
    }
    testing::PrivateTmux tmux_;
    testing::TempGitRepo repo_;
    testing::TempDir files_;
    // Agent name to tmux pane id, filled by SetUp. Looking up a name that is not there gives an
    // empty string and no error.
    std::map<std::string, std::string> panes_;
};

TEST_F(PlanStart, RunsThePlanToGreenAndReportsEveryEvent) {
    testing::HarnessSession page;
    // The call gives back a number at once, and the answer is awaited under it. The wait is longer
    // than the usual one because two agent turns and two gates come before the answer.
    const int run = page.call("orchestrator_start", {{"request", request("WRITE src/a.txt un")}});
    const auto answer = page.answer(run, 90s);
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
    const auto& r = answer["result"];
    const std::string run_id = r["runId"];
    EXPECT_TRUE(run_id.starts_with("m")) << run_id;
    EXPECT_EQ(r["success"], true);
    EXPECT_EQ(r["completedTasks"], 2);
    EXPECT_EQ(r["totalTasks"], 2);
    EXPECT_TRUE(r["failedTask"].is_null());
    // The state file is given relative to the workspace root, not as a full path.
    EXPECT_EQ(r["stateFile"], "pilot/plans/" + run_id + ".state");
    // A braced list of two plain strings becomes a JSON array; it would be an object only if each
    // element were itself a key and value pair.
    EXPECT_EQ(r["worktreeChanges"], json({"src/a.txt", "src/b.txt"}));
    EXPECT_TRUE(r["journeyId"].is_null());
    EXPECT_EQ(r["recoverable"], false);
    EXPECT_EQ(r["continuityStatus"], "not_applicable");

    std::vector<std::string> seen;
    for (const auto& e : page.events("orchestrator:event")) {
        EXPECT_EQ(e["runId"], run_id);
        // Each event is folded into kind/status/count, so the last one must read finished/green/2:
        // the closing event already counts both tasks.
        seen.push_back(e["kind"].get<std::string>() + "/" + e["status"].get<std::string>() + "/" +
                       std::to_string(e["completedTasks"].get<int>()));
    }
    const auto events = page.events("orchestrator:event");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front()["message"], "Plan démarré");
    EXPECT_EQ(events.front()["totalTasks"], 2);
    EXPECT_EQ(events.back()["message"], "Plan entièrement vert");
    EXPECT_EQ(seen.back(), "finished/green/2");
    const auto kinds = [&] {
        std::vector<std::string> k;
        for (const auto& e : events) k.push_back(e["kind"]);
        return k;
    }();
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "task_finished"), 2);
    // Two dispatches for two tasks: each objective was sent once, although the request allows two
    // turns.
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "dispatch"), 2);
    for (const auto& e : events) {
        if (e["kind"] == "dispatch") {
            EXPECT_EQ(e["message"], "Objectif envoyé");
        } else if (e["kind"] == "gate" && e["status"] == "green") {
            EXPECT_TRUE(e["message"].get<std::string>().starts_with("Gate vert · test -f src/")) << e.dump();
        }
    }

    // History and slot after the answer.
    const auto history = harness_answer("orchestrator_history")["result"];
    // The workspace is new for each test, so the single row can only be this run; the size is
    // asserted before the row is indexed.
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["runId"], run_id);
    EXPECT_EQ(history[0]["completed"], true);
    EXPECT_EQ(history[0]["tasks"][1]["selectedAgent"], "grok");
    EXPECT_EQ(history[0]["tasks"][1]["status"], "succeeded");
    // The slot must be free again once the answer is in, or the next plan would be refused as
    // busy.
    EXPECT_EQ(page.answer(page.call("orchestrator_status"))["result"]["active"], false);
    EXPECT_EQ(page.finish(), 0);
}

TEST_F(PlanStart, OrchestratorStopEndsTheRunPromptlyAndItCanBeResumed) {
    testing::HarnessSession page;
    // The agent would write the file only after 20 s: the stop comes first.
    const json first = request("SLEEP 20 ;; WRITE src/a.txt un");
    // The start is left unanswered on purpose of the test: the same page must still get replies to
    // status and stop while the plan runs.
    const int run = page.call("orchestrator_start", {{"request", first}});
    // Once the dispatch event is out, the slot is held and a turn is under way, so the status and
    // the stop below have a run to act on.
    ASSERT_TRUE(page.wait_for(R"("kind":"dispatch")"));
    const auto status = page.answer(page.call("orchestrator_status"))["result"];
    ASSERT_EQ(status["active"], true);
    const std::string run_id = status["runId"];
    // Meanwhile a second plan is refused by the slot (without bindings: the
    // busy pane would refuse it first).
    json second = first;
    second["targets"] = json::array();
    EXPECT_EQ(page.answer(page.call("orchestrator_start", {{"request", second}}))["error"],
              "un plan est déjà actif : " + run_id);

    const auto asked = std::chrono::steady_clock::now();
    // A stop answers with the id of the run it was asked to end; the run itself ends later,
    // through the answer of its own start.
    EXPECT_EQ(page.answer(page.call("orchestrator_stop"))["result"], run_id);
    const auto answer = page.answer(run);
    // Answered before the agent, asked before the stop, could have written the file.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 20s);
    // A stopped run comes back as a result with success false, not as an error, and names the task
    // that was under way.
    EXPECT_EQ(answer["result"]["success"], false) << answer.dump();
    EXPECT_EQ(answer["result"]["failedTask"], "t1");
    EXPECT_EQ(page.answer(page.call("orchestrator_status"))["result"]["active"], false);
    // The request file goes away with the run it ended, so it is not lying there when the same id
    // is resumed.
    EXPECT_FALSE(fs::exists(root() / "pilot/plans" / (run_id + ".stop")));
    EXPECT_EQ(page.events("orchestrator:event").back()["message"], "Plan suspendu, reprise disponible");

    // The codex client may still be finishing its sleep: wait until it is idle.
    const auto until = std::chrono::steady_clock::now() + testing::kHangLimit;
    // The marker stays on screen while the client works. Resuming earlier would meet a busy pane,
    // which is refused. At the time limit the loop simply ends and the resume below shows the
    // outcome.
    while (std::chrono::steady_clock::now() < until && tmux_.capture("codex").find("esc to interrupt") != std::string::npos)
        std::this_thread::sleep_for(200ms);
    // Resumed under the same id, the run goes to green: the first task's gate
    // is green by now, the second one runs.
    json resume = first;
    // The request is copied rather than built again, so the plan file on disk is the one the
    // stopped run used; only the run id is added.
    resume["resumeRunId"] = run_id;
    const auto resumed = page.answer(page.call("orchestrator_start", {{"request", resume}}), 90s);
    ASSERT_TRUE(resumed.contains("result")) << resumed.dump();
    EXPECT_EQ(resumed["result"]["runId"], run_id);
    EXPECT_EQ(resumed["result"]["success"], true) << resumed.dump();
    bool said_resume = false;
    // The message may stand anywhere in the list. The comparison binds tighter than |=, so one
    // match keeps the flag true.
    for (const auto& e : page.events("orchestrator:event")) said_resume |= e["message"] == "Reprise du plan";
    EXPECT_TRUE(said_resume);
    EXPECT_EQ(page.finish(), 0);
}

// Both refusals compare the agent a pane really runs with the agent claimed for it, once through a
// binding and once through a task's own target.
TEST_F(PlanStart, BindingsAndFixedTargetsAreCheckedBeforeAnythingRuns) {
    json req = request("WRITE src/a.txt un");
    // The grok binding points at the codex pane.
    req["targets"] = {{{"agent", "grok"}, {"target", panes_["codex"]}}};
    // The message names the pane as session:window.pane, hence codex:0.0, although the request
    // gave the pane id.
    EXPECT_EQ(harness_answer("orchestrator_start", {{"request", req}})["error"],
              "association refusée : le panneau codex:0.0 ne correspond pas à grok");
    // A task whose fixed target is not its agent's pane.
    std::string text = plan_text("WRITE src/a.txt un");
    // Replacing zero characters inserts: the target line lands just before the gate of t1, the
    // only task with that gate, and so stays inside its table.
    text.replace(text.find("gate = [\"test -f src/a.txt\"]"), 0, "target = \"" + panes_["grok"] + "\"\n");
    testing::write_file(files_ / "work.toml", text);
    // With the wrong binding still in place the start would be refused for that; emptied, only the
    // task's fixed target is left to check.
    req["targets"] = json::array();
    EXPECT_EQ(harness_answer("orchestrator_start", {{"request", req}})["error"],
              "association refusée : le panneau grok:0.0 ne correspond pas à codex");
    // Neither refusal may leave a trace: the folder for plan states is not even created.
    EXPECT_FALSE(fs::exists(root() / "pilot/plans"));
}

}  // namespace
}  // namespace vorlane::desktop

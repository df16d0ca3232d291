// The Pilote view's run through the harness: the stand-in codex client in a
// real git project on a private tmux server, real gates, the real receipt.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "diagnostics/journal.hpp"
#include "pilot/git_boundary.hpp"
#include "pilot/tmux_pane.hpp"
#include "support/fixtures.hpp"
#include "support/harness_session.hpp"
#include "support/kill_after_write.hpp"
#include "support/pane_holder.hpp"
#include "support/person_at_pane.hpp"
#include "support/text.hpp"

namespace vorlane::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::harness_answer;
using namespace std::chrono_literals;

class PilotStart : public testing::TempWorkspace {
protected:
    // Starts the stand-in codex in the project; ready to write unless told otherwise.
    void start_agent(std::vector<std::string> args = {"--ask-for-approval", "never"}) {
        args.insert(args.end(), {"--log", (files_ / "codex.log").string()});
        tmux_.new_session("codex", testing::agent_client_command("codex", args, repo_.path()));
        ASSERT_NE(tmux_.wait_for("codex", "? for shortcuts").find("? for shortcuts"), std::string::npos);
        pane_ = tmux_.format("codex", "#{pane_id}");
    }
    json request(const std::string& objective, const std::string& gate) const {
        return {{"agent", "codex"},
                {"target", " " + pane_ + " "},
                {"project", " " + repo_.path().string() + " "},
                {"objective", objective},
                {"allowedPaths", {"src/"}},
                {"gateCommands", {gate}},
                {"maxTurns", 3},
                {"totalTimeoutSecs", 60},
                {"turnTimeoutSecs", 20},
                {"gateTimeoutSecs", 10},
                {"settleSecs", 1}};
    }
    std::size_t prompts() const {
        const fs::path log = files_ / "codex.log";
        if (!fs::exists(log)) return 0;
        const std::string typed = testing::read_file(log);
        return text::lines(typed).size();
    }
    // A request whose limits lie far beyond any wait a test stops.
    json patient_request(const std::string& objective, const std::string& gate) const {
        json r = request(objective, gate);
        r["turnTimeoutSecs"] = 100;
        r["totalTimeoutSecs"] = 200;
        return r;
    }
    // A pilot of the desktop program killed right after its paste, before
    // anything else it asks tmux: its prompt stays unsent in the composer,
    // with its lease.
    void leave_prompt_unsent_by_a_killed_pilot() {
        {
            testing::HarnessSession killed;
            // The hook takes itself away before the kill: the killed
            // program's tmux client goes with it, and tmux drops what that
            // client's commands had left to run.
            tmux_.tmux({"set-hook", "-p", "-t", "codex", "after-paste-buffer",
                        "set-hook -p -u -t codex after-paste-buffer ; run-shell 'kill -9 " +
                            std::to_string(killed.pid()) + "'"});
            killed.call("pilot_start", {{"request", request("WRITE src/done.txt fait", "test -f src/done.txt")}});
            EXPECT_NE(killed.finish(), 0);
        }
        const std::string left = tmux_.wait_for("codex", "[VORLANE PILOT ");
        ASSERT_NE(left.find("[VORLANE PILOT "), std::string::npos) << left;
    }
    std::string in_mode() { return tmux_.tmux({"display-message", "-p", "-t", "codex", "#{pane_in_mode}"}); }
    testing::PrivateTmux tmux_;
    testing::TempGitRepo repo_;
    testing::TempDir files_;
    std::string pane_;
};

TEST_F(PilotStart, DrivesTheAgentToAGreenGateAndLeavesAReceipt) {
    start_agent();
    testing::HarnessSession page;
    const int run = page.call("pilot_start", {{"request", request("WRITE src/done.txt fait", "test -f src/done.txt")}});
    const auto answer = page.answer(run);
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
    const auto& r = answer["result"];
    const std::string run_id = r["runId"];
    EXPECT_TRUE(run_id.starts_with("p")) << run_id;
    EXPECT_EQ(r.dump(), R"({"runId":")" + run_id + R"(","success":true,"reason":"green","turns":1,"gateRuns":2})");
    EXPECT_EQ(testing::read_file(repo_.path() / "src/done.txt"), "fait");

    std::vector<std::string> seen;
    for (const auto& e : page.events("pilot:event")) {
        EXPECT_EQ(e["runId"], run_id);
        seen.push_back(e["kind"].get<std::string>() + " " + std::to_string(e["turn"].get<int>()) + " " +
                       e["status"].get<std::string>() + " " + e["message"].get<std::string>() + " " +
                       std::to_string(e["gateRuns"].get<int>()));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"started 0 running Boucle démarrée 0", "gate 0 red Gate rouge · code 1 1",
                                              "dispatch 1 running Consigne envoyée 1",
                                              "settled 1 running Panneau stabilisé 1", "gate 1 green Gate vert 2",
                                              "stopped 0 green Le gate est vert. 2"}));
    // The receipt is written before the answer; the slot and the stop file are gone.
    const auto history = harness_answer("pilot_history")["result"];
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["runId"], run_id);
    EXPECT_EQ(history[0]["project"], repo_.path().filename().string());
    EXPECT_EQ(history[0]["reason"], "green");
    EXPECT_EQ(page.answer(page.call("pilot_status"))["result"]["active"], false);
    EXPECT_FALSE(fs::exists(root() / "pilot" / (run_id + ".stop")));
    // The journal has the loop's events under the run id.
    const auto events = diagnostics::recent(config::Workspace{root()}, 50, {.run_id = run_id});
    EXPECT_EQ(events.front().code, "pilot_stopped_green");
    EXPECT_EQ(page.finish(), 0);
}

TEST_F(PilotStart, PilotStopEndsTheRunPromptlyAndOtherEnginesWaitMeanwhile) {
    start_agent();
    testing::write_file(files_ / "work.toml", R"(version = "1"
mission = "m"
allowed_paths = ["src"]
require_human_approval = ["write_files", "execute_commands"]
[[tasks]]
id = "t1"
role = "coder"
agent = "codex"
objective = "rien"
gate = ["test -d src"]
)");
    testing::HarnessSession page;
    const int run = page.call("pilot_start", {{"request", request("SLEEP 40", "test -f src/jamais.txt")}});
    ASSERT_TRUE(page.wait_for(R"("kind":"dispatch")"));
    const auto status = page.answer(page.call("pilot_status"))["result"];
    ASSERT_EQ(status["active"], true);
    EXPECT_EQ(status["agent"], "codex");
    const std::string run_id = status["runId"];

    // While the loop runs, a Work Plan or a local run cannot start.
    EXPECT_EQ(page.answer(page.call("orchestrator_start",
                                    {{"request", {{"planPath", (files_ / "work.toml").string()},
                                                  {"project", repo_.path().string()},
                                                  {"targets", json::array()},
                                                  {"maxTurns", 1},
                                                  {"totalTimeoutSecs", 60},
                                                  {"turnTimeoutSecs", 20},
                                                  {"gateTimeoutSecs", 10},
                                                  {"settleSecs", 1}}}}))["error"],
              "une boucle est déjà active : " + run_id);
    EXPECT_EQ(page.answer(page.call("run_task", {{"task", "t"}}))["error"], "un travail de modification est déjà actif");

    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(page.answer(page.call("pilot_stop"))["result"], run_id);
    const auto answer = page.answer(run);
    // Left alone, the turn would end at its own 20 s limit: the stop cuts it short.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 20s);
    EXPECT_EQ(answer["result"]["success"], false) << answer.dump();
    EXPECT_EQ(answer["result"]["reason"], "cancelled");
    EXPECT_EQ(page.events("pilot:event").back()["message"], "Arrêt demandé.");
    EXPECT_EQ(page.answer(page.call("pilot_status"))["result"]["active"], false);
    EXPECT_EQ(page.answer(page.call("pilot_stop"))["error"], "aucune boucle active");
    EXPECT_FALSE(fs::exists(root() / "pilot" / (run_id + ".stop")));
    EXPECT_EQ(page.finish(), 0);
}

// `pilot_stop` while the pilot waits for its pane, held by another vorlane
// process or shown in copy-mode: the pilot is known while it waits, and ends
// as cancelled long before its turn's limit, with nothing typed.
TEST_F(PilotStart, PilotStopWhileThePilotWaitsForItsPaneEndsItCancelledWithNothingTyped) {
    start_agent();
    for (const bool held : {true, false}) {
        SCOPED_TRACE(held ? "held by another process" : "in copy-mode");
        testing::ForeignPaneHolder holder;
        if (held)
            holder.hold(tmux_, "codex");
        else
            tmux_.tmux({"copy-mode", "-t", "codex"});
        testing::HarnessSession page;
        const int run = page.call("pilot_start", {{"request", patient_request("WRITE src/done.txt fait",
                                                                              "test -f src/done.txt")}});
        if (held)
            ASSERT_TRUE(testing::wait_until(
                [&] { return page.answer(page.call("pilot_status"))["result"]["active"] == true; }));
        else
            ASSERT_TRUE(tmux_.wait_for_format("codex", "#{@vorlane_paste}", "1"));
        const auto asked = std::chrono::steady_clock::now();
        const auto stopped = page.answer(page.call("pilot_stop"));
        ASSERT_TRUE(stopped.contains("result")) << stopped.dump();
        const auto answer = page.answer(run);
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 30s) << "the wait went on to its limit";
        EXPECT_EQ(answer["result"]["runId"], stopped["result"]) << answer.dump();
        EXPECT_EQ(answer["result"]["reason"], "cancelled") << answer.dump();
        EXPECT_EQ(page.events("pilot:event").back()["message"], "Arrêt demandé.");
        EXPECT_EQ(page.answer(page.call("pilot_status"))["result"]["active"], false);
        EXPECT_EQ(page.finish(), 0);
        EXPECT_EQ(prompts(), 0u);
        EXPECT_EQ(tmux_.capture("codex").find("[VORLANE PILOT"), std::string::npos) << "a prompt was typed";
        if (!held) {
            EXPECT_EQ(in_mode(), "1\n") << "a key left copy-mode";
            tmux_.tmux({"send-keys", "-t", "codex", "-X", "cancel"});
        }
    }
    EXPECT_FALSE(fs::exists(repo_.path() / "src/done.txt"));
}

// A person who leaves copy-mode and writes at once, while the pilot waits
// to paste: their words stay in the composer, never sent, and the pilot
// says so (a client starved of CPU may draw them only after the paste: the
// Enter then finds them beside the prompt).
TEST_F(PilotStart, APersonWritingAsTheyLeaveCopyModeKeepsTheirWords) {
    start_agent();
    tmux_.tmux({"copy-mode", "-t", "codex"});
    testing::HarnessSession page;
    const int run = page.call("pilot_start", {{"request", request("WRITE src/done.txt fait", "test -f src/done.txt")}});
    ASSERT_TRUE(tmux_.wait_for_format("codex", "#{@vorlane_paste}", "1"));
    tmux_.tmux({"send-keys", "-t", "codex", "-X", "cancel", ";", "send-keys", "-t", "codex", "-l", "MES MOTS"});
    const auto answer = page.answer(run);
    EXPECT_EQ(answer["result"]["reason"], "agent_error") << answer.dump();
    const std::string said = page.events("pilot:event").back()["message"];
    EXPECT_TRUE(said.find("un brouillon humain est présent dans le compositeur") != std::string::npos ||
                said.find("la consigne de vorlane est restée dans le compositeur, non envoyée") != std::string::npos)
        << said;
    EXPECT_EQ(page.finish(), 0);
    EXPECT_EQ(prompts(), 0u);
    EXPECT_NE(tmux_.capture("codex").find("MES MOTS"), std::string::npos);
}

// The desktop program killed between its paste and its Enter leaves its
// prompt unsent in the composer, and its lease: the next pilot on that pane
// takes the dead holder's lease, clears the prompt, and types its own once.
TEST_F(PilotStart, APilotKilledBetweenItsPasteAndItsEnterIsClearedByTheNext) {
    start_agent();
    ASSERT_NO_FATAL_FAILURE(leave_prompt_unsent_by_a_killed_pilot());
    EXPECT_NE(tmux_.tmux({"show-options", "-p", "-t", "codex"}).find("@vorlane_lease"), std::string::npos);

    testing::HarnessSession page;
    const auto answer = page.answer(
        page.call("pilot_start", {{"request", request("WRITE src/done.txt fait", "test -f src/done.txt")}}));
    EXPECT_EQ(answer["result"]["reason"], "green") << answer.dump() << tmux_.capture("codex");
    EXPECT_EQ(answer["result"]["turns"], 1);
    EXPECT_EQ(page.finish(), 0);
    EXPECT_EQ(prompts(), 1u);
    EXPECT_EQ(testing::read_file(repo_.path() / "src/done.txt"), "fait");
    EXPECT_EQ(tmux_.tmux({"show-options", "-p", "-t", "codex"}).find("@vorlane_lease"), std::string::npos);
}

// `pilot_stop` while the pilot clears the prompt a killed pilot left in the
// composer of a client slow to draw: the clearing ends at the stop, with no
// key typed after it, and the pilot ends cancelled.
TEST_F(PilotStart, PilotStopDuringTheClearingOfALeftoverTypesNothingAfterIt) {
    const fs::path keys = files_ / "keys";
    start_agent({"--ask-for-approval", "never", "--keylog", keys.string(), "--draw-late", "0.5"});
    ASSERT_NO_FATAL_FAILURE(leave_prompt_unsent_by_a_killed_pilot());

    testing::HarnessSession page;
    const int run =
        page.call("pilot_start", {{"request", patient_request("WRITE src/done.txt fait", "test -f src/done.txt")}});
    // The client has read the clearing's first Ctrl-U.
    ASSERT_TRUE(testing::wait_until([&] { return testing::file_holds(keys, "\x15"); }));
    const auto stopped = page.answer(page.call("pilot_stop"));
    ASSERT_TRUE(stopped.contains("result")) << stopped.dump();
    const std::size_t read_at_stop = testing::read_file(keys).size();
    const auto answer = page.answer(run);
    EXPECT_EQ(answer["result"]["reason"], "cancelled") << answer.dump();
    EXPECT_EQ(page.finish(), 0);
    // Whatever tmux was typing when the stop came is read by now; a key is
    // at most 3 bytes (an arrow's escape sequence).
    ASSERT_TRUE(testing::wait_until([&] {
        const auto view = pilot::TmuxPane::capture_view("codex");
        if (!view) return false;
        const auto unread = pilot::unread_input(*view);
        return unread && *unread == 0;
    }));
    EXPECT_LE(testing::read_file(keys).size(), read_at_stop + 3) << "keys were typed after the stop";
    EXPECT_EQ(prompts(), 0u);
    EXPECT_FALSE(fs::exists(repo_.path() / "src/done.txt"));
}

// A person at a tmux client attached to the pane types right after the
// first clearing key of a pilot that clears a killed pilot's leftover,
// while the client reads its keys late, or draws them late (its screen
// still shows vorlane's prompt alone for seconds after their keys): no
// erasing key goes until the client has drawn what came after their keys,
// so their words stay whole and never reach the model.
struct LateClient {
    std::string name;
    std::vector<std::string> flags;
};

void PrintTo(const LateClient& k, std::ostream* os) { *os << k.name; }

class PilotStartPersonTyping : public PilotStart, public ::testing::WithParamInterface<LateClient> {};

TEST_P(PilotStartPersonTyping, TheirWordsDuringTheClearingStayWhole) {
    const fs::path keys = files_ / "keys";
    std::vector<std::string> flags = {"--ask-for-approval", "never", "--keylog", keys.string()};
    flags.insert(flags.end(), GetParam().flags.begin(), GetParam().flags.end());
    start_agent(flags);
    ASSERT_NO_FATAL_FAILURE(leave_prompt_unsent_by_a_killed_pilot());
    testing::PersonAtPane person(tmux_, "codex");

    testing::HarnessSession page;
    const int run =
        page.call("pilot_start", {{"request", patient_request("WRITE src/done.txt fait", "test -f src/done.txt")}});
    // The client has read the clearing's first Ctrl-U.
    ASSERT_TRUE(testing::wait_until([&] { return testing::file_holds(keys, "\x15"); }));
    const std::string words = "MOTS DE LA PERSONNE";
    person.type(words);
    const auto answer = page.answer(run);
    EXPECT_NE(answer.value("error", "").find("une personne a tapé dans le panneau"), std::string::npos)
        << answer.dump();
    EXPECT_EQ(page.finish(), 0);
    const std::string screen = tmux_.wait_for("codex", words);
    EXPECT_NE(screen.find(words), std::string::npos) << "the person's words are gone:\n" << screen;
    EXPECT_EQ(prompts(), 0u);
    EXPECT_FALSE(fs::exists(repo_.path() / "src/done.txt"));
}

INSTANTIATE_TEST_SUITE_P(Clients, PilotStartPersonTyping,
                         ::testing::Values(LateClient{"ReadingLate", {"--read-late", "2"}},
                                           LateClient{"DrawingLate", {"--draw-late", "4"}}),
                         [](const ::testing::TestParamInfo<LateClient>& info) { return info.param.name; });

TEST_F(PilotStart, AnAlreadyGreenGateNeedsNoTurn) {
    start_agent();
    repo_.write("src/.keep", "");
    const auto r = harness_answer("pilot_start", {{"request", request("rien", "test -d src")}})["result"];
    EXPECT_EQ(r["success"], true);
    EXPECT_EQ(r["reason"], "already_green");
    EXPECT_EQ(r["turns"], 0);
    EXPECT_EQ(r["gateRuns"], 1);
    EXPECT_EQ(prompts(), 0u);
}

TEST_F(PilotStart, EveryRefusalComesBeforeAnyPrompt) {
    start_agent();
    testing::TempDir elsewhere;
    struct Case {
        json change;
        std::string error;  // a prefix of the answer
    } cases[] = {
        {{{"project", (repo_.path() / "absent").string()}}, "projet introuvable : "},
        {{{"target", "%x;"}}, "cible tmux invalide"},
        {{{"target", "codex:0.0"}}, "panneau tmux introuvable pour codex"},
        {{{"agent", "grok"}}, "association refusée : le panneau codex:0.0 ne correspond pas à grok"},
        {{{"project", elsewhere.path().string()}},
         "session codex refusée : elle n'est pas ouverte dans le projet sélectionné"},
        {{{"maxTurns", 0}}, "max_turns doit être compris entre 1 et 20"},
        {{{"maxTurns", 21}}, "max_turns doit être compris entre 1 et 20"},
        {{{"settleSecs", 20}}, "settle_for doit être inférieur au timeout d'un tour"},
        {{{"gateTimeoutSecs", 0}}, "les durées doivent être strictement positives"},
        {{{"allowedPaths", json::array()}}, "aucun chemin autorisé"},
        {{{"objective", "  "}}, "objectif vide"},
        {{{"gateCommands", json::array()}}, "aucun gate fourni"},
    };
    for (const auto& c : cases) {
        json req = request("WRITE src/x.txt x", "test -f src/x.txt");
        req.update(c.change);
        const auto answer = harness_answer("pilot_start", {{"request", req}});
        ASSERT_TRUE(answer.contains("error")) << c.change.dump() << answer.dump();
        EXPECT_TRUE(answer["error"].get<std::string>().starts_with(c.error)) << answer.dump();
    }
    // maxTurns 1 and 20 are accepted.
    for (int turns : {1, 20}) {
        repo_.write("src/x.txt", "");
        json req = request("rien", "test -f src/x.txt");
        req["maxTurns"] = turns;
        EXPECT_EQ(harness_answer("pilot_start", {{"request", req}})["result"]["reason"], "already_green");
    }
    EXPECT_EQ(prompts(), 0u);
    EXPECT_FALSE(fs::exists(repo_.path() / "src/x.txt") && !testing::read_file(repo_.path() / "src/x.txt").empty());
}

// A project the Git boundary cannot stand on, the client open in it: the
// pilot ends on the boundary with nothing typed, and tells the cause the
// boundary gives (what the command line tells too), never a modification.
TEST_F(PilotStart, AProjectTheBoundaryRefusesIsToldByItsCause) {
    testing::TempDir kinds;
    const struct {
        std::string name;
        std::function<void(const fs::path&)> make;
        std::string cause;  // a part of the cause, "" when Git's words alone say it
    } cases[] = {
        {"bare", [](const fs::path& p) { testing::run_program("git", {"init", "-q", "--bare", p.string()}); },
         "le projet n'est pas un worktree Git"},
        {"no-commit", [](const fs::path& p) { testing::run_program("git", {"init", "-q", p.string()}); },
         "le projet n'a encore aucun commit"},
        {"plain", [](const fs::path& p) { fs::create_directories(p); }, ""},
        {"dangling", [](const fs::path& p) { testing::write_file(p / ".git", "gitdir: " + (p / "nulle-part").string()); },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path project = kinds / c.name;
        c.make(project);
        tmux_.new_session(c.name, testing::agent_client_command(
                                      "codex", {"--ask-for-approval", "never", "--log", (files_ / "codex.log").string()},
                                      project));
        ASSERT_NE(tmux_.wait_for(c.name, "? for shortcuts").find("? for shortcuts"), std::string::npos);
        const auto refused = pilot::GitBoundary::capture(fs::canonical(project), {"src/"});
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().find(c.cause), std::string::npos) << refused.error();

        json req = request("WRITE src/x.txt x", "test -f src/x.txt");
        req["target"] = tmux_.format(c.name, "#{pane_id}");
        req["project"] = project.string();
        testing::HarnessSession page;
        const auto answer = page.answer(page.call("pilot_start", {{"request", req}}));
        ASSERT_TRUE(answer.contains("result")) << answer.dump();
        EXPECT_EQ(answer["result"]["reason"], "boundary") << answer.dump();
        EXPECT_EQ(answer["result"]["turns"], 0);
        const auto events = page.events("pilot:event");
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back()["message"], refused.error());
        EXPECT_EQ(page.finish(), 0);
    }
    EXPECT_EQ(prompts(), 0u);
}

// vorlane's workspace inside the project, or inside its Git folder (which
// lies in the project too): the desktop's pilot and plan starts refuse it,
// as a refusal, before anything of the run is written there.
TEST_F(PilotStart, AWorkspaceInsideTheProjectIsRefusedOnBothRoadsBeforeAnythingIsWritten) {
    start_agent();
    testing::write_file(files_ / "work.toml", "version = \"1\"\nmission = \"m\"\nallowed_paths = [\"src\"]\n"
                                              "require_human_approval = [\"write_files\", \"execute_commands\"]\n"
                                              "[[tasks]]\nid = \"t1\"\nrole = \"coder\"\nagent = \"codex\"\n"
                                              "objective = \"WRITE src/x.txt x\"\ngate = [\"test -f src/x.txt\"]\n");
    json plan = request("", "");
    for (const char* unused : {"agent", "target", "objective", "allowedPaths", "gateCommands"}) plan.erase(unused);
    plan["planPath"] = (files_ / "work.toml").string();
    plan["targets"] = {{{"agent", "codex"}, {"target", pane_}}};
    const struct {
        std::string command;
        json request;
        std::string events;
    } roads[] = {
        {"pilot_start", request("WRITE src/x.txt x", "test -f src/x.txt"), "pilot:event"},
        {"orchestrator_start", plan, "orchestrator:event"},
    };
    for (const std::string home : {"vorlane-home", ".git/vorlane"}) {
        for (const auto& road : roads) {
            SCOPED_TRACE(road.command + " with VORLANE_HOME at " + home);
            testing::ScopedEnv env;
            env.set("VORLANE_HOME", (repo_.path() / home).string());
            testing::HarnessSession page;
            // The program's own start is done before the listing is taken.
            ASSERT_TRUE(page.answer(page.call("pilot_status")).contains("result"));
            const auto before = testing::tree_listing(repo_.path());
            const auto answer = page.answer(page.call(road.command, {{"request", road.request}}));
            ASSERT_TRUE(answer.contains("error")) << answer.dump();
            const std::string error = answer["error"];
            EXPECT_TRUE(error.starts_with("l'espace de travail de vorlane (« " +
                                          (fs::canonical(repo_.path()) / home).string() + " ») est dans le projet : "))
                << error;
            EXPECT_TRUE(error.ends_with("donne à VORLANE_HOME un dossier hors du projet")) << error;
            EXPECT_TRUE(page.events(road.events).empty());
            EXPECT_EQ(testing::tree_listing(repo_.path()), before);
            EXPECT_EQ(page.finish(), 0);
        }
    }
    EXPECT_EQ(prompts(), 0u);
}

TEST_F(PilotStart, AClientReadyOnlyToAnswerIsNotGivenABuild) {
    start_agent({});  // default approval mode: read-only
    const auto answer = harness_answer("pilot_start", {{"request", request("WRITE src/x.txt x", "test -f src/x.txt")}});
    EXPECT_TRUE(answer["error"].get<std::string>().starts_with("session codex indisponible : ")) << answer.dump();
    EXPECT_EQ(prompts(), 0u);
}

}  // namespace
}  // namespace vorlane::desktop

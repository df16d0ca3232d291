// The desktop's commands as the page meets them, through the test harness:
// the same router, a recording event sink and a scripted consent dialog.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/clock.hpp"
#include "router.hpp"
#include "support/fixtures.hpp"
#include "support/harness_session.hpp"
#include "support/text.hpp"

namespace vorlane::desktop {
namespace {

using nlohmann::ordered_json;

// One run of the harness: its exit status and each output line as parsed JSON, with the answer
// last. The status stays -1 until a run fills it, and last() needs at least one line, which
// harness() sees to.
struct Outcome {
    int status = -1;
    std::vector<ordered_json> lines;
    const ordered_json& last() const { return lines.back(); }
};

// Starts the harness with the given arguments and extra environment and waits for its output. The
// parser throws on a line that is not JSON, so stray text on the output fails the test instead of
// being skipped.
Outcome harness(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
    const auto run = testing::run_harness(args, env);
    Outcome out;
    out.status = run.status;
    for (auto line : text::lines(run.out)) out.lines.push_back(ordered_json::parse(line));
    // EXPECT records the failure, with the harness's error output, but lets the function go on.
    // The empty object added next keeps last() valid for the caller, since back() on an empty
    // vector is undefined.
    EXPECT_FALSE(out.lines.empty()) << run.err;
    if (out.lines.empty()) out.lines.push_back(ordered_json::object());
    return out;
}

class Harness : public testing::TempWorkspace {};

TEST_F(Harness, AnswersTheBuildIdentityWithItsFiveKeysInOrder) {
    const auto out = harness({"app_identity"});
    EXPECT_EQ(out.status, 0);
    // The ordered JSON type keeps keys as they were received, so comparing the dumped text checks
    // their order as well as their values.
    EXPECT_EQ(out.last().dump(),
              R"({"result":{"version":"0.7.0","commit":"6377d347","platform":"linux","architecture":"x86_64","profile":"release"}})");
}

TEST_F(Harness, AnswersTheRosterInItsOrder) {
    const auto out = harness({"roster", "{\"dryRun\":true}"});
    ASSERT_EQ(out.status, 0);
    const auto& agents = out.last()["result"];
    ASSERT_EQ(agents.size(), 8u);
    // The ids are gathered first, so a wrong order shows as one readable difference between two
    // lists; the indexes used below rest on that order.
    std::vector<std::string> ids;
    for (const auto& a : agents) ids.push_back(a["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"zudar", "grok", "codex", "kimi", "qwen", "phi", "mistral", "cuda"}));
    // The model is present as null for a cloud agent and for the GPU worker. A local agent must
    // name one, though the test leaves open which.
    EXPECT_EQ(agents[0].dump(), R"j({"id":"zudar","display":"Zudar (Claude)","kind":"Cloud","free":false,"model":null})j");
    EXPECT_EQ(agents[4]["kind"], "Local");
    EXPECT_EQ(agents[4]["free"], true);
    EXPECT_TRUE(agents[4]["model"].is_string());
    EXPECT_EQ(agents[7]["kind"], "GpuWorker");
    EXPECT_EQ(agents[7]["free"], true);
    EXPECT_TRUE(agents[7]["model"].is_null());
}

// The texts follow a few patterns. A number of the right kind but out of range is an invalid
// value, as 4294967296 is for u32, whose maximum is one less; a value of another kind is an
// invalid type. So 5.0 and 1e1 are refused although they are whole, the latter shown as 10.0. A
// missing argument is a required key of the command, while a missing entry inside a record is a
// field.
TEST_F(Harness, RefusesWhatTheCommandsCannotRead) {
    // Every refusal happens before a body runs, with the bridge's text.
    struct Case {
        // The command is passed exactly as written here, including a capital or a leading blank,
        // because the error must repeat it unchanged.
        std::string command;
        std::string args;
        std::string error;
    } cases[] = {
        // Unknown names, compared byte for byte.
        {"Roster", "{}", "Command Roster not found"},
        {" roster", "{}", "Command  roster not found"},
        {"inconnue", "{}", "Command inconnue not found"},
        // Plain arguments, decoded in the order of the table.
        {"autonomy_status", "{}",
         "invalid args `projectId` for command `autonomy_status`: command autonomy_status missing required key projectId"},
        {"autonomy_status", R"({"project_id":"p"})",
         "invalid args `projectId` for command `autonomy_status`: command autonomy_status missing required key projectId"},
        {"dispatch_task", R"({"agents":5})",
         "invalid args `task` for command `dispatch_task`: command dispatch_task missing required key task"},
        {"run_arena", R"({"task":"t","runs":-1})",
         "invalid args `runs` for command `run_arena`: invalid value: integer `-1`, expected u32"},
        {"run_arena", R"({"task":"t","runs":3.5})",
         "invalid args `runs` for command `run_arena`: invalid type: floating point `3.5`, expected u32"},
        {"run_arena", R"({"task":"t","runs":4294967296})",
         "invalid args `runs` for command `run_arena`: invalid value: integer `4294967296`, expected u32"},
        {"budget_set_declared", R"({"agent":"codex","total":-1,"spent":0})",
         "invalid args `total` for command `budget_set_declared`: invalid value: integer `-1`, expected u64"},
        {"subscription_status", R"({"refresh":"true"})",
         "invalid args `refresh` for command `subscription_status`: invalid type: string \"true\", expected a boolean"},
        {"orch_trace_start", R"({"projectId":"p","operatorRequestId":7})",
         "invalid args `operatorRequestId` for command `orch_trace_start`: invalid type: integer `7`, expected a string"},
        {"operator_project_readiness", R"({"agents":"codex"})",
         "invalid args `agents` for command `operator_project_readiness`: invalid type: string \"codex\", expected a sequence"},
        {"shadow_estimate", R"({"task":"t","arrangements":[["a"],"b"]})",
         "invalid args `arrangements` for command `shadow_estimate`: invalid type: string \"b\", expected a sequence"},
        // Request records: the first problem met, keys read in byte order.
        {"pilot_start", R"({"request":{}})",
         "invalid args `request` for command `pilot_start`: missing field `agent`"},
        {"orchestrator_start", R"({"request":{}})",
         "invalid args `request` for command `orchestrator_start`: missing field `planPath`"},
        {"orch_build", R"({"request":{}})", "invalid args `request` for command `orch_build`: missing field `task`"},
        {"orch_build_authorize", R"({"request":{}})",
         "invalid args `request` for command `orch_build_authorize`: missing field `task`"},
        {"local_construct_run", R"({"request":{}})",
         "invalid args `request` for command `local_construct_run`: missing field `projectPath`"},
        {"orch_ui_state_save", R"({"state":{}})",
         "invalid args `state` for command `orch_ui_state_save`: missing field `schema`"},
        {"local_construct_run", R"({"projectPath":"/p","relativePath":"a.py","objective":"o"})",
         "invalid args `request` for command `local_construct_run`: command local_construct_run missing required key request"},
        {"pilot_start", R"({"request":null})",
         "invalid args `request` for command `pilot_start`: invalid type: null, expected struct PilotStartRequest"},
        {"pilot_start", R"({"request":"x"})",
         "invalid args `request` for command `pilot_start`: invalid type: string \"x\", expected struct PilotStartRequest"},
        {"orch_build",
         R"({"request":{"task":"t","spec":"s","projectId":"p","consultationId":"c","agents":[],"targets":[],"authorizationToken":null}})",
         "invalid args `request` for command `orch_build`: invalid type: null, expected a string"},
        {"orch_build", R"({"request":{"task":"t","spec":"s","projectid":"p","consultationId":"c","agents":[],"targets":[]}})",
         "invalid args `request` for command `orch_build`: missing field `projectId`"},
        {"local_construct_run", R"({"request":{"projectPath":"/p","relativePath":"a","objective":"o","dryRun":0}})",
         "invalid args `request` for command `local_construct_run`: invalid type: integer `0`, expected a boolean"},
        {"local_construct_run", R"({"request":{"projectPath":"/p","relativePath":"a","objective":"o","dryRun":"false"}})",
         "invalid args `request` for command `local_construct_run`: invalid type: string \"false\", expected a boolean"},
        {"pilot_start", R"({"request":{"maxTurns":4294967296}})",
         "invalid args `request` for command `pilot_start`: invalid value: integer `4294967296`, expected u32"},
        {"pilot_start", R"({"request":{"gateTimeoutSecs":-1}})",
         "invalid args `request` for command `pilot_start`: invalid value: integer `-1`, expected u64"},
        {"pilot_start", R"({"request":{"maxTurns":5.0}})",
         "invalid args `request` for command `pilot_start`: invalid type: floating point `5.0`, expected u32"},
        {"pilot_start", R"({"request":{"maxTurns":1e1}})",
         "invalid args `request` for command `pilot_start`: invalid type: floating point `10.0`, expected u32"},
        {"pilot_start", R"({"request":{"maxTurns":"5"}})",
         "invalid args `request` for command `pilot_start`: invalid type: string \"5\", expected u32"},
        {"pilot_start", R"({"request":{"target":5}})",
         "invalid args `request` for command `pilot_start`: invalid type: integer `5`, expected a string"},
        {"orch_build_authorize",
         R"({"request":{"task":"t","spec":"s","projectId":"p","consultationId":"c","agents":[],"targets":[{"agent":"codex"}]}})",
         "invalid args `request` for command `orch_build_authorize`: missing field `target`"},
        {"orch_build_authorize",
         R"({"request":{"task":"t","spec":"s","projectId":"p","consultationId":"c","agents":[],"targets":["%1"]}})",
         "invalid args `request` for command `orch_build_authorize`: invalid type: string \"%1\", expected struct OrchTargetRequest"},
        {"run_orch", R"({"task":"t","projectId":"p","agents":["codex"],"targets":[{"agent":"codex","target":1}]})",
         "invalid args `targets` for command `run_orch`: invalid type: integer `1`, expected a string"},
        {"run_orch", R"({"task":"t","projectId":"p","agents":["codex"]})",
         "invalid args `targets` for command `run_orch`: command run_orch missing required key targets"},
        {"orchestrator_start",
         R"({"request":{"planPath":"w.toml","project":"/p","targets":[],"resumeRunId":5}})",
         "invalid args `request` for command `orchestrator_start`: invalid type: integer `5`, expected a string"},
    };
    // Every row gets its own harness run, so no refusal can depend on what an earlier row left in
    // the process.
    for (const auto& c : cases) {
        const auto out = harness({c.command, c.args});
        // A command that answers with an error exits with 1; status 2 is kept for a harness call
        // that can't be run at all.
        EXPECT_EQ(out.status, 1) << c.command << " " << c.args;
        // The answer must be the sole line, which shows that no event was emitted before the
        // refusal.
        ASSERT_EQ(out.lines.size(), 1u) << c.command << " " << c.args;
        // The fallback text stands in when there is no error key, so a command that wrongly
        // succeeds is reported as a mismatch naming its row.
        EXPECT_EQ(out.last().value("error", std::string("<pas d'erreur>")), c.error) << c.command << " " << c.args;
    }
}

// An idle slot is a normal state for a status command, which answers with inactive and nulls, but
// an error for a stop command. The cooperation and arena stops share one text, whereas the other
// three name their own engine.
TEST_F(Harness, IdleEngineSlotsAnswerTheirStatusAndStopTexts) {
    struct Case {
        const char* command;
        const char* line;
    } cases[] = {
        {"pilot_status", R"({"result":{"active":false,"runId":null,"agent":null,"startedAt":null}})"},
        {"orch_status", R"({"result":{"active":false,"runId":null,"startedAt":null,"deadlineAt":null}})"},
        {"coop_status", R"({"result":{"active":false,"runId":null,"startedAt":null,"deadlineAt":null}})"},
        {"arena_status", R"({"result":{"active":false,"runId":null,"startedAt":null,"deadlineAt":null}})"},
        {"orchestrator_status", R"({"result":{"active":false,"runId":null,"startedAt":null}})"},
        {"pilot_stop", R"({"error":"aucune boucle active"})"},
        {"orch_stop", R"({"error":"aucune mission Dozezariz active"})"},
        {"orchestrator_stop", R"({"error":"aucun plan actif"})"},
        {"coop_stop", R"({"error":"aucun travail local actif"})"},
        {"arena_stop", R"({"error":"aucun travail local actif"})"},
    };
    // Each call starts a new harness process, so the slots, which live in the process, are empty
    // without any reset.
    for (const auto& c : cases) EXPECT_EQ(harness({c.command}).last().dump(), c.line) << c.command;
}

TEST_F(Harness, ListsSessionsWithTheirOnlineState) {
    // One reading of the time serves both files, which keeps their ages exactly 31 seconds apart
    // even if the second changes between the two writes.
    const auto now = message::now_stamp();
    // A session seen at this very second is online.
    testing::write_file(root() / "agents" / "codex.session",
                        "model=gpt\nproject=atelier\ncwd=/home/u\nlast_seen=" + std::to_string(now) + "\n");
    // A session last seen 31 seconds ago is listed all the same, but as offline: age changes the
    // flag and doesn't remove the entry.
    testing::write_file(root() / "agents" / "qwen.session",
                        "model=qwen2.5\nproject=x\ncwd=/tmp\nlast_seen=" + std::to_string(now - 31) + "\n");
    EXPECT_EQ(harness({"sessions"}).last().dump(),
              R"({"result":[{"id":"codex","model":"gpt","project":"atelier","online":true},)"
              R"({"id":"qwen","model":"qwen2.5","project":"x","online":false}]})");
    EXPECT_FALSE(std::filesystem::exists(root() / "bus"));  // listing creates nothing
}

TEST_F(Harness, ReportsRuntimeReadinessAsTheRecord) {
    testing::PrivateTmux tmux;  // no server runs there
    const auto out = harness({"runtime_status"});
    ASSERT_EQ(out.status, 0);
    const auto& r = out.last()["result"];
    // The keys are copied out in the order received, so the comparison fails on a moved key as
    // well as on a missing or added one.
    std::vector<std::string> keys;
    for (const auto& [k, v] : r.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"host", "transport", "homeReady", "workspaceReady", "gitReady",
                                              "tmuxInstalled", "tmuxSessions", "policyReady", "policyDigest",
                                              "policyMode", "policyProfiles", "healthy", "note"}));
    EXPECT_EQ(r["host"], "Linux natif");
    EXPECT_EQ(r["transport"], "Execution directe");
    EXPECT_EQ(r["tmuxSessions"], 0);
    EXPECT_EQ(r["policyMode"], "recommend_only");
    // Having no open session doesn't make the runtime unhealthy; the count is zero and the note
    // says so.
    EXPECT_EQ(r["healthy"], true);
    EXPECT_EQ(r["note"], "Runtime prêt · aucune session forfait ouverte");
}

// A workspace that cannot be made is told as the command line tells it,
// named, by each view's first command that makes it.
TEST_F(Harness, AWorkspaceUnderAFileIsNamedInEveryViewsError) {
    // A regular file stands where a parent folder would be needed, so the directory below it can't
    // be created, whatever rights the test runs with.
    testing::write_file(tmp_ / "fichier", "x");
    const std::string home = (tmp_ / "fichier" / "ws").string();
    // The message names the full path that was asked for, not the file that stands in the way.
    const std::string told = "espace de travail illisible : « " + home + " » n'est pas un dossier";
    const std::vector<std::vector<std::string>> calls = {
        {"run_task", R"({"task":"Écris bonjour"})"},                                        // Atelier
        {"run_arena", R"({"task":"Écris bonjour","runs":3})"},                              // Arène
        {"orch_trace_start", R"({"projectId":"atelier-vorlane","operatorRequestId":null})"},  // Dozezariz
    };
    for (const auto& call : calls) {
        // The environment given here points this run at the impossible workspace in place of the
        // fixture's own.
        const auto out = harness(call, {{"VORLANE_HOME", home}});
        EXPECT_EQ(out.status, 1) << call[0];
        EXPECT_EQ(out.last().value("error", ""), told) << call[0] << " " << out.last().dump();
    }
    // The command line says the same of the same workspace.
    const auto cli = testing::run_program(VORLANE_BIN, {"send", "codex", "sujet"}, {{"VORLANE_HOME", home}});
    // The command line adds its own prefix and a line end around the same text, so both front ends
    // must take the wording of the failure unchanged.
    EXPECT_EQ(cli.err, "erreur : " + told + "\n");
}

// The test walks the router's own table, so a newly added command is tried without being listed
// here. If it has required arguments it also needs an entry in the map, or it fails below with
// invalid args.
TEST_F(Harness, EveryCommandReachesItsBody) {
    // Arguments each body can read; most end at their first check.
    const std::map<std::string, nlohmann::json> args = {
        {"dispatch_task", {{"task", " "}, {"agents", {"codex"}}}},
        {"run_task", {{"task", " "}}},
        {"run_arena", {{"task", " "}, {"runs", 3}}},
        {"local_construct_run", {{"request", {{"projectPath", ""}, {"relativePath", "a"}, {"objective", "o"}}}}},
        {"shadow_estimate", {{"task", "t"}, {"arrangements", nlohmann::json::array()}}},
        {"orch_trace_start", {{"projectId", "p"}, {"operatorRequestId", nullptr}}},
        {"orch_trace_checkpoint", {{"traceId", "o1"}, {"projectId", "p"}, {"stage", "?"}}},
        {"run_orch", {{"task", ""}, {"projectId", "p"}, {"agents", nlohmann::json::array()},
                      {"targets", nlohmann::json::array()}}},
        {"orch_launch_session", {{"agent", "kimi"}, {"projectId", nullptr}}},
        {"orch_ui_state_save", {{"state", {{"schema", "s"}, {"projectId", "p"}, {"task", "t"},
                                           {"selectedAgents", nlohmann::json::array()}, {"status", "idle"},
                                           {"updatedAt", 0}}}}},
        {"orch_build_authorize", {{"request", {{"task", "t"}, {"spec", "s"}, {"projectId", "p"}, {"consultationId", "c"},
                                               {"agents", nlohmann::json::array()},
                                               {"targets", nlohmann::json::array()}}}}},
        {"orch_build", {{"request", {{"task", "t"}, {"spec", "s"}, {"projectId", "p"}, {"consultationId", "c"},
                                     {"agents", nlohmann::json::array()}, {"targets", nlohmann::json::array()}}}}},
        {"orch_build_resume", {{"runId", " "}}},
        {"orch_recovery_cancel", {{"runId", " "}}},
        {"pilot_start", {{"request", {{"agent", "codex"}, {"target", "%0"}, {"project", "/absent"}, {"objective", "o"},
                                      {"allowedPaths", {"src/"}}, {"gateCommands", {"cargo test"}}, {"maxTurns", 1},
                                      {"totalTimeoutSecs", 1}, {"turnTimeoutSecs", 1}, {"gateTimeoutSecs", 1},
                                      {"settleSecs", 0}}}}},
        {"orchestrator_preview", {{"planPath", "/absent.toml"}}},
        {"orchestrator_start", {{"request", {{"planPath", "/absent.toml"}, {"project", "/"},
                                             {"targets", nlohmann::json::array()}, {"maxTurns", 1},
                                             {"totalTimeoutSecs", 1}, {"turnTimeoutSecs", 1}, {"gateTimeoutSecs", 1},
                                             {"settleSecs", 0}}}}},
        {"budget_set_declared", {{"agent", "?"}, {"total", 1}, {"spent", 0}}},
        {"subscription_status", {{"refresh", false}}},
        {"subscription_set_declared", {{"agent", "?"}, {"planId", nullptr}, {"monthlyMinor", 1}, {"currency", "EUR"}}},
        {"subscription_clear_declared", {{"agent", "?"}}},
        {"autonomy_status", {{"projectId", " "}}},
        {"autonomy_enable", {{"projectId", "?"}, {"allowedAgents", {"codex"}}, {"durationSecs", 900}}},
        {"autonomy_disable", {{"projectId", "?"}}},
        {"operator_lane_enable", {{"requestId", "r"}, {"requestSha256", "s"}}},
        {"operator_lane_claim", {{"requestId", "r"}, {"requestSha256", "s"}}},
        {"operator_lane_decline", {{"requestId", "r"}, {"requestSha256", "s"}, {"reason", "x"}}},
        {"operator_lane_mark_consulted",
         {{"requestId", "r"}, {"requestSha256", "s"}, {"consultationId", "c"}, {"teamSha256", "t"}}},
        {"operator_lane_mark_failed", {{"requestId", "r"}, {"requestSha256", "s"}, {"reason", "x"}}},
        {"operator_lane_mark_claim_blocked", {{"requestId", "r"}, {"requestSha256", "s"}, {"reason", "x"}}},
    };
    testing::PrivateTmux tmux;
    // One session serves all the commands, so a body that brings the process down would also cost
    // the answers of the calls after it.
    testing::HarnessSession page;
    std::vector<std::pair<std::string, int>> calls;
    // All the calls are sent before any answer is read. Each one keeps its number, and the answer
    // is later looked up by that number, so the loop below doesn't rely on the order of the
    // replies.
    for (const CommandEntry& entry : command_table()) {
        const std::string name(entry.name);
        const auto given = args.find(name);
        // A command without an entry in the map is called with an empty object.
        calls.emplace_back(name, page.call(name, given == args.end() ? nlohmann::json::object() : given->second));
    }
    // The count is written out so that a command dropped from the table is noticed: the walk alone
    // would pass without it. Adding or removing a command means changing this number.
    ASSERT_EQ(calls.size(), 65u);
    for (const auto& [name, call] : calls) {
        const auto answer = page.answer(call);
        // An error from the body itself is accepted, since many of the arguments are meant to be
        // refused there. What must not appear is a refusal from the steps before it, the lookup of
        // the name or the reading of the arguments.
        EXPECT_NE(answer.value("error", ""), command_not_found(name)) << name << " " << answer.dump();
        EXPECT_FALSE(answer.value("error", "").starts_with("invalid args")) << name << " " << answer.dump();
    }
    // Ending with status 0 shows that errors in single calls don't count as a failure of the
    // session.
    EXPECT_EQ(page.finish(), 0);
}

TEST_F(Harness, ASessionRefusesOversizedCallsBeforeAnyLookupAndGoesOn) {
    // Bounds: a call of at most 4 MiB, each text in its arguments (keys
    // included, at any depth) at most 1 MiB; a text at the bound is read.
    const std::string at_bound(kMaxArgumentTextBytes, 'r');
    // One byte above the bound, to pair with the text exactly at it: the two rows with runId fix
    // the limit as inclusive.
    const std::string over(kMaxArgumentTextBytes + 1, 'r');
    // A text too long inside a record is reported under the top-level argument, here request. When
    // the key itself is too long, the message quotes its first 40 characters and an ellipsis. The
    // text of 5 MiB breaks both bounds and gets the message for the whole call, so the size of the
    // call is checked first.
    struct Case {
        std::string command;
        nlohmann::json args;
        std::string error;  // "" when the body must run
    } cases[] = {
        {"orch_recovery_cancel", {{"runId", over}},
         "argument « runId » de la commande orch_recovery_cancel refusé : un texte dépasse 1 Mio"},
        {"pilot_start", {{"request", {{"allowedPaths", {"src/", over}}}}},
         "argument « request » de la commande pilot_start refusé : un texte dépasse 1 Mio"},
        {"orch_recovery_cancel", {{over, "x"}},
         "argument « " + std::string(40, 'r') + "… » de la commande orch_recovery_cancel refusé : un texte dépasse 1 Mio"},
        {"orch_recovery_cancel", {{"runId", std::string(5u << 20, 'r')}}, "appel refusé : plus de 4 Mio"},
        {"orch_recovery_cancel", {{"runId", at_bound}}, ""},
    };
    testing::HarnessSession page;
    std::vector<int> calls;
    for (const auto& c : cases) calls.push_back(page.call(c.command, c.args));
    // An ordinary call sent after the oversized ones proves that the session still reads and
    // answers what follows them.
    const int after = page.call("app_identity");
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const auto answer = page.answer(calls[i]);
        const std::string error = answer.value("error", "");
        // For the text at the bound the body's own answer doesn't matter; it is enough that
        // neither the size check nor the reading of the arguments refused it.
        if (cases[i].error.empty()) {
            // The error may repeat an argument of 1 MiB, so the failure output is cut to 200
            // characters.
            EXPECT_EQ(error.find("Mio"), std::string::npos) << i << " " << error.substr(0, 200);
            EXPECT_FALSE(error.starts_with("invalid args")) << i << " " << error.substr(0, 200);
        } else {
            EXPECT_EQ(error, cases[i].error) << i;
        }
    }
    EXPECT_EQ(page.answer(after)["result"]["version"], "0.7.0");
    EXPECT_EQ(page.finish(), 0);
}

// A call nested or crowded past the bounds of any message is refused before
// it is built, in French, and the calls around it are answered.
TEST_F(Harness, ASessionRefusesCallsNestedOrCrowdedPastTheBoundsAndGoesOn) {
    // Builds a call of exactly the given depth. The call object is the first level, so the loops
    // start at 1 and add depth - 1 more: for 128 that is 127 brackets around the zero.
    const auto nested = [](std::size_t depth, const std::string& open, const std::string& close) {
        std::string line = R"({"command":"run_task","args":)";
        for (std::size_t i = 1; i < depth; ++i) line += open;
        line += "0";
        for (std::size_t i = 1; i < depth; ++i) line += close;
        return line + "}";
    };
    const auto values = [](std::size_t count) {
        // The call, its two keys and the name, the arguments, their key and
        // the array: seven values besides the zeros.
        std::string line = R"({"command":"run_task","args":{"task":[0)";
        // The array already holds one zero, so the loop adds count - 8 more. For 100000 that makes
        // 99993 zeros, and with the seven other values the total is exactly the one asked for.
        for (std::size_t i = 1; i + 7 < count; ++i) line += ",0";
        return line + "]}}";
    };
    // Both bounds share this one text, so the rows alone show which of them is meant.
    const std::string refused =
        "appel refusé : arguments imbriqués sur plus de 128 niveaux ou de plus de 100000 valeurs";
    // The rows at 128 and 129 levels, and at 100000 and 100001 values, sit on either side of each
    // bound. The array of 65000 levels breaks the depth bound alone; the objects of the same depth
    // also carry a key per level, which takes them past the count of values too.
    const struct {
        std::string line;
        std::string error;  // "" when the body runs: its own refusal of a task that is no text
    } cases[] = {
        {nested(65'000, R"({"a":)", "}"), refused},
        {nested(65'000, "[", "]"), refused},
        {nested(129, "[", "]"), refused},
        {nested(128, "[", "]"), ""},
        {values(100'001), refused},
        {values(100'000), ""},
    };
    testing::HarnessSession page;
    std::vector<int> calls;
    // The line is sent as raw text, because these calls are about how the session reads its input,
    // and building them as JSON values here would first put the same depth on the test itself.
    for (const auto& c : cases) calls.push_back(page.call_line(c.line));
    const int after = page.call("app_identity");
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const std::string error = page.answer(calls[i]).value("error", "");
        // The accepted calls still end in an error, but one that comes from reading the task,
        // which is reached after the bounds have been passed.
        if (cases[i].error.empty())
            EXPECT_TRUE(error.starts_with("invalid args")) << i << " " << error.substr(0, 200);
        else
            EXPECT_EQ(error, cases[i].error) << i;
    }
    // Asked after the refused lines, the identity shows that the session found the start of the
    // next call again and went on.
    EXPECT_EQ(page.answer(after)["result"]["version"], "0.7.0");
    EXPECT_EQ(page.finish(), 0);
}

// Three ways to misuse the harness itself: no command, arguments that are not JSON, and a consent
// answer it doesn't know. Each ends with status 2, which keeps them apart from a command that ran
// and answered with an error.
TEST(HarnessUsage, RefusesWhatItCannotRun) {
    EXPECT_EQ(testing::run_harness({}).status, 2);
    EXPECT_EQ(testing::run_harness({"roster", "{pas du json"}).status, 2);
    EXPECT_EQ(testing::run_harness({"--consent=peut-être", "roster"}).status, 2);
}

}  // namespace
}  // namespace vorlane::desktop

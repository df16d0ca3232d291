// The diagnostic views over crafted workspaces: status and persisted counts,
// projects, runs, errors, the timeline of one run, journeys, incidents,
// continuity and the snapshot. Agent sessions reach a private, empty tmux
// server here; the views over live panes are tested with real panes apart.
#include "mcp/views.hpp"

#include <gtest/gtest.h>

#include "diagnostics/continuity.hpp"
#include "diagnostics/journey.hpp"
#include "mcp/diagnostic_server.hpp"
#include "support/fixtures.hpp"
#include "mcp/view_workspace.hpp"
#include "support/journal_fixture.hpp"
#include "workplan/plan_state.hpp"
#include "workspace/continuation_policy.hpp"
#include "support/clock.hpp"
#include "workspace/projects.hpp"
#include "support/json.hpp"

namespace vorlane::mcp {
namespace {

namespace fs = std::filesystem;
using testing::Ev;

// The parentheses matter: they ask for 64 copies of the letter, whereas braces would make a string
// of just two characters.
const std::string kSeal(64, 'a');
// A different letter from kSeal, so a view that mixed up a policy seal and a journey digest would
// fail its comparison.
const std::string kDigest(64, 'b');

// Each test writes records under root() with these helpers and then calls a view on ws(), which
// reads them back from disk. Plans and journeys go through the program's own persist functions,
// while continuity states and receipts are written as plain files, which also allows broken ones.
// Nothing is kept between tests except what the files of one workspace hold.
class ViewsTest : public testing::ViewWorkspace {
protected:

    // A run waiting for resources with one of three retries used. The journey id is built from the
    // run id, so lookups by either can be told apart. Tests change single fields of the returned
    // copy before writing it.
    continuity::ContinuityState continuity_state(const std::string& run_id, std::uint64_t updated_at) {
        continuity::ContinuityState s;
        s.schema = std::string(continuity::kSchema);
        s.run_id = run_id;
        s.journey_id = "journey-" + run_id;
        s.project_id = "proj";
        s.plan_file = "generated-plans/" + run_id + ".toml";
        s.required_agents = {"codex"};
        s.execution_policy_sha256 = kSeal;
        s.created_at = 1;
        s.updated_at = updated_at;
        s.status = std::string(continuity::kWaitingResources);
        s.retry_count = 1;
        s.max_retries = 3;
        s.next_retry_at = 5;
        s.last_reason = "quota_exhausted";
        s.human_go_recorded = true;
        return s;
    }
    // The file is named after the run id, so writing a second state with the same id replaces the
    // first.
    void write_continuity(const continuity::ContinuityState& s) {
        fs::create_directories(root() / "continuity");
        testing::write_file(root() / "continuity" / (s.run_id + ".json"), json::dump_pretty(s.to_json()));
    }
    void write_plan(const std::string& run_id, std::uint64_t updated_at,
                    std::vector<orchestrator::TaskState> tasks = {}) {
        orchestrator::PlanState s;
        s.run_id = run_id;
        s.project = "proj";
        s.execution_policy_sha256 = kSeal;
        s.started_at = 1;
        s.updated_at = updated_at;
        s.tasks = std::move(tasks);
        // A failed ASSERT leaves only this helper, not the test that called it. The test then goes
        // on without the plan and its own expectations fail as well.
        ASSERT_TRUE(orchestrator::persist_state(root(), s));
    }
    // The body is written as given, without any check, so a test can leave out keys and see how
    // the views treat a receipt they cannot read.
    void write_receipt(const std::string& name, const std::string& body) {
        fs::create_directories(root() / "pilot" / "receipts");
        testing::write_file(root() / "pilot" / "receipts" / (name + ".receipt"), body);
    }
    // The state is only built here; a test that wants it on disk must pass it to
    // persist_consulted. Its consultation run id is \"consult-\" followed by the id, so the two
    // can be looked up separately.
    journey::JourneyState journey_state(const std::string& id, std::uint64_t expires_at) {
        auto s = journey::JourneyState::consulted(id, "proj", "consult-" + id, kDigest, kDigest, kDigest, 10,
                                                  expires_at);
        EXPECT_TRUE(s) << s.error();
        return *s;
    }
};

// An empty profile stands for a task without an execution profile, which the continuity rows leave
// out of their list of profile ids.
orchestrator::TaskState task(std::string id, orchestrator::TaskStatus status, std::string profile,
                             std::string reason = "") {
    orchestrator::TaskState t;
    t.id = std::move(id);
    t.agent = "codex";
    t.status = status;
    t.execution_profile_id = std::move(profile);
    t.reason = std::move(reason);
    return t;
}

TEST_F(ViewsTest, StatusOfAnEmptyAndOfAMissingWorkspace) {
    const Json view = status_payload(ws());
    EXPECT_EQ(view.at("schema"), "vorlane.mcp.status.v1");
    EXPECT_EQ(view.at("workspace_ready"), true);
    // A loop over an empty object would pass without checking anything, so the number of counters
    // is fixed on the next line.
    for (const auto& [key, value] : view.at("persisted").items()) EXPECT_EQ(value, 0) << key;
    EXPECT_EQ(view.at("persisted").size(), 15u);
    EXPECT_EQ(view.at("privacy"), privacy_contract());
    EXPECT_EQ(view.at("privacy").size(), 7u);
    EXPECT_EQ(view.at("forbidden_capabilities"),
              Json::parse(R"(["launch_mission","inject_prompt","approve","execute","cancel","write_file","run_gate",)"
                          R"("install","publish"])"));
    EXPECT_EQ(view.at("server"), Json::parse(R"({"name":"Vorlane Diagnostic","protocol_version":"2025-11-25",)"
                                             R"("transport":"stdio","version":"0.1.0"})"));
    EXPECT_EQ(view.at("diagnostics").at("latest_at"), nullptr);
    EXPECT_EQ(view.at("diagnostics").at("max_event_file_bytes"), 2097152);
    EXPECT_EQ(view.at("health").at("score"), 100);
    std::vector<std::string> keys;
    for (const auto& [key, value] : view.items()) keys.push_back(key);
    // Object keys come out sorted, so this list is the exact set of top-level fields: one added or
    // removed fails here.
    EXPECT_EQ(keys, (std::vector<std::string>{"diagnostics", "forbidden_capabilities", "health", "persisted",
                                              "privacy", "read_only", "schema", "server", "workspace_ready"}));

    // A workspace folder that does not exist is not an error. The view is still built, with the
    // same zero counts, and only the ready flag differs.
    const Json missing = status_payload(config::Workspace{root() / "absent"});
    EXPECT_EQ(missing.at("workspace_ready"), false);
    EXPECT_EQ(missing.at("persisted"), view.at("persisted"));
    // An empty root (an empty VORLANE_HOME) is the current folder, which is there.
    EXPECT_EQ(status_payload(config::Workspace{""}).at("workspace_ready"), true);
}

TEST_F(ViewsTest, PersistedCountsTellUnreadableFilesApart) {
    write_plan("p1", 10);
    write_plan("p2", 11);
    // Together with the two good plans this makes four entries ending in .state: a file with a
    // foreign schema and a directory are counted but cannot be read. The suffix is matched with
    // its case, so upper.STATE is not counted at all.
    testing::write_file(root() / "pilot" / "plans" / "broken.state", "schema=autre\n");
    fs::create_directories(root() / "pilot" / "plans" / "old.state");
    testing::write_file(root() / "pilot" / "plans" / "upper.STATE", "x");
    write_receipt("r1", "run_id=r1\nfinished_at=5\n");
    // This receipt has neither a run id nor a finish time, so it counts as a file but not as a
    // readable receipt.
    write_receipt("r2", "agent=codex\n");
    // 205 good states and one broken file give 206 files, 205 readable and 1 unreadable.
    for (int i = 0; i < 205; ++i) write_continuity(continuity_state("c" + std::to_string(i), 100 + i));
    testing::write_file(root() / "continuity" / "bad.json", "{");

    const Json p = status_payload(ws()).at("persisted");
    EXPECT_EQ(p.at("plan_state_files"), 4);
    EXPECT_EQ(p.at("plan_states"), 2);
    EXPECT_EQ(p.at("unreadable_plan_states"), 2);
    EXPECT_EQ(p.at("pilot_receipt_files"), 2);
    EXPECT_EQ(p.at("pilot_receipts"), 1);
    EXPECT_EQ(p.at("unreadable_pilot_receipts"), 1);
    // More than the listing's 200 states are still counted as readable.
    EXPECT_EQ(p.at("continuity_state_files"), 206);
    EXPECT_EQ(p.at("continuity_states"), 205);
    EXPECT_EQ(p.at("unreadable_continuity_states"), 1);

    // The empty object stands for a session view without sessions, so the incidents come from the
    // unreadable files alone. All three kinds are present, and being of equal severity they are
    // listed by id.
    const Json incidents = incidents_payload_from_sessions(ws(), Json::object(), 100, false);
    std::vector<std::string> ids;
    for (const auto& i : incidents.at("incidents")) ids.push_back(i.at("incident_id"));
    EXPECT_EQ(ids, (std::vector<std::string>{"incident-continuity_state_unreadable", "incident-pilot_receipt_unreadable",
                                             "incident-plan_state_unreadable"}));
    EXPECT_EQ(incidents.at("incidents")[0],
              Json::parse(R"({"code":"continuity_state_unreadable","component":"persistence","confidence":"high",)"
                          R"("incident_id":"incident-continuity_state_unreadable",)"
                          R"("likely_cause":"1 registre(s) de continuité ne correspondent pas au schéma courant.",)"
                          R"("next_check":"Conserver le fichier pour audit, puis migrer ou archiver explicitement son schéma.",)"
                          R"("personal_paths_stored":false,"raw_content_stored":false,"retryable":false,)"
                          R"("schema":"vorlane-diagnostic-incident-v1","severity":"warning",)"
                          R"("source":"persistence_snapshot","status":"open"})"));
    // The number in the sentence is the count of unreadable plans, here the broken file and the
    // directory.
    EXPECT_EQ(incidents.at("incidents")[2].at("likely_cause"),
              "2 état(s) de plan ne correspondent pas au schéma courant.");
}

TEST_F(ViewsTest, ProjectsShowCountsAndFlagsButNoPath) {
    testing::TempGitRepo repo;
    projects::ProjectProfile p;
    p.id = "app";
    p.name = "Mon app " + std::string(120, 'n');
    p.kind = "app";
    p.local_path = repo.path().string();
    p.repository = "git@example.org:moi/app.git";
    p.allowed_paths = {"src", "tests"};
    p.gates = {"make test"};
    p.preferred_agents = {"codex", "zudar"};
    ASSERT_TRUE(projects::save(ws(), p));
    testing::TempDir plain;
    // The same profile object is reused, so its kind and repository carry over from the first
    // project. The lists have to be emptied by hand, or the second project would inherit them.
    p.id = "plain";
    p.name = "Plain";
    p.local_path = plain.path().string();
    p.allowed_paths = {};
    p.gates = {};
    p.preferred_agents = {};
    ASSERT_TRUE(projects::save(ws(), p));

    const Json view = projects_payload(ws());
    EXPECT_EQ(view.at("count"), 2);
    EXPECT_EQ(view.at("configured_count"), 2);
    const Json& app = view.at("projects")[0];
    EXPECT_EQ(app.at("id"), "app");
    // The name is cut to 100 characters: the 8 of \"Mon app \" and 92 of the 120 letters that
    // follow.
    EXPECT_EQ(app.at("name"), "Mon app " + std::string(92, 'n'));
    EXPECT_EQ(app.at("git_ready"), true);
    EXPECT_EQ(app.at("allowed_path_count"), 2);
    EXPECT_EQ(app.at("gate_count"), 1);
    EXPECT_EQ(app.at("preferred_agents"), Json::parse(R"(["codex","zudar"])"));
    // The second project's folder exists but is no Git repository, so the flag depends on more
    // than the path being there.
    EXPECT_EQ(view.at("projects")[1].at("git_ready"), false);
    // The whole view is searched as text, so a path or a repository address would be found in
    // whichever field it appeared.
    const std::string text = view.dump();
    EXPECT_EQ(text.find(repo.path().string()), std::string::npos);
    EXPECT_EQ(text.find("example.org"), std::string::npos);
}

TEST_F(ViewsTest, RunsViewCleansRowsAndKeepsTaskOrder) {
    // Identifiers are cleaned: the blanks and the slash of \" run/1 \" go, leaving \"run1\". The
    // project is free text and is only cut to 100 characters, here 7 for \"Projet \" and 93 of the
    // 150 letters.
    write_receipt("r1", "run_id= run/1 \nagent=codex\nproject=Projet " + std::string(150, 'x') +
                            "\nreason=green\nsuccess=true\nturns=2\ngate_runs=3\nfinished_at=50\n");
    // Nothing of this run id survives the cleaning. The receipt must still have its row, with an
    // empty id, and it comes second because it finished at 40 and the other at 50.
    write_receipt("r2", "run_id=é/ \nfinished_at=40\n");
    // t2 is stored before t1 on purpose of the check: the view must keep the plan's own order and
    // not sort tasks by id.
    write_plan("plan-1", 20,
               {task("t2", orchestrator::TaskStatus::Succeeded, "openai:codex:codex:gpt:default", "green"),
                task("t1", orchestrator::TaskStatus::Failed, "", "max_turns")});
    journey::JourneyState j = journey_state("j1", 1000);
    ASSERT_TRUE(journey::persist_consulted(root(), j));
    testing::write_journal(root(), {Ev("e1", 10, "x").run("d1"), Ev("e2", 11, "y").run("d2")});

    const Json view = runs_payload(ws(), 20);
    EXPECT_EQ(view.at("schema"), "vorlane.mcp.runs.v1");
    ASSERT_EQ(view.at("pilot_receipts").size(), 2u);
    const Json& r = view.at("pilot_receipts")[0];
    EXPECT_EQ(r.at("run_id"), "run1");
    EXPECT_EQ(r.at("project"), "Projet " + std::string(93, 'x'));
    EXPECT_EQ(r.at("success"), true);
    EXPECT_EQ(r.at("gate_runs"), 3);
    EXPECT_EQ(view.at("pilot_receipts")[1].at("run_id"), "");
    const Json& plan = view.at("plan_states")[0];
    EXPECT_EQ(plan.at("run_id"), "plan-1");
    EXPECT_EQ(plan.at("execution_policy_sha256"), kSeal);
    ASSERT_EQ(plan.at("tasks").size(), 2u);
    EXPECT_EQ(plan.at("tasks")[0].at("id"), "t2");
    EXPECT_EQ(plan.at("tasks")[0].at("status"), "succeeded");
    EXPECT_EQ(plan.at("tasks")[1].at("status"), "failed");
    EXPECT_EQ(plan.at("tasks")[1].at("reason"), "max_turns");
    ASSERT_EQ(view.at("journeys").size(), 1u);
    EXPECT_EQ(view.at("journeys")[0].at("journey_id"), "j1");
    ASSERT_EQ(view.at("diagnostic_runs").size(), 2u);
    // Journal runs are listed newest first, and the last event of d2 is at 11 against 10 for d1.
    EXPECT_EQ(view.at("diagnostic_runs")[0].at("run_id"), "d2");

    // The limit applies to each list separately, so a limit of 1 may still return four rows in
    // all.
    const Json one = runs_payload(ws(), 1);
    for (const char* list : {"diagnostic_runs", "pilot_receipts", "plan_states", "journeys"})
        EXPECT_LE(one.at(list).size(), 1u) << list;
    // The run view shows the same task rows as the runs view.
    EXPECT_EQ(run_payload(ws(), "plan-1", 100).at("plan_state").at("tasks"), plan.at("tasks"));
}

TEST_F(ViewsTest, ErrorsViewFiltersByExactComponent) {
    // Only the component differs between the first three events, by case or by a longer name, and
    // the filter must pick just \"plan\". The fourth has the right component but is a warning, so
    // it is in neither result.
    testing::write_journal(root(), {Ev("e1", 10, "a").level("error").component("plan"),
                                    Ev("e2", 11, "b").level("error").component("Plan"),
                                    Ev("e3", 12, "c").level("error").component("planner"),
                                    Ev("e4", 13, "d").level("warning").component("plan")});
    const Json all = errors_payload(ws(), 30, std::nullopt);
    EXPECT_EQ(all.at("count"), 3);
    EXPECT_EQ(all.at("errors")[0].at("event_id"), "e3");
    EXPECT_EQ(all.at("errors")[0].size(), 17u);
    const Json plan = errors_payload(ws(), 30, "plan");
    EXPECT_EQ(plan.at("count"), 1);
    EXPECT_EQ(plan.at("errors")[0].at("event_id"), "e1");
    EXPECT_EQ(plan.at("messages_sanitized"), true);
}

TEST_F(ViewsTest, RunViewGathersEveryRecordOfOneRunId) {
    testing::write_journal(root(), {Ev("e1", 10, "a").run("only-journal"), Ev("e2", 11, "b").run("only-journal")});
    // A run known from the journal alone is still found. The limit of 1 keeps its newest event,
    // e2, and the records it lacks are null and not missing.
    const Json journal_only = run_payload(ws(), "only-journal", 1);
    EXPECT_EQ(journal_only.at("found"), true);
    EXPECT_EQ(journal_only.at("events").size(), 1u);
    EXPECT_EQ(journal_only.at("events")[0].at("event_id"), "e2");
    EXPECT_EQ(journal_only.at("trace").at("schema"), "vorlane-diagnostic-trace-v1");
    for (const char* key : {"pilot_receipt", "plan_state", "journey", "continuity"})
        EXPECT_EQ(journal_only.at(key), nullptr) << key;

    const Json none = run_payload(ws(), "nobody", 100);
    EXPECT_EQ(none.at("found"), false);
    EXPECT_EQ(none.at("trace"), nullptr);
    EXPECT_EQ(none.at("events"), Json::array());

    // A journey is found by its own id, its consultation run id and its build run id.
    const std::uint64_t now = message::now_stamp();
    // The clock is not overridden here, so the deadline is set from the current time to keep the
    // journey unexpired when it is authorised. Authorising is what gives it the build run id
    // looked up below.
    auto j = journey_state("j1", now + 1000);
    ASSERT_TRUE(journey::persist_consulted(root(), j));
    ASSERT_TRUE(journey::authorize(root(), "j1", "build-1"));
    const Json by_id = run_payload(ws(), "j1", 100).at("journey");
    EXPECT_EQ(by_id.at("build_run_id"), "build-1");
    EXPECT_EQ(run_payload(ws(), "consult-j1", 100).at("journey"), by_id);
    EXPECT_EQ(run_payload(ws(), "build-1", 100).at("journey"), by_id);
    // The id is compared as given: a leading blank is not trimmed, so the run is not found.
    EXPECT_EQ(run_payload(ws(), " build-1", 100).at("found"), false);

    // A continuity state is found by its run id and its journey id.
    write_continuity(continuity_state("c1", 10));
    const Json by_run = run_payload(ws(), "c1", 100).at("continuity");
    EXPECT_EQ(by_run.at("journey_id"), "journey-c1");
    EXPECT_EQ(by_run.at("plan_path_included"), false);
    EXPECT_EQ(by_run.size(), 12u);
    EXPECT_EQ(run_payload(ws(), "journey-c1", 100).at("continuity"), by_run);
}

TEST_F(ViewsTest, JourneyViewExpiresOnlyConsultedJourneys) {
    // The frozen clock lets the test stand exactly on the deadline. At 1000 a journey that expires
    // at 1000 is still valid, and at 1001 it is expired.
    clock::Override now(1000);
    Json view = journey_payload(journey_state("j1", 1000));
    EXPECT_EQ(view.at("expired"), false);  // expiring this very second
    EXPECT_EQ(view.at("build_run_id"), nullptr);
    EXPECT_EQ(view.at("failed_task"), nullptr);
    EXPECT_EQ(view.at("reason"), nullptr);
    EXPECT_EQ(view.at("digests"), (Json{{"spec_sha256", kDigest}, {"task_sha256", kDigest}, {"team_sha256", kDigest}}));
    EXPECT_EQ(view.at("schema"), "vorlane-journey-state-v1");
    now.set_seconds(1001);
    auto old = journey_state("j2", 1000);
    EXPECT_EQ(journey_payload(old).at("expired"), true);
    // The deadline is still in the past, but a journey that has finished is not reported as
    // expired.
    old.status = "succeeded";
    old.reason = "fini dans /home/moi/x";
    // Cleaning removes every character of this id. The view then shows an empty string, unlike the
    // null of a journey that has no build run yet.
    old.build_run_id = "/é/";
    view = journey_payload(old);
    EXPECT_EQ(view.at("expired"), false);
    EXPECT_EQ(view.at("reason"), "fini dans <path>");
    EXPECT_EQ(view.at("build_run_id"), "");
}

TEST_F(ViewsTest, IncidentsGatherSortCountAndCut) {
    // An argument left out leaves its key out too. That is a different case from an empty string,
    // and the view has to cope with both.
    auto session = [](std::optional<std::string> provider, std::optional<std::string> state,
                      std::optional<std::string> ref) {
        Json s = Json::object();
        if (provider) s["provider"] = *provider;
        if (state) s["state"] = *state;
        if (ref) s["session_ref"] = *ref;
        s["project_id"] = "app";
        return s;
    };
    Json sessions = Json{{"available", true}, {"sessions", Json::array()}};
    auto& list = sessions["sessions"];
    // Of these eight sessions, ready and busy are healthy and give nothing, and the two
    // authentication ones name no provider and are skipped. A missing state is read as unknown and
    // a missing reference as session-unknown. The kimi session listed twice gives two incidents,
    // since repeats are not merged, which makes four.
    list.push_back(session("codex", "ready", "session-1"));
    list.push_back(session("codex", "busy", "session-1"));
    list.push_back(session("", "authentication", "session-2"));
    list.push_back(session(std::nullopt, "authentication", "session-2"));
    list.push_back(session("grok", std::nullopt, "session-3"));
    list.push_back(session("zudar", "quota_dialog", std::nullopt));
    list.push_back(session("kimi", "approval_dialog", "session-4"));
    list.push_back(session("kimi", "approval_dialog", "session-4"));

    const Json view = incidents_payload_from_sessions(ws(), sessions, 30, false);
    std::vector<std::string> ids;
    for (const auto& i : view.at("incidents")) ids.push_back(i.at("incident_id"));
    // The quota dialog is an error and comes first. The ids are made of the session reference and
    // the state, and the remaining ones follow in the order of their ids.
    EXPECT_EQ(ids, (std::vector<std::string>{"incident-session-unknown-quota_dialog",
                                             "incident-session-3-unknown", "incident-session-4-approval_dialog",
                                             "incident-session-4-approval_dialog"}));
    EXPECT_EQ(view.at("total_count"), 4);
    EXPECT_EQ(view.at("open_count"), 4);
    EXPECT_EQ(view.at("critical_count"), 0);
    EXPECT_EQ(view.at("returned_count"), 4);
    const Json& quota = view.at("incidents")[0];
    EXPECT_EQ(quota.at("code"), "session_quota_dialog");
    EXPECT_EQ(quota.at("severity"), "error");
    EXPECT_EQ(quota.at("provider"), "zudar");
    EXPECT_EQ(quota.at("project_id"), "app");
    EXPECT_EQ(quota.at("session_ref"), "session-unknown");
    EXPECT_EQ(quota.at("source"), "session_snapshot");
    EXPECT_EQ(view.at("incidents")[1].at("severity"), "warning");

    // Sessions that could not be inspected give one incident, whatever they list.
    sessions["available"] = false;
    const Json unavailable = incidents_payload_from_sessions(ws(), sessions, 30, false);
    ASSERT_EQ(unavailable.at("total_count"), 1);
    EXPECT_EQ(unavailable.at("incidents")[0].at("code"), "session_inspection_unavailable");
    EXPECT_EQ(unavailable.at("incidents")[0].at("session_ref"), nullptr);

    // Limits: 0 gives one, above 100 gives 100; counts are taken before the cut.
    Json many = Json{{"sessions", Json::array()}};
    for (int i = 0; i < 120; ++i) many["sessions"].push_back(session("codex", "unknown", "s" + std::to_string(i)));
    const Json zero = incidents_payload_from_sessions(ws(), many, 0, false);
    EXPECT_EQ(zero.at("returned_count"), 1);
    EXPECT_EQ(zero.at("total_count"), 120);
    EXPECT_EQ(incidents_payload_from_sessions(ws(), many, 250, false).at("returned_count"), 100);
}

TEST_F(ViewsTest, JournalIncidentsComeFirstAndStaleRunsAreCounted) {
    const std::uint64_t now = message::now_stamp();
    // The first run's deadline passed 50 seconds ago and no later event closes it, so it is
    // counted as stale. The second has an error event. Each gives one journal incident, hence the
    // two expected at the end.
    testing::write_journal(root(), {Ev("e1", now - 100, "build_started").run("late").deadline(now - 50),
                                    Ev("e2", now - 10, "gate_failed").run("r2").level("error")});
    Json sessions = Json{{"sessions", Json::array({Json{{"provider", "codex"}, {"state", "authentication"},
                                                        {"session_ref", "session-a"}}})}};
    const Json view = incidents_payload_from_sessions(ws(), sessions, 30, false);
    EXPECT_EQ(view.at("stale_run_count"), 1);
    const Json& list = view.at("incidents");
    ASSERT_GE(list.size(), 3u);
    // Open, then by severity, then newest first: every journal incident with a
    // detection time sorts before a session incident of the same severity.
    for (std::size_t i = 1; i < list.size(); ++i) {
        // Neighbours are compared by rank instead of fixing a full list: a rank may not rise from
        // one row to the next, and within one rank a journal incident may not follow a session
        // one.
        auto rank = [](const Json& x) {
            const std::string s = x.at("severity");
            return s == "critical" ? 3 : s == "error" ? 2 : s == "warning" ? 1 : 0;
        };
        ASSERT_GE(rank(list[i - 1]), rank(list[i])) << list.dump(1);
        if (rank(list[i - 1]) == rank(list[i]) && list[i].at("source") == "diagnostic_event") {
            EXPECT_EQ(list[i - 1].at("source"), "diagnostic_event") << list.dump(1);
        }
    }
    // The loop above would also pass if no journal incident were listed, so their number is
    // checked on its own.
    std::size_t journal = 0;
    for (const auto& i : list)
        if (i.at("source") == "diagnostic_event") ++journal;
    EXPECT_EQ(journal, 2u);
}

TEST_F(ViewsTest, ContinuityRowsWithPolicyAndPlanProgress) {
    // At 5000 the five runs differ in why a retry may start. \"open\" is due this very second and
    // may, \"later\" is due one second on, \"used\" has spent 3 of 3 retries, and \"building\" and
    // \"done\" are not waiting. \"done\" keeps an old retry time and free retries, so its status
    // alone closes the window.
    clock::Override now(5000);
    auto open = continuity_state("open", 50);
    open.next_retry_at = 5000;
    auto later = continuity_state("later", 40);
    later.next_retry_at = 5001;
    auto used = continuity_state("used", 30);
    used.retry_count = 3;
    used.next_retry_at = 0;
    auto building = continuity_state("building", 20);
    building.status = std::string(continuity::kBuilding);
    building.next_retry_at = 0;
    auto done = continuity_state("done", 10);
    done.status = std::string(continuity::kSucceeded);
    for (const auto& s : {open, later, used, building, done}) write_continuity(s);
    // The plan is joined to the continuity row by its run id, so only the first row has task
    // figures to show.
    write_plan("open", 5,
               {task("t1", orchestrator::TaskStatus::Succeeded, "b:x"),
                task("t2", orchestrator::TaskStatus::Succeeded, "a:x"),
                task("t3", orchestrator::TaskStatus::Failed, "b:x"), task("t4", orchestrator::TaskStatus::Pending, "")});

    const Json view = continuity_payload(ws(), 20);
    EXPECT_EQ(view.at("count"), 5);
    // Every run but the finished one is pending, including the one without retries left and the
    // one being built.
    EXPECT_EQ(view.at("pending_count"), 4);
    const Json& rows = view.at("runs");
    std::vector<bool> windows;
    for (const auto& r : rows) windows.push_back(r.at("retry_window_open"));
    // Rows are listed by update time, newest first, from 50 for \"open\" down to 10 for \"done\",
    // and the flags follow that order.
    EXPECT_EQ(windows, (std::vector<bool>{true, false, false, false, false}));
    // Only succeeded tasks count as completed: two of four, with one failed and one pending.
    EXPECT_EQ(rows[0].at("completed_tasks"), 2);
    EXPECT_EQ(rows[0].at("total_tasks"), 4);
    // The tasks carry b:x, a:x, b:x and an empty id. The list is sorted, holds each id once and
    // drops the empty one.
    EXPECT_EQ(rows[0].at("execution_profile_ids"), Json::parse(R"(["a:x","b:x"])"));
    EXPECT_EQ(rows[1].at("execution_profile_ids"), Json::array());
    // No project "proj" is registered: no advice.
    EXPECT_EQ(rows[0].at("continuation_recommendation"), nullptr);
    EXPECT_EQ(rows[0].size(), 16u);

    // No policy file has been written yet, so these are the values used by default.
    const Json& policy = view.at("execution_policy");
    EXPECT_EQ(policy.at("mode_change"), "recommend_only");
    EXPECT_EQ(policy.at("simple_minimum_effort"), "low");
    EXPECT_EQ(policy.at("hard_minimum_effort"), "high");
    EXPECT_EQ(policy.at("review_minimum_effort"), "high");
    EXPECT_EQ(policy.at("declared_profile_count"), 0);
    EXPECT_EQ(policy.at("allow_local"), true);

    // An unreadable policy replaces only the policy part by an error object. The rows are still
    // returned, cut to the limit of 2.
    testing::write_file(root() / "execution-policy.json", "{");
    const Json broken = continuity_payload(ws(), 2);
    EXPECT_EQ(broken.at("count"), 2);
    EXPECT_EQ(broken.at("execution_policy"),
              (Json{{"error", "politique d'exécution illisible"}, {"schema", "vorlane.execution-policy.invalid"}}));
}

TEST_F(ViewsTest, SnapshotGathersBoundedViews) {
    std::vector<diagnostics::DiagnosticEvent> events;
    // Each of the 30 events belongs to a run of its own, so both lists have more to show than they
    // may: the snapshot keeps 12 runs and 20 traces.
    for (int i = 0; i < 30; ++i) events.push_back(Ev("e" + std::to_string(i), 100 + i, "x").run("r" + std::to_string(i)));
    testing::write_journal(root(), events);
    const Json snapshot = snapshot_payload(ws());
    EXPECT_EQ(snapshot.at("schema"), "vorlane.mcp.diagnostic_snapshot.v1");
    EXPECT_EQ(snapshot.at("runs").at("diagnostic_runs").size(), 12u);
    EXPECT_EQ(snapshot.at("traces").at("count"), 20);
    EXPECT_EQ(snapshot.at("traces").at("traces").size(), 20u);
    EXPECT_EQ(snapshot.at("traces").at("schema"), "vorlane.mcp.traces.v1");
    // The status inside the snapshot must equal the one asked for separately, so the two cannot
    // drift apart in content.
    EXPECT_EQ(snapshot.at("status"), status_payload(ws()));
    // The sessions are looked up on the test's private tmux server, which has none, so this holds
    // whatever runs on the user's machine.
    EXPECT_EQ(snapshot.at("sessions").at("count"), 0);
    EXPECT_EQ(snapshot.at("privacy"), privacy_contract());
    std::vector<std::string> keys;
    for (const auto& [key, value] : snapshot.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"continuity", "errors", "incidents", "privacy", "projects", "read_only",
                                              "runs", "schema", "sessions", "status", "traces"}));
}

}  // namespace
}  // namespace vorlane::mcp

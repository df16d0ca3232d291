/*
 * Checks how error codes are classified and how a journal is turned into a list of incidents.
 * Incidents are not stored on their own: incidents derives them from the events at each call, from
 * errors and from runs whose deadline passed without an end. A later terminal event of the same
 * run with a successful state turns its errors into resolved incidents. archive_open_incidents
 * relies on this, as it closes a run by adding such an event, and the last test follows that path
 * from archiving to the changed listing.
 */
#include "diagnostics/incidents.hpp"

#include <gtest/gtest.h>

#include "support/fixtures.hpp"
#include "support/journal_fixture.hpp"
#include "support/text.hpp"
#include "support/json.hpp"

namespace vorlane::diagnostics {
namespace {

using testing::Ev;

// Several codes fit more than one rule, and the expected cause shows which rule comes first.
// "boundary_timeout" is a boundary breach and not a timeout, "agent_timeout" is a timeout and not
// an agent failure, and "plan_gate_error" belongs to the gate and not to the plan. "Timeout" with
// a capital falls through to the low-confidence default, so matching is case-sensitive; the empty
// code ends there too.
TEST(IncidentClassification, FirstMatchingRuleDecides) {
    const char* boundary = "Une mutation Git est sortie du périmètre autorisé.";
    const char* firewall = "Le pare-feu a suspendu une consigne ou un diagnostic dangereux.";
    const char* timeout = "Une session ou la mission entière n'a pas terminé avant sa limite.";
    const char* gate = "Le gate objectif n'a pas pu être exécuté ou évalué.";
    const char* turns = "Le gate est resté rouge après le nombre maximal de corrections.";
    const char* agent = "Une contribution attendue n'a pas été collectée dans un état exploitable.";
    const char* plan = "Le Work Plan n'a pas terminé toutes ses tâches avec un gate vert.";
    const char* other = "Le composant a produit une erreur structurée non classée plus précisément.";
    // The next check is not part of the table; two separate expectations after the loop cover it.
    struct Case {
        const char* code;
        const char* severity;
        const char* cause;
        const char* confidence;
    } cases[] = {
        {"boundary_timeout", "critical", boundary, "high"},
        {"pilot_stopped_firewall", "critical", firewall, "high"},
        {"agent_timeout", "error", timeout, "high"},
        {"plan_gate_error", "error", gate, "high"},
        {"pilot_stopped_max_turns", "error", turns, "high"},
        {"consultation_failed", "error", agent, "medium"},
        {"agent_error", "error", agent, "medium"},
        {"plan_incomplete", "error", plan, "high"},
        {"operator_request_drift", "error", other, "low"},
        {"Timeout", "error", other, "low"},
        {"", "error", other, "low"},
    };
    for (const auto& c : cases) {
        const auto got = classify_incident(c.code);
        EXPECT_EQ(got.severity, c.severity) << c.code;
        EXPECT_EQ(got.likely_cause, c.cause) << c.code;
        EXPECT_EQ(got.confidence, c.confidence) << c.code;
    }
    // One specific rule and the default stand for the advice texts. The bare word "boundary" is
    // enough to match its rule.
    EXPECT_EQ(classify_incident("boundary").next_check,
              "Inspecter le diff Git avant toute reprise et corriger le contrat de chemins si nécessaire.");
    EXPECT_EQ(classify_incident("x").next_check, "Lire la chronologie du run et vérifier le composant indiqué.");
}

class Incidents : public testing::TempWorkspace {
protected:
    config::Workspace ws() const { return config::Workspace{root()}; }
    // "id:status" of each incident, in list order.
    static std::string listing(const std::vector<DiagnosticIncident>& list) {
        // An empty list gives the empty string, which is what the cases with nothing to show
        // expect.
        std::vector<std::string> parts;
        for (const auto& i : list) parts.push_back(i.incident_id + ":" + i.status);
        return text::join(parts, " ");
    }
};

// Errors of one run with the same code and agent fold into the newest one, while another code or
// another agent makes a separate incident. Open incidents come before resolved ones, then critical
// before error, then newest first. On equal seconds the smaller id leads, so e20 stands before
// e21, the reverse of the tie order that recent uses for events.
TEST_F(Incidents, SelectionAndOrder) {
    struct Case {
        const char* what;
        std::vector<DiagnosticEvent> events;
        // When false, resolved incidents are left out of the list; when true, they follow the open
        // ones.
        bool include_resolved;
        const char* expected;
    } cases[] = {
        {"only the newest error of one key",
         {Ev("e1", 10, "agent_error").run("r").level("error"), Ev("e2", 11, "agent_error").run("r").level("error"),
          Ev("e3", 12, "agent_error").run("r").level("error"), Ev("e4", 13, "agent_injected").run("r")},
         false,
         "incident-e3:open"},
        {"two agents, two keys",
         {Ev("e1", 10, "agent_error").run("r").agent("codex").level("error"),
          Ev("e2", 11, "agent_error").run("r").agent("grok").level("error")},
         false,
         "incident-e2:open incident-e1:open"},
        {"warnings and infos are no incidents",
         {Ev("e1", 10, "gate_red").run("r").level("warning"), Ev("e2", 11, "x").run("r")},
         true,
         ""},
        {"no run id: open, never resolved",
         {Ev("e1", 10, "boom").level("error"), Ev("e2", 11, "plan_completed").terminal().state("green")},
         true,
         "incident-e1:open"},
        {"run ended green: hidden",
         {Ev("e1", 10, "plan_task_failed").run("r").level("error"),
          Ev("e2", 11, "plan_completed").run("r").terminal().state("green")},
         false,
         ""},
        {"run ended green: resolved after every open one",
         {Ev("e1", 10, "plan_task_failed").run("g").level("error"),
          Ev("e2", 11, "plan_completed").run("g").terminal().state("green"),
          Ev("e3", 5, "plan_task_failed").run("f").level("error")},
         true,
         "incident-e3:open incident-e1:resolved"},
        {"settled and completed resolve too, a non-terminal green does not",
         {Ev("e1", 10, "a_err").run("s").level("error"), Ev("e2", 11, "k").run("s").terminal().state("settled"),
          Ev("e3", 10, "a_err").run("c").level("error"), Ev("e4", 11, "k").run("c").terminal().state("completed"),
          Ev("e5", 10, "a_err").run("n").level("error"), Ev("e6", 11, "k").run("n").state("green")},
         false,
         "incident-e5:open"},
        {"run ended failed: still open",
         {Ev("e1", 10, "plan_task_failed").run("r").level("error"),
          Ev("e2", 11, "plan_incomplete").run("r").terminal().state("failed").level("error")},
         false,
         "incident-e2:open incident-e1:open"},
        {"critical first, then newest, then smaller id",
         {Ev("e10", 10, "x1").run("r").level("error"), Ev("e20", 20, "x2").run("r").level("error"),
          Ev("e21", 20, "x3").run("r").level("error"), Ev("e05", 5, "boundary_violation").run("r").level("error")},
         false,
         "incident-e05:open incident-e20:open incident-e21:open incident-e10:open"},
        {"stale run", {Ev("e1", 10, "agent_injected").run("late").deadline(100)}, false, "incident-stale-late:open"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A fresh workspace per case matters here, since the cases reuse ids such as e1 and run
        // names such as "r".
        const config::Workspace w{root() / std::to_string(n++)};
        testing::write_journal(w.root, c.events);
        // 100 is the highest limit that incidents honours, so no case is cut short by it.
        EXPECT_EQ(listing(incidents(w, 100, c.include_resolved)), c.expected) << c.what;
    }
}

// The two kinds are a run past its deadline and a recorded error. The event e2 also has a passed
// deadline, 40, but it is terminal, so its run is not reported as stale as well.
TEST_F(Incidents, FieldsOfBothKinds) {
    testing::write_journal(root(),
                           {Ev("e1", 10, "agent_injected").run("late").project("p").component("mission").deadline(100),
                            Ev("e2", 50, "agent_timeout")
                                .run("r")
                                .project("p")
                                .component("mission")
                                .task("t")
                                .agent("codex")
                                .level("error")
                                .deadline(40)
                                .retryable()
                                .terminal()});
    // The stale incident comes first although its event is older (10 against 50): it is dated by
    // its deadline, 100, the moment the run became late.
    const auto list = incidents(ws(), 10, false);
    // Stops the test here on a wrong size, because the next lines index the list.
    ASSERT_EQ(list.size(), 2u);
    // Comparing the full text also fixes the order of the keys and the explicit nulls for a task
    // and an agent that the event did not have.
    EXPECT_EQ(json::dump_compact(list[0].to_json()),
              R"({"schema":"vorlane-diagnostic-incident-v1","incident_id":"incident-stale-late","severity":"error",)"
              R"("status":"open","component":"mission","code":"deadline_expired_without_terminal","run_id":"late",)"
              R"("project_id":"p","task_id":null,"agent":null,"detected_at":100,"deadline_at":100,)"
              R"("likely_cause":"La dernière attente connue a dépassé sa deadline sans état terminal.",)"
              R"("next_check":"Inspecter la chronologie du run puis la disponibilité des sessions.",)"
              R"("confidence":"high","retryable":true,"raw_content_stored":false,"personal_paths_stored":false})");
    // Names only part of the keys; the layout as a whole is already fixed by the comparison above.
    EXPECT_TRUE(testing::json_has(list[1].to_json(), R"({"incident_id":"incident-e2","code":"agent_timeout",
        "run_id":"r","project_id":"p","task_id":"t","agent":"codex","detected_at":50,"deadline_at":40,
        "severity":"error","confidence":"high","retryable":true,"status":"open"})"));
}

TEST_F(Incidents, LimitIsClampedToOneToAHundred) {
    std::vector<DiagnosticEvent> events;
    // Each event has its own code, so the 150 errors do not fold together and there are more
    // incidents than the upper bound.
    for (int i = 0; i < 150; ++i)
        events.push_back(Ev("e" + std::to_string(i), 10, "code" + std::to_string(i)).run("r").level("error"));
    testing::write_journal(root(), events);
    // A limit of 0 is raised to 1 and 500 is lowered to 100; neither is treated as an error.
    EXPECT_EQ(incidents(ws(), 0, false).size(), 1u);
    EXPECT_EQ(incidents(ws(), 500, false).size(), 100u);
    // A workspace that does not exist gives an empty list, even with resolved incidents asked for.
    EXPECT_TRUE(incidents(config::Workspace{root() / "absent"}, 10, true).empty());
}

TEST_F(Incidents, ArchivingClosesEachRunOnce) {
    testing::write_journal(
        root(), {Ev("e1", 10, "agent_error").run("a").project("p").component("mission").level("error"),
                 Ev("e2", 11, "plan_task_failed").run("a").component("plan").level("error"),
                 Ev("e3", 12, "gate_error").run("b").component("pilot").level("error"),
                 Ev("e4", 13, "boom").level("error"), Ev("e5", 14, "agent_injected").run("late").deadline(100)});
    auto archived = archive_open_incidents(ws());
    ASSERT_TRUE(archived) << archived.error();
    // The count is of runs closed, not of incidents: run "a" has two errors and run "b" one, which
    // makes 2 and not 3.
    EXPECT_EQ(*archived, 2u);
    // Archiving again finds nothing to close, because the events added by the first call already
    // resolve both runs.
    EXPECT_EQ(*archive_open_incidents(ws()), 0u);

    // The stale run and the error without run are left open.
    EXPECT_EQ(listing(incidents(ws(), 100, false)), "incident-stale-late:open incident-e4:open");
    // The three archived errors are still in the journal and come back as resolved, after the open
    // ones and newest first: seconds 12, 11 and 10.
    EXPECT_EQ(listing(incidents(ws(), 100, true)),
              "incident-stale-late:open incident-e4:open incident-e3:resolved incident-e2:resolved "
              "incident-e1:resolved");

    EventFilter filter;
    filter.run_id = "b";
    // The newest event of run "b" is the one archiving added. It is terminal and "completed",
    // which is what resolves the run, and its level is "info", so it does not become an incident
    // itself. The component comes from the archived error, whose code is kept in the message.
    EXPECT_TRUE(testing::json_has(recent(ws(), 1, filter).at(0).to_json(),
                                  R"({"component":"pilot","level":"info","code":"incident_archived","state":"completed",
                                      "terminal":true,"retryable":false,"project_id":null,
                                      "message":"incident historique archivé · code gate_error · sans rejouer le run"})"));
}

}  // namespace
}  // namespace vorlane::diagnostics

/*
 * Checks how the events of one run become a trace: the stage reached, the stage expected next, a
 * status, and a stop reason with advice for the operator. build_trace does this work on a list of
 * events and a clock value, while trace and traces first read the journal of a workspace and pick
 * out the events by run id. trace_failure_classification supplies the cause of a failure from an
 * event code, using exact codes first and broader incident rules after. Most expectations name
 * just some JSON keys; the last test fixes the whole text.
 */
#include "diagnostics/traces.hpp"

#include <gtest/gtest.h>

#include "support/fixtures.hpp"
#include "support/journal_fixture.hpp"
#include "support/text.hpp"
#include "support/json.hpp"

namespace vorlane::diagnostics {
namespace {

using testing::Ev;

// Flattens the steps into one line, in trace order, so that a missing, extra or misplaced step
// shows up in a single string comparison. A trace without steps gives an empty string. Labels,
// timestamps and agents are left out.
std::string step_list(const DiagnosticTrace& t) {
    std::vector<std::string> parts;
    for (const auto& s : t.steps) parts.push_back(s.stage + ":" + s.status + ":" + s.code);
    return text::join(parts, " ");
}

// The current stage is the furthest one by rank, not the latest in time: gate_green at 10 beats
// plan_started at 20, yet updated_at is still 20. Codes that map to no stage, such as
// orch_reservation_conflict, add no step but can still decide the status. The component follows
// the latest event, while the project comes from the newest event that names one, so events x, y
// and z give project p2 from y and component "test" from z.
TEST(Traces, StatusStageAndTexts) {
    // An error fails the trace when it comes after the event of the current stage. A conflict at
    // 11 following orch_run_reserved at 10 gives "failed"; with the two swapped, the run has moved
    // on and stays "running". Sharing the same second still counts as late, as with agent_injected
    // and agent_timeout at 10. Two exceptions apply: a green completion outweighs a later error,
    // and operator_consultation_failed supplies the cause only if no other late error does, so
    // max_turns at 11 explains the failure despite the consultation error at 12.
    struct Case {
        const char* what;
        // Need not be in time order: in the "one step per stage" case the event at 5 is listed
        // before the one at 3, and the step must still come from agent_queued at 3. These events
        // carry no run id, so build_trace takes the list as it is and leaves selection to its
        // callers.
        std::vector<DiagnosticEvent> events;
        // A failed trace keeps its expected next stage (agents_started after run_reserved),
        // whereas a completed or declined one has null there. A green terminal event completes the
        // trace even if its code maps to no stage, as pilot_stopped_green shows: the current stage
        // stays at the gate.
        const char* trace;  // the keys that matter here
        // A step's status is settled in this order: level "error" gives "failed", even on a
        // terminal event; a terminal event gives "completed"; otherwise the event's own state is
        // used, or "observed" if it has none. That is why plan_completed with state "green" reads
        // "completed", while the non-terminal gate_green reads "green".
        const char* steps;
    } cases[] = {
        {"no stage reached",
         {Ev("e1", 10, "plan_task_started").state("running")},
         R"({"current_stage":"event_observed","current_stage_label":"Événement observé",
             "expected_next_stage":"next_event","expected_next_label":"Étape suivante","status":"running",
             "stop_reason":"Le journal contient un événement sans étape de parcours plus précise.",
             "next_action":"Lire le code du dernier événement et son composant.","terminal":false,
             "event_count":1})",
         ""},
        {"consultation checkpoints in order",
         {Ev("e1", 10, "orch_ui_submit"), Ev("e2", 11, "orch_preflight_started"),
          Ev("e3", 12, "orch_sessions_resolved").state("running")},
         R"({"current_stage":"sessions_resolved","expected_next_stage":"backend_received",
             "expected_next_label":"Mission reçue par le moteur","status":"running","confidence":"high",
             "stop_reason":"Les sessions sont prêtes, mais l'appel de consultation n'a pas atteint le moteur."})",
         "ui_submit:observed:orch_ui_submit preflight_started:observed:orch_preflight_started "
         "sessions_resolved:running:orch_sessions_resolved"},
        {"rank wins over time",
         {Ev("e1", 10, "gate_green"), Ev("e2", 20, "plan_started")},
         R"({"current_stage":"gate_checked","current_stage_label":"Gate vert observé",
             "expected_next_stage":"journey_completed","started_at":10,"updated_at":20})",
         "build_authorized:observed:plan_started gate_checked:observed:gate_green"},
        {"one step per stage, from its earliest event",
         {Ev("e1", 5, "agent_injected").agent("codex"), Ev("e2", 3, "agent_queued").state("queued")},
         R"({"current_stage":"agents_started"})",
         "agents_started:queued:agent_queued"},
        {"step statuses",
         {Ev("e1", 1, "orch_ui_submit").level("error").terminal(), Ev("e2", 2, "orch_preflight_started").terminal(),
          Ev("e3", 3, "orch_sessions_resolved").state("queued"), Ev("e4", 4, "orch_backend_received")},
         R"({"current_stage":"backend_received"})",
         "ui_submit:failed:orch_ui_submit preflight_started:completed:orch_preflight_started "
         "sessions_resolved:queued:orch_sessions_resolved backend_received:observed:orch_backend_received"},
        {"waiting for a human",
         {Ev("e1", 10, "operator_request_prepared"), Ev("e2", 11, "operator_native_authorization_requested")},
         R"({"status":"waiting_human","terminal":false,"current_stage":"authorization_requested",
             "stop_reason":"La confirmation native attend une décision humaine.",
             "next_action":"Autoriser ou annuler explicitement la demande affichée.","expected_next_stage":"lane_armed"})",
         "request_prepared:observed:operator_request_prepared "
         "authorization_requested:observed:operator_native_authorization_requested"},
        {"green completion",
         {Ev("e1", 10, "plan_started"), Ev("e2", 11, "plan_completed").terminal().state("green")},
         R"({"status":"completed","stop_reason":"Le parcours a atteint un état terminal vert.",
             "next_action":"Aucune reprise automatique n'est requise.","confidence":"high",
             "expected_next_stage":null,"expected_next_label":null,"terminal":true,"current_stage":"journey_completed"})",
         "build_authorized:observed:plan_started journey_completed:completed:plan_completed"},
        {"a pilot loop stopped green has completed",
         {Ev("e1", 10, "pilot_started").state("running"), Ev("e2", 11, "gate_green").state("green"),
          Ev("e3", 12, "pilot_stopped_green").terminal().state("green")},
         R"({"status":"completed","stop_reason":"Le parcours a atteint un état terminal vert.","terminal":true,
             "expected_next_stage":null})",
         "gate_checked:green:gate_green"},
        {"a green completion excuses a late error",
         {Ev("e1", 10, "plan_completed").terminal().state("green"),
          Ev("e2", 11, "orch_reservation_conflict").level("error")},
         R"({"status":"completed","expected_next_stage":null})",
         "journey_completed:completed:plan_completed"},
        {"late error after the current stage",
         {Ev("e1", 10, "orch_run_reserved"), Ev("e2", 11, "orch_reservation_conflict").level("error")},
         R"({"status":"failed","stop_reason":"Un autre parcours détient déjà la capacité d'exécution globale.",
             "next_action":"Terminer ou annuler le parcours actif avant de relancer cette mission.",
             "confidence":"high","terminal":true,"current_stage":"run_reserved","expected_next_stage":"agents_started"})",
         "run_reserved:observed:orch_run_reserved"},
        {"late timeout falls back on the incident classification",
         {Ev("e1", 10, "agent_injected"), Ev("e2", 10, "agent_timeout").level("error")},
         R"({"status":"failed","stop_reason":"Une session ou la mission entière n'a pas terminé avant sa limite.",
             "confidence":"high"})",
         "agents_started:observed:agent_injected"},
        {"a failed consultation gives way to another late error",
         {Ev("e1", 10, "agent_injected"), Ev("e2", 11, "max_turns").level("error"),
          Ev("e3", 12, "operator_consultation_failed").level("error")},
         R"({"status":"failed","stop_reason":"Le gate est resté rouge après le nombre maximal de corrections."})",
         "agents_started:observed:agent_injected"},
        {"a failed consultation alone is classified",
         {Ev("e1", 10, "agent_injected"), Ev("e3", 12, "operator_consultation_failed").level("error")},
         R"({"status":"failed","confidence":"medium",
             "stop_reason":"Une contribution attendue n'a pas été collectée dans un état exploitable."})",
         "agents_started:observed:agent_injected"},
        {"an error before the current stage is no late error",
         {Ev("e1", 10, "orch_reservation_conflict").level("error"), Ev("e2", 11, "orch_run_reserved")},
         R"({"status":"running","stop_reason":"Le run est réservé et attend la première contribution."})",
         "run_reserved:observed:orch_run_reserved"},
        {"declined is a stop",
         {Ev("e1", 10, "operator_request_prepared"),
          Ev("e2", 11, "operator_request_declined").terminal().state("declined")},
         R"({"status":"stopped","current_stage":"request_declined","expected_next_stage":null,
             "stop_reason":"La demande a été refusée volontairement avant toute exécution.","confidence":"high"})",
         "request_prepared:observed:operator_request_prepared request_declined:completed:operator_request_declined"},
        {"terminal timeout is a failure",
         {Ev("e1", 10, "agent_injected"), Ev("e2", 11, "agent_timeout").terminal().state("timeout")},
         R"({"status":"failed","stop_reason":"Une session ou la mission entière n'a pas terminé avant sa limite."})",
         "agents_started:observed:agent_injected"},
        {"past deadline without terminal",
         {Ev("e1", 10, "orch_run_reserved").deadline(99)},
         R"({"status":"stopped","stale":true,"terminal":true,"deadline_at":99,
             "stop_reason":"La dernière étape observée a dépassé sa deadline sans événement terminal.",
             "next_action":"Inspecter les états queued/injected des agents et leurs deadlines."})",
         "run_reserved:observed:orch_run_reserved"},
        {"closed by the stale-run sweep",
         {Ev("e1", 10, "agent_injected").deadline(50),
          Ev("e2", 60, "deadline_expired_resolved").level("warning").terminal().state("expired")},
         R"({"status":"stopped","stale":false,"confidence":"low",
             "stop_reason":"Le composant a produit une erreur structurée non classée plus précisément."})",
         "agents_started:observed:agent_injected"},
        {"project of the newest event that names one",
         {Ev("e1", 10, "x").project("p1"), Ev("e2", 11, "y").project("p2").component("plan"), Ev("e3", 12, "z")},
         R"({"project_id":"p2","component":"test"})",
         ""},
    };
    for (const auto& c : cases) {
        // The clock is fixed at 100, which makes a deadline of 99 overdue by one second. That run
        // becomes "stopped" and stale without any terminal event. The run closed by the sweep had
        // a deadline of 50, but its last event is terminal, so it is "stopped" without being
        // stale.
        const auto t = build_trace("r", c.events, 100);
        ASSERT_TRUE(t) << c.what;
        EXPECT_TRUE(testing::json_has(t->to_json(), c.trace)) << c.what;
        EXPECT_EQ(step_list(*t), c.steps) << c.what;
        // The trace's terminal flag follows from its status, not from the last event's flag: a
        // late error without a terminal mark still gives true, while "waiting_human" and "running"
        // give false.
        EXPECT_EQ(t->terminal, t->status == "failed" || t->status == "stopped" || t->status == "completed");
    }
}

TEST(Traces, FailureTableThenIncidentRules) {
    // Severity comes from the code alone, since no event is passed in: a blocked claim is a
    // "warning" and a revoked request just "info". Confidence shows which path answered, "high"
    // for an exact code and "medium" or "low" for the incident rules.
    struct Case {
        const char* code;
        const char* severity;
        const char* confidence;
        const char* cause;
    } cases[] = {
        {"operator_claim_blocked", "warning", "high",
         "La lane est armée, mais le cockpit n'est pas dans un état permettant le claim immédiat."},
        {"operator_request_revoked", "info", "high",
         "La demande a été révoquée volontairement avant sa prise en charge."},
        {"operator_binding_expired_before_start", "error", "high",
         "La capacité one-shot ne correspond plus exactement à la mission, au projet, à l'équipe ou aux sessions "
         "visibles."},
        {"consultation_git_preflight_failed", "error", "high",
         "La frontière Git lecture seule du projet n'a pas pu être établie."},
        {"orch_cancel_tombstone_cleanup_failed", "error", "high",
         "Le moteur n'a pas pu préparer atomiquement l'état local du run."},
        // Not exact: the incident rules decide.
        {"Orch_reservation_conflict", "error", "low",
         "Le composant a produit une erreur structurée non classée plus précisément."},
        {"consultation_session_rejected_agent", "error", "medium",
         "Une contribution attendue n'a pas été collectée dans un état exploitable."},
    };
    for (const auto& c : cases) {
        // Letter case matters. "Orch_reservation_conflict" misses the exact entry and falls to the
        // generic cause with "low", whereas the lower-case code used in the trace cases above gets
        // its own cause with "high".
        const auto got = trace_failure_classification(c.code);
        EXPECT_EQ(got.severity, c.severity) << c.code;
        EXPECT_EQ(got.confidence, c.confidence) << c.code;
        EXPECT_EQ(got.likely_cause, c.cause) << c.code;
    }
}

class TracesInWorkspace : public testing::TempWorkspace {
protected:
    config::Workspace ws() const { return config::Workspace{root()}; }
};

TEST_F(TracesInWorkspace, OneRunAndTheList) {
    // Nothing to show gives an empty result rather than an empty trace, both for a workspace
    // without a journal and for an empty event list.
    EXPECT_FALSE(trace(ws(), "r"));
    EXPECT_FALSE(build_trace("r", {}));
    // Runs a and b tie at 10, and a must come out first. The event at 50 is the newest but has no
    // run id, so it may not appear in the list as a trace.
    std::vector<DiagnosticEvent> events = {Ev("e1", 10, "orch_ui_submit").run("b"),
                                           Ev("e2", 10, "orch_ui_submit").run("a"), Ev("e3", 5, "x").run("c"),
                                           Ev("e4", 50, "x")};
    // Sixty runs at second 1 rank behind c at 5, and bring the total to 63 so that the upper bound
    // can be reached.
    for (int i = 0; i < 60; ++i) events.push_back(Ev("f" + std::to_string(i), 1, "x").run("r" + std::to_string(i)));
    testing::write_journal(root(), events);

    const auto one = trace(ws(), "a");
    ASSERT_TRUE(one);
    EXPECT_EQ(one->trace_id, "a");
    // Only the event of run a is counted, although the journal holds 64 events.
    EXPECT_EQ(one->event_count, 1u);
    EXPECT_FALSE(trace(ws(), "absent"));

    const auto list = traces(ws(), 3);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].trace_id, "a");
    EXPECT_EQ(list[1].trace_id, "b");
    EXPECT_EQ(list[2].trace_id, "c");
    // The list is bounded like the run summaries: 0 is raised to 1 and 80 is lowered to 50.
    EXPECT_EQ(traces(ws(), 0).size(), 1u);
    EXPECT_EQ(traces(ws(), 80).size(), 50u);
}

TEST(Traces, TraceIdIsCleaned) {
    // Blanks are removed inside the id too, not just at its ends, so "  run 1 " becomes "run1".
    EXPECT_EQ(build_trace("  run 1 ", {Ev("e1", 1, "x")}, 2)->trace_id, "run1");
    // An id with no usable character left falls back to "unknown", so the trace never has an empty
    // id.
    EXPECT_EQ(build_trace("   ", {Ev("e1", 1, "x")}, 2)->trace_id, "unknown");
}

TEST(Traces, JsonFormKeepsItsKeyOrder) {
    // No project or component is set here: the project comes out as null, and "test" is the
    // component that the Ev helper fills in. The agent appears on the step, not on the trace
    // itself.
    const auto t = build_trace("r", {Ev("e1", 10, "orch_ui_submit").agent("codex")}, 20);
    ASSERT_TRUE(t);
    // Compares the complete text, so adding, renaming or moving a key in to_json breaks this test,
    // even if the values stay the same.
    EXPECT_EQ(json::dump_compact(t->to_json()),
              R"({"schema":"vorlane-diagnostic-trace-v1","trace_id":"r","project_id":null,"component":"test",)"
              R"("status":"running","current_stage":"ui_submit","current_stage_label":"Clic reçu",)"
              R"("expected_next_stage":"preflight_started","expected_next_label":"Préflight démarré",)"
              R"("stop_reason":"Le backend a reçu le clic, mais le préflight n'a pas encore commencé.",)"
              R"("next_action":"Vérifier le rafraîchissement des sessions dans le frontend.","confidence":"high",)"
              R"("started_at":10,"updated_at":10,"deadline_at":null,"stale":false,"terminal":false,"event_count":1,)"
              R"("steps":[{"stage":"ui_submit","label":"Clic reçu","status":"observed","code":"orch_ui_submit",)"
              R"("timestamp":10,"agent":"codex"}],"raw_content_stored":false,"personal_paths_stored":false})");
}

}  // namespace
}  // namespace vorlane::diagnostics

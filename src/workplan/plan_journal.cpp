/*
 * Translates each event of a plan run into one journal row and passes it on to be recorded with
 * the run and project ids. The kind of event selects the row, and events of the inner pilot loop
 * go through a second translation that adds the task they belong to. Neither translation has a
 * catch-all case, so a new kind of event does not compile until a row is written for it. Text that
 * must stay out of the journal is kept out here, by building the rows without reading those
 * fields.
 */
#include "workplan/plan_journal.hpp"

#include <string>

#include "diagnostics/event_row.hpp"
#include "support/overloaded.hpp"

namespace vorlane::diagnostics {

namespace {

// The pilot-loop rows inside a Work Plan: never terminal, no agent.
EventRow plan_pilot_row(std::string_view task, const pilot::Event& event) {
    EventRow row;
    row.task = task;
    // Each case assigns a whole new row, which also replaces the task set above. That is why every
    // case passes the task again and sets the retry flag only after the assignment.
    std::visit(Overloaded{
                   [&](const pilot::Event::Started&) {
                       row = {"", "plan_pilot_started", "info", "running", "boucle de tâche démarrée", task};
                   },
                   [&](const pilot::Event::Gate& g) {
                       // A red gate is a warning and not an error, and it is marked retryable: the
                       // loop may still send another prompt after it.
                       const bool green = g.report.green;
                       row = {"", green ? "plan_gate_green" : "plan_gate_red", green ? "info" : "warning",
                              green ? "green" : "red", "gate de tâche évalué ; commande et sortie non journalisées",
                              task};
                       row.retryable = !green;
                   },
                   [&](const pilot::Event::PromptSent&) {
                       // The event is left unnamed because none of its content is used, so the
                       // prompt's text cannot reach the row.
                       row = {"", "plan_prompt_sent", "info", "running",
                              "consigne de tâche envoyée ; contenu non journalisé", task};
                   },
                   [&](const pilot::Event::AgentSettled&) {
                       row = {"", "plan_agent_settled", "info", "running", "session de tâche stabilisée", task};
                   },
                   [&](const pilot::Event::AgentTimeout&) {
                       row = {"", "plan_agent_timeout", "error", "timeout", "attente de session expirée", task};
                       row.retryable = true;
                   },
                   [&](const pilot::Event::Stopped& s) {
                       // The stop reason alone decides the outcome. Its short id goes into the
                       // detail, and any stop without success is retryable.
                       const bool ok = s.reason.success();
                       row = {"", "plan_pilot_stopped", ok ? "info" : "error", ok ? "green" : "stopped",
                              "boucle de tâche arrêtée : " + std::string(s.reason.id()), task};
                       row.retryable = !ok;
                   },
               },
               event.value);
    return row;
}

}  // namespace

Result<void> record_plan_event(const config::Workspace& ws, std::string_view run_id,
                               std::optional<std::string_view> project_id, const orchestrator::PlanEvent& event) {
    namespace o = orchestrator;
    // The visitor needs the same return type from every case, so each one builds a full row.
    const EventRow row = std::visit(
        Overloaded{
            [](const o::PlanStarted& e) {
                // A resumed run is recorded under the same event name as a new one; only the
                // detail text tells them apart.
                return EventRow{"", "plan_started", "info", "running", e.resumed ? "plan repris" : "plan démarré"};
            },
            [](const o::TaskSkipped& e) {
                // A skipped task counts as green, with the event's own detail saying why.
                return EventRow{"", "plan_task_skipped", "info", "green", e.detail, e.task};
            },
            [](const o::TaskStarted& e) {
                // The attempt number is written, but the target is replaced by a fixed remark.
                return EventRow{"", "plan_task_started", "info", "running",
                           "tâche démarrée ; tentative " + std::to_string(e.attempt) + " ; cible non journalisée", e.task,
                           e.agent};
            },
            [](const o::TaskRouted& e) {
                return EventRow{"", "plan_task_routed", "info", "running", e.reason, e.task, e.agent};
            },
            [](const o::TaskFailover& e) {
                // The row names the agent taking over, while the detail keeps both. If attempt 1
                // on "alpha" ends and "beta" follows, the agent is "beta" and the detail reads
                // "relève après tentative 1 : alpha (…) vers beta".
                EventRow r{"", "plan_task_failover", "warning", "running",
                      "relève après tentative " + std::to_string(e.attempt) + " : " + e.from_agent + " (" + e.reason +
                          ") vers " + e.to_agent,
                      e.task, e.to_agent};
                r.retryable = true;
                return r;
            },
            [](const o::Pilot& e) { return plan_pilot_row(e.task, e.event); },
            [](const o::TaskFinished& e) {
                // The end of a task is not terminal even when it failed, because the row that
                // closes the run is the one for the finished plan.
                EventRow r{"", e.success ? "plan_task_succeeded" : "plan_task_failed", e.success ? "info" : "error",
                      e.success ? "green" : "failed", e.reason, e.task};
                r.retryable = !e.success;
                return r;
            },
            [](const o::PlanFinished& e) {
                // The outcome comes from the event's success flag, not from comparing the counts,
                // which only appear in the text, such as "2/3".
                EventRow r{"", e.success ? "plan_completed" : "plan_incomplete", e.success ? "info" : "error",
                      e.success ? "green" : "failed",
                      "plan terminé : " + std::to_string(e.completed_tasks) + "/" + std::to_string(e.total_tasks) + " tâche(s) vertes"};
                // The only row marked terminal, for success and failure alike; a failed plan is
                // also retryable.
                r.terminal = true;
                r.retryable = !e.success;
                return r;
            },
        },
        event);
    // A failure to record is returned to the caller as it is.
    return record_row(ws, "plan", run_id, project_id, row);
}

}  // namespace vorlane::diagnostics

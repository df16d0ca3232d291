/*
 * Translates the progress events of plans, pilot loops and missions into journal entries. Each
 * public function visits its event variant to fill a Row, and emit alone turns that row into a
 * DiagnosticEvent and records it under "plan", "pilot" or "mission". The visitors have no
 * catch-all, so a new kind of event does not compile until it is given a row. Prompts and gate
 * output are replaced by fixed notes or figures, whereas details, reasons and error texts are
 * copied from the event as they stand.
 */
#include "diagnostics/event_mappers.hpp"

#include <string>

#include "diagnostics/journal.hpp"
#include "support/overloaded.hpp"

namespace vorlane::diagnostics {

namespace {

// One row of a mapping table.
struct Row {
    // Rows are filled by position, so the order of these fields is part of every table below;
    // swapping two of a like type would compile and mix up their values. The flags come last and
    // are set by name. The view fields own nothing, so what they point to must last until emit
    // returns, while the code and message are owned because they are often built on the spot.
    std::string_view code_prefix = {};
    std::string code = {};  // appended to the prefix
    std::string_view level = {};
    std::string_view state = {};
    std::string message = {};
    std::optional<std::string_view> task = std::nullopt;
    std::optional<std::string_view> agent = std::nullopt;
    std::optional<std::uint64_t> deadline = std::nullopt;
    bool terminal = false;
    bool retryable = false;
};

Result<void> emit(const config::Workspace& ws, std::string_view component, std::string_view run_id,
                  std::optional<std::string_view> project, const Row& row) {
    // The prefix is empty in most rows; where it is not, "agent_" and a state's name, for example,
    // make one code.
    const std::string code = std::string(row.code_prefix) + row.code;
    auto event = DiagnosticEvent::make(component, row.level, code, row.message)
                     .with_run(run_id)
                     .with_project(project)
                     .with_task(row.task)
                     .with_agent(row.agent)
                     .with_state(row.state);
    event.deadline_at = row.deadline;
    event.terminal = row.terminal;
    event.retryable = row.retryable;
    // The outcome of the write goes back up through the public functions, leaving the caller to
    // decide what a failed entry means.
    return record(ws, std::move(event));
}

std::string num(std::uint64_t v) { return std::to_string(v); }

// The pilot-loop rows inside a Work Plan: never terminal, no agent.
Row plan_pilot_row(std::string_view task, const pilot::Event& event) {
    Row row;
    row.task = task;
    std::visit(Overloaded{
                   [&](const pilot::Event::Started&) {
                       // Each branch assigns a whole new Row, which resets everything not listed.
                       // So the task is named again each time, and the retryable flag can only be
                       // set after the assignment.
                       row = {"", "plan_pilot_started", "info", "running", "boucle de tâche démarrée", task};
                   },
                   [&](const pilot::Event::Gate& g) {
                       // The turn and the exit code are left out here; record_pilot_event is the
                       // one that reports them.
                       const bool green = g.report.green;
                       row = {"", green ? "plan_gate_green" : "plan_gate_red", green ? "info" : "warning",
                              green ? "green" : "red", "gate de tâche évalué ; commande et sortie non journalisées",
                              task};
                       row.retryable = !green;
                   },
                   [&](const pilot::Event::PromptSent&) {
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
                       // Every unsuccessful stop is marked retryable here, and the message carries
                       // only the reason's id, not its text or items. The row is not terminal
                       // because the end of one task's loop does not end the plan.
                       const bool ok = s.reason.success();
                       row = {"", "plan_pilot_stopped", ok ? "info" : "error", ok ? "green" : "stopped",
                              "boucle de tâche arrêtée : " + std::string(s.reason.id()), task};
                       row.retryable = !ok;
                   },
               },
               event.value);
    return row;
}

// Level, message and retryable flag of a pilot stop reason.
Row pilot_stop_row(const pilot::StopReason& reason) {
    using K = pilot::StopReason::Kind;
    // Starts from the failure case: level "error", not retryable. The switch overrides only what
    // differs, while the state comes from success() and not from the kind, so a new successful
    // kind must also lower its level to "info".
    Row row{"pilot_stopped_", std::string(reason.id()), "error", reason.success() ? "green" : "stopped", ""};
    row.terminal = true;
    switch (reason.kind) {
        case K::AlreadyGreen: row.level = "info"; row.message = "gate déjà vert"; break;
        case K::Green: row.level = "info"; row.message = "boucle terminée sur gate vert"; break;
        case K::MaxTurns: row.message = "nombre maximal de tours atteint"; row.retryable = true; break;
        case K::TotalTimeout: row.message = "durée totale expirée"; row.retryable = true; break;
        case K::Cancelled: row.level = "warning"; row.message = "boucle annulée"; row.retryable = true; break;
        // Firewall and boundary stops are the two failures left not retryable. Only the number of
        // items is written: two of them give "pare-feu : 2 violation(s)", without saying which.
        case K::Firewall:
            row.message = "pare-feu : " + num(reason.items.size()) + " violation(s) ; contenu non journalisé";
            break;
        case K::Boundary:
            row.message = "périmètre Git : " + num(reason.items.size()) + " anomalie(s) ; chemins non journalisés";
            break;
        // The text of the error becomes the whole message, unlike the kinds with a fixed sentence;
        // GateError does the same.
        case K::AgentError: row.message = reason.text; row.retryable = true; break;
        case K::AgentTimedOut: row.message = "session agent expirée"; row.retryable = true; break;
        case K::GateError: row.message = reason.text; row.retryable = true; break;
    }
    return row;
}

}  // namespace

Result<void> record_plan_event(const config::Workspace& ws, std::string_view run_id,
                               std::optional<std::string_view> project_id, const orchestrator::PlanEvent& event) {
    namespace o = orchestrator;
    // The handlers take their event by const reference because the rows keep views into it, such
    // as the task; a by-value parameter could be gone before emit reads them.
    const Row row = std::visit(
        Overloaded{
            [](const o::PlanStarted& e) {
                // A resumed plan has the same code as a new one, and only the message tells them
                // apart.
                return Row{"", "plan_started", "info", "running", e.resumed ? "plan repris" : "plan démarré"};
            },
            [](const o::TaskSkipped& e) {
                // A skipped task is reported as "green", like one that succeeded; the code is what
                // separates the two.
                return Row{"", "plan_task_skipped", "info", "green", e.detail, e.task};
            },
            [](const o::TaskStarted& e) {
                return Row{"", "plan_task_started", "info", "running",
                           "tâche démarrée ; tentative " + num(e.attempt) + " ; cible non journalisée", e.task,
                           e.agent};
            },
            [](const o::TaskRouted& e) {
                return Row{"", "plan_task_routed", "info", "running", e.reason, e.task, e.agent};
            },
            [](const o::TaskFailover& e) {
                // The entry is filed under the agent taking over, and the one replaced appears
                // only in the message. Attempt 2 passing from a to b reads "relève après tentative
                // 2 : a (reason) vers b".
                Row r{"", "plan_task_failover", "warning", "running",
                      "relève après tentative " + num(e.attempt) + " : " + e.from_agent + " (" + e.reason +
                          ") vers " + e.to_agent,
                      e.task, e.to_agent};
                // Retryable although the state is "running": the task goes on with another agent.
                r.retryable = true;
                return r;
            },
            [](const o::Pilot& e) { return plan_pilot_row(e.task, e.event); },
            [](const o::TaskFinished& e) {
                // Not terminal, even on failure, since it closes a task and not the plan.
                // PlanFinished is the one plan event that sets that flag.
                Row r{"", e.success ? "plan_task_succeeded" : "plan_task_failed", e.success ? "info" : "error",
                      e.success ? "green" : "failed", e.reason, e.task};
                r.retryable = !e.success;
                return r;
            },
            [](const o::PlanFinished& e) {
                // Level, state and code follow the event's own success flag, not the counts, which
                // serve only the message: 3 done of 5 gives "3/5 tâche(s) vertes".
                Row r{"", e.success ? "plan_completed" : "plan_incomplete", e.success ? "info" : "error",
                      e.success ? "green" : "failed",
                      "plan terminé : " + num(e.completed_tasks) + "/" + num(e.total_tasks) + " tâche(s) vertes"};
                r.terminal = true;
                r.retryable = !e.success;
                return r;
            },
        },
        event);
    return emit(ws, "plan", run_id, project_id, row);
}

Result<void> record_pilot_event(const config::Workspace& ws, std::string_view run_id,
                                std::optional<std::string_view> project_id, std::optional<std::string_view> agent,
                                const pilot::Event& event) {
    // Not const, unlike the rows of the two other functions, because the agent is added after the
    // visit.
    Row row = std::visit(
        Overloaded{
            [](const pilot::Event::Started&) {
                return Row{"", "pilot_started", "info", "running", "boucle pilote démarrée"};
            },
            [](const pilot::Event::Gate& g) {
                const bool green = g.report.green;
                // A gate without an exit code reads "indisponible", so it cannot be taken for code
                // 0. Green or red comes from the report's flag, not from this number: a red gate
                // at turn 3 with code 1 gives "gate rouge au tour 3 ; code 1".
                const std::string code =
                    g.report.exit_code ? std::to_string(*g.report.exit_code) : std::string("indisponible");
                Row r{"", green ? "gate_green" : "gate_red", green ? "info" : "warning", green ? "green" : "red",
                      std::string("gate ") + (green ? "vert" : "rouge") + " au tour " + num(g.turn) + " ; code " +
                          code + " ; sortie non journalisée"};
                r.retryable = !green;
                return r;
            },
            [](const pilot::Event::PromptSent& e) {
                return Row{"", "pilot_prompt_sent", "info", "running",
                           "consigne bornée envoyée au tour " + num(e.turn) + " ; contenu non journalisé"};
            },
            [](const pilot::Event::AgentSettled& e) {
                return Row{"", "pilot_agent_settled", "info", "running", "session stabilisée au tour " + num(e.turn)};
            },
            [](const pilot::Event::AgentTimeout& e) {
                // An error but not terminal: the loop's end is told by Stopped, whose row comes
                // from pilot_stop_row.
                Row r{"", "pilot_agent_timeout", "error", "timeout", "attente de session expirée au tour " + num(e.turn)};
                r.retryable = true;
                return r;
            },
            [](const pilot::Event::Stopped& s) { return pilot_stop_row(s.reason); },
        },
        event.value);
    // The agent is known to the caller, not to the event, so it is set once here for all the rows,
    // those of pilot_stop_row included.
    row.agent = agent;
    return emit(ws, "pilot", run_id, project_id, row);
}

Result<void> record_runner_event(const config::Workspace& ws, std::string_view mission_id,
                                 std::optional<std::string_view> project_id, const runner::Event& event) {
    const Row row = std::visit(
        Overloaded{
            [](const runner::Phase&) {
                // The phase itself is not written, so all phase changes give the same entry.
                return Row{"", "mission_phase", "info", "running", "phase de mission mise à jour"};
            },
            [](const runner::AgentState& e) {
                using S = runner::ContributionState;
                // The state's name serves twice, as the end of the code and as the state. These
                // are the only rows that carry a deadline.
                Row r{"agent_", std::string(runner::to_string(e.state)), "info", runner::to_string(e.state), "",
                      std::nullopt, e.agent, e.deadline_at};
                // Queued and injected contributions are still under way, so their flags stay
                // false. For the others, terminal speaks of this agent's contribution: such an
                // entry under a mission id does not mean that the mission is over.
                switch (e.state) {
                    case S::Queued: r.message = "contribution préparée"; break;
                    case S::Injected: r.message = "consigne injectée"; break;
                    case S::Settled: r.message = "contribution stabilisée"; r.terminal = true; break;
                    case S::Timeout:
                    case S::Failed:
                        r.level = "error";
                        // The two failures share a branch and take the event's detail as message,
                        // since a fixed sentence would lose the cause.
                        r.message = e.detail;
                        r.terminal = r.retryable = true;
                        break;
                    case S::Cancelled:
                        r.level = "warning";
                        r.message = "contribution annulée";
                        r.terminal = r.retryable = true;
                        break;
                }
                return r;
            },
            [](const runner::Response& e) {
                // Collecting the text is an entry apart from the settling of the contribution,
                // which has already its own terminal row, so this one is not terminal.
                return Row{"", "agent_response_collected", "info", "settled",
                           "contribution collectée ; contenu non journalisé", std::nullopt, e.agent};
            },
            [](const runner::Final&) {
                Row r{"", "synthesis_ready", "info", "completed", "synthèse produite ; contenu non journalisé"};
                r.terminal = true;
                return r;
            },
        },
        event);
    // The mission id takes the place of the run id in the entry.
    return emit(ws, "mission", mission_id, project_id, row);
}

}  // namespace vorlane::diagnostics

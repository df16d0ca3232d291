/*
 * Turns each pilot event into one journal row and hands it to record_row under the source "pilot".
 * The visit picks the row by the event's type, and a stop goes through pilot_stop_row, which picks
 * again by the kind of reason. The agent is added once the row is built, so every kind of event
 * carries it. Gate output and prompts are replaced by a note that they were not journaled.
 */
#include "pilot/pilot_journal.hpp"

#include <string>

#include "diagnostics/event_row.hpp"
#include "pilot/pane_lease.hpp"
#include "support/overloaded.hpp"

namespace vorlane::diagnostics {

namespace {

// Level, message and retryable flag of a pilot stop reason.
EventRow pilot_stop_row(const pilot::StopReason& reason, std::optional<std::string_view> agent) {
    using K = pilot::StopReason::Kind;
    // The row starts as an error, so a case below that sets no level stays one: running out of
    // turns or time, a firewall or boundary stop, an agent or gate error. The two green endings
    // lower it to info and a cancellation to warning.
    EventRow row{"pilot_stopped_", std::string(reason.id()), "error", reason.success() ? "green" : "stopped", ""};
    // Only a stop marks its row terminal here; a red gate or a timed-out wait does not.
    row.terminal = true;
    switch (reason.kind) {
        case K::AlreadyGreen: row.level = "info"; row.message = "gate déjà vert"; break;
        case K::Green: row.level = "info"; row.message = "boucle terminée sur gate vert"; break;
        case K::MaxTurns: row.message = "nombre maximal de tours atteint"; row.retryable = true; break;
        case K::TotalTimeout: row.message = "durée totale expirée"; row.retryable = true; break;
        case K::Cancelled: row.level = "warning"; row.message = "boucle annulée"; row.retryable = true; break;
        case K::Firewall:
            // Just the number of items is written, since their text could repeat the very content
            // that was refused. Three items give "pare-feu : 3 violation(s) ; contenu non
            // journalisé".
            row.message = "pare-feu : " + std::to_string(reason.items.size()) + " violation(s) ; contenu non journalisé";
            break;
        case K::Boundary:
            row.message = "périmètre Git : " + std::to_string(reason.items.size()) + " anomalie(s) ; chemins non journalisés";
            break;
        case K::AgentError: row.message = reason.text; row.retryable = true; break;
        case K::AgentTimedOut: row.message = "session agent expirée"; row.retryable = true; break;
        case K::GateError: row.message = reason.text; row.retryable = true; break;
    }
    // No tmux target in the journal, whatever the error's text held: the
    // pane is named by its agent.
    row.message = pilot::journal_by_role(std::move(row.message), agent);
    return row;
}

}  // namespace

Result<void> record_pilot_event(const config::Workspace& ws, std::string_view run_id,
                                std::optional<std::string_view> project_id, std::optional<std::string_view> agent,
                                const pilot::Event& event) {
    // std::visit needs a handler for each alternative of the event, so a new event type does not
    // compile until it gets its row here.
    EventRow row = std::visit(
        Overloaded{
            [](const pilot::Event::Started&) {
                return EventRow{"", "pilot_started", "info", "running", "boucle pilote démarrée"};
            },
            [](const pilot::Event::Gate& g) {
                const bool green = g.report.green;
                // A gate may end without an exit code, and the row then says "indisponible" where
                // the number would stand.
                const std::string code =
                    g.report.exit_code ? std::to_string(*g.report.exit_code) : std::string("indisponible");
                // A red gate with code 1 at turn 2 becomes "gate_red" at warning level, with the
                // text "gate rouge au tour 2 ; code 1 ; sortie non journalisée".
                EventRow r{"", green ? "gate_green" : "gate_red", green ? "info" : "warning", green ? "green" : "red",
                      std::string("gate ") + (green ? "vert" : "rouge") + " au tour " + std::to_string(g.turn) + " ; code " +
                          code + " ; sortie non journalisée"};
                r.retryable = !green;
                return r;
            },
            [](const pilot::Event::PromptSent& e) {
                return EventRow{"", "pilot_prompt_sent", "info", "running",
                           "consigne bornée envoyée au tour " + std::to_string(e.turn) + " ; contenu non journalisé"};
            },
            [](const pilot::Event::AgentSettled& e) {
                return EventRow{"", "pilot_agent_settled", "info", "running", "session stabilisée au tour " + std::to_string(e.turn)};
            },
            [](const pilot::Event::AgentTimeout& e) {
                EventRow r{"", "pilot_agent_timeout", "error", "timeout", "attente de session expirée au tour " + std::to_string(e.turn)};
                r.retryable = true;
                return r;
            },
            [&](const pilot::Event::Stopped& s) { return pilot_stop_row(s.reason, agent); },
        },
        event.value);
    row.agent = agent;
    return record_row(ws, "pilot", run_id, project_id, row);
}

}  // namespace vorlane::diagnostics

/*
 * Turns one mission event into one journal row and stores it. A visitor picks the row's wording,
 * level and status from the event's variant, then a single call at the end writes that row under
 * the "mission" source with the mission and project ids. Error texts and agent names are carried
 * over, while response and synthesis events become fixed sentences, so their text stays out of the
 * row.
 */
#include "missions/mission_journal.hpp"

#include <string>

#include "diagnostics/event_row.hpp"
#include "pilot/pane_lease.hpp"
#include "support/overloaded.hpp"

namespace vorlane::diagnostics {

Result<void> record_runner_event(const config::Workspace& ws, std::string_view mission_id,
                                 std::optional<std::string_view> project_id, const runner::Event& event) {
    const EventRow row = std::visit(
        Overloaded{
            [](const runner::Phase&) {
                return EventRow{"", "mission_phase", "info", "running", "phase de mission mise à jour"};
            },
            [](const runner::AgentState& e) {
                using S = runner::ContributionState;
                // The message starts empty and the level at "info"; the switch below fills in what
                // differs for each state.
                EventRow r{"agent_", std::string(runner::to_string(e.state)), "info", runner::to_string(e.state), "",
                      std::nullopt, e.agent, e.deadline_at};
                switch (e.state) {
                    case S::Queued: r.message = "contribution préparée"; break;
                    case S::Injected: r.message = "consigne injectée"; break;
                    case S::Settled: r.message = "contribution stabilisée"; r.terminal = true; break;
                    case S::Timeout:
                    case S::Failed:
                        r.level = "error";
                        // No tmux target in the journal: the pane is named by its agent.
                        r.message = pilot::journal_by_role(e.detail, e.agent);
                        // A failed or timed-out contribution is finished but may be tried again,
                        // unlike a settled one, which is terminal only.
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
                return EventRow{"", "agent_response_collected", "info", "settled",
                           "contribution collectée ; contenu non journalisé", std::nullopt, e.agent};
            },
            [](const runner::Final&) {
                EventRow r{"", "synthesis_ready", "info", "completed", "synthèse produite ; contenu non journalisé"};
                r.terminal = true;
                return r;
            },
            [](const runner::Ended& e) {
                // Only a failure carries the event's own reason; an end without failure gets a
                // fixed sentence.
                EventRow r = e.failed ? EventRow{"", "mission_failed", "error", "failed", e.reason}
                                      : EventRow{"", "mission_ended", "info", "completed",
                                                 "mission terminée sans synthèse ; aucune contribution"};
                r.terminal = true;
                // Both ends are terminal, but only a failed mission is marked as worth retrying.
                r.retryable = e.failed;
                return r;
            },
        },
        event);
    // A failed write is returned to the caller, not swallowed here.
    return record_row(ws, "mission", mission_id, project_id, row);
}

}  // namespace vorlane::diagnostics

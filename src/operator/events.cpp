#include "operator/events.hpp"

#include "diagnostics/journal.hpp"
#include "pilot/loop.hpp"
#include "pilot/pane_lease.hpp"

namespace vorlane::operator_ {

void journal_event(const config::Workspace& ws, std::string_view component, std::string_view run,
                   std::string_view project, std::uint64_t deadline, std::string_view level, std::string_view code,
                   std::string_view state, std::string_view message, bool terminal, bool retryable) {
    // The paths a boundary stop named stay in the records, out of the
    // journal; so do tmux targets, the pane named by its role.
    auto event = diagnostics::DiagnosticEvent::make(
                     component, level, code, pilot::journal_by_role(std::string(pilot::without_paths(message)), std::nullopt))
                     .with_run(run)
                     .with_project(project)
                     .with_state(state);
    event.deadline_at = deadline;
    event.terminal = terminal;
    event.retryable = retryable;
    (void)diagnostics::record(ws, std::move(event));
}

}  // namespace vorlane::operator_

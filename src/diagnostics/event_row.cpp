/*
 * Turns one table row into a journal event: DiagnosticEvent::make cleans the names and redacts the
 * message, the with_ calls clean the ids, and record appends it.
 */
#include "diagnostics/event_row.hpp"

#include "diagnostics/journal.hpp"

namespace vorlane::diagnostics {

Result<void> record_row(const config::Workspace& ws, std::string_view component, std::string_view run_id,
                        std::optional<std::string_view> project, const EventRow& row) {
    const std::string code = std::string(row.code_prefix) + row.code;
    auto event = DiagnosticEvent::make(component, row.level, code, row.message)
                     .with_run(run_id)
                     .with_project(project)
                     .with_task(row.task)
                     .with_agent(row.agent)
                     .with_state(row.state);
    // These three hold no text to clean, so they are copied as they stand.
    event.deadline_at = row.deadline;
    event.terminal = row.terminal;
    event.retryable = row.retryable;
    return record(ws, std::move(event));
}

}  // namespace vorlane::diagnostics

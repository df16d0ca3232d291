/*
 * Turns a run's state word into a diagnostic event whose level and flags come from one table of
 * cases, then hands it to the journal.
 */
#include "run_state.hpp"

#include "diagnostics/journal.hpp"

namespace vorlane::desktop {

namespace {

struct StateTraits {
    std::string_view level;
    bool terminal;
    bool retryable;
};

// Words are matched exactly. Any word not listed falls to the last line and counts as a normal
// end: "info", terminal, not retryable.
StateTraits traits_of(std::string_view state) {
    if (state == "failed" || state == "timeout") return {"error", true, true};
    if (state == "cancelled") return {"warning", true, true};
    // Terminal like a cancellation, but not retryable.
    if (state == "interrupted") return {"warning", true, false};
    if (state == "queued" || state == "running" || state == "cancelling") return {"info", false, false};
    return {"info", true, false};
}

}  // namespace

void record_desktop_run_state(const config::Workspace& ws, std::string_view component, std::string_view code,
                              std::string_view run_id, std::string_view state, std::string_view message,
                              std::optional<std::uint64_t> deadline) {
    const StateTraits t = traits_of(state);
    // An absent deadline stays absent in the event.
    auto event = diagnostics::DiagnosticEvent::make(component, t.level, code, message).with_run(run_id).with_state(state);
    event.terminal = t.terminal;
    event.retryable = t.retryable;
    event.deadline_at = deadline;
    (void)diagnostics::record(ws, std::move(event));
}

}  // namespace vorlane::desktop

/*
 * Gives a consultation its trace id and writes its progress events to the diagnostic journal. A
 * page submission opens the trace, against a known project and, when named, a live Operator
 * request; later checkpoints reuse the returned id and map a stage name to a fixed event. Both
 * paths end in the one function that checks the id and builds the journal entry. The trace id
 * doubles as the run id, which is why an Operator request id takes precedence over a generated
 * one. The UI error texts are formatted here too.
 */
#include "consultation_trace.hpp"

#include <array>

#include <fmt/format.h>

#include "diagnostics/journal.hpp"
#include "operator/request.hpp"
#include "support/clock.hpp"
#include "support/saturating.hpp"
#include "support/text.hpp"
#include "workspace/message.hpp"
#include "workspace/projects.hpp"
#include "workspace_gate.hpp"

namespace vorlane::desktop {

namespace {

// Added to the current stamp to give the deadline of the submission event and of each checkpoint.
constexpr std::uint64_t kTraceWindow = 900;

// Makes absent, empty and blank ids the same case, so callers test only one condition; a returned
// id is trimmed and not empty.
std::optional<std::string> given(const std::optional<std::string>& id) {
    if (!id) return std::nullopt;
    const std::string_view trimmed = text::trim(*id);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

struct Checkpoint {
    std::string_view stage;
    TraceCode event;
};

// The stage is the key the page sends, the event what is journaled for it. The last entry is
// spelled out because its level is "warning", which neither helper produces.
constexpr std::array<Checkpoint, 5> kCheckpoints = {{
    {"preflight_started",
     trace::running("orch_preflight_started", "Préflight desktop démarré ; mission et contenu des sessions exclus")},
    {"sessions_resolved",
     trace::running("orch_sessions_resolved", "Inventaire des sessions actualisé et équipe résolue")},
    {"preflight_failed",
     trace::failure("orch_preflight_failed", "Le rafraîchissement des sessions a échoué avant l'appel du moteur")},
    {"preflight_rejected",
     trace::failure("orch_preflight_rejected", "Le préflight a refusé l'équipe avant l'appel du moteur")},
    {"task_changed",
     {"orch_task_changed", "warning", "failed", "La mission visible a changé pendant le préflight", true, true}},
}};

// The workspace made where it lies apart from every project the desktop
// knows, the traced one among them: no trace lands in a project.
Result<config::Workspace> ensured_workspace() {
    config::Workspace ws = config::Workspace::resolve();
    if (auto made = make_workspace(ws); !made) return fail(std::move(made.error()));
    return ws;
}

}  // namespace

std::string orch_ui_error(std::string_view code, std::string_view message, std::string_view hint) {
    return fmt::format("{} · {} · {}", code, message, hint);
}

std::string orch_ui_error(const UiError& error, std::string_view fill) {
    // Replaces the first "{}" of a part, and message and hint are each searched. With the default
    // empty fill the placeholder simply vanishes; text without one is returned as it is.
    const auto filled = [&](std::string_view part) {
        std::string out(part);
        if (const auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, fill);
        return out;
    };
    return orch_ui_error(error.code, filled(error.message), filled(error.hint));
}

// Does not trim, so callers must: a surrounding space makes the id invalid. An id of 120
// characters passes, one of 121 fails.
bool is_trace_id(std::string_view id) {
    if (id.empty() || id.size() > 120) return false;
    for (char c : id)
        if (!text::is_ascii_alnum(c) && c != '_' && c != '-') return false;
    return true;
}

Result<std::string> resolve_orch_trace_id(const std::optional<std::string>& trace_id,
                                          const std::optional<std::string>& operator_request_id) {
    const auto trace = given(trace_id);
    const auto request = given(operator_request_id);
    // Checked before the request is looked at, so a malformed trace id fails the call even when a
    // valid request id is there.
    if (trace && !is_trace_id(*trace)) return fail("identifiant de trace invalide");
    if (request) {
        if (!is_trace_id(*request)) return fail("identifiant de trace invalide");
        // One run must not carry two ids: a trace "o12" beside a request "r7" is refused, while
        // two equal ids give that id.
        if (trace && *trace != *request) return fail("la trace ne correspond pas à la demande Operator");
        return *request;
    }
    if (trace) return *trace;
    return "o" + std::to_string(message::unique_id());
}

Result<void> record_orch_trace_event(const config::Workspace& ws, std::string_view trace_id,
                                     std::string_view project_id, std::string_view level, std::string_view code,
                                     std::string_view state, std::string_view message, bool terminal, bool retryable,
                                     std::optional<std::uint64_t> deadline) {
    // The last check before the journal, for callers that pass an id straight from the page. Only
    // the id is trimmed here; the project id must arrive ready.
    const std::string_view id = text::trim(trace_id);
    if (!is_trace_id(id)) return fail("identifiant de trace invalide");
    auto event = diagnostics::DiagnosticEvent::make("mission", level, code, message)
                     .with_run(id)
                     .with_project(project_id)
                     .with_state(state);
    event.terminal = terminal;
    event.retryable = retryable;
    event.deadline_at = deadline;
    return diagnostics::record(ws, std::move(event));
}

Result<void> record_orch_trace_event(const config::Workspace& ws, std::string_view trace_id,
                                     std::string_view project_id, const TraceCode& event,
                                     std::optional<std::uint64_t> deadline) {
    return record_orch_trace_event(ws, trace_id, project_id, event.level, event.code, event.state, event.message,
                                   event.terminal, event.retryable, deadline);
}

Result<std::string> orch_trace_start(std::string_view project_id,
                                     const std::optional<std::string>& operator_request_id) {
    auto ws = ensured_workspace();
    if (!ws) return fail(ws.error());
    const std::string project(text::trim(project_id));
    // The project must be known before an id is handed out, so an unknown one leaves no event
    // behind.
    if (!projects::find(*ws, project)) return fail("projet de trace introuvable");
    std::string trace_id;
    if (const auto request_id = given(operator_request_id)) {
        auto request = operator_::load(*ws, *request_id);
        if (!request) return fail("demande Operator de trace introuvable");
        // The request must belong to this very project and still be live now; both cases share one
        // error text, so the caller cannot tell them apart.
        if (request->project_id != project || request->expired(message::now_stamp()))
            return fail("demande Operator de trace expirée ou liée à un autre projet");
        // Using the request's own id is what later lets resolve_orch_trace_id accept the trace and
        // the request together.
        trace_id = request->request_id;
    } else {
        trace_id = "o" + std::to_string(message::unique_id());
    }
    const std::uint64_t deadline = saturating_add(message::now_stamp(), kTraceWindow);
    // The id is returned only once its first event is written, so a page holding an id has an
    // opened trace.
    if (auto written = record_orch_trace_event(*ws, trace_id, project, trace::kUiSubmit, deadline); !written)
        return fail(written.error());
    return trace_id;
}

Result<void> orch_trace_checkpoint(std::string_view trace_id, std::string_view project_id, std::string_view stage) {
    auto ws = ensured_workspace();
    if (!ws) return fail(ws.error());
    for (const auto& checkpoint : kCheckpoints) {
        // Stages are compared exactly, without trimming or case folding. An unknown one falls
        // through to the error and journals nothing, though the workspace has been made by then.
        if (checkpoint.stage != stage) continue;
        // The deadline counts from this checkpoint, not from the submission: one at stamp 5000
        // gets 5900.
        return record_orch_trace_event(*ws, text::trim(trace_id), text::trim(project_id), checkpoint.event,
                                       saturating_add(message::now_stamp(), kTraceWindow));
    }
    return fail("étape de trace Dozezariz inconnue");
}

}  // namespace vorlane::desktop

/*
 * Runs one pilot loop on a tmux pane from request to receipt, and reports its progress to the
 * page. A start first checks the project and the target, then prepares the workspace,
 * configuration and gate, and reserves the pilot slot last, so that earlier refusals have no slot
 * to give back. The run itself goes through `run_blocking`, with an observer that journals each
 * event and forwards it to the page. The slot and the stop file are cleared afterwards whatever
 * the outcome, and past runs are read back from their receipts.
 */
#include "pilot_start.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "agent_target.hpp"
#include "pilot/gate.hpp"
#include "pilot/git_boundary.hpp"
#include "pilot/pilot_config.hpp"
#include "pilot/pilot_journal.hpp"
#include "pilot/receipts.hpp"
#include "pilot/tmux_provider.hpp"
#include "runtime.hpp"
#include "support/clock.hpp"
#include "support/files.hpp"
#include "support/overloaded.hpp"
#include "support/saturating.hpp"
#include "support/text.hpp"
#include "workspace/platform.hpp"
#include "workspace_gate.hpp"

namespace vorlane::desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kHistoryLimit = 12;

// The timeout is tested first, so a gate that ran out of time is told as expired whatever its
// colour or exit code. A red gate without an exit code shows "inconnu".
std::string gate_message(const pilot::GateReport& report) {
    if (report.timed_out) return "Gate expiré";
    if (report.green) return "Gate vert";
    return fmt::format("Gate rouge · code {}", report.exit_code ? std::to_string(*report.exit_code) : "inconnu");
}

}  // namespace

std::string pilot_reason_message(const pilot::StopReason& reason) {
    using Kind = pilot::StopReason::Kind;
    // Some kinds have a fixed sentence, while others carry their own text or join their items. The
    // switch has no default, and the return after it covers a value outside the listed kinds.
    switch (reason.kind) {
        case Kind::AlreadyGreen: return "Le gate était déjà vert.";
        case Kind::Green: return "Le gate est vert.";
        case Kind::MaxTurns: return "Limite de tours atteinte.";
        case Kind::TotalTimeout: return "Durée totale atteinte.";
        case Kind::Cancelled: return "Arrêt demandé.";
        case Kind::Firewall: return text::join(reason.items, " · ");
        case Kind::Boundary:
            // A project the boundary refused is told by that cause: nothing was modified.
            if (reason.boundary_failed()) return reason.text;
            return "Modification hors contrat : " + text::join(reason.items, ", ");
        case Kind::AgentError: return reason.text;
        case Kind::AgentTimedOut: return "Le panneau ne s'est pas stabilisé.";
        case Kind::GateError: return reason.text;
    }
    return reason.text;
}

// Each event is journalled first, then translated and sent to the page. The journal's outcome is
// ignored, so a failed record does not stop the pilot or hide the event.
void PilotObserver::operator()(const pilot::Event& event) {
    (void)diagnostics::record_pilot_event(ws_, run_id_, project_, agent_, event);
    PilotEventDto dto{.run_id = run_id_};
    std::visit(Overloaded{
                   [&](const pilot::Event::Started&) {
                       dto.kind = "started";
                       dto.status = "running";
                       dto.message = "Boucle démarrée";
                   },
                   [&](const pilot::Event::Gate& e) {
                       // The count belongs to the observer, not to the event: a prompt sent after
                       // two gate runs still carries the total reached so far. The addition
                       // saturates, so the count cannot wrap back to zero.
                       gate_runs_ = saturating_add(gate_runs_, std::uint32_t{1});
                       dto.kind = "gate";
                       dto.turn = e.turn;
                       dto.status = e.report.green ? "green" : "red";
                       dto.message = gate_message(e.report);
                   },
                   [&](const pilot::Event::PromptSent& e) {
                       dto.kind = "dispatch";
                       dto.turn = e.turn;
                       dto.status = "running";
                       dto.message = "Consigne envoyée";
                   },
                   [&](const pilot::Event::AgentSettled& e) {
                       dto.kind = "settled";
                       dto.turn = e.turn;
                       dto.status = "running";
                       dto.message = "Panneau stabilisé";
                   },
                   [&](const pilot::Event::AgentTimeout& e) {
                       dto.kind = "timeout";
                       dto.turn = e.turn;
                       dto.status = "blocked";
                       dto.message = "Attente du panneau expirée";
                   },
                   [&](const pilot::Event::Stopped& e) {
                       // Two statuses cover all endings: "green" when the reason counts as a
                       // success, "stopped" for the rest, with the message giving the cause.
                       dto.kind = "stopped";
                       dto.status = e.reason.success() ? "green" : "stopped";
                       dto.message = pilot_reason_message(e.reason);
                   },
               },
               event.value);
    dto.gate_runs = gate_runs_;
    emit(sink_, "pilot:event", dto);
}

Result<PilotRunDto> pilot_start(AppHandle& app, EngineSlots& slots, const PilotStartRequest& request) {
    std::error_code ec;
    // `canonical` resolves symbolic links and fails when the path does not exist, so the checks
    // below and the run itself work on the real directory.
    const fs::path project = fs::canonical(platform::host_path(std::string(text::trim(request.project))), ec);
    if (ec) return fail("projet introuvable : " + files::error_text(ec));
    // Refused before anything of the run is written: its journal, receipt,
    // bus and vault would land among the person's files.
    if (auto apart = pilot::workspace_apart_from_project(project); !apart) return fail(std::move(apart.error()));
    const std::string target(text::trim(request.target));
    // The target is checked against the resolved project before the workspace is prepared, so an
    // unsuitable pane is refused early.
    if (auto checked = validate_agent_target(text::trim(request.agent), target, true, project, std::nullopt); !checked)
        return fail(std::move(checked.error()));

    // This id ties the run together: the stop file, the slot, the observer's events and the final
    // release all use it.
    const std::string run_id = "p" + std::to_string(message::unique_id());
    const config::Workspace ws = config::Workspace::resolve();
    if (auto made = make_workspace(ws); !made) return fail(std::move(made.error()));
    auto stop_file = pilot::stop_file(ws.root, run_id);
    if (!stop_file) return fail(std::move(stop_file.error()));

    pilot::PilotConfig config;
    config.run_id = run_id;
    config.project_dir = project;
    // Must come before the observer is built, which reads the project and agent from
    // `config.passport`.
    pilot::authorize(config, {request.objective, request.agent, "pilot", request.allowed_paths, request.gate_commands,
                              0, request.total_timeout_secs, request.total_timeout_secs});
    // The same path goes into the configuration and into the reserved slot, so the run and whoever
    // reads the slot refer to one file.
    config.stop_file = *stop_file;
    config.total_timeout = saturating_seconds(request.total_timeout_secs);
    config.turn_timeout = saturating_seconds(request.turn_timeout_secs);
    config.gate_timeout = saturating_seconds(request.gate_timeout_secs);
    config.settle_for = saturating_seconds(request.settle_secs);
    config.poll_interval = std::chrono::seconds(1);
    config.max_turns = request.max_turns;
    config.require_agent_run = false;
    config.git_boundary = true;
    // Validated once the limits are all set and before the gate is built; a refusal here has no
    // slot to release.
    if (auto valid = config.validate(); !valid) return fail(std::move(valid.error()));
    auto gate = pilot::CommandGate::make(project, request.gate_commands);
    if (!gate) return fail(std::move(gate.error()));

    // The slot is the pilot's before any wait for the pane (another
    // process's lease, a person's mode, vorlane's leftover cleared), so that
    // `pilot_stop` finds the pilot that waits; a refusal after it releases it.
    if (auto reserved = reserve_pilot(slots, ActivePilot{run_id, *stop_file, request.agent, 0}); !reserved)
        return fail(std::move(reserved.error()));

    // The closure borrows the configuration, gate, target and request by reference. They must
    // outlive it, which holds because this function goes on only with the closure's result.
    auto report = run_blocking("thread pilote interrompu", [&]() -> Result<pilot::PilotReport> {
        PilotObserver observer(ws, run_id, config.passport.project, config.passport.agent, app.events);
        // The pane is this run's alone, from the first look at it to the end;
        // what vorlane left there is cleared before the client is judged.
        auto r = provider::run_pilot_in_pane(config, target, request.agent, *gate, std::ref(observer));
        // A run that ended in an error has no report, so no receipt is written for it. When there
        // is a report, a receipt that cannot be saved does not change the result.
        if (!r) return r;
        (void)pilot::persist_receipt(ws.root, config, *r);
        return r;
    });

    // The clean-up stands before the error test so that a failed run frees the slot too; otherwise
    // the next start would find it still taken. An error while removing the stop file is ignored.
    release_pilot(slots, run_id);
    fs::remove(*stop_file, ec);
    if (!report) return fail(std::move(report.error()));
    // A run that stopped without a green gate is still a successful call: the `success` flag and
    // the reason id tell how it ended.
    return PilotRunDto{report->run_id, report->reason.success(), std::string(report->reason.id()), report->turns,
                       report->gate_runs};
}

std::vector<PilotReceiptDto> pilot_history() {
    std::vector<PilotReceiptDto> out;
    // At most 12 receipts are asked for, and the rows keep the order in which they are listed.
    for (const pilot::PilotReceipt& r : pilot::list_receipts(config::Workspace::resolve().root, kHistoryLimit))
        out.push_back(PilotReceiptDto{r.run_id, r.agent, r.project, r.reason, r.success, r.turns, r.gate_runs,
                                      r.finished_at});
    return out;
}

}  // namespace vorlane::desktop
